#pragma once
// The ad roads behind the facade, kept to the ad client: caching and showing interstitials per
// location, what the impressions' views report, and the click flow from the host's confirmation
// to the opening of the target (a URL, or the store sheet). The facade owns one and hands its ad
// calls here; the roads read the facade only through `Facade` below, so this side never reaches
// into the facade's members. The roads are the delegate of the interstitials they load and of
// the openers of their clicks. Two files: RorizivivaAdRoads.cpp (caching, showing, impression
// events, the wrappers' go-ahead) and RorizivivaAdRoadsClick.cpp (the click flow).
//
// Threads: as the facade's. Caching and showing decisions, impression events and the click flow
// run on the main thread; the tables of cached, wrapper-held and on-screen impressions sit under
// the roads' lock, which is taken before the prefetcher's and never while the facade's identity
// lock is held. The parked shows and pending requests keep a lock of their own.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ads/client/RZImpression.h"
#include "ads/client/RZParkedShows.h"
#include "ads/client/RZPendingRequests.h"
#include "ads/client/RZURLOpener.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"

namespace plat {
class Timer;
}
namespace plat::ui {
class StoreProductViewController;
class StoreProductViewControllerDelegate;
class ViewController;
} // namespace plat::ui

namespace ads {

class RZDefaultViewController;
class RZHDelegateManger;
class RZHImpressionManager;
class RZHTTPAPIRequest;

class RorizivivaAdRoads : public RZImpressionDelegate,
                          public RZUrlOpenerDelegate,
                          public std::enable_shared_from_this<RorizivivaAdRoads> {
public:
    using Str = std::optional<std::string>;
    using ImpressionPtr = std::shared_ptr<RZImpression>;

    // A cached interstitial older than a day is not shown.
    static constexpr double kValidityAge = 86400.0;
    // Posted when the click of a more-apps list or an in-play ad has ended.
    static constexpr const char* kResetClickNotification = "resetClick";

    // What the roads read of the facade: its session, its settings and whether it is still the
    // process's facade (tests replace it; a facade replaced meanwhile caches nothing more).
    class Facade {
    public:
        virtual ~Facade() = default;
        virtual bool isCurrent() const = 0;
        virtual bool sessionStarted() const = 0;
        virtual bool initialized() const = 0;
        virtual bool viewVisible() const = 0;
        virtual bool autoCacheAds() const = 0;
        virtual bool requestInterstitialsInFirstSession() const = 0;
        virtual bool pauseClickForConfirmation() const = 0;
        virtual bool prefetchVideoContent() const = 0;
        virtual std::string framework() const = 0;
        virtual unsigned long statusBarBehavior() const = 0;
    };

    RorizivivaAdRoads(std::unique_ptr<Facade> facade, std::shared_ptr<RZHDelegateManger> delegateManager,
                      std::shared_ptr<RZHImpressionManager> impressionManager);
    ~RorizivivaAdRoads() override;

    // The get request of an ad unit: the web path's body names the cached assets, the native
    // path's the local videos; both the location.
    static std::shared_ptr<RZHTTPAPIRequest> adGetRequest(const std::string& webPath,
                                                          const std::string& nativePath,
                                                          const std::string& location, bool cache);
    static bool checkIfResponseHasError(const plat::Value& response);
    static std::vector<std::string> keepVideosFromResponseObject(const plat::Value& response);

    // Interstitials: cached per location, shown from the cache or loaded to show.
    void cacheInterstitial(const Str& location, bool sendNow, double delay);
    void showInterstitial(plat::ui::ViewController* vc, const Str& location);
    bool hasInterstitial(const std::string& location);
    void removeImpressionAtLocation(const Str& location);
    // A unit's show on the main thread: refused with error 8 while another ad view is up.
    void showUnitUnlessAViewIsVisible(int type, const Str& location, const char* codeLocation,
                                      std::function<void()> show);
    // The checks before any get request: a started session, a location, and no interstitial
    // in the first session unless the host allows it.
    bool checkIfValid(int type, const Str& location);
    void responseHasError(const plat::Value& response, int type, const std::string& location);
    void impressionTypeFailedToInitialize(int type, const std::string& location, const RZHError& error);
    void loadRorizivivaViewForResponse(const plat::Value& response, int type, bool shouldCache,
                                       const std::string& location, plat::ui::ViewController* vc = nullptr);
    void downloadVideosInResponseDictionary(const plat::Value& response);
    void attemptShowingInterstitial(const ImpressionPtr& impression, bool fromCache,
                                    const plat::Value& moreData);
    // The AIR and Cocos2dx wrappers' go-ahead for a show kept back for them.
    void airShow(bool rewarded, const std::string& location, bool show);

    // What the impressions' views report (main thread).
    void impressionReadyToBeDisplayed(const ImpressionPtr& impression, const plat::Value& moreData) override;
    void impressionDisplayed(const ImpressionPtr& impression, const plat::Value& moreData) override;
    void impressionFailedToInitialize(const ImpressionPtr& impression, const RZHError& error) override;
    void impressionCloseTriggered(const ImpressionPtr& impression) override;
    void impressionCloseTriggered(const ImpressionPtr& impression, bool isDeveloperTriggered) override;
    // The one place every kind's tap passes: the shown ad's record decides whether it is a click.
    bool impressionClickTriggered(const ImpressionPtr& impression, RZHClick click) override;
    void playbackCompleted(const ImpressionPtr& impression) override;
    void nilOutVisibleImpression(const ImpressionPtr& impression);
    void forceDismissViewNotification();
    void setVisibleImpression(std::shared_ptr<RZImpressionProtocol> impression);
    std::shared_ptr<RZImpressionProtocol> visibleImpression() const;

    // The click flow (main thread).
    void didPassAgeGate(bool passed);
    void productViewControllerFinished();
    std::shared_ptr<plat::ui::StoreProductViewController> storeProductViewController() const;
    bool appSheetVisible() const { return appSheetVisible_.load(); }
    bool clickHandlingInProgress() const { return clickHandlingInProgress_.load(); }
    void urlWillOpen(RZURLOpener& opener) override;
    void urlFailedToOpen(RZURLOpener& opener) override;
    void urlDidOpen(RZURLOpener& opener, bool opened) override;

private:
    // What a get request was for: a cache, or a show (in the host's view controller, if any).
    struct RequestInfo {
        bool shouldCache = true;
        std::weak_ptr<plat::ui::ViewController> viewController; // the host's, never kept alive
    };
    class SheetDelegate;

    // Small readers of a server's answer, and the presentation layer's side.
    static Str stringAt(const plat::Value& object, const char* key);
    static bool boolAt(const plat::Value& object, const char* key); // true, a non-zero number, "1" or "true"
    static const plat::Value* valueAt(const plat::Value& object, const char* key); // null: absent or null
    static bool isVideoKind(int type);
    // A kind that stays on screen with more to tap after a click: the more-apps list, in-play.
    static bool isRepeatableKind(int type);
    // A click's flow has ended (opened, failed, declined, the store sheet came or went): a
    // repeatable ad takes taps again, and "resetClick" says so.
    void clickFlowEnded(const ImpressionPtr& impression);
    // The window lost or got back the focus, or the application left or came back: every click
    // flow under way has ended. `back`: the person is back at the game (the focus came back, or
    // the application became active), and a video paused behind a link still being opened
    // plays on.
    void endClickFlows(bool back);
    void observeApplicationActivity();
    // The end of the pause a click made on a video: its link opened or failed to, the store
    // sheet closed, the host declined. Nothing while the store sheet is up.
    void endClickPause(const ImpressionPtr& impression);
    static RZDefaultViewController& presenter();

    bool isFirstSession() const;
    bool isWrapperFramework() const;
    void loadInterstitial(const std::string& location, bool shouldCache, plat::ui::ViewController* vc,
                          bool sendNow);
    ImpressionPtr cachedInterstitial(const std::string& location);
    void impressionReady(const ImpressionPtr& impression);
    void attemptShowingInterstitialConfirmed(const ImpressionPtr& impression, bool fromCache,
                                             const plat::Value& moreData);
    void sendInterstitialShow(const ImpressionPtr& impression, const plat::Value& moreData);
    ImpressionPtr takeAirCached(bool rewarded, const std::string& location);
    // A record the server only keeps (a completed video, a click): a video's playing times
    // added, retried until sent, no answer awaited; at once, or when the manager flushes.
    static void sendWithPlaybackTimes(const std::shared_ptr<RZHTTPAPIRequest>& request,
                                      RZImpression& impression, bool sendNow);

    void clickResponseReceived(const plat::Value& response, const ImpressionPtr& impression,
                               const RZHClick& click);
    void clickResponseReceivedApproved(const plat::Value& response, const ImpressionPtr& impression,
                                       const RZHClick& click);
    void clickResponseToURL(const std::string& url, const ImpressionPtr& impression);
    void handleClickError(const RZHError& error, const ImpressionPtr& impression);
    void showProductSheet(const ImpressionPtr& impression, const std::string& iTunesId);
    // The store sheet's end: closed by the user, or the loading overlay's close button.
    void productViewControllerDidFinish(std::shared_ptr<plat::ui::StoreProductViewController> sheet);
    // Reveals the loading overlay's close button after the ad's "loading_view_timer" seconds.
    std::shared_ptr<plat::Timer> startLoadingViewTimer(const ImpressionPtr& impression);
    void loadingViewTimerFinished(plat::Timer& timer);
    std::pair<std::shared_ptr<RZURLOpener>, ImpressionPtr> takeOpener(RZURLOpener& opener);

    const std::unique_ptr<Facade> facade_;
    const std::shared_ptr<RZHDelegateManger> delegateManager_;
    const std::shared_ptr<RZHImpressionManager> impressionManager_;

    mutable std::recursive_mutex mutex_; // the interstitial tables, the visible impression, the openers
    std::map<std::string, ImpressionPtr> cachedInterstitials_, airCachedInterstitials_,
        airCachedRewardedVideos_;
    RZPendingRequests<RequestInfo> pendingRequests_;
    RZParkedShows parkedShows_;
    std::shared_ptr<RZImpressionProtocol> visibleImpression_;
    std::mutex airMutex_; // the wrappers' go-ahead takes and shows one kept impression at a time

    // The click flow's state (main thread).
    std::function<void(bool)> currentConfirmation_;
    std::atomic<bool> clickHandlingInProgress_{false}, hideImpressionForAgeGate_{false},
        appSheetVisible_{false};
    // Each opener under way with the impression whose click it opens.
    std::map<const RZURLOpener*, std::pair<std::shared_ptr<RZURLOpener>, ImpressionPtr>> openers_;
    // The shown ads whose click flow has not ended (under the roads' lock).
    std::vector<std::weak_ptr<RZImpression>> clicksUnderWay_;
    std::once_flag observing_;
    std::vector<plat::NotificationCenter::Token> activityObservers_;
    std::shared_ptr<plat::ui::StoreProductViewController> storeProductViewController_;
    std::shared_ptr<plat::ui::StoreProductViewControllerDelegate> sheetDelegate_;
    std::shared_ptr<plat::ui::ViewController> blankVC_; // presents the sheet when no host controller does
    std::shared_ptr<plat::Timer> loadingViewTimer_;
    Str currentiTunesId_;
};

} // namespace ads
