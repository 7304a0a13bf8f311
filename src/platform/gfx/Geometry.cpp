/*
 * Computes on 2-D rectangles and affine maps, and builds and combines 4 x 4 matrices for planes
 * placed in space. Matrices are in row-vector form: a point multiplies from the left, so
 * translation sits in row 3. The builders' results are chained with concat, and project takes
 * points of the plane z = 0 through the product.
 */
#include "platform/gfx/Geometry.h"

#include <algorithm>

namespace plat {

Rect Rect::intersection(const Rect& o) const {
    const double x0 = std::max(minX(), o.minX()), y0 = std::max(minY(), o.minY());
    const double x1 = std::min(maxX(), o.maxX()), y1 = std::min(maxY(), o.maxY());
    // Rectangles that only touch count as disjoint. The empty result keeps the larger minimum
    // edges: x spans 0..10 and 20..30 give x = 20, width 0.
    if (x1 <= x0 || y1 <= y0)
        return Rect(x0, y0, 0, 0);
    return Rect(x0, y0, x1 - x0, y1 - y0);
}

AffineTransform AffineTransform::inverted() const {
    const double det = determinant();
    // A map that cannot be inverted comes back unchanged, so callers needing a true inverse must
    // check the determinant themselves.
    if (det == 0 || !std::isfinite(det))
        return *this;
    const double ia = d / det, ib = -b / det, ic = -c / det, id = a / det;
    // The offset goes back through the inverted linear part: scale 2 with tx = 10 gives scale 0.5
    // with tx = -5.
    return {ia, ib, ic, id, -(tx * ia + ty * ic), -(tx * ib + ty * id)};
}

// Gives the upright box around the four mapped corners, so under rotation it is larger than the
// mapped shape.
Rect AffineTransform::applyToRect(const Rect& r) const {
    const Point p[4] = {apply({r.minX(), r.minY()}), apply({r.maxX(), r.minY()}), apply({r.minX(), r.maxY()}),
                        apply({r.maxX(), r.maxY()})};
    double x0 = p[0].x, x1 = p[0].x, y0 = p[0].y, y1 = p[0].y;
    for (const Point& q : p) {
        x0 = std::min(x0, q.x);
        x1 = std::max(x1, q.x);
        y0 = std::min(y0, q.y);
        y1 = std::max(y1, q.y);
    }
    return Rect(x0, y0, x1 - x0, y1 - y0);
}

Transform3D Transform3D::translation(double tx, double ty, double tz) {
    Transform3D t;
    t.m[3][0] = tx, t.m[3][1] = ty, t.m[3][2] = tz;
    return t;
}

Transform3D Transform3D::scale(double sx, double sy, double sz) {
    Transform3D t;
    t.m[0][0] = sx, t.m[1][1] = sy, t.m[2][2] = sz;
    return t;
}

Transform3D Transform3D::rotation(double radians, double x, double y, double z) {
    const double len = std::sqrt(x * x + y * y + z * z);
    // An axis without length has no direction, and dividing by it would spread NaN through the
    // matrix.
    if (len == 0 || !std::isfinite(len))
        return {};
    x /= len, y /= len, z /= len;
    const double c = std::cos(radians), s = std::sin(radians), k = 1 - c;
    Transform3D t;
    // Row-vector form: the transpose of the column-vector rotation.
    t.m[0][0] = c + x * x * k, t.m[0][1] = x * y * k + z * s, t.m[0][2] = x * z * k - y * s;
    t.m[1][0] = x * y * k - z * s, t.m[1][1] = c + y * y * k, t.m[1][2] = y * z * k + x * s;
    t.m[2][0] = x * z * k + y * s, t.m[2][1] = y * z * k - x * s, t.m[2][2] = c + z * z * k;
    return t;
}

Transform3D Transform3D::fromAffine(const AffineTransform& a) {
    Transform3D t;
    t.m[0][0] = a.a, t.m[0][1] = a.b, t.m[1][0] = a.c, t.m[1][1] = a.d, t.m[3][0] = a.tx, t.m[3][1] = a.ty;
    return t;
}

// Applies this transform first, then `then`: translation by 10 followed by scale 2 puts 20 in
// m[3][0].
Transform3D Transform3D::concat(const Transform3D& then) const {
    Transform3D r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            double v = 0;
            for (int k = 0; k < 4; ++k)
                v += m[i][k] * then.m[k][j];
            r.m[i][j] = v;
        }
    return r;
}

bool Transform3D::isAffine() const {
    // Points of the plane z = 0 never meet row 2, and their z on the way out is dropped.
    return m[0][3] == 0 && m[1][3] == 0 && m[3][3] == 1;
}

Transform3D Transform3D::flattened() const {
    // A sublayer's z never reaches this transform: its points are taken in this plane.
    Transform3D t = *this;
    // With row 2 zero, the k = 2 term vanishes in concat when this is the right-hand matrix.
    for (int j = 0; j < 4; ++j)
        t.m[2][j] = 0;
    return t;
}

// out[2] is the homogeneous w, not a depth. The division by it is left to the caller, who must
// handle w at or below zero; isAffine() means w is 1.
void Transform3D::project(Point p, double out[3]) const {
    out[0] = p.x * m[0][0] + p.y * m[1][0] + m[3][0];
    out[1] = p.x * m[0][1] + p.y * m[1][1] + m[3][1];
    out[2] = p.x * m[0][3] + p.y * m[1][3] + m[3][3];
}

} // namespace plat
