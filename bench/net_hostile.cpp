// What hostile servers cost the game's transport and image cache, each case in a process of its
// own (this program again), so that its figures are its own and not the servers':
//   compressed/<coding>: twenty downloads at once from twenty hosts, each a gibibyte of zeros
//       compressed (gzip, br, zstd) and held to 50 MB, as the prefetch cache asks for them; then
//       an ordinary request to a good server: how long it takes, and the peak memory
//   handshakes/<known|new>: two hundred https requests to hosts that take the connection and
//       never answer the TLS handshake; then an ordinary request to a good server, already used
//       or never asked before: how long it takes, the memory and the CPU time the waiting
//       handshakes cost over two seconds
//   icons/<small|large>: seventy icons loaded through the ad image cache and kept, as a view
//       keeps them: 57 x 57, or 2000 x 2000 of noise (16 MB a body): peak memory growth
#include <benchmark/benchmark.h>
#include <brotli/encode.h>
#include <httplib.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ads/net/RZWebImageCache.h"
#include "platform/DispatchGroup.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "platform/gfx/Image.h"
#include "platform/net/URLSession.h"

// Runs one binary in two roles. The parent starts the local HTTP servers and registers the
// benchmarks; each benchmark passes a case name and an argument through environment variables to a
// fresh copy of the program. In that child, main goes to runCase, which runs the case and prints
// "name value" lines to stdout. inChild collects them through a pipe, adds the peak memory the
// kernel reports at exit, and report turns them into counters. Static server state is built on
// first use and does not cross the exec, so a child knows the parent's servers only by the URLs in
// its argument.
extern char** environ;

namespace {

using namespace plat::net;
using Clock = std::chrono::steady_clock;

// Its presence alone makes main act as the child; the value picks the case in runCase.
constexpr const char* kCaseVariable = "PINGPONG_BENCH_HOSTILE_CASE";
constexpr const char* kArgumentVariable = "PINGPONG_BENCH_HOSTILE_ARGUMENT";
constexpr int kCompressedHosts = 20;
constexpr int kSilentHosts = 200;
constexpr int kIcons = 70;

// --- Bodies ---

std::string zeros(uint64_t mebibytes, const std::string& coding) {
    const std::string chunk(1 << 20, '\0');
    std::string out;
    if (coding == "zstd") {
        ZSTD_CCtx* z = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(z, ZSTD_c_compressionLevel, 3);
        // The pledge must equal the bytes fed in, or zstd fails the frame at its end: 1024 << 20
        // is 1,073,741,824, exactly 1024 chunks.
        ZSTD_CCtx_setPledgedSrcSize(z, mebibytes << 20);
        std::string buffer(ZSTD_CStreamOutSize(), '\0');
        for (uint64_t i = 0; i <= mebibytes; ++i) {
            const bool last = i == mebibytes;
            ZSTD_inBuffer in{chunk.data(), last ? 0 : chunk.size(), 0};
            bool done = false;
            while (!done) {
                ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
                const size_t left = ZSTD_compressStream2(z, &o, &in, last ? ZSTD_e_end : ZSTD_e_continue);
                out.append(buffer.data(), o.pos);
                // The two modes end differently. While feeding, a pass is over once the chunk is
                // consumed, even if the encoder still holds output; at the end, only a return of 0
                // means the frame is fully flushed.
                done = last ? left == 0 : in.pos == in.size;
            }
        }
        ZSTD_freeCCtx(z);
    } else if (coding == "br") {
        BrotliEncoderState* b = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
        BrotliEncoderSetParameter(b, BROTLI_PARAM_QUALITY, 1);
        for (uint64_t i = 0; i <= mebibytes; ++i) {
            const bool last = i == mebibytes;
            size_t inLeft = last ? 0 : chunk.size();
            const uint8_t* next = reinterpret_cast<const uint8_t*>(chunk.data());
            do {
                // With no output space offered, the encoder keeps its output in its own memory.
                // BrotliEncoderTakeOutput then lends it, a size of 0 on entry asking for all there
                // is, and the bytes must be copied before the next encoder call.
                size_t outLeft = 0;
                BrotliEncoderCompressStream(b, last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS, &inLeft,
                                            &next, &outLeft, nullptr, nullptr);
                size_t size = 0;
                const uint8_t* produced = BrotliEncoderTakeOutput(b, &size);
                out.append(reinterpret_cast<const char*>(produced), size);
            } while (inLeft > 0 || (last && !BrotliEncoderIsFinished(b)) || BrotliEncoderHasMoreOutput(b));
        }
        BrotliEncoderDestroyInstance(b);
    } else {
        z_stream z{};
        // Window bits of 31 are 15, the largest window, plus 16, which asks zlib for a gzip header
        // and trailer instead of its own.
        deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
        std::string buffer(1 << 16, '\0');
        for (uint64_t i = 0; i <= mebibytes; ++i) {
            const bool last = i == mebibytes;
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
            z.avail_in = last ? 0 : static_cast<uInt>(chunk.size());
            // A completely filled buffer may mean more output is waiting, so the loop goes round
            // again with the same input position. Space left over means deflate has taken the
            // whole chunk or, on the last pass, written the trailer.
            do {
                z.next_out = reinterpret_cast<Bytef*>(buffer.data());
                z.avail_out = static_cast<uInt>(buffer.size());
                deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
                out.append(buffer.data(), buffer.size() - z.avail_out);
            } while (z.avail_out == 0);
        }
        deflateEnd(&z);
    }
    return out;
}

// A PNG of noise of the given side: it does not compress, so it is as large on the wire as it
// is decoded (2000 x 2000: 16 MB).
std::string iconPNG(int side, uint32_t seed) {
    std::vector<uint8_t> pixels(static_cast<size_t>(side) * side * 4);
    // The shifts below would stay at zero for ever from a zero state; adding 1 makes seed 0 start
    // at 1.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < pixels.size(); i += 4) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        pixels[i] = static_cast<uint8_t>(x);
        pixels[i + 1] = static_cast<uint8_t>(x >> 8);
        pixels[i + 2] = static_cast<uint8_t>(x >> 16);
        // Full alpha makes premultiplied and plain colour the same, so random colour bytes are
        // valid pixels.
        pixels[i + 3] = 255;
    }
    auto image = plat::Image::fromPremultipliedRGBA(side, side, std::move(pixels), plat::Image::Kind::Opaque);
    auto png = image.encodePNG();
    return png ? std::string(png->begin(), png->end()) : std::string();
}

// --- Servers (this process) ---

struct Host {
    httplib::Server server;
    std::thread thread;
    std::string address;
    int port = 0;
    explicit Host(std::string at) : address(std::move(at)) {}
    void start() {
        server.new_task_queue = [] { return new httplib::ThreadPool(16); };
        // Binding happens on the caller's thread, so port is set, and url usable, as soon as start
        // returns; only the accept loop runs on the new thread.
        port = server.bind_to_any_port(address);
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~Host() {
        // Stopping makes listen_after_bind return; without it the join would wait for ever, and
        // destroying an unjoined thread would terminate the process.
        server.stop();
        if (thread.joinable())
            thread.join();
    }
    std::string url(const std::string& path) const {
        return "http://" + address + ":" + std::to_string(port) + path;
    }
};

// Created on first call and never deleted, so its server answers until the process ends, whichever
// benchmarks run.
Host& goodHost() {
    static Host* h = [] {
        auto* host = new Host("127.0.0.1");
        host->server.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{\"ok\":true}", "application/json");
        });
        // The path carries the size word and a number used as the noise seed: /icon/large/7 is a
        // 2000-pixel image from seed 7. Any word but "large" gives 57 pixels. The image is made
        // anew for each request, so that time is part of what the client waits for.
        host->server.Get(R"(/icon/(\w+)/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            const bool large = req.matches[1] == "large";
            res.set_content(iconPNG(large ? 2000 : 57, static_cast<uint32_t>(std::stoul(req.matches[2]))),
                            "image/png");
        });
        host->start();
        return host;
    }();
    return *h;
}

// Hosts are built once per coding and then stay up. Compressing the gibibyte is the slow part, so
// it is done once and the handlers of all twenty hosts share the result.
std::vector<std::unique_ptr<Host>>& compressedHosts(const std::string& coding) {
    static std::map<std::string, std::vector<std::unique_ptr<Host>>> all;
    auto& hosts = all[coding];
    if (hosts.empty()) {
        auto body = std::make_shared<std::string>(zeros(1024, coding));
        for (int i = 0; i < kCompressedHosts; ++i) {
            hosts.push_back(std::make_unique<Host>("127.0.0." + std::to_string(2 + i)));
            hosts.back()->server.Get("/bomb", [body, coding](const httplib::Request&, httplib::Response& res) {
                res.set_header("Content-Encoding", coding);
                res.set_content(*body, "application/octet-stream");
            });
            hosts.back()->start();
        }
    }
    return hosts;
}

// Sockets that take connections (the kernel does) and never say a word.
std::vector<std::string>& silentURLs() {
    static std::vector<std::string> urls = [] {
        std::vector<std::string> out;
        for (int i = 0; i < kSilentHosts; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            // Two hundred sockets share a hundred addresses: i = 37 and i = 137 both give
            // 127.0.0.39. The port stays 0, so the kernel picks a free one for each.
            a.sin_addr.s_addr = htonl(0x7f000000u | static_cast<uint32_t>(2 + i % 100));
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            ::listen(fd, 16);
            // Reads back the port the kernel chose, which the URL below needs.
            socklen_t len = sizeof a;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            out.push_back("https://127.0.0." + std::to_string(2 + i % 100) + ":" + std::to_string(ntohs(a.sin_port)) +
                          "/");
        }
        return out;
    }();
    return urls;
}

// --- Cases (child process) ---

double residentMiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::strtod(line.c_str() + std::strlen(field), nullptr) / 1024.0;
    return 0;
}

// User and system time of all the process's threads since it started, so callers take the
// difference of two readings.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Milliseconds an ordinary request to the good server takes; -1 when it fails.
double ordinaryRequest(URLSession& session, const std::string& url) {
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false, ok = false;
    };
    // Shared with the callback, because the wait below can give up after 120 seconds while the
    // callback may still come; it then writes to memory it keeps alive itself.
    auto done = std::make_shared<Done>();
    const auto start = Clock::now();
    session
        .dataTaskWithRequest(URLRequest(url),
                             [done](const std::string&, std::shared_ptr<const URLResponse> response,
                                    const std::optional<plat::Error>& error) {
                                 std::lock_guard lock(done->mutex);
                                 done->ok = !error && response && response->statusCode == 200;
                                 done->done = true;
                                 done->cv.notify_all();
                             })
        ->resume();
    std::unique_lock lock(done->mutex);
    // The predicate covers a callback that ran before the wait began. On a time-out ok is still
    // false, so the result is -1.
    done->cv.wait_for(lock, std::chrono::seconds(120), [&] { return done->done; });
    return done->ok ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1;
}

// The argument is the good URL followed by the large bodies' URLs, separated by single spaces, as
// the benchmark joins them.
int compressedCase(const std::string& argument) {
    const size_t split = argument.find(' ');
    const std::string good = argument.substr(0, split);
    auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration());
    ordinaryRequest(*session, good);
    std::vector<URLSession::TaskPtr> bombs;
    // at is the space before the next URL. For "G A B" it is 1, then 3: the first pass cuts out
    // "A", the second finds no further space and takes the rest, "B". With no space at all the
    // loop does not run.
    for (size_t at = split; at != std::string::npos;) {
        const size_t next = argument.find(' ', at + 1);
        const std::string url = argument.substr(at + 1, next == std::string::npos ? next : next - at - 1);
        at = next;
        auto task = session->downloadTaskWithRequest(URLRequest(url), [](const std::string&,
                                                                         std::shared_ptr<const URLResponse>,
                                                                         const std::optional<plat::Error>&) {});
        // 50 << 20 is 52,428,800 bytes, about a twentieth of what each body expands to.
        task->setMaximumBodyBytes(int64_t(50) << 20);
        task->resume();
        bombs.push_back(task);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the bodies under way
    const double ms = ordinaryRequest(*session, good);
    std::printf("ordinary_ms %.1f\n", ms);
    for (auto& task : bombs)
        task->cancel();
    return 0;
}

int handshakesCase(const std::string& good, bool known) {
    auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration());
    if (known)
        ordinaryRequest(*session, good); // a host this process has talked to
    // Both baselines are read after the optional first request, so what that request costs is not
    // counted as the handshakes'.
    const double before = residentMiB("VmRSS:");
    const double cpu = cpuSeconds();
    std::vector<URLSession::TaskPtr> waiting;
    // The list is built at this call, in the child itself, so opening the two hundred sockets
    // falls within the memory and CPU figures.
    for (const auto& url : silentURLs()) {
        waiting.push_back(session->dataTaskWithRequest(URLRequest(url), [](const std::string&,
                                                                           std::shared_ptr<const URLResponse>,
                                                                           const std::optional<plat::Error>&) {}));
        waiting.back()->resume();
    }
    // Gives the handshakes time to pile up; the CPU figure spans this sleep and the ordinary
    // request after it.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double ms = ordinaryRequest(*session, good);
    std::printf("ordinary_ms %.1f\ngrowth_MiB %.1f\ncpu_s %.2f\n", ms, residentMiB("VmRSS:") - before,
                cpuSeconds() - cpu);
    for (auto& task : waiting)
        task->cancel();
    return 0;
}

// The base URL ends in a slash and the index is appended, so each of the seventy loads has its own
// URL and none can be answered by another's cached image.
int iconsCase(const std::string& base) {
    const double before = residentMiB("VmRSS:");
    auto& cache = ads::RZWebImageCache::sharedCache();
    plat::DispatchGroup group;
    std::mutex mutex;
    std::vector<ads::RZWebImageCache::ImagePtr> kept;
    std::atomic<int> images{0};
    const auto start = Clock::now();
    for (int i = 0; i < kIcons; ++i)
        cache.loadImageWithURL(
            base + std::to_string(i), "",
            [&](ads::RZWebImageCache::ImagePtr image) {
                images += image ? 1 : 0;
                // Guards the vector in case callbacks run on several threads; the counter above is
                // atomic for the same reason.
                std::lock_guard lock(mutex);
                kept.push_back(image); // as a view keeps its icons
            },
            &group);
    std::atomic<bool> done{false};
    group.notify(plat::DispatchQueue::main(), [&] { done = true; });
    // The notification is queued on the main queue, so this thread has to turn the run loop itself
    // for done to be set. Five minutes is the limit if loads never finish.
    while (!done && Clock::now() - start < std::chrono::minutes(5))
        plat::RunLoop::main().runOnce(0.01);
    // Growth is the highest resident size reached less the size at the start, so a peak that has
    // already passed still counts. An images figure below 70 means some loads gave no image.
    std::printf("images %d\nms %.0f\ngrowth_MiB %.1f\n", images.load(),
                std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                residentMiB("VmHWM:") - before);
    return 0;
}

// Does not return once the directory is made: it ends the process with the case's status, 2 for an
// unknown name. inChild treats any status but 0 as failure.
int runCase(const std::string& name, const std::string& argument) {
    std::string home = (std::filesystem::temp_directory_path() / "bench-hostile-XXXXXX").string();
    if (!mkdtemp(home.data()))
        return 3;
    // Set before the case creates a session or touches the cache, so that it starts with an empty
    // home of its own.
    setenv("PINGPONG_HOME", home.c_str(), 1);
    const int status = name == "compressed"       ? compressedCase(argument)
                       : name == "handshakes"     ? handshakesCase(argument, true)
                       : name == "handshakes-new" ? handshakesCase(argument, false)
                       : name == "icons"          ? iconsCase(argument)
                                                  : 2;
    std::filesystem::remove_all(home);
    // _exit does not flush stdio, and stdout is a pipe here and so fully buffered: without this
    // the figures would be lost.
    std::fflush(stdout);
    _exit(status); // the transport's thread lives to the process's end
}

// Runs a case in a child process and reads back its figures.
std::map<std::string, double> inChild(const std::string& name, const std::string& argument) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.push_back(std::string(kCaseVariable) + "=" + name);
    env.push_back(std::string(kArgumentVariable) + "=" + argument);
    // Pointers are taken only once env is complete, since a push_back can move the strings they
    // point into.
    std::vector<char*> envp;
    for (auto& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only stdout goes to the pipe, so what the child writes to stderr still shows on the
    // terminal.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Names the running binary whatever the working directory or the path it was started by.
    std::string exe = "/proc/self/exe";
    std::vector<char*> argv = {exe.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go before the reading starts, or read would never
    // report the end of the output.
    close(out[1]);
    std::string text;
    char buffer[4096];
    // Reads to the end before waiting: a child blocked on a full pipe could not exit, and wait4
    // would hang.
    for (ssize_t n; spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    std::map<std::string, double> figures;
    if (spawned != 0)
        return figures;
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return figures;
    // Linux gives ru_maxrss in KiB.
    figures["peak_MiB"] = usage.ru_maxrss / 1024.0;
    size_t at = 0;
    // Splits at newlines, then at the first space: "ordinary_ms 12.5" becomes the key ordinary_ms
    // with 12.5. A line without a space is skipped, and a last line without a newline is still
    // read.
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        const size_t space = line.find(' ');
        if (space != std::string::npos)
            figures[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return figures;
}

void report(benchmark::State& state, const std::map<std::string, double>& figures) {
    if (figures.empty()) {
        state.SkipWithError("the case's process failed");
        return;
    }
    for (const auto& [name, value] : figures)
        state.counters[name] = value;
}

void BM_OrdinaryRequestBesideCompressedBodies(benchmark::State& state, const char* coding) {
    // The hosts are started and their bodies compressed before the timed loop, so the benchmark's
    // own time covers the child process only.
    std::string argument = goodHost().url("/ok");
    for (const auto& host : compressedHosts(coding))
        argument += " " + host->url("/bomb");
    std::map<std::string, double> figures;
    for (auto _ : state)
        figures = inChild("compressed", argument);
    report(state, figures);
}
// One iteration is a whole child run, and the counters hold the last run's figures, so a repeat
// would only replace them. Real time is used because the parent mostly waits, and its CPU time
// would say little.
BENCHMARK_CAPTURE(BM_OrdinaryRequestBesideCompressedBodies, gzip, "gzip")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_OrdinaryRequestBesideCompressedBodies, br, "br")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_OrdinaryRequestBesideCompressedBodies, zstd, "zstd")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_OrdinaryRequestBesideStalledHandshakes(benchmark::State& state, const char* host) {
    silentURLs();
    std::map<std::string, double> figures;
    // Builds a std::string so that the text is compared, not two char pointers.
    for (auto _ : state)
        figures =
            inChild(std::string("known") == host ? "handshakes" : "handshakes-new", goodHost().url("/ok"));
    report(state, figures);
}
BENCHMARK_CAPTURE(BM_OrdinaryRequestBesideStalledHandshakes, known, "known")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_OrdinaryRequestBesideStalledHandshakes, new, "new")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_SeventyIconsKept(benchmark::State& state, const char* size) {
    std::map<std::string, double> figures;
    for (auto _ : state)
        figures = inChild("icons", goodHost().url(std::string("/icon/") + size + "/"));
    report(state, figures);
}
BENCHMARK_CAPTURE(BM_SeventyIconsKept, small, "small")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_SeventyIconsKept, large, "large")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

// The role is decided before the benchmark library starts, so a child never runs the benchmarks
// and cannot spawn children of its own.
int main(int argc, char** argv) {
    if (const char* name = std::getenv(kCaseVariable)) {
        const char* argument = std::getenv(kArgumentVariable);
        return argument ? runCase(name, argument) : 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
