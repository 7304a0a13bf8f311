/*
 * Reports the outcome of a finished request to the info log, to the event tracker and, for API
 * requests, to an observer. The logSuccess and logFailure entry points write the log line first,
 * then build a description of the request, add the error if there is one, and send the result as
 * an event. One builder serves both request kinds, and a null API pointer leaves out what only an
 * API request has. The observer is kept between calls behind a mutex.
 */
#include "ads/net/RZRequestLoggingHelper.h"

#include <mutex>

#include "ads/net/RZClientContext.h"
#include "ads/net/RZIdentity.h"
#include "ads/net/RZLog.h"

namespace ads {

namespace {

// Only a boolean true turns it on: a missing key, the number 1 or the string "true" all count as
// off.
bool debugEnabled() {
    const plat::Value levels = RZClientContext::shared()->trackingLevels();
    if (!levels.is_object())
        return false;
    auto it = levels.find("debug");
    return it != levels.end() && it->is_boolean() && it->get<bool>();
}

} // namespace

// Builds two versions side by side: tracked is returned under "request" and goes out with the
// event, while full is only for the verbose log and has headers and body whatever the debug level.
// A null request gives an empty object without a "request" key.
plat::Value RZRequestLoggingHelper::describe(const plat::net::URLRequest* request,
                                             const RZHTTPAPIRequest* apiRequest) {
    const bool debug = debugEnabled();
    plat::Value result = plat::Value::object();
    if (!request)
        return result;
    plat::Value tracked = plat::Value::object();
    plat::Value full = plat::Value::object();
    if (!request->allHTTPHeaderFields.empty()) {
        plat::Value headers = plat::Value::object();
        for (const auto& [name, value] : request->allHTTPHeaderFields)
            headers[name] = value;
        full["headers"] = headers;
        if (debug)
            tracked["headers"] = headers;
    }
    tracked["method"] = request->httpMethod;
    tracked["url"] = request->url;
    if (apiRequest) {
        full["body"] = apiRequest->body();
        if (debug)
            tracked["body"] = apiRequest->body();
        tracked["should_retry"] = apiRequest->shouldRetry();
        tracked["max_retries"] = apiRequest->retries();
        tracked["retry_count"] = apiRequest->retryCount();
        tracked["tag"] = apiRequest->tag();
    }
    result["request"] = tracked;
    // Brings method, url and the retry fields into the verbose copy; with debug on, headers and
    // body are overwritten with equal values.
    for (auto it = tracked.begin(); it != tracked.end(); ++it)
        full[it.key()] = it.value();
    // Testing the flag first spares formatting the whole description when verbose logging is off.
    if (RZLogLevel.load(std::memory_order_relaxed) & RZLogFlagVerbose)
        RZLogVerbose(kRequestVerboseLog, prettyJSONDescription(full).c_str());
    return result;
}

plat::Value RZRequestLoggingHelper::getDictionaryForLoggingWith(const plat::net::URLRequest* request,
                                                                const std::any&) {
    return describe(request, nullptr);
}

plat::Value RZRequestLoggingHelper::getDictionaryForLoggingWith(const RZHTTPAPIRequest* request,
                                                                const std::any&) {
    return describe(request, request);
}

void RZRequestLoggingHelper::record(const char* phylum, const plat::Value& meta) {
    RZClientContext::shared()->trackRequestEvent(kEvent, kKingdom, phylum, meta);
}

void RZRequestLoggingHelper::rzLogRequestSuccess(const RZHTTPAPIRequest* request) {
    if (request)
        RZLogInfo(kAPISuccessLog, RZLog::escapedExcerpt(request->url).c_str(), request->tag().c_str());
}

void RZRequestLoggingHelper::rzLogRequestSuccess(const plat::net::URLRequest* request) {
    if (request)
        RZLogInfo(kURLSuccessLog, RZLog::escapedExcerpt(request->url).c_str());
}

void RZRequestLoggingHelper::rzLogRequestFailure(const RZHTTPAPIRequest* request, const plat::Error& error) {
    if (request)
        RZLogInfo(kAPIFailureLog, RZLog::escapedExcerpt(request->url).c_str(), request->tag().c_str(),
                  RZLog::escapedExcerpt(error.localizedDescription()).c_str());
}

void RZRequestLoggingHelper::rzLogRequestFailure(const plat::net::URLRequest* request,
                                                 const plat::Error& error) {
    if (request)
        RZLogInfo(kURLFailureLog, RZLog::escapedExcerpt(request->url).c_str(),
                  RZLog::escapedExcerpt(error.localizedDescription()).c_str());
}

namespace {
std::mutex gObserverMutex;
RZRequestLoggingHelper::ResultObserver gObserver;

// Copies the observer under the lock but calls it after release, so that it can call
// setResultObserver itself without blocking on a mutex its own thread holds. An observer that has
// just been replaced may therefore still get a call already under way.
void tellObserver(const RZHTTPAPIRequest* request, const plat::Error* error) {
    RZRequestLoggingHelper::ResultObserver observer;
    {
        std::lock_guard lock(gObserverMutex);
        observer = gObserver;
    }
    if (observer && request)
        observer(request->path(), error);
}
} // namespace

void RZRequestLoggingHelper::setResultObserver(ResultObserver observer) {
    std::lock_guard lock(gObserverMutex);
    gObserver = std::move(observer);
}

void RZRequestLoggingHelper::logSuccessOfRequest(const RZHTTPAPIRequest* request, const std::any& response) {
    rzLogRequestSuccess(request);
    // A null request skips the log line and the observer but still sends an event, with an empty
    // description.
    record("success", getDictionaryForLoggingWith(request, response));
    tellObserver(request, nullptr);
}

void RZRequestLoggingHelper::logSuccessOfRequest(const plat::net::URLRequest* request,
                                                 const std::any& response) {
    rzLogRequestSuccess(request);
    record("success", getDictionaryForLoggingWith(request, response));
}

namespace {
// The two keys sit beside "request", not inside it: {"request": {...}, "error": "timed out",
// "error_code": 7}.
plat::Value withError(plat::Value meta, const plat::Error& error) {
    meta["error"] = error.localizedDescription();
    meta["error_code"] = error.code;
    return meta;
}
} // namespace

void RZRequestLoggingHelper::logFailureOfRequest(const RZHTTPAPIRequest* request, const plat::Error& error) {
    rzLogRequestFailure(request, error);
    record("failure", withError(getDictionaryForLoggingWith(request, std::any()), error));
    // The pointer leads to the caller's error, so an observer that needs the error later must copy
    // it.
    tellObserver(request, &error);
}

void RZRequestLoggingHelper::logFailureOfRequest(const plat::net::URLRequest* request,
                                                 const plat::Error& error) {
    rzLogRequestFailure(request, error);
    record("failure", withError(getDictionaryForLoggingWith(request, std::any()), error));
}

} // namespace ads
