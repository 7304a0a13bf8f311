/*
 * Runs a complete ad server on the loopback address. The constructor draws the pictures, builds
 * the pages and registers them with the clip, links and trackers under fixed paths; then it points
 * the API's POST paths at Impl::answer, which checks the signature and picks a JSON builder by
 * path. The builders name the same paths, ids and file names that the constructor registered, so
 * the two must change together. The mutex covers the cache limit, which can be set while requests
 * are answered, and received() turns the server's request log into values with each signature
 * checked again.
 */
#include "ShowcaseServer.h"

#include <zlib.h>

#include <map>
#include <mutex>
#include <vector>

#include "ShowcaseArt.h"
#include "platform/Digest.h"
#include "support/AdServer.h"
#include "support/LoopbackServer.h"

namespace showcase {
namespace {

using testsupport::HttpReply;
using testsupport::HttpRequest;

// Goes into the paths answer compares with, the endpoints the constructor registers and the
// default answers, so all three change with it.
constexpr const char* kWebviewVersion = "v2";
// The template listing and the ads both use these names; an ad whose name is not in the listing
// would point at no listed template.
constexpr const char* kCardTemplate = "showcase-card";
constexpr const char* kVideoTemplate = "showcase-video";

// The card's and the video page's shared frame: a panel in the middle of the 1024 x 768 screen
// with a close cross at its top right corner; the page talks to the client through the bridge,
// one call at a time. A tap on the panel is the ad's click, and the page reports its click
// tracker with it, on every tap: the client fires the tracker for the clicks it took.
constexpr const char* kPageHead = R"(<!doctype html><html><head><meta charset="utf-8"><style>
html,body{margin:0;height:100%;background:transparent;font-family:DejaVu Sans,sans-serif}
#ad{position:absolute;left:212px;top:134px;width:600px;height:500px;border-radius:18px;color:#fff;
text-align:center;overflow:hidden;background:linear-gradient(#2a7be4,#0d3f8f)}
#ad h1{margin:14px 0 6px;font-size:34px}#ad p{margin:6px 0;font-size:20px}
#art,#v{display:block;margin:0 auto;width:560px;height:315px;border-radius:10px;background:#000}
#install{margin:14px auto;width:260px;height:56px;line-height:56px;background:#34c759;border-radius:28px;
font-size:26px}
#x{position:absolute;right:0;top:0;width:60px;height:60px;font-size:40px;line-height:60px;z-index:2}
</style></head><body><div id="ad">)";
// Closes the panel kPageHead opened and leaves the script open for the page's own lines. Each call
// is a navigation, and a second one set at once could replace the first before the client sees it,
// so send queues them and next lets one go every 60 ms. The cross lies inside the panel: without
// stopPropagation, closing would also count as a click.
constexpr const char* kPageScript = R"(<div id="x">&#x2715;</div></div><script>
var Roriziviva={EventHandler:{handleNativeEvent:function(name,args){if(window.onNative)onNative(name);}}};
var queue=[],busy=false;
function send(call){queue.push(call);if(!busy)next();}
function next(){if(!queue.length){busy=false;return;}busy=true;
 location.href='rzsdk://eventhandler/eventtype/'+queue.shift();setTimeout(next,60);}
document.getElementById('x').addEventListener('click',function(e){e.stopPropagation();send('close');});
document.getElementById('ad').addEventListener('click',function(){send('click');send('tracking/event/click');});
)";

std::string cardPage() {
    // 'show' is sent last, when the handlers are in place. The double-braced names are
    // placeholders that the ad's elements carry values for, so both sides must spell them alike.
    return std::string(kPageHead) +
           R"(<h1>{{headline}}</h1><img id="art" src="images/{{art}}"><p>{{tagline}}</p>)"
           R"(<div id="install">Install</div>)" +
           kPageScript + "send('show');</script></body></html>";
}

// The video page reports playing, the times and the end, as the client's video calls expect,
// and pauses while the client says the person is away ("onBackground" until "onForeground").
// Where the engine loads no media (WebKit under Xvfb), the page says so in a warning and plays
// out the clip's nominal length itself, as templates do on devices without the codec.
std::string videoPage() {
    // The clip's time is reported once per whole second: timeupdate at 1.02 and 1.27 sends one
    // call, and second starts at -1 so that 0 is sent too. done lets the end through once,
    // whichever of the engine or the timer reaches it. The fallback looks after 2 seconds: if the
    // element still has no data, it counts 6 one-second steps, skipping those while the client is
    // away, and then reports the end.
    return std::string(kPageHead) +
           R"(<h1>{{headline}}</h1><video id="v" src="media/{{video}}" autoplay muted playsinline></video>)"
           R"(<p>{{tagline}}</p><div id="install">Install</div>)" +
           kPageScript + R"(var v=document.getElementById('v'),second=-1,done=false,own=null,away=false;
function onNative(name){if(name==='onBackground'){away=true;v.pause();}
 else if(name==='onForeground'){away=false;if(v.readyState>0&&!done)v.play();}}
function at(t){var s=Math.floor(t);if(s!==second){second=s;send('currentVideoDuration/duration/'+t);}}
function ended(t){if(done)return;done=true;send('currentVideoDuration/duration/'+t);send('videoCompleted');}
v.addEventListener('playing',function(){send('videoPlaying');
 if(isFinite(v.duration))send('totalVideoDuration/duration/'+v.duration);});
v.addEventListener('timeupdate',function(){at(v.currentTime);});
v.addEventListener('ended',function(){ended(v.currentTime);});
v.addEventListener('error',function(){send('error/message/'+encodeURIComponent('the video did not load'));});
setTimeout(function(){if(v.readyState>0||done)return;
 send('warning/message/'+encodeURIComponent('no media engine: playing out the clip length'));
 var length=6,t=0;send('videoPlaying');send('totalVideoDuration/duration/'+length);
 own=setInterval(function(){if(away)return;t+=1;at(t);if(t>=length){clearInterval(own);ended(length);}},1000);},2000);
send('show');</script></body></html>)";
}

using Server = testsupport::AdServer;

plat::Value element(const std::string& type, const std::string& name, const std::string& value,
                    const std::string& param = {}) {
    return Server::templateElement(type, name, value, param);
}

HttpReply json(const plat::Value& body, int status = 200) {
    return Server::jsonReply(body, status);
}

// The bytes as a gzip stream.
std::string gzipped(const std::string& bytes) {
    z_stream z{};
    std::string out;
    // Failure gives an empty string. 15 is the largest window, and the added 16 makes zlib write a
    // gzip header and trailer instead of its own.
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return out;
    out.resize(deflateBound(&z, static_cast<uLong>(bytes.size())) + 64);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH); // ends in one call: the output holds deflateBound
    // The buffer was sized for the worst case; only the bytes really written are kept.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

} // namespace

// What the handlers answer from. The constructor fills it before the API paths exist, and after
// that only cacheBytes changes, under the mutex.
struct ShowcaseServer::Impl {
    std::string signature;
    bool webview = true;
    // While unset, the configuration carries no limit at all rather than a zero.
    std::optional<int64_t> cacheBytes;
    std::optional<Video> video;
    testsupport::LoopbackServer server;
    mutable std::mutex mutex;
    // The builders read it with at(), which throws on an unknown name, so a new asset has to be
    // added in the constructor first.
    std::map<std::string, plat::Value> imageAssets; // name -> {"url", "checksum"}

    // Stays empty when there is no clip.
    std::string videoFile; // the clip's name, with the extension its type has

    std::string url(const std::string& path) const { return server.url(path); }

    void serve(const std::string& path, std::string contentType, std::string bytes) {
        // The handler owns its copy of the type and the bytes, so the caller's strings may go;
        // every GET of the path gets the same answer.
        server.on("GET", path,
                  [contentType = std::move(contentType), bytes = std::move(bytes)](const HttpRequest&) {
                      return HttpReply{200, contentType, bytes, {}};
                  });
    }

    // A picture served once under /art/NAME.png, named in answers by address and digest.
    plat::Value image(const std::string& name, const std::string& png, double scale = 1) {
        const std::string path = "/art/" + name + ".png";
        serve(path, "image/png", png);
        // The digest is taken over the very bytes served above, so a client that checks its
        // download finds them equal.
        plat::Value asset{{"url", url(path)}, {"checksum", plat::Digest::hex(plat::Digest::sha1(png))}};
        // The scale is written only when it differs from 1.
        if (scale != 1)
            asset["scale"] = scale;
        return asset;
    }

    // An ad's link goes through a redirect to its store page, as click trackers do.
    std::string link(const std::string& id) const { return url("/click-through/" + id); }
    // Registers both steps for one id: "more-1" gives /click-through/more-1, which redirects to
    // /store/more-1. Each id that link() is called with needs this once, or its click ends at an
    // unregistered path.
    void serveLink(const std::string& id) {
        const std::string page = "/store/" + id;
        serve(page, "text/html", "<!doctype html><title>" + id + "</title><h1>" + id + "</h1>");
        const std::string target = url(page);
        server.on("GET", "/click-through/" + id, [target](const HttpRequest&) {
            return HttpReply{302, "text/plain", "see " + target, {{"Location", target}}};
        });
    }

    // The fields common to web and native ads. The names derive from the id, as in
    // "cgn-native-video", so what a client reports back can be matched to the ad it came from.
    plat::Value adBase(const std::string& id, const std::string& mediaType) const {
        return {
            {"status", 200},     {"message", "ok"},  {"ad_id", id},        {"media-type", mediaType},
            {"to", "app-" + id}, {"link", link(id)}, {"cgn", "cgn-" + id}, {"creative", "creative-" + id}};
    }

    // A template's files; the ad's answer names them again, since a per-ad copy of a template
    // takes its page from the ad's own elements.
    plat::Value templateFiles(bool isVideo) const {
        // The types "images" and "media" match the folders in the pages' src attributes, and the
        // last argument is the placeholder in the page that the file's name belongs to.
        if (!isVideo)
            return plat::Value::array(
                {element("html", "showcase-card.html", url("/templates/showcase-card.html")),
                 element("images", "showcase-art.png", url("/art/web-art.png"), "{{art}}")});
        plat::Value files = plat::Value::array(
            {element("html", "showcase-video.html", url("/templates/showcase-video.html"))});
        // Without a clip the template lists its page alone.
        if (video)
            files.push_back(element("media", videoFile, url("/media/" + videoFile), "{{video}}"));
        return files;
    }

    // Offers both templates whatever the ad asked for later, with the files that webAd repeats.
    plat::Value templateListing() const {
        plat::Value templates = plat::Value::array();
        templates.push_back({{"template", kCardTemplate}, {"elements", templateFiles(false)}});
        templates.push_back({{"template", kVideoTemplate}, {"elements", templateFiles(true)}});
        return {{"status", 200},
                {"message", "ok"},
                {"cache_assets", {{"templates", templates}, {"images", plat::Value::array()}}}};
    }

    plat::Value webAd(const std::string& location, bool rewarded) const {
        const bool isVideo = rewarded || location == kVideoLocation;
        // Rewarded is tested first, so a rewarded ad keeps its own id even at the video location;
        // it always uses the video template.
        const std::string id = rewarded ? "web-rewarded" : isVideo ? "web-video" : "web-card";
        plat::Value ad = adBase(id, isVideo ? "video" : "html");
        ad["prefetch_required"] = 0;
        // Starts from the template's files and adds the ad's own values: a card ends with 2 + 3 =
        // 5 elements, a rewarded ad with a clip with 2 + 3 + 2 = 7.
        plat::Value elements = templateFiles(isVideo);
        for (plat::Value& e : plat::Value::array(
                 {Server::templateParam("{{headline}}", rewarded ? "Watch and win 5 coins" : "Ping Pong Pro"),
                  Server::templateParam("{{tagline}}", isVideo ? "Rallies, spin and tournaments"
                                                               : "Serve, smash, win the cup"),
                  {{"type", "metadata"}, {"name", "creative"}, {"value", "SUBSTITUTABLE"}}}))
            elements.push_back(std::move(e));
        if (rewarded) {
            // The amount and the currency repeat what the headline says, so they change together
            // with it.
            elements.push_back(Server::templateParam("{% reward_amount %}", "5"));
            elements.push_back(Server::templateParam("{% reward_currency %}", "coins"));
        }
        // The click tracker's address is one the constructor serves for the three web ids; a new
        // web ad needs its id in that list too.
        ad["webview"] = {{"template", isVideo ? kVideoTemplate : kCardTemplate},
                         {"events", {{"click", plat::Value::array({url("/track/click/" + id)})}}},
                         {"elements", elements}};
        return ad;
    }

    plat::Value nativeAd(const std::string& location, bool rewarded) const {
        // The same choice as in webAd: rewarded means video, and otherwise the location decides.
        const bool isVideo = rewarded || location == kVideoLocation;
        const std::string id = rewarded ? "native-rewarded" : isVideo ? "native-video" : "native-image";
        plat::Value ad = adBase(id, isVideo ? "video" : "image");
        ad["type"] = "native";
        plat::Value& a = ad["assets"];
        a["frame-landscape"] = imageAssets.at("frame");
        a["ad-landscape"] = imageAssets.at("ad");
        a["close-landscape"] = imageAssets.at("close");
        ad["ux"] = {{"video-controls-background", {{"color", "#80000000"}, {"border-color", "#ffffff"}}}};
        // An image ad is complete with its frame, picture, close button and colours; all that
        // follows belongs to video ads.
        if (!isVideo)
            return ad;
        // Only video and rewarded ads get a delay on the close button, as image ads have returned
        // by now.
        a["close-landscape"]["delay"] = 2;
        for (const char* key :
             {"replay-landscape", "video-click-button", "post-video-icon", "post-video-button"})
            a[key] = imageAssets.at(key);
        const std::string clip = url("/media/" + videoFile);
        // The file name serves as id and local name here, and as the id in the ad's "videos" and
        // in the prefetch answer, so all of them mean one clip.
        a["video-landscape"] = {{"url", clip}, {"id", videoFile}, {"local-file", videoFile}};
        if (video)
            ad["videos"] = plat::Value::array({{{"id", videoFile}, {"video", clip}}});
        ad["ux"]["video-progress-timer-enabled"] = 1;
        ad["ux"]["progress"] = {{"delay", 0},
                                {"background-color", "#40000000"},
                                {"border-color", "#ffffff"},
                                {"progress-color", "#f2a516"},
                                {"radius", 5}};
        ad["ux"]["post-video-toaster"] = {{"title", "Ping Pong Pro"},
                                          {"tagline", "Rallies, spin and tournaments"}};
        // The reward comes on top of everything a video ad has. The number, the currency and the
        // toaster's text state the same 5 coins and must agree.
        if (rewarded) {
            a["post-video-reward-icon"] = imageAssets.at("post-video-reward-icon");
            ad["reward"] = 5;
            ad["currency-name"] = "coins";
            ad["ux"]["post-video-reward-toaster"] = {{"text", "You earned 5 coins"},
                                                     {"position", "outside-bottom"}};
        }
        return ad;
    }

    // Builds six cells: one featured with a wide banner, four regular with an icon, and one that
    // brings its own page.
    plat::Value moreApps() const {
        plat::Value cells = plat::Value::array();
        cells.push_back({{"type", "featured"},
                         {"name", "Table Tennis Pro"},
                         {"cgn", "cgn-featured"},
                         {"more_type", "featured"},
                         {"ad_id", "more-featured"},
                         {"link", link("more-featured")},
                         {"assets", {{"landscape", imageAssets.at("banner")}}}});
        const char* names[] = {"Snooker Nights", "Air Hockey Hero", "Darts Champion", "Bowling Stars"};
        for (int i = 0; i < 4; ++i) {
            // Ids count from 1, so i = 0 gives "more-1"; the constructor registers links for
            // exactly "more-1" to "more-4", and a fifth name would need one as well.
            const std::string id = "more-" + std::to_string(i + 1);
            cells.push_back({{"type", "regular"},
                             {"name", names[i]},
                             {"cgn", "cgn-" + id},
                             {"more_type", "regular"},
                             {"ad_id", id},
                             {"publisher", "Arcade House"},
                             {"description", i % 2 ? "Free to play" : "Clear the table in a smoky club"},
                             {"link", link(id)},
                             {"assets", {{"icon", imageAssets.at("icon-" + std::to_string(i % 2))}}}});
        }
        // This cell has no pictures: its html is the whole content. A tap inside it opens the
        // roriziviva address, while the cell's link field carries the usual redirect.
        cells.push_back(
            {{"type", "webview"},
             {"name", "Badminton Blitz"},
             {"cgn", "cgn-more-web"},
             {"more_type", "webview"},
             {"ad_id", "more-web"},
             {"link", link("more-web")},
             {"assets", plat::Value::object()},
             {"html", "<!doctype html><html><body style='margin:0;font-family:DejaVu Sans,sans-serif'>"
                      "<a href='roriziviva://click' style='display:block;height:100px;"
                      "text-decoration:none;background:linear-gradient(90deg,#ff8a00,#e52e71);"
                      "color:#fff'><div style='padding:22px 30px;font-size:30px;font-weight:bold'>"
                      "Badminton Blitz</div></a></body></html>"}});
        return {{"status", 200},
                {"message", "ok"},
                {"type", "native"},
                {"assets", {{"close", imageAssets.at("more-close")}, {"header-text", "More Games"}}},
                {"cells", cells}};
    }

    HttpReply answer(const HttpRequest& request) {
        const auto signature = request.header("X-Roriziviva-Signature");
        // The signature covers the method, the path, the app's signature and the body, so a change
        // to one of them is refused, and so is a request without the header. The local name hides
        // the member, hence this->signature.
        if (!signature || *signature != testsupport::AdServer::signatureFor(request.method, request.path,
                                                                            this->signature, request.body))
            return json({{"code", 403}, {"message", "signature mismatch"}}, 403);
        const std::string web = std::string("/webview/") + kWebviewVersion;
        const std::string location = Server::requestedLocation(request.body);
        // Held until the answer is built, since setCacheBytes may be called from another thread
        // meanwhile.
        std::lock_guard lock(mutex);
        const std::string& path = request.path;
        if (path == "/api/config") {
            plat::Value config = {{"enabled", webview}};
            if (cacheBytes)
                config["cacheMaxBytes"] = *cacheBytes;
            return json({{"status", 200}, {"response", {{"webview", config}}}});
        }
        if (path == web + "/prefetch")
            return json(templateListing());
        // The clip is offered under the same id and address as in the native video ad; without a
        // clip the list is present but empty.
        if (path == "/api/video-prefetch") {
            plat::Value videos = plat::Value::array();
            if (video)
                videos.push_back({{"id", videoFile}, {"video", url("/media/" + videoFile)}});
            return json({{"status", 200}, {"videos", videos}});
        }
        // The path alone decides whether the ad is rewarded; the location from the body then
        // chooses between card and video for the others.
        if (path == web + "/interstitial/get" || path == web + "/reward/get")
            return json(webAd(location, path == web + "/reward/get"));
        // The same endpoints without the webview prefix answer with native ads.
        if (path == "/interstitial/get" || path == "/reward/get")
            return json(nativeAd(location, path == "/reward/get"));
        if (path == "/more/get")
            return json(moreApps());
        // Paths with no answer of the showcase's own get the test server's default for that path
        // and version.
        return json(testsupport::AdServer::defaultResponseFor(path, kWebviewVersion));
    }
};

ShowcaseServer::ShowcaseServer(std::string appSignature, bool webview, std::optional<Video> video)
    : impl_(std::make_unique<Impl>()) {
    // The order matters: the settings come first, then pictures and pages, and the API paths last,
    // so that a request reaching answer finds every asset in place.
    Impl& s = *impl_;
    s.signature = std::move(appSignature);
    s.webview = webview;
    s.video = std::move(video);
    using art::RGBA;
    s.imageAssets["frame"] = s.image("frame", art::frame(760, 560));
    s.imageAssets["ad"] = s.image("ad", art::ad(1440, 1040), 2);
    s.imageAssets["close"] = s.image("close", art::close(48));
    // The key is the name the ads use; the served file may be called otherwise, here
    // /art/replay.png.
    s.imageAssets["replay-landscape"] = s.image("replay", art::replay(48));
    s.imageAssets["video-click-button"] = s.image("info", art::info(28));
    s.imageAssets["post-video-icon"] = s.image("post-video-icon", art::icon(80, {0.9, 0.3, 0.2}));
    s.imageAssets["post-video-button"] = s.image("post-video-button", art::pill(96, 36, {0.2, 0.7, 0.3}));
    s.imageAssets["post-video-reward-icon"] = s.image("reward-icon", art::icon(60, {0.95, 0.75, 0.1}));
    s.imageAssets["banner"] = s.image("banner", art::banner(1024, 100, {0.1, 0.45, 0.85}, {0.45, 0.1, 0.6}));
    s.imageAssets["icon-0"] = s.image("icon-0", art::icon(120, {0.9, 0.45, 0.1}));
    s.imageAssets["icon-1"] = s.image("icon-1", art::icon(120, {0.1, 0.6, 0.3}));
    s.imageAssets["more-close"] = s.image("more-close", art::close(64), 2);
    // Not kept in imageAssets, because templateFiles names it by its path. It is drawn at 560 x
    // 315, the size the page's style gives the picture.
    s.image("web-art", art::ad(560, 315));
    s.serve("/templates/showcase-card.html", "text/html", cardPage());
    s.serve("/templates/showcase-video.html", "text/html", videoPage());
    if (s.video) {
        const std::string& type = s.video->contentType;
        // The extension follows the content type, and every type other than MP4 and Ogg gets
        // .webm.
        s.videoFile = std::string("showcase-clip") + (type == "video/mp4"   ? ".mp4"
                                                      : type == "video/ogg" ? ".ogv"
                                                                            : ".webm");
        // Compressed once here and not per request. The content type stays the clip's own; the
        // encoding header tells the client to unpack the body before use.
        if (s.video->gzip)
            s.server.on("GET", "/media/" + s.videoFile,
                        [type, body = gzipped(s.video->bytes)](const HttpRequest&) {
                            return HttpReply{200, type, body, {{"Content-Encoding", "gzip"}}};
                        });
        else
            s.serve("/media/" + s.videoFile, type, s.video->bytes);
    }
    // Every id that adBase or moreApps puts into a link, so that each click has a redirect and a
    // store page to land on.
    for (const char* id :
         {"web-card", "web-video", "web-rewarded", "native-image", "native-video", "native-rewarded",
          "more-featured", "more-1", "more-2", "more-3", "more-4", "more-web"})
        s.serveLink(id);
    // Web ads alone name a click tracker in their answers, so the native ids have none here.
    for (const char* id : {"web-card", "web-video", "web-rewarded"})
        s.serve(std::string("/track/click/") + id, "text/plain", "counted");
    // All API paths share one handler, which tells them apart by path. It holds this and reaches
    // impl_ through it, so it must not run once the object is gone.
    for (const std::string& path : testsupport::AdServer::endpointsFor(kWebviewVersion))
        s.server.on("POST", path, [this](const HttpRequest& request) { return impl_->answer(request); });
}

ShowcaseServer::~ShowcaseServer() = default;

// Takes effect with the next configuration answer; one already sent keeps its old limit.
void ShowcaseServer::setCacheBytes(int64_t bytes) {
    std::lock_guard lock(impl_->mutex);
    impl_->cacheBytes = bytes;
}

std::string ShowcaseServer::baseURL() const {
    return impl_->server.baseURL();
}

plat::Value ShowcaseServer::received() const {
    plat::Value out = plat::Value::array();
    for (const HttpRequest& r : impl_->server.requests()) {
        // Parsed without exceptions: a body that is not JSON, an empty one included, is listed as
        // null and does not end the listing.
        plat::Value body = plat::Value::parse(r.body, nullptr, false);
        if (body.is_discarded())
            body = nullptr;
        const auto signature = r.header("X-Roriziviva-Signature");
        // Worked out again from the logged request in the way answer does it, so requests refused
        // with 403 appear too, marked false. A missing header also counts as false.
        out.push_back(
            {{"method", r.method},
             {"path", r.path},
             {"signature_valid", signature && *signature == testsupport::AdServer::signatureFor(
                                                                r.method, r.path, impl_->signature, r.body)},
             {"body", body}});
    }
    return out;
}

} // namespace showcase
