#include "crash/ReduvoCrashProcessInfo.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/Paths.h"

namespace crash {

std::string ReduvoCrashProcessInfo::validUtf8Prefix(const char* bytes, size_t size) {
    size_t valid = 0;
    size_t at = 0;
    while (at < size && bytes[at] != '\0') {
        const auto lead = static_cast<uint8_t>(bytes[at]);
        size_t follow;
        if (lead < 0x80)
            follow = 0;
        else if ((lead & 0xe0) == 0xc0)
            follow = 1;
        else if ((lead & 0xf0) == 0xe0)
            follow = 2;
        else if ((lead & 0xf8) == 0xf0)
            follow = 3;
        else
            break;
        if (at + follow >= size && follow > 0)
            break;
        bool ok = true;
        for (size_t i = 1; i <= follow && ok; ++i)
            ok = (static_cast<uint8_t>(bytes[at + i]) & 0xc0) == 0x80;
        if (!ok)
            break;
        at += follow + 1;
        valid = at;
    }
    return std::string(bytes, valid);
}

std::optional<ReduvoCrashProcessInfo> ReduvoCrashProcessInfo::currentProcessInfo() {
    return initWithProcessID(getpid());
}

std::optional<ReduvoCrashProcessInfo> ReduvoCrashProcessInfo::initWithProcessID(pid_t processID) {
    const std::string base = "/proc/" + std::to_string(processID);
    std::string stat;
    if (processID <= 0 || !plat::Paths::readFile(base + "/stat", stat))
        return std::nullopt;
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses, so the fields after
    // it count from the last ')'.
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::nullopt;
    ReduvoCrashProcessInfo info;
    info.processID_ = processID;
    const std::string name = validUtf8Prefix(stat.data() + open + 1, close - open - 1);
    if (!name.empty())
        info.processName_ = name;
    // Fields from 3 on: state (3), ppid (4), ..., starttime (22) in clock ticks since boot.
    const char* p = stat.c_str() + close + 1;
    unsigned long long ticks = 0;
    for (int field = 3; *p && field <= 22; ++field) {
        while (*p == ' ')
            ++p;
        if (field == 4)
            info.parentProcessID_ = static_cast<pid_t>(strtol(p, nullptr, 10));
        if (field == 22)
            ticks = strtoull(p, nullptr, 10);
        while (*p && *p != ' ')
            ++p;
    }
    std::string boot;
    const long hz = sysconf(_SC_CLK_TCK);
    if (hz > 0 && plat::Paths::readFile("/proc/stat", boot)) {
        const size_t at = boot.find("\nbtime ");
        if (at != std::string::npos) {
            const auto per_second = static_cast<unsigned long long>(hz);
            info.startTime_.seconds =
                strtoll(boot.c_str() + at + 7, nullptr, 10) + static_cast<int64_t>(ticks / per_second);
            info.startTime_.microseconds = static_cast<int32_t>((ticks % per_second) * 1000000 / per_second);
        }
    }
    std::string status;
    if (plat::Paths::readFile(base + "/status", status)) {
        const size_t at = status.find("\nTracerPid:");
        info.traced_ = at != std::string::npos && strtol(status.c_str() + at + 11, nullptr, 10) != 0;
    }
    return info;
}

} // namespace crash
