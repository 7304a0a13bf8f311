// Layers: animations on the virtual clock that never touch the model, their did-stop flag,
// timing functions and keyframes; the compositor drawing opacity, depth and 3-D perspective;
// the canvas's shapes and gradients.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "UiTestSupport.h"
#include "platform/RunLoop.h"
#include "platform/gfx/Blur.h"
#include "platform/gfx/Canvas.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Layer.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "support/VirtualTime.h"

using namespace plat;
using namespace plat::ui;

namespace {

// Animations run on virtual time while the cases compare a layer's model values with its presented
// ones and collect the did-stop flags. The later cases render a stage offscreen and check pixels,
// or use probe views that record how and whether they were drawn; these skip when there is no GL
// surface. This helper builds the opacity animation of the first cases. Its callback keeps a bare
// pointer to the caller's vector, so the vector must outlive any pending stop.
std::shared_ptr<BasicAnimation> fade(double from, double to, double duration, std::vector<bool>* stops) {
    auto a = std::make_shared<BasicAnimation>("opacity");
    a->fromValue = from;
    a->toValue = to;
    a->duration = duration;
    if (stops)
        a->didStop = [stops](const LayerAnimation&, bool finished) { stops->push_back(finished); };
    return a;
}

} // namespace

TEST(LayerTest, AnimationDrawsItsValuesButNeverChangesTheModel) {
    testsupport::VirtualTime time;
    auto view = std::make_shared<View>(Rect(0, 0, 100, 100));
    std::vector<bool> stops;
    view->layer().addAnimation(fade(0, 1, 1.0, &stops), "opacity");
    EXPECT_DOUBLE_EQ(view->layer().opacity(), 1);
    // The start value is presented as soon as the animation is added, before the clock has moved.
    EXPECT_NEAR(view->layer().presentedOpacity(), 0, 1e-9);
    time.runFor(0.5);
    EXPECT_NEAR(view->layer().presentedOpacity(), 0.5, 1e-6);
    EXPECT_DOUBLE_EQ(view->layer().opacity(), 1);
    EXPECT_TRUE(stops.empty());
    // This brings the total to 1.1 s, past the 1 s duration, so the animation ends and reports
    // that it finished.
    time.runFor(0.6);
    ASSERT_EQ(stops, std::vector<bool>{true});
    EXPECT_DOUBLE_EQ(view->layer().presentedOpacity(), 1); // removed: the model shows again
    EXPECT_TRUE(view->layer().animationKeys().empty());
    // The count is static rather than tied to this layer, so zero also shows that no finished
    // animation is left registered.
    EXPECT_EQ(Layer::runningAnimations(), 0u);
}

TEST(LayerTest, ReplacedOrRemovedAnimationStopsUnfinishedOnceAndOnlyLater) {
    testsupport::VirtualTime time;
    auto view = std::make_shared<View>(Rect(0, 0, 100, 100));
    std::vector<bool> first, second, third;
    view->layer().addAnimation(fade(0, 1, 1.0, &first), "fade");
    // The same key makes this a replacement; under a different key both animations would run side
    // by side.
    view->layer().addAnimation(fade(1, 0, 1.0, &second), "fade"); // replaces the first
    EXPECT_TRUE(first.empty()) << "did-stop must not run inside addAnimation";
    // This delivers the pending stop of the first animation. The second must still be running
    // afterwards, since it is expected to report false when it is removed below.
    time.runUntilIdle();
    EXPECT_EQ(first, std::vector<bool>{false});
    view->layer().addAnimation(fade(0, 1, 1.0, &third), "other");
    view->layer().removeAllAnimations();
    view->layer().removeAnimation("other"); // already gone: nothing more
    // Two seconds is longer than either duration, so an end left scheduled after the removal would
    // show up here as a second flag.
    time.runFor(2);
    EXPECT_EQ(second, std::vector<bool>{false});
    EXPECT_EQ(third, std::vector<bool>{false});
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(Layer::runningAnimations(), 0u);
}

TEST(LayerTest, KeptAnimationHoldsItsEndValueAndStopsOnlyOnce) {
    testsupport::VirtualTime time;
    auto view = std::make_shared<View>(Rect(0, 0, 100, 100));
    std::vector<bool> stops;
    auto shrink = std::make_shared<BasicAnimation>("transform.scale");
    shrink->fromValue = 1.0;
    shrink->toValue = 0.0;
    shrink->duration = 0.25;
    // Both settings are needed: this one keeps the animation on the layer after its end, and the
    // forwards fill makes it go on presenting the end value.
    shrink->removedOnCompletion = false;
    shrink->fillMode = LayerAnimation::FillMode::Forwards;
    shrink->didStop = [&](const LayerAnimation&, bool finished) { stops.push_back(finished); };
    view->layer().addAnimation(shrink, "transform.scale");
    time.runFor(1);
    EXPECT_EQ(stops, std::vector<bool>{true});
    // The first diagonal entry is the x scale, held at the end value 0 long after the 0.25 s have
    // passed, while the model stays the identity.
    EXPECT_NEAR(view->layer().presentedTransform().m[0][0], 0, 1e-9);
    EXPECT_TRUE(view->layer().transform().isIdentity());
    view->layer().removeAllAnimations(); // a stopped animation is not reported again
    time.runUntilIdle();
    EXPECT_EQ(stops, std::vector<bool>{true});
    // With the held animation gone, the model's scale of 1 is presented again.
    EXPECT_NEAR(view->layer().presentedTransform().m[0][0], 1, 1e-9);
}

TEST(LayerTest, TimingFunctionsAndKeyframesShapeTheValue) {
    struct Case {
        TimingFunction f;
        double x, y;
    };
    // x is the fraction of time passed and y the progress made. Ease-in and ease-out mirror each
    // other, so their values at 0.5 add up to 1: 0.3153 + 0.6847.
    for (const Case& c :
         {Case{TimingFunction::linear(), 0.3, 0.3}, Case{TimingFunction::easeIn(), 0.5, 0.3153},
          Case{TimingFunction::easeOut(), 0.5, 0.6847}, Case{TimingFunction::easeInEaseOut(), 0.5, 0.5},
          Case{TimingFunction::easeInEaseOut(), 0.25, 0.1291}}) {
        EXPECT_NEAR(c.f.solve(c.x), c.y, 2e-3) << c.x;
    }
    testsupport::VirtualTime time;
    auto view = std::make_shared<View>(Rect(0, 0, 100, 100));
    auto pop = std::make_shared<KeyframeAnimation>("transform.scale");
    pop->values = {0.6, 1.1, 0.9, 1.0};
    // Each key time belongs to the value at the same index, as a fraction of the duration. With a
    // duration of 1 the fractions are also seconds.
    pop->keyTimes = {0, 0.6, 0.8, 1.0};
    pop->duration = 1;
    view->layer().addAnimation(pop, "transform.scale");
    struct At {
        double t, scale;
    };
    double elapsed = 0;
    // Values run linearly between neighbouring keys. At 0.3, halfway from 0 to 0.6, the scale is
    // halfway from 0.6 to 1.1, which is 0.85; at 0.7 it is halfway from 1.1 to 0.9, which is 1.0.
    // The last sample stays short of the end, where the animation would be removed.
    for (const At& at : {At{0.0, 0.6}, At{0.3, 0.85}, At{0.6, 1.1}, At{0.7, 1.0}, At{0.9, 0.95}}) {
        // The clock moves by a duration, not to a time, so the seconds already run are taken off.
        time.runFor(at.t - elapsed);
        elapsed = at.t;
        EXPECT_NEAR(view->layer().presentedTransform().m[1][1], at.scale, 1e-6) << at.t;
    }
}

TEST(LayerTest, PositionAnimationMovesTheDrawnCentreOnly) {
    testsupport::VirtualTime time;
    auto view = std::make_shared<View>(Rect(0, 0, 200, 100));
    auto slide = std::make_shared<BasicAnimation>("position");
    // No end value is set, so the slide ends at the model's own position, the centre (100, 50).
    // Halfway from y = -50 to y = 50 is the 0 expected below.
    slide->fromValue = Point{100, -50};
    slide->duration = 1;
    view->layer().addAnimation(slide, "position");
    time.runFor(0.5);
    EXPECT_NEAR(view->layer().presentedPosition().y, 0, 1e-6);
    EXPECT_EQ(view->center(), (Point{100, 50}));
}

TEST(LayerTest, RotationAndTranslationComposeInTheOrderGiven) {
    // B rotated about y, then translated by -500 on x: the translation acts in the rotated frame.
    const Transform3D t = Transform3D::identity().rotated(M_PI / 2, 0, 1, 0).translated(-500, 0, 0);
    double h[3];
    t.project({0, 0}, h);
    EXPECT_NEAR(h[0], 0, 1e-9); // x turned into z
    Transform3D persp;
    // This entry makes the projection depend on z, with the eye 1500 points away. Without it, a
    // turned view would get narrower but its two sides would keep equal heights.
    persp.m[2][3] = -1.0 / 1500;
    const Transform3D r = persp.rotated(-M_PI / 3, 0, 1, 0);
    double left[3], right[3];
    r.project({-100, 0}, left);
    r.project({100, 0}, right);
    EXPECT_NE(left[2], right[2]); // perspective: the two sides sit at different depths
}

TEST(LayerDrawingTest, OpacityDepthAndPerspectiveReachTheScreen) {
    testsupport::VirtualTime time;
    uitest::Stage stage;
    if (!stage.surface)
        GTEST_SKIP() << "no GL";
    auto red = std::make_shared<View>(Rect(100, 100, 200, 200));
    red->setBackgroundColor(Color::rgba(1, 0, 0));
    auto blue = std::make_shared<View>(Rect(200, 200, 200, 200));
    blue->setBackgroundColor(Color::rgba(0, 0, 1));
    stage.window->addSubview(red);
    stage.window->addSubview(blue);
    // Depth puts the red view, added first, in front.
    red->layer().setZPosition(10);
    plat::Image img = stage.frame();
    // (250, 250) lies in the overlap of the two squares, 200 to 300 both ways, so its colour tells
    // which one is in front.
    EXPECT_PIXEL(img, 250, 250, {255, 0, 0, 255});
    red->layer().setZPosition(0);
    red->layer().setOpacity(0.5);
    img = stage.frame();
    // (150, 150) is outside the blue square: half of 255 over black gives 128.
    EXPECT_PIXEL(img, 150, 150, {128, 0, 0, 255});
    red->layer().setOpacity(1);

    // A turn about the vertical axis with perspective: the far edge is shorter than the near one.
    auto panel = std::make_shared<View>(Rect(312, 184, 400, 400));
    panel->setBackgroundColor(Color::white());
    stage.window->addSubview(panel);
    Transform3D persp;
    persp.m[2][3] = -1.0 / 1500;
    panel->layer().setTransform(persp.rotated(M_PI / 3, 0, 1, 0));
    img = stage.frame();
    // Counts the bright pixels in a column one pixel wide. All three channels must be high, so the
    // red and blue squares still on the stage do not count as panel.
    auto columnHeight = [&](int x) {
        return uitest::countPixels(img, x, 0, x + 1, 768,
                                   [](RGBA8 p) { return p.r > 200 && p.g > 200 && p.b > 200; });
    };
    // The two scans close in from the screen's sides to the panel's first and last columns. With
    // no white at all they would pass each other, and the assertion below ends the test before
    // those columns are used.
    int left = 0, right = 1023;
    while (left < 1024 && columnHeight(left) == 0)
        ++left;
    while (right > 0 && columnHeight(right) == 0)
        --right;
    ASSERT_LT(left, right);
    // 400 points times cos 60° is 200; perspective shifts that a little, hence the loose limit.
    EXPECT_LT(right - left, 300) << "a 60 degree turn narrows the panel to about half";
    // The sides end up about 173 points nearer and farther than the axis, so they draw roughly 450
    // and 360 pixels tall. Sampling two columns inwards avoids the blended edge pixels.
    EXPECT_GT(std::abs(columnHeight(left + 2) - columnHeight(right - 2)), 20);
    // The model is untouched by drawing and the hit test still uses it.
    EXPECT_EQ(panel->frame(), Rect(312, 184, 400, 400));
}

TEST(CanvasShapesTest, RoundedRectsGradientsAndLinesDrawWhereAsked) {
    testsupport::VirtualTime time;
    uitest::Stage stage;
    if (!stage.surface)
        GTEST_SKIP() << "no GL";
    struct Shapes : View {
        using View::View;
        // The view covers the whole screen from its origin, so these drawing coordinates are also
        // the pixel coordinates checked below.
        void draw(Canvas& c, const Rect&) override {
            c.fillRoundedRect(Rect(0, 0, 200, 100), 40, Color::rgba(0, 1, 0));
            c.strokeRoundedRect(Rect(300, 0, 200, 100), 20, 6, Color::white());
            // The radius, about 212, is the distance from the centre to a corner of the 300 point
            // square, so the gradient turns fully black right at the corners.
            c.fillRadialGradient({150, 350}, std::hypot(150, 150),
                                 {Color::rgba(0, 0, 0, 0.0), Color::rgba(0, 0, 0, 1)},
                                 Rect(0, 200, 300, 300));
            c.fillLinearGradient(Rect(400, 200, 200, 100), {400, 0}, {600, 0},
                                 {Color::rgba(1, 0, 0), Color::rgba(0, 0, 1)});
            c.strokeLine({700, 0}, {800, 100}, 8, Color::white());
        }
    };
    stage.window->setBackgroundColor(Color::white());
    auto shapes = std::make_shared<Shapes>(Rect(0, 0, 1024, 768));
    stage.window->addSubview(shapes);
    shapes->layer().setOpacity(1);
    auto bg = std::make_shared<View>(Rect(300, 0, 200, 100));
    bg->setBackgroundColor(Color::black());
    // Index 0 puts the black block behind the shapes. It shows through the hollow middle of the
    // stroked rectangle and gives the white stroke something to stand out from.
    stage.window->insertSubview(bg, 0);
    const plat::Image img = stage.frame();
    EXPECT_PIXEL(img, 100, 50, {0, 255, 0, 255});
    // A corner radius of 40 leaves (3, 3) outside the green shape, so the white window shows
    // there.
    EXPECT_PIXEL(img, 3, 3, {255, 255, 255, 255});
    EXPECT_PIXEL(img, 400, 1, {255, 255, 255, 255});
    EXPECT_PIXEL(img, 400, 50, {0, 0, 0, 255});
    EXPECT_PIXEL(img, 150, 350, {255, 255, 255, 255});
    // About 202 of the 212 points from the centre, the black is some 95 percent opaque and leaves
    // little of the white behind it.
    const RGBA8 edge = img.pixel(5, 210);
    EXPECT_LT(edge.r, 60) << "radial edge dark";
    // Two points into a gradient 200 wide is one percent of the way from red to blue.
    EXPECT_PIXEL(img, 402, 250, {253, 0, 2, 255});
    EXPECT_PIXEL(img, 500, 250, {128, 0, 127, 255});
    EXPECT_PIXEL(img, 750, 50, {255, 255, 255, 255});
    EXPECT_EQ(img.pixel(750, 80).r, 255); // white background anyway
}

TEST(BoxBlurTest, SpreadsAnEdgeKeepsFlatAreasAndTheTotal) {
    const int w = 40, h = 4;
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w / 2; ++x)
            for (int c = 0; c < 4; ++c)
                px[(y * w + x) * 4 + c] = 255;
    const plat::Image sharp = plat::Image::fromPremultipliedRGBA(w, h, px);
    const plat::Image soft = plat::boxBlur(sharp, 3);
    // Columns 2 and 37 are nearer to the image's border than the radius of 3, yet keep their
    // values: what lies beyond the border must not darken or lighten them.
    EXPECT_EQ(soft.pixel(2, 1).r, 255);
    EXPECT_EQ(soft.pixel(37, 1).r, 0);
    // The edge lies between columns 19 and 20. Column 21 is close enough to take in some white,
    // and column 18 to lose some.
    EXPECT_GT(soft.pixel(21, 1).r, 0);
    EXPECT_LT(soft.pixel(18, 1).r, 255);
    long before = 0, after = 0;
    for (int x = 0; x < w; ++x)
        before += sharp.pixel(x, 0).r, after += soft.pixel(x, 0).r;
    // The row sums to 20 * 255 = 5100 before the blur; the tolerance allows one level of rounding
    // for each of its 40 pixels.
    EXPECT_NEAR(after, before, w); // rounding only
    // A radius of 0 must give back the same image, not an equal copy.
    EXPECT_EQ(plat::boxBlur(sharp, 0).identity(), sharp.identity());
}

TEST(LayerDrawingTest, FlatTreesKeepTheAffineFastPathAtEveryDepth) {
    testsupport::VirtualTime time;
    uitest::Stage stage;
    if (!stage.surface)
        GTEST_SKIP() << "no GL";
    struct Probe : View {
        using View::View;
        // Starts as true so that a probe that is never drawn fails the first check.
        bool projective = true;
        AffineTransform seen;
        void draw(Canvas& c, const Rect& b) override {
            // The canvas state is read while drawing, when it holds what the ancestors have set up
            // for this view.
            projective = !c.projection().isIdentity();
            seen = c.transform();
            View::draw(c, b);
        }
    };
    auto outer = std::make_shared<View>(Rect(100, 100, 400, 400));
    auto middle = std::make_shared<View>(Rect(10, 20, 200, 200));
    auto probe = std::make_shared<Probe>(Rect(5, 5, 50, 50));
    stage.window->addSubview(outer);
    outer->addSubview(middle);
    middle->addSubview(probe);
    stage.frame();
    EXPECT_FALSE(probe->projective) << "views drawn with an identity projection use the affine path";
    // The frame origins add up through the tree: 100 + 10 + 5 = 115 and 100 + 20 + 5 = 125.
    EXPECT_EQ(probe->seen.apply({0, 0}), (Point{115, 125}));
    // Under a layer turned in 3-D, the projection carries it.
    Transform3D persp;
    persp.m[2][3] = -1.0 / 1500;
    // The turn is set on the outermost view alone; the probe two levels down must see it through
    // the canvas.
    outer->layer().setTransform(persp.rotated(0.3, 0, 1, 0));
    stage.frame();
    EXPECT_TRUE(probe->projective);
}

// Views wholly off the screen (a scroll view's far pages, a screen slid aside) are not drawn, so
// their pictures and text are never made; a view reaching onto the screen by any part, its own
// bounds or a centred image wider than they are, is.
TEST(LayerDrawingTest, OnlyViewsThatCanShowAreDrawn) {
    testsupport::VirtualTime time;
    uitest::Stage stage;
    if (!stage.surface)
        GTEST_SKIP() << "no GL";
    struct Probe : ImageView {
        using ImageView::ImageView;
        int draws = 0;
        void draw(Canvas& c, const Rect& b) override {
            ++draws;
            ImageView::draw(c, b);
        }
    };
    struct Case {
        const char* what;
        Rect frame;
        ContentMode mode;
        Transform3D turn;
        bool drawn;
    };
    Transform3D persp;
    persp.m[2][3] = -1.0 / 1500;
    const Transform3D flat = Transform3D::identity();
    // The screen is 1024 points wide. The centred case has its frame wholly outside, from 1030 to
    // 1050, but its 200 point image is centred on 1040 and so starts at 940. The case at 1023
    // overlaps by a single point.
    const Case cases[] = {
        {"on the screen", Rect(100, 100, 50, 50), ContentMode::ScaleToFill, flat, true},
        {"one point onto the right edge", Rect(1023, 100, 50, 50), ContentMode::ScaleToFill, flat, true},
        {"right of the screen", Rect(1100, 100, 50, 50), ContentMode::ScaleToFill, flat, false},
        {"above the screen", Rect(100, -200, 50, 50), ContentMode::ScaleToFill, flat, false},
        {"a far page", Rect(786 * 3, 0, 786, 600), ContentMode::ScaleToFill, flat, false},
        {"its centred image reaches in", Rect(1030, 100, 20, 20), ContentMode::Center, flat, true},
        {"turned in depth, off the screen", Rect(1500, 100, 100, 100), ContentMode::ScaleToFill,
         persp.rotated(0.3, 0, 1, 0), false},
        {"turned in depth, on the screen", Rect(400, 100, 100, 100), ContentMode::ScaleToFill,
         persp.rotated(0.3, 0, 1, 0), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new probe for each case starts its draw count from zero.
        auto view = std::make_shared<Probe>(c.frame);
        view->setImage(uitest::solidImage(200, 40, {0, 0, 255, 255}));
        view->setContentMode(c.mode);
        view->layer().setTransform(c.turn);
        stage.window->addSubview(view);
        stage.frame();
        // Whether it was drawn is what counts; the number of draws in a frame is left open.
        EXPECT_EQ(view->draws > 0, c.drawn);
        view->removeFromSuperview();
    }

    // A page outside its clipping scroller is not drawn even where the screen would show it,
    // and is drawn once scrolled in.
    auto scroller = std::make_shared<View>(Rect(100, 100, 300, 300));
    scroller->setClipsToBounds(true);
    // The page starts exactly at the scroller's right edge. On the screen that is x = 400 to 700,
    // well in view if nothing clipped it.
    auto page = std::make_shared<Probe>(Rect(300, 0, 300, 300));
    page->setImage(uitest::solidImage(300, 300, {0, 255, 0, 255}));
    scroller->addSubview(page);
    stage.window->addSubview(scroller);
    stage.frame();
    EXPECT_EQ(page->draws, 0);
    // Moving the bounds' origin to 300 scrolls the content left by as much, which puts the page at
    // x = 100 to 400 and under the pixel checked below.
    scroller->setBounds(Rect(300, 0, 300, 300));
    const plat::Image img = stage.frame();
    EXPECT_GT(page->draws, 0);
    EXPECT_PIXEL(img, 250, 250, {0, 255, 0, 255});
}
