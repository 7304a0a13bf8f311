#include "menus/InAppPurchaseManager.h"

#include <gtest/gtest.h>

#include <limits>

#include "game/GameGlobals.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"
#include "platform/ui/AlertView.h"
#include "support/VirtualTime.h"

using game::GameGlobals;
using menus::InAppPurchaseManager;
using plat::PaymentTransaction;
using plat::Store;

namespace {

const std::string kBase = "com.pingpong.tablet.CogsPurchase";

plat::Value pack(int n, const std::string& descr) {
    return {{"productIdentifier", kBase + std::to_string(n)},
            {"title", "Pack " + std::to_string(n)},
            {"description", descr},
            {"price", 1.5},
            {"currency", "EUR"}};
}

class InAppPurchaseManagerTest : public testing::Test {
protected:
    void SetUp() override {
        GameGlobals = game::Globals{};
        store.loadCatalogue(plat::Value::array({pack(9, "*5000*"), pack(7, "*1234* Cogs"), pack(5, "lots")}));
        store.setOutcome(Store::Outcome::Purchase);
        manager = std::make_shared<InAppPurchaseManager>(store);
        manager->setDelegate(
            {[this](int cogs) { credited.push_back(cogs); },
             [this](const plat::Value& v) { tracked.push_back(v["status"].get<std::string>()); }});
        manager->loadStore();
        observers.push_back(plat::NotificationCenter::defaultCenter().addObserver(
            InAppPurchaseManager::kTransactionSucceededNotification, nullptr,
            [this](const plat::Notification&) { ++succeeded; }));
        observers.push_back(plat::NotificationCenter::defaultCenter().addObserver(
            InAppPurchaseManager::kTransactionFailedNotification, nullptr,
            [this](const plat::Notification&) { ++failed; }));
    }
    void TearDown() override {
        while (plat::ui::AlertView* alert = plat::ui::AlertView::current())
            alert->dismissWithClickedButtonIndex(0, false);
        time.runFor(1);
        GameGlobals = game::Globals{};
    }
    void buy(int n) {
        GameGlobals.busyFlags[InAppPurchaseManager::kCogsBusyFlag] = 1;
        manager->purchaseCogs(kBase + std::to_string(n));
        time.runUntilIdle();
    }

    testsupport::VirtualTime time;
    Store store;
    std::shared_ptr<InAppPurchaseManager> manager;
    std::vector<int> credited;
    std::vector<std::string> tracked;
    int succeeded = 0, failed = 0;
    std::vector<plat::NotificationCenter::Token> observers;
};

} // namespace

TEST_F(InAppPurchaseManagerTest, ProductsArriveInPackOrderWithoutAsterisksAndFormattedPrices) {
    int fetched = 0;
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        InAppPurchaseManager::kProductsFetchedNotification, nullptr,
        [&](const plat::Notification&) { ++fetched; });
    manager->requestProductData();
    EXPECT_TRUE(manager->requestRunning());
    time.runFor(Store::kResponseDelay + 0.1);
    EXPECT_EQ(fetched, 1);
    EXPECT_FALSE(manager->requestRunning());
    ASSERT_EQ(GameGlobals.cogsProducts.size(), 5u);
    EXPECT_EQ(GameGlobals.cogsProducts[0].productId, kBase + "5");
    EXPECT_EQ(GameGlobals.cogsProducts[1].productId, "");
    EXPECT_EQ(GameGlobals.cogsProducts[2].descr, "1234 Cogs");
    EXPECT_EQ(GameGlobals.cogsProducts[4].productId, kBase + "9");
    EXPECT_EQ(GameGlobals.cogsProducts[4].price, "€1.50");
}

TEST_F(InAppPurchaseManagerTest, AFailedProductRequestIsReportedSoTheSpinnerCanStop) {
    int failedRequests = 0;
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        InAppPurchaseManager::kProductsFailedNotification, nullptr,
        [&](const plat::Notification&) { ++failedRequests; });
    store.setRequestsFail(true);
    manager->requestProductData();
    time.runFor(1);
    EXPECT_EQ(failedRequests, 1);
    EXPECT_FALSE(manager->requestRunning());
}

TEST_F(InAppPurchaseManagerTest, APackCreditsTheNumberItsDescriptionStartsWith) {
    manager->requestProductData();
    time.runFor(Store::kResponseDelay + 0.1);
    buy(7);
    buy(9);
    EXPECT_EQ(credited, (std::vector<int>{1234, 5000}));
    EXPECT_EQ(succeeded, 2);
    EXPECT_EQ(tracked, (std::vector<std::string>{"succeed", "succeed"}));
    EXPECT_TRUE(store.transactions().empty());
    EXPECT_EQ(GameGlobals.busyFlags[InAppPurchaseManager::kCogsBusyFlag], 0);

    // Pack 5's description names no amount: nothing is credited and the purchase stays in the
    // queue rather than being finished for nothing.
    buy(5);
    EXPECT_EQ(credited.size(), 2u);
    EXPECT_EQ(store.transactions().size(), 1u);
    EXPECT_EQ(tracked.back(), "fail");
}

TEST_F(InAppPurchaseManagerTest, APurchaseMadeBeforeTheProductsArriveIsCreditedWhenTheyDo) {
    ASSERT_TRUE(GameGlobals.cogsProducts.empty());
    GameGlobals.busyFlags[InAppPurchaseManager::kCogsBusyFlag] = 1;
    manager->purchaseCogs(kBase + "7");
    EXPECT_TRUE(credited.empty());
    EXPECT_EQ(store.transactions().size(), 1u);
    time.runFor(Store::kResponseDelay + 0.1);
    EXPECT_EQ(credited, std::vector<int>{1234});
    EXPECT_TRUE(store.transactions().empty());
    EXPECT_EQ(succeeded, 1);
}

TEST(InAppPurchaseManagerAmountTest, TheAmountIsTheIntegerAtTheStartOfTheDescription) {
    struct Case {
        const char* text;
        int value;
    };
    for (const Case& c :
         {Case{"500", 500}, Case{"  42 Cogs", 42}, Case{"+7", 7}, Case{"-3 Cogs", -3}, Case{"lots", 0},
          Case{"", 0}, Case{"Cogs 100", 0}, Case{"99999999999", std::numeric_limits<int>::max()}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(InAppPurchaseManager::leadingInteger(c.text), c.value);
    }
}

TEST_F(InAppPurchaseManagerTest, APurchaseThatCannotBeCreditedIsLeftForTheStoreToDeliverAgain) {
    manager->setDelegate({nullptr, [this](const plat::Value& v) { tracked.push_back(v["status"]); }});
    buy(7);
    EXPECT_EQ(succeeded, 0);
    EXPECT_EQ(store.transactions().size(), 1u);
    EXPECT_EQ(tracked, std::vector<std::string>{"fail"});

    // Next launch: a manager that can credit hears it again, credits it once and finishes it.
    auto next = std::make_shared<InAppPurchaseManager>(store);
    next->setDelegate({[this](int cogs) { credited.push_back(cogs); }, nullptr});
    manager.reset();
    next->loadStore();
    time.runFor(Store::kResponseDelay + 0.1); // the products it needs to credit it
    EXPECT_EQ(credited, std::vector<int>{1234});
    EXPECT_TRUE(store.transactions().empty());
    EXPECT_EQ(succeeded, 1);
}

TEST_F(InAppPurchaseManagerTest, CancelledPaymentsFinishSilentlyAndFailuresAlert) {
    store.setOutcome(Store::Outcome::Cancel);
    buy(7);
    EXPECT_EQ(plat::ui::AlertView::current(), nullptr);
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(store.transactions().empty());

    store.setOutcome(Store::Outcome::Fail);
    buy(7);
    ASSERT_NE(plat::ui::AlertView::current(), nullptr);
    EXPECT_EQ(failed, 1);
    EXPECT_TRUE(store.transactions().empty());
    EXPECT_TRUE(credited.empty());
    EXPECT_EQ(tracked, (std::vector<std::string>{"fail", "fail"}));
    EXPECT_EQ(GameGlobals.busyFlags[InAppPurchaseManager::kCogsBusyFlag], 0);
}

TEST_F(InAppPurchaseManagerTest, AnEmptyIdentifierPlacesNoPayment) {
    manager->purchaseCogs("");
    time.runUntilIdle();
    EXPECT_TRUE(store.transactions().empty());
}

TEST(InAppPurchaseManagerPriceTest, PricesFollowTheirCurrency) {
    struct Case {
        const char* currency;
        double price;
        const char* text;
    };
    for (const Case& c : {Case{"USD", 0.99, "$0.99"}, Case{"GBP", 2, "£2.00"}, Case{"JPY", 120, "¥120"},
                          Case{"CHF", 1.25, "1.25 CHF"}}) {
        SCOPED_TRACE(c.currency);
        EXPECT_EQ(InAppPurchaseManager::localizedPrice(c.currency, c.price), c.text);
    }
}

TEST_F(InAppPurchaseManagerTest, ThePlayerConfirmsEachSandboxPaymentInAnAlertThatSaysNoMoneyIsSpent) {
    store.setOutcome(Store::Outcome::AskPlayer);
    manager->requestProductData();
    time.runFor(Store::kResponseDelay + 0.1);
    for (const int button : {0, 1}) {
        SCOPED_TRACE(button);
        buy(7);
        plat::ui::AlertView* alert = plat::ui::AlertView::current();
        ASSERT_NE(alert, nullptr);
        EXPECT_NE(alert->message().find("no money is spent"), std::string::npos);
        EXPECT_NE(alert->title().find("€1.50"), std::string::npos);
        EXPECT_TRUE(credited.empty() || button == 1);
        alert->dismissWithClickedButtonIndex(button, false);
        time.runFor(1);
    }
    EXPECT_EQ(credited, std::vector<int>{1234});
    EXPECT_EQ(tracked, (std::vector<std::string>{"fail", "succeed"}));
    EXPECT_TRUE(store.transactions().empty());
}
