/*
 * Builds a rounded rectangle as a polygon and cuts convex shapes down to it. `roundedRectOutline`
 * yields the points clockwise on screen, the winding `clipConvexPolygon` needs to tell inside from
 * outside. The clipper takes one clip edge at a time, and what survives an edge is the input for
 * the next.
 */
#include "ads/view/RZRoundedClip.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ads {

std::vector<plat::Point> roundedRectOutline(const plat::Rect& rect, double radius) {
    const double x = rect.minX(), y = rect.minY(), w = rect.width(), h = rect.height();
    // The inner maximum keeps the upper bound from going negative for a rectangle of negative
    // size, since `std::clamp` needs ordered bounds. A negative radius gives square corners.
    const double r = std::clamp(radius, 0.0, std::max(0.0, std::min(w, h) / 2));
    if (r <= 0)
        return {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
    // A chord of angle a strays r (1 - cos(a / 2)) from the arc; keep that under 0.1 point.
    const double step = 2 * std::acos(std::max(0.0, 1 - 0.1 / r));
    // Radius 10 gives a step of about 0.283 radians; a quarter turn holds 5.55 of them, so 6
    // segments per corner and 28 points in all.
    const int segments = std::clamp(static_cast<int>(std::ceil(std::numbers::pi / 2 / step)), 2, 64);
    struct Corner {
        double cx, cy, from;
    };
    const double pi = std::numbers::pi;
    // y grows downwards: increasing angles go clockwise on screen.
    const Corner corners[] = {{x + r, y + r, pi},
                              {x + w - r, y + r, 1.5 * pi},
                              {x + w - r, y + h - r, 0},
                              {x + r, y + h - r, 0.5 * pi}};
    std::vector<plat::Point> out;
    out.reserve(4 * (segments + 1));
    for (const Corner& c : corners)
        for (int i = 0; i <= segments; ++i) {
            // Both ends of the arc are included, so the straight sides come from joining one
            // corner's last point to the next corner's first.
            const double a = c.from + pi / 2 * i / segments;
            out.push_back({c.cx + r * std::cos(a), c.cy + r * std::sin(a)});
        }
    return out;
}

std::vector<plat::Point> clipConvexPolygon(const std::vector<plat::Point>& shape,
                                           const std::vector<plat::Point>& clip) {
    std::vector<plat::Point> out = shape, in;
    const size_t n = clip.size();
    for (size_t e = 0; e < n && !out.empty(); ++e) {
        const plat::Point a = clip[e], b = clip[(e + 1) % n];
        const double ex = b.x - a.x, ey = b.y - a.y;
        // A repeated clip point makes an edge without direction, which could cut nothing.
        if (ex == 0 && ey == 0)
            continue;
        // Clockwise on screen (y down): inside is where the cross product is not negative.
        auto side = [&](const plat::Point& p) { return ex * (p.y - a.y) - ey * (p.x - a.x); };
        // The last edge's result becomes the input, and the old input's storage is reused for
        // output.
        in.swap(out);
        out.clear();
        for (size_t i = 0; i < in.size(); ++i) {
            const plat::Point p = in[i], q = in[(i + 1) % in.size()];
            const double sp = side(p), sq = side(q);
            if (sp >= 0)
                out.push_back(p);
            // The edge from p to q crosses the clip line. The signs differ, so the divisor cannot
            // be zero: with `sp` 3 and `sq` -1, `t` is 0.75. Adding the crossing after p keeps the
            // winding.
            if ((sp >= 0) != (sq >= 0)) {
                const double t = sp / (sp - sq);
                out.push_back({p.x + (q.x - p.x) * t, p.y + (q.y - p.y) * t});
            }
        }
    }
    // Fewer than three points enclose no area, so callers get either a polygon or nothing.
    if (out.size() < 3)
        out.clear();
    return out;
}

} // namespace ads
