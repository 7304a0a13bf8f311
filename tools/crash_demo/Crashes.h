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
}
