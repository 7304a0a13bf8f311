// The whole road of a web interstitial under Xvfb, as the game meets it: the started client
// caches "Game Over" from the loopback ad server, shows it in a real web view whose template
// page reports its display, sends the show request, takes a tap on the ad through the click
// flow to the opened link, and, shown again from the re-cache, hands the close cross's tap to
// the host.
#include <gtest/gtest.h>

#include "../../platform/ui/UiTestSupport.h"
#include "../AdViewTestSupport.h"
#include "ClientTestSupport.h"
#include "ads/view/RZDefaultViewController.h"
#include "ads/view/RZTemplateSource.h"
#include "ads/view/RZWebVideoView.h"
#include "platform/Application.h"
#include "platform/ui/WebView.h"
#include "support/LoopbackServer.h"
#include "support/OpenedURLs.h"

using namespace clienttest;
using ads::Roriziviva;

namespace {

constexpr const char* kGameOver = "Game Over";
// The web steps' waits end on their events; the bound only catches one that never comes, and
// leaves room for WebKit on a busy machine, where starting its web process alone can take half
// a minute.
constexpr double kWebBound = 120;

// A template as the ad network writes one: the whole page is the ad, the white square at its
// top right corner is the close cross; bridge calls go out one at a time.
const char* kTemplate = R"(<!doctype html><html><head><style>
html,body{margin:0;height:100%;background:transparent}
#ad{position:absolute;left:0;top:0;width:100%;height:100%;background:#1060d0}
#x{position:absolute;right:0;top:0;width:60px;height:60px;background:#ffffff}
</style></head><body><div id="ad"><div id="x"></div></div><script>
var Roriziviva={EventHandler:{handleNativeEvent:function(n,a){}}};
var queue=[],busy=false;
function send(path){queue.push(path);if(!busy)next();}
function next(){if(!queue.length){busy=false;return;}busy=true;
 location.href='rzsdk://eventhandler/eventtype/'+queue.shift();setTimeout(next,60);}
document.getElementById('ad').addEventListener('click',function(e){send(e.target.id==='x'?'close':'click');});
send('show');
</script></body></html>)";

class ClientWebInterstitialWebTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        stage.window->makeKeyWindow();
        templates->records["tmpl"].html = kTemplate;
        ads::RZTemplateSource::setShared(templates);
        ads::RZDefaultViewController::purgeSharedInstance();
        server.scriptBody("/api/config", {{"status", 200}, {"response", {{"webview", {{"enabled", true}}}}}});
        server.scriptBody("/webview/v2/prefetch", {{"status", 200},
                                                   {"message", "ok"},
                                                   {"cache_assets",
                                                    {{"templates", plat::Value::array()},
                                                     {"images", plat::Value::array()},
                                                     {"videos", plat::Value::array()}}}});
        plat::Value answer = testsupport::AdServer::defaultResponseFor("/webview/v2/interstitial/get");
        answer["webview"]["template"] = "tmpl";
        answer["link"] = pages.url("/ok");
        server.scriptBody("/webview/v2/interstitial/get", answer);
    }
    void TearDown() override {
        ClientTest::TearDown();
        ads::RZDefaultViewController::purgeSharedInstance();
        ads::RZTemplateSource::setShared(nullptr);
    }
    void tap(plat::Point p) {
        stage.window->handleTouch(1, plat::ui::TouchPhase::Began, p, plat::Clock::now());
        stage.window->handleTouch(1, plat::ui::TouchPhase::Ended, p, plat::Clock::now() + 0.05);
    }
    std::vector<std::string> opened() const { return openedURLs.since(); }
    // Shows "Game Over" and waits for its page to report display and the show request.
    void showAndWaitForThePage(RecordingDelegate& delegate, int shows) {
        Roriziviva::showInterstitial(kGameOver);
        ASSERT_TRUE(until([&] { return delegate.count("didDisplayInterstitial") == shows; }, kWebBound))
            << [&] {
                   std::string all;
                   for (const auto& h : delegate.heard())
                       all += h.callback + " " + std::to_string(h.code) + "\n";
                   return all + " web views " + std::to_string(plat::ui::WebView::liveCount());
               }();
        ASSERT_TRUE(until([&] { return countOf(server, "/interstitial/show") == shows; }, kWebBound))
            << "the page's display sends the show request";
        ASSERT_TRUE(plat::ui::WebView::isAvailable()) << "run under xvfb-run";
        ASSERT_EQ(plat::ui::WebView::liveCount(), 1u) << "a real web view";
    }

    uitest::Stage stage;
    std::shared_ptr<adviewtest::FakeTemplates> templates = std::make_shared<adviewtest::FakeTemplates>();
    testsupport::LoopbackServer pages;
    testsupport::OpenedURLs openedURLs;
};

TEST_F(ClientWebInterstitialWebTest, ACachedWebAdIsShownClickedShownAgainAndClosed) {
    auto delegate = start();
    ASSERT_TRUE(until([] { return Roriziviva::isInitialized(); }));
    settle();
    ASSERT_TRUE(ads::RZConfig::webviewEnabled());
    Roriziviva::cacheInterstitial(kGameOver);
    ASSERT_TRUE(until([&] { return delegate->count("didCacheInterstitial") == 1; }));
    EXPECT_EQ(countOf(server, "/webview/v2/interstitial/get"), 1);
    EXPECT_EQ(plat::ui::WebView::liveCount(), 0u) << "caching keeps only the answer";

    showAndWaitForThePage(*delegate, 1);
    EXPECT_EQ(server.receivedAt("/interstitial/show").back().body.value("location", ""), kGameOver);
    EXPECT_EQ(server.receivedAt("/interstitial/show").back().body.value("ad_id", ""), "ad-5");

    // A tap on the ad: the click report, the dismissal and the link opened. The ad takes the page's
    // click only shortly after the touch; where a busy machine's page answers later, the click is
    // ignored and the test taps again, as a person would. A late answer to a tap is ignored too,
    // so taps this far apart never make two clicks.
    for (int taps = 0; taps < 5 && delegate->count("didClickInterstitial") == 0; ++taps) {
        tap({400, 300});
        until([&] { return delegate->count("didClickInterstitial") == 1; },
              5 * ads::RZWebVideoView::kClickWindow);
    }
    ASSERT_TRUE(until([&] { return countOf(server, "/api/click") == 1; }, kWebBound));
    ASSERT_TRUE(until([&] { return opened().size() == 1; }, kWebBound));
    EXPECT_EQ(opened()[0], pages.url("/ok"));
    EXPECT_EQ(server.receivedAt("/api/click")[0].body["to"], "app-5");
    EXPECT_EQ(server.receivedAt("/api/click")[0].body["click_coordinates"]["x"], 400.0);
    ASSERT_TRUE(
        until([] { return !Roriziviva::isViewVisible() && plat::ui::WebView::liveCount() == 0; }, kWebBound));
    EXPECT_EQ(delegate->sequence(
                  {"willDisplayView", "didDismissView", "shouldRequestInterstitial", "didInitialize"}),
              (std::vector<std::string>{"didCacheInterstitial", "shouldDisplayInterstitial",
                                        "didDisplayInterstitial", "didClickInterstitial",
                                        "didDismissInterstitial"}));

    // The show cached the location again a second later; the close cross ends this one.
    ASSERT_TRUE(until([&] { return delegate->count("didCacheInterstitial") == 2; }, kWebBound));
    const size_t firstShowHeard = delegate->heard().size();
    showAndWaitForThePage(*delegate, 2);
    tap({1024 - 30, 30});
    ASSERT_TRUE(until([&] { return delegate->count("didCloseInterstitial") == 1; }, kWebBound));
    ASSERT_TRUE(
        until([] { return !Roriziviva::isViewVisible() && plat::ui::WebView::liveCount() == 0; }, kWebBound));
    std::vector<std::string> second;
    const auto heard = delegate->heard();
    for (size_t i = firstShowHeard; i < heard.size(); ++i) {
        const std::string& callback = heard[i].callback;
        if (callback.rfind("did", 0) == 0 || callback.rfind("should", 0) == 0)
            if (callback != "didDismissView" && callback != "shouldRequestInterstitial" &&
                callback != "didCacheInterstitial")
                second.push_back(callback);
    }
    EXPECT_EQ(second, (std::vector<std::string>{"shouldDisplayInterstitial", "didDisplayInterstitial",
                                                "didDismissInterstitial", "didCloseInterstitial"}));
    EXPECT_EQ(countOf(server, "/api/click"), 1);
    EXPECT_EQ(opened().size(), 1u);
}

} // namespace
