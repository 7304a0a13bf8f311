#pragma once
// What a server answered, as a value: the final URL, status, headers and the facts derived from
// them (MIME type, text encoding, expected length, suggested file name).
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net/URLRequest.h"

namespace plat::net {

struct URLResponse {
    // An answer whose headers hold more fields or bytes than these is refused as they arrive
    // (URLErrorBadServerResponse): no server needs more, and each one costs memory and work.
    static constexpr size_t kMaximumHeaderFields = 1000;
    static constexpr size_t kMaximumHeaderBytes = 256 * 1024;

    std::string url;
    int statusCode = 0; // HTTP status; 0 for a response that is not HTTP
    HTTPHeaders allHeaderFields;
    std::string mimeType;               // from Content-Type, lower case, without parameters
    std::string textEncodingName;       // its charset parameter, lower case, or empty
    int64_t expectedContentLength = -1; // Content-Length of an unencoded body, else -1
    std::string suggestedFilename;      // Content-Disposition, else the URL's last path component

    bool isHTTP() const { return statusCode > 0; }
    // Fills mimeType, textEncodingName, expectedContentLength and suggestedFilename from the
    // URL and headers.
    void deriveFields();
    // The platform's short English phrase for a status code ("not found" for 404).
    static std::string localizedStringForStatusCode(int statusCode);
};

} // namespace plat::net
