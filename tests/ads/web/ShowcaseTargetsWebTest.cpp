// How the ad showcase finds a page's close and click controls, asked of real pages in WebKit
// under Xvfb: by the bridge call an element makes (its link, its handler, a script that binds one
// through helpers of the page), by look only when the page names none, and never as a place to
// tap while it is hidden or covered.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "../NetTestHelpers.h"
#include "ad_showcase/ShowcaseTargets.h"
#include "platform/ui/WebView.h"

using adstest::runMainUntil;
using plat::ui::WebView;

namespace {

// Bounds each wait on its own: askPage spends it once on the load and again on the script's
// answer, so one page may take up to twice this.
constexpr double kPageBound = 120;

// What a case expects of one control. The defaults let a case write only what differs: {} expects
// none, {"a#x"} one that is visible and known by its bridge call, {"a#x", false} one that is found
// but can't be tapped, and {"a.install", true, true} one known by look.
struct Expected {
    const char* what = nullptr; // nullptr: none found
    bool visible = true;
    bool byLook = false;
};

// Loads the markup, runs the target script in it and parses the reply. An empty result means a
// wait ran out or the script returned no text; a page without controls still gives a result, with
// both targets empty.
std::optional<showcase::PageTargets> askPage(WebView& page, const std::string& html) {
    // The doctype keeps the page out of quirks mode, and the zero margin lets content start at the
    // view's edge.
    page.loadHTMLString("<!doctype html><html><body style='margin:0'>" + html + "</body></html>",
                        "file:///tmp/");
    if (!runMainUntil([&] { return !page.isLoading() && !page.url().empty(); }, kPageBound))
        return std::nullopt;
    std::optional<std::string> answer;
    // Kept apart from the answer because the callback may bring no text: that must end the wait
    // too, and then counts as a failure.
    bool done = false;
    page.evaluateJavaScript(showcase::pageTargetsScript(),
                            [&](std::optional<std::string> r, const plat::Error*) {
                                answer = std::move(r);
                                done = true;
                            });
    if (!runMainUntil([&] { return done; }, kPageBound) || !answer)
        return std::nullopt;
    return showcase::parsePageTargets(*answer);
}

// Visibility and look are compared only when a control is expected. The ASSERT leaves just this
// helper, so a missing close doesn't stop the click from being checked.
void expectPageTarget(const std::optional<showcase::PageTarget>& got, const Expected& want, const char* which) {
    SCOPED_TRACE(which);
    if (!want.what) {
        // The message is evaluated only on failure, when there is a target to read.
        EXPECT_FALSE(got) << got->what;
        return;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->what, want.what);
    EXPECT_EQ(got->visible, want.visible);
    EXPECT_EQ(got->byLook, want.byLook);
}

} // namespace

TEST(ShowcaseTargetsWebTest, ControlsAreFoundByTheBridgeCallTheyMakeElseByTheirLook) {
    struct Case {
        const char* name;
        const char* html;
        Expected close, click;
    };
    // Positions matter in two cases. The covered link starts at 100px, under a later box that
    // spans 90 to 150px. In the whole-ad case the close fills the upper 200 of 400px, so the ad's
    // centre, at 300,200, lies on the close's lower edge and only the half below is free for the
    // click.
    const Case cases[] = {
        {"a link and an inline handler through an object's method",
         "<a id='x' href='rzsdk://eventhandler/eventtype/close'>X</a>"
         "<button id='go' onclick=\"Bridge.call('click')\">Get</button>"
         "<script>var Bridge={call:function(n){location.href='rzsdk://eventhandler/eventtype/'+n}};</script>",
         {"a#x"},
         {"button#go"}},
        {"script bindings through a helper that calls the navigating one",
         "<div id='shut' style='width:80px;height:40px'>Done</div>"
         "<div id='buy' style='width:200px;height:60px'>Now</div>"
         "<script>var q=[];function next(){location.href='rzsdk://eventhandler/eventtype/'+q.shift()}"
         "function send(n){q.push(n);next()}"
         "document.getElementById('shut').addEventListener('click',function(){send('close')});"
         "document.querySelector('#buy').addEventListener('click',()=>send('click'));</script>",
         {"div#shut"},
         {"div#buy"}},
        {"a constant address, an arrow helper and a bound class",
         "<div class='end'><span class='shut'>Leave</span><b class='cta'>Play</b></div>"
         "<script>const B='rzsdk://eventhandler/eventtype/';const go=n=>{window.location=B+n};"
         "document.querySelector('.end .shut').addEventListener('click',()=>go('close'));"
         "document.querySelector('.cta').onclick=function(){go('click')};</script>",
         {"span.shut"},
         {"b.cta"}},
        {"a close that is hidden, or covered, is no place to tap yet",
         "<a id='x' href='rzsdk://eventhandler/eventtype/close' style='visibility:hidden'>X</a>"
         "<a id='y' href='rzsdk://eventhandler/eventtype/click' "
         "style='position:absolute;left:0;top:100px'>Go</a>"
         "<div style='position:absolute;left:0;top:90px;width:300px;height:60px;background:#000'></div>",
         {"a#x", false},
         {"a#y", false}},
        {"a click on the whole ad is tapped beside its close",
         "<div id='ad' style='position:absolute;left:0;top:0;width:600px;height:400px'>"
         "<div id='x' style='position:absolute;left:0;top:0;right:0;bottom:200px'>X</div></div>"
         "<script>function s(n){location.href='rzsdk://eventhandler/eventtype/'+n}"
         "document.getElementById('x').addEventListener('click',function(e){e.stopPropagation();s('close')});"
         "document.getElementById('ad').addEventListener('click',function(){s('click')});</script>",
         {"div#x"},
         {"div#ad"}},
        {"a page that names no call: what looks like the controls",
         "<div class='close-btn'>&#x2715;</div><a class='install' href='#'>Install now</a>",
         {"div.close-btn", true, true},
         {"a.install", true, true}},
        {"nothing to tap at all", "<p>Just a picture of a table</p>", {}, {}},
    };
    // One view serves every case, each load replacing the page before; at 1024x768 it holds the
    // 600x400 ad whole.
    auto page = std::make_shared<WebView>(plat::Rect(0, 0, 1024, 768));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto targets = askPage(*page, c.html);
        // Ends the whole test, so the cases after a silent page aren't run.
        ASSERT_TRUE(targets) << "the page gave no answer";
        expectPageTarget(targets->close, c.close, "close");
        expectPageTarget(targets->click, c.click, "click");
    }
}
