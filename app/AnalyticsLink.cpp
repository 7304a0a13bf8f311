#include "AnalyticsLink.h"

#include "analytics/Reduvo.h"
#include "platform/Log.h"
#include "platform/Value.h"

namespace app {

namespace {
std::string dump(const plat::Value* parameters) { return parameters ? parameters->dump() : std::string("none"); }
} // namespace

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
