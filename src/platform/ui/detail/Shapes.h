#pragma once
// Private to the view layer: the widgets' simple shapes (rounded panels, tracks, thumbs, dots)
// drawn once with cairo into images, which the canvas then keeps as textures.
#include <cstdint>
#include <vector>

#include "platform/gfx/Geometry.h"
#include "platform/gfx/Image.h"

namespace plat::ui::shapes {

struct RoundedRect {
    Size size;
    double radius = 0;
    Color fill = Color::clear();
    Color stroke = Color::clear();
    double lineWidth = 0;
    Color gloss = Color::clear(); // a lighter top half, for buttons and thumbs
};

// A rounded rectangle `size` points big (at most 2048 a side); a radius of half the shorter
// side makes a pill or a circle.
Image render(const RoundedRect& shape);

// Cairo's native-endian premultiplied ARGB32 rows into premultiplied RGBA bytes, `width` x
// `height`, rows packed.
void rgbaFromCairo(const uint8_t* data, int stride, int width, int height, uint8_t* out);

} // namespace plat::ui::shapes
