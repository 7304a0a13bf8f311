#pragma once
// After every finished request: one info line about the outcome and a debug-level tracking
// event "request_manager" describing the request (headers and body only when the server's
// configuration enables the "debug" tracking level). Overloads tell a signed API request from
// a plain one. Keeps no state; runs where the network manager completes requests (main).
#include <any>
#include <functional>
#include <string>

#include "ads/net/RZHTTPAPIRequest.h"

namespace ads {

class RZRequestLoggingHelper {
public:
    static constexpr const char* kAPISuccessLog = "RZHTTPAPIRequest URL: %s\nRequest ID: %s\nSuccess Done.";
    static constexpr const char* kURLSuccessLog = "NSURLRequest URL: %s\nSuccess Done.";
    static constexpr const char* kAPIFailureLog =
        "RZHTTPAPIRequest URL: %s\nRequest ID: %s\nRequest failed: %s";
    static constexpr const char* kURLFailureLog = "NSURLRequest URL: %s\nRequest failed: %s";
    static constexpr const char* kRequestVerboseLog = "\"request\" : %s";
    static constexpr const char* kEvent = "request_manager";
    static constexpr const char* kKingdom = "request";

    static void logSuccessOfRequest(const RZHTTPAPIRequest* request, const std::any& response);
    static void logSuccessOfRequest(const plat::net::URLRequest* request, const std::any& response);
    static void logFailureOfRequest(const RZHTTPAPIRequest* request, const plat::Error& error);
    static void logFailureOfRequest(const plat::net::URLRequest* request, const plat::Error& error);

    // Tools that show an integrator what the client sent: hears each finished signed request
    // (its path, and its error when it failed) on the main thread. Empty: none.
    using ResultObserver = std::function<void(const std::string& path, const plat::Error* error)>;
    static void setResultObserver(ResultObserver observer);

    static void rzLogRequestSuccess(const RZHTTPAPIRequest* request);
    static void rzLogRequestSuccess(const plat::net::URLRequest* request);
    static void rzLogRequestFailure(const RZHTTPAPIRequest* request, const plat::Error& error);
    static void rzLogRequestFailure(const plat::net::URLRequest* request, const plat::Error& error);

    static bool isCBRequest(const RZHTTPAPIRequest*) { return true; }
    static bool isCBRequest(const plat::net::URLRequest*) { return false; }

    // The request description (the event's meta); the response object is not described: the
    // network manager passes decoded objects, never HTTP responses.
    static plat::Value getDictionaryForLoggingWith(const plat::net::URLRequest* request,
                                                   const std::any& response);
    static plat::Value getDictionaryForLoggingWith(const RZHTTPAPIRequest* request, const std::any& response);

private:
    static plat::Value describe(const plat::net::URLRequest* request, const RZHTTPAPIRequest* apiRequest);
    static void record(const char* phylum, const plat::Value& meta);
};

} // namespace ads
