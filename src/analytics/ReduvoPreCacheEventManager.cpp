/*
 * Keeps early events in one list that is reached through blocks run on the cache's own queue, with
 * the caller waiting until its block is done.
 */
#include "analytics/ReduvoPreCacheEventManager.h"

#include "platform/DispatchQueue.h"
#include "platform/Value.h"

namespace analytics {

// Copies the parameters, so the caller's value need not outlive the call; a null pointer stays
// null and differs from an empty value.
ReduvoPreCacheEvent::ReduvoPreCacheEvent(std::string name, const plat::Value* p, bool t)
    : eventName(std::move(name)), params(p ? std::make_shared<const plat::Value>(*p) : nullptr), timed(t) {}

ReduvoPreCacheEventManager& ReduvoPreCacheEventManager::sharedInstance() {
    static ReduvoPreCacheEventManager manager;
    return manager;
}

ReduvoPreCacheEventManager::ReduvoPreCacheEventManager()
    : queue_(std::make_unique<plat::DispatchQueue>("net.reduvo.agent.precache")) {}

ReduvoPreCacheEventManager::~ReduvoPreCacheEventManager() = default;

void ReduvoPreCacheEventManager::processWriteSyncWithBlock(const std::function<void(Log&)>& block) {
    queue_->sync([&] { block(log_); });
}

void ReduvoPreCacheEventManager::clearForTesting() {
    processWriteSyncWithBlock([](Log& log) { log.clear(); });
}

} // namespace analytics
