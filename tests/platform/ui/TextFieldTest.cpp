// Text fields: focus by tap, typed and pasted text through the delegate, deletion, Return, and
// the caret's blink on the virtual clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"
#include "support/VirtualTime.h"

using plat::Rect;
using plat::ui::Key;
using plat::ui::TextField;
using plat::ui::TextRange;
using plat::ui::TouchPhase;
using plat::ui::Window;

namespace {

// Records one question put to the delegate. The defaulted equality compares range and replacement
// together, so a test can check a whole record at once.
struct Change {
    TextRange range;
    std::string replacement;
    friend bool operator==(const Change&, const Change&) = default;
};

// Accepts letters and digits up to 15 characters, as the arcade name field does.
struct NameDelegate : plat::ui::TextFieldDelegate {
    std::vector<Change> changes;
    int began = 0, ended = 0, returned = 0;
    bool refuseAll = false;
    void textFieldDidBeginEditing(TextField&) override { ++began; }
    void textFieldDidEndEditing(TextField&) override { ++ended; }
    bool textFieldShouldReturn(TextField& f) override {
        ++returned;
        // Giving up focus here is what ends the editing, so one Return raises both `returned` and
        // `ended`.
        f.resignFirstResponder();
        return true;
    }
    bool shouldChangeCharactersInRange(TextField& f, TextRange r, const std::string& s) override {
        // The proposal is recorded before any verdict, so refused changes are in the list too.
        changes.push_back({r, s});
        if (refuseAll)
            return false;
        // A deletion arrives with an empty replacement, skips this loop and so passes the
        // character check.
        for (char c : s)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                return false;
        // Only a pure insertion into a field already holding 15 characters is refused. The length
        // is the one before the change, so a 20-character paste into an empty field passes, and so
        // does a deletion from a full one.
        return !(r.length == 0 && f.length() == 15);
    }
};

struct Form {
    // Declared first, so the virtual clock exists before the window and field are built and is
    // destroyed after them.
    testsupport::VirtualTime time;
    std::shared_ptr<Window> window = std::make_shared<Window>();
    std::shared_ptr<TextField> field = std::make_shared<TextField>(Rect(329, 140, 335, 40));
    NameDelegate delegate;
    Form() {
        field->setDelegate(&delegate);
        field->setBorderStyle(plat::ui::TextBorderStyle::RoundedRect);
        window->addSubview(field);
    }
    // The delegate is the last member and is destroyed first, while the field still exists, so the
    // field must let go of it here.
    ~Form() { field->setDelegate(nullptr); }
    void tapField() {
        // The point is inside the field, which spans x 329 to 664 and y 140 to 180.
        window->handleTouch(1, TouchPhase::Began, {400, 160}, time.now());
        window->handleTouch(1, TouchPhase::Ended, {400, 160}, time.now() + 0.05);
    }
};

TEST(TextFieldTest, ATapFocusesTheFieldAndTypedTextGoesThroughTheDelegateOneCharacterAtATime) {
    Form f;
    EXPECT_FALSE(f.window->handleText("x")); // nothing has focus yet
    f.tapField();
    ASSERT_TRUE(f.field->isFirstResponder());
    EXPECT_EQ(f.delegate.began, 1);
    for (const char* c : {"A", "b", "!", "7"})
        f.window->handleText(c);
    EXPECT_EQ(f.field->text(), "Ab7");
    // "A" and "b" are in by now, so "!" is proposed at position 2 with nothing replaced. It is
    // refused, which is why "7" then lands in the same place.
    EXPECT_EQ(f.delegate.changes[2], (Change{{2, 0}, "!"}));
    f.window->handleKey(Key::Backspace);
    EXPECT_EQ(f.field->text(), "Ab");
    // With the caret at 3, Backspace asks to replace the one character at position 2 with nothing.
    EXPECT_EQ(f.delegate.changes.back(), (Change{{2, 1}, ""}));
    f.window->handleKey(Key::Return);
    EXPECT_EQ(f.delegate.returned, 1);
    EXPECT_FALSE(f.field->isFirstResponder());
    EXPECT_EQ(f.delegate.ended, 1);
    EXPECT_FALSE(f.window->handleText("z"));
    EXPECT_EQ(f.field->text(), "Ab");
}

TEST(TextFieldTest, APastedStringIsOneChangeTheDelegateCanRefuse) {
    Form f;
    f.tapField();
    const std::string pasted = "ABCDEFGHIJ0123456789"; // 20 characters
    f.window->handleText(pasted);
    ASSERT_EQ(f.delegate.changes.size(), 1u);
    EXPECT_EQ(f.delegate.changes[0], (Change{{0, 0}, pasted}));
    EXPECT_EQ(f.field->text(), pasted);

    f.field->setText("");
    // Cleared after `setText`, so the count below covers the paste alone.
    f.delegate.changes.clear();
    f.delegate.refuseAll = true;
    f.window->handleText(pasted);
    EXPECT_EQ(f.delegate.changes.size(), 1u);
    EXPECT_EQ(f.field->text(), "");
    // Pasted line breaks become spaces in a one-line field.
    f.delegate.refuseAll = false;
    f.window->handleText("a\nb");
    // The delegate refuses the space, so the test checks what was proposed and not the field's
    // text.
    EXPECT_EQ(f.delegate.changes.back().replacement, "a b");
}

TEST(TextFieldTest, TheSixteenthCharacterIsRefusedUntilOneIsDeleted) {
    Form f;
    f.tapField();
    // 'a' to 'o' fill the 15 places and 'p' is turned away. Backspace then removes 'o', and 'z'
    // takes its place.
    for (int i = 0; i < 16; ++i)
        f.window->handleText(std::string(1, static_cast<char>('a' + i)));
    EXPECT_EQ(f.field->length(), 15u);
    f.window->handleKey(Key::Backspace);
    f.window->handleText("z");
    EXPECT_EQ(f.field->text(), "abcdefghijklmnz");
}

TEST(TextFieldTest, CaretMovesWithTheArrowsAndCountsCharactersNotBytes) {
    Form f;
    f.tapField();
    f.delegate.refuseAll = false;
    // The delegate checks single bytes with `isalnum`, which in the default C locale fails for
    // both bytes of é, so it is detached before the text is typed.
    f.field->setDelegate(nullptr);
    f.window->handleText("h\xC3\xA9llo"); // "héllo"
    EXPECT_EQ(f.field->length(), 5u);
    f.window->handleKey(Key::Home);
    // From the start, two steps right put the caret between é and the first l. Backspace must then
    // remove both bytes of é and leave the caret at 1.
    f.window->handleKey(Key::Right);
    f.window->handleKey(Key::Right);
    f.window->handleKey(Key::Backspace); // the é
    EXPECT_EQ(f.field->text(), "hllo");
    EXPECT_EQ(f.field->caretPosition(), 1u);
    f.window->handleKey(Key::Delete);
    EXPECT_EQ(f.field->text(), "hlo");
    f.window->handleKey(Key::Return); // no delegate: Return ends the editing
    EXPECT_FALSE(f.field->isEditing());
}

TEST(TextFieldTest, TheCaretBlinksOnTheClockOnlyWhileEditing) {
    Form f;
    EXPECT_FALSE(f.field->caretVisible());
    f.tapField();
    EXPECT_TRUE(f.field->caretVisible());
    // One and a half intervals end in the middle of the hidden phase, and one more in the middle
    // of the next visible one, so no check falls on the moment of a toggle.
    f.time.runFor(TextField::kBlinkInterval * 1.5);
    EXPECT_FALSE(f.field->caretVisible());
    f.time.runFor(TextField::kBlinkInterval);
    EXPECT_TRUE(f.field->caretVisible());
    f.field->resignFirstResponder();
    EXPECT_FALSE(f.field->caretVisible());
}

} // namespace
