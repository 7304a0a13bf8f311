#pragma once
// Where finished session reports go: the report uploader (upload/ReduvoDataSender), which
// stores each one as a block before it is posted and asks its delegate, a session, to wrap the
// stored reports into one request body. A report it cannot store is not posted either: the
// caller hears so and keeps it where it was. Called on the session queue.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/upload/ReduvoDataSenderDelegate.h"

namespace analytics {

class ReduvoReportSender {
public:
    // Stored: the uploader holds the report (stored now, or the same bytes stored or acknowledged
    // before). NotStored: it could not be written; the caller keeps it. Refused: it can never be
    // stored or sent (above the request limit).
    enum class HandOver { Stored, NotStored, Refused };

    virtual ~ReduvoReportSender() = default;
    virtual HandOver sendSessionsData(const std::string& body) = 0;
    virtual bool everSentReportSuccessfully() const = 0;
    virtual void setDataSenderDelegate(std::weak_ptr<ReduvoDataSenderDelegate> delegate) = 0;
    // Posts the reports stored earlier that no running upload carries.
    virtual void retransmitNotSentBlocks() = 0;

    // What the phone and the watch session do alike: `session` (when owned) becomes the delegate
    // that wraps the reports, then each report is handed over in order; one that fails (an
    // exception counts as NotStored) does not stop the next. The outcome of each, in order.
    std::vector<HandOver> sendReports(const std::weak_ptr<ReduvoDataSenderDelegate>& session,
                                      const std::vector<std::string>& reports);

    // The process-wide sender: the one installed, else the report uploader (set up on a queue of
    // its own when the session controller has not set it up on the session queue).
    static std::shared_ptr<ReduvoReportSender> instance();
    static void setInstance(std::shared_ptr<ReduvoReportSender> sender); // null: the uploader again
};

// A session as the uploader's delegate: the request body is the session's envelope around the
// stored reports; when none can be built (no device identifier) that is logged and nothing goes.
class ReduvoSessionReportDelegate : public ReduvoDataSenderDelegate {
public:
    virtual std::optional<std::string> dataForSessions(const std::vector<std::string>& bodies) = 0;
    std::optional<std::string> dataForSending(const std::vector<std::string>& payloads) final;
};

} // namespace analytics
