// The native interstitial's layout: tables of (device, orientation, image sizes, offsets) -> frames.
#include "NativeTestSupport.h"

#include <cmath>
#include <cstdlib>

#include "../platform/ui/UiTestSupport.h"
#include "ads/view/RZBorderedImageView.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"

using ads::RZNativeInterstitialView;
using nativetest::NativeTest;
using plat::Rect;

namespace {

// Compares each coordinate within 1e-6, as the frames come from halving and scaling doubles. The
// trace puts `what` into a failure's message, and since these are EXPECTs, the rest of the test
// still runs.
void expectRect(const Rect& actual, const Rect& expected, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_NEAR(actual.origin.x, expected.origin.x, 1e-6);
    EXPECT_NEAR(actual.origin.y, expected.origin.y, 1e-6);
    EXPECT_NEAR(actual.size.width, expected.size.width, 1e-6);
    EXPECT_NEAR(actual.size.height, expected.size.height, 1e-6);
}

// True only when no coordinate is NaN or infinite, which is what dividing by a zero scale or image
// size would give.
bool finiteRect(const Rect& r) {
    return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
           std::isfinite(r.size.height);
}

// Lays out one view per case. A test edits its response, supplies the images and only then calls
// laidOut, which prepares the view and forces a layout, so that frames can be read straight away.
// A test that loops over cases must reset `calls` before each one, because laidOut counts ready
// calls from zero.
class NativeLayoutTest : public NativeTest {
protected:
    // A prepared, ready view of `response` laid out in `bounds` for a device and orientation.
    std::shared_ptr<RZNativeInterstitialView> laidOut(const plat::Value& response, int idiom, int orientation,
                                                      plat::Size bounds) {
        // The host gets the case's device and orientation before the view exists, so whatever the
        // view asks it while being made or prepared already fits the case.
        host->idiom = idiom;
        host->orientation_ = orientation;
        auto v = makeView(response);
        v->setOrientation(orientation);
        // Waiting ends on a failure too, so a view that cannot be prepared is reported by the
        // check below. That check wants exactly one ready call: a count left over from an earlier
        // case would end the wait at once and then make the total wrong.
        EXPECT_TRUE(pumpUntil([&] { return calls.ready > 0 || !calls.fails.empty(); }));
        EXPECT_EQ(calls.ready, 1);
        // Layout is run by hand once the frame is set, so the subviews' frames are current without
        // waiting for a layout pass.
        v->setFrame({0, 0, bounds.width, bounds.height});
        v->layoutSubviews();
        return v;
    }
    // Builds a video response and points its clip name at a real file in the asset table. It has
    // to run before laidOut, which prepares the view from that table.
    plat::Value videoWithClip() {
        plat::Value r = videoResponse("two_seconds");
        assets->videos["two_seconds"] = nativetest::kClips + "/two_seconds.webm";
        return r;
    }
};

} // namespace

// The close button's centre lies at a fixed distance from the view's centre, which depends on
// device and orientation. On a pad in landscape this is 380 right and 285 up: 512 + 380 = 892 and
// 384 - 285 = 99, so a 30-point button starts at (877, 84). The size in points is the pixel size
// divided by the scale, here 60 / 2.
TEST_F(NativeLayoutTest, ImagesAreCentredAndTheCloseButtonSitsAtItsDeviceOffset) {
    struct Case {
        const char* name;
        int idiom, orientation;
        plat::Size bounds, closePixels;
        double closeScale;
        plat::Value closeOffset;
        Rect close;
    };
    // The offset case moves (877, 84) by (3, -4.5) to (880, 79.5). In the last case the button
    // would start at 150 + 125 - 15 = 260, and the offset of 100 would take it to 360; it is held
    // at 300 - 30 = 270, so that it stays inside the view.
    const Case cases[] = {
        {"phone portrait", 0, 1, {320, 568}, {30, 30}, 1, nullptr, {270, 89, 30, 30}},
        {"phone landscape", 0, 3, {568, 320}, {30, 30}, 1, nullptr, {469, 40, 30, 30}},
        {"pad landscape, scale 2", 1, 4, {1024, 768}, {60, 60}, 2, nullptr, {877, 84, 30, 30}},
        {"pad portrait", 1, 2, {768, 1024}, {40, 40}, 1, nullptr, {649, 112, 40, 40}},
        {"pad landscape with an offset",
         1,
         3,
         {1024, 768},
         {60, 60},
         2,
         {{"x", 3}, {"y", -4.5}},
         {880, 79.5, 30, 30}},
        {"phone portrait pushed past the edge",
         0,
         1,
         {300, 568},
         {30, 30},
         1,
         {{"x", 100}},
         {270, 89, 30, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Orientations 1 and 2 are portrait, 3 and 4 landscape. The suffix selects the asset
        // entries that the view reads for that orientation.
        const bool portrait = c.orientation <= 2;
        const std::string suffix = portrait ? "-portrait" : "-landscape";
        plat::Value r = imageResponse();
        r["assets"]["close" + suffix]["scale"] = c.closeScale;
        if (!c.closeOffset.is_null())
            r["assets"]["close" + suffix]["offset"] = c.closeOffset;
        r["assets"]["ad" + suffix]["scale"] = 2;
        r["assets"]["ad" + suffix]["offset"] = {{"x", -7}, {"y", 5}};
        // All images get one size here, so the close image's own size has to be set afterwards.
        // The frame image keeps its 400 by 200 pixels as points, while the ad image at scale 2
        // becomes 200 by 100 and is then moved by (-7, 5).
        provide(r, {400, 200});
        provideImage("close" + suffix, c.closePixels);
        calls = {};
        auto v = laidOut(r, c.idiom, c.orientation, c.bounds);
        const double w = c.bounds.width, h = c.bounds.height;
        expectRect(v->frameUnit->frame(), {w / 2 - 200, h / 2 - 100, 400, 200}, "frame image");
        expectRect(v->adUnit->frame(), {w / 2 - 100 - 7, h / 2 - 50 + 5, 200, 100}, "ad image");
        expectRect(v->closeButton->frame(), c.close, "close button");
        EXPECT_FALSE(v->closeButton->backgroundImageForState(plat::ui::StateNormal).isNull());
        v->destroy();
    }
}

// The response has landscape images only, with scales that cannot be used as divisors. The same
// view is then turned to portrait, where it finds no image at all.
TEST_F(NativeLayoutTest, AScaleOfZeroOrAMissingImageNeverGivesAnUndefinedFrame) {
    plat::Value r = imageResponse(true, false);
    r["assets"]["close-landscape"]["scale"] = 0;
    r["assets"]["frame-landscape"]["scale"] = -1;
    provide(r);
    auto v = laidOut(r, 1, 3, {1024, 768});
    for (auto* view : {static_cast<plat::ui::View*>(v->frameUnit.get()),
                       static_cast<plat::ui::View*>(v->closeButton.get())})
        EXPECT_TRUE(finiteRect(view->frame()));
    // With the scale read as 1, the 100 by 80 pixel image keeps its size in points. Its centre is
    // the pad's usual (892, 99), so it starts at (842, 59).
    expectRect(v->closeButton->frame(), {512 + 380 - 50, 384 - 285 - 40, 100, 80}, "scale 0 reads as 1");
    // Shown in portrait without portrait images: empty frames, never NaN.
    v->setOrientation(1);
    // A new layout is needed after the turn, or the checks would still see the landscape frames.
    v->layoutSubviews();
    EXPECT_TRUE(finiteRect(v->adUnit->frame()));
    EXPECT_EQ(v->adUnit->frame().size.width, 0);
}

// Before anything has played, the video and its controls share the ad image's rectangle. The 200
// by 100 image centred in 1024 by 768 gives (412, 334). The frames of the bars and buttons are
// relative to the controls view, not to the screen.
TEST_F(NativeLayoutTest, VideoControlsBeforeTheFirstPlayFollowTheAdImage) {
    struct Case {
        const char* name;
        int orientation;
        bool timer;
        Rect progress;
        double bottomY;
    };
    // The progress bar ends 10 points before the right edge, at 190. With the timer it starts
    // after the 50-point label and is 140 wide; without it, it starts at 10 and is 180 wide. The
    // two orientations also differ by a quarter point in where the top and bottom bars lie.
    for (const Case& c : {Case{"landscape right, timer", 3, true, {50, 13, 140, 10}, 100 - 32.5},
                          Case{"landscape left, no timer", 4, false, {10, 13, 180, 10}, 100 - 32.5 + 0.25}}) {
        SCOPED_TRACE(c.name);
        plat::Value r = videoWithClip();
        r["ux"]["video-progress-timer-enabled"] = c.timer;
        r["ux"]["video-controls-togglable"] = true;
        provide(r, {200, 100});
        provideImage("video-click-button", {40, 20});
        calls = {};
        auto v = laidOut(r, 1, c.orientation, {1024, 768});
        const Rect A{412, 334, 200, 100};
        expectRect(v->adUnit->frame(), A, "ad image");
        expectRect(v->playerLayer->frame(), A, "video");
        expectRect(v->videoAdControlsView->frame(), A, "controls");
        EXPECT_EQ(v->fullscreenBackground->alpha(), 0);
        EXPECT_EQ(v->adUnit->alpha(), 1);
        expectRect(v->videoAdControlsDarkViewBottom->frame(), {0, c.bottomY, 200, 32.5}, "bottom bar");
        expectRect(v->progressIndicator->frame(), c.progress, "progress bar");
        if (c.timer)
            expectRect(v->progressTimer->frame(), {0, 12, 50, 12}, "time label");
        expectRect(v->videoAdControlClickButton->frame(), {200 - 3 - 40, 3, 40, 20}, "click button");
        expectRect(v->videoAdControlsDarkViewTop->frame(), {0, c.orientation == 3 ? -0.25 : 0, 200, 26},
                   "top bar");
        // The toaster covers the lowest 50 points of the ad. Its button keeps 5 points from the
        // right edge and is centred vertically, so an image of 200 by 100, larger than the
        // toaster's height, starts at (-5, -25).
        expectRect(v->postVideoControls->frame(), {412, 334 + 100 - 50, 200, 50}, "post-video toaster");
        expectRect(v->postVideoControlsButton->frame(), {200 - 5 - 200, -25, 200, 100}, "toaster button");
        // The toaster's app icon: rounded corners of radius 10 and a white border of one point.
        expectRect(v->postVideoControlsIconImageView->frame(), {5, 5, 40, 40}, "toaster icon");
        // The composed picture has two pixels to a point, so the radius of 10 points spans 20
        // pixels. Pixel (1, 1) falls outside the curve and must be clear, while (40, 0) is the
        // middle of the top edge, on the border. The width is asserted first because the pixel
        // reads depend on it.
        const plat::Image icon = v->postVideoControlsIconImageView->composedImage();
        ASSERT_EQ(icon.pixelWidth(), 80);
        EXPECT_EQ(icon.pixel(1, 1).a, 0) << "a rounded corner";
        EXPECT_EQ(icon.pixel(40, 0), (plat::RGBA8{255, 255, 255, 255})) << "the border";
        v->destroy();
    }
}

// During full-screen play the click button moves from the right side to the left, 3 points in, and
// its y is the usual 3 plus the offset of 4. The close button takes the right corner at the same y
// of 7, or at 27 when the host's status bar value is 1; the click button stays at 7 either way.
TEST_F(NativeLayoutTest, FullScreenPlayPutsTheCloseButtonInTheCornerAtTheClickButtonsHeight) {
    for (int statusBar : {0, 1}) {
        SCOPED_TRACE(statusBar);
        plat::Value r = videoWithClip();
        r["fullscreen"] = true;
        r["ux"]["video-controls-togglable"] = true;
        r["assets"]["video-click-button"]["offset"] = {{"y", 4}};
        provide(r, {200, 100});
        provideImage("video-click-button", {40, 20});
        provideImage("close-landscape", {30, 30});
        host->statusBar = statusBar;
        calls = {};
        auto v = laidOut(r, 1, 3, {1024, 768});
        // The playing state is set directly on the view, so the layout can be checked without
        // starting the clip or depending on its timing.
        v->videoPlaying = true;
        v->playCount = 1;
        v->layoutSubviews();
        expectRect(v->playerLayer->frame(), {0, 0, 1024, 768}, "video over the whole view");
        EXPECT_EQ(v->fullscreenBackground->alpha(), 1);
        EXPECT_EQ(v->adUnit->alpha(), 0);
        expectRect(v->videoAdControlClickButton->frame(), {3, 7, 40, 20}, "click button at the left");
        expectRect(v->closeButton->frame(), {1024 - 30, 7.0 + (statusBar == 1 ? 20 : 0), 30, 30},
                   "close in the corner");
        v->destroy();
    }
}

// Icon (30), gap (10) and text are centred as one row. For a text 120 wide the row is 160: the
// icon starts at 284 - 80 = 204 and the text at 244. Without an icon the text alone is centred,
// yet the icon view's frame is expected in the same place.
TEST_F(NativeLayoutTest, RewardToasterCentresIconGapAndText) {
    for (bool icon : {true, false}) {
        SCOPED_TRACE(icon);
        plat::Value r = videoWithClip();
        r["ux"]["post-video-reward-toaster"] = {{"position", "bottom"}, {"text", "You earned 5 coins"}};
        if (!icon)
            r["assets"].erase("post-video-reward-icon");
        provide(r, {200, 100});
        calls = {};
        auto v = laidOut(r, 0, 3, {568, 320});
        expectRect(v->postVideoNotification->frame(), {0, 320 - 45, 568, 45}, "toaster");
        const Rect text = v->postVideoNotificationText->frame();
        // The text's width depends on the font, so it is taken from the view and the other
        // positions are worked out from it. An empty label would make those checks meaningless,
        // hence the assertion.
        const double tw = text.size.width;
        ASSERT_GT(tw, 0);
        EXPECT_NEAR(text.origin.x, 284 - tw / 2 + (icon ? 15 + 5 : 0), 1e-6);
        EXPECT_NEAR(text.origin.y, 22.5 - text.size.height / 2, 1e-6);
        expectRect(v->postVideoNotificationIconImageView->frame(), {284 - tw / 2 - 15 - 5, 7.5, 30, 30},
                   "icon");
        v->destroy();
    }
}

// The icon and label form a row, with the button 15 points below, and the two together are centred
// in the confirmation view. On the phone the row is 30 + 15 + 180 = 225 wide and 50 high, so the
// block starts at 284 - 52.5 = 231.5, the icon at (47.5, 241.5) and the button at (100, 296.5).
TEST_F(NativeLayoutTest, ConfirmationRowAndButtonAreCentredAndAPhoneInPortraitWrapsLongText) {
    struct Case {
        const char* name;
        int idiom, orientation;
        plat::Size bounds;
        const char* text;
        bool wraps;
    };
    for (const Case& c : {Case{"pad landscape", 1, 3, {1024, 768}, "Watch", false},
                          Case{"phone portrait, long text",
                               0,
                               1,
                               {320, 568},
                               "Watch the whole video to earn your reward right now",
                               true}}) {
        SCOPED_TRACE(c.name);
        plat::Value r = videoWithClip();
        // Both orientations name the same clip, so the portrait case has a video to prepare as
        // well.
        r["assets"]["video-portrait"] = r["assets"]["video-landscape"];
        r["ux"]["confirmation"] = {{"text", c.text}, {"color", "#80000000"}};
        provide(r, {200, 100});
        provideImage("video-confirmation-button", {120, 40});
        calls = {};
        auto v = laidOut(r, c.idiom, c.orientation, c.bounds);
        const Rect R = v->videoConfirmationView->frame();
        const double IS = c.idiom == 1 ? 50 : 30;
        const Rect label = v->videoConfirmationLabel->frame();
        if (c.wraps) {
            EXPECT_EQ(label.size.width, 180);
            EXPECT_EQ(label.size.height, 50);
            expectRect(R, {0, 0, 320, 568}, "a phone in portrait plays over the whole view");
        }
        // The row is as high as the taller of icon and label: a wrapped label of 50 exceeds the
        // phone's 30-point icon. Positions use only the size of R, since the subviews' frames are
        // relative to it.
        const double rowW = IS + 15 + label.size.width, rowH = std::max(IS, label.size.height);
        const double top = R.size.height / 2 - (rowH + 15 + 40) / 2;
        expectRect(v->videoConfirmationIconImageView->frame(),
                   {R.size.width / 2 - rowW / 2, top + rowH / 2 - IS / 2, IS, IS}, "icon");
        EXPECT_NEAR(label.origin.x, R.size.width / 2 - rowW / 2 + IS + 15, 1e-6);
        expectRect(v->videoConfirmationButton->frame(), {R.size.width / 2 - 60, top + rowH + 15, 120, 40},
                   "button");
        v->destroy();
    }
}

// An axis that is missing counts as zero, a number written as text is read as that number, and an
// offset that is not an object leaves the rectangle where it was. The size does not change in any
// case.
TEST_F(NativeLayoutTest, OffsetRectMovesByTheOffsetsFloatValues) {
    const Rect base{10, 20, 30, 40};
    struct Case {
        plat::Value holder;
        Rect expected;
    };
    for (const Case& c :
         {Case{plat::Value::object(), base}, Case{{{"offset", {{"x", 5}}}}, {15, 20, 30, 40}},
          Case{{{"offset", {{"x", "2.5"}, {"y", -1}}}}, {12.5, 19, 30, 40}}, Case{{{"offset", "bad"}}, base},
          Case{{{"offset", {{"x", 0.1}}}}, {10 + double(0.1f), 20, 30, 40}}}) {
        SCOPED_TRACE(c.holder.dump());
        expectRect(RZNativeInterstitialView::offsetRect(base, c.holder), c.expected, "offset");
    }
}

namespace {

// Lays `v` out in a screen of `bounds` and draws it headless; with PINGPONG_DEMO_DIR set the
// picture is written there as `name`.png, for a look by eye.
void render(const std::shared_ptr<RZNativeInterstitialView>& v, plat::Size bounds, const std::string& name) {
    auto screen = std::make_shared<plat::ui::View>(Rect{0, 0, bounds.width, bounds.height});
    screen->setBackgroundColor(plat::Color::rgba(0.3, 0.2, 0.1, 1));
    screen->addSubview(v);
    // The layout runs before the stage is tried, so callers can check frames even where there is
    // no surface to draw on and the picture is skipped.
    v->layoutSubviews();
    uitest::Stage stage;
    if (!stage.surface)
        return;
    stage.window->addSubview(screen);
    const plat::Image frame = stage.frame();
    if (const char* dir = std::getenv("PINGPONG_DEMO_DIR")) {
        EXPECT_TRUE(frame.writePNG(std::string(dir) + "/" + name + ".png"));
    }
    screen->removeFromSuperview();
}

} // namespace

TEST_F(NativeLayoutTest, APlayingVideoInTheAdImagesRectHasOpaqueBlackBarsUnderItsControls) {
    // On a tablet the video plays in the ad image's rectangle; a clip of another shape is
    // fitted inside it, and the bars beside it must not show what lies behind the ad.
    plat::Value r = videoWithClip();
    // The image of 720 by 520 is centred at (152, 124). Unlike in full-screen play, the background
    // behind the video stays hidden, so the player layer itself has to be black.
    provide(r, {720, 520});
    calls = {};
    auto v = laidOut(r, 1, 3, {1024, 768});
    v->videoPlaying = true;
    v->playCount = 1;
    v->layoutSubviews();
    const Rect R = v->playerLayer->frame();
    expectRect(R, v->adUnit->frame(), "video in the ad image's rectangle");
    EXPECT_EQ(v->fullscreenBackground->alpha(), 0);
    EXPECT_EQ(v->playerLayer->backgroundColor(), plat::Color::black());
    // The bottom bar lies on the video's own rectangle, so it sits on the picture or its bars.
    const Rect bar = v->videoAdControlsDarkViewBottom->frame();
    // The bar's frame is relative to the controls view, so that view's y is added before comparing
    // with the video's bottom edge, here 124 + 520 = 644.
    EXPECT_NEAR(v->videoAdControlsView->frame().origin.y + bar.origin.y + bar.size.height,
                R.origin.y + R.size.height, 1e-6);
    v->destroy();
}

// The two centres are 40 points apart when the buttons fit that way: widths of 30 and 40 leave 40
// - 15 - 20 = 5 between them. Two 48-point buttons would overlap by 8, so the replay button moves
// left until the gap is 10; the 200-point image gets the same gap. Their vertical centres match
// throughout.
TEST_F(NativeLayoutTest, TheReplayButtonLiesFortyPointsLeftOfTheCloseButtonYetNeverOverIt) {
    struct Case {
        const char* name;
        plat::Size close, replay;
        double gap; // between the replay button's right edge and the close button's left edge
    };
    for (const Case& c : {Case{"small buttons: 40 points left", {30, 30}, {30, 30}, 10},
                          Case{"a replay image a little wider", {30, 30}, {40, 40}, 5},
                          Case{"48-point buttons", {48, 48}, {48, 48}, 10},
                          Case{"a wide replay image", {30, 30}, {200, 100}, 10}}) {
        SCOPED_TRACE(c.name);
        plat::Value r = videoWithClip();
        provide(r, {200, 100});
        provideImage("close-landscape", c.close);
        provideImage("replay-landscape", c.replay);
        calls = {};
        auto v = laidOut(r, 1, 3, {1024, 768});
        const Rect close = v->closeButton->frame(), replay = v->replayButton->frame();
        EXPECT_NEAR(close.origin.x - (replay.origin.x + replay.size.width), c.gap, 1e-6);
        EXPECT_NEAR(replay.origin.y + replay.size.height / 2, close.origin.y + close.size.height / 2, 1e-6);
        EXPECT_EQ(replay.size.width, c.replay.width);
        v->destroy();
    }
}

TEST_F(NativeLayoutTest, ThePostVideoToastersTextEndsBeforeItsButton) {
    // A phone in portrait: the toaster is as wide as the screen and its button takes the right
    // end; the title and tagline are cut short before it rather than drawn under it.
    struct Case {
        const char* name;
        int idiom, orientation;
        plat::Size bounds;
        const char* tagline;
        bool cut;
    };
    for (const Case& c : {Case{"phone portrait, long tagline",
                               0,
                               1,
                               {320, 568},
                               "Rallies, spin, tournaments and a ladder of forty rivals",
                               true},
                          Case{"pad landscape, short tagline", 1, 3, {1024, 768}, "Rallies", false}}) {
        SCOPED_TRACE(c.name);
        plat::Value r = videoWithClip();
        r["assets"]["video-portrait"] = r["assets"]["video-landscape"];
        r["ux"]["post-video-toaster"] = {{"title", "Ping Pong Pro Championship Edition"},
                                         {"tagline", c.tagline}};
        provide(r, {200, 100});
        provideImage("post-video-button", {96, 36});
        calls = {};
        auto v = laidOut(r, c.idiom, c.orientation, c.bounds);
        // The finished state is set by hand and the toaster shown without animation, so its final
        // layout can be drawn and measured at once.
        v->videoFinished = true;
        v->playCount = 1;
        v->postVideoControls->showAnimated(false);
        render(v, c.bounds, c.cut ? "native-toaster-phone-portrait" : "native-toaster-pad");
        const Rect button = v->postVideoControlsButton->frame();
        // Both texts start at 50, after the 40-point icon and its margins of 5, and must stop at
        // least 5 points before the button. With the button at 219, for example, a text may be at
        // most 164 wide.
        for (const Rect& text : {v->postVideoControlsTitle->frame(), v->postVideoControlsTagline->frame()}) {
            EXPECT_EQ(text.origin.x, 50);
            EXPECT_GT(text.size.width, 0);
            EXPECT_LE(text.origin.x + text.size.width, button.origin.x - 5);
        }
        // A text that fits keeps its own width.
        plat::ui::Label natural;
        // The reference label takes the tagline's own font, so its natural width is comparable.
        // The equality is checked both ways: a short tagline must keep exactly that width, and a
        // long one must not.
        natural.setFont(v->postVideoControlsTagline->font());
        natural.setText(c.tagline);
        natural.sizeToFit();
        EXPECT_EQ(v->postVideoControlsTagline->frame().size.width == natural.bounds().size.width, !c.cut);
        v->destroy();
    }
}
