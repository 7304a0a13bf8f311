/*
 * Takes a failed ad through notification, recording and removal. impressionFailedWithError starts
 * from an impression's facts and impressionTypeFailed from a bare kind and location; both use the
 * same notify and remove steps. The removers and the failure observer are process-wide, each
 * behind its own mutex, and are copied out before being called.
 */
#include "ads/client/RZHImpressionManager.h"

#include <map>
#include <mutex>

#include "ads/client/Roriziviva.h"

namespace ads {

namespace {
std::mutex removersMutex;
// Callers must hold removersMutex while they use the returned map.
std::map<int, std::function<void(const std::string&)>>& removers() {
    static auto* map = new std::map<int, std::function<void(const std::string&)>>();
    return *map;
}
} // namespace

void RZHImpressionManager::setRemover(int type, std::function<void(const std::string&)> remover) {
    std::lock_guard lock(removersMutex);
    // A later registration for the same kind replaces the earlier one, and registering an empty
    // function switches removal off for it.
    removers()[type] = std::move(remover);
}

namespace {
std::mutex failureObserverMutex;
RZHImpressionManager::FailureObserver& failureObserver() {
    static auto* observer = new RZHImpressionManager::FailureObserver();
    return *observer;
}
} // namespace

void RZHImpressionManager::setFailureObserver(FailureObserver observer) {
    std::lock_guard lock(failureObserverMutex);
    failureObserver() = std::move(observer);
}

void RZHImpressionManager::impressionFailedWithError(const RZImpressionFacts& impression,
                                                     const RZHError& error) {
    // Without a location the whole failure is dropped here: no notification, no record, no
    // removal.
    if (!impression.location)
        return;
    // Click errors bypass nofifyDelegateImpressionType, so the failure observer does not hear
    // them. With no facade the host is not told either, but the error is still recorded and the ad
    // removed.
    if (error.isClickError()) {
        if (auto* facade = Roriziviva::sharedRoriziviva())
            facade->delegateManager()->didFailToRecordClick(*impression.location, error.id);
    } else {
        nofifyDelegateImpressionType(impression.type, *impression.location, error);
    }
    RZHErrorHandler::handleRorizivivaViewError(error, impression);
    removeInvalidImpressionOfType(impression.type, impression.location);
}

void RZHImpressionManager::impressionTypeFailed(int type, const std::optional<std::string>& location,
                                                const RZHError& error) {
    // A request without a location is still the host's: it hears the failure, with no name.
    nofifyDelegateImpressionType(type, location.value_or(""), error);
    if (!location)
        return;
    removeInvalidImpressionOfType(type, location);
    RZHErrorHandler::handleRorizivivaViewError(error, type, *location);
}

void RZHImpressionManager::removeInvalidImpressionOfType(int type,
                                                         const std::optional<std::string>& location) {
    if (!location)
        return;
    // Both interstitial kinds are dropped through the facade, so a remover registered for 1 or 5
    // is not consulted.
    if (type == RZImpressionTypeInterstitial || type == RZImpressionTypeVideoInterstitial) {
        if (auto* facade = Roriziviva::sharedRoriziviva())
            facade->removeImpressionAtLocation(location);
        return;
    }
    std::function<void(const std::string&)> remover;
    {
        // The lock covers only the copy. The remover runs after it is released, so it can call
        // setRemover itself without deadlocking on this non-recursive mutex.
        std::lock_guard lock(removersMutex);
        if (auto it = removers().find(type); it != removers().end())
            remover = it->second;
    }
    // Only kinds 2 and 3 get this far with effect: an in-play failure (4) removes nothing even if
    // a remover was registered for it.
    if (remover && (type == RZImpressionTypeMoreApps || type == RZImpressionTypeRewardedVideo))
        remover(*location);
}

void RZHImpressionManager::nofifyDelegateImpressionType(int type, const std::string& location,
                                                        const RZHError& error) {
    FailureObserver observer;
    {
        std::lock_guard lock(failureObserverMutex);
        observer = failureObserver();
    }
    // Called before the facade check, so the observer hears the failure even when there is no
    // facade to pass it to the host.
    if (observer)
        observer(type, location, error);
    auto* facade = Roriziviva::sharedRoriziviva();
    if (!facade)
        return;
    auto manager = facade->delegateManager();
    switch (type) {
    case RZImpressionTypeMoreApps:
        manager->didFailToLoadMoreApps(location, error.id);
        break;
    case RZImpressionTypeRewardedVideo:
        manager->didFailToLoadRewardedVideo(location, error.id);
        break;
    case RZImpressionTypeInPlay:
        manager->didFailToLoadInPlay(location, error.id);
        break;
    case RZImpressionTypeInterstitial:
    case RZImpressionTypeVideoInterstitial:
        manager->didFailToLoadInterstitial(location, error.id);
        break;
    // An unknown kind, such as the default 0 of RZImpressionFacts, reaches no delegate callback,
    // although the observer has already been told.
    default:
        break;
    }
}

} // namespace ads
