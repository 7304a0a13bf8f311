/*
 * Serves the more-apps page from a per-location cache, or from the network when the cache has
 * none. A show raises pauseClicks_ and then either builds the view of the cached impression or
 * calls loadMoreApps, whose answer is handed to the facade. A page that is ready to be shown
 * enters at attemptShowingMoreApps, which may hold it back or pass it to
 * attemptShowingMoreAppsConfirmed; there it is presented, leaves the cache, is reported to the
 * server and may be cached anew. The pause outlives the call that raised it, so a path that ends a
 * show has to lower it again, or later shows are ignored.
 */
#include "ads/client/RZMoreApps.h"

#include "ads/client/RZTrack.h"
#include "ads/client/Roriziviva.h"
#include "ads/net/RZHTTPAPIRequest.h"
#include "ads/net/RZLog.h"
#include "ads/net/RZNetworkManager.h"
#include "ads/net/RZPersistenceStore.h"
#include "ads/net/RZThreadingHelper.h"
#include "ads/view/RZDefaultViewController.h"
#include "ads/view/RZLoadingView.h"
#include "ads/view/RZMoreAppsViewController.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"

namespace ads {

namespace {
// Guards the slot of the shared unit, not the unit's own tables; those have mutex_. Where both are
// needed this one is taken first, so code that holds mutex_ must not ask for the shared unit.
std::mutex moreAppsMutex;
// The slot is allocated once and not deleted, so blocks that still run while the process exits do
// not meet a destroyed static.
std::shared_ptr<RZMoreApps>& moreAppsSlot() {
    static auto* s = new std::shared_ptr<RZMoreApps>();
    return *s;
}
// Creates the unit on first use, and again after a purge has emptied the slot. The test and the
// creation share one lock, so two threads cannot each make a unit.
std::shared_ptr<RZMoreApps> sharedPtr() {
    std::lock_guard lock(moreAppsMutex);
    if (!moreAppsSlot())
        moreAppsSlot() = std::make_shared<RZMoreApps>();
    return moreAppsSlot();
}
} // namespace

// The reference outlives the temporary pointer because an owner remains: the slot, or after a
// purge the list of retired units.
RZMoreApps& RZMoreApps::shared() {
    return *sharedPtr();
}

void RZMoreApps::purgeSharedInstance() {
    std::lock_guard lock(moreAppsMutex);
    if (!moreAppsSlot())
        return;
    // Blocks under way hold the old unit weakly through the facade's queue; keep it alive.
    static auto* retired = new std::vector<std::shared_ptr<RZMoreApps>>();
    // Moving the pointer out empties the slot, so the next sharedPtr() call builds a fresh unit
    // while references to this one stay valid.
    retired->push_back(std::move(moreAppsSlot()));
    std::lock_guard unitLock(retired->back()->mutex_);
    retired->back()->cachedMoreApps_.clear();
    retired->back()->airCachedImpressions_.clear();
    // The modal controller holds a view: it goes on the main thread.
    RZThreadingHelper::executeBlockOnMainThread(
        [controller = std::move(retired->back()->moreAppsVC_)]() mutable { controller.reset(); });
}

void RZMoreApps::postBadge() {
    // The notification carries no number; a listener has to call badgeNumber(), which takes
    // mutex_. Callers therefore leave their own lock before they post, as the mutex is not
    // recursive.
    RZThreadingHelper::executeBlockOnMainThread(
        [] { plat::NotificationCenter::defaultCenter().post(kUpdateBadgeNotification); });
}

uint64_t RZMoreApps::badgeNumber() const {
    std::lock_guard lock(mutex_);
    return badgeNumber_;
}

void RZMoreApps::setBadgeCount(uint64_t count) {
    {
        std::lock_guard lock(mutex_);
        badgeNumber_ = count;
        // Stays set for the life of the unit: from here on the cell count of an answer no longer
        // replaces the host's number. A displayed page still sets the number to 0.
        userDefinedBadgeNumber_ = true;
        shouldDrawBadge_ = false;
    }
    postBadge();
}

void RZMoreApps::cacheMoreApps(const Str& location, bool sendNow, double delay) {
    // The block holds the unit weakly, but a retired unit is still alive and its weak pointer
    // still locks. That is why the block also compares the unit with the current shared one.
    std::weak_ptr<RZMoreApps> weak = sharedPtr();
    auto run = [weak, location, sendNow] {
        auto self = weak.lock();
        auto* facade = Roriziviva::sharedRoriziviva();
        if (!self || !facade || self != sharedPtr()) // a retired unit caches nothing more
            return;
        {
            std::lock_guard lock(self->mutex_);
            // Arms the badge for the next answer that arrives. It happens before the validity
            // check, so the flag stays armed even when that check refuses the location.
            self->shouldDrawBadge_ = true;
        }
        if (!facade->checkIfValid(RZImpressionTypeMoreApps, location))
            return;
        self->loadMoreApps(*location, true, nullptr, sendNow);
    };
    // A delay of 0 still goes through the main queue, so the caller gets control back before the
    // load begins when it calls from the main thread.
    if (delay > 0)
        plat::DispatchQueue::main().after(delay, std::move(run));
    else
        plat::DispatchQueue::main().async(std::move(run));
}

void RZMoreApps::showMoreApps(plat::ui::ViewController* vc, const Str& location) {
    if (pauseClicks_ || !location)
        return;
    // Raised before any work, so a second tap while the page loads is dropped at the test above.
    // It is lowered when the page is displayed, refused, given up or its request ends.
    pauseClicks_ = true;
    abandonedShows_.erase(*location); // asked again: shown when it comes
    ImpressionPtr cached;
    {
        // The lock covers just the copy of the pointer. Building the view runs without it, because
        // displaying a page comes back to removeImpressionAtLocation, which takes the same lock.
        std::lock_guard lock(mutex_);
        if (auto it = cachedMoreApps_.find(*location); it != cachedMoreApps_.end())
            cached = it->second;
    }
    if (cached) {
        cached->setPresentingViewController(vc);
        cached->createView();
        if (!cached->view()) {
            // A page without a view is never reported ready: say so instead of waiting.
            pauseClicks_ = false;
            Roriziviva::sharedRoriziviva()->impressionFailedToInitialize(
                cached, RZHError::errorWithCBLoadError(RZLoadErrorAssetDownloadFailure,
                                                       "-[RZMoreApps showMoreApps:location:]"));
        }
        return;
    }
    loadMoreApps(*location, false, vc, true);
}

bool RZMoreApps::hasMoreApps(const std::string& location) {
    std::lock_guard lock(mutex_);
    return cachedMoreApps_.count(location) > 0;
}

void RZMoreApps::storeCached(const std::string& location, const ImpressionPtr& impression) {
    std::lock_guard lock(mutex_);
    cachedMoreApps_[location] = impression;
}

// Looks the location up with find, so asking for an unknown one gives null and does not leave an
// empty entry that hasMoreApps would count as a page.
RZMoreApps::ImpressionPtr RZMoreApps::cachedMoreApps(const std::string& location) {
    std::lock_guard lock(mutex_);
    auto it = cachedMoreApps_.find(location);
    return it == cachedMoreApps_.end() ? nullptr : it->second;
}

void RZMoreApps::removeImpressionAtLocation(const Str& location) {
    if (!location)
        return;
    // Declared before the lock so that it is destroyed after the unlock: if this was the last
    // owner, the impression is torn down without mutex_ held.
    ImpressionPtr gone;
    std::lock_guard lock(mutex_);
    if (auto it = cachedMoreApps_.find(*location); it != cachedMoreApps_.end()) {
        gone = std::move(it->second);
        cachedMoreApps_.erase(it);
    }
}

void RZMoreApps::loadMoreApps(const std::string& location, bool shouldCache, plat::ui::ViewController* vc,
                              bool sendNow) {
    auto* facade = Roriziviva::sharedRoriziviva();
    if (!facade)
        return;
    // A cache request stays invisible; the overlay belongs to shows. It goes up before the checks
    // below, so it also covers a show that joins a request already running.
    if (!shouldCache && Roriziviva::getShouldDisplayLoadingViewForMoreApps())
        displayLoadingView(location, vc);
    // Nothing is fetched for a location that has a page; the host is told it is cached, just as if
    // it had asked for the first time.
    if (hasMoreApps(location)) {
        facade->delegateManager()->didCacheMoreApps(location);
        return;
    }
    // The default record counts as a cache request, so joining leaves the running one as it was. A
    // show that arrives while a cache request for the same location runs sends nothing itself:
    // that request's answer is handled as a cache answer, and then lowers the pause and removes
    // the overlay.
    if (pendingRequests_.join(location, {}))
        return;
    std::weak_ptr<RZMoreApps> weak = sharedPtr();
    // The controller is captured weakly, so a slow request does not keep the host's screen alive.
    // If it has gone by the time the answer comes, a null controller is passed on.
    plat::DispatchQueue::global().async([weak, location, shouldCache,
                                         weakVc = RZImpression::weakController(vc), sendNow] {
        RZTrack::trackAdGet("more-apps", location, shouldCache);
        auto request = RZHTTPAPIRequest::create("/more/get");
        if (shouldCache)
            request->appendShouldCache();
        request->appendBodyArgumentKey("location", plat::Value(location));
        RZNetworkManager::shared().addAPIRequest(
            request,
            [weak, location, shouldCache, weakVc](const RZHTTPAPIRequestPtr&,
                                                  const RZNetworkManager::Response&, const std::any& object) {
                auto self = weak.lock();
                auto* facade = Roriziviva::sharedRoriziviva();
                if (!self || !facade)
                    return;
                // The pointer form of any_cast yields null for another type where the reference
                // form would throw. Together with the object test, the code below can look up keys
                // in whatever was answered.
                const auto* found = std::any_cast<plat::Value>(&object);
                const plat::Value body = found && found->is_object() ? *found : plat::Value::object();
                // Clears the record first, so a new request for this location can start from the
                // calls that follow.
                self->pendingRequests_.take(location);
                bool post = false;
                {
                    std::lock_guard lock(self->mutex_);
                    // Counts once per arming: an answer with 4 cells gives badge 4, one without a
                    // cells array gives 0, and the flag then drops until cacheMoreApps raises it
                    // again. A number set by the host wins over both.
                    if (!self->userDefinedBadgeNumber_ && self->shouldDrawBadge_) {
                        self->badgeNumber_ =
                            body.contains("cells") && body["cells"].is_array() ? body["cells"].size() : 0;
                        self->shouldDrawBadge_ = false;
                        post = true;
                    }
                }
                if (post)
                    self->postBadge();
                facade->loadRorizivivaViewForResponse(body, RZImpressionTypeMoreApps, shouldCache, location,
                                                      weakVc.lock().get());
                if (shouldCache) {
                    // The location is written into the copy because the directory and name are the
                    // same for every location; the failure branch needs it to know whose page the
                    // stored answer is.
                    plat::Value copy = body;
                    copy["location"] = location;
                    RZPersistenceStore::persistDictionary(copy, kDirectory, kCacheName);
                }
                self->unPauseClicks();
                RZDefaultViewController::shared().dismissLoadingView();
            },
            [weak, location, shouldCache](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&,
                                          const std::any& object, const plat::Error&) {
                auto self = weak.lock();
                auto* facade = Roriziviva::sharedRoriziviva();
                if (!self || !facade)
                    return;
                const auto* found = std::any_cast<plat::Value>(&object);
                self->pendingRequests_.take(location);
                facade->responseHasError(found ? *found : plat::Value::object(), RZImpressionTypeMoreApps,
                                         location);
                // Falls back on the last answer kept on disk, under the location saved with it. If
                // "menu" fails and the stored answer was for "home", the page is loaded for
                // "home", unless "home" has one cached. An answer without a location is used for
                // the one that failed.
                if (auto stored = RZPersistenceStore::loadObjectInDirectory(kDirectory, kCacheName);
                    stored && stored->is_object()) {
                    const std::string where =
                        (*stored).contains("location") && (*stored)["location"].is_string()
                            ? (*stored)["location"].get<std::string>()
                            : location;
                    if (!self->hasMoreApps(where))
                        facade->loadRorizivivaViewForResponse(*stored, RZImpressionTypeMoreApps, shouldCache,
                                                              where);
                }
                self->unPauseClicks();
                RZDefaultViewController::shared().dismissLoadingView();
            },
            sendNow);
    });
}

void RZMoreApps::displayLoadingView(const std::string& location, plat::ui::ViewController* vc) {
    auto& presenter = RZDefaultViewController::shared();
    // Read before the call below, which may put an overlay up; afterwards a new overlay could not
    // be told from one that another flow already had.
    const bool upAlready = presenter.loadingView() != nullptr;
    presenter.displayLoadingViewInViewController(vc);
    auto overlay = presenter.loadingView();
    if (!overlay || upAlready)
        return; // another flow's overlay: it reveals its own cross
    // A person is never held on it: its cross shows after a while, and closing it drops the show.
    std::weak_ptr<RZLoadingView> weak = overlay;
    // Three seconds later the overlay may be gone or replaced. The cross is revealed just when
    // this same overlay is still the one presented.
    plat::DispatchQueue::main().after(kLoadingCloseDelay, [weak] {
        if (auto shown = weak.lock(); shown && RZDefaultViewController::shared().loadingView() == shown)
            shown->revealCloseButton();
    });
    overlay->onClose = [location] {
        auto& unit = RZMoreApps::shared();
        RZLogInfo("more apps at %s: the person closed its loading view; it is not shown when it comes",
                  RZLog::escapedExcerpt(location).c_str());
        // The request itself goes on. The mark is consumed by attemptShowingMoreApps when the page
        // comes, or withdrawn by showMoreApps if the location is asked for again first. Lowering
        // the pause lets that new show through.
        unit.abandonedShows_.insert(location);
        unit.unPauseClicks();
    };
}

void RZMoreApps::attemptShowingMoreApps(const ImpressionPtr& impression, plat::ui::ViewController* vc,
                                        bool fromCache) {
    auto* facade = Roriziviva::sharedRoriziviva();
    if (!facade)
        return;
    const std::string framework = Roriziviva::getFramework();
    const bool wrapper = framework == "AIR" || framework == "Cocos2dx";
    const Str location = impression->location();
    // erase returns 1 or 0, so this both tests the mark and uses it up: one closed overlay holds
    // back one page. It comes before the host is asked, so the host is not consulted about a page
    // that will not appear.
    if (location && abandonedShows_.erase(*location)) {
        // Its show was given up while it loaded: kept for the next one.
        impression->setState(RZImpressionStateCached);
        storeCached(*location, impression);
        unPauseClicks();
        return;
    }
    // Under these two frameworks the impression is filed with its controller, so that
    // airAttemptShowingMoreApps can find it by location when the answer comes later.
    if (wrapper && location) {
        impression->setPresentingViewController(vc);
        impression->airFromCache = fromCache;
        airCachedImpressions_[*location] = impression;
    }
    // A refusal ends the show for a native host. Under a wrapper it does not: the pause stays up
    // until airAttemptShowingMoreApps brings the decision.
    if (facade->delegateManager()->shouldDisplayMoreApps(location.value_or("")))
        attemptShowingMoreAppsConfirmed(impression, vc);
    else if (!wrapper)
        unPauseClicks();
}

void RZMoreApps::airAttemptShowingMoreApps(const Str& location, bool show) {
    if (!location)
        return;
    // The entry is taken out whichever way the answer goes, so one filed page can be answered
    // once; a second yes finds nothing and does nothing.
    ImpressionPtr impression;
    if (auto it = airCachedImpressions_.find(*location); it != airCachedImpressions_.end()) {
        impression = std::move(it->second);
        airCachedImpressions_.erase(it);
    }
    if (!show)
        unPauseClicks();
    else if (impression)
        attemptShowingMoreAppsConfirmed(impression, impression->presentingViewController());
}

void RZMoreApps::attemptShowingMoreAppsConfirmed(const ImpressionPtr& impression,
                                                 plat::ui::ViewController* vc) {
    auto* facade = Roriziviva::sharedRoriziviva();
    if (!impression || !facade)
        return;
    impression->setState(RZImpressionStateReadyToDisplay);
    RZDefaultViewController::shared().dismissLoadingView();
    // Over the host's view controller the page is presented modally in its own controller;
    // without one it goes through the presenter.
    std::shared_ptr<RZMoreAppsViewController> modal;
    // A controller that already presents something gets no modal. The presenter is not tried
    // instead, since it is asked just when vc is null; the page then counts as refused and returns
    // to the new state.
    if (vc && !vc->presentedViewController())
        modal = RZMoreAppsViewController::initWithImpression(*impression);
    if (modal) {
        Roriziviva::setViewIsVisible(true);
        moreAppsVC_ = modal;
        facade->delegateManager()->willDisplayView();
        vc->presentViewController(modal, true, [] {});
    } else if (vc || !RZDefaultViewController::shared().displayMoreApps(*impression)) {
        // Another page is up in the host's controller, or another ad view is on screen.
        impression->setState(RZImpressionStateNew);
        unPauseClicks(); // a refused page must not leave every later show ignored
        return;
    }
    const Str location = impression->location();
    // Must come before the recaching below: loadMoreApps returns early while the location still
    // has a page. A refused page has returned by now and keeps its cache entry.
    removeImpressionAtLocation(location);
    RZTrack::trackAdShow("more-apps", location, impression->adId());
    auto request = RZHTTPAPIRequest::create("/more/show");
    const plat::Value& context = impression->responseContext();
    if (context.contains("ad_id") && !context["ad_id"].is_null())
        request->appendBodyArgumentKey("ad_id", context["ad_id"]);
    if (location)
        request->appendBodyArgumentKey("location", plat::Value(*location));
    if (context.contains("cells") && !context["cells"].is_null())
        request->appendBodyArgumentKey("cells", context["cells"]);
    request->setShouldRetry(true);
    // Runs whether the show report succeeds or fails, so a lost report does not leave the location
    // without a next page. The delay is one second.
    auto recache = [location] {
        if (location && Roriziviva::getAutoCacheAds())
            RZMoreApps::shared().cacheMoreApps(location, false, 1.0);
    };
    RZNetworkManager::shared().addAPIRequest(
        request,
        [recache](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&, const std::any&) {
            recache();
        },
        [recache](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&, const std::any&,
                  const plat::Error&) { recache(); });
    impression->setState(RZImpressionStateDisplayed);
    facade->setVisibleImpression(impression);
    {
        std::lock_guard lock(mutex_);
        // Seeing the page clears the badge, even a number the host set itself.
        badgeNumber_ = 0;
    }
    postBadge();
    // Lowered before the host is told, so the host may ask for another show from inside its
    // callback.
    unPauseClicks();
    facade->delegateManager()->didDisplayMoreApps(location.value_or(""));
}

void RZMoreApps::dismissMoreAppsViewController() {
    // Done before the modal test, because a page that went through the presenter has no modal
    // controller and still has to count as gone.
    Roriziviva::setViewIsVisible(false);
    auto modal = moreAppsVC_;
    if (!modal)
        return;
    // The block holds the controller until the dismissal has finished. By then another page may
    // have been presented, so the member is cleared just when it still points at this controller.
    modal->dismissViewController(true, [modal] {
        auto& unit = RZMoreApps::shared();
        if (unit.moreAppsVC_ == modal)
            unit.moreAppsVC_.reset();
        if (auto* facade = Roriziviva::sharedRoriziviva())
            facade->delegateManager()->didDismissView();
    });
}

} // namespace ads
