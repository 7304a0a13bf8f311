/*
 * Checks when the review prompt is due and how each of its three answers changes later checks. The
 * prompt's state lives in the shared user defaults, which the fixture empties before each test,
 * and time passes only when a test advances the clock. A check that says yes also starts the next
 * wait, so the order of checks, answers and hours matters in each test.
 */
#include "menus/QuoSubmitReview.h"

#include <gtest/gtest.h>

#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/UserDefaults.h"
#include "platform/ui/AlertView.h"
#include "support/VirtualTime.h"

using menus::QuoSubmitReview;

namespace {

class QuoSubmitReviewTest : public testing::Test {
protected:
    void SetUp() override {
        auto& d = plat::UserDefaults::standardUserDefaults();
        for (const char* key : {"ReviewRequestReviewedForVersion", "ReviewRequestDontAsk",
                                "ReviewRequestNextTimeToAsk", "ReviewRequestSessionCountSinceLastAsked"})
            d.removeObjectForKey(key);
    }
    // Shows the alert and presses the button at this index, so the answer constants must match the
    // button order. A failed ASSERT leaves only this helper, not the calling test.
    void answer(int index) {
        prompt.AskForReview();
        plat::ui::AlertView* alert = plat::ui::AlertView::current();
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->numberOfButtons(), 3);
        alert->dismissWithClickedButtonIndex(index, false);
        time.runFor(1);
    }
    void hours(double h) { plat::Clock::advanceBy(h * 3600); }

    testsupport::VirtualTime time;
    QuoSubmitReview prompt{"123456", "Ping Pong"};
};

} // namespace

// The refused check at 22.9 hours must not restart the wait, or the one at 23.1 would fail too.
TEST_F(QuoSubmitReviewTest, TheFirstCheckAsksAndTheNextWaitsTwentyThreeHours) {
    EXPECT_TRUE(prompt.ShouldAskForReview());
    EXPECT_FALSE(prompt.ShouldAskForReview());
    hours(22.9);
    EXPECT_FALSE(prompt.ShouldAskForReview());
    hours(0.2);
    EXPECT_TRUE(prompt.ShouldAskForReview());
}

// The check at hour 0 alone would allow asking at 23. Answering at hour 10 moves that to 33, so
// hour 32 is refused and 33.1 accepted.
TEST_F(QuoSubmitReviewTest, LaterPostponesFromTheMomentOfTheAnswer) {
    ASSERT_TRUE(prompt.ShouldAskForReview());
    hours(10);
    answer(QuoSubmitReview::Later);
    hours(22);
    EXPECT_FALSE(prompt.ShouldAskForReview());
    hours(1.1);
    EXPECT_TRUE(prompt.ShouldAskForReview());
}

TEST_F(QuoSubmitReviewTest, RateOpensTheReviewLinkAndSuppressesThisVersion) {
    auto& d = plat::UserDefaults::standardUserDefaults();
    ASSERT_TRUE(prompt.ShouldAskForReview());
    // A nonzero count makes the reset to 0 visible.
    d.setInteger("ReviewRequestSessionCountSinceLastAsked", 7);
    answer(QuoSubmitReview::Rate);
    EXPECT_EQ(plat::Application::sharedApplication().openedURLs().back(), prompt.reviewURL());
    EXPECT_EQ(d.integerForKey("ReviewRequestSessionCountSinceLastAsked"), 0);
    // Well past the wait, so only the stored version can refuse; replacing it makes the next check
    // succeed with no more time passing.
    hours(48);
    EXPECT_FALSE(prompt.ShouldAskForReview());
    d.setString("ReviewRequestReviewedForVersion", "an older version");
    EXPECT_TRUE(prompt.ShouldAskForReview());
}

// Another version and 1000 hours lift both other obstacles, leaving the refusal to the answer
// alone.
TEST_F(QuoSubmitReviewTest, NeverAgainHoldsAcrossVersions) {
    answer(QuoSubmitReview::NeverAgain);
    plat::UserDefaults::standardUserDefaults().setString("ReviewRequestReviewedForVersion", "old");
    hours(1000);
    EXPECT_FALSE(prompt.ShouldAskForReview());
}

TEST_F(QuoSubmitReviewTest, AtLaunchItAsksOnlyAfterTwelveLaunches) {
    int asked = 0;
    for (int launch = 0; launch < 13; ++launch) {
        // Removes the waiting time before each launch, so the launch count decides. The sum shows
        // one request in 13 launches, not which launch made it.
        plat::UserDefaults::standardUserDefaults().removeObjectForKey("ReviewRequestNextTimeToAsk");
        asked += prompt.ShouldAskForReviewAtLaunch();
    }
    EXPECT_EQ(asked, 1);
}
