#pragma once
// The stacks the crash handlers run on.
//
// Landing stacks: a fault on an exhausted stack can be delivered only onto an alternate signal
// stack, so every thread has one. They are slots of a few large mappings made once (memory is
// taken only where a signal lands) and handed out again as threads end: a thread's start costs a
// system call, not a mapping of its own.
//
// The handler stack: a crash handler does not run the report where the signal landed (a host
// thread may have put a small alternate stack of its own in place of its slot); it moves at once
// to the one handler stack of the process, made once, large enough for a whole report. One thread
// has it at a time, and the crash is that thread's: a thread that finds it taken waits for that
// crash's report where its signal landed, with the stop signal let in.
#include <csignal>
#include <cstddef>

#include "platform/Thread.h"

namespace crash {

// The size of a landing slot; a thread keeps an alternate stack it already has when it is at
// least kLandingKeptSize (a sanitizer's own, say): the handler leaves it at once anyway.
inline constexpr size_t kLandingStackSize = plat::kAlternateSignalStackSize;
inline constexpr size_t kLandingKeptSize = 32768;

// Gives the calling thread a landing slot unless its alternate stack is already large enough
// (or it runs on it); the slot goes back when the thread ends. `fresh_thread`: the thread has just
// started, so has no alternate stack yet. False with errno set when none can be had. Not from a
// signal handler.
bool rvcrash_landing_stack_install(bool fresh_thread = false);

// The smallest alternate stack this library lets a thread install: the kernel's signal frame on
// this machine (which grows with the processor's register state) and room for a handler's first
// steps. A smaller one could not take a single signal.
size_t rvcrash_smallest_alternate_stack();

// Makes the handler stack (once; later calls do nothing). False when it cannot be mapped. Not
// from a signal handler.
bool rvcrash_handler_stack_prepare();

// A signal as its handler received it.
struct rvcrash_signal_frame {
    int signo;
    siginfo_t* info;
    ucontext_t* uap;
};

// Runs fn(frame) for a signal that landed where the caller runs: on the handler stack, with the
// asynchronous signals blocked (a handler of the program's that runs on the alternate stack would
// land where the interrupted frames are), when no other thread has the stack (or the caller
// reserved it and is not on it yet); otherwise on the thread's landing slot, or where the caller
// runs, with the stop signal unblocked. Before any system call (a host's filter may trap one to a
// handler on the alternate stack, whose frames land over the signal's own), the signal's frame is
// copied to the stack fn runs on: fn gets the copy, and as fn returns the copy goes back in place
// and the kernel restores it there, never returning through the stack the signal landed on. On the
// handler stack, a call that a host's filter traps fails (ENOSYS) where the host has no SIGSYS
// handler of its own, rather than end the process. Async-signal-safe.
void rvcrash_run_on_handler_stack(void (*fn)(rvcrash_signal_frame*), rvcrash_signal_frame* frame);

// Takes the handler stack for the calling thread ahead of its signal (an uncaught exception, which
// aborts into its report): false when another thread has it. Async-signal-safe.
bool rvcrash_handler_stack_reserve();

// Whether another thread of this process has the handler stack. Async-signal-safe.
bool rvcrash_handler_stack_held_by_another();

// The signals a crash handler's action blocks while it runs where its signal landed (all but the
// faults and abort's): nothing else is to stack its frame on a host's small alternate stack before
// the handler leaves it. The handler stack keeps them blocked; a handler that waits for another
// thread's report lets the stop signal in once it is off that stack.
void rvcrash_landing_signal_mask(sigset_t* set);

// Whether the calling thread runs on the handler stack now.
bool rvcrash_on_handler_stack();

// Puts the code at `address` (the page it is on and the next) in the page tables now, for code a
// crash runs before it holds the other threads. Not from a signal handler.
void rvcrash_populate_code(const void* address);

} // namespace crash
