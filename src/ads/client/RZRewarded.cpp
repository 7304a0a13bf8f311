/*
 * Loads, caches and shows rewarded videos, one per location, with the questions put to the user
 * before and after a video. loadRewardedVideo may park a show until the prefetcher is ready, joins
 * a request already running, and otherwise fetches an answer that becomes an impression in the
 * cache. Showing goes through attemptShowingVideo, which may ask first, then goAhead;
 * impressionDisplayed, playbackCompleted and impressionCloseTriggered follow the video's life. The
 * flags playbackDidStart, playbackDidComplete and didFail on the impression decide at closing what
 * is reported, asked or kept. mutex_ guards the cache, and queued work holds the unit weakly.
 */
#include "ads/client/RZRewarded.h"

#include <set>

#include "ads/client/RZAlertViewWrapper.h"
#include "ads/client/RZCacheRequestRetryManager.h"
#include "ads/client/RZConfig.h"
#include "ads/client/RZTrack.h"
#include "ads/client/Roriziviva.h"
#include "ads/net/RZHTTPAPIRequest.h"
#include "ads/net/RZHURLUtility.h"
#include "ads/net/RZLog.h"
#include "ads/net/RZNetworkManager.h"
#include "ads/net/RZVideoPrefetcher.h"
#include "ads/net/RZWebviewHTTPAPIRequest.h"
#include "ads/view/RZDefaultViewController.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"

namespace ads {

namespace {

// Protects which unit is the shared one. It is taken before a unit's own mutex_ in the purge, so
// nothing that holds mutex_ may call sharedPointer().
std::mutex rewardedMutex;
// Heap-allocated and left undeleted, so late callbacks at process exit still find a valid slot.
std::shared_ptr<RZRewarded>& rewardedSlot() {
    static auto* s = new std::shared_ptr<RZRewarded>();
    return *s;
}

// Missing key, non-object and non-text value all give nullopt: {"title": 5} has no title text.
// Callers can therefore read a server answer without checking its shape first.
std::optional<std::string> textField(const plat::Value& object, const char* key) {
    if (object.is_object() && object.contains(key) && object[key].is_string())
        return object[key].get<std::string>();
    return std::nullopt;
}

// The response's "ux" pop-up of that name when it holds every text asked for.
std::optional<plat::Value> popupOf(const RZImpression& impression, const char* name,
                                   std::initializer_list<const char*> texts) {
    // All or nothing: a pop-up with title, text and confirm but no cancel is treated as absent
    // when cancel is among the texts asked for. Callers can then index the returned copy by those
    // keys without further checks.
    const plat::Value& context = impression.responseContext();
    if (!context.contains("ux") || !context["ux"].is_object() || !context["ux"].contains(name))
        return std::nullopt;
    const plat::Value& popup = context["ux"][name];
    for (const char* key : texts)
        if (!textField(popup, key))
            return std::nullopt;
    return popup;
}

// Tests presence alone, not the texts, so a true here does not promise that popupOf will accept
// the pop-up. showPlayAnotherPopup makes that stricter test itself.
bool hasPopup(const RZImpression& impression, const char* name) {
    const plat::Value& context = impression.responseContext();
    return context.contains("ux") && context["ux"].is_object() && context["ux"].contains(name);
}

// A question to the user through the alert wrapper; the answer (true: confirm) comes on the
// main thread. The wrapper stays alive until the user answered and is let go after its
// callback has returned.
void ask(const std::string& title, const std::string& text, const std::optional<std::string>& cancel,
         const std::string& confirm, std::function<void(bool)> answer) {
    // Owns the wrappers whose question is still open; without it the wrapper's last owner here
    // would be the local pointer, gone when this function returns. Being static, the set is
    // reachable from the callback without a capture.
    static auto* waiting = new std::set<std::shared_ptr<RZAlertViewWrapper>>();
    auto wrapper = std::make_shared<RZAlertViewWrapper>(title, text, cancel.value_or(""), confirm);
    waiting->insert(wrapper);
    // The callback is handed to the wrapper, so a strong capture would make the wrapper own itself
    // and never be freed.
    std::weak_ptr<RZAlertViewWrapper> weak = wrapper;
    wrapper->showWithCallback([weak, answer = std::move(answer)](bool yes) {
        answer(yes);
        // Erasing waits for a later turn of the main queue. Done right here, it could destroy the
        // wrapper, and with it this very callback, while it is still running.
        plat::DispatchQueue::main().async([weak] {
            if (auto done = weak.lock())
                waiting->erase(done);
        });
    });
}

void sendRewardShow(const std::shared_ptr<RZImpression>& impression, const plat::Value& extra) {
    auto request = RZHTTPAPIRequest::create("/reward/show");
    const auto location = impression->location();
    if (location)
        request->appendBodyArgumentKey("location", plat::Value(*location));
    // Marks a report for a video that was loaded by a cache request and not for an immediate show;
    // loadRewardedVideo sets the flag from the request's record.
    if (impression->adDataWasCached)
        request->appendCached();
    if (extra.is_object() && extra.contains("metadata") && !extra["metadata"].is_null())
        request->appendBodyArgumentKey("metadata", extra["metadata"]);
    if (auto adId = impression->adId())
        request->appendBodyArgumentKey("ad_id", plat::Value(*adId));
    const auto deepLink = textField(impression->responseContext(), "deep-link");
    // The link counts as openable when it is text, passes the address check and the platform says
    // it can open it. retarget_reinstall is the opposite: a response without a deep link sends
    // true, one whose link opens on this device sends false.
    const bool opens = deepLink && RZHURLUtility::isOpenableClickAddress(*deepLink) &&
                       plat::Application::sharedApplication().canOpenURL(*deepLink);
    request->appendBodyArgumentKey("retarget_reinstall", plat::Value(!opens));
    request->setShouldRetry(true);
    // Both outcomes of the report lead here, so a failed report still gets the next video loaded,
    // one second later. Without a location or with automatic caching off it does nothing.
    auto recache = [location] {
        if (location && Roriziviva::getAutoCacheAds())
            RZRewarded::shared().cacheRewardedVideo(location, false, 1.0);
    };
    RZNetworkManager::shared().addAPIRequest(
        request,
        [recache](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&, const std::any&) {
            recache();
        },
        [recache](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&, const std::any&,
                  const plat::Error&) { recache(); });
}

} // namespace

// The unit has to be owned by a shared_ptr, since its methods call weak_from_this(); on an object
// without such an owner that pointer would be empty and their callbacks would return at once.
std::shared_ptr<RZRewarded> RZRewarded::sharedPointer() {
    std::lock_guard lock(rewardedMutex);
    if (!rewardedSlot())
        rewardedSlot() = std::make_shared<RZRewarded>();
    return rewardedSlot();
}

// The returned reference stays good after a purge too, because a retired unit is kept for the
// process.
RZRewarded& RZRewarded::shared() {
    return *sharedPointer();
}

void RZRewarded::purgeSharedInstance() {
    std::lock_guard lock(rewardedMutex);
    if (!rewardedSlot())
        return;
    // Requests under way hold the old unit weakly; it stays, emptied, for the process.
    static auto* retired = new std::vector<std::shared_ptr<RZRewarded>>();
    // Leaves the slot null, so the next caller gets a new unit, while calls still inside the old
    // one keep a live object.
    retired->push_back(std::move(rewardedSlot()));
    std::lock_guard unitLock(retired->back()->mutex_);
    retired->back()->cachedRewarded_.clear();
}

// ---- caching and loading -----------------------------------------------------------------

void RZRewarded::cacheRewardedVideo(const Str& location, bool sendNow, double delay) {
    // Taken from this unit and not from the slot, so the block can tell later whether the unit
    // that was asked is still the current one.
    std::weak_ptr<RZRewarded> weak = weak_from_this();
    auto run = [weak, location, sendNow] {
        auto self = weak.lock();
        auto* f = Roriziviva::sharedRoriziviva();
        // A retired unit still locks, hence the comparison: without it, a delayed cache call from
        // before a purge would load into a unit nobody reads. The validity check comes last, as it
        // needs the facade.
        if (!self || !f || self != sharedPointer() ||
            !f->checkIfValid(RZImpressionTypeRewardedVideo, location))
            return;
        self->loadRewardedVideo(*location, true, false, nullptr, sendNow);
    };
    // Without a delay the block is still queued, so checks and host callbacks do not run inside
    // the caller's own call on the main thread.
    if (delay > 0)
        plat::DispatchQueue::main().after(delay, std::move(run));
    else
        plat::DispatchQueue::main().async(std::move(run));
}

void RZRewarded::showRewardedVideo(plat::ui::ViewController* vc, const std::string& location, bool skip) {
    // An entry that is too old fails this test even though it is still in the map, so the show
    // falls through to a new request whose answer replaces it.
    if (hasRewardedVideo(location)) {
        ImpressionPtr impression;
        {
            std::lock_guard lock(mutex_);
            impression = cachedRewarded_[location];
        }
        impression->setPresentingViewController(vc);
        // Read in attemptShowingVideo: true leaves out the question before the video.
        impression->setIsPlayAnotherVideo(skip);
        // Called after the lock is released, since building a view may come back into methods that
        // lock the cache.
        impression->createView();
        return;
    }
    loadRewardedVideo(location, false, skip, vc, true);
}

bool RZRewarded::hasRewardedVideo(const std::string& location) {
    std::lock_guard lock(mutex_);
    auto it = cachedRewarded_.find(location);
    // The comparison is strict: with a limit of 100, an answer aged 99 still counts and one aged
    // 100 does not. An expired entry is not erased here; it stays until it is replaced or removed.
    return it != cachedRewarded_.end() &&
           Roriziviva::kValidityAge > plat::Clock::wallTime() - it->second->responseDate();
}

// Removes by location, not by identity: whatever impression is filed there goes, even if it is not
// the one passed in.
void RZRewarded::removeRewardedVideoFromCache(const ImpressionPtr& impression) {
    if (impression && impression->location())
        removeImpressionAtLocation(impression->location());
}

void RZRewarded::removeImpressionAtLocation(const Str& location) {
    if (!location)
        return;
    // Outlives the lock, because locals are destroyed in reverse order. An impression whose last
    // owner was the cache is thus released with the mutex already free.
    ImpressionPtr gone;
    std::lock_guard lock(mutex_);
    if (auto it = cachedRewarded_.find(*location); it != cachedRewarded_.end()) {
        gone = std::move(it->second);
        cachedRewarded_.erase(it);
    }
}

void RZRewarded::loadRewardedVideo(const std::string& location, bool shouldCache, bool skip,
                                   plat::ui::ViewController* vc, bool sendNow) {
    auto* f = Roriziviva::sharedRoriziviva();
    if (!f)
        return;
    // A fresh cached video makes the request needless; the host still gets its cached callback, so
    // a repeated cache call is answered too.
    if (hasRewardedVideo(location)) {
        f->delegateManager()->didCacheRewardedVideo(location);
        return;
    }
    // Describes what the answer will be used for. The controller is held weakly, so neither
    // waiting nor loading keeps the host's screen alive.
    RequestInfo info{skip, shouldCache, RZImpression::weakController(vc)};
    // Parked before the retry that ends the wait can run: that retry finds it.
    bool parked = false;
    // Run by the prefetcher when the request has to wait. It leaves without parking when video
    // prefetching is off, as no retry would then be worth waiting for; the flag tells the code
    // below which case it was.
    const auto park = [&] {
        if (!f->shouldPrefetchVideoContent())
            return;
        RZLogInfo("Prefetching of video content is not complete. Waiting to retry");
        // The user pressed show: once the video can load it is shown, not only cached.
        parkedShows_.park(location, info);
        // Comes after parking, so the show is on record before the location is listed for a retry.
        RZCacheRequestRetryManager::shared().addRewardedRetryLocation(location);
        parked = true;
    };
    // True means the request must not go out now. If it was parked, a retry will bring it back and
    // nothing is reported; otherwise the host is told of the failure, so it does not wait for a
    // video that will not come.
    if (RZVideoPrefetcher::shared().delayRequest(park, [] { return !Roriziviva::isInitialized(); })) {
        if (parked)
            return;
        RZLogInfo("%s", kPrefetchOffMessage);
        f->impressionManager()->impressionTypeFailed(
            RZImpressionTypeRewardedVideo, location,
            RZHError::errorWithCBLoadError(
                RZLoadErrorInternal, kPrefetchOffMessage,
                "-[RZRewarded loadRewardedVideo:shouldCache:skipConfirmation:forVC:sendNow:]"));
        return;
    }
    // A retry arrives as a plain cache request. If a show was parked for the location, this turns
    // the record into that show with its controller, and the steps below treat it as one. It must
    // precede join, which stores the record.
    parkedShows_.resume(location, info);
    // A show that meets a running cache request replaces its record and sends nothing. Example: a
    // cache load for "home" is under way, the user asks for a show, and the one answer is then
    // shown. A cache request that meets a running show changes nothing.
    if (pendingRequests_.join(location, info)) {
        RZLogWarn("loadRewarded has a pending request for %s", location.c_str());
        return;
    }
    std::weak_ptr<RZRewarded> weak = weak_from_this();
    // Captures the cache flag alone, for the request and its tracking. The rest is read from the
    // pending record when the answer comes, because a show may have joined by then.
    plat::DispatchQueue::global().async([weak, location, cache = info.shouldCache, sendNow] {
        RZTrack::trackAdGet("rewarded-video", location, cache);
        RZHTTPAPIRequestPtr request = Roriziviva::adGetRequest(RZConfig::getAPIEndpointRewardedWebGet(),
                                                               "/reward/get", location, cache);
        RZNetworkManager::shared().addAPIRequest(
            request,
            [weak, location](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&,
                             const std::any& object) {
                auto self = weak.lock();
                auto* f = Roriziviva::sharedRoriziviva();
                if (!self || !f)
                    return;
                const auto* found = std::any_cast<plat::Value>(&object);
                const plat::Value body = found ? *found : plat::Value::object();
                // Comes before the error test, so videos named in an answer are fetched even when
                // the answer turns out to be an error.
                f->downloadVideosInResponseDictionary(body);
                // Taken before the branches below, so an error or an unusable answer also frees
                // the location for a new request. What is taken is the latest record, including a
                // show that joined midway.
                const RequestInfo info = self->pendingRequests_.take(location).value_or(RequestInfo{});
                if (Roriziviva::checkIfResponseHasError(body)) {
                    f->responseHasError(body, RZImpressionTypeRewardedVideo, location);
                    return;
                }
                // The unit passes itself along with the response, as it is the one that handles
                // this impression's events.
                auto impression = RZImpression::initWithResponse(body, RZImpressionTypeRewardedVideo,
                                                                 location, self, f->statusBarBehavior());
                if (!impression) {
                    // Said, not swallowed: the host is waiting for this location.
                    auto error = RZHError::errorWithCBLoadError(
                        RZLoadErrorInternal, "impression could not be instantiated with Response",
                        "-[RZRewarded loadRewardedVideo:shouldCache:skipConfirmation:forVC:sendNow:]");
                    error.addMetaData(body);
                    f->impressionManager()->impressionTypeFailed(RZImpressionTypeRewardedVideo, location,
                                                                 error);
                    return;
                }
                impression->setIsPlayAnotherVideo(info.isPlayAnother);
                impression->setPresentingViewController(info.viewController.lock().get());
                impression->adDataWasCached = info.shouldCache;
                // Filed for shows as well as cache loads; goAhead and impressionDisplayed take a
                // shown one out again.
                self->storeCached(impression);
                RZTrack::trackAdLoaded("rewarded-video", impression->adId(), info.shouldCache);
                // The state set here is what impressionReady goes by: loading-to-cache ends as
                // cached with a word to the host, loading-to-show ends as ready to display without
                // one. For a show the view is built before that.
                if (info.shouldCache) {
                    impression->setState(RZImpressionStateLoadingToCache);
                } else {
                    impression->setState(RZImpressionStateLoadingToShow);
                    impression->createView();
                }
                self->impressionReady(impression);
            },
            [weak, location](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&,
                             const std::any& object, const plat::Error&) {
                auto self = weak.lock();
                auto* f = Roriziviva::sharedRoriziviva();
                if (!self || !f)
                    return;
                // The record is dropped on failure too; otherwise join would treat every later
                // request for this location as a duplicate.
                self->pendingRequests_.take(location);
                const auto* found = std::any_cast<plat::Value>(&object);
                const plat::Value body = found ? *found : plat::Value::object();
                f->downloadVideosInResponseDictionary(body);
                f->responseHasError(body, RZImpressionTypeRewardedVideo, location);
            },
            sendNow);
    });
}

// Replaces whatever the location held, which is how an expired entry gets renewed. An impression
// without a location has no key and is not kept.
void RZRewarded::storeCached(const ImpressionPtr& impression) {
    const auto location = impression->location();
    if (!location)
        return;
    std::lock_guard lock(mutex_);
    cachedRewarded_[*location] = impression;
}

// Acts on the two loading states and ignores the others, so a second call for the same impression
// changes nothing and the host hears of a cached video once.
void RZRewarded::impressionReady(const ImpressionPtr& impression) {
    if (impression->type() != RZImpressionTypeRewardedVideo)
        return;
    bool newlyCached = false;
    if (impression->state() == RZImpressionStateLoadingToShow) {
        impression->setState(RZImpressionStateReadyToDisplay);
    } else if (impression->state() == RZImpressionStateLoadingToCache) {
        impression->setState(RZImpressionStateCached);
        newlyCached = true;
    } else {
        return;
    }
    // Files it again under its location, so the cache holds it even if the entry was removed while
    // it loaded.
    storeCached(impression);
    if (newlyCached)
        if (auto* f = Roriziviva::sharedRoriziviva())
            f->delegateManager()->didCacheRewardedVideo(impression->location().value_or(""));
}

// ---- showing -----------------------------------------------------------------------------

void RZRewarded::goAhead(const ImpressionPtr& impression) {
    // Lowered before the attempt, so a video that cannot be shown does not block the next one.
    pendingVideo_ = false;
    if (auto* f = Roriziviva::sharedRoriziviva())
        f->attemptShowingInterstitial(impression, plat::Value::object());
    // A video that went to the screen must not be served again from the cache. The caller's
    // pointer keeps the impression alive after this.
    removeRewardedVideoFromCache(impression);
}

void RZRewarded::attemptShowingVideo(const ImpressionPtr& impression) {
    // One video at a time: while the question below is open, further attempts are dropped without
    // a report. The flag is lowered in goAhead on a yes and in the callback on a no.
    if (pendingVideo_)
        return;
    pendingVideo_ = true;
    auto pre = popupOf(*impression, "pre-popup", {"title", "text", "confirm", "cancel"});
    // No question is asked when the pop-up lacks one of its four texts, or when the user already
    // agreed to another video and that pop-up asked to skip confirmation.
    if (!pre || impression->isPlayAnotherVideo()) {
        goAhead(impression);
        return;
    }
    RZTrack::trackVideoConfirmationShow("popup", impression->adId());
    std::weak_ptr<RZRewarded> weak = weak_from_this();
    // The callback holds the impression strongly, so the video survives while the user thinks,
    // even if its cache entry is replaced meanwhile.
    ask((*pre)["title"], (*pre)["text"], (*pre)["cancel"].get<std::string>(), (*pre)["confirm"],
        [weak, impression](bool yes) {
            auto self = weak.lock();
            if (!self)
                return;
            RZTrack::trackVideoConfirmationDismiss("popup", impression->adId(), yes);
            if (yes) {
                self->goAhead(impression);
                return;
            }
            // A no releases the guard and reports a user cancellation as a failed load. The video
            // stays cached, so a later show can offer it again.
            self->pendingVideo_ = false;
            self->impressionFailedToInitialize(
                impression,
                RZHError::errorWithCBLoadError(RZLoadErrorUserCancellation, "RZLoadErrorUserCancellation",
                                               "__34-[RZRewarded attemptShowingVideo:]_block_invoke.200"));
        });
}

void RZRewarded::impressionReadyToBeDisplayed(const ImpressionPtr& impression, const plat::Value&) {
    attemptShowingVideo(impression);
}

void RZRewarded::impressionDisplayed(const ImpressionPtr& impression, const plat::Value& extra) {
    if (impression->type() != RZImpressionTypeRewardedVideo)
        return;
    RZTrack::trackAdShow("rewarded-video", impression->location(), impression->adId());
    // Sent before the cache entry is removed, but the recaching it may start is delayed by a
    // second and goes through the main queue.
    sendRewardShow(impression, extra);
    removeRewardedVideoFromCache(impression);
    // From here on closing counts as leaving a started video; without this mark
    // impressionCloseTriggered would put the same video back into the cache.
    impression->playbackDidStart = true;
}

void RZRewarded::impressionFailedToInitialize(const ImpressionPtr& impression, const RZHError& error) {
    if (auto* f = Roriziviva::sharedRoriziviva())
        f->impressionManager()->impressionFailedWithError(
            {impression->type(), impression->location(), impression->adId()}, error);
}

bool RZRewarded::impressionClickTriggered(const ImpressionPtr& impression, RZHClick click) {
    auto* f = Roriziviva::sharedRoriziviva();
    // The facade decides first; a click it does not accept is neither passed to the host nor
    // reported as handled.
    if (!f || !f->impressionClickTriggered(impression, std::move(click)))
        return false;
    f->delegateManager()->didClickRewardedVideo(impression->location().value_or(""));
    return true;
}

void RZRewarded::playbackCompleted(const ImpressionPtr& impression) {
    auto* f = Roriziviva::sharedRoriziviva();
    // One reward per video: a view that reports its end twice pays once.
    if (!f || impression->playbackDidComplete || impression->didFail)
        return;
    const plat::Value reward = impression->rewardAmount();
    // A missing or non-numeric reward pays 0, yet the host is still told that the video was
    // completed. Fractions are cut toward zero: 2.9 becomes 2.
    const double amount = reward.is_number() ? reward.get<double>() : 0;
    // The host gets its reward before the facade is told of the completed playback. The guard
    // above reads playbackDidComplete, which this method does not set itself.
    f->delegateManager()->didCompleteRewardedVideo(impression->location().value_or(""),
                                                   static_cast<int32_t>(std::trunc(amount)));
    f->playbackCompleted(impression);
}

// The plain form stands for a close by the user, so it is tracked and the host gets the close
// callback besides the dismissal.
void RZRewarded::impressionCloseTriggered(const ImpressionPtr& impression) {
    impressionCloseTriggered(impression, false);
}

void RZRewarded::impressionCloseTriggered(const ImpressionPtr& impression, bool developer) {
    auto* f = Roriziviva::sharedRoriziviva();
    // The tests run in this order: a page already being dismissed returns before takeClose() is
    // called, so its close record is left untouched.
    if (!f || impression->state() == RZImpressionStateDismissing || !impression->clickRecord.takeClose())
        return;
    const std::string location = impression->location().value_or("");
    f->nilOutVisibleImpression(impression);
    if (!developer)
        RZTrack::trackAdClose("rewarded-video", location, impression->adId());
    // A view that does not play video, or no view at all, makes the cast null and is passed over.
    if (auto* playback = dynamic_cast<RZInterstitialPlayback*>(impression->view().get()))
        playback->stopPlayback();
    // Told for both kinds of close, while the close callback after it is left out when the
    // developer closed the page.
    f->delegateManager()->didDismissRewardedVideo(location);
    if (!developer)
        f->delegateManager()->didCloseRewardedVideo(location);
    if (impression->playbackDidComplete)
        showPostInterstitialConfirmationPopup(impression);
    // Three outcomes for a video that did not fail. Not started: a fresh impression is built from
    // the same response and filed, since this one has used up its close. Started but not finished:
    // the partial play is reported. Finished: nothing more, as playbackCompleted has already dealt
    // with it.
    if (!impression->didFail) {
        if (!impression->playbackDidStart) {
            // Never seen: kept for a later show, under the same location, without telling the host.
            auto again = RZImpression::initWithResponse(impression->responseContext(),
                                                        RZImpressionTypeRewardedVideo, impression->location(),
                                                        weak_from_this(), f->statusBarBehavior());
            if (again)
                storeCached(again);
        } else if (!impression->playbackDidComplete) {
            f->playbackCompleted(impression); // the partial play is reported; no reward
        }
    }
    // Other states have nothing on screen for the presenter to take down.
    if (impression->state() == RZImpressionStateDisplayed)
        RZDefaultViewController::shared().dismissInterstitial(impression, true);
}

void RZRewarded::showPostInterstitialConfirmationPopup(const ImpressionPtr& impression) {
    auto post = popupOf(*impression, "post-popup", {"title", "text", "confirm"});
    // With a usable post-popup the offer of another video waits for its answer; without one the
    // offer follows directly, at the end of this method. The two questions are thus not up
    // together.
    if (post && impression->playbackDidComplete) {
        std::weak_ptr<RZRewarded> weak = weak_from_this();
        // This pop-up has no cancel text and its answer is not read: either way of closing it
        // leads on to the offer.
        ask((*post)["title"], (*post)["text"], std::nullopt, (*post)["confirm"], [weak, impression](bool) {
            auto self = weak.lock();
            if (self && hasPopup(*impression, "play-another-popup"))
                self->showPlayAnotherPopup(impression);
            RZLogVerbose("post-popup dismissed");
        });
        return;
    }
    if (hasPopup(*impression, "play-another-popup"))
        showPlayAnotherPopup(impression);
}

void RZRewarded::showPlayAnotherPopup(const ImpressionPtr& impression) {
    auto another = popupOf(*impression, "play-another-popup", {"title", "text", "confirm", "cancel"});
    // Repeats the completion test because a caller checks mere presence of the pop-up; one that
    // lacks any of the four texts ends here quietly.
    if (!another || !impression->playbackDidComplete)
        return;
    // The key's presence decides, not its value: even "skip-confirmation": false skips the
    // question before the next video.
    const bool skip = another->contains("skip-confirmation");
    std::weak_ptr<RZRewarded> weak = weak_from_this();
    ask((*another)["title"], (*another)["text"], (*another)["cancel"].get<std::string>(),
        (*another)["confirm"], [weak, impression, skip](bool yes) {
            auto self = weak.lock();
            if (!self)
                return;
            const auto adId = textField(impression->responseContext(), "ad_id");
            if (yes) {
                // No controller is passed, so the next video is not tied to the one the first was
                // shown from. If none is cached for the location, this starts a request and shows
                // its answer.
                if (auto location = impression->location())
                    self->showRewardedVideo(nullptr, *location, skip);
                // The last argument says whether the user will still be asked to confirm: skip
                // true sends false.
                RZTrack::trackVideoPlayAnotherDismiss("popup", adId, true, !skip);
            } else {
                RZTrack::trackVideoPlayAnotherDismiss("popup", adId, false, false);
                RZLogVerbose("play-another-popup dismissed");
            }
        });
}

} // namespace ads
