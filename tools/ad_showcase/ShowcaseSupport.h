#pragma once
// Pumping the main loop while the window keeps drawing, and screenshots.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "platform/gfx/GLSurface.h"
#include "platform/gfx/Image.h"

namespace showcase {

// Runs the main loop, presenting every turn, until done() or the time is up (false then).
template <typename Pred> bool pumpUntil(plat::GLSurface& surface, Pred done, double seconds) {
    const double deadline = plat::Clock::now() + seconds;
    while (!done()) {
        if (plat::Clock::now() > deadline)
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
