#include "analytics/ReduvoActor.h"

#include <mutex>

#include "platform/DispatchGroup.h"
#include "platform/DispatchQueue.h"

namespace analytics {

namespace {
std::mutex gActiveThreadMutex;           // every actor's activeThread_, never held while a block runs
thread_local ReduvoActor* tCurrentActor; // the thread's "kReduvoActorCurrentActor"
} // namespace

std::unique_ptr<ReduvoActor> ReduvoActor::create(const std::optional<std::string>& description,
                                                 plat::DispatchQueue* target) {
    if (!description)
        return nullptr;
    return std::make_unique<ReduvoActor>(*description, target);
}

ReduvoActor::ReduvoActor(const std::string& description, plat::DispatchQueue* target)
    : queue_(std::make_unique<plat::DispatchQueue>(description)), target_(target) {}

ReduvoActor::~ReduvoActor() = default;

ReduvoActor* ReduvoActor::currentActor() {
    return tCurrentActor;
}

std::optional<std::thread::id> ReduvoActor::activeThread() const {
    std::lock_guard lock(gActiveThreadMutex);
    return activeThread_;
}

template <typename Run> void ReduvoActor::runMarked(std::optional<std::thread::id> thread, Run&& run) {
    ReduvoActor* previousActor = tCurrentActor;
    tCurrentActor = this;
    std::optional<std::thread::id> previousThread;
    {
        std::lock_guard lock(gActiveThreadMutex);
        previousThread = activeThread_;
        activeThread_ = thread;
    }
    auto restore = [&] {
        {
            std::lock_guard lock(gActiveThreadMutex);
            activeThread_ = previousThread;
        }
        tCurrentActor = previousActor;
    };
    try {
        run();
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

void ReduvoActor::wrapSyncBlock(const std::function<void()>& block, std::exception_ptr& exception) {
    // The thread that runs the block (our queues run a synchronous block on their own thread, not
    // the waiting caller's): a synchronous call from inside it must run inline.
    runMarked(std::this_thread::get_id(), [&] {
        try {
            block();
        } catch (const std::exception&) {
            exception = std::current_exception();
        }
    });
}

void ReduvoActor::wrapAsyncBlock(const std::function<void()>& block) {
    runMarked(std::this_thread::get_id(), [&] {
        try {
            block();
        } catch (const std::exception&) {
            // Nobody waits for an asynchronous block: what it throws is dropped.
        }
    });
}

void ReduvoActor::syncBlock(const std::function<void()>& block) {
    if (!block)
        return;
    std::exception_ptr exception;
    if (activeThread() == std::this_thread::get_id())
        wrapSyncBlock(block, exception); // inside one of our blocks: waiting would never end
    else
        queue().barrierSync([&] { wrapSyncBlock(block, exception); });
    if (exception)
        std::rethrow_exception(exception);
}

void ReduvoActor::asyncBlock(std::function<void()> block) {
    asyncBlock(std::move(block), nullptr);
}

void ReduvoActor::asyncBlock(std::function<void()> block, plat::DispatchGroup* group) {
    if (!block)
        return;
    auto work = [this, block = std::move(block)] { wrapAsyncBlock(block); };
    if (group)
        queue().async(*group, std::move(work));
    else
        queue().barrierAsync(std::move(work));
}

} // namespace analytics
