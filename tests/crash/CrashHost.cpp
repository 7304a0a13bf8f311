// crash_host FOLDER MODE [ARGS]: a small program that links the crash reporter the way a program
// of its users does, and does one of the things such a program may do; the tests run it and look
// at how it ended and what it left in FOLDER. The reporter, where enabled, keeps its report under
// FOLDER (the report's path is printed on stdout); what a crash callback saw goes to
// FOLDER/callback.txt.
//   exit-on-altstack main|thread linked|enabled
//       a SIGUSR1 handler on the alternate signal stack calls exit(5), on the main thread or a
//       std::thread, with the reporter only linked in or enabled
//   crash main|thread
//       a NULL store on the main thread or a std::thread
//   callback fork-exit|spawn|fork-exec|second-crash [blocked]
//       the crash callback forks a child that calls exit(0), or starts FOLDER's helper (this
//       program in `helper` mode) by posix_spawn or fork and execv; with `blocked`, another
//       thread blocks every signal meanwhile. With second-crash another thread crashes while the
//       callback runs, and the callback goes on until that thread waits (in the kernel, for a
//       futex) or 10 s have passed; "callback-ended" in FOLDER/callback.txt says it returned
//   filter kill-seccomp|private-worker [blocked]
//       crashes under a system-call filter of the program's own: one that kills the process on
//       seccomp(), or one that a worker thread alone runs under
//   inside-exit [callback|blocked|allocating]
//       the main thread is inside exit(), in an exit handler the program registered before
//       enabling the reporter, when another thread crashes; with `callback` it leaves that handler
//       only once the crash callback runs, which works for 300 ms (wall clock) and then writes
//       "main-ended" or "main-held" and "globals standing" or "globals destroyed" (a global
//       object's destructor ran) to FOLDER/callback.txt; with `blocked` it also blocks every
//       signal. With `allocating`, the handler allocates and frees blocks until the callback
//       runs, and the callback allocates, writes a file of its own through stdio and writes
//       "allocated MS" (how long that took) and "main-ended" or "main-held"
//   rt-signal before|after
//       the program handles SIGRTMAX-1 itself, from before enabling the reporter or from after
//       it; it sends itself the signal six times (each arrival is a line "rt-signal" in
//       FOLDER/callback.txt), then crashes on the main thread while a worker waits
//   rt-signal sigwait-all|sigwait-one
//       after enabling the reporter the program blocks every real-time signal, or SIGRTMAX-1
//       alone, and takes them on a thread of its own with sigwaitinfo (each one taken is a line
//       "rt-sigwait" in FOLDER/callback.txt); then it crashes on the main thread
//   rt-signal sigwait-main
//       after enabling the reporter and starting a worker, the main thread alone blocks every
//       real-time signal and takes them with sigwaitinfo (lines "rt-sigwait" as above); the worker,
//       which blocks none, crashes once the main thread waits
//   long-callback-exit [filter]
//       a worker crashes; the crash callback works until the main thread has called exit(0), which
//       it does as the callback begins, and 300 ms more (by the wall clock), and then writes
//       "callback-ended" and "globals standing" or "globals destroyed" (a global object's
//       destructor ran) to FOLDER/callback.txt; with `filter`, under the host's permissive filter
//       put before enabling
//   hung-callback [exit] [filter] [no-timer]
//       a worker crashes and the crash callback never returns; with `exit`, the main thread calls
//       exit(0) as the callback begins; `filter` as above; with `no-timer`, under a host's filter
//       put before enabling that refuses timer_create (EPERM)
//   driver-mask segv|abort
//       a thread that blocks every signal but SIGSEGV, SIGSYS and the C library's own two (as a
//       graphics driver's worker threads do) crashes by a NULL store or abort(), while the main
//       thread and four workers wait
//   trap CALL handler|no-handler
//       under the host's filter, put on every thread after enabling, that traps (SECCOMP_RET_TRAP)
//       the system call CALL (tgkill, rt_tgsigqueueinfo or getdents64): with `handler`, a SIGSYS
//       handler on the alternate stack makes the call for the program from a place the filter
//       lets through, as sandboxes that broker calls do; then the main thread crashes while two
//       workers wait
//   blocked-busy
//       a thread that blocks every signal computes without end; the main thread crashes, and
//       writes the moment of its crash (CLOCK_MONOTONIC, ns) to FOLDER/crash-time just before
//   callback-blocked-exit
//       with a crash callback, a thread that blocks every signal calls _exit(0) 0.5 ms (wall
//       clock) after the main thread's crash
//   forked-crash
//       the program starts four threads through pthread_create, then forks; the child, which has
//       one thread, crashes, and the program ends as the child did
//   helper
//       creates FOLDER/helper-ran and exits 0
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "LingeringThread.h"
#include "crash/ReduvoCrashReporter.h"

extern char** environ;

namespace {

// What the crash callback and the exit handler use is made before anything can run them, in
// storage that exit() does not destroy: the process may be inside exit() when they run.
enum class CallbackMode { None, ForkExit, Spawn, ForkExec, WatchMain, Allocate, SecondCrash, Long, Hung };
std::string g_folder;
CallbackMode g_callbackMode = CallbackMode::None;
char g_callbackFile[4096];
char g_reportPath[4096];
char g_self[4096];
char g_helperFolder[4096];
pid_t g_mainTid = 0;
std::atomic<bool> g_go{false};
std::atomic<bool> g_inCallback{false};
std::atomic<pid_t> g_secondCrasher{0};
std::atomic<bool> g_exitCalled{false};
int* volatile g_null = nullptr;

// A global object of the program's: its destructor, which exit() runs, says it ran.
std::atomic<bool> g_globalsStanding{true};
struct Global {
    ~Global() { g_globalsStanding = false; }
} g_global;

void copyTo(char (&out)[4096], const std::string& text) {
    snprintf(out, sizeof out, "%s", text.c_str());
}

int usage() {
    fputs("usage: crash_host FOLDER exit-on-altstack main|thread linked|enabled\n"
          "       crash_host FOLDER crash main|thread\n"
          "       crash_host FOLDER callback fork-exit|spawn|fork-exec|second-crash [blocked]\n"
          "       crash_host FOLDER filter kill-seccomp|private-worker [blocked]\n"
          "       crash_host FOLDER inside-exit [callback|blocked|allocating]\n"
          "       crash_host FOLDER rt-signal before|after|sigwait-all|sigwait-one|sigwait-main\n"
          "       crash_host FOLDER long-callback-exit [filter]\n"
          "       crash_host FOLDER hung-callback [exit] [filter] [no-timer]\n"
          "       crash_host FOLDER driver-mask segv|abort\n"
          "       crash_host FOLDER trap tgkill|rt_tgsigqueueinfo|getdents64 handler|no-handler\n"
          "       crash_host FOLDER blocked-busy\n"
          "       crash_host FOLDER callback-blocked-exit\n"
          "       crash_host FOLDER forked-crash\n"
          "       crash_host FOLDER helper\n",
          stderr);
    return 2;
}

// A real store to address 0, which the undefined-behaviour checker would stop before it faults.
__attribute__((noinline, no_sanitize("undefined"))) void nullStore() {
    *g_null = 1;
    asm volatile("" ::: "memory");
}

bool enable(const crash::RVCrashReporterCallbacks* callbacks = nullptr) {
    setenv("PINGPONG_HOME", g_folder.c_str(), 1);
    static crash::ReduvoCrashReporter reporter(
        "net.pingpong.crash_host", "1", std::nullopt,
        crash::ReduvoCrashReporterConfig(crash::ReduvoCrashReporterConfig::SignalHandlerTypeBSD,
                                         crash::ReduvoCrashReporterConfig::SymbolicationStrategyAll));
    if (callbacks)
        reporter.setCrashCallbacks(*callbacks);
    crash::ReporterError error;
    if (!reporter.enableCrashReporter(&error)) {
        fprintf(stderr, "crash_host: cannot enable the crash reporter: %s\n", error.description.c_str());
        return false;
    }
    copyTo(g_reportPath, reporter.crashReportPath());
    printf("%s\n", g_reportPath);
    fflush(stdout);
    return true;
}

void appendLine(const char* line, int length) {
    const int fd = open(g_callbackFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = write(fd, line, static_cast<size_t>(length));
        close(fd);
    }
}

// What the callback was told, one line.
void record(const char* what, long result, int status) {
    char line[128];
    appendLine(line, snprintf(line, sizeof line, "%s %ld %d\n", what, result, status));
}

// Whether the program's global objects still stand, one line.
void recordGlobals() {
    char line[64];
    appendLine(line,
               snprintf(line, sizeof line, "globals %s\n", g_globalsStanding ? "standing" : "destroyed"));
}

// Sleeps `ms` milliseconds of the wall clock: a callback's own work (an upload, say).
void work(long ms) {
    timespec left{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR)
        ;
}

// Whether the thread is blocked in the kernel in futex(): it crashed (it began as the callback did)
// and waits there.
bool waitsForAFutex(pid_t tid) {
    if (tid == 0)
        return false;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[64] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    return n > 0 && atol(text) == SYS_futex;
}

// The main thread is dead and gone but for its zombie entry.
bool mainThreadEnded() {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(g_mainTid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    char text[512] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    const char* close = n > 0 ? strrchr(text, ')') : nullptr;
    return close == nullptr || close[2] == 'Z' || close[2] == 'X';
}

void onCrash(siginfo_t*, ucontext_t*, void*) {
    g_inCallback = true;
    char helperMode[] = "helper";
    char* argv[] = {g_self, g_helperFolder, helperMode, nullptr};
    switch (g_callbackMode) {
    case CallbackMode::ForkExit: {
        const pid_t child = fork();
        if (child == 0)
            exit(0);
        int status = -1;
        waitpid(child, &status, 0);
        record("fork-exit", child > 0 ? 0 : -1, status);
        break;
    }
    case CallbackMode::Spawn: {
        pid_t child = -1;
        const int result = posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ);
        int status = -1;
        if (result == 0)
            waitpid(child, &status, 0);
        record("spawn", result, status);
        break;
    }
    case CallbackMode::ForkExec: {
        const pid_t child = fork();
        if (child == 0) {
            execv(argv[0], argv);
            _exit(127);
        }
        int status = -1;
        waitpid(child, &status, 0);
        record("fork-exec", child > 0 ? 0 : -1, status);
        break;
    }
    case CallbackMode::WatchMain:
        work(300);
        record(mainThreadEnded() ? "main-ended" : "main-held", 0, 0);
        recordGlobals();
        break;
    case CallbackMode::Allocate: {
        // A callback's usual work: the allocator (small blocks, large ones, the C++ library's) and
        // a file of its own through stdio; how long it took, in milliseconds.
        timespec begun{}, ended{};
        clock_gettime(CLOCK_MONOTONIC, &begun);
        for (int i = 0; i < 300; ++i) {
            const size_t size = size_t{16} << (i % 13);
            void* block = malloc(size);
            if (block != nullptr)
                memset(block, i, size);
            free(block);
            std::string text(static_cast<size_t>(i % 300), 'x');
            asm volatile("" : : "r"(text.data()) : "memory");
        }
        const std::string path = std::string(g_helperFolder) + "/callback-file.txt";
        if (FILE* file = fopen(path.c_str(), "w")) {
            fprintf(file, "written by the callback\n");
            fclose(file);
        }
        clock_gettime(CLOCK_MONOTONIC, &ended);
        record("allocated", (ended.tv_sec - begun.tv_sec) * 1000 + (ended.tv_nsec - begun.tv_nsec) / 1000000,
               0);
        record(mainThreadEnded() ? "main-ended" : "main-held", 0, 0);
        break;
    }
    case CallbackMode::SecondCrash: {
        // Until the second crash waits for this one: a real event, bounded.
        const time_t giveUp = time(nullptr) + 10;
        while (!waitsForAFutex(g_secondCrasher.load()) && time(nullptr) < giveUp)
            sched_yield();
        record("callback-ended", 0, 0);
        break;
    }
    case CallbackMode::Long: {
        // Until the main thread called exit, and then 300 ms of the callback's own work.
        const time_t giveUp = time(nullptr) + 10;
        while (!g_exitCalled && time(nullptr) < giveUp)
            sched_yield();
        work(300);
        record("callback-ended", 0, 0);
        recordGlobals();
        break;
    }
    case CallbackMode::Hung:
        record("callback-began", 0, 0);
        for (;;)
            pause();
    case CallbackMode::None:
        break;
    }
}

bool installFilter(const sock_filter* code, size_t count) {
    sock_fprog program{static_cast<unsigned short>(count), const_cast<sock_filter*>(code)};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
        fprintf(stderr, "crash_host: cannot install a filter: %s\n", strerror(errno));
        return false;
    }
    return true;
}

// The calling thread's filter: everything is allowed but seccomp(), which ends the process.
bool killOnSeccomp() {
    const sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_seccomp, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return installFilter(code, sizeof code / sizeof code[0]);
}

// A filter that refuses the call `nr` (EPERM) and allows every other.
bool refusingOneCall(long nr) {
    const sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return installFilter(code, sizeof code / sizeof code[0]);
}

// A filter that denies a call nobody makes: the thread's filters differ from the others'.
bool privateFilter() {
    return refusingOneCall(SYS_acct);
}

void onUsr1(int) {
    exit(5);
}

int exitOnAltstack(bool onThread, bool enabled) {
    if (enabled && !enable())
        return 1;
    struct sigaction action {};
    action.sa_handler = onUsr1;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    if (onThread)
        std::thread([] { raise(SIGUSR1); }).join();
    else
        raise(SIGUSR1);
    return 1;
}

int crashOn(bool onThread) {
    if (!enable())
        return 1;
    if (onThread)
        std::thread(nullStore).join();
    else
        nullStore();
    return 1;
}

int crashWithCallback(const std::string& what, bool blocked) {
    g_callbackMode = what == "fork-exit"      ? CallbackMode::ForkExit
                     : what == "spawn"        ? CallbackMode::Spawn
                     : what == "second-crash" ? CallbackMode::SecondCrash
                                              : CallbackMode::ForkExec;
    crash::RVCrashReporterCallbacks callbacks;
    callbacks.handleSignal = onCrash;
    if (!enable(&callbacks))
        return 1;
    if (blocked)
        crashtest::startLingeringThread(true);
    if (g_callbackMode == CallbackMode::SecondCrash)
        std::thread([] {
            g_secondCrasher = static_cast<pid_t>(syscall(SYS_gettid));
            while (!g_inCallback)
                sched_yield();
            nullStore();
        }).detach();
    nullStore();
    return 1;
}

int crashUnderFilter(const std::string& which, bool blocked) {
    if (!enable())
        return 1;
    if (blocked)
        crashtest::startLingeringThread(true);
    if (which == "kill-seccomp") {
        if (!killOnSeccomp())
            return 1;
        nullStore();
    } else {
        std::atomic<int> filtered{0};
        std::thread([&filtered] {
            filtered = privateFilter() ? 1 : -1;
            for (;;)
                pause();
        }).detach();
        while (filtered == 0)
            sched_yield();
        if (filtered < 0)
            return 1;
        nullStore();
    }
    return 1;
}

// Registered before the reporter was enabled, as a program's early exit handlers are: the main
// thread is on its way to ending the process, past the start of its exit().
void crashAnotherThreadWhileExiting() {
    g_go = true;
    if (g_callbackMode == CallbackMode::Allocate) {
        // Exit work that frees what the program held, as destructors do: the crash stops it
        // wherever it is, inside the allocator too.
        for (unsigned i = 0; !g_inCallback; ++i) {
            const size_t size = size_t{16} << (i % 14);
            void* block = malloc(size);
            if (block != nullptr)
                memset(block, static_cast<int>(i), size);
            free(block);
        }
    } else if (g_callbackMode == CallbackMode::WatchMain) {
        while (!g_inCallback)
            sched_yield();
    } else {
        while (access(g_reportPath, F_OK) != 0)
            sched_yield();
    }
}

int insideExit(bool withCallback, bool blocked, bool allocating) {
    atexit(crashAnotherThreadWhileExiting);
    crash::RVCrashReporterCallbacks callbacks;
    callbacks.handleSignal = onCrash;
    if (withCallback)
        g_callbackMode = allocating ? CallbackMode::Allocate : CallbackMode::WatchMain;
    if (!enable(withCallback ? &callbacks : nullptr))
        return 1;
    g_mainTid = static_cast<pid_t>(syscall(SYS_gettid));
    std::thread([] {
        while (!g_go)
            sched_yield();
        nullStore();
    }).detach();
    if (blocked) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
    }
    exit(0);
}

void onRtSignal(int, siginfo_t*, void*) {
    record("rt-signal", 0, 0);
}

int hostHandlesRtSignal(bool beforeEnabling) {
    struct sigaction action {};
    action.sa_sigaction = onRtSignal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (beforeEnabling && sigaction(SIGRTMAX - 1, &action, nullptr) != 0)
        return 1;
    if (!enable())
        return 1;
    if (!beforeEnabling && sigaction(SIGRTMAX - 1, &action, nullptr) != 0)
        return 1;
    crashtest::startLingeringThread(false);
    for (int i = 0; i < 6; ++i)
        raise(SIGRTMAX - 1);
    nullStore();
    return 1;
}

// Takes the blocked signals on a thread of its own, as a program that handles its signals
// synchronously does.
int hostTakesRtSignals(bool all) {
    if (!enable())
        return 1;
    static sigset_t taken;
    sigemptyset(&taken);
    if (all)
        for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo)
            sigaddset(&taken, signo);
    else
        sigaddset(&taken, SIGRTMAX - 1);
    pthread_sigmask(SIG_BLOCK, &taken, nullptr);
    std::atomic<bool> waiting{false};
    std::thread([&waiting] {
        waiting = true;
        for (;;) {
            siginfo_t info{};
            const int signo = sigwaitinfo(&taken, &info);
            if (signo > 0)
                record("rt-sigwait", signo, info.si_code);
        }
    }).detach();
    while (!waiting)
        sched_yield();
    nullStore();
    return 1;
}

// Whether the thread waits in the kernel for a signal (rt_sigtimedwait, as sigwaitinfo does).
bool waitsForASignal(pid_t tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[64] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    return n > 0 && atol(text) == SYS_rt_sigtimedwait;
}

// The main thread takes the real-time signals as a program's signal loop does, started once its
// workers run: they keep the mask they started with.
int mainTakesRtSignals() {
    if (!enable())
        return 1;
    g_mainTid = static_cast<pid_t>(syscall(SYS_gettid));
    std::thread([] {
        while (!waitsForASignal(g_mainTid))
            sched_yield();
        nullStore();
    }).detach();
    sigset_t taken;
    sigemptyset(&taken);
    for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo)
        sigaddset(&taken, signo);
    pthread_sigmask(SIG_BLOCK, &taken, nullptr);
    for (;;) {
        siginfo_t info{};
        const int signo = sigwaitinfo(&taken, &info);
        if (signo > 0)
            record("rt-sigwait", signo, info.si_code);
    }
}

// The host's permissive filter: it refuses personality() alone.
bool permissiveFilter() {
    return refusingOneCall(SYS_personality);
}

// A host's filter that refuses timer_create() (EPERM) alone: nothing can arm a timer.
bool timerRefusingFilter() {
    return refusingOneCall(SYS_timer_create);
}

// A worker crashes; the crash callback works for a while (or for ever), and meanwhile the main
// thread calls exit(0), or waits.
int crashWithLongCallback(CallbackMode mode, bool exits, bool filtered, bool noTimer = false) {
    if (filtered && !permissiveFilter())
        return 1;
    if (noTimer && !timerRefusingFilter())
        return 1;
    g_callbackMode = mode;
    crash::RVCrashReporterCallbacks callbacks;
    callbacks.handleSignal = onCrash;
    if (!enable(&callbacks))
        return 1;
    std::thread(nullStore).detach();
    while (!g_inCallback)
        sched_yield();
    if (!exits)
        for (;;)
            pause();
    g_exitCalled = true;
    exit(0);
}

std::atomic<bool> g_crashComes{false};

int blockedExitDuringCallbackCrash() {
    crash::RVCrashReporterCallbacks callbacks;
    callbacks.handleSignal = onCrash;
    if (!enable(&callbacks))
        return 1;
    std::atomic<bool> ready{false};
    std::thread([&ready] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        ready = true;
        while (!g_crashComes)
            ;
        const timespec half{0, 500000};
        nanosleep(&half, nullptr);
        _exit(0);
    }).detach();
    while (!ready)
        sched_yield();
    g_crashComes = true;
    nullStore();
    return 1;
}

int forkedCrash() {
    if (!enable())
        return 1;
    for (int i = 0; i < 4; ++i)
        crashtest::startLingeringThread(false);
    const pid_t child = fork();
    if (child == 0) {
        nullStore();
        _exit(1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return 1;
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// A graphics driver's worker thread blocks every signal but SIGSEGV, SIGSYS and the C library's
// own two (its mask reads fffffffe3ffbfaff), and crashes in the driver.
__attribute__((noinline)) void abortInTheDriver() {
    abort();
}

int crashWithDriversMask(bool byAbort) {
    if (!enable())
        return 1;
    for (int i = 0; i < 4; ++i)
        crashtest::startLingeringThread(false);
    std::thread([byAbort] {
        sigset_t mask;
        sigfillset(&mask);
        sigdelset(&mask, SIGSEGV);
        sigdelset(&mask, SIGSYS);
        pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        if (byAbort)
            abortInTheDriver();
        else
            nullStore();
    }).detach();
    for (;;)
        pause();
}

#if defined(__x86_64__)
// The host's way to make a call its filter traps: from here, which the filter lets through.
extern "C" long host_broker_call(long nr, long a, long b, long c, long d, long e, long f);
extern "C" char host_broker_return[];
asm(R"(
    .text
    .p2align 4
    .globl host_broker_call
    .type host_broker_call, @function
host_broker_call:
    movq %rdi, %rax
    movq %rsi, %rdi
    movq %rdx, %rsi
    movq %rcx, %rdx
    movq %r8, %r10
    movq %r9, %r8
    movq 8(%rsp), %r9
    syscall
    .globl host_broker_return
host_broker_return:
    ret
    .size host_broker_call, . - host_broker_call
)");

// The host's broker: a trapped call is made for the program, and its answer put where the call
// answers.
void brokerTrappedCall(int, siginfo_t* info, void* raw) {
    greg_t* const r = static_cast<ucontext_t*>(raw)->uc_mcontext.gregs;
    r[REG_RAX] = host_broker_call(info->si_syscall, r[REG_RDI], r[REG_RSI], r[REG_RDX], r[REG_R10], r[REG_R8],
                                  r[REG_R9]);
}

int crashUnderATrap(const std::string& call, bool handler) {
    const long nr = call == "tgkill"              ? SYS_tgkill
                    : call == "rt_tgsigqueueinfo" ? SYS_rt_tgsigqueueinfo
                    : call == "getdents64"        ? SYS_getdents64
                                                  : -1;
    if (nr < 0)
        return usage();
    if (!enable())
        return 1;
    if (handler) {
        struct sigaction broker {};
        broker.sa_sigaction = brokerTrappedCall;
        broker.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&broker.sa_mask);
        if (sigaction(SIGSYS, &broker, nullptr) != 0)
            return 1;
    }
    const uint64_t allowed = reinterpret_cast<uint64_t>(host_broker_return);
    const sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, instruction_pointer)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(allowed), 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, instruction_pointer) + 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(allowed >> 32), 3, 0),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]),
                       const_cast<sock_filter*>(code)};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0) {
        fprintf(stderr, "crash_host: cannot install a filter: %s\n", strerror(errno));
        return 1;
    }
    for (int i = 0; i < 2; ++i)
        crashtest::startLingeringThread(false);
    nullStore();
    return 1;
}
#else
int crashUnderATrap(const std::string&, bool) {
    fputs("crash_host: trap is written for x86-64\n", stderr);
    return 2;
}
#endif

int crashBesideABlockedBusyThread() {
    if (!enable())
        return 1;
    std::atomic<bool> running{false};
    std::thread([&running] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        running = true;
        for (;;)
            asm volatile("" ::: "memory");
    }).detach();
    while (!running)
        sched_yield();
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::string moment = std::to_string(int64_t{now.tv_sec} * 1000000000 + now.tv_nsec) + "\n";
    const std::string path = g_folder + "/crash-time";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, moment.data(), moment.size()) != static_cast<ssize_t>(moment.size()))
        return 1;
    close(fd);
    nullStore();
    return 1;
}

int helper() {
    const std::string path = g_folder + "/helper-ran";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return 1;
    close(fd);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return usage();
    g_folder = argv[1];
    copyTo(g_callbackFile, g_folder + "/callback.txt");
    copyTo(g_helperFolder, g_folder);
    const ssize_t length = readlink("/proc/self/exe", g_self, sizeof g_self - 1);
    g_self[length > 0 ? length : 0] = '\0';
    const std::string mode = argv[2];
    const std::string arg = argc > 3 ? argv[3] : "";
    const bool blocked = argc > 4 && std::string(argv[4]) == "blocked";
    if (mode == "exit-on-altstack" && argc == 5 && (arg == "main" || arg == "thread"))
        return exitOnAltstack(arg == "thread", std::string(argv[4]) == "enabled");
    if (mode == "crash" && argc == 4 && (arg == "main" || arg == "thread"))
        return crashOn(arg == "thread");
    if (mode == "callback" &&
        (arg == "fork-exit" || arg == "spawn" || arg == "fork-exec" || arg == "second-crash"))
        return crashWithCallback(arg, blocked);
    if (mode == "filter" && (arg == "kill-seccomp" || arg == "private-worker"))
        return crashUnderFilter(arg, blocked);
    if (mode == "inside-exit" && (argc == 3 || arg == "callback" || arg == "blocked" || arg == "allocating"))
        return insideExit(argc > 3, arg == "blocked", arg == "allocating");
    if (mode == "rt-signal" && (arg == "before" || arg == "after"))
        return hostHandlesRtSignal(arg == "before");
    if (mode == "rt-signal" && (arg == "sigwait-all" || arg == "sigwait-one"))
        return hostTakesRtSignals(arg == "sigwait-all");
    if (mode == "rt-signal" && arg == "sigwait-main")
        return mainTakesRtSignals();
    if (mode == "long-callback-exit")
        return crashWithLongCallback(CallbackMode::Long, true, arg == "filter");
    if (mode == "hung-callback") {
        bool exits = false, filtered = false, noTimer = false;
        for (int i = 3; i < argc; ++i) {
            exits = exits || std::string(argv[i]) == "exit";
            filtered = filtered || std::string(argv[i]) == "filter";
            noTimer = noTimer || std::string(argv[i]) == "no-timer";
        }
        return crashWithLongCallback(CallbackMode::Hung, exits, filtered, noTimer);
    }
    if (mode == "driver-mask" && (arg == "segv" || arg == "abort"))
        return crashWithDriversMask(arg == "abort");
    if (mode == "trap" && argc == 5 &&
        (std::string(argv[4]) == "handler" || std::string(argv[4]) == "no-handler"))
        return crashUnderATrap(arg, std::string(argv[4]) == "handler");
    if (mode == "blocked-busy")
        return crashBesideABlockedBusyThread();
    if (mode == "callback-blocked-exit")
        return blockedExitDuringCallbackCrash();
    if (mode == "forked-crash")
        return forkedCrash();
    if (mode == "helper")
        return helper();
    return usage();
}
