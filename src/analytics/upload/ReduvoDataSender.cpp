/*
 * Stores finished session reports as blocks in an index, posts them over HTTP and removes them
 * once the service has accepted them. A new report goes through storeData and sendData, and its
 * outcome returns through the request callbacks. Blocks left in the index are gathered into
 * batches by a later pass, set off by a successful upload or a network change. The list of running
 * tasks belongs to the sender's queue, while the index is also changed from the callback thread.
 * Retiring a sender or setting the shutdown flag stops new posts but leaves the stored blocks.
 */
#include "analytics/upload/ReduvoDataSender.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>

#include "analytics/Exception.h"
#include "analytics/ReduvoFolderLock.h"
#include "analytics/ReduvoGlobalPersistentManager.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoProtocolData.h"
#include "analytics/ReduvoSession.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/ReduvoiOSUtil.h"
#include "analytics/upload/ReduvoCookieChunk.h"
#include "analytics/upload/ReduvoDataSenderIndex.h"
#include "analytics/upload/ReduvoNetworkUtil.h"
#include "platform/Application.h"
#include "platform/DispatchQueue.h"
#include "platform/Value.h"

namespace analytics {

// ---------------------------------------------------------------------------------------------
// ReduvoBackgroundTaskTracker

std::shared_ptr<ReduvoBackgroundTaskTracker> ReduvoBackgroundTaskTracker::defaultTracker() {
    // The pointer is allocated and not deleted, so the tracker is still there for code that runs
    // during static destruction at exit.
    static auto* tracker =
        new std::shared_ptr<ReduvoBackgroundTaskTracker>(std::make_shared<ReduvoBackgroundTaskTracker>());
    return *tracker;
}

ReduvoBackgroundTaskTracker::ReduvoBackgroundTaskTracker() = default;

bool ReduvoBackgroundTaskTracker::holdsTask() const {
    std::lock_guard lock(mutex_);
    return backgroundTask_ != plat::Application::InvalidBackgroundTask;
}

void ReduvoBackgroundTaskTracker::startBackgroundTaskTrackingIfNeeded() {
    if (ReduvoiOSUtil::isInWatchExtension() || !isBackgroundSupported_)
        return;
    // Test and begin happen under one lock, so two senders sharing the tracker cannot both begin a
    // platform task. Later uploads find the task held and add nothing.
    std::lock_guard lock(mutex_);
    if (backgroundTask_ != plat::Application::InvalidBackgroundTask)
        return;
    ReduvoUtil::log(2, "%s: start background task",
                    "-[ReduvoBackgroundTaskTracker startBackgroundTaskTrackingIfNeeded]");
    backgroundTask_ = plat::Application::sharedApplication().beginBackgroundTask(
        [] { ReduvoUtil::log(2, "Reduvo: expiration handler reached"); });
}

void ReduvoBackgroundTaskTracker::stopBackgroundTasksTracking() {
    if (ReduvoiOSUtil::isInWatchExtension() || !isBackgroundSupported_)
        return;
    std::lock_guard lock(mutex_);
    if (backgroundTask_ == plat::Application::InvalidBackgroundTask)
        return;
    ReduvoUtil::log(2, "%s: stop background task",
                    "-[ReduvoBackgroundTaskTracker stopBackgroundTasksTracking]");
    plat::Application::sharedApplication().endBackgroundTask(backgroundTask_);
    // Back to the invalid value, so that the next upload begins a new background task and a second
    // stop does nothing.
    backgroundTask_ = plat::Application::InvalidBackgroundTask;
}

// ---------------------------------------------------------------------------------------------
// ReduvoDataSenderBase

ReduvoDataSenderBase::ReduvoDataSenderBase(std::shared_ptr<plat::DispatchQueue> queue,
                                           std::shared_ptr<ReduvoBackgroundTaskTracker> tracker)
    : queue_(std::move(queue)), backgroundTaskTracker_(std::move(tracker)),
      folder_(ReduvoFolderLock::current()) {}

ReduvoDataSenderBase::~ReduvoDataSenderBase() = default;

// Needs the sender to be owned by a shared_ptr already, because shared_from_this throws otherwise;
// it therefore cannot be called from the constructor. The observer holds only a weak pointer, so
// the registration does not keep the sender alive.
void ReduvoDataSenderBase::observeNetwork() {
    std::weak_ptr<ReduvoDataSenderBase> weak = shared_from_this();
    networkObserver_ = plat::NotificationCenter::defaultCenter().addObserver(
        ReduvoNetworkUtil::kNetworkStatusChangedNotification, nullptr, [weak](const plat::Notification&) {
            const bool reachable = ReduvoNetworkUtil::isNetworkReachable();
            ReduvoUtil::log(2, "ReduvoDataSenderBase: networkStatusChanged to %s reachable",
                            reachable ? "" : "not");
            if (!reachable)
                return;
            // The pass is moved to the queue because it reads runningTasks_. The weak pointer is
            // locked again there, as the sender may have gone between the notice and its turn.
            if (auto self = weak.lock())
                self->queue_->async([weak] {
                    if (auto s = weak.lock())
                        s->performRetransmitNotSentBlocks();
                });
        });
}

// Runs the work directly when already on the queue, where a sync would wait for itself. In both
// cases the work is finished on return, so callers may capture locals by reference.
void ReduvoDataSenderBase::onQueue(const std::function<void()>& work) const {
    if (plat::DispatchQueue::current() == queue_.get())
        work();
    else
        queue_->sync(work);
}

// Reads runningTasks_ without a lock, so call it on the queue.
bool ReduvoDataSenderBase::hasOngoingTasksWindow() const {
    return runningTasks_.size() < kMaxRunningTasks;
}

size_t ReduvoDataSenderBase::runningTaskCount() const {
    size_t n = 0;
    onQueue([&] { n = runningTasks_.size(); });
    return n;
}

void ReduvoDataSenderBase::registerNewTask(std::shared_ptr<IReduvoHttpAsyncTask> task) {
    if (backgroundTaskTracker_)
        backgroundTaskTracker_->startBackgroundTaskTrackingIfNeeded();
    runningTasks_.push_back(std::move(task));
    publishRunningCount();
}

// runningTasks_ belongs to the queue, so its size is copied under runningMutex_ for threads that
// wait elsewhere. Call this after a change to the list, or waiters keep seeing the old count.
void ReduvoDataSenderBase::publishRunningCount() {
    {
        std::lock_guard lock(runningMutex_);
        runningCount_ = runningTasks_.size();
    }
    runningChanged_.notify_all();
}

// True as soon as the published count is 0, at once if it already is; false when the time runs
// out. A negative time counts as 0. Do not call it on the sender's queue: finished tasks are taken
// out there, so the wait would hold up the very work it waits for.
bool ReduvoDataSenderBase::waitForRunningTasks(double seconds) const {
    std::unique_lock lock(runningMutex_);
    return runningChanged_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)),
                                    [&] { return runningCount_ == 0; });
}

void ReduvoDataSenderBase::unregisterTask(const IReduvoHttpAsyncTask& task, bool completedSuccessfuly) {
    auto it = std::find_if(runningTasks_.begin(), runningTasks_.end(),
                           [&](const std::shared_ptr<IReduvoHttpAsyncTask>& t) { return t.get() == &task; });
    if (it != runningTasks_.end())
        runningTasks_.erase(it);
    // The next batches are posted before the count is published and the list tested. With one
    // upload finished and one new batch posted, waiters see 1 and then 1, not a 0 in between, and
    // the background task is kept. After a failure no pass starts here, so a server that cannot be
    // reached is not asked again at once.
    if (completedSuccessfuly)
        performRetransmitNotSentBlocks();
    publishRunningCount();
    if (runningTasks_.empty()) {
        didCompleteAllTasks();
        if (backgroundTaskTracker_)
            backgroundTaskTracker_->stopBackgroundTasksTracking();
    }
}

// Turns the address a queued outcome carries back into the task, or null if the task has left the
// window. The key is only compared and not dereferenced, since the task behind it may be gone.
std::shared_ptr<IReduvoHttpAsyncTask>
ReduvoDataSenderBase::runningTask(const IReduvoHttpAsyncTask* key) const {
    for (const auto& t : runningTasks_)
        if (t.get() == key)
            return t;
    return nullptr;
}

void ReduvoDataSenderBase::cancelTasks() {
    // The window is emptied before the cancellations, so the outcomes they bring find no running
    // task and are dropped. The clear() is there because a moved-from vector has no guaranteed
    // content.
    auto tasks = std::move(runningTasks_);
    runningTasks_.clear();
    publishRunningCount();
    for (const auto& t : tasks)
        t->cancelTask();
}

// Groups unsent blocks, in the order the index lists them, into batches and hands each batch to
// send while the window has room. i stands at the first block not yet handled and j runs ahead to
// fill the batch. Call it on the queue. The first block of a batch is not measured against
// kMaxBatchBytes, so one above the limit still goes, alone.
void ReduvoDataSenderBase::walkNotSentBlocks(ReduvoDataSenderIndex& index, const std::string& dataKey,
                                             Order order, const std::function<void(const Batch&)>& send) {
    // A tag is either one block's identifier, from a direct post, or the group of a batch, hence
    // the two lookups in carried. The set is read once: batches posted during this walk need no
    // entry, because i has already moved past their blocks.
    std::set<std::string> inFlight;
    for (const auto& t : runningTasks_)
        if (auto tag = t->tag(); !tag.empty())
            inFlight.insert(tag);
    const auto carried = [&](const ReduvoDataSenderIndex::Block& b) {
        const std::string group = b->groupIdentifier();
        return inFlight.count(b->identifier()) || (!group.empty() && inFlight.count(group));
    };
    // A block whose file is gone or no longer holds what was written leaves the index: it could
    // never be sent as it was, and the service would not read it.
    const auto drop = [&](const ReduvoDataSenderIndex::Block& b, bool damaged) {
        if (damaged) {
            b->setAside();
            ReduvoUtil::log(
                1, "Reduvo: stored block %s is damaged (it does not hold the %llu bytes written), set aside",
                b->identifier().c_str(), static_cast<unsigned long long>(b->dataSize()));
        } else {
            ReduvoUtil::log(1, "Reduvo: stored block %s has no file, dropped", b->identifier().c_str());
        }
        index.removeBlockInfoWithIdentifier(b->identifier(), dataKey);
    };
    // The walk has its own list, so drop can take entries out of the index without shifting the
    // positions i and j.
    const auto blocks = index.notSentBlocksForDataKey(dataKey);
    size_t i = 0;
    while (i < blocks.size()) {
        const auto& first = blocks[i];
        if (carried(first)) {
            ++i;
            continue;
        }
        // Asked before the file is read, so a full window costs no disk access. The remaining
        // blocks wait for another pass.
        if (!hasOngoingTasksWindow())
            return;
        using Read = ReduvoDataSenderBlockInfo::Read;
        Read how = Read::Intact;
        auto payload = first->intactData(index.fileName(), &how);
        if (how == Read::NotNow)
            return; // the blocks stay for a later pass (the read said so, once)
        if (!payload) {
            drop(first, how == Read::Damaged);
            ++i;
            continue;
        }
        Batch batch;
        // A fresh group for each batch, stamped on its blocks and used as the tag of its upload. A
        // later walk recognises the blocks as carried by it, and the acknowledgement covers the
        // batch by that one name.
        batch.group = ReduvoUtil::generateCFUUID();
        first->setGroupIdentifier(batch.group);
        batch.bytes = payload->size();
        batch.payloads.push_back(std::move(*payload));
        size_t j = i + 1;
        bool stop = false;
        for (; j < blocks.size(); ++j) {
            const auto& next = blocks[j];
            auto more = next->intactData(index.fileName(), &how);
            // An unreadable block adds 0. If the limit were 100, a batch of 60 and a next block of
            // 50 would make 110, so that block would be left for the next round. The test comes
            // before both carried checks, so even a block in flight ends the batch when it would
            // not fit.
            if (batch.bytes + (more ? more->size() : 0) > kMaxBatchBytes)
                break; // starts the next batch
            // The order matters only for a block that is both in flight and unreadable.
            // InFlightBeforeMissing leaves it to its running upload; the other order drops it from
            // the index, or ends the walk when the read says NotNow.
            const bool inFlightFirst = order == Order::InFlightBeforeMissing;
            if (inFlightFirst && carried(next))
                continue; // left alone, but consumed by this walk
            if (how == Read::NotNow) {
                stop = true; // this batch goes; the rest waits for a later pass
                break;
            }
            if (!more) {
                drop(next, how == Read::Damaged);
                continue;
            }
            if (!inFlightFirst && carried(next))
                continue;
            next->setGroupIdentifier(batch.group);
            batch.bytes += more->size();
            batch.payloads.push_back(std::move(*more));
        }
        // Blocks up to j are done with for this walk even if send posts nothing. They stay in the
        // index, and as their group is then on no running task, a later pass takes them up.
        i = j;
        ReduvoUtil::guarded([&] { send(batch); });
        if (stop)
            return;
    }
}

namespace {
// One flag for the whole process; atomic because senders read it on their queues without a lock.
std::atomic<bool> gShuttingDown{false};
} // namespace

void ReduvoDataSenderBase::setShuttingDown(bool shuttingDown) {
    gShuttingDown = shuttingDown;
}

bool ReduvoDataSenderBase::isShuttingDown() {
    return gShuttingDown;
}

// Ends new posts from this sender alone, whereas the shutdown flag holds for all senders. Uploads
// already running still report back to it.
void ReduvoDataSenderBase::retire() {
    retired_ = true;
}

// The gate for passes set off by a network change or a finished upload. Where it returns early,
// nothing is lost: the blocks remain in the index.
void ReduvoDataSenderBase::performRetransmitNotSentBlocks() {
    if (isShuttingDown() || retired())
        return; // what is stored goes at the next start
    if (ReduvoiOSUtil::isInBackground()) {
        ReduvoUtil::log(2, "Reduvo: application is in background, skipping sending data.");
        return;
    }
    retransmitNotSentBlocks();
}

// ---------------------------------------------------------------------------------------------
// ReduvoDataSender

namespace {

std::mutex gInstanceMutex;
std::shared_ptr<ReduvoDataSender> gInstance;

// Feeds dataKey, so a change to this function would leave blocks already stored under a key that
// is no longer looked up. The multiplication is meant to wrap, which is well defined for unsigned
// types.
uint64_t hash64(const std::string& text) {
    uint64_t h = 14695981039346656037ull; // FNV-1a: the same in every run and build
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// A task that could not be made still leaves the window when it "ends".
class DeadTask : public IReduvoHttpAsyncTask {
public:
    void startInRunLoop() override {}
    void cancelTask() override {}
};

} // namespace

// Blocks are filed under this key, so a different API key or agent version sees a separate set of
// reports.
std::string ReduvoDataSender::dataKey() {
    auto key = ReduvoGlobalVariableStorage::sharedInstance()->apiKey().value_or("");
    return "Data_" + std::to_string(hash64(key)) + "_" + ReduvoGlobalVariableStorage::kAgentVersion;
}

// The first call wins: while an instance exists, a further call returns without using its
// arguments.
void ReduvoDataSender::setupInstanceWithQueue(std::shared_ptr<plat::DispatchQueue> queue,
                                              std::shared_ptr<ReduvoBackgroundTaskTracker> tracker) {
    std::shared_ptr<ReduvoDataSender> sender;
    {
        std::lock_guard lock(gInstanceMutex);
        if (gInstance)
            return;
        // Constructed under the lock, so two threads cannot both open the index and take over the
        // old outbox.
        gInstance = sender = std::make_shared<ReduvoDataSender>(std::move(queue), std::move(tracker));
    }
    // Left until the lock is released, so gInstanceMutex is not held while other components are
    // called. observeNetwork also needs the finished shared_ptr.
    sender->observeNetwork();
    ReduvoReportSender::setInstance(sender);
}

std::shared_ptr<ReduvoDataSender> ReduvoDataSender::instance() {
    std::lock_guard lock(gInstanceMutex);
    return gInstance;
}

void ReduvoDataSender::cleanup(bool cancel) {
    std::shared_ptr<ReduvoDataSender> dropped;
    {
        std::lock_guard lock(gInstanceMutex);
        // Moving the pointer out leaves gInstance null, so instance() gives nothing from here on
        // and a second cleanup returns early. The teardown itself runs without the lock.
        dropped = std::move(gInstance);
    }
    if (!dropped)
        return;
    // Comes first, so that an outcome or network notice arriving during the steps below starts no
    // new post.
    dropped->retire();
    if (cancel)
        dropped->onQueue([&] { dropped->cancelTasks(); });
    // else the running uploads hold it until their outcomes: those still take in what they hear
    dropped->flushIndex();
    // Cleared only while it still points to this sender, so that a replacement set meanwhile is
    // left in place.
    if (ReduvoReportSender::instance().get() == static_cast<ReduvoReportSender*>(dropped.get()))
        ReduvoReportSender::setInstance(nullptr);
}

ReduvoDataSender::ReduvoDataSender(std::shared_ptr<plat::DispatchQueue> queue,
                                   std::shared_ptr<ReduvoBackgroundTaskTracker> tracker)
    : ReduvoDataSenderBase(std::move(queue), std::move(tracker)),
      dataIndex_(ReduvoDataSenderIndex::instantiatedIndexWithIndexFile(kIndexFileName, true)),
      dataKey_(dataKey()), httpAsyncTaskClass_(ReduvoHttpAsyncTask::taskClass()) {
    // Must precede the takeover, which stores its reports in this index under dataKey_.
    dataIndex_->setupForCurrentDataKey(dataKey_);
    takeOverInterimStore();
}

ReduvoDataSender::~ReduvoDataSender() = default;

void ReduvoDataSender::setHttpAsyncTaskClass(std::shared_ptr<const ReduvoHttpAsyncTaskClass> taskClass) {
    // Swapped on the queue, where sendData reads it, so a post uses either the old or the new
    // class as a whole.
    onQueue([&] { httpAsyncTaskClass_ = std::move(taskClass); });
}

// Guarded by its own mutex, so setting it need not wait for the queue. The pointer is weak, so the
// sender does not keep the delegate alive.
void ReduvoDataSender::setDataSenderDelegate(std::weak_ptr<ReduvoDataSenderDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    dataSenderDelegate_ = std::move(delegate);
}

std::shared_ptr<ReduvoDataSenderDelegate> ReduvoDataSender::dataSenderDelegate() const {
    std::lock_guard lock(delegateMutex_);
    return dataSenderDelegate_.lock();
}

bool ReduvoDataSender::everSentReportSuccessfully() const {
    return dataIndex_->sentReportSuccessfully();
}

// Reports an earlier build kept in ".reduvoOutbox<key hash>_194.archive" become blocks, oldest
// first; the file goes once they are stored. Outboxes of other keys go with nothing kept, as
// blocks of other keys do.
void ReduvoDataSender::takeOverInterimStore() {
    std::error_code ec;
    const std::string folder = ReduvoUtil::filePathDirectory();
    char current[128];
    std::snprintf(
        current, sizeof current, ".reduvoOutbox%d_%s.archive",
        ReduvoGlobalVariableStorage::apiKeyHash(ReduvoGlobalVariableStorage::sharedInstance()->apiKey()),
        ReduvoGlobalVariableStorage::kAgentVersion);
    // With ec passed, a folder that cannot be opened gives an end iterator, and the loop is
    // skipped without an exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".reduvoOutbox", 0) != 0)
            continue;
        // Decides whether the file may be deleted. It stays true for outboxes of other keys and
        // turns false when the current one could not be read or one of its reports gave no block.
        bool complete = true;
        if (name == current) {
            bool unread = false;
            auto archive = ReduvoUtil::safeUnarchiveObjectWithFile(entry.path().string(), &unread);
            complete = !unread; // read again at the next start
            // A report the index knows already comes back from storeData as an empty string inside
            // the optional, which still counts as stored here. A takeover repeated after a partial
            // one can therefore complete.
            if (archive && archive->is_array())
                for (const auto& v : *archive)
                    if (v.is_binary() &&
                        !storeData(std::string(v.get_binary().begin(), v.get_binary().end())))
                        complete = false;
            ReduvoUtil::log(2, "ReduvoDataSender: took over %lu stored report(s)",
                            (unsigned long)(archive && archive->is_array() ? archive->size() : 0));
        }
        if (complete)
            std::filesystem::remove(entry.path(), ec);
    }
}

std::optional<std::string> ReduvoDataSender::storeData(const std::string& data) {
    HandOver outcome = HandOver::Stored;
    return storeData(data, &outcome);
}

// Has three kinds of result: nullopt when nothing was stored, with the outcome telling why; an
// empty string when the index knew the report already; and the block's identifier when it is newly
// listed and may be posted.
std::optional<std::string> ReduvoDataSender::storeData(const std::string& data, HandOver* outcome) {
    *outcome = HandOver::NotStored;
    // Tested before a block is made, so an oversized report does not reach the index. Refused is
    // kept apart from NotStored because a second try with the same bytes would end the same way.
    if (data.size() > ReduvoDataSenderBlockInfo::kMaxDataBytes) {
        ReduvoUtil::log(1, "Reduvo: a report of %zu bytes is above the request limit: never sent",
                        data.size());
        *outcome = HandOver::Refused;
        return std::nullopt;
    }
    auto block = ReduvoDataSenderBlockInfo::initWithData(data, kIndexFileName);
    if (!block)
        return std::nullopt;
    // Listed already (it may be on its way in a batch) or delivered before: nothing to post now.
    const auto added = dataIndex_->addBlockInfo(block, dataKey_);
    if (added == ReduvoDataSenderIndex::Added::NotStored)
        return std::nullopt;
    *outcome = HandOver::Stored;
    if (added != ReduvoDataSenderIndex::Added::Listed) {
        ReduvoUtil::log(2, "ReduvoDataSender: block %s %s", block->identifier().c_str(),
                        added == ReduvoDataSenderIndex::Added::AlreadyListed ? "is stored already"
                                                                             : "was acknowledged before");
        return std::string();
    }
    return block->identifier();
}

// Waits for the queue, so the outcome is final on return. Stored means the index has the report,
// not that it was sent: the post may still be put off for want of a delegate or of room in the
// window.
ReduvoReportSender::HandOver ReduvoDataSender::sendSessionsData(const std::string& data) {
    HandOver outcome = HandOver::NotStored;
    onQueue([&] {
        try {
            // Stored even without a delegate: it goes out once a session can wrap it. One that
            // cannot be stored is not posted: an answer to it would acknowledge nothing, and
            // the caller, which keeps it, would hand it over again.
            auto identifier = storeData(data, &outcome);
            if (!identifier) {
                if (outcome == HandOver::NotStored)
                    ReduvoUtil::log(1, "ReduvoDataSender: a report could not be stored; it is not sent now "
                                       "and stays with the session");
                return;
            }
            // Empty means the report was listed or acknowledged before; posting it here could
            // deliver it twice.
            if (identifier->empty())
                return;
            auto delegate = dataSenderDelegate();
            if (!delegate) {
                ReduvoUtil::log(1, "%s: Unable to send session data",
                                "-[ReduvoDataSender sendSessionsData:]");
                return;
            }
            // With a full window the block simply waits in the index. The next successful upload
            // starts a pass that can pick it up.
            if (hasOngoingTasksWindow())
                sendData(delegate->dataForSending({data}), *identifier);
        } catch (...) {
            // dropped: the block, once stored, stays
        }
    });
    return outcome;
}

// Call it on the queue. The identifier becomes the task's tag, so it must name the stored blocks
// inside the body: one block's identifier or a batch's group. Where no request is made, those
// blocks stay stored.
void ReduvoDataSender::sendData(const std::optional<std::string>& body, const std::string& identifier) {
    if (!body)
        return;
    if (isShuttingDown() || retired()) {
        ReduvoUtil::log(2, "ReduvoDataSender: shutting down, the stored report goes at the next start");
        return;
    }
    auto task = httpAsyncTaskClass_->sendMethod("POST", ReduvoNetworkUtil::serverURL(), *body,
                                                {{"content-type", "application/octet-stream"}},
                                                shared_from_this(), false);
    if (!task) {
        ReduvoUtil::log(1, "ReduvoDataSender: no request for %s", ReduvoNetworkUtil::serverURL().c_str());
        return;
    }
    // Tag and registration come before the start, because the outcome looks the task up in the
    // window and uses its tag to remove the blocks. An upload that ended before then would be
    // missed.
    task->setTag(identifier);
    registerNewTask(task);
    ReduvoUtil::log(2, "%s: posting session via reduvohttpasynctask!", "ReduvoDataSender");
    task->startInRunLoop();
}

void ReduvoDataSender::retransmitNotSentBlocks() {
    onQueue([&] {
        if (!hasOngoingTasksWindow())
            return;
        auto delegate = dataSenderDelegate();
        if (!delegate) {
            if (!ReduvoiOSUtil::isInWatchExtension())
                ReduvoUtil::log(1, "%s: Unable to send session data",
                                "-[ReduvoDataSender retransmitNotSentBlocks]");
            return;
        }
        // The level is tested first because the count needs a list from the index, which would be
        // built for nothing when the line is not logged.
        if (ReduvoUtil::logLevel() >= 2)
            ReduvoUtil::log(2, "%s: Not sent blocks count [%lu]",
                            "-[ReduvoDataSender retransmitNotSentBlocks]",
                            (unsigned long)dataIndex_->notSentBlocksForDataKey(dataKey_).size());
        // The walk calls send before it returns, so the references captured here stay valid, and
        // the strong delegate pointer lasts for the whole pass.
        walkNotSentBlocks(*dataIndex_, dataKey_, Order::MissingBeforeInFlight, [&](const Batch& batch) {
            ReduvoUtil::log(2, "%s, Payload size %lu, sessions added %d",
                            "-[ReduvoDataSender retransmitNotSentBlocks]", (unsigned long)batch.bytes,
                            int(batch.payloads.size()));
            sendData(delegate->dataForSending(batch.payloads), batch.group);
        });
    });
}

// Called from unregisterTask once the window is empty, so no running upload carries a block that
// is discarded here.
void ReduvoDataSender::didCompleteAllTasks() {
    dataIndex_->discardOutdatedBlocksForDataKey(dataKey_);
}

// Outcomes are moved to the queue, where the window still holds the task unless the uploader
// cancelled it meanwhile (then the outcome is dropped).
void ReduvoDataSender::requestDidFail(IReduvoHttpAsyncTask& task, const ReduvoHTTPResponse& response) {
    // Keeps the sender alive until the queued outcome has run, even if cleanup has let go of it
    // meanwhile. The description is taken now, because the response is only borrowed for this
    // call.
    auto self = std::static_pointer_cast<ReduvoDataSender>(shared_from_this());
    queue().async(
        [self, key = &task,
         description = response.error() ? response.error()->localizedDescription() : response.description()] {
            ReduvoUtil::log(1, "%s: Could not connect to server: %s",
                            "-[ReduvoDataSender requestDidFail:withResponse:]", description.c_str());
            // The local pointer keeps the task alive while unregisterTask erases the window's own.
            // The blocks stay in the index for a later pass.
            if (auto task = self->runningTask(key))
                self->unregisterTask(*task, false);
        });
}

// After cancelTasks the lookup finds nothing and this has no effect; a task cancelled in another
// way gives up its place in the window here.
void ReduvoDataSender::requestDidCancel(IReduvoHttpAsyncTask& task, const ReduvoHTTPResponse&) {
    auto self = std::static_pointer_cast<ReduvoDataSender>(shared_from_this());
    queue().async([self, key = &task] {
        if (auto task = self->runningTask(key))
            self->unregisterTask(*task, false);
    });
}

void ReduvoDataSender::requestSuccessful(IReduvoHttpAsyncTask& task, const ReduvoHTTPResponse& response) {
    // The acknowledgement is kept here, on the thread that heard it, before anything is queued:
    // a kill, or an exit that cancels the window, before the queue gets to it must not leave the
    // reports to be sent again.
    dataIndex_->setSentReportSuccessfully(true);
    // Removal goes by the tag, so a batch is acknowledged in one call. The last argument is passed
    // as true only here, where the service has answered; other removals in this code leave it at
    // its default.
    dataIndex_->removeBlockInfoWithIdentifier(task.tag(), dataKey_, true);
    auto self = std::static_pointer_cast<ReduvoDataSender>(shared_from_this());
    // The response is captured by value, since the reference need not outlast this callback.
    queue().async([self, key = &task, response] { self->requestSuccessComplete(key, response); });
}

// Second half of a success, run on the queue. The task may be null by now; the answer is still
// taken in, and only the release of the window is left out.
void ReduvoDataSender::requestSuccessComplete(const IReduvoHttpAsyncTask* key,
                                              const ReduvoHTTPResponse& response) {
    auto task = runningTask(key);
    ReduvoUtil::log(2, "%s: async http response code: %d, id [%s]",
                    "-[ReduvoDataSender requestSuccessComplete:]", response.statusCode(),
                    task ? task->tag().c_str() : "");
    // After the host's exit (the agent shut down) only the acknowledgement itself is taken in:
    // the session's flags and the settings the cookies go to are gone.
    if (!retired()) {
        // The device facts' changed flags the accepted reports carried now count as reported.
        ReduvoSession::commitChangeFlags();
        // An answer that cannot be parsed must not keep unregisterTask below from running, or the
        // task would go on holding its place in the window.
        try {
            parseResponse(response.body().value_or(""));
        } catch (const std::exception& e) {
            ReduvoUtil::log(2, "%s, Failed to parse response with exception %s",
                            "-[ReduvoDataSender requestSuccessComplete:]", e.what());
        }
    }
    if (task) // else cancelled meanwhile: it left the window then
        unregisterTask(*task, true);
}

bool ReduvoDataSender::parseResponse(const std::string& body) {
    auto maps = ReduvoGlobalPersistentManager::sharedInstance();
    // An empty answer clears the stored cookies, and the emptied map is saved at once.
    if (body.empty()) {
        maps->processWriteOperationForPersistentCookiesMapSyncWithBlock(
            [](plat::Value& map) { map = plat::Value::object(); });
        maps->save(ReduvoGlobalPersistentManager::Map::Cookies);
        return true;
    }
    // Pairs are handed over as they are read, and the save follows once at the end. If the chunk
    // breaks off with an exception, the pairs before the fault have been applied already, but this
    // save is not reached and the result is false.
    try {
        if (!ReduvoCookieChunk::read(body, [](const std::string& key, const std::string& value) {
                ReduvoUtil::updateIfChangedCookieValue(value, key);
            }))
            return false;
        ReduvoGlobalVariableStorage::sharedInstance()->savePersistentGlobalsToDisk();
        return true;
    } catch (const std::exception& e) {
        ReduvoUtil::log(2, "%s, Failed to parse response with exception %s",
                        "-[ReduvoDataSender parseResponse:]", e.what());
        return false;
    }
}

size_t ReduvoDataSender::storedReportCount() const {
    return dataIndex_->notSentBlocksForDataKey(dataKey_).size();
}

bool ReduvoDataSender::flushIndex() {
    return dataIndex_->flush();
}

// Opens the index by its file name, so it works without a sender. Blocks whose bytes cannot be
// read are left out, so the list may be shorter than the number of blocks.
std::vector<std::string> ReduvoDataSender::storedReports() {
    std::vector<std::string> out;
    auto index = ReduvoDataSenderIndex::instantiatedIndexWithIndexFile(kIndexFileName);
    for (const auto& b : index->notSentBlocksForDataKey(dataKey()))
        if (auto bytes = b->data())
            out.push_back(std::move(*bytes));
    return out;
}

size_t ReduvoDataSender::storedReportsOnDisk() {
    auto index = ReduvoDataSenderIndex::instantiatedIndexWithIndexFile(kIndexFileName);
    // An index that could not be read counts as one report, so the result is not 0 while reports
    // may still lie on disk.
    return index->notSentBlocksForDataKey(dataKey()).size() + (index->unread() ? 1 : 0);
}

void ReduvoDataSender::removeStoredReports() {
    auto remove = [](ReduvoDataSenderIndex& index, const std::string& key) {
        for (const auto& b : index.notSentBlocksForDataKey(key))
            index.removeBlockInfoWithIdentifier(b->identifier(), key);
    };
    if (auto sender = instance()) {
        // With a live sender the removal runs on its queue, so it cannot interleave with a walk or
        // a store there. Uploads already under way are not cancelled.
        sender->onQueue([&] { remove(*sender->dataIndex_, sender->dataKey_); });
        return;
    }
    auto index = ReduvoDataSenderIndex::instantiatedIndexWithIndexFile(kIndexFileName);
    remove(*index, dataKey());
}

} // namespace analytics
