/*
 * Runs submitted jobs on detached threads, started as needed and ended after a while without work.
 * submit() queues a job under the mutex and decides whether to add a thread; workerLoop() takes
 * the first job, runs it unlocked and waits again. The pool and its threads share one Impl.
 */
#include "platform/detail/WorkerPool.h"
#include "platform/Thread.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/Clock.h"

namespace plat::detail {
namespace {
constexpr int kMaxThreads = 64;
constexpr auto kIdleLinger = std::chrono::seconds(10);
} // namespace

struct WorkerPool::Impl {
    std::mutex mutex;
    std::condition_variable ready;
    // Higher priority first, then submission order.
    std::multimap<std::pair<int, uint64_t>, std::function<void()>> jobs;
    uint64_t sequence = 0;
    int threads = 0;
    int idle = 0;
    bool keepIdle = false;

    void workerLoop() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            ++idle;
            const bool got = ready.wait_for(lock, kIdleLinger, [&] { return !jobs.empty(); });
            --idle;
            // With keepIdle set, a worker that found nothing in 10 s waits again instead of
            // ending.
            if (!got && keepIdle)
                continue;
            if (!got) {
                --threads;
                return;
            }
            auto it = jobs.begin();
            std::function<void()> job = std::move(it->second);
            jobs.erase(it);
            // Run unlocked, so other workers go on and a job may itself call submit().
            lock.unlock();
            {
                Clock::BusyScope busy(true);
                job();
                job = nullptr; // captured state dies while still counted busy
            }
            lock.lock();
        }
    }
};

WorkerPool& WorkerPool::shared() {
    static WorkerPool& pool = *new WorkerPool(); // never destroyed, see impl_
    return pool;
}

WorkerPool::WorkerPool() : impl_(new Impl()) {}

void WorkerPool::submit(std::function<void()> job, int priority) {
    bool spawn = false;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // The map sorts ascending, so the priority is negated: 5 gets the key -5 and runs before
        // 0.
        impl_->jobs.emplace(std::make_pair(-priority, impl_->sequence++), std::move(job));
        // A woken worker counts as idle until it holds the lock again, hence the comparison with
        // the whole queue: one idle worker and two jobs start a thread.
        if (impl_->idle < static_cast<int>(impl_->jobs.size()) && impl_->threads < kMaxThreads) {
            ++impl_->threads;
            spawn = true;
        }
    }
    if (spawn)
        startThread([impl = impl_] { impl->workerLoop(); }).detach();
    impl_->ready.notify_one();
}

void WorkerPool::keepIdleWorkers() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->keepIdle = true;
}

int WorkerPool::threadCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->threads;
}

int WorkerPool::idleCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->idle;
}

} // namespace plat::detail
