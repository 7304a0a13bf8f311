// A more-apps row drawn by a snippet of the ad server, on WebKitGTK under Xvfb and real time:
// what the snippet names on servers comes through the client's own transport within its bounds,
// its bytes held in the image folder's budget while they come.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../../platform/ui/UiTestSupport.h"
#include "ads/net/RZWebImageCache.h"
#include "ads/view/RZNativeMoreAppsWebViewCell.h"
#include "ads/view/RZWebPage.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/RunLoop.h"
#include "platform/ui/detail/RemoteResources.h"
#include "support/LoopbackServer.h"
#include "support/RunMainUntil.h"

namespace cellwebtest {

// Each wait ends on its event; the bound leaves room for WebKit's start on a busy machine.
constexpr double kEventBound = 120;

bool pumpUntil(const std::function<bool()>& done, double seconds = kEventBound) {
    return testsupport::runMainUntil(done, seconds);
}

// The snippet's answer to a script, or empty.
std::string evaluate(ads::RZNativeMoreAppsWebViewCell& cell, const std::string& script) {
    auto answer = std::make_shared<std::optional<std::string>>();
    cell.webView().evaluateJavaScript(
        script, [answer](std::optional<std::string> result, std::optional<std::string>) {
            *answer = result.value_or("");
        });
    pumpUntil([&] { return answer->has_value(); }, 30);
    return answer->value_or("");
}

// The snippet's pictures, each reported as it loads or fails, then the page's own state; the row
// is one link to the click URL.
std::string snippet(const std::vector<std::pair<std::string, std::string>>& pictures) {
    std::string html = R"(<body style="margin:0"><script>
var r={};function note(k,v){r[k]=v;}
function img(k,src){var i=new Image();i.onload=function(){note(k,'ok '+i.naturalWidth);};
 i.onerror=function(){note(k,'failed');};i.src=src;document.body.appendChild(i);}
)";
    for (const auto& [key, url] : pictures)
        html += "img('" + key + "','" + url + "');\n";
    return html + R"(</script><a href="roriziviva://click"
 style="position:absolute;left:0;top:0;width:100%;height:100%">Play</a></body>)";
}

const char* const kNoted = "Object.keys(r).sort().map(function(k){return k+'='+r[k];}).join(' ')+' '+"
                           "document.readyState";

class RZNativeMoreAppsWebViewCellWebTest : public testing::Test {
protected:
    RZNativeMoreAppsWebViewCellWebTest() {
        plat::ui::detail::RemoteResources::Bounds bounds;
        bounds.seconds = 3; // a stalled picture ends soon
        plat::ui::detail::RemoteResources::shared().setBounds(bounds);
        std::string png;
        const std::string path = plat::Paths::tmp() + "/icon.png";
        EXPECT_TRUE(uitest::solidImage(4, 4, {200, 40, 40, 255}).writePNG(path));
        std::ifstream in(path, std::ios::binary);
        png.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        server.on("GET", "/icon.png", [png](const testsupport::HttpRequest&) {
            testsupport::HttpReply reply;
            reply.contentType = "image/png";
            reply.body = png;
            return reply;
        });
        cell->setFrame(plat::Rect(0, 200, 1024, ads::RZNativeMoreAppsWebViewCell::height()));
        cell->setClickCallback([this](const std::optional<plat::Value>&) { ++clicks; });
        stage.window->addSubview(cell);
        cell->layoutSubviews();
    }
    ~RZNativeMoreAppsWebViewCellWebTest() override {
        cell->removeFromSuperview();
        cell.reset();
        budget().setBound(ads::RZWebImageCache::kFolderByteBudget);
        plat::ui::detail::RemoteResources::shared().setBounds({});
    }

    static ads::RZByteBudget& budget() { return ads::RZWebImageCache::sharedCache().byteBudget(); }

    void load(const std::string& html) {
        ads::RZMoreAppsCellMeta meta;
        meta.fields["html"] = html;
        cell->prepareWithCellMeta(meta, 0);
    }

    bool heard(const std::string& path) {
        for (const auto& r : server.requests())
            if (r.path == path)
                return true;
        return false;
    }

    // A tap on the row: the snippet's link reports it as the row's click.
    void tap() {
        stage.window->handleTouch(1, plat::ui::TouchPhase::Began, {500, 250}, plat::Clock::now());
        stage.window->handleTouch(1, plat::ui::TouchPhase::Ended, {500, 250}, plat::Clock::now() + 0.05);
    }

    testsupport::LoopbackServer server;
    uitest::Stage stage;
    std::shared_ptr<ads::RZNativeMoreAppsWebViewCell> cell =
        std::make_shared<ads::RZNativeMoreAppsWebViewCell>();
    int clicks = 0;
};

// The snippet names its icon, a picture whose gzip body swells to a gibibyte and one on a host
// that stalls: the icon shows, the swelling picture is given up at its room, the stalled one at
// its deadline, and the page completes and reports the tap on it as the row's click. Each holds
// its room in the image folder's budget while it comes, and every request the server hears is
// the client's.
TEST_F(RZNativeMoreAppsWebViewCellWebTest, ASnippetsPicturesHoldTheirRoomInTheClientsBudgetWhileTheyCome) {
    budget(); // the folder's first use is over before anything is counted
    const std::string remote = server.baseURL();
    load(snippet({{"icon", remote + "/icon.png"},
                  {"bomb", remote + "/fault/bomb?mebibytes=1024"},
                  {"stalled", remote + "/fault/stall"}}));
    ASSERT_TRUE(pumpUntil([&] { return heard("/fault/stall"); }));
    EXPECT_GT(budget().reserved(), 0u) << "the stalled picture holds its room while it is on its way";
    EXPECT_GE(budget().transfers(ads::RZByteBudget::Standing::Needed), 1);
    EXPECT_LE(budget().reserved(), budget().bound());
    const std::string expected = "bomb=failed icon=ok 4 stalled=failed complete";
    std::string noted;
    EXPECT_TRUE(pumpUntil([&] { return (noted = evaluate(*cell, kNoted)) == expected; })) << noted;
    EXPECT_TRUE(pumpUntil([&] { return budget().reserved() == 0 && budget().transfers() == 0; }))
        << "each gave its room back";
    for (const auto& r : server.requests())
        EXPECT_EQ(r.header("User-Agent").value_or("").find("AppleWebKit"), std::string::npos)
            << r.path << " asked by the web engine itself, outside the client's bounds";
    tap();
    EXPECT_TRUE(pumpUntil([&] { return clicks > 0; })) << "the snippet reports its click";
    plat::RunLoop::main().runFor(0.5);
    EXPECT_EQ(clicks, 1);
}

// With no room left in the image folder's budget, the snippet's pictures are refused before
// they are asked for: the page completes without them and the server hears nothing.
TEST_F(RZNativeMoreAppsWebViewCellWebTest, WithoutRoomInTheBudgetASnippetGetsNothingFromServers) {
    budget().setBound(0);
    load(snippet({{"icon", server.url("/icon.png")}}));
    const std::string expected = "icon=failed complete";
    std::string noted;
    EXPECT_TRUE(pumpUntil([&] { return (noted = evaluate(*cell, kNoted)) == expected; })) << noted;
    EXPECT_EQ(server.requestCount(), 0u);
}

} // namespace cellwebtest
