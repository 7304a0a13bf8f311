// crash_demo FOLDER MODE: enables the crash reporter with FOLDER as the program's home (the report
// lands in its caches folder), prints the report's path, then crashes by MODE: segv, abort,
// exception, fpe, overflow or two-threads. Read the report with crash_report.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

#include "Crashes.h"
#include "crash/ReduvoCrashReporter.h"

namespace {

constexpr const char* kUsage = "usage: crash_demo FOLDER segv|abort|exception|fpe|overflow|two-threads\n";

[[noreturn]] void throw_uncaught() {
    throw std::runtime_error("the demo threw and nobody caught it");
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fputs(kUsage, stderr);
        return 2;
    }
    const std::string mode = argv[2];
    const char* modes[] = {"segv", "abort", "exception", "fpe", "overflow", "two-threads"};
    bool known = false;
    for (const char* m : modes)
        known |= mode == m;
    if (!known) {
        fputs(kUsage, stderr);
        return 2;
    }
    mkdir(argv[1], 0755);
    char* folder = realpath(argv[1], nullptr);
    if (!folder) {
        fprintf(stderr, "crash_demo: cannot use folder '%s': %s\n", argv[1], strerror(errno));
        return 2;
    }
    setenv("PINGPONG_HOME", folder, 1);
    free(folder);

    crash::ReduvoCrashReporter reporter(
        "net.pingpong.crash_demo", "1", "1.0",
        crash::ReduvoCrashReporterConfig(crash::ReduvoCrashReporterConfig::SignalHandlerTypeBSD,
                                         crash::ReduvoCrashReporterConfig::SymbolicationStrategyAll));
    crash::ReporterError error;
    if (!reporter.enableCrashReporter(&error)) {
        fprintf(stderr, "crash_demo: cannot enable the crash reporter: %s\n", error.description.c_str());
        return 1;
    }
    printf("%s\n", reporter.crashReportPath().c_str());
    fflush(stdout);

    if (mode == "segv")
        return f1(0);
    if (mode == "abort")
        abort();
    if (mode == "exception")
        throw_uncaught();
    if (mode == "fpe")
        return divide_by(0);
    if (mode == "overflow")
        return recurse(0);
    crash_two_threads();
    return 0;
}
