// A more-apps row drawn by a snippet of the ad server, on WebKitGTK under Xvfb and real time:
// what the snippet names on servers comes through the client's own transport within its bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "../../platform/ui/UiTestSupport.h"
#include "ads/view/RZNativeMoreAppsWebViewCell.h"
#include "ads/view/RZWebPage.h"
#include "platform/Paths.h"
#include "platform/RunLoop.h"
#include "support/LoopbackServer.h"

namespace cellwebtest {

// Each wait ends on its event; the bound leaves room for WebKit's start on a busy machine.
constexpr double kEventBound = 120;

template <typename Pred> bool pumpUntil(Pred done, double seconds = kEventBound) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        plat::RunLoop::main().runOnce(0.01);
    }
    return true;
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

// The row's snippet names its icon and a picture whose gzip body swells to a gibibyte on its
// server, and fetches from it: the icon shows, the swelling picture is given up at the client's
// bound rather than taken by the web engine, the fetch reaches nothing, and every request the
// server hears is the client's.
TEST(RZNativeMoreAppsWebViewCellWebTest, ASnippetsPicturesComeThroughTheClientWithinItsBounds) {
    testsupport::LoopbackServer server;
    std::string png;
    {
        const std::string path = plat::Paths::tmp() + "/icon.png";
        ASSERT_TRUE(uitest::solidImage(4, 4, {200, 40, 40, 255}).writePNG(path));
        std::ifstream in(path, std::ios::binary);
        png.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    server.on("GET", "/icon.png", [png](const testsupport::HttpRequest&) {
        testsupport::HttpReply reply;
        reply.contentType = "image/png";
        reply.body = png;
        return reply;
    });
    uitest::Stage stage;
    auto cell = std::make_shared<ads::RZNativeMoreAppsWebViewCell>();
    cell->setFrame(plat::Rect(0, 200, 1024, ads::RZNativeMoreAppsWebViewCell::height()));
    stage.window->addSubview(cell);
    cell->layoutSubviews();
    const std::string remote = server.baseURL();
    ads::RZMoreAppsCellMeta meta;
    meta.fields["html"] = R"(<body style="margin:0"><script>
var r={};function note(k,v){r[k]=v;}
function img(k,src){var i=new Image();i.onload=function(){note(k,'ok '+i.naturalWidth);};
 i.onerror=function(){note(k,'failed');};i.src=src;document.body.appendChild(i);}
img('icon',')" + remote + R"(/icon.png');
img('bomb',')" + remote + R"(/fault/bomb?mebibytes=1024');
fetch(')" + remote + R"(/fetch').then(function(){note('fetch','ok');},function(){note('fetch','failed');});
</script><a href="roriziviva://click">Play</a></body>)";
    cell->prepareWithCellMeta(meta, 0);
    const std::string expected = "bomb=failed fetch=failed icon=ok 4";
    std::string noted;
    EXPECT_TRUE(pumpUntil([&] {
        return (noted = evaluate(*cell,
                                 "Object.keys(r).sort().map(function(k){return k+'='+r[k];}).join(' ')")) ==
               expected;
    })) << noted;
    plat::RunLoop::main().runFor(0.5); // anything still on its way to the server gets there
    std::set<std::string> asked;
    for (const auto& r : server.requests()) {
        asked.insert(r.path);
        EXPECT_EQ(r.header("User-Agent").value_or("").find("AppleWebKit"), std::string::npos)
            << r.path << " asked by the web engine itself, outside the client's bounds";
    }
    EXPECT_EQ(asked, (std::set<std::string>{"/fault/bomb", "/icon.png"}));
    cell->removeFromSuperview();
}

} // namespace cellwebtest
