/*
 * Serves agent-wide settings from two places: persisted ones are entries of the manager's globals
 * map, the rest are members guarded by a mutex. A persisted getter waits for a synchronous read
 * and converts what it finds, while a setter only queues a write, so a later get still sees an
 * earlier set. Nothing reaches disk until savePersistentGlobalsToDisk queues the archiving.
 * Archive file names carry a hash of the API key, so the key has to be set before paths are formed
 * or the manager is first used. Recorded session properties and origins are checked against limits
 * before they are merged in.
 */
#include "analytics/ReduvoGlobalVariableStorage.h"

#include <cstdarg>
#include <exception>

#include "analytics/ReduvoGlobalPersistentManager.h"
#include "analytics/ReduvoUtil.h"
#include "platform/Bundle.h"
#include "platform/Format.h"
#include "platform/KeyedArchiver.h"
#include "platform/Log.h"
#include "platform/Timer.h"
#include "platform/Value.h"

namespace analytics {
namespace {

using Map = ReduvoGlobalPersistentManager::Map;

// Directory, stem, signed key hash, agent version. Without an API key the cookies file is
// ".reduvoCkData0_194.archive"; for the key "a" the hash is negative and the name holds
// "-468965076". Changing any part of the format makes existing archives unreachable.
constexpr const char* kPathFormat = "%s/.%s%d_%s.archive";
constexpr const char* kPathMethod = "+[ReduvoGlobalVariableStorage getPersistentFilePath:]";
constexpr const char* kTrimmedKey = "Reduvo: Trim white space and use apiKey[%s]";
constexpr const char* kClearing = "ReduvoGlobalVariableStorage: clearing session parameters";
constexpr const char* kRecordingProperties =
    "ReduvoGlobalVariableStorage: Attempting to record orgin new set with parameters: %s";
constexpr const char* kTooManyProperties = "ReduvoGlobalVariableStorage: Attempting to record more than 20 "
                                           "parameters for orgin set with parameters: %s";
constexpr const char* kRecordingOrigin =
    "ReduvoGlobalVariableStorage: Attempting to record orgin new set with name: %s and parameters: %s";
constexpr const char* kTooManyOriginParameters =
    "ReduvoGlobalVariableStorage: Attempting to record more than 10 "
    "parameters for orgin set with name: %s and parameters: %s";
constexpr const char* kInvalidOriginName =
    "ReduvoGlobalVariableStorage: Not logging Event eventName[%s] due to invalid eventName";

// Guards the sharedStorage pointer alone; the values inside the store have their own mutexes.
std::mutex storageMutex;
std::shared_ptr<ReduvoGlobalVariableStorage> sharedStorage;

// Asked for anew by each operation instead of being cached, so work after a purge goes to the new
// manager.
std::shared_ptr<ReduvoGlobalPersistentManager> manager() {
    return ReduvoGlobalPersistentManager::sharedInstance();
}

// One entry of the globals map, read in a synchronous read; null when absent.
plat::Value readGlobal(const char* key) {
    plat::Value out;
    // Capturing by reference works because readSync returns only after the block has run. The
    // value is copied out, as the live map may be used only inside the block. Since this waits on
    // the globals queue, it must not be called from a block of that same map.
    manager()->readSync(Map::Globals, [&](plat::Value& map) {
        if (map.is_object() && map.contains(key))
            out = map[key];
    });
    return out;
}

void writeGlobal(const char* key, plat::Value value) {
    // The block runs after this function has returned, so it owns the value but holds only the
    // key's pointer: pass keys with static lifetime, such as the constants of the class.
    manager()->write(Map::Globals, [key, value = std::move(value)](plat::Value& map) {
        if (!map.is_object())
            map = plat::Value::object();
        // A null is never stored; it removes the entry, so the getter goes back to its default.
        if (value.is_null())
            map.erase(key);
        else
            map[key] = value;
    });
}

// Booleans are stored as booleans; numbers written by others count by their value.
std::optional<bool> asBool(const plat::Value& v) {
    if (v.is_boolean())
        return v.get<bool>();
    // Any nonzero number is true, so 0.5 gives true here although asInteger turns it into 0.
    // Strings, null and containers give nullopt and leave the choice to the caller.
    if (v.is_number())
        return v.get<double>() != 0;
    return std::nullopt;
}

std::optional<int64_t> asInteger(const plat::Value& v) {
    if (v.is_number_integer())
        return v.get<int64_t>();
    // The fraction is cut off toward zero: a stored 0.9 becomes 0, which maxBitRateKbps then
    // replaces with its default.
    if (v.is_number_float())
        return static_cast<int64_t>(v.get<double>());
    if (v.is_boolean())
        return v.get<bool>() ? 1 : 0;
    return std::nullopt;
}

int32_t clampInt32(int64_t v) {
    return ReduvoUtil::int32FromNSInteger(v);
}

} // namespace

std::shared_ptr<ReduvoGlobalVariableStorage> ReduvoGlobalVariableStorage::sharedInstance() {
    // The constructor runs under this lock, so it must not call sharedInstance() itself: the mutex
    // is not recursive. Callers get shared ownership and may go on using a store that cleanup()
    // has dropped meanwhile.
    std::lock_guard<std::mutex> lock(storageMutex);
    if (!sharedStorage)
        sharedStorage = std::make_shared<ReduvoGlobalVariableStorage>();
    return sharedStorage;
}

void ReduvoGlobalVariableStorage::cleanup() {
    // Declared before the lock so that it is destroyed after the lock is released: if this was the
    // last reference, the store's destructor runs outside storageMutex.
    std::shared_ptr<ReduvoGlobalVariableStorage> dropped;
    std::lock_guard<std::mutex> lock(storageMutex);
    dropped.swap(sharedStorage);
}

ReduvoGlobalVariableStorage::ReduvoGlobalVariableStorage()
    : sessionParameters_(std::make_unique<plat::Value>(plat::Value::object())),
      launchOptions_(std::make_unique<plat::Value>(plat::Value::object())),
      originSets_(std::make_unique<plat::Value>(plat::Value::array())) {
    // Only a default: without a string in the bundle the version stays nullopt until setAppVersion
    // is called.
    const plat::Value version = plat::Bundle::mainBundle().objectForInfoDictionaryKey("CFBundleVersion");
    if (version.is_string())
        appVersion_ = version.get<std::string>();
}

// Defined here because the unique_ptr members need the complete plat::Value type in order to
// delete it.
ReduvoGlobalVariableStorage::~ReduvoGlobalVariableStorage() = default;

// ---- file names ----

int32_t ReduvoGlobalVariableStorage::apiKeyHash(const std::optional<std::string>& apiKey) {
    // No key and an empty key differ: the first gives 0, the second the unmodified starting value
    // as a signed number, -2128831035.
    if (!apiKey)
        return 0;
    uint32_t h = 2166136261u;
    // Bytes are taken as unsigned; a signed char would sign-extend bytes above 127 and change the
    // hash, and with it the file names, between platforms. The multiplication wraps modulo 2^32 by
    // design of the algorithm.
    for (unsigned char c : *apiKey) {
        h ^= c;
        h *= 16777619u;
    }
    return static_cast<int32_t>(h);
}

std::optional<std::string> ReduvoGlobalVariableStorage::getPersistentFilePath(const std::string& stem) {
    // Lives outside the try so that a path already formed is still returned when creating or
    // marking the file throws; nullopt is left only for a failure before that.
    std::optional<std::string> path;
    try {
        // Takes storageMutex and then the store's mutex_, so callers must hold neither. The key is
        // read at each call: a path asked for before setApiKey names a different file from one
        // asked for after it.
        path = plat::format(kPathFormat, ReduvoUtil::filePathDirectory().c_str(), stem.c_str(),
                            apiKeyHash(sharedInstance()->apiKey()), kAgentVersion);
        // Only a missing file is created, otherwise each path lookup would wipe the saved map.
        if (!ReduvoUtil::dataExistsAtPath(*path))
            ReduvoUtil::archiveDictionary(plat::Value::object(), *path);
        ReduvoUtil::addSkipBackupAttributeToItemAtURL(*path);
        ReduvoUtil::log(2, "%s: %s", kPathMethod, path->c_str());
    } catch (const std::exception& e) {
        ReduvoUtil::log(2, "%s: exception %s", kPathMethod, e.what());
    }
    return path;
}

std::optional<std::string> ReduvoGlobalVariableStorage::persistentGlobalsFilePath() {
    return getPersistentFilePath(kGlobalsStem);
}
std::optional<std::string> ReduvoGlobalVariableStorage::persistentCookiesFilePath() {
    return getPersistentFilePath(kCookiesStem);
}
std::optional<std::string> ReduvoGlobalVariableStorage::persistentUrlsFilePath() {
    return getPersistentFilePath(kUrlsStem);
}
std::optional<std::string> ReduvoGlobalVariableStorage::persistentPulseUrlsFilePath() {
    return getPersistentFilePath(kPulseUrlsStem);
}
std::optional<std::string> ReduvoGlobalVariableStorage::persistentPulsePrepUrlsFilePath() {
    return getPersistentFilePath(kPulsePrepUrlsStem);
}

void ReduvoGlobalVariableStorage::savePersistentGlobalsToDisk() {
    // Keeps the five saves of two concurrent callers from interleaving. It covers only the
    // queuing, not the writing.
    std::lock_guard<std::mutex> lock(saveMutex_);
    // One reference for the whole loop, so all five maps go to the same manager even if the shared
    // one is purged midway.
    const auto m = manager();
    for (Map map : {Map::Cookies, Map::Globals, Map::Urls, Map::PulseUrls, Map::PulsePrepUrls})
        m->save(map);
}

// ---- persisted settings ----

int32_t ReduvoGlobalVariableStorage::maxBitRateKbps() const {
    const auto v = asInteger(readGlobal(kMaxBitRateKbpsKey));
    // The setter stores whatever it is given and the lower bound is applied here: 0 or -5 reads as
    // 500, 1 reads as 1. The test uses the 64-bit value, before it is narrowed.
    return v && *v >= 1 ? clampInt32(*v) : kDefaultMaxBitRateKbps;
}

void ReduvoGlobalVariableStorage::setMaxBitRateKbps(int32_t value) {
    writeGlobal(kMaxBitRateKbpsKey, value);
}

bool ReduvoGlobalVariableStorage::appInstallProcessDone() const {
    return asBool(readGlobal(kAppInstallProcessDoneKey)).value_or(false);
}

void ReduvoGlobalVariableStorage::setAppInstallProcessDone(bool done) {
    writeGlobal(kAppInstallProcessDoneKey, done);
}

std::optional<std::string> ReduvoGlobalVariableStorage::guidAsIDForSessionReports() const {
    const plat::Value v = readGlobal(kGuidAsIDKey);
    if (!v.is_string())
        return std::nullopt;
    return v.get<std::string>();
}

void ReduvoGlobalVariableStorage::setGuidAsIDForSessionReports(const std::optional<std::string>& guid) {
    // The null value makes writeGlobal erase the entry.
    writeGlobal(kGuidAsIDKey, guid ? plat::Value(*guid) : plat::Value());
}

bool ReduvoGlobalVariableStorage::analyticsEnabled() const {
    return asBool(readGlobal(kAnalyticsEnabledKey)).value_or(false);
}

int32_t ReduvoGlobalVariableStorage::logLevel() const {
    return clampInt32(asInteger(readGlobal(kLogLevelKey)).value_or(0));
}

bool ReduvoGlobalVariableStorage::lastAdTrackingEnabledSetting() const {
    if (auto stored = asBool(readGlobal(kAdTrackingKey)))
        return *stored;
    // Never stored: YES, and kept so. A value another writer stores meanwhile stays.
    manager()->write(Map::Globals, [](plat::Value& map) {
        // Checked again inside the block, because another write may have run since the read above.
        // A stored value of an unusable type, such as a string, also counts as present and is left
        // alone.
        if (map.is_object() && !map.contains(kAdTrackingKey))
            map[kAdTrackingKey] = true;
    });
    // Returned without waiting for the write; if another writer has just stored false, the next
    // call reports it.
    return true;
}

void ReduvoGlobalVariableStorage::setLastAdTrackingEnabledSetting(bool enabled) {
    writeGlobal(kAdTrackingKey, enabled);
}

// ---- recording ----

int32_t ReduvoGlobalVariableStorage::sessionPropertiesLimit() const {
    const plat::Value settings = readGlobal(kPulseSettingsKey);
    // Settings count only in their archived form, recognised by the class tag; a plain dictionary
    // is ignored and the built-in limit applies. A configured limit may be above or below that
    // one.
    if (settings.is_object() && settings.contains(plat::kClassTag) && settings.contains(kPulseAnalyticsKey)) {
        const plat::Value& analytics = settings[kPulseAnalyticsKey];
        if (analytics.is_object() && analytics.contains(kMaxSessionPropertiesKey))
            if (auto limit = asInteger(analytics[kMaxSessionPropertiesKey]))
                return clampInt32(*limit);
    }
    return kMaxSessionProperties;
}

void ReduvoGlobalVariableStorage::recordSessionProperties(const plat::Value& d) {
    if (!d.is_object() || d.empty()) {
        {
            // Clearing leaves null, not the empty dictionary a new store starts with. The inner
            // scope releases the lock before logging.
            std::lock_guard<std::mutex> lock(mutex_);
            *sessionParameters_ = nullptr;
        }
        ReduvoUtil::log(2, "%s", kClearing);
        return;
    }
    ReduvoUtil::log(2, kRecordingProperties, ReduvoUtil::valueText(d).c_str());
    // Read before mutex_ is taken, since it waits on the globals queue: a queued block that used
    // this store would otherwise deadlock with it.
    const int64_t limit = sessionPropertiesLimit();
    // With a limit of 20, 19 properties pass (19 + 1 is not above 20) and 20 are refused as a
    // whole. The size is cast to signed so that a zero or negative limit compares correctly and
    // refuses everything.
    if (static_cast<int64_t>(d.size()) + 1 > limit) {
        ReduvoUtil::log(2, kTooManyProperties, ReduvoUtil::valueText(d).c_str());
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const plat::Value& current = *sessionParameters_;
    if (current.is_object() && current.size() >= 2) {
        // Built aside and moved in at the end, so an exception while merging leaves the stored
        // properties as they were.
        plat::Value merged = current;
        for (const auto& [key, value] : d.items()) {
            merged.erase(key);
            merged[key] = value;
            // Tested after the insert, so the property that crosses the bound is kept and those
            // after it are dropped. With 18 stored, two new ones and a limit of 20, the second
            // makes 20 entries, 20 + 1 exceeds the limit, and the loop ends with 20.
            if (static_cast<int64_t>(merged.size()) + 1 > limit) {
                ReduvoUtil::log(2, kTooManyProperties, ReduvoUtil::valueText(merged).c_str());
                break;
            }
        }
        *sessionParameters_ = std::move(merged);
    } else {
        *sessionParameters_ = d;
    }
}

void ReduvoGlobalVariableStorage::recordOrigin(const std::string& name, const std::string& version,
                                               const plat::Value& parameters) {
    // Anything but a dictionary counts as no parameters; the origin is still recorded.
    const plat::Value p = parameters.is_object() ? parameters : plat::Value::object();
    ReduvoUtil::log(2, kRecordingOrigin, name.c_str(), ReduvoUtil::valueText(p).c_str());
    // The version added below takes one of the ten places, so nine parameters pass and ten are
    // refused. The constant bounds the parameters of one origin, not the number of origins.
    if (static_cast<int64_t>(p.size()) + 1 > kMaxOriginSets) {
        ReduvoUtil::log(2, kTooManyOriginParameters, name.c_str(), ReduvoUtil::valueText(p).c_str());
        return;
    }
    if (name.empty()) {
        ReduvoUtil::log(1, kInvalidOriginName, name.c_str());
        return;
    }
    plat::Value merged = plat::Value::object();
    // Set before the parameters are copied, so a parameter with this same key overrides the
    // version argument.
    merged[kOriginVersionKey] = version;
    for (const auto& [key, value] : p.items())
        merged[key] = value;
    plat::Value entry = {{kOriginNameKey, name}, {kOriginParametersKey, std::move(merged)}};

    std::lock_guard<std::mutex> lock(mutex_);
    plat::Value& sets = *originSets_;
    // Keeps one entry per name: the old one is removed and the new one goes to the end, replacing
    // its parameters instead of merging them.
    for (auto it = sets.begin(); it != sets.end(); ++it)
        if (it->is_object() && it->value(kOriginNameKey, plat::Value()) == name) {
            // The erase invalidates the iterator, so the loop has to end here; names are unique,
            // so there is nothing further to find.
            sets.erase(it);
            break;
        }
    sets.push_back(std::move(entry));
}

bool ReduvoGlobalVariableStorage::isMoPubIntegration() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // An entry without a name yields null, which does not equal the string.
    for (const plat::Value& entry : *originSets_)
        if (entry.is_object() && entry.value(kOriginNameKey, plat::Value()) == kMoPubOriginName)
            return true;
    return false;
}

void ReduvoGlobalVariableStorage::resetLaunchOptions() {
    std::lock_guard<std::mutex> lock(mutex_);
    *launchOptions_ = plat::Value::object();
}

void ReduvoGlobalVariableStorage::removePendingUrlTimers() {
    std::lock_guard<std::mutex> lock(timersMutex_);
    // Invalidation happens with timersMutex_ held, so it must not call back into this store's
    // timer methods.
    for (const auto& timer : pendingUrlTimers_)
        if (timer && timer->isValid())
            timer->invalidate();
    pendingUrlTimers_.clear();
}

void ReduvoGlobalVariableStorage::addPendingUrlTimer(std::shared_ptr<plat::Timer> timer) {
    std::lock_guard<std::mutex> lock(timersMutex_);
    // Timers that have fired are not taken out; they stay listed until removePendingUrlTimers.
    pendingUrlTimers_.push_back(std::move(timer));
}

std::vector<std::shared_ptr<plat::Timer>> ReduvoGlobalVariableStorage::pendingUrlTimers() const {
    std::lock_guard<std::mutex> lock(timersMutex_);
    // The list is a copy, but the timers in it are shared with the store.
    return pendingUrlTimers_;
}

// ---- in-memory settings ----

void ReduvoGlobalVariableStorage::setApiKey(const std::string& apiKey) {
    std::string trimmed;
    trimmed.reserve(apiKey.size());
    // Drops inner spaces as well as outer ones: " ab c " becomes "abc", while tabs and newlines
    // stay. Keys differing only in spaces therefore share the same archive files.
    for (char c : apiKey)
        if (c != ' ')
            trimmed.push_back(c);
    ReduvoUtil::log(2, kTrimmedKey, trimmed.c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    // Later path lookups use the new hash, but a manager already created stays with the key it
    // started with.
    apiKey_ = std::move(trimmed);
}

// Defines a getter that copies the member under mutex_ and a setter that assigns under it. The
// return value is built before the guard is released, so no caller sees a half-written value.
#define REDUVO_LOCKED_PROPERTY(Type, getter, setter, member)                                                 \
    Type ReduvoGlobalVariableStorage::getter() const {                                                       \
        std::lock_guard<std::mutex> lock(mutex_);                                                            \
        return member;                                                                                       \
    }                                                                                                        \
    void ReduvoGlobalVariableStorage::setter(const Type& value) {                                            \
        std::lock_guard<std::mutex> lock(mutex_);                                                            \
        member = value;                                                                                      \
    }

// Written by hand because its setter strips spaces instead of plainly assigning.
std::optional<std::string> ReduvoGlobalVariableStorage::apiKey() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return apiKey_;
}

// Each accessor locks for itself, so two properties read one after the other may come from
// different moments.
REDUVO_LOCKED_PROPERTY(std::optional<std::string>, appVersion, setAppVersion, appVersion_)
REDUVO_LOCKED_PROPERTY(std::optional<std::string>, userID, setUserID, userID_)
REDUVO_LOCKED_PROPERTY(std::optional<std::string>, gender, setGender, gender_)
REDUVO_LOCKED_PROPERTY(std::optional<std::string>, sessionOriginName, setSessionOriginName,
                       sessionOriginName_)
REDUVO_LOCKED_PROPERTY(std::optional<std::string>, deepLinkName, setDeepLinkName, deepLinkName_)
REDUVO_LOCKED_PROPERTY(std::optional<std::string>, savedResponseUrl, setSavedResponseUrl, savedResponseUrl_)
REDUVO_LOCKED_PROPERTY(std::optional<ReduvoLocation>, location, setLocation, location_)
REDUVO_LOCKED_PROPERTY(plat::Value, sessionParameters, setSessionParameters, *sessionParameters_)
REDUVO_LOCKED_PROPERTY(plat::Value, launchOptions, setLaunchOptions, *launchOptions_)

#undef REDUVO_LOCKED_PROPERTY

#define REDUVO_LOCKED_DATE(getter, setter, member)                                                           \
    std::optional<double> ReduvoGlobalVariableStorage::getter() const {                                      \
        std::lock_guard<std::mutex> lock(mutex_);                                                            \
        return member;                                                                                       \
    }                                                                                                        \
    void ReduvoGlobalVariableStorage::setter(std::optional<double> value) {                                  \
        std::lock_guard<std::mutex> lock(mutex_);                                                            \
        member = value;                                                                                      \
    }

REDUVO_LOCKED_DATE(pauseTime, setPauseTime, pauseTime_)
REDUVO_LOCKED_DATE(lastPageViewDate, setLastPageViewDate, lastPageViewDate_)
REDUVO_LOCKED_DATE(lastPulseReportTime, setLastPulseReportTime, lastPulseReportTime_)

#undef REDUVO_LOCKED_DATE

plat::Value ReduvoGlobalVariableStorage::originSets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return *originSets_;
}

std::shared_ptr<crash::ReduvoCrashReporter> ReduvoGlobalVariableStorage::reduvoCrashReporter() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reduvoCrashReporter_;
}

void ReduvoGlobalVariableStorage::setReduvoCrashReporter(
    std::shared_ptr<crash::ReduvoCrashReporter> reporter) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A replaced reporter whose last reference is this one is destroyed while mutex_ is held, so
    // its destructor must not call this store's locked accessors.
    reduvoCrashReporter_ = std::move(reporter);
}

} // namespace analytics
