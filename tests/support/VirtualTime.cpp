/*
 * Drives the process-wide clock and main run loop, so overlapping instances would share one time.
 */
#include "support/VirtualTime.h"

#include "platform/Clock.h"
#include "platform/RunLoop.h"

namespace testsupport {

VirtualTime::VirtualTime() {
    plat::Clock::setVirtual(true);
    start_ = plat::Clock::now();
}

VirtualTime::~VirtualTime() {
    // Drained before the clock switches back, so leftover work still sees virtual time.
    plat::RunLoop::main().runUntilIdle();
    plat::Clock::setVirtual(false);
}

double VirtualTime::now() const {
    return plat::Clock::now();
}

void VirtualTime::runFor(double seconds) {
    plat::RunLoop::main().runFor(seconds);
}

void VirtualTime::runUntilIdle() {
    plat::RunLoop::main().runUntilIdle();
}

} // namespace testsupport
