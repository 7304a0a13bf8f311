// The game's analytics reach a service: the game, pointed at a loopback analytics service with
// PINGPONG_ANALYTICS_URL, is tapped through the menus and quit, then started and quit again. The
// service receives envelopes whose sessions hold the menus' events, nothing twice, and the
// second run's envelope carries the cookies the service set in the first run's answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "SessionHarness.h"
#include "analytics/Reduvo.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/SessionReportDecoder.h"
#include "menus/MenuViewController.h"
#include "support/AnalyticsService.h"

using M = menus::MenuViewController;

namespace {

class ServiceEnvironment {
public:
    explicit ServiceEnvironment(const std::string& base) {
        if (const char* old = std::getenv("PINGPONG_ANALYTICS_URL"))
            previous_ = old;
        setenv("PINGPONG_ANALYTICS_URL", base.c_str(), 1);
    }
    ~ServiceEnvironment() {
        if (previous_)
            setenv("PINGPONG_ANALYTICS_URL", previous_->c_str(), 1);
        else
            unsetenv("PINGPONG_ANALYTICS_URL");
    }

private:
    std::optional<std::string> previous_;
};

void resetUploadAnalytics() {
    analytics::Reduvo::shutdown();
    std::error_code ec;
    std::filesystem::remove_all(analytics::ReduvoUtil::filePathDirectory(), ec);
}

TEST(AnalyticsUploadSessionTest, MenuEventsReachTheServiceOnceAndItsCookiesComeBack) {
    resetUploadAnalytics();
    testsupport::AnalyticsService service;
    ServiceEnvironment environment(service.baseURL());
    {
        sessiontest::Session s(app::Options{}, "");
        ASSERT_TRUE(s.game);
        s.application.launch();
        ASSERT_TRUE(s.runUntil(
            [&] { return s.menu() && !s.menu()->titleAnimationRunning() && s.visible(M::MainMenuTag); }, 8));
        s.tapOn(s.tagged(M::MainMenuTag)->viewWithTag(2));
        s.time.runFor(1.2);
        s.tapOn(M::HelpCloseTag);
        s.tapOn(M::PaddleTabTag);
        s.time.runFor(0.5);
        EXPECT_TRUE(s.log.contains("analytics: service at " + service.baseURL())) << s.log.text();
        s.application.terminate();
        s.time.runUntilIdle(); // the will-terminate notification ends the analytics session
        ASSERT_TRUE(service.waitUntil([&] { return service.acknowledgedReportCount() >= 1; }));
    }
    analytics::Reduvo::shutdown(); // the process ends; its files stay
    std::set<std::string> names;
    for (const auto& u : service.uploads()) {
        ASSERT_TRUE(u.envelope) << u.problem;
        for (const auto& r : u.envelope->reports)
            for (const auto& e : analytics::test::decodeBody(r).events)
                names.insert(e.name);
    }
    EXPECT_FALSE(names.empty());
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.find("SMU") == 0; }))
        << "no menu event among " << names.size();
    const size_t firstRun = service.acknowledgedReportCount();
    const size_t firstRunUploads = service.uploads().size();

    {
        sessiontest::Session s(app::Options{}, "");
        ASSERT_TRUE(s.game);
        s.application.launch();
        ASSERT_TRUE(s.runUntil([&] { return s.menu() && s.visible(M::MainMenuTag); }, 8));
        s.application.terminate();
        s.time.runUntilIdle(); // the will-terminate notification ends the analytics session
        ASSERT_TRUE(service.waitUntil([&] { return service.acknowledgedReportCount() > firstRun; }));
    }
    analytics::Reduvo::shutdown();
    // Uploads may overlap, so each carries the cookie of some answer that came before it; the
    // second run's carry one kept from the first run's answers.
    auto uploads = service.uploads();
    ASSERT_GT(uploads.size(), firstRunUploads);
    for (size_t i = firstRunUploads; i < uploads.size(); ++i) {
        ASSERT_TRUE(uploads[i].envelope);
        const auto& cookies = uploads[i].envelope->cookies;
        ASSERT_EQ(cookies.size(), 1u) << "upload " << i;
        EXPECT_EQ(cookies[0].first, "visits");
        const int visits = std::stoi(cookies[0].second);
        EXPECT_GE(visits, 1) << "upload " << i;
        EXPECT_LE(visits, int(i)) << "upload " << i;
    }
    EXPECT_EQ(service.duplicateCount(), 0u);
    resetUploadAnalytics();
}

} // namespace
