/*
 * Turns store transactions into recorded purchase events. Each one enters through
 * updatedTransactions or recordTransaction, moves to the manager's queue, where the receipt is
 * read and a request object made, then to the main queue for the product lookup. The answer comes
 * back to the manager's queue, which records the event, reports a status and drops the request.
 * The list of open requests is touched only on that queue, and its strong references keep requests
 * alive, since the blocks and the store are handed weak pointers.
 */
#include "analytics/ReduvoRecordTransactionRequestManager.h"

#include <algorithm>

#include "analytics/ReduvoGamingFormatter.h"
#include "analytics/ReduvoImpl.h"
#include "analytics/ReduvoSession.h"
#include "analytics/ReduvoTransaction.h"
#include "analytics/ReduvoUtil.h"
#include "platform/DispatchQueue.h"
#include "platform/Plist.h"
#include "platform/Value.h"

namespace analytics {

namespace {

// These numbers are written into the transaction record and also decide in updatedTransactions
// what is recorded: 0 is merely logged, 1 and 2 go on. A value outside the named states counts as
// 0.
int64_t stateOf(const plat::PaymentTransaction& t) {
    switch (t.state) {
    case plat::PaymentTransaction::State::Purchasing:
        return 0;
    case plat::PaymentTransaction::State::Purchased:
        return 1;
    case plat::PaymentTransaction::State::Failed:
        return 2;
    }
    return 0;
}

// For the log line only. Not OpenSSL's encoder: calling into libcrypto from here changed how the
// game's libraries are bound and made the leak checker's end-of-run thread walk crash.
std::string base64(const std::string& bytes) {
    // Three bytes make four digits and a short last group is padded. "Hi" has n = 2 and v =
    // 0x486900, whose six-bit pieces 18, 6 and 36 give "SGk"; k = 3 exceeds n, so "=" ends it.
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        // Through uint8_t first: where char is signed, a byte of 0x80 or more would otherwise set
        // all the bits above its own.
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (n > 1)
            v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (n > 2)
            v |= uint8_t(bytes[i + 2]);
        for (size_t k = 0; k < 4; ++k)
            out += k <= n ? kDigits[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// One transaction's product lookup

ReduvoRecordTransactionRequest::ReduvoRecordTransactionRequest(
    std::string receiptData, std::shared_ptr<plat::PaymentTransaction> transaction,
    std::optional<double> sessionStartTime, Callback callback)
    : receiptData_(std::move(receiptData)), appleTransaction_(std::move(transaction)),
      sessionStartTime_(sessionStartTime), reduvoTransactionCallback_(std::move(callback)) {}

void ReduvoRecordTransactionRequest::start() {
    std::weak_ptr<ReduvoRecordTransactionRequest> self = weak_from_this();
    const std::string product = appleTransaction_->productIdentifier;
    // The block holds the request weakly, so the owner must keep it in a list until it has
    // answered; a request released before the main queue gets here is never looked up.
    plat::DispatchQueue::main().async([self, product] {
        if (auto request = self.lock())
            plat::Store::defaultStore().startProductsRequest({product}, self);
    });
}

void ReduvoRecordTransactionRequest::didReceiveResponse(const std::vector<plat::Product>& products,
                                                        const std::vector<std::string>&) {
    // One identifier was asked for, so anything but one product, such as an empty list for an
    // unknown identifier, ends the request without a transaction and thus with status 0.
    if (products.size() != 1) {
        finish(nullptr);
        return;
    }
    const plat::Product& product = products.front();
    auto t = std::make_shared<ReduvoTransaction>();
    t->setProductId(product.productIdentifier);
    t->setTransactionId(appleTransaction_->transactionIdentifier);
    t->setQuanity(appleTransaction_->quantity);
    t->setProductName(product.localizedTitle);
    // The product's own currency; the price is written as in en_US whatever the currency.
    t->setCurrency(product.currency);
    t->setReceiptData(receiptData_);
    t->setPrice(ReduvoGamingFormatter::format(product.price, true));
    // Read from the shared transaction when the products arrive, not when the request was made, so
    // a state changed in between is the one recorded.
    t->setTransactionState(stateOf(*appleTransaction_));
    finish(std::move(t));
}

void ReduvoRecordTransactionRequest::didFailWithError(const plat::Error& error) {
    // Answered too: the caller hears 0 and the request is released.
    ReduvoUtil::log(2, "Reduvo: product request failed: %s", error.localizedDescription().c_str());
    finish(nullptr);
}

void ReduvoRecordTransactionRequest::finish(std::shared_ptr<ReduvoTransaction> transaction) {
    // The callback runs at most once. The flag is set before the call, so an answer arriving from
    // inside the callback is dropped as well.
    if (answered_)
        return;
    answered_ = true;
    if (reduvoTransactionCallback_)
        reduvoTransactionCallback_(*this, std::move(transaction));
}

// ---------------------------------------------------------------------------------------------
// The manager

ReduvoRecordTransactionRequestManager& ReduvoRecordTransactionRequestManager::sharedInstance() {
    // Never destroyed: the store holds it weakly and its queue may still run at exit.
    static auto* manager = new std::shared_ptr<ReduvoRecordTransactionRequestManager>(
        std::make_shared<ReduvoRecordTransactionRequestManager>());
    return **manager;
}

// An instance has to be owned by a shared_ptr: the queued blocks reach it through weak_from_this,
// which is empty otherwise, and they would then return without doing anything.
ReduvoRecordTransactionRequestManager::ReduvoRecordTransactionRequestManager()
    : sessionResourceAccessQueue_(std::make_unique<plat::DispatchQueue>("net.reduvo.agent.transactions")) {}

// Defined here because the header only declares DispatchQueue, and unique_ptr needs the complete
// type to delete it.
ReduvoRecordTransactionRequestManager::~ReduvoRecordTransactionRequestManager() = default;

bool ReduvoRecordTransactionRequestManager::isObserverRegistered() const {
    return isObserverRegistered_;
}

void ReduvoRecordTransactionRequestManager::setIAPReportingEnabled(bool enabled) {
    // Switching on twice queues nothing the second time. Switching off always queues a removal.
    if (enabled && isObserverRegistered_.exchange(true))
        return;
    if (!enabled)
        isObserverRegistered_ = false;
    // The store is the main thread's.
    std::weak_ptr<ReduvoRecordTransactionRequestManager> self = weak_from_this();
    plat::DispatchQueue::main().async([self, enabled] {
        auto manager = self.lock();
        if (!manager)
            return;
        auto& store = plat::Store::defaultStore();
        // Removing first keeps the observer from being added twice when on, off and on again are
        // queued in a row.
        store.removeTransactionObserver(manager.get());
        // The flag is read again because it may have changed since the block was queued: on
        // followed quickly by off finds it false here and adds nothing.
        if (enabled && manager->isObserverRegistered_)
            store.addTransactionObserver(self);
    });
}

void ReduvoRecordTransactionRequestManager::recordTransaction(
    std::shared_ptr<plat::PaymentTransaction> transaction, StatusCallback statusCallback) {
    // With the observer in place the same purchase also arrives through updatedTransactions and
    // would be recorded twice. The status callback is not called on this path.
    if (isObserverRegistered_) {
        ReduvoUtil::log(2, "Skip logging transaction as AutoTracking is enabled: %d", 1);
        return;
    }
    doRecordTransaction(std::move(transaction), std::move(statusCallback));
}

void ReduvoRecordTransactionRequestManager::updatedTransactions(
    const std::vector<std::shared_ptr<plat::PaymentTransaction>>& transactions) {
    for (const auto& t : transactions) {
        const int64_t state = stateOf(*t);
        if (state == 1 || state == 2 || state == 3)
            doRecordTransaction(t, [](int32_t status) { ReduvoUtil::log(2, "%d", status); });
        else
            ReduvoUtil::log(2, "Not a failure nor a success! => %ld", long(state));
    }
}

std::shared_ptr<const plat::Value>
ReduvoRecordTransactionRequestManager::parameters(const ReduvoTransaction& t) {
    // The store's texts, kept as the session's archive can hold them.
    auto text = [](const std::optional<std::string>& v) {
        // A missing text becomes a null value rather than a missing key, so the event has the same
        // keys for every purchase.
        return v ? plat::Value(plat::Plist::validText(*v)) : plat::Value(nullptr);
    };
    return std::make_shared<const plat::Value>(plat::Value{
        {"fl.Price", text(t.price())},
        {"fl.Quantity", t.quanity()},
        {"fl.ProductID", text(t.productId())},
        {"fl.Currency", text(t.currency())},
        {"fl.ProductName", text(t.productName())},
        {"fl.TransactionIdentifier", text(t.transactionId())},
        {"fl.Result", text(ReduvoTransaction::transactionEventEnumToString(t.transactionState()))}});
}

// May be called from any thread, as the work is queued. A null transaction is ignored without a
// status.
void ReduvoRecordTransactionRequestManager::doRecordTransaction(
    std::shared_ptr<plat::PaymentTransaction> transaction, StatusCallback statusCallback) {
    if (!transaction)
        return;
    std::weak_ptr<ReduvoRecordTransactionRequestManager> self = weak_from_this();
    sessionResourceAccessQueue_->async([self, transaction, statusCallback] {
        auto manager = self.lock();
        if (!manager)
            return;
        auto receipt = plat::Store::receiptData();
        // The level is checked here so that the receipt is not encoded when the line would not be
        // logged.
        if (receipt && ReduvoUtil::logLevel() >= 2)
            ReduvoUtil::log(2, "Receipt(Base64) = %s", base64(*receipt).c_str());
        // Without a receipt no product is looked up and no event recorded; the caller hears 0 at
        // once.
        if (!receipt) {
            if (statusCallback)
                statusCallback(0);
            return;
        }
        auto done = [self, statusCallback](ReduvoRecordTransactionRequest& request,
                                           std::shared_ptr<ReduvoTransaction> recorded) {
            // Takes shared ownership, so the request outlives its removal from the list until this
            // block is done.
            auto finished = request.shared_from_this();
            auto manager = self.lock();
            if (!manager)
                return;
            // The answer comes in on the store's side, while recording and the request list belong
            // to the manager's queue.
            manager->queue().async([self, statusCallback, finished, recorded] {
                auto manager = self.lock();
                if (!manager)
                    return;
                int32_t status = 0;
                if (recorded) {
                    auto params = parameters(*recorded);
                    const int32_t eventStatus =
                        ReduvoImpl::instance()->recordEvent(kPurchaseEvent, params.get(), false, recorded);
                    ReduvoUtil::log(2, "Transaction = %s", recorded->description().c_str());
                    // The caller hears 1 when the event was recorded or cached, 2 when the session
                    // had no room for its name or the event itself, and 0 otherwise, including
                    // when the lookup gave no transaction.
                    status = eventStatus == ReduvoSession::Recorded || eventStatus == ReduvoSession::Cached
                                 ? 1
                             : eventStatus == ReduvoSession::NamesExhausted ||
                                     eventStatus == ReduvoSession::LogFull
                                 ? 2
                                 : 0;
                }
                if (statusCallback)
                    statusCallback(status);
                auto& requests = manager->transactionRequests_;
                // Compares pointers, so two requests for the same transaction are removed
                // separately.
                std::erase(requests, finished);
            });
        };
        auto request = std::make_shared<ReduvoRecordTransactionRequest>(
            *receipt, transaction,
            ReduvoImpl::instance()->hasSession() ? ReduvoImpl::instance()->startTime() : std::nullopt,
            std::move(done));
        // Listed before it starts: start() captures only a weak pointer, and the local one is gone
        // when this block ends.
        manager->transactionRequests_.push_back(request);
        request->start();
    });
}

// Not to be called on the manager's queue, and so not from a status callback: the serial queue
// would wait for itself.
size_t ReduvoRecordTransactionRequestManager::pendingRequests() {
    size_t n = 0;
    sessionResourceAccessQueue_->sync([&] { n = transactionRequests_.size(); });
    return n;
}

} // namespace analytics
