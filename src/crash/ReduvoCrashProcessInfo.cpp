/*
 * Gathers a process's facts from text files under /proc. A readable stat file that parses is
 * essential, and without it the result is nullopt; the boot time and the status file only add to
 * the result, so without them the start time stays 0 or the process counts as untraced. Nothing is
 * cached, so each call reads the files anew.
 */
#include "crash/ReduvoCrashProcessInfo.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "crash/AsyncProcFile.h"
#include "platform/Paths.h"

namespace crash {

std::string ReduvoCrashProcessInfo::validUtf8Prefix(const char* bytes, size_t size) {
    return std::string(bytes, rvcrash_async_utf8_prefix(bytes, size));
}

int64_t ReduvoCrashProcessInfo::bootTime() {
    std::string stat;
    uint64_t seconds = 0;
    if (!plat::Paths::readFile("/proc/stat", stat) ||
        !rvcrash_async_status_number(stat.c_str(), "btime", 10, &seconds))
        return 0;
    return static_cast<int64_t>(seconds);
}

std::optional<ReduvoCrashProcessInfo> ReduvoCrashProcessInfo::currentProcessInfo() {
    return initWithProcessID(getpid());
}

std::optional<ReduvoCrashProcessInfo> ReduvoCrashProcessInfo::initWithProcessID(pid_t processID) {
    const std::string base = "/proc/" + std::to_string(processID);
    std::string stat;
    if (processID <= 0 || !plat::Paths::readFile(base + "/stat", stat))
        return std::nullopt;
    rvcrash_proc_stat fields;
    if (!rvcrash_async_parse_stat(stat.data(), stat.size(), &fields))
        return std::nullopt;
    ReduvoCrashProcessInfo info;
    info.processID_ = processID;
    const std::string name = validUtf8Prefix(fields.name, fields.name_length);
    if (!name.empty())
        info.processName_ = name;
    info.parentProcessID_ = fields.parent;
    const long hz = sysconf(_SC_CLK_TCK);
    // The start is counted in clock ticks after boot. With 100 ticks a second, boot at 1700000000
    // and 12345 ticks, 12345 / 100 adds 123 seconds and the remaining 45 ticks become 450000
    // microseconds.
    if (const int64_t boot = bootTime(); hz > 0 && boot > 0) {
        const auto per_second = static_cast<uint64_t>(hz);
        info.startTime_.seconds = boot + static_cast<int64_t>(fields.start_ticks / per_second);
        info.startTime_.microseconds =
            static_cast<int32_t>((fields.start_ticks % per_second) * 1000000 / per_second);
    }
    std::string status;
    uint64_t tracer = 0;
    info.traced_ = plat::Paths::readFile(base + "/status", status) &&
                   rvcrash_async_status_number(status.c_str(), "TracerPid", 10, &tracer) && tracer != 0;
    return info;
}

} // namespace crash
