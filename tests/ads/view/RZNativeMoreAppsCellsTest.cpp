// The rows of the more-apps list on their own: the regular row's button, labels and icon by
// device, the web row's snippet and its navigations, the featured row's banner, and the colours
// that ad responses spell in hexadecimal.
#include <gtest/gtest.h>

#include "MoreAppsTestSupport.h"
#include <type_traits>

#include "ads/view/RZActionWrapper.h"
#include "ads/view/RZByteBudgetRoom.h"
#include "ads/view/RZColor.h"
#include "ads/view/RZNativeMoreAppsFeaturedCell.h"
#include "ads/view/RZNativeMoreAppsRegularCell.h"
#include "ads/view/RZNativeMoreAppsWebViewCell.h"
#include "ads/view/RZRecentTouch.h"
#include "platform/ui/Control.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/Window.h"

using ads::RZMoreAppsCellMeta;
using ads::RZNativeMoreAppsRegularCell;
using plat::Rect;
using namespace moreappstest;

namespace {

// Builds single rows of the list straight from hand-made metadata, without the list view around
// them, and checks what they show and which clicks they report. The tests set the fake host's
// device, orientation and openable links first, then prepare a row and lay it out, because the row
// reads that state while doing so. Web rows are driven through the fake page engine's log and its
// decide callback, and touches go through a window on virtual time. Expected colours come from
// parsing hexadecimal text whose result is dereferenced unchecked, so only well-formed text may be
// passed here.
plat::Color hex(const char* text) {
    return *ads::RZColor::colorWithHexString(text);
}

class RZNativeMoreAppsCellsTest : public MoreAppsTest {
protected:
    // The height comes from the host's current idiom and orientation (134 on a tablet, 77 or 75 on
    // a phone), so a test must set both before calling this. The frame precedes the layout because
    // button, icon and labels are placed from the row's bounds. The 4 is the row index that ends
    // the accessibility identifiers.
    std::shared_ptr<RZNativeMoreAppsRegularCell> regular(const RZMoreAppsCellMeta& meta,
                                                         double width = 1024) {
        auto cell = std::make_shared<RZNativeMoreAppsRegularCell>();
        cell->setFrame(Rect(0, 0, width, RZNativeMoreAppsRegularCell::height()));
        cell->prepareWithCellMeta(meta, 4);
        cell->layoutIfNeeded();
        return cell;
    }
    static RZMoreAppsCellMeta meta(plat::Value fields) {
        RZMoreAppsCellMeta m;
        m.fields = std::move(fields);
        return m;
    }
};

TEST_F(RZNativeMoreAppsCellsTest, TheButtonSaysPlayWhenTheGameOpensAndInstallOtherwise) {
    host->openable = {"game://open"};
    struct Case {
        const char* name;
        const char* deepLink;
        bool images;
        std::string title; // empty: an image
        bool playImage;
    };
    // The two sizes differ on purpose: the frame expected below is 100 x 40, half of 200 x 80,
    // also when the play image is shown, whose own half would be 80 x 30.
    const plat::Image play = solid(160, 60, 0, 200, 0), install = solid(200, 80, 0, 0, 200);
    for (const Case& c : {Case{"installed", "game://open", false, "Play", false},
                          Case{"not installed", "game://other", false, "Install", false},
                          Case{"no deep link", nullptr, false, "Install", false},
                          Case{"installed, images", "game://open", true, "", true},
                          Case{"not installed, images", "game://other", true, "", false}}) {
        SCOPED_TRACE(c.name);
        plat::Value fields{{"name", "Pong"}};
        // Without a link the key stays absent, rather than present with an empty or null value.
        if (c.deepLink)
            fields["deep-link"] = c.deepLink;
        RZMoreAppsCellMeta m = meta(fields);
        if (c.images) {
            m.playButton = play;
            m.installButton = install;
        }
        auto cell = regular(m);
        auto* button = cell->clickButton();
        ASSERT_TRUE(button);
        EXPECT_EQ(cell->viewWithAccessibilityIdentifier("rzMoreAppsRegularCellClickButton_4"), button);
        EXPECT_EQ(cell->accessibilityIdentifier(), "rzMoreAppsRegularCellAll_4");
        EXPECT_EQ(button->currentTitle(), c.title);
        EXPECT_EQ(button->hasTitleOnly, !c.images);
        if (c.images) {
            // Identity tells which of the two images was set, without comparing pixels.
            EXPECT_EQ(button->currentBackgroundImage().identity(), (c.playImage ? play : install).identity());
            // Half the install image, centred on the row, 14 from the right of a tablet row.
            EXPECT_EQ(button->frame(), Rect(1024 - 100 - 14, (134 - 40) / 2.0, 100, 40));
        } else {
            EXPECT_EQ(button->titleColorForState(plat::ui::StateNormal), hex("#21a7e7"));
            // A text button is 56 lower than the row, 78 on a tablet, and centred at 134 / 2 = 67.
            EXPECT_EQ(button->frame().height(), 134 - 56);
            EXPECT_EQ(button->center().y, 67);
        }
    }
}

// The expected centres are offsets from the middle of the row, divided by 1.5 on a phone when
// there is more than one line. With all three texts on an upright phone, 77 high, the name sits at
// 38.5 - 26 / 1.5 - 2, about 19.17; on a tablet it sits at 67 - 26 = 41.
TEST_F(RZNativeMoreAppsCellsTest, LabelsStackByWhichTextsTheRowHas) {
    struct Case {
        const char* name;
        int idiom, orientation;
        bool publisher, description;
        double nameY, publisherY, descriptionY; // centres; -1: not placed
    };
    for (const Case& c : {
             Case{"phone, name only", 0, 1, false, false, 77 / 2.0 - 1, -1, -1},
             Case{"tablet, name only", 1, 3, false, false, 67 - 2, -1, -1},
             Case{"phone, name and publisher", 0, 3, true, false, 37.5 - 14 / 1.5, 37.5 + 16 / 1.5, -1},
             Case{"tablet, name and description", 1, 3, false, true, 67 - 14, -1, 67 + 16},
             Case{"phone, all three", 0, 1, true, true, 38.5 - 26 / 1.5 - 2, 38.5 + 1 / 1.5, 38.5 + 26 / 1.5},
             Case{"tablet, all three", 1, 1, true, true, 67 - 26, 67 + 1, 67 + 26},
         }) {
        SCOPED_TRACE(c.name);
        // Device and orientation must be in place before the row is made, since its height and
        // offsets follow from them.
        host->idiom = c.idiom;
        host->orientation_ = c.orientation;
        plat::Value fields{{"name", "Pong"}};
        if (c.publisher)
            fields["publisher"] = "Paddle";
        if (c.description)
            fields["description"] = "Smash";
        auto cell = regular(meta(fields), 480);
        // A label left out of the row has no superview; -1 marks it, so that a stale centre cannot
        // pass for a placed label.
        auto centre = [](plat::ui::Label& l) { return l.superview() ? l.center().y : -1.0; };
        // The phone offsets divide by 1.5 and are not exact in binary, hence the tolerance.
        EXPECT_NEAR(centre(cell->nameLabel()), c.nameY, 1e-9);
        EXPECT_NEAR(centre(cell->publisherLabel()), c.publisherY, 1e-9);
        EXPECT_NEAR(centre(cell->descriptionLabel()), c.descriptionY, 1e-9);
        // The icon is a square with the margin on its sides: on a tablet 134 - 2 * 14 = 106. The
        // name starts one more margin to the right, at 14 + 106 + 14 = 134.
        const double m = c.idiom ? 14 : 7, H = cell->bounds().height();
        EXPECT_EQ(cell->iconView().frame(), Rect(m, m, H - 2 * m, H - 2 * m));
        EXPECT_EQ(cell->nameLabel().frame().minX(), 2 * m + (H - 2 * m));
        EXPECT_EQ(cell->nameLabel().font().pointSize(), c.idiom == 1 ? 21 : 16);
    }
    // Without a name nothing is placed.
    auto cell = regular(meta({{"publisher", "Paddle"}}));
    EXPECT_FALSE(cell->nameLabel().superview());
    EXPECT_FALSE(cell->publisherLabel().superview());
}

// The first game fills in what the second leaves out, so a value that survives the second
// preparation shows up as a leftover.
TEST_F(RZNativeMoreAppsCellsTest, AReusedRowKeepsNothingOfItsLastGame) {
    host->openable = {"game://open"};
    RZMoreAppsCellMeta first = meta({{"name", "Pong"},
                                     {"publisher", "Paddle"},
                                     {"deep-link", "game://open"},
                                     {"border-color", "#ff0000"},
                                     {"offset", {{"x", -10}, {"y", 30}}}});
    first.assetImages["icon"] = solid(100, 100);
    auto cell = regular(first);
    EXPECT_EQ(cell->iconBorderColor(), "#ff0000");
    EXPECT_EQ(cell->buttonOffset(), (plat::Point{-10, 30}));
    EXPECT_EQ(cell->clickButton()->center().y, 67) << "only the x offset shows";
    auto* oldButton = cell->clickButton();
    // Taken before the row is prepared again, because that replaces the button.
    const double oldRight = oldButton->frame().maxX();
    cell->prepareWithCellMeta(meta({{"name", "Snooker"}}), 5);
    cell->layoutIfNeeded();
    EXPECT_NE(cell->clickButton(), oldButton);
    EXPECT_EQ(cell->clickButton()->currentTitle(), "Install");
    // The x offset of -10 had moved the right edge 10 to the left. Comparing right edges works
    // although "Play" and "Install" may differ in width.
    EXPECT_EQ(cell->clickButton()->frame().maxX(), oldRight + 10) << "the offset is gone";
    EXPECT_EQ(cell->publisherLabel().text(), "");
    EXPECT_FALSE(cell->publisherLabel().superview());
    // With no border colour in the metadata the row returns to its default, spelled without the
    // leading #.
    EXPECT_EQ(cell->iconBorderColor(), "b6b6b6");
    EXPECT_TRUE(cell->iconView().image().isNull());
    // Counts the buttons in the content view: a new button added without removing the old one
    // would give 2.
    size_t buttons = 0;
    for (const auto& v : cell->contentView().subviews())
        buttons += dynamic_cast<plat::ui::Button*>(v.get()) != nullptr;
    EXPECT_EQ(buttons, 1u);
}

TEST_F(RZNativeMoreAppsCellsTest, TheFeaturedRowShowsTheBannerOfTheOrientationAndClicksWithoutCoordinates) {
    RZMoreAppsCellMeta m = meta({{"type", "featured"}});
    const plat::Image landscape = solid(1024, 100), portrait = solid(768, 100);
    m.assetImages = {{"landscape", landscape}, {"portrait", portrait}};
    // Orientations 1 and 2 are the upright ones and take the portrait banner, 3 and 4 the
    // landscape one. A fresh cell per turn keeps an earlier banner from passing for the right one.
    for (int orientation : {1, 2, 3, 4}) {
        SCOPED_TRACE(orientation);
        host->orientation_ = orientation;
        ads::RZNativeMoreAppsFeaturedCell cell;
        cell.prepareWithCellMeta(m, 0);
        EXPECT_EQ(cell.cellImageView().image().identity(),
                  (orientation <= 2 ? portrait : landscape).identity());
    }
    auto window = std::make_shared<plat::ui::Window>();
    auto cell = std::make_shared<ads::RZNativeMoreAppsFeaturedCell>();
    // The row starts at y 200 in the window, so the touches at y 250 fall in its middle, while the
    // button's frame is checked in the row's own coordinates, from 0.
    cell->setFrame(Rect(0, 200, 1024, 100));
    window->addSubview(cell);
    window->layoutIfNeeded();
    EXPECT_EQ(cell->containerButton().frame(), Rect(0, 0, 1024, 100));
    EXPECT_EQ(cell->viewWithAccessibilityIdentifier("rzMoreAppsFeaturedCellButton"),
              &cell->containerButton());
    EXPECT_EQ(cell->cellImageView().frame(), Rect(0, 0, 1024, 100));
    // The optional is kept as it came, so that "no coordinates" stays distinct from an empty set
    // of them.
    std::vector<std::optional<plat::Value>> clicks;
    cell->setClickCallback([&](const std::optional<plat::Value>& c) { clicks.push_back(c); });
    window->handleTouch(1, plat::ui::TouchPhase::Began, {300, 250}, time.now());
    window->handleTouch(1, plat::ui::TouchPhase::Ended, {300, 250}, time.now() + 0.05);
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_FALSE(clicks[0].has_value());
}

TEST_F(RZNativeMoreAppsCellsTest, TheWebRowShowsOnlyItsSnippetAndReportsTheClickURL) {
    ads::RZNativeMoreAppsWebViewCell cell;
    cell.prepareWithCellMeta(meta({{"html", "<a href='roriziviva://click'>Go</a>"}}), 0);
    ASSERT_EQ(pageLog->loads.size(), 1u);
    EXPECT_EQ(pageLog->loads[0].first, "<a href='roriziviva://click'>Go</a>");
    EXPECT_EQ(pageLog->loads[0].second, "") << "no base: the snippet reaches none of our files";
    EXPECT_EQ(pageLog->folderAtLoad[0], "") << "held to no files";
    EXPECT_TRUE(std::dynamic_pointer_cast<ads::RZByteBudgetRoom>(pageLog->serversAtLoad[0]))
        << "held: what it names on servers only through the client, within its budget";
    auto* page = dynamic_cast<adviewtest::FakePage*>(&cell.webView());
    ASSERT_TRUE(page);
    // The fake page loads nothing itself; the test asks the row's navigation callback as a page
    // engine would. The copy still serves after the row is prepared again.
    auto decide = page->events_.decide;
    EXPECT_TRUE(decide("about:blank")) << "the snippet itself";
    EXPECT_FALSE(decide("about:blank")) << "only once per load";
    EXPECT_FALSE(decide("file:///etc/passwd"));
    EXPECT_FALSE(decide("http://elsewhere.example/"));
    EXPECT_FALSE(decide("roriziviva://click")) << "the click URL is reported, never loaded";
    // A reused row loads its next snippet the same way.
    cell.prepareWithCellMeta(meta({{"html", 42}}), 1);
    ASSERT_EQ(pageLog->loads.size(), 2u);
    EXPECT_EQ(pageLog->loads[1].first, "");
    EXPECT_TRUE(pageLog->serversAtLoad[1]);
    EXPECT_TRUE(decide("about:blank"));
}

// A snippet's script may navigate to the click URL whenever it likes: the row takes it as a
// click only shortly after a touch on the row, once per touch.
TEST_F(RZNativeMoreAppsCellsTest, TheWebRowClicksOncePerTouchAndNeverWithoutOne) {
    auto window = std::make_shared<plat::ui::Window>();
    auto cell = std::make_shared<ads::RZNativeMoreAppsWebViewCell>();
    cell->setFrame(Rect(0, 200, 1024, 100));
    window->addSubview(cell);
    cell->prepareWithCellMeta(
        meta({{"html", "<script>setTimeout(function(){location.href='roriziviva://click'},"
                       "200)</script>"}}),
        0);
    window->layoutIfNeeded();
    int clicks = 0;
    cell->setClickCallback([&](const std::optional<plat::Value>& c) {
        EXPECT_FALSE(c.has_value());
        ++clicks;
    });
    auto decide = dynamic_cast<adviewtest::FakePage&>(cell->webView()).events_.decide;
    long id = 0;
    // Gives a fresh touch id each time and stamps the end 0.05 s ahead without moving the virtual
    // clock; only runFor lets time pass.
    auto touch = [&] {
        window->handleTouch(++id, plat::ui::TouchPhase::Began, {300, 250}, time.now());
        window->handleTouch(id, plat::ui::TouchPhase::Ended, {300, 250}, time.now() + 0.05);
    };
    const double limit = ads::RZRecentTouch::kClickWindow;

    time.runFor(0.2);
    EXPECT_FALSE(decide("roriziviva://click"));
    EXPECT_EQ(clicks, 0) << "a script's own navigation is no click";

    touch();
    // Still inside the window, whether it is counted from the start or the end of the touch.
    time.runFor(limit - 0.1);
    // The scheme matches in any letter case, and a path or query after "click" does not matter.
    EXPECT_FALSE(decide("RORIZIVIVA://click/install?x=1"));
    EXPECT_EQ(clicks, 1);
    // The first navigation used up the touch, so this one fails although the window is still open.
    EXPECT_FALSE(decide("roriziviva://click"));
    EXPECT_EQ(clicks, 1) << "one touch, one click";

    touch();
    // The end of the touch is stamped 0.05 s late, so 0.1 s over the limit lies outside the window
    // counted from either end.
    time.runFor(limit + 0.1);
    EXPECT_FALSE(decide("roriziviva://click"));
    EXPECT_EQ(clicks, 1) << "too long after the touch";

    touch();
    // No time passes after the touch, so only the new preparation can be what cancels it.
    cell->prepareWithCellMeta(meta({{"html", "<a href='roriziviva://click'>Next</a>"}}), 1);
    EXPECT_TRUE(decide("about:blank"));
    EXPECT_FALSE(decide("roriziviva://click"));
    EXPECT_EQ(clicks, 1) << "a touch on the row's former snippet clicks nothing of the next";
}

// A wrapper without a callback would be a control action that does nothing: none can be made.
static_assert(!std::is_default_constructible_v<ads::RZActionWrapper>);

// Calls the action directly, with no event, and compares addresses: the callback must get the very
// control that sent it, not a copy.
TEST(RZActionWrapperTest, TheActionHandsTheSenderToTheCallback) {
    plat::ui::Control sender;
    plat::ui::Control* got = nullptr;
    auto wrapper = ads::RZActionWrapper::actionWrapperWithCallback([&](plat::ui::Control& c) { got = &c; });
    wrapper->action(sender);
    EXPECT_EQ(got, &sender);
}

TEST(RZNativeMoreAppsWebViewCellTest, AClickURLHasTheSchemeAndClickAsItsThirdPart) {
    struct Case {
        const char* url;
        bool click;
    };
    for (const Case& c : {Case{"roriziviva://click", true}, Case{"roriziviva://click/x", true},
                          Case{"roriziviva://open/click", false}, Case{"roriziviva:/click", false},
                          Case{"http://click", false}, Case{"roriziviva://", false}, Case{"click", false}}) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(ads::RZNativeMoreAppsWebViewCell::isClickURL(c.url), c.click);
    }
}

} // namespace
