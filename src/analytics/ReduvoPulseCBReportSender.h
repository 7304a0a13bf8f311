#pragma once
// The uploader of callback reports: posts each report body ("application/octet-stream") to the
// callback-report URL of the stored configuration. One shared instance.
#include <memory>
#include <string>
#include <vector>

namespace analytics {

class ReduvoPulseCBReportSender {
public:
    static std::shared_ptr<ReduvoPulseCBReportSender> instance();
    static void cleanup();

    virtual ~ReduvoPulseCBReportSender() = default;
    // The invocation blocks of one send: they travel together in one body.
    void sendPulseReportsData(const std::vector<std::string>& reports);
    // The configuration's report URL, or the default of the service addresses.
    static std::string reportUrl();
};

} // namespace analytics
