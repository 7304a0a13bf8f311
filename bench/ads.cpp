// The ad client's costs: recording one tracking event on the caller's thread (target under
// 3 us) and until the record is kept, a burst of kept records (the caller's CPU a record and the
// CPU of everything else until the last is kept; target: 1,000 in under 50 ms in all, linear
// from 50 to 10,000), the start-up from the host's start to its
// didInitialize, and per interstitial the road from a cache request to didCacheInterstitial and
// from a show to didDisplayInterstitial (with the process's peak memory), against a loopback ad
// server.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <time.h>

#include "ads/client/RZConfig.h"
#include "ads/client/RZTrack.h"
#include "ads/client/RZImpression.h"
#include "ads/client/Roriziviva.h"
#include "ads/client/RorizivivaDelegate.h"
#include "ads/net/RZHTTPAPIRequest.h"
#include "ads/net/RZNetworkManager.h"
#include "ads/net/RZPersistenceStore.h"
#include "ads/net/Roriziviva_NetNetworkReachabilityManager.h"
#include "ads/view/RZDefaultViewController.h"
#include "platform/ui/Window.h"
#include "../tests/support/TestAdView.h"
#include "platform/Clock.h"
#include "platform/Reachability.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"

namespace {

constexpr const char* kAppId = "6a1c93e0d45b7f28e9c0b113";
constexpr const char* kSignature = "3b9e0c7d21a84f56e0d9c3b2a17f48e6d5c0b9a1";

// Answers every ad endpoint with a well-formed success; the configuration turns tracking on.
struct Server {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    Server() {
        server.Post(".*", [](const httplib::Request& req, httplib::Response& res) {
            if (req.path == "/api/config")
                res.set_content(R"({"status":200,"response":{"trackingLevels":{"system":true,"session":true},)"
                                R"("webview":{"enabled":false}}})",
                                "application/json");
            else if (req.path == "/interstitial/get")
                res.set_content(R"({"status":200,"ad_id":"ad-1","to":"app-1","type":"native","message":"ok",)"
                                R"("link":"https://store.example/app-1","cgn":"cgn-1","creative":"creative-1","assets":{}})",
                                "application/json");
            else if (req.path.find("/prefetch") != std::string::npos)
                res.set_content(R"({"status":200,"cache_assets":{"templates":[],"videos":[]}})", "application/json");
            else
                res.set_content(R"({"status":200,"message":"ok"})", "application/json");
        });
        server.set_tcp_nodelay(true);
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~Server() {
        server.stop();
        thread.join();
    }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port); }
};

Server& server() {
    static Server s;
    return s;
}

void setUp() {
    static bool done = false;
    if (done)
        return;
    done = true;
    std::string pattern = (std::filesystem::temp_directory_path() / "pingpong-bench-ads-XXXXXX").string();
    if (mkdtemp(pattern.data()))
        setenv("PINGPONG_HOME", pattern.c_str(), 1);
    // The built resources sit beside the benchmarks' folder.
    const auto assets = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "assets";
    setenv("PINGPONG_BUNDLE", assets.c_str(), 0);
    plat::Reachability::setOverride(plat::Reachability::kReachable);
    ads::RZHTTPAPIRequest::initEndpointOverride({"bench", "rz_endpoint", server().baseURL()});
    ads::RZConfig::setCapturesUserAgent(false);
    ads::Roriziviva::sharedRoriziviva()->setAppId(kAppId);
    ads::Roriziviva::sharedRoriziviva()->setAppSignature(kSignature);
}

// turn: the longest the main loop sleeps between looks at `done` (a post to the main queue
// wakes it sooner).
void runMainUntil(const std::function<bool()>& done, double turn = 0.001) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < until)
        plat::RunLoop::main().runOnce(turn);
}

std::atomic<long> stored{0};
std::atomic<long> wakeAt{-1}; // the stored count at which the main loop is woken

void countStored(const plat::Value&) {
    if (++stored == wakeAt.load())
        plat::DispatchQueue::main().async([] {});
}

// The batch files waiting in the track folder for an upload.
size_t keptBatches() {
    size_t n = 0;
    for (const auto& name : ads::RZPersistenceStore::namesOfFilesInDirectory(ads::RZTrack::kTrackDirectory)
                                .value_or(std::vector<std::string>{}))
        n += ads::RZTrack::skipFile(name) ? 0 : 1;
    return n;
}

// Sets the reachability the network manager goes by, and waits until it has heard: an upload
// asked before then would still go out.
void setNetwork(uint32_t flags, int64_t status) {
    ads::RZNetworkManager::shared();
    plat::Reachability::setOverride(flags);
    auto monitor = ads::Roriziviva_NetNetworkReachabilityManager::sharedManager();
    runMainUntil([&] { return monitor->networkReachabilityStatus() == status; });
}

// What one report costs its caller: the record is built and written on the tracker's queue.
// Argument 1: the level is enabled (the record is written); 0: it is dropped there.
void BM_TrackEventCallerThread(benchmark::State& state) {
    setUp();
    ads::RZConfig::setTrackingLevels({{"system", state.range(0) != 0}});
    ads::RZTrack::setStoredObserver(countStored);
    ads::RZTrack::shared();
    long issued = stored.load();
    for (auto _ : state) {
        ads::RZTrack::trackAdShow("interstitial", "Game Over", "ad-1");
        if (++issued % 64 == 0) {
            // The writes catch up off the clock, so the caller is measured, not a backlog.
            state.PauseTiming();
            if (state.range(0))
                runMainUntil([&] { return stored.load() >= issued; });
            state.ResumeTiming();
        }
    }
    if (state.range(0))
        runMainUntil([&] { return stored.load() >= issued; });
    else
        runMainUntil([] { return !plat::Clock::anyBusy(); }); // the dropped records' backlog
}
BENCHMARK(BM_TrackEventCallerThread)->Arg(1)->Iterations(1280)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrackEventCallerThread)->Arg(0)->Unit(benchmark::kMicrosecond);

// From the report until its record is kept (the observer sees it once it is written).
void BM_TrackEventToDisk(benchmark::State& state) {
    setUp();
    ads::RZConfig::setTrackingLevels({{"system", true}});
    ads::RZTrack::setStoredObserver(countStored);
    ads::RZTrack::shared();
    long issued = stored.load();
    for (auto _ : state) {
        ads::RZTrack::trackAdShow("interstitial", "Game Over", "ad-1");
        ++issued;
        while (stored.load() < issued)
            std::this_thread::yield();
    }
    ads::RZTrack::setStoredObserver(nullptr);
}
BENCHMARK(BM_TrackEventToDisk)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

double cpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A burst of N kept records reported from the main thread, the main loop running meanwhile.
// caller_us: the reporting thread's CPU a record while it reports; background_ms: the CPU of
// the whole process besides that, until the last record is kept (the recording queue, batches
// sealed at 50, the main loop's share), split into main_loop_ms (the reporting thread's CPU
// after its last report: the main loop, idle unless woken, until the last record is kept) and
// others_ms (every other thread: the recording queue's building, appending and sealing).
// Uploads are held back (no network) during a burst so that its storing is what is measured;
// what waits for them on disk is capped meanwhile (more than 2,000 records are). Between bursts
// the open batch is sealed and
// - second argument 0: every kept batch is uploaded to the loopback server, which acknowledges
//   it, so each burst starts from an empty folder as after a good upload;
// - 1: the network stays off and the batches are handed to the suspended upload queue, so the
//   folder stays at its cap and each sealed batch drops the oldest kept one (a long time offline);
// upload_ms is the CPU of that (reading, signing and, with 0, sending the batches).
void BM_TrackBurst(benchmark::State& state) {
    setUp();
    const long n = state.range(0);
    const bool offline = state.range(1) != 0;
    ads::RZConfig::setTrackingLevels({{"system", true}});
    ads::RZTrack::setStoredObserver(countStored);
    ads::RZTrack::shared();
    // Seals the open batch and uploads every kept one until the folder is empty; the CPU it took.
    const auto handOver = [&state, offline] {
        const double u0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        if (!offline)
            setNetwork(plat::Reachability::kReachable, ads::RZNetNetworkReachabilityStatusReachableViaWiFi);
        ads::RZTrack::shared().flushNow(); // this thread is the main loop's
        runMainUntil([offline] { return (offline || keptBatches() == 0) && !plat::Clock::anyBusy(); });
        if (!offline && keptBatches() != 0)
            state.SkipWithError("the kept batches were not acknowledged within a minute");
        setNetwork(0u, ads::RZNetNetworkReachabilityStatusNotReachable);
        return cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - u0;
    };
    runMainUntil([] { return !plat::Clock::anyBusy(); });
    handOver(); // what the benchmarks before left
    double caller = 0, background = 0, mainLoop = 0, upload = 0;
    for (auto _ : state) {
        state.PauseTiming();
        runMainUntil([] { return !plat::Clock::anyBusy(); });
        const long want = stored.load() + n;
        wakeAt = want;
        state.ResumeTiming();
        const double p0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID), t0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        for (long i = 0; i < n; ++i)
            ads::RZTrack::trackAdShow("interstitial", "Game Over", "ad-1");
        const double t1 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        runMainUntil([&] { return stored.load() >= want; }, 0.25);
        const double p2 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID), t2 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        if (stored.load() < want) {
            state.SkipWithError("the burst was not kept within a minute");
            break;
        }
        caller += t1 - t0;
        background += (p2 - p0) - (t1 - t0);
        mainLoop += t2 - t1;
        state.PauseTiming();
        upload += handOver();
        state.ResumeTiming();
    }
    const double bursts = static_cast<double>(state.iterations());
    state.counters["caller_us"] = caller / (bursts * static_cast<double>(n)) * 1e6;
    state.counters["background_ms"] = background / bursts * 1e3;
    state.counters["background_us"] = background / (bursts * static_cast<double>(n)) * 1e6;
    state.counters["main_loop_ms"] = mainLoop / bursts * 1e3;
    state.counters["others_ms"] = (background - mainLoop) / bursts * 1e3;
    state.counters["upload_ms"] = upload / bursts * 1e3;
    ads::RZTrack::setStoredObserver(nullptr);
    setNetwork(plat::Reachability::kReachable, ads::RZNetNetworkReachabilityStatusReachableViaWiFi);
}
BENCHMARK(BM_TrackBurst)->Args({50, 0})->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TrackBurst)->Args({1000, 0})->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TrackBurst)->Args({10000, 0})->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TrackBurst)->Args({50, 1})->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TrackBurst)->Args({1000, 1})->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TrackBurst)->Args({10000, 1})->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

struct InitDelegate : ads::RorizivivaDelegate {
    std::atomic<bool> initialized{false};
    bool respondsTo(ads::RorizivivaCallback c) const override { return c == ads::RorizivivaCallback::didInitialize; }
    void didInitialize(bool) override { initialized = true; }
};

// A fresh process's start: session start tracked, configuration, install, the prefetch cycle
// begun, then the host hears didInitialize.
void BM_StartupToDidInitialize(benchmark::State& state) {
    setUp();
    for (auto _ : state) {
        state.PauseTiming();
        ads::Roriziviva::purgeSharedInstance();
        ads::RZTrack::purgeSharedInstance();
        auto delegate = std::make_shared<InitDelegate>();
        state.ResumeTiming();
        ads::Roriziviva::startWithAppId(kAppId, kSignature, delegate);
        runMainUntil([&] { return delegate->initialized.load(); });
        if (!delegate->initialized)
            state.SkipWithError("no didInitialize");
        state.PauseTiming();
        runMainUntil([] { return !plat::Clock::anyBusy(); });
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartupToDidInitialize)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The interstitial roads: a started client, the real presenter in a key window and a test view
// that is ready as soon as it is prepared.
struct AdDelegate : ads::RorizivivaDelegate {
    std::atomic<bool> initialized{false};
    std::atomic<long> cached{0}, displayed{0}, failed{0};
    bool respondsTo(ads::RorizivivaCallback) const override { return true; }
    void didFailToLoadInterstitial(const std::string&, uint64_t) override { ++failed; }
    void didInitialize(bool) override { initialized = true; }
    void didCacheInterstitial(const std::string&) override { ++cached; }
    void didDisplayInterstitial(const std::string&) override { ++displayed; }
};

std::shared_ptr<AdDelegate> startedForAds() {
    static std::shared_ptr<plat::ui::Window> window = [] {
        auto w = std::make_shared<plat::ui::Window>();
        w->makeKeyWindow();
        return w;
    }();
    static std::shared_ptr<AdDelegate> delegate;
    if (delegate)
        return delegate;
    ads::RZImpression::setViewFactory([](int, int, const plat::Rect& frame, unsigned long) {
        auto view = std::make_shared<testsupport::TestAdView>(frame);
        view->autoReady = true;
        return view;
    });
    ads::Roriziviva::purgeSharedInstance();
    ads::RZTrack::purgeSharedInstance();
    delegate = std::make_shared<AdDelegate>();
    ads::Roriziviva::startWithAppId(kAppId, kSignature, delegate);
    runMainUntil([] { return ads::Roriziviva::isInitialized(); });
    runMainUntil([] { return !plat::Clock::anyBusy(); });
    ads::Roriziviva::setAutoCacheAds(false);
    return delegate;
}

void reportPeakMemory(benchmark::State& state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// From the host's cache request to its didCacheInterstitial: the get request and its answer
// made into a cached ad. Each iteration caches a new location.
void BM_CacheToDidCacheInterstitial(benchmark::State& state) {
    setUp();
    auto delegate = startedForAds();
    long n = 0;
    for (auto _ : state) {
        const long want = delegate->cached.load() + 1;
        ads::Roriziviva::cacheInterstitial("Bench " + std::to_string(n++));
        const long failed = delegate->failed.load();
        runMainUntil([&] { return delegate->cached.load() >= want || delegate->failed.load() > failed; });
        if (delegate->cached.load() < want) {
            state.SkipWithError("no didCacheInterstitial");
            break;
        }
    }
    reportPeakMemory(state);
}
BENCHMARK(BM_CacheToDidCacheInterstitial)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

// From the host's show of a cached ad to its didDisplayInterstitial: the view made, prepared and
// handed to the presenter. The close and the next cache are outside the timing.
void BM_ShowToDisplay(benchmark::State& state) {
    setUp();
    auto delegate = startedForAds();
    for (auto _ : state) {
        state.PauseTiming();
        const long cachedWant = delegate->cached.load() + 1;
        const long failed = delegate->failed.load();
        ads::Roriziviva::cacheInterstitial("Show");
        runMainUntil([&] { return delegate->cached.load() >= cachedWant || delegate->failed.load() > failed; });
        if (delegate->cached.load() < cachedWant) {
            state.SkipWithError("no didCacheInterstitial");
            break;
        }
        const long want = delegate->displayed.load() + 1;
        state.ResumeTiming();
        ads::Roriziviva::showInterstitial("Show");
        runMainUntil([&] { return delegate->displayed.load() >= want; });
        state.PauseTiming();
        if (delegate->displayed.load() < want) {
            state.SkipWithError("no didDisplayInterstitial");
            break;
        }
        ads::Roriziviva::dismissRorizivivaView();
        runMainUntil([] { return !ads::Roriziviva::isViewVisible() && !plat::Clock::anyBusy(); });
        state.ResumeTiming();
    }
    reportPeakMemory(state);
}
BENCHMARK(BM_ShowToDisplay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

} // namespace

BENCHMARK_MAIN();
