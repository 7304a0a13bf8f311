#pragma once
// The per-task companion of the URL session manager: it turns the task's byte counters into
// two progress objects and reports their changes to the caller's progress blocks, collects the
// bytes of a data or upload task, moves a finished download to the caller's destination, and
// at the end runs the manager's response serializer on the processing queue and hands
// (response, response object, error) to the caller's completion handler on the completion
// queue inside the completion group, followed by RZNetTaskCompleteNotification on the main
// queue.
//
// Session callbacks run on the manager's delegate queue; progress blocks run on the thread that
// changed the task's counters (the transport thread).
#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/net/URLResponse.h"

namespace plat {
class DispatchGroup;
class DispatchQueue;
} // namespace plat
namespace plat::net {
class URLSession;
class URLSessionTask;
} // namespace plat::net

namespace ads {

class NetURLResponseSerialization;
struct RZNetSessionManagerCore;

// A file's location as a response object: where a download was moved to.
struct NetFileURL {
    std::string path;
    bool operator==(const NetFileURL&) const = default;
};

// Progress of one direction of a task: units are bytes, -1 total while unknown. Cancelling,
// pausing and resuming reach the task through the handlers. Any thread.
class NetProgress {
public:
    using Handler = std::function<void()>;
    using Observer = std::function<void(NetProgress&)>;

    int64_t totalUnitCount() const { return total_; }
    void setTotalUnitCount(int64_t total);
    int64_t completedUnitCount() const { return completed_; }
    void setCompletedUnitCount(int64_t completed);
    double fractionCompleted() const; // 0 while the total is unknown or 0

    bool isCancellable() const { return cancellable_; }
    void setCancellable(bool on) { cancellable_ = on; }
    bool isPausable() const { return pausable_; }
    void setPausable(bool on) { pausable_ = on; }
    void setCancellationHandler(Handler h);
    void setPausingHandler(Handler h);
    void setResumingHandler(Handler h);
    void cancel();
    void pause();
    void resume();
    bool isCancelled() const { return cancelled_; }

    // Told after every change of fractionCompleted.
    void setFractionObserver(Observer observer);

private:
    void changed(double before);
    std::atomic<int64_t> total_{-1};
    std::atomic<int64_t> completed_{0};
    std::atomic<bool> cancellable_{false}, pausable_{false}, cancelled_{false};
    mutable std::mutex mutex_;
    Handler cancellationHandler_, pausingHandler_, resumingHandler_;
    Observer fractionObserver_;
};

extern const std::string& RZNetTaskCompleteNotification;
extern const std::string& RZNetTaskCompleteResponseSerializerKey;
extern const std::string& RZNetTaskCompleteResponseDataKey;
extern const std::string& RZNetTaskCompleteAssetPathKey;
extern const std::string& RZNetTaskCompleteErrorKey;
extern const std::string& RZNetTaskCompleteSerializedResponseKey;
extern const std::string& RZNetDownloadFileManagerErrorNotification;

class Roriziviva_NetURLSessionManagerTaskDelegate
    : public std::enable_shared_from_this<Roriziviva_NetURLSessionManagerTaskDelegate> {
public:
    using ProgressBlock = std::function<void(NetProgress&)>;
    using CompletionHandler =
        std::function<void(std::shared_ptr<const plat::net::URLResponse> response,
                           const std::any& responseObject, const std::optional<plat::Error>& error)>;
    // (session, download task, temporary location) -> where to move the file (a path or file
    // URL), nullopt to leave it.
    using DownloadDestination = std::function<std::optional<std::string>(
        plat::net::URLSession&, plat::net::URLSessionTask&, const std::string& location)>;

    Roriziviva_NetURLSessionManagerTaskDelegate();
    ~Roriziviva_NetURLSessionManagerTaskDelegate();

    std::weak_ptr<RZNetSessionManagerCore> manager;
    std::shared_ptr<NetProgress> uploadProgress, downloadProgress;
    std::optional<std::string> downloadFileURL; // a path
    DownloadDestination downloadTaskDidFinishDownloading;
    ProgressBlock uploadProgressBlock, downloadProgressBlock;
    CompletionHandler completionHandler;

    void setupProgressForTask(plat::net::URLSessionTask& task);
    void cleanUpProgressForTask(plat::net::URLSessionTask& task);

    void didReceiveData(const std::string& bytes);
    void didFinishDownloadingToURL(plat::net::URLSession& session, plat::net::URLSessionTask& task,
                                   const std::string& location);
    void didCompleteWithError(plat::net::URLSessionTask& task, const std::optional<plat::Error>& error);

    const std::optional<std::string>& mutableData() const { return mutableData_; }

private:
    std::optional<std::string> mutableData_ = std::string(); // nullopt once completed
    uint64_t counterObserver_ = 0;
};

// What a task delegate reads of its manager at completion time; nullopt once the manager is
// gone.
struct RZNetCompletionSettings {
    std::shared_ptr<NetURLResponseSerialization> responseSerializer;
    std::shared_ptr<plat::DispatchQueue> completionQueue; // null: the main queue
    std::shared_ptr<plat::DispatchGroup> completionGroup; // null: the process-wide group
};
std::optional<RZNetCompletionSettings>
RZNetCompletionSettingsOf(const std::shared_ptr<RZNetSessionManagerCore>& core);

// Moves a file, across file systems too; false and *error when it cannot.
bool RZNetMoveItem(const std::string& from, const std::string& to, plat::Error* error);

} // namespace ads
