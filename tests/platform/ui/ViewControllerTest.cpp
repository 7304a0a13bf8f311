// Modal view controllers: a presented view slides up over everything and takes the touches and
// keys, Escape dismisses it, and completions run once the slide is over.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Button.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "support/VirtualTime.h"

using plat::Rect;
using plat::ui::Button;
using plat::ui::Control;
using plat::ui::Key;
using plat::ui::TouchPhase;
using plat::ui::ViewController;
using plat::ui::Window;

namespace {

// Drives modal presentation on a virtual clock, so a half-finished slide can be inspected and no
// test waits in real time. Sheet is a controller that writes down its appearance callbacks in
// order. Each test puts a root controller's view in a key window and presents a sheet from it,
// then checks the links between the two controllers, whether the sheet's view is in the window,
// and when the completions run.
struct Sheet : ViewController {
    std::vector<std::string> events;
    void viewDidLoad() override { events.push_back("load"); }
    void viewWillAppear(bool) override { events.push_back("willAppear"); }
    void viewDidAppear(bool) override { events.push_back("didAppear"); }
    void viewWillDisappear(bool) override { events.push_back("willDisappear"); }
    void viewDidDisappear(bool) override { events.push_back("didDisappear"); }
};

TEST(ViewControllerTest, APresentedViewSlidesUpOverEverythingAndEscapeSlidesItAway) {
    testsupport::VirtualTime time;
    auto window = std::make_shared<Window>();
    window->makeKeyWindow();
    auto root = std::make_shared<ViewController>();
    window->addSubview(root->view());
    auto behind = std::make_shared<Button>(Rect(0, 0, 200, 100));
    int pressed = 0;
    // Counts the taps that get through to the root's view. The button covers (0, 0) to (200, 100),
    // so the taps at (50, 50) below land on it unless something modal takes them.
    behind->addTarget([&](Control&) { ++pressed; }, plat::ui::TouchUpInside);
    root->view()->addSubview(behind);

    auto sheet = std::make_shared<Sheet>();
    bool presented = false;
    root->presentViewController(sheet, true, [&] { presented = true; });
    EXPECT_EQ(root->presentedViewController(), sheet.get());
    EXPECT_EQ(sheet->presentingViewController(), root.get());
    EXPECT_FALSE(presented);
    time.runFor(ViewController::kTransitionDuration / 2);
    // An assertion, since the next line goes through the superview. That superview is what moves,
    // so the position is read there and not from the sheet's own view.
    ASSERT_TRUE(sheet->view()->superview());
    const double midway = sheet->view()->superview()->presentation().center.y; // its layer, drawn
    // At rest the centre is at kHeight / 2, and a full height below that it is at kHeight * 1.5.
    // Halfway through, it must be strictly between the two.
    EXPECT_GT(midway, Window::kHeight / 2 + 10);                               // still coming up
    EXPECT_LT(midway, Window::kHeight * 1.5);
    time.runFor(ViewController::kTransitionDuration);
    EXPECT_TRUE(presented);
    EXPECT_EQ(sheet->events, (std::vector<std::string>{"load", "willAppear", "didAppear"}));
    EXPECT_TRUE(sheet->view()->window());

    // Touches behind it do nothing.
    window->handleTouch(1, TouchPhase::Began, {50, 50}, 0);
    window->handleTouch(1, TouchPhase::Ended, {50, 50}, 0.05);
    EXPECT_EQ(pressed, 0);

    // A second presentation while one is up is refused.
    auto other = std::make_shared<Sheet>();
    // Unanimated, so a presentation wrongly accepted would show at once in the check below.
    root->presentViewController(other, false);
    EXPECT_EQ(root->presentedViewController(), sheet.get());

    EXPECT_TRUE(window->handleKey(Key::Escape));
    EXPECT_TRUE(sheet->view()->window()); // still sliding away
    time.runFor(ViewController::kTransitionDuration + 0.05);
    EXPECT_FALSE(sheet->view()->window());
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_EQ(sheet->events.back(), "didDisappear");
    EXPECT_FALSE(window->handleKey(Key::Escape)); // nothing modal any more
    // The same tap as before now reaches the button. A count of exactly 1 also shows that the
    // blocked tap was not delivered late.
    window->handleTouch(2, TouchPhase::Began, {50, 50}, 1);
    window->handleTouch(2, TouchPhase::Ended, {50, 50}, 1.05);
    EXPECT_EQ(pressed, 1);
}

TEST(ViewControllerTest, APresentedControllerCanDismissItselfAndTheCompletionRunsOnce) {
    testsupport::VirtualTime time;
    auto window = std::make_shared<Window>();
    window->makeKeyWindow();
    auto root = std::make_shared<ViewController>();
    window->addSubview(root->view());
    auto sheet = std::make_shared<Sheet>();
    root->presentViewController(sheet, false);
    EXPECT_TRUE(sheet->view()->window());
    int done = 0;
    // Called on the presented controller, not the presenter. Without animation the completion has
    // run by the time the call returns, as no time passes before the count is read.
    sheet->dismissViewController(false, [&] { ++done; });
    EXPECT_EQ(done, 1);
    EXPECT_FALSE(sheet->view()->window());
    EXPECT_EQ(sheet->presentingViewController(), nullptr);
    root->dismissViewController(true, [&] { ++done; }); // nothing presented: nothing happens
    // Gives a late or repeated completion the time to show itself; the count must stay 1.
    time.runFor(1);
    EXPECT_EQ(done, 1);
}

} // namespace
