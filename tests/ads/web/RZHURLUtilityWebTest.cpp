// The web views' user agent, read from WebKit under Xvfb: a new zero-size web view answers with
// the engine's own, a web view showing a page answers the same, and a caller off the main thread
// gets it from the main queue. The question is a synchronous script call with a bound of its
// own, while WebKit's first page starts the engine and its web process, which on a busy machine
// takes longer than that bound: each test first waits for a page of its own to finish loading,
// so the user agent is asked of a running engine.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "../NetTestHelpers.h"
#include "ads/net/RZHURLUtility.h"
#include "platform/RunLoop.h"
#include "platform/ui/WebView.h"

using ads::RZHURLUtility;
using adstest::runMainUntil;
using plat::ui::WebView;

namespace {

// The engine's first page: the wait ends when it has loaded, its bound only catches an engine
// that never starts.
constexpr double kEngineStartBound = 120;

class RZHURLUtilityWebTest : public testing::Test {
protected:
    void SetUp() override {
        // An ad's page, which keeps the engine's processes while it lives: an off-screen page that
        // does not would see them end 30 s after its load, which a busy machine's wait for the
        // other answer outlasts, and the question asked of it then starts them again.
        page->setHoldsWebEngine(true);
        page->loadHTMLString("<p>ad</p>", "file:///tmp/");
        ASSERT_TRUE(
            runMainUntil([&] { return !page->isLoading() && !page->url().empty(); }, kEngineStartBound));
    }
    std::shared_ptr<WebView> page = std::make_shared<WebView>(plat::Rect(0, 0, 320, 240));
};

} // namespace

TEST_F(RZHURLUtilityWebTest, ANewWebViewAnswersWithTheEnginesUserAgent) {
    const std::optional<std::string> agent = RZHURLUtility::userAgent();
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->rfind("Mozilla/5.0 (", 0), 0u) << *agent;
    EXPECT_NE(agent->find("AppleWebKit/"), std::string::npos) << *agent;

    // A web view that shows a page gives the same answer.
    EXPECT_EQ(RZHURLUtility::userAgentFromWebView(page.get()), agent);
    EXPECT_EQ(RZHURLUtility::userAgentFromWebView(nullptr), std::nullopt);
}

TEST_F(RZHURLUtilityWebTest, ACallerOffTheMainThreadGetsItFromTheMainQueue) {
    struct Answer {
        std::optional<std::string> agent;
        std::atomic<bool> done{false};
    };
    auto answer = std::make_shared<Answer>();
    std::thread caller([answer] {
        answer->agent = RZHURLUtility::userAgent();
        answer->done = true;
    });
    if (!runMainUntil([&] { return answer->done.load(); }, kEngineStartBound)) {
        caller.detach(); // still waiting for the main queue: joining would never return
        FAIL() << "no answer within " << kEngineStartBound << " s";
    }
    caller.join();
    ASSERT_TRUE(answer->agent);
    EXPECT_NE(answer->agent->find("AppleWebKit/"), std::string::npos) << *answer->agent;
}

// Asked without waiting, the same answer comes later on the main thread, and the caller's
// loop turns meanwhile.
TEST_F(RZHURLUtilityWebTest, AnAnswerAskedWithoutWaitingComesOnTheMainThread) {
    struct Answer {
        std::optional<std::string> agent;
        bool done = false, onMain = false;
    };
    auto answer = std::make_shared<Answer>();
    RZHURLUtility::requestUserAgent([answer](std::optional<std::string> agent) {
        answer->agent = std::move(agent);
        answer->onMain = plat::RunLoop::isMainThread();
        answer->done = true;
    });
    EXPECT_FALSE(answer->done) << "answered before the question returned";
    ASSERT_TRUE(runMainUntil([&] { return answer->done; }, kEngineStartBound));
    EXPECT_TRUE(answer->onMain);
    ASSERT_TRUE(answer->agent);
    EXPECT_EQ(answer->agent, RZHURLUtility::userAgentFromWebView(page.get()));
}
