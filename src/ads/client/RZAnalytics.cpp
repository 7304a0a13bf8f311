/*
 * Turns purchases, revenue, custom events, scores, balances and level progress into JSON-like
 * bodies and queues them as API requests that may be retried. The event methods validate their
 * input first and drop an incomplete event, and the network's answer is only logged. A second path
 * reports purchases by itself: once switched on, the payment observer hears of transactions from
 * the store, starts one product lookup for a new purchase, and the lookup's answer goes with the
 * receipt into the same purchase tracking. The shared tracker, the shared observer, the list of
 * open lookups and the receipt path each have their own mutex.
 */
#include "ads/client/RZAnalytics.h"

#include <cmath>
#include <ctime>

#include "ads/client/RZUtilities.h"
#include "ads/client/Roriziviva.h"
#include "ads/net/RZHTTPAPIRequest.h"
#include "ads/net/RZLog.h"
#include "ads/net/RZNetworkManager.h"
#include "ads/net/RZThreadingHelper.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Paths.h"

namespace ads {

namespace {

// Guards the slot below; shared() and purgeSharedInstance() hold it for their whole run.
std::mutex analyticsMutex;
// The pointer is allocated once and never freed, so it stays usable while other statics are
// destroyed at exit. The tracker it holds goes only when the slot is reset.
std::unique_ptr<RZAnalytics>& analyticsSlot() {
    static auto* slot = new std::unique_ptr<RZAnalytics>();
    return *slot;
}

// Single precision, as the server reads these numbers.
double single(double value) {
    // The round trip through float drops digits: 0.1 comes back as about 0.10000000149.
    return static_cast<double>(static_cast<float>(value));
}

} // namespace

// Returns null until the session has started, so callers must check the result. The session check
// runs with the mutex held and the mutex is not recursive, so nothing called from here may come
// back into shared().
RZAnalytics* RZAnalytics::shared() {
    std::lock_guard lock(analyticsMutex);
    auto& slot = analyticsSlot();
    if (!slot) {
        // Not made before the start, and not remembered as missing either: a call that came
        // too early must not switch the tracker off for the rest of the process.
        if (!Roriziviva::isSessionStarted()) {
            RZLogError("%s", kNotStartedLog);
            return nullptr;
        }
        slot.reset(new RZAnalytics());
    }
    return slot.get();
}

// Destroys the tracker, so a pointer obtained earlier from shared() must not be used after this. A
// later shared() builds a new one if the session is started.
void RZAnalytics::purgeSharedInstance() {
    std::lock_guard lock(analyticsMutex);
    analyticsSlot().reset();
}

// When encoding yields no value the result is an empty string, which the presence check in
// trackPurchase still counts as a receipt.
std::string RZAnalytics::encodeReceipt(const std::string& bytes) {
    return RZUtilities::base64Encode(bytes).value_or("");
}

// ---- purchases ---------------------------------------------------------------------------

void RZAnalytics::trackInAppPurchaseEvent(const Bytes& receipt, const std::optional<plat::Product>& product) {
    if (!RZCheckSessionStarted("+[RZAnalytics trackInAppPurchaseEvent:product:]"))
        return;
    auto* self = shared();
    if (!self)
        return;
    // A missing receipt stays missing instead of becoming an empty text, so trackPurchase refuses
    // it.
    const Str text = receipt ? Str(encodeReceipt(*receipt)) : std::nullopt;
    if (!product) {
        // Named, not temporaries: GCC's -O3 flow analysis misreads six empty temporaries.
        const Str none;
        // Without a product this call cannot pass the checks; it is made so that the refusal is
        // logged in the one place that does so.
        self->trackPurchase(text, none, none, std::nullopt, none, none);
        return;
    }
    self->trackPurchase(text, product->localizedTitle, product->localizedDescription, product->price,
                        product->currency, product->productIdentifier);
}

void RZAnalytics::trackInAppPurchaseEvent(const Bytes& receipt, const Str& title, const Str& description,
                                          std::optional<double> price, const Str& currency, const Str& productId) {
    if (!RZCheckSessionStarted("+[RZAnalytics trackInAppPurchaseEvent:productTitle:productDescription:productPrice:"
                               "productCurrency:productIdentifier:]"))
        return;
    if (auto* self = shared())
        self->trackPurchase(receipt ? Str(encodeReceipt(*receipt)) : std::nullopt, title, description, price,
                            currency, productId);
}

// The receipt is sent exactly as given, with no base64 step, unlike the overloads that take bytes.
void RZAnalytics::trackInAppPurchaseEventWithString(const Str& receipt, const Str& title, const Str& description,
                                                    std::optional<double> price, const Str& currency,
                                                    const Str& productId) {
    if (!RZCheckSessionStarted("+[RZAnalytics trackInAppPurchaseEventWithString:productTitle:productDescription:"
                               "productPrice:productCurrency:productIdentifier:]"))
        return;
    if (auto* self = shared())
        self->trackPurchase(receipt, title, description, price, currency, productId);
}

// All or nothing: one missing field drops the whole event with a log line. Only presence is
// checked, so empty strings and a price of 0 pass.
void RZAnalytics::trackPurchase(const Str& receipt, const Str& title, const Str& description,
                                std::optional<double> price, const Str& currency, const Str& productId) {
    // The order matters for the price: it is dereferenced for the NaN test only after it is known
    // to be present.
    if (!receipt || !title || !description || !price || std::isnan(*price) || !currency || !productId) {
        RZLogError("%s", kIAPInvalidLog);
        return;
    }
    plat::Value event = plat::Value::object();
    event["localized-title"] = *title;
    event["localized-description"] = *description;
    // The price keeps its double precision; amounts, scores and balances below go through single()
    // instead.
    event["price"] = *price;
    event["currency"] = *currency;
    event["productID"] = *productId;
    event["receipt"] = *receipt;
    sendTrackingRequest(kIAPPath, event, "iap");
}

// ---- other events ------------------------------------------------------------------------

RZAnalytics::Str RZAnalytics::miscRevenueGeneratingEventTypeToString(int32_t type) {
    // Type 2 gives "Activity_2"; 0, 4 or a negative number gives no name, and the caller then
    // sends nothing.
    if (type >= 1 && type <= 3)
        return "Activity_" + std::to_string(type);
    return std::nullopt;
}

RZAnalytics::Str RZAnalytics::customEventTypeToString(int32_t type) {
    if (type >= 1 && type <= 3)
        return "Custom_Event_" + std::to_string(type);
    return std::nullopt;
}

// The texts are checked before the type, so a missing currency or source is logged even with an
// unknown type, while an unknown type alone drops the event silently.
void RZAnalytics::trackMiscRevenueGeneratingEventOfType(int32_t type, double amount, const Str& currency,
                                                        const Str& source) {
    if (!currency || !source) {
        RZLogError("%s", kMiscRevenueInvalidLog);
        return;
    }
    const auto name = miscRevenueGeneratingEventTypeToString(type);
    if (!name)
        return;
    sendTrackingRequest(kMiscRevenuePath,
                        {{"type", *name}, {"amount", single(amount)}, {"currency", *currency}, {"source", *source}},
                        "misc-revenue");
}

// Follows the same order as the revenue event: a missing key is logged, an unknown type is dropped
// without a line. The index stays a 64-bit integer.
void RZAnalytics::trackCustomEventOfType(int32_t type, int64_t index, const Str& key) {
    if (!key) {
        RZLogError("%s", kCustomEventInvalidLog);
        return;
    }
    const auto name = customEventTypeToString(type);
    if (!name)
        return;
    sendTrackingRequest(kInGameEventPath, {{"type", *name}, {"index", index}, {"key", *key}}, "in-game-event");
}

void RZAnalytics::trackInGameScore(double score, int64_t index) {
    sendTrackingRequest(kGameScorePath, {{"score", single(score)}, {"index", index}}, "game-score");
}

void RZAnalytics::trackPlayerCurrencyBalance(double balance, const Str& currency, int64_t index) {
    if (!currency) {
        RZLogError("%s", kCurrencyInvalidLog);
        return;
    }
    sendTrackingRequest(kCurrencyPath, {{"balance", single(balance)}, {"in-game-currency", *currency}, {"index", index}},
                        "in-game-currency");
}

// Puts the event under the given key in the request body and queues it. The callbacks capture
// nothing, so the tracker may be purged before the answer arrives.
void RZAnalytics::sendTrackingRequest(const std::string& path, const plat::Value& event, const std::string& key) {
    auto request = RZHTTPAPIRequest::create(path);
    request->appendBodyArgumentKey(key, event);
    request->setShouldRetry(true);
    RZNetworkManager::shared().addAPIRequest(
        request,
        [](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&, const std::any&) {
            RZLogInfo("%s", kSentLog);
        },
        [](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&, const std::any&,
           const plat::Error& error) {
            // The error text is passed as an argument to the format, so a percent sign in it is
            // not read as a conversion.
            RZLogError(kFailedLog, RZLog::escapedExcerpt(error.localizedDescription()).c_str());
        });
}

// Builds its own request and never calls shared(), so it works without a tracker object. An event
// field of 0 counts as missing, whereas a main or sub level of 0 is accepted.
void RZAnalytics::trackLevelInfo(const Str& label, uint64_t eventField, uint64_t mainLevel, uint64_t subLevel,
                                 const Str& description) {
    if (!RZCheckSessionStarted("+[RZAnalytics trackLevelInfo:eventField:mainLevel:subLevel:description:]"))
        return;
    if (!label || !description || eventField == 0) {
        RZLogError("%s", kLevelInfoInvalidLog);
        return;
    }
    plat::Value info = plat::Value::object();
    info["event_label"] = *label;
    info["event_field"] = eventField;
    info["main_level"] = mainLevel;
    info["sub_level"] = subLevel;
    info["description"] = *description;
    // Whole seconds in 64 bits: past 2038 too.
    info["timestamp"] = static_cast<int64_t>(std::floor(plat::Clock::wallTime()));
    info["data_type"] = "level_info";
    auto request = RZHTTPAPIRequest::create(kLevelInfoPath);
    // The body carries an array even for a single entry: track_info holds one object with the
    // fields set above.
    request->appendBodyArgumentKey("track_info", plat::Value::array({info}));
    request->setShouldRetry(true);
    RZNetworkManager::shared().addAPIRequest(
        request,
        [](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&, const std::any&) {
            RZLogInfo("%s", kLevelInfoSentLog);
        },
        [](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&, const std::any&,
           const plat::Error& error) {
            RZLogError(kLevelInfoFailedLog, RZLog::escapedExcerpt(error.localizedDescription()).c_str());
        });
}

// Stands for a level without a sub level, sent as 0; the session and field checks happen in the
// longer overload.
void RZAnalytics::trackLevelInfo(const Str& label, uint64_t eventField, uint64_t mainLevel, const Str& description) {
    trackLevelInfo(label, eventField, mainLevel, 0, description);
}

// ---- the payment observer ----------------------------------------------------------------

namespace {

// One store lookup of a purchased product, alive until the store answers.
class RZPaymentProductRequestor : public plat::ProductsRequestDelegate,
                                  public std::enable_shared_from_this<RZPaymentProductRequestor> {
public:
    explicit RZPaymentProductRequestor(std::shared_ptr<plat::PaymentTransaction> transaction)
        : transaction_(std::move(transaction)) {}

    void resolveProducts();
    void didReceiveResponse(const std::vector<plat::Product>& products,
                            const std::vector<std::string>& invalidProductIdentifiers) override;
    // A failed lookup ends without any purchase report.
    void didFailWithError(const plat::Error&) override { leave(); }

    // Guards the list of open lookups, which is what keeps the requestors alive.
    static std::mutex& listMutex() {
        static auto* m = new std::mutex();
        return *m;
    }
    static std::vector<std::shared_ptr<RZPaymentProductRequestor>>& list() {
        static auto* l = new std::vector<std::shared_ptr<RZPaymentProductRequestor>>();
        return *l;
    }

private:
    // Once the answer is handled nothing needs this requestor any more.
    void leave() {
        // The erase may drop the last owner of this object, so a caller that goes on afterwards
        // must hold its own pointer, as didReceiveResponse does.
        std::lock_guard lock(listMutex());
        auto& all = list();
        std::erase_if(all, [this](const auto& r) { return r.get() == this; });
    }
    std::shared_ptr<plat::PaymentTransaction> transaction_;
};

void RZPaymentProductRequestor::resolveProducts() {
    {
        // Joins the list before the request starts, because the store is handed only a weak
        // pointer. The lock ends with this block, since an answer arriving during the call below
        // would need the same mutex in leave().
        std::lock_guard lock(listMutex());
        list().push_back(shared_from_this());
    }
    plat::Store::defaultStore().startProductsRequest({transaction_->productIdentifier}, weak_from_this());
}

void RZPaymentProductRequestor::didReceiveResponse(const std::vector<plat::Product>& products,
                                                   const std::vector<std::string>& invalidProductIdentifiers) {
    // Keeps this object alive through the rest of the method once leave() has taken it off the
    // list.
    auto keep = shared_from_this();
    leave();
    // One identifier was asked for, so one entry is expected in the two lists together. Any other
    // total is only noted and handling goes on.
    if (products.size() + invalidProductIdentifiers.size() != 1)
        RZLogVerbose("%s", RZIAPPaymentObserver::kOneProductLog);
    // If the identifier was rejected, products is empty and the purchase goes on without a
    // product, which trackPurchase then refuses with its log line.
    const std::optional<plat::Product> product =
        products.empty() ? std::nullopt : std::optional<plat::Product>(products.front());
    RZAnalytics::trackInAppPurchaseEvent(RZIAPPaymentObserver::storeReceipt(), product);
}

std::mutex observerMutex;
std::shared_ptr<RZIAPPaymentObserver>& observerSlot() {
    static auto* slot = new std::shared_ptr<RZIAPPaymentObserver>();
    return *slot;
}

} // namespace

// The observer must be owned by a shared_ptr, because starting and stopping use weak_from_this and
// shared_from_this.
std::shared_ptr<RZIAPPaymentObserver> RZIAPPaymentObserver::sharedPointer() {
    std::lock_guard lock(observerMutex);
    auto& slot = observerSlot();
    if (!slot)
        slot = std::make_shared<RZIAPPaymentObserver>();
    return slot;
}

// The reference is good only while the slot owns the observer, that is until resetForTesting;
// sharedPointer() gives a caller its own hold.
RZIAPPaymentObserver& RZIAPPaymentObserver::sharedPaymentObserver() {
    return *sharedPointer();
}

void RZIAPPaymentObserver::resetForTesting() {
    std::shared_ptr<RZIAPPaymentObserver> old;
    {
        // Only the move happens under the lock; the stop below runs after it is released.
        std::lock_guard lock(observerMutex);
        old = std::move(observerSlot());
    }
    if (old)
        old->stopObservingTransactions();
    std::lock_guard lock(RZPaymentProductRequestor::listMutex());
    RZPaymentProductRequestor::list().clear();
}

void RZIAPPaymentObserver::setCodePreference(bool on) {
    // Set for either value, so a choice made in code outranks the configuration from here on:
    // after setCodePreference(false), setConfigPreference(true) changes nothing.
    codeSetValue_ = true;
    RZLogInfo("%s", on ? kCodeOnLog : kCodeOffLog);
    on ? startObservingTransactions() : stopObservingTransactions();
}

void RZIAPPaymentObserver::setConfigPreference(bool on) {
    if (codeSetValue_.load())
        return;
    RZLogInfo("%s", on ? kConfigOnLog : kConfigOffLog);
    on ? startObservingTransactions() : stopObservingTransactions();
}

void RZIAPPaymentObserver::startObservingTransactions() {
    std::lock_guard lock(mutex_);
    // The exchange makes a repeated start a no-op, so the store is not asked to add the observer a
    // second time.
    if (observing_.exchange(true))
        return;
    // The store lives on the main thread; the switch may be thrown from anywhere.
    std::weak_ptr<RZIAPPaymentObserver> weak = weak_from_this();
    // The flag is read again when the block runs: if a stop came first, nothing is added. The weak
    // pointer lets the observer go away before then.
    RZThreadingHelper::executeBlockOnMainThread([weak] {
        auto self = weak.lock();
        if (self && self->observing_.load())
            plat::Store::defaultStore().addTransactionObserver(self);
    });
}

void RZIAPPaymentObserver::stopObservingTransactions() {
    std::lock_guard lock(mutex_);
    if (!observing_.exchange(false))
        return;
    const RZIAPPaymentObserver* self = this;
    // Keeps the observer until the store has let it go.
    RZThreadingHelper::executeBlockOnMainThread([self, keep = shared_from_this()] {
        // A start that came after this stop has set the flag again, and the registration is then
        // left in place.
        if (!keep->observing_.load())
            plat::Store::defaultStore().removeTransactionObserver(self);
    });
}

// Null entries and transactions in any state but Purchased are passed over.
void RZIAPPaymentObserver::updatedTransactions(
    const std::vector<std::shared_ptr<plat::PaymentTransaction>>& transactions) {
    for (const auto& transaction : transactions)
        if (transaction && transaction->state == plat::PaymentTransaction::State::Purchased)
            handleTransaction(transaction);
}

// The identifier is recorded before the lookup begins, so a second notice of the same one stops
// here even if the lookup failed. A transaction with an empty identifier cannot be matched and is
// handled each time.
void RZIAPPaymentObserver::handleTransaction(const std::shared_ptr<plat::PaymentTransaction>& transaction) {
    // The store tells again of purchases the host has not finished yet: one report each.
    if (!transaction->transactionIdentifier.empty() && !reported_.insert(transaction->transactionIdentifier).second)
        return;
    // The temporary pointer ends with this statement; the list entry made in resolveProducts
    // carries the requestor on.
    std::make_shared<RZPaymentProductRequestor>(transaction)->resolveProducts();
}

// Counts the lookups still waiting for the store's answer.
size_t RZIAPPaymentObserver::pendingRequestors() {
    std::lock_guard lock(RZPaymentProductRequestor::listMutex());
    return RZPaymentProductRequestor::list().size();
}

namespace {
std::mutex receiptMutex;
// Far beyond any receipt: a larger file is damage, not read into memory.
constexpr size_t kMaxReceiptBytes = size_t(16) << 20;
std::optional<std::string>& receiptPath() {
    static auto* path = new std::optional<std::string>();
    return *path;
}
} // namespace

// Replaces the place the receipt is read from; no value or an empty string returns to the bundle's
// own resource.
void RZIAPPaymentObserver::setReceiptPath(std::optional<std::string> path) {
    std::lock_guard lock(receiptMutex);
    receiptPath() = std::move(path);
}

// Reads the file afresh on every call. No path, a failed read and an empty file all give no value,
// and a purchase report without a receipt is refused. The size limit passed to the read is 16 <<
// 20, or 16,777,216 bytes.
std::optional<std::string> RZIAPPaymentObserver::storeReceipt() {
    std::string path;
    {
        // The path is copied under the lock so that the file is read without holding it.
        std::lock_guard lock(receiptMutex);
        path = receiptPath().value_or("");
    }
    if (path.empty())
        path = plat::Bundle::mainBundle().pathForResource(kReceiptResource, "");
    if (path.empty())
        return std::nullopt;
    // Never a stream's plain open: a FIFO in the receipt's place would hold the caller for ever.
    std::string bytes;
    if (!plat::Paths::readFile(path, bytes, nullptr, kMaxReceiptBytes) || bytes.empty())
        return std::nullopt;
    return bytes;
}

} // namespace ads
