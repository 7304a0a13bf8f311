// The sibling game's full-screen invitation with its two buttons, and the more-games list's buy
// button and icons. The panel leaves its top band (header at y 42), the band at y 610 (the sub
// header) and the buttons' row at y 685 plain, so the labels the game lays over them read.
#include <cmath>

#include "Painters.h"

namespace artgen {

namespace {

// Zub, the sibling game's round green creature, centred at (cx, cy) with radius r.
void zub(cairo_t* cr, double cx, double cy, double r) {
    // Body with a soft highlight.
    cairo_arc(cr, cx, cy, r, 0, 2 * kPi);
    cairo_pattern_t* g = cairo_pattern_create_radial(cx - r * 0.35, cy - r * 0.4, r * 0.1, cx, cy, r);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.75, 1.0, 0.55);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.12, 0.55, 0.15);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    // Two antennae.
    cairo_set_line_width(cr, r * 0.08);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    setColour(cr, hex(0x1e7a22));
    for (int side : {-1, 1}) {
        cairo_move_to(cr, cx + side * r * 0.35, cy - r * 0.85);
        cairo_line_to(cr, cx + side * r * 0.6, cy - r * 1.35);
        cairo_stroke(cr);
        cairo_arc(cr, cx + side * r * 0.6, cy - r * 1.35, r * 0.12, 0, 2 * kPi);
        setColour(cr, hex(0xffd23c));
        cairo_fill(cr);
        setColour(cr, hex(0x1e7a22));
    }
    // Eyes and a smile.
    for (int side : {-1, 1}) {
        cairo_arc(cr, cx + side * r * 0.33, cy - r * 0.2, r * 0.22, 0, 2 * kPi);
        setColour(cr, hex(0xffffff));
        cairo_fill(cr);
        cairo_arc(cr, cx + side * r * 0.28, cy - r * 0.16, r * 0.1, 0, 2 * kPi);
        setColour(cr, hex(0x101010));
        cairo_fill(cr);
    }
    cairo_set_line_width(cr, r * 0.07);
    cairo_arc(cr, cx, cy + r * 0.15, r * 0.45, 0.15 * kPi, 0.85 * kPi);
    setColour(cr, hex(0x0b3d0e));
    cairo_stroke(cr);
}

// A rounded face with a rim, filling most of the canvas; its corners stay transparent.
void roundedFace(cairo_t* cr, double w, double h, double radius, Rgb top, Rgb bottom, Rgb rim) {
    roundedRect(cr, 2, 2, w - 4, h - 4, radius);
    fillVertical(cr, 0, h, top, bottom);
    strokeRim(cr, 2.5, rim);
    roundedRect(cr, 7, 5, w - 14, h * 0.36, radius * 0.6);
    setColour(cr, hex(0xffffff), 0.3);
    cairo_fill(cr);
}

} // namespace

void paintSiblingPanel(Canvas& c, const ArtFile&) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    cairo_rectangle(cr, 0, 0, w, h);
    fillVertical(cr, 0, h, hex(0x2a1450), hex(0x0c0620));
    cairo_new_path(cr);
    // Stars of the night sky.
    Rng rng(23);
    for (int i = 0; i < 140; ++i) {
        const double x = rng.next() * w, y = rng.next() * h, s = 0.6 + rng.next() * 1.6;
        cairo_arc(cr, x, y, s, 0, 2 * kPi);
        setColour(cr, hex(0xffffff), 0.35 + rng.next() * 0.5);
        cairo_fill(cr);
    }
    // Dark bands under the header, the sub header and the buttons.
    for (double y : {20.0, 592.0, 645.0}) {
        cairo_rectangle(cr, 0, y, w, y == 645.0 ? 80 : 44);
        setColour(cr, hex(0x000000), 0.45);
        cairo_fill(cr);
    }
    // A planet for Zub to stand on, Zub, and the game's name.
    cairo_arc(cr, w / 2, h + 380, 620, 0, 2 * kPi);
    setColour(cr, hex(0x5b3c8c));
    cairo_fill(cr);
    zub(cr, w / 2, 330, 150);
    outlinedText(cr, "ZUB", w / 2, 530, 96, hex(0xffd23c), hex(0x5a2a00), 5);
    // The reward, as a small green table at the side, numbered as the tables' cards number it.
    cairo_save(cr);
    cairo_translate(cr, 830, 430);
    polygonPath(cr, {{-90, 0}, {90, 0}, {120, 70}, {-120, 70}});
    fillAndRim(cr, hex(0x1f8a4c), 1, 3, hex(0xffffff));
    cairo_move_to(cr, -105, 35);
    cairo_line_to(cr, 105, 35);
    cairo_stroke(cr);
    outlinedText(cr, itemNumber(kSiblingRewardTable).c_str(), 0, -40, 44, hex(0xffffff), hex(0x0c0620), 3);
    cairo_restore(cr);
}

void paintSiblingButton(Canvas& c, const ArtFile& f) {
    const bool yes = f.index == 1;
    roundedFace(c.cr(), c.width(), c.height(), c.height() * 0.3, yes ? hex(0xd6ffb8) : hex(0xf2f2f2),
                yes ? hex(0x4cb82e) : hex(0xa8a8a8), yes ? hex(0x1f5c10) : hex(0x505050));
}

void paintMoreGamesButton(Canvas& c, const ArtFile&) {
    // A dark face: the title on it is white.
    roundedFace(c.cr(), c.width(), c.height(), c.height() * 0.35, hex(0x3aa0ff), hex(0x0a4c9c),
                hex(0x06264e));
}

void paintMoreGamesIcon(Canvas& c, const ArtFile& f) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    const Rgb tops[] = {hex(0x9a9a9a), hex(0x5b3c8c), hex(0x7ad35a), hex(0x3a3f8f), hex(0x58c8f0)};
    const Rgb bottoms[] = {hex(0x4a4a4a), hex(0x1c0c38), hex(0x2e7a1c), hex(0x141838), hex(0x1a6a9c)};
    const int i = f.index % 5;
    roundedRect(cr, 1, 1, w - 2, h - 2, 16);
    fillVertical(cr, 0, h, tops[i], bottoms[i]);
    cairo_new_path(cr);
    const double cx = w / 2, cy = h / 2;
    switch (i) {
    case 0: // no icon of its own
        outlinedText(cr, "?", cx, cy, 48, hex(0xffffff), hex(0x303030), 2);
        break;
    case 1:
        zub(cr, cx, cy + 8, 24);
        break;
    case 2: // a hole, its flag and a ball
        cairo_save(cr);
        cairo_translate(cr, cx, cy + 18);
        cairo_scale(cr, 1, 0.35);
        cairo_arc(cr, 0, 0, 14, 0, 2 * kPi);
        cairo_restore(cr);
        setColour(cr, hex(0x102a08));
        cairo_fill(cr);
        cairo_rectangle(cr, cx - 1, cy - 26, 3, 44);
        setColour(cr, hex(0xffffff));
        cairo_fill(cr);
        polygonPath(cr, {{cx + 2, cy - 26}, {cx + 26, cy - 18}, {cx + 2, cy - 10}});
        setColour(cr, hex(0xe8283c));
        cairo_fill(cr);
        cairo_arc(cr, cx - 20, cy + 20, 6, 0, 2 * kPi);
        setColour(cr, hex(0xffffff));
        cairo_fill(cr);
        break;
    case 3: // a pin and a ball
        cairo_save(cr);
        cairo_translate(cr, cx + 12, cy);
        cairo_scale(cr, 0.45, 1);
        cairo_arc(cr, 0, -12, 14, 0, 2 * kPi);
        cairo_arc(cr, 0, 14, 22, 0, 2 * kPi);
        cairo_restore(cr);
        setColour(cr, hex(0xffffff));
        cairo_fill(cr);
        cairo_rectangle(cr, cx + 6, cy - 4, 12, 4);
        setColour(cr, hex(0xe8283c));
        cairo_fill(cr);
        cairo_arc(cr, cx - 14, cy + 16, 16, 0, 2 * kPi);
        setColour(cr, hex(0x101010));
        cairo_fill(cr);
        break;
    default: // a mallet and a puck on the ice
        cairo_save(cr);
        cairo_translate(cr, cx - 8, cy + 14);
        cairo_scale(cr, 1, 0.4);
        cairo_arc(cr, 0, 0, 16, 0, 2 * kPi);
        cairo_restore(cr);
        setColour(cr, hex(0x101010));
        cairo_fill(cr);
        cairo_arc(cr, cx + 14, cy - 10, 18, 0, 2 * kPi);
        setColour(cr, hex(0xe8283c));
        cairo_fill(cr);
        cairo_arc(cr, cx + 14, cy - 10, 8, 0, 2 * kPi);
        setColour(cr, hex(0xffb0b8));
        cairo_fill(cr);
        break;
    }
    roundedRect(cr, 1, 1, w - 2, h - 2, 16);
    strokeRim(cr, 2, hex(0xffffff), 0.8);
}

} // namespace artgen
