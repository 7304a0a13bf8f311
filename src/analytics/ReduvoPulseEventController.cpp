/*
 * Turns application events into partner callback requests and reports their results. An event is
 * matched against the stored configuration, its templates are filled, and the resulting attempts
 * go to the callback report manager, which numbers and writes them. Firing then runs on the
 * controller's own queue, where each attempt is named only by its key: the key is put in flight,
 * marked fired through the manager, sent as an HTTP task, and comes back through the delegate to
 * recordOutcome. A retry is a new key on a timer, or waits for the network or the next activation.
 * Events that arrive while the configuration cannot be read are held in memory and staged first
 * once it can.
 */
#include "analytics/ReduvoPulseEventController.h"

#include <chrono>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <utility>

#include "analytics/ReduvoGlobalPersistentManager.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoProtocolData.h"
#include "analytics/ReduvoPulseCallbackAttemptInfo.h"
#include "analytics/ReduvoPulseCallbackReportManager.h"
#include "analytics/ReduvoPulseRequest.h"
#include "analytics/ReduvoPulseSettings.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/ReduvoiOSUtil.h"
#include "analytics/upload/ReduvoDataSender.h"
#include "analytics/upload/ReduvoHttpAsyncTask.h"
#include "analytics/upload/ReduvoNetworkUtil.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "platform/Value.h"

namespace analytics {

namespace {

using Attempt = ReduvoPulseCallbackAttemptInfo;

constexpr const char* kInvokeUrlHashParam = "invokeURLHash"; // the attempt's key
// The position of a name is the event number that the two conversions below exchange, so
// "reduvo.session_end" is 2. The order must match the event enum, and both conversions bound the
// index with a literal 4, so a name added here needs them changed as well.
constexpr const char* kEventNames[] = {"unknown", "reduvo.session_start", "reduvo.session_end",
                                       "reduvo.app_install"};

// Events held for a configuration that cannot be read just now, at most.
constexpr size_t kMaxHeldEvents = 1000;

// Guards only the gController pointer. It is not recursive, and isCurrent() takes it, so nothing
// that ends in isCurrent() may be called while it is held.
std::mutex gControllerMutex;
std::shared_ptr<ReduvoPulseEventController> gController;

// A missing key, a value that is not a date and params that are not an object all give nullopt, so
// the callers' fallbacks cover the three cases alike.
std::optional<double> dateParam(const plat::Value& params, const char* key) {
    if (!params.is_object())
        return std::nullopt;
    const auto it = params.find(key);
    if (it == params.end() || !plat::isDate(*it))
        return std::nullopt;
    return plat::dateSeconds(*it);
}

// The text is cut at 63 characters. With "%f" a value keeps six decimals: 1700000000.5 becomes
// "1700000000.500000".
std::string format(const char* fmt, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, fmt, value);
    return buffer;
}

// "%{name}" for each template value, its text escaped for a URL or as it is for a body.
plat::Value templateValues(const std::string& eventName, double start, double end, bool forUrl) {
    auto store = ReduvoGlobalVariableStorage::sharedInstance();
    // One duration serves two placeholders, session_duration_millis and fg_timespent_millis.
    const std::string duration = std::to_string(ReduvoProtocolData::timeIntervalFrom(start, end));
    plat::Value values{
        {"session_duration_millis", duration},
        {"event_time_millis", std::to_string(ReduvoProtocolData::milliseconds(plat::Clock::wallTime()))},
        {"event_name", eventName},
        {"fg_timespent_millis", duration},
        {"timestamp_epoch_millis", std::to_string(ReduvoProtocolData::milliseconds(start))},
        {"publisher_user_id", store->userID().value_or("")},
    };
    // The two geo keys exist only when a location is known, so a template that names them has no
    // value to draw on otherwise.
    if (const auto where = store->location()) {
        values["geo_longitude"] = format("%f", where->longitude);
        values["geo_latitude"] = format("%f", where->latitude);
    }
    plat::Value keyed = plat::Value::object();
    // The key becomes the whole placeholder as it stands in a template: event_name turns into
    // %{event_name}. Escaping is done here, value by value, so the fixed parts of a URL template
    // are left as they were configured.
    for (auto& [name, text] : values.items()) {
        const std::string raw = text.get<std::string>();
        keyed["%{" + name + "}"] = forUrl ? ReduvoUtil::encodeToPercentEscapeString(raw) : raw;
    }
    return keyed;
}

// The substitution edits its string in place, so it is given a copy and the configured template
// stays usable for the next event.
std::string substituted(const std::string& text, const plat::Value& values) {
    std::string out = text;
    ReduvoUtil::substituteParamsInString(out, values, ReduvoPulseEventController::kPlaceholderPattern);
    return out;
}

} // namespace

// Receives the answers of the HTTP tasks. It holds the controller weakly, so a request still out
// does not keep a dropped controller alive, and an answer that comes after that is ignored. The
// three results differ only in the Outcome they pass to deliver().
struct ReduvoPulseEventController::Delegate : ReduvoHttpAsyncTaskDelegate {
    std::weak_ptr<ReduvoPulseEventController> owner;
    void requestSuccessful(IReduvoHttpAsyncTask& t, const ReduvoHTTPResponse& r) override {
        deliver(t, r, Outcome::Success);
    }
    void requestDidFail(IReduvoHttpAsyncTask& t, const ReduvoHTTPResponse& r) override {
        deliver(t, r, Outcome::Failure);
    }
    void requestDidCancel(IReduvoHttpAsyncTask& t, const ReduvoHTTPResponse& r) override {
        deliver(t, r, Outcome::Cancel);
    }
    void deliver(IReduvoHttpAsyncTask& t, const ReduvoHTTPResponse& r, Outcome outcome) {
        const auto controller = owner.lock();
        if (!controller)
            return;
        // The task carries the attempt's key as a parameter, set when the request was made; this
        // is the only link from an answer back to its attempt, and a task without it is passed
        // over.
        const auto params = t.taskParams();
        const auto key = params.find(kInvokeUrlHashParam);
        if (key == params.end())
            return;
        ReduvoUtil::guarded([&] {
            controller->recordOutcome(key->second, outcome, r.statusCode(), t.redirectsCount(), r.body());
        });
    }
};

// The delegate's owner and the notification observers need a shared_ptr to the controller, which
// does not exist yet in the constructor, so they are set here. Both are done under the lock, so no
// other caller can get a controller that is only half set up. The walk of stored attempts follows
// once the lock is released.
std::shared_ptr<ReduvoPulseEventController> ReduvoPulseEventController::sharedInstance() {
    std::shared_ptr<ReduvoPulseEventController> created;
    {
        std::lock_guard lock(gControllerMutex);
        if (gController)
            return gController;
        created = gController = std::make_shared<ReduvoPulseEventController>();
        gController->delegate_->owner = gController;
        gController->registerForNotifications();
    }
    // Made after the application became active (the game starts the agent once its menus are
    // up), the controller missed the activation that walks the stored attempts: walk them now, so
    // expired ones go and the rest are fired again.
    if (!ReduvoiOSUtil::isInBackground())
        created->firePendingUrlsOnNetworkAvailability();
    return created;
}

std::shared_ptr<ReduvoPulseEventController> ReduvoPulseEventController::existingInstance() {
    std::lock_guard lock(gControllerMutex);
    return gController;
}

// Moving the pointer out under the lock makes isCurrent() false at once, which is what stops the
// queued firings. The local pointer then keeps the controller alive until its queue has been
// waited for.
void ReduvoPulseEventController::cleanup() {
    ReduvoPulseRequest::cleanUp();
    std::shared_ptr<ReduvoPulseEventController> dropped;
    {
        std::lock_guard lock(gControllerMutex);
        dropped = std::move(gController);
    }
    if (const size_t held = dropped ? dropped->heldCount() : 0)
        ReduvoUtil::log(
            1,
            "ReduvoPulseEventController: the partner callbacks of %zu event(s) were never staged: "
            "the stored configuration could not be read, and no answer brought one",
            held);
    // A firing under way ends first; those queued find the controller gone and fire nothing.
    // The outcomes of requests still out are not heard: their attempts are settled by the next
    // start as gone out without one.
    if (dropped)
        dropped->queue_->sync([] {});
    ReduvoGlobalVariableStorage::sharedInstance()->removePendingUrlTimers();
}

ReduvoPulseEventController::ReduvoPulseEventController()
    : queue_(std::make_unique<plat::DispatchQueue>("net.reduvo.agent.PulseEventController")),
      delegate_(std::make_shared<Delegate>()) {}

// Defined here because queue_ is a unique_ptr, and destroying it needs the complete
// plat::DispatchQueue, which this file includes.
ReduvoPulseEventController::~ReduvoPulseEventController() = default;

void ReduvoPulseEventController::registerForNotifications() {
    auto& center = plat::NotificationCenter::defaultCenter();
    std::weak_ptr<ReduvoPulseEventController> weak = shared_from_this();
    // Makes an observer from a member function. It captures the controller weakly, so the
    // notification center does not keep it alive, and a notification that arrives after its end
    // does nothing.
    auto call = [weak](void (ReduvoPulseEventController::*method)()) {
        return [weak, method](const plat::Notification&) {
            if (auto self = weak.lock())
                ReduvoUtil::guarded([&] { ((*self).*method)(); });
        };
    };
    observers_.push_back(center.addObserver(plat::Application::WillResignActiveNotification, nullptr,
                                            call(&ReduvoPulseEventController::appWillBackground)));
    observers_.push_back(center.addObserver(plat::Application::DidBecomeActiveNotification, nullptr,
                                            call(&ReduvoPulseEventController::appWillResume)));
    observers_.push_back(center.addObserver(ReduvoNetworkUtil::kNetworkStatusChangedNotification, nullptr,
                                            call(&ReduvoPulseEventController::networkStatusChanged)));
}

// A number outside 0 to 3 gives "unknown" rather than reading past the table.
std::string ReduvoPulseEventController::pulseEventEnumToString(int event) {
    return event >= 0 && event < 4 ? kEventNames[event] : kEventNames[0];
}

// A custom event's name is not in the table and gives kUnknown, which stage() leaves with its
// custom trigger type.
int ReduvoPulseEventController::pulseEventStringToEnum(const std::string& name) {
    for (int i = 0; i < 4; ++i)
        if (name == kEventNames[i])
            return i;
    return kUnknown;
}

// A configuration obtained under the other ad tracking setting is dropped before a new one is
// asked for. processEvent calls this first, so an event is not matched against callbacks chosen
// for the former setting.
void ReduvoPulseEventController::updatePulseForAdTracking() {
    auto store = ReduvoGlobalVariableStorage::sharedInstance();
    const bool now = ReduvoUtil::isAdTrackingEnabled();
    if (store->lastAdTrackingEnabledSetting() == now)
        return;
    ReduvoPulseSettings::store(nullptr);
    makePulseRequest(); // records the setting it asks for
}

void ReduvoPulseEventController::makePulseRequest() {
    ReduvoPulseRequest::makePulseRequest();
}

// Answers whether a configuration was asked for. With nextRefreshTTL 1000 and expirationTTL 2000,
// time 999 asks for nothing if there are callbacks; time 1000 asks but keeps the stored one in use
// meanwhile; time 2000 drops it first. A stored configuration without callbacks is asked for again
// at every call.
bool ReduvoPulseEventController::applyRefreshRule() {
    auto settings = ReduvoPulseSettings::stored();
    const int64_t now = ReduvoProtocolData::milliseconds(plat::Clock::wallTime());
    if (!settings || now >= settings->expirationTTL) {
        if (settings)
            ReduvoPulseSettings::store(nullptr);
        settings.reset();
    }
    if (settings && now < settings->nextRefreshTTL && !settings->callbacks.empty())
        return false;
    makePulseRequest();
    return true;
}

// False means only that the manager could not write this event's attempts. An event that matches
// no callback, or that waits for the configuration, answers true. The held mutex covers both the
// check and the staging, so an event arriving on another thread cannot slip in ahead of those held
// before it.
bool ReduvoPulseEventController::processEvent(const std::string& name, const plat::Value& params, bool fire) {
    updatePulseForAdTracking();
    bool written = true;
    {
        std::lock_guard lock(heldMutex_);
        if (!ReduvoPulseSettings::stored() && !ReduvoGlobalPersistentManager::sharedInstance()->isLoaded(
                                                  ReduvoGlobalPersistentManager::Map::Globals)) {
            // No configuration is known because its file cannot be read just now, not because
            // there is none: matched against nothing, the event's callbacks would be lost.
            if (held_.size() < kMaxHeldEvents)
                held_.push_back({name, params, plat::Clock::wallTime()});
            else if (!std::exchange(heldFullSaid_, true))
                ReduvoUtil::log(
                    1,
                    "ReduvoPulseEventController: more than %zu events wait for the configuration; "
                    "the callbacks of those after them are not staged",
                    kMaxHeldEvents);
            return true;
        }
        // The manager keeps what it could not write of those (its journal); the answer is this
        // event's own.
        stageHeldLocked();
        written = stage(name, params, plat::Clock::wallTime());
    }
    // Queued after the held mutex is released, and also after a failed write: which attempts may
    // go out is the manager's decision.
    if (fire)
        fireAllConfigUrls();
    return written;
}

// Stages the waiting events without a new one to prompt it. With none held it returns before
// queueing a firing.
void ReduvoPulseEventController::stageHeld() {
    {
        std::lock_guard lock(heldMutex_);
        if (held_.empty())
            return;
        stageHeldLocked();
    }
    fireAllConfigUrls();
}

size_t ReduvoPulseEventController::heldCount() const {
    std::lock_guard lock(heldMutex_);
    return held_.size();
}

// The caller must hold heldMutex_. Without a readable configuration the list stays as it is for a
// later call.
void ReduvoPulseEventController::stageHeldLocked() {
    if (held_.empty() || !ReduvoPulseSettings::stored())
        return;
    // The list is emptied before the first event is staged. Each event is staged with the time it
    // arrived, so its creation time and session offset do not shift by the time it waited.
    for (const Held& h : std::exchange(held_, {}))
        stage(h.name, h.params, h.at);
}

// Builds one attempt for each matching callback and gives them to the manager under a single
// invocation. `now` is when the event arrived, which may be earlier than this call. Having nothing
// to stage counts as success.
bool ReduvoPulseEventController::stage(const std::string& name, const plat::Value& params, double now) {
    // Without a start date the event is its own start, and without an end date the end equals the
    // start, so an event with neither has a session of no length.
    const double start = dateParam(params, kSessionStartKey).value_or(now);
    const double end = dateParam(params, kSessionEndKey).value_or(start);
    const auto settings = ReduvoPulseSettings::stored();
    if (!settings || !settings->analyticsEnabled)
        return true;
    const std::vector<int64_t> ids = settings->callbackIdsForEvent(name, &params);
    if (ids.empty())
        return true;

    // The presence of the log id alone picks this type; whether its value can be used is checked
    // further down. The names of the built-in events then override either custom type.
    const bool hasLogId = params.is_object() && params.contains(kEventLogIdKey);
    int32_t triggerType = hasLogId ? ReduvoPulseTriggerInvokeInfo::kCustomEventWithLogId
                                   : ReduvoPulseTriggerInvokeInfo::kCustomEvent;
    switch (pulseEventStringToEnum(name)) {
    case kAppInstall:
        triggerType = ReduvoPulseTriggerInvokeInfo::kAppInstall;
        break;
    case kSessionStart:
        triggerType = ReduvoPulseTriggerInvokeInfo::kSessionStart;
        break;
    case kSessionEnd:
        triggerType = ReduvoPulseTriggerInvokeInfo::kSessionEnd;
        break;
    default:
        break;
    }
    // Two sets are needed because the same value is percent-escaped in a URL but must stay as it
    // is in a body.
    const plat::Value urlValues = templateValues(name, start, end, true);
    const plat::Value bodyValues = templateValues(name, start, end, false);
    const double startMillis = double(ReduvoProtocolData::milliseconds(start));
    auto manager = ReduvoPulseCallbackReportManager::sharedInstance();

    // One session-end invocation per session while the manager holds it: a second pause, or the
    // end after a pause, stages its callbacks again under it.
    std::shared_ptr<ReduvoPulseTriggerInvokeInfo> invoke;
    if (triggerType == ReduvoPulseTriggerInvokeInfo::kSessionEnd) {
        // That end is staged already (a start taking up a session stopped before it could say so).
        if (manager->holdsSessionEnd(name, startMillis, ReduvoProtocolData::milliseconds(end)))
            return true;
        // The event name and the session's start in milliseconds identify the invocation. A pause
        // that ends at a new time thus finds the one made by the earlier pause, and the new
        // attempts join it.
        invoke = manager->sessionEndInvocation(name, startMillis);
    }
    const bool reused = invoke != nullptr;
    if (!invoke) {
        invoke = std::make_shared<ReduvoPulseTriggerInvokeInfo>();
        // Taken from the arrival time, so two events of the same moment would get the same id; the
        // manager gives a new invocation one that no held invocation has.
        invoke->invokeId = format("%f", now);
        invoke->triggerType = triggerType;
        invoke->sessionId = startMillis;
        invoke->sessionOffset = ReduvoProtocolData::timeIntervalFrom(start, now);
        invoke->includesEventTrigger = true;
        invoke->eventOccuranceId = 1;
        // Only an integer log id replaces the default of 1. One given as text leaves 1, though the
        // trigger type still says that a log id came with the event.
        if (triggerType == ReduvoPulseTriggerInvokeInfo::kCustomEventWithLogId &&
            params[kEventLogIdKey].is_number_integer())
            invoke->eventOccuranceId = params[kEventLogIdKey].get<int64_t>();
        invoke->eventName = name;
    }

    std::vector<std::shared_ptr<Attempt>> staged;
    for (int64_t id : ids) {
        // An id can be matched without a callback standing behind it; it is skipped and the others
        // are still staged.
        const auto callback = settings->callback(id);
        if (!callback)
            continue;
        auto a = std::make_shared<Attempt>();
        a->callbackId = id;
        a->rzSessionId = startMillis;
        a->rzSessionOffset = ReduvoProtocolData::timeIntervalFrom(start, now);
        a->substitutedUrl = substituted(callback->uriTemplate.value_or(""), urlValues);
        // A body template is used for POST alone; for other methods it is ignored and the attempt
        // has no body.
        if (callback->method == ReduvoPulseCallback::kPost && callback->bodyTemplate)
            a->body = substituted(*callback->bodyTemplate, bodyValues);
        if (!callback->headers.empty()) {
            a->headers = std::make_unique<plat::Value>(plat::Value::object());
            for (const auto& [k, v] : callback->headers)
                (*a->headers)[k] = v;
        }
        // The attempt takes its own copy, since it outlives this call and the caller's params.
        a->params = std::make_unique<plat::Value>(params);
        a->creationTime = now;
        a->repeatDuration = kFirstRepeatDuration;
        a->method = callback->method;
        staged.push_back(std::move(a));
    }
    // `reused` tells the manager whether to number the attempts within a held invocation or to
    // take the invocation in as new.
    return manager->stageAttempts(invoke, reused, std::move(staged));
}

// Fires what is newly staged and leaves waiting retries to their timers, the network or the next
// activation.
void ReduvoPulseEventController::fireAllConfigUrls() {
    if (ReduvoiOSUtil::isInBackground())
        return; // staged until the next staging finds the application active
    fireOnQueue(false);
}

// Includes the waiting retries, without regard to the delay each was given.
void ReduvoPulseEventController::firePendingUrls() {
    fireOnQueue(true);
}

// The queued block holds the controller weakly and asks isCurrent() again when it runs, since a
// cleanup may come between. The list of keys is only a snapshot, so every key is checked anew as
// its turn comes.
void ReduvoPulseEventController::fireOnQueue(bool retries) {
    std::weak_ptr<ReduvoPulseEventController> weak = shared_from_this();
    queue_->async([weak, retries] {
        auto self = weak.lock();
        if (!self || !self->isCurrent())
            return;
        ReduvoUtil::guarded([&] {
            for (const auto& key :
                 ReduvoPulseCallbackReportManager::sharedInstance()->attemptsToFire(retries))
                self->asyncInvokeURLWithParams(key);
        });
    });
}

// Compares with the shared pointer instead of keeping a flag, so a controller replaced by a newer
// one also counts as gone.
bool ReduvoPulseEventController::isCurrent() const {
    std::lock_guard lock(gControllerMutex);
    return gController.get() == this;
}

void ReduvoPulseEventController::asyncInvokeURLWithParams(const std::string& key) {
    // A controller cleaned up fires nothing more, nor does one whose agent is shutting down (an
    // exit with no time left): what is left staged or waiting goes at the next start.
    if (!isCurrent() || ReduvoDataSenderBase::isShuttingDown())
        return;
    auto manager = ReduvoPulseCallbackReportManager::sharedInstance();
    // In flight before it is on disk as fired, so a report manager made meanwhile leaves it be;
    // on disk before the request goes out, so a process that stops from here on reports it.
    setInFlight(key, true);
    // The same key can be queued twice, for instance by its timer and by a network change. The
    // manager hands out an attempt only while it is staged or waiting, so the second call gets
    // null and no second request is made.
    const auto attempt = manager->beginFiring(key);
    if (!attempt) {
        setInFlight(key, false);
        return;
    }
    ReduvoHeaderFields headers;
    // Configured headers replace the default altogether: a callback that sets only its own X-Id
    // header goes out without this Content-Type. Values that are not text are left out.
    if (attempt->headers && attempt->headers->is_object() && !attempt->headers->empty()) {
        for (const auto& [k, v] : attempt->headers->items())
            if (v.is_string())
                headers[k] = v.get<std::string>();
    } else {
        headers["Content-Type"] = "application/octet-stream";
    }
    const std::string method = ReduvoPulseCallback::pulseMethodEnumToString(attempt->method);
    auto task = ReduvoHttpAsyncTask::taskClass()->sendMethod(method, attempt->substitutedUrl, attempt->body,
                                                             headers, delegate_, false);
    if (!task) {
        // A URL that never parses would fail the same way at every firing.
        ReduvoUtil::log(2, "ReduvoPulseEventController: cannot request %s", attempt->substitutedUrl.c_str());
        // The defaults already say failed, with status 0 and no redirects; `final` keeps the
        // manager from staging a retry. No task exists to report back, so the outcome is recorded
        // here and the key is taken out of flight by hand.
        ReduvoPulseCallbackReportManager::Outcome outcome;
        outcome.final = true;
        manager->recordOutcome(key, outcome);
        setInFlight(key, false);
        return;
    }
    task->setTaskParam(kInvokeUrlHashParam, key);
    task->setTaskParam("beingFired", "1");
    task->setTaskParam("method", method);
    // The task reads a limit of 0 as no limit; a configured 0 means no redirect is followed.
    int32_t limit = 5;
    // The limit is not stored with the attempt but read from the configuration of the moment. If
    // that is gone, or no longer has the callback, 5 applies.
    if (const auto settings = ReduvoPulseSettings::stored())
        if (const auto callback = settings->callback(attempt->callbackId))
            limit = callback->maxRedirects;
    // A configured 3 is passed on as 3, while 0 becomes -1.
    task->setRedirectsLimit(limit > 0 ? limit : -1);
    task->startInRunLoop();
}

// Passes the result to the manager, which writes it and decides whether another try follows. The
// retry has a key of its own, so the timer is set for that one, while the key taken out of flight
// is the one that ended.
void ReduvoPulseEventController::recordOutcome(const std::string& key, Outcome outcome, int32_t status,
                                               int32_t redirects, const std::optional<std::string>& body) {
    ReduvoPulseCallbackReportManager::Outcome o;
    o.requestState = outcome == Outcome::Success   ? Attempt::kSucceeded
                     : outcome == Outcome::Failure ? Attempt::kFailed
                                                   : Attempt::kCancelled;
    o.httpStatus = status;
    o.redirectsCount = redirects;
    o.responseBody = body;
    const auto retry = ReduvoPulseCallbackReportManager::sharedInstance()->recordOutcome(key, o);
    // Without the network no timer is set: the retry waits for the network or the next activation.
    if (retry && ReduvoNetworkUtil::isNetworkReachable())
        setTimerToFireUrlWithInvokeInfo(retry->key, retry->delay);
    // Last: once nothing is in flight, the outcome and its retry are on disk.
    setInFlight(key, false);
}

// The timer is made on the main run loop, whatever thread the outcome came in on. When it is due
// it only hands the key to the controller's queue, so the writing and sending are not done on the
// main loop.
void ReduvoPulseEventController::setTimerToFireUrlWithInvokeInfo(const std::string& key, double delay) {
    std::weak_ptr<ReduvoPulseEventController> weak = shared_from_this();
    plat::RunLoop::main().perform([weak, key, delay] {
        auto timer = plat::Timer::scheduled(
            delay, false,
            [weak, key](plat::Timer&) {
                if (auto self = weak.lock())
                    self->queue_->async([weak, key] {
                        if (auto self = weak.lock())
                            ReduvoUtil::guarded([&] { self->asyncInvokeURLWithParams(key); });
                    });
            },
            &plat::RunLoop::main());
        // Kept in the shared storage so that going to the background or a cleanup can remove every
        // pending timer at once.
        ReduvoGlobalVariableStorage::sharedInstance()->addPendingUrlTimer(std::move(timer));
    });
}

// Waiters are woken at each change and look at the set again themselves, so the notice sent when a
// key is added does no more than make them check once.
void ReduvoPulseEventController::setInFlight(const std::string& key, bool inFlight) {
    std::lock_guard lock(inFlightMutex_);
    if (inFlight)
        inFlight_.insert(key);
    else
        inFlight_.erase(key);
    inFlightChanged_.notify_all();
}

bool ReduvoPulseEventController::isInFlight(const std::string& key) const {
    std::lock_guard lock(inFlightMutex_);
    return inFlight_.count(key) != 0;
}

size_t ReduvoPulseEventController::inFlightCount() const {
    std::lock_guard lock(inFlightMutex_);
    return inFlight_.size();
}

// The queue is waited for first, without a time limit, so that firings already queued have put
// their keys in flight; `seconds` bounds only the wait for answers. A negative value counts as 0
// and just checks. A retry waiting on its timer is not in flight and is not waited for.
bool ReduvoPulseEventController::waitForFirings(double seconds) {
    queue_->sync([] {});
    std::unique_lock lock(inFlightMutex_);
    return inFlightChanged_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)),
                                     [&] { return inFlight_.empty(); });
}

// Walks the staged and waiting attempts only when there is a network, so that being offline does
// not use up their tries.
void ReduvoPulseEventController::firePendingUrlsOnNetworkAvailability() {
    const bool reachable = ReduvoNetworkUtil::isNetworkReachable();
    ReduvoUtil::log(2, "ReduvoSession: networkStatusChanged to %s reachable", reachable ? "" : "not");
    if (reachable)
        firePendingUrls();
}

// Only the timers go. The retries stay with the manager as waiting, and appWillResume() fires them
// without their remaining delay.
void ReduvoPulseEventController::appWillBackground() {
    ReduvoUtil::log(2, "ReduvoPulseEventController: pause session called");
    ReduvoGlobalVariableStorage::sharedInstance()->removePendingUrlTimers();
}

void ReduvoPulseEventController::appWillResume() {
    ReduvoUtil::log(2, "ReduvoPulseEventController: app resuming");
    firePendingUrlsOnNetworkAvailability();
}

void ReduvoPulseEventController::networkStatusChanged() {
    const bool reachable = ReduvoNetworkUtil::isNetworkReachable();
    ReduvoUtil::log(2, "ReduvoSession: networkStatusChanged to %s reachable", reachable ? "" : "not");
    if (!reachable)
        return;
    // The refresh comes before the walk, so an expired configuration is dropped before firings are
    // queued. Attempts already staged carry their own URL, headers and body, and can go out
    // without it.
    if (ReduvoGlobalVariableStorage::sharedInstance()->pulseMonitoringEnabled)
        applyRefreshRule();
    firePendingUrlsOnNetworkAvailability();
}

} // namespace analytics
