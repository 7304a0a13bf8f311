#include "menus/InAppPurchaseManager.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

#include "game/GameGlobals.h"
#include "menus/LocalizedPattern.h"
#include "menus/MenuViewController.h"
#include "platform/Bundle.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"
#include "platform/ui/AlertView.h"

namespace menus {

using game::GameGlobals;
using plat::PaymentTransaction;

InAppPurchaseManager::InAppPurchaseManager(plat::Store& store) : store_(store) {}

InAppPurchaseManager::~InAppPurchaseManager() {
    store_.removeTransactionObserver(this);
}

namespace {

// The sandbox's confirmation: Buy (index 1) confirms, Cancel (index 0) cancels the payment.
class SandboxConfirmation : public plat::ui::AlertViewDelegate {
public:
    explicit SandboxConfirmation(std::function<void(bool)> answer) : answer_(std::move(answer)) {}
    void didDismissWithButtonIndex(plat::ui::AlertView&, int index) override {
        auto answer = std::move(answer_);
        self_.reset(); // this delegate goes with its alert
        if (answer)
            answer(index == 1);
    }
    std::shared_ptr<SandboxConfirmation> self_;

private:
    std::function<void(bool)> answer_;
};

} // namespace

void InAppPurchaseManager::loadStore() {
    store_.setConfirmation([](const plat::Product& product, std::function<void(bool)> answer) {
        plat::Bundle& bundle = plat::Bundle::mainBundle();
        auto delegate = std::make_shared<SandboxConfirmation>(std::move(answer));
        delegate->self_ = delegate;
        auto alert = std::make_shared<plat::ui::AlertView>(
            fillPattern(bundle.localizedString("SandboxPurchaseTitleKey"),
                        {product.localizedTitle, localizedPrice(product.currency, product.price)}),
            bundle.localizedString("SandboxPurchaseMessageKey"), delegate.get(),
            bundle.localizedString("SandboxPurchaseCancelKey"),
            std::vector<std::string>{bundle.localizedString("SandboxPurchaseBuyKey")});
        alert->show();
    });
    settleCredits();
    store_.addTransactionObserver(weak_from_this());
}

bool InAppPurchaseManager::canMakePurchases() const {
    return plat::Store::canMakePayments();
}

std::vector<std::string> InAppPurchaseManager::productIdentifiers() {
    const std::string base = plat::Bundle::mainBundle().bundleIdentifier() + kPackSuffix;
    std::vector<std::string> ids;
    for (int k = 0; k < kPackCount; ++k)
        ids.push_back(base + std::to_string(kFirstPack + k));
    return ids;
}

int InAppPurchaseManager::packNumber(const std::string& productId) {
    const std::vector<std::string> ids = productIdentifiers();
    for (int k = 0; k < kPackCount; ++k)
        if (ids[static_cast<size_t>(k)] == productId)
            return kFirstPack + k;
    return 0;
}

void InAppPurchaseManager::requestProductData() {
    productsRequest = true;
    store_.startProductsRequest(productIdentifiers(), weak_from_this());
}

void InAppPurchaseManager::purchaseCogs(const std::string& productId) {
    if (productId.empty())
        return;
    store_.addPayment(productId);
}

std::string InAppPurchaseManager::localizedPrice(const std::string& currency, double price) {
    struct Symbol {
        const char* code;
        const char* prefix;
    };
    static constexpr Symbol kSymbols[] = {{"USD", "$"}, {"EUR", "€"}, {"GBP", "£"}, {"JPY", "¥"}};
    char amount[64];
    std::snprintf(amount, sizeof amount, currency == "JPY" ? "%.0f" : "%.2f", price);
    for (const Symbol& s : kSymbols)
        if (currency == s.code)
            return std::string(s.prefix) + amount;
    return std::string(amount) + " " + currency;
}

void InAppPurchaseManager::didReceiveResponse(const std::vector<plat::Product>& products,
                                              const std::vector<std::string>& invalidProductIdentifiers) {
    GameGlobals.cogsProducts.clear();
    std::vector<std::optional<game::CogsProduct>> slots(kPackCount);
    for (const plat::Product& p : products) {
        const int pack = packNumber(p.productIdentifier);
        if (!pack)
            continue;
        std::string descr;
        for (char c : p.localizedDescription)
            if (c != '*')
                descr += c;
        slots[static_cast<size_t>(pack - kFirstPack)] = game::CogsProduct{
            p.localizedTitle, localizedPrice(p.currency, p.price), p.productIdentifier, descr};
    }
    // Entry k is pack 5 + k; a missing pack leaves a gap of an empty entry so later packs keep
    // their places, and trailing gaps are dropped.
    size_t used = 0;
    for (size_t k = 0; k < slots.size(); ++k)
        if (slots[k])
            used = k + 1;
    for (size_t k = 0; k < used; ++k)
        GameGlobals.cogsProducts.push_back(slots[k] ? *slots[k] : game::CogsProduct{});
    for (const std::string& id : invalidProductIdentifiers)
        plat::logf(kInvalidProductLog, id.c_str());
    productsRequest = false;
    plat::NotificationCenter::defaultCenter().post(kProductsFetchedNotification, this);
    creditWaitingPurchases();
}

void InAppPurchaseManager::creditWaitingPurchases() {
    for (const auto& t : store_.transactions())
        if (t->state == PaymentTransaction::State::Purchased)
            completeTransaction(t);
}

void InAppPurchaseManager::didFailWithError(const plat::Error& error) {
    plat::logf("Cogs products request failed: %s", error.localizedDescription().c_str());
    productsRequest = false;
    plat::NotificationCenter::defaultCenter().post(kProductsFailedNotification, this);
}

void InAppPurchaseManager::updatedTransactions(
    const std::vector<std::shared_ptr<PaymentTransaction>>& transactions) {
    for (const auto& t : transactions) {
        switch (t->state) {
        case PaymentTransaction::State::Purchased:
            completeTransaction(t);
            break;
        case PaymentTransaction::State::Failed:
            failedTransaction(t);
            break;
        default:
            break;
        }
    }
    GameGlobals.busyFlags[kCogsBusyFlag] = 0;
}

void InAppPurchaseManager::track(const char* status) {
    if (delegate_.trackBuyFull)
        delegate_.trackBuyFull(plat::Value{{"status", status}});
}

// A purchase is credited exactly once, whenever the process stops, and its effects (the Cogs
// shown and heard, the delegate's reports, the "succeed" report) come after its one durable
// save: the record of the credit (the balance it starts from and the pack's Cogs) is on disk
// before any of them. A stop after that save is completed at the next start from the record
// alone (settleCredits()): the balance gets the Cogs, nothing is reported again. A transaction
// delivered again (after a stop, or a save that failed) whose credit is on record is only
// finished once that is saved.
void InAppPurchaseManager::completeTransaction(const std::shared_ptr<PaymentTransaction>& transaction) {
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    const std::string& id = transaction->transactionIdentifier;
    plat::Value credits = defaults.dictionaryForKey(kCreditsKey);
    if (!credits.is_object())
        credits = plat::Value::object();
    if (creditedOnRecord(credits, id)) {
        keepAndFinish(transaction);
        return;
    }
    const int cogs = amountFor(transaction->productIdentifier);
    if (cogs == 0) {
        // Left in the queue: credited when the products arrive, or handed over at the next launch.
        // Nothing is reported yet: the purchase stands, and its credit is only put off.
        if (GameGlobals.cogsProducts.empty() && !productsRequest && !askedProductsToCredit_) {
            askedProductsToCredit_ = true;
            requestProductData();
        }
        if (productsRequest)
            plat::logf(plat::LogLevel::Debug, "Cogs purchase %s of '%s' is credited once the products arrive",
                       id.c_str(), transaction->productIdentifier.c_str());
        else
            plat::logf("Cogs purchase %s of '%s' could not be credited; left unfinished", id.c_str(),
                       transaction->productIdentifier.c_str());
        return;
    }
    const plat::Value before = credits;
    credits[id] = plat::Value{{kBalanceField, balance()}, {kCogsField, cogs}, {kCreditedField, false}};
    // The record must be this one, on disk: refused (made from what could not be read) or not
    // written, nothing of the purchase happens.
    if (!defaults.setObject(kCreditsKey, credits) || !defaults.synchronize()) {
        // Nothing of it happens: the store delivers it again (the player hears that saves fail).
        defaults.setObject(kCreditsKey, before.empty() ? plat::Value() : before);
        plat::logf("Cogs purchase %s cannot be recorded; left unfinished and not credited yet", id.c_str());
        return;
    }
    delegate_.updatePointsFromPurchase(cogs);
    credits[id][kCreditedField] = true;
    defaults.setObject(kCreditsKey, credits);
    track("succeed");
    keepAndFinish(transaction);
}

void InAppPurchaseManager::keepAndFinish(const std::shared_ptr<PaymentTransaction>& transaction) {
    if (!plat::UserDefaults::standardUserDefaults().synchronize()) {
        // Not finished: the store delivers it again (the player hears that saves fail).
        plat::logf("Cogs purchase %s is credited but cannot be saved; left unfinished",
                   transaction->transactionIdentifier.c_str());
        return;
    }
    finishTransaction(transaction, true);
}

bool InAppPurchaseManager::creditedOnRecord(const plat::Value& credits, const std::string& id) {
    if (!credits.is_object() || !credits.contains(id))
        return false;
    const plat::Value& credit = credits[id];
    return credit.is_object() && credit.contains(kCreditedField) && credit[kCreditedField].is_boolean() &&
           credit[kCreditedField].get<bool>();
}

int InAppPurchaseManager::balance() {
    return static_cast<int32_t>(
        plat::UserDefaults::standardUserDefaults().integerForKey(MenuViewController::kUpgradePointsKey));
}

// At start-up, before anything else changes the balance: a credit on record as under way was
// decided before the process stopped, and its effects may have come, so it is completed here
// without them: the saved balance holds it already (it starts from the recorded balance plus the
// Cogs), or the Cogs are added to the recorded balance it still shows. A balance that shows
// neither leaves the credit to be made again. Credits of transactions the store no longer holds
// are done with.
void InAppPurchaseManager::settleCredits() {
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    const plat::Value credits = defaults.dictionaryForKey(kCreditsKey);
    if (!credits.is_object())
        return;
    plat::Value kept = plat::Value::object();
    // While the store's list cannot be read just now, no credit is done with: a purchase it still
    // holds would come again with no record that it was credited.
    const auto listed = store_.transactions();
    const bool known = store_.transactionsKnown();
    for (auto entry = credits.begin(); entry != credits.end(); ++entry) {
        const std::string& id = entry.key();
        const plat::Value& credit = entry.value();
        if (known && std::none_of(listed.begin(), listed.end(),
                                  [&](const auto& t) { return t->transactionIdentifier == id; }))
            continue;
        if (creditedOnRecord(credits, id)) {
            kept[id] = credits[id];
            continue;
        }
        const auto number = [&](const char* field) -> std::optional<int64_t> {
            if (!credit.is_object() || !credit.contains(field) || !credit[field].is_number_integer())
                return std::nullopt;
            return credit[field].get<int64_t>();
        };
        const auto before = number(kBalanceField), cogs = number(kCogsField);
        if (!before || !cogs || *cogs <= 0)
            continue;
        const auto after = static_cast<int32_t>(*before + *cogs);
        if (balance() == static_cast<int32_t>(*before)) {
            defaults.setInteger(MenuViewController::kUpgradePointsKey, after);
            plat::logf(plat::LogLevel::Info,
                       "Cogs purchase %s: its credit of %lld Cogs, begun before the game "
                       "stopped, is completed",
                       id.c_str(), static_cast<long long>(*cogs));
        } else if (balance() != after) {
            continue;
        }
        kept[id] = plat::Value{{kBalanceField, *before}, {kCogsField, *cogs}, {kCreditedField, true}};
    }
    if (kept != credits)
        defaults.setObject(kCreditsKey, kept.empty() ? plat::Value() : kept);
}

void InAppPurchaseManager::failedTransaction(const std::shared_ptr<PaymentTransaction>& transaction) {
    const bool cancelled =
        transaction->error && transaction->error->code == PaymentTransaction::kErrorPaymentCancelled;
    if (cancelled) {
        store_.finishTransaction(transaction);
    } else {
        plat::Bundle& bundle = plat::Bundle::mainBundle();
        auto alert = std::make_shared<plat::ui::AlertView>(
            bundle.localizedString("ErrorTitle"),
            transaction->error ? transaction->error->localizedDescription() : std::string(), nullptr,
            bundle.localizedString("OKKey"));
        alert->show();
        finishTransaction(transaction, false);
    }
    track("fail");
}

int InAppPurchaseManager::amountFor(const std::string& productId) const {
    const int pack = packNumber(productId);
    if (!pack || !delegate_.updatePointsFromPurchase)
        return 0;
    const auto entry = static_cast<size_t>(pack - kFirstPack);
    if (entry >= GameGlobals.cogsProducts.size() || GameGlobals.cogsProducts[entry].productId != productId)
        return 0;
    const int cogs = leadingInteger(GameGlobals.cogsProducts[entry].descr);
    if (cogs <= 0) {
        plat::logf("Cogs pack '%s': its description '%s' starts with no amount", productId.c_str(),
                   GameGlobals.cogsProducts[entry].descr.c_str());
        return 0;
    }
    return cogs;
}

int InAppPurchaseManager::provideContent(const std::string& productId) {
    const int cogs = amountFor(productId);
    if (cogs > 0)
        delegate_.updatePointsFromPurchase(cogs);
    return cogs;
}

int InAppPurchaseManager::leadingInteger(const std::string& text) {
    size_t i = text.find_first_not_of(" \t\n");
    if (i == std::string::npos)
        return 0;
    const bool negative = text[i] == '-';
    if (text[i] == '-' || text[i] == '+')
        ++i;
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<long long>(value * 10 + (text[i] - '0'), std::numeric_limits<int>::max());
    return static_cast<int>(negative ? -value : value);
}

void InAppPurchaseManager::finishTransaction(const std::shared_ptr<PaymentTransaction>& transaction,
                                             bool wasSuccessful) {
    store_.finishTransaction(transaction);
    plat::Value info{{"transaction", transaction->transactionIdentifier}};
    plat::NotificationCenter::defaultCenter().post(
        wasSuccessful ? kTransactionSucceededNotification : kTransactionFailedNotification, this, info);
}

} // namespace menus
