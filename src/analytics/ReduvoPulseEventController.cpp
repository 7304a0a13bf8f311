#include "analytics/ReduvoPulseEventController.h"

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>

#include "analytics/ReduvoGlobalPersistentManager.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoProtocolData.h"
#include "analytics/ReduvoPulseCallbackAttemptInfo.h"
#include "analytics/ReduvoPulseCallbackReportManager.h"
#include "analytics/ReduvoPulseRequest.h"
#include "analytics/ReduvoPulseSettings.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/ReduvoiOSUtil.h"
#include "analytics/upload/ReduvoHttpAsyncTask.h"
#include "analytics/upload/ReduvoNetworkUtil.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "platform/Value.h"

namespace analytics {

namespace {

using Attempt = ReduvoPulseCallbackAttemptInfo;
using Map = ReduvoGlobalPersistentManager::Map;

constexpr const char* kInvokeUrlHashParam = "invokeURLHash";
constexpr const char* kEventNames[] = {"unknown", "reduvo.session_start", "reduvo.session_end", "reduvo.app_install"};

std::mutex gInstanceMutex;
std::shared_ptr<ReduvoPulseEventController> gInstance;

std::shared_ptr<ReduvoGlobalPersistentManager> maps() {
    return ReduvoGlobalPersistentManager::sharedInstance();
}

std::optional<double> dateParam(const plat::Value& params, const char* key) {
    if (!params.is_object())
        return std::nullopt;
    const auto it = params.find(key);
    if (it == params.end() || !plat::isDate(*it))
        return std::nullopt;
    return plat::dateSeconds(*it);
}

std::string format(const char* fmt, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, fmt, value);
    return buffer;
}

// "%{name}" for each template value, its text escaped for a URL or as it is for a body.
plat::Value templateValues(const std::string& eventName, double start, double end, bool forUrl) {
    auto store = ReduvoGlobalVariableStorage::sharedInstance();
    const std::string duration = std::to_string(ReduvoProtocolData::timeIntervalFrom(start, end));
    plat::Value values{
        {"session_duration_millis", duration},
        {"event_time_millis", std::to_string(ReduvoProtocolData::milliseconds(plat::Clock::wallTime()))},
        {"event_name", eventName},
        {"fg_timespent_millis", duration},
        {"timestamp_epoch_millis", std::to_string(ReduvoProtocolData::milliseconds(start))},
        {"publisher_user_id", store->userID().value_or("")},
    };
    if (const auto where = store->location()) {
        values["geo_longitude"] = format("%f", where->longitude);
        values["geo_latitude"] = format("%f", where->latitude);
    }
    plat::Value keyed = plat::Value::object();
    for (auto& [name, text] : values.items()) {
        const std::string raw = text.get<std::string>();
        keyed["%{" + name + "}"] = forUrl ? ReduvoUtil::encodeToPercentEscapeString(raw) : raw;
    }
    return keyed;
}

std::string substituted(const std::string& text, const plat::Value& values) {
    std::string out = text;
    ReduvoUtil::substituteParamsInString(out, values, ReduvoPulseEventController::kPlaceholderPattern);
    return out;
}

std::shared_ptr<Attempt> attemptIn(plat::Value& map, const std::string& hash) {
    const auto it = map.find(hash);
    if (it == map.end())
        return nullptr;
    auto a = Attempt::initWithCoder(*it);
    if (!a)
        map.erase(it); // damaged: it could never be fired again
    return a;
}

// An attempt never fired, or whose last firing is 3 days old: `now` in whole seconds.
bool expired(const Attempt& a, double now) {
    const double expiration = a.expiration ? std::floor(*a.expiration) : 0;
    return expiration <= 0 || expiration <= now;
}

} // namespace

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
        const auto params = t.taskParams();
        const auto hash = params.find(kInvokeUrlHashParam);
        if (hash == params.end())
            return;
        ReduvoUtil::guarded([&] {
            controller->recordOutcome(hash->second, outcome, r.statusCode(), t.redirectsCount(), r.body());
        });
    }
};

std::shared_ptr<ReduvoPulseEventController> ReduvoPulseEventController::sharedInstance() {
    std::shared_ptr<ReduvoPulseEventController> created;
    {
        std::lock_guard lock(gInstanceMutex);
        if (gInstance)
            return gInstance;
        created = gInstance = std::make_shared<ReduvoPulseEventController>();
        gInstance->delegate_->owner = gInstance;
        gInstance->registerForNotifications();
    }
    // Made after the application became active (the game starts the agent once its menus are
    // up), the controller missed the activation that walks the stored attempts: walk them now, so
    // expired ones go and the rest are fired again.
    if (!ReduvoiOSUtil::isInBackground())
        created->firePendingUrlsOnNetworkAvailability();
    return created;
}

void ReduvoPulseEventController::cleanup() {
    ReduvoPulseRequest::cleanUp();
    std::shared_ptr<ReduvoPulseEventController> dropped;
    {
        std::lock_guard lock(gInstanceMutex);
        dropped = std::move(gInstance);
    }
    ReduvoGlobalVariableStorage::sharedInstance()->removePendingUrlTimers();
}

ReduvoPulseEventController::ReduvoPulseEventController() : delegate_(std::make_shared<Delegate>()) {}

ReduvoPulseEventController::~ReduvoPulseEventController() = default;

void ReduvoPulseEventController::registerForNotifications() {
    auto& center = plat::NotificationCenter::defaultCenter();
    std::weak_ptr<ReduvoPulseEventController> weak = shared_from_this();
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

std::string ReduvoPulseEventController::pulseEventEnumToString(int event) {
    return event >= 0 && event < 4 ? kEventNames[event] : kEventNames[0];
}

int ReduvoPulseEventController::pulseEventStringToEnum(const std::string& name) {
    for (int i = 0; i < 4; ++i)
        if (name == kEventNames[i])
            return i;
    return kUnknown;
}

std::string ReduvoPulseEventController::attemptHash(const Attempt& attempt) {
    return ReduvoUtil::md5String(attempt.substitutedUrl + "_" + attempt.invokeId + "_" +
                                 std::to_string(attempt.callbackId));
}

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

void ReduvoPulseEventController::processEvent(const std::string& name, const plat::Value& params) {
    const double start = dateParam(params, kSessionStartKey).value_or(plat::Clock::wallTime());
    const double end = dateParam(params, kSessionEndKey).value_or(start);
    updatePulseForAdTracking();
    const auto settings = ReduvoPulseSettings::stored();
    if (!settings || !settings->analyticsEnabled)
        return;
    const std::vector<int64_t> ids = settings->callbackIdsForEvent(name, &params);
    if (ids.empty())
        return;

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
    const plat::Value urlValues = templateValues(name, start, end, true);
    const plat::Value bodyValues = templateValues(name, start, end, false);
    const double startMillis = double(ReduvoProtocolData::milliseconds(start));
    auto manager = ReduvoPulseCallbackReportManager::sharedInstance();

    std::shared_ptr<ReduvoPulseTriggerInvokeInfo> invoke;
    if (triggerType == ReduvoPulseTriggerInvokeInfo::kSessionEnd)
        for (const auto& t : manager->triggers())
            if (t->eventName == name && t->sessionId == startMillis)
                invoke = t;
    const bool reused = invoke != nullptr;
    const double now = plat::Clock::wallTime();
    if (!invoke) {
        invoke = std::make_shared<ReduvoPulseTriggerInvokeInfo>();
        invoke->invokeId = format("%f", now);
        invoke->triggerType = triggerType;
        invoke->sessionId = startMillis;
        invoke->sessionOffset = ReduvoProtocolData::timeIntervalFrom(start, now);
        invoke->includesEventTrigger = true;
        invoke->eventOccuranceId = 1;
        if (triggerType == ReduvoPulseTriggerInvokeInfo::kCustomEventWithLogId && params[kEventLogIdKey].is_number_integer())
            invoke->eventOccuranceId = params[kEventLogIdKey].get<int64_t>();
        invoke->eventName = name;
    }

    std::vector<std::shared_ptr<Attempt>> staged;
    for (int64_t id : ids) {
        const auto callback = settings->callback(id);
        if (!callback)
            continue;
        auto a = std::make_shared<Attempt>();
        a->invokeId = invoke->invokeId;
        a->callbackId = id;
        a->attemptNumber = 0;
        a->rzSessionId = startMillis;
        a->rzSessionOffset = ReduvoProtocolData::timeIntervalFrom(start, now);
        a->substitutedUrl = substituted(callback->uriTemplate.value_or(""), urlValues);
        if (callback->method == ReduvoPulseCallback::kPost && callback->bodyTemplate)
            a->body = substituted(*callback->bodyTemplate, bodyValues);
        if (!callback->headers.empty()) {
            a->headers = std::make_unique<plat::Value>(plat::Value::object());
            for (const auto& [k, v] : callback->headers)
                (*a->headers)[k] = v;
        }
        a->params = std::make_unique<plat::Value>(params);
        a->creationTime = now;
        a->beingFired = true;
        a->repeatDuration = kFirstRepeatDuration;
        a->method = callback->method;
        std::shared_ptr<ReduvoPulseCallbackReportInfo> report;
        if (reused) {
            report = invoke->callbackWithId(id);
        } else {
            report = std::make_shared<ReduvoPulseCallbackReportInfo>(invoke->invokeId, id);
            invoke->addCallback(report);
        }
        if (report) {
            report->setSubstitutedUrl(a->substitutedUrl);
            report->setAttempts({a});
        }
        staged.push_back(std::move(a));
    }
    if (reused)
        manager->setSavedTriggers(manager->triggers());
    else
        manager->addToSavedTriggers(invoke);

    const std::string sessionKey = std::to_string(int64_t(startMillis));
    const bool sessionEnd = triggerType == ReduvoPulseTriggerInvokeInfo::kSessionEnd;
    maps()->write(Map::PulsePrepUrls, [staged, sessionKey, name, sessionEnd](plat::Value& map) {
        plat::Value& session = map[sessionKey];
        if (!session.is_object())
            session = plat::Value::object();
        plat::Value& list = session[name];
        if (sessionEnd || !list.is_array())
            list = plat::Value::array();
        for (const auto& a : staged)
            list.push_back(a->encodeWithCoder());
    });
    maps()->save(Map::PulsePrepUrls);
    fireAllConfigUrls();
}

void ReduvoPulseEventController::fireAllConfigUrls() {
    if (ReduvoiOSUtil::isInBackground())
        return;
    std::weak_ptr<ReduvoPulseEventController> weak = shared_from_this();
    maps()->write(Map::PulsePrepUrls, [weak](plat::Value& map) {
        auto self = weak.lock();
        if (!self)
            return;
        for (auto& [sessionKey, session] : map.items()) {
            if (!session.is_object())
                continue;
            for (auto& [event, list] : session.items()) {
                if (!list.is_array())
                    continue;
                for (const auto& archived : list)
                    if (auto a = Attempt::initWithCoder(archived))
                        self->asyncInvokeURLWithParams(a);
            }
        }
        map = plat::Value::object();
    });
    maps()->save(Map::PulsePrepUrls);
}

void ReduvoPulseEventController::asyncInvokeURLWithParams(const std::shared_ptr<Attempt>& attempt) {
    std::weak_ptr<ReduvoPulseEventController> weak = shared_from_this();
    maps()->write(Map::PulseUrls, [weak, attempt](plat::Value& map) {
        if (auto self = weak.lock())
            ReduvoUtil::guarded([&] { self->fireInMap(map, attempt); });
    });
    maps()->save(Map::PulseUrls);
}

void ReduvoPulseEventController::fireInMap(plat::Value& map, const std::shared_ptr<Attempt>& attempt) {
    // The URL is made valid before the attempt is keyed, so an escaped URL keeps one key and the
    // attempt cannot sit in the map twice.
    const std::string oldHash = attemptHash(*attempt);
    const std::string escaped = ReduvoUtil::encodeIllegalCharsToPercentEscapeString(attempt->substitutedUrl);
    if (escaped != attempt->substitutedUrl) {
        map.erase(oldHash);
        attempt->substitutedUrl = escaped;
    }
    const std::string hash = attemptHash(*attempt);
    attempt->beingFired = true;
    setInFlight(hash, true);
    attempt->attemptNumber += 1;
    attempt->expiration = plat::Clock::wallTime() + kExpirationSeconds;
    map[hash] = attempt->encodeWithCoder();

    ReduvoHeaderFields headers;
    if (attempt->headers && attempt->headers->is_object() && !attempt->headers->empty()) {
        for (const auto& [k, v] : attempt->headers->items())
            if (v.is_string())
                headers[k] = v.get<std::string>();
    } else {
        headers["Content-Type"] = "application/octet-stream";
    }
    const std::string method = ReduvoPulseCallback::pulseMethodEnumToString(attempt->method);
    auto task = ReduvoHttpAsyncTask::taskClass()->sendMethod(method, attempt->substitutedUrl, attempt->body, headers,
                                                             delegate_, false);
    if (!task) {
        // A URL that never parses would fail the same way at every firing.
        ReduvoUtil::log(2, "ReduvoPulseEventController: cannot request %s", attempt->substitutedUrl.c_str());
        attempt->beingFired = false;
        attempt->finalAttempt = true;
        attempt->requestState = Attempt::kFailed;
        attempt->duration = plat::Clock::wallTime() - attempt->creationTime;
        ReduvoPulseCallbackReportManager::sharedInstance()->archiveAttempt(attempt->copy());
        map.erase(hash);
        setInFlight(hash, false);
        return;
    }
    task->setTaskParam(kInvokeUrlHashParam, hash);
    task->setTaskParam("beingFired", "1");
    task->setTaskParam("method", method);
    // The task reads a limit of 0 as no limit; a configured 0 means no redirect is followed.
    int32_t limit = 5;
    if (const auto settings = ReduvoPulseSettings::stored())
        if (const auto callback = settings->callback(attempt->callbackId))
            limit = callback->maxRedirects;
    task->setRedirectsLimit(limit > 0 ? limit : -1);
    task->startInRunLoop();
}

void ReduvoPulseEventController::recordOutcome(const std::string& hash, Outcome outcome, int32_t status,
                                               int32_t redirects, const std::optional<std::string>& body) {
    const auto settings = ReduvoPulseSettings::stored();
    const int32_t maxRetries = settings ? settings->maxCallbackRetries : ReduvoPulseSettings::kDefaultMaxCallbackRetries;
    maps()->writeSync(Map::PulseUrls, [&](plat::Value& map) {
        const auto a = attemptIn(map, hash);
        if (a) {
            a->beingFired = false;
            a->httpStatus = status;
            a->duration = plat::Clock::wallTime() - a->creationTime;
            a->redirectsCount = redirects;
            if (outcome == Outcome::Success) {
                a->finalAttempt = true;
                a->requestState = Attempt::kSucceeded;
                a->responseBody.reset();
            } else {
                a->requestState = outcome == Outcome::Failure ? Attempt::kFailed : Attempt::kCancelled;
                a->responseBody = body;
                if (a->attemptNumber >= maxRetries)
                    a->finalAttempt = true;
            }
            ReduvoPulseCallbackReportManager::sharedInstance()->archiveAttempt(a->copy());
            if (a->finalAttempt)
                map.erase(hash);
            else
                manageUrlStorage(map, hash, a);
        }
        // Last: once nothing is in flight, a kept attempt's retry is already on its way.
        setInFlight(hash, false);
    });
    maps()->save(Map::PulseUrls);
}

void ReduvoPulseEventController::manageUrlStorage(plat::Value& map, const std::string& hash,
                                                  const std::shared_ptr<Attempt>& a) {
    const double now = std::floor(plat::Clock::wallTime());
    if (a->expiration && now < std::floor(*a->expiration) && a->repeatDuration > 0) {
        // Tripled before each retry: from the staged 30 s, the retries wait 90 s, 270 s, ...
        a->repeatDuration = a->repeatDuration > INT32_MAX / 3 ? INT32_MAX : a->repeatDuration * 3;
        map[hash] = a->encodeWithCoder();
        if (ReduvoNetworkUtil::isNetworkReachable())
            setTimerToFireUrlWithInvokeInfo(a, a->repeatDuration);
    } else {
        map.erase(hash);
    }
}

void ReduvoPulseEventController::setTimerToFireUrlWithInvokeInfo(const std::shared_ptr<Attempt>& attempt,
                                                                 double delay) {
    std::weak_ptr<ReduvoPulseEventController> weak = shared_from_this();
    plat::RunLoop::main().perform([weak, attempt, delay] {
        auto timer = plat::Timer::scheduled(
            delay, false,
            [weak, hash = attemptHash(*attempt)](plat::Timer&) {
                if (auto self = weak.lock())
                    ReduvoUtil::guarded([&] { self->fireStored(hash); });
            },
            &plat::RunLoop::main());
        ReduvoGlobalVariableStorage::sharedInstance()->addPendingUrlTimer(std::move(timer));
    });
}

void ReduvoPulseEventController::setInFlight(const std::string& hash, bool inFlight) {
    std::lock_guard lock(inFlightMutex_);
    if (inFlight)
        inFlight_.insert(hash);
    else
        inFlight_.erase(hash);
}

bool ReduvoPulseEventController::isInFlight(const std::string& hash) const {
    std::lock_guard lock(inFlightMutex_);
    return inFlight_.count(hash) != 0;
}

size_t ReduvoPulseEventController::inFlightCount() const {
    std::lock_guard lock(inFlightMutex_);
    return inFlight_.size();
}

void ReduvoPulseEventController::fireStored(const std::string& hash) {
    std::weak_ptr<ReduvoPulseEventController> weak = shared_from_this();
    maps()->write(Map::PulseUrls, [weak, hash](plat::Value& map) {
        auto self = weak.lock();
        const auto a = self ? attemptIn(map, hash) : nullptr;
        // Finished, dropped or already fired again by the walk over the stored attempts.
        if (!a || self->isInFlight(hash))
            return;
        if (expired(*a, std::floor(plat::Clock::wallTime())))
            map.erase(hash); // a retry long delayed comes too late to fire
        else
            ReduvoUtil::guarded([&] { self->fireInMap(map, a); });
    });
    maps()->save(Map::PulseUrls);
}

void ReduvoPulseEventController::firePendingUrls() {
    const double now = std::floor(plat::Clock::wallTime());
    std::weak_ptr<ReduvoPulseEventController> weak = shared_from_this();
    maps()->write(Map::PulseUrls, [weak, now](plat::Value& map) {
        auto self = weak.lock();
        if (!self)
            return;
        std::vector<std::string> keys;
        for (const auto& [key, value] : map.items())
            keys.push_back(key);
        for (const auto& key : keys) {
            const auto a = attemptIn(map, key);
            if (!a)
                continue;
            if (expired(*a, now)) {
                map.erase(key);
            } else if (!self->isInFlight(key)) {
                ReduvoUtil::guarded([&] { self->fireInMap(map, a); });
            }
        }
    });
    maps()->save(Map::PulseUrls);
}

void ReduvoPulseEventController::firePendingUrlsOnNetworkAvailability() {
    const bool reachable = ReduvoNetworkUtil::isNetworkReachable();
    ReduvoUtil::log(2, "ReduvoSession: networkStatusChanged to %s reachable", reachable ? "" : "not");
    if (reachable)
        firePendingUrls();
}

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
    if (ReduvoGlobalVariableStorage::sharedInstance()->pulseMonitoringEnabled)
        applyRefreshRule();
    firePendingUrlsOnNetworkAvailability();
}

} // namespace analytics
