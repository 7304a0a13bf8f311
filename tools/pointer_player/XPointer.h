#pragma once
// The pointer of an X display, moved and clicked through the XTest extension as a person's mouse
// is: the events reach the game's window by way of the X server and SDL, as any mouse's do.
// Points are in the game window's own coordinates (SDL's). On the virtual clock the game's loop
// would run on before the server hands the event back, so each call can wait until SDL has
// taken it in. Main thread only, beside the game's window.
#include <cstdint>
#include <memory>
#include <string>

struct _XDisplay;

namespace plat {
class GLSurface;
}

namespace pointerplayer {

class XPointer {
public:
    // Over the SDL window `sdlWindowId`, on its display, whose events reach the game on the
    // descriptor `gameConnection`. ok() says whether it could.
    XPointer(uint32_t sdlWindowId, int gameConnection);
    // Over the game's window; null, with `error` said, when it has none or no pointer can move.
    static std::unique_ptr<XPointer> overGame(const plat::GLSurface& surface, std::string& error);
    ~XPointer();
    XPointer(const XPointer&) = delete;
    XPointer& operator=(const XPointer&) = delete;

    bool ok() const { return display_ != nullptr && window_ != 0; }
    const std::string& error() const { return error_; }

    // Each returns once SDL's queue holds the event it made (when `wait`), or false when none
    // came within a few seconds. A move to where the pointer already is makes no event.
    bool moveTo(int x, int y, bool wait);
    bool press(bool wait);
    bool release(bool wait);
    bool pressed() const { return pressed_; }

private:
    bool deliver(uint32_t sdlEventType, bool wait);

    int gameConnection_;
    _XDisplay* display_ = nullptr;
    unsigned long window_ = 0;
    std::string error_;
    int lastX_ = -1, lastY_ = -1;
    bool pressed_ = false;
};

} // namespace pointerplayer
