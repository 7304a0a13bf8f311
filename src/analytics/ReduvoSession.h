#pragma once
// One analytics session: what it records within its limits (events counted per name and kept in
// its log, timed events, errors, page views, location, user properties, device facts), its life
// cycle (pause, resume, finish, end, archive), its storage (the current-session archive, an
// append-only journal of the events logged since that archive, the saved reports) and its binary
// report (body and envelope). Everything runs on the session queue of ReduvoImpl; the two
// counters the controller's forecast reads are atomics.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analytics/ReduvoEventJournal.h"
#include "analytics/ReduvoPreCacheEventManager.h"
#include "analytics/ReduvoReportSender.h"
#include "analytics/ReduvoWatchConnectivity.h"
#include "platform/ValueFwd.h"

namespace crash {
class ReduvoCrashReporter;
}

namespace analytics {

class ReduvoEvent;
class ReduvoError;
class ReduvoTransaction;

class ReduvoSession : public ReduvoSessionReportDelegate,
                      public ReduvoWatchConnectivityDelegate,
                      public std::enable_shared_from_this<ReduvoSession> {
public:
    static constexpr int32_t kSerializationVersion = 9;
    static constexpr const char* kClassName = "ReduvoSession";
    static constexpr const char* kSessionStartedNotification = "ReduvoSessionStarted";
    enum Status : int32_t {
        NotRecorded = 0,
        Recorded = 1,
        NamesExhausted = 2,
        TooManyParameters = 3,
        LogFull = 4,
        Cached = 5,
        AnalyticsDisabled = 6
    };

    // Files of the agent folder, named by the stored API key's hash.
    static std::string currentSessionFilePath();
    static std::string journalFilePath();
    static std::string sessionsFilePath();
    // The first-launch date of older installs; a file at the old location is moved here first.
    static std::string initialTimestampFilePath();
    static std::string oldInitialTimestampFilePathUptilAgentVersion109();
    static std::string getAgentVersion() { return "194"; }
    static std::string getReduvoVersion() { return "7.10.0"; }
    static std::string getAgentVersionWithBuild() { return "Reduvo_iOS_194_7.10.0"; }

    // A new session, after taking up a former one left on disk (with a pending crash report
    // attached when crash reporting is on) and recording the cached events.
    static std::shared_ptr<ReduvoSession> sessionWithApiKey(const std::string& apiKey, double startTime,
                                                            ReduvoPreCacheEventManager::Log& cached);
    // The session that replaces this one after a long pause, with its pending events.
    std::shared_ptr<ReduvoSession> sessionWithNewEventsWithApiKey(const std::string& apiKey,
                                                                  double startTime);

    ReduvoSession(std::string apiKey, std::optional<std::string> appVersion, double startTime);
    ~ReduvoSession();

    // Recording.
    int32_t recordEvent(const std::string& name, const plat::Value* parameters, bool timed,
                        std::shared_ptr<ReduvoTransaction> transaction = nullptr);
    // An event the controller wrote to the journal on the caller's thread: recorded with the
    // time it was logged, and not written again.
    int32_t recordJournalledEvent(const ReduvoEventJournal::Entry& entry);
    int32_t putEventIntoLog(const std::shared_ptr<ReduvoEvent>& event);
    void endTimedEvent(const std::string& name, const plat::Value* parameters);
    void endTimedEvents();
    void recordError(const std::string& errorId, const std::string& message,
                     const std::string& exceptionString, int32_t errorType,
                     const std::optional<std::string>& liveReport);
    // A page view seen at `at` (seconds since 1970), counted when more than 0.3 s after the last.
    void maybeIncrementPageView(double at);
    void setLatitude(double latitude, double longitude, float horizontalAccuracy, float verticalAccuracy);
    void setUserID(const std::optional<std::string>& userID);
    void setGenderAsString(const std::optional<std::string>& gender);
    void setAgeInYears(int32_t years);
    void setEventLoggingEnabled(bool v);
    void setSessionReportsOnCloseEnabled(bool v);
    void setSessionReportsOnPauseEnabled(bool v);
    void setCrashReportingEnabled(bool v);
    void getSessionParametersAtPhase(int32_t phase, int64_t callSite);
    // Copies the settings store's session properties, as the report carries them.
    void takeSessionProperties();

    // Life cycle.
    void pauseSession();
    void markSessionAsResuming();
    void resumeSession();
    void finishSession();
    void endSession();
    void archiveSession();
    void sendSessionsToServerForCreateSession();
    // True when this session's report (with `includeCurrent`) was noted, whatever became of the
    // hand-over: its logs are then empty.
    bool sendSessionsToServerIncludingCurrentSession(bool includeCurrent);
    void resetSessionData();
    void resetEventLogs(bool save = true);
    bool isPaused() const { return pauseTime_.has_value(); }
    int64_t sessionLength() const;

    // Report.
    std::optional<std::string> data();
    // The envelope around stored bodies; nullopt without any device identifier. The change flags
    // it carries are remembered only once commitChangeFlags() is called after a successful upload.
    std::optional<std::string> dataForSessions(const std::vector<std::string>& bodies) override;
    static void commitChangeFlags();
    static int8_t updateIfTrackedAndChangedPropertyValue(const std::string& value, const std::string& key);

    // Storage.
    plat::Value encodeWithCoder();
    static std::shared_ptr<ReduvoSession> initWithCoder(const plat::Value& archive);
    // The archive of the session with the events journalled after it, or null. `unreadForNow`
    // tells an archive (or its journal) that stands there but cannot be read just now.
    static std::shared_ptr<ReduvoSession> loadFormerSession(bool* unreadForNow = nullptr);
    // True when the archive now holds the session as it stands.
    bool saveToDisk();
    // Whether this session's archive is on disk, for the controller's thread.
    bool hasArchiveOnDisk() const { return archived_.load(); }
    // Maps this install's journal; sessions do it when created and when taken up.
    static void openJournal();
    static void removeCurrentSessionFile();
    // The saved reports; `unreadForNow` tells a list that stands there but cannot be read just
    // now (then none are answered, and nothing may be written over it).
    static std::vector<std::string> savedSessions(bool* unreadForNow = nullptr);
    // Both false (and the list on disk as it was) when the list could not be written.
    static bool setSavedSessions(const std::vector<std::string>& reports);
    static bool addToSavedSessions(ReduvoSession& session);
    // Appends the bodies not listed already; false (the list as it was) when the list cannot be
    // read just now or written.
    static bool saveReportsForLater(const std::vector<std::string>& bodies);
    static void removeOldSessionsIfNecessary(std::vector<std::string>& reports);

    // Handing a report over. The report is noted first: the archive is rewritten with the report
    // in its hand-over list and the logs it carries emptied, in one rename. Only then does it go
    // to its next holder (the uploader, or the saved reports), which stores the same bytes once;
    // a report its holder took leaves the list. So a stop at any moment hands the same report
    // over again at the next start, never one rebuilt from events already handed over, and a
    // report its holder could not store stays in the list for a later send.
    enum class Holder { Uploader, SavedReports };
    // False (logs untouched, nothing handed over) when the note could not be written.
    bool noteReport();
    // True when the hand-over list is empty afterwards.
    bool deliverHandOvers(Holder holder);
    const std::vector<std::string>& handOverList() const { return handOver_; }
    bool ended() const { return ended_; }
    // Whether something the session holds lives in memory only: a change its journal does not
    // hold could not be saved since the last save that succeeded.
    bool hasUnsavedChanges() const { return unsaved_; }

    // A former session that cannot be taken up now (its files cannot be read, or its report not
    // put with the saved reports) is moved aside, archive and journal together, and taken up by
    // a later send or start: nothing is deleted or written over meanwhile.
    static constexpr const char* kSetAsideMarker = ".former-";
    // The journal record that opens each session (its start time), so that a session whose
    // archive could never be written is found again with its events. No event bears the name:
    // "Reduvo." is refused to the host.
    static constexpr const char* kSessionStartRecord = "Reduvo.journal.sessionStart";
    // The journal record that notes a session's end (or pause) staged with the partner callbacks
    // (its time: the end staged), so that a start taking the session up does not stage it again.
    static constexpr const char* kSessionEndRecord = "Reduvo.journal.sessionEnd";
    static bool setAsideCurrentSessionFiles();
    static void takeUpSetAsideSessions();
    // What a later start finds to report, read from the files: the saved reports, the reports
    // noted in session archives, and the sessions whose archives hold something not yet reported.
    static size_t reportsKeptOnDisk();
    // Sessions of this process whose events could not be kept when they ended.
    static size_t sessionsNotKept();
    std::optional<double> initialTimestamp();
    // The install's first-seen time kept in the keychain for `apiKey`; `startTime` when new.
    static double initialTimestampFor(const std::string& apiKey, double startTime);
    std::string installationIDForSessionReport();
    std::string installationIDAsBytes();
    void removeInstallationIDFromKeychain();

    // A paired watch: the vendor identifier and install id are offered to it at every send; its
    // delivery reports of them are not the application's business.
    void transferIDs();
    bool isReduvoUserInfo(const plat::Value& userInfo) override { return holdsReduvoIDs(userInfo); }
    static void disableWatchConnectivity();
    static void disableTransferOfReduvoInfo();

    // Figures (session queue, except the two atomics).
    int32_t distinctEventNames() const { return distinctNames_.load(); }
    int32_t loggedEventCount() const { return loggedEvents_.load(); }
    // Any thread: whether an event of this name is counted already (then it takes no new name).
    bool knowsEventName(const std::string& name) const;
    const std::string& apiKey() const { return apiKey_; }
    double startTime() const { return startTime_; }
    std::optional<double> endTime() const { return endTime_; }
    void setEndTime(std::optional<double> t) { endTime_ = t; }
    std::optional<double> pauseTime() const { return pauseTime_; }
    int64_t totalPauseIntervalMillis() const { return totalPauseIntervalMillis_; }
    const std::map<std::string, int32_t>& eventCounts() const { return eventCounts_; }
    const std::vector<std::shared_ptr<ReduvoEvent>>& eventLog() const { return eventLog_; }
    const std::vector<std::shared_ptr<ReduvoEvent>>& pendingEventLog() const { return pendingEventLog_; }
    const std::vector<std::shared_ptr<ReduvoError>>& errors() const { return errors_; }
    bool eventLogComplete() const { return eventLogComplete_; }
    int32_t totalErrorCount() const { return totalErrorCount_; }
    int32_t pageViewCount() const { return pageViewCount_; }
    int32_t gender() const { return gender_; }
    std::optional<double> age() const { return age_; }
    bool crashed() const { return crashed_; }
    const std::optional<std::string>& crashReportData() const { return crashReportData_; }
    void setCrashReportData(std::optional<std::string> d) { crashReportData_ = std::move(d); }
    double latitude() const { return latitude_; }
    double longitude() const { return longitude_; }
    float accuracy() const { return accuracy_; }
    std::string userID() const { return userID_.value_or(""); }

    // Where a crash report that cannot be read is moved, beside the reporter's file.
    static constexpr const char* kSetAsideCrashReportSuffix = ".unreadable";
    // Where a report already sent is moved when it cannot be deleted, so no start sends it again.
    static constexpr const char* kSentCrashReportSuffix = ".sent";

    // Tooling: hears the steps of a report's hand-over ("report noted" once the note is on disk,
    // "report handed over" once its holders have it, "session file removed" at a pause or an
    // end) and of taking up a crashed run's report ("crash report saved", once the session
    // carrying it is noted and before the report is purged). Tests stop a process there. Null
    // removes it.
    static void setStepObserver(std::function<void(const std::string& step)> observer);

private:
    struct Decoding {};
    explicit ReduvoSession(Decoding) {}
    // The sessions a former process journalled and could never archive (a full disk), each with
    // its events: the last one, carrying the reports of the others in its hand-over list, or null
    // when the journal holds none.
    static std::shared_ptr<ReduvoSession> sessionFromJournal(const std::string& apiKey);
    // A pending crash report with no former session: sent as a session of its own, or set aside
    // when it is no report, so that no later start finds it again. One that cannot be read just
    // now stays pending.
    static void takeUpStrayCrashReport(const std::string& apiKey);
    enum class CrashReportRead {
        Read,
        NotNow,   // the read failed for the moment (said once): the report stays pending
        Gone,     // nothing is pending any more
        SetAside, // something that is no report stood there: set aside with one line
    };
    // The pending crash report's bytes, by the rule every stored file is read by: damaged only
    // when what stands there says so.
    static CrashReportRead readPendingCrashReport(crash::ReduvoCrashReporter& reporter, std::string* report);
    // Moves the pending report out of the way of every later start ("<report>.unreadable"), with
    // one line saying why; deleted when it cannot be moved.
    static void setAsideCrashReport(crash::ReduvoCrashReporter& reporter, const std::string& why);
    // Whether one of the saved reports, of `noted` or of the reports noted in sessions moved aside
    // carries these crash report bytes: a start stopped between noting the session with the
    // report and purging it leaves both.
    static bool savedSessionCarries(const std::string& crashReport, const std::vector<std::string>& noted);
    static std::vector<std::string> reportsNotedAside();
    // The report is in a saved session: it goes, or, when it cannot be deleted, is moved aside.
    static void retireCrashReport(crash::ReduvoCrashReporter& reporter);
    void journal(const ReduvoEvent& event);
    // Saves a change the journal does not hold; when that fails the session notes that it holds
    // something in memory only.
    void keep();
    // The archive at `path`, with `journal`'s applied records, and, with `noted`, that report in
    // the hand-over list and the logs emptied (the note). True when written.
    bool saveArchive(const std::string& path, ReduvoEventJournal& journal,
                     const std::optional<std::string>& noted);
    static std::shared_ptr<ReduvoSession> loadArchive(const std::string& path, ReduvoEventJournal& journal,
                                                      const std::string& journalPath, bool* unreadForNow);
    // A former session's reports to the saved reports: its hand-over list, then its own report
    // unless it ended with nothing since. True when nothing of it is left to hand over.
    bool moveFormerReports(const std::string& path, ReduvoEventJournal& journal);
    bool holdsUnreported() const;
    int32_t applyJournalled(const ReduvoEventJournal::Entry& entry, bool replay);
    // A record of the journal that notes a step of the session rather than an event: applied
    // here (true), or an event (false).
    bool applyJournalNote(const ReduvoEventJournal::Entry& entry);
    // The partner callbacks of the session's end (or pause) at `endTime_`, staged once: noted in
    // the journal (or the archive) once staged, so that a start taking the session up leaves it.
    void stageEndCallbacks();
    // Whether the end at `endTime_` was staged already.
    bool endCallbacksStaged() const;
    void countKept();

    std::string apiKey_;
    std::optional<std::string> appVersion_;
    double startTime_ = 0;
    std::optional<double> endTime_, pauseTime_, resumeTime_, lastPartialUploadTime_, age_;
    int64_t totalPauseIntervalMillis_ = 0;
    bool backgroundSessionEnabled_ = false;
    int32_t appApplicationState_ = 0;
    bool hasSessionOriginName_ = false, hasDeepLinkName_ = false;
    std::optional<std::string> sessionOriginName_, deepLinkName_;
    std::map<std::string, std::string> sessionPropertyParams_;
    std::map<std::string, std::string> sessionParams_;
    std::map<std::string, int32_t> eventCounts_;
    std::vector<std::shared_ptr<ReduvoEvent>> eventLog_, pendingEventLog_;
    bool eventLogComplete_ = true;
    std::vector<std::shared_ptr<ReduvoError>> errors_;
    int32_t totalErrorCount_ = 0;
    double latitude_ = 0, longitude_ = 0;
    float accuracy_ = 0;
    bool truncated_ = false, crashed_ = false;
    std::optional<std::string> crashReportData_;
    std::optional<std::string> userID_;
    int32_t pageViewCount_ = 0;
    std::string locale_, timeZone_;
    int32_t gender_ = -1;
    int32_t serializationVersion_ = 0;
    bool eventLoggingEnabled_ = true, sessionReportsOnCloseEnabled_ = true,
         sessionReportsOnPauseEnabled_ = false, crashReportingEnabled_ = false;
    std::atomic<int32_t> distinctNames_{0}, loggedEvents_{0};
    mutable std::mutex namesMutex_;
    std::set<std::string> knownNames_; // the names of eventCounts_, for other threads
    std::atomic<bool> archived_{false};
    std::vector<std::string> handOver_; // noted reports not yet held by their next holder
    bool ended_ = false;                // ended, and its report noted
    std::optional<double> endStaged_;   // the end whose callbacks were staged last
    bool unsaved_ = false;              // holds a change neither its journal nor its archive holds
    bool applyingJournal_ = false, replaying_ = false;
    std::optional<double> journalledTime_;
};

} // namespace analytics
