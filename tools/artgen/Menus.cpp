// The menus' art: buttons, arrows, the panels the screens stand on, and the title animation's
// ball and paddle frames.
#include <cmath>

#include "Painters.h"

namespace artgen {

namespace {

// An orange ball with a highlight, filling the ellipse (x, y, w, h).
void ball(cairo_t* cr, double x, double y, double w, double h) {
    cairo_save(cr);
    cairo_translate(cr, x + w / 2, y + h / 2);
    cairo_scale(cr, w / 2, h / 2);
    cairo_arc(cr, 0, 0, 1, 0, 2 * kPi);
    cairo_pattern_t* g = cairo_pattern_create_radial(-0.35, -0.4, 0.05, 0, 0, 1);
    cairo_pattern_add_color_stop_rgb(g, 0, 1.0, 0.86, 0.62);
    cairo_pattern_add_color_stop_rgb(g, 0.45, 1.0, 0.55, 0.12);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.72, 0.28, 0.02);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    cairo_restore(cr);
}

} // namespace

void paintTextButton(Canvas& c, const ArtFile&) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    // A light face, so the black titles read; a dark rim lifts it off the panel.
    roundedRect(cr, 2, 3, w - 4, h - 5, h * 0.3);
    setColour(cr, hex(0x000000), 0.45);
    cairo_fill(cr);
    roundedRect(cr, 2, 1, w - 4, h - 5, h * 0.3);
    fillVertical(cr, 0, h, hex(0xfff6d8), hex(0xf0b838));
    strokeRim(cr, 2.5, hex(0x6a4a08));
    // The gloss of the upper half.
    roundedRect(cr, 8, 5, w - 16, h * 0.38, h * 0.18);
    setColour(cr, hex(0xffffff), 0.35);
    cairo_fill(cr);
}

void paintIconButton(Canvas& c, const ArtFile& f) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    iconButtonBackground(cr, w, h);
    if (f.index == 0) {
        outlinedText(cr, "?", w / 2, h / 2, 40, hex(0xe8eef8), hex(0x0d2a5c), 1.5);
        return;
    }
    // More games: four tiles.
    for (int i = 0; i < 4; ++i) {
        roundedRect(cr, w / 2 - 22 + (i % 2) * 24, h / 2 - 22 + (i / 2) * 24, 20, 20, 4);
        setColour(cr, i == 3 ? hex(0xffb030) : hex(0xe8eef8));
        cairo_fill(cr);
    }
}

void paintArrow(Canvas& c, const ArtFile& f) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    std::vector<Pt> points;
    if (f.family == Family::Arrow) {
        const double tip = f.index == 0 ? 6 : w - 6, back = f.index == 0 ? w - 8 : 8;
        points = {{tip, h / 2}, {back, 6}, {back, h - 6}};
    } else {
        const double tip = f.index == 0 ? 4 : h - 4, back = f.index == 0 ? h - 5 : 5;
        points = {{w / 2, tip}, {w - 3, back}, {3, back}};
    }
    polygonPath(cr, points);
    setColour(cr, hex(0xffd040));
    cairo_fill_preserve(cr);
    cairo_set_line_width(cr, 2);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    setColour(cr, hex(0x3a2800));
    cairo_stroke(cr);
}

// The panel's outline. Its corners are tight enough that the main menu's news strip (panel y
// 423 to 449, drawn over the placard) stays clear of their curve.
constexpr double kPlacardRadius = 16;
constexpr double kPlacardRim = 4;
constexpr Rgb kPlacardRimColour = hex(0xc8d8f0);
// The small placard's mask is placed over the strip at this panel height.
constexpr double kPlacardMaskTop = 423;

void placardOutline(cairo_t* cr, double w, double h, double dy) {
    roundedRect(cr, 3, 3 + dy, w - 6, h - 6, kPlacardRadius);
}

void paintPlacard(Canvas& c, const ArtFile&) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    // Opaque: nothing of the title behind (its paddle flies there) may show through.
    placardOutline(cr, w, h, 0);
    fillVertical(cr, 0, h, hex(0x163a78), hex(0x081a3c), 1.0);
    strokeRim(cr, kPlacardRim, kPlacardRimColour);
    // The header band the title stands on.
    roundedRect(cr, 12, 8, w - 24, 34, 12);
    setColour(cr, hex(0x000000), 0.35);
    cairo_fill(cr);
}

void paintPlacardMask(Canvas& c, const ArtFile&) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    const double placardHeight = kPlacardSmSize.height;
    // Shades the bottom of the news strip into the panel, inside its outline, and draws the rim
    // again over the strip's ends, so the strip sits within the border.
    cairo_save(cr);
    placardOutline(cr, w, placardHeight, -kPlacardMaskTop);
    cairo_clip(cr);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 0, h);
    cairo_pattern_add_color_stop_rgba(g, 0, 0, 0, 0, 0);
    cairo_pattern_add_color_stop_rgba(g, 1, 0.03, 0.1, 0.24, 0.8);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    cairo_restore(cr);
    placardOutline(cr, w, placardHeight, -kPlacardMaskTop);
    strokeRim(cr, kPlacardRim, kPlacardRimColour);
}

void paintShadow(Canvas& c, const ArtFile&) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    cairo_save(cr);
    cairo_translate(cr, w / 2, h / 2);
    cairo_scale(cr, w / 2, h / 2);
    cairo_arc(cr, 0, 0, 1, 0, 2 * kPi);
    cairo_pattern_t* g = cairo_pattern_create_radial(0, 0, 0, 0, 0, 1);
    cairo_pattern_add_color_stop_rgba(g, 0, 0, 0, 0, 0.5);
    cairo_pattern_add_color_stop_rgba(g, 1, 0, 0, 0, 0);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    cairo_restore(cr);
}

void paintTitleBall(Canvas& c, const ArtFile& f) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    ball(cr, 1, 1, w - 2, h - 2);
    if (f.frame != 0)
        return;
    // Frame 0 stays on screen as the game's logo.
    outlinedText(cr, "PING", w / 2, h * 0.40, 86, hex(0xffffff), hex(0x0d1b3e), 5);
    outlinedText(cr, "PONG", w / 2, h * 0.62, 86, hex(0xffffff), hex(0x0d1b3e), 5);
}

void paintTitlePaddle(Canvas& c, const ArtFile& f) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    // The paddle swings from edge-on (frame 0) to facing the ball (frame 10): the blade widens
    // and tilts back.
    const double t = f.frame / 10.0;
    const double tilt = -0.5 + 0.35 * t;
    const double bladeR = std::min(w, h) * 0.48;
    cairo_save(cr);
    cairo_translate(cr, w / 2, h * 0.42);
    cairo_rotate(cr, tilt);
    cairo_save(cr);
    cairo_scale(cr, std::max(0.15, std::min(1.0, w / h)), 1.0);
    cairo_arc(cr, 0, 0, std::min(bladeR, h * 0.38), 0, 2 * kPi);
    cairo_restore(cr);
    fillAndRim(cr, hex(0xc8202a), 1, 2, hex(0x4a0a0a));
    roundedRect(cr, -w * 0.07, h * 0.30, w * 0.14, h * 0.26, 3);
    setColour(cr, hex(0xd9b27c));
    cairo_fill(cr);
    cairo_restore(cr);
}

} // namespace artgen
