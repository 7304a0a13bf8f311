// The prefetcher's web templates: their elements read into records, per-ad clones, readiness,
// the page with its placeholders filled, and the files linked into an ad's own folder.
#include "ads/net/RZVideoPrefetcher.h"

#include "ads/net/RZCacheListing.h"
#include "ads/net/RZFileUtility.h"
#include "ads/net/RZLog.h"
#include "ads/net/RZPersistenceStore.h"
#include "ads/net/RZVideoPrefetcherInternal.h"
#include "platform/FileManager.h"
#include "platform/Paths.h"

namespace ads {

using namespace prefetch;

// Adds the dictionary's elements to what the record already holds, as when a clone starts from its
// template. Two kinds carry plain text, "metadata" and "param"; the others name a file. Returns
// how many files confirmListedFile accepted, which can be fewer than the keys added to fileIDs.
uint64_t RZVideoPrefetcher::processTemplateElements(const plat::Value& dictionary, RZAdUnitData& record) {
    std::lock_guard lock(lock_);
    // Work is done on copies, stored together at the end, so an exception midway leaves these
    // three members as they were.
    auto fileIDs = record.fileIDs;
    auto injection = record.injectionData;
    auto meta = record.metaData;
    uint64_t count = 0;
    // Puts the record's ID in place of the token: with the ID "t1_9", "ad-SUBSTITUTABLE" becomes
    // "ad-t1_9". The search resumes after the inserted text, so an ID that contained the token
    // itself could not loop forever. The record's ID has to be set before this runs.
    auto substitute = [&record](std::string value) {
        static const std::string token = "SUBSTITUTABLE";
        for (size_t at = value.find(token); at != std::string::npos;
             at = value.find(token, at + record.ID.size()))
            value.replace(at, token.size(), record.ID);
        return value;
    };
    // Anything but an object with an array of elements counts as an empty list: the record keeps
    // what it had and the count is 0.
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
            RZLogInfo("creating metadata key/value text: %s = %s", RZLog::escapedExcerpt(name).c_str(),
                      RZLog::escapedExcerpt(value).c_str());
            // The member is checked again because stringOf gives "" both for a missing name and
            // for an empty one; an empty name is accepted, a missing one is logged and dropped.
            if (element.contains("name") && element["name"].is_string())
                meta[name] = value;
            else
                RZLogWarn("metadata is missing key: %s", RZLog::escapedJSON(element).c_str());
            continue;
        }
        // The same as metadata, but the key is read from "param" and the text goes to the page's
        // placeholders.
        if (type == "param") {
            const std::string key = stringOf(element, "param");
            RZLogInfo("creating injection key/value text: %s = %s", RZLog::escapedExcerpt(key).c_str(),
                      RZLog::escapedExcerpt(value).c_str());
            if (element.contains("param") && element["param"].is_string())
                injection[key] = value;
            else
                RZLogWarn("injection value is missing key: %s", RZLog::escapedJSON(element).c_str());
            continue;
        }
        // From here the element stands for a file, and its name is both the key in cacheFileMap
        // and, by the check below, the file's ID. Were the two to differ, lookups by key and paths
        // built from the ID would part ways.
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
        // On a file element, "param" names the placeholder that receives the file's key: name
        // "a.mp4" with param "clip" gives injection["clip"] = "a.mp4". "metadata" below works
        // likewise, and an element may have both.
        if (element.contains("param") && element["param"].is_string()) {
            const std::string placeholder = element["param"].get<std::string>();
            RZLogInfo("creating injection key/value text: %s = %s",
                      RZLog::escapedExcerpt(placeholder).c_str(), RZLog::escapedExcerpt(key).c_str());
            injection[placeholder] = key;
        }
        if (element.contains("metadata") && element["metadata"].is_string()) {
            const std::string name = element["metadata"].get<std::string>();
            RZLogInfo("creating metadata key/value text: %s = %s", RZLog::escapedExcerpt(name).c_str(),
                      RZLog::escapedExcerpt(key).c_str());
            meta[name] = key;
        }
        // Added whatever confirmListedFile answered. A key the template already listed is added a
        // second time, which the loops over fileIDs tolerate: a Ready file is passed over and an
        // existing link is skipped.
        fileIDs.push_back(key);
    }
    record.fileIDs = std::move(fileIDs);
    record.injectionData = std::move(injection);
    record.metaData = std::move(meta);
    // Comes after the merged values are in the record, so that it sees the new ones.
    record.setPropertiesFromInjection();
    return count;
}

// Builds one ad's own record from a stored template plus the ad's elements, and starts fetching
// what is not Ready. An unknown template is no failure: the clone is then made from the ad's
// elements alone, and the result always holds a value.
std::optional<RZAdUnitData> RZVideoPrefetcher::createTemplateForAd(const std::string& templateID,
                                                                   const std::string& adId,
                                                                   const plat::Value& data) {
    std::lock_guard lock(lock_);
    auto stored = templateMap.find(templateID);
    RZAdUnitData clone =
        RZAdUnitData::initWithTemplate(stored == templateMap.end() ? nullptr : &stored->second);
    // Template "tpl" and ad "abc" give "tpl_abc". Ads whose IDs agree in their first 32 characters
    // share one clone ID, and the later replaces the earlier. It is set before the elements are
    // read because their text may take it in.
    clone.ID = templateID + "_" + adId.substr(0, 32);
    processTemplateElements(data, clone);
    // In place before its files are asked for: they are an ad's, which go before the cycle's, in
    // slots of their own, within the same budget.
    templateMap[clone.ID] = clone;
    // Walks the local copy, so changes to templateMap during the downloads cannot disturb the
    // loop.
    for (const auto& key : clone.fileIDs) {
        auto* file = record(key);
        if (!file)
            continue;
        // Already on disk: its age is renewed so that showing it in a new ad counts as a use and
        // it is not among the first to be evicted.
        if (file->state == RZAdUnitFileData::Ready) {
            file->setAgeToNow();
        } else {
            RZLogInfo("createTemplateForAds: download %s as high priority",
                      RZLog::escapedExcerpt(key).c_str());
            downloadFile(key, 4, false);
        }
    }
    // Ages may just have changed, and cleanupAssets needs the array oldest first.
    sortAssets();
    return clone;
}

// Drops the record alone; its files stay on disk. Unless another ad lists them, they lose their
// protection and makeRoom may remove them when space is short.
void RZVideoPrefetcher::removeAdTemplate(const RZAdUnitData& clone) {
    std::lock_guard lock(lock_);
    RZLogInfo("Template removeAdTemplate: %s", RZLog::escapedExcerpt(clone.ID).c_str());
    if (!clone.ID.empty())
        templateMap.erase(clone.ID);
}

// Judges by the recorded states, without looking at the disk. Once a template is found Ready the
// result is stored, and later calls return without going through its files.
bool RZVideoPrefetcher::isTemplateReady(const std::string& templateID) {
    std::lock_guard lock(lock_);
    auto found = templateMap.find(templateID);
    if (found == templateMap.end()) {
        RZLogWarn("NO template %s", RZLog::escapedExcerpt(templateID).c_str());
        return false;
    }
    auto& record = found->second;
    if (record.state == RZAdUnitData::Ready)
        return true;
    for (const auto& key : record.fileIDs) {
        auto* data = this->record(key);
        if (!data) {
            RZLogWarn("template %s is NOT ready. NO filedata %s", RZLog::escapedExcerpt(templateID).c_str(),
                      RZLog::escapedExcerpt(key).c_str());
            return false;
        }
        if (data->state != RZAdUnitFileData::Ready) {
            RZLogInfo("template %s is NOT ready. file not ready %s / %s",
                      RZLog::escapedExcerpt(templateID).c_str(), RZLog::escapedExcerpt(data->folder).c_str(),
                      RZLog::escapedExcerpt(key).c_str());
            return false;
        }
    }
    RZLogInfo("template state is now ready: %s", RZLog::escapedExcerpt(templateID).c_str());
    record.state = RZAdUnitData::Ready;
    return true;
}

// Not the opposite of isTemplateReady: while files are still being fetched both answer false. An
// unknown template, or a listed file with no record, counts as failed, since waiting would not
// bring it.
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

// Gives the filled page, or nothing when the template is unknown, a file is absent or the page is
// empty. It leaves the template's state as it is.
std::optional<std::string> RZVideoPrefetcher::getTemplateHTML(const std::string& templateID) {
    std::lock_guard lock(lock_);
    auto found = templateMap.find(templateID);
    if (found == templateMap.end()) {
        RZLogWarn("getTemplateHTML: NO adUnit %s", RZLog::escapedExcerpt(templateID).c_str());
        return std::nullopt;
    }
    const auto& record = found->second;
    if (record.state != RZAdUnitData::Ready) {
        for (const auto& key : record.fileIDs) {
            auto* data = this->record(key);
            if (!data) {
                RZLogWarn("getTemplateHTML %s not ready. NO file %s",
                          RZLog::escapedExcerpt(templateID).c_str(), RZLog::escapedExcerpt(key).c_str());
                return std::nullopt;
            }
            // More lenient than isTemplateReady: a file that is on disk will do even when its
            // state has not been confirmed yet.
            if (data->state != RZAdUnitFileData::Ready && !data->exists()) {
                RZLogWarn("getTemplateHTML %s file=%s not ready. state=%lu",
                          RZLog::escapedExcerpt(templateID).c_str(), RZLog::escapedExcerpt(key).c_str(),
                          static_cast<unsigned long>(data->state));
                return std::nullopt;
            }
        }
    }
    const std::string path = filePath("html", record.htmlFilename.value_or(""));
    std::optional<std::string> page;
    // The name is checked before anything is read, as it came with the template; the path built
    // above serves the log as well.
    if (record.htmlFilename && RZIsSafeCacheName(*record.htmlFilename)) {
        // A page that cannot be read as it stands is set aside once (the next start fetches it
        // again), not skipped at every showing.
        createFolder(temporaryFolder());
        page = RZFileUtility::contentsOfFileAtPath(path, kMaxDownloadBytes,
                                                   temporaryFilePath(*record.htmlFilename) +
                                                       RZPersistenceStore::kAsideSuffix);
        // The file was moved aside or had already gone, so the listing is told; otherwise it could
        // go on reporting a page that is no longer there.
        if (!page && !plat::FileManager::fileExists(path))
            RZCacheListing::noteRemoved(path);
    }
    if (!page || page->empty()) {
        RZLogWarn("getTemplateHTML: Empty file %s", RZLog::escapedExcerpt(path).c_str());
        return std::nullopt;
    }
    return record.injectHtml(*page);
}

// The trailing slash matters when relative links are resolved: against "/c/ads/" the link
// "videos/a.mp4" gives "/c/ads/videos/a.mp4", but without the slash the last part is replaced and
// it gives "/c/videos/a.mp4".
std::string RZVideoPrefetcher::getBaseURL() {
    return plat::Paths::fileURLForPath(cacheFolder() + "/");
}

// Rebuilds the cache's layout under `path`, as folder/ID, so that relative links in the page keep
// working there. A file without a record or with an unsafe name is passed over and does not make
// the result false.
bool RZVideoPrefetcher::copyTemplateFiles(const std::string& templateID, const std::string& path) {
    std::lock_guard lock(lock_);
    auto found = templateMap.find(templateID);
    if (found == templateMap.end())
        return false;
    plat::FileManager::createDirectory(path, true);
    for (const auto& key : found->second.fileIDs) {
        auto* data = record(key);
        if (!data || !isSafeFile(data->folder, data->ID))
            continue;
        const std::string folder = path + "/" + data->folder;
        if (!plat::FileManager::fileExists(folder))
            plat::FileManager::createDirectory(folder, true);
        const std::string destination = folder + "/" + data->ID;
        // Linking onto an existing name would fail, so a repeated call, or a key listed twice,
        // skips what is already there.
        if (plat::FileManager::fileExists(destination))
            continue;
        plat::Error error;
        // Links instead of copying, so large videos are not written again. The first failure ends
        // the work and leaves the earlier links in place; a later call carries on from them.
        if (!plat::FileManager::linkItem(data->path(), destination, &error)) {
            RZLogWarn("copyTemplateFiles to tmp/www failed: %s/%s error=%s",
                      RZLog::escapedExcerpt(data->folder).c_str(), RZLog::escapedExcerpt(data->ID).c_str(),
                      error.localizedDescription().c_str());
            return false;
        }
    }
    return true;
}

} // namespace ads
