// Small utilities: dictionary merges, base64, collection descriptions,
// and run-time loading of optional libraries.
#include <gtest/gtest.h>

#include <cmath>

#include "AdsTestSupport.h"
#include "ads/client/RZDynamicallyLoadedDependencies.h"
#include "ads/client/RZUtilities.h"

using namespace ads;

namespace {

// The first argument is the one with precedence. A key held by both sides goes to it, unless both
// values are dictionaries, which are merged key by key. Here style becomes size 3 plus font 1,
// while kind 4 and mode 2 each come from the one side that has them.
TEST(RZUtilitiesTest, MergesLetThePrecedenceWinAndMergeNestedDictionaries) {
    const plat::Value p = {{"style", {{"font", 1}}}, {"mode", 2}};
    EXPECT_EQ(RZUtilities::mergedDictionaryFromDictionaryWithPrecedence(p, {{"style", {{"size", 3}}}, {"kind", 4}}),
              (plat::Value{{"style", {{"size", 3}, {"font", 1}}}, {"kind", 4}, {"mode", 2}}));
    // Nested merging needs a dictionary on both sides. Here the other side's style is the plain
    // number 5, so the whole style of p is taken as it stands.
    EXPECT_EQ(RZUtilities::mergedDictionaryFromDictionaryWithPrecedence(p, {{"style", 5}, {"kind", 4}}),
              (plat::Value{{"style", {{"font", 1}}}, {"kind", 4}, {"mode", 2}}));
    // A null on either side counts as an empty dictionary, and two nulls give an empty object
    // rather than null.
    EXPECT_EQ(RZUtilities::mergedDictionaryFromDictionaryWithPrecedence(nullptr, {{"k", 1}}), (plat::Value{{"k", 1}}));
    EXPECT_EQ(RZUtilities::mergedDictionaryFromDictionaryWithPrecedence(nullptr, nullptr), plat::Value::object());
    EXPECT_EQ(RZUtilities::mergedDictionaryFromDictionaryWithPrecedence(p, nullptr), p);
}

TEST(RZUtilitiesTest, Base64AndDescriptions) {
    EXPECT_EQ(RZUtilities::base64Encode("abc").value_or(""), "YWJj");
    // No input gives no output, which a caller can tell apart from an encoded empty string.
    EXPECT_FALSE(RZUtilities::base64Encode(std::nullopt));
    // JSON collections describe themselves as pretty JSON; one holding a date does not.
    EXPECT_NE(RZJSONDescriptionOfCollection({{"a", 1}}).find("\"a\" : 1"), std::string::npos);
    // One date anywhere in the collection is enough to change the form: the text then stays on a
    // single line and shows the date under a $date key.
    const std::string dated = RZJSONDescriptionOfCollection({{"when", plat::makeDate(0)}});
    EXPECT_EQ(dated.find('\n'), std::string::npos);
    EXPECT_NE(dated.find("$date"), std::string::npos);
}

// A library every process here has.
constexpr const char* kLibm = "libm.so.6";

TEST(RZDynamicallyLoadedDependenciesTest, ALibraryOpensOnceAndFoundSymbolsAreCached) {
    auto& deps = RZDynamicallyLoadedDependencies::shared();
    // The loader is shared by the whole process, so the exact counts below hold only if it starts
    // out empty.
    deps.resetForTesting();
    adstest::VerboseLog verbose;
    adstest::StderrCapture err;
    void* cosine = deps.loadSymbolAt(kLibm, "cos");
    ASSERT_TRUE(cosine);
    EXPECT_EQ(deps.loadSymbolAt(kLibm, "cos"), cosine);
    // The symbol comes back as an untyped pointer and must be cast to the function's true
    // signature before the call. The cosine of 0 is 1.
    EXPECT_NEAR(reinterpret_cast<double (*)(double)>(cosine)(0), 1.0, 1e-12);
    EXPECT_FALSE(deps.loadSymbolAt(kLibm, "no_such_symbol"));
    EXPECT_EQ(deps.libraryCount(), 1u);
    EXPECT_EQ(deps.symbolCount(), 1u); // the miss is not cached
    const std::string text = err.text();
    // Equal first and last positions mean the message occurs at most once. They are also equal
    // when it is missing altogether, so the next check is needed to prove that it was logged.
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
    // Only the QuartzCore message is counted, so the CoreTelephony failure adds nothing. The
    // symbol and the string constant each try the library again, which makes 2; a remembered
    // failure would make 1.
    for (size_t at = text.find("Failed to load library at /System/Library/Frameworks/QuartzCore.framework/QuartzCore");
         at != std::string::npos; at = text.find("Failed to load library at /System/Library/Frameworks/QuartzCore", at + 1))
        ++count;
    EXPECT_EQ(count, 2u);
    // A library that failed to open leaves no entry behind, which is why the next request tries it
    // again.
    EXPECT_EQ(deps.libraryCount(), 0u);
}

} // namespace
