// Scroll views: paging flings, free deceleration, edges, the wheel, and touches on buttons
// inside (a tap stays the button's, a drag becomes a scroll). All on the virtual clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Button.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/Window.h"
#include "support/VirtualTime.h"

using plat::Point;
using plat::Rect;
using plat::Size;
using plat::ui::Button;
using plat::ui::Control;
using plat::ui::ScrollView;
using plat::ui::TouchPhase;
using plat::ui::Window;

namespace {

// Records the delegate calls, collapsing runs of didScroll into one entry.
struct Recorder : plat::ui::ScrollViewDelegate {
    std::vector<std::string> calls;
    int scrolls = 0;
    void note(const std::string& s) {
        if (s == "scroll" && !calls.empty() && calls.back() == "scroll")
            return;
        calls.push_back(s);
    }
    void scrollViewDidScroll(ScrollView&) override {
        ++scrolls;
        note("scroll");
    }
    void scrollViewWillBeginDragging(ScrollView&) override { note("willBegin"); }
    void scrollViewDidEndDragging(ScrollView&, bool decelerate) override {
        note(decelerate ? "endDrag(decelerate)" : "endDrag");
    }
    void scrollViewDidEndDecelerating(ScrollView&) override { note("endDecelerating"); }
    void scrollViewDidEndScrollingAnimation(ScrollView&) override { note("endAnimation"); }
};

struct Pager {
    testsupport::VirtualTime time;
    std::shared_ptr<Window> window = std::make_shared<Window>();
    std::shared_ptr<ScrollView> scroll = std::make_shared<ScrollView>(Rect(100, 100, 786, 350));
    Recorder recorder;
    Pager() {
        scroll->setPagingEnabled(true);
        scroll->setContentSize({2 * 786, 350});
        scroll->setDelegate(&recorder);
        window->addSubview(scroll);
    }
    ~Pager() { scroll->setDelegate(nullptr); }

    // A finger from `from` along `step` per 1/60 s for `frames` frames, then lifted there.
    void swipe(Point from, Point step, int frames, long id = 1) {
        double t = time.now();
        Point p = from;
        window->handleTouch(id, TouchPhase::Began, p, t);
        for (int i = 0; i < frames; ++i) {
            t += 1.0 / 60;
            p = {p.x + step.x, p.y + step.y};
            window->handleTouch(id, TouchPhase::Moved, p, t);
        }
        window->handleTouch(id, TouchPhase::Ended, p, t + 0.001);
    }
};

TEST(ScrollViewTest, AFlingToTheNextPageLandsOnPageOneWithEachCallOnceInOrder) {
    Pager s;
    s.swipe({800, 300}, {-25, 0}, 6); // 150 points left, fast
    s.time.runFor(1.0);
    EXPECT_DOUBLE_EQ(s.scroll->contentOffset().x, 786);
    EXPECT_DOUBLE_EQ(s.scroll->contentOffset().y, 0);
    EXPECT_EQ(s.recorder.calls, (std::vector<std::string>{"willBegin", "scroll", "endDrag(decelerate)",
                                                          "scroll", "endDecelerating"}));
    EXPECT_FALSE(s.scroll->isDecelerating());
    EXPECT_FALSE(s.scroll->isDragging());
}

TEST(ScrollViewTest, ASlowShortDragSnapsBackAndAFlingNeverPassesTheLastPage) {
    Pager s;
    s.swipe({800, 300}, {-2, 0}, 60); // 120 points, slowly
    s.time.runFor(1.0);
    EXPECT_DOUBLE_EQ(s.scroll->contentOffset().x, 0);
    EXPECT_EQ(s.recorder.calls.back(), "endDecelerating");

    s.scroll->setContentOffset({786, 0});
    s.recorder.calls.clear();
    s.swipe({800, 300}, {-40, 0}, 6); // towards a page that does not exist
    s.time.runFor(1.0);
    EXPECT_DOUBLE_EQ(s.scroll->contentOffset().x, 786);
}

TEST(ScrollViewTest, ATapOnAButtonInsideFiresItAndADragStartingOnItScrollsInstead) {
    Pager s;
    auto button = std::make_shared<Button>(Rect(20, 20, 91, 45));
    int fired = 0, cancelled = 0;
    button->addTarget([&](Control&) { ++fired; }, plat::ui::TouchUpInside);
    button->addTarget([&](Control&) { ++cancelled; }, plat::ui::TouchCancel);
    s.scroll->addSubview(button);

    const Point onButton{150, 140};
    s.window->handleTouch(1, TouchPhase::Began, onButton, s.time.now());
    s.window->handleTouch(1, TouchPhase::Moved, {152, 141}, s.time.now() + 0.02);
    s.window->handleTouch(1, TouchPhase::Ended, {152, 141}, s.time.now() + 0.05);
    s.time.runFor(0.5);
    EXPECT_EQ(fired, 1);
    EXPECT_DOUBLE_EQ(s.scroll->contentOffset().x, 0);
    EXPECT_TRUE(s.recorder.calls.empty());

    s.swipe(onButton, {-25, 0}, 6, 2);
    s.time.runFor(1.0);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(cancelled, 1);
    EXPECT_DOUBLE_EQ(s.scroll->contentOffset().x, 786);
}

TEST(ScrollViewTest, FreeScrollingDeceleratesToRestAndSpringsBackFromTheEdges) {
    testsupport::VirtualTime time;
    auto window = std::make_shared<Window>();
    auto scroll = std::make_shared<ScrollView>(Rect(0, 0, 250, 300));
    scroll->setContentSize({250, 3000});
    Recorder recorder;
    scroll->setDelegate(&recorder);
    window->addSubview(scroll);

    double t = time.now();
    window->handleTouch(1, TouchPhase::Began, {100, 250}, t);
    for (int i = 1; i <= 5; ++i)
        window->handleTouch(1, TouchPhase::Moved, {100, 250.0 - 30 * i}, t + i / 60.0);
    window->handleTouch(1, TouchPhase::Ended, {100, 100}, t + 5 / 60.0 + 0.001);
    const double liftedAt = scroll->contentOffset().y;
    EXPECT_TRUE(scroll->isDecelerating());
    time.runFor(5.0);
    EXPECT_FALSE(scroll->isDecelerating());
    EXPECT_GT(scroll->contentOffset().y, liftedAt + 100); // it coasted on
    EXPECT_LE(scroll->contentOffset().y, 2700);
    EXPECT_EQ(recorder.calls.back(), "endDecelerating");

    // Dragged down past the top: the content follows at half speed, then springs back to 0.
    scroll->setContentOffset({0, 0});
    t = time.now();
    window->handleTouch(2, TouchPhase::Began, {100, 50}, t);
    window->handleTouch(2, TouchPhase::Moved, {100, 70}, t + 0.1);
    window->handleTouch(2, TouchPhase::Moved, {100, 150}, t + 0.5);
    EXPECT_NEAR(scroll->contentOffset().y, -40, 1e-9); // 80 points past the threshold, halved
    window->handleTouch(2, TouchPhase::Moved, {100, 150}, t + 0.7);
    window->handleTouch(2, TouchPhase::Ended, {100, 150}, t + 0.8);
    time.runFor(1.0);
    EXPECT_DOUBLE_EQ(scroll->contentOffset().y, 0);

    scroll->setBounces(false);
    t = time.now();
    window->handleTouch(3, TouchPhase::Began, {100, 50}, t);
    window->handleTouch(3, TouchPhase::Moved, {100, 200}, t + 0.2);
    EXPECT_DOUBLE_EQ(scroll->contentOffset().y, 0);
    window->handleTouch(3, TouchPhase::Ended, {100, 200}, t + 0.3);
    scroll->setDelegate(nullptr);
}

TEST(ScrollViewTest, AnimatedOffsetsAndScrollRectToVisibleEndWhereAsked) {
    Pager s;
    s.scroll->scrollRectToVisible(Rect(786, 0, 786, 350), true);
    EXPECT_DOUBLE_EQ(s.scroll->contentOffset().x, 0); // not yet
    s.time.runFor(1.0);
    EXPECT_DOUBLE_EQ(s.scroll->contentOffset().x, 786);
    EXPECT_EQ(s.recorder.calls, (std::vector<std::string>{"scroll", "endAnimation"}));

    // Already visible: nothing moves. A rectangle past the content is clamped to its end.
    s.scroll->scrollRectToVisible(Rect(800, 10, 50, 50), false);
    EXPECT_DOUBLE_EQ(s.scroll->contentOffset().x, 786);
    s.scroll->scrollRectToVisible(Rect(0, 0, 10, 10), false);
    EXPECT_DOUBLE_EQ(s.scroll->contentOffset().x, 0);
    s.scroll->scrollRectToVisible(Rect(5000, 0, 10, 10), false);
    EXPECT_DOUBLE_EQ(s.scroll->contentOffset().x, 786);
}

TEST(ScrollViewTest, OneWheelNotchTurnsAPageAndAWheelScrollsFreeContent) {
    Pager s;
    EXPECT_TRUE(s.window->handleScrollWheel({300, 200}, 0, 40));
    s.time.runFor(1.0);
    EXPECT_DOUBLE_EQ(s.scroll->contentOffset().x, 786);
    EXPECT_EQ(s.recorder.calls, (std::vector<std::string>{"willBegin", "scroll", "endDrag(decelerate)",
                                                          "scroll", "endDecelerating"}));
    EXPECT_TRUE(s.window->handleScrollWheel({300, 200}, 0, -40));
    s.time.runFor(1.0);
    EXPECT_DOUBLE_EQ(s.scroll->contentOffset().x, 0);
    EXPECT_FALSE(s.window->handleScrollWheel({20, 20}, 0, 40)); // outside: nothing takes it

    auto list = std::make_shared<ScrollView>(Rect(0, 500, 200, 200));
    list->setContentSize({200, 1000});
    s.window->addSubview(list);
    for (int i = 0; i < 30; ++i)
        s.window->handleScrollWheel({100, 600}, 0, 40);
    EXPECT_DOUBLE_EQ(list->contentOffset().y, 800); // stops at the end
    s.time.runFor(1.0);
}

} // namespace
