// The web views' user agent, read from WebKit under Xvfb: a new zero-size web view answers with
// the engine's own, a web view showing a page answers the same, and a caller off the main thread
// gets it from the main queue.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "../NetTestHelpers.h"
#include "ads/net/RZHURLUtility.h"
#include "platform/ui/WebView.h"

using ads::RZHURLUtility;
using adstest::runMainUntil;
using plat::ui::WebView;

TEST(RZHURLUtilityWebTest, ANewWebViewAnswersWithTheEnginesUserAgent) {
    const std::optional<std::string> agent = RZHURLUtility::userAgent();
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->rfind("Mozilla/5.0 (", 0), 0u) << *agent;
    EXPECT_NE(agent->find("AppleWebKit/"), std::string::npos) << *agent;

    // A web view that shows a page gives the same answer.
    auto web = std::make_shared<WebView>(plat::Rect(0, 0, 320, 240));
    web->loadHTMLString("<p>ad</p>", "file:///tmp/");
    ASSERT_TRUE(runMainUntil([&] { return !web->isLoading() && !web->url().empty(); }));
    EXPECT_EQ(RZHURLUtility::userAgentFromWebView(web.get()), agent);
    EXPECT_EQ(RZHURLUtility::userAgentFromWebView(nullptr), std::nullopt);
}

TEST(RZHURLUtilityWebTest, ACallerOffTheMainThreadGetsItFromTheMainQueue) {
    struct Answer {
        std::optional<std::string> agent;
        std::atomic<bool> done{false};
    };
    auto answer = std::make_shared<Answer>();
    std::thread caller([answer] {
        answer->agent = RZHURLUtility::userAgent();
        answer->done = true;
    });
    if (!runMainUntil([&] { return answer->done.load(); })) {
        caller.detach(); // still waiting for the main queue: joining would never return
        FAIL() << "no answer within 20 s";
    }
    caller.join();
    ASSERT_TRUE(answer->agent);
    EXPECT_NE(answer->agent->find("AppleWebKit/"), std::string::npos) << *answer->agent;
}
