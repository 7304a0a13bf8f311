#pragma once
// One HTTP attempt of a partner callback: what was requested, when, and how it ended. The
// callback controller fills it as the request starts and ends; the callback report manager files
// copies of it and writes its binary form into the callback report. Archived into the pending
// callback map and the report archive; `beingFired` is never archived, so a request that was in
// flight when the process ended is tried again. Not locked: one owner at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/ValueFwd.h"

namespace plat {
struct Error;
}

namespace analytics {

class ReduvoPulseCallbackAttemptInfo {
public:
    static constexpr const char* kClassName = "ReduvoPulseCallbackAttemptInfo";
    enum RequestState : int32_t { kNotEnded = 0, kSucceeded = 1, kCancelled = 2, kFailed = 4 };
    enum LogSendState : int32_t { kNotReported = 0, kWritten = 1, kHandedOver = 2 };

    ReduvoPulseCallbackAttemptInfo();
    ~ReduvoPulseCallbackAttemptInfo();
    ReduvoPulseCallbackAttemptInfo(const ReduvoPulseCallbackAttemptInfo&);
    ReduvoPulseCallbackAttemptInfo& operator=(const ReduvoPulseCallbackAttemptInfo&);
    std::shared_ptr<ReduvoPulseCallbackAttemptInfo> copy() const;

    std::string invokeId;
    int64_t callbackId = 0;
    int64_t attemptNumber = 0;
    double rzSessionId = 0;      // milliseconds since 1970
    int64_t rzSessionOffset = 0; // milliseconds
    bool finalAttempt = false;
    int32_t httpStatus = 0;
    int32_t requestState = kNotEnded;
    std::optional<std::string> responseBody;
    int64_t redirectsCount = 0;
    double duration = 0; // seconds
    int32_t logSendState = kNotReported;
    std::string substitutedUrl;
    std::optional<std::string> body;
    std::unique_ptr<plat::Value> headers; // strings to strings, or none
    int64_t eventOccuranceId = 1;
    std::unique_ptr<plat::Value> params;
    double creationTime = 0; // seconds since 1970
    bool beingFired = false;
    int32_t repeatDuration = 30;
    int32_t method = 0;
    std::optional<double> expiration; // seconds since 1970

    // A number of the records written as an integer: truncated, clamped to 64 bits, NaN as 0.
    static int64_t wholeNumber(double value);

    // The binary form inside a callback report; marks the attempt as written.
    std::string data();

    plat::Value encodeWithCoder() const;
    // nullptr and *error for a damaged archive.
    static std::shared_ptr<ReduvoPulseCallbackAttemptInfo> initWithCoder(const plat::Value& archive,
                                                                         plat::Error* error = nullptr);
};

} // namespace analytics
