/*
 * Reads time from the system's clocks, or, once virtual, from a number in one shared State that
 * moves only when a caller moves it. An atomic flag picks the source; the time, offset and
 * counters are touched under one mutex. A change of virtual time bumps a generation and wakes
 * threads waiting for it, while a busy or hold count falling to zero wakes those waiting for
 * quiet. A per-thread depth tells an idle scope how many busy counts to give back around a
 * blocking wait.
 */
#include "platform/Clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace plat {
namespace {

struct State {
    std::atomic<bool> virtualOn{false};
    std::mutex mutex;
    std::condition_variable advanced;
    std::condition_variable idle;
    double virtualNow = 0;        // guarded by mutex
    double virtualWallOffset = 0; // wall = virtualNow + offset
    uint64_t generation = 0;
    int busy = 0;
    int holds = 0;
};

// Never destroyed: threads that outlive main (the transport, workers) still mark themselves busy.
State& state() {
    static State* const s = new State();
    return *s;
}

// Counts the BusyScopes open on this thread; a plain beginBusy is not in it, so an IdleScope does
// not release that one.
thread_local int tlsBusyDepth = 0;

double realNow() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double realWall() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

} // namespace

double Clock::now() {
    State& s = state();
    if (!s.virtualOn.load(std::memory_order_acquire))
        return realNow();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.virtualNow;
}

int64_t Clock::milliseconds() {
    State& s = state();
    if (!s.virtualOn.load(std::memory_order_acquire)) {
        using namespace std::chrono;
        return duration_cast<std::chrono::milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    // Truncates: a virtual time of 12.3456 gives 12345.
    return static_cast<int64_t>(s.virtualNow * 1000.0);
}

double Clock::wallTime() {
    State& s = state();
    if (!s.virtualOn.load(std::memory_order_acquire))
        return realWall();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.virtualNow + s.virtualWallOffset;
}

void Clock::setVirtual(bool on) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Switching on twice must not restart virtual time at the real reading, which would lose the
    // advances made so far.
    if (on == s.virtualOn.load())
        return;
    if (on) {
        // Continue from real time so timestamps taken before the switch stay in the past.
        s.virtualNow = realNow();
        // With a monotonic reading of 500 and a wall time of 1700000500 the offset is 1700000000.
        s.virtualWallOffset = realWall() - s.virtualNow;
    }
    s.virtualOn.store(on, std::memory_order_release);
    ++s.generation;
    s.advanced.notify_all();
}

bool Clock::isVirtual() {
    return state().virtualOn.load(std::memory_order_acquire);
}

void Clock::advanceTo(double t) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Moving to the present instant counts as no move: the generation stays and no waiter wakes.
    if (!s.virtualOn.load() || t <= s.virtualNow)
        return;
    s.virtualNow = t;
    ++s.generation;
    s.advanced.notify_all();
}

void Clock::advanceBy(double seconds) {
    if (seconds > 0)
        advanceTo(now() + seconds);
}

void Clock::setWallTime(double secondsSince1970) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.virtualOn.load())
        s.virtualWallOffset = secondsSince1970 - s.virtualNow;
}

double Clock::alignVirtual() {
    // Within one binade every sum of a grid point and the same offset rounds alike: the grid's
    // points share their low bits, and their exponent.
    constexpr double kOrigin = 4294967296.0; // 2^32 s, beyond any real monotonic reading
    constexpr double kStep = 64;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.virtualOn.load())
        return realNow();
    // The +1 makes the move strictly forward, even from a grid point: 4294967296 goes to
    // 4294967360, while a start of 1000 goes to kOrigin.
    const double aligned = std::max(kOrigin, (std::floor(s.virtualNow / kStep) + 1) * kStep);
    // Takes the jump out of the offset, so that virtualNow + offset gives the same wall time as
    // before.
    s.virtualWallOffset -= aligned - s.virtualNow;
    s.virtualNow = aligned;
    ++s.generation;
    s.advanced.notify_all();
    return aligned;
}

void Clock::beginBusy() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.busy;
}

void Clock::endBusy() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Clamped at zero, so a surplus end cannot cancel a later begin.
    if (--s.busy <= 0) {
        s.busy = 0;
        s.idle.notify_all();
    }
}

void Clock::beginHold() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.holds;
}

void Clock::endHold() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (--s.holds <= 0) {
        s.holds = 0;
        s.idle.notify_all();
    }
}

void Clock::waitUntilNotBusy() {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.idle.wait(lock, [&] { return (s.busy == 0 && s.holds == 0) || !s.virtualOn.load(); });
}

bool Clock::drainBusy(double realTimeoutSeconds) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.idle.wait_for(lock, std::chrono::duration<double>(realTimeoutSeconds),
                           [&] { return s.busy == 0; });
}

bool Clock::anyBusy() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.busy > 0 || s.holds > 0;
}

Clock::BusyScope::BusyScope(bool alreadyCounted) {
    ++tlsBusyDepth;
    // The depth rises in both cases because the destructor releases one count whoever took it.
    if (!alreadyCounted)
        beginBusy();
}

Clock::BusyScope::~BusyScope() {
    --tlsBusyDepth;
    endBusy();
}

Clock::IdleScope::IdleScope() : saved_(tlsBusyDepth) {
    for (int i = 0; i < saved_; ++i)
        endBusy();
    // Zeroed so that an IdleScope nested in this one saves 0 and releases nothing twice.
    tlsBusyDepth = 0;
}

Clock::IdleScope::~IdleScope() {
    for (int i = 0; i < saved_; ++i)
        beginBusy();
    // Overwrites the depth, so a BusyScope opened during the idle stretch must have closed by now.
    tlsBusyDepth = saved_;
}

uint64_t Clock::generation() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.generation;
}

void Clock::waitForAdvance(uint64_t seen, double realTimeoutSeconds) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    // Callers read generation() before testing their own condition: an advance in between makes
    // the predicate true at once, and no wake is lost.
    s.advanced.wait_for(lock, std::chrono::duration<double>(realTimeoutSeconds),
                        [&] { return s.generation != seen; });
}

} // namespace plat
