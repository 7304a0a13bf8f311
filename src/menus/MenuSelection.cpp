// The two screens that lead into a match: the flag selection (40 countries on two pages, locks
// and the first locked country's price) and the equipment screen (paddle, table and ball
// scrollers that snap to items, checked before the match starts).
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "game/GameGlobals.h"
#include "game/MainAppDelegate.h"
#include "game/OpponentRoster.h"
#include "game/PingPongCore.h"
#include "menus/MenuViewController.h"
#include "platform/Format.h"
#include "platform/Log.h"
#include "platform/ui/Button.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/PageControl.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/View.h"

namespace menus {

using game::GameGlobals;
using plat::ui::TextAlignment;
using plat::ui::View;

namespace {

// Shared resting height of the flag and equipment panels. handleFlagSelect and verifySelections
// use it again when they move a panel away, so the panel shifts sideways only.
constexpr double kLargePlacardY = 394;
constexpr double kLadderPanelY = 462;
constexpr double kFrameCentreX = 496, kFrameCentreY = 270; // the scrollers' frame on the placard
constexpr double kFlagScrollHeight = 350;
constexpr int kPages = 2;
// 20 flags at 5 per row give 4 rows a page, and 2 pages hold the 40 countries. flagCellOrigin and
// the scroll content size both depend on these numbers agreeing.
constexpr int kFlagsPerPage = 20, kFlagsPerRow = 5;
constexpr double kFlagWidth = 91, kFlagHeight = 45;
constexpr double kButtonsY = 510;
constexpr double kSideScrollerWidth = 249, kTableScrollerWidth = 288;
// Half of kTableScrollerWidth, so tables sit on their scroller's centre line; the side scrollers
// use 124.5, half of 249, in the same way.
constexpr double kTableItemX = 144;
// Stand-ins when an image is missing from the bundle: the screens keep their layout.
constexpr double kFrameSize[2] = {786, 381};
constexpr double kPlacardLgSize[2] = {992, 600};

constexpr const char* kCareerOpponentEvent = "CAREER_OPP_%d";
constexpr const char* kPaddleEvent = "PADDLE_%d";
constexpr const char* kTableEvent = "TABLE_%d";
constexpr const char* kBallEvent = "BALL_%d";

// Yields 0 for a number outside the roster, which callers read as "no stars": addStarsToFlag then
// adds no badge and the price label falls to its minimum.
int starLevel(int country) {
    return game::isOpponentIndex(country) ? game::OpponentRoster[static_cast<size_t>(country)].starLevel : 0;
}

plat::Size sizeOr(const plat::Image& image, double width, double height) {
    return image.isNull() ? plat::Size{width, height} : image.size();
}

} // namespace

// Countries count from 1, so one is subtracted before splitting into page, column and row; 0 has
// no valid place. Country 27 gives k = 26: page 1, column 1, row 1, hence x = 195 + pageWidth and
// y = 95.
plat::Point MenuViewController::flagCellOrigin(int country, double pageWidth) {
    const int k = country - 1;
    const int page = k / kFlagsPerPage;
    return {45 + 150 * (k % kFlagsPerRow) + page * pageWidth,
            15.0 + 80 * ((k % kFlagsPerPage) / kFlagsPerRow)};
}

// Parts of a cell are found by tag base plus country number, so the bases must lie far enough
// apart for their ranges not to overlap. The result is null when the part was not built, and
// callers have to check.
plat::ui::View* MenuViewController::flagCellPart(int base, int country) const {
    return viewWithTag(base + country);
}

// ---- the flag selection --------------------------------------------------------------------

void MenuViewController::initTeamSelect() {
    // Both headers are built hidden in the same place, and initTeamSelectHeader later shows the
    // one that fits the mode. The prices, gears, locks and star badges also start hidden, and
    // showTeamFlags decides which of them appear.
    const game::Globals& g = GameGlobals;
    auto panel = initPanel(FlagSelectTag, "placard-lg", kLargePlacardY, false);
    for (const auto& [tag, key] : {std::pair{OpponentHeaderTag, "SelectAnOpponentKey"},
                                   std::pair{TeamHeaderTag, "SelectATeamHeaderKey"}}) {
        auto header = std::make_shared<View>(plat::Rect(0, 11, 992, 26));
        header->setTag(tag);
        header->setHidden(true);
        initLabel(*header, -1, text(key), plat::Color::white(), 0, 0, 992, 26, 20, TextAlignment::Center,
                  g.labelFontName, false);
        panel->addSubview(header);
    }

    auto frame = std::make_shared<plat::ui::ImageView>(blackThing);
    const plat::Size frameSize = sizeOr(blackThing, kFrameSize[0], kFrameSize[1]);
    frame->setBounds(plat::Rect(0, 0, frameSize.width, frameSize.height));
    frame->setCenter({kFrameCentreX, kFrameCentreY});
    frame->setTag(FlagHolderTag);
    frame->setUserInteractionEnabled(true);
    panel->addSubview(frame);

    const double pageWidth = g.scrollPageWidth;
    auto scroll = std::make_shared<plat::ui::ScrollView>(plat::Rect(0, 17, pageWidth, kFlagScrollHeight));
    // Only x changes: the y read back is the one the rectangle already gave, 17 + 350 / 2 = 192.
    scroll->setCenter({frameSize.width / 2, scroll->center().y});
    scroll->setTag(FlagScrollTag);
    scroll->setPagingEnabled(true);
    scroll->setShowsHorizontalScrollIndicator(false);
    scroll->setDelegate(this);
    // Two page widths of content match the page offset in flagCellOrigin, so paging stops exactly
    // at the start of each block of 20 flags.
    scroll->setContentSize({kPages * pageWidth, kFlagScrollHeight});
    frame->addSubview(scroll);

    auto dots = makePageDots(FlagPagesTag, kPages, {frameSize.width / 2, 364});
    dots->setCurrentPage(0);
    frame->addSubview(dots);

    auto left = std::make_shared<plat::ui::ImageView>(arrowLeft);
    left->setCenter({99, 269});
    left->setTag(FlagArrowLeftTag);
    // The screen opens on the first page, where there is nothing to the left.
    left->setHidden(true);
    panel->addSubview(left);
    auto right = std::make_shared<plat::ui::ImageView>(arrowRight);
    right->setCenter({892, 269});
    right->setTag(FlagArrowRightTag);
    panel->addSubview(right);
    makePageArrow(*left);
    makePageArrow(*right);

    const plat::Size button = sizeOr(butBackgroundOff, 335, 65);
    initButton(*panel, butBackgroundOff, text("BackButtonKey"), 9, 0.05 * button.width, kButtonsY,
               button.width, button.height);

    const plat::Image& gear = gearGold;
    // The tap handlers live in views below this controller, so they hold a weak reference; a
    // strong one could keep the controller alive through its own view tree. The controller must
    // already be owned by a shared_ptr here, or the weak reference is empty and taps on the
    // padlocks do nothing.
    std::weak_ptr<MenuViewController> self = weak_from_this();
    const plat::Image lock = image("flag-lock").value_or(plat::Image{});
    // Starts at 1 because country 0 has no flag cell; handleFlagSelect stores 0 as the player's
    // country in career mode.
    for (int n = 1; n < game::CountryCount; ++n) {
        auto cell =
            std::make_shared<View>(plat::Rect(flagCellOrigin(n, pageWidth), {kFlagWidth, kFlagHeight}));
        cell->setTag(FlagCellTag + n);
        // A preloaded flag is preferred, then one loaded by name, then an empty image, so a
        // missing picture still leaves a button of the right size and tag.
        const std::shared_ptr<plat::Image>& flag = g.flagImages[static_cast<size_t>(n)];
        initButton(*cell, flag ? *flag : image(plat::format("flag%d", n)).value_or(plat::Image{}), "",
                   FlagButtonTag + n, 0, 0, kFlagWidth, kFlagHeight);

        auto padlock = std::make_shared<plat::ui::ImageView>(lock);
        // Centred on the 91 by 45 flag. It takes touches itself because showTeamFlags hides the
        // flag button of a locked country.
        padlock->setCenter({45, 22});
        padlock->setTag(CountryLockTag + n);
        padlock->setHidden(true);
        padlock->setUserInteractionEnabled(true);
        padlock->addGestureRecognizer(
            std::make_shared<plat::ui::TapGestureRecognizer>([self](plat::ui::GestureRecognizer& tap) {
                // What is passed on is the padlock's full tag, CountryLockTag + n, not the bare
                // country number.
                if (auto controller = self.lock(); controller && tap.view())
                    controller->doUnlockCountry(tap.view()->tag());
            }));
        cell->addSubview(padlock);

        addStarsToFlag(*cell, 45, 41, n);
        // The label is 200 wide in a 91 wide cell; starting at -55 puts its middle at 45, under
        // the flag. It reaches past the cell on both sides and below it, so clipping the cell
        // would cut names off.
        initLabel(*cell, FlagNameTag + n, text(plat::format("FlagKey%d", n)), plat::Color::white(), -55, 50,
                  200, 25, 12, TextAlignment::Center, g.labelFontName, false);

        auto coin = std::make_shared<plat::ui::ImageView>(gear);
        // Half the gear's width plus the flag width puts the gear's left edge exactly at the
        // flag's right edge.
        coin->setCenter({gear.size().width / 2 + kFlagWidth, 5});
        coin->setTag(CountryGearTag + n);
        coin->setHidden(true);
        coin->setUserInteractionEnabled(false);
        cell->addSubview(coin);
        // The shown price rises by 3 for each star: 3 without stars, 15 with four. The text is set
        // once here, and showTeamFlags only shows or hides it.
        initLabel(*cell, FlagPriceTag + n, plat::format("%d", 3 * starLevel(n) + 3), plat::Color::white(), 92,
                  5 + gear.size().height / 2, 27, 21, 13, TextAlignment::Center, g.labelFontName, false)
            ->setHidden(true);
        scroll->addSubview(cell);
    }
}

void MenuViewController::addStarsToFlag(View& parent, int x, int y, int country) {
    const int stars = starLevel(country);
    // Besides skipping the badge, this guard keeps stars - 1 from going negative and turning into
    // a huge index in the cast below.
    if (stars <= 0)
        return;
    const std::shared_ptr<plat::Image>& loaded = GameGlobals.starImages[static_cast<size_t>(stars - 1)];
    // The badges of one to four stars are "star0" to "star3".
    auto badge = std::make_shared<plat::ui::ImageView>(
        loaded ? *loaded : image(plat::format("star%d", stars - 1)).value_or(plat::Image{}));
    badge->setCenter({static_cast<double>(x), static_cast<double>(y)});
    // A country without stars gets no view under this tag, so later lookups for it return null.
    badge->setTag(FlagStarsTag + country);
    badge->setHidden(true);
    badge->setUserInteractionEnabled(false);
    parent.addSubview(badge);
}

// In career mode the picked flag is the opponent, in the other modes it is the player's team. The
// choice depends on gameMode as it is now, so this has to run again after the mode changes.
void MenuViewController::initTeamSelectHeader() {
    const bool career = GameGlobals.gameMode == game::GameModeCareer;
    setViewHidden(TeamHeaderTag, career);
    setViewHidden(OpponentHeaderTag, !career);
}

// Refreshes the cells from the current lock state and can be repeated, for example after a
// purchase. Countries are visited in number order, so the lowest locked number is the one offered
// with a price. showStars affects unlocked countries only.
void MenuViewController::showTeamFlags(bool showStars) {
    bool firstLockedSeen = false;
    for (int n = 1; n < game::CountryCount; ++n) {
        View* price = flagCellPart(FlagPriceTag, n);
        View* gear = flagCellPart(CountryGearTag, n);
        View* lock = flagCellPart(CountryLockTag, n);
        View* name = flagCellPart(FlagNameTag, n);
        View* button = flagCellPart(FlagButtonTag, n);
        View* stars = flagCellPart(FlagStarsTag, n); // none for a country without stars
        // Cleared for each country first, so a price shown by an earlier call disappears once
        // another country becomes the next to buy.
        for (View* v : {price, gear})
            if (v)
                v->setHidden(true);
        if (isCountryLocked(n) == 1) {
            // Of the three, only the padlock stays visible; hiding the button leaves the padlock
            // to receive the tap.
            for (View* v : {lock, name, button})
                if (v)
                    v->setHidden(v != lock);
            if (!firstLockedSeen) {
                // The next country to buy shows its price and keeps its stars.
                firstLockedSeen = true;
                for (View* v : {price, gear, stars})
                    if (v) {
                        v->setHidden(false);
                        // Alpha is restored as well, since a view that was faded out would stay
                        // invisible with the hidden flag cleared alone.
                        v->setAlpha(1);
                    }
            } else if (stars) {
                stars->setHidden(true);
            }
        } else {
            if (lock)
                lock->setHidden(true);
            if (name)
                name->setHidden(false);
            if (button) {
                button->setHidden(false);
                // While the upgrades are open the flags can be looked at but not picked.
                button->setUserInteractionEnabled(!GameGlobals.inUpgrades);
            }
            if (stars)
                stars->setHidden(!showStars);
        }
    }
}

// Takes the button's tag, FlagButtonTag + n, and turns it back into a country. If the globals
// refuse the country, nothing moves and the flag screen stays. Otherwise the flags slide out to
// the left, and tournament mode goes on to the ladder while the other modes go straight to the
// equipment screen.
void MenuViewController::handleFlagSelect(int tag) {
    game::Globals& g = GameGlobals;
    const int country = tag - FlagButtonTag;
    if (!g.setPickedCountry(country))
        return;
    // Runs before the mode is examined, so the equipment scrollers are filled for the tournament
    // path too, which returns without sliding that screen in.
    updatePaddleSelectScroll();
    animateObject(viewWithTag(FlagSelectTag), "out", 0.5, 0, static_cast<int>(-g.screenWidth),
                  static_cast<int>(kLargePlacardY), 1);
    switch (g.gameMode) {
    case game::GameModeTournament:
        g.setPlayerCountry(country);
        // Results of an earlier tournament are cleared before the new ladder is set up.
        g.tournamentOutcome = -1;
        g.tournamentCogs = 0;
        setupLadder();
        takeLadderOpponent();
        trackEvent(plat::format("TOURN_MYTEAM_%d", g.playerCountry));
        animateObject(viewWithTag(LadderTag), "in", 0.5, 0, static_cast<int>(g.screenCentreX),
                      static_cast<int>(kLadderPanelY), 1);
        return;
    case game::GameModeCareer:
        // The picked flag is the opponent in career mode, so the player's own country is set to 0.
        // The core is told only if it already exists.
        g.setPlayerCountry(0);
        g.setOpponentCountry(country);
        trackEvent(plat::format(kCareerOpponentEvent, country));
        if (g.core)
            g.core->setOpponentIndex(country);
        break;
    default:
        break;
    }
    showPaddleButtons();
    showTableButtons();
    showBallButtons();
    slideIn(EquipmentTag);
}

// ---- the equipment screen ------------------------------------------------------------------

float MenuViewController::selectorPitch() const {
    // Distance between neighbouring items. The first item's height is subtracted for the gap and
    // added back, so the result is half of the frame height less one, apart from rounding. A
    // height of 381 gives 380 - 190 = 190, whether or not the items exist yet. Placement, content
    // height and snapping all take the pitch from here and must keep doing so, or the scrollers
    // would rest between items.
    const float height = static_cast<float>(sizeOr(blackThing, kFrameSize[0], kFrameSize[1]).height);
    const View* first = viewWithTag(PaddleItemTag);
    const float h0 = first ? static_cast<float>(first->bounds().size.height) : 0.0f;
    const float gap = (height - 1) - (height - 1) / 2 - h0;
    return gap + h0;
}

// Rounds to the nearest item, with an exact half going down. At a pitch of 190, an offset of 285
// is 1.5 and gives 1, while 300 gives 2. An offset of -100 gives -1, so callers must clamp the
// result.
int MenuViewController::selectorIndex(float offsetY, float pitch) {
    // Written as a negation so that a NaN pitch is caught along with zero and negative ones,
    // before the division.
    if (!(pitch > 0))
        return 0;
    const float f = offsetY / pitch;
    const float whole = std::floor(f);
    return static_cast<int>(whole) + (f - whole > 0.5f ? 1 : 0);
}

// The index is unclamped and counts positions in the scroller; for tables that is not the table
// number, which verifySelections works out.
int MenuViewController::getSelectorPage(const plat::ui::ScrollView& scrollView) const {
    return selectorIndex(static_cast<float>(scrollView.contentOffset().y), selectorPitch());
}

// Builds the three scrollers empty. Their items are moved in later by updatePaddleSelectScroll,
// which finds the content views by the tags set here.
void MenuViewController::initPaddleSelect() {
    const game::Globals& g = GameGlobals;
    auto panel = initPanel(EquipmentTag, "placard-lg", kLargePlacardY, true);
    initLabel(*panel, -1, text("SelectionEquipmentKey"), plat::Color::white(), 0, 11, 992, 26, 20,
              TextAlignment::Center, g.labelFontName, false);

    auto frame = std::make_shared<plat::ui::ImageView>(blackThing);
    const plat::Size frameSize = sizeOr(blackThing, kFrameSize[0], kFrameSize[1]);
    frame->setBounds(plat::Rect(0, 0, frameSize.width, frameSize.height));
    frame->setCenter({kFrameCentreX, kFrameCentreY});
    frame->setTag(EquipmentFrameTag);
    frame->setUserInteractionEnabled(true);
    frame->setClipsToBounds(true);
    panel->addSubview(frame);

    const double h = frameSize.height - 1;
    const double pitch = selectorPitch();
    struct Selector {
        int tag, contentTag;
        double width, centreX;
        int items;
    };
    for (const Selector& s :
         {Selector{PaddleSelectorTag, PaddleContentTag, kSideScrollerWidth, 124.5, kPaddleItems},
          Selector{TableSelectorTag, TableContentTag, kTableScrollerWidth, frameSize.width / 2, kTableItems},
          Selector{BallSelectorTag, BallContentTag, kSideScrollerWidth, frameSize.width - 124.5,
                   kBallItems}}) {
        auto scroller = std::make_shared<plat::ui::ScrollView>(plat::Rect(0, 0, s.width, h));
        scroller->setCenter({s.centreX, h / 2});
        scroller->setTag(s.tag);
        // Paging would move by the scroller's full height, which is two items, so it stays off and
        // adjustSelectorScroll does the snapping.
        scroller->setPagingEnabled(false);
        scroller->setShowsHorizontalScrollIndicator(false);
        scroller->setShowsVerticalScrollIndicator(false);
        scroller->setDecelerationRate(plat::ui::ScrollView::kDecelerationRateNormal);
        scroller->setUserInteractionEnabled(true);
        scroller->setClipsToBounds(true);
        scroller->setDelegate(this);
        // Chosen so that the furthest offset is the last item's resting place. With h = 380, pitch
        // 190 and 24 tables the content is 190 + 4560 = 4750 high, and 4750 - 380 = 4370 = 23 *
        // 190. Less height would keep the last item from reaching the centre.
        const double contentHeight = h / 2 + s.items * pitch;
        scroller->setContentSize({s.width, contentHeight});
        auto content = std::make_shared<View>(plat::Rect(0, 0, s.width, contentHeight));
        content->setTag(s.contentTag);
        scroller->addSubview(content);
        frame->addSubview(scroller);
    }

    auto overlay = std::make_shared<plat::ui::ImageView>(image("blackthing_overlay").value_or(plat::Image{}));
    overlay->setCenter({kFrameCentreX, kFrameCentreY});
    overlay->setTag(EquipmentOverlayTag);
    // The overlay lies above the scrollers, so it must let touches through or they could not be
    // dragged.
    overlay->setUserInteractionEnabled(false);
    panel->addSubview(overlay);

    const plat::Size button = sizeOr(butBackgroundOff, 335, 65);
    const double panelWidth = sizeOr(placardLGImage, kPlacardLgSize[0], kPlacardLgSize[1]).width;
    initButton(*panel, butBackgroundOff, text("BackButtonKey"), 13, 0.05 * button.width, kButtonsY,
               button.width, button.height);
    // Mirrors the Back button's margin: with the fallback sizes, 992 - 1.05 * 335 = 640.25 leaves
    // 16.75 on the right.
    initButton(*panel, butBackgroundOff, text("NextButtonKey"), 14, panelWidth - 1.05 * button.width,
               kButtonsY, button.width, button.height);

    auto dimming = std::make_shared<View>(plat::Rect(0, 0, g.screenWidth, g.screenHeight));
    dimming->setBackgroundColor(plat::Color::black());
    dimming->setAlpha(0.7);
    dimming->setHidden(true);
    // Added to the root view rather than the panel, at full screen size. Taking touches lets it
    // block what lies beneath while it is shown.
    dimming->setUserInteractionEnabled(true);
    dimming->setTag(EquipmentShadeTag);
    view_->addSubview(dimming);
}

// Moves the item buttons of one scroller (made by the upgrades screen) into its content view,
// one pitch apart from the centre line of the first, each lock centred on its item. Items
// missing from the view tree are skipped.
void MenuViewController::placeSelectorItems(int contentTag, int itemBase, int lockBase, int count, double x,
                                            int firstItem) {
    View* content = viewWithTag(contentTag);
    if (!content)
        return;
    const double height = sizeOr(blackThing, kFrameSize[0], kFrameSize[1]).height;
    const double pitch = selectorPitch();
    // With firstItem 23 and count 24, position 0 holds item 23, position 1 holds item 0 and
    // position 23 holds item 22. A missing item leaves its place empty, so the others keep the
    // positions that verifySelections maps back.
    for (int position = 0; position < count; ++position) {
        // A scroller may start with a later item and wrap round to 0 (the tables).
        const int item = (firstItem + position) % count;
        View* button = viewWithTag(itemBase + item);
        if (!button)
            continue;
        content->addSubview(button->shared_from_this());
        button->setCenter({x, height / 2 + position * pitch});
        if (View* lock = viewWithTag(lockBase + item)) {
            content->addSubview(lock->shared_from_this());
            // The button's centre can be copied directly because both views now share the same
            // parent and so the same coordinates.
            lock->setCenter(button->center());
            lock->setUserInteractionEnabled(true);
            // A lock found under its tag is shown without asking for the item's lock state here.
            lock->setHidden(false);
        }
    }
}

void MenuViewController::addPaddlesToSelectScroll() {
    placeSelectorItems(PaddleContentTag, PaddleItemTag, PaddleLockTag, kPaddleItems, 124.5, 0);
}

void MenuViewController::addTablesToSelectScroll() {
    // The free table 23 comes first, then tables 0 to 22.
    placeSelectorItems(TableContentTag, TableItemTag, TableLockTag, kTableItems, kTableItemX,
                       kTableItems - 1);
}

void MenuViewController::addBallsToSelectScroll() {
    placeSelectorItems(BallContentTag, BallItemTag, BallLockTag, kBallItems, 124.5, 0);
}

// There is a single bank view, and it travels to whichever panel is about to be used. It ends up
// centred between the panel's sides and level with the buttons, at y = 510 + 65 / 2 = 542.5 with
// the fallback size. If either view is missing it stays where it was.
void MenuViewController::moveCogsBankTo(int panelTag) {
    View* bank = viewWithTag(CogsBankTag);
    View* panel = viewWithTag(panelTag);
    if (!bank || !panel)
        return;
    panel->addSubview(bank->shared_from_this());
    bank->setCenter(
        {panel->bounds().size.width / 2, kButtonsY + sizeOr(butBackgroundOff, 335, 65).height / 2});
}

void MenuViewController::updatePaddleSelectScroll() {
    moveCogsBankTo(EquipmentTag);
    addPaddlesToSelectScroll();
    addTablesToSelectScroll();
    addBallsToSelectScroll();
}

// The flag cells belong to this panel for good, so only the bank has to be brought back from the
// equipment screen.
void MenuViewController::updateFlagSelectScroll() {
    moveCogsBankTo(FlagSelectTag);
}

// Reads the centred item of each scroller and checks paddle, table and ball in that order. The
// first one that is locked or refused by its setter raises the alert and ends the call, so the
// match starts only when all three pass.
void MenuViewController::verifySelections() {
    game::Globals& g = GameGlobals;
    auto* paddles = dynamic_cast<plat::ui::ScrollView*>(viewWithTag(PaddleSelectorTag));
    auto* tables = dynamic_cast<plat::ui::ScrollView*>(viewWithTag(TableSelectorTag));
    auto* balls = dynamic_cast<plat::ui::ScrollView*>(viewWithTag(BallSelectorTag));
    if (!paddles || !tables || !balls)
        return;
    // A choice made before a locked one stays chosen. A scroller bounced past either end reads
    // as its nearest item.
    const int paddle = std::clamp(getSelectorPage(*paddles), 0, kPaddleItems - 1);
    if (isPaddleLocked(paddle) == 1 || !g.setSelectedPaddle(paddle)) {
        alertInvalidSelection();
        return;
    }
    if (g.core)
        g.core->setPaddleIndex(paddle);
    const int page = std::clamp(getSelectorPage(*tables), 0, kTableItems - 1);
    // Undoes the order made by addTablesToSelectScroll: page 0 is table 23, page 1 is table 0 and
    // page 5 is table 4. Change both together, or the player gets a different table from the one
    // in the centre.
    const int table = page == 0 ? kTableItems - 1 : page - 1;
    if (isTableLocked(table) == 1 || !g.setSelectedTable(table)) {
        alertInvalidSelection();
        return;
    }
    const int ball = std::clamp(getSelectorPage(*balls), 0, kBallItems - 1);
    if (isBallLocked(ball) == 1 || !g.setSelectedBall(ball)) {
        alertInvalidSelection();
        return;
    }
    // Tracking waits until all three choices have passed, so a rejected attempt records nothing.
    trackEvent(plat::format(kPaddleEvent, paddle));
    trackEvent(plat::format(kTableEvent, table));
    trackEvent(plat::format(kBallEvent, ball));
    // The panel is parked two screen widths along and the scroll offsets are reset before the
    // match begins, so the menu no longer shows the old selection in place when it returns.
    resetViewPos(EquipmentTag, 2 * g.screenWidth, kLargePlacardY);
    resetScrollViewOffsets();
    if (delegate_)
        delegate_->beginGame();
    // The menu leaves the screen only after beginGame has returned, and it does so even without a
    // delegate.
    view_->removeFromSuperview();
    // Only the tournament path brings the ladder panel in, so only then does it need parking as
    // well.
    if (g.gameMode == game::GameModeTournament)
        resetViewPos(LadderTag, 2 * g.screenWidth, kLadderPanelY);
}

// ---- snapping the equipment scrollers --------------------------------------------------------

void MenuViewController::adjustSelectorScroll(plat::ui::ScrollView& scrollView) {
    int count = 0;
    switch (scrollView.tag()) {
    case PaddleSelectorTag:
        count = kPaddleItems;
        break;
    case TableSelectorTag:
        count = kTableItems;
        break;
    case BallSelectorTag:
        count = kBallItems;
        break;
    // The flag scroller has the same delegate but uses paging, so it must be left alone here.
    default:
        return;
    }
    const float pitch = selectorPitch();
    const int index =
        std::clamp(selectorIndex(static_cast<float>(scrollView.contentOffset().y), pitch), 0, count - 1);
    scrollView.setContentOffset({scrollView.contentOffset().x, static_cast<double>(pitch) * index}, true);
}

void MenuViewController::scrollViewWillBeginDragging(plat::ui::ScrollView& scrollView) {
    const int tag = scrollView.tag();
    // The tag test keeps the sound to the equipment scrollers, as drags of the flag pages arrive
    // here too.
    if ((tag == PaddleSelectorTag || tag == TableSelectorTag || tag == BallSelectorTag) && delegate_)
        delegate_->playWoosh();
}

void MenuViewController::scrollViewDidEndDragging(plat::ui::ScrollView& scrollView, bool willDecelerate) {
    // When the scroller will coast on, its resting place is not known yet, and snapping now would
    // cut the movement short.
    if (!willDecelerate)
        adjustSelectorScroll(scrollView);
}

} // namespace menus
