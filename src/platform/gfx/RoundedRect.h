#pragma once
// A rounded rectangle as a cairo path: the one shape both the graphics layer (the message box)
// and the view layer (panels, buttons, tracks) draw. The radius is kept within half the shorter
// side, so half of it makes a pill or a circle.
typedef struct _cairo cairo_t;

namespace plat {

// Adds the outline as a new closed sub-path of `cr`; filling or stroking is the caller's.
void addRoundedRect(cairo_t* cr, double x, double y, double width, double height, double radius);

} // namespace plat
