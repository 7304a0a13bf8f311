#pragma once
// The match's one camera: its position and axes, the screen transform (a viewing matrix with
// its depth row scaled for the field of view) that places sprites and rings, and the mapping
// of a screen point back onto the table-level plane z = 27 for touch control. The position's
// y is mirrored by the rules singleton's side. Main thread only.
#include "game/Matrix.h"
#include "game/Vector.h"

namespace game {

class FixedCamera {
public:
    FixedCamera(int type, const Vector& position, const Vector& target, const Vector& up, float fovDegrees);

    void initializePos(const Vector& position, const Vector& target, const Vector& up, float fovDegrees);
    const Matrix& getScreenTransform() const { return screenTransform; }
    void enterFrame() {}

    // A touch point (screen points) to a point of the plane z = 27. False, with the outputs
    // untouched, while no screen centre and projection are set or when the ray misses the plane.
    bool screenTo(int sx, int sy, float& outX, float& outY) const;
    // The same mapping for a point between whole screen points (tooling that inverts it).
    bool screenToPoint(float sx, float sy, float& outX, float& outY) const;

    const Vector& getPosition() const { return camPos; }
    const Vector& getLook() const { return camLook; }
    const Vector& getUp() const { return camUp; }
    const Vector& getRight() const { return camRight; }
    float getFov() const { return FOV; }
    int getType() const { return type_; }

private:
    Matrix screenTransform;
    Vector camPos;
    Vector camUp;
    Vector camLook;
    Vector camRight;
    float FOV = 0;
    int type_ = 0;
};

} // namespace game
