// Three endless chunked answers at once, read the way each client of the game reads its answers,
// until the client's cap ends them. Reports each client's peak resident memory: what hostile
// servers can make the game hold. Each case runs in a child process of its own (this program
// again), so its peak is its own and not the server's.
//   transport: plat::net with a delegate that keeps every byte, at the transport's default cap
//   ads:       the ad client's plain requests (its largest cap: an image)
//   analytics: the analytics client's HTTP tasks
//   store:     the store sheet's product pages
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ads/net/RZNetworkManager.h"
#include "analytics/upload/ReduvoHttpAsyncTask.h"
#include "platform/Reachability.h"
#include "platform/RunLoop.h"
#include "platform/net/URLSession.h"
#include "platform/net/URLSessionDelegate.h"
#include "platform/ui/StoreProductViewController.h"

// Runs as two programs in one: the parent hosts a loopback server whose answers have no end and
// starts a child for each benchmark iteration, passing the case name and URL through the
// environment. The child picks the matching client, starts its answers without waiting between
// them, and blocks until each has reported success or failure. It then leaves with status 0, and
// the parent reads its peak memory from the kernel's accounting as it reaps it. The child never
// calls server(), so the buffers there stay out of its figure.
extern char** environ;

namespace {

using namespace plat::net;

constexpr int kAnswers = 3;
constexpr const char* kCaseVariable = "PINGPONG_BENCH_ENDLESS_CASE";
constexpr const char* kURLVariable = "PINGPONG_BENCH_ENDLESS_URL";

// A worker stays busy with an endless answer until its client hangs up, so the pool of 8 must
// exceed the 3 answers running together.
struct EndlessServer {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    EndlessServer() {
        auto endless = [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
                static const std::string chunk(16384, 'x');
                // The provider never calls sink.done(), so the body has no natural end; write()
                // returns false once the connection is gone, and passing that on stops the answer.
                return sink.write(chunk.data(), chunk.size());
            });
        };
        // Both methods are served because the clients choose their own.
        server.Get("/endless", endless);
        server.Post("/endless", endless);
        server.new_task_queue = [] { return new httplib::ThreadPool(8); };
        // Binding comes before the thread starts, so port is already valid when the constructor
        // returns.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~EndlessServer() {
        // listen_after_bind() blocks its thread until stop(), so joining first would hang.
        server.stop();
        thread.join();
    }
};

// Counts finished answers, from whichever thread a client tells them on.
struct Finished {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
    void one() {
        std::lock_guard<std::mutex> lock(mutex);
        ++count;
        cv.notify_all();
    }
    void waitForAll() {
        std::unique_lock<std::mutex> lock(mutex);
        // The test is for equality, so each answer must call one() exactly once, whether it
        // succeeded or failed.
        cv.wait(lock, [&] { return count == kAnswers; });
    }
};

struct Keeper : URLSessionDelegate {
    Finished finished;
    std::mutex mutex;
    // Bodies are keyed by task address and grow until the task completes, so all three count
    // towards the peak together.
    std::map<const URLSessionTask*, std::string> bodies;
    void didReceiveData(URLSession&, URLSessionTask& task, const std::string& bytes) override {
        std::lock_guard<std::mutex> lock(mutex);
        bodies[&task] += bytes;
    }
    void didCompleteWithError(URLSession&, URLSessionTask& task, const std::optional<plat::Error>&) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            bodies.erase(&task);
        }
        // Told only after the body is dropped and the map's lock released, so the waiting thread
        // never wakes to find this entry still there.
        finished.one();
    }
};

void transportCase(const std::string& url) {
    auto keeper = std::make_shared<Keeper>();
    auto session =
        URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration(), keeper);
    for (int i = 0; i < kAnswers; ++i)
        session->dataTaskWithRequest(URLRequest(url))->resume();
    keeper->finished.waitForAll();
    session->finishTasksAndInvalidate();
}

void adsCase(const std::string& url) {
    plat::Reachability::setOverride(plat::Reachability::kReachable);
    // The callbacks hold a reference to this local, so the function must not return before all
    // three have fired. Both callbacks count, since an answer cut off at the cap still ends its
    // request.
    std::atomic<int> done{0};
    for (int i = 0; i < kAnswers; ++i)
        ads::RZNetworkManager::shared().addURLRequest(
            URLRequest(url), [&](const auto&, const auto&, const std::any&) { ++done; },
            [&](const auto&, const auto&, const std::any&, const plat::Error&) { ++done; }, false);
    // The client answers on the main queue.
    while (done < kAnswers)
        plat::RunLoop::main().runOnce(0.01);
}

struct AnalyticsListener : analytics::ReduvoHttpAsyncTaskDelegate {
    Finished finished;
    void requestDidFail(analytics::IReduvoHttpAsyncTask&, const analytics::ReduvoHTTPResponse&) override {
        finished.one();
    }
    void requestSuccessful(analytics::IReduvoHttpAsyncTask&, const analytics::ReduvoHTTPResponse&) override {
        finished.one();
    }
};

void analyticsCase(const std::string& url) {
    auto listener = std::make_shared<AnalyticsListener>();
    std::vector<std::shared_ptr<analytics::IReduvoHttpAsyncTask>> tasks;
    for (int i = 0; i < kAnswers; ++i)
        tasks.push_back(analytics::ReduvoHttpAsyncTask::taskClass()->get(url, listener));
    listener->finished.waitForAll();
}

void storeCase(const std::string& url) {
    // The base becomes /endless?item=, so whatever is appended lands in the query string, which
    // httplib ignores when matching the route.
    plat::ui::StoreProductViewController::setPageBase(url + "?item=");
    int done = 0;
    std::vector<std::shared_ptr<plat::ui::StoreProductViewController>> sheets;
    for (int i = 0; i < kAnswers; ++i) {
        sheets.push_back(std::make_shared<plat::ui::StoreProductViewController>());
        sheets.back()->loadProduct({{plat::ui::StoreProductViewController::kITunesItemIdentifier, "42"}},
                                   [&](bool, const std::optional<plat::Error>&) { ++done; });
    }
    // The sheet answers on the main queue.
    while (done < kAnswers)
        plat::RunLoop::main().runOnce(0.01);
}

// The child's side: one case, then its peak resident memory on standard output.
int runCase(const std::string& name, const std::string& url) {
    // mkdtemp overwrites the X's in place, hence a mutable string. Statuses 3 here and 2 for an
    // unknown case both make the parent skip the benchmark with an error.
    std::string home = (std::filesystem::temp_directory_path() / "pingpong-bench-endless-XXXXXX").string();
    if (!mkdtemp(home.data()))
        return 3;
    // Must be set before a case first touches its client.
    setenv("PINGPONG_HOME", home.c_str(), 1);
    if (name == "transport")
        transportCase(url);
    else if (name == "ads")
        adsCase(url);
    else if (name == "analytics")
        analyticsCase(url);
    else if (name == "store")
        storeCase(url);
    else
        return 2;
    std::filesystem::remove_all(home);
    // _exit skips stdio flushing and static destructors, so flushing and removing the directory
    // have to happen before it.
    std::fflush(stdout);
    _exit(0); // the clients' shared sessions live to the process's end
}

EndlessServer& server() {
    static EndlessServer s;
    return s;
}

void BM_ThreeEndlessChunkedAnswers(benchmark::State& state, const char* name) {
    const std::string url = "http://127.0.0.1:" + std::to_string(server().port) + "/endless";
    double peakMiB = 0;
    for (auto _ : state) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
        env.push_back(std::string(kCaseVariable) + "=" + name);
        env.push_back(std::string(kURLVariable) + "=" + url);
        std::vector<char*> envp;
        // Pointers are taken only once env is complete: a later push_back could reallocate and
        // move short strings, leaving data() dangling.
        for (auto& s : env)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        // The link resolves to this same binary, and argv carries no benchmark flags; the
        // environment alone tells the child what to do.
        std::string exe = "/proc/self/exe";
        std::vector<char*> argv = {exe.data(), nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
            state.SkipWithError("cannot start the case's process");
            return;
        }
        int status = 0;
        rusage usage{};
        // wait4 reports this one child's usage, whereas RUSAGE_CHILDREN would give the largest of
        // all children so far and mix the cases.
        wait4(pid, &status, 0, &usage);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the case's process failed");
            return;
        }
        // Linux gives ru_maxrss in KiB, so 204800 becomes 200 MiB. The largest of the iterations
        // is kept.
        peakMiB = std::max(peakMiB, usage.ru_maxrss / 1024.0);
    }
    state.counters["peak_MiB"] = peakMiB;
}
// The last argument must match a name runCase compares against; the middle one only labels the
// benchmark.
BENCHMARK_CAPTURE(BM_ThreeEndlessChunkedAnswers, transport, "transport")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_ThreeEndlessChunkedAnswers, ads, "ads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_ThreeEndlessChunkedAnswers, analytics, "analytics")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_ThreeEndlessChunkedAnswers, store, "store")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    // Checked before the benchmark library starts, otherwise each child would run the benchmarks
    // and spawn children of its own.
    if (const char* name = std::getenv(kCaseVariable)) {
        const char* url = std::getenv(kURLVariable);
        return url ? runCase(name, url) : 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
