#pragma once
// The uploader of session reports. Each report handed over is stored as a block first, posted
// at once when fewer than 9 uploads run, and otherwise sent later with the other stored reports
// in batches of at most 509,952 payload bytes (a first payload above that goes alone) after an
// upload succeeds or the network returns; never while the application is in the background, and
// there is no timer. A 2xx reply acknowledges every report it carried (their blocks go) and
// carries the service's cookies; any other outcome leaves the reports for a later batch.
//
// Everything runs on the uploader's serial queue (the session queue of the analytics core):
// calls from elsewhere wait for it. Outcomes of the HTTP layer are moved onto it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analytics/ReduvoReportSender.h"
#include "analytics/upload/ReduvoDataSenderDelegate.h"
#include "analytics/upload/ReduvoHttpAsyncTask.h"
#include "platform/NotificationCenter.h"

namespace plat {
class DispatchQueue;
}

namespace analytics {

class ReduvoDataSenderIndex;
class ReduvoFolderLock;

// Keeps the application running in the background while uploads run.
class ReduvoBackgroundTaskTracker {
public:
    static std::shared_ptr<ReduvoBackgroundTaskTracker> defaultTracker();
    ReduvoBackgroundTaskTracker();
    void startBackgroundTaskTrackingIfNeeded();
    void stopBackgroundTasksTracking();
    bool isBackgroundSupported() const { return isBackgroundSupported_; }
    bool holdsTask() const;

private:
    bool isBackgroundSupported_ = true;
    mutable std::mutex mutex_;
    unsigned long backgroundTask_ = 0;
};

// What the report uploader shares with the callback-report uploader: the window of running
// uploads, their background task and the reaction to network changes.
class ReduvoDataSenderBase : public ReduvoHttpAsyncTaskDelegate,
                             public std::enable_shared_from_this<ReduvoDataSenderBase> {
public:
    static constexpr size_t kMaxRunningTasks = 9;
    static constexpr size_t kMaxBatchBytes = 498 * 1024; // 509,952

    ReduvoDataSenderBase(std::shared_ptr<plat::DispatchQueue> queue,
                         std::shared_ptr<ReduvoBackgroundTaskTracker> tracker);
    ~ReduvoDataSenderBase() override;

    plat::DispatchQueue& queue() const { return *queue_; }
    bool hasOngoingTasksWindow() const; // on the queue
    size_t runningTaskCount() const;    // on the queue
    void registerNewTask(std::shared_ptr<IReduvoHttpAsyncTask> task);
    void unregisterTask(const IReduvoHttpAsyncTask& task, bool completedSuccessfuly);
    void cancelTasks();
    // The running task at that address, compared without touching it; null once it left.
    std::shared_ptr<IReduvoHttpAsyncTask> runningTask(const IReduvoHttpAsyncTask* key) const;
    // A pass over the stored payloads unless the application is in the background.
    void performRetransmitNotSentBlocks();
    // Starts observing the network; call once the object is owned by a shared_ptr.
    void observeNetwork();
    // Off the queue: waits until no upload runs, or `seconds` of real time (an exit must not
    // wait on a stalled service). True when none runs.
    bool waitForRunningTasks(double seconds) const;

    virtual void retransmitNotSentBlocks() = 0;
    virtual void didCompleteAllTasks() = 0;

    // While the agent shuts down, payloads are stored and no upload starts: one started then
    // would be cancelled at once, perhaps after the service had it, and go again at the next
    // start. No partner callback is fired then either: it stays staged for the next start. Any
    // thread.
    static void setShuttingDown(bool shuttingDown);
    static bool isShuttingDown();
    // The host's exit: no upload starts any more, and those running are left to finish while the
    // process lives, so that an answer heard before it ends still removes what it acknowledged.
    // Any thread.
    void retire();
    bool retired() const { return retired_.load(); }

protected:
    // Runs `work` on the queue: at once when already there, else waiting for it.
    void onQueue(const std::function<void()>& work) const;

    // One pass over the blocks stored under `dataKey` that no running upload carries, oldest
    // first, in batches: a batch starts with a block whatever its size and takes each following
    // one while the payloads stay within kMaxBatchBytes; it ends at the first that would pass the
    // cap, which starts the next. A following block is tested for its size first, then for a
    // missing or damaged file (its entry goes; a damaged file is set aside with one log line) and
    // for a running upload carrying it, in the order given. The pass stops once 9 uploads run.
    // Each batch gets a new group identifier, set on its blocks, and goes to `send`. On the queue.
    enum class Order { MissingBeforeInFlight, InFlightBeforeMissing };
    struct Batch {
        std::string group;
        std::vector<std::string> payloads;
        size_t bytes = 0;
    };
    void walkNotSentBlocks(ReduvoDataSenderIndex& index, const std::string& dataKey, Order order,
                           const std::function<void(const Batch&)>& send);
    std::vector<std::shared_ptr<IReduvoHttpAsyncTask>> runningTasks_;

private:
    void publishRunningCount();

    std::shared_ptr<plat::DispatchQueue> queue_;
    std::shared_ptr<ReduvoBackgroundTaskTracker> backgroundTaskTracker_;
    // Uploads left running at the host's exit hold the sender, and with it the folder: a second
    // process must not post the blocks whose answer this one may still take in.
    std::shared_ptr<ReduvoFolderLock> folder_;
    std::atomic<bool> retired_{false};
    mutable std::mutex runningMutex_; // the count of running uploads, for waits off the queue
    mutable std::condition_variable runningChanged_;
    size_t runningCount_ = 0;
    plat::NotificationCenter::Token networkObserver_;
};

class ReduvoDataSender : public ReduvoDataSenderBase, public ReduvoReportSender {
public:
    static constexpr const char* kIndexFileName = "ReduvoSenderIndex.info";

    // Creates the shared uploader once (later calls do nothing) and makes it the process's
    // report sender. Stored reports of the interim store are taken over as blocks.
    static void setupInstanceWithQueue(std::shared_ptr<plat::DispatchQueue> queue,
                                       std::shared_ptr<ReduvoBackgroundTaskTracker> tracker = nullptr);
    static std::shared_ptr<ReduvoDataSender> instance();
    // Drops the shared uploader: its running uploads are cancelled (or, with `cancel` false, left
    // to finish; see retire()), its blocks stay on disk.
    static void cleanup(bool cancel = true);
    // "Data_<64-bit hash of the API key>_194".
    static std::string dataKey();

    ReduvoDataSender(std::shared_ptr<plat::DispatchQueue> queue,
                     std::shared_ptr<ReduvoBackgroundTaskTracker> tracker);
    ~ReduvoDataSender() override;

    void setHttpAsyncTaskClass(std::shared_ptr<const ReduvoHttpAsyncTaskClass> taskClass);
    void setDataSenderDelegate(std::weak_ptr<ReduvoDataSenderDelegate> delegate) override;
    std::shared_ptr<ReduvoDataSenderDelegate> dataSenderDelegate() const;

    // ReduvoReportSender: stores the payload and posts it when the window allows; a payload
    // that cannot be stored is not posted.
    HandOver sendSessionsData(const std::string& data) override;
    bool everSentReportSuccessfully() const override;

    void retransmitNotSentBlocks() override; // of both bases: the same pass
    void didCompleteAllTasks() override;

    void requestDidFail(IReduvoHttpAsyncTask& task, const ReduvoHTTPResponse& response) override;
    void requestDidCancel(IReduvoHttpAsyncTask& task, const ReduvoHTTPResponse& response) override;
    void requestSuccessful(IReduvoHttpAsyncTask& task, const ReduvoHTTPResponse& response) override;

    // Reads the cookie chunk of a reply into the cookie store; false when it was malformed.
    static bool parseResponse(const std::string& body);

    // How many payloads wait in this uploader's index.
    size_t storedReportCount() const;
    // Writes what a failed index save left unrecorded (an acknowledgement, usually); true when
    // nothing is left. Any thread.
    bool flushIndex();
    // The payloads stored for the current API key, oldest first, read from disk.
    static std::vector<std::string> storedReports();
    // How many payloads the stored index lists for the current API key, those whose files cannot
    // be read just now included; an index that cannot be read just now counts as one more (it may
    // list some): never less than what is kept.
    static size_t storedReportsOnDisk();
    // Tests: forgets every stored payload of the current API key.
    static void removeStoredReports();

private:
    // The new block's identifier; empty when nothing new was stored (the payload is listed or
    // was acknowledged already); nullopt when it could not be stored.
    std::optional<std::string> storeData(const std::string& data);
    std::optional<std::string> storeData(const std::string& data, HandOver* outcome);
    void sendData(const std::optional<std::string>& body, const std::string& identifier);
    void requestSuccessComplete(const IReduvoHttpAsyncTask* key, const ReduvoHTTPResponse& response);
    void takeOverInterimStore();

    std::unique_ptr<ReduvoDataSenderIndex> dataIndex_;
    std::string dataKey_;
    mutable std::mutex delegateMutex_;
    std::weak_ptr<ReduvoDataSenderDelegate> dataSenderDelegate_;
    std::shared_ptr<const ReduvoHttpAsyncTaskClass> httpAsyncTaskClass_;
};

} // namespace analytics
