#pragma once
// One click at a time for a unit whose ad stays on screen after a click (the more-apps list, an
// in-play ad): a click takes the latch, and the end of its flow ("resetClick") or the
// application's return frees it. The click flow posts that reset while the click is still being
// handed to it, as soon as the target opens or starts opening; a reset posted on the handing
// thread during the hand-over does not count, or the second tap of a double tap would click
// again. Any thread; the hand-over runs on the caller's.
#include <atomic>
#include <functional>
#include <thread>

namespace ads {

class RZClickLatch {
public:
    // True when the latch was free; it is taken now either way.
    bool take() { return !set_.exchange(true); }
    bool isSet() const { return set_.load(); }
    // Runs the click's flow; a flowEnded() from within it, on this thread, is ignored.
    void handOver(const std::function<void()>& flow) {
        const std::thread::id before = handingOver_.exchange(std::this_thread::get_id());
        flow();
        handingOver_ = before;
    }
    // The click's flow ended (it opened, failed or was cancelled): taps count again.
    void flowEnded() {
        if (handingOver_.load() != std::this_thread::get_id())
            set_ = false;
    }
    // Frees the latch whatever runs (the click never reached its flow).
    void release() { set_ = false; }

private:
    std::atomic<bool> set_{false};
    std::atomic<std::thread::id> handingOver_{};
};

} // namespace ads
