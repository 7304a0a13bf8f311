#pragma once
// Errors of the crash reporter's objects (enabling, live reports, decoding), as opposed to the
// error codes of the crash-time code (Error.h).
#include <string>

namespace crash {

inline constexpr const char* kReporterErrorDomain = "RVCrashReporterErrorDomain";
inline constexpr const char* kPosixErrorDomain = "NSPOSIXErrorDomain";

enum ReporterErrorCode : int {
    RVCrashReporterErrorUnknown = 0,
    RVCrashReporterErrorOperatingSystem = 1,
    RVCrashReporterErrorCrashReportInvalid = 2,
    RVCrashReporterErrorResourceBusy = 3,
};

struct ReporterError {
    std::string domain = kReporterErrorDomain;
    int code = RVCrashReporterErrorUnknown;
    std::string description;
    // The lower error this one stems from, when there is one (e.g. the POSIX domain with errno).
    std::string underlyingDomain;
    int underlyingCode = 0;
};

} // namespace crash
