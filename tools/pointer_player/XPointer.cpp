/*
 * Makes mouse events on its own connection to the X server, while the game's window receives them
 * on SDL's connection. overGame() builds the object and passes on a failure; moveTo(), press() and
 * release() drop requests that would change nothing, send the rest through XTest, and leave
 * flushing and the optional wait to deliver().
 */
#include "XPointer.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <poll.h>

#include "platform/gfx/GLSurface.h"

namespace pointerplayer {

namespace {
// Far beyond what the X server takes to hand an event back, even on a loaded machine.
constexpr auto kDeliveryBound = std::chrono::seconds(10);
} // namespace

XPointer::XPointer(uint32_t sdlWindowId, int gameConnection) : gameConnection_(gameConnection) {
    SDL_Window* window = SDL_GetWindowFromID(sdlWindowId);
    SDL_SysWMinfo info;
    // SDL reads the version from the struct to know its layout, so it must be filled in before the
    // query.
    SDL_VERSION(&info.version);
    if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) {
        error_ = "the game's window is no X11 window";
        return;
    }
    display_ = XOpenDisplay(nullptr);
    if (!display_) {
        error_ = "cannot open the X display";
        return;
    }
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) {
        error_ = "the X server has no XTest extension";
        XCloseDisplay(display_);
        // Cleared so that the destructor does not close the display twice and ok() stays false.
        display_ = nullptr;
        return;
    }
    // Set last: ok() needs the window too, so it holds only after each check has passed.
    window_ = info.info.x11.window;
}

std::unique_ptr<XPointer> XPointer::overGame(const plat::GLSurface& surface, std::string& error) {
    if (surface.isHeadless()) {
        error = "the pointer needs the game in a window";
        return nullptr;
    }
    auto pointer = std::make_unique<XPointer>(surface.windowID(), surface.eventDescriptor());
    if (!pointer->ok()) {
        error = pointer->error();
        return nullptr;
    }
    return pointer;
}

XPointer::~XPointer() {
    if (display_)
        XCloseDisplay(display_);
}

bool XPointer::moveTo(int x, int y, bool wait) {
    if (!ok())
        return false;
    // The server reports no motion for a pointer that stays put, so a wait here would run to its
    // full bound.
    if (x == lastX_ && y == lastY_)
        return true;
    int rootX = 0, rootY = 0;
    Window child = 0;
    // XTest takes root coordinates: for a window whose origin is at (100, 50), the point (10, 20)
    // becomes (110, 70). Screen -1 is the one the pointer is on.
    XTranslateCoordinates(display_, window_, DefaultRootWindow(display_), x, y, &rootX, &rootY, &child);
    XTestFakeMotionEvent(display_, -1, rootX, rootY, CurrentTime);
    lastX_ = x;
    lastY_ = y;
    return deliver(SDL_MOUSEMOTION, wait);
}

bool XPointer::press(bool wait) {
    if (!ok() || pressed_)
        return ok();
    // The last argument is a delay in milliseconds; CurrentTime is 0, so the event is made at
    // once.
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    pressed_ = true;
    return deliver(SDL_MOUSEBUTTONDOWN, wait);
}

bool XPointer::release(bool wait) {
    if (!ok() || !pressed_)
        return ok();
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    pressed_ = false;
    return deliver(SDL_MOUSEBUTTONUP, wait);
}

bool XPointer::deliver(uint32_t type, bool wait) {
    // The server has made the event once it answered what was asked after it.
    XSync(display_, False);
    if (!wait)
        return true;
    const auto until = std::chrono::steady_clock::now() + kDeliveryBound;
    for (;;) {
        SDL_PumpEvents();
        // Peeking leaves the event in the queue for the game's own loop to handle.
        if (SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, type, type) > 0)
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        // The event is on its way along the game's own connection: wait for that to be readable.
        pollfd game{gameConnection_, POLLIN, 0};
        ::poll(&game, 1, 50);
    }
}

} // namespace pointerplayer
