#pragma once
// URL sessions on libcurl: every session's transfers run on one process-wide transport thread
// (curl's multi interface), and everything a delegate hears runs on the session's delegate
// queue. Timeouts count on plat::Clock, so tests on the virtual clock time out in milliseconds.
// Requests ask for "gzip, deflate" and an answer in any other coding fails
// (URLErrorCannotDecodeContentData); bodies are decoded as they arrive, so a limit on a body
// holds for its decoded bytes. Setting up a connection takes at most 15 s, and at most 16 are
// set up at once to hosts that have not set one up before (a host that has is not held back).
//
// A session keeps its delegate until it is invalidated (finishTasksAndInvalidate or
// invalidateAndCancel), as the platform does; a delegate that owns its session must invalidate
// it to be released. Tasks made on an invalidated session are null. Any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"
#include "platform/net/URLSessionConfiguration.h"
#include "platform/net/URLSessionTask.h"

namespace plat {
class OperationQueue;
}

namespace plat::net {

class URLSessionDelegate;

class URLSession : public std::enable_shared_from_this<URLSession> {
public:
    using TaskPtr = std::shared_ptr<URLSessionTask>;
    using DataCompletion = std::function<void(const std::string& data, std::shared_ptr<const URLResponse>,
                                              const std::optional<Error>&)>;
    // The file at `location` is removed when the handler returns.
    using DownloadCompletion = std::function<void(
        const std::string& location, std::shared_ptr<const URLResponse>, const std::optional<Error>&)>;

    // Without a queue the session makes a serial one of its own.
    static std::shared_ptr<URLSession>
    sessionWithConfiguration(const URLSessionConfiguration& configuration,
                             std::shared_ptr<URLSessionDelegate> delegate = nullptr,
                             std::shared_ptr<OperationQueue> delegateQueue = nullptr);
    ~URLSession();
    URLSession(const URLSession&) = delete;
    // How many times, in this process, a data task stopped reading because its delegate fell
    // behind (a megabyte of its answer queued and not yet delivered). Diagnostics and tests.
    static uint64_t slowDelegatePauseCount();
    // How many decoded bytes of redirect bodies curl handed over in this process: a followed
    // redirect's body is not needed, and is read no further than a refused one's cap (and the
    // write that passes it). Diagnostics and tests.
    static uint64_t redirectBodyBytesRead();
    // Removes from `folder` (where downloads are written: Paths::tmp()) the partial downloads of
    // processes that have ended; those of live processes stay. Done once as the transport starts;
    // a process's own go as it exits.
    static void removeDownloadsOfEndedProcesses(const std::string& folder);
    URLSession& operator=(const URLSession&) = delete;

    const URLSessionConfiguration& configuration() const;
    std::shared_ptr<URLSessionDelegate> delegate() const; // null once invalidated
    const std::shared_ptr<OperationQueue>& delegateQueue() const;
    std::string sessionDescription() const;
    void setSessionDescription(std::string description);

    // Task factories: the task is suspended until resume(). The forms with a completion handler
    // report to it on the delegate queue instead of to the delegate's data, response and
    // download callbacks (challenges and redirects still go to the delegate).
    TaskPtr dataTaskWithRequest(const URLRequest& request);
    TaskPtr dataTaskWithRequest(const URLRequest& request, DataCompletion completion);
    TaskPtr uploadTaskWithRequest(const URLRequest& request, const std::string& fromFilePath);
    TaskPtr uploadTaskWithRequestFromData(const URLRequest& request, std::string bodyData);
    TaskPtr uploadTaskWithStreamedRequest(const URLRequest& request); // body: request.httpBodyStream
    TaskPtr downloadTaskWithRequest(const URLRequest& request);
    TaskPtr downloadTaskWithRequest(const URLRequest& request, DownloadCompletion completion);
    TaskPtr downloadTaskWithResumeData(const std::string& resumeData);

    // Lists the tasks not yet completed, on the delegate queue.
    void getTasksWithCompletionHandler(
        std::function<void(std::vector<TaskPtr> dataTasks, std::vector<TaskPtr> uploadTasks,
                           std::vector<TaskPtr> downloadTasks)>
            completion);
    // Let running tasks finish, then tell the delegate didBecomeInvalidWithError and let it go.
    void finishTasksAndInvalidate();
    // The same after cancelling every task.
    void invalidateAndCancel();
    bool isInvalidated() const;

    struct Impl;
    Impl& impl() const { return *impl_; }

private:
    URLSession();
    std::shared_ptr<Impl> impl_;
};

} // namespace plat::net
