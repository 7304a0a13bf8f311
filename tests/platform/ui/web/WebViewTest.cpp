// Web views on WebKitGTK, under Xvfb (CTest wraps this program in xvfb-run) and on real time:
// WebKit answers from its own processes. A page loaded from text with a file:// base shows in
// the composited frame; a tap on a custom-scheme link reaches the delegate and loads nothing;
// scripts answer; and WebKit is not in the process until the first page is loaded, and then
// its pages share one web process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "../UiTestSupport.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "platform/ui/WebUserAgent.h"
#include "platform/ui/WebView.h"
#include "platform/ui/detail/PictureSize.h"
#include "support/LoopbackServer.h"
#include "support/OddThings.h"
#include "support/PictureHeaders.h"
#include "support/RunMainUntil.h"
#include "support/SelfChild.h"
#include "support/VirtualTime.h"

using plat::Rect;
using plat::RGBA8;
using plat::ui::NavigationType;
using plat::ui::TouchPhase;
using plat::ui::WebView;

namespace {

// Runs the main loop until `done` holds or `seconds` real seconds pass.
template <typename Pred> bool pumpUntil(Pred done, int seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        plat::RunLoop::main().runOnce(0.01);
    }
    return true;
}

// Child processes of this one whose name starts with `prefix` (WebKit's helpers).
int childProcesses(const std::string& prefix) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // pid (comm) state ppid ...
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        const long ppid = std::strtol(line.c_str() + close + 3, nullptr, 10);
        if (ppid == getpid() && comm.rfind(prefix, 0) == 0)
            ++count;
    }
    return count;
}

size_t linesContainingText(const std::string& text, const std::string& fragment) {
    size_t count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        count += line.find(fragment) != std::string::npos ? 1 : 0;
    return count;
}

bool webKitMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libwebkit2gtk") != std::string::npos)
            return true;
    return false;
}

struct Recorder : plat::ui::WebViewDelegate {
    std::vector<std::pair<std::string, NavigationType>> asked;
    int started = 0, finished = 0, failed = 0;
    bool shouldStartLoadWithRequest(WebView&, const std::string& url, NavigationType type) override {
        asked.emplace_back(url, type);
        return url.rfind("career:", 0) != 0 && url.rfind("tourn:", 0) != 0;
    }
    void webViewDidStartLoad(WebView&) override { ++started; }
    void webViewDidFinishLoad(WebView&) override { ++finished; }
    void didFailLoadWithError(WebView&, const plat::Error&) override { ++failed; }
    std::vector<std::string> terminated;
    void webContentProcessDidTerminate(WebView&, const std::string& reason) override {
        terminated.push_back(reason);
    }
};

// A page like the stat boards: a table with a green cell, a local image, a link to a match.
const char* kPage = R"(<html><head><style>
body{margin:0;background:transparent;color:#fff;font-family:Verdana;font-size:16px}
td.cell{background:#00c000;width:200px;height:100px}
a{display:block;width:200px;height:60px;background:#0000ff}
</style><script>function play(s,n){document.location=s+n;}</script></head><body>
<table cellpadding="0" cellspacing="0"><tr><td class="cell">1</td><td><img src="dot.png" width="100" height="100"></td></tr></table>
<a href="career://7">7</a><a href="javascript:play('tourn://','3');">3</a>
</body></html>)";

struct WebStage {
    uitest::Stage stage;
    std::shared_ptr<WebView> web;
    Recorder recorder;
    std::filesystem::path dir = std::filesystem::path(plat::Paths::home()) / "my pages";

    WebStage() {
        std::filesystem::create_directories(dir);
        EXPECT_TRUE(uitest::solidImage(8, 8, {255, 0, 0, 255}).writePNG((dir / "dot.png").string()));
        web = std::make_shared<WebView>(Rect(20, 50, 950, 465));
        web->setOpaque(false);
        web->setBackgroundColor(plat::Color::clear());
        web->setDelegate(&recorder);
        stage.window->addSubview(web);
    }
    ~WebStage() { web->setDelegate(nullptr); }

    void load() {
        // The base URL the menus make of a folder: every "/" doubled, spaces escaped.
        std::string path;
        for (char c : dir.string())
            path += c == '/' ? std::string("//") : c == ' ' ? std::string("%20") : std::string(1, c);
        web->loadHTMLString(kPage, "file:/" + path + "//");
        ASSERT_TRUE(pumpUntil([&] { return recorder.finished > 0 && web->hasSnapshot(); }));
    }
    void tap(plat::Point p) {
        stage.window->handleTouch(1, TouchPhase::Began, p, 0);
        stage.window->handleTouch(1, TouchPhase::Ended, p, 0.05);
    }
};

// First in the file: nothing of WebKit may be in the process yet.
TEST(WebViewTest, NoEngineRunsUntilAPageLoadsAndThenPagesShareOneWebProcess) {
    // A repeated run finds the engine this test started: it stays for the process.
    static bool ranBefore = false;
    if (std::exchange(ranBefore, true))
        GTEST_SKIP() << "the web engine starts once per process, and this test started it";
    EXPECT_FALSE(WebView::hasStarted() || webKitMapped());
    uitest::Stage stage;
    // Like the stat boards at start-up: made and given a page while hidden or off screen.
    auto hidden = std::make_shared<WebView>(Rect(20, 50, 400, 300));
    hidden->setHidden(true);
    auto parked = std::make_shared<WebView>(Rect(-3000, 50, 400, 300));
    auto shown = std::make_shared<WebView>(Rect(500, 50, 400, 300));
    auto windowless = std::make_shared<WebView>(Rect(0, 0, 400, 300));
    for (const auto& v : {hidden, parked, shown})
        stage.window->addSubview(v);
    for (const auto& v : {hidden, parked, windowless})
        v->setLoadsWhenShown(true);
    hidden->loadHTMLString("<p>hidden</p>", "");
    parked->loadRequest("about:blank");
    windowless->loadRequest("about:blank");
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until)
        plat::RunLoop::main().runOnce(0.02);
    EXPECT_FALSE(WebView::hasStarted());
    EXPECT_FALSE(webKitMapped());
    EXPECT_EQ(childProcesses("WebKit"), 0);
    EXPECT_TRUE(hidden->isLoading()); // kept until it shows
    EXPECT_FALSE(hidden->hasPage() || parked->hasPage() || shown->hasPage() || windowless->hasPage());

    Recorder shownLoads, hiddenLoads;
    shown->setDelegate(&shownLoads);
    hidden->setDelegate(&hiddenLoads);
    shown->loadHTMLString("<p>shown</p>", "");
    EXPECT_TRUE(WebView::isAvailable());
    EXPECT_TRUE(shown->hasPage());
    ASSERT_TRUE(pumpUntil([&] { return shownLoads.finished > 0; }));
    EXPECT_EQ(hiddenLoads.started, 0);
    hidden->setHidden(false); // the kept page loads once the view shows
    ASSERT_TRUE(pumpUntil([&] { return hiddenLoads.finished > 0; }));
    EXPECT_EQ(hidden->stringByEvaluatingJavaScript("document.body.textContent"), "hidden");
    EXPECT_EQ(childProcesses("WebKitWebProces"), 1);
    EXPECT_EQ(childProcesses("WebKitNetworkPr"), 1);
    EXPECT_FALSE(parked->hasPage());
    EXPECT_FALSE(windowless->hasPage());
    shown->setDelegate(nullptr);
    hidden->setDelegate(nullptr);
}

TEST(WebViewTest, APageFromTextWithAFileBaseShowsInTheFrame) {
    WebStage s;
    s.load();
    ASSERT_TRUE(WebView::isAvailable());
    EXPECT_TRUE(webKitMapped());
    EXPECT_EQ(s.recorder.started, 1);
    EXPECT_EQ(s.recorder.failed, 0);
    ASSERT_FALSE(s.recorder.asked.empty());
    EXPECT_EQ(s.recorder.asked[0].second, NavigationType::Other);
    // The green cell at the page's top left, the red image from the base folder beside it.
    plat::Image frame;
    const bool shown = pumpUntil([&] {
        s.web->refreshSnapshot();
        plat::RunLoop::main().runOnce(0.02);
        frame = s.stage.frame();
        return uitest::near(frame.pixel(120, 100), {0, 192, 0, 255}) &&
               uitest::near(frame.pixel(270, 100), {255, 0, 0, 255});
    });
    EXPECT_TRUE(shown);
    EXPECT_PIXEL(frame, 120, 100, RGBA8{0, 192, 0, 255});
    EXPECT_PIXEL(frame, 270, 100, RGBA8{255, 0, 0, 255});
    EXPECT_GT(s.web->snapshotCount(), 0u);
    // The demo scene's web screen, for a look by eye (into PINGPONG_DEMO_DIR when set).
    const char* dir = std::getenv("PINGPONG_DEMO_DIR");
    EXPECT_TRUE(frame.writePNG((dir ? std::string(dir) : plat::Paths::tmp()) + "/demo-web.png"));
}

TEST(WebViewTest, ATapOnACustomSchemeLinkReachesTheDelegateAndLoadsNothing) {
    WebStage s;
    s.load();
    const std::string page = s.web->url();
    s.recorder.asked.clear();
    // The first link sits under the table: 100 points down, 60 high.
    s.tap({20 + 100, 50 + 100 + 30});
    ASSERT_TRUE(pumpUntil([&] { return !s.recorder.asked.empty(); }));
    EXPECT_EQ(s.recorder.asked[0].first, "career://7");
    EXPECT_EQ(s.recorder.asked[0].second, NavigationType::LinkClicked);
    // A script link navigating from the page is asked about too.
    s.tap({20 + 100, 50 + 160 + 30});
    ASSERT_TRUE(pumpUntil([&] { return s.recorder.asked.size() >= 2; }));
    EXPECT_EQ(s.recorder.asked[1].first, "tourn://3");
    plat::RunLoop::main().runFor(0.2);
    EXPECT_EQ(s.web->url(), page);
    EXPECT_EQ(s.recorder.started, 1);
    EXPECT_EQ(s.recorder.failed, 0);
}

// A page held to its folder (an ad's template, whose files the program fetched under its own
// bounds) takes its own files and what it carries itself, and nothing from elsewhere: no
// request of any kind reaches a server, and no file outside the folder is read. A page without
// the bound, in the same process, still reaches the server.
TEST(WebViewTest, APageHeldToItsFolderLoadsItsOwnFilesAndNothingFromElsewhere) {
    // Each wait ends on its event; the bound leaves room for WebKit on a busy machine, where its
    // start and the page's first load can take most of a minute.
    constexpr int kBound = 120;
    testsupport::LoopbackServer server;
    WebStage s;
    const std::filesystem::path outside = s.dir.parent_path() / "outside.png";
    ASSERT_TRUE(uitest::solidImage(8, 8, {0, 0, 255, 255}).writePNG(outside.string()));
    const std::string folder = "file://" + s.dir.string() + "/";
    std::string base;
    for (char c : folder)
        base += c == ' ' ? std::string("%20") : std::string(1, c);
    const std::string remote = server.baseURL();
    // Each way a page loads something; the page notes what loaded ("ok") and what did not.
    const std::string page = R"(<html><head><style>#c{width:10px;height:10px;background:url()" + remote +
                             R"(/css)}</style></head><body><div id="c"></div>
<iframe src=")" + remote + R"(/frame"></iframe><video src=")" +
                             remote + R"(/video" autoplay></video>
<script>
var r={};function note(k,v){r[k]=v;}
function img(k,src){var i=new Image();i.onload=function(){note(k,'ok '+i.naturalWidth);};
 i.onerror=function(){note(k,'failed');};i.src=src;}
img('own','dot.png');
img('outside',')" + std::string("file://") +
                             outside.string() + R"(');
img('remote',')" + remote + R"(/img');
img('data','data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==');
fetch(')" + remote + R"(/fetch').then(function(){note('fetch','ok');},function(){note('fetch','failed');});
try{var w=new WebSocket(')" + remote.substr(0, 4).replace(0, 4, "ws") +
                             remote.substr(4) +
                             R"(/socket');w.onopen=function(){note('socket','ok');};
 w.onerror=function(){note('socket','failed');};}catch(e){note('socket','failed');}
try{navigator.sendBeacon(')" +
                             remote + R"(/beacon','x');}catch(e){}
</script></body></html>)";
    s.web->setResourceFolder(base + "index.html");
    EXPECT_EQ(s.web->resourceFolder(), base);
    s.web->loadHTMLString(page, base);
    ASSERT_TRUE(pumpUntil([&] { return s.recorder.finished > 0; }, kBound));
    const std::string expected = "data=ok 1 fetch=failed outside=failed own=ok 8 remote=failed socket=failed";
    const std::string script = "Object.keys(r).sort().map(function(k){return k+'='+r[k];}).join(' ')";
    std::string noted;
    EXPECT_TRUE(
        pumpUntil([&] { return (noted = s.web->stringByEvaluatingJavaScript(script)) == expected; }, kBound))
        << noted;
    plat::RunLoop::main().runFor(0.5); // anything still on its way to the server gets there
    EXPECT_EQ(server.requestCount(), 0u) << server.requests().front().path;
    EXPECT_EQ(s.recorder.failed, 0) << "the page itself loads";

    // Without the bound the same engine reaches the server.
    s.web->setResourceFolder("");
    s.web->loadHTMLString("<img src='" + remote + "/img'>", base);
    EXPECT_TRUE(pumpUntil([&] { return server.requestCount() > 0; }, kBound));
}

// The user agent the engine's program reads from its settings, without the engine in this
// process, is what its pages send: in the header of a page's request to a server, and as the
// page's navigator.userAgent.
TEST(WebViewTest, TheEnginesUserAgentAskedOfItsProgramIsWhatAPageSends) {
    constexpr int kBound = 120;
    struct Answer {
        bool done = false;
        std::optional<std::string> agent;
    };
    auto answer = std::make_shared<Answer>();
    plat::ui::WebUserAgent::request([answer](std::optional<std::string> agent) {
        answer->agent = std::move(agent);
        answer->done = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return answer->done; }, kBound));
    ASSERT_TRUE(answer->agent) << "the program gave no user agent";

    testsupport::LoopbackServer server;
    server.on("GET", "/page", [](const testsupport::HttpRequest&) {
        return testsupport::HttpReply{200, "text/html", "<p>a page</p>", {}};
    });
    WebStage s;
    s.web->loadRequest(server.url("/page"));
    ASSERT_TRUE(pumpUntil([&] { return s.recorder.finished > 0; }, kBound));
    const auto asked = server.lastRequest();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->header("User-Agent"), answer->agent);
    EXPECT_EQ(s.web->stringByEvaluatingJavaScript("navigator.userAgent"), *answer->agent);
}

// A page held with its servers' resources fetched by the program (a snippet a server sent): its
// pictures, style sheets (and what a style sheet names beside itself) and scripts come, each
// fetched by the program and never by the engine; a picture whose gzip body swells to a
// gibibyte is given up at the program's bound; fetches, frames and sockets reach nothing.
TEST(WebViewTest, APageHeldWithItsServersThroughTheProgramGetsTheirResourcesWithinItsBounds) {
    constexpr int kBound = 120; // as above: each wait ends on its event
    testsupport::LoopbackServer server;
    WebStage s;
    std::ifstream in(s.dir / "dot.png", std::ios::binary);
    const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto serve = [&server](const char* path, const char* type, std::string body) {
        server.on("GET", path, [type, body](const testsupport::HttpRequest&) {
            testsupport::HttpReply reply;
            reply.contentType = type;
            reply.body = body;
            return reply;
        });
    };
    serve("/dot.png", "image/png", png);
    serve("/style.css", "text/css", "@import url(beside.css);");
    serve("/beside.css", "text/css", "#c{width:10px;height:10px}");
    serve("/script.js", "text/javascript", "note('script','ok');");
    const std::string remote = server.baseURL();
    const std::string page =
        R"(<html><head><link rel="stylesheet" href=")" + remote +
        R"(/style.css"></head><body><div id="c"></div><iframe src=")" + remote +
        R"(/frame"></iframe>
<script>
var r={};function note(k,v){r[k]=v;}
function img(k,src){var i=new Image();i.onload=function(){note(k,'ok '+i.naturalWidth);};
 i.onerror=function(){note(k,'failed');};i.src=src;}
img('remote',')" +
        remote + R"(/dot.png');
img('bomb',')" +
        remote + R"(/fault/bomb?mebibytes=1024');
fetch(')" +
        remote + R"(/fetch').then(function(){note('fetch','ok');},function(){note('fetch','failed');});
try{var w=new WebSocket('ws)" +
        remote.substr(4) +
        R"(/socket');w.onerror=function(){note('socket','failed');};}catch(e){note('socket','failed');}
</script><script src=")" +
        remote + R"(/script.js"></script></body></html>)";
    WebView::ResourcePolicy policy;
    policy.held = true;
    policy.remoteThroughProgram = true;
    s.web->setResourcePolicy(policy);
    s.web->loadHTMLString(page, "");
    ASSERT_TRUE(pumpUntil([&] { return s.recorder.finished > 0; }, kBound));
    const std::string expected = "bomb=failed fetch=failed remote=ok 8 script=ok socket=failed";
    const std::string script = "Object.keys(r).sort().map(function(k){return k+'='+r[k];}).join(' ')";
    std::string noted;
    EXPECT_TRUE(
        pumpUntil([&] { return (noted = s.web->stringByEvaluatingJavaScript(script)) == expected; }, kBound))
        << noted;
    EXPECT_TRUE(pumpUntil(
        [&] {
            for (const auto& r : server.requests())
                if (r.path == "/beside.css")
                    return true;
            return false;
        },
        kBound))
        << "the style sheet's own style sheet, named beside it";
    plat::RunLoop::main().runFor(0.5); // anything still on its way to the server gets there
    std::set<std::string> asked;       // a script may be asked twice: once ahead by the parser's look-ahead
    for (const auto& r : server.requests()) {
        asked.insert(r.path);
        EXPECT_EQ(r.header("User-Agent").value_or("").find("AppleWebKit"), std::string::npos)
            << r.path << " asked by the engine itself";
    }
    EXPECT_EQ(asked,
              (std::set<std::string>{"/beside.css", "/dot.png", "/fault/bomb", "/script.js", "/style.css"}));
    EXPECT_EQ(s.recorder.failed, 0) << "the page itself loads";

    // A web process that ends takes what it knew of the page: the next one knows it too.
    const size_t before = server.requestCount();
    s.web->terminateWebProcess();
    ASSERT_TRUE(pumpUntil([&] { return !s.recorder.terminated.empty(); }, kBound));
    s.web->loadHTMLString("<script>var r={};function note(k,v){r[k]=v;}</script><img src='" + remote +
                              "/dot.png' onload=\"note('again','ok')\" onerror=\"note('again','failed')\">",
                          "");
    EXPECT_TRUE(pumpUntil([&] { return s.web->stringByEvaluatingJavaScript(script) == "again=ok"; }, kBound));
    const auto requests = server.requests();
    ASSERT_GT(requests.size(), before);
    EXPECT_EQ(requests.back().path, "/dot.png");
    EXPECT_EQ(requests.back().header("User-Agent").value_or("").find("AppleWebKit"), std::string::npos);
}

namespace {
constexpr const char* kNoExtensionChild = "PINGPONG_TEST_WEB_NO_EXTENSION_CHILD";
}

// Where the web process cannot take its part (its extension is missing), a page held with its
// servers' resources through the program gets nothing from servers rather than everything: the
// page shows, its picture on a server fails (named as the server's, or in the program's own scheme)
// and the server hears nothing. In a process of its own, whose engine module has no extension
// beside it.
TEST(WebViewTest, WithoutTheWebProcessesPartAHeldPageGetsNothingFromServers) {
    if (std::getenv(kNoExtensionChild)) {
        testsupport::LoopbackServer server;
        WebStage s;
        WebView::ResourcePolicy policy;
        policy.held = true;
        policy.remoteThroughProgram = true;
        s.web->setResourcePolicy(policy);
        // The second picture names the program's own scheme itself, as a page may.
        s.web->loadHTMLString("<script>var r='',f='';</script><img src='" + server.url("/dot.png") +
                                  "' onload=\"r='ok'\" onerror=\"r='failed'\"><img src='held-" +
                                  server.url("/forged.png") + "' onload=\"f='ok'\" onerror=\"f='failed'\">",
                              "");
        std::string report =
            pumpUntil([&] { return s.recorder.finished > 0; }, 120) ? "loaded" : "not loaded";
        std::string noted;
        pumpUntil(
            [&] {
                return (noted = s.web->stringByEvaluatingJavaScript("r && f ? r + ' ' + f : ''")).size() > 1;
            },
            120);
        plat::RunLoop::main().runFor(0.5);
        report += " picture " + noted + " requests " + std::to_string(server.requestCount());
        [[maybe_unused]] const ssize_t written = write(3, report.data(), report.size());
        std::fflush(nullptr);
        _exit(0);
    }
    const std::filesystem::path alone = std::filesystem::path(plat::Paths::home()) / "engine alone";
    std::filesystem::create_directories(alone);
    const std::filesystem::path module = alone / std::filesystem::path(PINGPONG_WEBKIT_MODULE).filename();
    std::filesystem::copy_file(PINGPONG_WEBKIT_MODULE, module,
                               std::filesystem::copy_options::overwrite_existing);
    testsupport::SelfChild child =
        testsupport::spawnSelf({{kNoExtensionChild, "1"}, {"PINGPONG_WEBKIT_MODULE", module.string()}});
    ASSERT_GT(child.pid, 0);
    std::thread watchdog([pid = child.pid, reports = child.reports] {
        pollfd readable{reports, POLLIN, 0};
        if (poll(&readable, 1, 300 * 1000) == 0)
            kill(pid, SIGKILL);
    });
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = read(child.reports, buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<size_t>(n));
    watchdog.join();
    close(child.reports);
    int status = 0;
    waitpid(child.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "held, or failed: " << status;
    EXPECT_EQ(report, "loaded picture failed failed requests 0");
}

TEST(WebViewTest, ScriptsAnswerAndTheWheelScrollsThePage) {
    WebStage s;
    s.web->loadHTMLString("<html><body style='margin:0'><div style='height:3000px'>tall</div></body></html>",
                          "");
    ASSERT_TRUE(pumpUntil([&] { return s.recorder.finished > 0; }));
    EXPECT_EQ(s.web->stringByEvaluatingJavaScript("String(6*7)"), "42");
    EXPECT_EQ(s.web->stringByEvaluatingJavaScript("throw new Error('no')"), "");
    EXPECT_TRUE(s.stage.window->handleScrollWheel({300, 300}, 0, 120));
    EXPECT_TRUE(
        pumpUntil([&] { return s.web->stringByEvaluatingJavaScript("String(window.scrollY)") == "120"; }));
    std::optional<std::string> answer;
    s.web->evaluateJavaScript("document.body.firstChild.textContent",
                              [&](std::optional<std::string> r, const plat::Error*) { answer = r; });
    ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, "tall");
}

TEST(WebViewTest, MediaStartsWithoutAGestureAndAnEndedWebProcessIsReported) {
    WebStage s;
    // A tenth of a second of silence made by the page itself: with a gesture required, play()
    // without one is refused (NotAllowedError); without the requirement it plays.
    s.web->loadHTMLString(
        "<html><body><audio id='a'></audio><script>"
        "function wav(){const n=4410,b=new ArrayBuffer(44+n*2),d=new DataView(b);"
        "const w=(o,t)=>{for(let i=0;i<t.length;i++)d.setUint8(o+i,t.charCodeAt(i));};"
        "w(0,'RIFF');d.setUint32(4,36+n*2,true);w(8,'WAVEfmt ');d.setUint32(16,16,true);"
        "d.setUint16(20,1,true);d.setUint16(22,1,true);d.setUint32(24,44100,true);"
        "d.setUint32(28,88200,true);d.setUint16(32,2,true);d.setUint16(34,16,true);"
        "w(36,'data');d.setUint32(40,n*2,true);return URL.createObjectURL(new Blob([b],{type:'audio/wav'}));}"
        "window.verdict='pending';const a=document.getElementById('a');a.src=wav();"
        "a.play().then(()=>verdict='played',e=>verdict=e.name);</script></body></html>",
        "file:///");
    ASSERT_TRUE(pumpUntil([&] { return s.recorder.finished > 0; }));
    std::string verdict;
    pumpUntil([&] {
        verdict = s.web->stringByEvaluatingJavaScript("window.verdict");
        return verdict != "pending";
    });
    EXPECT_NE(verdict, "NotAllowedError");
    EXPECT_EQ(WebView::liveCount(), 1u);
    s.web->terminateWebProcess();
    ASSERT_TRUE(pumpUntil([&] { return !s.recorder.terminated.empty(); }));
    EXPECT_EQ(s.recorder.terminated, std::vector<std::string>{"terminated by API"});
    // The page answers nothing now; a new load brings it back.
    std::optional<bool> failed;
    s.web->evaluateJavaScript("1", [&](std::optional<std::string> r, const plat::Error*) { failed = !r; });
    ASSERT_TRUE(pumpUntil([&] { return failed.has_value(); }));
    EXPECT_TRUE(*failed);
}

// The largest peak resident memory (KiB) of this process's children named `prefix` now alive.
long peakResidentKiB(const std::string& prefix) {
    long peak = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        const long ppid = std::strtol(line.c_str() + close + 3, nullptr, 10);
        if (ppid != getpid() || line.compare(open + 1, prefix.size(), prefix) != 0)
            continue;
        std::ifstream status(entry.path() / "status");
        for (std::string field; std::getline(status, field);)
            if (field.rfind("VmHWM:", 0) == 0)
                peak = std::max(peak, std::strtol(field.c_str() + 6, nullptr, 10));
    }
    return peak;
}

std::string base64(const std::string& bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t v = 0;
        for (size_t k = 0; k < 3; ++k)
            v = v << 8 | (k < n ? static_cast<uint8_t>(bytes[i + k]) : 0);
        for (size_t k = 0; k < 4; ++k)
            out += k <= n ? digits[v >> (18 - 6 * k) & 63] : '=';
    }
    return out;
}

std::string percentEncoded(const std::string& bytes) {
    std::string out;
    char hex[4];
    for (unsigned char c : bytes) {
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += std::isalnum(c) ? std::string(1, char(c)) : std::string(hex);
    }
    return out;
}

// A page's own picture files and data: URIs of every format the engine decodes, each claiming
// 20000 x 20000 pixels (1.5 GB decoded) in a few bytes: none is loaded, each is said, the page's
// small pictures are, and its web process stays far under its bound.
TEST(WebViewTest, PictureBombsOfEveryFormatAreNotLoadedAndTheWebProcessStaysSmall) {
    constexpr int kBound = 120;
    namespace pic = testsupport::pictures;
    WebStage s;
    const std::pair<const char*, std::string> bombs[] = {
        {"bomb.png", pic::png(20000, 20000)},          {"bomb.jpg", pic::jpeg(20000, 20000)},
        {"bomb.gif", pic::gif(20000, 20000)},          {"bomb.webp", pic::webpLossless(16384, 16384)},
        {"bomb.bmp", pic::bmp(20000, 20000)},          {"bomb.ico", pic::ico(20000, 20000)},
        {"bomb.avif", pic::avif(20000, 20000)},        {"lossy.webp", pic::webpLossy(16383, 16383)},
        {"frame.gif", pic::gifFrame(8, 20000, 20000)},
    };
    // A page's pictures written into it, as base64 and percent-encoded.
    const std::pair<const char*, std::string> dataBombs[] = {
        {"data.png", "data:image/png;base64," + base64(pic::png(20000, 20000))},
        {"data.gif", "data:image/gif," + percentEncoded(pic::gif(20000, 20000))},
    };
    std::string images =
        "img('own','dot.png');img('small','data:image/png;base64," + base64(pic::png(8, 8)) + "');";
    for (const auto& [name, uri] : dataBombs)
        images += std::string("img('") + name + "','" + uri + "');";
    for (const auto& [name, bytes] : bombs) {
        std::ofstream(s.dir / name, std::ios::binary) << bytes;
        images += std::string("img('") + name + "','" + name + "');";
    }
    std::string base;
    for (char c : "file://" + s.dir.string() + "/")
        base += c == ' ' ? std::string("%20") : std::string(1, c);
    plat::LogCapture log;
    s.web->setResourceFolder(base);
    s.web->loadHTMLString("<html><body><script>var r={},n=0;function img(k,src){var i=new Image();"
                          "i.onload=function(){r[k]='ok '+i.naturalWidth;++n;};"
                          "i.onerror=function(){r[k]='failed';++n;};i.src=src;}" +
                              images + "</script></body></html>",
                          base);
    ASSERT_TRUE(pumpUntil([&] { return s.recorder.finished > 0; }, kBound));
    const std::string all = std::to_string(std::size(bombs) + std::size(dataBombs) + 2);
    EXPECT_TRUE(pumpUntil([&] { return s.web->stringByEvaluatingJavaScript("n") == all; }, kBound));
    EXPECT_EQ(s.web->stringByEvaluatingJavaScript("r.own"), "ok 8");
    EXPECT_EQ(s.web->stringByEvaluatingJavaScript("r.small"), "ok 8");
    for (const auto& [name, uri] : dataBombs) {
        SCOPED_TRACE(name);
        EXPECT_EQ(s.web->stringByEvaluatingJavaScript(std::string("r['") + name + "']"), "failed");
        EXPECT_TRUE(log.contains("a page's picture not loaded: " + uri.substr(0, 40)));
    }
    for (const auto& [name, bytes] : bombs) {
        SCOPED_TRACE(name);
        EXPECT_EQ(s.web->stringByEvaluatingJavaScript(std::string("r['") + name + "']"), "failed");
        EXPECT_TRUE(log.contains(std::string("a page's picture not loaded: ") + base + name));
    }
    EXPECT_TRUE(s.recorder.terminated.empty());
    const long peak = peakResidentKiB("WebKitWebProces");
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, long(plat::ui::detail::kWebProcessMegabytes) * 1024 / 2)
        << "KiB at the web process's peak";
}

// A page that takes memory as fast as its script can, keeping its web process's main thread busy
// all the while, ends that process soon past the bound: the view hears it as ended for its memory,
// with how far it grew (under the ceiling, well under 1 GB), and the next page loads in a new
// process.
TEST(WebViewTest, APagePastTheMemoryBoundEndsItsWebProcessAndTheNextPageLoads) {
    // A busy machine slows the page and the engine alike: minutes, not seconds.
    constexpr int kBound = 240;
    WebStage s;
    // Once loaded: arrays of 64 MiB filled one after another, up to 1.5 GiB, without a pause.
    s.web->loadHTMLString("<html><body><script>var kept=[];onload=function(){setTimeout(function(){"
                          "while(kept.length<24)kept.push(new Uint8Array(64<<20).fill(1));},0);};"
                          "</script></body></html>",
                          "file:///");
    ASSERT_TRUE(pumpUntil([&] { return s.recorder.finished > 0; }, kBound));
    ASSERT_TRUE(pumpUntil([&] { return !s.recorder.terminated.empty(); }, kBound))
        << "the web process at " << peakResidentKiB("WebKitWebProces") << " KiB at most";
    ASSERT_EQ(s.recorder.terminated.size(), 1u);
    const std::string& reason = s.recorder.terminated[0];
    const std::string said = "exceeded memory limit: ";
    ASSERT_EQ(reason.rfind(said, 0), 0u) << reason;
    const long mebibytes = std::strtol(reason.c_str() + said.size(), nullptr, 10);
    EXPECT_GE(mebibytes, long(plat::ui::detail::kWebProcessMegabytes)) << reason;
    EXPECT_LT(mebibytes, long(plat::ui::detail::kWebProcessCeilingMegabytes)) << reason;
    // The next page starts a new web process: on a busy machine, as long as the first did.
    s.recorder.finished = 0;
    s.web->loadHTMLString(kPage, "file:///");
    ASSERT_TRUE(pumpUntil([&] { return s.recorder.finished > 0; }, kBound));
    EXPECT_EQ(s.web->stringByEvaluatingJavaScript("document.querySelector('td').textContent"), "1");
}

// Once no page has been on screen for half a minute of the run loop's clock, and no ad's page
// is alive, WebKit's processes end; a page that shows again loads again, and they come back.
TEST(WebViewTest, ProcessesEndWhenNoPageIsShownAndComeBackWithTheNextPage) {
    testsupport::VirtualTime time;
    WebStage s;
    Recorder adLoads;
    auto ad = std::make_shared<WebView>(Rect(0, 0, 100, 100));
    ad->setHoldsWebEngine(true);
    ad->setDelegate(&adLoads);
    s.web->loadHTMLString(kPage, "");
    ad->loadHTMLString("<p>ad</p>", "");
    ASSERT_TRUE(testsupport::runMainUntil([&] { return s.recorder.finished == 1 && adLoads.finished == 1; }));
    EXPECT_EQ(childProcesses("WebKit"), 2);

    s.web->setHidden(true);
    time.runFor(WebView::kProcessIdleTime - 1);
    EXPECT_TRUE(s.web->hasPage());
    time.runFor(2);
    EXPECT_TRUE(s.web->hasPage()) << "ended under an ad's page";
    ad->setDelegate(nullptr);
    ad.reset();
    time.runFor(0.1);
    EXPECT_FALSE(s.web->hasPage());
    EXPECT_TRUE(s.web->hasSnapshot()) << "the last picture stays for the next showing";
    ASSERT_TRUE(testsupport::runMainUntil([] { return childProcesses("WebKit") == 0; }));

    s.web->setHidden(false);
    ASSERT_TRUE(testsupport::runMainUntil([&] { return s.recorder.finished == 2; }));
    EXPECT_EQ(childProcesses("WebKitWebProces"), 1);
    EXPECT_EQ(s.web->stringByEvaluatingJavaScript("document.querySelector('a').getAttribute('href')"),
              "career://7");
}

// A page that goes before the engine has answered what was asked of it (a picture and a script,
// asked at once, before the page first painted) still lets every process of the engine end.
TEST(WebViewTest, APageGoneBeforeItAnsweredLeavesNoProcessBehind) {
    WebStage s;
    s.web->loadHTMLString(kPage, "");
    s.web->refreshSnapshot();
    s.web->evaluateJavaScript("document.title");
    ASSERT_TRUE(s.web->hasPage());
    EXPECT_TRUE(WebView::endEngine(20)) << childProcesses("WebKitNetwork") << " network process(es) stayed";
    EXPECT_EQ(childProcesses("WebKit"), 0);
}

// While no page is on screen but the engine's processes still run, the game's run loop sleeps
// until the engine has something to say: asked to wait a second, it takes a few turns, not one
// every few milliseconds.
TEST(WebViewTest, AnEngineWithNothingToSayLetsTheRunLoopSleep) {
    WebStage s;
    s.load();
    s.web->setHidden(true);
    plat::RunLoop::main().runFor(0.2); // the page's last look, and the engine settles
    ASSERT_GT(childProcesses("WebKit"), 0);
    int turns = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
        plat::RunLoop::main().runOnce(std::chrono::duration<double>(end - now).count());
        ++turns;
    }
    EXPECT_LE(turns, 20);
}

// A descriptor GLib watches may close and its number be used again for another within one turn
// of the game's loop (a web process that ends and one that starts): the run loop's sleep still
// wakes for the new one as soon as it has something to read.
TEST(WebViewTest, ADescriptorGLibWatchesThatClosesAndComesBackWithItsNumberStillWakesTheRunLoop) {
    WebStage s;
    s.load();
    s.web->setHidden(true);
    plat::RunLoop::main().runFor(0.2);
    // The engine's own GLib (its toolkit's), which the test program does not link.
    void* glib = dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(glib, nullptr);
    using Watched = int (*)(int, unsigned, void*);
    const auto fdAdd =
        reinterpret_cast<unsigned (*)(int, unsigned, Watched, void*)>(dlsym(glib, "g_unix_fd_add"));
    const auto sourceRemove = reinterpret_cast<int (*)(unsigned)>(dlsym(glib, "g_source_remove"));
    ASSERT_TRUE(fdAdd && sourceRemove);
    constexpr unsigned kIn = 1; // G_IO_IN
    const Watched count = [](int fd, unsigned, void* data) {
        char c = 0;
        [[maybe_unused]] const ssize_t got = ::read(fd, &c, 1);
        ++*static_cast<std::atomic<int>*>(data);
        return 1; // kept
    };
    int first[2], second[2];
    ASSERT_EQ(::pipe(first), 0);
    std::atomic<int> firstRead{0}, secondRead{0};
    const unsigned before = fdAdd(first[0], kIn, count, &firstRead);
    // A sleep with the first pipe among what GLib waits on.
    plat::RunLoop::main().runOnce(0.05);
    // Within one turn: its source goes, it closes, another takes its number.
    const int number = first[0];
    sourceRemove(before);
    ::close(first[0]);
    ::close(first[1]);
    ASSERT_EQ(::pipe(second), 0);
    if (second[0] != number) {
        ASSERT_EQ(::dup2(second[0], number), number);
        ::close(second[0]);
        second[0] = number;
    }
    const unsigned after = fdAdd(second[0], kIn, count, &secondRead);
    // Written once the loop sleeps (the main thread in its ppoll), each time it has read the last.
    const pid_t mainThread = static_cast<pid_t>(::syscall(SYS_gettid));
    std::atomic<bool> done{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        const std::string path = "/proc/self/task/" + std::to_string(mainThread) + "/syscall";
        while (!done) {
            std::ifstream in(path);
            long call = -1;
            if (!(in >> call) || call != SYS_ppoll || written != secondRead)
                continue;
            ++written;
            [[maybe_unused]] const ssize_t put = ::write(second[1], "x", 1);
        }
    });
    // Each byte is read by a turn that the byte itself woke: 20 of them come at once, not one per
    // other wake-up of the loop.
    const auto start = std::chrono::steady_clock::now();
    while (secondRead < 20 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
        plat::RunLoop::main().runOnce(1.0);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    writer.join();
    sourceRemove(after);
    ::close(second[0]);
    ::close(second[1]);
    dlclose(glib);
    EXPECT_EQ(secondRead, 20);
    EXPECT_LT(took, 0.5) << "each byte waited for another wake-up of the loop";
}

namespace {
constexpr const char* kOddFoldersChild = "PINGPONG_TEST_WEB_ODD_FOLDERS_CHILD";
}

// A FIFO where the engine keeps a file of its own (its media keys' salt, its storage's salt), or
// in place of its cache folder, costs one line when the engine's processes next start, and never
// holds a page; the start after says nothing more. In a process of its own, which the test ends
// should a page be held after all.
TEST(WebViewTest, OddThingsInTheEnginesFoldersCostALineEachAndNeverHoldAPage) {
    const std::string data = plat::Paths::home() + "/WebKit", cache = plat::Paths::caches() + "/WebKit";
    const std::vector<std::string> odd = {data + "/mediakeys/v1/salt", data + "/storage/salt", cache};
    if (std::getenv(kOddFoldersChild)) {
        {
            WebStage s; // the engine makes its files
            s.load();
        }
        ASSERT_TRUE(WebView::endEngine(20));
        for (const std::string& path : odd)
            testsupport::oddthings::fifo(path);
        std::string report;
        for (int start = 0; start < 2; ++start) {
            plat::LogCapture log;
            {
                WebStage s;
                s.load();
                report += std::string("loaded ") + (s.recorder.finished > 0 ? "yes" : "no") + "\n";
            }
            ASSERT_TRUE(WebView::endEngine(20));
            for (const std::string& path : odd)
                report += std::to_string(linesContainingText(log.text(), "'" + path + "'")) + " " +
                          path.substr(plat::Paths::home().size()) + "\n";
        }
        [[maybe_unused]] const ssize_t written = write(3, report.data(), report.size());
        std::fflush(nullptr);
        _exit(0);
    }
    testsupport::SelfChild child =
        testsupport::spawnSelf({{kOddFoldersChild, "1"}}); // with a home of its own
    ASSERT_GT(child.pid, 0);
    std::thread watchdog([pid = child.pid, reports = child.reports] {
        pollfd readable{reports, POLLIN, 0};
        // The whole report comes at once, at the end.
        if (poll(&readable, 1, 120 * 1000) == 0)
            kill(pid, SIGKILL);
    });
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = read(child.reports, buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<size_t>(n));
    watchdog.join();
    close(child.reports);
    int status = 0;
    waitpid(child.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "held, or failed: " << status;
    std::string expected;
    for (const char* count : {"1 ", "0 "}) {
        expected += "loaded yes\n";
        for (const std::string& path : odd)
            expected += count + path.substr(plat::Paths::home().size()) + "\n";
    }
    EXPECT_EQ(report, expected);
}

// What pages keep (their storage, the engine's list of secure sites, its caches) goes into the
// game's own data and cache folders, private whatever umask the game was started with; nothing
// goes to the engine's own choice of folders under the user's home.
TEST(WebViewTest, WhatPagesKeepStaysInTheGamesFoldersAndIsPrivate) {
    namespace fs = std::filesystem;
    const fs::path elsewhere = fs::path(plat::Paths::home()) / "the user's own folders";
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv;
    // The engine reads these when it starts; a process that started it already has its folders.
    const bool startsHere = !WebView::hasStarted();
    if (startsHere)
        for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "HOME"}) {
            const char* old = std::getenv(name);
            savedEnv.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            fs::create_directories(elsewhere / name);
            setenv(name, (elsewhere / name).c_str(), 1);
        }
    const mode_t savedMask = umask(0); // as loose as a player's may be
    {
        testsupport::VirtualTime time;
        WebStage s;
        s.web->loadHTMLString("<script>localStorage.setItem('best', '12');</script><p>kept</p>",
                              "file://" + s.dir.string() + "/");
        ASSERT_TRUE(testsupport::runMainUntil([&] { return s.recorder.finished > 0; }));
        EXPECT_EQ(s.web->stringByEvaluatingJavaScript("localStorage.getItem('best')"), "12");
        // With no page shown the processes end, writing what they keep as they go.
        s.web->setHidden(true);
        time.runFor(WebView::kProcessIdleTime + 1);
        ASSERT_TRUE(testsupport::runMainUntil([] { return childProcesses("WebKit") == 0; }));
    }
    umask(savedMask);
    for (const auto& [name, value] : savedEnv) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }

    const fs::path data = fs::path(plat::Paths::home()) / "WebKit";
    const fs::path cache = fs::path(plat::Paths::caches()) / "WebKit";
    ASSERT_TRUE(fs::exists(data));
    EXPECT_FALSE(fs::is_empty(data)) << "the engine kept nothing in the game's data folder";
    std::vector<std::string> loose;
    for (const fs::path& root : {data, cache})
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            struct stat st {};
            if (lstat(entry.path().c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 077) != 0)
                loose.push_back(entry.path().string());
        }
    EXPECT_TRUE(loose.empty()) << loose.size() << " open to others, the first " << loose.front();
    if (startsHere) {
        std::vector<std::string> outside;
        for (const auto& entry : fs::recursive_directory_iterator(elsewhere))
            if (!entry.is_directory())
                outside.push_back(entry.path().string());
        EXPECT_TRUE(outside.empty()) << outside.size() << " written outside, the first " << outside.front();
    }
}

} // namespace

TEST(WebViewTest, RefusedEditingActionsNeverReachThePageAndTheCacheModelFollowsTheDefaults) {
    using plat::ui::EditingAction;
    WebStage s;
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    defaults.setInteger(WebView::kCacheModelKey, 2);
    s.web->loadHTMLString("<html><body><input id='f' value='keep me'></body></html>", "");
    ASSERT_TRUE(pumpUntil([&] { return s.recorder.finished > 0; }));
    EXPECT_EQ(WebView::cacheModel(), 2);
    const std::string select = "var f=document.getElementById('f');f.focus();f.select();'ok'";
    const std::string value = "document.getElementById('f').value";
    ASSERT_EQ(s.web->stringByEvaluatingJavaScript(select), "ok");

    s.web->setEditingActionFilter([](EditingAction a) { return a != EditingAction::Cut; });
    EXPECT_FALSE(s.web->canPerformAction(EditingAction::Cut));
    EXPECT_TRUE(s.web->canPerformAction(EditingAction::SelectAll));
    EXPECT_FALSE(s.web->performEditingAction(EditingAction::Cut));
    EXPECT_EQ(s.web->stringByEvaluatingJavaScript(value), "keep me");

    // Allowed, the same cut takes the text out of the field.
    s.web->setEditingActionFilter({});
    ASSERT_EQ(s.web->stringByEvaluatingJavaScript(select), "ok");
    EXPECT_TRUE(s.web->performEditingAction(EditingAction::Cut));
    EXPECT_TRUE(pumpUntil([&] { return s.web->stringByEvaluatingJavaScript(value).empty(); }));

    defaults.setInteger(WebView::kCacheModelKey, 0);
    s.recorder.finished = 0;
    s.web->loadHTMLString("<html><body>again</body></html>", "");
    ASSERT_TRUE(pumpUntil([&] { return s.recorder.finished > 0; }));
    EXPECT_EQ(WebView::cacheModel(), 0);
    defaults.removeObjectForKey(WebView::kCacheModelKey);
}

namespace {

constexpr const char* kSignalChild = "PINGPONG_TEST_WEB_SIGNAL_CHILD";
volatile sig_atomic_t gFrameReports = 0;
void countFrameReport(int) {
    gFrameReports = gFrameReports + 1;
}

} // namespace

// The game answers SIGUSR1 with its frame count (a measurement sends it from outside). A page
// started in a process that does so leaves standard error quiet, the page's own processes'
// included (the player would read any line there), and a SIGUSR1 from another process still
// reaches the game's handler. In a process of its own, where no engine ran yet: it starts once
// per process.
TEST(WebViewTest, APageStartsWithStandardErrorQuietAndTheGamesSignalStillItsOwn) {
    if (std::getenv(kSignalChild)) {
        char name[] = "/tmp/pingpong-web-stderr-XXXXXX";
        const int captured = mkstemp(name);
        ASSERT_GE(captured, 0);
        unlink(name);
        const int saved = dup(2);
        dup2(captured, 2); // the engine's processes, started from here, write there too
        plat::setLogThreshold(plat::LogLevel::Notice); // a player's start: diagnostics kept back
        struct sigaction ours {};
        ours.sa_handler = countFrameReport;
        sigemptyset(&ours.sa_mask);
        sigaction(SIGUSR1, &ours, nullptr);
        {
            WebStage s;
            s.load();
            EXPECT_EQ(s.web->stringByEvaluatingJavaScript("1 + 1"), "2");
            [[maybe_unused]] const ssize_t told = write(3, "loaded\n", 7);
            pumpUntil([] { return gFrameReports > 0; }); // the parent's signal
        }
        dup2(saved, 2);
        std::string report = "reports " + std::to_string(gFrameReports) + "\n";
        char buffer[4096];
        ssize_t n = 0;
        lseek(captured, 0, SEEK_SET);
        while ((n = read(captured, buffer, sizeof buffer)) > 0)
            report.append(buffer, static_cast<size_t>(n));
        [[maybe_unused]] const ssize_t written = write(3, report.data(), report.size());
        std::fflush(nullptr);
        _exit(0);
    }
    testsupport::SelfChild child = testsupport::spawnSelf({{kSignalChild, "1"}});
    ASSERT_GT(child.pid, 0);
    std::string report;
    char buffer[4096];
    bool signalled = false;
    for (ssize_t n; (n = read(child.reports, buffer, sizeof buffer)) > 0;) {
        report.append(buffer, static_cast<size_t>(n));
        if (!signalled && report.find("loaded\n") != std::string::npos)
            signalled = kill(child.pid, SIGUSR1) == 0;
    }
    close(child.reports);
    int status = 0;
    waitpid(child.pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << report;
    ASSERT_EQ(report.substr(0, 7), "loaded\n") << report;
    const std::string after = report.substr(7);
    EXPECT_EQ(after.substr(0, after.find('\n')), "reports 1") << report;
    const std::string standardError = after.substr(after.find('\n') + 1);
    EXPECT_EQ(standardError, "") << "said on standard error:\n" << standardError;
}
