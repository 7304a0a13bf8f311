/*
 * Checks the ad client's small helpers: the device identity text, Base64 and pretty JSON, SHA-1
 * and hex text, the refusal of text that makes no URL, and functional operations on JSON arrays
 * and dictionaries. Results are mostly compared with literal text, so a change in key order,
 * spacing or letter case fails here. The identity tests depend on a process-wide AdSupport switch,
 * which the test that turns it off must turn on again.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "AdsTestSupport.h"
#include "ads/net/ATFunctionalCollectionExtensions.h"
#include "ads/net/RZCrypto.h"
#include "ads/net/RZHURLUtility.h"
#include "ads/net/RZIdentity.h"
#include "platform/Device.h"

using namespace ads;
using plat::Value;

TEST(RZIdentityTest, TheIdentityTextIsBase64OfThePrettyJSONOfBothIdentifiers) {
    const auto ifv = RZIdentity::rzVendorSpecificIdentifier();
    ASSERT_TRUE(ifv);
    EXPECT_EQ(ifv, plat::Device::identifierForVendor());
    EXPECT_FALSE(RZIdentity::rzUniqueIdentifierForAdvertising());
    EXPECT_FALSE(RZIdentity::advertisingTrackingEnabled()); // tracking is limited here
    // With no advertising identifier, ifa is written as null instead of being left out. The
    // comparison is on the Base64 of these exact bytes, so the two-space indent and the space
    // before each colon matter.
    const std::string text = "{\n  \"ifa\" : null,\n  \"ifv\" : \"" + *ifv + "\"\n}";
    EXPECT_EQ(RZIdentity::combinedIdentifier(), base64Encode(text));
    // Despite its name the value is the same Base64 text, not hex digits.
    EXPECT_EQ(RZIdentity::hexIdentifier(), RZIdentity::combinedIdentifier());
}

TEST(RZIdentityTest, WithoutTheAdvertisingServiceTrackingCountsAsEnabledAndEachLookUpWarns) {
    adstest::VerboseLog verbose;
    RZIdentity::setAdSupportAvailableForTesting(false);
    adstest::StderrCapture capture;
    EXPECT_TRUE(RZIdentity::advertisingTrackingEnabled());
    EXPECT_FALSE(RZIdentity::rzUniqueIdentifierForAdvertising());
    // Put back before the ASSERT below, which would return from the test at once and leave the
    // switch off for later tests.
    RZIdentity::setAdSupportAvailableForTesting(true);
    const std::string text = capture.text();
    const std::string warning = "WARNING: It looks like you've forgotten to link to the AdSupport framework.";
    const size_t first = text.find(warning);
    ASSERT_NE(first, std::string::npos);
    // Two look-ups were made, so a second copy must follow; searching from first + 1 skips the one
    // already found.
    EXPECT_NE(text.find(warning, first + 1), std::string::npos);
}

TEST(RZIdentityTest, Base64AndPrettyDescriptionsOfTheKnownShapes) {
    struct Case {
        std::string in, out;
    };
    // One byte left over gives two padding signs, two give one, three none. The last case holds a
    // zero byte, so its length is passed explicitly: ff 00 10 splits into the six-bit values 63,
    // 48, 0 and 16, which are / w A Q.
    for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                          Case{"foobar", "Zm9vYmFy"}, Case{std::string("\xff\x00\x10", 3), "/wAQ"}})
        EXPECT_EQ(base64Encode(c.in), c.out);
    EXPECT_EQ(prettyJSONDescription(Value::object({{"ifa", nullptr}, {"ifv", nullptr}})),
              "{\n  \"ifa\" : null,\n  \"ifv\" : null\n}");
    EXPECT_EQ(prettyJSONDescription(Value::parse(R"({"a":[1,{}]})")),
              "{\n  \"a\" : [\n    1,\n    {}\n  ]\n}");
}

TEST(RZCryptoTest, SHA1AndHexText) {
    EXPECT_EQ(RZCrypto::SHA1StringWithData(std::string()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(RZCrypto::SHA1StringWithData(std::string("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // Absent data differs from empty data: empty still has a digest, while absent gives an empty
    // text here and no value from the calls below.
    EXPECT_EQ(RZCrypto::SHA1StringWithData(std::nullopt), "");
    EXPECT_EQ(RZCrypto::SHA1DataWithData(std::string("abc"))->size(), 20u);
    EXPECT_FALSE(RZCrypto::SHA1DataWithData(std::nullopt));
    EXPECT_FALSE(RZCrypto::SHA1WithData(std::nullopt));
    EXPECT_EQ(RZCrypto::hexRepresentationOfData(std::string("\x00\xff", 2)), "00ff");
    EXPECT_EQ(RZCrypto::hexRepresentationOfData(std::string()), "");
    EXPECT_FALSE(RZCrypto::hexRepresentationOfData(std::nullopt));
}

TEST(RZHURLUtilityTest, TextThatMakesNoURLOrNothingOpensNothing) {
    EXPECT_FALSE(RZHURLUtility::openExternalUrlPath(std::nullopt));
    EXPECT_FALSE(RZHURLUtility::openExternalUrlPath(std::string("not a url")));
    EXPECT_FALSE(RZHURLUtility::openExternalUrl(std::nullopt));
}

// Without a display no web engine runs: no user agent, rather than an empty one taken for it.
TEST(RZHURLUtilityTest, NoWebViewOrNoWebEngineGivesNoUserAgent) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(RZHURLUtility::userAgentFromWebView(nullptr), std::nullopt);
    EXPECT_EQ(RZHURLUtility::userAgent(), std::nullopt);
}

TEST(ATFunctionalCollectionTest, ArrayOperationsKeepOrderAndReduceHandlesShortArrays) {
    const Value numbers = Value::array({1, 2, 3});
    auto add = [](const Value& a, const Value& b) { return Value(a.get<int>() + b.get<int>()); };
    // The first element is the starting value: (1 + 2) + 3 = 6, a single 5 comes back untouched,
    // and an empty array has nothing to start from, so there is no result.
    EXPECT_EQ(ATFunctionalArray::reduce(numbers, add), Value(6));
    EXPECT_EQ(ATFunctionalArray::reduce(Value::array({5}), add), Value(5));
    EXPECT_FALSE(ATFunctionalArray::reduce(Value::array(), add));
    EXPECT_EQ(ATFunctionalArray::inject(numbers, 10, add), Value(16));
    EXPECT_EQ(ATFunctionalArray::map(numbers, [](const Value& v) { return Value(v.get<int>() * 2); }),
              Value::array({2, 4, 6}));
    EXPECT_EQ(ATFunctionalArray::filter(numbers, [](const Value& v) { return v.get<int>() != 2; }),
              Value::array({1, 3}));
    std::string order;
    ATFunctionalArray::each(numbers, [&](const Value& v) { order += std::to_string(v.get<int>()); });
    EXPECT_EQ(order, "123");
    EXPECT_EQ(numbers, Value::array({1, 2, 3}));
    EXPECT_THROW(ATFunctionalArray::each(Value::object(), [](const Value&) {}), std::invalid_argument);
}

TEST(ATFunctionalCollectionTest, DictionaryOperationsMakeNewDictionaries) {
    const Value d = Value::object({{"a", 1}, {"b", 2}});
    EXPECT_EQ(ATFunctionalDictionary::filter(
                  d, [](const std::string&, const Value& v) { return v.get<int>() > 1; }),
              Value::object({{"b", 2}}));
    // For a key in both, the second dictionary wins: a becomes 2.
    EXPECT_EQ(ATFunctionalDictionary::merge(Value::object({{"a", 1}}), Value::object({{"a", 2}, {"b", 3}})),
              Value::object({{"a", 2}, {"b", 3}}));
    EXPECT_EQ(ATFunctionalDictionary::deleteKey(d, "zz"), d);
    EXPECT_EQ(ATFunctionalDictionary::deleteKey(d, "a"), Value::object({{"b", 2}}));
    EXPECT_EQ(ATFunctionalDictionary::keys(d), Value::array({"a", "b"}));
    EXPECT_EQ(ATFunctionalDictionary::objects(d), Value::array({1, 2}));
    // Only the value is replaced; the key stays.
    EXPECT_EQ(ATFunctionalDictionary::map(
                  d, [](const std::string& k, const Value& v) { return Value(k + v.dump()); }),
              Value::object({{"a", "a1"}, {"b", "b2"}}));
    EXPECT_EQ(ATFunctionalDictionary::inject(d, 0,
                                             [](const Value& acc, const std::string&, const Value& v) {
                                                 return Value(acc.get<int>() + v.get<int>());
                                             }),
              Value(3));
    EXPECT_EQ(d, Value::object({{"a", 1}, {"b", 2}}));
}
