// The session's life: pause, resume, finish and end, and handing the saved reports to the sender.
#include "analytics/ReduvoSession.h"
#include "analytics/ReduvoSessionInternal.h"

#include <atomic>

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
        const bool noted = sendSessionsToServerIncludingCurrentSession(true);
        if (noted && handOver_.empty()) {
            removeCurrentSessionFile(); // reported: a kill while paused leaves no former session
            archived_ = false;
        } else {
            saveToDisk(); // what could not be handed over waits in the archive
        }
    } else {
        saveToDisk();
    }
    stageEndCallbacks();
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

namespace {
std::atomic<size_t> gSessionsNotKept{0};
} // namespace

size_t ReduvoSession::sessionsNotKept() {
    return gSessionsNotKept.load();
}

void ReduvoSession::endSession() {
    finishSession();
    ended_ = true;
    bool noted = false;
    if (sessionReportsOnCloseEnabled_) {
        noted = sendSessionsToServerIncludingCurrentSession(true);
    } else if ((noted = noteReport())) {
        deliverHandOvers(Holder::SavedReports);
    }
    if (noted && handOver_.empty()) {
        removeCurrentSessionFile();
        archived_ = false;
        stepTaken("session file removed");
    } else if (saveToDisk() || !unsaved_) {
        // Its report, or its events, wait in the archive (and its journal) for the next start.
        ReduvoUtil::log(1,
                        "ReduvoSession: the ended session's report could not be handed over; it is kept for "
                        "the next start");
    } else {
        ++gSessionsNotKept;
        ReduvoUtil::log(1, "ReduvoSession: the ended session's report could not be stored, nor the session "
                           "itself: what it held since its last save is lost");
    }
    ReduvoGlobalVariableStorage::sharedInstance()->savePersistentGlobalsToDisk();
    stageEndCallbacks();
}

bool ReduvoSession::endCallbacksStaged() const {
    return endStaged_ && ReduvoProtocolData::milliseconds(*endStaged_) >=
                             ReduvoProtocolData::milliseconds(endTime_.value_or(startTime_));
}

void ReduvoSession::stageEndCallbacks() {
    if (!ReduvoGlobalVariableStorage::sharedInstance()->pulseMonitoringEnabled || endCallbacksStaged())
        return;
    sendPulseEvent(pulseEventName(ReduvoPulseEventController::kSessionEnd),
                   {{"totalSessionBgTime", double(totalPauseIntervalMillis_)}}, startTime_, endTime_);
    // Noted at once: the archive, or the session's report, may be left for the next start to take
    // up, which must not stage this end again.
    endStaged_ = endTime_.value_or(startTime_);
    auto& journal = ReduvoEventJournal::shared();
    if (int64_t seq = journal.append(kSessionEndRecord, nullptr, false, *endStaged_))
        journal.markApplied(seq);
    else if (archived_)
        keep(); // an archive left for the next start says it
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
    // Its report goes with the saved ones (an empty one after a reported pause is not made); the
    // saved reports are not emptied here, as they may hold reports the uploader could not store.
    const bool noted = (!sessionReportsOnPauseEnabled_ || !eventLog_.empty()) ? noteReport() : true;
    resumeTime_.reset();
    if (noted && deliverHandOvers(Holder::SavedReports)) {
        removeCurrentSessionFile();
        archived_ = false;
    } else if (!setAsideCurrentSessionFiles()) {
        ReduvoUtil::log(1, "ReduvoSession: the replaced session's report could not be kept");
    }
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

bool ReduvoSession::sendSessionsToServerIncludingCurrentSession(bool includeCurrent) {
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
        return true; // nothing of it is to be kept for a report
    }
    ReduvoUtil::log(2, "ReduvoSession: Sending sessions to server, include current %s",
                    includeCurrent ? "YES" : "NO");
    // Former sessions moved aside earlier join the saved reports first.
    takeUpSetAsideSessions();
    bool savedUnread = false;
    auto saved = savedSessions(&savedUnread);
    // This session's report is noted before anything is handed over; one that cannot be noted
    // stays in the logs for a later send.
    const bool noted = includeCurrent ? noteReport() : true;
    store->optOutSessionPending = false;
    const auto outcomes = ReduvoReportSender::instance()->sendReports(weak_from_this(), saved);
    std::vector<std::string> left;
    for (size_t i = 0; i < saved.size(); ++i)
        if (i >= outcomes.size() || outcomes[i] == ReduvoReportSender::HandOver::NotStored)
            left.push_back(std::move(saved[i]));
    const bool handed = deliverHandOvers(Holder::Uploader);
    ReduvoUtil::log(2, "ReduvoSession: Scheduled send %lu session(s).",
                    (unsigned long)(saved.size() + (includeCurrent && noted ? 1 : 0)));
    // The list goes once the uploader holds its reports (a list that could not be read is left
    // as it is); what it could not store stays listed.
    if (!savedUnread && left.size() != saved.size() && !setSavedSessions(left))
        ReduvoUtil::log(
            1, "ReduvoSession: the saved reports could not be rewritten; the uploader stores them once "
               "when they are handed over again");
    if (!includeCurrent)
        resetEventLogs();
    else if (noted && handed && !ended_ && !isPaused())
        saveToDisk(); // the archive drops the reports its note listed (an end or a pause sees to its file)
    return includeCurrent && noted;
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

void ReduvoSession::resetEventLogs(bool save) {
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
    if (save)
        saveToDisk();
}

int64_t ReduvoSession::sessionLength() const {
    return endTime_ ? ReduvoProtocolData::timeIntervalFrom(startTime_, endTime_) : -1;
}

} // namespace analytics
