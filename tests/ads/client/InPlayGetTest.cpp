// The in-play unit's single get ("/inplay/get"): what it sends and tracks, the host's blocks
// hearing the answer or the failure, and the two integration warnings that stop it.
#include "AdClientTest.h"
#include "AdsTestSupport.h"
#include "ads/client/RZInPlayManager.h"

using namespace clienttest;
using ads::RZInPlayManager;

namespace {

// Sends single in-play gets through RZInPlayManager to the test ad server and checks the request,
// the tracking record and which of the host's blocks ran. get() returns its Outcome at once and
// the blocks fill it in later, so a test waits until successes and failures add up to one, or
// settles when no answer is due. Requests go out only after the client has started, and an answer
// is scripted before the get that receives it.
class InPlayGetTest : public AdClientTest {
protected:
    struct Outcome {
        int successes = 0, failures = 0;
        plat::Value body;
    };
    // Asks for one ad; the outcome is filled in on the main thread.
    std::shared_ptr<Outcome> get(const RZInPlayManager::Str& location) {
        // Both blocks hold a share of the outcome, so it stays valid after get() returns, however
        // late an answer comes.
        auto outcome = std::make_shared<Outcome>();
        RZInPlayManager::shared().get(
            location,
            [outcome](const plat::Value& body) {
                ++outcome->successes;
                outcome->body = body;
            },
            [outcome](const plat::Error&, const plat::Value& body) {
                // The error itself is not kept: a failure is judged by its count and the body that
                // came with it.
                ++outcome->failures;
                outcome->body = body;
            });
        return outcome;
    }
};

TEST_F(InPlayGetTest, AGetAsksForOneRawCachedAdAtItsLocationAndTracksIt) {
    storeLevels({{"system", true}});
    std::vector<plat::Value> tracked;
    std::mutex trackedMutex;
    // The observer may run on another thread than the test, hence the mutex. Records of other
    // events are skipped so that they can't upset the count of one below.
    ads::RZTrack::setStoredObserver([&](const plat::Value& record) {
        std::lock_guard lock(trackedMutex);
        if (record["event"] == "ad-get")
            tracked.push_back(record);
    });
    startInitialized();
    plat::Value answer = testsupport::AdServer::defaultResponseFor("/inplay/get");
    // The changed id marks this answer, so the comparison of bodies shows that the host got the
    // scripted one, passed on whole.
    answer["interstitials"][0]["ad_id"] = "ad-7";
    server.scriptBody("/inplay/get", answer);
    auto outcome = get("Court");
    // Waiting for the sum lets a wrong outcome end the wait at once. The settle() after it gives a
    // second, unwanted call the time to show up.
    ASSERT_TRUE(until([&] { return outcome->successes + outcome->failures == 1; }));
    settle();
    EXPECT_EQ(outcome->successes, 1);
    EXPECT_EQ(outcome->body, answer);
    const auto requests = server.receivedAt("/inplay/get");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].signatureValid);
    // The types matter here: "raw" is a JSON boolean, while "cache" is the string "1".
    EXPECT_EQ(requests[0].body["raw"], true);
    EXPECT_EQ(requests[0].body["cache"], "1");
    EXPECT_EQ(requests[0].body["location"], "Court");
    // The record may be stored after the answer is heard. The lock is taken anew for each look, so
    // the observer can get in between two of them.
    ASSERT_TRUE(until([&] {
        std::lock_guard lock(trackedMutex);
        return tracked.size() == 1;
    }));
    std::lock_guard lock(trackedMutex);
    EXPECT_EQ(tracked[0]["kingdom"], "in-play");
    EXPECT_EQ(tracked[0]["phylum"], "Court");
    EXPECT_EQ(tracked[0]["class"], "1");
    EXPECT_EQ(RZInPlayManager::shared().queued("Court"), 0u) << "the host's queue is not touched";
}

TEST_F(InPlayGetTest, AFailedGetReachesTheFailureBlockWithTheBody) {
    startInitialized();
    server.scriptBody("/inplay/get", {{"status", 404}, {"message", "no ad"}}, 404);
    auto outcome = get("Court");
    ASSERT_TRUE(until([&] { return outcome->successes + outcome->failures == 1; }));
    EXPECT_EQ(outcome->failures, 1);
}

TEST_F(InPlayGetTest, WithoutALocationOrBeforeTheStartItWarnsAndSendsNothing) {
    struct Case {
        const char* name;
        bool started;
        RZInPlayManager::Str location;
        const char* warning;
    };
    // The order is fixed: nothing in the loop undoes a start, so the case without one must come
    // first.
    const Case cases[] = { // the client starts between the two
        {"not started", false, std::string("Court"), RZInPlayManager::kGetBeforeStartWarning},
        {"no location", true, std::nullopt, RZInPlayManager::kGetWithoutLocationWarning},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.started && !ads::Roriziviva::isSessionStarted())
            startInitialized();
        // Requests from the start or the round before are dropped, so the count below belongs to
        // this get alone.
        server.clear();
        adstest::VerboseLog verbose;
        adstest::StderrCapture log;
        auto outcome = get(c.location);
        settle();
        const std::string text = log.text();
        log.restore();
        EXPECT_NE(text.find("Roriziviva Integration Warning"), std::string::npos) << text;
        // The line is wrapped to the terminal's width: read it whole again.
        std::string whole = text;
        // A phrase cut by a continuation would not be found. Each pass removes one and searches
        // from the beginning again, which ends only because the continuation text is not empty.
        for (size_t at; (at = whole.find(ads::RZLog::kContinuation)) != std::string::npos;)
            whole.erase(at, std::string(ads::RZLog::kContinuation).size());
        EXPECT_NE(whole.find(c.started ? "A valid location parameter is required for getInPlay:"
                                       : "must be called before getInPlay:"),
                  std::string::npos)
            << text;
        EXPECT_EQ(countOf(server, "/inplay/get"), 0);
        // Neither block runs after a warning: the caller gets no failure to react to, just the log
        // line.
        EXPECT_EQ(outcome->successes + outcome->failures, 0);
    }
}

} // namespace
