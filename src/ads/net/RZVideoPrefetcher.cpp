#include "ads/net/RZVideoPrefetcher.h"

#include <algorithm>
#include <set>

#include "ads/net/RZCacheListing.h"
#include "ads/net/RZClientContext.h"
#include "ads/net/RZFileUtility.h"
#include "ads/net/RZHTTPAPIRequest.h"
#include "ads/net/RZLog.h"
#include "ads/net/RZNetworkManager.h"
#include "ads/net/RZThreadingHelper.h"
#include "ads/net/RZWebviewHTTPAPIRequest.h"
#include "ads/net/Roriziviva_NetURLSessionManagerTaskDelegate.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/FileManager.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/net/URLRequest.h"

namespace ads {

namespace {

std::mutex contextMutex;
// Never destroyed: downloads finishing on worker threads may still read it while the process exits.
std::shared_ptr<RZPrefetchContext>& sharedContext() {
    static auto* const context = new std::shared_ptr<RZPrefetchContext>();
    return *context;
}

std::string stringOf(const plat::Value& dict, const char* key) {
    if (dict.is_object() && dict.contains(key) && dict[key].is_string())
        return dict[key].get<std::string>();
    return {};
}

void post(const char* name) {
    plat::NotificationCenter::defaultCenter().post(name);
}

// Whether a server-named file may be written: its category and name stay inside the cache.
bool safeLocation(const std::string& category, const std::string& name) {
    if (RZIsSafeCacheName(category) && RZIsSafeCacheName(name))
        return true;
    RZLogWarn("refusing cache file outside its folder: %s / %s", category.c_str(), name.c_str());
    return false;
}

// The temporary file of an atomic write (".<name>.tmp-XXXXXX") that was never renamed into place.
bool isTemporaryOfAtomicWrite(const std::string& name) {
    constexpr size_t kSuffix = 11; // ".tmp-" and six characters
    return name.size() > kSuffix + 1 && name[0] == '.' &&
           name.compare(name.size() - kSuffix, 5, ".tmp-") == 0;
}

// A property list holds no null: what is stored leaves a listing's nulls out, which every reader
// of a record takes for absent keys anyway. Written with them, the template would not be stored.
plat::Value withoutNulls(const plat::Value& value) {
    if (value.is_object()) {
        plat::Value out = plat::Value::object();
        for (const auto& [key, item] : value.items())
            if (!item.is_null())
                out[key] = withoutNulls(item);
        return out;
    }
    if (value.is_array()) {
        plat::Value out = plat::Value::array();
        for (const auto& item : value)
            if (!item.is_null())
                out.push_back(withoutNulls(item));
        return out;
    }
    return value;
}

} // namespace

void RZVideoPrefetcher::setContext(std::shared_ptr<RZPrefetchContext> context) {
    std::lock_guard lock(contextMutex);
    sharedContext() = std::move(context);
}

std::shared_ptr<RZPrefetchContext> RZVideoPrefetcher::context() {
    std::lock_guard lock(contextMutex);
    if (!sharedContext())
        sharedContext() = std::make_shared<RZPrefetchContext>();
    return sharedContext();
}

RZVideoPrefetcher& RZVideoPrefetcher::shared() {
    static auto* const instance =
        new std::shared_ptr<RZVideoPrefetcher>(create()); // lives as long as the process
    return **instance;
}

std::shared_ptr<RZVideoPrefetcher> RZVideoPrefetcher::create() {
    // Partial downloads of an earlier process disappear before anything else runs.
    cleanFolders();
    std::shared_ptr<RZVideoPrefetcher> prefetcher(new RZVideoPrefetcher());
    prefetcher->self_ = prefetcher;
    createFolder(temporaryFolder());
    createFolder(cacheFolder());
    createFolder(cacheFolder("templates"));
    createFolder(videosFolder());
    prefetcher->migrateNative();
    return prefetcher;
}

RZVideoPrefetcher::~RZVideoPrefetcher() = default;

std::string RZVideoPrefetcher::cacheFolder() {
    return cacheFolder(std::string());
}

std::string RZVideoPrefetcher::cacheFolder(const std::optional<std::string>& category) {
    if (!category)
        return legacyFolder();
    const std::string root = RZCacheListing::cachesFolder() + "/RZPrefetchCacheFolder";
    return category->empty() ? root : root + "/" + *category;
}

std::string RZVideoPrefetcher::videosFolder() {
    return cacheFolder("videos");
}
std::string RZVideoPrefetcher::temporaryFolder() {
    return legacyFolder() + "-tmp";
}
std::string RZVideoPrefetcher::legacyFolder() {
    return RZCacheListing::cachesFolder() + "/RZVideoPrefetchCacheFolder";
}

void RZVideoPrefetcher::createFolder(const std::string& path) {
    if (plat::FileManager::fileExists(path))
        return;
    if (plat::FileManager::createDirectory(path, true))
        RZLogInfo("RZVideoPrefetcher directory created! %s", path.c_str());
    else
        RZLogError("RZVideoPrefetcher: cannot create destination directory %s", path.c_str());
}

void RZVideoPrefetcher::cleanFolders() {
    cleanFolder(temporaryFolder());
}

void RZVideoPrefetcher::cleanFolder(const std::string& path) {
    plat::Error error;
    if (plat::FileManager::fileExists(path) && !plat::FileManager::removeItem(path, &error))
        RZLogError("failed to clean temporary cache folder:\n%s", error.localizedDescription().c_str());
}

void RZVideoPrefetcher::track(const std::string& event, const plat::Value& data) {
    context()->track(event, data);
}

// The cycle.

void RZVideoPrefetcher::prefetchVideos(bool force) {
    auto ctx = context();
    if ((!force && !ctx->shouldPrefetchVideoContent()) || ctx->publisherDisabled() ||
        ctx->prefetchDisabled()) {
        post(RZVideoPrefetchWillNotRunNotification);
        return;
    }
    // Claiming the idle state is the one step that admits a single cycle.
    uint64_t idle = Idle;
    if (!state_.compare_exchange_strong(idle, Started)) {
        RZLogInfo("RZVideoPrefetcher: Prefetch Currently In State = %lu", static_cast<unsigned long>(idle));
        return;
    }
    RZLogInfo("RZVideoPrefetcher: Attempting to Fetch Videos");
    std::weak_ptr<RZVideoPrefetcher> weak = self_;
    plat::DispatchQueue::global().async([weak] {
        auto self = weak.lock();
        if (!self)
            return;
        self->setState(Started);
        const bool webview = context()->webviewMode();
        plat::Value assets;
        {
            // One step: the folders are read once for loading and reporting the cache.
            std::lock_guard lock(self->lock_);
            RZCacheListing::Scope onDisk;
            self->createAssetsFromDisk();
            if (webview)
                assets = self->localAssets(true);
        }
        self->track("prefetch_begin", nullptr);
        RZHTTPAPIRequestPtr request;
        if (webview) {
            request = RZWebviewHTTPAPIRequest::create(RZClientContext::shared()->getAPIEndpointWebPrefetch());
            if (!request->body().contains("ad") || !request->body()["ad"].is_object())
                request->body()["ad"] = plat::Value::object();
            request->appendBodyArgumentKey(RZHTTPAPIRequest::keyPathWithKeys({"ad", "cache_assets"}),
                                           std::move(assets));
        } else {
            request = RZHTTPAPIRequest::create("/api/video-prefetch");
            request->appendBodyArgumentKey("local-videos", plat::Value(self->localVideos()));
        }
        request->setShouldRetry(true);
        RZNetworkManager::shared().addAPIRequest(
            request,
            [weak](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&, const std::any& object) {
                plat::Value response = plat::Value::object();
                if (const auto* dict = std::any_cast<plat::Value>(&object))
                    response = *dict;
                plat::DispatchQueue::global().async([weak, response] {
                    auto self = weak.lock();
                    if (!self)
                        return;
                    {
                        // One step: the folders are read once for aligning with the listing.
                        std::lock_guard lock(self->lock_);
                        RZCacheListing::Scope onDisk;
                        if (response.is_object() && response.contains("videos"))
                            self->synchronizeLocalVideosWithNewList(response["videos"], {});
                        self->updateLocalAssetsWithNewDict(response.is_object() && response.contains("cache_assets")
                                                               ? response["cache_assets"]
                                                               : plat::Value());
                    }
                    self->checkComplete();
                });
            },
            [weak](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&, const std::any&,
                   const plat::Error& error) {
                // The parser's complaint quotes the server's bytes: escaped, as every line
                // that shows a server's answer.
                std::string text = RZLog::escapedExcerpt(error.localizedDescription());
                plat::DispatchQueue::global().async([weak, text] {
                    auto self = weak.lock();
                    if (!self)
                        return;
                    RZLogWarn("Getting prefetch list failed. Error:%s", text.c_str());
                    self->setState(ListFailed);
                });
            });
    });
}

bool RZVideoPrefetcher::delayRequest() {
    if (!context()->isInitialized())
        return true;
    return videosOnDisk() == 0 && state_ == Started;
}

std::vector<std::string> RZVideoPrefetcher::localVideos() const {
    std::vector<std::string> names;
    auto entries = plat::FileManager::entriesOfDirectory(videosFolder(), false);
    if (!entries)
        return names;
    std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& e : *entries)
        if (e.name != ".DS_Store")
            names.push_back(e.name);
    return names;
}

plat::Value RZVideoPrefetcher::localAssets(bool load) {
    std::lock_guard lock(lock_);
    RZCacheListing::Scope onDisk;
    if (load)
        createAssetsFromDisk();
    plat::Value result = plat::Value::object();
    for (const auto& name : context()->webviewDirectories())
        result[name] = plat::Value::array();
    for (const auto& data : cacheFileArray) {
        if (data->folder.empty() || data->state != RZAdUnitFileData::Ready || !adUnitFileDataExists(*data))
            continue;
        if (result.contains(data->folder))
            result[data->folder].push_back(data->ID);
    }
    plat::Value templates = plat::Value::array();
    std::vector<std::string> ids;
    for (const auto& [id, record] : templateMap)
        ids.push_back(id);
    for (const auto& id : ids) {
        if (!isTemplateReady(id))
            continue;
        const auto& record = templateMap.at(id);
        if (record.fullPath && RZCacheListing::exists(*record.fullPath))
            templates.push_back(id);
    }
    if (templates.empty())
        result.erase("templates");
    else
        result["templates"] = templates;
    return result;
}

void RZVideoPrefetcher::synchronizeLocalVideosWithNewList(const plat::Value& videos,
                                                          const std::vector<std::string>& keep) {
    std::lock_guard lock(lock_);
    RZCacheListing::Scope onDisk;
    plat::Value list = videos.is_array() ? videos : plat::Value::array();
    if (videos.is_array())
        setState(Listed);
    std::set<std::string> wanted;
    for (const auto& entry : list) {
        const std::string id = stringOf(entry, "id");
        if (!id.empty())
            wanted.insert(id);
    }
    const size_t listed = wanted.size();
    int deleted = 0;
    for (const auto& name : localVideos()) {
        if (wanted.count(name)) {
            wanted.erase(name);
        } else if (std::find(keep.begin(), keep.end(), name) == keep.end()) {
            plat::Error error;
            const std::string path = videosFolder() + "/" + name;
            if (plat::FileManager::removeItem(path, &error)) {
                RZCacheListing::noteRemoved(path);
                ++deleted;
            } else {
                RZLogError("Failed to delete cached file at path: %s. Error:\n %s", path.c_str(),
                           error.localizedDescription().c_str());
            }
        }
    }
    totalDownloads_ = wanted.size();
    track("prefetch_synchronize", {{"templates", static_cast<int32_t>(listed)},
                                   {"added", static_cast<int32_t>(totalDownloads_)},
                                   {"deleted", deleted}});
    if (totalDownloads_ == 0)
        return;
    for (const auto& entry : list) {
        const std::string id = stringOf(entry, "id");
        if (wanted.count(id))
            downloadVideo(entry);
    }
}

void RZVideoPrefetcher::createAssetsFromDisk() {
    std::lock_guard lock(lock_);
    if (loaded_)
        return;
    RZCacheListing::Scope onDisk;
    loaded_ = true;
    templateMap.clear();
    cacheFileArray.clear();
    cacheFileMap.clear();
    auto entries = RZCacheListing::names(cacheFolder());
    std::vector<std::string> names = entries ? *entries : std::vector<std::string>{};
    std::sort(names.begin(), names.end());
    RZLogInfo("Create ad units from existing data. folders=%lu path=%s",
              static_cast<unsigned long>(names.size()), cacheFolder().c_str());
    for (const auto& name : names) {
        const auto file = RZCacheListing::find(cacheFolder(name));
        if (file && file->isDirectory)
            createAssetsForDirectory(name);
    }
    sortAssets();
    cleanupAssets();
    deleteTemplates();
    for (const auto& data : std::vector(cacheFileArray)) {
        if (data->state == RZAdUnitFileData::Needed) {
            ++totalDownloads_;
            downloadFile(data->ID, -4);
        }
    }
    if (context()->webviewMode() && totalDownloads_ == 0 && !cacheFileArray.empty())
        setComplete(true);
}

void RZVideoPrefetcher::createAssetsForDirectory(const std::string& category) {
    std::lock_guard lock(lock_);
    RZCacheListing::Scope onDisk;
    auto names = RZCacheListing::names(cacheFolder(category));
    if (!names)
        return;
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
        if (!RZIsSafeCacheName(name))
            continue;
        // Every file of the cache is a record, so eviction sees it, hidden ones too. What an
        // interrupted atomic write left is removed once it is clearly not being written now.
        if (isTemporaryOfAtomicWrite(name)) {
            const std::string path = cacheFolder(category) + "/" + name;
            auto file = RZCacheListing::find(path);
            if (file && file->modified < plat::Clock::wallTime() - kStrayTemporaryAge) {
                RZLogInfo("removing a stray temporary file: %s", path.c_str());
                plat::FileManager::removeItem(path);
                RZCacheListing::noteRemoved(path);
            }
            continue;
        }
        if (!record(name)) {
            RZLogInfo("creating filedata from disk: %s", name.c_str());
            addRecord(name, RZAdUnitFileData::initWithExistingFile(name, category));
        }
        if (category != "templates")
            continue;
        plat::Value dictionary = readDictionary(name, category);
        RZLogInfo("creating template from disk: %s", name.c_str());
        RZAdUnitData stored = RZAdUnitData::initWithResponse(dictionary);
        if (stored.ID.empty() || stored.ID != name) {
            RZLogWarn("failed to create template - skipping %s", name.c_str());
            continue;
        }
        stored.state = RZAdUnitData::Unconfirmed;
        processTemplateElements(dictionary, stored);
        templateMap[name] = std::move(stored);
    }
}

void RZVideoPrefetcher::updateLocalAssetsWithNewDict(const plat::Value& assets) {
    std::lock_guard lock(lock_);
    RZCacheListing::Scope onDisk;
    plat::Value listing = assets.is_object() ? assets : plat::Value::object();
    if (assets.is_object())
        setState(Listed);
    for (auto& data : cacheFileArray)
        if (data->state != RZAdUnitFileData::Downloading)
            data->state = RZAdUnitFileData::Unconfirmed;
    // Clones of ads that never showed are not kept forever: one older than the time-to-live goes.
    const double cutoff = plat::Clock::wallTime() - static_cast<double>(context()->cacheTimeToLive());
    for (auto it = templateMap.begin(); it != templateMap.end();) {
        if (!it->second.fullPath && it->second.lastModified < cutoff) {
            it = templateMap.erase(it);
            continue;
        }
        it->second.state = RZAdUnitData::Unconfirmed;
        ++it;
    }
    cleanupAssets();
    uint64_t templateCount = 0;
    for (const auto& [key, value] : listing.items()) {
        if (key == "templates") {
            templateCount = value.is_array() ? value.size() : 0;
            updateLocalAssetsTemplates(value);
        } else {
            updateLocalAssetsCategory(key, value);
        }
    }
    deleteTemplates();
    int deleted = 0;
    for (auto it = cacheFileArray.begin(); it != cacheFileArray.end();) {
        auto data = *it;
        if (data->state == RZAdUnitFileData::Unconfirmed) {
            RZLogInfo("remove file: %s / %s", data->folder.c_str(), data->ID.c_str());
            removeFile(data->ID, data->folder);
            ++deleted;
            // The record goes with its file, so the maps do not grow for the life of the process.
            cacheFileMap.erase(data->ID);
            it = cacheFileArray.erase(it);
            continue;
        }
        if (data->state == RZAdUnitFileData::Needed) {
            RZLogInfo("download %s", data->ID.c_str());
            ++totalDownloads_;
            downloadFile(data->ID, -4);
        }
        ++it;
    }
    track("prefetch_synchronize", {{"templates", static_cast<int32_t>(templateCount)},
                                   {"added", static_cast<int32_t>(totalDownloads_)},
                                   {"deleted", deleted}});
}

uint64_t RZVideoPrefetcher::updateLocalAssetsTemplates(const plat::Value& templates) {
    std::lock_guard lock(lock_);
    uint64_t count = 0;
    if (!templates.is_array())
        return 0;
    for (const auto& entry : templates) {
        const std::string id = stringOf(entry, "template");
        if (id.empty())
            continue;
        if (!RZIsSafeCacheName(id)) {
            RZLogWarn("refusing template outside the cache: %s", id.c_str());
            continue;
        }
        RZLogInfo("template: %s", id.c_str());
        auto found = templateMap.find(id);
        if (found != templateMap.end()) {
            found->second.state = RZAdUnitData::NotReady;
        } else {
            RZLogInfo("creating: %s", id.c_str());
            found = templateMap.emplace(id, RZAdUnitData::initWithResponse(entry)).first;
            writeDictionary(entry, id, "templates");
        }
        count += processTemplateElements(entry, found->second);
    }
    return count;
}

uint64_t RZVideoPrefetcher::updateLocalAssetsCategory(const std::string& category,
                                                      const plat::Value& entries) {
    std::lock_guard lock(lock_);
    uint64_t count = 0;
    if (!entries.is_array())
        return 0;
    for (const auto& entry : entries) {
        const std::string name = stringOf(entry, "name");
        if (name.empty())
            continue;
        RZAdUnitFileData fresh = RZAdUnitFileData::initWithCategoryResponse(entry, category);
        if (!safeLocation(category, fresh.ID) || fresh.ID != name)
            continue;
        if (!record(name))
            ++count;
        confirmListedFile(name, std::move(fresh));
    }
    return count;
}

void RZVideoPrefetcher::checkComplete() {
    std::lock_guard lock(lock_);
    // The cycle's last download may have ended it already.
    if (state_ == Idle)
        return;
    if (totalDownloads_ == 0 || completedDownloads_ + failedDownloads_ >= totalDownloads_)
        setState(NothingToDownload);
}

void RZVideoPrefetcher::setState(uint64_t state) {
    std::lock_guard lock(lock_);
    state_ = state;
    RZLogInfo("RZVideoPrefetcher: Setting State = %lu", static_cast<unsigned long>(state));
    if (state == Idle) {
        totalDownloads_ = completedDownloads_ = failedDownloads_ = 0;
    } else if (state == NothingToDownload || state == ListFailed) {
        if (state == NothingToDownload)
            track("prefetch_complete", nullptr);
        setState(Idle);
        // Every cycle's end releases the loads parked while it ran, not just the first one's.
        complete_ = true;
        post(RZVideoPrefetchCompleteNotification);
    }
}

void RZVideoPrefetcher::setComplete(bool complete) {
    if (complete_.exchange(complete) != complete && complete)
        post(RZVideoPrefetchCompleteNotification);
}

bool RZVideoPrefetcher::writeDictionary(const plat::Value& dictionary, const std::string& file,
                                        const std::string& category) {
    const std::string path = cacheFolder(category) + "/" + file;
    if (!safeLocation(category, file)) {
        RZLogError("ERROR: writing dictionary to path failed: %s", path.c_str());
        return false;
    }
    createFolder(cacheFolder(category));
    std::string bytes;
    try {
        bytes = plat::Plist::serialize(withoutNulls(dictionary), plat::Plist::Format::Xml);
    } catch (const std::exception&) {
        bytes.clear();
    }
    if (bytes.empty() || !plat::FileManager::writeAtomically(path, bytes)) {
        RZLogError("ERROR: writing dictionary to path failed: %s", path.c_str());
        return false;
    }
    RZCacheListing::noteWritten(path);
    return true;
}

plat::Value RZVideoPrefetcher::readDictionary(const std::string& file, const std::string& category) {
    if (!safeLocation(category, file))
        return nullptr;
    auto value = plat::Plist::readFile(cacheFolder(category) + "/" + file);
    return value && value->is_object() ? *value : plat::Value();
}

bool RZVideoPrefetcher::adUnitFileDataExists(const RZAdUnitFileData& data) const {
    return RZIsSafeCacheName(data.folder) && RZIsSafeCacheName(data.ID) && RZCacheListing::exists(data.path());
}

// Downloads.

RZAdUnitFileData* RZVideoPrefetcher::record(const std::string& key) {
    auto found = cacheFileMap.find(key);
    return found == cacheFileMap.end() ? nullptr : found->second.get();
}

void RZVideoPrefetcher::addRecord(const std::string& key, RZAdUnitFileData data) {
    auto shared = std::make_shared<RZAdUnitFileData>(std::move(data));
    cacheFileMap[key] = shared;
    cacheFileArray.push_back(shared);
}

bool RZVideoPrefetcher::confirmListedFile(const std::string& key, RZAdUnitFileData fresh) {
    if (auto* data = record(key)) {
        if (data->state != RZAdUnitFileData::Unconfirmed)
            return false;
        if (data->exists()) {
            RZLogInfo("file exists: %s", key.c_str());
            data->state = RZAdUnitFileData::Ready;
        } else {
            RZLogInfo("requesting download: %s", key.c_str());
            data->state = RZAdUnitFileData::Needed;
        }
        return true;
    }
    RZLogInfo("creating filedata: %s", key.c_str());
    if (fresh.exists()) {
        fresh.state = RZAdUnitFileData::Ready;
        fresh.setSize();
    }
    addRecord(key, std::move(fresh));
    return true;
}

void RZVideoPrefetcher::downloadFile(const std::string& key, int64_t priority) {
    std::lock_guard lock(lock_);
    auto* data = record(key);
    if (!data || !data->URLString)
        return;
    data->state = RZAdUnitFileData::Downloading;
    downloadDataFromURL(*data->URLString, data->ID, data->folder, priority, priority < 0);
}

void RZVideoPrefetcher::downloadVideo(const plat::Value& entry) {
    downloadDataFromURL(stringOf(entry, "video"), stringOf(entry, "id"), "videos", -4);
}

void RZVideoPrefetcher::downloadDataFromURL(const std::string& url, const std::string& filename,
                                            const std::string& category, int64_t priority, bool counted) {
    std::lock_guard lock(lock_);
    if (!safeLocation(category, filename)) {
        // Counted as a failure so the cycle still ends.
        if (counted) {
            ++failedDownloads_;
            updateStateForDownload(true);
        }
        return;
    }
    const std::string temporaryPath = temporaryFolder() + "/" + filename;
    const std::string finalPath = cacheFolder(category) + "/" + filename;
    if (RZCacheListing::exists(finalPath)) {
        RZLogVerbose("DOWNLOAD: Done. FinalPath aready exists: %s", finalPath.c_str());
        downloadSuccess(filename, category, counted);
        return;
    }
    auto pending = pendingDownloads.find(finalPath);
    if (pending != pendingDownloads.end() && pending->second >= priority)
        return;
    if (auto* data = record(filename))
        data->priority = priority;
    pendingDownloads[finalPath] = priority;
    track("download_start", {{"url", url}, {"filename", filename}});
    RZLogInfo("download file: %s %s %s", url.c_str(), filename.c_str(), category.c_str());
    createFolder(temporaryFolder());
    plat::FileManager::removeItem(temporaryPath);

    plat::net::URLRequest request(url);
    request.cachePolicy = plat::net::URLRequestCachePolicy::ReloadIgnoringLocalCacheData;
    auto client = RZClientContext::shared();
    auto probe = RZHTTPAPIRequest::create("/");
    auto text = [](const RZHTTPAPIRequest::Fact& fact) {
        return fact && fact->is_string() ? fact->get<std::string>() : std::string();
    };
    if (auto appId = client->appId())
        request.setValue(*appId, "X-Roriziviva-App");
    request.setValue(text(probe->getAPIVersion()), "X-Roriziviva-API");
    if (client->isSandBoxed())
        if (auto guid = client->currentTemplateGUID(); guid && !guid->empty())
            request.setValue("{\"debugFilterTemplateId\":\"" + *guid + "\"}", "X-Roriziviva-Test");
    request.setValue(text(probe->getUserAgent()), "X-Roriziviva-Client");
    request.setValue(std::to_string(RZHTTPAPIRequest::getNetworkStatusNow()), "X-Roriziviva-Reachability");
    const double start = plat::Clock::now();
    std::weak_ptr<RZVideoPrefetcher> weak = self_;
    auto finish = [weak, filename, category, url, start, counted](bool ok, const std::string& error) {
        auto self = weak.lock();
        if (!self)
            return;
        if (ok)
            self->fileDownloadSuccess(filename, category, counted);
        else
            self->fileDownloadFail(filename, category, counted);
        char elapsed[32];
        std::snprintf(elapsed, sizeof elapsed, "%f", plat::Clock::now() - start);
        if (ok) {
            RZLogInfo("prefetch file download was successful, %s", filename.c_str());
            self->track("download_success", {{"url", url}, {"filename", filename}, {"time", elapsed}});
        } else {
            RZLogWarn("WARNING: prefetch failed to download %s from url=%s", filename.c_str(), url.c_str());
            self->track("download_failure",
                        {{"url", url}, {"filename", filename}, {"time", elapsed}, {"error", error}});
        }
    };
    // No file may be larger than a download may be, nor than the whole cache's byte budget; the
    // transfer stops as soon as it announces or brings more.
    const int64_t budget = context()->cacheMaxBytes();
    const auto limit = static_cast<int64_t>(budget > 0 && static_cast<uint64_t>(budget) < kMaxDownloadBytes
                                                ? static_cast<uint64_t>(budget)
                                                : kMaxDownloadBytes);
    RZNetworkManager::shared().addDownloadURLRequest(
        request,
        [finish, temporaryPath, limit](const RZNetworkManager::URLRequestPtr&,
                                       const RZNetworkManager::Response& response, const std::any&) {
            // A response without "Content-Length" is fine: what counts is that bytes arrived, and
            // as many as it announced when it announced a length. A compressed body announces its
            // compressed length, and the file holds it decoded: the transport itself refuses a
            // body cut short of its length, so only a plain body's file is measured against it.
            const long long announced = RZResponseHelper::getContentLengthFromResponse(response.get());
            const auto encoding = RZResponseHelper::getHeaderValueForKey("Content-Encoding", response.get());
            const bool plain = !encoding || encoding->empty() || *encoding == "identity";
            auto attributes = plat::FileManager::attributesOfItem(temporaryPath);
            const int64_t received = attributes ? attributes->size : 0;
            const bool ok =
                received > 0 && (!plain || announced <= 0 || announced == received) && received <= limit;
            finish(ok, ok ? std::string() : "download of " + std::to_string(received) + " bytes refused");
        },
        [finish](const RZNetworkManager::URLRequestPtr&, const RZNetworkManager::Response&, const std::any&,
                 const plat::Error& error) { finish(false, error.localizedDescription()); },
        plat::Paths::fileURLForPath(temporaryPath), static_cast<int>(priority), limit);
}

void RZVideoPrefetcher::fileDownloadSuccess(const std::string& filename, const std::string& category,
                                            bool counted) {
    std::lock_guard lock(lock_);
    createFolder(cacheFolder(category));
    const std::string finalPath = cacheFolder(category) + "/" + filename;
    plat::Error error;
    if (!plat::FileManager::fileExists(finalPath) &&
        !plat::FileManager::moveItem(temporaryFolder() + "/" + filename, finalPath, &error)) {
        // Without its file in place the download did not succeed.
        RZLogError("failed to move cached to final path:\n%s", error.localizedDescription().c_str());
        fileDownloadFail(filename, category, counted);
        return;
    }
    RZCacheListing::noteWritten(finalPath);
    pendingDownloads.erase(finalPath);
    downloadSuccess(filename, category, counted);
}

void RZVideoPrefetcher::downloadSuccess(const std::string& filename, const std::string& category,
                                        bool counted) {
    {
        std::lock_guard lock(lock_);
        if (auto* data = record(filename)) {
            data->downloadSuccess();
            data->setAgeToLastModified();
            data->bytes = 0;
            data->setSize();
        }
        if (counted)
            ++completedDownloads_;
    }
    post("success");
    if (category == "videos")
        post("video-downloaded");
    updateStateForDownload(counted);
}

void RZVideoPrefetcher::fileDownloadFail(const std::string& filename, const std::string& category,
                                         bool counted) {
    std::lock_guard lock(lock_);
    RZLogInfo("downloadFail: %s", filename.c_str());
    plat::FileManager::removeItem(temporaryFolder() + "/" + filename);
    pendingDownloads.erase(cacheFolder(category) + "/" + filename);
    auto* data = record(filename);
    if (data) {
        data->downloadFail();
        if (data->failures == 1) {
            RZLogInfo("downloadFail: retry download: %s failures=%lu", filename.c_str(),
                      static_cast<unsigned long>(data->failures));
            downloadFile(filename, data->priority);
            return;
        }
    }
    if (counted)
        ++failedDownloads_;
    updateStateForDownload(counted);
}

void RZVideoPrefetcher::updateStateForDownload(bool counted) {
    {
        std::lock_guard lock(lock_);
        // Downloads the cycle does not wait for (a per-ad clone's) never move its state.
        if (counted && state_ != Idle) {
            if (completedDownloads_ + failedDownloads_ >= totalDownloads_)
                setState(NothingToDownload);
            else if (completedDownloads_ == 1)
                setState(OneDownloaded);
            else if (completedDownloads_ >= 2)
                setState(SomeDownloaded);
        }
    }
    RZThreadingHelper::executeBlockOnMainThread([] { post(RZDownloadCompleteNotification); });
}

std::optional<std::string> RZVideoPrefetcher::videoURLWithID(const std::string& assetId,
                                                             const std::optional<std::string>& localFile) {
    if (!localFile || !RZIsSafeCacheName(*localFile))
        return std::nullopt;
    const std::string path = videosFolder() + "/" + *localFile;
    if (!plat::FileManager::fileExists(path))
        return std::nullopt;
    RZLogInfo("prefetch video download cache hit");
    track("cache_event", {{"event", "cache"}, {"status", "hit"}, {"id", assetId}});
    return plat::Paths::fileURLForPath(path);
}

// Eviction.

void RZVideoPrefetcher::sortAssets() {
    std::lock_guard lock(lock_);
    std::stable_sort(cacheFileArray.begin(), cacheFileArray.end(),
                     [](const auto& a, const auto& b) { return a->lastModified < b->lastModified; });
}

void RZVideoPrefetcher::cleanupAssets() {
    std::lock_guard lock(lock_);
    RZCacheListing::Scope onDisk;
    const double cutoff = plat::Clock::wallTime() - static_cast<double>(context()->cacheTimeToLive());
    const auto budget = static_cast<uint64_t>(context()->cacheMaxBytes());
    uint64_t kept = 0;
    const auto walk = cacheFileArray; // confirming never reorders, but keep the walk on a stable copy
    for (auto it = walk.rbegin(); it != walk.rend(); ++it) {
        auto& data = **it;
        if (data.lastModified < cutoff) {
            RZLogInfo("cleanupAssets after this - too old %.3f", data.lastModified);
            break;
        }
        if (!data.ID.empty() && !data.folder.empty()) {
            const auto file = RZIsSafeCacheName(data.folder) && RZIsSafeCacheName(data.ID)
                                  ? RZCacheListing::find(data.path())
                                  : std::nullopt;
            const int64_t size = file ? file->size : 0;
            if (size <= 0) {
                RZLogInfo("cleanupAssets after this - zero bytes");
                break;
            }
        }
        if (kept < budget || data.folder == "templates") {
            RZLogInfo("cleanupAssets - keep %s %ld", data.ID.c_str(), static_cast<long>(kept));
            kept += markAssetRequired(&data);
        }
    }
    std::vector<std::string> clones;
    for (const auto& [id, record] : templateMap)
        if (!record.fullPath)
            clones.push_back(id);
    for (const auto& id : clones)
        markTemplateRequired(id);
}

uint64_t RZVideoPrefetcher::markAssetRequired(RZAdUnitFileData* data) {
    std::lock_guard lock(lock_);
    if (!data)
        return 0;
    uint64_t bytes = 0;
    if (data->state == RZAdUnitFileData::Unconfirmed) {
        if (data->exists()) {
            data->state = RZAdUnitFileData::Ready;
            data->setSize();
            bytes = data->bytes;
        } else {
            data->state = RZAdUnitFileData::Needed;
        }
    }
    if (data->folder == "templates")
        bytes += markTemplateRequired(data->ID);
    return bytes;
}

uint64_t RZVideoPrefetcher::markTemplateRequired(const std::string& templateID) {
    std::lock_guard lock(lock_);
    RZLogInfo("marking template as required: %s", templateID.c_str());
    auto found = templateMap.find(templateID);
    if (found == templateMap.end())
        return 0;
    auto& record = found->second;
    record.state = RZAdUnitData::Ready;
    uint64_t bytes = 0;
    for (const auto& key : record.fileIDs) {
        auto* data = this->record(key);
        if (!data || data->state == RZAdUnitFileData::Ready)
            continue;
        if (data->state == RZAdUnitFileData::Downloading) {
            record.state = RZAdUnitData::NotReady;
            continue;
        }
        if (data->exists()) {
            data->state = RZAdUnitFileData::Ready;
            data->setSize();
            bytes += data->bytes;
        } else {
            RZLogInfo("markTemplateRequired: file in template NOT ready: %s", key.c_str());
            data->state = RZAdUnitFileData::Needed;
            record.state = RZAdUnitData::NotReady;
        }
    }
    return bytes;
}

void RZVideoPrefetcher::deleteTemplates() {
    std::lock_guard lock(lock_);
    for (auto it = templateMap.begin(); it != templateMap.end();) {
        if (it->second.fullPath && it->second.state == RZAdUnitData::Unconfirmed) {
            RZLogInfo("Template delete: %s", it->second.ID.c_str());
            if (!it->second.ID.empty()) {
                removeFile(it->second.ID, "templates");
                it = templateMap.erase(it);
                continue;
            }
        }
        ++it;
    }
}

void RZVideoPrefetcher::removeFile(const std::string& name, const std::string& category) {
    if (!RZIsSafeCacheName(name) || !RZIsSafeCacheName(category))
        return;
    const std::string path = cacheFolder(category) + "/" + name;
    plat::Error error;
    if (RZCacheListing::exists(path) && !plat::FileManager::removeItem(path, &error))
        RZLogError("Failed to delete cached file at path: %s. Error:\n %s", path.c_str(),
                   error.localizedDescription().c_str());
    RZCacheListing::noteRemoved(path);
}

void RZVideoPrefetcher::migrateNative() {
    try {
        if (!RZFileUtility::folderExistsAtPath(legacyFolder()))
            return;
        RZFileUtility::moveAllFilesFromPath(legacyFolder(), videosFolder());
        RZFileUtility::removeFolderAtPath(legacyFolder());
    } catch (const std::exception& e) {
        RZLogError("Exception at %s", e.what());
    }
}

// Templates.

uint64_t RZVideoPrefetcher::processTemplateElements(const plat::Value& dictionary, RZAdUnitData& record) {
    std::lock_guard lock(lock_);
    auto fileIDs = record.fileIDs;
    auto injection = record.injectionData;
    auto meta = record.metaData;
    uint64_t count = 0;
    auto substitute = [&record](std::string value) {
        static const std::string token = "SUBSTITUTABLE";
        for (size_t at = value.find(token); at != std::string::npos;
             at = value.find(token, at + record.ID.size()))
            value.replace(at, token.size(), record.ID);
        return value;
    };
    const plat::Value elements =
        dictionary.is_object() && dictionary.contains("elements") && dictionary["elements"].is_array()
            ? dictionary["elements"]
            : plat::Value::array();
    for (const auto& element : elements) {
        if (!element.is_object())
            continue;
        const std::string type = stringOf(element, "type");
        const std::string value = substitute(stringOf(element, "value"));
        if (type == "metadata") {
            const std::string name = stringOf(element, "name");
            RZLogInfo("creating metadata key/value text: %s = %s", name.c_str(), value.c_str());
            if (element.contains("name") && element["name"].is_string())
                meta[name] = value;
            else
                RZLogWarn("metadata is missing key: %s", element.dump().c_str());
            continue;
        }
        if (type == "param") {
            const std::string key = stringOf(element, "param");
            RZLogInfo("creating injection key/value text: %s = %s", key.c_str(), value.c_str());
            if (element.contains("param") && element["param"].is_string())
                injection[key] = value;
            else
                RZLogWarn("injection value is missing key: %s", element.dump().c_str());
            continue;
        }
        const std::string key = stringOf(element, "name");
        if (key.empty())
            continue;
        RZAdUnitFileData fresh = RZAdUnitFileData::initWithResponse(element);
        // A key whose file would land outside its category folder is refused.
        if (!safeLocation(fresh.folder, fresh.ID) || fresh.ID != key)
            continue;
        if (confirmListedFile(key, fresh))
            ++count;
        if (fresh.folder == "html")
            record.setHTML(key);
        if (element.contains("param") && element["param"].is_string()) {
            const std::string placeholder = element["param"].get<std::string>();
            RZLogInfo("creating injection key/value text: %s = %s", placeholder.c_str(), key.c_str());
            injection[placeholder] = key;
        }
        if (element.contains("metadata") && element["metadata"].is_string()) {
            const std::string name = element["metadata"].get<std::string>();
            RZLogInfo("creating metadata key/value text: %s = %s", name.c_str(), key.c_str());
            meta[name] = key;
        }
        fileIDs.push_back(key);
    }
    record.fileIDs = std::move(fileIDs);
    record.injectionData = std::move(injection);
    record.metaData = std::move(meta);
    record.setPropertiesFromInjection();
    return count;
}

std::optional<RZAdUnitData> RZVideoPrefetcher::createTemplateForAd(const std::string& templateID,
                                                                   const std::string& adId,
                                                                   const plat::Value& data) {
    std::lock_guard lock(lock_);
    auto stored = templateMap.find(templateID);
    RZAdUnitData clone =
        RZAdUnitData::initWithTemplate(stored == templateMap.end() ? nullptr : &stored->second);
    clone.ID = templateID + "_" + adId.substr(0, 32);
    processTemplateElements(data, clone);
    for (const auto& key : clone.fileIDs) {
        auto* file = record(key);
        if (!file)
            continue;
        if (file->state == RZAdUnitFileData::Ready) {
            file->setAgeToNow();
        } else {
            RZLogInfo("createTemplateForAds: download %s as high priority", key.c_str());
            downloadFile(key, 4);
        }
    }
    sortAssets();
    templateMap[clone.ID] = clone;
    return clone;
}

void RZVideoPrefetcher::removeAdTemplate(const RZAdUnitData& clone) {
    std::lock_guard lock(lock_);
    RZLogInfo("Template removeAdTemplate: %s", clone.ID.c_str());
    if (!clone.ID.empty())
        templateMap.erase(clone.ID);
}

bool RZVideoPrefetcher::isTemplateReady(const std::string& templateID) {
    std::lock_guard lock(lock_);
    auto found = templateMap.find(templateID);
    if (found == templateMap.end()) {
        RZLogWarn("NO template %s", templateID.c_str());
        return false;
    }
    auto& record = found->second;
    if (record.state == RZAdUnitData::Ready)
        return true;
    for (const auto& key : record.fileIDs) {
        auto* data = this->record(key);
        if (!data) {
            RZLogWarn("template %s is NOT ready. NO filedata %s", templateID.c_str(), key.c_str());
            return false;
        }
        if (data->state != RZAdUnitFileData::Ready) {
            RZLogInfo("template %s is NOT ready. file not ready %s / %s", templateID.c_str(),
                      data->folder.c_str(), key.c_str());
            return false;
        }
    }
    RZLogInfo("template state is now ready: %s", templateID.c_str());
    record.state = RZAdUnitData::Ready;
    return true;
}

bool RZVideoPrefetcher::isTemplateFailed(const std::string& templateID) {
    std::lock_guard lock(lock_);
    auto found = templateMap.find(templateID);
    if (found == templateMap.end())
        return true;
    if (found->second.state == RZAdUnitData::Ready)
        return false;
    for (const auto& key : found->second.fileIDs) {
        auto* data = record(key);
        if (!data || (data->state != RZAdUnitFileData::Ready && data->failed()))
            return true;
    }
    return false;
}

std::optional<std::string> RZVideoPrefetcher::getTemplateHTML(const std::string& templateID) {
    std::lock_guard lock(lock_);
    auto found = templateMap.find(templateID);
    if (found == templateMap.end()) {
        RZLogWarn("getTemplateHTML: NO adUnit %s", templateID.c_str());
        return std::nullopt;
    }
    const auto& record = found->second;
    if (record.state != RZAdUnitData::Ready) {
        for (const auto& key : record.fileIDs) {
            auto* data = this->record(key);
            if (!data) {
                RZLogWarn("getTemplateHTML %s not ready. NO file %s", templateID.c_str(), key.c_str());
                return std::nullopt;
            }
            if (data->state != RZAdUnitFileData::Ready && !data->exists()) {
                RZLogWarn("getTemplateHTML %s file=%s not ready. state=%lu", templateID.c_str(), key.c_str(),
                          static_cast<unsigned long>(data->state));
                return std::nullopt;
            }
        }
    }
    const std::string path = cacheFolder("html") + "/" + record.htmlFilename.value_or("");
    std::optional<std::string> page;
    if (record.htmlFilename && RZIsSafeCacheName(*record.htmlFilename))
        page = plat::FileManager::contentsAtPath(path);
    if (!page || page->empty()) {
        RZLogWarn("getTemplateHTML: Empty file %s", path.c_str());
        return std::nullopt;
    }
    return record.injectHtml(*page);
}

std::string RZVideoPrefetcher::getBaseURL() {
    return plat::Paths::fileURLForPath(cacheFolder() + "/");
}

bool RZVideoPrefetcher::copyTemplateFiles(const std::string& templateID, const std::string& path) {
    std::lock_guard lock(lock_);
    auto found = templateMap.find(templateID);
    if (found == templateMap.end())
        return false;
    plat::FileManager::createDirectory(path, true);
    for (const auto& key : found->second.fileIDs) {
        auto* data = record(key);
        if (!data || !RZIsSafeCacheName(data->folder) || !RZIsSafeCacheName(data->ID))
            continue;
        const std::string folder = path + "/" + data->folder;
        if (!plat::FileManager::fileExists(folder))
            plat::FileManager::createDirectory(folder, true);
        const std::string destination = folder + "/" + data->ID;
        if (plat::FileManager::fileExists(destination))
            continue;
        plat::Error error;
        if (!plat::FileManager::linkItem(data->path(), destination, &error)) {
            RZLogWarn("copyTemplateFiles to tmp/www failed: %s/%s error=%s", data->folder.c_str(),
                      data->ID.c_str(), error.localizedDescription().c_str());
            return false;
        }
    }
    return true;
}

uint64_t RZVideoPrefetcher::completedDownloads() const {
    std::lock_guard lock(lock_);
    return completedDownloads_;
}
uint64_t RZVideoPrefetcher::failedDownloads() const {
    std::lock_guard lock(lock_);
    return failedDownloads_;
}
uint64_t RZVideoPrefetcher::totalDownloads() const {
    std::lock_guard lock(lock_);
    return totalDownloads_;
}
std::optional<RZAdUnitFileData> RZVideoPrefetcher::fileRecord(const std::string& key) const {
    std::lock_guard lock(lock_);
    auto found = cacheFileMap.find(key);
    if (found == cacheFileMap.end())
        return std::nullopt;
    return *found->second;
}
std::optional<RZAdUnitData> RZVideoPrefetcher::templateRecord(const std::string& templateID) const {
    std::lock_guard lock(lock_);
    auto found = templateMap.find(templateID);
    if (found == templateMap.end())
        return std::nullopt;
    return found->second;
}
size_t RZVideoPrefetcher::pendingDownloadCount() const {
    std::lock_guard lock(lock_);
    return pendingDownloads.size();
}

} // namespace ads
