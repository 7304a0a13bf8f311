#include "support/RunMainUntil.h"

#include <algorithm>
#include <chrono>

#include "platform/Clock.h"
#include "platform/RunLoop.h"

namespace testsupport {
namespace {

using RealClock = std::chrono::steady_clock;

double secondsSince(RealClock::time_point begin) {
    return std::chrono::duration<double>(RealClock::now() - begin).count();
}

} // namespace

bool runMainUntil(const std::function<bool()>& done, double realSeconds) {
    plat::RunLoop& loop = plat::RunLoop::main();
    const auto begin = RealClock::now();
    const double virtualBegin = plat::Clock::now();
    while (!done()) {
        const double real = secondsSince(begin);
        if (real > realSeconds)
            return false;
        if (!plat::Clock::isVirtual()) {
            loop.runOnce(std::min(0.01, realSeconds - real));
            continue;
        }
        // Virtual time may catch up with the real time this wait has taken, no further.
        const double allowed = virtualBegin + real - plat::Clock::now();
        if (loop.runOnce(std::max(0.0, allowed)))
            continue;
        // Nothing was ready: wait a little for a post from the threads doing the real work.
        // Counted busy meanwhile, the loop waits on its own wake-up without moving time.
        plat::Clock::BusyScope holdTime;
        loop.runOnce(0);
    }
    return true;
}

} // namespace testsupport
