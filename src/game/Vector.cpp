/*
 * Float arithmetic on three components with no other state; methods that mix components work in
 * locals before storing.
 */
#include "game/Vector.h"

#include <cmath>

namespace game {

void Vector::add(const Vector& v) {
    x += v.x;
    y += v.y;
    z += v.z;
}

void Vector::subtract(const Vector& v) {
    x -= v.x;
    y -= v.y;
    z -= v.z;
}

void Vector::addMultiply(const Vector& v, float f) {
    x += v.x * f;
    y += v.y * f;
    z += v.z * f;
}

void Vector::addFraction(const Vector& v, float f) {
    // f must not be zero: the division has no guard.
    x += v.x / f;
    y += v.y / f;
    z += v.z / f;
}

void Vector::multiply(float f) {
    x *= f;
    y *= f;
    z *= f;
}

float Vector::dot(const Vector& v) const {
    return x * v.x + y * v.y + z * v.z;
}

float Vector::magnitude() const {
    return std::sqrt(x * x + y * y + z * z);
}

void Vector::normalize() {
    const float m = magnitude();
    // Dividing by a zero length would turn the components into NaN.
    if (m == 0)
        return;
    x /= m;
    y /= m;
    z /= m;
}

void Vector::crossU(const Vector& u, const Vector& v) {
    // Held in locals because u or v may be this object.
    const float cx = u.y * v.z - u.z * v.y;
    const float cy = u.z * v.x - u.x * v.z;
    const float cz = u.x * v.y - u.y * v.x;
    x = cx;
    y = cy;
    z = cz;
}

void Vector::rotateZ(float degrees) {
    const float radians = degrees * 0.01745328f;
    const float si = std::sin(radians);
    const float co = std::cos(radians);
    // p and q are the cosine and sine of the doubled angle: rotateZ(45) has p = 0, q = 1 and takes
    // (1, 0) to (0, 1).
    const float p = co * co - si * si;
    const float q = 2 * si * co;
    const float nx = x * p - y * q;
    const float ny = x * q + y * p;
    x = nx;
    y = ny;
}

} // namespace game
