// The web template ad on WebKitGTK under Xvfb, on real time: a template page with a video
// element loads from the ad's own folder, reports display, a tapped click with its
// coordinates, the video's completion and its close through the bridge, and each reaches the ad
// client once; the page hears the client's notifications; show and close cycles leave no web
// view, page or folder behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../platform/ui/UiTestSupport.h"
#include "../AdViewTestSupport.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/RunLoop.h"
#include "platform/ui/WebView.h"
#include "support/KillRounds.h"
#include "support/LoopbackServer.h"

using namespace adviewtest;

namespace {

// Each wait ends on its event; the bound only catches one that never comes, and leaves room for
// WebKit on a busy machine, where starting its web process alone can take half a minute.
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

// A mono 16-bit WAV file of `seconds` of silence.
std::string silence(double seconds) {
    const uint32_t n = static_cast<uint32_t>(44100 * seconds), bytes = n * 2;
    std::string w = "RIFF";
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            w += static_cast<char>(v >> (8 * i));
    };
    auto u16 = [&](uint16_t v) {
        w += static_cast<char>(v & 255);
        w += static_cast<char>(v >> 8);
    };
    u32(36 + bytes);
    w += "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(44100), u32(88200), u16(2), u16(16);
    w += "data";
    u32(bytes);
    w += std::string(bytes, '\0');
    return w;
}

// A template as the ad network would write one: the bridge calls go out one at a time (a page
// that navigates twice in one task loses the first), the video's end completes the ad, a tap
// clicks it, and the client's notifications are kept for the test to read. Where the engine
// cannot load media (WebKit under Xvfb here leaves the element without a source), the template
// plays out the clip's nominal length itself, as a template does on a device without codecs.
const char* kTemplate = R"(<!doctype html><html><head><style>
html,body{margin:0;height:100%;background:transparent}
#ad{position:absolute;left:212px;top:134px;width:600px;height:500px;background:#1060d0}
#x{position:absolute;right:0;top:0;width:60px;height:60px;background:#ffffff}
</style></head><body><div id="ad"><video id="v" playsinline></video><div id="x"></div></div><script>
var Roriziviva={EventHandler:{heard:[],handleNativeEvent:function(n,a){this.heard.push(n+'|'+a);}}};
var queue=[],busy=false;
function send(path){queue.push(path);if(!busy)next();}
function next(){if(!queue.length){busy=false;return;}busy=true;
 location.href='rzsdk://eventhandler/eventtype/'+queue.shift();setTimeout(next,60);}
function wav(){const n=2205,b=new ArrayBuffer(44+n*2),d=new DataView(b);
 const w=(o,t)=>{for(let i=0;i<t.length;i++)d.setUint8(o+i,t.charCodeAt(i));};
 w(0,'RIFF');d.setUint32(4,36+n*2,true);w(8,'WAVEfmt ');d.setUint32(16,16,true);d.setUint16(20,1,true);
 d.setUint16(22,1,true);d.setUint32(24,44100,true);d.setUint32(28,88200,true);d.setUint16(32,2,true);
 d.setUint16(34,16,true);w(36,'data');d.setUint32(40,n*2,true);
 return URL.createObjectURL(new Blob([b],{type:'audio/wav'}));}
var v=document.getElementById('v');
v.addEventListener('playing',function(){send('videoPlaying');});
var done=false;
function completed(t){if(done)return;done=true;send('currentVideoDuration/duration/'+t);send('videoCompleted');}
v.addEventListener('ended',function(){completed(v.currentTime);});
v.addEventListener('error',function(){send('error/message/'+encodeURIComponent('video failed'));});
document.getElementById('ad').addEventListener('click',function(e){
 if(e.target.id==='x'){send('close');}else{send('click');}});
send('show');
window.startVideo=function(){v.src='clip.wav';v.play().catch(function(e){send('warning/message/'+e.name);});
 // Where the engine cannot load the clip, the template plays out its nominal 0.1 s itself.
 setTimeout(function(){if(v.networkState===3||v.readyState===0){send('videoPlaying');completed(0.1);}},1000);};
</script></body></html>)";

// The real page engine on real time, with the recording host and scripted templates.
struct WebAdStage {
    uitest::Stage stage;
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
    std::shared_ptr<FakeTemplates> templates = std::make_shared<FakeTemplates>();
    Callbacks calls;
    WebAdStage() {
        host->window_ = stage.window;
        templates->records["tmpl"].html = kTemplate;
        templates->records["tmpl"].files["clip.wav"] = silence(0.1);
        ads::RZPresentationHost::setShared(host);
        ads::RZTemplateSource::setShared(templates);
        ads::RZDefaultViewController::purgeSharedInstance();
    }
    ~WebAdStage() {
        plat::RunLoop::main().runFor(0.3);
        ads::RZDefaultViewController::purgeSharedInstance();
        ads::RZTemplateSource::setShared(nullptr);
        ads::RZPresentationHost::setShared(nullptr);
    }
    void tap(plat::Point p) {
        stage.window->handleTouch(1, plat::ui::TouchPhase::Began, p, plat::Clock::now());
        stage.window->handleTouch(1, plat::ui::TouchPhase::Ended, p, plat::Clock::now() + 0.05);
    }
    std::string evaluate(ads::RZWebVideoView& v, const std::string& script) {
        std::optional<std::string> out;
        v.page()->evaluateJavaScript(
            script, [&](std::optional<std::string> r, std::optional<std::string>) { out = r.value_or(""); });
        pumpUntil([&] { return out.has_value(); });
        return out.value_or("");
    }
};

} // namespace

TEST(RZWebVideoViewWebTest, ATemplatePageReportsDisplayClickCompletionAndCloseOnceEach) {
    WebAdStage s;
    auto v = ads::RZWebVideoView::create(plat::Rect(0, 0, 1024, 768));
    ASSERT_TRUE(plat::ui::WebView::isAvailable());
    s.calls.install(*v);
    v->prepareWithResponse(adResponse());
    ASSERT_TRUE(pumpUntil([&] { return s.calls.ready == 1; }));
    auto imp = impressionFor(v);
    ASSERT_TRUE(ads::RZDefaultViewController::shared().displayInterstitial(*imp));
    ASSERT_TRUE(pumpUntil([&] { return s.calls.display == 1; })) << "the page's show";
    EXPECT_EQ(s.calls.lastMoreData["metadata"]["template"], "tmpl");

    // The client's notifications arrive as the page's own strings.
    v->state = ads::RZWebVideoView::Playing;
    v->videoPlaying = true;
    v->pause();
    EXPECT_TRUE(pumpUntil(
        [&] { return s.evaluate(*v, "Roriziviva.EventHandler.heard.join(',')") == "onBackground|"; }));

    // A tap on the ad: a click with the tap's coordinates, however long a busy machine takes to
    // hand the tap to the page and the page's report back.
    s.tap({400, 300});
    ASSERT_TRUE(pumpUntil([&] { return !s.calls.clicks.empty(); }))
        << "at the tap: "
        << s.evaluate(*v, "(function(){var e=document.elementFromPoint(400,300);return (e?e.id:'none')+' in "
                          "'+innerWidth+'x'+innerHeight;})()")
        << ", the window's hit "
        << (s.stage.window->hitTest({400, 300}) == v->page()->view().get() ? "is" : "is not") << " the page; "
        << s.host->lastTracked("webview-warning").dump();
    EXPECT_EQ(s.calls.clicks[0].coordinates["x"], 400.0);
    EXPECT_EQ(s.calls.clicks[0].coordinates["y"], 300.0);
    EXPECT_FALSE(s.calls.clicks[0].url);

    // The video plays to its end without a gesture (the script starts it).
    s.evaluate(*v, "startVideo()");
    ASSERT_TRUE(pumpUntil([&] { return s.calls.completed == 1 || !s.calls.fails.empty(); }))
        << s.evaluate(*v,
                      "document.visibilityState + ' ' + location.href + ' can ' + v.canPlayType('audio/wav') "
                      "+ ' ' + v.canPlayType('video/mp4') + ' src ' + v.currentSrc + (v.error ? 'error ' + "
                      "v.error.code + ' ' + v.error.message : '') + ' ready ' + v.readyState + ' net ' + "
                      "v.networkState + ' t ' + v.currentTime + ' paused ' + v.paused")
        << " " << s.host->lastTracked("webview-warning").dump();
    EXPECT_TRUE(s.calls.fails.empty()) << (s.calls.fails.empty() ? "" : s.calls.fails[0].message);
    EXPECT_GT(v->currentItemPlayTime, 0.0);

    // The close cross in the template's top right corner closes it.
    s.tap({812 - 30, 134 + 30});
    ASSERT_TRUE(pumpUntil([&] { return s.calls.close == 1; }));
    ads::RZDefaultViewController::shared().dismissInterstitial(imp, true);
    ASSERT_TRUE(pumpUntil([&] { return imp->state() == 7; }));
    plat::RunLoop::main().runFor(0.3);
    EXPECT_EQ(s.calls.display, 1);
    EXPECT_EQ(s.calls.clicks.size(), 1u);
    EXPECT_EQ(s.calls.completed, 1);
    EXPECT_EQ(s.calls.close, 1);
    EXPECT_TRUE(s.calls.fails.empty());
}

// A page busy for seconds when the tap comes (a slow machine): its click reaches the client long
// after the touch, and is the tap's one click all the same; a second tap of the same gesture is
// none.
TEST(RZWebVideoViewWebTest, APageBusyForSecondsAtTheTapStillReportsItsOneClick) {
    WebAdStage s;
    auto v = ads::RZWebVideoView::create(plat::Rect(0, 0, 1024, 768));
    s.calls.install(*v);
    v->prepareWithResponse(adResponse());
    ASSERT_TRUE(pumpUntil([&] { return s.calls.ready == 1; }));
    auto imp = impressionFor(v);
    ASSERT_TRUE(ads::RZDefaultViewController::shared().displayInterstitial(*imp));
    ASSERT_TRUE(pumpUntil([&] { return s.calls.display == 1; }));
    // Each tap keeps the page busy for 3 s before its own click handler reports the click.
    s.evaluate(*v, "document.getElementById('ad').addEventListener('click',function(){var t=Date.now();"
                   "while(Date.now()-t<3000){}},true);'busy'");
    const double touched = plat::Clock::now();
    s.tap({400, 300});
    plat::RunLoop::main().runFor(0.1);
    const double secondTouch = plat::Clock::now(); // a busy machine's 0.1 s may take a second
    s.tap({402, 301});
    ASSERT_TRUE(pumpUntil([&] { return !s.calls.clicks.empty(); }))
        << s.host->lastTracked("webview-warning").dump();
    EXPECT_GT(plat::Clock::now() - touched, ads::RZWebVideoView::kClickWindow) << "the page reported late";
    // The second tap's report, 3 s later again, is no click of its own.
    plat::RunLoop::main().runFor(4);
    pumpUntil([&] { return s.evaluate(*v, "queue.length+(busy?1:0)") == "0"; });
    EXPECT_EQ(s.calls.clicks.size(), 1u);
    ASSERT_FALSE(s.calls.clicks.empty());
    EXPECT_EQ(s.calls.clicks[0].coordinates["x"], 402.0);
    ASSERT_TRUE(s.calls.clicks[0].touchedAt);
    EXPECT_LT(*s.calls.clicks[0].touchedAt - secondTouch, 0.5) << "counted from the touch";
    v->close();
    ads::RZDefaultViewController::shared().dismissInterstitial(imp, true);
    ASSERT_TRUE(pumpUntil([&] { return imp->state() == 7; }));
}

// A click that dismisses the ad at once, on a page that reports the click's tracker well after
// the ad's exit (a busy machine delays a page's bridge calls as much): the advertiser's hit goes
// out all the same, once, and the page is let go after it.
TEST(RZWebVideoViewWebTest, AClickThatDismissesTheAdStillSendsThePagesClickTracker) {
    WebAdStage s;
    auto v = ads::RZWebVideoView::create(plat::Rect(0, 0, 1024, 768));
    s.calls.install(*v);
    v->prepareWithResponse(adResponse());
    ASSERT_TRUE(pumpUntil([&] { return s.calls.ready == 1; }));
    auto imp = impressionFor(v);
    ASSERT_TRUE(ads::RZDefaultViewController::shared().displayInterstitial(*imp));
    ASSERT_TRUE(pumpUntil([&] { return s.calls.display == 1; }));
    const double exit = 0.2555; // the presenter's exit animation, after which the ad is destroyed
    s.evaluate(*v, "document.getElementById('ad').addEventListener('click',function(){setTimeout(function(){"
                   "send('tracking/event/click/AD/x');}," +
                       std::to_string(static_cast<int>((exit + 0.6) * 1000)) + ");});'late'");
    s.tap({400, 300});
    ASSERT_TRUE(pumpUntil([&] { return !s.calls.clicks.empty(); }));
    v->close();
    ads::RZDefaultViewController::shared().dismissInterstitial(imp, true);
    ASSERT_TRUE(pumpUntil([&] { return imp->state() == 7; }));
    const auto trackers = [&] {
        return std::count(s.host->requests.begin(), s.host->requests.end(), "http://t.example/click?ad=x");
    };
    EXPECT_TRUE(pumpUntil([&] { return trackers() > 0; }, ads::RZWebVideoView::kTrackerGrace + 5));
    v.reset();
    imp.reset();
    EXPECT_TRUE(pumpUntil([] { return plat::ui::WebView::liveCount() == 0; }));
    EXPECT_EQ(trackers(), 1);
}

// A template that names things on a server (an image whose body would swell to gigabytes, a
// fetch, a frame) gets its own files and none of those: the server hears nothing, and the ad
// shows as its page reports.
TEST(RZWebVideoViewWebTest, ATemplatePageLoadsItsOwnFilesAndNothingFromAServer) {
    testsupport::LoopbackServer server;
    WebAdStage s;
    const std::string remote = server.baseURL();
    auto& record = s.templates->records["tmpl"];
    std::filesystem::path png = plat::Paths::tmp() + "/own.png";
    ASSERT_TRUE(uitest::solidImage(4, 4, {0, 128, 0, 255}).writePNG(png.string()));
    std::ifstream in(png, std::ios::binary);
    record.files["own.png"] = std::string(std::istreambuf_iterator<char>(in), {});
    record.html = R"(<!doctype html><html><body><iframe src=")" + remote + R"(/frame"></iframe><script>
var r={};function note(k,v){r[k]=v;}
function img(k,src){var i=new Image();i.onload=function(){note(k,'ok '+i.naturalWidth);};
 i.onerror=function(){note(k,'failed');};i.src=src;}
img('own','own.png');img('remote',')" +
                  remote + R"(/gigabyte.gz.png');
fetch(')" + remote +
                  R"(/fetch').then(function(){note('fetch','ok');},function(){note('fetch','failed');});
location.href='rzsdk://eventhandler/eventtype/show';
</script></body></html>)";
    auto v = ads::RZWebVideoView::create(plat::Rect(0, 0, 1024, 768));
    s.calls.install(*v);
    v->prepareWithResponse(adResponse());
    auto imp = impressionFor(v);
    ASSERT_TRUE(ads::RZDefaultViewController::shared().displayInterstitial(*imp));
    ASSERT_TRUE(pumpUntil([&] { return s.calls.display == 1; }));
    const std::string expected = "fetch=failed own=ok 4 remote=failed";
    std::string noted;
    EXPECT_TRUE(pumpUntil([&] {
        return (noted = s.evaluate(
                    *v, "Object.keys(r).sort().map(function(k){return k+'='+r[k];}).join(' ')")) == expected;
    })) << noted;
    plat::RunLoop::main().runFor(0.5); // anything still on its way to the server gets there
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(s.calls.fails.empty());
    v->close();
    ads::RZDefaultViewController::shared().dismissInterstitial(imp, true);
    EXPECT_TRUE(pumpUntil([&] { return imp->state() == 7; }));
}

TEST(RZWebVideoViewWebTest, AMissingTemplateFileFailsWithLoadError16) {
    WebAdStage s;
    s.templates->records["tmpl"].ready = false;
    s.templates->records["tmpl"].failed = true;
    auto v = ads::RZWebVideoView::create(plat::Rect(0, 0, 1024, 768));
    s.calls.install(*v);
    v->prepareWithResponse(adResponse());
    auto imp = impressionFor(v);
    ASSERT_TRUE(ads::RZDefaultViewController::shared().displayInterstitial(*imp));
    ASSERT_TRUE(pumpUntil([&] { return !s.calls.fails.empty(); }));
    EXPECT_EQ(s.calls.fails[0].id, 16);
    EXPECT_EQ(s.calls.fails[0].message, "element failed to load");
    EXPECT_EQ(s.calls.fails[0].codeLocation, "-[RZWebVideoView checkTemplateComplete]");
}

TEST(RZWebVideoViewWebTest, ShowAndCloseCyclesLeaveNoWebViewPageOrFolderBehind) {
    WebAdStage s;
    // Each cycle loads a page, seconds on a busy machine: ten fit well inside ctest's limit there;
    // PINGPONG_CYCLES runs more.
    const int cycles = testsupport::soakCycles(10);
    for (int i = 0; i < cycles; ++i) {
        auto v = ads::RZWebVideoView::create(plat::Rect(0, 0, 1024, 768));
        Callbacks calls;
        calls.install(*v);
        v->prepareWithResponse(adResponse("ad-" + std::to_string(i)));
        auto imp = impressionFor(v);
        ASSERT_TRUE(pumpUntil([&] { return calls.ready == 1; }));
        ASSERT_TRUE(ads::RZDefaultViewController::shared().displayInterstitial(*imp));
        ASSERT_TRUE(pumpUntil([&] { return calls.display == 1; })) << i;
        v->close();
        ads::RZDefaultViewController::shared().dismissInterstitial(imp, true);
        ASSERT_TRUE(pumpUntil([&] { return imp->state() == 7; })) << i;
    }
    pumpUntil([] { return plat::ui::WebView::liveCount() == 0; });
    EXPECT_EQ(plat::ui::WebView::liveCount(), 0u);
    const std::string www = plat::Paths::tmp() + "/www";
    EXPECT_TRUE(!std::filesystem::exists(www) || std::filesystem::is_empty(www));
    EXPECT_EQ(s.stage.window->subviews().size(), 1u) << "only the shared background";
}
