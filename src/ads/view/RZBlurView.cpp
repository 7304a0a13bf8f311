/*
 * Each draw reads back the pixels already on the canvas behind the view, shrinks them, box-blurs
 * the small picture and stretches it over the same place, then fills the tint. Nothing is kept
 * between draws, so the whole cost is paid again at each one.
 */
#include "ads/view/RZBlurView.h"

#include <vector>

#include "platform/gfx/Blur.h"
#include "platform/gfx/Canvas.h"
#include "platform/gfx/Image.h"
#include "platform/ui/Window.h"

namespace ads {
namespace {

// Averages blocks of 4 by 4 pixels, channel by channel. Columns and rows left over are not read: a
// width of 1922 gives 480 and drops the last 2. An image under 4 pixels on either side comes back
// unshrunk.
plat::Image quarter(const plat::Image& image) {
    const int w = image.pixelWidth() / 4, h = image.pixelHeight() / 4;
    if (w <= 0 || h <= 0)
        return image;
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    const int sw = image.pixelWidth();
    const uint8_t* src = image.pixels();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
                int sum = 0;
                for (int dy = 0; dy < 4; ++dy)
                    for (int dx = 0; dx < 4; ++dx)
                        sum += src[((y * 4 + dy) * static_cast<size_t>(sw) + x * 4 + dx) * 4 + c];
                px[(static_cast<size_t>(y) * w + x) * 4 + c] = static_cast<uint8_t>(sum / 16);
            }
    return plat::Image::fromPremultipliedRGBA(w, h, std::move(px), plat::Image::Kind::Opaque);
}

} // namespace

RZBlurView::RZBlurView(const plat::Rect& frame) : View(frame) {
    setOpaque(false);
    setBackgroundColor(plat::Color::clear());
    setUserInteractionEnabled(false);
}

void RZBlurView::draw(plat::Canvas& canvas, const plat::Rect& b) {
    // Only the part on screen is read back; a view turned in 3-D gets the tint alone.
    if (canvas.projection().isIdentity() && canvas.transform().b == 0 && canvas.transform().c == 0) {
        const plat::Rect screen = canvas.transform().applyToRect(b).intersection(
            plat::Rect(0, 0, plat::ui::Window::kWidth, plat::ui::Window::kHeight));
        if (!screen.isEmpty()) {
            // The radius is divided as the picture was: 24 becomes 6 pixels of the small image.
            const plat::Image blurred = plat::boxBlur(quarter(canvas.readBack(screen)), kRadius / 4);
            if (!blurred.isNull()) {
                // Back to view coordinates, because the canvas applies its transform again when it
                // draws.
                const plat::Rect dest = canvas.transform().inverted().applyToRect(screen);
                canvas.drawImage(blurred, dest);
            }
        }
    }
    canvas.fillRect(b, plat::Color::rgba(0, 0, 0, 0.35));
}

} // namespace ads
