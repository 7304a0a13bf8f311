#pragma once
// Where finished session reports go: the report uploader (upload/ReduvoDataSender), which
// stores each one as a block before it is posted. Called on the session queue.
#include <memory>
#include <string>

namespace analytics {

class ReduvoReportSender {
public:
    virtual ~ReduvoReportSender() = default;
    virtual void sendSessionsData(const std::string& body) = 0;
    virtual bool everSentReportSuccessfully() const = 0;

    // The process-wide sender: the one installed, else the report uploader (set up on a queue of
    // its own when the session controller has not set it up on the session queue).
    static std::shared_ptr<ReduvoReportSender> instance();
    static void setInstance(std::shared_ptr<ReduvoReportSender> sender); // null: the uploader again
};

} // namespace analytics
