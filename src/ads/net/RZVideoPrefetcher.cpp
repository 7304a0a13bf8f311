/*
 * Sets up the prefetcher and keeps what its other parts build on: the process-wide context, the
 * folder layout and the file records. Creation empties the temporary folder first, then builds the
 * object with its budget, makes the folders and migrates the legacy files. Each cached file is
 * known by a key in the record map and by its final path among the pending downloads. The context
 * has a mutex of its own, while records and counters belong to the prefetcher's recursive lock,
 * which the public read accessors take and the private record helpers leave to their caller.
 */
#include "ads/net/RZVideoPrefetcher.h"

#include "ads/net/RZCacheListing.h"
#include "ads/net/RZLog.h"
#include "ads/net/RZVideoPrefetcherInternal.h"
#include "platform/FileManager.h"
#include "platform/NotificationCenter.h"

namespace ads {

namespace prefetch {

// A value that is no dictionary, a missing key and a non-string entry all give the empty string,
// so a caller cannot tell them from an entry that is empty.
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
    if (isSafeFile(category, name))
        return true;
    RZLogWarn("refusing cache file outside its folder: %s / %s", RZLog::escapedExcerpt(category).c_str(),
              RZLog::escapedExcerpt(name).c_str());
    return false;
}

// Both parts must pass, since filePath joins each of them into the path; unlike safeLocation, a
// refusal is not logged.
bool isSafeFile(const std::string& category, const std::string& name) {
    return RZIsSafeCacheName(category) && RZIsSafeCacheName(name);
}

} // namespace prefetch

namespace {

std::mutex contextMutex;
// Never destroyed: downloads finishing on worker threads may still read it while the process exits.
std::shared_ptr<RZPrefetchContext>& sharedContext() {
    static auto* const context = new std::shared_ptr<RZPrefetchContext>();
    return *context;
}

} // namespace

// Passing null makes the next context() call create the defaults.
void RZVideoPrefetcher::setContext(std::shared_ptr<RZPrefetchContext> context) {
    std::lock_guard lock(contextMutex);
    sharedContext() = std::move(context);
}

// The caller gets shared ownership, so a context replaced by setContext meanwhile stays alive
// until that caller is done with it.
std::shared_ptr<RZPrefetchContext> RZVideoPrefetcher::context() {
    std::lock_guard lock(contextMutex);
    if (!sharedContext())
        sharedContext() = std::make_shared<RZPrefetchContext>();
    return sharedContext();
}

RZVideoPrefetcher& RZVideoPrefetcher::shared() {
    // The first call runs create(), which reads cacheMaxBytes from the context installed at that
    // moment; a client's own context has to be set before it to shape the starting budget.
    static auto* const instance =
        new std::shared_ptr<RZVideoPrefetcher>(create()); // lives as long as the process
    return **instance;
}

std::shared_ptr<RZVideoPrefetcher> RZVideoPrefetcher::create() {
    // Partial downloads of an earlier process disappear before anything else runs.
    cleanFolders();
    std::shared_ptr<RZVideoPrefetcher> prefetcher(new RZVideoPrefetcher());
    // Held weakly: a strong pointer to itself would keep the object from ever being destroyed.
    prefetcher->self_ = prefetcher;
    // Its start: the files that passed their limit in an earlier start may be asked again.
    prefetcher->budget_ = std::make_shared<RZByteBudget>(context()->cacheMaxBytes());
    prefetcher->slots_ = std::make_shared<Slots>();
    prefetcher->allowance_ = std::make_shared<Allowance>(prefetcher->writeAllowance());
    createFolder(temporaryFolder());
    createFolder(cacheFolder());
    createFolder(cacheFolder("templates"));
    createFolder(videosFolder());
    // Comes after the folders are created, so the migration finds the new layout in place.
    prefetcher->migrateNative();
    return prefetcher;
}

RZVideoPrefetcher::~RZVideoPrefetcher() = default;

std::string RZVideoPrefetcher::cacheFolder() {
    // An empty category, not an absent one: nullopt would select the legacy folder instead of the
    // root.
    return cacheFolder(std::string());
}

std::string RZVideoPrefetcher::cacheFolder(const std::optional<std::string>& category) {
    if (!category)
        return legacyFolder();
    const std::string root = RZCacheListing::cachesFolder() + "/RZPrefetchCacheFolder";
    return category->empty() ? root : root + "/" + *category;
}

// The result also keys pendingDownloads: category "videos" and name "a.mp4" give
// RZPrefetchCacheFolder/videos/a.mp4 under the caches folder.
std::string RZVideoPrefetcher::filePath(const std::string& category, const std::string& name) {
    return cacheFolder(category) + "/" + name;
}

std::string RZVideoPrefetcher::temporaryFilePath(const std::string& name) {
    return temporaryFolder() + "/" + name;
}

std::string RZVideoPrefetcher::videosFolder() {
    return cacheFolder("videos");
}
std::string RZVideoPrefetcher::temporaryFolder() {
    // A sibling of the legacy folder, not a child, so cleaning it leaves the legacy files alone.
    return legacyFolder() + "-tmp";
}
std::string RZVideoPrefetcher::legacyFolder() {
    return RZCacheListing::cachesFolder() + "/RZVideoPrefetchCacheFolder";
}

void RZVideoPrefetcher::createFolder(const std::string& path) {
    // Makes repeated starts quiet: an existing path is neither created nor logged again.
    if (plat::FileManager::fileExists(path))
        return;
    if (plat::FileManager::createDirectory(path, true))
        RZLogInfo("RZVideoPrefetcher directory created! %s", RZLog::escapedExcerpt(path).c_str());
    else
        RZLogError("RZVideoPrefetcher: cannot create destination directory %s",
                   RZLog::escapedExcerpt(path).c_str());
}

void RZVideoPrefetcher::cleanFolders() {
    cleanFolder(temporaryFolder());
}

void RZVideoPrefetcher::cleanFolder(const std::string& path) {
    plat::Error error;
    // A missing folder is no error, and a failed removal is only logged, so create() carries on
    // either way.
    if (plat::FileManager::fileExists(path) && !plat::FileManager::removeItem(path, &error))
        RZLogError("failed to clean temporary cache folder:\n%s",
                   RZLog::escapedExcerpt(error.localizedDescription()).c_str());
}

void RZVideoPrefetcher::track(const std::string& event, const plat::Value& data) {
    // The context's mutex is released before the event is delivered, so a tracker may itself call
    // context() or setContext().
    context()->track(event, data);
}

// Takes no lock, so the caller holds lock_ while it looks up and uses the pointer; other callers
// get copies from fileRecord.
RZAdUnitFileData* RZVideoPrefetcher::record(const std::string& key) {
    auto found = cacheFileMap.find(key);
    return found == cacheFileMap.end() ? nullptr : found->second.get();
}

void RZVideoPrefetcher::addRecord(const std::string& key, RZAdUnitFileData data) {
    // Map and array share one object, so a state changed through either is seen through both.
    auto shared = std::make_shared<RZAdUnitFileData>(std::move(data));
    cacheFileMap[key] = shared;
    cacheFileArray.push_back(shared);
}

bool RZVideoPrefetcher::confirmListedFile(const std::string& key, RZAdUnitFileData fresh) {
    // Noted whatever the outcome, so a file confirmed earlier still counts as named by the current
    // listing.
    listed_.insert(key);
    if (auto* data = record(key)) {
        // A file named twice is confirmed once: the second time it is already Ready or Needed, and
        // false is returned.
        if (data->state != RZAdUnitFileData::Unconfirmed)
            return false;
        if (data->exists()) {
            RZLogInfo("file exists: %s", RZLog::escapedExcerpt(key).c_str());
            data->state = RZAdUnitFileData::Ready;
        } else {
            RZLogInfo("requesting download: %s", RZLog::escapedExcerpt(key).c_str());
            data->state = RZAdUnitFileData::Needed;
        }
        return true;
    }
    RZLogInfo("creating filedata: %s", RZLog::escapedExcerpt(key).c_str());
    // Without a file on disk, the new record keeps the state its caller gave it.
    if (fresh.exists()) {
        fresh.state = RZAdUnitFileData::Ready;
        fresh.setSize();
    }
    addRecord(key, std::move(fresh));
    return true;
}

// Each counter is read under its own locking, so values from separate calls may belong to
// different moments.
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
    // Copied while the lock is held; later changes to the record do not reach the caller.
    return *found->second;
}
std::optional<RZAdUnitData> RZVideoPrefetcher::templateRecord(const std::string& templateID) const {
    std::lock_guard lock(lock_);
    auto found = templateMap.find(templateID);
    if (found == templateMap.end())
        return std::nullopt;
    return found->second;
}
// Counts files, not transfers: one entry per final path, however many transfers that file has
// under way.
size_t RZVideoPrefetcher::pendingDownloadCount() const {
    std::lock_guard lock(lock_);
    return pendingDownloads.size();
}

bool RZVideoPrefetcher::isDownloading(const std::string& category, const std::string& name) const {
    std::lock_guard lock(lock_);
    return pendingDownloads.count(filePath(category, name)) > 0;
}

} // namespace ads
