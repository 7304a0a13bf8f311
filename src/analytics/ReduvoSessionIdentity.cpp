// The installation's identity: the first start's timestamp per API key, the identifier sent with
// reports (kept in the keychain), and the identifiers passed to a watch.
#include "analytics/ReduvoSession.h"
#include "analytics/ReduvoSessionInternal.h"

#include <cstdio>
#include <filesystem>

#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoKeychainWrapper.h"
#include "analytics/ReduvoPulseRequest.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/ReduvoiOSUtil.h"
#include "platform/Value.h"

namespace analytics {

using namespace session_detail;

std::string ReduvoSession::oldInitialTimestampFilePathUptilAgentVersion109() {
    char name[64];
    std::snprintf(
        name, sizeof name, "/.initialTimestamp%d.archive",
        ReduvoGlobalVariableStorage::apiKeyHash(ReduvoGlobalVariableStorage::sharedInstance()->apiKey()));
    return ReduvoUtil::oldFilePathDirectoryUptilAgentVersion109() + name;
}

std::string ReduvoSession::initialTimestampFilePath() {
    char name[64];
    std::snprintf(
        name, sizeof name, "/.initialTimestamp%d.archive",
        ReduvoGlobalVariableStorage::apiKeyHash(ReduvoGlobalVariableStorage::sharedInstance()->apiKey()));
    const std::string path = ReduvoUtil::filePathDirectory() + name;
    const std::string old = oldInitialTimestampFilePathUptilAgentVersion109();
    if (old != path && !ReduvoUtil::dataExistsAtPath(path) && ReduvoUtil::dataExistsAtPath(old)) {
        bool unreadForNow = false;
        auto date = ReduvoUtil::safeUnarchiveObjectWithFile(old, &unreadForNow);
        if (unreadForNow)
            return path; // moved by a start that can read it
        // Only a date moves: anything else in the old file is dropped with it. The old file goes
        // once the new one holds the date: a failed write loses no install's first start.
        if (date && plat::isDate(*date)) {
            ReduvoUtil::log(2, "ReduvoSession: Moving initial timestamp[%.3f] from saved source",
                            plat::dateSeconds(*date));
            if (!ReduvoUtil::archiveObject(*date, path)) {
                ReduvoUtil::log(
                    1, "ReduvoSession: the initial timestamp could not be moved; its old file is kept");
                return path;
            }
            ReduvoUtil::addSkipBackupAttributeToItemAtURL(path);
        }
        std::error_code ec;
        std::filesystem::remove(old, ec);
    }
    return path;
}

std::optional<double> ReduvoSession::initialTimestamp() {
    return initialTimestampFor(apiKey_, startTime_);
}

namespace {

// The install's first start is known to be kept: an install waiting for that goes on.
void firstStartKept() {
    auto store = ReduvoGlobalVariableStorage::sharedInstance();
    if (!store->installFirstStartKept.exchange(true) && store->pulseMonitoringEnabled)
        ReduvoPulseRequest::installIfNotDone();
}

} // namespace

double ReduvoSession::initialTimestampFor(const std::string& apiKey, double startTime) {
    auto chain = keychain();
    if (!chain) {
        firstStartKept(); // nowhere to keep one, so none is ever made again either
        return startTime;
    }
    bool isNew = false;
    bool unreadable = false;
    auto storedKey = chain->stringForKey(kApiKeyKey, &unreadable);
    std::optional<plat::Value> storedTime;
    if (!unreadable)
        storedTime = chain->objectForKey(kTimestampKey, &unreadable);
    if (unreadable) {
        // A keychain that cannot be read just now says nothing about the install: no first start
        // is made of it, and nothing is written over what it holds.
        ReduvoUtil::log(1, "ReduvoSession: the keychain cannot be read just now; the install's first start "
                           "is looked up again later");
        return startTime;
    }
    bool keyKept = true;
    if (storedKey && *storedKey != apiKey) {
        keyKept = chain->setString(apiKey, kApiKeyKey);
        isNew = true;
    } else if (!storedKey) {
        chain->setString(apiKey, kApiKeyKey);
    }
    if (!isNew && storedTime && plat::isDate(*storedTime)) {
        ReduvoUtil::log(2, "ReduvoSession: Initial timestamp[%.3f] from secure source",
                        plat::dateSeconds(*storedTime));
        firstStartKept();
        return plat::dateSeconds(*storedTime);
    }
    if (!isNew) {
        std::optional<plat::Value> legacy;
        ReduvoUtil::guarded(
            [&] { legacy = ReduvoUtil::safeUnarchiveObjectWithFile(initialTimestampFilePath()); });
        if (legacy && plat::isDate(*legacy)) {
            ReduvoUtil::log(2, "ReduvoSession: Initial timestamp[%.3f] from legacy source",
                            plat::dateSeconds(*legacy));
            chain->setObject(*legacy, kTimestampKey);
            firstStartKept(); // the legacy file keeps it until the keychain does
            return plat::dateSeconds(*legacy);
        }
    }
    double t = startTime;
    const bool kept = chain->setObject(plat::makeDate(t), kTimestampKey) && keyKept;
    ReduvoGlobalVariableStorage::sharedInstance()->setAppInstallProcessDone(false);
    ReduvoUtil::log(2, "ReduvoSession: Initial timestamp[%.3f] created and saved", t);
    // A first start not kept is made again by a later start, which asks for the install again:
    // the install waits until one is kept.
    if (kept) {
        firstStartKept();
    } else {
        // Kept for another key earlier in this run, the install still waits for this one.
        ReduvoGlobalVariableStorage::sharedInstance()->installFirstStartKept = false;
        ReduvoUtil::log(1, "ReduvoSession: the install's first start could not be kept; the install is "
                           "reported once it is");
    }
    return t;
}

std::string ReduvoSession::installationIDForSessionReport() {
    auto store = ReduvoGlobalVariableStorage::sharedInstance();
    auto chain = keychain();
    if (!chain)
        return {};
    if (auto old = store->guidAsIDForSessionReports()) {
        chain->setThisDeviceString(*old, kInstallIdKey);
        store->setGuidAsIDForSessionReports(std::nullopt);
    }
    if (auto id = chain->stringForKey(kInstallIdKey))
        return *id;
    std::string id = ReduvoUtil::generateCFUUID();
    chain->setThisDeviceString(id, kInstallIdKey);
    return id;
}

std::string ReduvoSession::installationIDAsBytes() {
    std::string hex;
    for (char c : installationIDForSessionReport())
        if (c != '-')
            hex += c;
    return ReduvoUtil::dataFromHexString(hex);
}

void ReduvoSession::transferIDs() {
    auto bridge = ReduvoWatchConnectivity::defaultConnectivity();
    if (bridge->isIdle())
        return; // no watch on this platform: nothing to gather
    plat::Value ids = plat::Value::object();
    if (auto vendor = ReduvoiOSUtil::getIdentifierForVendor())
        ids[kUserInfoVendorIdKey] = *vendor;
    if (auto install = installationIDForSessionReport(); !install.empty())
        ids[kUserInfoInstallIdKey] = install;
    if (ids.empty())
        return;
    bridge->setDelegate(weak_from_this());
    bridge->setup();
    bridge->transferUserInfo(ids);
}

void ReduvoSession::disableWatchConnectivity() {
    ReduvoWatchConnectivity::defaultConnectivity()->disableWatchConnectivity();
}

void ReduvoSession::disableTransferOfReduvoInfo() {
    ReduvoWatchConnectivity::defaultConnectivity()->disableTransferReduvoInfo();
}

void ReduvoSession::removeInstallationIDFromKeychain() {
    if (auto chain = keychain())
        chain->removeObjectForKey(kInstallIdKey);
}

} // namespace analytics
