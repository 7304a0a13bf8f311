// Achievement banners on the virtual clock: the queue shows one banner at a time, each sliding in
// for 0.4 s, resting 2.5 s and sliding out for 0.4 s; the logo narrows the labels.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "game/GameGlobals.h"
#include "menus/GKAchievementHandler.h"
#include "platform/Bundle.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "support/VirtualTime.h"

namespace {

using game::GameGlobals;
using menus::GKAchievementHandler;
using menus::GKAchievementNotification;

// Writes the four callbacks into one list, together with the banner's title, so that a test can
// check their order as well as their number.
struct Phases : menus::GKAchievementHandlerDelegate {
    std::vector<std::string> seen;
    void willShowAchievementNotification(GKAchievementNotification& n) override {
        seen.push_back("willShow " + n.title());
    }
    void didShowAchievementNotification(GKAchievementNotification& n) override {
        seen.push_back("didShow " + n.title());
    }
    void willHideAchievementNotification(GKAchievementNotification& n) override {
        seen.push_back("willHide " + n.title());
    }
    void didHideAchievementNotification(GKAchievementNotification& n) override {
        seen.push_back("didHide " + n.title());
    }
};

class GKAchievementHandlerTest : public testing::Test {
protected:
    void SetUp() override {
        GameGlobals = game::Globals{};
        // Half the width of the 1024 wide top view. A banner 284 wide centred here has its left
        // edge at 512 - 142 = 370.
        GameGlobals.screenCentreX = 512;
        top = std::make_shared<plat::ui::View>(plat::Rect(0, 0, 1024, 768));
        handler = std::make_unique<GKAchievementHandler>();
        handler->setTopView(top);
    }
    void TearDown() override {
        handler.reset();
        // Longer than one banner's whole run of 0.4 + 2.5 + 0.4 = 3.3 s, so animations still under
        // way can end while the top view and the clock exist.
        time.runFor(5);
        GameGlobals = game::Globals{};
    }
    // The banners on the top view and their drawn tops.
    std::vector<std::pair<std::string, double>> onScreen() const {
        std::vector<std::pair<std::string, double>> out;
        for (const auto& v : top->subviews())
            if (auto* banner = dynamic_cast<GKAchievementNotification*>(v.get())) {
                // The presentation gives the position drawn at this moment of the slide. It holds
                // a centre, so the top edge is the centre's y less half the height.
                const plat::ui::Presentation p = banner->presentation();
                out.emplace_back(banner->textLabel().text(), p.center.y - p.bounds.size.height / 2);
            }
        return out;
    }

    // Declared first and so destroyed last: the views and the handler go while the virtual clock
    // is still there.
    testsupport::VirtualTime time;
    std::shared_ptr<plat::ui::View> top;
    std::unique_ptr<GKAchievementHandler> handler;
};

TEST_F(GKAchievementHandlerTest, ThreeUnlocksShowThreeBannersInOrderNeverTwoAtOnce) {
    for (const char* title : {"first", "second", "third"})
        handler->notifyAchievementTitle(title, "unlocked", std::nullopt);
    ASSERT_EQ(handler->queue().size(), 3u);

    std::vector<std::string> order;
    std::vector<std::pair<double, std::string>> atRest;
    // Three runs of 3.3 s take 9.9 s, which leaves about 2 s to see that nothing further appears.
    // Each step samples first and then advances, so step 0 looks at time 0.
    for (int step = 0; step < 240; ++step) { // 12 s in steps of 0.05 s
        const auto shown = onScreen();
        ASSERT_LE(shown.size(), 1u) << "at " << step * 0.05 << " s";
        if (!shown.empty()) {
            // Repeated samples of one banner collapse into one entry, but a banner that came back
            // after another would be listed again and fail the comparison below.
            if (order.empty() || order.back() != shown[0].first)
                order.push_back(shown[0].first);
            // Keeps only the first sample at which each banner is exactly at its resting place;
            // the later samples of the same rest are skipped.
            if (shown[0].second == GKAchievementNotification::kRestY &&
                (atRest.empty() || atRest.back().second != shown[0].first))
                atRest.emplace_back(step * 0.05, shown[0].first);
            // Centred on the screen, at its own width.
            EXPECT_DOUBLE_EQ(top->subviews().back()->frame().origin.x, 512 - 142);
        }
        time.runFor(0.05);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
    // Each rests 0.4 s after it starts, and the next starts when the previous has hidden (3.3 s).
    ASSERT_EQ(atRest.size(), 3u);
    // Starts are 3.3 s apart, so the rests begin at 0.4, 3.3 + 0.4 = 3.7 and 6.6 + 0.4 = 7.0. A
    // rest is noticed at the next sample, up to 0.05 s late, which the tolerance of 0.06 covers.
    EXPECT_NEAR(atRest[0].first, 0.4, 0.06);
    EXPECT_NEAR(atRest[1].first, 3.7, 0.06);
    EXPECT_NEAR(atRest[2].first, 7.0, 0.06);
    EXPECT_TRUE(handler->queue().empty());
    EXPECT_TRUE(onScreen().empty());
}

// Drives a banner directly, without the handler's queue, and stops the clock just before or just
// after each change of phase.
TEST_F(GKAchievementHandlerTest, ABannerTellsItsDelegateEveryPhaseInOrder) {
    Phases phases;
    auto banner = GKAchievementNotification::initWithTitle("t", "m");
    // The delegate is passed as a plain pointer, so phases has to outlive the animation; it is set
    // before animateIn so that no phase goes unheard.
    banner->setHandlerDelegate(&phases);
    top->addSubview(banner);
    banner->animateIn();
    time.runFor(0.39);
    EXPECT_EQ(phases.seen, (std::vector<std::string>{"willShow t"}));
    // Now at 0.41 s, just past the slide in. The next stops are 2.91 s, past the end of the rest
    // at 2.9, and 3.32 s, past the end of the slide out at 3.3.
    time.runFor(0.02);
    EXPECT_EQ(phases.seen.back(), "didShow t");
    time.runFor(2.5);
    EXPECT_EQ(phases.seen.back(), "willHide t");
    time.runFor(0.41);
    EXPECT_EQ(phases.seen, (std::vector<std::string>{"willShow t", "didShow t", "willHide t", "didHide t"}));
    // The banner has left the top view by itself; the local pointer keeps it alive for this check.
    EXPECT_EQ(banner->superview(), nullptr);
}

TEST_F(GKAchievementHandlerTest, TheLogoNarrowsTheLabelsAndTheTextsFollowWhatWasGiven) {
    auto withLogo = GKAchievementNotification::initWithTitle("Title", "Message");
    withLogo->setImage(handler->image());
    ASSERT_TRUE(withLogo->logo());
    EXPECT_EQ(withLogo->logo()->frame(), plat::Rect(7, 6, 34, 34));
    // The right edge stays at 274 with or without a logo: 45 + 229 here, 10 + 264 below. Only the
    // left edge moves, to clear the logo, which ends at 7 + 34 = 41.
    EXPECT_EQ(withLogo->textLabel().frame(), plat::Rect(45, 6, 229, 22));
    EXPECT_EQ(withLogo->detailLabel().frame(), plat::Rect(45, 20, 229, 22));
    // Taking the image away has to lay the labels out again, not just drop the logo, or the text
    // would stay narrow.
    withLogo->setImage(std::nullopt);
    EXPECT_FALSE(withLogo->logo());
    EXPECT_EQ(withLogo->textLabel().frame(), plat::Rect(10, 6, 264, 22));

    auto plain = GKAchievementNotification::initWithTitle("Title", "Message");
    EXPECT_FALSE(plain->logo());
    EXPECT_EQ(plain->detailLabel().frame(), plat::Rect(10, 20, 264, 22));
    EXPECT_EQ(plain->textLabel().text(), "Title");
    EXPECT_EQ(plain->detailLabel().text(), "Message");
    EXPECT_GT(plain->background().image().size().width, 0); // "gk-notification.png"

    // No title: the localised heading stays; a description's empty achieved text leaves the
    // second line empty.
    auto untitled = GKAchievementNotification::initWithTitle("", "");
    EXPECT_EQ(untitled->textLabel().text(),
              plat::Bundle::mainBundle().localizedString("Achievement Unlocked"));
    plat::GameService::AchievementDescription d{"KELVOR_SWEET", "Sweet", "", "Beat country 38."};
    auto described = GKAchievementNotification::initWithAchievementDescription(d);
    EXPECT_EQ(described->textLabel().text(), "Sweet");
    EXPECT_EQ(described->detailLabel().text(), "");
    EXPECT_GT(handler->image().size().width, 0); // "gk-icon.png"
}

} // namespace
