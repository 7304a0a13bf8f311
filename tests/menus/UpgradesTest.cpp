// The lock records and unlocks, the upgrades screen with its paddle editor, and the Cogs store
// panel, built over the real view tree and the built assets on the virtual clock, without a game
// behind them.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "MenuFixture.h"
#include "game/GameGlobals.h"
#include "game/OpponentRoster.h"
#include "menus/MenuViewController.h"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/Reachability.h"
#include "platform/Store.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"
#include "platform/ui/ActivityIndicator.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/ScrollView.h"

namespace {

using game::GameGlobals;
using menus::MenuViewController;
using M = MenuViewController;

using menutest::defaults;

// The tests call the controller's methods with view tags, as its buttons would, then read the
// result from the view tree and the stored records. Nothing animates or arrives until the virtual
// clock is run.
class UpgradesTest : public menutest::MenuFixture {
protected:
    void SetUp() override {
        // Set before the base builds the menu, so that whatever asks for a connection during the
        // build already finds one, whatever the state of the machine running the test.
        plat::Reachability::setOverride(plat::Reachability::kReachable);
        MenuFixture::SetUp();
    }
    void TearDown() override {
        MenuFixture::TearDown();
        // The store is one per process: the next test finds it as a fresh process would.
        plat::Store& store = plat::Store::defaultStore();
        // A request still pending is dropped first, so that its answer cannot arrive during the
        // next test. The switches are then put back and the catalogue is read from the bundle
        // again, since a test may have replaced it with an empty one.
        store.cancelRequests();
        store.setRequestsFail(false);
        store.setAnswersRequests(true);
        store.setCanMakePayments(true);
        store.setOutcome(plat::Store::Outcome::AskPlayer);
        store.loadCatalogue(plat::Bundle::mainBundle().propertyList(plat::Store::kCatalogueName));
    }
    // Answers the alert on screen as a tap on its button would.
    int answer(int index) {
        // Answers -1 when no alert is up, so comparing the result with a tag also proves that the
        // question was asked. Index 1 confirms and 0 cancels.
        plat::ui::AlertView* alert = plat::ui::AlertView::current();
        if (!alert)
            return -1;
        // Read while the alert is still up; once it has been dismissed the pointer is not used
        // again.
        const int tag = alert->tag();
        if (alert->delegate())
            alert->delegate()->clickedButtonAtIndex(*alert, index);
        alert->dismissWithClickedButtonIndex(index, false);
        return tag;
    }
    void openUpgrades() {
        // The flag tells the controller which screen a paddle is chosen on: with 1 the editor
        // opens within the upgrades screen, with 0 over the equipment screen's dimming view. It
        // must be set before a paddle is selected.
        GameGlobals.upgradesOpen = 1;
        menu->setupUpgrades();
    }
    void openEditor(int paddle) {
        menu->handlePaddleSelect(M::PaddleButtonTag + paddle);
        // The editor opens and closes with an animation here; 0.3 s of virtual time carries it to
        // its end, and until then the screen's controls stay disabled.
        time->runFor(0.3);
    }
    void closeEditor() {
        menu->closePaddleEdit();
        time->runFor(0.3);
    }
    int powerLevel(int paddle) { return static_cast<int>(menu->getPaddlePowerUpgrade(paddle)); }
    double width(int tag) { return tagged(tag)->bounds().size.width; }
    // False also when the spinner is missing or is a view of another kind, so a test that expects
    // it to stand still does not prove that it exists.
    bool spinning() {
        auto* spinner = dynamic_cast<plat::ui::ActivityIndicator*>(tagged(M::StoreSpinnerTag));
        return spinner && spinner->isAnimating();
    }
};

// ---- records -------------------------------------------------------------------------------

TEST_F(UpgradesTest, AFreshInstallUnlocksTheFirstItemsSeedsTheLevelsAndGivesFiveCogs) {
    // A record reads 1 for locked and 0 for an item open from the start: paddles 0 and 1, ball 0
    // and table 0.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(menu->isPaddleLocked(i), i <= 1 ? 0 : 1);
        EXPECT_EQ(menu->isBallLocked(i), i == 0 ? 0 : 1);
    }
    for (int t = 0; t < 24; ++t)
        EXPECT_EQ(menu->isTableLocked(t), t == 0 ? 0 : 1) << t;
    // Power and spin are two halves of one budget: the seeds of a paddle add up to 10, as 8 and 2
    // for paddle 6, except for paddle 7, whose 7 and 4 make 11. Change one table only together
    // with the other.
    const int power[20] = {5, 5, 6, 5, 4, 2, 8, 7, 0, 10, 5, 4, 5, 6, 7, 5, 3, 8, 1, 9};
    const int spin[20] = {5, 5, 4, 5, 6, 8, 2, 4, 10, 0, 5, 6, 5, 4, 3, 5, 7, 2, 9, 1};
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(menu->getPaddlePowerUpgrade(i), power[i]) << i;
        EXPECT_EQ(menu->getPaddleSpinUpgrade(i), spin[i]) << i;
        // The bars show the seeded levels, 11 points a level.
        EXPECT_EQ(width(M::PowerBarTag + i), 11.0 * power[i]);
        EXPECT_EQ(width(M::SpinNowTag + i), 11.0 * spin[i]);
    }
    EXPECT_EQ(menu->getUpgradePoints(), 5);
    EXPECT_EQ(menu->getLifetimePoints(), 0);
    EXPECT_EQ(menu->getFreeFBPoints(), 0);
    EXPECT_EQ(defaults().integerForKey("DownloadZub"), 0);
    EXPECT_EQ(static_cast<plat::ui::Label*>(tagged(M::CogsLabelTag))->text(), "5");
}

TEST_F(UpgradesTest, APaddlesRecordIsCompletedOrMadeAgainButNeverShortened) {
    // Builds a stored record of `count` paddles, numbered from 0 and all in the same state, in the
    // shape the controller keeps under "Paddles".
    auto entries = [](int count, unsigned state) {
        plat::Value list = plat::Value::array();
        for (int i = 0; i < count; ++i)
            list.push_back(plat::Value{{"paddleIndex", i}, {"isLocked", state}});
        return list;
    };
    struct Case {
        const char* what;
        plat::Value stored;
        int firstUnlocked; // entries below it read 0, the rest 1
    };
    // Entries already stored keep their state and the missing ones are added locked: 12 unlocked
    // entries give 0 to 11 open and 12 to 19 locked. A record with nothing usable in it is made
    // afresh, with paddles 0 and 1 open.
    const Case cases[] = {{"12 unlocked entries", entries(12, 0), 12},
                          {"an empty list", plat::Value::array(), 2},
                          {"not a list", plat::Value("garbage"), 2},
                          {"20 unlocked entries", entries(20, 0), 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        defaults().setObject("Paddles", c.stored);
        menu->initDefaultPaddleLocks();
        EXPECT_EQ(defaults().arrayForKey("Paddles").size(), 20u);
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(menu->isPaddleLocked(i), i < c.firstUnlocked ? 0 : 1) << i;
    }
    // A record of more than 20 entries is left as it is.
    defaults().setObject("Paddles", entries(22, 1));
    menu->initDefaultPaddleLocks();
    EXPECT_EQ(defaults().arrayForKey("Paddles").size(), 22u);
}

TEST_F(UpgradesTest, DeedsUnlockAPaddleOnceWithItsBannerWhileSignedOut) {
    menu->unlockPaddle(7, false); // a won tournament
    // An item unlocked during play reads -1, not the 0 of one open from the start. Both count as
    // unlocked, so code that tests for a lock must compare with 1 and not merely with zero.
    EXPECT_EQ(menu->isPaddleLocked(7), -1);
    ASSERT_EQ(menu->bannersShown().size(), 1u);
    EXPECT_EQ(menu->bannersShown()[0].image, "unlock-paddle7");
    menu->unlockPaddle(7, false); // no longer locked: nothing
    EXPECT_EQ(menu->bannersShown().size(), 1u);
    menu->unlockPaddle(5, false); // no deed unlocks paddle 5
    EXPECT_EQ(menu->isPaddleLocked(5), 1);
    // With true the paddle is unlocked without any deed, and no banner is shown for it: the count
    // stays at the one that paddle 7 brought.
    menu->unlockPaddle(5, true);
    EXPECT_EQ(menu->isPaddleLocked(5), -1);
    EXPECT_EQ(menu->bannersShown().size(), 1u);
}

// ---- unlocking with Cogs -------------------------------------------------------------------

TEST_F(UpgradesTest, AnUnlockCostsThePriceOrOpensTheStoreWhenTheBalanceIsShort) {
    struct Case {
        int lockTag, balance;
        bool bought;
    };
    // Each kind is tried with exactly its price and with one Cog too few: 10 for a paddle, 100 for
    // a ball, 200 for table 5 and 400 for table 20. The exact price must be enough and leave 0.
    const Case cases[] = {{M::PaddleLockTag + 2, 10, true}, {M::PaddleLockTag + 3, 9, false},
                          {M::TableLockTag + 5, 200, true}, {M::TableLockTag + 20, 399, false},
                          {M::BallLockTag + 7, 100, true},  {M::BallLockTag + 8, 99, false}};
    openUpgrades();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lockTag);
        // A case that falls short leaves the store open, which the next case would mistake for its
        // own result.
        menu->closeStore();
        menu->setUpgradePoints(c.balance);
        // The kind is told from the tag's range, which relies on the order of the tags: paddle
        // locks below the table locks, table locks below the ball items, ball locks above those.
        if (c.lockTag < M::TableLockTag)
            menu->doUnlockPaddle(c.lockTag);
        else if (c.lockTag < M::BallItemTag)
            menu->doUnlockTable(c.lockTag);
        else
            menu->doUnlockBall(c.lockTag);
        if (!c.bought) {
            EXPECT_TRUE(menu->storeOpen());
            EXPECT_EQ(plat::ui::AlertView::current(), nullptr);
            EXPECT_TRUE(shown(c.lockTag));
            continue;
        }
        EXPECT_FALSE(menu->storeOpen());
        // The question carries the tag of the lock that was tapped; that is how the answer finds
        // the item to unlock.
        ASSERT_EQ(answer(1), c.lockTag);
        EXPECT_EQ(menu->getUpgradePoints(), 0);
        EXPECT_EQ(static_cast<plat::ui::Label*>(tagged(M::CogsLabelTag))->text(), "0");
        EXPECT_FALSE(shown(c.lockTag));
    }
    EXPECT_EQ(menu->isPaddleLocked(2), -1);
    EXPECT_EQ(menu->isTableLocked(5), 0);
    EXPECT_EQ(menu->isBallLocked(7), 0);
    EXPECT_EQ(menu->isBallLocked(8), 1);
}

TEST_F(UpgradesTest, CancellingTheConfirmationChangesNothing) {
    openUpgrades();
    menu->setUpgradePoints(50);
    // The 50 Cogs cover the price of 10, so the question does come up and only the answer 0 keeps
    // the paddle locked.
    menu->doUnlockPaddle(M::PaddleLockTag + 4);
    ASSERT_EQ(answer(0), M::PaddleLockTag + 4);
    EXPECT_EQ(menu->isPaddleLocked(4), 1);
    EXPECT_EQ(menu->getUpgradePoints(), 50);
}

// The balance can change between the tap on the lock and the answer to the question; the answer
// tests it again and never takes the balance below zero.
TEST_F(UpgradesTest, TheConfirmationTestsTheBalanceAgainAndOpensTheStoreWhenShort) {
    openUpgrades();
    menu->setUpgradePoints(100);
    menu->doUnlockBall(M::BallLockTag + 3);
    menu->setUpgradePoints(40); // spent meanwhile
    // The ball costs 100 and 40 are left: taking the price on the strength of the first test would
    // leave -60.
    ASSERT_EQ(answer(1), M::BallLockTag + 3);
    EXPECT_EQ(menu->isBallLocked(3), 1);
    EXPECT_EQ(menu->getUpgradePoints(), 40);
    EXPECT_TRUE(menu->storeOpen());
    EXPECT_TRUE(shown(M::BallLockTag + 3));
}

TEST_F(UpgradesTest, AnItemUnlockedBeforeTheAnswerCostsNothing) {
    openUpgrades();
    menu->setUpgradePoints(300);
    menu->doUnlockTable(M::TableLockTag + 9);
    menu->unlockTable(9);
    // The answer looks at the lock again as well as at the balance. 300 Cogs would pay for the
    // table, but it is already open, so nothing is taken.
    ASSERT_EQ(answer(1), M::TableLockTag + 9);
    EXPECT_EQ(menu->getUpgradePoints(), 300);
}

TEST_F(UpgradesTest, TableTwentyThreeIsFreeAndTheLastTablesHaveGoldLocks) {
    EXPECT_EQ(static_cast<plat::ui::Label*>(tagged(M::TablePriceTag + 23))->text(), "FREE");
    // The label must agree with what the purchase takes: table 20 is refused at 399 Cogs in the
    // purchase test above.
    EXPECT_EQ(static_cast<plat::ui::Label*>(tagged(M::TablePriceTag + 20))->text(), "400");
    EXPECT_EQ(static_cast<plat::ui::Label*>(tagged(M::TablePriceTag + 7))->text(), "250");
    EXPECT_EQ(static_cast<plat::ui::Label*>(tagged(M::PaddlePriceTag + 19))->text(), "10");
}

// Only the lowest locked country shows its gear and price, and only it can be bought: 3 Cogs a
// star and 3 more.
TEST_F(UpgradesTest, OnlyTheLowestLockedCountryCanBeBoughtForItsStars) {
    menu->showTeamFlags(true);
    // Taken from the roster, so the test follows a change of stars: a country of two stars would
    // cost 3 * 2 + 3 = 9.
    const int price = 3 * game::OpponentRoster[2].starLevel + 3;
    menu->setUpgradePoints(price);
    // The balance is enough for country 2, yet neither a question nor the store appears: a country
    // out of turn ignores the tap altogether, whatever the player has.
    menu->doUnlockCountry(M::CountryLockTag + 3); // no gear: nothing
    EXPECT_EQ(plat::ui::AlertView::current(), nullptr);
    EXPECT_FALSE(menu->storeOpen());
    menu->doUnlockCountry(M::CountryLockTag + 2);
    ASSERT_EQ(answer(1), M::CountryLockTag + 2);
    EXPECT_EQ(menu->isCountryLocked(2), -1);
    EXPECT_EQ(menu->getUpgradePoints(), 0);
    EXPECT_TRUE(shown(M::CountryGearTag + 3)); // the next one is for sale now
    // With nothing left the same tap now opens the store, which shows that country 3 has begun to
    // take taps.
    menu->doUnlockCountry(M::CountryLockTag + 3);
    EXPECT_TRUE(menu->storeOpen());
}

// ---- the screen and the editor -------------------------------------------------------------

TEST_F(UpgradesTest, TheHelpShowsOnTheFirstVisitOnly) {
    openUpgrades();
    EXPECT_TRUE(shown(M::HelpTag));
    // The flag already reads 0 while the help is still up, before its close button is pressed.
    EXPECT_EQ(defaults().integerForKey("UpgradeFlag"), 0);
    menu->buttonPress(M::HelpCloseTag);
    EXPECT_FALSE(shown(M::HelpTag));
    menu->exitUpgrades();
    openUpgrades();
    EXPECT_FALSE(shown(M::HelpTag));
}

TEST_F(UpgradesTest, TheTabsShowTheirPageAndPointTheArrowsAtIt) {
    openUpgrades();
    EXPECT_TRUE(shown(M::PaddlePageTag));
    EXPECT_FALSE(shown(M::TablePageTag));
    menu->buttonPress(M::TableTabTag);
    EXPECT_EQ(GameGlobals.upgradesTab, 3);
    EXPECT_TRUE(shown(M::TablePageTag));
    EXPECT_FALSE(shown(M::PaddlePageTag));
    struct Case {
        int scroll, page;
        bool left, right;
    };
    // A page is 786 points wide, so page 2 starts at 1572. The left arrow goes on page 0 and the
    // right one on the last page, which is 1 for paddles and 2 for tables. The arrows follow
    // whichever scroll view moved last.
    for (const Case& c :
         {Case{M::TableScrollTag, 1, true, true}, Case{M::PaddleScrollTag, 1, true, false},
          Case{M::PaddleScrollTag, 0, false, true}, Case{M::TableScrollTag, 2, true, false}}) {
        SCOPED_TRACE(testing::Message() << c.scroll << " page " << c.page);
        auto* scroll = dynamic_cast<plat::ui::ScrollView*>(tagged(c.scroll));
        scroll->setContentOffset({786.0 * c.page, 0}, false);
        EXPECT_EQ(shown(M::LeftArrowTag), c.left);
        EXPECT_EQ(shown(M::RightArrowTag), c.right);
    }
    menu->exitUpgrades();
    EXPECT_EQ(GameGlobals.upgradesTab, 0);
    EXPECT_EQ(GameGlobals.upgradesOpen, 0);
    EXPECT_FALSE(shown(M::PaddleScrollTag));
}

TEST_F(UpgradesTest, RaisingALevelCostsFiveCogsAndStopsAtTen) {
    openUpgrades();
    // One raise takes level 9 to 10 and 7 Cogs to 2, which reaches both limits at once: the full
    // level and a balance below the price of 5.
    menu->setPaddlePowerUpgrade(0, 9);
    menu->setUpgradePoints(7);
    openEditor(0);
    ASSERT_TRUE(menu->paddleEditorOpen());
    menu->buttonPress(M::PowerUpTag);
    EXPECT_EQ(powerLevel(0), 10);
    EXPECT_EQ(menu->getUpgradePoints(), 2);
    EXPECT_EQ(width(M::PowerNowTag), 110);
    // The balance is tested before the level: below 5 Cogs any raise opens the store.
    menu->buttonPress(M::SpinUpTag);
    EXPECT_TRUE(menu->storeOpen());
    EXPECT_EQ(menu->getUpgradePoints(), 2);
    EXPECT_EQ(menu->getPaddleSpinUpgrade(0), 5);
    menu->closeStore();
    // Now the balance is enough and the level alone stops the raise: nothing is charged and the
    // store stays closed.
    menu->setUpgradePoints(20);
    menu->buttonPress(M::PowerUpTag);
    EXPECT_EQ(powerLevel(0), 10);
    EXPECT_EQ(menu->getUpgradePoints(), 20);
    EXPECT_FALSE(menu->storeOpen());
}

TEST_F(UpgradesTest, LevelsBoughtInTheEditorCanBeReturnedOnlyUntilItCloses) {
    openUpgrades();
    menu->setUpgradePoints(30);
    openEditor(0);
    menu->buttonPress(M::PowerUpTag);
    menu->buttonPress(M::PowerUpTag);
    EXPECT_EQ(width(M::PowerNowTag), 77);
    EXPECT_EQ(width(M::PowerBarTag), 55); // the committed bar waits for the close
    // Two levels were bought, so two presses give back 5 Cogs each, from 20 to 30. The third finds
    // the level of 5 that the editor opened with and does nothing.
    for (int k = 0; k < 3; ++k)
        menu->buttonPress(M::PowerDownTag);
    EXPECT_EQ(powerLevel(0), 5);
    EXPECT_EQ(menu->getUpgradePoints(), 30);
    menu->buttonPress(M::PowerUpTag);
    menu->buttonPress(M::PowerUpTag);
    closeEditor();
    EXPECT_FALSE(menu->paddleEditorOpen());
    EXPECT_EQ(width(M::PowerBarTag), 77);
    // Opening again makes 7 the new lowest level, so the 10 Cogs spent before the close cannot be
    // had back.
    openEditor(0);
    menu->buttonPress(M::PowerDownTag);
    EXPECT_EQ(powerLevel(0), 7);
    EXPECT_EQ(menu->getUpgradePoints(), 20);
}

TEST_F(UpgradesTest, TheOpenEditorLocksTheRestOfTheScreenUntilItHasClosed) {
    openUpgrades();
    // The first visit brings up the help; it is closed so that what is disabled below is the
    // editor's doing.
    menu->closeUpgradeHelp();
    openEditor(1);
    auto enabled = [&](int tag) { return static_cast<plat::ui::Control*>(tagged(tag))->isEnabled(); };
    for (int tag : {int(M::PaddleTabTag), int(M::BallTabTag), int(M::GetCogsTag), int(M::UpgradesHomeTag),
                    M::PaddleButtonTag + 0, M::PaddleButtonTag + 5, int(M::PaddlePagesTag)})
        EXPECT_FALSE(enabled(tag)) << tag;
    EXPECT_EQ(tagged(M::PaddleItemTag + 5)->alpha(), 0.3);
    // A lock tap does nothing while the editor is open.
    menu->setUpgradePoints(100);
    // The balance covers the paddle's 10 Cogs, so the missing question can only come from the open
    // editor.
    menu->doUnlockPaddle(M::PaddleLockTag + 6);
    EXPECT_EQ(plat::ui::AlertView::current(), nullptr);
    menu->closePaddleEdit();
    EXPECT_FALSE(enabled(M::PaddleTabTag)); // still closing
    time->runFor(0.3);
    for (int tag :
         {int(M::PaddleTabTag), int(M::GetCogsTag), int(M::UpgradesHomeTag), M::PaddleButtonTag + 5})
        EXPECT_TRUE(enabled(tag)) << tag;
    EXPECT_EQ(tagged(M::PaddleItemTag + 1)->superview(), tagged(M::PaddleScrollTag));
    EXPECT_EQ(tagged(M::PaddleItemTag + 5)->alpha(), 1);
}

// The equipment screen opens the same editor over its dimming view and closes it at once.
TEST_F(UpgradesTest, TheEquipmentScreensEditorStandsOverItsDimmingAndClosesAtOnce) {
    menu->updatePaddleSelectScroll();
    GameGlobals.upgradesOpen = 0;
    menu->setUpgradePoints(10);
    plat::ui::View* item = tagged(M::PaddleItemTag + 1);
    // Kept before the editor takes the card out of its list, to prove that closing puts it back in
    // the same place under the same parent.
    const plat::Point centre = item->center();
    menu->handlePaddleSelect(M::PaddleButtonTag + 1);
    ASSERT_TRUE(menu->paddleEditorOpen());
    EXPECT_TRUE(shown(M::EquipmentShadeTag));
    EXPECT_EQ(tagged(M::EditPanelTag)->superview(), tagged(M::EquipmentShadeTag));
    menu->buttonPress(M::SpinUpTag);
    EXPECT_EQ(menu->getPaddleSpinUpgrade(1), 6);
    // The clock is not run between this press and the checks: on the equipment screen the editor
    // must be gone, and its levels committed to the bars, by the time the call returns.
    menu->buttonPress(M::EditCloseTag);
    EXPECT_FALSE(menu->paddleEditorOpen());
    EXPECT_FALSE(shown(M::EquipmentShadeTag));
    EXPECT_EQ(item->superview(), tagged(M::PaddleContentTag));
    EXPECT_EQ(item->center(), centre);
    EXPECT_EQ(width(M::SpinBarTag + 1), 66);
    // The panel is shared by both screens, so it goes back to the upgrades page, where the next
    // editor expects it.
    EXPECT_EQ(tagged(M::EditPanelTag)->superview(), tagged(M::PaddleScrollTag));
}

TEST_F(UpgradesTest, APaddleAtFullPowerAndSpinLosesItsBadgeAndItsEditor) {
    // Both levels must be 10; they are set before the screen is set up, so that its setup finds
    // the paddle complete.
    menu->setPaddlePowerUpgrade(0, 10);
    menu->setPaddleSpinUpgrade(0, 10);
    openUpgrades();
    EXPECT_FALSE(shown(M::BadgeGearTag + 0));
    EXPECT_FALSE(tagged(M::PaddleItemTag + 0)->isUserInteractionEnabled());
    EXPECT_TRUE(shown(M::BadgeGearTag + 1));
    EXPECT_TRUE(shown(M::BadgeLabelTag + 1));
    EXPECT_FALSE(shown(M::BadgeGearTag + 2)); // locked: the lock, not the badge
    EXPECT_TRUE(shown(M::PaddleLockTag + 2));
}

// ---- the store -----------------------------------------------------------------------------

TEST_F(UpgradesTest, TheStoreListsThePacksAndTheFreeOffer) {
    menu->openStore();
    EXPECT_TRUE(spinning());
    // There is one balance label, moved into the store panel and back to the bank on closing, so
    // its parent and its frame must both be restored.
    EXPECT_EQ(tagged(M::CogsLabelTag)->superview(), tagged(M::StorePanelTag));
    time->runFor(1);
    menu->setupInApp(); // as the application delegate does on the products notification
    EXPECT_FALSE(spinning());
    for (int k = 0; k < 5; ++k)
        EXPECT_TRUE(tagged(M::PackButtonTag + k)) << k;
    EXPECT_TRUE(tagged(M::FreeCogsTag));
    EXPECT_FALSE(shown(M::StoreUnavailableTag));
    menu->closeStore();
    EXPECT_FALSE(tagged(M::PackButtonTag));
    EXPECT_TRUE(tagged(M::FreeCogsTag)); // until the next listing
    EXPECT_EQ(tagged(M::CogsLabelTag)->superview(), tagged(M::CogsBankTag));
    EXPECT_EQ(tagged(M::CogsLabelTag)->frame(), plat::Rect(59, 4, 160, 38));
}

// Without products the spinner used to turn until the player left; now it stops and the panel
// says the store cannot be reached.
TEST_F(UpgradesTest, WhenTheProductsDoNotComeTheStoreSaysItIsUnavailable) {
    // The request fails, succeeds with an empty list, or is never answered. The empty list needs
    // setupInApp called by hand, as for any products that arrive; the silent store is given up
    // only after kProductsTimeout.
    enum class Way { Fails, NoPacks, NoAnswer };
    for (Way way : {Way::Fails, Way::NoPacks, Way::NoAnswer}) {
        SCOPED_TRACE(static_cast<int>(way));
        plat::Store& store = plat::Store::defaultStore();
        store.setRequestsFail(way == Way::Fails);
        store.setAnswersRequests(way != Way::NoAnswer);
        if (way == Way::NoPacks)
            store.loadCatalogue(plat::Value::array());
        menu->openStore();
        time->runFor(1);
        if (way == Way::NoPacks)
            menu->setupInApp();
        if (way == Way::NoAnswer) {
            EXPECT_TRUE(spinning());
            time->runFor(MenuViewController::kProductsTimeout);
        }
        EXPECT_FALSE(spinning());
        EXPECT_TRUE(shown(M::StoreUnavailableTag));
        EXPECT_FALSE(tagged(M::PackButtonTag));
        menu->buttonPress(M::StoreBackTag);
        EXPECT_FALSE(menu->storeOpen());
        EXPECT_FALSE(shown(M::StoreUnavailableTag));
        // The unanswered request would otherwise outlive its case.
        store.cancelRequests();
    }
}

TEST_F(UpgradesTest, ProductsArrivingAfterTheStoreClosedWaitInTheHiddenPanel) {
    menu->openStore();
    menu->closeStore();
    time->runFor(1);
    // The listing is built although the panel is hidden, and must not open it.
    menu->setupInApp();
    EXPECT_FALSE(menu->storeOpen());
    EXPECT_TRUE(tagged(M::PackButtonTag + 2));
    time->runFor(MenuViewController::kProductsTimeout); // the closed store shows no complaint later
    EXPECT_FALSE(shown(M::StoreUnavailableTag));
    // Closing a store that is already closed still clears the listed packs.
    menu->closeStore();
    EXPECT_FALSE(tagged(M::PackButtonTag + 2));
}

TEST_F(UpgradesTest, APackTapNeedsAConnectionPaymentsAndNoPurchaseUnderWay) {
    // The conditions are lifted one at a time, and each refusal comes before any transaction is
    // made. The first two tell the player with an alert; a purchase under way is ignored silently.
    plat::Reachability::setOverride(0u);
    menu->purchaseFromTap(M::PackButtonTag);
    EXPECT_EQ(menu->alertsShown().back(), M::AlertNoConnection);
    plat::Reachability::setOverride(plat::Reachability::kReachable);
    plat::Store::defaultStore().setCanMakePayments(false);
    menu->purchaseFromTap(M::PackButtonTag);
    EXPECT_EQ(menu->alertsShown().back(), M::AlertNoInApp);
    plat::Store::defaultStore().setCanMakePayments(true);
    GameGlobals.busyFlags[1] = 1;
    const size_t alerts = menu->alertsShown().size();
    menu->purchaseFromTap(M::PackButtonTag);
    EXPECT_EQ(menu->alertsShown().size(), alerts);
    EXPECT_TRUE(plat::Store::defaultStore().transactions().empty());
    // The expected ending is 14 characters long, so only the end of the identifier is compared.
    // The free offer is no product and has an empty identifier.
    EXPECT_EQ(MenuViewController::getProductId(M::PackButtonTag + 4)
                  .substr(MenuViewController::getProductId(M::PackButtonTag + 4).size() - 14),
              ".CogsPurchase9");
    EXPECT_EQ(MenuViewController::getProductId(M::FreeCogsTag), "");
}

TEST_F(UpgradesTest, TheFreeCogsAreGivenOnceAndTheirButtonGoes) {
    menu->openStore();
    time->runFor(1);
    menu->setupInApp();
    ASSERT_TRUE(shown(M::FreeCogsTag));
    menu->purchaseFromTap(M::FreeCogsTag);
    EXPECT_EQ(answer(1), M::AlertFreeFB);
    EXPECT_FALSE(shown(M::FreeCogsTag));
    EXPECT_EQ(menu->getFreeFBPoints(), 0); // given for the visit, once the page has opened
    time->runUntilIdle();
    EXPECT_EQ(menu->getFreeFBPoints(), 1);
    const size_t opened = plat::Application::sharedApplication().openedURLs().size();
    EXPECT_GE(opened, 1u);
    // Asked again after the reward was given, it must not open the page a second time.
    menu->lockFreeFBPoints();
    EXPECT_EQ(plat::Application::sharedApplication().openedURLs().size(), opened);
    menu->closeStore();
    // The tap only hid the button; a new listing leaves it out, which is why its absence from the
    // tree is tested here.
    menu->openStore();
    time->runFor(1);
    menu->setupInApp();
    EXPECT_FALSE(tagged(M::FreeCogsTag));
}

} // namespace
