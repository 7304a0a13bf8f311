// Balls: lit spheres rendered per pixel (4 x 4 samples each) with a marking fixed on the ball, so
// the six frames of a design show it turning a sixth of a revolution each.
#include <algorithm>
#include <cmath>

#include "Painters.h"
#include "Palette.h"

namespace artgen {
namespace {

struct V3 {
    double x, y, z;
};
double dot3(V3 a, V3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
V3 unit(V3 v) {
    const double m = std::sqrt(dot3(v, v));
    return {v.x / m, v.y / m, v.z / m};
}

const V3 kMarkAxis = unit({0.35, 0.9, 0.25});
const V3 kLight = unit({-0.45, 0.55, 0.7});
const V3 kHalf = unit({-0.45, 0.55, 1.7});

// Whether a point of the unit sphere (in the ball's own frame) carries the marking.
bool marked(int pattern, V3 m) {
    const double a = dot3(m, kMarkAxis);
    switch (pattern) {
    case 0:
        return std::abs(a) < 0.3;
    case 1: {
        const V3 d = unit({0.2, 0.6, 0.77});
        return std::abs(dot3(m, d)) > 0.86;
    }
    case 2:
        return a > 0;
    case 3:
        return std::abs(a) < 0.12 || std::abs(a - 0.62) < 0.1 || std::abs(a + 0.62) < 0.1;
    case 4: {
        for (int i = 0; i < 8; ++i) {
            const V3 d = unit({i & 1 ? 1.0 : -1.0, i & 2 ? 1.0 : -1.0, i & 4 ? 1.0 : -1.0});
            if (dot3(m, d) > 0.93)
                return true;
        }
        return false;
    }
    case 5:
        return std::abs(a) < 0.08 || dot3(m, unit({1, -0.2, 0.1})) > 0.94;
    default:
        return false;
    }
}

// Draws the ball centred in the canvas with radius r, turned by `angle` about the screen's
// horizontal axis (topspin), at the given opacity.
void renderSphere(Canvas& c, const BallStyle& style, double r, double angle, double opacity) {
    c.flush();
    const double cx = c.width() / 2.0, cy = c.height() / 2.0;
    const double ca = std::cos(angle), sa = std::sin(angle);
    constexpr int kSamples = 4;
    for (int py = 0; py < c.height(); ++py) {
        uint32_t* row = c.row(py);
        for (int px = 0; px < c.width(); ++px) {
            double R = 0, G = 0, B = 0, A = 0;
            for (int sy = 0; sy < kSamples; ++sy)
                for (int sx = 0; sx < kSamples; ++sx) {
                    const double nx = (px + (sx + 0.5) / kSamples - cx) / r;
                    const double ny = -(py + (sy + 0.5) / kSamples - cy) / r;
                    const double d2 = nx * nx + ny * ny;
                    if (d2 > 1)
                        continue;
                    const V3 n{nx, ny, std::sqrt(1 - d2)};
                    const V3 m{n.x, n.y * ca + n.z * sa, -n.y * sa + n.z * ca};
                    const Rgb base = marked(style.pattern, m) ? style.mark : style.base;
                    const double diffuse = std::max(0.0, dot3(n, kLight));
                    const double light = 0.38 + 0.72 * diffuse;
                    const double spec = 0.5 * std::pow(std::max(0.0, dot3(n, kHalf)), 40);
                    R += std::min(1.0, base.r * light + spec);
                    G += std::min(1.0, base.g * light + spec);
                    B += std::min(1.0, base.b * light + spec);
                    A += 1;
                }
            const double n = kSamples * kSamples;
            const double a = A / n * opacity;
            auto byte = [](double v) {
                return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
            };
            // Premultiplied: the colour sums are already weighted by coverage.
            row[px] = byte(a) << 24 | byte(R / n * opacity) << 16 | byte(G / n * opacity) << 8 |
                      byte(B / n * opacity);
        }
    }
    c.markDirty();
}

} // namespace

void paintBall(Canvas& c, const ArtFile& f) {
    switch (f.family) {
    case Family::BallFrame:
        renderSphere(c, kBallStyles[f.index], c.width() / 2.0 - 0.5, f.frame * 2 * kPi / kBallFrames, 1);
        break;
    case Family::Ball:
        renderSphere(c, kBallStyles[0], c.width() / 2.0 - 0.5, 0, 1);
        break;
    case Family::BallTrans:
        renderSphere(c, kBallStyles[0], c.width() / 2.0 - 0.5, 0, 0.5);
        break;
    default: { // a life in the arcade HUD: outlined so it reads over any floor
        cairo_t* cr = c.cr();
        cairo_arc(cr, c.width() / 2.0, c.height() / 2.0, c.width() / 2.0 - 0.75, 0, 2 * kPi);
        setColour(cr, hex(0x000000), 0.8);
        cairo_fill(cr);
        Canvas ball(c.width(), c.height(), true);
        renderSphere(ball, kBallStyles[0], c.width() / 2.0 - 2.2, 0.6, 1);
        cairo_set_source_surface(cr, cairo_get_target(ball.cr()), 0, 0);
        cairo_paint(cr);
        break;
    }
    }
}

void paintBallShadow(Canvas& c, const ArtFile&) {
    cairo_t* cr = c.cr();
    cairo_save(cr);
    cairo_translate(cr, c.width() / 2.0, c.height() / 2.0);
    cairo_scale(cr, c.width() / 2.0, c.height() / 2.0);
    cairo_pattern_t* g = cairo_pattern_create_radial(0, 0, 0, 0, 0, 1);
    cairo_pattern_add_color_stop_rgba(g, 0, 0, 0, 0, 0.6);
    cairo_pattern_add_color_stop_rgba(g, 0.55, 0, 0, 0, 0.45);
    cairo_pattern_add_color_stop_rgba(g, 1, 0, 0, 0, 0);
    cairo_set_source(cr, g);
    cairo_arc(cr, 0, 0, 1, 0, 2 * kPi);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    cairo_restore(cr);
}

} // namespace artgen
