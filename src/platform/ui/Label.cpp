/*
 * Draws a label's text from a cached texture. The setters store a property and mark the texture
 * stale; draw renders the text again only when the texture is stale or the label's size in whole
 * pixels differs, then puts it on the canvas. Measuring, layout and rendering all take their
 * settings from styleOf, so the sizes a caller asks for and the text on screen follow the same
 * properties.
 */
#include "platform/ui/Label.h"

#include <algorithm>
#include <cmath>

#include "platform/gfx/Canvas.h"
#include "platform/gfx/Texture.h"
#include "platform/ui/detail/Text.h"

namespace plat::ui {
namespace {
constexpr int kMaxTextureSide = 2048;
}

struct Label::Cache {
    Texture texture;
    int width = 0, height = 0;
    bool valid = false;
};

Label::Label(const Rect& frame) : View(frame), cache_(std::make_unique<Cache>()) {
    setUserInteractionEnabled(false);
    setOpaque(false);
}

Label::~Label() = default;

void Label::changed() {
    cache_->valid = false;
    setNeedsDisplay();
}

void Label::setText(const std::string& text) {
    if (text == text_)
        return;
    text_ = text;
    changed();
}
void Label::setTextColor(const Color& color) {
    if (color == textColor_)
        return;
    textColor_ = color;
    changed();
}
void Label::setFont(const Font& font) {
    if (font == font_)
        return;
    font_ = font;
    changed();
}
void Label::setTextAlignment(TextAlignment alignment) {
    alignment_ = alignment;
    changed();
}
void Label::setNumberOfLines(int lines) {
    numberOfLines_ = std::max(0, lines);
    changed();
}
void Label::setLineBreakMode(LineBreakMode mode) {
    lineBreakMode_ = mode;
    changed();
}
void Label::setAdjustsFontSizeToFitWidth(bool adjusts) {
    adjustsFontSize_ = adjusts;
    changed();
}
void Label::setMinimumScaleFactor(double factor) {
    minimumScaleFactor_ = std::clamp(factor, 0.0, 1.0);
    changed();
}
void Label::setShadowColor(const Color& color) {
    shadowColor_ = color;
    changed();
}
void Label::setShadowOffset(Size offset) {
    shadowOffset_ = offset;
    changed();
}

// A new property that affects the text has to be copied here too, or measuring and drawing will
// ignore it.
static text::Style styleOf(const Label& l) {
    text::Style s;
    s.font = l.font();
    s.color = l.textColor();
    s.alignment = l.textAlignment();
    s.numberOfLines = l.numberOfLines();
    s.lineBreakMode = l.lineBreakMode();
    s.adjustsFontSizeToFitWidth = l.adjustsFontSizeToFitWidth();
    s.minimumScaleFactor = l.minimumScaleFactor();
    s.shadowColor = l.shadowColor();
    s.shadowOffset = l.shadowOffset();
    return s;
}

Size Label::sizeThatFits(Size size) const {
    if (text_.empty())
        return {0, 0};
    return text::measure(text_, styleOf(*this), size);
}

double Label::fittedFontSize() const {
    return text::layout(text_, styleOf(*this), bounds().size).fontSize;
}

Size Label::laidOutTextSize() const {
    return text::layout(text_, styleOf(*this), bounds().size).textSize;
}

void Label::draw(Canvas& canvas, const Rect& drawn) {
    View::draw(canvas, drawn);
    if (text_.empty())
        return;
    const int w = std::min(kMaxTextureSide, static_cast<int>(std::ceil(bounds().width())));
    const int h = std::min(kMaxTextureSide, static_cast<int>(std::ceil(bounds().height())));
    if (w <= 0 || h <= 0)
        return;
    Cache& c = *cache_;
    // The size is compared here because a resize doesn't go through `changed`.
    if (!c.valid || c.width != w || c.height != h || !c.texture.isValid()) {
        const std::vector<uint8_t> pixels = text::render(text_, styleOf(*this), w, h);
        c.texture.uploadRGBA(pixels.data(), w, h, static_cast<size_t>(w) * 4);
        c.width = w;
        c.height = h;
        c.valid = true;
        ++renders_;
    }
    // w and h are rounded up, so the target grows by the same ratio and the text isn't squeezed:
    // with the bounds and `drawn` both 100.4 wide, w is 101 and the target is 100.4 * 101 / 100.4
    // = 101 wide. The early return above keeps a zero width or height out of these divisions.
    canvas.drawTexture(c.texture, Rect(0, 0, w, h),
                       Rect(drawn.origin, Size{drawn.width() * w / bounds().width(),
                                               drawn.height() * h / bounds().height()}));
}

} // namespace plat::ui
