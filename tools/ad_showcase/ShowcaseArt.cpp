/*
 * Draws each picture by asking a colour function about every pixel and encoding the result as PNG.
 * The public functions differ in the colour function they hand to draw, directly or through
 * roundButton for the discs; roundedInside gives them smooth rounded edges. Where shapes overlap,
 * the order of the tests decides which one is on top. Nothing is kept between calls, so equal
 * arguments draw equal pixels.
 */
#include "ShowcaseArt.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/gfx/Image.h"

namespace showcase::art {
namespace {

// A picture of w x h pixels, each from `shade(x, y)` (straight alpha), as PNG bytes.
std::string draw(int w, int h, const std::function<RGBA(double, double)>& shade) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Sampled at the pixel's centre, so shapes lie symmetrically in the picture.
            const RGBA c = shade(x + 0.5, y + 0.5);
            uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
            // The image takes premultiplied colours, so each channel is scaled by alpha: white at
            // alpha 0.5 is stored as 127, 127, 127, 127.
            const double a = std::clamp(c.a, 0.0, 1.0);
            p[0] = static_cast<uint8_t>(std::clamp(c.r, 0.0, 1.0) * a * 255);
            p[1] = static_cast<uint8_t>(std::clamp(c.g, 0.0, 1.0) * a * 255);
            p[2] = static_cast<uint8_t>(std::clamp(c.b, 0.0, 1.0) * a * 255);
            p[3] = static_cast<uint8_t>(a * 255);
        }
    const auto png =
        plat::Image::fromPremultipliedRGBA(w, h, std::move(px), plat::Image::Kind::Alpha).encodePNG();
    // A failed encoding gives an empty string.
    return png ? std::string(png->begin(), png->end()) : std::string();
}

// Inside a rounded rectangle of radius r: 1, outside 0, smoothed over a pixel.
double roundedInside(double x, double y, double w, double h, double r) {
    // How far the point lies beyond the rectangle of the corners' centres, 0 between them. With w
    // = h = 100 and r = 10, (1, 1) gives 9 and 9, a distance of 12.7, so it is outside; (5, 50)
    // gives 5 and 0 and is inside.
    const double dx = std::max({r - x, x - (w - r), 0.0}), dy = std::max({r - y, y - (h - r), 0.0});
    return std::clamp(r - std::hypot(dx, dy) + 0.5, 0.0, 1.0);
}

RGBA mix(RGBA a, RGBA b, double t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, 1};
}

std::string roundButton(int s, RGBA fill, const std::function<bool(double, double)>& mark) {
    return draw(s, s, [=](double x, double y) {
        // u and v run from -0.5 to 0.5 with v downwards, so a mark has the same shape at every
        // size.
        const double u = x / s - 0.5, v = y / s - 0.5;
        const double d = std::hypot(u, v);
        if (d > 0.5)
            return RGBA{0, 0, 0, 0};
        // The white rim fades over its last pixel: at size 48, d = 0.49 gives alpha 0.48.
        if (d > 0.42)
            return RGBA{1, 1, 1, std::clamp((0.5 - d) * s, 0.0, 1.0)};
        return mark(u, v) ? RGBA{1, 1, 1, 1} : fill;
    });
}

} // namespace

std::string frame(int w, int h) {
    return draw(w, h, [=](double x, double y) {
        const double outer = roundedInside(x, y, w, h, 24);
        const double inner = roundedInside(x - 8, y - 8, w - 16, h - 16, 18);
        const double t = y / h;
        // Both colours carry the outer alpha, which leaves the corners outside the border
        // transparent.
        return inner > 0.5 ? RGBA{0.97, 0.97, 0.95, outer} : RGBA{0.15 + 0.1 * t, 0.3, 0.65 - 0.2 * t, outer};
    });
}

std::string ad(int w, int h) {
    return draw(w, h, [=](double x, double y) {
        const double t = y / h;
        RGBA c{0.1 + 0.3 * t, 0.55 - 0.2 * t, 0.3, 1};
        const double tx = w * 0.15, ty = h * 0.3, tw = w * 0.7, th = h * 0.5;
        if (x > tx && x < tx + tw && y > ty && y < ty + th) {
            c = {0.05, 0.35, 0.6, 1};
            // The net and edge lines have fixed widths in pixels and do not grow with the picture.
            if (std::abs(x - (tx + tw / 2)) < 2 || x - tx < 3 || tx + tw - x < 3 || y - ty < 3 ||
                ty + th - y < 3)
                c = {1, 1, 1, 1};
        }
        if (std::hypot(x - w * 0.68, y - h * 0.42) < h * 0.04)
            c = {1, 0.55, 0.1, 1};
        if (y > h * 0.08 && y < h * 0.2 && x > w * 0.2 && x < w * 0.8) {
            const double k = roundedInside(x - w * 0.2, y - h * 0.08, w * 0.6, h * 0.12, h * 0.06);
            // k blends the bar over what is already there, which smooths its round ends.
            c = {c.r + (0.98 - c.r) * k, c.g + (0.85 - c.g) * k, c.b + (0.2 - c.b) * k, 1};
        }
        return c;
    });
}

std::string close(int size) {
    return roundButton(size, {0.1, 0.1, 0.1, 0.9}, [](double u, double v) {
        // The two bands follow the diagonals u = v and u = -v; the 0.22 limits cut off their ends.
        return std::abs(u) < 0.22 && std::abs(v) < 0.22 && (std::abs(u - v) < 0.06 || std::abs(u + v) < 0.06);
    });
}

std::string replay(int size) {
    return roundButton(size, {0.15, 0.45, 0.85, 0.95}, [](double u, double v) {
        // The half height shrinks to 0 at the tip, u = 0.2; at the left side it would reach 0.204
        // and is cut at 0.18.
        return u > -0.14 && u < 0.2 && std::abs(v) < (0.2 - u) * 0.6 && std::abs(v) < 0.18;
    });
}

std::string info(int size) {
    return roundButton(size, {0.2, 0.2, 0.2, 0.9}, [](double u, double v) {
        return (std::abs(u) < 0.05 && v > -0.08 && v < 0.24) || std::hypot(u, v + 0.2) < 0.06;
    });
}

std::string pill(int w, int h, RGBA fill) {
    return draw(w, h, [=](double x, double y) {
        const double inside = roundedInside(x, y, w, h, h / 2.0);
        // Three dots around the middle: for 96 x 36 their centres are 16.2 pixels apart and their
        // radius is 4.3.
        for (int i = -1; i <= 1; ++i)
            if (std::hypot(x - (w / 2.0 + i * h * 0.45), y - h / 2.0) < h * 0.12)
                return RGBA{1, 1, 1, inside};
        return RGBA{fill.r, fill.g, fill.b, inside};
    });
}

std::string icon(int size, RGBA fill) {
    return draw(size, size, [=](double x, double y) {
        const double inside = roundedInside(x, y, size, size, size * 0.2);
        if (std::hypot(x - size * 0.5, y - size * 0.5) < size * 0.22)
            return RGBA{1, 1, 1, inside};
        return RGBA{fill.r, fill.g, fill.b, inside};
    });
}

std::string banner(int w, int h, RGBA from, RGBA to) {
    return draw(w, h, [=](double x, double y) {
        const double u = x / w, v = y / h;
        // Runs diagonally, from 0 at the top left to 1 at the bottom right.
        RGBA c = mix(from, to, (u + v) / 2);
        // u is scaled by the aspect so that the disc stays round on a wide banner: at 1024 x 100
        // its radius is about 24 pixels.
        const double aspect = static_cast<double>(w) / h;
        const double dx = (u - 0.8) * aspect, dy = v - 0.45;
        if (dx * dx + dy * dy < 0.06)
            c = {1, 0.97, 0.9, 1};
        if (v > 0.78 && v < 0.86 && u > 0.05 && u < 0.6)
            c = {1, 1, 1, 1};
        return c;
    });
}

} // namespace showcase::art
