#pragma once
// Runs the main run loop until a condition holds or a bounded real time passes: the way a test
// waits for work on real sockets and threads (a loopback server's answer, a worker's result).
//
// On the virtual clock time moves meanwhile, but never further than real time has since the
// wait began: a timer that guards real work (a request's timeout, a retry's delay) fires only
// once the real work had that long to end, however slow or busy the machine. A test that
// waits for a virtual timer with nothing real under way says so with VirtualTime::runFor.
#include <functional>

namespace testsupport {

bool runMainUntil(const std::function<bool()>& done, double realSeconds = 30);

} // namespace testsupport
