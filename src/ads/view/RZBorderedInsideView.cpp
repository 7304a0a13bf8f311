/*
 * Cuts the border into corner squares and the strips between them, then fills each piece. The
 * pieces do not overlap while the width is at most half of each side, so a translucent colour is
 * not laid on twice.
 */
#include "ads/view/RZBorderedInsideView.h"

#include "platform/gfx/Canvas.h"

namespace ads {

void RZBorderedInsideView::setBorderColor(const plat::Color& c) {
    borderColor_ = c;
    setNeedsDisplay();
}
void RZBorderedInsideView::setBorderWidth(double w) {
    borderWidth_ = w;
    setNeedsDisplay();
}
void RZBorderedInsideView::setBorderMask(int8_t mask) {
    borderMask_ = mask;
    setNeedsDisplay();
}

std::vector<plat::Rect> RZBorderedInsideView::borderRects() const {
    const double W = bounds().width(), H = bounds().height(), b = borderWidth_;
    const int m = borderMask_;
    std::vector<plat::Rect> r;
    if (b <= 0)
        return r;
    // A corner belongs to both edges that meet there, so either bit draws it, and once only. With
    // Top alone, W 100 and b 10, the squares at 0 and 90 and the 80 wide strip make up the full
    // edge.
    if (m & (Top | Left))
        r.emplace_back(0, 0, b, b);
    if (m & (Top | Right))
        r.emplace_back(W - b, 0, b, b);
    if (m & (Bottom | Left))
        r.emplace_back(0, H - b, b, b);
    if (m & (Right | Bottom))
        r.emplace_back(W - b, H - b, b, b);
    if (m & Top)
        r.emplace_back(b, 0, W - 2 * b, b);
    if (m & Right)
        r.emplace_back(W - b, b, b, H - 2 * b);
    if (m & Bottom)
        r.emplace_back(b, H - b, W - 2 * b, b);
    if (m & Left)
        r.emplace_back(0, b, b, H - 2 * b);
    return r;
}

void RZBorderedInsideView::draw(plat::Canvas& canvas, const plat::Rect& bounds) {
    View::draw(canvas, bounds);
    for (const plat::Rect& r : borderRects())
        canvas.fillRect(plat::Rect(bounds.minX() + r.minX(), bounds.minY() + r.minY(), r.width(), r.height()),
                        borderColor_);
}

} // namespace ads
