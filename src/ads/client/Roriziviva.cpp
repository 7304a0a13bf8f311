// The facade's creation and start-up: the shared instance, the start's checks, the session's
// rounds and the initialization phases, and the listeners for the audio session and the
// device's orientation. The ad calls and settings are in the other Roriziviva*.cpp.
#include <cstdlib>

#include "ads/client/RZAnalytics.h"
#include "ads/client/RZAppCall.h"
#include "ads/client/RZCacheRequestRetryManager.h"
#include "ads/client/RZConfig.h"
#include "ads/client/RZInPlayManager.h"
#include "ads/client/RZMoreApps.h"
#include "ads/client/RZRewarded.h"
#include "ads/client/RZTrack.h"
#include "ads/client/RorizivivaInternal.h"
#include "ads/net/RZClientContext.h"
#include "ads/net/RZHTTPAPIRequest.h"
#include "ads/net/RZLog.h"
#include "ads/net/RZNetworkManager.h"
#include "ads/net/RZThreadingHelper.h"
#include "ads/net/RZVideoPrefetcher.h"
#include "ads/view/RZDefaultViewController.h"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/Device.h"
#include "platform/DispatchQueue.h"
#include "platform/Log.h"
#include "platform/StandardStreams.h"
#include "platform/audio/AudioSession.h"

namespace ads {

namespace {

constexpr uint32_t kInterruptionShouldResume = plat::fourCharCode("irsm");
constexpr uint32_t kInterruptionShouldNotResume = plat::fourCharCode("irnr");

// Guards the slot, not the facade's fields. It is held while init() runs and is not recursive, so
// nothing init() does directly on the calling thread may ask for the shared facade.
std::mutex facadeMutex;
std::shared_ptr<Roriziviva>& facadeSlot() {
    static auto* facade = new std::shared_ptr<Roriziviva>(); // outlives exit: workers may still ask
    return *facade;
}

std::mutex presenterMutex;
std::shared_ptr<RZPresenter>& presenterSlot() {
    static auto* presenter = new std::shared_ptr<RZPresenter>();
    return *presenter;
}

} // namespace

// ---- checks and guards -------------------------------------------------------------------

bool RZDiagnosticHelper::isValidHex(const std::optional<std::string>& text, size_t length) {
    // Only lower-case digits pass: a 24-character id with a single 'A' in it is refused, as is an
    // absent one.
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

// Asks the shared facade, which is created if there is none yet, so the guard works before any
// start. On a system that is too old it answers false as well, after the version warning.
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
    // Only an absent location warns; an empty string counts as given. Nothing is stopped here: the
    // caller decides whether to go on.
    if (!location)
        plat::logf(kNoLocationWarning, method);
}

// ---- creation ----------------------------------------------------------------------------

Roriziviva::Roriziviva() = default;
Roriziviva::~Roriziviva() = default;

std::shared_ptr<Roriziviva> Roriziviva::sharedPointer() {
    if (plat::Device::compareVersions(plat::Device::systemVersion(), kMinimumSystemVersion) < 0) {
        RZLogWarn(kSystemTooOldLog, kMinimumSystemVersion);
        return nullptr;
    }
    std::lock_guard lock(facadeMutex);
    if (!facadeSlot()) {
        // Two steps, because init() uses weak_from_this(), which is empty until make_shared has
        // finished. Both run under the lock, so no other thread gets a facade whose init() is
        // still running.
        facadeSlot() = std::make_shared<Roriziviva>();
        facadeSlot()->init();
    }
    return facadeSlot();
}

Roriziviva* Roriziviva::sharedRoriziviva() {
    // The temporary owner ends with this line; the pointer stays good because the slot keeps the
    // facade, until purgeSharedInstance empties it. Work that outlives the call needs
    // sharedPointer() instead.
    return sharedPointer().get();
}

void Roriziviva::purgeSharedInstance() {
    std::shared_ptr<Roriziviva> old;
    {
        std::lock_guard lock(facadeMutex);
        // Moving leaves the slot null, so the next sharedPointer() builds a fresh facade. This
        // reference to the old one is dropped at the end of the function, outside the lock.
        old = std::move(facadeSlot());
    }
    if (old)
        old->observers_.clear();
    roriziviva::resetProcessTexts();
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
    // These two come before the roads, which take them in their constructor. The roads get only a
    // weak pointer to the facade that owns them; a strong one would keep both alive for good.
    delegateManager_ = std::make_shared<RZHDelegateManger>();
    impressionManager_ = std::make_shared<RZHImpressionManager>();
    roads_ = std::make_shared<RorizivivaAdRoads>(std::make_unique<RoadsFacade>(weak_from_this()),
                                                 delegateManager_, impressionManager_);
    RZLoadLogLevelFromEnvironment();
    RZClientContext::setShared(roriziviva::makeClientContext());
    RZVideoPrefetcher::setContext(roriziviva::makePrefetchContext());

    // The blocks hold the facade weakly, so listening does not keep a purged facade alive, and a
    // late notification finds nothing to call.
    std::weak_ptr<Roriziviva> weak = weak_from_this();
    plat::NotificationCenter& center = plat::NotificationCenter::defaultCenter();
    // A third observer added to the list here would be dropped by the first
    // initializeAudioSessionMonitoring(), which cuts it back to two entries.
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
        [] { RZPresentationHost::setShared(roriziviva::makePresentationHost()); });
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
    // A host that started with its standard descriptors closed would hand their numbers to the
    // client's files, and its lines to them.
    plat::fillStandardDescriptors();
    auto facade = sharedPointer();
    if (!facade)
        return;
    // Set before the checks, so even a start that is refused replaces the delegate.
    facade->delegateManager_->setDelegate(std::move(delegate));
    if (!RZDiagnosticHelper::isValidAppIdFormat(appId)) {
        RZLogWarn("%s", kInvalidAppIdLog);
        std::lock_guard lock(facade->mutex_);
        // Apart from the delegate, a refused start changes only this reason: the id, the signature
        // and the session state stay as they were.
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
    // A repeated start refreshes the delegate, id and signature but begins no second round;
    // appDidBecomeActive does that.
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
        // The lock covers the field alone. The configuration is written after it is released,
        // because identityMutex_ must not be held while other code may take a lock.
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

// Answers from memory when it can, else from the configuration. That read is done unlocked, so the
// field is checked again afterwards: an id that setAppId put there in between wins over the stored
// one. With nothing stored the field stays empty and the next call asks again.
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
    // With no signature set or stored the answer is empty text, unlike appId(), which answers with
    // an absent value.
    return appSignature_.value_or("");
}

void Roriziviva::startSessionInternal() {
    // Set before the work is queued, so a second startWithAppId that follows while the round is
    // still running starts nothing.
    sessionStarted_ = true;
    RZLogVerbose("Bitcode %s", "Enabled");
    RZLogVerbose("Commit Hash:%s", RZHTTPAPIRequest::kCommitHash);
    // The strong pointer keeps the facade alive until the configuration answers, even when it is
    // purged meanwhile.
    plat::DispatchQueue::global().async([self = shared_from_this()] {
        RZTrack::trackSessionStart();
        // Listening first: once the client says it is initialized, audio events reach the ad on
        // screen, however soon the configuration answers.
        self->initializeAudioSessionMonitoring();
        // The result is not looked at, so a failed request still leads to didInitialize(true).
        RZConfig::requestConfig([self](bool) {
            self->install();
            RZVideoPrefetcher::shared().prefetchVideos();
            self->completeInitializationPhase(1);
            RZVideoPrefetcher::shared().endDelay([&] { self->initialized_ = true; });
            // A prefetch cycle that ended before this point found the facade not ready: what
            // it re-issued is parked again and goes out now.
            RZCacheRequestRetryManager::shared().retryAllLocations();
        });
    });
}

void Roriziviva::completeInitializationPhase(uint64_t phase) {
    uint64_t flags = initializationFlags_.load();
    // A failed swap reloads flags before the next try, so bits that other threads set meanwhile
    // are kept.
    while (!initializationFlags_.compare_exchange_weak(flags, flags | phase)) {
    }
    // With phase 1 the flags go from 0 to 1, equal kAllPhases and are swapped for 0x40000000 in
    // one step, so of two racing threads only one reports. In a later round they become
    // 0x40000001, which is not 1, and nothing is sent. failInitialization leaves the same flag, so
    // no success follows a failure.
    uint64_t expected = kAllPhases;
    if (initializationFlags_.compare_exchange_strong(expected, kReportedFlag))
        delegateManager_->didInitialize(true);
}

void Roriziviva::failInitialization(uint64_t phase, const std::string& reason) {
    RZLogWarn(kInitializationFailedLog, static_cast<unsigned long>(phase), reason.c_str());
    if (initializationFlags_.exchange(kReportedFlag) != kReportedFlag)
        delegateManager_->didInitialize(false);
}

// Runs in each round, not just the first. Nothing waits for the result: both callbacks are empty,
// and a failure is left to the request's retry flag.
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
    // The new pair is registered before the old one is dropped, so no event falls into a gap
    // between rounds; during the overlap one event may be heard twice.
    auto interruption = center.addObserver(
        plat::AudioSession::kInterruptionNotification, nullptr, [weak](const plat::Notification& n) {
            auto self = weak.lock();
            if (!self || !n.userInfo || !n.userInfo->is_object())
                return;
            const plat::Value& info = *n.userInfo;
            const unsigned type = info.value(plat::AudioSession::kInterruptionTypeKey, 0u);
            if (type != plat::AudioSession::kInterruptionTypeEnded)
                return;
            // The option is a set of bits and a missing one reads as 0, so the ad is told to
            // resume only when the flag is really there.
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
            // A missing reason reads as 0, for which audioRouteChanged calls no hook.
            self->audioRouteChanged(n.userInfo->value(plat::AudioSession::kRouteChangeReasonKey, 0L));
        });
    std::lock_guard lock(mutex_);
    // The first two tokens are the facade's own observers; the audio pair follows them.
    while (observers_.size() > 2)
        observers_.pop_back();
    // The first round finds 2 tokens and ends with 4; the next finds 4, drops 2 and adds 2, so the
    // list does not grow with the rounds.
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
    // Waiting for initialized_ keeps an activation during the first round from starting a second
    // one beside it.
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

// The turn runs a quarter of a second later and reads orientation() then, not when the
// notification came, so after several quick changes each block uses the latest value.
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
            // Copied under the lock and called after it, so the presenter may itself call
            // setPresenter without locking the same mutex twice.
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
        // The loading view is turned even when no impression is on screen.
        if (presenter)
            presenter->rotateLoadingView();
        else
            real.rotateLoadingView();
    });
}

// Null brings back the default controller, since orientationChanged looks at the slot each time. A
// replaced presenter may be destroyed while the lock is held, so its destructor must not call back
// into here.
void Roriziviva::setPresenter(std::shared_ptr<RZPresenter> presenter) {
    std::lock_guard lock(presenterMutex);
    presenterSlot() = std::move(presenter);
}

} // namespace ads
