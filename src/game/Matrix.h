#pragma once
// An affine 3 x 4 transform (row r is mr0 mr1 mr2 mr3; column 3 is the translation, the fourth
// row is implied 0 0 0 1). Only the camera uses it.
#include "game/Vector.h"

namespace game {

struct Matrix {
    float m00 = 1, m01 = 0, m02 = 0, m03 = 0;
    float m10 = 0, m11 = 1, m12 = 0, m13 = 0;
    float m20 = 0, m21 = 0, m22 = 1, m23 = 0;

    static constexpr Matrix identity() { return Matrix{}; }

    void copy(const Matrix& other) { *this = other; }
    // destination = M * source; source and destination may be the same vector.
    void transPointSource(const Vector& source, Vector& destination) const;
    // this = this * other: the result applies other first, then this.
    void multiplyMatrix(const Matrix& other);
    // A viewing transform that moves `position` to the origin and turns `look` onto -z.
    // Rewrites `up` and `right` in the caller's vectors, as the camera expects.
    void setViewTransPosition(const Vector& position, const Vector& look, Vector& up, Vector& right);
    // Linear part = rotation about the unit axis by `angle` radians, translation 0. The signs are
    // the transpose of the usual right-handed form (clockwise seen from the axis tip); the
    // camera's screen-to-table mapping depends on this sense.
    void setRotateV(const Vector& axis, float angle);
};

} // namespace game
