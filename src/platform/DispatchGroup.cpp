/*
 * Counts work in progress under one mutex, and the leave that brings the count back to zero
 * releases both the parked blocks and the waiting threads. A notify made while the count is above
 * zero is parked until then; otherwise its block goes straight to the queue. Enter has to precede
 * the work it stands for, or a notify or wait can see zero too early.
 */
#include "platform/DispatchGroup.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/DispatchQueue.h"
#include "platform/detail/TimedWait.h"

namespace plat {

struct DispatchGroup::Impl {
    std::mutex mutex;
    std::condition_variable emptied;
    long count = 0;
    std::vector<std::pair<DispatchQueue*, std::function<void()>>> notifications;
};

DispatchGroup::DispatchGroup() : impl_(std::make_shared<Impl>()) {}
DispatchGroup::~DispatchGroup() = default;

void DispatchGroup::enter() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    ++impl_->count;
}

void DispatchGroup::leave() {
    std::vector<std::pair<DispatchQueue*, std::function<void()>>> fire;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->count == 0)
            throw std::logic_error("DispatchGroup::leave without a matching enter");
        if (--impl_->count > 0)
            return;
        fire.swap(impl_->notifications);
        impl_->emptied.notify_all();
    }
    // Handed over with the group's mutex released, so a queue's own lock is not taken inside it.
    for (auto& [queue, block] : fire)
        queue->async(std::move(block));
}

void DispatchGroup::notify(DispatchQueue& queue, std::function<void()> block) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->count > 0) {
            impl_->notifications.emplace_back(&queue, std::move(block));
            return;
        }
    }
    queue.async(std::move(block));
}

bool DispatchGroup::wait(double timeoutSeconds) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return detail::timedWait(lock, impl_->emptied, timeoutSeconds, [&] { return impl_->count == 0; });
}

} // namespace plat
