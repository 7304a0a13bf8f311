// The game-over screen's name field as the player types into it, and the challenge mail's
// outcomes, on the menu controller over a real window and the built assets.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MenuFixture.h"
#include "game/AppServices.h"
#include "game/GameGlobals.h"
#include "menus/MenuViewController.h"
#include "platform/Bundle.h"
#include "platform/Mail.h"
#include "platform/Reachability.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"

namespace {

using game::GameGlobals;
using menus::MenuViewController;

// Stores a copy of the parameters so that a test can compare them after the call; a null pointer
// becomes a default Value. Timed events are dropped, so the number of events counts trackEvent
// calls only.
class RecordingAnalytics : public game::Analytics {
public:
    void trackEvent(const std::string& name, const plat::Value* parameters) override {
        events.emplace_back(name, parameters ? *parameters : plat::Value());
    }
    void trackTimedEventStart(const std::string&) override {}
    void trackTimedEventEnd(const std::string&, const plat::Value*) override {}
    std::vector<std::pair<std::string, plat::Value>> events;
};

class MenuGameOverTest : public menutest::MenuFixture {
protected:
    // Takes the two steps of the base SetUp itself, because the score has to go between them:
    // startWorld resets GameGlobals and would wipe a score set earlier. 4200 is the value
    // submitted() later looks for.
    void SetUp() override {
        startWorld();
        GameGlobals.lastMatchScore = 4200;
        plat::UserDefaults::standardUserDefaults().removeObjectForKey("Arcade");
        buildMenu();
        window->addSubview(menu->view());
        menu->showGameOver();
        time->runFor(1);
        // The cast gives null both for a missing view and for a view of another type, so the
        // assertion below covers both.
        field = dynamic_cast<plat::ui::TextField*>(tagged(MenuViewController::NameFieldTag));
        ASSERT_TRUE(field);
    }
    // Called from buildMenu before initMenu; analytics already exists then, because it is
    // initialised with the fixture object.
    void wire(MenuViewController& m) override { m.setAnalytics(analytics); }
    // The mail test's recorder refers to locals of a test body that has already returned, so it is
    // removed before the base teardown dismisses alerts and runs the clock.
    void TearDown() override {
        plat::Mail::setRecorder(nullptr);
        MenuFixture::TearDown();
    }
    // Sends one handleText per character, as single keystrokes. A paste is one handleText with the
    // whole string, which the field judges as a unit.
    void type(const std::string& text) {
        for (char c : text)
            window->handleText(std::string(1, c));
    }
    // Whether Submit stored a name: the arcade table then holds the score.
    bool submitted() {
        // Goes through the real button and looks for the score that SetUp planted. Once a submit
        // has gone through, its entry makes later calls return true as well, so a test checks
        // refused submits before the accepted one.
        menu->buttonPress(MenuViewController::SubmitButtonTag);
        const plat::Value arcade = plat::UserDefaults::standardUserDefaults().objectForKey("Arcade");
        for (const plat::Value& entry : arcade)
            if (entry.contains("score") && entry["score"].get<int>() == 4200)
                return true;
        return false;
    }

    std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
    std::shared_ptr<plat::ui::Window> window = std::make_shared<plat::ui::Window>();
    // Borrowed from the menu's views, so it is not deleted here; SetUp fills it in for each test.
    plat::ui::TextField* field = nullptr;
};

TEST_F(MenuGameOverTest, SubmittingWithoutTypingDoesNothing) {
    ASSERT_TRUE(field->becomeFirstResponder());
    EXPECT_EQ(field->placeholder(), "");
    EXPECT_FALSE(submitted());
    // A name kept from an earlier game counts only after an edit of this one.
    field->resignFirstResponder();
    // Text set by code does not pass through the window as typing does, so it does not count as an
    // edit.
    field->setText("OLDNAME");
    ASSERT_TRUE(field->becomeFirstResponder());
    EXPECT_FALSE(submitted());
}

TEST_F(MenuGameOverTest, ASpaceOrMarkBlocksSubmitUntilALetterIsTypedOrOneDeleted) {
    ASSERT_TRUE(field->becomeFirstResponder());
    type("AB");
    for (const char* refused : {" ", "!", "-"}) {
        SCOPED_TRACE(refused);
        // The refused character never reaches the field but still makes the name invalid, so the
        // visible text alone does not tell whether Submit will work.
        type(refused);
        EXPECT_EQ(field->text(), "AB");
        EXPECT_FALSE(menu->validUserName());
        EXPECT_FALSE(submitted());
    }
    window->handleKey(plat::ui::Key::Backspace);
    EXPECT_EQ(field->text(), "A");
    EXPECT_TRUE(menu->validUserName());
    type("?");
    // The question mark has blocked the name again; an accepted character lifts the block just as
    // the deletion did, and a digit is enough.
    type("7");
    EXPECT_EQ(field->text(), "A7");
    EXPECT_TRUE(submitted());
    EXPECT_FALSE(field->isEditing());
}

TEST_F(MenuGameOverTest, TheSixteenthCharacterIsRefusedUntilOneIsDeleted) {
    ASSERT_TRUE(field->becomeFirstResponder());
    type("ABCDEFGHIJKLMNO");
    ASSERT_EQ(field->text().size(), 15u);
    // Being refused for length leaves the name valid, unlike a refused space or mark.
    type("P");
    EXPECT_EQ(field->text(), "ABCDEFGHIJKLMNO");
    EXPECT_TRUE(menu->validUserName()); // the full name may still be submitted
    window->handleKey(plat::ui::Key::Backspace);
    type("Z");
    EXPECT_EQ(field->text(), "ABCDEFGHIJKLMNZ");
    EXPECT_TRUE(submitted());
}

TEST_F(MenuGameOverTest, APasteIsJudgedByTheNameItWouldLeave) {
    ASSERT_TRUE(field->becomeFirstResponder());
    type("ABCDEFGHIJ");
    // Ten letters and six more are one too many, and the whole paste is refused instead of being
    // cut to the five that would fit.
    window->handleText("KLMNOP"); // 16 in all
    EXPECT_EQ(field->text(), "ABCDEFGHIJ");
    // At 13 characters this would fit; it is refused for its space, and like a typed space it
    // blocks Submit.
    window->handleText("K L");
    EXPECT_EQ(field->text(), "ABCDEFGHIJ");
    EXPECT_FALSE(submitted());
    // 10 + 5 = 15 just fits, and the accepted paste also lifts the block left by the one before.
    window->handleText("KLMNO");
    EXPECT_EQ(field->text(), "ABCDEFGHIJKLMNO");
    EXPECT_TRUE(submitted());
}

TEST_F(MenuGameOverTest, AnEmptiedNameIsNeverSubmittedAndGetsItsPlaceholderBack) {
    ASSERT_TRUE(field->becomeFirstResponder());
    type("A");
    // Deleting makes a name valid again only while something is left of it.
    window->handleKey(plat::ui::Key::Backspace);
    EXPECT_EQ(field->text(), "");
    EXPECT_FALSE(menu->validUserName());
    EXPECT_FALSE(submitted());
    field->resignFirstResponder();
    EXPECT_EQ(field->placeholder(), plat::Bundle::mainBundle().localizedString("EnterNameKey"));
}

TEST_F(MenuGameOverTest, ReturnEndsTheEditing) {
    ASSERT_TRUE(field->becomeFirstResponder());
    type("ACE");
    window->handleKey(plat::ui::Key::Return);
    EXPECT_FALSE(field->isEditing());
    EXPECT_EQ(field->text(), "ACE");
}

// Each outcome of the mail program is tracked under its own status; the mail is never composed
// without a network.
TEST_F(MenuGameOverTest, TheMailsOutcomeIsTracked) {
    plat::Mail::Result result = plat::Mail::Result::Sent;
    int composed = 0;
    // The recorder is installed once and captures result by reference, so each round of the loop
    // chooses the next outcome just by assigning to it.
    plat::Mail::setRecorder([&](const plat::Mail::Message&) {
        ++composed;
        return result;
    });
    plat::Reachability::setOverride(plat::Reachability::kReachable);
    const std::pair<plat::Mail::Result, const char*> outcomes[] = {{plat::Mail::Result::Cancelled, "cancel"},
                                                                   {plat::Mail::Result::Saved, "save"},
                                                                   {plat::Mail::Result::Sent, "sent"},
                                                                   {plat::Mail::Result::Failed, "fail"}};
    for (const auto& [outcome, status] : outcomes) {
        SCOPED_TRACE(status);
        result = outcome;
        analytics->events.clear();
        menu->launchMailApp();
        ASSERT_EQ(analytics->events.size(), 1u);
        EXPECT_EQ(analytics->events[0].first, "SMS_CAF_STATUS");
        EXPECT_EQ(analytics->events[0].second, (plat::Value{{"status", status}}));
    }
    EXPECT_EQ(composed, 4);

    // With no reachability flags set the mail is not composed: the count stays at 4, no status is
    // tracked, and an alert tells the player.
    plat::Reachability::setOverride(0u);
    analytics->events.clear();
    menu->launchMailApp();
    EXPECT_EQ(composed, 4);
    EXPECT_TRUE(analytics->events.empty());
    EXPECT_EQ(menu->alertsShown().back(), MenuViewController::AlertNoConnection);
}

} // namespace
