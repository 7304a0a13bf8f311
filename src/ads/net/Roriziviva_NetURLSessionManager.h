#pragma once
// Owns one URL session, is its delegate for every session, task, data and download event, and
// hands each task's events to a task delegate of its own, which collects the body, tracks
// progress and delivers the completion (on the completion queue, main by default, inside the
// completion group, process-wide by default). Server-trust challenges are judged by the security
// policy. The transport under every request of the ad client.
//
// Factories and accessors may be called from any thread; session callbacks run on the
// manager's delegate queue, one at a time. The task lists block the caller until the delegate
// queue answers: never call them from a session callback. Destroying the manager lets running
// tasks finish and then releases the session.
#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/net/Roriziviva_NetURLSessionManagerTaskDelegate.h"
#include "platform/Error.h"
#include "platform/Value.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLSessionConfiguration.h"
#include "platform/net/URLSessionDelegate.h"

namespace plat {
class DispatchGroup;
class DispatchQueue;
class OperationQueue;
} // namespace plat
namespace plat::net {
class URLSession;
class URLSessionTask;
} // namespace plat::net

namespace ads {

class NetURLResponseSerialization;
class Roriziviva_NetNetworkReachabilityManager;
class Roriziviva_NetSecurityPolicy;

extern const std::string& RZNetSessionManagerLockName;
extern const std::string& RZNetSessionManagerCreationQueueLabel;
extern const std::string& RZNetSessionManagerProcessingQueueLabel;
extern const std::string& RZNetSessionInvalidateNotification;
extern const std::string& RZNetSessionTaskResumeNotification;
extern const std::string& RZNetSessionTaskSuspendNotification;
extern const std::string& RZNetTaskResumeNotification;
extern const std::string& RZNetTaskSuspendNotification;

// The process-wide queues and group, made once and never released.
plat::DispatchQueue& RZNetSessionManagerCreationQueue();
plat::DispatchQueue& RZNetSessionManagerProcessingQueue();
plat::DispatchGroup& RZNetSessionManagerCompletionGroup();

class Roriziviva_NetURLSessionManager {
public:
    using TaskPtr = std::shared_ptr<plat::net::URLSessionTask>;
    using CompletionHandler = Roriziviva_NetURLSessionManagerTaskDelegate::CompletionHandler;
    using ProgressBlock = Roriziviva_NetURLSessionManagerTaskDelegate::ProgressBlock;
    // (temporary location, the task's response) -> where to move the download.
    using Destination = std::function<std::optional<std::string>(
        const std::string& location, std::shared_ptr<const plat::net::URLResponse>)>;
    using Session = plat::net::URLSession;
    using Task = plat::net::URLSessionTask;
    using Challenge = plat::net::AuthenticationChallenge;
    using Disposition = plat::net::AuthChallengeDisposition;
    using Credential = std::optional<plat::net::URLCredential>;

    // The override blocks; empty means the default of the table in the class comment.
    struct Blocks {
        std::function<void(Session&, const std::optional<plat::Error>&)> sessionDidBecomeInvalid;
        std::function<Disposition(Session&, const Challenge&, Credential*)>
            sessionDidReceiveAuthenticationChallenge;
        std::function<void(Session&)> didFinishEventsForBackgroundURLSession;
        std::function<std::optional<plat::net::URLRequest>(Session&, Task&, const plat::net::URLResponse&,
                                                           const plat::net::URLRequest&)>
            taskWillPerformHTTPRedirection;
        std::function<Disposition(Session&, Task&, const Challenge&, Credential*)>
            taskDidReceiveAuthenticationChallenge;
        std::function<std::shared_ptr<plat::net::InputStream>(Session&, Task&)> taskNeedNewBodyStream;
        std::function<void(Session&, Task&, int64_t, int64_t, int64_t)> taskDidSendBodyData;
        std::function<void(Session&, Task&, const std::optional<plat::Error>&)> taskDidComplete;
        std::function<plat::net::ResponseDisposition(Session&, Task&, const plat::net::URLResponse&)>
            dataTaskDidReceiveResponse;
        std::function<void(Session&, Task&, Task&)> dataTaskDidBecomeDownloadTask;
        std::function<void(Session&, Task&, const std::string&)> dataTaskDidReceiveData;
        std::function<std::optional<std::string>(Session&, Task&, const std::string&)>
            downloadTaskDidFinishDownloading;
        std::function<void(Session&, Task&, int64_t, int64_t, int64_t)> downloadTaskDidWriteData;
        std::function<void(Session&, Task&, int64_t, int64_t)> downloadTaskDidResume;
    };

    explicit Roriziviva_NetURLSessionManager(
        std::optional<plat::net::URLSessionConfiguration> configuration = std::nullopt);
    virtual ~Roriziviva_NetURLSessionManager();
    Roriziviva_NetURLSessionManager(const Roriziviva_NetURLSessionManager&) = delete;
    Roriziviva_NetURLSessionManager& operator=(const Roriziviva_NetURLSessionManager&) = delete;

    // ---- Task factories: the task comes back suspended; the caller resumes it. ----
    TaskPtr dataTaskWithRequest(const plat::net::URLRequest& request, CompletionHandler completionHandler);
    TaskPtr dataTaskWithRequest(const plat::net::URLRequest& request, ProgressBlock uploadProgress,
                                ProgressBlock downloadProgress, CompletionHandler completionHandler);
    // From a file path or file URL.
    TaskPtr uploadTaskWithRequest(const plat::net::URLRequest& request, const std::string& fromFile,
                                  ProgressBlock progress, CompletionHandler completionHandler);
    TaskPtr uploadTaskWithRequestFromData(const plat::net::URLRequest& request, std::string bodyData,
                                          ProgressBlock progress, CompletionHandler completionHandler);
    TaskPtr uploadTaskWithStreamedRequest(const plat::net::URLRequest& request, ProgressBlock progress,
                                          CompletionHandler completionHandler);
    TaskPtr downloadTaskWithRequest(const plat::net::URLRequest& request, ProgressBlock progress,
                                    Destination destination, CompletionHandler completionHandler);
    TaskPtr downloadTaskWithResumeData(const std::string& resumeData, ProgressBlock progress,
                                       Destination destination, CompletionHandler completionHandler);

    // ---- Task delegates ----
    void addDelegateForDataTask(const TaskPtr& task, ProgressBlock uploadProgress,
                                ProgressBlock downloadProgress, CompletionHandler completionHandler);
    void addDelegateForUploadTask(const TaskPtr& task, ProgressBlock progress,
                                  CompletionHandler completionHandler);
    void addDelegateForDownloadTask(const TaskPtr& task, ProgressBlock progress, Destination destination,
                                    CompletionHandler completionHandler);
    void setDelegate(const std::shared_ptr<Roriziviva_NetURLSessionManagerTaskDelegate>& delegate,
                     const TaskPtr& task);
    std::shared_ptr<Roriziviva_NetURLSessionManagerTaskDelegate> delegateForTask(const TaskPtr& task) const;
    void removeDelegateForTask(const TaskPtr& task);
    std::shared_ptr<NetProgress> uploadProgressForTask(const TaskPtr& task) const;
    std::shared_ptr<NetProgress> downloadProgressForTask(const TaskPtr& task) const;

    // ---- Task lists and invalidation ----
    std::vector<TaskPtr> tasks() const;
    std::vector<TaskPtr> dataTasks() const;
    std::vector<TaskPtr> uploadTasks() const;
    std::vector<TaskPtr> downloadTasks() const;
    // "tasks", "dataTasks", "uploadTasks" or "downloadTasks"; nullopt for any other key path.
    std::optional<std::vector<TaskPtr>> tasksForKeyPath(const std::string& keyPath) const;
    void invalidateSessionCancelingTasks(bool cancelPendingTasks); // asynchronously on the main queue

    // ---- Configuration ----
    const std::shared_ptr<Session>& session() const;
    const std::shared_ptr<plat::OperationQueue>& operationQueue() const;
    const plat::net::URLSessionConfiguration& sessionConfiguration() const;
    std::shared_ptr<NetURLResponseSerialization> responseSerializer() const;
    virtual void
    setResponseSerializer(std::shared_ptr<NetURLResponseSerialization> serializer); // null raises
    std::shared_ptr<Roriziviva_NetSecurityPolicy> securityPolicy() const;
    void setSecurityPolicy(std::shared_ptr<Roriziviva_NetSecurityPolicy> policy);
    std::shared_ptr<Roriziviva_NetNetworkReachabilityManager> reachabilityManager() const;
    void setReachabilityManager(std::shared_ptr<Roriziviva_NetNetworkReachabilityManager> manager);
    // Null: the main queue / the process-wide completion group.
    std::shared_ptr<plat::DispatchQueue> completionQueue() const;
    void setCompletionQueue(std::shared_ptr<plat::DispatchQueue> queue);
    std::shared_ptr<plat::DispatchGroup> completionGroup() const;
    void setCompletionGroup(std::shared_ptr<plat::DispatchGroup> group);
    bool attemptsToRecreateUploadTasksForBackgroundSessions() const;
    void setAttemptsToRecreateUploadTasksForBackgroundSessions(bool on);

    // The override blocks (each set…Block of the original writes one member).
    Blocks blocks() const;
    void setBlocks(Blocks blocks);
    template <typename Setter> void updateBlocks(Setter&& setter) {
        Blocks b = blocks();
        setter(b);
        setBlocks(std::move(b));
    }
    // Whether the manager claims an optional platform callback: the four that have a platform
    // default only while their block is set, every other one always.
    bool respondsToSelector(const std::string& selector) const;

    std::string taskDescriptionForSessionTasks() const;
    std::string description() const;

    // A manager over the same configuration with every other setting at its default.
    virtual std::shared_ptr<Roriziviva_NetURLSessionManager> copy() const;
    plat::Value encodeWithCoder() const; // "sessionConfiguration"
    static bool supportsSecureCoding() { return true; }

    const std::shared_ptr<RZNetSessionManagerCore>& core() const { return core_; }

protected:
    static plat::Value encodeConfiguration(const plat::net::URLSessionConfiguration& configuration);
    static std::optional<plat::net::URLSessionConfiguration> decodeConfiguration(const plat::Value& archive);

private:
    std::shared_ptr<RZNetSessionManagerCore> core_;
};

} // namespace ads
