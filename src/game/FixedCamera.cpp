/*
 * Builds the camera's axes and screen transform once per initializePos call, then uses the stored
 * position, axes and field of view to cast a ray for each touch. The side sign is read only while
 * building, so a later change of side needs another initializePos.
 */
#include "game/FixedCamera.h"

#include <cmath>

#include "game/GameGlobals.h"
#include "game/PingPongCore.h"

namespace game {

namespace {
// Degrees to radians as the camera was tuned with: slightly more than pi / 180.
constexpr float kDegreesToRadians = 0.017477367f;
constexpr float kTablePlaneZ = 27;
} // namespace

FixedCamera::FixedCamera(int type, const Vector& position, const Vector& target, const Vector& up, float fov)
    : type_(type) {
    initializePos(position, target, up, fov);
}

void FixedCamera::initializePos(const Vector& position, const Vector& target, const Vector& up, float fov) {
    // A y of -129.8 stays as it is for side 1 and becomes 129.8 for side -1, the value used
    // without a core.
    const float side = GameGlobals.core ? static_cast<float>(GameGlobals.core->getSide()) : -1.0f;
    camPos = position;
    camPos.y *= side;
    camLook = target;
    camLook.subtract(camPos);
    camLook.normalize();
    camUp = up;
    camRight.zero();
    Matrix view;
    view.setViewTransPosition(camPos, camLook, camUp, camRight);
    FOV = fov * kDegreesToRadians;
    screenTransform = Matrix::identity();
    screenTransform.m22 = std::tan(FOV / 2);
    screenTransform.multiplyMatrix(view);
}

bool FixedCamera::screenTo(int sx, int sy, float& outX, float& outY) const {
    // Whole screen points, as the touch table holds them; small integers convert exactly.
    return screenToPoint(static_cast<float>(sx), static_cast<float>(sy), outX, outY);
}

bool FixedCamera::screenToPoint(float sx, float sy, float& outX, float& outY) const {
    const PingPongCore* core = GameGlobals.core;
    if (!core)
        return false;
    const int cx = core->getScreenCenterX();
    const int cy = core->getScreenCenterY();
    const float scaleX = GameGlobals.projectionScaleX;
    const float scaleY = GameGlobals.projectionScaleY;
    if (cx <= 0 || cy <= 0 || scaleX == 0 || scaleY == 0)
        return false;
    // The offset from the centre maps linearly to an angle: 0 at the centre, FOV / (2 * scaleX) at
    // sx = 2 * cx.
    const float ax = (sx - static_cast<float>(cx)) * FOV / (scaleX * 2 * static_cast<float>(cx));
    const float ay = (sy - static_cast<float>(cy)) * FOV / (scaleY * 2 * static_cast<float>(cy));

    // Turns about the up axis first, then about the right axis; swapping the two would give
    // another ray.
    Matrix rotation;
    rotation.setRotateV(camUp, ax);
    Vector d;
    rotation.transPointSource(camLook, d);
    d.normalize();
    rotation.setRotateV(camRight, ay);
    rotation.transPointSource(d, d);
    d.normalize();
    if (!(d.z < 0))
        return false; // looking level or up: the ray never meets the plane

    Vector p = camPos;
    // From z = 66 with d.z = -0.5 the ray runs 39 / 0.5 = 78 units, which lowers z by 39 to
    // exactly 27.
    p.addMultiply(d, (camPos.z - kTablePlaneZ) / -d.z);
    outX = p.x;
    outY = p.y;
    return true;
}

} // namespace game
