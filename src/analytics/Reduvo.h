#pragma once
// The analytics client's public face: class methods only. The game starts the agent once with
// its API key, logs events through it and lets the application's life-cycle notifications pause,
// resume, replace and end the session. Every call catches what the agent throws; event calls
// answer a status: 0 not recorded, 1 recorded, 2 distinct names exhausted, 3 too many
// parameters, 4 log full, 5 kept until the first session, 6 switched off remotely.
// Call from the main thread (the notifications arrive there).
#include <cstdint>
#include <optional>
#include <string>

#include "platform/ValueFwd.h"

namespace analytics {

class Reduvo {
public:
    static void startSession(const std::string& apiKey);
    static void endSession(); // waits until the session has ended
    static void pauseSession();
    static void applicationWillResignActive();
    static void applicationWillEnterForeground();
    static void applicationDidBecomeActive();
    static bool activeSessionExists();
    static std::string getSessionID(); // the session's start in ms since 1970, "" without one
    static std::string getReduvoAgentVersion();
    static void setReduvoOptOut(bool optOut);
    static bool hasUserOptedOut();
    // Drops the agent's singletons and observers; a later start begins afresh.
    static void shutdown();

    static int32_t logEvent(const std::string& name);
    static int32_t logEvent(const std::string& name, const plat::Value* parameters);
    static int32_t logEvent(const std::string& name, const plat::Value* parameters, bool timed);
    static int32_t logEventTimed(const std::string& name, bool timed); // no pre-session cache
    static void endTimedEvent(const std::string& name, const plat::Value* parameters);
    static void logError(const std::string& errorId, const std::string& message, const std::exception* exception);
    static void logPageView();
    static void setLatitude(double latitude, double longitude, double horizontalAccuracy, double verticalAccuracy);
    static void setUserID(const std::optional<std::string>& userID);
    static void setGender(const std::string& gender);
    static void setAge(int32_t age);
    static void setAppVersion(const std::string& version);
    static void addSessionOrigin(const std::string& name);
    static void sessionProperties(const plat::Value& properties);

    static void setEventLoggingEnabled(bool enabled);
    static void setSessionReportsOnCloseEnabled(bool enabled);
    static void setSessionReportsOnPauseEnabled(bool enabled);
    // Takes effect for crash capture when set before startSession.
    static void setCrashReportingEnabled(bool enabled);
    // Remote configuration and partner callbacks (off by default). Switching off also lifts a
    // remote switch-off of analytics.
    static void setPulseEnabled(bool enabled);
    static void setBackgroundSessionEnabled(bool enabled);
    static void setSessionContinueSeconds(int32_t seconds);
    static int32_t sessionContinueSeconds();
    static void setMaxSessionsSaved(int32_t count);
    static void setLogLevel(int level);
    // The service addresses: report upload, remote configuration and callback reports. Set
    // before startSession.
    static void setServerURL(const std::string& url);
    static void setPulseServerURL(const std::string& url);
    static void setPulseCBServerURL(const std::string& url);
    static void setDebugLogEnabled(bool enabled);

private:
    static void startupNetworkAndSendSession();
    static void createAndSendSession();
};

} // namespace analytics
