// The confirmation alert: cancel answers no, confirm yes, one answer per showing, a second show
// while it is up is refused, and a wrapper that goes away takes its alert with it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AdsTestSupport.h"
#include "ads/client/RZAlertViewWrapper.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Window.h"
#include "support/VirtualTime.h"

namespace {

using ads::RZAlertViewWrapper;
using plat::ui::AlertView;
using plat::ui::Key;

class AlertViewWrapperTest : public testing::Test {
protected:
    void TearDown() override {
        // The current alert is shared by the whole process, so one left over would still be up in
        // the next test. The loop repeats because a waiting alert may take the place of the
        // dismissed one.
        while (AlertView* a = AlertView::current())
            a->dismissWithClickedButtonIndex(0, false);
        time.runFor(1);
    }
    // Presses a key on the alert on screen, then lets it fade out.
    void press(Key key) {
        AlertView* shown = AlertView::current();
        // A failed ASSERT returns from press() only; the calling test carries on with its own
        // checks.
        ASSERT_NE(shown, nullptr);
        shown->keyDown(key);
        time.runFor(1);
    }
    std::unique_ptr<RZAlertViewWrapper> make() {
        return std::make_unique<RZAlertViewWrapper>("Watch a video?", "Earn 5 coins", "No thanks", "Watch");
    }

    testsupport::VirtualTime time;
    std::shared_ptr<plat::ui::Window> window = std::make_shared<plat::ui::Window>();
    std::vector<std::string> answers;
    std::function<void(bool)> record(const std::string& who) {
        // The tag tells which showing was answered, as in "first no". The callback writes into the
        // fixture, so it must not outlive it.
        return [this, who](bool yes) { answers.push_back(who + (yes ? " yes" : " no")); };
    }
    void SetUp() override { window->makeKeyWindow(); }
};

TEST_F(AlertViewWrapperTest, CancelSaysNoConfirmSaysYesAndTheAlertCanBeShownAgain) {
    auto alert = make();
    const auto& view = alert->alertView();
    EXPECT_EQ(view->title(), "Watch a video?");
    EXPECT_EQ(view->message(), "Earn 5 coins");
    ASSERT_EQ(view->numberOfButtons(), 2);
    EXPECT_EQ(view->buttonTitleAtIndex(0), "No thanks");
    EXPECT_EQ(view->buttonTitleAtIndex(1), "Watch");
    EXPECT_FALSE(alert->displayed());

    alert->showWithCallback(record("first"));
    EXPECT_TRUE(alert->displayed());
    EXPECT_EQ(AlertView::current(), view.get());
    press(Key::Escape); // the cancel button
    EXPECT_FALSE(alert->displayed());
    EXPECT_EQ(AlertView::current(), nullptr);

    // The first callback must not be kept for this showing: the list ends with exactly two
    // answers, one for each show.
    alert->showWithCallback(record("second"));
    press(Key::Return); // the confirm button
    EXPECT_EQ(answers, (std::vector<std::string>{"first no", "second yes"}));
    EXPECT_FALSE(alert->displayed());
}

TEST_F(AlertViewWrapperTest, ASecondShowWhileUpIsRefusedAndTheFirstCallbackKeepsItsPlace) {
    adstest::VerboseLog verbose;
    adstest::StderrCapture log;
    auto alert = make();
    alert->showWithCallback(record("first"));
    alert->showWithCallback(record("second"));
    EXPECT_NE(log.text().find(RZAlertViewWrapper::kTwoAlertsLog), std::string::npos);
    EXPECT_EQ(AlertView::waitingCount(), 0u); // not queued behind itself
    // The single press answers the first callback with yes. The second is dropped at the refusal,
    // neither replacing the first nor being told no.
    press(Key::Return);
    EXPECT_EQ(answers, std::vector<std::string>{"first yes"});
    EXPECT_EQ(AlertView::current(), nullptr);
}

TEST_F(AlertViewWrapperTest, AnAnswerFromAnotherAlertReachesNoCallback) {
    auto alert = make();
    alert->showWithCallback(record("mine"));
    AlertView other("Other", "", nullptr, "Cancel", {"OK"});
    // Index 1 would mean yes on the wrapper's own alert, but the sender is a different one, so no
    // callback runs. The wrapper still stops counting itself as displayed.
    alert->clickedButtonAtIndex(other, 1);
    EXPECT_TRUE(answers.empty());
    EXPECT_FALSE(alert->displayed());
}

TEST_F(AlertViewWrapperTest, AWrapperThatGoesAwayTakesItsAlertOffTheScreenUnanswered) {
    auto alert = make();
    alert->showWithCallback(record("gone"));
    ASSERT_NE(AlertView::current(), nullptr);
    // Going away is not the same as cancelling: the callback is dropped without hearing no, and
    // the run of virtual time lets the alert leave the screen.
    alert.reset();
    time.runFor(1);
    EXPECT_EQ(AlertView::current(), nullptr);
    EXPECT_TRUE(answers.empty());
}

} // namespace
