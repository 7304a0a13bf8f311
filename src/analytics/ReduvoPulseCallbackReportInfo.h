#pragma once
// The attempts of one configured callback within one trigger invocation, as the callback report
// carries them. The callback controller and the report manager share it: every read and change of
// the attempt list holds the record's own lock. An attempt still being fired is never reported;
// reported attempts are marked, then pruned once the report is with the uploader, so each attempt
// is reported once.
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

    // The record's binary form, or nullopt when no attempt can be written (all in flight).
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
};

} // namespace analytics
