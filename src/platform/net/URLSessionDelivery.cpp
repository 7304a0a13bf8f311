// Events, counters and completions reach the delegate on the session's delegate queue.
#include "platform/net/detail/URLSessionInternal.h"

namespace plat::net::detail {

// Every call into delegate code or a caller's block goes through here, on the session's queue.
void enqueueDelegateCall(OperationQueue& queue, std::function<void()> call) {
    queue.addOperationWithBlock([call = std::move(call)] { DelegateCalls::instance().run(call); });
}

namespace {
int64_t& counterRef(URLSessionTask::Impl& ti, URLSessionTask::Counter c) {
    return ti.counters[static_cast<int>(c)];
}
} // namespace

void Transport::deliver(const std::shared_ptr<URLSession>& session,
                        std::function<void(URLSessionDelegate&, URLSession&)> event) {
    auto& si = session->impl();
    enqueueDelegateCall(*si.queue, [session, event = std::move(event)] {
        auto delegate = session->impl().currentDelegate();
        event(*delegate, *session);
    });
}

void Transport::setCounter(URLSessionTask& task, URLSessionTask::Counter c, int64_t value) {
    std::vector<URLSessionTask::CounterObserver> observers;
    {
        auto& ti = task.impl();
        std::lock_guard<std::mutex> lock(ti.mutex);
        if (counterRef(ti, c) == value)
            return;
        counterRef(ti, c) = value;
        for (auto& [id, o] : ti.observers)
            observers.push_back(o);
    }
    for (auto& o : observers)
        o(task, c, value);
}

} // namespace plat::net::detail
