// Navigation and tab-bar controllers: what their delegates hear, in which order and when, and
// that every change of delegate is announced.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/NavigationController.h"
#include "platform/ui/TabBarController.h"
#include "support/VirtualTime.h"

using plat::ui::NavigationController;
using plat::ui::NavigationControllerDelegate;
using plat::ui::TabBarController;
using plat::ui::TabBarControllerDelegate;
using plat::ui::ViewController;

namespace {

// Gives each controller a name, so that the logs below can be compared as plain text.
struct Screen : ViewController {
    explicit Screen(std::string n) : name(std::move(n)) {}
    std::string name;
};

std::string nameOf(ViewController& c) {
    // The cast is unchecked: each controller these tests hand over must be a Screen, as any other
    // type would be undefined behaviour here.
    return static_cast<Screen&>(c).name;
}

// Both calls write to one list, so a comparison checks their order as well as their number. The
// suffix appears only when the animated flag is set.
struct NavLog : NavigationControllerDelegate {
    std::vector<std::string> heard;
    void navigationControllerWillShowViewController(NavigationController&, ViewController& c,
                                                    bool a) override {
        heard.push_back("will " + nameOf(c) + (a ? " animated" : ""));
    }
    void navigationControllerDidShowViewController(NavigationController&, ViewController& c,
                                                   bool a) override {
        heard.push_back("did " + nameOf(c) + (a ? " animated" : ""));
    }
};

struct TabLog : TabBarControllerDelegate {
    std::vector<std::string> heard;
    // What the delegate answers when asked. The question is logged first, so a refused tap still
    // leaves its "should" line.
    bool allow = true;
    bool tabBarControllerShouldSelectViewController(TabBarController&, ViewController& c) override {
        heard.push_back("should " + nameOf(c));
        return allow;
    }
    void tabBarControllerDidSelectViewController(TabBarController&, ViewController& c) override {
        heard.push_back("did " + nameOf(c));
    }
    void tabBarControllerWillBeginCustomizingViewControllers(TabBarController&,
                                                             const Controllers& all) override {
        heard.push_back("begin " + std::to_string(all.size()));
    }
    void tabBarControllerWillEndCustomizingViewControllers(TabBarController&, const Controllers& all,
                                                           bool changed) override {
        // The first controller's name shows which order the delegate was handed; the list must not
        // be empty.
        heard.push_back("willEnd " + nameOf(*all.front()) + (changed ? " changed" : ""));
    }
    void tabBarControllerDidEndCustomizingViewControllers(TabBarController&, const Controllers& all,
                                                          bool changed) override {
        heard.push_back("didEnd " + nameOf(*all.front()) + (changed ? " changed" : ""));
    }
};

TEST(NavigationControllerTest, PushAndPopTellTheDelegateBeforeAndAfterTheSlide) {
    testsupport::VirtualTime time;
    auto nav = std::make_shared<NavigationController>(std::make_shared<Screen>("root"));
    auto log = std::make_shared<NavLog>();
    nav->setDelegate(log);
    // The delegate is already set, so showing the root is heard as "will root" and "did root"
    // ahead of the push.
    nav->view(); // shown without a slide
    nav->pushViewController(std::make_shared<Screen>("a"), true);
    // The clock has not moved since the push, so "did a animated" must still be missing.
    EXPECT_EQ(log->heard, (std::vector<std::string>{"will root", "did root", "will a animated"}));
    time.runFor(NavigationController::kSlideDuration + 0.01);
    EXPECT_EQ(log->heard.back(), "did a animated");
    EXPECT_EQ(nameOf(*nav->topViewController()), "a");

    log->heard.clear();
    // Without animation both calls come before the push returns, so no time has to run here.
    nav->pushViewController(std::make_shared<Screen>("b"), false);
    auto popped = nav->popViewControllerAnimated(false);
    ASSERT_TRUE(popped);
    EXPECT_EQ(nameOf(*popped), "b");
    // A pop returns the controller that left but announces the one it uncovers: "b" comes back,
    // "a" is heard.
    EXPECT_EQ(log->heard, (std::vector<std::string>{"will b", "did b", "will a", "did a"}));
    // This takes "a" off and leaves the root alone, so the next pop has nothing to give and
    // returns null.
    nav->popViewControllerAnimated(false);
    EXPECT_FALSE(nav->popViewControllerAnimated(false)) << "the root stays";
    EXPECT_EQ(nav->viewControllers().size(), 1u);
}

TEST(NavigationControllerTest, AControllerGoneBeforeTheSlideEndsTellsNothingMore) {
    testsupport::VirtualTime time;
    auto nav = std::make_shared<NavigationController>(std::make_shared<Screen>("root"));
    auto log = std::make_shared<NavLog>();
    nav->setDelegate(log);
    nav->pushViewController(std::make_shared<Screen>("a"), true);
    // Drops the test's only reference while the slide is under way. The log stays alive, so a late
    // "did a animated" would be recorded and fail the comparison. The view was not asked for in
    // this test, hence no lines for the root.
    nav.reset();
    time.runFor(1);
    EXPECT_EQ(log->heard, (std::vector<std::string>{"will a animated"}));
}

TEST(TabBarControllerTest, ATapAsksTheDelegateSelectsAndTellsIt) {
    testsupport::VirtualTime time;
    auto tabs = std::make_shared<TabBarController>();
    tabs->setViewControllers(
        {std::make_shared<Screen>("one"), std::make_shared<Screen>("two"), std::make_shared<Screen>("three")},
        {"One", "Two", "Three"});
    tabs->view();
    auto log = std::make_shared<TabLog>();
    tabs->setDelegate(log);

    // An allowed tap logs "should two", then "did two", and moves the selection to index 1.
    EXPECT_TRUE(tabs->tapTab(1));
    EXPECT_EQ(tabs->selectedIndex(), 1u);
    log->allow = false;
    // A refused tap returns false after "should three": no "did" follows and the selection stays
    // at 1.
    EXPECT_FALSE(tabs->tapTab(2));
    EXPECT_EQ(tabs->selectedIndex(), 1u);
    // There are three tabs, so index 7 is turned down before the delegate is asked; the log holds
    // no line for it.
    EXPECT_FALSE(tabs->tapTab(7));
    tabs->setSelectedIndex(0); // in code: the delegate is not asked
    EXPECT_EQ(log->heard, (std::vector<std::string>{"should two", "did two", "should three"}));
    EXPECT_EQ(nameOf(*tabs->selectedViewController()), "one");
}

TEST(TabBarControllerTest, CustomizingIsAnnouncedAndKeepsTheSelectedController) {
    testsupport::VirtualTime time;
    auto tabs = std::make_shared<TabBarController>();
    auto one = std::make_shared<Screen>("one"), two = std::make_shared<Screen>("two");
    tabs->setViewControllers({one, two});
    // Selects "two" before the delegate is set, so the log starts with the customizing calls.
    tabs->setSelectedIndex(1);
    auto log = std::make_shared<TabLog>();
    tabs->setDelegate(log);
    tabs->beginCustomizing();
    // The order goes from one, two to two, one, so both end calls report a change. The second
    // round hands back the order already in place, and its end calls carry no "changed".
    tabs->endCustomizing({two, one});
    tabs->beginCustomizing();
    tabs->endCustomizing({two, one});
    EXPECT_EQ(log->heard, (std::vector<std::string>{"begin 2", "willEnd two changed", "didEnd two changed",
                                                    "begin 2", "willEnd two", "didEnd two"}));
    // The selection follows the controller and not the position: "two" was selected at index 1 and
    // now stands at 0.
    EXPECT_EQ(tabs->selectedIndex(), 0u);
    EXPECT_EQ(tabs->selectedViewController(), two.get());
}

TEST(NavigationControllerTest, EveryChangeOfDelegateIsAnnounced) {
    auto nav = std::make_shared<NavigationController>();
    int changes = 0;
    auto token = nav->observeDelegate([&] { ++changes; });
    auto log = std::make_shared<NavLog>();
    nav->setDelegate(log);
    // An empty pointer takes the delegate away, which counts as a change like setting one.
    nav->setDelegate(std::weak_ptr<NavigationControllerDelegate>());
    nav->removeDelegateObserver(token);
    // The observer is gone by now, so this third change leaves the count at 2.
    nav->setDelegate(log);
    EXPECT_EQ(changes, 2);
}

} // namespace
