// The native video ad playing real clips (made at build time) on the virtual clock: the close
// button's timed reveal, the end and the post-video screen, replay, pause and resume, the HUD,
// clicks, the cancel pop-up and the confirmation step.
#include "NativeTestSupport.h"

#include <cmath>

#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/NotificationCenter.h"
#include "platform/Timer.h"
#include "platform/ui/Label.h"

using ads::RZNativeInterstitialView;
using nativetest::NativeTest;

namespace {

// Each test builds a response, loads it into a view and then moves the virtual clock by hand, so a
// moment such as 1.9 s into the clip is reached exactly and not by waiting. Results are read from
// three places: the view's own fields, the client calls counted in calls, and the events the host
// tracked. Changes to the response must be made before readyView, which provides it and builds the
// view from it.
class NativeVideoTest : public NativeTest {
protected:
    plat::Value clipResponse(const std::string& clip = "seven_seconds") {
        plat::Value r = videoResponse(clip);
        // The clip's name is both the id in the response and the file's base name, so
        // "two_seconds" plays two_seconds.webm from the clips folder.
        assets->videos[clip] = nativetest::kClips + "/" + clip + ".webm";
        return r;
    }
    std::shared_ptr<RZNativeInterstitialView> readyView(const plat::Value& r) {
        provide(r);
        auto v = makeView(r);
        // The wait also ends on a failure, so a clip that does not load is reported by the next
        // check instead of using up the whole wait. The checks are EXPECT because ASSERT cannot be
        // used in a function that returns a value.
        EXPECT_TRUE(pumpUntil([&] { return calls.ready > 0 || !calls.fails.empty(); }));
        EXPECT_EQ(calls.ready, 1);
        host->window_->addSubview(v);
        return v;
    }
    void tap(plat::Point p) {
        // Both phases carry touch id 1 and the same point, so the window sees one finger going
        // down and up. The end is stamped 0.05 s later by hand, as the test does not run the clock
        // in between.
        host->window_->handleTouch(1, plat::ui::TouchPhase::Began, p, plat::Clock::now());
        host->window_->handleTouch(1, plat::ui::TouchPhase::Ended, p, plat::Clock::now() + 0.05);
        time.runUntilIdle();
    }
    // Shown means both visible and tappable. A false result therefore does not tell which half is
    // missing; a test that needs to know checks the two separately.
    bool closeShown(const RZNativeInterstitialView& v) {
        return v.closeButton->alpha() == 1 && v.closeButton->isUserInteractionEnabled();
    }
};

} // namespace

TEST_F(NativeVideoTest, TheCloseButtonAppearsAtTheServersDelay) {
    plat::Value r = clipResponse();
    r["assets"]["close-landscape"]["delay"] = 2;
    auto v = readyView(r);
    v->startPlayback();
    EXPECT_EQ(v->state, RZNativeInterstitialView::Playing);
    EXPECT_EQ(calls.display, 1);
    EXPECT_EQ(host->lastTracked("playback-start"),
              (plat::Value{{"id", "seven_seconds"}, {"adId", "ad-9"}, {"playCount", "1"}}));
    EXPECT_EQ(v->closeButtonDelayInSeconds, 2u);
    ASSERT_TRUE(v->videoProgressTimer);
    EXPECT_GT(v->videoProgressTimer->interval(), 0) << "a zero interval would spin the run loop";
    EXPECT_NEAR(v->videoDuration, 7.0, 0.05);
    // 1.9 s falls just short of the 2 s delay and the next 0.5 s brings the clip to 2.4 s, which
    // leaves 0.4 s for the button to reach full alpha.
    time.runFor(1.9);
    EXPECT_FALSE(closeShown(*v));
    EXPECT_EQ(host->trackedCount("close-show"), 0u);
    time.runFor(0.5);
    EXPECT_TRUE(closeShown(*v));
    EXPECT_EQ(host->lastTracked("close-show"),
              (plat::Value{{"id", "seven_seconds"}, {"adId", "ad-9"}, {"delay", "2"}}));
    // At 2.4 s the label drops the fraction and reads 00:02, while the indicator keeps it: 2.4 of
    // about 7 s is near 0.34. The view's own duration is the divisor because the clip's real
    // length may be slightly off 7 s.
    EXPECT_EQ(v->progressTimer->text(), "00:02");
    EXPECT_NEAR(v->progressIndicator->currentPercentage(), 2.4 / v->videoDuration, 0.02);
    // Frames were drawn from the clip as it played.
    EXPECT_GT(v->player->currentFrame().time, 2.2);
}

TEST_F(NativeVideoTest, ACloseDelayTooNearTheEndShowsTheButtonOnlyAtTheEnd) {
    plat::Value r = clipResponse();
    // A delay of 5 s leaves 2 s of the 7 s clip, and the view then skips the timed reveal. The
    // test before, with 5 s left after its delay, gets the button on time.
    r["assets"]["close-landscape"]["delay"] = 5;
    r["ux"]["post-video-toaster"] = {{"title", "Ping Pong Pro"}, {"tagline", "Play it now"}};
    auto v = readyView(r);
    v->startPlayback();
    // 6.9 s is well past the delay yet before the end, so a button revealed by the delay would be
    // seen here. One more second carries the clip over its end.
    time.runFor(6.9);
    EXPECT_FALSE(closeShown(*v)) << "2 s were left at 5 s";
    EXPECT_EQ(calls.completed, 0);
    time.runFor(1.0);
    EXPECT_TRUE(v->videoFinished);
    EXPECT_EQ(calls.completed, 1);
    EXPECT_EQ(v->state, RZNativeInterstitialView::Finished);
    EXPECT_TRUE(closeShown(*v));
    EXPECT_EQ(v->replayButton->alpha(), 1);
    EXPECT_FALSE(v->postVideoControls->isHidden()) << "the post-video screen is up";
    // The close-show event belongs to the timed reveal. A button that comes with the end of the
    // clip is not reported by it.
    EXPECT_EQ(host->trackedCount("close-show"), 0u);
    EXPECT_EQ(host->trackedCount("playback-stop"), 1u);
}

TEST_F(NativeVideoTest, WithoutADelayTheCloseButtonStaysHiddenForTheWholePlay) {
    auto v = readyView(clipResponse("two_seconds"));
    v->startPlayback();
    time.runFor(1.8);
    // Alpha and interaction are checked apart, because an invisible button that still took taps
    // would pass a plain check that closeShown is false.
    EXPECT_EQ(v->closeButton->alpha(), 0);
    EXPECT_FALSE(v->closeButton->isUserInteractionEnabled());
    time.runFor(1.0);
    EXPECT_TRUE(closeShown(*v));
}

TEST_F(NativeVideoTest, OnlyTheFirstCompletePlayCountsAndShowsTheReward) {
    plat::Value r = clipResponse("two_seconds");
    r["ux"]["post-video-reward-toaster"] = {{"position", "inside-top"}, {"text", "You earned 5 coins"}};
    auto v = readyView(r);
    v->startPlayback();
    // 2.3 s is just past the end of the 2 s clip, so the first play is complete and the reward
    // notification is up, at the place that "inside-top" stands for.
    time.runFor(2.3);
    EXPECT_EQ(calls.completed, 1);
    EXPECT_FALSE(v->postVideoNotification->isHidden());
    EXPECT_EQ(v->postVideoNotification->position(), ads::RZToasterView::Top);

    v->replay();
    // A replay begins with fades, and playCount rises when the clip really starts again. One
    // second covers the fades and still lands inside the second play.
    time.runFor(1.0);
    EXPECT_EQ(v->playCount, 2u);
    EXPECT_TRUE(v->videoPlaying);
    EXPECT_EQ(host->trackedCount("replay"), 1u);
    EXPECT_EQ(host->lastTracked("playback-start")["playCount"], "2");
    EXPECT_EQ(calls.display, 1) << "display fires at the first start only";
    // The count is kept from the middle of the replay, so a third play that began by itself after
    // the second end would show up as a difference.
    const size_t shows = host->trackedCount("playback-start");
    time.runFor(3.0);
    EXPECT_TRUE(v->videoFinished);
    EXPECT_EQ(calls.completed, 1) << "a replay that ends fires nothing";
    EXPECT_EQ(host->trackedCount("playback-start"), shows);
}

// This test makes the view itself, since readyView expects a ready call that a broken clip must
// not give.
TEST_F(NativeVideoTest, AClipThatFailsToDecodeFailsTheViewWithAnInternalError) {
    plat::Value r = videoResponse("broken");
    assets->videos["broken"] = nativetest::kClips + "/broken.webm";
    provide(r);
    auto v = makeView(r);
    ASSERT_TRUE(pumpUntil([&] { return !calls.fails.empty(); }));
    // The extra second gives a second failure or a late ready call time to arrive, so the counts
    // below prove that the failure is reported once and is final.
    time.runFor(1);
    ASSERT_EQ(calls.fails.size(), 1u);
    EXPECT_EQ(calls.fails[0].id, ads::RZLoadErrorInternal);
    // rfind with position 0 can match only at the start, so this checks the prefix. The size check
    // after it asks for some text behind the prefix: the message must carry a cause and not just
    // the heading.
    EXPECT_EQ(calls.fails[0].message.rfind("loading video error: \n", 0), 0u) << calls.fails[0].message;
    EXPECT_GT(calls.fails[0].message.size(), std::string("loading video error: \n").size());
    EXPECT_EQ(calls.ready, 0);
    EXPECT_FALSE(v->canDisplay());
}

TEST_F(NativeVideoTest, TogglableControlsTakeTapsDuringPlayAndHideAfterThreeSeconds) {
    plat::Value r = clipResponse();
    r["ux"]["video-controls-togglable"] = true;
    provideImage("video-click-button", {20, 20}); // top right, away from the taps below
    auto v = readyView(r);
    v->startPlayback();
    EXPECT_FALSE(v->videoControlsViewVisible);
    EXPECT_EQ(v->videoAdControlsView->alpha(), 0);

    // A finger on the ad image (hidden under the playing video) toggles the HUD, no click.
    v->layoutSubviews();
    // The frame is read after an explicit layout, so that the tap points computed from it match
    // where the ad image now lies.
    const plat::Rect ad = v->adUnit->frame();
    tap({ad.origin.x + ad.size.width / 2, ad.origin.y + ad.size.height / 2});
    // The handler is also called directly, past the window's hit testing. During play it must
    // neither report a click nor hide the controls that the tap has just shown.
    v->click(v->adUnit.get());
    EXPECT_TRUE(calls.clicks.empty()) << "a tap during play is the HUD's";
    EXPECT_TRUE(v->videoControlsViewVisible);
    // The tracked value is "0" for the tap that shows the controls, so it must not be read as the
    // visibility after the tap.
    EXPECT_EQ(host->lastTracked("controls-toggle")["value"], "0");
    // 2.9 s and then 0.4 s lie on either side of the three-second hide, with the rest of the 3.3 s
    // left for the fade to reach alpha 0.
    time.runFor(2.9);
    EXPECT_TRUE(v->videoControlsViewVisible);
    time.runFor(0.4);
    EXPECT_FALSE(v->videoControlsViewVisible);
    EXPECT_EQ(v->videoAdControlsView->alpha(), 0);

    // Two taps within 3 s: shown, then hidden at once (the second lands on the shown controls),
    // and no timer left behind.
    tap({ad.origin.x + 10, ad.origin.y + ad.size.height - 10});
    time.runFor(1.0);
    tap({ad.origin.x + 10, ad.origin.y + ad.size.height - 10});
    EXPECT_TRUE(calls.clicks.empty());
    EXPECT_FALSE(v->videoControlsViewVisible);
    EXPECT_EQ(v->currentHudTimer, nullptr);
    // Three taps through the window give three events. Neither the hide by the timer nor the
    // direct click call above adds one.
    EXPECT_EQ(host->trackedCount("controls-toggle"), 3u);

    // After the end the same tap is a click.
    time.runFor(7);
    ASSERT_TRUE(v->videoFinished);
    // The touch point is set by hand because click is called without a real touch. The client gets
    // the exact 12.7, while the tracked event carries whole numbers with the fraction cut off:
    // 12.7 becomes "12" and 30.2 becomes "30".
    v->adUnit->lastTouch = plat::Point{12.7, 30.2};
    v->click(v->adUnit.get());
    ASSERT_EQ(calls.clicks.size(), 1u);
    EXPECT_FALSE(calls.clicks[0].url);
    EXPECT_FALSE(calls.clicks[0].shouldOpenInSafari);
    EXPECT_EQ(calls.clicks[0].coordinates["x"], 12.7);
    EXPECT_EQ(calls.clicks[0].coordinates["w"], v->adUnit->bounds().size.width);
    EXPECT_EQ(host->lastTracked("install-click"), (plat::Value{{"element", "info-button"},
                                                               {"videoId", "seven_seconds"},
                                                               {"adId", "ad-9"},
                                                               {"x", "12"},
                                                               {"y", "30"}}));
    // The post-video button's click reports the install button after the info button.
    v->postVideoControlsButton->lastTouch = plat::Point{4, 5};
    v->postVideoControlsClick(v->postVideoControlsButton.get());
    ASSERT_EQ(calls.clicks.size(), 2u);
    // One tap on the post-video button adds two install-click events, taking the count from 1 to
    // 3. The install button's event comes last, which is why lastTracked finds it.
    EXPECT_EQ(host->trackedCount("install-click"), 3u);
    EXPECT_EQ(host->lastTracked("install-click"), (plat::Value{{"element", "install-button"},
                                                               {"videoId", "seven_seconds"},
                                                               {"adId", "ad-9"},
                                                               {"x", "4"},
                                                               {"y", "5"}}));
    // Taps the client does not take as clicks (the ad was clicked already) report nothing.
    calls.takeClicks = false;
    v->click(v->adUnit.get());
    v->postVideoControlsClick(v->postVideoControlsButton.get());
    // The client is still asked about both taps, so its count goes from 2 to 4. Tracking depends
    // on its answer, and the event count stays at 3.
    EXPECT_EQ(calls.clicks.size(), 4u);
    EXPECT_EQ(host->trackedCount("install-click"), 3u);
}

TEST_F(NativeVideoTest, FixedControlsTurnATapIntoAClickThatStopsTheVideo) {
    auto v = readyView(clipResponse());
    v->startPlayback();
    time.runFor(1);
    EXPECT_EQ(v->videoAdControlsView->alpha(), 1);
    // A click without a sender has no view to take a point or a size from, so the coordinates come
    // out as four zeros rather than being left out.
    v->click(nullptr);
    EXPECT_FALSE(v->videoPlaying);
    EXPECT_EQ(host->trackedCount("playback-stop"), 1u);
    ASSERT_EQ(calls.clicks.size(), 1u);
    EXPECT_EQ(calls.clicks[0].coordinates, (plat::Value{{"x", 0.0}, {"y", 0.0}, {"w", 0.0}, {"h", 0.0}}));
}

TEST_F(NativeVideoTest, TheClickButtonPausesWithoutThePostVideoScreen) {
    plat::Value r = clipResponse();
    r["ux"]["video-controls-togglable"] = true;
    r["ux"]["post-video-toaster"] = {{"title", "T"}, {"tagline", "t"}};
    auto v = readyView(r);
    v->startPlayback();
    time.runFor(1);
    v->videoAdControlClickButtonTap(v->videoAdControlClickButton.get());
    EXPECT_FALSE(v->videoPlaying);
    EXPECT_EQ(v->player->rate(), 0);
    ASSERT_EQ(calls.clicks.size(), 1u);
    // The paused entry tells the client that this click only paused the clip. The click under
    // fixed controls stops it instead, and that is what tracks playback-stop.
    EXPECT_EQ(calls.clicks[0].moreData, (plat::Value{{"paused", 1}}));
    // Two seconds pass while paused to show that nothing scheduled earlier ends the play: the
    // state stays Playing and the post-video screen stays hidden.
    time.runFor(2);
    EXPECT_EQ(v->state, RZNativeInterstitialView::Playing);
    EXPECT_TRUE(v->postVideoControls->isHidden());
    EXPECT_EQ(host->trackedCount("playback-stop"), 0u);
    const double at = v->currentItemPlayTime();
    v->play(); // the presenter's resume
    time.runFor(1);
    // The position moves by the one second run after the resume, so neither the pause nor the
    // resume loses or skips any of the clip.
    EXPECT_NEAR(v->currentItemPlayTime(), at + 1, 1e-6);
}

// A tap the client does not take as a click (the ad had its one click) changes nothing: the
// video plays on, whether the tap came through the fixed controls or the HUD's click button.
// Stopped or paused by such a tap, a rewarded video would never reach its reward.
TEST_F(NativeVideoTest, ATapTheClientDoesNotTakeLeavesTheVideoPlaying) {
    // The lambdas below capture nothing, so they convert to plain function pointers and each row
    // can hold its own way of tapping.
    struct Road {
        const char* name;
        bool togglable;
        void (*tap)(RZNativeInterstitialView&);
    };
    for (const Road& road : {Road{"the ad under fixed controls", false,
                                  [](RZNativeInterstitialView& v) { v.click(v.adUnit.get()); }},
                             Road{"the HUD's click button", true, [](RZNativeInterstitialView& v) {
                                      v.videoAdControlClickButtonTap(v.videoAdControlClickButton.get());
                                  }}}) {
        SCOPED_TRACE(road.name);
        // readyView stops waiting once the count is above zero and expects it to be 1. The count
        // left by the first round would end the second round's wait before its view was ready.
        calls.ready = 0;
        calls.takeClicks = false;
        plat::Value r = clipResponse();
        r["ux"]["video-controls-togglable"] = road.togglable;
        auto v = readyView(r);
        v->startPlayback();
        time.runFor(1);
        // The host's events add up over both rounds, so the check compares with the count just
        // before the tap and not with zero.
        const size_t stops = host->trackedCount("playback-stop");
        road.tap(*v);
        EXPECT_TRUE(v->videoPlaying);
        EXPECT_GT(v->player->rate(), 0);
        EXPECT_EQ(host->trackedCount("playback-stop"), stops);
        const double at = v->currentItemPlayTime();
        time.runFor(1);
        EXPECT_NEAR(v->currentItemPlayTime(), at + 1, 1e-6);
        // Both rounds use the same window, so the finished view is taken out before the next one
        // is added.
        v->removeFromSuperview();
    }
}

TEST_F(NativeVideoTest, TheCancelPopupPausesAndKeepWatchingResumesWithCloseUsable) {
    plat::Value r = clipResponse();
    r["assets"]["close-landscape"]["delay"] = 1;
    r["ux"]["cancel-popup"] = {
        {"title", "Leave?"}, {"text", "No reward"}, {"cancel", "Leave"}, {"confirm", "Keep watching"}};
    auto v = readyView(r);
    v->startPlayback();
    time.runFor(1.5);
    ASSERT_TRUE(closeShown(*v));
    v->close();
    ASSERT_EQ(popup->shown.size(), 1u);
    EXPECT_EQ(popup->shown[0], (std::vector<std::string>{"Leave?", "No reward", "Leave", "Keep watching"}));
    // The position is read once the pop-up is up. It must then stand still for a whole second,
    // while after the answer it must gain one second from this same value.
    const double at = v->currentItemPlayTime();
    time.runFor(1);
    EXPECT_NEAR(v->currentItemPlayTime(), at, 1e-9) << "paused while the pop-up asks";
    v->close(); // a second tap while asking does nothing
    EXPECT_EQ(popup->shown.size(), 1u);

    // True is the answer of the confirm button, "Keep watching", and false that of "Leave". The
    // closing flag must be cleared on true, or the later close would be ignored like the second
    // tap above.
    popup->answer(true);
    EXPECT_TRUE(v->videoPlaying);
    EXPECT_FALSE(v->closing);
    time.runFor(1);
    EXPECT_NEAR(v->currentItemPlayTime(), at + 1, 1e-6) << "resumed where it was paused";
    EXPECT_TRUE(v->closeButton->isUserInteractionEnabled()) << "the user can still leave";

    v->close();
    ASSERT_EQ(popup->shown.size(), 2u);
    popup->answer(false);
    EXPECT_EQ(calls.close, 1);
    EXPECT_EQ(v->state, RZNativeInterstitialView::Closed);
    EXPECT_FALSE(v->videoPlaying);
    EXPECT_EQ(v->adUnit->alpha(), 0);
}

TEST_F(NativeVideoTest, CloseDuringAReplayNeverAsks) {
    plat::Value r = clipResponse("two_seconds");
    r["ux"]["cancel-popup"] = {
        {"title", "Leave?"}, {"text", "No reward"}, {"cancel", "Leave"}, {"confirm", "Stay"}};
    auto v = readyView(r);
    v->startPlayback();
    time.runFor(2.5);
    v->replay();
    // 1.5 s covers the replay's opening fades and still falls inside the 2 s clip, so the close
    // comes while the second play is running.
    time.runFor(1.5);
    ASSERT_EQ(v->playCount, 2u);
    ASSERT_TRUE(v->videoPlaying);
    v->close();
    EXPECT_TRUE(popup->shown.empty());
    EXPECT_EQ(calls.close, 1);
    EXPECT_EQ(v->state, RZNativeInterstitialView::Closed);
}

TEST_F(NativeVideoTest, ClosingWhileTheReplayStartsStaysClosed) {
    auto v = readyView(clipResponse("two_seconds"));
    v->startPlayback();
    time.runFor(3.0);
    ASSERT_TRUE(closeShown(*v));
    v->replay();
    // Half an animation in, the replay has been asked for but has not started, and the close
    // button still takes taps. That is the gap in which a close and a replay can cross.
    time.runFor(RZNativeInterstitialView::kAnimation / 2); // the replay's first fade runs
    ASSERT_TRUE(v->closeButton->isUserInteractionEnabled());
    v->close();
    EXPECT_EQ(calls.close, 1);
    time.runFor(2); // the replay's fades and the close button's return all end after the close
    EXPECT_FALSE(v->closeButton->isUserInteractionEnabled()) << "the close is taken";
    EXPECT_FALSE(v->videoPlaying) << "no replay starts on a closed view";
    // The count stays at 1 because the replay was cut off before its clip started; asking for a
    // replay does not count as a play.
    EXPECT_EQ(v->playCount, 1u);
    v->close(); // a second tap
    time.runUntilIdle();
    EXPECT_EQ(calls.close, 1);
    EXPECT_EQ(v->state, RZNativeInterstitialView::Closed);
}

TEST_F(NativeVideoTest, ClosingInTheLastQuarterSecondStaysClosed) {
    plat::Value r = clipResponse();
    r["assets"]["close-landscape"]["delay"] = 2;
    auto v = readyView(r);
    v->startPlayback();
    // At 6.85 s about 0.15 s of the clip is left, so its end arrives soon after the close. The end
    // must not bring the post-video state to a view that is closing.
    time.runFor(6.85);
    ASSERT_TRUE(closeShown(*v));
    ASSERT_FALSE(v->videoFinished);
    v->close(); // the fade-out and the clip's end both come after
    time.runFor(RZNativeInterstitialView::kAnimation * 4);
    EXPECT_EQ(v->state, RZNativeInterstitialView::Closed);
    EXPECT_EQ(calls.close, 1);
    EXPECT_FALSE(v->replayButton->superview()) << "the replay button came back";
    v->close(); // a second tap on what is left
    time.runUntilIdle();
    EXPECT_EQ(calls.close, 1);
}

TEST_F(NativeVideoTest, TheConfirmationStepComesBeforePlayAndDisplay) {
    plat::Value r = clipResponse("two_seconds");
    r["ux"]["confirmation"] = {{"text", "Watch to earn"}, {"color", "#80000000"}};
    auto v = readyView(r);
    ASSERT_TRUE(v->videoConfirmationEnabled);
    v->startPlayback();
    EXPECT_EQ(v->state, RZNativeInterstitialView::Confirming);
    EXPECT_EQ(calls.display, 0);
    EXPECT_FALSE(v->videoConfirmationView->isHidden());
    EXPECT_EQ(host->lastTracked("confirmation-show"),
              (plat::Value{{"kind", "integrated"}, {"adId", "ad-9"}}));
    // The second call stands for a double tap. It must not dismiss, track or start the play again,
    // so one dismissal and one display call are expected.
    v->videoConfirmationContinue();
    v->videoConfirmationContinue(); // the button no longer takes it
    EXPECT_EQ(host->trackedCount("confirmation-dismiss"), 1u);
    EXPECT_EQ(host->lastTracked("confirmation-dismiss")["accept"], "1");
    time.runFor(0.3);
    EXPECT_EQ(v->state, RZNativeInterstitialView::Playing);
    EXPECT_EQ(calls.display, 1);
    EXPECT_TRUE(v->videoPlaying);
}

TEST_F(NativeVideoTest, TheApplicationPausesAndResumesItUnlessTheStoreSheetIsUp) {
    auto v = readyView(clipResponse());
    v->startPlayback();
    time.runFor(1);
    auto& center = plat::NotificationCenter::defaultCenter();
    center.post(plat::Application::WillResignActiveNotification);
    EXPECT_FALSE(v->videoPlaying);
    // Becoming active is not enough while the host reports its sheet as up. The same notification
    // is posted again after the sheet has gone, and that one resumes the clip.
    host->sheet = true;
    center.post(plat::Application::DidBecomeActiveNotification);
    EXPECT_FALSE(v->videoPlaying) << "the store sheet is up";
    host->sheet = false;
    center.post(plat::Application::DidBecomeActiveNotification);
    EXPECT_TRUE(v->videoPlaying);

    // An audio interruption resumes three seconds later.
    v->pause();
    v->audioInterruptShouldResume();
    // 2.9 s and then 0.2 s lie on either side of the three-second wait after the interruption.
    time.runFor(2.9);
    EXPECT_FALSE(v->videoPlaying);
    time.runFor(0.2);
    EXPECT_TRUE(v->videoPlaying);
}

// Another window taking the focus pauses the clip (and its sound) as the application's resigning
// does, and its return resumes it; a focus away long enough for the application to resign too
// pauses once, and the clip plays again once both are back.
TEST_F(NativeVideoTest, TheWindowsFocusPausesAndResumesItAsTheApplicationDoes) {
    using App = plat::Application;
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, bool>> steps; // notification, playing after it
    };
    // In the long absence the application becomes active before the focus is back, so that step
    // must still leave the clip paused. Resuming on whichever comes first would play it in an
    // unfocused window.
    const Case cases[] = {
        {"a focus cycle",
         {{App::WindowDidLoseFocusNotification, false}, {App::WindowDidGainFocusNotification, true}}},
        {"a long absence",
         {{App::WindowDidLoseFocusNotification, false},
          {App::WillResignActiveNotification, false},
          {App::DidBecomeActiveNotification, false},
          {App::WindowDidGainFocusNotification, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto v = readyView(clipResponse());
        v->startPlayback();
        time.runFor(1);
        ASSERT_TRUE(v->videoPlaying);
        for (const auto& [notification, playing] : c.steps) {
            plat::NotificationCenter::defaultCenter().post(notification);
            EXPECT_EQ(v->videoPlaying, playing) << "after " << notification;
            // The player's rate is checked beside the view's flag, so a flag that changes while
            // the clip itself plays on, or stays paused, is caught.
            EXPECT_EQ(v->player->rate() > 0, playing) << "after " << notification;
        }
        // The view is closed and destroyed before the next case, which posts to the same
        // process-wide notification center.
        v->close();
        v->destroy();
        time.runFor(1);
    }
}

// A clip that starts while the window has no focus (a player who switched windows while the ad
// loaded) stays at its start, silent, until the focus comes; then it plays from there.
TEST_F(NativeVideoTest, AClipStartedWithoutTheFocusWaitsForIt) {
    auto& app = plat::Application::sharedApplication();
    auto v = readyView(clipResponse());
    app.windowDidLoseFocus();
    v->startPlayback();
    time.runFor(3);
    EXPECT_FALSE(v->videoPlaying);
    EXPECT_EQ(v->player->rate(), 0);
    const double at = v->player->currentTime();
    // Written as a negated comparison so that a current time of NaN passes too: every comparison
    // with NaN is false, and a check for at most 0.1 would fail on it.
    EXPECT_TRUE(!(at > 0.1)) << "played " << at << " s without the focus";
    // Giving the focus back is also needed after this test, since the application object is shared
    // by the whole process.
    app.windowDidGainFocus();
    EXPECT_TRUE(v->videoPlaying);
    time.runFor(1);
    EXPECT_GT(v->player->rate(), 0);
    EXPECT_GT(v->player->currentTime(), 0.5);
    v->close();
    v->destroy();
    time.runFor(1);
}

TEST_F(NativeVideoTest, TheTimeLabelCountsWholeSecondsAcrossTheMinute) {
    plat::Value r = clipResponse("sixty_two_seconds");
    r["ux"]["video-progress-timer-enabled"] = true;
    auto v = readyView(r);
    v->startPlayback();
    struct Step {
        double until;
        const char* label;
    };
    for (const Step& s :
         {Step{0.5, "00:00"}, Step{59.5, "00:59"}, Step{60.2, "01:00"}, Step{61.2, "01:01"}}) {
        // Each step runs the clock by the distance from the clip's present position, so the steps
        // do not add up their errors: from 0.5 s to 59.5 s it runs 59 s. At 59.5 s the label must
        // still read 00:59, which rounding would turn into 01:00.
        time.runFor(s.until - v->currentItemPlayTime());
        EXPECT_EQ(v->progressTimer->text(), s.label) << "at " << v->currentItemPlayTime() << " s";
    }
}

TEST_F(NativeVideoTest, AnUnknownDurationOrAnUndefinedTouchNeverGivesNaN) {
    auto v = readyView(clipResponse("two_seconds"));
    v->startPlayback();
    time.runFor(0.5);
    // The clip stands at about 0.5 s, so a plain division by this zero would give infinity. The
    // indicator must read 0 instead.
    v->videoDuration = 0; // what a clip without a duration gives
    v->updateVideoProgress();
    EXPECT_EQ(v->progressIndicator->currentPercentage(), 0);

    // Neither NaN nor infinity can be turned into an integer in a defined way in C++, so the point
    // has to be made finite before the tracked event cuts it to whole numbers. The tracked x is
    // then "0".
    v->adUnit->lastTouch = plat::Point{std::nan(""), INFINITY};
    v->approvedClick(v->adUnit.get());
    ASSERT_EQ(calls.clicks.size(), 1u);
    const plat::Value& c = calls.clicks[0].coordinates;
    for (const char* k : {"x", "y", "w", "h"})
        EXPECT_TRUE(std::isfinite(c[k].get<double>())) << k;
    EXPECT_EQ(calls.clicks[0].coordinates.dump().find("null"), std::string::npos);
    EXPECT_EQ(host->lastTracked("install-click")["x"], "0");
}
