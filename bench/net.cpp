// Requests through plat::net against a loopback HTTP server: 1000 one after another, and 100
// at once, with requests per second and the process's peak memory. The yardstick is the curl
// command-line tool fetching the same URLs from the same server: one process with the
// connection reused, --parallel for the concurrent case, and a shell loop of one process per
// request.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Paths.h"
#include "platform/net/URLSession.h"

namespace {

using namespace plat::net;

struct Server {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    Server() {
        server.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{\"ok\":true}", "application/json");
        });
        server.set_keep_alive_max_count(100000);
        server.set_tcp_nodelay(true); // headers and body go in separate writes
        server.new_task_queue = [] { return new httplib::ThreadPool(128); };
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~Server() {
        server.stop();
        thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/ok"; }
};

Server& server() {
    static Server s;
    return s;
}

double peakMemoryMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

// Runs `count` requests, `inFlight` at a time, and waits for all of them.
void runRequests(URLSession& session, const std::string& url, int count, int inFlight) {
    std::mutex m;
    std::condition_variable cv;
    int started = 0, done = 0, failed = 0;
    std::function<void()> startOne;
    startOne = [&] {
        auto task = session.dataTaskWithRequest(
            URLRequest(url), [&](const std::string& body, std::shared_ptr<const URLResponse>,
                                 const std::optional<plat::Error>& error) {
                std::lock_guard<std::mutex> lock(m);
                ++done;
                if (error || body.size() != 11) {
                    if (failed++ == 0 && error)
                        std::fprintf(stderr, "first failure: %s\n", error->localizedDescription().c_str());
                }
                if (started < count) {
                    ++started;
                    startOne();
                }
                cv.notify_all();
            });
        task->resume();
    };
    {
        std::lock_guard<std::mutex> lock(m);
        for (; started < std::min(count, inFlight);) {
            ++started;
            startOne();
        }
    }
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done == count; });
    if (failed)
        std::fprintf(stderr, "%d of %d requests failed\n", failed, count);
}

void BM_PlatNetSequential1000(benchmark::State& state) {
    auto session =
        URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration());
    const std::string url = server().url();
    for (auto _ : state)
        runRequests(*session, url, 1000, 1);
    state.SetItemsProcessed(state.iterations() * 1000);
    state.counters["peak_MiB"] = peakMemoryMiB();
    session->finishTasksAndInvalidate();
}
BENCHMARK(BM_PlatNetSequential1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PlatNetConcurrent100(benchmark::State& state) {
    auto config = URLSessionConfiguration::defaultSessionConfiguration();
    config.HTTPMaximumConnectionsPerHost = static_cast<int>(state.range(0));
    auto session = URLSession::sessionWithConfiguration(config);
    const std::string url = server().url();
    for (auto _ : state)
        runRequests(*session, url, 100, 100);
    state.SetItemsProcessed(state.iterations() * 100);
    state.counters["peak_MiB"] = peakMemoryMiB();
    session->finishTasksAndInvalidate();
}
BENCHMARK(BM_PlatNetConcurrent100)
    ->Arg(6)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

// The curl tool, one process per iteration, the URLs from a config file.
void curlTool(benchmark::State& state, int count, bool parallel) {
    const std::string config = plat::Paths::tmp() + "/bench-net-curl.txt";
    {
        std::ofstream out(config);
        for (int i = 0; i < count; ++i)
            out << "url = \"" << server().url() << "\"\noutput = \"/dev/null\"\n";
    }
    const std::string command = std::string("curl -s ") + (parallel ? "--parallel --parallel-max 100 " : "") +
                                "--config " + config + " >/dev/null 2>&1";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("the curl tool failed");
    state.SetItemsProcessed(state.iterations() * count);
    std::remove(config.c_str());
}

void BM_CurlToolSequential1000(benchmark::State& state) {
    curlTool(state, 1000, false);
}
BENCHMARK(BM_CurlToolSequential1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CurlToolConcurrent100(benchmark::State& state) {
    curlTool(state, 100, true);
}
BENCHMARK(BM_CurlToolConcurrent100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// A shell loop: one curl process per request, as a script would fetch.
void BM_CurlToolProcessPerRequest100(benchmark::State& state) {
    const std::string command = "for i in $(seq 100); do curl -s -o /dev/null '" + server().url() +
                                "' || exit 1; done >/dev/null 2>&1";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("the curl tool failed");
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_CurlToolProcessPerRequest100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
