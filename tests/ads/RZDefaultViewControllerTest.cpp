// The presenter on virtual time: display and its refusals, the depths and animations it starts,
// dismissal with the states it writes, rotation and status bar, the loading overlay (also
// dismissed from another thread while the main thread waits), fades, pause and resume.
#include <gtest/gtest.h>

#include <thread>

#include "AdViewTestSupport.h"
#include "ads/view/RZAnimationManager.h"
#include "platform/ui/Layer.h"
#include "platform/ui/ViewController.h"

using ads::RZDefaultViewController;
using namespace adviewtest;

namespace {

// A plain ad view that records what the presenter asks of it.
class StubAdView : public plat::ui::View, public ads::RZViewProtocol, public ads::RZInterstitialPlayback {
public:
    using View::View;
    // Bit n of the mask stands for orientation n, so the presenter's test is mask & (1 <<
    // orientation). A mask of 1u << 3 allows orientation 3 and nothing else.
    unsigned mask = ads::RZAllOrientationsMask;
    bool adjust = false;
    // Each counter is raised by one matching call, so a test can tell a call made once from one
    // made twice or not at all.
    int destroyed = 0, started = 0, plays = 0, pauses = 0;
    plat::ui::View& adView() override { return *this; }
    bool canDisplay() override { return true; }
    plat::Value prepareWithResponse(const plat::Value&) override { return plat::Value::object(); }
    // Counts first and then leaves the view tree. The tests that read the counter hold their own
    // shared_ptr to the stub, so it outlives its removal from the window.
    void destroy() override {
        ++destroyed;
        removeFromSuperview();
    }
    bool shouldAdjustFrameForStatusBar() override { return adjust; }
    void audioInterruptShouldResume() override {}
    void audioRoutePhoneCall() override {}
    void audioRouteHeadphones() override {}
    void play() override { ++plays; }
    void pause() override { ++pauses; }
    unsigned supportedOrientations() const override { return mask; }
    void startPlayback() override { ++started; }
    void stopPlayback() override {}
};

// The presenter is one shared instance, while view and impression are built anew for each test. A
// test that displays something therefore acts on state that can outlast its own fixture.
class PresenterTest : public AdViewTest {
protected:
    std::shared_ptr<StubAdView> view = std::make_shared<StubAdView>(plat::Rect(0, 0, 1024, 768));
    std::shared_ptr<FakeImpression> imp = impressionFor(view);
    RZDefaultViewController& presenter() { return RZDefaultViewController::shared(); }
    void SetUp() override {
        AdViewTest::SetUp();
        // Hooked up before any display, so that a failure reported during the very first call is
        // recorded too.
        calls.install(*view);
    }
};

} // namespace

TEST_F(PresenterTest, DisplayPutsTheViewOverTheDimmingAndStartsPlaybackOnce) {
    ASSERT_TRUE(presenter().displayInterstitial(*imp));
    EXPECT_TRUE(host->isViewVisible());
    EXPECT_EQ(host->willDisplay, 1);
    EXPECT_EQ(view->started, 1);
    auto& bg = *presenter().backgroundView();
    EXPECT_FALSE(bg.isHidden());
    // The dimming is twice the window in each direction, 2 * 1024 by 2 * 768, and not the size of
    // the ad it lies behind.
    EXPECT_EQ(bg.frame(), plat::Rect(0, 0, 2048, 1536));
    EXPECT_EQ(bg.layer().zPosition(), RZDefaultViewController::kBackgroundDepth);
    EXPECT_EQ(view->layer().zPosition(), RZDefaultViewController::kViewDepth);
    ASSERT_EQ(host->window_->subviews().size(), 2u);
    // Later subviews are drawn over earlier ones at equal depth, so the dimming has to be added
    // first. This order still counts once the animation has ended and both depths are back at 0.
    EXPECT_EQ(host->window_->subviews()[0].get(), &bg);
    EXPECT_EQ(host->window_->subviews()[1].get(), view.get());
    EXPECT_EQ(view->layer().animationKeys(), std::vector<std::string>{"transform"}) << "type 1 by default";
    time.runFor(0.3);
    // The raised depths hold only while the entry animation runs. 0.3 virtual seconds are enough
    // for it to end and for both layers to return to depth 0.
    EXPECT_EQ(view->layer().zPosition(), 0);
    EXPECT_EQ(bg.layer().zPosition(), 0);

    // A second ad while one is visible: refused quietly.
    auto other = std::make_shared<StubAdView>(plat::Rect(0, 0, 1024, 768));
    Callbacks otherCalls;
    otherCalls.install(*other);
    EXPECT_FALSE(presenter().displayInterstitial(*impressionFor(other)));
    // An ad already on screen is no error of the second one: it gets false as the return value,
    // but no failure callback, no playback and no second willDisplay.
    EXPECT_TRUE(otherCalls.fails.empty());
    EXPECT_EQ(other->started, 0);
    EXPECT_EQ(host->willDisplay, 1);
}

TEST_F(PresenterTest, UnsupportedOrientationFailsWithLoadError3) {
    struct Case {
        unsigned mask;
        int orientation;
    };
    // Each mask lacks the bit of its orientation: 0 has none, 1 has bit 0 where orientation 1
    // needs bit 1 (value 2), and 2 | 4 has bits 1 and 2 where orientation 3 needs bit 3 (value 8).
    for (const Case& c : {Case{0, 3}, Case{1, 1}, Case{2 | 4, 3}}) {
        SCOPED_TRACE(c.mask);
        // The recorded failures add up over the loop. Without this reset the second case would
        // find two entries instead of one.
        calls = {};
        calls.install(*view);
        view->mask = c.mask;
        host->orientation_ = c.orientation;
        EXPECT_FALSE(presenter().displayInterstitial(*imp));
        ASSERT_EQ(calls.fails.size(), 1u);
        EXPECT_EQ(calls.fails[0].id, 3);
        EXPECT_EQ(calls.fails[0].codeLocation, "-[RZDefaultViewController displayInterstitial:]");
        EXPECT_FALSE(host->isViewVisible());
    }
}

TEST_F(PresenterTest, DismissWritesDismissingThenDismissedAndDestroysOnlyWhenStillDismissing) {
    ASSERT_TRUE(presenter().displayInterstitial(*imp));
    time.runFor(0.3);
    presenter().dismissInterstitial(imp, true);
    // Visibility ends with the call itself, before any virtual time has passed. State 3 is written
    // at the same moment, while state 7 waits for the end of the exit animation.
    EXPECT_FALSE(host->isViewVisible());
    EXPECT_EQ(imp->states, std::vector<int>{3});
    time.runFor(0.3);
    EXPECT_EQ(imp->states, (std::vector<int>{3, 7}));
    EXPECT_EQ(view->destroyed, 1);
    EXPECT_EQ(host->didDismiss, 1);
    EXPECT_TRUE(presenter().backgroundView()->isHidden());

    // Another impression leaves state 3 during its exit: not destroyed, still reported.
    auto v2 = std::make_shared<StubAdView>(plat::Rect(0, 0, 1024, 768));
    auto imp2 = impressionFor(v2);
    ASSERT_TRUE(presenter().displayInterstitial(*imp2));
    time.runFor(0.3);
    presenter().dismissInterstitial(imp2, true);
    // The end of the animation looks at the state again. Since it is now 5 and no longer 3, the
    // view is left alive, yet the host still hears of the dismissal and its count goes from 1 to
    // 2.
    imp2->setState(5);
    time.runFor(0.3);
    EXPECT_EQ(v2->destroyed, 0);
    EXPECT_EQ(host->didDismiss, 2);
}

TEST_F(PresenterTest, AnimationTypeComesFromTheResponseWithItsDefault) {
    struct Case {
        plat::Value context;
        std::string inKey;
    };
    // A response without an animation entry and one with 0 both end at the same "transform" key,
    // so neither leaves the view without an animation.
    for (const Case& c : {Case{plat::Value::object(), "transform"}, Case{{{"animation", 0}}, "transform"},
                          Case{{{"animation", 6}}, "opacity"}, Case{{{"animation", 12}}, "transform.scale"},
                          Case{{{"animation", 4}}, "position"}}) {
        SCOPED_TRACE(c.context.dump());
        auto v = std::make_shared<StubAdView>(plat::Rect(0, 0, 1024, 768));
        auto i = impressionFor(v);
        i->context = c.context;
        ASSERT_TRUE(presenter().displayInterstitial(*i));
        EXPECT_EQ(v->layer().animationKeys(), std::vector<std::string>{c.inKey});
        // Entry and exit must each run out before the next case, because displayInterstitial
        // refuses a new ad while one is visible. Half a second covers every type listed here.
        time.runFor(0.5);
        presenter().dismissInterstitial(i, true);
        time.runFor(0.5);
        EXPECT_EQ(v->destroyed, 1);
    }
}

TEST_F(PresenterTest, RotationLaysOutAgainAndHonoursTheStatusBar) {
    presenter().rotateImpression(*imp, 4, true);
    EXPECT_EQ(view->orientation(), 4);
    EXPECT_EQ(view->frame(), plat::Rect(0, 0, 1024, 768)) << "no adjustment asked";
    view->adjust = true;
    host->statusBar = 2;
    presenter().rotateImpression(*imp, 4, false);
    // The bar takes 20 points from the top: y becomes 20 and the height 768 - 20 = 748, so the
    // bottom edge stays where it was.
    EXPECT_EQ(view->frame(), plat::Rect(0, 20, 1024, 748));
    // With the host's value at 1 instead of 2 the rectangle comes back untouched, even though the
    // view still asks for the adjustment.
    host->statusBar = 1;
    EXPECT_EQ(presenter().adjustFrameForStatusBar(plat::Rect(0, 0, 10, 10)), plat::Rect(0, 0, 10, 10));
    // Only orientation 3 is allowed now. Orientation 1 needs bit 1, so the call below must keep
    // the 4 set earlier.
    view->mask = 1u << 3;
    presenter().rotateImpression(*imp, 1, false);
    EXPECT_EQ(view->orientation(), 4) << "unsupported: left as it was";

    // A more-apps page in its own controller ignores rotation; the overlay still follows.
    plat::ui::ViewController controller;
    imp->presenting = &controller;
    imp->type_ = ads::RZImpressionProtocol::MoreApps;
    view->mask = ads::RZAllOrientationsMask;
    presenter().displayLoadingViewInViewController(nullptr);
    // A deliberately wrong size, so that the full-window frame checked below can only come from
    // the rotation.
    presenter().loadingView()->setFrame(plat::Rect(0, 0, 5, 5));
    presenter().rotateImpression(*imp, 3, false);
    EXPECT_EQ(view->orientation(), 4);
    EXPECT_EQ(presenter().loadingView()->frame(), plat::Rect(0, 0, 1024, 768));
}

TEST_F(PresenterTest, LoadingOverlayShowsOnceAndIsRemovedWithoutWaitingOnTheMainThread) {
    presenter().dismissLoadingView();
    EXPECT_EQ(host->didDismiss, 0) << "nothing to dismiss";
    presenter().displayLoadingViewInViewController(nullptr);
    presenter().displayLoadingViewInViewController(nullptr);
    // Kept aside because the presenter gives up its own overlay on dismissal, and the tests below
    // still need to ask this one for its superview.
    auto overlay = presenter().loadingView();
    ASSERT_TRUE(overlay);
    EXPECT_EQ(host->willDisplay, 1);
    EXPECT_EQ(overlay->superview(), host->window_.get());
    EXPECT_EQ(overlay->layer().zPosition(), RZDefaultViewController::kLoadingDepth);
    EXPECT_EQ(overlay->frame(), plat::Rect(0, 0, 1024, 768));
    // From the main thread: removed at once.
    presenter().dismissLoadingView();
    EXPECT_FALSE(overlay->superview());
    EXPECT_EQ(host->didDismiss, 1);

    // From another thread while the main thread is busy waiting for it: it must return, and the
    // removal follows on the main thread's next turn.
    presenter().displayLoadingViewInViewController(nullptr);
    overlay = presenter().loadingView();
    std::thread other([&] { presenter().dismissLoadingView(); });
    // The main thread is blocked here. If dismissLoadingView() waited for work on the main thread,
    // neither thread could go on and the test would hang.
    other.join();
    // The presenter forgets the overlay at once, on the calling thread, while the view itself
    // stays in the window until the main queue runs. For that short time the two disagree on
    // purpose.
    EXPECT_FALSE(presenter().loadingView());
    EXPECT_TRUE(overlay->superview());
    time.runUntilIdle();
    EXPECT_FALSE(overlay->superview());
    EXPECT_EQ(host->didDismiss, 2);
}

TEST_F(PresenterTest, FadesPauseAndResume) {
    ASSERT_TRUE(presenter().displayInterstitial(*imp));
    presenter().hideImpression(*imp);
    time.runFor(0.3);
    EXPECT_EQ(view->presentation().alpha, 0);
    EXPECT_EQ(presenter().backgroundView()->alpha(), 0);
    presenter().showImpression(*imp);
    time.runFor(0.3);
    EXPECT_EQ(view->alpha(), 1);
    presenter().pauseImpression(*imp);
    EXPECT_EQ(view->pauses, 0) << "only rewarded video pauses";
    imp->type_ = ads::RZImpressionProtocol::RewardedVideo;
    presenter().pauseImpression(*imp);
    presenter().resumeImpression(*imp);
    // The first pause, made while the impression was of another type, was dropped and not saved
    // up, so the count is 1 and not 2.
    EXPECT_EQ(view->pauses, 1);
    EXPECT_EQ(view->plays, 1);
}

TEST_F(PresenterTest, MoreAppsShowsOnGreyWithoutBackgroundOrPlaybackAndDropsInByDefault) {
    imp->type_ = ads::RZImpressionProtocol::MoreApps;
    ASSERT_TRUE(presenter().displayMoreApps(*imp));
    // 0.19921875 is 51 / 256, which a float holds exactly, so comparing for equality works.
    EXPECT_EQ(view->backgroundColor(), plat::Color::rgba(0.19921875, 0.19921875, 0.19921875, 1));
    EXPECT_TRUE(presenter().backgroundView()->isHidden());
    EXPECT_EQ(view->started, 0);
    EXPECT_EQ(host->willDisplay, 1);
    EXPECT_EQ(view->layer().animationKeys(), std::vector<std::string>{"transform"}) << "type 3: drop";
    // More-apps pages follow the same rule as interstitials: while one is visible, a second is
    // turned down.
    EXPECT_FALSE(presenter().displayMoreApps(*impressionFor(std::make_shared<StubAdView>(plat::Rect()))));
    time.runFor(0.5);
    presenter().dismissMoreApps(imp);
    EXPECT_FALSE(host->isViewVisible());
    time.runFor(0.5); // 1.5 times the duration for the fall
    EXPECT_EQ(imp->states, (std::vector<int>{3, 7}));
    EXPECT_EQ(view->destroyed, 1);
    EXPECT_EQ(host->didDismiss, 1);
}
