/*
 * Keeps the locations whose load has to be tried again and hands them back to the facade when one
 * of four notifications arrives. The constructor subscribes, so nothing is retried before an
 * instance exists. Each retry empties both lists, interstitials first, and a location that fails
 * again has to be parked anew.
 */
#include "ads/client/RZCacheRequestRetryManager.h"

#include "ads/client/Roriziviva.h"
#include "ads/net/RZVideoPrefetcher.h"

namespace ads {

namespace {
std::mutex sharedMutex;
std::shared_ptr<RZCacheRequestRetryManager>& slot() {
    static auto* s = new std::shared_ptr<RZCacheRequestRetryManager>();
    return *s;
}
} // namespace

// The reference is used after the lock is released. It stays valid even across
// purgeSharedInstance(), which retires the old manager instead of destroying it.
RZCacheRequestRetryManager& RZCacheRequestRetryManager::shared() {
    std::lock_guard lock(sharedMutex);
    if (!slot())
        slot() = std::make_shared<RZCacheRequestRetryManager>();
    return *slot();
}

void RZCacheRequestRetryManager::purgeSharedInstance() {
    std::shared_ptr<RZCacheRequestRetryManager> old;
    {
        std::lock_guard lock(sharedMutex);
        old = std::move(slot());
    }
    if (!old)
        return;
    old->observers_.clear();
    std::lock_guard lock(old->mutex_);
    old->interstitialRetries_.clear();
    old->rewardedRetries_.clear();
    // The old manager stays alive with the process: a notification under way may still reach it.
    static auto* retired = new std::vector<std::shared_ptr<RZCacheRequestRetryManager>>();
    // The lock above is on a mutex inside the old manager; the retired pointer keeps that mutex
    // alive until it is unlocked.
    retired->push_back(std::move(old));
}

RZCacheRequestRetryManager::RZCacheRequestRetryManager() {
    plat::NotificationCenter& center = plat::NotificationCenter::defaultCenter();
    // The blocks hold a bare this, so the manager must outlive any notification that can still
    // reach them.
    for (const char* name : {"video-downloaded", RZVideoPrefetchCompleteNotification,
                             RZVideoPrefetchWillNotRunNotification, RZVideoPrefetchListedNotification})
        observers_.push_back(
            center.addObserver(name, nullptr, [this](const plat::Notification&) { retryAllLocations(); }));
}

RZCacheRequestRetryManager::~RZCacheRequestRetryManager() = default;

void RZCacheRequestRetryManager::addInterstitialRetryLocation(const std::string& location) {
    addLocation(location, interstitialRetries_);
}

void RZCacheRequestRetryManager::addRewardedRetryLocation(const std::string& location) {
    addLocation(location, rewardedRetries_);
}

void RZCacheRequestRetryManager::addLocation(const std::string& location, std::vector<std::string>& list) {
    std::lock_guard lock(mutex_);
    list.push_back(location);
}

template <typename Block>
void RZCacheRequestRetryManager::retryLocations(std::vector<std::string>& list, Block block) {
    std::vector<std::string> copy;
    {
        std::lock_guard lock(mutex_);
        // The swap empties the list in one step, so two notifications at once cannot both take the
        // same location. One parked again during the loop below lands in the emptied list and
        // waits for the next notification, instead of prolonging this loop.
        copy.swap(list);
    }
    for (const auto& location : copy)
        block(location);
}

void RZCacheRequestRetryManager::retryAllLocations() {
    retryLocations(interstitialRetries_, [](const std::string& l) { Roriziviva::cacheInterstitial(l); });
    retryLocations(rewardedRetries_, [](const std::string& l) { Roriziviva::cacheRewardedVideo(l); });
}

std::vector<std::string> RZCacheRequestRetryManager::interstitialRetries() const {
    std::lock_guard lock(mutex_);
    return interstitialRetries_;
}

std::vector<std::string> RZCacheRequestRetryManager::rewardedRetries() const {
    std::lock_guard lock(mutex_);
    return rewardedRetries_;
}

} // namespace ads
