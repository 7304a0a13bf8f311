// The menus' analytics calls in a whole session: tapped through the main menu into the upgrades
// screen, every event the game logged as recorded is in the stored analytics session, with its
// parameters.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "SessionHarness.h"
#include "analytics/Reduvo.h"
#include "analytics/ReduvoEvent.h"
#include "analytics/ReduvoImpl.h"
#include "analytics/ReduvoSession.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/ReduvoWatchConnectivity.h"
#include "menus/MenuViewController.h"
#include "platform/Value.h"

using game::GameGlobals;
using M = menus::MenuViewController;

namespace {

void resetAnalytics() {
    analytics::Reduvo::shutdown();
    analytics::ReduvoWatchConnectivity::resetDefaultConnectivity();
    std::error_code ec;
    std::filesystem::remove_all(analytics::ReduvoUtil::filePathDirectory(), ec);
}

TEST(AnalyticsSessionTest, MenuEventsAreInTheStoredSessionWithTheirParameters) {
    resetAnalytics();
    {
        app::Options verbose;
        verbose.verbose = true; // the client's diagnostic lines, which a normal start keeps quiet
        sessiontest::Session s(verbose, "");
        ASSERT_TRUE(s.game);
        s.application.launch();
        ASSERT_TRUE(s.runUntil(
            [&] { return s.menu() && !s.menu()->titleAnimationRunning() && s.visible(M::MainMenuTag); }, 8));
        s.tapOn(s.tagged(M::MainMenuTag)->viewWithTag(2));
        s.time.runFor(1.2);
        s.tapOn(M::HelpCloseTag);
        s.tapOn(M::PaddleTabTag);
        s.time.runFor(0.5);
        EXPECT_FALSE(s.log.contains("menus: analytics session ")) << "the key is nobody's business";
        // No watch pairs with this platform: said once, at start-up.
        const std::string all = s.log.text();
        const std::string noWatch = "WatchConnectivity isn't linked";
        const size_t first = all.find(noWatch);
        EXPECT_NE(first, std::string::npos) << all;
        EXPECT_EQ(all.find(noWatch, first + 1), std::string::npos) << all;

        // "analytics: event NAME PARAMS -> 1": what the client answered as recorded.
        std::vector<std::pair<std::string, plat::Value>> recorded;
        std::istringstream lines(s.log.text());
        for (std::string line; std::getline(lines, line);) {
            const std::string prefix = "analytics: event ";
            if (line.rfind(prefix, 0) != 0 || line.size() < 5 || line.substr(line.size() - 5) != " -> 1")
                continue;
            std::string rest = line.substr(prefix.size(), line.size() - prefix.size() - 5);
            const size_t blank = rest.find(' ');
            const std::string params = rest.substr(blank + 1);
            recorded.emplace_back(rest.substr(0, blank),
                                  params == "none" ? plat::Value() : plat::Value::parse(params));
        }
        ASSERT_FALSE(recorded.empty()) << s.log.text();

        // Read back from disk, as the next start would take the session up.
        auto stored = analytics::ReduvoSession::loadFormerSession();
        ASSERT_TRUE(stored);
        const auto& log = stored->eventLog();
        size_t next = 0;
        for (const auto& [name, params] : recorded) {
            while (next < log.size() && log[next]->name() != name)
                ++next;
            ASSERT_LT(next, log.size()) << name << " is not in the stored session (in order)";
            if (params.is_object()) {
                ASSERT_TRUE(log[next]->parameters()) << name;
                EXPECT_EQ(*log[next]->parameters(), params) << name;
            }
            ++next;
        }
    }
    resetAnalytics();
}

} // namespace
