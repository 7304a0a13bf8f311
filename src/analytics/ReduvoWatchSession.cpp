/*
 * Keeps the one current session of a watch extension: it counts events and errors, saves them
 * after each record and sends a report once enough have gathered or enough time has passed.
 * currentWatchSession restores the session from disk, ends it if it is too old, or makes a new one
 * from the Info.plist. Each record ends in finishWatchEvent, which either saves the session or
 * finishes, sends and clears it. A report has two layers, the session's own body from data() and
 * the envelope from dataForSessions, which adds the identifiers. Identifiers sent by the phone
 * have their own lock and file, so they outlast a single session.
 */
#include "analytics/ReduvoWatchSession.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "analytics/ReduvoAutoIncrement.h"
#include "analytics/ReduvoError.h"
#include "analytics/ReduvoEvent.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoProtocolData.h"
#include "analytics/ReduvoReportSender.h"
#include "analytics/ReduvoSession.h"
#include "analytics/ReduvoSessionInfo.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/ReduvoWatchConnectivity.h"
#include "analytics/ReduvoiOSUtil.h"
#include "analytics/ReportBlocks.h"
#include "analytics/SessionArchive.h"
#include "analytics/upload/ReduvoDataSender.h"
#include "analytics/upload/ReduvoHttpAsyncTask.h"
#include "analytics/upload/ReduvoNetworkUtil.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/KeyedArchiver.h"
#include "platform/Value.h"

namespace analytics {

namespace {

std::mutex gCurrentMutex; // the class's lock: the current session
// Null before the first request and again after a session has ended. currentWatchSession then
// fills it.
std::shared_ptr<ReduvoWatchSession> gCurrent;

double watchNow() {
    return plat::Clock::wallTime();
}

plat::Value infoEntry(const char* key) {
    return plat::Bundle::mainBundle().objectForInfoDictionaryKey(key);
}

// Accepts a boolean, a number other than zero, or the text YES in any letter case. Other texts
// count as false, so "yes" is true but "true" and "1" given as strings are not. A missing entry is
// false as well.
bool infoFlag(const char* key) {
    plat::Value v = infoEntry(key);
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number())
        return v.get<double>() != 0;
    if (v.is_string()) {
        std::string s = v.get<std::string>();
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
        return s == "YES";
    }
    return false;
}

// The entry's integer value ("12" or 12) clamped to [low, high]; `absent` without one.
int32_t threshold(const char* key, const char* what, int32_t absent, int32_t low, int32_t high) {
    plat::Value v = infoEntry(key);
    int64_t n = 0;
    // The fraction is cut off, so 12.9 becomes 12. Text without leading digits is read as 0 and
    // then raised to the lower bound.
    if (v.is_number())
        n = int64_t(v.get<double>());
    else if (v.is_string())
        n = std::atoll(v.get<std::string>().c_str());
    else
        return absent;
    if (n < low) {
        ReduvoUtil::log(1, "Watch %s threshold may not be below %d", what, low);
        return low;
    }
    if (n > high) {
        ReduvoUtil::log(1, "Watch %s threshold may not be above %d", what, high);
        return high;
    }
    return int32_t(n);
}

// The key's hash and the agent version are part of the name, so a different key or agent version
// does not pick up this one's archives. The leading dot makes the file hidden.
std::string watchFile(const char* stem) {
    char name[512];
    std::snprintf(name, sizeof name, "%s/.%s%d_%s.archive", ReduvoUtil::filePathDirectory().c_str(), stem,
                  ReduvoGlobalVariableStorage::apiKeyHash(ReduvoWatchSession::infoApiKey()),
                  ReduvoSessionInfo::kAgentVersion);
    return name;
}

// The file is emptied and not deleted, and one that does not exist is not created.
void truncateIfPresent(const std::string& path) {
    if (ReduvoUtil::dataExistsAtPath(path) && ::truncate(path.c_str(), 0) != 0)
        ReduvoUtil::log(2, "ReduvoWatchSession: %s not emptied", path.c_str());
}

} // namespace

plat::DispatchQueue& ReduvoWatchSession::queue() {
    // The static's initializer runs once, and other threads wait for it. Nothing called during
    // this setup may call queue() itself, because the initializer would be entered again before it
    // has finished.
    static const std::shared_ptr<plat::DispatchQueue> q = [] {
        auto q = std::make_shared<plat::DispatchQueue>("net.reduvo.watchSession");
        // Done before anyone can use the queue, so the first session already finds its uploader.
        // A process that is no extension records nothing here: its uploader is the phone's.
        if (ReduvoiOSUtil::isInWatchExtension())
            ReduvoUtil::guarded([&] {
                // The uploader names its blocks after the stored API key: the extension's own.
                auto store = ReduvoGlobalVariableStorage::sharedInstance();
                // A key that is already stored is kept; the one in the Info.plist only fills the
                // gap.
                if (!store->apiKey())
                    if (auto key = infoApiKey())
                        store->setApiKey(*key);
                ReduvoDataSender::setupInstanceWithQueue(q, ReduvoBackgroundTaskTracker::defaultTracker());
                // An uploader set up before on another queue (the phone's) keeps its own requests.
                if (auto sender = ReduvoDataSender::instance(); sender && &sender->queue() == q.get())
                    sender->setHttpAsyncTaskClass(ReduvoHttpAsyncURLSessionTask::taskClass());
                ReduvoNetworkUtil::initNetworkReachability();
            });
        return q;
    }();
    return *q;
}

// An entry that is empty or not a string counts as no key, so callers need to test only for
// nullopt.
std::optional<std::string> ReduvoWatchSession::infoApiKey() {
    plat::Value v = infoEntry(kApiKeyEntry);
    if (v.is_string() && !v.get<std::string>().empty())
        return v.get<std::string>();
    return std::nullopt;
}

// The bridge is touched only when the flag is set. Its disabling is queued, so it takes effect
// ahead of any setup requested after this call.
bool ReduvoWatchSession::loadWatchDisableWatchConnectivity() {
    bool disabled = infoFlag(kDisableConnectivityEntry);
    if (disabled)
        ReduvoWatchConnectivity::defaultConnectivity()->disableWatchConnectivity();
    return disabled;
}

std::string ReduvoWatchSession::currentWatchSessionFilePath() {
    return watchFile("reduvoCurrentWatch");
}
std::string ReduvoWatchSession::currentWatchIDsFilePath() {
    return watchFile("reduvoCurrentWatchIDs");
}
std::string ReduvoWatchSession::currentWatchAutoIncrementFilePath() {
    return watchFile("reduvoCurrentWatchAutoIncrement");
}

// Drops the session without ending it or touching its files, so the next request can restore it
// from the archive.
void ReduvoWatchSession::forgetCurrentSession() {
    std::lock_guard lock(gCurrentMutex);
    gCurrent.reset();
}

// Tries three sources in turn: the session in memory, the one archived on disk, and a new one.
// Either of the first two is passed over if it has expired. The result is null only when the
// Info.plist has no API key.
std::shared_ptr<ReduvoWatchSession> ReduvoWatchSession::currentWatchSession() {
    queue(); // sets up the uploader the session hands its reports to
    std::lock_guard lock(gCurrentMutex);
    if (!gCurrent) {
        // The counters are restored only when the session was, because they belong to it. If their
        // archive cannot be read, the session is used all the same.
        if (auto archive = ReduvoUtil::safeUnarchiveObjectWithFile(currentWatchSessionFilePath()))
            if ((gCurrent = initWithCoder(*archive)))
                if (auto ids = ReduvoUtil::safeUnarchiveObjectWithFile(currentWatchAutoIncrementFilePath()))
                    if (auto counters = ReduvoAutoIncrement::initWithCoder(*ids))
                        ReduvoAutoIncrement::setWatchInstance(counters);
    }
    if (gCurrent && gCurrent->hasWatchSessionExpired()) {
        // Moving leaves gCurrent null, so the code below goes on to a new session. gCurrentMutex
        // is held here, so endWatchSession must not lock it; that is why finishWatchEvent and not
        // endWatchSession clears gCurrent. Ending also empties the files before the new session is
        // saved under the same paths.
        auto expired = std::move(gCurrent);
        expired->endWatchSession();
    }
    // A restored session returns here without loadSettings. It keeps the thresholds from its
    // archive, and changed Info.plist entries apply from the next new session on.
    if (gCurrent)
        return gCurrent;
    auto key = infoApiKey();
    if (!key) {
        ReduvoUtil::log(1,
                        "API Key not provided in plist with key %s, watch analytics will not be available!!",
                        kApiKeyEntry);
        return nullptr;
    }
    std::string version;
    if (plat::Value v = infoEntry("CFBundleVersion"); v.is_string())
        version = v.get<std::string>();
    gCurrent = std::make_shared<ReduvoWatchSession>(*key, version, watchNow());
    ReduvoUtil::log(2, "ReduvoSession: Created active session with API[%s]", key->c_str());
    gCurrent->loadSettings();
    // Reports earlier sessions left stored go out now, wrapped by this session.
    auto sender = ReduvoReportSender::instance();
    sender->setDataSenderDelegate(gCurrent);
    ReduvoUtil::guarded([&] { sender->retransmitNotSentBlocks(); });
    // Saved before any event arrives, so a process that ends early can still resume this session
    // with its start time.
    gCurrent->saveWatchSessionToDisk();
    return gCurrent;
}

ReduvoWatchSession::ReduvoWatchSession(std::string apiKey, std::string appVersion, double startTime)
    : apiKey_(std::move(apiKey)), appVersion_(std::move(appVersion)), startTime_(startTime) {
    resetSessionData();
    ReduvoUtil::log(2, "%s: Initialized session from scratch with startTime[%.3f]", kClassName, startTime);
}

// Run once on a new session, before its first save, so the archive already holds these values. An
// app version given here replaces the bundle version passed to the constructor.
void ReduvoWatchSession::loadSettings() {
    if (infoFlag(kDebugEntry))
        ReduvoUtil::setLogLevel(2);
    if (plat::Value v = infoEntry(kAppVersionEntry); v.is_string())
        appVersion_ = v.get<std::string>();
    // With bounds 5 and 50, an entry of 3 gives 5, 75 gives 50 and a missing entry gives 10.
    watchEventThreshold_ = threshold(kEventThresholdEntry, "event", 10, 5, 50);
    // In minutes, as hasWatchSessionExpired multiplies it by 60.
    watchDurationThreshold_ = threshold(kDurationThresholdEntry, "duration", 10, 5, 60);
    if (plat::Value v = infoEntry(kUserIdEntry); v.is_string())
        userID_ = v.get<std::string>();
}

void ReduvoWatchSession::resetSessionData() {
    endTime_.reset();
    totalPauseIntervalMillis_ = 0;
    sessionParams_.clear();
    eventCounts_.clear();
    eventLog_.clear();
    errors_.clear();
    // True until an event is refused or dropped in a way recordWatchEvent marks; the report
    // carries it beside the log.
    eventLogComplete_ = true;
    latitude_ = longitude_ = 0;
    accuracy_ = 0;
    gender_ = -1;
    age_.reset();
    locale_ = report::localeIdentifier();
    timeZone_ = report::timeZoneName();
    // Called with 0 here and with 1 in finishSession, so sessionParams_ takes in device facts at
    // both ends of the session.
    report::gatherDeviceFacts(0, sessionParams_);
    sessionParams_["battery.charging.start"] = "0";
}

// ---------------------------------------------------------------------------------------------
// Recording

int32_t ReduvoWatchSession::recordWatchEvent(const std::string& name, const plat::Value* parameters) {
    ReduvoUtil::log(2, "%s: Attempting to record Event eventName[%s] with parameters[%s]", kClassName,
                    name.c_str(), parameters ? ReduvoUtil::valueText(*parameters).c_str() : "(null)");
    int32_t status = Recorded;
    // Parameters of the wrong type are refused without marking the log incomplete, unlike the two
    // failures below.
    if (parameters && !parameters->is_object()) {
        ReduvoUtil::log(1, "%s: Not logging event, parameters is not of NSDictionary type", kClassName);
        status = NotRecorded;
    } else if (name.empty()) {
        eventLogComplete_ = false;
        ReduvoUtil::log(1, "%s: Not logging event, eventName is nil or of zero length", kClassName);
        status = NotRecorded;
    } else if (parameters && parameters->size() > size_t(ReduvoSessionInfo::kMaxParameters)) {
        eventLogComplete_ = false;
        ReduvoUtil::log(
            1, "%s: Not logging event, eventName[%s] has more than %d parameters (max allowed parameters).",
            kClassName, name.c_str(), ReduvoSessionInfo::kMaxParameters);
        status = TooManyParameters;
    }
    if (status == Recorded) {
        auto found = eventCounts_.find(name);
        // The limit applies to distinct names. When it is reached a new name is dropped without a
        // count, while a name already in the map goes on counting.
        if (found == eventCounts_.end() &&
            eventCounts_.size() >= size_t(ReduvoSessionInfo::kMaxEventCounts)) {
            eventLogComplete_ = false;
            status = Dropped;
        } else {
            int32_t count = ++eventCounts_[name];
            ReduvoUtil::log(2, "%s: Event count for eventName[%s] updated to count[%d]", kClassName,
                            name.c_str(), count);
            // The count has gone up by now, so an event that no longer fits in the log still shows
            // in the totals and moves the session towards its threshold, although Dropped is
            // returned.
            if (eventLog_.size() < size_t(ReduvoSessionInfo::kMaxEventLogCount)) {
                eventLog_.push_back(std::make_shared<ReduvoEvent>(name, false, parameters));
                ReduvoUtil::log(2, "%s: Recording event eventName[%s] complete", kClassName, name.c_str());
            } else {
                eventLogComplete_ = false;
                status = Dropped;
            }
        }
    }
    // Reached for refused events too, so each call either saves the session or ends it.
    finishWatchEvent();
    return status;
}

int32_t ReduvoWatchSession::recordWatchError(const std::string& errorId, const std::string& message,
                                             const std::string& exceptionString, int32_t errorType) {
    // Counts the errors that are not stored as well, so it can exceed the size of errors_.
    ++totalErrorCount_;
    int32_t status = Dropped;
    if (errors_.size() < size_t(ReduvoSessionInfo::kMaxErrors)) {
        auto error =
            ReduvoError::errorWithString(errorId, message, exceptionString, errorType, std::string());
        errors_.push_back(error);
        ReduvoUtil::log(2, "ReduvoSession: Error id[%d] updated", error->errorID());
        status = Recorded;
    } else {
        ReduvoUtil::log(2, "ReduvoSession: Error id[%s] not recorded", errorId.c_str());
    }
    finishWatchEvent();
    return status;
}

// Sums occurrences, not names: one event seen three times, another seen twice and one stored error
// make 6. Errors beyond the storage limit are not included.
int32_t ReduvoWatchSession::totalEventCount() const {
    int32_t total = int32_t(errors_.size());
    for (const auto& [name, count] : eventCounts_)
        total += count;
    return total;
}

void ReduvoWatchSession::finishWatchEvent() {
    // With a threshold of 10, the ninth item is saved and the tenth ends the session.
    if (totalEventCount() < watchEventThreshold_) {
        saveWatchSessionToDisk();
        return;
    }
    endWatchSession();
    // The lock is taken only now, after the report has been handed over. The reset may drop the
    // reference that currentWatchSession kept, so callers of the recording methods have to hold
    // their own shared_ptr.
    std::lock_guard lock(gCurrentMutex);
    // Another session may have become current, and that one must stay.
    if (gCurrent.get() == this)
        gCurrent.reset();
}

bool ReduvoWatchSession::hasWatchSessionExpired() const {
    // A threshold of 10 allows 600 seconds; exactly 600 is not yet expired. The start is wall
    // time, so it still means something after being restored from disk by another process.
    return watchNow() - startTime_ > double(watchDurationThreshold_) * 60;
}

int64_t ReduvoWatchSession::sessionLength() const {
    // -1 stands for a session that has not ended.
    return endTime_ ? ReduvoProtocolData::timeIntervalFrom(startTime_, endTime_) : -1;
}

void ReduvoWatchSession::finishSession() {
    endTime_ = watchNow();
    ReduvoUtil::log(2, "ReduvoSession: Finish session with endTime[%.3f]", *endTime_);
    report::gatherDeviceFacts(1, sessionParams_);
    sessionParams_["battery.charging.end"] = "0";
}

// The caller drops the session from being current.
void ReduvoWatchSession::endWatchSession() {
    // The order matters. The end time has to be set before the body is built, or its length would
    // be -1. The files are emptied only after the report has been handed to the sender, and the
    // counters start over last.
    finishSession();
    sendSessionsToServer();
    clearWatchSessionOnDisk();
    ReduvoAutoIncrement::instance().resetAll();
}

void ReduvoWatchSession::sendSessionsToServer() {
    ReduvoUtil::guarded([&] {
        // The body is a finished string, so later changes to the session do not reach it. The
        // sender gets only a weak reference to the session, and weak_from_this is empty unless a
        // shared_ptr owns the session.
        if (auto body = data())
            ReduvoReportSender::instance()->sendReports(weak_from_this(), {*body});
    });
}

bool ReduvoWatchSession::sentReportSuccessful() const {
    return ReduvoReportSender::instance()->everSentReportSuccessfully();
}

// ---------------------------------------------------------------------------------------------
// Identifiers from the phone

bool ReduvoWatchSession::isReduvoUserInfo(const plat::Value& userInfo) {
    return holdsReduvoIDs(userInfo);
}

bool ReduvoWatchSession::didReceiveUserInfo(const plat::Value& userInfo) {
    if (!isReduvoUserInfo(userInfo))
        return false;
    {
        std::lock_guard lock(idsMutex_);
        // The new dictionary replaces the old identifiers as a whole. If it carries only one of
        // the two keys, the other identifier is gone afterwards.
        watchIDs_.clear();
        for (const auto& [k, v] : userInfo.items())
            watchIDs_[k] = ReduvoUtil::stringValue(v);
        // Marks memory as newer than the file, so loadWatchIDsFromDisk does not read older
        // identifiers over these.
        watchIDsLoaded_ = true;
    }
    // Called after the scope above has released idsMutex_, because saveWatchIDsToDisk locks it
    // itself.
    saveWatchIDsToDisk();
    return true;
}

void ReduvoWatchSession::saveWatchIDsToDisk() {
    plat::Value ids = plat::Value::object();
    {
        // The identifiers are copied under the lock and written later on the queue, so the lock is
        // not held during file work. The closure captures only the copy and does not need the
        // session to be alive.
        std::lock_guard lock(idsMutex_);
        for (const auto& [k, v] : watchIDs_)
            ids[k] = v;
    }
    queue().async([ids] { ReduvoUtil::archiveDictionary(ids, currentWatchIDsFilePath()); });
}

void ReduvoWatchSession::loadWatchIDsFromDisk() {
    std::lock_guard lock(idsMutex_);
    if (watchIDsLoaded_)
        return;
    // Set before reading, so a missing or unreadable file is tried only once per session object.
    watchIDsLoaded_ = true;
    if (auto ids = ReduvoUtil::safeUnarchiveObjectWithFile(currentWatchIDsFilePath());
        ids && ids->is_object())
        for (const auto& [k, v] : ids->items())
            if (v.is_string())
                watchIDs_[k] = v.get<std::string>();
}

std::optional<std::string> ReduvoWatchSession::watchIdIDFV() {
    // Loads first and locks afterwards, since loading takes idsMutex_ itself.
    loadWatchIDsFromDisk();
    std::lock_guard lock(idsMutex_);
    auto it = watchIDs_.find(kPhoneVendorIdKey);
    return it == watchIDs_.end() ? std::nullopt : std::optional(it->second);
}

std::optional<std::string> ReduvoWatchSession::watchIdGUID() {
    loadWatchIDsFromDisk();
    std::lock_guard lock(idsMutex_);
    auto it = watchIDs_.find(kPhoneInstallIdKey);
    return it == watchIDs_.end() ? std::nullopt : std::optional(it->second);
}

void ReduvoWatchSession::disableWatchConnectivity() {
    ReduvoWatchConnectivity::defaultConnectivity()->disableWatchConnectivity();
}

// ---------------------------------------------------------------------------------------------
// Report

std::optional<std::string> ReduvoWatchSession::data() {
    using P = ReduvoProtocolData;
    std::string out;
    P::appendUshort(uint16_t(serializationVersion_), out);
    P::appendString(appVersion_, out);
    P::appendTimestamp(startTime_, out);
    // Is -1 if the session has not been finished, which is why endWatchSession sets the end time
    // first.
    P::appendLong(sessionLength(), out);
    P::appendLong(totalPauseIntervalMillis_, out);
    P::appendBoolean(false, out); // background session
    P::appendByte(0, out);        // application state
    P::appendBoolean(false, out); // origin name
    P::appendBoolean(false, out); // deep link
    P::appendUshort(0, out);      // session properties
    // Put into the map before it is written. Both values also follow as fields of their own.
    sessionParams_["device.locale"] = locale_;
    sessionParams_["default.timezone"] = timeZone_;
    report::appendPropertyPairs(sessionParams_, out);
    P::appendString(locale_, out);
    P::appendString(timeZone_, out);
    P::appendByte(int8_t(ReduvoNetworkUtil::networkStatus()), out);
    P::appendByte(1, out);
    P::appendString(userID(), out);
    // The location follows whether or not one was set; resetSessionData leaves it at zero.
    P::appendBoolean(true, out);
    P::appendDouble(latitude_, out);
    P::appendDouble(longitude_, out);
    P::appendFloat(accuracy_, out);
    P::appendInt(0, out);
    P::appendByte(int8_t(gender_), out);
    P::appendBoolean(false, out); // age
    report::appendEventCounts(eventCounts_, out);
    // The start time is passed along with the events, and the same value stands near the head of
    // the body.
    report::appendEventLog(eventLog_, startTime_, out);
    P::appendBoolean(eventLogComplete_, out);
    P::appendInt(0, out);
    P::appendUshort(0, out);
    P::appendInt(0, out);
    P::appendUshort(0, out);
    P::appendUshort(0, out);
    P::appendUshort(0, out);
    return out;
}

// Wraps finished bodies with what they share: API key, identifiers and device properties. Those
// come from the session that does the wrapping, even when the bodies were left by earlier ones.
std::optional<std::string> ReduvoWatchSession::dataForSessions(const std::vector<std::string>& bodies) {
    using P = ReduvoProtocolData;
    auto advertising = ReduvoUtil::getReduvoId();
    auto vendor = ReduvoiOSUtil::getIdentifierForVendor();
    // The watch's own vendor identifier wins, and the one received from the phone is only a
    // fallback.
    if (!vendor)
        vendor = watchIdIDFV();
    std::optional<std::string> install;
    if (auto guid = watchIdGUID())
        install = ReduvoUtil::dataFromHexString(*guid);
    // The phone's install id alone is not enough: without an advertising or vendor identifier no
    // envelope is made.
    if (!advertising && !vendor) {
        ReduvoUtil::log(2, "%s, no IDs present, unable to send session report", __func__);
        return std::nullopt;
    }
    std::string out;
    report::appendEnvelopeHead(2, out);
    P::appendString(apiKey_, out);
    P::appendString(appVersion_, out);
    P::appendByte(2, out);
    report::appendIdentifiers(advertising, vendor, install, out);
    P::appendBoolean(sentReportSuccessful(), out);
    P::appendBoolean(ReduvoUtil::isAdTrackingEnabled(), out);
    P::appendTimestamp(ReduvoSession::initialTimestampFor(apiKey_, startTime_), out);
    P::appendTimestamp(startTime_, out);
    report::appendPropertyPairs(report::deviceProperties(), out);
    P::appendUshort(0, out);
    P::appendBoolean(false, out);
    P::appendUshort(0, out);
    P::appendUshort(0, out);
    report::appendEnvelopeTail(bodies, out);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Storage

plat::Value ReduvoWatchSession::encodeWithCoder() {
    using namespace archive;
    // Changes the live session as well: data() writes this member at the head of the body.
    serializationVersion_ = kSerializationVersion;
    plat::Value out = plat::Value::object();
    out[plat::kClassTag] = kClassName;
    out["serializationVersion"] = kSerializationVersion;
    out["startTime"] = plat::makeDate(startTime_);
    // Optional values are left out when unset, and initWithCoder reads a missing key back as
    // unset.
    if (endTime_)
        out["endTime"] = plat::makeDate(*endTime_);
    out["pauseIntervalMillis"] = totalPauseIntervalMillis_;
    out["sessionParams"] = stringMap(sessionParams_);
    out["eventCounts"] = countMap(eventCounts_);
    out["eventLog"] = eventArray(eventLog_);
    out["eventLogComplete"] = eventLogComplete_;
    out["errors"] = errorArray(errors_);
    out["totalErrorCount"] = totalErrorCount_;
    out["latitude"] = latitude_;
    out["longitude"] = longitude_;
    out["accuracy"] = accuracy_;
    out["apiKey"] = apiKey_;
    out["appVersion"] = appVersion_;
    if (userID_)
        out["userID"] = *userID_;
    out["locale"] = locale_;
    out["timeZone"] = timeZone_;
    if (age_)
        out["age"] = plat::makeDate(*age_);
    out["gender"] = gender_;
    out["watchEventThreshold"] = watchEventThreshold_;
    out["watchDurationThreshold"] = watchDurationThreshold_;
    return out;
}

std::shared_ptr<ReduvoWatchSession> ReduvoWatchSession::initWithCoder(const plat::Value& a) {
    using namespace archive;
    // The class tag guards against an archive of some other object at this path.
    if (!a.is_object() || readString(a, plat::kClassTag) != std::string(kClassName))
        return nullptr;
    auto version = readNumber<int32_t>(a, "serializationVersion", 0);
    auto start = readDate(a, "startTime");
    // A missing version reads as 0 and is let through, while any other positive version than the
    // current one is refused. A start time is required because expiry and the report are reckoned
    // from it.
    if ((version > 0 && version != kSerializationVersion) || !start)
        return nullptr;
    auto find = [&](const char* key) -> const plat::Value* {
        auto it = a.find(key);
        return it == a.end() ? nullptr : &*it;
    };
    // This constructor is given no key, version or start time, so the members are filled in from
    // the archive below.
    auto s = std::shared_ptr<ReduvoWatchSession>(new ReduvoWatchSession(Decoding{}));
    s->serializationVersion_ = version;
    s->startTime_ = *start;
    s->endTime_ = readDate(a, "endTime");
    s->totalPauseIntervalMillis_ = readNumber<int64_t>(a, "pauseIntervalMillis", 0);
    s->sessionParams_ = readStringMap(a, "sessionParams");
    s->eventCounts_ = readCountMap(a, "eventCounts");
    s->eventLog_ = readEvents(find("eventLog"));
    s->errors_ = readErrors(find("errors"));
    s->eventLogComplete_ = readNumber<bool>(a, "eventLogComplete", true);
    s->totalErrorCount_ = readNumber<int32_t>(a, "totalErrorCount", 0);
    s->latitude_ = readNumber<double>(a, "latitude", 0);
    s->longitude_ = readNumber<double>(a, "longitude", 0);
    s->accuracy_ = readNumber<float>(a, "accuracy", 0);
    s->apiKey_ = readString(a, "apiKey").value_or("");
    s->appVersion_ = readString(a, "appVersion").value_or("");
    s->userID_ = readString(a, "userID");
    s->locale_ = readString(a, "locale").value_or("");
    s->timeZone_ = readString(a, "timeZone").value_or("");
    s->age_ = readDate(a, "age");
    s->gender_ = readNumber<int32_t>(a, "gender", -1);
    // Thresholds from a damaged archive stay within the bounds the Info.plist could give.
    s->watchEventThreshold_ = std::clamp(readNumber<int32_t>(a, "watchEventThreshold", 10), 5, 50);
    // A stored 0 becomes 5. Left at 0, it would make the session count as expired as soon as the
    // clock moved past its start.
    s->watchDurationThreshold_ = std::clamp(readNumber<int32_t>(a, "watchDurationThreshold", 10), 5, 60);
    return s;
}

// Writes the session and the counters together, since currentWatchSession restores them as a pair.
void ReduvoWatchSession::saveWatchSessionToDisk() {
    ReduvoUtil::guarded([&] {
        ReduvoUtil::archiveObject(encodeWithCoder(), currentWatchSessionFilePath());
        ReduvoUtil::archiveObject(ReduvoAutoIncrement::instance().encodeWithCoder(),
                                  currentWatchAutoIncrementFilePath());
    });
}

// Both files are emptied, so an ended session is not picked up and reported a second time. The
// file with the phone's identifiers is left for the sessions that follow.
void ReduvoWatchSession::clearWatchSessionOnDisk() {
    truncateIfPresent(currentWatchSessionFilePath());
    truncateIfPresent(currentWatchAutoIncrementFilePath());
}

} // namespace analytics
