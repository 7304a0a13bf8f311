// The ad roads: caching and showing interstitials, what the impressions' views report, the
// wrappers' go-ahead and the other units' shows. The click flow is in RorizivivaAdRoadsClick.cpp.
#include "ads/client/RorizivivaAdRoads.h"

#include "ads/client/RZCacheRequestRetryManager.h"
#include "ads/client/RZConfig.h"
#include "ads/client/RZHDelegateManger.h"
#include "ads/client/RZHImpressionManager.h"
#include "ads/client/RZMoreApps.h"
#include "ads/client/RZTrack.h"
#include "ads/net/RZHTTPAPIRequest.h"
#include "ads/net/RZLog.h"
#include "ads/net/RZNetworkManager.h"
#include "ads/net/RZVideoPrefetcher.h"
#include "ads/net/RZWebviewHTTPAPIRequest.h"
#include "ads/view/RZDefaultViewController.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/UserDefaults.h"

namespace ads {

// Does not convert: a number such as 5 gives nullopt, just like a missing key or an object that is
// not a JSON object.
RorizivivaAdRoads::Str RorizivivaAdRoads::stringAt(const plat::Value& object, const char* key) {
    if (object.is_object() && object.contains(key) && object[key].is_string())
        return object[key].get<std::string>();
    return std::nullopt;
}

// Lenient reading of flags that may arrive as a boolean, number or string. 1, 0.5, "1" and "true"
// give true; 0, null, "TRUE", "yes", arrays and a missing key give false.
bool RorizivivaAdRoads::boolAt(const plat::Value& object, const char* key) {
    if (!object.is_object() || !object.contains(key))
        return false;
    const plat::Value& v = object[key];
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number())
        return v.get<double>() != 0;
    if (v.is_string())
        return v.get<std::string>() == "1" || v.get<std::string>() == "true";
    return false;
}

// Treats a JSON null like a missing key. The result points into the object passed in, so it must
// not be kept beyond that object's life or past a change to it.
const plat::Value* RorizivivaAdRoads::valueAt(const plat::Value& object, const char* key) {
    if (object.is_object() && object.contains(key) && !object[key].is_null())
        return &object[key];
    return nullptr;
}

// Decides which impressions announce a video before display and which requests carry playback
// times. Both video kinds count, but not the plain interstitial.
bool RorizivivaAdRoads::isVideoKind(int type) {
    return type == RZImpressionTypeRewardedVideo || type == RZImpressionTypeVideoInterstitial;
}

bool RorizivivaAdRoads::isRepeatableKind(int type) {
    return type == RZImpressionTypeMoreApps || type == RZImpressionTypeInPlay;
}

RZDefaultViewController& RorizivivaAdRoads::presenter() {
    return RZDefaultViewController::shared();
}

RorizivivaAdRoads::RorizivivaAdRoads(std::unique_ptr<Facade> facade,
                                     std::shared_ptr<RZHDelegateManger> delegateManager,
                                     std::shared_ptr<RZHImpressionManager> impressionManager)
    : facade_(std::move(facade)), delegateManager_(std::move(delegateManager)),
      impressionManager_(std::move(impressionManager)) {}

RorizivivaAdRoads::~RorizivivaAdRoads() = default;

bool RorizivivaAdRoads::isWrapperFramework() const {
    const std::string framework = facade_->framework();
    // An exact, case-sensitive match. For these two frameworks attemptShowingInterstitial keeps
    // the ad back so that airShow can show it later.
    return framework == "AIR" || framework == "Cocos2dx";
}

// ---- caching -----------------------------------------------------------------------------

RZHTTPAPIRequestPtr RorizivivaAdRoads::adGetRequest(const std::string& webPath, const std::string& nativePath,
                                                    const std::string& location, bool cache) {
    RZHTTPAPIRequestPtr request;
    // The two endpoints expect different bodies. For location "Main" the web request carries
    // {"ad": {"location": "Main", ...}}, while the native one has "location" and "local-videos" at
    // the top level.
    if (RZConfig::webviewEnabled()) {
        request = RZWebviewHTTPAPIRequest::create(webPath);
        // A missing or non-object "ad" is replaced by an empty object, so that both key paths
        // below have a parent to be written under. An existing object keeps its other entries.
        if (!request->body().contains("ad") || !request->body()["ad"].is_object())
            request->body()["ad"] = plat::Value::object();
        request->appendBodyArgumentKey(RZHTTPAPIRequest::keyPathWithKeys({"ad", "cache_assets"}),
                                       RZVideoPrefetcher::shared().localAssets(true));
        request->appendBodyArgumentKey(RZHTTPAPIRequest::keyPathWithKeys({"ad", "location"}),
                                       plat::Value(location));
    } else {
        plat::Value videos = plat::Value::array();
        for (const auto& v : RZVideoPrefetcher::shared().localVideos())
            videos.push_back(v);
        request = RZHTTPAPIRequest::create(nativePath);
        request->appendBodyArgumentKey("local-videos", videos);
        request->appendBodyArgumentKey("location", plat::Value(location));
    }
    // Marks the request as one made for the cache, in either format. The flag comes from the
    // caller's shouldCache, so a show leaves it out.
    if (cache)
        request->appendShouldCache();
    return request;
}

void RorizivivaAdRoads::cacheInterstitial(const Str& location, bool sendNow, double delay) {
    // A facade replaced in the meantime (tests purge it) has nothing more to cache.
    auto run = [weak = weak_from_this(), location, sendNow] {
        // The object is held weakly while the block waits, so a delayed recache does not keep old
        // roads alive. The three tests run in this order because checkIfValid reports errors to
        // the host, which a replaced facade should no longer do.
        auto self = weak.lock();
        if (!self || !self->facade_->isCurrent() ||
            !self->checkIfValid(RZImpressionTypeInterstitial, location))
            return;
        self->loadInterstitial(*location, true, nullptr, sendNow);
    };
    // Even without a delay the work is queued rather than run in place, so a load error never
    // reaches the host from inside its own cache call.
    if (delay > 0)
        plat::DispatchQueue::main().after(delay, std::move(run));
    else
        plat::DispatchQueue::main().async(std::move(run));
}

bool RorizivivaAdRoads::isFirstSession() const {
    // Counts 0 and 1 both mean first session; from 2 on it is over.
    return plat::UserDefaults::standardUserDefaults().integerForKey(RZTrack::kSessionCountKey) < 2;
}

// Returns true only when the session has started and location holds a value, and callers
// dereference location on that promise. On false the error has already been reported, so callers
// just return. The checks run from the broadest to the narrowest, and the first that fails is the
// one error reported.
bool RorizivivaAdRoads::checkIfValid(int type, const Str& location) {
    constexpr const char* where = "-[Roriziviva checkIfValid:location:]";
    if (!facade_->sessionStarted()) {
        impressionTypeFailedToInitialize(type, location.value_or(""),
                                         RZHError::errorWithCBLoadError(RZLoadErrorSessionNotStarted, where));
        return false;
    }
    if (!location) {
        // Goes to the manager directly, because impressionTypeFailedToInitialize takes a plain
        // string and could not pass on that the location is missing.
        impressionManager_->impressionTypeFailed(
            type, location, RZHError::errorWithCBLoadError(RZLoadErrorNoLocationFound, where));
        return false;
    }
    // Setting bit 4 and comparing with 5 matches the type values 1 and 5 and no others: 1 | 4 and
    // 5 | 4 are both 5, whereas 2 | 4 is 6 and 4 | 4 is 4. Changing the numeric values of the
    // types therefore changes which ones this rule covers. The error is reported as an
    // interstitial one for either value.
    if ((type | 4) == 5 && !facade_->requestInterstitialsInFirstSession() && isFirstSession()) {
        impressionTypeFailedToInitialize(
            RZImpressionTypeInterstitial, *location,
            RZHError::errorWithCBLoadError(RZLoadErrorFirstSessionInterstitialsDisabled, where));
        return false;
    }
    return true;
}

void RorizivivaAdRoads::loadInterstitial(const std::string& location, bool shouldCache,
                                         plat::ui::ViewController* vc, bool sendNow) {
    // The host may veto the request. A veto is logged and ends the load without a load error.
    if (!delegateManager_->shouldRequestInterstitial(location)) {
        RZLogWarn("loadInterstitial request denied");
        return;
    }
    // A fresh ad is already there, so no request is sent. The host still gets its didCache
    // callback, and a repeated cache call is therefore answered like the first.
    if (hasInterstitial(location)) {
        RZLogWarn("loadInterstitial hasInterstitial at %s", location.c_str());
        delegateManager_->didCacheInterstitial(location);
        return;
    }
    // The controller goes into the info as a weak reference, because the info may wait in
    // parkedShows_ or pendingRequests_ long after the host has let it go.
    RequestInfo info{shouldCache, RZImpression::weakController(vc)};
    // Parked before the retry that ends the wait can run: that retry finds it.
    const auto park = [&] {
        RZLogInfo("Prefetching of video content is not complete. Waiting to retry");
        // A show the user asked for comes back as a show once the ad can load, not as a
        // silent cache: the show is kept before the retry is.
        parkedShows_.park(location, info);
        RZCacheRequestRetryManager::shared().addInterstitialRetryLocation(location);
    };
    // The park lambda refers to this function's locals, so it is valid only while this call runs
    // and must not be stored. A true result means the load now depends on the retry, and nothing
    // may be sent here.
    if (RZVideoPrefetcher::shared().delayRequest(park, [this] { return !facade_->initialized(); }))
        return;
    // Must come before join and before info.shouldCache is copied below: a show parked earlier for
    // this location has to have its say before the request is registered and built.
    parkedShows_.resume(location, info);
    // One request per location at a time. A load that finds one under way joins it and sends
    // nothing; the answer handlers end the wait by taking the entry out again.
    if (pendingRequests_.join(location, info)) {
        RZLogWarn("loadInterstitial has a pending request for %s", location.c_str());
        return;
    }
    // Building the request is moved off the main queue. The block and both answer handlers hold
    // self strongly, so the roads outlive the request.
    plat::DispatchQueue::global().async([self = shared_from_this(), location, cache = info.shouldCache,
                                         sendNow] {
        RZTrack::trackAdGet("interstitial", location, true);
        RZHTTPAPIRequestPtr request =
            adGetRequest(RZConfig::getAPIEndpointInterstitialWebGet(), "/interstitial/get", location, cache);
        RZNetworkManager::shared().addAPIRequest(
            request,
            [self, location](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&,
                             const std::any& object) {
                // Read when the answer arrives rather than captured when sending, so the pending
                // entry as it stands by then decides between cache and show. Taking it also frees
                // the location for the next load. If no entry is left, a default RequestInfo is
                // used.
                const RequestInfo info = self->pendingRequests_.take(location).value_or(RequestInfo{});
                // The pointer form of any_cast yields null instead of throwing when the answer is
                // not a parsed value. The empty object used then has no "status", so it ends as a
                // network failure in responseHasError.
                const auto* response = std::any_cast<plat::Value>(&object);
                const plat::Value body = response ? *response : plat::Value::object();
                // A missing or non-string "media-type" is nullopt, which does not equal "video",
                // so it falls to the plain interstitial.
                const int type = stringAt(body, "media-type") == Str("video")
                                     ? RZImpressionTypeVideoInterstitial
                                     : RZImpressionTypeInterstitial;
                // The temporary from lock() lives until the call returns, so the controller cannot
                // vanish during it. If it is already gone, null is passed.
                self->loadRorizivivaViewForResponse(body, type, info.shouldCache, location,
                                                    info.viewController.lock().get());
                self->downloadVideosInResponseDictionary(body);
            },
            [self, location](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&,
                             const std::any& object, const plat::Error&) {
                // The entry is dropped on failure too. Otherwise later loads for this location
                // would keep joining a request that has already ended.
                self->pendingRequests_.take(location);
                presenter().dismissLoadingView();
                const auto* response = std::any_cast<plat::Value>(&object);
                const plat::Value body = response ? *response : plat::Value::object();
                // An error answer is still searched for videos, so a "no ad" reply can update the
                // local list. The empty object stands in when there was no readable body, and it
                // changes nothing.
                self->downloadVideosInResponseDictionary(body);
                self->responseHasError(body, RZImpressionTypeInterstitial, location);
            },
            sendNow);
    });
}

// Presence alone is not enough, the ad must also be younger than kValidityAge; one exactly that
// old counts as expired. An expired ad stays in the map until it is replaced or removed, so
// cachedInterstitial can still return it.
bool RorizivivaAdRoads::hasInterstitial(const std::string& location) {
    std::lock_guard lock(mutex_);
    auto it = cachedInterstitials_.find(location);
    return it != cachedInterstitials_.end() &&
           kValidityAge > plat::Clock::wallTime() - it->second->responseDate();
}

// Does no age check and may return null. Call hasInterstitial first, under the same hold of
// mutex_, when the result is to be used for showing.
RorizivivaAdRoads::ImpressionPtr RorizivivaAdRoads::cachedInterstitial(const std::string& location) {
    std::lock_guard lock(mutex_);
    auto it = cachedInterstitials_.find(location);
    return it == cachedInterstitials_.end() ? nullptr : it->second;
}

void RorizivivaAdRoads::removeImpressionAtLocation(const Str& location) {
    if (!location)
        return;
    // Declared before the lock so that it is destroyed after it: locals go in reverse order. The
    // impression's destructor then does not run within this function's own hold of mutex_.
    ImpressionPtr gone; // released outside the lock
    std::lock_guard lock(mutex_);
    if (auto it = cachedInterstitials_.find(*location); it != cachedInterstitials_.end()) {
        gone = std::move(it->second);
        cachedInterstitials_.erase(it);
    }
}

// Looks at the "status" inside the body, not the HTTP status. It must be a number equal to 200, so
// 200 and 200.0 pass, while "200" as a string, 404 or a missing field count as errors.
bool RorizivivaAdRoads::checkIfResponseHasError(const plat::Value& response) {
    if (!response.is_object() || !response.contains("status") || !response["status"].is_number())
        return true;
    return response["status"].get<double>() != 200;
}

void RorizivivaAdRoads::responseHasError(const plat::Value& response, int type, const std::string& location) {
    // Only a numeric 404 in the body means no ad was found. Anything else, including an empty
    // body, becomes a network failure: {"status": 404} gives the first, {"status": 500} and {} the
    // second.
    const bool notFound = response.is_object() && response.contains("status") &&
                          response["status"].is_number() && response["status"].get<double>() == 404;
    auto error = RZHError::errorWithCBLoadError(notFound ? RZLoadErrorNoAdFound : RZLoadErrorNetworkFailure,
                                                "-[Roriziviva responseHasError:type:location:]");
    // The whole response travels with the error, so whoever receives it can see what the server
    // answered.
    error.addMetaData(response);
    impressionTypeFailedToInitialize(type, location, error);
}

void RorizivivaAdRoads::impressionTypeFailedToInitialize(int type, const std::string& location,
                                                         const RZHError& error) {
    impressionManager_->impressionTypeFailed(type, location, error);
}

void RorizivivaAdRoads::loadRorizivivaViewForResponse(const plat::Value& response, int type, bool shouldCache,
                                                      const std::string& location,
                                                      plat::ui::ViewController* vc) {
    // Error answers stop before an impression is built, so initWithResponse is given only bodies
    // whose status is 200.
    if (checkIfResponseHasError(response)) {
        responseHasError(response, type, location);
        return;
    }
    // The impression gets a weak pointer to the roads as its delegate. The map holds impressions
    // strongly, so a strong pointer back would form a cycle that is never freed.
    auto impression = RZImpression::initWithResponse(response, type, location, weak_from_this(),
                                                     facade_->statusBarBehavior());
    if (!impression) {
        auto error = RZHError::errorWithCBLoadError(
            RZLoadErrorInternal, "impression could not be instantiated with Response",
            "-[Roriziviva loadRorizivivaViewForResponse:type:shouldCache:location:forVC:]");
        error.addMetaData(response);
        impressionTypeFailedToInitialize(type, location, error);
        return;
    }
    impression->setPresentingViewController(vc);
    // Interstitials are stored even when they are loaded to be shown at once, which is why
    // impressionReadyToBeDisplayed can treat them as coming from the cache. Rewarded videos and
    // In-Play are not stored by these roads.
    if (type == RZImpressionTypeInterstitial || type == RZImpressionTypeVideoInterstitial) {
        RZTrack::trackAdLoaded("interstitial", impression->adId(), shouldCache);
        std::lock_guard lock(mutex_);
        cachedInterstitials_[location] = impression;
    } else if (type == RZImpressionTypeMoreApps) {
        RZTrack::trackAdLoaded("more-apps", impression->adId(), shouldCache);
        RZMoreApps::shared().storeCached(location, impression);
    }
    // For the cache the state is set and no view is built, which waits until the ad is shown. For
    // a show the view is created right away. The state must be set before impressionReady, which
    // picks the next state from it.
    if (shouldCache) {
        impression->setState(RZImpressionStateLoadingToCache);
    } else {
        impression->setState(RZImpressionStateLoadingToShow);
        impression->createView();
    }
    impressionReady(impression);
}

// Moves LoadingToShow on to ReadyToDisplay and LoadingToCache on to Cached. Only the second step
// counts as newly cached, so a show does not produce a didCache callback. An impression in any
// other state keeps it and is merely stored again.
void RorizivivaAdRoads::impressionReady(const ImpressionPtr& impression) {
    bool newlyCached = false;
    if (impression->state() == RZImpressionStateLoadingToShow) {
        impression->setState(RZImpressionStateReadyToDisplay);
    } else if (impression->state() == RZImpressionStateLoadingToCache) {
        impression->setState(RZImpressionStateCached);
        newlyCached = true;
    }
    const Str location = impression->location();
    const int type = impression->type();
    if (type == RZImpressionTypeInterstitial || type == RZImpressionTypeVideoInterstitial) {
        // The delegate is called while mutex_ is held. If the host asks hasInterstitial from that
        // callback, the same thread takes the mutex again, so it has to stay a recursive one.
        std::lock_guard lock(mutex_);
        if (location)
            cachedInterstitials_[*location] = impression;
        if (newlyCached && location)
            delegateManager_->didCacheInterstitial(*location);
    } else if (type == RZImpressionTypeMoreApps) {
        if (location)
            RZMoreApps::shared().storeCached(*location, impression);
        if (newlyCached && location)
            delegateManager_->didCacheMoreApps(*location);
    }
}

void RorizivivaAdRoads::downloadVideosInResponseDictionary(const plat::Value& response) {
    if (!response.is_object())
        return;
    if (response.contains("videos") && response["videos"].is_array()) {
        // The ids of this ad's own videos are passed along with the new list, so that
        // synchronizing does not lose what the ad itself needs.
        const auto keep = keepVideosFromResponseObject(response);
        if (facade_->prefetchVideoContent())
            RZVideoPrefetcher::shared().synchronizeLocalVideosWithNewList(response["videos"], keep);
    }
    // Independent of the "videos" list and of prefetchVideoContent. It comes after the list has
    // been synchronized, so the prefetch works from the new one.
    if (boolAt(response, "prefetch_required"))
        RZVideoPrefetcher::shared().prefetchVideos();
}

std::vector<std::string> RorizivivaAdRoads::keepVideosFromResponseObject(const plat::Value& response) {
    std::vector<std::string> keep;
    const plat::Value* assets = valueAt(response, "assets");
    if (!assets || !assets->is_object())
        return keep;
    // Either orientation may be missing. {"assets": {"video-portrait": {"id": "a"}}} gives just
    // "a", and an entry without a string id is skipped.
    for (const char* key : {"video-landscape", "video-portrait"})
        if (const plat::Value* entry = valueAt(*assets, key))
            if (auto id = stringAt(*entry, "id"))
                keep.push_back(*id);
    return keep;
}

// ---- showing -----------------------------------------------------------------------------

void RorizivivaAdRoads::showInterstitial(plat::ui::ViewController* vc, const Str& location) {
    // The host's controller is held weakly from here on: the host may let it go before the ad.
    plat::DispatchQueue::main().async([self = shared_from_this(), weakVc = RZImpression::weakController(vc),
                                       location] {
        // Holds the controller strongly for the rest of this block, so the raw pointer taken from
        // it stays valid. It is null if the host passed none or has already released it.
        const auto held = weakVc.lock();
        plat::ui::ViewController* vc = held.get();
        if (!self->checkIfValid(RZImpressionTypeInterstitial, location))
            return;
        // Checked when the block runs, not when the host called, because a view may have appeared
        // while the block was queued.
        if (self->facade_->viewVisible()) {
            self->impressionTypeFailedToInitialize(
                RZImpressionTypeInterstitial, *location,
                RZHError::errorWithCBLoadError(RZLoadErrorImpressionAlreadyVisible,
                                               "__40-[Roriziviva showInterstitial:location:]_block_invoke"));
            return;
        }
        // Held across the test and the fetch so that no other thread can remove the ad between
        // them; cachedInterstitial would then return null and be dereferenced. The calls below
        // lock mutex_ again on this thread, which again relies on it being recursive.
        std::lock_guard lock(self->mutex_);
        if (self->hasInterstitial(*location)) {
            auto impression = self->cachedInterstitial(*location);
            impression->setPresentingViewController(vc);
            // The cached ad was stored without a view, so the view is built now. The cache entry
            // stays until the ad has been displayed or has failed.
            impression->createView();
        } else {
            // No usable ad, so one is loaded with shouldCache false and sendNow true. An expired
            // entry ends here too and is overwritten once the new ad arrives.
            self->loadInterstitial(*location, false, vc, true);
        }
    });
}

void RorizivivaAdRoads::attemptShowingInterstitial(const ImpressionPtr& impression, bool fromCache,
                                                   const plat::Value& moreData) {
    const int type = impression->type();
    const Str location = impression->location();
    // Keeps the ad under its location for a wrapper, replacing an earlier one. fromCache is stored
    // on the impression because airShow later has no other way of knowing it.
    auto keepForWrapper = [&](std::map<std::string, ImpressionPtr>& table) {
        if (!isWrapperFramework() || !location)
            return;
        std::lock_guard lock(mutex_);
        table.erase(*location);
        impression->airFromCache = fromCache;
        table[*location] = impression;
    };
    bool allowed = true;
    const char* kind = nullptr;
    if (type == RZImpressionTypeInterstitial || type == RZImpressionTypeVideoInterstitial) {
        // Must happen before the host is asked. A wrapper may refuse now and decide later through
        // airShow, which finds the ad only if it was kept before the refusal returns below.
        keepForWrapper(airCachedInterstitials_);
        allowed = delegateManager_->shouldDisplayInterstitial(location.value_or(""));
        kind = "interstitial";
    } else if (type == RZImpressionTypeRewardedVideo) {
        keepForWrapper(airCachedRewardedVideos_);
        allowed = delegateManager_->shouldDisplayRewardedVideo(location.value_or(""));
        kind = "rewarded-video";
    } else {
        // Other kinds are not put to the host here and are not tracked as interstitial or rewarded
        // shows.
        attemptShowingInterstitialConfirmed(impression, fromCache, moreData);
        return;
    }
    if (!allowed)
        return;
    // Tracked after the host has agreed, so a refused show is not counted. A kept ad is tracked by
    // airShow instead.
    RZTrack::trackAdShow(kind, location, impression->adId());
    attemptShowingInterstitialConfirmed(impression, fromCache, moreData);
}

void RorizivivaAdRoads::attemptShowingInterstitialConfirmed(const ImpressionPtr& impression, bool fromCache,
                                                            const plat::Value& moreData) {
    // Held from the display test to the visible impression being set, so other threads see the
    // change as one step. The helpers called below take it again.
    std::lock_guard lock(mutex_);
    const int type = impression->type();
    const Str location = impression->location();
    const bool interstitial =
        type == RZImpressionTypeInterstitial || type == RZImpressionTypeVideoInterstitial;
    if (!impression->canDisplay()) {
        // An ad that cannot be displayed is taken out of the cache, so the next show loads a new
        // one instead of failing on the same ad again.
        if (interstitial && fromCache)
            removeImpressionAtLocation(location);
        if (interstitial || type == RZImpressionTypeRewardedVideo)
            impressionFailedToInitialize(
                impression, RZHError::errorWithCBLoadError(
                                RZLoadErrorAssetDownloadFailure,
                                "-[Roriziviva attemptShowingInterstitialConfirmed:fromCache:moreData:]"));
        return;
    }
    // Announced before the presenter is asked, so the host can prepare, for instance by muting its
    // own sound. It may therefore be followed by no didDisplay if the presenter refuses.
    if (isVideoKind(type))
        delegateManager_->willDisplayVideo(location.value_or(""));
    // On refusal the cache entry, the state and the visible impression are left as they were, and
    // no error is reported from here.
    if (!presenter().displayInterstitial(*impression))
        return;
    if (interstitial) {
        // Removed once it is on screen, so the same ad is not offered a second time by
        // hasInterstitial.
        if (fromCache)
            removeImpressionAtLocation(location);
        delegateManager_->didDisplayInterstitial(location.value_or(""));
    } else if (type == RZImpressionTypeRewardedVideo) {
        delegateManager_->didDisplayRewardedVideo(location.value_or(""));
    }
    // Must run before the state becomes Displayed, because sendInterstitialShow looks for the
    // Cached state to mark the request. Web ads are left out here; impressionDisplayed sends
    // theirs, so no show is reported by both places.
    if (impression->format() == RZImpressionFormatNative && interstitial)
        sendInterstitialShow(impression, moreData);
    impression->setState(RZImpressionStateDisplayed);
    setVisibleImpression(impression);
}

void RorizivivaAdRoads::sendInterstitialShow(const ImpressionPtr& impression, const plat::Value& moreData) {
    auto request = RZHTTPAPIRequest::create("/interstitial/show");
    const Str location = impression->location();
    if (location)
        request->appendBodyArgumentKey("location", plat::Value(*location));
    request->setShouldRetry(true);
    // Tells the server that the ad was shown from the cache. This depends on the state at the time
    // of the call, so callers must not change it first.
    if (impression->state() == RZImpressionStateCached)
        request->appendCached();
    if (auto adId = impression->adId())
        request->appendBodyArgumentKey("ad_id", plat::Value(*adId));
    if (const plat::Value* meta = valueAt(moreData, "metadata"))
        request->appendBodyArgumentKey("metadata", *meta);
    // Either answer caches the location again a second later.
    auto recache = [weak = weak_from_this(), location] {
        // Auto caching is looked up when the answer arrives, so switching it off in the meantime
        // takes effect. Without a location there is nothing to cache for.
        auto self = weak.lock();
        if (self && location && self->facade_->autoCacheAds())
            self->cacheInterstitial(*location, false, 1.0);
    };
    RZNetworkManager::shared().addAPIRequest(
        request,
        [recache](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&, const std::any&) {
            recache();
        },
        [recache](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&, const std::any&,
                  const plat::Error&) { recache(); });
}

// ---- impression events -------------------------------------------------------------------

void RorizivivaAdRoads::impressionReadyToBeDisplayed(const ImpressionPtr& impression,
                                                     const plat::Value& moreData) {
    const int type = impression->type();
    // Passes fromCache as true even for an ad loaded to be shown directly, since loading stores
    // that one in the cache as well and it has to be removed after display. Rewarded videos and
    // In-Play are ignored here.
    if (type == RZImpressionTypeInterstitial || type == RZImpressionTypeVideoInterstitial)
        attemptShowingInterstitial(impression, true, moreData);
    else if (type == RZImpressionTypeMoreApps)
        RZMoreApps::shared().attemptShowingMoreApps(impression, impression->presentingViewController());
}

void RorizivivaAdRoads::impressionDisplayed(const ImpressionPtr& impression, const plat::Value& moreData) {
    const int type = impression->type();
    // The web counterpart of the native report in attemptShowingInterstitialConfirmed. Drop the
    // format test and native interstitials would be reported twice.
    if (impression->format() == RZImpressionFormatWeb &&
        (type == RZImpressionTypeInterstitial || type == RZImpressionTypeVideoInterstitial))
        sendInterstitialShow(impression, moreData);
}

void RorizivivaAdRoads::impressionFailedToInitialize(const ImpressionPtr& impression, const RZHError& error) {
    // Uses the impression's own type, location and ad id, whereas impressionTypeFailedToInitialize
    // serves failures that happen before an impression exists.
    impressionManager_->impressionFailedWithError(
        {impression->type(), impression->location(), impression->adId()}, error);
}

void RorizivivaAdRoads::impressionCloseTriggered(const ImpressionPtr& impression) {
    // Without the flag a close counts as the user's, so the host gets didClose besides didDismiss
    // and the close is tracked.
    impressionCloseTriggered(impression, false);
}

// Ends a shown ad. Each kind is taken down in its own way, then didDismiss is reported, and
// didClose with tracking follows when the close was not the developer's. Types other than the
// interstitials and More Apps just stop being the visible impression.
void RorizivivaAdRoads::impressionCloseTriggered(const ImpressionPtr& impression, bool developer) {
    // One close per shown ad; none after a click that dismissed it.
    if (impression->state() == RZImpressionStateDismissing || !impression->clickRecord.takeClose())
        return;
    // Done before the delegate calls below, so a host that asks from one of those callbacks no
    // longer finds this ad recorded as visible.
    nilOutVisibleImpression(impression);
    const int type = impression->type();
    const std::string location = impression->location().value_or("");
    if (type == RZImpressionTypeVideoInterstitial) {
        // A developer's close merely stops the video. A user's close reports the playback as
        // completed unless the ad failed; playbackCompleted ignores the call if that was reported
        // before.
        if (developer) {
            if (auto* playback = dynamic_cast<RZInterstitialPlayback*>(impression->view().get()))
                playback->stopPlayback();
        } else if (!impression->didFail) {
            playbackCompleted(impression);
        }
    } else if (type == RZImpressionTypeMoreApps) {
        // More Apps shown in the host's controller is taken down by its own unit. Otherwise the
        // presenter does it, but only from the Displayed state, and the state then moves to
        // Dismissing so that a second close returns at the top.
        if (impression->presentingViewController()) {
            RZMoreApps::shared().dismissMoreAppsViewController();
        } else if (impression->state() == RZImpressionStateDisplayed) {
            presenter().dismissMoreApps(impression);
            impression->setState(RZImpressionStateDismissing);
        }
        delegateManager_->didDismissMoreApps(location);
        if (!developer) {
            delegateManager_->didCloseMoreApps(location);
            RZTrack::trackAdClose("more-apps", location, impression->adId());
        }
        return;
    } else if (type != RZImpressionTypeInterstitial) {
        return;
    }
    // Reached by plain and video interstitials alike; More Apps and the remaining types have
    // returned above.
    presenter().dismissInterstitial(impression, true);
    delegateManager_->didDismissInterstitial(location);
    if (!developer) {
        delegateManager_->didCloseInterstitial(location);
        RZTrack::trackAdClose("interstitial", location, impression->adId());
    }
}

void RorizivivaAdRoads::nilOutVisibleImpression(const ImpressionPtr& impression) {
    // Declared before the lock and so destroyed after it. Whatever the confirmation callback
    // captured is then released outside this function's hold of mutex_.
    std::function<void(bool)> dropped; // released outside the lock
    std::lock_guard lock(mutex_);
    // Compares the objects themselves, so a late close of an earlier ad cannot clear one that was
    // shown after it, nor drop that one's confirmation.
    if (visibleImpression_ && visibleImpression_.get() == impression.get()) {
        visibleImpression_.reset();
        dropped = std::move(currentConfirmation_);
        // A moved-from std::function is valid but unspecified, so it is emptied explicitly;
        // otherwise a later test for a pending confirmation could still find one.
        currentConfirmation_ = nullptr;
    }
}

void RorizivivaAdRoads::setVisibleImpression(std::shared_ptr<RZImpressionProtocol> impression) {
    std::lock_guard lock(mutex_);
    visibleImpression_ = std::move(impression);
}

std::shared_ptr<RZImpressionProtocol> RorizivivaAdRoads::visibleImpression() const {
    std::lock_guard lock(mutex_);
    return visibleImpression_;
}

void RorizivivaAdRoads::forceDismissViewNotification() {
    // Works on a shared copy, so mutex_ is not held during the close. A visible object that
    // implements the protocol but is not an RZImpression gives null here and is left alone.
    auto shown = std::dynamic_pointer_cast<RZImpression>(visibleImpression());
    if (shown) {
        // The close goes to the impression's own delegate, which need not be these roads. If that
        // owner is gone, nothing happens.
        if (auto owner = shown->delegate())
            owner->impressionCloseTriggered(shown);
    }
}

void RorizivivaAdRoads::playbackCompleted(const ImpressionPtr& impression) {
    if (impression->playbackDidComplete || impression->didFail)
        return;
    // Set before the request is built, so a second report for the same impression, such as the end
    // of the video followed by a close, returns at the top.
    impression->playbackDidComplete = true;
    auto request = RZHTTPAPIRequest::create("/api/video-complete");
    const plat::Value& context = impression->responseContext();
    if (auto location = impression->location())
        request->appendBodyArgumentKey("location", plat::Value(*location));
    // Sent back as it came: 10 stays 10, never 10.0.
    if (const plat::Value amount = impression->rewardAmount(); amount.is_number())
        request->appendBodyArgumentKey("reward", amount);
    if (auto currency = impression->rewardCurrency())
        request->appendBodyArgumentKey("currency-name", plat::Value(*currency));
    if (auto adId = impression->adId())
        request->appendBodyArgumentKey("ad_id", plat::Value(*adId));
    if (const plat::Value* cgn = valueAt(context, "cgn"))
        request->appendBodyArgumentKey("cgn", *cgn);
    // Sent without sendNow. Every field above is optional, so an impression lacking one simply
    // leaves that key out of the body.
    sendWithPlaybackTimes(request, *impression, false);
}

void RorizivivaAdRoads::sendWithPlaybackTimes(const RZHTTPAPIRequestPtr& request, RZImpression& impression,
                                              bool sendNow) {
    // The times come from the view, so they are missing when the impression is no video or its
    // view is already gone; the request is sent regardless.
    if (isVideoKind(impression.type())) {
        if (auto view = impression.view()) {
            request->appendBodyArgumentKey("total_time", plat::Value(view->playableDuration()));
            request->appendBodyArgumentKey("playback_time", plat::Value(view->playTime()));
        }
    }
    request->setShouldRetry(true);
    auto ignored = [](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&, const std::any&) {};
    auto failed = [](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&, const std::any&,
                     const plat::Error&) {};
    // When sendNow is false the argument is omitted rather than passed as false, which leaves the
    // network manager's own default in force.
    if (sendNow)
        RZNetworkManager::shared().addAPIRequest(request, ignored, failed, true);
    else
        RZNetworkManager::shared().addAPIRequest(request, ignored, failed);
}

// ---- the wrappers' go-ahead ----------------------------------------------------------------

RorizivivaAdRoads::ImpressionPtr RorizivivaAdRoads::takeAirCached(bool rewarded,
                                                                  const std::string& location) {
    std::lock_guard lock(mutex_);
    auto& table = rewarded ? airCachedRewardedVideos_ : airCachedInterstitials_;
    auto it = table.find(location);
    if (it == table.end())
        return nullptr;
    // Moved out and erased under one lock, so a kept ad is handed out once. A second go-ahead for
    // the same location gets null unless another ad has been kept since.
    ImpressionPtr impression = std::move(it->second);
    table.erase(it);
    return impression;
}

void RorizivivaAdRoads::airShow(bool rewarded, const std::string& location, bool show) {
    // Lets one go-ahead run at a time. It is taken before mutex_, which the calls below need; code
    // that takes both must keep that order to avoid a deadlock.
    std::lock_guard lock(airMutex_);
    // Taken before show is looked at, so a go-ahead of false discards the kept ad instead of
    // leaving it for later.
    auto impression = takeAirCached(rewarded, location);
    if (!show)
        return;
    // Tracked even when no ad was kept, then with an empty location and ad id, and nothing is
    // shown.
    RZTrack::trackAdShow(rewarded ? "rewarded-video" : "interstitial",
                         impression ? impression->location() : Str(),
                         impression ? impression->adId() : Str());
    if (impression)
        attemptShowingInterstitialConfirmed(impression, impression->airFromCache, plat::Value::object());
}

// ---- the other units' shows ----------------------------------------------------------------

void RorizivivaAdRoads::showUnitUnlessAViewIsVisible(int type, const Str& location, const char* codeLocation,
                                                     std::function<void()> show) {
    // codeLocation is captured as a bare pointer and read later, so callers must pass a string
    // literal or something that lives as long. The block owns the roads, the location and the show
    // function until it has run.
    plat::DispatchQueue::main().async(
        [self = shared_from_this(), type, location, codeLocation, show = std::move(show)] {
            // Decided on the main queue just before showing, for the same reason as in
            // showInterstitial. Passing it also guarantees that location is set, which the error
            // below and the callers' show functions rely on.
            if (!self->checkIfValid(type, location))
                return;
            if (self->facade_->viewVisible()) {
                self->impressionTypeFailedToInitialize(
                    type, *location,
                    RZHError::errorWithCBLoadError(RZLoadErrorImpressionAlreadyVisible, codeLocation));
                return;
            }
            // Runs on the main queue without mutex_ held, so the unit can call back into the roads
            // freely.
            show();
        });
}

} // namespace ads
