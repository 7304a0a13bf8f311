#include "Camera.h"

#include <cmath>

namespace artgen {
namespace {

Vec3 sub(Vec3 a, Vec3 b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
double dot(Vec3 a, Vec3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
Vec3 cross(Vec3 u, Vec3 v) {
    return {u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
}
Vec3 normalized(Vec3 v) {
    const double m = std::sqrt(dot(v, v));
    return m == 0 ? v : Vec3{v.x / m, v.y / m, v.z / m};
}

} // namespace

Camera::Camera(Vec3 pos, Vec3 target, Vec3 up, double fovDegrees, double scaleX, double scaleY,
               double centreX, double centreY)
    : scaleX_(scaleX), scaleY_(scaleY), cx_(centreX), cy_(centreY) {
    // The camera stands on the near player's side: the match mirrors its y.
    pos_ = {pos.x, -pos.y, pos.z};
    const Vec3 look = normalized(sub(target, pos_));
    back_ = {-look.x, -look.y, -look.z};
    right_ = normalized(cross(up, back_));
    up_ = cross(back_, right_);
    depth_ = std::tan(fovDegrees * 0.017477367 / 2);
}

Camera Camera::landscape() {
    // Aimed where the renderer's projection re-aims the match camera at start-up (the match
    // object builds it aimed 1.8 in further back, but no frame is drawn through that).
    return Camera({0, -129.8, 66}, {0, 0, 20}, {0, 0, 1}, 33, 0.68, 1.178, 512, 384);
}

Camera Camera::portrait() {
    return Camera({0, 0, 136}, {0, 0, 0}, {0, 1, 0}, 33, 0.63363254, -0.47481003, 384, 512);
}

ScreenPoint Camera::project(Vec3 p) const {
    const Vec3 d = sub(p, pos_);
    const double vx = dot(right_, d), vy = dot(up_, d), vz = depth_ * dot(back_, d);
    return {cx_ - scaleX_ * (vx * cx_) / vz, scaleY_ * (vy * cy_) / vz + cy_, 1 / ((-18.6 - vz) * 0.041 + 1)};
}

} // namespace artgen
