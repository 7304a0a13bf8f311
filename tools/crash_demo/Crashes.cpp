#include "Crashes.h"

#include <atomic>
#include <cstdio>
#include <dlfcn.h>
#include <stdexcept>
#include <thread>

// Opaque to the optimiser: the store below is a real store to address 0, not a trap it proved.
int* volatile g_null = nullptr;
volatile bool g_deeper = true;

extern "C" {

__attribute__((noinline)) int f3(int depth) {
    *g_null = depth;
    asm volatile("" ::: "memory");
    return depth + 3;
}

__attribute__((noinline)) int f2(int depth) {
    const int result = f3(depth + 1);
    asm volatile("" ::: "memory"); // no tail call: f2 keeps its frame
    return result * 2;
}

__attribute__((noinline)) int f1(int depth) {
    const int result = f2(depth + 1);
    asm volatile("" ::: "memory");
    return result * 3;
}

__attribute__((noinline)) int divide_by(int divisor) {
    volatile int numerator = 42;
    return numerator / divisor;
}

__attribute__((noinline)) int recurse(int depth) {
    volatile char frame[4096];
    frame[depth % sizeof(frame)] = static_cast<char>(depth);
    const int result = g_deeper ? recurse(depth + 1) : depth;
    asm volatile("" ::: "memory");
    return result + frame[0];
}

void crash_two_threads() {
    std::atomic<int> ready{0};
    auto crasher = [&ready] {
        ready.fetch_add(1);
        while (ready.load() < 2)
            asm volatile("" ::: "memory");
        f1(0);
    };
    std::thread a(crasher), b(crasher);
    a.join();
    b.join();
}

__attribute__((noinline)) void throw_uncaught() {
    throw std::runtime_error("the demo threw and nobody caught it");
}

__attribute__((noinline)) void throw_logic_error() {
    throw std::logic_error("the second thread threw too");
}

void throw_on_two_threads() {
    std::atomic<int> ready{0};
    auto thrower = [&ready](void (*what)()) {
        ready.fetch_add(1);
        while (ready.load() < 2)
            asm volatile("" ::: "memory");
        what();
    };
    std::thread a(thrower, throw_uncaught), b(thrower, throw_logic_error);
    a.join();
    b.join();
}

int crash_in_opened_library(const char* path) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "crash_demo: cannot open %s: %s\n", path, dlerror());
        return 1;
    }
    auto outer = reinterpret_cast<int (*)(int)>(dlsym(library, "demo_module_outer"));
    if (!outer) {
        fprintf(stderr, "crash_demo: %s has no demo_module_outer\n", path);
        return 1;
    }
    return outer(0);
}
}
