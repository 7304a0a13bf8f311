#pragma once
// The analytics client's one small asynchronous HTTP layer. A task class builds a request
// (method, URL, body, header fields, time-out) and hands back a task that may be tagged and
// started later; the outcome reaches the caller's delegate as success, failure or cancel with a
// ReduvoHTTPResponse. Requests never carry cookies: the service's cookies travel inside the
// report bodies. Every outcome also sets or clears the process-wide last network error.
//
// Two task classes: the connection-style one counts and limits redirects itself (a refused
// redirect completes the transfer with the redirect response) and reports nothing after
// cancelTask(); the session-style one leaves redirects to the transport and reports a
// cancelled task as a failure. Both deliver outcomes on the transport's delegate thread, never
// on the main thread, so a slow or dead service cannot hold up a frame.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "analytics/upload/ReduvoHTTPResponse.h"

namespace analytics {

class IReduvoHttpAsyncTask;

class ReduvoHttpAsyncTaskDelegate {
public:
    virtual ~ReduvoHttpAsyncTaskDelegate() = default;
    virtual void requestDidFail(IReduvoHttpAsyncTask&, const ReduvoHTTPResponse&) {}
    virtual void requestDidCancel(IReduvoHttpAsyncTask&, const ReduvoHTTPResponse&) {}
    virtual void requestSuccessful(IReduvoHttpAsyncTask&, const ReduvoHTTPResponse&) {}
};

class IReduvoHttpAsyncTask {
public:
    virtual ~IReduvoHttpAsyncTask() = default;
    // Starts a task made without starting; a second start does nothing.
    virtual void startInRunLoop() = 0;
    virtual void cancelTask() = 0;

    std::string tag() const;
    void setTag(std::string tag);
    // Free parameters a caller attaches and reads back in its callbacks.
    std::map<std::string, std::string> taskParams() const;
    void setTaskParam(const std::string& key, std::string value);
    int32_t redirectsLimit() const; // 0: no limit
    void setRedirectsLimit(int32_t limit);
    int32_t redirectsCount() const;
    void setRedirectsCount(int32_t count);

private:
    mutable std::mutex mutex_;
    std::string tag_;
    std::map<std::string, std::string> taskParams_;
    int32_t redirectsLimit_ = 0;
    int32_t redirectsCount_ = 0;
};

using ReduvoHeaderFields = std::map<std::string, std::string>;

// A task class: what the uploaders are handed to make their requests. Tests may derive from it
// to see or fake what is sent.
class ReduvoHttpAsyncTaskClass {
public:
    static constexpr double kDefaultTimeoutInterval = 20.0;
    static constexpr uint64_t kReloadIgnoringLocalAndRemoteCacheData = 4;
    // The most an answer may hold; a longer one fails as a transport error.
    static constexpr int64_t kMaxAnswerBytes = int64_t(4) << 20;

    virtual ~ReduvoHttpAsyncTaskClass() = default;

    std::shared_ptr<IReduvoHttpAsyncTask> get(const std::string& url,
                                              std::shared_ptr<ReduvoHttpAsyncTaskDelegate> delegate) const;
    std::shared_ptr<IReduvoHttpAsyncTask> get(const std::string& url, const ReduvoHeaderFields& headerFields,
                                              std::shared_ptr<ReduvoHttpAsyncTaskDelegate> delegate) const;
    std::shared_ptr<IReduvoHttpAsyncTask> post(const std::string& url, std::optional<std::string> body,
                                               std::shared_ptr<ReduvoHttpAsyncTaskDelegate> delegate) const;
    std::shared_ptr<IReduvoHttpAsyncTask> post(const std::string& url, std::optional<std::string> body,
                                               const ReduvoHeaderFields& headerFields,
                                               std::shared_ptr<ReduvoHttpAsyncTaskDelegate> delegate) const;
    std::shared_ptr<IReduvoHttpAsyncTask> sendMethod(const std::string& method, const std::string& url,
                                                     std::optional<std::string> body,
                                                     const ReduvoHeaderFields& headerFields,
                                                     std::shared_ptr<ReduvoHttpAsyncTaskDelegate> delegate,
                                                     bool startImmediately = true) const;
    // Null for a URL that does not parse, or when the task class cannot be made.
    virtual std::shared_ptr<IReduvoHttpAsyncTask>
    sendMethod(const std::string& method, const std::string& url, std::optional<std::string> body,
               const ReduvoHeaderFields& headerFields, int32_t timeoutInterval, uint64_t cachePolicy,
               std::shared_ptr<ReduvoHttpAsyncTaskDelegate> delegate, bool startImmediately) const = 0;

    static double defaultTimeoutInterval() { return kDefaultTimeoutInterval; }

    // Tooling: hears every outcome of every task (method, URL, response, whether the success
    // callback fired), on the transport's thread, once the task's delegate has taken it in (an
    // acknowledged upload's reports are removed by then). Null removes it.
    using OutcomeObserver = std::function<void(const std::string& method, const std::string& url,
                                               const ReduvoHTTPResponse& response, bool success)>;
    static void setOutcomeObserver(OutcomeObserver observer);

    // "k=v&k2=v2" in the map's order, nothing escaped.
    static std::string queryDictionaryToString(const std::map<std::string, std::string>& query);
    static std::map<std::string, std::string> stringToQueryDictionary(const std::string& text);
    // "http" without a protocol; no ":port" for 0 or 80; nullopt when the result is no URL.
    static std::optional<std::string> urlWithProtocol(const std::optional<std::string>& protocol,
                                                      const std::optional<std::string>& host, int port,
                                                      const std::optional<std::string>& path,
                                                      const std::optional<std::string>& query);
    static std::optional<std::string> urlWithProtocol(const std::optional<std::string>& protocol,
                                                      const std::optional<std::string>& host, int port,
                                                      const std::optional<std::string>& path,
                                                      const std::map<std::string, std::string>& query);
};

// The application's task class.
class ReduvoHttpAsyncTask {
public:
    static std::shared_ptr<const ReduvoHttpAsyncTaskClass> taskClass();
};

// The watch extension's task class.
class ReduvoHttpAsyncURLSessionTask {
public:
    static std::shared_ptr<const ReduvoHttpAsyncTaskClass> taskClass();
};

} // namespace analytics
