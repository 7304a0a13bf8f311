#include "crash/ThreadList.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "crash/Error.h"

namespace crash {

namespace {

enum SlotState : int { kIdle = 0, kRequested, kCapturing, kCaptured, kAbandoned };

struct Slot {
    std::atomic<pid_t> tid{0};
    std::atomic<int> state{kIdle};
    uint32_t round = 0;
    rvcrash_async_thread_state thread_state;
};

Slot g_slots[rvcrash_async_thread_list::kMaxThreads];
std::atomic<uint32_t> g_acks{0};    // futex: answers of the current round
std::atomic<uint32_t> g_release{0}; // futex: the round number; bumped to let the threads go
std::atomic<bool> g_active{false};
std::atomic<int> g_signal{0};

long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

timespec span(int64_t ns) {
    if (ns < 0)
        ns = 0;
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

void stop_handler(int, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    // Only the writer of this process stops threads.
    if (!g_active.load(std::memory_order_acquire) || info->si_code != SI_TKILL || info->si_pid != getpid()) {
        errno = saved_errno;
        return;
    }
    const pid_t self = rvcrash_async_gettid();
    for (Slot& slot : g_slots) {
        if (slot.tid.load(std::memory_order_acquire) != self)
            continue;
        int expected = kRequested;
        if (!slot.state.compare_exchange_strong(expected, kCapturing))
            break;
        rvcrash_async_thread_state_mcontext_init(&slot.thread_state, static_cast<const ucontext_t*>(context));
        const uint32_t round = slot.round;
        slot.state.store(kCaptured, std::memory_order_release);
        g_acks.fetch_add(1, std::memory_order_acq_rel);
        futex(&g_acks, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
        // Wait for the writer; a writer that never comes back (it died) cannot hold us forever.
        const int64_t deadline = now_ns() + int64_t{30} * 1000000000;
        while (g_release.load(std::memory_order_acquire) == round) {
            const int64_t left = deadline - now_ns();
            if (left <= 0)
                break;
            const timespec wait = span(left);
            futex(&g_release, FUTEX_WAIT_PRIVATE, round, &wait);
        }
        break;
    }
    errno = saved_errno;
}

struct linux_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

} // namespace

pid_t rvcrash_async_gettid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

int rvcrash_async_thread_list_signal() {
    return g_signal.load(std::memory_order_acquire);
}

bool rvcrash_async_thread_list_install_handler() {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true))
        return true;
    // Near the top of the real-time range, away from what threading libraries take at the bottom.
    const int signo = SIGRTMAX - 1;
    struct sigaction action {};
    action.sa_sigaction = stop_handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(signo, &action, nullptr) != 0) {
        installed = false;
        return false;
    }
    g_signal.store(signo, std::memory_order_release);
    return true;
}

int rvcrash_async_thread_list_stop(rvcrash_async_thread_list* list, int timeout_ms) {
    list->count = 0;
    list->total = 0;
    list->stopped = false;
    const pid_t self = rvcrash_async_gettid();
    const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return RVCRASH_EINTERNAL;
    alignas(8) char buffer[4096];
    for (;;) {
        const long n = syscall(SYS_getdents64, fd, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const linux_dirent64*>(buffer + at);
            at += entry->d_reclen;
            pid_t tid = 0;
            bool number = entry->d_name[0] != '\0';
            for (const char* c = entry->d_name; *c; ++c) {
                if (*c < '0' || *c > '9' || tid > (INT_MAX - 9) / 10) {
                    number = false;
                    break;
                }
                tid = tid * 10 + (*c - '0');
            }
            if (number)
                ++list->total;
            if (number && list->count < rvcrash_async_thread_list::kMaxThreads) {
                rvcrash_async_thread_entry& t = list->threads[list->count++];
                t.tid = tid;
                t.has_state = false;
            }
        }
    }
    close(fd);

    const int signo = g_signal.load(std::memory_order_acquire);
    if (signo == 0)
        return RVCRASH_ESUCCESS; // listed, but nothing can stop them
    const uint32_t round = g_release.load(std::memory_order_acquire);
    g_acks.store(0, std::memory_order_release);
    g_active.store(true, std::memory_order_release);
    list->stopped = true;
    const pid_t pid = getpid();
    uint32_t sent = 0;
    for (size_t i = 0; i < list->count; ++i) {
        Slot& slot = g_slots[i];
        slot.round = round;
        slot.state.store(kIdle, std::memory_order_relaxed);
        slot.tid.store(list->threads[i].tid, std::memory_order_release);
        if (list->threads[i].tid == self)
            continue;
        slot.state.store(kRequested, std::memory_order_release);
        if (syscall(SYS_tgkill, pid, list->threads[i].tid, signo) == 0)
            ++sent;
        else
            slot.state.store(kAbandoned, std::memory_order_release); // it exited meanwhile
    }

    const int64_t deadline = now_ns() + int64_t{timeout_ms} * 1000000;
    for (;;) {
        const uint32_t acks = g_acks.load(std::memory_order_acquire);
        if (acks >= sent)
            break;
        const int64_t left = deadline - now_ns();
        if (left <= 0)
            break;
        const timespec wait = span(left);
        futex(&g_acks, FUTEX_WAIT_PRIVATE, acks, &wait);
    }
    for (size_t i = 0; i < list->count; ++i) {
        Slot& slot = g_slots[i];
        int expected = kRequested;
        // A thread that has not started to answer is given up; one that has is waited for
        // briefly below, as it is copying a few registers.
        if (slot.state.compare_exchange_strong(expected, kAbandoned))
            continue;
        if (expected == kCapturing) {
            const int64_t grace = now_ns() + 10000000;
            while (slot.state.load(std::memory_order_acquire) == kCapturing && now_ns() < grace)
                ;
        }
        if (slot.state.load(std::memory_order_acquire) == kCaptured) {
            list->threads[i].state = slot.thread_state;
            list->threads[i].has_state = true;
        }
    }
    return RVCRASH_ESUCCESS;
}

void rvcrash_async_thread_list_resume(rvcrash_async_thread_list* list) {
    if (!list->stopped)
        return;
    list->stopped = false;
    for (size_t i = 0; i < list->count; ++i)
        g_slots[i].tid.store(0, std::memory_order_release);
    g_active.store(false, std::memory_order_release);
    g_release.fetch_add(1, std::memory_order_acq_rel);
    futex(&g_release, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

} // namespace crash
