#include "analytics/ReduvoPulseCallbackReportManager.h"

#include <algorithm>

#include "analytics/ReduvoGlobalPersistentManager.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoProtocolData.h"
#include "analytics/ReduvoPulseCBReportSender.h"
#include "analytics/ReduvoPulseCallbackAttemptInfo.h"
#include "analytics/ReduvoPulseCallbackReportInfo.h"
#include "analytics/ReduvoPulseSettings.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/ReduvoiOSUtil.h"
#include "platform/Clock.h"
#include "platform/Device.h"
#include "platform/DispatchQueue.h"
#include "platform/Error.h"
#include "platform/Value.h"

namespace analytics {

namespace {
std::mutex gInstanceMutex;
std::shared_ptr<ReduvoPulseCallbackReportManager> gInstance;
} // namespace

std::shared_ptr<ReduvoPulseCallbackReportManager> ReduvoPulseCallbackReportManager::sharedInstance() {
    std::lock_guard lock(gInstanceMutex);
    if (!gInstance)
        gInstance = std::make_shared<ReduvoPulseCallbackReportManager>();
    return gInstance;
}

void ReduvoPulseCallbackReportManager::purgeSharedInstance() {
    std::shared_ptr<ReduvoPulseCallbackReportManager> dropped;
    {
        std::lock_guard lock(gInstanceMutex);
        dropped = std::move(gInstance);
    }
    if (dropped)
        dropped->drain();
}

ReduvoPulseCallbackReportManager::ReduvoPulseCallbackReportManager()
    : queue_(std::make_unique<plat::DispatchQueue>("net.reduvo.agent.Analytics.PulseCBReportManager")),
      path_(archivePath()), triggers_(savedTriggers()), createdAt_(plat::Clock::wallTime()) {
    settleInterruptedAttempts();
    for (const auto& t : triggers_)
        totalAttemptCount_ += t->attemptCount();
}

// A stand-in (attempt 0) read back from the archive belongs to a firing a former process never
// heard the end of: it is reported as that firing, failed, never as attempt 0.
void ReduvoPulseCallbackReportManager::settleInterruptedAttempts() {
    bool changed = false;
    for (const auto& t : triggers_)
        for (const auto& report : t->callbacks()) {
            if (!report)
                continue;
            auto attempts = report->attempts();
            for (auto& a : attempts) {
                if (!a || a->attemptNumber != 0)
                    continue;
                a = a->copy();
                a->attemptNumber = 1;
                a->beingFired = false;
                a->requestState = ReduvoPulseCallbackAttemptInfo::kFailed;
                a->duration = std::max(0.0, createdAt_ - a->creationTime);
                changed = true;
            }
            report->setAttempts(std::move(attempts));
        }
    if (changed)
        writeArchive(triggers_);
}

ReduvoPulseCallbackReportManager::~ReduvoPulseCallbackReportManager() {
    drain();
}

void ReduvoPulseCallbackReportManager::drain() {
    queue_->sync([] {});
}

std::string ReduvoPulseCallbackReportManager::archivePath() {
    const auto key = ReduvoGlobalVariableStorage::sharedInstance()->apiKey();
    return ReduvoUtil::filePathDirectory() + "/.reduvoPulseReports" +
           std::to_string(ReduvoGlobalVariableStorage::apiKeyHash(key)) + ".archive";
}

std::vector<ReduvoPulseCallbackReportManager::Trigger> ReduvoPulseCallbackReportManager::savedTriggers() {
    std::vector<Trigger> out;
    const auto archive = ReduvoUtil::safeUnarchiveObjectWithFile(archivePath());
    if (!archive || !archive->is_array())
        return out;
    for (const auto& item : *archive) {
        plat::Error error;
        if (auto t = ReduvoPulseTriggerInvokeInfo::initWithCoder(item, &error))
            out.push_back(std::move(t));
        else
            ReduvoUtil::log(2, "A stored callback invocation cannot be read: %s", error.localizedDescription().c_str());
    }
    return out;
}

void ReduvoPulseCallbackReportManager::writeArchive(const std::vector<Trigger>& triggers) {
    plat::Value list = plat::Value::array();
    for (const auto& t : triggers)
        list.push_back(t->encodeWithCoder());
    // The file of the key the manager started with, whatever the key is by the time it writes.
    if (ReduvoUtil::archiveObject(list, path_))
        ReduvoUtil::addSkipBackupAttributeToItemAtURL(path_);
}

void ReduvoPulseCallbackReportManager::setSavedTriggers(const std::vector<Trigger>& triggers) {
    std::lock_guard lock(mutex_);
    writeArchive(triggers);
}

std::vector<ReduvoPulseCallbackReportManager::Trigger> ReduvoPulseCallbackReportManager::triggers() const {
    std::lock_guard lock(mutex_);
    return triggers_;
}

uint64_t ReduvoPulseCallbackReportManager::totalAttemptCount() const {
    std::lock_guard lock(mutex_);
    return totalAttemptCount_;
}

bool ReduvoPulseCallbackReportManager::addToSavedTriggers(const Trigger& trigger) {
    std::lock_guard lock(mutex_);
    triggers_.push_back(trigger);
    writeArchive(triggers_);
    return true;
}

void ReduvoPulseCallbackReportManager::archiveAttempt(std::shared_ptr<ReduvoPulseCallbackAttemptInfo> attempt) {
    if (!attempt)
        return;
    // Counted before it is queued: the controller drops a final attempt from its stored ones as
    // soon as it is handed over here, and a report sent meanwhile must still keep its record.
    const CallbackKey key{attempt->invokeId, attempt->callbackId};
    {
        std::lock_guard lock(mutex_);
        ++unfiled_[key];
    }
    queue_->async([this, key, attempt = std::move(attempt)] {
        ReduvoUtil::guarded([&] { performArchiveAttempt(attempt); });
        {
            std::lock_guard lock(mutex_);
            if (auto it = unfiled_.find(key); it != unfiled_.end() && --it->second == 0)
                unfiled_.erase(it);
        }
        ReduvoUtil::guarded([&] { checkAndSendReportsToServer(); });
    });
}

void ReduvoPulseCallbackReportManager::performArchiveAttempt(
    const std::shared_ptr<ReduvoPulseCallbackAttemptInfo>& attempt) {
    std::lock_guard lock(mutex_);
    for (const auto& t : triggers_) {
        if (t->invokeId != attempt->invokeId)
            continue;
        const auto report = t->callbackWithId(attempt->callbackId);
        if (!report)
            continue;
        // The stand-in staged before the first firing is still marked as being fired: the
        // outcome of that firing takes its place.
        auto attempts = report->attempts();
        std::erase_if(attempts, [&](const auto& a) {
            return a && a->beingFired && a->attemptNumber < attempt->attemptNumber;
        });
        report->setAttempts(std::move(attempts));
        report->fileAttempt(attempt);
        ++totalAttemptCount_;
    }
    writeArchive(triggers_);
}

std::set<ReduvoPulseCallbackReportManager::CallbackKey> ReduvoPulseCallbackReportManager::waitingAttempts() {
    // An attempt stays among the stored ones from its first firing until it is final or expires:
    // while it is there, its callback may file another. Read before the attempts still to be
    // filed, which a final one joins before it leaves the stored ones.
    std::set<CallbackKey> out;
    ReduvoGlobalPersistentManager::sharedInstance()->readSync(
        ReduvoGlobalPersistentManager::Map::PulseUrls, [&](plat::Value& map) {
            if (!map.is_object())
                return;
            for (const auto& [key, archived] : map.items())
                if (const auto a = ReduvoPulseCallbackAttemptInfo::initWithCoder(archived))
                    out.emplace(a->invokeId, a->callbackId);
        });
    return out;
}

void ReduvoPulseCallbackReportManager::checkAndSendReportsToServer() {
    const auto settings = ReduvoPulseSettings::stored();
    if (!settings)
        return;
    if (totalAttemptCount() >= uint64_t(std::max(0, settings->maxCallbackAttemptsPerReport))) {
        sendCallBackInfoToServer();
        return;
    }
    // Before the first report of this process the delay counts from the manager's start, so a
    // few attempts are not kept back until the count limit is reached.
    const auto last = ReduvoGlobalVariableStorage::sharedInstance()->lastPulseReportTime();
    const double elapsed = plat::Clock::wallTime() - last.value_or(createdAt_);
    if (elapsed > double(settings->maxReportDelaySecs))
        sendCallBackInfoToServer();
}

void ReduvoPulseCallbackReportManager::sendCallBackInfoToServer() {
    auto store = ReduvoGlobalVariableStorage::sharedInstance();
    store->setLastPulseReportTime(plat::Clock::wallTime());
    if (ReduvoUtil::hasUserOptedOut() && !store->optOutSessionPending) {
        ReduvoUtil::log(2, "ReduvoPulseEndPointInvokeInfo: User is opted out, not sending callback report");
        // What an opted-out user's callbacks did is dropped from memory as well as from the
        // archive, so a later filing cannot write it back.
        std::lock_guard lock(mutex_);
        triggers_.clear();
        totalAttemptCount_ = 0;
        writeArchive(triggers_);
        return;
    }
    ReduvoUtil::guarded([&] {
        ReduvoUtil::log(2, "ReduvoPulseEndPointInvokeInfo: Sending callback reports to server");
        std::vector<std::string> reports;
        for (const auto& t : triggers())
            if (auto block = t->data())
                reports.push_back(std::move(*block));
        if (reports.empty())
            return;
        ReduvoPulseCBReportSender::instance()->sendPulseReportsData(reports);
        ReduvoUtil::log(2, "ReduvoPulseEndPointInvokeInfo: Scheduled send %lu reports(s).",
                        static_cast<unsigned long>(reports.size()));
        const auto waiting = waitingAttempts();
        std::lock_guard lock(mutex_);
        uint64_t remaining = 0;
        std::erase_if(triggers_, [&](const Trigger& t) {
            t->setCBAttemptsSent();
            remaining += t->removeSentCBAttempts([&](int64_t callbackId) {
                const CallbackKey key{t->invokeId, callbackId};
                return waiting.count(key) != 0 || unfiled_.count(key) != 0;
            });
            return t->callbacks().empty();
        });
        totalAttemptCount_ = remaining;
        writeArchive(triggers_);
    });
}

std::optional<std::string> ReduvoPulseCallbackReportManager::dataForSending(const std::vector<std::string>& reports) {
    if (reports.empty() || reports.size() > 0xFFFF) {
        ReduvoUtil::log(2, "%s: Unable to create reports data from reports array", "dataForSending");
        return std::nullopt;
    }
    auto store = ReduvoGlobalVariableStorage::sharedInstance();
    const std::string vendor = ReduvoiOSUtil::getIdentifierForVendor().value_or("");
    std::string out;
    ReduvoProtocolData::appendUshort(1, out);
    ReduvoProtocolData::appendUshort(1, out);
    ReduvoProtocolData::appendTimestamp(plat::Clock::wallTime(), out);
    ReduvoProtocolData::appendString(store->apiKey().value_or(""), out);
    ReduvoProtocolData::appendString(store->appVersion().value_or(""), out);
    ReduvoProtocolData::appendUshort(kAgentVersion, out);
    ReduvoProtocolData::appendUshort(static_cast<uint16_t>(ReduvoiOSUtil::agentPlatform()), out);
    ReduvoProtocolData::appendString(plat::Device::systemVersion(), out);
    ReduvoProtocolData::appendBoolean(!ReduvoUtil::isAdTrackingEnabled(), out);
    ReduvoProtocolData::appendUshort(1, out);
    ReduvoProtocolData::appendUshort(6, out);
    ReduvoProtocolData::appendShortData(vendor, out);
    ReduvoProtocolData::appendUshort(1, out);
    ReduvoProtocolData::appendUshort(0, out);
    ReduvoProtocolData::appendString(vendor, out);
    ReduvoProtocolData::appendUshort(static_cast<uint16_t>(reports.size()), out);
    for (const auto& r : reports)
        out += r;
    ReduvoProtocolData::appendInt(ReduvoUtil::dataChecksum(out), out);
    return out;
}

} // namespace analytics
