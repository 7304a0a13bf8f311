#pragma once
// Rewarded videos: one rewarded impression per location, the get request (native or web view)
// with concurrent requests for a location merged, the wait for the video prefetch, the
// server's pop-ups before and after the video, "/reward/show", and the reward handed to the
// host once, as a plain integer, when the video was watched to its end. The unit owns its
// impressions' events; display, clicks and the video-complete report are the facade's.
//
// Threads: everything on the main thread except the building of the get request (a global
// queue). One lock guards the cached table (the parked shows and pending requests keep their
// own); the pop-up flag is main-thread only.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ads/client/RZImpression.h"
#include "ads/client/RZParkedShows.h"
#include "ads/client/RZPendingRequests.h"

namespace ads {

class RZRewarded : public RZImpressionDelegate, public std::enable_shared_from_this<RZRewarded> {
public:
    using Str = std::optional<std::string>;
    using ImpressionPtr = std::shared_ptr<RZImpression>;
    static constexpr const char* kPrefetchOffMessage =
        "Prefetching of video content is turned off, rewarded videos will not be available to show or cache.";

    struct RequestInfo {
        bool isPlayAnother = false;
        bool shouldCache = true;
        std::weak_ptr<plat::ui::ViewController> viewController; // the host's, never kept alive
    };

    static RZRewarded& shared();
    static std::shared_ptr<RZRewarded> sharedPointer();
    static void purgeSharedInstance(); // tests

    void cacheRewardedVideo(const Str& location, bool sendNow = true, double delay = 0.0);
    void showRewardedVideo(plat::ui::ViewController* vc, const std::string& location, bool skipConfirmation = false);
    bool hasRewardedVideo(const std::string& location);
    void removeRewardedVideoFromCache(const ImpressionPtr& impression);
    void removeImpressionAtLocation(const Str& location);
    void loadRewardedVideo(const std::string& location, bool shouldCache, bool skipConfirmation,
                           plat::ui::ViewController* vc, bool sendNow);
    void attemptShowingVideo(const ImpressionPtr& impression);
    void impressionReady(const ImpressionPtr& impression);
    void showPostInterstitialConfirmationPopup(const ImpressionPtr& impression);
    void showPlayAnotherPopup(const ImpressionPtr& impression);

    // RZImpressionDelegate.
    void impressionReadyToBeDisplayed(const ImpressionPtr& impression, const plat::Value& moreData) override;
    void impressionDisplayed(const ImpressionPtr& impression, const plat::Value& moreData) override;
    void impressionFailedToInitialize(const ImpressionPtr& impression, const RZHError& error) override;
    void impressionCloseTriggered(const ImpressionPtr& impression) override;
    void impressionCloseTriggered(const ImpressionPtr& impression, bool isDeveloperTriggered) override;
    bool impressionClickTriggered(const ImpressionPtr& impression, RZHClick click) override;
    void playbackCompleted(const ImpressionPtr& impression) override;

private:
    void goAhead(const ImpressionPtr& impression);
    void storeCached(const ImpressionPtr& impression);

    std::mutex mutex_;
    std::map<std::string, ImpressionPtr> cachedRewarded_;
    RZPendingRequests<RequestInfo> pendingRequests_;
    RZParkedShows parkedShows_;
    bool pendingVideo_ = false;
};

} // namespace ads
