/*
 * Sits between the game and the analytics client: session and event calls go straight on to the
 * client, and the event calls also leave one log line each. The client's URLs are process-wide
 * settings, not state of an object here, which is why the service set-up and the exit are static.
 * Set-up comes first, then the session, then the events, and finish last.
 */
#include "AnalyticsLink.h"

#include <chrono>
#include <cstdlib>

#include "analytics/Reduvo.h"
#include "analytics/upload/ReduvoNetworkUtil.h"
#include "platform/Log.h"
#include "platform/Value.h"

namespace app {

namespace {
std::string dump(const plat::Value* parameters) { return parameters ? parameters->dump() : std::string("none"); }
} // namespace

bool AnalyticsLink::setServiceBaseURL(const std::string& base, std::string* error) {
    // All three URLs are derived before one is set, so a refused base leaves the client's URLs as
    // they were.
    auto urls = analytics::ReduvoNetworkUtil::serviceURLsForBase(base);
    if (!urls) {
        if (error)
            *error = "not an http or https URL: '" + base + "'";
        return false;
    }
    analytics::Reduvo::setServerURL(urls->report);
    analytics::Reduvo::setPulseServerURL(urls->configuration);
    analytics::Reduvo::setPulseCBServerURL(urls->callbackReport);
    return true;
}

void AnalyticsLink::applyServiceFromEnvironment() {
    const char* base = std::getenv(kServiceEnvironmentVariable);
    // Only an unset variable leaves the client's own URLs in place; one that is set but empty goes
    // on to be checked like any other value.
    if (!base)
        return;
    std::string error;
    if (setServiceBaseURL(base, &error)) {
        plat::logf(plat::LogLevel::Info, "analytics: service at %s", base);
        return;
    }
    // A mistyped service is no reason to report to the vendor's: no service at all, and the
    // reports stay stored for a start that names one right.
    analytics::Reduvo::setServerURL("");
    analytics::Reduvo::setPulseServerURL("");
    analytics::Reduvo::setPulseCBServerURL("");
    plat::logf("analytics: %s %s; nothing is sent", kServiceEnvironmentVariable, error.c_str());
}

void AnalyticsLink::finish() {
    // A steady clock, so a change of the system time during the exit cannot distort the logged
    // duration.
    const auto began = std::chrono::steady_clock::now();
    analytics::Reduvo::finishForExit(kExitGraceSeconds);
    plat::logf(plat::LogLevel::Info, "analytics: finished for exit in %.3f s",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
}

void AnalyticsLink::startSession(const std::string& apiKey) { analytics::Reduvo::startSession(apiKey); }

void AnalyticsLink::trackEvent(const std::string& name, const plat::Value* parameters) {
    // The status goes no further than the log: the game's interface returns nothing, so a refused
    // event shows only there.
    const int status = analytics::Reduvo::logEvent(name, parameters);
    plat::logf(plat::LogLevel::Info, "analytics: event %s %s -> %d", name.c_str(), dump(parameters).c_str(), status);
}

void AnalyticsLink::trackTimedEventStart(const std::string& name) {
    const int status = analytics::Reduvo::logEventTimed(name, true);
    plat::logf(plat::LogLevel::Info, "analytics: timed event start %s -> %d", name.c_str(), status);
}

void AnalyticsLink::trackTimedEventEnd(const std::string& name, const plat::Value* parameters) {
    analytics::Reduvo::endTimedEvent(name, parameters);
    plat::logf(plat::LogLevel::Info, "analytics: timed event end %s %s", name.c_str(), dump(parameters).c_str());
}

} // namespace app
