#pragma once
// Renders a decoded crash report as the plain-text crash log layout that people and symbolication
// tools read. Any thread.
#include "crash/ReduvoCrashReport.h"

#include <cstdint>
#include <optional>
#include <string>

namespace crash {

// The one operation of every report formatter.
class ReduvoCrashReportFormatter {
public:
    virtual ~ReduvoCrashReportFormatter() = default;
    virtual std::optional<std::string> formatReport(const ReduvoCrashReport& report,
                                                    ReporterError* error) const = 0;
};

class ReduvoCrashReportTextFormatter : public ReduvoCrashReportFormatter {
public:
    // The layout is the same for every text format; the output is always UTF-8.
    explicit ReduvoCrashReportTextFormatter(int textFormat = 0) : textFormat_(textFormat) {}

    std::optional<std::string> formatReport(const ReduvoCrashReport& report,
                                            ReporterError* error) const override;

    static std::string stringValueForCrashReport(const ReduvoCrashReport& report, int textFormat);
    static std::string formatStackFrame(const ReduvoCrashReportStackFrameInfo& frame, int64_t frameIndex,
                                        const ReduvoCrashReport& report, bool lp64);

private:
    int textFormat_;
};

} // namespace crash
