#pragma once
// The match cameras, as the renderer projects through them, so that the table, net and floor
// art lands on screen where the simulated bodies are drawn. World units are inches, z up, the
// near player at positive y; screen points have y measured from the top of the view.
namespace artgen {

struct Vec3 {
    double x, y, z;
};

struct ScreenPoint {
    double x, y;
    double depthScale; // the scale the renderer gives a sprite at this point
};

class Camera {
public:
    // The landscape match camera as the renderer's projection aims it (at the net line).
    static Camera landscape();
    // The portrait head-to-head camera looking straight down.
    static Camera portrait();

    ScreenPoint project(Vec3 p) const;

private:
    Camera(Vec3 pos, Vec3 target, Vec3 up, double fovDegrees, double scaleX, double scaleY, double centreX,
           double centreY);

    Vec3 pos_, right_, up_, back_;
    double depth_; // tan(fov / 2): the screen transform's scale of the depth row
    double scaleX_, scaleY_, cx_, cy_;
};

// World geometry the art follows (inches).
inline constexpr double kTableHalfWidth = 25.5;  // table rectangle x
inline constexpr double kTableHalfLength = 45.5; // table rectangle y
inline constexpr double kTableTop = 25.0043;     // playing surface
inline constexpr double kTableUnderside = 24.0;
inline constexpr double kNetHalfWidth = 29.4957;
inline constexpr double kNetTop = 29.5;
inline constexpr double kWallY = -125.0; // the far wall
inline constexpr double kRingRadius[3] = {4.9976, 3.8078, 2.9748};
inline constexpr Vec3 kRingReference{0, 0, 42}; // middle of the band where rings appear

} // namespace artgen
