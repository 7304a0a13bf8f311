#include "crash/ThreadList.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <mutex>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/Sanitizers.h"

#include "crash/AsyncProcFile.h"
#include "crash/Error.h"

namespace crash {

namespace {

// kBlocked: not sent the signal, as the thread's mask blocks it.
enum SlotState : int { kIdle = 0, kRequested, kCapturing, kCaptured, kAbandoned, kBlocked };

struct Slot {
    std::atomic<pid_t> tid{0};
    std::atomic<int> state{kIdle};
    const std::atomic<uint64_t>* noted = nullptr; // where the thread notes its mask; null: unknown
    rvcrash_async_thread_state thread_state;
};

Slot g_slots[rvcrash_async_thread_list::kMaxThreads];
std::atomic<uint32_t> g_acks{0};    // futex: answers of the current round
std::atomic<uint32_t> g_release{0}; // futex: the round number; bumped to let the threads go
std::atomic<bool> g_active{false};
std::atomic<int> g_signal{0};
std::atomic<void (*)()> g_on_stop{nullptr};
std::atomic<pid_t> g_writer{0}; // the thread that stops the others this round
// Answers the writer waits for besides those it asked for: threads not sent the signal, as they
// blocked it, that asked for it themselves once they let it in.
std::atomic<uint32_t> g_asked{0};
// The writer's bound: what runs when the timer's signal comes, and the mark that tells it apart.
std::atomic<void (*)()> g_deadline_fire{nullptr};
constexpr int kDeadlineMark = 0x62640a7d;

// Every thread seen in the current round, listed or not, so that listing again finds the new ones
// alone. Past its room, threads are still stopped but not listed again.
constexpr size_t kMaxKnown = 16384;
pid_t g_known[kMaxKnown];
size_t g_known_count = 0;
bool g_known_full = false;
// How often the threads are listed at most: a thread that had not stopped yet may have started
// another meanwhile.
constexpr int kMaxScans = 4;

// The threads started through the program's pthread_create, each in an entry of its own from its
// start until its end (a pthread key's destructor empties it). Past its room a thread is found by
// listing.
constexpr size_t kRegistryWords = 64;
std::atomic<uint64_t> g_registered_used[kRegistryWords];
std::atomic<pid_t> g_registered[kRegistryWords * 64];
// Each registered thread's signal mask (bit n - 1 for signal n), and the main thread's: noted as
// the thread starts and after every change through the program's pthread_sigmask or sigprocmask.
std::atomic<uint64_t> g_registered_mask[kRegistryWords * 64];
std::atomic<uint64_t> g_main_mask{0};
// Where the calling thread notes its mask: its registry entry's, the main thread's, or nowhere.
thread_local std::atomic<uint64_t>* t_noted_mask = nullptr;
pthread_key_t g_registry_key;
std::once_flag g_registry_key_once;
bool g_registry_key_made = false;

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

uint64_t own_mask() {
    uint64_t mask = 0;
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &mask, sizeof mask);
    return mask;
}

bool blocks(uint64_t mask, int signo) {
    return (mask & (uint64_t{1} << (signo - 1))) != 0;
}

void stop_handler(int, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    if (info->si_code == SI_TIMER && info->si_value.sival_int == kDeadlineMark) {
        if (void (*fire)() = g_deadline_fire.load(std::memory_order_acquire))
            fire();
        errno = saved_errno;
        return;
    }
    // Only the writer of this process stops threads, and only for the round it is in: a signal
    // that a thread held blocked through an earlier round is not an answer to this one.
    const uint32_t round = g_release.load(std::memory_order_acquire);
    if (!g_active.load(std::memory_order_acquire) || info->si_code != SI_QUEUE || info->si_pid != getpid() ||
        static_cast<uint32_t>(info->si_value.sival_int) != round) {
        errno = saved_errno;
        return;
    }
    const pid_t self = rvcrash_async_gettid();
    if (self == g_writer.load(std::memory_order_acquire)) {
        errno = saved_errno;
        return; // the writer is not one of the threads it waits for
    }
    for (Slot& slot : g_slots) {
        if (slot.tid.load(std::memory_order_acquire) != self)
            continue;
        // A listed thread leaves its registers, unless the writer gave up on it already.
        int expected = kRequested;
        if (slot.state.compare_exchange_strong(expected, kCapturing)) {
            rvcrash_async_thread_state_mcontext_init(&slot.thread_state,
                                                     static_cast<const ucontext_t*>(context));
            slot.state.store(kCaptured, std::memory_order_release);
        }
        break;
    }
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
    // Only once let go: what a thread does to itself before it goes on may depend on what the
    // writer did meanwhile.
    if (void (*hook)() = g_on_stop.load(std::memory_order_acquire))
        hook();
    errno = saved_errno;
}

struct linux_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

bool known(pid_t tid) {
    for (size_t i = 0; i < g_known_count; ++i)
        if (g_known[i] == tid)
            return true;
    return false;
}

// The signal carries the round, so a thread can tell this round's request from an old one.
bool send_stop(pid_t pid, pid_t tid, int signo, uint32_t round) {
    siginfo_t info{};
    info.si_signo = signo;
    info.si_code = SI_QUEUE;
    info.si_pid = pid;
    info.si_uid = getuid();
    info.si_value.sival_int = static_cast<int>(round);
    return syscall(SYS_rt_tgsigqueueinfo, pid, tid, signo, &info) == 0;
}

// Calls `each` with every thread id in /proc/self/task, in the kernel's order; false when the
// threads cannot be listed.
template <class Each> bool each_thread(Each&& each) {
    const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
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
                each(tid);
        }
    }
    close(fd);
    return true;
}

// The signal mask of the thread `tid` as the kernel tells it; false when it cannot be read (the
// thread ended).
bool read_mask(pid_t tid, uint64_t* mask) {
    char path[64];
    char status[4096];
    return rvcrash_async_numbered_path(path, sizeof path, "/proc/self/task/", tid, "/status") &&
           rvcrash_async_read_file(path, status, sizeof status) > 0 &&
           rvcrash_async_status_number(status, "SigBlk", 16, mask);
}

// Whether the thread blocks the round's signal: by the mask it noted, or else by the kernel's word.
bool blocks_signal(pid_t tid, const std::atomic<uint64_t>* noted, int signo) {
    uint64_t mask = 0;
    if (noted != nullptr)
        mask = noted->load(std::memory_order_acquire);
    else if (!read_mask(tid, &mask))
        return false; // it ended meanwhile: the signal finds nobody
    return blocks(mask, signo);
}

// Sends the round's signal to a thread whose slot (if it has one) is to wait for its answer.
void request(rvcrash_async_thread_list* list, Slot* slot, pid_t pid, pid_t tid) {
    if (slot)
        slot->state.store(kRequested, std::memory_order_release);
    if (send_stop(pid, tid, list->signo, list->round))
        ++list->sent;
    else if (slot)
        slot->state.store(kAbandoned, std::memory_order_release); // it exited meanwhile
}

// Takes a thread into the round unless it is in it already: lists it while there is room, and
// sends it the stop signal (none: signo 0) unless it is the caller or its mask blocks the signal.
// `noted`: where the thread notes its mask, or null (its mask is read from /proc). Answers
// whether it was new.
bool consider(rvcrash_async_thread_list* list, pid_t tid, pid_t self, pid_t pid,
              const std::atomic<uint64_t>* noted) {
    if (tid <= 0 || known(tid))
        return false;
    if (g_known_count < kMaxKnown)
        g_known[g_known_count++] = tid;
    else
        g_known_full = true;
    ++list->total;
    Slot* slot = nullptr;
    if (list->count < rvcrash_async_thread_list::kMaxThreads) {
        slot = &g_slots[list->count];
        rvcrash_async_thread_entry& t = list->threads[list->count++];
        t.tid = tid;
        t.has_state = false;
        slot->noted = noted;
        slot->state.store(kIdle, std::memory_order_relaxed);
        slot->tid.store(tid, std::memory_order_release);
    }
    if (tid == self || list->signo == 0)
        return true;
    if (blocks_signal(tid, noted, list->signo)) {
        ++list->blocked;
        if (slot)
            slot->state.store(kBlocked, std::memory_order_release);
        return true;
    }
    request(list, slot, pid, tid);
    return true;
}

// Calls `each` with every thread the program started through pthread_create, and where it notes
// its mask.
template <class Each> void each_registered(Each&& each) {
    for (size_t word = 0; word < kRegistryWords; ++word) {
        uint64_t used = g_registered_used[word].load(std::memory_order_acquire);
        while (used != 0) {
            const size_t index = word * 64 + static_cast<size_t>(__builtin_ctzll(used));
            used &= used - 1;
            each(g_registered[index].load(std::memory_order_acquire), &g_registered_mask[index]);
        }
    }
}

// The threads known without reading a file: the main thread, then those the program started
// through pthread_create. Answers how many were new.
long consider_known(rvcrash_async_thread_list* list, pid_t self, pid_t pid) {
    long found = consider(list, pid, self, pid, &g_main_mask) ? 1 : 0;
    each_registered([&](pid_t tid, const std::atomic<uint64_t>* noted) {
        found += consider(list, tid, self, pid, noted) ? 1 : 0;
    });
    return found;
}

// Lists the threads not seen yet in this round and sends every one but the caller the stop
// signal (signo 0: none), where its mask leaves it open. Answers how many were new, or -1 when the
// threads cannot be listed.
long scan_threads(rvcrash_async_thread_list* list, pid_t self, pid_t pid) {
    long found = 0;
    const bool listed =
        each_thread([&](pid_t tid) { found += consider(list, tid, self, pid, nullptr) ? 1 : 0; });
    return listed ? found : -1;
}

// Sends the signal to the listed threads that blocked it when the round began and have opened it
// since (a thread that blocks every signal for a moment as it starts, or around a thread's start
// of its own). Answers how many.
long reconsider_blocked(rvcrash_async_thread_list* list, pid_t self, pid_t pid) {
    long opened = 0;
    for (size_t i = 0; i < list->count; ++i) {
        Slot& slot = g_slots[i];
        const pid_t tid = list->threads[i].tid;
        if (tid == self || slot.state.load(std::memory_order_acquire) != kBlocked ||
            blocks_signal(tid, slot.noted, list->signo))
            continue;
        int expected = kBlocked;
        if (!slot.state.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel))
            continue; // it asked for the signal itself meanwhile
        --list->blocked;
        request(list, &slot, pid, tid);
        ++opened;
    }
    return opened;
}

uint32_t expected_acks(const rvcrash_async_thread_list* list) {
    return list->sent + g_asked.load(std::memory_order_acquire);
}

void wait_for_acks(uint32_t sent, int64_t deadline) {
    for (;;) {
        const uint32_t acks = g_acks.load(std::memory_order_acquire);
        if (acks >= sent)
            return;
        const int64_t left = deadline - now_ns();
        if (left <= 0)
            return;
        const timespec wait = span(left);
        futex(&g_acks, FUTEX_WAIT_PRIVATE, acks, &wait);
    }
}

// Whether a thread that has not answered yet will answer once it runs: it waits for a processor
// (or is on one, or waits in the kernel uninterruptibly, as on a page fault) with the signal open
// or already taken (its handler blocks it while it answers), or sleeps with the signal pending and
// open, about to be woken by it. A thread that blocks the signal still pending for it will never
// take it, however busy; nor will one that is stopped or traced, has ended, or took the signal
// without answering.
bool will_answer(pid_t tid, int signo) {
    char path[64];
    char status[4096];
    if (!rvcrash_async_numbered_path(path, sizeof path, "/proc/self/task/", tid, "/status") ||
        rvcrash_async_read_file(path, status, sizeof status) < 0)
        return false;
    const char* state = strstr(status, "\nState:");
    uint64_t blocked = 0;
    uint64_t pending = 0;
    if (state == nullptr || !rvcrash_async_status_number(status, "SigBlk", 16, &blocked) ||
        !rvcrash_async_status_number(status, "SigPnd", 16, &pending))
        return false;
    state += 8;
    while (*state == ' ' || *state == '\t')
        ++state;
    const bool held = blocks(blocked, signo);
    const bool waiting = blocks(pending, signo);
    if (*state == 'R' || *state == 'D')
        return !(held && waiting);
    return *state == 'S' && !held && waiting;
}

// Past the bound, waits on for the listed threads that will answer once they run, until `deadline`:
// on a busy machine a thread may wait hundreds of milliseconds for a processor.
void wait_for_runnable(const rvcrash_async_thread_list* list, pid_t self, int64_t deadline) {
    constexpr int64_t kLookEveryNs = 5000000;
    while (g_acks.load(std::memory_order_acquire) < expected_acks(list)) {
        bool any = false;
        for (size_t i = 0; i < list->count && !any; ++i)
            any = list->threads[i].tid != self &&
                  g_slots[i].state.load(std::memory_order_acquire) == kRequested &&
                  will_answer(list->threads[i].tid, list->signo);
        const int64_t now = now_ns();
        if (!any || now >= deadline)
            return;
        wait_for_acks(expected_acks(list), now + kLookEveryNs < deadline ? now + kLookEveryNs : deadline);
    }
}

} // namespace

namespace {

// The calling thread's id, kept from its first question on (a thread started through the
// program's pthread_create asks as it starts): a crash's handler asks before it claims the crash,
// and no system call is to stand between the signal and that claim, as a thread may be held at
// any return from the kernel. A forked child asks again.
thread_local pid_t t_thread_id = 0;

// A forked child has one thread: the parent's registered threads are none of its own (a crash
// would list them), and the forking thread's entry holds its id in the parent. Its one thread is
// its main thread.
void forget_thread_id() {
    t_thread_id = 0;
    g_main_mask.store(own_mask(), std::memory_order_release);
    t_noted_mask = &g_main_mask;
    for (size_t word = 0; word < kRegistryWords; ++word) {
        for (size_t bit = 0; bit < 64; ++bit)
            g_registered[word * 64 + bit].store(0, std::memory_order_relaxed);
        g_registered_used[word].store(0, std::memory_order_release);
    }
    if (g_registry_key_made)
        pthread_setspecific(g_registry_key, nullptr);
}

// The main thread asks as the program loads.
[[gnu::constructor]] void forget_thread_id_in_forked_children() {
    pthread_atfork(nullptr, nullptr, forget_thread_id);
    t_thread_id = static_cast<pid_t>(syscall(SYS_gettid));
    g_main_mask.store(own_mask(), std::memory_order_release);
    t_noted_mask = &g_main_mask;
}

} // namespace

pid_t rvcrash_async_gettid() {
    if (t_thread_id == 0)
        t_thread_id = static_cast<pid_t>(syscall(SYS_gettid));
    return t_thread_id;
}

int rvcrash_async_thread_list_signal() {
    return g_signal.load(std::memory_order_acquire);
}

namespace {

// Whether the program has left `signo` alone: its default action, and not in `blocked` (a program
// that waits for a signal with sigwaitinfo or signalfd blocks it). Async-signal-safe.
bool left_alone(int signo, const sigset_t& blocked) {
    struct sigaction current {};
    return sigismember(&blocked, signo) == 0 && sigaction(signo, nullptr, &current) == 0 &&
           (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
}

// A real-time signal the program has left alone, from the top of the range down, away from what
// threading and timer libraries take at the bottom. 0: none.
int free_signal(const sigset_t& blocked) {
    for (int signo = SIGRTMAX - 1; signo >= SIGRTMIN; --signo)
        if (left_alone(signo, blocked))
            return signo;
    return 0;
}

// Whether the stop handler is still the action of `signo`: a program may take the signal over
// after enabling, and a signal of its own it must not be sent.
bool handler_in_place(int signo) {
    struct sigaction current {};
    return signo != 0 && sigaction(signo, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
           current.sa_sigaction == stop_handler;
}

bool install_stop_handler(int signo) {
    // No SA_ONSTACK: a stopped thread waits on its own stack, whatever alternate stack (a host's
    // small one) it has; the signal finds it far from its stack's end.
    struct sigaction action {};
    action.sa_sigaction = stop_handler;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return signo != 0 && sigaction(signo, &action, nullptr) == 0;
}

// Whether the program leaves `signo` to its default action. Async-signal-safe.
bool unclaimed(int signo) {
    struct sigaction current {};
    return sigaction(signo, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
           current.sa_handler == SIG_DFL;
}

// The signal of a round, chosen by the masks its receivers noted (the caller is none of them): the
// one taken at enable time while the program leaves it to us and no receiver blocks it; else, of
// the real-time signals the program has left alone, one that fewer receivers block, taken now;
// else the one taken at enable time, else none. Async-signal-safe.
int round_signal(pid_t self, pid_t pid) {
    const int installed = g_signal.load(std::memory_order_acquire);
    const bool in_place = handler_in_place(installed);
    auto each_receiver = [&](auto&& each) {
        each(pid, &g_main_mask);
        each_registered(each);
    };
    bool installed_blocked = false;
    if (in_place)
        each_receiver([&](pid_t tid, const std::atomic<uint64_t>* noted) {
            installed_blocked =
                installed_blocked ||
                (tid > 0 && tid != self && blocks(noted->load(std::memory_order_acquire), installed));
        });
    if (in_place && !installed_blocked)
        return installed;
    uint32_t blocked_by[65] = {}; // by signal number
    each_receiver([&](pid_t tid, const std::atomic<uint64_t>* noted) {
        if (tid <= 0 || tid == self)
            return;
        const uint64_t mask = noted->load(std::memory_order_acquire);
        for (int signo = SIGRTMIN; signo < SIGRTMAX; ++signo)
            blocked_by[signo] += blocks(mask, signo) ? 1 : 0;
    });
    int best = in_place ? installed : 0;
    for (int signo = SIGRTMAX - 1; signo >= SIGRTMIN; --signo) {
        if (signo == installed || (best != 0 && blocked_by[signo] >= blocked_by[best]))
            continue;
        if (unclaimed(signo))
            best = signo;
    }
    if (best == installed || best == 0)
        return best;
    if (!install_stop_handler(best))
        return in_place ? installed : 0;
    g_signal.store(best, std::memory_order_release);
    return best;
}

// On the ending thread itself (a key's destructor): a mask it changes from now on is its own.
void unregister_thread(void* value) {
    const size_t index = reinterpret_cast<uintptr_t>(value) - 1;
    if (t_noted_mask == &g_registered_mask[index])
        t_noted_mask = nullptr;
    g_registered[index].store(0, std::memory_order_release);
    g_registered_used[index / 64].fetch_and(~(uint64_t{1} << (index % 64)), std::memory_order_acq_rel);
}

// Made as the program loads, among the first keys: a key past the first 32 makes each thread's
// first pthread_setspecific call the allocator.
void make_registry_key() {
    std::call_once(g_registry_key_once,
                   [] { g_registry_key_made = pthread_key_create(&g_registry_key, unregister_thread) == 0; });
}

[[gnu::constructor]] void make_registry_key_at_load() {
    make_registry_key();
}

} // namespace

void rvcrash_async_thread_list_register_self() {
    make_registry_key();
    if (!g_registry_key_made)
        return;
    for (size_t word = 0; word < kRegistryWords; ++word) {
        uint64_t used = g_registered_used[word].load(std::memory_order_relaxed);
        while (used != ~uint64_t{0}) {
            const int bit = __builtin_ctzll(~used);
            if (!g_registered_used[word].compare_exchange_weak(used, used | (uint64_t{1} << bit),
                                                               std::memory_order_acq_rel))
                continue;
            const size_t index = word * 64 + static_cast<size_t>(bit);
            // The mask it started with (its creator's, or all blocked by a creator that keeps its
            // threads from signals), before a crash can find it.
            t_noted_mask = &g_registered_mask[index];
            g_registered_mask[index].store(own_mask(), std::memory_order_release);
            g_registered[index].store(rvcrash_async_gettid(), std::memory_order_release);
            if (pthread_setspecific(g_registry_key, reinterpret_cast<void*>(index + 1)) != 0)
                unregister_thread(reinterpret_cast<void*>(index + 1));
            return;
        }
    }
}

bool rvcrash_async_thread_list_install_handler() {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true))
        return true;
    sigset_t blocked;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0)
        sigemptyset(&blocked);
    const int signo = free_signal(blocked);
    if (!install_stop_handler(signo)) {
        installed = false;
        return false;
    }
    g_signal.store(signo, std::memory_order_release);
    return true;
}

bool rvcrash_async_thread_list_can_stop_all() {
    const int signo = g_signal.load(std::memory_order_acquire);
    if (!handler_in_place(signo))
        return false;
    const pid_t self = rvcrash_async_gettid();
    const uint64_t bit = uint64_t{1} << (signo - 1);
    bool all = true;
    const bool listed = each_thread([&](pid_t tid) {
        char path[64];
        char status[4096];
        uint64_t blocked = 0;
        if (!all || tid == self ||
            !rvcrash_async_numbered_path(path, sizeof path, "/proc/self/task/", tid, "/status"))
            return;
        if (rvcrash_async_read_file(path, status, sizeof status) < 0)
            return; // it ended meanwhile
        if (!rvcrash_async_status_number(status, "SigBlk", 16, &blocked) || (blocked & bit) != 0)
            all = false;
    });
    return listed && all;
}

int rvcrash_async_thread_list_stop_begin(rvcrash_async_thread_list* list) {
    list->count = 0;
    list->total = 0;
    list->listed = false;
    list->answered = 0;
    list->blocked = 0;
    list->stopped = false;
    list->sent = 0;
    list->found = 0;
    g_known_count = 0;
    g_known_full = false;
    list->began_ns = now_ns();
    const pid_t self = rvcrash_async_gettid();
    const pid_t pid = getpid();
    g_writer.store(self, std::memory_order_release);
    list->signo = round_signal(self, pid);
    list->round = g_release.load(std::memory_order_acquire);
    if (list->signo != 0) {
        g_acks.store(0, std::memory_order_release);
        g_asked.store(0, std::memory_order_release);
        g_active.store(true, std::memory_order_release);
        list->stopped = true;
    }
    // The threads known without a file first: the listing takes longer than the signals.
    const long known_threads = consider_known(list, self, pid);
    const long listed = scan_threads(list, self, pid);
    if (listed < 0 && known_threads <= 1) {
        if (list->signo != 0)
            rvcrash_async_thread_list_resume(list);
        list->signo = 0;
        return RVCRASH_EINTERNAL;
    }
    list->found = known_threads + (listed > 0 ? listed : 0);
    list->listed = listed >= 0;
    return RVCRASH_ESUCCESS;
}

bool rvcrash_async_thread_list_stop_wait(rvcrash_async_thread_list* list, int wait_ms) {
    if (list->signo == 0)
        return list->total <= 1;
    wait_for_acks(expected_acks(list), now_ns() + int64_t{wait_ms} * 1000000);
    return g_acks.load(std::memory_order_acquire) >= expected_acks(list);
}

bool rvcrash_async_thread_list_unanswered_blocks(rvcrash_async_thread_list* list) {
    const int signo = list->signo != 0 ? list->signo : g_signal.load(std::memory_order_acquire);
    if (signo == 0)
        return list->total > 1; // nothing stops them
    const pid_t self = rvcrash_async_gettid();
    bool blocking = list->blocked > 0; // not sent the signal at all
    uint32_t unanswered_listed = 0;
    for (size_t i = 0; i < list->count; ++i) {
        const pid_t tid = list->threads[i].tid;
        if (tid == self || g_slots[i].state.load(std::memory_order_acquire) != kRequested)
            continue;
        ++unanswered_listed;
        char path[64];
        char status[4096];
        uint64_t blocked = 0;
        uint64_t pending = 0;
        if (!rvcrash_async_numbered_path(path, sizeof path, "/proc/self/task/", tid, "/status") ||
            rvcrash_async_read_file(path, status, sizeof status) < 0)
            continue; // it ended meanwhile
        // It blocks the signal (its mask changed past the program's calls), and the signal still
        // waits for it: a thread inside the stop handler, about to answer, blocks the signal too,
        // but has taken it.
        if (rvcrash_async_status_number(status, "SigBlk", 16, &blocked) && !blocks(blocked, signo))
            continue;
        if (rvcrash_async_status_number(status, "SigPnd", 16, &pending) && !blocks(pending, signo))
            continue;
        blocking = true;
        // Not waited for: it will not answer. Should it unblock the signal later, it stops then.
        int expected = kRequested;
        if (g_slots[i].state.compare_exchange_strong(expected, kAbandoned) && list->sent > 0)
            --list->sent;
        --unanswered_listed;
    }
    // Threads past the list that have not answered cannot be looked into: taken as blocking.
    const uint32_t acks = g_acks.load(std::memory_order_acquire);
    return blocking || acks + unanswered_listed < expected_acks(list);
}

void rvcrash_async_thread_list_stop_end(rvcrash_async_thread_list* list, int timeout_ms, int longest_ms) {
    const int signo = list->signo;
    if (signo == 0)
        return; // listed, but nothing can stop them
    const pid_t self = rvcrash_async_gettid();
    const pid_t pid = getpid();
    const int64_t deadline = list->began_ns + int64_t{timeout_ms} * 1000000;
    for (int scans = 1;; ++scans) {
        list->found += reconsider_blocked(list, self, pid);
        if (list->found <= 0)
            break;
        wait_for_acks(expected_acks(list), deadline);
        if (scans == kMaxScans || g_known_full)
            break;
        list->found = scan_threads(list, self, pid);
    }
    if (longest_ms > timeout_ms)
        wait_for_runnable(list, self, list->began_ns + int64_t{longest_ms} * 1000000);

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
    list->answered = g_acks.load(std::memory_order_acquire);
}

int rvcrash_async_thread_list_stop(rvcrash_async_thread_list* list, int timeout_ms, int longest_ms) {
    const int result = rvcrash_async_thread_list_stop_begin(list);
    if (result != RVCRASH_ESUCCESS)
        return result;
    rvcrash_async_thread_list_stop_end(list, timeout_ms, longest_ms);
    return RVCRASH_ESUCCESS;
}

void rvcrash_async_thread_list_ask_again() {
    const int signo = g_signal.load(std::memory_order_acquire);
    if (!g_active.load(std::memory_order_acquire) || signo == 0)
        return;
    const pid_t self = rvcrash_async_gettid();
    for (Slot& slot : g_slots) {
        if (slot.tid.load(std::memory_order_acquire) != self)
            continue;
        // Capturing, on this thread, is a handler that a fault interrupted: the signal came too
        // near the end of the stack for its frames, and it will never answer. A second signal,
        // should the first still come, finds the round over and does nothing.
        int expected = kCapturing;
        if (slot.state.compare_exchange_strong(expected, kRequested, std::memory_order_acq_rel) ||
            expected == kRequested) {
            send_stop(getpid(), self, signo, g_release.load(std::memory_order_acquire));
        } else if (expected == kBlocked &&
                   slot.state.compare_exchange_strong(expected, kRequested, std::memory_order_acq_rel)) {
            // Not sent it, as its mask blocked it; the writer waits for this answer too.
            g_asked.fetch_add(1, std::memory_order_acq_rel);
            send_stop(getpid(), self, signo, g_release.load(std::memory_order_acquire));
        }
        return;
    }
}

void rvcrash_async_thread_list_on_stop(void (*hook)()) {
    g_on_stop.store(hook, std::memory_order_release);
}

void rvcrash_async_thread_list_resume(rvcrash_async_thread_list* list) {
    if (!list->stopped)
        return;
    list->stopped = false;
    for (size_t i = 0; i < list->count; ++i)
        g_slots[i].tid.store(0, std::memory_order_release);
    g_active.store(false, std::memory_order_release);
    g_writer.store(0, std::memory_order_release);
    g_release.fetch_add(1, std::memory_order_acq_rel);
    futex(&g_release, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

void rvcrash_async_thread_list_note_mask() {
    if (std::atomic<uint64_t>* noted = t_noted_mask)
        noted->store(own_mask(), std::memory_order_release);
}

bool rvcrash_async_thread_list_set_deadline(int64_t deadline_ns, void (*fire)()) {
    const int signo = g_signal.load(std::memory_order_acquire);
    if (!handler_in_place(signo))
        return false;
    g_deadline_fire.store(fire, std::memory_order_release);
    // The kernel's own timer, to this thread alone (SIGEV_THREAD_ID), whose signal carries the mark.
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = signo;
    event.sigev_value.sival_int = kDeadlineMark;
    event._sigev_un._tid = rvcrash_async_gettid();
    int timer = -1;
    if (syscall(SYS_timer_create, CLOCK_MONOTONIC, &event, &timer) != 0)
        return false;
    itimerspec when{};
    when.it_value = span(deadline_ns);
    if (syscall(SYS_timer_settime, timer, TIMER_ABSTIME, &when, nullptr) != 0) {
        syscall(SYS_timer_delete, timer);
        return false;
    }
    const uint64_t bit = uint64_t{1} << (signo - 1);
    syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &bit, nullptr, sizeof bit);
    return true;
}

} // namespace crash

namespace {

// The C library's own mask calls (or a sanitizer's, which wrap them), past the ones this program
// defines. Looked up as the program loads; a library's constructor that runs before that is
// served by the kernel's call alone, as the C library would serve it.
using MaskFunction = int (*)(int, const sigset_t*, sigset_t*);
#if defined(PINGPONG_ADDRESS_SANITIZER) || defined(PINGPONG_THREAD_SANITIZER)
extern "C" int __interceptor_pthread_sigmask(int, const sigset_t*, sigset_t*);
extern "C" int __interceptor_sigprocmask(int, const sigset_t*, sigset_t*);
MaskFunction nextThreadMask() {
    return &__interceptor_pthread_sigmask;
}
MaskFunction nextProcessMask() {
    return &__interceptor_sigprocmask;
}
#else
std::atomic<MaskFunction> g_nextThreadMask{nullptr};
std::atomic<MaskFunction> g_nextProcessMask{nullptr};
MaskFunction nextThreadMask() {
    return g_nextThreadMask.load(std::memory_order_acquire);
}
MaskFunction nextProcessMask() {
    return g_nextProcessMask.load(std::memory_order_acquire);
}
[[gnu::constructor]] void lookUpMaskFunctions() {
    g_nextThreadMask.store(reinterpret_cast<MaskFunction>(dlsym(RTLD_NEXT, "pthread_sigmask")),
                           std::memory_order_release);
    g_nextProcessMask.store(reinterpret_cast<MaskFunction>(dlsym(RTLD_NEXT, "sigprocmask")),
                            std::memory_order_release);
}
#endif

// The kernel's call as the C library makes it: its own two signals (thread cancellation and the
// set-id broadcast) are never blocked. Answers 0 or the error.
int kernelMask(int how, const sigset_t* set, sigset_t* old) {
    sigset_t allowed;
    if (set != nullptr && how != SIG_UNBLOCK) {
        allowed = *set;
        sigdelset(&allowed, 32);
        sigdelset(&allowed, 33);
        set = &allowed;
    }
    return syscall(SYS_rt_sigprocmask, how, set, old, sizeof(uint64_t)) == 0 ? 0 : errno;
}

} // namespace

// The program's mask calls, whoever makes them (our code, the C++ library, outside libraries: they
// are exported, so that libraries opened later bind to them too): each notes the thread's mask for
// a crash to read, which sends its stop signal to a thread only where the thread leaves it open.
extern "C" int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
    const MaskFunction next = nextThreadMask();
    const int result = next != nullptr ? next(how, set, old) : kernelMask(how, set, old);
    if (result == 0 && set != nullptr)
        crash::rvcrash_async_thread_list_note_mask();
    return result;
}

extern "C" int sigprocmask(int how, const sigset_t* set, sigset_t* old) {
    const MaskFunction next = nextProcessMask();
    int result = 0;
    if (next != nullptr) {
        result = next(how, set, old);
    } else if ((result = kernelMask(how, set, old)) != 0) {
        errno = result;
        result = -1;
    }
    if (result == 0 && set != nullptr)
        crash::rvcrash_async_thread_list_note_mask();
    return result;
}
