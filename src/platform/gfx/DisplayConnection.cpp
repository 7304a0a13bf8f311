#include "platform/gfx/DisplayConnection.h"

#include <X11/Xlib.h>

#include <array>
#include <atomic>
#include <mutex>

namespace plat {

namespace {

std::atomic<bool> gLost{false};
std::mutex gMutex;
std::array<Display*, 8> gWatched{}; // guarded by gMutex
XIOErrorHandler gPrevious = nullptr;

bool watched(Display* display) {
    std::lock_guard<std::mutex> lock(gMutex);
    for (Display* d : gWatched)
        if (d == display)
            return true;
    return false;
}

// Xlib's exit step of a watched connection: the process goes on; the connection's calls fail.
void keepRunning(Display*, void*) {
    gLost = true;
}

// Called first for any lost connection. A watched one is quiet here (the event pump says what
// happens); another keeps Xlib's own handling.
int connectionLost(Display* display) {
    if (watched(display)) {
        gLost = true;
        return 0;
    }
    return gPrevious ? gPrevious(display) : 0;
}

} // namespace

void DisplayConnection::watch(void* xDisplay) {
    auto* display = static_cast<Display*>(xDisplay);
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (display) {
            for (Display*& d : gWatched) {
                if (d == display)
                    break;
                if (!d) {
                    d = display;
                    break;
                }
            }
        }
    }
    if (display)
        XSetIOErrorExitHandler(display, keepRunning, nullptr);
    const XIOErrorHandler replaced = XSetIOErrorHandler(connectionLost);
    if (replaced != connectionLost)
        gPrevious = replaced;
}

bool DisplayConnection::lost() {
    return gLost;
}

} // namespace plat
