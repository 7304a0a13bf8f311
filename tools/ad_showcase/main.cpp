// ad_showcase: shows an integrator what the game's ad client does with an ad server. It starts
// the client as the game does, then for each kind asked for goes the client's whole road:
// cache, the host's did-cache callback, show, the server's own ad drawn by the client's views,
// the show request, video completion where it applies, a tap on the ad through the click flow
// (the click request and the ad's link, which is logged instead of handed to a browser) and
// the close control. It prints one line per step and ends non-zero on the first step of a kind
// that fails. The server is the one given by `rz_endpoint URL`, else a built-in loopback one:
// the controls it taps are found on the ad as drawn (ShowcaseTargets), whoever wrote it, and a
// step the ad gives no way to do is said and left out. SIGINT or SIGTERM ends the run at any
// step. Everything it writes goes under its home folder, never into the user's own folders.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "SessionBus.h"
#include "ShowcaseServer.h"
#include "ShowcaseSupport.h"
#include "ShowcaseTargets.h"
#include "TemporaryHome.h"
#include "ads/client/RZConfig.h"
#include "ads/client/RZHImpressionManager.h"
#include "ads/client/RZImpression.h"
#include "ads/client/Roriziviva.h"
#include "ads/client/RorizivivaDelegate.h"
#include "ads/net/RZHTTPAPIRequest.h"
#include "ads/net/RZLog.h"
#include "ads/net/RZRequestLoggingHelper.h"
#include "ads/net/RZVideoPrefetcher.h"
#include "ads/view/RZDefaultViewController.h"
#include "ads/view/RZHError.h"
#include "ads/view/RZNativeInterstitialView.h"
#include "ads/view/RZNativeMoreAppsView.h"
#include "ads/view/RZWebPage.h"
#include "ads/view/RZWebVideoView.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/RunLoop.h"
#include "platform/StandardStreams.h"
#include "platform/Thread.h"
#include "platform/UserDefaults.h"
#include "platform/gfx/GLSurface.h"
#include "platform/media/PlayerView.h"
#include "platform/net/URL.h"
#include "platform/ui/FindView.h"
#include "platform/ui/Font.h"
#include "platform/ui/Label.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Screen.h"
#include "platform/ui/StoreProductViewController.h"
#include "platform/ui/TableView.h"
#include "platform/ui/WebView.h"
#include "platform/ui/Window.h"

namespace {

namespace fs = std::filesystem;
using ads::Roriziviva;
using showcase::pumpFor;
using showcase::pumpUntil;

constexpr const char* kUsage =
    "usage: ad_showcase [--kinds K1,K2,...] [--no-click] [--screenshot DIR] [--headless]\n"
    "                   [--home DIR] [--no-webview] [--video FILE] [--video-gzip] [--cache-bytes N]\n"
    "                   [--server-log FILE] [--store URL]\n"
    "                   [rz_endpoint URL --app-id ID --app-signature SIG] [--help]\n"
    "Goes through the game's ad client for each kind: cache, show, the show request, the video's\n"
    "end (video kinds), a click through the click flow, close; one line per step.\n"
    "  --kinds        interstitial, video, rewarded, more-apps (default: all four)\n"
    "  --no-click     leave out the click\n"
    "  --screenshot   write DIR/<kind>.png of each ad shown (and DIR/<kind>-end.png after a video)\n"
    "  --headless     draw offscreen (web ads still need a display: run under xvfb-run -a)\n"
    "  --home         the folder for everything the client writes (default: a new temporary\n"
    "                 folder, removed at exit)\n"
    "  --no-webview   the built-in server answers native ads instead of web template ads\n"
    "  --video        the clip the built-in server serves for video ads\n"
    "  --video-gzip   the built-in server sends the clip gzip-compressed (its length unknown)\n"
    "  --cache-bytes  the cache budget the built-in server's configuration gives the client\n"
    "  --server-log   write the built-in server's requests to FILE as JSON\n"
    "  --store        where the store's product pages are: URL followed by an item's number\n"
    "                 (default: the store's own)\n"
    "  rz_endpoint    another ad server, with the application id (24 hex digits) and signature\n"
    "                 (40 hex digits) it expects\n";
constexpr const char* kAppId = "5c0ffee0ba11fa11ba11d00d";
constexpr const char* kAppSignature = "0d15ea5e0b5e55edcafe0ba11c0de5ca1ab1e000";
// A step's wait ends on its event; the bound only catches one that never comes, with room for a
// busy machine, where WebKit alone can take half a minute to start its web process.
constexpr double kStepSeconds = 120;

// A tap the ad does not take at once (a page answering late on a busy machine) is tried again,
// as a person would, this many times.
constexpr int kTaps = 4;
// A page fresh on screen may not have its controls yet: it is asked again for this long before
// the showcase says it names none.
constexpr double kNoControlSeconds = 10;
// The client's click error for a store page that could not be loaded.
constexpr uint64_t kStoreClickError = 3;

// The run's lines, on standard output (its complaints on standard error). Like the log's, a line
// the reader does not take now is dropped and counted, never waited for.
template <typename... Parts> void sayOn(plat::StandardStream stream, const Parts&... parts) {
    std::ostringstream text;
    (text << ... << parts);
    plat::printLine(stream, "%s", text.str().c_str());
}
template <typename... Parts> void sayOut(const Parts&... parts) {
    sayOn(plat::StandardStream::Output, parts...);
}
template <typename... Parts> void sayError(const Parts&... parts) {
    sayOn(plat::StandardStream::Error, parts...);
}

struct Options {
    std::vector<std::string> kinds{"interstitial", "video", "rewarded", "more-apps"};
    bool click = true, headless = false, webview = true, help = false, videoGzip = false;
    std::optional<int64_t> cacheBytes;
    std::optional<std::string> screenshotDir, endpoint, home, video, serverLog, store;
    std::string appId = kAppId, appSignature = kAppSignature;
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--no-click") {
            o.click = false;
        } else if (a == "--headless") {
            o.headless = true;
        } else if (a == "--no-webview") {
            o.webview = false;
        } else if (a == "--video-gzip") {
            o.videoGzip = true;
        } else if (a == "--kinds" || a == "--screenshot" || a == "rz_endpoint" || a == "--app-id" ||
                   a == "--app-signature" || a == "--home" || a == "--video" || a == "--server-log" ||
                   a == "--store" || a == "--cache-bytes") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                sayError("ad_showcase: ", a, " needs a value\n", kUsage);
                return std::nullopt;
            }
            const std::string v = argv[++i];
            if (a == "--kinds") {
                o.kinds.clear();
                std::stringstream ss(v);
                for (std::string k; std::getline(ss, k, ',');)
                    if (!k.empty())
                        o.kinds.push_back(k);
            } else if (a == "--screenshot") {
                o.screenshotDir = v;
            } else if (a == "rz_endpoint") {
                if (std::string why; !plat::net::URL::isServiceBase(v, &why)) {
                    sayError("ad_showcase: rz_endpoint: not an http or https URL: '", v, "' (", why, ")\n");
                    return std::nullopt;
                }
                o.endpoint = v;
            } else if (a == "--app-id") {
                o.appId = v;
            } else if (a == "--app-signature") {
                o.appSignature = v;
            } else if (a == "--home") {
                o.home = v;
            } else if (a == "--video") {
                o.video = v;
            } else if (a == "--cache-bytes") {
                char* end = nullptr;
                errno = 0;
                const long long bytes = std::strtoll(v.c_str(), &end, 10);
                if (*end != '\0' || bytes <= 0 || errno == ERANGE ||
                    !std::isdigit(static_cast<unsigned char>(v[0]))) {
                    sayError("ad_showcase: --cache-bytes: not a positive number of bytes: '", v, "'\n");
                    return std::nullopt;
                }
                o.cacheBytes = bytes;
            } else if (a == "--store") {
                if (std::string why; !plat::net::URL::isServiceBase(v, &why)) {
                    sayError("ad_showcase: --store: not an http or https URL: '", v, "' (", why, ")\n");
                    return std::nullopt;
                }
                o.store = v;
            } else {
                o.serverLog = v;
            }
        } else {
            sayError("ad_showcase: unknown argument '", a, "'\n", kUsage);
            return std::nullopt;
        }
    }
    for (const std::string& k : o.kinds)
        if (k != "interstitial" && k != "video" && k != "rewarded" && k != "more-apps") {
            sayError("ad_showcase: unknown kind '", k, "'\n", kUsage);
            return std::nullopt;
        }
    return o;
}

// Points the game's folders and every library's (WebKit, GStreamer, Mesa, fontconfig) at the
// home folder, before any of them has looked. Empty on failure, with the reason.
std::string prepareHome(const std::optional<std::string>& given, std::string& why) {
    std::error_code ec;
    std::string home;
    if (given) {
        home = fs::absolute(*given, ec).lexically_normal().string();
        if (ec || !plat::Paths::createDirectories(home, &why)) {
            if (why.empty())
                why = "cannot use '" + *given + "'";
            return {};
        }
    } else {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/ad_showcase-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            why = "cannot make a temporary folder from '" + pattern + "'";
            return {};
        }
        home = pattern;
    }
    for (const auto& [variable, folder] :
         {std::pair{"PINGPONG_HOME", "/app"}, std::pair{"XDG_DATA_HOME", "/data"},
          std::pair{"XDG_CACHE_HOME", "/cache"}, std::pair{"XDG_CONFIG_HOME", "/config"},
          std::pair{"XDG_STATE_HOME", "/state"}}) {
        const std::string path = home + folder;
        if (!plat::Paths::createDirectories(path, &why))
            return {};
        ::setenv(variable, path.c_str(), 1);
    }
    // Without a session's runtime folder the sound server's client library (the native video's
    // audio) makes one of its own in $TMPDIR and leaves it there: it gets one in the home.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); !runtime || !*runtime) {
        const std::string path = home + "/runtime";
        if (!plat::Paths::createDirectories(path, &why) || ::chmod(path.c_str(), 0700) != 0) {
            if (why.empty())
                why = "cannot make '" + path + "' private";
            return {};
        }
        ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    }
    return home;
}

std::optional<showcase::ShowcaseServer::Video> readVideo(const std::string& path, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        why = "cannot read the video '" + path + "'";
        return std::nullopt;
    }
    if (bytes.empty()) {
        why = "the video '" + path + "' is missing or empty";
        return std::nullopt;
    }
    const std::string ext = fs::path(path).extension().string();
    const std::string type = ext == ".mp4"                    ? "video/mp4"
                             : ext == ".ogv" || ext == ".ogg" ? "video/ogg"
                                                              : "video/webm";
    return showcase::ShowcaseServer::Video{std::move(bytes), type};
}

// The host's delegate: every callback, recorded in order.
class Delegate : public ads::RorizivivaDelegate {
public:
    struct Heard {
        std::string callback, location;
        uint64_t code = 0;
    };
    bool respondsTo(ads::RorizivivaCallback) const override { return true; }
    void didInitialize(bool ok) override { add("didInitialize", ok ? "YES" : "NO"); }
    void didCacheInterstitial(const std::string& l) override { add("didCache", l); }
    void didCacheRewardedVideo(const std::string& l) override { add("didCache", l); }
    void didCacheMoreApps(const std::string& l) override { add("didCache", l); }
    void didFailToLoadInterstitial(const std::string& l, uint64_t c) override { add("didFailToLoad", l, c); }
    void didFailToLoadRewardedVideo(const std::string& l, uint64_t c) override { add("didFailToLoad", l, c); }
    void didFailToLoadMoreApps(const std::string& l, uint64_t c) override { add("didFailToLoad", l, c); }
    void didFailToRecordClick(const std::string& l, uint64_t c) override {
        add("didFailToRecordClick", l, c);
    }
    void didDisplayInterstitial(const std::string& l) override { add("didDisplay", l); }
    void didDisplayRewardedVideo(const std::string& l) override { add("didDisplay", l); }
    void didDisplayMoreApps(const std::string& l) override { add("didDisplay", l); }
    void didClickInterstitial(const std::string& l) override { add("didClick", l); }
    void didClickRewardedVideo(const std::string& l) override { add("didClick", l); }
    void didClickMoreApps(const std::string& l) override { add("didClick", l); }
    void didCloseInterstitial(const std::string& l) override { add("didClose", l); }
    void didCloseRewardedVideo(const std::string& l) override { add("didClose", l); }
    void didCloseMoreApps(const std::string& l) override { add("didClose", l); }
    void didDismissInterstitial(const std::string& l) override { add("didDismiss", l); }
    void didDismissRewardedVideo(const std::string& l) override { add("didDismiss", l); }
    void didDismissMoreApps(const std::string& l) override { add("didDismiss", l); }
    void didCompleteRewardedVideo(const std::string& l, int32_t reward) override {
        add("didCompleteRewardedVideo", l, static_cast<uint64_t>(reward));
    }

    size_t mark() const { return heard.size(); }
    // The first callback of that name for the location since the mark.
    const Heard* since(size_t mark, const std::string& callback, const std::string& location) const {
        for (size_t i = mark; i < heard.size(); ++i)
            if (heard[i].callback == callback && heard[i].location == location)
                return &heard[i];
        return nullptr;
    }
    std::vector<Heard> heard;

private:
    void add(std::string callback, std::string location, uint64_t code = 0) {
        heard.push_back({std::move(callback), std::move(location), code});
    }
};

// Why the client failed each ad it could not load, as it told the host (any thread).
class Failures {
public:
    struct Failure {
        std::string location;
        uint64_t code = 0;
        std::string message;
    };
    void add(const std::string& location, const ads::RZHError& error) {
        std::lock_guard lock(mutex_);
        failures_.push_back({location, error.id, error.message});
    }
    // The last failure of the location.
    std::optional<Failure> last(const std::string& location) const {
        std::lock_guard lock(mutex_);
        for (auto it = failures_.rbegin(); it != failures_.rend(); ++it)
            if (it->location == location)
                return *it;
        return std::nullopt;
    }
    size_t mark() const {
        std::lock_guard lock(mutex_);
        return failures_.size();
    }
    // The first failure of the location since the mark.
    std::optional<Failure> since(size_t mark, const std::string& location) const {
        std::lock_guard lock(mutex_);
        for (size_t i = mark; i < failures_.size(); ++i)
            if (failures_[i].location == location)
                return failures_[i];
        return std::nullopt;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Failure> failures_;
};

// What the client's finished requests were: path and outcome, in order (main thread).
struct Requests {
    struct Result {
        std::string path, error;
    };
    std::vector<Result> results;
    const Result* since(size_t mark, const std::string& path) const {
        for (size_t i = mark; i < results.size(); ++i)
            if (results[i].path == path)
                return &results[i];
        return nullptr;
    }
    // The first get request since the mark whose path ends in `get` ("/reward/get" also names
    // "/webview/v2/reward/get"): another kind's re-cache may go out meanwhile.
    const Result* getSince(size_t mark, const std::string& get) const {
        for (size_t i = mark; i < results.size(); ++i) {
            const std::string& path = results[i].path;
            if (path.size() >= get.size() && path.compare(path.size() - get.size(), get.size(), get) == 0)
                return &results[i];
        }
        return nullptr;
    }
};

std::string outcome(const Requests::Result& r) {
    return r.error.empty() ? r.path : r.path + " failed: " + r.error;
}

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

// Whether every page and every playing video on screen has drawn its first picture: on a busy
// machine that comes well after the ad's display.
bool picturesDrawn(const plat::ui::View& view) {
    if (auto* web = dynamic_cast<const plat::ui::WebView*>(&view))
        return web->hasSnapshot();
    if (auto* video = dynamic_cast<const plat::media::PlayerView*>(&view); video && video->player())
        return video->drawnSerial() > 0;
    for (const auto& sub : view.subviews())
        if (!picturesDrawn(*sub))
            return false;
    return true;
}

// No view or layer animation runs: the ad's entrance (or the end screen's) is over.
bool settled() {
    return plat::ui::View::runningAnimationBlocks() == 0 && plat::ui::Layer::runningAnimations() == 0;
}

const char* signalName(int sig) {
    return sig == SIGINT ? "SIGINT" : "SIGTERM";
}

// One kind's road through the client.
class Road {
public:
    Road(const Options& options, plat::GLSurface& surface, const std::shared_ptr<plat::ui::Window>& window,
         Delegate& delegate, Requests& requests, const Failures& failures)
        : options_(options), surface_(surface), window_(window), delegate_(delegate), requests_(requests),
          failures_(failures) {}

    // True when every step went, or the server's ad could not be shown for a cause outside the
    // client (said, and the kind's other steps left out); each step printed as it ends.
    bool run(const std::string& kind) {
        kind_ = kind;
        location_ = kind == "interstitial" ? "Game Over"
                    : kind == "video"      ? showcase::kVideoLocation
                    : kind == "rewarded"   ? "Bonus Coins"
                                           : "Main Menu";
        clicked_ = false;
        tappedRow_.reset();
        shownAd_.reset();
        shownType_ = 0;
        toldByLook_.clear();
        outsideCause_ = false;
        const bool ok = cache() && show() && completeVideo() && click() && close();
        if (!ok && Roriziviva::isViewVisible()) {
            Roriziviva::dismissRorizivivaView();
            pumpFor(surface_, 1);
        }
        return ok || outsideCause_;
    }

private:
    void say(const std::string& line) const { sayOut(kind_, ": ", line); }
    // A step that did not go: its reason, or the stop a signal asked for (said once).
    bool fail(const std::string& why) const {
        if (const int sig = showcase::stopSignal.load()) {
            static bool said = false;
            if (!said)
                say(std::string("stopped by ") + signalName(sig));
            said = true;
            return false;
        }
        say("error: " + why);
        return false;
    }
    bool wait(const std::function<bool()>& done, double seconds = kStepSeconds) {
        return pumpUntil(surface_, done, seconds);
    }
    const Delegate::Heard* heard(size_t mark, const std::string& callback) const {
        return delegate_.since(mark, callback, location_);
    }
    // The client's reason for a failed load, when it gave one since the mark.
    std::string loadFailure(size_t mark) const {
        if (const auto* f = heard(mark, "didFailToLoad"))
            return "the client could not load the ad (load error " + std::to_string(f->code) + ")";
        return {};
    }
    // Ends the kind's road on the failed load the client reported since the mark: an error of the
    // client's, unless its cause lies outside the client (the server's clip, which this machine's
    // media engine cannot play, or the server's ad files, which could not be fetched), which is
    // named and ends the kind without an error.
    bool loadFailed(size_t mark) {
        const auto* heardFailure = heard(mark, "didFailToLoad");
        const auto failure = failures_.last(location_);
        if (heardFailure && failure && failure->code == heardFailure->code && outsideCause(*failure))
            return false;
        return fail(loadFailure(mark));
    }
    // Says why the ad cannot be shown when the client's failure has its cause outside the client.
    bool outsideCause(const Failures::Failure& failure) {
        constexpr std::string_view kVideoError = "loading video error: \n";
        if (std::string_view(failure.message).substr(0, kVideoError.size()) == kVideoError) {
            std::string why = failure.message.substr(kVideoError.size());
            why = why.substr(0, why.find(" (")); // the engine's reason, without its debugging detail
            say("not shown: the server's video cannot be played on this machine (the media engine: " +
                ads::RZLog::escapedExcerpt(why, 200) + ")");
        } else if (const auto video = videoKind() ? givenUpVideo(failure) : std::nullopt) {
            // The ad's clip did not come into the cache: the server's file is the cause.
            say("not shown: the server's video " + ads::RZLog::escapedExcerpt(video->first, 200) +
                " could not be kept (the client: " + ads::RZLog::escapedExcerpt(video->second, 200) +
                ", load error " + std::to_string(failure.code) + ")");
        } else if (failure.code == ads::RZLoadErrorAssetDownloadFailure) {
            // The ad's own files (its template's, its pictures) did not come from the server.
            say("not shown: the server's ad files could not be fetched (the client: " +
                ads::RZLog::escapedExcerpt(failure.message.empty() ? "no reason given" : failure.message,
                                           200) +
                ", load error " + std::to_string(failure.code) + ")");
        } else {
            return false;
        }
        outsideCause_ = true;
        return true;
    }
    // A native ad fails without its video when the clip did not come into the cache (too large
    // for it, say): the file the cache gave up in this run, with why, when there is one.
    static std::optional<std::pair<std::string, std::string>> givenUpVideo(const Failures::Failure& failure) {
        if (failure.code != ads::RZLoadErrorInternal)
            return std::nullopt;
        const auto videos = ads::RZVideoPrefetcher::shared().givenUp("videos");
        if (videos.empty())
            return std::nullopt;
        return videos.back();
    }
    // The ad failed after it was shown (its page never loaded, say), before the step waited for.
    bool failedAfterShow(const Failures::Failure& failure) {
        if (outsideCause(failure))
            return false;
        return fail("the ad failed after it was shown (load error " + std::to_string(failure.code) + ": " +
                    ads::RZLog::escapedExcerpt(failure.message, 200) + ")");
    }
    bool interstitial() const { return kind_ == "interstitial" || kind_ == "video"; }

    bool cache() {
        const size_t mark = delegate_.mark(), sent = requests_.results.size();
        if (interstitial())
            Roriziviva::cacheInterstitial(location_);
        else if (kind_ == "rewarded")
            Roriziviva::cacheRewardedVideo(location_);
        else
            Roriziviva::cacheMoreApps(location_);
        if (!wait([&] { return heard(mark, "didCache") || heard(mark, "didFailToLoad"); }))
            return fail("no did-cache callback in " + std::to_string(int(kStepSeconds)) + " s");
        if (!heard(mark, "didCache"))
            return loadFailed(mark);
        const Requests::Result* get = requests_.getSince(sent, interstitial()        ? "/interstitial/get"
                                                               : kind_ == "rewarded" ? "/reward/get"
                                                                                     : "/more/get");
        say("cached at \"" + location_ + "\"" + (get ? " (" + outcome(*get) + ")" : ""));
        return true;
    }

    bool show() {
        const size_t mark = delegate_.mark(), sent = requests_.results.size(), failed = failures_.mark();
        markAtShow_ = mark;
        sentAtShow_ = sent;
        if (interstitial())
            Roriziviva::showInterstitial(location_);
        else if (kind_ == "rewarded")
            Roriziviva::showRewardedVideo(location_);
        else
            Roriziviva::showMoreApps(location_);
        if (!wait([&] { return heard(mark, "didDisplay") || heard(mark, "didFailToLoad"); }))
            return fail("never displayed");
        if (!heard(mark, "didDisplay"))
            return loadFailed(mark);
        findShownViews();
        const std::string drawnBy = web_      ? "the web template view"
                                    : native_ ? "the native interstitial view"
                                    : list_   ? "the native more-apps view"
                                              : "";
        if (drawnBy.empty())
            return fail("displayed, but no ad view is on screen");
        noteWhatIsShown();
        say("shown in " + drawnBy);
        const std::string showPath = interstitial()        ? "/interstitial/show"
                                     : kind_ == "rewarded" ? "/reward/show"
                                                           : "/more/show";
        // A native video may ask first whether to play, and reports its display only then. The ad
        // may fail meanwhile (its page's files never came): that ends the wait.
        const auto failure = [&] { return failures_.since(failed, location_); };
        if (!wait([&] { return requests_.since(sent, showPath) != nullptr || confirming() || failure(); }))
            return fail("no show request " + showPath + " went");
        if (!requests_.since(sent, showPath) && failure())
            return failedAfterShow(*failure());
        if (confirming() && !confirm())
            return false;
        if (!wait([&] { return requests_.since(sent, showPath) != nullptr || failure(); }))
            return fail("no show request " + showPath + " went");
        if (!requests_.since(sent, showPath))
            return failedAfterShow(*failure());
        const auto* shown = requests_.since(sent, showPath);
        if (!shown->error.empty())
            return fail("show request " + outcome(*shown));
        say("show request sent (" + outcome(*shown) + ")");
        if (!options_.screenshotDir)
            return true;
        if (auto player = plat::ui::findView<plat::media::PlayerView>(window_); player && player->player())
            return shootPlaying(*player);
        // The entry animation over and the pages drawn before the picture; a page's own entrance
        // gets a moment more.
        if (!wait([&] { return settled() && picturesDrawn(*window_); }))
            return fail("the ad's entrance never ended");
        pumpFor(surface_, 0.5);
        showcase::shoot(surface_, options_.screenshotDir, kind_);
        return true;
    }

    // The views of the ad the client says it shows: another ad's view may still be on its way
    // out. The more-apps list, and a shown ad without a view of its own, are found on screen.
    void findShownViews() {
        const auto shownAd =
            std::dynamic_pointer_cast<ads::RZImpression>(Roriziviva::sharedRoriziviva()->visibleImpression());
        const auto view = shownAd ? shownAd->view() : nullptr;
        web_ = std::dynamic_pointer_cast<ads::RZWebVideoView>(view);
        native_ = std::dynamic_pointer_cast<ads::RZNativeInterstitialView>(view);
        if (!web_ && !native_) {
            web_ = plat::ui::findView<ads::RZWebVideoView>(window_);
            native_ = plat::ui::findView<ads::RZNativeInterstitialView>(window_);
        }
        list_ = plat::ui::findView<ads::RZNativeMoreAppsView>(window_);
    }
    bool adViewOnScreen() const {
        return plat::ui::findView<ads::RZWebVideoView>(window_) ||
               plat::ui::findView<ads::RZNativeInterstitialView>(window_) ||
               plat::ui::findView<ads::RZNativeMoreAppsView>(window_);
    }

    // What the client says the shown ad is, whatever the step's name: its kind, and whether it
    // plays a video (a native view with a clip, or a web page of a video kind).
    void noteWhatIsShown() {
        const auto shownAd =
            std::dynamic_pointer_cast<ads::RZImpression>(Roriziviva::sharedRoriziviva()->visibleImpression());
        shownType_ = shownAd ? shownAd->type() : 0;
        shownAd_ = shownAd;
        if (native_)
            videoShown_ = native_->mediaType == ads::RZNativeInterstitialView::Video;
        else
            videoShown_ = web_ && (shownType_ == ads::RZImpressionTypeVideoInterstitial ||
                                   shownType_ == ads::RZImpressionTypeRewardedVideo);
    }

    // A native video's picture is taken at a frame drawn while the clip still plays, once the
    // entry animation is over: a fixed pause could outlast a short clip on a busy machine, where
    // the clip may even end first. The picture is then left out, and the run goes on.
    bool shootPlaying(const plat::media::PlayerView& player) {
        if (!wait([&] { return plat::ui::View::runningAnimationBlocks() == 0 && picturesDrawn(*window_); }))
            return fail("the video's first frame was never drawn");
        const uint64_t settled = player.drawnSerial();
        const auto& video = *player.player();
        if (!wait([&] { return player.drawnSerial() > settled || video.ended(); }))
            return fail("the video stopped drawing its frames");
        if (video.ended()) {
            say("picture left out: the video ended before a frame of it was drawn after the entrance");
            return true;
        }
        showcase::shoot(surface_, options_.screenshotDir, kind_);
        return true;
    }

    bool videoKind() const { return kind_ == "video" || kind_ == "rewarded"; }

    // A native video showing its confirmation step, settled.
    bool confirming() const {
        return native_ && native_->state == ads::RZNativeInterstitialView::Confirming && settled();
    }

    // Says yes on the confirmation step, once its picture is taken.
    bool confirm() {
        showcase::shoot(surface_, options_.screenshotDir, kind_ + "-confirmation");
        const auto at = showcase::tapPoint(*window_, *native_->videoConfirmationButton);
        if (!at)
            return fail("the video asks to be confirmed, but its button cannot be tapped");
        tap(*at);
        say("video confirmed on its confirmation step");
        return true;
    }

    bool completeVideo() {
        if (!videoKind())
            return true;
        if (!videoShown_) {
            say("no video end to wait for: the server's ad here is no video");
            return true;
        }
        // Counted from the show: a short clip may end before the show request is answered.
        const auto complete = [&] { return requests_.since(sentAtShow_, "/api/video-complete"); };
        if (!wait([&] { return complete() != nullptr || heard(markAtShow_, "didFailToLoad"); }))
            return fail("the video never reached its end");
        if (!complete())
            return loadFailed(markAtShow_);
        std::string line = "video complete";
        if (kind_ == "rewarded") {
            const auto* reward = heard(markAtShow_, "didCompleteRewardedVideo");
            if (!reward)
                return fail("the video ended, but no reward was paid");
            line += ", reward " + std::to_string(reward->code);
        }
        if (!complete()->error.empty())
            return fail("video complete request " + outcome(*complete()));
        say(line + " (" + outcome(*complete()) + ")");
        // The end screen's own animations over before its picture.
        pumpFor(surface_, 0.3);
        wait([] { return settled(); }, 10);
        showcase::shoot(surface_, options_.screenshotDir, kind_ + "-end");
        return true;
    }

    void tap(plat::Point p) {
        static long id = 1;
        ++id;
        window_->handleTouch(id, plat::ui::TouchPhase::Began, p, plat::Clock::now());
        pumpFor(surface_, 0.05);
        window_->handleTouch(id, plat::ui::TouchPhase::Ended, p, plat::Clock::now());
    }

    // Taps where `where` says (again while `taken` does not come, kTaps times at most, the page
    // asked anew each time); false when the ad gave no place to tap (`missing` says why).
    bool tapUntil(const std::function<std::optional<plat::Point>()>& where,
                  const std::function<bool()>& taken, double perTap, std::string& missing) {
        for (int taps = 0; taps < kTaps && !taken(); ++taps) {
            const auto at = where();
            if (!at) {
                if (missing.empty())
                    missing = "nowhere to tap";
                return false;
            }
            tap(*at);
            wait(taken, perTap);
            if (showcase::stopRequested())
                return false;
        }
        return true;
    }

    // What the page answered when asked where its controls are.
    struct PageAnswer {
        enum Outcome { None, Targets, NoAnswer, Unreadable } outcome = None;
        std::optional<showcase::PageTargets> targets;
        std::string text; // what came back, when it could not be read
    };

    // The page's close or click control, asked of the page until it shows (a close control may
    // come only after a while, or at the video's end, and a page fresh on screen may name none
    // yet): nothing when the page named none in kNoControlSeconds, never answered, or gave an
    // answer that could not be read; `missing` says which.
    std::optional<showcase::PageTarget> pageTarget(bool close, std::string& missing) {
        const char* control = close ? "its close control" : "its click control";
        std::optional<showcase::PageTarget> found;
        PageAnswer last;
        std::optional<double> namedNoneSince;
        const bool ended = wait(
            [&] {
                last = askPage();
                found.reset();
                if (last.outcome == PageAnswer::Targets)
                    found = close ? last.targets->close : last.targets->click;
                if (found)
                    return found->visible;
                if (last.outcome != PageAnswer::Targets)
                    return false;
                const double now = plat::Clock::now();
                if (!namedNoneSince)
                    namedNoneSince = now;
                return now - *namedNoneSince >= kNoControlSeconds;
            },
            kStepSeconds / 2);
        if (found && !found->visible) {
            missing = std::string(control) + " (" + found->what + ") never showed";
            return std::nullopt;
        }
        if (found)
            return found;
        if (last.outcome == PageAnswer::Targets || (!ended && namedNoneSince))
            missing =
                close ? "the page names no element that closes it" : "the page names no element that clicks";
        else if (last.outcome == PageAnswer::Unreadable)
            missing = "the page's answer about " + std::string(control) + " could not be read (" +
                      last.text.substr(0, 80) + ")";
        else
            missing = "the page did not answer when asked for " + std::string(control);
        return std::nullopt;
    }

    PageAnswer askPage() {
        PageAnswer answer;
        ads::RZWebPage* page = web_ ? web_->page() : nullptr;
        if (!page) {
            answer.outcome = PageAnswer::NoAnswer;
            return answer;
        }
        struct Reply {
            bool done = false;
            std::optional<std::string> text;
        };
        auto reply = std::make_shared<Reply>();
        page->evaluateJavaScript(showcase::pageTargetsScript(),
                                 [reply](std::optional<std::string> result, std::optional<std::string>) {
                                     reply->text = std::move(result);
                                     reply->done = true;
                                 });
        if (!wait([&] { return reply->done; }, plat::ui::WebView::kScriptTimeout * 2) || !reply->text) {
            answer.outcome = PageAnswer::NoAnswer;
            return answer;
        }
        answer.targets = showcase::parsePageTargets(*reply->text);
        answer.outcome = answer.targets ? PageAnswer::Targets : PageAnswer::Unreadable;
        if (!answer.targets)
            answer.text = *reply->text;
        return answer;
    }

    // Where to tap on the page for its control, in the window; says how it was found when the
    // page named no element for it.
    std::optional<plat::Point> onPage(bool close, std::string& missing) {
        const auto target = pageTarget(close, missing);
        if (!target)
            return std::nullopt;
        if (target->byLook && !toldByLook_.count(close)) {
            toldByLook_.insert(close);
            say(std::string("the page names no element that ") + (close ? "closes it" : "clicks") +
                "; tapping what looks like one (" + target->what + ")");
        }
        return web_->page()->view()->convertPointToView(target->at, nullptr);
    }

    // A row of the list that lies wholly in view, at a point that lands on it.
    std::optional<plat::Point> onRow() {
        auto& table = list_->tableView();
        const plat::Rect visible = table.convertRectToView(table.bounds(), nullptr);
        for (plat::ui::TableViewCell* cell : table.visibleCells()) {
            const plat::Rect r = cell->convertRectToView(cell->bounds(), nullptr);
            if (r.height() < 1 || r.minY() < visible.minY() || r.maxY() > visible.maxY())
                continue;
            if (auto at = showcase::tapPoint(*window_, *cell)) {
                if (auto row = table.indexPathForRowAtPoint(table.convertPointFromView(*at, nullptr)))
                    tappedRow_ = static_cast<size_t>(row->row);
                return at;
            }
        }
        return std::nullopt;
    }

    bool click() {
        if (!options_.click)
            return true;
        const size_t mark = delegate_.mark(), sent = requests_.results.size();
        const size_t opened = plat::Application::sharedApplication().openedURLs().size();
        // What the end of a video brings on screen settles first: a view still fading in may
        // not take the tap yet, and a busy machine stretches the frames of its animation.
        if (!wait([] { return settled(); }))
            return fail("the screen never settled for the tap");
        const auto taken = [&] { return heard(mark, "didClick") || heard(mark, "didFailToRecordClick"); };
        std::string missing;
        std::function<std::optional<plat::Point>()> where;
        if (web_)
            where = [&] { return onPage(false, missing); };
        else if (native_)
            where = [&] { return showcase::tapPoint(*window_, *native_->adUnit); };
        else
            where = [&] { return onRow(); };
        // A page takes a click only shortly after the touch; the client's own views at once.
        if (!tapUntil(where, taken, web_ ? 5 * ads::RZWebVideoView::kClickWindow : kStepSeconds / kTaps,
                      missing)) {
            if (showcase::stopRequested())
                return fail("");
            say("click left out: " + missing);
            return true;
        }
        if (!taken())
            return fail("the tap on the ad was not taken as a click");
        if (const auto* f = heard(mark, "didFailToRecordClick"); f && f->code != kStoreClickError)
            return fail("the click failed (click error " + std::to_string(f->code) + ")");
        clicked_ = true;
        if (!wait([&] { return requests_.since(sent, "/api/click") != nullptr; }))
            return fail("clicked, but no /api/click went");
        const auto* request = requests_.since(sent, "/api/click");
        if (!request->error.empty())
            return fail("click request " + outcome(*request));
        auto* facade = Roriziviva::sharedRoriziviva();
        if (!wait([&] {
                return plat::Application::sharedApplication().openedURLs().size() > opened ||
                       heard(mark, "didFailToRecordClick") || facade->appSheetVisible();
            }))
            return fail("clicked, but the ad's link was never opened");
        if (const auto* f = heard(mark, "didFailToRecordClick")) {
            if (f->code != kStoreClickError)
                return fail("the ad's link could not be opened (click error " + std::to_string(f->code) +
                            ")");
            // The store is another service: a page this machine cannot reach is no fault of the
            // client's.
            say("clicked (" + outcome(*request) +
                "), but its store page cannot be shown here: " + storePageFailure());
            return true;
        }
        if (facade->appSheetVisible()) {
            const auto sheet = facade->storeProductViewController();
            say("clicked (" + outcome(*request) +
                "), store page shown: " + (sheet ? sheet->productURL() : std::string("(gone)")));
            facade->productViewControllerFinished();
            if (!wait([&] { return !facade->appSheetVisible(); }))
                return fail("the store page never closed");
            return true;
        }
        say("clicked (" + outcome(*request) +
            "), link opened: " + plat::Application::sharedApplication().openedURLs().back());
        return true;
    }

    // The store id the click went to: the tapped row's, or the shown ad's.
    std::string clickedStoreId() const {
        const auto text = [](const plat::Value& v, const char* key) {
            if (!v.is_object() || !v.contains(key))
                return std::string();
            const plat::Value& id = v[key];
            return id.is_string() ? id.get<std::string>() : id.is_number() ? id.dump() : std::string();
        };
        if (list_ && tappedRow_ && *tappedRow_ < list_->cells().size())
            return text(list_->cells()[*tappedRow_].fields, "itunes_id");
        auto shown = shownAd_.lock();
        return shown ? text(shown->responseContext(), "itunes_id") : std::string();
    }

    // Why the store's page of the click cannot be had here, as the store stand-in tells when it
    // is asked for that page itself.
    std::string storePageFailure() {
        const std::string id = clickedStoreId();
        using Sheet = plat::ui::StoreProductViewController;
        const auto url = Sheet::pageURL({{Sheet::kITunesItemIdentifier, id}});
        if (id.empty() || !url)
            return "the store's page could not be loaded (click error " + std::to_string(kStoreClickError) +
                   ")";
        auto sheet = std::make_shared<Sheet>();
        struct Load {
            bool done = false;
            std::string why;
        };
        auto load = std::make_shared<Load>();
        sheet->loadProduct({{Sheet::kITunesItemIdentifier, id}},
                           [load](bool loaded, const std::optional<plat::Error>& error) {
                               load->done = true;
                               if (!loaded)
                                   load->why = error ? error->localizedDescription() : "it did not load";
                           });
        wait([&] { return load->done; }, Sheet::kLoadTimeout + 5);
        sheet->cancelLoad();
        const std::string what = "the page of store item " + id + " (" + *url + ")";
        if (!load->done)
            return what + " does not answer from this machine";
        if (!load->why.empty())
            return what + " cannot be loaded from this machine: " + load->why;
        return what + " did not load when the client asked for it (click error " +
               std::to_string(kStoreClickError) + ")";
    }

    bool close() {
        size_t mark = delegate_.mark();
        if (clicked_ && shownType_ == ads::RZImpressionTypeInterstitial) {
            // A click on an interstitial dismisses it; the client caches the location again after
            // the show, and that one is closed with its own control.
            if (!wait([&] { return !Roriziviva::isViewVisible(); }))
                return fail("the click did not dismiss the interstitial");
            say("dismissed by the click");
            if (!wait([&] { return heard(markAtShow_, "didCache") || heard(markAtShow_, "didFailToLoad"); }))
                return fail("not cached again after the show");
            if (!heard(markAtShow_, "didCache"))
                return loadFailed(markAtShow_);
            say("cached again after the show");
            // The dismissed ad leaves the screen first: its page, fading out, is no longer the ad
            // whose close is tapped (a busy machine stretches its exit).
            if (!wait([&] { return !adViewOnScreen(); }))
                return fail("the dismissed interstitial never left the screen");
            mark = delegate_.mark();
            Roriziviva::showInterstitial(location_);
            if (!wait([&] { return heard(mark, "didDisplay") || heard(mark, "didFailToLoad"); }))
                return fail("never displayed again");
            if (!heard(mark, "didDisplay"))
                return loadFailed(mark);
            findShownViews();
            noteWhatIsShown();
            if (!wait([&] { return settled() && picturesDrawn(*window_); }))
                return fail("the ad's entrance never ended");
            say("shown again");
        }
        mark = delegate_.mark();
        const auto closed = [&] { return heard(mark, "didClose") != nullptr; };
        std::string missing;
        std::function<std::optional<plat::Point>()> where;
        if (web_) {
            where = [&] { return onPage(true, missing); };
        } else if (native_) {
            where = [&]() -> std::optional<plat::Point> {
                if (!wait([&] {
                        return native_->closeButton->alpha() == 1 &&
                               native_->closeButton->isUserInteractionEnabled();
                    })) {
                    missing = "its close button never appeared";
                    return std::nullopt;
                }
                return showcase::tapPoint(*window_, *native_->closeButton);
            };
        } else {
            where = [&]() -> std::optional<plat::Point> {
                plat::ui::View* button = list_->viewWithAccessibilityIdentifier("rzMoreAppsCloseButton");
                return button ? showcase::tapPoint(*window_, *button) : std::nullopt;
            };
        }
        if (!tapUntil(where, closed, kStepSeconds / kTaps, missing)) {
            if (showcase::stopRequested())
                return fail("");
            // The ad gives no way to close it: the host's dismissal ends it, as the game would.
            say("no close control to tap (" + missing + "): dismissed by the host instead");
            Roriziviva::dismissRorizivivaView();
        }
        if (!wait(closed))
            return fail("its close control did not close it");
        if (!wait([&] { return !Roriziviva::isViewVisible() && !adViewOnScreen(); }))
            return fail("closed, but its view stayed on screen");
        say("closed");
        return true;
    }

    const Options& options_;
    plat::GLSurface& surface_;
    std::shared_ptr<plat::ui::Window> window_;
    Delegate& delegate_;
    Requests& requests_;
    std::string kind_, location_;
    size_t markAtShow_ = 0, sentAtShow_ = 0;
    std::shared_ptr<ads::RZWebVideoView> web_;
    std::shared_ptr<ads::RZNativeInterstitialView> native_;
    std::shared_ptr<ads::RZNativeMoreAppsView> list_;
    bool clicked_ = false;    // the kind's click was taken
    bool videoShown_ = false; // the ad shown plays a video
    int shownType_ = 0;       // the kind of ad the client says it shows
    std::weak_ptr<ads::RZImpression> shownAd_;
    const Failures& failures_;
    bool outsideCause_ = false;       // the kind's ad could not be shown for a cause outside the client
    std::optional<size_t> tappedRow_; // of the list
    std::set<bool> toldByLook_;       // close (true) or click found by look, said once per kind
};

// Nothing of the run may write in its home once the run is over: the client hears that the
// application ends (and keeps what it keeps), the web engine's processes end and are waited
// for, background work gets a moment to end, and the preferences are written now.
void finish(plat::GLSurface& surface) {
    if (Roriziviva::isViewVisible())
        Roriziviva::dismissRorizivivaView();
    plat::Application::sharedApplication().terminate();
    bool told = false; // the termination's own turn of the main loop has run
    plat::RunLoop::main().perform([&told] { told = true; });
    while (!told) {
        plat::RunLoop::main().runOnce(0.01);
        surface.present();
    }
    // A stop asked for by a signal has 10 s in all (see stopOnSignals).
    const double engineSeconds = showcase::stopRequested() ? 5 : 30;
    if (!plat::ui::WebView::endEngine(engineSeconds))
        sayError("ad_showcase: the web engine's processes did not end in ", engineSeconds, " s\n");
    plat::Clock::drainBusy(2);
    plat::UserDefaults::resetStandardUserDefaults();
}

int run(const Options& options) {
    std::string why;
    std::optional<showcase::ShowcaseServer::Video> video;
    const char* builtClip =
#ifdef PINGPONG_SHOWCASE_CLIP
        PINGPONG_SHOWCASE_CLIP;
#else
        nullptr;
#endif
    if (!options.endpoint && (options.video || builtClip)) {
        video = readVideo(options.video ? *options.video : builtClip, why);
        if (!video) {
            sayError("ad_showcase: ", why, "\n");
            return 2;
        }
        video->gzip = options.videoGzip;
    }
    std::unique_ptr<showcase::ShowcaseServer> server;
    std::string base;
    if (options.endpoint) {
        base = *options.endpoint;
    } else {
        server = std::make_unique<showcase::ShowcaseServer>(options.appSignature, options.webview,
                                                            std::move(video));
        if (options.cacheBytes)
            server->setCacheBytes(*options.cacheBytes);
        base = server->baseURL();
    }
    ads::RZHTTPAPIRequest::initEndpointOverride(
        {"ad_showcase", ads::RZHTTPAPIRequest::kEndpointOverrideKey, base});

    plat::Error error;
    auto surface = plat::GLSurface::create({options.headless, "Ad showcase", true}, &error);
    if (!surface) {
        sayError("ad_showcase: ", error.localizedDescription(), "\n");
        return 1;
    }
    auto window = std::make_shared<plat::ui::Window>();
    plat::ui::Screen screen(*surface, window);
    window->addSubview(gameScreen());
    window->makeKeyWindow();
    // Links are logged, never handed to the desktop's browser.
    plat::Application::sharedApplication().setURLOpener(std::string());
    if (options.store)
        plat::ui::StoreProductViewController::setPageBase(*options.store);

    Requests requests;
    ads::RZRequestLoggingHelper::setResultObserver(
        [&requests](const std::string& path, const plat::Error* e) {
            requests.results.push_back({path, e ? e->localizedDescription() : std::string()});
        });
    Failures failures;
    ads::RZHImpressionManager::setFailureObserver(
        [&failures](int, const std::string& location, const ads::RZHError& error) {
            failures.add(location, error);
        });
    auto delegate = std::make_shared<Delegate>();
    Roriziviva::startWithAppId(options.appId, options.appSignature, delegate);
    int status = 0;
    if (!Roriziviva::isSessionStarted()) {
        const Roriziviva* facade = Roriziviva::sharedRoriziviva(); // none on a system it does not support
        sayOut("start: error: the client refused to start (",
               (facade ? facade->startUpFailureReason() : std::nullopt).value_or("no reason given"), ")");
        status = 1;
    } else if (!pumpUntil(
                   *surface, [&] { return Roriziviva::isInitialized(); }, kStepSeconds)) {
        if (const int sig = showcase::stopSignal.load())
            sayOut("start: stopped by ", signalName(sig));
        else
            sayOut("start: error: not initialized in ", int(kStepSeconds), " s");
        status = 1;
    } else {
        const Requests::Result* config = requests.since(0, "/api/config");
        sayOut("start: initialized against ", base, ", ",
               (ads::RZConfig::webviewEnabled() ? "web template ads" : "native ads"),
               (config ? " (" + outcome(*config) + ")" : ""));
        Road road(options, *surface, window, *delegate, requests, failures);
        for (const std::string& kind : options.kinds) {
            if (!road.run(kind))
                status = 1;
            if (showcase::stopRequested())
                break;
        }
    }
    if (const int sig = showcase::stopSignal.load())
        status = 128 + sig;
    finish(*surface);
    ads::RZRequestLoggingHelper::setResultObserver(nullptr);
    ads::RZHImpressionManager::setFailureObserver(nullptr);
    if (server && options.serverLog) {
        std::string logError;
        if (!plat::Paths::writeFileAtomically(*options.serverLog, server->received().dump(2) + "\n",
                                              &logError)) {
            sayError("ad_showcase: ", logError, "\n");
            status = status ? status : 1;
        }
    }
    return status;
}

} // namespace

// SIGINT and SIGTERM, blocked before any other thread starts (every thread inherits the mask,
// and no library's handler takes them): they are taken by the thread stopOnSignals starts, or
// handed on to the run by the keeper of its temporary home.
sigset_t blockEndingSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// The first signal asks the run to stop: every wait ends, the run tidies up and exits with 128 +
// the signal. A second one, or a stop that has not ended the process 10 s later, ends it at once;
// the temporary home's keeper removes the home once the process is gone.
void stopOnSignals(sigset_t set) {
    plat::startThread([set] {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        showcase::stopSignal = sig;
        const timespec grace{10, 0};
        sigtimedwait(&set, nullptr, &grace);
        std::_Exit(128 + sig);
    }).detach();
}

int main(int argc, char** argv) {
    // A reader of the output that stops reading or goes (`| head`) drops a line and ends nothing:
    // the run goes on to its end and tidies up.
    plat::prepareStandardStreams();
    const sigset_t endingSignals = blockEndingSignals();
    auto options = parse(argc, argv);
    if (!options)
        return 2;
    if (options->help) {
        sayOut(kUsage);
        return 0;
    }
    if (!options->headless && !std::getenv("DISPLAY")) {
        sayError("ad_showcase: no display; run with --headless (web ads still need Xvfb: xvfb-run -a)\n");
        return 2;
    }
    std::string why;
    const std::string home = prepareHome(options->home, why);
    if (home.empty()) {
        sayError("ad_showcase: --home: ", why, "\n");
        return 2;
    }
    // From here on this is the run; with a temporary home, the process started keeps the home.
    if (!options->home && !showcase::keepTemporaryHome(home, why)) {
        std::error_code ec;
        fs::remove_all(home, ec);
        sayError("ad_showcase: ", why, "\n");
        return 1;
    }
    stopOnSignals(endingSignals);
    showcase::SessionBus bus;
    if (!bus.startIfNone(home, why))
        sayError("ad_showcase: no session bus for the web engine (", why, ")\n");
    const int status = run(*options);
    bus.stop();
    // No exit handlers and no destructors of statics: threads of the client and the libraries
    // may still run. What is kept was written by finish().
    std::fflush(nullptr);
    std::_Exit(status);
}
