// Three endless chunked answers at once through plat::net, each read by a delegate that keeps
// the body as it comes (as the ad and analytics clients do), until the per-task body cap ends
// them. Reports the process's peak resident memory: what hostile servers can make the game
// hold. Alone in its program, so the peak is this case's own.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/resource.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/net/URLSession.h"
#include "platform/net/URLSessionDelegate.h"

namespace {

using namespace plat::net;

constexpr int kAnswers = 3;

struct EndlessServer {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    EndlessServer() {
        server.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
                static const std::string chunk(16384, 'x');
                return sink.write(chunk.data(), chunk.size());
            });
        });
        server.new_task_queue = [] { return new httplib::ThreadPool(8); };
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~EndlessServer() {
        server.stop();
        thread.join();
    }
};

struct Keeper : URLSessionDelegate {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<const URLSessionTask*, std::string> bodies;
    int done = 0;
    void didReceiveData(URLSession&, URLSessionTask& task, const std::string& bytes) override {
        std::lock_guard<std::mutex> lock(mutex);
        bodies[&task] += bytes;
    }
    void didCompleteWithError(URLSession&, URLSessionTask& task, const std::optional<plat::Error>&) override {
        std::lock_guard<std::mutex> lock(mutex);
        bodies.erase(&task);
        ++done;
        cv.notify_all();
    }
};

double peakResidentMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

void BM_ThreeEndlessChunkedAnswers(benchmark::State& state) {
    EndlessServer server;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/endless";
    for (auto _ : state) {
        auto keeper = std::make_shared<Keeper>();
        auto session = URLSession::sessionWithConfiguration(
            URLSessionConfiguration::defaultSessionConfiguration(), keeper);
        for (int i = 0; i < kAnswers; ++i)
            session->dataTaskWithRequest(URLRequest(url))->resume();
        std::unique_lock<std::mutex> lock(keeper->mutex);
        keeper->cv.wait(lock, [&] { return keeper->done == kAnswers; });
        lock.unlock();
        session->finishTasksAndInvalidate();
    }
    state.counters["peak_MiB"] = peakResidentMiB();
    state.counters["cap_MiB_per_task"] =
        static_cast<double>(URLSessionConfiguration::defaultSessionConfiguration().maximumDataTaskBodyBytes) /
        (1 << 20);
}
BENCHMARK(BM_ThreeEndlessChunkedAnswers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
