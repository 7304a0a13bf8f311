#pragma once
// Blocks run one at a time on a private serial queue, synchronously or asynchronously. The
// running thread is marked as the actor's, so a synchronous call made from inside one of the
// actor's own blocks runs at once instead of waiting for itself; an exception thrown by a
// synchronous block reaches its caller, one thrown by an asynchronous block is dropped.
// Any thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace plat {
class DispatchGroup;
class DispatchQueue;
} // namespace plat

namespace analytics {

class ReduvoActor {
public:
    static constexpr const char* kCurrentActorKey = "kReduvoActorCurrentActor";

    // An actor needs a description: without one there is none.
    static std::unique_ptr<ReduvoActor> create(const std::optional<std::string>& description,
                                               plat::DispatchQueue* target = nullptr);
    explicit ReduvoActor(const std::string& description, plat::DispatchQueue* target = nullptr);
    ~ReduvoActor();

    void syncBlock(const std::function<void()>& block);
    void asyncBlock(std::function<void()> block);
    void asyncBlock(std::function<void()> block, plat::DispatchGroup* group);

    // The actor whose block the calling thread is running, or null.
    static ReduvoActor* currentActor();
    std::optional<std::thread::id> activeThread() const;
    // Where the blocks run: the actor's own queue, or the target given at creation.
    plat::DispatchQueue& queue() { return target_ ? *target_ : *queue_; }

private:
    void wrapSyncBlock(const std::function<void()>& block, std::exception_ptr& exception);
    void wrapAsyncBlock(const std::function<void()>& block);
    template <typename Run> void runMarked(std::optional<std::thread::id> thread, Run&& run);

    std::unique_ptr<plat::DispatchQueue> queue_;
    plat::DispatchQueue* target_ = nullptr;
    std::optional<std::thread::id> activeThread_; // guarded by the process-wide actor mutex
};

} // namespace analytics
