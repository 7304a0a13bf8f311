#pragma once
// Serial and concurrent dispatch queues on a shared, growing pool of worker threads. Work
// submitted to the main queue runs on the main run loop, so tests driven by the virtual clock
// see it in order. Delayed work is timed by the main run loop, then handed to its queue.
// Every method may be called from any thread.
#include <functional>
#include <memory>
#include <string>

namespace plat {

class DispatchGroup;

class DispatchQueue {
public:
    enum class Kind { Serial, Concurrent };
    enum class Priority { Background = -2, Low = -1, Default = 0, High = 2 };

    static DispatchQueue& main();
    static DispatchQueue& global(Priority priority = Priority::Default);
    // The queue whose work is running on the calling thread, or null.
    static DispatchQueue* current();

    DispatchQueue(std::string label, Kind kind = Kind::Serial);
    ~DispatchQueue(); // waits for work already submitted
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    const std::string& label() const;
    bool isMain() const;

    void async(std::function<void()> work);
    void async(DispatchGroup& group, std::function<void()> work);
    // Runs `work` on this queue and waits. Waiting from work this queue already holds (its own
    // serial or main work, a barrier, a reader with a barrier queued behind it, or work it is
    // itself waiting for through a sync elsewhere) would deadlock: that throws std::logic_error
    // naming the queue.
    void sync(const std::function<void()>& work);
    void barrierAsync(std::function<void()> work); // concurrent queues: runs alone
    void barrierSync(const std::function<void()>& work);
    void after(double seconds, std::function<void()> work);

    // Runs `work` exactly once per flag, even when called from many threads at once.
    struct OnceFlag;
    static void once(OnceFlag& flag, const std::function<void()>& work);

    struct Impl;

private:
    DispatchQueue(std::string label, Kind kind, int priority, bool mainQueue);
    std::shared_ptr<Impl> impl_;
};

struct DispatchQueue::OnceFlag {
    OnceFlag();
    ~OnceFlag();
    struct State;
    std::unique_ptr<State> state;
};

} // namespace plat
