// crash_moments FOLDER KIND MOMENT: a program that links the crash reporter as its users' programs
// do and crashes by KIND at MOMENT; CrashMomentsTest runs it for every pair and reads what it
// left. The report's path is the first line on stdout; FOLDER/facts.txt gets "name value..." lines
// of what the program saw.
//   KIND: segv (a NULL store), abort, fpe (an integer division by zero), exception (an uncaught
//   C++ exception), overflow (of the crashing thread's stack). The table leaves fpe out: a fault
//   the processor raises, as segv, it takes the same road.
//   MOMENT:
//     main                  on the main thread, nothing else going on
//     in-exit               on the main thread inside exit(), in an exit handler of the program's
//     exit-<N>us[-filter]   on a worker thread, among 64 idle ones, while the main thread, having
//                           returned from main, does exit work of the program's with N
//                           microseconds of it left when the crash comes (by the wall clock:
//                           whatever keeps the crashed thread from a processor counts). The work
//                           was registered before the reporter was enabled, as a program's early
//                           exit handlers are; the main thread asks for the crash and waits in a
//                           read until N microseconds after it came (exit_work_read_call). After
//                           it the exit destroys a global object of the program's, whose
//                           destructor writes "destroyed-under-crash 1" where the crash is in
//                           progress by then (the exiting thread was not held in time)
//                           With -filter, under the host's permissive system-call filter (it
//                           refuses personality() alone), put before enabling, as a container's
//                           or a sandboxed package's is
//     eight-exit-<N>us[-filter]
//                           on the main thread, among 64 idle ones, while eight threads call
//                           exit(3) N microseconds after the crash came (wall clock); -filter as
//                           above
//     forked-worker         in a worker process the program forked before the crash
//     worker-after-parent   the program crashes, then a worker it forked before crashes too
//     worker-before-parent  a worker the program forked crashes, then the program
//     worker-outlives-parent the program, whose report of an earlier run is still pending, forks a
//                           worker and exits; the worker crashes later
//     stack-2k|stack-4k|stack-8k|stack-sigstksz|stack-16k
//                           on a worker thread that put an alternate signal stack of its own of
//                           that size in place of the one it started with
//     together-6k|together-8k|together-sigstksz|together-none
//                           on eight worker threads at once, each on an alternate signal stack of
//                           its own of that size (none: the one it started with)
//     filter-kills          under a system-call filter of the program's own on every thread (put
//                           with TSYNC) that ends the process on seccomp()
//     filter-kills-own      the same filter on the crashing worker thread alone
//     filter-exits          under a permissive filter of the program's own (put with TSYNC before
//                           enabling), while a thread that blocks every signal calls exit(0) the
//                           moment the report begins
//     filter-exits-inherited
//                           the same with the filter put before enabling and before any thread
//                           started (each inherits it)
//     filter-traps-fork|filter-kills-fork|filter-kills-process-fork
//                           on a worker thread, under a filter put before enabling that lets
//                           threads start but traps (SIGSYS) or kills the caller (or the whole
//                           process) for anything that
//                           would start a process (a clone without CLONE_THREAD, fork, vfork;
//                           clone3 answers ENOSYS). The main thread waits for the worker and, should
//                           the worker end without ending the process, exits with status 7
//     filter-traps-clone|filter-fails-clone
//                           a program of one thread under a filter put before enabling that lets
//                           neither threads nor processes start: clone traps (SIGSYS) or fails
//                           (EPERM); clone3 answers ENOSYS. It crashes on its main thread
//     churn                 on the main thread while four threads start and end short-lived
//                           threads as fast as they can (some starting, some ending as it comes)
//     filter-refuses-sigaltstack
//                           on a worker thread started after a filter put before enabling that
//                           refuses sigaltstack() (EPERM)
//   In the forked moments the program runs in a child of crash_moments, which waits for the
//   whole family and then ends as the process whose report is wanted did (the worker's for
//   forked-worker and worker-outlives-parent, the program's otherwise).
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crash/CrashHandler.h"
#include "crash/ReduvoCrashReporter.h"

// The read of the main thread's exit work, made here so that a report tells where the stop signal
// found the thread: a signal that interrupts the read (its work had not ended) finds the thread at
// the system call itself, which the kernel sets it back to so that the call is made again (the
// stop signal's handler restarts calls); one that comes once the read returned finds it past the
// call. Answers the call's answer, or minus its error.
extern "C" long exit_work_read(int fd, void* buffer, size_t size);
#if defined(__x86_64__)
asm(R"(
    .text
    .p2align 4
    .type exit_work_read, @function
exit_work_read:
    .cfi_startproc
    xorl %eax, %eax
    .size exit_work_read, . - exit_work_read
    .type exit_work_read_call, @function
exit_work_read_call:
    syscall
    retq
    .cfi_endproc
    .size exit_work_read_call, . - exit_work_read_call
)");
#elif defined(__aarch64__)
asm(R"(
    .text
    .p2align 2
    .type exit_work_read, %function
exit_work_read:
    .cfi_startproc
    mov x8, #63
    .size exit_work_read, . - exit_work_read
    .type exit_work_read_call, %function
exit_work_read_call:
    svc #0
    ret
    .cfi_endproc
    .size exit_work_read_call, . - exit_work_read_call
)");
#endif

namespace {

std::string g_folder;
char g_factsPath[4096]; // FOLDER/facts.txt, for threads that write facts as the process exits
std::string g_kind;
char g_reportPath[4096];
char g_reportFolder[4096];
std::atomic<bool> g_crashNow{false}; // a worker is to crash
std::atomic<bool> g_crashing{false}; // the crash is a few instructions away

int* volatile g_null = nullptr;
volatile int g_zero = 0;
volatile int g_sink = 0;
volatile bool g_deeper = true;

int usage() {
    fputs("usage: crash_moments FOLDER segv|abort|fpe|exception|overflow MOMENT\n", stderr);
    return 2;
}

void fact(const char* format, long a, long b = 0) {
    char line[128];
    const int n = snprintf(line, sizeof line, format, a, b);
    const int fd = open(g_factsPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = write(fd, line, static_cast<size_t>(n));
        close(fd);
    }
}

// ---- The kinds of crash. Each is its own function, so that the report's frames can be checked.

__attribute__((noinline, no_sanitize("undefined"))) void crashBySegv() {
    *g_null = 1;
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void crashByAbort() {
    abort();
}

__attribute__((noinline, no_sanitize("undefined"))) void crashByFpe() {
    g_sink = 1 / g_zero;
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void throwFromDeep() {
    throw std::runtime_error("crash_moments");
}

__attribute__((noinline)) void crashByException() noexcept {
    throwFromDeep();
    asm volatile("" ::: "memory");
}

void crashComes();
char* g_stackLow = nullptr; // the lowest address of the overflowing thread's stack

// The crash comes as the stack runs out, not as the recursion begins.
__attribute__((noinline, no_sanitize("address", "undefined"))) int crashByOverflow(int depth) {
    volatile char pad[256];
    pad[depth & 255] = 1;
    if (reinterpret_cast<char*>(const_cast<char*>(pad)) - g_stackLow < 16384 && !g_crashing)
        crashComes();
    if (g_deeper)
        return crashByOverflow(depth + 1) + pad[0];
    return 0;
}

int64_t clockNs(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// When the crash came, by the monotonic clock.
std::atomic<int64_t> g_crashNs{0};

// Raises a flag and wakes whoever waits for it.
void setFlag(std::atomic<bool>& flag) {
    flag = true;
    flag.notify_all();
}

// Sleeps until the flag is up: a thread that waits leaves the processors to the others, the
// crashing thread's among them.
void waitUntil(const std::atomic<bool>& flag) {
    while (!flag.load())
        flag.wait(false);
}

int g_exitTimer = -1; // the main thread's exit work waits for it (exit-<N>us)
int64_t g_exitWorkNs = 0;

void crashComes() {
    g_crashNs = clockNs(CLOCK_MONOTONIC);
    if (g_exitTimer >= 0) {
        const int64_t end = g_crashNs.load() + g_exitWorkNs;
        itimerspec when{};
        when.it_value = timespec{static_cast<time_t>(end / 1000000000), static_cast<long>(end % 1000000000)};
        timerfd_settime(g_exitTimer, TFD_TIMER_ABSTIME, &when, nullptr);
    }
    setFlag(g_crashing);
}

void crashByKind() {
    if (g_kind == "overflow") {
        pthread_attr_t self;
        void* low = nullptr;
        size_t size = 0;
        pthread_getattr_np(pthread_self(), &self);
        pthread_attr_getstack(&self, &low, &size);
        pthread_attr_destroy(&self);
        g_stackLow = static_cast<char*>(low);
    } else if (g_kind != "exception") {
        crashComes();
    }
    if (g_kind == "segv")
        crashBySegv();
    else if (g_kind == "abort")
        crashByAbort();
    else if (g_kind == "fpe")
        crashByFpe();
    else if (g_kind == "exception")
        crashByException();
    else
        crashByOverflow(0);
}

// ---- Helpers.

std::terminate_handler g_reportersTerminate = nullptr;

// An uncaught exception comes to the reporter when the C++ runtime, having searched the whole
// stack for a handler, calls the terminate handler: the crash comes then.
[[noreturn]] void crashComesToTheTerminateHandler() {
    crashComes();
    g_reportersTerminate();
    abort();
}

// A global object of the program's, which an exit destroys once its handlers ran.
struct ExitWitness {
    ~ExitWitness() {
        if (crash::rvcrash_crash_in_progress())
            fact("destroyed-under-crash %ld\n", 1);
    }
} g_exitWitness;

bool enable() {
    setenv("PINGPONG_HOME", g_folder.c_str(), 1);
    static crash::ReduvoCrashReporter reporter(
        "net.pingpong.crash_moments", "1", std::nullopt,
        crash::ReduvoCrashReporterConfig(crash::ReduvoCrashReporterConfig::SignalHandlerTypeBSD,
                                         crash::ReduvoCrashReporterConfig::SymbolicationStrategyAll));
    crash::ReporterError error;
    if (!reporter.enableCrashReporter(&error)) {
        fprintf(stderr, "crash_moments: cannot enable the crash reporter: %s\n", error.description.c_str());
        return false;
    }
    g_reportersTerminate = std::set_terminate(crashComesToTheTerminateHandler);
    snprintf(g_reportPath, sizeof g_reportPath, "%s", reporter.crashReportPath().c_str());
    snprintf(g_reportFolder, sizeof g_reportFolder, "%s", reporter.crashReportDirectory().c_str());
    printf("%s\n", g_reportPath);
    fflush(stdout);
    return true;
}

void lateUnlessTheCrashIsInProgress();

// Work that ends `ns` after the crash came, by the wall clock: a crash that holds this thread
// sooner holds it here. It waits, as exit work waiting for a file or another thread does, rather
// than computes: it takes no processor from the crashed thread. Where the crash has not yet reached
// the reporter by then (the kernel had not yet handed its signal to the program, or not yet let
// the crashed thread run), the exit that follows is one no reporter could hold: the fact "late"
// says so.
void workUntilAfterTheCrash(int64_t ns) {
    prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0); // woken on time, not up to 50 us late
    waitUntil(g_crashing);
    const int64_t end = g_crashNs.load() + ns;
    const timespec until{static_cast<time_t>(end / 1000000000), static_cast<long>(end % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR)
        ;
    lateUnlessTheCrashIsInProgress();
}

// The main thread's last exit work: a read of a timer's descriptor that the crash sets to fire
// `g_exitWorkNs` after it came, so that the read waits from before the crash until then, whatever
// processor the thread has or lacks.
void exitWorkUntilAfterTheCrash() {
    uint64_t expirations = 0;
    while (exit_work_read(g_exitTimer, &expirations, sizeof expirations) == -EINTR)
        ;
    lateUnlessTheCrashIsInProgress();
}

void lateUnlessTheCrashIsInProgress() {
    if (!crash::rvcrash_crash_in_progress())
        fact("late %ld\n", 1);
}

// Starts `body` on a thread of a small stack (an overflow of it is quick), detached.
void startThread(void (*body)()) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (pthread_create(
            &thread, &attributes,
            [](void* raw) -> void* {
                reinterpret_cast<void (*)()>(raw)();
                return nullptr;
            },
            reinterpret_cast<void*>(body)) != 0) {
        fputs("crash_moments: cannot start a thread\n", stderr);
        _exit(1);
    }
    pthread_attr_destroy(&attributes);
}

void crashWhenAsked() {
    waitUntil(g_crashNow);
    crashByKind();
}

// True once a temporary file of the report is in the report's folder.
bool reportBegun() {
    DIR* dir = opendir(g_reportFolder);
    if (!dir)
        return false;
    bool found = false;
    while (const dirent* entry = readdir(dir)) {
        const size_t length = strlen(entry->d_name);
        found = found || (length > 4 && strcmp(entry->d_name + length - 4, ".tmp") == 0);
    }
    closedir(dir);
    return found;
}

// ---- Moments.

void crashInExit() {
    crashByKind();
}

// The host's permissive filter: it refuses personality() alone.
bool installPermissiveFilter();

// Exit work of the program's, registered before the reporter was enabled.
void exitWork() {
    setFlag(g_crashNow);
    exitWorkUntilAfterTheCrash();
}

// A program's usual crowd of threads waiting for work (a game has dozens): a crash has them all to
// stop.
void startIdleThreads() {
    for (int i = 0; i < 64; ++i)
        startThread([] {
            for (;;)
                pause();
        });
}

int crashWhileMainExits(int64_t ns, bool filtered) {
    if (filtered && !installPermissiveFilter())
        return 1;
    g_exitWorkNs = ns;
    g_exitTimer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (g_exitTimer < 0)
        return 1;
    atexit(exitWork);
    if (!enable())
        return 1;
    startIdleThreads();
    startThread(crashWhenAsked);
    return 0; // from main: the C library's own exit()
}

std::atomic<int> g_exitersReady{0};

int crashWhileEightExit(int64_t ns, bool filtered) {
    if (filtered && !installPermissiveFilter())
        return 1;
    if (!enable())
        return 1;
    startIdleThreads();
    g_exitWorkNs = ns;
    for (int i = 0; i < 8; ++i)
        startThread([] {
            g_exitersReady.fetch_add(1);
            g_exitersReady.notify_all();
            workUntilAfterTheCrash(g_exitWorkNs);
            exit(3);
        });
    for (int ready = g_exitersReady.load(); ready < 8; ready = g_exitersReady.load())
        g_exitersReady.wait(ready);
    crashByKind();
    return 1;
}

size_t stackSizeOf(const std::string& moment) {
    if (moment == "stack-6k")
        return 6144;
    if (moment == "stack-none")
        return 0;
    if (moment == "stack-2k")
        return 2048;
    if (moment == "stack-4k")
        return 4096;
    if (moment == "stack-8k")
        return 8192;
    if (moment == "stack-sigstksz")
        return SIGSTKSZ;
    return 16384;
}

size_t g_ownStackSize = 0;

// This thread's own alternate stack of g_ownStackSize bytes, as a host would set one; says
// whether the kernel took it.
void takeOwnAlternateStack() {
    void* area = mmap(nullptr, g_ownStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    stack_t own{};
    own.ss_sp = area;
    own.ss_size = g_ownStackSize;
    const bool taken = area != MAP_FAILED && sigaltstack(&own, nullptr) == 0;
    fact("altstack %ld %ld\n", static_cast<long>(g_ownStackSize), taken ? 1 : 0);
}

int crashOnAnOwnAlternateStack(size_t size) {
    if (!enable())
        return 1;
    g_ownStackSize = size;
    startThread([] {
        takeOwnAlternateStack();
        crashByKind();
    });
    for (;;)
        pause();
}

bool installFilter(bool killOnSeccomp, unsigned int flags) {
    const sock_filter kills[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_seccomp, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // Denies a call nobody makes: takes anything the reporter adds.
    const sock_filter takes[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_acct, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{4, const_cast<sock_filter*>(killOnSeccomp ? kills : takes)};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program) != 0) {
        fprintf(stderr, "crash_moments: cannot install a filter: %s\n", strerror(errno));
        return false;
    }
    return true;
}

bool installProgram(const sock_filter* code, size_t count, unsigned int flags) {
    sock_fprog program{static_cast<unsigned short>(count), const_cast<sock_filter*>(code)};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program) != 0) {
        fprintf(stderr, "crash_moments: cannot install a filter: %s\n", strerror(errno));
        return false;
    }
    return true;
}

bool installPermissiveFilter() {
    const sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_personality, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return installProgram(code, sizeof code / sizeof code[0], 0);
}

// Threads start (a clone with CLONE_THREAD); anything that would start a process meets `action`.
// clone3's flags are out of a filter's sight: it answers ENOSYS, and the C library falls back to
// clone.
bool installForkFilter(uint32_t action) {
    const sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fork, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_vfork, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 1, 3),
        BPF_STMT(BPF_RET | BPF_K, action),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, action),
    };
    return installProgram(code, sizeof code / sizeof code[0], 0);
}

// Neither threads nor processes start: clone meets `action` (clone3 answers ENOSYS), as in a
// single-threaded sandbox.
bool installCloneFilter(uint32_t action) {
    const sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, action),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return installProgram(code, sizeof code / sizeof code[0], 0);
}

bool installSigaltstackFilter() {
    const sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sigaltstack, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return installProgram(code, sizeof code / sizeof code[0], 0);
}

std::atomic<bool> g_threadRunning{false};
std::atomic<bool> g_enabled{false};

// A thread that blocks every signal, so that nothing stops it, and calls exit(0) the moment the
// report begins.
void exitAsTheReportBegins() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    setFlag(g_threadRunning);
    waitUntil(g_enabled);
    while (!reportBegun())
        sched_yield();
    exit(0);
}

void waitForever() {
    setFlag(g_threadRunning);
    for (;;)
        pause();
}

int crashUnderAFilter(const std::string& moment) {
    // The program's filter is its own before the reporter is enabled, but for filter-kills.
    if (moment == "filter-exits-inherited" && !installFilter(false, 0))
        return 1;
    const bool exiter = moment == "filter-exits" || moment == "filter-exits-inherited";
    startThread(exiter ? exitAsTheReportBegins : waitForever);
    waitUntil(g_threadRunning);
    if (moment == "filter-exits" && !installFilter(false, SECCOMP_FILTER_FLAG_TSYNC))
        return 1;
    if (!enable())
        return 1;
    setFlag(g_enabled);
    if (moment == "filter-kills-own") {
        startThread([] {
            if (!installFilter(true, 0))
                _exit(1);
            crashByKind();
        });
        for (;;)
            pause();
    }
    if (moment == "filter-kills" && !installFilter(true, SECCOMP_FILTER_FLAG_TSYNC))
        return 1;
    crashByKind();
    return 1;
}

// Under a filter put before enabling that refuses what the reporter may try: starting a process
// (traps or kills its caller), or setting an alternate signal stack. A worker crashes; should it
// end without ending the process, the main thread exits with status 7.
int crashUnderARefusingFilter(const std::string& moment) {
    if (moment == "filter-traps-fork" && !installForkFilter(SECCOMP_RET_TRAP))
        return 1;
    if (moment == "filter-kills-fork" && !installForkFilter(SECCOMP_RET_KILL_THREAD))
        return 1;
    if (moment == "filter-kills-process-fork" && !installForkFilter(SECCOMP_RET_KILL_PROCESS))
        return 1;
    if (moment == "filter-refuses-sigaltstack" && !installSigaltstackFilter())
        return 1;
    if (!enable())
        return 1;
    pthread_t worker;
    if (pthread_create(
            &worker, nullptr,
            [](void*) -> void* {
                crashByKind();
                return nullptr;
            },
            nullptr) != 0)
        return 1;
    pthread_join(worker, nullptr);
    _exit(7);
}

// Eight threads, each on an alternate stack of its own of g_ownStackSize, crash at once: one
// writes the report while the others wait where their signals landed.
std::atomic<int> g_crowdReady{0};

int crashTogetherOnOwnAlternateStacks(size_t size) {
    if (!enable())
        return 1;
    g_ownStackSize = size;
    for (int i = 0; i < 8; ++i)
        startThread([] {
            if (g_ownStackSize != 0) {
                takeOwnAlternateStack();
            }
            g_crowdReady.fetch_add(1);
            while (g_crowdReady.load() < 8)
                sched_yield();
            crashByKind();
        });
    for (;;)
        pause();
}

// ---- A family of processes: the program and its worker, under crash_moments itself, which
// waits for both and then ends as the one whose report is wanted.

void waitForFile(const char* path) {
    while (access(path, F_OK) != 0)
        sched_yield();
}

int program(const std::string& moment) {
    if (moment == "worker-outlives-parent") {
        // The report of an earlier run, an hour old, not yet taken up.
        setenv("PINGPONG_HOME", g_folder.c_str(), 1);
        crash::ReduvoCrashReporter earlier("net.pingpong.crash_moments", "1", std::nullopt,
                                           crash::ReduvoCrashReporterConfig());
        std::error_code error;
        std::filesystem::create_directories(earlier.crashReportDirectory(), error);
        const int fd = open(earlier.crashReportPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || write(fd, "an earlier report", 17) != 17)
            return 1;
        const timespec anHourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        futimens(fd, anHourAgo);
        close(fd);
    }
    if (!enable())
        return 1;
    const pid_t self = getpid();
    const pid_t worker = fork();
    if (worker == 0) {
        if (moment == "worker-after-parent") {
            // Once the program's report is in place and the program gone.
            waitForFile(g_reportPath);
            while (getppid() == self)
                sched_yield();
        } else if (moment == "worker-outlives-parent") {
            while (getppid() == self)
                sched_yield();
        }
        crashByKind();
        _exit(1);
    }
    if (worker < 0)
        return 1;
    fact("program %ld\nworker %ld\n", self, worker);
    // Its end is waited for but left unreaped: crash_moments, which takes it up once the program
    // is gone, learns how it ended.
    if (moment == "worker-before-parent" || moment == "forked-worker") {
        siginfo_t ended{};
        waitid(P_PID, static_cast<id_t>(worker), &ended, WEXITED | WNOWAIT);
    }
    if (moment == "forked-worker" || moment == "worker-outlives-parent")
        return 0;
    crashByKind();
    return 1;
}

int family(const std::string& moment) {
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    const pid_t child = fork();
    if (child == 0)
        _exit(program(moment));
    if (child < 0)
        return 1;
    int childStatus = -1;
    int wanted = -1;
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(-1, &status, 0);
        if (ended < 0)
            break;
        fact("ended %ld %ld\n", ended, status);
        if (ended == child)
            childStatus = status;
        else if (moment == "forked-worker" || moment == "worker-outlives-parent")
            wanted = status;
    }
    if (wanted == -1)
        wanted = childStatus;
    if (WIFSIGNALED(wanted)) {
        signal(WTERMSIG(wanted), SIG_DFL);
        raise(WTERMSIG(wanted));
    }
    return WIFEXITED(wanted) ? WEXITSTATUS(wanted) : 1;
}

// "<prefix><N>us" or "<prefix><N>us-filter".
bool exitMoment(const std::string& moment, const std::string& prefix, int64_t* us, bool* filtered) {
    if (moment.rfind(prefix, 0) != 0)
        return false;
    size_t end = prefix.size();
    int64_t n = 0;
    while (end < moment.size() && moment[end] >= '0' && moment[end] <= '9' && n < 1000000)
        n = n * 10 + (moment[end++] - '0');
    const std::string rest = moment.substr(end);
    if (end == prefix.size() || (rest != "us" && rest != "us-filter"))
        return false;
    *us = n;
    *filtered = rest == "us-filter";
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4)
        return usage();
    g_folder = argv[1];
    snprintf(g_factsPath, sizeof g_factsPath, "%s/facts.txt", g_folder.c_str());
    g_kind = argv[2];
    const std::string moment = argv[3];
    if (g_kind != "segv" && g_kind != "abort" && g_kind != "fpe" && g_kind != "exception" &&
        g_kind != "overflow")
        return usage();
    if (moment == "main") {
        if (!enable())
            return 1;
        crashByKind();
        return 1;
    }
    if (moment == "in-exit") {
        if (!enable())
            return 1;
        atexit(crashInExit);
        exit(0);
    }
    int64_t exitWorkUs = 0;
    bool filtered = false;
    if (exitMoment(moment, "exit-", &exitWorkUs, &filtered))
        return crashWhileMainExits(exitWorkUs * 1000, filtered);
    if (exitMoment(moment, "eight-exit-", &exitWorkUs, &filtered))
        return crashWhileEightExit(exitWorkUs * 1000, filtered);
    if (moment == "churn") {
        if (!enable())
            return 1;
        static std::atomic<int> started{0};
        for (int i = 0; i < 4; ++i)
            startThread([] {
                started.fetch_add(1);
                for (;;) {
                    pthread_t thread;
                    if (pthread_create(
                            &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0)
                        pthread_join(thread, nullptr);
                }
            });
        while (started.load() < 4)
            sched_yield();
        const timespec warm{0, 20000000};
        nanosleep(&warm, nullptr);
        crashByKind();
        return 1;
    }
    if (moment == "filter-traps-clone" || moment == "filter-fails-clone") {
        // A single-threaded program: the crash comes on the main thread.
        const uint32_t action = moment == "filter-traps-clone" ? SECCOMP_RET_TRAP : SECCOMP_RET_ERRNO | EPERM;
        if (!installCloneFilter(action) || !enable())
            return 1;
        crashByKind();
        return 1;
    }
    if (moment == "filter-traps-fork" || moment == "filter-kills-fork" ||
        moment == "filter-kills-process-fork" || moment == "filter-refuses-sigaltstack")
        return crashUnderARefusingFilter(moment);
    if (moment.rfind("stack-", 0) == 0)
        return crashOnAnOwnAlternateStack(stackSizeOf(moment));
    if (moment.rfind("together-", 0) == 0)
        return crashTogetherOnOwnAlternateStacks(stackSizeOf("stack-" + moment.substr(9)));
    if (moment.rfind("filter-", 0) == 0)
        return crashUnderAFilter(moment);
    if (moment == "forked-worker" || moment.rfind("worker-", 0) == 0)
        return family(moment);
    return usage();
}
