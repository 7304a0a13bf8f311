// The stats screen: the career, tournament and arcade boards, each the "stats" page filled from
// the records and shown in its own web view, with the score box and the arrows that cycle them.
#include <cstdint>
#include <string>

#include "game/GameGlobals.h"
#include "game/MainAppDelegate.h"
#include "menus/MenuRecords.h"
#include "menus/MenuViewController.h"
#include "menus/PageTemplate.h"
#include "platform/Bundle.h"
#include "platform/DispatchQueue.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/WebView.h"

namespace menus {
namespace {

using game::GameGlobals;
using plat::ui::TextAlignment;

// Used both to build the panel and to animate it into view, so the two cannot disagree.
constexpr double kStatsY = 394;
// The COL placeholders are filled by statsPage, which must be given the matching count: 5 here, 6
// for the tournament head and 3 for the arcade head. The row builders must produce the same number
// of cells as the head; the arcade head has a fourth, blank cell between its first two headings.
constexpr const char* kCareerHead =
    "<table cellpadding=\"3\" cellspacing=\"0\" border=\"0\"><tr><td width=\"94\" align=\"center\"><span "
    "class=\"hdclr\">**COL1**</span></td><td width=\"214\" align=\"center\"><span "
    "class=\"hdclr\">**COL2**</span></td><td width=\"214\" align=\"center\"><span "
    "class=\"hdclr\">**COL3**</span></td><td width=\"214\" align=\"center\"><span "
    "class=\"hdclr\">**COL4**</span></td><td width=\"214\" align=\"center\"><span "
    "class=\"hdclr\">**COL5**</span></td></tr>";
constexpr const char* kTournHead =
    "<table cellpadding=\"3\" cellspacing=\"0\" border=\"0\"><tr><td width=\"95\" align=\"center\"><span "
    "class=\"hdclr\">**COL1**</span></td><td width=\"171\" align=\"center\"><span "
    "class=\"hdclr\">**COL2**</span></td><td width=\"171\" align=\"center\"><span "
    "class=\"hdclr\">**COL3**</span></td><td width=\"171\" align=\"center\"><span "
    "class=\"hdclr\">**COL4**</span></td><td width=\"171\" align=\"center\"><span "
    "class=\"hdclr\">**COL5**</span></td><td width=\"171\" align=\"center\"><span "
    "class=\"hdclr\">**COL6**</span></td></tr>";
constexpr const char* kArcadeHead =
    "<table cellpadding=\"3\" cellspacing=\"0\" border=\"0\"><tr><td width=\"100\" align=\"center\"><span "
    "class=\"hdclr\">**COL1**</span></td><td width=\"150\"></td><td width=\"275\" align=\"left\"><span "
    "class=\"hdclr\">**COL2**</span></td><td width=\"425\" align=\"center\"><span "
    "class=\"hdclr\">**COL3**</span></td></tr>";
// Appended straight after the opening of the row tag, so the leading space is needed to keep the
// attribute apart from the tag name.
constexpr const char* kHighlight = " bgcolor=#043817";

std::string flagCell(const records::Row& row, int index, const char* scheme) {
    if (row[records::kIsLocked] == 1)
        return "<img src=flag-lock.png width=91 height=45 border=0 />";
    const std::string image = "flag" + std::to_string(row[0]) + ".png";
    const std::string img = "<img src=" + image + " width=91 height=45 border=0 />";
    if (index == 0)
        return img;
    return "<a href=\"javascript:play('" + std::string(scheme) + "','" + std::to_string(index) + "');\">" +
           img + "</a>";
}

std::string cell(int width, const std::string& content) {
    return "<td width=\"" + std::to_string(width) + "\" align=\"center\">" + content + "</td>";
}

} // namespace

// Escapes in one pass over the source characters, so the ampersands that begin the inserted
// entities are not escaped a second time. Both quote characters are covered too, and other bytes
// pass through unchanged.
std::string MenuViewController::escapeHTML(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string MenuViewController::formatIntWithCommas(int value) {
    const bool negative = value < 0;
    // Widened to 64 bits before the sign is flipped, because the lowest int has no positive
    // counterpart in 32 bits.
    std::string digits =
        std::to_string(negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value));
    // Works from the right so that an inserted comma does not shift the positions still to come.
    // For 1234567 the commas go in at 4 and then at 1, giving 1,234,567; with three digits or
    // fewer the loop does not run.
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<size_t>(at), ",");
    return negative ? "-" + digits : digits;
}

// Builds the stats panel once; a later call finds it by tag and returns without refreshing the
// boards. The three web views share one frame, and showing a board means hiding the other two.
void MenuViewController::initStats() {
    if (viewWithTag(StatsTag))
        return;
    const game::Globals& g = GameGlobals;
    auto panel = initPanel(StatsTag, "placard-lg", kStatsY, false);
    for (int tag : {CareerBoardTag, TournBoardTag, ArcadeBoardTag}) {
        auto web = std::make_shared<plat::ui::WebView>(plat::Rect(20, 50, 950, 465));
        web->setOpaque(false);
        web->setBackgroundColor(plat::Color::clear());
        web->setDelegate(this);
        web->setTag(tag);
        web->setHidden(tag != CareerBoardTag);
        web->setLoadsWhenShown(true); // no web engine until the statistics are opened
        panel->addSubview(web);
    }
    auto shadow = std::make_shared<plat::ui::ImageView>(scoreShadow);
    shadow->setCenter({493, 509});
    panel->addSubview(shadow);
    auto box = std::make_shared<plat::ui::ImageView>(image("score-box").value_or(plat::Image{}));
    // Without the art the box would have no size. The fallback of 203 by 62 suits the labels
    // below: they start at 10 and are 183 wide, leaving 10 on the right, and the lower one ends at
    // 54.
    if (box->bounds().size.width == 0)
        box->setBounds(plat::Rect(0, 0, 203, 62));
    box->setCenter({867, 555});
    box->setTag(ScoreBoxTag);
    panel->addSubview(box);
    initLabel(*box, ScoreValueTag, "", plat::Color::white(), 10, 8, 183, 22, 20, TextAlignment::Center,
              g.labelFontName, false);
    initLabel(*box, -1, text("ScoreKey"), plat::Color{0.55f, 0.88f, 0.35f, 1.0f}, 10, 32, 183, 22, 20,
              TextAlignment::Center, g.labelFontName, false);
    initLabel(*panel, StatsHeaderTag, text("CareerStatsHeaderKey"), plat::Color::white(), 295, 11, 402, 26,
              20, TextAlignment::Center, g.labelFontName, false);
    struct Small {
        const char* image;
        int tag;
        double x, y;
    };
    // The tags are what other code finds these buttons by: setupStatViews shows 34, 35 and 3
    // again. The arrows sit evenly about the header label, whose middle is at 496: their own
    // middles are 278.5 and 713.5.
    for (const Small& b : {Small{"but-home", 32, 25, 528}, Small{"but-email", 33, 97, 528},
                           Small{"but-gamecenter", 34, 169, 528}, Small{"but-gamecenter2", 35, 241, 528},
                           Small{"but-upgrades", 3, 313, 528}, Small{"but-left", 36, 251, -4},
                           Small{"but-right", 37, 686, -4}})
        initButton(*panel, image(b.image).value_or(plat::Image{}), "", b.tag, b.x, b.y, 55, 55);
    initButton(*panel, butSmallOff, text("ClearKey"), 41, 772, 521, 190, 69);
    // The builders look up the web views and the score label by tag and skip what they do not
    // find, so they must run after the views are added. The tournament builder is the last to
    // write statsMode and the score, leaving mode 1 behind; setupStatViews sets both again when
    // the panel is shown.
    initCareerStatBoard();
    initTournStatBoard();
    initArcadeStatBoard();
}

// Fills the shared page template for one board. When the template cannot be read the result is an
// empty string, which loadBoard then loads as it is.
std::string MenuViewController::statsPage(const std::string& head, const std::string& rows,
                                          const char* colKey, int columns) const {
    std::string page = readPageTemplate("stats");
    if (page.empty())
        return {};
    replaceAll(page, "**FONTSIZE**", "16");
    // The head goes in before the column loop because it carries the COL placeholders that the
    // loop replaces; the other way round they would stay visible on the page.
    replaceAll(page, "**TOPHTML**", head);
    replaceAll(page, "**STATDATA**", rows);
    // Heading texts are looked up by a built key: colKey "StatsCareerCol" and column 2 give
    // "StatsCareerCol2Hd".
    for (int c = 1; c <= columns; ++c)
        replaceAll(page, "**COL" + std::to_string(c) + "**",
                   text(std::string(colKey) + std::to_string(c) + "Hd"));
    return page;
}

// Remembers the page under the board's tag even when there is no web view to show it. The career
// and tournament rows name their flag pictures by bare file name, so those boards need the
// resource directory as base; the arcade rows hold text only.
void MenuViewController::loadBoard(int tag, const std::string& html, bool withBase) {
    lastBoardHTML_[tag] = html;
    if (auto* web = dynamic_cast<plat::ui::WebView*>(viewWithTag(tag)))
        web->loadHTMLString(html,
                            withBase ? fileURLForDirectory(plat::Bundle::mainBundle().resourcePath()) : "");
}

// Rebuilds the whole page from the stored countries and also sets statsMode, so a caller that
// wants another mode must set it afterwards. Row 0 is highlighted and supplies the score box; with
// no rows the box keeps its former value.
void MenuViewController::initCareerStatBoard() {
    using namespace records;
    GameGlobals.statsMode = 0;
    const plat::Value rows = storedCountries();
    std::string data;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row row = rowFrom(rows, static_cast<int>(i));
        if (i == 0)
            setStatsScore(row[kCareerScore]);
        data += "<tr" + std::string(i == 0 ? kHighlight : "") + ">" +
                cell(91, flagCell(row, static_cast<int>(i), "career://")) +
                cell(214, std::to_string(sumOf(row, kStarWin, 5))) +
                cell(214, std::to_string(sumOf(row, kStarLoss, 5))) +
                cell(214, std::to_string(sumOf(row, kStarPF, 5))) +
                cell(214, std::to_string(sumOf(row, kStarPA, 5))) + "</tr>";
    }
    loadBoard(CareerBoardTag, statsPage(kCareerHead, data, "StatsCareerCol", 5), true);
}

void MenuViewController::initTournStatBoard() {
    using namespace records;
    GameGlobals.statsMode = 1;
    const plat::Value rows = storedCountries();
    std::string data;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row row = rowFrom(rows, static_cast<int>(i));
        if (i == 0)
            setStatsScore(row[kTournScore]);
        data += "<tr" + std::string(i == 0 ? kHighlight : "") + ">" +
                cell(91, flagCell(row, static_cast<int>(i), "tourn://")) +
                cell(171, std::to_string(row[kTournWin])) +
                cell(171, std::to_string(sumOf(row, kRoundWin, 3))) +
                cell(171, std::to_string(sumOf(row, kRoundLoss, 3))) +
                cell(171, std::to_string(sumOf(row, kRoundPF, 3))) +
                cell(171, std::to_string(sumOf(row, kRoundPA, 3))) + "</tr>";
    }
    loadBoard(TournBoardTag, statsPage(kTournHead, data, "StatsTournCol", 6), true);
}

// The names are the players' own typing: escaped, so "<b>x</b>" shows as typed.
void MenuViewController::initArcadeStatBoard() {
    const plat::Value list = plat::UserDefaults::standardUserDefaults().arrayForKey("Arcade");
    std::string data;
    // The array test comes before the indexing, so a stored value of another type gives an empty
    // board. At most ten entries are shown, in stored order.
    for (size_t i = 0; list.is_array() && i < list.size() && i < 10; ++i) {
        const plat::Value& e = list[i];
        // A damaged entry still takes up its numbered row: a missing or wrongly typed name stays
        // blank and such a score shows as 0.
        std::string name, score = "0";
        if (e.is_object()) {
            if (auto it = e.find("name"); it != e.end() && it->is_string())
                name = it->get<std::string>();
            if (auto it = e.find("score"); it != e.end() && it->is_number())
                score = std::to_string(records::readInt32(*it));
        }
        data += "<tr><td style=\"height:**COLHEIGHT**px;\" align=\"right\">" + std::to_string(i + 1) +
                ".</td><td></td><td align=\"left\">" + escapeHTML(name) + "</td><td align=\"center\">" +
                score + "</td></tr>";
    }
    std::string page = statsPage(kArcadeHead, data, "StatsArcadeCol", 3);
    // The rows bring their own height placeholder, which statsPage does not know, so it is filled
    // here once the rows are in the page.
    replaceAll(page, "**COLHEIGHT**", "36");
    loadBoard(ArcadeBoardTag, page, false);
}

void MenuViewController::setStatsScore(int score) {
    if (auto* label = dynamic_cast<plat::ui::Label*>(viewWithTag(ScoreValueTag)))
        label->setText(formatIntWithCommas(score));
}

// Switches the open panel to one board: 1 is the tournament, 2 the arcade, and any other value
// falls back to the career board in header, view and content alike.
void MenuViewController::setupStatViews(int board) {
    for (int tag : {34, 35, 3})
        setViewHidden(tag, false);
    if (plat::ui::View* upgrades = viewWithTag(3))
        upgrades->setCenter({340, 555});
    GameGlobals.statsMode = board;
    const char* header = board == 1   ? "TournStatsHeaderKey"
                         : board == 2 ? "ArcadeStatsHeaderKey"
                                      : "CareerStatsHeaderKey";
    setViewHidden(CareerBoardTag, board == 1 || board == 2);
    setViewHidden(TournBoardTag, board != 1);
    setViewHidden(ArcadeBoardTag, board != 2);
    // The arcade board has no single score, so it swaps the score box for the clear button, tag
    // 41.
    setViewHidden(ScoreBoxTag, board == 2);
    setViewHidden(41, board != 2);
    if (auto* label = dynamic_cast<plat::ui::Label*>(viewWithTag(StatsHeaderTag)))
        label->setText(text(header));
    // Career and tournament pages are rebuilt on each switch, which also refreshes the score box.
    // The arcade page is not touched here and shows what was last loaded into it.
    if (board == 1)
        initTournStatBoard();
    else if (board != 2)
        initCareerStatBoard();
    // The builders write 0 or 1 into statsMode themselves, so the requested board is put back for
    // changeScoreboard to step from.
    GameGlobals.statsMode = board;
}

// Wraps at both ends: from 2 a step of 1 gives 3 and so 0, and from 0 a step of -1 gives 2. An
// overshoot lands on the end board whatever its size, so this suits single steps.
void MenuViewController::changeScoreboard(int step) {
    int b = GameGlobals.statsMode + step;
    if (b >= 3)
        b = 0;
    if (b < 0)
        b = 2;
    GameGlobals.statsMode = b;
    setupStatViews(b);
}

// The board is filled and chosen before the animation starts, so the panel comes in with the right
// content. The panel must already have been made by initStats.
void MenuViewController::showStats(int board) {
    setupStatViews(board);
    removeTitleImages(0);
    animateObject(viewWithTag(StatsTag), "stats", 0.5, 0.3, static_cast<int>(GameGlobals.screenCentreX),
                  static_cast<int>(kStatsY), 1);
    // The flag is read now, not when the delay ends. The weak reference keeps the pending call
    // from holding the menu alive, and nothing happens if the menu has gone by then.
    if (GameGlobals.reviewPromptDue) {
        std::weak_ptr<MenuViewController> self = weak_from_this();
        plat::DispatchQueue::main().after(kReviewPromptDelay, [self] {
            if (auto menu = self.lock())
                menu->promptForReview();
        });
    }
}

} // namespace menus
