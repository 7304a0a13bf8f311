#pragma once
// Shapes kept inside a rounded rectangle. The canvas clips to rectangles only; a rounded
// rectangle is convex, so what a convex shape keeps inside it is again a convex polygon, which
// the canvas fills as it is.
#include <vector>

#include "platform/gfx/Geometry.h"

namespace ads {

// The outline of `rect` with its corners rounded by `radius` (clamped to half the shorter side),
// clockwise on screen, each corner a polyline fine enough that no point strays a tenth of a
// point from the true curve.
std::vector<plat::Point> roundedRectOutline(const plat::Rect& rect, double radius);

// The part of the convex polygon `shape` inside the convex polygon `clip` (clockwise on screen);
// empty when they do not overlap.
std::vector<plat::Point> clipConvexPolygon(const std::vector<plat::Point>& shape,
                                           const std::vector<plat::Point>& clip);

} // namespace ads
