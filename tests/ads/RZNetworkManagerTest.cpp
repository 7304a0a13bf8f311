/*
 * Drives the ad client's network layer against a local ad server, from queueing a request to its
 * success or failure block, and checks both what the server received and what the blocks were
 * given. The fixture points the API at the server and turns the network on; an Outcome then
 * gathers the blocks' arguments while the test runs the main loop until the expected number of
 * calls is reached. The manager and its queues are shared by the fixture's tests, so their
 * suspension and limits have to be put back after each one. Separate tests cover origin matching,
 * response look-ups and queue order without a server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>

#include "AdsTestSupport.h"
#include "ApiTestSupport.h"
#include "ads/net/RZAPIJSONResponseSerializer.h"
#include "ads/net/RZNetworkManager.h"
#include "ads/net/RZRequestQueueManager.h"
#include "ads/net/RZWebImageCache.h"
#include "ads/net/Roriziviva_NetURLSessionManagerTaskDelegate.h"
#include "platform/FileManager.h"
#include "platform/OperationQueue.h"
#include "platform/net/URLError.h"
#include "support/AdServer.h"

using namespace ads;
using adstest::runMainUntil;

namespace {

// A fixture with the ad server, the requests pointed at it and the network on.
class RZNetworkManagerTest : public testing::Test {
protected:
    void SetUp() override {
        // The manager is created before the network is switched on, so that it exists when the
        // status changes.
        RZNetworkManager::shared();
        ASSERT_TRUE(adstest::setNetwork(plat::Reachability::kReachable, 2));
    }
    void TearDown() override {
        // The queue manager is shared, and a test may have ended with its queues suspended,
        // perhaps through a failed ASSERT. Without this reset the next test's requests could wait
        // for ever.
        RZRequestQueueManager::shared().mainQueue()->setMaxConcurrentOperationCount(4);
        RZRequestQueueManager::shared().internetAvailable();
    }

    // The order of these members matters: the server is built with the context's signature and the
    // endpoint guard with the server's address. Destruction runs the other way, so the network and
    // the endpoint are put back before the server and the context go.
    adstest::ContextGuard context;
    testsupport::AdServer server{context->appSignature_};
    adstest::EndpointGuard endpoint{server.baseURL()};
    adstest::NetworkOverride restore;
};

// Records the calls of the blocks it hands out. The blocks capture this, so an Outcome must
// outlive its requests. Requests, responses and objects grow together and share an index; errors
// grows on failure only, so its index matches the others only while nothing has succeeded.
struct Outcome {
    std::atomic<int> successes{0}, failures{0};
    std::mutex mutex;
    std::vector<plat::Error> errors;
    std::vector<std::any> objects;
    std::vector<RZNetworkManager::Response> responses;
    std::vector<RZHTTPAPIRequestPtr> requests;
    bool offMain = false;

    RZNetworkManager::APISuccess success() {
        return [this](const RZHTTPAPIRequestPtr& request, const RZNetworkManager::Response& response,
                      const std::any& object) {
            std::lock_guard lock(mutex);
            // Sticky: a single call away from the main thread marks the whole outcome.
            offMain |= !plat::RunLoop::isMainThread();
            requests.push_back(request);
            responses.push_back(response);
            objects.push_back(object);
            // Counted last, so a waiting test that sees the new count through done() finds the
            // vectors already filled.
            ++successes;
        };
    }
    RZNetworkManager::APIFailure failure() {
        return [this](const RZHTTPAPIRequestPtr& request, const RZNetworkManager::Response& response,
                      const std::any& object, const plat::Error& error) {
            std::lock_guard lock(mutex);
            offMain |= !plat::RunLoop::isMainThread();
            requests.push_back(request);
            responses.push_back(response);
            objects.push_back(object);
            errors.push_back(error);
            ++failures;
        };
    }
    int done() const { return successes + failures; }
};

// The priorities of the operations waiting in the suspended request queue, in the order added.
std::vector<int> waitingPriorities() {
    std::vector<int> priorities;
    for (const auto& op : RZRequestQueueManager::shared().mainQueue()->operations())
        priorities.push_back(static_cast<int>(op->queuePriority()));
    return priorities;
}

} // namespace

TEST_F(RZNetworkManagerTest, OfflineRequestsWaitAndGoOutSendNowFirstWhenTheNetworkReturns) {
    ASSERT_TRUE(adstest::setNetwork(0, 0));
    ASSERT_TRUE(RZRequestQueueManager::shared().mainQueue()->isSuspended());
    Outcome outcome;
    const bool sendNow[] = {false, true, false, true, false};
    for (int i = 0; i < 5; ++i) {
        auto request = RZHTTPAPIRequest::create("/api/install");
        request->appendBodyArgumentKey("n", plat::Value(i));
        RZNetworkManager::shared().addAPIRequest(request, outcome.success(), outcome.failure(), sendNow[i]);
        EXPECT_EQ(request->body()["reachability"], 0); // fixed when queued
    }
    // The condition is never true, so the main loop runs for the full 0.2 seconds and a request
    // sent by mistake has time to show up.
    adstest::runMainUntil([] { return false; }, 0.2);
    EXPECT_EQ(outcome.done(), 0);
    EXPECT_EQ(server.receivedCount(), 0u);
    // The entries with sendNow set, at index 1 and 3, carry priority 4, the others 0. The list
    // keeps the order of adding; the priority takes effect when the operations start.
    EXPECT_EQ(waitingPriorities(), (std::vector<int>{0, 4, 0, 4, 0}));

    ASSERT_TRUE(adstest::setNetwork(plat::Reachability::kReachable, 2));
    ASSERT_TRUE(runMainUntil([&] { return outcome.done() == 5; }));
    EXPECT_EQ(outcome.successes, 5);
    EXPECT_FALSE(outcome.offMain);
    const auto received = server.received();
    // Several requests may run at once, so the order of arrival is not fixed and only the number
    // is checked; the priorities above stand for the order.
    ASSERT_EQ(received.size(), 5u);
    for (const auto& r : received) {
        EXPECT_TRUE(r.signatureValid);
        EXPECT_EQ(r.body["reachability"], 0); // sent as signed, offline
        EXPECT_EQ(r.request.header("X-Roriziviva-App"), "app-123");
    }
    for (const std::any& object : outcome.objects)
        EXPECT_EQ(std::any_cast<plat::Value>(object)["status"], 200);
}

TEST_F(RZNetworkManagerTest, AnUnknownStatusSuspendsTheQueuesLikeNoNetwork) {
    struct Case {
        int64_t status;
        bool suspended;
    };
    // The sequence also repeats a status and goes back and forth between offline and online, so a
    // handler that reacted only to the first change, or toggled on each call, would fail.
    for (const Case& c : {Case{-1, true}, Case{0, true}, Case{1, false}, Case{2, false}, Case{0, true},
                          Case{0, true}, Case{2, false}}) {
        adstest::VerboseLog verbose;
        adstest::StderrCapture capture;
        RZNetworkManager::reachabilityChanged(c.status);
        EXPECT_EQ(RZRequestQueueManager::shared().mainQueue()->isSuspended(), c.suspended) << c.status;
        EXPECT_EQ(RZRequestQueueManager::shared().downloadQueue()->isSuspended(), c.suspended) << c.status;
        EXPECT_NE(capture.text().find(c.suspended ? RZNetworkManager::kUnavailableLog
                                                  : RZNetworkManager::kAvailableLog),
                  std::string::npos);
    }
}

TEST_F(RZNetworkManagerTest, PlainRequestsQueueAtNormalPriorityEvenWhenSentNow) {
    // Suspending the queues keeps the operations in place, so their priorities can be read before
    // they run.
    RZRequestQueueManager::shared().internetUnavailable();
    Outcome outcome;
    std::atomic<int> plainDone{0};
    auto api = [&](int n, bool now) {
        auto request = RZHTTPAPIRequest::create("/api/track");
        request->appendBodyArgumentKey("n", plat::Value(n));
        RZNetworkManager::shared().addAPIRequest(request, outcome.success(), outcome.failure(), now);
    };
    api(0, false);
    plat::net::URLRequest plain(server.server().url("/echo"));
    plain.httpMethod = "POST";
    plain.httpBody = R"({"n":1})";
    RZNetworkManager::shared().addURLRequest(
        plain,
        [&](const auto&, const auto&, const std::any& object) {
            // A plain request's answer arrives as the raw body in a std::string, whereas an API
            // request's arrives as a decoded Value.
            EXPECT_NE(std::any_cast<std::string>(object).find("\"POST\""), std::string::npos);
            ++plainDone;
        },
        nullptr, true);
    api(2, true);
    // The middle entry is the plain request: it was added with the send-now argument true and
    // still has priority 0, while the API request after it gets 4.
    EXPECT_EQ(waitingPriorities(), (std::vector<int>{0, 0, 4}));
    RZRequestQueueManager::shared().internetAvailable();
    ASSERT_TRUE(runMainUntil([&] { return outcome.done() == 2 && plainDone == 1; }));
}

TEST_F(RZNetworkManagerTest, FailuresReachTheFailureBlockWithWhatCouldBeDecoded) {
    struct Case {
        const char* what;
        std::function<void()> script;
        // Zero means that the code is not checked for this case.
        long code;
        int response; // 1 present, 0 absent, -1 either
        bool decoded;
    };
    const Case cases[] = {
        {"mask failure",
         [&] {
             // The answer is valid JSON under status 200, but its own status is text instead of a
             // number and there is an extra key. It fails on its shape and still reaches the block
             // decoded.
             server.scriptBody("/api/config", {{"status", "200"}, {"extra", 1}});
         },
         -1011, true, true},
        {"array body", [&] { server.scriptBody("/api/config", plat::Value::array({1})); }, -1011, true, true},
        {"server error",
         [&] {
             server.scriptBody("/api/config", {{"status", 500}}, 500);
         },
         -1011, true, true},
        {"wrong content type",
         [&] {
             // The JSON itself is good; only the content type is wrong. That gives a different
             // code, -1016, and nothing decoded.
             server.scriptBody("/api/config", {{"status", 200}}, 200, "text/plain");
         },
         -1016, true, false},
        {"truncated", [&] { server.scriptFault("/api/config", "/fault/truncated"); }, 0, -1, false},
        // Ended at the API's own cap, not the transport's: a hostile server cannot fill memory.
        {"answer beyond the cap",
         [&] {
             server.scriptFault("/api/config", "/fault/chunked?bytes=" +
                                                   std::to_string(RZNetworkManager::kMaxAPIAnswerBytes + 1));
         },
         -1103, -1, false},
        {"bad signature", [&] { context->appSignature_ = "wrong"; }, -1011, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case's script and signature are cleared before the new script runs. The
        // other way round, the reset would undo the wrong signature that the last case sets, and
        // its request would be accepted.
        server.clear();
        context->appSignature_ = "0123456789abcdef0123456789abcdef01234567";
        c.script();
        Outcome outcome;
        RZNetworkManager::shared().addAPIRequest(RZHTTPAPIRequest::create("/api/config"), outcome.success(),
                                                 outcome.failure());
        ASSERT_TRUE(runMainUntil([&] { return outcome.done() == 1; }));
        // An ASSERT, because the lines below index the first error and would read past an empty
        // vector if the request had succeeded.
        ASSERT_EQ(outcome.failures, 1);
        if (c.code != 0) {
            EXPECT_EQ(outcome.errors[0].code, c.code);
        }
        if (c.response >= 0) {
            EXPECT_EQ(outcome.responses[0] != nullptr, c.response == 1);
        }
        EXPECT_EQ(outcome.objects[0].has_value(), c.decoded);
        EXPECT_EQ(outcome.requests[0]->path(), "/api/config");
    }
}

// Plain requests fetch in-play icons: an image's worth passes, more is cut off at that size.
TEST_F(RZNetworkManagerTest, PlainAnswersMayHoldAnImageButNoMore) {
    struct Case {
        int64_t bytes;
        bool passes;
    };
    // Both sizes are one byte past a limit. The first exceeds the API cap and must still pass,
    // which shows that plain requests are held to the larger image limit instead.
    for (const Case& c : {Case{RZNetworkManager::kMaxAPIAnswerBytes + 1, true},
                          Case{RZWebImageCache::kMaxImageBytes + 1, false}}) {
        SCOPED_TRACE(c.bytes);
        std::atomic<int> done{0};
        // These two need no lock: the blocks write them before they raise the atomic done, and the
        // test reads them only after it has seen done at 1.
        size_t received = 0;
        long code = 0;
        RZNetworkManager::shared().addURLRequest(
            plat::net::URLRequest(server.server().url("/fault/chunked?bytes=" + std::to_string(c.bytes))),
            [&](const auto&, const auto&, const std::any& object) {
                received = std::any_cast<std::string>(object).size();
                ++done;
            },
            [&](const auto&, const auto&, const std::any&, const plat::Error& error) {
                code = error.code;
                ++done;
            },
            false);
        // 16 MiB over loopback: give a slow (sanitized, loaded) machine its time.
        ASSERT_TRUE(runMainUntil([&] { return done == 1; }, 180));
        if (c.passes) {
            EXPECT_EQ(received, static_cast<size_t>(c.bytes));
        } else {
            EXPECT_EQ(code, plat::net::URLErrorDataLengthExceedsMaximum);
        }
    }
}

// A signed request's redirect is followed within its own origin only: another server never sees
// the signature, app id and body, and its answer is never taken for the API's.
TEST_F(RZNetworkManagerTest, ApiRedirectsAreFollowedOnlyWithinTheSameOrigin) {
    // It is built with the same signature as the first server, so it could accept a request that
    // reached it. Its count of zero therefore means that nothing was sent there.
    testsupport::AdServer other{context->appSignature_};
    // A 307 redirect keeps the method and the body, so the new path has to answer POST.
    server.server().on("POST", "/moved/config", [](const testsupport::HttpRequest&) {
        return testsupport::HttpReply{200, "application/json", R"({"status":200,"code":200})", {}};
    });
    adstest::VerboseLog verbose;
    struct Case {
        const char* what;
        std::string location;
        bool followed;
    };
    const Case cases[] = {
        {"same origin", server.baseURL() + "/moved/config", true},
        {"another port", other.baseURL() + "/api/config", false},
        {"another host", "http://localhost:" + std::to_string(other.server().port()) + "/api/config", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.clear();
        server.scriptReply("/api/config",
                           testsupport::HttpReply{307, "text/plain", "moved", {{"Location", c.location}}});
        adstest::StderrCapture capture;
        Outcome outcome;
        RZNetworkManager::shared().addAPIRequest(RZHTTPAPIRequest::create("/api/config"), outcome.success(),
                                                 outcome.failure());
        ASSERT_TRUE(runMainUntil([&] { return outcome.done() == 1; }));
        EXPECT_EQ(outcome.successes, c.followed ? 1 : 0)
            << (outcome.errors.empty() ? std::string() : outcome.errors[0].localizedDescription());
        EXPECT_EQ(other.server().requestCount(), 0u);
        // A redirect that is not followed ends as a failure of the API request, with the same
        // -1011 as other unacceptable answers, and the log gives the reason.
        if (!c.followed) {
            ASSERT_EQ(outcome.errors.size(), 1u);
            EXPECT_EQ(outcome.errors[0].code, -1011);
            EXPECT_NE(capture.text().find("another origin"), std::string::npos);
        }
    }
}

TEST(RZIsSameOriginTest, SchemeHostAndPortMustAllMatch) {
    struct Case {
        const char* from;
        const char* to;
        bool same;
    };
    // An explicit default port equals a missing one (443 for https, 80 for http), and the host's
    // letter case is ignored. The host must match as a whole: ads.example.evil begins with
    // ads.example but is another host. Text that makes no URL matches nothing.
    const Case cases[] = {
        {"https://ads.example/a", "https://ads.example/b?x=1", true},
        {"https://ads.example/a", "https://ADS.example:443/b", true},
        {"http://ads.example:80/a", "http://ads.example/b", true},
        {"https://ads.example/a", "http://ads.example/a", false}, // never down to plain http
        {"http://ads.example/a", "https://ads.example/a", false},
        {"https://ads.example/a", "https://ads.example:8443/a", false},
        {"https://ads.example/a", "https://evil.example/a", false},
        {"https://ads.example/a", "https://ads.example.evil/a", false},
        {"https://ads.example/a", "not a url", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_EQ(RZIsSameOrigin(c.from, c.to), c.same);
    }
}

TEST_F(RZNetworkManagerTest, A200WhoseBodyFailsItsMaskGivesTheDecodedDictionaryAndMinus1011) {
    // The answer has a good status and valid JSON but does not fit what this path requires. The
    // block still gets the response with its 200 and the decoded values, so a caller has to go by
    // the error, not by the status code.
    server.scriptBody("/interstitial/get", {{"status", 200}, {"ad_id", 7}});
    Outcome outcome;
    RZNetworkManager::shared().addAPIRequest(RZHTTPAPIRequest::create("/interstitial/get"), outcome.success(),
                                             outcome.failure());
    ASSERT_TRUE(runMainUntil([&] { return outcome.done() == 1; }));
    ASSERT_EQ(outcome.failures, 1);
    EXPECT_EQ(outcome.errors[0].domain, RZResponseSerializationErrorDomain);
    EXPECT_EQ(outcome.errors[0].code, -1011);
    EXPECT_EQ(outcome.responses[0]->statusCode, 200);
    EXPECT_EQ(std::any_cast<plat::Value>(outcome.objects[0]), (plat::Value{{"status", 200}, {"ad_id", 7}}));
}

TEST_F(RZNetworkManagerTest, ABodyThatCannotBeSerializedIsRefusedAndNeverSent) {
    Outcome outcome;
    auto request = RZHTTPAPIRequest::create("/api/track");
    // The byte c3 opens a two-byte UTF-8 sequence, but 28 is no continuation byte, so the text is
    // invalid and cannot be written as JSON.
    request->appendBodyArgumentKey("bad", plat::Value(std::string("\xc3\x28")));
    RZNetworkManager::shared().addAPIRequest(request, outcome.success(), outcome.failure(), true);
    ASSERT_TRUE(runMainUntil([&] { return outcome.done() == 1; }));
    ASSERT_EQ(outcome.failures, 1);
    EXPECT_EQ(outcome.errors[0].domain, RZHTTPAPIRequestErrorDomain);
    // There is no response, because the refusal comes before anything is sent; the failure block
    // is still called once.
    EXPECT_EQ(outcome.responses[0], nullptr);
    adstest::runMainUntil([] { return false; }, 0.2);
    EXPECT_EQ(server.receivedCount(), 0u);
    ASSERT_EQ(context->recordedEvents().size(), 1u);
    EXPECT_EQ(context->recordedEvents()[0].phylum, "failure");
}

TEST_F(RZNetworkManagerTest, ABlockThatThrowsIsTrackedAndTheProcessGoesOn) {
    adstest::VerboseLog verbose;
    adstest::StderrCapture capture;
    std::atomic<int> calls{0};
    RZNetworkManager::shared().addAPIRequest(
        RZHTTPAPIRequest::create("/api/install"),
        [&](const auto&, const auto&, const auto&) {
            ++calls;
            throw std::runtime_error("host bug");
        },
        nullptr);
    // Waits for the recorded exception rather than for calls: the block raises calls before it
    // throws, so the count alone would not show that the exception was caught and tracked.
    ASSERT_TRUE(runMainUntil([&] { return !context->recordedExceptions().empty(); }));
    EXPECT_EQ(calls, 1);
    // The record joins the exception's text, the class and the function with bars.
    EXPECT_EQ(context->recordedExceptions()[0],
              std::string("host bug|RZNetworkManager|") + RZNetworkManager::kCompletionFunction);
    EXPECT_EQ(capture.text().find("Success Done."), std::string::npos);
    EXPECT_TRUE(context->recordedEvents().empty());

    // The next request goes through as usual.
    Outcome outcome;
    RZNetworkManager::shared().addAPIRequest(RZHTTPAPIRequest::create("/api/install"), outcome.success(),
                                             outcome.failure());
    ASSERT_TRUE(runMainUntil([&] { return outcome.done() == 1; }));
    EXPECT_EQ(outcome.successes, 1);
}

TEST_F(RZNetworkManagerTest, DownloadsLandAtTheOutputURLAndFiveTransfersMayRunTogether) {
    const std::string output = std::string(std::getenv("PINGPONG_HOME")) + "/download.bin";
    std::atomic<int> done{0};
    std::string landed;
    plat::net::URLRequest request(server.server().url("/bytes/5000"));
    RZNetworkManager::shared().addDownloadURLRequest(
        request,
        [&](const auto&, const RZNetworkManager::Response& response, const std::any& object) {
            // A download's object names the file it was written to; it does not hold the bytes.
            landed = std::any_cast<NetFileURL>(object).path;
            EXPECT_EQ(RZResponseHelper::getContentLengthFromResponse(response.get()), 5000);
            ++done;
        },
        [&](const auto&, const auto&, const auto&, const plat::Error& error) {
            ADD_FAILURE() << "download failed: " << error.localizedDescription();
            ++done;
        },
        output, 0);
    // Five API requests at once: the queue starts four, then the fifth; all complete.
    Outcome outcome;
    for (int i = 0; i < 5; ++i)
        RZNetworkManager::shared().addAPIRequest(RZHTTPAPIRequest::create("/more/get"), outcome.success(),
                                                 outcome.failure());
    // The message prints the counters, so a timeout shows whether the download, the API requests
    // or the queue fell behind.
    ASSERT_TRUE(runMainUntil([&] { return done == 1 && outcome.done() == 5; }))
        << done << " " << outcome.successes << " " << outcome.failures << " "
        << server.server().requestCount() << " "
        << RZRequestQueueManager::shared().downloadQueue()->operationCount();
    EXPECT_NE(landed.find("download.bin"), std::string::npos);
    FILE* file = std::fopen(output.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::fseek(file, 0, SEEK_END);
    EXPECT_EQ(std::ftell(file), 5000);
    std::fclose(file);
    EXPECT_EQ(outcome.successes, 5);
}

// A gibibyte of zeros compressed to a megabyte: the limit holds the decoded body, stops it at
// once (no more is decoded or written) and says so in one line, not one per piece.
TEST_F(RZNetworkManagerTest, ACompressedDownloadStopsAtItsLimitWithOneLogLine) {
    const std::string output = std::string(std::getenv("PINGPONG_HOME")) + "/bomb.bin";
    adstest::VerboseLog verbose;
    adstest::StderrCapture capture;
    std::atomic<bool> done{false};
    std::optional<plat::Error> failed;
    const auto start = std::chrono::steady_clock::now();
    // The last argument is the limit, 1 << 20 or 1,048,576 bytes, against 1024 MiB once decoded.
    // The time check below fails if the transfer goes on long after passing it.
    RZNetworkManager::shared().addDownloadURLRequest(
        plat::net::URLRequest(server.server().url("/fault/bomb?mebibytes=1024&encoding=deflate")),
        [&](const auto&, const auto&, const auto&) { done = true; },
        [&](const auto&, const auto&, const auto&, const plat::Error& error) {
            failed = error;
            done = true;
        },
        output, 0, 1 << 20);
    ASSERT_TRUE(runMainUntil([&] { return done.load(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, plat::net::URLErrorDataLengthExceedsMaximum);
    // The stopped download must leave no partial file at the output path.
    EXPECT_FALSE(plat::FileManager::fileExists(output));
    // The log wraps long lines, so the pieces are joined first; a break inside the searched word
    // would otherwise hide it.
    const std::string text = adstest::unwrapped(capture.text());
    size_t lines = 0;
    for (size_t at = text.find("stopped"); at != std::string::npos; at = text.find("stopped", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << text.substr(0, 2000);
}

// The parser's complaint about an answer quotes the bytes it read: a token of 200 kB with bytes
// no terminal should get reaches the failure line escaped and cut, not whole and raw.
TEST_F(RZNetworkManagerTest, AFailureLineShowsTheServersBytesEscapedAndCut) {
    // The text opens a JSON array and string, then ends with ff, which is never valid in UTF-8,
    // and the escape sequence that clears a terminal's screen.
    const std::string token = "[\"" + std::string(200000, 'a') + "\xff\x1b[2J\"]";
    server.scriptReply("/api/install", testsupport::HttpReply{200, "application/json", token, {}});
    adstest::VerboseLog verbose;
    adstest::StderrCapture capture;
    Outcome outcome;
    RZNetworkManager::shared().addAPIRequest(RZHTTPAPIRequest::create("/api/install"), outcome.success(),
                                             outcome.failure());
    ASSERT_TRUE(runMainUntil([&] { return outcome.done() == 1; }));
    ASSERT_EQ(outcome.failures, 1);
    const std::string log = capture.text();
    EXPECT_NE(adstest::unwrapped(log).find("Request failed: "), std::string::npos) << log.substr(0, 2000);
    // Bytes from 0x80 up are allowed, only control characters are not. The cast matters where char
    // is signed: such bytes would be negative and fail the comparison with 0x20.
    for (char ch : log)
        ASSERT_TRUE(ch == '\n' || (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f))
            << "byte " << static_cast<int>(static_cast<unsigned char>(ch)) << " in the log";
    // The token alone has 200,000 letters, so a log under 8000 bytes can hold only a small part of
    // it.
    EXPECT_LT(log.size(), 8000u);
}

TEST(RZResponseHelperTest, LookupsOnResponsesAndDictionaries) {
    plat::net::URLResponse response;
    response.statusCode = 200;
    response.allHeaderFields.set("Content-Length", "42");
    response.allHeaderFields.set("X-Thing", "a");
    EXPECT_EQ(RZResponseHelper::getHeaderValueForKey("X-Thing", &response), "a");
    // The look-up goes by the exact letter case of the key, so the lower-case name finds nothing.
    EXPECT_EQ(RZResponseHelper::getHeaderValueForKey("x-thing", &response), std::nullopt);
    EXPECT_EQ(RZResponseHelper::getHeaderValueForKey("X-Thing", nullptr), std::nullopt);
    EXPECT_EQ(RZResponseHelper::getContentLengthFromResponse(&response), 42);
    response.allHeaderFields.set("Content-Length", "junk");
    // A length that is no number gives 0, as does a missing response, so a caller cannot tell
    // either from a real length of zero.
    EXPECT_EQ(RZResponseHelper::getContentLengthFromResponse(&response), 0);
    EXPECT_EQ(RZResponseHelper::getContentLengthFromResponse(nullptr), 0);

    const std::any object = plat::Value{{"message", "hi"}, {"n", 3}};
    EXPECT_EQ(RZRequestHelper::stringForName("message", object), "hi");
    EXPECT_EQ(RZRequestHelper::numberForName("n", object), 3);
    EXPECT_EQ(RZRequestHelper::stringForName("missing", object), nullptr);
    // An object that is not a dictionary, such as raw bytes or an array, gives null just as a
    // missing key does; it does not throw.
    EXPECT_EQ(RZRequestHelper::stringForName("message", std::any(std::string("bytes"))), nullptr);
    EXPECT_EQ(RZRequestHelper::stringForName("message", std::any(plat::Value::array())), nullptr);
}

TEST(RZRequestQueueManagerTest, WaitingBlocksStartHighPriorityFirstThenInTheOrderAdded) {
    // This test uses a manager of its own, so the shared queues keep their state and nothing has
    // to be put back.
    RZRequestQueueManager queues;
    // Suspended before anything is added; otherwise block 0 could start before the blocks of
    // higher priority were in the queue.
    queues.internetUnavailable();
    queues.mainQueue()->setMaxConcurrentOperationCount(1); // one start at a time: the order is exact
    std::mutex mutex;
    std::vector<int> started;
    const int priorities[] = {0, 4, 0, 4, 0, 0};
    // The index is captured by value because it changes with each turn; the rest is captured by
    // reference, which holds because the test waits for both queues before it ends.
    for (int i = 0; i < 6; ++i)
        queues.addBlock(
            [&, i] {
                std::lock_guard lock(mutex);
                started.push_back(i);
            },
            priorities[i]);
    std::atomic<bool> downloaded{false};
    queues.addDownloadBlock([&] { downloaded = true; });
    EXPECT_EQ(queues.mainQueue()->operationCount(), 6u);
    EXPECT_FALSE(downloaded);
    queues.internetAvailable();
    // Both waits come before the results are read; started is then read without the lock, as no
    // block can still be adding to it.
    queues.mainQueue()->waitUntilAllOperationsAreFinished();
    queues.downloadQueue()->waitUntilAllOperationsAreFinished();
    // Blocks 1 and 3 have priority 4 and go first; 0, 2, 4 and 5 share priority 0 and keep the
    // order in which they were added.
    EXPECT_EQ(started, (std::vector<int>{1, 3, 0, 2, 4, 5}));
    EXPECT_TRUE(downloaded);
    EXPECT_EQ(queues.downloadQueue()->maxConcurrentOperationCount(), 1);
}
