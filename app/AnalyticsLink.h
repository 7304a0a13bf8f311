#pragma once
// The game's analytics interface on the analytics client's facade. Each call is also logged in
// one line ("analytics: event SMU_PAD {...} -> 1"), with the status the client answered.
#include "game/AppServices.h"

namespace app {

class AnalyticsLink : public game::Analytics {
public:
    static constexpr const char* kServiceEnvironmentVariable = "PINGPONG_ANALYTICS_URL";
    // Points the client's report, configuration and callback-report URLs at one service
    // ("<base>/aas.do", "<base>/sdk/v1/config", "<base>/pcr.do"); before the session starts.
    // False, with *error, for anything but an http or https URL.
    static bool setServiceBaseURL(const std::string& base, std::string* error);
    // From the environment variable when it is set; a bad value is logged and points the client
    // at no service, never at the vendor's.
    static void applyServiceFromEnvironment();
    // At exit, once the run loop has stopped (quit, window close, SIGINT or SIGTERM): ends the
    // session and lets running uploads finish for at most kExitGraceSeconds; what is still in
    // flight then stays stored for the next start. No analytics work runs after it. Logs how
    // long it took ("analytics: finished for exit in 0.412 s").
    static constexpr double kExitGraceSeconds = 2.0;
    static void finish();

    void startSession(const std::string& apiKey) override;
    void trackEvent(const std::string& name, const plat::Value* parameters) override;
    void trackTimedEventStart(const std::string& name) override;
    void trackTimedEventEnd(const std::string& name, const plat::Value* parameters) override;
};

} // namespace app
