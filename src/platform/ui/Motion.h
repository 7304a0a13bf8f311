#pragma once
// The accelerometer of a desk computer: the device's sideways tilt comes from the left and
// right arrow keys (held, the tilt leans over in a quarter of a second and levels again when
// released) or from a game controller's left stick, and is reported as the acceleration's y
// component at the update interval, on the main run loop. Tests and scripts set the tilt
// directly with injectTilt(), which wins over the keys until cleared; the keys and stick can
// be replaced by a reader of their own.
//
// It lives with the view layer because it reads SDL's keyboard and controllers, which exist
// only once the window's video subsystem is up; headless, only injected tilt moves it.
// Main thread only.
#include <functional>
#include <memory>
#include <optional>

namespace plat {

class Motion {
public:
    struct Acceleration {
        double x = 0, y = 0, z = -1; // in g; lying flat the device feels -1 g along z
    };
    using Handler = std::function<void(const Acceleration&)>;

    // What the player holds this instant.
    struct Controls {
        bool left = false;
        bool right = false;
        double stick = 0; // -1 (full left) .. 1 (full right)
    };
    using ControlsReader = std::function<Controls()>;

    static constexpr double kDefaultUpdateInterval = 0.01;
    static constexpr double kKeyLeanPerSecond = 4.0; // full tilt in a quarter of a second
    static constexpr double kStickDeadZone = 0.12;

    Motion();
    ~Motion();
    Motion(const Motion&) = delete;
    Motion& operator=(const Motion&) = delete;

    bool isAccelerometerAvailable() const { return true; }
    double accelerometerUpdateInterval() const;
    // Positive and finite; anything else is logged and refused.
    void setAccelerometerUpdateInterval(double seconds);

    // Samples every interval on the main run loop and hands each to `handler`. A second start
    // replaces the handler and keeps the timer.
    void startAccelerometerUpdates(Handler handler);
    void stopAccelerometerUpdates();
    bool isAccelerometerActive() const;
    // The last sample, none before the first.
    std::optional<Acceleration> accelerometerData() const;

    // The device's tilt for every Motion in the process (the device is one): -1 .. 1, clamped;
    // a non-finite value is ignored.
    static void injectTilt(double y);
    static void clearInjectedTilt();
    static std::optional<double> injectedTilt();
    // Replaces the keyboard and controller reading (null restores it).
    static void setControlsReader(ControlsReader reader);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace plat
