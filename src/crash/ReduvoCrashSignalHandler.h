#pragma once
// The process-wide registry of POSIX signal handlers through which crash signals reach the crash
// reporter. One trampoline is the action of every registered signal; it walks a chain of
// callbacks, newest first, that ends in a fallback handing the signal to the action it had before
// registration. The chain is walked without locks, and no entry is ever freed while the process
// runs, so a handler on any thread never meets freed memory. Every thread has a landing stack (an
// alternate signal stack: the main thread's is given at load, the others' as they start, since
// this library defines pthread_create), so a fault on an exhausted stack is still delivered; the
// trampoline then moves to the handler stack, where the chain runs (SignalStacks.h).
#include "crash/ReporterError.h"
#include "crash/SignalStacks.h"

#include <csignal>
#include <cstddef>

namespace crash {

// The rest of the chain behind a callback; empty (nullptr) when nothing follows.
struct rvcrash_signal_handler_callback;

// Answers whether it handled the signal. A callback that wants to pass the signal on calls
// rvcrash_signal_handler_callback_next with next.
using rvcrash_signal_handler_callback_func = bool (*)(int signo, siginfo_t* info, ucontext_t* uap,
                                                      void* context, rvcrash_signal_handler_callback* next);

// Async-signal-safe: hands the signal to the rest of the chain; false when nothing there handled it.
bool rvcrash_signal_handler_callback_next(rvcrash_signal_handler_callback* next, int signo, siginfo_t* info,
                                          ucontext_t* uap);

// Ends the process by the default action of `signo`: sets it, and sends the signal to the calling
// thread (or, where that is refused, to the process). Where the calling thread blocks the signal
// (it runs that signal's handler), the signal lands as the handler returns, with the registers it
// came with; with `now`, it is let in at once. Async-signal-safe.
void rvcrash_signal_end_process(int signo, bool now);

class ReduvoCrashSignalHandler {
public:
    // The smallest alternate stack a thread is allowed to keep (it is given a larger one).
    static constexpr size_t kAlternateStackSize = kLandingKeptSize;

    static ReduvoCrashSignalHandler& sharedHandler();

    // Makes sure the trampoline is the signal's action. Any thread; not from a signal handler.
    bool registerHandlerWithSignal(int signo, ReporterError* error);
    // Then puts the callback at the head of the chain.
    bool registerHandlerForSignal(int signo, rvcrash_signal_handler_callback_func callback, void* context,
                                  ReporterError* error);
    // Empties the chain and the recorded previous actions; the installed actions stay, and a signal
    // that finds the chain empty gets its default action.
    static void resetHandlers();

    // Gives the calling thread a landing stack unless it has an alternate stack of at least
    // kAlternateStackSize; false with errno set when it cannot. Registration does this for the
    // registering thread, and makes the handler stack.
    static bool installAlternateStack();
};

} // namespace crash
