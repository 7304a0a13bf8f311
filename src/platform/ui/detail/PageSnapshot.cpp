/*
 * Turns a page's cairo picture into packed RGBA and keeps the latest one, so that take can tell a
 * changed picture from a repeated one before upload sends it.
 */
#include "platform/ui/detail/PageSnapshot.h"

#include <cstring>

#include "platform/gfx/Texture.h"
#include "platform/ui/detail/Shapes.h"

namespace plat::ui::detail {

bool PageSnapshot::take(const uint8_t* argb, int stride, int w, int h) {
    if (w <= 0 || h <= 0 || !argb)
        return false;
    std::vector<uint8_t> next(static_cast<size_t>(w) * h * 4);
    shapes::rgbaFromCairo(argb, stride, w, h, next.data());
    // 2 x 8 and 4 x 4 pictures both fill 64 bytes, so the size is compared too.
    if (w == width && h == height && next == rgba)
        return false;
    rgba.swap(next);
    width = w;
    height = h;
    return true;
}

void PageSnapshot::upload(Texture& texture) const {
    if (width > 0 && height > 0)
        texture.uploadRGBA(rgba.data(), width, height, static_cast<size_t>(width) * 4);
}

} // namespace plat::ui::detail
