// What the application records into the session: events (counted, kept, timed), errors, page
// views, and the facts about the user it sets.
#include "analytics/ReduvoSession.h"
#include "analytics/ReduvoSessionInternal.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "analytics/ReduvoError.h"
#include "analytics/ReduvoEvent.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoProtocolData.h"
#include "analytics/ReduvoPulseEventController.h"
#include "analytics/ReduvoSessionInfo.h"
#include "analytics/ReduvoTransaction.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/ReportBlocks.h"
#include "platform/Value.h"

namespace analytics {

using namespace session_detail;

// Returns a status: NotRecorded for unusable input, TooManyParameters for the refusal below,
// Cached while the session is paused, otherwise what putEventIntoLog answers. Null parameters are
// accepted and mean an event without any.
int32_t ReduvoSession::recordEvent(const std::string& name, const plat::Value* parameters, bool timed,
                                   std::shared_ptr<ReduvoTransaction> transaction) {
    // Refused before any state changes, so eventLogComplete_ stays as it was; an empty name, by
    // contrast, marks the log as incomplete.
    if (parameters && !parameters->is_object())
        return NotRecorded;
    if (ReduvoUtil::logLevel() >= 2)
        ReduvoUtil::log(2, "ReduvoSession: Attempting to record Event eventName[%s] with parameters[%s]",
                        name.c_str(), parameters ? ReduvoUtil::valueText(*parameters).c_str() : "(null)");
    if (name.empty()) {
        eventLogComplete_ = false;
        ReduvoUtil::log(1, "ReduvoSession: Not logging Event eventName[%s] due to invalid eventName",
                        name.c_str());
        return NotRecorded;
    }
    // Exactly 10 parameters pass. With 11, an ordinary event is refused, while one carrying a
    // transaction is only logged about and goes on with its full parameters, so that the purchase
    // still reaches the report.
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
    // A journalled event gets back the start time it was recorded with; without this a replay
    // would date it to the present run.
    if (journalledTime_)
        event->setStarted(*journalledTime_);
    // Partner callbacks hear of every event made here, kept or not: held for a pause or refused
    // by a limit alike. A replay of a killed process's journal is not a new event.
    if (!replaying_ && ReduvoGlobalVariableStorage::sharedInstance()->pulseMonitoringEnabled) {
        // A copy, because the log id added next is meant for the callbacks and must not show up
        // among the event's own parameters.
        plat::Value params = event->parameters() ? *event->parameters() : plat::Value::object();
        params[ReduvoPulseEventController::kEventLogIdKey] = event->eventLogId();
        sendPulseEvent(event->name(), std::move(params), startTime_, endTime_);
    }
    // The limits on names and events are not checked here. resumeSession or archiveSession later
    // passes the held events to putEventIntoLog, which may still turn them down, so Cached does
    // not promise that an event will be in the report.
    if (isPaused()) {
        pendingEventLog_.push_back(event);
        if (!replaying_)
            keep(); // the file may be gone since the pause: the whole session, not a journal line
        ReduvoUtil::log(2, "ReduvoSession: Event log for eventName[%s] put to pending", name.c_str());
        return Cached;
    }
    return putEventIntoLog(event);
}

// Counts the event, then tries to keep it. Counting and keeping have separate limits, so LogFull
// can mean either that nothing was noted or that the event was counted but its details were
// dropped.
int32_t ReduvoSession::putEventIntoLog(const std::shared_ptr<ReduvoEvent>& event) {
    auto found = eventCounts_.find(event->name());
    // Only a new name can be refused here. With 100 names known, a 101st returns LogFull without
    // being counted or journalled, while another event under a known name still raises its count,
    // say from 4 to 5.
    if (found == eventCounts_.end() && eventCounts_.size() >= size_t(ReduvoSessionInfo::kMaxEventCounts)) {
        eventLogComplete_ = false;
        return LogFull;
    }
    int32_t count = found == eventCounts_.end() ? 1 : found->second + 1;
    eventCounts_[event->name()] = count;
    ReduvoUtil::log(2, "ReduvoSession: Event count for eventName[%s] updated to count[%d]",
                    event->name().c_str(), count);
    int32_t status = LogFull;
    // The count has already grown by now. With 1000 events kept, or with event logging switched
    // off, the event stays counted and is journalled below, but the log is marked incomplete.
    if (eventLog_.size() < size_t(ReduvoSessionInfo::kMaxEventLogCount) && eventLoggingEnabled_) {
        eventLog_.push_back(event);
        status = Recorded;
        if (ReduvoUtil::logLevel() >= 2) {
            const auto parameters = event->parameters();
            ReduvoUtil::log(2, "ReduvoSession: Recording event eventName[%s] with parameters[%s] complete",
                            event->name().c_str(),
                            parameters ? ReduvoUtil::valueText(*parameters).c_str() : "(null)");
        }
    } else {
        eventLogComplete_ = false;
    }
    countKept();
    journal(*event);
    // Revenue is reported at once instead of waiting for a pause or an end. This has to follow the
    // counting and the push into eventLog_, or the report would go out without the very event that
    // caused it.
    if (status == Recorded && event->isRevenue()) {
        lastPartialUploadTime_ = now();
        sendSessionsToServerIncludingCurrentSession(true);
    }
    return status;
}

// Refreshes the copies that are read apart from the maps themselves: the known names and the two
// sizes. Call it after each change to eventCounts_ or eventLog_.
void ReduvoSession::countKept() {
    {
        // Names are only added between resets, so a changed count is a changed set.
        std::lock_guard lock(namesMutex_);
        // Only sizes are compared: going from 3 names to 4 rebuilds the set, a repeated name does
        // not. A reset must therefore call this while the map is empty; otherwise 3 new names
        // would pass for the 3 old ones.
        if (knownNames_.size() != eventCounts_.size()) {
            knownNames_.clear();
            for (const auto& [name, count] : eventCounts_)
                knownNames_.insert(name);
        }
    }
    distinctNames_ = int32_t(eventCounts_.size());
    loggedEvents_ = int32_t(eventLog_.size());
}

// Looks in the locked copy, not in eventCounts_, which is changed without holding namesMutex_.
bool ReduvoSession::knowsEventName(const std::string& name) const {
    std::lock_guard lock(namesMutex_);
    return knownNames_.count(name) != 0;
}

// Ends one event per call: the first running one of that name, searching the log before the events
// held for a pause. Two running events of the same name need two calls, and without a match
// nothing changes.
void ReduvoSession::endTimedEvent(const std::string& name, const plat::Value* parameters) {
    for (auto* log : {&eventLog_, &pendingEventLog_})
        for (auto& e : *log)
            if (e->isUnterminated() && e->name() == name) {
                const double ended = now();
                e->setEnded(ended);
                // Parameters that are not an object are ignored, but the event has been ended all
                // the same.
                if (parameters && parameters->is_object())
                    e->updateParameters(*parameters);
                ReduvoUtil::log(2, "ReduvoSession: event named[%s] ended at %.3f", name.c_str(), ended);
                keep(); // the end is not in the journal
                return;
            }
}

// finishSession sets endTime_ before calling this, and that is the end given to the events still
// running.
void ReduvoSession::endTimedEvents() {
    ReduvoUtil::log(2, "ReduvoSession: ending all unterminated timed events with _endTime[%.3f]...",
                    endTime_.value_or(0));
    // Events ended here before are included, so their end can move. One cut off by a pause at 100
    // gets 250 if the resumed session finishes at 250.
    for (auto* log : {&eventLog_, &pendingEventLog_})
        for (auto& e : *log)
            if (e->isUnterminated() || e->automaticallyEnded()) {
                e->setEnded(endTime_);
                e->setAutomaticallyEnded(true);
                ReduvoUtil::log(2, "ReduvoSession: forcefully terminated event named[%s]", e->name().c_str());
            }
    ReduvoUtil::log(2, "ReduvoSession: ...finished ending un-ended timed events.");
}

void ReduvoSession::recordError(const std::string& errorId, const std::string& message,
                                const std::string& exceptionString, int32_t errorType,
                                const std::optional<std::string>& liveReport) {
    // Counted before the limit is checked: after 12 errors the total is 12 while errors_ holds 10,
    // and the report carries both figures. The session is kept below even for an error that was
    // not stored, as the total has changed.
    ++totalErrorCount_;
    if (errors_.size() < size_t(ReduvoSessionInfo::kMaxErrors)) {
        // The live report is passed on only while crash reporting is enabled; otherwise an empty
        // string takes its place.
        auto error = ReduvoError::errorWithString(
            errorId, message, exceptionString, errorType,
            liveReport && crashReportingEnabled_ ? liveReport : std::optional<std::string>(""));
        errors_.push_back(error);
        ReduvoUtil::log(2, "ReduvoSession: Error id[%d] updated", error->errorID());
    } else {
        ReduvoUtil::log(2, "ReduvoSession: Error id[%s] not recorded", errorId.c_str());
    }
    keep();
}

void ReduvoSession::maybeIncrementPageView(double at) {
    auto store = ReduvoGlobalVariableStorage::sharedInstance();
    auto last = store->lastPageViewDate();
    // An ignored view does not move the stored time. Views at 10.0, 10.2 and 10.4 count as two:
    // the second comes too soon, the third is 0.4 after the first. The time lives in the shared
    // storage, so the gap also applies across sessions.
    if (!last || at - *last > 0.3) {
        ++pageViewCount_;
        store->setLastPageViewDate(at);
    }
}

void ReduvoSession::setLatitude(double latitude, double longitude, float h, float v) {
    latitude_ = ReduvoUtil::reduceLocationPrecision(latitude, -1);
    longitude_ = ReduvoUtil::reduceLocationPrecision(longitude, -1);
    // One figure stands for both accuracies: the mean of their absolute values, so 30 and 10 give
    // 20 before the precision is reduced.
    accuracy_ = float(ReduvoUtil::reduceLocationPrecision((std::fabs(h) + std::fabs(v)) / 2.0, -1));
    truncated_ = false;
    ReduvoUtil::log(2, "ReduvoSession: New location set with lat[%s] long[%s] accuracy[%f] truncated[%d]",
                    ReduvoUtil::stringValue(latitude_).c_str(), ReduvoUtil::stringValue(longitude_).c_str(),
                    double(accuracy_), int(truncated_));
    saveToDisk();
}

void ReduvoSession::setUserID(const std::optional<std::string>& userID) {
    ReduvoUtil::log(2, "ReduvoSession: Set userID[%s]", userID ? userID->c_str() : "(null)");
    userID_ = userID;
}

void ReduvoSession::setGenderAsString(const std::optional<std::string>& gender) {
    // The match is exact: "M", "female" and an absent value all give -1, the same value
    // resetSessionData sets.
    gender_ = gender == "m" ? 1 : gender == "f" ? 0 : -1;
    ReduvoUtil::log(2, "ReduvoSession: given gender [%s], _gender = [%d]",
                    gender ? gender->c_str() : "(null)", gender_);
}

void ReduvoSession::setAgeInYears(int32_t years) {
    // An age outside 1 to 150 leaves the earlier one in place.
    if (years < 1 || years > 150)
        return;
    time_t t = time_t(now());
    struct tm local {};
    localtime_r(&t, &local);
    struct tm birth {};
    // Only the year is derived from the age; the zeroed month means January. In 2024 tm_year is
    // 124, so an age of 30 gives 94, the first of January 1994 in local time.
    birth.tm_year = local.tm_year - years;
    // Days count from 1 in struct tm; a 0 would make mktime fall back to the last day of December.
    birth.tm_mday = 1;
    // A negative value lets mktime work out whether daylight saving time applied on that day.
    birth.tm_isdst = -1;
    age_ = double(mktime(&birth));
    ReduvoUtil::log(2, "ReduvoSession: set age to [%d-01-01]", birth.tm_year + 1900);
}

// While this is off, events are still counted but not kept, and each one counted marks the log as
// incomplete.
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
// recordError reads this when an error arrives, so a change does not alter the errors already
// recorded.
void ReduvoSession::setCrashReportingEnabled(bool v) {
    crashReportingEnabled_ = v;
    ReduvoUtil::log(2, "ReduvoSession: Crash reporting enabled[%d]", v);
}

// Callers that clear sessionParams_ must do so before this call, as it fills that map. The "dbg"
// entry is overwritten each time and so names only the latest call: finishSession, passing 3,
// leaves the milliseconds followed by "/3".
void ReduvoSession::getSessionParametersAtPhase(int32_t phase, int64_t callSite) {
    char text[64];
    std::snprintf(text, sizeof text, "%llu/%d", (unsigned long long)ReduvoProtocolData::milliseconds(now()),
                  int(callSite));
    sessionParams_["dbg"] = text;
    report::gatherDeviceFacts(phase, sessionParams_);
}

} // namespace analytics
