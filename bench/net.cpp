// Requests through plat::net against a loopback HTTP server: 1000 one after another, 1000 with
// 10 in flight, and 100 at once, with requests per second and the process's peak memory. The
// yardstick is the curl command-line tool fetching the same URLs from the same server, as it
// comes and with plat::net's Accept-Encoding: one process with the connection reused,
// --parallel for the concurrent cases, and a shell loop of one process per request. Then the ad client's API
// road: signing a request, checking a response against its format, and 1000 signed requests through the
// network manager to a loopback ad server. And a hundred thousand header fields: added to a header set, and
// carried by one answer.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ads/net/RZClientContext.h"
#include "ads/net/RZHTTPAPIRequest.h"
#include "ads/net/RZNetworkManager.h"
#include "ads/net/RZRequestQueueManager.h"
#include "ads/net/RZValidations.h"
#include "platform/Digest.h"
#include "platform/Paths.h"
#include "platform/Reachability.h"
#include "platform/RunLoop.h"
#include "platform/net/URLSession.h"

namespace {

using namespace plat::net;

// The loopback servers take 100 connections at once: httplib (built with a listen backlog of
// 5) would have the kernel drop most of them and the figures would measure its SYN retries.
// The listening socket is caught as it is made and its backlog raised once it listens.
struct Backlog {
    int socket = -1;
    void watch(httplib::Server& server) {
        server.set_socket_options([this](int fd) {
            int yes = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            socket = fd;
        });
    }
    void raise() const {
        if (socket < 0 || ::listen(socket, 1024) != 0)
            std::fprintf(stderr, "bench_net: the listen backlog stays httplib's own\n");
    }
};

struct Server {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    Server() {
        server.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{\"ok\":true}", "application/json");
        });
        // An answer with a hundred thousand header fields of its own.
        server.Get("/headers", [](const httplib::Request&, httplib::Response& res) {
            for (int i = 0; i < 100000; ++i)
                res.headers.emplace("X-Field-" + std::to_string(i), std::to_string(i));
            res.set_content("ok", "text/plain");
        });
        server.set_keep_alive_max_count(100000);
        server.set_tcp_nodelay(true); // headers and body go in separate writes
        server.new_task_queue = [] { return new httplib::ThreadPool(128); };
        Backlog backlog;
        backlog.watch(server);
        port = server.bind_to_any_port("127.0.0.1");
        backlog.raise();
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
                // Only the last one wakes the waiting thread: a wake per request would be
                // the bench's cost, not the client's (the curl tool pays none).
                if (done == count)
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

// 1000 requests, 10 in flight at a time, over the session's connections.
void BM_PlatNetInFlight10(benchmark::State& state) {
    auto session =
        URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration());
    const std::string url = server().url();
    for (auto _ : state)
        runRequests(*session, url, 1000, 10);
    state.SetItemsProcessed(state.iterations() * 1000);
    session->finishTasksAndInvalidate();
}
BENCHMARK(BM_PlatNetInFlight10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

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
// A hundred thousand header fields: added one by one to a header set, and an answer carrying
// them (refused once past the bound, as the headers arrive).
void BM_HTTPHeadersAdd100000(benchmark::State& state) {
    std::vector<std::string> names;
    for (int i = 0; i < 100000; ++i)
        names.push_back("X-Field-" + std::to_string(i));
    for (auto _ : state) {
        HTTPHeaders headers;
        for (const auto& name : names)
            headers.add(name, "1");
        benchmark::DoNotOptimize(headers.size());
    }
}
BENCHMARK(BM_HTTPHeadersAdd100000)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PlatNetAnswerWith100000Headers(benchmark::State& state) {
    auto session =
        URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration());
    const std::string url = "http://127.0.0.1:" + std::to_string(server().port) + "/headers";
    for (auto _ : state) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        session
            ->dataTaskWithRequest(URLRequest(url),
                                  [&](const std::string&, std::shared_ptr<const URLResponse>,
                                      const std::optional<plat::Error>&) {
                                      std::lock_guard<std::mutex> lock(m);
                                      done = true;
                                      cv.notify_all();
                                  })
            ->resume();
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done; });
    }
    session->finishTasksAndInvalidate();
}
BENCHMARK(BM_PlatNetAnswerWith100000Headers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK(BM_PlatNetConcurrent100)
    ->Arg(6)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

// The curl tool, one process per iteration, the URLs from a config file. As it comes it asks
// for no compression and the server sends the JSON as it is; plat::net asks for gzip or
// deflate and the server compresses for it. So each figure is given twice: the tool as it
// comes (arg 0), and asking what plat::net asks (arg 1), when both read the same bytes.
void curlTool(benchmark::State& state, int count, int parallel) {
    const bool sameEncoding = state.range(0) != 0;
    const std::string config = plat::Paths::tmp() + "/bench-net-curl.txt";
    {
        std::ofstream out(config);
        for (int i = 0; i < count; ++i)
            out << "url = \"" << server().url() << "\"\noutput = \"/dev/null\"\n";
    }
    const std::string command = std::string("curl -s ") +
                                (sameEncoding ? "--compressed -H 'Accept-Encoding: gzip, deflate' " : "") +
                                (parallel > 0 ? "--parallel --parallel-max " + std::to_string(parallel) + " " : "") +
                                "--config " + config + " >/dev/null 2>&1";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("the curl tool failed");
    state.SetItemsProcessed(state.iterations() * count);
    std::remove(config.c_str());
}

void BM_CurlToolSequential1000(benchmark::State& state) {
    curlTool(state, 1000, 0);
}
BENCHMARK(BM_CurlToolSequential1000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CurlToolInFlight10(benchmark::State& state) {
    curlTool(state, 1000, 10);
}
BENCHMARK(BM_CurlToolInFlight10)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CurlToolConcurrent100(benchmark::State& state) {
    curlTool(state, 100, 100);
}
BENCHMARK(BM_CurlToolConcurrent100)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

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

// ---- The ad client's API road: signing, response formats, and the network manager's queues. ----

struct AdContext : ads::RZClientContext {
    std::optional<std::string> appId() const override { return "bench-app"; }
    std::string appSignature() const override { return "0123456789abcdef0123456789abcdef01234567"; }
};

void installAdContext() {
    static const bool once = [] {
        ads::RZClientContext::setShared(std::make_shared<AdContext>());
        return true;
    }();
    (void)once;
}

// A loopback ad server for one path: checks each signature and answers {"status":200}.
struct AdServer {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::atomic<int> badSignatures{0};
    AdServer() {
        server.Post("/api/track", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string expected = plat::Digest::hex(
                plat::Digest::sha1("POST /api/track\n" + AdContext().appSignature() + "\n" + req.body));
            if (req.get_header_value("X-Roriziviva-Signature") != expected)
                ++badSignatures;
            res.set_content("{\"status\":200}", "application/json");
        });
        // An answer with a hundred thousand header fields of its own.
        server.Get("/headers", [](const httplib::Request&, httplib::Response& res) {
            for (int i = 0; i < 100000; ++i)
                res.headers.emplace("X-Field-" + std::to_string(i), std::to_string(i));
            res.set_content("ok", "text/plain");
        });
        server.set_keep_alive_max_count(100000);
        server.set_tcp_nodelay(true);
        server.new_task_queue = [] { return new httplib::ThreadPool(16); };
        Backlog backlog;
        backlog.watch(server);
        port = server.bind_to_any_port("127.0.0.1");
        backlog.raise();
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~AdServer() {
        server.stop();
        thread.join();
    }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// A typical get request: built once, then signed (reachability, compact JSON body, SHA-1).
void BM_AdRequestSignAndSerialize(benchmark::State& state) {
    installAdContext();
    auto request = ads::RZHTTPAPIRequest::create("/interstitial/get");
    request->appendBodyArgumentKey("location", plat::Value("Game Over"));
    request->appendShouldCache();
    for (auto _ : state) {
        request->signRequest();
        benchmark::DoNotOptimize(request->httpBody);
    }
    state.counters["body_bytes"] = static_cast<double>(request->httpBody->size());
}
BENCHMARK(BM_AdRequestSignAndSerialize)->Unit(benchmark::kMicrosecond);

// A more-apps response of 100 cells checked against its format (the mask is built per check).
void BM_AdResponseMask100Cells(benchmark::State& state) {
    installAdContext();
    plat::Value cells = plat::Value::array();
    for (int i = 0; i < 100; ++i)
        cells.push_back({{"type", "app"},
                         {"name", "App " + std::to_string(i)},
                         {"cgn", "cgn"},
                         {"more_type", "regular"},
                         {"assets", {{"icon", {{"url", "http://127.0.0.1/i.png"}, {"scale", 2}}}}},
                         {"link", i % 2 ? plat::Value(nullptr) : plat::Value("https://store.example")}});
    const plat::Value response = {{"status", 200},
                                  {"message", "ok"},
                                  {"type", "more"},
                                  {"assets", {{"header-height", 44}}},
                                  {"cells", cells}};
    for (auto _ : state) {
        const bool ok =
            ads::matchesMask(response, ads::RZVPredicate::responseMaskForPath("/more/get"), true, nullptr);
        if (!ok)
            state.SkipWithError("the response does not match");
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_AdResponseMask100Cells)->Unit(benchmark::kMicrosecond);

// 1000 signed requests queued while the queues are suspended (every other one sent now), then
// released: requests per second through queues, session, validation and main-queue blocks.
void BM_AdNetworkManager1000InPriorityOrder(benchmark::State& state) {
    installAdContext();
    static AdServer adServer;
    ads::RZHTTPAPIRequest::initEndpointOverride({"bench", "rz_endpoint", adServer.baseURL()});
    plat::Reachability::setOverride(plat::Reachability::kReachable);
    auto& manager = ads::RZNetworkManager::shared();
    auto& queues = ads::RZRequestQueueManager::shared();
    int failures = 0;
    for (auto _ : state) {
        int done = 0;
        queues.internetUnavailable();
        for (int i = 0; i < 1000; ++i)
            manager.addAPIRequest(
                ads::RZHTTPAPIRequest::create("/api/track"),
                [&](const auto&, const auto&, const auto&) { ++done; },
                [&](const auto&, const auto&, const auto&, const auto&) {
                    ++done;
                    ++failures;
                },
                i % 2 == 0);
        queues.internetAvailable();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (done < 1000 && std::chrono::steady_clock::now() < until)
            plat::RunLoop::main().runOnce(0.01);
        if (done < 1000)
            state.SkipWithError("requests did not finish");
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    state.counters["failures"] = failures;
    state.counters["bad_signatures"] = adServer.badSignatures.load();
    state.counters["peak_MiB"] = peakMemoryMiB();
}
BENCHMARK(BM_AdNetworkManager1000InPriorityOrder)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

} // namespace

BENCHMARK_MAIN();
