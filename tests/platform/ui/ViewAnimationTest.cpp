// View animations on the virtual clock: model values at commit, drawn values after the delay,
// overtaking, the stop callback and its finished flag.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "support/VirtualTime.h"

using plat::AffineTransform;
using plat::Point;
using plat::Rect;
using plat::ui::AnimationCurve;
using plat::ui::View;

namespace {

struct Stop {
    std::string id;
    bool finished;
    long context;
};

struct AnimationRecorder {
    std::vector<Stop> stops;
    // The returned callback holds a pointer to this recorder and may run on a later turn of the
    // run loop, so the recorder must outlive every block it is given to.
    View::AnimationDidStop callback() {
        return [this](const std::string& id, bool finished, long context) {
            stops.push_back({id, finished, context});
        };
    }
};

// Runs one complete animation block, from begin to commit, around a single change of centre. The
// settings and the change must sit between those two calls, since they apply to the block that is
// open. With a null recorder the block has no stop callback.
void animateCenter(View& view, Point to, double duration, double delay, AnimationRecorder* recorder,
                   long context = 0, const std::string& id = "move",
                   AnimationCurve curve = AnimationCurve::EaseIn, bool fromCurrent = false) {
    View::beginAnimations(id, context);
    View::setAnimationDuration(duration);
    View::setAnimationDelay(delay);
    View::setAnimationCurve(curve);
    View::setAnimationBeginsFromCurrentState(fromCurrent);
    if (recorder)
        View::setAnimationDidStop(recorder->callback());
    view.setCenter(to);
    View::commitAnimations();
}

TEST(ViewAnimationTest, DelayedAnimationHoldsThenArrivesAndCallsBackOnceWithItsContext) {
    testsupport::VirtualTime time;
    auto view = std::make_shared<View>(Rect(50, 50, 100, 100)); // centre (100, 100)
    AnimationRecorder recorder;
    const double t0 = time.now();
    animateCenter(*view, {400, 100}, 0.3, 0.3, &recorder, 96, "gameAnim");

    EXPECT_EQ(view->center(), (Point{400, 100})); // the model is final at commit
    time.runFor(0.15);
    // Still within the 0.3 s delay, so the old centre is drawn although the model already holds
    // the new one.
    EXPECT_EQ(view->presentation().center, (Point{100, 100}));
    time.runFor(0.15); // 0.3 s: the delay is just over
    EXPECT_EQ(view->presentation().center, (Point{100, 100}));
    time.runFor(0.15); // halfway through the movement
    // At 0.45 s the movement has run 0.15 of its 0.3 s. A linear curve would be at x 250 here.
    const double x = view->presentation().center.x;
    EXPECT_GT(x, 100);
    EXPECT_LT(x, 250); // ease-in: behind the linear halfway point
    EXPECT_TRUE(recorder.stops.empty());
    // The end is given as an absolute time, so the result does not depend on how repeated steps of
    // 0.15 round when they are added up.
    plat::RunLoop::main().runUntil(t0 + 0.6);
    EXPECT_EQ(view->presentation().center, (Point{400, 100}));
    ASSERT_EQ(recorder.stops.size(), 1u);
    EXPECT_EQ(recorder.stops[0].id, "gameAnim");
    EXPECT_TRUE(recorder.stops[0].finished);
    EXPECT_EQ(recorder.stops[0].context, 96);
    // Another second passes to show that the callback does not come twice and that no block is
    // left running.
    time.runFor(1.0);
    EXPECT_EQ(recorder.stops.size(), 1u);
    EXPECT_FALSE(view->hasRunningAnimations());
    EXPECT_EQ(View::runningAnimationBlocks(), 0u);
}

TEST(ViewAnimationTest, OvertakenAnimationReportsNotFinishedAndTheNewOneStartsWhereAsked) {
    struct Case {
        bool fromCurrent;
        // The first animation has set the model to 300 but is drawn at 200 halfway through.
        // Starting from the model gives 300, and starting from the current state gives 200.
        double startX; // where the second animation's drawn value starts
    };
    for (const Case& c : {Case{false, 300}, Case{true, 200}}) {
        SCOPED_TRACE(c.fromCurrent);
        testsupport::VirtualTime time;
        auto view = std::make_shared<View>(Rect(50, 50, 100, 100));
        AnimationRecorder first, second;
        animateCenter(*view, {300, 100}, 1.0, 0, &first, 1, "first", AnimationCurve::Linear);
        time.runFor(0.5); // drawn at x = 200
        animateCenter(*view, {300, 500}, 1.0, 0, &second, 2, "second", AnimationCurve::Linear, c.fromCurrent);
        EXPECT_NEAR(view->presentation().center.x, c.startX, 1e-9);
        time.runUntilIdle();
        ASSERT_EQ(first.stops.size(), 1u); // reported right away, not at its old end time
        EXPECT_FALSE(first.stops[0].finished);
        EXPECT_EQ(first.stops[0].context, 1);
        // This also passes the time at which the first animation would have ended, and its count
        // must still be 1 afterwards.
        time.runFor(1.0);
        ASSERT_EQ(second.stops.size(), 1u);
        EXPECT_TRUE(second.stops[0].finished);
        EXPECT_EQ(first.stops.size(), 1u);
        EXPECT_EQ(view->presentation().center, (Point{300, 500}));
    }
}

TEST(ViewAnimationTest, ZeroDurationAppliesAtOnceAndStillCallsBack) {
    testsupport::VirtualTime time;
    auto view = std::make_shared<View>(Rect(0, 0, 10, 10));
    AnimationRecorder recorder;
    View::beginAnimations("instant", 26);
    View::setAnimationDuration(0);
    View::setAnimationDidStop(recorder.callback());
    view->setCenter({2048, 470});
    view->setAlpha(0.5);
    View::commitAnimations();
    // With no duration there is nothing in between, so the drawn values match the model before the
    // run loop has turned.
    EXPECT_EQ(view->presentation().center, (Point{2048, 470}));
    EXPECT_EQ(view->presentation().alpha, 0.5);
    EXPECT_TRUE(recorder.stops.empty()); // on the next turn of the run loop, not inside commit
    time.runUntilIdle();
    ASSERT_EQ(recorder.stops.size(), 1u);
    EXPECT_TRUE(recorder.stops[0].finished);
    EXPECT_EQ(recorder.stops[0].context, 26);

    // A block that changes nothing calls back too.
    AnimationRecorder empty;
    // The block has a duration but no change to animate, so its callback is due without any
    // `runFor`.
    View::beginAnimations("nothing", 3);
    View::setAnimationDuration(0.5);
    View::setAnimationDidStop(empty.callback());
    View::commitAnimations();
    time.runUntilIdle();
    ASSERT_EQ(empty.stops.size(), 1u);
    EXPECT_TRUE(empty.stops[0].finished);
}

TEST(ViewAnimationTest, PlainSetDuringAnAnimationShowsAtOnceAndEndsItUnfinished) {
    testsupport::VirtualTime time;
    auto view = std::make_shared<View>(Rect(0, 0, 10, 10));
    AnimationRecorder recorder;
    View::beginAnimations("fade");
    View::setAnimationDuration(1);
    View::setAnimationDidStop(recorder.callback());
    view->setAlpha(0);
    view->setCenter({100, 100});
    View::commitAnimations();
    time.runFor(0.25);
    view->setAlpha(1); // only the alpha is taken over; the centre keeps moving
    EXPECT_EQ(view->presentation().alpha, 1);
    // A quarter of the way in, the centre must still be on its way, which shows that the plain set
    // of alpha did not stop the whole block.
    EXPECT_NE(view->presentation().center, (Point{100, 100}));
    time.runFor(0.25);
    // At 0.5 s the centre is still moving, so the block as a whole has not ended and its callback
    // has to wait.
    EXPECT_TRUE(recorder.stops.empty());
    time.runFor(0.6);
    ASSERT_EQ(recorder.stops.size(), 1u);
    // The centre ran to its end, but one overtaken property is enough for the whole block to
    // report unfinished.
    EXPECT_FALSE(recorder.stops[0].finished);
}

TEST(ViewAnimationTest, CurvesShapeTheDrawnValue) {
    struct Case {
        AnimationCurve curve;
        // The eased curves are checked against a band and not an exact value. Linear must be at
        // 0.25, ease-in and ease-in-out behind it, and ease-out ahead of it.
        double lo, hi; // drawn progress at a quarter of the duration
    };
    for (const Case& c :
         {Case{AnimationCurve::Linear, 0.2499, 0.2501}, Case{AnimationCurve::EaseIn, 0.05, 0.15},
          Case{AnimationCurve::EaseOut, 0.3, 0.5}, Case{AnimationCurve::EaseInOut, 0.08, 0.2}}) {
        SCOPED_TRACE(static_cast<int>(c.curve));
        testsupport::VirtualTime time;
        // The frame puts the centre at the origin, so the drawn x divided by 1000 is the progress
        // itself.
        auto view = std::make_shared<View>(Rect(-5, -5, 10, 10));
        animateCenter(*view, {1000, 0}, 1.0, 0, nullptr, 0, "curve", c.curve);
        time.runFor(0.25);
        const double progress = view->presentation().center.x / 1000;
        EXPECT_GT(progress, c.lo);
        EXPECT_LT(progress, c.hi);
        // Lets the animation run out before this round's view and clock are destroyed.
        time.runFor(1);
    }
}

TEST(ViewAnimationTest, TransformTurnsAndScalesThroughTheMiddle) {
    testsupport::VirtualTime time;
    auto turn = std::make_shared<View>(Rect(0, 0, 10, 10));
    auto shrink = std::make_shared<View>(Rect(0, 0, 10, 10));
    View::beginAnimations("t");
    View::setAnimationDuration(1);
    View::setAnimationCurve(AnimationCurve::Linear);
    turn->setTransform(AffineTransform::rotation(M_PI / 2));
    shrink->setTransform(AffineTransform::scale(0.001, 0.001));
    View::commitAnimations();
    time.runFor(0.5);
    const AffineTransform half = turn->presentation().transform;
    const AffineTransform want = AffineTransform::rotation(M_PI / 4);
    // Blending the matrices entry by entry would give a = (1 + 0) / 2 = 0.5, which shrinks the
    // view as it turns. Turning the angle gives cos 45° ≈ 0.7071.
    EXPECT_NEAR(half.a, want.a, 1e-9); // a turn by 45 degrees, not a squashed blend
    EXPECT_NEAR(half.b, want.b, 1e-9);
    EXPECT_NEAR(half.c, want.c, 1e-9);
    EXPECT_NEAR(half.d, want.d, 1e-9);
    // The scale goes linearly from 1 to 0.001, so halfway it is 1.001 / 2 = 0.5005.
    EXPECT_NEAR(shrink->presentation().transform.a, 0.5005, 1e-9);
    time.runFor(0.6);
    EXPECT_EQ(shrink->presentation().transform, AffineTransform::scale(0.001, 0.001));
    // The frame takes the transform into account: a width of 10 scaled by 0.001 is 0.01.
    EXPECT_NEAR(shrink->frame().width(), 0.01, 1e-12);
}

TEST(ViewAnimationTest, NestedBlocksStartAtTheOutermostCommit) {
    testsupport::VirtualTime time;
    auto a = std::make_shared<View>(Rect(0, 0, 10, 10));
    auto b = std::make_shared<View>(Rect(0, 0, 10, 10));
    AnimationRecorder outer, inner;
    View::beginAnimations("outer", 1);
    View::setAnimationDuration(1);
    View::setAnimationDidStop(outer.callback());
    a->setAlpha(0);
    // Opened while the outer block is still open. Settings and changes now go to the inner block
    // until its commit, so `b` fades over 0.5 s with its own callback while `a` keeps the 1 s set
    // before.
    View::beginAnimations("inner", 2);
    View::setAnimationDuration(0.5);
    View::setAnimationDidStop(inner.callback());
    b->setAlpha(0);
    View::commitAnimations();
    EXPECT_FALSE(b->hasRunningAnimations()); // the inner block waits for the outer commit
    // Only this commit, the outermost, starts both blocks, and their durations count from the same
    // moment.
    View::commitAnimations();
    EXPECT_TRUE(b->hasRunningAnimations());
    time.runFor(0.25);
    // 0.25 s is half of the inner block's 0.5 s. Ease-in-out is symmetric, so the alpha going from
    // 1 to 0 is about 0.5 there.
    EXPECT_NEAR(b->presentation().alpha, 0.5, 0.01); // ease-in-out at its midpoint
    time.runFor(0.25);
    ASSERT_EQ(inner.stops.size(), 1u);
    EXPECT_EQ(inner.stops[0].context, 2);
    // At 0.5 s the inner block is done and the outer one only halfway, so each reports at its own
    // end.
    EXPECT_TRUE(outer.stops.empty());
    time.runFor(0.6);
    ASSERT_EQ(outer.stops.size(), 1u);
    EXPECT_TRUE(outer.stops[0].finished);
}

TEST(ViewAnimationTest, HitTestsSeeTheModelAtOnce) {
    testsupport::VirtualTime time;
    auto window = std::make_shared<plat::ui::Window>();
    auto panel = std::make_shared<View>(Rect(0, 0, 100, 100));
    window->addSubview(panel);
    // The clock does not move between this commit and the hit tests, so the panel is still drawn
    // at its starting place when they run.
    animateCenter(*panel, {900, 600}, 2.0, 0, nullptr);
    EXPECT_EQ(window->hitTest({900, 600}), panel.get()); // drawn still near (50, 50)
    // The panel's old place already belongs to the window, though the panel is still drawn there.
    // Code that needs the drawn position has to ask `presentation()`.
    EXPECT_EQ(window->hitTest({50, 50}), window.get());
    time.runFor(2.5);
}

TEST(ViewAnimationTest, ViewGoneMidAnimationStillEndsTheBlockOnTime) {
    testsupport::VirtualTime time;
    auto view = std::make_shared<View>(Rect(0, 0, 10, 10));
    AnimationRecorder recorder;
    animateCenter(*view, {500, 500}, 1.0, 0, &recorder, 7);
    time.runFor(0.5);
    // This was the only reference, so the view is destroyed halfway through its animation. The
    // block must not touch it again.
    view.reset();
    time.runFor(0.4);
    // At 0.9 s the block is not over yet: losing its view must not bring the callback forward.
    EXPECT_TRUE(recorder.stops.empty());
    time.runFor(0.2);
    // At 1.1 s the callback has come once with its context, so code waiting for it to continue is
    // not left hanging when a view goes away.
    ASSERT_EQ(recorder.stops.size(), 1u);
    EXPECT_EQ(recorder.stops[0].context, 7);
}

} // namespace
