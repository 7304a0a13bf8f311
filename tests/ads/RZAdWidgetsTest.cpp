// The ad animations by type, the toaster's slide, the drawn widgets, and the dimming background
// and loading overlay as drawn on a headless surface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "../platform/ui/UiTestSupport.h"
#include "AdViewTestSupport.h"
#include "ads/view/RZAnimationManager.h"
#include "ads/view/RZBorderedImageView.h"
#include "ads/view/RZBorderedInsideView.h"
#include "ads/view/RZCloseButton.h"
#include "ads/view/RZDefaultBackgroundView.h"
#include "ads/view/RZFlatProgressBar.h"
#include "ads/view/RZLoadingView.h"
#include "ads/view/RZToasterView.h"
#include "ads/view/RZTouchCallbackView.h"
#include "ads/view/RZUnderfinedProgressBar.h"
#include "platform/ui/Layer.h"

using namespace adviewtest;
using ads::RZAnimationManager;
using plat::Rect;

// Each animation type is started on a fresh view and checked for the property it drives, its
// length and whether it leaves the layer when done. Types 0 and 2 share the scale animation, type
// 3 runs half as long again, type 7 is practically instant, and type 12 going out stays attached
// after it ends.
TEST_F(AdViewTest, AnimationCataloguesByType) {
    struct Case {
        int type;
        bool in;
        std::string key;
        double duration;
        bool removed;
    };
    const double d = RZAnimationManager::kDefaultDuration;
    for (const Case& c :
         {Case{1, true, "transform", d, true}, Case{2, true, "transform.scale", d, true},
          Case{0, true, "transform.scale", d, true}, Case{12, false, "transform.scale", d, false},
          Case{3, true, "transform", d * 1.5, true}, Case{3, false, "transform", d * 1.5, true},
          Case{4, true, "position", d, true}, Case{6, false, "opacity", d, true},
          Case{7, true, "opacity", 0.001, true}, Case{9, false, "position", d, true}}) {
        SCOPED_TRACE(testing::Message() << c.type << (c.in ? " in" : " out"));
        auto v = std::make_shared<plat::ui::View>(Rect(0, 0, 400, 300));
        auto a = c.in ? RZAnimationManager::transitionInWithAnimationType(c.type, v->layer(), d)
                      : RZAnimationManager::transitionOutWithAnimationType(c.type, v->layer(), d);
        EXPECT_EQ(a->keyPath, c.key);
        EXPECT_DOUBLE_EQ(a->duration, c.duration);
        EXPECT_EQ(a->removedOnCompletion, c.removed);
        // The animation is registered under its own key path, so the layer holds exactly one entry
        // with that name.
        EXPECT_EQ(v->layer().animationKeys(), std::vector<std::string>{c.key});
        EXPECT_TRUE(v->layer().transform().isIdentity()) << "model untouched";
        // Has to outlast the longest entry, d * 1.5, so that any key still present is there
        // because the animation is meant to stay.
        time.runFor(0.5);
        EXPECT_EQ(v->layer().animationKeys().empty(), c.removed);
    }
}

TEST_F(AdViewTest, SwingStartsTurnedAwayWithPerspectiveAndSlidesFollowTheOrientation) {
    auto v = std::make_shared<plat::ui::View>(Rect(0, 0, 400, 300));
    auto swing = std::dynamic_pointer_cast<plat::ui::BasicAnimation>(
        RZAnimationManager::transitionInWithAnimationType(1, v->layer()));
    ASSERT_TRUE(swing && swing->toValue);
    // The perspective term sits in the target value as well; the depth effect would otherwise fade
    // as the view turns to face the front.
    EXPECT_NEAR(std::get<plat::Transform3D>(*swing->toValue).m[2][3], -1.0 / 1500, 1e-12);
    const plat::Transform3D start = v->layer().presentedTransform();
    EXPECT_NEAR(start.m[0][0], 0.5, 1e-9) << "cos of -60 degrees about y";
    time.runFor(1);
    EXPECT_NEAR(v->layer().presentedTransform().m[0][0], 1, 1e-9);

    struct Case {
        int orientation, type;
        plat::Point from;
    };
    // The view rests at (200, 150). Type 4 starts 300 points away vertically, at 150 - 300 = -150
    // or 150 + 300 = 450 depending on the orientation. Types 8 and 9 both start at 200 - 400 =
    // -200 here, each under a different orientation.
    for (const Case& c : {Case{3, 4, {200, -150}}, Case{2, 4, {200, 450}}, Case{3, 8, {-200, 150}},
                          Case{2, 9, {-200, 150}}}) {
        host->orientation_ = c.orientation;
        RZAnimationManager::transitionInWithAnimationType(c.type, v->layer());
        EXPECT_EQ(v->layer().presentedPosition(), c.from) << c.orientation << "/" << c.type;
        // Lets the slide finish, so the next case does not read a position left over from this
        // one.
        time.runFor(1);
    }
}

TEST_F(AdViewTest, ToasterSlidesInsideItsBoundsAndHidesWhenTheSlideEnds) {
    auto toaster = std::make_shared<ads::RZToasterView>(Rect(0, 600, 400, 60));
    EXPECT_EQ(toaster->position(), ads::RZToasterView::Bottom);
    toaster->setHidden(true);
    // Laying out while hidden parks the content at its hidden centre: 30 is the middle of the
    // 60-point height, and one full height further down is 90.
    toaster->layoutSubviews();
    EXPECT_EQ(toaster->borderedInsideView->borderMask(), ads::RZBorderedInsideView::Top);
    EXPECT_EQ(toaster->hiddenCenter(), (plat::Point{200, 90}));
    EXPECT_EQ(toaster->contentView().center(), (plat::Point{200, 90}));
    toaster->showAnimated(true);
    EXPECT_FALSE(toaster->isHidden());
    // The content view's own centre jumps to the destination at once, while the presented position
    // still shows the start of the slide. Code that needs the place on screen must ask for the
    // latter.
    EXPECT_EQ(toaster->contentView().center(), (plat::Point{200, 30}));
    EXPECT_EQ(toaster->contentView().layer().presentedPosition(), (plat::Point{200, 90}));
    time.runFor(0.3);
    toaster->hideAnimated(true);
    EXPECT_FALSE(toaster->isHidden()) << "visible until the slide ends";
    // Only after the slide out has run may the view become hidden; hiding it sooner would cut the
    // animation off.
    time.runFor(0.3);
    EXPECT_TRUE(toaster->isHidden());
    struct Case {
        int position;
        int8_t mask;
        plat::Point hidden;
    };
    // The content leaves by one full height or width: 30 - 60 = -30 upwards, 200 + 400 = 600 to
    // the right and 200 - 400 = -200 to the left. The border mask changes along with the side.
    for (const Case& c : {Case{1, 4, {200, -30}}, Case{3, 8, {600, 30}}, Case{4, 2, {-200, 30}}}) {
        auto t = std::make_shared<ads::RZToasterView>(Rect(0, 0, 400, 60), c.position);
        t->layoutSubviews();
        EXPECT_EQ(t->borderedInsideView->borderMask(), c.mask);
        EXPECT_EQ(t->hiddenCenter(), c.hidden);
    }
}

TEST_F(AdViewTest, WidgetsComputeTheirShapes) {
    ads::RZBorderedInsideView border(Rect(0, 0, 100, 50));
    border.setBorderWidth(2);
    // Mask 1 draws the top edge as two corner squares and the strip between them, 2 + 96 + 2 =
    // 100, so no pixel is painted twice. With all four bits set there are four corners and four
    // strips, which makes eight.
    border.setBorderMask(1);
    EXPECT_EQ(border.borderRects(),
              (std::vector<Rect>{Rect(0, 0, 2, 2), Rect(98, 0, 2, 2), Rect(2, 0, 96, 2)}));
    border.setBorderMask(15);
    EXPECT_EQ(border.borderRects().size(), 8u);
    border.setBorderColor(plat::Color::white());
    EXPECT_TRUE(border.needsDisplay());

    // A width of 102 leaves 100 points to fill, so at full percentage the bar's width is 100.
    ads::RZFlatProgressBar flat(Rect(0, 0, 102, 10));
    EXPECT_EQ(flat.progressRect().width(), 0);
    flat.setCurrentPercentage(1);
    EXPECT_EQ(flat.progressRect().width(), 100);

    auto bar = ads::RZUnderfinedProgressBar::create(Rect(0, 0, 280, 20));
    // Virtual time stands still here, so only these calls move the offset and the timer adds
    // nothing.
    for (int i = 0; i < 11; ++i)
        bar->step();
    EXPECT_EQ(bar->offset(), 11);
    bar->step();
    EXPECT_EQ(bar->offset(), -10) << "12 wraps by 2L = 22";
    // Three ticks of a sixtieth of a second, plus a sliver so that rounding cannot lose the third:
    // -10 + 3 = -7.
    time.runFor(1.0 / 60 * 3 + 1e-6);
    EXPECT_EQ(bar->offset(), -7) << "the timer steps it";
    // Once the bar is gone, so is its timer.
    auto timer = bar->timer();
    // The test's own pointer keeps the timer around to be asked. The timer in turn must not own
    // the bar, or this reset would not destroy it.
    bar.reset();
    EXPECT_FALSE(timer->isValid());
}

namespace {

// Inside the rectangle `r` with corners rounded by `radius` (within rounding error).
bool insideRounded(plat::Point p, const Rect& r, double radius) {
    // Finds the nearest point of the rectangle shrunk by the radius, then measures the distance to
    // it. For the striped bar's inside with radius 5.5, the corner (4.5, 4.5) is measured from
    // (10, 10) and lies about 7.8 away, hence outside. The radius may not exceed half of either
    // side, since clamp needs its lower bound no greater than its upper.
    const double cx = std::clamp(p.x, r.minX() + radius, r.maxX() - radius);
    const double cy = std::clamp(p.y, r.minY() + radius, r.maxY() - radius);
    return std::hypot(p.x - cx, p.y - cy) <= radius + 1e-9;
}

} // namespace

TEST_F(AdViewTest, ProgressBarsFillOnlyInsideTheirRoundedPaths) {
    // The striped bar: 20 high, so the inside is (4.5, 4.5, 271, 11) with round ends of radius
    // 5.5; a stripe crossing an end is cut by the curve, not by the inside's box.
    auto bar = ads::RZUnderfinedProgressBar::create(Rect(0, 0, 280, 20));
    const Rect inside(4.5, 4.5, 271, 11);
    bool cutAtTheLeftEnd = false;
    // Offsets run from -10 to 11, which makes 22 values, so 22 steps visit each position once
    // before the pattern repeats.
    for (int tick = 0; tick < 22; ++tick, bar->step()) {
        SCOPED_TRACE(testing::Message() << "offset " << bar->offset());
        const auto stripes = bar->stripes(bar->bounds());
        ASSERT_FALSE(stripes.empty());
        for (const auto& stripe : stripes)
            for (const plat::Point& p : stripe) {
                EXPECT_TRUE(insideRounded(p, inside, 5.5)) << p.x << ", " << p.y;
                // Counts a stripe point within the left rounded end but away from its middle band.
                // Finding at least one shows that the curve was really tested; without it the loop
                // could pass on stripes that never reach the end.
                cutAtTheLeftEnd |= p.x < 10 && p.x > 4.6 && (p.y < 9 || p.y > 11);
            }
    }
    EXPECT_TRUE(cutAtTheLeftEnd) << "some stripe follows the left end's curve";

    // The flat bar: path (0.5, 0.5, 100, 8), radius 4.5 clamped to 4. Nothing at 0; at one half a
    // square end at x 50.5 from the top of the path to its bottom; the start follows the rounding.
    ads::RZFlatProgressBar flat(Rect(0, 0, 102, 10));
    const Rect path(0.5, 0.5, 100, 8);
    EXPECT_TRUE(flat.progressShape(flat.bounds()).empty());
    struct Case {
        double percentage, end;
    };
    // The end lies at 0.5 + percentage * 100. The last case stops at 2.5, still within the rounded
    // start of radius 4, where the shape has to be narrower than the bar.
    for (const Case& c : {Case{0.5, 50.5}, Case{1, 100.5}, Case{0.02, 2.5}}) {
        SCOPED_TRACE(c.percentage);
        flat.setCurrentPercentage(c.percentage);
        const auto shape = flat.progressShape(flat.bounds());
        ASSERT_FALSE(shape.empty());
        double right = -1;
        for (const plat::Point& p : shape) {
            EXPECT_TRUE(insideRounded(p, path, 4)) << p.x << ", " << p.y;
            right = std::max(right, p.x);
        }
        EXPECT_NEAR(right, c.end, 1e-9);
        if (c.percentage == 0.5) {
            // Looks for a corner point of the shape at the given place, with a tolerance because
            // the coordinates are computed.
            const auto at = [&](plat::Point q) {
                return std::any_of(shape.begin(), shape.end(), [&](const plat::Point& p) {
                    return std::abs(p.x - q.x) < 1e-9 && std::abs(p.y - q.y) < 1e-9;
                });
            };
            EXPECT_TRUE(at({50.5, 0.5}) && at({50.5, 8.5})) << "a square end";
            EXPECT_FALSE(at({0.5, 0.5})) << "a rounded start";
        }
    }
}

TEST_F(AdViewTest, BorderedImageViewRoundsItsCornersAndDrawsItsBorderAlongThem) {
    // A red image in a 40-point view, corner radius 10, a white border of 1 point, composed at
    // twice the point size.
    std::vector<uint8_t> red(4 * 4 * 4);
    // Four bytes per pixel: setting the first and the last gives opaque red, with green and blue
    // left at zero.
    for (size_t i = 0; i < red.size(); i += 4)
        red[i] = red[i + 3] = 255;
    ads::RZBorderedImageView icon(Rect(5, 5, 40, 40));
    EXPECT_TRUE(icon.composedImage().isNull()) << "no image, nothing drawn";
    icon.setImage(plat::Image::fromPremultipliedRGBA(4, 4, red, plat::Image::Kind::Opaque));
    icon.setBorderColor(plat::Color::white());
    icon.setBorderWidth(1);
    icon.setCornerRadius(10);
    const plat::Image shot = icon.composedImage();
    // Pixels are twice the points, 40 * 2 = 80, while size() still answers in points.
    ASSERT_EQ(shot.pixelWidth(), 80);
    ASSERT_EQ(shot.pixelHeight(), 80);
    EXPECT_DOUBLE_EQ(shot.size().width, 40);
    const plat::RGBA8 clear{0, 0, 0, 0}, white{255, 255, 255, 255}, redPixel{255, 0, 0, 255};
    struct Case {
        int x, y;
        plat::RGBA8 colour;
        const char* what;
    };
    // Pixel (3, 3) has its centre at 1.75 points, about 11.7 from the curve's centre at (10, 10),
    // so it is clear. Pixel (40, 3) lies 1.75 points down, past the 1-point border, and therefore
    // shows the image.
    for (const Case& c :
         {Case{0, 0, clear, "the corner is cut away"}, Case{3, 3, clear, "outside the curve of radius 10"},
          Case{79, 79, clear, "the opposite corner too"}, Case{40, 0, white, "the border at the top"},
          Case{0, 40, white, "and at the left"}, Case{40, 3, redPixel, "the image just inside the border"},
          Case{40, 40, redPixel, "the image in the middle"}}) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shot.pixel(c.x, c.y), c.colour);
    }
    // The border follows the curve: on the corner's diagonal, the pixel nearest the arc is white.
    const double onArc = (10 - 10 / std::sqrt(2.0) + 0.25) * 2;
    const plat::RGBA8 arc = shot.pixel(static_cast<int>(onArc), static_cast<int>(onArc));
    // A loose limit, as smoothing along the curve may blend the white; red alone would leave green
    // near 0.
    EXPECT_GT(arc.g, 150) << "white, not red";
    EXPECT_GT(arc.a, 150);
    icon.setBorderWidth(0);
    EXPECT_EQ(icon.composedImage().pixel(40, 0), redPixel) << "a new look is composed again";
}

TEST_F(AdViewTest, TouchViewReportsOnlyTouchesEndingInside) {
    auto window = host->window_;
    auto touchView = std::make_shared<ads::RZTouchCallbackView>(Rect(100, 100, 100, 100));
    int ups = 0;
    touchView->setTouchUpCallback([&](const plat::ui::Event&) { ++ups; });
    window->addSubview(touchView);
    // The first touch moves but ends within the view, so it counts. The second starts at the same
    // point and ends at (300, 300), outside the view's 100 to 200 range, so it must not.
    window->handleTouch(1, plat::ui::TouchPhase::Began, {150, 150}, 0);
    window->handleTouch(1, plat::ui::TouchPhase::Ended, {150, 160}, 0.1);
    window->handleTouch(2, plat::ui::TouchPhase::Began, {150, 150}, 0.2);
    window->handleTouch(2, plat::ui::TouchPhase::Moved, {300, 300}, 0.3);
    window->handleTouch(2, plat::ui::TouchPhase::Ended, {300, 300}, 0.4);
    EXPECT_EQ(ups, 1);
}

TEST_F(AdViewTest, BackgroundGradientAndBlurChoice) {
    auto bg = ads::RZDefaultBackgroundView::create(Rect(0, 0, 100, 100));
    // The expected values are floats widened to double; a plain 0.4 would differ in its last
    // digits and fail this exact comparison.
    EXPECT_EQ(bg->gradientAlphas(), (std::pair<double, double>{0.4f, 0.6f}));
    bg->setGradientReversed(true);
    EXPECT_GT(bg->gradientAlphas().first, bg->gradientAlphas().second) << "reversed: darker in the centre";
    // The system version is read from the environment, so an old one can be pretended. It has to
    // be unset again before the next check, which expects blur to be available.
    setenv("PINGPONG_SYSTEM_VERSION", "6.1", 1);
    EXPECT_FALSE(ads::RZDefaultBackgroundView::supportsBlur());
    unsetenv("PINGPONG_SYSTEM_VERSION");
    ASSERT_TRUE(ads::RZDefaultBackgroundView::supportsBlur());
    bg->showBlur(true);
    EXPECT_TRUE(bg->useBlur());
    // With blur, an interrupted fade-out keeps the background and skips the completion.
    int done = 0;
    bg->animateOut([&] { ++done; });
    time.runFor(0.1);
    // Comes 0.1 seconds into the fade-out, while it is still running. The half second afterwards
    // gives a wrongly kept completion time to fire.
    bg->animateIn();
    time.runFor(0.5);
    EXPECT_EQ(done, 0);
    EXPECT_FALSE(bg->isHidden());
    bg->showBlur(false);
    bg->animateOut([&] { ++done; });
    // Interrupts the fade-out at once. The counter is still 0 from the blur case, so a result of 1
    // belongs to this run alone.
    bg->animateIn();
    time.runFor(0.5);
    EXPECT_EQ(done, 1) << "without blur the completion runs finished or not";
}

TEST_F(AdViewTest, DrawnDimmingOverlayAndCloseCross) {
    testsupport::VirtualTime t;
    uitest::Stage stage;
    // The pixels can only be read back from a real surface, so without one the test is skipped
    // rather than failed.
    if (!stage.surface)
        GTEST_SKIP() << "no GL";
    stage.window->setBackgroundColor(plat::Color::white());
    auto bg = ads::RZDefaultBackgroundView::create(Rect(0, 0, 1024, 768));
    stage.window->addSubview(bg);
    plat::Image img = stage.frame();
    const plat::RGBA8 centre = img.pixel(512, 384), corner = img.pixel(2, 2);
    // Black at 40% over white leaves 60% of 255, which is 153; at the corner 60% black leaves 102.
    // The tolerances allow for the gradient between the two sample points.
    EXPECT_NEAR(centre.r, 255 * 0.6, 6) << "40% black in the centre";
    EXPECT_NEAR(corner.r, 255 * 0.4, 8) << "60% black at the corner";
    bg->removeFromSuperview();

    // The overlay is shown through the host, so its window must be the stage's, or nothing would
    // appear in the frames read back.
    host->window_ = stage.window;
    ads::RZDefaultViewController::shared().displayLoadingViewInViewController(nullptr);
    auto overlay = ads::RZDefaultViewController::shared().loadingView();
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->label()->text(), "Loading...");
    t.runFor(0.3);
    overlay->layoutIfNeeded();
    // A 20-point button with a margin of 5 in a 1024-point width starts at 1024 - 5 - 20 = 999.
    // Its centre is (1009, 15), the point sampled and tapped below.
    EXPECT_EQ(overlay->closeButton()->frame(), Rect(999, 5, 20, 20));
    EXPECT_EQ(overlay->closeButton()->alpha(), 0);
    EXPECT_LT(overlay->label()->center().y, overlay->progressBar()->center().y);
    img = stage.frame();
    EXPECT_NEAR(img.pixel(100, 100).r, 255 * 0.25, 6) << "75% black overlay";
    // The overlay leaves white at about 64, so a value under 100 means that no white cross has
    // been drawn there yet.
    EXPECT_LT(img.pixel(1009, 15).r, 100) << "the cross is invisible until revealed";
    overlay->closeButton()->setAlpha(1);
    img = stage.frame();
    EXPECT_GT(img.pixel(1009, 15).r, 200) << "the cross's centre";
    // A tap on the revealed cross dismisses the overlay once.
    stage.window->handleTouch(1, plat::ui::TouchPhase::Began, {1009, 15}, t.now());
    stage.window->handleTouch(1, plat::ui::TouchPhase::Ended, {1009, 15}, t.now() + 0.05);
    t.runUntilIdle();
    // The controller has let go of the overlay, but the local pointer keeps it alive so that its
    // button can still be examined. The button is disabled, so a second tap cannot dismiss again,
    // and each host callback has run exactly once.
    EXPECT_FALSE(ads::RZDefaultViewController::shared().loadingView());
    EXPECT_FALSE(overlay->closeButton()->isUserInteractionEnabled());
    EXPECT_EQ(host->productFinished, 1);
    EXPECT_EQ(host->didDismiss, 1);
}

TEST_F(AdViewTest, BlurredBackgroundSoftensTheFrameUnderIt) {
    testsupport::VirtualTime t;
    uitest::Stage stage;
    if (!stage.surface)
        GTEST_SKIP() << "no GL";
    // A hard edge: white on the left half, black on the right.
    auto left = std::make_shared<plat::ui::View>(Rect(0, 0, 512, 768));
    left->setBackgroundColor(plat::Color::white());
    stage.window->setBackgroundColor(plat::Color::black());
    stage.window->addSubview(left);
    plat::Image img = stage.frame();
    // Samples four pixels either side of the edge at 512, first without the background, to prove
    // that the edge is sharp to begin with.
    EXPECT_EQ(img.pixel(508, 300).r, 255);
    EXPECT_EQ(img.pixel(516, 300).r, 0);
    auto bg = ads::RZDefaultBackgroundView::create(Rect(0, 0, 1024, 768));
    ASSERT_TRUE(bg->blurredView);
    bg->showBlur(true);
    // Sets the opacity directly, so the frame shows the full blur without waiting for a fade.
    bg->blurredView->setAlpha(1);
    stage.window->addSubview(bg);
    img = stage.frame();
    // Across the edge the blur gives greys, far from it the tinted colours stay.
    const int nearWhite = img.pixel(508, 300).r, nearBlack = img.pixel(516, 300).r;
    // Blur mixes both sides near the edge, but the formerly white side must stay the brighter one.
    EXPECT_LT(nearWhite, 200);
    EXPECT_GT(nearBlack, 20);
    EXPECT_GT(nearWhite, nearBlack);
    // Far from the edge there is nothing to mix in, so only the tint shows: white drops to 65%,
    // about 166, and black stays black.
    EXPECT_NEAR(img.pixel(100, 300).r, 255 * 0.65, 8);
    EXPECT_LT(img.pixel(900, 300).r, 5);
}
