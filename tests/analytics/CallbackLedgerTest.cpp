// The ledger that the record tests and the fault sweep count callback reports with: a report the
// uploader posts again from its stored block after a stop is one report, while an attempt carried
// by a report built anew is reported twice.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AgentStateFixture.h"
#include "CallbackLedger.h"
#include "analytics/ReduvoPulseCallbackAttemptInfo.h"
#include "analytics/ReduvoPulseCallbackReportInfo.h"
#include "analytics/ReduvoPulseCallbackReportManager.h"
#include "analytics/ReduvoPulseTriggerInvokeInfo.h"
#include "platform/Clock.h"

// Its own namespace: the test programs are built in batches of files that share one scope.
namespace analytics::ledger {
namespace {

using Attempt = ReduvoPulseCallbackAttemptInfo;
constexpr const char* kBase = "http://partner.test";

class CallbackLedgerTest : public AgentStateFixture {
protected:
    void SetUp() override {
        AgentStateFixture::SetUp();
        store()->setApiKey("LEDGERKEY");
        plat::Clock::setWallTime(1'700'000'000);
    }

    // An invocation of "A" (its `occurrence`) at `offset` in its session whose callback 1 ended its
    // attempts numbered 1 to `attempts`, each answered 200: the block a report carries for it.
    static std::string invocation(const std::string& id, int64_t offset, int attempts,
                                  int64_t occurrence = 1) {
        auto t = std::make_shared<ReduvoPulseTriggerInvokeInfo>();
        t->invokeId = id;
        t->eventName = "A";
        t->sessionId = 1'700'000'000'000.0;
        t->sessionOffset = offset;
        t->eventOccuranceId = occurrence;
        auto r = std::make_shared<ReduvoPulseCallbackReportInfo>(id, 1);
        r->setSubstitutedUrl(std::string(kBase) + "/cb?i=" + id);
        for (int n = 1; n <= attempts; ++n) {
            auto a = std::make_shared<Attempt>();
            a->invokeId = id;
            a->callbackId = 1;
            a->attemptNumber = n;
            a->creationTime = 1'700'000'000 + n;
            a->httpStatus = 200;
            a->requestState = Attempt::kSucceeded;
            a->step = Attempt::kEnded;
            a->finalAttempt = n == attempts;
            r->addAttempt(std::move(a));
        }
        t->addCallback(r);
        auto block = t->data();
        EXPECT_TRUE(block);
        return block.value_or("");
    }

    // A body as the uploader posts it, built a second later than the one before.
    static std::string body(const std::vector<std::string>& blocks) {
        plat::Clock::setWallTime(plat::Clock::wallTime() + 1);
        auto out = ReduvoPulseCallbackReportManager::dataForSending(blocks);
        EXPECT_TRUE(out);
        return out.value_or("");
    }
};

TEST_F(CallbackLedgerTest, AReportPostedAgainCountsOnceAndOneBuiltAnewTwice) {
    const std::string first = invocation("i1", 10, 1);
    const std::string other = invocation("i2", 20, 1);
    const std::string retried = invocation("i1", 10, 2);       // attempt 1 again, beside a new attempt 2
    const std::string sameMoment = invocation("i2", 10, 1, 2); // the next event, in the same millisecond
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> bodies;
        size_t reported, duplicated;
    };
    const Case cases[] = {
        {"one report", {{first}}, 1, 0},
        // Killed before the acknowledgement was kept: the next start posts the stored block again.
        {"posted again alone", {{first}, {first}}, 1, 0},
        {"posted again beside another", {{first}, {other, first}}, 2, 0},
        {"two reports in one body", {{first, other}}, 2, 0},
        // Two events logged in one millisecond: two invocations, each reported once.
        {"two invocations at one offset", {{first}, {sameMoment}}, 2, 0},
        // The attempt went in a report of its own a second time: a fault the ledger must name.
        {"built anew", {{first}, {retried}}, 3, 1},
        {"the same block twice in one body", {{first, first}}, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::CallbackLedger ledger;
        ledger.addPartnerRequest("/cb", "i=i1");
        ledger.addPartnerRequest("/cb", "i=i2");
        for (const auto& blocks : c.bodies)
            ledger.addReport(body(blocks), kBase);
        const auto counts = ledger.counts();
        EXPECT_EQ(counts.reported, c.reported) << test::CallbackLedger::summary(counts);
        EXPECT_EQ(counts.duplicated, c.duplicated) << test::CallbackLedger::summary(counts);
    }
}

} // namespace
} // namespace analytics::ledger
