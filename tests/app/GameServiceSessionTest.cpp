// The game service in whole sessions from launch, on the virtual clock: a score the service
// rejects (a script's "gameservice reports-fail") waits in "failedSubmits" and is sent, then
// dropped, at the next launch's sign-in; and the stats screen's buttons open the service's
// leaderboard and achievement screens over the menus. Runs under Xvfb (the stat boards are web
// views, which WebKit draws on real time); screenshots of the career board and the service's
// screens are left in the build tree (tests/app/screenshots).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "SessionHarness.h"
#include "game/GameGlobals.h"
#include "game/MainAppDelegate.h"
#include "game/PingPongCore.h"
#include "menus/GKAchievementHandler.h"
#include "menus/GKManager.h"
#include "menus/MenuViewController.h"
#include "platform/Bundle.h"
#include "platform/GameService.h"
#include "platform/KeyedArchiver.h"
#include "platform/Paths.h"
#include "platform/Reachability.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"
#include "platform/ui/GameCenterViewController.h"
#include "platform/ui/WebView.h"

using game::GameGlobals;
using menus::GKManager;
using menus::MenuViewController;

namespace {

using sessiontest::careerServes;
using sessiontest::shareNear;

// Every process-wide object of the game service starts afresh, as at a new launch: made before
// the session and gone after it.
struct FreshService {
    FreshService() { purge(); }
    ~FreshService() { purge(); }
    static void purge() {
        GKManager::purgeSharedInstance();
        menus::GKAchievementHandler::purgeSharedInstance();
        plat::GameService::purgeSharedInstance();
    }
};

// A session of the game with the game service fresh, and the menus it built.
struct Session : FreshService, sessiontest::Session {
    using sessiontest::Session::Session;
};

struct NetworkUp {
    NetworkUp() { plat::Reachability::setOverride(plat::Reachability::kReachable); }
    ~NetworkUp() { plat::Reachability::setOverride(std::nullopt); }
};

plat::Value storedFailures() {
    auto v = plat::KeyedUnarchiver::unarchiveObjectWithFile(plat::Paths::documents() + "/" +
                                                            GKManager::kFailedSubmitsFile);
    return v ? *v : plat::Value();
}

long long stat(int row, const char* key) {
    return plat::UserDefaults::standardUserDefaults().arrayForKey("Countries")[static_cast<size_t>(row)][key];
}

// Runs the main loop without moving the virtual clock until `done` holds or 20 real seconds
// pass: WebKit draws the pages in its own processes, on real time. `every` runs every 50 real ms.
bool pumpUntil(const std::function<bool()>& done, const std::function<void()>& every = {}) {
    using Steady = std::chrono::steady_clock;
    const auto deadline = Steady::now() + std::chrono::seconds(20);
    auto next = Steady::now();
    while (!done()) {
        if (Steady::now() > deadline)
            return false;
        plat::RunLoop::main().runOnce(0);
        if (every && Steady::now() >= next) {
            every();
            next = Steady::now() + std::chrono::milliseconds(50);
        }
        std::this_thread::yield();
    }
    return true;
}

} // namespace

TEST(GameServiceSessionTest, ARejectedScoreWaitsInFailedSubmitsAndIsSentAtTheNextSignIn) {
    NetworkUp network;
    {
        // The service rejects every report from the start; the career match is lost 0-11.
        app::Options options;
        options.match = "career";
        Session s(options, "0 gameservice reports-fail\n" + careerServes(30));
        ASSERT_TRUE(s.game);
        s.application.launch();
        s.time.runFor(1);
        ASSERT_EQ(GameGlobals.runState, game::RunStatePlaying);
        ASSERT_TRUE(GKManager::sharedGameCenterManager().isLoggedIn());
        for (int i = 0; i < 10; ++i)
            GameGlobals.core->addPoint(1);
        ASSERT_TRUE(s.runUntil([] { return GameGlobals.runState == game::RunStateGameOverShown; }, 120));
        s.time.runFor(0.5);
        EXPECT_EQ(stat(0, "star0loss"), 1);
        EXPECT_EQ(stat(0, "star0PA"), 11);

        // Both career reports were refused: queued once each, in the file.
        const plat::Value failed = storedFailures();
        ASSERT_TRUE(failed.is_array());
        ASSERT_EQ(failed.size(), 2u);
        EXPECT_EQ(failed[0]["category"], "KELVOR_WINS");
        EXPECT_EQ(failed[0]["value"], 0);
        EXPECT_EQ(failed[1]["category"], "KELVOR_SCORE");
        EXPECT_EQ(failed[1]["value"], -1000 - 1100);
        EXPECT_TRUE(plat::GameService::shared().leaderboardEntries().empty());
    }
    {
        // The next launch signs in with a working service when the title ends: both are sent and
        // leave the queue and the file.
        Session s(app::Options{}, "");
        ASSERT_TRUE(s.game);
        s.application.launch();
        s.time.runFor(3.0);
        EXPECT_EQ(storedFailures().size(), 2u);
        s.time.runFor(0.5);
        EXPECT_TRUE(GKManager::sharedGameCenterManager().isLoggedIn());
        EXPECT_TRUE(GKManager::sharedGameCenterManager().failedSubmits().empty());
        EXPECT_TRUE(storedFailures().is_array());
        EXPECT_TRUE(storedFailures().empty());
        const auto entries = plat::GameService::shared().leaderboardEntries();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].leaderboard, "KELVOR_SCORE");
        EXPECT_EQ(entries[0].value, -2100);
        EXPECT_EQ(entries[1].leaderboard, "KELVOR_WINS");
        EXPECT_EQ(entries[1].value, 0);
    }
}

// From launch: Scores (the career board), the left arrow to the arcade board and the right one
// back to the career board, then the stats screen's Achievements and Leaderboards buttons, each
// screen closed with its Done button, and last a flag link of the board.
TEST(GameServiceSessionTest, TheStatsScreenOpensTheServicesScreensListingThePlayersEntries) {
    NetworkUp network;
    // Window points: the main menu's Scores button (panel 125,138 at (422, 235)); the stats
    // placard's left arrow (251,-4), Achievements (241,528) and Leaderboards (169,528) buttons
    // (placard at (16, 94)); the service screen's Done button at its top right.
    const std::string script = "4.0 tap 714 405\n"
                               "5.0 tap 294 117\n"
                               "6.0 tap 284 649\n"
                               "7.0 tap 940 38\n"
                               "8.0 tap 212 649\n"
                               "9.0 tap 940 38\n"
                               "10.0 tap 85 250\n"; // the career board's second flag
    app::Options options;
    options.screenshot = plat::Paths::tmp() + "/gameservice_last.png"; // keeps the frames drawn
    Session s(options, script);
    ASSERT_TRUE(s.game);
    s.application.launch();
    s.time.runFor(3.5);
    GKManager& gk = GKManager::sharedGameCenterManager();
    ASSERT_TRUE(gk.isLoggedIn());
    // What the player has earned so far, as the records would report it.
    gk.reportAchievementIdentifier("KELVOR_UNLOCKFINLAND", 100);
    gk.reportScore(12, "KELVOR_WINS");
    gk.reportScore(5400, "KELVOR_SCORE");
    MenuViewController* menu = s.menu();
    ASSERT_TRUE(menu);

    s.time.runFor(1.4); // Scores at 4.0; the stats slide in by 4.8
    plat::ui::View* stats = s.game->window().viewWithTag(MenuViewController::StatsTag);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->center().x, GameGlobals.screenCentreX);
    EXPECT_EQ(GameGlobals.statsMode, 0);
    s.time.runFor(0.2); // the left arrow at 5.0
    EXPECT_EQ(GameGlobals.statsMode, 2);
    s.tapOn(stats->viewWithTag(37)); // the right arrow
    EXPECT_EQ(GameGlobals.statsMode, 0);
    EXPECT_FALSE(menu->viewWithTag(MenuViewController::CareerBoardTag)->isHidden());
    auto* board = dynamic_cast<plat::ui::WebView*>(menu->viewWithTag(MenuViewController::CareerBoardTag));
    ASSERT_TRUE(board);
    ASSERT_TRUE(plat::ui::WebView::isAvailable()) << "the stat boards need a display (xvfb-run)";
    ASSERT_TRUE(pumpUntil([&] { return !board->isLoading() && board->hasSnapshot(); }));
    // The page reaches the screen: the player's own row, highlighted in dark green, across the
    // board below its head.
    auto playerRowShown = [](const plat::Image& frame) {
        for (int y = 150; y < 300; y += 2)
            if (shareNear(frame, 150, y, 700, 1, {4, 56, 23, 255}) > 0.5)
                return true;
        return false;
    };
    plat::Image frame;
    EXPECT_TRUE(pumpUntil([&] { return playerRowShown(frame); },
                          [&] {
                              s.game->surface().present();
                              frame = s.game->surface().snapshot().value_or(plat::Image{});
                          }));
    const plat::Image career = s.screenshot("gameservice_career_board.png");
    EXPECT_TRUE(playerRowShown(career));
    // The unlocked achievement's banner rests at the top centre.
    EXPECT_GT(shareNear(career, 380, 14, 260, 40, {20, 24, 36, 255}), 0.3);

    s.time.runFor(1.2); // Achievements at 6.0
    plat::ui::GameCenterViewController* screen = gk.presentedScreen();
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->viewState(), plat::ui::GameCenterViewController::Default);
    ASSERT_FALSE(screen->rows().empty());
    std::vector<std::string> earned;
    for (const auto& row : screen->rows())
        if (row.value == "100 %")
            earned.push_back(row.title);
    EXPECT_EQ(earned, std::vector<std::string>{"Finland"}); // its title in the bundle's descriptions
    const plat::Image achievements = s.screenshot("gameservice_achievements.png");
    EXPECT_GT(shareNear(achievements, 0, 100, 1024, 600, {18, 23, 36, 255}), 0.6); // the screen's backdrop

    s.time.runFor(1.0); // Done at 7.0
    EXPECT_FALSE(gk.presentedScreen());
    s.time.runFor(1.0); // Leaderboards at 8.0
    screen = gk.presentedScreen();
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->viewState(), plat::ui::GameCenterViewController::Leaderboards);
    ASSERT_EQ(screen->rows().size(), 2u);
    EXPECT_EQ(screen->rows()[0].value, "5400");
    EXPECT_EQ(screen->rows()[1].value, "12");
    s.screenshot("gameservice_leaderboards.png");
    s.time.runFor(1.0); // Done at 9.0
    EXPECT_FALSE(gk.presentedScreen());
    EXPECT_EQ(stats->center().x, GameGlobals.screenCentreX); // back on the stats screen

    // The flag of country 1 is a link to a career match against it: the set-up starts.
    GameGlobals.opponentCountry = 0;
    s.time.runFor(1.1); // the flag at 10.0
    EXPECT_TRUE(pumpUntil([] { return GameGlobals.opponentCountry == 1; }));
    EXPECT_EQ(GameGlobals.gameMode, game::GameModeCareer);
    s.time.runFor(1.0);
    EXPECT_NE(stats->center().x, GameGlobals.screenCentreX); // the stats slid away
}
