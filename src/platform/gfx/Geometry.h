#pragma once
// Plain value types of 2-D drawing: points, sizes, rectangles (origin top-left, y down, in
// points), edge insets, affine transforms and colours. Shared by images, the GL surface and
// the view layer.
#include <cmath>

namespace plat {

struct Point {
    double x = 0, y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
    double width = 0, height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    Point origin;
    Size size;

    Rect() = default;
    Rect(double x, double y, double w, double h) : origin{x, y}, size{w, h} {}
    Rect(Point o, Size s) : origin(o), size(s) {}

    double minX() const { return origin.x; }
    double minY() const { return origin.y; }
    double maxX() const { return origin.x + size.width; }
    double maxY() const { return origin.y + size.height; }
    double midX() const { return origin.x + size.width * 0.5; }
    double midY() const { return origin.y + size.height * 0.5; }
    double width() const { return size.width; }
    double height() const { return size.height; }
    bool isEmpty() const { return size.width <= 0 || size.height <= 0; }
    // Half-open on the far edges, as hit tests expect.
    bool contains(Point p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }
    Rect intersection(const Rect& o) const; // empty (zero size) when they do not overlap
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct EdgeInsets {
    double top = 0, left = 0, bottom = 0, right = 0;
    Rect inset(const Rect& r) const {
        return Rect(r.origin.x + left, r.origin.y + top, r.size.width - left - right,
                    r.size.height - top - bottom);
    }
    friend bool operator==(const EdgeInsets&, const EdgeInsets&) = default;
};

// x' = a x + c y + tx, y' = b x + d y + ty. With y down, a positive angle turns clockwise on screen.
struct AffineTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    static AffineTransform identity() { return {}; }
    static AffineTransform rotation(double radians) {
        const double s = std::sin(radians), co = std::cos(radians);
        return {co, s, -s, co, 0, 0};
    }
    static AffineTransform scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
    static AffineTransform translation(double x, double y) { return {1, 0, 0, 1, x, y}; }

    bool isIdentity() const { return a == 1 && b == 0 && c == 0 && d == 1 && tx == 0 && ty == 0; }
    Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
    // this, then `then`.
    AffineTransform concat(const AffineTransform& then) const {
        return {a * then.a + b * then.c,
                a * then.b + b * then.d,
                c * then.a + d * then.c,
                c * then.b + d * then.d,
                tx * then.a + ty * then.c + then.tx,
                tx * then.b + ty * then.d + then.ty};
    }
    AffineTransform rotated(double radians) const { return rotation(radians).concat(*this); }
    AffineTransform scaled(double sx, double sy) const { return scale(sx, sy).concat(*this); }
    AffineTransform translated(double x, double y) const { return translation(x, y).concat(*this); }
    double determinant() const { return a * d - b * c; }
    AffineTransform inverted() const;      // the transform itself when it cannot be inverted
    Rect applyToRect(const Rect& r) const; // bounding box of the transformed corners
    friend bool operator==(const AffineTransform&, const AffineTransform&) = default;
};

// A 4 x 4 transform of layers in 3-D, points as row vectors: p' = p M. m[3][0..2] translates,
// m[2][3] (m34) gives perspective. The functions that take a transform apply the new step
// first, then the given transform: translated(B, ...) = translation * B.
struct Transform3D {
    double m[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};

    static Transform3D identity() { return {}; }
    static Transform3D translation(double tx, double ty, double tz);
    static Transform3D scale(double sx, double sy, double sz);
    // About the axis (x, y, z); a zero axis gives the identity.
    static Transform3D rotation(double radians, double x, double y, double z);
    static Transform3D fromAffine(const AffineTransform& t);

    // this, then `then`.
    Transform3D concat(const Transform3D& then) const;
    Transform3D translated(double tx, double ty, double tz) const {
        return translation(tx, ty, tz).concat(*this);
    }
    Transform3D scaled(double sx, double sy, double sz) const { return scale(sx, sy, sz).concat(*this); }
    Transform3D rotated(double radians, double x, double y, double z) const {
        return rotation(radians, x, y, z).concat(*this);
    }
    bool isIdentity() const { return *this == Transform3D(); }
    bool isAffine() const; // on the plane z = 0 without perspective: an AffineTransform says it all
    AffineTransform affine() const { return {m[0][0], m[0][1], m[1][0], m[1][1], m[3][0], m[3][1]}; }
    // Ignores the z of what is drawn through it, as a layer flattens its sublayers into its plane.
    Transform3D flattened() const;
    // The point (x, y, 0) in homogeneous coordinates (X, Y, W); the screen point is (X/W, Y/W).
    void project(Point p, double out[3]) const;
    friend bool operator==(const Transform3D& a, const Transform3D& b) {
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                if (a.m[i][j] != b.m[i][j])
                    return false;
        return true;
    }
};

// Straight (not premultiplied) components in 0..1.
struct Color {
    double red = 0, green = 0, blue = 0, alpha = 0;

    static Color clear() { return {0, 0, 0, 0}; }
    static Color black() { return {0, 0, 0, 1}; }
    static Color white() { return {1, 1, 1, 1}; }
    static Color gray() { return {0.5, 0.5, 0.5, 1}; }
    static Color darkGray() { return {1.0 / 3, 1.0 / 3, 1.0 / 3, 1}; }
    static Color yellow() { return {1, 1, 0, 1}; }
    static Color rgba(double r, double g, double b, double a = 1) { return {r, g, b, a}; }
    friend bool operator==(const Color&, const Color&) = default;
};

} // namespace plat
