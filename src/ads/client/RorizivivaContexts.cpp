// The facade as the layers below it see it: the request road's context, the prefetch cache's
// context and reports, the presentation layer's host, and the ad roads' read-only view.
#include <cstdlib>

#include "ads/client/RZConfig.h"
#include "ads/client/RZMoreApps.h"
#include "ads/client/RZTrack.h"
#include "ads/client/RorizivivaInternal.h"
#include "ads/net/RZClientContext.h"
#include "ads/net/RZVideoPrefetcher.h"
#include "ads/view/RZPresentationHost.h"

namespace ads {

namespace {

// A report's field as text: strings as they are, other values in JSON.
std::optional<std::string> textAt(const plat::Value& fields, const char* key) {
    // The order of the checks matters: contains() is asked only of an object, and fields[key] is
    // read only once the key is known to be there. An absent key and an explicit null both come
    // back as nullopt, so the reports built on this helper can't tell them apart.
    if (!fields.is_object() || !fields.contains(key) || fields[key].is_null())
        return std::nullopt;
    // A string is taken out directly because dumping it would add JSON quotes. The text "12" and
    // the number 12 therefore both become 12, while a boolean becomes true or false in letters.
    return fields[key].is_string() ? fields[key].get<std::string>() : fields[key].dump();
}

// What the request road reads of the facade, the configuration and the tracker.
class FacadeContext : public RZClientContext {
public:
    // The facade is looked up again on each call instead of being held, so one context object
    // keeps working when the shared facade is replaced or gone. Without a facade the answer is
    // nullopt.
    std::optional<std::string> appId() const override {
        auto* f = Roriziviva::sharedRoriziviva();
        return f ? f->appId() : std::nullopt;
    }
    // Without a facade this gives an empty string rather than nullopt, so a caller can't tell a
    // missing facade from an empty signature.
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
    // The framework, mediation and version texts are process-wide and not members of the facade,
    // so they are answered even while no facade exists. The custom id is different: it lives on
    // the facade and is nullopt without one.
    std::string framework() const override { return Roriziviva::getFramework(); }
    std::optional<std::string> customId() const override { return Roriziviva::getCustomId(); }
    // The fallback 3 is the value Roriziviva::orientation() itself gives when no orientation was
    // set, so a request reads the same with no facade as with an untouched one.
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
        // The three arguments between phylum and meta have no counterpart in this interface and
        // are passed as absent.
        RZTrack::trackRequestEvent(event, kingdom, phylum, std::nullopt, std::nullopt, std::nullopt, meta);
    }
    void trackException(const std::string& what, const std::string& className,
                        const std::string& method) override {
        // The exception record is a local whose address goes to the tracker, so the pointer is
        // valid only until this method returns.
        RZTrack::Exception exception{"std::exception", what, {}};
        RZTrack::trackException(&exception, className, method, plat::Value::object());
    }
    // An empty variant is turned into nullopt, which leaves the request road a single form of "no
    // variant" to test for.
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
    // This is the effective setting, not the host's raw flag:
    // Roriziviva::shouldPrefetchVideoContent() also requires that the configuration has not
    // disabled prefetching. It can therefore be false while the host's switch is on.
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
    // Turns the cache's event names into the tracker's typed calls. The names and field keys are
    // plain strings matched at run time, so renaming one on the sending side compiles but changes
    // what is reported here.
    void track(const std::string& event, const plat::Value& data) override {
        auto text = [&](const char* key) { return textAt(data, key); };
        // Only a JSON number counts. A missing field, data that is not an object and a number
        // written as text all give 0, so "3" is 0 here, whereas FacadeHost::track would read it as
        // 3.
        auto number = [&](const char* key) -> int32_t {
            return data.is_object() && data.contains(key) && data[key].is_number() ? data[key].get<int32_t>()
                                                                                   : 0;
        };
        // An event that matches none of the names is not dropped: the last branch reports it as a
        // web-view warning, with the event name in the place where FacadeHost passes the category.
        // Absent meta goes there as a null value rather than as nullopt.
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
    // The facade keeps the orientation as a long and the views take an int. The values in use are
    // small, and 3 is again the answer when there is no facade.
    int orientation() const override {
        auto* f = Roriziviva::sharedRoriziviva();
        return f ? static_cast<int>(f->orientation()) : 3;
    }
    int statusBarBehavior() const override {
        auto* f = Roriziviva::sharedRoriziviva();
        return f ? static_cast<int>(f->statusBarBehavior()) : 0;
    }
    // The notice goes through the delegate manager and not straight to the delegate. With no
    // facade there is nobody to tell, and the call does nothing.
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
    // Turns the views' report kinds into tracker calls. All values pass through textAt first, so a
    // sender may give an id or a count as a string or as a number.
    void track(const std::string& kind, const plat::Value& fields) override {
        auto text = [&](const char* key) { return textAt(fields, key); };
        // Parses the field's text in base 10 and stops at the first character that doesn't fit: 7
        // and "7" give 7, 2.9 gives 2, and a missing field or a word gives 0. The result is
        // narrowed to 32 bits, so senders must keep within that range.
        auto integer = [&](const char* key) {
            return static_cast<int32_t>(std::strtol(text(key).value_or("0").c_str(), nullptr, 10));
        };
        // True only when the text is exactly 1, so the number 1 and the string "1" both count. A
        // JSON true becomes the text true and does not count; senders of "value" and "accept" must
        // use 1.
        auto flag = [&](const char* key) { return text(key) == std::optional<std::string>("1"); };
        // Stays empty when the report has no meta or a null one, so the tracker receives nullopt
        // instead of a null value.
        std::optional<plat::Value> meta;
        if (fields.is_object() && fields.contains("meta") && !fields["meta"].is_null())
            meta = fields["meta"];
        // There is no final else: a kind missing from this chain is dropped silently, unlike an
        // unknown event in the prefetch context. A new kind of report needs its own branch here
        // before it is tracked.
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
        // A null controller selects the overload that takes only the location, so a view without a
        // controller at hand can still ask for the unit.
        if (controller)
            Roriziviva::showMoreApps(controller, location);
        else
            Roriziviva::showMoreApps(location);
    }
};

} // namespace

namespace roriziviva {

// The context classes are local to this file, so these factories are how other code obtains them.
// The objects hold no state of their own; making a second one is harmless, since both read the
// same facade and configuration.
std::shared_ptr<RZClientContext> makeClientContext() {
    return std::make_shared<FacadeContext>();
}
std::shared_ptr<RZPrefetchContext> makePrefetchContext() {
    return std::make_shared<FacadePrefetchContext>();
}
std::shared_ptr<RZPresentationHost> makePresentationHost() {
    return std::make_shared<FacadeHost>();
}

} // namespace roriziviva

// The age is declared in two classes. Changing only one of them stops the build here instead of
// letting the facade and the roads disagree about when an interstitial is too old.
static_assert(Roriziviva::kValidityAge == RorizivivaAdRoads::kValidityAge,
              "one age for a cached interstitial");

// Compares identity, not just existence: a facade that is still alive but has been replaced as the
// shared one gives false. Holding the locked pointer during the comparison keeps its address from
// being reused by a newer facade.
bool Roriziviva::RoadsFacade::isCurrent() const {
    auto f = facade_.lock();
    return f && f.get() == Roriziviva::sharedRoriziviva();
}
bool Roriziviva::RoadsFacade::sessionStarted() const {
    return Roriziviva::isSessionStarted();
}
bool Roriziviva::RoadsFacade::initialized() const {
    return Roriziviva::isInitialized();
}
// Asks the shared facade, not the one held in facade_. After a replacement the answer describes
// the new facade, so isCurrent() is what tells whether it still concerns the road's own.
// pauseClickForConfirmation() works the same way.
bool Roriziviva::RoadsFacade::viewVisible() const {
    return Roriziviva::isViewVisible();
}
// Reads the flag of the road's own facade. The lock keeps that facade alive for the length of the
// read, and once it is gone the answer is false, so a late request doesn't cache on its behalf.
bool Roriziviva::RoadsFacade::autoCacheAds() const {
    auto f = facade_.lock();
    return f && f->autoCacheAds_.load();
}
bool Roriziviva::RoadsFacade::requestInterstitialsInFirstSession() const {
    auto f = facade_.lock();
    return f && f->shouldRequestInterstitialsInFirstSession_.load();
}
bool Roriziviva::RoadsFacade::pauseClickForConfirmation() const {
    return Roriziviva::getShouldPauseClickForConfirmation();
}
// Uses the facade's method rather than the raw flag, so a configuration that disables prefetching
// is respected here too.
bool Roriziviva::RoadsFacade::prefetchVideoContent() const {
    auto f = facade_.lock();
    return f && f->shouldPrefetchVideoContent();
}
std::string Roriziviva::RoadsFacade::framework() const {
    return Roriziviva::getFramework();
}
// Falls back to 0 when the facade is gone, as FacadeHost::statusBarBehavior() does when there is
// no shared one.
unsigned long Roriziviva::RoadsFacade::statusBarBehavior() const {
    auto f = facade_.lock();
    return f ? f->statusBarBehavior() : 0;
}

} // namespace ads
