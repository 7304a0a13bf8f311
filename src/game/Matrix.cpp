/*
 * Builds and applies the camera's affine transforms, treating points as column vectors.
 * setViewTransPosition() composes its rotation and translation through multiplyMatrix(), while
 * setRotateV() overwrites the whole matrix.
 */
#include "game/Matrix.h"

#include <cmath>

namespace game {

void Matrix::transPointSource(const Vector& source, Vector& destination) const {
    // Without the copy, writing destination.x would spoil the later rows when both are the same
    // vector.
    const Vector p = source;
    destination.x = m00 * p.x + m01 * p.y + m02 * p.z + m03;
    destination.y = m10 * p.x + m11 * p.y + m12 * p.z + m13;
    destination.z = m20 * p.x + m21 * p.y + m22 * p.z + m23;
}

void Matrix::multiplyMatrix(const Matrix& o) {
    const Matrix& a = *this;
    Matrix r;
    r.m00 = a.m00 * o.m00 + a.m01 * o.m10 + a.m02 * o.m20;
    r.m01 = a.m00 * o.m01 + a.m01 * o.m11 + a.m02 * o.m21;
    r.m02 = a.m00 * o.m02 + a.m01 * o.m12 + a.m02 * o.m22;
    // The other translation passes through this linear part first: with a scale of 2 here and a
    // shift of 3 in x there, m03 grows by 6.
    r.m03 = a.m03 + a.m00 * o.m03 + a.m01 * o.m13 + a.m02 * o.m23;
    r.m10 = a.m10 * o.m00 + a.m11 * o.m10 + a.m12 * o.m20;
    r.m11 = a.m10 * o.m01 + a.m11 * o.m11 + a.m12 * o.m21;
    r.m12 = a.m10 * o.m02 + a.m11 * o.m12 + a.m12 * o.m22;
    r.m13 = a.m13 + a.m10 * o.m03 + a.m11 * o.m13 + a.m12 * o.m23;
    r.m20 = a.m20 * o.m00 + a.m21 * o.m10 + a.m22 * o.m20;
    r.m21 = a.m20 * o.m01 + a.m21 * o.m11 + a.m22 * o.m21;
    r.m22 = a.m20 * o.m02 + a.m21 * o.m12 + a.m22 * o.m22;
    r.m23 = a.m23 + a.m20 * o.m03 + a.m21 * o.m13 + a.m22 * o.m23;
    copy(r);
}

void Matrix::setViewTransPosition(const Vector& position, const Vector& look, Vector& up, Vector& right) {
    // look is not normalised here, so it must be a unit vector for the result to be a pure
    // rotation.
    const Vector back(-look.x, -look.y, -look.z);
    right.crossU(up, back);
    right.normalize();
    // The up passed in is only a hint; this makes it perpendicular to the other two axes.
    up.crossU(back, right);

    m00 = right.x, m01 = right.y, m02 = right.z, m03 = 0;
    m10 = up.x, m11 = up.y, m12 = up.z, m13 = 0;
    m20 = back.x, m21 = back.y, m22 = back.z, m23 = 0;

    Matrix translation;
    translation.m03 = -position.x;
    translation.m13 = -position.y;
    translation.m23 = -position.z;
    // Multiplying on the right subtracts the position before the rotation, which puts the
    // viewpoint at the origin.
    multiplyMatrix(translation);
}

void Matrix::setRotateV(const Vector& v, float angle) {
    const float co = static_cast<float>(std::cos(static_cast<double>(angle)));
    const float si = static_cast<float>(std::sin(static_cast<double>(angle)));
    const float t = 1 - co;
    m00 = co + t * v.x * v.x;
    m11 = co + t * v.y * v.y;
    m22 = co + t * v.z * v.z;
    // For a quarter turn about z, m01 is 1 and m10 is -1, so +x goes to -y.
    m01 = t * v.x * v.y + si * v.z;
    m10 = t * v.x * v.y - si * v.z;
    m02 = t * v.x * v.z - si * v.y;
    m20 = t * v.x * v.z + si * v.y;
    m12 = t * v.y * v.z + si * v.x;
    m21 = t * v.y * v.z - si * v.x;
    m03 = m13 = m23 = 0;
}

} // namespace game
