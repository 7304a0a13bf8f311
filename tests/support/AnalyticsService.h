#pragma once
// A loopback analytics service for the analytics client's tests. It answers
//   POST /aas.do          report uploads: each body must be an envelope of session reports with
//                         a good CRC-32; a good one is answered 200 with a cookie chunk (type
//                         286) carrying the service's cookies, a bad one 400
//   POST /sdk/v1/config   remote configuration: the answer a test installs (default 204, empty)
//   POST /pcr.do          callback reports: 200, empty body
//   GET, PUT or POST /partner  a partner's callback endpoint: 200, empty body
// and records every request. Each upload is decoded and its reports counted: how many times
// each report was acknowledged (answered 2xx), so duplicates show, and how many uploads ran at
// once. Faults are scripted per path for the next N requests: refused connections, a reset in
// the middle of the answer, 500, 404, a 200 whose cookie chunk is cut short, a stall that never
// answers, TLS with a certificate nobody trusts.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/LoopbackServer.h"

namespace testsupport {

// One upload body read back: the envelope's fields the tests look at, each session report's
// bytes, the cookies returned, and whether the CRC-32 at the end matched.
struct AnalyticsEnvelope {
    uint16_t agentVersion = 0;
    int64_t sentAt = 0;
    std::string apiKey, appVersion, bundleIdentifier;
    bool reportedBefore = false;
    bool fromWatch = false;           // a watch extension's: its reports are watch bodies
    std::vector<std::string> reports; // each session report's bytes, in order
    std::vector<std::pair<std::string, std::string>> cookies;
    int32_t crc = 0;
};
// Throws std::runtime_error naming the first field that does not fit or a CRC-32 mismatch.
AnalyticsEnvelope decodeAnalyticsEnvelope(const std::string& bytes);
// The reply body the service sends: chunk type 286 with the cookies.
std::string analyticsCookieChunk(const std::vector<std::pair<std::string, std::string>>& cookies);

class AnalyticsService {
public:
    static constexpr const char* kReportPath = "/aas.do";
    static constexpr const char* kConfigPath = "/sdk/v1/config";
    static constexpr const char* kCallbackReportPath = "/pcr.do";
    static constexpr const char* kPartnerPath = "/partner";

    enum class Fault {
        ConnectionRefused,
        ResetMidBody,
        Status500,
        Status404,
        MalformedCookieChunk, // 200, the count says 3 cookies, one follows ("partial" = "1")
        Stall,                // never answers while the service lives
        UntrustedTLS,
    };

    struct Upload {
        HttpRequest request;
        int status = 0;                  // what the service answered (0: a fault, no answer)
        std::optional<Fault> fault;      // the scripted fault that took it
        std::optional<AnalyticsEnvelope> envelope;
        std::string problem;             // why the envelope was refused
    };

    AnalyticsService();
    ~AnalyticsService();
    AnalyticsService(const AnalyticsService&) = delete;
    AnalyticsService& operator=(const AnalyticsService&) = delete;

    std::string baseURL() const; // "http://127.0.0.1:<port>"
    std::string reportURL() const { return baseURL() + kReportPath; }
    std::string configURL() const { return baseURL() + kConfigPath; }
    std::string callbackReportURL() const { return baseURL() + kCallbackReportPath; }
    std::string partnerURL() const { return baseURL() + kPartnerPath; }

    // The configuration endpoint answers every request with these bytes (a ConfigResponse).
    void setConfigResponse(std::string body, int status = 200);
    // The next `times` requests to `path` meet the fault.
    void scriptFault(const std::string& path, Fault fault, int times = 1);
    // The answer of a path from now on (config and callback reports; uploads keep their checks).
    void setResponder(const std::string& path, std::function<HttpReply(const HttpRequest&)> responder);
    // Cookies sent with each acknowledged upload (default: one "visits" cookie counting them).
    void setCookies(std::optional<std::vector<std::pair<std::string, std::string>>> cookies);
    // While held, uploads wait inside the service (counted as running) until released.
    void holdUploads(bool hold);
    void clearFaults();

    std::vector<HttpRequest> requests(const std::string& path) const; // every request to a path
    std::vector<Upload> uploads() const;
    size_t uploadCount() const;
    // Session report bytes to the number of acknowledged uploads that carried them.
    std::map<std::string, int> acknowledged() const;
    size_t acknowledgedReportCount() const; // distinct reports
    size_t duplicateCount() const;          // acknowledgements beyond the first
    int maxConcurrentUploads() const;
    int runningUploads() const;

    // Polls (real time, in short steps) until `done` holds or `seconds` pass; false on time-out.
    bool waitUntil(const std::function<bool()>& done, double seconds = 20) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace testsupport
