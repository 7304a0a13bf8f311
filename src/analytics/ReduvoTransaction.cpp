/*
 * Describes a purchase as text and converts it to and from a keyed archive. The state is stored as
 * a plain integer and becomes a name only in the description. Optional texts that are unset are
 * left out of the archive and printed as "(null)".
 */
#include "analytics/ReduvoTransaction.h"

#include <cstdint>
#include <cstdio>
#include <limits>

#include "analytics/RecordCoding.h"
#include "platform/KeyedArchiver.h"
#include "platform/Value.h"

namespace analytics {
namespace {

// Both snprintf calls in description() must pass arguments in exactly this order and type.
constexpr const char* kDescriptionFormat =
    "{ fl.Price = %s , fl.Quantity = %lld, fl.ProductID = %s , fl.Currency = %s , fl.ProductName = %s "
    ",fl.TransactionIdentifier = %s , fl.Result = %s }";

// The pointer belongs to text, which must outlive its use; description() therefore keeps the
// result name in a local.
const char* orNull(const std::optional<std::string>& text) {
    return text ? text->c_str() : "(null)";
}

void encodeText(plat::Value& archive, const char* key, const std::optional<std::string>& text) {
    if (text)
        archive[key] = *text;
}

} // namespace

// The position in this list is the state's number, so reordering it would rename stored states.
const std::vector<std::string>& ReduvoTransaction::transactionResultArrayInstance() {
    static const std::vector<std::string> names{"Purchasing", "Success", "Failure", "Restored", "Deferred"};
    return names;
}

// States 0 to 4 have names, so 3 gives "Restored"; -1 or 5 gives nullopt.
std::optional<std::string> ReduvoTransaction::transactionEventEnumToString(int64_t state) {
    const auto& names = transactionResultArrayInstance();
    if (state < 0 || state >= static_cast<int64_t>(names.size()))
        return std::nullopt;
    return names[static_cast<size_t>(state)];
}

// Formats into the stack buffer first. A length of 511 still fits with its terminator; 512 or more
// is formatted again into a string of the exact size.
std::string ReduvoTransaction::description() const {
    const std::optional<std::string> result = transactionEventEnumToString(transactionState_);
    char stack[512];
    const int n = std::snprintf(stack, sizeof stack, kDescriptionFormat, orNull(price_),
                                static_cast<long long>(quanity_), orNull(productId_), orNull(currency_),
                                orNull(productName_), orNull(transactionId_), orNull(result));
    if (n < 0)
        return {};
    if (static_cast<size_t>(n) < sizeof stack)
        return std::string(stack, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n), '\0');
    // The extra byte is the string's own terminator, which snprintf overwrites with another zero.
    std::snprintf(out.data(), out.size() + 1, kDescriptionFormat, orNull(price_),
                  static_cast<long long>(quanity_), orNull(productId_), orNull(currency_),
                  orNull(productName_), orNull(transactionId_), orNull(result));
    return out;
}

plat::Value ReduvoTransaction::encodeWithCoder() const {
    plat::Value archive{{plat::kClassTag, kClassName}};
    encodeText(archive, "transactionId", transactionId_);
    encodeText(archive, "productId", productId_);
    archive["quanity"] = quanity_;
    encodeText(archive, "price", price_);
    encodeText(archive, "currency", currency_);
    encodeText(archive, "productName", productName_);
    if (receiptData_)
        archive["receiptData"] = plat::makeData(receiptData_->data(), receiptData_->size());
    archive["transactionState"] = transactionState_;
    return archive;
}

// The two integers are always written by encodeWithCoder, so they alone are read with true; the
// texts and the receipt may be absent. The fallback to 0 does not hide a failure, since in.ok()
// decides the result.
std::shared_ptr<ReduvoTransaction> ReduvoTransaction::initWithCoder(const plat::Value& archive,
                                                                    plat::Error* error) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    coding::Reader in(archive, kClassName, error);
    auto t = std::make_shared<ReduvoTransaction>();
    t->transactionId_ = in.string("transactionId", false);
    t->productId_ = in.string("productId", false);
    t->quanity_ = in.integer("quanity", true, kMin, kMax).value_or(0);
    t->price_ = in.string("price", false);
    t->currency_ = in.string("currency", false);
    t->productName_ = in.string("productName", false);
    t->receiptData_ = in.data("receiptData", false);
    t->transactionState_ = in.integer("transactionState", true, kMin, kMax).value_or(0);
    return in.ok() ? t : nullptr;
}

} // namespace analytics
