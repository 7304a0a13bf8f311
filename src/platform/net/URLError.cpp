/*
 * Gives URL loading codes their default text and builds the Error values that carry them.
 * makeURLError uses the caller's description when there is one and otherwise asks
 * defaultDescriptionForURLError.
 */
#include "platform/net/URLError.h"

namespace plat::net {

// Takes a plain long, so values outside the enum are accepted. A code without a case here, such as
// URLErrorDNSLookupFailed, gets "unknown error", so a new code needs its own case to have its own
// text.
std::string defaultDescriptionForURLError(long code) {
    switch (code) {
    case URLErrorCancelled:
        return "cancelled";
    case URLErrorBadURL:
        return "bad URL";
    case URLErrorTimedOut:
        return "The request timed out.";
    case URLErrorUnsupportedURL:
        return "unsupported URL";
    case URLErrorCannotFindHost:
        return "A server with the specified hostname could not be found.";
    case URLErrorCannotConnectToHost:
        return "Could not connect to the server.";
    case URLErrorNetworkConnectionLost:
        return "The network connection was lost.";
    case URLErrorHTTPTooManyRedirects:
        return "too many HTTP redirects";
    case URLErrorNotConnectedToInternet:
        return "The Internet connection appears to be offline.";
    case URLErrorBadServerResponse:
        return "The server returned a response that is not HTTP.";
    case URLErrorCannotDecodeContentData:
        return "cannot decode content data";
    case URLErrorFileDoesNotExist:
        return "The file does not exist.";
    case URLErrorDataLengthExceedsMaximum:
        return "The resource exceeds the maximum size.";
    case URLErrorSecureConnectionFailed:
        return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case URLErrorServerCertificateUntrusted:
        // The adjacent literals join into one sentence; the space at the end of each piece keeps
        // the words apart.
        return "The certificate for this server is invalid. You might be connecting to a server that is "
               "pretending "
               "to be the host, which could put your confidential information at risk.";
    case URLErrorCannotCreateFile:
        return "cannot create file";
    case URLErrorCannotOpenFile:
        return "cannot open file";
    case URLErrorCannotWriteToFile:
        return "cannot write to file";
    case URLErrorCannotMoveFile:
        return "cannot move file";
    default:
        return "unknown error";
    }
}

// An empty description stands for "use the default", so a caller cannot ask for an error with no
// text.
Error makeURLError(long code, const std::string& failingURL, std::string description) {
    Error e(NSURLErrorDomain, code,
            description.empty() ? defaultDescriptionForURLError(code) : std::move(description));
    // Without a URL the key is left out altogether, so a reader of userInfo must allow for its
    // absence.
    if (!failingURL.empty())
        e.userInfo[NSErrorFailingURLStringKey] = failingURL;
    return e;
}

} // namespace plat::net
