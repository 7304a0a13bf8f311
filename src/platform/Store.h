#pragma once
// A sandbox in-app store. The product catalogue comes from the bundle's "StoreProducts" property
// list (an array of dictionaries with "productIdentifier", "title", "description", "price" and
// "currency"); product requests are answered on the main queue after a short delay; payments go
// through a queue whose observers hear each transaction as it changes state. No money is ever
// spent: before a payment completes, the confirmation hook (an alert in the game) asks the
// player, and a refusal ends the transaction cancelled. Transactions stay in the queue until
// finished, and a newly added observer hears every unfinished one again. A purchase is taken only
// once it is on disk (the store's folder holds the unfinished purchases and the receipt): a store
// made later, in this process or the next, delivers every purchase not finished yet, so a process
// that stops at any moment loses none. Failed payments, and payments not yet confirmed, spent
// nothing and end with the process. Transaction identifiers are never issued twice on an install.
// A file of the store's the system cannot read just now (no descriptors, no memory) is left as it
// is and read again at the next use: until then no purchase is taken (nothing may be written over
// the unfinished ones), and a receipt not read yet owes its purchases, kept with the unfinished
// ones, until it can take them.
// Tests script the outcome of payments and can leave product requests unanswered.
// Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/ValueFwd.h"

namespace plat {

struct Product {
    std::string productIdentifier;
    std::string localizedTitle;
    std::string localizedDescription;
    double price = 0;
    std::string currency; // ISO 4217 code
};

struct PaymentTransaction {
    enum class State { Purchasing, Purchased, Failed };
    static constexpr const char* kErrorDomain = "SKErrorDomain";
    static constexpr int kErrorUnknown = 0;
    static constexpr int kErrorPaymentCancelled = 2;

    std::string transactionIdentifier;
    std::string productIdentifier;
    int quantity = 1;
    State state = State::Purchasing;
    std::optional<Error> error; // when failed
};

class ProductsRequestDelegate {
public:
    virtual ~ProductsRequestDelegate() = default;
    virtual void didReceiveResponse(const std::vector<Product>& products,
                                    const std::vector<std::string>& invalidProductIdentifiers) = 0;
    virtual void didFailWithError(const Error&) {}
};

class PaymentTransactionObserver {
public:
    virtual ~PaymentTransactionObserver() = default;
    virtual void
    updatedTransactions(const std::vector<std::shared_ptr<PaymentTransaction>>& transactions) = 0;
};

class Store {
public:
    static constexpr double kResponseDelay = 0.5;
    static constexpr const char* kCatalogueName = "StoreProducts";
    static constexpr const char* kSandboxNotice = "This is a sandbox: no money is spent.";

    static Store& defaultStore();
    Store(); // in Paths::applicationSupport() + "/StoreKit"
    explicit Store(std::string folder);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Replaces the catalogue; entries that are malformed are logged and left out.
    void loadCatalogue(const Value& list);
    const std::vector<Product>& catalogue() const;

    static bool canMakePayments();
    void setCanMakePayments(bool allowed);

    // Answers on the main queue after kResponseDelay. The delegate must outlive the answer or
    // call cancelRequests() first. Returns a request number.
    int startProductsRequest(const std::vector<std::string>& identifiers,
                             std::weak_ptr<ProductsRequestDelegate> delegate);
    void cancelRequests();

    void addTransactionObserver(std::weak_ptr<PaymentTransactionObserver> observer);
    void removeTransactionObserver(const PaymentTransactionObserver* observer);
    void addPayment(const std::string& productIdentifier);
    void finishTransaction(const std::shared_ptr<PaymentTransaction>& transaction);
    std::vector<std::shared_ptr<PaymentTransaction>> transactions() const; // unfinished ones
    // False while the list of unfinished purchases cannot be read just now: transactions() is then
    // not the whole of them.
    bool transactionsKnown() const;

    // The application's receipt: a JSON file listing every purchase completed on this install,
    // rewritten (atomically) at each one; a damaged one is moved aside, never written over. Any
    // thread.
    static std::string appStoreReceiptPath();
    static std::optional<std::string> receiptData(); // nullopt before the first purchase

    // Asks the player to confirm a payment; the answer may come later, on the main thread.
    using Confirmation =
        std::function<void(const Product& product, std::function<void(bool confirmed)> answer)>;
    void setConfirmation(Confirmation confirmation);

    // Tests: how the next payments end, and whether product requests are answered at all.
    enum class Outcome { AskPlayer, Purchase, Fail, Cancel };
    void setOutcome(Outcome outcome);
    void setAnswersRequests(bool answers);
    void setRequestsFail(bool fail);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace plat
