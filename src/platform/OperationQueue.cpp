/*
 * Runs operations on a worker pool or the main loop as slots and dependencies allow.
 * addOperation() lists an operation and makes its queue a watcher of it and of its dependencies;
 * pump() claims ready ones and hands them over; start() does the work and finish() tells the
 * watchers, whose finished() frees the slot and pumps again. Nothing polls: a queue looks for work
 * only when pump() is called. The lock order is queue mutex, then operation mutex, so an
 * operation's mutex is released before a queue is called.
 */
#include "platform/OperationQueue.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "platform/detail/TimedWait.h"
#include "platform/detail/WorkerPool.h"

namespace plat {

// An operation is single use: once set, claimed, started, cancelled and finished are not cleared
// again; only executing goes back to false.
struct Operation::State {
    mutable std::mutex mutex;
    std::condition_variable finishedCv;
    bool cancelled = false;
    bool claimed = false; // taken by a queue to run
    bool started = false;
    bool executing = false;
    bool finished = false;
    QueuePriority priority = QueuePriority::Normal;
    std::vector<std::shared_ptr<Operation>> dependencies;
    std::function<void()> completion;
    std::string name;
    // Queues to tell when this operation finishes: its own, and those of operations depending on it.
    std::vector<std::weak_ptr<OperationQueue::Impl>> watchers;
};

struct OperationQueue::Impl : std::enable_shared_from_this<OperationQueue::Impl> {
    mutable std::mutex mutex;
    std::condition_variable allFinished;
    std::vector<std::shared_ptr<Operation>> ops; // not finished, in the order added
    int maxConcurrent = DefaultMaxConcurrentOperationCount;
    bool suspended = false;
    // Slots taken, from the claim in pump() until finished(), so it includes operations still
    // waiting for a worker.
    int executing = 0;
    std::string name;
    bool isMain = false;

    void pump();
    void finished(const std::shared_ptr<Operation>& op);
};

// --- Operation ---

Operation::Operation() : state_(std::make_shared<State>()) {}
Operation::~Operation() = default;

// For an operation already running this only sets the flag; its main() has to look at
// isCancelled() itself to stop early.
void Operation::cancel() {
    std::vector<std::weak_ptr<OperationQueue::Impl>> watchers;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->finished || state_->cancelled)
            return;
        state_->cancelled = true;
        watchers = state_->watchers;
    }
    // A cancelled operation is ready at once: let its queue start (and finish) it.
    for (auto& w : watchers)
        if (auto q = w.lock())
            q->pump();
}

bool Operation::isCancelled() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->cancelled;
}

bool Operation::isExecuting() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->executing;
}

bool Operation::isFinished() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->finished;
}

bool Operation::isReady() const {
    std::vector<std::shared_ptr<Operation>> deps;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->cancelled)
            return true;
        deps = state_->dependencies;
    }
    return std::all_of(deps.begin(), deps.end(), [](const auto& d) { return d->isFinished(); });
}

// Null and the operation itself are ignored. Call this before addOperation(), which registers the
// queue with the dependencies present at that moment; a dependency from another queue added later
// would not wake this one when it ends.
void Operation::addDependency(std::shared_ptr<Operation> op) {
    if (!op || op.get() == this)
        return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->dependencies.push_back(std::move(op));
}

void Operation::removeDependency(const std::shared_ptr<Operation>& op) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::erase(state_->dependencies, op);
}

Operation::QueuePriority Operation::queuePriority() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->priority;
}

void Operation::setQueuePriority(QueuePriority p) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->priority = p;
}

void Operation::setCompletionBlock(std::function<void()> block) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->completion = std::move(block);
}

void Operation::setName(std::string name) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->name = std::move(name);
}

std::string Operation::name() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->name;
}

void Operation::waitUntilFinished() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    detail::timedWait(lock, state_->finishedCv, -1, [&] { return state_->finished; });
}

// Takes effect once: a second call returns at the started flag. For an asynchronous operation that
// is not cancelled, this base version calls neither main() nor finish() and leaves it marked as
// executing.
void Operation::start() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->started)
            return;
        state_->started = true;
        if (state_->cancelled) {
            // Cancelled before it ran: it finishes without doing its work.
        } else {
            state_->executing = true;
        }
    }
    if (isAsynchronous() && !isCancelled())
        return; // the operation calls finish() itself
    if (!isCancelled())
        main();
    finish();
}

// Only the first call counts. Waiters on the operation are notified first, then the completion
// block runs, then the queues are told, so the slot stays taken and a wait for the whole queue
// goes on until the completion block has returned.
void Operation::finish() {
    std::function<void()> completion;
    std::vector<std::weak_ptr<OperationQueue::Impl>> watchers;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->finished)
            return;
        // Set even if start() never ran, so that a later start() or pump() does not run the
        // operation.
        state_->started = true;
        state_->executing = false;
        state_->finished = true;
        completion = std::move(state_->completion);
        state_->completion = nullptr;
        watchers = state_->watchers;
        state_->finishedCv.notify_all();
    }
    if (completion)
        completion();
    // Throws std::bad_weak_ptr unless a shared_ptr owns the operation, so one must not live on the
    // stack.
    auto self = shared_from_this();
    for (auto& w : watchers)
        if (auto q = w.lock())
            q->finished(self);
}

// --- BlockOperation ---

BlockOperation::BlockOperation(std::function<void()> block) {
    blocks_.push_back(std::move(block));
}

std::shared_ptr<BlockOperation> BlockOperation::create(std::function<void()> block) {
    return std::make_shared<BlockOperation>(std::move(block));
}

// blocks_ has no lock, so add blocks before the operation can start: main() may be iterating over
// them.
void BlockOperation::addExecutionBlock(std::function<void()> block) {
    blocks_.push_back(std::move(block));
}

void BlockOperation::main() {
    for (auto& b : blocks_)
        if (b)
            b();
}

// --- OperationQueue ---

void OperationQueue::Impl::pump() {
    std::vector<std::shared_ptr<Operation>> toStart;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (suspended)
            return;
        // A negative limit means no limit and 0 starts nothing; the main queue ignores
        // maxConcurrent and runs one at a time.
        const int limit = isMain ? 1 : maxConcurrent;
        // Each round claims the ready operation of highest priority; the strict > below keeps the
        // earliest added on a tie. With limit 2, one slot taken and Normal A, High B and High C
        // ready in that order, B is claimed, executing becomes 2 and the loop ends.
        for (;;) {
            if (limit >= 0 && executing >= limit)
                break;
            std::shared_ptr<Operation> best;
            for (const auto& op : ops) {
                {
                    std::lock_guard<std::mutex> opLock(op->state_->mutex);
                    if (op->state_->claimed || op->state_->started)
                        continue;
                }
                if (!op->isReady())
                    continue;
                if (!best || op->queuePriority() > best->queuePriority())
                    best = op;
            }
            if (!best)
                break;
            {
                std::lock_guard<std::mutex> opLock(best->state_->mutex);
                // start() may come much later on a worker, so without this mark the next round
                // would pick the same operation again.
                best->state_->claimed = true;
            }
            ++executing;
            toStart.push_back(std::move(best));
        }
    }
    for (auto& op : toStart) {
        auto run = [op] { op->start(); };
        if (isMain) {
            RunLoop::main().perform(std::move(run));
        } else {
            Clock::beginBusy();
            detail::WorkerPool::shared().submit(std::move(run), static_cast<int>(op->queuePriority()));
        }
    }
}

void OperationQueue::Impl::finished(const std::shared_ptr<Operation>& op) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = std::find(ops.begin(), ops.end(), op);
        // A dependency from another queue is reported here too; it is not in ops and must not free
        // a slot.
        if (it != ops.end()) {
            ops.erase(it);
            --executing;
        }
        if (ops.empty())
            allFinished.notify_all();
    }
    pump(); // a freed slot, or a dependency that just finished
}

OperationQueue& OperationQueue::mainQueue() {
    static OperationQueue& q = *new OperationQueue(true); // lives for the process
    return q;
}

OperationQueue::OperationQueue() : OperationQueue(false) {}

OperationQueue::OperationQueue(bool mainQueue) : impl_(std::make_shared<Impl>()) {
    impl_->isMain = mainQueue;
    if (mainQueue)
        impl_->name = "main";
}

// The order matters: cancelling marks the waiting operations, lifting the suspension lets pump()
// start them so that they finish without their work, and only then can the list become empty.
OperationQueue::~OperationQueue() {
    cancelAllOperations();
    setSuspended(false);
    waitUntilAllOperationsAreFinished();
}

void OperationQueue::addOperation(std::shared_ptr<Operation> op) {
    if (!op)
        return;
    std::weak_ptr<Impl> weak = impl_;
    {
        // Registering first and pumping last leaves no gap: a dependency that finishes before it
        // gets the watcher is seen as finished by pump(), and one that finishes afterwards calls
        // finished() on this queue.
        std::lock_guard<std::mutex> lock(op->state_->mutex);
        if (op->state_->claimed || op->state_->started || op->state_->finished)
            return; // runs once
        op->state_->watchers.push_back(weak);
        for (auto& dep : op->state_->dependencies) {
            std::lock_guard<std::mutex> depLock(dep->state_->mutex);
            dep->state_->watchers.push_back(weak);
        }
    }
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->ops.push_back(std::move(op));
    }
    impl_->pump();
}

std::shared_ptr<BlockOperation> OperationQueue::addOperationWithBlock(std::function<void()> block) {
    auto op = BlockOperation::create(std::move(block));
    addOperation(op);
    return op;
}

void OperationQueue::addOperations(const std::vector<std::shared_ptr<Operation>>& ops, bool wait) {
    for (const auto& op : ops)
        addOperation(op);
    if (wait)
        for (const auto& op : ops)
            op->waitUntilFinished();
}

int OperationQueue::maxConcurrentOperationCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->maxConcurrent;
}

void OperationQueue::setMaxConcurrentOperationCount(int count) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->maxConcurrent = count < 0 ? DefaultMaxConcurrentOperationCount : count;
    }
    impl_->pump();
}

bool OperationQueue::isSuspended() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->suspended;
}

// While suspended, even cancelled operations stay listed, as pump() returns before it looks at
// them.
void OperationQueue::setSuspended(bool suspended) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->suspended = suspended;
    }
    if (!suspended)
        impl_->pump();
}

void OperationQueue::cancelAllOperations() {
    // Iterates over a copy, with the queue unlocked: cancel() pumps, which takes the queue's
    // mutex, and operations finishing meanwhile change the list.
    for (auto& op : operations())
        op->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // The main queue's operations run on the main loop, which this wait would block for ever.
    if (impl_->isMain && !impl_->ops.empty() && RunLoop::isMainThread())
        throw std::logic_error("OperationQueue::waitUntilAllOperationsAreFinished on the main queue "
                               "from the main thread would deadlock");
    // Operations added during the wait extend it, since the test is for an empty list.
    detail::timedWait(lock, impl_->allFinished, -1, [&] { return impl_->ops.empty(); });
}

size_t OperationQueue::operationCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->ops.size();
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->ops;
}

void OperationQueue::setName(std::string name) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->name = std::move(name);
}

std::string OperationQueue::name() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->name;
}

} // namespace plat
