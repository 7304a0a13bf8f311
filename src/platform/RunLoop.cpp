#include "platform/RunLoop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/Clock.h"

namespace plat {
namespace {

constexpr double kForever = std::numeric_limits<double>::infinity();
// How long an idle loop on the virtual clock waits for busy workers to post before looking again.
constexpr auto kWorkerPollSlice = std::chrono::microseconds(200);
// The period of a polled source (addPoller without a descriptor, by default).
constexpr double kPolledSourcePeriod = 0.005;

// Recorded during static initialisation, which runs on the process's main thread.
const std::thread::id gMainThreadId = std::this_thread::get_id();

thread_local std::unique_ptr<RunLoop> tlsLoop;

} // namespace

struct RunLoop::Impl {
    struct Scheduled {
        Id id;
        std::function<void()> block;
        double tolerance = 0;
    };
    struct Poller {
        Id id;
        std::function<void()> poll;
        double maxWait;
        int fd = -1; // >= 0: waited on, with maxWait infinite
        std::function<bool()> pending;
    };

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> posted;
    std::map<std::pair<double, Id>, Scheduled> timers; // by fire time, then creation order
    std::unordered_map<Id, std::pair<double, Id>> keys;
    std::vector<Poller> pollers;
    Id nextId = 1;
    std::atomic<bool> stopRequested{false};
    std::atomic<int> runDepth{0};
    // Wakes a loop asleep in poll() (made with the first descriptor poller); fdWaiting, under
    // mutex, says whether anyone sleeps there now, so posts write to it only then.
    int wakeFd = -1;
    bool fdWaiting = false;

    ~Impl() {
        if (wakeFd >= 0)
            close(wakeFd);
    }

    // After a post, a timer or a stop, under the mutex: whether the sleeper in poll() needs a
    // write to wakeFd (the condition variable reaches the other waits).
    void wakeSleeper() const {
        if (fdWaiting) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = write(wakeFd, &one, sizeof one);
        }
    }

    // Nothing is ready: wait for a post, for workers, or for time to reach the next timer or
    // `limit`. On the virtual clock this moves time instead of waiting for it.
    void idleWait(double limit);
    // idleWait on the real clock with descriptor pollers: poll() on them and wakeFd.
    void sleepOnDescriptors(std::unique_lock<std::mutex>& lock, double wait);

    // When an idle loop on the real clock wakes for its timers, under the mutex: the first one's
    // time, or later where every call due by then allows it (its tolerance), so that one
    // wake-up runs them together.
    double realWakeTime() const {
        if (timers.empty())
            return kForever;
        double wakeAt = timers.begin()->first.first;
        double deadline = kForever;
        for (const auto& [key, call] : timers) {
            if (key.first > deadline)
                break;
            wakeAt = key.first;
            deadline = std::min(deadline, key.first + std::max(0.0, call.tolerance));
        }
        return wakeAt;
    }

    // The longest wait the pollers allow. On the virtual clock nothing sleeps on descriptors:
    // those sources are polled at the usual period.
    double pollerCap(bool descriptorsPolled = false) const {
        double cap = kForever;
        for (const Poller& p : pollers)
            cap = std::min(cap, descriptorsPolled && p.fd >= 0 ? kPolledSourcePeriod : p.maxWait);
        return cap;
    }
};

void RunLoop::Impl::idleWait(double limit) {
    Impl& impl = *this;
    std::unique_lock<std::mutex> lock(impl.mutex);
    if (!impl.posted.empty() || impl.stopRequested.load())
        return;
    const double next = impl.timers.empty() ? kForever : impl.timers.begin()->first.first;
    const double target = std::min(next, limit);
    const auto woken = [&] { return !impl.posted.empty() || impl.stopRequested.load(); };
    if (Clock::isVirtual()) {
        if (Clock::anyBusy()) {
            // Time stands still while workers run: they may post something due now.
            impl.wake.wait_for(lock, kWorkerPollSlice, woken);
            return;
        }
        if (target == kForever) {
            // Nothing will ever be due: only a post (or a poller's event) can wake us.
            const double cap = impl.pollerCap(true);
            if (cap == kForever)
                impl.wake.wait(lock, woken);
            else
                impl.wake.wait_for(lock, std::chrono::duration<double>(cap), woken);
            return;
        }
        lock.unlock();
        Clock::advanceTo(target);
        return;
    }
    const double wait = std::min(std::min(impl.realWakeTime(), limit) - Clock::now(), impl.pollerCap());
    if (wait <= 0)
        return;
    if (std::any_of(impl.pollers.begin(), impl.pollers.end(), [](const Poller& p) { return p.fd >= 0; })) {
        sleepOnDescriptors(lock, wait);
        return;
    }
    if (wait == kForever)
        impl.wake.wait(lock, woken);
    else
        impl.wake.wait_for(lock, std::chrono::duration<double>(wait), woken);
}

void RunLoop::Impl::sleepOnDescriptors(std::unique_lock<std::mutex>& lock, double wait) {
    // What the sources already read and queued would not make their descriptors readable again.
    std::vector<std::function<bool()>> checks;
    for (const Poller& p : pollers)
        if (p.fd >= 0 && p.pending)
            checks.push_back(p.pending);
    lock.unlock();
    for (auto& check : checks)
        if (check())
            return;
    lock.lock();
    if (!posted.empty() || stopRequested.load())
        return;
    // A callback in the checks may have scheduled something sooner.
    if (!timers.empty())
        wait = std::min(wait, realWakeTime() - Clock::now());
    if (wait <= 0)
        return;
    std::vector<pollfd> fds{{wakeFd, POLLIN, 0}};
    for (const Poller& p : pollers)
        if (p.fd >= 0)
            fds.push_back({p.fd, POLLIN, 0});
    fdWaiting = true;
    lock.unlock();
    timespec timeout{};
    timespec* until = nullptr;
    if (wait != kForever) {
        // Rounded up: waking a hair early would only mean another short sleep.
        const auto ns = static_cast<long long>(std::ceil(wait * 1e9));
        timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
        timeout.tv_nsec = static_cast<long>(ns % 1000000000);
        until = &timeout;
    }
    while (ppoll(fds.data(), fds.size(), until, nullptr) < 0 && errno == EINTR && !until) {
    }
    lock.lock();
    fdWaiting = false;
    if (fds[0].revents & POLLIN) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = read(wakeFd, &count, sizeof count);
    }
}

RunLoop& RunLoop::main() {
    static RunLoop& loop = *new RunLoop(); // never destroyed: threads may still post during exit
    return loop;
}

RunLoop& RunLoop::current() {
    if (isMainThread())
        return main();
    if (!tlsLoop)
        tlsLoop = std::make_unique<RunLoop>();
    return *tlsLoop;
}

bool RunLoop::isMainThread() {
    return std::this_thread::get_id() == gMainThreadId;
}

RunLoop::RunLoop() : impl_(std::make_unique<Impl>()) {}
RunLoop::~RunLoop() = default;

void RunLoop::perform(std::function<void()> block) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->posted.push_back(std::move(block));
        impl_->wakeSleeper();
    }
    impl_->wake.notify_all();
}

RunLoop::Id RunLoop::schedule(double fireTime, std::function<void()> block, double tolerance) {
    if (std::isnan(fireTime))
        fireTime = Clock::now(); // a NaN key would break the ordering of every other timer
    Id id;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        id = impl_->nextId++;
        const auto key = std::make_pair(fireTime, id);
        impl_->timers.emplace(key, Impl::Scheduled{id, std::move(block), tolerance});
        impl_->keys.emplace(id, key);
        impl_->wakeSleeper();
    }
    impl_->wake.notify_all();
    return id;
}

RunLoop::Id RunLoop::performAfter(double seconds, std::function<void()> block) {
    return schedule(Clock::now() + std::max(0.0, seconds), std::move(block));
}

bool RunLoop::cancel(Id id) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->keys.find(id);
    if (it == impl_->keys.end())
        return false;
    impl_->timers.erase(it->second);
    impl_->keys.erase(it);
    return true;
}

double RunLoop::nextFireTime() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->timers.empty() ? -1.0 : impl_->timers.begin()->first.first;
}

RunLoop::Id RunLoop::addPoller(std::function<void()> poll, double maxWaitSeconds) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const Id id = impl_->nextId++;
    impl_->pollers.push_back({id, std::move(poll), maxWaitSeconds, -1, {}});
    return id;
}

RunLoop::Id RunLoop::addPoller(int fd, std::function<void()> poll, std::function<bool()> pending) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->wakeFd < 0)
        impl_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const Id id = impl_->nextId++;
    if (impl_->wakeFd < 0 || fd < 0) // no way to sleep on it: a polled source, as before
        impl_->pollers.push_back({id, std::move(poll), kPolledSourcePeriod, -1, {}});
    else
        impl_->pollers.push_back({id, std::move(poll), kForever, fd, std::move(pending)});
    return id;
}

void RunLoop::removePoller(Id id) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::erase_if(impl_->pollers, [id](const Impl::Poller& p) { return p.id == id; });
}

bool RunLoop::runDue(double now) {
    bool ran = false;
    std::vector<std::function<void()>> polls;
    std::deque<std::function<void()>> posted;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        for (const Impl::Poller& p : impl_->pollers)
            polls.push_back(p.poll);
        posted.swap(impl_->posted);
    }
    for (auto& p : polls)
        p();
    for (auto& block : posted) {
        block();
        ran = true;
    }
    // Timers due by `now`, in order; ones a callback schedules for now or earlier run too.
    for (;;) {
        std::function<void()> block;
        {
            std::lock_guard<std::mutex> lock(impl_->mutex);
            if (impl_->timers.empty() || impl_->timers.begin()->first.first > now)
                break;
            auto it = impl_->timers.begin();
            block = std::move(it->second.block);
            impl_->keys.erase(it->second.id);
            impl_->timers.erase(it);
        }
        block();
        ran = true;
    }
    return ran;
}

bool RunLoop::runOnce(double maxWaitSeconds) {
    if (runDue(Clock::now()))
        return true;
    impl_->idleWait(Clock::now() + std::max(0.0, maxWaitSeconds));
    return runDue(Clock::now());
}

bool RunLoop::servePostedUntil(const std::function<bool()>& done, double realTimeoutSeconds) {
    using Steady = std::chrono::steady_clock;
    const auto deadline =
        Steady::now() + std::chrono::duration_cast<Steady::duration>(
                            std::chrono::duration<double>(std::max(0.0, realTimeoutSeconds)));
    // `done` may come true without a post (work ended on another thread): looked at this often.
    constexpr auto kLookAgain = std::chrono::milliseconds(5);
    for (;;) {
        if (done())
            return true;
        std::deque<std::function<void()>> posted;
        {
            std::unique_lock<std::mutex> lock(impl_->mutex);
            if (impl_->posted.empty()) {
                const auto now = Steady::now();
                if (now >= deadline)
                    return false;
                impl_->wake.wait_until(lock, std::min(deadline, now + kLookAgain),
                                       [&] { return !impl_->posted.empty(); });
            }
            posted.swap(impl_->posted);
        }
        for (auto& block : posted)
            block();
    }
}

void RunLoop::run() {
    impl_->stopRequested = false;
    ++impl_->runDepth;
    while (!impl_->stopRequested.load()) {
        if (runDue(Clock::now()))
            continue;
        impl_->idleWait(kForever);
    }
    --impl_->runDepth;
    impl_->stopRequested = false;
}

void RunLoop::stop() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // Only a running loop can be stopped; a stale request must not end a later run.
        if (impl_->runDepth.load() == 0)
            return;
        impl_->stopRequested = true;
        impl_->wakeSleeper();
    }
    impl_->wake.notify_all();
}

bool RunLoop::isRunning() const {
    return impl_->runDepth.load() > 0;
}

void RunLoop::runUntil(double time) {
    ++impl_->runDepth;
    while (!impl_->stopRequested.load()) {
        if (runDue(Clock::now()))
            continue;
        if (Clock::now() >= time)
            break;
        impl_->idleWait(time);
    }
    --impl_->runDepth;
    impl_->stopRequested = false;
}

void RunLoop::runFor(double seconds) {
    runUntil(Clock::now() + seconds);
}

void RunLoop::runUntilIdle() {
    for (;;) {
        if (runDue(Clock::now()))
            continue;
        if (!Clock::anyBusy()) {
            std::lock_guard<std::mutex> lock(impl_->mutex);
            if (impl_->posted.empty())
                break;
            continue;
        }
        // Work on other threads may still post here: wait for it, without moving time.
        std::unique_lock<std::mutex> lock(impl_->mutex);
        impl_->wake.wait_for(lock, kWorkerPollSlice, [&] { return !impl_->posted.empty(); });
    }
}

} // namespace plat
