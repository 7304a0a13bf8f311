#include "crash/ReduvoCrashSignalHandler.h"

#include "crash/AsyncList.h"
#include "crash/SignalStacks.h"
#include "platform/Sanitizers.h"

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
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

struct Delivery {
    int signo;
    siginfo_t* info;
    ucontext_t* uap;
};

void deliver(void* raw) {
    const Delivery& delivery = *static_cast<const Delivery*>(raw);
    if (!chainFrom(nullptr, delivery.signo, delivery.info, delivery.uap)) {
        // Nobody handled it: the default action takes over, so that neither a re-executed fault nor
        // the raise below comes straight back here. The signal is blocked until the handler
        // returns; then it ends the process.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(delivery.signo, &fallback, nullptr);
        raise(delivery.signo);
    }
}

// Runs where the signal landed, which may be a host's small alternate stack: it only moves to the
// handler stack, where the chain runs.
__attribute__((no_sanitize("address", "thread"))) void rvcrash_signal_trampoline(int signo, siginfo_t* info,
                                                                                 void* uap) {
    const int savedErrno = errno;
    Delivery delivery{signo, info, static_cast<ucontext_t*>(uap)};
    rvcrash_run_on_handler_stack(deliver, &delivery);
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

struct ThreadStart {
    void* (*routine)(void*);
    void* argument;
};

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
    const ThreadStart start = *std::unique_ptr<ThreadStart>(static_cast<ThreadStart*>(raw));
    // Without one (no memory) the thread still runs: a crash on it is reported unless it
    // exhausted its stack. The slot is given back when the thread ends.
    rvcrash_landing_stack_install(true);
    return start.routine(start.argument);
}

} // namespace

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
    if (!installAlternateStack() || !rvcrash_handler_stack_prepare())
        return reportFailure(error, kStackFailure, errno);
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
    std::unique_ptr<crash::ThreadStart> start(new (std::nothrow) crash::ThreadStart{routine, argument});
    if (!start)
        return create(thread, attributes, routine, argument);
    const int result = create(thread, attributes, crash::startWithAlternateStack, start.get());
    if (result == 0)
        start.release(); // the thread owns it now
    return result;
}
