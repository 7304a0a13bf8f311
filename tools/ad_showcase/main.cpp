// ad_showcase: fetches one ad of each kind asked for from an ad server, shows it through the
// presenter over a stand-in game screen, waits until it is displayed, clicks it (--click),
// closes it with its own close control, and prints one line per kind. With --screenshot DIR it
// writes DIR/<kind>.png of the displayed ad. The ad server is the loopback server of the tests,
// started in this process, unless `rz_endpoint URL` names another (with --app-id/--app-signature).
//
// Until the ad client can cache and show ads itself, the showcase asks for the ad with the
// networking layer's get request and hands the response to the web ad view and the presenter as
// the client will; the template page is built from the response's own elements.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ShowcaseSupport.h"
#include "MoreAppsShowcase.h"
#include "ads/net/RZClientContext.h"
#include "ads/net/RZHTTPAPIRequest.h"
#include "ads/net/RZNetworkManager.h"
#include "ads/net/RZWebviewHTTPAPIRequest.h"
#include "ads/view/RZDefaultViewController.h"
#include "ads/view/RZPresentationHost.h"
#include "ads/view/RZTemplateSource.h"
#include "ads/view/RZWebVideoView.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/RunLoop.h"
#include "platform/gfx/GLSurface.h"
#include "platform/gfx/Image.h"
#include "platform/ui/Font.h"
#include "platform/ui/Label.h"
#include "platform/ui/Screen.h"
#include "platform/ui/WebView.h"
#include "platform/ui/Window.h"
#include "support/AdServer.h"
#include "NativeShowcase.h"

namespace {

using showcase::Impression;
using showcase::pumpFor;
using showcase::pumpUntil;

constexpr const char* kUsage =
    "usage: ad_showcase [--kinds k1,k2,...] [--click] [--screenshot DIR] [--headless]\n"
    "                   [rz_endpoint URL --app-id ID --app-signature SIG]\n"
    "kinds: interstitial, rewarded, video (web template ads); more-apps, more-apps-button;\n"
    "       native, native-video, native-portrait, native-video-portrait (native interstitials)\n";
constexpr const char* kDefaultSignature = "0123456789abcdef0123456789abcdef01234567";

// Where the presented ad's panel and close control sit (the template's layout).
constexpr double kPanelX = 212, kPanelY = 134, kPanelW = 600, kPanelH = 500, kClose = 60;

struct Options {
    std::vector<std::string> kinds{"interstitial", "rewarded", "video"};
    bool click = false, headless = false;
    std::optional<std::string> screenshotDir, endpoint;
    std::string appId = "app-showcase", appSignature = kDefaultSignature;
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc)
                return std::nullopt;
            return std::string(argv[++i]);
        };
        if (a == "--click") {
            o.click = true;
        } else if (a == "--headless") {
            o.headless = true;
        } else if (a == "--kinds" || a == "--screenshot" || a == "rz_endpoint" || a == "--app-id" ||
                   a == "--app-signature") {
            auto v = next();
            if (!v || v->empty()) {
                std::cerr << "ad_showcase: " << a << " needs a value\n" << kUsage;
                return std::nullopt;
            }
            if (a == "--kinds") {
                o.kinds.clear();
                std::stringstream ss(*v);
                for (std::string k; std::getline(ss, k, ',');)
                    if (!k.empty())
                        o.kinds.push_back(k);
            } else if (a == "--screenshot") {
                o.screenshotDir = *v;
            } else if (a == "rz_endpoint") {
                o.endpoint = *v;
            } else if (a == "--app-id") {
                o.appId = *v;
            } else {
                o.appSignature = *v;
            }
        } else {
            std::cerr << "ad_showcase: unknown argument '" << a << "'\n" << kUsage;
            return std::nullopt;
        }
    }
    return o;
}

struct ShowcaseContext : ads::RZClientContext {
    std::string id, signature;
    std::optional<std::string> appId() const override { return id; }
    std::string appSignature() const override { return signature; }
    std::string webviewVersion() const override { return "v2"; }
};

struct ShowcaseHost : showcase::MoreAppsShowcaseHost {
    std::shared_ptr<plat::ui::Window> win;
    std::shared_ptr<plat::ui::View> window() const override { return win; }
    bool openExternalUrlPath(const std::optional<std::string>& url) override {
        std::cerr << "ad_showcase: would open " << url.value_or("(none)") << "\n";
        return true;
    }
};

std::string escapeHTML(const std::string& s) {
    std::string out;
    for (char c : s)
        out += c == '<'   ? "&lt;"
               : c == '>' ? "&gt;"
               : c == '&' ? "&amp;"
               : c == '"' ? "&quot;"
                          : std::string(1, c);
    return out;
}

// The template page: a panel with the ad's text, a video element for the video kinds, and a
// close cross in the panel's top right corner; it talks to the view through the bridge.
std::string templatePage(const plat::Value& webview, const std::string& adId) {
    std::string body;
    if (webview.is_object() && webview.contains("elements") && webview["elements"].is_array())
        for (const auto& e : webview["elements"])
            if (e.is_object() && e.value("type", "") == "html" && e.contains("value") &&
                e["value"].is_string())
                body += escapeHTML(e["value"].get<std::string>());
    std::ostringstream p;
    p << "<!doctype html><html><head><style>html,body{margin:0;height:100%;background:transparent;"
         "font-family:DejaVu Sans,sans-serif}"
      << "#ad{position:absolute;left:" << kPanelX << "px;top:" << kPanelY << "px;width:" << kPanelW
      << "px;height:" << kPanelH
      << "px;background:linear-gradient(#2a7be4,#0d3f8f);border-radius:18px;color:#fff;text-align:center}"
         "#ad h1{margin:90px 0 10px;font-size:40px}#ad p{font-size:22px}"
         "#install{margin:40px auto;width:260px;height:64px;line-height:64px;background:#34c759;"
         "border-radius:32px;font-size:28px}"
      << "#x{position:absolute;right:0;top:0;width:" << kClose << "px;height:" << kClose
      << "px;font-size:44px;line-height:" << kClose << "px}</style></head><body><div id='ad'>"
      << "<h1>Ping Pong Pro</h1><p>" << body << "</p><p>ad " << escapeHTML(adId)
      << "</p><div id='install'>Install</div><video id='v' playsinline></video><div "
         "id='x'>&#x2715;</div></div>"
         "<script>var Roriziviva={EventHandler:{handleNativeEvent:function(n,a){}}};"
         "var q=[],busy=false;function send(s){q.push(s);if(!busy)next();}"
         "function next(){if(!q.length){busy=false;return;}busy=true;"
         "location.href='rzsdk://eventhandler/eventtype/'+q.shift();setTimeout(next,60);}"
         "document.getElementById('ad').addEventListener('click',function(e){"
         "send(e.target.id==='x'?'close':'click');});"
         "send('show');send('tracking/event/start');</script></body></html>";
    return p.str();
}

struct ShowcaseTemplates : ads::RZTemplateSource {
    std::map<std::string, std::string> pages;
    ads::RZAdUnitData createTemplateForAd(const std::string& t, const std::string& adId,
                                          const plat::Value& data) override {
        ads::RZAdUnitData d;
        d.ID = "showcase_" + adId.substr(0, 32);
        d.metaData = plat::Value{{"template", t}};
        pages[d.ID] = templatePage(data, adId);
        return d;
    }
    bool isTemplateReady(const std::string& id) override { return pages.count(id) > 0; }
    bool isTemplateFailed(const std::string& id) override { return pages.count(id) == 0; }
    std::optional<std::string> getTemplateHTML(const std::string& id) override {
        auto it = pages.find(id);
        return it == pages.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    bool copyTemplateFiles(const std::string&, const std::string& path) override {
        return plat::Paths::createDirectories(path);
    }
    void removeAdTemplate(const ads::RZAdUnitData& d) override { pages.erase(d.ID); }
};

// A stand-in for the game behind the ad: a table with its lines.
std::shared_ptr<plat::ui::View> gameScreen() {
    auto floor = std::make_shared<plat::ui::View>(plat::Rect(0, 0, 1024, 768));
    floor->setBackgroundColor(plat::Color::rgba(0.85, 0.55, 0.25));
    auto table = std::make_shared<plat::ui::View>(plat::Rect(112, 184, 800, 400));
    table->setBackgroundColor(plat::Color::rgba(0.1, 0.5, 0.25));
    floor->addSubview(table);
    for (const plat::Rect& r :
         {plat::Rect(0, 0, 800, 6), plat::Rect(0, 394, 800, 6), plat::Rect(0, 0, 6, 400),
          plat::Rect(794, 0, 6, 400), plat::Rect(397, 0, 6, 400)}) {
        auto line = std::make_shared<plat::ui::View>(r);
        line->setBackgroundColor(plat::Color::white());
        table->addSubview(line);
    }
    auto title = std::make_shared<plat::ui::Label>(plat::Rect(0, 40, 1024, 60));
    title->setText("PING PONG");
    title->setTextAlignment(plat::ui::TextAlignment::Center);
    title->setTextColor(plat::Color::white());
    title->setFont(plat::ui::Font::boldSystemFontOfSize(48));
    floor->addSubview(title);
    return floor;
}

std::string showKind(const std::string& kind, const Options& options, plat::GLSurface& surface,
                     plat::ui::Window& window) {
    if (showcase::isNativeKind(kind))
        return showcase::showNativeKind(kind, options.click, options.screenshotDir, surface, window);
    int type;
    std::string path;
    if (kind == "interstitial") {
        type = ads::RZImpressionProtocol::Interstitial;
        path = "/webview/v2/interstitial/get";
    } else if (kind == "rewarded") {
        type = ads::RZImpressionProtocol::RewardedVideo;
        path = "/webview/v2/reward/get";
    } else if (kind == "video") {
        type = ads::RZImpressionProtocol::VideoInterstitial;
        path = "/webview/v2/interstitial/get";
    } else if (showcase::isMoreAppsKind(kind)) {
        return showcase::showMoreAppsKind(kind, options.screenshotDir, options.click, surface, window);
    } else {
        return "error: unknown kind";
    }

    // Ask the ad server for the ad.
    std::optional<plat::Value> response;
    std::string failure;
    ads::RZNetworkManager::shared().addAPIRequest(
        ads::RZWebviewHTTPAPIRequest::create(path),
        [&](const ads::RZHTTPAPIRequestPtr&, const ads::RZNetworkManager::Response&, const std::any& object) {
            if (const auto* v = std::any_cast<plat::Value>(&object))
                response = *v;
            else
                failure = "response is no dictionary";
        },
        [&](const ads::RZHTTPAPIRequestPtr&, const ads::RZNetworkManager::Response&, const std::any&,
            const plat::Error& error) { failure = error.localizedDescription(); });
    if (!pumpUntil(
            surface, [&] { return response || !failure.empty(); }, 20))
        return "error: the ad server did not answer";
    if (!response)
        return "error: " + failure;
    if (!response->contains("webview"))
        return "error: the response holds no web ad";

    auto view = ads::RZWebVideoView::create(plat::Rect(0, 0, 1024, 768));
    auto impression = std::make_shared<Impression>();
    impression->v = view;
    impression->kind = type;
    impression->context = *response;
    int ready = 0, displayed = 0, clicks = 0, closed = 0;
    std::optional<ads::RZHError> failed;
    view->setReadyToDisplayCallback([&](const plat::Value&) { ++ready; });
    view->setDisplayCallback([&](const plat::Value&) { ++displayed; });
    view->setClickCallback([&](const ads::RZHClick&) { ++clicks; });
    view->setCloseCallback([&] { ++closed; });
    view->setFailCallback([&](const ads::RZHError& e) { failed = e; });
    view->prepareWithResponse(*response);
    std::string line;
    if (!pumpUntil(
            surface, [&] { return ready > 0 || failed; }, 10) ||
        failed)
        return "error: " + (failed ? failed->message : std::string("not ready"));
    line = "cached";
    if (!ads::RZDefaultViewController::shared().displayInterstitial(*impression))
        return line + ", error: the presenter refused it" + (failed ? ": " + failed->message : "");
    if (!pumpUntil(
            surface, [&] { return displayed > 0 || failed; }, 20) ||
        failed)
        return line + ", error: " + (failed ? failed->message : std::string("never displayed"));
    line += ", displayed";
    // Let the entry animation end and the page's picture arrive.
    pumpFor(surface, 1.0);
    showcase::shoot(surface, options.screenshotDir, kind);
    auto tap = [&](plat::Point p) {
        window.handleTouch(1, plat::ui::TouchPhase::Began, p, plat::Clock::now());
        window.handleTouch(1, plat::ui::TouchPhase::Ended, p, plat::Clock::now() + 0.05);
    };
    if (options.click) {
        tap({kPanelX + kPanelW / 2, kPanelY + kPanelH - 120});
        if (!pumpUntil(
                surface, [&] { return clicks > 0 || failed; }, 10) ||
            failed)
            return line + ", error: the click never arrived";
        line += ", clicked";
    }
    tap({kPanelX + kPanelW - kClose / 2, kPanelY + kClose / 2});
    if (!pumpUntil(
            surface, [&] { return closed > 0 || failed; }, 10) ||
        failed)
        return line + ", error: " + (failed ? failed->message : std::string("its close control did nothing"));
    ads::RZDefaultViewController::shared().dismissInterstitial(impression, true);
    pumpUntil(
        surface, [&] { return impression->s == ads::RZImpressionProtocol::Dismissed; }, 5);
    return line + ", closed";
}

} // namespace

int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    if (!options)
        return 2;
    if (!options->headless && !std::getenv("DISPLAY")) {
        std::cerr << "ad_showcase: no display; run with --headless (web ads still need Xvfb)\n";
        return 2;
    }
    std::unique_ptr<testsupport::AdServer> server;
    std::string base;
    if (options->endpoint) {
        base = *options->endpoint;
    } else {
        server = std::make_unique<testsupport::AdServer>(options->appSignature);
        base = server->baseURL();
    }
    auto context = std::make_shared<ShowcaseContext>();
    context->id = options->appId;
    context->signature = options->appSignature;
    ads::RZClientContext::setShared(context);
    ads::RZHTTPAPIRequest::initEndpointOverride({"ad_showcase", "rz_endpoint", base});

    plat::Error error;
    auto surface = plat::GLSurface::create({options->headless, "Ad showcase", true}, &error);
    if (!surface) {
        std::cerr << "ad_showcase: " << error.localizedDescription() << "\n";
        return 1;
    }
    auto window = std::make_shared<plat::ui::Window>();
    plat::ui::Screen screen(*surface, window);
    window->addSubview(gameScreen());
    auto host = std::make_shared<ShowcaseHost>();
    host->win = window;
    ads::RZPresentationHost::setShared(host);
    ads::RZTemplateSource::setShared(std::make_shared<ShowcaseTemplates>());

    int failures = 0;
    for (const std::string& kind : options->kinds) {
        const std::string result = showKind(kind, *options, *surface, *window);
        std::cout << kind << ": " << result << std::endl;
        failures += result.find("error") != std::string::npos;
    }
    ads::RZDefaultViewController::purgeSharedInstance();
    ads::RZTemplateSource::setShared(nullptr);
    ads::RZPresentationHost::setShared(nullptr);
    ads::RZClientContext::setShared(nullptr);
    return failures ? 1 : 0;
}
