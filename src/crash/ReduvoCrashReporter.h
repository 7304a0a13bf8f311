#pragma once
// The crash reporter as its users see it: built once, enabled at most once per process, it
// installs the crash handlers that write "live_report.rvcrash" when the process dies, and at a
// later start hands that report over and removes it. Enabling prepares everything the crash-time
// code needs (paths, the writer's facts, the image list, the thread-stopping signal), so that the
// handlers allocate nothing. Methods may be called from any thread.
#include <csignal>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

#include "crash/ReduvoCrashReporterConfig.h"
#include "crash/ReporterError.h"

namespace plat {
class Bundle;
}

namespace crash {

// Raised for the reporter's preconditions: no identifier for the process, callbacks set after
// enabling.
class ReduvoCrashReporterException : public std::runtime_error {
public:
    explicit ReduvoCrashReporterException(const std::string& reason) : std::runtime_error(reason) {}
    static constexpr const char* kName = "RVCrashReporterException";
};

// Called on the crashed thread after a report was written.
struct RVCrashReporterCallbacks {
    uint16_t version = 0; // must be 0
    void* context = nullptr;
    void (*handleSignal)(siginfo_t* info, ucontext_t* uap, void* context) = nullptr;
};

class ReduvoCrashReporter {
public:
    static constexpr const char* kCrashReportFileName = "live_report.rvcrash";
    static constexpr const char* kQueuedReportsFolder = "queued_reports";
    // Added to the name of a pending report larger than any report, which is set aside unread.
    static constexpr const char* kOversizedReportSuffix = ".oversized";
    // Our folder under the caches folder.
    static constexpr const char* kCrashReporterFolder = "net.pingpong.crashreporter";

    ReduvoCrashReporter(std::string applicationIdentifier, std::string appVersion,
                        std::optional<std::string> appMarketingVersion,
                        ReduvoCrashReporterConfig configuration);
    // From the bundle's identifier and versions; throws ReduvoCrashReporterException when neither
    // the bundle nor the process has a name.
    ReduvoCrashReporter(const plat::Bundle& bundle, ReduvoCrashReporterConfig configuration);
    // From the main bundle.
    explicit ReduvoCrashReporter(ReduvoCrashReporterConfig configuration = ReduvoCrashReporterConfig());

    static ReduvoCrashReporter& sharedReporter();

    bool hasPendingCrashReport() const;
    // The report's bytes. A file larger than any report (262144 bytes) is damage: it is set aside
    // (kOversizedReportSuffix), unread, and the answer is nullopt with EFBIG underlying.
    std::optional<std::vector<uint8_t>> loadPendingCrashReportData(ReporterError* error = nullptr) const;
    bool purgePendingCrashReport(ReporterError* error = nullptr);

    // Installs the crash handlers. Once per process: a second attempt, by any reporter, even after
    // a first that failed, answers code 3.
    bool enableCrashReporter(ReporterError* error = nullptr);
    bool enabled() const { return enabled_; }

    // A report of the running process, as bytes; the calling thread is the one marked crashed.
    std::optional<std::vector<uint8_t>> generateLiveReport(ReporterError* error = nullptr);
    // The same with another thread of this process marked crashed (its registers as it was stopped).
    std::optional<std::vector<uint8_t>> generateLiveReportWithThread(pid_t thread,
                                                                     ReporterError* error = nullptr);

    // Before enabling only.
    void setCrashCallbacks(const RVCrashReporterCallbacks& callbacks);

    const std::string& crashReportDirectory() const { return crashReportDirectory_; }
    std::string queuedCrashReportDirectory() const;
    std::string crashReportPath() const;
    const ReduvoCrashReporterConfig& configuration() const { return config_; }

private:
    std::optional<std::vector<uint8_t>> liveReport(pid_t thread, ReporterError* error);

    ReduvoCrashReporterConfig config_;
    bool enabled_ = false;
    std::string applicationIdentifier_;
    std::string applicationVersion_;
    std::optional<std::string> applicationMarketingVersion_;
    std::string crashReportDirectory_;
};

} // namespace crash
