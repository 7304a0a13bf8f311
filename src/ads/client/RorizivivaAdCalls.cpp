// The host's ad calls: each checks what the host asked for and hands the work to the ad roads
// or to its unit. And the roads' calls the units and tests still reach through the facade.
#include "ads/client/RZInPlayManager.h"
#include "ads/client/RZMoreApps.h"
#include "ads/client/RZRewarded.h"
#include "ads/client/RorizivivaInternal.h"
#include "ads/net/RZHTTPAPIRequest.h"
#include "ads/net/RZThreadingHelper.h"
#include "platform/DispatchQueue.h"

namespace ads {

// The guards every publisher call starts with; the facade, or null when the call must stop.
std::shared_ptr<Roriziviva> Roriziviva::publisherCall(const char* method, const Str& location) {
    // Both guards run before the facade is fetched, so a call that either one refuses ends here
    // without the missing-location warning. Callers must treat a null result as "stop now"; they
    // report nothing further themselves.
    if (!RZCheckSessionStarted(method) || !isPublisherCallAllowed(method))
        return nullptr;
    auto facade = sharedPointer();
    // A missing location is warned about but not refused. The call goes on, and for the kinds that
    // pass through checkIfValid the host then gets the load error from there.
    facade->warnIfNoLocation(location, method);
    return facade;
}

void Roriziviva::cacheInterstitial(const Str& location) {
    // The arguments mean send at once and no delay. The road still queues the work on the main
    // queue, so this returns before anything is checked or loaded.
    if (auto facade = publisherCall("+[Roriziviva cacheInterstitial:]", location))
        facade->roads_->cacheInterstitial(location, true, 0.0);
}

bool Roriziviva::hasInterstitial(const Str& location) {
    if (!RZCheckSessionStarted("+[Roriziviva hasInterstitial:]"))
        return false;
    // A query skips publisherCall, so it gives no missing-location warning. An empty location
    // answers false before the road is asked, because the road takes a plain string and could not
    // be given one.
    return location && sharedRoriziviva()->roads_->hasInterstitial(*location);
}

void Roriziviva::showInterstitial(const Str& location) {
    showInterstitialFor("+[Roriziviva showInterstitial:]", nullptr, location);
}

void Roriziviva::showInterstitial(plat::ui::ViewController* vc, const Str& location) {
    showInterstitialFor("+[Roriziviva showInterstitial:location:]", vc, location);
}

// Shared end of both overloads. The method name is passed in so that the guards get the selector
// the host really called; a null controller stands for the overload that has none.
void Roriziviva::showInterstitialFor(const char* method, plat::ui::ViewController* vc, const Str& location) {
    if (auto facade = publisherCall(method, location))
        facade->roads_->showInterstitial(vc, location);
}

void Roriziviva::dismissRorizivivaView() {
    // The block captures the roads rather than the facade, so the roads stay alive until the main
    // thread has run it even if the facade is replaced first. Without a facade there is nothing to
    // dismiss and the call does nothing.
    if (auto facade = sharedPointer())
        RZThreadingHelper::executeBlockOnMainThread(
            [roads = facade->roads_] { roads->forceDismissViewNotification(); });
}

void Roriziviva::didPassAgeGate(bool passed) {
    if (!RZCheckSessionStarted("+[Roriziviva didPassAgeGate:]"))
        return;
    // The roads pointer is read now and the flag is copied, so the block does not depend on the
    // facade still being there when it runs.
    RZThreadingHelper::executeBlockOnMainThread(
        [roads = sharedPointer()->roads_, passed] { roads->didPassAgeGate(passed); });
}

void Roriziviva::cacheMoreApps(const Str& location) {
    // The facade is used purely as a go-ahead here; the caching itself belongs to the More Apps
    // unit, which receives the location even when it is empty.
    if (!publisherCall("+[Roriziviva cacheMoreApps:]", location))
        return;
    RZMoreApps::shared().cacheMoreApps(location);
}

bool Roriziviva::hasMoreApps(const Str& location) {
    if (!RZCheckSessionStarted("+[Roriziviva hasMoreApps:]"))
        return false;
    // The same order as hasInterstitial: session first, then location, and only then is the unit
    // asked, so *location is read when it holds a value.
    return location && RZMoreApps::shared().hasMoreApps(*location);
}

void Roriziviva::showMoreApps(const Str& location) {
    showMoreAppsFor("+[Roriziviva showMoreApps:]", nullptr, location);
}

void Roriziviva::showMoreApps(plat::ui::ViewController* vc, const Str& location) {
    showMoreAppsFor("+[Roriziviva showMoreApps:location:]", vc, location);
}

void Roriziviva::showMoreAppsFor(const char* method, plat::ui::ViewController* vc, const Str& location) {
    auto facade = publisherCall(method, location);
    if (!facade)
        return;
    // The road runs the block on the main queue after checking the session and location and that
    // no view is up. If one of these fails, the road reports the error with the given code
    // location and the block never runs.
    facade->roads_->showUnitUnlessAViewIsVisible(
        RZImpressionTypeMoreApps, location, "__36-[Roriziviva showMoreApps:location:]_block_invoke",
        [weakVc = RZImpression::weakController(vc), location] {
            // The controller is held weakly while the block waits. The temporary from lock() lives
            // to the end of this statement, which keeps the controller alive during the call; if
            // it is already gone the unit gets null, as in the overload without a controller.
            RZMoreApps::shared().showMoreApps(weakVc.lock().get(), location);
        });
}

void Roriziviva::cacheRewardedVideo(const Str& location) {
    if (!publisherCall("+[Roriziviva cacheRewardedVideo:]", location))
        return;
    // An empty location is passed on as it is; publisherCall has warned about it by now but has
    // not stopped the call.
    RZRewarded::shared().cacheRewardedVideo(location);
}

bool Roriziviva::hasRewardedVideo(const Str& location) {
    if (!RZCheckSessionStarted("+[Roriziviva hasRewardedVideo:]"))
        return false;
    return location && RZRewarded::shared().hasRewardedVideo(*location);
}

void Roriziviva::showRewardedVideo(const Str& location) {
    showRewardedVideoFor("+[Roriziviva showRewardedVideo:]", nullptr, location);
}

void Roriziviva::showRewardedVideo(plat::ui::ViewController* vc, const Str& location) {
    showRewardedVideoFor("+[Roriziviva showRewardedVideo:location:]", vc, location);
}

void Roriziviva::showRewardedVideoFor(const char* method, plat::ui::ViewController* vc, const Str& location) {
    auto facade = publisherCall(method, location);
    if (!facade)
        return;
    // Follows the same path as showMoreAppsFor, with the rewarded video type, so that a refusal is
    // reported to the host under the right kind of ad.
    facade->roads_->showUnitUnlessAViewIsVisible(
        RZImpressionTypeRewardedVideo, location, "__41-[Roriziviva showRewardedVideo:location:]_block_invoke",
        [weakVc = RZImpression::weakController(vc), location] {
            // Dereferencing location needs no test of its own: the road calls this block after
            // checkIfValid returned true, which it does not do for an empty location.
            RZRewarded::shared().showRewardedVideo(weakVc.lock().get(), *location);
        });
}

void Roriziviva::cacheInPlay(const Str& location) {
    auto facade = publisherCall("+[Roriziviva cacheInPlay:]", location);
    if (!facade)
        return;
    // The work leaves the caller's thread, so the block owns the facade and a copy of the location
    // until it has run.
    plat::DispatchQueue::global().async([facade, location] {
        // checkIfValid reports the failure itself, so a false result needs no handling here. It
        // must come first, since it also guarantees that *location holds a value.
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
    // Unlike the other In-Play calls this one does not go through RZCheckSessionStarted; it asks
    // only whether publisher calls are allowed.
    if (!isPublisherCallAllowed("+[Roriziviva getInPlay:]"))
        return nullptr;
    // Without a location too: the unit's refill tells the host load error 11.
    return RZInPlayManager::shared().getInPlay(location);
}

// The wrappers' go-ahead for what was kept back for them.
void Roriziviva::airShowInterstitial(const Str& location, bool show) {
    // The road looks kept ads up by location, so a go-ahead without one cannot match anything and
    // is dropped without an error.
    if (!isPublisherCallAllowed("+[Roriziviva airShowInterstitial:show:]") || !location)
        return;
    // The first argument picks the table: false for interstitials, true for rewarded videos. A
    // show value of false still goes through, because that is how a kept ad is thrown away.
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
    // An empty location is let through here, in contrast to the two calls above, since the More
    // Apps unit takes the optional location itself.
    if (!isPublisherCallAllowed("+[Roriziviva airShowMoreApps:show:]"))
        return;
    RZThreadingHelper::executeBlockOnMainThread(
        [location, show] { RZMoreApps::shared().airAttemptShowingMoreApps(location, show); });
}

// ---- the ad roads' calls for the units and tests ---------------------------------------------

RZHTTPAPIRequestPtr Roriziviva::adGetRequest(const std::string& webPath, const std::string& nativePath,
                                             const std::string& location, bool cache) {
    // Static on both sides, so a request can be built without any facade or roads object.
    return RorizivivaAdRoads::adGetRequest(webPath, nativePath, location, cache);
}
bool Roriziviva::checkIfResponseHasError(const plat::Value& response) {
    return RorizivivaAdRoads::checkIfResponseHasError(response);
}
// Not a pure test: on false the road has already reported a load error for this type and location,
// so callers should not report a second one.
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
    // The false says the impression did not come from the interstitial cache, so showing it or
    // failing to show it leaves the entry cached under its location alone. The roads' own
    // impressionReadyToBeDisplayed passes true instead.
    roads_->attemptShowingInterstitial(impression, false, moreData);
}
void Roriziviva::impressionFailedToInitialize(const ImpressionPtr& impression, const RZHError& error) {
    roads_->impressionFailedToInitialize(impression, error);
}
void Roriziviva::impressionCloseTriggered(const ImpressionPtr& impression) {
    // The short form counts as a close by the user: the road turns it into isDeveloperTriggered =
    // false, which adds the close callback and the close tracking.
    roads_->impressionCloseTriggered(impression);
}
void Roriziviva::impressionCloseTriggered(const ImpressionPtr& impression, bool isDeveloperTriggered) {
    roads_->impressionCloseTriggered(impression, isDeveloperTriggered);
}
bool Roriziviva::impressionClickTriggered(const ImpressionPtr& impression, RZHClick click) {
    return roads_->impressionClickTriggered(impression, std::move(click));
}
void Roriziviva::playbackCompleted(const ImpressionPtr& impression) {
    roads_->playbackCompleted(impression);
}
void Roriziviva::nilOutVisibleImpression(const ImpressionPtr& impression) {
    // Clears the visible impression only if it is this very object, so a late call for an older ad
    // does no harm to a newer one.
    roads_->nilOutVisibleImpression(impression);
}
void Roriziviva::setVisibleImpression(std::shared_ptr<RZImpressionProtocol> impression) {
    roads_->setVisibleImpression(std::move(impression));
}
std::shared_ptr<RZImpressionProtocol> Roriziviva::visibleImpression() const {
    // Returns a shared pointer taken under the roads' lock, so the caller's impression stays alive
    // even if it stops being the visible one meanwhile.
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

} // namespace ads
