#include "ads/view/RZFlatProgressBar.h"

#include "platform/gfx/Canvas.h"

namespace ads {

RZFlatProgressBar::RZFlatProgressBar(const plat::Rect& frame) : View(frame) {
    setOpaque(false);
    setBackgroundColor(plat::Color::clear());
}

void RZFlatProgressBar::setCurrentPercentage(double p) {
    currentPercentage_ = p;
    setNeedsDisplay();
}

plat::Rect RZFlatProgressBar::progressRect() const {
    const plat::Rect b = bounds();
    return plat::Rect(b.minX() + 0.5, b.minY() + 0.5, (b.width() - 2) * currentPercentage_, b.height() - 2);
}

void RZFlatProgressBar::draw(plat::Canvas& canvas, const plat::Rect& b) {
    View::draw(canvas, b);
    const plat::Rect path(b.minX() + 0.5, b.minY() + 0.5, b.width() - 2, b.height() - 2);
    // Inside the rounded path: the background, then the progress (clipped to the path's box and
    // kept inside the rounding by drawing it as a rounded rectangle of its own).
    canvas.fillRoundedRect(path, radius, bgColor);
    const plat::Rect p = progressRect();
    if (p.width() > 0)
        canvas.fillRoundedRect(p, std::min(radius, p.width() / 2), progressColor);
    canvas.strokeRoundedRect(path, radius, 1, borderColor);
}

} // namespace ads
