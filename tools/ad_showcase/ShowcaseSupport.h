#pragma once
// Pumping the main loop while the window keeps drawing, the stop a signal asks for, and
// screenshots.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "platform/gfx/GLSurface.h"
#include "platform/gfx/Image.h"

namespace showcase {

// The signal (SIGINT or SIGTERM) that asked the run to stop, 0 while none has.
inline std::atomic<int> stopSignal{0};
inline bool stopRequested() {
    return stopSignal.load() != 0;
}

// Runs the main loop, presenting every turn, until done() or the time is up or a stop is asked
// for (false then).
template <typename Pred> bool pumpUntil(plat::GLSurface& surface, Pred done, double seconds) {
    const double deadline = plat::Clock::now() + seconds;
    while (!done()) {
        if (plat::Clock::now() > deadline || stopRequested())
            return false;
        plat::RunLoop::main().runOnce(0.01);
        surface.present();
    }
    return true;
}

inline void pumpFor(plat::GLSurface& surface, double seconds) {
    pumpUntil(
        surface, [] { return false; }, seconds);
}

// DIR/NAME.png of what the window shows now, when a screenshot folder was asked for.
inline void shoot(plat::GLSurface& surface, const std::optional<std::string>& dir, const std::string& name) {
    if (!dir)
        return;
    std::filesystem::create_directories(*dir);
    surface.present();
    if (auto picture = surface.snapshot())
        picture->writePNG(*dir + "/" + name + ".png");
}

} // namespace showcase
