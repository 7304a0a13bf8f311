// Feeds the prefetch cache what reaches it from outside: the listing the ad server answers, a
// stored template's property list read back at start-up, and a web ad's template elements with
// the page they fill. The first byte picks which, and the configuration's mode, time-to-live and
// byte budget; the rest is the input. Downloads never leave the process: the network manager
// below is a stand-in that writes a few bytes for URLs holding "ok" and fails every other one at
// once. After each input nothing may lie outside the cache's folders, a template of the listing
// must be stored and read back, and a filled page holds no "{{".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ads/net/RZNetworkManager.h"
#include "ads/net/RZVideoPrefetcher.h"
#include "platform/Error.h"
#include "platform/FileManager.h"
#include "platform/Paths.h"
#include "platform/Value.h"

namespace fs = std::filesystem;

// The network manager, as far as the prefetch cache uses it.
namespace ads {

RZNetworkManager::RZNetworkManager() = default;
RZNetworkManager::~RZNetworkManager() = default;

RZNetworkManager& RZNetworkManager::shared() {
    static RZNetworkManager manager;
    return manager;
}

void RZNetworkManager::addAPIRequest(const RZHTTPAPIRequestPtr& request, APISuccess, APIFailure failure) {
    failure(request, nullptr, {}, plat::Error("NSURLErrorDomain", -1009));
}

void RZNetworkManager::addDownloadURLRequest(const plat::net::URLRequest& request, URLSuccess success,
                                             URLFailure failure, const std::string& outputURL, int,
                                             int64_t, Received received, Progress) {
    auto copy = std::make_shared<plat::net::URLRequest>(request);
    const auto path = plat::Paths::pathForFileURL(outputURL);
    if (request.url.find("ok") != std::string::npos && path &&
        plat::FileManager::writeAtomically(*path, "bytes")) {
        if (received)
            received(5);
        success(copy, nullptr, {});
        return;
    }
    failure(copy, nullptr, {}, plat::Error("NSURLErrorDomain", -1009));
}

long long RZResponseHelper::getContentLengthFromResponse(const plat::net::URLResponse*) {
    return 0;
}

std::optional<std::string> RZResponseHelper::getHeaderValueForKey(const std::string&, const plat::net::URLResponse*) {
    return std::nullopt;
}

} // namespace ads

namespace {

fs::path gBase; // holds only PINGPONG_HOME: anything else here escaped the cache

// The server configuration's cache settings, extremes included.
struct FuzzContext : ads::RZPrefetchContext {
    bool webview = true;
    int64_t ttl = 864000, maxBytes = 50000000;
    bool webviewMode() const override { return webview; }
    int64_t cacheTimeToLive() const override { return ttl; }
    int64_t cacheMaxBytes() const override { return maxBytes; }
};

// JSON as the ad API's reader takes it: nothing nested deeper than it allows.
plat::Value parseJSON(const uint8_t* data, size_t size) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if ((c == '[' || c == '{') && ++depth > 64) {
            return nullptr;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return plat::Value::parse(data, data + size, nullptr, false);
}

void checkNothingEscaped() {
    for (const auto& entry : fs::directory_iterator(gBase))
        if (entry.path().filename() != "home")
            std::abort();
    const fs::path caches = plat::Paths::caches();
    const std::string root = ads::RZVideoPrefetcher::cacheFolder() + "/";
    const std::string temporary = ads::RZVideoPrefetcher::temporaryFolder() + "/";
    for (const auto& entry : fs::recursive_directory_iterator(caches)) {
        if (entry.is_directory())
            continue;
        const std::string path = entry.path().string();
        if (path.rfind(root, 0) != 0 && path.rfind(temporary, 0) != 0)
            std::abort();
    }
}

// A listing: its videos and its "cache_assets" (or the whole input when it has none).
void listing(const plat::Value& response) {
    auto prefetcher = ads::RZVideoPrefetcher::create();
    prefetcher->createAssetsFromDisk();
    if (response.is_object() && response.contains("videos"))
        prefetcher->synchronizeLocalVideosWithNewList(response["videos"], {});
    const plat::Value assets =
        response.is_object() && response.contains("cache_assets") ? response["cache_assets"] : response;
    prefetcher->updateLocalAssetsWithNewDict(assets);
    prefetcher->checkComplete();
    // Every template the listing created is stored and reads back with its own ID. A property
    // list holds no string with a NUL in it: a listing with one may not be stored.
    const bool storable = assets.dump().find("\\u0000") == std::string::npos;
    if (storable && assets.is_object() && assets.contains("templates") && assets["templates"].is_array())
        for (const auto& entry : assets["templates"]) {
            if (!entry.is_object() || !entry.contains("template") || !entry["template"].is_string())
                continue;
            const std::string id = entry["template"].get<std::string>();
            if (!prefetcher->templateRecord(id))
                continue;
            const plat::Value stored = prefetcher->readDictionary(id, "templates");
            if (!stored.is_object() || stored.value("template", plat::Value()) != plat::Value(id))
                std::abort();
            (void)prefetcher->isTemplateReady(id);
            (void)prefetcher->isTemplateFailed(id);
            (void)prefetcher->getTemplateHTML(id);
        }
    (void)prefetcher->localAssets(false);
    // The next process loads what this one left.
    auto restarted = ads::RZVideoPrefetcher::create();
    restarted->createAssetsFromDisk();
}

// A stored template file as it may be found on disk, and a page for it.
void storedTemplate(const uint8_t* data, size_t size) {
    ads::RZVideoPrefetcher::createFolder(ads::RZVideoPrefetcher::cacheFolder("templates"));
    ads::RZVideoPrefetcher::createFolder(ads::RZVideoPrefetcher::cacheFolder("html"));
    plat::FileManager::writeAtomically(ads::RZVideoPrefetcher::cacheFolder("templates") + "/t1",
                                       std::string(reinterpret_cast<const char*>(data), size));
    plat::FileManager::writeAtomically(ads::RZVideoPrefetcher::cacheFolder("html") + "/page.html",
                                       "<p>{{name}}</p>");
    auto prefetcher = ads::RZVideoPrefetcher::create();
    prefetcher->createAssetsFromDisk();
    (void)prefetcher->getTemplateHTML("t1");
    (void)prefetcher->localAssets(false);
}

// A web ad's own template elements (JSON), then after a 0xff byte the page they fill.
void adTemplate(const uint8_t* data, size_t size) {
    size_t split = 0;
    while (split < size && data[split] != 0xff)
        ++split;
    const plat::Value elements = parseJSON(data, split);
    const std::string page =
        split < size ? std::string(reinterpret_cast<const char*>(data + split + 1), size - split - 1)
                     : std::string();
    auto prefetcher = ads::RZVideoPrefetcher::create();
    prefetcher->createAssetsFromDisk();
    auto clone = prefetcher->createTemplateForAd("t1", "ad", elements);
    if (!clone)
        return;
    const std::string html = clone->injectHtml(page);
    if (!html.empty() && html.find("{{") != std::string::npos)
        std::abort();
    (void)prefetcher->isTemplateReady(clone->ID);
    (void)prefetcher->copyTemplateFiles(clone->ID, plat::Paths::caches() + "/RZPrefetchCacheFolder/www");
    prefetcher->removeAdTemplate(*clone);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char base[] = "/tmp/prefetch-fuzz-XXXXXX";
    if (!mkdtemp(base))
        std::abort();
    gBase = base;
    fs::create_directories(gBase / "home");
    setenv("PINGPONG_HOME", (gBase / "home").c_str(), 1);
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(gBase, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    std::error_code ignored;
    fs::remove_all(plat::Paths::caches(), ignored);
    static const int64_t kTimes[] = {864000, 0, -1, INT64_MAX};
    static const int64_t kBudgets[] = {50000000, 0, 6, -1};
    auto context = std::make_shared<FuzzContext>();
    context->ttl = kTimes[(data[0] >> 2) & 3];
    context->maxBytes = kBudgets[(data[0] >> 4) & 3];
    context->webview = !(data[0] & 0x40);
    ads::RZVideoPrefetcher::setContext(context);
    switch (data[0] % 3) {
    case 0:
        listing(parseJSON(data + 1, size - 1));
        break;
    case 1:
        storedTemplate(data + 1, size - 1);
        break;
    default:
        adTemplate(data + 1, size - 1);
        break;
    }
    checkNothingEscaped();
    return 0;
}
