#pragma once
// A crash report file decoded into its sections. Any bytes may come in: a file that is not a
// complete report of this format is refused with an error of the reporter's domain (code 2),
// never a crash.
#include "crash/CrashReportInfo.h"
#include "crash/ReporterError.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace crash {

class ReduvoCrashReport {
public:
    // nullptr and *error (when given) for a file that cannot be decoded.
    static std::unique_ptr<ReduvoCrashReport> initWithData(std::span<const uint8_t> data,
                                                           ReporterError* error);

    const ReduvoCrashReportSystemInfo& systemInfo() const { return *systemInfo_; }
    bool hasMachineInfo() const { return machineInfo_.has_value(); }
    const ReduvoCrashReportMachineInfo* machineInfo() const {
        return machineInfo_ ? &*machineInfo_ : nullptr;
    }
    const ReduvoCrashReportApplicationInfo& applicationInfo() const { return *applicationInfo_; }
    bool hasProcessInfo() const { return processInfo_.has_value(); }
    const ReduvoCrashReportProcessInfo* processInfo() const {
        return processInfo_ ? &*processInfo_ : nullptr;
    }
    const ReduvoCrashReportSignalInfo& signalInfo() const { return *signalInfo_; }
    const ReduvoCrashReportMachExceptionInfo* machExceptionInfo() const {
        return machExceptionInfo_ ? &*machExceptionInfo_ : nullptr;
    }
    const std::vector<ReduvoCrashReportThreadInfo>& threads() const { return threads_; }
    const std::vector<ReduvoCrashReportBinaryImageInfo>& images() const { return images_; }
    bool hasExceptionInfo() const { return exceptionInfo_.has_value(); }
    const ReduvoCrashReportExceptionInfo* exceptionInfo() const {
        return exceptionInfo_ ? &*exceptionInfo_ : nullptr;
    }
    const std::optional<std::array<uint8_t, 16>>& uuidRef() const { return uuid_; }
    // Threads the process had that the report leaves out (too many, or too large to fit).
    uint32_t omittedThreadCount() const { return omittedThreadCount_; }

    // The first image whose [base, base + size) holds the address, or nullptr.
    const ReduvoCrashReportBinaryImageInfo* imageForAddress(uint64_t address) const;

private:
    ReduvoCrashReport() = default;
    friend struct ReportDecoder;

    std::optional<ReduvoCrashReportSystemInfo> systemInfo_;
    std::optional<ReduvoCrashReportMachineInfo> machineInfo_;
    std::optional<ReduvoCrashReportApplicationInfo> applicationInfo_;
    std::optional<ReduvoCrashReportProcessInfo> processInfo_;
    std::optional<ReduvoCrashReportSignalInfo> signalInfo_;
    std::optional<ReduvoCrashReportMachExceptionInfo> machExceptionInfo_;
    std::vector<ReduvoCrashReportThreadInfo> threads_;
    std::vector<ReduvoCrashReportBinaryImageInfo> images_;
    std::optional<ReduvoCrashReportExceptionInfo> exceptionInfo_;
    std::optional<std::array<uint8_t, 16>> uuid_;
    uint32_t omittedThreadCount_ = 0;
};

} // namespace crash
