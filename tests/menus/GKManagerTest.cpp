// The game service gateway's screens, alerts and banners, over a service of its own on the
// virtual clock, with the network made reachable (or not) by the reachability override.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "game/GameGlobals.h"
#include "menus/GKAchievementHandler.h"
#include "menus/GKManager.h"
#include "platform/Bundle.h"
#include "platform/GameService.h"
#include "platform/KeyedArchiver.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Reachability.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/GameCenterViewController.h"
#include "platform/ui/Label.h"
#include "support/FreshHome.h"
#include "support/OddThings.h"
#include "support/VirtualTime.h"

namespace {

using menus::GKAchievementHandler;
using menus::GKManager;
using plat::ui::GameCenterViewController;

std::string text(const char* key) {
    return plat::Bundle::mainBundle().localizedString(key);
}

class GKManagerTest : public testing::Test {
protected:
    void SetUp() override {
        game::GameGlobals = game::Globals{};
        game::GameGlobals.screenCentreX = 512;
        plat::Reachability::setOverride(plat::Reachability::kReachable);
        service = std::make_unique<plat::GameService>(plat::Paths::applicationSupport() + "/service.plist");
        gk = std::make_unique<GKManager>(*service);
    }
    void TearDown() override {
        while (plat::ui::AlertView* alert = plat::ui::AlertView::current())
            alert->dismissWithClickedButtonIndex(0, false);
        gk.reset();
        GKAchievementHandler::purgeSharedInstance();
        time.runFor(1);
        plat::Reachability::setOverride(std::nullopt);
        game::GameGlobals = game::Globals{};
    }
    void signIn() {
        gk->authenticateLocalPlayer(true);
        time.runFor(0.1);
        ASSERT_TRUE(gk->isLoggedIn());
    }
    std::string alertShown() {
        plat::ui::AlertView* alert = plat::ui::AlertView::current();
        return alert ? alert->title() + "|" + alert->message() : "";
    }

    testsupport::VirtualTime time;
    std::unique_ptr<plat::GameService> service;
    std::unique_ptr<GKManager> gk;
};

TEST_F(GKManagerTest, TheLeaderboardScreenListsThePlayersBestScoresAndDoneClosesIt) {
    signIn();
    gk->reportScore(7, "KELVOR_WINS");
    gk->reportScore(-1200, "KELVOR_SCORE");
    time.runFor(0.1);
    gk->showLeaderboard("KELVOR_SCORE");
    time.runFor(0.5);
    GameCenterViewController* screen = gk->presentedScreen();
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->viewState(), GameCenterViewController::Leaderboards);
    ASSERT_EQ(screen->rows().size(), 2u);
    EXPECT_EQ(screen->rows()[0].title, text("KELVOR_SCORE"));
    EXPECT_EQ(screen->rows()[0].value, "-1200");
    EXPECT_EQ(screen->rows()[1].title, text("KELVOR_WINS"));
    EXPECT_EQ(screen->rows()[1].value, "7");
    EXPECT_EQ(gk->nextStep(), "");

    gk->showAchievements(); // one screen at a time
    time.runFor(0.5);
    EXPECT_EQ(gk->presentedScreen(), screen);
    screen->done();
    time.runFor(0.5);
    EXPECT_FALSE(gk->presentedScreen());
}

TEST_F(GKManagerTest, TheAchievementScreenListsEveryDescriptionWithTheProgress) {
    signIn();
    gk->reportAchievementIdentifier("KELVOR_SWEET", 100);
    time.runFor(0.1);
    gk->showAchievements();
    time.runFor(0.5);
    GameCenterViewController* screen = gk->presentedScreen();
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->viewState(), GameCenterViewController::Default);
    EXPECT_EQ(screen->rows().size(), service->achievementDescriptions().size());
    int done = 0;
    for (const auto& row : screen->rows())
        done += row.value == "100 %";
    EXPECT_EQ(done, 1);
}

// The screens carry their title, and name the player as they named themselves in the arcade where
// the account has no name of its own (root's comment is its login), never by the login.
TEST_F(GKManagerTest, TheScreensAreTitledAndNameThePlayerByTheNameTheyChose) {
    const std::string path = plat::Paths::applicationSupport() + "/named.plist";
    std::filesystem::remove(path);
    gk.reset();
    service = std::make_unique<plat::GameService>(path, "root", "root");
    gk = std::make_unique<GKManager>(*service);
    signIn();
    struct Case {
        const char* nickname; // typed in the arcade before the screen opens, if any
        bool leaderboards;
        const char* title;
        const char* player;
    };
    for (const Case& c :
         {Case{nullptr, true, "Leaderboards", "Player"}, Case{"ACE", false, "Achievements", "ACE"},
          Case{"ZED9", true, "Leaderboards", "ZED9"}}) {
        SCOPED_TRACE(c.title);
        if (c.nickname)
            gk->setPlayerNickname(c.nickname);
        if (c.leaderboards)
            gk->showLeaderboard("KELVOR_SCORE");
        else
            gk->showAchievements();
        time.runFor(0.5);
        GameCenterViewController* screen = gk->presentedScreen();
        ASSERT_TRUE(screen);
        auto* header =
            dynamic_cast<plat::ui::Label*>(screen->view()->viewWithTag(GameCenterViewController::kHeaderTag));
        auto* player =
            dynamic_cast<plat::ui::Label*>(screen->view()->viewWithTag(GameCenterViewController::kPlayerTag));
        ASSERT_TRUE(header && player);
        EXPECT_EQ(header->text(), c.title);
        EXPECT_EQ(player->text(), c.player);
        screen->done();
        time.runFor(0.5);
    }
    // The name is the service's to keep: the next start shows it too.
    EXPECT_EQ(plat::GameService(path, "", "root").playerAlias(), "ZED9");
}

// Signed out, a screen asked for signs the player in first and opens once signed in; a failed
// sign-in earlier makes the next request show the disabled alert instead.
TEST_F(GKManagerTest, AScreenAskedForWhileSignedOutOpensAfterTheSignInOrExplainsWhyNot) {
    gk->showLeaderboard("KELVOR_T_SCORE");
    EXPECT_EQ(gk->nextStep(), "KELVOR_T_SCORE");
    time.runFor(0.5);
    ASSERT_TRUE(gk->isLoggedIn());
    ASSERT_TRUE(gk->presentedScreen());
    EXPECT_EQ(gk->presentedScreen()->viewState(), GameCenterViewController::Leaderboards);
    EXPECT_EQ(gk->nextStep(), "");

    auto other = std::make_unique<plat::GameService>(plat::Paths::applicationSupport() + "/other.plist");
    other->setSignInOutcome(plat::GameService::SignIn::Cancel);
    gk = std::make_unique<GKManager>(*other);
    gk->showAchievements();
    time.runFor(0.2);
    EXPECT_FALSE(gk->isLoggedIn());
    EXPECT_EQ(plat::UserDefaults::standardUserDefaults().integerForKey(GKManager::kGCDisabledKey), 1);
    EXPECT_EQ(alertShown(), "");
    other->setSignInOutcome(plat::GameService::SignIn::Succeed);
    gk->showLeaderboard("KELVOR_SCORE");
    time.runFor(0.2);
    EXPECT_FALSE(gk->isLoggedIn()); // no sign-in started
    EXPECT_EQ(alertShown(), text("GCDisabledHeaderKey") + "|" + text("GCDisabledMessageKey"));
    gk.reset();
}

TEST_F(GKManagerTest, WithoutANetworkTheScreensSayNotConnectedAndNoSignInStarts) {
    plat::Reachability::setOverride(0u);
    gk->authenticateLocalPlayer(true);
    time.runFor(0.2);
    EXPECT_FALSE(gk->isLoggedIn());
    EXPECT_EQ(alertShown(), ""); // nothing is shown at launch
    gk->showAchievements();
    time.runFor(0.2);
    EXPECT_FALSE(gk->presentedScreen());
    EXPECT_EQ(alertShown(), "|" + text("NotConnectedAlertMessageKey"));
    plat::ui::AlertView::current()->dismissWithClickedButtonIndex(0, false);
    gk->gameCenterButton();
    EXPECT_EQ(alertShown(), "|" + text("NotConnectedAlertMessageKey"));
    EXPECT_FALSE(gk->isLoggedIn());
}

// An achievement reaching 100 % shows its description as a banner; one already at 100 % in the
// loaded map is not sent again and shows none.
TEST_F(GKManagerTest, OnlyAnAchievementNewlyAtAHundredShowsItsBanner) {
    service->authenticate(nullptr);
    time.runFor(0.1);
    service->reportAchievement("KELVOR_NOTBAD", 100, nullptr);
    time.runFor(0.1);
    signIn();
    time.runFor(0.1);
    EXPECT_EQ(gk->getAchivementPercent("KELVOR_NOTBAD"), 100);
    GKAchievementHandler& banners = GKAchievementHandler::defaultHandler();
    gk->reportAchievementIdentifier("KELVOR_NOTBAD", 100);
    time.runFor(0.1);
    EXPECT_TRUE(banners.queue().empty());
    gk->reportAchievementIdentifier("KELVOR_SHOWOFF", 100);
    time.runFor(0.1);
    ASSERT_EQ(banners.queue().size(), 1u);
    ASSERT_TRUE(banners.queue().front()->achievement());
    EXPECT_EQ(banners.queue().front()->achievement()->identifier, "KELVOR_SHOWOFF");
    EXPECT_EQ(banners.queue().front()->textLabel().text(), banners.queue().front()->achievement()->title);
}

TEST_F(GKManagerTest, TheServiceIsAvailableFromSystemVersionFourPointOne) {
    struct Case {
        const char* version;
        bool available;
    };
    for (const Case& c : {Case{"4.1", true}, Case{"4.0.9", false}, Case{"10.0", true}, Case{"3.2", false},
                          Case{"4.1.0", true}, Case{"9.3.5", true}}) {
        SCOPED_TRACE(c.version);
        setenv("PINGPONG_SYSTEM_VERSION", c.version, 1);
        EXPECT_EQ(GKManager::isGameCenterAvailable(), c.available);
    }
    unsetenv("PINGPONG_SYSTEM_VERSION");
}

} // namespace

namespace {

// The submissions stored in the file, by category, in order.
std::vector<std::string> storedCategories() {
    std::string bytes;
    if (!plat::Paths::readFile(plat::Paths::documents() + "/" + GKManager::kFailedSubmitsFile, bytes))
        return {};
    std::vector<std::string> out;
    if (const auto list = plat::KeyedUnarchiver::unarchiveObjectWithData(bytes); list && list->is_array())
        for (const auto& entry : *list)
            out.push_back(entry.value("category", ""));
    return out;
}

} // namespace

// A start that cannot read the stored submissions for the moment, whatever the error (no
// descriptor left, no permission), leaves the file as it is, writes nothing over it, says so once,
// and keeps every submission once it can read it.
TEST_F(GKManagerTest, UnsentSubmissionsThatCannotBeReadJustNowAreKeptAndJoinedLater) {
    const std::string path = plat::Paths::documents() + "/" + GKManager::kFailedSubmitsFile;
    // No permission: the file's mode changed under the player (root opens any file whatever its
    // mode, so this thread checks as a player's does).
    struct Unpermitted {
        explicit Unpermitted(std::string at) : path(std::move(at)) { ::chmod(path.c_str(), 0); }
        ~Unpermitted() { ::chmod(path.c_str(), 0600); }
        std::string path;
        testsupport::AsAPlayer player;
    };
    const std::vector<std::pair<const char*, std::function<std::shared_ptr<void>()>>> moments = {
        {"no descriptor left",
         [] {
             auto shortage = std::make_shared<testsupport::NoDescriptorsLeft>();
             EXPECT_TRUE(shortage->active());
             return std::shared_ptr<void>(shortage);
         }},
        {"no permission", [&] { return std::shared_ptr<void>(std::make_shared<Unpermitted>(path)); }},
    };
    for (const auto& [name, begin] : moments) {
        SCOPED_TRACE(name);
        testsupport::freshHome(); // no submissions left by another test
        gk = std::make_unique<GKManager>(*service);
        signIn();
        service->setReportsFail(true);
        gk->reportScore(100, "FIRST");
        time.runFor(0.1);
        ASSERT_EQ(storedCategories(), std::vector<std::string>{"FIRST"});

        gk.reset();
        {
            plat::LogCapture log;
            {
                const auto failing = begin();
                gk = std::make_unique<GKManager>(*service);
                gk->reportScore(200, "DURING");
                time.runFor(0.1);
                gk->reportScore(250, "DURING TOO");
                time.runFor(0.1);
            }
            size_t naming = 0;
            for (const auto& [level, line] : log.lines())
                naming += line.find("'" + path + "'") != std::string::npos ? 1 : 0;
            EXPECT_EQ(naming, 1u) << log.text();
        }
        EXPECT_EQ(storedCategories(), std::vector<std::string>{"FIRST"}) << "written over with less";
        gk->reportScore(300, "AFTER");
        time.runFor(0.1);
        EXPECT_EQ(storedCategories(), (std::vector<std::string>{"FIRST", "DURING", "DURING TOO", "AFTER"}));

        // Accepted once the service answers again: each leaves the queue and the file.
        service->setReportsFail(false);
        gk->processFailures();
        time.runFor(0.1);
        EXPECT_TRUE(storedCategories().empty());
    }
}
