// Paddles: the opponent's bat facing the camera (red or coloured rubber) and the player's bat seen
// from behind, slightly see-through so the ball stays visible behind it. The blade centre is the
// image centre, where the renderer puts the paddle body, and the sprite turns about it.
#include <cmath>

#include "Painters.h"
#include "Palette.h"

namespace artgen {
namespace {

// Art is stretched upwards like everything the match camera shows: a real blade is about as tall
// as wide, drawn here 1.29 times taller.
constexpr double kBladeAspect = 1.29;

void emblem(cairo_t* cr, const PaddleStyle& s, double cx, double cy, double rx, double ry) {
    setColour(cr, s.emblemColour);
    switch (s.emblem) {
    case 1: // band across the lower blade
        cairo_rectangle(cr, cx - rx, cy + ry * 0.32, rx * 2, ry * 0.16);
        cairo_fill(cr);
        break;
    case 2:
        starPath(cr, cx, cy - ry * 0.1, rx * 0.42, rx * 0.18);
        cairo_fill(cr);
        break;
    case 3: // bolt
        polygonPath(cr, {{cx + rx * 0.15, cy - ry * 0.55},
                         {cx - rx * 0.3, cy + ry * 0.05},
                         {cx, cy + ry * 0.05},
                         {cx - rx * 0.15, cy + ry * 0.55},
                         {cx + rx * 0.3, cy - ry * 0.08},
                         {cx, cy - ry * 0.08}});
        cairo_fill(cr);
        break;
    case 4: // ring
        cairo_save(cr);
        cairo_translate(cr, cx, cy);
        cairo_scale(cr, rx, ry);
        cairo_arc(cr, 0, 0, 0.5, 0, 2 * kPi);
        cairo_restore(cr);
        cairo_set_line_width(cr, rx * 0.12);
        cairo_stroke(cr);
        break;
    case 5: // chevron
        polygonPath(cr, {{cx - rx * 0.55, cy - ry * 0.1},
                         {cx, cy + ry * 0.35},
                         {cx + rx * 0.55, cy - ry * 0.1},
                         {cx + rx * 0.55, cy + ry * 0.12},
                         {cx, cy + ry * 0.57},
                         {cx - rx * 0.55, cy + ry * 0.12}});
        cairo_fill(cr);
        break;
    case 6: // dots
        for (int k = -1; k <= 1; ++k) {
            cairo_new_sub_path(cr);
            cairo_arc(cr, cx + k * rx * 0.38, cy + ry * 0.35, rx * 0.11, 0, 2 * kPi);
        }
        cairo_fill(cr);
        break;
    case 7: // fin
        polygonPath(cr, {{cx - rx * 0.5, cy + ry * 0.4},
                         {cx + rx * 0.15, cy - ry * 0.5},
                         {cx + rx * 0.5, cy + ry * 0.4}});
        cairo_fill(cr);
        break;
    case 8: // eye
        cairo_save(cr);
        cairo_translate(cr, cx, cy);
        cairo_scale(cr, rx * 0.55, ry * 0.25);
        cairo_arc(cr, 0, 0, 1, 0, 2 * kPi);
        cairo_restore(cr);
        cairo_fill(cr);
        setColour(cr, hex(0x10141c));
        cairo_arc(cr, cx, cy, rx * 0.16, 0, 2 * kPi);
        cairo_fill(cr);
        break;
    default:
        break;
    }
}

void bladePath(cairo_t* cr, double cx, double cy, double rx, double ry) {
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, rx, ry);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 0, 0, 1, 0, 2 * kPi);
    cairo_restore(cr);
}

} // namespace

void paintPaddle(Canvas& c, const ArtFile& f) {
    const bool nearView = f.family == Family::NearPaddle;
    const PaddleStyle& s = kPaddleStyles[f.index];
    cairo_t* cr = c.cr();
    const double cx = c.width() / 2.0, cy = c.height() / 2.0;
    const double rx = c.width() / 2.0 - 3, ry = rx * kBladeAspect;
    const double hw = rx * 0.36; // handle width
    const double handleTop = cy + ry * 0.78, handleEnd = c.height() - 6;

    // Blade (with the rubber's soft sheen) in a group: the near view is faded as a whole.
    cairo_push_group(cr);
    bladePath(cr, cx, cy, rx, ry);
    setColour(cr, s.edge);
    cairo_fill(cr);
    const Rgb rubber = nearView ? s.back : s.front;
    const double inset = nearView ? 3.5 : 2.5;
    bladePath(cr, cx, cy, rx - inset, ry - inset);
    cairo_pattern_t* g =
        cairo_pattern_create_radial(cx - rx * 0.35, cy - ry * 0.4, rx * 0.1, cx, cy, ry * 1.1);
    const Rgb hi = scaled(rubber, 1.35), lo = scaled(rubber, 0.8);
    cairo_pattern_add_color_stop_rgb(g, 0, hi.r, hi.g, hi.b);
    cairo_pattern_add_color_stop_rgb(g, 1, lo.r, lo.g, lo.b);
    cairo_set_source(cr, g);
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(g);
    if (!nearView) {
        cairo_save(cr);
        cairo_clip(cr);
        emblem(cr, s, cx, cy, rx - inset, ry - inset);
        cairo_restore(cr);
    }
    cairo_new_path(cr);

    // Handle: a flared throat over the blade, then the grip.
    setColour(cr, s.flare);
    polygonPath(cr, {{cx - hw * 1.5, handleTop - ry * 0.22},
                     {cx + hw * 1.5, handleTop - ry * 0.22},
                     {cx + hw * 0.55, handleTop + ry * 0.16},
                     {cx - hw * 0.55, handleTop + ry * 0.16}});
    cairo_fill(cr);
    roundedRect(cr, cx - hw / 2, handleTop, hw, handleEnd - handleTop, hw * 0.35);
    setColour(cr, s.handle);
    cairo_fill(cr);
    cairo_rectangle(cr, cx - hw * 0.28, handleTop + 6, hw * 0.16, handleEnd - handleTop - 14);
    setColour(cr, scaled(s.handle, 1.4), 0.8);
    cairo_fill(cr);
    roundedRect(cr, cx - hw / 2, handleEnd - hw * 0.5, hw, hw * 0.5, hw * 0.25);
    setColour(cr, s.flare);
    cairo_fill(cr);

    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, nearView ? 0.82 : 1.0);
}

void paintPaddleShadow(Canvas& c, const ArtFile&) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    cairo_save(cr);
    cairo_translate(cr, w / 2, h / 2);
    cairo_scale(cr, w / 2, h / 2);
    cairo_pattern_t* g = cairo_pattern_create_radial(0, 0, 0, 0, 0, 1);
    cairo_pattern_add_color_stop_rgba(g, 0, 0, 0, 0, 0.5);
    cairo_pattern_add_color_stop_rgba(g, 0.6, 0, 0, 0, 0.4);
    cairo_pattern_add_color_stop_rgba(g, 1, 0, 0, 0, 0);
    cairo_set_source(cr, g);
    cairo_arc(cr, 0, 0, 1, 0, 2 * kPi);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    cairo_restore(cr);
}

} // namespace artgen
