#pragma once
// Events logged before the first session exists. The facade appends them, the first session
// takes them over as its first events; both decide and act inside one synchronous step on the
// cache's own queue, so an event either reaches the session or waits here, never neither.
// Bounded at the session's own event limit: a host logging in a loop before starting cannot
// grow memory without end.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ValueFwd.h"

namespace plat {
class DispatchQueue;
}

namespace analytics {

struct ReduvoPreCacheEvent {
    ReduvoPreCacheEvent(std::string name, const plat::Value* params, bool timed);
    std::string eventName;
    std::shared_ptr<const plat::Value> params; // null: none
    bool timed = false;
};

class ReduvoPreCacheEventManager {
public:
    static constexpr size_t kMaxCachedEvents = 1000;
    using Log = std::vector<ReduvoPreCacheEvent>;

    static ReduvoPreCacheEventManager& sharedInstance();
    ReduvoPreCacheEventManager();
    ~ReduvoPreCacheEventManager();

    // Runs `block` on the cache's queue with the cached events and waits for it.
    void processWriteSyncWithBlock(const std::function<void(Log&)>& block);
    void clearForTesting();

private:
    std::unique_ptr<plat::DispatchQueue> queue_;
    Log log_;
};

} // namespace analytics
