#pragma once
// The process's one source of time. Every timer, delay and timestamp reads it, so that a
// test (or --virtual-clock) can switch the whole process onto virtual time, which moves only
// when told: the run loop advances it to the next due timer.
#include <cstdint>

namespace plat {

class Clock {
public:
    static double now();           // monotonic seconds
    static int64_t milliseconds(); // monotonic milliseconds, 64-bit: no wrap after 24.8 days
    static double wallTime();      // seconds since 1970

    // Switches the process onto virtual time (or back). Virtual time starts at the current
    // monotonic and wall times and then moves only through advanceTo/advanceBy.
    static void setVirtual(bool on);
    static bool isVirtual();
    static void advanceTo(double monotonicSeconds); // never moves backwards
    static void advanceBy(double seconds);
    static void setWallTime(double secondsSince1970); // virtual only: shifts the wall clock
    // For replays: moves virtual time to the next point of a fixed grid (every 64 s from 2^32 s,
    // all in one binade), from which the same offsets give the same doubles in every run,
    // whatever real time the virtual clock started from: which of two calls due at the same
    // instant runs first, and every stamp taken from it. The wall clock does not move. Returns
    // the new time; on the real clock it changes nothing and returns now().
    static double alignVirtual();

    // Virtual time must not jump while work dispatched to other threads is still running:
    // workers mark themselves busy, and the run loop waits for them before advancing.
    static void beginBusy();
    static void endBusy();
    static void waitUntilNotBusy();
    // What keeps virtual time still without being work to finish (a transfer whose bytes are
    // moving): the run loop waits for it as for busy work, drainBusy does not.
    static void beginHold();
    static void endHold();
    // Waits, on either clock, until no dispatched work is pending or running, or until
    // `realTimeoutSeconds` pass. True when everything finished. For orderly exits: work still
    // tearing down threads while the process exits races the exit's own checks.
    static bool drainBusy(double realTimeoutSeconds);
    static bool anyBusy(); // busy work or a hold
    // Marks the calling thread busy for its lifetime. With `alreadyCounted` the global count
    // was taken earlier (when the work was submitted) and is released here.
    class BusyScope {
    public:
        explicit BusyScope(bool alreadyCounted = false);
        ~BusyScope();
        BusyScope(const BusyScope&) = delete;
        BusyScope& operator=(const BusyScope&) = delete;
    };
    // A busy thread that blocks in a wait stops counting as busy meanwhile, so time can move.
    class IdleScope {
    public:
        IdleScope();
        ~IdleScope();
        IdleScope(const IdleScope&) = delete;
        IdleScope& operator=(const IdleScope&) = delete;

    private:
        int saved_;
    };
    // Counter of advances: lets timed waits on worker threads notice that time moved.
    static uint64_t generation();
    // Blocks the calling thread until the virtual clock moves or `realTimeoutSeconds` pass.
    static void waitForAdvance(uint64_t seenGeneration, double realTimeoutSeconds);
};

} // namespace plat
