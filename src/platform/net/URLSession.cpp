// Sessions: their configuration and delegate, the tasks they make, and invalidation. The
// transfers themselves run on the transport thread (detail/URLSessionInternal.h).
#include "platform/net/detail/URLSessionInternal.h"

#include <nlohmann/json.hpp>

#include "platform/Paths.h"

namespace plat::net {

namespace detail {
std::shared_ptr<URLSessionDelegate> defaultDelegate() {
    // Never destroyed: a delegate call may still hold it while the process exits.
    static const auto& d = *new std::shared_ptr<URLSessionDelegate>(std::make_shared<URLSessionDelegate>());
    return d;
}
} // namespace detail

// The default answer when a body must be sent again: a copy of the stream in the original request,
// not the current one. The completion runs before this returns, on the calling thread, and gets
// null when the request had no stream.
void URLSessionDelegate::needNewBodyStream(URLSession&, URLSessionTask& task,
                                           std::function<void(std::shared_ptr<InputStream>)> completion) {
    const auto& stream = task.originalRequest().httpBodyStream;
    completion(stream ? stream->copy() : nullptr);
}

URLSession::URLSession() : impl_(std::make_shared<Impl>()) {}
uint64_t URLSession::redirectBodyBytesRead() {
    return detail::gRedirectBodyBytes.load();
}

uint64_t URLSession::slowDelegatePauseCount() {
    return detail::gSlowDelegatePauses.load();
}

URLSession::~URLSession() = default;

// The one way to get a usable session: the constructor is private and leaves configuration,
// delegate and queue to be filled in here, before any other thread can hold the session.
std::shared_ptr<URLSession>
URLSession::sessionWithConfiguration(const URLSessionConfiguration& configuration,
                                     std::shared_ptr<URLSessionDelegate> delegate,
                                     std::shared_ptr<OperationQueue> delegateQueue) {
    std::shared_ptr<URLSession> s(new URLSession());
    s->impl_->config = configuration;
    s->impl_->delegate = std::move(delegate);
    // A limit of one makes delegate calls run one at a time. A queue passed by the caller is taken
    // as it is, with whatever concurrency it allows.
    if (!delegateQueue) {
        delegateQueue = std::make_shared<OperationQueue>();
        delegateQueue->setMaxConcurrentOperationCount(1);
        delegateQueue->setName("plat.net.session.delegate");
    }
    s->impl_->queue = std::move(delegateQueue);
    // Set here because no shared_ptr owns the object while its constructor runs.
    s->impl_->self = s;
    // What ended processes were downloading goes before this one downloads anything.
    static const bool swept = [] {
        // Runs inside the static's initialisation: a second thread making a session meanwhile
        // waits until the sweep is done, and later sessions skip it.
        removeDownloadsOfEndedProcesses(Paths::tmp());
        return true;
    }();
    (void)swept;
    detail::Transport::instance(); // start the thread now rather than inside the first task
    detail::watchExit();
    return s;
}

// Read without the lock, as the factory writes it before handing the session out. The reference is
// good only while the session lives.
const URLSessionConfiguration& URLSession::configuration() const {
    return impl_->config;
}
// Returns a copy taken under the lock, so the caller's delegate stays alive even if the session
// lets go of it a moment later.
std::shared_ptr<URLSessionDelegate> URLSession::delegate() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->delegate;
}
const std::shared_ptr<OperationQueue>& URLSession::delegateQueue() const {
    return impl_->queue;
}
std::string URLSession::sessionDescription() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->description;
}
void URLSession::setSessionDescription(std::string description) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->description = std::move(description);
}
bool URLSession::isInvalidated() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->invalidated;
}

namespace {
// Every factory ends here. The task is built and configured while no one else can see it, then
// registered under the session's lock. On an invalidated session the result is null, and a
// completion handler already moved into the task is dropped without being called.
std::shared_ptr<URLSessionTask> makeTask(URLSession& session, URLSessionTask::Kind kind,
                                         const URLRequest& request,
                                         const std::function<void(URLSessionTask::Impl&)>& configure) {
    auto self = session.shared_from_this();
    auto& si = session.impl();
    auto task = std::make_shared<URLSessionTask>(std::make_unique<URLSessionTask::Impl>());
    auto& ti = task->impl();
    ti.kind = kind;
    ti.original = request;
    // Done before the copy below, so original and current agree on the method.
    if (ti.original.httpMethod.empty())
        ti.original.httpMethod = "GET";
    ti.current = ti.original;
    ti.session = self;
    ti.weakSession = self;
    // The total that onProgress reports as expected: a 5-byte body gives 5. The upload factories
    // replace it through configure, which therefore runs afterwards.
    if (request.httpBody)
        ti.counters[3] = static_cast<int64_t>(request.httpBody->size());
    if (configure)
        configure(ti);
    // The check and the registration share one lock with finishTasksAndInvalidate, so a task is
    // either in the map when that looks for remaining tasks, or refused here.
    std::lock_guard<std::mutex> lock(si.mutex);
    if (si.invalidated)
        return nullptr;
    // Ids count up per session; a data task that becomes a download draws its new id from the same
    // counter.
    ti.id = si.nextTaskId++;
    si.tasks[ti.id] = task;
    return task;
}
} // namespace

URLSession::TaskPtr URLSession::dataTaskWithRequest(const URLRequest& request) {
    return makeTask(*this, URLSessionTask::Kind::Data, request, nullptr);
}

URLSession::TaskPtr URLSession::dataTaskWithRequest(const URLRequest& request, DataCompletion completion) {
    return makeTask(*this, URLSessionTask::Kind::Data, request,
                    [&](URLSessionTask::Impl& ti) { ti.dataCompletion = std::move(completion); });
}

URLSession::TaskPtr URLSession::uploadTaskWithRequest(const URLRequest& request,
                                                      const std::string& fromFilePath) {
    return makeTask(*this, URLSessionTask::Kind::Upload, request, [&](URLSessionTask::Impl& ti) {
        ti.uploadFile = fromFilePath;
        // The file replaces any body the request carried, in both copies, and its length replaces
        // that body's size as the expected total.
        ti.original.httpBody.reset();
        ti.current.httpBody.reset();
        ti.counters[3] = FileInputStream(fromFilePath).length();
    });
}

URLSession::TaskPtr URLSession::uploadTaskWithRequestFromData(const URLRequest& request,
                                                              std::string bodyData) {
    return makeTask(*this, URLSessionTask::Kind::Upload, request, [&](URLSessionTask::Impl& ti) {
        // Measured before the move below, after which bodyData's size can't be relied on.
        ti.counters[3] = static_cast<int64_t>(bodyData.size());
        ti.uploadData = std::move(bodyData);
    });
}

URLSession::TaskPtr URLSession::uploadTaskWithStreamedRequest(const URLRequest& request) {
    return makeTask(*this, URLSessionTask::Kind::Upload, request, [&](URLSessionTask::Impl& ti) {
        ti.streamed = true;
        // -1 means the length is unknown; onProgress then uses curl's own total if that is above
        // zero.
        ti.counters[3] = request.httpBodyStream ? request.httpBodyStream->length() : -1;
    });
}

URLSession::TaskPtr URLSession::downloadTaskWithRequest(const URLRequest& request) {
    return makeTask(*this, URLSessionTask::Kind::Download, request, nullptr);
}

URLSession::TaskPtr URLSession::downloadTaskWithRequest(const URLRequest& request,
                                                        DownloadCompletion completion) {
    return makeTask(*this, URLSessionTask::Kind::Download, request,
                    [&](URLSessionTask::Impl& ti) { ti.downloadCompletion = std::move(completion); });
}

URLSession::TaskPtr URLSession::downloadTaskWithResumeData(const std::string& resumeData) {
    // With exceptions off, malformed text yields a value that is not an object. The URL then keeps
    // its default and a task is still made; a "url" that is not a string, as in {"url": 5}, ends
    // the same way.
    auto data = nlohmann::json::parse(resumeData, nullptr, false);
    URLRequest request;
    if (data.is_object() && data.contains("url") && data["url"].is_string())
        request.url = data["url"].get<std::string>();
    // The text is kept whole. Its presence alone makes finalResponseReady report
    // didResumeAtOffset, even when the offset is 0.
    return makeTask(*this, URLSessionTask::Kind::Download, request,
                    [&](URLSessionTask::Impl& ti) { ti.resumeData = resumeData; });
}

void URLSession::getTasksWithCompletionHandler(
    std::function<void(std::vector<TaskPtr>, std::vector<TaskPtr>, std::vector<TaskPtr>)> completion) {
    // A snapshot: the lists hold the tasks alive until the handler runs, by which time some may
    // have completed. The handler is queued after the lock is released, so it can call back into
    // the session.
    std::vector<TaskPtr> data, upload, download;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        for (auto& [id, task] : impl_->tasks) {
            auto& list = task->kind() == URLSessionTask::Kind::Data     ? data
                         : task->kind() == URLSessionTask::Kind::Upload ? upload
                                                                        : download;
            list.push_back(task);
        }
    }
    detail::enqueueDelegateCall(*impl_->queue, [completion = std::move(completion), data, upload, download] {
        completion(data, upload, download);
    });
}

// Only the first call has an effect. Tasks made but never resumed are in the map too, so they also
// keep the message from being sent here.
void URLSession::finishTasksAndInvalidate() {
    bool sendNow = false;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->invalidated)
            return;
        impl_->invalidated = true;
        // Marked as sent under the same lock that found the map empty, so the decision and the
        // mark cannot be split by another thread.
        if (impl_->tasks.empty())
            sendNow = impl_->invalidationSent = true;
    }
    if (sendNow) {
        // The queued call owns the session, which thus outlives a caller that drops its last
        // reference now.
        auto self = shared_from_this();
        detail::enqueueDelegateCall(*impl_->queue, [self] { self->impl().sendInvalidation(*self); });
    }
}

// Also works after finishTasksAndInvalidate: the inner call then does nothing, and the tasks still
// registered are cancelled.
void URLSession::invalidateAndCancel() {
    std::vector<TaskPtr> tasks;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        for (auto& [id, task] : impl_->tasks)
            tasks.push_back(task);
    }
    // Comes before the cancels, so code that reacts to a cancellation by asking for a new task
    // gets null.
    finishTasksAndInvalidate();
    // Cancels from the copied list with the lock released, so the map may change meanwhile.
    for (auto& t : tasks)
        t->cancel();
}

} // namespace plat::net
