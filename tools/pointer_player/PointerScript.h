#pragma once
// The taps and drags of a script file played with the X server's pointer instead of the
// window's touch input: a drag presses at its start, moves every 1/60 s along its line and
// releases at its end, a tap presses and releases 0.05 s later, as a mouse does them. One
// pointer does one thing at a time, so a script whose touches overlap is refused, as are the
// events a pointer cannot make (fingers by number, tilts, the life cycle). Main thread only.
#include <memory>
#include <string>
#include <vector>

#include "Script.h"
#include "platform/RunLoop.h"
#include "platform/gfx/Geometry.h"

namespace plat {
class GLSurface;
class Timer;
} // namespace plat

namespace pointerplayer {

class XPointer;

class PointerScript {
public:
    PointerScript(app::Script script, plat::GLSurface& surface);
    ~PointerScript();
    PointerScript(const PointerScript&) = delete;
    PointerScript& operator=(const PointerScript&) = delete;

    bool ready() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // Schedules every event relative to now.
    void start();

private:
    void moveTo(double x, double y);
    void press(bool down);
    void finish(); // the touch under way ends where it ends

    app::Script script_;
    plat::GLSurface& surface_;
    std::unique_ptr<XPointer> pointer_;
    std::vector<plat::RunLoop::Id> pending_;
    std::vector<std::shared_ptr<plat::Timer>> moves_;
    int touches_ = 0;      // the touch under way, counted
    plat::Point ending_{}; // where it ends
    std::string error_;
};

} // namespace pointerplayer
