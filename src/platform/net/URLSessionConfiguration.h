#pragma once
// How a session behaves: timeouts and the slowest transfer it accepts, connections per host,
// headers added to every request, the cache policy and the cap on what a data task may hold in
// memory.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/net/URLRequest.h"

namespace plat::net {

struct URLSessionConfiguration {
    static URLSessionConfiguration defaultSessionConfiguration() { return {}; }
    static URLSessionConfiguration ephemeralSessionConfiguration() { return {}; }
    static URLSessionConfiguration backgroundSessionConfiguration(std::string identifier) {
        URLSessionConfiguration c;
        c.identifier = std::move(identifier);
        return c;
    }

    std::optional<std::string> identifier;        // set for background configurations
    double timeoutIntervalForRequest = 60.0;      // seconds without a byte moving
    double timeoutIntervalForResource = 604800.0; // whole task, 7 days
    // A transfer whose answer, once begun, moves fewer than lowSpeedLimit bytes a second on
    // average over lowSpeedTime seconds fails with URLErrorTimedOut: a server trickling a byte
    // now and then never lets the request's own time-out run out. 0 in either: no such bound.
    int64_t lowSpeedLimit = 0;
    double lowSpeedTime = 0;
    int HTTPMaximumConnectionsPerHost = 6;
    bool allowsCellularAccess = true;
    URLRequestCachePolicy requestCachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy;
    NetworkServiceType networkServiceType = NetworkServiceType::Default;
    HTTPHeaders HTTPAdditionalHeaders; // a request's own field of the same name wins
    bool HTTPShouldSetCookies = true;
    bool HTTPShouldUsePipelining = false;
    // Whether responses may be kept in a URL cache. Sessions keep no cache of their own, so
    // every request goes to the server whatever this says.
    bool usesURLCache = true;
    // A data task whose body grows beyond this fails with URLErrorDataLengthExceedsMaximum
    // instead of filling memory. Downloads go to disk and are not capped.
    int64_t maximumDataTaskBodyBytes = int64_t(64) << 20;

    bool operator==(const URLSessionConfiguration& other) const = default;
};

} // namespace plat::net
