// The host's more-apps button and its count badge: geometry, the unit it opens, and the badge
// following the manager's count through "updateBadge" for as long as it lives.
#include <gtest/gtest.h>

#include "MoreAppsTestSupport.h"
#include "ads/view/RZMoreAppsBadge.h"
#include "ads/view/RZMoreAppsButton.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/ViewController.h"

using ads::RZMoreAppsBadge;
using ads::RZMoreAppsButton;
using plat::Rect;
using namespace moreappstest;

namespace {

// The fixture gives the host a count and announces it, and the tests then look at what the badge
// made of it.
class RZMoreAppsButtonTest : public MoreAppsTest {
protected:
    // The count is set before the notification goes out, because the badge reads it from the host
    // when it hears the notification. The queued work is then run, so a test can check the badge
    // right after the call.
    void announce(unsigned long count) {
        host->badge = count;
        plat::NotificationCenter::defaultCenter().post(RZMoreAppsBadge::kUpdateBadgeNotification);
        time.runUntilIdle();
    }
};

TEST_F(RZMoreAppsButtonTest, TheButtonWrapsTheImageWithRoomForTheBadge) {
    auto b = RZMoreAppsButton::moreAppsButtonWithImage(solid(40, 40), nullptr, std::nullopt);
    // The 40 by 40 image gets 13 points more in each direction, which makes 53 by 53.
    EXPECT_EQ(b->frame(), Rect(0, 0, 53, 53));
    b->layoutIfNeeded();
    EXPECT_EQ(b->button().frame(), Rect(0, 13, 40, 53));
    EXPECT_EQ(b->badgeView().frame().origin, (plat::Point{22, 8}));
    ASSERT_EQ(b->subviews().size(), 2u);
    EXPECT_EQ(b->subviews().back().get(), &b->badgeView()) << "the badge on top";
    // Layout is run a second time on purpose. If it attached the action again, the one tap below
    // would open the unit twice. The missing location arrives at the host as "Default".
    b->setNeedsLayout();
    b->layoutIfNeeded();
    EXPECT_EQ(b->subviews().size(), 2u);
    b->button().sendActionsForControlEvents(plat::ui::TouchUpInside);
    ASSERT_EQ(host->shown.size(), 1u) << "a second layout adds no second action";
    EXPECT_EQ(host->shown[0],
              std::make_pair(static_cast<plat::ui::ViewController*>(nullptr), std::string("Default")));
}

TEST_F(RZMoreAppsButtonTest, TheButtonOpensTheUnitAtItsLocationThroughItsControllerWithoutKeepingIt) {
    auto controller = std::make_shared<plat::ui::ViewController>();
    auto b = RZMoreAppsButton::moreAppsButtonWithImage(solid(60, 30), controller, "Pause menu");
    b->launchMoreApps();
    ASSERT_EQ(host->shown.size(), 1u);
    EXPECT_EQ(host->shown[0].first, controller.get());
    EXPECT_EQ(host->shown[0].second, "Pause menu");
    // The controller usually holds the button: the button must not hold it back.
    std::weak_ptr<plat::ui::ViewController> weak = controller;
    // The controller's view now holds the button, as in a real screen. The test's own pointer
    // keeps the button alive after the reset, so only a strong reference back to the controller
    // could stop it from expiring.
    controller->view()->addSubview(b);
    controller.reset();
    EXPECT_TRUE(weak.expired());
    b->launchMoreApps();
    EXPECT_EQ(host->shown.back().first, nullptr);
}

TEST_F(RZMoreAppsButtonTest, TheBadgeShowsTheCountUpTo99AndHidesAtZero) {
    auto badge = RZMoreAppsBadge::moreAppsBadge();
    badge->setFrame(Rect(22, 8, 0, 0));
    struct Case {
        unsigned long count;
        bool hidden;
        double width;
        std::string text;
    };
    // One badge goes through all the counts in turn, so the row after 0 also shows that a hidden
    // badge comes back. One digit gives a width of 26 and two give 33. For 150 the text stops at
    // "99" while badgeNumber keeps 150.
    for (const Case& c : {Case{9, false, 26, "9"}, Case{0, true, 26, "0"}, Case{10, false, 33, "10"},
                          Case{11, false, 33, "11"}, Case{99, false, 33, "99"}, Case{150, false, 33, "99"},
                          Case{1, false, 26, "1"}}) {
        SCOPED_TRACE(c.count);
        announce(c.count);
        EXPECT_EQ(badge->badgeNumber(), c.count);
        EXPECT_EQ(badge->isHidden(), c.hidden);
        EXPECT_EQ(badge->frame(), Rect(22, 8, c.width, 26));
        EXPECT_EQ(badge->badgeLabel().frame(), Rect(c.width == 26 ? 0 : 0.5, 0, c.width, 26));
        badge->layoutIfNeeded();
        EXPECT_EQ(badge->badgeLabel().text(), c.text);
    }
}

TEST_F(RZMoreAppsButtonTest, ANewBadgeStaysInvisibleUntilTheFirstNotification) {
    host->badge = 4;
    auto badge = RZMoreAppsBadge::moreAppsBadge();
    EXPECT_EQ(badge->badgeNumber(), 4u);
    EXPECT_EQ(badge->frame().size, (plat::Size{0, 0}));
    EXPECT_FALSE(badge->userDefinedBadgeNumber());
    // The count announced is the one the badge already holds. It must still take its size from the
    // notification, so skipping unchanged counts would leave it invisible.
    announce(4);
    EXPECT_EQ(badge->frame().size, (plat::Size{26, 26}));
    EXPECT_FALSE(badge->isHidden());
}

TEST_F(RZMoreAppsButtonTest, ABadgeThatIsGoneHearsNoMoreNotifications) {
    auto badge = RZMoreAppsBadge::moreAppsBadge();
    announce(3);
    // The reads are noted while the badge is alive, so any read after the reset would come from a
    // registration that outlived it.
    const int reads = host->badgeReads;
    badge.reset();
    announce(5);
    EXPECT_EQ(host->badgeReads, reads);
}

} // namespace
