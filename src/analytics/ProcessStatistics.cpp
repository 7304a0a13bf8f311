/*
 * Measures the load of the process's threads and the machine's memory by parsing Linux proc text.
 * processCpuLoad walks a task folder and has readThread fill a ThreadTimes per thread, with Read
 * telling a thread that ended from one that could not be read. The four vm functions go through
 * readVm, which hands the file's text to parseVmStatistics. The file is read anew on each call, so
 * two figures fetched in turn come from different snapshots.
 */
#include "analytics/ProcessStatistics.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "analytics/ReduvoUtil.h"

namespace analytics {
namespace {

constexpr const char* kVmFailure = "Failed to fetch vm statistics";
// The full-scale usage of one thread, as the reports count it.
constexpr double kFullScaleUsage = 1000.0;

enum class Read { Ok, Gone, Failed };

// utime + stime and start time (both in clock ticks) and the state letter of one thread.
struct ThreadTimes {
    unsigned long long cpuTicks = 0, startTicks = 0;
    char state = '?';
};

// Adds to out.cpuTicks, so it needs a fresh ThreadTimes; Ok comes only once field 22 has been
// read.
Read readThread(const std::string& path, ThreadTimes& out) {
    std::ifstream in(path);
    // A thread may end after the folder was listed, and its missing file is then no error.
    if (!in)
        return errno == ENOENT || errno == ESRCH ? Read::Gone : Read::Failed;
    std::string line;
    if (!std::getline(in, line))
        return Read::Gone; // the thread ended between listing and reading
    // The name (field 2) may hold spaces and parentheses: the fields after it follow the last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return Read::Failed;
    // From "7 (a b) S 1 ..." this leaves " S 1 ...", so the first field read is number 3.
    std::istringstream fields(line.substr(close + 1));
    std::string f;
    // Fields 3 (state) onwards; utime is field 14, stime 15, starttime 22.
    for (int index = 3; index <= 22 && fields >> f; ++index) {
        if (index == 3)
            out.state = f.empty() ? '?' : f[0];
        else if (index == 14 || index == 15)
            out.cpuTicks += std::strtoull(f.c_str(), nullptr, 10);
        else if (index == 22) {
            out.startTicks = std::strtoull(f.c_str(), nullptr, 10);
            return Read::Ok;
        }
    }
    return Read::Failed;
}

// -1 marks a failed read, which processCpuLoad tests as a negative uptime.
double uptimeSeconds() {
    std::ifstream in("/proc/uptime");
    double up = -1;
    in >> up;
    return in ? up : -1;
}

std::optional<VmStatistics> readVm(const char* path) {
    std::ifstream in(path);
    std::optional<VmStatistics> stats;
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        stats = parseVmStatistics(text.str());
    }
    if (!stats)
        ReduvoUtil::log(2, "%s", kVmFailure);
    return stats;
}

} // namespace

// The sum has no common cap, so two fully busy threads give 200.
float processCpuLoad(const char* taskFolder) {
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    const double uptime = uptimeSeconds();
    DIR* dir = ::opendir(taskFolder);
    if (!dir || ticksPerSecond <= 0 || uptime < 0) {
        if (dir)
            ::closedir(dir);
        return -1.0f;
    }
    double usage = 0;
    bool failed = false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        ThreadTimes t;
        const Read r = readThread(std::string(taskFolder) + "/" + std::string(name) + "/stat", t);
        if (r == Read::Gone)
            continue;
        // A sum without this thread would pass for a lower load, so the whole result is given up.
        if (r == Read::Failed) {
            failed = true;
            break;
        }
        if (t.state == 'I') // idle threads do not count
            continue;
        // With uptime 1000, 100 ticks per second, startTicks 90000 and cpuTicks 2500, alive is
        // 100, busy 25 and the share 0.25, which adds 25 percent.
        const double alive = uptime - static_cast<double>(t.startTicks) / static_cast<double>(ticksPerSecond);
        const double busy = static_cast<double>(t.cpuTicks) / static_cast<double>(ticksPerSecond);
        // A thread started after the uptime was read can have no positive lifetime to divide by.
        double share = alive > 0 ? busy / alive : 0;
        if (share > 1)
            share = 1;
        // Whole units of the full scale, as the scheduler reports them.
        usage += static_cast<double>(static_cast<int>(share * kFullScaleUsage)) / kFullScaleUsage * 100.0;
    }
    ::closedir(dir);
    return failed ? -1.0f : static_cast<float>(usage);
}

std::optional<VmStatistics> parseVmStatistics(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    std::optional<uint64_t> total, free, active, inactive;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string key = line.substr(0, colon);
        // The whole text before the colon must match, so "Active(anon)" is not taken for "Active".
        std::optional<uint64_t>* slot = key == "MemTotal"   ? &total
                                        : key == "MemFree"  ? &free
                                        : key == "Active"   ? &active
                                        : key == "Inactive" ? &inactive
                                                            : nullptr;
        if (!slot)
            continue;
        const char* digits = line.c_str() + colon + 1;
        char* end = nullptr;
        // strtoull sets errno on overflow but does not clear it on success.
        errno = 0;
        const unsigned long long kib = std::strtoull(digits, &end, 10);
        // The figure is in units of 1024 bytes and must not wrap when multiplied; one bad line
        // among the four wanted keys fails the whole text.
        if (end == digits || errno == ERANGE || kib > UINT64_MAX / 1024)
            return std::nullopt;
        *slot = static_cast<uint64_t>(kib) * 1024;
    }
    if (!total || !free || !active || !inactive)
        return std::nullopt;
    VmStatistics s;
    s.freeBytes = *free;
    s.activeBytes = *active;
    s.inactiveBytes = *inactive;
    const uint64_t counted = *free + *active + *inactive;
    // A total of 8000 with 1000 free, 3000 active and 2000 inactive leaves 2000; parts that exceed
    // the total give 0, since the unsigned difference would wrap.
    s.wiredBytes = *total > counted ? *total - counted : 0;
    return s;
}

uint64_t vmFreeBytes(const char* meminfo) {
    const auto s = readVm(meminfo);
    return s ? s->freeBytes : 0;
}
uint64_t vmActiveBytes(const char* meminfo) {
    const auto s = readVm(meminfo);
    return s ? s->activeBytes : 0;
}
uint64_t vmInactiveBytes(const char* meminfo) {
    const auto s = readVm(meminfo);
    return s ? s->inactiveBytes : 0;
}
uint64_t vmWiredBytes(const char* meminfo) {
    const auto s = readVm(meminfo);
    return s ? s->wiredBytes : 0;
}

} // namespace analytics
