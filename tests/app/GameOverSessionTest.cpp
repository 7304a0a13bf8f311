// Whole sessions from launch on the virtual clock around the end of a match: the arcade game-over
// screen and its name, the review question after a won career match, the challenge mail with
// and without a network, and the more-games list with its store confirmation. Screenshots of
// the game-over and more-games screens are left in the build tree (tests/app/screenshots).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SessionHarness.h"
#include "audio/ALChannelSource.h"
#include "audio/ALSoundSourcePool.h"
#include "audio/ALSource.h"
#include "game/GameGlobals.h"
#include "game/MainAppDelegate.h"
#include "game/PingPongCore.h"
#include "menus/LocalizedPattern.h"
#include "menus/MenuViewController.h"
#include "menus/moregamesTableViewController.h"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/GameService.h"
#include "platform/Mail.h"
#include "platform/Reachability.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TextField.h"

using game::GameGlobals;
using menus::MenuViewController;

namespace {

std::string localized(const char* key) {
    return plat::Bundle::mainBundle().localizedString(key);
}

// A session from launch, with the network and the mail program back to the machine's own at
// its end.
class Launch : public sessiontest::Session {
public:
    explicit Launch(std::optional<std::string> match, const std::string& script = "")
        : Session(options(std::move(match)), script) {
        if (game)
            application.launch();
    }
    ~Launch() { plat::Mail::setRecorder(nullptr); }
    static app::Options options(std::optional<std::string> match) {
        app::Options o;
        o.match = std::move(match);
        // A screenshot at the end keeps each frame drawn, so the tests can take their own.
        o.screenshot = (std::filesystem::path(std::getenv("PINGPONG_HOME")) / "last.png").string();
        return o;
    }

    // The upgrades screen from the main menu, its help closed.
    void upgrades() {
        tapOn(tagged(MenuViewController::MainMenuTag)->viewWithTag(2));
        time.runFor(1.2);
        if (plat::ui::View* help = tagged(MenuViewController::HelpTag); help && !help->isHidden())
            tapOn(MenuViewController::HelpCloseTag);
    }
    void mainMenu() {
        ASSERT_TRUE(
            runUntil([&] { return shownAt(MenuViewController::MainMenuTag, GameGlobals.menuCentreX); }, 8));
    }
    void screenshot(const char* name) { Session::screenshot(PINGPONG_TEST_SHOTS, name); }
};

// The large panels (992 x 600) are centred at (512, 394): a panel point (x, y) is the window
// point (16 + x, 94 + y). The small ones (584 x 470) at (714, 470): (422 + x, 235 + y).
constexpr double kNameFieldX = 16 + 329 + 167, kNameFieldY = 94 + 140 + 20;
constexpr double kSubmitX = 16 + 329 + 167, kSubmitY = 94 + 200 + 32;
constexpr double kMailX = 16 + 97 + 27, kMailY = 94 + 528 + 27;

} // namespace

// An arcade game lost on every ball ends on the game-over screen; a pasted name of 20 letters is
// refused and submits nothing; "ABC" typed letter by letter is stored with the score and shown
// on the arcade board.
TEST(GameOverSessionTest, ArcadeGameEndsOnTheGameOverScreenAndStoresTheTypedName) {
    plat::UserDefaults::standardUserDefaults().removeObjectForKey("Arcade");
    Launch s("arcade", sessiontest::careerServes(60));
    ASSERT_TRUE(s.game);
    ASSERT_TRUE(s.runUntil([] { return GameGlobals.runState == game::RunStatePlaying; }, 3));
    GameGlobals.core->addBonusPoints(2); // a ring hit: 100 points
    ASSERT_TRUE(s.runUntil(
        [&] { return s.shownAt(MenuViewController::GameOverTag, GameGlobals.screenCentreX); }, 300));
    EXPECT_EQ(GameGlobals.runState, game::RunStateGameOverShown);
    const int score = GameGlobals.lastMatchScore;
    EXPECT_GE(score, 100);
    s.time.runFor(0.5);
    s.screenshot("gameover.png");

    auto* field = dynamic_cast<plat::ui::TextField*>(s.tagged(MenuViewController::NameFieldTag));
    ASSERT_TRUE(field);
    EXPECT_EQ(field->placeholder(), localized("EnterNameKey"));
    s.tap(kNameFieldX, kNameFieldY);
    ASSERT_TRUE(field->isEditing());
    EXPECT_EQ(field->placeholder(), "");

    // Submit before any edit does nothing; neither does a pasted name that is too long.
    const plat::Value before = plat::UserDefaults::standardUserDefaults().objectForKey("Arcade");
    s.tap(kSubmitX, kSubmitY);
    s.game->window().handleText("ABCDEFGHIJKLMNOPQRST");
    EXPECT_EQ(field->text(), "");
    s.tap(kSubmitX, kSubmitY);
    s.time.runFor(1);
    EXPECT_EQ(plat::UserDefaults::standardUserDefaults().objectForKey("Arcade"), before);
    EXPECT_TRUE(s.shownAt(MenuViewController::GameOverTag, GameGlobals.screenCentreX));

    for (const char* letter : {"A", "B", "C"})
        s.game->window().handleText(letter);
    EXPECT_EQ(field->text(), "ABC");
    s.tap(kSubmitX, kSubmitY);
    ASSERT_TRUE(
        s.runUntil([&] { return s.shownAt(MenuViewController::StatsTag, GameGlobals.screenCentreX); }, 3));
    EXPECT_FALSE(field->isEditing());
    EXPECT_FALSE(s.shownAt(MenuViewController::GameOverTag, GameGlobals.screenCentreX));
    EXPECT_EQ(GameGlobals.statsMode, 2);
    const plat::Value arcade = plat::UserDefaults::standardUserDefaults().objectForKey("Arcade");
    ASSERT_TRUE(arcade.is_array());
    ASSERT_FALSE(arcade.empty());
    EXPECT_EQ(arcade[0]["name"], "ABC");
    EXPECT_EQ(arcade[0]["score"].get<int>(), score);
    EXPECT_NE(s.menu()->boardHTML(MenuViewController::ArcadeBoardTag).find("ABC"), std::string::npos);
    // The game service knows the player by it from now on.
    EXPECT_EQ(plat::GameService::shared().nickname(), "ABC");
}

// The review question comes after the first won career match; answered "later", it is not asked
// again within 23 hours, and is asked after them.
TEST(GameOverSessionTest, ReviewIsAskedAfterTheFirstWonCareerMatchAndNotAgainWithin23Hours) {
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    for (const char* key : {"ReviewRequestReviewedForVersion", "ReviewRequestDontAsk",
                            "ReviewRequestNextTimeToAsk", "ReviewRequestSessionCountSinceLastAsked"})
        defaults.removeObjectForKey(key);
    const std::string question =
        menus::fillPattern(localized("ReviewRequestHeader"), {localized("GameNameIpadKey")});
    const double firstLaunch = plat::Clock::wallTime();

    // A career match won 11-1: the player leads 11-0 when the computer takes its one point.
    auto winCareerMatch = [&](Launch& s) {
        EXPECT_TRUE(s.runUntil([] { return GameGlobals.runState == game::RunStatePlaying; }, 3));
        GameGlobals.core->setPlayerScore(0, GameGlobals.core->getGameToXPoints());
        EXPECT_TRUE(s.runUntil(
            [&] { return s.shownAt(MenuViewController::StatsTag, GameGlobals.screenCentreX); }, 120));
        EXPECT_EQ(GameGlobals.reviewPromptDue, 1);
    };
    // The question, if it is up 0.6 s after the stats slid in.
    auto asked = [&](Launch& s) {
        s.time.runFor(1);
        plat::ui::AlertView* alert = plat::ui::AlertView::current();
        return alert && alert->title() == question;
    };

    double answeredAt = 0;
    {
        Launch s("career", sessiontest::careerServes(30));
        ASSERT_TRUE(s.game);
        winCareerMatch(s);
        ASSERT_TRUE(asked(s));
        EXPECT_EQ(plat::ui::AlertView::current()->numberOfButtons(), 3);
        // "Remind Me Later" is the cancel button.
        answeredAt = plat::Clock::wallTime();
        EXPECT_TRUE(s.game->window().handleKey(plat::ui::Key::Escape));
        s.time.runFor(1);
        EXPECT_FALSE(plat::ui::AlertView::current());
        EXPECT_NEAR(defaults.doubleForKey("ReviewRequestNextTimeToAsk"), answeredAt + 23 * 3600, 2);
    }
    {
        Launch s("career", sessiontest::careerServes(30));
        ASSERT_TRUE(s.game);
        plat::Clock::setWallTime(firstLaunch + 22 * 3600);
        winCareerMatch(s);
        EXPECT_FALSE(asked(s));
    }
    {
        Launch s("career", sessiontest::careerServes(30));
        ASSERT_TRUE(s.game);
        plat::Clock::setWallTime(answeredAt + 23 * 3600 + 60);
        winCareerMatch(s);
        EXPECT_TRUE(asked(s));
    }
}

// Without a network the stats screen's mail button shows the no-connection alert and composes
// nothing; with one, the mail is composed with every placeholder filled and its outcome tracked.
TEST(GameOverSessionTest, ChallengeMailNeedsTheNetwork) {
    Launch s(std::nullopt);
    ASSERT_TRUE(s.game);
    std::vector<plat::Mail::Message> sent;
    plat::Mail::setRecorder([&](const plat::Mail::Message& m) {
        sent.push_back(m);
        return plat::Mail::Result::Sent;
    });
    s.mainMenu();
    s.tap(422 + 125 + 167, 235 + 138 + 32); // Scores
    ASSERT_TRUE(
        s.runUntil([&] { return s.shownAt(MenuViewController::StatsTag, GameGlobals.screenCentreX); }, 3));

    plat::Reachability::setOverride(0u); // offline
    s.tap(kMailX, kMailY);
    s.time.runFor(0.5);
    ASSERT_FALSE(s.menu()->alertsShown().empty());
    EXPECT_EQ(s.menu()->alertsShown().back(), MenuViewController::AlertNoConnection);
    ASSERT_TRUE(plat::ui::AlertView::current());
    EXPECT_EQ(plat::ui::AlertView::current()->title(), localized("NotConnectedAlertMessageKey"));
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(s.log.contains("analytics: event SMS_CAF_ISSUE"));
    EXPECT_FALSE(s.log.contains("analytics: event SMS_CAF_STATUS"));
    s.game->window().handleKey(plat::ui::Key::Escape);
    s.time.runFor(0.5);

    plat::Reachability::setOverride(plat::Reachability::kReachable);
    s.tap(kMailX, kMailY);
    s.time.runFor(0.5);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].isHTML);
    EXPECT_EQ(sent[0].subject.find("**"), std::string::npos) << sent[0].subject;
    EXPECT_NE(sent[0].subject.find(localized("GameNameIpadKey")), std::string::npos);
    EXPECT_EQ(sent[0].body.find("**"), std::string::npos) << sent[0].body;
    EXPECT_NE(sent[0].body.find(MenuViewController::productStoreLink()), std::string::npos);
    EXPECT_TRUE(s.log.contains("analytics: event SMS_CAF_STATUS"));
    EXPECT_TRUE(s.log.contains("sent"));
}

// The more-games list shows every game of the property list with its own icon; a buy tap is
// tracked with its row counted from 1, and the store opens only once the player confirms.
TEST(GameOverSessionTest, MoreGamesOpensAStorePageOnlyAfterTheConfirmation) {
    Launch s(std::nullopt);
    ASSERT_TRUE(s.game);
    s.mainMenu();
    s.tap(422 + 353 + 53, 235 + 302 + 33); // More games
    ASSERT_TRUE(
        s.runUntil([&] { return s.shownAt(MenuViewController::MoreGamesTag, GameGlobals.menuCentreX); }, 3));
    s.time.runFor(0.8); // the slide's end
    s.screenshot("moregames.png");
    menus::moregamesTableViewController* table = s.menu()->moreGamesTableController();
    ASSERT_TRUE(table);
    ASSERT_TRUE(table->dataSource());
    const menus::moregamesDataSource& rows = *table->dataSource();
    ASSERT_GE(rows.nameArray.size(), 3u);
    EXPECT_EQ(table->theTableView()->numberOfRows(), static_cast<int>(rows.nameArray.size()));
    EXPECT_FALSE(s.log.contains("more-games icon")); // every listed icon is in the bundle

    plat::Application& app = plat::Application::sharedApplication();
    const size_t opened = app.openedURLs().size();
    const double buyX = 422 + 51 + 90 + 75, buyY = 235 + 58 + 35 + 20; // row 0's buy button
    s.tap(buyX, buyY);
    s.time.runFor(0.5);
    const std::string gameId = std::to_string(rows.idArray[0]) + "_" + rows.codeArray[0];
    EXPECT_TRUE(s.log.contains("analytics: event SMM_BUY"));
    EXPECT_TRUE(s.log.contains(gameId));
    ASSERT_TRUE(plat::ui::AlertView::current());
    EXPECT_EQ(plat::ui::AlertView::current()->message(), localized("MGAlertMessageKey"));
    s.game->window().handleKey(plat::ui::Key::Escape); // cancel
    s.time.runFor(0.5);
    EXPECT_EQ(app.openedURLs().size(), opened);

    s.tap(buyX, buyY);
    s.time.runFor(0.5);
    ASSERT_TRUE(plat::ui::AlertView::current());
    s.game->window().handleKey(plat::ui::Key::Return); // the store
    s.time.runFor(0.5);
    ASSERT_EQ(app.openedURLs().size(), opened + 1);
    EXPECT_EQ(app.openedURLs().back(), menus::moregamesTableCell::storeLink(rows.idArray[0]));
}

// A script takes the network away and gives the machine's own back.
TEST(GameOverSessionTest, ScriptsGoOfflineAndOnline) {
    Launch s(std::nullopt, "4 offline\n5 online\n");
    ASSERT_TRUE(s.game);
    s.mainMenu();
    // A script's times count from the launch (on virtual time the clock starts on a grid).
    s.time.runFor(4.5 - (s.time.now() - s.game->launchedAt()));
    EXPECT_EQ(plat::Reachability::overrideFlags(), 0u);
    EXPECT_FALSE(s.menu()->connectedToInternet());
    s.time.runFor(1);
    EXPECT_EQ(plat::Reachability::overrideFlags(), std::nullopt);
}

// Offline, the upgrades screen's Cogs button shows the no-connection alert and opens no store.
TEST(GameOverSessionTest, OfflineTheCogsButtonShowsTheNoConnectionAlert) {
    Launch s(std::nullopt);
    ASSERT_TRUE(s.game);
    s.mainMenu();
    s.upgrades();
    plat::Reachability::setOverride(0u);
    s.tapOn(MenuViewController::GetCogsTag);
    s.time.runFor(0.5);
    ASSERT_TRUE(plat::ui::AlertView::current());
    EXPECT_EQ(plat::ui::AlertView::current()->title(), localized("NotConnectedAlertMessageKey"));
    EXPECT_EQ(s.menu()->alertsShown().back(), MenuViewController::AlertNoConnection);
    EXPECT_TRUE(s.log.contains("analytics: event SMU_CRT_NOINT"));
    EXPECT_FALSE(s.menu()->storeOpen());
}

// Table 23's "FREE" lock opens the sibling game's panel even with no Cogs; "No Thanks" closes it
// and the table stays locked; "Yes" visits the sibling game's page, and on the return to the
// game the panel is gone and the table unlocked, with its sound only that once.
TEST(GameOverSessionTest, TableTwentyThreeIsTheRewardForVisitingTheSiblingGame) {
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    defaults.removeObjectForKey(MenuViewController::kDownloadZubKey);
    defaults.removeObjectForKey("Table23_IsLocked");
    defaults.removeObjectForKey(MenuViewController::kUpgradePointsKey);
    Launch s(std::nullopt);
    ASSERT_TRUE(s.game);
    s.mainMenu();
    MenuViewController& menu = *s.menu();
    menu.setUpgradePoints(0);
    ASSERT_EQ(menu.isTableLocked(MenuViewController::kZubTable), 1);
    ASSERT_EQ(menu.isZubDownloaded(), 0);
    s.upgrades();
    s.tapOn(MenuViewController::TableTabTag);
    // The last page of tables.
    auto* tables = dynamic_cast<plat::ui::ScrollView*>(s.tagged(MenuViewController::TableScrollTag));
    ASSERT_TRUE(tables);
    tables->setContentOffset({tables->contentSize().width - tables->bounds().width(), 0}, false);
    s.time.runFor(0.2);
    const int lock = MenuViewController::TableLockTag + MenuViewController::kZubTable;

    s.tapOn(lock);
    s.time.runFor(0.3);
    ASSERT_TRUE(s.tagged(MenuViewController::ZubPanelTag));
    EXPECT_TRUE(s.log.contains("analytics: event ZUB_UPSELL"));
    EXPECT_EQ(plat::ui::AlertView::current(), nullptr);
    s.screenshot("sibling_game.png");
    s.tapOn(MenuViewController::ZubNoTag);
    EXPECT_FALSE(s.tagged(MenuViewController::ZubPanelTag));
    EXPECT_TRUE(s.log.contains("analytics: event ZUB_NO"));
    EXPECT_EQ(menu.isTableLocked(MenuViewController::kZubTable), 1);

    plat::Application& app = plat::Application::sharedApplication();
    const size_t opened = app.openedURLs().size();
    s.tapOn(lock);
    s.time.runFor(0.3);
    s.tapOn(MenuViewController::ZubYesTag);
    EXPECT_TRUE(s.log.contains("analytics: event ZUB_YES"));
    EXPECT_EQ(defaults.integerForKey(MenuViewController::kDownloadZubKey), 1);
    ASSERT_EQ(app.openedURLs().size(), opened + 1);
    EXPECT_EQ(app.openedURLs().back(), MenuViewController::zubStoreLink());
    EXPECT_TRUE(s.tagged(MenuViewController::ZubPanelTag)); // the player has left for the store

    const int unlockVoices = s.voicesPlaying(GameGlobals.unlockSound);
    s.application.resignActive();
    s.time.runFor(1);
    s.application.becomeActive();
    s.time.runFor(0.5);
    EXPECT_FALSE(s.tagged(MenuViewController::ZubPanelTag));
    EXPECT_FALSE(s.tagged(MenuViewController::NewsPanelTag));
    EXPECT_EQ(menu.isTableLocked(MenuViewController::kZubTable), 0);
    EXPECT_TRUE(s.tagged(lock)->isHidden());
    EXPECT_GT(s.voicesPlaying(GameGlobals.unlockSound), unlockVoices);

    const int voices = s.voicesPlaying(GameGlobals.unlockSound);
    s.application.resignActive();
    s.time.runFor(1);
    s.application.becomeActive();
    s.time.runFor(0.5);
    EXPECT_EQ(menu.isTableLocked(MenuViewController::kZubTable), 0);
    EXPECT_EQ(s.voicesPlaying(GameGlobals.unlockSound), voices);
}
