// libFuzzer target: any bytes through the report decoder and, when they decode, the text formatter.
#include "crash/ReduvoCrashReport.h"
#include "crash/ReduvoCrashReportTextFormatter.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crash::ReporterError error;
    auto report = crash::ReduvoCrashReport::initWithData(std::span<const uint8_t>(data, size), &error);
    if (report != nullptr)
        (void)crash::ReduvoCrashReportTextFormatter::stringValueForCrashReport(*report, 0);
    return 0;
}
