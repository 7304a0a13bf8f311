#pragma once
// The one keeper of partner-callback attempts, and the maker of the callback reports. Every trigger
// invocation is kept, with its report records and all their attempts, in an archive in the agent
// folder; an attempt is one record there from the moment it is numbered until the report carrying
// it is acknowledged, and each step of its life is written before the step is taken:
//   staged or waiting  numbered, not yet fired (a first try, or a retry after a failure);
//   fired              written before its request goes out;
//   ended              its outcome; or, found fired by the next process, no outcome heard, which
//                      is reported as such once, and a retry follows when retries remain;
//   handed over        its report stored by the callback-report uploader;
//   removed            once the uploader has the report's acknowledgement.
// A report is made of the ended attempts not yet handed over, once enough gathered or enough time
// passed (the configuration's limits). The uploader lists the attempts of each report it stores
// and never takes one twice, and the manager asks it, before each report and after each
// acknowledgement, which of its attempts are stored or acknowledged: so an attempt reaches the
// service once, wherever a process stops. Archives of the former layout (a stand-in attempt 0
// for a staged one, unfinished attempts in the pending and prepared callback maps) are taken
// over at the first start. An archive that stands there but cannot be read at the start for a
// shortage of the moment (no descriptors, no memory) is read again before each write, its records
// taken in beside those made since, and never overwritten while it still cannot be read.
// A staging the archive cannot take (a full disk) stays in memory, unfired (a firing waits for its
// note), and is appended to the manager's own journal, a mapped file whose room is reserved when
// the manager starts, so that it takes records when the disk has none; the archive is written
// again at every later write and on a timer while anything waits for it, and once it holds the
// staging the attempts fire and the journal is emptied. What is still unwritten at the end is
// said; the next start takes it over from the journal, once. One shared manager; any thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analytics/ReduvoEventJournal.h"
#include "analytics/ReduvoPulseTriggerInvokeInfo.h"

namespace plat {
class DispatchQueue;
}

namespace analytics {

class ReduvoPulseCallbackReportManager {
public:
    using Trigger = std::shared_ptr<ReduvoPulseTriggerInvokeInfo>;
    using Attempt = std::shared_ptr<ReduvoPulseCallbackAttemptInfo>;
    static constexpr uint16_t kAgentVersion = 194;

    static std::shared_ptr<ReduvoPulseCallbackReportManager> sharedInstance();
    static std::shared_ptr<ReduvoPulseCallbackReportManager> existingInstance();
    // Drops the shared manager after its queued work (tests, a shutdown).
    static void purgeSharedInstance();

    // Tooling: hears each step of an attempt's life once it is on disk ("staged", "fired",
    // "answered", "filing" when the uploader has listed a report's blocks and not yet written
    // their files, "filed" when it has stored a report and not yet posted it,
    // "acknowledged" when it heard the service take one), and "firing" just before a fired
    // attempt is written, with the attempts' keys (none for "acknowledged"). Tests stop a process
    // there. Null removes it.
    using StepObserver = std::function<void(const std::string& step, const std::vector<std::string>& keys)>;
    static void setStepObserver(StepObserver observer);
    static void stepTaken(const std::string& step, const std::vector<std::string>& keys);

    ReduvoPulseCallbackReportManager();
    ~ReduvoPulseCallbackReportManager();

    std::vector<Trigger> triggers() const;
    bool addToSavedTriggers(const Trigger& trigger);
    // Rewrites the archive with `triggers` (the manager's own list after a reuse).
    void setSavedTriggers(const std::vector<Trigger>& triggers);
    static std::vector<Trigger> savedTriggers();
    static std::string archivePath();

    // Whether an install invocation is held (staged, fired, or not yet reported); true as well
    // while the archive left unread at the start still cannot be read.
    bool holdsInstall();
    // The invocation of that session-end event and session held, or null.
    Trigger sessionEndInvocation(const std::string& eventName, double sessionId) const;
    // Whether that invocation holds an attempt staged for the session's end at `endMillis` (a
    // start that takes the session up must not stage that end again).
    bool holdsSessionEnd(const std::string& eventName, double sessionId, int64_t endMillis) const;
    // Stages one attempt for each callback of an invocation: a new one (given an id no held
    // invocation has), or one held when it was looked up (held again if it left since), whose
    // callbacks the new attempts take over (an attempt of theirs still unfired goes). Each is
    // numbered after every attempt its record ever had. Written before this returns: false when
    // the archive could not be written (the attempts are staged in memory only).
    bool stageAttempts(const Trigger& invocation, bool held, std::vector<Attempt> attempts);
    // The attempts to fire, oldest first: the staged ones, with `retries` those waiting to be tried
    // again as well. Waiting ones past their expiration go, unfired.
    std::vector<std::string> attemptsToFire(bool retries);
    // Marks a staged or waiting attempt fired (expiring 3 days on, its URL made valid) and writes
    // it, then answers a copy to send; null when it is neither any more, or expired (it goes).
    Attempt beginFiring(const std::string& key);
    struct Outcome {
        int32_t requestState = ReduvoPulseCallbackAttemptInfo::kFailed;
        int32_t httpStatus = 0;
        int64_t redirectsCount = 0;
        std::optional<std::string> responseBody;
        bool final = false; // no retry whatever the count (a request that cannot be made)
    };
    struct Retry {
        std::string key;
        int32_t delay = 0; // seconds
    };
    // Writes the outcome of a fired attempt; when another try follows, stages it as waiting and
    // answers its key and delay. Then decides about sending.
    std::optional<Retry> recordOutcome(const std::string& key, const Outcome& outcome);

    void checkAndSendReportsToServer();
    void sendCallBackInfoToServer();
    // Ended attempts not yet handed over in a report.
    uint64_t totalAttemptCount() const;
    // Waits for the work queued before.
    void drain();
    // The callback-report uploader heard the service take a report: the manager, if there is one,
    // drops the attempts it carried.
    static void attemptsAcknowledged();

    // The callback report body of the given invocation blocks, ending with its CRC-32.
    static std::optional<std::string> dataForSending(const std::vector<std::string>& reports);

    // The journal of stagings the archive could not take.
    static std::string journalPath();
    // First wait before the archive is written again after a failed write; it doubles up to
    // kMaxRewriteDelay while the writes fail.
    static constexpr double kRewriteDelay = 5;     // seconds
    static constexpr double kMaxRewriteDelay = 60; // seconds
    // Attempts that managers of this process ended with unwritten: kept by the event journal for
    // the next start, or neither written nor journalled (lost).
    static size_t attemptsLeftInJournal();
    static size_t attemptsNotKept();

private:
    struct Found {
        Trigger trigger;
        std::shared_ptr<ReduvoPulseCallbackReportInfo> report;
        Attempt attempt;
    };
    Found find(const std::string& key) const;
    // The next try of an ended attempt when one follows: waiting, numbered after it.
    Attempt retryOf(const ReduvoPulseCallbackReportInfo& report, const ReduvoPulseCallbackAttemptInfo& ended,
                    double now) const;
    // What a former process fired and never heard the end of, among `triggers` (the manager's
    // own, or those of its archive read late); true when any was.
    bool settleFormerFirings(const std::vector<Trigger>& triggers);
    // Whether any of their attempts has ended (a report to make, or a record to prune).
    static bool anyEnded(const std::vector<Trigger>& triggers);
    // The invocations stored at `path`; `unreadForNow` tells one there that could not be read
    // just now.
    static std::vector<Trigger> readArchive(const std::string& path, bool* unreadForNow);
    // The archive left unread at the start, read again and taken in before the invocations made
    // since; false while it still cannot be read.
    bool readArchiveLeftUnread();
    void takeOverFormerLayout();
    // Asks the uploader which ended attempts it stores or was acknowledged for, and keeps the
    // records so: stored ones are handed over, acknowledged ones and handed-over ones it no longer
    // knows (dropped over its limit) go.
    void reconcileWithUploader();
    // Every attempt held with its invocation and record, under the lock.
    void forEachAttempt(const std::function<void(const Trigger&, ReduvoPulseCallbackReportInfo&,
                                                 const Attempt&)>& visit) const;
    // Drops the attempts `drop` names, then the invocations left with none; true when any went.
    bool removeAttemptsIf(const std::function<bool(const Attempt&)>& drop);
    void removeEmptyTriggers();
    void recount();
    // False when nothing was written: the write failed, or the archive left unread at the start
    // still cannot be read.
    bool writeArchive(const std::vector<Trigger>& triggers);
    bool writeArchive() { return writeArchive(triggers_); }
    // Keeps the attempts of a staging the archive could not take: in memory, and in the journal.
    void keepUnwritten(const Trigger& invocation, const std::vector<Attempt>& attempts);
    // The archive now holds everything: the journal is emptied, and what waited for a write fires.
    void archiveWritten();
    // Stages again what the journal a former process left holds and its archive never took.
    void takeUpJournal();
    // Writes the archive again later, while a write failed since the last that succeeded.
    void armRewrite();
    void rewrite();
    // At the end: one last write of what waits for one, and a line for what stays unwritten.
    void sayWhatIsLeft();

    mutable std::recursive_mutex mutex_;
    std::unique_ptr<plat::DispatchQueue> queue_;
    const std::string path_;     // the archive of the API key at the manager's start
    bool archiveUnread_ = false; // it stood there at the start and could not be read just then
    std::vector<Trigger> triggers_;
    uint64_t totalAttemptCount_ = 0;
    double createdAt_ = 0; // seconds since 1970
    std::unique_ptr<ReduvoEventJournal> journal_;
    // Attempts staged here that no archive write has held yet, and whether the journal keeps each.
    std::map<std::string, bool> unwritten_;
    bool dirty_ = false;        // a write failed since the last that succeeded
    bool rewriteArmed_ = false; // a rewrite is due
    double rewriteDelay_ = kRewriteDelay;
};

} // namespace analytics
