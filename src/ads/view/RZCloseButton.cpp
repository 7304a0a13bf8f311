/*
 * Strokes both diagonals of the bounds over a clear, non-opaque background, so that what lies
 * behind the view shows between the strokes.
 */
#include "ads/view/RZCloseButton.h"

#include "platform/gfx/Canvas.h"

namespace ads {

RZCloseButton::RZCloseButton(const plat::Rect& frame) : View(frame) {
    setBackgroundColor(plat::Color::clear());
    setOpaque(false);
}

void RZCloseButton::draw(plat::Canvas& canvas, const plat::Rect& b) {
    View::draw(canvas, b);
    canvas.strokeLine({b.minX(), b.minY()}, {b.maxX(), b.maxY()}, kLineWidth, plat::Color::white());
    canvas.strokeLine({b.maxX(), b.minY()}, {b.minX(), b.maxY()}, kLineWidth, plat::Color::white());
}

} // namespace ads
