// The session on disk: its keyed archive, the event journal that outlives a crash between two
// saves, and the list of finished reports not yet sent.
#include "analytics/ReduvoSession.h"
#include "analytics/ReduvoSessionInternal.h"

#include <filesystem>

#include "analytics/ReduvoEvent.h"
#include "analytics/ReduvoSessionInfo.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/SessionArchive.h"
#include "platform/KeyedArchiver.h"
#include "platform/Value.h"

namespace analytics {

using namespace session_detail;

namespace {

// Journal records: 4-byte big-endian length, then the keyed archive of {seq, kind, event}.
enum JournalKind : int { JournalKept = 0, JournalCountedOnly = 1 };

} // namespace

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

bool ReduvoSession::setSavedSessions(const std::vector<std::string>& reports) {
    plat::Value array = plat::Value::array();
    for (const auto& r : reports)
        array.push_back(plat::makeData(r.data(), r.size()));
    const std::string path = sessionsFilePath();
    if (!ReduvoUtil::archiveObject(array, path))
        return false;
    ReduvoUtil::addSkipBackupAttributeToItemAtURL(path);
    return true;
}

bool ReduvoSession::addToSavedSessions(ReduvoSession& session) {
    ReduvoUtil::log(2, "ReduvoSession: Add session with startTime[%.3f] to saved sessions",
                    session.startTime_);
    const bool saved = ReduvoUtil::guarded(
        [&] {
            auto reports = savedSessions();
            auto body = session.data();
            if (!body)
                return false;
            reports.push_back(std::move(*body));
            removeOldSessionsIfNecessary(reports);
            return setSavedSessions(reports);
        },
        false);
    if (!saved)
        ReduvoUtil::log(1, "ReduvoSession: the session with startTime[%.3f] could not be saved for later",
                        session.startTime_);
    return saved;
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

} // namespace analytics
