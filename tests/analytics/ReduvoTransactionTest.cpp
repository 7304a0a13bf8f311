/*
 * Checks that a transaction record survives encoding, archiving to bytes and decoding, that its
 * state names and description come out exactly, and that a damaged archive is refused. The tests
 * share one fully set record from filled(). The round trip goes through real archive bytes, while
 * the damage test alters the encoded value directly and hands it straight to the decoder.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "analytics/ReduvoTransaction.h"
#include "platform/Error.h"
#include "platform/KeyedArchiver.h"
#include "platform/Value.h"

namespace analytics {
namespace {

// The expected description below spells out these values, so changing one here means changing that
// text too.
ReduvoTransaction filled() {
    ReduvoTransaction t;
    t.setTransactionId("1000000123");
    t.setProductId("pingpong.coins");
    t.setQuanity(3);
    t.setPrice("1,99 €");
    t.setCurrency("EUR");
    t.setProductName("Coins");
    std::string receipt;
    // Each byte value from 0 to 255 occurs once, so a receipt cut at a NUL or altered as text
    // would fail the comparison after the round trip.
    for (int i = 0; i < 256; ++i)
        receipt.push_back(static_cast<char>(i));
    t.setReceiptData(receipt);
    t.setTransactionState(4);
    return t;
}

TEST(ReduvoTransactionTest, StateNames) {
    EXPECT_EQ(ReduvoTransaction::transactionEventEnumToString(0), "Purchasing");
    EXPECT_EQ(ReduvoTransaction::transactionEventEnumToString(1), "Success");
    EXPECT_EQ(ReduvoTransaction::transactionEventEnumToString(2), "Failure");
    EXPECT_EQ(ReduvoTransaction::transactionEventEnumToString(3), "Restored");
    EXPECT_EQ(ReduvoTransaction::transactionEventEnumToString(4), "Deferred");
    // Numbers outside 0 to 4 yield an empty result, which the description prints as (null).
    EXPECT_FALSE(ReduvoTransaction::transactionEventEnumToString(5));
    EXPECT_FALSE(ReduvoTransaction::transactionEventEnumToString(-1));
    // Equal addresses show that both calls return the same array, not a fresh copy.
    EXPECT_EQ(&ReduvoTransaction::transactionResultArrayInstance(),
              &ReduvoTransaction::transactionResultArrayInstance());
}

TEST(ReduvoTransactionTest, RoundTripKeepsAllEightValuesAndTheReceiptByteForByte) {
    const ReduvoTransaction t = filled();
    const plat::Value archive = t.encodeWithCoder();
    const auto bytes = plat::KeyedArchiver::archivedData(archive);
    // A fatal check, because the result is dereferenced on the next line.
    ASSERT_TRUE(bytes);
    const auto read = plat::KeyedUnarchiver::unarchiveObjectWithData(*bytes);
    ASSERT_TRUE(read);
    plat::Error error;
    const auto back = ReduvoTransaction::initWithCoder(*read, &error);
    ASSERT_TRUE(back) << error.localizedDescription();
    EXPECT_EQ(*back, t);
    EXPECT_EQ(back->receiptData()->size(), 256u);
    // The archive's keys, as earlier agents wrote them.
    for (const char* key : {"transactionId", "productId", "quanity", "price", "currency", "productName",
                            "receiptData", "transactionState"})
        EXPECT_TRUE(read->contains(key)) << key;
}

TEST(ReduvoTransactionTest, DescriptionLeavesOutTheReceiptAndNamesMissingValues) {
    EXPECT_EQ(filled().description(),
              "{ fl.Price = 1,99 € , fl.Quantity = 3, fl.ProductID = pingpong.coins , "
              "fl.Currency = EUR , fl.ProductName = Coins ,fl.TransactionIdentifier = "
              "1000000123 , fl.Result = Deferred }");
    ReduvoTransaction empty;
    // State 9 has no name, so fl.Result becomes (null) just like the unset strings, while the
    // unset quantity prints as 0.
    empty.setTransactionState(9);
    EXPECT_EQ(empty.description(),
              "{ fl.Price = (null) , fl.Quantity = 0, fl.ProductID = (null) , fl.Currency = "
              "(null) , fl.ProductName = (null) ,fl.TransactionIdentifier = (null) , "
              "fl.Result = (null) }");
}

TEST(ReduvoTransactionTest, ADamagedArchiveGivesAnErrorNeverAHalfRecord) {
    const plat::Value good = filled().encodeWithCoder();
    struct Case {
        const char* name;
        std::function<void(plat::Value&)> damage;
        const char* why;
    };
    // Each case breaks one thing and gives the part of the error text that must name it, so a
    // refusal for some other reason fails the test.
    const Case cases[] = {
        {"no quantity", [](plat::Value& a) { a.erase("quanity"); }, "key 'quanity' is missing"},
        {"state a string", [](plat::Value& a) { a["transactionState"] = "1"; },
         "'transactionState' does not hold"},
        {"receipt a string", [](plat::Value& a) { a["receiptData"] = "abc"; },
         "key 'receiptData' does not hold data"},
        {"price a number", [](plat::Value& a) { a["price"] = 1.99; }, "key 'price' does not hold a string"},
        {"no class", [](plat::Value& a) { a.erase(plat::kClassTag); }, "no record of this class"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps one case's damage out of the next.
        plat::Value archive = good;
        c.damage(archive);
        plat::Error error;
        EXPECT_FALSE(ReduvoTransaction::initWithCoder(archive, &error));
        EXPECT_NE(error.localizedDescription().find(c.why), std::string::npos)
            << error.localizedDescription();
    }
}

} // namespace
} // namespace analytics
