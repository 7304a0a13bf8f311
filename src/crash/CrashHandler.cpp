#include "crash/CrashHandler.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <ctime>
#include <cxxabi.h>
#include <exception>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <typeinfo>
#include <unistd.h>

#include "crash/AsyncImageList.h"
#include "crash/Error.h"
#include "crash/FrameCursor.h"
#include "crash/ReduvoCrashReporter.h"
#include "crash/ThreadList.h"

namespace crash {

namespace {

rvcrash_handler_context g_context;
RVCrashReporterCallbacks g_callbacks;

std::atomic<pid_t> g_crashing_thread{0};  // the one thread writing a crash report
std::atomic<uint32_t> g_report_done{0};   // futex: set once that report is finished
std::atomic<pid_t> g_exception_thread{0}; // the one thread recording an uncaught exception

// How long a second crashing thread waits for the first one's report before it dies anyway.
constexpr int64_t kSecondCrasherWaitNs = int64_t{10} * 1000000000;
// How long an exit waits, once the report is done, for the crash's signal to end the process.
constexpr int64_t kExitAfterReportWaitNs = int64_t{2} * 1000000000;

// The system calls by which a thread ends or replaces the whole process (exit and _exit end in
// exit_group), for every system-call table a thread of this process can reach.
struct BarredCall {
    uint32_t arch;
    uint32_t nr;
};
constexpr BarredCall kBarredCalls[] = {
#if defined(__x86_64__)
    {AUDIT_ARCH_X86_64, __NR_exit_group},
    {AUDIT_ARCH_X86_64, __NR_exit_group | __X32_SYSCALL_BIT},
    {AUDIT_ARCH_X86_64, __NR_execve},
    {AUDIT_ARCH_X86_64, __NR_execveat},
    {AUDIT_ARCH_I386, 252}, // exit_group
    {AUDIT_ARCH_I386, 11},  // execve
    {AUDIT_ARCH_I386, 358}, // execveat
#elif defined(__aarch64__)
    {AUDIT_ARCH_AARCH64, __NR_exit_group},
    {AUDIT_ARCH_AARCH64, __NR_execve},
    {AUDIT_ARCH_AARCH64, __NR_execveat},
    {AUDIT_ARCH_ARM, 248}, // exit_group
    {AUDIT_ARCH_ARM, 11},  // execve
    {AUDIT_ARCH_ARM, 387}, // execveat
#endif
};
constexpr size_t kBarredCallCount = sizeof(kBarredCalls) / sizeof(kBarredCalls[0]);

// The filter: for each barred call, four instructions (load the table, compare, load the number,
// compare), then "allow" and `action`.
struct ExitBarrier {
    sock_filter code[kBarredCallCount * 4 + 2];
};
constexpr ExitBarrier makeExitBarrier(uint32_t action) {
    ExitBarrier b{};
    const size_t last = kBarredCallCount * 4 + 1;
    for (size_t i = 0; i < kBarredCallCount; ++i) {
        const size_t at = i * 4;
        b.code[at] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
        b.code[at + 1] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kBarredCalls[i].arch, 0, 2);
        b.code[at + 2] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
        b.code[at + 3] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kBarredCalls[i].nr,
                                  static_cast<uint8_t>(last - (at + 3) - 1), 0);
    }
    b.code[last - 1] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    b.code[last] = BPF_STMT(BPF_RET | BPF_K, action);
    return b;
}
// While the report is written: the calling thread alone ends.
constexpr ExitBarrier kExitBarrier = makeExitBarrier(SECCOMP_RET_KILL_THREAD);
// Once it is in place: the whole process ends, as the call meant (a stricter filter wins).
constexpr ExitBarrier kExitAfterReport = makeExitBarrier(SECCOMP_RET_KILL_PROCESS);
static_assert(kBarredCallCount * 4 < 255, "a jump of the filter reaches at most 255 instructions");

// From now on no other thread can end the process under the report: a thread that calls exit,
// _exit or execve is ended alone by the kernel, whatever signals it blocks, however many threads
// there are. Only the crash's own signal ends the process, and no filter sees a signal. For the
// rest of the process's life, which the crash is about to end. False where the kernel takes no
// filter; exit() then still waits for the report (rvcrash_exit_handler), _exit does not.
bool install_filter(const ExitBarrier& filter) {
    const sock_fprog program{static_cast<unsigned short>(sizeof(filter.code) / sizeof(sock_filter)),
                             const_cast<sock_filter*>(filter.code)};
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

bool bar_process_exit() {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    return install_filter(kExitBarrier);
}

// The report is in place: an exit now ends the process again, though the kernel cannot lift the
// barrier (the process then ends by SIGSYS, not with the status asked for). Otherwise a crash
// callback that calls _exit would end its own thread alone and leave the process running on.
void reopen_process_exit() {
    if (!install_filter(kExitAfterReport)) {
        // A thread with a filter of its own refuses the others': the writer's own exit at least.
        const sock_fprog program{
            static_cast<unsigned short>(sizeof(kExitAfterReport.code) / sizeof(sock_filter)),
            const_cast<sock_filter*>(kExitAfterReport.code)};
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program);
    }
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

// Waits until `word` is no longer 0, at most `ns`.
void wait_for(std::atomic<uint32_t>* word, int64_t ns) {
    const int64_t deadline = monotonic_ns() + ns;
    while (word->load(std::memory_order_acquire) == 0) {
        const int64_t left = deadline - monotonic_ns();
        if (left <= 0)
            return;
        const timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, 0, &wait, nullptr, 0);
    }
}

void wait_for_first_report() {
    wait_for(&g_report_done, kSecondCrasherWaitNs);
}

} // namespace

rvcrash_handler_context* rvcrash_handler_context_shared() {
    return &g_context;
}

void rvcrash_set_crash_callbacks(const RVCrashReporterCallbacks& callbacks) {
    g_callbacks = callbacks;
}

int rvcrash_write_report_file(rvcrash_handler_context* context, const rvcrash_async_thread_state* state,
                              const rvcrash_crash_record* record) {
    // The new report goes to a temporary file first: the previous one stays whole until the
    // new one is complete and on disk.
    // The report holds the process's memory and paths: for the user alone, whatever the umask.
    const int fd = open(context->temp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return RVCRASH_EINTERNAL;
    fchmod(fd, 0600); // a file left by an earlier run keeps its mode through O_TRUNC
    rvcrash_async_file file;
    rvcrash_async_file_init(&file, fd, kReportByteLimit);
    // Libraries opened since enabling are in the loader's list, not yet in ours.
    rvcrash_async_image_list_add_loaded(rvcrash_async_image_list_shared());
    // The other threads stay stopped until the report is in place: one of them that ends the
    // process (exit, a return from main) must not leave only the temporary file behind.
    int result = rvcrash_log_writer_write_holding(&context->writer, rvcrash_async_gettid(),
                                                  rvcrash_async_image_list_shared(), &file, record, state);
    rvcrash_log_writer_close(&context->writer);
    const bool flushed = rvcrash_async_file_flush(&file) && fsync(fd) == 0;
    const bool closed = rvcrash_async_file_close(&file);
    if (result == RVCRASH_ESUCCESS && (!flushed || !closed))
        result = RVCRASH_EINTERNAL;
    if (result == RVCRASH_ESUCCESS && rename(context->temp_path, context->report_path) != 0)
        result = RVCRASH_EINTERNAL;
    if (result != RVCRASH_ESUCCESS)
        unlink(context->temp_path);
    rvcrash_log_writer_resume();
    return result == RVCRASH_ESUCCESS ? RVCRASH_ESUCCESS : RVCRASH_EINTERNAL;
}

bool rvcrash_signal_callback(int signo, siginfo_t* info, ucontext_t* uap, void* context,
                             rvcrash_signal_handler_callback*) {
    const int saved_errno = errno;
    const pid_t self = rvcrash_async_gettid();
    pid_t expected = 0;
    if (!g_crashing_thread.compare_exchange_strong(expected, self, std::memory_order_acq_rel)) {
        // A fault inside our own writer ends the process; another thread's report is awaited
        // so that the process does not die under it.
        if (expected != self)
            wait_for_first_report();
        reset_crash_signals();
        errno = saved_errno;
        return false;
    }
    const bool barred = bar_process_exit();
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
        reopen_process_exit();
    g_report_done.store(1, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_report_done), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
    if (result == RVCRASH_ESUCCESS && g_callbacks.handleSignal)
        g_callbacks.handleSignal(info, uap, g_callbacks.context);
    reset_crash_signals();
    errno = saved_errno;
    return false;
}

void rvcrash_exit_handler() {
    const pid_t crashing = g_crashing_thread.load(std::memory_order_acquire);
    if (crashing == 0 || crashing == rvcrash_async_gettid())
        return;
    wait_for_first_report();
    // The report is in place; the crashed thread's signal is about to end the process.
    static std::atomic<uint32_t> never{0};
    wait_for(&never, kExitAfterReportWaitNs);
}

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
    // other thread that throws meanwhile waits for that report instead of writing over the record.
    pid_t expected = 0;
    if (!g_exception_thread.compare_exchange_strong(expected, rvcrash_async_gettid(),
                                                    std::memory_order_acq_rel)) {
        wait_for_first_report();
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
    static ExceptionStack stack;
    stack.count = 0;
    rvcrash_async_image_list_add_loaded(rvcrash_async_image_list_shared());
    rvcrash_thread_state_current(collect_return_addresses, &stack);
    rvcrash_log_writer_set_exception(&g_context.writer, name, reason, stack.frames, stack.count);
    abort();
}

} // namespace crash
