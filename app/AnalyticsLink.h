#pragma once
// The game's analytics interface on the analytics client's facade. Each call is also logged in
// one line ("analytics: event SMU_PAD {...} -> 1"), with the status the client answered.
#include "game/AppServices.h"

namespace app {

class AnalyticsLink : public game::Analytics {
public:
    void startSession(const std::string& apiKey) override;
    void trackEvent(const std::string& name, const plat::Value* parameters) override;
    void trackTimedEventStart(const std::string& name) override;
    void trackTimedEventEnd(const std::string& name, const plat::Value* parameters) override;
};

} // namespace app
