/*
 * Works out a button's look for its current control state, draws the background itself and leaves
 * the image and title to two child views. The per-state setters store a value and call refresh(),
 * as does stateDidChange(); refresh() copies the resolved values into the children and asks for
 * layout and redraw. layoutSubviews() then places image and title as one group. Both refresh() and
 * layoutSubviews() first try to attach the children, which cannot happen in the constructor.
 */
#include "platform/ui/Button.h"

#include <algorithm>

#include "platform/gfx/Canvas.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"

namespace plat::ui {
namespace {
constexpr double kHighlightBrightness = 0.6;
constexpr double kDisabledAlpha = 0.5;
} // namespace

std::shared_ptr<Button> Button::buttonWithType(ButtonType) {
    return std::make_shared<Button>();
}

Button::Button(const Rect& frame) : Control(frame) {
    titleLabel_ = std::make_shared<Label>();
    titleLabel_->setFont(Font::systemFontOfSize(15));
    titleLabel_->setTextColor(Color::white());
    titleLabel_->setLineBreakMode(LineBreakMode::TruncateMiddle);
    imageView_ = std::make_shared<ImageView>();
    imageView_->setContentMode(ContentMode::Center);
    setOpaque(false);
}

Button::~Button() = default;

// The parts become subviews once the button is shared (they need its shared owner).
void Button::ensureParts() {
    if (!titleLabel_->superview() && !weak_from_this().expired()) {
        addSubview(imageView_);
        addSubview(titleLabel_);
    }
}

template <typename T> std::optional<T> Button::lookup(const std::map<unsigned, T>& table, unsigned state) {
    // The exact state, then highlighted or disabled or selected alone, then normal.
    auto it = table.find(state);
    if (it != table.end())
        return it->second;
    // The order of this list is the ranking. For highlighted plus selected with no exact entry, a
    // highlighted entry wins; if there is only a selected one, that is used.
    for (unsigned bit : {StateHighlighted, StateDisabled, StateSelected})
        if (state & bit) {
            it = table.find(bit);
            if (it != table.end())
                return it->second;
        }
    it = table.find(StateNormal);
    if (it != table.end())
        return it->second;
    // Not even the normal state has an entry; each getter then supplies its own default, such as
    // an empty title or white text.
    return std::nullopt;
}

void Button::setTitle(const std::string& title, unsigned state) {
    titles_[state] = title;
    // Needed whichever state was set, because the new entry may be the fallback for the current
    // one.
    refresh();
}
std::string Button::titleForState(unsigned state) const {
    return lookup(titles_, state).value_or("");
}
void Button::setTitleColor(const Color& color, unsigned state) {
    titleColors_[state] = color;
    refresh();
}
Color Button::titleColorForState(unsigned state) const {
    return lookup(titleColors_, state).value_or(Color::white());
}
void Button::setTitleShadowColor(const Color& color, unsigned state) {
    shadowColors_[state] = color;
    refresh();
}
Color Button::titleShadowColorForState(unsigned state) const {
    return lookup(shadowColors_, state).value_or(Color::clear());
}
void Button::setImage(const Image& image, unsigned state) {
    images_[state] = image;
    refresh();
}
Image Button::imageForState(unsigned state) const {
    return lookup(images_, state).value_or(Image());
}
void Button::setBackgroundImage(const Image& image, unsigned state) {
    backgrounds_[state] = image;
    refresh();
}
Image Button::backgroundImageForState(unsigned state) const {
    return lookup(backgrounds_, state).value_or(Image());
}

void Button::setContentEdgeInsets(const EdgeInsets& insets) {
    contentInsets_ = insets;
    setNeedsLayout();
}
void Button::setTitleEdgeInsets(const EdgeInsets& insets) {
    titleInsets_ = insets;
    setNeedsLayout();
}
void Button::setImageEdgeInsets(const EdgeInsets& insets) {
    imageInsets_ = insets;
    setNeedsLayout();
}

void Button::stateDidChange() {
    refresh();
}

void Button::refresh() {
    ensureParts();
    const unsigned s = state();
    titleLabel_->setText(titleForState(s));
    titleLabel_->setTextColor(titleColorForState(s));
    titleLabel_->setShadowColor(titleShadowColorForState(s));
    imageView_->setImage(imageForState(s));
    setNeedsLayout();
    setNeedsDisplay();
}

double Button::imageBrightness() const {
    const unsigned s = state();
    // A highlighted entry in either table turns the darkening off. The test is for that exact key,
    // so falling back to the normal picture does not count.
    if ((s & StateHighlighted) && adjustsWhenHighlighted_ && !backgrounds_.count(StateHighlighted) &&
        !images_.count(StateHighlighted))
        return kHighlightBrightness;
    return 1;
}

void Button::layoutSubviews() {
    ensureParts();
    const Rect content = contentInsets_.inset(bounds());
    const Image image = currentImage();
    const Size imageSize = image.isNull() ? Size{} : image.size();
    const std::string title = currentTitle();
    titleLabel_->setHidden(title.empty());
    imageView_->setHidden(image.isNull());

    // Image then title, side by side, placed as one group by the content alignment.
    const Rect titleArea = titleInsets_.inset(content);
    // The image takes its width first and the title gets the rest, never less than zero. Content
    // 200 wide with an image 20 wide leaves 180.
    const double available = std::max(0.0, titleArea.width() - imageSize.width);
    const Size natural =
        title.empty() ? Size{} : titleLabel_->sizeThatFits(Size{available, titleArea.height()});
    const bool fill = contentHorizontalAlignment() == ContentHorizontalAlignment::Fill;
    const double titleWidth = title.empty() ? 0 : fill ? available : std::min(natural.width, available);
    const double groupWidth = imageSize.width + titleWidth;
    double x = content.minX();
    switch (contentHorizontalAlignment()) {
    case ContentHorizontalAlignment::Center:
        // With that image and a title 100 wide the group is 120, so in content starting at 0 x is
        // 100 - 60 = 40 and the title starts at 60. Right alignment gives x = 80.
        x = content.midX() - groupWidth / 2;
        break;
    case ContentHorizontalAlignment::Right:
        x = content.maxX() - groupWidth;
        break;
    default:
        break;
    }
    // Only y and height of the result are used. Fill takes the whole area and ignores h.
    auto vertical = [&](const Rect& area, double h) {
        switch (contentVerticalAlignment()) {
        case ContentVerticalAlignment::Top:
            return Rect(0, area.minY(), 0, h);
        case ContentVerticalAlignment::Bottom:
            return Rect(0, area.maxY() - h, 0, h);
        case ContentVerticalAlignment::Fill:
            return Rect(0, area.minY(), 0, area.height());
        default:
            return Rect(0, area.midY() - h / 2, 0, h);
        }
    };
    if (!image.isNull()) {
        const Rect v = vertical(imageInsets_.inset(content), imageSize.height);
        // Horizontal insets shift the image by their full difference, while vertical ones act
        // through the inset area: a left inset of 4 moves it by 4, a top inset of 4 moves a
        // centred image by 2.
        imageView_->setFrame(
            Rect(x + imageInsets_.left - imageInsets_.right, v.minY(), imageSize.width, v.height()));
    }
    if (!title.empty()) {
        const double h = std::min(titleArea.height(), natural.height);
        const Rect v = vertical(titleArea, h);
        // Keeps the shifted title inside its area. A right-aligned title 100 wide in content from
        // 0 to 200, with a left title inset of 20 and no image, would start at 120 and end at 220;
        // the upper bound pulls it back to 100. The inner max keeps that bound from falling below
        // the lower one, as std::clamp requires.
        const double tx =
            std::clamp(x + imageSize.width + titleInsets_.left - titleInsets_.right, titleArea.minX(),
                       std::max(titleArea.minX(), titleArea.maxX() - titleWidth));
        titleLabel_->setFrame(Rect(tx, v.minY(), titleWidth, v.height()));
    }
}

Size Button::sizeThatFits(Size) const {
    const Image bg = currentBackgroundImage(), image = currentImage();
    Size s{0, 0};
    if (!currentTitle().empty())
        s = titleLabel_->sizeThatFits(Size{});
    if (!image.isNull())
        s = {s.width + image.size().width, std::max(s.height, image.size().height)};
    s.width += contentInsets_.left + contentInsets_.right + titleInsets_.left + titleInsets_.right;
    s.height += contentInsets_.top + contentInsets_.bottom;
    // The background sets a minimum size. A 60 x 18 title, a 20 x 20 image and content insets of 5
    // all round need 90 x 30; a 100 x 42 background raises that to 100 x 42.
    if (!bg.isNull())
        s = {std::max(s.width, bg.size().width), std::max(s.height, bg.size().height)};
    return s;
}

void Button::draw(Canvas& canvas, const Rect& bounds) {
    View::draw(canvas, bounds);
    const Image bg = currentBackgroundImage();
    if (bg.isNull())
        return;
    // Saved because the canvas keeps its alpha after this call. The disabled factor multiplies it,
    // so a canvas alpha of 0.8 becomes 0.4.
    const double alpha = canvas.alpha();
    canvas.setBrightness(imageBrightness());
    if (!isEnabled() && adjustsWhenDisabled_ && !backgrounds_.count(StateDisabled))
        canvas.setAlpha(alpha * kDisabledAlpha);
    ImageView::drawImage(canvas, bg, bounds, ContentMode::ScaleToFill);
    canvas.setAlpha(alpha);
    canvas.setBrightness(1);
}

} // namespace plat::ui
