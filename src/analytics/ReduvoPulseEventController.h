#pragma once
// The partner-callback controller. Events that may trigger callbacks arrive here; the callbacks
// the stored configuration names for them are filled from their templates (values placed in a
// URL are percent-escaped, so a value cannot change the URL's shape), staged, and fired. Each
// unfinished attempt is kept in the pending callback map, so it survives restarts and network
// loss; failures are retried after 30 s, 90 s, 270 s, ... up to the configured number of firings or 3
// days, whichever comes first; every outcome goes to the callback report manager. It also asks
// for a new configuration when none valid is stored or the advertising-tracking setting changes.
// One shared controller; any thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/NotificationCenter.h"
#include "platform/ValueFwd.h"

namespace analytics {

class ReduvoPulseCallbackAttemptInfo;
class ReduvoPulseSettings;

class ReduvoPulseEventController : public std::enable_shared_from_this<ReduvoPulseEventController> {
public:
    enum PulseEvent : int { kUnknown = 0, kSessionStart = 1, kSessionEnd = 2, kAppInstall = 3 };
    static constexpr double kExpirationSeconds = 259200; // 3 days
    static constexpr int32_t kFirstRepeatDuration = 30;
    static constexpr const char* kPlaceholderPattern = "%?\\{([A-Za-z0-9_])*\\}";
    static constexpr const char* kSessionStartKey = "sessionStartTimeForPulse";
    static constexpr const char* kSessionEndKey = "sessionEndTimeForPulse";
    static constexpr const char* kEventLogIdKey = "eventLogId";

    static std::shared_ptr<ReduvoPulseEventController> sharedInstance();
    // Cancels the configuration request in flight and drops the controller.
    static void cleanup();

    static std::string pulseEventEnumToString(int event);
    static int pulseEventStringToEnum(const std::string& name);
    // The pending map's key of an attempt.
    static std::string attemptHash(const ReduvoPulseCallbackAttemptInfo& attempt);

    ReduvoPulseEventController();
    ~ReduvoPulseEventController();

    // Stages the callbacks of one event and fires them.
    void processEvent(const std::string& name, const plat::Value& params);
    void updatePulseForAdTracking();
    void makePulseRequest();
    // Drops expired settings; asks for new ones unless valid settings with callbacks are stored.
    // True when a request was asked for.
    bool applyRefreshRule();

    void fireAllConfigUrls();
    void asyncInvokeURLWithParams(const std::shared_ptr<ReduvoPulseCallbackAttemptInfo>& attempt);
    void firePendingUrls();
    void firePendingUrlsOnNetworkAvailability();

    // Requests of this process in flight. The stored attempts never say so: after a restart
    // every kept attempt may be fired again.
    size_t inFlightCount() const;

    void appWillBackground();
    void appWillResume();
    void networkStatusChanged();

private:
    struct Delegate;
    enum class Outcome { Success, Failure, Cancel };
    void registerForNotifications();
    void recordOutcome(const std::string& hash, Outcome outcome, int32_t status, int32_t redirects,
                       const std::optional<std::string>& body);
    // Inside a barrier of the pending map: keeps a failed attempt and schedules its retry, or
    // drops it once expired.
    void manageUrlStorage(plat::Value& map, const std::string& hash,
                          const std::shared_ptr<ReduvoPulseCallbackAttemptInfo>& attempt);
    // A retry: fires the attempt kept under `hash` unless it is gone or in flight.
    void fireStored(const std::string& hash);
    void setTimerToFireUrlWithInvokeInfo(const std::shared_ptr<ReduvoPulseCallbackAttemptInfo>& attempt,
                                         double delay);
    // Inside a barrier of the pending map: marks, stores and sends one attempt.
    void fireInMap(plat::Value& map, const std::shared_ptr<ReduvoPulseCallbackAttemptInfo>& attempt);

    void setInFlight(const std::string& hash, bool inFlight);
    bool isInFlight(const std::string& hash) const;

    std::shared_ptr<Delegate> delegate_;
    mutable std::mutex inFlightMutex_;
    std::set<std::string> inFlight_;
    std::vector<plat::NotificationCenter::Token> observers_;
};

} // namespace analytics
