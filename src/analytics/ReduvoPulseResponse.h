#pragma once
// Decodes the configuration service's answer, the Avro binary encoding of one ConfigResponse
// record, into settings. The bytes come from the network: a body over 1 MiB is refused, and the
// whole body is first walked against the schema with every length, count, union branch and enum
// index checked against what is left, before avro-c decodes it; a body that is not exactly one
// record gives no settings. One parser per response; any thread.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace analytics {

class ReduvoPulseSettings;

class ReduvoPulseResponse {
public:
    static constexpr size_t kMaxBodyBytes = 1024 * 1024;

    ReduvoPulseResponse();
    ~ReduvoPulseResponse();
    ReduvoPulseResponse(const ReduvoPulseResponse&) = delete;
    ReduvoPulseResponse& operator=(const ReduvoPulseResponse&) = delete;

    bool initSchema();
    // Settings whose refresh and expiry times count from `nowMillis` (milliseconds since 1970),
    // or null with the reason in *why.
    std::shared_ptr<ReduvoPulseSettings> parsePulseResponse(std::string_view body, int64_t nowMillis,
                                                           std::string* why = nullptr);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace analytics
