// Cost of a whole crash report of a process with 16, 64 and 256 threads (this one and the rest
// waiting a few calls deep, as worker threads do): stopping the threads, walking every stack
// through the DWARF tables, naming every frame and writing the file. The report's size and the
// cost a thread are reported beside it: a report should grow linearly up to the thread cap.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "crash/AsyncImageList.h"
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
    state.counters["per_thread"] = benchmark::Counter(static_cast<double>(threads),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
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

} // namespace

BENCHMARK_MAIN();
