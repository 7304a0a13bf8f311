/*
 * Records each POST the ad client sends over loopback and picks its reply: 403 for a bad
 * signature, then a scripted reply, then the built-in default for the path. The constructor routes
 * the paths of endpointsFor() to answer(), and scriptReply() adds a route for the path it is
 * given; scriptBody() and scriptFault() both go through it. The server runs answer() while a test
 * scripts replies and reads recordings, so scripted_ and received_ are touched only under mutex_.
 */
#include "support/AdServer.h"

#include "platform/Digest.h"

namespace testsupport {

namespace {

plat::Value imageAsset(const std::string& name) {
    return {{"url", "http://127.0.0.1/assets/" + name + ".png"}, {"scale", 1}};
}

// Shared by the prefetch answer and the web-view get answers, so both list the same elements for
// the template t1.html.
plat::Value templateElements() {
    return plat::Value::array({{{"name", "body"}, {"type", "html"}, {"value", "<p>ad</p>"}},
                               {{"type", "image"}, {"value", "http://127.0.0.1/assets/frame.png"}}});
}

} // namespace

AdServer::AdServer(std::string appSignature, std::string webviewVersion, LoopbackServer::Kind kind)
    : appSignature_(std::move(appSignature)), webviewVersion_(std::move(webviewVersion)), server_(kind) {
    // Each handler captures this, so the object must stay where it was built; the mutex member
    // already rules out copies and moves.
    for (const std::string& path : endpoints())
        server_.on("POST", path, [this](const HttpRequest& request) { return answer(request); });
}

// Static, so webviewVersion_ is the parameter here, not the member. With "v2" the list holds 25
// paths: 16 fixed ones, three such as "/webview/v2/prefetch", and six under
// "/post-install-event/".
std::vector<std::string> AdServer::endpointsFor(const std::string& webviewVersion_) {
    std::vector<std::string> paths = {
        "/api/install",        "/api/config",         "/api/track",   "/api/click",
        "/api/video-complete", "/api/video-prefetch", "/api/session", "/api/get_batch",
        "/interstitial/get",   "/interstitial/show",  "/more/get",    "/more/show",
        "/reward/get",         "/reward/show",        "/inplay/get",  "/inplay/show"};
    for (const char* suffix : {"/prefetch", "/reward/get", "/interstitial/get"})
        paths.push_back("/webview/" + webviewVersion_ + suffix);
    for (const char* event :
         {"iap", "misc-revenue", "in-game-event", "game-score", "in-game-currency", "tracking"})
        paths.push_back(std::string("/post-install-event/") + event);
    return paths;
}

// Depends on its arguments alone, so it needs no lock. Paths with a payload of their own return
// early; the rest fall through to the plain status at the end.
plat::Value AdServer::defaultResponseFor(const std::string& path, const std::string& webviewVersion_) {
    const plat::Value status = {{"status", 200}, {"message", "ok"}};
    if (path == "/api/video-prefetch")
        return {
            {"status", 200},
            {"videos", plat::Value::array({{{"video", "http://127.0.0.1/videos/v1.mp4"}, {"id", "v1"}}})}};
    if (path == "/interstitial/get" || path == "/reward/get") {
        plat::Value ad = {
            {"status", 200},
            {"ad_id", "ad-1"},
            {"to", "app-1"},
            {"type", "native"},
            {"show_loading", 1},
            {"message", "ok"},
            {"link", "https://store.example/app-1"},
            {"cgn", "cgn-1"},
            {"creative", "creative-1"},
            {"assets",
             {{"ad-landscape", imageAsset("ad-landscape")},
              {"close-landscape", imageAsset("close")},
              {"video-landscape",
               {{"url", "http://127.0.0.1/videos/v1.mp4"}, {"id", "v1"}, {"local-file", "v1.mp4"}}}}},
            {"ux",
             {{"video-controls-background", {{"color", "#000000"}, {"border-color", "#ffffff"}}},
              {"post-video-reward-toaster", {{"text", "Reward!"}, {"position", "inside-top"}}}}}};
        // A reward ad is the interstitial ad plus this amount, so a change to the shared body
        // above reaches both paths.
        if (path == "/reward/get")
            ad["reward"] = 10;
        return ad;
    }
    if (path == "/inplay/get" || path == "/api/get_batch")
        return {{"interstitials",
                 plat::Value::array({{{"status", 200},
                                      {"ad_id", "ad-2"},
                                      {"to", "app-2"},
                                      {"type", "inplay"},
                                      {"message", "ok"},
                                      {"link", "https://store.example/app-2"},
                                      {"cgn", "cgn-2"},
                                      {"creative", "creative-2"},
                                      {"name", "App Two"},
                                      {"icons", {{"sm", "s.png"}, {"md", "m.png"}, {"lg", "l.png"}}}}})}};
    // The first cell is full; the second has an empty assets object and a null link, so one answer
    // exercises both shapes.
    if (path == "/more/get")
        return {
            {"status", 200},
            {"message", "ok"},
            {"type", "more"},
            {"assets", {{"close", imageAsset("close")}, {"header-height", 44}, {"text-color", "#ffffff"}}},
            {"cells", plat::Value::array({{{"type", "app"},
                                           {"name", "App Three"},
                                           {"cgn", "cgn-3"},
                                           {"more_type", "regular"},
                                           {"assets", {{"icon", imageAsset("icon")}}},
                                           {"link", "https://store.example/app-3"}},
                                          {{"type", "app"},
                                           {"name", "App Four"},
                                           {"cgn", "cgn-4"},
                                           {"more_type", "regular"},
                                           {"assets", plat::Value::object()},
                                           {"link", nullptr}}})}};
    // This must build the same string as endpointsFor(). If the two drifted apart, the path would
    // still have a route but would get the bare status without cache_assets.
    if (path == "/webview/" + webviewVersion_ + "/prefetch")
        return {{"status", 200},
                {"message", "ok"},
                {"cache_assets",
                 {{"templates", plat::Value::array({{{"template", "http://127.0.0.1/templates/t1.html"},
                                                     {"elements", templateElements()}}})},
                  {"images", plat::Value::array({{{"name", "frame"}, {"value", "http://127.0.0.1/f.png"}}})},
                  {"videos", plat::Value::array()}}}};
    if (path == "/webview/" + webviewVersion_ + "/reward/get" ||
        path == "/webview/" + webviewVersion_ + "/interstitial/get")
        return {{"status", 200},
                {"message", "ok"},
                {"ad_id", "ad-5"},
                {"media-type", "html"},
                {"to", "app-5"},
                {"link", "https://store.example/app-5"},
                {"cgn", "cgn-5"},
                {"creative", "creative-5"},
                {"prefetch_required", 0},
                {"webview",
                 {{"template", "http://127.0.0.1/templates/t1.html"},
                  {"events", plat::Value::object()},
                  {"elements", templateElements()}}}};
    // Listed paths without a payload, such as "/api/install", get status 200 and "ok". Anything
    // else gets the code form, and that includes a web-view path of another version:
    // "/webview/v1/prefetch" when the version is "v2".
    for (const std::string& known : endpointsFor(webviewVersion_))
        if (path == known)
            return status;
    return {{"code", 200}};
}

plat::Value AdServer::templateElement(const std::string& type, const std::string& name,
                                      const std::string& value, const std::string& param) {
    plat::Value e{{"type", type}, {"name", name}, {"value", value}};
    // Without a placeholder the key is left out altogether, so a reader sees a missing "param" and
    // not an empty one.
    if (!param.empty())
        e["param"] = param;
    return e;
}

plat::Value AdServer::templateParam(const std::string& placeholder, const std::string& value) {
    return {{"type", "param"}, {"param", placeholder}, {"value", value}};
}

HttpReply AdServer::jsonReply(const plat::Value& body, int status) {
    return {status, "application/json", body.dump(), {}};
}

// The location inside "ad" wins over the one at the top level, which serves as its fallback:
// {"location":"a","ad":{"location":"b"}} gives "b", and without the inner one it gives "a". A body
// that is not a JSON object, or that has neither, gives an empty string.
std::string AdServer::requestedLocation(const std::string& body) {
    const plat::Value v = plat::Value::parse(body, nullptr, false);
    if (v.is_discarded() || !v.is_object())
        return {};
    std::string location = v.value("location", "");
    if (v.contains("ad") && v["ad"].is_object())
        location = v["ad"].value("location", location);
    return location;
}

void AdServer::scriptBody(const std::string& path, plat::Value body, int status, std::string contentType) {
    HttpReply reply;
    reply.status = status;
    reply.contentType = std::move(contentType);
    reply.body = body.dump();
    scriptReply(path, std::move(reply));
}

// Replaces an earlier reply for the same path. The reply is stored before the route is added, so
// the first request on a new path already finds it, and mutex_ is released before the call into
// the server.
void AdServer::scriptReply(const std::string& path, HttpReply reply) {
    {
        std::lock_guard lock(mutex_);
        scripted_[path] = std::move(reply);
    }
    // A scripted path the server does not know yet gets a route too.
    server_.on("POST", path, [this](const HttpRequest& request) { return answer(request); });
}

// A 307 makes the client repeat the same method and body at the new location, so a POST stays a
// POST. The signature check in answer() still comes first: a badly signed request gets the 403 and
// never reaches the fault.
void AdServer::scriptFault(const std::string& path, const std::string& faultPath) {
    HttpReply reply;
    reply.status = 307;
    reply.body = "see " + faultPath;
    reply.headers.push_back({"Location", faultPath});
    scriptReply(path, std::move(reply));
}

// Routes and recorded requests stay. A path that only scriptReply() had added keeps its route and
// now answers {"code": 200}.
void AdServer::clear() {
    std::lock_guard lock(mutex_);
    scripted_.clear();
}

// Hashes the exact text "POST /api/install", newline, application signature, newline, body. The
// body must be the bytes as sent: the same JSON with other spacing gives another digest.
std::string AdServer::signatureFor(const std::string& method, const std::string& path,
                                   const std::string& appSignature, const std::string& body) {
    return plat::Digest::hex(plat::Digest::sha1(method + " " + path + "\n" + appSignature + "\n" + body));
}

HttpReply AdServer::answer(const HttpRequest& request) {
    Received received;
    received.request = request;
    // Parsing is told not to throw, so a malformed body comes back as discarded and is recorded as
    // null.
    received.body = plat::Value::parse(request.body, nullptr, false);
    if (received.body.is_discarded())
        received.body = nullptr;
    // A missing header counts as a mismatch. The digest is taken over the raw body, not the parsed
    // value.
    const auto signature = request.header("X-Roriziviva-Signature");
    received.signatureValid =
        signature && *signature == signatureFor(request.method, request.path, appSignature_, request.body);
    // Parsing and hashing are done by now, so parallel requests wait for each other only while
    // recording and choosing a reply.
    std::lock_guard lock(mutex_);
    // Kept in a local because received is moved from on the next line.
    const bool valid = received.signatureValid;
    received_.push_back(std::move(received));
    // The request is already recorded, so tests can also inspect the refused ones.
    if (!valid) {
        HttpReply refused;
        refused.status = 403;
        refused.contentType = "application/json";
        refused.body = R"({"code":403,"message":"signature mismatch"})";
        return refused;
    }
    if (auto it = scripted_.find(request.path); it != scripted_.end())
        return it->second;
    HttpReply reply;
    reply.contentType = "application/json";
    reply.body = defaultResponse(request.path).dump();
    return reply;
}

// Returns a copy made under the lock, so the caller can walk it while further requests arrive.
std::vector<AdServer::Received> AdServer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<AdServer::Received> AdServer::receivedAt(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<Received> out;
    for (const auto& r : received_)
        if (r.request.path == path)
            out.push_back(r);
    return out;
}

// Counts refused requests too.
size_t AdServer::receivedCount() const {
    std::lock_guard lock(mutex_);
    return received_.size();
}

} // namespace testsupport
