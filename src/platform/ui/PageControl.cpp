/*
 * Shows the pages as a row of dots and turns a tap into a step of one page. The setters store a
 * value within range and ask for a redraw. Drawing and tapping both place the dots through
 * dotCenter, so what is seen and what is tapped agree. The two dot images are kept between draws
 * and made again when a tint differs from the one they were made with.
 */
#include "platform/ui/PageControl.h"

#include <algorithm>

#include "platform/ui/ImageView.h"
#include "platform/ui/detail/Shapes.h"

namespace plat::ui {

// The tints the images were rendered with; the red of -1 differs from the default tints, so the
// first draw renders the dots.
struct PageControl::Art {
    Image dot, currentDot;
    Color tint{-1, 0, 0, 0}, currentTint{-1, 0, 0, 0};
};

PageControl::PageControl(const Rect& frame) : Control(frame), art_(std::make_unique<Art>()) {
    setOpaque(false);
}

PageControl::~PageControl() = default;

void PageControl::setNumberOfPages(int pages) {
    pages_ = std::max(0, pages);
    // With page 4 of 5 current, a drop to 3 pages makes page 2 current. The inner max keeps the
    // upper limit at 0 without pages, as std::clamp needs.
    current_ = std::clamp(current_, 0, std::max(0, pages_ - 1));
    setNeedsDisplay();
}

void PageControl::setCurrentPage(int page) {
    current_ = std::clamp(page, 0, std::max(0, pages_ - 1));
    setNeedsDisplay();
}

void PageControl::setHidesForSinglePage(bool hides) {
    hidesForSinglePage_ = hides;
    setNeedsDisplay();
}

void PageControl::setPageIndicatorTintColor(const Color& color) {
    tint_ = color;
    setNeedsDisplay();
}

void PageControl::setCurrentPageIndicatorTintColor(const Color& color) {
    currentTint_ = color;
    setNeedsDisplay();
}

Size PageControl::sizeForNumberOfPages(int pages) {
    // Three pages give 2 * 16 + 7 + 16 = 55 points; none and one both give 23.
    return {std::max(0, pages - 1) * kDotSpacing + kDotDiameter + 2 * 8, 20};
}

Point PageControl::dotCenter(int page) const {
    const Rect b = bounds();
    const double width = std::max(0, pages_ - 1) * kDotSpacing;
    return {b.midX() - width / 2 + page * kDotSpacing, b.midY()};
}

void PageControl::touchesEnded(const TouchSet& touches, const Event& event) {
    const bool tracking = isTracking();
    Control::touchesEnded(touches, event);
    if (!tracking || touches.empty() || pages_ < 2)
        return;
    const Point p = touches.front()->locationInView(this);
    if (!bounds().contains(p))
        return;
    // Only the side of the current dot counts, not which dot was hit.
    const int next = p.x < dotCenter(current_).x ? current_ - 1 : current_ + 1;
    if (next < 0 || next >= pages_)
        return;
    // Changed before the action goes out, so that a handler reads the new page.
    current_ = next;
    setNeedsDisplay();
    sendActionsForControlEvents(ValueChanged);
}

void PageControl::draw(Canvas& canvas, const Rect& drawn) {
    View::draw(canvas, drawn);
    if (pages_ == 0 || (pages_ == 1 && hidesForSinglePage_))
        return;
    Art& a = *art_;
    if (!(a.tint == tint_) || !(a.currentTint == currentTint_)) {
        shapes::RoundedRect dot;
        dot.size = {kDotDiameter, kDotDiameter};
        dot.radius = kDotDiameter / 2;
        dot.fill = tint_;
        a.dot = shapes::render(dot);
        dot.fill = currentTint_;
        a.currentDot = shapes::render(dot);
        a.tint = tint_;
        a.currentTint = currentTint_;
    }
    const Rect b = bounds();
    // The dots are laid out in bounds and scaled into the drawn rectangle; empty bounds would
    // divide by zero.
    const double sx = b.width() > 0 ? drawn.width() / b.width() : 1;
    const double sy = b.height() > 0 ? drawn.height() / b.height() : 1;
    for (int i = 0; i < pages_; ++i) {
        const Point c = dotCenter(i);
        const Rect r(drawn.minX() + (c.x - kDotDiameter / 2 - b.minX()) * sx,
                     drawn.minY() + (c.y - kDotDiameter / 2 - b.minY()) * sy, kDotDiameter * sx,
                     kDotDiameter * sy);
        ImageView::drawImage(canvas, i == current_ ? a.currentDot : a.dot, r, ContentMode::ScaleToFill);
    }
}

} // namespace plat::ui
