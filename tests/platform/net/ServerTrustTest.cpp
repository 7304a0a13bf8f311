/*
 * Checks how a server's certificate chain is judged, both through whole requests to a loopback
 * server and by evaluating chains directly. The request tests choose the delegate's answer to the
 * challenge and compare the error code the task ends with. The direct tests build a trust from DER
 * bytes, a policy and optional anchors. A shared test CA supplies the certificates, and the tests
 * that connect or evaluate first make this process trust it.
 */
#include <gtest/gtest.h>

#include "NetTestSupport.h"
#include "platform/net/ServerTrust.h"
#include "platform/net/URLError.h"
#include "support/LoopbackServer.h"
#include "support/TestCA.h"

using namespace plat::net;
using nettest::RecordingDelegate;
using testsupport::LoopbackServer;
using testsupport::TestCA;

namespace {
// Requests /ok once and returns the error code, or nothing when the request succeeded with the
// expected body. An empty `answer` leaves the challenge to the default handling. Each call has its
// own delegate, so the challenges counted belong to this request alone.
std::optional<long> fetch(LoopbackServer& server, std::optional<AuthChallengeDisposition> answer,
                          int* challenges = nullptr) {
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->challengeAnswer = answer;
    auto session = URLSession::sessionWithConfiguration(
        URLSessionConfiguration::defaultSessionConfiguration(), delegate);
    auto task = session->dataTaskWithRequest(URLRequest(server.url("/ok")));
    task->resume();
    EXPECT_TRUE(delegate->waitForCompletions());
    session->finishTasksAndInvalidate();
    // Still needed after the completion, because the invalidation just asked for may add its own
    // event from another thread.
    std::lock_guard<std::mutex> lock(delegate->mutex);
    if (challenges)
        *challenges =
            static_cast<int>(std::count(delegate->events.begin(), delegate->events.end(), "challenge"));
    if (delegate->error)
        return delegate->error->code;
    EXPECT_EQ(delegate->body, "{\"ok\":true}");
    return std::nullopt;
}
} // namespace

// Asks each kind of server twice, through a delegate that leaves the decision to the default
// handling and through a session without one, and expects the same code both times. One challenge
// is expected for the refused servers too: the delegate hears of the chain even when the verdict
// is a refusal.
TEST(ServerTrustTest, TheDefaultHandlingAcceptsOnlyAValidChainForTheHost) {
    TestCA::shared().trustInThisProcess();
    struct Case {
        LoopbackServer::Kind kind;
        std::optional<long> code;
    };
    for (const Case& c : {Case{LoopbackServer::Kind::Https, std::nullopt},
                          Case{LoopbackServer::Kind::HttpsWrongHost, URLErrorServerCertificateUntrusted},
                          Case{LoopbackServer::Kind::HttpsUntrusted, URLErrorServerCertificateUntrusted}}) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        LoopbackServer server(c.kind);
        int challenges = 0;
        EXPECT_EQ(fetch(server, std::nullopt, &challenges), c.code);
        EXPECT_EQ(challenges, 1);
        // Without a delegate at all the same rule holds.
        std::mutex m;
        std::condition_variable cv;
        // The outer optional says whether the completion ran, the inner one holds its error code,
        // so a success is a filled outer around an empty inner.
        std::optional<std::optional<long>> result;
        auto session =
            URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration());
        session
            ->dataTaskWithRequest(URLRequest(server.url("/ok")),
                                  [&](const std::string&, auto, const std::optional<plat::Error>& e) {
                                      std::lock_guard<std::mutex> lock(m);
                                      // The conditional has type std::optional<long>, so a success
                                      // still fills the outer optional. Assigning a bare
                                      // std::nullopt would empty it, and the wait below would run
                                      // out.
                                      result = e ? std::optional<long>(e->code) : std::nullopt;
                                      cv.notify_all();
                                  })
            ->resume();
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return result.has_value(); }));
        EXPECT_EQ(*result, c.code);
        session->finishTasksAndInvalidate();
    }
}

TEST(ServerTrustTest, AnUntrustedCertificateIsRefusedUnlessTheDelegateAcceptsIt) {
    TestCA::shared().trustInThisProcess();
    LoopbackServer untrusted(LoopbackServer::Kind::HttpsUntrusted);
    // The delegate offers the trust's credential with each of these answers, so a refusal here
    // shows that a credential counts only together with UseCredential.
    EXPECT_EQ(fetch(untrusted, AuthChallengeDisposition::PerformDefaultHandling),
              URLErrorServerCertificateUntrusted);
    EXPECT_EQ(fetch(untrusted, AuthChallengeDisposition::RejectProtectionSpace),
              URLErrorServerCertificateUntrusted);
    EXPECT_EQ(fetch(untrusted, AuthChallengeDisposition::UseCredential), std::nullopt);
    // The default handling accepts this server, so the refusal can come only from the delegate's
    // answer.
    LoopbackServer good(LoopbackServer::Kind::Https);
    EXPECT_EQ(fetch(good, AuthChallengeDisposition::CancelAuthenticationChallenge),
              URLErrorServerCertificateUntrusted);
}

TEST(ServerTrustTest, EvaluationFollowsPolicyAndAnchors) {
    TestCA::shared().trustInThisProcess();
    const TestCA& ca = TestCA::shared();
    struct Case {
        std::string leaf;
        ServerTrust::Policy policy;
        std::vector<std::string> anchors;
        bool valid;
    };
    const Case cases[] = {
        {ca.server.certDer, ServerTrust::Policy::SSL("127.0.0.1"), {}, true},
        {ca.server.certDer, ServerTrust::Policy::SSL("localhost"), {}, true},
        {ca.server.certDer, ServerTrust::Policy::SSL("example.com"), {}, false},
        {ca.wrongHost.certDer, ServerTrust::Policy::SSL("127.0.0.1"), {}, false},
        {ca.wrongHost.certDer, ServerTrust::Policy::basicX509(), {}, true},
        {ca.untrusted.certDer, ServerTrust::Policy::basicX509(), {}, false},
        {ca.untrusted.certDer, ServerTrust::Policy::SSL("127.0.0.1"), {ca.otherCaDer}, true},
        {ca.server.certDer, ServerTrust::Policy::SSL("127.0.0.1"), {ca.otherCaDer}, false},
    };
    for (const Case& c : cases) {
        // The row's index is added because four rows share the host 127.0.0.1.
        SCOPED_TRACE(c.policy.host + " " + std::to_string(&c - cases));
        auto trust = ServerTrust::create({c.leaf}, c.policy);
        ASSERT_TRUE(trust);
        trust->setAnchorCertificates(c.anchors);
        std::string reason;
        const auto result = trust->evaluate(&reason);
        EXPECT_EQ(ServerTrust::isValidResult(result), c.valid) << reason;
        if (c.valid) {
            // Only the leaf was passed to create, so the second certificate was not supplied by
            // the caller as part of the chain.
            ASSERT_EQ(trust->certificateCount(), 2u); // leaf and the root that anchors it
            EXPECT_EQ(trust->certificateAtIndex(0), c.leaf);
        }
    }
}

TEST(ServerTrustTest, PublicKeysAndPemParsingGiveComparableBytesAndRefuseGarbage) {
    const TestCA& ca = TestCA::shared();
    auto key = ServerTrust::publicKeyOfCertificate(ca.server.certDer);
    ASSERT_TRUE(key);
    EXPECT_EQ(key,
              ServerTrust::create({ca.server.certDer}, ServerTrust::Policy::basicX509())->copyPublicKey());
    EXPECT_NE(key, ServerTrust::publicKeyOfCertificate(ca.serverTwo.certDer));
    EXPECT_FALSE(ServerTrust::publicKeyOfCertificate("not a certificate"));
    // One byte after a complete certificate is enough for refusal: the whole input must be the
    // certificate.
    EXPECT_FALSE(ServerTrust::publicKeyOfCertificate(ca.server.certDer + "x"));
    EXPECT_FALSE(ServerTrust::create({}, ServerTrust::Policy::basicX509()));
    plat::Error error;
    // One bad entry fails the whole chain although the first is good, and the message names it by
    // its index from zero.
    EXPECT_FALSE(ServerTrust::create({ca.caDer, "junk"}, ServerTrust::Policy::basicX509(), &error));
    EXPECT_NE(error.localizedDescription().find("entry 1"), std::string::npos);

    std::string pem;
    if (FILE* f = std::fopen(ca.caFile.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            pem.append(buf, n);
        std::fclose(f);
    }
    // If the file could not be opened, `pem` is empty and this comparison fails, so the missing
    // input does not go unnoticed.
    EXPECT_EQ(ServerTrust::certificatesFromPEM(pem), std::vector<std::string>{ca.caDer});
    // Well-formed markers around content that is no certificate give an empty list, not an entry
    // of raw bytes.
    EXPECT_TRUE(
        ServerTrust::certificatesFromPEM("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")
            .empty());
}

TEST(ServerTrustTest, TheChallengeCarriesTheServerChainAndHost) {
    TestCA::shared().trustInThisProcess();
    LoopbackServer server(LoopbackServer::Kind::Https);
    // Keeps what the challenge carried for the test to examine after the transfer; the shared
    // pointer holds the trust beyond the callback.
    struct Capture : RecordingDelegate {
        std::shared_ptr<ServerTrust> trust;
        ProtectionSpace space;
        void didReceiveChallenge(URLSession& s, URLSessionTask& t, const AuthenticationChallenge& c,
                                 ChallengeCompletion completion) override {
            {
                // The lock must end before the base method is called, since that records the event
                // under the same mutex.
                std::lock_guard<std::mutex> lock(mutex);
                trust = c.protectionSpace.serverTrust;
                space = c.protectionSpace;
            }
            RecordingDelegate::didReceiveChallenge(s, t, c, std::move(completion));
        }
    };
    auto delegate = std::make_shared<Capture>();
    auto session = URLSession::sessionWithConfiguration(
        URLSessionConfiguration::defaultSessionConfiguration(), delegate);
    session->dataTaskWithRequest(URLRequest(server.url("/ok")))->resume();
    // A failed task counts as completed too, so this shows only that the exchange is over; the
    // checks below concern the challenge, not the outcome.
    ASSERT_TRUE(delegate->waitForCompletions());
    session->finishTasksAndInvalidate();
    std::lock_guard<std::mutex> lock(delegate->mutex);
    ASSERT_TRUE(delegate->trust);
    EXPECT_EQ(delegate->space.host, "127.0.0.1");
    EXPECT_EQ(delegate->space.port, server.port());
    EXPECT_EQ(delegate->space.authenticationMethod, NSURLAuthenticationMethodServerTrust);
    // The number of certificates after the leaf is left open; what matters is that the leaf comes
    // first.
    ASSERT_GE(delegate->trust->certificateCount(), 1u);
    EXPECT_EQ(delegate->trust->certificateAtIndex(0), TestCA::shared().server.certDer);
}
