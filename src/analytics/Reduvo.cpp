/*
 * Carries the host's static calls into the agent: settings land in a shared variable store, and
 * recorded activity goes to the current ReduvoImpl session. startSession takes the agent folder
 * and registers application observers, which from then on pause, resume, replace or end the
 * session. While another process holds the folder, calls that depend on the start queue a copy of
 * themselves with the Waiter and run later in order. Settings made before a session exists are
 * passed on from the store by createAndSendSession. shutdown takes the whole arrangement down and
 * lets the folder go last.
 */
#include "analytics/Reduvo.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "analytics/Exception.h"
#include "analytics/ReduvoFileCache.h"
#include "analytics/ReduvoFolderLock.h"
#include "analytics/ReduvoFolderLockWaiter.h"
#include "analytics/ReduvoGlobalPersistentManager.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoHeartBeater.h"
#include "analytics/ReduvoImpl.h"
#include "analytics/ReduvoPageViewDelegate.h"
#include "analytics/ReduvoPreCacheEventManager.h"
#include "analytics/ReduvoProtocolData.h"
#include "analytics/ReduvoPulseCBReportSender.h"
#include "analytics/ReduvoPulseCallbackReportManager.h"
#include "analytics/ReduvoPulseEventController.h"
#include "analytics/ReduvoRecordTransactionRequestManager.h"
#include "analytics/ReduvoSession.h"
#include "analytics/ReduvoSessionBuilder.h"
#include "analytics/ReduvoSessionInfo.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/ReduvoiOSUtil.h"
#include "analytics/ReportBlocks.h"
#include "analytics/upload/ReduvoDataSender.h"
#include "analytics/upload/ReduvoNetworkUtil.h"
#include "crash/ReduvoCrashReporter.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/Error.h"
#include "platform/NotificationCenter.h"
#include "platform/Plist.h"
#include "platform/StandardStreams.h"
#include "platform/Store.h"
#include "platform/Value.h"

namespace analytics {

namespace {

// The public logEvent refuses names that begin with this; p_logEvent and logEventTimed do not look
// for it.
constexpr const char* kReservedPrefix = "Reduvo.";
// Keys that setLaunchOptions looks up in the host's options. The notification and location entries
// are stored under longer names ending in "Flag", the URL, source and newsstand ones under these
// names, and the annotation is unpacked instead of stored.
constexpr const char* kLaunchURLKey = "UIApplicationLaunchOptionsURLKey";
constexpr const char* kLaunchSourceKey = "UIApplicationLaunchOptionsSourceApplicationKey";
constexpr const char* kLaunchRemoteNotificationKey = "UIApplicationLaunchOptionsRemoteNotificationKey";
constexpr const char* kLaunchLocationKey = "UIApplicationLaunchOptionsLocationKey";
constexpr const char* kLaunchNewsstandKey = "UIApplicationLaunchOptionsNewsstandDownloadsKey";
constexpr const char* kLaunchAnnotationKey = "UIApplicationLaunchOptionsAnnotationKey";

// Held just long enough to copy or replace the pointer, so a delegate that calls setDelegate from
// its callback does not lock against itself.
std::mutex gDelegateMutex;
std::shared_ptr<ReduvoDelegate> gDelegate;

// Makes the test and the setting of startSessionCalled one step, so of two threads starting
// together one goes on and the other returns.
std::mutex gStartMutex;
// Guards the pointer below, not the session behind it. Callers work on their own shared_ptr, so a
// session in use on one thread stays alive when shutdown resets gCurrent on another.
std::mutex gCurrentMutex;
std::shared_ptr<ReduvoImpl> gCurrent; // the current session: the controller once set up
// Registration tokens, gathered by startSession and dropped together by shutdown.
std::vector<plat::NotificationCenter::Token> gObservers;
// This process's hold on the agent folder, from the start until the shutdown.
std::mutex gFolderMutex;
std::shared_ptr<ReduvoFolderLock> gFolder;

// The phone's recording calls refuse to run inside a watch extension, which has its own API.
bool refusedInWatchExtension(const char* line) {
    if (!ReduvoiOSUtil::isInWatchExtension())
        return false;
    ReduvoUtil::log(2, "%s", line);
    return true;
}
constexpr const char* kEventRefusedInWatch =
    "Reduvo: Event not logged -- this method cannot be used in watch extension.";
constexpr const char* kErrorRefusedInWatch =
    "Reduvo: Error not logged -- this method cannot be used in watch extension.";
// No live report is taken when an error is logged, crash reporting on or not.
constexpr const char* kNoCrashReportLine = "ReduvoSession: Failed to generate crash report: %s";

// Comes as a shared_ptr, so a function that keeps it in a local still has a live object if
// shutdown cleans the storage up meanwhile.
std::shared_ptr<ReduvoGlobalVariableStorage> store() {
    return ReduvoGlobalVariableStorage::sharedInstance();
}

// What the host hands in is kept as the agent's files can hold it, repaired where it enters.
std::string text(const std::string& raw) {
    return plat::Plist::validText(raw);
}
std::optional<std::string> text(const std::optional<std::string>& raw) {
    return raw ? std::optional(plat::Plist::validText(*raw)) : std::nullopt;
}

// While the start waits for another process to let the agent folder go, a call with an effect
// waits with it, in order (ReduvoFolderLockWaiter); true when it was kept, and the caller returns.
// Callers ask Waiter::waiting() first: the copies a call that waits needs are made only then.
using Waiter = ReduvoFolderLockWaiter;
// The wait can end between the caller's waiting() test and this call. hold then answers
// NotWaiting, this gives false, and the caller carries on with the work itself, so the call is not
// lost.
bool heldForFolder(std::function<void()> call) {
    return Waiter::hold(Waiter::Kind::Other, std::move(call)) != Waiter::Hold::NotWaiting;
}
// An event call, kept as an event logged before the session is (or refused): its status.
std::optional<int32_t> heldEvent(std::function<void()> call) {
    // Empty when the start is not waiting, and the caller then records the event itself; otherwise
    // the status to return to the host at once.
    return Waiter::eventStatus(Waiter::hold(Waiter::Kind::Event, std::move(call)));
}
// A pointer argument, copied for a call that waits.
std::optional<plat::Value> copied(const plat::Value* value) {
    // The host's value need not outlive the call, so a waiting call owns a deep copy. A null
    // pointer becomes an empty optional and comes back as null through pointer(), so "no
    // parameters" survives the wait.
    return value ? std::optional<plat::Value>(*value) : std::nullopt;
}
// Points into the optional it is given, so the closure that holds the optional must still exist
// while the pointer is used.
const plat::Value* pointer(const std::optional<plat::Value>& value) {
    return value ? &*value : nullptr;
}

// Null until the first createAndSendSession and again after shutdown, so callers test the result
// before using it.
std::shared_ptr<ReduvoImpl> currentSession() {
    std::lock_guard lock(gCurrentMutex);
    return gCurrent;
}

// The lock stays held until setupForApiKey returns, so no thread gets the controller from
// currentSession half set up. The mutex is not recursive: nothing that setupForApiKey runs on this
// thread may call currentSession.
void setupCurrentSessionWithKey(const std::optional<std::string>& apiKey) {
    std::lock_guard lock(gCurrentMutex);
    gCurrent = ReduvoImpl::instance();
    gCurrent->setupForApiKey(apiKey);
}

} // namespace

// Has three ways to end. The session starts at once, or waits with the Waiter while another
// process holds the folder, or is left to the observer of the finished launch. A second call logs
// a line and returns, also while the first is still at work.
void Reduvo::startSession(const std::string& apiKey) {
    // A host that started with its standard descriptors closed would hand their numbers to the
    // client's files, and its lines to them.
    plat::fillStandardDescriptors();
    ReduvoUtil::guarded([&] {
        {
            // The lock covers just the flag. A second caller is turned away at once instead of
            // waiting for the whole start to finish.
            std::lock_guard lock(gStartMutex);
            if (store()->startSessionCalled) {
                ReduvoUtil::log(
                    1, "Reduvo: startSession has been called already. It should only be called once. "
                       "Returning.");
                return;
            }
            ReduvoUtil::log(2, "Reduvo: startSession called for the first time");
            store()->startSessionCalled = true;
        }
        // Before anything of the folder is read: tried, never waited for here. While another
        // process holds it, the start and every call after it wait in memory for a background
        // try to take it, and the host goes on.
        Waiter::begin([](std::shared_ptr<ReduvoFolderLock> folder) {
            // The folder may be handed over by the background try, on another thread than the one
            // that shuts down, so the assignment takes the same lock as the reset in shutdown.
            std::lock_guard lock(gFolderMutex);
            gFolder = std::move(folder);
        });
        ReduvoUtil::log(2, "Reduvo: Start session called with apiKey[%s]", apiKey.c_str());
        ReduvoUtil::log(1, "Reduvo: Starting session on Agent Version [%s] ",
                        getReduvoAgentVersion().c_str());
        // The flag is looked at once here, so a host that wants the reporter made by the start has
        // to switch crash reporting on beforehand.
        if (store()->crashReportingEnabled) {
            ReduvoUtil::log(2, "Reduvo: crash reporting enabled");
            // A reporter already in the store is kept, and no second one is made.
            if (!store()->reduvoCrashReporter()) {
                ReduvoUtil::guarded([] {
                    auto reporter =
                        std::make_shared<crash::ReduvoCrashReporter>(crash::ReduvoCrashReporterConfig(
                            crash::ReduvoCrashReporterConfig::SignalHandlerTypeBSD,
                            crash::ReduvoCrashReporterConfig::SymbolicationStrategyAll));
                    // Stored before it is enabled, so the store holds the reporter even when
                    // enabling fails. That failure is logged and the start goes on.
                    store()->setReduvoCrashReporter(reporter);
                    crash::ReporterError error;
                    if (!reporter->enableCrashReporter(&error))
                        ReduvoUtil::log(1, "Reduvo: Failed to initialize crash reporter: %s",
                                        error.description.c_str());
                });
            }
        }
        // Has to precede the observers and the start: startupNetworkAndSendSession and
        // createAndSendSession take the key from the store, not from an argument.
        store()->setApiKey(text(apiKey));
        // Registered before the session exists. The handlers look the session up when they run and
        // leave out the session's part when there is none yet.
        auto& center = plat::NotificationCenter::defaultCenter();
        using App = plat::Application;
        gObservers.push_back(center.addObserver(App::WillTerminateNotification, nullptr,
                                                [](const plat::Notification&) { endSession(); }));
        gObservers.push_back(
            center.addObserver(App::WillResignActiveNotification, nullptr,
                               [](const plat::Notification&) { applicationWillResignActive(); }));
        gObservers.push_back(
            center.addObserver(App::WillEnterForegroundNotification, nullptr,
                               [](const plat::Notification&) { applicationWillEnterForeground(); }));
        gObservers.push_back(
            center.addObserver(App::DidBecomeActiveNotification, nullptr,
                               [](const plat::Notification&) { applicationDidBecomeActive(); }));
        auto& application = App::sharedApplication();
        const auto state = application.applicationState();
        // Coded as 0 for active, 1 for inactive and 2 for everything else;
        // applicationDidBecomeActive writes the same 0.
        store()->appApplicationState = state == App::State::Active     ? 0
                                       : state == App::State::Inactive ? 1
                                                                       : 2;
        // Started while the launch is still going on in the background or not yet active: the
        // session waits for the launch to finish. Once it has, its notification is gone for good
        // and the start runs now.
        if (state != App::State::Active && !application.hasFinishedLaunching()) {
            gObservers.push_back(center.addObserver(
                App::DidFinishLaunchingNotification, nullptr, [](const plat::Notification& n) {
                    // The notification's userInfo is passed on as the launch options and may be
                    // null, which setLaunchOptions accepts.
                    didFinishLaunchingWithOptionsInBackground(n.userInfo.get());
                }));
            // The observer now owns the rest of the start; going on here as well would create the
            // session twice.
            return;
        }
        // Captured by value, so a start that waits still acts on the state seen at this call.
        // Activations and pauses that came later are queued behind it and replay in their order.
        const bool active = state == App::State::Active;
        const auto start = [active] {
            startupNetworkAndSendSession();
            // A session started while the application is not active begins paused, so the next
            // activation finds a pause time and can choose between resuming and starting anew.
            if (!active)
                pauseSession();
        };
        // Asked without testing waiting() first, because the closure holds one bool and costs
        // nothing to copy. False means that the start is not waiting and runs here.
        if (!heldForFolder(start))
            start();
    });
}

// The second half of a start that had to wait for the launch to finish. If the folder is still
// held elsewhere, it queues itself with a copy of the options.
void Reduvo::didFinishLaunchingWithOptionsInBackground(const plat::Value* launchOptions) {
    if (Waiter::waiting() && heldForFolder([options = copied(launchOptions)] {
            didFinishLaunchingWithOptionsInBackground(pointer(options));
        }))
        return;
    ReduvoUtil::guarded([&] {
        // The options go in first, so they are in the store by the time the session is created.
        setLaunchOptions(launchOptions);
        startupNetworkAndSendSession();
        // Asked again instead of reusing what startSession saw, since the application may have
        // become active during the launch.
        if (plat::Application::sharedApplication().applicationState() != plat::Application::State::Active)
            pauseSession();
    });
}

// Brings up reachability, the heart beater and the file cache before the session, since
// createAndSendSession sends right away and should find them in place. The API key must already be
// in the store, because the file cache is created with it.
void Reduvo::startupNetworkAndSendSession() {
    ReduvoNetworkUtil::initNetworkReachability();
    ReduvoHeartBeater::createAndStartInstance(1.0);
    ReduvoFileCache::createInstanceWithApiKey(store()->apiKey().value_or(""),
                                              ReduvoSession::getAgentVersion());
    createAndSendSession();
    ReduvoUtil::cleanupStoredIdentifierForVendor();
    ReduvoUtil::log(2, "Reduvo: Finish starting session with apiKey[%s]",
                    store()->apiKey().value_or("").c_str());
}

// Runs at the start and again when the application returns after too long a pause. It makes the
// session current, passes the stored settings on to it, tells the delegate and then sends.
void Reduvo::createAndSendSession() {
    setupCurrentSessionWithKey(store()->apiKey());
    auto s = store();
    // The setters write the same value back to the store and, now that a session is current, hand
    // it over. This is how choices made before the start reach the session, and how they carry
    // over to later ones.
    setSessionReportsOnCloseEnabled(s->sessionReportsOnCloseEnabled);
    setSessionReportsOnPauseEnabled(s->sessionReportsOnPauseEnabled);
    setBackgroundSessionEnabled(s->backgroundSessionEnabled);
    setEventLoggingEnabled(s->eventLoggingEnabled);
    setCrashReportingEnabled(s->crashReportingEnabled);
    setAge(s->age);
    // Copied under the lock and called after it is released, so the host's code does not run with
    // gDelegateMutex held.
    std::shared_ptr<ReduvoDelegate> delegate;
    {
        std::lock_guard lock(gDelegateMutex);
        delegate = gDelegate;
    }
    // Told before the user ID and gender are read from the store, so values the host sets inside
    // this callback are the ones passed on below.
    if (delegate && delegate->reduvoSessionDidCreateWithInfo)
        delegate->reduvoSessionDidCreateWithInfo(
            plat::Value{{"apiKey", s->apiKey().value_or("")}, {"sessionId", getSessionID()}});
    // Passed on only if set, so the session is not told of a missing user ID; the gender below is
    // treated alike.
    if (auto user = s->userID())
        setUserID(user);
    if (auto gender = s->gender())
        setGender(*gender);
    if (auto session = currentSession()) {
        session->initialTimestamp();
        session->sendSessionsToServerForCreateSession();
    }
}

// The controller stays current afterwards; shutdown is what drops it. Does nothing when there is
// no session.
void Reduvo::endSession() {
    if (Waiter::waiting() && heldForFolder([] { endSession(); }))
        return;
    ReduvoUtil::guarded([] {
        if (auto s = currentSession())
            s->endSession();
    });
}

// Reached from the resign-active observer, from a start outside the foreground, from
// pauseBackgroundSession and from the host.
void Reduvo::pauseSession() {
    if (Waiter::waiting() && heldForFolder([] { pauseSession(); }))
        return;
    ReduvoUtil::guarded([] {
        // Stored whether or not a session exists. applicationDidBecomeActive measures the length
        // of the pause from this time.
        store()->setPauseTime(plat::Clock::wallTime());
        if (auto s = currentSession())
            s->pauseSession();
    });
}

void Reduvo::applicationWillResignActive() {
    if (Waiter::waiting() && heldForFolder([] { applicationWillResignActive(); }))
        return;
    // With background sessions enabled no pause is recorded, and the session runs on while the
    // application is away.
    if (!store()->backgroundSessionEnabled)
        pauseSession();
}

// Only marks the session. Whether it is resumed or replaced is decided in
// applicationDidBecomeActive, once the length of the pause is known.
void Reduvo::applicationWillEnterForeground() {
    if (Waiter::waiting() && heldForFolder([] { applicationWillEnterForeground(); }))
        return;
    ReduvoUtil::guarded([] {
        if (auto s = currentSession())
            s->markSessionAsResuming();
    });
}

// Picks up the paused session after a short pause and creates a new one after a long one,
// comparing milliseconds with milliseconds.
void Reduvo::applicationDidBecomeActive() {
    if (Waiter::waiting() && heldForFolder([] { applicationDidBecomeActive(); }))
        return;
    ReduvoUtil::guarded([] {
        auto s = store();
        s->appApplicationState = 0;
        auto pause = s->pauseTime();
        // Without a recorded pause the time away counts as 0, so the first activation after an
        // active start resumes the session as long as the continue time is not negative.
        int64_t elapsed = pause ? ReduvoProtocolData::timeIntervalFrom(pause, plat::Clock::wallTime()) : 0;
        // 64-bit: seconds times 1000 must not wrap for a large continue time.
        int64_t limit = int64_t(s->pauseSecondsBeforeStartingNewSession.load()) * 1000;
        // With a continue time of 10 seconds the limit is 10000: a pause of 12000 ms creates a new
        // session, while one of exactly 10000 ms still resumes the old one.
        if (limit < elapsed)
            createAndSendSession();
        else if (auto session = currentSession())
            session->resumeSession();
    });
}

// Says that a controller has been set up, not that it is running: it stays true while paused and
// after endSession, until shutdown.
bool Reduvo::activeSessionExists() {
    return currentSession() != nullptr;
}

// The session's start time in milliseconds, as decimal text. It is empty without a session or a
// start time.
std::string Reduvo::getSessionID() {
    return ReduvoUtil::guarded([]() -> std::string {
        auto s = currentSession();
        auto start = s ? s->startTime() : std::nullopt;
        return start ? std::to_string(ReduvoProtocolData::milliseconds(*start)) : std::string();
    });
}

std::string Reduvo::getReduvoAgentVersion() {
    return ReduvoSession::getAgentVersionWithBuild();
}

// Acts on the change from opted in to opted out. Repeating an opt-out ends nothing a second time,
// and opting in again does not start a session here.
void Reduvo::setReduvoOptOut(bool optOut) {
    if (Waiter::waiting() && heldForFolder([optOut] { setReduvoOptOut(optOut); }))
        return;
    ReduvoUtil::guarded([&] {
        // Has to be read before the new value is written, or the change could not be seen.
        bool before = ReduvoUtil::hasUserOptedOut();
        ReduvoUtil::setReduvoOptOut(optOut);
        if (!before && optOut) {
            // Set before the asynchronous end is asked for, so the end finds the mark whichever
            // thread it runs on.
            store()->optOutSessionPending = true;
            if (auto s = currentSession())
                s->endSessionAsync();
        }
    });
}

bool Reduvo::hasUserOptedOut() {
    return ReduvoUtil::hasUserOptedOut();
}

// The three address setters go straight to ReduvoNetworkUtil. They need no session and do not
// queue while the start waits for the folder.
void Reduvo::setServerURL(const std::string& url) {
    ReduvoUtil::guarded([&] { ReduvoNetworkUtil::setServerURL(url); });
}

void Reduvo::setPulseServerURL(const std::string& url) {
    ReduvoUtil::guarded([&] { ReduvoNetworkUtil::setPulseServerUrl(url); });
}

void Reduvo::setPulseCBServerURL(const std::string& url) {
    ReduvoUtil::guarded([&] { ReduvoNetworkUtil::setPulseCBServerUrl(url); });
}

// Ends the session, lets callbacks and uploads finish within graceSeconds, then shuts down without
// cancelling uploads. The answer is true only if everything waited for was done in time.
bool Reduvo::finishForExit(double graceSeconds) {
    // One deadline is shared by all the waits, on a clock that changes of the wall time do not
    // move. With 5 seconds given and 2 spent on the callbacks, the uploaders have 3 left. left()
    // can fall to 0 or below once the time is used up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(graceSeconds);
    const auto left = [&] {
        return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    };
    // With no time to wait, no upload and no callback request starts: one cut off at once may
    // have reached the other side unheard. What the exit hands over or stages stays stored.
    if (!(graceSeconds > 0))
        ReduvoDataSenderBase::setShuttingDown(true);
    // A start still waiting for another process's folder has the exit's time for it, no more;
    // then what waited with it runs here, or is said lost.
    if (Waiter::waiting() && !Waiter::settle(graceSeconds > 0 ? left() : 0)) {
        // The folder was not obtained in time, so there is no session to end and no upload to wait
        // for.
        shutdown(false);
        return false;
    }
    const bool finished = ReduvoUtil::guarded(
        [&] {
            // Comes first, because ending the session is what stages the last callbacks and
            // reports that the steps below wait for.
            endSession();
            // The callbacks the end staged go now, and the requests out are answered, time
            // allowing; whatever is still staged, waiting or out when the controller stops is
            // fired, or reported as gone out unanswered, at the next start.
            bool done = true;
            // Without grace time the callbacks are not waited for and done stays true at this
            // point; the uploaders below are still asked.
            if (graceSeconds > 0)
                if (auto controller = ReduvoPulseEventController::existingInstance())
                    done = controller->waitForFirings(left());
            // The controller is stopped after its firings had their time and before the report
            // uploader is waited for, so nothing new reaches that uploader during the wait.
            ReduvoPulseEventController::cleanup();
            // Filings queued so far reach the callback-report uploader before it is waited for.
            ReduvoPulseCallbackReportManager::purgeSharedInstance();
            // The wait stands to the left of &&, so it takes place even when an earlier step has
            // already run out of time.
            if (auto uploader = ReduvoDataSender::instance())
                done = uploader->waitForRunningTasks(left()) && done;
            if (auto uploader = ReduvoPulseCBReportSender::existingInstance())
                done = uploader->waitForRunningTasks(left()) && done;
            return done;
        },
        false);
    // Uploads still running are not cut off: an answer heard before the process ends still
    // removes what it acknowledged (on the thread that hears it, whatever the host's main thread
    // does meanwhile); one never heard leaves its reports stored for the next start.
    shutdown(false);
    return finished;
}

// The host's direct shutdown cancels running uploads, whereas finishForExit lets them go on.
void Reduvo::shutdown() {
    shutdown(true);
}

// The order matters. The waiter is cancelled first, so that queued calls do not run into the
// teardown. The folder is released last, after the file cache and the storage were cleaned up, so
// another process cannot take it while this one still works in it.
void Reduvo::shutdown(bool cancelUploads) {
    ReduvoUtil::guarded([&] {
        Waiter::cancel();
        ReduvoImpl::cleanup(cancelUploads);
        {
            // Held for the reset alone; the cleanups that follow run without it.
            std::lock_guard lock(gCurrentMutex);
            gCurrent.reset();
        }
        gObservers.clear();
        ReduvoFileCache::cleanup();
        ReduvoHeartBeater::purgeSharedInstance();
        ReduvoGlobalVariableStorage::cleanup();
        std::lock_guard lock(gFolderMutex);
        gFolder.reset();
    });
}

int32_t Reduvo::logEvent(const std::string& name) {
    return logEvent(name, nullptr, false);
}

int32_t Reduvo::logEvent(const std::string& name, const plat::Value* parameters) {
    return logEvent(name, parameters, false);
}

// The shorter overloads end here. The prefix is tested at position 0 only: "Reduvo.Start" is
// refused and "MyReduvo.Start" passes.
int32_t Reduvo::logEvent(const std::string& name, const plat::Value* parameters, bool timed) {
    if (name.rfind(kReservedPrefix, 0) == 0) {
        ReduvoUtil::log(2, "Event name prefixed with Reduvo. is reserved. Please use other event name.");
        return ReduvoSession::NotRecorded;
    }
    return p_logEvent(name, parameters, timed);
}

// Takes an event one of three ways: into the Waiter's queue while the start waits, straight to the
// session when there is one, or into the pre-session cache. It does not test the reserved prefix,
// so it can record names that logEvent refuses.
int32_t Reduvo::p_logEvent(const std::string& rawName, const plat::Value* rawParameters, bool timed) {
    if (refusedInWatchExtension(kEventRefusedInWatch))
        return ReduvoSession::NotRecorded;
    // Kept until the session starts, as an event logged before the session is.
    if (Waiter::waiting())
        if (const auto held = heldEvent([rawName, parameters = copied(rawParameters), timed] {
                // Queues the raw name and parameters; the repair of their text happens when the
                // call runs again.
                p_logEvent(rawName, pointer(parameters), timed);
            }))
            return *held;
    return ReduvoUtil::guarded(
        [&]() -> int32_t {
            const std::string name = text(rawName);
            const std::optional<plat::Value> repaired =
                rawParameters ? std::optional(plat::Plist::withValidText(*rawParameters)) : std::nullopt;
            // Points into repaired, which lives until the end of this block, and stays null when
            // the host passed no parameters.
            const plat::Value* parameters = repaired ? &*repaired : nullptr;
            int32_t status = ReduvoSession::NotRecorded;
            std::shared_ptr<ReduvoImpl> session = currentSession();
            if (session) // once the controller exists, the cache is never used again
                return session->recordEvent(name, parameters, timed);
            // Decided inside the cache's step: before the controller exists the event waits in
            // the cache, which the session's creation takes over. Recording happens outside the
            // step, since the session queue itself may be waiting for the cache.
            ReduvoPreCacheEventManager::sharedInstance().processWriteSyncWithBlock(
                [&](ReduvoPreCacheEventManager::Log& log) {
                    // Looked up again because a session may have been created since the first
                    // look. An event cached after the session had taken the cache over would stay
                    // behind there.
                    session = currentSession();
                    if (session)
                        return;
                    // A full cache drops the new event, keeps the older ones and leaves the status
                    // at NotRecorded.
                    if (log.size() < ReduvoPreCacheEventManager::kMaxCachedEvents) {
                        log.emplace_back(name, parameters, timed);
                        status = ReduvoSession::Cached;
                    } else {
                        ReduvoUtil::log(1, "Reduvo: Event not logged -- too many events before the session");
                    }
                });
            // Set only when the second look found a session; otherwise the status from the cache
            // step stands.
            if (session)
                status = session->recordEvent(name, parameters, timed);
            return status;
        },
        int32_t(ReduvoSession::NotRecorded));
}

// Unlike p_logEvent, this does not use the pre-session cache: with no session and no waiting start
// the event is refused.
int32_t Reduvo::logEventTimed(const std::string& name, bool timed) {
    if (refusedInWatchExtension(kEventRefusedInWatch))
        return ReduvoSession::NotRecorded;
    if (Waiter::waiting())
        if (const auto held = heldEvent([name, timed] { logEventTimed(name, timed); }))
            return *held;
    return ReduvoUtil::guarded(
        [&]() -> int32_t {
            auto s = currentSession();
            return s ? s->recordEvent(text(name), nullptr, timed) : int32_t(ReduvoSession::NotRecorded);
        },
        int32_t(ReduvoSession::NotRecorded));
}

// Without a session there is no timed event to end, and the call has no effect.
void Reduvo::endTimedEvent(const std::string& name, const plat::Value* parameters) {
    if (Waiter::waiting() &&
        heldForFolder([name, copy = copied(parameters)] { endTimedEvent(name, pointer(copy)); }))
        return;
    ReduvoUtil::guarded([&] {
        if (auto s = currentSession()) {
            const std::optional<plat::Value> repaired =
                parameters ? std::optional(plat::Plist::withValidText(*parameters)) : std::nullopt;
            s->endTimedEvent(text(name), repaired ? &*repaired : nullptr);
        }
    });
}

// Passes the error to the current session. Without one, and with no start waiting, nothing is
// recorded.
void Reduvo::logError(const std::string& errorId, const std::string& message,
                      const std::exception* exception) {
    if (refusedInWatchExtension(kErrorRefusedInWatch))
        return;
    if (Waiter::waiting()) {
        // The exception may not outlive the call: its name and reason wait, as the record keeps them.
        std::shared_ptr<const Exception> copy;
        if (exception) {
            // Copying through the std::exception reference would lose the real type, so name and
            // reason are taken out now, while the exception still exists.
            auto [name, reason] = ReduvoUtil::exceptionNameAndReason(*exception);
            copy = std::make_shared<const Exception>(std::move(name), std::move(reason));
        }
        // copy.get() is null when the host gave no exception, so the replayed call sees the same
        // arguments.
        if (heldForFolder([errorId, message, copy] { logError(errorId, message, copy.get()); }))
            return;
    }
    ReduvoUtil::guarded([&] {
        if (store()->crashReportingEnabled)
            ReduvoUtil::log(2, kNoCrashReportLine, "(null)");
        if (auto s = currentSession())
            s->recordError(errorId, message, exception);
    });
}

// The same path for a plat::Error, which the waiting closure simply holds by value.
void Reduvo::logError(const std::string& errorId, const std::string& message, const plat::Error& error) {
    if (refusedInWatchExtension(kErrorRefusedInWatch))
        return;
    if (Waiter::waiting() && heldForFolder([errorId, message, error] { logError(errorId, message, error); }))
        return;
    ReduvoUtil::guarded([&] {
        if (store()->crashReportingEnabled)
            ReduvoUtil::log(2, kNoCrashReportLine, "(null)");
        if (auto s = currentSession())
            s->recordError(errorId, message, error);
    });
}

// Validates the event number, the parameters and the ID in that order, builds a changed copy of
// the parameters and logs it under the name that belongs to the number.
int32_t Reduvo::logEventSyndicationID(int32_t syndicationEvent,
                                      const std::optional<std::string>& syndicationID,
                                      const plat::Value* parameters) {
    // Indexed by syndicationEvent, so the order is part of the interface: 0 is "Reblog" and 5 is
    // "PostSend".
    static const char* const kNames[] = {"Reblog", "FastReblog", "SourceClick",
                                         "Like",   "ShareClick", "PostSend"};
    return ReduvoUtil::guarded(
        [&]() -> int32_t {
            // The cast folds both bounds into one test: -1 becomes 4294967295 and is refused just
            // like 6.
            if (uint32_t(syndicationEvent) >= 6) {
                ReduvoUtil::log(2, "syndicationEvent [%d] is out of enum range", syndicationEvent);
                return ReduvoSession::NotRecorded;
            }
            // A null value counts as no parameters; an array or a string is refused.
            if (parameters && !parameters->is_object() && !parameters->is_null()) {
                ReduvoUtil::log(2, "Invalid parameters dictionary passed in");
                return ReduvoSession::NotRecorded;
            }
            if (!syndicationID) {
                ReduvoUtil::log(2, "Invalid syndicationID passed in");
                return ReduvoSession::NotRecorded;
            }
            // A copy, because the URL entries are rewritten and the ID is added, and the host's
            // own dictionary must stay unchanged.
            plat::Value updated = parameters && parameters->is_object() ? *parameters : plat::Value::object();
            // These three entries are replaced by the hex text of their hash, so the logged event
            // does not carry the originals. Missing and null entries are left as they are.
            for (const char* key : {"iurl", "aurl", "wurl"}) {
                auto it = updated.find(key);
                if (it == updated.end() || it->is_null())
                    continue;
                const std::string text =
                    it->is_string() ? it->get<std::string>() : ReduvoUtil::stringValue(*it);
                // The digest is raw bytes kept in a string, so its size is passed along instead of
                // relying on a terminating zero.
                const std::string digest = ReduvoUtil::hashData(text);
                *it = ReduvoUtil::hashDataToHexString(reinterpret_cast<const uint8_t*>(digest.data()),
                                                      digest.size());
            }
            updated["\xEE\xA3\xBFsid+Tumblr"] = *syndicationID; // U+E8FF, then the key's name
            // Goes through the public logEvent, so the watch test, the wait for the folder and the
            // pre-session cache apply here too.
            return logEvent(kNames[syndicationEvent], &updated);
        },
        int32_t(ReduvoSession::NotRecorded));
}

// Attaches a ReduvoPageViewDelegateOld, while logAllPageViewsForTarget and
// stopLogPageViewsForTarget work with ReduvoPageViewDelegate.
void Reduvo::logAllPageViews(const std::shared_ptr<plat::ui::ViewController>& target) {
    if (ReduvoiOSUtil::isInWatchExtension()) {
        ReduvoUtil::log(2,
                        "Reduvo: logAllPageViews disabled -- this method cannot be used in watch extension.");
        return;
    }
    // Exceptions end here instead of travelling up into the host's code.
    try {
        ReduvoPageViewDelegateOld::createDelegateOnTarget(target);
    } catch (...) {
        ReduvoUtil::handleCurrentException();
    }
}

void Reduvo::logAllPageViewsForTarget(const std::shared_ptr<plat::ui::ViewController>& target) {
    if (ReduvoiOSUtil::isInWatchExtension()) {
        ReduvoUtil::log(2,
                        "Reduvo: logAllPageViews disabled -- this method cannot be used in watch extension.");
        return;
    }
    try {
        ReduvoPageViewDelegate::createDelegateOnTarget(target);
    } catch (...) {
        ReduvoUtil::handleCurrentException();
    }
}

void Reduvo::stopLogPageViewsForTarget(const std::shared_ptr<plat::ui::ViewController>& target) {
    ReduvoUtil::guarded([&] { ReduvoPageViewDelegate::destroyDelegateOnTarget(target); });
}

// The closure shares ownership of the transaction, so it stays alive while the call waits.
void Reduvo::logPaymentTransaction(std::shared_ptr<plat::PaymentTransaction> transaction,
                                   std::function<void(int32_t status)> statusCallback) {
    if (Waiter::waiting() &&
        heldForFolder([transaction, statusCallback] { logPaymentTransaction(transaction, statusCallback); }))
        return;
    ReduvoUtil::guarded([&] {
        // Without a session the transaction is not recorded, and statusCallback is not called from
        // here.
        if (auto s = currentSession())
            s->recordTransaction(std::move(transaction), std::move(statusCallback));
    });
}

void Reduvo::logPageView() {
    if (refusedInWatchExtension(
            "Reduvo: logPageView disabled -- this method cannot be used in watch extension."))
        return;
    // Counted as shown now, also when it waits with the start.
    const double shownAt = plat::Clock::wallTime();
    // Holds the time by value, so a page view that waited is counted at the moment it was shown
    // and not when the start went through.
    const auto count = [shownAt] {
        ReduvoUtil::guarded([shownAt] {
            if (auto s = currentSession())
                s->maybeIncrementPageView(shownAt);
        });
    };
    // Runs count here if nothing is waiting, or if the wait ended just before the hold; the view
    // is counted once either way.
    if (!Waiter::waiting() || !heldForFolder(count))
        count();
}

// Kept in the store as doubles as well as given to the session, which takes h and v as floats.
void Reduvo::setLatitude(double latitude, double longitude, double h, double v) {
    if (Waiter::waiting() && heldForFolder([=] { setLatitude(latitude, longitude, h, v); }))
        return;
    ReduvoUtil::guarded([&] {
        store()->setLocation(ReduvoLocation{latitude, longitude, h, v});
        if (auto s = currentSession())
            s->setLatitude(latitude, longitude, float(h), float(v));
    });
}

// An empty optional is stored too, and createAndSendSession then passes no user ID to the next
// session.
void Reduvo::setUserID(const std::optional<std::string>& rawUserID) {
    if (Waiter::waiting() && heldForFolder([rawUserID] { setUserID(rawUserID); }))
        return;
    ReduvoUtil::guarded([&] {
        const auto userID = text(rawUserID);
        if (auto s = currentSession())
            s->setUserID(userID);
        ReduvoUtil::log(2, "Reduvo: setUserID[%s]", userID ? userID->c_str() : "(null)");
        // Kept beyond the current session, since createAndSendSession reads it back for the next
        // one.
        store()->setUserID(userID);
    });
}

// The text is repaired but not checked against a list of values here. The store's copy serves
// later sessions.
void Reduvo::setGender(const std::string& rawGender) {
    if (Waiter::waiting() && heldForFolder([rawGender] { setGender(rawGender); }))
        return;
    ReduvoUtil::guarded([&] {
        const std::string gender = text(rawGender);
        if (auto s = currentSession())
            s->setGenderAsString(gender);
        ReduvoUtil::log(2, "Reduvo: setGender[%s]", gender.c_str());
        store()->setGender(gender);
    });
}

// The number is stored and passed on as given, with no range check here.
void Reduvo::setAge(int32_t age) {
    if (Waiter::waiting() && heldForFolder([age] { setAge(age); }))
        return;
    ReduvoUtil::guarded([&] {
        store()->age = age;
        if (auto s = currentSession())
            s->setAgeInYears(age);
    });
}

void Reduvo::setAppVersion(const std::string& version) {
    if (Waiter::waiting() && heldForFolder([version] { setAppVersion(version); }))
        return;
    ReduvoUtil::guarded([&] {
        // The version has to be known before the session is created. Once one exists, the call
        // changes nothing and logs a line.
        if (currentSession()) {
            ReduvoUtil::log(1, "Reduvo: Please call setAppVersion before startSession.");
            return;
        }
        ReduvoUtil::log(2, "Reduvo: setAppVersion[%s]", version.c_str());
        store()->setAppVersion(text(version));
    });
}

void Reduvo::addSessionOrigin(const std::string& name) {
    if (Waiter::waiting() && heldForFolder([name] { addSessionOrigin(name); }))
        return;
    ReduvoUtil::guarded([&] {
        // The name is stored before its flag, so code that finds the flag set also finds the name.
        store()->setSessionOriginName(text(name));
        store()->hasSessionOriginName = true;
    });
}

void Reduvo::addSessionOrigin(const std::string& name, const std::string& deepLink) {
    if (Waiter::waiting() && heldForFolder([name, deepLink] { addSessionOrigin(name, deepLink); }))
        return;
    ReduvoUtil::guarded([&] {
        // The shorter overload stores the name and its flag; the deep link follows with a flag of
        // its own.
        addSessionOrigin(name);
        store()->setDeepLinkName(text(deepLink));
        store()->hasDeepLinkName = true;
    });
}

// Missing parameters are recorded as a null value, which keeps them apart from an empty
// dictionary.
void Reduvo::addOrigin(const std::string& name, const std::string& version, const plat::Value* parameters) {
    if (Waiter::waiting() && heldForFolder([name, version, copy = copied(parameters)] {
            addOrigin(name, version, pointer(copy));
        }))
        return;
    ReduvoUtil::guarded([&] {
        store()->recordOrigin(text(name), text(version),
                              parameters ? plat::Plist::withValidText(*parameters) : plat::Value(nullptr));
    });
}

// The properties go into the store first, so the session finds the new ones when it is told of the
// change.
void Reduvo::sessionProperties(const plat::Value& properties) {
    if (Waiter::waiting() && heldForFolder([properties] { sessionProperties(properties); }))
        return;
    ReduvoUtil::guarded([&] {
        store()->recordSessionProperties(plat::Plist::withValidText(properties));
        // Kept with the session's file too: set after its last report, they survive a kill.
        if (auto s = currentSession())
            s->sessionPropertiesChanged();
    });
}

// This setter and the two report setters below write the store and then tell the session. The
// stored value is what a later session starts with, and without a session it is the only effect.
void Reduvo::setEventLoggingEnabled(bool enabled) {
    if (Waiter::waiting() && heldForFolder([enabled] { setEventLoggingEnabled(enabled); }))
        return;
    store()->eventLoggingEnabled = enabled;
    if (auto s = currentSession())
        s->setEventLoggingEnabled(enabled);
}
void Reduvo::setSessionReportsOnCloseEnabled(bool enabled) {
    if (Waiter::waiting() && heldForFolder([enabled] { setSessionReportsOnCloseEnabled(enabled); }))
        return;
    store()->sessionReportsOnCloseEnabled = enabled;
    if (auto s = currentSession())
        s->setSessionReportsOnCloseEnabled(enabled);
}
void Reduvo::setSessionReportsOnPauseEnabled(bool enabled) {
    if (Waiter::waiting() && heldForFolder([enabled] { setSessionReportsOnPauseEnabled(enabled); }))
        return;
    store()->sessionReportsOnPauseEnabled = enabled;
    if (auto s = currentSession())
        s->setSessionReportsOnPauseEnabled(enabled);
}
// The stored flag also decides whether startSession creates a reporter and whether logError writes
// its line about the missing crash report.
void Reduvo::setCrashReportingEnabled(bool enabled) {
    if (Waiter::waiting() && heldForFolder([enabled] { setCrashReportingEnabled(enabled); }))
        return;
    if (auto s = currentSession())
        s->setCrashReportingEnabled(enabled);
    store()->crashReportingEnabled = enabled;
}
// No session is told. The flag is read from the store when the application resigns active, so a
// change counts from the next time that happens.
void Reduvo::setBackgroundSessionEnabled(bool enabled) {
    if (Waiter::waiting() && heldForFolder([enabled] { setBackgroundSessionEnabled(enabled); }))
        return;
    ReduvoUtil::log(2, "Reduvo: Background session enabled[%d]", enabled);
    store()->backgroundSessionEnabled = enabled;
}
// Read at the next activation, so a change made during a pause still applies to that pause.
void Reduvo::setSessionContinueSeconds(int32_t seconds) {
    if (Waiter::waiting() && heldForFolder([seconds] { setSessionContinueSeconds(seconds); }))
        return;
    store()->pauseSecondsBeforeStartingNewSession = seconds;
}
int32_t Reduvo::sessionContinueSeconds() {
    return store()->pauseSecondsBeforeStartingNewSession;
}
// This and the log setters below act at once, without a session and without waiting for the
// folder.
void Reduvo::setMaxSessionsSaved(int32_t count) {
    ReduvoSessionInfo::setMaxSessions(count);
}
void Reduvo::setLogLevel(int level) {
    ReduvoUtil::setLogLevel(level);
}
// Sets the level outright: switching debug off gives level 1, whatever setLogLevel had chosen
// before.
void Reduvo::setDebugLogEnabled(bool enabled) {
    ReduvoUtil::setLogLevel(enabled ? 2 : 1);
}
void Reduvo::setShowErrorInLogEnabled(bool enabled) {
    ReduvoUtil::setShowErrorInLogEnabled(enabled);
}

// Enabling changes the flag alone. Disabling also edits the persistent settings, inside the
// manager's write step.
void Reduvo::setPulseEnabled(bool enabled) {
    if (Waiter::waiting() && heldForFolder([enabled] { setPulseEnabled(enabled); }))
        return;
    ReduvoUtil::guarded([&] {
        store()->pulseMonitoringEnabled = enabled;
        if (enabled)
            return;
        ReduvoGlobalPersistentManager::sharedInstance()->write(
            ReduvoGlobalPersistentManager::Map::Globals, [](plat::Value& map) {
                auto it = map.find(ReduvoGlobalVariableStorage::kPulseSettingsKey);
                // With no Pulse settings stored there is nothing to adjust, and none are created.
                if (it == map.end() || !it->is_object())
                    return;
                auto analytics = it->find(ReduvoGlobalVariableStorage::kPulseAnalyticsKey);
                // Starts from the stored analytics entry, so its other keys are kept; an entry
                // that is missing or no object is replaced by a new one holding just this key.
                plat::Value copy =
                    analytics != it->end() && analytics->is_object() ? *analytics : plat::Value::object();
                copy["analytics_enabled"] = true;
                (*it)[ReduvoGlobalVariableStorage::kPulseAnalyticsKey] = std::move(copy);
            });
    });
}

void Reduvo::setIAPReportingEnabled(bool enabled) {
    if (Waiter::waiting() && heldForFolder([enabled] { setIAPReportingEnabled(enabled); }))
        return;
    ReduvoUtil::guarded([&] {
        // Before the start (a session builder) it goes to the recorder at once, or it would be lost.
        if (auto s = currentSession())
            s->setIAPReportingEnabled(enabled);
        else
            ReduvoRecordTransactionRequestManager::sharedInstance().setIAPReportingEnabled(enabled);
    });
}

// Needs a current session; without one the call does nothing.
void Reduvo::removeInstallationIDFromKeychain() {
    if (Waiter::waiting() && heldForFolder([] { removeInstallationIDFromKeychain(); }))
        return;
    ReduvoUtil::guarded([] {
        if (auto s = currentSession())
            s->removeInstallationIDFromKeychain();
    });
}

// Does nothing in the foreground or while inactive. The wait for the folder is left to
// pauseSession.
void Reduvo::pauseBackgroundSession() {
    if (plat::Application::sharedApplication().applicationState() == plat::Application::State::Background)
        pauseSession();
}

// ---------------------------------------------------------------------------------------------
// Start variants and launch options

void Reduvo::startSessionWithOptions(const std::string& apiKey, const plat::Value* options) {
    // Stored before the start, because startSession may create the session before it returns.
    ReduvoUtil::guarded([&] { setLaunchOptions(options); });
    startSession(apiKey);
}

// The builder runs first, then the options are stored, then the session starts. Calls such as
// setAppVersion are refused once a session exists, so a builder run after the start would come too
// late for them.
void Reduvo::startSessionWithOptionsWithSessionBuilder(const std::string& apiKey, const plat::Value* options,
                                                       ReduvoSessionBuilder* builder) {
    if (builder)
        ReduvoUtil::guarded([&] { builder->build(); });
    startSessionWithOptions(apiKey, options);
}

void Reduvo::startSessionWithSessionBuilder(const std::string& apiKey, ReduvoSessionBuilder* builder) {
    if (builder)
        ReduvoUtil::guarded([&] { builder->build(); });
    startSession(apiKey);
}

// The delegate is told of sessions created from now on; one that already exists is not announced
// again.
void Reduvo::setDelegate(std::shared_ptr<ReduvoDelegate> delegate) {
    if (Waiter::waiting() && heldForFolder([delegate] { setDelegate(delegate); }))
        return;
    std::lock_guard lock(gDelegateMutex);
    gDelegate = std::move(delegate);
}

// Stores the known launch keys and, if that added nothing, unpacks the whole dictionary through
// parsePropertyList. Options that are missing or null leave the store alone.
void Reduvo::setLaunchOptions(const plat::Value* rawOptions) {
    if (!rawOptions || rawOptions->is_null())
        return;
    if (Waiter::waiting() && heldForFolder([options = *rawOptions] { setLaunchOptions(&options); }))
        return;
    // The launch URL and the rest are the host's text, kept as every store can hold it.
    const plat::Value repaired = plat::Plist::withValidText(*rawOptions);
    const plat::Value* options = &repaired;
    auto s = store();
    // Compared with the size at the end to tell whether a new key came in.
    const size_t before = s->launchOptions().size();
    ReduvoUtil::log(2, "ReduvoSession: Setting launchOptions [%s], count %lu ",
                    ReduvoUtil::valueText(s->launchOptions()).c_str(), (unsigned long)before);
    if (options->is_object()) {
        // Reads the stored options, changes one key and writes them back, so entries from earlier
        // calls are kept. Stored options that are no object are replaced by an empty one.
        auto put = [&](const std::string& key, plat::Value value) {
            plat::Value launch = s->launchOptions();
            if (!launch.is_object())
                launch = plat::Value::object();
            launch[key] = std::move(value);
            s->setLaunchOptions(launch);
        };
        if (auto it = options->find(kLaunchURLKey); it != options->end()) {
            // Wrapped in a list of one, the shape parseDictionary also gives its entries.
            put(kLaunchURLKey, plat::Value::array({*it}));
            ReduvoUtil::log(2,
                            "ReduvoSession: Getting launchOptions from UIApplicationLaunchOptionsURLKey[%s] ",
                            ReduvoUtil::valueText(s->launchOptions()).c_str());
        }
        if (auto it = options->find(kLaunchSourceKey); it != options->end()) {
            put(kLaunchSourceKey, plat::Value::array({*it}));
            ReduvoUtil::log(2,
                            "ReduvoSession: Getting launchOptions from "
                            "UIApplicationLaunchOptionsSourceApplicationKey[%s] ",
                            ReduvoUtil::valueText(s->launchOptions()).c_str());
        }
        // Although the name ends in "Flag", the entry holds the payload itself, in a list of one.
        // The location entry below does the same.
        if (auto it = options->find(kLaunchRemoteNotificationKey); it != options->end())
            put("UIApplicationLaunchOptionsRemoteNotificationKeyFlag", plat::Value::array({*it}));
        if (auto it = options->find(kLaunchLocationKey); it != options->end())
            put("UIApplicationLaunchOptionsLocationKeyFlag", plat::Value::array({*it}));
        // Stored as it comes, without a list around it.
        if (auto it = options->find(kLaunchNewsstandKey); it != options->end())
            put(kLaunchNewsstandKey, *it);
        // The annotation is not stored under its own key; the keys inside it become launch options
        // themselves.
        if (auto it = options->find(kLaunchAnnotationKey); it != options->end())
            parsePropertyList(*it);
    }
    // {"campaign": "x"} holds no known key, so an empty store stays at 0 and the whole dictionary
    // is parsed, giving {"campaign": ["x"]}. A launch URL takes the count from 0 to 1, and the
    // remaining keys are then not looked at. Known keys that replace stored ones leave the count
    // unchanged, and the dictionary is parsed as well.
    if (s->launchOptions().size() == before)
        parsePropertyList(*options);
}

// Takes a dictionary or an array of dictionaries. Array elements of another kind are skipped, and
// any other value is ignored.
void Reduvo::parsePropertyList(const plat::Value& list) {
    if (Waiter::waiting() && heldForFolder([list] { parsePropertyList(list); }))
        return;
    if (list.is_array()) {
        for (const auto& element : list)
            if (ReduvoUtil::isDictionary(element))
                parseDictionary(element);
    } else if (ReduvoUtil::isDictionary(list)) {
        parseDictionary(list);
    }
}

// Merges a dictionary into the launch options as lists of text: {"count": 3, "tags": ["a", "b"]}
// adds "count" with ["3"] and "tags" with ["a", "b"].
void Reduvo::parseDictionary(const plat::Value& rawDictionary) {
    if (Waiter::waiting() && heldForFolder([rawDictionary] { parseDictionary(rawDictionary); }))
        return;
    // Strings (URLs among them) stay, repaired, numbers give their text, dates their ms since 1970.
    const plat::Value dictionary = plat::Plist::withValidText(rawDictionary);
    // Hides the helper text() of this file: here text turns a value into plain text, or into
    // nothing when it has none. The repair was done on the line above.
    const auto text = report::plainText;
    auto s = store();
    plat::Value launch = s->launchOptions();
    if (!launch.is_object())
        launch = plat::Value::object();
    for (const auto& [key, value] : dictionary.items()) {
        plat::Value strings = plat::Value::array();
        if (value.is_array()) {
            for (const auto& element : value)
                if (auto t = text(element))
                    strings.push_back(*t);
        } else if (auto t = text(value)) {
            strings.push_back(*t);
        }
        // A key whose value gives no text is left out, and an entry stored earlier under that key
        // stays.
        if (!strings.empty())
            launch[key] = std::move(strings);
    }
    // Written back once, after the loop, so the store does not show a half-merged dictionary.
    s->setLaunchOptions(launch);
}

// This switch and the next act on ReduvoSession's static functions, so they work before the start
// and do not wait for it.
void Reduvo::disableWatchConnectivity() {
    ReduvoUtil::guarded([] { ReduvoSession::disableWatchConnectivity(); });
}

void Reduvo::disableTransferOfReduvoInfo() {
    ReduvoUtil::guarded([] { ReduvoSession::disableTransferOfReduvoInfo(); });
}

bool Reduvo::isReduvoUserInfo(const plat::Value& userInfo) {
    return ReduvoUtil::guarded(
        [&] {
            // Captured by reference, so this relies on withSession having run its block by the
            // time it returns. It stays false without a session.
            bool answer = false;
            if (auto s = currentSession())
                s->withSession(
                    [&](ReduvoSession* session) { answer = session && session->isReduvoUserInfo(userInfo); });
            return answer;
        },
        false);
}

// The phone's session takes nothing from a watch: it answers this as the question above.
bool Reduvo::reduvoUserInfo(const plat::Value& userInfo) {
    return isReduvoUserInfo(userInfo);
}

} // namespace analytics
