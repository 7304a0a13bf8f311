#include "analytics/ReduvoReportSender.h"

#include <mutex>

#include "analytics/upload/ReduvoDataSender.h"
#include "platform/DispatchQueue.h"

namespace analytics {

namespace {
std::mutex gSenderMutex;
std::shared_ptr<ReduvoReportSender> gSender;
} // namespace

std::shared_ptr<ReduvoReportSender> ReduvoReportSender::instance() {
    {
        std::lock_guard lock(gSenderMutex);
        if (gSender)
            return gSender;
    }
    if (!ReduvoDataSender::instance())
        ReduvoDataSender::setupInstanceWithQueue(std::make_shared<plat::DispatchQueue>("net.reduvo.agent.upload"),
                                                 ReduvoBackgroundTaskTracker::defaultTracker());
    return ReduvoDataSender::instance();
}

void ReduvoReportSender::setInstance(std::shared_ptr<ReduvoReportSender> sender) {
    std::lock_guard lock(gSenderMutex);
    gSender = std::move(sender);
}

} // namespace analytics
