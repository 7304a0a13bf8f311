/*
 * Builds a closed outline from four quarter arcs, whose ends cairo joins with the straight sides.
 */
#include "platform/gfx/RoundedRect.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

namespace plat {

void addRoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    r = std::clamp(r, 0.0, std::min(w, h) / 2);
    // Without this, a line would join any current point to the first arc.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

} // namespace plat
