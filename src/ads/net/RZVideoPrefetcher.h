#pragma once
// Keeps on disk every file an ad needs before it is shown (native ads' videos, the files of web
// templates) under the caches folder's "RZPrefetchCacheFolder". Work comes in cycles: load the
// cache from disk once, report it to the ad server, align with the listing it answers (evict by
// age and byte budget, keep what stored templates and per-ad clones use), then download what is
// missing into a temporary folder and move it into place. The byte budget holds for the cache as
// a whole, whatever road names a file (the listing, the files an ad needs now, the templates
// folder): one RZByteBudget counts the files kept and the room transfers under way hold (files
// kept plus room reserved stay within the budget, and twice it only while an ad's files arrive
// beside the listing's). Every transfer asks it before it starts: it
// reserves a share (half the budget), and once it answers, exactly what it announces; one that
// announces nothing keeps of the share what its first bytes need and grows, as they come, to
// the room it may have (what the files kept leave of the budget). So several go at once, the files an ad
// needs now first and in slots of their own, and the rest wait in order of priority without holding a thread.
// A transfer stops as it passes the room it may have, and that file is not fetched again in this process,
// whichever road names it; one that announces more than the room left, or outgrows it while others hold it,
// waits, asked again once that much is free; one that moves too slowly for its size is given up at its
// deadline. A transfer that does not answer, or moves slowly, holds no slot and no room it does not fill: the
// files behind it go. What the transfers of one start may write and not keep is bounded too,
// whatever road names their files and whatever they bring. A file an ad needs may push out files
// of the listing when it lands, never those of another ad.
//
// The class is written in parts, one a concern: RZVideoPrefetcher.cpp (set-up, folders, file
// paths, records), ...Cycle.cpp (the cycle and the listing), ...Disk.cpp (the cache as read from
// disk, stored dictionaries), ...Downloads.cpp, ...Eviction.cpp and ...Templates.cpp; what the
// parts share is in RZVideoPrefetcherInternal.h.
//
// Threads: call from any thread. One recursive lock (the prefetcher's) serialises every change
// to the record maps and counters, whichever thread makes it: the cycle's global queue, the
// download completions on the main queue, the web ad view on the main thread. Only one cycle
// runs at a time: the idle state is claimed with one atomic step on the caller's thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ads/net/RZAdUnitData.h"
#include "ads/net/RZAdUnitFileData.h"
#include "ads/net/RZByteBudget.h"
#include "platform/Value.h"

namespace ads {

inline constexpr const char* RZVideoPrefetchCompleteNotification =
    "com.roriziviva.notification.video_prefetch_complete";
inline constexpr const char* RZVideoPrefetchWillNotRunNotification =
    "com.roriziviva.notification.video_prefetch_will_not_run";
inline constexpr const char* RZDownloadCompleteNotification = "com.roriziviva.notification.download_complete";
// The cycle's listing was answered (or failed): an ad load waits for nothing more of the cycle.
// Posted on the thread that aligned the cache with it.
inline constexpr const char* RZVideoPrefetchListedNotification =
    "com.roriziviva.notification.video_prefetch_listed";

// What the prefetcher asks of the client above it (facade, configuration, tracker). The client
// installs its own; the defaults are the client's defaults.
class RZPrefetchContext {
public:
    virtual ~RZPrefetchContext() = default;
    virtual bool isInitialized() const { return true; }
    virtual bool shouldPrefetchVideoContent() const { return true; }
    virtual bool publisherDisabled() const { return false; }
    virtual bool prefetchDisabled() const { return false; }
    virtual bool webviewMode() const { return true; }
    virtual int64_t cacheTimeToLive() const { return 864000; }
    virtual int64_t cacheMaxBytes() const { return 50000000; }
    virtual std::vector<std::string> webviewDirectories() const { return {"templates", "videos"}; }
    // Tracking events of the cycle and of each download ("prefetch_begin", "download_success", ...).
    virtual void track(const std::string& /*event*/, const plat::Value& /*data*/) {}
};

class RZVideoPrefetcher {
public:
    enum State : uint64_t {
        Idle = UINT64_MAX,
        Started = 0,
        Listed = 1,
        OneDownloaded = 2,
        SomeDownloaded = 3,
        ListFailed = 5,
        NothingToDownload = 6
    };
    static constexpr uint64_t kMaxDownloadBytes = 256ull * 1024 * 1024;
    // Transfers that hold a slot: the listing's files take at most kTransfersInFlight; the files
    // an ad needs now have kAdTransfers more that no file of the listing may hold. A transfer
    // without an answer kAnswerWait seconds after it began, or slower than kSlowPace bytes a
    // second over kPaceWindow once it answered, gives its slot up to the files behind it, as
    // kSlowTransfers at most may: kMostTransfers are under way at once at the most.
    static constexpr int kTransfersInFlight = 4;
    static constexpr int kAdTransfers = 2;
    static constexpr int kSlowTransfers = 4;
    static constexpr int kMostTransfers = kTransfersInFlight + kAdTransfers + kSlowTransfers;
    static constexpr double kAnswerWait = 5;
    static constexpr double kSlowPace = 16 * 1024;
    // What a transfer that has not answered holds of its room once kAnswerWait passed: it has
    // brought nothing yet, and takes room again when its bytes come.
    static constexpr uint64_t kAnswerHold = 256 * 1024;
    // The most one transfer may take once its answer began: one whose pace, over at least
    // kPaceWindow seconds, would not bring its announced length within it is stopped there.
    static constexpr double kTransferDeadline = 600;
    static constexpr double kPaceWindow = 30;
    // What the transfers of one start may write without keeping it, whichever road names their
    // files (the listing of any cycle, any ad's answer): a budget and a share (writeAllowance()).
    // Files larger than their room (a body compressed a thousandfold, say) cost their room each,
    // and a long list of them would otherwise write that much again for every entry. Counted as
    // committed: the bytes its transfers wrote that were not kept, and the room the transfers under
    // way hold, so that what a start throws away stays below twice the budget. Files kept are
    // the budget's: they count once they are thrown away.
    uint64_t writeAllowance() const;
    static constexpr const char* kAllowanceSpentLog =
        "not downloaded: %s, the downloads of this start have taken their allowance of %llu bytes";
    static constexpr const char* kBudgetFullLog = "not downloaded, the cache budget is full: %s";
    static constexpr const char* kPassedLimitLog = "not downloaded again: %s passed its limit in this start";
    static constexpr const char* kDeadlineLog =
        "download of %s stopped: %lld of %lld bytes in %.0f s, it would not end within %.0f s";
    static constexpr const char* kRoomLog =
        "download of %s stopped: %lld bytes pass its limit of %llu bytes, the room the cache has for it";
    static constexpr const char* kCrowdedLog = "download of %s waits for room for %lld bytes";
    static constexpr const char* kSlowLog = "download of %s gives up its slot: %s";
    // The most a stored dictionary (a template's listing entry) may hold to be read.
    static constexpr int64_t kMaxStoredDictionaryBytes = int64_t(8) << 20;
    // An atomic write's temporary file older than this was left by a write that never finished.
    static constexpr double kStrayTemporaryAge = 600;

    static RZVideoPrefetcher& shared();
    static void setContext(std::shared_ptr<RZPrefetchContext> context); // null: the defaults
    static std::shared_ptr<RZPrefetchContext> context();

    // A fresh prefetcher (tests, and the shared one): creates the folders, migrates the legacy one.
    static std::shared_ptr<RZVideoPrefetcher> create();
    ~RZVideoPrefetcher();

    // Folders (paths only).
    static std::string cacheFolder();
    static std::string cacheFolder(const std::optional<std::string>& category);
    static std::string videosFolder();
    static std::string temporaryFolder();
    static std::string legacyFolder();
    // Where a cached file lives: in its category's folder, and in the temporary folder while it
    // downloads. Every path of a prefetched file is made here.
    static std::string filePath(const std::string& category, const std::string& name);
    static std::string temporaryFilePath(const std::string& name);
    static void createFolder(const std::string& path);
    static void cleanFolders();
    static void cleanFolder(const std::string& path);

    // The cycle.
    void prefetchVideos() { prefetchVideos(false); }
    void prefetchVideos(bool force);
    // Whether an ad load should wait: only for the client's start-up and the running cycle's
    // listing, never for the files that listing names, and for what `notReady` says of the
    // caller's own. When it should, `park` (which keeps the load for a retry) runs under the lock
    // that every change ending the wait takes before the parked loads are retried: a load is
    // never parked just after the retry that would take it.
    bool delayRequest(const std::function<void()>& park = {}, const std::function<bool()>& notReady = {});
    // Makes `change`, one that ends the wait (the client's start-up done), under that lock; the
    // caller retries the parked loads after.
    void endDelay(const std::function<void()>& change);
    std::vector<std::string> localVideos() const;
    uint64_t videosOnDisk() const { return localVideos().size(); }
    plat::Value localAssets(bool load);
    void synchronizeLocalVideosWithNewList(const plat::Value& videos, const std::vector<std::string>& keep);
    void createAssetsFromDisk();
    void createAssetsForDirectory(const std::string& category);
    void updateLocalAssetsWithNewDict(const plat::Value& assets);
    uint64_t updateLocalAssetsTemplates(const plat::Value& templates);
    uint64_t updateLocalAssetsCategory(const std::string& category, const plat::Value& entries);
    void checkComplete();
    void setState(uint64_t state);
    void setComplete(bool complete);
    bool writeDictionary(const plat::Value& dictionary, const std::string& file, const std::string& category);
    plat::Value readDictionary(const std::string& file, const std::string& category);
    bool adUnitFileDataExists(const RZAdUnitFileData& data) const;

    // Downloads.
    // `counted`: the running cycle waits for the file (totalDownloads counts it). A request for a
    // file already downloading joins that download, and so does its count: however many
    // transfers and retries the file takes, the cycle counts it once, when it is settled.
    struct Allowance;
    void downloadFile(const std::string& key, int64_t priority, bool counted);
    void downloadVideo(const plat::Value& entry);
    void downloadDataFromURL(const std::string& url, const std::string& filename, const std::string& category,
                             int64_t priority, bool counted = true);
    // One transfer ended; `temporaryPath` is where it landed.
    void fileDownloadSuccess(const std::string& filename, const std::string& category,
                             const std::string& temporaryPath);
    // `mayRetry` false: failed for good at once (a file that passed its limit would pass it again).
    void fileDownloadFail(const std::string& filename, const std::string& category,
                          const std::string& temporaryPath, bool mayRetry = true);
    void downloadSuccess(const std::string& filename, const std::string& category, bool counted);
    void updateStateForDownload(bool counted);
    std::optional<std::string> videoURLWithID(const std::string& assetId,
                                              const std::optional<std::string>& localFile);

    // Eviction.
    void sortAssets();
    void cleanupAssets();
    uint64_t markAssetRequired(RZAdUnitFileData* data);
    uint64_t markTemplateRequired(const std::string& templateID);
    void deleteTemplates();
    void removeFile(const std::string& name, const std::string& category);
    void migrateNative();

    // Templates.
    std::optional<RZAdUnitData> createTemplateForAd(const std::string& templateID, const std::string& adId,
                                                    const plat::Value& data);
    void removeAdTemplate(const RZAdUnitData& clone);
    bool isTemplateReady(const std::string& templateID);
    bool isTemplateFailed(const std::string& templateID);
    std::optional<std::string> getTemplateHTML(const std::string& templateID);
    static std::string getBaseURL();
    bool copyTemplateFiles(const std::string& templateID, const std::string& path);
    uint64_t processTemplateElements(const plat::Value& elements, RZAdUnitData& record);

    void track(const std::string& event, const plat::Value& data);

    // Read accessors (snapshots under the lock).
    bool isComplete() const { return complete_; }
    uint64_t state() const { return state_; }
    uint64_t completedDownloads() const;
    uint64_t failedDownloads() const;
    uint64_t totalDownloads() const;
    std::optional<RZAdUnitFileData> fileRecord(const std::string& key) const;
    std::optional<RZAdUnitData> templateRecord(const std::string& templateID) const;
    size_t pendingDownloadCount() const;
    // The budget's transfers under way, and the room they hold between them; those of them
    // that hold a slot.
    int transfersInFlight() const;
    uint64_t reservedBytes() const;
    int transfersHoldingSlots() const;
    // The owner of the cache's bytes: every road asks it before it fetches.
    RZByteBudget& byteBudget() const { return *budget_; }
    // Bytes the transfers of the current cycle have written so far.
    uint64_t cycleBytesWritten() const;
    // Whether a file of the category is being downloaded (asked for, not yet in place or failed).
    bool isDownloading(const std::string& category, const std::string& name) const;
    // The files of the category that did not come in this start, oldest first (the last
    // kGivenUpKept of all categories), with why: for a person looking into an ad that failed.
    static constexpr size_t kGivenUpKept = 32;
    std::vector<std::pair<std::string, std::string>> givenUp(const std::string& category) const;

private:
    // A file being downloaded: the highest priority asked, its transfers under way, and whether
    // (and for which cycle) a cycle waits for it.
    struct PendingDownload {
        int64_t priority = 0;
        int transfers = 0;
        bool counted = false;
        uint64_t cycle = 0;
    };

    // A transfer asked for and not started yet.
    struct WaitingTransfer {
        std::string url, filename, category;
        int64_t priority = 0;
        uint64_t order = 0;
        // The room it found too short once under way: the length it announced, or what it had
        // brought when it announced none; 0: not known.
        uint64_t need = 0;
    };
    // The transfers holding a slot, and those that gave theirs up (shared with the transfers).
    struct Slots;

public:
    // One transfer under way (RZVideoPrefetcherDownloads.cpp).
    struct Flight;

private:
    // Looks at a transfer under way now and then, for whether it still earns its slot and room.
    static void watchPace(const std::weak_ptr<Flight>& flight, double after);

    RZVideoPrefetcher() = default;
    // Queues a transfer of the file; it starts when its turn, a slot and room allow.
    void startTransfer(const std::string& url, const std::string& filename, const std::string& category,
                       int64_t priority);
    // Starts, or refuses for good, the waiting transfers that can go now.
    void startWaitingTransfers();
    void startWaitingTransfersOnce();
    void launchTransfer(const WaitingTransfer& transfer, uint64_t limit,
                        std::shared_ptr<RZByteBudget::Reservation> reservation);
    // A transfer of the file that will not run: the file fails for good unless another of its
    // transfers is under way.
    void dropTransfer(const std::string& filename, const std::string& category);
    // The file at `finalPath` is in place or failed for good: its pending entry, removed, or
    // nullopt when another of its transfers settled it already.
    std::optional<PendingDownload> settle(const std::string& finalPath);
    bool countsNow(const PendingDownload& ended) const;
    // The byte budget, read as the eviction walk reads it (a negative one is no bound).
    uint64_t budget() const;
    // Files that no budget removes: a stored template's dictionary, a file a per-ad clone uses.
    bool isProtected(const std::string& key, const RZAdUnitFileData& data) const;
    // Whether a per-ad clone uses the file: an ad needs it now.
    bool neededByAd(const std::string& key) const;
    // Bytes of the files on disk (ready records); with `firmOnly`, of those the listing names or
    // that are protected, which no later file may push out.
    uint64_t keptBytes(bool firmOnly) const;
    // Tells the budget what the cache keeps now, by standing (RZByteBudget::setKept).
    void reportKept();
    // The room a transfer reserves before it answers, and keeps when it announces no length.
    uint64_t share() const;
    // The most a file of the category may bring, for a transfer of that standing.
    uint64_t hardLimit(const std::string& category, RZByteBudget::Standing standing) const;
    // Removes ready files, the least recently used first (those the listing does not name, then,
    // with `listedToo`, those it names), until `incoming` more bytes fit the budget. Protected
    // files stay. False when even so they do not fit.
    bool makeRoom(uint64_t incoming, bool listedToo);
    // The download of a file refused before or after its transfer: failed for good, no retry.
    void refuseDownload(const std::string& filename, bool counted);
    // `again`: given up for what it did before, whose reason, when known, it keeps.
    void noteGivenUp(const std::string& category, const std::string& name, const std::string& reason,
                     bool again = false);
    RZAdUnitFileData* record(const std::string& key);
    void addRecord(const std::string& key, RZAdUnitFileData data);
    // A file a listing or a template names: a new record, or an unconfirmed one confirmed
    // (ready when on disk, else needed). True when it was new or unconfirmed.
    bool confirmListedFile(const std::string& key, RZAdUnitFileData fresh);

    std::weak_ptr<RZVideoPrefetcher> self_;
    mutable std::recursive_mutex lock_;
    std::atomic<uint64_t> state_{Idle};
    std::atomic<bool> complete_{false};
    std::atomic<bool> awaitingListing_{false}; // a cycle asked for its listing, not answered yet
    std::mutex delayGate_;                     // held while a load parks, and while its wait ends
    uint64_t completedDownloads_ = 0, failedDownloads_ = 0, totalDownloads_ = 0;
    bool loaded_ = false; // templateMap exists
    std::map<std::string, RZAdUnitData> templateMap;
    std::map<std::string, std::shared_ptr<RZAdUnitFileData>> cacheFileMap;
    std::vector<std::shared_ptr<RZAdUnitFileData>> cacheFileArray;
    std::map<std::string, PendingDownload> pendingDownloads; // by final path
    std::set<std::string> listed_;                           // the keys the current listing names
    uint64_t cycle_ = 0;                                     // counts cycles started
    uint64_t transferSerial_ = 0;                            // names each transfer's temporary file
    std::vector<WaitingTransfer> waitingTransfers_;
    uint64_t transferOrder_ = 0;
    std::shared_ptr<RZByteBudget> budget_;
    uint64_t keptFirm_ = 0, keptNeeded_ = 0; // as last told to the budget
    // Bytes this cycle's transfers took, as they arrive (counted on the transport's thread).
    std::shared_ptr<std::atomic<uint64_t>> cycleWritten_ = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<Allowance> allowance_; // the start's, shared with its transfers
    std::shared_ptr<Slots> slots_;
    bool startingTransfers_ = false, startAgain_ = false;
    struct GivenUp {
        std::string category, name, reason;
    };
    std::vector<GivenUp> givenUp_;
};

} // namespace ads
