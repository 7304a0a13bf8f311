#pragma once
// The partner-callback controller. Events that may trigger callbacks arrive here; the callbacks
// the stored configuration names for them are filled from their templates (values placed in a
// URL are percent-escaped, so a value cannot change the URL's shape), staged with the callback
// report manager, which keeps every attempt as one record on disk, and fired. Failures are retried
// after 90 s, 270 s, ... up to the configured number of firings or 3 days, whichever comes first;
// a retry waiting when the process ends is fired at the next start, as is an attempt staged and
// never fired. It also asks for a new configuration when none valid is stored or the
// advertising-tracking setting changes. One shared controller; any thread. Firings run on the
// controller's queue, outcomes on the HTTP layer's thread.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/NotificationCenter.h"
#include "platform/Value.h"

namespace plat {
class DispatchQueue;
}

namespace analytics {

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
    static std::shared_ptr<ReduvoPulseEventController> existingInstance(); // never makes one
    // Cancels the configuration request in flight and drops the controller.
    static void cleanup();

    static std::string pulseEventEnumToString(int event);
    static int pulseEventStringToEnum(const std::string& name);

    ReduvoPulseEventController();
    ~ReduvoPulseEventController();

    // Stages the callbacks of one event and, with `fire`, fires them. False when callbacks were
    // staged but could not be written (they are staged in memory only). An event that comes while
    // the stored configuration cannot be read waits in memory, in order, for the configuration:
    // its next read or the answer to its request (stageHeld).
    bool processEvent(const std::string& name, const plat::Value& params, bool fire = true);
    // Stages and fires the events held for the configuration, now that one is known.
    void stageHeld();
    size_t heldCount() const;
    void updatePulseForAdTracking();
    void makePulseRequest();
    // Drops expired settings; asks for new ones unless valid settings with callbacks are stored.
    // True when a request was asked for.
    bool applyRefreshRule();

    // Fires the staged attempts, on the controller's queue.
    void fireAllConfigUrls();
    // Fires one staged or waiting attempt, here and now.
    void asyncInvokeURLWithParams(const std::string& attemptKey);
    // Fires the staged attempts and the retries waiting, on the controller's queue.
    void firePendingUrls();
    void firePendingUrlsOnNetworkAvailability();

    // Requests of this process in flight.
    size_t inFlightCount() const;
    bool isInFlight(const std::string& attemptKey) const;
    // Waits for the firings queued so far, then at most `seconds` (real time) for the requests
    // in flight; true when none is left.
    bool waitForFirings(double seconds);

    void appWillBackground();
    void appWillResume();
    void networkStatusChanged();

private:
    struct Delegate;
    enum class Outcome { Success, Failure, Cancel };
    void registerForNotifications();
    bool isCurrent() const; // still the shared controller
    void recordOutcome(const std::string& key, Outcome outcome, int32_t status, int32_t redirects,
                       const std::optional<std::string>& body);
    // Fires the attempts the report manager names, on the controller's queue.
    void fireOnQueue(bool retries);
    // A retry timer: fires the attempt unless it is gone or fired meanwhile.
    void setTimerToFireUrlWithInvokeInfo(const std::string& attemptKey, double delay);
    void setInFlight(const std::string& key, bool inFlight);
    // The staging of one event against the stored configuration, as of `now`.
    bool stage(const std::string& name, const plat::Value& params, double now);
    void stageHeldLocked();

    struct Held {
        std::string name;
        plat::Value params;
        double at = 0; // when it came: its invocation's moment
    };
    mutable std::mutex heldMutex_; // also keeps the held events ahead of those that follow
    std::vector<Held> held_;
    bool heldFullSaid_ = false;

    std::unique_ptr<plat::DispatchQueue> queue_;
    std::shared_ptr<Delegate> delegate_;
    mutable std::mutex inFlightMutex_;
    std::condition_variable inFlightChanged_;
    std::set<std::string> inFlight_;
    std::vector<plat::NotificationCenter::Token> observers_;
};

} // namespace analytics
