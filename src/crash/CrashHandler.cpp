#include "crash/CrashHandler.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <ctime>
#include <cxxabi.h>
#include <dlfcn.h>
#include <exception>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <typeinfo>
#include <unistd.h>

#include "crash/AsyncImageList.h"
#include "crash/AsyncProcFile.h"
#include "crash/Error.h"
#include "crash/FrameCursor.h"
#include "crash/ReduvoCrashReporter.h"
#include "crash/ThreadList.h"

namespace crash {

namespace {

rvcrash_handler_context g_context;
RVCrashReporterCallbacks g_callbacks;

std::atomic<pid_t> g_crashing_thread{0};  // the one thread writing a crash report
std::atomic<bool> g_report_begun{false};  // its signal handler began the report
std::atomic<pid_t> g_crashing_process{0}; // its process
std::atomic<uint32_t> g_report_done{0};   // futex: set once its report is in place
std::atomic<uint32_t> g_crash_done{0};    // futex: set once its callback returned too
std::atomic<pid_t> g_exception_thread{0}; // the one thread recording an uncaught exception
std::atomic<int> g_crash_signo{0};        // the signal the crash ends the process by, once known
std::atomic<int64_t> g_crash_deadline{0}; // CLOCK_MONOTONIC: when the process ends, come what may

// How long a crash has, its report and its callback together, from the moment it is claimed: then
// its signal ends the process, whatever the callback is doing, and every thread that waited for
// the crash (an exit, a second crash) has waited no longer.
constexpr int64_t kCrashBoundNs = int64_t{10} * 1000000000;
// How long a waiting exit gives the crashed thread, once the crash is over, to end the process by
// its signal itself.
constexpr int64_t kCrashEndGraceNs = int64_t{1} * 1000000000;

// The system calls by which a thread ends the whole process (exit and _exit end in exit_group)
// or replaces it (execve), for every system-call table a thread of this process can reach.
struct BarredCall {
    uint32_t arch;
    uint32_t nr;
    bool replaces; // an execve: fails instead of ending the caller
};
constexpr BarredCall kBarredCalls[] = {
#if defined(__x86_64__)
    {AUDIT_ARCH_X86_64, __NR_exit_group, false},
    {AUDIT_ARCH_X86_64, __NR_exit_group | __X32_SYSCALL_BIT, false},
    {AUDIT_ARCH_X86_64, __NR_execve, true},
    {AUDIT_ARCH_X86_64, __NR_execveat, true},
    {AUDIT_ARCH_I386, 252, false}, // exit_group
    {AUDIT_ARCH_I386, 11, true},   // execve
    {AUDIT_ARCH_I386, 358, true},  // execveat
#elif defined(__aarch64__)
    {AUDIT_ARCH_AARCH64, __NR_exit_group, false},
    {AUDIT_ARCH_AARCH64, __NR_execve, true},
    {AUDIT_ARCH_AARCH64, __NR_execveat, true},
    {AUDIT_ARCH_ARM, 248, false}, // exit_group
    {AUDIT_ARCH_ARM, 11, true},   // execve
    {AUDIT_ARCH_ARM, 387, true},  // execveat
#endif
};
constexpr size_t kBarredCallCount = sizeof(kBarredCalls) / sizeof(kBarredCalls[0]);

// The filter: for each barred call, four instructions (load the table, compare, load the number,
// compare), then "allow", `exit_action` for an exit and "fail with EPERM" for an execve. An execve
// fails rather than kills: a forked child that tries one (a crash callback's helper) ends with a
// failure its parent is told of (posix_spawn answers EPERM), not with a start that never was.
struct ExitBarrier {
    sock_filter code[kBarredCallCount * 4 + 3];
};
constexpr ExitBarrier makeExitBarrier(uint32_t exit_action) {
    ExitBarrier b{};
    const size_t allow = kBarredCallCount * 4;
    for (size_t i = 0; i < kBarredCallCount; ++i) {
        const size_t at = i * 4;
        const size_t target = allow + (kBarredCalls[i].replaces ? 2 : 1);
        b.code[at] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
        b.code[at + 1] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kBarredCalls[i].arch, 0, 2);
        b.code[at + 2] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
        b.code[at + 3] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kBarredCalls[i].nr,
                                  static_cast<uint8_t>(target - (at + 3) - 1), 0);
    }
    b.code[allow] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    b.code[allow + 1] = BPF_STMT(BPF_RET | BPF_K, exit_action);
    b.code[allow + 2] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM);
    return b;
}
// Every thread, from the moment the report begins: the calling thread alone ends.
constexpr ExitBarrier kExitBarrier = makeExitBarrier(SECCOMP_RET_KILL_THREAD);
// The crashed thread, once its report is in place: the whole process ends (by SIGSYS, as the
// stricter filter wins), so that a crash callback that exits does not leave the process running
// without its crashed thread.
constexpr ExitBarrier kExitAfterReport = makeExitBarrier(SECCOMP_RET_KILL_PROCESS);
static_assert(kBarredCallCount * 4 + 2 < 255, "a jump of the filter reaches at most 255 instructions");

long install_filter(const ExitBarrier& filter, unsigned int flags) {
    const sock_fprog program{static_cast<unsigned short>(sizeof(filter.code) / sizeof(sock_filter)),
                             const_cast<sock_filter*>(filter.code)};
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
}

int64_t monotonic_ns();

// Whether the calling thread runs under no system-call filter (its seccomp mode is 0); not where
// the kernel does not tell.
bool runs_unfiltered() {
    char status[4096];
    uint64_t mode = 0;
    return rvcrash_async_read_file("/proc/thread-self/status", status, sizeof status) > 0 &&
           rvcrash_async_status_number(status, "Seccomp", 10, &mode) && mode == 0;
}

// The barrier goes only where the calling thread runs under no filter at all. A filter of the
// program's own (a container's, a sandboxed package's) may end the whole process for the very
// calls (prctl, seccomp) that add ours, or for starting the process that could try them apart:
// nothing is tried under one, at enabling or at crash time, and only the stop signals and the
// exit wait hold the other threads. A filter the program added since enabling counts the same.
bool barrier_can_be_put() {
    return runs_unfiltered();
}

// From now on no other thread can end the process under the report: a thread that calls exit,
// _exit or exit_group is ended alone by the kernel, whatever signals it blocks, however many
// threads there are, and an execve fails. Only the crash's own signal ends the process, and no
// filter sees a signal. For the rest of the process's life, which the crash is about to end, and
// its children's. The crashed thread is barred too (the barrier goes to every thread at once), so
// a crash callback's helpers are refused their execve: put only where some thread cannot be
// stopped, or where nothing runs after the report. Never under a filter of the program's own.
// Fails where another thread runs under a filter of its own that ours cannot join.
bool bar_process_exit() {
    if (!barrier_can_be_put())
        return false;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    return install_filter(kExitBarrier, SECCOMP_FILTER_FLAG_TSYNC) == 0;
}

std::atomic<bool> g_process_barred{false};

// The same barrier, put by a thread that stopped for the report on itself alone as it goes on: where the
// stopped threads go on while a crash callback runs, one of them that ends the process past the
// exit wait (an _exit, a raw exit_group) would end it by its own status before the crash's signal
// does. The crashed thread stays free of it, so that the callback's helpers start and its children
// exit as they like. Not on a thread under a filter of the program's own, nor where the whole
// process is barred already.
void bar_own_exit() {
    if (!g_process_barred.load(std::memory_order_acquire) && runs_unfiltered() &&
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
        install_filter(kExitBarrier, 0);
}

void wait_out_the_crash(bool stoppable);

// The calling thread is inside the program's exit(), past its wait: a crash that stops it there
// holds the rest of that exit's work until the crash is over.
thread_local bool t_in_exit = false;

// What a thread stopped for the report does as it is let go for a crash callback: one stopped
// inside exit() stays there until the crash is over, as an exit that began meanwhile would wait;
// the others go on, barred.
void go_on_for_the_callback() {
    if (t_in_exit)
        wait_out_the_crash(false);
    bar_own_exit();
}

void reset_crash_signals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signo : kCrashSignals)
        sigaction(signo, &action, nullptr);
}

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Lets the stop signal in, so that a thread waiting for the crash's report is stopped and listed
// with its frames like any other. Looked at again as it waits: the crash may choose another. A
// signal that was pending has been taken once the mask is changed; one lost on the way (the
// thread's stack was exhausted when it came) is asked for again.
void let_the_stop_signal_in() {
    const int stop = rvcrash_async_thread_list_signal();
    if (stop == 0)
        return;
    const uint64_t bit = uint64_t{1} << (stop - 1);
    syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &bit, nullptr, sizeof bit);
    rvcrash_async_thread_list_note_mask();
    rvcrash_async_thread_list_ask_again();
}

// Waits until `word` is no longer 0, at most until `deadline` (CLOCK_MONOTONIC); with
// `stoppable`, open to the stop signal.
void wait_until(std::atomic<uint32_t>* word, int64_t deadline, bool stoppable) {
    while (word->load(std::memory_order_acquire) == 0) {
        if (stoppable)
            let_the_stop_signal_in();
        int64_t left = deadline - monotonic_ns();
        if (left <= 0)
            return;
        if (stoppable && left > 1000000)
            left = 1000000;
        const timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, 0, &wait, nullptr, 0);
    }
}

bool claimed_by_another();

// The crash's bound; a thread that waits for a crash not yet claimed (it holds the handler stack)
// gives it the whole bound from now.
int64_t crash_deadline() {
    const int64_t deadline = g_crash_deadline.load(std::memory_order_acquire);
    return deadline != 0 ? deadline : monotonic_ns() + kCrashBoundNs;
}

// Waits (boundedly) until the crash in progress in this process is over: its report in place and
// its crash callback returned. A child forked during a crash has none in progress.
void wait_for_the_crash() {
    if (claimed_by_another() || rvcrash_handler_stack_held_by_another())
        wait_until(&g_crash_done, crash_deadline(), true);
}

} // namespace

rvcrash_handler_context* rvcrash_handler_context_shared() {
    return &g_context;
}

void rvcrash_set_crash_callbacks(const RVCrashReporterCallbacks& callbacks) {
    g_callbacks = callbacks;
}

namespace {

// The temporary file of the calling process: the context's, unless the context was made for
// another process (this one is a child forked after it), whose own report it would write over.
const char* temp_path_of(const rvcrash_handler_context* context, char* buffer, size_t size) {
    const pid_t pid = getpid();
    if (context->temp_pid == 0 || context->temp_pid == pid)
        return context->temp_path;
    size_t n = 0;
    while (context->report_path[n] != '\0' && n + 1 < size) {
        buffer[n] = context->report_path[n];
        ++n;
    }
    if (!rvcrash_async_numbered_path(buffer + n, size - n, ".", pid, ".tmp"))
        return nullptr;
    return buffer;
}

} // namespace

namespace {

// Whether the report at `path` was written before this process began (a report of an earlier run,
// not yet taken up), by the boot-time clock the kernel counts start times in. Not when it cannot
// be told.
bool predates_this_process(const char* path, const rvcrash_log_writer* writer) {
    struct stat report {};
    char text[1024];
    rvcrash_proc_stat stat_fields;
    timespec real{}, boot{};
    const ssize_t length = rvcrash_async_read_file("/proc/self/stat", text, sizeof text);
    if (stat(path, &report) != 0 || writer->clock_ticks <= 0 || length <= 0 ||
        !rvcrash_async_parse_stat(text, static_cast<size_t>(length), &stat_fields) ||
        clock_gettime(CLOCK_REALTIME, &real) != 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
        return false;
    const int64_t real_ns = int64_t{real.tv_sec} * 1000000000 + real.tv_nsec;
    const int64_t boot_ns = int64_t{boot.tv_sec} * 1000000000 + boot.tv_nsec;
    const int64_t written_ns = int64_t{report.st_mtim.tv_sec} * 1000000000 + report.st_mtim.tv_nsec;
    const int64_t written_since_boot_ns = written_ns - (real_ns - boot_ns);
    const int64_t ticks = writer->clock_ticks;
    const int64_t started_since_boot_ns =
        static_cast<int64_t>(stat_fields.start_ticks / static_cast<uint64_t>(ticks)) * 1000000000 +
        static_cast<int64_t>(stat_fields.start_ticks % static_cast<uint64_t>(ticks)) * 1000000000 / ticks;
    return written_since_boot_ns < started_since_boot_ns;
}

// Puts the complete report at `temp_path` in place. The process the context was made for replaces
// whatever report is there: its newest crash. A child forked from it (a worker) keeps a report
// already there that its family wrote while it ran (its parent's crash, say), and replaces only one
// of an earlier run.
bool put_in_place(const rvcrash_handler_context* context, const char* temp_path) {
    if (context->temp_pid == 0 || context->temp_pid == getpid())
        return rename(temp_path, context->report_path) == 0;
    if (link(temp_path, context->report_path) == 0) {
        unlink(temp_path);
        return true;
    }
    if (errno == EEXIST && predates_this_process(context->report_path, &context->writer))
        return rename(temp_path, context->report_path) == 0;
    return false;
}

} // namespace

int rvcrash_write_report_file(rvcrash_handler_context* context, const rvcrash_async_thread_state* state,
                              const rvcrash_crash_record* record) {
    // The new report goes to a temporary file first: the previous one stays whole until the
    // new one is complete and on disk.
    char own_temp_path[rvcrash_handler_context::kPathSize + 32];
    const char* temp_path = temp_path_of(context, own_temp_path, sizeof own_temp_path);
    if (temp_path == nullptr)
        return RVCRASH_EINTERNAL;
    // The other threads stay stopped until the report is in place, and after it until the caller
    // lets them go: one of them that ends the process (exit, a return from main) must not leave
    // only the temporary file behind. A crash stopped them before anything else.
    if (!rvcrash_log_writer_held() && !rvcrash_log_writer_stop_begin())
        return RVCRASH_EINTERNAL;
    rvcrash_log_writer_stop_end();
    // The report holds the process's memory and paths: for the user alone, whatever the umask.
    // Whatever stands at the name is the handler's own leftover or damage: it gives way to a new
    // file, so that a FIFO cannot hold the crashing process nor a link take the report elsewhere.
    unlink(temp_path);
    const int fd = open(temp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return RVCRASH_EINTERNAL;
    fchmod(fd, 0600); // whatever the umask took away
    rvcrash_async_file file;
    rvcrash_async_file_init(&file, fd, kReportByteLimit);
    // Libraries opened since enabling are in the loader's list, not yet in ours.
    rvcrash_async_image_list_add_loaded(rvcrash_async_image_list_shared());
    int result = rvcrash_log_writer_write_stopped(&context->writer, rvcrash_async_gettid(),
                                                  rvcrash_async_image_list_shared(), &file, record, state);
    rvcrash_log_writer_close(&context->writer);
    const bool flushed = rvcrash_async_file_flush(&file) && fsync(fd) == 0;
    const bool closed = rvcrash_async_file_close(&file);
    if (result == RVCRASH_ESUCCESS && (!flushed || !closed))
        result = RVCRASH_EINTERNAL;
    if (result == RVCRASH_ESUCCESS && !put_in_place(context, temp_path))
        result = RVCRASH_EINTERNAL;
    if (result != RVCRASH_ESUCCESS)
        unlink(temp_path);
    return result == RVCRASH_ESUCCESS ? RVCRASH_ESUCCESS : RVCRASH_EINTERNAL;
}

namespace {

// How long the others have to answer the stop signal before those that have not are looked into:
// one that blocks the signal will never stop, and only the barrier holds it.
constexpr int kStopAnswerMs = 2;

// Holds every other thread before anything slow is done (a file read, the barrier, listing the
// libraries, opening the report): each is sent the stop signal at once, and a thread inside
// exit(), a fraction of a millisecond from ending the process, is stopped where it is. Then the
// threads that do not stop (they block the signal) are barred: without a crash callback the
// barrier costs nothing, as nothing runs after the report, and goes up at once; with one, only
// where a thread was not sent the signal as it blocks it, or has not stopped within kStopAnswerMs
// and blocks it. Answers whether the barrier is in place.
bool hold_other_threads(bool callback) {
    if (callback)
        rvcrash_async_thread_list_on_stop(go_on_for_the_callback);
    bool barred = false;
    if (!rvcrash_log_writer_stop_begin()) {
        // Another report keeps the threads (a live one past its bound): only the barrier holds them.
        if (!callback)
            barred = bar_process_exit();
    } else if (!callback) {
        if (rvcrash_log_writer_thread_count() != 1)
            barred = bar_process_exit();
    } else if (rvcrash_log_writer_blocking_thread_count() != 0 ||
               (!rvcrash_log_writer_stop_wait(kStopAnswerMs) &&
                rvcrash_log_writer_unstopped_thread_blocks())) {
        barred = bar_process_exit();
    }
    g_process_barred.store(barred, std::memory_order_release);
    return barred;
}

enum class Claim { First, Mine, Another };

// The crash's one writer: the first thread to claim it. An uncaught exception claims it (and holds
// the other threads) before it aborts into the report; the abort's signal then finds it its own.
Claim claim_crash() {
    const pid_t self = rvcrash_async_gettid();
    pid_t expected = 0;
    if (g_crashing_thread.compare_exchange_strong(expected, self, std::memory_order_acq_rel)) {
        g_crash_deadline.store(monotonic_ns() + kCrashBoundNs, std::memory_order_release);
        g_crashing_process.store(getpid(), std::memory_order_release);
        return Claim::First;
    }
    return expected == self ? Claim::Mine : Claim::Another;
}

// A crash's signal: the crash is the thread's that holds the handler stack (it took it first, or an
// uncaught exception reserved it), so that the report is written there, and a thread that waits
// for it waits where its signal landed, where the stop signal reaches it.
Claim claim_signal_crash() {
    if (rvcrash_handler_stack_held_by_another())
        return Claim::Another;
    return claim_crash();
}

// At the crash's bound, on the crashed thread wherever it is (its callback, say): the crash's
// signal ends the process now.
void end_at_the_bound() {
    if (const int signo = g_crash_signo.load(std::memory_order_acquire))
        rvcrash_signal_end_process(signo, true);
}

void raise_flag(std::atomic<uint32_t>* flag) {
    flag->store(1, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(flag), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

} // namespace

bool rvcrash_signal_callback(int signo, siginfo_t* info, ucontext_t* uap, void* context,
                             rvcrash_signal_handler_callback*) {
    const int saved_errno = errno;
    const Claim claim = claim_signal_crash();
    if (claim == Claim::Another || (claim == Claim::Mine && g_report_begun.load(std::memory_order_acquire))) {
        // A fault inside our own writer or callback ends the process; another thread's crash is
        // awaited (report and callback) so that the process does not die under it.
        if (claim == Claim::Another)
            wait_for_the_crash();
        reset_crash_signals();
        errno = saved_errno;
        return false;
    }
    g_report_begun.store(true, std::memory_order_release);
    g_crash_signo.store(signo, std::memory_order_release);
    if (claim == Claim::First)
        hold_other_threads(g_callbacks.handleSignal != nullptr);
    // However long the report or the callback takes, the crash's signal ends the process at its
    // bound. Where that cannot be armed (no stop signal is left, or the kernel refuses the timer),
    // nothing could end a callback that never returns: it is not run, and the report alone, whose
    // waits are bounded, stands between the crash and its signal.
    const bool run_callback = rvcrash_async_thread_list_set_deadline(crash_deadline(), end_at_the_bound) &&
                              g_callbacks.handleSignal != nullptr;
    if (g_callbacks.handleSignal != nullptr && !run_callback &&
        !g_process_barred.load(std::memory_order_acquire) && rvcrash_log_writer_thread_count() != 1) {
        // Held for a callback that will not run: held as without one.
        g_process_barred.store(bar_process_exit(), std::memory_order_release);
    }
    const bool barred = g_process_barred.load(std::memory_order_acquire);
    rvcrash_async_thread_state state;
    rvcrash_async_thread_state_mcontext_init(&state, uap);
    rvcrash_crash_record record;
    record.signo = signo;
    record.code = info ? info->si_code : 0;
    // si_addr means something only for a fault the kernel raised; for a signal sent by a process
    // (abort's SIGABRT, say) the same bytes hold the sender's pid.
    const bool fault =
        signo == SIGSEGV || signo == SIGBUS || signo == SIGILL || signo == SIGFPE || signo == SIGTRAP;
    record.address = info && fault && info->si_code > 0 ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
    auto* handler_context = context ? static_cast<rvcrash_handler_context*>(context) : &g_context;
    const int result = rvcrash_write_report_file(handler_context, &state, &record);
    if (barred)
        install_filter(kExitAfterReport, 0); // this thread's alone: ours is its only filter
    // Without a crash callback nothing more runs: the other threads stay stopped until the
    // crash's signal ends the process, so that none of them ends it first, by its own status. A
    // callback may need them (a fork waits for the locks they hold): they go on, barred as they
    // stopped. A second crash meanwhile waits for the callback's end.
    if (run_callback)
        rvcrash_log_writer_resume();
    raise_flag(&g_report_done);
    if (result == RVCRASH_ESUCCESS && run_callback)
        g_callbacks.handleSignal(info, uap, g_callbacks.context);
    raise_flag(&g_crash_done);
    reset_crash_signals();
    errno = saved_errno;
    return false;
}

namespace {

// The crash claimed by another thread of this process. Only in the process that crashed: a child
// forked after the crash (by a crash callback) has a copy of these words, but nothing to wait for.
bool claimed_by_another() {
    const pid_t crashing = g_crashing_thread.load(std::memory_order_acquire);
    const pid_t process = g_crashing_process.load(std::memory_order_acquire);
    return crashing != 0 && crashing != rvcrash_async_gettid() && (process == 0 || process == getpid());
}

} // namespace

bool rvcrash_crash_in_progress() {
    return claimed_by_another() || rvcrash_handler_stack_held_by_another();
}

namespace {

// Waits for the crash claimed by another thread to end the process: until the crash is over, its
// callback included, or out of time; then the crash's signal is about to end the process, with
// the crashed thread's registers. Should it not come (the crash is out of time, or its own call
// was refused), this thread sends it.
void wait_out_the_crash(bool stoppable) {
    const int64_t deadline = crash_deadline();
    wait_until(&g_crash_done, deadline, stoppable);
    static std::atomic<uint32_t> never{0};
    const int64_t grace = monotonic_ns() + kCrashEndGraceNs;
    wait_until(&never, grace < deadline ? grace : deadline, stoppable);
    if (const int signo = g_crash_signo.load(std::memory_order_acquire))
        rvcrash_signal_end_process(signo, true);
}

} // namespace

void rvcrash_exit_wait() {
    // Another thread is taking a crash signal, its crash not yet claimed: a few instructions off.
    // (A signal the chain handles, in a program that put a handler of its own first, lets the
    // handler stack go soon after.)
    for (int waits = 0; g_crashing_thread.load(std::memory_order_acquire) == 0 &&
                        rvcrash_handler_stack_held_by_another() && waits < 20000;
         ++waits) {
        const timespec brief{0, 50000};
        nanosleep(&brief, nullptr);
    }
    // The whole of the exit waits (its handlers, the program's destructors, its end): whatever bars
    // this thread's exit in the kernel would end it only at that end, after the rest of its work
    // ran under the crash.
    if (claimed_by_another())
        wait_out_the_crash(true);
}

namespace {

// Late in an exit's work: after every exit handler (the program's, also those registered before
// enabling), among the program's own destructors and before the shared libraries': an exit that
// was under way when a crash came meets it here, if the stop signal has not held it already.
[[gnu::destructor]] void wait_at_the_end_of_exit() {
    rvcrash_exit_wait();
}

} // namespace

namespace {

struct ExceptionStack {
    uint64_t frames[512];
    size_t count = 0;
};

int collect_return_addresses(rvcrash_async_thread_state* state, void* context) {
    auto* stack = static_cast<ExceptionStack*>(context);
    rvcrash_async_cursor cursor;
    rvcrash_async_cursor_init(&cursor, rvcrash_async_image_list_shared(), state);
    // The first frame is this handler itself; the stack of the throw begins below it.
    bool first = true;
    while (stack->count < sizeof(stack->frames) / sizeof(stack->frames[0]) &&
           rvcrash_async_cursor_next(&cursor) == RVCRASH_FRAME_ESUCCESS) {
        uint64_t pc;
        if (rvcrash_async_cursor_get_reg(&cursor, RVCRASH_REG_IP, &pc) != RVCRASH_FRAME_ESUCCESS)
            break;
        if (first) {
            first = false;
            continue;
        }
        stack->frames[stack->count++] = pc;
    }
    return 0;
}

} // namespace

void rvcrash_uncaught_exception_handler() {
    // std::terminate is called without unwinding when nothing catches a throw, so the current
    // stack is the stack of the throw.
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type)
        abort(); // terminate without an exception: the abort alone is the report
    // One record, whole: the first thread records its exception and aborts into the report; any
    // other thread that throws meanwhile, or crashes, waits for that report instead of writing over
    // the record.
    pid_t expected = 0;
    if (!g_exception_thread.compare_exchange_strong(expected, rvcrash_async_gettid(),
                                                    std::memory_order_acq_rel)) {
        // The first one claims the crash only once it has read its exception: waited for even
        // before that.
        wait_until(&g_crash_done, crash_deadline(), true);
        abort();
    }
    char name[256];
    const char* reason = "";
    std::string what;
    {
        int status = 0;
        char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
        const char* text = status == 0 && demangled ? demangled : type->name();
        size_t n = 0;
        for (; text[n] && n + 1 < sizeof(name); ++n)
            name[n] = text[n];
        name[n] = '\0';
        free(demangled);
        try {
            throw;
        } catch (const std::exception& e) {
            what = e.what();
            reason = what.c_str();
        } catch (...) {
        }
    }
    // The crash begins here: the other threads are held now, before the stack is walked (nothing
    // from here on allocates or locks, as a held thread may hold the lock), rather than at the
    // abort's signal. The handler stack is this thread's from now on: the abort writes the report
    // there, and a thread that crashes meanwhile waits for it.
    const Claim claim = rvcrash_handler_stack_reserve() ? claim_crash() : Claim::Another;
    if (claim == Claim::Another) {
        wait_for_the_crash();
        abort();
    }
    if (claim == Claim::First) {
        g_crash_signo.store(SIGABRT, std::memory_order_release);
        hold_other_threads(g_callbacks.handleSignal != nullptr);
    }
    static ExceptionStack stack;
    stack.count = 0;
    rvcrash_async_image_list_add_loaded(rvcrash_async_image_list_shared());
    rvcrash_thread_state_current(collect_return_addresses, &stack);
    rvcrash_log_writer_set_exception(&g_context.writer, name, reason, stack.frames, stack.count);
    abort();
}

} // namespace crash

namespace {

using ExitFunction = void (*)(int);

// The C library's exit, past the one this program defines.
ExitFunction nextExit() {
    static std::atomic<ExitFunction> next{nullptr};
    ExitFunction exit_function = next.load(std::memory_order_acquire);
    if (exit_function == nullptr) {
        exit_function = reinterpret_cast<ExitFunction>(dlsym(RTLD_NEXT, "exit"));
        next.store(exit_function, std::memory_order_release);
    }
    return exit_function;
}

// Looked up before any exit: an exit does not wait for the loader.
[[gnu::constructor]] void lookUpExit() {
    nextExit();
}

} // namespace

// An exit() that a thread begins while a crash is reported waits for the crash to end the process,
// whoever calls it: our code, the C++ library's std::exit, outside libraries (exported, so that
// libraries opened later bind to it too). Several threads may call exit at once, and only one of
// them runs the exit handlers: each waits here. A return from main calls the C library's own exit,
// past this one, and meets the crash at the end of its work (wait_at_the_end_of_exit above).
extern "C" void exit(int status) noexcept {
    crash::rvcrash_exit_wait();
    crash::t_in_exit = true;
    if (const ExitFunction next = nextExit())
        next(status);
    _exit(status);
}
