// The task API: state and counters under the task's lock; resume, suspend and cancel are
// commands to the transport thread.
#include "platform/net/detail/URLSessionInternal.h"

#include <algorithm>

namespace plat::net {

using detail::Transport;

URLSessionTask::URLSessionTask(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here and not in the header, where Impl is only declared: the unique_ptr needs the
// complete type to delete it.
URLSessionTask::~URLSessionTask() = default;

URLSessionTask::Kind URLSessionTask::kind() const {
    return impl_->kind;
}
uint64_t URLSessionTask::taskIdentifier() const {
    return impl_->id;
}
std::string URLSessionTask::taskDescription() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->description;
}
void URLSessionTask::setTaskDescription(std::string description) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->description = std::move(description);
}
// Hands out a reference into the task, without the lock, so it must not outlive the task.
// currentRequest() returns a copy made under the lock instead.
const URLRequest& URLSessionTask::originalRequest() const {
    return impl_->original;
}
URLRequest URLSessionTask::currentRequest() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->current;
}
std::shared_ptr<const URLResponse> URLSessionTask::response() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->response;
}
std::optional<Error> URLSessionTask::error() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->error;
}
URLSessionTaskState URLSessionTask::state() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->state;
}
float URLSessionTask::priority() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->priority;
}
void URLSessionTask::setPriority(float priority) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Out-of-range values are pulled to the nearer end: 1.5 is kept as 1.0, -0.2 as 0.0.
    impl_->priority = std::clamp(priority, 0.0f, 1.0f);
}
int64_t URLSessionTask::countOfBytesReceived() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // The index is the Counter enumerator's value, as setCounter casts it when writing: reordering
    // that enum would make these four getters read the wrong slots.
    return impl_->counters[0];
}
int64_t URLSessionTask::countOfBytesExpectedToReceive() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->counters[1];
}
int64_t URLSessionTask::countOfBytesSent() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->counters[2];
}
int64_t URLSessionTask::countOfBytesExpectedToSend() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->counters[3];
}

void URLSessionTask::setMaximumBodyBytes(int64_t bytes) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // A negative limit becomes 0, which setUpEasy takes as no limit of the task's own. It copies
    // the value once, so a later change does not reach a transfer already set up.
    impl_->maximumBodyBytes = std::max<int64_t>(bytes, 0);
}
int64_t URLSessionTask::maximumBodyBytes() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->maximumBodyBytes;
}

void URLSessionTask::resume() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // Only a suspended task goes on: a repeated resume() posts nothing, and a cancelled or
        // completed task cannot be revived.
        if (impl_->state != URLSessionTaskState::Suspended)
            return;
        impl_->state = URLSessionTaskState::Running;
    }
    // The command holds the task alive until the transport thread has run it. shared_from_this()
    // needs the task to be owned by a shared_ptr already.
    auto self = shared_from_this();
    Transport::instance().post([self] { Transport::instance().resumeTask(self); });
}

void URLSessionTask::suspend() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->state != URLSessionTaskState::Running)
            return;
        // Changed before the command runs: if the task is only now being started, startTask reads
        // this state and adds the transfer paused.
        impl_->state = URLSessionTaskState::Suspended;
    }
    auto self = shared_from_this();
    Transport::instance().post([self] { Transport::instance().suspendTask(self); });
}

void URLSessionTask::cancel() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // The first cancel wins. A task never resumed can be cancelled too: cancelTask then finds
        // no transfer and finishes the task directly.
        if (impl_->state == URLSessionTaskState::Completed || impl_->state == URLSessionTaskState::Canceling)
            return;
        impl_->state = URLSessionTaskState::Canceling;
    }
    impl_->cancelRequested = true;
    impl_->takesNoMoreBody = true;
    auto self = shared_from_this();
    Transport::instance().post([self] { Transport::instance().cancelTask(self); });
}

void URLSessionTask::cancelByProducingResumeData(std::function<void(std::optional<std::string>)> completion) {
    bool cancellable;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // Tested and changed under one lock, so of two racing cancels only one goes on. A data or
        // upload task is refused here and keeps its state.
        cancellable = impl_->state != URLSessionTaskState::Completed &&
                      impl_->state != URLSessionTaskState::Canceling && impl_->kind == Kind::Download;
        if (cancellable)
            impl_->state = URLSessionTaskState::Canceling;
    }
    if (!cancellable) {
        // Called on the caller's own thread before this method returns, with the lock already
        // released, so it may use the task.
        if (completion)
            completion(std::nullopt);
        return;
    }
    impl_->cancelRequested = true;
    auto self = shared_from_this();
    Transport::instance().post([self, completion = std::move(completion)] {
        // Set just before cancelTask, which checks whether it is present; an empty completion
        // therefore becomes one that does nothing.
        self->impl().resumeDataCompletion = completion ? completion : [](std::optional<std::string>) {};
        Transport::instance().cancelTask(self);
    });
}

uint64_t URLSessionTask::addCounterObserver(CounterObserver observer) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const uint64_t id = impl_->nextObserver++;
    // setCounter copies the observers under this lock and calls them after releasing it. An
    // observer may thus add or remove observers, but one just removed can still get a change
    // already being delivered.
    impl_->observers[id] = std::move(observer);
    return id;
}

void URLSessionTask::removeCounterObserver(uint64_t id) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->observers.erase(id);
}

std::shared_ptr<URLSession> URLSessionTask::session() const {
    // Null once the session is gone, so callers must check it.
    return impl_->weakSession.lock();
}

} // namespace plat::net
