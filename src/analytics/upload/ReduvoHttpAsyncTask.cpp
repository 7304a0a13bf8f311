/*
 * Sends HTTP requests through one process-wide session and reports their outcomes to the callers'
 * delegates. sendMethod() makes a Task, the handle the caller keeps, and a TransferDelegate, which
 * gathers the answer, and registers the latter with the Router under the transport's task before
 * anything starts. The Router's callbacks look the transfer up as events arrive; completion
 * removes it and calls complete(), which picks the callback, updates the last network error and
 * tells the observer. The query and URL helpers at the end stand apart from this path.
 */
#include "analytics/upload/ReduvoHttpAsyncTask.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "analytics/ReduvoUtil.h"
#include "analytics/upload/ReduvoNetworkUtil.h"
#include "platform/net/URL.h"
#include "platform/net/URLError.h"
#include "platform/net/URLSession.h"
#include "platform/net/URLSessionDelegate.h"

namespace analytics {

// ---------------------------------------------------------------------------------------------
// IReduvoHttpAsyncTask

std::string IReduvoHttpAsyncTask::tag() const {
    // The accessors lock and return copies, because the caller may use the task on its own thread
    // while the transport's thread runs a callback or records a redirect.
    std::lock_guard lock(mutex_);
    return tag_;
}
void IReduvoHttpAsyncTask::setTag(std::string tag) {
    std::lock_guard lock(mutex_);
    tag_ = std::move(tag);
}
std::map<std::string, std::string> IReduvoHttpAsyncTask::taskParams() const {
    std::lock_guard lock(mutex_);
    return taskParams_;
}
void IReduvoHttpAsyncTask::setTaskParam(const std::string& key, std::string value) {
    std::lock_guard lock(mutex_);
    taskParams_[key] = std::move(value);
}
int32_t IReduvoHttpAsyncTask::redirectsLimit() const {
    std::lock_guard lock(mutex_);
    return redirectsLimit_;
}
void IReduvoHttpAsyncTask::setRedirectsLimit(int32_t limit) {
    std::lock_guard lock(mutex_);
    redirectsLimit_ = limit;
}
int32_t IReduvoHttpAsyncTask::redirectsCount() const {
    std::lock_guard lock(mutex_);
    return redirectsCount_;
}
void IReduvoHttpAsyncTask::setRedirectsCount(int32_t count) {
    std::lock_guard lock(mutex_);
    redirectsCount_ = count;
}

// ---------------------------------------------------------------------------------------------
// The transport: one process-wide session whose delegate hands each task's events to that
// task's transfer delegate.

namespace {

class TransferDelegate;

std::mutex gObserverMutex;
ReduvoHttpAsyncTaskClass::OutcomeObserver gObserver;

void tellObserver(const plat::net::URLRequest& request, const ReduvoHTTPResponse& response, bool success) {
    // Copied under the lock but called outside it, so an observer may itself call
    // setOutcomeObserver() without deadlocking on the mutex.
    ReduvoHttpAsyncTaskClass::OutcomeObserver observer;
    {
        std::lock_guard lock(gObserverMutex);
        observer = gObserver;
    }
    if (observer)
        observer(request.httpMethod, request.url, response, success);
}

// Maps each transport task to its transfer. The lock covers only the map: find() and take() return
// shared ownership, so the transfer stays alive while a callback uses it, and no delegate code
// runs with the lock held.
class Router : public plat::net::URLSessionDelegate {
public:
    void add(plat::net::URLSessionTask& task, std::shared_ptr<TransferDelegate> transfer) {
        std::lock_guard lock(mutex_);
        transfers_[&task] = std::move(transfer);
    }
    std::shared_ptr<TransferDelegate> find(plat::net::URLSessionTask& task) {
        std::lock_guard lock(mutex_);
        auto it = transfers_.find(&task);
        return it == transfers_.end() ? nullptr : it->second;
    }
    std::shared_ptr<TransferDelegate> take(plat::net::URLSessionTask& task) {
        std::lock_guard lock(mutex_);
        auto it = transfers_.find(&task);
        if (it == transfers_.end())
            return nullptr;
        auto t = std::move(it->second);
        transfers_.erase(it);
        return t;
    }

    void
    willPerformHTTPRedirection(plat::net::URLSession&, plat::net::URLSessionTask& task,
                               const plat::net::URLResponse& response, plat::net::URLRequest newRequest,
                               std::function<void(std::optional<plat::net::URLRequest>)> completion) override;
    void didReceiveResponse(plat::net::URLSession&, plat::net::URLSessionTask& task,
                            const plat::net::URLResponse& response,
                            std::function<void(plat::net::ResponseDisposition)> completion) override;
    void didReceiveData(plat::net::URLSession&, plat::net::URLSessionTask& task,
                        const std::string& bytes) override;
    void didCompleteWithError(plat::net::URLSession&, plat::net::URLSessionTask& task,
                              const std::optional<plat::Error>& error) override;

private:
    std::mutex mutex_;
    // Raw pointers work as keys because each entry's transfer holds the Task, which holds the
    // transport task; its address cannot be reused while the entry exists.
    std::unordered_map<plat::net::URLSessionTask*, std::shared_ptr<TransferDelegate>> transfers_;
};

std::shared_ptr<Router> router() {
    static auto* r = new std::shared_ptr<Router>(std::make_shared<Router>());
    return *r;
}

// Never invalidated: it lives as long as the process, as the transport thread does.
std::shared_ptr<plat::net::URLSession> sharedSession() {
    static auto* s = new std::shared_ptr<plat::net::URLSession>([] {
        auto configuration = plat::net::URLSessionConfiguration::ephemeralSessionConfiguration();
        configuration.timeoutIntervalForRequest = ReduvoHttpAsyncTaskClass::kDefaultTimeoutInterval;
        configuration.HTTPShouldSetCookies = false;
        configuration.usesURLCache = false;
        // Room for a full window of uploads next to the configuration and callback requests.
        configuration.HTTPMaximumConnectionsPerHost = 16;
        // Each answer held in memory is small (a configuration, an acknowledgement): a hostile
        // server is cut off here, long before the transport's own cap.
        configuration.maximumDataTaskBodyBytes = ReduvoHttpAsyncTaskClass::kMaxAnswerBytes;
        return plat::net::URLSession::sessionWithConfiguration(configuration, router());
    }());
    return *s;
}

// The handle a caller gets back. connectionStyle_ chooses the redirect and cancel rules; task_ is
// filled in by sendMethod() before any start.
class Task : public IReduvoHttpAsyncTask {
public:
    explicit Task(bool connectionStyle) : connectionStyle_(connectionStyle) {}
    void startInRunLoop() override {
        // exchange() sets the flag and returns its old value in one step, so of two threads
        // starting at once only one resumes the task.
        if (!started_.exchange(true) && task_)
            task_->resume();
    }
    void cancelTask() override {
        // The flag goes up before the transport is told, since completion may follow at once on
        // its thread and complete() reads the flag to decide whether to stay silent.
        cancelled_ = true;
        if (task_)
            task_->cancel();
    }
    bool connectionStyle_;
    std::shared_ptr<plat::net::URLSessionTask> task_;
    std::atomic<bool> started_{false};
    std::atomic<bool> cancelled_{false};
};

// Gathers one transfer's response and body and decides which callback fires. Owns the task and
// the caller's delegate until the outcome has been delivered.
class TransferDelegate {
public:
    TransferDelegate(std::shared_ptr<ReduvoHttpAsyncTaskDelegate> delegate, std::shared_ptr<Task> task,
                     plat::net::URLRequest request)
        : httpTaskDelegate(std::move(delegate)), httpTask(std::move(task)),
          originalRequest(std::move(request)) {}

    ReduvoHTTPResponse constructResponse() const {
        return ReduvoHTTPResponse(response.get(), response ? std::optional<std::string>(body) : std::nullopt,
                                  error);
    }

    // A cancelled connection-style task reports nothing further.
    void complete(const std::optional<plat::Error>& transportError) {
        done = true;
        // Returning here also leaves the last network error as it was and keeps the outcome from
        // the observer.
        if (httpTask->connectionStyle_ && httpTask->cancelled_)
            return;
        const int status = response ? response->statusCode : 0;
        // Narrower than ReduvoHTTPResponse::isSuccess(), which accepts up to 399: a 304, or a 302
        // whose redirect was refused, has isSuccess() true yet goes to requestDidFail().
        const bool success = !transportError && status >= 200 && status <= 299;
        if (transportError) {
            error = transportError;
            ReduvoNetworkUtil::setLastNetworkOperationError(transportError);
        } else if (success) {
            ReduvoNetworkUtil::setLastNetworkOperationError(std::nullopt);
        } else {
            // This error goes only into the process-wide slot. The outcome's own error stays
            // unset, so after a 404 a delegate has to look at statusCode().
            ReduvoNetworkUtil::setLastNetworkOperationError(plat::Error("Failed to load url", 4));
        }
        const ReduvoHTTPResponse outcome = constructResponse();
        if (httpTaskDelegate) {
            if (success)
                httpTaskDelegate->requestSuccessful(*httpTask, outcome);
            else
                httpTaskDelegate->requestDidFail(*httpTask, outcome);
        }
        tellObserver(originalRequest, outcome, success);
    }

    bool done = false;
    int32_t redirectCount = 0;
    std::shared_ptr<const plat::net::URLResponse> response;
    std::string body;
    std::optional<plat::Error> error;
    std::shared_ptr<ReduvoHttpAsyncTaskDelegate> httpTaskDelegate;
    std::shared_ptr<Task> httpTask;
    plat::net::URLRequest originalRequest;
};

void Router::willPerformHTTPRedirection(
    plat::net::URLSession&, plat::net::URLSessionTask& task, const plat::net::URLResponse& response,
    plat::net::URLRequest newRequest, std::function<void(std::optional<plat::net::URLRequest>)> completion) {
    auto t = find(task);
    // Unknown tasks and session-style ones follow the redirect as proposed, uncounted. Each way
    // out of this method calls completion once.
    if (!t || !t->httpTask->connectionStyle_) {
        completion(std::move(newRequest));
        return;
    }
    // With a limit of 2, two redirects are followed and the third raises the count to 3 and is
    // refused. setRedirectsCount() comes after the check, so the task still shows 2.
    ++t->redirectCount;
    const int32_t limit = t->httpTask->redirectsLimit();
    if (limit != 0 && t->redirectCount > limit) {
        completion(std::nullopt); // the redirect response completes the transfer
        return;
    }
    t->httpTask->setRedirectsCount(t->redirectCount);
    // A 307 requires the method and body to stay the same, so the original request is sent again
    // with only the URL replaced. Other statuses use the transport's proposed request, which may
    // have changed the method.
    if (response.statusCode == 307) {
        plat::net::URLRequest same = t->originalRequest;
        same.url = newRequest.url;
        completion(std::move(same));
    } else {
        completion(std::move(newRequest));
    }
}

void Router::didReceiveResponse(plat::net::URLSession&, plat::net::URLSessionTask& task,
                                const plat::net::URLResponse& response,
                                std::function<void(plat::net::ResponseDisposition)> completion) {
    if (auto t = find(task)) {
        // The response is copied since it must last until complete(), after this call has
        // returned. Clearing the body keeps bytes gathered under an earlier response out of the
        // new one.
        t->response = std::make_shared<plat::net::URLResponse>(response);
        t->body.clear();
        ReduvoUtil::log(2, "Reduvo: HTTP connection delegate received response[%s %d]", response.url.c_str(),
                        response.statusCode);
    }
    completion(plat::net::ResponseDisposition::Allow);
}

void Router::didReceiveData(plat::net::URLSession&, plat::net::URLSessionTask& task,
                            const std::string& bytes) {
    if (auto t = find(task))
        t->body += bytes;
}

void Router::didCompleteWithError(plat::net::URLSession&, plat::net::URLSessionTask& task,
                                  const std::optional<plat::Error>& error) {
    // take() ends the Router's ownership, and the local pointer keeps the transfer alive through
    // complete(). When it goes, so does the transfer's hold on the caller's delegate and the Task.
    auto t = take(task);
    if (!t)
        return;
    if (!t->response)
        t->response = task.response(); // a refused redirect ends on the redirect response
    t->complete(error);
}

// The using declaration is needed because overriding one sendMethod() overload would otherwise
// hide the shorter one inherited from the base.
class TaskClass : public ReduvoHttpAsyncTaskClass {
public:
    explicit TaskClass(bool connectionStyle) : connectionStyle_(connectionStyle) {}
    using ReduvoHttpAsyncTaskClass::sendMethod;
    std::shared_ptr<IReduvoHttpAsyncTask>
    sendMethod(const std::string& method, const std::string& url, std::optional<std::string> body,
               const ReduvoHeaderFields& headerFields, int32_t timeoutInterval,
               uint64_t /*cachePolicy: nothing is cached*/,
               std::shared_ptr<ReduvoHttpAsyncTaskDelegate> delegate, bool startImmediately) const override {
        // Both null returns come before anything is registered, so the caller must check the
        // result: its delegate will hear nothing.
        if (!plat::net::URL::parse(url))
            return nullptr;
        plat::net::URLRequest request(url, double(timeoutInterval));
        request.cachePolicy = plat::net::URLRequestCachePolicy::ReloadIgnoringLocalCacheData;
        for (const auto& [name, value] : headerFields)
            request.setValue(value, name);
        request.httpMethod = method;
        request.httpBody = std::move(body);
        request.httpShouldHandleCookies = false;
        request.httpShouldUsePipelining = true;
        auto task = std::make_shared<Task>(connectionStyle_);
        // The transfer keeps its own copy of the request, for repeating it after a 307 and for the
        // observer. It shares the Task, so task_ may be filled in afterwards.
        auto transfer = std::make_shared<TransferDelegate>(std::move(delegate), task, request);
        task->task_ = sharedSession()->dataTaskWithRequest(request);
        if (!task->task_)
            return nullptr;
        // Registration has to come before the start. Events for a task the Router does not know
        // are ignored, so a fast answer could otherwise be lost without a callback.
        router()->add(*task->task_, std::move(transfer));
        if (startImmediately)
            task->startInRunLoop();
        return task;
    }

private:
    bool connectionStyle_;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Request forms and query utilities

std::shared_ptr<IReduvoHttpAsyncTask>
ReduvoHttpAsyncTaskClass::get(const std::string& url,
                              std::shared_ptr<ReduvoHttpAsyncTaskDelegate> delegate) const {
    return get(url, ReduvoHeaderFields{}, std::move(delegate));
}

std::shared_ptr<IReduvoHttpAsyncTask>
ReduvoHttpAsyncTaskClass::get(const std::string& url, const ReduvoHeaderFields& headerFields,
                              std::shared_ptr<ReduvoHttpAsyncTaskDelegate> delegate) const {
    return sendMethod("GET", url, std::nullopt, headerFields, std::move(delegate));
}

std::shared_ptr<IReduvoHttpAsyncTask>
ReduvoHttpAsyncTaskClass::post(const std::string& url, std::optional<std::string> body,
                               std::shared_ptr<ReduvoHttpAsyncTaskDelegate> delegate) const {
    return post(url, std::move(body), ReduvoHeaderFields{}, std::move(delegate));
}

std::shared_ptr<IReduvoHttpAsyncTask>
ReduvoHttpAsyncTaskClass::post(const std::string& url, std::optional<std::string> body,
                               const ReduvoHeaderFields& headerFields,
                               std::shared_ptr<ReduvoHttpAsyncTaskDelegate> delegate) const {
    return sendMethod("POST", url, std::move(body), headerFields, std::move(delegate));
}

std::shared_ptr<IReduvoHttpAsyncTask>
ReduvoHttpAsyncTaskClass::sendMethod(const std::string& method, const std::string& url,
                                     std::optional<std::string> body, const ReduvoHeaderFields& headerFields,
                                     std::shared_ptr<ReduvoHttpAsyncTaskDelegate> delegate,
                                     bool startImmediately) const {
    // Every get() and post() form ends here and goes on to the virtual overload, so a derived
    // class that overrides that one sees all their requests.
    return sendMethod(method, url, std::move(body), headerFields, int32_t(kDefaultTimeoutInterval),
                      kReloadIgnoringLocalAndRemoteCacheData, std::move(delegate), startImmediately);
}

void ReduvoHttpAsyncTaskClass::setOutcomeObserver(OutcomeObserver observer) {
    std::lock_guard lock(gObserverMutex);
    gObserver = std::move(observer);
}

std::string
ReduvoHttpAsyncTaskClass::queryDictionaryToString(const std::map<std::string, std::string>& query) {
    std::string out;
    for (const auto& [k, v] : query) {
        // out is empty only before the first pair, since each pair adds at least the "=". A value
        // holding "&" or "=" must be escaped by the caller to survive stringToQueryDictionary().
        if (!out.empty())
            out += '&';
        out += k + "=" + v;
    }
    return out;
}

std::map<std::string, std::string>
ReduvoHttpAsyncTaskClass::stringToQueryDictionary(const std::string& text) {
    // Nothing is unescaped. "a=1&b&c=2=3" gives a as "1", b as an empty string and c as "2",
    // because a value ends at a second "=". A repeated key keeps its last value, and an empty text
    // gives one entry with an empty key.
    std::map<std::string, std::string> out;
    size_t start = 0;
    while (true) {
        const size_t amp = text.find('&', start);
        const std::string piece =
            text.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        const size_t eq = piece.find('=');
        if (eq == std::string::npos) {
            out[piece] = "";
        } else {
            const size_t next = piece.find('=', eq + 1);
            out[piece.substr(0, eq)] =
                piece.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1);
        }
        if (amp == std::string::npos)
            break;
        start = amp + 1;
    }
    return out;
}

std::optional<std::string> ReduvoHttpAsyncTaskClass::urlWithProtocol(
    const std::optional<std::string>& protocol, const std::optional<std::string>& host, int port,
    const std::optional<std::string>& path, const std::optional<std::string>& query) {
    // The path is expected without a leading slash, since one is added. The port is dropped only
    // for 0 and 80, whatever the protocol, so https with 443 is written with ":443".
    std::string text = (protocol ? *protocol : std::string("http")) + "://";
    if (host)
        text += *host;
    if (port != 0 && port != 80)
        text += ":" + std::to_string(port);
    if (path)
        text += "/" + *path;
    if (query)
        text += "?" + *query;
    auto url = plat::net::URL::parse(text);
    return url ? std::optional<std::string>(url->absoluteString()) : std::nullopt;
}

std::optional<std::string> ReduvoHttpAsyncTaskClass::urlWithProtocol(
    const std::optional<std::string>& protocol, const std::optional<std::string>& host, int port,
    const std::optional<std::string>& path, const std::map<std::string, std::string>& query) {
    // The query counts as set even for an empty map, so the text then ends in a bare "?"; the
    // other overload with nullopt leaves it out.
    return urlWithProtocol(protocol, host, port, path,
                           std::optional<std::string>(queryDictionaryToString(query)));
}

std::shared_ptr<const ReduvoHttpAsyncTaskClass> ReduvoHttpAsyncTask::taskClass() {
    // Made on the first call and not deleted, so it stays usable during exit. sendMethod() changes
    // nothing in the instance, so all callers can share it.
    static const auto* c =
        new std::shared_ptr<const ReduvoHttpAsyncTaskClass>(std::make_shared<TaskClass>(true));
    return *c;
}

std::shared_ptr<const ReduvoHttpAsyncTaskClass> ReduvoHttpAsyncURLSessionTask::taskClass() {
    // With false, redirects are followed without being counted, and a limit set on the task has no
    // effect.
    static const auto* c =
        new std::shared_ptr<const ReduvoHttpAsyncTaskClass>(std::make_shared<TaskClass>(false));
    return *c;
}

} // namespace analytics
