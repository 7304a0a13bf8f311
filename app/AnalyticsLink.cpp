#include "AnalyticsLink.h"

#include <cstdlib>

#include "analytics/Reduvo.h"
#include "platform/Log.h"
#include "platform/Value.h"
#include "platform/net/URL.h"

namespace app {

namespace {
std::string dump(const plat::Value* parameters) { return parameters ? parameters->dump() : std::string("none"); }
} // namespace

bool AnalyticsLink::setServiceBaseURL(const std::string& base, std::string* error) {
    if ((base.rfind("http://", 0) != 0 && base.rfind("https://", 0) != 0) || !plat::net::URL::parse(base)) {
        if (error)
            *error = "not an http or https URL: '" + base + "'";
        return false;
    }
    std::string root = base;
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    analytics::Reduvo::setServerURL(root + "/aas.do");
    analytics::Reduvo::setPulseServerURL(root + "/sdk/v1/config");
    analytics::Reduvo::setPulseCBServerURL(root + "/pcr.do");
    return true;
}

void AnalyticsLink::applyServiceFromEnvironment() {
    const char* base = std::getenv(kServiceEnvironmentVariable);
    if (!base)
        return;
    std::string error;
    if (setServiceBaseURL(base, &error))
        plat::logf("analytics: service at %s", base);
    else
        plat::logf("analytics: %s %s; the default service stays", kServiceEnvironmentVariable, error.c_str());
}

void AnalyticsLink::startSession(const std::string& apiKey) { analytics::Reduvo::startSession(apiKey); }

void AnalyticsLink::trackEvent(const std::string& name, const plat::Value* parameters) {
    const int status = analytics::Reduvo::logEvent(name, parameters);
    plat::logf("analytics: event %s %s -> %d", name.c_str(), dump(parameters).c_str(), status);
}

void AnalyticsLink::trackTimedEventStart(const std::string& name) {
    const int status = analytics::Reduvo::logEventTimed(name, true);
    plat::logf("analytics: timed event start %s -> %d", name.c_str(), status);
}

void AnalyticsLink::trackTimedEventEnd(const std::string& name, const plat::Value* parameters) {
    analytics::Reduvo::endTimedEvent(name, parameters);
    plat::logf("analytics: timed event end %s %s", name.c_str(), dump(parameters).c_str());
}

} // namespace app
