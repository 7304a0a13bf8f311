// A session's files and its making: a new one, one carried over from a former run, and the crash
// report that run may have left.
#include "analytics/ReduvoSession.h"
#include "analytics/ReduvoSessionInternal.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>

#include "analytics/ReduvoEvent.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoKeychainWrapper.h"
#include "analytics/ReduvoPulseEventController.h"
#include "analytics/ReduvoPulseRequest.h"
#include "analytics/ReduvoSessionInfo.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/ReportBlocks.h"
#include "crash/ReduvoCrashReport.h"
#include "crash/ReduvoCrashReporter.h"
#include "platform/Clock.h"
#include "platform/NotificationCenter.h"
#include "platform/StoredFile.h"
#include "platform/Value.h"

namespace analytics {

using namespace session_detail;

namespace session_detail {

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

std::optional<ReduvoKeychainWrapper> keychain() {
    return ReduvoKeychainWrapper::keychainWrapperWithIdentifier(kKeychainIdentifier);
}

} // namespace session_detail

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
    // Its start in the journal: dropped with the next save, or, should no archive of it ever be
    // written, the start of the session its journalled events make.
    auto& journal = ReduvoEventJournal::shared();
    if (int64_t seq = journal.append(kSessionStartRecord, nullptr, false, startTime_))
        journal.markApplied(seq);
    ReduvoUtil::log(2, "ReduvoSession: Initialized session from scratch with startTime[%.3f]", startTime_);
}

ReduvoSession::~ReduvoSession() {
    ReduvoUtil::log(2, "ReduvoSession: dealloc session");
}

namespace {
std::mutex gStepObserverMutex;
std::function<void(const std::string&)> gStepObserver;
} // namespace

void session_detail::stepTaken(const std::string& step) {
    std::function<void(const std::string&)> observer;
    {
        std::lock_guard lock(gStepObserverMutex);
        observer = gStepObserver;
    }
    if (observer)
        observer(step);
}

void ReduvoSession::setStepObserver(std::function<void(const std::string& step)> observer) {
    std::lock_guard lock(gStepObserverMutex);
    gStepObserver = std::move(observer);
}

bool ReduvoSession::savedSessionCarries(const std::string& crashReport,
                                        const std::vector<std::string>& noted) {
    if (crashReport.empty())
        return false;
    const auto carries = [&](const std::vector<std::string>& bodies) {
        return std::any_of(bodies.begin(), bodies.end(), [&](const std::string& body) {
            return body.find(crashReport) != std::string::npos;
        });
    };
    return carries(noted) || carries(savedSessions()) || carries(reportsNotedAside());
}

ReduvoSession::CrashReportRead ReduvoSession::readPendingCrashReport(crash::ReduvoCrashReporter& reporter,
                                                                     std::string* report) {
    crash::ReporterError error;
    if (const auto bytes = reporter.loadPendingCrashReportData(&error)) {
        report->assign(bytes->begin(), bytes->end());
        return CrashReportRead::Read;
    }
    const std::string path = reporter.crashReportPath();
    switch (plat::StoredFile::failureAt(path, error.underlyingCode)) {
    case plat::StoredFile::Status::Failed:
        // Whatever failed (no descriptor, an I/O error, no permission), the report may be whole:
        // it stays pending for a later start, said once.
        if (plat::StoredFile::newlyUnread(path))
            ReduvoUtil::log(1,
                            "ReduvoSession: the crash report cannot be read just now (%s); it stays for a "
                            "later start",
                            error.description.c_str());
        return CrashReportRead::NotNow;
    case plat::StoredFile::Status::Absent:
        return CrashReportRead::Gone;
    case plat::StoredFile::Status::Read:
    case plat::StoredFile::Status::Unreadable:
    case plat::StoredFile::Status::TooLarge:
        break;
    }
    setAsideCrashReport(reporter, error.description);
    return CrashReportRead::SetAside;
}

void ReduvoSession::setAsideCrashReport(crash::ReduvoCrashReporter& reporter, const std::string& why) {
    // Kept for whoever looks into it, out of the way of every later start.
    const std::string path = reporter.crashReportPath();
    if (!plat::StoredFile::standsThere(path))
        return; // set aside already (one too large for any report)
    std::error_code ec;
    std::filesystem::rename(path, path + kSetAsideCrashReportSuffix, ec);
    if (ec)
        reporter.purgePendingCrashReport();
    ReduvoUtil::log(1, "ReduvoSession: Set aside a crash report that cannot be read: %s", why.c_str());
}

void ReduvoSession::retireCrashReport(crash::ReduvoCrashReporter& reporter) {
    if (reporter.purgePendingCrashReport())
        return;
    const std::string path = reporter.crashReportPath();
    std::error_code ec;
    std::filesystem::rename(path, path + kSentCrashReportSuffix, ec);
    ReduvoUtil::log(1, "ReduvoSession: a crash report already saved for sending could not be deleted%s",
                    ec ? ", nor moved aside" : "; moved aside");
}

std::shared_ptr<ReduvoSession> ReduvoSession::sessionWithApiKey(const std::string& apiKey, double startTime,
                                                                ReduvoPreCacheEventManager::Log& cached) {
    auto store = ReduvoGlobalVariableStorage::sharedInstance();
    // Former sessions moved aside by an earlier start join the saved reports first.
    takeUpSetAsideSessions();
    bool unread = false;
    auto former = loadFormerSession(&unread);
    if (unread && !setAsideCurrentSessionFiles())
        ReduvoUtil::log(1, "ReduvoSession: the former session can neither be read now nor kept aside");
    if (!former && !unread)
        former = sessionFromJournal(apiKey);
    if (former) {
        // What it noted goes with the saved reports before a crash report is looked for there.
        former->deliverHandOvers(Holder::SavedReports);
        auto reporter = store->reduvoCrashReporter();
        const bool crashPending =
            store->crashReportingEnabled && reporter && reporter->hasPendingCrashReport();
        bool attached = false;
        bool carried = false; // noted or saved already by a start stopped before it could purge it
        if (crashPending) {
            former->crashed_ = true;
            std::string report;
            if (readPendingCrashReport(*reporter, &report) == CrashReportRead::Read) {
                carried = savedSessionCarries(report, former->handOver_);
                if (!carried) {
                    former->crashReportData_ = std::move(report);
                    attached = true;
                }
            }
            // Unread, it stays pending for a later start, which sends it in a session of its own.
        }
        const bool moved = former->moveFormerReports(currentSessionFilePath(), ReduvoEventJournal::shared());
        // Noted, the crash report goes with the former session's report whatever comes next.
        const bool crashNoted = attached && !former->crashReportData_;
        if (moved) // at once: a start stopped from here on must not find it again
            removeCurrentSessionFile();
        else if (!setAsideCurrentSessionFiles())
            ReduvoUtil::log(1, "ReduvoSession: the former session's report could not be kept");
        if (crashNoted)
            stepTaken("crash report saved");
        // A report attached to a session that could not be noted stays pending for the next start.
        if (crashNoted || carried)
            retireCrashReport(*reporter);
        ReduvoUtil::log(2, "ReduvoSession: Add crashed former session");
        // Its end goes to the partners unless its files say it went when the session ended.
        if (!former->endCallbacksStaged())
            sendPulseEvent(pulseEventName(ReduvoPulseEventController::kSessionEnd),
                           {{"totalSessionBgTime", double(former->totalPauseIntervalMillis_)}},
                           former->startTime_, former->endTime_);
    } else {
        takeUpStrayCrashReport(apiKey);
    }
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
            if (!controller->applyRefreshRule()) {
                controller->updatePulseForAdTracking();
                // A stop between storing the configuration and noting the install left it undone.
                ReduvoPulseRequest::installIfNotDone();
            }
        });
    sendPulseEvent(pulseEventName(ReduvoPulseEventController::kSessionStart), plat::Value::object(),
                   startTime, std::nullopt);
    plat::NotificationCenter::defaultCenter().post(kSessionStartedNotification);
    return session;
}

std::shared_ptr<ReduvoSession> ReduvoSession::sessionFromJournal(const std::string& apiKey) {
    auto& journal = ReduvoEventJournal::shared();
    if (!journal.open(journalFilePath()))
        return nullptr;
    // A former process whose session was archived holds its records in that archive (or dropped
    // them with it); records alone belong to sessions never archived.
    const auto records = journal.formerProcessRecords();
    if (records.empty())
        return nullptr;
    struct Found {
        std::optional<double> start;
        std::vector<const ReduvoEventJournal::Entry*> events;
        std::vector<const ReduvoEventJournal::Entry*> notes; // its end staged
    };
    std::vector<Found> found;
    for (const auto& e : records) {
        if (e.name == kSessionStartRecord) {
            found.push_back({e.time, {}, {}});
            continue;
        }
        if (e.name == kSessionEndRecord) {
            // Alone, the end of a session whose archive went with its report.
            if (!found.empty())
                found.back().notes.push_back(&e);
            continue;
        }
        if (found.empty())
            found.push_back({std::nullopt, {}, {}}); // written before sessions marked their start
        found.back().events.push_back(&e);
    }
    if (found.empty())
        return nullptr;
    auto store = ReduvoGlobalVariableStorage::sharedInstance();
    std::vector<std::shared_ptr<ReduvoSession>> sessions;
    size_t events = 0;
    for (const auto& f : found) {
        auto s = std::shared_ptr<ReduvoSession>(new ReduvoSession(Decoding{}));
        s->serializationVersion_ = kSerializationVersion;
        s->apiKey_ = apiKey;
        s->appVersion_ = store->appVersion();
        s->startTime_ = f.start.value_or(f.events.empty() ? now() : f.events.front()->time);
        s->locale_ = report::localeIdentifier();
        s->timeZone_ = report::timeZoneName();
        for (const auto* entry : f.events)
            s->applyJournalled(*entry, true);
        s->endTime_ = f.events.empty() ? s->startTime_ : std::max(s->startTime_, f.events.back()->time);
        for (const auto* note : f.notes)
            s->applyJournalNote(*note);
        s->countKept();
        events += f.events.size();
        sessions.push_back(std::move(s));
    }
    auto carrier = sessions.back();
    for (size_t i = 0; i + 1 < sessions.size(); ++i)
        if (auto body = sessions[i]->data())
            carrier->handOver_.push_back(std::move(*body));
    ReduvoUtil::log(
        1, "ReduvoSession: %zu session(s) with %zu event(s) journalled but never archived are taken up",
        sessions.size(), events);
    return carrier;
}

void ReduvoSession::takeUpStrayCrashReport(const std::string& apiKey) {
    auto store = ReduvoGlobalVariableStorage::sharedInstance();
    auto reporter = store->reduvoCrashReporter();
    if (!store->crashReportingEnabled || !reporter || !reporter->hasPendingCrashReport())
        return;
    std::string report;
    if (readPendingCrashReport(*reporter, &report) != CrashReportRead::Read)
        return; // pending still when it could not be read just now, else set aside
    crash::ReporterError error;
    const auto decoded = crash::ReduvoCrashReport::initWithData(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(report.data()), report.size()), &error);
    if (!decoded) {
        setAsideCrashReport(*reporter, error.description); // its bytes say it is no report
        return;
    }
    if (savedSessionCarries(report, {})) {
        // A start that stopped between saving its session and purging it: sent with that one.
        retireCrashReport(*reporter);
        return;
    }
    // The crashed run left no session of its own: the report goes as one that ended at the crash.
    const auto crashedAt = decoded->systemInfo().timestamp();
    auto stray = std::shared_ptr<ReduvoSession>(new ReduvoSession(Decoding{}));
    // A whole session as the service reads any other: the archive version a saved one carries.
    stray->serializationVersion_ = kSerializationVersion;
    stray->apiKey_ = apiKey;
    stray->appVersion_ = store->appVersion();
    stray->startTime_ = crashedAt ? double(*crashedAt) : now();
    stray->endTime_ = stray->startTime_;
    stray->locale_ = report::localeIdentifier();
    stray->timeZone_ = report::timeZoneName();
    stray->crashed_ = true;
    stray->crashReportData_ = report;
    if (!addToSavedSessions(*stray))
        return; // still pending: the next start tries again
    stepTaken("crash report saved");
    retireCrashReport(*reporter);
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

} // namespace analytics
