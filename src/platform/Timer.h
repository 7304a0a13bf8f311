#pragma once
// One-shot and repeating timers on a run loop. A repeating timer that fires late fires once
// and then keeps its original phase: there is no catch-up burst for the missed intervals.
// Create and invalidate on the thread whose loop the timer runs on.
#include <cstdint>
#include <functional>
#include <memory>

namespace plat {

class RunLoop;

class Timer : public std::enable_shared_from_this<Timer> {
public:
    using Callback = std::function<void(Timer&)>;

    // Scheduled on `loop` (the calling thread's loop when null). The loop holds the timer
    // until it is invalidated or, for a one-shot timer, has fired.
    static std::shared_ptr<Timer> scheduled(double interval, bool repeats, Callback callback,
                                            RunLoop* loop = nullptr);
    ~Timer();

    void invalidate();
    bool isValid() const;
    void fire(); // fires now; a one-shot timer is then invalid
    double interval() const { return interval_; }
    bool repeats() const { return repeats_; }
    double fireDate() const { return fireDate_; } // monotonic seconds
    void setFireDate(double date);
    // How late the timer may fire on the real clock so that its loop wakes once for it and
    // another call (0 by default). The phase of a repeating timer stays as it was.
    double tolerance() const { return tolerance_; }
    void setTolerance(double seconds);

    Timer(double interval, bool repeats, Callback callback, RunLoop& loop);

private:
    void arm();
    void onFire();
    void runCallback();
    double interval_;
    bool repeats_;
    Callback callback_;
    RunLoop& loop_;
    double fireDate_ = 0;
    double phase_ = 0;   // the date every firing is reckoned from
    uint64_t fires_ = 0; // intervals from the phase to fireDate_
    double tolerance_ = 0;
    uint64_t pending_ = 0; // the loop's id of the armed call, 0 when none
    bool valid_ = true;
    bool firing_ = false;
    std::shared_ptr<Timer> self_; // keeps the timer alive while scheduled
};

} // namespace plat
