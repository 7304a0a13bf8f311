#pragma once
// Talks to the in-app store for the five Cogs packs: fetches their titles and prices into
// GameGlobals.cogsProducts for the store screen, places a payment when the player taps a pack,
// credits the pack's Cogs when the payment is purchased and finishes each transaction.
// A pack's Cogs are the number its store description starts with, so the store sets the packs'
// sizes. A purchase that cannot be credited (no products fetched yet, a description without a
// number) is left unfinished: it is credited once the products arrive, or at a later launch.
// A purchase is credited exactly once whenever the process stops, and reported at most once: a
// record of the credit (the balance it starts from and the Cogs) is saved before anything of it
// happens; then the delegate adds the Cogs to the balance (the preferences' "UpgradePoints"), the
// purchase is reported, and the balance is saved with the credit marked done before the
// transaction is finished. A start after a stop in between completes the credit from its record
// without its effects; a transaction delivered again is only finished when its credit is on
// record. A credit that cannot be saved leaves the transaction unfinished.
// Main thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Store.h"
#include "platform/ValueFwd.h"

namespace menus {

class InAppPurchaseManager : public plat::ProductsRequestDelegate,
                             public plat::PaymentTransactionObserver,
                             public std::enable_shared_from_this<InAppPurchaseManager> {
public:
    static constexpr const char* kProductsFetchedNotification =
        "kInAppPurchaseManagerProductsFetchedNotification";
    static constexpr const char* kProductsFailedNotification =
        "kInAppPurchaseManagerProductsFailedNotification";
    static constexpr const char* kTransactionSucceededNotification =
        "kInAppPurchaseManagerTransactionSucceededNotification";
    static constexpr const char* kTransactionFailedNotification =
        "kInAppPurchaseManagerTransactionFailedNotification";
    static constexpr const char* kPackSuffix = ".CogsPurchase";
    static constexpr int kFirstPack = 5;
    static constexpr int kPackCount = 5;
    static constexpr int kCogsBusyFlag = 1;
    static constexpr const char* kInvalidProductLog = "Invalid product id: %s";
    // The preferences' record of credits given for transactions the store may still deliver:
    // transaction identifier -> {balance before, Cogs, credited}.
    static constexpr const char* kCreditsKey = "CogsPurchaseCredits";

    // What the manager calls out to; an empty function is a delegate that does not respond.
    struct Delegate {
        std::function<void(int cogs)> updatePointsFromPurchase;
        std::function<void(const plat::Value& purchase)> trackBuyFull;
    };

    explicit InAppPurchaseManager(plat::Store& store = plat::Store::defaultStore());
    ~InAppPurchaseManager() override;

    void setDelegate(Delegate delegate) { delegate_ = std::move(delegate); }

    // Registers with the payment queue and has every payment confirmed by the player in an alert
    // that says no money is spent.
    void loadStore();
    bool canMakePurchases() const;
    void requestProductData();
    void purchaseCogs(const std::string& productId);

    void didReceiveResponse(const std::vector<plat::Product>& products,
                            const std::vector<std::string>& invalidProductIdentifiers) override;
    void didFailWithError(const plat::Error& error) override;
    void
    updatedTransactions(const std::vector<std::shared_ptr<plat::PaymentTransaction>>& transactions) override;

    static std::string localizedPrice(const std::string& currency, double price);
    // The pack number (5 to 9) an identifier names, or 0.
    static int packNumber(const std::string& productId);
    static std::vector<std::string> productIdentifiers();
    // The integer a description starts with (blanks and a sign allowed before it), 0 when none.
    static int leadingInteger(const std::string& text);

    void completeTransaction(const std::shared_ptr<plat::PaymentTransaction>& transaction);
    void failedTransaction(const std::shared_ptr<plat::PaymentTransaction>& transaction);
    // The Cogs credited for the identifier; 0 when it could not be credited.
    int provideContent(const std::string& productId);
    // The Cogs a pack would credit; 0 when it cannot be credited now.
    int amountFor(const std::string& productId) const;
    void finishTransaction(const std::shared_ptr<plat::PaymentTransaction>& transaction, bool wasSuccessful);

    bool requestRunning() const { return productsRequest; }

private:
    static constexpr const char* kBalanceField = "balanceBefore";
    static constexpr const char* kCogsField = "cogs";
    static constexpr const char* kCreditedField = "credited";
    static int balance();
    static bool creditedOnRecord(const plat::Value& credits, const std::string& id);
    void settleCredits();
    // Finishes a credited transaction once its credit is saved; leaves it unfinished otherwise.
    void keepAndFinish(const std::shared_ptr<plat::PaymentTransaction>& transaction);
    void track(const char* status);
    // Purchases left unfinished for want of their products are credited once they arrive.
    void creditWaitingPurchases();
    plat::Store& store_;
    bool askedProductsToCredit_ = false;
    Delegate delegate_;
    bool productsRequest = false;
};

} // namespace menus
