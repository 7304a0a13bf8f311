#pragma once
// The attempts of one configured callback within one trigger invocation: every attempt from its
// staging to the acknowledgement of the report that carried it. Only ended attempts not yet handed
// over are written into a report; the numbers go on from the highest ever given, so an attempt
// keeps its number through the removal of the ones before it. Every read and change of the list
// holds the record's own lock.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analytics/ReduvoPulseCallbackAttemptInfo.h"

namespace analytics {

class ReduvoPulseCallbackReportInfo {
public:
    static constexpr const char* kClassName = "ReduvoPulseCallbackReportInfo";
    using Attempt = std::shared_ptr<ReduvoPulseCallbackAttemptInfo>;

    ReduvoPulseCallbackReportInfo() = default;
    ReduvoPulseCallbackReportInfo(std::string invokeId, int64_t callbackId);

    std::string invokeId() const;
    int64_t callbackId() const;
    std::string substitutedUrl() const;
    void setSubstitutedUrl(const std::string& url);
    std::vector<Attempt> attempts() const;
    void setAttempts(std::vector<Attempt> attempts);
    void addAttempt(Attempt attempt);
    // Files an attempt: replaces the first one with the same number, else appends.
    void fileAttempt(const Attempt& attempt);
    size_t attemptCount() const;
    // The attempt of that number, or null.
    Attempt attemptNumbered(int64_t number) const;
    // The highest number any attempt of the record had; the next attempt takes the one after.
    int64_t lastAttemptNumber() const;

    // The record's binary form, or nullopt when no attempt can be written (none ended and not yet
    // handed over).
    std::optional<std::string> data();
    bool finalAttemptMade() const;
    void setAttemptsSent();
    size_t removeSentAttempts(); // how many attempts remain

    plat::Value encodeWithCoder() const;
    static std::shared_ptr<ReduvoPulseCallbackReportInfo> initWithCoder(const plat::Value& archive,
                                                                        plat::Error* error = nullptr);
    // A new record of the same values over the same attempts.
    std::shared_ptr<ReduvoPulseCallbackReportInfo> copy() const;

private:
    mutable std::recursive_mutex mutex_;
    std::string invokeId_;
    int64_t callbackId_ = 0;
    std::string substitutedUrl_;
    std::vector<Attempt> attempts_;
    int64_t lastAttemptNumber_ = 0;
};

} // namespace analytics
