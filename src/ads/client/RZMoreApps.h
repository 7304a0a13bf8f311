#pragma once
// The more-apps page: one cached more-apps impression per location, the "/more/get" and
// "/more/show" requests, a pause that ignores further shows while one is under way, the last
// cached answer kept on disk as a fallback for a failed request, and the badge count the host's
// more-apps button shows ("updateBadge" tells it to read the count again).
//
// A page for a host view controller is presented modally over it in its own controller; without
// one it goes through the presenter. With the host's loading option a show's overlay covers the
// page's request; its cross shows after kLoadingCloseDelay, and a person who closes it with the
// cross is not shown the page when it comes (it stays cached for the next show).
//
// Threads: everything runs on the main thread except the building of "/more/get" (a global
// queue). One lock guards the cached and pending tables and the badge; the pause, the modal
// controller and the wrapper table are main-thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "ads/client/RZImpression.h"
#include "ads/client/RZPendingRequests.h"

namespace ads {

class RZMoreAppsViewController;

class RZMoreApps {
public:
    static constexpr const char* kDirectory = "RZMoreAppsDirectory";
    static constexpr const char* kCacheName = "RZMoreAppCache";
    static constexpr const char* kUpdateBadgeNotification = "updateBadge";
    static constexpr double kLoadingCloseDelay = 3.0;
    using Str = std::optional<std::string>;
    using ImpressionPtr = std::shared_ptr<RZImpression>;

    static RZMoreApps& shared();
    static void purgeSharedInstance(); // tests

    void cacheMoreApps(const Str& location, bool sendNow = true, double delay = 0.0);
    void showMoreApps(plat::ui::ViewController* vc, const Str& location);
    bool hasMoreApps(const std::string& location);
    void setBadgeCount(uint64_t count);
    uint64_t badgeNumber() const;
    void removeImpressionAtLocation(const Str& location);
    void loadMoreApps(const std::string& location, bool shouldCache, plat::ui::ViewController* vc,
                      bool sendNow = true);
    void attemptShowingMoreApps(const ImpressionPtr& impression, plat::ui::ViewController* vc,
                                bool fromCache = false);
    void airAttemptShowingMoreApps(const Str& location, bool show);
    void attemptShowingMoreAppsConfirmed(const ImpressionPtr& impression, plat::ui::ViewController* vc);
    // A page shown over the host's view controller leaves with its modal controller.
    void dismissMoreAppsViewController();
    const std::shared_ptr<RZMoreAppsViewController>& moreAppsVC() const { return moreAppsVC_; }
    void unPauseClicks() { pauseClicks_ = false; }
    bool pauseClicks() const { return pauseClicks_; }
    // The facade files impressions it builds from more-apps answers here.
    void storeCached(const std::string& location, const ImpressionPtr& impression);
    ImpressionPtr cachedMoreApps(const std::string& location);

private:
    void postBadge();
    // The loading overlay of a show for `location`, over `vc` (or the window).
    void displayLoadingView(const std::string& location, plat::ui::ViewController* vc);

    mutable std::mutex mutex_;
    std::map<std::string, ImpressionPtr> cachedMoreApps_, airCachedImpressions_;
    struct RequestInfo {
        bool shouldCache = true; // kept as the running request's: a later show does not replace it
    };
    RZPendingRequests<RequestInfo> pendingRequests_;
    bool pauseClicks_ = false;
    std::set<std::string> abandonedShows_; // shows whose overlay the person closed; main thread
    std::shared_ptr<RZMoreAppsViewController> moreAppsVC_; // main thread
    bool userDefinedBadgeNumber_ = false, shouldDrawBadge_ = false;
    uint64_t badgeNumber_ = 0;
};

} // namespace ads
