// crash_demo FOLDER MODE [ARGS]: enables the crash reporter with FOLDER as the program's home (the
// report lands in its caches folder), prints the report's path, then crashes by MODE: segv, abort,
// exception, fpe, overflow, two-threads, two-exceptions (two threads throw uncaught exceptions at
// once), dlopen (inside a library opened after enabling), late-libraries (inside the 70th library
// opened after enabling), reloaded (inside a library loaded where another, open at enabling, was
// closed), reloaded-storm (the same while three threads open and close other libraries),
// no-eh-frame-hdr (inside a library linked without .eh_frame_hdr), debug-frame (inside one
// built without unwind tables but with debugging information), small-stack and
// small-stack-overflow (on a thread of a 16 KiB stack), threads-exit (the newest of 300 threads
// calls exit as the report begins) or `blocked-exit CALL WHEN [no-seccomp]` (a thread that blocks
// every signal ends the process by CALL, exit, _exit or exit_group, when the report is `started`
// or `writing`, or WHEN milliseconds after the report began; with no-seccomp the process first denies
// itself kernel system-call filters). Read the report with crash_report.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Crashes.h"
#include "crash/ReduvoCrashReporter.h"
#include "platform/Paths.h"

namespace {

constexpr const char* kUsage =
    "usage: crash_demo FOLDER segv|abort|exception|fpe|overflow|two-threads|two-exceptions|dlopen|\n"
    "                         late-libraries|reloaded|reloaded-storm|no-eh-frame-hdr|debug-frame|\n"
    "                         small-stack|small-stack-overflow|threads-exit\n"
    "       crash_demo FOLDER blocked-exit exit|_exit|exit_group started|writing|MILLISECONDS\n"
    "                         [no-seccomp]\n";

// The demo's libraries lie beside the program.
std::string moduleBesideProgram(const char* name = "crash_demo_module.so") {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string self(path, n > 0 ? static_cast<size_t>(n) : 0);
    return self.substr(0, self.rfind('/') + 1) + name;
}

int refuse(const std::string& why) {
    fprintf(stderr, "crash_demo: %s\n%s", why.c_str(), kUsage);
    return 2;
}

int indexOf(const char* word, std::initializer_list<const char*> words) {
    int i = 0;
    for (const char* w : words) {
        if (strcmp(word, w) == 0)
            return i;
        ++i;
    }
    return -1;
}

// Every later seccomp() call fails, as on a kernel or in a container without system-call filters.
bool denySeccomp() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_seccomp, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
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
    if (argc < 3)
        return refuse("wants a folder and a way to crash");
    const std::string mode = argv[2];
    const int simple =
        indexOf(argv[2], {"segv", "abort", "exception", "fpe", "overflow", "two-threads", "two-exceptions",
                          "dlopen", "late-libraries", "reloaded", "reloaded-storm", "no-eh-frame-hdr",
                          "debug-frame", "small-stack", "small-stack-overflow", "threads-exit"});
    int exitCall = -1, exitWhen = -1, exitDelayMs = 0;
    bool noSeccomp = false;
    if (mode == "blocked-exit" && (argc == 5 || argc == 6)) {
        exitCall = indexOf(argv[3], {"exit", "_exit", "exit_group"});
        exitWhen = indexOf(argv[4], {"started", "writing"});
        const std::string when = argv[4];
        if (exitWhen < 0 && !when.empty() && when.size() <= 6 &&
            when.find_first_not_of("0123456789") == std::string::npos) {
            exitWhen = 2;
            exitDelayMs = std::stoi(when);
        }
        noSeccomp = argc == 6 && strcmp(argv[5], "no-seccomp") == 0;
    }
    const bool blockedExit = exitCall >= 0 && exitWhen >= 0 && (argc == 5 || noSeccomp);
    if (simple < 0 && mode != "blocked-exit")
        return refuse("no way to crash named '" + mode + "'");
    if (!(simple >= 0 && argc == 3) && !blockedExit)
        return refuse("wrong arguments for '" + mode + "'");
    if (noSeccomp && !denySeccomp()) {
        fprintf(stderr, "crash_demo: cannot deny system-call filters: %s\n", strerror(errno));
        return 1;
    }
    // The reports hold the crashed process's memory: the folder is private, whatever the umask.
    plat::Paths::createDirectories(argv[1]);
    char* folder = realpath(argv[1], nullptr);
    if (!folder) {
        fprintf(stderr, "crash_demo: cannot use folder '%s': %s\n", argv[1], strerror(errno));
        return 2;
    }
    setenv("PINGPONG_HOME", folder, 1);
    const std::string home = folder;
    free(folder);

    // Open when the reporter is enabled, so that its image list holds it; closed before the crash.
    void* first = nullptr;
    const bool reloaded = mode == "reloaded" || mode == "reloaded-storm";
    if (reloaded && (first = open_demo_library(moduleBesideProgram().c_str())) == nullptr)
        return 1;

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
    if (mode == "late-libraries")
        return crash_in_late_libraries(moduleBesideProgram().c_str(), home.c_str(), 70);
    if (reloaded)
        return crash_in_reloaded_library(first, moduleBesideProgram().c_str(),
                                         moduleBesideProgram("crash_demo_module_b.so").c_str(), home.c_str(),
                                         mode == "reloaded-storm" ? 3 : 0);
    if (mode == "no-eh-frame-hdr")
        return crash_in_opened_library(moduleBesideProgram("crash_demo_module_nohdr.so").c_str());
    if (mode == "debug-frame")
        return crash_in_opened_library(moduleBesideProgram("crash_demo_module_debug_frame.so").c_str());
    if (mode == "small-stack" || mode == "small-stack-overflow") {
        crash_on_small_stack(mode == "small-stack-overflow");
        return 1;
    }
    if (mode == "threads-exit") {
        crash_while_newest_thread_exits(reporter.crashReportDirectory().c_str(), 300);
        return 1;
    }
    if (blockedExit) {
        crash_while_blocked_thread_exits(reporter.crashReportDirectory().c_str(), exitCall, exitWhen,
                                         exitDelayMs);
        return 1;
    }
    crash_two_threads();
    return 0;
}
