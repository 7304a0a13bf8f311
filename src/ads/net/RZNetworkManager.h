#pragma once
// Carries the ad client's API calls, the tracking URLs of web ad templates and the prefetch
// downloads. An API request is signed at once on the caller's thread, then the start of its
// transfer waits in the request queues (suspended while the network is away, send-now requests
// first). API responses are checked against their path's format; plain requests hand back the
// body bytes, downloads the file URL. Success or failure comes back on the main queue, then the
// request is logged; a block that throws is tracked and the process goes on.
// Queue from any thread.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ads/net/RZHTTPAPIRequest.h"
#include "platform/net/URLResponse.h"

namespace ads {

class Roriziviva_NetHTTPSessionManager;
class Roriziviva_NetNetworkReachabilityManager;

class RZNetworkManager {
public:
    static constexpr const char* kDownloadStoppedLog =
        "download of %s stopped: it passes the limit of %lld bytes";
    static constexpr const char* kRedirectRefusedLog =
        "refusing the redirect of an API request from %s to %s: another origin";
    using Response = std::shared_ptr<const plat::net::URLResponse>; // null: none arrived
    // (request copy, response, response object): the decoded dictionary of an API response, the
    // body bytes (std::string) of a plain request, the NetFileURL of a download.
    using APISuccess = std::function<void(const RZHTTPAPIRequestPtr&, const Response&, const std::any&)>;
    using APIFailure =
        std::function<void(const RZHTTPAPIRequestPtr&, const Response&, const std::any&, const plat::Error&)>;
    using URLRequestPtr = std::shared_ptr<plat::net::URLRequest>;
    using URLSuccess = std::function<void(const URLRequestPtr&, const Response&, const std::any&)>;
    using URLFailure =
        std::function<void(const URLRequestPtr&, const Response&, const std::any&, const plat::Error&)>;

    // The most an API answer may hold; a longer one fails with URLErrorDataLengthExceedsMaximum.
    static constexpr int64_t kMaxAPIAnswerBytes = int64_t(4) << 20;
    // The slowest answer either session takes: fewer bytes a second than this, on average over
    // that many seconds once it began, fails with URLErrorTimedOut.
    static constexpr int64_t kLowSpeedLimit = 1024;
    static constexpr double kLowSpeedTime = 30;

    static constexpr const char* kAvailableLog = "AutoRetry: Internet Status Is Available.";
    static constexpr const char* kUnavailableLog = "AutoRetry: Internet Status Is Unavailable.";
    static constexpr const char* kCompletionFunction =
        "__76-[RZNetworkManager sessionTaskCompletionHandlerWithRequest:success:failure:]_block_invoke";

    static RZNetworkManager& shared();
    // Tests: what one test left in the network layer must not answer in the next. Requests
    // still waiting in the queues are dropped, transfers under way are cancelled (their failure
    // blocks still come, on the main queue), and the queues run again even if a test left the
    // network away. Main thread, between tests.
    static void resetForTesting();
    // Tests: requests waiting in a running queue plus transfers not yet complete. Zero means
    // every answer has at least reached its session (its blocks follow on the main queue).
    static size_t requestsInFlight();
    RZNetworkManager();
    ~RZNetworkManager();
    RZNetworkManager(const RZNetworkManager&) = delete;
    RZNetworkManager& operator=(const RZNetworkManager&) = delete;

    void addAPIRequest(const RZHTTPAPIRequestPtr& request, APISuccess success, APIFailure failure);
    // A request whose body is no JSON object is not sent: the failure block gets the error. While
    // no web user agent is stored and the question for one is open, the request waits for the
    // answer (see RZHURLUtility::whenUserAgentSettled) and carries it.
    void addAPIRequest(const RZHTTPAPIRequestPtr& request, APISuccess success, APIFailure failure,
                       bool sendNow);
    // Normal priority whatever sendNow says, as the web templates' tracking URLs expect.
    void addURLRequest(const plat::net::URLRequest& request, URLSuccess success, URLFailure failure,
                       bool sendNow);
    // With maximumBytes above 0 the transfer stops, as a failure, as soon as its announced length
    // or the bytes received so far, as decoded, pass it; one warning says so. `received`, when
    // given, hears the body bytes the transfer took (written, then kept or removed) just before
    // the success or failure block, on the same queue.
    // `progress`, when given, hears the body bytes taken so far (as decoded) and the answer
    // (null before it came) each time either moves, on the transport's thread; it answers false to
    // stop the transfer, which then fails as cancelled. It must not block.
    using Received = std::function<void(int64_t bytes)>;
    using Progress = std::function<bool(int64_t received, const Response& response)>;
    void addDownloadURLRequest(const plat::net::URLRequest& request, URLSuccess success, URLFailure failure,
                               const std::string& outputURL, int priority, int64_t maximumBytes = 0,
                               Received received = nullptr, Progress progress = nullptr);

    std::function<void()>
    blockWithAPIRequest(const RZHTTPAPIRequestPtr& request, APISuccess success, APIFailure failure,
                        const std::shared_ptr<Roriziviva_NetHTTPSessionManager>& manager);
    std::function<void()>
    blockWithURLRequest(const plat::net::URLRequest& request, URLSuccess success, URLFailure failure,
                        const std::shared_ptr<Roriziviva_NetHTTPSessionManager>& manager);
    std::function<void()> blockWithDownloadRequest(
        const plat::net::URLRequest& request, URLSuccess success, URLFailure failure,
        const std::string& outputURL, const std::shared_ptr<Roriziviva_NetHTTPSessionManager>& manager,
        int64_t maximumBytes = 0, Received received = nullptr, Progress progress = nullptr);

    bool shouldRetryRequest(const RZHTTPAPIRequest& request) const { return request.shouldRetry(); }
    bool shouldRetryRequest(const plat::net::URLRequest&) const { return false; }
    void setupReachabilityManager();

    const std::shared_ptr<Roriziviva_NetNetworkReachabilityManager>& reachabilityManager() const {
        return reachabilityManager_;
    }
    const std::shared_ptr<Roriziviva_NetHTTPSessionManager>& rzAPISessionManager() const {
        return rzAPISessionManager_;
    }
    const std::shared_ptr<Roriziviva_NetHTTPSessionManager>& rzDefaultSessionManger() const {
        return rzDefaultSessionManger_;
    }
    bool defaultFlush() const { return defaultFlush_; }

    // What the monitor's status block does with each report (every report, repeats too).
    static void reachabilityChanged(int64_t status);

private:
    std::shared_ptr<Roriziviva_NetNetworkReachabilityManager> reachabilityManager_;
    std::shared_ptr<Roriziviva_NetHTTPSessionManager> rzAPISessionManager_;
    std::shared_ptr<Roriziviva_NetHTTPSessionManager> rzDefaultSessionManger_;
    bool defaultFlush_ = false;
};

class RZRequestHelper {
public:
    // The value under the key of a dictionary response; null otherwise (no type check).
    static plat::Value stringForName(const std::string& name, const std::any& responseObject);
    static plat::Value numberForName(const std::string& name, const std::any& responseObject);
};

class RZResponseHelper {
public:
    // Exactly that header name (case-sensitive), nullopt when absent.
    static std::optional<std::string> getHeaderValueForKey(const std::string& key,
                                                           const plat::net::URLResponse* response);
    static long long getContentLengthFromResponse(const plat::net::URLResponse* response); // 0 when absent
};

// Whether two URLs share their origin: scheme, host and port (a missing port is the scheme's own).
// Signed API requests follow redirects only so: a redirect elsewhere would hand the request's
// signature, app id and body to another server, and take that server's answer for the API's.
bool RZIsSameOrigin(const std::string& from, const std::string& to);

} // namespace ads
