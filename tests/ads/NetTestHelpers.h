#pragma once
// Runs the main run loop until a condition holds or a bounded real time passes: the transport
// answers on its own thread, and completions come back on the main queue. On the virtual clock
// time moves no faster than real time meanwhile (see support/RunMainUntil.h).
#include <chrono>
#include <functional>

#include "platform/RunLoop.h"
#include "support/RunMainUntil.h"

namespace adstest {

inline bool runMainUntil(const std::function<bool()>& done, double seconds = 20) {
    return testsupport::runMainUntil(done, seconds);
}

} // namespace adstest
