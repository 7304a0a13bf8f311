#include "crash/ReduvoCrashSignalHandler.h"

#include "crash/AsyncList.h"
#include "crash/SignalStacks.h"
#include "crash/ThreadList.h"
#include "platform/Log.h"
#include "platform/Sanitizers.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <linux/futex.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(PINGPONG_ADDRESS_SANITIZER) || defined(PINGPONG_THREAD_SANITIZER)
// The sanitizers' own thread start, under the name both runtimes (g++'s and clang's) give it.
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
#endif

namespace crash {

namespace {

struct Callback {
    rvcrash_signal_handler_callback_func callback = nullptr;
    void* context = nullptr;
};

struct PreviousAction {
    int signo = 0;
    struct sigaction action {};
};

using CallbackList = rvcrash_async_list<Callback>;
using PreviousActionList = rvcrash_async_list<PreviousAction>;

// Storage that is built before any code runs and never destroyed: a handler on another thread may
// walk the lists while the process exits.
template <typename T> union Forever {
    constexpr Forever() : value() {}
    ~Forever() {}
    T value;
};

constinit Forever<CallbackList> g_callbacks;
constinit Forever<PreviousActionList> g_previousActions;
std::mutex g_registration;

constexpr const char* kStackFailure = "Could not initialize alternative signal stack";
constexpr const char* kStacklessLog = "[RVCrashReporter] Warning -- no alternate signal stack (%s): a crash "
                                      "on an exhausted stack goes unreported";
constexpr const char* kRegisterFailure = "Failed to register signal handler";

bool chainFrom(CallbackList::node* behind, int signo, siginfo_t* info, ucontext_t* uap) {
    CallbackList& list = g_callbacks.value;
    list.setReading(true);
    CallbackList::node* entry = list.next(behind);
    bool handled = false;
    if (entry != nullptr) {
        CallbackList::node* successor = list.next(entry);
        auto* next =
            successor != nullptr ? reinterpret_cast<rvcrash_signal_handler_callback*>(entry) : nullptr;
        handled = entry->value.callback(signo, info, uap, entry->value.context, next);
    }
    list.setReading(false);
    return handled;
}

void deliver(rvcrash_signal_frame* frame) {
    // Nobody handled it: the default action takes over, so that neither a re-executed fault nor
    // the signal sent comes straight back here. The signal is blocked until the handler returns;
    // then it ends the process.
    if (!chainFrom(nullptr, frame->signo, frame->info, frame->uap))
        rvcrash_signal_end_process(frame->signo, false);
}

// Runs where the signal landed, which may be a host's small alternate stack: it only moves to the
// handler stack, where the chain runs.
__attribute__((no_sanitize("address", "thread"))) void rvcrash_signal_trampoline(int signo, siginfo_t* info,
                                                                                 void* uap) {
    const int savedErrno = errno;
    rvcrash_signal_frame frame{signo, info, static_cast<ucontext_t*>(uap)};
    rvcrash_run_on_handler_stack(deliver, &frame);
    errno = savedErrno;
}

// The last link of the chain: the action the signal had before registration.
bool rvcrash_previous_action_callback(int signo, siginfo_t* info, ucontext_t* uap, void*,
                                      rvcrash_signal_handler_callback* next) {
    if (next != nullptr && rvcrash_signal_handler_callback_next(next, signo, info, uap))
        return true;
    PreviousActionList& list = g_previousActions.value;
    bool found = false;
    struct sigaction previous {};
    list.setReading(true);
    for (PreviousActionList::node* entry = list.next(nullptr); entry != nullptr && !found;
         entry = list.next(entry)) {
        if (entry->value.signo == signo) {
            previous = entry->value.action;
            found = true;
        }
    }
    list.setReading(false);
    if (!found)
        return false;
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        previous.sa_sigaction(signo, info, uap);
        return true;
    }
    if (previous.sa_handler == SIG_IGN)
        return true;
    if (previous.sa_handler == SIG_DFL)
        return false;
    previous.sa_handler(signo);
    return true;
}

bool reportFailure(ReporterError* error, const char* message, int underlying) {
    if (error != nullptr)
        *error = ReporterError{kReporterErrorDomain, RVCrashReporterErrorOperatingSystem, message,
                               kPosixErrorDomain, underlying};
    return false;
}

// Every thread gets its landing stack as it starts, whoever starts it: the kernel cannot deliver a
// fault on an exhausted stack but onto an alternate one. This
// program defines pthread_create itself, which the dynamic linker binds ahead of the C library's
// for every caller: our code, std::thread and the outside libraries (the web engine, media, sound,
// GL, those opened later too). Threads the C library starts for itself, and those made with a
// raw clone, do not pass here.
using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// What a new thread is handed: its routine and argument. A slot of a fixed table, taken by the
// thread that starts it and given back by the new thread once it has read it, without a call to
// the allocator: the new thread's first call to it would give it an allocator arena of its own
// (64 MiB of address space each) at once, even where the routine allocates nothing. Where every
// slot is taken (that many threads starting at once), the hand-off lies on the starting thread's
// stack, which waits until the new thread has read it.
struct ThreadStart {
    void* (*routine)(void*);
    void* argument;
    std::atomic<uint32_t> taken{0}; // futex: a table slot in use / a stack hand-off not yet read
    bool onStack = false;
};

constexpr size_t kThreadStarts = 256;
ThreadStart g_threadStarts[kThreadStarts];
std::atomic<size_t> g_nextThreadStart{0};

ThreadStart* takeThreadStart() {
    for (size_t tries = 0; tries < kThreadStarts; ++tries) {
        ThreadStart& start =
            g_threadStarts[g_nextThreadStart.fetch_add(1, std::memory_order_relaxed) % kThreadStarts];
        uint32_t expected = 0;
        if (start.taken.compare_exchange_strong(expected, 1, std::memory_order_acquire))
            return &start;
    }
    return nullptr;
}

long futexOf(std::atomic<uint32_t>* word, int op, uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

// The next definition after ours: the C library's, or a sanitizer's that wraps it. A sanitizer
// runtime linked into the program itself (clang's way) defines pthread_create there, and ours
// takes its place, so its wrapper is called by its own name: the sanitizer must see every thread
// start (it scans their stacks for leaks, and checks their memory).
CreateFunction nextCreate() {
    static std::atomic<CreateFunction> next{nullptr};
    CreateFunction create = next.load(std::memory_order_acquire);
    if (create == nullptr) {
#if defined(PINGPONG_ADDRESS_SANITIZER) || defined(PINGPONG_THREAD_SANITIZER)
        create = &__interceptor_pthread_create;
#else
        create = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
#endif
        next.store(create, std::memory_order_release);
    }
    return create;
}

// Not instrumented: a thread that ends by pthread_exit (or is cancelled) never returns here, and the frame's
// poisoned guard zones would stay behind on its stack for the sanitizer's own clean-up to trip
// over as the thread ends.
__attribute__((no_sanitize("address"))) void* startWithAlternateStack(void* raw) {
    auto* handOff = static_cast<ThreadStart*>(raw);
    void* (*const routine)(void*) = handOff->routine;
    void* const argument = handOff->argument;
    const bool onStack = handOff->onStack;
    handOff->taken.store(0, std::memory_order_release);
    if (onStack)
        futexOf(&handOff->taken, FUTEX_WAKE_PRIVATE, 1);
    // Without one (no memory) the thread still runs: a crash on it is reported unless it
    // exhausted its stack. The slot is given back when the thread ends.
    rvcrash_landing_stack_install(true);
    rvcrash_async_thread_list_register_self();
    return routine(argument);
}

} // namespace

void rvcrash_signal_end_process(int signo, bool now) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signo, &fallback, nullptr);
    // A host's system-call filter may refuse any of these (or trap it, to a handler that fails
    // it): the next way is tried. A fault that nothing could send comes again as the handler
    // returns, and ends the process by the same signal.
    const pid_t pid = static_cast<pid_t>(syscall(SYS_getpid));
    const pid_t tid = rvcrash_async_gettid();
    siginfo_t info{};
    info.si_signo = signo;
    info.si_code = SI_TKILL;
    info.si_pid = pid;
    info.si_uid = getuid();
    if (syscall(SYS_tgkill, pid, tid, signo) != 0 && syscall(SYS_tkill, tid, signo) != 0 &&
        syscall(SYS_rt_tgsigqueueinfo, pid, tid, signo, &info) != 0)
        syscall(SYS_kill, pid, signo);
    if (now) {
        const uint64_t bit = uint64_t{1} << (signo - 1);
        syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &bit, nullptr, sizeof bit);
    }
}

bool rvcrash_signal_handler_callback_next(rvcrash_signal_handler_callback* next, int signo, siginfo_t* info,
                                          ucontext_t* uap) {
    if (next == nullptr)
        return false;
    return chainFrom(reinterpret_cast<CallbackList::node*>(next), signo, info, uap);
}

ReduvoCrashSignalHandler& ReduvoCrashSignalHandler::sharedHandler() {
    static ReduvoCrashSignalHandler shared;
    return shared;
}

bool ReduvoCrashSignalHandler::installAlternateStack() {
    return rvcrash_landing_stack_install();
}

bool ReduvoCrashSignalHandler::registerHandlerWithSignal(int signo, ReporterError* error) {
    std::lock_guard<std::mutex> lock(g_registration);
    if (!rvcrash_handler_stack_prepare())
        return reportFailure(error, kStackFailure, errno);
    // The way from a signal to the claim of the handler stack meets no page it has to fault in.
    static const bool populated = [] {
        rvcrash_populate_code(reinterpret_cast<const void*>(&rvcrash_signal_trampoline));
        rvcrash_populate_code(reinterpret_cast<const void*>(&rvcrash_run_on_handler_stack));
        return true;
    }();
    (void)populated;
    // A thread refused an alternate stack (a sandbox's filter refuses sigaltstack) still has its
    // other crashes reported: only one on an exhausted stack needs it, and so does enabling not.
    static bool stacklessToldOf = false;
    if (!installAlternateStack() && !stacklessToldOf) {
        stacklessToldOf = true;
        plat::logf(kStacklessLog, strerror(errno));
    }
    g_callbacks.value.append(Callback{rvcrash_previous_action_callback, nullptr});

    PreviousActionList& previous = g_previousActions.value;
    bool known = false;
    previous.setReading(true);
    for (PreviousActionList::node* entry = previous.next(nullptr); entry != nullptr && !known;
         entry = previous.next(entry))
        known = entry->value.signo == signo;
    previous.setReading(false);
    if (known)
        return true;

    struct sigaction action {};
    action.sa_sigaction = rvcrash_signal_trampoline;
    action.sa_flags = SA_ONSTACK | SA_SIGINFO;
    rvcrash_landing_signal_mask(&action.sa_mask);
    PreviousAction record;
    record.signo = signo;
    if (sigaction(signo, &action, &record.action) != 0)
        return reportFailure(error, kRegisterFailure, errno);
    // After resetHandlers the trampoline is still installed; recorded as the previous action it
    // would call itself for ever, so the default action stands in for the one that was lost.
    if ((record.action.sa_flags & SA_SIGINFO) != 0 &&
        record.action.sa_sigaction == rvcrash_signal_trampoline) {
        record.action = {};
        record.action.sa_handler = SIG_DFL;
        sigemptyset(&record.action.sa_mask);
    }
    previous.append(record);
    return true;
}

bool ReduvoCrashSignalHandler::registerHandlerForSignal(int signo,
                                                        rvcrash_signal_handler_callback_func callback,
                                                        void* context, ReporterError* error) {
    if (!registerHandlerWithSignal(signo, error))
        return false;
    std::lock_guard<std::mutex> lock(g_registration);
    g_callbacks.value.prepend(Callback{callback, context});
    return true;
}

void ReduvoCrashSignalHandler::resetHandlers() {
    std::lock_guard<std::mutex> lock(g_registration);
    g_previousActions.value.removeAll();
    g_callbacks.value.removeAll();
}

} // namespace crash

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument) {
    const crash::CreateFunction create = crash::nextCreate();
    if (create == nullptr)
        return EAGAIN;
    if (crash::ThreadStart* start = crash::takeThreadStart()) {
        start->routine = routine;
        start->argument = argument;
        start->onStack = false;
        const int result = create(thread, attributes, crash::startWithAlternateStack, start);
        if (result != 0)
            start->taken.store(0, std::memory_order_release);
        return result;
    }
    crash::ThreadStart start;
    start.routine = routine;
    start.argument = argument;
    start.onStack = true;
    start.taken.store(1, std::memory_order_relaxed);
    const int result = create(thread, attributes, crash::startWithAlternateStack, &start);
    if (result == 0)
        while (start.taken.load(std::memory_order_acquire) != 0)
            crash::futexOf(&start.taken, FUTEX_WAIT_PRIVATE, 1);
    return result;
}
