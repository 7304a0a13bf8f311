// Switches, sliders and page dots: what a finger does to them and which events they send.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/ui/PageControl.h"
#include "platform/ui/Slider.h"
#include "platform/ui/Switch.h"
#include "platform/ui/Window.h"
#include "support/VirtualTime.h"

using plat::Point;
using plat::Rect;
using plat::ui::Control;
using plat::ui::PageControl;
using plat::ui::Slider;
using plat::ui::Switch;
using plat::ui::TouchPhase;
using plat::ui::Window;

namespace {

struct Finger {
    Window& window;
    double t = 0;
    void down(Point p) { window.handleTouch(1, TouchPhase::Began, p, t += 0.02); }
    void move(Point p) { window.handleTouch(1, TouchPhase::Moved, p, t += 0.02); }
    void up(Point p) { window.handleTouch(1, TouchPhase::Ended, p, t += 0.02); }
    void tap(Point p) {
        down(p);
        up(p);
    }
};

TEST(ControlsTest, ASwitchFlipsOnATapAndSettlesWhereADragLeavesIt) {
    testsupport::VirtualTime time;
    auto window = std::make_shared<Window>();
    auto sw = std::make_shared<Switch>(Rect(400, 63, 10, 10));
    EXPECT_EQ(sw->frame(), Rect(400, 63, Switch::kWidth, Switch::kHeight)); // its own size
    std::vector<bool> changes;
    sw->addTarget([&](Control& c) { changes.push_back(static_cast<Switch&>(c).isOn()); },
                  plat::ui::ValueChanged);
    window->addSubview(sw);
    Finger f{*window};
    f.tap({420, 76});
    EXPECT_TRUE(sw->isOn());
    time.runFor(Switch::kSlideDuration);
    f.tap({420, 76});
    EXPECT_FALSE(sw->isOn());
    // Dragged from the off side to the on side and let go there: on, one change.
    f.down({410, 76});
    f.move({440, 76});
    f.move({475, 76});
    f.up({475, 76});
    EXPECT_TRUE(sw->isOn());
    // Dragged a little and brought back: stays as it was.
    f.down({470, 76});
    f.move({450, 76});
    f.move({470, 76});
    f.up({470, 76});
    EXPECT_TRUE(sw->isOn());
    EXPECT_EQ(changes, (std::vector<bool>{true, false, true}));
    sw->setOn(false, true); // by the program: no event
    time.runFor(1);
    EXPECT_EQ(changes.size(), 3u);
}

TEST(ControlsTest, ASliderFollowsTheFingerWithinItsRangeAndReportsContinuously) {
    testsupport::VirtualTime time;
    auto window = std::make_shared<Window>();
    auto slider = std::make_shared<Slider>(Rect(360, 173, 150, 20));
    slider->setMaximumValue(0.5f);
    slider->setValue(0.25f);
    EXPECT_FLOAT_EQ(slider->value(), 0.25f);
    slider->setValue(3.0f);
    EXPECT_FLOAT_EQ(slider->value(), 0.5f); // clamped
    slider->setValue(0.0f);
    std::vector<float> values;
    slider->addTarget([&](Control& c) { values.push_back(static_cast<Slider&>(c).value()); },
                      plat::ui::ValueChanged);
    window->addSubview(slider);
    Finger f{*window};
    const double r = Slider::kThumbDiameter / 2;
    f.down({360 + r, 183}); // on the thumb
    f.move({360 + 75, 183});
    f.move({360 + 400, 183}); // far past the end
    f.up({360 + 400, 183});
    ASSERT_EQ(values.size(), 2u);
    EXPECT_NEAR(values[0], 0.25f, 1e-4);
    EXPECT_FLOAT_EQ(values[1], 0.5f);

    // Not continuous: one event when let go.
    values.clear();
    slider->setContinuous(false);
    f.down({360 + r, 183}); // on the track, away from the thumb: it jumps there
    f.move({360 + 80, 183});
    EXPECT_TRUE(values.empty());
    f.up({360 + 80, 183});
    ASSERT_EQ(values.size(), 1u);
    EXPECT_NEAR(values[0], 0.5f * (80 - r) / (150 - 2 * r), 1e-4);
}

TEST(ControlsTest, PageDotsStepOnePageTowardsTheTappedSide) {
    auto window = std::make_shared<Window>();
    auto dots = std::make_shared<PageControl>(Rect(100, 100, 64, 20));
    dots->setNumberOfPages(3);
    std::vector<int> pages;
    dots->addTarget([&](Control& c) { pages.push_back(static_cast<PageControl&>(c).currentPage()); },
                    plat::ui::ValueChanged);
    window->addSubview(dots);
    Finger f{*window};
    f.tap({160, 110}); // right of dot 0
    f.tap({160, 110});
    f.tap({160, 110}); // already on the last page: nothing
    f.tap({102, 110}); // left of dot 2
    EXPECT_EQ(pages, (std::vector<int>{1, 2, 1}));
    dots->setCurrentPage(7);
    EXPECT_EQ(dots->currentPage(), 2);
    dots->setNumberOfPages(1);
    EXPECT_EQ(dots->currentPage(), 0);
    f.tap({160, 110});
    EXPECT_EQ(pages.size(), 3u);
}

} // namespace
