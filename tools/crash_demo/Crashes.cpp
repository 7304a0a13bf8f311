#include "Crashes.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <filesystem>
#include <link.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

void* open_demo_library(const char* path) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        fprintf(stderr, "crash_demo: cannot open %s: %s\n", path, dlerror());
    return library;
}

namespace {

using DemoOuter = int (*)(int);

DemoOuter demo_outer(void* library, const char* path) {
    auto outer = reinterpret_cast<DemoOuter>(dlsym(library, "demo_module_outer"));
    if (!outer)
        fprintf(stderr, "crash_demo: %s has no demo_module_outer\n", path);
    return outer;
}

// Calls into the library from a frame the caller keeps (no tail call, whichever compiler builds
// this): the walk out of the library must unwind a frame of the program, with no frame pointer,
// before it reaches main.
__attribute__((always_inline)) inline int enter(DemoOuter outer) {
    const int result = outer(0);
    asm volatile("" ::: "memory");
    return result;
}

const void* base_of(DemoOuter outer) {
    Dl_info info{};
    return dladdr(reinterpret_cast<void*>(outer), &info) != 0 ? info.dli_fbase : nullptr;
}

// The loader's r_debug, which it keeps for debuggers (the DT_DEBUG entry of the program's dynamic
// section).
const r_debug* loader_debug() {
    for (const ElfW(Dyn)* entry = _DYNAMIC; entry->d_tag != DT_NULL; ++entry)
        if (entry->d_tag == DT_DEBUG)
            return reinterpret_cast<const r_debug*>(entry->d_un.d_ptr);
    return nullptr;
}

// Copies the demo library `module` to `copy`: the loader opens a path once, so each copy is a
// library of its own. False (and a line on stderr) when it cannot.
bool copy_module(const char* module, const std::string& copy) {
    std::error_code error;
    std::filesystem::copy_file(module, copy, std::filesystem::copy_options::overwrite_existing, error);
    if (error)
        fprintf(stderr, "crash_demo: cannot copy %s to %s: %s\n", module, copy.c_str(),
                error.message().c_str());
    return !error;
}

// Threads that open and close libraries of their own (copies of `module` made in `folder`) without
// end, so that the loader's list is being changed at almost any moment. Returns once every thread
// has closed its library at least once and the loader says its list is being changed; the threads
// run on until the process ends.
bool start_storm(const char* module, const char* folder, int threads) {
    static std::atomic<int> ready{0};
    for (int i = 0; i < threads; ++i) {
        const std::string copy = std::string(folder) + "/storm-" + std::to_string(i) + ".so";
        if (!copy_module(module, copy))
            return false;
        std::thread([copy] {
            for (bool first = true;; first = false) {
                void* library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
                if (library)
                    dlclose(library);
                if (first)
                    ready.fetch_add(1);
            }
        }).detach();
    }
    while (ready.load() < threads)
        sched_yield();
    const volatile r_debug* debug = loader_debug();
    while (debug != nullptr && debug->r_state == r_debug::RT_CONSISTENT)
        asm volatile("" ::: "memory");
    return true;
}

} // namespace

int crash_in_opened_library(const char* path) {
    void* library = open_demo_library(path);
    const DemoOuter outer = library ? demo_outer(library, path) : nullptr;
    return outer ? enter(outer) : 1;
}

int crash_in_late_libraries(const char* module, const char* folder, int count) {
    DemoOuter outer = nullptr;
    for (int i = 0; i < count; ++i) {
        const std::string copy = std::string(folder) + "/late-" + std::to_string(i) + ".so";
        if (!copy_module(module, copy))
            return 1;
        void* library = open_demo_library(copy.c_str());
        outer = library ? demo_outer(library, copy.c_str()) : nullptr;
        if (!outer)
            return 1;
    }
    fprintf(stderr, "crash_demo: %d libraries opened after enabling; the crash is in the last\n", count);
    return outer ? enter(outer) : 1;
}

int crash_in_reloaded_library(void* first, const char* first_path, const char* second_path,
                              const char* storm_folder, int storm_threads) {
    const DemoOuter firstOuter = demo_outer(first, first_path);
    if (!firstOuter)
        return 1;
    const void* firstBase = base_of(firstOuter);
    if (dlclose(first) != 0) {
        fprintf(stderr, "crash_demo: cannot close %s: %s\n", first_path, dlerror());
        return 1;
    }
    void* second = open_demo_library(second_path);
    const DemoOuter outer = second ? demo_outer(second, second_path) : nullptr;
    if (!outer)
        return 1;
    // Said on stderr: the report's path is the one line on stdout.
    if (base_of(outer) == firstBase)
        fprintf(stderr, "crash_demo: %s loaded at %p, where %s was\n", second_path, firstBase, first_path);
    else
        fprintf(stderr, "crash_demo: %s loaded at %p, not where %s was (%p)\n", second_path, base_of(outer),
                first_path, firstBase);
    if (storm_threads > 0 && !start_storm(first_path, storm_folder, storm_threads))
        return 1;
    return enter(outer);
}
}

namespace {

// True once a temporary file of the report is in `folder` (with bytes, when asked).
bool report_begun(const char* folder, bool with_bytes) {
    DIR* dir = opendir(folder);
    if (!dir)
        return false;
    bool found = false;
    while (const dirent* entry = readdir(dir)) {
        const size_t length = strlen(entry->d_name);
        if (length < 4 || strcmp(entry->d_name + length - 4, ".tmp") != 0)
            continue;
        struct stat info {};
        const std::string path = std::string(folder) + "/" + entry->d_name;
        if (stat(path.c_str(), &info) == 0 && (!with_bytes || info.st_size > 0))
            found = true;
    }
    closedir(dir);
    return found;
}

void wait_for_report(const char* folder, bool with_bytes) {
    while (!report_begun(folder, with_bytes))
        sched_yield();
}

[[noreturn]] void end_process(int how) {
    if (how == 0)
        exit(0);
    if (how == 1)
        _exit(0);
    syscall(SYS_exit_group, 0);
    _exit(0);
}

} // namespace

extern "C" {

void crash_while_blocked_thread_exits(const char* report_folder, int how, int when, int delay_ms) {
    std::atomic<bool> running{false};
    std::thread exiter([&] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        running = true;
        wait_for_report(report_folder, when == 1);
        // Counted from the report's start, not from the fault: an exit that comes before the
        // crash's handler runs at all (the crashing thread waiting for a processor) is an exit
        // before the crash, which nothing can hold back.
        if (when == 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        end_process(how);
    });
    while (!running)
        sched_yield();
    f1(0);
    exiter.join();
}

void crash_while_newest_thread_exits(const char* report_folder, int threads) {
    std::mutex mutex;
    std::condition_variable never;
    std::atomic<int> running{0};
    std::vector<std::thread> idle;
    for (int i = 0; i + 1 < threads; ++i)
        idle.emplace_back([&] {
            std::unique_lock<std::mutex> lock(mutex);
            running.fetch_add(1);
            never.wait(lock, [] { return false; });
        });
    std::thread newest([&] {
        running.fetch_add(1);
        wait_for_report(report_folder, false);
        exit(0);
    });
    while (running.load() < threads)
        sched_yield();
    f1(0);
    newest.join();
    for (std::thread& t : idle)
        t.join();
}

void crash_on_small_stack(int overflow) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 16384);
    pthread_t thread;
    auto body = [](void* deeper) -> void* {
        if (deeper)
            recurse(0);
        else
            f1(0);
        return nullptr;
    };
    const int failed = pthread_create(&thread, &attr, body, overflow ? &thread : nullptr);
    pthread_attr_destroy(&attr);
    if (failed != 0) {
        fprintf(stderr, "crash_demo: cannot start a thread of a 16 KiB stack: %s\n", strerror(failed));
        return;
    }
    pthread_join(thread, nullptr);
}
}
