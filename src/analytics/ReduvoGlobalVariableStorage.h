#pragma once
// The analytics client's one store of agent-wide settings, identity and cross-session state.
// Most values live in memory for the life of the process (the facade sets them again after a
// restart); six live in the persistent globals map so that they survive restarts, and the store
// triggers the saving of all five persistent maps. It also keeps the session properties and
// origins the facade records. The facade calls it on its caller's thread, the session on the
// session queue, the uploaders on theirs: every accessor is safe from any thread, and the
// dictionaries and arrays are handed out as copies, so a report being built never sees one
// half-changed.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ValueFwd.h"

namespace plat {
class Timer;
}
namespace crash {
class ReduvoCrashReporter;
}

namespace analytics {

// The last location the facade was given.
struct ReduvoLocation {
    double latitude = 0, longitude = 0;
    double horizontalAccuracy = 0, verticalAccuracy = 0;
};

class ReduvoGlobalVariableStorage {
public:
    // Archive file stems of the five persistent maps.
    static constexpr const char* kGlobalsStem = "reduvoPropertiesData";
    static constexpr const char* kCookiesStem = "reduvoCkData";
    static constexpr const char* kUrlsStem = "reduvoPersistentUrlsData";
    static constexpr const char* kPulseUrlsStem = "reduvoPersistenPulseUrlsData";
    static constexpr const char* kPulsePrepUrlsStem = "reduvoPersistenPulsePrepUrlsData";
    static constexpr const char* kAgentVersion = "194";
    // Keys of the persisted settings in the globals map.
    static constexpr const char* kMaxBitRateKbpsKey = "maxBitRateKbps";
    static constexpr const char* kAppInstallProcessDoneKey = "appInstallProcessDone";
    static constexpr const char* kGuidAsIDKey = "guidAsIDForSessionReports";
    static constexpr const char* kAnalyticsEnabledKey = "analyticsEnabled";
    static constexpr const char* kLogLevelKey = "logLevel";
    static constexpr const char* kAdTrackingKey = "isAdTrackingEnabled";
    // The stored remote configuration (its archived form) and the limit it may carry.
    static constexpr const char* kPulseSettingsKey = "pulseSettings";
    static constexpr const char* kPulseAnalyticsKey = "analytics";
    static constexpr const char* kMaxSessionPropertiesKey = "max_session_properties";
    static constexpr int32_t kDefaultMaxBitRateKbps = 500;
    static constexpr int32_t kMaxSessionProperties = 20;
    static constexpr int32_t kMaxOriginSets = 10;
    // Origin entries.
    static constexpr const char* kOriginNameKey = "originName";
    static constexpr const char* kOriginParametersKey = "parameters";
    static constexpr const char* kOriginVersionKey = "reduvoOriginVersion";
    static constexpr const char* kMoPubOriginName = "Reduvo_Mopub_iOS";

    static std::shared_ptr<ReduvoGlobalVariableStorage> sharedInstance();
    // Drops the store; the next sharedInstance() builds one with the defaults.
    static void cleanup();

    ReduvoGlobalVariableStorage();
    ~ReduvoGlobalVariableStorage();
    ReduvoGlobalVariableStorage(const ReduvoGlobalVariableStorage&) = delete;
    ReduvoGlobalVariableStorage& operator=(const ReduvoGlobalVariableStorage&) = delete;

    // Persistent map files: "<agent folder>/.<stem><API key hash>_194.archive", created holding an
    // empty dictionary when missing. nullopt when no name can be formed.
    static std::optional<std::string> getPersistentFilePath(const std::string& stem);
    static std::optional<std::string> persistentGlobalsFilePath();
    static std::optional<std::string> persistentCookiesFilePath();
    static std::optional<std::string> persistentUrlsFilePath();
    static std::optional<std::string> persistentPulseUrlsFilePath();
    static std::optional<std::string> persistentPulsePrepUrlsFilePath();
    // The file names' hash of the stored API key: FNV-1a, stable across runs and builds; 0
    // without a key.
    static int32_t apiKeyHash(const std::optional<std::string>& apiKey);

    // Queues the archiving of the five maps (cookies, globals, URLs, callback URLs, prepared
    // callback URLs) and returns before they are written.
    void savePersistentGlobalsToDisk();

    // Settings kept in the persistent globals map.
    int32_t maxBitRateKbps() const; // 500 when absent or below 1
    void setMaxBitRateKbps(int32_t value);
    bool appInstallProcessDone() const;
    void setAppInstallProcessDone(bool done);
    std::optional<std::string> guidAsIDForSessionReports() const;
    void setGuidAsIDForSessionReports(const std::optional<std::string>& guid); // nullopt removes it
    bool analyticsEnabled() const;
    int32_t logLevel() const;
    bool lastAdTrackingEnabledSetting() const; // stores YES when absent
    void setLastAdTrackingEnabledSetting(bool enabled);

    // Recording.
    void recordSessionProperties(const plat::Value& properties);
    void recordOrigin(const std::string& name, const std::string& version, const plat::Value& parameters);
    bool isMoPubIntegration() const;
    void resetLaunchOptions();
    void removePendingUrlTimers();
    void addPendingUrlTimer(std::shared_ptr<plat::Timer> timer);

    // Spaces (U+0020 only) are removed.
    void setApiKey(const std::string& apiKey);
    std::optional<std::string> apiKey() const;
    std::optional<std::string> appVersion() const;
    void setAppVersion(const std::optional<std::string>& version);
    std::optional<double> pauseTime() const; // dates: seconds since 1970
    void setPauseTime(std::optional<double> date);
    std::optional<double> lastPageViewDate() const;
    void setLastPageViewDate(std::optional<double> date);
    std::optional<std::string> userID() const;
    void setUserID(const std::optional<std::string>& userID);
    std::optional<std::string> gender() const;
    void setGender(const std::optional<std::string>& gender);
    std::optional<std::string> sessionOriginName() const;
    void setSessionOriginName(const std::optional<std::string>& name);
    std::optional<std::string> deepLinkName() const;
    void setDeepLinkName(const std::optional<std::string>& name);
    plat::Value sessionParameters() const; // a dictionary, or null once cleared
    void setSessionParameters(const plat::Value& parameters);
    plat::Value launchOptions() const;
    void setLaunchOptions(const plat::Value& options);
    std::optional<ReduvoLocation> location() const;
    void setLocation(const std::optional<ReduvoLocation>& location);
    std::shared_ptr<crash::ReduvoCrashReporter> reduvoCrashReporter() const;
    void setReduvoCrashReporter(std::shared_ptr<crash::ReduvoCrashReporter> reporter);
    plat::Value originSets() const;
    std::vector<std::shared_ptr<plat::Timer>> pendingUrlTimers() const;
    std::optional<double> lastPulseReportTime() const;
    void setLastPulseReportTime(std::optional<double> date);
    std::optional<std::string> savedResponseUrl() const;
    void setSavedResponseUrl(const std::optional<std::string>& url);

    // Plain values.
    std::atomic<int32_t> pauseSecondsBeforeStartingNewSession{10};
    std::atomic<bool> sessionReportsOnCloseEnabled{true};
    std::atomic<bool> sessionReportsOnPauseEnabled{true};
    std::atomic<bool> backgroundSessionEnabled{false};
    std::atomic<bool> crashReportingEnabled{false};
    std::atomic<bool> eventLoggingEnabled{true};
    std::atomic<bool> udidEnabled{true};
    std::atomic<int32_t> appApplicationState{-1};
    std::atomic<int32_t> age{-1};
    std::atomic<bool> hasSessionOriginName{false};
    std::atomic<bool> hasDeepLinkName{false};
    std::atomic<bool> optOutSessionPending{false};
    std::atomic<bool> pulseMonitoringEnabled{false};
    std::atomic<bool> pulseRequestPending{false};
    // The install's first start is in the keychain (read, or stored by this process): only then
    // is the install reported, since a first start made later would ask for it again.
    std::atomic<bool> installFirstStartKept{false};
    std::atomic<bool> startSessionCalled{false};
    std::atomic<int64_t> adsFetchCount{0};
    std::atomic<int64_t> adRequestsCount{0};
    std::atomic<int64_t> adsReturnedCount{0};
    std::atomic<int64_t> adsReadyCount{0};
    std::atomic<int64_t> adsImpressionFiredCount{0};

private:
    int32_t sessionPropertiesLimit() const;

    mutable std::mutex mutex_; // the object-valued settings
    std::mutex saveMutex_;
    std::optional<std::string> apiKey_, appVersion_, userID_, gender_, sessionOriginName_, deepLinkName_,
        savedResponseUrl_;
    std::optional<double> pauseTime_, lastPageViewDate_, lastPulseReportTime_;
    std::unique_ptr<plat::Value> sessionParameters_, launchOptions_, originSets_;
    std::optional<ReduvoLocation> location_;
    std::shared_ptr<crash::ReduvoCrashReporter> reduvoCrashReporter_;
    mutable std::mutex timersMutex_;
    std::vector<std::shared_ptr<plat::Timer>> pendingUrlTimers_;
};

} // namespace analytics
