#include "analytics/ReduvoImpl.h"

#include "analytics/ReduvoAutoIncrement.h"
#include "analytics/ReduvoGlobalPersistentManager.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoPreCacheEventManager.h"
#include "analytics/ReduvoPulseCBReportSender.h"
#include "analytics/ReduvoSession.h"
#include "analytics/ReduvoSessionInfo.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/upload/ReduvoDataSender.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/Value.h"

namespace analytics {

namespace {

std::mutex gInstanceMutex;
std::shared_ptr<ReduvoImpl> gInstance;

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

void ReduvoImpl::cleanup() {
    std::shared_ptr<ReduvoImpl> dropped;
    {
        std::lock_guard lock(gInstanceMutex);
        dropped = std::move(gInstance);
    }
    if (dropped)
        dropped->queue_->sync([] {});
    ReduvoDataSender::cleanup();
    ReduvoPulseCBReportSender::cleanup();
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

bool ReduvoImpl::hasSession() const { return current() != nullptr; }

void ReduvoImpl::async(std::function<void(ReduvoSession&)> work) {
    // The session is looked up when the step runs, so a step queued before a creation reaches
    // the new session.
    queue_->async([this, work = std::move(work)] {
        if (auto s = current())
            ReduvoUtil::guarded([&] { work(*s); });
    });
}

void ReduvoImpl::withSession(const std::function<void(ReduvoSession*)>& work) {
    queue_->sync([&] { ReduvoUtil::guarded([&] { work(current().get()); }); });
}

void ReduvoImpl::setupForApiKey(const std::optional<std::string>& apiKey) {
    queue_->async([this, apiKey] {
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

int32_t ReduvoImpl::recordEvent(const std::string& name, const plat::Value* parameters, bool timed) {
    if (analyticsSwitchedOff())
        return ReduvoSession::AnalyticsDisabled;
    auto session = current();
    int32_t status;
    if (name.empty())
        status = ReduvoSession::NotRecorded;
    else if (parameters && parameters->is_object() && parameters->size() > size_t(ReduvoSessionInfo::kMaxParameters))
        status = ReduvoSession::TooManyParameters;
    else if (session && session->distinctEventNames() >= ReduvoSessionInfo::kMaxEventCounts)
        status = ReduvoSession::NamesExhausted;
    else if (!session || session->loggedEventCount() < ReduvoSessionInfo::kMaxEventLogCount)
        status = ReduvoSession::Recorded;
    else
        status = ReduvoSession::LogFull;
    auto record = [&] {
        if (auto s = current())
            ReduvoUtil::guarded([&] { s->recordEvent(name, parameters, timed); });
    };
    if (plat::DispatchQueue::current() == queue_.get())
        record();
    else
        queue_->sync(record);
    return status;
}

void ReduvoImpl::endTimedEvent(const std::string& name, const plat::Value* parameters) {
    std::shared_ptr<const plat::Value> copy = parameters ? std::make_shared<const plat::Value>(*parameters) : nullptr;
    async([name, copy](ReduvoSession& s) { s.endTimedEvent(name, copy.get()); });
}

void ReduvoImpl::recordError(const std::string& errorId, const std::string& message,
                             const std::string& exceptionString, int32_t errorType,
                             const std::optional<std::string>& liveReport) {
    async([=](ReduvoSession& s) { s.recordError(errorId, message, exceptionString, errorType, liveReport); });
}

void ReduvoImpl::pauseSession() {
    auto& app = plat::Application::sharedApplication();
    auto task = app.beginBackgroundTask(
        [] { ReduvoUtil::log(2, "Reduvo: Session suspend expiration handler reached"); });
    queue_->async([this, task] {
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
void ReduvoImpl::setGenderAsString(const std::optional<std::string>& gender) {
    async([gender](ReduvoSession& s) { s.setGenderAsString(gender); });
}
void ReduvoImpl::setAgeInYears(int32_t years) {
    async([years](ReduvoSession& s) { s.setAgeInYears(years); });
}
void ReduvoImpl::maybeIncrementPageView() {
    async([](ReduvoSession& s) { s.maybeIncrementPageView(); });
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
