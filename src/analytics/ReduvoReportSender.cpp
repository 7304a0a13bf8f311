/*
 * Chooses the process-wide report sender and hands finished reports to it one by one. An installed
 * sender takes precedence over the uploader, which is set up on first need.
 */
#include "analytics/ReduvoReportSender.h"

#include <mutex>

#include "analytics/ReduvoUtil.h"
#include "analytics/upload/ReduvoDataSender.h"
#include "platform/DispatchQueue.h"

namespace analytics {

namespace {
std::mutex gSenderMutex;
std::shared_ptr<ReduvoReportSender> gSender;
} // namespace

std::shared_ptr<ReduvoReportSender> ReduvoReportSender::instance() {
    {
        // The lock covers just the look at the installed sender and is released before the
        // uploader is set up.
        std::lock_guard lock(gSenderMutex);
        if (gSender)
            return gSender;
    }
    if (!ReduvoDataSender::instance())
        ReduvoDataSender::setupInstanceWithQueue(
            std::make_shared<plat::DispatchQueue>("net.reduvo.agent.upload"),
            ReduvoBackgroundTaskTracker::defaultTracker());
    return ReduvoDataSender::instance();
}

// Callers that already hold the former sender keep it alive and go on using it.
void ReduvoReportSender::setInstance(std::shared_ptr<ReduvoReportSender> sender) {
    std::lock_guard lock(gSenderMutex);
    gSender = std::move(sender);
}

std::vector<ReduvoReportSender::HandOver>
ReduvoReportSender::sendReports(const std::weak_ptr<ReduvoDataSenderDelegate>& session,
                                const std::vector<std::string>& reports) {
    // A session nobody owns cannot stay the delegate: the one in place keeps wrapping.
    if (!session.expired())
        setDataSenderDelegate(session);
    // Outcomes match the reports by index: if the second of three throws, its entry is NotStored
    // and the third is still handed over.
    std::vector<HandOver> out;
    for (const auto& body : reports)
        out.push_back(ReduvoUtil::guarded([&] { return sendSessionsData(body); }, HandOver::NotStored));
    return out;
}

std::optional<std::string>
ReduvoSessionReportDelegate::dataForSending(const std::vector<std::string>& payloads) {
    // An empty result is passed on unchanged after logging.
    auto body = dataForSessions(payloads);
    if (!body)
        ReduvoUtil::log(2, "%s: Unable to create session date from sessions array", "dataForSending");
    return body;
}

} // namespace analytics
