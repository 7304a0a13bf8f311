// The prefetcher's cache as it lies on disk: its records made from the folders once, stray
// temporary files removed, and the templates' stored dictionaries written and read back.
#include "ads/net/RZVideoPrefetcher.h"

#include <algorithm>

#include "ads/net/RZCacheListing.h"
#include "ads/net/RZFileUtility.h"
#include "ads/net/RZLog.h"
#include "ads/net/RZPersistenceStore.h"
#include "ads/net/RZVideoPrefetcherInternal.h"
#include "platform/Clock.h"
#include "platform/FileManager.h"
#include "platform/Plist.h"

namespace ads {

using namespace prefetch;

namespace {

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
            downloadFile(data->ID, -4, true);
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
        if (!RZIsSafeCacheName(name)) {
            // A name the cache no longer takes (one with a control byte, left by an earlier
            // version): no record could see the file, so it goes now.
            const std::string path = cacheFolder(category) + "/" + name;
            RZLogInfo("removing a file the cache cannot name: %s", RZLog::escapedExcerpt(path).c_str());
            plat::FileManager::removeItem(path);
            RZCacheListing::noteRemoved(path);
            continue;
        }
        // Every file of the cache is a record, so eviction sees it, hidden ones too. What an
        // interrupted atomic write left is removed once it is clearly not being written now.
        if (isTemporaryOfAtomicWrite(name)) {
            const std::string path = filePath(category, name);
            auto file = RZCacheListing::find(path);
            if (file && file->modified < plat::Clock::wallTime() - kStrayTemporaryAge) {
                RZLogInfo("removing a stray temporary file: %s", RZLog::escapedExcerpt(path).c_str());
                plat::FileManager::removeItem(path);
                RZCacheListing::noteRemoved(path);
            }
            continue;
        }
        plat::Value dictionary;
        if (category == "templates") {
            dictionary = readDictionary(name, category);
            if (!RZCacheListing::exists(filePath(category, name)))
                continue; // set aside as too large: no record of a file that is gone
        }
        if (!record(name)) {
            RZLogInfo("creating filedata from disk: %s", RZLog::escapedExcerpt(name).c_str());
            addRecord(name, RZAdUnitFileData::initWithExistingFile(name, category));
        }
        if (category != "templates")
            continue;
        RZLogInfo("creating template from disk: %s", RZLog::escapedExcerpt(name).c_str());
        RZAdUnitData stored = RZAdUnitData::initWithResponse(dictionary);
        if (stored.ID.empty() || stored.ID != name) {
            RZLogWarn("failed to create template - skipping %s", RZLog::escapedExcerpt(name).c_str());
            continue;
        }
        stored.state = RZAdUnitData::Unconfirmed;
        processTemplateElements(dictionary, stored);
        templateMap[name] = std::move(stored);
    }
}

bool RZVideoPrefetcher::writeDictionary(const plat::Value& dictionary, const std::string& file,
                                        const std::string& category) {
    const std::string path = filePath(category, file);
    if (!safeLocation(category, file)) {
        RZLogError("ERROR: writing dictionary to path failed: %s", RZLog::escapedExcerpt(path).c_str());
        return false;
    }
    createFolder(cacheFolder(category));
    std::optional<std::string> bytes;
    try {
        bytes = plat::Plist::serialize(withoutNulls(dictionary), plat::Plist::Format::Xml);
    } catch (const std::exception&) {
        bytes.reset();
    }
    if (!bytes || !plat::FileManager::writeAtomically(path, *bytes)) {
        RZLogError("ERROR: writing dictionary to path failed: %s", RZLog::escapedExcerpt(path).c_str());
        return false;
    }
    RZCacheListing::noteWritten(path);
    return true;
}

plat::Value RZVideoPrefetcher::readDictionary(const std::string& file, const std::string& category) {
    if (!safeLocation(category, file))
        return nullptr;
    // A stored template is a listing's entry: one far larger was not written by this client, and
    // is not read whole into memory but set aside where the next process's start clears it.
    const std::string path = filePath(category, file);
    createFolder(temporaryFolder());
    auto bytes = RZFileUtility::contentsOfFileAtPath(
        path, kMaxStoredDictionaryBytes, temporaryFilePath(file) + RZPersistenceStore::kAsideSuffix);
    if (!bytes) {
        if (!plat::FileManager::fileExists(path))
            RZCacheListing::noteRemoved(path);
        return plat::Value();
    }
    auto value = plat::Plist::parse(*bytes);
    return value && value->is_object() ? *value : plat::Value();
}

bool RZVideoPrefetcher::adUnitFileDataExists(const RZAdUnitFileData& data) const {
    return isSafeFile(data.folder, data.ID) && RZCacheListing::exists(data.path());
}

} // namespace ads
