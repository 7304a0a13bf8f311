#pragma once
// Run loops: the main one, and one per thread on demand. A loop runs blocks posted from any
// thread, delayed calls and timers, in due-time order. On the virtual clock an idle loop
// advances time straight to its next timer, so an hour of game time runs in milliseconds.
// A loop is driven only from its own thread; perform/performAfter/cancel may be called from
// any thread.
#include <cstdint>
#include <functional>
#include <memory>

namespace plat {

class Timer;

class RunLoop {
public:
    using Id = uint64_t;

    static RunLoop& main();    // the process's main thread loop
    static RunLoop& current(); // the calling thread's loop (main() on the main thread)
    static bool isMainThread();

    RunLoop();
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    void perform(std::function<void()> block); // runs on this loop's next turn, in post order
    Id performAfter(double seconds, std::function<void()> block);
    bool cancel(Id id); // false when already run or unknown

    // Runs until stop(). On the virtual clock idle turns advance time to the next timer.
    void run();
    void stop(); // any thread; ends the innermost run()/runUntil() in progress, else nothing
    bool isRunning() const;
    // Runs everything due up to `time` (monotonic seconds); on the virtual clock the clock ends
    // at `time`, on the real clock the call returns once `time` has passed.
    void runUntil(double time);
    void runFor(double seconds);
    // Runs posted blocks and due timers until none are ready, without moving time.
    void runUntilIdle();
    // One turn: runs what is ready, waiting up to `maxWaitSeconds` for something to be.
    // Returns true when it ran anything.
    bool runOnce(double maxWaitSeconds);
    // For the program's end, once run() has returned: runs what is posted here (an answer handed
    // to the main queue) until `done` holds or `realTimeoutSeconds` pass on the real clock,
    // whichever clock the process is on. Timers and pollers do not run: nothing new starts.
    // Nothing runs when `done` holds at once. True once `done` holds.
    bool servePostedUntil(const std::function<bool()>& done, double realTimeoutSeconds);

    // Something else to service every turn (SDL events, GLib): while any is installed the
    // loop never waits on the real clock for more than `maxWaitSeconds`.
    Id addPoller(std::function<void()> poll, double maxWaitSeconds = 0.005);
    // A source with a file descriptor (the display connection): `poll` runs every turn, and an
    // idle loop on the real clock sleeps until `fd` is readable, a post, or its next timer,
    // never polling on a period. `pending` runs just before such a sleep: true (events already
    // read from the descriptor and queued) runs another turn instead.
    Id addPoller(int fd, std::function<void()> poll, std::function<bool()> pending);
    void removePoller(Id id);

    // Monotonic time of the next timer or delayed call, or a negative value when none.
    double nextFireTime() const;

private:
    friend class Timer;
    // On the real clock the call may run up to `tolerance` seconds late, so that it runs in the
    // same wake-up as a later call; the virtual clock runs every call on time.
    Id schedule(double fireTime, std::function<void()> block, double tolerance = 0);
    bool runDue(double now);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace plat
