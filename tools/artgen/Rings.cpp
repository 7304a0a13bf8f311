// Bonus rings on the upright arcade half. The ring's outer edge is the ring's hit radius as the
// match camera shows it there, so what the player aims at is what the referee tests. Layer images:
// the waiting ring and its burst (frames 0-5), the glow that pulses over it (steps 0-3, brightest
// first), the white flash of a hit and the points that rise from it.
#include <algorithm>
#include <cmath>
#include <string>

#include "Camera.h"
#include "Painters.h"

namespace artgen {
namespace {

constexpr uint32_t kColours[3] = {0xe8262e, 0x2ec84a, 0xffd21a};

// Points per inch on the upright half where the rings appear, across and up.
Pt ringScale() {
    const Camera cam = Camera::landscape();
    const ScreenPoint c = cam.project(kRingReference);
    const ScreenPoint right = cam.project({kRingReference.x + 1, kRingReference.y, kRingReference.z});
    const ScreenPoint up = cam.project({kRingReference.x, kRingReference.y, kRingReference.z + 1});
    return {std::abs(right.x - c.x), std::abs(c.y - up.y)};
}

void ellipse(cairo_t* cr, double cx, double cy, double rx, double ry) {
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, rx, ry);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 0, 0, 1, 0, 2 * kPi);
    cairo_restore(cr);
}

// An elliptical band between the outer radii (rx, ry) and the same shrunk by `width` points.
void band(cairo_t* cr, double cx, double cy, double rx, double ry, double width) {
    ellipse(cr, cx, cy, rx, ry);
    ellipse(cr, cx, cy, rx - width, ry - width * ry / rx);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
}

} // namespace

void paintRing(Canvas& c, const ArtFile& f) {
    cairo_t* cr = c.cr();
    const Pt k = ringScale();
    const double cx = c.width() / 2.0, cy = c.height() / 2.0;
    const double rx = kRingRadius[f.index] * k.x, ry = kRingRadius[f.index] * k.y;
    const double t = rx * 0.24; // band width
    const Rgb colour = hex(kColours[f.index]);
    if (f.family == Family::RingGlow) {
        // Brighter and wider for the lower steps; drawn over the ring, widening it outwards.
        const double grow = (4 - f.frame) * rx * 0.05;
        band(cr, cx, cy, rx + grow, ry + grow * ry / rx, t * 0.6 + grow);
        // Opaque: the renderer blends sprites with their alpha once more, so faint glows would darken.
        setColour(cr, mix(colour, hex(0xffffff), 0.55 - f.frame * 0.15));
        cairo_fill(cr);
        return;
    }
    if (f.frame == 0) {
        band(cr, cx, cy, rx, ry, t);
        setColour(cr, colour);
        cairo_fill(cr);
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
        cairo_set_line_width(cr, 1.5);
        ellipse(cr, cx, cy, rx - 0.75, ry - 0.75);
        setColour(cr, scaled(colour, 0.5));
        cairo_stroke(cr);
        ellipse(cr, cx, cy, rx - t * 0.5, ry - t * 0.5 * ry / rx);
        setColour(cr, hex(0xffffff), 0.85);
        cairo_set_line_width(cr, 2);
        cairo_stroke(cr);
        // A small bull's-eye marks the centre.
        ellipse(cr, cx, cy, rx * 0.16, ry * 0.16);
        setColour(cr, colour, 0.9);
        cairo_fill(cr);
        return;
    }
    // Burst: the band grows, breaks into eight pieces and fades.
    const double grow = 1 + 0.05 * f.frame;
    const double gap = 0.06 * f.frame; // fraction of each piece that is missing
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    for (int i = 0; i < 8; ++i) {
        const double a0 = i * kPi / 4 + gap * kPi / 8, a1 = (i + 1) * kPi / 4 - gap * kPi / 8;
        const double ro = grow, ri = grow - t / rx * (1 - 0.12 * f.frame);
        cairo_new_sub_path(cr);
        for (double a = a0; a <= a1 + 1e-9; a += (a1 - a0) / 8)
            cairo_line_to(cr, rx * ro * std::cos(a), ry * ro * std::sin(a));
        for (double a = a1; a >= a0 - 1e-9; a -= (a1 - a0) / 8)
            cairo_line_to(cr, rx * ri * std::cos(a), ry * ri * std::sin(a));
        cairo_close_path(cr);
    }
    cairo_restore(cr);
    setColour(cr, mix(colour, hex(0xffffff), 0.1 * f.frame), 1 - 0.15 * f.frame);
    cairo_fill(cr);
}

void paintScorePop(Canvas& c, const ArtFile& f) {
    static constexpr uint32_t kText[3] = {0xff5a5a, 0x6af07a, 0xffe04a};
    const double size = 30 * (1 + 0.04 * f.frame);
    outlinedText(c.cr(), kRingScores[f.index], c.width() / 2.0, c.height() / 2.0, size, hex(kText[f.index]),
                 hex(0x101010), 2.5, 1 - 0.16 * f.frame);
}

void paintRingFlash(Canvas& c, const ArtFile& f) {
    cairo_t* cr = c.cr();
    const Pt k = ringScale();
    const double rx0 = kRingRadius[0] * k.x, ry0 = kRingRadius[0] * k.y;
    const double frac = 0.4 + 0.25 * (f.frame - 1);
    const double width = 7 - f.frame;
    cairo_set_line_width(cr, width);
    ellipse(cr, c.width() / 2.0, c.height() / 2.0, rx0 * frac, ry0 * frac);
    setColour(cr, hex(0xffffff), 0.95 - 0.15 * (f.frame - 1));
    cairo_stroke(cr);
}

} // namespace artgen
