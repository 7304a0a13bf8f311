#include "platform/Store.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/Value.h"
#include "support/VirtualTime.h"

using plat::PaymentTransaction;
using plat::Store;

namespace {

plat::Value catalogue() {
    return plat::Value::array({
        {{"productIdentifier", "a.pack1"},
         {"title", "One"},
         {"description", "*10* Cogs"},
         {"price", 0.99},
         {"currency", "USD"}},
        {{"productIdentifier", "a.pack2"},
         {"title", "Two"},
         {"description", "*20* Cogs"},
         {"price", 1.99},
         {"currency", "USD"}},
    });
}

struct Requester : plat::ProductsRequestDelegate {
    std::optional<std::vector<plat::Product>> products;
    std::vector<std::string> invalid;
    std::optional<plat::Error> error;
    void didReceiveResponse(const std::vector<plat::Product>& p,
                            const std::vector<std::string>& bad) override {
        products = p;
        invalid = bad;
    }
    void didFailWithError(const plat::Error& e) override { error = e; }
};

struct Observer : plat::PaymentTransactionObserver {
    std::vector<std::pair<std::string, PaymentTransaction::State>> seen;
    std::vector<std::shared_ptr<PaymentTransaction>> last;
    void updatedTransactions(const std::vector<std::shared_ptr<PaymentTransaction>>& ts) override {
        for (const auto& t : ts)
            seen.emplace_back(t->productIdentifier, t->state);
        last = ts;
    }
};

} // namespace

TEST(StoreTest, CatalogueLeavesOutIncompleteEntries) {
    Store store;
    plat::Value list = catalogue();
    list.push_back({{"productIdentifier", "a.bad"}, {"title", "Bad"}, {"price", -1}, {"currency", "USD"}});
    list.push_back("not a dictionary");
    store.loadCatalogue(list);
    ASSERT_EQ(store.catalogue().size(), 2u);
    EXPECT_EQ(store.catalogue()[1].localizedTitle, "Two");
    store.loadCatalogue(plat::Value("nonsense"));
    EXPECT_TRUE(store.catalogue().empty());
}

TEST(StoreTest, TheBundleCatalogueHoldsTheFiveCogsPacks) {
    Store store;
    ASSERT_EQ(store.catalogue().size(), 5u);
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(store.catalogue()[static_cast<size_t>(k)].productIdentifier,
                  "com.pingpong.tablet.CogsPurchase" + std::to_string(5 + k));
}

TEST(StoreTest, ProductRequestsAreAnsweredAfterADelayFailOrStayUnanswered) {
    testsupport::VirtualTime time;
    Store store;
    store.loadCatalogue(catalogue());
    auto r = std::make_shared<Requester>();
    store.startProductsRequest({"a.pack2", "a.nope", "a.pack1"}, r);
    time.runFor(Store::kResponseDelay / 2);
    EXPECT_FALSE(r->products);
    time.runFor(Store::kResponseDelay);
    ASSERT_TRUE(r->products);
    ASSERT_EQ(r->products->size(), 2u);
    EXPECT_EQ((*r->products)[0].productIdentifier, "a.pack2");
    EXPECT_EQ(r->invalid, std::vector<std::string>{"a.nope"});

    auto failing = std::make_shared<Requester>();
    store.setRequestsFail(true);
    store.startProductsRequest({"a.pack1"}, failing);
    time.runFor(1);
    EXPECT_TRUE(failing->error);
    EXPECT_FALSE(failing->products);

    auto silent = std::make_shared<Requester>();
    store.setRequestsFail(false);
    store.setAnswersRequests(false);
    store.startProductsRequest({"a.pack1"}, silent);
    time.runFor(10);
    EXPECT_FALSE(silent->products);
    EXPECT_FALSE(silent->error);
}

TEST(StoreTest, PaymentsEndAsScriptedOrAsThePlayerConfirms) {
    struct Case {
        const char* name;
        Store::Outcome outcome;
        std::optional<bool> confirm; // the player's answer when asked
        PaymentTransaction::State end;
        long errorCode;
    };
    const Case cases[] = {
        {"purchase", Store::Outcome::Purchase, std::nullopt, PaymentTransaction::State::Purchased, 0},
        {"fail", Store::Outcome::Fail, std::nullopt, PaymentTransaction::State::Failed,
         PaymentTransaction::kErrorUnknown},
        {"cancel", Store::Outcome::Cancel, std::nullopt, PaymentTransaction::State::Failed,
         PaymentTransaction::kErrorPaymentCancelled},
        {"confirmed", Store::Outcome::AskPlayer, true, PaymentTransaction::State::Purchased, 0},
        {"declined", Store::Outcome::AskPlayer, false, PaymentTransaction::State::Failed,
         PaymentTransaction::kErrorPaymentCancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::VirtualTime time;
        Store store;
        store.loadCatalogue(catalogue());
        store.setOutcome(c.outcome);
        int asked = 0;
        store.setConfirmation([&](const plat::Product& p, std::function<void(bool)> answer) {
            ++asked;
            EXPECT_EQ(p.productIdentifier, "a.pack1");
            answer(*c.confirm);
        });
        auto o = std::make_shared<Observer>();
        store.addTransactionObserver(o);
        store.addPayment("a.pack1");
        time.runUntilIdle();
        EXPECT_EQ(asked, c.confirm ? 1 : 0);
        ASSERT_EQ(o->seen.size(), 2u);
        EXPECT_EQ(o->seen[0].second, PaymentTransaction::State::Purchasing);
        EXPECT_EQ(o->seen[1].second, c.end);
        ASSERT_EQ(o->last.size(), 1u);
        if (c.end == PaymentTransaction::State::Failed) {
            ASSERT_TRUE(o->last[0]->error);
            EXPECT_EQ(o->last[0]->error->code, c.errorCode);
        }
        EXPECT_EQ(store.transactions().size(), 1u);
        store.finishTransaction(o->last[0]);
        EXPECT_TRUE(store.transactions().empty());
    }
}

TEST(StoreTest, AnUnknownProductFailsAndAnUnfinishedTransactionIsDeliveredAgain) {
    testsupport::VirtualTime time;
    Store store;
    store.loadCatalogue(catalogue());
    store.setOutcome(Store::Outcome::Purchase);
    auto first = std::make_shared<Observer>();
    store.addTransactionObserver(first);
    store.addPayment("a.unknown");
    store.addPayment("a.pack2");
    time.runUntilIdle();
    ASSERT_EQ(first->seen.size(), 4u);
    EXPECT_EQ(first->seen[1], std::make_pair(std::string("a.unknown"), PaymentTransaction::State::Failed));
    EXPECT_EQ(first->seen[3], std::make_pair(std::string("a.pack2"), PaymentTransaction::State::Purchased));

    // Neither was finished: a newcomer hears both again.
    store.removeTransactionObserver(first.get());
    auto second = std::make_shared<Observer>();
    store.addTransactionObserver(second);
    time.runUntilIdle();
    EXPECT_EQ(second->seen.size(), 2u);
    EXPECT_EQ(first->seen.size(), 4u);
}

TEST(StoreTest, APurchasingTransactionCannotBeFinished) {
    testsupport::VirtualTime time;
    Store store;
    store.loadCatalogue(catalogue());
    store.setConfirmation([](const plat::Product&, std::function<void(bool)>) {}); // never answers
    auto o = std::make_shared<Observer>();
    store.addTransactionObserver(o);
    store.addPayment("a.pack1");
    time.runUntilIdle();
    ASSERT_EQ(o->last.size(), 1u);
    store.finishTransaction(o->last[0]);
    EXPECT_EQ(store.transactions().size(), 1u);
}
