/*
 * Sends API calls, plain requests and file downloads through two session managers, one for the
 * JSON answers of the API and one for the other two kinds. Adding a request wraps it in a block
 * for the shared request queues; the block makes the task and resumes it when it is run, and a
 * common completion handler then gives the caller a copy of the request and logs the outcome. API
 * requests take two steps before that: they wait while the user agent is being asked for, and they
 * are signed. Reachability changes are passed on to the same queues.
 */
#include "ads/net/RZNetworkManager.h"

#include <cctype>
#include <cstdlib>

#include "ads/net/RZAPIJSONResponseSerializer.h"
#include "ads/net/RZClientContext.h"
#include "ads/net/RZHURLUtility.h"
#include "ads/net/RZLog.h"
#include "ads/net/RZRequestLoggingHelper.h"
#include "ads/net/RZRequestQueueManager.h"
#include "ads/net/RZWebImageCache.h"
#include "ads/net/Roriziviva_NetHTTPSessionManager.h"
#include "ads/net/Roriziviva_NetNetworkReachabilityManager.h"
#include "platform/DispatchQueue.h"
#include "platform/OperationQueue.h"
#include "platform/net/URL.h"
#include "platform/net/URLError.h"
#include "platform/net/URLSessionTask.h"

namespace ads {

namespace {

using CompletionHandler = Roriziviva_NetURLSessionManager::CompletionHandler;

// Runs a caller's block and the logging after it; anything they throw is tracked and the
// completion returns normally.
void guarded(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& exception) {
        RZClientContext::shared()->trackException(exception.what(), "RZNetworkManager",
                                                  RZNetworkManager::kCompletionFunction);
    } catch (...) {
        RZClientContext::shared()->trackException("unknown exception", "RZNetworkManager",
                                                  RZNetworkManager::kCompletionFunction);
    }
}

// Builds the handler for one request of either kind; `copy` knows how to duplicate that kind. The
// copy is made when the answer arrives, so the caller's block gets an object of its own and not
// the one held here.
template <typename RequestPtr, typename Success, typename Failure>
CompletionHandler completionHandler(RequestPtr request, Success success, Failure failure,
                                    std::function<RequestPtr(const RequestPtr&)> copy) {
    return [request = std::move(request), success = std::move(success), failure = std::move(failure),
            copy = std::move(copy)](std::shared_ptr<const plat::net::URLResponse> response,
                                    const std::any& responseObject, const std::optional<plat::Error>& error) {
        const RequestPtr sent = copy(request);
        // The caller's block and the log call share one try: if the block throws, the log call is
        // skipped and the exception is tracked instead.
        guarded([&] {
            // The error alone decides: with one set, success is not called even if a response and
            // an object came too, and failure is handed both.
            if (error) {
                if (failure)
                    failure(sent, response, responseObject, *error);
                RZRequestLoggingHelper::logFailureOfRequest(sent.get(), *error);
            } else {
                if (success)
                    success(sent, response, responseObject);
                RZRequestLoggingHelper::logSuccessOfRequest(sent.get(), responseObject);
            }
        });
    };
}

RZHTTPAPIRequestPtr copyAPI(const RZHTTPAPIRequestPtr& request) {
    return request->copy();
}

RZNetworkManager::URLRequestPtr copyURL(const RZNetworkManager::URLRequestPtr& request) {
    return std::make_shared<plat::net::URLRequest>(*request);
}

} // namespace

RZNetworkManager& RZNetworkManager::shared() {
    // Never released: transfers may still complete while statics are destroyed.
    static RZNetworkManager* instance = new RZNetworkManager();
    return *instance;
}

RZNetworkManager::RZNetworkManager() {
    // May report a status before the members below exist; reachabilityChanged uses none of them.
    setupReachabilityManager();
    plat::net::URLSessionConfiguration configuration =
        plat::net::URLSessionConfiguration::defaultSessionConfiguration();
    configuration.allowsCellularAccess = true;
    configuration.networkServiceType = plat::net::NetworkServiceType::Default;
    configuration.usesURLCache = false;
    configuration.requestCachePolicy = plat::net::URLRequestCachePolicy::ReloadIgnoringLocalCacheData;
    // What each answer may hold in memory, far below the transport's own cap: three hostile
    // servers at once must not take hundreds of megabytes. An API answer is a few kilobytes of
    // JSON; plain requests fetch at most an image. Videos are downloads, streamed to disk.
    configuration.maximumDataTaskBodyBytes = kMaxAPIAnswerBytes;
    // An answer trickling in (a byte now and then restarts the request's time-out) holds its
    // request, and a listed file a slot of the prefetch cycle, for no longer than this.
    configuration.lowSpeedLimit = kLowSpeedLimit;
    configuration.lowSpeedTime = kLowSpeedTime;
    rzAPISessionManager_ = std::make_shared<Roriziviva_NetHTTPSessionManager>(std::nullopt, configuration);
    rzAPISessionManager_->setResponseSerializer(std::make_shared<RZAPIJSONResponseSerializer>());
    // A refused redirect ends the request with the redirect response, which the API serializer
    // rejects: the request fails and the other server is never asked.
    rzAPISessionManager_->updateBlocks([](Roriziviva_NetURLSessionManager::Blocks& blocks) {
        blocks.taskWillPerformHTTPRedirection =
            [](plat::net::URLSession&, plat::net::URLSessionTask&, const plat::net::URLResponse& response,
               const plat::net::URLRequest& next) -> std::optional<plat::net::URLRequest> {
            // Scheme, host and port must all agree, so a redirect from http to https on the same
            // host is refused too.
            if (RZIsSameOrigin(response.url, next.url))
                return next;
            // The next address is the server's choice, so control bytes in it are escaped before
            // they reach the log.
            RZLogWarn(kRedirectRefusedLog, RZLog::escapedExcerpt(response.url).c_str(),
                      RZLog::escapedExcerpt(next.url).c_str());
            return std::nullopt;
        };
    });
    // The same configuration serves the second manager with another body limit; the cache settings
    // and the low-speed limit carry over. The redirect rule does not, as it was set on the API
    // manager itself.
    configuration.maximumDataTaskBodyBytes = RZWebImageCache::kMaxImageBytes;
    rzDefaultSessionManger_ = std::make_shared<Roriziviva_NetHTTPSessionManager>(std::nullopt, configuration);
    rzDefaultSessionManger_->setResponseSerializer(std::make_shared<Roriziviva_NetHTTPResponseSerializer>());
    // What addAPIRequest takes for sendNow when the caller does not say: normal priority.
    defaultFlush_ = false;
}

RZNetworkManager::~RZNetworkManager() = default;

void RZNetworkManager::resetForTesting() {
    // The queues come first: a block run after the loop below would start a task that the loop has
    // missed.
    RZRequestQueueManager::shared().resetForTesting();
    auto& manager = shared();
    for (const auto& sessionManager : {manager.rzAPISessionManager_, manager.rzDefaultSessionManger_})
        for (const auto& task : sessionManager->tasks())
            task->cancel();
}

// Adds the operations of the queues that are not suspended to the tasks of both sessions. With 3
// operations in a suspended main queue, 1 in a running download queue and 2 tasks, the result is 1
// + 2 = 3. An API request still waiting for the user agent is in neither place and is not counted.
size_t RZNetworkManager::requestsInFlight() {
    size_t count = 0;
    auto& queues = RZRequestQueueManager::shared();
    for (const auto& queue : {queues.mainQueue(), queues.downloadQueue()})
        if (!queue->isSuspended())
            count += queue->operationCount();
    auto& manager = shared();
    for (const auto& sessionManager : {manager.rzAPISessionManager_, manager.rzDefaultSessionManger_})
        count += sessionManager->tasks().size();
    return count;
}

// Any status other than the two tested here counts as no internet. This runs as a static function
// and must not call shared(): monitoring starts inside the constructor, and a call on that thread
// would enter the initialization of the static instance a second time.
void RZNetworkManager::reachabilityChanged(int64_t status) {
    if (status == RZNetNetworkReachabilityStatusReachableViaWWAN ||
        status == RZNetNetworkReachabilityStatusReachableViaWiFi) {
        RZLogInfo("%s", kAvailableLog);
        RZRequestQueueManager::shared().internetAvailable();
    } else {
        RZLogInfo("%s", kUnavailableLog);
        RZRequestQueueManager::shared().internetUnavailable();
    }
}

void RZNetworkManager::setupReachabilityManager() {
    reachabilityManager_ = Roriziviva_NetNetworkReachabilityManager::sharedManager();
    // Set before monitoring starts, so that the first status is not missed.
    reachabilityManager_->setReachabilityStatusChangeBlock(&RZNetworkManager::reachabilityChanged);
    reachabilityManager_->startMonitoring();
}

void RZNetworkManager::addAPIRequest(const RZHTTPAPIRequestPtr& request, APISuccess success,
                                     APIFailure failure) {
    addAPIRequest(request, std::move(success), std::move(failure), defaultFlush_);
}

void RZNetworkManager::addAPIRequest(const RZHTTPAPIRequestPtr& request, APISuccess success,
                                     APIFailure failure, bool sendNow) {
    if (!request)
        return;
    // A request carries the web user agent: while the question for it is still open (a first
    // start), the request waits for the answer (the question's own bound at most), off the
    // caller's thread, and takes it into its body before it is signed.
    if (!RZClientContext::shared()->currentUserAgent() &&
        RZHURLUtility::whenUserAgentSettled([this, request, success, failure, sendNow]() mutable {
            // The block holds `this` as a plain pointer, which relies on the shared instance never
            // being released.
            request->appendWebUserAgent();
            // The second pass makes the same test again. With the agent now known it goes on to
            // signing; after a question given up, whenUserAgentSettled returns false and the
            // request goes on without one.
            addAPIRequest(request, std::move(success), std::move(failure), sendNow);
        }))
        return;
    // The waiting block above captured copies, so success and failure are still whole here when
    // whenUserAgentSettled has returned false.
    plat::Error error;
    if (!request->signRequest(&error)) {
        // Refused before it is queued: the caller hears of it as of any other failure.
        RZHTTPAPIRequestPtr sent = request->copy();
        // Reported through the main queue and not from inside this call, so the failure block does
        // not run in the middle of the caller's own code.
        plat::DispatchQueue::main().async([sent, failure = std::move(failure), error] {
            guarded([&] {
                // Nothing was sent, so the response is null and the object is empty; a failure
                // block has to accept both.
                if (failure)
                    failure(sent, nullptr, std::any(), error);
                RZRequestLoggingHelper::logFailureOfRequest(sent.get(), error);
            });
        });
        return;
    }
    // sendNow only raises the priority; the request still goes through the queue.
    RZRequestQueueManager::shared().addBlock(
        blockWithAPIRequest(request, std::move(success), std::move(failure), rzAPISessionManager_),
        sendNow ? RZRequestQueueManager::kPriorityHigh : RZRequestQueueManager::kPriorityNormal);
}

void RZNetworkManager::addURLRequest(const plat::net::URLRequest& request, URLSuccess success,
                                     URLFailure failure, bool /*sendNow*/) {
    RZRequestQueueManager::shared().addBlock(
        blockWithURLRequest(request, std::move(success), std::move(failure), rzDefaultSessionManger_),
        RZRequestQueueManager::kPriorityNormal);
}

// `received` hears the byte count once, at completion and before success or failure. `progress`
// hears counter changes during the transfer and stops it by returning false. Either may be empty.
void RZNetworkManager::addDownloadURLRequest(const plat::net::URLRequest& request, URLSuccess success,
                                             URLFailure failure, const std::string& outputURL, int priority,
                                             int64_t maximumBytes, Received received, Progress progress) {
    RZRequestQueueManager::shared().addDownloadBlock(
        blockWithDownloadRequest(request, std::move(success), std::move(failure), outputURL,
                                 rzDefaultSessionManger_, maximumBytes, std::move(received),
                                 std::move(progress)),
        priority);
}

std::function<void()>
RZNetworkManager::blockWithAPIRequest(const RZHTTPAPIRequestPtr& request, APISuccess success,
                                      APIFailure failure,
                                      const std::shared_ptr<Roriziviva_NetHTTPSessionManager>& manager) {
    // The request is shared, not copied: a change made to it after signing would go out under the
    // earlier signature.
    return [request, success = std::move(success), failure = std::move(failure), manager] {
        // The block is not mutable, so success and failure are copied into the handler and the
        // block keeps its own.
        auto handler =
            completionHandler<RZHTTPAPIRequestPtr>(request, success, failure, std::function(copyAPI));
        const plat::net::URLRequest& sent = *request;
        if (auto task = manager->dataTaskWithRequest(sent, nullptr, nullptr, std::move(handler)))
            task->resume();
    };
}

std::function<void()>
RZNetworkManager::blockWithURLRequest(const plat::net::URLRequest& request, URLSuccess success,
                                      URLFailure failure,
                                      const std::shared_ptr<Roriziviva_NetHTTPSessionManager>& manager) {
    // The block runs after this call has returned, so the request, which came by reference, is
    // copied now. The completion handler shares this copy and keeps it alive until the answer.
    auto held = std::make_shared<plat::net::URLRequest>(request);
    return [held, success = std::move(success), failure = std::move(failure), manager] {
        auto handler = completionHandler<URLRequestPtr>(held, success, failure, std::function(copyURL));
        if (auto task = manager->dataTaskWithRequest(*held, nullptr, nullptr, std::move(handler)))
            task->resume();
    };
}

std::function<void()>
RZNetworkManager::blockWithDownloadRequest(const plat::net::URLRequest& request, URLSuccess success,
                                           URLFailure failure, const std::string& outputURL,
                                           const std::shared_ptr<Roriziviva_NetHTTPSessionManager>& manager,
                                           int64_t maximumBytes, Received received, Progress progress) {
    auto held = std::make_shared<plat::net::URLRequest>(request);
    return [held, success = std::move(success), failure = std::move(failure), outputURL, manager,
            maximumBytes, received, progress] {
        // The handler is built from the inside out. On completion the layers run in the opposite
        // order: first the warning about the size limit, then `received`, then the caller's
        // success or failure.
        CompletionHandler handler =
            completionHandler<URLRequestPtr>(held, success, failure, std::function(copyURL));
        // The task, until its completion has read its count (then let go: it holds this handler).
        auto counted = std::make_shared<std::shared_ptr<plat::net::URLSessionTask>>();
        if (received)
            handler = [handler = std::move(handler), received,
                       counted](std::shared_ptr<const plat::net::URLResponse> response,
                                const std::any& object, const std::optional<plat::Error>& error) {
                const auto task = std::exchange(*counted, nullptr);
                // This runs outside guarded: an exception from `received` would leave the handler
                // before success or failure is called.
                received(task ? task->countOfBytesReceived() : 0);
                handler(std::move(response), object, error);
            };
        if (maximumBytes > 0)
            handler = [handler = std::move(handler), url = held->url,
                       maximumBytes](std::shared_ptr<const plat::net::URLResponse> response,
                                     const std::any& object, const std::optional<plat::Error>& error) {
                // Said once, whatever the body held when it was stopped.
                if (error && error->code == plat::net::URLErrorDataLengthExceedsMaximum)
                    RZLogWarn(kDownloadStoppedLog, RZLog::escapedExcerpt(url).c_str(),
                              static_cast<long long>(maximumBytes));
                // The error of a stopped download still goes on to the failure block, as any other
                // does.
                handler(std::move(response), object, error);
            };
        // Both arguments are ignored, so the server's response has no say in where the file goes.
        auto destination = [outputURL](const std::string&, std::shared_ptr<const plat::net::URLResponse>) {
            return std::optional<std::string>(outputURL);
        };
        auto task = manager->downloadTaskWithRequest(*held, nullptr, destination, std::move(handler));
        if (!task)
            return;
        // The transport counts the body as it is decoded and stops it at the limit, so a small
        // compressed answer that swells on arrival is held to it too.
        task->setMaximumBodyBytes(maximumBytes);
        // Filled before the task is resumed, so that the completion finds it and reports its real
        // count instead of 0.
        if (received)
            *counted = task;
        // The observer is given the task as an argument and captures only `progress`, so it does
        // not make the task hold itself.
        if (progress)
            task->addCounterObserver([progress](plat::net::URLSessionTask& moved,
                                                plat::net::URLSessionTask::Counter counter, int64_t) {
                // A change of the expected size is passed on as well as received bytes, so
                // `progress` can refuse a download by its announced size.
                if (counter != plat::net::URLSessionTask::Counter::BytesReceived &&
                    counter != plat::net::URLSessionTask::Counter::BytesExpectedToReceive)
                    return;
                if (!progress(moved.countOfBytesReceived(), moved.response()))
                    moved.cancel();
            });
        // Resumed last, when the limit, the count holder and the observer are in place.
        task->resume();
    };
}

// ---- Response lookups ----

namespace {
// Gives null for an answer that is no JSON value, for one that is no object and for a missing
// name; a member that is itself null looks the same to the caller. The pointer form of any_cast
// returns null on another type, where the reference form would throw.
plat::Value lookup(const std::string& name, const std::any& responseObject) {
    const auto* object = std::any_cast<plat::Value>(&responseObject);
    if (!object || !object->is_object())
        return nullptr;
    auto it = object->find(name);
    return it != object->end() ? *it : plat::Value(nullptr);
}
} // namespace

// The value keeps the type it had in the JSON: for {"id": 7}, asking for "id" gives the number 7
// here, just as numberForName does.
plat::Value RZRequestHelper::stringForName(const std::string& name, const std::any& responseObject) {
    return lookup(name, responseObject);
}

plat::Value RZRequestHelper::numberForName(const std::string& name, const std::any& responseObject) {
    return lookup(name, responseObject);
}

std::optional<std::string> RZResponseHelper::getHeaderValueForKey(const std::string& key,
                                                                  const plat::net::URLResponse* response) {
    if (!response)
        return std::nullopt;
    // The names are compared exactly, case included, so the key must be spelled as allHeaderFields
    // has it.
    for (const auto& [name, value] : response->allHeaderFields)
        if (name == key)
            return value;
    return std::nullopt;
}

// 0 stands for a missing, unreadable or negative length as well as for a real zero, so it cannot
// be taken as proof of an empty body.
long long RZResponseHelper::getContentLengthFromResponse(const plat::net::URLResponse* response) {
    auto value = getHeaderValueForKey("Content-Length", response);
    if (!value)
        return 0;
    char* end = nullptr;
    const long long length = std::strtoll(value->c_str(), &end, 10);
    // strtoll leaves `end` at the start when it finds no digits. "1024" gives 1024, "abc" gives 0
    // by the first test and "-5" gives 0 by the second.
    return end != value->c_str() && length > 0 ? length : 0;
}

// Decides whether an API redirect is followed. An address that does not parse, or a first one
// without a host, gives false, so in doubt the redirect is refused.
bool RZIsSameOrigin(const std::string& from, const std::string& to) {
    const auto a = plat::net::URL::parse(from);
    const auto b = plat::net::URL::parse(to);
    if (!a || !b || a->host().empty())
        return false;
    auto lower = [](std::string text) {
        // tolower is defined only for unsigned char values and EOF, hence the cast for bytes from
        // 0x80 up.
        for (char& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    auto port = [](const plat::net::URL& url) {
        if (url.port() >= 0)
            return url.port();
        // An address without a port gets the default of its scheme, so https with no port and
        // https with port 443 compare equal. For other schemes a missing port is -1, which matches
        // only another missing one.
        return url.scheme() == "https" ? 443 : url.scheme() == "http" ? 80 : -1;
    };
    // Only the hosts are lowered here; the schemes are compared as the parser returns them.
    return a->scheme() == b->scheme() && lower(a->host()) == lower(b->host()) && port(*a) == port(*b);
}

} // namespace ads
