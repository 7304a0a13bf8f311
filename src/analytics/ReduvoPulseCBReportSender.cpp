#include "analytics/ReduvoPulseCBReportSender.h"

#include <mutex>

#include "analytics/ReduvoPulseCallbackReportManager.h"
#include "analytics/ReduvoPulseSettings.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/upload/ReduvoHttpAsyncTask.h"
#include "analytics/upload/ReduvoNetworkUtil.h"

namespace analytics {

namespace {
std::mutex gMutex;
std::shared_ptr<ReduvoPulseCBReportSender> gInstance;

struct Outcome : ReduvoHttpAsyncTaskDelegate {
    void requestDidFail(IReduvoHttpAsyncTask&, const ReduvoHTTPResponse& r) override {
        ReduvoUtil::log(2, "ReduvoPulseReportSender: %s Could not connect to server: %s", "requestDidFail",
                        r.error() ? r.error()->localizedDescription().c_str() : "");
    }
    void requestSuccessful(IReduvoHttpAsyncTask& task, const ReduvoHTTPResponse& r) override {
        ReduvoUtil::log(2, "ReduvoPulseReportSender: %s async http response code: %d, id [%s]", "requestSuccessful",
                        r.statusCode(), task.tag().c_str());
    }
};
} // namespace

std::shared_ptr<ReduvoPulseCBReportSender> ReduvoPulseCBReportSender::instance() {
    std::lock_guard lock(gMutex);
    if (!gInstance)
        gInstance = std::make_shared<ReduvoPulseCBReportSender>();
    return gInstance;
}

void ReduvoPulseCBReportSender::cleanup() {
    std::lock_guard lock(gMutex);
    gInstance.reset();
}

std::string ReduvoPulseCBReportSender::reportUrl() {
    const auto settings = ReduvoPulseSettings::stored();
    if (settings && settings->agentReportUrl)
        return *settings->agentReportUrl;
    return ReduvoNetworkUtil::pulseCBServerUrl();
}

void ReduvoPulseCBReportSender::sendPulseReportsData(const std::vector<std::string>& reports) {
    const auto body = ReduvoPulseCallbackReportManager::dataForSending(reports);
    if (!body)
        return;
    auto task = ReduvoHttpAsyncTask::taskClass()->sendMethod(
        "POST", reportUrl(), *body, {{"content-type", "application/octet-stream"}}, std::make_shared<Outcome>(),
        false);
    if (!task)
        return;
    task->setTag(ReduvoUtil::generateCFUUID());
    task->startInRunLoop();
}

} // namespace analytics
