#pragma once
// The analytics session of a watch extension (an executable under ".appex/" inside an ".app"):
// a reduced phone session without pause, timed events, page views, origins or location. Its
// settings come from the extension's Info.plist. It archives itself after every recorded item
// and ends once its item count or its age reaches a threshold; its report body then goes to
// the report uploader, which runs on the same queue and asks the session for the envelope around
// the stored reports, and the next item starts a new session. A new session first sends what
// earlier sessions left stored. Recording runs on queue(); the identifiers the phone sends may
// arrive on any thread.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analytics/ReduvoReportSender.h"
#include "analytics/ReduvoWatchConnectivity.h"
#include "platform/ValueFwd.h"

namespace plat {
class DispatchQueue;
}

namespace analytics {

class ReduvoEvent;
class ReduvoError;

class ReduvoWatchSession : public ReduvoSessionReportDelegate,
                           public ReduvoWatchConnectivityDelegate,
                           public std::enable_shared_from_this<ReduvoWatchSession> {
public:
    static constexpr int32_t kSerializationVersion = 7;
    static constexpr const char* kClassName = "ReduvoWatchSession";
    static constexpr const char* kPhoneVendorIdKey = kUserInfoVendorIdKey;
    static constexpr const char* kPhoneInstallIdKey = kUserInfoInstallIdKey;
    // Info.plist entries.
    static constexpr const char* kApiKeyEntry = "Reduvo Watch API Key";
    static constexpr const char* kDebugEntry = "Reduvo Watch Debug";
    static constexpr const char* kDisableConnectivityEntry = "Reduvo Disable WatchConnectivity";
    static constexpr const char* kAppVersionEntry = "Reduvo Watch App Version";
    static constexpr const char* kUserIdEntry = "Reduvo Watch User ID";
    static constexpr const char* kEventThresholdEntry = "Reduvo Watch Event Threshold";
    static constexpr const char* kDurationThresholdEntry = "Reduvo Watch Duration Threshold";
    enum Status : int32_t { NotRecorded = 0, Recorded = 1, TooManyParameters = 3, Dropped = 4 };

    // The watch session queue; its first use sets up the report uploader on it and starts
    // watching the network.
    static plat::DispatchQueue& queue();
    static std::string getAgentVersionWithBuild() { return "Reduvo_iOS_194_7.3.0"; }
    // The current session: restored from its file, ended and dropped when expired, created when
    // missing. Null without an API key in the Info.plist.
    static std::shared_ptr<ReduvoWatchSession> currentWatchSession();
    static std::optional<std::string> infoApiKey();
    static bool loadWatchDisableWatchConnectivity();
    static std::string currentWatchSessionFilePath();
    static std::string currentWatchIDsFilePath();
    static std::string currentWatchAutoIncrementFilePath();
    // Tests: forget the session in memory (its files stay).
    static void forgetCurrentSession();

    ReduvoWatchSession(std::string apiKey, std::string appVersion, double startTime);

    // Recording, on queue(); each item is followed by finishWatchEvent().
    int32_t recordWatchEvent(const std::string& name, const plat::Value* parameters);
    int32_t recordWatchError(const std::string& errorId, const std::string& message,
                             const std::string& exceptionString, int32_t errorType);
    void finishWatchEvent();
    void finishSession();
    void endWatchSession();
    int32_t totalEventCount() const;
    bool hasWatchSessionExpired() const;
    int64_t sessionLength() const;

    // Report: the body of this session, and the envelope around stored bodies (nullopt without
    // any device identifier).
    std::optional<std::string> data();
    std::optional<std::string> dataForSessions(const std::vector<std::string>& bodies) override;
    bool sentReportSuccessful() const;

    // Identifiers from the phone.
    bool isReduvoUserInfo(const plat::Value& userInfo) override;
    bool didReceiveUserInfo(const plat::Value& userInfo) override;
    std::optional<std::string> watchIdIDFV();
    std::optional<std::string> watchIdGUID();
    void disableWatchConnectivity();

    plat::Value encodeWithCoder();
    static std::shared_ptr<ReduvoWatchSession> initWithCoder(const plat::Value& archive);
    void saveWatchSessionToDisk();
    static void clearWatchSessionOnDisk();

    const std::string& apiKey() const { return apiKey_; }
    const std::string& appVersion() const { return appVersion_; }
    std::string userID() const { return userID_.value_or(""); }
    void setUserID(std::optional<std::string> id) { userID_ = std::move(id); }
    double startTime() const { return startTime_; }
    std::optional<double> endTime() const { return endTime_; }
    const std::map<std::string, int32_t>& eventCounts() const { return eventCounts_; }
    const std::vector<std::shared_ptr<ReduvoEvent>>& eventLog() const { return eventLog_; }
    const std::vector<std::shared_ptr<ReduvoError>>& errors() const { return errors_; }
    bool eventLogComplete() const { return eventLogComplete_; }
    int32_t totalErrorCount() const { return totalErrorCount_; }
    int32_t gender() const { return gender_; }
    int32_t watchEventThreshold() const { return watchEventThreshold_; }
    int32_t watchDurationThreshold() const { return watchDurationThreshold_; }

private:
    struct Decoding {};
    explicit ReduvoWatchSession(Decoding) {}
    void resetSessionData();
    void sendSessionsToServer();
    void loadSettings();
    void loadWatchIDsFromDisk();
    void saveWatchIDsToDisk();

    std::string apiKey_, appVersion_;
    std::optional<std::string> userID_;
    int32_t serializationVersion_ = 0;
    double startTime_ = 0;
    std::optional<double> endTime_, age_;
    int64_t totalPauseIntervalMillis_ = 0;
    double latitude_ = 0, longitude_ = 0;
    float accuracy_ = 0;
    std::map<std::string, int32_t> eventCounts_;
    std::vector<std::shared_ptr<ReduvoEvent>> eventLog_;
    bool eventLogComplete_ = true;
    std::vector<std::shared_ptr<ReduvoError>> errors_;
    int32_t totalErrorCount_ = 0;
    std::map<std::string, std::string> sessionParams_;
    int32_t gender_ = -1;
    std::string locale_, timeZone_;
    int32_t watchEventThreshold_ = 10, watchDurationThreshold_ = 10;
    mutable std::mutex idsMutex_; // the phone's identifiers arrive on any thread
    std::map<std::string, std::string> watchIDs_;
    bool watchIDsLoaded_ = false;
};

} // namespace analytics
