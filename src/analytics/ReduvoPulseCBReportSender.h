#pragma once
// The uploader of callback reports, the report uploader's sibling: each report is stored as a
// block in its own index ("ReduvoCBReportSenderIndex.info") before it is posted
// ("application/octet-stream") to the callback-report URL of the stored configuration; a 2xx
// answer acknowledges it (its blocks go), anything else leaves it for a later pass, which runs
// after a success and when the network returns, at most 9 uploads at once, batches of at most
// 509,952 bytes. Each block lists the attempts it carries; an attempt already stored or
// acknowledged is never taken again, and the report manager asks which of its attempts are, so
// that an attempt reaches the service once. Uploads run on the queue given at set-up (the
// session queue); the questions about attempts are answered on any thread.
#include <map>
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
    // Drops the shared uploader, cancelling its running uploads or (with `cancel` false) leaving
    // them to finish, as the report uploader's cleanup does.
    static void cleanup(bool cancel = true);
    // "PulseCBReportDataData_<64-bit hash of the API key>_194".
    static std::string dataKey();
    // The configuration's report URL, or the default of the service addresses.
    static std::string reportUrl();

    ReduvoPulseCBReportSender(std::shared_ptr<plat::DispatchQueue> queue, bool withIndex);
    ~ReduvoPulseCBReportSender() override;

    // The invocation blocks of one send, each with the keys of the attempts it carries: stored,
    // then those stored posted together in one body. Answers the keys it took: carried by a
    // block stored now, or by one stored or acknowledged before (without an index, all of them,
    // posted once); the others could not be stored and stay with the caller.
    std::vector<std::string> sendPulseReportsData(const std::vector<std::string>& reports,
                                                  const std::vector<std::vector<std::string>>& attempts = {});
    enum class Held { No, Stored, Acknowledged };
    // For each attempt key: carried by a stored report, by an acknowledged one, or by none.
    // Without an index (callbacks switched off at set-up) nothing is held.
    std::map<std::string, Held> heldAttempts(const std::vector<std::string>& keys);
    // The acknowledged attempts are forgotten but those whose records the manager still keeps.
    void forgetAcknowledgedAttempts(const std::vector<std::string>& kept);
    // Reports stored and not yet acknowledged (tests, tools).
    size_t storedReportCount();
    // Writes what a failed index save left unrecorded; true when nothing is left.
    bool flushIndex();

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
