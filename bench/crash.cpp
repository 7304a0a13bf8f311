// Cost of a whole crash report of a process with 16, 64 and 256 threads (this one and the rest
// waiting a few calls deep, as worker threads do): stopping the threads, walking every stack
// through the DWARF tables, naming every frame and writing the file. The report's size and the
// cost a thread are reported beside it: a report should grow linearly up to the thread cap.
// Beside it, two costs of crash time: the pass over the loader's list that finds the libraries
// opened since the image list was made, and one DWARF step out of a library of a thousand
// functions, its FDE found through .eh_frame_hdr or, without one, by walking .eh_frame, or in a
// library built without unwind tables, by reading and walking the .debug_frame of its file.
// And what a program that never crashes pays for the reporter: the memory that enabling it adds,
// and the start of a thread (each gets a safe stack for the crash handler) with and without it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "crash/AsyncImageList.h"
#include "crash/DwarfCfi.h"
#include "crash/FrameCursor.h"
#include "crash/LogWriter.h"
#include "crash/ReduvoCrashReporter.h"
#include "crash/ThreadList.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_wake;
bool g_done = false;

__attribute__((noinline)) void waitDeep(int depth) {
    if (depth > 0) {
        waitDeep(depth - 1);
        asm volatile("" ::: "memory");
        return;
    }
    std::unique_lock<std::mutex> lock(g_mutex);
    g_wake.wait(lock, [] { return g_done; });
}

struct Workers {
    explicit Workers(int count) {
        g_done = false;
        for (int i = 0; i < count; ++i)
            threads.emplace_back([i] { waitDeep(3 + i % 5); });
    }
    ~Workers() {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_done = true;
        }
        g_wake.notify_all();
        for (std::thread& t : threads)
            t.join();
    }
    std::vector<std::thread> threads;
};

struct Write {
    crash::rvcrash_log_writer* writer;
    int fd;
    uint64_t bytes;
    int result;
};

int writeReport(crash::rvcrash_async_thread_state* state, void* context) {
    auto* write = static_cast<Write*>(context);
    if (ftruncate(write->fd, 0) != 0 || lseek(write->fd, 0, SEEK_SET) != 0) {
        write->result = -1;
        return 0;
    }
    crash::rvcrash_async_file file;
    crash::rvcrash_async_file_init(&file, write->fd, crash::kReportByteLimit);
    const crash::rvcrash_crash_record record{SIGSEGV, SEGV_MAPERR, 0};
    write->result =
        crash::rvcrash_log_writer_write(write->writer, crash::rvcrash_async_gettid(),
                                        crash::rvcrash_async_image_list_shared(), &file, &record, state);
    crash::rvcrash_async_file_flush(&file);
    write->bytes = file.total;
    return 0;
}

void BM_Report(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    crash::rvcrash_async_thread_list_install_handler();
    crash::rvcrash_async_image_list_refresh(crash::rvcrash_async_image_list_shared());
    auto writer = std::make_unique<crash::rvcrash_log_writer>();
    crash::rvcrash_log_writer_init(writer.get(), "net.pingpong.bench", "1", nullptr, 1, false);
    Workers workers(threads - 1);
    Write write{writer.get(), memfd_create("report", 0), 0, 0};
    for (auto _ : state)
        crash::rvcrash_thread_state_current(writeReport, &write);
    if (write.result != 0)
        state.SkipWithError("the report could not be written");
    state.counters["report_bytes"] = static_cast<double>(write.bytes);
    state.counters["per_thread"] =
        benchmark::Counter(static_cast<double>(threads),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    close(write.fd);
}
BENCHMARK(BM_Report)
    ->ArgName("threads")
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Copies of the benchmark's library under other paths, opened: the loader takes each for a library
// of its own.
struct OpenedCopies {
    explicit OpenedCopies(int count) {
        char pattern[] = "/tmp/bench_crash_XXXXXX";
        folder = mkdtemp(pattern);
        for (int i = 0; i < count; ++i) {
            const std::string path = folder + "/library" + std::to_string(i) + ".so";
            std::filesystem::copy_file(BENCH_CRASH_MODULE, path);
            handles.push_back(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
        }
    }
    ~OpenedCopies() {
        for (void* handle : handles)
            if (handle != nullptr)
                dlclose(handle);
        std::filesystem::remove_all(folder);
    }
    std::string folder;
    std::vector<void*> handles;
};

void BM_ImagesAtCrashTime(benchmark::State& state) {
    crash::rvcrash_async_image_list list;
    crash::rvcrash_async_image_list_init(&list, crash::rvcrash_async_task_self());
    crash::rvcrash_async_image_list_refresh(&list);
    const OpenedCopies copies(static_cast<int>(state.range(0)));
    for (auto _ : state)
        crash::rvcrash_async_image_list_add_loaded(&list);
    const crash::rvcrash_async_loaded_images* found = list.loaded.load();
    if (found == nullptr || found->count != copies.handles.size())
        state.SkipWithError("the pass did not find every library opened since the refresh");
}
BENCHMARK(BM_ImagesAtCrashTime)
    ->ArgName("opened_since")
    ->Arg(0)
    ->Arg(70)
    ->Arg(250)
    ->Unit(benchmark::kMicrosecond);

using ModuleInner = int (*)(void (*)(void*), void*);

struct Step {
    benchmark::State* state;
    int result;
};

int stepOutOfTheLibrary(crash::rvcrash_async_thread_state* here, void* context) {
    auto* step = static_cast<Step*>(context);
    crash::rvcrash_async_image_list* images = crash::rvcrash_async_image_list_shared();
    crash::rvcrash_async_cursor cursor;
    crash::rvcrash_async_cursor_init(&cursor, images, here);
    // This function, its caller (the benchmark's callback), then the library's function.
    for (int i = 0; i < 3; ++i)
        crash::rvcrash_async_cursor_next(&cursor);
    crash::rvcrash_async_thread_state next;
    for (auto _ : *step->state)
        step->result = crash::rvcrash_async_dwarf_frame_reader(images, &cursor.frame, nullptr, &next);
    return 0;
}

__attribute__((noinline)) void libraryCallback(void* context) {
    crash::rvcrash_thread_state_current(stepOutOfTheLibrary, context);
    asm volatile("" ::: "memory");
}

void stepOutOf(benchmark::State& state, const char* path) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    auto inner = library ? reinterpret_cast<ModuleInner>(dlsym(library, "bench_module_inner")) : nullptr;
    if (inner == nullptr) {
        state.SkipWithError("the benchmark's library cannot be opened");
        return;
    }
    crash::rvcrash_async_image_list_refresh(crash::rvcrash_async_image_list_shared());
    Step step{&state, -1};
    inner(libraryCallback, &step);
    if (step.result != 0)
        state.SkipWithError("the step out of the library failed");
    dlclose(library);
}

void BM_DwarfStepOutOfALibrary(benchmark::State& state) {
    stepOutOf(state, state.range(0) != 0 ? BENCH_CRASH_MODULE : BENCH_CRASH_MODULE_NOHDR);
}
BENCHMARK(BM_DwarfStepOutOfALibrary)->ArgName("eh_frame_hdr")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_DwarfStepOutOfALibraryByItsDebugFrame(benchmark::State& state) {
    stepOutOf(state, BENCH_CRASH_MODULE_DEBUG_FRAME);
}
BENCHMARK(BM_DwarfStepOutOfALibraryByItsDebugFrame)->Unit(benchmark::kMicrosecond);

using DeepEntry = int (*)(int depth, int (*callback)(void*), void* context);

struct DeepWalk {
    benchmark::State* state;
    size_t frames;
};

// Walks the whole stack, as a report walks a thread: the FDE lookups of one report share what
// they read.
int walkTheDeepStack(crash::rvcrash_async_thread_state* here, void* context) {
    auto* walk = static_cast<DeepWalk*>(context);
    crash::rvcrash_async_image_list* images = crash::rvcrash_async_image_list_shared();
    for (auto _ : *walk->state) {
        crash::rvcrash_async_dwarf_lookups_begin();
        crash::rvcrash_async_cursor cursor;
        crash::rvcrash_async_cursor_init(&cursor, images, here);
        size_t frames = 0;
        while (frames < 1000 && crash::rvcrash_async_cursor_next(&cursor) == crash::RVCRASH_FRAME_ESUCCESS)
            ++frames;
        crash::rvcrash_async_dwarf_lookups_end();
        walk->frames = frames;
    }
    return 0;
}

int deepCallback(void* context) {
    crash::rvcrash_thread_state_current(walkTheDeepStack, context);
    return 0;
}

// Five hundred frames of distinct functions of a library whose only call-frame table is the
// .debug_frame of its file, unwound to the stack's end.
void BM_UnwindFiveHundredFramesByDebugFrame(benchmark::State& state) {
    void* library = dlopen(BENCH_CRASH_DEEP_MODULE, RTLD_NOW | RTLD_LOCAL);
    auto deep = library ? reinterpret_cast<DeepEntry>(dlsym(library, "bench_deep")) : nullptr;
    if (deep == nullptr) {
        state.SkipWithError("the benchmark's deep library cannot be opened");
        return;
    }
    crash::rvcrash_async_image_list* images = crash::rvcrash_async_image_list_shared();
    crash::rvcrash_async_image_list_refresh(images);
    crash::rvcrash_async_image_list_set_reading(images, true);
    const crash::rvcrash_async_image* image =
        crash::rvcrash_async_image_list_find(images, reinterpret_cast<uint64_t>(deep));
    const double sectionKb = image ? static_cast<double>(image->debug_frame_size) / 1024.0 : 0;
    crash::rvcrash_async_image_list_set_reading(images, false);
    DeepWalk walk{&state, 0};
    deep(500, deepCallback, &walk);
    if (walk.frames < 500)
        state.SkipWithError("the walk did not get through the chain");
    state.counters["frames"] = static_cast<double>(walk.frames);
    state.counters["debug_frame_kb"] = sectionKb;
    dlclose(library);
}
BENCHMARK(BM_UnwindFiveHundredFramesByDebugFrame)->Unit(benchmark::kMillisecond)->Iterations(3);

struct DeepReport {
    benchmark::State* state;
    crash::rvcrash_log_writer* writer;
    int fd;
    int result;
};

int writeTheDeepReport(crash::rvcrash_async_thread_state* here, void* context) {
    auto* deep = static_cast<DeepReport*>(context);
    Write write{deep->writer, deep->fd, 0, 0};
    for (auto _ : *deep->state)
        writeReport(here, &write);
    deep->result = write.result;
    return 0;
}

int deepReportCallback(void* context) {
    crash::rvcrash_thread_state_current(writeTheDeepReport, context);
    return 0;
}

// The whole report of a thread five hundred frames deep in that library: its frames unwound and
// named, the other threads' too.
void BM_ReportFiveHundredFramesByDebugFrame(benchmark::State& state) {
    void* library = dlopen(BENCH_CRASH_DEEP_MODULE, RTLD_NOW | RTLD_LOCAL);
    auto deep = library ? reinterpret_cast<DeepEntry>(dlsym(library, "bench_deep")) : nullptr;
    if (deep == nullptr) {
        state.SkipWithError("the benchmark's deep library cannot be opened");
        return;
    }
    crash::rvcrash_async_thread_list_install_handler();
    crash::rvcrash_async_image_list_refresh(crash::rvcrash_async_image_list_shared());
    auto writer = std::make_unique<crash::rvcrash_log_writer>();
    crash::rvcrash_log_writer_init(writer.get(), "net.pingpong.bench", "1", nullptr, 1, false);
    DeepReport report{&state, writer.get(), memfd_create("report", 0), 0};
    deep(500, deepReportCallback, &report);
    if (report.result != 0)
        state.SkipWithError("the report could not be written");
    close(report.fd);
    dlclose(library);
}
BENCHMARK(BM_ReportFiveHundredFramesByDebugFrame)->Unit(benchmark::kMillisecond)->Iterations(3);

// The process's resident memory and its number of mappings, from /proc.
// A figure of /proc/self/status in bytes ("VmRSS:", "VmSize:").
size_t statusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0)
            return std::stoul(line.substr(field.size())) * 1024;
    return 0;
}

size_t residentBytes() {
    return statusBytes("VmRSS:");
}

size_t mappingCount() {
    std::ifstream maps("/proc/self/maps");
    size_t lines = 0;
    for (std::string line; std::getline(maps, line);)
        ++lines;
    return lines;
}

// Enabling happens once a process: the first run measures it, in a process that has opened 250
// libraries first, as a program with a web engine and media libraries has; the thread benchmarks
// below run with the reporter enabled.
void BM_EnableCrashReporter(benchmark::State& state) {
    static std::string home = [] {
        char pattern[] = "/tmp/bench_crash_home_XXXXXX";
        return std::string(mkdtemp(pattern));
    }();
    setenv("PINGPONG_HOME", home.c_str(), 1);
    static crash::ReduvoCrashReporter reporter("net.pingpong.bench", "1", std::nullopt,
                                               crash::ReduvoCrashReporterConfig(0, 3));
    static const OpenedCopies libraries(reporter.enabled() ? 0 : 250);
    for (auto _ : state) {
        const size_t before = residentBytes();
        const size_t mappings = mappingCount();
        if (!reporter.enabled() && !reporter.enableCrashReporter()) {
            state.SkipWithError("the reporter cannot be enabled");
            return;
        }
        state.counters["rss_added_kb"] = static_cast<double>(residentBytes() - before) / 1024.0;
        state.counters["mappings_added"] =
            static_cast<double>(mappingCount()) - static_cast<double>(mappings);
    }
    state.counters["libraries_opened"] = static_cast<double>(libraries.handles.size());
}
BENCHMARK(BM_EnableCrashReporter)->Iterations(1)->Unit(benchmark::kMillisecond);

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// The C library's own thread start, past the one this program defines through the reporter.
CreateFunction threadStart(bool throughReporter) {
    if (throughReporter)
        return &pthread_create;
    static const auto next = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
    return next;
}

void* nothing(void*) {
    return nullptr;
}

// The CPU time of every thread of the process, the started ones included (what a start costs them
// is spent on them, where the benchmark's own CPU column does not look), in microseconds.
double processCpuUs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Starts and joins one thread an iteration; then holds 200 idle threads at once and counts the
// mappings each adds, and the process's address space while they are held and once they ended
// (an allocator arena of each thread's, where its start gave it one, stays): run each argument in
// a process of its own for those two.
void BM_ThreadStart(benchmark::State& state) {
    const CreateFunction create = threadStart(state.range(0) != 0);
    if (create == nullptr) {
        state.SkipWithError("no thread start function");
        return;
    }
    const double cpuBefore = processCpuUs();
    for (auto _ : state) {
        pthread_t thread;
        if (create(&thread, nullptr, nothing, nullptr) != 0) {
            state.SkipWithError("a thread cannot be started");
            return;
        }
        pthread_join(thread, nullptr);
    }
    state.counters["process_cpu_us"] =
        (processCpuUs() - cpuBefore) /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    constexpr int kHeld = 200;
    std::mutex mutex;
    std::condition_variable go;
    bool done = false;
    struct Held {
        std::mutex* mutex;
        std::condition_variable* go;
        bool* done;
    } held{&mutex, &go, &done};
    auto wait = [](void* raw) -> void* {
        auto* h = static_cast<Held*>(raw);
        std::unique_lock<std::mutex> lock(*h->mutex);
        h->go->wait(lock, [h] { return *h->done; });
        return nullptr;
    };
    const size_t before = mappingCount();
    std::vector<pthread_t> threads(kHeld);
    for (pthread_t& t : threads)
        create(&t, nullptr, wait, &held);
    state.counters["mappings_per_thread"] = static_cast<double>(mappingCount() - before) / kHeld;
    constexpr double kMiB = 1024.0 * 1024.0;
    state.counters["idle_200_vm_mib"] = static_cast<double>(statusBytes("VmSize:")) / kMiB;
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    go.notify_all();
    for (pthread_t& t : threads)
        pthread_join(t, nullptr);
    state.counters["ended_200_vm_mib"] = static_cast<double>(statusBytes("VmSize:")) / kMiB;
}
// On a shared machine a thread's start waits for a processor more than it works: the least of
// many short runs is the figure to compare.
BENCHMARK(BM_ThreadStart)
    ->ArgName("through_reporter")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200)
    ->Repetitions(25)
    ->ComputeStatistics("min",
                        [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
