// The selection screens' and the tournament ladder's art: the locked flag, the flag unlock
// badges, the scrollers' frame and its overlay, the ladder's bracket, the trophy and its
// turning frames, and the tournament selector's arrows.
#include <algorithm>
#include <cmath>

#include "Painters.h"

namespace artgen {

namespace {

// The ladder's flag centres per round (x, then the slots' y), as the menus place the flags.
struct LadderRound {
    double x;
    std::vector<double> y;
};
const LadderRound kLadder[4] = {
    {75, {22, 80, 149, 208, 274, 331, 402, 460}},
    {311, {49, 177, 300, 425}},
    {538, {116, 370}},
    {760, {236}},
};

void padlock(cairo_t* cr, double cx, double cy, double size, bool open) {
    const double bw = size, bh = size * 0.78;
    const double bx = cx - bw / 2, by = cy - bh / 2 + size * 0.18;
    // The shackle.
    cairo_new_sub_path(cr);
    const double r = bw * 0.3;
    const double shift = open ? -bw * 0.28 : 0;
    cairo_arc(cr, cx + shift, by, r, kPi, 2 * kPi);
    strokeRim(cr, size * 0.14, hex(0xd9dde4));
    // The body.
    roundedRect(cr, bx, by, bw, bh, size * 0.12);
    fillVertical(cr, by, by + bh, Rgb{1.0, 0.84, 0.3}, Rgb{0.78, 0.5, 0.06});
    strokeRim(cr, size * 0.05, hex(0x4a3000));
    // The keyhole.
    cairo_new_sub_path(cr);
    cairo_arc(cr, cx, by + bh * 0.42, size * 0.09, 0, 2 * kPi);
    cairo_fill(cr);
    cairo_rectangle(cr, cx - size * 0.035, by + bh * 0.42, size * 0.07, bh * 0.32);
    cairo_fill(cr);
}

void darkPanel(cairo_t* cr, double x, double y, double w, double h, double radius, double alpha) {
    roundedRect(cr, x, y, w, h, radius);
    fillVertical(cr, y, y + h, Rgb{0.05, 0.07, 0.12}, Rgb{0.01, 0.02, 0.05}, alpha);
    strokeRim(cr, 2, hex(0x5a6c8c), 0.9);
}

// A cup with two handles on a stepped base, centred in (w, h); `gold` false draws it unlit.
void cup(cairo_t* cr, double w, double h, bool gold) {
    const Rgb light = gold ? hex(0xfff0a0) : hex(0x8a8f98);
    const Rgb mid = gold ? hex(0xf2b01c) : hex(0x5e636c);
    const Rgb dark = gold ? hex(0x8a5800) : hex(0x33363c);
    const double cx = w / 2;
    auto metal = [&](double x0, double x1) {
        cairo_pattern_t* g = cairo_pattern_create_linear(x0, 0, x1, 0);
        cairo_pattern_add_color_stop_rgb(g, 0, dark.r, dark.g, dark.b);
        cairo_pattern_add_color_stop_rgb(g, 0.35, light.r, light.g, light.b);
        cairo_pattern_add_color_stop_rgb(g, 0.6, mid.r, mid.g, mid.b);
        cairo_pattern_add_color_stop_rgb(g, 1, dark.r, dark.g, dark.b);
        cairo_set_source(cr, g);
        cairo_fill_preserve(cr);
        cairo_pattern_destroy(g);
        strokeRim(cr, 1.5, dark);
    };
    // Handles behind the bowl.
    for (int side : {-1, 1}) {
        cairo_new_sub_path(cr);
        cairo_arc(cr, cx + side * w * 0.34, h * 0.3, w * 0.12, 0, 2 * kPi);
        strokeRim(cr, w * 0.05, mid);
    }
    // The bowl.
    cairo_new_path(cr);
    cairo_move_to(cr, cx - w * 0.36, h * 0.1);
    cairo_line_to(cr, cx + w * 0.36, h * 0.1);
    cairo_curve_to(cr, cx + w * 0.36, h * 0.45, cx + w * 0.2, h * 0.55, cx + w * 0.06, h * 0.58);
    cairo_line_to(cr, cx - w * 0.06, h * 0.58);
    cairo_curve_to(cr, cx - w * 0.2, h * 0.55, cx - w * 0.36, h * 0.45, cx - w * 0.36, h * 0.1);
    cairo_close_path(cr);
    metal(cx - w * 0.36, cx + w * 0.36);
    // The stem and the base.
    cairo_rectangle(cr, cx - w * 0.05, h * 0.58, w * 0.1, h * 0.16);
    metal(cx - w * 0.05, cx + w * 0.05);
    cairo_rectangle(cr, cx - w * 0.26, h * 0.74, w * 0.52, h * 0.08);
    metal(cx - w * 0.26, cx + w * 0.26);
    cairo_rectangle(cr, cx - w * 0.34, h * 0.82, w * 0.68, h * 0.12);
    metal(cx - w * 0.34, cx + w * 0.34);
    // The rim.
    cairo_new_sub_path(cr);
    cairo_save(cr);
    cairo_translate(cr, cx, h * 0.1);
    cairo_scale(cr, w * 0.36, h * 0.025);
    cairo_arc(cr, 0, 0, 1, 0, 2 * kPi);
    cairo_restore(cr);
    setColour(cr, dark);
    cairo_fill(cr);
}

} // namespace

void paintFlagLock(Canvas& c, const ArtFile&) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    roundedRect(cr, 0.5, 0.5, w - 1, h - 1, 4);
    fillAndRim(cr, hex(0x1a1f2a), 0.88, 1, hex(0x7a8498));
    padlock(cr, w / 2, h / 2 - 3, 22, false);
}

void paintUnlockFlag(Canvas& c, const ArtFile& f) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    cairo_new_sub_path(cr);
    cairo_arc(cr, w / 2, h / 2, w / 2 - 1, 0, 2 * kPi);
    setColour(cr, hex(0x14203a));
    cairo_fill(cr);
    drawFlag(cr, f.index, w * 0.12, h * 0.2, w * 0.76, w * 0.38);
    cairo_rectangle(cr, w * 0.12, h * 0.2, w * 0.76, w * 0.38);
    strokeRim(cr, 1, hex(0x000000), 0.5);
    padlock(cr, w / 2, h * 0.72, w * 0.26, true);
}

void paintBlackThing(Canvas& c, const ArtFile&) {
    darkPanel(c.cr(), 1, 1, c.width() - 2, c.height() - 2, 14, 0.92);
}

void paintBlackThingOverlay(Canvas& c, const ArtFile&) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    // Shade fading in at the top and the bottom, so items leave the frame softly.
    for (int edge = 0; edge < 2; ++edge) {
        const double y0 = edge == 0 ? 0 : h * 0.78, y1 = edge == 0 ? h * 0.22 : h;
        cairo_pattern_t* g = cairo_pattern_create_linear(0, y0, 0, y1);
        cairo_pattern_add_color_stop_rgba(g, 0, 0, 0, 0, edge == 0 ? 0.75 : 0);
        cairo_pattern_add_color_stop_rgba(g, 1, 0, 0, 0, edge == 0 ? 0 : 0.75);
        cairo_rectangle(cr, 14, y0, w - 28, y1 - y0);
        cairo_set_source(cr, g);
        cairo_fill(cr);
        cairo_pattern_destroy(g);
    }
    // The selection band across the three scrollers' centre line, and the scrollers' dividers.
    const double mid = (h - 1) / 2;
    for (double y : {mid - 88, mid + 88}) {
        cairo_rectangle(cr, 10, y - 1.5, w - 20, 3);
        setColour(cr, hex(0xffc838), 0.85);
        cairo_fill(cr);
    }
    for (double x : {249.0, w - 249.0}) {
        cairo_rectangle(cr, x - 1, 8, 2, h - 16);
        setColour(cr, hex(0x5a6c8c), 0.7);
        cairo_fill(cr);
    }
    roundedRect(cr, 2, 2, w - 4, h - 4, 13);
    strokeRim(cr, 4, hex(0x2c3852));
}

void paintLadderBackground(Canvas& c, const ArtFile&) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    // The top flag's upper edge is the image's own (its centre is 22 down, its height 45): the
    // panel's edge runs lower, so that flag stands whole over it instead of being cut by it.
    constexpr double panelTop = 14;
    darkPanel(cr, 1, panelTop, w - 2, h - panelTop - 1, 18, 0.82);
    // The lower strip of the match-up, under its labels and the tournament selector's arrows.
    roundedRect(cr, 24, 522, 648, 88, 10);
    setColour(cr, hex(0x000000), 0.45);
    cairo_fill(cr);
    // The bracket: each pair of a round joins into the slot of the next.
    cairo_set_line_width(cr, 4);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    setColour(cr, hex(0xd8e0f0), 0.8);
    for (int r = 0; r < 3; ++r) {
        const LadderRound& from = kLadder[r];
        const LadderRound& to = kLadder[r + 1];
        const double x0 = from.x + 46, x2 = to.x - 46, x1 = (x0 + x2) / 2;
        for (size_t m = 0; m < to.y.size(); ++m) {
            const double a = from.y[2 * m], b = from.y[2 * m + 1];
            cairo_move_to(cr, x0, a);
            cairo_line_to(cr, x1, a);
            cairo_line_to(cr, x1, b);
            cairo_line_to(cr, x0, b);
            cairo_move_to(cr, x1, to.y[m]);
            cairo_line_to(cr, x2, to.y[m]);
        }
    }
    cairo_stroke(cr);
    // Plates under the flags (91 x 45), the champion's in gold: they show beside and below each
    // flag and their tops hide under it, so the top flag's plate, too, lies whole in the image.
    for (int r = 0; r < 4; ++r)
        for (double y : kLadder[r].y) {
            roundedRect(cr, kLadder[r].x - 49, y - 18, 98, 44.5, 6);
            fillAndRim(cr, r == 3 ? hex(0xf2b01c) : hex(0x0a0e18), 1, 2, hex(0x8a9ab8));
        }
    // A glow on the trophy's place.
    cairo_pattern_t* glow = cairo_pattern_create_radial(880, 233, 10, 880, 233, 120);
    cairo_pattern_add_color_stop_rgba(glow, 0, 1, 0.85, 0.4, 0.35);
    cairo_pattern_add_color_stop_rgba(glow, 1, 1, 0.85, 0.4, 0);
    cairo_set_source(cr, glow);
    cairo_arc(cr, 880, 233, 120, 0, 2 * kPi);
    cairo_fill(cr);
    cairo_pattern_destroy(glow);
}

void paintTrophy(Canvas& c, const ArtFile& f) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    const bool lit = f.family == Family::Trophy;
    cup(cr, w, h, lit);
    if (!lit || f.frame == 0)
        return;
    // A sheen sweeps across the cup over frames 1 to 14, clipped to the metal.
    cairo_push_group(cr);
    const double t = (f.frame - 1) / 13.0;
    const double x = -w * 0.4 + t * w * 1.6;
    cairo_pattern_t* g = cairo_pattern_create_linear(x - 22, 0, x + 22, h * 0.3);
    cairo_pattern_add_color_stop_rgba(g, 0, 1, 1, 1, 0);
    cairo_pattern_add_color_stop_rgba(g, 0.5, 1, 1, 1, 0.85);
    cairo_pattern_add_color_stop_rgba(g, 1, 1, 1, 1, 0);
    cairo_set_source(cr, g);
    cairo_paint(cr);
    cairo_pattern_destroy(g);
    cairo_pattern_t* sheen = cairo_pop_group(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_ATOP);
    cairo_set_source(cr, sheen);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_pattern_destroy(sheen);
    // A sparkle that follows the sheen.
    setColour(cr, hex(0xffffff), 0.9);
    starPath(cr, std::clamp(x, w * 0.2, w * 0.8), h * 0.2, 9, 2.2);
    cairo_fill(cr);
}

void paintSelectorArrow(Canvas& c, const ArtFile& f) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    iconButtonBackground(cr, w, h);
    const double tip = f.index == 0 ? w * 0.28 : w * 0.72, back = f.index == 0 ? w * 0.66 : w * 0.34;
    polygonPath(cr, {{tip, h / 2}, {back, h * 0.26}, {back, h * 0.74}});
    setColour(cr, hex(0xe8eef8));
    cairo_fill(cr);
}

} // namespace artgen
