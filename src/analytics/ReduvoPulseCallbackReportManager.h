#pragma once
// Gathers the outcomes of partner callbacks and reports them to the analytics service. Every
// trigger invocation is kept, with its report records and their attempts, in an archive in the
// agent folder; each finished attempt is filed under its record on the manager's serial queue,
// and once enough attempts gathered or enough time passed (the configuration's limits), the
// invocations with something to report become one callback report handed to the callback-report
// uploader, and what was reported is pruned. One shared manager; any thread.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "analytics/ReduvoPulseTriggerInvokeInfo.h"

namespace plat {
class DispatchQueue;
}

namespace analytics {

class ReduvoPulseCallbackReportManager {
public:
    using Trigger = std::shared_ptr<ReduvoPulseTriggerInvokeInfo>;
    static constexpr uint16_t kAgentVersion = 194;

    static std::shared_ptr<ReduvoPulseCallbackReportManager> sharedInstance();
    // Drops the shared manager after its queued filings (tests, and a new API key).
    static void purgeSharedInstance();

    ReduvoPulseCallbackReportManager();
    ~ReduvoPulseCallbackReportManager();

    std::vector<Trigger> triggers() const;
    bool addToSavedTriggers(const Trigger& trigger);
    // Files a copy of an ended attempt on the manager's queue, then decides about sending.
    void archiveAttempt(std::shared_ptr<ReduvoPulseCallbackAttemptInfo> attempt);
    // Rewrites the archive with `triggers` (the manager's own list after a reuse).
    void setSavedTriggers(const std::vector<Trigger>& triggers);
    static std::vector<Trigger> savedTriggers();
    static std::string archivePath();

    void checkAndSendReportsToServer();
    void sendCallBackInfoToServer();
    uint64_t totalAttemptCount() const;
    // Waits for the filings queued before.
    void drain();

    // The callback report body of the given invocation blocks, ending with its CRC-32.
    static std::optional<std::string> dataForSending(const std::vector<std::string>& reports);

private:
    // An invocation's id and a callback's.
    using CallbackKey = std::pair<std::string, int64_t>;
    void settleInterruptedAttempts();
    // The (invocation, callback) pairs with an attempt stored to be fired again.
    static std::set<CallbackKey> waitingAttempts();
    void performArchiveAttempt(const std::shared_ptr<ReduvoPulseCallbackAttemptInfo>& attempt);
    void writeArchive(const std::vector<Trigger>& triggers);

    mutable std::recursive_mutex mutex_;
    std::unique_ptr<plat::DispatchQueue> queue_;
    const std::string path_; // the archive of the API key at the manager's start
    std::vector<Trigger> triggers_;
    uint64_t totalAttemptCount_ = 0;
    std::map<CallbackKey, int> unfiled_; // attempts handed over and not yet filed, by their callback
    double createdAt_ = 0; // seconds since 1970
};

} // namespace analytics
