#pragma once
// Start options collected in one object and applied through the facade by build(), which the
// start calls with a builder run first. Chainable setters; plain values, no lock.
#include <cstdint>
#include <optional>
#include <string>

namespace analytics {

class ReduvoSessionBuilder {
public:
    ReduvoSessionBuilder& withAppVersion(const std::string& version);
    ReduvoSessionBuilder& withCrashReporting(bool enabled);
    ReduvoSessionBuilder& withSessionContinueSeconds(int64_t seconds);
    ReduvoSessionBuilder& withLogLevel(int32_t level);
    ReduvoSessionBuilder& withShowErrorInLog(bool enabled);
    ReduvoSessionBuilder& withIAPReportingEnabled(bool enabled);
    // Applies, in order: the application version (when set), the show-errors switch, the log
    // level, the continue seconds (when set), automatic purchase reporting, crash reporting.
    void build();

    const std::optional<std::string>& appVersion() const { return appVersion_; }
    int64_t sessionContinueSeconds() const { return sessionContinueSeconds_; }
    bool sessionContinueSecondsSet() const { return sessionContinueSecondsSet_; }
    int32_t logLevel() const { return logLevel_; }
    bool showErrorsInLog() const { return showErrorsInLog_; }
    bool enablePaymentTransactionLogging() const { return enablePaymentTransactionLogging_; }
    bool crashReportingEnabled() const { return crashReportingEnabled_; }
    // Kept, not applied.
    int64_t eventCountThreshold() const { return eventCountThreshold_; }
    void setEventCountThreshold(int64_t v) { eventCountThreshold_ = v; }
    int64_t sessionReportingInterval() const { return sessionReportingInterval_; }
    void setSessionReportingInterval(int64_t v) { sessionReportingInterval_ = v; }

private:
    std::optional<std::string> appVersion_;
    int64_t sessionContinueSeconds_ = 0;
    bool sessionContinueSecondsSet_ = false;
    int32_t logLevel_ = 1;
    bool showErrorsInLog_ = false;
    bool enablePaymentTransactionLogging_ = false;
    bool crashReportingEnabled_ = false;
    int64_t eventCountThreshold_ = 0;
    int64_t sessionReportingInterval_ = 0;
};

} // namespace analytics
