#pragma once
// A gate a loopback server's handler waits at until the test opens it: a request held under way
// for as long as the test needs. Shared by pointer, as handlers outlive the test's frame.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace testsupport {

class Gate {
public:
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    // Waits until released, or `limit` at most; true when released.
    bool wait(std::chrono::seconds limit = std::chrono::seconds(600)) {
        std::unique_lock lock(mutex_);
        return opened_.wait_for(lock, limit, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Opens its gate when it goes, so that no handler is left waiting past the test.
struct OpenAtEnd {
    std::shared_ptr<Gate> gate;
    ~OpenAtEnd() { gate->release(); }
};

} // namespace testsupport
