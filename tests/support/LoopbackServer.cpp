/*
 * Answers test requests over loopback sockets, some properly and some with chosen misbehaviour. In
 * LoopbackServer, httplib's threads hand requests to dispatch, which records each one, then tries
 * the test's own routes, then builtIn's paths, then answers 404. Routes, recorded requests and the
 * stopping flag are shared with the test's thread under one mutex. Replies that hang wait on
 * stopCv until the destructor sets stopping. RawFaultServer does without httplib: one thread
 * accepts, reads a request head and sends its mode's bytes, until a pipe tells it to quit.
 */
#include "support/LoopbackServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <zlib.h>

#include "platform/Clock.h"
#include "support/TestCA.h"

namespace testsupport {

// The first field that matches wins. The length check has to come first, because std::equal takes
// its length from k and would read past the end of a shorter name.
std::optional<std::string> HttpRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            }))
            return v;
    return std::nullopt;
}

// Finds the sockets by walking this process's own descriptors. A test's client in the same process
// is left alone, because the server's port is its peer's and not its local one.
void shutDownConnectionsOn(int port) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return;
    while (dirent* e = readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        if (fd <= 2 || fd == dirfd(dir))
            continue;
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.ss_family != AF_INET)
            continue;
        if (ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port) != port)
            continue;
        sockaddr_storage peer{};
        length = sizeof peer;
        // A listening socket has no peer, so getpeername fails on it. shutdown wakes a blocked
        // reader but leaves the descriptor open for its owner to close, so the number can't be
        // reused under that thread.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) // accepted, not listening
            shutdown(fd, SHUT_RDWR);
    }
    closedir(dir);
}

// Compressing a gibibyte takes seconds, so one compressed MiB, ended by a full flush (which
// leaves nothing of it for the next), is repeated, and the stream is framed and checksummed by
// hand.
std::string compressedZeros(uint64_t bytes, ZeroFraming framing) {
    const bool gzip = framing == ZeroFraming::Gzip;
    const std::string zeros(1 << 20, '\0');
    z_stream z{};
    // Negative window bits ask zlib for raw deflate without header or trailer, because those are
    // added below and must cover the whole repeated stream, not one segment.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    auto segment = [&](size_t n) {
        std::string out(n / 256 + 1024, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = static_cast<uInt>(n);
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_FULL_FLUSH);
        out.resize(out.size() - z.avail_out);
        return out;
    };
    // Example: 2.5 MiB is 2621440 bytes, so whole is 2 and rest is 524288, and the body becomes
    // first, next, tail. Below one MiB whole is 0 and first itself holds the rest. For 0 bytes no
    // segment is added, leaving header, closing block and checksum.
    const uint64_t whole = bytes >> 20;
    const size_t rest = static_cast<size_t>(bytes & 0xfffff);
    // A flushed segment reads nothing before it, but the stream's very first one differs.
    const std::string first = segment(whole > 0 ? zeros.size() : rest);
    const std::string next = whole > 0 ? segment(zeros.size()) : std::string();
    const std::string tail = whole > 0 && rest > 0 ? segment(rest) : std::string();
    deflateEnd(&z);
    std::string body = gzip ? std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) : std::string("\x78\x01", 2);
    uLong crc = crc32(0, nullptr, 0), adler = adler32(0, nullptr, 0);
    const auto* zero = reinterpret_cast<const Bytef*>(zeros.data());
    // The checksums cover the uncompressed zeros. The sum of one MiB is worked out once and joined
    // on for each repeat, so the zeros need not be run through again.
    const uLong crcMiB = crc32(crc, zero, static_cast<uInt>(zeros.size()));
    const uLong adlerMiB = adler32(adler, zero, static_cast<uInt>(zeros.size()));
    for (uint64_t i = 0; i < whole; ++i) {
        body += i == 0 ? first : next;
        crc = crc32_combine(crc, crcMiB, static_cast<z_off_t>(zeros.size()));
        adler = adler32_combine(adler, adlerMiB, static_cast<z_off_t>(zeros.size()));
    }
    if (rest > 0) {
        body += whole > 0 ? tail : first;
        crc = crc32_combine(crc, crc32(crc32(0, nullptr, 0), zero, static_cast<uInt>(rest)),
                            static_cast<z_off_t>(rest));
        adler = adler32_combine(adler, adler32(adler32(0, nullptr, 0), zero, static_cast<uInt>(rest)),
                                static_cast<z_off_t>(rest));
    }
    body += std::string("\x03\x00", 2); // the last block: empty, fixed codes
    // Gzip stores its trailer low byte first, zlib its Adler-32 high byte first: 0x01020304 goes
    // out as 04 03 02 01 for gzip and as 01 02 03 04 for zlib.
    auto put = [&body](uint32_t value, bool bigEndian) {
        for (int i = 0; i < 4; ++i)
            body += static_cast<char>(value >> (bigEndian ? 24 - 8 * i : 8 * i));
    };
    if (gzip) {
        put(static_cast<uint32_t>(crc), false);
        put(static_cast<uint32_t>(bytes & 0xffffffffu), false);
    } else {
        put(static_cast<uint32_t>(adler), true);
    }
    return body;
}

namespace {

// Each byte depends on its absolute offset alone, so pieces of any size join into the same body.
// From 500 the bytes run 249, 250, 0. As 251 doesn't divide 16384, a lost or repeated chunk shows:
// the second one starts at 69.
std::string pattern(size_t from, size_t count) {
    std::string s(count, '\0');
    for (size_t i = 0; i < count; ++i)
        s[i] = static_cast<char>((from + i) % 251);
    return s;
}

// "&redirect=<3xx>&to=P": the answer keeps its body under that status, with Location P.
void redirectIfAsked(const HttpRequest& r, httplib::Response& res) {
    const auto code = r.params.find("redirect");
    if (code == r.params.end())
        return;
    const auto to = r.params.find("to");
    res.status = std::atoi(code->second.c_str());
    res.set_header("Location", to == r.params.end() ? std::string("/ok") : to->second);
}
} // namespace

// The mutex guards stopping, routes and requests; kind, server and port are set before the loop
// thread starts and not reassigned. The object sits on the heap, and the pointer that handlers
// capture stays valid until the destructor has joined.
struct LoopbackServer::Impl {
    Kind kind;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;
    mutable std::mutex mutex;
    std::condition_variable stopCv;
    bool stopping = false;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::vector<HttpRequest> requests;

    // Blocks a server thread until the server goes.
    void holdUntilStopped() {
        // The wait releases the mutex, so other requests are still recorded, and a call made after
        // stopping returns at once. Each held request occupies a server thread meanwhile.
        std::unique_lock<std::mutex> lock(mutex);
        stopCv.wait(lock, [&] { return stopping; });
    }

    void dispatch(const httplib::Request& req, httplib::Response& res);
    bool builtIn(const HttpRequest& r, const httplib::Request& req, httplib::Response& res);
};

bool LoopbackServer::Impl::builtIn(const HttpRequest& r, const httplib::Request& req,
                                   httplib::Response& res) {
    const std::string& p = r.path;
    auto param = [&](const std::string& k, const std::string& fallback) {
        auto it = r.params.find(k);
        return it == r.params.end() ? fallback : it->second;
    };
    if (p == "/ok") {
        res.set_content("{\"ok\":true}", "application/json");
        return true;
    }
    if (p == "/echo") {
        nlohmann::json headers = nlohmann::json::object();
        for (const auto& [k, v] : r.headers)
            headers[k] = v;
        nlohmann::json j = {{"method", r.method},
                            {"path", r.path},
                            {"query", r.query},
                            {"headers", headers},
                            {"body", r.body}};
        // Headers or body may not be valid UTF-8, on which dump throws by default; replace writes
        // U+FFFD instead.
        res.set_content(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
        return true;
    }
    if (p.rfind("/status/", 0) == 0) {
        const int code = std::atoi(p.c_str() + 8);
        res.status = code;
        res.set_content("status " + std::to_string(code), "text/plain");
        return true;
    }
    if (p.rfind("/redirect/", 0) == 0) {
        int code = 0, n = 0;
        if (std::sscanf(p.c_str(), "/redirect/%d/%d", &code, &n) != 2)
            return false;
        const std::string to = param("to", "/ok");
        res.status = code;
        // The count falls by one per hop and the target is carried along: /redirect/302/2?to=/a
        // leads to /redirect/302/1?to=/a, and that to /a. A count of 0 or less goes straight to
        // the target.
        const std::string next =
            n <= 1 ? to : "/redirect/" + std::to_string(code) + "/" + std::to_string(n - 1) + "?to=" + to;
        res.set_header("Location", next);
        res.set_content("redirecting", "text/plain");
        return true;
    }
    if (p.rfind("/bytes/", 0) == 0) {
        const size_t n = std::strtoull(p.c_str() + 7, nullptr, 10);
        const long stallAfter = std::atol(param("stallAfter", "-1").c_str());
        const long trickleMs = std::atol(param("trickleMs", "0").c_str());
        const size_t perSecond = std::strtoull(param("perSecond", "0").c_str(), nullptr, 10);
        const size_t fastAfter = r.params.count("fastAfter")
                                     ? std::strtoull(param("fastAfter", "").c_str(), nullptr, 10)
                                     : SIZE_MAX;
        res.set_header("Accept-Ranges", "bytes");
        res.set_header("ETag", "\"bytes-" + std::to_string(n) + "\"");
        const bool ranged = req.has_header("Range");
        // The provider is copied into the response and its captures are const, so the start time
        // sits behind a shared pointer. -1 means that no chunk has been asked for yet.
        auto begun = std::make_shared<double>(-1);
        // httplib calls this until the whole length is out, each time with the absolute offset and
        // what remains. It may send less than asked, and returning false breaks off the response.
        // Each limit below can only shrink chunk.
        auto provide = [this, stallAfter, trickleMs, ranged, perSecond, fastAfter,
                        begun](size_t offset, size_t length, httplib::DataSink& sink) {
            size_t chunk = std::min<size_t>(length, 16384);
            if (perSecond > 0 && offset < fastAfter) {
                // So many bytes a second of the process clock: virtual time paces it in a test
                // that drives time, the first second's at once.
                if (*begun < 0)
                    *begun = plat::Clock::now();
                for (;;) {
                    // The cast drops fractions, so the allowance grows in whole seconds. With
                    // perSecond=1000 it is 1000 at the start and still 1000 at 0.9 s, then 2000 at
                    // 1 s, which is when offset 1000 may go on.
                    const auto allowed =
                        static_cast<size_t>(std::max(0.0, plat::Clock::now() - *begun + 1)) * perSecond;
                    if (allowed > offset) {
                        chunk = std::min(chunk, allowed - offset);
                        break;
                    }
                    {
                        // The destructor notifies stopCv, not this clock wait, so the flag is read
                        // again on each pass.
                        std::lock_guard<std::mutex> lock(mutex);
                        if (stopping)
                            return false;
                    }
                    plat::Clock::waitForAdvance(plat::Clock::generation(), 0.05);
                }
            }
            // A ranged request ignores the stall, so a client can resume and finish. With
            // stallAfter=20000 and no pacing, the first call sends 16384 bytes, the second 3616,
            // and the third hangs.
            if (stallAfter >= 0 && !ranged) {
                if (offset >= static_cast<size_t>(stallAfter)) {
                    holdUntilStopped();
                    return false;
                }
                chunk = std::min(chunk, static_cast<size_t>(stallAfter) - offset);
            }
            const std::string bytes = pattern(offset, chunk);
            if (trickleMs > 0) {
                std::unique_lock<std::mutex> lock(mutex);
                if (stopCv.wait_for(lock, std::chrono::milliseconds(trickleMs), [&] { return stopping; }))
                    return false;
            }
            return sink.write(bytes.data(), bytes.size());
        };
        if (param("chunked", "0") == "1" && !ranged) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [n, provide](size_t offset, httplib::DataSink& sink) {
                                                 if (offset >= n) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 return provide(offset, n - offset, sink);
                                             });
        } else {
            res.set_content_provider(n, "application/octet-stream", provide);
        }
        return true;
    }
    if (p == "/fault/garbage") {
        res.set_content(std::string("\x01\xff{not json at all", 18), "application/json");
        return true;
    }
    if (p == "/fault/wrong-type") {
        res.set_content("<html><body>not what you asked for</body></html>", "text/html");
        return true;
    }
    if (p == "/fault/truncated") {
        res.set_content_provider(1000, "application/octet-stream",
                                 [](size_t offset, size_t, httplib::DataSink& sink) {
                                     // The second call comes with offset 100 and refuses, which
                                     // ends the connection 900 bytes short of the promised length.
                                     if (offset > 0)
                                         return false;
                                     const std::string bytes = pattern(0, 100);
                                     sink.write(bytes.data(), bytes.size());
                                     return true;
                                 });
        return true;
    }
    if (p == "/fault/stall") {
        res.set_content_provider(100, "application/json", [this](size_t, size_t, httplib::DataSink&) {
            holdUntilStopped();
            return false;
        });
        return true;
    }
    if (p == "/fault/slow-headers") {
        // Blocking in the handler itself, before httplib has a response to write, is what holds
        // back even the status line.
        holdUntilStopped();
        res.status = 503;
        return true;
    }
    if (p == "/fault/chunked") {
        // No "Content-Length": the body comes in chunks, its size known only at the end. With
        // stallAfter, the body stops there and the connection hangs until the server stops.
        const size_t n = std::strtoull(param("bytes", "1000").c_str(), nullptr, 10);
        const long stallAfter = std::atol(param("stallAfter", "-1").c_str());
        res.set_chunked_content_provider(
            "application/octet-stream", [this, n, stallAfter](size_t offset, httplib::DataSink& sink) {
                // The stall test comes before the end test, so with stallAfter equal to bytes the
                // whole body arrives but the closing chunk does not.
                if (stallAfter >= 0 && offset >= static_cast<size_t>(stallAfter)) {
                    holdUntilStopped();
                    return false;
                }
                if (offset >= n) {
                    sink.done();
                    return true;
                }
                const std::string bytes = pattern(offset, std::min<size_t>(n - offset, 4096));
                return sink.write(bytes.data(), bytes.size());
            });
        redirectIfAsked(r, res);
        return true;
    }
    if (p == "/fault/headers") {
        const long count = std::atol(param("count", "0").c_str());
        for (long i = 0; i < count; ++i)
            res.headers.emplace("X-Field-" + std::to_string(i), std::to_string(i));
        res.set_content("ok", "text/plain");
        return true;
    }
    if (p == "/fault/bomb") {
        const size_t mebibytes = std::strtoull(param("mebibytes", "1024").c_str(), nullptr, 10);
        const bool gzip = param("encoding", "gzip") == "gzip";
        res.set_header("Content-Encoding", gzip ? "gzip" : "deflate");
        res.set_content(
            compressedZeros(uint64_t(mebibytes) << 20, gzip ? ZeroFraming::Gzip : ZeroFraming::Zlib),
            "application/octet-stream");
        redirectIfAsked(r, res);
        return true;
    }
    if (p == "/fault/oversize") {
        const size_t n = std::strtoull(param("bytes", std::to_string(8 << 20)).c_str(), nullptr, 10);
        res.set_content_provider(
            n, "application/octet-stream", [](size_t offset, size_t length, httplib::DataSink& sink) {
                const std::string bytes = pattern(offset, std::min<size_t>(length, 65536));
                return sink.write(bytes.data(), bytes.size());
            });
        return true;
    }
    return false;
}

// Called on httplib's threads, several at a time when connections overlap. The request is recorded
// before anything is answered, so a test can see one whose reply hangs, and one that ends in a
// 404.
void LoopbackServer::Impl::dispatch(const httplib::Request& req, httplib::Response& res) {
    HttpRequest r;
    r.method = req.method;
    r.path = req.path;
    const size_t q = req.target.find('?');
    if (q != std::string::npos)
        r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers)
        r.headers.emplace_back(k, v);
    for (const auto& [k, v] : req.params)
        r.params[k] = v;
    r.body = req.body;
    for (const auto& [field, file] : req.files)
        r.formParts.push_back({field, file.filename, file.content_type, file.content});
    // The handler is copied out and called after the lock is released: it may then call requests()
    // or on() on this server without deadlock, and replacing its route meanwhile does it no harm.
    Handler custom;
    {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(r);
        auto it = routes.find({r.method, r.path});
        if (it != routes.end())
            custom = it->second;
    }
    if (custom) {
        HttpReply reply = custom(r);
        res.status = reply.status;
        bool chunked = false;
        for (const auto& [k, v] : reply.headers) {
            if (k == "Transfer-Encoding" && v == "chunked")
                chunked = true; // set by the provider below
            else
                res.set_header(k.c_str(), v);
        }
        if (!chunked) {
            res.set_content(reply.body, reply.contentType.c_str());
            return;
        }
        // No length announced: the body in chunks of 16 KiB.
        res.set_chunked_content_provider(
            reply.contentType, [body = std::move(reply.body)](size_t offset, httplib::DataSink& sink) {
                // httplib pulls chunks after dispatch has returned and reply is gone, so the
                // provider owns the body.
                if (offset >= body.size()) {
                    sink.done();
                    return true;
                }
                return sink.write(body.data() + offset, std::min<size_t>(body.size() - offset, 16384));
            });
        return;
    }
    if (!builtIn(r, req, res)) {
        res.status = 404;
        res.set_content("no route " + r.path, "text/plain");
    }
}

// Binding happens here and not on the thread, so the port is known on return. A failed bind throws
// before the thread exists, because the destructor would not run to join it.
LoopbackServer::LoopbackServer(Kind kind) : impl_(std::make_unique<Impl>()) {
    impl_->kind = kind;
    if (kind == Kind::Http) {
        impl_->server = std::make_unique<httplib::Server>();
    } else {
        const TestCA& ca = TestCA::shared();
        const TestCA::Identity& id = kind == Kind::Https            ? ca.server
                                     : kind == Kind::HttpsWrongHost ? ca.wrongHost
                                     : kind == Kind::HttpsUntrusted ? ca.untrusted
                                                                    : ca.serverTwo;
        impl_->server = std::make_unique<httplib::SSLServer>(id.certFile.c_str(), id.keyFile.c_str());
    }
    httplib::Server& s = *impl_->server;
    Impl* impl = impl_.get();
    auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->dispatch(req, res); };
    // httplib also passes HEAD to Get handlers; dispatch then sees the method "HEAD", which a
    // route added for "GET" doesn't match.
    s.Get(".*", handler);
    s.Post(".*", handler);
    s.Put(".*", handler);
    s.Patch(".*", handler);
    s.Delete(".*", handler);
    s.Options(".*", handler);
    s.set_tcp_nodelay(true); // headers and body go in separate writes: no 40 ms Nagle stall
    s.set_keep_alive_timeout(5);
    s.set_read_timeout(5, 0);
    s.set_write_timeout(5, 0);
    impl_->port = s.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0)
        throw std::runtime_error("loopback server: cannot bind 127.0.0.1");
    // The socket listens already: connections wait in its backlog until the loop accepts them.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The thread sets ended when listening is over, normally long after the constructor has
    // returned, so the flag is shared and not a local.
    impl_->thread = std::thread([impl, ended] {
        impl->server->listen_after_bind();
        *ended = true;
    });
    // A stop() before the loop runs is lost and the join would wait forever: return only once
    // the loop is running (or has already given up).
    while (!impl_->server->is_running() && !*ended)
        std::this_thread::yield();
}

// Releases held handlers and providers first, then stops the loop, then wakes idle keep-alive
// threads, and joins last. Without the first step a stalled request would keep the join waiting
// forever.
LoopbackServer::~LoopbackServer() {
    {
        // Set under the mutex, so a waiter can't test the flag, miss the notification and sleep
        // on.
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->stopCv.notify_all();
    impl_->server->stop();
    shutDownConnectionsOn(impl_->port);
    if (impl_->thread.joinable())
        impl_->thread.join();
}

int LoopbackServer::port() const {
    return impl_->port;
}

std::string LoopbackServer::baseURL() const {
    return std::string(impl_->kind == Kind::Http ? "http" : "https") +
           "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string LoopbackServer::url(const std::string& path) const {
    return baseURL() + path;
}

void LoopbackServer::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->routes[{method, path}] = std::move(handler);
}

std::vector<HttpRequest> LoopbackServer::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->requests;
}

size_t LoopbackServer::requestCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->requests.size();
}

std::optional<HttpRequest> LoopbackServer::lastRequest() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->requests.empty())
        return std::nullopt;
    return impl_->requests.back();
}

// --- RawFaultServer ---

struct RawFaultServer::Impl {
    Mode mode;
    int listenFd = -1;
    // Lets the destructor wake a poll that has no timeout; the thread watches the read end, [0].
    int stopPipe[2] = {-1, -1};
    int port = 0;
    std::thread thread;

    // Runs on the accepting thread, so connections are served one by one. A client that sends
    // nothing holds it for up to 2 seconds, and the destructor's join with it.
    void serve(int fd) {
        // Read the request head (bounded), then misbehave.
        std::string head;
        char buf[4096];
        // The whole head is searched each time, as the blank line may be split between two reads.
        // After a timeout, an early close or 64 KiB without a blank line, the mode is still acted
        // out.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0)
                break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            head.append(buf, static_cast<size_t>(n));
        }
        auto send = [fd](const std::string& s) {
            // The client may be gone already; MSG_NOSIGNAL turns the SIGPIPE that would kill the
            // test process into an error, which is ignored.
            [[maybe_unused]] ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        };
        switch (mode) {
        case Mode::NotHttp:
            send("SSH-2.0-this is not an http server\r\n\r\n");
            break;
        case Mode::ResetMidBody: {
            send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1000\r\n\r\n");
            send(std::string(10, 'x'));
            // Lingering with a zero timeout makes close send a reset in place of an orderly end.
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            break;
        }
        case Mode::EmptyReply:
            break;
        }
        ::close(fd);
    }
};

// sin_port stays 0, so the kernel picks a free port and getsockname reads it back. The calls are
// chained in the order they depend on, and a failure throws before the thread starts.
RawFaultServer::RawFaultServer(Mode mode) : impl_(std::make_unique<Impl>()) {
    impl_->mode = mode;
    impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (impl_->listenFd < 0 ||
        ::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listenFd, 16) != 0 ||
        ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(impl_->stopPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("raw fault server: cannot listen on 127.0.0.1");
    impl_->port = ntohs(addr.sin_port);
    Impl* impl = impl_.get();
    impl_->thread = std::thread([impl] {
        for (;;) {
            pollfd p[2] = {{impl->listenFd, POLLIN, 0}, {impl->stopPipe[0], POLLIN, 0}};
            // A signal interrupts poll with revents still zero, so both checks below fall through
            // and the loop polls again.
            if (::poll(p, 2, -1) < 0 && errno != EINTR)
                return;
            if (p[1].revents)
                return;
            if (p[0].revents & POLLIN) {
                const int fd = ::accept4(impl->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    impl->serve(fd);
            }
        }
    });
}

RawFaultServer::~RawFaultServer() {
    // One byte wakes the thread. The descriptors are closed after the join, since their numbers
    // could otherwise be reused while the thread still polls them.
    [[maybe_unused]] ssize_t n = ::write(impl_->stopPipe[1], "x", 1);
    impl_->thread.join();
    ::close(impl_->listenFd);
    ::close(impl_->stopPipe[0]);
    ::close(impl_->stopPipe[1]);
}

int RawFaultServer::port() const {
    return impl_->port;
}

std::string RawFaultServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

} // namespace testsupport
