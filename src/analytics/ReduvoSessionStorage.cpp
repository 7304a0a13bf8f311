// The session on disk: its keyed archive, the event journal that outlives a crash between two
// saves, and the list of finished reports not yet sent.
#include "analytics/ReduvoSession.h"
#include "analytics/ReduvoSessionInternal.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <utility>

#include "analytics/ReduvoEvent.h"
#include "analytics/ReduvoSessionInfo.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/SessionArchive.h"
#include "platform/KeyedArchiver.h"
#include "platform/StoredFile.h"
#include "platform/Value.h"

namespace analytics {

using namespace session_detail;

namespace {

// Journal records: 4-byte big-endian length, then the keyed archive of {seq, kind, event}.
enum JournalKind : int { JournalKept = 0, JournalCountedOnly = 1 };

// Keys the archive adds to the session's own: the reports noted and not yet held by their next
// holder, and whether the session ended with its report noted.
constexpr const char* kHandOverKey = "handOver";
constexpr const char* kEndedKey = "ended";
// When the session's end (or pause) last went to the partner callbacks.
constexpr const char* kEndStagedKey = "endStaged";

} // namespace

// Besides building the archive it stamps serializationVersion_ on the session itself, so it is not
// const. It covers the session's own fields only: the journal position, the noted reports and the
// end flags are added by saveArchive, and loadArchive, not initWithCoder, reads them back.
plat::Value ReduvoSession::encodeWithCoder() {
    serializationVersion_ = kSerializationVersion;
    plat::Value out = plat::Value::object();
    out[plat::kClassTag] = kClassName;
    out["serializationVersion"] = kSerializationVersion;
    out["startTime"] = plat::makeDate(startTime_);
    archive::putDate(out, "endTime", endTime_);
    // An unset time leaves its key out altogether, as does pauseTime below.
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
    // Without a crash report an explicit null is written. initWithCoder takes binary values only,
    // so the null leaves the field unset there.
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

// Decodes what encodeWithCoder wrote. A wrong class tag, a foreign version or a missing startTime
// gives null; any other missing key falls back to the default named at its read. The result is not
// yet a complete former session: loadArchive still has to add the noted reports and replay the
// journal.
std::shared_ptr<ReduvoSession> ReduvoSession::initWithCoder(const plat::Value& a) {
    if (!a.is_object() || archive::readString(a, plat::kClassTag) != std::string(kClassName))
        return nullptr;
    int64_t version = archive::readNumber<int64_t>(a, "serializationVersion", 0);
    // Only a version of 1 or more that differs from the current one is refused. An archive without
    // the key reads as 0 and is accepted.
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
    // The default differs from field to field: an archive without this key counts its log as
    // complete, while a missing "truncated" or "crashed" reads as false.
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
    // Has to come after the logs are filled. loadArchive calls it again once the replay has added
    // to them.
    s->countKept();
    return s;
}

// Saves the running session with no new report noted. False means the archive was not written and
// the journal was left uncompacted.
bool ReduvoSession::saveToDisk() {
    return saveArchive(currentSessionFilePath(), ReduvoEventJournal::shared(), std::nullopt);
}

// Writes the session, its place in the journal and its undelivered reports as one archive, then
// compacts the journal. With noted set, that report goes in and the logs it covers go out in the
// same write, so no archive holds both or neither. The members themselves are not reset here; the
// callers do that once this returns true.
bool ReduvoSession::saveArchive(const std::string& path, ReduvoEventJournal& journal,
                                const std::optional<std::string>& noted) {
    // Everything applied so far is in this archive (or in a report saved before it).
    const ReduvoEventJournal::Applied applied = journal.applied();
    plat::Value archive = encodeWithCoder();
    // Two values describe which records the archive holds: every number up to upTo, and single
    // ones past it. If records 1 to 5 and 7 were applied, journalSequence is 5 and journalApplied
    // is [7], so a later load replays 6 and not 7.
    archive["journalSequence"] = applied.upTo;
    plat::Value beyond = plat::Value::array();
    for (int64_t seq : applied.beyond)
        beyond.push_back(seq);
    archive["journalApplied"] = std::move(beyond);
    // Reports noted earlier and still undelivered are written again with each save; leaving them
    // out would lose them at the next start.
    plat::Value handOver = plat::Value::array();
    for (const auto& body : handOver_)
        handOver.push_back(plat::makeData(body.data(), body.size()));
    if (noted) {
        // The report holds what the logs held: the archive keeps them as resetEventLogs leaves them,
        // but for the events held back by a pause, which no report carries yet.
        handOver.push_back(plat::makeData(noted->data(), noted->size()));
        // These lines change the archive value and not the session, so a failed write below leaves
        // the events in memory. pendingEventLog is deliberately not among them.
        archive["sessionParams"] = plat::Value::object();
        archive["eventCounts"] = plat::Value::object();
        archive["eventLog"] = plat::Value::array();
        archive["eventLogComplete"] = true;
        archive["errors"] = plat::Value::array();
        archive["totalErrorCount"] = 0;
        archive["pageViewCount"] = 0;
        archive["crashReportData"] = nullptr;
    }
    archive[kHandOverKey] = std::move(handOver);
    archive[kEndedKey] = ended_;
    archive::putDate(archive, kEndStagedKey, endStaged_);
    // On failure the flags stay as they are and the journal is not compacted, so its records are
    // still there to replay.
    if (!ReduvoUtil::archiveObject(archive, path))
        return false;
    ReduvoUtil::addSkipBackupAttributeToItemAtURL(path);
    // A set-aside session is saved through here too, with its own path and journal; that must not
    // mark the current session as archived.
    if (&journal == &ReduvoEventJournal::shared() && path == currentSessionFilePath())
        archived_ = true;
    unsaved_ = false;
    // Compacts by the snapshot taken before encoding, not by the journal's present state, so a
    // record applied since then is not dropped as if this archive held it.
    journal.compact(applied);
    return true;
}

void ReduvoSession::keep() {
    // Neither in the journal nor in the archive: only in memory until a later save.
    if (!saveToDisk())
        unsaved_ = true;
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
        keep();
        return;
    }
    auto& journal = ReduvoEventJournal::shared();
    // Kept in a local so that the parameters outlive the raw pointer passed to append.
    auto params = event.parameters();
    // Marked as applied at once, so that the next archive counts the record as held and a later
    // load does not replay it on top of the same event. A sequence of 0 means nothing was
    // appended, and the whole session is saved instead. An event without a start time is
    // journalled with the present time.
    if (int64_t seq =
            journal.append(event.name(), params.get(), event.timed(), event.started().value_or(now())))
        journal.markApplied(seq);
    else
        keep();
}

// Sends a journal record through recordEvent as if it had just been logged, with its own time in
// journalledTime_ for the length of the call. applyingJournal_ keeps journal() from writing the
// record a second time. replay is true for records left by a former session and false for those
// coming from recordJournalledEvent.
int32_t ReduvoSession::applyJournalled(const ReduvoEventJournal::Entry& entry, bool replay) {
    applyingJournal_ = true;
    replaying_ = replay;
    journalledTime_ = entry.time;
    int32_t status = NotRecorded;
    try {
        status = recordEvent(entry.name, entry.parameters.get(), entry.timed);
    } catch (...) {
        // The flags must be reset on this way out as well: with applyingJournal_ left true,
        // journal() would return early for later events and they would not survive a kill.
        applyingJournal_ = replaying_ = false;
        journalledTime_.reset();
        throw;
    }
    applyingJournal_ = replaying_ = false;
    journalledTime_.reset();
    return status;
}

// Handles the records that mark a session's start or end rather than an event. True means the
// record is used up; false tells loadArchive to replay it as an event. A start record changes
// nothing.
bool ReduvoSession::applyJournalNote(const ReduvoEventJournal::Entry& entry) {
    if (entry.name == kSessionStartRecord)
        return true;
    if (entry.name != kSessionEndRecord)
        return false;
    // Its end was staged after the archive was last written: the session ended then.
    endStaged_ = std::max(endStaged_.value_or(entry.time), entry.time);
    // The end only moves forward: with endTime_ at 100, a record of 120 sets it to 120 and one of
    // 90 leaves it. endStaged_ follows the same rule through std::max.
    if (!endTime_ || *endTime_ < entry.time)
        endTime_ = entry.time;
    return true;
}

int32_t ReduvoSession::recordJournalledEvent(const ReduvoEventJournal::Entry& entry) {
    // Marked first: a save while recording it then counts it as held, together with the event.
    ReduvoEventJournal::shared().markApplied(entry.seq);
    return applyJournalled(entry, false);
}

// Loads the session left at the current path, using the shared journal. A null result has two
// meanings, told apart by unreadForNow: true says the files are there but cannot be read yet,
// false says there is no session to take up. The pointer may be null here, but loadArchive needs a
// real one.
std::shared_ptr<ReduvoSession> ReduvoSession::loadFormerSession(bool* unreadForNow) {
    bool unread = false;
    auto session =
        loadArchive(currentSessionFilePath(), ReduvoEventJournal::shared(), journalFilePath(), &unread);
    if (unreadForNow)
        *unreadForNow = unread;
    return session;
}

// Rebuilds a session in a fixed order: decode the archive, read which journal records it holds,
// take over its noted reports, open the journal, then replay the records it lacks. The replay
// comes last because it adds to the logs and end times restored before it.
std::shared_ptr<ReduvoSession> ReduvoSession::loadArchive(const std::string& path,
                                                          ReduvoEventJournal& journal,
                                                          const std::string& journalPath,
                                                          bool* unreadForNow) {
    *unreadForNow = false;
    auto archive = ReduvoUtil::safeUnarchiveObjectWithFile(path, unreadForNow);
    // An archive that was read but does not decode gives null with *unreadForNow as the read left
    // it, so callers do not wait for it.
    std::shared_ptr<ReduvoSession> session = archive ? initWithCoder(*archive) : nullptr;
    if (!session)
        return nullptr;
    // The counterpart of what saveArchive wrote. With neither key present, upTo stays 0 and beyond
    // empty, so no record counts as already held.
    ReduvoEventJournal::Applied held;
    held.upTo = archive::readNumber<int64_t>(*archive, "journalSequence", 0);
    if (auto it = archive->find("journalApplied"); it != archive->end() && it->is_array())
        for (const auto& v : *it)
            if (v.is_number_integer())
                held.beyond.insert(v.get<int64_t>());
    if (auto it = archive->find(kHandOverKey); it != archive->end() && it->is_array())
        for (const auto& v : *it)
            if (v.is_binary())
                session->handOver_.emplace_back(v.get_binary().begin(), v.get_binary().end());
    session->ended_ = archive::readNumber<bool>(*archive, kEndedKey, false);
    session->endStaged_ = archive::readDate(*archive, kEndStagedKey);
    // Replay what was journalled and not yet held by the archive; a record cut short by a kill
    // belongs to a call that never returned, and is not read. A journal with records that cannot
    // be opened just now leaves the session where it is: taken up without them, its events would
    // be gone once the journal is compacted.
    if (!journal.open(journalPath) && ReduvoUtil::fileSize(journalPath).value_or(0) > 0) {
        ReduvoUtil::log(1,
                        "ReduvoSession: the event journal [%s] cannot be opened just now; the former session "
                        "waits for it",
                        journalPath.c_str());
        *unreadForNow = true;
        return nullptr;
    }
    for (const auto& entry : journal.leftovers(held))
        if (!session->applyJournalNote(entry))
            session->applyJournalled(entry, true);
    // initWithCoder counted before the replay, so the count is taken again with the replayed
    // events in.
    session->countKept();
    return session;
}

void ReduvoSession::removeCurrentSessionFile() {
    std::error_code ec;
    // The error code overload keeps a missing file from throwing; the outcome is ignored.
    std::filesystem::remove(currentSessionFilePath(), ec);
    // The journal stays: events logged for the next session may be in it already.
}

// Returns the report bodies in stored order, oldest first, skipping entries that are not binary.
// An empty list can also mean that the file could not be read; a caller that writes the list back
// must check unreadForNow first.
std::vector<std::string> ReduvoSession::savedSessions(bool* unreadForNow) {
    std::vector<std::string> out;
    bool unread = false;
    auto archive = ReduvoUtil::safeUnarchiveObjectWithFile(sessionsFilePath(), &unread);
    if (unreadForNow)
        *unreadForNow = unread;
    if (archive && archive->is_array())
        for (const auto& v : *archive)
            if (v.is_binary())
                out.emplace_back(v.get_binary().begin(), v.get_binary().end());
    return out;
}

// Replaces the whole stored list, so callers pass the old reports along with the new ones.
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

// Reads the stored list, adds the new bodies, trims it and writes it back. True means the bodies
// were dealt with and the caller may let go of them; on false it must keep them. An empty input
// succeeds without touching the file.
bool ReduvoSession::saveReportsForLater(const std::vector<std::string>& bodies) {
    if (bodies.empty())
        return true;
    bool unread = false;
    auto reports = savedSessions(&unread);
    // Writing now would replace the unread list with just the new bodies and lose the older
    // reports.
    if (unread) {
        ReduvoUtil::log(1,
                        "ReduvoSession: the saved reports cannot be read just now; %zu report(s) wait with "
                        "their session",
                        bodies.size());
        return false;
    }
    // The same body can arrive twice: takeUpSetAsideSessions removes an archive only after its
    // reports are saved, so a kill in between brings them here again at a later attempt.
    for (const auto& body : bodies)
        if (std::find(reports.begin(), reports.end(), body) == reports.end())
            reports.push_back(body);
    // Trimming after the append means that the oldest reports, at the front, give way to the new
    // ones.
    removeOldSessionsIfNecessary(reports);
    if (setSavedSessions(reports))
        return true;
    ReduvoUtil::log(1,
                    "ReduvoSession: the saved reports could not be written; %zu report(s) wait with their "
                    "session",
                    bodies.size());
    return false;
}

// A session that yields no report body counts as not saved here, whereas noteReport treats that
// case as success.
bool ReduvoSession::addToSavedSessions(ReduvoSession& session) {
    ReduvoUtil::log(2, "ReduvoSession: Add session with startTime[%.3f] to saved sessions",
                    session.startTime_);
    const bool saved = ReduvoUtil::guarded(
        [&] {
            auto body = session.data();
            return body && saveReportsForLater({*body});
        },
        false);
    if (!saved)
        ReduvoUtil::log(1, "ReduvoSession: the session with startTime[%.3f] could not be saved for later",
                        session.startTime_);
    return saved;
}

// Turns the logs into a report and stores it with the session before anyone else receives it. Once
// this returns true, deliverHandOvers can pass the report on, and a kill before that finds it in
// the archive. With no body there is nothing to note, and the logs are left alone.
bool ReduvoSession::noteReport() {
    auto body = data();
    if (!body)
        return true;
    if (!saveArchive(currentSessionFilePath(), ReduvoEventJournal::shared(), *body)) {
        ReduvoUtil::log(1,
                        "ReduvoSession: the session's report could not be stored; nothing is handed over and "
                        "its events stay with the session");
        return false;
    }
    // Memory follows the disk: the report is queued and the logs are reset only after the archive
    // holding both changes is written.
    handOver_.push_back(std::move(*body));
    // Events held back by a pause are not in the report just noted, so they are carried across the
    // reset and put back.
    auto held = std::move(pendingEventLog_);
    resetEventLogs(false);
    pendingEventLog_ = std::move(held);
    stepTaken("report noted");
    return true;
}

// Passes the noted reports to their next holder and returns true when none is left. For the saved
// list it is all or nothing; the sender answers for each report, and those it did not store stay
// queued for another attempt.
bool ReduvoSession::deliverHandOvers(Holder holder) {
    if (handOver_.empty())
        return true;
    if (holder == Holder::SavedReports) {
        if (saveReportsForLater(handOver_))
            handOver_.clear();
        return handOver_.empty();
    }
    const auto outcomes = ReduvoReportSender::instance()->sendReports(weak_from_this(), handOver_);
    std::vector<std::string> left;
    for (size_t i = 0; i < handOver_.size(); ++i) {
        // A missing answer counts as not stored: with three reports and two outcomes, the third is
        // kept rather than dropped.
        const auto outcome = i < outcomes.size() ? outcomes[i] : ReduvoReportSender::HandOver::NotStored;
        if (outcome == ReduvoReportSender::HandOver::NotStored)
            left.push_back(std::move(handOver_[i]));
        else if (outcome == ReduvoReportSender::HandOver::Refused)
            ReduvoUtil::log(1, "ReduvoSession: a report the uploader can never send is dropped");
    }
    handOver_ = std::move(left);
    stepTaken("report handed over");
    return handOver_.empty();
}

// An unended session counts even with empty logs, since its own report is still to be made.
// Reports already in handOver_ are not considered here; reportsKeptOnDisk adds them separately.
bool ReduvoSession::holdsUnreported() const {
    return !ended_ || !eventLog_.empty() || !pendingEventLog_.empty() || !eventCounts_.empty() ||
           !errors_.empty() || crashReportData_.has_value();
}

// Turns a former session into saved reports: first its remaining events become a noted report in
// the archive at path, then all noted reports go to the saved list. On false the caller must keep
// the archive, since it may be the only place that holds them.
bool ReduvoSession::moveFormerReports(const std::string& path, ReduvoEventJournal& journal) {
    // Events logged while it was paused were never counted: they are reported with it rather
    // than lost.
    auto pending = std::move(pendingEventLog_);
    pendingEventLog_.clear();
    for (auto& e : pending)
        putEventIntoLog(e);
    if (holdsUnreported()) {
        auto body = data();
        // Taken up: once its report is noted it has no report of its own left to make.
        const bool wasEnded = std::exchange(ended_, true);
        // ended_ is set before the save so that the archive carries it along with the emptied
        // logs. If a kill follows, the next load finds nothing unreported and goes straight to
        // delivery instead of making a second report. A failed save puts the old value back.
        if (!body || !saveArchive(path, journal, *body)) {
            ended_ = wasEnded;
            return false;
        }
        handOver_.push_back(std::move(*body));
        resetEventLogs(false);
    }
    return deliverHandOvers(Holder::SavedReports);
}

// Renames the session's archive and journal to a shared suffix, so that a new session can start
// without overwriting them. The shared journal is closed first and is not reopened here. False
// means the archive is still at its old path.
bool ReduvoSession::setAsideCurrentSessionFiles() {
    namespace fs = std::filesystem;
    const std::string archivePath = currentSessionFilePath(), journal = journalFilePath();
    std::error_code ec;
    std::string suffix;
    // A suffix is free only if neither file name is taken, because the pair must share it. With
    // now() at 12.5 the marker is followed by 12500, then by 12500-1, 12500-2 and so on while
    // names are taken.
    for (int n = 0; n < 1000; ++n) {
        suffix = std::string(kSetAsideMarker) + std::to_string(int64_t(now() * 1000)) +
                 (n ? "-" + std::to_string(n) : "");
        if (!plat::StoredFile::standsThere(archivePath + suffix) &&
            !plat::StoredFile::standsThere(journal + suffix))
            break;
    }
    // The journal first: an archive moved without its journal would leave its records to be
    // taken for the new session's and compacted away.
    const bool journalThere = plat::StoredFile::standsThere(journal);
    ReduvoEventJournal::shared().close();
    if (journalThere && (fs::rename(journal, journal + suffix, ec), ec)) {
        ReduvoUtil::log(1, "ReduvoSession: the former session's journal could not be moved aside (%s)",
                        ec.message().c_str());
        return false;
    }
    if (fs::rename(archivePath, archivePath + suffix, ec), ec) {
        ReduvoUtil::log(1, "ReduvoSession: the former session could not be moved aside (%s)",
                        ec.message().c_str());
        // Moves the journal back so that it stays beside its archive and a later load can still
        // replay it.
        if (journalThere)
            fs::rename(journal + suffix, journal, ec);
        return false;
    }
    ReduvoUtil::log(
        1, "ReduvoSession: the former session cannot be taken up now; kept as [%s] for a later start",
        (archivePath + suffix).c_str());
    return true;
}

namespace {
// The set-aside archives of the current API key: each path with its suffix.
std::vector<std::pair<std::string, std::string>> setAsideArchives() {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string current = ReduvoSession::currentSessionFilePath();
    const std::string folder = current.substr(0, current.find_last_of('/'));
    const std::string prefix = current.substr(current.find_last_of('/') + 1) + ReduvoSession::kSetAsideMarker;
    std::error_code ec;
    // With the error code overload, a folder that cannot be opened gives an empty list instead of
    // an exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        // Matches names that begin with the prefix. The stored suffix keeps the marker, so
        // appending it to journalFilePath() names the matching journal: with archive name "s" and
        // marker "M", the file "sM12500-1" gives "M12500-1".
        if (name.rfind(prefix, 0) == 0)
            out.emplace_back(entry.path().string(),
                             name.substr(prefix.size() - std::strlen(ReduvoSession::kSetAsideMarker)));
    }
    // Directory order is unspecified. The suffix begins with the time, so sorting puts older
    // sessions first as long as the times have equally many digits, and their reports enter the
    // saved list in that order.
    std::sort(out.begin(), out.end());
    return out;
}
} // namespace

// Tries each set-aside session again. Its files are removed only when its reports have reached the
// saved list or when the archive was read but held no session; if something cannot be read or
// written yet, both files stay for a later attempt.
void ReduvoSession::takeUpSetAsideSessions() {
    for (const auto& [path, suffix] : setAsideArchives()) {
        const std::string journalPath = journalFilePath() + suffix;
        // A journal of its own for each archive, so that replaying and compacting it leaves the
        // shared journal of the running session alone.
        ReduvoEventJournal journal;
        bool unread = false;
        auto former = loadArchive(path, journal, journalPath, &unread);
        if (unread)
            continue; // still cannot be read: kept for a later attempt
        std::error_code ec;
        if (former && !former->moveFormerReports(path, journal))
            continue;
        journal.close();
        // Its reports are with the saved ones (or it held none that could be read).
        std::filesystem::remove(path, ec);
        std::filesystem::remove(journalPath, ec);
        ReduvoUtil::log(2, "ReduvoSession: took up the former session kept as [%s]", path.c_str());
    }
}

// Collects the reports already noted in set-aside archives without decoding the sessions or
// opening their journals. Nothing is changed on disk, and archives that cannot be read are
// skipped.
std::vector<std::string> ReduvoSession::reportsNotedAside() {
    std::vector<std::string> out;
    for (const auto& [path, suffix] : setAsideArchives()) {
        bool notNow = false;
        const auto archive = ReduvoUtil::safeUnarchiveObjectWithFile(path, &notNow);
        if (archive && archive->is_object())
            if (auto it = archive->find(kHandOverKey); it != archive->end() && it->is_array())
                for (const auto& v : *it)
                    if (v.is_binary())
                        out.emplace_back(v.get_binary().begin(), v.get_binary().end());
    }
    return out;
}

// Adds up the saved reports, the sessions with something unreported and the reports noted in their
// archives. What cannot be read counts as one, so that possible leftovers are not mistaken for
// none.
size_t ReduvoSession::reportsKeptOnDisk() {
    bool unread = false;
    size_t kept = savedSessions(&unread).size() + (unread ? 1 : 0);
    std::vector<std::string> archives = {currentSessionFilePath()};
    for (const auto& [path, suffix] : setAsideArchives())
        archives.push_back(path);
    // Events journalled for a session whose archive was never written: a session of their own.
    if (plat::StoredFile::standsThere(journalFilePath()) &&
        !plat::StoredFile::standsThere(currentSessionFilePath())) {
        ReduvoEventJournal journal;
        if (!journal.open(journalFilePath()))
            ++kept; // cannot be looked into: it may hold one
        else
            for (const auto& e : journal.formerProcessRecords())
                kept += e.name == kSessionStartRecord ? 1 : 0;
    }
    for (const auto& path : archives) {
        bool notNow = false;
        const auto archive = ReduvoUtil::safeUnarchiveObjectWithFile(path, &notNow);
        const auto session = archive ? initWithCoder(*archive) : nullptr;
        if (notNow || (session && session->holdsUnreported()))
            ++kept;
        // Noted reports count on top of the session's own: an archive listing two adds two here.
        if (archive && archive->is_object())
            if (auto it = archive->find(kHandOverKey); it != archive->end() && it->is_array())
                kept += it->size();
    }
    return kept;
}

// Drops reports from the front, where the oldest are, until the bound is met. With a bound of 10
// and 12 reports, the first two go.
void ReduvoSession::removeOldSessionsIfNecessary(std::vector<std::string>& reports) {
    size_t bound = size_t(ReduvoSessionInfo::maxSessions());
    // This return also protects the subtractions below, which are unsigned and would wrap around
    // for a shorter list.
    if (reports.size() <= bound)
        return;
    ReduvoUtil::log(2, "ReduvoSession: Max sessions allowed[%d] exceeded", int(bound));
    ReduvoUtil::log(2, "ReduvoSession: Removing [%lu] sessions from saved sessions",
                    (unsigned long)(reports.size() - bound));
    reports.erase(reports.begin(), reports.begin() + std::ptrdiff_t(reports.size() - bound));
}

} // namespace analytics
