// The report the service receives: one session's body, the envelope around several, and the
// change flags of the tracked properties, committed once an upload succeeds.
#include "analytics/ReduvoSession.h"
#include "analytics/ReduvoSessionInternal.h"

#include <map>
#include <mutex>
#include <set>

#include "analytics/ReduvoError.h"
#include "analytics/ReduvoEvent.h"
#include "analytics/ReduvoGlobalPersistentManager.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoProtocolData.h"
#include "analytics/ReduvoTransaction.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/ReduvoiOSUtil.h"
#include "analytics/ReportBlocks.h"
#include "analytics/upload/ReduvoNetworkUtil.h"
#include "platform/Value.h"

namespace analytics {

using namespace session_detail;

namespace {

// The change-flag digests waiting for a successful upload, key digest to value digest.
std::mutex gPendingFlagsMutex;
// Shared by the sessions of this process and held in memory only. If the process ends before a
// commit, the property is simply reported as changed again.
std::map<std::string, std::string> gPendingFlags;

std::string propertyText(const plat::Value& value) {
    if (auto text = report::plainText(value))
        return *text;
    return ReduvoUtil::valueText(value);
}

} // namespace

void ReduvoSession::takeSessionProperties() {
    // Every property goes, as text: a number or a flag as its decimal text, a date as its
    // milliseconds since 1970, a list or dictionary as its JSON.
    const plat::Value properties = ReduvoGlobalVariableStorage::sharedInstance()->sessionParameters();
    // With no properties set, those taken earlier stay in the session; otherwise the new set
    // replaces the old one as a whole.
    if (properties.is_object() && !properties.empty()) {
        sessionPropertyParams_.clear();
        for (const auto& [k, v] : properties.items())
            sessionPropertyParams_[k] = propertyText(v);
    }
}

// Answers 0 for a property that is not tracked, 1 for one that is new or changed, and 2 for one
// equal to the last committed value. Pending digests are not consulted, so an unchanged value goes
// on answering 1 until commitChangeFlags has run.
int8_t ReduvoSession::updateIfTrackedAndChangedPropertyValue(const std::string& value,
                                                             const std::string& key) {
    static const std::set<std::string> tracked = {"device.locale",  "default.timezone", "device.os.version",
                                                  "device.model.1", "boot.time",        "scr.height",
                                                  "scr.width"};
    if (!tracked.count(key))
        return 0;
    // Name and value are stored as salted digests, not as text. The salt has to stay the same
    // between runs: with another one no stored key would match, and each tracked property would
    // count as changed.
    std::string salt = ReduvoUtil::getFixedSalt();
    std::string keyDigest = ReduvoUtil::md5String(key + salt);
    std::string valueDigest = ReduvoUtil::md5String(value + salt);
    bool same = false;
    ReduvoGlobalPersistentManager::sharedInstance()->readSync(
        ReduvoGlobalPersistentManager::Map::Globals, [&](plat::Value& map) {
            auto it = map.find(keyDigest);
            same = it != map.end() && it->is_string() && it->get<std::string>() == valueDigest;
        });
    if (same)
        return 2;
    // Remembered only once a report carrying it was accepted: a report lost on the way must not
    // make the next one say "unchanged".
    std::lock_guard lock(gPendingFlagsMutex);
    gPendingFlags[keyDigest] = valueDigest;
    return 1;
}

// Moves the pending digests into the persistent globals, after which
// updateIfTrackedAndChangedPropertyValue answers 2 for those values.
void ReduvoSession::commitChangeFlags() {
    std::map<std::string, std::string> pending;
    {
        std::lock_guard lock(gPendingFlagsMutex);
        // Swapped out so that the mutex is not held during the write. A digest added meanwhile
        // lands in the emptied map and waits for the next commit.
        pending.swap(gPendingFlags);
    }
    if (pending.empty())
        return;
    ReduvoGlobalPersistentManager::sharedInstance()->writeSync(ReduvoGlobalPersistentManager::Map::Globals,
                                                               [&](plat::Value& map) {
                                                                   for (const auto& [k, v] : pending)
                                                                       map[k] = v;
                                                               });
}

// Writes the session's body as one run of bytes. Parts are told apart by position alone, so order
// and width are the format, and each optional or repeated part is preceded by a flag or a count
// that must match what follows. The call also changes the session, as it refreshes several members
// from the shared storage on the way.
std::optional<std::string> ReduvoSession::data() {
    auto store = ReduvoGlobalVariableStorage::sharedInstance();
    std::string out;
    using P = ReduvoProtocolData;
    P::appendUshort(uint16_t(serializationVersion_), out);
    P::appendString(appVersion_.value_or(""), out);
    P::appendTimestamp(startTime_, out);
    // This is -1 for a session that has not been finished yet, for instance when a revenue event
    // triggers a report before any pause.
    P::appendLong(sessionLength(), out);
    P::appendLong(totalPauseIntervalMillis_, out);
    // Taken from the storage now, so the report tells the state at the time it is built, not at
    // the session's start.
    backgroundSessionEnabled_ = store->backgroundSessionEnabled;
    P::appendBoolean(backgroundSessionEnabled_, out);
    appApplicationState_ = store->appApplicationState;
    P::appendByte(int8_t(appApplicationState_), out);
    hasSessionOriginName_ = store->hasSessionOriginName;
    P::appendBoolean(hasSessionOriginName_, out);
    // The string is written exactly when the flag is true. Should the storage hold the flag but no
    // name, an empty string keeps the bytes in step with it; the deep link below follows the same
    // pattern.
    if (hasSessionOriginName_) {
        sessionOriginName_ = store->sessionOriginName();
        P::appendString(sessionOriginName_.value_or(""), out);
    }
    hasDeepLinkName_ = store->hasDeepLinkName;
    P::appendBoolean(hasDeepLinkName_, out);
    if (hasDeepLinkName_) {
        deepLinkName_ = store->deepLinkName();
        P::appendString(deepLinkName_.value_or(""), out);
    }
    // Must come before the count, since it may replace the whole map.
    takeSessionProperties();
    P::appendUshort(uint16_t(sessionPropertyParams_.size()), out);
    for (const auto& [k, v] : sessionPropertyParams_) {
        P::appendString(k, out);
        P::appendString(v, out);
    }
    // resetEventLogs clears sessionParams_, so both entries are put back before the pairs are
    // written.
    sessionParams_["device.locale"] = locale_;
    sessionParams_["default.timezone"] = timeZone_;
    report::appendPropertyPairs(sessionParams_, out);
    P::appendString(locale_, out);
    P::appendString(timeZone_, out);
    P::appendByte(int8_t(ReduvoNetworkUtil::networkStatus()), out);
    P::appendByte(ReduvoiOSUtil::canvasInLandscape() ? 2 : 1, out);
    P::appendString(userID_.value_or(""), out);
    P::appendBoolean(true, out);
    P::appendDouble(latitude_, out);
    P::appendDouble(longitude_, out);
    P::appendFloat(accuracy_, out);
    P::appendBoolean(truncated_, out);
    P::appendInt(pageViewCount_, out);
    P::appendByte(int8_t(gender_), out);
    // The flag tells a reader whether a timestamp follows; without an age the next part starts
    // right after it.
    P::appendBoolean(age_.has_value(), out);
    if (age_)
        P::appendTimestamp(*age_, out);
    report::appendEventCounts(eventCounts_, out);
    report::appendEventLog(eventLog_, startTime_, out);
    P::appendBoolean(eventLogComplete_, out);
    // A crash report counts as one more error in the total and in the list. With 12 errors seen,
    // 10 of them kept, and a crash report, these two lines write 13 and 11, and 11 records must
    // follow.
    P::appendInt(totalErrorCount_ + (crashReportData_ ? 1 : 0), out);
    P::appendUshort(uint16_t(errors_.size() + (crashReportData_ ? 1 : 0)), out);
    // Tracks the largest error id so that the crash record can take the next one: ids 1, 2 and 5
    // give it 6, and with no errors it gets 1.
    uint16_t highest = 0;
    for (const auto& e : errors_) {
        e->appendToData(out);
        highest = std::max(highest, uint16_t(e->errorID()));
    }
    if (crashReportData_) {
        P::appendUshort(uint16_t(highest + 1), out);
        // The time the body is built, not the time of the crash.
        P::appendTimestamp(now(), out);
        P::appendString("", out);
        P::appendString("", out);
        P::appendString("", out);
        P::appendByte(3, out);
        P::appendByte(1, out);
        P::appendLargeData(*crashReportData_, out);
    }
    P::appendInt(0, out);
    P::appendUshort(0, out);
    P::appendUshort(0, out);
    P::appendUshort(0, out);
    // Collected first because the count precedes the entries. Only events in eventLog_ supply
    // purchases, in log order; an event that was merely counted adds none.
    std::vector<std::shared_ptr<ReduvoTransaction>> purchases;
    for (const auto& e : eventLog_)
        if (e->transaction())
            purchases.push_back(e->transaction());
    P::appendUshort(uint16_t(purchases.size()), out);
    for (const auto& t : purchases) {
        const std::string receipt = t->receiptData().value_or("");
        // The size is rounded up to whole KiB: 102400 bytes make 100 and are sent, 102401 make 101
        // and are left out. The entry is written even then, with a 0 and empty data, so the count
        // above stays true. A missing receipt has size 0 and takes the other branch, a 1 with
        // empty data.
        if ((receipt.size() + 1023) / 1024 > 100) {
            P::appendByte(0, out);
            P::appendLargeData("", out);
        } else {
            P::appendByte(1, out);
            P::appendLargeData(receipt, out);
        }
    }
    return out;
}

// Wraps finished session bodies in one envelope. The API key, application version and start time
// in its head are those of the session this is called on, whichever sessions the bodies came from.
std::optional<std::string> ReduvoSession::dataForSessions(const std::vector<std::string>& bodies) {
    using P = ReduvoProtocolData;
    auto advertising = ReduvoUtil::getReduvoId();
    auto vendor = ReduvoiOSUtil::getIdentifierForVendor();
    bool withInstall = ReduvoiOSUtil::getSystemVersionAsAnInteger() <= 69999;
    // A report needs at least one identifier. Up to system version 69999 the installation's own
    // identifier is added and is enough by itself; above that, having neither of the other two
    // yields no envelope at all.
    if (!advertising && !vendor && !withInstall)
        return std::nullopt;
    auto store = ReduvoGlobalVariableStorage::sharedInstance();
    std::string out;
    report::appendEnvelopeHead(uint16_t(ReduvoiOSUtil::agentPlatform()), out);
    P::appendString(apiKey_, out);
    P::appendString(appVersion_.value_or(""), out);
    P::appendByte(ReduvoiOSUtil::isInWatchExtension() ? 2 : 1, out);
    report::appendIdentifiers(advertising, vendor,
                              withInstall ? std::optional(installationIDAsBytes()) : std::nullopt, out);
    P::appendBoolean(ReduvoReportSender::instance()->everSentReportSuccessfully(), out);
    P::appendBoolean(ReduvoUtil::isAdTrackingEnabled(), out);
    P::appendTimestamp(initialTimestamp(), out);
    P::appendTimestamp(startTime_, out);
    std::map<std::string, std::string> device = report::deviceProperties();
    device["bnd.ver"] = ReduvoiOSUtil::appVersion();
    report::appendPropertyPairs(device, out);
    P::appendUshort(0, out);
    P::appendBoolean(false, out);
    // Launch options and origins: the counts are of the entries actually written.
    std::string options;
    // Entries go into their own buffer because their count stands before them and is known only
    // after the loop. Of three launch options where two are arrays, 2 is written, followed by
    // those two.
    uint16_t optionCount = 0;
    plat::Value launch = store->launchOptions();
    if (launch.is_object())
        for (const auto& [k, v] : launch.items()) {
            // Skipped before anything is counted or written, so the count and the bytes agree.
            if (!v.is_array())
                continue;
            ++optionCount;
            P::appendString(k, options);
            P::appendUshort(uint16_t(v.size()), options);
            for (const auto& element : v)
                P::appendString(ReduvoUtil::stringValue(element), options);
        }
    P::appendUshort(optionCount, out);
    out += options;
    std::string origins;
    uint16_t originCount = 0;
    plat::Value sets = store->originSets();
    if (sets.is_array())
        for (const auto& entry : sets) {
            // For an entry that is not an object, end() merely gives the variable a value; the
            // next condition tests is_object() first, so the iterator is not dereferenced in that
            // case.
            auto name =
                entry.is_object() ? entry.find(ReduvoGlobalVariableStorage::kOriginNameKey) : entry.end();
            if (!entry.is_object() || name == entry.end() || !name->is_string())
                continue;
            ++originCount;
            P::appendString(name->get<std::string>(), origins);
            // Gathered first so that their number can be written ahead of them. An origin whose
            // parameters are absent or not an object is still sent, with a count of 0.
            std::vector<std::pair<std::string, std::string>> params;
            if (auto p = entry.find(ReduvoGlobalVariableStorage::kOriginParametersKey);
                p != entry.end() && p->is_object())
                for (const auto& [k, v] : p->items())
                    params.emplace_back(k, ReduvoUtil::stringValue(v));
            P::appendUshort(uint16_t(params.size()), origins);
            for (const auto& [k, v] : params) {
                P::appendString(k, origins);
                P::appendString(v, origins);
            }
        }
    P::appendUshort(originCount, out);
    out += origins;
    report::appendEnvelopeTail(bodies, out);
    return out;
}

} // namespace analytics
