#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/Application.h"
#include "platform/Log.h"
#include "platform/Mail.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "support/FakeHelpers.h"
#include "support/VirtualTime.h"

using plat::Application;
using testsupport::FakeHelpers;
using testsupport::pumpUntil;

namespace {

struct RecordingDelegate : plat::ApplicationDelegate {
    std::vector<std::string> calls;
    void applicationDidFinishLaunching(Application&) override { calls.push_back("launch"); }
    void applicationWillResignActive(Application&) override { calls.push_back("resign"); }
    void applicationDidBecomeActive(Application&) override { calls.push_back("active"); }
    void applicationWillEnterForeground(Application&) override { calls.push_back("foreground"); }
    void applicationDidEnterBackground(Application&) override { calls.push_back("background"); }
    void applicationWillTerminate(Application&) override { calls.push_back("terminate"); }
};

TEST(ApplicationTest, LifeCycleReachesDelegateAndNotificationsInOrder) {
    testsupport::VirtualTime time;
    Application app;
    auto delegate = std::make_shared<RecordingDelegate>();
    app.setDelegate(delegate);
    std::vector<std::string> posted;
    auto token =
        plat::NotificationCenter::defaultCenter().addObserver("", nullptr, [&](const plat::Notification& n) {
            if (n.name.rfind("UIApplication", 0) == 0)
                posted.push_back(n.name);
        });

    app.launch();
    EXPECT_EQ(app.applicationState(), Application::State::Active);
    app.enterBackground();
    EXPECT_EQ(app.applicationState(), Application::State::Background);
    app.becomeActive();
    app.resignActive();
    app.resignActive(); // already inactive: nothing
    app.terminate();
    time.runUntilIdle();

    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"launch", "active", "resign", "background",
                                                         "foreground", "active", "resign", "terminate"}));
    ASSERT_EQ(posted.size(), delegate->calls.size());
    EXPECT_EQ(posted.front(), Application::DidFinishLaunchingNotification);
    EXPECT_EQ(posted.back(), Application::WillTerminateNotification);
    EXPECT_TRUE(app.isTerminating());
}

// A client started inside did-finish-launching waits for the notification; one started later
// must not, since the notification has gone by.
TEST(ApplicationTest, LaunchCountsAsFinishedFromTheNotificationOn) {
    struct Delegate : plat::ApplicationDelegate {
        bool finishedDuringLaunch = true;
        void applicationDidFinishLaunching(Application& app) override {
            finishedDuringLaunch = app.hasFinishedLaunching();
        }
    };
    testsupport::VirtualTime time;
    Application app;
    auto delegate = std::make_shared<Delegate>();
    app.setDelegate(delegate);
    std::optional<bool> finishedAtNotification;
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        Application::DidFinishLaunchingNotification, nullptr,
        [&](const plat::Notification&) { finishedAtNotification = app.hasFinishedLaunching(); });
    EXPECT_FALSE(app.hasFinishedLaunching());
    app.launch();
    EXPECT_FALSE(delegate->finishedDuringLaunch);
    EXPECT_EQ(finishedAtNotification, std::optional<bool>(true));
    EXPECT_TRUE(app.hasFinishedLaunching());
}

TEST(ApplicationTest, BackgroundTasksExpireAfterTheAllowedTime) {
    testsupport::VirtualTime time;
    Application app;
    app.launch();
    int expired = 0;
    Application::BackgroundTaskIdentifier task = 0;
    task = app.beginBackgroundTask([&] {
        ++expired;
        app.endBackgroundTask(task);
    });
    const auto finishedTask = app.beginBackgroundTask([&] { expired += 100; });
    app.endBackgroundTask(finishedTask);
    app.enterBackground();
    time.runFor(Application::kBackgroundTimeAllowed - 1);
    EXPECT_EQ(expired, 0);
    EXPECT_NEAR(app.backgroundTimeRemaining(), 1.0, 1e-6);
    time.runFor(2);
    EXPECT_EQ(expired, 1);
}

TEST(ApplicationTest, OpenURLRecordsWellFormedURLsOnly) {
    Application app;
    EXPECT_TRUE(app.openURL("https://example.invalid/app"));
    EXPECT_TRUE(app.openURL("itms-apps://itunes.apple.com/app/id1"));
    EXPECT_FALSE(app.openURL(""));
    EXPECT_FALSE(app.openURL("no scheme here"));
    EXPECT_EQ(app.openedURLs(), (std::vector<std::string>{"https://example.invalid/app",
                                                          "itms-apps://itunes.apple.com/app/id1"}));
}

// A link nothing can open is reported to the caller and logged in one line, and the helper's
// own complaints stay out of the game's output; one that opens is reported as opened.
TEST(ApplicationTest, OpeningALinkReportsWhetherAProgramTookItWithoutTheHelpersNoise) {
    testsupport::VirtualTime time;
    FakeHelpers helpers;
    helpers.add("fails-to-open", 3);
    helpers.add("opens", 0);
    struct Case {
        const char* opener;
        bool opened;
    };
    for (const Case& c : {Case{"fails-to-open", false}, Case{"opens", true}, Case{"not-installed", false}}) {
        SCOPED_TRACE(c.opener);
        Application app;
        app.setURLOpener(c.opener);
        plat::LogCapture log;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        std::optional<bool> opened;
        EXPECT_TRUE(app.openURL("https://example.invalid/page", [&](bool o) { opened = o; }));
        const bool reported = pumpUntil(time, [&] { return opened.has_value(); });
        const std::string out =
            testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        ASSERT_TRUE(reported);
        EXPECT_EQ(*opened, c.opened);
        EXPECT_EQ(out.find("noise"), std::string::npos) << out;
        EXPECT_EQ(log.contains("nothing on this computer could open 'https://example.invalid/page'"),
                  !c.opened)
            << log.text();
    }
}

// The mail is reported sent only when the mail program took it.
TEST(ApplicationTest, MailIsSentOnlyWhenTheMailProgramTookIt) {
    testsupport::VirtualTime time;
    for (const int status : {0, 1}) {
        SCOPED_TRACE(status);
        FakeHelpers helpers;
        helpers.add("xdg-email", status);
        std::optional<plat::Mail::Result> result;
        plat::Mail::compose({"S", "B", true, {}}, [&](plat::Mail::Result r) { result = r; });
        ASSERT_TRUE(pumpUntil(time, [&] { return result.has_value(); }));
        EXPECT_EQ(*result, status == 0 ? plat::Mail::Result::Sent : plat::Mail::Result::Failed);
    }
}

} // namespace
