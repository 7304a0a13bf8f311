#include "analytics/ReduvoSession.h"

#include "analytics/ReduvoPulseEventController.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "analytics/ProcessStatistics.h"
#include "analytics/ReduvoAutoIncrement.h"
#include "analytics/ReduvoError.h"
#include "analytics/ReduvoEvent.h"
#include "analytics/ReduvoEventJournal.h"
#include "analytics/ReduvoGlobalPersistentManager.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoKeychainWrapper.h"
#include "analytics/ReduvoProtocolData.h"
#include "analytics/ReduvoReportSender.h"
#include "analytics/ReduvoSessionInfo.h"
#include "analytics/ReduvoTransaction.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/ReduvoiOSUtil.h"
#include "analytics/ReportBlocks.h"
#include "analytics/SessionArchive.h"
#include "analytics/upload/ReduvoNetworkUtil.h"
#include "crash/ReduvoCrashReport.h"
#include "crash/ReduvoCrashReporter.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/KeyedArchiver.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"

namespace analytics {

namespace {

// Partner callbacks hear of the session's life and its events only while remote configuration is
// switched on: off (the default) nothing reaches the controller and nothing is requested.
void sendPulseEvent(const std::string& name, plat::Value params, double start, std::optional<double> end) {
    if (!ReduvoGlobalVariableStorage::sharedInstance()->pulseMonitoringEnabled)
        return;
    if (!params.is_object())
        params = plat::Value::object();
    params[ReduvoPulseEventController::kSessionStartKey] = plat::makeDate(start);
    params[ReduvoPulseEventController::kSessionEndKey] = plat::makeDate(end.value_or(start));
    ReduvoUtil::guarded([&] { ReduvoPulseEventController::sharedInstance()->processEvent(name, params); });
}

std::string pulseEventName(int event) {
    return ReduvoPulseEventController::pulseEventEnumToString(event);
}

} // namespace

namespace {

constexpr const char* kKeychainIdentifier = "net.reduvo.agent";
constexpr const char* kTimestampKey = "ReduvoSessionTimestampKey";
constexpr const char* kApiKeyKey = "ReduvoAPIKey";
constexpr const char* kInstallIdKey = "ReduvoSessionInstallIDKey";

double now() {
    return plat::Clock::wallTime();
}

std::string agentFile(const char* stem) {
    auto store = ReduvoGlobalVariableStorage::sharedInstance();
    char name[256];
    std::snprintf(name, sizeof name, "%s/.%s%d_%s.archive", ReduvoUtil::filePathDirectory().c_str(), stem,
                  ReduvoGlobalVariableStorage::apiKeyHash(store->apiKey()), ReduvoSessionInfo::kAgentVersion);
    return name;
}


// The change-flag digests waiting for a successful upload, key digest to value digest.
std::mutex gPendingFlagsMutex;
std::map<std::string, std::string> gPendingFlags;

std::optional<ReduvoKeychainWrapper> keychain() {
    return ReduvoKeychainWrapper::keychainWrapperWithIdentifier(kKeychainIdentifier);
}

// Journal records: 4-byte big-endian length, then the keyed archive of {seq, kind, event}.
enum JournalKind : int { JournalKept = 0, JournalCountedOnly = 1 };

} // namespace

// ---------------------------------------------------------------------------------------------
// Paths and creation

std::string ReduvoSession::currentSessionFilePath() {
    return agentFile("reduvoCurrent");
}
std::string ReduvoSession::journalFilePath() {
    return agentFile("reduvoJournal");
}
std::string ReduvoSession::sessionsFilePath() {
    return agentFile("reduvoStored");
}

ReduvoSession::ReduvoSession(std::string apiKey, std::optional<std::string> appVersion, double startTime)
    : apiKey_(std::move(apiKey)), appVersion_(std::move(appVersion)), startTime_(startTime) {
    openJournal();
    resetSessionData();
    ReduvoUtil::log(2, "ReduvoSession: Initialized session from scratch with startTime[%.3f]", startTime_);
}

ReduvoSession::~ReduvoSession() = default;

std::shared_ptr<ReduvoSession> ReduvoSession::sessionWithApiKey(const std::string& apiKey, double startTime,
                                                                ReduvoPreCacheEventManager::Log& cached) {
    auto store = ReduvoGlobalVariableStorage::sharedInstance();
    if (auto former = loadFormerSession()) {
        // Events logged while it was paused were never counted: they are reported with it rather
        // than lost.
        auto pending = std::move(former->pendingEventLog_);
        former->pendingEventLog_.clear();
        for (auto& e : pending)
            former->putEventIntoLog(e);
        auto reporter = store->reduvoCrashReporter();
        if (store->crashReportingEnabled && reporter && reporter->hasPendingCrashReport()) {
            former->crashed_ = true;
            if (auto bytes = reporter->loadPendingCrashReportData())
                former->crashReportData_ = std::string(bytes->begin(), bytes->end());
            else
                ReduvoUtil::log(2, "ReduvoSession: Could not load crash report data: %s", "unreadable");
            reporter->purgePendingCrashReport();
        }
        addToSavedSessions(*former);
        ReduvoUtil::log(2, "ReduvoSession: Add crashed former session");
        sendPulseEvent(pulseEventName(ReduvoPulseEventController::kSessionEnd),
                       {{"totalSessionBgTime", double(former->totalPauseIntervalMillis_)}}, former->startTime_,
                       former->endTime_);
    } else {
        takeUpStrayCrashReport(apiKey);
    }
    removeCurrentSessionFile();
    auto session = std::make_shared<ReduvoSession>(apiKey, store->appVersion(), startTime);
    ReduvoUtil::log(2, "ReduvoSession: Created active session with API[%s]", apiKey.c_str());
    if (!cached.empty()) {
        ReduvoUtil::log(2,
                        "ReduvoSession: Recording %ld events that were logged before the session was created",
                        long(cached.size()));
        for (const auto& e : cached)
            session->recordEvent(e.eventName, e.params.get(), e.timed);
        cached.clear();
    }
    if (store->pulseMonitoringEnabled)
        ReduvoUtil::guarded([] {
            auto controller = ReduvoPulseEventController::sharedInstance();
            if (!controller->applyRefreshRule())
                controller->updatePulseForAdTracking();
        });
    sendPulseEvent(pulseEventName(ReduvoPulseEventController::kSessionStart), plat::Value::object(), startTime,
                   std::nullopt);
    plat::NotificationCenter::defaultCenter().post(kSessionStartedNotification);
    return session;
}

void ReduvoSession::takeUpStrayCrashReport(const std::string& apiKey) {
    auto store = ReduvoGlobalVariableStorage::sharedInstance();
    auto reporter = store->reduvoCrashReporter();
    if (!store->crashReportingEnabled || !reporter || !reporter->hasPendingCrashReport())
        return;
    crash::ReporterError error;
    const auto bytes = reporter->loadPendingCrashReportData(&error);
    const auto decoded = bytes ? crash::ReduvoCrashReport::initWithData(*bytes, &error) : nullptr;
    if (!decoded) {
        // Kept for whoever looks into it, out of the way of every later start.
        const std::string path = reporter->crashReportPath();
        std::error_code ec;
        std::filesystem::rename(path, path + kSetAsideCrashReportSuffix, ec);
        if (ec)
            reporter->purgePendingCrashReport();
        ReduvoUtil::log(1, "ReduvoSession: Set aside a crash report that cannot be read: %s",
                        error.description.c_str());
        return;
    }
    // The crashed run left no session of its own: the report goes as one that ended at the crash.
    const auto crashedAt = decoded->systemInfo().timestamp();
    auto stray = std::shared_ptr<ReduvoSession>(new ReduvoSession(Decoding{}));
    stray->apiKey_ = apiKey;
    stray->appVersion_ = store->appVersion();
    stray->startTime_ = crashedAt ? double(*crashedAt) : now();
    stray->endTime_ = stray->startTime_;
    stray->locale_ = report::localeIdentifier();
    stray->timeZone_ = report::timeZoneName();
    stray->crashed_ = true;
    stray->crashReportData_ = std::string(bytes->begin(), bytes->end());
    addToSavedSessions(*stray);
    reporter->purgePendingCrashReport();
    ReduvoUtil::log(2, "ReduvoSession: Add crash report of a run without a session");
}

std::shared_ptr<ReduvoSession> ReduvoSession::sessionWithNewEventsWithApiKey(const std::string& apiKey,
                                                                             double startTime) {
    std::shared_ptr<ReduvoSession> next;
    ReduvoPreCacheEventManager::sharedInstance().processWriteSyncWithBlock(
        [&](ReduvoPreCacheEventManager::Log& log) { next = sessionWithApiKey(apiKey, startTime, log); });
    for (auto& e : pendingEventLog_) {
        e->updateID();
        next->putEventIntoLog(e);
        if (e->started() && *e->started() < next->startTime_)
            next->startTime_ = *e->started();
    }
    pendingEventLog_.clear();
    next->saveToDisk();
    return next;
}

// ---------------------------------------------------------------------------------------------
// Recording

int32_t ReduvoSession::recordEvent(const std::string& name, const plat::Value* parameters, bool timed,
                                   std::shared_ptr<ReduvoTransaction> transaction) {
    if (parameters && !parameters->is_object())
        return NotRecorded;
    if (ReduvoUtil::logLevel() >= 2)
        ReduvoUtil::log(2, "ReduvoSession: Attempting to record Event eventName[%s] with parameters[%s]",
                        name.c_str(), parameters ? parameters->dump().c_str() : "(null)");
    if (name.empty()) {
        eventLogComplete_ = false;
        ReduvoUtil::log(1, "ReduvoSession: Not logging Event eventName[%s] due to invalid eventName",
                        name.c_str());
        return NotRecorded;
    }
    if (parameters && parameters->size() > size_t(ReduvoSessionInfo::kMaxParameters)) {
        if (!transaction) {
            eventLogComplete_ = false;
            ReduvoUtil::log(1,
                            "ReduvoSession: Not logging Event eventName[%s] because event has more than %d "
                            "parameters (max allowed parameters).",
                            name.c_str(), ReduvoSessionInfo::kMaxParameters);
            return TooManyParameters;
        }
        ReduvoUtil::log(
            2, "ReduvoSession: Event eventName[%s] has more than %d parameters (max allowed parameters).",
            name.c_str(), ReduvoSessionInfo::kMaxParameters);
    }
    auto event = std::make_shared<ReduvoEvent>(name, timed, parameters, transaction);
    if (journalledTime_)
        event->setStarted(*journalledTime_);
    // Partner callbacks hear of every event made here, kept or not: held for a pause or refused
    // by a limit alike. A replay of a killed process's journal is not a new event.
    if (!replaying_ && ReduvoGlobalVariableStorage::sharedInstance()->pulseMonitoringEnabled) {
        plat::Value params = event->parameters() ? *event->parameters() : plat::Value::object();
        params[ReduvoPulseEventController::kEventLogIdKey] = event->eventLogId();
        sendPulseEvent(event->name(), std::move(params), startTime_, endTime_);
    }
    if (isPaused()) {
        pendingEventLog_.push_back(event);
        if (!replaying_)
            saveToDisk(); // the file may be gone since the pause: the whole session, not a journal line
        ReduvoUtil::log(2, "ReduvoSession: Event log for eventName[%s] put to pending", name.c_str());
        return Cached;
    }
    return putEventIntoLog(event);
}

int32_t ReduvoSession::putEventIntoLog(const std::shared_ptr<ReduvoEvent>& event) {
    auto found = eventCounts_.find(event->name());
    if (found == eventCounts_.end() && eventCounts_.size() >= size_t(ReduvoSessionInfo::kMaxEventCounts)) {
        eventLogComplete_ = false;
        return LogFull;
    }
    int32_t count = found == eventCounts_.end() ? 1 : found->second + 1;
    eventCounts_[event->name()] = count;
    ReduvoUtil::log(2, "ReduvoSession: Event count for eventName[%s] updated to count[%d]",
                    event->name().c_str(), count);
    int32_t status = LogFull;
    if (eventLog_.size() < size_t(ReduvoSessionInfo::kMaxEventLogCount) && eventLoggingEnabled_) {
        eventLog_.push_back(event);
        status = Recorded;
    } else {
        eventLogComplete_ = false;
    }
    countKept();
    journal(*event);
    if (status == Recorded && event->isRevenue()) {
        lastPartialUploadTime_ = now();
        sendSessionsToServerIncludingCurrentSession(true);
    }
    return status;
}

void ReduvoSession::countKept() {
    {
        // Names are only added between resets, so a changed count is a changed set.
        std::lock_guard lock(namesMutex_);
        if (knownNames_.size() != eventCounts_.size()) {
            knownNames_.clear();
            for (const auto& [name, count] : eventCounts_)
                knownNames_.insert(name);
        }
    }
    distinctNames_ = int32_t(eventCounts_.size());
    loggedEvents_ = int32_t(eventLog_.size());
}

bool ReduvoSession::knowsEventName(const std::string& name) const {
    std::lock_guard lock(namesMutex_);
    return knownNames_.count(name) != 0;
}

void ReduvoSession::endTimedEvent(const std::string& name, const plat::Value* parameters) {
    for (auto* log : {&eventLog_, &pendingEventLog_})
        for (auto& e : *log)
            if (e->isUnterminated() && e->name() == name) {
                e->setEnded(now());
                if (parameters && parameters->is_object())
                    e->updateParameters(*parameters);
                ReduvoUtil::log(2, "ReduvoSession: event named[%s] ended", name.c_str());
                saveToDisk(); // the end is not in the journal
                return;
            }
}

void ReduvoSession::endTimedEvents() {
    for (auto* log : {&eventLog_, &pendingEventLog_})
        for (auto& e : *log)
            if (e->isUnterminated() || e->automaticallyEnded()) {
                e->setEnded(endTime_);
                e->setAutomaticallyEnded(true);
                ReduvoUtil::log(2, "ReduvoSession: forcefully terminated event named[%s]", e->name().c_str());
            }
}

void ReduvoSession::recordError(const std::string& errorId, const std::string& message,
                                const std::string& exceptionString, int32_t errorType,
                                const std::optional<std::string>& liveReport) {
    ++totalErrorCount_;
    if (errors_.size() < size_t(ReduvoSessionInfo::kMaxErrors)) {
        auto error = ReduvoError::errorWithString(
            errorId, message, exceptionString, errorType,
            liveReport && crashReportingEnabled_ ? liveReport : std::optional<std::string>(""));
        errors_.push_back(error);
        ReduvoUtil::log(2, "ReduvoSession: Error id[%d] updated", error->errorID());
    } else {
        ReduvoUtil::log(2, "ReduvoSession: Error id[%s] not recorded", errorId.c_str());
    }
    saveToDisk();
}

void ReduvoSession::maybeIncrementPageView(double at) {
    auto store = ReduvoGlobalVariableStorage::sharedInstance();
    auto last = store->lastPageViewDate();
    if (!last || at - *last > 0.3) {
        ++pageViewCount_;
        store->setLastPageViewDate(at);
    }
}

void ReduvoSession::setLatitude(double latitude, double longitude, float h, float v) {
    latitude_ = ReduvoUtil::reduceLocationPrecision(latitude, -1);
    longitude_ = ReduvoUtil::reduceLocationPrecision(longitude, -1);
    accuracy_ = float(ReduvoUtil::reduceLocationPrecision((std::fabs(h) + std::fabs(v)) / 2.0, -1));
    truncated_ = false;
    saveToDisk();
}

void ReduvoSession::setUserID(const std::optional<std::string>& userID) {
    ReduvoUtil::log(2, "ReduvoSession: Set userID[%s]", userID ? userID->c_str() : "(null)");
    userID_ = userID;
}

void ReduvoSession::setGenderAsString(const std::optional<std::string>& gender) {
    gender_ = gender == "m" ? 1 : gender == "f" ? 0 : -1;
    ReduvoUtil::log(2, "ReduvoSession: given gender [%s], _gender = [%d]",
                    gender ? gender->c_str() : "(null)", gender_);
}

void ReduvoSession::setAgeInYears(int32_t years) {
    if (years < 1 || years > 150)
        return;
    time_t t = time_t(now());
    struct tm local {};
    localtime_r(&t, &local);
    struct tm birth {};
    birth.tm_year = local.tm_year - years;
    birth.tm_mday = 1;
    birth.tm_isdst = -1;
    age_ = double(mktime(&birth));
    ReduvoUtil::log(2, "ReduvoSession: set age to [%d-01-01]", birth.tm_year + 1900);
}

void ReduvoSession::setEventLoggingEnabled(bool v) {
    eventLoggingEnabled_ = v;
    ReduvoUtil::log(2, "ReduvoSession: Event logging enabled[%d]", v);
}
void ReduvoSession::setSessionReportsOnCloseEnabled(bool v) {
    sessionReportsOnCloseEnabled_ = v;
    ReduvoUtil::log(2, "ReduvoSession: Session reports on close enabled[%d]", v);
}
void ReduvoSession::setSessionReportsOnPauseEnabled(bool v) {
    sessionReportsOnPauseEnabled_ = v;
    ReduvoUtil::log(2, "ReduvoSession: Session reports on pause enabled[%d]", v);
}
void ReduvoSession::setCrashReportingEnabled(bool v) {
    crashReportingEnabled_ = v;
    ReduvoUtil::log(2, "ReduvoSession: Crash reporting enabled[%d]", v);
}

void ReduvoSession::getSessionParametersAtPhase(int32_t phase, int64_t callSite) {
    char text[64];
    std::snprintf(text, sizeof text, "%llu/%d", (unsigned long long)ReduvoProtocolData::milliseconds(now()),
                  int(callSite));
    sessionParams_["dbg"] = text;
    report::gatherDeviceFacts(phase, sessionParams_);
}

// ---------------------------------------------------------------------------------------------
// Life cycle

void ReduvoSession::pauseSession() {
    pauseTime_ = now();
    ReduvoUtil::log(2, "ReduvoSession: Pause session with pauseTime[%.3f]", *pauseTime_);
    finishSession();
    if (sessionReportsOnPauseEnabled_) {
        sendSessionsToServerIncludingCurrentSession(true);
        removeCurrentSessionFile(); // reported: a kill while paused leaves no former session
        archived_ = false;
    } else {
        saveToDisk();
    }
    sendPulseEvent(pulseEventName(ReduvoPulseEventController::kSessionEnd),
                   {{"totalSessionBgTime", double(totalPauseIntervalMillis_)}}, startTime_, endTime_);
    ReduvoGlobalVariableStorage::sharedInstance()->savePersistentGlobalsToDisk();
}

void ReduvoSession::markSessionAsResuming() {
    resumeTime_ = isPaused() ? std::optional<double>(now()) : std::nullopt;
}

void ReduvoSession::resumeSession() {
    if (!isPaused())
        return;
    totalPauseIntervalMillis_ += ReduvoProtocolData::timeIntervalFrom(pauseTime_, now());
    pauseTime_.reset();
    resumeTime_.reset();
    auto pending = std::move(pendingEventLog_);
    pendingEventLog_.clear();
    for (auto& e : pending)
        putEventIntoLog(e);
    saveToDisk();
    ReduvoUtil::log(2, "ReduvoSession: Resume session");
}

void ReduvoSession::finishSession() {
    endTime_ = now();
    ReduvoUtil::log(2, "ReduvoSession: Finish session with endTime[%.3f]", *endTime_);
    endTimedEvents();
    getSessionParametersAtPhase(1, 3);
    ReduvoGlobalVariableStorage::sharedInstance()->resetLaunchOptions();
}

void ReduvoSession::endSession() {
    finishSession();
    if (sessionReportsOnCloseEnabled_)
        sendSessionsToServerIncludingCurrentSession(true);
    else
        addToSavedSessions(*this);
    removeCurrentSessionFile();
    archived_ = false;
    ReduvoGlobalVariableStorage::sharedInstance()->savePersistentGlobalsToDisk();
    sendPulseEvent(pulseEventName(ReduvoPulseEventController::kSessionEnd),
                   {{"totalSessionBgTime", double(totalPauseIntervalMillis_)}}, startTime_, endTime_);
}

void ReduvoSession::archiveSession() {
    if (resumeTime_) {
        std::vector<std::shared_ptr<ReduvoEvent>> later;
        for (auto& e : pendingEventLog_) {
            if (e->started() && *e->started() < *resumeTime_)
                putEventIntoLog(e);
            else
                later.push_back(e);
        }
        pendingEventLog_ = std::move(later);
    }
    if (!sessionReportsOnPauseEnabled_ || !eventLog_.empty())
        addToSavedSessions(*this);
    else
        setSavedSessions({});
    resumeTime_.reset();
    removeCurrentSessionFile();
    archived_ = false;
}

void ReduvoSession::sendSessionsToServerForCreateSession() {
    auto store = ReduvoGlobalVariableStorage::sharedInstance();
    ReduvoUtil::log(
        2,
        "Native Debug Log: ad_fetch = %ld, ad_requests = %ld, ads_returned = %ld, ad_ready = %ld, "
        "Impression fired = %ld",
        long(store->adsFetchCount.exchange(0)), long(store->adRequestsCount.exchange(0)),
        long(store->adsReturnedCount.exchange(0)), long(store->adsReadyCount.exchange(0)),
        long(store->adsImpressionFiredCount.exchange(0)));
    sendSessionsToServerIncludingCurrentSession(true);
}

void ReduvoSession::sendSessionsToServerIncludingCurrentSession(bool includeCurrent) {
    transferIDs();
    auto store = ReduvoGlobalVariableStorage::sharedInstance();
    bool refused = ReduvoUtil::hasUserOptedOut() && !store->optOutSessionPending;
    if (!refused && store->pulseMonitoringEnabled) {
        ReduvoGlobalPersistentManager::sharedInstance()->readSync(
            ReduvoGlobalPersistentManager::Map::Globals, [&](plat::Value& map) {
                auto it = map.find(ReduvoGlobalVariableStorage::kPulseSettingsKey);
                if (it == map.end() || !it->is_object())
                    return;
                // As for recording: a configuration without its analytics entry says NO.
                auto a = it->find(ReduvoGlobalVariableStorage::kPulseAnalyticsKey);
                if (a == it->end() || !a->is_object()) {
                    refused = true;
                    return;
                }
                auto e = a->find("analytics_enabled");
                refused = e == a->end() || !e->is_boolean() || !e->get<bool>();
            });
    }
    if (refused) {
        ReduvoUtil::log(2, "ReduvoSession: User is opted out, not sending session report");
        setSavedSessions({});
        return;
    }
    ReduvoUtil::log(2, "ReduvoSession: Sending sessions to server, include current %s",
                    includeCurrent ? "YES" : "NO");
    auto reports = savedSessions();
    if (includeCurrent)
        if (auto body = data())
            reports.push_back(std::move(*body));
    store->optOutSessionPending = false;
    ReduvoReportSender::instance()->sendReports(weak_from_this(), reports);
    ReduvoUtil::log(2, "ReduvoSession: Scheduled send %lu session(s).", (unsigned long)reports.size());
    setSavedSessions({});
    resetEventLogs();
}

void ReduvoSession::resetSessionData() {
    endTime_.reset();
    deepLinkName_.reset();
    sessionOriginName_.reset();
    hasDeepLinkName_ = hasSessionOriginName_ = false;
    totalPauseIntervalMillis_ = 0;
    sessionParams_.clear();
    sessionPropertyParams_.clear();
    eventCounts_.clear();
    pendingEventLog_.clear();
    eventLog_.clear();
    errors_.clear();
    eventLogComplete_ = true;
    latitude_ = longitude_ = 0;
    accuracy_ = 0;
    crashed_ = false;
    gender_ = -1;
    age_.reset();
    pageViewCount_ = 0;
    locale_ = report::localeIdentifier();
    timeZone_ = report::timeZoneName();
    countKept();
    getSessionParametersAtPhase(0, 1);
    saveToDisk();
}

void ReduvoSession::resetEventLogs() {
    sessionParams_.clear();
    eventCounts_.clear();
    pendingEventLog_.clear();
    eventLog_.clear();
    errors_.clear();
    eventLogComplete_ = true;
    totalErrorCount_ = 0;
    pageViewCount_ = 0;
    crashReportData_.reset();
    countKept();
    getSessionParametersAtPhase(0, 2);
    saveToDisk();
}

int64_t ReduvoSession::sessionLength() const {
    return endTime_ ? ReduvoProtocolData::timeIntervalFrom(startTime_, endTime_) : -1;
}

// ---------------------------------------------------------------------------------------------
// Report

int8_t ReduvoSession::updateIfTrackedAndChangedPropertyValue(const std::string& value,
                                                             const std::string& key) {
    static const std::set<std::string> tracked = {"device.locale",  "default.timezone", "device.os.version",
                                                  "device.model.1", "boot.time",        "scr.height",
                                                  "scr.width"};
    if (!tracked.count(key))
        return 0;
    std::string salt = ReduvoUtil::getFixedSalt();
    std::string keyDigest = ReduvoUtil::md5String(key + salt);
    std::string valueDigest = ReduvoUtil::md5String(value + salt);
    bool same = false;
    ReduvoGlobalPersistentManager::sharedInstance()->readSync(
        ReduvoGlobalPersistentManager::Map::Globals, [&](plat::Value& map) {
            auto it = map.find(keyDigest);
            same = it != map.end() && it->is_string() && it->get<std::string>() == valueDigest;
        });
    if (same)
        return 2;
    // Remembered only once a report carrying it was accepted: a report lost on the way must not
    // make the next one say "unchanged".
    std::lock_guard lock(gPendingFlagsMutex);
    gPendingFlags[keyDigest] = valueDigest;
    return 1;
}

void ReduvoSession::commitChangeFlags() {
    std::map<std::string, std::string> pending;
    {
        std::lock_guard lock(gPendingFlagsMutex);
        pending.swap(gPendingFlags);
    }
    if (pending.empty())
        return;
    ReduvoGlobalPersistentManager::sharedInstance()->writeSync(ReduvoGlobalPersistentManager::Map::Globals,
                                                               [&](plat::Value& map) {
                                                                   for (const auto& [k, v] : pending)
                                                                       map[k] = v;
                                                               });
}

std::optional<std::string> ReduvoSession::data() {
    auto store = ReduvoGlobalVariableStorage::sharedInstance();
    std::string out;
    using P = ReduvoProtocolData;
    P::appendUshort(uint16_t(serializationVersion_), out);
    P::appendString(appVersion_.value_or(""), out);
    P::appendTimestamp(startTime_, out);
    P::appendLong(sessionLength(), out);
    P::appendLong(totalPauseIntervalMillis_, out);
    backgroundSessionEnabled_ = store->backgroundSessionEnabled;
    P::appendBoolean(backgroundSessionEnabled_, out);
    appApplicationState_ = store->appApplicationState;
    P::appendByte(int8_t(appApplicationState_), out);
    hasSessionOriginName_ = store->hasSessionOriginName;
    P::appendBoolean(hasSessionOriginName_, out);
    if (hasSessionOriginName_) {
        sessionOriginName_ = store->sessionOriginName();
        P::appendString(sessionOriginName_.value_or(""), out);
    }
    hasDeepLinkName_ = store->hasDeepLinkName;
    P::appendBoolean(hasDeepLinkName_, out);
    if (hasDeepLinkName_) {
        deepLinkName_ = store->deepLinkName();
        P::appendString(deepLinkName_.value_or(""), out);
    }
    // Only string values can be written: the count is of what is written.
    plat::Value properties = store->sessionParameters();
    if (properties.is_object() && !properties.empty()) {
        sessionPropertyParams_.clear();
        for (const auto& [k, v] : properties.items())
            if (v.is_string())
                sessionPropertyParams_[k] = v.get<std::string>();
    }
    P::appendUshort(uint16_t(sessionPropertyParams_.size()), out);
    for (const auto& [k, v] : sessionPropertyParams_) {
        P::appendString(k, out);
        P::appendString(v, out);
    }
    sessionParams_["device.locale"] = locale_;
    sessionParams_["default.timezone"] = timeZone_;
    report::appendPropertyPairs(sessionParams_, out);
    P::appendString(locale_, out);
    P::appendString(timeZone_, out);
    P::appendByte(int8_t(ReduvoNetworkUtil::networkStatus()), out);
    P::appendByte(ReduvoiOSUtil::canvasInLandscape() ? 2 : 1, out);
    P::appendString(userID_.value_or(""), out);
    P::appendBoolean(true, out);
    P::appendDouble(latitude_, out);
    P::appendDouble(longitude_, out);
    P::appendFloat(accuracy_, out);
    P::appendBoolean(truncated_, out);
    P::appendInt(pageViewCount_, out);
    P::appendByte(int8_t(gender_), out);
    P::appendBoolean(age_.has_value(), out);
    if (age_)
        P::appendTimestamp(*age_, out);
    report::appendEventCounts(eventCounts_, out);
    report::appendEventLog(eventLog_, startTime_, out);
    P::appendBoolean(eventLogComplete_, out);
    P::appendInt(totalErrorCount_ + (crashReportData_ ? 1 : 0), out);
    P::appendUshort(uint16_t(errors_.size() + (crashReportData_ ? 1 : 0)), out);
    uint16_t highest = 0;
    for (const auto& e : errors_) {
        e->appendToData(out);
        highest = std::max(highest, uint16_t(e->errorID()));
    }
    if (crashReportData_) {
        P::appendUshort(uint16_t(highest + 1), out);
        P::appendTimestamp(now(), out);
        P::appendString("", out);
        P::appendString("", out);
        P::appendString("", out);
        P::appendByte(3, out);
        P::appendByte(1, out);
        P::appendLargeData(*crashReportData_, out);
    }
    P::appendInt(0, out);
    P::appendUshort(0, out);
    P::appendUshort(0, out);
    P::appendUshort(0, out);
    std::vector<std::shared_ptr<ReduvoTransaction>> purchases;
    for (const auto& e : eventLog_)
        if (e->transaction())
            purchases.push_back(e->transaction());
    P::appendUshort(uint16_t(purchases.size()), out);
    for (const auto& t : purchases) {
        const std::string receipt = t->receiptData().value_or("");
        if ((receipt.size() + 1023) / 1024 > 100) {
            P::appendByte(0, out);
            P::appendLargeData("", out);
        } else {
            P::appendByte(1, out);
            P::appendLargeData(receipt, out);
        }
    }
    return out;
}

std::optional<std::string> ReduvoSession::dataForSessions(const std::vector<std::string>& bodies) {
    using P = ReduvoProtocolData;
    auto advertising = ReduvoUtil::getReduvoId();
    auto vendor = ReduvoiOSUtil::getIdentifierForVendor();
    bool withInstall = ReduvoiOSUtil::getSystemVersionAsAnInteger() <= 69999;
    if (!advertising && !vendor && !withInstall)
        return std::nullopt;
    auto store = ReduvoGlobalVariableStorage::sharedInstance();
    std::string out;
    report::appendEnvelopeHead(uint16_t(ReduvoiOSUtil::agentPlatform()), out);
    P::appendString(apiKey_, out);
    P::appendString(appVersion_.value_or(""), out);
    P::appendByte(ReduvoiOSUtil::isInWatchExtension() ? 2 : 1, out);
    report::appendIdentifiers(advertising, vendor,
                              withInstall ? std::optional(installationIDAsBytes()) : std::nullopt, out);
    P::appendBoolean(ReduvoReportSender::instance()->everSentReportSuccessfully(), out);
    P::appendBoolean(ReduvoUtil::isAdTrackingEnabled(), out);
    P::appendTimestamp(initialTimestamp(), out);
    P::appendTimestamp(startTime_, out);
    std::map<std::string, std::string> device = report::deviceProperties();
    device["bnd.ver"] = ReduvoiOSUtil::appVersion();
    report::appendPropertyPairs(device, out);
    P::appendUshort(0, out);
    P::appendBoolean(false, out);
    // Launch options and origins: the counts are of the entries actually written.
    std::string options;
    uint16_t optionCount = 0;
    plat::Value launch = store->launchOptions();
    if (launch.is_object())
        for (const auto& [k, v] : launch.items()) {
            if (!v.is_array())
                continue;
            ++optionCount;
            P::appendString(k, options);
            P::appendUshort(uint16_t(v.size()), options);
            for (const auto& element : v)
                P::appendString(ReduvoUtil::stringValue(element), options);
        }
    P::appendUshort(optionCount, out);
    out += options;
    std::string origins;
    uint16_t originCount = 0;
    plat::Value sets = store->originSets();
    if (sets.is_array())
        for (const auto& entry : sets) {
            auto name =
                entry.is_object() ? entry.find(ReduvoGlobalVariableStorage::kOriginNameKey) : entry.end();
            if (!entry.is_object() || name == entry.end() || !name->is_string())
                continue;
            ++originCount;
            P::appendString(name->get<std::string>(), origins);
            std::vector<std::pair<std::string, std::string>> params;
            if (auto p = entry.find(ReduvoGlobalVariableStorage::kOriginParametersKey);
                p != entry.end() && p->is_object())
                for (const auto& [k, v] : p->items())
                    params.emplace_back(k, ReduvoUtil::stringValue(v));
            P::appendUshort(uint16_t(params.size()), origins);
            for (const auto& [k, v] : params) {
                P::appendString(k, origins);
                P::appendString(v, origins);
            }
        }
    P::appendUshort(originCount, out);
    out += origins;
    report::appendEnvelopeTail(bodies, out);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Storage

plat::Value ReduvoSession::encodeWithCoder() {
    serializationVersion_ = kSerializationVersion;
    plat::Value out = plat::Value::object();
    out[plat::kClassTag] = kClassName;
    out["serializationVersion"] = kSerializationVersion;
    out["startTime"] = plat::makeDate(startTime_);
    archive::putDate(out, "endTime", endTime_);
    if (lastPartialUploadTime_)
        out["lastPartialUploadTime"] = plat::makeDate(*lastPartialUploadTime_);
    if (pauseTime_)
        out["pauseTime"] = plat::makeDate(*pauseTime_);
    out["setBackgroundSessionEnabled"] = backgroundSessionEnabled_;
    out["appApplicationState"] = appApplicationState_;
    out["pauseIntervalMillis"] = totalPauseIntervalMillis_;
    out["hasSessionOriginName"] = hasSessionOriginName_;
    archive::putString(out, "sessionOriginName", sessionOriginName_);
    out["hasDeepLinkName"] = hasDeepLinkName_;
    archive::putString(out, "deepLinkName", deepLinkName_);
    out["sessionPropertyParams"] = archive::stringMap(sessionPropertyParams_);
    out["sessionParams"] = archive::stringMap(sessionParams_);
    out["eventCounts"] = archive::countMap(eventCounts_);
    out["pendingEventLog"] = archive::eventArray(pendingEventLog_);
    out["eventLog"] = archive::eventArray(eventLog_);
    out["eventLogComplete"] = eventLogComplete_;
    out["errors"] = archive::errorArray(errors_);
    out["totalErrorCount"] = totalErrorCount_;
    out["latitude"] = latitude_;
    out["longitude"] = longitude_;
    out["accuracy"] = accuracy_;
    out["truncated"] = truncated_;
    out["crashed"] = crashed_;
    out["crashReportData"] = crashReportData_
                                 ? plat::makeData(crashReportData_->data(), crashReportData_->size())
                                 : plat::Value(nullptr);
    out["apiKey"] = apiKey_;
    archive::putString(out, "appVersion", appVersion_);
    archive::putString(out, "userID", userID_);
    out["pageViewCount"] = pageViewCount_;
    out["locale"] = locale_;
    out["timeZone"] = timeZone_;
    archive::putDate(out, "age", age_);
    out["gender"] = gender_;
    out["eventLoggingEnabled"] = eventLoggingEnabled_;
    out["sessionReportsOnCloseEnabled"] = sessionReportsOnCloseEnabled_;
    out["sessionReportsOnPauseEnabled"] = sessionReportsOnPauseEnabled_;
    out["crashReportingEnabled"] = crashReportingEnabled_;
    return out;
}

std::shared_ptr<ReduvoSession> ReduvoSession::initWithCoder(const plat::Value& a) {
    if (!a.is_object() || archive::readString(a, plat::kClassTag) != std::string(kClassName))
        return nullptr;
    int64_t version = archive::readNumber<int64_t>(a, "serializationVersion", 0);
    if (version >= 1 && version != kSerializationVersion)
        return nullptr;
    auto start = archive::readDate(a, "startTime");
    if (!start)
        return nullptr;
    auto s = std::shared_ptr<ReduvoSession>(new ReduvoSession(Decoding{}));
    s->serializationVersion_ = int32_t(version);
    s->startTime_ = *start;
    s->endTime_ = archive::readDate(a, "endTime");
    s->lastPartialUploadTime_ = archive::readDate(a, "lastPartialUploadTime");
    s->pauseTime_ = archive::readDate(a, "pauseTime");
    s->backgroundSessionEnabled_ = archive::readNumber<bool>(a, "setBackgroundSessionEnabled", false);
    s->appApplicationState_ = archive::readNumber<int32_t>(a, "appApplicationState", 0);
    s->totalPauseIntervalMillis_ = archive::readNumber<int64_t>(a, "pauseIntervalMillis", 0);
    s->hasSessionOriginName_ = archive::readNumber<bool>(a, "hasSessionOriginName", false);
    s->sessionOriginName_ = archive::readString(a, "sessionOriginName");
    s->hasDeepLinkName_ = archive::readNumber<bool>(a, "hasDeepLinkName", false);
    s->deepLinkName_ = archive::readString(a, "deepLinkName");
    s->sessionPropertyParams_ = archive::readStringMap(a, "sessionPropertyParams");
    s->sessionParams_ = archive::readStringMap(a, "sessionParams");
    s->eventCounts_ = archive::readCountMap(a, "eventCounts");
    auto find = [&](const char* key) -> const plat::Value* {
        auto it = a.find(key);
        return it == a.end() ? nullptr : &*it;
    };
    s->pendingEventLog_ = archive::readEvents(find("pendingEventLog"));
    s->eventLog_ = archive::readEvents(find("eventLog"));
    s->eventLogComplete_ = archive::readNumber<bool>(a, "eventLogComplete", true);
    s->errors_ = archive::readErrors(find("errors"));
    s->totalErrorCount_ = archive::readNumber<int32_t>(a, "totalErrorCount", 0);
    s->latitude_ = archive::readNumber<double>(a, "latitude", 0);
    s->longitude_ = archive::readNumber<double>(a, "longitude", 0);
    s->accuracy_ = archive::readNumber<float>(a, "accuracy", 0);
    s->truncated_ = archive::readNumber<bool>(a, "truncated", false);
    s->crashed_ = archive::readNumber<bool>(a, "crashed", false);
    if (auto* d = find("crashReportData"); d && d->is_binary())
        s->crashReportData_ = std::string(d->get_binary().begin(), d->get_binary().end());
    s->apiKey_ = archive::readString(a, "apiKey").value_or("");
    s->appVersion_ = archive::readString(a, "appVersion");
    s->userID_ = archive::readString(a, "userID");
    s->pageViewCount_ = archive::readNumber<int32_t>(a, "pageViewCount", 0);
    s->locale_ = archive::readString(a, "locale").value_or("");
    s->timeZone_ = archive::readString(a, "timeZone").value_or("");
    s->age_ = archive::readDate(a, "age");
    s->gender_ = archive::readNumber<int32_t>(a, "gender", -1);
    s->eventLoggingEnabled_ = archive::readNumber<bool>(a, "eventLoggingEnabled", true);
    s->sessionReportsOnCloseEnabled_ = archive::readNumber<bool>(a, "sessionReportsOnCloseEnabled", true);
    s->sessionReportsOnPauseEnabled_ = archive::readNumber<bool>(a, "sessionReportsOnPauseEnabled", false);
    s->crashReportingEnabled_ = archive::readNumber<bool>(a, "crashReportingEnabled", false);
    s->countKept();
    return s;
}

void ReduvoSession::saveToDisk() {
    auto& journal = ReduvoEventJournal::shared();
    // Everything applied so far is in this archive (or in a report saved before it).
    const ReduvoEventJournal::Applied applied = journal.applied();
    plat::Value archive = encodeWithCoder();
    archive["journalSequence"] = applied.upTo;
    plat::Value beyond = plat::Value::array();
    for (int64_t seq : applied.beyond)
        beyond.push_back(seq);
    archive["journalApplied"] = std::move(beyond);
    const std::string path = currentSessionFilePath();
    if (ReduvoUtil::archiveObject(archive, path)) {
        ReduvoUtil::addSkipBackupAttributeToItemAtURL(path);
        archived_ = true;
        journal.compact(applied);
    }
}

void ReduvoSession::openJournal() {
    ReduvoEventJournal::shared().open(journalFilePath());
}

void ReduvoSession::journal(const ReduvoEvent& event) {
    // Kept or only counted, the event must survive a kill that follows at once. Events that
    // came through the journal already (the controller's road, a replay) are not written again;
    // a purchase carries its transaction, which only the archive holds.
    if (applyingJournal_)
        return;
    if (event.transaction()) {
        saveToDisk();
        return;
    }
    auto& journal = ReduvoEventJournal::shared();
    auto params = event.parameters();
    if (int64_t seq =
            journal.append(event.name(), params.get(), event.timed(), event.started().value_or(now())))
        journal.markApplied(seq);
    else
        saveToDisk();
}

int32_t ReduvoSession::applyJournalled(const ReduvoEventJournal::Entry& entry, bool replay) {
    applyingJournal_ = true;
    replaying_ = replay;
    journalledTime_ = entry.time;
    int32_t status = NotRecorded;
    try {
        status = recordEvent(entry.name, entry.parameters.get(), entry.timed);
    } catch (...) {
        applyingJournal_ = replaying_ = false;
        journalledTime_.reset();
        throw;
    }
    applyingJournal_ = replaying_ = false;
    journalledTime_.reset();
    return status;
}

int32_t ReduvoSession::recordJournalledEvent(const ReduvoEventJournal::Entry& entry) {
    // Marked first: a save while recording it then counts it as held, together with the event.
    ReduvoEventJournal::shared().markApplied(entry.seq);
    return applyJournalled(entry, false);
}

std::shared_ptr<ReduvoSession> ReduvoSession::loadFormerSession() {
    auto archive = ReduvoUtil::safeUnarchiveObjectFromFSWithFile(currentSessionFilePath());
    std::shared_ptr<ReduvoSession> session = archive ? initWithCoder(*archive) : nullptr;
    if (!session)
        return nullptr;
    ReduvoEventJournal::Applied held;
    held.upTo = archive::readNumber<int64_t>(*archive, "journalSequence", 0);
    if (auto it = archive->find("journalApplied"); it != archive->end() && it->is_array())
        for (const auto& v : *it)
            if (v.is_number_integer())
                held.beyond.insert(v.get<int64_t>());
    // Replay what was journalled and not yet held by the archive; a record cut short by a kill
    // belongs to a call that never returned, and is not read.
    openJournal();
    for (const auto& entry : ReduvoEventJournal::shared().leftovers(held))
        session->applyJournalled(entry, true);
    session->countKept();
    return session;
}

void ReduvoSession::removeCurrentSessionFile() {
    std::error_code ec;
    std::filesystem::remove(currentSessionFilePath(), ec);
    // The journal stays: events logged for the next session may be in it already.
}

std::vector<std::string> ReduvoSession::savedSessions() {
    std::vector<std::string> out;
    auto archive = ReduvoUtil::safeUnarchiveObjectFromFSWithFile(sessionsFilePath());
    if (archive && archive->is_array())
        for (const auto& v : *archive)
            if (v.is_binary())
                out.emplace_back(v.get_binary().begin(), v.get_binary().end());
    return out;
}

void ReduvoSession::setSavedSessions(const std::vector<std::string>& reports) {
    plat::Value array = plat::Value::array();
    for (const auto& r : reports)
        array.push_back(plat::makeData(r.data(), r.size()));
    const std::string path = sessionsFilePath();
    if (ReduvoUtil::archiveObject(array, path))
        ReduvoUtil::addSkipBackupAttributeToItemAtURL(path);
}

void ReduvoSession::addToSavedSessions(ReduvoSession& session) {
    ReduvoUtil::log(2, "ReduvoSession: Add session with startTime[%.3f] to saved sessions",
                    session.startTime_);
    ReduvoUtil::guarded([&] {
        auto reports = savedSessions();
        auto body = session.data();
        if (!body)
            return;
        reports.push_back(std::move(*body));
        removeOldSessionsIfNecessary(reports);
        setSavedSessions(reports);
    });
}

void ReduvoSession::removeOldSessionsIfNecessary(std::vector<std::string>& reports) {
    size_t bound = size_t(ReduvoSessionInfo::maxSessions());
    if (reports.size() <= bound)
        return;
    ReduvoUtil::log(2, "ReduvoSession: Max sessions allowed[%d] exceeded", int(bound));
    ReduvoUtil::log(2, "ReduvoSession: Removing [%lu] sessions from saved sessions",
                    (unsigned long)(reports.size() - bound));
    reports.erase(reports.begin(), reports.begin() + std::ptrdiff_t(reports.size() - bound));
}

std::string ReduvoSession::oldInitialTimestampFilePathUptilAgentVersion109() {
    char name[64];
    std::snprintf(
        name, sizeof name, "/.initialTimestamp%d.archive",
        ReduvoGlobalVariableStorage::apiKeyHash(ReduvoGlobalVariableStorage::sharedInstance()->apiKey()));
    return ReduvoUtil::oldFilePathDirectoryUptilAgentVersion109() + name;
}

std::string ReduvoSession::initialTimestampFilePath() {
    char name[64];
    std::snprintf(
        name, sizeof name, "/.initialTimestamp%d.archive",
        ReduvoGlobalVariableStorage::apiKeyHash(ReduvoGlobalVariableStorage::sharedInstance()->apiKey()));
    const std::string path = ReduvoUtil::filePathDirectory() + name;
    const std::string old = oldInitialTimestampFilePathUptilAgentVersion109();
    if (old != path && !ReduvoUtil::dataExistsAtPath(path) && ReduvoUtil::dataExistsAtPath(old)) {
        auto date = ReduvoUtil::safeUnarchiveObjectWithFile(old);
        std::error_code ec;
        std::filesystem::remove(old, ec);
        // Only a date moves: anything else in the old file is dropped with it.
        if (date && plat::isDate(*date)) {
            ReduvoUtil::log(2, "ReduvoSession: Moving initial timestamp[%.3f] from saved source",
                            plat::dateSeconds(*date));
            if (ReduvoUtil::archiveObject(*date, path))
                ReduvoUtil::addSkipBackupAttributeToItemAtURL(path);
        }
    }
    return path;
}

std::optional<double> ReduvoSession::initialTimestamp() {
    return initialTimestampFor(apiKey_, startTime_);
}

double ReduvoSession::initialTimestampFor(const std::string& apiKey, double startTime) {
    auto chain = keychain();
    if (!chain)
        return startTime;
    bool isNew = false;
    auto storedKey = chain->stringForKey(kApiKeyKey);
    if (storedKey && *storedKey != apiKey) {
        chain->setString(apiKey, kApiKeyKey);
        isNew = true;
    } else if (!storedKey) {
        chain->setString(apiKey, kApiKeyKey);
    }
    if (!isNew)
        if (auto stored = chain->objectForKey(kTimestampKey); stored && plat::isDate(*stored)) {
            ReduvoUtil::log(2, "ReduvoSession: Initial timestamp[%.3f] from secure source",
                            plat::dateSeconds(*stored));
            return plat::dateSeconds(*stored);
        }
    if (!isNew) {
        std::optional<plat::Value> legacy;
        ReduvoUtil::guarded(
            [&] { legacy = ReduvoUtil::safeUnarchiveObjectWithFile(initialTimestampFilePath()); });
        if (legacy && plat::isDate(*legacy)) {
            ReduvoUtil::log(2, "ReduvoSession: Initial timestamp[%.3f] from legacy source",
                            plat::dateSeconds(*legacy));
            chain->setObject(*legacy, kTimestampKey);
            return plat::dateSeconds(*legacy);
        }
    }
    double t = startTime;
    chain->setObject(plat::makeDate(t), kTimestampKey);
    ReduvoGlobalVariableStorage::sharedInstance()->setAppInstallProcessDone(false);
    ReduvoUtil::log(2, "ReduvoSession: Initial timestamp[%.3f] created and saved", t);
    return t;
}

std::string ReduvoSession::installationIDForSessionReport() {
    auto store = ReduvoGlobalVariableStorage::sharedInstance();
    auto chain = keychain();
    if (!chain)
        return {};
    if (auto old = store->guidAsIDForSessionReports()) {
        chain->setThisDeviceString(*old, kInstallIdKey);
        store->setGuidAsIDForSessionReports(std::nullopt);
    }
    if (auto id = chain->stringForKey(kInstallIdKey))
        return *id;
    std::string id = ReduvoUtil::generateCFUUID();
    chain->setThisDeviceString(id, kInstallIdKey);
    return id;
}

std::string ReduvoSession::installationIDAsBytes() {
    std::string hex;
    for (char c : installationIDForSessionReport())
        if (c != '-')
            hex += c;
    return ReduvoUtil::dataFromHexString(hex);
}

void ReduvoSession::transferIDs() {
    auto bridge = ReduvoWatchConnectivity::defaultConnectivity();
    if (bridge->isIdle())
        return; // no watch on this platform: nothing to gather
    plat::Value ids = plat::Value::object();
    if (auto vendor = ReduvoiOSUtil::getIdentifierForVendor())
        ids[kUserInfoVendorIdKey] = *vendor;
    if (auto install = installationIDForSessionReport(); !install.empty())
        ids[kUserInfoInstallIdKey] = install;
    if (ids.empty())
        return;
    bridge->setDelegate(weak_from_this());
    bridge->setup();
    bridge->transferUserInfo(ids);
}

void ReduvoSession::disableWatchConnectivity() {
    ReduvoWatchConnectivity::defaultConnectivity()->disableWatchConnectivity();
}

void ReduvoSession::disableTransferOfReduvoInfo() {
    ReduvoWatchConnectivity::defaultConnectivity()->disableTransferReduvoInfo();
}

void ReduvoSession::removeInstallationIDFromKeychain() {
    if (auto chain = keychain())
        chain->removeObjectForKey(kInstallIdKey);
}

} // namespace analytics
