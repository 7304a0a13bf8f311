#pragma once
// The ways crash_demo crashes. Each is a C function so reports and debuggers show its plain name.

extern "C" {
// A NULL store three calls deep: f1 -> f2 -> f3.
int f1(int depth);
int f2(int depth);
int f3(int depth);
// Integer division by zero.
int divide_by(int divisor);
// Unbounded recursion with a large frame.
int recurse(int depth);
// Two threads that fault at the same moment.
void crash_two_threads();
// Throws a std::runtime_error that nobody catches.
[[noreturn]] void throw_uncaught();
// Two threads that throw uncaught exceptions at the same moment.
void throw_on_two_threads();
// Opens the library at path (after the reporter was enabled) and crashes two calls deep inside it.
int crash_in_opened_library(const char* path);
// Opens a demo library; null (and a line on stderr) when it cannot.
void* open_demo_library(const char* path);
// Opens `count` copies of the demo library `module`, made in `folder`, and crashes in the last.
int crash_in_late_libraries(const char* module, const char* folder, int count);
// Closes the demo library `first`, opens the one at `second_path` (the loader puts it where the
// first was, when nothing else took the place) and crashes in it; with `storm_threads` threads
// opening and closing copies of the first (made in `storm_folder`) all the while.
int crash_in_reloaded_library(void* first, const char* first_path, const char* second_path,
                              const char* storm_folder, int storm_threads);
// Crashes (f1) while a thread that blocks every signal ends the process the moment the report is
// begun in `report_folder` (`when` 0: its temporary file is there), has bytes on disk (1), or
// `delay_ms` after it was begun (2): by exit (`how` 0), _exit (1) or the exit_group system call (2).
void crash_while_blocked_thread_exits(const char* report_folder, int how, int when, int delay_ms);
// Crashes (f1) with `threads` more threads running; the newest calls exit the moment the report
// is begun.
void crash_while_newest_thread_exits(const char* report_folder, int threads);
// On a thread whose whole stack is 16 KiB: a NULL store (f1), or with `overflow` an unbounded
// recursion.
void crash_on_small_stack(int overflow);
}
