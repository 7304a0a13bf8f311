// A web view where no display exists: one log line, a blank view, and the rest goes on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/Log.h"
#include "platform/ui/WebView.h"
#include "platform/ui/Window.h"

using plat::Rect;
using plat::ui::WebView;

TEST(WebViewHeadlessTest, WithoutADisplayAWebViewLogsOnceAndStaysBlank) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    plat::LogCapture log;
    // The engine starts once per process: a repeated run finds it started by the first.
    static bool ranBefore = false;
    if (std::exchange(ranBefore, true))
        GTEST_SKIP() << "the web engine starts once per process, and this test started it";
    EXPECT_FALSE(WebView::hasStarted());
    auto window = std::make_shared<plat::ui::Window>();
    auto first = std::make_shared<WebView>(Rect(20, 50, 950, 465));
    auto second = std::make_shared<WebView>(Rect(20, 50, 950, 465));
    window->addSubview(first);
    EXPECT_FALSE(WebView::hasStarted()); // nothing loaded yet
    first->loadHTMLString("<p>hi</p>", "file:///tmp/");
    EXPECT_TRUE(WebView::hasStarted());
    EXPECT_FALSE(WebView::isAvailable());
    EXPECT_EQ(log.text(), "web view: no display; web pages stay blank\n");
    first->loadRequest("career://7");
    second->loadHTMLString("<p>hi</p>", "");
    EXPECT_EQ(first->stringByEvaluatingJavaScript("1+1"), "");
    bool answered = false;
    first->evaluateJavaScript("1+1", [&](std::optional<std::string> r, const plat::Error* e) {
        answered = true;
        EXPECT_FALSE(r);
        EXPECT_TRUE(e);
    });
    EXPECT_TRUE(answered);
    EXPECT_FALSE(first->isLoading());
    EXPECT_EQ(first->url(), "");
    EXPECT_FALSE(first->hasSnapshot());
}
