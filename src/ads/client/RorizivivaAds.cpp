// The facade's ad roads: caching and showing interstitials per location, what the impressions'
// views report, and the click flow from the host's confirmation to the opening of the target.
#include <algorithm>
#include <cstdio>

#include "ads/client/RZCacheRequestRetryManager.h"
#include "ads/client/RZConfig.h"
#include "ads/client/RZInPlayManager.h"
#include "ads/client/RZMoreApps.h"
#include "ads/client/RZRewarded.h"
#include "ads/client/RZTrack.h"
#include "ads/client/RZURLOpener.h"
#include "ads/client/Roriziviva.h"
#include "ads/net/RZHTTPAPIRequest.h"
#include "ads/net/RZHURLUtility.h"
#include "ads/net/RZLog.h"
#include "ads/net/RZNetworkManager.h"
#include "ads/net/RZThreadingHelper.h"
#include "ads/net/RZVideoPrefetcher.h"
#include "ads/net/RZWebviewHTTPAPIRequest.h"
#include "ads/view/RZDefaultViewController.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/PercentEncoding.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "platform/UserDefaults.h"
#include "platform/ui/StoreProductViewController.h"
#include "platform/ui/View.h"

namespace ads {

namespace {

using Str = std::optional<std::string>;

// A server-given address as it may be opened: bytes that cannot stand in a URL (spaces,
// quotes, braces of unfilled macros, control and non-ASCII bytes) are percent-escaped; what
// is already escaped stays as it is.
std::string escapedURL(const std::string& url) {
    // The predicate names the bytes that pass unchanged. '%' is among them, so an address that is
    // already escaped is not escaped twice: "a%20b c{id}" becomes "a%20b%20c%7Bid%7D".
    return plat::percentEncoded(url, [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

// A missing key, a non-object and a value of another type all give nullopt; nothing is converted.
// An "itunes_id" sent as the number 42 therefore counts as absent, while "42" is found.
Str stringAt(const plat::Value& object, const char* key) {
    if (object.is_object() && object.contains(key) && object[key].is_string())
        return object[key].get<std::string>();
    return std::nullopt;
}

// Server flags arrive in several forms. True, a non-zero number, "1" and "true" are accepted;
// null, a missing key and other text such as "yes" or "TRUE" read as false.
bool boolAt(const plat::Value& object, const char* key) {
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

// The pointer leads into the caller's object and is valid while that object lives unchanged. JSON
// null is treated like a missing key, so a caller that tests the pointer does not forward nulls.
const plat::Value* valueAt(const plat::Value& object, const char* key) {
    if (object.is_object() && object.contains(key) && !object[key].is_null())
        return &object[key];
    return nullptr;
}

// These two types share the playback handling: their view is paused and resumed around a click,
// clicks on them set clickHandlingInProgress_, and their play times go into the click and
// completion requests.
bool isVideoKind(int type) {
    return type == RZImpressionTypeRewardedVideo || type == RZImpressionTypeVideoInterstitial;
}

// Selects the frameworks for which attemptShowingInterstitial keeps an impression back for a later
// go-ahead. "Unity" is not among them; the click flow tests for it separately.
bool isWrapperFramework() {
    const std::string framework = Roriziviva::getFramework();
    return framework == "AIR" || framework == "Cocos2dx";
}

// For more-apps and in-play ads this notice plays the part that resuming playback plays for
// videos: it goes out when a click is refused, fails or moves on to its target.
void postResetClick() {
    plat::NotificationCenter::defaultCenter().post(Roriziviva::kResetClickNotification);
}

RZDefaultViewController& presenter() {
    return RZDefaultViewController::shared();
}

// What the presentation layer asks of the client: the facade's flags and orientation, the
// delegate's display notices, the configuration's web-view settings and tracking.
class FacadeHost : public RZPresentationHost {
public:
    bool isViewVisible() const override { return Roriziviva::isViewVisible(); }
    void setViewIsVisible(bool visible) override { Roriziviva::setViewIsVisible(visible); }
    // The host keeps no facade of its own and looks it up on each call, so each method that goes
    // through the facade must cope with there being none. Here 3 is the answer in that case, and 0
    // for the status bar below.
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
    // True from the moment the store sheet has finished presenting until its closing step has run;
    // a sheet that is still loading does not count.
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
    // Translates loosely typed events from the views into typed tracking calls. The kind picks the
    // call and the field names are a contract with the sender; note that "more-apps-click" reads
    // "ad_id" where the others read "adId". An unknown kind falls through the chain and is
    // dropped.
    void track(const std::string& kind, const plat::Value& fields) override {
        // Strings are taken as they are and other values as their JSON text, so the number 12
        // gives "12". Missing and null fields give nullopt, which leaves it to the tracking call
        // to see that nothing was sent.
        auto text = [&](const char* key) -> Str {
            if (const plat::Value* v = valueAt(fields, key))
                return v->is_string() ? v->get<std::string>() : v->dump();
            return std::nullopt;
        };
        // Goes through the text form, so 120 and "120" both give 120, and 2.7 gives 2 because
        // strtol stops at the point. A missing field or text without a leading number gives 0.
        auto integer = [&](const char* key) {
            return static_cast<int32_t>(std::strtol(text(key).value_or("0").c_str(), nullptr, 10));
        };
        // The number 1 and the string "1" count as set. Anything else does not, including a JSON
        // true, whose text is "true".
        auto flag = [&](const char* key) { return text(key) == Str("1"); };
        // Kept as a structured value instead of being flattened by text(), so nested fields reach
        // the tracker intact.
        std::optional<plat::Value> meta;
        if (const plat::Value* v = valueAt(fields, "meta"))
            meta = *v;
        if (kind == "webview-error")
            RZTrack::trackWebviewError(text("category"), text("event"), text("data"), meta, text("adUnit"));
        else if (kind == "webview-critical-error")
            RZTrack::trackWebviewCriticalError(text("category"), text("event"), text("data"), meta, text("adUnit"));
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
    // Goes through the public call, so the session check, the publisher guard and the test for an
    // ad already on screen also apply when a native view opens more apps.
    void showMoreApps(plat::ui::ViewController* controller, const std::string& location) override {
        if (controller)
            Roriziviva::showMoreApps(controller, location);
        else
            Roriziviva::showMoreApps(location);
    }
};

} // namespace

// The host has no state and finds the facade anew on each call, so a facade that is replaced later
// needs no second installation.
void Roriziviva::installPresentationHost() {
    RZThreadingHelper::executeBlockOnMainThread([] { RZPresentationHost::setShared(std::make_shared<FacadeHost>()); });
}

// ---- public calls ------------------------------------------------------------------------

void Roriziviva::cacheInterstitial(const Str& location) {
    // A null result means that one of the guards has refused the call and there is nothing left to
    // do. A missing location gets a warning here; the refusal comes in checkIfValid on the main
    // queue.
    auto facade = publisherCall("+[Roriziviva cacheInterstitial:]", location);
    if (!facade)
        return;
    // Even with a delay of 0 the load is queued and not run at once, so this returns before a
    // request is made. Results reach the host through its delegate.
    facade->cacheInterstitial(location, true, 0.0);
}

// The session check comes first because the facade is used without a null test afterwards. A null
// location gives false, and so does an ad that is cached but has outlived its validity age.
bool Roriziviva::hasInterstitial(const Str& location) {
    if (!RZCheckSessionStarted("+[Roriziviva hasInterstitial:]"))
        return false;
    return location && sharedRoriziviva()->hasInterstitialInternal(*location);
}

void Roriziviva::showInterstitial(const Str& location) {
    showInterstitial(nullptr, location);
}

// A null controller is allowed. The work moves to the main queue, so failures such as another ad
// being visible are reported through the delegate and not by this call.
void Roriziviva::showInterstitial(plat::ui::ViewController* vc, const Str& location) {
    auto facade = publisherCall("+[Roriziviva showInterstitial:]", location);
    if (!facade)
        return;
    facade->showInterstitialInternal(vc, location);
}

// Unlike the calls above, this makes no session check: without a facade it does nothing. The block
// holds the facade strongly, so it lives until the dismissal has run.
void Roriziviva::dismissRorizivivaView() {
    if (auto facade = sharedPointer())
        RZThreadingHelper::executeBlockOnMainThread([facade] { facade->forceDismissViewNotification(); });
}

// The host's answer to didPauseClickForConfirmation. It releases the click that
// clickResponseReceived left waiting, and runs on the main thread because both outcomes touch the
// presented ad.
void Roriziviva::didPassAgeGate(bool passed) {
    if (!RZCheckSessionStarted("+[Roriziviva didPassAgeGate:]"))
        return;
    auto facade = sharedPointer();
    RZThreadingHelper::executeBlockOnMainThread([facade, passed] { facade->didPassAgeGateInternal(passed); });
}

// ---- caching -----------------------------------------------------------------------------

RZHTTPAPIRequestPtr Roriziviva::adGetRequest(const std::string& webPath, const std::string& nativePath,
                                             const std::string& location, bool cache) {
    // Builds one of two body shapes. With the web view on, the fields are nested as
    // ad.cache_assets and ad.location; otherwise "local-videos" and "location" sit at the top
    // level. Both shapes tell the server which assets the device already has.
    RZHTTPAPIRequestPtr request;
    if (RZConfig::webviewEnabled()) {
        request = RZWebviewHTTPAPIRequest::create(webPath);
        // The nested key paths below need an object under "ad". One that create() has already
        // filled is kept, since replacing it would lose its fields.
        if (!request->body().contains("ad") || !request->body()["ad"].is_object())
            request->body()["ad"] = plat::Value::object();
        request->appendBodyArgumentKey(RZHTTPAPIRequest::keyPathWithKeys({"ad", "cache_assets"}),
                                       RZVideoPrefetcher::shared().localAssets(true));
        request->appendBodyArgumentKey(RZHTTPAPIRequest::keyPathWithKeys({"ad", "location"}), plat::Value(location));
    } else {
        // Starts as an array so that a device without videos sends an empty list and not null.
        plat::Value videos = plat::Value::array();
        for (const auto& v : RZVideoPrefetcher::shared().localVideos())
            videos.push_back(v);
        request = RZHTTPAPIRequest::create(nativePath);
        request->appendBodyArgumentKey("local-videos", videos);
        request->appendBodyArgumentKey("location", plat::Value(location));
    }
    // Marks a request whose ad is to be stored and not shown on arrival. The flag comes from
    // RequestInfo, so a parked show that has taken over a cache call is sent without the mark.
    if (cache)
        request->appendShouldCache();
    return request;
}

void Roriziviva::cacheInterstitialInternal(const std::string& location) {
    cacheInterstitial(location, true, 0.0);
}

// May be called from any thread, since the work runs on the main queue in either case. The facade
// is captured weakly, so a delayed cache does not keep it alive. A negative delay is treated like
// 0.
void Roriziviva::cacheInterstitial(const Str& location, bool sendNow, double delay) {
    // A facade replaced in the meantime (tests purge it) has nothing more to cache.
    auto run = [weak = weak_from_this(), location, sendNow] {
        auto self = weak.lock();
        // The tests depend on their left-to-right order: self must exist before it is used, and
        // checkIfValid must accept the location before it is dereferenced below.
        if (!self || self.get() != sharedRoriziviva() || !self->checkIfValid(RZImpressionTypeInterstitial, location))
            return;
        self->loadInterstitial(*location, true, nullptr, sendNow);
    };
    if (delay > 0)
        plat::DispatchQueue::main().after(delay, std::move(run));
    else
        plat::DispatchQueue::main().async(std::move(run));
}

// Counts of 0 and 1 both mean the first session; from 2 on this is false.
bool Roriziviva::isFirstSession() const {
    return plat::UserDefaults::standardUserDefaults().integerForKey(RZTrack::kSessionCountKey) < 2;
}

// Decides whether a request of this type may go on, and reports the reason itself when it may not,
// so callers just return on false. After a true result the location is known to be present and may
// be dereferenced.
bool Roriziviva::checkIfValid(int type, const Str& location) {
    constexpr const char* where = "-[Roriziviva checkIfValid:location:]";
    if (!isSessionStarted()) {
        // The session is tested before the location, so the location may still be missing here and
        // is reported as an empty string.
        impressionTypeFailedToInitialize(type, location.value_or(""),
                                         RZHError::errorWithCBLoadError(RZLoadErrorSessionNotStarted, where));
        return false;
    }
    if (!location) {
        // Calls the manager directly because the helper used above takes a plain string. This way
        // the manager receives the missing location as missing and not as "".
        impressionManager_->impressionTypeFailed(type, location,
                                                 RZHError::errorWithCBLoadError(RZLoadErrorNoLocationFound, where));
        return false;
    }
    // Setting bit 4 makes the test hold for type values 1 and 5 alone: 1|4 and 5|4 are 5, while
    // 0|4 is 4 and 2|4 is 6. Renumbering the impression types would silently change which ads the
    // first session holds back. The failure is reported as a plain interstitial for both.
    if ((type | 4) == 5 && !shouldRequestInterstitialsInFirstSession_.load() && isFirstSession()) {
        impressionTypeFailedToInitialize(
            RZImpressionTypeInterstitial, *location,
            RZHError::errorWithCBLoadError(RZLoadErrorFirstSessionInterstitialsDisabled, where));
        return false;
    }
    return true;
}

// Loads an ad for a location, to be stored when shouldCache is true and to be shown on arrival
// when it is false. The checks run from cheapest to final: the delegate's veto, an ad already
// cached, prefetching not yet done, a request already under way. A network request is made when
// none of them stops the load.
void Roriziviva::loadInterstitial(const std::string& location, bool shouldCache, plat::ui::ViewController* vc,
                                  bool sendNow) {
    // A veto ends the load with a log line; the delegate gets no failure notice for its own
    // refusal.
    if (!delegateManager_->shouldRequestInterstitial(location)) {
        RZLogWarn("loadInterstitial request denied");
        return;
    }
    // A valid ad is already there, so the host gets the same notice as after a fresh load and can
    // rely on it for repeated cache calls.
    if (hasInterstitialInternal(location)) {
        RZLogWarn("loadInterstitial hasInterstitial at %s", location.c_str());
        delegateManager_->didCacheInterstitial(location);
        return;
    }
    // Until the client is initialized and the prefetcher no longer asks for a delay, the location
    // is handed to the retry manager and no request goes out.
    if (!isInitialized() || RZVideoPrefetcher::shared().delayRequest()) {
        RZLogInfo("Prefetching of video content is not complete. Waiting to retry");
        RZCacheRequestRetryManager::shared().addInterstitialRetryLocation(location);
        if (!shouldCache) {
            // A show the user asked for comes back as a show once the ad can load, not as a
            // silent cache: the pending entry below marks it.
            std::lock_guard lock(mutex_);
            // The controller is held weakly while the show waits. A second show for the same
            // location replaces the entry, so the latest controller counts.
            parkedShows_[location] = RZImpression::weakController(vc);
        }
        return;
    }
    RequestInfo info{shouldCache, RZImpression::weakController(vc)};
    {
        // A show parked earlier for this location is still wanted.
        std::lock_guard lock(mutex_);
        // Turns a retry back into the show it came from. If a show at "Level" was parked with its
        // controller, a later cache call for "Level" gets info {false, controller} and its ad is
        // shown on arrival. Erasing the entry makes this happen once.
        if (auto it = parkedShows_.find(location); it != parkedShows_.end()) {
            info = {false, it->second};
            parkedShows_.erase(it);
        }
    }
    // Keeps one request per location in flight. True means that one is already out, so a second is
    // not sent. The wish is handed over here and read back with take() when the answer comes,
    // which is why each answer must call take().
    if (pendingRequests_.join(location, info)) {
        RZLogWarn("loadInterstitial has a pending request for %s", location.c_str());
        return;
    }
    // Building the request and tracking leave the calling thread here. The block and both handlers
    // hold the facade strongly, so it lives until the request is answered.
    plat::DispatchQueue::global().async([self = shared_from_this(), location, cache = info.shouldCache, sendNow] {
        RZTrack::trackAdGet("interstitial", location, true);
        RZHTTPAPIRequestPtr request =
            adGetRequest(RZConfig::getAPIEndpointInterstitialWebGet(), "/interstitial/get", location, cache);
        RZNetworkManager::shared().addAPIRequest(
            request,
            [self, location](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&,
                             const std::any& object) {
                // Taking the entry frees the location for the next request. The entry, and not the
                // cache flag captured when sending, decides whether the ad is stored or shown.
                const RequestInfo info = self->pendingRequests_.take(location).value_or(RequestInfo{});
                // The pointer form of any_cast gives null for another type instead of throwing.
                // The body is then an empty object, which has no status and ends as a network
                // failure in loadRorizivivaViewForResponse.
                const auto* response = std::any_cast<plat::Value>(&object);
                const plat::Value body = response ? *response : plat::Value::object();
                // The server's "media-type" decides the type: "video" gives a video interstitial,
                // and a missing or different value gives a plain one.
                const int type = stringAt(body, "media-type") == Str("video") ? RZImpressionTypeVideoInterstitial
                                                                              : RZImpressionTypeInterstitial;
                // The temporary from lock() lives until the end of this statement, so the raw
                // controller pointer is valid throughout the call. It is null when the host has
                // let the controller go.
                self->loadRorizivivaViewForResponse(body, type, info.shouldCache, location,
                                                    info.viewController.lock().get());
                // Runs whether or not the ad itself could be used, as a response without a usable
                // ad may still carry a video list.
                self->downloadVideosInResponseDictionary(body);
            },
            [self, location](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&,
                             const std::any& object, const plat::Error&) {
                // The result is not needed, but the removal is: an entry left behind would make
                // later loads for this location wait on a request that has already failed.
                self->pendingRequests_.take(location);
                presenter().dismissLoadingView();
                const auto* response = std::any_cast<plat::Value>(&object);
                const plat::Value body = response ? *response : plat::Value::object();
                // An error answer can have a body too. Its video list is honoured before the
                // failure is reported, and its status decides which error the host sees.
                self->downloadVideosInResponseDictionary(body);
                self->responseHasError(body, RZImpressionTypeInterstitial, location);
            },
            sendNow);
    });
}

// An ad counts while its age in wall-clock time is strictly below kValidityAge. An expired one
// stays in the table but is reported as absent, and the next load for its location overwrites it.
bool Roriziviva::hasInterstitialInternal(const std::string& location) {
    std::lock_guard lock(mutex_);
    auto it = cachedInterstitials_.find(location);
    return it != cachedInterstitials_.end() && kValidityAge > plat::Clock::wallTime() - it->second->responseDate();
}

// Does not look at the age. A caller that wants a showable ad asks hasInterstitialInternal first
// and holds mutex_ across both calls, as showInterstitialInternal does.
Roriziviva::ImpressionPtr Roriziviva::cachedInterstitial(const std::string& location) {
    std::lock_guard lock(mutex_);
    auto it = cachedInterstitials_.find(location);
    return it == cachedInterstitials_.end() ? nullptr : it->second;
}

void Roriziviva::removeImpressionAtLocation(const Str& location) {
    if (!location)
        return;
    ImpressionPtr gone; // released outside the lock
    // Locals are destroyed in reverse order, so this lock opens before the impression above is
    // freed. Swapping the two declarations would run its destructor under this lock.
    std::lock_guard lock(mutex_);
    if (auto it = cachedInterstitials_.find(*location); it != cachedInterstitials_.end()) {
        gone = std::move(it->second);
        cachedInterstitials_.erase(it);
    }
}

// A numeric status of 200 is the one form that passes. A body that is no object, a missing status
// or the string "200" all count as errors.
bool Roriziviva::checkIfResponseHasError(const plat::Value& response) {
    if (!response.is_object() || !response.contains("status") || !response["status"].is_number())
        return true;
    return response["status"].get<double>() != 200;
}

// Splits failures in two for the host: a numeric status of 404 means that no ad was found, and
// anything else is a network failure, including a missing status. The response travels along as
// metadata.
void Roriziviva::responseHasError(const plat::Value& response, int type, const std::string& location) {
    const bool notFound = response.is_object() && response.contains("status") && response["status"].is_number() &&
                          response["status"].get<double>() == 404;
    auto error = RZHError::errorWithCBLoadError(notFound ? RZLoadErrorNoAdFound : RZLoadErrorNetworkFailure,
                                                "-[Roriziviva responseHasError:type:location:]");
    error.addMetaData(response);
    impressionTypeFailedToInitialize(type, location, error);
}

// For failures before an impression exists, so there is no ad id to report. Once there is one,
// impressionFailedToInitialize passes its id as well.
void Roriziviva::impressionTypeFailedToInitialize(int type, const std::string& location, const RZHError& error) {
    impressionManager_->impressionTypeFailed(type, location, error);
}

void Roriziviva::loadRorizivivaViewForResponse(const plat::Value& response, int type, bool shouldCache,
                                               const std::string& location, plat::ui::ViewController* vc) {
    // The transport can succeed while the body still reports a failure, so the status is examined
    // before anything is built from it.
    if (checkIfResponseHasError(response)) {
        responseHasError(response, type, location);
        return;
    }
    // The impression gets a weak reference back. The facade's table owns impressions, and a strong
    // one would form a cycle that keeps both alive.
    std::weak_ptr<Roriziviva> weak = shared_from_this();
    auto impression = RZImpression::initWithResponse(response, type, location, weak, statusBarBehavior());
    // The status was good but the body could not be turned into an ad. This is reported as an
    // internal error, with the response attached for diagnosis.
    if (!impression) {
        auto error = RZHError::errorWithCBLoadError(
            RZLoadErrorInternal, "impression could not be instantiated with Response",
            "-[Roriziviva loadRorizivivaViewForResponse:type:shouldCache:location:forVC:]");
        error.addMetaData(response);
        impressionTypeFailedToInitialize(type, location, error);
        return;
    }
    impression->setPresentingViewController(vc);
    // An ad loaded to be shown is stored as well, replacing an older one for the location. That is
    // why impressionReadyToBeDisplayed shows with fromCache set, so that the entry goes away once
    // the ad is up.
    if (type == RZImpressionTypeInterstitial || type == RZImpressionTypeVideoInterstitial) {
        RZTrack::trackAdLoaded("interstitial", impression->adId(), shouldCache);
        // The lock ends with this branch, so createView below runs without it.
        std::lock_guard lock(mutex_);
        cachedInterstitials_[location] = impression;
    } else if (type == RZImpressionTypeMoreApps) {
        RZTrack::trackAdLoaded("more-apps", impression->adId(), shouldCache);
        RZMoreApps::shared().storeCached(location, impression);
    }
    // The state must be set before impressionReady, which reads it to tell a cached ad from one to
    // be shown. A cached ad gets no view yet; showInterstitialInternal creates it later.
    if (shouldCache) {
        impression->setState(RZImpressionStateLoadingToCache);
    } else {
        impression->setState(RZImpressionStateLoadingToShow);
        impression->createView();
    }
    impressionReady(impression);
}

// Moves an impression out of its loading state: LoadingToShow becomes ReadyToDisplay and
// LoadingToCache becomes Cached. An impression in another state keeps it, so one that has already
// moved on is not set back.
void Roriziviva::impressionReady(const ImpressionPtr& impression) {
    bool newlyCached = false;
    if (impression->state() == RZImpressionStateLoadingToShow) {
        impression->setState(RZImpressionStateReadyToDisplay);
    } else if (impression->state() == RZImpressionStateLoadingToCache) {
        impression->setState(RZImpressionStateCached);
        // Limits the "did cache" notice to this one transition. An ad loaded for showing is stored
        // too, but the host is not told that it was cached.
        newlyCached = true;
    }
    const Str location = impression->location();
    const int type = impression->type();
    if (type == RZImpressionTypeInterstitial || type == RZImpressionTypeVideoInterstitial) {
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

// Acts on the two prefetching parts of a response, the video list and the "prefetch_required"
// flag. They are independent of each other, and a body that is no object is ignored.
void Roriziviva::downloadVideosInResponseDictionary(const plat::Value& response) {
    if (!response.is_object())
        return;
    if (response.contains("videos") && response["videos"].is_array()) {
        // The ids of the videos used by this response's own ad go along with the new list, so the
        // prefetcher knows about them when it matches the local files to that list.
        const auto keep = keepVideosFromResponseObject(response);
        if (shouldPrefetchVideoContent())
            RZVideoPrefetcher::shared().synchronizeLocalVideosWithNewList(response["videos"], keep);
    }
    // Applies with or without a "videos" list, and does not depend on shouldPrefetchVideoContent.
    if (boolAt(response, "prefetch_required"))
        RZVideoPrefetcher::shared().prefetchVideos();
}

// Collects the ids in the order landscape, portrait. Assets with video-landscape id "a" and
// video-portrait id "b" give ["a", "b"]; an entry that is missing or has no string id is skipped,
// and without assets the list is empty.
std::vector<std::string> Roriziviva::keepVideosFromResponseObject(const plat::Value& response) {
    std::vector<std::string> keep;
    const plat::Value* assets = valueAt(response, "assets");
    if (!assets || !assets->is_object())
        return keep;
    for (const char* key : {"video-landscape", "video-portrait"})
        if (const plat::Value* entry = valueAt(*assets, key))
            if (auto id = stringAt(*entry, "id"))
                keep.push_back(*id);
    return keep;
}

// ---- showing -----------------------------------------------------------------------------

void Roriziviva::showInterstitialInternal(plat::ui::ViewController* vc, const Str& location) {
    // The host's controller is held weakly from here on: the host may let it go before the ad.
    plat::DispatchQueue::main().async([self = shared_from_this(), weakVc = RZImpression::weakController(vc), location] {
        // Holds the controller for the whole block, so the raw pointer below cannot dangle. If the
        // host has already released it, the pointer is null and the show goes on without a
        // controller.
        const auto held = weakVc.lock();
        plat::ui::ViewController* vc = held.get();
        if (!self->checkIfValid(RZImpressionTypeInterstitial, location))
            return;
        // Tested here on the main queue and not when the host called, so an ad that came up in
        // between is noticed.
        if (isViewVisible()) {
            self->impressionTypeFailedToInitialize(
                RZImpressionTypeInterstitial, *location,
                RZHError::errorWithCBLoadError(RZLoadErrorImpressionAlreadyVisible,
                                               "__40-[Roriziviva showInterstitial:location:]_block_invoke"));
            return;
        }
        // Held across the test and the fetch so that no other thread can remove the ad between
        // them, which is why the fetched impression needs no null test. Both helpers lock mutex_
        // again on this thread, so it has to be a recursive mutex.
        std::lock_guard lock(self->mutex_);
        if (self->hasInterstitialInternal(*location)) {
            auto impression = self->cachedInterstitial(*location);
            impression->setPresentingViewController(vc);
            impression->createView();
        } else {
            // With nothing valid in the cache the show becomes a load with shouldCache false, and
            // the ad appears when it arrives.
            self->loadInterstitial(*location, false, vc, true);
        }
    });
}

// For an impression that did not come out of the interstitial table, so showing it leaves that
// table alone.
void Roriziviva::attemptShowingInterstitial(const ImpressionPtr& impression, const plat::Value& moreData) {
    attemptShowingInterstitial(impression, false, moreData);
}

void Roriziviva::attemptShowingInterstitial(const ImpressionPtr& impression, bool fromCache,
                                            const plat::Value& moreData) {
    // Asks the delegate whether the ad may be shown, then tracks the show and hands over to
    // attemptShowingInterstitialConfirmed. Wrapper frameworks can also answer later: the
    // impression is set aside before the question, so airShowInterstitial or airShowRewardedVideo
    // can still show it after this method has stopped at a refusal.
    const int type = impression->type();
    const Str location = impression->location();
    auto keepForWrapper = [&](std::map<std::string, ImpressionPtr>& table) {
        if (!isWrapperFramework() || !location)
            return;
        // One impression is kept per location, and a newer one replaces the older. airFromCache
        // preserves the fromCache argument until airShow passes it on.
        std::lock_guard lock(mutex_);
        table.erase(*location);
        impression->airFromCache = fromCache;
        table[*location] = impression;
    };
    bool allowed = true;
    const char* kind = nullptr;
    if (type == RZImpressionTypeInterstitial || type == RZImpressionTypeVideoInterstitial) {
        keepForWrapper(airCachedInterstitials_);
        allowed = delegateManager_->shouldDisplayInterstitial(location.value_or(""));
        kind = "interstitial";
    } else if (type == RZImpressionTypeRewardedVideo) {
        keepForWrapper(airCachedRewardedVideos_);
        allowed = delegateManager_->shouldDisplayRewardedVideo(location.value_or(""));
        kind = "rewarded-video";
    } else {
        // Other types have no such question in the delegate here, and no show is tracked for them.
        attemptShowingInterstitialConfirmed(impression, fromCache, moreData);
        return;
    }
    if (!allowed)
        return;
    // Tracked after the delegate has agreed, so a refused ad does not count as a show. The
    // wrappers' later go-ahead tracks its own show in airShow.
    RZTrack::trackAdShow(kind, location, impression->adId());
    attemptShowingInterstitialConfirmed(impression, fromCache, moreData);
}

void Roriziviva::attemptShowingInterstitialConfirmed(const ImpressionPtr& impression, bool fromCache,
                                                     const plat::Value& moreData) {
    // Covers the checks, the presentation and the bookkeeping as one step.
    // removeImpressionAtLocation takes the same recursive mutex from inside it.
    std::lock_guard lock(mutex_);
    const int type = impression->type();
    const Str location = impression->location();
    const bool interstitial = type == RZImpressionTypeInterstitial || type == RZImpressionTypeVideoInterstitial;
    // The ad cannot be displayed, which is reported as an asset failure. A cached interstitial is
    // removed first, so the next show loads a new one instead of meeting the same ad again.
    if (!impression->canDisplay()) {
        if (interstitial && fromCache)
            removeImpressionAtLocation(location);
        if (interstitial || type == RZImpressionTypeRewardedVideo)
            impressionFailedToInitialize(
                impression, RZHError::errorWithCBLoadError(
                                RZLoadErrorAssetDownloadFailure,
                                "-[Roriziviva attemptShowingInterstitialConfirmed:fromCache:moreData:]"));
        return;
    }
    // Announced before the view goes up, so the host can prepare, for instance by silencing its
    // own sound.
    if (isVideoKind(type))
        delegateManager_->willDisplayVideo(location.value_or(""));
    // When the presenter declines, nothing is recorded: the cache entry stays, no didDisplay is
    // sent, and the state and the visible impression are unchanged.
    if (!presenter().displayInterstitial(*impression))
        return;
    if (interstitial) {
        // A cached ad is used up by being displayed; removing it makes the next show load a new
        // one.
        if (fromCache)
            removeImpressionAtLocation(location);
        delegateManager_->didDisplayInterstitial(location.value_or(""));
    } else if (type == RZImpressionTypeRewardedVideo) {
        delegateManager_->didDisplayRewardedVideo(location.value_or(""));
    }
    // Native ads report their show here and web ads in impressionDisplayed, so neither reports
    // from both places. This must come before the state changes below, because
    // sendInterstitialShow marks the request as cached when the state is still Cached.
    if (impression->format() == RZImpressionFormatNative && interstitial)
        sendInterstitialShow(impression, moreData);
    impression->setState(RZImpressionStateDisplayed);
    // The close and click paths compare against this impression, and dismissRorizivivaView closes
    // it.
    setVisibleImpression(impression);
}

// Tells the server that an interstitial was shown and, once the request has ended either way,
// refills the location if automatic caching is on.
void Roriziviva::sendInterstitialShow(const ImpressionPtr& impression, const plat::Value& moreData) {
    auto request = RZHTTPAPIRequest::create("/interstitial/show");
    const Str location = impression->location();
    if (location)
        request->appendBodyArgumentKey("location", plat::Value(*location));
    request->setShouldRetry(true);
    // Reads the state at the time of the call, so a caller that wants the mark must not have set
    // Displayed yet.
    if (impression->state() == RZImpressionStateCached)
        request->appendCached();
    if (auto adId = impression->adId())
        request->appendBodyArgumentKey("ad_id", plat::Value(*adId));
    if (const plat::Value* meta = valueAt(moreData, "metadata"))
        request->appendBodyArgumentKey("metadata", *meta);
    // Either answer caches the location again a second later.
    auto recache = [weak = weak_from_this(), location] {
        auto self = weak.lock();
        // The setting is read when the answer comes, so switching automatic caching off in the
        // meantime takes effect. Without a location there is nothing to refill.
        if (self && location && self->autoCacheAds_.load())
            self->cacheInterstitial(*location, false, 1.0);
    };
    RZNetworkManager::shared().addAPIRequest(
        request, [recache](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&, const std::any&) { recache(); },
        [recache](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&, const std::any&, const plat::Error&) {
            recache();
        });
}

// ---- impression events -------------------------------------------------------------------

void Roriziviva::impressionReadyToBeDisplayed(const ImpressionPtr& impression, const plat::Value& moreData) {
    // Passes fromCache as true for interstitials in all cases, since loading puts each of them
    // into the table, even one loaded to be shown at once. More apps go to their own unit, and
    // other types are ignored here.
    const int type = impression->type();
    if (type == RZImpressionTypeInterstitial || type == RZImpressionTypeVideoInterstitial)
        attemptShowingInterstitial(impression, true, moreData);
    else if (type == RZImpressionTypeMoreApps)
        RZMoreApps::shared().attemptShowingMoreApps(impression, impression->presentingViewController());
}

// The web counterpart of the native report in attemptShowingInterstitialConfirmed; native formats
// are skipped because they have already reported there.
void Roriziviva::impressionDisplayed(const ImpressionPtr& impression, const plat::Value& moreData) {
    const int type = impression->type();
    if (impression->format() == RZImpressionFormatWeb &&
        (type == RZImpressionTypeInterstitial || type == RZImpressionTypeVideoInterstitial))
        sendInterstitialShow(impression, moreData);
}

void Roriziviva::impressionFailedToInitialize(const ImpressionPtr& impression, const RZHError& error) {
    impressionManager_->impressionFailedWithError({impression->type(), impression->location(), impression->adId()},
                                                  error);
}

void Roriziviva::impressionCloseTriggered(const ImpressionPtr& impression) {
    impressionCloseTriggered(impression, false);
}

// With developer set, the host is told that the ad was dismissed but not that it was closed, no
// close is tracked, and a video is stopped instead of being reported as completed. The
// one-argument form stands for an ordinary close.
void Roriziviva::impressionCloseTriggered(const ImpressionPtr& impression, bool developer) {
    // A repeated close while the dismissal is running must not notify the host a second time.
    if (impression->state() == RZImpressionStateDismissing)
        return;
    // Comes first so that a click still waiting for confirmation is dropped with its ad. An answer
    // from the host after this finds nothing to run.
    nilOutVisibleImpression(impression);
    const int type = impression->type();
    const std::string location = impression->location().value_or("");
    if (type == RZImpressionTypeVideoInterstitial) {
        if (developer) {
            // The cast gives null when the view is missing or is not a playback view, and then
            // there is nothing to stop.
            if (auto* playback = dynamic_cast<RZInterstitialPlayback*>(impression->view().get()))
                playback->stopPlayback();
        } else if (!impression->didFail) {
            // An ordinary close of a video that did not fail counts as its completion. If playback
            // had already completed, the flag in playbackCompleted keeps this from sending a
            // second report.
            playbackCompleted(impression);
        }
    } else if (type == RZImpressionTypeMoreApps) {
        // More apps shown over a host's controller are taken down by their own unit. Without a
        // controller they are dismissed by the presenter, and then just when they are really
        // displayed.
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
        // The notices below belong to interstitials, so more apps leave here after sending their
        // own.
        return;
    } else if (type != RZImpressionTypeInterstitial) {
        // Other types have by now given up their place as the visible impression, and nothing more
        // is done for them here.
        return;
    }
    presenter().dismissInterstitial(impression, true);
    delegateManager_->didDismissInterstitial(location);
    if (!developer) {
        delegateManager_->didCloseInterstitial(location);
        RZTrack::trackAdClose("interstitial", location, impression->adId());
    }
}

// Clears the visible impression and the waiting confirmation together, because that closure holds
// the impression and its click. When a different impression is visible, both are left alone.
void Roriziviva::nilOutVisibleImpression(const ImpressionPtr& impression) {
    std::function<void(bool)> dropped; // released outside the lock
    std::lock_guard lock(mutex_);
    if (visibleImpression_ && visibleImpression_.get() == impression.get()) {
        visibleImpression_.reset();
        dropped = std::move(currentConfirmation_);
        currentConfirmation_ = nullptr;
    }
}

// Closes through the impression's own delegate, by the same call as an ordinary close, so the
// dismissal and its notices follow the usual path. With nothing visible it does nothing.
void Roriziviva::forceDismissViewNotification() {
    auto shown = std::dynamic_pointer_cast<RZImpression>(visibleImpression());
    if (shown) {
        if (auto owner = shown->delegate())
            owner->impressionCloseTriggered(shown);
    }
}

// Reports a finished video with its reward and play times. The flag is set before the request is
// built, so the end of playback followed by a close gives one report; a failed impression gives
// none.
void Roriziviva::playbackCompleted(const ImpressionPtr& impression) {
    if (impression->playbackDidComplete || impression->didFail)
        return;
    impression->playbackDidComplete = true;
    auto request = RZHTTPAPIRequest::create("/api/video-complete");
    const plat::Value& context = impression->responseContext();
    if (auto location = impression->location())
        request->appendBodyArgumentKey("location", plat::Value(*location));
    if (auto amount = impression->rewardAmount())
        request->appendBodyArgumentKey("reward", plat::Value(*amount));
    if (auto currency = impression->rewardCurrency())
        request->appendBodyArgumentKey("currency-name", plat::Value(*currency));
    if (auto adId = impression->adId())
        request->appendBodyArgumentKey("ad_id", plat::Value(*adId));
    if (const plat::Value* cgn = valueAt(context, "cgn"))
        request->appendBodyArgumentKey("cgn", *cgn);
    // Times are sent for the video types alone, and just while the view exists, as it is the
    // source of both numbers.
    if (isVideoKind(impression->type())) {
        if (auto view = impression->view()) {
            request->appendBodyArgumentKey("total_time", plat::Value(view->playableDuration()));
            request->appendBodyArgumentKey("playback_time", plat::Value(view->playTime()));
        }
    }
    request->setShouldRetry(true);
    RZNetworkManager::shared().addAPIRequest(
        request, [](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&, const std::any&) {},
        [](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&, const std::any&, const plat::Error&) {});
}

// First does what each ad type needs at the moment of a click, such as dismissing, pausing or
// hiding the ad and telling the delegate. Then it settles the store id and starts the confirmation
// step. The click is taken by value because the id is written into this copy.
void Roriziviva::impressionClickTriggered(const ImpressionPtr& impression, RZHClick click) {
    const int type = impression->type();
    const std::string location = impression->location().value_or("");
    {
        // Interstitials and in-play ads give up their place as visible impression with the click.
        // Videos and more apps keep it, which lets a later step find the video to resume. The
        // scope ends the lock before the delegate is called.
        std::lock_guard lock(mutex_);
        if (visibleImpression_.get() == impression.get() &&
            (type == RZImpressionTypeInterstitial || type == RZImpressionTypeInPlay))
            visibleImpression_.reset();
    }
    const std::string framework = getFramework();
    const bool pause = getShouldPauseClickForConfirmation();
    // Hides the ad so that the host's own confirmation can be seen. The flag tells the
    // confirmation closure to show the ad again, whichever way the host answers.
    auto hideForAgeGate = [&] {
        hideImpressionForAgeGate_ = true;
        presenter().pauseImpression(*impression);
        presenter().hideImpression(*impression);
    };
    const bool displayed = impression->state() == RZImpressionStateDisplayed;
    // A plain interstitial is over once it is clicked, so it is dismissed and reported as clicked
    // and then dismissed. The video types stay up, paused or hidden, because playback goes on when
    // the user comes back.
    switch (type) {
    case RZImpressionTypeInterstitial:
        if (displayed)
            presenter().dismissInterstitial(impression, true);
        delegateManager_->didClickInterstitial(location);
        delegateManager_->didDismissInterstitial(location);
        break;
    case RZImpressionTypeMoreApps:
        delegateManager_->didClickMoreApps(location);
        if (pause && (framework == "Unity" || framework == "AIR" || framework == "Cocos2dx"))
            hideForAgeGate();
        break;
    // A rewarded video gets no click notice from here. With confirmation on, Unity and AIR hide
    // the video, while other frameworks, Cocos2dx included, just pause it.
    case RZImpressionTypeVideoInterstitial:
    case RZImpressionTypeRewardedVideo:
        if (type == RZImpressionTypeVideoInterstitial)
            delegateManager_->didClickInterstitial(location);
        if (pause && (framework == "Unity" || framework == "AIR")) {
            if (displayed)
                hideForAgeGate();
        } else if (displayed) {
            presenter().pauseImpression(*impression);
        }
        break;
    default:
        break;
    }
    // Ignores a further click while an earlier one is still being handled. The visible impression
    // is part of the test so that a leftover flag cannot block clicks once no ad is recorded as
    // visible. The steps above have already run by then.
    if (clickHandlingInProgress_.load() && visibleImpression())
        return;
    // Set for videos and cleared where the click ends: on refusal, on an error, after a deep link,
    // when the opener reports that the address will open, or when the store sheet is finished.
    if (isVideoKind(type))
        clickHandlingInProgress_ = true;
    // An active deep link leaves the id empty. Otherwise interstitials of both kinds take it from
    // the ad's response, and the other types from the click's own data, since a more-apps page
    // lists several targets.
    Str iTunesId;
    if (!click.deepLinkActive)
        iTunesId = (type == RZImpressionTypeInterstitial || type == RZImpressionTypeVideoInterstitial)
                       ? stringAt(impression->responseContext(), "itunes_id")
                       : stringAt(click.moreData, "itunes_id");
    click.iTunesId = iTunesId;
    clickResponseReceived(nullptr, impression, click);
}

// ---- the click flow ----------------------------------------------------------------------

void Roriziviva::clickResponseReceived(const plat::Value& response, const ImpressionPtr& impression,
                                       const RZHClick& click) {
    // Wraps the rest of the click into a closure that takes the host's answer. It holds the facade
    // weakly, so a waiting click does not keep the client alive, but holds the impression
    // strongly, so the ad is still there when the answer comes.
    std::weak_ptr<Roriziviva> weak = weak_from_this();
    auto confirmation = [weak, response, impression, click](bool passed) {
        auto self = weak.lock();
        if (!self)
            return;
        // exchange reads and clears the flag in one step, so a hidden ad is brought back once and
        // the next click starts without the flag.
        if (self->hideImpressionForAgeGate_.exchange(false))
            presenter().showImpression(*impression);
        if (passed) {
            self->clickResponseReceivedApproved(response, impression, click);
            return;
        }
        // The host refused. The ad goes back to its state before the click, and the refusal is
        // reported like other click errors.
        const int type = impression->type();
        if (isVideoKind(type)) {
            presenter().resumeImpression(*impression);
            self->clickHandlingInProgress_ = false;
        } else if (type == RZImpressionTypeMoreApps || type == RZImpressionTypeInPlay) {
            postResetClick();
        }
        self->handleClickError(
            RZHError::errorWithCBClickError(RZClickErrorAgeGateFailure,
                                            "__61-[Roriziviva clickResponseReceived:fromImpression:withClick:]_block_invoke"),
            impression);
    };
    {
        std::lock_guard lock(mutex_);
        // Stored before the delegate is told, because the host may answer from inside that very
        // call. A newer click replaces one that is still waiting.
        currentConfirmation_ = confirmation;
    }
    if (getShouldPauseClickForConfirmation()) {
        // From here the click rests until didPassAgeGate is called. The lock is already open, so
        // an immediate answer can take the closure.
        delegateManager_->didPauseClickForConfirmation();
        return;
    }
    clickResponseReceivedApproved(response, impression, click);
}

void Roriziviva::didPassAgeGateInternal(bool passed) {
    std::function<void(bool)> confirmation;
    {
        std::lock_guard lock(mutex_);
        // Takes the closure out under the lock and runs it outside. A second answer finds it empty
        // and does nothing, and the closure itself is free to lock again.
        confirmation = std::move(currentConfirmation_);
        currentConfirmation_ = nullptr;
    }
    if (confirmation)
        confirmation(passed);
}

// Reports the click to the server, then opens the target without waiting for the answer; both
// handlers are empty, so a failed report does not hold up the user. The target is chosen in this
// order: deep link, external browser, store sheet, and last the plain address.
void Roriziviva::clickResponseReceivedApproved(const plat::Value&, const ImpressionPtr& impression,
                                               const RZHClick& click) {
    const int type = impression->type();
    const plat::Value& context = impression->responseContext();
    const Str url = click.url;

    auto request = RZHTTPAPIRequest::create("/api/click");
    // Leaves absent fields out of the body; valueAt has already turned JSON nulls into absent
    // ones.
    auto add = [&](const char* key, const plat::Value* value) {
        if (value)
            request->appendBodyArgumentKey(key, *value);
    };
    // The inverse of the deep-link flag: an active deep link sends false.
    request->appendBodyArgumentKey("retarget_reinstall", plat::Value(!click.deepLinkActive));
    for (const char* key : {"to", "cgn", "creative", "ad_id"})
        add(key, valueAt(context, key));
    if (auto location = impression->location())
        request->appendBodyArgumentKey("location", plat::Value(*location));
    if (!click.coordinates.is_null())
        request->appendBodyArgumentKey("click_coordinates", click.coordinates);
    if (auto agent = RZConfig::currentUserAgent())
        request->appendBodyArgumentKey("user_agent", plat::Value(*agent));
    // "cgn" and "creative" are looked for in the response above and again here, so where both have
    // them the click's values are appended last.
    for (const char* key : {"cgn", "creative", "type", "more_type", "metadata"})
        add(key, valueAt(click.moreData, key));
    // Whether the store sheet can show this click: a store id is known and store pages exist.
    const bool storeIdKnown = stringAt(context, "itunes_id") || stringAt(click.moreData, "itunes_id");
    // Both conditions must hold for in_app_store to be true: a known id on a system without store
    // pages sends false. The same value decides below whether the sheet is used.
    const bool sheetAvailable = plat::ui::StoreProductViewController::isAvailable();
    request->appendBodyArgumentKey("in_app_store", plat::Value(storeIdKnown && sheetAvailable));
    if (isVideoKind(type)) {
        if (auto view = impression->view()) {
            request->appendBodyArgumentKey("total_time", plat::Value(view->playableDuration()));
            request->appendBodyArgumentKey("playback_time", plat::Value(view->playTime()));
        }
    }
    request->setShouldRetry(true);
    RZNetworkManager::shared().addAPIRequest(
        request, [](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&, const std::any&) {},
        [](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&, const std::any&, const plat::Error&) {},
        true);

    // Goes up before the target is chosen, so each path below has to take it down or hand it on:
    // directly, through the sheet's callback, or through the opener's callbacks.
    if (impression->showLoading)
        presenter().displayLoadingViewInViewController(impression->presentingViewController());

    // The ad is set back to normal before the other application opens, so it is ready when the
    // user returns. An address that fails either test is not opened, and the click still ends
    // normally.
    if (click.deepLinkActive) {
        if (isVideoKind(type))
            presenter().resumeImpression(*impression);
        else if (type == RZImpressionTypeMoreApps || type == RZImpressionTypeInPlay)
            postResetClick();
        if (url && RZHURLUtility::checkClickAddress(escapedURL(*url)) &&
            plat::Application::sharedApplication().canOpenURL(escapedURL(*url)))
            plat::Application::sharedApplication().openURL(escapedURL(*url));
        clickHandlingInProgress_ = false;
        presenter().dismissLoadingView();
        return;
    }
    constexpr const char* method = "-[Roriziviva clickResponseReceivedApproved:fromImpression:withClick:]";
    if (click.shouldOpenInSafari) {
        // A missing address is passed on as missing rather than as an empty string. The outcome is
        // tracked with the address as the server gave it, not in its escaped form.
        const bool opened = RZHURLUtility::openExternalUrlPath(url ? Str(escapedURL(*url)) : url);
        if (opened)
            RZTrack::trackOpenExternalUrl(url, method);
        else
            RZTrack::trackOpenExternalUrlError(url, method);
        presenter().dismissLoadingView();
        return;
    }
    // The id was settled in impressionClickTriggered. Without one, or where store pages are not
    // available, the click falls through to the plain address.
    if (sheetAvailable && click.iTunesId) {
        showProductSheet(impression, *click.iTunesId);
        return;
    }
    // A missing address becomes an empty string, and it is left to the opener to accept or reject
    // it.
    clickResponseToURL(url.value_or(""), impression);
}

namespace {
// The sheet's Done reaches the facade that showed it, if it is still there.
class SheetDelegate : public plat::ui::StoreProductViewControllerDelegate {
public:
    // The facade owns this delegate, so the way back has to be weak; a strong pointer would keep
    // both alive for good.
    explicit SheetDelegate(std::weak_ptr<Roriziviva> facade) : facade_(std::move(facade)) {}
    // shared_from_this gives a pointer of a base type, hence the cast. It also requires that the
    // sheet is owned by a shared pointer, as in showProductSheet.
    void productViewControllerDidFinish(plat::ui::StoreProductViewController& sheet) override {
        if (auto facade = facade_.lock())
            facade->productViewControllerDidFinish(
                std::static_pointer_cast<plat::ui::StoreProductViewController>(sheet.shared_from_this()));
    }

private:
    std::weak_ptr<Roriziviva> facade_;
};
} // namespace

// Loads a store page and presents it when it is ready. The sheet is remembered in
// storeProductViewController_ right away, which lets a close during loading reach it and lets the
// callback tell whether it is still the current one.
void Roriziviva::showProductSheet(const ImpressionPtr& impression, const std::string& iTunesId) {
    const plat::Value& context = impression->responseContext();
    // A timer left from an earlier click would otherwise run on and reveal the close button too
    // early on the new loading overlay.
    if (loadingViewTimer_)
        loadingViewTimer_->invalidate();
    // Null when no overlay is up, so later uses test it first.
    loadingViewTimer_ = startLoadingViewTimer(impression);
    // Kept for the closing step, which runs after this call's local values are gone.
    currentiTunesId_ = iTunesId;
    if (storeProductViewController_)
        storeProductViewController_->cancelLoad(); // a sheet still loading for an earlier click is dropped
    auto sheet = std::make_shared<plat::ui::StoreProductViewController>();
    storeProductViewController_ = sheet;
    // Created on first use and shared by later sheets, as it holds nothing but the facade.
    if (!sheetDelegate_)
        sheetDelegate_ = std::make_shared<SheetDelegate>(weak_from_this());
    sheet->setDelegate(sheetDelegate_);
    const bool animated = boolAt(context, "enable_appsheet_animation");
    // Over the host's controller (or what it presents), else over a blank one in the window.
    plat::ui::ViewController* presenting = impression->presentingViewController();
    // A controller that is already presenting cannot present a second one, so the sheet goes on
    // top of what it shows. This looks one level up.
    if (presenting && presenting->presentedViewController())
        presenting = presenting->presentedViewController();
    std::map<std::string, std::string> parameters{
        {plat::ui::StoreProductViewController::kITunesItemIdentifier, iTunesId}};
    if (auto token = stringAt(context, "affiliateToken"))
        parameters[plat::ui::StoreProductViewController::kAffiliateToken] = *token;
    // Text for the log lines alone. The map is ordered by key, and with two entries this gives
    // "key1 = value1, key2 = value2", without a leading comma because the list is empty the first
    // time.
    std::string listed;
    for (const auto& [key, value] : parameters)
        listed += (listed.empty() ? "" : ", ") + key + " = " + value;
    RZLogInfo("Trying storeKit: {%s}", listed.c_str());
    std::weak_ptr<Roriziviva> weak = weak_from_this();
    std::weak_ptr<plat::ui::ViewController> presentingWeak =
        presenting ? presenting->weak_from_this() : std::weak_ptr<plat::ui::ViewController>();
    // Remembers whether there was a controller at all. In the callback a null pointer alone could
    // not tell "released since" from "not given", and just the first deserves a warning.
    const bool hadPresenting = presenting != nullptr;
    // The callback belongs to the sheet's own load, so capturing the sheet strongly could make it
    // keep itself alive. The member holds it in the meantime.
    std::weak_ptr<plat::ui::StoreProductViewController> sheetWeak = sheet;
    sheet->loadProduct(parameters, [weak, impression, sheetWeak, animated, presentingWeak, hadPresenting, iTunesId,
                                    listed](bool, const std::optional<plat::Error>& error) {
        auto self = weak.lock();
        auto sheet = sheetWeak.lock();
        // Ignores the answer for a sheet that was closed or replaced while it loaded. Comparing
        // with the member is enough, since closing clears it and a new click overwrites it.
        if (!self || !sheet || self->storeProductViewController_ != sheet)
            return;
        presenter().dismissLoadingView();
        const int type = impression->type();
        if (error) {
            // The timer and the sheet are cleared before the error is reported, so a new click
            // made in reaction to the report starts from a clean state.
            if (self->loadingViewTimer_)
                self->loadingViewTimer_->invalidate();
            self->loadingViewTimer_.reset();
            self->storeProductViewController_.reset();
            char message[512];
            // snprintf cuts the text to 511 characters and the terminating zero, so a long
            // parameter list or description cannot overrun the buffer.
            std::snprintf(message, sizeof message,
                          "WARNING: store product view controller error for parameters={%s}. %s", listed.c_str(),
                          error->localizedDescription().c_str());
            RZLogWarn("%s", message);
            self->handleClickError(
                RZHError::errorWithCBClickError(
                    RZClickErrorInternal, message,
                    "__69-[Roriziviva clickResponseReceivedApproved:fromImpression:withClick:]_block_invoke.711"),
                impression);
            return;
        }
        if (type == RZImpressionTypeMoreApps || type == RZImpressionTypeInPlay)
            postResetClick();
        std::shared_ptr<plat::ui::ViewController> from = presentingWeak.lock();
        // No controller was given, or it is gone by now. An empty one is created and its view put
        // into the window, so there is something to present from. The member keeps it until the
        // closing step takes the view out again.
        if (!from) {
            if (hadPresenting)
                RZLogWarn("the ad's controller is gone: the store sheet shows over the window");
            self->blankVC_ = std::make_shared<plat::ui::ViewController>();
            if (auto window = RZPresentationHost::shared().window())
                window->addSubview(self->blankVC_->view());
            from = self->blankVC_;
        }
        // The flag and the tracking wait for the presentation to complete, so a sheet that did not
        // come up is not counted as visible.
        from->presentViewController(sheet, animated, [weak, iTunesId] {
            if (auto facade = weak.lock()) {
                facade->appSheetVisible_ = true;
                RZTrack::trackAppSheetEvent("open", iTunesId);
            }
        });
    });
}

// Starts the countdown after which a slow loading overlay lets the user close it. Without an
// overlay there is no timer and the result is null.
std::shared_ptr<plat::Timer> Roriziviva::startLoadingViewTimer(const ImpressionPtr& impression) {
    if (!presenter().loadingView())
        return nullptr;
    // Three seconds unless the response gives a number. A "loading_view_timer" of 5 waits 5
    // seconds, the string "5" keeps the default, and -2 becomes 0 through max.
    double seconds = 3.0;
    const plat::Value* given = valueAt(impression->responseContext(), "loading_view_timer");
    if (given && given->is_number())
        seconds = given->get<double>();
    std::weak_ptr<Roriziviva> weak = weak_from_this();
    // Fires once and holds the facade weakly, so a pending timer does not prolong its life.
    return plat::Timer::scheduled(std::max(0.0, seconds), false, [weak](plat::Timer& timer) {
        if (auto self = weak.lock())
            self->loadingViewTimerFinished(timer);
    });
}

void Roriziviva::loadingViewTimerFinished(plat::Timer& timer) {
    timer.invalidate();
    auto overlay = presenter().loadingView();
    // The page may have arrived, or the click failed, before the time was up; then there is no
    // overlay whose button could appear.
    if (!overlay)
        return;
    // The fade ends half a second later, when the overlay may be gone. The weak pointer turns that
    // case into a no-op.
    std::weak_ptr<RZCloseButton> button = overlay->closeButton();
    plat::ui::View::beginAnimations("RZLoadingViewCloseButton");
    plat::ui::View::setAnimationDuration(0.5);
    // The button accepts touches once the fade has run to its end; an interrupted fade does not
    // enable it.
    plat::ui::View::setAnimationDidStop([button](const std::string&, bool finished, long) {
        if (auto b = button.lock(); b && finished)
            b->setUserInteractionEnabled(true);
    });
    // Set between begin and commit, so the change is animated over the 0.5 seconds given above
    // instead of appearing at once.
    overlay->closeButton()->setAlpha(1.0);
    plat::ui::View::commitAnimations();
}

// The last way to a target: hands the address to an opener and waits for urlWillOpen or
// urlFailedToOpen, which finish the click.
void Roriziviva::clickResponseToURL(const std::string& url, const ImpressionPtr& impression) {
    const int type = impression->type();
    if (isVideoKind(type))
        presenter().pauseImpression(*impression);
    else if (type == RZImpressionTypeMoreApps || type == RZImpressionTypeInPlay)
        postResetClick();
    auto opener = RZURLOpener::openerWithDelegate(std::static_pointer_cast<RZUrlOpenerDelegate>(shared_from_this()));
    {
        std::lock_guard lock(mutex_);
        // Registered before open(), because the opener may call back from inside it and takeOpener
        // must find the entry. The table owns the opener and its impression while the address is
        // being followed.
        openers_[opener.get()] = {opener, impression};
    }
    // The address was turned down at once, so a video paused above must run again.
    if (!opener->open(escapedURL(url))) {
        RZLogWarn("clickResponseToURL failed");
        if (isVideoKind(type))
            presenter().resumeImpression(*impression);
    }
}

// The successful end of a click by address: new clicks are accepted again, the table gives up the
// opener, and the loading overlay goes away.
void Roriziviva::urlWillOpen(RZURLOpener& opener) {
    clickHandlingInProgress_ = false;
    takeOpener(opener);
    presenter().dismissLoadingView();
}

void Roriziviva::urlFailedToOpen(RZURLOpener& opener) {
    // The opener has left the table, so keep holds it until this method is done. An opener that is
    // not in the table gives an empty pair, and nothing is reported for it.
    auto [keep, impression] = takeOpener(opener);
    if (impression)
        handleClickError(RZHError::errorWithCBClickError(RZClickErrorUriInvalid, "-[Roriziviva urlFailedToOpen:]"),
                         impression);
}

// Finds the entry by the opener's address and removes it, so each opener is settled once; a second
// callback from the same one gets an empty pair.
std::pair<std::shared_ptr<RZURLOpener>, Roriziviva::ImpressionPtr> Roriziviva::takeOpener(RZURLOpener& opener) {
    std::lock_guard lock(mutex_);
    auto it = openers_.find(&opener);
    if (it == openers_.end())
        return {};
    auto entry = std::move(it->second);
    openers_.erase(it);
    return entry;
}

// The common end of failed clicks. The overlay, the in-progress flag and the ad itself are
// restored before the failure is reported, so the host sees a usable ad when it hears about the
// error.
void Roriziviva::handleClickError(const RZHError& error, const ImpressionPtr& impression) {
    presenter().dismissLoadingView();
    clickHandlingInProgress_ = false;
    const int type = impression->type();
    if (isVideoKind(type))
        presenter().resumeImpression(*impression);
    else if (type == RZImpressionTypeMoreApps || type == RZImpressionTypeInPlay)
        postResetClick();
    impressionManager_->impressionFailedWithError({type, impression->location(), impression->adId()}, error);
}

// Ends the sheet currently held, even one whose page is still loading. With none held, a null
// sheet is passed on, which the method below accepts.
void Roriziviva::productViewControllerFinished() {
    productViewControllerDidFinish(storeProductViewController_);
}

std::shared_ptr<plat::ui::StoreProductViewController> Roriziviva::storeProductViewController() const {
    return storeProductViewController_;
}

// Taken by value because the caller above passes the member itself: the first line resets that
// member, and a reference would be empty from then on.
void Roriziviva::productViewControllerDidFinish(std::shared_ptr<plat::ui::StoreProductViewController> sheet) {
    // Clearing this first makes a load answer that is still on its way fail the comparison in
    // showProductSheet, so its page is not presented.
    storeProductViewController_.reset();
    clickHandlingInProgress_ = false;
    auto shown = std::dynamic_pointer_cast<RZImpression>(visibleImpression());
    // Playback resumes for a visible video whether the sheet was up, still loading or already
    // gone.
    if (shown && isVideoKind(shown->type()))
        presenter().resumeImpression(*shown);
    const bool animated = shown && boolAt(shown->responseContext(), "enable_appsheet_animation");
    // The closing step runs after the dismissal has ended, or directly when the sheet was not
    // presented. The blank controller has to stay until then, as the sheet may be presented from
    // it.
    auto finished = [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self)
            return;
        RZTrack::trackAppSheetEvent("open", self->currentiTunesId_);
        self->delegateManager_->didCompleteAppStoreSheetFlow();
        if (self->blankVC_) {
            self->blankVC_->view()->removeFromSuperview();
            self->blankVC_.reset();
        }
        self->appSheetVisible_ = false;
    };
    // The ad has been resumed by now; without a sheet there is nothing to dismiss and no completed
    // flow to report.
    if (!sheet)
        return;
    if (sheet->presentingViewController()) {
        sheet->dismissViewController(animated, finished);
        return;
    }
    // Closed from the loading overlay before the page came: the page must not show up later.
    sheet->cancelLoad();
    presenter().dismissLoadingView();
    finished();
}

// ---- the wrappers' go-ahead ----------------------------------------------------------------

Roriziviva::ImpressionPtr Roriziviva::takeAirCached(bool rewarded, const std::string& location) {
    // Removes the impression as it hands it over, so one go-ahead shows it once. A location
    // without a kept impression gives null.
    std::lock_guard lock(mutex_);
    auto& table = rewarded ? airCachedRewardedVideos_ : airCachedInterstitials_;
    auto it = table.find(location);
    if (it == table.end())
        return nullptr;
    ImpressionPtr impression = std::move(it->second);
    table.erase(it);
    return impression;
}

namespace {
std::mutex airMutex; // the wrappers' entry points take and show one kept impression at a time

// Carries a wrapper's late answer to the display question. A yes goes directly to the confirmed
// show, without asking the delegate again.
void airShow(bool rewarded, const Str& location, bool show) {
    if (!Roriziviva::isPublisherCallAllowed(rewarded ? "+[Roriziviva airShowRewardedVideo:show:]"
                                                     : "+[Roriziviva airShowInterstitial:show:]") ||
        !location)
        return;
    auto facade = Roriziviva::sharedPointer();
    if (!facade)
        return; // no client on this system: nothing was kept back
    // Held across the take and the show, so two answers cannot overlap. mutex_ is taken inside it;
    // code that holds mutex_ must not wait for this one, or two threads could block each other.
    std::lock_guard lock(airMutex);
    // Taken out even when the answer is no: a refusal drops the kept impression, and a later yes
    // for the same location finds nothing.
    auto impression = facade->takeAirCached(rewarded, *location);
    if (!show)
        return;
    RZTrack::trackAdShow(rewarded ? "rewarded-video" : "interstitial", impression ? impression->location() : Str(),
                         impression ? impression->adId() : Str());
    // airFromCache brings back the value set when the impression was kept, so an interstitial from
    // the cache is still removed from there once displayed.
    if (impression)
        facade->attemptShowingInterstitialConfirmed(impression, impression->airFromCache, plat::Value::object());
}
} // namespace

void Roriziviva::airShowInterstitial(const Str& location, bool show) {
    airShow(false, location, show);
}

void Roriziviva::airShowRewardedVideo(const Str& location, bool show) {
    airShow(true, location, show);
}

// The guards every publisher call starts with; the facade, or null when the call must stop.
std::shared_ptr<Roriziviva> Roriziviva::publisherCall(const char* method, const Str& location) {
    // The session is tested first, then whether publisher calls are allowed at all. A missing
    // location causes a warning and not a refusal, since checkIfValid reports that case to the
    // host later.
    if (!RZCheckSessionStarted(method) || !isPublisherCallAllowed(method))
        return nullptr;
    auto facade = sharedPointer();
    facade->warnIfNoLocation(location, method);
    return facade;
}

// A unit's show on the main thread: refused with error 8 while another ad view is up.
void Roriziviva::showUnitUnlessAViewIsVisible(int type, const Str& location, const char* codeLocation,
                                              std::function<void()> show) {
    // The block runs after this call has returned, so codeLocation must point to text that
    // outlives it, such as the string literals passed here. The facade is held strongly until
    // then.
    plat::DispatchQueue::main().async([facade = shared_from_this(), type, location, codeLocation,
                                       show = std::move(show)] {
        // Runs before show(), which is what allows a show function to dereference its location
        // without testing it again, as the one for rewarded videos does.
        if (!facade->checkIfValid(type, location))
            return;
        if (isViewVisible()) {
            facade->impressionTypeFailedToInitialize(
                type, *location, RZHError::errorWithCBLoadError(RZLoadErrorImpressionAlreadyVisible, codeLocation));
            return;
        }
        show();
    });
}

// ---- more apps ---------------------------------------------------------------------------

void Roriziviva::cacheMoreApps(const Str& location) {
    // The returned facade serves as a yes or no here; the unit has its own shared instance.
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

// The controller is held weakly until the main queue gets to the show, and is null in the call if
// the host has released it by then.
void Roriziviva::showMoreApps(plat::ui::ViewController* vc, const Str& location) {
    auto facade = publisherCall("+[Roriziviva showMoreApps:]", location);
    if (!facade)
        return;
    facade->showUnitUnlessAViewIsVisible(RZImpressionTypeMoreApps, location,
                                         "__36-[Roriziviva showMoreApps:location:]_block_invoke",
                                         [weakVc = RZImpression::weakController(vc), location] {
                                             RZMoreApps::shared().showMoreApps(weakVc.lock().get(), location);
                                         });
}

// ---- rewarded videos and in-play ads -------------------------------------------------------

void Roriziviva::cacheRewardedVideo(const Str& location) {
    if (!publisherCall("+[Roriziviva cacheRewardedVideo:]", location))
        return;
    // Each unit looks after its own cache. The location is passed on even when it is missing,
    // because publisherCall has just warned about it.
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
    facade->showUnitUnlessAViewIsVisible(RZImpressionTypeRewardedVideo, location,
                                         "__41-[Roriziviva showRewardedVideo:location:]_block_invoke",
                                         [weakVc = RZImpression::weakController(vc), location] {
                                             RZRewarded::shared().showRewardedVideo(weakVc.lock().get(), *location);
                                         });
}

void Roriziviva::cacheInPlay(const Str& location) {
    auto facade = publisherCall("+[Roriziviva cacheInPlay:]", location);
    if (!facade)
        return;
    // Leaves the caller's thread at once. checkIfValid runs in the block, so its failure notices
    // come from that queue, and its true result makes the dereference valid.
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

// Gives null when publisher calls are not allowed or the location is missing. The test for the
// location comes before the manager is asked, as it is dereferenced there.
std::shared_ptr<RZInPlay> Roriziviva::getInPlay(const Str& location) {
    if (!isPublisherCallAllowed("+[Roriziviva getInPlay:]") || !location)
        return nullptr;
    return RZInPlayManager::shared().getInPlay(*location);
}

// Passes on both answers, yes and no, and leaves a missing location to the more-apps unit, unlike
// the two calls of this kind above, which stop without one.
void Roriziviva::airShowMoreApps(const Str& location, bool show) {
    if (!isPublisherCallAllowed("+[Roriziviva airShowMoreApps:show:]"))
        return;
    RZThreadingHelper::executeBlockOnMainThread(
        [location, show] { RZMoreApps::shared().airAttemptShowingMoreApps(location, show); });
}

} // namespace ads
