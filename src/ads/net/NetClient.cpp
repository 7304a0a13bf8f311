/*
 * Turns a file URL into a local path and raises the error of a failed precondition, logging its
 * text first.
 */
#include "ads/net/NetClient.h"

#include <stdexcept>

#include "platform/Log.h"
#include "platform/net/URL.h"

namespace ads {

std::optional<std::string> RZNetFilePathFromURL(const std::string& url) {
    // Returned without percent-decoding, so "/a%20b" stays "/a%20b".
    if (!url.empty() && url.front() == '/')
        return url;
    if (url.rfind("file://", 0) != 0)
        return std::nullopt;
    const std::string rest = url.substr(7);
    const size_t slash = rest.find('/');
    if (slash == std::string::npos)
        return std::nullopt;
    const std::string host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost")
        return std::nullopt;
    return plat::net::URL::percentDecode(rest.substr(slash));
}

void RZNetParameterAssertionFailed(const char* condition) {
    const std::string message = std::string("Invalid parameter not satisfying: ") + condition;
    plat::log(message);
    throw std::invalid_argument(message);
}

} // namespace ads
