#pragma once
// Runs the main run loop (real clock) until a condition holds or a bounded real time passes:
// the transport answers on its own thread, and completions come back on the main queue.
#include <chrono>
#include <functional>

#include "platform/RunLoop.h"

namespace adstest {

inline bool runMainUntil(const std::function<bool()>& done, double seconds = 20) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        plat::RunLoop::main().runOnce(0.01);
    }
    return true;
}

} // namespace adstest
