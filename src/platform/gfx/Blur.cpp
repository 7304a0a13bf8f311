/*
 * Averages each colour channel over a sliding window, rows first from one buffer into a second,
 * then columns back into the first, so each round ends where it began and the two buffers serve
 * for any number of rounds.
 */
#include "platform/gfx/Blur.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace plat {
namespace {

// One box pass along rows (stride 4 between pixels of a row) or columns, with a running sum.
void pass(const uint8_t* src, uint8_t* dst, int w, int h, int r, bool horizontal) {
    const int lines = horizontal ? h : w, len = horizontal ? w : h;
    const size_t step = horizontal ? 4 : static_cast<size_t>(w) * 4;
    const int span = 2 * r + 1;
    for (int line = 0; line < lines; ++line) {
        const size_t base = horizontal ? static_cast<size_t>(line) * w * 4 : static_cast<size_t>(line) * 4;
        for (int c = 0; c < 4; ++c) {
            auto at = [&](int i) { return src[base + std::clamp(i, 0, len - 1) * step + c]; };
            int sum = 0;
            // Indices past an edge repeat the edge pixel: with r = 2 the first sum holds pixel 0
            // three times, then pixels 1 and 2.
            for (int i = -r; i <= r; ++i)
                sum += at(i);
            for (int i = 0; i < len; ++i) {
                dst[base + i * step + c] = static_cast<uint8_t>((sum + span / 2) / span);
                // Adds the pixel entering the window and drops the one leaving, so the cost does
                // not grow with the radius.
                sum += at(i + r + 1) - at(i - r);
            }
        }
    }
}

} // namespace

Image boxBlur(const Image& image, int radius, int passes) {
    if (image.isNull() || radius <= 0 || passes <= 0)
        return image;
    const int w = image.pixelWidth(), h = image.pixelHeight();
    std::vector<uint8_t> a(image.pixels(), image.pixels() + static_cast<size_t>(w) * h * 4), b(a.size());
    for (int i = 0; i < passes; ++i) {
        pass(a.data(), b.data(), w, h, radius, true);
        pass(b.data(), a.data(), w, h, radius, false);
    }
    return Image::fromPremultipliedRGBA(w, h, std::move(a), image.kind(), image.scale());
}

} // namespace plat
