/*
 * The setters only store a value and return the same builder, so the last value given wins;
 * nothing reaches the Reduvo facade until build() passes the stored values on.
 */
#include "analytics/ReduvoSessionBuilder.h"

#include <algorithm>
#include <limits>

#include "analytics/Reduvo.h"

namespace analytics {

ReduvoSessionBuilder& ReduvoSessionBuilder::withAppVersion(const std::string& version) {
    appVersion_ = version;
    return *this;
}
ReduvoSessionBuilder& ReduvoSessionBuilder::withCrashReporting(bool enabled) {
    crashReportingEnabled_ = enabled;
    return *this;
}
// The flag, not the number, tells build() to pass this on, so zero and negative values count as
// set.
ReduvoSessionBuilder& ReduvoSessionBuilder::withSessionContinueSeconds(int64_t seconds) {
    sessionContinueSeconds_ = seconds;
    sessionContinueSecondsSet_ = true;
    return *this;
}
ReduvoSessionBuilder& ReduvoSessionBuilder::withLogLevel(int32_t level) {
    logLevel_ = level;
    return *this;
}
ReduvoSessionBuilder& ReduvoSessionBuilder::withShowErrorInLog(bool enabled) {
    showErrorsInLog_ = enabled;
    return *this;
}
ReduvoSessionBuilder& ReduvoSessionBuilder::withIAPReportingEnabled(bool enabled) {
    enablePaymentTransactionLogging_ = enabled;
    return *this;
}

// Switches and log level are passed even when never set: an untouched builder sends level 1 and
// false for each switch.
void ReduvoSessionBuilder::build() {
    if (appVersion_)
        Reduvo::setAppVersion(*appVersion_);
    Reduvo::setShowErrorInLogEnabled(showErrorsInLog_);
    Reduvo::setLogLevel(logLevel_);
    if (sessionContinueSecondsSet_) {
        // The store keeps 32 bits: a larger value is held at the largest, not wrapped.
        constexpr int64_t kMax = std::numeric_limits<int32_t>::max(),
                          kMin = std::numeric_limits<int32_t>::min();
        // Clamping before the cast turns 3000000000 into 2147483647; the cast alone would give
        // -1294967296.
        Reduvo::setSessionContinueSeconds(int32_t(std::clamp(sessionContinueSeconds_, kMin, kMax)));
    }
    Reduvo::setIAPReportingEnabled(enablePaymentTransactionLogging_);
    Reduvo::setCrashReportingEnabled(crashReportingEnabled_);
}

} // namespace analytics
