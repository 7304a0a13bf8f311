/*
 * Draws the bar in layers: background, progress clipped to the rounded path, then the border,
 * which therefore covers the edges of both.
 */
#include "ads/view/RZFlatProgressBar.h"

#include "ads/view/RZRoundedClip.h"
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

// The percentage is a fraction: at 0.25, bounds 102 wide give a path 100 wide and a fill of 25.
// The setter does not limit it, but the clip cuts whatever passes the path, so 1.5 looks like 1.
std::vector<plat::Point> RZFlatProgressBar::progressShape(const plat::Rect& b) const {
    const plat::Rect path(b.minX() + 0.5, b.minY() + 0.5, b.width() - 2, b.height() - 2);
    const plat::Rect p(path.minX(), path.minY(), path.width() * currentPercentage_, path.height());
    // Written as a negated comparison so that NaN also gives an empty shape.
    if (!(p.width() > 0) || !(p.height() > 0))
        return {};
    return clipConvexPolygon(
        {{p.minX(), p.minY()}, {p.maxX(), p.minY()}, {p.maxX(), p.maxY()}, {p.minX(), p.maxY()}},
        roundedRectOutline(path, radius));
}

void RZFlatProgressBar::draw(plat::Canvas& canvas, const plat::Rect& b) {
    View::draw(canvas, b);
    const plat::Rect path(b.minX() + 0.5, b.minY() + 0.5, b.width() - 2, b.height() - 2);
    // Inside the rounded path: the background, then the progress.
    canvas.fillRoundedRect(path, radius, bgColor);
    const auto progress = progressShape(b);
    if (!progress.empty())
        canvas.fillConvexPolygon(progress, progressColor);
    canvas.strokeRoundedRect(path, radius, 1, borderColor);
}

} // namespace ads
