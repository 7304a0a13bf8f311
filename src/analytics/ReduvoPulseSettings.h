#pragma once
// The remote configuration as the client keeps it: refresh and expiry times, the partner callback
// templates and which events fire them, the limits of callback retries and callback reports, the
// callback-report URL, a log level (kept, not applied) and the analytics switch. Stored archived
// in the persistent globals map under "pulseSettings"; never changed once stored.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/ReduvoPulseCallback.h"

namespace analytics {

class ReduvoPulseSettings {
public:
    static constexpr const char* kClassName = "ReduvoPulseSettings";
    static constexpr int64_t kDefaultRefreshSeconds = 3600;
    static constexpr int64_t kDefaultExpirationSeconds = 604800;
    static constexpr int32_t kDefaultMaxCallbackRetries = 3;
    static constexpr int32_t kDefaultMaxCallbackAttemptsPerReport = 15;
    static constexpr int64_t kDefaultMaxReportDelaySecs = 600;

    // One key of the event map: a plain event name, or a trigger with parameter conditions.
    struct EventKey {
        bool plainName = true;
        ReduvoPulseEventTrigger trigger; // eventName is the plain name
        bool operator==(const EventKey&) const = default;
    };
    struct EventEntry {
        EventKey key;
        std::vector<int64_t> callbackIds; // in response order
    };

    int64_t lastResponseTime = 0;
    int64_t nextRefreshTTL = 0; // milliseconds since 1970
    int64_t expirationTTL = 0;  // milliseconds since 1970
    std::map<int64_t, std::shared_ptr<const ReduvoPulseCallback>> callbacks; // empty: none
    std::vector<EventEntry> callbackEventsMap;                               // in response order
    int32_t maxCallbackRetries = kDefaultMaxCallbackRetries;
    int32_t maxCallbackAttemptsPerReport = kDefaultMaxCallbackAttemptsPerReport;
    int64_t maxReportDelaySecs = kDefaultMaxReportDelaySecs;
    std::optional<std::string> agentReportUrl;
    std::optional<std::string> logLevel; // the LogLevel symbol
    bool analyticsEnabled = true;
    int32_t maxSessionProperties = 10;

    // Files a callback id under a key, keeping the keys in their first order.
    void addEventCallback(const EventKey& key, int64_t callbackId);
    // The callback ids of every key that matches the event, in key order, each id once.
    std::vector<int64_t> callbackIdsForEvent(const std::string& name, const plat::Value* parameters) const;
    std::shared_ptr<const ReduvoPulseCallback> callback(int64_t id) const; // null when unknown

    plat::Value encodeWithCoder() const;
    static std::shared_ptr<ReduvoPulseSettings> initWithCoder(const plat::Value& archive,
                                                              plat::Error* error = nullptr);

    // The settings stored in the persistent globals map (a synchronous read), or null.
    static std::shared_ptr<ReduvoPulseSettings> stored();
    // Replaces the stored settings (an asynchronous write); null removes them.
    static void store(const std::shared_ptr<const ReduvoPulseSettings>& settings);
};

} // namespace analytics
