// Alerts: the tapped button's index reaches the delegate, alerts queue one at a time, the
// keyboard answers them, and touches behind an alert do nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/AlertView.h"
#include "platform/ui/Button.h"
#include "platform/ui/Window.h"
#include "support/VirtualTime.h"

using plat::Point;
using plat::Rect;
using plat::ui::AlertView;
using plat::ui::Button;
using plat::ui::Control;
using plat::ui::Key;
using plat::ui::TouchPhase;
using plat::ui::View;
using plat::ui::Window;

namespace {

struct Answers : plat::ui::AlertViewDelegate {
    std::vector<std::string> log;
    void clickedButtonAtIndex(AlertView& a, int i) override {
        log.push_back(a.title() + " clicked " + std::to_string(i));
    }
    void didDismissWithButtonIndex(AlertView& a, int i) override {
        log.push_back(a.title() + " dismissed " + std::to_string(i));
    }
};

struct Scene {
    testsupport::VirtualTime time;
    std::shared_ptr<Window> window = std::make_shared<Window>();
    Answers answers;
    Scene() { window->makeKeyWindow(); }
    ~Scene() {
        while (AlertView* a = AlertView::current())
            a->dismissWithClickedButtonIndex(0, false);
    }
    std::shared_ptr<AlertView> alert(const std::string& title,
                                     const std::vector<std::string>& others = {"OK"}) {
        return std::make_shared<AlertView>(title, "", &answers, "Cancel", others);
    }
    // Taps the button of the alert on screen with that index.
    void tapButton(int index) {
        AlertView* a = AlertView::current();
        ASSERT_TRUE(a);
        View* b = a->viewWithTag(index + 1);
        ASSERT_TRUE(b);
        const Point p = b->convertPointToView({b->bounds().midX(), b->bounds().midY()}, nullptr);
        window->handleTouch(7, TouchPhase::Began, p, time.now());
        window->handleTouch(7, TouchPhase::Ended, p, time.now() + 0.05);
    }
};

TEST(AlertViewTest, TheTappedButtonsIndexReachesTheDelegateThenTheAlertFadesAway) {
    Scene s;
    auto a = s.alert("Quit?");
    EXPECT_EQ(a->numberOfButtons(), 2);
    EXPECT_EQ(a->cancelButtonIndex(), 0);
    EXPECT_EQ(a->firstOtherButtonIndex(), 1);
    a->show();
    s.time.runFor(AlertView::kFadeDuration);
    EXPECT_TRUE(a->isVisible());
    s.tapButton(1);
    EXPECT_EQ(s.answers.log, (std::vector<std::string>{"Quit? clicked 1"}));
    s.time.runFor(AlertView::kFadeDuration + 0.05);
    EXPECT_EQ(s.answers.log, (std::vector<std::string>{"Quit? clicked 1", "Quit? dismissed 1"}));
    EXPECT_FALSE(a->isVisible());
    EXPECT_EQ(AlertView::current(), nullptr);
    EXPECT_EQ(s.window->subviews().size(), 0u);
}

TEST(AlertViewTest, ASecondAlertWaitsForTheFirst) {
    Scene s;
    auto first = s.alert("First");
    auto second = s.alert("Second", {});
    first->show();
    second->show();
    second->show(); // twice is still once
    EXPECT_EQ(AlertView::current(), first.get());
    EXPECT_EQ(AlertView::waitingCount(), 1u);
    EXPECT_FALSE(second->isVisible());
    s.tapButton(0);
    s.time.runFor(1.0);
    EXPECT_EQ(AlertView::current(), second.get());
    s.tapButton(0);
    s.time.runFor(1.0);
    EXPECT_EQ(s.answers.log, (std::vector<std::string>{"First clicked 0", "First dismissed 0",
                                                       "Second clicked 0", "Second dismissed 0"}));
}

TEST(AlertViewTest, ReturnPressesTheFirstOtherButtonAndEscapeTheCancelButton) {
    struct Case {
        Key key;
        std::vector<std::string> others;
        int expected;
    };
    for (const Case& c : {Case{Key::Return, {"OK"}, 1}, Case{Key::Escape, {"OK"}, 0},
                          Case{Key::Return, {}, 0}, Case{Key::Return, {"Yes", "No"}, 1}}) {
        SCOPED_TRACE(c.others.size());
        Scene s;
        auto a = s.alert("Keys", c.others);
        a->show();
        EXPECT_TRUE(s.window->handleKey(c.key));
        s.time.runFor(1.0);
        ASSERT_EQ(s.answers.log.size(), 2u);
        EXPECT_EQ(s.answers.log[0], "Keys clicked " + std::to_string(c.expected));
    }
}

TEST(AlertViewTest, TouchesBehindAnAlertDoNothing) {
    Scene s;
    auto button = std::make_shared<Button>(Rect(0, 0, 200, 100));
    int fired = 0;
    button->addTarget([&](Control&) { ++fired; }, plat::ui::TouchUpInside);
    s.window->addSubview(button);
    auto a = s.alert("Modal");
    a->show();
    s.window->handleTouch(1, TouchPhase::Began, {50, 50}, s.time.now());
    s.window->handleTouch(1, TouchPhase::Ended, {50, 50}, s.time.now() + 0.05);
    EXPECT_EQ(fired, 0);
    EXPECT_TRUE(a->isVisible());
    a->dismissWithClickedButtonIndex(0, false);
    EXPECT_EQ(s.answers.log, (std::vector<std::string>{"Modal dismissed 0"}));
    s.window->handleTouch(2, TouchPhase::Began, {50, 50}, s.time.now());
    s.window->handleTouch(2, TouchPhase::Ended, {50, 50}, s.time.now() + 0.05);
    EXPECT_EQ(fired, 1);
}

} // namespace
