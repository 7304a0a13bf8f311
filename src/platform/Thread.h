#pragma once
// How our threads start. Each gets an alternate signal stack before it runs anything, so a crash
// handler has room even on a thread that overflowed its own stack (the kernel can deliver the
// fault only on a stack that is not the exhausted one). In a program that links the crash
// reporter, every thread started through pthread_create gets one too, whoever starts it (outside
// libraries included): the reporter defines pthread_create. Only threads the C library starts for
// itself, or that a raw clone makes, go without.
#include <cstddef>
#include <functional>
#include <thread>

#include "platform/Sanitizers.h"

namespace plat {

// The size of the alternate stack our threads get. Sanitizer-instrumented handlers need several
// times the stack of plain ones.
#if defined(PINGPONG_ADDRESS_SANITIZER) || defined(PINGPONG_THREAD_SANITIZER)
inline constexpr size_t kAlternateSignalStackSize = 4 * 65536;
#else
inline constexpr size_t kAlternateSignalStackSize = 65536;
#endif

// A std::thread that first gets its alternate signal stack.
std::thread startThread(std::function<void()> body);

// Gives the calling thread an alternate stack of `size` bytes (behind a guard page) unless it
// already has one of at least `minimum` bytes. When the thread ends the stack is unmapped (also
// when the thread put one of its own in its place meanwhile) and the one it had before comes back,
// unless the thread ends running on it (exit() called from a signal handler): then it stays
// mapped. False with errno set when it cannot.
bool installAlternateSignalStack(size_t size = kAlternateSignalStackSize, size_t minimum = 65536);

// Runs `call` and names the threads it started meanwhile `name` (at most 15 bytes, as
// /proc/PID/task/TID/comm shows it): outside libraries (the sound library's mixer) start
// threads of their own that would otherwise carry the program's name, and measurements tell
// their cost apart by name.
void nameThreadsStartedBy(const char* name, const std::function<void()>& call);

} // namespace plat
