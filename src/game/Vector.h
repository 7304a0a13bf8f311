#pragma once
// A point or direction in the table-tennis world, in inches: z up (floor at 0), y along the
// table with the net at y = 0, x across it. Operations change the receiver in place, as the
// match code was tuned with; only dot() and magnitude() return something.
namespace game {

struct Vector {
    float x = 0;
    float y = 0;
    float z = 0;

    constexpr Vector() = default;
    constexpr Vector(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}

    void copy(const Vector& other) { *this = other; } // writes into this very object
    void zero() { x = y = z = 0; }
    bool isZero() const { return x == 0 && y == 0 && z == 0; }

    void add(const Vector& v);
    void subtract(const Vector& v);
    void addMultiply(const Vector& v, float f); // += v * f
    void addFraction(const Vector& v, float f); // += v / f, per component
    void multiply(float f);

    float dot(const Vector& v) const;
    float magnitude() const;
    void normalize(); // a zero vector stays zero
    // this = u x v. Safe even when this is u or v.
    void crossU(const Vector& u, const Vector& v);
    // Turns (x, y) about z by TWICE the angle in degrees: rotateZ(90) negates x and y. The
    // ball's side-spin force was tuned with exactly this, so it stays.
    void rotateZ(float degrees);
};

} // namespace game
