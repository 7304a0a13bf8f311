#pragma once
// Counting semaphore whose timed wait reads the process clock. Any thread.
#include <memory>

namespace plat {

class Semaphore {
public:
    explicit Semaphore(long value = 0);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void signal();
    // True when a signal was taken; false after `timeoutSeconds` (negative: wait forever).
    bool wait(double timeoutSeconds = -1);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace plat
