/*
 * Paints the background that banner-like rows share, a grey gradient from lighter to darker and
 * one-point lines along the top and bottom edges.
 */
#include "ads/view/RZNativeMoreAppsTableViewCellProtocol.h"

#include "platform/gfx/Canvas.h"

namespace ads {
namespace {

plat::Color grey(double level) {
    return plat::Color::rgba(level, level, level, 1);
}

} // namespace

void RZMoreAppsDrawCellGradient(plat::Canvas& canvas, const plat::Rect& rect) {
    const double height = rect.height();
    canvas.fillLinearGradient(plat::Rect(rect.minX(), 0, rect.width(), height), {0, 0}, {0, height},
                              {grey(0.9140625), grey(0.86328125)});
}

void RZMoreAppsDrawCellSeparators(plat::Canvas& canvas, const plat::Rect& rect) {
    canvas.fillRect(plat::Rect(rect.minX(), rect.minY(), rect.width(), 1), grey(0.95703125));
    // Starts one point above the lower edge, so the line stays inside: at y 99 in a rectangle 100
    // high from 0.
    canvas.fillRect(plat::Rect(rect.minX(), rect.minY() + rect.height() - 1, rect.width(), 1),
                    grey(0.80078125));
}

} // namespace ads
