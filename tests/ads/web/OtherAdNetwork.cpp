/*
 * Plays a second ad network on a loopback server, with pages, pictures and wording of its own. The
 * constructor draws the pictures, registers them with the page templates and links as GET files,
 * and last of all routes the POST endpoints to one function that picks an answer by path. Those
 * answers are JSON holding URLs back into the same server, so a path written into an answer has to
 * match one registered at construction. Tests steer it through switches that the server's handlers
 * read on each request, and look at the server's request log to see what a client sent.
 */
#include "OtherAdNetwork.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "platform/Digest.h"
#include "platform/gfx/Image.h"
#include "support/AdServer.h"

namespace adstest {
namespace {

using testsupport::HttpReply;
using testsupport::HttpRequest;

// Used in three places that have to agree: the endpoints registered in the constructor, the
// /webview/v2/... paths compared in answer(), and the default replies. If answer() compared
// another version, its web branches would no longer match and those requests would get the default
// replies.
constexpr const char* kVersion = "v2";

// The sheet: a poster and its pitch in a card at the bottom of the screen, the call to action a
// button at the card's bottom right (an inline handler through the page's own bridge object), the
// close a link at the top left that the page adds to itself a moment after it loaded: until then
// the page has no element that closes it.
constexpr const char* kSheet = R"HTML(<!doctype html><html><head><meta charset="utf-8"><style>
*{box-sizing:border-box}
html,body{margin:0;height:100%;background:transparent;font-family:DejaVu Sans,Verdana,sans-serif}
.sheet{position:absolute;left:4%;right:4%;bottom:3%;height:62%;background:#fbf6ec;border-radius:26px;
overflow:hidden;display:flex}
.poster{flex:0 0 44%;background:#e85d3a url(images/{{poster}}) center/cover no-repeat}
.copy{flex:1;padding:34px 36px;color:#3a2b1f;position:relative}
.copy h2{margin:0 0 8px;font-size:40px}.stars{color:#f2a516;font-size:28px;letter-spacing:4px}
.copy p{font-size:21px;line-height:1.35;margin:14px 0}
#cta-get{position:absolute;right:30px;bottom:28px;border:0;border-radius:14px;background:#1c8c5e;color:#fff;
font-size:26px;font-weight:bold;padding:18px 34px}
.dismiss-btn{position:absolute;left:4%;top:6%;width:58px;height:58px;border-radius:29px;
background:rgba(20,20,20,.8);display:flex;align-items:center;justify-content:center}
</style></head><body>
<div class="sheet"><div class="poster"></div><div class="copy"><h2>{{title}}</h2>
<div class="stars">&#9733;&#9733;&#9733;&#9733;&#9734;</div><p>{{pitch}}</p>
<button id="cta-get" onclick="RZ.fire('click')">GET IT FREE</button></div></div>
<script>
var Roriziviva={EventHandler:{handleNativeEvent:function(){}}};
var RZ={base:'rzsdk://eventhandler/eventtype/',pending:[],timer:null,
 fire:function(name){this.pending.push(name);if(!this.timer)this.flush();},
 flush:function(){var n=this.pending.shift();if(n===undefined){this.timer=null;return;}
  window.location.href=this.base+n;var self=this;this.timer=setTimeout(function(){self.flush();},80);}};
setTimeout(function(){var a=document.createElement('a');a.id='sheet-dismiss';a.className='dismiss-btn';
 a.href='rzsdk://eventhandler/eventtype/close';a.setAttribute('aria-label','Dismiss');
 a.innerHTML='<svg width="26" height="26" viewBox="0 0 26 26"><path d="M3 3L23 23M23 3L3 23" stroke="#fff" '+
  'stroke-width="4" stroke-linecap="round"/></svg>';document.body.insertBefore(a,document.body.firstChild);},1200);
RZ.fire('show');
</script></body></html>)HTML";

// The stage: a timed rally played by the page itself (five seconds, paused with the app), its
// progress reported as a video's; at its end an end card covers it with the call to action in
// the middle and the close at the bottom left, both bound by script.
constexpr const char* kStage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><style>
html,body{margin:0;height:100%;background:#101820;color:#fff;font-family:DejaVu Sans,sans-serif;overflow:hidden}
#stage{position:absolute;left:0;top:0;width:100%;height:72%;background:linear-gradient(#1b3a5c,#0b1a2a);
overflow:hidden}
.court{position:absolute;left:15%;right:15%;bottom:12%;height:38%;background:#2d7d46;border:4px solid #e8f0e8}
.net{position:absolute;left:50%;top:0;bottom:0;width:4px;background:#e8f0e8}
#ball{position:absolute;width:34px;height:34px;border-radius:17px;background:#ffb000;left:20%;top:40%;
animation:rally 1.2s ease-in-out infinite alternate}
@keyframes rally{from{left:20%;top:55%}50%{top:18%}to{left:76%;top:55%}}
#count{position:absolute;right:24px;top:18px;font-size:24px;background:rgba(0,0,0,.5);padding:6px 14px;
border-radius:16px}
#info{position:absolute;left:0;right:0;bottom:0;height:28%;padding:18px 40px}
#info h3{margin:0;font-size:34px}#info p{margin:8px 0;font-size:20px;color:#9fb3c8}
#endcard{position:absolute;left:0;top:0;right:0;bottom:0;background:rgba(8,14,20,.94);display:none}
#endcard.on{display:block}
#endcard-cta{position:absolute;left:50%;top:45%;transform:translate(-50%,-50%);background:#ff4f7a;
border-radius:40px;padding:24px 60px;font-size:34px;font-weight:bold}
#endcard-close{position:absolute;left:28px;bottom:28px;padding:12px 22px;border:2px solid #fff;
border-radius:10px;font-size:22px}
</style></head><body>
<div id="stage"><div class="court"><div class="net"></div></div><div id="ball"></div>
<div id="count">{{reward}} in 5</div></div>
<div id="info"><h3>{{title}}</h3><p>{{pitch}}</p></div>
<div id="endcard"><div id="endcard-cta">PLAY FREE</div><div id="endcard-close" role="button">Close ad</div></div>
<script>
const BRIDGE = 'rzsdk://eventhandler/eventtype/';
const outbox = [];
let sending = false, paused = false, t = 0;
const LENGTH = 5;
const go = name => { outbox.push(name); if (!sending) pump(); };
function pump() {
  const next = outbox.shift();
  if (next === undefined) { sending = false; return; }
  sending = true;
  window.location = BRIDGE + next;
  setTimeout(pump, 80);
}
var Roriziviva = {EventHandler: {handleNativeEvent: function (name) {
  if (name === 'onBackground') paused = true;
  if (name === 'onForeground') paused = false;
}}};
go('show'); go('videoPlaying'); go('totalVideoDuration/duration/' + LENGTH);
const tick = setInterval(() => {
  if (paused) return;
  t += 1;
  go('currentVideoDuration/duration/' + t);
  document.getElementById('count').textContent = t < LENGTH ? '{{reward}} in ' + (LENGTH - t) : 'Done!';
  if (t >= LENGTH) {
    clearInterval(tick);
    go('videoCompleted');
    document.getElementById('endcard').classList.add('on');
  }
}, 1000);
document.getElementById('endcard-cta').addEventListener('click', () => go('click'));
document.getElementById('endcard-close').addEventListener('click', function () { go('close'); });
</script></body></html>)HTML";

// A row of the more-apps list drawn by the network's snippet: a wide banner that links to the
// click address.
constexpr const char* kRow =
    "<!doctype html><html><body style='margin:0;font-family:DejaVu Sans,sans-serif'>"
    "<a href='roriziviva://click/row' style='display:flex;align-items:center;"
    "height:100px;text-decoration:none;background:#1c8c5e;color:#fff'>"
    "<span style='padding:0 30px;font-size:28px;font-weight:bold'>Rally Rivals</span>"
    "<span style='font-size:18px'>Play the world online</span></a></body></html>";

// w x h pixels split on the diagonal into two colours, with a light frame.
std::string picture(int w, int h, plat::RGBA8 a, plat::RGBA8 b) {
    // The cast comes before the multiplication so that the size is computed in size_t, four bytes
    // to a pixel.
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The frame is four pixels wide on each side: in a 480 pixel wide picture, columns 0
            // to 3 and 476 to 479.
            const bool edge = x < 4 || y < 4 || x >= w - 4 || y >= h - 4;
            // Comparing x/w with y/h by cross-multiplying keeps it in integers. In a 480 x 400
            // picture, pixel (300, 100) gives 120000 > 48000 and takes a, the upper right half;
            // pixel (100, 300) gives 40000 against 144000 and takes b. A pixel exactly on the
            // diagonal takes b.
            const plat::RGBA8 c = edge ? plat::RGBA8{240, 240, 240, 255} : (x * h > y * w ? a : b);
            uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
            // Alpha is fixed at 255 whatever the colours carry, so premultiplied and plain values
            // are the same and the bytes suit both the premultiplied input and the opaque kind
            // asked for below.
            p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
        }
    const auto png =
        plat::Image::fromPremultipliedRGBA(w, h, std::move(px), plat::Image::Kind::Opaque).encodePNG();
    // A failed encoding gives an empty string, not an error; image() would then serve and checksum
    // zero bytes.
    return png ? std::string(png->begin(), png->end()) : std::string();
}

using Server = testsupport::AdServer;

} // namespace

// Holds the network's content and its switches. Handlers registered on the server capture a
// pointer to this object or to its owner, so both have to stay at their address while the server
// answers.
struct OtherAdNetwork::Impl {
    // Only reported to the client in the /api/config reply. It does not gate the other endpoints:
    // web and native ad requests are both answered whatever its value.
    bool webview = true;
    std::string clip;
    // Filled by image() during construction and only looked up afterwards. The lookups use at(),
    // which throws for a name that was not drawn, so a new asset needs its image() call in the
    // constructor first.
    std::map<std::string, plat::Value> images; // name -> {"url", "checksum"}
    // Guards the stalled set, which a test may change while a request is being handled; answer()
    // also holds it while it builds a reply.
    mutable std::mutex mutex;
    // Paths compared whole with the request's path. Only answer() consults the set, so it affects
    // the POST endpoints and not the files served by GET.
    std::set<std::string> stalled;
    // Atomic because the file handlers read it without taking the mutex.
    std::atomic<bool> filesFail{false};
    // Last, so it stops answering before what its handlers read is destroyed.
    testsupport::LoopbackServer server;

    std::string url(const std::string& path) const { return server.url(path); }
    void serve(const std::string& path, std::string type, std::string bytes) {
        // The type and bytes move into the handler, which outlives this call. The failure switch
        // is read on each request, not at registration, so turning it on also affects files
        // registered long before.
        server.on("GET", path, [this, type = std::move(type), bytes = std::move(bytes)](const HttpRequest&) {
            if (filesFail)
                return HttpReply{500, "text/plain", "files are down", {}};
            return HttpReply{200, type, bytes, {}};
        });
    }
    // Draws a picture, serves it as /pics/<name>.png and records the asset entry that answers
    // copy.
    void image(const std::string& name, int w, int h, plat::RGBA8 a, plat::RGBA8 b, double scale = 1) {
        const std::string png = picture(w, h, a, b), path = "/pics/" + name + ".png";
        serve(path, "image/png", png);
        // The checksum is taken from the very bytes being served, so the two agree even if the
        // encoder's output changes.
        plat::Value asset{{"url", url(path)}, {"checksum", plat::Digest::hex(plat::Digest::sha1(png))}};
        // The scale key is left out for 1, so only pictures given another scale carry it, such as
        // the close at 2.
        if (scale != 1)
            asset["scale"] = scale;
        images[name] = asset;
    }
    // An ad's link: a tracker's redirect to the shop page.
    std::string link(const std::string& id) const { return url("/go/" + id); }
    // Registers both halves of a link: for row-1, /go/row-1 answers 302 to /shop/row-1, which is a
    // small page titled row-1. The shop page goes through serve() and so fails with the files,
    // while the redirect keeps working.
    void serveLink(const std::string& id) {
        const std::string shop = "/shop/" + id;
        serve(shop, "text/html", "<!doctype html><title>" + id + "</title>");
        const std::string target = url(shop);
        server.on("GET", "/go/" + id, [target](const HttpRequest&) {
            return HttpReply{302, "text/plain", "", {{"Location", target}}};
        });
    }

    // The fields web and native ads share, derived from the id so that a report can be traced to
    // its ad: other-sheet gives to-other-sheet, camp-other-sheet and cr-other-sheet. The link
    // works only for ids that the constructor passes to serveLink().
    plat::Value base(const std::string& id, const std::string& mediaType) const {
        return {{"status", 200},    {"message", "ok"},  {"ad_id", id},         {"media-type", mediaType},
                {"to", "to-" + id}, {"link", link(id)}, {"cgn", "camp-" + id}, {"creative", "cr-" + id}};
    }

    // The files a template needs, used both in the prefetch reply and in the ad itself, so the two
    // name the same URLs. The sheet also needs its poster, tied to the {{poster}} placeholder in
    // its style; the stage is a single page.
    plat::Value files(bool stage) const {
        if (stage)
            return plat::Value::array(
                {Server::templateElement("html", "other-stage.html", url("/tpl/other-stage.html"))});
        return plat::Value::array(
            {Server::templateElement("html", "other-sheet.html", url("/tpl/other-sheet.html")),
             Server::templateElement("images", "poster.png", url("/pics/poster.png"), "{{poster}}")});
    }

    // The network has no video interstitial: its ad at the game's video break is the sheet.
    plat::Value webAd(bool rewarded) {
        // The rewarded ad is the stage and the other is the sheet. The ad's id and its template's
        // name are separate: the rewarded ad is other-rewarded but uses the template other-stage.
        const bool stage = rewarded;
        const std::string id = rewarded ? "other-rewarded" : stage ? "other-stage" : "other-sheet";
        plat::Value ad = base(id, stage ? "video" : "html");
        ad["prefetch_required"] = 0;
        plat::Value elements = files(stage);
        elements.push_back(Server::templateParam("{{title}}", stage ? "Rally Rivals" : "Spin Masters"));
        elements.push_back(
            Server::templateParam("{{pitch}}", stage ? "Beat the world's best, one rally at a time"
                                                     : "Topspin, backspin and a trophy cabinet to fill"));
        // Only the stage has this placeholder, where its counter starts as "50 gems in 5". The
        // page also has it inside a single-quoted script string, so an apostrophe in this text,
        // put in as it is, would end that string and break the script.
        elements.push_back(Server::templateParam("{{reward}}", rewarded ? "50 gems" : "Skip"));
        elements.push_back({{"type", "metadata"}, {"name", "campaign"}, {"value", id}});
        ad["webview"] = {{"template", stage ? "other-stage" : "other-sheet"},
                         {"events", plat::Value::object()},
                         {"elements", elements}};
        if (rewarded) {
            // The amount and currency repeat what the {{reward}} text above promises, so change
            // them together.
            ad["reward"] = 50;
            ad["currency-name"] = "gems";
        }
        return ad;
    }

    // The native counterpart of webAd(): a still image for the interstitial, a video with a
    // confirmation and closing pieces for the reward. Both start from the same frame, ad picture
    // and close.
    plat::Value nativeAd(bool rewarded) {
        plat::Value ad =
            base(rewarded ? "other-native-video" : "other-native-image", rewarded ? "video" : "image");
        ad["type"] = "native";
        // This reference into ad is still used after more keys are added to ad, so it relies on a
        // value type whose members stay put when their object grows.
        plat::Value& a = ad["assets"];
        a["frame-landscape"] = images.at("frame");
        a["ad-landscape"] = images.at("ad");
        a["close-landscape"] = images.at("close");
        // The offset goes into this ad's copy of the asset; the entry in images stays as it was
        // drawn.
        a["close-landscape"]["offset"] = {{"x", -700}, {"y", 12}}; // at the frame's left
        // The rewarded branch adds its own keys to this object further down. Assigning ux afresh
        // there would lose the controls' background.
        ad["ux"] = {{"video-controls-background", {{"color", "#a0102030"}, {"border-color", "#ffb000"}}}};
        if (!rewarded)
            return ad;
        ad["fullscreen"] = true;
        ad["reward"] = 25;
        ad["currency-name"] = "tickets";
        // These keys double as the names the pictures were drawn under, unlike frame, ad and close
        // above, which are mapped by hand.
        for (const char* key : {"replay-landscape", "video-click-button", "video-confirmation-button",
                                "video-confirmation-icon", "post-video-icon", "post-video-button"})
            a[key] = images.at(key);
        // The id and URL are the same here, in the videos list below and in the
        // /api/video-prefetch reply, so all three speak of one clip. The URL is given out even
        // when the network was built without a clip.
        a["video-landscape"] = {{"url", url("/clips/rally.webm")}, {"id", "rally"}, {"local-file", "rally"}};
        ad["videos"] = plat::Value::array({{{"id", "rally"}, {"video", url("/clips/rally.webm")}}});
        ad["ux"]["video-controls-togglable"] = 1;
        ad["ux"]["confirmation"] = {{"text", "Watch a short rally for 25 tickets?"}, {"color", "#c0101820"}};
        ad["ux"]["post-video-toaster"] = {{"title", "Rally Rivals"}, {"tagline", "Free on every table"}};
        ad["ux"]["post-video-reward-toaster"] = {{"text", "25 tickets are yours"},
                                                 {"position", "inside-top"}};
        return ad;
    }

    // The list's rows in order: one drawn by its own HTML, three regular ones and a featured
    // banner. Each row's link id has to be among those the constructor serves.
    plat::Value moreApps() {
        plat::Value cells = plat::Value::array();
        // Its first row opens the game's page in the store (by its store id).
        cells.push_back({{"type", "webview"},
                         {"name", "Rally Rivals"},
                         {"more_type", "webview"},
                         {"ad_id", "row-web"},
                         {"cgn", "camp-row-web"},
                         {"itunes_id", kStoreId},
                         {"link", link("row-web")},
                         {"assets", plat::Value::object()},
                         {"html", kRow}});
        const char* names[] = {"Paddle Quest", "Net Ninjas", "Serve Storm"};
        for (int i = 0; i < 3; ++i) {
            // Ids count from 1 while the names count from 0: i = 0 gives row-1, "Paddle Quest",
            // camp-row-1 and the link /go/row-1.
            const std::string id = "row-" + std::to_string(i + 1);
            cells.push_back({{"type", "regular"},
                             {"more_type", "regular"},
                             {"ad_id", id},
                             {"cgn", "camp-" + id},
                             {"name", names[i]},
                             {"publisher", "Bounce Games"},
                             {"description", "Free with tables to unlock"},
                             {"link", link(id)},
                             {"assets", {{"icon", images.at("icon")}}}});
        }
        cells.push_back({{"type", "featured"},
                         {"name", "Table Legends"},
                         {"cgn", "camp-row-featured"},
                         {"more_type", "featured"},
                         {"ad_id", "row-featured"},
                         {"link", link("row-featured")},
                         {"assets", {{"landscape", images.at("banner")}}}});
        return {{"status", 200},
                {"message", "ok"},
                {"type", "native"},
                {"assets",
                 {{"header-landscape", images.at("header")},
                  {"close", images.at("list-close")},
                  {"background-color", "#fbf6ec"}}},
                {"cells", cells}};
    }

    // Answers every POST endpoint. A stalled path is handled first, then the paths this network
    // has content for; whatever is left, such as reports, gets the ad server's default reply.
    HttpReply answer(const HttpRequest& request) {
        {
            // The inner block releases the lock before it is taken again below. A std::mutex is
            // not recursive, so joining the two scopes while keeping both guards would lock it
            // twice on one thread.
            std::lock_guard lock(mutex);
            if (stalled.count(request.path))
                return HttpReply{307, "text/plain", "", {{"Location", url("/fault/slow-headers")}}};
        }
        // Web paths carry the version and native ones do not: /webview/v2/reward/get gets the
        // stage, /reward/get the native video.
        const std::string web = std::string("/webview/") + kVersion;
        const std::string& path = request.path;
        std::lock_guard lock(mutex);
        if (path == "/api/config")
            return Server::jsonReply({{"status", 200}, {"response", {{"webview", {{"enabled", webview}}}}}});
        if (path == web + "/prefetch")
            return Server::jsonReply(
                {{"status", 200},
                 {"message", "ok"},
                 {"cache_assets",
                  {{"templates",
                    plat::Value::array({{{"template", "other-sheet"}, {"elements", files(false)}},
                                        {{"template", "other-stage"}, {"elements", files(true)}}})},
                   {"images", plat::Value::array()}}}});
        if (path == "/api/video-prefetch")
            return Server::jsonReply(
                {{"status", 200},
                 {"videos", plat::Value::array({{{"id", "rally"}, {"video", url("/clips/rally.webm")}}})}});
        if (path == web + "/interstitial/get" || path == web + "/reward/get")
            return Server::jsonReply(webAd(path == web + "/reward/get"));
        if (path == "/interstitial/get" || path == "/reward/get")
            return Server::jsonReply(nativeAd(path == "/reward/get"));
        if (path == "/more/get")
            return Server::jsonReply(moreApps());
        return Server::jsonReply(testsupport::AdServer::defaultResponseFor(path, kVersion));
    }
};

// Pictures, files and links are registered before the POST endpoints, whose answers look the
// pictures up and point to the files.
OtherAdNetwork::OtherAdNetwork(bool webview, std::string clip) : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.webview = webview;
    s.clip = std::move(clip);
    // The poster's recorded entry is not looked up; files() refers to it by its path,
    // /pics/poster.png, so renaming it here means changing the path there.
    s.image("poster", 480, 400, {232, 93, 58, 255}, {40, 60, 120, 255});
    s.image("frame", 1000, 640, {16, 24, 32, 255}, {30, 44, 60, 255});
    s.image("ad", 960, 600, {28, 140, 94, 255}, {251, 246, 236, 255});
    s.image("close", 80, 80, {255, 79, 122, 255}, {200, 40, 80, 255}, 2);
    s.image("replay-landscape", 96, 96, {255, 176, 0, 255}, {200, 120, 0, 255}, 2);
    s.image("video-click-button", 60, 60, {255, 255, 255, 255}, {180, 180, 180, 255}, 2);
    s.image("video-confirmation-button", 320, 96, {255, 79, 122, 255}, {255, 120, 150, 255}, 2);
    s.image("video-confirmation-icon", 96, 96, {255, 176, 0, 255}, {255, 220, 120, 255});
    s.image("post-video-icon", 120, 120, {28, 140, 94, 255}, {40, 60, 120, 255});
    s.image("post-video-button", 200, 72, {28, 140, 94, 255}, {60, 180, 120, 255}, 2);
    s.image("icon", 120, 120, {255, 176, 0, 255}, {232, 93, 58, 255});
    s.image("banner", 1024, 100, {40, 60, 120, 255}, {255, 79, 122, 255});
    s.image("header", 1024, 90, {28, 140, 94, 255}, {16, 24, 32, 255});
    s.image("list-close", 64, 64, {16, 24, 32, 255}, {80, 80, 80, 255}, 2);
    // These two paths are repeated in files() and have to match it.
    s.serve("/tpl/other-sheet.html", "text/html", kSheet);
    s.serve("/tpl/other-stage.html", "text/html", kStage);
    // Without a clip its address gets no handler here, though the answers still name it.
    if (!s.clip.empty())
        s.serve("/clips/rally.webm", "video/webm", s.clip);
    // Every id that link() is called with has to be listed, or that ad's click leads to an address
    // with no redirect registered.
    for (const char* id : {"other-sheet", "other-stage", "other-rewarded", "other-native-image",
                           "other-native-video", "row-web", "row-1", "row-2", "row-3", "row-featured"})
        s.serveLink(id);
    // Only the paths in this list reach answer(). A new branch there has no effect until its path
    // is among the endpoints.
    for (const std::string& path : testsupport::AdServer::endpointsFor(kVersion))
        s.server.on("POST", path, [this](const HttpRequest& request) { return impl_->answer(request); });
}

// Defined here because destroying the unique_ptr needs Impl to be a complete type.
OtherAdNetwork::~OtherAdNetwork() = default;

std::string OtherAdNetwork::baseURL() const {
    return impl_->server.baseURL();
}

// Gives one entry for each request to the path, in the log's order, whatever the request's method.
std::vector<plat::Value> OtherAdNetwork::bodiesAt(const std::string& path) const {
    std::vector<plat::Value> out;
    for (const HttpRequest& r : impl_->server.requests())
        if (r.path == path) {
            // The last argument turns parse exceptions off. A body that is not JSON comes back as
            // discarded and is stored as null, so the result's size still equals the number of
            // requests.
            plat::Value body = plat::Value::parse(r.body, nullptr, false);
            out.push_back(body.is_discarded() ? plat::Value() : body);
        }
    return out;
}

// Takes effect from the next request to that endpoint and lasts as long as the object, since
// nothing removes a path from the set.
void OtherAdNetwork::stall(const std::string& path) {
    std::lock_guard lock(impl_->mutex);
    impl_->stalled.insert(path);
}

// One way as well: from here on pictures, templates, the clip and shop pages answer 500, while the
// POST endpoints go on answering and naming them.
void OtherAdNetwork::failFiles() {
    impl_->filesFail = true;
}

// Compares the path only, so it tells that a request arrived, not that it was answered well: a
// file asked for after failFiles() counts too.
bool OtherAdNetwork::asked(const std::string& path) const {
    for (const HttpRequest& r : impl_->server.requests())
        if (r.path == path)
            return true;
    return false;
}

} // namespace adstest
