#include "menus/InAppPurchaseManager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "game/GameGlobals.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"
#include "platform/ui/AlertView.h"
#include "support/FreshHome.h"
#include "support/KillRounds.h"
#include "support/OddThings.h"
#include "support/SelfChild.h"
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

plat::Value catalogue() {
    return plat::Value::array({pack(9, "*5000*"), pack(7, "*1234* Cogs"), pack(5, "lots")});
}

// The balance where the game keeps it, credited as the game's delegate credits it.
constexpr const char* kBalanceKey = "UpgradePoints";
long long balance() {
    return plat::UserDefaults::standardUserDefaults().integerForKey(kBalanceKey);
}
void credit(int cogs) {
    plat::UserDefaults::standardUserDefaults().setInteger(kBalanceKey, balance() + cogs);
}

std::string storeFolder() {
    return plat::Paths::applicationSupport() + "/StoreKit";
}

class InAppPurchaseManagerTest : public testing::Test {
protected:
    void SetUp() override {
        GameGlobals = game::Globals{};
        testsupport::freshHome();
        store = std::make_unique<Store>(storeFolder());
        store->loadCatalogue(catalogue());
        store->setOutcome(Store::Outcome::Purchase);
        manager = std::make_shared<InAppPurchaseManager>(*store);
        manager->setDelegate(
            {[this](int cogs) {
                 credited.push_back(cogs);
                 credit(cogs);
             },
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
    std::unique_ptr<Store> store;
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
    store->setRequestsFail(true);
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
    EXPECT_TRUE(store->transactions().empty());
    EXPECT_EQ(GameGlobals.busyFlags[InAppPurchaseManager::kCogsBusyFlag], 0);

    // Pack 5's description names no amount: nothing is credited and the purchase stays in the
    // queue rather than being finished for nothing; nor is it reported failed, since a later
    // start may yet credit it.
    buy(5);
    EXPECT_EQ(credited.size(), 2u);
    EXPECT_EQ(store->transactions().size(), 1u);
    EXPECT_EQ(tracked.size(), 2u);
}

TEST_F(InAppPurchaseManagerTest, APurchaseMadeBeforeTheProductsArriveIsCreditedWhenTheyDo) {
    ASSERT_TRUE(GameGlobals.cogsProducts.empty());
    GameGlobals.busyFlags[InAppPurchaseManager::kCogsBusyFlag] = 1;
    manager->purchaseCogs(kBase + "7");
    EXPECT_TRUE(credited.empty());
    EXPECT_EQ(store->transactions().size(), 1u);
    time.runFor(Store::kResponseDelay + 0.1);
    EXPECT_EQ(credited, std::vector<int>{1234});
    EXPECT_TRUE(store->transactions().empty());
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

// Whatever puts the credit off (no products yet, no way to credit in this run), the purchase is
// reported once, as it ends: credited at the next start, it is a success and never a failure
// first, and the line of an uncredited purchase is not written while the products are on their
// way.
TEST_F(InAppPurchaseManagerTest, APurchaseCreditedAtTheNextStartIsReportedOnlyAsASuccess) {
    struct Case {
        const char* name;
        bool canCredit; // this run's manager can credit Cogs
    };
    for (const Case& c :
         {Case{"products not fetched before the stop", true}, Case{"no way to credit in this run", false}}) {
        SCOPED_TRACE(c.name);
        GameGlobals.cogsProducts.clear();
        tracked.clear();
        credited.clear();
        succeeded = 0;
        if (c.canCredit) // the game stops before the store's answer ends in a credit
            store->removeTransactionObserver(manager.get());
        else
            manager->setDelegate({nullptr, [this](const plat::Value& v) { tracked.push_back(v["status"]); }});
        buy(7);
        EXPECT_EQ(succeeded, 0);
        EXPECT_EQ(store->transactions().size(), 1u);
        EXPECT_TRUE(tracked.empty());

        // Next launch: before the products arrive, then once they have.
        GameGlobals.cogsProducts.clear();
        plat::LogCapture log;
        auto next = std::make_shared<InAppPurchaseManager>(*store);
        next->setDelegate({[this](int cogs) { credited.push_back(cogs); },
                           [this](const plat::Value& v) { tracked.push_back(v["status"]); }});
        manager.reset();
        next->loadStore();
        EXPECT_TRUE(tracked.empty());
        time.runFor(Store::kResponseDelay + 0.1); // the products it needs to credit it
        EXPECT_EQ(credited, std::vector<int>{1234});
        EXPECT_EQ(tracked, std::vector<std::string>{"succeed"});
        EXPECT_TRUE(store->transactions().empty());
        EXPECT_EQ(succeeded, 1);
        EXPECT_FALSE(log.contains("could not be credited")) << log.text();
        manager = next;
    }
}

TEST_F(InAppPurchaseManagerTest, CancelledPaymentsFinishSilentlyAndFailuresAlert) {
    store->setOutcome(Store::Outcome::Cancel);
    buy(7);
    EXPECT_EQ(plat::ui::AlertView::current(), nullptr);
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(store->transactions().empty());

    store->setOutcome(Store::Outcome::Fail);
    buy(7);
    ASSERT_NE(plat::ui::AlertView::current(), nullptr);
    EXPECT_EQ(failed, 1);
    EXPECT_TRUE(store->transactions().empty());
    EXPECT_TRUE(credited.empty());
    EXPECT_EQ(tracked, (std::vector<std::string>{"fail", "fail"}));
    EXPECT_EQ(GameGlobals.busyFlags[InAppPurchaseManager::kCogsBusyFlag], 0);
}

TEST_F(InAppPurchaseManagerTest, AnEmptyIdentifierPlacesNoPayment) {
    manager->purchaseCogs("");
    time.runUntilIdle();
    EXPECT_TRUE(store->transactions().empty());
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
    store->setOutcome(Store::Outcome::AskPlayer);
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
    EXPECT_TRUE(store->transactions().empty());
}

namespace {

namespace fs = std::filesystem;

// What the disk holds at one moment: the preferences and the store's folder.
struct Moment {
    std::string name;
    fs::path copy;
};

Moment takeMoment(const std::string& name) {
    static int n = 0;
    const fs::path copy = fs::path(plat::Paths::home()) / ("moment-" + std::to_string(++n));
    fs::remove_all(copy);
    fs::create_directories(copy / "Preferences");
    fs::create_directories(copy / "StoreKit");
    fs::copy(plat::Paths::preferences(), copy / "Preferences", fs::copy_options::recursive);
    if (fs::exists(storeFolder()))
        fs::copy(storeFolder(), copy / "StoreKit", fs::copy_options::recursive);
    return {name, copy};
}

// The game started again on what the disk held at that moment, as after a kill there: the
// store delivers what it took and the manager credits it, products fetched as they would be.
// `storeUnread`: the store's files cannot be read as the game starts (no descriptor is left),
// and are read once that has passed.
struct Restart {
    explicit Restart(const Moment& m, testsupport::VirtualTime& time, int* reports = nullptr,
                     bool storeUnread = false) {
        plat::UserDefaults::resetStandardUserDefaults();
        fs::remove_all(plat::Paths::preferences());
        fs::copy(m.copy / "Preferences", plat::Paths::preferences(), fs::copy_options::recursive);
        fs::remove_all(folder);
        fs::copy(m.copy / "StoreKit", folder, fs::copy_options::recursive);
        balance(); // the preferences are read
        {
            std::optional<testsupport::NoDescriptorsLeft> shortage;
            if (storeUnread)
                shortage.emplace();
            store = std::make_unique<Store>(folder);
            store->loadCatalogue(catalogue());
            manager = std::make_shared<InAppPurchaseManager>(*store);
            manager->setDelegate({credit, [reports](const plat::Value& v) {
                                      if (reports && v["status"] == "succeed")
                                          ++*reports;
                                  }});
            manager->loadStore();
        }
        time.runFor(Store::kResponseDelay + 0.1);
        store->transactions(); // read at last: what it holds is delivered
        time.runFor(1);
    }
    // Purchases the store's receipt lists: what the store took.
    int taken() const {
        std::string bytes;
        plat::Paths::readFile(folder + "/receipt", bytes);
        const plat::Value receipt = plat::Value::parse(bytes, nullptr, false);
        return receipt.is_object() ? static_cast<int>(receipt["in_app"].size()) : 0;
    }
    std::string folder = plat::Paths::applicationSupport() + "/StoreKit-restarted";
    std::unique_ptr<Store> store;
    std::shared_ptr<InAppPurchaseManager> manager;
};

} // namespace

// Every moment the game could stop at, from the store taking a purchase to the end of its
// handling, another thread's save of the preferences included: started again on what the disk
// held then, the game holds the pack's Cogs exactly once for each purchase the store took.
TEST_F(InAppPurchaseManagerTest, APurchaseIsCreditedExactlyOnceWhereverTheGameStops) {
    manager->requestProductData();
    time.runFor(Store::kResponseDelay + 0.1);
    plat::UserDefaults::standardUserDefaults().setInteger(kBalanceKey, 5);
    ASSERT_TRUE(plat::UserDefaults::standardUserDefaults().synchronize());

    std::vector<Moment> moments{takeMoment("before the purchase")};
    // Heard before the manager: the store has taken the purchase, nothing is credited yet.
    struct Watcher : plat::PaymentTransactionObserver {
        std::vector<Moment>* moments;
        void updatedTransactions(const std::vector<std::shared_ptr<PaymentTransaction>>& ts) override {
            if (ts[0]->state == PaymentTransaction::State::Purchased)
                moments->push_back(takeMoment("taken, not credited"));
        }
    };
    auto watcher = std::make_shared<Watcher>();
    watcher->moments = &moments;
    store->removeTransactionObserver(manager.get());
    store->addTransactionObserver(watcher);
    manager->loadStore();
    manager->setDelegate({[&](int cogs) {
                              // Another thread saves the preferences just before and just after.
                              ASSERT_TRUE(plat::UserDefaults::standardUserDefaults().synchronize());
                              moments.push_back(takeMoment("saved by another thread before the credit"));
                              credit(cogs);
                              ASSERT_TRUE(plat::UserDefaults::standardUserDefaults().synchronize());
                              moments.push_back(takeMoment("saved by another thread after the credit"));
                          },
                          nullptr});
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        InAppPurchaseManager::kTransactionSucceededNotification, nullptr,
        [&](const plat::Notification&) { moments.push_back(takeMoment("finished")); });
    buy(7);
    time.runFor(1);
    moments.push_back(takeMoment("long after"));
    ASSERT_EQ(balance(), 5 + 1234);
    ASSERT_EQ(moments.size(), 6u);
    token.reset();

    for (const Moment& m : moments) {
        for (const bool storeUnread : {false, true}) {
            SCOPED_TRACE(m.name + (storeUnread ? ", the store's files unread at the start" : ""));
            Restart next(m, time, nullptr, storeUnread);
            EXPECT_EQ(balance(), 5 + 1234 * next.taken());
            EXPECT_TRUE(next.store->transactions().empty()) << "a purchase was left unfinished";
        }
    }
}

// A stop at each step of a purchase's handling, with nothing else saving the preferences
// meanwhile: started again on what the disk held then, the game holds the Cogs once, and the
// purchase is reported at most once, counting the report the stopped run had already made.
TEST_F(InAppPurchaseManagerTest, APurchaseIsReportedAtMostOnceWhereverTheGameStops) {
    manager->requestProductData();
    time.runFor(Store::kResponseDelay + 0.1);
    plat::UserDefaults::standardUserDefaults().setInteger(kBalanceKey, 5);
    ASSERT_TRUE(plat::UserDefaults::standardUserDefaults().synchronize());

    struct Step {
        Moment moment;
        int reported; // "succeed" reports made before the stop
    };
    std::vector<Step> steps;
    int reported = 0;
    manager->setDelegate({[&](int cogs) {
                              steps.push_back({takeMoment("the credit begins"), reported});
                              credit(cogs);
                              steps.push_back({takeMoment("credited, not saved"), reported});
                          },
                          [&](const plat::Value& v) {
                              if (v["status"] == "succeed")
                                  ++reported;
                              steps.push_back({takeMoment("reported"), reported});
                          }});
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        InAppPurchaseManager::kTransactionSucceededNotification, nullptr, [&](const plat::Notification&) {
            steps.push_back({takeMoment("finished"), reported});
        });
    buy(7);
    time.runFor(1);
    steps.push_back({takeMoment("long after"), reported});
    token.reset();
    ASSERT_EQ(balance(), 5 + 1234);
    ASSERT_EQ(reported, 1);
    ASSERT_EQ(steps.size(), 5u);

    for (const Step& step : steps) {
        SCOPED_TRACE(step.moment.name);
        int again = 0;
        Restart next(step.moment, time, &again);
        EXPECT_EQ(balance(), 5 + 1234 * next.taken());
        EXPECT_LE(step.reported + again, 1) << "reported twice";
        EXPECT_TRUE(next.store->transactions().empty()) << "a purchase was left unfinished";
    }
}

// With the preferences folder unusable nothing of the purchase happens (no Cogs, no report): its
// credit could not be recorded first. The purchase stays with the store: the next start, with the
// folder back, credits it once from the balance saved before.
TEST_F(InAppPurchaseManagerTest, ACreditThatCannotBeSavedLeavesThePurchaseWithTheStore) {
    manager->requestProductData();
    time.runFor(Store::kResponseDelay + 0.1);
    plat::UserDefaults::standardUserDefaults().setInteger(kBalanceKey, 95);
    ASSERT_TRUE(plat::UserDefaults::standardUserDefaults().synchronize());
    plat::UserDefaults::resetStandardUserDefaults();
    const std::string preferences = plat::Paths::preferences();
    const std::string aside = preferences + ".aside";
    fs::rename(preferences, aside);
    ASSERT_TRUE(plat::Paths::writeFileAtomically(preferences, "a file where the folder should be"));
    plat::UserDefaults::standardUserDefaults().setInteger(kBalanceKey, 95);

    buy(7);
    EXPECT_EQ(balance(), 95);
    EXPECT_EQ(store->transactions().size(), 1u);
    EXPECT_EQ(succeeded, 0);
    EXPECT_TRUE(tracked.empty());
    // Heard again in this run (the products arrive anew): still nothing, as the save still fails.
    manager->requestProductData();
    time.runFor(Store::kResponseDelay + 0.1);
    EXPECT_TRUE(credited.empty());
    EXPECT_EQ(store->transactions().size(), 1u);

    plat::UserDefaults::resetStandardUserDefaults();
    fs::remove(preferences);
    fs::rename(aside, preferences);
    manager.reset();
    store.reset();
    store = std::make_unique<Store>(storeFolder());
    store->loadCatalogue(catalogue());
    manager = std::make_shared<InAppPurchaseManager>(*store);
    manager->setDelegate({credit, nullptr});
    manager->loadStore();
    time.runFor(Store::kResponseDelay + 0.1);
    EXPECT_EQ(balance(), 95 + 1234);
    EXPECT_TRUE(store->transactions().empty());
}

// A start whose preferences could not be read for a moment refuses the change made from what it
// answered meanwhile ("SoundOff", as the game sets it at every start); a purchase made after that
// is its own save: credited and said so in the same start.
TEST_F(InAppPurchaseManagerTest, APurchaseAfterAnotherChangeWasRefusedIsCreditedAtOnce) {
    manager->requestProductData();
    time.runFor(Store::kResponseDelay + 0.1);
    plat::UserDefaults::standardUserDefaults().setInteger(kBalanceKey, 95);
    ASSERT_TRUE(plat::UserDefaults::standardUserDefaults().synchronize());
    plat::UserDefaults::resetStandardUserDefaults();
    {
        testsupport::NoDescriptorsLeft shortage;
        ASSERT_TRUE(shortage.active());
        plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults(); // cannot read its file
        EXPECT_FALSE(defaults.setUnsigned("SoundOff", defaults.integerForKey("SoundOff") != 0 ? 0 : 1));
    }
    plat::LogCapture log;
    buy(7);
    EXPECT_EQ(credited, std::vector<int>{1234}) << log.text();
    EXPECT_EQ(balance(), 95 + 1234);
    EXPECT_EQ(tracked, std::vector<std::string>{"succeed"});
    EXPECT_EQ(succeeded, 1);
    EXPECT_TRUE(store->transactions().empty()) << "finished";
    EXPECT_FALSE(log.contains("cannot be recorded")) << log.text();
    plat::UserDefaults::resetStandardUserDefaults();
    EXPECT_EQ(balance(), 95 + 1234) << "on disk";
}

namespace {

constexpr const char* kBuyerHome = "PINGPONG_TEST_BUYER_HOME";
const std::string kPack7 = kBase + "7";

// A manager and a store on the standard preferences and the store's folder of this process's
// home, products fetched: the game at its menus, as at a start.
struct Game {
    // `reported` hears each "succeed" report.
    explicit Game(
        testsupport::VirtualTime& time, std::function<void()> reported = [] {}) {
        store = std::make_unique<Store>(storeFolder());
        store->loadCatalogue(catalogue());
        store->setOutcome(Store::Outcome::Purchase);
        manager = std::make_shared<InAppPurchaseManager>(*store);
        manager->setDelegate({credit, [reported](const plat::Value& v) {
                                  if (v["status"] == "succeed")
                                      reported();
                              }});
        manager->loadStore();
        manager->requestProductData();
        time.runFor(Store::kResponseDelay + 0.1);
    }
    std::unique_ptr<Store> store;
    std::shared_ptr<InAppPurchaseManager> manager;
};

// The child's part: buys pack 7 again and again in the parent's home, and says on file
// descriptor 3 each time the store has taken a purchase ("t"), before the game credits it, and
// each time the game reports one ("s"), as the analytics service would hear it.
class Buyer : public testing::Environment {
public:
    void SetUp() override {
        const char* home = std::getenv(kBuyerHome);
        if (!home)
            return;
        fs::remove_all(std::getenv("PINGPONG_HOME"));
        setenv("PINGPONG_HOME", home, 1);
        testsupport::VirtualTime time;
        Game game(time, [] {
            if (write(3, "s", 1) != 1)
                _exit(6);
        });
        struct Teller : plat::PaymentTransactionObserver {
            void updatedTransactions(const std::vector<std::shared_ptr<PaymentTransaction>>& ts) override {
                if (ts[0]->state == PaymentTransaction::State::Purchased && write(3, "t", 1) != 1)
                    _exit(6);
            }
        };
        auto teller = std::make_shared<Teller>();
        game.store->removeTransactionObserver(game.manager.get());
        game.store->addTransactionObserver(teller);
        game.manager->loadStore();
        for (;;) {
            game.manager->purchaseCogs(kPack7);
            time.runUntilIdle();
        }
    }
};
const auto* const kBuyer = testing::AddGlobalTestEnvironment(new Buyer);

} // namespace

// Killed at whatever moment after the store took a purchase, or right after the game reported
// one, the game credits it at its next start, once: the balance holds the pack's Cogs exactly once
// for every purchase in the receipt, and no purchase is reported twice, counting what the killed
// run reported.
TEST(InAppPurchaseKillTest, APurchaseKilledAtAnyMomentIsCreditedOnceAtTheNextStart) {
    testsupport::freshHome();
    GameGlobals = game::Globals{};
    plat::UserDefaults::standardUserDefaults().setInteger(kBalanceKey, 5);
    ASSERT_TRUE(plat::UserDefaults::standardUserDefaults().synchronize());
    plat::UserDefaults::resetStandardUserDefaults();
    const int rounds = testsupport::killRounds(8);
    long long reports = 0, purchases = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const testsupport::SelfChild child =
            testsupport::spawnSelf({{kBuyerHome, std::getenv("PINGPONG_HOME")}});
        ASSERT_GT(child.pid, 0);
        // Even rounds stop right after a purchase is taken, odd ones right after one is reported.
        const char stopAfter = round % 2 == 0 ? 't' : 's';
        const int want = 1 + (round / 2) % 4;
        int seen = 0;
        char c;
        while (seen < want && read(child.reports, &c, 1) == 1) {
            seen += c == stopAfter;
            reports += c == 's';
        }
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
        while (read(child.reports, &c, 1) == 1) // what it said before it died
            reports += c == 's';
        close(child.reports);
        ASSERT_EQ(seen, want) << "the buyer stopped before it was killed";

        testsupport::VirtualTime time;
        {
            Game next(time, [&] { ++reports; });
            std::string bytes;
            ASSERT_TRUE(plat::Paths::readFile(storeFolder() + "/receipt", bytes));
            purchases = static_cast<long long>(plat::Value::parse(bytes)["in_app"].size());
            EXPECT_EQ(balance(), 5 + 1234 * purchases);
            EXPECT_TRUE(next.store->transactions().empty());
            EXPECT_LE(reports, purchases) << "a purchase reported twice";
        }
        plat::UserDefaults::resetStandardUserDefaults();
        GameGlobals = game::Globals{};
    }
    std::cout << purchases << " purchases, " << reports << " reported\n";
}
