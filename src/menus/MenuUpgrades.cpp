// The upgrades screen: four tabs (paddles, countries, balls, tables) of paged grids with a lock on
// every locked item, the Cogs bank, the first-visit help, and the paddle editor that buys power
// and spin levels at 5 Cogs a level up to 10. Levels bought while the editor is open can be
// returned for their Cogs until it closes.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "game/GameGlobals.h"
#include "game/OpponentRoster.h"
#include "game/PaddleLevels.h"
#include "menus/MenuViewController.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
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

// Builds and runs the upgrades screen. initUpgrades makes the views once, from images that
// loadItemImages must have loaded before; setupUpgrades prepares them on each opening,
// doUpgradeButtons picks the tab and exitUpgrades gives back what was borrowed. The editor runs
// from setupEditPaddle through changePaddleLevel to closePaddleEdit, with enablePaddleButtons
// restoring the grid. Levels and Cogs live in the user defaults, while the open tab and the edited
// paddle live in GameGlobals. Views are found by tag, a base plus the item's index, and the scroll
// callbacks keep arrows and dots in step.
constexpr const char* kPowerKeyFormat = "PaddlePower_%d";
constexpr const char* kSpinKeyFormat = "PaddleSpin_%d";

// Stand-in sizes for art that did not load, so the layout still holds.
constexpr plat::Size kItemSize{130, 160};
// Used when the holder art is missing; 786 matches the width of one grid page.
constexpr plat::Size kHolderSize{786, 385};

// One page of the grid. The scroller is exactly this wide, so paging stops at whole pages.
constexpr double kUpgradesPageWidth = 786;
constexpr double kScrollHeight = 350;
const plat::Rect kScrollFrame{0, 17, kUpgradesPageWidth, kScrollHeight};
// The left offset is half the width, which centres the tab page on the screen.
constexpr double kTabPageLeft = 502, kTabPageTop = 98, kTabPageWidth = 1004, kTabPageHeight = 586;
constexpr plat::Point kHolderCentre{507, 286};
constexpr double kPagesY = 364;

// Inside a paddle item.
constexpr double kBarX = 10, kPowerBarY = 127, kSpinBarY = 142, kBarHeight = 10;
constexpr plat::Color kPowerColour{1, 0.988, 0, 1};
constexpr plat::Color kSpinColour{1, 0.612, 0, 1};
// Colours the bars that show the present level. They lie beneath the committed ones, so this
// colour shows where newly bought levels stick out.
constexpr plat::Color kBoughtColour{0.333, 0.984, 0.761, 1};
constexpr plat::Point kMeterOrigin{9, 126};
constexpr plat::Point kBadgeGear{110, 21};
const plat::Rect kBadgeLabel{91, 35, 40, 22};

// The editor.
constexpr plat::Point kEditItemCentre{109, 118};
constexpr double kEditPanelY = 175;
// Small enough that the panel all but vanishes. A scale of exactly 0 would have no inverse.
constexpr double kEditScale = 0.001;
constexpr double kEditDuration = 0.2;

plat::UserDefaults& userDefaults() {
    return plat::UserDefaults::standardUserDefaults();
}

// Keeps the layout usable when an image did not load, as an empty image has no size to go by.
plat::Size sizeOf(const plat::Image& image, plat::Size fallback) {
    return image.isNull() ? fallback : image.size();
}

std::shared_ptr<View> plainView(const plat::Rect& frame, int tag) {
    auto v = std::make_shared<View>(frame);
    v->setTag(tag);
    return v;
}

// A bar's width is its level times kLevelWidth; updatePowerAndSpin relies on that to turn a width
// back into a level.
std::shared_ptr<View> bar(int tag, double y, double level, const plat::Color& colour) {
    auto v = plainView(plat::Rect(kBarX, y, level * MenuViewController::kLevelWidth, kBarHeight), tag);
    v->setBackgroundColor(colour);
    v->setUserInteractionEnabled(false);
    return v;
}

// Changes just the width, so the bar grows and shrinks from its left end. A missing bar is
// ignored.
void setBarLevel(View* bar, double level) {
    if (!bar)
        return;
    plat::Rect frame = bar->frame();
    frame.size.width = level * MenuViewController::kLevelWidth;
    bar->setFrame(frame);
}

// Views that are not controls are skipped, as is null, so callers can pass the result of a tag
// lookup directly.
void setEnabled(View* view, bool enabled) {
    if (auto* control = dynamic_cast<plat::ui::Control*>(view))
        control->setEnabled(enabled);
}

} // namespace

// ---- levels and the Cogs keys ----------------------------------------------------------------

void MenuViewController::initDefaultPaddleUpgrades() {
    for (int i = 0; i < game::PaddleDesignCount; ++i) {
        const size_t d = static_cast<size_t>(i);
        // The designs' attributes are multiples of 0.2: the seeded levels are whole numbers.
        const std::string power = formattedKey(kPowerKeyFormat, i), spin = formattedKey(kSpinKeyFormat, i);
        // An existing level is kept. The rounding matters because levels are later cut to int: in
        // doubles 0.6 / 0.2 comes out just below 3 and would be cut to 2.
        if (!userDefaults().hasKey(power))
            userDefaults().setFloat(power, static_cast<float>(std::round(game::PaddleBasePower[d] / 0.2)));
        if (!userDefaults().hasKey(spin))
            userDefaults().setFloat(spin, static_cast<float>(std::round(game::PaddleBaseSpin[d] / 0.2)));
    }
    // A new player starts with 5 Cogs, the price of one level.
    if (!userDefaults().hasKey(kUpgradePointsKey))
        userDefaults().setUnsigned(kUpgradePointsKey, 5);
    if (!userDefaults().hasKey(kLifetimePointsKey))
        userDefaults().setUnsigned(kLifetimePointsKey, 0);
    if (!userDefaults().hasKey(kFreeFBPointsKey))
        userDefaults().setUnsigned(kFreeFBPointsKey, 0);
}

// The stored levels go through the game's checked reader: a value that is no number or lies
// outside 0-10 is logged and replaced there.
float MenuViewController::getPaddlePowerUpgrade(int paddle) {
    return static_cast<float>(game::paddlePowerLevel(paddle));
}

float MenuViewController::getPaddleSpinUpgrade(int paddle) {
    return static_cast<float>(game::paddleSpinLevel(paddle));
}

// The level must not be negative, as the cast would turn it into a huge number. changePaddleLevel
// keeps to this: it stops at kMaxLevel going up and at the level found on opening going down.
void MenuViewController::setPaddlePowerUpgrade(int paddle, int level) {
    userDefaults().setUnsigned(formattedKey(kPowerKeyFormat, paddle), static_cast<uint32_t>(level));
}

void MenuViewController::setPaddleSpinUpgrade(int paddle, int level) {
    userDefaults().setUnsigned(formattedKey(kSpinKeyFormat, paddle), static_cast<uint32_t>(level));
}

// ---- building ------------------------------------------------------------------------------

void MenuViewController::loadItemImages() {
    // Loads a numbered series. A failed image still takes its place as an empty one, so each list
    // has exactly count entries and can be indexed by item number.
    auto series = [this](const char* format, int count) {
        std::vector<plat::Image> images;
        for (int i = 0; i < count; ++i)
            images.push_back(image(formattedKey(format, i)).value_or(plat::Image{}));
        return images;
    };
    paddleButs = series("but-paddle%d", game::PaddleDesignCount);
    tableButs = series("but-table%d", game::TableDesignCount);
    ballButs = series("but-ball%d", game::BallDesignCount);
    auto load = [this](const char* name) { return image(name).value_or(plat::Image{}); };
    editClose = load("but-edit-close");
    editPlacard = load("edit-placard");
    storePaddleOn = load("store-paddle-on");
    storePaddleOff = load("store-paddle-off");
    storeFlagOn = load("store-flag-on");
    storeFlagOff = load("store-flag-off");
    gearGold = load("gear-gold");
    blackThing = load("blackthing");
    storeBallOn = load("store-ball-on");
    storeBallOff = load("store-ball-off");
    storeTableOn = load("store-table-on");
    storeTableOff = load("store-table-off");
    itemLock = load("lock");
    itemGoldLock = load("gold_lock");
    itemBlueLock = load("blue_lock");
}

// Makes a button whose taps go to the shared dispatcher, which tells buttons apart by tag. Without
// art it keeps its frame and stays tappable, though nothing is drawn. The parent keeps the button;
// the returned pointer is for further changes.
std::shared_ptr<plat::ui::Button> MenuViewController::initPaddleButton(View& parent, const plat::Image& art,
                                                                       int tag, double x, double y,
                                                                       double width, double height) {
    auto button = plat::ui::Button::buttonWithType(plat::ui::ButtonType::Custom);
    button->setFrame(plat::Rect(x, y, width, height));
    if (!art.isNull())
        button->setBackgroundImage(art);
    button->setTag(tag);
    sendTapsToDispatcher(*button);
    parent.addSubview(button);
    return button;
}

// The full-screen "store-bkg" of the upgrades screen and the store panel, centred on the screen.
std::shared_ptr<plat::ui::ImageView> MenuViewController::storeBackground(int tag) {
    const game::Globals& g = GameGlobals;
    std::optional<plat::Image> background = image(getImagePath("store-bkg"), "jpg");
    auto screen = std::make_shared<plat::ui::ImageView>(background.value_or(plat::Image{}));
    // With no image there is nothing to take a size from, so the view is stretched to the screen
    // by hand.
    if (!background)
        screen->setBounds(plat::Rect(0, 0, g.screenWidth, g.screenHeight));
    screen->setCenter({g.screenCentreX, g.screenCentreY});
    screen->setTag(tag);
    return screen;
}

// Builds the whole screen with everything in it. Meant to run once: a second run would add a
// second set of views under the same tags.
void MenuViewController::initUpgrades() {
    const game::Globals& g = GameGlobals;
    auto screen = storeBackground(UpgradesTag);
    // Starts hidden, transparent and without touch. setupUpgrades clears the hidden flag alone, so
    // the other two must be set back as well before the screen can be used.
    screen->setHidden(true);
    screen->setAlpha(0);
    screen->setUserInteractionEnabled(false);
    // Attached before its contents are built, since later steps of this method look up the
    // scrollers by tag.
    view_->addSubview(screen);

    // The four tab pages, each with its holder; three hold a paged grid.
    const plat::Size holderSize = sizeOf(blackThing, kHolderSize);
    struct Tab {
        int page, holder, scroll, pages, pageCount;
    };
    // The page counts follow from ten items a page: 20 paddles fill two, and tables up to index 23
    // need three. They must be raised if items are added. The zeros for countries mean that no
    // scroller is built.
    const Tab tabs[] = {{PaddlePageTag, PaddleHolderTag, PaddleScrollTag, PaddlePagesTag, 2},
                        {CountryPageTag, CountryHolderTag, 0, 0, 0},
                        {BallPageTag, BallHolderTag, BallScrollTag, BallPagesTag, 2},
                        {TablePageTag, TableHolderTag, TableScrollTag, TablePagesTag, 3}};
    for (const Tab& tab : tabs) {
        auto page = plainView(
            plat::Rect(g.screenCentreX - kTabPageLeft, kTabPageTop, kTabPageWidth, kTabPageHeight), tab.page);
        page->setHidden(true);
        screen->addSubview(page);
        auto holder = plainView(plat::Rect(0, 0, holderSize.width, holderSize.height), tab.holder);
        holder->setCenter(kHolderCentre);
        page->addSubview(holder);
        // The countries holder stays empty here; setupUpgrades moves the flag scroller into it.
        if (!tab.scroll)
            continue;
        auto scroll = std::make_shared<plat::ui::ScrollView>(kScrollFrame);
        scroll->setTag(tab.scroll);
        scroll->setPagingEnabled(true);
        scroll->setShowsHorizontalScrollIndicator(false);
        scroll->setContentSize({kUpgradesPageWidth * tab.pageCount, kScrollHeight});
        // Makes this controller receive scrollViewDidScroll, which updates the arrows and dots.
        scroll->setDelegate(this);
        holder->addSubview(scroll);
        holder->addSubview(makePageDots(tab.pages, tab.pageCount, {holderSize.width / 2, kPagesY}));
    }

    // Paddle items: the image button, the level bars, the meter and the upgrade badge.
    View* paddles = viewWithTag(PaddleScrollTag);
    // The item view is the container: the button, bars, meter and badge are its children, so
    // moving the item into the editor takes them all along.
    for (int i = 0; i < game::PaddleDesignCount; ++i) {
        const plat::Image& art = paddleButs[static_cast<size_t>(i)];
        const plat::Size size = sizeOf(art, kItemSize);
        auto item = plainView(plat::Rect(0, 0, size.width, size.height), PaddleItemTag + i);
        item->setHidden(true);
        initPaddleButton(*item, art, PaddleButtonTag + i, 0, 0, size.width, size.height);
        const double power = getPaddlePowerUpgrade(i), spin = getPaddleSpinUpgrade(i);
        // The bars for the present level go in first and the committed ones on top, in the same
        // place. With 3 committed and 5 bought so far, two levels show in the second colour.
        item->addSubview(bar(PowerNowTag + i, kPowerBarY, power, kBoughtColour));
        item->addSubview(bar(SpinNowTag + i, kSpinBarY, spin, kBoughtColour));
        item->addSubview(bar(PowerBarTag + i, kPowerBarY, power, kPowerColour));
        item->addSubview(bar(SpinBarTag + i, kSpinBarY, spin, kSpinColour));
        auto meter = std::make_shared<plat::ui::ImageView>(image("meter").value_or(plat::Image{}));
        // Changes the position and keeps the size the image gave the view.
        meter->setFrame(plat::Rect(kMeterOrigin.x, kMeterOrigin.y, meter->bounds().size.width,
                                   meter->bounds().size.height));
        meter->setTag(MeterTag + i);
        meter->setUserInteractionEnabled(false);
        item->addSubview(meter);
        auto gear = std::make_shared<plat::ui::ImageView>(gearGold);
        gear->setCenter(kBadgeGear);
        gear->setTag(BadgeGearTag + i);
        gear->setHidden(true);
        gear->setUserInteractionEnabled(false);
        // The badge tells that the paddle can still be upgraded. It starts hidden, and
        // showPaddleButtons decides when it shows.
        item->addSubview(gear);
        auto price = initLabel(*item, BadgeLabelTag + i, std::to_string(kLevelPrice), plat::Color::white(),
                               kBadgeLabel.origin.x, kBadgeLabel.origin.y, kBadgeLabel.size.width,
                               kBadgeLabel.size.height, 13, TextAlignment::Center, g.labelFontName, false);
        price->setHidden(true);
        price->setUserInteractionEnabled(false);
        // Without the scroller the item has no parent and is released at the end of this pass.
        if (paddles) {
            paddles->addSubview(item);
            // Added after the item, so that the lock lies in front and takes the tap.
            initItemLock(*paddles, PaddleLockTag + i, PaddlePriceTag + i, itemLock,
                         std::to_string(paddlePrice(i)), &MenuViewController::doUnlockPaddle);
        }
    }
    // Tables and balls: their images, each under its lock.
    if (View* tables = viewWithTag(TableScrollTag)) {
        for (int t = 0; t < game::TableDesignCount; ++t) {
            auto item = std::make_shared<plat::ui::ImageView>(tableButs[static_cast<size_t>(t)]);
            item->setTag(TableItemTag + t);
            tables->addSubview(item);
            // Table 23 gets the blue lock, 20 to 22 the gold one and those below 20 the plain one.
            // The label follows the same special case, showing FREE for 23 where the others show
            // their price.
            const plat::Image& art = t == 23 ? itemBlueLock : t >= 20 ? itemGoldLock : itemLock;
            initItemLock(*tables, TableLockTag + t, TablePriceTag + t, art,
                         t == 23 ? "FREE" : std::to_string(g.tablePrice(t)),
                         &MenuViewController::doUnlockTable);
        }
    }
    if (View* balls = viewWithTag(BallScrollTag)) {
        for (int b = 0; b < game::BallDesignCount; ++b) {
            auto item = std::make_shared<plat::ui::ImageView>(ballButs[static_cast<size_t>(b)]);
            item->setTag(BallItemTag + b);
            balls->addSubview(item);
            initItemLock(*balls, BallLockTag + b, BallPriceTag + b, itemLock, std::to_string(g.ballPrice(b)),
                         &MenuViewController::doUnlockBall);
        }
    }
    // Sets positions for the first time, so it comes after all items and locks exist; until then
    // they sit at their default places.
    addPaddleLocksToUpgrades();
    addTableLocksToUpgrades();
    addBallLocksToUpgrades();

    // The paddle editor, kept in the paddle grid.
    if (paddles) {
        // Added after the grid has been laid out, so it lies in front of the items.
        auto panel = std::make_shared<plat::ui::ImageView>(editPlacard);
        if (editPlacard.isNull())
            panel->setBounds(plat::Rect(0, 0, 218, 272));
        panel->setTag(EditPanelTag);
        // Begins shrunk, so the opening animation can grow it to full size.
        panel->setTransform(plat::AffineTransform::scale(kEditScale, kEditScale));
        panel->setHidden(true);
        panel->setUserInteractionEnabled(true);
        paddles->addSubview(panel);
        struct EditButton {
            int tag;
            const char* art;
            double x, y;
        };
        // The coordinates are button centres, which the loop turns into corners. The close button
        // has no art name because its image is already loaded and is shared with the help.
        const EditButton buttons[] = {{EditCloseTag, nullptr, 192, 21},
                                      {PowerDownTag, "but-edit-powerminus", 31, 218},
                                      {PowerUpTag, "but-edit-powerplus", 183, 218},
                                      {SpinDownTag, "but-edit-spinminus", 31, 251},
                                      {SpinUpTag, "but-edit-spinplus", 183, 251}};
        for (const EditButton& b : buttons) {
            const plat::Image art = b.art ? image(b.art).value_or(plat::Image{}) : editClose;
            const plat::Size size = sizeOf(art, {24, 24});
            initPaddleButton(*panel, art, b.tag, b.x - size.width / 2, b.y - size.height / 2, size.width,
                             size.height);
        }
        // The tag -1 marks a label that nothing here looks up again.
        initLabel(*panel, -1, text("LegendPower"), plat::Color::white(), 47, 208, 120, 20, 15,
                  TextAlignment::Center, g.labelFontName, false);
        initLabel(*panel, -1, text("LegendSpin"), plat::Color::white(), 47, 242, 120, 20, 15,
                  TextAlignment::Center, g.labelFontName, false);
    }
    // The legend sits on the tab page and not in the scroller, so it stays put while the grid is
    // paged.
    if (View* page = viewWithTag(PaddlePageTag)) {
        auto legend = std::make_shared<plat::ui::ImageView>(image("legend-notext").value_or(plat::Image{}));
        legend->setCenter({37, 44});
        page->addSubview(legend);
        initLabel(*page, -1, text("LegendPower"), plat::Color::white(), 49, 26, 160, 20, 15,
                  TextAlignment::Left, "Arial-BoldMT", false);
        initLabel(*page, -1, text("LegendSpin"), plat::Color::white(), 49, 46, 160, 20, 15,
                  TextAlignment::Left, "Arial-BoldMT", false);
    }

    // The tabs, left to right: paddles, countries, tables, balls.
    const plat::Size tab = sizeOf(storePaddleOff, {180, 60});
    // The screen order differs from the tab numbers in doUpgradeButtons, where balls are 2 and
    // tables 3. The four start at -2, -1, 0 and +1 widths from the centre, which centres the row.
    const struct {
        int tag;
        const plat::Image* art;
        double x;
    } tabButtons[] = {{PaddleTabTag, &storePaddleOff, g.screenCentreX - 2 * tab.width},
                      {CountryTabTag, &storeFlagOff, g.screenCentreX - tab.width},
                      {TableTabTag, &storeTableOff, g.screenCentreX},
                      {BallTabTag, &storeBallOff, g.screenCentreX + tab.width}};
    for (const auto& t : tabButtons)
        initPaddleButton(*screen, *t.art, t.tag, t.x, 63 - tab.height / 2, tab.width, tab.height);

    // The Cogs bank: the balance over the button that opens the store.
    const plat::Image top = image("cogbank-top").value_or(plat::Image{});
    const plat::Image bottom = image("cogbank-bot").value_or(plat::Image{});
    const plat::Size topSize = sizeOf(top, {240, 46}), bottomSize = sizeOf(bottom, {240, 46});
    // As wide as the wider half and as tall as both together: the balance sits above and the
    // button below.
    auto bank = plainView(
        plat::Rect(0, 0, std::max(topSize.width, bottomSize.width), topSize.height + bottomSize.height),
        CogsBankTag);
    auto topView = std::make_shared<plat::ui::ImageView>(top);
    topView->setFrame(plat::Rect(0, 0, topSize.width, topSize.height));
    bank->addSubview(topView);
    initButton(*bank, bottom, text("GetMoreKey"), GetCogsTag, 0, topSize.height, bottomSize.width,
               bottomSize.height);
    initLabel(*bank, CogsLabelTag, std::to_string(getUpgradePoints()), plat::Color::white(), 59, 4, 160, 38,
              25, TextAlignment::Center, g.labelFontName, false);
    // Puts the bank's lower edge on the lower edge of the screen.
    bank->setCenter({g.screenWidth / 2, g.screenHeight - bank->bounds().size.height / 2});
    screen->addSubview(bank);

    // The page arrows and the way home.
    auto left = std::make_shared<plat::ui::ImageView>(arrowLeft);
    left->setTag(LeftArrowTag);
    left->setCenter({g.wideOffsetX + 119, 382});
    // The first page has nothing to its left; setScrollArrows takes over from here.
    left->setHidden(true);
    screen->addSubview(left);
    auto right = std::make_shared<plat::ui::ImageView>(arrowRight);
    right->setTag(RightArrowTag);
    right->setCenter({g.wideOffsetX + 916, 382});
    screen->addSubview(right);
    makePageArrow(*left);
    makePageArrow(*right);
    const plat::Size back = sizeOf(butBackgroundOff, {335, 65});
    // Leaves a tenth of the button's size as a margin from the left and from the bottom.
    initButton(*screen, butBackgroundOff, text("BackButtonKey"), UpgradesHomeTag, 0.1 * back.width,
               g.screenHeight - 1.1 * back.height, back.width, back.height);

    // The help of the first visit, over everything.
    auto help = plainView(plat::Rect(0, 0, g.screenWidth, g.screenHeight), HelpTag);
    help->setBackgroundColor(plat::Color::clear());
    // The shade is a view of its own because alpha passes to children: set on the help itself, it
    // would fade the placard and text too.
    auto shade = plainView(plat::Rect(0, 0, g.screenWidth, g.screenHeight), HelpShadeTag);
    shade->setBackgroundColor(plat::Color::black());
    shade->setAlpha(0.7);
    help->addSubview(shade);
    auto placard = std::make_shared<plat::ui::ImageView>(image("cog-placard").value_or(plat::Image{}));
    placard->setCenter({g.screenCentreX, g.screenCentreY});
    help->addSubview(placard);
    initLabel(*help, -1, text("UpgradesHelpKey"), plat::Color::black(), g.wideOffsetX + 272, 342, 478, 184,
              20, TextAlignment::Center, g.labelFontName, false, true, false);
    // The subtraction of 12 centres the 24 point button on (774, 232), shifted by the wide-screen
    // offset.
    initPaddleButton(*help, editClose, HelpCloseTag, g.wideOffsetX + 774 - 12, 232 - 12, 24, 24);
    // Added last, so the help covers everything built before it.
    screen->addSubview(help);
}

// ---- opening, tabs and leaving -------------------------------------------------------------

void MenuViewController::setupUpgrades() {
    game::Globals& g = GameGlobals;
    View* screen = viewWithTag(UpgradesTag);
    if (!screen)
        return;
    // The items and locks are laid out again because other screens may have moved the shared views
    // since the last visit.
    addPaddleLocksToUpgrades();
    addTableLocksToUpgrades();
    addBallLocksToUpgrades();

    if (View* bank = viewWithTag(CogsBankTag)) {
        const View* button = viewWithTag(GetCogsTag);
        // With halves of equal height this is the place initUpgrades chose: for 46 and 46 the
        // centre is 46 above the lower edge.
        bank->setCenter({g.screenWidth / 2, g.screenHeight - (button ? button->bounds().size.height : 0)});
        screen->addSubview(bank->shared_from_this());
    }
    updatePointsLabel(getUpgradePoints());

    // The help shows on the first visit only.
    plat::UserDefaults& store = userDefaults();
    // 1 means the help is still to be shown, 0 that it has been.
    if (!store.hasKey(kUpgradeFlagKey))
        store.setUnsigned(kUpgradeFlagKey, 1);
    if (View* help = viewWithTag(HelpTag)) {
        if (store.integerForKey(kUpgradeFlagKey) == 1) {
            help->setHidden(false);
            // Cleared when the help appears and not when it is closed, and written out at once, so
            // leaving the game with the help open does not bring it back.
            store.setUnsigned(kUpgradeFlagKey, 0);
            store.synchronize();
        } else {
            help->setHidden(true);
        }
        // Needed because adding the bank again just above put it in front of the help.
        screen->bringSubviewToFront(help);
    }

    // Undoes the hiding done by exitUpgrades as well as the screen's own initial state.
    for (int tag : std::initializer_list<int>{UpgradesTag, PaddleHolderTag, PaddleScrollTag, TableScrollTag,
                                              BallScrollTag, PaddlePagesTag, TablePagesTag, BallPagesTag})
        if (View* v = viewWithTag(tag))
            v->setHidden(false);
    resetScrollViewOffsets();

    // Must precede showPaddleButtons, which reads it: set afterwards, the badges would be missing
    // on the first visit.
    g.upgradesVisited = 1;
    showPaddleButtons();
    showTableButtons();
    showBallButtons();

    // The countries tab borrows the flag-select screen's flags.
    if (View* holder = viewWithTag(CountryHolderTag)) {
        // The views are moved and not copied, so the flag-select screen lacks them until
        // exitUpgrades puts them back.
        for (int tag : {FlagScrollTag, FlagPagesTag})
            if (View* v = viewWithTag(tag))
                holder->addSubview(v->shared_from_this());
    }
    g.inUpgrades = 1;
    showTeamFlags(true); // locks over the countries still to buy; no flag starts a match from here

    // The order in the list counts: each call puts its view in front, so the meter ends up above
    // both bars.
    for (int i = 0; i < game::PaddleDesignCount; ++i)
        if (View* item = viewWithTag(PaddleItemTag + i))
            for (int tag : {PowerBarTag + i, SpinBarTag + i, MeterTag + i})
                item->bringSubviewToFront(item->viewWithTag(tag));
    // Last, because the arrows depend on the scroll offsets reset above.
    doUpgradeButtons();
}

// Makes the views agree with upgradesTab: 0 paddles, 1 countries, 2 balls, 3 tables. Any other
// value changes nothing. Callers set the number first.
void MenuViewController::doUpgradeButtons() {
    game::Globals& g = GameGlobals;
    const int t = g.upgradesTab;
    if (t < 0 || t > 3)
        return;
    struct Tab {
        int button, page, scroll;
        const plat::Image *on, *off;
    };
    const Tab tabs[] = {{PaddleTabTag, PaddlePageTag, PaddleScrollTag, &storePaddleOn, &storePaddleOff},
                        {CountryTabTag, CountryPageTag, FlagScrollTag, &storeFlagOn, &storeFlagOff},
                        {BallTabTag, BallPageTag, BallScrollTag, &storeBallOn, &storeBallOff},
                        {TableTabTag, TablePageTag, TableScrollTag, &storeTableOn, &storeTableOff}};
    // Goes through all four tabs each time, so no earlier tab has to be remembered to be switched
    // off.
    for (int k = 0; k < 4; ++k) {
        const Tab& tab = tabs[k];
        if (auto* button = dynamic_cast<plat::ui::Button*>(viewWithTag(tab.button)))
            button->setBackgroundImage(k == t ? *tab.on : *tab.off);
        if (View* page = viewWithTag(tab.page))
            page->setHidden(k != t);
    }
    // The tabs share one pair of arrows, which must now fit the page the newly shown scroller is
    // on.
    if (auto* scroll = dynamic_cast<plat::ui::ScrollView*>(viewWithTag(tabs[t].scroll)))
        setScrollArrows(*scroll);
}

// Closes the books on a visit: hides the grids, returns the borrowed flags and resets tab and
// offsets, so the next opening starts on the first page of paddles. It does not hide the screen
// itself.
void MenuViewController::exitUpgrades() {
    game::Globals& g = GameGlobals;
    g.upgradesOpen = 0;
    for (int tag :
         {PaddleScrollTag, TableScrollTag, BallScrollTag, PaddlePagesTag, TablePagesTag, BallPagesTag})
        if (View* v = viewWithTag(tag))
            v->setHidden(true);
    // The counterpart of the move in setupUpgrades. Without it the flag-select screen would stay
    // empty.
    if (View* holder = viewWithTag(FlagHolderTag)) {
        for (int tag : {FlagScrollTag, FlagPagesTag})
            if (View* v = viewWithTag(tag))
                holder->addSubview(v->shared_from_this());
    }
    g.inUpgrades = 0;
    g.upgradesTab = 0;
    resetScrollViewOffsets();
}

void MenuViewController::closeUpgradeHelp() {
    if (View* help = viewWithTag(HelpTag))
        help->setHidden(true);
}

// Dims the prices instead of hiding them, which leaves the hidden flag to showPaddleButtons.
void MenuViewController::showPaddlePrice(bool shown) {
    for (int i = 0; i < game::PaddleDesignCount; ++i)
        if (View* price = viewWithTag(PaddlePriceTag + i))
            price->setAlpha(shown ? 1.0 : 0.3);
}

// ---- the paddle editor ---------------------------------------------------------------------

bool MenuViewController::paddleEditorOpen() const {
    // The panel's hidden flag is the record of whether the editor is open, so code that hides the
    // panel also closes the editor in this sense.
    const View* panel = viewWithTag(EditPanelTag);
    return panel && !panel->isHidden();
}

// Buttons and items are numbered alike from different bases, so the button of paddle 3 becomes the
// item of paddle 3.
void MenuViewController::handlePaddleSelect(int tag) {
    setupEditPaddle(tag - PaddleButtonTag + PaddleItemTag);
}

// Covers the ways out of the paddle page, the tabs, the bank and the home button, so that the
// player cannot leave with a paddle still inside the panel.
void MenuViewController::setEditorControlsEnabled(bool enabled) {
    for (int tag : {PaddleTabTag, CountryTabTag, BallTabTag, TableTabTag, GetCogsTag, UpgradesHomeTag})
        setEnabled(viewWithTag(tag), enabled);
}

// Opens the editor on one paddle by moving its item view into the panel. It serves two screens: in
// the upgrades screen the panel grows inside the grid, and elsewhere it appears over the equipment
// shade.
void MenuViewController::setupEditPaddle(int tag) {
    game::Globals& g = GameGlobals;
    const int paddle = tag - PaddleItemTag;
    View* item = viewWithTag(tag);
    View* panel = viewWithTag(EditPanelTag);
    auto* paddles = dynamic_cast<plat::ui::ScrollView*>(viewWithTag(PaddleScrollTag));
    View* shade = g.upgradesOpen == 1 ? nullptr : viewWithTag(EquipmentShadeTag);
    // Everything needed is checked before the first change, so a refused call leaves both screens
    // as they were. The shade is required when the upgrades screen is not open.
    if (!game::isPaddleDesign(paddle) || !item || !panel || !paddles || paddleEditorOpen() ||
        (g.upgradesOpen != 1 && !shade))
        return;
    paddles->setScrollEnabled(false);
    item->setHidden(true);
    if (g.upgradesOpen == 1) {
        // The neighbours are dimmed and their buttons disabled, but just in the upgrades screen;
        // on the other one the shade covers them.
        for (int i = 0; i < game::PaddleDesignCount; ++i) {
            if (i == paddle)
                continue;
            setEnabled(viewWithTag(PaddleButtonTag + i), false);
            for (int other : {PaddleItemTag + i, PaddleLockTag + i})
                if (View* v = viewWithTag(other))
                    v->setAlpha(0.3);
            // Each view fades on its own, so a dimmed item would show its "now" bars through the
            // committed ones laid over them; they match outside the editor and can go meanwhile.
            for (int bar : {PowerNowTag + i, SpinNowTag + i})
                if (View* v = viewWithTag(bar))
                    v->setHidden(true);
        }
    }
    // Must be read before the item gets its new centre below. It is the place the paddle returns
    // to on closing.
    const plat::Point was = item->center();
    g.editPanelCentreX = static_cast<float>(was.x);
    g.editPanelCentreY = static_cast<float>(was.y);
    g.editPaddleTag = tag;
    // The levels at opening are the floor for returns: changePaddleLevel does not sell below them.
    g.editPowerLevel = static_cast<int>(getPaddlePowerUpgrade(paddle));
    g.editSpinLevel = static_cast<int>(getPaddleSpinUpgrade(paddle));

    // Keeps both views alive while they change parents.
    std::shared_ptr<View> itemView = item->shared_from_this();
    std::shared_ptr<View> panelView = panel->shared_from_this();
    itemView->setCenter(kEditItemCentre);
    itemView->setHidden(false);
    // Otherwise a tap on the paddle inside the panel would reach its button again.
    itemView->setUserInteractionEnabled(false);
    if (g.upgradesOpen == 1) {
        setEnabled(viewWithTag(PaddlePagesTag), false);
        setEditorControlsEnabled(false);
        panelView->setHidden(false);
        panelView->setCenter(was);
        panelView->addSubview(itemView);
        // The panel starts at the paddle's place and moves to the middle of the visible page. On
        // the second page that is 786 + 393 = 1179 in the scroller's coordinates.
        animateObjectWithScale(panelView.get(), "edit", kEditDuration, 0,
                               static_cast<int>(paddles->contentOffset().x + kUpgradesPageWidth / 2),
                               static_cast<int>(kEditPanelY), 1, 1, 1, plat::ui::AnimationCurve::EaseIn, 0,
                               kContextPlain);
    } else {
        shade->setHidden(false);
        const plat::Point centre{g.screenCentreX, g.screenCentreY};
        // Taken out of the paddle scroller, so that the panel is placed on the screen and not in
        // scrolling content.
        shade->addSubview(panelView);
        panelView->setCenter(centre);
        panelView->setAlpha(1);
        panelView->setHidden(false);
        panelView->addSubview(itemView);
        animateObjectWithScale(panelView.get(), "edit", kEditDuration, 0, static_cast<int>(centre.x),
                               static_cast<int>(centre.y), 1, 1, 1, plat::ui::AnimationCurve::EaseIn, 0,
                               kContextPlain);
    }
}

// A direction of 1 or more buys a level; anything lower returns one.
void MenuViewController::changePaddlePower(int direction) {
    changePaddleLevel(direction, true);
}

void MenuViewController::changePaddleSpin(int direction) {
    changePaddleLevel(direction, false);
}

// Buys or returns one level of the edited paddle and stores it at once. The committed bar is left
// alone, so the difference stays visible until the editor closes.
void MenuViewController::changePaddleLevel(int direction, bool power) {
    game::Globals& g = GameGlobals;
    const int paddle = g.editPaddleTag - PaddleItemTag;
    // A tag that does not belong to a paddle, as when none has been edited yet, ends here.
    if (!game::isPaddleDesign(paddle))
        return;
    int balance = getUpgradePoints();
    int level = static_cast<int>(power ? getPaddlePowerUpgrade(paddle) : getPaddleSpinUpgrade(paddle));
    if (direction >= 1) {
        // The balance is tested before the level: a short balance opens the store even at 10.
        if (balance < kLevelPrice) {
            openStore();
            return;
        }
        if (level >= kMaxLevel)
            return;
        // With 7 Cogs one level can be bought, leaving 2; the next press then opens the store.
        ++level;
        balance -= kLevelPrice;
    } else {
        // Only levels bought since the editor opened can be returned.
        if (level <= (power ? g.editPowerLevel : g.editSpinLevel))
            return;
        --level;
        balance += kLevelPrice;
    }
    if (power) {
        setPaddlePowerUpgrade(paddle, level);
        updatePowerMeter(paddle, static_cast<float>(level));
    } else {
        setPaddleSpinUpgrade(paddle, level);
        updateSpinMeter(paddle, static_cast<float>(level));
    }
    // A single write covers both directions, and the label gets the same number that was stored.
    setUpgradePoints(balance);
    updatePointsLabel(balance);
}

// The passed level is ignored. The bar is drawn from the stored value, so the new level must be
// saved before this is called.
void MenuViewController::updatePowerMeter(int paddle, float) {
    setBarLevel(viewWithTag(PowerNowTag + paddle), getPaddlePowerUpgrade(paddle));
}

void MenuViewController::updateSpinMeter(int paddle, float) {
    setBarLevel(viewWithTag(SpinNowTag + paddle), getPaddleSpinUpgrade(paddle));
}

// Makes the bought levels final on screen by copying the width of each present bar to the
// committed one. The stored levels are already up to date and are not touched.
void MenuViewController::updatePowerAndSpin() {
    const int paddle = GameGlobals.editPaddleTag - PaddleItemTag;
    if (!game::isPaddleDesign(paddle))
        return;
    for (auto [committed, now] : {std::pair{PowerBarTag, PowerNowTag}, std::pair{SpinBarTag, SpinNowTag}}) {
        View* to = viewWithTag(committed + paddle);
        const View* from = viewWithTag(now + paddle);
        if (to && from)
            setBarLevel(to, from->bounds().size.width / kLevelWidth);
    }
}

// Starts the closing. A call while the panel is hidden does nothing, so a second press on the
// close button does no harm once the editor has gone.
void MenuViewController::closePaddleEdit() {
    game::Globals& g = GameGlobals;
    View* panel = viewWithTag(EditPanelTag);
    if (!panel || panel->isHidden())
        return;
    const plat::Point was{g.editPanelCentreX, g.editPanelCentreY};
    if (g.upgradesOpen == 1) {
        // In the upgrades screen just the shrinking starts here. The paddle stays in the panel
        // meanwhile, and enablePaddleButtons holds the steps that put the grid back, for use after
        // the animation.
        setEnabled(viewWithTag(PaddlePagesTag), true);
        animateObjectWithScale(panel, "editClose", kEditDuration, 0, static_cast<int>(was.x),
                               static_cast<int>(was.y), kEditScale, kEditScale, 1,
                               plat::ui::AnimationCurve::EaseIn, 0, kContextPaddleEditClosed);
        return;
    }
    // On the equipment screen the editor closes at once.
    View* item = viewWithTag(g.editPaddleTag);
    View* list = viewWithTag(PaddleContentTag);
    if (item && list) {
        // Held because the panel may own the last reference when the item moves back to the list.
        std::shared_ptr<View> itemView = item->shared_from_this();
        list->addSubview(itemView);
        itemView->setCenter(was);
        itemView->setUserInteractionEnabled(true);
    }
    std::shared_ptr<View> panelView = panel->shared_from_this();
    // The panel goes back to the paddle scroller, where initUpgrades put it and where the next
    // opening in the upgrades screen expects it.
    if (View* paddles = viewWithTag(PaddleScrollTag))
        paddles->addSubview(panelView);
    panelView->setCenter({0, 0});
    panelView->setAlpha(1);
    panelView->setHidden(true);
    // No animation has shrunk the panel on this path, so the small scale is set by hand for the
    // next opening to grow from.
    panelView->setTransform(plat::AffineTransform::scale(kEditScale, kEditScale));
    if (auto* paddles = dynamic_cast<plat::ui::ScrollView*>(viewWithTag(PaddleScrollTag)))
        paddles->setScrollEnabled(true);
    if (View* shade = viewWithTag(EquipmentShadeTag))
        shade->setHidden(true);
    updatePowerAndSpin();
}

// Finishes the closing in the upgrades screen by undoing setupEditPaddle: the paddle returns to
// its saved place and the dimmed neighbours come back.
void MenuViewController::enablePaddleButtons() {
    game::Globals& g = GameGlobals;
    View* panel = viewWithTag(EditPanelTag);
    auto* paddles = dynamic_cast<plat::ui::ScrollView*>(viewWithTag(PaddleScrollTag));
    if (!panel || !paddles)
        return;
    panel->setHidden(true);
    // Before the present bars are shown again below, so that both sets match by then.
    updatePowerAndSpin();
    paddles->setScrollEnabled(true);
    setEditorControlsEnabled(true);
    // The parent is checked so that a paddle already back in the grid is not moved a second time.
    if (View* item = viewWithTag(g.editPaddleTag); item && item->superview() == panel) {
        std::shared_ptr<View> itemView = item->shared_from_this();
        paddles->addSubview(itemView);
        itemView->setCenter({g.editPanelCentreX, g.editPanelCentreY});
        itemView->setUserInteractionEnabled(true);
    }
    // The returned paddle was added on top of the panel, so the panel is put in front again for
    // the next opening.
    paddles->bringSubviewToFront(panel);
    // Covers the edited paddle too; setting what it already has does no harm, and the loop needs
    // no exception.
    for (int i = 0; i < game::PaddleDesignCount; ++i) {
        setEnabled(viewWithTag(PaddleButtonTag + i), true);
        if (View* item = viewWithTag(PaddleItemTag + i)) {
            item->setHidden(false);
            item->setAlpha(1);
        }
        for (int bar : {PowerNowTag + i, SpinNowTag + i})
            if (View* v = viewWithTag(bar))
                v->setHidden(false);
        if (View* lock = viewWithTag(PaddleLockTag + i))
            lock->setAlpha(1);
    }
    // Last, because the lines above turned touch on again. A paddle that has just reached the top
    // in both levels loses it here, along with its badge.
    showPaddleButtons();
}

// ---- scrolling -----------------------------------------------------------------------------

int MenuViewController::pageOf(const plat::ui::ScrollView& scrollView) {
    const double width = scrollView.bounds().size.width;
    // Guards the division for a scroller that has no width yet.
    if (width <= 0)
        return 0;
    return static_cast<int>(std::floor((scrollView.contentOffset().x - width / 2) / width)) + 1;
}

// Jumps without animation, so that the pages do not slide into view when the screen opens.
void MenuViewController::resetScrollViewOffsets() {
    for (int tag : std::initializer_list<int>{PaddleScrollTag, TableScrollTag, BallScrollTag, FlagScrollTag})
        if (auto* scroll = dynamic_cast<plat::ui::ScrollView*>(viewWithTag(tag)))
            scroll->setContentOffset({0, 0}, false);
}

// Hides the arrow that would lead past either end. Page numbers outside the known ones leave the
// arrows as they are.
void MenuViewController::setScrollArrows(plat::ui::ScrollView& scrollView) {
    auto show = [this](int tag, bool shown) {
        if (View* v = viewWithTag(tag))
            v->setHidden(!shown);
    };
    const int page = pageOf(scrollView);
    if (scrollView.tag() == FlagScrollTag) {
        if (page == 0 || page == 1) {
            // The flags appear on two screens with arrows of their own, so both pairs are set
            // together.
            for (int tag : {int(FlagArrowLeftTag), int(LeftArrowTag)})
                show(tag, page == 1);
            for (int tag : {int(FlagArrowRightTag), int(RightArrowTag)})
                show(tag, page == 0);
        }
        return;
    }
    switch (page) {
    case 0:
        show(LeftArrowTag, false);
        show(RightArrowTag, true);
        break;
    case 1:
        show(LeftArrowTag, true);
        // Tables have a third page; for the other grids page 1 is the end.
        show(RightArrowTag, scrollView.tag() == TableScrollTag);
        break;
    case 2:
        show(LeftArrowTag, true);
        show(RightArrowTag, false);
        break;
    default:
        break;
    }
}

// A click on a page arrow turns the page it points to, as a swipe would.
void MenuViewController::makePageArrow(View& arrow) {
    // Weak, because the arrow's recognizer holds this callback and should not keep the controller
    // alive.
    std::weak_ptr<MenuViewController> self = weak_from_this();
    arrow.setUserInteractionEnabled(true);
    arrow.addGestureRecognizer(
        std::make_shared<plat::ui::TapGestureRecognizer>([self](plat::ui::GestureRecognizer& tap) {
            if (auto menu = self.lock(); menu && tap.view())
                menu->turnPageByArrow(tap.view()->tag());
        }));
}

// Works out which scroller an arrow belongs to and moves it by one page. The flag screen's own
// arrows name their scroller directly, while the shared ones go by the open tab.
void MenuViewController::turnPageByArrow(int arrowTag) {
    // Listed in the order of upgradesTab; the two must change together.
    static constexpr int kTabScrolls[] = {PaddleScrollTag, FlagScrollTag, BallScrollTag, TableScrollTag};
    const bool flags = arrowTag == FlagArrowLeftTag || arrowTag == FlagArrowRightTag;
    const int tab = GameGlobals.upgradesTab;
    const int scrollTag = flags ? int(FlagScrollTag) : tab >= 0 && tab < 4 ? kTabScrolls[tab] : -1;
    auto* scroll = dynamic_cast<plat::ui::ScrollView*>(viewWithTag(scrollTag));
    if (!scroll)
        return;
    const double width = scroll->bounds().size.width;
    // Rounded because the quotient may not be exact: 2358 / 786 gives 3 pages.
    const int pages = width > 0 ? static_cast<int>(std::lround(scroll->contentSize().width / width)) : 0;
    const int step = arrowTag == FlagArrowLeftTag || arrowTag == LeftArrowTag ? -1 : 1;
    // Stays on the last page when there is no further one: page 2 of 3 plus 1 is held at 2. The
    // inner maximum keeps the upper bound from dropping below the lower when there are no pages.
    const int page = std::clamp(pageOf(*scroll) + step, 0, std::max(pages - 1, 0));
    scroll->setContentOffset({page * width, scroll->contentOffset().y}, true);
}

// Runs for any movement of the scrollers this controller serves, by finger, arrow or dot, which is
// why those ways of paging set no arrows or dots themselves.
void MenuViewController::scrollViewDidScroll(plat::ui::ScrollView& scrollView) {
    const int tag = scrollView.tag();
    // The equipment selectors share this delegate but have no page arrows or dots to update.
    if (tag == PaddleSelectorTag || tag == TableSelectorTag || tag == BallSelectorTag)
        return;
    setScrollArrows(scrollView);
    const int dotsTag = tag == PaddleScrollTag  ? int(PaddlePagesTag)
                        : tag == TableScrollTag ? int(TablePagesTag)
                        : tag == BallScrollTag  ? int(BallPagesTag)
                                                : FlagPagesTag;
    if (auto* dots = dynamic_cast<plat::ui::PageControl*>(viewWithTag(dotsTag)))
        dots->setCurrentPage(pageOf(scrollView));
}

void MenuViewController::scrollViewDidEndDecelerating(plat::ui::ScrollView& scrollView) {
    // Indexed by the distance from FlagScrollTag, so the rows must follow the order of the scroll
    // tags, which have to be consecutive.
    const char* pageEvents[][2] = {{"SMU_FLG_PG1", "SMU_FLG_PG2"},
                                   {"SMU_PAD_PG1", "SMU_PAD_PG2"},
                                   {"SMU_TBL_PG1", "SMU_TBL_PG2"},
                                   {"SMU_BAL_PG1", "SMU_BAL_PG2"}};
    const int tag = scrollView.tag();
    // Any offset other than 0 counts as the second name, so the third page of tables reports as
    // the second.
    const bool first = scrollView.contentOffset().x == 0;
    if (tag >= FlagScrollTag && tag <= BallScrollTag)
        trackEvent(pageEvents[tag - FlagScrollTag][first ? 0 : 1]);
    if (first)
        adjustSelectorScroll(scrollView); // the equipment scrollers snap to an item
}

std::shared_ptr<plat::ui::PageControl> MenuViewController::makePageDots(int tag, int pages,
                                                                        plat::Point centre) {
    auto dots = std::make_shared<plat::ui::PageControl>(plat::Rect(0, 0, 64, 20));
    dots->setTag(tag);
    dots->setNumberOfPages(pages);
    dots->setCenter(centre);
    std::weak_ptr<MenuViewController> self = weak_from_this();
    // The dots report a change by the player, and changePage then moves the scroller to match.
    dots->addTarget(
        [self](plat::ui::Control& sender) {
            if (auto controller = self.lock())
                controller->changePage(sender);
        },
        plat::ui::ValueChanged);
    return dots;
}

void MenuViewController::changePage(View& pageControl) {
    auto* dots = dynamic_cast<plat::ui::PageControl*>(&pageControl);
    const int tag = pageControl.tag();
    // The reverse of the mapping in scrollViewDidScroll: a new grid has to be entered in both.
    // Unknown dots fall to the flags.
    const int scrollTag = tag == PaddlePagesTag  ? int(PaddleScrollTag)
                          : tag == TablePagesTag ? int(TableScrollTag)
                          : tag == BallPagesTag  ? int(BallScrollTag)
                                                 : FlagScrollTag;
    auto* scroll = dynamic_cast<plat::ui::ScrollView*>(viewWithTag(scrollTag));
    if (!dots || !scroll)
        return;
    const plat::Size size = scroll->frame().size;
    // Asks for a rectangle of exactly one page, so the scroller lands on the page's edge: the
    // third dot of the tables gives x = 786 * 2 = 1572.
    scroll->scrollRectToVisible(plat::Rect(size.width * dots->currentPage(), 0, size.width, size.height),
                                true);
}

} // namespace menus
