// crash_demo FOLDER MODE: enables the crash reporter with FOLDER as the program's home (the report
// lands in its caches folder), prints the report's path, then crashes by MODE: segv, abort,
// exception, fpe, overflow, two-threads, two-exceptions (two threads throw uncaught exceptions at
// once) or dlopen (inside a library opened after enabling). Read the report with crash_report.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "Crashes.h"
#include "crash/ReduvoCrashReporter.h"
#include "platform/Paths.h"

namespace {

constexpr const char* kUsage =
    "usage: crash_demo FOLDER segv|abort|exception|fpe|overflow|two-threads|two-exceptions|dlopen\n";

// The demo's library lies beside the program.
std::string moduleBesideProgram() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string self(path, n > 0 ? static_cast<size_t>(n) : 0);
    return self.substr(0, self.rfind('/') + 1) + "crash_demo_module.so";
}

int refuse(const std::string& why) {
    fprintf(stderr, "crash_demo: %s\n%s", why.c_str(), kUsage);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (a.size() > 1 && a[0] == '-')
            return refuse("unknown option '" + a + "'");
    }
    if (argc != 3)
        return refuse("wants a folder and a way to crash");
    const std::string mode = argv[2];
    const char* modes[] = {"segv",     "abort",       "exception",      "fpe",
                           "overflow", "two-threads", "two-exceptions", "dlopen"};
    bool known = false;
    for (const char* m : modes)
        known |= mode == m;
    if (!known)
        return refuse("no way to crash named '" + mode + "'");
    // The reports hold the crashed process's memory: the folder is private, whatever the umask.
    plat::Paths::createDirectories(argv[1]);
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
    if (mode == "two-exceptions") {
        throw_on_two_threads();
        return 0;
    }
    if (mode == "dlopen")
        return crash_in_opened_library(moduleBesideProgram().c_str());
    crash_two_threads();
    return 0;
}
