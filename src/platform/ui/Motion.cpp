/*
 * Turns the arrow keys, a controller's stick or an injected value into accelerometer samples. A
 * repeating run loop timer calls tick, which takes a sample, stores it and hands it to the
 * handler. The injected tilt, the controls reader and the open controller are shared by the whole
 * process, while the interval, timer, handler and key lean belong to one Motion.
 */
#include "platform/ui/Motion.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

namespace plat {

namespace {

constexpr const char* kBadInterval = "Motion: update interval %g s refused, keeping %g s";
constexpr double kControllerRescanSeconds = 1.0;

struct Device {
    std::optional<double> injected;
    Motion::ControlsReader reader;
    SDL_GameController* controller = nullptr;
    // Far enough in the past that the first reading looks for a controller at once.
    double lastScan = -1e9;
};

Device& device() {
    static Device d;
    return d;
}

// The keyboard and the first game controller, once SDL's video is up (a window exists).
Motion::Controls readSdlControls() {
    Motion::Controls controls;
    if (!SDL_WasInit(SDL_INIT_VIDEO))
        return controls;
    int count = 0;
    if (const Uint8* keys = SDL_GetKeyboardState(&count)) {
        controls.left = SDL_SCANCODE_LEFT < count && keys[SDL_SCANCODE_LEFT];
        controls.right = SDL_SCANCODE_RIGHT < count && keys[SDL_SCANCODE_RIGHT];
    }
    Device& d = device();
    // An unplugged controller is closed here, which lets the search below find another.
    if (d.controller && !SDL_GameControllerGetAttached(d.controller)) {
        SDL_GameControllerClose(d.controller);
        d.controller = nullptr;
    }
    const double now = Clock::now();
    // Without a controller, the search runs at most once a second, not on every sample.
    if (!d.controller && now - d.lastScan >= kControllerRescanSeconds) {
        d.lastScan = now;
        if (SDL_WasInit(SDL_INIT_GAMECONTROLLER) || SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0) {
            for (int i = 0; i < SDL_NumJoysticks() && !d.controller; ++i) {
                if (SDL_IsGameController(i))
                    d.controller = SDL_GameControllerOpen(i);
            }
        }
    }
    // SDL's axis goes down to -32768, so full left comes out slightly below -1; `sample` clamps
    // it.
    if (d.controller)
        controls.stick = SDL_GameControllerGetAxis(d.controller, SDL_CONTROLLER_AXIS_LEFTX) / 32767.0;
    return controls;
}

} // namespace

struct Motion::Impl {
    double interval = kDefaultUpdateInterval;
    Handler handler;
    std::shared_ptr<Timer> timer;
    std::optional<Acceleration> last;
    double keyTilt = 0; // where the arrow keys have leaned the device so far

    // An injected tilt wins, then a stick outside its dead zone, then the keys. The key lean moves
    // on before that choice, so it stays current while another source wins.
    double sample() {
        Device& d = device();
        const Controls c = d.reader ? d.reader() : readSdlControls();
        const double target = (c.right ? 1.0 : 0.0) - (c.left ? 1.0 : 0.0);
        const double step = kKeyLeanPerSecond * interval;
        // Moves towards the target without passing it. At the default interval a step is 4 * 0.01
        // = 0.04, so a held key reaches full tilt in 25 samples. Both keys together give a target
        // of 0.
        keyTilt = keyTilt < target ? std::min(target, keyTilt + step) : std::max(target, keyTilt - step);
        if (d.injected)
            return *d.injected;
        const double stick = std::isfinite(c.stick) ? std::clamp(c.stick, -1.0, 1.0) : 0.0;
        if (std::fabs(stick) > kStickDeadZone)
            return (stick - std::copysign(kStickDeadZone, stick)) / (1 - kStickDeadZone);
        return keyTilt;
    }

    void tick() {
        Acceleration a;
        a.y = sample();
        // Stored before the handler runs, so accelerometerData called from it returns this sample.
        last = a;
        if (handler) {
            Handler h = handler; // the handler may stop the updates
            h(a);
        }
    }
};

Motion::Motion() : impl_(std::make_unique<Impl>()) {}

// The timer's callback holds a bare pointer to the Impl, so the timer has to be invalidated before
// the Impl is destroyed.
Motion::~Motion() {
    stopAccelerometerUpdates();
}

double Motion::accelerometerUpdateInterval() const {
    return impl_->interval;
}

void Motion::setAccelerometerUpdateInterval(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) {
        logf(kBadInterval, seconds, impl_->interval);
        return;
    }
    impl_->interval = seconds;
    // A running timer is replaced to take up the new interval; the handler and the key lean carry
    // over.
    if (impl_->timer) {
        impl_->timer->invalidate();
        impl_->timer = Timer::scheduled(
            seconds, true, [impl = impl_.get()](Timer&) { impl->tick(); }, &RunLoop::main());
    }
}

void Motion::startAccelerometerUpdates(Handler handler) {
    impl_->handler = std::move(handler);
    if (impl_->timer)
        return;
    impl_->timer = Timer::scheduled(
        impl_->interval, true, [impl = impl_.get()](Timer&) { impl->tick(); }, &RunLoop::main());
}

void Motion::stopAccelerometerUpdates() {
    if (impl_->timer)
        impl_->timer->invalidate();
    // A null timer is what marks the updates as stopped and lets a later start create a new one.
    // The last sample stays readable.
    impl_->timer.reset();
    impl_->handler = nullptr;
}

bool Motion::isAccelerometerActive() const {
    return impl_->timer != nullptr;
}

std::optional<Motion::Acceleration> Motion::accelerometerData() const {
    return impl_->last;
}

void Motion::injectTilt(double y) {
    if (!std::isfinite(y))
        return;
    device().injected = std::clamp(y, -1.0, 1.0);
}

void Motion::clearInjectedTilt() {
    device().injected.reset();
}

std::optional<double> Motion::injectedTilt() {
    return device().injected;
}

void Motion::setControlsReader(ControlsReader reader) {
    device().reader = std::move(reader);
}

} // namespace plat
