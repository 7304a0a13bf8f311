#pragma once
// Facts about a process from the kernel's record of it (/proc/<pid>/stat and status): its name,
// parent, start time and whether a debugger traces it. Read at enable time, never at crash time.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace crash {

class ReduvoCrashProcessInfo {
public:
    struct StartTime {
        int64_t seconds = 0; // since 1970
        int32_t microseconds = 0;
    };

    static std::optional<ReduvoCrashProcessInfo> currentProcessInfo();
    // nullopt when the kernel has no readable record of the process.
    static std::optional<ReduvoCrashProcessInfo> initWithProcessID(pid_t processID);

    pid_t processID() const { return processID_; }
    const std::optional<std::string>& processName() const { return processName_; } // none when empty
    pid_t parentProcessID() const { return parentProcessID_; }
    bool isTraced() const { return traced_; }
    StartTime startTime() const { return startTime_; }

    // When the machine started, in seconds since 1970; 0 when unknown.
    static int64_t bootTime();

    // The longest prefix of `bytes` that is valid UTF-8, ending at the first NUL. A leading
    // byte-order mark counts as valid.
    static std::string validUtf8Prefix(const char* bytes, size_t size);

private:
    pid_t processID_ = 0;
    std::optional<std::string> processName_;
    pid_t parentProcessID_ = 0;
    StartTime startTime_;
    bool traced_ = false;
};

} // namespace crash
