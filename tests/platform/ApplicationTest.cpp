#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Application.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "support/VirtualTime.h"

using plat::Application;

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

} // namespace
