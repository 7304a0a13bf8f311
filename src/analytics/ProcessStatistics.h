#pragma once
// What the reports say about the running process and the machine's memory, read from /proc.
// The CPU load sums, over the process's threads, each thread's share of one processor (its
// user and system time over its lifetime) on a full scale of 1000, given in percent. The four
// memory figures split MemTotal of /proc/meminfo: free, active and inactive as the kernel counts
// them, and "wired" as everything else (kernel, slab, page tables, unevictable pages), which
// cannot be paged out. Any thread; no state.
#include <cstdint>
#include <optional>
#include <string>

namespace analytics {

inline constexpr const char* kProcTaskFolder = "/proc/self/task";
inline constexpr const char* kMeminfoPath = "/proc/meminfo";

// -1.0 when the thread list or a live thread's statistics cannot be read.
float processCpuLoad(const char* taskFolder = kProcTaskFolder);

struct VmStatistics {
    uint64_t freeBytes = 0, activeBytes = 0, inactiveBytes = 0, wiredBytes = 0;
};
// nullopt when the text lacks MemTotal, MemFree, Active or Inactive.
std::optional<VmStatistics> parseVmStatistics(const std::string& meminfoText);

// Bytes; 0 (and "Failed to fetch vm statistics" at log level 2) when the file cannot be read.
uint64_t vmFreeBytes(const char* meminfo = kMeminfoPath);
uint64_t vmActiveBytes(const char* meminfo = kMeminfoPath);
uint64_t vmInactiveBytes(const char* meminfo = kMeminfoPath);
uint64_t vmWiredBytes(const char* meminfo = kMeminfoPath);

} // namespace analytics
