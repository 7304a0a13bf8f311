/*
 * Wraps a cairo image surface and its context, and supplies the colour arithmetic, path builders
 * and paint helpers that the painters share. The path builders only add to cairo's current path,
 * and nothing shows until a fill or stroke follows. That current path is the state the helpers
 * hand on: fillVertical keeps it so that strokeRim can outline the same shape, and strokeRim uses
 * it up. Code that touches pixels directly goes through row(), between flush() and markDirty().
 */
#include "Canvas.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace artgen {

Rgb mix(Rgb a, Rgb b, double t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

Rgb scaled(Rgb c, double f) {
    // From 1 upwards, f moves the channel towards white by f - 1, so 0.5 at 1.3 becomes 0.65 and
    // even a black channel lightens. Below 1 it is a plain multiplication.
    auto ch = [f](double v) { return std::clamp(f >= 1 ? v + (1 - v) * (f - 1) : v * f, 0.0, 1.0); };
    return {ch(c.r), ch(c.g), ch(c.b)};
}

Canvas::Canvas(int width, int height, bool alpha) : width_(width), height_(height), alpha_(alpha) {
    surface_ = cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, width, height);
    if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error("cannot create a " + std::to_string(width) + " x " + std::to_string(height) +
                                 " surface");
    cr_ = cairo_create(surface_);
}

Canvas::~Canvas() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
}

uint32_t* Canvas::row(int y) {
    // The stride is in bytes, so the offset is added to the byte pointer before the cast to
    // pixels.
    return reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(surface_) +
                                       static_cast<size_t>(y) * cairo_image_surface_get_stride(surface_));
}

const uint32_t* Canvas::row(int y) const {
    return const_cast<Canvas*>(this)->row(y);
}

void Canvas::flush() {
    cairo_surface_flush(surface_);
}
void Canvas::markDirty() {
    cairo_surface_mark_dirty(surface_);
}

void setColour(cairo_t* cr, Rgb c, double alpha) {
    cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
}

void fillVertical(cairo_t* cr, double y0, double y1, Rgb top, Rgb bottom, double alpha) {
    cairo_pattern_t* g = cairo_pattern_create_linear(0, y0, 0, y1);
    cairo_pattern_add_color_stop_rgba(g, 0, top.r, top.g, top.b, alpha);
    cairo_pattern_add_color_stop_rgba(g, 1, bottom.r, bottom.g, bottom.b, alpha);
    cairo_set_source(cr, g);
    // The context holds its own reference to the gradient, so it can be released here while still
    // set as the source.
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(g);
}

void strokeRim(cairo_t* cr, double width, Rgb colour, double alpha) {
    cairo_set_line_width(cr, width);
    setColour(cr, colour, alpha);
    cairo_stroke(cr);
}

void fillAndRim(cairo_t* cr, Rgb fill, double fillAlpha, double rimWidth, Rgb rim) {
    setColour(cr, fill, fillAlpha);
    cairo_fill_preserve(cr);
    strokeRim(cr, rimWidth, rim);
}

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    // Capping the radius at half the shorter side makes an oversized one give a pill: h = 20 with
    // r = 12 uses 10.
    r = std::min({r, w / 2, h / 2});
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
    cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
    cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
    cairo_close_path(cr);
}

void polygonPath(cairo_t* cr, const std::vector<Pt>& points) {
    cairo_new_sub_path(cr);
    for (const Pt& p : points)
        cairo_line_to(cr, p.x, p.y);
    cairo_close_path(cr);
}

void starPath(cairo_t* cr, double cx, double cy, double outer, double inner, double rotation) {
    cairo_new_sub_path(cr);
    for (int i = 0; i < 10; ++i) {
        // Ten corners 36 degrees apart, even ones on the outer radius. With y pointing down, -kPi
        // / 2 puts the first point at the top.
        const double a = rotation - kPi / 2 + i * kPi / 5;
        const double r = i % 2 ? inner : outer;
        cairo_line_to(cr, cx + r * std::cos(a), cy + r * std::sin(a));
    }
    cairo_close_path(cr);
}

void gearPath(cairo_t* cr, double cx, double cy, double outer, double inner, int teeth) {
    cairo_new_sub_path(cr);
    // With 10 teeth a step is 36 degrees: the flat top spans 6.48 degrees either side of the
    // tooth's middle and the flanks reach the root at 11.52.
    const double step = 2 * kPi / teeth;
    for (int i = 0; i < teeth; ++i) {
        const double a = i * step - kPi / 2;
        // Each tooth: rise, flat top, fall, flat root.
        const double pts[4][2] = {{a - step * 0.32, inner},
                                  {a - step * 0.18, outer},
                                  {a + step * 0.18, outer},
                                  {a + step * 0.32, inner}};
        for (const auto& p : pts)
            cairo_line_to(cr, cx + p[1] * std::cos(p[0]), cy + p[1] * std::sin(p[0]));
    }
    cairo_close_path(cr);
}

void outlinedText(cairo_t* cr, const char* text, double cx, double cy, double size, Rgb fill, Rgb outline,
                  double outlineWidth, double alpha) {
    cairo_save(cr);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, size);
    cairo_text_extents_t ext;
    cairo_text_extents(cr, text, &ext);
    cairo_new_path(cr);
    cairo_move_to(cr, cx - ext.x_bearing - ext.width / 2, cy - ext.y_bearing - ext.height / 2);
    cairo_text_path(cr, text);
    // Fading text is drawn whole and then faded, so the outline does not show through the fill.
    if (alpha < 1)
        cairo_push_group(cr);
    if (outlineWidth > 0) {
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        // The stroke straddles the glyph edge and the fill then covers its inner half, so double
        // the width leaves outlineWidth showing.
        cairo_set_line_width(cr, outlineWidth * 2);
        setColour(cr, outline);
        cairo_stroke_preserve(cr);
    }
    setColour(cr, fill);
    cairo_fill(cr);
    if (alpha < 1) {
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, alpha);
    }
    cairo_restore(cr);
}

} // namespace artgen
