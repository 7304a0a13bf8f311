// Small utilities: colours from hex text, dictionary merges, base64, collection descriptions,
// and run-time loading of optional libraries.
#include <gtest/gtest.h>

#include <cmath>

#include "AdsTestSupport.h"
#include "ads/client/RZDynamicallyLoadedDependencies.h"
#include "ads/client/RZUtilities.h"

using namespace ads;

namespace {

TEST(RZColorTest, HexTextsOfEveryFormReadAsTheirColours) {
    struct Case {
        const char* text;
        double r, g, b, a;
    };
    const Case cases[] = {
        {"#FFF", 1, 1, 1, 1},
        {"#8000", 0, 0, 0, 0x88 / 255.0},
        {"00ff00", 0, 1, 0, 1},
        {"#80FF0000", 1, 0, 0, 0x80 / 255.0},
        {"##12#3456", 0x12 / 255.0, 0x34 / 255.0, 0x56 / 255.0, 1},
        {"#ZZZ", 0, 0, 0, 1}, // digits that are not hexadecimal read as 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto colour = RZColor::colorWithHexString(c.text);
        ASSERT_TRUE(colour);
        EXPECT_NEAR(colour->red, c.r, 1e-9);
        EXPECT_NEAR(colour->green, c.g, 1e-9);
        EXPECT_NEAR(colour->blue, c.b, 1e-9);
        EXPECT_NEAR(colour->alpha, c.a, 1e-9);
    }
}

TEST(RZColorTest, ATextOfAnotherLengthIsRefusedWithAnErrorNotAnAbort) {
    for (const char* text : {"#12345", "", "#", "#1234567", "123456789"}) {
        SCOPED_TRACE(text);
        plat::Error error;
        EXPECT_FALSE(RZColor::colorWithHexString(text, &error));
        EXPECT_EQ(error.userInfo["name"], "Invalid color value");
        EXPECT_NE(error.localizedDescription().find(std::string("Color value ") + text + " is invalid."),
                  std::string::npos);
    }
}

TEST(RZUtilitiesTest, MergesLetThePrecedenceWinAndMergeNestedDictionaries) {
    const plat::Value p = {{"style", {{"font", 1}}}, {"mode", 2}};
    EXPECT_EQ(RZUtilities::mergedDictionaryFromDictionaryWithPrecedence(p, {{"style", {{"size", 3}}}, {"kind", 4}}),
              (plat::Value{{"style", {{"size", 3}, {"font", 1}}}, {"kind", 4}, {"mode", 2}}));
    EXPECT_EQ(RZUtilities::mergedDictionaryFromDictionaryWithPrecedence(p, {{"style", 5}, {"kind", 4}}),
              (plat::Value{{"style", {{"font", 1}}}, {"kind", 4}, {"mode", 2}}));
    EXPECT_EQ(RZUtilities::mergedDictionaryFromDictionaryWithPrecedence(nullptr, {{"k", 1}}), (plat::Value{{"k", 1}}));
    EXPECT_EQ(RZUtilities::mergedDictionaryFromDictionaryWithPrecedence(nullptr, nullptr), plat::Value::object());
    EXPECT_EQ(RZUtilities::mergedDictionaryFromDictionaryWithPrecedence(p, nullptr), p);
}

TEST(RZUtilitiesTest, Base64AndDescriptions) {
    EXPECT_EQ(RZUtilities::base64Encode("abc").value_or(""), "YWJj");
    EXPECT_FALSE(RZUtilities::base64Encode(std::nullopt));
    // JSON collections describe themselves as pretty JSON; one holding a date does not.
    EXPECT_NE(RZJSONDescriptionOfCollection({{"a", 1}}).find("\"a\" : 1"), std::string::npos);
    const std::string dated = RZJSONDescriptionOfCollection({{"when", plat::makeDate(0)}});
    EXPECT_EQ(dated.find('\n'), std::string::npos);
    EXPECT_NE(dated.find("$date"), std::string::npos);
}

// A library every process here has.
constexpr const char* kLibm = "libm.so.6";

TEST(RZDynamicallyLoadedDependenciesTest, ALibraryOpensOnceAndFoundSymbolsAreCached) {
    auto& deps = RZDynamicallyLoadedDependencies::shared();
    deps.resetForTesting();
    adstest::VerboseLog verbose;
    adstest::StderrCapture err;
    void* cosine = deps.loadSymbolAt(kLibm, "cos");
    ASSERT_TRUE(cosine);
    EXPECT_EQ(deps.loadSymbolAt(kLibm, "cos"), cosine);
    EXPECT_NEAR(reinterpret_cast<double (*)(double)>(cosine)(0), 1.0, 1e-12);
    EXPECT_FALSE(deps.loadSymbolAt(kLibm, "no_such_symbol"));
    EXPECT_EQ(deps.libraryCount(), 1u);
    EXPECT_EQ(deps.symbolCount(), 1u); // the miss is not cached
    const std::string text = err.text();
    EXPECT_EQ(text.find("Dynamically loaded library at libm.so.6"), text.rfind("Dynamically loaded library at libm.so.6"));
    EXPECT_NE(text.find("Dynamically loaded library at libm.so.6"), std::string::npos);
}

TEST(RZDynamicallyLoadedDependenciesTest, TheClientsFrameworksAreMissingHereAndSayEveryTime) {
    auto& deps = RZDynamicallyLoadedDependencies::shared();
    deps.resetForTesting();
    adstest::VerboseLog verbose;
    adstest::StderrCapture err;
    EXPECT_FALSE(RZDynamicallyLoadedDependencies::loadClass("CTTelephonyNetworkInfo", "CoreTelephony"));
    EXPECT_FALSE(RZDynamicallyLoadedDependencies::loadSymbol("CACurrentMediaTime", "QuartzCore"));
    EXPECT_FALSE(RZDynamicallyLoadedDependencies::loadStringConstant("kCAFillModeForwards", "QuartzCore"));
    EXPECT_EQ(RZDynamicallyLoadedDependencies::buildFrameworkPath("QuartzCore"),
              "/System/Library/Frameworks/QuartzCore.framework/QuartzCore");
    const std::string text = err.text();
    size_t count = 0;
    for (size_t at = text.find("Failed to load library at /System/Library/Frameworks/QuartzCore.framework/QuartzCore");
         at != std::string::npos; at = text.find("Failed to load library at /System/Library/Frameworks/QuartzCore", at + 1))
        ++count;
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(deps.libraryCount(), 0u);
}

} // namespace
