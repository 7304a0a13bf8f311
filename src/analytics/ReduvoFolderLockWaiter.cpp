#include "analytics/ReduvoFolderLockWaiter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "analytics/ReduvoFolderLock.h"
#include "analytics/ReduvoSession.h"
#include "analytics/ReduvoUtil.h"
#include "platform/RunLoop.h"

namespace analytics {

namespace {

using Outcome = ReduvoFolderLock::Outcome;
using Kind = ReduvoFolderLockWaiter::Kind;

// The tries back off from the first to the last interval: a free lock is taken soon after it is
// let go, and a long wait costs a few system calls a second.
constexpr auto kFirstRetry = std::chrono::milliseconds(25);
constexpr auto kLastRetry = std::chrono::milliseconds(250);

enum class Phase {
    Idle,    // no start waits
    Waiting, // the background thread tries the lock
    Taken,   // the lock is had; what waited has yet to run
    Running, // what waited runs
};

struct Held {
    Kind kind = Kind::Other;
    std::function<void()> call;
};

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    Phase phase = Phase::Idle;
    bool stop = false; // the background thread ends
    std::deque<Held> held;
    size_t heldEvents = 0;
    size_t heldOthers = 0;
    size_t refused = 0; // calls dropped for want of room
    ReduvoFolderLockWaiter::Taken taken;
    ReduvoFolderLock::Attempt last; // the latest try; with Taken, it holds the lock
    std::thread thread;
};

// Never destroyed: the process may end while a start waits, its thread still trying.
State& state() {
    static State* const s = new State;
    return *s;
}

std::atomic<bool> gWaiting{false}; // phase is not Idle: the fast answer of hold()
thread_local bool tRunningHeld = false;

bool runHeld();

// The background thread: tries the lock until it is had, or the folder cannot be used at all
// (then the agent runs without it, as a start that finds it so does), or the shutdown stops it.
void tryUntilHad(bool saidHeld, bool saidShort) {
    State& s = state();
    auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRetry);
    for (;;) {
        {
            std::unique_lock lock(s.mutex);
            if (s.changed.wait_for(lock, interval, [&] { return s.stop; }))
                return;
        }
        ReduvoFolderLock::Attempt attempt = ReduvoFolderLock::tryAcquire();
        if (attempt.outcome == Outcome::HeldElsewhere || attempt.outcome == Outcome::Short) {
            bool& said = attempt.outcome == Outcome::HeldElsewhere ? saidHeld : saidShort;
            if (!said)
                ReduvoFolderLock::say(attempt);
            said = true;
            interval =
                std::min(interval * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLastRetry));
            std::lock_guard lock(s.mutex);
            s.last = std::move(attempt);
            continue;
        }
        if (attempt.outcome == Outcome::Unusable)
            ReduvoFolderLock::say(attempt);
        {
            std::lock_guard lock(s.mutex);
            if (s.stop)
                return; // the lock, had, goes with the attempt
            s.last = std::move(attempt);
            s.phase = Phase::Taken;
        }
        s.changed.notify_all();
        ReduvoUtil::log(1, "Reduvo: the analytics folder is this process's now; the session starts");
        plat::RunLoop::main().perform([] { runHeld(); });
        return;
    }
}

// Runs what waited, on this thread, once the lock is had: the lock goes to its holder first,
// then each call in the order it came, then those that came meanwhile. False when nothing was
// had to run.
bool runHeld() {
    State& s = state();
    ReduvoFolderLockWaiter::Taken taken;
    std::shared_ptr<ReduvoFolderLock> lock;
    std::thread tried; // its work is done: it ends once it has posted this
    {
        std::lock_guard guard(s.mutex);
        if (s.phase != Phase::Taken)
            return false;
        s.phase = Phase::Running;
        taken = std::move(s.taken);
        lock = std::move(s.last.lock);
        tried = std::move(s.thread);
    }
    if (tried.joinable())
        tried.join();
    tRunningHeld = true;
    if (taken)
        ReduvoUtil::guarded([&] { taken(lock); });
    lock.reset();
    for (;;) {
        Held next;
        {
            std::lock_guard guard(s.mutex);
            if (s.held.empty()) {
                s.phase = Phase::Idle;
                s.refused = 0;
                gWaiting.store(false, std::memory_order_release);
                break;
            }
            next = std::move(s.held.front());
            s.held.pop_front();
            --(next.kind == Kind::Event ? s.heldEvents : s.heldOthers);
        }
        ReduvoUtil::guarded([&] { next.call(); });
    }
    tRunningHeld = false;
    s.changed.notify_all();
    return true;
}

} // namespace

bool ReduvoFolderLockWaiter::begin(Taken taken) {
    ReduvoFolderLock::Attempt attempt = ReduvoFolderLock::tryAcquire();
    if (attempt.outcome == Outcome::Acquired || attempt.outcome == Outcome::Unusable) {
        if (attempt.outcome == Outcome::Unusable)
            ReduvoFolderLock::say(attempt);
        if (taken)
            taken(std::move(attempt.lock));
        return true;
    }
    ReduvoFolderLock::say(attempt);
    State& s = state();
    // A host that returns from main while a start waits: the thread stops before the process's
    // objects go (those made before this registration, the lock's own among them).
    static const bool stopsAtExit = std::atexit([] {
                                        State& s = state();
                                        std::thread thread;
                                        {
                                            std::lock_guard lock(s.mutex);
                                            s.stop = true;
                                            thread = std::move(s.thread);
                                        }
                                        s.changed.notify_all();
                                        if (thread.joinable())
                                            thread.join();
                                    }) == 0;
    (void)stopsAtExit;
    std::thread previous; // one that ended after a lock it had
    {
        std::lock_guard lock(s.mutex);
        const bool saidHeld = attempt.outcome == Outcome::HeldElsewhere;
        s.phase = Phase::Waiting;
        s.stop = false;
        s.taken = std::move(taken);
        s.last = std::move(attempt);
        previous = std::move(s.thread);
        s.thread = std::thread(tryUntilHad, saidHeld, !saidHeld);
        gWaiting.store(true, std::memory_order_release);
    }
    if (previous.joinable())
        previous.join();
    return false;
}

ReduvoFolderLockWaiter::Hold ReduvoFolderLockWaiter::hold(Kind kind, std::function<void()> call) {
    if (tRunningHeld || !gWaiting.load(std::memory_order_acquire))
        return Hold::NotWaiting;
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.phase == Phase::Idle)
        return Hold::NotWaiting;
    size_t& count = kind == Kind::Event ? s.heldEvents : s.heldOthers;
    if (count >= kMaxHeld) {
        if (s.refused++ == 0)
            ReduvoUtil::log(0,
                            "Reduvo: %zu calls wait for the analytics folder; later ones are dropped until "
                            "the session starts",
                            count);
        return Hold::Refused;
    }
    ++count;
    s.held.push_back(Held{kind, std::move(call)});
    return Hold::Held;
}

bool ReduvoFolderLockWaiter::waiting() {
    return gWaiting.load(std::memory_order_acquire);
}

bool ReduvoFolderLockWaiter::settle(double seconds) {
    State& s = state();
    {
        std::unique_lock lock(s.mutex);
        if (s.phase == Phase::Idle || tRunningHeld)
            return true;
        s.changed.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)),
                           [&] { return s.phase != Phase::Waiting; });
        if (s.phase == Phase::Running) { // on another thread: the host's own calls, not long
            s.changed.wait(lock, [&] { return s.phase != Phase::Running; });
            return true;
        }
        if (s.phase == Phase::Idle)
            return true;
    }
    if (runHeld())
        return true;
    cancel();
    return false;
}

void ReduvoFolderLockWaiter::cancel() {
    State& s = state();
    std::thread thread;
    ReduvoFolderLock::Attempt last;
    size_t events = 0;
    size_t others = 0;
    bool waited = false;
    {
        std::lock_guard lock(s.mutex);
        s.stop = true;
        waited = s.phase == Phase::Waiting || s.phase == Phase::Taken;
        events = s.heldEvents; // those refused were said when they came
        others = s.heldOthers;
        s.held.clear();
        s.heldEvents = s.heldOthers = s.refused = 0;
        if (s.phase != Phase::Running) {
            s.phase = Phase::Idle;
            gWaiting.store(false, std::memory_order_release);
        }
        s.taken = nullptr;
        last = std::move(s.last); // a lock had and not yet handed on goes with it
        s.last = {};
        thread = std::move(s.thread);
    }
    s.changed.notify_all();
    if (thread.joinable())
        thread.join();
    if (!waited)
        return;
    const std::string why = last.outcome == Outcome::Short           ? last.problem
                            : last.outcome != Outcome::HeldElsewhere ? "had too late"
                            : last.holder > 0 ? "process " + std::to_string(last.holder) + " holds it"
                                              : "another process holds it";
    ReduvoUtil::log(0,
                    "Reduvo: the session never started, waiting for the analytics folder '%s' (%s): %zu "
                    "event(s) and %zu other call(s) made meanwhile could be neither kept nor sent",
                    last.folder.c_str(), why.c_str(), events, others);
}

std::optional<int32_t> ReduvoFolderLockWaiter::eventStatus(Hold hold) {
    switch (hold) {
    case Hold::Held:
        return ReduvoSession::Cached;
    case Hold::Refused:
        return ReduvoSession::NotRecorded;
    case Hold::NotWaiting:
        break;
    }
    return std::nullopt;
}

} // namespace analytics
