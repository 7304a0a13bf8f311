#pragma once
// In-app purchases recorded as the event "Reduvo.purchase" with the purchase's details and a
// transaction record carrying the application's receipt. Automatic reporting observes the
// store's payment queue; otherwise the game hands transactions in. For each one the receipt is
// read, the store asked for the product, and the event recorded through the session controller.
// All recording work runs on the manager's own serial queue; the store is reached on the main
// thread. A product request that fails answers status 0 and is released.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Store.h"

namespace plat {
class DispatchQueue;
}

namespace analytics {

class ReduvoTransaction;

class ReduvoRecordTransactionRequest : public plat::ProductsRequestDelegate,
                                       public std::enable_shared_from_this<ReduvoRecordTransactionRequest> {
public:
    using Callback = std::function<void(ReduvoRecordTransactionRequest&, std::shared_ptr<ReduvoTransaction>)>;

    ReduvoRecordTransactionRequest(std::string receiptData,
                                   std::shared_ptr<plat::PaymentTransaction> transaction,
                                   std::optional<double> sessionStartTime, Callback callback);
    void start(); // the product lookup, on the main thread
    void didReceiveResponse(const std::vector<plat::Product>& products,
                            const std::vector<std::string>& invalidProductIdentifiers) override;
    void didFailWithError(const plat::Error& error) override;

    const std::shared_ptr<plat::PaymentTransaction>& appleTransaction() const { return appleTransaction_; }

private:
    void finish(std::shared_ptr<ReduvoTransaction> transaction);

    std::string receiptData_;
    std::shared_ptr<plat::PaymentTransaction> appleTransaction_;
    std::optional<double> sessionStartTime_;
    Callback reduvoTransactionCallback_;
    bool answered_ = false;
};

class ReduvoRecordTransactionRequestManager
    : public plat::PaymentTransactionObserver,
      public std::enable_shared_from_this<ReduvoRecordTransactionRequestManager> {
public:
    static constexpr const char* kPurchaseEvent = "Reduvo.purchase";
    using StatusCallback = std::function<void(int32_t status)>;

    static ReduvoRecordTransactionRequestManager& sharedInstance();
    ReduvoRecordTransactionRequestManager();
    ~ReduvoRecordTransactionRequestManager() override;

    void setIAPReportingEnabled(bool enabled);
    bool isObserverRegistered() const;
    void recordTransaction(std::shared_ptr<plat::PaymentTransaction> transaction,
                           StatusCallback statusCallback);
    void doRecordTransaction(std::shared_ptr<plat::PaymentTransaction> transaction,
                             StatusCallback statusCallback);
    void
    updatedTransactions(const std::vector<std::shared_ptr<plat::PaymentTransaction>>& transactions) override;

    // The event's seven parameters.
    static std::shared_ptr<const plat::Value> parameters(const ReduvoTransaction& transaction);
    plat::DispatchQueue& queue() { return *sessionResourceAccessQueue_; }
    size_t pendingRequests(); // waits for the queue

private:
    std::unique_ptr<plat::DispatchQueue> sessionResourceAccessQueue_;
    std::vector<std::shared_ptr<ReduvoRecordTransactionRequest>> transactionRequests_; // on the queue
    std::atomic<bool> isObserverRegistered_{false};
};

} // namespace analytics
