// Page views counted from navigation and tab-bar controllers: the interposed delegate forwards
// every callback to the application's own delegate, follows its changes, and can be removed.
#include <gtest/gtest.h>

#include <future>

#include "FacadeFixture.h"
#include "analytics/ReduvoPageViewDelegate.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/TabBarController.h"

namespace analytics {
namespace {

using plat::ui::NavigationController;
using plat::ui::TabBarController;
using plat::ui::ViewController;

// Keeps will and did apart, so a callback that was dropped or forwarded twice shows up in its own
// counter.
struct AppNavDelegate : plat::ui::NavigationControllerDelegate {
    int willShow = 0, didShow = 0;
    void navigationControllerWillShowViewController(NavigationController&, ViewController&, bool) override {
        ++willShow;
    }
    void navigationControllerDidShowViewController(NavigationController&, ViewController&, bool) override {
        ++didShow;
    }
};

// The three customizing callbacks share one counter, so a full round of begin and end adds 3.
// `allow` is the answer given to the tab bar, which lets a test refuse a tap.
struct AppTabDelegate : plat::ui::TabBarControllerDelegate {
    int should = 0, did = 0, customizing = 0;
    bool allow = true;
    bool tabBarControllerShouldSelectViewController(TabBarController&, ViewController&) override {
        ++should;
        return allow;
    }
    void tabBarControllerDidSelectViewController(TabBarController&, ViewController&) override { ++did; }
    void tabBarControllerWillBeginCustomizingViewControllers(TabBarController&, const Controllers&) override {
        ++customizing;
    }
    void tabBarControllerWillEndCustomizingViewControllers(TabBarController&, const Controllers&,
                                                           bool) override {
        ++customizing;
    }
    void tabBarControllerDidEndCustomizingViewControllers(TabBarController&, const Controllers&,
                                                          bool) override {
        ++customizing;
    }
};

class PageViewTest : public FacadeFixture {
protected:
    // -1 stands for "no session", which keeps that case apart from a session with 0 views. The
    // lambda writes to a local through a reference, so it has to have run before `n` is returned.
    int32_t pageViews() {
        int32_t n = -1;
        ReduvoImpl::instance()->withSession([&](ReduvoSession* s) { n = s ? s->pageViewCount() : -1; });
        return n;
    }
    static std::shared_ptr<TabBarController> threeTabs() {
        auto tabs = std::make_shared<TabBarController>();
        tabs->setViewControllers({std::make_shared<ViewController>(), std::make_shared<ViewController>(),
                                  std::make_shared<ViewController>()});
        return tabs;
    }
};

TEST_F(PageViewTest, ThreePushesAndTwoTabsAreFivePageViewsAndTheAppDelegateHearsEverything) {
    Reduvo::startSession("PAGEVIEWKEY");
    drain();
    // Both controllers get the application's delegate before tracking starts, so the tracker has
    // to wrap a delegate that is already there.
    auto nav = std::make_shared<NavigationController>(std::make_shared<ViewController>());
    auto navDelegate = std::make_shared<AppNavDelegate>();
    nav->setDelegate(navDelegate);
    auto tabs = threeTabs();
    auto tabDelegate = std::make_shared<AppTabDelegate>();
    tabs->setDelegate(tabDelegate);
    Reduvo::logAllPageViewsForTarget(nav);
    Reduvo::logAllPageViews(tabs);

    for (int i = 0; i < 3; ++i) {
        nav->pushViewController(std::make_shared<ViewController>(), true);
        // Half a second between pushes is more than the 0.3 s within which two views count as one,
        // so each push counts.
        time_.runFor(0.5);
    }
    time_.runFor(0.5); // the last slide ends 0.35 s after its push
    for (size_t i : {1u, 2u}) {
        EXPECT_TRUE(tabs->tapTab(i));
        time_.runFor(0.5);
    }
    // 3 pushes and 2 taps make 5. The root controller and the first tabs were in place before
    // tracking began and add nothing.
    EXPECT_EQ(pageViews(), 5);
    EXPECT_EQ(navDelegate->willShow, 3);
    EXPECT_EQ(navDelegate->didShow, 3);
    EXPECT_EQ(tabDelegate->should, 2);
    EXPECT_EQ(tabDelegate->did, 2);
    // Beginning brings one callback, ending brings two (will end, did end): 1 + 2 = 3.
    tabs->beginCustomizing();
    tabs->endCustomizing(tabs->viewControllers());
    EXPECT_EQ(tabDelegate->customizing, 3);

    // Two within 0.3 s count once; a refused tab counts nothing.
    nav->popViewControllerAnimated(false);
    // The second pop comes 0.1 s after the first and is dropped, so the pair lifts the count from
    // 5 to 6.
    time_.runFor(0.1);
    nav->popViewControllerAnimated(false);
    tabDelegate->allow = false;
    EXPECT_FALSE(tabs->tapTab(0));
    EXPECT_EQ(pageViews(), 6);
    // The installed trackers are counted across controllers, and a later test expects to find only
    // its own.
    Reduvo::stopLogPageViewsForTarget(nav);
}

TEST_F(PageViewTest, PageViewsAreSpacedByWhenTheyWereShownNotByWhenTheSessionGetsToThem) {
    Reduvo::startSession("PAGEVIEWKEY");
    drain();
    // The session queue waits for another queue (as a step that syncs with the maps or the
    // upload index does) and holds both views back while time moves on.
    std::promise<void> release;
    // A shared future can be copied, and so can the lambda that holds it, which a std::function
    // would require.
    ReduvoImpl::instance()->queue().async([released = release.get_future().share()] {
        plat::Clock::IdleScope waiting;
        released.wait();
    });
    // The calls are 0.5 s apart on the clock, yet both are handled after the release, at one and
    // the same time. Spacing measured at handling would drop the second and give 1.
    Reduvo::logPageView();
    time_.runFor(0.5);
    Reduvo::logPageView();
    // The release has to come before the count is read: the read waits for the session queue,
    // which is still blocked until then.
    release.set_value();
    EXPECT_EQ(pageViews(), 2);
}

TEST_F(PageViewTest, TheTrackingStaysInFrontOfEveryNewDelegateAndStepsAsideWhenStopped) {
    Reduvo::startSession("PAGEVIEWKEY");
    auto nav = std::make_shared<NavigationController>(std::make_shared<ViewController>());
    auto first = std::make_shared<AppNavDelegate>();
    nav->setDelegate(first);
    Reduvo::logAllPageViewsForTarget(nav);
    // A second request for the same controller must not wrap the tracker in another one, or each
    // view would pass through two of them.
    Reduvo::logAllPageViewsForTarget(nav); // one per controller
    EXPECT_EQ(ReduvoPageViewDelegate::installedCount(), 1u);
    // The cast gives null if the controller's delegate is anything but the tracker. The raw
    // pointer owns nothing, so it is used only while tracking is installed.
    auto* tracker = dynamic_cast<ReduvoPageViewForwarder*>(nav->delegate().get());
    ASSERT_TRUE(tracker);

    auto second = std::make_shared<AppNavDelegate>();
    // The application sets its delegate as usual. The controller goes on reporting the tracker,
    // and the tracker takes the new delegate as the one it forwards to.
    nav->setDelegate(second);
    EXPECT_EQ(nav->delegate().get(), static_cast<plat::ui::NavigationControllerDelegate*>(tracker));
    EXPECT_EQ(tracker->navigationDelegate(), second);
    nav->setDelegate(second); // the wrapped one again: still tracked
    EXPECT_EQ(nav->delegate().get(), static_cast<plat::ui::NavigationControllerDelegate*>(tracker));
    // A push without animation reports that the view was shown before it returns, so no time has
    // to run. `first` was replaced before any push and stays at 0.
    nav->pushViewController(std::make_shared<ViewController>(), false);
    EXPECT_EQ(second->didShow, 1);
    EXPECT_EQ(first->didShow, 0);

    // Stopping puts back the delegate wrapped last, `second`, not the one found when tracking
    // began.
    Reduvo::stopLogPageViewsForTarget(nav);
    EXPECT_EQ(nav->delegate(), second);
    EXPECT_EQ(ReduvoPageViewDelegate::installedCount(), 0u);
    nav->setDelegate(first); // no longer followed
    EXPECT_EQ(nav->delegate(), first);
}

TEST_F(PageViewTest, OnlyNavigationAndTabBarControllersAreTracked) {
    auto plain = std::make_shared<ViewController>();
    // Neither entry point installs anything for a plain view controller, and the call is simply
    // ignored.
    Reduvo::logAllPageViewsForTarget(plain);
    Reduvo::logAllPageViews(plain);
    EXPECT_EQ(ReduvoPageViewDelegate::installedCount(), 0u);

    // The older form stays: stopping does nothing, and a tab without the app's answer is allowed.
    auto tabs = threeTabs();
    Reduvo::logAllPageViews(tabs);
    auto tracker = tabs->delegate();
    ASSERT_TRUE(tracker);
    Reduvo::stopLogPageViewsForTarget(tabs);
    EXPECT_EQ(tabs->delegate(), tracker);
    // No application delegate is set here, so the tracker has to answer the question itself. If it
    // answered no by default, tracking alone would block the tabs.
    EXPECT_TRUE(tabs->tapTab(2));
    EXPECT_EQ(tabs->selectedIndex(), 2u);
}

} // namespace
} // namespace analytics
