/*
 * Follows one network task from its byte counters to its closing notification. Counter changes
 * feed two progress objects, which call the delegate's progress blocks when the completed fraction
 * moves. Received bytes gather in a buffer and a finished download leaves its target path in
 * downloadFileURL; completion reads both, so they must be filled before didCompleteWithError runs.
 * From there one shared user info value goes through the processing queue (skipped when the task
 * failed), the completion queue and the main queue. setupProgressForTask and
 * cleanUpProgressForTask form a pair, joined by the counter observer's token.
 */
#include "ads/net/Roriziviva_NetURLSessionManagerTaskDelegate.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "ads/net/NetClient.h"
#include "ads/net/Roriziviva_NetHTTPResponseSerializer.h"
#include "ads/net/Roriziviva_NetURLSessionManager.h"
#include "platform/DispatchGroup.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"
#include "platform/net/URLSessionTask.h"

namespace ads {

// Never destroyed: workers may still read these while the process exits.
const std::string& RZNetTaskCompleteNotification = *new std::string(RZNetName(".networking.task.complete"));
const std::string& RZNetTaskCompleteResponseSerializerKey =
    *new std::string(RZNetName(".networking.task.complete.responseserializer"));
const std::string& RZNetTaskCompleteResponseDataKey =
    *new std::string(RZNetName(".networking.complete.finish.responsedata"));
const std::string& RZNetTaskCompleteAssetPathKey =
    *new std::string(RZNetName(".networking.task.complete.assetpath"));
const std::string& RZNetTaskCompleteErrorKey = *new std::string(RZNetName(".networking.task.complete.error"));
const std::string& RZNetTaskCompleteSerializedResponseKey =
    *new std::string(RZNetName(".networking.task.complete.serializedresponse"));
const std::string& RZNetDownloadFileManagerErrorNotification =
    *new std::string(RZNetName(".networking.session.download.file-manager-error"));

namespace {

// Flattens an error into plain values, because a notification's user info cannot hold the error
// object itself.
plat::Value errorValue(const plat::Error& error) {
    plat::Value info = plat::Value::object();
    for (const auto& [key, value] : error.userInfo)
        info[key] = value;
    return {{"domain", error.domain}, {"code", error.code}, {"userInfo", info}};
}

// The notification's user info can only carry values: the serializer goes in as its kind.
std::string serializerName(const NetURLResponseSerialization* serializer) {
    // Dereferencing inside typeid yields the concrete serializer's type rather than the
    // interface's. A null serializer, as when the manager is gone, gives an empty name.
    return serializer ? typeid(*serializer).name() : "";
}

// any_cast matches the exact stored type, so each supported type needs its own test. Anything
// else, such as the shared XML parser object, is reported as the text "<object>".
plat::Value responseObjectValue(const std::any& object) {
    if (const auto* value = std::any_cast<plat::Value>(&object))
        return *value;
    if (const auto* bytes = std::any_cast<std::string>(&object))
        return plat::makeData(bytes->data(), bytes->size());
    if (const auto* file = std::any_cast<NetFileURL>(&object))
        return file->path;
    return plat::Value("<object>");
}

} // namespace

// ---- Progress ----

double NetProgress::fractionCompleted() const {
    const int64_t total = total_.load();
    // Testing for a positive total covers both the unknown total of -1 and a total of 0, which
    // would otherwise divide by zero. With 50 of 200 bytes done the result is 0.25.
    return total > 0 ? double(completed_.load()) / double(total) : 0.0;
}

void NetProgress::setTotalUnitCount(int64_t total) {
    // The old fraction has to be read before the store, since changed() compares it with the new
    // one.
    const double before = fractionCompleted();
    total_ = total;
    changed(before);
}

void NetProgress::setCompletedUnitCount(int64_t completed) {
    const double before = fractionCompleted();
    completed_ = completed;
    changed(before);
}

void NetProgress::changed(double before) {
    // Stays quiet when the fraction is the same. A total going from -1 to 1000 with 0 bytes
    // completed keeps the fraction at 0.0, so the observer is not called.
    if (fractionCompleted() == before)
        return;
    Observer observer;
    {
        // The observer is copied under the lock and called after it is released. It may therefore
        // replace a handler or observer of this object without deadlocking on the non-recursive
        // mutex.
        std::lock_guard lock(mutex_);
        observer = fractionObserver_;
    }
    if (observer)
        observer(*this);
}

void NetProgress::setCancellationHandler(Handler h) {
    std::lock_guard lock(mutex_);
    cancellationHandler_ = std::move(h);
}

void NetProgress::setPausingHandler(Handler h) {
    std::lock_guard lock(mutex_);
    pausingHandler_ = std::move(h);
}

void NetProgress::setResumingHandler(Handler h) {
    std::lock_guard lock(mutex_);
    resumingHandler_ = std::move(h);
}

void NetProgress::setFractionObserver(Observer observer) {
    std::lock_guard lock(mutex_);
    fractionObserver_ = std::move(observer);
}

void NetProgress::cancel() {
    // The order matters: a progress that is not cancellable returns before the flag is touched.
    // The exchange lets just one caller through, so concurrent or repeated cancels run the handler
    // at most once.
    if (!cancellable_ || cancelled_.exchange(true))
        return;
    Handler h;
    {
        std::lock_guard lock(mutex_);
        h = cancellationHandler_;
    }
    if (h)
        h();
}

void NetProgress::pause() {
    if (!pausable_)
        return;
    Handler h;
    {
        std::lock_guard lock(mutex_);
        h = pausingHandler_;
    }
    if (h)
        h();
}

void NetProgress::resume() {
    // Unlike pause(), this does not consult the pausable flag; it depends only on a handler being
    // set.
    Handler h;
    {
        std::lock_guard lock(mutex_);
        h = resumingHandler_;
    }
    if (h)
        h();
}

// ---- File move ----

bool RZNetMoveItem(const std::string& from, const std::string& to, plat::Error* error) {
    std::error_code ec;
    // Checked first because rename replaces an existing file on POSIX systems, and a move must not
    // overwrite what is already at the target.
    if (std::filesystem::exists(to, ec)) {
        plat::setError(error, plat::Error("NSCocoaErrorDomain", 516,
                                          "\"" + to +
                                              "\" couldn't be moved there because an item with the same "
                                              "name already exists."));
        return false;
    }
    std::filesystem::rename(from, to, ec);
    if (ec == std::errc::cross_device_link) {
        // Another file system: copy beside the target, then rename, so the target appears whole.
        const std::string partial = to + ".partial";
        ec.clear();
        std::filesystem::copy_file(from, partial, std::filesystem::copy_options::overwrite_existing, ec);
        // The source is removed only after the copy has taken its final name. If copying or
        // renaming fails, the partial file is removed instead and the source stays where it was.
        if (!ec)
            std::filesystem::rename(partial, to, ec);
        if (ec)
            std::filesystem::remove(partial);
        else
            std::filesystem::remove(from);
    }
    // Reached with an error from either the direct rename or the copy path. Both file paths go
    // into the user info, which didFinishDownloadingToURL passes on in its notification.
    if (ec) {
        plat::Error e("NSCocoaErrorDomain", 4,
                      "\"" + from + "\" couldn't be moved to \"" + to + "\": " + ec.message());
        e.userInfo["NSSourceFilePathErrorKey"] = from;
        e.userInfo["NSDestinationFilePath"] = to;
        plat::setError(error, std::move(e));
        return false;
    }
    return true;
}

// ---- Task delegate ----

Roriziviva_NetURLSessionManagerTaskDelegate::Roriziviva_NetURLSessionManagerTaskDelegate()
    : uploadProgress(std::make_shared<NetProgress>()), downloadProgress(std::make_shared<NetProgress>()) {}

Roriziviva_NetURLSessionManagerTaskDelegate::~Roriziviva_NetURLSessionManagerTaskDelegate() = default;

// Both the task and this delegate must already be owned by a shared_ptr. The task's
// shared_from_this throws otherwise, and an unowned delegate would give a weak reference that
// never locks, leaving the progress blocks silent.
void Roriziviva_NetURLSessionManagerTaskDelegate::setupProgressForTask(plat::net::URLSessionTask& task) {
    uploadProgress->setTotalUnitCount(task.countOfBytesExpectedToSend());
    downloadProgress->setTotalUnitCount(task.countOfBytesExpectedToReceive());
    // The handlers hold the task weakly because a caller may keep a progress object longer than
    // the task. Cancelling, pausing or resuming then does nothing once the task is gone.
    std::weak_ptr<plat::net::URLSessionTask> weakTask = task.shared_from_this();
    for (const auto& progress : {uploadProgress, downloadProgress}) {
        progress->setCancellable(true);
        progress->setCancellationHandler([weakTask] {
            if (auto t = weakTask.lock())
                t->cancel();
        });
        progress->setPausable(true);
        progress->setPausingHandler([weakTask] {
            if (auto t = weakTask.lock())
                t->suspend();
        });
        progress->setResumingHandler([weakTask] {
            if (auto t = weakTask.lock())
                t->resume();
        });
    }
    // The transport may still be inside an observer while the delegate is detached: the
    // observers hold the progress objects themselves and the delegate only weakly.
    std::shared_ptr<NetProgress> upload = uploadProgress, download = downloadProgress;
    // The returned token is kept so that cleanUpProgressForTask can remove this observer. Both the
    // counters and the totals go through the setters, so a total learned late also recomputes the
    // fraction.
    counterObserver_ = task.addCounterObserver([upload, download](plat::net::URLSessionTask&,
                                                                  plat::net::URLSessionTask::Counter counter,
                                                                  int64_t value) {
        using C = plat::net::URLSessionTask::Counter;
        switch (counter) {
        case C::BytesReceived:
            download->setCompletedUnitCount(value);
            break;
        case C::BytesExpectedToReceive:
            download->setTotalUnitCount(value);
            break;
        case C::BytesSent:
            upload->setCompletedUnitCount(value);
            break;
        case C::BytesExpectedToSend:
            upload->setTotalUnitCount(value);
            break;
        }
    });
    // The delegate owns the progress objects and they own these observers, so a strong reference
    // here would form a cycle and keep the delegate alive.
    std::weak_ptr<Roriziviva_NetURLSessionManagerTaskDelegate> self = weak_from_this();
    downloadProgress->setFractionObserver([self](NetProgress& p) {
        if (auto delegate = self.lock(); delegate && delegate->downloadProgressBlock)
            delegate->downloadProgressBlock(p);
    });
    uploadProgress->setFractionObserver([self](NetProgress& p) {
        if (auto delegate = self.lock(); delegate && delegate->uploadProgressBlock)
            delegate->uploadProgressBlock(p);
    });
}

void Roriziviva_NetURLSessionManagerTaskDelegate::cleanUpProgressForTask(plat::net::URLSessionTask& task) {
    // A token of 0 means no observer is registered, which makes a second call harmless to the
    // task. Clearing the fraction observers stops later notifications, but one that changed() has
    // already copied can still run.
    if (counterObserver_)
        task.removeCounterObserver(counterObserver_);
    counterObserver_ = 0;
    downloadProgress->setFractionObserver(nullptr);
    uploadProgress->setFractionObserver(nullptr);
}

void Roriziviva_NetURLSessionManagerTaskDelegate::didReceiveData(const std::string& bytes) {
    // Once completion has taken the buffer it is nullopt, and bytes arriving after that are
    // dropped.
    if (mutableData_)
        mutableData_->append(bytes);
}

void Roriziviva_NetURLSessionManagerTaskDelegate::didFinishDownloadingToURL(plat::net::URLSession& session,
                                                                            plat::net::URLSessionTask& task,
                                                                            const std::string& location) {
    downloadFileURL.reset();
    if (downloadTaskDidFinishDownloading) {
        // The caller may answer with a file URL or a plain path. When no path can be extracted
        // from the answer, the string is used as it stands.
        if (std::optional<std::string> url = downloadTaskDidFinishDownloading(session, task, location))
            downloadFileURL = RZNetFilePathFromURL(*url).value_or(*url);
    }
    // Without a destination the file is left at its temporary location, and downloadFileURL stays
    // empty, so completion does not treat the task as a moved download.
    if (!downloadFileURL)
        return;
    plat::Error moveError;
    if (!RZNetMoveItem(location, *downloadFileURL, &moveError)) {
        plat::Value info = plat::Value::object();
        for (const auto& [key, value] : moveError.userInfo)
            info[key] = value;
        plat::NotificationCenter::defaultCenter().post(RZNetDownloadFileManagerErrorNotification, &task,
                                                       info);
    }
}

void Roriziviva_NetURLSessionManagerTaskDelegate::didCompleteWithError(
    plat::net::URLSessionTask& task, const std::optional<plat::Error>& taskError) {
    // The manager's settings are read once, up front. If the manager has gone, there is no
    // serializer and the default queue and group apply, but the completion handler is still
    // called.
    const std::optional<RZNetCompletionSettings> settings = RZNetCompletionSettingsOf(manager.lock());
    const std::shared_ptr<NetURLResponseSerialization> serializer =
        settings ? settings->responseSerializer : nullptr;
    // Shared by the later closures and written without a lock: each stage finishes its writes
    // before it queues the next one, so no two stages touch it together.
    auto userInfo = std::make_shared<plat::Value>(plat::Value::object());
    (*userInfo)[RZNetTaskCompleteResponseSerializerKey] = serializerName(serializer.get());

    std::string data;
    const bool hadData = mutableData_.has_value();
    if (hadData) {
        // The bytes are moved out rather than copied, and the reset marks the buffer as finished
        // for didReceiveData.
        data = std::move(*mutableData_);
        mutableData_.reset();
    }
    // A moved download is described by its path; the collected bytes are reported only when there
    // is no such path.
    if (downloadFileURL)
        (*userInfo)[RZNetTaskCompleteAssetPathKey] = *downloadFileURL;
    else if (hadData)
        (*userInfo)[RZNetTaskCompleteResponseDataKey] = plat::makeData(data.data(), data.size());

    std::shared_ptr<plat::DispatchQueue> queueOwner = settings ? settings->completionQueue : nullptr;
    std::shared_ptr<plat::DispatchGroup> groupOwner = settings ? settings->completionGroup : nullptr;
    std::shared_ptr<plat::net::URLSessionTask> taskRef = task.shared_from_this();
    std::shared_ptr<const plat::net::URLResponse> response = task.response();
    // Copied, like the task and response references, so that the queued work never needs the
    // delegate, which may be destroyed before it runs.
    CompletionHandler handler = completionHandler;

    // Hands the outcome over on the completion queue inside the group, then tells everyone
    // on the main queue.
    auto deliver = [queueOwner, groupOwner, taskRef, response, handler,
                    userInfo](std::any object, std::optional<plat::Error> error) {
        plat::DispatchQueue& queue = queueOwner ? *queueOwner : plat::DispatchQueue::main();
        plat::DispatchGroup& group = groupOwner ? *groupOwner : RZNetSessionManagerCompletionGroup();
        // The group entry covers the handler, so waiting on the group waits for the handler. The
        // notification is queued from inside this block after the handler returns, and is not
        // itself part of the group.
        queue.async(group, [taskRef, response, handler, userInfo, object = std::move(object),
                            error = std::move(error)] {
            if (handler)
                handler(response, object, error);
            plat::DispatchQueue::main().async([taskRef, userInfo] {
                plat::NotificationCenter::defaultCenter().post(RZNetTaskCompleteNotification, taskRef.get(),
                                                               *userInfo);
            });
        });
    };

    if (taskError) {
        (*userInfo)[RZNetTaskCompleteErrorKey] = errorValue(*taskError);
        // A failed task skips serialization and delivers an empty object. Bytes received before
        // the failure are still in the user info.
        deliver(std::any(), taskError);
        return;
    }
    // A local copy for the closure, so the processing queue does not read a member of the
    // delegate.
    const std::optional<std::string> fileURL = downloadFileURL;
    RZNetSessionManagerProcessingQueue().async(
        [serializer, response, data = std::move(data), fileURL, userInfo, deliver] {
            std::any object;
            ResponseError serializationError;
            if (serializer)
                object = serializer->responseObjectForResponse(response.get(), data, &serializationError);
            // For a download the location replaces whatever the serializer produced. The
            // serializer has still run by then, so its verdict on the response is kept and the
            // handler can receive both a location and an error.
            if (fileURL)
                object = NetFileURL{*fileURL};
            if (object.has_value())
                (*userInfo)[RZNetTaskCompleteSerializedResponseKey] = responseObjectValue(object);
            // Recorded before the next statement moves the error away.
            if (serializationError)
                (*userInfo)[RZNetTaskCompleteErrorKey] = errorValue(*serializationError);
            deliver(std::move(object), std::move(serializationError));
        });
}

} // namespace ads
