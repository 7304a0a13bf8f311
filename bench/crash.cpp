// Cost of a whole crash report of a process with 16, 64 and 256 threads (this one and the rest
// waiting a few calls deep, as worker threads do): stopping the threads, walking every stack
// through the DWARF tables, naming every frame and writing the file. The report's size and the
// cost a thread are reported beside it: a report should grow linearly up to the thread cap.
// Beside it, two costs of crash time: the pass over the loader's list that finds the libraries
// opened since the image list was made, and one DWARF step out of a library of a thousand
// functions, its FDE found through .eh_frame_hdr or, without one, by walking .eh_frame, or in a
// library built without unwind tables, by reading and walking the .debug_frame of its file.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "crash/AsyncImageList.h"
#include "crash/DwarfCfi.h"
#include "crash/FrameCursor.h"
#include "crash/LogWriter.h"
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

} // namespace

BENCHMARK_MAIN();
