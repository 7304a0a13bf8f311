/*
 * Runs an HTTP server on a loopback port that checks report uploads, plays scripted faults and
 * counts acknowledged reports. Requests pass through Impl::handle(), which records them, takes at
 * most one queued fault and then answers by path. Uploads are read by decodeAnalyticsEnvelope()
 * and good ones are answered with a cookieChunk(). Scripts and recordings live in Impl under one
 * mutex, shared by the server's workers and the test's calls. Held and stalled requests wait on a
 * condition variable, which the destructor must release before the server can finish.
 */
#include "support/AnalyticsService.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "analytics/SessionReportDecoder.h"

namespace testsupport {

// Reads the fields in wire order; values the tests don't need are still read, because that is what
// moves the reader on. The checksum is compared last, so a layout error is reported ahead of a
// mismatch.
AnalyticsEnvelope decodeAnalyticsEnvelope(const std::string& bytes) {
    // Without this check the subtraction below would wrap around for a body of, say, 3 bytes.
    if (bytes.size() < 4)
        throw std::runtime_error("envelope of " + std::to_string(bytes.size()) + " bytes");
    // The checksum covers everything except its own four bytes at the end.
    const std::string_view covered(bytes.data(), bytes.size() - 4);
    const uint32_t computed = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(covered.data()), uInt(covered.size())));
    analytics::test::FieldReader r(bytes);
    AnalyticsEnvelope e;
    // Evaluation runs left to right and stops at the first wrong value, so the three reads happen
    // in wire order.
    if (r.ushort() != 31 || r.ushort() != 4 || r.ushort() != 1)
        throw std::runtime_error("envelope header is not 31 4 1");
    r.int64();
    r.ushort();
    r.ushort(); // platform
    e.agentVersion = r.ushort();
    e.sentAt = r.int64();
    e.apiKey = r.string();
    e.appVersion = r.string();
    // A watch extension's envelope (container 2) carries watch session bodies.
    const bool watch = e.fromWatch = r.byte() == 2;
    // Lists start with their count, and each entry must be read in full even though it is dropped;
    // one read too few would shift every later field.
    for (int n = r.ushort(); n > 0; --n) {
        r.ushort();
        r.string();
    }
    r.byte();
    e.reportedBefore = r.boolean();
    r.boolean();
    r.int64();
    r.int64();
    for (int n = r.ushort(); n > 0; --n) {
        r.string();
        r.string();
        r.byte();
    }
    // The layout of an entry is unknown, so a filled list could not be stepped over.
    if (r.ushort() != 0)
        throw std::runtime_error("unknown list after the device facts is not empty");
    r.boolean();
    for (int n = r.ushort(); n > 0; --n) {
        r.string();
        for (int v = r.ushort(); v > 0; --v)
            r.string();
    }
    for (int n = r.ushort(); n > 0; --n) {
        r.string();
        for (int v = r.ushort(); v > 0; --v) {
            r.string();
            r.string();
        }
    }
    e.bundleIdentifier = r.string();
    const int reports = r.ushort();
    if (reports == 0)
        throw std::runtime_error("envelope without a session report");
    for (int n = 0; n < reports; ++n) {
        // The offsets around the body decoder mark out the report's raw bytes: a body read from
        // 120 to 180 yields a 60-byte string. Those bytes later serve as the report's identity
        // when acknowledgements are counted.
        const size_t from = r.offset();
        if (watch)
            analytics::test::decodeWatchBody(r);
        else
            analytics::test::decodeBody(r);
        e.reports.push_back(bytes.substr(from, r.offset() - from));
    }
    for (int n = r.ushort(); n > 0; --n) {
        // The key is read in a statement of its own because C++ doesn't fix the order in which
        // arguments are evaluated; two reads in one call could swap key and value.
        std::string key = r.string();
        e.cookies.emplace_back(std::move(key), r.string());
    }
    e.crc = r.int32();
    if (!r.atEnd())
        throw std::runtime_error("bytes after the CRC-32 at " + std::to_string(r.offset()));
    // The field is read as signed, so it is cast back before comparing: 0xFFFFFFFF arrives as -1.
    if (uint32_t(e.crc) != computed)
        throw std::runtime_error("CRC-32 mismatch");
    return e;
}

namespace {

// High byte first: 286 is 0x011E and goes out as 01 1E.
void appendShort(std::string& out, uint16_t v) {
    out.push_back(char(v >> 8));
    out.push_back(char(v & 0xFF));
}

// The count is passed apart from the list so that a fault can declare more cookies than it writes.
// Keys and values carry 16-bit lengths, so each must stay below 65536 bytes.
std::string cookieChunk(const std::vector<std::pair<std::string, std::string>>& cookies, int declaredCount) {
    std::string list;
    appendShort(list, uint16_t(declaredCount));
    for (const auto& [k, v] : cookies) {
        appendShort(list, uint16_t(k.size()));
        list += k;
        appendShort(list, uint16_t(v.size()));
        list += v;
    }
    appendShort(list, 0); // the closing field
    std::string out;
    appendShort(out, 286);
    // Counts the list and the two zero bytes before it, but not the type or the length itself. For
    // "visits" = "1" the list takes 2+2+6+2+1+2 = 15 bytes, so the length is 17 and the whole
    // chunk 23.
    const uint32_t length = uint32_t(list.size() + 2);
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(char((length >> shift) & 0xFF));
    appendShort(out, 0);
    out += list;
    return out;
}

// A port nothing listens on: bound, then closed.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    // Binding to port 0 lets the system choose a free port, which getsockname() then reads back.
    // If either call fails the result stays 0.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

HttpRequest toRequest(const httplib::Request& req) {
    HttpRequest r;
    r.method = req.method;
    r.path = req.path;
    // The question mark itself is dropped: "/partner?a=1" gives "a=1".
    if (const size_t q = req.target.find('?'); q != std::string::npos)
        r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers)
        r.headers.emplace_back(k, v);
    for (const auto& [k, v] : req.params)
        r.params[k] = v;
    r.body = req.body;
    return r;
}

} // namespace

std::string analyticsCookieChunk(const std::vector<std::pair<std::string, std::string>>& cookies) {
    return cookieChunk(cookies, int(cookies.size()));
}

// The mutex guards the scripts, counters and recordings. handle() holds it throughout, except
// while it waits on cv or runs a responder.
struct AnalyticsService::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    mutable std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;
    bool hold = false;
    // An upload counts as running from its arrival, through any hold or stall, until its result is
    // recorded.
    int running = 0, maxRunning = 0;
    std::map<std::string, std::deque<Fault>> faults;
    std::map<std::string, std::function<HttpReply(const HttpRequest&)>> responders;
    // Unset means the default "visits" cookie; an empty list means a chunk without cookies.
    std::optional<std::vector<std::pair<std::string, std::string>>> cookies;
    std::map<std::string, std::vector<HttpRequest>> requests;
    std::vector<Upload> uploads;
    std::map<std::string, int> acknowledged;
    int visits = 0;
    // Where faults send the client (made on first use).
    std::unique_ptr<RawFaultServer> resetServer;
    std::unique_ptr<LoopbackServer> untrustedServer;

    // A 307 keeps method and body, so the client repeats its upload at the faulty address.
    void redirect(httplib::Response& res, const std::string& to) {
        res.status = 307;
        res.set_header("Location", to);
        res.set_content("see " + to, "text/plain");
    }

    // Answers with the fault (a stall waits here until the service goes).
    void applyFault(Fault fault, httplib::Response& res, std::unique_lock<std::mutex>& lock) {
        switch (fault) {
        case Fault::ConnectionRefused:
            redirect(res, "http://127.0.0.1:" + std::to_string(closedPort()) + "/refused");
            break;
        case Fault::ResetMidBody:
            // Created while handle() holds the mutex, so two requests can't both make one.
            if (!resetServer)
                resetServer = std::make_unique<RawFaultServer>(RawFaultServer::Mode::ResetMidBody);
            redirect(res, resetServer->url("/reset"));
            break;
        case Fault::Status500:
            res.status = 500;
            res.set_content("status 500", "text/plain");
            break;
        case Fault::Status404:
            res.status = 404;
            res.set_content("status 404", "text/plain");
            break;
        case Fault::MalformedCookieChunk:
            res.status = 200;
            // After the one real pair, a reader expecting three takes the closing zero as an empty
            // key and then runs out of bytes at the value's length.
            res.set_content(cookieChunk({{"partial", "1"}}, 3), "application/octet-stream");
            break;
        case Fault::Stall:
            // Waiting gives up the mutex, so other requests go on being served. The 503 is set
            // only once the service is shutting down.
            cv.wait(lock, [&] { return stopping; });
            res.status = 503;
            break;
        case Fault::UntrustedTLS:
            if (!untrustedServer)
                untrustedServer = std::make_unique<LoopbackServer>(LoopbackServer::Kind::HttpsUntrusted);
            redirect(res, untrustedServer->url("/ok"));
            break;
        }
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        HttpRequest r = toRequest(req);
        std::unique_lock lock(mutex);
        // Recorded before any fault applies, so requests() includes the ones that met a fault.
        requests[r.path].push_back(r);
        std::optional<Fault> fault;
        // Each request uses up one fault. A drained queue stays in the map, hence the check for
        // empty.
        if (auto f = faults.find(r.path); f != faults.end() && !f->second.empty()) {
            fault = f->second.front();
            f->second.pop_front();
        }
        if (r.path != kReportPath) {
            if (fault) {
                applyFault(*fault, res, lock);
                return;
            }
            HttpReply reply;
            if (auto it = responders.find(r.path); it != responders.end()) {
                // The responder is copied and run without the mutex. It may therefore call the
                // service's own methods, which would otherwise deadlock, and setResponder() may
                // replace it meanwhile.
                auto responder = it->second;
                lock.unlock();
                reply = responder(r);
                lock.lock();
            } else if (r.path == kConfigPath) {
                reply.status = 204;
            } else if (r.path == kCallbackReportPath || r.path == kPartnerPath) {
                reply.status = 200;
            } else {
                reply.status = 404;
                reply.body = "no such path";
            }
            res.status = reply.status;
            for (const auto& [k, v] : reply.headers)
                res.set_header(k, v);
            res.set_content(reply.body, reply.contentType);
            return;
        }

        Upload upload;
        upload.request = r;
        upload.fault = fault;
        // Counted before the hold, so three uploads held together raise maxRunning to 3.
        ++running;
        maxRunning = std::max(maxRunning, running);
        cv.wait(lock, [&] { return !hold || stopping; });
        // A missing content type compares unequal as well, and the body is then not decoded.
        if (r.method != "POST" || r.header("content-type") != std::optional<std::string>("application/octet-stream")) {
            upload.problem = "not a POST of application/octet-stream";
        } else {
            try {
                upload.envelope = decodeAnalyticsEnvelope(r.body);
            } catch (const std::exception& e) {
                upload.problem = e.what();
            }
        }
        // Comes after decoding, so the record of a faulted upload still shows what the client
        // sent.
        if (fault) {
            applyFault(*fault, res, lock);
            // A redirect is recorded as 0, since the client meets its real outcome at the fault's
            // address; Status500 is recorded as 500.
            upload.status = res.status == 307 ? 0 : res.status;
            // MalformedCookieChunk is the one fault that answers 2xx. Its reports count as
            // acknowledged although the cookies are cut short, and visits does not move.
            if (upload.status >= 200 && upload.status <= 299 && upload.envelope)
                for (const auto& report : upload.envelope->reports)
                    ++acknowledged[report];
        } else if (!upload.envelope) {
            res.status = upload.status = 400;
            res.set_content(upload.problem, "text/plain");
        } else {
            // Advances even when a test has set its own cookies, so the default cookie later
            // resumes with the full count.
            ++visits;
            for (const auto& report : upload.envelope->reports)
                ++acknowledged[report];
            const auto sent = cookies ? *cookies
                                      : std::vector<std::pair<std::string, std::string>>{
                                            {"visits", std::to_string(visits)}};
            res.status = upload.status = 200;
            res.set_content(cookieChunk(sent, int(sent.size())), "application/octet-stream");
        }
        --running;
        // Appended when the answer is ready, so uploads() is in order of completion, not arrival.
        uploads.push_back(std::move(upload));
    }
};

AnalyticsService::AnalyticsService() : impl_(std::make_unique<Impl>()) {
    Impl* impl = impl_.get();
    // A held or stalled request occupies its worker for the whole wait, so the pool needs spare
    // threads for the others.
    impl->server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
    impl->server.Get(".*", handler);
    impl->server.Post(".*", handler);
    impl->server.Put(".*", handler); // partner callbacks may PUT
    impl->server.set_tcp_nodelay(true);
    impl->server.set_keep_alive_timeout(1);
    impl->server.set_read_timeout(5, 0);
    impl->server.set_write_timeout(5, 0);
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0)
        throw std::runtime_error("analytics service: cannot bind 127.0.0.1");
    // Shared with the thread so that the flag outlives this constructor. It ends the wait below if
    // listening fails and the server never runs.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    impl->thread = std::thread([impl, ended] {
        impl->server.listen_after_bind();
        *ended = true;
    });
    while (!impl->server.is_running() && !*ended)
        std::this_thread::yield();
}

// The order matters: waiting handlers must be released first, because the listening thread can't
// finish while a worker is still blocked. Setting the flag under the mutex keeps a handler about
// to wait from missing the wake-up.
AnalyticsService::~AnalyticsService() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->cv.notify_all();
    impl_->server.stop();
    shutDownConnectionsOn(impl_->port);
    if (impl_->thread.joinable())
        impl_->thread.join();
}

std::string AnalyticsService::baseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// Installed as an ordinary responder, so a later setResponder() on the same path replaces it.
// Faults scripted for the path still come first.
void AnalyticsService::setConfigResponse(std::string body, int status) {
    setResponder(kConfigPath, [body = std::move(body), status](const HttpRequest&) {
        HttpReply reply;
        reply.status = status;
        reply.contentType = "application/vnd.reduvo.sdk-avrobin; version=2";
        reply.body = body;
        return reply;
    });
}

// Adds to what is already queued: two Status500 and then one Status404 are met as 500, 500, 404.
void AnalyticsService::scriptFault(const std::string& path, Fault fault, int times) {
    std::lock_guard lock(impl_->mutex);
    for (int i = 0; i < times; ++i)
        impl_->faults[path].push_back(fault);
}

// A responder set for kReportPath is never consulted, as handle() treats uploads separately.
void AnalyticsService::setResponder(const std::string& path, std::function<HttpReply(const HttpRequest&)> responder) {
    std::lock_guard lock(impl_->mutex);
    impl_->responders[path] = std::move(responder);
}

void AnalyticsService::setCookies(std::optional<std::vector<std::pair<std::string, std::string>>> cookies) {
    std::lock_guard lock(impl_->mutex);
    impl_->cookies = std::move(cookies);
}

// Releasing wakes every held upload. Turning the hold on doesn't affect uploads already past the
// wait.
void AnalyticsService::holdUploads(bool hold) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->hold = hold;
    }
    impl_->cv.notify_all();
}

// Drops faults not yet taken; a request that is already stalled stays so.
void AnalyticsService::clearFaults() {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.clear();
}

std::vector<HttpRequest> AnalyticsService::requests(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->requests.find(path);
    return it == impl_->requests.end() ? std::vector<HttpRequest>{} : it->second;
}

std::vector<AnalyticsService::Upload> AnalyticsService::uploads() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->uploads;
}

size_t AnalyticsService::uploadCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->uploads.size();
}

std::map<std::string, int> AnalyticsService::acknowledged() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->acknowledged;
}

size_t AnalyticsService::acknowledgedReportCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->acknowledged.size();
}

// Entries are created by their first acknowledgement, so no count is below 1: counts of 1 and 3
// add 0 and 2, giving 2.
size_t AnalyticsService::duplicateCount() const {
    std::lock_guard lock(impl_->mutex);
    size_t n = 0;
    for (const auto& [report, times] : impl_->acknowledged)
        n += size_t(times - 1);
    return n;
}

// A high-water mark over the service's life; it is not reset when uploads finish.
int AnalyticsService::maxConcurrentUploads() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->maxRunning;
}

int AnalyticsService::runningUploads() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->running;
}

// Calls done() without holding the mutex, so it can use the accessors above, which lock. The
// condition is tested before the clock, so one that already holds succeeds even with zero seconds.
bool AnalyticsService::waitUntil(const std::function<bool()>& done, double seconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace testsupport
