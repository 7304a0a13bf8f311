/*
 * Holds the text of an entry field as UTF-8 bytes while its caret and edit ranges count
 * characters, converting between the two only when bytes are cut or measured. Typed, pasted and
 * deleted text goes through change(), which asks the delegate, splices the bytes, moves the caret,
 * then refreshes the label and the blink. Gaining or losing first responder status switches
 * editing_, which must be set before restartBlink() reads it. The setters only record state and
 * request layout or display; layoutSubviews() later places the label and the caret from that
 * state.
 */
#include "platform/ui/TextField.h"

#include <algorithm>
#include <cmath>

#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "platform/gfx/Canvas.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"
#include "platform/ui/detail/Shapes.h"
#include "platform/ui/detail/Text.h"

namespace plat::ui {
namespace {

constexpr double kCaretWidth = 2;
constexpr Color kPlaceholderColor{0.55, 0.55, 0.55, 1};
constexpr Color kCaretColor{0.2, 0.4, 0.95, 1};

// In UTF-8 each byte after a character's first has the top bits 10. For the two bytes C3 A9, A9 &
// C0 is 80 and so a continuation, while C3 & C0 is C0 and starts the character.
bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

size_t characterCount(const std::string& s) {
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return !isContinuation(c); }));
}

// Byte offset of character `index` (the end when past it).
size_t byteOffset(const std::string& s, size_t index) {
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (isContinuation(static_cast<unsigned char>(s[i])))
            continue;
        // Tested at a character's first byte, before it is counted, so the result never falls
        // inside a character. In a string of one-, two- and one-byte characters, index 2 gives
        // byte 3.
        if (chars == index)
            return i;
        ++chars;
    }
    return s.size();
}

// One line: line breaks and tabs in pasted text become spaces, other control characters go.
std::string oneLine(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    for (char c : in) {
        // Bytes of multi-byte characters are 0x80 and up. As a signed char they would be negative,
        // fail the 0x20 test and be dropped.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n' || c == '\r' || c == '\t')
            out.push_back(' ');
        else if (u >= 0x20 && u != 0x7F)
            out.push_back(c);
    }
    return out;
}

} // namespace

// The border picture with the size and style it was rendered for, which tell draw() when it is
// stale, and the caret's view.
struct TextField::Art {
    Image border;
    Size borderSize;
    TextBorderStyle borderStyle = TextBorderStyle::None;
    std::shared_ptr<View> caret;
};

// No shared_ptr owns the field yet, so the label and caret are only created here; layoutSubviews()
// attaches them.
TextField::TextField(const Rect& frame) : Control(frame), art_(std::make_unique<Art>()) {
    setOpaque(false);
    label_ = std::make_shared<Label>();
    label_->setLineBreakMode(LineBreakMode::Clip);
    art_->caret = std::make_shared<View>(Rect(0, 0, kCaretWidth, 10));
    art_->caret->setBackgroundColor(kCaretColor);
    art_->caret->setUserInteractionEnabled(false);
    art_->caret->setHidden(true);
    refreshLabel();
}

// Ends the repeating timer at once. A tick that still came would find its weak pointer expired and
// touch nothing of the field.
TextField::~TextField() {
    if (blink_)
        blink_->invalidate();
}

size_t TextField::length() const {
    return characterCount(text_);
}

// Cleans the text as insertText() does, and puts the caret at the end because its old index could
// lie past the new text. EditingChanged is not sent.
void TextField::setText(const std::string& text) {
    text_ = oneLine(text);
    caret_ = length();
    refreshLabel();
}

void TextField::setPlaceholder(const std::string& placeholder) {
    placeholder_ = placeholder;
    refreshLabel();
}

void TextField::setFont(const Font& font) {
    font_ = font;
    refreshLabel();
}

void TextField::setTextColor(const Color& color) {
    textColor_ = color;
    refreshLabel();
}

void TextField::setTextAlignment(TextAlignment alignment) {
    alignment_ = alignment;
    refreshLabel();
}

void TextField::setBorderStyle(TextBorderStyle style) {
    borderStyle_ = style;
    setNeedsLayout();
    setNeedsDisplay();
}

Rect TextField::textRect() const {
    const double inset = borderStyle_ == TextBorderStyle::None ? 0 : 8;
    const Rect b = bounds();
    return Rect(b.minX() + inset, b.minY(), std::max(0.0, b.width() - 2 * inset), b.height());
}

// Pushes the text state into the label, the placeholder standing in while the text is empty.
// Layout must follow, since it may override the alignment set here and has to move the caret.
void TextField::refreshLabel() {
    const bool showPlaceholder = text_.empty();
    label_->setText(showPlaceholder ? placeholder_ : text_);
    label_->setFont(font_);
    label_->setTextColor(showPlaceholder ? kPlaceholderColor : textColor_);
    label_->setTextAlignment(alignment_);
    setNeedsLayout();
}

void TextField::layoutSubviews() {
    // Waits until a shared_ptr owns the field, and runs once, as the label then has a superview.
    // The caret is added second so that it lies over the text.
    if (!label_->superview() && !weak_from_this().expired()) {
        addSubview(label_);
        addSubview(art_->caret);
    }
    const Rect r = textRect();
    text::Style style;
    style.font = font_;
    // The placeholder is not measured: with no text the caret belongs where the first typed
    // character will go, such as the middle of a centred field.
    const double full = text_.empty() ? 0 : text::measure(text_, style, {}).width;
    // Text wider than the field keeps its end in view, where typing happens.
    const bool overflows = full > r.width();
    label_->setTextAlignment(overflows ? TextAlignment::Right : alignment_);
    label_->setFrame(r);
    const double lineHeight = std::ceil(font_.pointSize() * 1.25);
    const std::string before = text_.substr(0, byteOffset(text_, caret_));
    const double prefix = before.empty() ? 0 : text::measure(before, style, {}).width;
    // Where the text's left edge falls relative to the text area. Text 130 wide in an area of 100
    // starts at -30, so a caret after all of it lands at 100 and the clamp pulls it back to 98 to
    // stay visible.
    double start = 0;
    if (overflows)
        start = r.width() - full;
    else if (alignment_ == TextAlignment::Center)
        start = (r.width() - full) / 2;
    else if (alignment_ == TextAlignment::Right)
        start = r.width() - full;
    const double x = std::clamp(r.minX() + start + prefix, r.minX(), r.maxX() - kCaretWidth);
    art_->caret->setFrame(Rect(x, r.midY() - lineHeight / 2, kCaretWidth, lineHeight));
    art_->caret->setHidden(!caretVisible());
}

// Derives the phase from elapsed time, shown in the first half of each one-second cycle: 1.2 s
// after the start leaves 0.2, visible; 1.7 s leaves 0.7, hidden.
bool TextField::caretVisible() const {
    if (!editing_)
        return false;
    return std::fmod(Clock::now() - blinkStart_, 2 * kBlinkInterval) < kBlinkInterval;
}

// Starts the cycle over so the caret shows at once after an edit, a move or a focus change. When
// not editing it just drops the timer and hides the caret. The timer holds a weak pointer, so it
// does not keep the field alive.
void TextField::restartBlink() {
    blinkStart_ = Clock::now();
    if (blink_)
        blink_->invalidate();
    blink_.reset();
    if (editing_) {
        std::weak_ptr<View> weak = weak_from_this();
        blink_ = Timer::scheduled(
            kBlinkInterval, true,
            [weak](Timer& t) {
                auto self = weak.lock();
                if (!self) {
                    t.invalidate();
                    return;
                }
                auto& field = static_cast<TextField&>(*self);
                // Reads the phase instead of toggling, so a late or skipped tick cannot invert the
                // blink.
                field.art_->caret->setHidden(!field.caretVisible());
            },
            &RunLoop::main());
    }
    art_->caret->setHidden(!caretVisible());
    setNeedsLayout();
}

void TextField::draw(Canvas& canvas, const Rect& drawn) {
    View::draw(canvas, drawn);
    if (borderStyle_ == TextBorderStyle::None)
        return;
    Art& a = *art_;
    // Rendering the shape is repeated only when the size or style differs from the cached
    // picture's; other draws reuse it.
    if (a.border.isNull() || !(a.borderSize == bounds().size) || a.borderStyle != borderStyle_) {
        shapes::RoundedRect r;
        r.size = bounds().size;
        switch (borderStyle_) {
        case TextBorderStyle::RoundedRect:
            r.radius = 7;
            r.fill = Color::white();
            r.stroke = Color::rgba(0.55, 0.55, 0.55, 1);
            r.lineWidth = 1.5;
            break;
        case TextBorderStyle::Bezel:
            r.stroke = Color::rgba(0.35, 0.35, 0.35, 1);
            r.lineWidth = 2;
            break;
        default:
            r.stroke = Color::black();
            r.lineWidth = 1;
            break;
        }
        a.border = shapes::render(r);
        a.borderSize = bounds().size;
        a.borderStyle = borderStyle_;
    }
    ImageView::drawImage(canvas, a.border, drawn, ContentMode::ScaleToFill);
}

// ---- editing -------------------------------------------------------------------------------

void TextField::touchesEnded(const TouchSet& touches, const Event& event) {
    // Read before the base handler runs, so that nothing it does to the tracking state can affect
    // the test below.
    const bool tracked = isTracking();
    Control::touchesEnded(touches, event);
    if (!tracked || editing_ || touches.empty())
        return;
    if (!bounds().contains(touches.front()->locationInView(this)))
        return;
    if (delegate_ && !delegate_->textFieldShouldBeginEditing(*this))
        return;
    becomeFirstResponder();
}

void TextField::didBecomeFirstResponder() {
    editing_ = true;
    caret_ = length();
    Screen::setTextInputActive(true);
    restartBlink();
    // An action handler or the delegate may drop the last outside reference; this keeps the field
    // alive until both calls are done.
    const std::shared_ptr<View> keep = shared_from_this();
    sendActionsForControlEvents(EditingDidBegin);
    if (delegate_)
        delegate_->textFieldDidBeginEditing(*this);
}

void TextField::didResignFirstResponder() {
    editing_ = false;
    Screen::setTextInputActive(false);
    restartBlink();
    // Unlike shared_from_this(), lock() gives null instead of throwing when no shared_ptr owns the
    // field any more.
    const std::shared_ptr<View> keep = weak_from_this().lock();
    sendActionsForControlEvents(EditingDidEnd);
    if (delegate_)
        delegate_->textFieldDidEndEditing(*this);
}

// Clamps the range first, so the delegate sees only characters that exist: with 5 characters, {4,
// 3} becomes {4, 1}. Clamping the location before the length keeps the unsigned subtraction from
// wrapping. Returns false only on a refusal.
bool TextField::change(TextRange range, const std::string& replacement) {
    const size_t len = length();
    range.location = std::min(range.location, len);
    range.length = std::min(range.length, len - range.location);
    if (delegate_ && !delegate_->shouldChangeCharactersInRange(*this, range, replacement))
        return false;
    const size_t from = byteOffset(text_, range.location);
    const size_t to = byteOffset(text_, range.location + range.length);
    text_.replace(from, to - from, replacement);
    // The caret lands after the new text: replacing {1, 2} of "abcd" with "xyz" gives "axyzd" and
    // caret 4. A deletion leaves it at the range's start.
    caret_ = range.location + characterCount(replacement);
    refreshLabel();
    restartBlink();
    sendActionsForControlEvents(EditingChanged);
    return true;
}

// The result tells whether the field was editing, not whether the text changed. Input that cleans
// down to nothing never reaches the delegate.
bool TextField::insertText(const std::string& utf8) {
    if (!editing_)
        return false;
    const std::string clean = oneLine(utf8);
    if (!clean.empty())
        change({caret_, 0}, clean);
    return true;
}

void TextField::deleteBackward() {
    if (editing_ && caret_ > 0)
        change({caret_ - 1, 1}, "");
}

bool TextField::keyDown(Key key) {
    if (!editing_)
        return false;
    switch (key) {
    case Key::Backspace:
        deleteBackward();
        return true;
    case Key::Delete:
        // At the end of the text there is nothing to remove, so the delegate is not asked.
        if (caret_ < length())
            change({caret_, 1}, "");
        return true;
    case Key::Left:
    case Key::Right:
    case Key::Home:
    case Key::End:
        // The caret is unsigned, so Left at 0 must stay put or it would wrap. A move changes no
        // text; restartBlink() requests the layout that shows it.
        caret_ = key == Key::Home   ? 0
                 : key == Key::End  ? length()
                 : key == Key::Left ? (caret_ > 0 ? caret_ - 1 : 0)
                                    : std::min(length(), caret_ + 1);
        restartBlink();
        return true;
    case Key::Return:
        // Only without a delegate does Return end the editing by itself.
        if (!delegate_)
            resignFirstResponder();
        else
            delegate_->textFieldShouldReturn(*this);
        return true;
    case Key::Escape: {
        // With nothing modal up, Escape ends the editing; otherwise it is the modal's.
        Window* w = window();
        if (w && w->frontModalLayer())
            return false;
        resignFirstResponder();
        return true;
    }
    default:
        return false;
    }
}

} // namespace plat::ui
