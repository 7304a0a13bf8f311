#include "analytics/ReduvoImpl.h"

#include "analytics/ReduvoAutoIncrement.h"
#include "analytics/ReduvoEventJournal.h"
#include "analytics/ReduvoFolderLockWaiter.h"
#include "analytics/ReduvoGlobalPersistentManager.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoPreCacheEventManager.h"
#include "analytics/ReduvoPulseCBReportSender.h"
#include "analytics/ReduvoPulseCallbackReportManager.h"
#include "analytics/ReduvoRecordTransactionRequestManager.h"
#include "analytics/ReduvoSession.h"
#include "analytics/ReduvoSessionInfo.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/upload/ReduvoDataSender.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/Error.h"
#include "platform/Plist.h"
#include "platform/Store.h"
#include "platform/Value.h"

namespace analytics {

namespace {

constexpr size_t kJournalSaveBytes = 256 * 1024;
constexpr const char* kFailureReasonKey = "NSLocalizedFailureReason";

std::mutex gInstanceMutex;
std::shared_ptr<ReduvoImpl> gInstance;

// While the start waits for another process to let the agent folder go there is no session to
// take a record, and nothing of the folder may be read or written. A call made meanwhile, by the
// facade or by a road of the agent's own (a page view counted by an interposed delegate, a
// purchase reported from the store), waits with the start's calls in their order, and is made
// once the folder is had. Answers how it was kept (NotWaiting: the caller goes on now).
using Waiter = ReduvoFolderLockWaiter;
Waiter::Hold heldForFolder(Waiter::Kind kind, std::function<void(ReduvoImpl&)> call) {
    if (!Waiter::waiting())
        return Waiter::Hold::NotWaiting;
    return Waiter::hold(kind, [call = std::move(call)] { call(*ReduvoImpl::instance()); });
}

// The stored remote configuration switched analytics off.
bool analyticsSwitchedOff() {
    bool off = false;
    ReduvoGlobalPersistentManager::sharedInstance()->readSync(
        ReduvoGlobalPersistentManager::Map::Globals, [&](plat::Value& map) {
            auto it = map.find(ReduvoGlobalVariableStorage::kPulseSettingsKey);
            if (it == map.end() || !it->is_object())
                return;
            auto analytics = it->find(ReduvoGlobalVariableStorage::kPulseAnalyticsKey);
            if (analytics == it->end() || !analytics->is_object()) {
                off = true;
                return;
            }
            auto enabled = analytics->find("analytics_enabled");
            off = enabled == analytics->end() || !enabled->is_boolean() || !enabled->get<bool>();
        });
    return off;
}

} // namespace

std::shared_ptr<ReduvoImpl> ReduvoImpl::instance() {
    std::lock_guard lock(gInstanceMutex);
    if (!gInstance)
        gInstance = std::make_shared<ReduvoImpl>();
    return gInstance;
}

void ReduvoImpl::cleanup(bool cancelUploads) {
    // The work still queued may hand reports over: they are stored for the next start, and only
    // what already runs is cancelled.
    ReduvoDataSenderBase::setShuttingDown(true);
    struct Done {
        ~Done() { ReduvoDataSenderBase::setShuttingDown(false); }
    } done;
    std::shared_ptr<ReduvoImpl> dropped;
    {
        std::lock_guard lock(gInstanceMutex);
        dropped = std::move(gInstance);
    }
    if (dropped)
        dropped->queue_->sync([] {});
    ReduvoDataSender::cleanup(cancelUploads);
    ReduvoEventJournal::shared().close();
    // The report manager's filings first: a send among them goes to the callback-report
    // uploader, and its archive is written while the API key still names it.
    ReduvoPulseCallbackReportManager::purgeSharedInstance();
    ReduvoPulseCBReportSender::cleanup(cancelUploads);
}

ReduvoImpl::ReduvoImpl() : queue_(std::make_shared<plat::DispatchQueue>("net.reduvo.agent.session")) {}

ReduvoImpl::~ReduvoImpl() = default;

std::shared_ptr<ReduvoSession> ReduvoImpl::current() const {
    std::lock_guard lock(sessionMutex_);
    return session_;
}

void ReduvoImpl::setCurrent(std::shared_ptr<ReduvoSession> session) {
    if (session)
        if (auto uploader = ReduvoDataSender::instance())
            uploader->setDataSenderDelegate(session);
    std::lock_guard lock(sessionMutex_);
    session_ = std::move(session);
}

bool ReduvoImpl::hasSession() const {
    return current() != nullptr;
}

void ReduvoImpl::async(std::function<void(ReduvoSession&)> work) {
    if (heldForFolder(Waiter::Kind::Other, [work](ReduvoImpl& impl) { impl.async(work); }) !=
        Waiter::Hold::NotWaiting)
        return;
    // The session is looked up when the step runs, so a step queued before a creation reaches
    // the new session.
    enqueue([this, work = std::move(work)] {
        if (auto s = current())
            ReduvoUtil::guarded([&] { work(*s); });
    });
}

void ReduvoImpl::withSession(const std::function<void(ReduvoSession*)>& work) {
    {
        std::lock_guard lock(batchMutex_);
        openBatch_.reset();
    }
    queue_->sync([&] { ReduvoUtil::guarded([&] { work(current().get()); }); });
}

void ReduvoImpl::setupForApiKey(const std::optional<std::string>& apiKey) {
    enqueue([this, apiKey] {
        ReduvoUtil::guarded([&] {
            // The uploader shares the session queue; set up once the API key names its blocks.
            ReduvoDataSender::setupInstanceWithQueue(queue_, ReduvoBackgroundTaskTracker::defaultTracker());
            ReduvoPulseCBReportSender::setupInstanceWithQueue(queue_);
            ReduvoAutoIncrement::instance().resetAll();
            double now = plat::Clock::wallTime();
            if (auto old = current()) {
                old->archiveSession();
                setCurrent(apiKey ? old->sessionWithNewEventsWithApiKey(*apiKey, now) : nullptr);
            } else if (apiKey) {
                ReduvoPreCacheEventManager::sharedInstance().processWriteSyncWithBlock(
                    [&](ReduvoPreCacheEventManager::Log& log) {
                        setCurrent(ReduvoSession::sessionWithApiKey(*apiKey, now, log));
                    });
            }
        });
    });
}

int32_t ReduvoImpl::recordEvent(const std::string& name, const plat::Value* parameters, bool timed,
                                std::shared_ptr<ReduvoTransaction> transaction) {
    // Kept as an event logged before the session is.
    if (const auto held = Waiter::eventStatus(
            heldForFolder(Waiter::Kind::Event,
                          [name, copy = parameters ? std::optional<plat::Value>(*parameters) : std::nullopt,
                           timed, transaction](ReduvoImpl& impl) {
                              impl.recordEvent(name, copy ? &*copy : nullptr, timed, transaction);
                          })))
        return *held;
    if (analyticsSwitchedOffCached())
        return ReduvoSession::AnalyticsDisabled;
    auto session = current();
    int32_t status;
    if (name.empty())
        status = ReduvoSession::NotRecorded;
    else if (parameters && parameters->is_object() &&
             parameters->size() > size_t(ReduvoSessionInfo::kMaxParameters))
        status = ReduvoSession::TooManyParameters;
    else if (session && session->distinctEventNames() >= ReduvoSessionInfo::kMaxEventCounts)
        status = ReduvoSession::NamesExhausted;
    else if (!session || session->loggedEventCount() < ReduvoSessionInfo::kMaxEventLogCount)
        status = ReduvoSession::Recorded;
    else
        status = ReduvoSession::LogFull;
    if (plat::DispatchQueue::current() == queue_.get()) {
        if (auto s = current())
            ReduvoUtil::guarded([&] { s->recordEvent(name, parameters, timed, transaction); });
        return status;
    }
    // The road of an ordinary event: written to the journal here, which keeps it through a
    // kill, and recorded by the session queue later. Refusals and purchases take the queue
    // only (the session notes refusals; a purchase is saved whole).
    auto& journal = ReduvoEventJournal::shared();
    // Only into a session stored on disk: the journal is replayed into that archive at the next
    // start. Before it exists (the creation still queued, or the file gone with a reported
    // pause), the call waits for the queue as the whole session is saved.
    const bool journalled =
        !transaction && status != ReduvoSession::NotRecorded && status != ReduvoSession::TooManyParameters &&
        (!parameters || parameters->is_object()) && session && session->hasArchiveOnDisk();
    if (journalled) {
        std::lock_guard lock(batchMutex_);
        // Events on their way count as kept already, so 1 is only answered while there is room;
        // so do the new names they bring.
        if (status == ReduvoSession::Recorded && namesExhausted(*session))
            status = ReduvoSession::NamesExhausted;
        else if (status == ReduvoSession::Recorded &&
                 session->loggedEventCount() + inflightKept_ >= ReduvoSessionInfo::kMaxEventLogCount)
            status = ReduvoSession::LogFull;
        const double now = plat::Clock::wallTime();
        if (int64_t seq = journal.append(name, parameters, timed, now)) {
            if (status == ReduvoSession::Recorded) {
                ++inflightKept_;
                if (!session->knowsEventName(name))
                    ++inflightNewNames_[name];
            }
            ReduvoEventJournal::Entry entry{seq,   name, nullptr,
                                            timed, now,  status == ReduvoSession::Recorded};
            if (parameters)
                entry.parameters = std::make_shared<const plat::Value>(*parameters);
            if (!openBatch_) {
                openBatch_ = std::make_shared<std::vector<ReduvoEventJournal::Entry>>();
                queue_->async([this, batch = openBatch_] { drain(batch); });
            }
            openBatch_->push_back(std::move(entry));
            return status;
        }
    }
    std::shared_ptr<const plat::Value> copy =
        parameters ? std::make_shared<const plat::Value>(*parameters) : nullptr;
    if (transaction) {
        async([name, copy, timed, transaction](ReduvoSession& s) {
            s.recordEvent(name, copy.get(), timed, transaction);
        });
        return status;
    }
    withSession([&](ReduvoSession* s) {
        if (s)
            s->recordEvent(name, copy.get(), timed);
    });
    return status;
}

void ReduvoImpl::drain(const std::shared_ptr<std::vector<ReduvoEventJournal::Entry>>& batch) {
    std::vector<ReduvoEventJournal::Entry> entries;
    {
        std::lock_guard lock(batchMutex_);
        entries.swap(*batch);
        if (openBatch_ == batch)
            openBatch_.reset();
    }
    auto s = current();
    auto& journal = ReduvoEventJournal::shared();
    for (const auto& entry : entries) {
        if (s)
            ReduvoUtil::guarded([&] { s->recordJournalledEvent(entry); });
        else
            journal.markApplied(entry.seq);
        // After the session counted it: meanwhile the forecast sees it twice, never not at all.
        if (entry.forecastKept) {
            std::lock_guard lock(batchMutex_);
            --inflightKept_;
            if (auto it = inflightNewNames_.find(entry.name);
                it != inflightNewNames_.end() && --it->second == 0)
                inflightNewNames_.erase(it);
        }
    }
    // A long burst between saves: the archive takes the journal in, which keeps the file small.
    if (s && journal.bytesInUse() > kJournalSaveBytes)
        ReduvoUtil::guarded([&] { s->saveToDisk(); });
}

bool ReduvoImpl::namesExhausted(const ReduvoSession& session) const {
    // The names counted and those on their way that the session has not counted yet.
    int32_t names = session.distinctEventNames();
    for (const auto& [pending, count] : inflightNewNames_)
        if (!session.knowsEventName(pending))
            ++names;
    return names >= ReduvoSessionInfo::kMaxEventCounts;
}

void ReduvoImpl::enqueue(std::function<void()> work) {
    // Events logged after this step was queued are recorded after it: they start a new batch.
    std::lock_guard lock(batchMutex_);
    openBatch_.reset();
    queue_->async(std::move(work));
}

bool ReduvoImpl::analyticsSwitchedOffCached() {
    // The stored configuration is read again only after the maps changed.
    // One word holds the answer and the change count it was read at.
    const uint64_t changes = ReduvoGlobalPersistentManager::changeCount();
    const uint64_t known = switchedOff_.load(std::memory_order_acquire);
    if (known >> 1 == changes)
        return known & 1;
    const bool off = analyticsSwitchedOff();
    switchedOff_.store(changes << 1 | uint64_t(off), std::memory_order_release);
    return off;
}

void ReduvoImpl::endTimedEvent(const std::string& name, const plat::Value* parameters) {
    std::shared_ptr<const plat::Value> copy =
        parameters ? std::make_shared<const plat::Value>(*parameters) : nullptr;
    async([name, copy](ReduvoSession& s) { s.endTimedEvent(name, copy.get()); });
}

void ReduvoImpl::recordError(const std::string& errorId, const std::string& message,
                             const std::string& exceptionString, int32_t errorType,
                             const std::optional<std::string>& liveReport) {
    async([errorId = plat::Plist::validText(errorId), message = plat::Plist::validText(message),
           exceptionString = plat::Plist::validText(exceptionString), errorType, liveReport](
              ReduvoSession& s) { s.recordError(errorId, message, exceptionString, errorType, liveReport); });
}

void ReduvoImpl::recordError(const std::string& errorId, const std::string& message,
                             const std::exception* exception) {
    std::string description = "nil";
    if (exception) {
        const auto [name, reason] = ReduvoUtil::exceptionNameAndReason(*exception);
        description = name + ": " + reason;
    }
    recordDescribedError(errorId, message, "exception", description, 2);
}

void ReduvoImpl::recordError(const std::string& errorId, const std::string& message,
                             const plat::Error& error) {
    auto reason = error.userInfo.find(kFailureReasonKey);
    const std::string description = error.localizedDescription() + ": " +
                                    (reason == error.userInfo.end() ? std::string("(null)") : reason->second);
    recordDescribedError(errorId, message, "error", description, 1);
}

void ReduvoImpl::recordDescribedError(const std::string& rawErrorId, const std::string& rawMessage,
                                      const char* kind, const std::string& rawDescription,
                                      int32_t errorType) {
    // The host's texts, kept as the session's archive can hold them.
    const std::string errorId = plat::Plist::validText(rawErrorId);
    const std::string message = plat::Plist::validText(rawMessage);
    const std::string description = plat::Plist::validText(rawDescription);
    async([=](ReduvoSession& s) {
        ReduvoUtil::log(2, "ReduvoSession: Recording error id[%s] with message[%s] and %s[%s]",
                        errorId.c_str(), message.c_str(), kind, description.c_str());
        s.recordError(errorId, message, description, errorType, std::string());
        ReduvoUtil::log(2, "ReduvoSession: Recording error id[%s] with message[%s] and %s[%s] complete",
                        errorId.c_str(), message.c_str(), kind, description.c_str());
    });
}

void ReduvoImpl::recordTransaction(std::shared_ptr<plat::PaymentTransaction> transaction,
                                   std::function<void(int32_t status)> statusCallback) {
    if (heldForFolder(Waiter::Kind::Other, [transaction, statusCallback](ReduvoImpl& impl) {
            impl.recordTransaction(transaction, statusCallback);
        }) != Waiter::Hold::NotWaiting)
        return;
    enqueue([transaction = std::move(transaction), statusCallback = std::move(statusCallback)]() mutable {
        ReduvoRecordTransactionRequestManager::sharedInstance().recordTransaction(std::move(transaction),
                                                                                  std::move(statusCallback));
    });
}

void ReduvoImpl::setIAPReportingEnabled(bool enabled) {
    if (heldForFolder(Waiter::Kind::Other, [enabled](ReduvoImpl& impl) {
            impl.setIAPReportingEnabled(enabled);
        }) != Waiter::Hold::NotWaiting)
        return;
    enqueue([enabled] {
        ReduvoRecordTransactionRequestManager::sharedInstance().setIAPReportingEnabled(enabled);
    });
}

void ReduvoImpl::pauseSession() {
    if (heldForFolder(Waiter::Kind::Other, [](ReduvoImpl& impl) { impl.pauseSession(); }) !=
        Waiter::Hold::NotWaiting)
        return;
    auto& app = plat::Application::sharedApplication();
    auto task = app.beginBackgroundTask(
        [] { ReduvoUtil::log(2, "Reduvo: Session suspend expiration handler reached"); });
    enqueue([this, task] {
        if (auto s = current())
            ReduvoUtil::guarded([&] { s->pauseSession(); });
        if (task != plat::Application::InvalidBackgroundTask)
            plat::Application::sharedApplication().endBackgroundTask(task);
    });
}

void ReduvoImpl::markSessionAsResuming() {
    async([](ReduvoSession& s) { s.markSessionAsResuming(); });
}
void ReduvoImpl::resumeSession() {
    async([](ReduvoSession& s) { s.resumeSession(); });
}
void ReduvoImpl::endSession() {
    if (heldForFolder(Waiter::Kind::Other, [](ReduvoImpl& impl) { impl.endSession(); }) !=
        Waiter::Hold::NotWaiting)
        return;
    withSession([](ReduvoSession* s) {
        if (s)
            s->endSession();
    });
}
void ReduvoImpl::endSessionAsync() {
    async([](ReduvoSession& s) { s.endSession(); });
}
void ReduvoImpl::sendSessionsToServerForCreateSession() {
    async([](ReduvoSession& s) { s.sendSessionsToServerForCreateSession(); });
}
void ReduvoImpl::setLatitude(double latitude, double longitude, float h, float v) {
    async([=](ReduvoSession& s) { s.setLatitude(latitude, longitude, h, v); });
}
void ReduvoImpl::setEventLoggingEnabled(bool v) {
    async([v](ReduvoSession& s) { s.setEventLoggingEnabled(v); });
}
void ReduvoImpl::setSessionReportsOnCloseEnabled(bool v) {
    async([v](ReduvoSession& s) { s.setSessionReportsOnCloseEnabled(v); });
}
void ReduvoImpl::setSessionReportsOnPauseEnabled(bool v) {
    async([v](ReduvoSession& s) { s.setSessionReportsOnPauseEnabled(v); });
}
void ReduvoImpl::setCrashReportingEnabled(bool v) {
    async([v](ReduvoSession& s) { s.setCrashReportingEnabled(v); });
}
void ReduvoImpl::setUserID(const std::optional<std::string>& userID) {
    async([userID](ReduvoSession& s) { s.setUserID(userID); });
}
void ReduvoImpl::sessionPropertiesChanged() {
    async([](ReduvoSession& s) {
        s.takeSessionProperties();
        s.saveToDisk();
    });
}
void ReduvoImpl::setGenderAsString(const std::optional<std::string>& gender) {
    async([gender](ReduvoSession& s) { s.setGenderAsString(gender); });
}
void ReduvoImpl::setAgeInYears(int32_t years) {
    async([years](ReduvoSession& s) { s.setAgeInYears(years); });
}
void ReduvoImpl::maybeIncrementPageView() {
    maybeIncrementPageView(plat::Clock::wallTime());
}
void ReduvoImpl::maybeIncrementPageView(double shownAt) {
    // Spaced by when the views were shown, not by when the queue (or the session) gets to them.
    async([shownAt](ReduvoSession& s) { s.maybeIncrementPageView(shownAt); });
}
void ReduvoImpl::removeInstallationIDFromKeychain() {
    async([](ReduvoSession& s) { s.removeInstallationIDFromKeychain(); });
}

std::optional<double> ReduvoImpl::startTime() {
    std::optional<double> t;
    withSession([&](ReduvoSession* s) {
        if (s)
            t = s->startTime();
    });
    return t;
}

std::optional<double> ReduvoImpl::initialTimestamp() {
    std::optional<double> t;
    withSession([&](ReduvoSession* s) {
        if (s)
            t = s->initialTimestamp();
    });
    return t;
}

} // namespace analytics
