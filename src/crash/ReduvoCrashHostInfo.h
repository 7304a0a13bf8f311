#pragma once
// The kernel's release as three numbers. The reporter reads it to choose the exception mask of the
// Mach exception server; on Linux it is the Linux kernel's release (uname), so the numbers are
// that kernel's, and the name keeps the one the crash reporter uses everywhere. Any thread.
#include <cstdint>
#include <optional>
#include <string_view>

namespace crash {

struct RVCrashHostInfoVersion {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t revision = 0;
};

class ReduvoCrashHostInfo {
public:
    // The running kernel's release; nullopt (and a logged line) when it cannot be read.
    static std::optional<ReduvoCrashHostInfo> currentHostInfo();
    // Parses "major.minor.revision"; a release of another form is logged and keeps what was parsed
    // (text after the revision, such as "-18-amd64", is the distribution's and ignored).
    explicit ReduvoCrashHostInfo(std::string_view release);

    RVCrashHostInfoVersion darwinVersion() const { return _darwinVersion; }

private:
    RVCrashHostInfoVersion _darwinVersion;
};

} // namespace crash
