// Post-install events: each call's request, the checks that stop a bad one, the start guard,
// and purchases reported by the payment observer as the host or the server switches it.
#include <cmath>
#include <fstream>

#include "AdsTestSupport.h"
#include "ClientTestSupport.h"
#include "ads/client/RZAnalytics.h"
#include "platform/Store.h"

using namespace clienttest;
using ads::RZAnalytics;
using ads::RZIAPPaymentObserver;

namespace {

// The tracker, the payment observer and the store are shared by the whole process, so the fixture
// resets them around each test. What was sent is judged by the requests that reached the ad
// server.
class AnalyticsTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        RZAnalytics::purgeSharedInstance();
        RZIAPPaymentObserver::resetForTesting();
        RZIAPPaymentObserver::setReceiptPath(std::nullopt);
        // The id and signature are set without starting the client, so that a test can call the
        // tracker before the start. Starting is left to startClient().
        ads::Roriziviva::sharedRoriziviva()->setAppId(kAppId);
        ads::Roriziviva::sharedRoriziviva()->setAppSignature(kSignature);
    }
    void TearDown() override {
        RZIAPPaymentObserver::resetForTesting();
        RZIAPPaymentObserver::setReceiptPath(std::nullopt);
        RZAnalytics::purgeSharedInstance();
        // The purchase tests switch the shared store to fixed outcomes; this puts it back to
        // asking the player for whatever runs next.
        plat::Store::defaultStore().setOutcome(plat::Store::Outcome::AskPlayer);
        ClientTest::TearDown();
    }
    void startClient() {
        start();
        // A failed ASSERT leaves this helper only, not the test. The settle() after it lets the
        // traffic of the start finish before events are tracked.
        ASSERT_TRUE(until([] { return ads::Roriziviva::isInitialized(); }));
        settle();
    }
    std::vector<testsupport::AdServer::Received> posted(const std::string& prefix = "/post-install-event/") {
        std::vector<testsupport::AdServer::Received> out;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test. It leaves out other requests, such as those made by the start itself.
        for (const auto& r : server.received())
            if (r.request.path.rfind(prefix, 0) == 0)
                out.push_back(r);
        return out;
    }
};

TEST_F(AnalyticsTest, BeforeTheStartNothingIsSentAndTheTrackerIsStillMadeLater) {
    adstest::StderrCapture log;
    EXPECT_EQ(RZAnalytics::shared(), nullptr);
    // The static call works without a tracker: it logs the guard's message and returns.
    RZAnalytics::trackLevelInfo("level", 1, 2, "desc");
    // Gives a request sent by mistake the time to reach the server, so that the empty list below
    // means something.
    settle();
    EXPECT_NE(log.text().find("startWithAppId:appSignature:delegate must be called before "
                              "+[RZAnalytics trackLevelInfo:eventField:mainLevel:subLevel:description:]"),
              std::string::npos);
    EXPECT_TRUE(posted().empty());
    startClient();
    ASSERT_NE(RZAnalytics::shared(), nullptr); // an early call did not switch it off for good
    RZAnalytics::shared()->trackInGameScore(3);
    ASSERT_TRUE(until([&] { return posted().size() == 1; }));
}

TEST_F(AnalyticsTest, EachEventGoesToItsPathUnderItsKey) {
    startClient();
    RZAnalytics& a = *RZAnalytics::shared();
    struct Case {
        std::function<void()> call;
        std::string path, key;
        plat::Value expected;
    };
    // Scores pass through a float, and 1.1 widened back to double is about 1.10000002, so the
    // expected value must take the same way. The 0.99 of the misc revenue case does too, while the
    // purchase price stays a double.
    const double score = static_cast<double>(1.1f);
    // Type numbers turn into names, 2 into "Activity_2" and 3 into "Custom_Event_3". Arguments
    // left out appear with their defaults, the key as "default" and the score's index as 0. The
    // receipt travels as base64, so the three bytes of "abc" become "YWJj".
    const std::vector<Case> cases = {
        {[&] { a.trackMiscRevenueGeneratingEventOfType(2, 0.99, "USD", "shop"); }, RZAnalytics::kMiscRevenuePath,
         "misc-revenue", {{"type", "Activity_2"}, {"amount", static_cast<double>(0.99f)}, {"currency", "USD"}, {"source", "shop"}}},
        {[&] { a.trackCustomEventOfType(3, -7); }, RZAnalytics::kInGameEventPath, "in-game-event",
         {{"type", "Custom_Event_3"}, {"index", -7}, {"key", "default"}}},
        {[&] { a.trackInGameScore(1.1); }, RZAnalytics::kGameScorePath, "game-score", {{"score", score}, {"index", 0}}},
        {[&] { a.trackPlayerCurrencyBalance(250, "gems", 4); }, RZAnalytics::kCurrencyPath, "in-game-currency",
         {{"balance", 250.0}, {"in-game-currency", "gems"}, {"index", 4}}},
        {[&] { RZAnalytics::trackInAppPurchaseEvent(std::string("abc"), "Coins", "100 coins", 0.99, "EUR", "coins100"); },
         RZAnalytics::kIAPPath, "iap",
         {{"localized-title", "Coins"}, {"localized-description", "100 coins"}, {"price", 0.99}, {"currency", "EUR"},
          {"productID", "coins100"}, {"receipt", "YWJj"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The cases share one client and its list of requests. Waiting for exactly one more than
        // before makes sure that the last entry belongs to this case.
        const size_t before = posted().size();
        c.call();
        ASSERT_TRUE(until([&] { return posted().size() == before + 1; }));
        const auto r = posted().back();
        EXPECT_EQ(r.request.path, c.path);
        EXPECT_TRUE(r.signatureValid);
        EXPECT_EQ(r.body[c.key], c.expected);
        // The retry count lies beside the event's own key in the body, and is 0 on a first
        // sending.
        EXPECT_EQ(r.body["retry_count"], 0);
    }
}

TEST_F(AnalyticsTest, LevelInfoIsAnArrayOfOneWithAWholeTimestamp) {
    startClient();
    // Rounded down because the timestamp has no fraction: an event tracked at 100.7 may carry 100,
    // which is below 100.7 but not below 100.
    const double before = std::floor(plat::Clock::wallTime());
    // No sub level is passed, and the request reports it as 0. The 5 is the event field, where a 0
    // would be refused, as the next test shows.
    RZAnalytics::trackLevelInfo("boss", 5, 0, "first boss"); // a main level of 0 is fine
    ASSERT_TRUE(until([&] { return posted().size() == 1; }));
    const auto r = posted().front();
    EXPECT_EQ(r.request.path, RZAnalytics::kLevelInfoPath);
    ASSERT_TRUE(r.body["track_info"].is_array());
    ASSERT_EQ(r.body["track_info"].size(), 1u);
    const auto& info = r.body["track_info"][0];
    EXPECT_EQ(info["event_label"], "boss");
    EXPECT_EQ(info["event_field"], 5);
    EXPECT_EQ(info["main_level"], 0);
    EXPECT_EQ(info["sub_level"], 0);
    EXPECT_EQ(info["data_type"], "level_info");
    ASSERT_TRUE(info["timestamp"].is_number_integer());
    EXPECT_GE(info["timestamp"].get<double>(), before);
}

TEST_F(AnalyticsTest, IncompleteEventsAreRefusedWithTheirLineAndSendNothing) {
    startClient();
    adstest::VerboseLog verbose;
    RZAnalytics& a = *RZAnalytics::shared();
    struct Case {
        std::function<void()> call;
        const char* line; // nullptr: refused silently
    };
    // Each row spoils one argument of a call that would otherwise go out: a price that is not a
    // number, a missing text or receipt, or a type or event field out of range. Misc revenue type
    // 4 and custom event type 0 are turned away without a line.
    const std::vector<Case> cases = {
        {[] { RZAnalytics::trackInAppPurchaseEvent(std::string("r"), "T", "D", std::nan(""), "EUR", "p"); },
         RZAnalytics::kIAPInvalidLog},
        {[] { RZAnalytics::trackInAppPurchaseEvent(std::string("r"), "T", std::nullopt, 1.0, "EUR", "p"); },
         RZAnalytics::kIAPInvalidLog},
        {[] { RZAnalytics::trackInAppPurchaseEvent(std::nullopt, "T", "D", 1.0, "EUR", "p"); }, RZAnalytics::kIAPInvalidLog},
        {[&] { a.trackMiscRevenueGeneratingEventOfType(2, 1, std::nullopt, "shop"); }, RZAnalytics::kMiscRevenueInvalidLog},
        {[&] { a.trackMiscRevenueGeneratingEventOfType(4, 1, "USD", "shop"); }, nullptr},
        {[&] { a.trackCustomEventOfType(1, 0, std::nullopt); }, RZAnalytics::kCustomEventInvalidLog},
        {[&] { a.trackCustomEventOfType(0, 0, "k"); }, nullptr},
        {[&] { a.trackPlayerCurrencyBalance(1, std::nullopt); }, RZAnalytics::kCurrencyInvalidLog},
        {[] { RZAnalytics::trackLevelInfo("boss", 0, 1, "d"); }, RZAnalytics::kLevelInfoInvalidLog},
        {[] { RZAnalytics::trackLevelInfo(std::nullopt, 1, 1, "d"); }, RZAnalytics::kLevelInfoInvalidLog},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // A fresh capture for each case, so that a line logged by an earlier one cannot satisfy a
        // later one.
        adstest::StderrCapture log;
        cases[i].call();
        settle();
        const std::string text = log.text();
        // For a silent refusal only the word "invalid" must be absent; other output does not
        // matter.
        if (cases[i].line)
            EXPECT_NE(text.find(cases[i].line), std::string::npos) << text;
        else
            EXPECT_EQ(text.find("invalid"), std::string::npos) << text;
    }
    EXPECT_TRUE(posted().empty());
}

class PurchaseObserverTest : public AnalyticsTest {
protected:
    void SetUp() override {
        AnalyticsTest::SetUp();
        plat::Store& store = plat::Store::defaultStore();
        // The reported purchase takes its title and currency from this entry, which is why the
        // tests expect "Coins" and "EUR" without passing them in.
        store.loadCatalogue(plat::Value::array({{{"productIdentifier", "coins100"},
                                                 {"title", "Coins"},
                                                 {"description", "100 coins"},
                                                 {"price", 0.99},
                                                 {"currency", "EUR"}}}));
        store.setOutcome(plat::Store::Outcome::Purchase);
        receipt = plat::Paths::caches() + "/receipt.bin";
        // The temporary stream is closed at the end of this statement, so the receipt is complete
        // on disk before the observer can read it.
        std::ofstream(receipt, std::ios::binary) << "receipt-bytes";
        RZIAPPaymentObserver::setReceiptPath(receipt);
    }
    void TearDown() override {
        // Unfinished purchases stay in the shared store and are told of again to a new observer,
        // so they are finished here to keep them out of the next test.
        for (const auto& t : plat::Store::defaultStore().transactions())
            plat::Store::defaultStore().finishTransaction(t);
        AnalyticsTest::TearDown();
    }
    void configure(bool autoIAP) {
        // The configuration is handed over directly instead of being fetched. Running the clock
        // until idle lets the work it queued finish before the test looks at the switch.
        ads::RZConfig::shared().processConfig({{"autoIAPTrackingEnable", autoIAP}});
        time.runUntilIdle();
    }
    void buy() {
        // Two waits follow: virtual time for the store's answer, then settle() for the request
        // that answer may cause.
        plat::Store::defaultStore().addPayment("coins100");
        time.runFor(2); // the store's answers come after a short delay
        settle();
    }
    std::string receipt;
};

TEST_F(PurchaseObserverTest, TheServersSwitchReportsEachPurchaseOnceWithItsReceipt) {
    startClient();
    EXPECT_FALSE(ads::Roriziviva::getAutoIAPTracking());
    configure(true);
    EXPECT_TRUE(ads::Roriziviva::getAutoIAPTracking());
    buy();
    ASSERT_TRUE(until([&] { return posted().size() == 1; }));
    const auto iap = posted().front().body["iap"];
    EXPECT_EQ(iap["productID"], "coins100");
    EXPECT_EQ(iap["localized-title"], "Coins");
    EXPECT_EQ(iap["currency"], "EUR");
    EXPECT_EQ(iap["receipt"], RZAnalytics::encodeReceipt("receipt-bytes"));
    EXPECT_EQ(RZIAPPaymentObserver::pendingRequestors(), 0u); // let go once answered

    // Observing anew, the store tells of the unfinished purchase again: not reported twice.
    configure(false);
    configure(true);
    // The same waits as after a purchase, so that a second report would have had time to arrive
    // before the count is checked.
    time.runFor(2);
    settle();
    EXPECT_EQ(posted().size(), 1u);
}

TEST_F(PurchaseObserverTest, TheHostsDecisionOutranksLaterConfigurations) {
    startClient();
    // The host says off before the configuration says on, and off holds. The second half swaps the
    // values, so it is the host's word that wins, not a particular setting.
    ads::Roriziviva::setAutoIAPTracking(false);
    configure(true);
    EXPECT_FALSE(ads::Roriziviva::getAutoIAPTracking());
    // A purchase that goes through shows that the switch governs the reporting itself and not just
    // the getter's answer.
    buy();
    EXPECT_TRUE(posted().empty());

    ads::Roriziviva::setAutoIAPTracking(true);
    time.runUntilIdle();
    configure(false);
    EXPECT_TRUE(ads::Roriziviva::getAutoIAPTracking());
}

TEST_F(PurchaseObserverTest, WithoutAReceiptOrWhenNotPurchasedNothingIsSent) {
    startClient();
    // Replaces the real receipt from SetUp with a path that has no file. The purchase succeeds,
    // but its event lacks a receipt and is refused with the same line as an incomplete one tracked
    // by hand.
    RZIAPPaymentObserver::setReceiptPath(plat::Paths::caches() + "/no-such-receipt");
    configure(true);
    adstest::VerboseLog verbose;
    adstest::StderrCapture log;
    buy();
    EXPECT_NE(log.text().find(RZAnalytics::kIAPInvalidLog), std::string::npos);
    EXPECT_TRUE(posted().empty());

    // With the receipt back in place, only the failed outcome is left to keep this purchase from
    // being reported.
    RZIAPPaymentObserver::setReceiptPath(receipt);
    plat::Store::defaultStore().setOutcome(plat::Store::Outcome::Fail);
    buy();
    EXPECT_TRUE(posted().empty());
}

} // namespace
