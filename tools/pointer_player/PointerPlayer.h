#pragma once
// A player of the near paddle whose eyes are the headless touch player's (it reads where the ball
// is going and chooses the touch point that puts the paddle there) and whose hand takes one of
// the game's three roads in: the rules' touch table itself, the window's touches (as the script
// player's fingers), or the window's pointer moved and held down through the X server, as a
// person's mouse. The same eyes on each road show whether the roads give the same paddle.
// Main thread only, in a game started by app::GameApp.
#include <cstdint>
#include <memory>
#include <string>

#include "game/TouchBot.h"

namespace plat {
class GLSurface;
class Timer;
namespace ui {
class Window;
}
} // namespace plat

namespace pointerplayer {

class XPointer;

enum class Road { Table, Touch, Pointer };
const char* roadName(Road road);

class PointerPlayer {
public:
    PointerPlayer(Road road, uint64_t seed, float missChance, plat::ui::Window& window,
                  plat::GLSurface& surface);
    ~PointerPlayer(); // lifts the finger
    PointerPlayer(const PointerPlayer&) = delete;
    PointerPlayer& operator=(const PointerPlayer&) = delete;

    // False, with error(), when the road cannot be taken (no X window for the pointer).
    bool ready() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // From now on the hand moves each 1/60 s, half a frame after the frames of a match that
    // starts now or 1/60 s from now, so that what it does reaches the next frame.
    void start();
    void stop();

    // The window point (in the window's own coordinates) that shows the screen point `p`.
    static void screenToWindow(const plat::GLSurface& surface, double x, double y, int& wx, int& wy);

private:
    void act();
    void touch(int phase, double x, double y);

    Road road_;
    game::TouchBot bot_;
    plat::ui::Window& window_;
    plat::GLSurface& surface_;
    std::unique_ptr<XPointer> pointer_;
    std::shared_ptr<plat::Timer> timer_;
    uint64_t delayed_ = 0;
    bool down_ = false;
    double lastX_ = 0, lastY_ = 0;
    std::string error_;
};

} // namespace pointerplayer
