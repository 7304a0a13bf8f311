#pragma once
// Tracks a set of pending pieces of work: notify runs a block once all of them have left.
// Any thread.
#include <functional>
#include <memory>

namespace plat {

class DispatchQueue;

class DispatchGroup {
public:
    DispatchGroup();
    ~DispatchGroup();
    DispatchGroup(const DispatchGroup&) = delete;
    DispatchGroup& operator=(const DispatchGroup&) = delete;

    void enter();
    void leave(); // more leaves than enters is a programming error: std::logic_error
    // Runs `block` on `queue` once the group is empty (at once if it already is). Each
    // notification fires once.
    void notify(DispatchQueue& queue, std::function<void()> block);
    // Waits until the group is empty or `timeoutSeconds` pass on the process clock
    // (negative: forever). True when the group emptied.
    bool wait(double timeoutSeconds = -1);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace plat
