#pragma once
// Puts the process on the virtual clock for the lifetime of a test and drains the main run loop
// on the way out, so nothing scheduled by one test fires in another.
#include <cstdint>

namespace testsupport {

class VirtualTime {
public:
    VirtualTime();
    ~VirtualTime();
    VirtualTime(const VirtualTime&) = delete;
    VirtualTime& operator=(const VirtualTime&) = delete;

    double now() const; // monotonic seconds on the virtual clock
    double start() const { return start_; }
    void runFor(double seconds); // runs the main loop while advancing time
    void runUntilIdle();         // runs what is ready without moving time

private:
    double start_;
};

} // namespace testsupport
