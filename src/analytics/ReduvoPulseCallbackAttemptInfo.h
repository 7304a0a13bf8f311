#pragma once
// One HTTP attempt of a partner callback: what was requested, when, and how it ended. Each attempt
// is one durable record in the callback report manager's archive from the moment it is numbered:
// staged (or waiting as a retry), fired (written before its request goes out), ended (its outcome,
// or, when its process ended first, no outcome heard), reported (handed to the callback-report
// uploader), and removed once the report carrying it is acknowledged. `step` says where it stands;
// `beingFired` (a request of this process in flight) is never archived. Not locked: the manager
// changes attempts under its own lock.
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
    enum Step : int32_t { kStaged = 0, kWaiting = 1, kFired = 2, kEnded = 3 };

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
    int32_t step = kStaged;

    // Ended and not yet handed over in a report.
    bool reportable() const { return step == kEnded && logSendState != kHandedOver; }
    // "<invocation>|<callback>|<number>": names the attempt in the archive and in stored reports.
    std::string key() const;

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
