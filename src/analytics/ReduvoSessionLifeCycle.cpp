// The session's life: pause, resume, finish and end, and handing the saved reports to the sender.
#include "analytics/ReduvoSession.h"
#include "analytics/ReduvoSessionInternal.h"

#include "analytics/ReduvoEvent.h"
#include "analytics/ReduvoGlobalPersistentManager.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoProtocolData.h"
#include "analytics/ReduvoPulseEventController.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/ReportBlocks.h"
#include "platform/Value.h"

namespace analytics {

using namespace session_detail;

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
    const double resumed = now();
    // When the application came back to the foreground, else now.
    const double resumeTime = resumeTime_.value_or(resumed);
    totalPauseIntervalMillis_ += ReduvoProtocolData::timeIntervalFrom(pauseTime_, resumed);
    pauseTime_.reset();
    resumeTime_.reset();
    auto pending = std::move(pendingEventLog_);
    pendingEventLog_.clear();
    for (auto& e : pending)
        putEventIntoLog(e);
    saveToDisk();
    ReduvoUtil::log(2, "ReduvoSession: Resume session with resumeTime[%.3f]", resumeTime);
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

} // namespace analytics
