#include "analytics/Reduvo.h"

#include <mutex>
#include <vector>

#include "analytics/ReduvoFileCache.h"
#include "analytics/ReduvoGlobalPersistentManager.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoHeartBeater.h"
#include "analytics/ReduvoImpl.h"
#include "analytics/ReduvoPreCacheEventManager.h"
#include "analytics/ReduvoProtocolData.h"
#include "analytics/ReduvoSession.h"
#include "analytics/ReduvoSessionInfo.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/upload/ReduvoNetworkUtil.h"
#include "crash/ReduvoCrashReporter.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"

namespace analytics {

namespace {

constexpr const char* kReservedPrefix = "Reduvo.";

std::mutex gStartMutex;
std::mutex gCurrentMutex;
std::shared_ptr<ReduvoImpl> gCurrent; // the current session: the controller once set up
std::vector<plat::NotificationCenter::Token> gObservers;

std::shared_ptr<ReduvoGlobalVariableStorage> store() { return ReduvoGlobalVariableStorage::sharedInstance(); }

std::shared_ptr<ReduvoImpl> currentSession() {
    std::lock_guard lock(gCurrentMutex);
    return gCurrent;
}

void setupCurrentSessionWithKey(const std::optional<std::string>& apiKey) {
    std::lock_guard lock(gCurrentMutex);
    gCurrent = ReduvoImpl::instance();
    gCurrent->setupForApiKey(apiKey);
}

} // namespace

void Reduvo::startSession(const std::string& apiKey) {
    ReduvoUtil::guarded([&] {
        {
            std::lock_guard lock(gStartMutex);
            if (store()->startSessionCalled) {
                ReduvoUtil::log(1, "Reduvo: startSession has been called already. It should only be called once. "
                                   "Returning.");
                return;
            }
            ReduvoUtil::log(2, "Reduvo: startSession called for the first time");
            store()->startSessionCalled = true;
        }
        ReduvoUtil::log(2, "Reduvo: Start session called with apiKey[%s]", apiKey.c_str());
        ReduvoUtil::log(1, "Reduvo: Starting session on Agent Version [%s] ", getReduvoAgentVersion().c_str());
        if (store()->crashReportingEnabled) {
            ReduvoUtil::log(2, "Reduvo: crash reporting enabled");
            if (!store()->reduvoCrashReporter()) {
                ReduvoUtil::guarded([] {
                    auto reporter = std::make_shared<crash::ReduvoCrashReporter>(crash::ReduvoCrashReporterConfig(
                        crash::ReduvoCrashReporterConfig::SignalHandlerTypeBSD,
                        crash::ReduvoCrashReporterConfig::SymbolicationStrategyAll));
                    store()->setReduvoCrashReporter(reporter);
                    crash::ReporterError error;
                    if (!reporter->enableCrashReporter(&error))
                        ReduvoUtil::log(1, "Reduvo: Failed to initialize crash reporter: %s",
                                        error.description.c_str());
                });
            }
        }
        store()->setApiKey(apiKey);
        auto& center = plat::NotificationCenter::defaultCenter();
        using App = plat::Application;
        gObservers.push_back(center.addObserver(App::WillTerminateNotification, nullptr,
                                                [](const plat::Notification&) { endSession(); }));
        gObservers.push_back(center.addObserver(App::WillResignActiveNotification, nullptr,
                                                [](const plat::Notification&) { applicationWillResignActive(); }));
        gObservers.push_back(center.addObserver(App::WillEnterForegroundNotification, nullptr,
                                                [](const plat::Notification&) { applicationWillEnterForeground(); }));
        gObservers.push_back(center.addObserver(App::DidBecomeActiveNotification, nullptr,
                                                [](const plat::Notification&) { applicationDidBecomeActive(); }));
        auto state = App::sharedApplication().applicationState();
        store()->appApplicationState = state == App::State::Active ? 0 : state == App::State::Inactive ? 1 : 2;
        startupNetworkAndSendSession();
        if (state == App::State::Background)
            pauseSession();
    });
}

void Reduvo::startupNetworkAndSendSession() {
    ReduvoNetworkUtil::initNetworkReachability();
    ReduvoHeartBeater::createAndStartInstance(1.0);
    ReduvoFileCache::createInstanceWithApiKey(store()->apiKey().value_or(""), ReduvoSession::getAgentVersion());
    createAndSendSession();
    ReduvoUtil::cleanupStoredIdentifierForVendor();
    ReduvoUtil::log(2, "Reduvo: Finish starting session with apiKey[%s]", store()->apiKey().value_or("").c_str());
}

void Reduvo::createAndSendSession() {
    setupCurrentSessionWithKey(store()->apiKey());
    auto s = store();
    setSessionReportsOnCloseEnabled(s->sessionReportsOnCloseEnabled);
    setSessionReportsOnPauseEnabled(s->sessionReportsOnPauseEnabled);
    setBackgroundSessionEnabled(s->backgroundSessionEnabled);
    setEventLoggingEnabled(s->eventLoggingEnabled);
    setCrashReportingEnabled(s->crashReportingEnabled);
    setAge(s->age);
    if (auto user = s->userID())
        setUserID(user);
    if (auto gender = s->gender())
        setGender(*gender);
    if (auto session = currentSession()) {
        session->initialTimestamp();
        session->sendSessionsToServerForCreateSession();
    }
}

void Reduvo::endSession() {
    ReduvoUtil::guarded([] {
        if (auto s = currentSession())
            s->endSession();
    });
}

void Reduvo::pauseSession() {
    ReduvoUtil::guarded([] {
        store()->setPauseTime(plat::Clock::wallTime());
        if (auto s = currentSession())
            s->pauseSession();
    });
}

void Reduvo::applicationWillResignActive() {
    if (!store()->backgroundSessionEnabled)
        pauseSession();
}

void Reduvo::applicationWillEnterForeground() {
    ReduvoUtil::guarded([] {
        if (auto s = currentSession())
            s->markSessionAsResuming();
    });
}

void Reduvo::applicationDidBecomeActive() {
    ReduvoUtil::guarded([] {
        auto s = store();
        s->appApplicationState = 0;
        auto pause = s->pauseTime();
        int64_t elapsed = pause ? ReduvoProtocolData::timeIntervalFrom(pause, plat::Clock::wallTime()) : 0;
        // 64-bit: seconds times 1000 must not wrap for a large continue time.
        int64_t limit = int64_t(s->pauseSecondsBeforeStartingNewSession.load()) * 1000;
        if (limit < elapsed)
            createAndSendSession();
        else if (auto session = currentSession())
            session->resumeSession();
    });
}

bool Reduvo::activeSessionExists() { return currentSession() != nullptr; }

std::string Reduvo::getSessionID() {
    return ReduvoUtil::guarded([]() -> std::string {
        auto s = currentSession();
        auto start = s ? s->startTime() : std::nullopt;
        return start ? std::to_string(ReduvoProtocolData::milliseconds(*start)) : std::string();
    });
}

std::string Reduvo::getReduvoAgentVersion() { return ReduvoSession::getAgentVersionWithBuild(); }

void Reduvo::setReduvoOptOut(bool optOut) {
    ReduvoUtil::guarded([&] {
        bool before = ReduvoUtil::hasUserOptedOut();
        ReduvoUtil::setReduvoOptOut(optOut);
        if (!before && optOut) {
            store()->optOutSessionPending = true;
            if (auto s = currentSession())
                s->endSessionAsync();
        }
    });
}

bool Reduvo::hasUserOptedOut() { return ReduvoUtil::hasUserOptedOut(); }

void Reduvo::setServerURL(const std::string& url) {
    ReduvoUtil::guarded([&] { ReduvoNetworkUtil::setServerURL(url); });
}

void Reduvo::setPulseServerURL(const std::string& url) {
    ReduvoUtil::guarded([&] { ReduvoNetworkUtil::setPulseServerUrl(url); });
}

void Reduvo::setPulseCBServerURL(const std::string& url) {
    ReduvoUtil::guarded([&] { ReduvoNetworkUtil::setPulseCBServerUrl(url); });
}

void Reduvo::shutdown() {
    ReduvoUtil::guarded([] {
        ReduvoImpl::cleanup();
        {
            std::lock_guard lock(gCurrentMutex);
            gCurrent.reset();
        }
        gObservers.clear();
        ReduvoFileCache::cleanup();
        ReduvoHeartBeater::purgeSharedInstance();
        ReduvoGlobalVariableStorage::cleanup();
    });
}

int32_t Reduvo::logEvent(const std::string& name) { return logEvent(name, nullptr, false); }

int32_t Reduvo::logEvent(const std::string& name, const plat::Value* parameters) {
    return logEvent(name, parameters, false);
}

int32_t Reduvo::logEvent(const std::string& name, const plat::Value* parameters, bool timed) {
    return ReduvoUtil::guarded(
        [&]() -> int32_t {
            if (name.rfind(kReservedPrefix, 0) == 0) {
                ReduvoUtil::log(2, "Event name prefixed with Reduvo. is reserved. Please use other event name.");
                return ReduvoSession::NotRecorded;
            }
            int32_t status = ReduvoSession::NotRecorded;
            std::shared_ptr<ReduvoImpl> session = currentSession();
            if (session) // once the controller exists, the cache is never used again
                return session->recordEvent(name, parameters, timed);
            // Decided inside the cache's step: before the controller exists the event waits in
            // the cache, which the session's creation takes over. Recording happens outside the
            // step, since the session queue itself may be waiting for the cache.
            ReduvoPreCacheEventManager::sharedInstance().processWriteSyncWithBlock(
                [&](ReduvoPreCacheEventManager::Log& log) {
                    session = currentSession();
                    if (session)
                        return;
                    if (log.size() < ReduvoPreCacheEventManager::kMaxCachedEvents) {
                        log.emplace_back(name, parameters, timed);
                        status = ReduvoSession::Cached;
                    } else {
                        ReduvoUtil::log(1, "Reduvo: Event not logged -- too many events before the session");
                    }
                });
            if (session)
                status = session->recordEvent(name, parameters, timed);
            return status;
        },
        int32_t(ReduvoSession::NotRecorded));
}

int32_t Reduvo::logEventTimed(const std::string& name, bool timed) {
    return ReduvoUtil::guarded(
        [&]() -> int32_t {
            auto s = currentSession();
            return s ? s->recordEvent(name, nullptr, timed) : int32_t(ReduvoSession::NotRecorded);
        },
        int32_t(ReduvoSession::NotRecorded));
}

void Reduvo::endTimedEvent(const std::string& name, const plat::Value* parameters) {
    ReduvoUtil::guarded([&] {
        if (auto s = currentSession())
            s->endTimedEvent(name, parameters);
    });
}

void Reduvo::logError(const std::string& errorId, const std::string& message, const std::exception* exception) {
    ReduvoUtil::guarded([&] {
        std::string text = exception ? std::string("std::exception: ") + exception->what() : "nil";
        if (auto s = currentSession())
            s->recordError(errorId, message, text, 2, std::string());
    });
}

void Reduvo::logPageView() {
    ReduvoUtil::guarded([] {
        if (auto s = currentSession())
            s->maybeIncrementPageView();
    });
}

void Reduvo::setLatitude(double latitude, double longitude, double h, double v) {
    ReduvoUtil::guarded([&] {
        store()->setLocation(ReduvoLocation{latitude, longitude, h, v});
        if (auto s = currentSession())
            s->setLatitude(latitude, longitude, float(h), float(v));
    });
}

void Reduvo::setUserID(const std::optional<std::string>& userID) {
    ReduvoUtil::guarded([&] {
        if (auto s = currentSession())
            s->setUserID(userID);
        ReduvoUtil::log(2, "Reduvo: setUserID[%s]", userID ? userID->c_str() : "(null)");
        store()->setUserID(userID);
    });
}

void Reduvo::setGender(const std::string& gender) {
    ReduvoUtil::guarded([&] {
        if (auto s = currentSession())
            s->setGenderAsString(gender);
        ReduvoUtil::log(2, "Reduvo: setGender[%s]", gender.c_str());
        store()->setGender(gender);
    });
}

void Reduvo::setAge(int32_t age) {
    ReduvoUtil::guarded([&] {
        store()->age = age;
        if (auto s = currentSession())
            s->setAgeInYears(age);
    });
}

void Reduvo::setAppVersion(const std::string& version) {
    ReduvoUtil::guarded([&] {
        if (currentSession()) {
            ReduvoUtil::log(1, "Reduvo: Please call setAppVersion before startSession.");
            return;
        }
        ReduvoUtil::log(2, "Reduvo: setAppVersion[%s]", version.c_str());
        store()->setAppVersion(version);
    });
}

void Reduvo::addSessionOrigin(const std::string& name) {
    ReduvoUtil::guarded([&] {
        store()->setSessionOriginName(name);
        store()->hasSessionOriginName = true;
    });
}

void Reduvo::sessionProperties(const plat::Value& properties) {
    ReduvoUtil::guarded([&] { store()->recordSessionProperties(properties); });
}

void Reduvo::setEventLoggingEnabled(bool enabled) {
    store()->eventLoggingEnabled = enabled;
    if (auto s = currentSession())
        s->setEventLoggingEnabled(enabled);
}
void Reduvo::setSessionReportsOnCloseEnabled(bool enabled) {
    store()->sessionReportsOnCloseEnabled = enabled;
    if (auto s = currentSession())
        s->setSessionReportsOnCloseEnabled(enabled);
}
void Reduvo::setSessionReportsOnPauseEnabled(bool enabled) {
    store()->sessionReportsOnPauseEnabled = enabled;
    if (auto s = currentSession())
        s->setSessionReportsOnPauseEnabled(enabled);
}
void Reduvo::setCrashReportingEnabled(bool enabled) {
    if (auto s = currentSession())
        s->setCrashReportingEnabled(enabled);
    store()->crashReportingEnabled = enabled;
}
void Reduvo::setPulseEnabled(bool enabled) {
    ReduvoUtil::guarded([&] {
        store()->pulseMonitoringEnabled = enabled;
        if (!enabled)
            ReduvoGlobalPersistentManager::sharedInstance()->write(
                ReduvoGlobalPersistentManager::Map::Globals, [](plat::Value& map) {
                    auto it = map.find(ReduvoGlobalVariableStorage::kPulseSettingsKey);
                    if (it != map.end() && it->is_object())
                        (*it)[ReduvoGlobalVariableStorage::kPulseAnalyticsKey]["analytics_enabled"] = true;
                });
    });
}
void Reduvo::setBackgroundSessionEnabled(bool enabled) {
    ReduvoUtil::log(2, "Reduvo: Background session enabled[%d]", enabled);
    store()->backgroundSessionEnabled = enabled;
}
void Reduvo::setSessionContinueSeconds(int32_t seconds) { store()->pauseSecondsBeforeStartingNewSession = seconds; }
int32_t Reduvo::sessionContinueSeconds() { return store()->pauseSecondsBeforeStartingNewSession; }
void Reduvo::setMaxSessionsSaved(int32_t count) { ReduvoSessionInfo::setMaxSessions(count); }
void Reduvo::setLogLevel(int level) { ReduvoUtil::setLogLevel(level); }
void Reduvo::setDebugLogEnabled(bool enabled) { ReduvoUtil::setLogLevel(enabled ? 2 : 1); }

} // namespace analytics
