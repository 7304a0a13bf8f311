#pragma once
// One event that fired partner callbacks, with the report record of each callback it staged.
// The callback controller fills it; the callback report manager keeps and archives it, writes it
// as one block of the callback report, and prunes what was reported. The record list is read and
// changed only under the invocation's own lock.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analytics/ReduvoPulseCallbackReportInfo.h"

namespace analytics {

class ReduvoPulseTriggerInvokeInfo {
public:
    static constexpr const char* kClassName = "ReduvoPulseTriggerInvokeInfo";
    enum TriggerType : int32_t {
        kCustomEvent = 0,
        kAppInstall = 1,
        kSessionStart = 2,
        kSessionEnd = 3,
        kCustomEventWithLogId = 4
    };
    using Report = std::shared_ptr<ReduvoPulseCallbackReportInfo>;

    std::string invokeId;
    int32_t triggerType = kCustomEvent;
    double sessionId = 0; // milliseconds since 1970
    int64_t sessionOffset = 0;
    bool includesEventTrigger = true;
    int64_t eventOccuranceId = 1;
    std::string eventName;

    std::vector<Report> callbacks() const;
    void setCallbacks(std::vector<Report> callbacks);
    void addCallback(Report report);
    Report callbackWithId(int64_t callbackId) const; // the first, or null

    // The invocation's block of the callback report, or nullopt when no record has anything to
    // report.
    std::optional<std::string> data();
    void setCBAttemptsSent();
    // Drops the reported attempts and the records left without attempts; answers the attempts
    // that remain.
    size_t removeSentCBAttempts();
    void removeCompletedCallbacks();
    size_t attemptCount() const;

    plat::Value encodeWithCoder() const;
    static std::shared_ptr<ReduvoPulseTriggerInvokeInfo> initWithCoder(const plat::Value& archive,
                                                                       plat::Error* error = nullptr);
    // The archive's keys without the record's class; its report records stay archived, having
    // no dictionary form of their own.
    plat::Value dataDictionary() const;
    static std::shared_ptr<ReduvoPulseTriggerInvokeInfo> initWithDictionary(const plat::Value& dictionary,
                                                                            plat::Error* error = nullptr);

private:
    mutable std::recursive_mutex mutex_;
    std::vector<Report> callbacks_;
};

} // namespace analytics
