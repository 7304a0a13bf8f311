#pragma once
// One transfer of a session: a data, upload or download task. A task is made suspended and
// starts on resume(); it completes exactly once (a cancel completes it with URLErrorCancelled).
// Every method may be called from any thread; the byte counters and state are snapshots.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"

namespace plat::net {

class URLSession;

enum class URLSessionTaskState : int { Running = 0, Suspended = 1, Canceling = 2, Completed = 3 };

class URLSessionTask : public std::enable_shared_from_this<URLSessionTask> {
public:
    enum class Kind { Data, Upload, Download };
    enum class Counter { BytesReceived, BytesExpectedToReceive, BytesSent, BytesExpectedToSend };
    // Told on the transport thread whenever a counter changes.
    using CounterObserver = std::function<void(URLSessionTask&, Counter, int64_t newValue)>;

    ~URLSessionTask();
    URLSessionTask(const URLSessionTask&) = delete;
    URLSessionTask& operator=(const URLSessionTask&) = delete;

    Kind kind() const;
    uint64_t taskIdentifier() const; // unique within its session
    std::string taskDescription() const;
    void setTaskDescription(std::string description);
    const URLRequest& originalRequest() const;
    URLRequest currentRequest() const; // after redirects, the one being sent
    std::shared_ptr<const URLResponse> response() const;
    std::optional<Error> error() const;
    URLSessionTaskState state() const;
    float priority() const;
    void setPriority(float priority); // 0 to 1; kept, not used for scheduling

    int64_t countOfBytesReceived() const;
    int64_t countOfBytesExpectedToReceive() const; // -1 until known
    int64_t countOfBytesSent() const;
    int64_t countOfBytesExpectedToSend() const; // 0 without a body, -1 for a stream of unknown length

    void resume();
    void suspend(); // no bytes move and the timeouts stand still until resume()
    void cancel();
    // Download tasks: cancels, handing the completion data from which downloadTaskWithResumeData
    // continues, or nullopt when the server cannot resume (no byte range support, nothing yet).
    void cancelByProducingResumeData(std::function<void(std::optional<std::string>)> completion);

    // The most body bytes, as decoded, the task may receive: past it the transfer stops at once
    // and the task fails with URLErrorDataLengthExceedsMaximum (a download's partial file goes).
    // 0, the default: the session's cap for data and upload tasks, none for downloads. Set
    // before resume().
    void setMaximumBodyBytes(int64_t bytes);
    int64_t maximumBodyBytes() const;

    uint64_t addCounterObserver(CounterObserver observer);
    void removeCounterObserver(uint64_t id);

    std::shared_ptr<URLSession> session() const;

    struct Impl;
    explicit URLSessionTask(std::unique_ptr<Impl> impl);
    Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace plat::net
