// Unlocks: the lock records of paddles, tables and balls, their prices, the lock views with their
// price labels that the upgrades and selection screens share, and the unlock flow from a tap on a
// lock through the confirmation to the Cogs spent.
//
// The confirmation tests the balance again: the Cogs may have been spent between the tap and the
// answer, and a short balance opens the store instead of going negative. An item that is no
// longer locked by then costs nothing.
#include <array>
#include <cstdint>
#include <cstdio>

#include "game/GameGlobals.h"
#include "game/MainAppDelegate.h"
#include "game/OpponentRoster.h"
#include "menus/GKManager.h"
#include "menus/MenuViewController.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/View.h"

namespace menus {

using game::GameGlobals;
using plat::ui::View;

namespace {

// Keeps which items are locked, draws the locks and sells the items for Cogs. The stored records
// are seeded by the initDefault methods, and the show methods turn them into visible or hidden
// lock views. A tap passes the lock's tag to a doUnlock method, which opens the store or asks for
// confirmation; confirmUnlock then decodes the same tag, unlocks the item, refreshes the views and
// takes the price. Tags tie it together: a base for the kind plus the item's index. The value 1
// means locked throughout, and any other value counts as unlocked.
constexpr std::array<int, game::PaddleDesignCount> PaddlePrices = {10, 10, 10, 10, 10, 10, 10, 10, 10, 10,
                                                                   10, 10, 10, 10, 10, 10, 10, 10, 10, 10};
// These names are the storage keys of the saved locks: changing one would make existing unlocks
// look absent, and they would be seeded again.
constexpr const char* kTableLockFormat = "Table%d_IsLocked";
constexpr const char* kBallLockFormat = "Ball%d_IsLocked";
constexpr const char* kBadPaddles = "menus: the \"Paddles\" record is not a list; made again";
// Names the picture that unlockPaddle passes along with its notice, numbered by paddle.
constexpr const char* kUnlockPaddleImage = "unlock-paddle%d";

// The grid of the upgrades screen: ten items a page in two rows of five, 150 points apart.
constexpr double kPageWidth = 786;
constexpr double kColumnPitch = 150;
constexpr double kGridLeft = 30;
constexpr double kTopRow = 4;
constexpr double kBottomRow = 174;

// The lock's gear and price label.
constexpr double kLockGearX = 19, kLockGearY = 139;
// In the lock image's own coordinates, so the price moves with the lock.
const plat::Rect kLockPriceFrame{33, 125, 63, 27};
constexpr double kLockPriceSize = 14;

plat::UserDefaults& defaults() {
    return plat::UserDefaults::standardUserDefaults();
}

// Stored as unsigned 32-bit numbers and read back as signed ones.
int readState(const std::string& key) {
    // The narrowing brings back negative states: -1 is stored as 4294967295 and comes out as -1
    // again.
    return static_cast<int32_t>(static_cast<uint32_t>(defaults().integerForKey(key)));
}

// Gives the top left corner of item i. Item 17 is column 7 on page 1, so it goes in the lower row
// at x = 786 + 150 * 2 + 30 = 1116, y = 174.
plat::Point gridOrigin(int i) {
    const int column = i % 10, page = i / 10;
    if (column < 5)
        return {kPageWidth * page + kColumnPitch * column + kGridLeft, kTopRow};
    return {kPageWidth * page + kColumnPitch * (column - 5) + kGridLeft, kBottomRow};
}

// Three Cogs plus three per star: a two-star country costs 9. A country without a roster row falls
// back to the base price of 3.
int countryPrice(int country) {
    const game::OpponentRow* row = game::opponentRow(country, "country price");
    return 3 * (row ? row->starLevel : 0) + 3;
}

} // namespace

// The format must hold exactly one integer conversion. Anything beyond 31 characters is cut off,
// which could make two keys collide, so formats should stay short.
std::string MenuViewController::formattedKey(const char* format, int index) {
    char key[32];
    std::snprintf(key, sizeof key, format, index);
    return key;
}

// An index that is no paddle design costs 0; callers check the index themselves before selling.
int MenuViewController::paddlePrice(int paddle) {
    return game::isPaddleDesign(paddle) ? PaddlePrices[static_cast<size_t>(paddle)] : 0;
}

// ---- lock records --------------------------------------------------------------------------

void MenuViewController::initDefaultPaddleLocks() {
    const plat::Value stored = defaults().objectForKey(kPaddlesKey);
    // A missing record and one of the wrong type both start from an empty list, but just the wrong
    // type is logged.
    plat::Value list = stored.is_array() ? stored : plat::Value::array();
    if (!stored.is_null() && !stored.is_array())
        plat::log(kBadPaddles);
    const int count = static_cast<int>(list.size());
    // A full list is left untouched, so saved unlocks survive later launches.
    if (count >= game::PaddleDesignCount)
        return;
    for (int i = count; i < game::PaddleDesignCount; ++i) {
        // Paddles 0 and 1 are free in a brand new list alone. A shorter saved list of, say, 5
        // keeps its entries, and those added from index 5 on are all locked.
        const unsigned state = (count == 0 && i <= 1) ? 0 : 1;
        list.push_back(plat::Value{{"paddleIndex", i}, {"isLocked", state}});
    }
    defaults().setObject(kPaddlesKey, list);
}

void MenuViewController::initDefaultTableLocks() {
    // Each key is tested by itself, so a newly added table gets its lock without disturbing the
    // saved ones. Table 0 starts unlocked.
    for (int t = 0; t < game::TableDesignCount; ++t)
        if (const std::string key = formattedKey(kTableLockFormat, t); !defaults().hasKey(key))
            defaults().setUnsigned(key, t == 0 ? 0 : 1);
    if (!defaults().hasKey(kDownloadZubKey))
        defaults().setUnsigned(kDownloadZubKey, 0);
}

void MenuViewController::initDefaultBallLocks() {
    // Same scheme as the tables: ball 0 is free, and an existing key is kept as it is.
    for (int b = 0; b < game::BallDesignCount; ++b)
        if (const std::string key = formattedKey(kBallLockFormat, b); !defaults().hasKey(key))
            defaults().setUnsigned(key, b == 0 ? 0 : 1);
}

// Returns the stored state and not a yes or no: 1 is locked, while both 0 and -1 mean unlocked.
// Compare with 1; a plain truth test would take -1 for locked.
int MenuViewController::isPaddleLocked(int paddle) {
    return paddleState(paddle);
}

int MenuViewController::isTableLocked(int table) {
    return readState(formattedKey(kTableLockFormat, table));
}

int MenuViewController::isBallLocked(int ball) {
    return readState(formattedKey(kBallLockFormat, ball));
}

// ---- unlocking -----------------------------------------------------------------------------

void MenuViewController::unlockPaddle(int paddle, bool bought) {
    // Anything not in state 1 is left alone, so a repeated call neither reports the achievement
    // nor plays the sound again.
    if (!game::isPaddleDesign(paddle) || isPaddleLocked(paddle) != 1)
        return;
    const std::string id = getAchievementCategory(paddle, -1);
    // -1 records an unlock whose achievement was not reported, because the paddle was bought or
    // the player was not logged in; 0 records one that was.
    int state = -1;
    if (!bought) {
        // An earned unlock needs an achievement. Without one the paddle stays locked, whereas a
        // bought paddle skips this test.
        if (id.empty())
            return;
        if (gkManager().isLoggedIn()) {
            gkManager().reportAchievementIdentifier(id, 100.0f);
            state = 0;
        } else {
            // Without a login the player gets a notice with the paddle's picture instead of the
            // report.
            char image[32];
            std::snprintf(image, sizeof image, kUnlockPaddleImage, paddle);
            notifyUnlock("UnlockPaddleKey", image);
        }
    }
    setPaddleState(paddle, state);
    playUnlockSound();
}

// Clears the lock of a valid, still locked table. It takes no Cogs: confirmUnlock does that, so a
// direct call gives the table away.
void MenuViewController::unlockTable(int table) {
    if (table < 0 || table >= game::TableDesignCount || isTableLocked(table) != 1)
        return;
    defaults().setUnsigned(formattedKey(kTableLockFormat, table), 0);
    playUnlockSound();
}

void MenuViewController::unlockBall(int ball) {
    if (ball < 0 || ball >= game::BallDesignCount || isBallLocked(ball) != 1)
        return;
    defaults().setUnsigned(formattedKey(kBallLockFormat, ball), 0);
    playUnlockSound();
}

// Answers a tap on a paddle's lock. Taps are ignored while the paddle editor is open, since the
// dimmed locks around it stay in the grid.
void MenuViewController::doUnlockPaddle(int tag) {
    const int paddle = tag - PaddleLockTag;
    if (!game::isPaddleDesign(paddle) || paddleEditorOpen())
        return;
    // A balance equal to the price is enough: 10 Cogs lead to the confirmation for a 10 Cog
    // paddle, 9 to the store.
    if (getUpgradePoints() < paddlePrice(paddle))
        openStore();
    else
        alertUnlockItem(tag);
}

// Works as for paddles, except that one table has its own upsell in place of the usual
// confirmation. The balance is tested before that special case.
void MenuViewController::doUnlockTable(int tag) {
    const int table = tag - TableLockTag;
    if (table < 0 || table >= game::TableDesignCount)
        return;
    if (getUpgradePoints() < GameGlobals.tablePrice(table))
        openStore();
    else if (table == kZubTable)
        initZubUpsell();
    else
        alertUnlockItem(tag);
}

// Nothing is unlocked or paid at this point; the tag goes on to the confirmation, which works out
// the ball again from it.
void MenuViewController::doUnlockBall(int tag) {
    const int ball = tag - BallLockTag;
    if (ball < 0 || ball >= game::BallDesignCount)
        return;
    if (getUpgradePoints() < GameGlobals.ballPrice(ball))
        openStore();
    else
        alertUnlockItem(tag);
}

void MenuViewController::doUnlockCountry(int tag) {
    const int country = tag - CountryLockTag;
    // Country 0 is not for sale, so the valid range starts at 1.
    if (country < 1 || country >= game::CountryCount)
        return;
    // Only the lowest locked country shows its gear, and only it can be bought.
    View* gear = viewWithTag(CountryGearTag + country);
    if (!gear || gear->isHidden())
        return;
    if (getUpgradePoints() < countryPrice(country))
        openStore();
    else
        alertUnlockItem(tag);
}

// Carries out a confirmed purchase. False means the tag belongs to none of the four lock ranges;
// true means it was handled, even if nothing was bought because the item was already unlocked or
// the balance too short.
bool MenuViewController::confirmUnlock(int tag) {
    enum class Kind { Paddle, Table, Ball, Country } kind;
    int item = 0, price = 0;
    // The tag alone decides what is sold. The four ranges must not overlap, or an item would be
    // taken for the kind tested first.
    if (tag >= PaddleLockTag && tag < PaddleLockTag + game::PaddleDesignCount) {
        kind = Kind::Paddle, item = tag - PaddleLockTag, price = paddlePrice(item);
    } else if (tag >= TableLockTag && tag < TableLockTag + game::TableDesignCount) {
        kind = Kind::Table, item = tag - TableLockTag, price = GameGlobals.tablePrice(item);
    } else if (tag >= BallLockTag && tag < BallLockTag + game::BallDesignCount) {
        kind = Kind::Ball, item = tag - BallLockTag, price = GameGlobals.ballPrice(item);
    } else if (tag > CountryLockTag && tag < CountryLockTag + game::CountryCount) {
        kind = Kind::Country, item = tag - CountryLockTag, price = countryPrice(item);
    } else {
        return false;
    }
    // Tested before the balance, so that an item unlocked in the meantime does not send a poor
    // player to the store.
    const bool locked = kind == Kind::Paddle  ? isPaddleLocked(item) == 1
                        : kind == Kind::Table ? isTableLocked(item) == 1
                        : kind == Kind::Ball  ? isBallLocked(item) == 1
                                              : isCountryLocked(item) == 1;
    if (!locked)
        return true; // unlocked meanwhile: nothing to buy
    // Read once and used for both the test and the deduction below.
    const int balance = getUpgradePoints();
    if (balance < price) {
        openStore();
        return true;
    }
    char event[24];
    // In every case the item is unlocked before its buttons are refreshed, because the refresh
    // reads the stored lock state.
    switch (kind) {
    case Kind::Paddle:
        playUnlockSound();
        std::snprintf(event, sizeof event, "BUY_PAD_%d", item);
        trackEvent(event);
        // Passing true marks it as bought: no achievement is reported and the state becomes -1.
        unlockPaddle(item, true);
        showPaddleButtons();
        break;
    case Kind::Table:
        playUnlockSound();
        std::snprintf(event, sizeof event, "BUY_TBL_%d", item);
        trackEvent(event);
        unlockTable(item);
        showTableButtons();
        break;
    case Kind::Ball:
        playUnlockSound();
        std::snprintf(event, sizeof event, "BUY_BAL_%d", item);
        trackEvent(event);
        unlockBall(item);
        showBallButtons();
        break;
    case Kind::Country:
        std::snprintf(event, sizeof event, "BUY_FLG_%d", item);
        trackEvent(event);
        unlockCountry(item, true, 1);
        showTeamFlags(true);
        break;
    }
    // Paid after the unlock. The test above keeps the result at zero or more: 12 Cogs less a price
    // of 10 leaves 2, which goes to both the store and the label.
    setUpgradePoints(balance - price);
    updatePointsLabel(balance - price);
    return true;
}

// ---- lock views ----------------------------------------------------------------------------

void MenuViewController::initItemLock(View& parent, int tag, int priceTag, const plat::Image& art,
                                      const std::string& price, void (MenuViewController::*onTap)(int)) {
    // Builds one lock with its gear and price. It starts hidden; the show methods reveal it when
    // the item's state is 1.
    auto lock = std::make_shared<plat::ui::ImageView>(art);
    lock->setTag(tag);
    lock->setUserInteractionEnabled(true);
    lock->setHidden(true);
    auto gear = std::make_shared<plat::ui::ImageView>(gearGold);
    gear->setCenter({kLockGearX, kLockGearY});
    lock->addSubview(gear);
    initLabel(*lock, priceTag, price, plat::Color::white(), kLockPriceFrame.origin.x,
              kLockPriceFrame.origin.y, kLockPriceFrame.size.width, kLockPriceFrame.size.height,
              kLockPriceSize, plat::ui::TextAlignment::Center, GameGlobals.labelFontName, false);
    std::weak_ptr<MenuViewController> self = weak_from_this();
    // One recognizer serves all kinds: the member pointer selects the doUnlock method, and the
    // tapped view's tag tells it which item was meant.
    lock->addGestureRecognizer(
        std::make_shared<plat::ui::TapGestureRecognizer>([self, onTap](plat::ui::GestureRecognizer& tap) {
            if (auto controller = self.lock(); controller && tap.view())
                ((*controller).*onTap)(tap.view()->tag());
        }));
    parent.addSubview(lock);
}

// Moves items and their locks into a scroller and lays them out as a grid. It can run again at any
// time, since it places views that already exist. The art list needs at least count images, as it
// is indexed without a check.
void MenuViewController::placeInGrid(int count, int itemTag, int lockTag, const std::vector<plat::Image>& art,
                                     int scrollTag) {
    View* scroll = viewWithTag(scrollTag);
    if (!scroll)
        return;
    for (int i = 0; i < count; ++i) {
        View* item = viewWithTag(itemTag + i);
        View* lock = viewWithTag(lockTag + i);
        // A pair with a missing half is skipped, and its place in the grid stays empty.
        if (!item || !lock)
            continue;
        const plat::Size size = art[static_cast<size_t>(i)].size();
        const plat::Point at = gridOrigin(i);
        // Views are placed by their centre, so half the art's size is added to the grid corner.
        const plat::Point centre{at.x + size.width / 2, at.y + size.height / 2};
        // Held across the move: adding a view to a new parent takes it from the old one, which may
        // hold the last reference.
        std::shared_ptr<View> itemView = item->shared_from_this();
        std::shared_ptr<View> lockView = lock->shared_from_this();
        itemView->setCenter(centre);
        lockView->setCenter(centre);
        // The lock goes in after its item, so it covers it and gets the tap first.
        scroll->addSubview(itemView);
        scroll->addSubview(lockView);
    }
}

// Adding the paddles again puts them above whatever the scroller already held, hence the extra
// step for the editor.
void MenuViewController::addPaddleLocksToUpgrades() {
    placeInGrid(game::PaddleDesignCount, PaddleItemTag, PaddleLockTag, paddleButs, PaddleScrollTag);
    // The editor stays in front of the items.
    if (View* scroll = viewWithTag(PaddleScrollTag); scroll && viewWithTag(EditPanelTag))
        scroll->addSubview(viewWithTag(EditPanelTag)->shared_from_this());
}

void MenuViewController::addTableLocksToUpgrades() {
    placeInGrid(game::TableDesignCount, TableItemTag, TableLockTag, tableButs, TableScrollTag);
}

void MenuViewController::addBallLocksToUpgrades() {
    placeInGrid(game::BallDesignCount, BallItemTag, BallLockTag, ballButs, BallScrollTag);
}

// Shows the lock and price of items whose state is exactly 1 and hides the others. The member
// pointer supplies the lock test for the kind.
void MenuViewController::showItemLocks(int count, int lockTag, int priceTag,
                                       int (MenuViewController::*locked)(int)) {
    for (int i = 0; i < count; ++i) {
        const bool hidden = (this->*locked)(i) != 1;
        if (View* lock = viewWithTag(lockTag + i))
            lock->setHidden(hidden);
        if (View* price = viewWithTag(priceTag + i))
            price->setHidden(hidden);
    }
}

void MenuViewController::showTableButtons() {
    showItemLocks(game::TableDesignCount, TableLockTag, TablePriceTag, &MenuViewController::isTableLocked);
}

void MenuViewController::showBallButtons() {
    showItemLocks(game::BallDesignCount, BallLockTag, BallPriceTag, &MenuViewController::isBallLocked);
}

// Paddles need more than the other kinds: besides the lock, each has an upgrade badge, and one at
// full level stops taking taps.
void MenuViewController::showPaddleButtons() {
    const bool visited = GameGlobals.upgradesVisited != 0;
    for (int i = 0; i < game::PaddleDesignCount; ++i) {
        View* item = viewWithTag(PaddleItemTag + i);
        View* lock = viewWithTag(PaddleLockTag + i);
        if (!item || !lock)
            continue;
        // Switched on first because an earlier pass may have switched it off for a full paddle.
        item->setUserInteractionEnabled(true);
        View* gear = item->viewWithTag(BadgeGearTag + i);
        View* badge = item->viewWithTag(BadgeLabelTag + i);
        auto setBadgeHidden = [&](bool hidden) {
            if (gear)
                gear->setHidden(hidden);
            if (badge)
                badge->setHidden(hidden);
        };
        // A locked paddle stays visible beneath its lock. Its badge is not touched on this path.
        if (isPaddleLocked(i) == 1) {
            lock->setHidden(false);
            if (View* price = lock->viewWithTag(PaddlePriceTag + i))
                price->setHidden(false);
            item->setHidden(false);
            continue;
        }
        if (visited) {
            // Both levels must be at the top. With power 10 and spin 9 the badge stays and the
            // paddle can still be tapped.
            const bool full = static_cast<int>(getPaddlePowerUpgrade(i)) >= kMaxLevel &&
                              static_cast<int>(getPaddleSpinUpgrade(i)) >= kMaxLevel;
            setBadgeHidden(full);
            // Nothing is left to buy, so the paddle no longer opens the editor.
            if (full)
                item->setUserInteractionEnabled(false);
        } else {
            // Until the upgrades screen has been opened, the badges stay out of sight.
            setBadgeHidden(true);
        }
        lock->setHidden(true);
        item->setHidden(false);
    }
}

} // namespace menus
