#pragma once
// A one-line text entry: text, placeholder, font, colour, alignment, a border style, and the
// keyboard focus (first responder). A tap starts editing; typed text comes from SDL's text
// input, Backspace and Delete remove a character, Left/Right/Home/End move the caret, Return
// asks the delegate (textFieldShouldReturn), and Ctrl+V pastes. Every change, typed, pasted or
// deleted, goes to the delegate's shouldChangeCharactersInRange first, as one call with the
// range it replaces and the replacement; a refusal leaves the text as it was. Ranges count
// characters (Unicode code points), not bytes. The caret blinks on plat::Clock while editing.
// Main thread only.
#include <memory>
#include <string>

#include "platform/ui/Control.h"
#include "platform/ui/Font.h"
#include "platform/ui/Label.h"

namespace plat {
class Timer;
}

namespace plat::ui {

class TextField;

struct TextRange {
    size_t location = 0, length = 0;
    friend bool operator==(const TextRange&, const TextRange&) = default;
};

class TextFieldDelegate {
public:
    virtual ~TextFieldDelegate() = default;
    virtual bool textFieldShouldBeginEditing(TextField&) { return true; }
    virtual void textFieldDidBeginEditing(TextField&) {}
    virtual bool shouldChangeCharactersInRange(TextField&, TextRange, const std::string& /*replacement*/) {
        return true;
    }
    virtual void textFieldDidEndEditing(TextField&) {}
    virtual bool textFieldShouldReturn(TextField&) { return true; }
};

enum class TextBorderStyle { None = 0, Line = 1, Bezel = 2, RoundedRect = 3 };

class TextField : public Control {
public:
    static constexpr double kBlinkInterval = 0.5;

    explicit TextField(const Rect& frame = {});
    ~TextField() override;

    const std::string& text() const { return text_; }
    void setText(const std::string& text); // no delegate call, as a program's own change
    size_t length() const;                 // in characters
    const std::string& placeholder() const { return placeholder_; }
    void setPlaceholder(const std::string& placeholder);
    const Font& font() const { return font_; }
    void setFont(const Font& font);
    Color textColor() const { return textColor_; }
    void setTextColor(const Color& color);
    TextAlignment textAlignment() const { return alignment_; }
    void setTextAlignment(TextAlignment alignment);
    TextBorderStyle borderStyle() const { return borderStyle_; }
    void setBorderStyle(TextBorderStyle style);
    // Not owned: the delegate outlives the field or is set back to null first.
    void setDelegate(TextFieldDelegate* delegate) { delegate_ = delegate; }
    TextFieldDelegate* delegate() const { return delegate_; }

    bool isEditing() const { return editing_; }
    size_t caretPosition() const { return caret_; } // in characters
    bool caretVisible() const;                      // the blink phase now

    // Editing commands, as the keyboard gives them.
    bool insertText(const std::string& utf8) override;
    void deleteBackward();
    bool keyDown(Key key) override;

    bool canBecomeFirstResponder() const override { return isEnabled(); }
    void touchesEnded(const TouchSet& touches, const Event& event) override;
    void layoutSubviews() override;

protected:
    void draw(Canvas& canvas, const Rect& bounds) override;
    void didBecomeFirstResponder() override;
    void didResignFirstResponder() override;

private:
    bool change(TextRange range, const std::string& replacement);
    void refreshLabel();
    Rect textRect() const;
    void restartBlink();

    std::string text_, placeholder_;
    Font font_ = Font::systemFontOfSize(17);
    Color textColor_ = Color::black();
    TextAlignment alignment_ = TextAlignment::Left;
    TextBorderStyle borderStyle_ = TextBorderStyle::None;
    TextFieldDelegate* delegate_ = nullptr;
    bool editing_ = false;
    size_t caret_ = 0;
    double blinkStart_ = 0;
    std::shared_ptr<Timer> blink_;
    std::shared_ptr<Label> label_;
    struct Art;
    std::unique_ptr<Art> art_;
};

} // namespace plat::ui
