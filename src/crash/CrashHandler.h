#pragma once
// The crash-time entry points and the process-wide state they read: the prepared report writer and
// the report's paths. A crash writes the report to a temporary file beside the report and renames
// it over the report only once it is complete, so a crash during writing never destroys the
// previous report. One thread writes at a time: a second thread that crashes meanwhile waits
// (boundedly) for the first crash, its report and its callback, and then dies by its own signal.
// Before anything slow (a file, the libraries, the stacks) the crash holds every other thread:
// each is sent the stop signal at once. Then, where one will not stop (it blocks the signal), or
// where nothing runs after the report anyway, the kernel is told to end alone a thread that calls
// exit or _exit and to fail its execve, from then on (a system-call filter; never under a filter
// of the program's own, which may end the process for the calls that add it). Without a crash callback the
// stopped threads stay stopped until the crash's signal ends the process; with one they go on while
// it runs, each under that filter of its own, and the crashed thread stays free of it. An exit()
// that begins during a crash, and one under way that reaches its end, waits for the crash. An
// uncaught exception holds the threads as it is caught by the terminate handler, before it aborts
// into the report. A worker process forked from the program keeps a report its family wrote while
// it ran.
#include <csignal>
#include <cstdint>
#include <sys/types.h>

#include "crash/LogWriter.h"
#include "crash/ReduvoCrashSignalHandler.h"
#include "crash/ThreadState.h"

namespace crash {

struct RVCrashReporterCallbacks;

struct rvcrash_handler_context {
    static constexpr size_t kPathSize = 4096;
    rvcrash_log_writer writer;
    char report_path[kPathSize] = {};
    char temp_path[kPathSize] = {};
    pid_t temp_pid = 0; // the process temp_path is for; another (a forked child) writes its own
};

// The one context of the process.
rvcrash_handler_context* rvcrash_handler_context_shared();

// Writes the report for the crashed thread (the caller, with its state) and renames it into place.
// 0, or 6 when the file cannot be made, written completely or renamed (the previous report stays,
// as does a report a forked worker's family wrote while it ran). The other threads are stopped
// first unless the caller holds them already, and stay stopped: rvcrash_log_writer_resume lets
// them go.
int rvcrash_write_report_file(rvcrash_handler_context* context, const rvcrash_async_thread_state* state,
                              const rvcrash_crash_record* record);

// The signal crash callback: writes the report once per process and answers "not handled", so the
// signal's default action ends the process.
bool rvcrash_signal_callback(int signo, siginfo_t* info, ucontext_t* uap, void* context,
                             rvcrash_signal_handler_callback* next);

// An exit that meets a crash in progress on another thread waits, boundedly, for the crash to end
// the process instead of ending it under the report: until the report is in place where the kernel
// bars exits, otherwise until the crash callback, if any, returned (as long as a second crash would
// wait), and then a while for the crash's signal; a thread that
// went on for a crash callback under a barrier of its own does not wait, as its exit ends it alone. The
// program's exit() calls it as it begins (this library defines exit), and every exit at the end of its work
// (a destructor of this library's, which the loader runs after every exit handler, among the
// program's destructors and before the shared libraries'): an exit under way when
// the crash came, and not stopped by then, waits there.
void rvcrash_exit_wait();

// Whether another thread of this process is taking a crash: its signal has reached the crash
// handler, which holds the handler stack or has claimed the crash. From then on every exit waits.
bool rvcrash_crash_in_progress();

// The terminate handler: records the C++ exception in flight (type and what()) and aborts.
[[noreturn]] void rvcrash_uncaught_exception_handler();

// The crash signals of signal handler type 0, in registration order.
inline constexpr int kCrashSignals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP};

void rvcrash_set_crash_callbacks(const RVCrashReporterCallbacks& callbacks);

} // namespace crash
