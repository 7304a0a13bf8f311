// Purchases: the sandbox store's transactions recorded as "Reduvo.purchase" with their
// parameters and receipt, automatically from the payment queue or handed in by the game.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "FacadeFixture.h"
#include "analytics/ReduvoGamingFormatter.h"
#include "analytics/ReduvoRecordTransactionRequestManager.h"
#include "platform/Paths.h"
#include "platform/Store.h"
#include "platform/Value.h"

namespace analytics {
namespace {

constexpr const char* kPurchaseKey = "PURCHASEKEY";

class PurchaseTest : public FacadeFixture {
protected:
    void SetUp() override {
        FacadeFixture::SetUp();
        auto& store = plat::Store::defaultStore();
        // 1234.5 has both a thousands group and a fraction, so the recorded price shows how each
        // is written.
        store.loadCatalogue(plat::Value::array({{{"productIdentifier", "table.gold"},
                                                 {"title", "Golden table"},
                                                 {"description", "Shiny"},
                                                 {"price", 1234.5},
                                                 {"currency", "EUR"}}}));
        // The store is one shared object and other tests set it to fail, so both switches are put
        // back before each test.
        store.setOutcome(plat::Store::Outcome::Purchase);
        store.setRequestsFail(false);
        std::error_code ec;
        // A receipt left by an earlier test would hide the case without one. With the error_code
        // overload, a file that is not there raises nothing.
        std::filesystem::remove(plat::Store::appStoreReceiptPath(), ec);
        Reduvo::setSessionReportsOnCloseEnabled(false);
        Reduvo::startSession(kPurchaseKey);
        drain();
    }
    void TearDown() override {
        // Automatic reporting goes off first and the remaining work runs out before the leftover
        // transactions are finished. The handed-in test expects exactly one transaction in the
        // store, so none may stay behind.
        manager().setIAPReportingEnabled(false);
        time_.runUntilIdle();
        for (const auto& t : plat::Store::defaultStore().transactions())
            plat::Store::defaultStore().finishTransaction(t);
        FacadeFixture::TearDown();
    }
    static ReduvoRecordTransactionRequestManager& manager() {
        return ReduvoRecordTransactionRequestManager::sharedInstance();
    }
    // Lets the store answer and the recorder and the session queue finish.
    void settle() {
        // A purchase passes through several stages: the store's answer, the recorder, then the
        // session queue. What one round sets going is picked up by the next, hence the repetition.
        // The count from pendingRequests() is not used here.
        for (int i = 0; i < 4; ++i) {
            time_.runFor(plat::Store::kResponseDelay + 0.1);
            manager().pendingRequests();
            drain();
        }
    }
    // The purchase events the session holds or has sent (a purchase is sent at once).
    std::vector<test::DecodedEvent> purchases() {
        // Collects from all reports in the order they come, so a later purchase stands behind an
        // earlier one and p[1] is the second.
        std::vector<test::DecodedEvent> out;
        for (const auto& r : reports())
            for (const auto& e : r.events)
                if (e.name == "Reduvo.purchase")
                    out.push_back(e);
        return out;
    }
};

TEST_F(PurchaseTest, ASandboxPurchaseWithAutomaticReportingIsRecordedOnce) {
    Reduvo::setIAPReportingEnabled(true);
    Reduvo::setIAPReportingEnabled(true); // registered once
    drain(); // the switch goes through the session queue, then the store's main thread
    time_.runUntilIdle();
    // Checked before paying: the switch takes effect asynchronously, and the observer has to be in
    // place when the payment is made.
    EXPECT_TRUE(manager().isObserverRegistered());
    plat::Store::defaultStore().addPayment("table.gold");
    settle();
    auto p = purchases();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].parameters.at("fl.Price"), "1,234.5");
    EXPECT_EQ(p[0].parameters.at("fl.Currency"), "EUR");
    EXPECT_EQ(p[0].parameters.at("fl.ProductID"), "table.gold");
    EXPECT_EQ(p[0].parameters.at("fl.ProductName"), "Golden table");
    EXPECT_EQ(p[0].parameters.at("fl.Quantity"), "1");
    // rfind from position 0 can match only at the very start, which makes this a prefix test. The
    // rest of the identifier is not fixed.
    EXPECT_EQ(p[0].parameters.at("fl.TransactionIdentifier").rfind("sandbox-", 0), 0u);
    EXPECT_EQ(p[0].parameters.at("fl.Result"), "Success");
    // Together with the seven lookups above, this proves that no further parameter is sent.
    EXPECT_EQ(p[0].parameters.size(), 7u);
    // The receipt travels with the event.
    bool receipt = false;
    // A purchase may come without receipt data, so each entry is tested before it is searched.
    for (const auto& r : reports())
        for (const auto& data : r.purchases)
            receipt = receipt || (data && data->find("table.gold") != std::string::npos);
    EXPECT_TRUE(receipt);

    // A failed payment is reported as a failure.
    plat::Store::defaultStore().setOutcome(plat::Store::Outcome::Fail);
    plat::Store::defaultStore().addPayment("table.gold");
    settle();
    // The first purchase is still in the list, so the failed one is the second entry.
    p = purchases();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[1].parameters.at("fl.Result"), "Failure");
}

TEST_F(PurchaseTest, AHandedInPurchaseCallsBackOnceAndNotAtAllWhileAutomatic) {
    // Automatic reporting is off at this point, so the payment records no event by itself; the
    // only event comes from handing in the transaction.
    plat::Store::defaultStore().addPayment("table.gold"); // leaves a receipt
    time_.runUntilIdle();
    auto transactions = plat::Store::defaultStore().transactions();
    ASSERT_EQ(transactions.size(), 1u);
    // Atomic because the callback may run on another thread. The status starts at -1, which is
    // neither success (1) nor failure (0), so a callback that never ran is noticed.
    std::atomic<int> calls{0}, status{-1};
    Reduvo::logPaymentTransaction(transactions[0], [&](int32_t s) {
        ++calls;
        status = s;
    });
    settle();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(purchases().size(), 1u);

    Reduvo::setIAPReportingEnabled(true);
    drain();
    time_.runUntilIdle();
    // While the payment queue is observed, a handed-in transaction is ignored altogether: no
    // callback comes and the counter stays at 1. Callers cannot rely on the callback to continue
    // in that mode.
    Reduvo::logPaymentTransaction(transactions[0], [&](int32_t) { ++calls; });
    settle();
    EXPECT_EQ(calls, 1);
}

TEST_F(PurchaseTest, NoReceiptNoProductOrAFailedLookupAnswerZeroAndReleaseTheRequest) {
    struct Case {
        const char* name;
        bool receipt;
        const char* product;
        bool requestFails;
    };
    // Each row breaks one step: the receipt is absent, the product is not in the catalogue, or the
    // lookup itself fails. All end alike, with one callback carrying 0, no request left pending
    // and no event recorded.
    for (const Case& c :
         {Case{"no receipt", false, "table.gold", false}, Case{"unknown product", true, "nothing", false},
          Case{"lookup fails", true, "table.gold", true}}) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        std::filesystem::remove(plat::Store::appStoreReceiptPath(), ec);
        if (c.receipt) {
            // The payment serves only to create a receipt, so it buys a known product even when
            // the row asks about an unknown one.
            plat::Store::defaultStore().addPayment("table.gold");
            time_.runUntilIdle();
        }
        plat::Store::defaultStore().setRequestsFail(c.requestFails);
        // Built by hand and never passed through the store, so its product can be one the
        // catalogue lacks.
        auto t = std::make_shared<plat::PaymentTransaction>();
        t->transactionIdentifier = "hand-made";
        t->productIdentifier = c.product;
        t->state = plat::PaymentTransaction::State::Purchased;
        std::atomic<int> calls{0}, status{-1};
        Reduvo::logPaymentTransaction(t, [&](int32_t s) {
            ++calls;
            status = s;
        });
        settle();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(manager().pendingRequests(), 0u);
        EXPECT_TRUE(purchases().empty());
    }
}

TEST(GamingFormatterTest, NumbersAreWrittenAsInEnglishWhateverTheLocale) {
    struct Case {
        double value;
        const char* plain;
        const char* grouped;
    };
    // At most three decimals are kept and trailing zeros go: 2.00049 rounds to 2.000 and becomes
    // "2". Grouping has to follow the rounding, since 999.9999 turns into 1000 and only then needs
    // its comma.
    for (const Case& c :
         {Case{1234.5, "1234.5", "1,234.5"}, Case{1000000, "1000000", "1,000,000"},
          Case{0.99, "0.99", "0.99"}, Case{0, "0", "0"}, Case{-1234567.125, "-1234567.125", "-1,234,567.125"},
          Case{2.00049, "2", "2"}, Case{999.9999, "1000", "1,000"}}) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(ReduvoGamingFormatter::format(c.value, false), c.plain);
        EXPECT_EQ(ReduvoGamingFormatter::format(c.value, true), c.grouped);
    }
}

} // namespace
} // namespace analytics
