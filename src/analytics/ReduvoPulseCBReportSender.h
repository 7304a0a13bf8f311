#pragma once
// The uploader of callback reports, the report uploader's sibling: each report is stored as a
// block in its own index ("ReduvoCBReportSenderIndex.info") before it is posted
// ("application/octet-stream") to the callback-report URL of the stored configuration; a 2xx
// answer acknowledges it (its blocks go), anything else leaves it for a later pass, which runs
// after a success and when the network returns, at most 9 uploads at once, batches of at most
// 509,952 bytes. Everything runs on the queue given at set-up (the session queue).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/upload/ReduvoDataSender.h"

namespace analytics {

class ReduvoPulseCBReportSender : public ReduvoDataSenderBase {
public:
    static constexpr const char* kIndexFileName = "ReduvoCBReportSenderIndex.info";

    // Creates the shared uploader once. Without remote configuration switched on it keeps no
    // index: reports are posted once, never stored.
    static void setupInstanceWithQueue(std::shared_ptr<plat::DispatchQueue> queue);
    // The shared uploader; made on a queue of its own when none was set up.
    static std::shared_ptr<ReduvoPulseCBReportSender> instance();
    // The shared uploader if one exists; never makes one.
    static std::shared_ptr<ReduvoPulseCBReportSender> existingInstance();
    static void cleanup();
    // "PulseCBReportDataData_<64-bit hash of the API key>_194".
    static std::string dataKey();
    // The configuration's report URL, or the default of the service addresses.
    static std::string reportUrl();

    ReduvoPulseCBReportSender(std::shared_ptr<plat::DispatchQueue> queue, bool withIndex);
    ~ReduvoPulseCBReportSender() override;

    // The invocation blocks of one send: stored, then posted together in one body.
    void sendPulseReportsData(const std::vector<std::string>& reports);
    // Reports stored and not yet acknowledged (tests, tools).
    size_t storedReportCount();

    void retransmitNotSentBlocks() override;
    void didCompleteAllTasks() override;
    void requestDidFail(IReduvoHttpAsyncTask& task, const ReduvoHTTPResponse& response) override;
    void requestDidCancel(IReduvoHttpAsyncTask& task, const ReduvoHTTPResponse& response) override;
    void requestSuccessful(IReduvoHttpAsyncTask& task, const ReduvoHTTPResponse& response) override;

private:
    void sendData(const std::optional<std::string>& body, const std::string& tag);

    std::unique_ptr<ReduvoDataSenderIndex> index_; // null without an index
    std::string dataKey_;
};

} // namespace analytics
