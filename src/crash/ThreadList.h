#pragma once
// Stopping the other threads of this process while a report is written, Linux's stand-in for
// suspending a task's threads. Each thread is sent a reserved real-time signal carrying the number
// of the stop round; its handler saves the thread's registers into a fixed slot, acknowledges
// through a futex and waits on another futex until the writer releases it. The signals go out
// before anything slow: first to the main thread, then to every thread the program started through
// pthread_create (each registers itself as it starts, so no file is read for them), and only then
// are the threads listed from /proc/self/task for the rest (threads the C library or a raw clone
// started). Every thread is stopped, however many there are: the first kMaxThreads are listed with
// their registers, the rest are stopped unlisted, and threads that appear meanwhile are found by
// listing again.
// A thread is sent the signal only where its own mask leaves it open: one that blocks it may be
// waiting for it with sigwaitinfo or a signalfd, and would take the request as its own. Each
// thread's mask is known without a file: the program's pthread_sigmask and sigprocmask (this
// library defines both) note it where the crash finds it, and every thread notes the one it
// starts with; only a thread started past pthread_create has its mask read from /proc. Such a
// thread is listed without registers and not waited for (it cannot answer), and is sent the
// signal after all should it open it while the others stop. A thread that does not answer within
// the bound (stopped, traced, stuck in the kernel, or blocking the signal after all) is listed
// without registers and not waited for again; should it answer later, it stops then. One that has
// only not had a processor yet (a busy machine) is waited for on, up to a longer bound.
// The signal is one the program left alone when the handler was installed (at enable time): a
// real-time signal with its default action, taken from the top of the range down. The choice is
// looked at again as a crash begins: where the program took the signal over since, or threads
// block it that leave another free one open, that other one is taken. Stop and resume are
// async-signal-safe.
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "crash/ThreadState.h"

namespace crash {

struct rvcrash_async_thread_entry {
    pid_t tid;
    bool has_state; // the thread answered: state holds its registers where the signal found it
    rvcrash_async_thread_state state;
};

struct rvcrash_async_thread_list {
    static constexpr size_t kMaxThreads = 256;
    size_t count = 0;
    size_t total = 0;     // threads the process had, including those past kMaxThreads
    bool listed = false;  // the kernel's list was read: total counts every thread
    size_t answered = 0;  // threads that were stopped within the bound, listed or not
    size_t blocked = 0;   // threads not sent the signal, as they block it
    bool stopped = false; // stop() sent signals that resume() must answer
    // The stop in progress: when it began, the signal, the round, how many were sent the signal
    // and how many threads the last listing found.
    int64_t began_ns = 0;
    int signo = 0;
    uint32_t round = 0;
    uint32_t sent = 0;
    long found = 0;
    rvcrash_async_thread_entry threads[kMaxThreads];
};

// Installs the handler of the reserved signal (once; later calls do nothing). Not async-safe.
bool rvcrash_async_thread_list_install_handler();
// The stop signal now (0: none).
int rvcrash_async_thread_list_signal();
// The calling thread's signal mask, noted for a crash to read: the program's pthread_sigmask and
// sigprocmask call it after every change. Async-signal-safe.
void rvcrash_async_thread_list_note_mask();

// Registers the calling thread, so that a crash sends it the stop signal before it lists the
// threads; it leaves the register as it ends. For a thread as it starts; not async-safe.
void rvcrash_async_thread_list_register_self();

// Lists the threads (the main thread first, the caller included without registers) and stops
// every other one, waiting timeout_ms in all for their answers, and up to longest_ms for those
// that will answer once they run (waiting for a processor, say). Threads beyond kMaxThreads are
// stopped but not listed.
int rvcrash_async_thread_list_stop(rvcrash_async_thread_list* list, int timeout_ms, int longest_ms = 0);
// The same in steps, so that a crash holds the other threads before anything slow: begin chooses
// the signal and sends it to every thread it knows of whose mask leaves it open, then lists the
// rest, not waiting. wait waits up to wait_ms for the answers (true when all came); unanswered_blocks
// tells whether a thread was not sent the signal or has not answered and blocks it (it will not
// stop, and is not waited for any longer); end waits for the rest (timeout_ms in all since the
// begin, longest_ms for those that will answer once they run), lists again for threads started
// meanwhile and collects the registers.
int rvcrash_async_thread_list_stop_begin(rvcrash_async_thread_list* list);
bool rvcrash_async_thread_list_stop_wait(rvcrash_async_thread_list* list, int wait_ms);
bool rvcrash_async_thread_list_unanswered_blocks(rvcrash_async_thread_list* list);
void rvcrash_async_thread_list_stop_end(rvcrash_async_thread_list* list, int timeout_ms, int longest_ms = 0);
// Whether every other thread will stop when asked: the handler is still the signal's action and
// no other thread blocks the signal (as a thread that blocks every signal does). A thread that
// starts meanwhile blocks what its creator blocks.
bool rvcrash_async_thread_list_can_stop_all();
// For a thread that waits with the signal let in (a crash's, on its alternate stack): had it been
// sent this round's signal and not answered (it came near the end of the thread's stack, and the
// kernel raised a fault in place of the handler, or the handler's frames faulted), or not been
// sent it as its mask blocked it, it sends itself the signal, to answer where it now waits.
void rvcrash_async_thread_list_ask_again();
// Lets every stopped thread go on.
void rvcrash_async_thread_list_resume(rvcrash_async_thread_list* list);
// From now on every thread that stops calls `hook` (async-signal-safe, on itself) once it is let
// go, before it goes on: a crash report's writer uses it for what the threads must do to
// themselves before they go on. Null: nothing.
void rvcrash_async_thread_list_on_stop(void (*hook)());
// A bound for the calling thread (a crash's writer, whatever it runs after its report): from now
// on it takes the stop signal, and at `deadline_ns` (CLOCK_MONOTONIC) the kernel sends it the
// signal marked as this bound's, whereupon `fire` runs on it, wherever it is (async-signal-safe).
// False where no bound can be set: no stop signal, or the timer calls are refused.
bool rvcrash_async_thread_list_set_deadline(int64_t deadline_ns, void (*fire)());

pid_t rvcrash_async_gettid();

} // namespace crash
