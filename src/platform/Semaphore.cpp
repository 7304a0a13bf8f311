/*
 * Counts signals under a mutex: signal() adds one and wakes a waiter, wait() sleeps until the
 * count is positive and takes one.
 */
#include "platform/Semaphore.h"

#include <condition_variable>
#include <mutex>

#include "platform/detail/TimedWait.h"

namespace plat {

struct Semaphore::Impl {
    std::mutex mutex;
    std::condition_variable signalled;
    long value;
};

Semaphore::Semaphore(long value) : impl_(std::make_unique<Impl>()) {
    impl_->value = value;
}
Semaphore::~Semaphore() = default;

void Semaphore::signal() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    ++impl_->value;
    impl_->signalled.notify_one();
}

bool Semaphore::wait(double timeoutSeconds) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // The test and the decrement share one lock, so two waiters cannot take the same signal.
    if (!detail::timedWait(lock, impl_->signalled, timeoutSeconds, [&] { return impl_->value > 0; }))
        return false;
    --impl_->value;
    return true;
}

} // namespace plat
