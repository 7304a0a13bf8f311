#pragma once
// What one request of the analytics client ended with: the status (0 without a response), the
// body bytes, the transport error and the header fields under lower-cased names.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/Error.h"

namespace plat::net {
struct URLResponse;
}

namespace analytics {

class ReduvoHTTPResponse {
public:
    using Headers = std::map<std::string, std::string>;

    ReduvoHTTPResponse() = default;
    // From the transport's response; without one the body stays unset and the status is 0.
    ReduvoHTTPResponse(const plat::net::URLResponse* response, std::optional<std::string> body,
                       std::optional<plat::Error> error);
    ReduvoHTTPResponse(std::optional<std::string> body, int64_t statusCode, const Headers& headers,
                       std::optional<plat::Error> error);

    int32_t statusCode() const { return statusCode_; }
    const std::optional<std::string>& body() const { return body_; }
    const std::optional<plat::Error>& error() const { return error_; }
    const Headers& headers() const { return headers_; }
    std::optional<std::string> header(const std::string& name) const; // any case

    bool isSuccess() const { return statusCode_ >= 200 && statusCode_ <= 399; }
    bool isError() const { return !isSuccess(); }
    std::string description() const;

    // A property list of status, body and headers in the agent's files; nothing sends one.
    std::optional<std::string> saveToDisk() const;
    static std::string filePath(int64_t secondsSince1970);
    static std::optional<ReduvoHTTPResponse> readFromURL(const std::string& path);

private:
    int32_t statusCode_ = 0;
    std::optional<std::string> body_;
    std::optional<plat::Error> error_;
    Headers headers_;
};

} // namespace analytics
