#pragma once
// The callbacks of a session, delivered on the session's delegate queue, one at a time, in the
// order the transport saw the events. Every method has a default that does what the session
// would do without a delegate, so a delegate overrides only what it cares about. Callbacks
// that take a completion must call it exactly once (from any thread): the task waits for it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"

namespace plat::net {

class ServerTrust;
class URLSession;
class URLSessionTask;

inline constexpr const char* NSURLAuthenticationMethodServerTrust = "NSURLAuthenticationMethodServerTrust";

enum class AuthChallengeDisposition : int {
    UseCredential = 0,
    PerformDefaultHandling = 1,
    CancelAuthenticationChallenge = 2,
    RejectProtectionSpace = 3,
};

enum class ResponseDisposition : int { Cancel = 0, Allow = 1, BecomeDownload = 2 };

struct ProtectionSpace {
    std::string host;
    int port = 0;
    std::string protocol; // "https"
    std::string authenticationMethod;
    std::shared_ptr<ServerTrust> serverTrust;
};

struct AuthenticationChallenge {
    ProtectionSpace protectionSpace;
    int previousFailureCount = 0;
};

struct URLCredential {
    std::shared_ptr<ServerTrust> trust;
    static URLCredential credentialForTrust(std::shared_ptr<ServerTrust> trust) {
        return URLCredential{std::move(trust)};
    }
};

using ChallengeCompletion = std::function<void(AuthChallengeDisposition, std::optional<URLCredential>)>;

class URLSessionDelegate {
public:
    virtual ~URLSessionDelegate() = default;

    // Session events.
    virtual void didBecomeInvalidWithError(URLSession&, const std::optional<Error>&) {}
    // Server trust is the only challenge this transport raises. The default of the task-level
    // form asks the session-level form; the default there is PerformDefaultHandling, which
    // accepts exactly the trusts that evaluate as valid for the host. A refused trust ends
    // the task with URLErrorServerCertificateUntrusted.
    virtual void didReceiveChallenge(URLSession&, const AuthenticationChallenge&,
                                     ChallengeCompletion completion) {
        completion(AuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
    }

    // Task events.
    virtual void didReceiveChallenge(URLSession& session, URLSessionTask&,
                                     const AuthenticationChallenge& challenge,
                                     ChallengeCompletion completion) {
        didReceiveChallenge(session, challenge, std::move(completion));
    }
    // A 301, 302, 303, 307 or 308 with a Location: the completion gets the request to follow,
    // or nullopt to stop here (the redirect response and its body become the task's result).
    virtual void willPerformHTTPRedirection(URLSession&, URLSessionTask&, const URLResponse&,
                                            URLRequest newRequest,
                                            std::function<void(std::optional<URLRequest>)> completion) {
        completion(std::move(newRequest));
    }
    // A body stream must be sent again (a 307 or 308): the completion gets a fresh stream or
    // null, which fails the task. The default copies the original request's stream.
    virtual void needNewBodyStream(URLSession&, URLSessionTask& task,
                                   std::function<void(std::shared_ptr<InputStream>)> completion);
    virtual void didSendBodyData(URLSession&, URLSessionTask&, int64_t /*bytesSent*/,
                                 int64_t /*totalBytesSent*/, int64_t /*totalBytesExpectedToSend*/) {}
    virtual void didCompleteWithError(URLSession&, URLSessionTask&, const std::optional<Error>&) {}

    // Data task events.
    virtual void didReceiveResponse(URLSession&, URLSessionTask& /*dataTask*/, const URLResponse&,
                                    std::function<void(ResponseDisposition)> completion) {
        completion(ResponseDisposition::Allow);
    }
    // After BecomeDownload: from here on the download task carries the transfer.
    virtual void didBecomeDownloadTask(URLSession&, URLSessionTask& /*dataTask*/,
                                       URLSessionTask& /*downloadTask*/) {}
    virtual void didReceiveData(URLSession&, URLSessionTask& /*dataTask*/, const std::string& /*bytes*/) {}

    // Download task events. `location` is the path of the finished file; it is removed when
    // this returns: move it away to keep it.
    virtual void didFinishDownloadingToURL(URLSession&, URLSessionTask& /*downloadTask*/,
                                           const std::string& /*location*/) {}
    virtual void didWriteData(URLSession&, URLSessionTask& /*downloadTask*/, int64_t /*bytesWritten*/,
                              int64_t /*totalBytesWritten*/, int64_t /*totalBytesExpectedToWrite*/) {}
    virtual void didResumeAtOffset(URLSession&, URLSessionTask& /*downloadTask*/, int64_t /*fileOffset*/,
                                   int64_t /*expectedTotalBytes*/) {}
};

} // namespace plat::net
