// The loopback analytics service itself: it refuses what is not a good envelope, answers each
// scripted fault once and then recovers, and records every request by path.
#include <gtest/gtest.h>

#include <zlib.h>

#include "analytics/upload/ReduvoHttpAsyncTask.h"
#include "support/AnalyticsService.h"

namespace analytics {
namespace {

using testsupport::AnalyticsService;

// Both delegate callbacks end in add, so a test sees one list of results however the request
// finished. The mutex guards statuses because callbacks may append while post is polling count().
struct Outcome : ReduvoHttpAsyncTaskDelegate {
    std::mutex mutex;
    std::vector<int> statuses; // -1 for a failure without a response
    void requestDidFail(IReduvoHttpAsyncTask&, const ReduvoHTTPResponse& r) override { add(r); }
    void requestSuccessful(IReduvoHttpAsyncTask&, const ReduvoHTTPResponse& r) override { add(r); }
    // An error wins over any status code: a response that carries both is recorded as -1.
    void add(const ReduvoHTTPResponse& r) {
        std::lock_guard lock(mutex);
        statuses.push_back(r.error() ? -1 : r.statusCode());
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return statuses.size();
    }
};

// Turns the asynchronous client into a blocking call. If the wait gives up, EXPECT_TRUE records
// the failure but execution continues, and an empty list yields 0, which no test here expects as a
// status.
int post(AnalyticsService& service, const std::string& path, const std::string& body) {
    auto outcome = std::make_shared<Outcome>();
    ReduvoHttpAsyncTask::taskClass()->post(service.baseURL() + path, body,
                                           {{"content-type", "application/octet-stream"}}, outcome);
    EXPECT_TRUE(service.waitUntil([&] { return outcome->count() == 1; }));
    std::lock_guard lock(outcome->mutex);
    return outcome->statuses.empty() ? 0 : outcome->statuses.front();
}

TEST(AnalyticsServiceTest, RefusesBodiesThatAreNoEnvelopeAndNamesTheFault) {
    AnalyticsService service;
    // The explicit length 6 is needed because the literal begins with a zero byte; built from a
    // plain C string, it would come out empty.
    std::string bad("\x00\x1f\x00\x04\x00\x01", 6); // the header, then nothing
    const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(bad.data()), uInt(bad.size())));
    // Appends the CRC-32 most significant byte first (shifts 24, 16, 8, 0), making 10 bytes. With
    // a checksum that matches, the refusal has to come from the absent content, as the "ends
    // early" check confirms. shift must stay signed, since the loop ends at -8.
    for (int shift = 24; shift >= 0; shift -= 8)
        bad.push_back(char((crc >> shift) & 0xFF));
    EXPECT_EQ(post(service, AnalyticsService::kReportPath, bad), 400);
    auto uploads = service.uploads();
    // ASSERT rather than EXPECT, because the next lines index uploads[0].
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_FALSE(uploads[0].envelope);
    EXPECT_NE(uploads[0].problem.find("ends early"), std::string::npos) << uploads[0].problem;
    EXPECT_EQ(service.acknowledgedReportCount(), 0u);
    EXPECT_THROW(testsupport::decodeAnalyticsEnvelope("abc"), std::runtime_error);
}

TEST(AnalyticsServiceTest, EachScriptedFaultTakesOneRequestThenTheServiceAnswersAgain) {
    AnalyticsService service;
    using F = AnalyticsService::Fault;
    struct Case {
        F fault;
        int status; // what the client hears; -1: a transport failure
    };
    for (const auto& c : std::vector<Case>{{F::Status500, 500},
                                           {F::Status404, 404},
                                           {F::ConnectionRefused, -1},
                                           {F::ResetMidBody, -1},
                                           {F::UntrustedTLS, -1}}) {
        // The fault is set before the first post; the second post must get 200, so a fault that
        // lingered would show here instead of spoiling the next case.
        service.scriptFault(AnalyticsService::kCallbackReportPath, c.fault);
        EXPECT_EQ(post(service, AnalyticsService::kCallbackReportPath, "report"), c.status);
        EXPECT_EQ(post(service, AnalyticsService::kCallbackReportPath, "report"), 200);
    }
    // Five cases with two posts each: requests that ended in a transport failure are counted too.
    EXPECT_EQ(service.requests(AnalyticsService::kCallbackReportPath).size(), 10u);
    EXPECT_EQ(post(service, AnalyticsService::kConfigPath, "config"), 204);
    // Replaces the 204 given for this path so far. The lambda sets only a body, leaving the status
    // at its default.
    service.setResponder(AnalyticsService::kConfigPath, [](const testsupport::HttpRequest& r) {
        testsupport::HttpReply reply;
        reply.body = "echo " + r.body;
        return reply;
    });
    EXPECT_EQ(post(service, AnalyticsService::kConfigPath, "config"), 200);
    EXPECT_EQ(service.requests(AnalyticsService::kConfigPath).size(), 2u);
}

TEST(AnalyticsServiceTest, TheCookieChunkHasTypeLengthAndCookies) {
    const std::string chunk = testsupport::analyticsCookieChunk({{"k", "vv"}});
    // The length field 0x0d counts what follows it: 2 + 2 + 3 + 4 + 2 = 13. Adding the two-byte
    // type and four-byte length gives the 19 passed explicitly, as the literal contains zero
    // bytes.
    const std::string expected("\x01\x1e"
                               "\x00\x00\x00\x0d"
                               "\x00\x00"
                               "\x00\x01"
                               "\x00\x01k"
                               "\x00\x02vv"
                               "\x00\x00",
                               19);
    EXPECT_EQ(chunk, expected);
}

} // namespace
} // namespace analytics
