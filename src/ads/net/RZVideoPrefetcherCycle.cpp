// The prefetcher's cycle: report the cache to the ad server, align with the listing it answers
// (native videos, or web templates and their files), and end when the downloads have.
#include "ads/net/RZVideoPrefetcher.h"

#include <algorithm>
#include <set>

#include "ads/net/RZCacheListing.h"
#include "ads/net/RZClientContext.h"
#include "ads/net/RZHTTPAPIRequest.h"
#include "ads/net/RZLog.h"
#include "ads/net/RZNetworkManager.h"
#include "ads/net/RZVideoPrefetcherInternal.h"
#include "ads/net/RZWebviewHTTPAPIRequest.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/FileManager.h"

namespace ads {

using namespace prefetch;

// Runs one cycle in the background: claim the idle state, report the cache, align with the answer,
// then wait for the downloads. `force` overrides only `shouldPrefetchVideoContent`; a disabled
// publisher or disabled prefetch still stops the cycle before any state changes.
void RZVideoPrefetcher::prefetchVideos(bool force) {
    auto ctx = context();
    if ((!force && !ctx->shouldPrefetchVideoContent()) || ctx->publisherDisabled() ||
        ctx->prefetchDisabled()) {
        post(RZVideoPrefetchWillNotRunNotification);
        return;
    }
    // Claiming the idle state is the one step that admits a single cycle.
    uint64_t idle = Idle;
    // On failure the exchange writes the state it found into `idle`, so the log line shows what
    // the running cycle is doing. That caller gets no notification.
    if (!state_.compare_exchange_strong(idle, Started)) {
        RZLogInfo("RZVideoPrefetcher: Prefetch Currently In State = %lu", static_cast<unsigned long>(idle));
        return;
    }
    RZLogInfo("RZVideoPrefetcher: Attempting to Fetch Videos");
    // Set before the work is queued, so a load asked for right after this call already sees that a
    // listing is on its way. Both answer handlers clear it through `endDelay`.
    awaitingListing_ = true;
    // The cycle does not keep the prefetcher alive: each hop to another queue locks this pointer
    // again and quits quietly when the object is gone.
    std::weak_ptr<RZVideoPrefetcher> weak = self_;
    plat::DispatchQueue::global().async([weak] {
        auto self = weak.lock();
        if (!self)
            return;
        // The exchange above already stored this state; the call is here for the counters it
        // zeroes and the new cycle number. It must precede the load from disk, which may add to
        // `totalDownloads_`.
        self->setState(Started);
        const bool webview = context()->webviewMode();
        plat::Value assets;
        {
            // One step: the folders are read once for loading and reporting the cache.
            std::lock_guard lock(self->lock_);
            RZCacheListing::Scope onDisk;
            // Does its work on the first call only. Files it finds still needed start downloading
            // here, before the request is sent.
            self->createAssetsFromDisk();
            if (webview)
                assets = self->localAssets(true);
        }
        self->track("prefetch_begin", nullptr);
        RZHTTPAPIRequestPtr request;
        if (webview) {
            request = RZWebviewHTTPAPIRequest::create(RZClientContext::shared()->getAPIEndpointWebPrefetch());
            // The key path below goes through "ad", so the body needs an object there; any other
            // value under that key is replaced.
            if (!request->body().contains("ad") || !request->body()["ad"].is_object())
                request->body()["ad"] = plat::Value::object();
            request->appendBodyArgumentKey(RZHTTPAPIRequest::keyPathWithKeys({"ad", "cache_assets"}),
                                           std::move(assets));
        } else {
            request = RZHTTPAPIRequest::create("/api/video-prefetch");
            // Native mode reports the names found in the videos folder, not the records and their
            // states as web mode does.
            request->appendBodyArgumentKey("local-videos", plat::Value(self->localVideos()));
        }
        request->setShouldRetry(true);
        RZNetworkManager::shared().addAPIRequest(
            request,
            [weak](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&, const std::any& object) {
                // An answer of another type counts as an empty object: the video sync is skipped
                // and the assets are updated with a null listing.
                plat::Value response = plat::Value::object();
                if (const auto* dict = std::any_cast<plat::Value>(&object))
                    response = *dict;
                // The disk work and the wait for `lock_` go to a worker, so the thread that
                // delivers the answer is not held up.
                plat::DispatchQueue::global().async([weak, response] {
                    auto self = weak.lock();
                    if (!self)
                        return;
                    {
                        // One step: the folders are read once for aligning with the listing.
                        std::lock_guard lock(self->lock_);
                        RZCacheListing::Scope onDisk;
                        self->listed_.clear(); // what the last listing named no longer counts
                        // The videos go first because this sync assigns `totalDownloads_`, while
                        // the asset update adds to it. With 2 missing videos and 3 needed files
                        // still under way the cycle waits for 5; in the other order the 3 would be
                        // overwritten.
                        if (response.is_object() && response.contains("videos"))
                            self->synchronizeLocalVideosWithNewList(response["videos"], {});
                        self->updateLocalAssetsWithNewDict(response.is_object() &&
                                                                   response.contains("cache_assets")
                                                               ? response["cache_assets"]
                                                               : plat::Value());
                    }
                    // The loads that waited for the listing go now, whatever its files take.
                    self->endDelay([&] { self->awaitingListing_ = false; });
                    // Posted with `lock_` released and the flag down, so an observer that asks for
                    // a load now is not held back for the listing.
                    post(RZVideoPrefetchListedNotification);
                    // When the listing needs no download, no transfer will ever report back.
                    // Without this call the state would never return to idle and later cycles
                    // would be turned away.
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
                    // The flag falls before `ListFailed` posts the completion notification. A load
                    // that asks `delayRequest` again on that notification would otherwise be
                    // parked once more while no video is on disk.
                    self->endDelay([&] { self->awaitingListing_ = false; });
                    self->setState(ListFailed);
                });
            });
    });
}

// Decides whether a load must wait and parks it in the same step, under the gate `endDelay` also
// takes. A load therefore cannot decide to wait just as the reason ends and then miss the release.
bool RZVideoPrefetcher::delayRequest(const std::function<void()>& park,
                                     const std::function<bool()>& notReady) {
    std::lock_guard gate(delayGate_);
    // Waiting for the listing delays a load only while the cache has no video: with one on disk
    // the load goes on at once. The count is taken last, only when the other reasons do not apply.
    const bool delay =
        (notReady && notReady()) || !context()->isInitialized() || (awaitingListing_ && videosOnDisk() == 0);
    // Without a `park` callback the call only answers the question.
    if (delay && park)
        park();
    return delay;
}

// Changes a reason for waiting under the gate. It releases nothing itself: the caller has to post
// the notification afterwards.
void RZVideoPrefetcher::endDelay(const std::function<void()>& change) {
    std::lock_guard gate(delayGate_);
    change();
}

// Reads the folder itself rather than the records; a folder that cannot be read gives an empty
// list. The sync deletes from this same list, so the name skipped here is never deleted there.
std::vector<std::string> RZVideoPrefetcher::localVideos() const {
    std::vector<std::string> names;
    auto entries = plat::FileManager::entriesOfDirectory(videosFolder(), false);
    if (!entries)
        return names;
    // A directory comes in no fixed order; sorting keeps the report the same for the same files.
    std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& e : *entries)
        if (e.name != ".DS_Store")
            names.push_back(e.name);
    return names;
}

// Builds the web-mode report: an object with the IDs of the ready files under each folder's name,
// plus the templates that are ready as a whole. `lock_` is taken again by methods called from
// here, so it must allow re-entry.
plat::Value RZVideoPrefetcher::localAssets(bool load) {
    std::lock_guard lock(lock_);
    RZCacheListing::Scope onDisk;
    if (load)
        createAssetsFromDisk();
    plat::Value result = plat::Value::object();
    // Folders without files are reported too, as empty arrays. These keys also act as the filter
    // below: a file in a folder not named here is left out.
    for (const auto& name : context()->webviewDirectories())
        result[name] = plat::Value::array();
    for (const auto& data : cacheFileArray) {
        // A record alone is not enough: the file must have finished and still be on disk, or the
        // server would be told of a file the cache cannot serve.
        if (data->folder.empty() || data->state != RZAdUnitFileData::Ready || !adUnitFileDataExists(*data))
            continue;
        if (result.contains(data->folder))
            result[data->folder].push_back(data->ID);
    }
    plat::Value templates = plat::Value::array();
    // The IDs are copied first, so the loop does not walk `templateMap` while `isTemplateReady`
    // runs.
    std::vector<std::string> ids;
    for (const auto& [id, record] : templateMap)
        ids.push_back(id);
    for (const auto& id : ids) {
        if (!isTemplateReady(id))
            continue;
        const auto& record = templateMap.at(id);
        // Per-ad clones have no `fullPath` and are not reported.
        if (record.fullPath && RZCacheListing::exists(*record.fullPath))
            templates.push_back(id);
    }
    // Unlike the other folders, an empty "templates" is dropped. Otherwise the list replaces
    // whatever the file loop put under that key, since a template's own file being present does
    // not make it ready.
    if (templates.empty())
        result.erase("templates");
    else
        result["templates"] = templates;
    return result;
}

// Makes the videos folder match the listing. `wanted` starts as the listed IDs and loses each one
// found on disk, so what remains must be fetched. With a, b, c listed and b, d on disk, d is
// deleted (unless in `keep`), a and c are downloaded, and `totalDownloads_` becomes 2.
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
    // Adds to the set, never replaces it; clearing the previous listing's names is the caller's
    // part.
    listed_.insert(wanted.begin(), wanted.end());
    // Taken before the loop strikes names out, so the event reports the listing's size and not the
    // number missing.
    const size_t listed = wanted.size();
    int deleted = 0;
    for (const auto& name : localVideos()) {
        if (wanted.count(name)) {
            wanted.erase(name);
        } else if (std::find(keep.begin(), keep.end(), name) == keep.end()) {
            plat::Error error;
            const std::string path = filePath("videos", name);
            if (plat::FileManager::removeItem(path, &error)) {
                // The folders are not read again within this scope, so the listing has to be told
                // of the removal.
                RZCacheListing::noteRemoved(path);
                ++deleted;
            } else {
                RZLogError("Failed to delete cached file at path: %s. Error:\n %s",
                           RZLog::escapedExcerpt(path).c_str(),
                           RZLog::escapedExcerpt(error.localizedDescription()).c_str());
            }
        }
    }
    // Set before any download starts: one that settles at once compares itself with this total,
    // and a total of 0 would end the cycle there.
    totalDownloads_ = wanted.size();
    track("prefetch_synchronize", {{"templates", static_cast<int32_t>(listed)},
                                   {"added", static_cast<int32_t>(totalDownloads_)},
                                   {"deleted", deleted}});
    if (totalDownloads_ == 0)
        return;
    for (const auto& entry : list) {
        const std::string id = stringOf(entry, "id");
        // An ID listed twice gets here twice, but while the first request is pending the second
        // has the same priority and returns without another transfer.
        if (wanted.count(id))
            downloadVideo(entry);
    }
}

// Works by mark and sweep: every settled record becomes unconfirmed, the listing confirms what it
// names, then what is still unconfirmed is deleted and what is needed is downloaded. A null or
// non-object listing confirms nothing itself and leaves the state unchanged.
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
        // With the clock at 10000 and a time-to-live of 3600 the cutoff is 6400: a clone last
        // modified at 6000 goes, one at 7000 stays. Templates with a `fullPath` are not aged out
        // here.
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
            // Counts the entries as sent, including those skipped for a missing or refused ID; it
            // only feeds the event.
            templateCount = value.is_array() ? value.size() : 0;
            updateLocalAssetsTemplates(value);
        } else {
            updateLocalAssetsCategory(key, value);
        }
    }
    deleteTemplates();
    // The walk may overshoot by a file, and the listing confirms what it names whatever the walk
    // kept: the budget is held here, unlisted files going first.
    makeRoom(0, true);
    int deleted = 0;
    for (auto it = cacheFileArray.begin(); it != cacheFileArray.end();) {
        auto data = *it;
        if (data->state == RZAdUnitFileData::Unconfirmed) {
            RZLogInfo("remove file: %s / %s", RZLog::escapedExcerpt(data->folder).c_str(),
                      RZLog::escapedExcerpt(data->ID).c_str());
            removeFile(data->ID, data->folder);
            ++deleted;
            // The record goes with its file, so the maps do not grow for the life of the process.
            cacheFileMap.erase(data->ID);
            it = cacheFileArray.erase(it);
            continue;
        }
        if (data->state == RZAdUnitFileData::Needed) {
            RZLogInfo("download %s", RZLog::escapedExcerpt(data->ID).c_str());
            // Counted before the download starts, since a file that settles at once is measured
            // against this total.
            ++totalDownloads_;
            downloadFile(data->ID, -4, true);
        }
        ++it;
    }
    // "added" is the cycle's running total, so it includes the videos counted earlier by the video
    // sync.
    track("prefetch_synchronize", {{"templates", static_cast<int32_t>(templateCount)},
                                   {"added", static_cast<int32_t>(totalDownloads_)},
                                   {"deleted", deleted}});
}

// Brings `templateMap` in line with the listing and returns the sum of what
// `processTemplateElements` gives for each accepted template.
uint64_t RZVideoPrefetcher::updateLocalAssetsTemplates(const plat::Value& templates) {
    std::lock_guard lock(lock_);
    uint64_t count = 0;
    if (!templates.is_array())
        return 0;
    for (const auto& entry : templates) {
        const std::string id = stringOf(entry, "template");
        if (id.empty())
            continue;
        // The ID becomes a file name in the templates folder, so a name the cache does not take is
        // refused before any record or file is made.
        if (!RZIsSafeCacheName(id)) {
            RZLogWarn("refusing template outside the cache: %s", RZLog::escapedExcerpt(id).c_str());
            continue;
        }
        RZLogInfo("template: %s", RZLog::escapedExcerpt(id).c_str());
        auto found = templateMap.find(id);
        if (found != templateMap.end()) {
            // Leaves the unconfirmed mark behind. The dictionary already on disk is not written
            // again.
            found->second.state = RZAdUnitData::NotReady;
        } else {
            RZLogInfo("creating: %s", RZLog::escapedExcerpt(id).c_str());
            found = templateMap.emplace(id, RZAdUnitData::initWithResponse(entry)).first;
            // Stored under its own ID, because the load from disk skips a template whose ID
            // differs from its file name.
            writeDictionary(entry, id, "templates");
        }
        count += processTemplateElements(entry, found->second);
    }
    return count;
}

// Confirms one folder's listed files and returns how many had no record before.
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
        // Records are looked up by name, so an entry whose ID came out different from its name is
        // skipped.
        if (!safeLocation(category, fresh.ID) || fresh.ID != name)
            continue;
        // Asked before `confirmListedFile` takes the new data, so that only names unknown until
        // now are counted.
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
    // Failures count as settled, so a file that cannot be fetched does not hold the cycle open: of
    // 3 downloads, 2 completed and 1 failed end it.
    if (totalDownloads_ == 0 || completedDownloads_ + failedDownloads_ >= totalDownloads_)
        setState(NothingToDownload);
}

// `NothingToDownload` and `ListFailed` are passing states: the same call goes on to `Idle`, so no
// one holding `lock_` finds the state resting there. The nested call takes `lock_` again.
void RZVideoPrefetcher::setState(uint64_t state) {
    std::lock_guard lock(lock_);
    state_ = state;
    RZLogInfo("RZVideoPrefetcher: Setting State = %lu", static_cast<unsigned long>(state));
    if (state == Idle) {
        totalDownloads_ = completedDownloads_ = failedDownloads_ = 0;
    } else if (state == Started) {
        // A new cycle counts only its own downloads: nothing counted while idle (a load from disk
        // outside a cycle), and no download of an ended cycle that settles late.
        totalDownloads_ = completedDownloads_ = failedDownloads_ = 0;
        *cycleWritten_ = 0;
        // Pending downloads remember the cycle that counted them. One from cycle 4 that settles
        // when this is 5 fails the test in `countsNow` and leaves the new counters alone.
        ++cycle_;
    } else if (state == NothingToDownload || state == ListFailed) {
        if (state == NothingToDownload)
            track("prefetch_complete", nullptr);
        // Idle comes before the notification, so an observer can start the next cycle from it. A
        // failed listing ends the same way, only without the "prefetch_complete" event.
        setState(Idle);
        // Every cycle's end releases the loads parked while it ran, not just the first one's.
        complete_ = true;
        post(RZVideoPrefetchCompleteNotification);
    }
}

void RZVideoPrefetcher::setComplete(bool complete) {
    // The exchange returns the old value, so when several callers set it at once only the one that
    // turned it from false to true posts. Setting it to false is silent.
    if (complete_.exchange(complete) != complete && complete)
        post(RZVideoPrefetchCompleteNotification);
}

} // namespace ads
