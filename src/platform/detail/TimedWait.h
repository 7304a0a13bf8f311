#pragma once
// Waiting on a condition with a timeout measured on the process clock. On the real clock this
// is a plain timed wait. On the virtual clock a worker waits for time to be moved by the run
// loop; the main thread, which is what moves time, lets the timeout pass once no worker is
// busy, since nothing else could satisfy the condition before the deadline.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/Clock.h"
#include "platform/RunLoop.h"

namespace plat::detail {

template <class Pred>
bool timedWait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double timeoutSeconds,
               Pred pred) {
    if (timeoutSeconds < 0) {
        Clock::IdleScope idle;
        cv.wait(lock, pred);
        return true;
    }
    if (!Clock::isVirtual()) {
        const auto realDeadline = std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(timeoutSeconds));
        Clock::IdleScope idle;
        return cv.wait_until(lock, realDeadline, pred);
    }
    // Read while this thread still counts as busy: once it is idle the run loop may move the
    // clock, and a deadline read after that would lie further out than the caller asked.
    const double deadline = Clock::now() + timeoutSeconds;
    Clock::IdleScope idle;
    const bool onMain = RunLoop::isMainThread();
    while (!pred()) {
        if (Clock::now() >= deadline)
            return false;
        if (onMain && !Clock::anyBusy()) {
            Clock::advanceTo(deadline);
            return pred();
        }
        cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace plat::detail
