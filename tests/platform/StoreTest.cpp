#include "platform/Store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "platform/Paths.h"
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

// A store folder of its own for each store a test makes, as for a fresh install.
std::string freshFolder() {
    static int n = 0;
    const std::string dir = plat::Paths::applicationSupport() + "/store-" + std::to_string(++n);
    std::filesystem::remove_all(dir);
    return dir;
}

} // namespace

TEST(StoreTest, CatalogueLeavesOutIncompleteEntries) {
    Store store(freshFolder());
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
    Store store(freshFolder());
    ASSERT_EQ(store.catalogue().size(), 5u);
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(store.catalogue()[static_cast<size_t>(k)].productIdentifier,
                  "com.pingpong.tablet.CogsPurchase" + std::to_string(5 + k));
}

TEST(StoreTest, ProductRequestsAreAnsweredAfterADelayFailOrStayUnanswered) {
    testsupport::VirtualTime time;
    Store store(freshFolder());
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
        Store store(freshFolder());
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
    Store store(freshFolder());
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
    Store store(freshFolder());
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

namespace {

// A purchase made and left unfinished by a store, as a game stopped before it finished it.
std::shared_ptr<PaymentTransaction> purchaseLeftUnfinished(Store& store, testsupport::VirtualTime& time,
                                                           const std::string& product) {
    auto o = std::make_shared<Observer>();
    store.addTransactionObserver(o);
    store.addPayment(product);
    time.runUntilIdle();
    store.removeTransactionObserver(o.get());
    return o->last.empty() ? nullptr : o->last[0];
}

plat::Value receiptAt(const std::string& folder) {
    std::string bytes;
    plat::Paths::readFile(folder + "/receipt", bytes);
    return plat::Value::parse(bytes, nullptr, false);
}

std::vector<std::string> receiptIds(const std::string& folder) {
    std::vector<std::string> ids;
    const plat::Value receipt = receiptAt(folder);
    if (receipt.is_object() && receipt.contains("in_app"))
        for (const auto& e : receipt["in_app"])
            ids.push_back(e["transaction_id"].get<std::string>());
    return ids;
}

std::vector<std::string> asideFiles(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().string().starts_with(prefix))
            names.push_back(e.path().string());
    return names;
}

} // namespace

// The next start (a store made anew on the same folder) hears every purchase the last one took
// and the game did not finish; a finished one is gone for good, and a failed one spent nothing.
TEST(StoreTest, APurchaseNotFinishedIsDeliveredByTheNextStoreUntilFinished) {
    testsupport::VirtualTime time;
    const std::string folder = freshFolder();
    {
        Store store(folder);
        store.loadCatalogue(catalogue());
        store.setOutcome(Store::Outcome::Purchase);
        auto kept = purchaseLeftUnfinished(store, time, "a.pack1");
        ASSERT_TRUE(kept);
        auto finished = purchaseLeftUnfinished(store, time, "a.pack2");
        store.finishTransaction(finished);
        store.setOutcome(Store::Outcome::Fail);
        ASSERT_TRUE(purchaseLeftUnfinished(store, time, "a.pack2"));
    }
    Store next(folder);
    next.loadCatalogue(catalogue());
    auto o = std::make_shared<Observer>();
    next.addTransactionObserver(o);
    time.runUntilIdle();
    ASSERT_EQ(o->last.size(), 1u);
    EXPECT_EQ(o->last[0]->productIdentifier, "a.pack1");
    EXPECT_EQ(o->last[0]->state, PaymentTransaction::State::Purchased);
    EXPECT_EQ(o->last[0]->transactionIdentifier, "sandbox-1");
    next.finishTransaction(o->last[0]);

    Store third(folder);
    EXPECT_TRUE(third.transactions().empty());
    EXPECT_EQ(receiptIds(folder), (std::vector<std::string>{"sandbox-1", "sandbox-2"}));
}

TEST(StoreTest, TransactionIdentifiersAreNeverIssuedTwiceAcrossStarts) {
    testsupport::VirtualTime time;
    const std::string folder = freshFolder();
    std::vector<std::string> issued;
    for (const Store::Outcome outcome :
         {Store::Outcome::Purchase, Store::Outcome::Cancel, Store::Outcome::Purchase}) {
        Store store(folder);
        store.loadCatalogue(catalogue());
        store.setOutcome(outcome);
        auto t = purchaseLeftUnfinished(store, time, "a.pack1");
        ASSERT_TRUE(t);
        issued.push_back(t->transactionIdentifier);
        store.finishTransaction(t);
    }
    EXPECT_EQ(issued, (std::vector<std::string>{"sandbox-1", "sandbox-2", "sandbox-3"}));

    // The list of unfinished purchases lost: the receipt still tells which numbers were used.
    std::filesystem::remove(folder + "/transactions");
    Store store(folder);
    store.loadCatalogue(catalogue());
    store.setOutcome(Store::Outcome::Purchase);
    EXPECT_EQ(purchaseLeftUnfinished(store, time, "a.pack1")->transactionIdentifier, "sandbox-4");
}

// A receipt that does not read is kept aside with its history, and the purchase is still
// recorded; so is one that was taken but stopped before it reached the receipt.
TEST(StoreTest, ADamagedReceiptIsSetAsideNotWrittenOver) {
    testsupport::VirtualTime time;
    const std::string folder = freshFolder();
    std::filesystem::create_directories(folder);
    for (const std::string& damage : {std::string("{\"in_app\": [{\"transaction_id\": \"sandbox-7\""),
                                      std::string("[1, 2]"), std::string("{\"in_app\": [42]}")}) {
        SCOPED_TRACE(damage);
        for (const auto& aside : asideFiles(folder, folder + "/receipt.corrupt-"))
            std::filesystem::remove(aside);
        ASSERT_TRUE(plat::Paths::writeFileAtomically(folder + "/receipt", damage));
        plat::LogCapture log;
        Store store(folder);
        store.loadCatalogue(catalogue());
        store.setOutcome(Store::Outcome::Purchase);
        auto t = purchaseLeftUnfinished(store, time, "a.pack1");
        ASSERT_TRUE(t);
        store.finishTransaction(t);
        EXPECT_TRUE(log.contains("Store: the receipt")) << log.text();
        const auto aside = asideFiles(folder, folder + "/receipt.corrupt-");
        ASSERT_EQ(aside.size(), 1u);
        std::string kept;
        ASSERT_TRUE(plat::Paths::readFile(aside[0], kept));
        EXPECT_EQ(kept, damage);
        EXPECT_EQ(receiptIds(folder), std::vector<std::string>{t->transactionIdentifier});
    }
}

TEST(StoreTest, APurchaseTakenButNotYetInTheReceiptReachesItAtTheNextStart) {
    const std::string folder = freshFolder();
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(plat::Paths::writeFileAtomically(
        folder + "/transactions",
        R"({"last": 5, "purchased": [{"transaction_id": "sandbox-5", "product_id": "a.pack2", "quantity": 1}]})"));
    Store store(folder);
    ASSERT_EQ(store.transactions().size(), 1u);
    EXPECT_EQ(receiptIds(folder), std::vector<std::string>{"sandbox-5"});
    EXPECT_EQ(receiptAt(folder)["in_app"][0]["product_id"], "a.pack2");
}

// Without a record on disk a later start could not deliver the purchase: it is not taken.
TEST(StoreTest, APurchaseThatCannotBeRecordedFailsAndSpendsNothing) {
    testsupport::VirtualTime time;
    const std::string blocker = freshFolder();
    ASSERT_TRUE(plat::Paths::writeFileAtomically(blocker, "a file where the store's folder should be"));
    Store store(blocker + "/StoreKit");
    store.loadCatalogue(catalogue());
    store.setOutcome(Store::Outcome::Purchase);
    plat::LogCapture log;
    auto t = purchaseLeftUnfinished(store, time, "a.pack1");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->state, PaymentTransaction::State::Failed);
    ASSERT_TRUE(t->error);
    EXPECT_EQ(t->error->code, PaymentTransaction::kErrorUnknown);
    EXPECT_TRUE(log.contains("cannot be recorded")) << log.text();
}

// The list of unfinished purchases is the game's own file, but what is on a disk may be
// anything: a damaged list is set aside (kept for inspection) and an entry that is not whole is
// left out, each with a line; whole entries are still delivered.
TEST(StoreTest, ADamagedListOfUnfinishedPurchasesIsSetAsideOrItsBadEntriesLeftOut) {
    const std::string whole = R"({"transaction_id": "sandbox-2", "product_id": "a.pack1", "quantity": 1})";
    struct Case {
        const char* name;
        std::string bytes;
        size_t delivered;
        bool setAside;
    };
    const Case cases[] = {
        {"garbage", "not json", 0, true},
        {"a list, not an object", "[" + whole + "]", 0, true},
        {"no counter", R"({"purchased": [)" + whole + "]}", 0, true},
        {"a negative counter", R"({"last": -3, "purchased": []})", 0, true},
        {"bad entries beside a whole one",
         R"({"last": 9, "purchased": [7, {"transaction_id": 5, "product_id": "a.pack1", "quantity": 1},
            {"transaction_id": "sandbox-3", "product_id": "a.pack1", "quantity": "one"}, )" +
             whole + "]}",
         1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = freshFolder();
        std::filesystem::create_directories(folder);
        ASSERT_TRUE(plat::Paths::writeFileAtomically(folder + "/transactions", c.bytes));
        plat::LogCapture log;
        Store store(folder);
        ASSERT_EQ(store.transactions().size(), c.delivered);
        if (c.delivered) {
            EXPECT_EQ(store.transactions()[0]->transactionIdentifier, "sandbox-2");
        }
        EXPECT_EQ(asideFiles(folder, folder + "/transactions.corrupt-").size(), c.setAside ? 1u : 0u);
        EXPECT_FALSE(log.text().empty());
    }
}
