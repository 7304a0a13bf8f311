#include "ads/client/Roriziviva.h"

#include <cmath>
#include <cstdlib>

#include "ads/client/RZAnalytics.h"
#include "ads/client/RZAppCall.h"
#include "ads/client/RZCacheRequestRetryManager.h"
#include "ads/client/RZConfig.h"
#include "ads/client/RZInPlayManager.h"
#include "ads/client/RZMoreApps.h"
#include "ads/client/RZRewarded.h"
#include "ads/client/RZTrack.h"
#include "ads/client/RorizivivaAdRoads.h"
#include "ads/net/RZClientContext.h"
#include "ads/net/RZHTTPAPIRequest.h"
#include "ads/net/RZIdentity.h"
#include "ads/net/RZLog.h"
#include "ads/net/RZNetworkManager.h"
#include "ads/net/RZThreadingHelper.h"
#include "ads/net/RZVideoPrefetcher.h"
#include "ads/view/RZDefaultViewController.h"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Device.h"
#include "platform/DispatchQueue.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "platform/audio/AudioSession.h"

namespace ads {

namespace {

constexpr uint32_t kInterruptionShouldResume = plat::fourCharCode("irsm");
constexpr uint32_t kInterruptionShouldNotResume = plat::fourCharCode("irnr");

std::mutex sharedMutex;
std::shared_ptr<Roriziviva>& sharedSlot() {
    static auto* facade = new std::shared_ptr<Roriziviva>(); // outlives exit: workers may still ask
    return *facade;
}

std::mutex textsMutex;
struct ProcessTexts {
    std::string framework, frameworkVersion, wrapperVersion, mediation;
};
ProcessTexts& texts() {
    static auto* t = new ProcessTexts();
    return *t;
}

std::mutex presenterMutex;
std::shared_ptr<RZPresenter>& presenterSlot() {
    static auto* presenter = new std::shared_ptr<RZPresenter>();
    return *presenter;
}

std::string cut(const std::string& version) {
    return version.size() > 20 ? version.substr(0, 20) : version;
}

// "9.3.5" against "7.0", number by number.
bool versionBelow(const std::string& version, const std::string& minimum) {
    auto parts = [](const std::string& s) {
        std::vector<long> out;
        size_t i = 0;
        while (i <= s.size()) {
            size_t j = s.find('.', i);
            if (j == std::string::npos)
                j = s.size();
            out.push_back(std::strtol(s.substr(i, j - i).c_str(), nullptr, 10));
            i = j + 1;
        }
        return out;
    };
    std::vector<long> a = parts(version), b = parts(minimum);
    a.resize(std::max(a.size(), b.size()));
    b.resize(a.size());
    return a < b;
}

// A report's field as text: strings as they are, other values in JSON.
std::optional<std::string> textAt(const plat::Value& fields, const char* key) {
    if (!fields.is_object() || !fields.contains(key) || fields[key].is_null())
        return std::nullopt;
    return fields[key].is_string() ? fields[key].get<std::string>() : fields[key].dump();
}

// What the request road reads of the facade, the configuration and the tracker.
class FacadeContext : public RZClientContext {
public:
    std::optional<std::string> appId() const override {
        auto* f = Roriziviva::sharedRoriziviva();
        return f ? f->appId() : std::nullopt;
    }
    std::string appSignature() const override {
        auto* f = Roriziviva::sharedRoriziviva();
        return f ? f->appSignature() : std::string();
    }
    bool isSandBoxed() const override {
        auto* f = Roriziviva::sharedRoriziviva();
        return f && f->isSandBoxed();
    }
    std::optional<std::string> currentTemplateGUID() const override {
        auto* f = Roriziviva::sharedRoriziviva();
        return f ? f->currentTemplateGUID() : std::nullopt;
    }
    std::string framework() const override { return Roriziviva::getFramework(); }
    std::optional<std::string> customId() const override { return Roriziviva::getCustomId(); }
    long orientation() const override {
        auto* f = Roriziviva::sharedRoriziviva();
        return f ? f->orientation() : 3;
    }
    std::string mediation() const override { return Roriziviva::mediation(); }
    std::string frameworkVersion() const override { return Roriziviva::frameworkVersion(); }
    std::string wrapperVersion() const override { return Roriziviva::wrapperVersion(); }
    std::optional<std::string> sessionID() const override { return RZTrack::getSessionID(); }
    void trackRequestEvent(const std::string& event, const std::string& kingdom, const std::string& phylum,
                           const plat::Value& meta) override {
        RZTrack::trackRequestEvent(event, kingdom, phylum, std::nullopt, std::nullopt, std::nullopt, meta);
    }
    void trackException(const std::string& what, const std::string& className,
                        const std::string& method) override {
        RZTrack::Exception exception{"std::exception", what, {}};
        RZTrack::trackException(&exception, className, method, plat::Value::object());
    }
    std::optional<std::string> configVariant() const override {
        auto v = RZConfig::configVariant();
        return v && !v->empty() ? v : std::nullopt;
    }
    std::optional<std::string> currentUserAgent() const override { return RZConfig::currentUserAgent(); }
    std::string webviewVersion() const override { return RZConfig::webviewVersionText(); }
    plat::Value trackingLevels() const override { return RZConfig::trackingLevels(); }
};

// What the prefetch cache reads of the facade and the configuration, and its reports.
class FacadePrefetchContext : public RZPrefetchContext {
public:
    bool isInitialized() const override { return Roriziviva::isInitialized(); }
    bool shouldPrefetchVideoContent() const override {
        auto* f = Roriziviva::sharedRoriziviva();
        return f && f->shouldPrefetchVideoContent();
    }
    bool publisherDisabled() const override { return RZConfig::publisherDisabled(); }
    bool prefetchDisabled() const override { return RZConfig::prefetchDisabled(); }
    bool webviewMode() const override { return RZConfig::webviewEnabled(); }
    int64_t cacheTimeToLive() const override { return RZConfig::cacheTimeToLive(); }
    int64_t cacheMaxBytes() const override { return RZConfig::cacheMaxBytes(); }
    std::vector<std::string> webviewDirectories() const override { return RZConfig::webviewDirectories(); }
    void track(const std::string& event, const plat::Value& data) override {
        auto text = [&](const char* key) { return textAt(data, key); };
        auto number = [&](const char* key) -> int32_t {
            return data.is_object() && data.contains(key) && data[key].is_number() ? data[key].get<int32_t>()
                                                                                   : 0;
        };
        if (event == "prefetch_begin")
            RZTrack::trackVideoPrefetchBegin();
        else if (event == "prefetch_complete")
            RZTrack::trackVideoPrefetchComplete();
        else if (event == "prefetch_synchronize")
            RZTrack::trackVideoPrefetchSynchronize(number("templates"), number("added"), number("deleted"));
        else if (event == "download_start")
            RZTrack::trackVideoPrefetchDownloadStart(text("url"), text("filename"));
        else if (event == "download_success")
            RZTrack::trackVideoPrefetchDownloadSuccess(text("url"), text("filename"), text("time"));
        else if (event == "download_failure")
            RZTrack::trackVideoPrefetchDownloadFailure(text("url"), text("filename"), text("time"),
                                                       text("error"));
        else if (event == "cache_event")
            RZTrack::trackVideoPrefetchCacheEvent(text("event"), text("status"), text("id"));
        else
            RZTrack::trackWebviewWarning(
                event, text("event"), std::nullopt,
                data.is_object() && data.contains("meta") ? data["meta"] : plat::Value(), text("adUnit"));
    }
};

// What the presentation layer asks of the client: the facade's flags and orientation, the
// delegate's display notices, the configuration's web-view settings and tracking.
class FacadeHost : public RZPresentationHost {
public:
    bool isViewVisible() const override { return Roriziviva::isViewVisible(); }
    void setViewIsVisible(bool visible) override { Roriziviva::setViewIsVisible(visible); }
    int orientation() const override {
        auto* f = Roriziviva::sharedRoriziviva();
        return f ? static_cast<int>(f->orientation()) : 3;
    }
    int statusBarBehavior() const override {
        auto* f = Roriziviva::sharedRoriziviva();
        return f ? static_cast<int>(f->statusBarBehavior()) : 0;
    }
    void willDisplayView() override {
        if (auto* f = Roriziviva::sharedRoriziviva())
            f->delegateManager()->willDisplayView();
    }
    void didDismissView() override {
        if (auto* f = Roriziviva::sharedRoriziviva())
            f->delegateManager()->didDismissView();
    }
    bool appSheetVisible() const override {
        auto* f = Roriziviva::sharedRoriziviva();
        return f && f->appSheetVisible();
    }
    void productViewControllerFinished() override {
        if (auto* f = Roriziviva::sharedRoriziviva())
            f->productViewControllerFinished();
    }
    int webViewType() const override { return static_cast<int>(RZConfig::webViewType()); }
    void setCurrentUserAgent(const std::string& agent) override { RZConfig::setCurrentUserAgent(agent); }
    void track(const std::string& kind, const plat::Value& fields) override {
        auto text = [&](const char* key) { return textAt(fields, key); };
        auto integer = [&](const char* key) {
            return static_cast<int32_t>(std::strtol(text(key).value_or("0").c_str(), nullptr, 10));
        };
        auto flag = [&](const char* key) { return text(key) == std::optional<std::string>("1"); };
        std::optional<plat::Value> meta;
        if (fields.is_object() && fields.contains("meta") && !fields["meta"].is_null())
            meta = fields["meta"];
        if (kind == "webview-error")
            RZTrack::trackWebviewError(text("category"), text("event"), text("data"), meta, text("adUnit"));
        else if (kind == "webview-critical-error")
            RZTrack::trackWebviewCriticalError(text("category"), text("event"), text("data"), meta,
                                               text("adUnit"));
        else if (kind == "webview-warning")
            RZTrack::trackWebviewWarning(text("category"), text("event"), text("data"), meta, text("adUnit"));
        else if (kind == "webview-event")
            RZTrack::trackWebviewEvent(text("category"), text("event"), text("data"), meta, text("adUnit"));
        else if (kind == "playback-start")
            RZTrack::trackVideoPlayerStart(text("id"), text("adId"), integer("playCount"));
        else if (kind == "replay")
            RZTrack::trackVideoPlayerReplay(text("id"), text("adId"));
        else if (kind == "playback-stop")
            RZTrack::trackVideoPlayerStop(text("id"), text("adId"));
        else if (kind == "open-external-url")
            RZTrack::trackOpenExternalUrl(text("url"), text("location"));
        else if (kind == "open-external-url-error")
            RZTrack::trackOpenExternalUrlError(text("url"), text("location"));
        // The native views.
        else if (kind == "close-show")
            RZTrack::trackVideoPlayerCloseShow(text("id"), text("adId"), integer("delay"));
        else if (kind == "controls-toggle")
            RZTrack::trackVideoPlayerControlsToggle(text("id"), text("adId"), flag("value"));
        else if (kind == "confirmation-show")
            RZTrack::trackVideoConfirmationShow(text("kind"), text("adId"));
        else if (kind == "confirmation-dismiss")
            RZTrack::trackVideoConfirmationDismiss(text("kind"), text("adId"), flag("accept"));
        else if (kind == "install-click")
            RZTrack::trackVideoInstallClick(text("element"), text("videoId"), text("adId"), integer("x"),
                                            integer("y"));
        else if (kind == "more-apps-click")
            RZTrack::trackAdMoreAppsClick(text("kind"), text("location"), text("ad_id"), integer("row"));
    }
    // The native views: the application's orientations, deep links as the impression checks
    // them, the more-apps badge and unit.
    unsigned supportedOrientationsMask() const override {
        return static_cast<unsigned>(Roriziviva::supportedOrientationsMask());
    }
    bool canOpenURL(const std::string& url) const override { return RZImpression::canOpenURL(url); }
    unsigned long moreAppsBadgeNumber() const override { return RZMoreApps::shared().badgeNumber(); }
    void showMoreApps(plat::ui::ViewController* controller, const std::string& location) override {
        if (controller)
            Roriziviva::showMoreApps(controller, location);
        else
            Roriziviva::showMoreApps(location);
    }
};

} // namespace

static_assert(Roriziviva::kValidityAge == RorizivivaAdRoads::kValidityAge, "one age for a cached interstitial");

// What the ad roads read of the facade. Weakly: the roads outlive a facade that tests replace
// only as long as a request of theirs is under way.
class Roriziviva::RoadsFacade : public RorizivivaAdRoads::Facade {
public:
    explicit RoadsFacade(std::weak_ptr<Roriziviva> facade) : facade_(std::move(facade)) {}
    bool isCurrent() const override {
        auto f = facade_.lock();
        return f && f.get() == Roriziviva::sharedRoriziviva();
    }
    bool sessionStarted() const override { return Roriziviva::isSessionStarted(); }
    bool initialized() const override { return Roriziviva::isInitialized(); }
    bool viewVisible() const override { return Roriziviva::isViewVisible(); }
    bool autoCacheAds() const override {
        auto f = facade_.lock();
        return f && f->autoCacheAds_.load();
    }
    bool requestInterstitialsInFirstSession() const override {
        auto f = facade_.lock();
        return f && f->shouldRequestInterstitialsInFirstSession_.load();
    }
    bool pauseClickForConfirmation() const override {
        return Roriziviva::getShouldPauseClickForConfirmation();
    }
    bool prefetchVideoContent() const override {
        auto f = facade_.lock();
        return f && f->shouldPrefetchVideoContent();
    }
    std::string framework() const override { return Roriziviva::getFramework(); }
    unsigned long statusBarBehavior() const override {
        auto f = facade_.lock();
        return f ? f->statusBarBehavior() : 0;
    }

private:
    std::weak_ptr<Roriziviva> facade_;
};

// ---- checks and guards -------------------------------------------------------------------

bool RZDiagnosticHelper::isValidHex(const std::optional<std::string>& text, size_t length) {
    if (!text || text->size() != length)
        return false;
    return text->find_first_not_of("0123456789abcdef") == std::string::npos;
}
bool RZDiagnosticHelper::isValidAppIdFormat(const std::optional<std::string>& appId) {
    return isValidHex(appId, 24);
}
bool RZDiagnosticHelper::isValidAppSignatureFormat(const std::optional<std::string>& signature) {
    return isValidHex(signature, 40);
}

bool RZCheckSessionStarted(const char* method) {
    if (Roriziviva::isSessionStarted())
        return true;
    plat::logf(Roriziviva::kNotStartedWarning, method);
    return false;
}

bool Roriziviva::isPublisherCallAllowed(const char* method) {
    if (!RZConfig::publisherDisabled())
        return true;
    plat::logf(kPublisherDisabledWarning, method);
    return false;
}

void Roriziviva::warnIfNoLocation(const Str& location, const char* method) const {
    if (!location)
        plat::logf(kNoLocationWarning, method);
}

// ---- creation ----------------------------------------------------------------------------

Roriziviva::Roriziviva() = default;
Roriziviva::~Roriziviva() = default;

std::shared_ptr<Roriziviva> Roriziviva::sharedPointer() {
    if (versionBelow(plat::Device::systemVersion(), kMinimumSystemVersion)) {
        RZLogWarn(kSystemTooOldLog, kMinimumSystemVersion);
        return nullptr;
    }
    std::lock_guard lock(sharedMutex);
    if (!sharedSlot()) {
        sharedSlot() = std::make_shared<Roriziviva>();
        sharedSlot()->init();
    }
    return sharedSlot();
}

Roriziviva* Roriziviva::sharedRoriziviva() {
    return sharedPointer().get();
}

void Roriziviva::purgeSharedInstance() {
    std::shared_ptr<Roriziviva> old;
    {
        std::lock_guard lock(sharedMutex);
        old = std::move(sharedSlot());
    }
    if (old)
        old->observers_.clear();
    {
        std::lock_guard lock(textsMutex);
        texts() = {};
    }
    setPresenter(nullptr);
    RZCacheRequestRetryManager::purgeSharedInstance();
    RZMoreApps::purgeSharedInstance();
    RZRewarded::purgeSharedInstance();
    RZInPlayManager::purgeSharedInstance();
    RZThreadingHelper::executeBlockOnMainThread([] { RZPresentationHost::setShared(nullptr); });
    RZClientContext::setShared(nullptr);
    RZVideoPrefetcher::setContext(nullptr);
}

void Roriziviva::init() {
    supportedOrientations_ =
        plat::Bundle::mainBundle().objectForInfoDictionaryKey("UISupportedInterfaceOrientations");
    delegateManager_ = std::make_shared<RZHDelegateManger>();
    impressionManager_ = std::make_shared<RZHImpressionManager>();
    roads_ = std::make_shared<RorizivivaAdRoads>(std::make_unique<RoadsFacade>(weak_from_this()),
                                                 delegateManager_, impressionManager_);
    RZLoadLogLevelFromEnvironment();
    RZClientContext::setShared(std::make_shared<FacadeContext>());
    RZVideoPrefetcher::setContext(std::make_shared<FacadePrefetchContext>());

    std::weak_ptr<Roriziviva> weak = weak_from_this();
    plat::NotificationCenter& center = plat::NotificationCenter::defaultCenter();
    observers_.push_back(center.addObserver(plat::Application::DidBecomeActiveNotification, nullptr,
                                            [weak](const plat::Notification&) {
                                                if (auto self = weak.lock())
                                                    self->appDidBecomeActive();
                                            }));
    observers_.push_back(center.addObserver(kDeviceOrientationDidChangeNotification, nullptr,
                                            [weak](const plat::Notification&) {
                                                if (auto self = weak.lock())
                                                    self->orientationChanged();
                                            }));
    // Parked loads go out again once the prefetch cache has news.
    RZCacheRequestRetryManager::shared();
    // The ad client's own deep links show an interstitial or the more-apps page.
    RZAppCall::setShowInterstitial([](const std::string& location) { showInterstitial(location); });
    RZAppCall::setShowMoreApps([](const std::string& location) { showMoreApps(location); });
    // The failure router drops a unit's broken cached ad through the unit.
    RZHImpressionManager::setRemover(RZImpressionTypeMoreApps, [](const std::string& l) {
        RZMoreApps::shared().removeImpressionAtLocation(l);
    });
    RZHImpressionManager::setRemover(RZImpressionTypeRewardedVideo, [](const std::string& l) {
        RZRewarded::shared().removeImpressionAtLocation(l);
    });
    RZThreadingHelper::executeBlockOnMainThread(
        [] { RZPresentationHost::setShared(std::make_shared<FacadeHost>()); });
}

bool Roriziviva::isSessionStarted() {
    auto* f = sharedRoriziviva();
    return f && f->sessionStarted_.load();
}

bool Roriziviva::isInitialized() {
    auto* f = sharedRoriziviva();
    return f && f->initialized_.load();
}

Roriziviva::Str Roriziviva::startUpFailureReason() const {
    std::lock_guard lock(mutex_);
    return startUpFailureReason_;
}

// ---- start -------------------------------------------------------------------------------

void Roriziviva::startWithAppId(const Str& appId, const Str& appSignature,
                                std::weak_ptr<RorizivivaDelegate> delegate) {
    auto facade = sharedPointer();
    if (!facade)
        return;
    facade->delegateManager_->setDelegate(std::move(delegate));
    if (!RZDiagnosticHelper::isValidAppIdFormat(appId)) {
        RZLogWarn("%s", kInvalidAppIdLog);
        std::lock_guard lock(facade->mutex_);
        facade->startUpFailureReason_ = kInvalidAppIdReason;
        return;
    }
    if (!RZDiagnosticHelper::isValidAppSignatureFormat(appSignature)) {
        RZLogWarn("%s", kInvalidSignatureLog);
        std::lock_guard lock(facade->mutex_);
        facade->startUpFailureReason_ = kInvalidSignatureReason;
        return;
    }
    {
        std::lock_guard lock(facade->mutex_);
        facade->startUpFailureReason_.reset();
    }
    facade->setAppId(*appId);
    facade->setAppSignature(*appSignature);
    if (!facade->sessionStarted_.load()) {
        RZVideoPrefetcher::shared();
        facade->startSessionInternal();
    }
}

void Roriziviva::setDelegate(std::weak_ptr<RorizivivaDelegate> delegate) {
    if (auto* f = sharedRoriziviva())
        f->delegateManager_->setDelegate(std::move(delegate));
}

void Roriziviva::setAppId(const std::string& appId) {
    {
        std::lock_guard lock(identityMutex_);
        appId_ = appId;
    }
    RZConfig::setAppId(appId);
}

void Roriziviva::setAppSignature(const std::string& signature) {
    {
        std::lock_guard lock(identityMutex_);
        appSignature_ = signature;
    }
    RZConfig::setAppSignature(signature);
}

Roriziviva::Str Roriziviva::appId() {
    {
        std::lock_guard lock(identityMutex_);
        if (appId_)
            return appId_;
    }
    Str stored = RZConfig::appId();
    std::lock_guard lock(identityMutex_);
    if (!appId_)
        appId_ = stored;
    return appId_;
}

std::string Roriziviva::appSignature() {
    {
        std::lock_guard lock(identityMutex_);
        if (appSignature_)
            return *appSignature_;
    }
    Str stored = RZConfig::appSignature();
    std::lock_guard lock(identityMutex_);
    if (!appSignature_)
        appSignature_ = stored;
    return appSignature_.value_or("");
}

void Roriziviva::startSessionInternal() {
    sessionStarted_ = true;
    RZLogVerbose("Bitcode %s", "Enabled");
    RZLogVerbose("Commit Hash:%s", RZHTTPAPIRequest::kCommitHash);
    plat::DispatchQueue::global().async([self = shared_from_this()] {
        RZTrack::trackSessionStart();
        // Listening first: once the client says it is initialized, audio events reach the ad on
        // screen, however soon the configuration answers.
        self->initializeAudioSessionMonitoring();
        RZConfig::requestConfig([self](bool) {
            self->install();
            RZVideoPrefetcher::shared().prefetchVideos();
            self->completeInitializationPhase(1);
            self->initialized_ = true;
            // A prefetch cycle that ended before this point found the facade not ready: what
            // it re-issued is parked again and goes out now.
            RZCacheRequestRetryManager::shared().retryAllLocations();
        });
    });
}

void Roriziviva::completeInitializationPhase(uint64_t phase) {
    uint64_t flags = initializationFlags_.load();
    while (!initializationFlags_.compare_exchange_weak(flags, flags | phase)) {
    }
    uint64_t expected = kAllPhases;
    if (initializationFlags_.compare_exchange_strong(expected, kReportedFlag))
        delegateManager_->didInitialize(true);
}

void Roriziviva::failInitialization(uint64_t phase, const std::string& reason) {
    RZLogWarn(kInitializationFailedLog, static_cast<unsigned long>(phase), reason.c_str());
    if (initializationFlags_.exchange(kReportedFlag) != kReportedFlag)
        delegateManager_->didInitialize(false);
}

void Roriziviva::install() {
    auto request = RZHTTPAPIRequest::create(kInstallPath);
    request->setShouldRetry(true);
    RZNetworkManager::shared().addAPIRequest(
        request, [](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&, const std::any&) {},
        [](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&, const std::any&,
           const plat::Error&) {});
}

void Roriziviva::initializeAudioSessionMonitoring() {
    // Each round of the start-up listens afresh: the tokens of the last round end here.
    std::weak_ptr<Roriziviva> weak = weak_from_this();
    plat::NotificationCenter& center = plat::NotificationCenter::defaultCenter();
    auto interruption = center.addObserver(
        plat::AudioSession::kInterruptionNotification, nullptr, [weak](const plat::Notification& n) {
            auto self = weak.lock();
            if (!self || !n.userInfo || !n.userInfo->is_object())
                return;
            const plat::Value& info = *n.userInfo;
            const unsigned type = info.value(plat::AudioSession::kInterruptionTypeKey, 0u);
            if (type != plat::AudioSession::kInterruptionTypeEnded)
                return;
            const unsigned option = info.value(plat::AudioSession::kInterruptionOptionKey, 0u);
            self->audioInterruption((option & plat::AudioSession::kInterruptionOptionShouldResume)
                                        ? kInterruptionShouldResume
                                        : kInterruptionShouldNotResume);
        });
    auto route = center.addObserver(
        plat::AudioSession::kRouteChangeNotification, nullptr, [weak](const plat::Notification& n) {
            auto self = weak.lock();
            if (!self || !n.userInfo || !n.userInfo->is_object())
                return;
            self->audioRouteChanged(n.userInfo->value(plat::AudioSession::kRouteChangeReasonKey, 0L));
        });
    std::lock_guard lock(mutex_);
    // The first two tokens are the facade's own observers; the audio pair follows them.
    while (observers_.size() > 2)
        observers_.pop_back();
    observers_.push_back(std::move(interruption));
    observers_.push_back(std::move(route));
}

void Roriziviva::audioInterruption(uint32_t type) {
    auto shown = visibleImpression();
    if (!shown || !shown->view())
        return;
    auto view = shown->view();
    RZThreadingHelper::executeBlockOnMainThread([view, type] {
        if (type == kInterruptionShouldResume)
            view->audioInterruptShouldResume();
    });
}

void Roriziviva::audioRouteChanged(long reason) {
    auto shown = visibleImpression();
    if (!shown || !shown->view())
        return;
    auto view = shown->view();
    RZThreadingHelper::executeBlockOnMainThread([view, reason] {
        if (reason == 3)
            view->audioRoutePhoneCall();
        else if (reason == 2 || reason == 1)
            view->audioRouteHeadphones();
    });
}

void Roriziviva::appDidBecomeActive() {
    if (isSessionStarted() && isInitialized())
        startSessionInternal();
}

bool Roriziviva::handleOpenURL(const std::string& url, const Str& sourceApplication) {
    return RZAppCall::handleOpenURL(url, sourceApplication);
}

bool Roriziviva::handleOpenURL(const std::string& url, const Str& sourceApplication, const Str& annotation) {
    return RZAppCall::handleOpenURL(url, sourceApplication, annotation);
}

void Roriziviva::setAutoIAPTracking(bool on) {
    RZIAPPaymentObserver::sharedPaymentObserver().setCodePreference(on);
}

bool Roriziviva::getAutoIAPTracking() {
    return RZIAPPaymentObserver::sharedPaymentObserver().observingTransactions();
}

void Roriziviva::orientationChanged() {
    if (!isSessionStarted())
        return;
    // Weakly: a facade replaced meanwhile (tests) has nothing on screen to turn.
    plat::DispatchQueue::main().after(0.25, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self)
            return;
        std::shared_ptr<RZPresenter> presenter;
        {
            std::lock_guard lock(presenterMutex);
            presenter = presenterSlot();
        }
        auto& real = RZDefaultViewController::shared();
        if (auto shown = self->visibleImpression()) {
            const int type = shown->type();
            const bool animated = !(type == 3 || type == 5);
            if (presenter)
                presenter->rotateImpression(*shown, self->orientation(), animated);
            else
                real.rotateImpression(*shown, static_cast<int>(self->orientation()), animated);
        }
        if (presenter)
            presenter->rotateLoadingView();
        else
            real.rotateLoadingView();
    });
}

void Roriziviva::setPresenter(std::shared_ptr<RZPresenter> presenter) {
    std::lock_guard lock(presenterMutex);
    presenterSlot() = std::move(presenter);
}

// ---- the ad calls ------------------------------------------------------------------------
// Each checks what the host asked for and hands the work to the ad roads or to its unit.

// The guards every publisher call starts with; the facade, or null when the call must stop.
std::shared_ptr<Roriziviva> Roriziviva::publisherCall(const char* method, const Str& location) {
    if (!RZCheckSessionStarted(method) || !isPublisherCallAllowed(method))
        return nullptr;
    auto facade = sharedPointer();
    facade->warnIfNoLocation(location, method);
    return facade;
}

void Roriziviva::cacheInterstitial(const Str& location) {
    if (auto facade = publisherCall("+[Roriziviva cacheInterstitial:]", location))
        facade->roads_->cacheInterstitial(location, true, 0.0);
}

bool Roriziviva::hasInterstitial(const Str& location) {
    if (!RZCheckSessionStarted("+[Roriziviva hasInterstitial:]"))
        return false;
    return location && sharedRoriziviva()->roads_->hasInterstitial(*location);
}

void Roriziviva::showInterstitial(const Str& location) {
    showInterstitial(nullptr, location);
}

void Roriziviva::showInterstitial(plat::ui::ViewController* vc, const Str& location) {
    if (auto facade = publisherCall("+[Roriziviva showInterstitial:]", location))
        facade->roads_->showInterstitial(vc, location);
}

void Roriziviva::dismissRorizivivaView() {
    if (auto facade = sharedPointer())
        RZThreadingHelper::executeBlockOnMainThread(
            [roads = facade->roads_] { roads->forceDismissViewNotification(); });
}

void Roriziviva::didPassAgeGate(bool passed) {
    if (!RZCheckSessionStarted("+[Roriziviva didPassAgeGate:]"))
        return;
    RZThreadingHelper::executeBlockOnMainThread(
        [roads = sharedPointer()->roads_, passed] { roads->didPassAgeGate(passed); });
}

void Roriziviva::cacheMoreApps(const Str& location) {
    if (!publisherCall("+[Roriziviva cacheMoreApps:]", location))
        return;
    RZMoreApps::shared().cacheMoreApps(location);
}

bool Roriziviva::hasMoreApps(const Str& location) {
    if (!RZCheckSessionStarted("+[Roriziviva hasMoreApps:]"))
        return false;
    return location && RZMoreApps::shared().hasMoreApps(*location);
}

void Roriziviva::showMoreApps(const Str& location) {
    showMoreApps(nullptr, location);
}

void Roriziviva::showMoreApps(plat::ui::ViewController* vc, const Str& location) {
    auto facade = publisherCall("+[Roriziviva showMoreApps:]", location);
    if (!facade)
        return;
    facade->roads_->showUnitUnlessAViewIsVisible(
        RZImpressionTypeMoreApps, location, "__36-[Roriziviva showMoreApps:location:]_block_invoke",
        [weakVc = RZImpression::weakController(vc), location] {
            RZMoreApps::shared().showMoreApps(weakVc.lock().get(), location);
        });
}

void Roriziviva::cacheRewardedVideo(const Str& location) {
    if (!publisherCall("+[Roriziviva cacheRewardedVideo:]", location))
        return;
    RZRewarded::shared().cacheRewardedVideo(location);
}

bool Roriziviva::hasRewardedVideo(const Str& location) {
    if (!RZCheckSessionStarted("+[Roriziviva hasRewardedVideo:]"))
        return false;
    return location && RZRewarded::shared().hasRewardedVideo(*location);
}

void Roriziviva::showRewardedVideo(const Str& location) {
    showRewardedVideo(nullptr, location);
}

void Roriziviva::showRewardedVideo(plat::ui::ViewController* vc, const Str& location) {
    auto facade = publisherCall("+[Roriziviva showRewardedVideo:]", location);
    if (!facade)
        return;
    facade->roads_->showUnitUnlessAViewIsVisible(
        RZImpressionTypeRewardedVideo, location, "__41-[Roriziviva showRewardedVideo:location:]_block_invoke",
        [weakVc = RZImpression::weakController(vc), location] {
            RZRewarded::shared().showRewardedVideo(weakVc.lock().get(), *location);
        });
}

void Roriziviva::cacheInPlay(const Str& location) {
    auto facade = publisherCall("+[Roriziviva cacheInPlay:]", location);
    if (!facade)
        return;
    plat::DispatchQueue::global().async([facade, location] {
        if (facade->checkIfValid(RZImpressionTypeInPlay, location))
            RZInPlayManager::shared().startCachingInPlay(*location);
    });
}

bool Roriziviva::hasInPlay(const Str& location) {
    if (!RZCheckSessionStarted("+[Roriziviva hasInPlay:]"))
        return false;
    return location && RZInPlayManager::shared().hasInPlay(*location);
}

std::shared_ptr<RZInPlay> Roriziviva::getInPlay(const Str& location) {
    if (!isPublisherCallAllowed("+[Roriziviva getInPlay:]") || !location)
        return nullptr;
    return RZInPlayManager::shared().getInPlay(*location);
}

// The wrappers' go-ahead for what was kept back for them.
void Roriziviva::airShowInterstitial(const Str& location, bool show) {
    if (!isPublisherCallAllowed("+[Roriziviva airShowInterstitial:show:]") || !location)
        return;
    if (auto facade = sharedPointer()) // none on this system: nothing was kept back
        facade->roads_->airShow(false, *location, show);
}

void Roriziviva::airShowRewardedVideo(const Str& location, bool show) {
    if (!isPublisherCallAllowed("+[Roriziviva airShowRewardedVideo:show:]") || !location)
        return;
    if (auto facade = sharedPointer())
        facade->roads_->airShow(true, *location, show);
}

void Roriziviva::airShowMoreApps(const Str& location, bool show) {
    if (!isPublisherCallAllowed("+[Roriziviva airShowMoreApps:show:]"))
        return;
    RZThreadingHelper::executeBlockOnMainThread(
        [location, show] { RZMoreApps::shared().airAttemptShowingMoreApps(location, show); });
}

// ---- the ad roads' calls for the units and tests ---------------------------------------------

RZHTTPAPIRequestPtr Roriziviva::adGetRequest(const std::string& webPath, const std::string& nativePath,
                                             const std::string& location, bool cache) {
    return RorizivivaAdRoads::adGetRequest(webPath, nativePath, location, cache);
}
bool Roriziviva::checkIfResponseHasError(const plat::Value& response) {
    return RorizivivaAdRoads::checkIfResponseHasError(response);
}
bool Roriziviva::checkIfValid(int type, const Str& location) {
    return roads_->checkIfValid(type, location);
}
void Roriziviva::removeImpressionAtLocation(const Str& location) {
    roads_->removeImpressionAtLocation(location);
}
void Roriziviva::responseHasError(const plat::Value& response, int type, const std::string& location) {
    roads_->responseHasError(response, type, location);
}
void Roriziviva::loadRorizivivaViewForResponse(const plat::Value& response, int type, bool shouldCache,
                                               const std::string& location, plat::ui::ViewController* vc) {
    roads_->loadRorizivivaViewForResponse(response, type, shouldCache, location, vc);
}
void Roriziviva::downloadVideosInResponseDictionary(const plat::Value& response) {
    roads_->downloadVideosInResponseDictionary(response);
}
void Roriziviva::attemptShowingInterstitial(const ImpressionPtr& impression, const plat::Value& moreData) {
    roads_->attemptShowingInterstitial(impression, false, moreData);
}
void Roriziviva::impressionFailedToInitialize(const ImpressionPtr& impression, const RZHError& error) {
    roads_->impressionFailedToInitialize(impression, error);
}
void Roriziviva::impressionCloseTriggered(const ImpressionPtr& impression) {
    roads_->impressionCloseTriggered(impression);
}
void Roriziviva::impressionCloseTriggered(const ImpressionPtr& impression, bool isDeveloperTriggered) {
    roads_->impressionCloseTriggered(impression, isDeveloperTriggered);
}
void Roriziviva::impressionClickTriggered(const ImpressionPtr& impression, RZHClick click) {
    roads_->impressionClickTriggered(impression, std::move(click));
}
void Roriziviva::playbackCompleted(const ImpressionPtr& impression) {
    roads_->playbackCompleted(impression);
}
void Roriziviva::nilOutVisibleImpression(const ImpressionPtr& impression) {
    roads_->nilOutVisibleImpression(impression);
}
void Roriziviva::setVisibleImpression(std::shared_ptr<RZImpressionProtocol> impression) {
    roads_->setVisibleImpression(std::move(impression));
}
std::shared_ptr<RZImpressionProtocol> Roriziviva::visibleImpression() const {
    return roads_->visibleImpression();
}
void Roriziviva::productViewControllerFinished() {
    roads_->productViewControllerFinished();
}
std::shared_ptr<plat::ui::StoreProductViewController> Roriziviva::storeProductViewController() const {
    return roads_->storeProductViewController();
}
bool Roriziviva::appSheetVisible() const {
    return roads_->appSheetVisible();
}
bool Roriziviva::clickHandlingInProgress() const {
    return roads_->clickHandlingInProgress();
}

// ---- settings ----------------------------------------------------------------------------

namespace {
template <typename F> void withFacade(F&& f) {
    if (auto* facade = Roriziviva::sharedRoriziviva())
        f(*facade);
}
} // namespace

void Roriziviva::setAutoCacheAds(bool on) {
    withFacade([on](Roriziviva& f) { f.autoCacheAds_ = on; });
}
bool Roriziviva::getAutoCacheAds() {
    auto* f = sharedRoriziviva();
    return f && f->autoCacheAds_.load();
}
void Roriziviva::setShouldRequestInterstitialsInFirstSession(bool on) {
    withFacade([on](Roriziviva& f) { f.shouldRequestInterstitialsInFirstSession_ = on; });
}
bool Roriziviva::getShouldRequestInterstitialsInFirstSession() {
    auto* f = sharedRoriziviva();
    return f && f->shouldRequestInterstitialsInFirstSession_.load();
}
void Roriziviva::setShouldPauseClickForConfirmation(bool on) {
    withFacade([on](Roriziviva& f) { f.shouldPauseClickForConfirmation_ = on; });
}
bool Roriziviva::getShouldPauseClickForConfirmation() {
    auto* f = sharedRoriziviva();
    return f && f->shouldPauseClickForConfirmation_.load();
}
void Roriziviva::setShouldDisplayLoadingViewForMoreApps(bool on) {
    withFacade([on](Roriziviva& f) { f.shouldDisplayLoadingViewForMoreApps_ = on; });
}
bool Roriziviva::getShouldDisplayLoadingViewForMoreApps() {
    auto* f = sharedRoriziviva();
    return f && f->shouldDisplayLoadingViewForMoreApps_.load();
}
void Roriziviva::setShouldPrefetchVideoContent(bool on) {
    auto* f = sharedRoriziviva();
    if (!f)
        return;
    f->shouldPrefetchVideoContent_ = on;
    if (on && isSessionStarted() && isPublisherCallAllowed("+[Roriziviva setShouldPrefetchVideoContent:]"))
        f->prefetchVideos();
}
void Roriziviva::setStatusBarBehavior(unsigned long behavior) {
    withFacade([behavior](Roriziviva& f) { f.statusBarBehavior_ = behavior; });
}
void Roriziviva::setCustomId(const Str& customId) {
    withFacade([&customId](Roriziviva& f) {
        std::lock_guard lock(f.identityMutex_);
        f.customIdentifier_ = customId;
    });
}
Roriziviva::Str Roriziviva::getCustomId() {
    auto* f = sharedRoriziviva();
    if (!f)
        return std::nullopt;
    std::lock_guard lock(f->identityMutex_);
    return f->customIdentifier_;
}

std::map<unsigned long, std::string> Roriziviva::RZFrameworkNames() {
    return {{0, "Unity"},    {1, "Corona"},   {2, "AIR"},           {3, "GameSalad"}, {4, "Cordova"},
            {5, "CocoonJS"}, {6, "Cocos2dx"}, {7, "Prime31Unreal"}, {8, "Weeby"},     {9, "Other"}};
}
std::map<unsigned long, std::string> Roriziviva::RZMediationLibraryNames() {
    return {{0, "Other"}, {1, "AdMarvel"},   {2, "Fuse"},  {3, "Fyber"},  {4, "HeyZap"},
            {5, "MoPub"}, {6, "Supersonic"}, {7, "AdMob"}, {8, "HyprMX"}, {9, "AerServ"}};
}

void Roriziviva::setMediation(unsigned long library, const std::string& version) {
    const auto names = RZMediationLibraryNames();
    auto it = names.find(library);
    const std::string name = it != names.end() ? it->second : names.at(0);
    std::lock_guard lock(textsMutex);
    texts().mediation = name + " " + cut(version);
}
void Roriziviva::setFramework(unsigned long framework) {
    const auto names = RZFrameworkNames();
    auto it = names.find(framework);
    const std::string name = it != names.end() ? it->second : names.at(9);
    std::lock_guard lock(textsMutex);
    texts().framework = name;
    texts().frameworkVersion = name;
}
void Roriziviva::setFramework(unsigned long framework, const std::string& version) {
    setFramework(framework);
    std::lock_guard lock(textsMutex);
    texts().frameworkVersion = texts().framework + " " + cut(version);
}
void Roriziviva::setFrameworkVersion(const std::string& version) {
    std::lock_guard lock(textsMutex);
    texts().wrapperVersion = version;
}
void Roriziviva::setRorizivivaWrapperVersion(const std::string& version) {
    setFrameworkVersion(version);
}
std::string Roriziviva::getFramework() {
    std::lock_guard lock(textsMutex);
    return texts().framework;
}
std::string Roriziviva::mediation() {
    std::lock_guard lock(textsMutex);
    return texts().mediation;
}
std::string Roriziviva::frameworkVersion() {
    std::lock_guard lock(textsMutex);
    return texts().frameworkVersion;
}
std::string Roriziviva::wrapperVersion() {
    std::lock_guard lock(textsMutex);
    return texts().wrapperVersion;
}
std::string Roriziviva::getDeviceIdentifier() {
    return RZIdentity::hexIdentifier();
}
bool Roriziviva::isViewVisible() {
    auto* f = sharedRoriziviva();
    return f && f->viewIsVisible_.load();
}
void Roriziviva::setViewIsVisible(bool visible) {
    withFacade([visible](Roriziviva& f) { f.viewIsVisible_ = visible; });
}
bool Roriziviva::isAnyViewVisible() {
    if (!RZCheckSessionStarted("+[Roriziviva isAnyViewVisible]"))
        return false;
    return isViewVisible();
}

bool Roriziviva::shouldPrefetchVideoContent() const {
    return shouldPrefetchVideoContent_.load() && !RZConfig::prefetchDisabled();
}
void Roriziviva::prefetchVideos() {
    RZVideoPrefetcher::shared().prefetchVideos();
}
void Roriziviva::enableWebView() {
    RZConfig::changeWebviewEnabling(true);
}
void Roriziviva::disableWebView() {
    RZConfig::changeWebviewEnabling(false);
}
bool Roriziviva::isWebViewEnabled() const {
    return RZConfig::webviewEnabled();
}
Roriziviva::Str Roriziviva::currentTemplateGUID() const {
    std::lock_guard lock(identityMutex_);
    return templateGuid_;
}
void Roriziviva::setCurrentTemplateGUID(const Str& guid) {
    std::lock_guard lock(identityMutex_);
    templateGuid_ = guid;
}

long Roriziviva::orientation() const {
    // Without an explicit orientation, the status bar's: this device is held landscape right.
    return orientationOverriden_.load() ? orientation_.load() : 3;
}
void Roriziviva::setOrientation(long orientation) {
    orientation_ = orientation;
    orientationOverriden_ = true;
}
unsigned long Roriziviva::orientationMaskForUIInterfaceOrientation(long orientation) {
    return orientation >= 1 && orientation <= 4 ? 1ul << orientation : 0;
}
Roriziviva::Str Roriziviva::deviceOrientationString(long orientation) {
    switch (orientation) {
    case 1:
        return "UIInterfaceOrientationPortrait";
    case 2:
        return "UIInterfaceOrientationPortraitUpsideDown";
    case 3:
        return "UIInterfaceOrientationLandscapeLeft";
    case 4:
        return "UIInterfaceOrientationLandscapeRight";
    default:
        return std::nullopt;
    }
}
unsigned long Roriziviva::interfaceOrientationStringToInterfaceOrientation(const std::string& text) {
    if (text == "UIInterfaceOrientationPortrait")
        return 2;
    if (text == "UIInterfaceOrientationPortraitUpsideDown")
        return 4;
    if (text == "UIInterfaceOrientationLandscapeLeft")
        return 16;
    if (text == "UIInterfaceOrientationLandscapeRight")
        return 8;
    return 0;
}
unsigned long Roriziviva::supportedOrientationsMask() {
    auto* f = sharedRoriziviva();
    return f ? orientationsMask(f->supportedOrientations_) : 0;
}
unsigned long Roriziviva::orientationsMask(const plat::Value& orientationNames) {
    unsigned long mask = 0;
    if (orientationNames.is_array())
        for (const auto& item : orientationNames)
            if (item.is_string())
                mask |= interfaceOrientationStringToInterfaceOrientation(item.get<std::string>());
    return mask;
}
unsigned long Roriziviva::customSupportedInterfaceOrientations() const {
    const unsigned long mask = supportedOrientationsMask();
    return mask ? mask : 30;
}

} // namespace ads
