#pragma once
// Loopback HTTP and HTTPS servers for tests of the network code (cpp-httplib underneath). Each
// binds 127.0.0.1 on a port it picks and serves its own routes plus a fault table:
//   /ok                        200 application/json {"ok":true}
//   /echo                      200 application/json: the request's method, path, query, headers and body
//   /status/<code>             that status, text body "status <code>"
//   /redirect/<code>/<n>?to=P  a chain of n redirects with that status, ending at P (default /ok)
//   /bytes/<n>                 n bytes of a fixed pattern (byte i is i % 251), ranges honoured;
//                              ?stallAfter=K sends K of them, then hangs until the server goes;
//                              ?trickleMs=T waits T ms after each 16 KiB (a slow download);
//                              ?perSecond=R sends R bytes a second of plat::Clock (virtual time
//                              paces it), the first R at once;
//                              ?fastAfter=K paces only the first K of them;
//                              ?chunked=1 sends it in chunks, with no length announced
//   /fault/garbage             200 application/json whose body is not JSON
//   /fault/wrong-type          200 text/html
//   /fault/truncated           Content-Length 1000, 100 bytes, then the connection closes
//   /fault/stall               headers (Content-Length 100), then nothing until the server goes
//   /fault/oversize?bytes=N    200 application/octet-stream of N bytes (default 8 MiB)
//   /fault/chunked?bytes=N     200 of N bytes (default 1000) in chunks, with no Content-Length;
//                              &stallAfter=K hangs after K bytes until the server goes
//   /fault/slow-headers        nothing at all until the server goes
//   /fault/bomb?mebibytes=N&encoding=gzip|deflate
//                              N MiB of zeros (default 1024) compressed to about a thousandth,
//                              with that Content-Encoding (default gzip)
//   /fault/headers?count=N     200 "ok" carrying N header fields of its own (X-Field-<i>)
//   /fault/bomb and /fault/chunked take &redirect=<3xx>&to=P: the same body under that status,
//                              with Location P (default /ok)
// The HTTPS kinds present the certificates of TestCA. RawFaultServer answers what HTTP cannot.
// Every request is recorded, so tests can check what arrived byte for byte.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpRequest {
    std::string method;
    std::string path;
    std::string query; // raw, without "?"
    std::vector<std::pair<std::string, std::string>> headers;
    std::map<std::string, std::string> params; // decoded query parameters
    std::string body; // empty for multipart/form-data: the server parses those into formParts
    struct FormPart {
        std::string name, filename, contentType, content;
    };
    std::vector<FormPart> formParts;
    std::optional<std::string> header(const std::string& name) const; // case-insensitive
};

// A header ("Transfer-Encoding", "chunked") sends the body in chunks, with no length announced.
struct HttpReply {
    int status = 200;
    std::string contentType = "text/plain";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// `bytes` zero bytes compressed as a gzip or a zlib ("deflate") stream, at about a thousandth of
// their size: a gibibyte in a megabyte, made in milliseconds.
enum class ZeroFraming { Gzip, Zlib };
std::string compressedZeros(uint64_t bytes, ZeroFraming framing);

// An httplib server's pool joins its connection threads as it stops, and a thread whose client
// keeps the connection open idles out only after the keep-alive time (seconds per test). Shutting
// down the server's own ends of its connections on `port` wakes those threads at once.
void shutDownConnectionsOn(int port);

class LoopbackServer {
public:
    enum class Kind {
        Http,
        Https,          // TestCA's server certificate (trusted once TestCA::trustInThisProcess ran)
        HttpsWrongHost, // a certificate for "wrong.example"
        HttpsUntrusted, // a certificate of a CA nobody trusts
        HttpsServerTwo, // a second valid certificate for 127.0.0.1 with another key
    };
    using Handler = std::function<HttpReply(const HttpRequest&)>;

    explicit LoopbackServer(Kind kind = Kind::Http);
    ~LoopbackServer(); // ends stalled responses and stops
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const;
    std::string baseURL() const;                    // "http://127.0.0.1:<port>"
    std::string url(const std::string& path) const; // baseURL() + path

    // Adds or replaces a route (exact path) for a method ("GET", "POST", ...). Call before the
    // requests that need it.
    void on(const std::string& method, const std::string& path, Handler handler);

    std::vector<HttpRequest> requests() const;
    size_t requestCount() const;
    std::optional<HttpRequest> lastRequest() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A bare TCP server on 127.0.0.1 for what an HTTP library will not send: each connection gets
// the mode's bytes after the request headers arrive.
class RawFaultServer {
public:
    enum class Mode {
        NotHttp,      // a line of text that is no HTTP response, then close
        ResetMidBody, // headers promising 1000 bytes, 10 of them, then a TCP reset
        EmptyReply,   // closes without a byte
    };
    explicit RawFaultServer(Mode mode);
    ~RawFaultServer();
    RawFaultServer(const RawFaultServer&) = delete;
    RawFaultServer& operator=(const RawFaultServer&) = delete;
    int port() const;
    std::string url(const std::string& path = "/") const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace testsupport
