#pragma once
// Runs a program that links the crash reporter in a folder of its own and collects how it ended
// and the report it left: the program prints the report's path as its first line on stdout.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crash/ReduvoCrashReport.h"

namespace crashtest {

struct ChildRun {
    std::string folder; // the child's working folder; its home is folder + "/home"
    int termsig = 0;
    int exitStatus = -1;   // when it exited instead
    bool timedOut = false; // it had not ended within the run's bound, and was killed
    int64_t endedNs = 0;   // CLOCK_MONOTONIC as its end was seen
    std::string reportPath;
    std::unique_ptr<crash::ReduvoCrashReport> report;
    crash::ReporterError error;
};

// Runs `program` with its home folder and `args`; with `core`, lets the kernel write a core file
// into the folder. `asanOptions` are added to AddressSanitizer's, where it runs. A child that has
// not ended `boundSeconds` after it started is killed (SIGKILL) and marked timed out.
ChildRun runChild(const char* program, const std::vector<std::string>& args, bool core = false,
                  const std::string& asanOptions = "", int boundSeconds = 120);

// The whole file; empty when it cannot be read.
std::string readAll(const std::string& path);

// The thread the report marks crashed, or null.
const crash::ReduvoCrashReportThreadInfo* crashedThread(const crash::ReduvoCrashReport& report);

} // namespace crashtest
