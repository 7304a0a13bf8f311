// Errors: their texts and stacks, and where the failure router sends them.
#include "ClientTestSupport.h"
#include "ads/client/RZHError.h"

using namespace clienttest;
using ads::RZHError;

namespace {

// Builds errors directly with the RZHError factories and checks their fields and printed details,
// then hands such errors to a started client's impression manager and judges the result by the
// callbacks its delegate recorded and by whether the location is still cached. Stored levels steer
// the code under test: "includeStackTrace" decides whether an error carries a stack. The steps of
// the router test share one client and one delegate whose counts are not reset, so each step
// builds on the ones before it and their order matters.
class ErrorTest : public ClientTest {};

// The text for a load code goes into message, while name stays empty. A click error gets only its
// type here: code 2 yields no message, and a code location passed as nullopt reads back as an
// empty string.
TEST_F(ErrorTest, ALoadErrorCarriesItsNameTypeAndCodeLocation) {
    auto e = RZHError::errorWithCBLoadError(6, "-[Roriziviva responseHasError:type:location:]");
    EXPECT_EQ(e.message, "RZLoadErrorNoAdFound");
    EXPECT_EQ(e.errorType, "load-error");
    EXPECT_TRUE(e.name.empty());
    EXPECT_EQ(e.codeLocation, "-[Roriziviva responseHasError:type:location:]");
    auto click = RZHError::errorWithCBClickError(2, std::nullopt);
    EXPECT_EQ(click.errorType, "click-error");
    EXPECT_TRUE(click.message.empty());
    EXPECT_TRUE(click.codeLocation.empty());
}

TEST_F(ErrorTest, CodesAndKindsHaveTheirNames) {
    // The codes sit on both sides of the gaps: 8 has a name and 9 has none, 22 has one and 23 has
    // none. A code without a name must give "RZUnknownError", not a neighbour's text.
    const std::pair<uint64_t, const char*> codes[] = {{0, "RZLoadErrorInternal"},
                                                      {8, "RZLoadErrorImpressionAlreadyVisible"},
                                                      {9, "RZUnknownError"},
                                                      {16, "RZLoadErrorAssetDownloadFailure"},
                                                      {22, "RZLoadErrorWebViewScriptError"},
                                                      {23, "RZUnknownError"}};
    for (const auto& [code, name] : codes)
        EXPECT_EQ(ads::RZHConversionHelper::stringFromCBLoadError(code), name) << code;
    // Kind 5 shares its name with kind 1. The values just outside the range, 0 and 6, give an
    // empty string instead of an error text.
    const std::pair<int, const char*> kinds[] = {{1, "interstitial"}, {2, "more-apps"}, {3, "rewarded-video"},
                                                 {4, "in-play"},      {5, "interstitial"}, {0, ""}, {6, ""}};
    for (const auto& [type, name] : kinds)
        EXPECT_EQ(ads::RZHConversionHelper::impressionTypeToString(type), name) << type;
}

TEST_F(ErrorTest, StacksComeOnlyWhenTheConfigurationAsksAndLeaveTheErrorsOwnFramesOut) {
    // This error is made before the test stores the setting, so a missing "includeStackTrace" has
    // to act like false.
    auto plain = RZHError::errorWithCBLoadError(5, "f");
    EXPECT_TRUE(plain.stack.empty());
    EXPECT_EQ(plain.getErrorLocationDetails().value_or(""),
              "Error Message: RZLoadErrorNetworkFailure\nError Location: f\n");
    storeLevels({{"includeStackTrace", false}});
    EXPECT_TRUE(RZHError::errorWithCBLoadError(5, "f").stack.empty());
    storeLevels({{"includeStackTrace", true}});
    auto traced = RZHError::errorWithCBLoadError(5, "f");
    // This has to stop the test: find() on an empty stack also returns npos, so the check for the
    // error's own frames would pass without testing a thing.
    ASSERT_FALSE(traced.stack.empty());
    EXPECT_EQ(traced.stack.find("RZHError"), std::string::npos);
    const std::string details = traced.getErrorLocationDetails().value();
    // The stack follows its label on a new line, and the label keeps a space before the line
    // break.
    EXPECT_NE(details.find("Call Stack: \n" + traced.stack), std::string::npos);
}

TEST_F(ErrorTest, AnEmptyErrorHasNoDetailsAndMetaDataIsReplacedNotMerged) {
    auto e = RZHError::errorWithId(3, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "",
                                   std::nullopt);
    // The code 3 alone is not enough to make details: the result is an empty optional, not an
    // empty string.
    EXPECT_FALSE(e.getErrorLocationDetails());
    e.addMetaData({{"a", 1}});
    e.addMetaData({{"b", 2}});
    // The second call drops {"a": 1} altogether, so a caller who wants to keep earlier entries has
    // to pass them again.
    EXPECT_EQ(e.metaData, (plat::Value{{"b", 2}}));
}

TEST_F(ErrorTest, TheRouterTellsTheRightCallbackAndDropsTheRightCachedAd) {
    storeLevels({{"error", true}});
    auto delegate = start();
    ads::Roriziviva::cacheInterstitial("Game Over");
    // The ad must be in the cache before any failure is routed, or the later checks that it was
    // dropped would hold from the start.
    ASSERT_TRUE(until([&] { return delegate->count("didCacheInterstitial") == 1; }));
    auto router = ads::Roriziviva::sharedRoriziviva()->impressionManager();
    auto stillCached = [] { return ads::Roriziviva::hasInterstitial("Game Over"); };

    // In-play: told, nothing removed.
    router->impressionFailedWithError({4, "Game Over", "ad-5"}, RZHError::errorWithCBLoadError(5, "f"));
    ASSERT_TRUE(until([&] { return delegate->count("didFailToLoadInPlay") == 1; }));
    EXPECT_TRUE(stillCached());

    // A click error: a click failure (never a load failure), and the interstitial goes.
    router->impressionFailedWithError({1, "Game Over", "ad-5"}, RZHError::errorWithCBClickError(3, "f"));
    ASSERT_TRUE(until([&] { return delegate->count("didFailToRecordClick") == 1; }));
    EXPECT_EQ(delegate->count("didFailToLoadInterstitial"), 0);
    EXPECT_FALSE(stillCached());

    // A video interstitial fails as an interstitial and is removed too.
    ads::Roriziviva::cacheInterstitial("Game Over");
    // The click failure emptied the cache, so the ad is fetched again to make its removal by kind
    // 5 visible. The count is 2 because the delegate still holds the first callback.
    ASSERT_TRUE(until([&] { return delegate->count("didCacheInterstitial") == 2; }));
    router->impressionTypeFailed(5, "Game Over", RZHError::errorWithCBLoadError(16, "f"));
    ASSERT_TRUE(until([&] { return delegate->count("didFailToLoadInterstitial") == 1; }));
    EXPECT_FALSE(stillCached());
    // Each failure must arrive with the code it was made with: 3 for the click error and 16 for
    // the load error.
    for (const Heard& h : delegate->heard())
        if (h.callback == "didFailToLoadInterstitial" || h.callback == "didFailToRecordClick") {
            EXPECT_EQ(h.code, h.callback == "didFailToRecordClick" ? 3u : 16u);
        }

    // A failure without a location still reaches the host (with no name); an unknown kind tells
    // no one.
    const size_t before = delegate->heard().size();
    router->impressionTypeFailed(1, std::nullopt, RZHError::errorWithCBLoadError(11, "f"));
    router->impressionTypeFailed(9, "L", RZHError::errorWithCBLoadError(5, "f"));
    // The unknown kind gives no callback to wait for, so pending work is run to its end before
    // counting.
    settle();
    ASSERT_EQ(delegate->heard().size(), before + 1);
    EXPECT_EQ(delegate->heard().back().callback, "didFailToLoadInterstitial");
    EXPECT_EQ(delegate->heard().back().location, "");
    EXPECT_EQ(delegate->heard().back().code, 11u);
}

} // namespace
