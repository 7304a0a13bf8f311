#include "analytics/ReduvoReportSender.h"

#include <cstdio>
#include <mutex>

#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoUtil.h"
#include "platform/Value.h"

namespace analytics {

namespace {
std::mutex gSenderMutex;
std::shared_ptr<ReduvoReportSender> gSender;
} // namespace

std::shared_ptr<ReduvoReportSender> ReduvoReportSender::instance() {
    std::lock_guard lock(gSenderMutex);
    if (!gSender)
        gSender = std::make_shared<ReduvoReportStore>();
    return gSender;
}

void ReduvoReportSender::setInstance(std::shared_ptr<ReduvoReportSender> sender) {
    std::lock_guard lock(gSenderMutex);
    gSender = std::move(sender);
}

std::string ReduvoReportStore::filePath() {
    auto store = ReduvoGlobalVariableStorage::sharedInstance();
    char name[256];
    std::snprintf(name, sizeof name, "%s/.reduvoOutbox%d_%s.archive", ReduvoUtil::filePathDirectory().c_str(),
                  ReduvoGlobalVariableStorage::apiKeyHash(store->apiKey()), ReduvoGlobalVariableStorage::kAgentVersion);
    return name;
}

std::vector<std::string> ReduvoReportStore::storedReports() {
    std::vector<std::string> out;
    auto archive = ReduvoUtil::safeUnarchiveObjectFromFSWithFile(filePath());
    if (archive && archive->is_array())
        for (const auto& v : *archive)
            if (v.is_binary())
                out.emplace_back(v.get_binary().begin(), v.get_binary().end());
    return out;
}

void ReduvoReportStore::setStoredReports(const std::vector<std::string>& reports) {
    plat::Value array = plat::Value::array();
    for (const auto& r : reports)
        array.push_back(plat::makeData(r.data(), r.size()));
    const std::string path = filePath();
    if (ReduvoUtil::archiveObject(array, path))
        ReduvoUtil::addSkipBackupAttributeToItemAtURL(path);
}

void ReduvoReportStore::sendSessionsData(const std::string& body) {
    auto reports = storedReports();
    reports.push_back(body);
    if (reports.size() > kMaxReports)
        reports.erase(reports.begin(), reports.begin() + std::ptrdiff_t(reports.size() - kMaxReports));
    setStoredReports(reports);
}

} // namespace analytics
