#pragma once
// Puts a view tree on the GL surface: the window is composited over the scene at every
// present; while the tree changes or animates and nobody else presents (the game's frame timer
// is stopped in the menus) a 60 Hz display link on the main run loop presents for it, and it
// stops when nothing moves. With a display, it also installs the SDL event pump into the main
// run loop: the mouse is one finger, SDL finger events are touches, the wheel scrolls what is
// under the pointer, keys and typed text go to the window (Ctrl+V pastes the clipboard as one
// piece of text), and window focus, minimising and closing drive the application's life
// cycle; the display going away closes the window. Main thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "platform/RunLoop.h"

union SDL_Event;

namespace plat {
class Application;
class GLSurface;
class Timer;
} // namespace plat

namespace plat::ui {

class Window;

class Screen {
public:
    static constexpr double kFrameInterval = 1.0 / 60;
    static constexpr long kMouseTouchId = -1;

    Screen(GLSurface& surface, std::shared_ptr<Window> window);
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    Window& window() { return *window_; }
    GLSurface& surface() { return surface_; }

    bool displayLinkRunning() const;
    void setDisplayLinkEnabled(bool enabled);

    // Window mode only; headless there is no SDL event queue to pump.
    void installEventPump();
    void removeEventPump();
    // Translates one SDL event; false when it is not one we use.
    bool handleEvent(const SDL_Event& event);
    // SDL's text input (and the platform's input method) on or off; nothing without video.
    static void setTextInputActive(bool active);
    // The person closed the window: WindowWillCloseNotification goes out (observers settle what
    // must not be lost), then the application terminates. The script's `close` comes here too.
    static constexpr const char* WindowWillCloseNotification = "PingPongWindowWillCloseNotification";
    static void closeWindow(Application& application);
    static constexpr const char* kDisplayGone =
        "window: the display went away; the game ends as when its window is closed";
    // Points one notch of the wheel scrolls.
    static constexpr double kWheelStep = 40;

private:
    void displayGone();
    void requestFrames();
    void tick();
    long fingerTouchId(int64_t device, int64_t finger, bool create);

    GLSurface& surface_;
    std::shared_ptr<Window> window_;
    std::shared_ptr<Timer> link_;
    bool linkEnabled_ = true;
    uint64_t seenPresents_ = 0;       // the surface's present count after the last tick
    double othersPresentedAt_ = -1e9; // clock time of the last present not made by a tick
    RunLoop::Id pump_ = 0;
    bool mouseDown_ = false;
    std::map<std::pair<int64_t, int64_t>, long> fingers_;
    long nextFinger_ = 1;
};

} // namespace plat::ui
