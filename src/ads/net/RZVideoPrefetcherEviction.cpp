// What the prefetcher keeps: the newest files within the time-to-live and byte budget, every
// file a kept template uses; the rest goes, and the legacy video folder moves into the cache.
#include "ads/net/RZVideoPrefetcher.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "ads/net/RZCacheListing.h"
#include "ads/net/RZFileUtility.h"
#include "ads/net/RZLog.h"
#include "ads/net/RZVideoPrefetcherInternal.h"
#include "platform/Clock.h"
#include "platform/FileManager.h"

namespace ads {

using namespace prefetch;

namespace {

// "yyyy/MM/dd HH:mm:ss:SSS" in the device's time zone.
std::string evictionDate(double seconds) {
    // Floor rather than truncation keeps the fraction non-negative for times before the epoch too:
    // -0.25 gives second -1 and 750 milliseconds.
    const double whole = std::floor(seconds);
    const auto time = static_cast<std::time_t>(whole);
    std::tm local{};
    char text[48] = "";
    if (!::localtime_r(&time, &local))
        return "?";
    const size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
    // The fraction is cut, not rounded: 12.3456 ends in ":345". The cap holds the field to three
    // digits should the product ever reach 1000.
    const int milliseconds = std::min(999, static_cast<int>((seconds - whole) * 1000.0));
    std::snprintf(text + n, sizeof text - n, ":%03d", milliseconds);
    return text;
}

} // namespace

// Puts cacheFileArray oldest first, the order cleanupAssets relies on when it walks from the back.
// Methods holding lock_ call others that take it again (cleanupAssets, markAssetRequired,
// markTemplateRequired), so it has to be recursive.
void RZVideoPrefetcher::sortAssets() {
    std::lock_guard lock(lock_);
    std::stable_sort(cacheFileArray.begin(), cacheFileArray.end(),
                     [](const auto& a, const auto& b) { return a->lastModified < b->lastModified; });
}

// Confirms what is to stay and deletes nothing itself: a file it does not reach keeps the state it
// had. sortAssets has to run first, because the walk stops early on the assumption that what
// follows is older.
void RZVideoPrefetcher::cleanupAssets() {
    std::lock_guard lock(lock_);
    RZCacheListing::Scope onDisk;
    const double cutoff = plat::Clock::wallTime() - static_cast<double>(context()->cacheTimeToLive());
    const auto budget = static_cast<uint64_t>(context()->cacheMaxBytes());
    uint64_t kept = 0;
    const auto walk = cacheFileArray; // confirming never reorders, but keep the walk on a stable copy
    for (auto it = walk.rbegin(); it != walk.rend(); ++it) {
        auto& data = **it;
        // With the clock at 1000000 and a time-to-live of 86400 the cutoff is 913600; the first
        // file below it ends the walk, since the rest are no newer.
        if (data.lastModified < cutoff) {
            RZLogInfo("cleanupAssets after this - too old %s", evictionDate(data.lastModified).c_str());
            break;
        }
        if (!data.ID.empty() && !data.folder.empty()) {
            const auto file =
                isSafeFile(data.folder, data.ID) ? RZCacheListing::find(data.path()) : std::nullopt;
            const int64_t size = file ? file->size : 0;
            if (size <= 0) {
                RZLogInfo("cleanupAssets after this - zero bytes");
                break;
            }
        }
        // The test comes before the size is added, so the last file may pass the budget: with a
        // budget of 100 and 90 kept, a file of 30 still stays and kept becomes 120. The walk then
        // goes on for the templates folder, whose files are marked whatever the total.
        if (kept < budget || data.folder == "templates") {
            RZLogInfo("cleanupAssets - keep %s %ld", RZLog::escapedExcerpt(data.ID).c_str(),
                      static_cast<long>(kept));
            kept += markAssetRequired(&data);
        }
    }
    // Records without a fullPath belong to ads. Their files are marked after the walk, whatever
    // their age or size, so they stay even where the walk stopped before reaching them.
    std::vector<std::string> clones;
    for (const auto& [id, record] : templateMap)
        if (!record.fullPath)
            clones.push_back(id);
    for (const auto& id : clones)
        markTemplateRequired(id);
}

uint64_t RZVideoPrefetcher::budget() const {
    return static_cast<uint64_t>(context()->cacheMaxBytes());
}

// Takes the map key as well as the record because ads list their files by key, while a stored
// template is found by the file's ID.
bool RZVideoPrefetcher::isProtected(const std::string& key, const RZAdUnitFileData& data) const {
    std::lock_guard lock(lock_);
    if (data.folder == "templates") {
        // A stored template's dictionary; any other file there is a file like the rest.
        const auto stored = templateMap.find(data.ID);
        if (stored != templateMap.end() && stored->second.fullPath)
            return true;
    }
    return neededByAd(key);
}

// A clone protects its files for as long as it is in templateMap; removeAdTemplate ends that. What
// a stored template lists gets no protection from this scan.
bool RZVideoPrefetcher::neededByAd(const std::string& key) const {
    std::lock_guard lock(lock_);
    for (const auto& [id, record] : templateMap)
        if (!record.fullPath &&
            std::find(record.fileIDs.begin(), record.fileIDs.end(), key) != record.fileIDs.end())
            return true;
    return false;
}

// Sums Ready files, so transfers under way are not in it. With firmOnly, a file that is neither
// listed nor protected is left out, as makeRoom may remove it for any newcomer.
uint64_t RZVideoPrefetcher::keptBytes(bool firmOnly) const {
    std::lock_guard lock(lock_);
    uint64_t total = 0;
    for (const auto& [key, data] : cacheFileMap)
        if (data->state == RZAdUnitFileData::Ready &&
            (!firmOnly || listed_.count(key) || isProtected(key, *data)))
            total += data->bytes;
    return total;
}

// Takes both totals in one pass: a protected file counts in both, a listed one in firm alone.
// Ready files of 30 protected, 50 listed and 20 others give firm 80 and needed 30. hardLimit reads
// these stored totals, so they have to be refreshed after the kept files change.
void RZVideoPrefetcher::reportKept() {
    std::lock_guard lock(lock_);
    uint64_t firm = 0, needed = 0;
    for (const auto& [key, data] : cacheFileMap) {
        if (data->state != RZAdUnitFileData::Ready)
            continue;
        if (isProtected(key, *data)) {
            firm += data->bytes;
            needed += data->bytes;
        } else if (listed_.count(key)) {
            firm += data->bytes;
        }
    }
    keptFirm_ = firm;
    keptNeeded_ = needed;
    budget_->setBound(context()->cacheMaxBytes());
    allowance_->setBound(writeAllowance());
    budget_->setKept(firm, needed);
}

uint64_t RZVideoPrefetcher::share() const {
    return std::max<uint64_t>(budget() / 2, 1);
}

// A listed file may use what the firm bytes leave, any other standing what the needed bytes leave,
// since listed files can give way to it. With a budget of 100, firm 80 and needed 30, that is 20
// against 70. The comparison before subtracting keeps the unsigned result from wrapping when more
// is kept than the budget.
uint64_t RZVideoPrefetcher::hardLimit(const std::string& category, RZByteBudget::Standing standing) const {
    std::lock_guard lock(lock_);
    const uint64_t kept = standing == RZByteBudget::Standing::Listed ? keptFirm_ : keptNeeded_;
    uint64_t limit = std::min(budget() > kept ? budget() - kept : 0, kMaxDownloadBytes);
    // Every file of the templates folder is read whole as a stored template at the next start.
    if (category == "templates")
        limit = std::min(limit, static_cast<uint64_t>(kMaxStoredDictionaryBytes));
    return limit;
}

// Makes `incoming` bytes fit by removing unprotected files; listed ones are touched when listedToo
// is set. With incoming at 0 it simply trims the cache back to its budget as far as it can.
bool RZVideoPrefetcher::makeRoom(uint64_t incoming, bool listedToo) {
    std::lock_guard lock(lock_);
    const uint64_t bound = budget();
    uint64_t kept = keptBytes(false);
    if (kept + incoming <= bound)
        return true;
    std::vector<std::pair<std::string, std::shared_ptr<RZAdUnitFileData>>> candidates;
    for (const auto& [key, data] : cacheFileMap)
        if (data->state == RZAdUnitFileData::Ready && data->bytes > 0 && !isProtected(key, *data) &&
            (listedToo || !listed_.count(key)))
            candidates.emplace_back(key, data);
    // Unlisted before listed, each the least recently used first.
    std::stable_sort(candidates.begin(), candidates.end(), [this](const auto& a, const auto& b) {
        // Keys in listed_ sort last, so a listed file goes only after the unlisted candidates are
        // used up, even if it is older than they are.
        const bool aListed = listed_.count(a.first) > 0, bListed = listed_.count(b.first) > 0;
        if (aListed != bListed)
            return !aListed;
        return a.second->lastModified < b.second->lastModified;
    });
    uint64_t removable = 0;
    for (const auto& candidate : candidates)
        removable += candidate.second->bytes;
    // With a bound of 100, 90 kept and 30 incoming, 15 removable bytes would still leave 105, so
    // the answer is no before anything is lost; 25 removable would leave 95 and the removal
    // begins. A trim (incoming 0) skips this test, since partial relief still helps.
    if (kept - std::min(kept, removable) + incoming > bound && incoming > 0)
        return false; // it would not fit even so: nothing is removed for it
    for (const auto& [key, data] : candidates) {
        if (kept + incoming <= bound)
            break;
        RZLogInfo("over the cache budget, remove file: %s / %s", RZLog::escapedExcerpt(data->folder).c_str(),
                  RZLog::escapedExcerpt(data->ID).c_str());
        removeFile(data->ID, data->folder);
        kept -= std::min(kept, data->bytes);
        // The map and the array share the record and have to drop it together. The candidates list
        // holds its own copies of the key and the pointer, so both outlive the erasures.
        cacheFileMap.erase(key);
        cacheFileArray.erase(std::remove(cacheFileArray.begin(), cacheFileArray.end(), data),
                             cacheFileArray.end());
    }
    return kept + incoming <= bound;
}

// Returns the bytes confirmed by this call alone. A file already Ready, perhaps through a newer
// template, adds nothing, which keeps cleanupAssets from counting it twice.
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
    // A file of this folder has its template's ID as its name, so keeping it also marks the files
    // that template lists.
    if (data->folder == "templates")
        bytes += markTemplateRequired(data->ID);
    return bytes;
}

uint64_t RZVideoPrefetcher::markTemplateRequired(const std::string& templateID) {
    std::lock_guard lock(lock_);
    RZLogInfo("marking template as required: %s", RZLog::escapedExcerpt(templateID).c_str());
    auto found = templateMap.find(templateID);
    if (found == templateMap.end())
        return 0;
    auto& record = found->second;
    // Assumed ready until a file below says otherwise; a template that lists no files therefore
    // stays Ready.
    record.state = RZAdUnitData::Ready;
    uint64_t bytes = 0;
    for (const auto& key : record.fileIDs) {
        auto* data = this->record(key);
        if (!data || data->state == RZAdUnitFileData::Ready)
            continue;
        // The state is left to the running transfer: marking it Needed here would hide that it is
        // already being fetched.
        if (data->state == RZAdUnitFileData::Downloading) {
            record.state = RZAdUnitData::NotReady;
            continue;
        }
        if (data->exists()) {
            data->state = RZAdUnitFileData::Ready;
            data->setSize();
            bytes += data->bytes;
        } else {
            RZLogInfo("markTemplateRequired: file in template NOT ready: %s",
                      RZLog::escapedExcerpt(key).c_str());
            data->state = RZAdUnitFileData::Needed;
            record.state = RZAdUnitData::NotReady;
        }
    }
    return bytes;
}

// Removes stored templates still Unconfirmed, so it belongs after cleanupAssets; run before it,
// templates about to be kept would go too.
void RZVideoPrefetcher::deleteTemplates() {
    std::lock_guard lock(lock_);
    for (auto it = templateMap.begin(); it != templateMap.end();) {
        if (it->second.fullPath && it->second.state == RZAdUnitData::Unconfirmed) {
            RZLogInfo("Template delete: %s", RZLog::escapedExcerpt(it->second.ID).c_str());
            if (!it->second.ID.empty()) {
                // The file goes first because its name is read from the record, which the erase
                // destroys.
                removeFile(it->second.ID, "templates");
                it = templateMap.erase(it);
                continue;
            }
        }
        ++it;
    }
}

// A name that fails the check is ignored silently, so no path outside the cache is ever built for
// deletion. A file that is already gone is not an error.
void RZVideoPrefetcher::removeFile(const std::string& name, const std::string& category) {
    if (!isSafeFile(category, name))
        return;
    const std::string path = filePath(category, name);
    plat::Error error;
    if (RZCacheListing::exists(path) && !plat::FileManager::removeItem(path, &error))
        RZLogError("Failed to delete cached file at path: %s. Error:\n %s",
                   RZLog::escapedExcerpt(path).c_str(),
                   RZLog::escapedExcerpt(error.localizedDescription()).c_str());
    RZCacheListing::noteRemoved(path);
}

// Does nothing once the legacy folder is gone, so it can be called at every start.
void RZVideoPrefetcher::migrateNative() {
    try {
        if (!RZFileUtility::folderExistsAtPath(legacyFolder()))
            return;
        // Move before remove: the other order would lose the videos. If the move throws, the
        // folder is left in place for a later call.
        RZFileUtility::moveAllFilesFromPath(legacyFolder(), videosFolder());
        RZFileUtility::removeFolderAtPath(legacyFolder());
    } catch (const std::exception& e) {
        RZLogError("Exception at %s", e.what());
    }
}

} // namespace ads
