#pragma once
// The ad client's event tracker. Every report becomes one record (event name, a five-level
// taxonomy, meta data, the session id and clocks) when the server's configuration enables the
// report's level. Records gather in an open batch whose journal ("<batch>.journal", one JSON
// line a record) is appended to as each record is stored: a killed process loses nothing, and a
// burst costs one short write a record. At 50 records, at an upload and at the next start (for a
// killed process's journal) the batch is sealed: its journal, made durable, is renamed to be the
// batch file (one whose journal missed a record is written whole instead). Uploads to
// "/api/track" come after a sealed batch, after errors, every 240 s and when the application
// becomes active or inactive. A batch file stays on disk until the server has acknowledged it (an
// upload holds a background task until its answer is taken in on the main queue, which the
// program's end serves, so an answer that comes as the program quits still removes its batch); a
// refused one waits out a back-off that doubles with each refusal before it goes again, and what
// is kept is capped (count and bytes, oldest dropped). A batch or journal that cannot be read just
// now (no descriptors, no memory) stays for a later upload or start. A sealed batch no file can
// hold whole (a full disk, no descriptors) stays in memory: uploads send it from there, each seal,
// upload and the application's end try to write it again, and what is still only in memory at
// the end is sent then and said in a line of the program's log (its journal, when one holds some
// of it, is sealed by the next start).
//
// Sessions: an id with a start time and a time of last activity, kept in "rz_previous_session_info"
// beside the batches; a return after more than 180 s without activity ends the session and
// starts the next, counted under "RZSessionCountKey" in the preferences.
//
// The source is in several files (records, journal, batches, sessions, reports), listed in
// RZTrackInternal.h.
//
// Threads: reports from any thread return at once (a report joins the tracker's inbox); records
// are built and stored in report order on the tracker's serial queue, under the tracker's lock;
// uploads and the 240 s timer run on the main run loop.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/NotificationCenter.h"
#include "platform/Value.h"

namespace plat {
class Timer;
}

namespace ads {

struct RZHError;
struct RZImpressionFacts;

class RZTrack : public std::enable_shared_from_this<RZTrack> {
public:
    using Str = std::optional<std::string>;

    static constexpr const char* kTrackDirectory = "RZTrackDirectory";
    static constexpr const char* kSessionFile = "rz_previous_session_info";
    static constexpr const char* kSessionCountKey = "RZSessionCountKey";
    static constexpr const char* kOldSessionDirectory = "RZSessionDirectory";
    static constexpr const char* kTrackPath = "/api/track";
    static constexpr size_t kBatchLimit = 50;
    static constexpr double kFlushDelay = 1.0;
    static constexpr double kFlushInterval = 240.0;
    static constexpr int64_t kSessionTimeout = 180;
    static constexpr const char* kFlushSuccessLog = "RZTrack Flush Success";
    static constexpr const char* kFlushFailureLog = "Error:%s \n RZTrack flush request failed";
    static constexpr const char* kJournalSuffix = ".journal";
    // The most records the recording queue writes to the journal with one write.
    static constexpr size_t kRecordsPerWrite = 64;
    // What refused uploads may leave on disk; beyond either, the oldest batches go.
    static constexpr size_t kMaxKeptBatches = 40;
    static constexpr int64_t kMaxKeptBytes = 2 * 1024 * 1024;
    // A refused batch waits this long before it goes again, twice as long after each refusal.
    static constexpr double kRetryDelay = 30.0;
    static constexpr double kMaxRetryDelay = 3600.0;

    static RZTrack& shared();
    static std::shared_ptr<RZTrack> sharedPointer();
    // Drops the shared tracker (its timer and observers), so the next shared() starts from
    // disk as a new process would. Main thread.
    static void purgeSharedInstance();
    ~RZTrack();

    // Recording.
    void trackEventInternal(Str event, Str kingdom, Str phylum, Str cls, Str family, Str genus, Str level);
    // meta nullopt stands for a nil meta argument: recorded as "".
    void trackEventInternal(Str event, Str kingdom, Str phylum, Str cls, Str family, Str genus,
                            std::optional<plat::Value> meta, Str level);
    static std::string valueOrString(const Str& value) { return value ? *value : std::string(); }

    // Batching and upload.
    void flush();
    void flushNow();
    void flushFile(const std::string& name);
    void flushAllFiles();
    // Names an upload leaves alone: the session file, hidden files and journals.
    static bool skipFile(const std::string& name);
    static bool isJournal(const std::string& name);
    // A batch as {"events": [...]}: a sealed batch file, or the records a journal holds (a line
    // cut short by a kill is left out). nullopt when there is no such file or it is unreadable;
    // *readLater: the system could not read it just now (no descriptors, no memory), which says
    // nothing of the file: it must stay.
    static std::optional<plat::Value> loadBatch(const std::string& name, bool* readLater = nullptr);
    void timerFired();
    static std::string generateFileCacheName();
    plat::Value dictionaryRepresentation() const;

    // Sessions.
    static Str getSessionID();
    void loadOrCreateSessionID();
    void startNewSession();
    void saveLatestSessionInfo();
    void saveSessionInfo(int64_t start, int64_t current);
    void endSession(bool complete);
    void endCurrentSession() { endSession(false); }
    static std::string generateSessionID();
    static std::string createUUID();
    void listenForSystemEvents();
    void appDidBecomeActive();
    void appDidEnterBackground();
    // The application ends: a batch whose records a file does not hold whole is written once more
    // or, failing that, sent now; what is left is said. Main thread.
    void applicationWillTerminate();

    // State, read under the locks.
    Str sessionID() const;
    bool active() const { return active_.load(); }
    int64_t sessionStartTime() const;
    int64_t sessionLastTime() const;
    int64_t sessionCurrentTime() const;
    std::vector<plat::Value> events() const;
    std::string currentFileCacheName() const;
    bool hasFlushTimer() const;

    // Sees every record once it is stored (on the storing thread). Tests and benchmarks.
    static void setStoredObserver(std::function<void(const plat::Value& record)> observer);

    // Reports.
    static void trackSessionStart();
    static void trackSessionEnd();
    static void trackSessionEvent(Str kingdom);
    static void trackAdGet(Str kind, Str location, bool caching);
    static void trackAdGetBatch(Str kind, Str location);
    static void trackAdHas(Str kind, Str location, bool value);
    static void trackAdShow(Str kind, Str location, Str adId);
    static void trackAdClick(Str kind, Str location, Str adId);
    static void trackAdMoreAppsClick(Str kind, Str location, Str adId, int32_t row);
    static void trackAdVideoClick(Str kind, Str location, Str adId, Str clickType);
    static void trackAdClose(Str kind, Str location, Str adId);
    static void trackAdLoaded(Str kind, Str adId, bool caching);
    static void trackLoadError(Str kind, Str location, uint64_t errorId);
    static void trackErrorWithImpression(const RZImpressionFacts& impression, const RZHError& error);
    static void trackErrorWithImpressionType(int32_t type, Str location, const RZHError& error);
    static void trackAppSheetEvent(Str event, Str iTunesId);
    static void trackWebviewError(Str a1, Str event, Str data, std::optional<plat::Value> meta, Str adUnit);
    static void trackWebviewCriticalError(Str a1, Str event, Str data, std::optional<plat::Value> meta,
                                          Str adUnit);
    static void trackWebviewWarning(Str a1, Str event, Str data, std::optional<plat::Value> meta, Str adUnit);
    static void trackWebviewEvent(Str a1, Str event, Str data, std::optional<plat::Value> meta, Str adUnit);
    // An exception as this platform has one: its name, description and call-stack lines.
    struct Exception {
        std::string name, reason;
        std::vector<std::string> callStackSymbols;
    };
    static void trackException(const Exception* exception, Str className, Str method,
                               std::optional<plat::Value> meta);
    static void trackVideoPrefetchBegin();
    static void trackVideoPrefetchCacheEvent(Str event, Str status, Str fileId);
    static void trackVideoPrefetchSynchronize(int32_t templates, int32_t added, int32_t deleted);
    static void trackVideoPrefetchDownloadStart(Str url, Str filename);
    static void trackVideoPrefetchDownloadFailure(Str url, Str filename, Str time, Str error);
    static void trackVideoPrefetchDownloadSuccess(Str url, Str filename, Str time);
    static void trackVideoPrefetchComplete();
    static void trackVideoConfirmationShow(Str kind, Str adId);
    static void trackVideoConfirmationDismiss(Str kind, Str adId, bool accept);
    static void trackVideoPlayAnotherDismiss(Str kind, Str adId, bool accept, bool skipConfirmation);
    static void trackVideoInstallClick(Str kind, Str video, Str adId, int32_t x, int32_t y);
    static void trackVideoPlayerCloseShow(Str kind, Str adId, int32_t delay);
    static void trackVideoPlayerReplay(Str kind, Str adId);
    static void trackOpenExternalUrl(Str url, Str from);
    static void trackOpenExternalUrlError(Str url, Str from);
    static void trackVideoPlayerStart(Str kind, Str adId, int32_t playCount);
    static void trackVideoPlayerStop(Str kind, Str adId);
    static void trackVideoPlayerControlsToggle(Str kind, Str adId, bool value);
    static void trackRequestEvent(Str event, Str kingdom, Str phylum, Str cls, Str family, Str genus,
                                  std::optional<plat::Value> meta);

    RZTrack(const RZTrack&) = delete;
    RZTrack& operator=(const RZTrack&) = delete;
    RZTrack(); // use shared()

private:
    // The session a record reports: read when it is built, or fixed when it was reported (the
    // end of a session carries that session, not the next one).
    struct Session {
        Str id;
        int64_t start = 0, last = 0, current = 0;
    };
    struct Pending {
        Str event, kingdom, phylum, cls, family, genus;
        std::optional<plat::Value> meta;
        Str level;
        std::optional<Session> session; // set: the end of this session
        bool reactivates = true;
    };
    struct Retry {
        int refusals = 0;
        double notBefore = 0; // monotonic seconds
    };
    void start();
    void record(Pending pending);
    void drainInbox();
    // Builds and keeps one record; `stored` collects it for the stored observer.
    void build(const Pending& pending, std::vector<plat::Value>* stored);
    // Appends the records kept since the last write to the open batch's journal, in one write.
    void writeJournalLocked();
    // How many of `lines`' records, from the first, the journal now holds whole.
    size_t appendToJournalLocked(const std::string& lines);
    // True when there was a batch to seal. groupFolderSync: the recording queue's seals leave
    // the folder sync to the end of its pass (syncFolderIfOwedLocked), one for many seals.
    bool sealLocked(bool groupFolderSync);
    void syncFolderIfOwedLocked();
    void removeBatchLocked(const std::string& name);
    void closeJournalLocked(bool sync);
    void sealLeftOverJournals();
    void capKeptBatchesLocked();
    // The kept-batch index: the batch files in the track folder (the session file, hidden files
    // and journals aside) with their sizes, oldest first. Listed once (at the first need, and
    // again at each upload, which sends what the listing shows) and kept up to date on every
    // seal, acknowledgement and eviction, so sealing a batch never lists the folder.
    void indexKeptLocked(bool relist);
    void keepLocked(const std::string& name, int64_t bytes);
    void forgetKeptLocked(const std::string& name);
    // The upload after a sealed batch: the sealed batches go, the open one stays open. Asked at
    // most once at a time, however many batches a burst seals meanwhile.
    void askUploadOfSealedLocked();
    Session session() const;
    void endSessionSnapshot(const Session& ended, bool complete);
    void trackWithoutReactivating(Str event, Str kingdom, std::optional<plat::Value> meta, Str level,
                                  std::optional<Session> session);
    void uploadFinished(const std::string& name, bool acknowledged);
    // Hands a batch to the network manager; its answer comes to uploadFinished.
    void uploadLocked(const std::string& name, const plat::Value& batch);
    bool backingOffLocked(const std::string& name) const;
    // Writes a sealed batch whole from its records, durably; its journal goes once it is written.
    // False, with why, when no file could take it.
    bool writeWholeLocked(const std::string& name, const std::vector<std::string>& records, std::string* why);
    // Writes what waits in memory, oldest first, while writes succeed; one whose upload is under
    // way only when evenUploading (its answer then removes the file).
    void keepHeldLocked(bool evenUploading = false);
    void sendHeldLocked(const std::string& name);
    static plat::Value batchOf(const std::vector<std::string>& records);

    mutable std::recursive_mutex lock_;
    std::vector<std::string> events_; // the open batch's records, encoded
    std::string unwritten_;           // the tail of events_ not yet in the journal, one line a record
    std::vector<bool> inJournal_;     // which of events_ its journal holds whole
    std::string currentFileCacheName_;
    int journalFd_ = -1;              // the open batch's journal, once it has a record
    bool journalIncomplete_ = false;  // some record of the open batch is not in its journal
    bool journalTorn_ = false;        // its journal ends in part of a record: nothing more goes in
    bool unsent_ = false;             // a batch was sealed since the last upload
    int64_t sessionSavedAt_ = -1;     // the second the session file was last written for a record
    std::set<std::string> uploading_; // batch files whose upload is under way
    struct OlderFirst {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    std::map<std::string, int64_t, OlderFirst> kept_; // kept batch files and their bytes
    int64_t keptBytes_ = 0;
    bool keptIndexed_ = false;
    int64_t journalBytes_ = 0; // what the open batch's journal holds
    bool uploadAsked_ = false;
    bool folderSyncOwed_ = false;          // a batch was renamed since the track folder was last synced
    std::string folder_;                   // the track folder, found once
    std::map<std::string, Retry> retries_; // refused batch files
    // A sealed batch no file holds whole: its records, and which of them its journal holds. Those
    // go with the journal (the next start seals it, or a write of the batch replaces it), never
    // from memory: a journal that cannot be removed after they were sent would send them again.
    struct Held {
        std::vector<std::string> records;
        std::vector<bool> inJournal;
        bool anyInJournal() const;
        // What only memory holds.
        std::vector<std::string> unjournaled() const;
    };
    // Oldest first; counted in the cap with the kept files.
    std::map<std::string, Held, OlderFirst> held_;
    int64_t heldBytes_ = 0;
    std::string heldWhy_; // why the last write of a held batch failed

    std::mutex inboxMutex_;
    // Grows a small block at a time, never by moving what it holds to a larger block: a burst
    // costs its caller no fresh pages or copies.
    std::deque<Pending> inbox_;
    std::deque<Pending> draining_; // what the recording queue works through meanwhile
    bool drainScheduled_ = false;

    mutable std::mutex sessionMutex_;
    Session session_;
    // The session file could not be read just now (no descriptors, no memory): it may name a
    // former session whose end is not yet recorded, so it is not written over until a save
    // reads it. Held across each save's read and write.
    std::mutex sessionFileMutex_;
    bool sessionFileUnread_ = false;
    // The end of the session a file read late names, when it is another than `current`.
    void endFormerSessionIn(const std::optional<plat::Value>& file, const Str& current);
    std::atomic<bool> active_{false};
    // Set on a tracker that a purge replaced: what it still had under way records, stores and
    // uploads nothing more, so it cannot touch its successor's batches.
    std::atomic<bool> retired_{false};

    mutable std::mutex timerMutex_;
    std::shared_ptr<plat::Timer> flushTimer_;
    plat::NotificationCenter::Token becameActive_, resignedActive_, willTerminate_;
};

} // namespace ads
