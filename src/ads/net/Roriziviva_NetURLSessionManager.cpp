/*
 * Wraps a URL session so that each task it makes reports to its own delegate object, while
 * optional manager-wide blocks can watch or override the session's callbacks. A factory method
 * asks the session for a task, tags it with the manager's description string and stores a delegate
 * under the task's identifier in a shared core. The session calls the core back, and the core
 * looks the delegate up, forwards data, completion and finished downloads to it, and runs the
 * matching block if one is set. Settings and the delegate map have separate mutexes, because
 * callbacks run on the session's queue while callers change settings elsewhere. Destroying the
 * manager marks the core as not alive and lets running tasks finish, so the core can outlive its
 * manager.
 */
#include "ads/net/Roriziviva_NetURLSessionManager.h"

#include <cstdio>
#include <future>
#include <map>
#include <mutex>

#include "ads/net/NetClient.h"
#include "ads/net/Roriziviva_NetJSONResponseSerializer.h"
#include "ads/net/Roriziviva_NetNetworkReachabilityManager.h"
#include "ads/net/Roriziviva_NetSecurityPolicy.h"
#include "platform/Clock.h"
#include "platform/DispatchGroup.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/OperationQueue.h"
#include "platform/net/InputStream.h"
#include "platform/net/ServerTrust.h"
#include "platform/net/URLSession.h"
#include "platform/net/URLSessionTask.h"

namespace ads {

// Never destroyed: workers may still read these while the process exits.
const std::string& RZNetSessionManagerLockName =
    *new std::string(RZNetName(".networking.session.manager.lock"));
// These references are set when the program's globals are initialized. The queue functions below
// read the labels, so they must not be called from another global's initializer that might run
// earlier.
const std::string& RZNetSessionManagerCreationQueueLabel =
    *new std::string(RZNetName(".networking.session.manager.creation"));
const std::string& RZNetSessionManagerProcessingQueueLabel =
    *new std::string(RZNetName(".networking.session.manager.processing"));
const std::string& RZNetSessionInvalidateNotification =
    *new std::string(RZNetName(".networking.session.invalidate"));
// The raw pair, this one and the suspend name below, is what the core observes on each registered
// task. It is filtered and reposted under the two shorter task names, which are the ones posted on
// the main queue.
const std::string& RZNetSessionTaskResumeNotification =
    *new std::string(RZNetName(".networking.nsurlsessiontask.resume"));
const std::string& RZNetSessionTaskSuspendNotification =
    *new std::string(RZNetName(".networking.nsurlsessiontask.suspend"));
const std::string& RZNetTaskResumeNotification = *new std::string(RZNetName(".networking.task.resume"));
const std::string& RZNetTaskSuspendNotification = *new std::string(RZNetName(".networking.task.suspend"));

// The static is built by the first call, and the language makes concurrent first callers wait for
// that one object. The pointer is never deleted, so a late caller during exit still gets a live
// queue.
plat::DispatchQueue& RZNetSessionManagerCreationQueue() {
    static auto* queue = new plat::DispatchQueue(RZNetSessionManagerCreationQueueLabel);
    return *queue;
}

// Work on this queue may overlap and finish in a different order from the one it was queued in, so
// blocks put here must not rely on each other's order.
plat::DispatchQueue& RZNetSessionManagerProcessingQueue() {
    static auto* queue = new plat::DispatchQueue(RZNetSessionManagerProcessingQueueLabel,
                                                 plat::DispatchQueue::Kind::Concurrent);
    return *queue;
}

// One group for the whole process, made on first use and kept for good like the queues above. It
// is separate from the completionGroup setting of a manager, which starts out null.
plat::DispatchGroup& RZNetSessionManagerCompletionGroup() {
    static auto* group = new plat::DispatchGroup();
    return *group;
}

using TaskDelegate = Roriziviva_NetURLSessionManagerTaskDelegate;
using TaskPtr = Roriziviva_NetURLSessionManager::TaskPtr;

// The manager's state and the session's delegate. The session keeps it until invalidated;
// the manager object is only its owner's handle.
struct RZNetSessionManagerCore : plat::net::URLSessionDelegate,
                                 std::enable_shared_from_this<RZNetSessionManagerCore> {
    // Atomic because the manager's destructor clears it on the owner's thread while
    // RZNetCompletionSettingsOf may be reading it on another.
    std::atomic<bool> alive{true};

    // Guards the settings from responseSerializer down to the retry flag. Readers copy a value out
    // and use it after unlocking, so a block run by a callback may itself call a setter without
    // deadlocking on this non-recursive mutex.
    mutable std::mutex settingsMutex;
    std::shared_ptr<NetURLResponseSerialization> responseSerializer;
    std::shared_ptr<Roriziviva_NetSecurityPolicy> securityPolicy;
    std::shared_ptr<Roriziviva_NetNetworkReachabilityManager> reachabilityManager;
    std::shared_ptr<plat::DispatchQueue> completionQueue;
    std::shared_ptr<plat::DispatchGroup> completionGroup;
    Roriziviva_NetURLSessionManager::Blocks blocks;
    bool attemptsToRecreateUploadTasksForBackgroundSessions = false;

    // From here to taskDescription the fields are filled in by the manager's constructor and then
    // read without a lock. Changing one of them later would need a lock at every reader.
    plat::net::URLSessionConfiguration sessionConfiguration;
    std::shared_ptr<plat::OperationQueue> operationQueue;
    std::shared_ptr<plat::net::URLSession> session;
    // The same text is put on every task the manager registers, and the notification observers
    // compare against it to recognize the manager's own tasks.
    std::string taskDescription;

    // What the core keeps for one registered task. The two tokens hold the resume and suspend
    // observations, so these last as long as the entry does, and the task is held weakly so that
    // the map does not keep it alive.
    struct Entry {
        std::shared_ptr<TaskDelegate> delegate;
        std::weak_ptr<plat::net::URLSessionTask> task;
        plat::NotificationCenter::Token resume, suspend;
    };
    mutable std::mutex lock; // the delegate map only
    // Task identifiers are unique only within one session. They work as keys here because a core
    // has exactly one session for its whole life.
    std::map<uint64_t, Entry> mutableTaskDelegatesKeyedByTaskIdentifier;

    // Returns a copy, so a block picked from it stays callable even if setBlocks replaces the set
    // while the block is running. Callbacks already under way finish with the old block.
    Roriziviva_NetURLSessionManager::Blocks currentBlocks() const {
        std::lock_guard guard(settingsMutex);
        return blocks;
    }
    // Hands out a shared reference, so an evaluation in progress keeps its policy even when
    // setSecurityPolicy swaps in another one.
    std::shared_ptr<Roriziviva_NetSecurityPolicy> policy() const {
        std::lock_guard guard(settingsMutex);
        return securityPolicy;
    }

    // Null for a task that was never registered or was already removed, and callers must check for
    // it. The shared pointer keeps the delegate usable after its entry is erased.
    std::shared_ptr<TaskDelegate> delegateForTask(const plat::net::URLSessionTask& task) const {
        std::lock_guard guard(lock);
        const auto it = mutableTaskDelegatesKeyedByTaskIdentifier.find(task.taskIdentifier());
        return it == mutableTaskDelegatesKeyedByTaskIdentifier.end() ? nullptr : it->second.delegate;
    }

    // Registers the delegate, or replaces the one already stored under the same identifier. The
    // mutex is held through the progress setup and the observer registration, so neither may call
    // back into delegateForTask or removeDelegateForTask on this thread, which would deadlock.
    void setDelegate(const std::shared_ptr<TaskDelegate>& delegate, plat::net::URLSessionTask& task) {
        RZNetParameterAssert(delegate);
        std::lock_guard guard(lock);
        Entry& entry = mutableTaskDelegatesKeyedByTaskIdentifier[task.taskIdentifier()];
        entry.delegate = delegate;
        // weak_from_this yields an empty pointer for a task that no shared pointer owns. Such a
        // task would be registered, but its notifications would never be reposted, because the
        // observer could not lock it.
        entry.task = task.weak_from_this();
        delegate->setupProgressForTask(task);
        addNotificationObserverForTask(entry, task);
    }

    // Undoes setDelegate. Calling it for an unknown task, or a second time, finds no entry and
    // does nothing.
    void removeDelegateForTask(plat::net::URLSessionTask& task) {
        const std::shared_ptr<TaskDelegate> delegate = delegateForTask(task);
        // Declared outside the inner scope on purpose of lifetime: the entry is moved into it
        // under the lock and destroyed only after the lock is released, so code run by the tokens'
        // destructors does not meet a held mutex.
        Entry removed;
        {
            std::lock_guard guard(lock);
            if (delegate)
                delegate->cleanUpProgressForTask(task);
            const auto it = mutableTaskDelegatesKeyedByTaskIdentifier.find(task.taskIdentifier());
            if (it != mutableTaskDelegatesKeyedByTaskIdentifier.end()) {
                removed = std::move(it->second);
                mutableTaskDelegatesKeyedByTaskIdentifier.erase(it);
            }
        }
        // The observations end here, outside the lock (removeNotificationObserverForTask).
    }

    // Called with the map's lock held, from setDelegate. The observers capture the task weakly and
    // the description by value, so they depend neither on the core staying alive nor on the lock.
    void addNotificationObserverForTask(Entry& entry, plat::net::URLSessionTask& task) {
        std::weak_ptr<plat::net::URLSessionTask> weakTask = task.weak_from_this();
        const std::string description = taskDescription;
        // Builds an observer for one public name. It drops the notification when the task is gone
        // or its description is no longer the manager's, which also means that a task must be
        // tagged before its notifications count.
        const auto repost = [weakTask, description](const std::string& name) {
            return [weakTask, description, name](const plat::Notification&) {
                const auto t = weakTask.lock();
                if (!t || t->taskDescription() != description)
                    return;
                // The strong reference captured here keeps the task alive until the main queue has
                // run the post, since the notification carries only a raw pointer to it.
                plat::DispatchQueue::main().async(
                    [t, name] { plat::NotificationCenter::defaultCenter().post(name, t.get()); });
            };
        };
        // Both observations are limited to this task object, so a manager with ten tasks has
        // twenty observers, each matching a single task.
        auto& center = plat::NotificationCenter::defaultCenter();
        entry.resume = center.addObserver(RZNetSessionTaskResumeNotification, &task,
                                          repost(RZNetTaskResumeNotification));
        entry.suspend = center.addObserver(RZNetSessionTaskSuspendNotification, &task,
                                           repost(RZNetTaskSuspendNotification));
    }

    // A server-trust challenge judged by the policy; `taskLevel` answers UseCredential on success.
    void evaluate(const plat::net::AuthenticationChallenge& challenge, bool taskLevel,
                  plat::net::AuthChallengeDisposition* disposition,
                  std::optional<plat::net::URLCredential>* credential) {
        using D = plat::net::AuthChallengeDisposition;
        // Any other authentication method, such as a password challenge, is left to the default
        // handling and never reaches the policy.
        const plat::net::ProtectionSpace& space = challenge.protectionSpace;
        if (space.authenticationMethod != plat::net::NSURLAuthenticationMethodServerTrust) {
            *disposition = D::PerformDefaultHandling;
            return;
        }
        const std::shared_ptr<Roriziviva_NetSecurityPolicy> p = policy();
        // Trust is accepted only when the challenge has a trust object, a policy is set and that
        // policy approves it for the host. If one of the three fails, the challenge is cancelled,
        // so a null policy refuses every server-trust challenge that arrives here.
        if (space.serverTrust && p && p->evaluateServerTrust(*space.serverTrust, space.host)) {
            *credential = plat::net::URLCredential::credentialForTrust(space.serverTrust);
            *disposition = taskLevel || *credential ? D::UseCredential : D::PerformDefaultHandling;
        } else {
            *disposition = D::CancelAuthenticationChallenge;
            // Clears a credential the caller may have passed in, so that a cancelled challenge
            // never goes out together with one.
            credential->reset();
        }
    }

    // ---- Session callbacks (on the delegate queue) ----

    void didBecomeInvalidWithError(plat::net::URLSession& s,
                                   const std::optional<plat::Error>& error) override {
        // The block is moved out of the temporary copy and lives to the end of the if statement,
        // so no lock is held while it runs. The other callbacks use the same pattern.
        if (const auto block = currentBlocks().sessionDidBecomeInvalid)
            block(s, error);
        // Posted on the delegate queue, not the main one, and after the block has returned.
        // Observers that need the main queue must switch to it themselves.
        plat::NotificationCenter::defaultCenter().post(RZNetSessionInvalidateNotification, &s);
    }

    // Answers challenges for the whole session. A block, when set, decides alone and the security
    // policy is not consulted. Completion is called once on either path.
    void didReceiveChallenge(plat::net::URLSession& s, const plat::net::AuthenticationChallenge& challenge,
                             plat::net::ChallengeCompletion completion) override {
        auto disposition = plat::net::AuthChallengeDisposition::PerformDefaultHandling;
        // Stays empty unless the block or evaluate fills it, and is passed on as it is together
        // with the disposition.
        std::optional<plat::net::URLCredential> credential;
        if (const auto block = currentBlocks().sessionDidReceiveAuthenticationChallenge)
            disposition = block(s, challenge, &credential);
        else
            evaluate(challenge, false, &disposition, &credential);
        completion(disposition, credential);
    }

    // Answers challenges raised for a single task. It differs from the session form in its block
    // and in passing true for taskLevel: an approved trust then always answers UseCredential,
    // where the session form falls back to default handling if no credential could be made.
    void didReceiveChallenge(plat::net::URLSession& s, plat::net::URLSessionTask& task,
                             const plat::net::AuthenticationChallenge& challenge,
                             plat::net::ChallengeCompletion completion) override {
        auto disposition = plat::net::AuthChallengeDisposition::PerformDefaultHandling;
        std::optional<plat::net::URLCredential> credential;
        if (const auto block = currentBlocks().taskDidReceiveAuthenticationChallenge)
            disposition = block(s, task, challenge, &credential);
        else
            evaluate(challenge, true, &disposition, &credential);
        completion(disposition, credential);
    }

    // Without a block the redirect is followed with the request the session proposed. With one,
    // the block's return value is passed on unchanged.
    void willPerformHTTPRedirection(
        plat::net::URLSession& s, plat::net::URLSessionTask& task, const plat::net::URLResponse& response,
        plat::net::URLRequest newRequest,
        std::function<void(std::optional<plat::net::URLRequest>)> completion) override {
        if (const auto block = currentBlocks().taskWillPerformHTTPRedirection)
            completion(block(s, task, response, newRequest));
        else
            completion(std::move(newRequest));
    }

    // The session asks for this when the body must be sent again, and a stream that has been read
    // cannot simply be reused. The fallback therefore copies the original request's stream, and
    // answers null if the request had none.
    void needNewBodyStream(plat::net::URLSession& s, plat::net::URLSessionTask& task,
                           std::function<void(std::shared_ptr<plat::net::InputStream>)> completion) override {
        if (const auto block = currentBlocks().taskNeedNewBodyStream) {
            completion(block(s, task));
            return;
        }
        const auto& original = task.originalRequest().httpBodyStream;
        completion(original ? original->copy() : nullptr);
    }

    void didSendBodyData(plat::net::URLSession& s, plat::net::URLSessionTask& task, int64_t bytesSent,
                         int64_t totalBytesSent, int64_t totalBytesExpectedToSend) override {
        // A value of -1 means the session does not know the body's length, as with a streamed
        // body. The request's own Content-Length header is then used instead.
        int64_t expected = totalBytesExpectedToSend;
        if (expected == -1) {
            if (const auto length = task.originalRequest().valueForHTTPHeaderField("Content-Length")) {
                char* end = nullptr;
                const long long value = std::strtoll(length->c_str(), &end, 10);
                // The header counts only if the whole text is a number: "2048" gives 2048, while
                // "2048b" or an empty value leaves expected at -1.
                if (end && *end == '\0' && !length->empty())
                    expected = value;
            }
        }
        if (const auto block = currentBlocks().taskDidSendBodyData)
            block(s, task, bytesSent, totalBytesSent, expected);
    }

    // The delegate is told first and removed afterwards, because its completion still needs its
    // state and progress in place. The local shared pointer keeps it alive across the removal. The
    // manager's block runs last, when the task is no longer in the map.
    void didCompleteWithError(plat::net::URLSession& s, plat::net::URLSessionTask& task,
                              const std::optional<plat::Error>& error) override {
        if (const std::shared_ptr<TaskDelegate> delegate = delegateForTask(task)) {
            delegate->didCompleteWithError(task, error);
            removeDelegateForTask(task);
        }
        if (const auto block = currentBlocks().taskDidComplete)
            block(s, task, error);
    }

    // Without a block the response is always allowed, so the body then arrives through
    // didReceiveData.
    void didReceiveResponse(plat::net::URLSession& s, plat::net::URLSessionTask& task,
                            const plat::net::URLResponse& response,
                            std::function<void(plat::net::ResponseDisposition)> completion) override {
        if (const auto block = currentBlocks().dataTaskDidReceiveResponse)
            completion(block(s, task, response));
        else
            completion(plat::net::ResponseDisposition::Allow);
    }

    // Moves the delegate, with its completion handler, from the data task to the download task
    // that replaces it.
    void didBecomeDownloadTask(plat::net::URLSession& s, plat::net::URLSessionTask& dataTask,
                               plat::net::URLSessionTask& downloadTask) override {
        if (const std::shared_ptr<TaskDelegate> delegate = delegateForTask(dataTask)) {
            // Removal has to come before the new registration. It detaches the progress from the
            // old task before setDelegate attaches it to the new one, and if both tasks had the
            // same identifier, the reverse order would erase the entry just made.
            removeDelegateForTask(dataTask);
            setDelegate(delegate, downloadTask);
        }
        if (const auto block = currentBlocks().dataTaskDidBecomeDownloadTask)
            block(s, dataTask, downloadTask);
    }

    // The task's delegate gets the bytes before the manager's block sees them. A task without a
    // delegate still reaches the block.
    void didReceiveData(plat::net::URLSession& s, plat::net::URLSessionTask& task,
                        const std::string& bytes) override {
        if (const std::shared_ptr<TaskDelegate> delegate = delegateForTask(task))
            delegate->didReceiveData(bytes);
        if (const auto block = currentBlocks().dataTaskDidReceiveData)
            block(s, task, bytes);
    }

    // The manager's block has first say over where the file goes. If it returns a destination, the
    // file is moved here and the task's delegate is not called; if it returns nothing, or no block
    // is set, the delegate handles the file.
    void didFinishDownloadingToURL(plat::net::URLSession& s, plat::net::URLSessionTask& task,
                                   const std::string& location) override {
        const std::shared_ptr<TaskDelegate> delegate = delegateForTask(task);
        if (const auto block = currentBlocks().downloadTaskDidFinishDownloading) {
            if (const std::optional<std::string> url = block(s, task, location)) {
                // The block may return a file URL or a plain path. Text that does not convert as a
                // URL is used as the path unchanged.
                const std::string path = RZNetFilePathFromURL(*url).value_or(*url);
                // Recorded before the move is tried, so the delegate holds the intended path
                // whether or not the move succeeds.
                if (delegate)
                    delegate->downloadFileURL = path;
                plat::Error moveError;
                if (!RZNetMoveItem(location, path, &moveError)) {
                    // A failed move does not go through the task's completion from here. It is
                    // announced by a notification whose info is a copy of the error's userInfo
                    // entries.
                    plat::Value info = plat::Value::object();
                    for (const auto& [key, value] : moveError.userInfo)
                        info[key] = value;
                    plat::NotificationCenter::defaultCenter().post(RZNetDownloadFileManagerErrorNotification,
                                                                   &task, info);
                }
                return;
            }
        }
        if (delegate)
            delegate->didFinishDownloadingToURL(s, task, location);
    }

    // Goes to the manager's block only. The task's delegate gets no call from here, and without a
    // block nothing happens.
    void didWriteData(plat::net::URLSession& s, plat::net::URLSessionTask& task, int64_t bytesWritten,
                      int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite) override {
        if (const auto block = currentBlocks().downloadTaskDidWriteData)
            block(s, task, bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
    }

    // Reports a download continued from earlier data, with the offset it starts at. Like
    // didWriteData, it reaches only the manager's block.
    void didResumeAtOffset(plat::net::URLSession& s, plat::net::URLSessionTask& task, int64_t fileOffset,
                           int64_t expectedTotalBytes) override {
        if (const auto block = currentBlocks().downloadTaskDidResume)
            block(s, task, fileOffset, expectedTotalBytes);
    }
};

std::optional<RZNetCompletionSettings>
RZNetCompletionSettingsOf(const std::shared_ptr<RZNetSessionManagerCore>& core) {
    // A null core and a destroyed manager give the same answer, so the caller needs a single
    // check. The flag is read before the lock is taken, so a manager destroyed just afterwards
    // still yields its settings, which are kept alive by the returned shared pointers.
    if (!core || !core->alive)
        return std::nullopt;
    // All three settings are copied under one lock, so none of them can change between the copies.
    std::lock_guard guard(core->settingsMutex);
    return RZNetCompletionSettings{core->responseSerializer, core->completionQueue, core->completionGroup};
}

// ---- Manager ----

Roriziviva_NetURLSessionManager::Roriziviva_NetURLSessionManager(
    std::optional<plat::net::URLSessionConfiguration> configuration)
    : core_(std::make_shared<RZNetSessionManagerCore>()) {
    core_->sessionConfiguration =
        configuration ? *configuration : plat::net::URLSessionConfiguration::defaultSessionConfiguration();
    // One operation at a time makes the session's callbacks run one after another. The core relies
    // on this order, for example so that a task's data is handled before its completion.
    core_->operationQueue = std::make_shared<plat::OperationQueue>();
    core_->operationQueue->setMaxConcurrentOperationCount(1);
    char address[32];
    // The core's address serves as the tag for this manager's tasks. Two live cores cannot share
    // an address, so their tags differ. Thirty-two characters are enough for a 64-bit pointer in
    // hexadecimal.
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(core_.get()));
    core_->taskDescription = address;
    // The session holds the core as its delegate and the core holds the session, so the two keep
    // each other alive until the session is invalidated. The destructor does that. The tag is set
    // before this call so that it is ready for any callback.
    core_->session = plat::net::URLSession::sessionWithConfiguration(core_->sessionConfiguration, core_,
                                                                     core_->operationQueue);
    core_->responseSerializer = Roriziviva_NetJSONResponseSerializer::serializer();
    core_->securityPolicy = Roriziviva_NetSecurityPolicy::defaultPolicy();
    core_->reachabilityManager = Roriziviva_NetNetworkReachabilityManager::sharedManager();

    // Tasks a re-created background session already has get delegates without blocks.
    std::weak_ptr<RZNetSessionManagerCore> weakCore = core_;
    // The handler holds the core weakly, so an answer that comes after the core has gone is simply
    // ignored.
    core_->session->getTasksWithCompletionHandler(
        [weakCore](std::vector<TaskPtr> data, std::vector<TaskPtr> upload, std::vector<TaskPtr> download) {
            const auto core = weakCore.lock();
            if (!core)
                return;
            for (const auto* list : {&data, &upload, &download}) {
                for (const TaskPtr& task : *list) {
                    // A factory method may have registered a task before this answer arrives.
                    // Replacing its delegate would lose the caller's completion handler and
                    // progress blocks, so such tasks are skipped.
                    if (core->delegateForTask(*task))
                        continue;
                    auto delegate = std::make_shared<TaskDelegate>();
                    delegate->manager = core;
                    task->setTaskDescription(core->taskDescription);
                    core->setDelegate(delegate, *task);
                }
            }
        });
}

// Does not wait for running tasks. The session keeps the core until they end, so their callbacks
// still find the delegate map and the blocks.
Roriziviva_NetURLSessionManager::~Roriziviva_NetURLSessionManager() {
    // Running tasks finish (their completions see no manager any more); then the session lets
    // its delegate go.
    core_->alive = false;
    // Also breaks the cycle between core and session. Without it neither would ever be freed.
    core_->session->finishTasksAndInvalidate();
}

// ---- Factories ----

TaskPtr Roriziviva_NetURLSessionManager::dataTaskWithRequest(const plat::net::URLRequest& request,
                                                             CompletionHandler completionHandler) {
    return dataTaskWithRequest(request, nullptr, nullptr, std::move(completionHandler));
}

// Returns null if the session makes no task. In that case no delegate is registered and the
// completion handler is dropped without being called, so callers must check the result. The other
// factories behave the same way.
TaskPtr Roriziviva_NetURLSessionManager::dataTaskWithRequest(const plat::net::URLRequest& request,
                                                             ProgressBlock uploadProgress,
                                                             ProgressBlock downloadProgress,
                                                             CompletionHandler completionHandler) {
    TaskPtr task = core_->session->dataTaskWithRequest(request);
    if (!task)
        return nullptr;
    addDelegateForDataTask(task, std::move(uploadProgress), std::move(downloadProgress),
                           std::move(completionHandler));
    return task;
}

// Uploads a file given as a file URL or a plain path. This is the one factory that may ask the
// session again when it gets no task.
TaskPtr Roriziviva_NetURLSessionManager::uploadTaskWithRequest(const plat::net::URLRequest& request,
                                                               const std::string& fromFile,
                                                               ProgressBlock progress,
                                                               CompletionHandler completionHandler) {
    const std::string path = RZNetFilePathFromURL(fromFile).value_or(fromFile);
    TaskPtr task = core_->session->uploadTaskWithRequest(request, path);
    bool retry = false;
    {
        std::lock_guard guard(core_->settingsMutex);
        retry = core_->attemptsToRecreateUploadTasksForBackgroundSessions;
    }
    // Retries only if the setting is on and the configuration has an identifier, which marks a
    // background session. With the first call above, that makes at most four tries, and the loop
    // stops at the first task it gets.
    for (int attempt = 0; !task && retry && core_->sessionConfiguration.identifier && attempt < 3; ++attempt)
        task = core_->session->uploadTaskWithRequest(request, path);
    if (!task)
        return nullptr;
    addDelegateForUploadTask(task, std::move(progress), std::move(completionHandler));
    return task;
}

TaskPtr Roriziviva_NetURLSessionManager::uploadTaskWithRequestFromData(const plat::net::URLRequest& request,
                                                                       std::string bodyData,
                                                                       ProgressBlock progress,
                                                                       CompletionHandler completionHandler) {
    TaskPtr task = core_->session->uploadTaskWithRequestFromData(request, std::move(bodyData));
    if (!task)
        return nullptr;
    addDelegateForUploadTask(task, std::move(progress), std::move(completionHandler));
    return task;
}

// The body comes from the request's own httpBodyStream. If it has to be sent again,
// needNewBodyStream copies that same stream unless a block supplies another.
TaskPtr Roriziviva_NetURLSessionManager::uploadTaskWithStreamedRequest(const plat::net::URLRequest& request,
                                                                       ProgressBlock progress,
                                                                       CompletionHandler completionHandler) {
    TaskPtr task = core_->session->uploadTaskWithStreamedRequest(request);
    if (!task)
        return nullptr;
    addDelegateForUploadTask(task, std::move(progress), std::move(completionHandler));
    return task;
}

TaskPtr Roriziviva_NetURLSessionManager::downloadTaskWithRequest(const plat::net::URLRequest& request,
                                                                 ProgressBlock progress,
                                                                 Destination destination,
                                                                 CompletionHandler completionHandler) {
    TaskPtr task = core_->session->downloadTaskWithRequest(request);
    if (!task)
        return nullptr;
    addDelegateForDownloadTask(task, std::move(progress), std::move(destination),
                               std::move(completionHandler));
    return task;
}

// The request is recovered from the resume data, so none is passed in. The delegate is new, and
// the blocks of the earlier download are not carried over.
TaskPtr Roriziviva_NetURLSessionManager::downloadTaskWithResumeData(const std::string& resumeData,
                                                                    ProgressBlock progress,
                                                                    Destination destination,
                                                                    CompletionHandler completionHandler) {
    TaskPtr task = core_->session->downloadTaskWithResumeData(resumeData);
    if (!task)
        return nullptr;
    addDelegateForDownloadTask(task, std::move(progress), std::move(destination),
                               std::move(completionHandler));
    return task;
}

// ---- Delegates ----

void Roriziviva_NetURLSessionManager::addDelegateForDataTask(const TaskPtr& task,
                                                             ProgressBlock uploadProgress,
                                                             ProgressBlock downloadProgress,
                                                             CompletionHandler completionHandler) {
    RZNetParameterAssert(task);
    // The delegate gets its manager and completion handler before it is registered, so that a
    // callback finding it in the map can already use them.
    auto delegate = std::make_shared<TaskDelegate>();
    delegate->manager = core_;
    delegate->completionHandler = std::move(completionHandler);
    // Must match the core's string: the observers added by setDelegate ignore a task with another
    // description.
    task->setTaskDescription(core_->taskDescription);
    setDelegate(delegate, task);
    delegate->uploadProgressBlock = std::move(uploadProgress);
    delegate->downloadProgressBlock = std::move(downloadProgress);
}

// Has a single progress block, which is stored as the upload progress. Nothing reports the
// download of the response for these tasks.
void Roriziviva_NetURLSessionManager::addDelegateForUploadTask(const TaskPtr& task, ProgressBlock progress,
                                                               CompletionHandler completionHandler) {
    RZNetParameterAssert(task);
    auto delegate = std::make_shared<TaskDelegate>();
    delegate->manager = core_;
    delegate->completionHandler = std::move(completionHandler);
    task->setTaskDescription(core_->taskDescription);
    setDelegate(delegate, task);
    delegate->uploadProgressBlock = std::move(progress);
}

void Roriziviva_NetURLSessionManager::addDelegateForDownloadTask(const TaskPtr& task, ProgressBlock progress,
                                                                 Destination destination,
                                                                 CompletionHandler completionHandler) {
    RZNetParameterAssert(task);
    auto delegate = std::make_shared<TaskDelegate>();
    delegate->manager = core_;
    delegate->completionHandler = std::move(completionHandler);
    // The wrapper is installed only for a real destination. An empty one leaves the delegate's
    // block unset instead of storing a wrapper that would throw when it called an empty function.
    if (destination) {
        delegate->downloadTaskDidFinishDownloading =
            [destination](plat::net::URLSession&, plat::net::URLSessionTask& t, const std::string& location) {
                // The response is read when the download finishes, not when the task is made,
                // since there is none at that time.
                return destination(location, t.response());
            };
    }
    task->setTaskDescription(core_->taskDescription);
    setDelegate(delegate, task);
    delegate->downloadProgressBlock = std::move(progress);
}

// Both pointers are asserted before the task is dereferenced for the core, which takes it by
// reference.
void Roriziviva_NetURLSessionManager::setDelegate(const std::shared_ptr<TaskDelegate>& delegate,
                                                  const TaskPtr& task) {
    RZNetParameterAssert(task);
    RZNetParameterAssert(delegate);
    core_->setDelegate(delegate, *task);
}

std::shared_ptr<TaskDelegate> Roriziviva_NetURLSessionManager::delegateForTask(const TaskPtr& task) const {
    RZNetParameterAssert(task);
    return core_->delegateForTask(*task);
}

void Roriziviva_NetURLSessionManager::removeDelegateForTask(const TaskPtr& task) {
    RZNetParameterAssert(task);
    core_->removeDelegateForTask(*task);
}

// Accepts a null task and answers null, as it does for a task with no delegate. After completion
// the entry is gone, so callers who want the progress later must keep the pointer they got
// earlier.
std::shared_ptr<NetProgress>
Roriziviva_NetURLSessionManager::uploadProgressForTask(const TaskPtr& task) const {
    const auto delegate = task ? core_->delegateForTask(*task) : nullptr;
    return delegate ? delegate->uploadProgress : nullptr;
}

std::shared_ptr<NetProgress>
Roriziviva_NetURLSessionManager::downloadProgressForTask(const TaskPtr& task) const {
    const auto delegate = task ? core_->delegateForTask(*task) : nullptr;
    return delegate ? delegate->downloadProgress : nullptr;
}

// ---- Task lists ----

std::optional<std::vector<TaskPtr>>
Roriziviva_NetURLSessionManager::tasksForKeyPath(const std::string& keyPath) const {
    // Unknown names are refused before the session is asked. The four list methods below pass only
    // accepted names, which is why they can dereference the result without checking it.
    if (keyPath != "tasks" && keyPath != "dataTasks" && keyPath != "uploadTasks" &&
        keyPath != "downloadTasks")
        return std::nullopt;
    // Turns the session's asynchronous answer into a blocking call. The handler refers to this
    // local promise, which stays valid because the function does not return until the value is
    // set. It must not be called on a thread that the handler itself has to wait for, or both
    // would wait forever.
    std::promise<std::vector<TaskPtr>> answer;
    std::future<std::vector<TaskPtr>> result = answer.get_future();
    core_->session->getTasksWithCompletionHandler([&answer, keyPath](std::vector<TaskPtr> data,
                                                                     std::vector<TaskPtr> upload,
                                                                     std::vector<TaskPtr> download) {
        if (keyPath == "dataTasks") {
            answer.set_value(std::move(data));
        } else if (keyPath == "uploadTasks") {
            answer.set_value(std::move(upload));
        } else if (keyPath == "downloadTasks") {
            answer.set_value(std::move(download));
        } else {
            // The combined list keeps a fixed order: data tasks, then upload tasks, then download
            // tasks. Two, one and three of them give a list of six.
            data.insert(data.end(), upload.begin(), upload.end());
            data.insert(data.end(), download.begin(), download.end());
            answer.set_value(std::move(data));
        }
    });
    plat::Clock::IdleScope idle; // a virtual clock may move while we wait
    return result.get();
}

std::vector<TaskPtr> Roriziviva_NetURLSessionManager::tasks() const {
    return *tasksForKeyPath("tasks");
}
std::vector<TaskPtr> Roriziviva_NetURLSessionManager::dataTasks() const {
    return *tasksForKeyPath("dataTasks");
}
std::vector<TaskPtr> Roriziviva_NetURLSessionManager::uploadTasks() const {
    return *tasksForKeyPath("uploadTasks");
}
std::vector<TaskPtr> Roriziviva_NetURLSessionManager::downloadTasks() const {
    return *tasksForKeyPath("downloadTasks");
}

// Returns before anything is invalidated, as the work is queued on the main queue. The session is
// captured by shared pointer, so the manager may be destroyed in the meantime.
void Roriziviva_NetURLSessionManager::invalidateSessionCancelingTasks(bool cancelPendingTasks) {
    std::shared_ptr<plat::net::URLSession> session = core_->session;
    plat::DispatchQueue::main().async([session, cancelPendingTasks] {
        if (cancelPendingTasks)
            session->invalidateAndCancel();
        else
            session->finishTasksAndInvalidate();
    });
}

// ---- Configuration ----

const std::shared_ptr<plat::net::URLSession>& Roriziviva_NetURLSessionManager::session() const {
    return core_->session;
}

const std::shared_ptr<plat::OperationQueue>& Roriziviva_NetURLSessionManager::operationQueue() const {
    return core_->operationQueue;
}

// The configuration the manager was built with, not a copy. Copying and encoding the manager ask
// the session for its configuration instead.
const plat::net::URLSessionConfiguration& Roriziviva_NetURLSessionManager::sessionConfiguration() const {
    return core_->sessionConfiguration;
}

std::shared_ptr<NetURLResponseSerialization> Roriziviva_NetURLSessionManager::responseSerializer() const {
    std::lock_guard guard(core_->settingsMutex);
    return core_->responseSerializer;
}

// Null is rejected, unlike in the other pointer setters. Tasks read the serializer through
// RZNetCompletionSettingsOf, so a change also affects running tasks that have not yet read it.
void Roriziviva_NetURLSessionManager::setResponseSerializer(
    std::shared_ptr<NetURLResponseSerialization> serializer) {
    RZNetParameterAssert(serializer);
    std::lock_guard guard(core_->settingsMutex);
    core_->responseSerializer = std::move(serializer);
}

std::shared_ptr<Roriziviva_NetSecurityPolicy> Roriziviva_NetURLSessionManager::securityPolicy() const {
    return core_->policy();
}

// Null is accepted, but evaluate then cancels every server-trust challenge that no block answers.
void Roriziviva_NetURLSessionManager::setSecurityPolicy(
    std::shared_ptr<Roriziviva_NetSecurityPolicy> policy) {
    std::lock_guard guard(core_->settingsMutex);
    core_->securityPolicy = std::move(policy);
}

std::shared_ptr<Roriziviva_NetNetworkReachabilityManager>
Roriziviva_NetURLSessionManager::reachabilityManager() const {
    std::lock_guard guard(core_->settingsMutex);
    return core_->reachabilityManager;
}

void Roriziviva_NetURLSessionManager::setReachabilityManager(
    std::shared_ptr<Roriziviva_NetNetworkReachabilityManager> manager) {
    std::lock_guard guard(core_->settingsMutex);
    core_->reachabilityManager = std::move(manager);
}

std::shared_ptr<plat::DispatchQueue> Roriziviva_NetURLSessionManager::completionQueue() const {
    std::lock_guard guard(core_->settingsMutex);
    return core_->completionQueue;
}

// Null is the initial value and may be set again. It is passed on as null by
// RZNetCompletionSettingsOf, whose caller has to deal with it.
void Roriziviva_NetURLSessionManager::setCompletionQueue(std::shared_ptr<plat::DispatchQueue> queue) {
    std::lock_guard guard(core_->settingsMutex);
    core_->completionQueue = std::move(queue);
}

std::shared_ptr<plat::DispatchGroup> Roriziviva_NetURLSessionManager::completionGroup() const {
    std::lock_guard guard(core_->settingsMutex);
    return core_->completionGroup;
}

void Roriziviva_NetURLSessionManager::setCompletionGroup(std::shared_ptr<plat::DispatchGroup> group) {
    std::lock_guard guard(core_->settingsMutex);
    core_->completionGroup = std::move(group);
}

bool Roriziviva_NetURLSessionManager::attemptsToRecreateUploadTasksForBackgroundSessions() const {
    std::lock_guard guard(core_->settingsMutex);
    return core_->attemptsToRecreateUploadTasksForBackgroundSessions;
}

// Has an effect only on file uploads, and only when the session configuration has an identifier.
void Roriziviva_NetURLSessionManager::setAttemptsToRecreateUploadTasksForBackgroundSessions(bool on) {
    std::lock_guard guard(core_->settingsMutex);
    core_->attemptsToRecreateUploadTasksForBackgroundSessions = on;
}

Roriziviva_NetURLSessionManager::Blocks Roriziviva_NetURLSessionManager::blocks() const {
    return core_->currentBlocks();
}

// Replaces the whole set. To change one block, read the set with blocks(), edit it and store it
// back; two threads doing this at once can overwrite each other's change, as the lock covers only
// the single store.
void Roriziviva_NetURLSessionManager::setBlocks(Blocks blocks) {
    std::lock_guard guard(core_->settingsMutex);
    core_->blocks = std::move(blocks);
}

// Tells which delegate callbacks the manager claims. Some depend on whether their block is set at
// this moment, so the answer can change after setBlocks. The names in the fixed list are claimed
// in any case, and an unknown name gives false.
bool Roriziviva_NetURLSessionManager::respondsToSelector(const std::string& selector) const {
    const Blocks b = blocks();
    if (selector == "URLSession:task:willPerformHTTPRedirection:newRequest:completionHandler:")
        return bool(b.taskWillPerformHTTPRedirection);
    if (selector == "URLSession:dataTask:didReceiveResponse:completionHandler:")
        return bool(b.dataTaskDidReceiveResponse);
    if (selector == "URLSession:dataTask:willCacheResponse:completionHandler:")
        return false; // sessions keep no response cache: nothing to claim
    if (selector == "URLSessionDidFinishEventsForBackgroundURLSession:")
        return bool(b.didFinishEventsForBackgroundURLSession);
    // Never destroyed: the transport's thread asks while the process may be exiting.
    static const auto* const implemented = new std::set<std::string>{
        "URLSession:didBecomeInvalidWithError:",
        "URLSession:didReceiveChallenge:completionHandler:",
        "URLSession:task:didReceiveChallenge:completionHandler:",
        "URLSession:task:needNewBodyStream:",
        "URLSession:task:didSendBodyData:totalBytesSent:totalBytesExpectedToSend:",
        "URLSession:task:didCompleteWithError:",
        "URLSession:dataTask:didBecomeDownloadTask:",
        "URLSession:dataTask:didReceiveData:",
        "URLSession:downloadTask:didFinishDownloadingToURL:",
        "URLSession:downloadTask:didWriteData:totalBytesWritten:totalBytesExpectedToWrite:",
        "URLSession:downloadTask:didResumeAtOffset:expectedTotalBytes:",
    };
    return implemented->count(selector) > 0;
}

std::string Roriziviva_NetURLSessionManager::taskDescriptionForSessionTasks() const {
    return core_->taskDescription;
}

// The text is cut off at the buffer's size, not overrun, though the fixed words and three pointers
// come to well under 256 characters.
std::string Roriziviva_NetURLSessionManager::description() const {
    char text[256];
    std::snprintf(text, sizeof text, "<Roriziviva_NetURLSessionManager: %p, session: %p, operationQueue: %p>",
                  static_cast<const void*>(this), static_cast<const void*>(core_->session.get()),
                  static_cast<const void*>(core_->operationQueue.get()));
    return text;
}

// Carries over the configuration only. The copy has its own core, session and tag, starts with the
// default serializer and policy, and shares no tasks or blocks with this manager.
std::shared_ptr<Roriziviva_NetURLSessionManager> Roriziviva_NetURLSessionManager::copy() const {
    return std::make_shared<Roriziviva_NetURLSessionManager>(core_->session->configuration());
}

// The keys must stay the same as those in decodeConfiguration, which silently keeps a default for
// a key it does not find. The identifier is written only when there is one, so its absence
// survives the round trip.
plat::Value
Roriziviva_NetURLSessionManager::encodeConfiguration(const plat::net::URLSessionConfiguration& c) {
    plat::Value v = {{"timeoutIntervalForRequest", c.timeoutIntervalForRequest},
                     {"timeoutIntervalForResource", c.timeoutIntervalForResource},
                     {"HTTPMaximumConnectionsPerHost", c.HTTPMaximumConnectionsPerHost},
                     {"allowsCellularAccess", c.allowsCellularAccess},
                     {"requestCachePolicy", static_cast<int>(c.requestCachePolicy)},
                     {"usesURLCache", c.usesURLCache},
                     {"maximumDataTaskBodyBytes", c.maximumDataTaskBodyBytes}};
    if (c.identifier)
        v["identifier"] = *c.identifier;
    return v;
}

// Tolerant by field: a missing entry or one of the wrong type is passed over. Only a value that is
// not an object is refused as a whole.
std::optional<plat::net::URLSessionConfiguration>
Roriziviva_NetURLSessionManager::decodeConfiguration(const plat::Value& v) {
    if (!v.is_object())
        return std::nullopt;
    plat::net::URLSessionConfiguration c;
    // The fallback also fixes the type that is read, because the stored number is converted to the
    // fallback's own type. Passing the field itself keeps both its default and its type.
    const auto number = [&](const char* key, auto fallback) {
        const auto it = v.find(key);
        return it != v.end() && it->is_number() ? it->get<decltype(fallback)>() : fallback;
    };
    c.timeoutIntervalForRequest = number("timeoutIntervalForRequest", c.timeoutIntervalForRequest);
    c.timeoutIntervalForResource = number("timeoutIntervalForResource", c.timeoutIntervalForResource);
    c.HTTPMaximumConnectionsPerHost =
        number("HTTPMaximumConnectionsPerHost", c.HTTPMaximumConnectionsPerHost);
    c.maximumDataTaskBodyBytes = number("maximumDataTaskBodyBytes", c.maximumDataTaskBodyBytes);
    // Range-checked before the cast, so no value outside the enumeration is stored. A stored 2 is
    // used, a stored 7 leaves the configuration's default, and a missing entry reads as 0 and is
    // applied.
    const int policy = number("requestCachePolicy", 0);
    if (policy >= 0 && policy <= 3)
        c.requestCachePolicy = static_cast<plat::net::URLRequestCachePolicy>(policy);
    if (const auto it = v.find("allowsCellularAccess"); it != v.end() && it->is_boolean())
        c.allowsCellularAccess = it->get<bool>();
    if (const auto it = v.find("usesURLCache"); it != v.end() && it->is_boolean())
        c.usesURLCache = it->get<bool>();
    if (const auto it = v.find("identifier"); it != v.end() && it->is_string())
        c.identifier = it->get<std::string>();
    return c;
}

// Saves the configuration under one key. Serializer, policy, queues and blocks are not part of it,
// so they have to be set again on a manager built from the decoded value.
plat::Value Roriziviva_NetURLSessionManager::encodeWithCoder() const {
    return {{"sessionConfiguration", encodeConfiguration(core_->session->configuration())}};
}

} // namespace ads
