#pragma once
// Where finished session reports go. The uploader hands each body on to the collection service;
// until one is installed, the default keeps them in a file of the agent folder, oldest first,
// from which an uploader takes them over. Called on the session queue.
#include <memory>
#include <string>
#include <vector>

namespace analytics {

class ReduvoReportSender {
public:
    virtual ~ReduvoReportSender() = default;
    virtual void sendSessionsData(const std::string& body) = 0;
    virtual bool everSentReportSuccessfully() const = 0;

    // The process-wide sender; the store of reports on disk unless another was installed.
    static std::shared_ptr<ReduvoReportSender> instance();
    static void setInstance(std::shared_ptr<ReduvoReportSender> sender); // null: the default again
};

// Keeps handed-on reports in "<agent folder>/.reduvoOutbox<API key hash>_194.archive", an
// archived array of data, written atomically.
class ReduvoReportStore : public ReduvoReportSender {
public:
    static constexpr size_t kMaxReports = 200; // the oldest go first beyond this

    void sendSessionsData(const std::string& body) override;
    bool everSentReportSuccessfully() const override { return false; }

    static std::string filePath();
    static std::vector<std::string> storedReports();
    static void setStoredReports(const std::vector<std::string>& reports);
};

} // namespace analytics
