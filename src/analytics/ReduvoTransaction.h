#pragma once
// One in-app purchase as the analytics client reports it: the store's identifiers, quantity,
// formatted price, currency, product title, the application's receipt and the transaction's
// state. It makes the event it is attached to a revenue event and is archived with it. Plain
// values, filled through the setters; no lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ValueFwd.h"

namespace plat {
struct Error;
}

namespace analytics {

class ReduvoTransaction {
public:
    static constexpr const char* kClassName = "ReduvoTransaction";

    // "Purchasing", "Success", "Failure", "Restored", "Deferred", indexed by state.
    static const std::vector<std::string>& transactionResultArrayInstance();
    static std::optional<std::string> transactionEventEnumToString(int64_t state); // nullopt outside 0-4

    const std::optional<std::string>& transactionId() const { return transactionId_; }
    void setTransactionId(std::optional<std::string> v) { transactionId_ = std::move(v); }
    const std::optional<std::string>& productId() const { return productId_; }
    void setProductId(std::optional<std::string> v) { productId_ = std::move(v); }
    int64_t quanity() const { return quanity_; }
    void setQuanity(int64_t v) { quanity_ = v; }
    const std::optional<std::string>& price() const { return price_; }
    void setPrice(std::optional<std::string> v) { price_ = std::move(v); }
    const std::optional<std::string>& currency() const { return currency_; }
    void setCurrency(std::optional<std::string> v) { currency_ = std::move(v); }
    const std::optional<std::string>& productName() const { return productName_; }
    void setProductName(std::optional<std::string> v) { productName_ = std::move(v); }
    const std::optional<std::string>& receiptData() const { return receiptData_; } // bytes
    void setReceiptData(std::optional<std::string> v) { receiptData_ = std::move(v); }
    int64_t transactionState() const { return transactionState_; }
    void setTransactionState(int64_t v) { transactionState_ = v; }

    // Everything but the receipt, for the log; a missing value reads "(null)".
    std::string description() const;

    plat::Value encodeWithCoder() const;
    // nullptr and *error for a damaged archive: never a half-filled record.
    static std::shared_ptr<ReduvoTransaction> initWithCoder(const plat::Value& archive,
                                                            plat::Error* error = nullptr);

    bool operator==(const ReduvoTransaction&) const = default;

private:
    std::optional<std::string> transactionId_;
    std::optional<std::string> productId_;
    int64_t quanity_ = 0;
    std::optional<std::string> price_;
    std::optional<std::string> currency_;
    std::optional<std::string> productName_;
    std::optional<std::string> receiptData_;
    int64_t transactionState_ = 0;
};

} // namespace analytics
