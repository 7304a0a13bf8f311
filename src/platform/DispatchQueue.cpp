/*
 * Runs queued work on a shared worker pool, or on the main run loop for the main queue.
 * Submissions append to a pending list under the queue's mutex, and pump moves as many items to
 * the pool as the queue's rules allow; each finishing item pumps again, so the list advances
 * without a thread of its own. A synchronous call submits a wrapper item and sleeps until it
 * reports back. A per-thread list of current queues lets such calls detect that they would wait
 * for themselves. The shared state outlives the queue object while submitted items still hold it.
 */
#include "platform/DispatchQueue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/Clock.h"
#include "platform/DispatchGroup.h"
#include "platform/RunLoop.h"
#include "platform/detail/WorkerPool.h"

namespace plat {
namespace {

// Queues whose work is running on this thread, innermost last (sync nests them).
thread_local std::vector<DispatchQueue*> tlsCurrent;

struct CurrentScope {
    explicit CurrentScope(DispatchQueue* q) { tlsCurrent.push_back(q); }
    ~CurrentScope() { tlsCurrent.pop_back(); }
};

} // namespace

struct DispatchQueue::Impl {
    struct Item {
        std::function<void()> work;
        bool barrier;
    };

    DispatchQueue* owner;
    std::string label;
    Kind kind;
    int priority;
    bool isMain;

    std::mutex mutex;
    std::condition_variable drained;
    std::deque<Item> pending;
    int running = 0;
    // Also true while a serial queue's item runs, since pump treats each serial item as a barrier.
    bool barrierRunning = false;

    // Starts whatever the queue's rules allow. Called with `mutex` held.
    void pump(const std::shared_ptr<Impl>& self) {
        // Strictly first in, first out: a blocked front item stops the loop even if later ones
        // could run. With two readers running and a barrier in front, nothing starts until running
        // falls to 0; the barrier then runs alone, and readers behind it wait for it to finish.
        while (!pending.empty()) {
            Item& front = pending.front();
            const bool serial = kind == Kind::Serial;
            if (front.barrier || serial) {
                if (running > 0)
                    break;
            } else if (barrierRunning) {
                break;
            }
            Item item = std::move(front);
            pending.pop_front();
            ++running;
            barrierRunning = item.barrier || serial;
            Clock::beginBusy(); // released by the worker once the item has run
            detail::WorkerPool::shared().submit(
                [self, work = std::move(item.work)]() mutable {
                    {
                        CurrentScope scope(self->owner);
                        work();
                        // Destroys the block's captures while the queue still counts as current
                        // and before the mutex is taken, so a captured object's destructor may
                        // submit to this queue without locking the mutex twice.
                        work = nullptr;
                    }
                    std::lock_guard<std::mutex> lock(self->mutex);
                    --self->running;
                    // Correct for readers too: a barrier starts only when running is 0, so the
                    // flag is already false while readers run.
                    self->barrierRunning = false;
                    self->pump(self);
                    if (self->running == 0 && self->pending.empty())
                        self->drained.notify_all();
                },
                priority);
        }
    }

    void enqueue(const std::shared_ptr<Impl>& self, std::function<void()> work, bool barrier) {
        // The run loop does the ordering here, so the main queue's pending list stays empty and
        // the barrier flag has no effect.
        if (isMain) {
            RunLoop::main().perform(std::move(work));
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        pending.push_back({std::move(work), barrier});
        pump(self);
    }

    // Work already on this concurrent queue may wait for a new reader only while no barrier
    // runs (then the caller is that barrier) or waits ahead of it. Called with `mutex` held.
    bool barrierBlocksCallerLocked() const {
        return barrierRunning ||
               std::any_of(pending.begin(), pending.end(), [](const Item& i) { return i.barrier; });
    }

    // Searches the whole nesting, not just the innermost queue, because an outer queue's item is
    // also held up until the inner work returns. Main is recognised by its thread, as run loop
    // work adds nothing to the list.
    bool onThisQueue() const {
        if (isMain && RunLoop::isMainThread())
            return true;
        for (DispatchQueue* q : tlsCurrent)
            if (q == owner)
                return true;
        return false;
    }

    [[noreturn]] void reportSelfSync() const {
        throw std::logic_error("DispatchQueue::sync onto queue '" + label +
                               "' from its own work would deadlock");
    }

    void runAndWait(const std::shared_ptr<Impl>& self, const std::function<void()>& work, bool barrier) {
        const bool onThis = onThisQueue();
        // In these cases the new item could not start before the caller's own item ends, so it is
        // refused before anything is queued. A reader on a concurrent queue needs the check under
        // the lock further down.
        if (onThis && (isMain || kind == Kind::Serial || barrier))
            reportSelfSync();
        struct Waiter {
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
            std::exception_ptr error;
        };
        // Shared with the item because the worker may still be notifying or unlocking when the
        // caller wakes and returns. The work itself can be captured by reference, as the caller
        // stays here until it has finished.
        auto waiter = std::make_shared<Waiter>();
        // The waiting caller's queues stay "current" inside the work, as if it ran on the
        // caller's thread: a sync from there back onto one of them is then reported too.
        std::vector<DispatchQueue*> inherited = tlsCurrent;
        if (RunLoop::isMainThread())
            inherited.insert(inherited.begin(), &DispatchQueue::main());
        std::function<void()> item = [waiter, &work, inherited = std::move(inherited), target = owner] {
            // Work on A that syncs onto B runs there with the list [A, B], so a sync back onto
            // serial A is found and throws. The swap after the work restores the worker's own
            // list, also when the work threw.
            std::vector<DispatchQueue*> own = inherited;
            own.push_back(target);
            std::swap(own, tlsCurrent);
            try {
                work();
            } catch (...) {
                waiter->error = std::current_exception();
            }
            std::swap(own, tlsCurrent);
            std::lock_guard<std::mutex> lock(waiter->m);
            waiter->done = true;
            waiter->cv.notify_all();
        };
        if (isMain) {
            enqueue(self, std::move(item), barrier);
        } else {
            // The check and the push share one lock, so no barrier can be queued between them.
            // enqueue is not used because it would lock the same mutex again.
            std::lock_guard<std::mutex> lock(mutex);
            if (onThis && barrierBlocksCallerLocked())
                reportSelfSync();
            pending.push_back({std::move(item), barrier});
            pump(self);
        }
        {
            Clock::IdleScope idle;
            std::unique_lock<std::mutex> lock(waiter->m);
            waiter->cv.wait(lock, [&] { return waiter->done; });
        }
        // An exception from the work surfaces on the calling thread, as if the work had been
        // called directly.
        if (waiter->error)
            std::rethrow_exception(waiter->error);
    }
};

DispatchQueue& DispatchQueue::main() {
    static DispatchQueue& q = *new DispatchQueue("main", Kind::Serial, 0, true); // lives for the process
    return q;
}

DispatchQueue& DispatchQueue::global(Priority priority) {
    // Like main, these are created on first use and not destroyed, so no destructor waits for
    // their work at exit.
    static DispatchQueue& high = *new DispatchQueue("global.high", Kind::Concurrent, 2, false);
    static DispatchQueue& normal = *new DispatchQueue("global.default", Kind::Concurrent, 0, false);
    static DispatchQueue& low = *new DispatchQueue("global.low", Kind::Concurrent, -1, false);
    static DispatchQueue& background = *new DispatchQueue("global.background", Kind::Concurrent, -2, false);
    switch (priority) {
    case Priority::High:
        return high;
    case Priority::Low:
        return low;
    case Priority::Background:
        return background;
    case Priority::Default:
        break;
    }
    return normal;
}

DispatchQueue* DispatchQueue::current() {
    if (!tlsCurrent.empty())
        return tlsCurrent.back();
    return RunLoop::isMainThread() ? &main() : nullptr;
}

DispatchQueue::DispatchQueue(std::string label, Kind kind)
    : DispatchQueue(std::move(label), kind, 0, false) {}

DispatchQueue::DispatchQueue(std::string label, Kind kind, int priority, bool mainQueue)
    : impl_(std::make_shared<Impl>()) {
    impl_->owner = this;
    impl_->label = std::move(label);
    impl_->kind = kind;
    impl_->priority = priority;
    impl_->isMain = mainQueue;
}

DispatchQueue::~DispatchQueue() {
    // Waiting from the queue's own work would wait for itself. Items left behind still run,
    // because each submitted item holds the shared state and pumps the next.
    if (impl_->isMain || impl_->onThisQueue())
        return;
    Clock::IdleScope idle;
    std::unique_lock<std::mutex> lock(impl_->mutex);
    impl_->drained.wait(lock, [&] { return impl_->running == 0 && impl_->pending.empty(); });
}

const std::string& DispatchQueue::label() const {
    return impl_->label;
}
bool DispatchQueue::isMain() const {
    return impl_->isMain;
}

void DispatchQueue::async(std::function<void()> work) {
    impl_->enqueue(impl_, std::move(work), false);
}

void DispatchQueue::async(DispatchGroup& group, std::function<void()> work) {
    // Entered before the item is queued; otherwise the work could finish and leave before the
    // count had been raised.
    group.enter();
    // The group outlives nothing here by contract: callers keep it until notified or waited.
    impl_->enqueue(
        impl_,
        [&group, work = std::move(work)] {
            work();
            group.leave();
        },
        false);
}

void DispatchQueue::sync(const std::function<void()>& work) {
    impl_->runAndWait(impl_, work, false);
}

void DispatchQueue::barrierAsync(std::function<void()> work) {
    impl_->enqueue(impl_, std::move(work), true);
}

void DispatchQueue::barrierSync(const std::function<void()>& work) {
    impl_->runAndWait(impl_, work, true);
}

void DispatchQueue::after(double seconds, std::function<void()> work) {
    // Timed by the main run loop, which is what moves virtual time.
    std::weak_ptr<Impl> weak = impl_;
    RunLoop::main().performAfter(seconds, [weak, work = std::move(work)]() mutable {
        // Holding only a weak reference, a pending delay does not keep the queue's state alive; if
        // that is gone when the time comes, the work is dropped.
        if (auto self = weak.lock())
            self->enqueue(self, std::move(work), false);
    });
}

struct DispatchQueue::OnceFlag::State {
    std::once_flag flag;
};

DispatchQueue::OnceFlag::OnceFlag() : state(std::make_unique<State>()) {}
DispatchQueue::OnceFlag::~OnceFlag() = default;

void DispatchQueue::once(OnceFlag& flag, const std::function<void()>& work) {
    // If the work throws, call_once leaves the flag unset and passes the exception on, so a later
    // call tries again.
    std::call_once(flag.state->flag, work);
}

} // namespace plat
