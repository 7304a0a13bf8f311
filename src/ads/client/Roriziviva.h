#pragma once
// The ad client's facade: the host starts the client with its application id, signature and
// delegate, then asks for ads per location; every other part of the client reads the facade's
// settings and session state. The start checks the id and signature, marks the session started
// at once and runs the start-up on the global queue: the tracked session start, the
// configuration request and, once it ends (either way), the install report, the first prefetch
// cycle and the host's didInitialize once per process. Becoming active again after that starts
// a new round.
//
// The ad roads (interstitials, what the impressions' views report, the click flow) sit behind
// the facade in RorizivivaAdRoads, which it owns; the ad calls below hand their work there.
// The facade's source is in several files, listed in RorizivivaInternal.h.
//
// Threads: the host calls on the main thread; the session flags and settings may be read from
// any thread. Host callbacks go through the delegate forwarder (main thread). Caching and
// showing decisions, impression events and the click flow run on the main thread.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ads/client/RZHDelegateManger.h"
#include "ads/client/RZHImpressionManager.h"
#include "ads/client/RZImpression.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"

namespace plat::ui {
class StoreProductViewController;
} // namespace plat::ui

namespace ads {

class RZHTTPAPIRequest;
class RorizivivaAdRoads;

// Integration checks of the host's id and signature.
class RZDiagnosticHelper {
public:
    static bool isValidHex(const std::optional<std::string>& text, size_t length);
    static bool isValidAppIdFormat(const std::optional<std::string>& appId);
    static bool isValidAppSignatureFormat(const std::optional<std::string>& signature);
};

// The started guard for other classes: false, with the integration warning, before a start.
bool RZCheckSessionStarted(const char* method);

// The presenter's re-orientation, replaceable in tests; by default the shared presenter.
class RZPresenter {
public:
    virtual ~RZPresenter() = default;
    virtual void rotateImpression(RZImpressionProtocol& impression, long orientation, bool animated) = 0;
    virtual void rotateLoadingView() = 0;
};

class Roriziviva : public std::enable_shared_from_this<Roriziviva> {
public:
    using Str = std::optional<std::string>;

    static constexpr const char* kSDKVersion = "6.6.1";
    static constexpr const char* kMinimumSystemVersion = "7.0";
    static constexpr uint64_t kReportedFlag = 0x40000000;
    static constexpr uint64_t kAllPhases = 1;
    static constexpr const char* kDeviceOrientationDidChangeNotification =
        "UIDeviceOrientationDidChangeNotification";
    static constexpr const char* kInstallPath = "/api/install";

    static constexpr const char* kSystemTooOldLog =
        "WARNING: Roriziviva Requires IOS OS Version Of Atleast %s. Initialization Failed.";
    static constexpr const char* kInvalidAppIdLog =
        "WARNING: Invalid AppId format. Must be 24 chars, [0-9,a-f]. Initialization Failed.";
    static constexpr const char* kInvalidSignatureLog =
        "WARNING: Invalid Application Signature format. Must be 40 chars, [0-9,a-f]. Initialization Failed.";
    static constexpr const char* kInvalidAppIdReason = "Invalid AppId format";
    static constexpr const char* kInvalidSignatureReason = "Invalid Application Signature format";
    static constexpr const char* kPublisherDisabledWarning =
        "\n \n Roriziviva Integration Warning: your account has been set to advertiser only. %s has been "
        "disabled. Please contact support if you expect this call to function. \n \n \n";
    static constexpr const char* kNotStartedWarning =
        "\n \n Roriziviva Integration Warning: startWithAppId:appSignature:delegate must be called before %s "
        "\n "
        "\n \n";
    static constexpr const char* kNoLocationWarning =
        "\n \n Roriziviva Integration Warning: A valid location parameter is required for %s: \n \n";
    static constexpr const char* kInitializationFailedLog = "initializationFailed phase=%lu reason=%s";
    static constexpr double kValidityAge = 86400.0; // a cached interstitial's life

    // The facade; null on a system older than 7.0 (with the warning, on every call).
    static Roriziviva* sharedRoriziviva();
    static std::shared_ptr<Roriziviva> sharedPointer();
    // Tests: a fresh facade, as a new process would have.
    static void purgeSharedInstance();
    Roriziviva();
    ~Roriziviva();

    static bool isSessionStarted();
    static bool isInitialized();
    static void startWithAppId(const Str& appId, const Str& appSignature,
                               std::weak_ptr<RorizivivaDelegate> delegate);
    static void setDelegate(std::weak_ptr<RorizivivaDelegate> delegate);
    static bool isPublisherCallAllowed(const char* method);

    // Interstitials.
    static void cacheInterstitial(const Str& location);
    static bool hasInterstitial(const Str& location);
    static void showInterstitial(const Str& location);
    static void showInterstitial(plat::ui::ViewController* vc, const Str& location);
    // More apps, rewarded videos and in-play ads.
    static void cacheMoreApps(const Str& location);
    static bool hasMoreApps(const Str& location);
    static void showMoreApps(const Str& location);
    static void showMoreApps(plat::ui::ViewController* vc, const Str& location);
    static void cacheRewardedVideo(const Str& location);
    static bool hasRewardedVideo(const Str& location);
    static void showRewardedVideo(const Str& location);
    static void showRewardedVideo(plat::ui::ViewController* vc, const Str& location);
    static void cacheInPlay(const Str& location);
    static bool hasInPlay(const Str& location);
    static std::shared_ptr<class RZInPlay> getInPlay(const Str& location);
    // The AIR and Cocos2dx wrappers' go-ahead for what the facade kept back for them.
    static void airShowInterstitial(const Str& location, bool show);
    static void airShowRewardedVideo(const Str& location, bool show);
    static void airShowMoreApps(const Str& location, bool show);
    // The host's answer to didPauseClickForConfirmation (the age gate).
    static void didPassAgeGate(bool passed);
    static void dismissRorizivivaView();

    // Host settings.
    static void setAutoCacheAds(bool on);
    static bool getAutoCacheAds();
    static void setShouldRequestInterstitialsInFirstSession(bool on);
    static bool getShouldRequestInterstitialsInFirstSession();
    static void setShouldPauseClickForConfirmation(bool on);
    static bool getShouldPauseClickForConfirmation();
    static void setShouldDisplayLoadingViewForMoreApps(bool on);
    static bool getShouldDisplayLoadingViewForMoreApps();
    static void setShouldPrefetchVideoContent(bool on);
    // The host's incoming URLs: true when one was a deep link of the ad client, now handled.
    static bool handleOpenURL(const std::string& url, const Str& sourceApplication);
    static bool handleOpenURL(const std::string& url, const Str& sourceApplication, const Str& annotation);
    // Automatic purchase reports: the host's decision overrides the server's from then on.
    static void setAutoIAPTracking(bool on);
    static bool getAutoIAPTracking();
    static void setStatusBarBehavior(unsigned long behavior);
    static void setCustomId(const Str& customId);
    static Str getCustomId();
    static void setMediation(unsigned long library, const std::string& version);
    static void setFramework(unsigned long framework);
    static void setFramework(unsigned long framework, const std::string& version);
    static void setFrameworkVersion(const std::string& version);
    static void setRorizivivaWrapperVersion(const std::string& version);
    static std::string getFramework();
    static std::string getDeviceIdentifier();
    static std::string getSDKVersion() { return kSDKVersion; }
    static bool isViewVisible();
    static void setViewIsVisible(bool visible);
    static bool isAnyViewVisible();
    static std::map<unsigned long, std::string> RZFrameworkNames();
    static std::map<unsigned long, std::string> RZMediationLibraryNames();
    // The process-wide texts the requests read.
    static std::string mediation();
    static std::string frameworkVersion();
    static std::string wrapperVersion();

    static unsigned long interfaceOrientationStringToInterfaceOrientation(const std::string& text);
    static unsigned long supportedOrientationsMask();
    static unsigned long orientationsMask(const plat::Value& orientationNames); // OR of the names' masks

    // Instance operations.
    void setAppId(const std::string& appId);
    void setAppSignature(const std::string& signature);
    Str appId();
    std::string appSignature();
    void startSessionInternal();
    void startSession() { startSessionInternal(); }
    void completeInitializationPhase(uint64_t phase);
    void failInitialization(uint64_t phase, const std::string& reason);
    void install();
    void initializeAudioSessionMonitoring();
    void appDidBecomeActive();
    void orientationChanged();

    // The ad roads' calls that the units and tests make through the facade.
    using ImpressionPtr = std::shared_ptr<RZImpression>;
    // The checks before any get request: a started session, a location, and no interstitial in
    // the first session unless the host allows it.
    bool checkIfValid(int type, const Str& location);
    // The get request of an ad unit: the web path's body names the cached assets, the native
    // path's the local videos; both the location.
    static std::shared_ptr<RZHTTPAPIRequest> adGetRequest(const std::string& webPath,
                                                          const std::string& nativePath,
                                                          const std::string& location, bool cache);
    void removeImpressionAtLocation(const Str& location);
    static bool checkIfResponseHasError(const plat::Value& response);
    void responseHasError(const plat::Value& response, int type, const std::string& location);
    void loadRorizivivaViewForResponse(const plat::Value& response, int type, bool shouldCache,
                                       const std::string& location, plat::ui::ViewController* vc = nullptr);
    void downloadVideosInResponseDictionary(const plat::Value& response);
    void attemptShowingInterstitial(const ImpressionPtr& impression, const plat::Value& moreData);
    // What the impressions' views report (main thread).
    void impressionFailedToInitialize(const ImpressionPtr& impression, const RZHError& error);
    void impressionCloseTriggered(const ImpressionPtr& impression);
    void impressionCloseTriggered(const ImpressionPtr& impression, bool isDeveloperTriggered);
    bool impressionClickTriggered(const ImpressionPtr& impression, RZHClick click);
    void playbackCompleted(const ImpressionPtr& impression);
    void nilOutVisibleImpression(const ImpressionPtr& impression);
    // The click flow's store sheet, and whether a click is being handled (main thread).
    void productViewControllerFinished();
    std::shared_ptr<plat::ui::StoreProductViewController> storeProductViewController() const;
    bool appSheetVisible() const;
    bool clickHandlingInProgress() const;

    bool shouldPrefetchVideoContent() const;
    void prefetchVideos();
    bool isSandBoxed() const { return sandboxed_.load(); }
    void setSandBoxed(bool on) { sandboxed_ = on; }
    Str currentTemplateGUID() const;
    void setCurrentTemplateGUID(const Str& guid);
    unsigned long statusBarBehavior() const { return statusBarBehavior_.load(); }
    long orientation() const;
    void setOrientation(long orientation);
    static unsigned long orientationMaskForUIInterfaceOrientation(long orientation);
    static Str deviceOrientationString(long orientation);
    const plat::Value& supportedOrientations() const { return supportedOrientations_; }
    bool customShouldAutorotate() const { return true; }
    bool customPrefersStatusBarHidden() const { return true; }
    unsigned long customSupportedInterfaceOrientations() const;
    void enableWebView();
    void disableWebView();
    bool isWebViewEnabled() const;

    std::shared_ptr<RZHDelegateManger> delegateManager() const { return delegateManager_; }
    std::shared_ptr<RZHImpressionManager> impressionManager() const { return impressionManager_; }
    Str startUpFailureReason() const;
    uint64_t initializationFlags() const { return initializationFlags_.load(); }

    // The impression on screen.
    void setVisibleImpression(std::shared_ptr<RZImpressionProtocol> impression);
    std::shared_ptr<RZImpressionProtocol> visibleImpression() const;
    static void setPresenter(std::shared_ptr<RZPresenter> presenter);

    // The audio listeners: the session's interruption (type 'irsm' = may resume) and route
    // change (reason 3 phone call, 1 or 2 headphones).
    void audioInterruption(uint32_t type);
    void audioRouteChanged(long reason);

private:
    class RoadsFacade;
    void init();
    void warnIfNoLocation(const Str& location, const char* method) const;
    static std::shared_ptr<Roriziviva> publisherCall(const char* method, const Str& location);
    // The show calls' common bodies; `method` is the host's call, named in its warnings.
    static void showInterstitialFor(const char* method, plat::ui::ViewController* vc, const Str& location);
    static void showMoreAppsFor(const char* method, plat::ui::ViewController* vc, const Str& location);
    static void showRewardedVideoFor(const char* method, plat::ui::ViewController* vc, const Str& location);

    std::atomic<bool> autoCacheAds_{true}, sessionStarted_{false}, initialized_{false}, viewIsVisible_{false},
        sandboxed_{false}, shouldRequestInterstitialsInFirstSession_{true},
        shouldPauseClickForConfirmation_{false}, shouldDisplayLoadingViewForMoreApps_{false},
        shouldPrefetchVideoContent_{true}, orientationOverriden_{false};
    std::atomic<long> orientation_{0};
    std::atomic<unsigned long> statusBarBehavior_{0};
    std::atomic<uint64_t> initializationFlags_{0};
    plat::Value supportedOrientations_;

    mutable std::mutex mutex_; // the start-up's failure reason, the observers
    Str startUpFailureReason_;
    // The identity every request reads, under a lock of its own that is never held while another is
    // taken: the prefetcher asks for it while holding its own lock, and the ad roads call into the
    // prefetcher while holding theirs.
    mutable std::mutex identityMutex_;
    Str appId_, appSignature_, templateGuid_, customIdentifier_;

    std::shared_ptr<RZHDelegateManger> delegateManager_;
    std::shared_ptr<RZHImpressionManager> impressionManager_;
    std::shared_ptr<RorizivivaAdRoads> roads_; // made at init, never replaced
    std::vector<plat::NotificationCenter::Token> observers_;
};

} // namespace ads
