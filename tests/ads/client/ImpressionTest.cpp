// The impression's view: which view a format and type pair makes, and what the impression tells
// the view it makes.
#include <gtest/gtest.h>

#include "ads/client/RZImpression.h"
#include "ads/view/RZNativeInterstitialView.h"
#include "ads/view/RZNativeMoreAppsView.h"
#include "ads/view/RZWebVideoView.h"
#include "platform/RunLoop.h"
#include "support/TestAdView.h"
#include "support/VirtualTime.h"

namespace {

using ads::RZImpression;

// Makes impressions from one native answer and calls createView() on them, first with no view
// factory to see which built-in view class results, then with a factory returning a recording test
// view to see what the impression tells it. The second test turns the shared answer's media type
// into video. The factory is static state of RZImpression, so the first test clears it at its
// start and the second at its end.
plat::Value nativeAnswer() {
    return {{"type", "native"},
            {"ad_id", "ad-1"},
            {"link", "https://store.example/app"},
            {"media-type", "image"}};
}

TEST(RZImpressionTest, EachNativeKindMakesItsNativeViewAndInPlayNone) {
    testsupport::VirtualTime time;
    RZImpression::setViewFactory(nullptr);
    struct Case {
        int type;
        const char* view;
    };
    // Kinds 1, 3 and 5 end in the same view class and 2 has its own. Kind 4 still gives a valid
    // native impression, but createView() leaves it without a view.
    for (const Case& c : {Case{1, "interstitial"}, Case{3, "interstitial"}, Case{5, "interstitial"},
                          Case{2, "more apps"}, Case{4, "none"}}) {
        SCOPED_TRACE(c.type);
        auto impression = RZImpression::initWithResponse(nativeAnswer(), c.type, "Game Over", {}, 0);
        ASSERT_TRUE(impression);
        EXPECT_EQ(impression->format(), ads::RZImpressionFormatNative);
        impression->createView();
        auto view = impression->view();
        // The missing view is told apart first, because a cast of a null pointer also gives null
        // and would read as "other", the word kept for a view of an unexpected class.
        const std::string made = !view ? "none"
                                 : std::dynamic_pointer_cast<ads::RZNativeInterstitialView>(view)
                                     ? "interstitial"
                                 : std::dynamic_pointer_cast<ads::RZNativeMoreAppsView>(view) ? "more apps"
                                                                                              : "other";
        EXPECT_EQ(made, c.view);
        if (view)
            view->destroy();
        time.runFor(0.1);
    }
}

TEST(RZImpressionTest, AVideoShownAsPlayAnotherSkipsItsConfirmationEvenWhenTheViewIsMadeLater) {
    testsupport::VirtualTime time;
    std::shared_ptr<testsupport::TestAdView> made;
    // The impression gets the same object that is kept in made, so the test can look at what the
    // view was told. The lambda refers to that local variable, so the factory must not outlive the
    // test.
    RZImpression::setViewFactory([&](int, int, const plat::Rect& frame, unsigned long) {
        made = std::make_shared<testsupport::TestAdView>(frame);
        return made;
    });
    for (const bool another : {true, false}) {
        SCOPED_TRACE(another);
        plat::Value answer = nativeAnswer();
        answer["media-type"] = "video";
        auto impression = RZImpression::initWithResponse(answer, 3, "Bonus", {}, 0);
        ASSERT_TRUE(impression);
        impression->setIsPlayAnotherVideo(another); // a cached impression: no view yet
        // The flag was set when there was no view to tell, so createView() has to pass it on to
        // the new one.
        impression->createView();
        ASSERT_TRUE(made);
        // With another true, confirmation ends up disabled after one "confirmation off" call. With
        // false it stays enabled and the view hears no such call.
        EXPECT_EQ(made->confirmationEnabled, !another);
        EXPECT_EQ(made->count("confirmation off"), another ? 1 : 0);
        time.runFor(0.1);
    }
    RZImpression::setViewFactory(nullptr);
}

} // namespace
