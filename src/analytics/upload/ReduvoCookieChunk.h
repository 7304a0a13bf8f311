#pragma once
// The service's answer to an uploaded report: a chunk of type 286 holding the cookies (key and
// value pairs) the client keeps and sends back with later reports. Read apart from the sender,
// so that any bytes the service may send can be tried against it.
#include <functional>
#include <string>
#include <string_view>

namespace analytics {

struct ReduvoCookieChunk {
    using Cookie = std::function<void(const std::string& key, const std::string& value)>;
    // Hands each cookie to `cookie`, in order. False (and a log line) when the chunk is of
    // another type; true when it is a cookie chunk, even one that ends before its count (also
    // logged). A key or value that runs past the body, a key that is not text (UTF-8 without NUL), or a body
    // too short for the chunk's header throws analytics::Exception; the cookies before it have been handed
    // out.
    static bool read(std::string_view body, const Cookie& cookie);
};

} // namespace analytics
