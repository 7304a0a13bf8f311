/*
 * Runs an ad that is an HTML page and translates between that page and the ad client. The page
 * speaks by navigating to bridge URLs, which processURL refuses as loads and callNativeFunction
 * carries out; the view answers with scripts. prepareWithResponse must come first, then
 * startPlayback waits for the template's files and templateReady loads the page, whose calls move
 * state onward. Clicks and their tracker pass through touch_, which ties them to a real gesture.
 * close ends the ad and reports it, and destroy later takes the page apart, so late calls check
 * closing, destroyed_ or page_.
 */
#include "ads/view/RZWebVideoView.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "ads/net/RZLog.h"
#include "ads/net/RZVideoPrefetcher.h"
#include "ads/view/RZApplicationActivity.h"
#include "ads/view/RZDefaultViewController.h"
#include "ads/view/RZNativeURL.h"
#include "ads/view/RZPresentationHost.h"
#include "ads/view/RZTemplateSource.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/Paths.h"
#include "platform/PercentEncoding.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Layer.h"
#include "platform/ui/WebView.h"

namespace ads {
namespace {

constexpr const char* kCheckTemplateLocation = "-[RZWebVideoView checkTemplateComplete]";
constexpr const char* kTimerLocation = "-[RZWebVideoView loadingViewTimerFinished:]";
constexpr const char* kTemplateReadyLocation = "-[RZWebVideoView templateReady]";
constexpr const char* kJSErrorLocation = "-[RZWebVideoView failWithJSError:]";
constexpr const char* kWebViewErrorLocation = "-[RZWebVideoView failWithWebViewError:]";
constexpr const char* kDisplayUILocation = "-[RZWebVideoView displayUI]";
constexpr const char* kExternalClickLocation = "-[RZWebVideoView externalClick:]";

// Numbers the page folders made by this process; templateReady adds the process id to keep
// processes apart.
std::atomic<unsigned> gFolderSerial{0};

// Escapes everything but the unreserved characters (a macro value put into a URL).
std::string percentEncode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Bytes are taken unsigned: a negative char would be invalid for isalnum and would index hex
    // out of range. The text "a b&" becomes "a%20b%26", and UTF-8 letters are escaped byte by
    // byte.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += {'%', hex[c >> 4], hex[c & 15]};
    }
    return out;
}

std::string fileURL(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += {'%', hex[c >> 4], hex[c & 15]};
    }
    // Relative names in the page resolve against the folder only if the base URL ends in a slash;
    // without it the last path part would be dropped.
    if (out.back() != '/')
        out += '/';
    return out;
}

// Makes one path component out of an identifier: at most 96 bytes, with slashes and other unusual
// bytes turned into underscores, so "a/b c" gives "a_b_c". Different inputs can give the same
// name, so uniqueness has to come from what the caller appends.
std::string safeName(const std::string& s) {
    std::string out;
    for (char c : s.substr(0, 96))
        out += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ? c : '_';
    // These names would mean no folder, the current one or the parent, and the result is later
    // removed recursively.
    if (out.empty() || out == "." || out == "..")
        out = "ad";
    return out;
}

// Reads a string field without throwing. A missing key, a value of another type and a non-object
// all give the empty string, so a JSON number counts as absent.
std::string text(const plat::Value& v, const char* key) {
    if (!v.is_object())
        return "";
    auto it = v.find(key);
    if (it == v.end() || !it->is_string())
        return "";
    return it->get<std::string>();
}

plat::Value trackFields(const std::string& category, const plat::Value& event, const plat::Value& data,
                        const plat::Value& meta, const std::string& adUnit) {
    return plat::Value{
        {"category", category}, {"event", event}, {"data", data}, {"meta", meta}, {"adUnit", adUnit}};
}

} // namespace

// ---- creation --------------------------------------------------------------------------------

std::shared_ptr<RZWebVideoView> RZWebVideoView::create(const plat::Rect& frame) {
    auto view = std::make_shared<RZWebVideoView>(frame);
    // setUp calls shared_from_this, which works only once a shared_ptr owns the view, so the
    // constructor cannot do this step.
    view->setUp();
    return view;
}

RZWebVideoView::RZWebVideoView(const plat::Rect& frame) : View(frame) {}

// Covers a view that is dropped without destroy: timers are stopped and its page folder is
// removed. The error_code form keeps a failed removal from throwing out of the destructor.
RZWebVideoView::~RZWebVideoView() {
    if (loadingTimer)
        loadingTimer->invalidate();
    if (heartbeatTimer)
        heartbeatTimer->invalidate();
    if (!wwwFolder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(wwwFolder_, ec);
    }
}

void RZWebVideoView::setUp() {
    RZPresentationHost& host = RZPresentationHost::shared();
    newerEngine_ = host.webViewType() == 1;
    page_ = RZWebPage::create(bounds());
    // The view owns the page and the page owns these handlers, so a strong pointer here would be a
    // cycle that keeps both alive.
    std::weak_ptr<RZWebVideoView> weak = std::static_pointer_cast<RZWebVideoView>(shared_from_this());
    RZWebPage::Events events;
    events.decide = [weak](const std::string& url) {
        auto self = weak.lock();
        // With the view gone nobody can judge the navigation, so it is refused.
        return self ? self->processURL(url) : false;
    };
    events.failed = [weak](const std::string& message) {
        auto self = weak.lock();
        if (!self)
            return;
        if (self->newerEngine_)
            RZLogWarn("WKWebview Error: did fail load with errors %s",
                      RZLog::escapedExcerpt(message).c_str());
        else
            RZLogWarn("Webview Error: did fail load with errors %s", RZLog::escapedExcerpt(message).c_str());
        RZPresentationHost::shared().track(
            "webview-error", trackFields("didFailLoad", message, nullptr,
                                         self->metadataDictionary()["metadata"], self->template_id));
        // A failed load closes the ad without calling failCallback: the client hears only
        // closeCallback. The end of the web process, below, goes through wkFailWithMessage and
        // does reach failCallback.
        self->close();
    };
    events.terminated = [weak](const std::string&) {
        if (auto self = weak.lock())
            self->wkFailWithMessage("webViewWebContentProcessDidTerminate");
    };
    events.finished = [weak] {
        // The classic engine is kept from caching pages: each load puts the cache model back to
        // 0 (no page or memory caches) for the loads after it.
        if (auto self = weak.lock(); self && !self->newerEngine_)
            plat::UserDefaults::standardUserDefaults().setInteger(plat::ui::WebView::kCacheModelKey, 0);
    };
    events.canPerformAction = [weak](plat::ui::EditingAction action) {
        auto self = weak.lock();
        return self && self->canPerformAction(action);
    };
    events.touchAnswered = [weak] {
        if (auto self = weak.lock())
            self->touch_.pageAnswered();
    };
    page_->setEvents(std::move(events));
    // A touch's click window closes once the page has caught up with a check asked at its end.
    touch_ = RZRecentTouch([weak](std::function<void()> caughtUp) {
        auto self = weak.lock();
        // caughtUp must be called on this path too, or the touch would wait for a page that is not
        // going to be asked.
        if (!self || !self->page_ || self->closing) {
            caughtUp();
            return;
        }
        self->page_->evaluateJavaScript(
            "0", [caughtUp](std::optional<std::string>, std::optional<std::string>) { caughtUp(); });
    });
    auto pageView = page_->view();
    pageView->setOpaque(false);
    pageView->setBackgroundColor(plat::Color::clear());
    pageView->setFrame(bounds());
    addSubview(pageView);
    // The answer comes later and goes to the shared host, not to this view, so nothing of the view
    // is captured and it may be gone by then.
    page_->evaluateJavaScript("navigator.userAgent",
                              [](std::optional<std::string> agent, std::optional<std::string> error) {
                                  if (agent && !error)
                                      RZPresentationHost::shared().setCurrentUserAgent(*agent);
                              });
    RZLogVerbose("WebViewType:%ld:%s", static_cast<long>(host.webViewType()),
                 newerEngine_ ? "WKWebView" : "UIWebView");
    orientation_ = host.orientation();
    initialize();
}

bool RZWebVideoView::canPerformAction(plat::ui::EditingAction action) const {
    using plat::ui::EditingAction;
    return action != EditingAction::Copy && action != EditingAction::Cut && action != EditingAction::Paste;
}

// Puts the ad's own data back to the start. The page, timers and observers are left alone. A null
// trackingEvents makes sendTrackingEvent ignore events until prepareWithResponse supplies a table.
void RZWebVideoView::initialize() {
    state = New;
    setUserInteractionEnabled(true);
    closing = videoFinished = videoPlaying = videoLoadSuccess = false;
    playCount = completedCount = 0;
    currentItemPlayableDuration = currentItemPlayTime = 0;
    template_id.clear();
    ad_id.clear();
    html.clear();
    template_.reset();
    trackingEvents = nullptr;
}

void RZWebVideoView::layoutSubviews() {
    // emptyPage releases the page while the view may live on and still be laid out.
    if (page_)
        page_->view()->setFrame(bounds());
}

// Runs work on a later turn of the main queue, and drops it if the view is gone by then. Bridge
// calls arrive while the web view is still asking about a navigation, so callbacks that may tear
// the page down wait until that call has returned.
void RZWebVideoView::queueOnMain(std::function<void(RZWebVideoView&)> work) {
    std::weak_ptr<RZWebVideoView> weak = std::static_pointer_cast<RZWebVideoView>(shared_from_this());
    plat::DispatchQueue::main().async([weak, work = std::move(work)] {
        if (auto self = weak.lock())
            work(*self);
    });
}

plat::Value RZWebVideoView::metadataDictionary() const {
    // The key is present even before a template exists, with an empty object as its value, so
    // callers can read it unchecked.
    return plat::Value{{"metadata", template_ ? template_->metaData : plat::Value::object()}};
}

// ---- preparation and readiness -------------------------------------------------------------

void RZWebVideoView::prefetchAssets(const plat::Value& response) {
    // Asks the template source for the same template that prepareWithResponse will ask for, but
    // keeps nothing in the view. A response that is not an object is ignored.
    if (!response.is_object())
        return;
    const plat::Value webview = response.contains("webview") ? response["webview"] : plat::Value();
    RZTemplateSource::shared().createTemplateForAd(text(webview, "template"), text(response, "ad_id"),
                                                   webview);
}

plat::Value RZWebVideoView::prepareWithResponse(const plat::Value& response) {
    // A missing or malformed "webview" becomes an empty object, so the reads below yield empty
    // strings instead of throwing.
    const plat::Value webview =
        response.is_object() && response.contains("webview") && response["webview"].is_object()
            ? response["webview"]
            : plat::Value::object();
    template_id = text(webview, "template");
    ad_id = text(response, "ad_id");
    template_ = RZTemplateSource::shared().createTemplateForAd(template_id, ad_id, webview);
    trackingEvents = webview.contains("events") ? webview["events"] : plat::Value();
    // Readiness is reported after this method has returned its reward values. It does not wait for
    // the template's files; startPlayback does that.
    queueOnMain([](RZWebVideoView& self) {
        self.videoLoadSuccess = true;
        self.displayUI();
    });
    return plat::Value{{"rewardAmount", template_->rewardAmount},
                       {"rewardCurrency", template_->rewardCurrency}};
}

void RZWebVideoView::displayUI() {
    if (!videoLoadSuccess) {
        failWithError(RZHError::errorWithCBLoadError(RZLoadErrorInternal, "Webview: videoLoad failure",
                                                     kDisplayUILocation));
        return;
    }
    queueOnMain([](RZWebVideoView& self) {
        // The callback is looked up when the work runs, since the client may have replaced or
        // cleared it since it was queued.
        if (self.readyToDisplayCallback)
            self.readyToDisplayCallback(self.metadataDictionary());
    });
}

// ---- waiting for the template and loading the page -----------------------------------------

void RZWebVideoView::startPlayback() {
    if (!template_ || closing)
        return;
    // Files that are already here need no loading view, observer or timeout.
    if (RZTemplateSource::shared().isTemplateReady(template_->ID)) {
        templateReady();
        return;
    }
    std::weak_ptr<RZWebVideoView> weak = std::static_pointer_cast<RZWebVideoView>(shared_from_this());
    // The observer hears of any finished download, not just this template's, so
    // checkTemplateComplete looks up the state itself. It is removed when the page loads or the ad
    // closes.
    observers_.push_back(plat::NotificationCenter::defaultCenter().addObserver(
        RZDownloadCompleteNotification, nullptr, [weak](const plat::Notification&) {
            if (auto self = weak.lock())
                self->checkTemplateComplete();
        }));
    RZDefaultViewController& presenter = RZDefaultViewController::shared();
    presenter.displayLoadingViewInViewController(nullptr);
    // The timeout belongs to the loading view: it starts only if the presenter really shows one,
    // and a second startPlayback does not start another.
    if (!loadingTimer && presenter.loadingView()) {
        loadingTimer = plat::Timer::scheduled(
            kLoadingTimeout, false,
            [weak](plat::Timer&) {
                if (auto self = weak.lock())
                    self->loadingViewTimerFinished();
            },
            &plat::RunLoop::main());
    }
    // The template may have failed already, and then no further notification need come. Checking
    // once now, with the observer in place, settles that case.
    checkTemplateComplete();
}

void RZWebVideoView::checkTemplateComplete() {
    if (closing || !template_)
        return; // a download that ends after the ad closed changes nothing
    RZTemplateSource& templates = RZTemplateSource::shared();
    if (templates.isTemplateReady(template_->ID)) {
        // Dismissed before the page loads, because didBecomeActive does not resume playback while
        // a loading view is up.
        RZDefaultViewController::shared().dismissLoadingView();
        // A template that is neither ready nor failed falls through both branches, and the wait
        // goes on until the next notification or the timeout.
        templateReady();
    } else if (templates.isTemplateFailed(template_->ID)) {
        RZLogWarn("Webview Warning: element failed to load.");
        failWithError(RZHError::errorWithId(RZLoadErrorAssetDownloadFailure, "load-error", "template",
                                            "element failed to load", kCheckTemplateLocation, template_id, "",
                                            template_->metaData));
    }
}

void RZWebVideoView::loadingViewTimerFinished() {
    if (loadingTimer)
        loadingTimer->invalidate();
    // Cleared first, so that close, reached through failWithError, finds no timer left to stop.
    loadingTimer.reset();
    RZLogWarn("Webview Warning: loading timeout.");
    failWithError(RZHError::errorWithCBLoadError(RZLoadErrorAssetDownloadFailure, "template loading timeout",
                                                 kTimerLocation));
}

void RZWebVideoView::templateReady() {
    if (!template_ || closing)
        return;
    RZTemplateSource& templates = RZTemplateSource::shared();
    // A template without HTML and one with empty HTML are treated alike: the ad closes, with a
    // tracked error but no failCallback.
    html = templates.getTemplateHTML(template_->ID).value_or("");
    if (html.empty()) {
        RZLogWarn("Webview Warning: html length is 0.");
        RZPresentationHost::shared().track("webview-error", trackFields("template", "empty html", nullptr,
                                                                        template_->metaData, template_id));
        close();
        return;
    }
    if (state != New)
        return; // the page loads once
    // The wait is over. A timer left running would fail an ad whose page is already loading.
    if (loadingTimer)
        loadingTimer->invalidate();
    loadingTimer.reset();
    // The template's files were fetched by the client, under its bounds: the page loads those and
    // nothing from elsewhere (an image the page names on a server would be fetched unbounded).
    if (!newerEngine_) {
        // Bounds come before the load because they apply only to loads asked after them.
        page_->setResourceBounds(templates.getBaseURL(), nullptr);
        page_->loadHTMLString(html, templates.getBaseURL());
    } else {
        // A folder of this ad's own: two ads never share (or remove) each other's files.
        if (wwwFolder_.empty())
            wwwFolder_ = plat::Paths::tmp() + "/www/" + safeName(template_->ID) + "-" +
                         std::to_string(::getpid()) + "-" + std::to_string(++gFolderSerial);
        // If the copy fails, wwwFolder_ stays set, so whatever was copied is still removed with
        // the view.
        if (!templates.copyTemplateFiles(template_->ID, wwwFolder_)) {
            RZLogWarn("Webview Warning: could not copy files to /tmp/www");
            failWithError(RZHError::errorWithCBLoadError(
                RZLoadErrorAssetDownloadFailure, "could not copy files to /tmp/www", kTemplateReadyLocation));
            return;
        }
        page_->setResourceBounds(fileURL(wwwFolder_), nullptr);
        page_->loadHTMLString(html, fileURL(wwwFolder_));
        // Only the newer engine is polled: its page runs in a separate process that can stop
        // answering while the view lives on.
        startHeartbeat();
    }
    // Page loaded: from now on the application's life cycle reaches the page.
    if (!videoPlaying) {
        state = Started;
        videoFinished = false;
        // Removes the download observer before the activity observers join the same list; later
        // downloads no longer concern this ad.
        observers_.clear();
        std::weak_ptr<RZWebVideoView> weak = std::static_pointer_cast<RZWebVideoView>(shared_from_this());
        RZObserveApplicationActivity(observers_, weak, &RZWebVideoView::didBecomeActive,
                                     &RZWebVideoView::willResignActive);
    }
}

// ---- the bridge ------------------------------------------------------------------------------

bool RZWebVideoView::processURL(const std::string& url) {
    // Answers whether the web view may load the URL. A bridge URL is a message, so it gets false
    // even when its function is unknown or missing; other URLs are let through.
    RZLogInfo("processURL - %s", RZLog::escapedExcerpt(url).c_str());
    std::string lower = url;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    const std::string prefix = kBridgePrefix;
    // The prefix is compared with a lower-cased copy, so kBridgePrefix itself has to be lower
    // case. The arguments are cut from the original URL, which keeps their case.
    if (lower.rfind(prefix, 0) != 0)
        return true;
    const std::string rest = url.substr(prefix.size());
    const plat::Value args = parseNativeURL(rest);
    if (args.contains("functionName"))
        callNativeFunction(args["functionName"].get<std::string>(), args);
    else
        RZLogWarn("Missing function name in %s", RZLog::escapedExcerpt(rest).c_str());
    return false;
}

plat::Value RZWebVideoView::parseNativeURL(const std::string& rest) {
    return RZParseNativeURL(rest);
}

void RZWebVideoView::callNativeFunction(const std::string& name, const plat::Value& args) {
    RZLogInfo("callNativeFunction: %s", RZLog::escapedExcerpt(name).c_str());
    if (destroyed_) {
        // The ad is gone: only the click tracker it still owes goes out, and then the page.
        if (name != "tracking" || text(args, "event") != kClickTrackerEvent)
            return;
        sendTrackingEvent(args);
        // Once the tracker is no longer owed, the page can go before the grace period ends. This
        // is queued because the page is still inside its own bridge call.
        if (!clickTrackerDue())
            queueOnMain([](RZWebVideoView& self) { self.emptyPage(); });
        return;
    }
    RZPresentationHost& host = RZPresentationHost::shared();
    const plat::Value meta = template_ ? template_->metaData : plat::Value::object();
    const std::string message = text(args, "message");
    if (name == "close") {
        close();
    } else if (name == "click") {
        adClicked();
    } else if (name == "show") {
        // Only the first show is reported. The count is tested before it is raised below, and a
        // replay raises it too, so a show after that stays silent.
        if (displayCallback && playCount == 0)
            queueOnMain([](RZWebVideoView& self) {
                if (self.displayCallback)
                    self.displayCallback(self.metadataDictionary());
            });
        ++playCount;
    } else if (name == "videoCompleted") {
        videoDidPlayToEndTime();
        // Set after the end is handled. From here play does nothing until the page reports
        // videoPlaying again.
        state = Completed;
    } else if (name == "videoPlaying") {
        // play resumes a video only in this state, so a page that never reports videoPlaying is
        // not sent onForeground by it.
        state = Playing;
        videoFinished = false;
        videoPlaying = true;
        host.track("playback-start",
                   {{"id", template_id}, {"adId", ad_id}, {"playCount", std::to_string(playCount)}});
        // A video the page starts while the person is away waits for their return.
        if (RZApplicationIsAway())
            pause();
    } else if (name == "videoReplayed") {
        ++playCount;
        host.track("replay", {{"id", template_id}, {"adId", ad_id}});
    } else if (name == "videoPaused") {
        videoPlaying = false;
    } else if (name == "currentVideoDuration" || name == "totalVideoDuration") {
        // The page's text: "nan" or "inf" would reach the ad client's requests; they are refused
        // and the last good value stays.
        const float value = std::strtof(text(args, "duration").c_str(), nullptr);
        if (!std::isfinite(value))
            RZLogWarn("Webview WARNING: %s is not a finite number of seconds",
                      RZLog::escapedExcerpt(text(args, "duration")).c_str());
        else if (name == "currentVideoDuration")
            currentItemPlayTime = value;
        else
            currentItemPlayableDuration = value;
    } else if (name == "error") {
        RZLogWarn("Webview ERROR: %s", RZLog::escapedExcerpt(message).c_str());
        host.track("webview-error", trackFields("javascript", message, nullptr, meta, template_id));
        // An error from the page ends the ad, through failCallback and close; a warning or a debug
        // message is only logged and tracked.
        failWithJSError(message);
    } else if (name == "warning") {
        RZLogWarn("Webview WARNING: %s", RZLog::escapedExcerpt(message).c_str());
        host.track("webview-warning", trackFields("javascript", message, nullptr, meta, template_id));
    } else if (name == "debug") {
        RZLogInfo("Webview DEBUG: %s", RZLog::escapedExcerpt(message).c_str());
        host.track("webview-event", trackFields("javascript", message, nullptr, meta, template_id));
    } else if (name == "tracking") {
        RZLogInfo("Webview TRACKING: %s", RZLog::escapedExcerpt(text(args, "event")).c_str());
        sendTrackingEvent(args);
    } else if (name == "openUrl") {
        externalClick(args);
    } else {
        RZLogWarn("WebView WARNING: Cannot process function %s. Function not found",
                  RZLog::escapedExcerpt(name).c_str());
        // Here the event field is null and the unknown function's name travels in the data field.
        host.track("webview-warning", trackFields("javascript", nullptr, name, meta, template_id));
    }
}

// Builds the call that delivers an event to the page. Arguments travel as JSON text inside a
// string, so the page receives a string and not an object. Without arguments, onForeground gives
// handleNativeEvent("onForeground", "").
std::optional<std::string> RZWebVideoView::scriptForEvent(const std::string& event, const plat::Value* args) {
    std::string argsText;
    if (args) {
        try {
            // dump throws on text that is not valid UTF-8. The event is then not sent at all, and
            // callJSFunction returns quietly.
            argsText = args->dump();
        } catch (const std::exception& e) {
            RZLogError("Error creating JSON from the response  : %s", e.what());
            return std::nullopt;
        }
    }
    // Both as JSON string literals: whatever they hold stays a string in the page.
    const auto literal = [](const std::string& s) {
        // Quoting escapes quotes and backslashes, so a value cannot end the literal early. Invalid
        // UTF-8 is replaced here, so this dump does not throw on it.
        return plat::Value(s).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    };
    return "Roriziviva.EventHandler.handleNativeEvent(" + literal(event) + ", " + literal(argsText) + ");";
}

void RZWebVideoView::callJSFunction(const std::string& event, const plat::Value* args) {
    auto script = scriptForEvent(event, args);
    if (!script || !page_)
        return;
    RZLogInfo("callJSFunction: %s", RZLog::escapedExcerpt(*script).c_str());
    // Nothing waits for the script: an empty completion means that its result and errors are
    // dropped.
    page_->evaluateJavaScript(*script, {});
}

// ---- playback --------------------------------------------------------------------------------

void RZWebVideoView::videoDidPlayToEndTime() {
    videoFinished = true;
    stopPlayback();
    ++completedCount;
    RZLogInfo("videoDidPlayToEndTime. playCount=%lu completedCount=%lu",
              static_cast<unsigned long>(playCount), static_cast<unsigned long>(completedCount));
    // The count has just been raised, so 1 is the first completion. Replays that reach the end are
    // counted but not reported to the client.
    if (playbackCompletedCallback && completedCount <= 1)
        queueOnMain([](RZWebVideoView& self) {
            if (self.playbackCompletedCallback)
                self.playbackCompletedCallback();
        });
}

// Only reports the stop to the host; the page is not told and no state changes. It runs at each
// video end and again from close.
void RZWebVideoView::stopPlayback() {
    RZLogVerbose("stop playback");
    RZPresentationHost::shared().track("playback-stop", {{"id", template_id}, {"adId", ad_id}});
}

void RZWebVideoView::play() {
    RZLogInfo("WEBVIEW - play %d", state);
    // Before the first videoPlaying, after completion and after close there is nothing to resume.
    if (state != Playing)
        return;
    RZLogInfo("finished: %d   playing: %d", videoFinished, videoPlaying);
    if (!videoFinished) {
        callJSFunction("onForeground");
        // Set at once, without waiting for the page to confirm, so that a pause straight
        // afterwards still sends onBackground.
        videoPlaying = true;
    }
}

void RZWebVideoView::pause() {
    RZLogInfo("WEBVIEW - pause");
    if (videoPlaying) {
        callJSFunction("onBackground");
        // state stays Playing, which is what lets a later play resume the video.
        videoPlaying = false;
    }
}

void RZWebVideoView::delayedPlay() {
    RZLogInfo("WEBVIEW - delayedplay");
    std::weak_ptr<RZWebVideoView> weak = std::static_pointer_cast<RZWebVideoView>(shared_from_this());
    plat::DispatchQueue::main().after(kDelayedPlay, [weak] {
        // The conditions are judged when the delay ends: if the video completed or the ad closed
        // in the meantime, play returns without doing anything.
        if (auto self = weak.lock())
            self->play();
    });
}

void RZWebVideoView::audioInterruptShouldResume() {
    RZLogInfo("WEBVIEW - audioInterruptShouldResume");
    delayedPlay();
}

void RZWebVideoView::audioRoutePhoneCall() {
    RZLogInfo("WEBVIEW - audioRoutePhoneCall");
}

void RZWebVideoView::audioRouteHeadphones() {
    RZLogInfo("WEBVIEW - audioRouteHeadphones");
    // Sent whatever the state, while play answers with onForeground only for an unfinished video
    // in the Playing state. Such a video is thus sent to the background and brought straight back.
    callJSFunction("onBackground");
    play();
}

void RZWebVideoView::didBecomeActive() {
    // Returning to the application does not resume a video that is already playing, one behind a
    // loading view, or one behind the host's app sheet. play then applies its own checks on state
    // and videoFinished.
    if (videoPlaying || closing || RZDefaultViewController::shared().loadingView() ||
        RZPresentationHost::shared().appSheetVisible())
        return;
    play();
}

void RZWebVideoView::willResignActive() {
    if (videoPlaying)
        pause();
}

// ---- heartbeat -------------------------------------------------------------------------------

void RZWebVideoView::startHeartbeat() {
    // Stops a heartbeat from an earlier call, so at most one timer runs.
    stopHeartbeat();
    std::weak_ptr<RZWebVideoView> weak = std::static_pointer_cast<RZWebVideoView>(shared_from_this());
    heartbeatTimer = plat::Timer::scheduled(
        kHeartbeatInterval, true,
        [weak](plat::Timer& t) {
            if (auto self = weak.lock())
                self->heartbeat();
            else
                t.invalidate();
        },
        &plat::RunLoop::main());
}

void RZWebVideoView::heartbeat() {
    if (!page_)
        return;
    std::weak_ptr<RZWebVideoView> weak = std::static_pointer_cast<RZWebVideoView>(shared_from_this());
    // The value asked for is unimportant; what counts is whether the page can answer at all.
    page_->evaluateJavaScript("navigator.product",
                              [weak](std::optional<std::string> result, std::optional<std::string> error) {
                                  auto self = weak.lock();
                                  // Only an error without a result counts as a dead page. An empty
                                  // answer without an error still means that it is alive.
                                  if (!self || result || !error)
                                      return; // alive
                                  // Stopped before failing, so that the next tick does not ask the
                                  // dead page again.
                                  self->stopHeartbeat();
                                  self->wkFailWithMessage(*error);
                              });
}

void RZWebVideoView::stopHeartbeat() {
    if (heartbeatTimer)
        heartbeatTimer->invalidate();
    heartbeatTimer.reset();
}

// ---- tracking --------------------------------------------------------------------------------

void RZWebVideoView::sendTrackingEvent(const plat::Value& args) {
    // The checks here let fireTrackingEvent read the event name and search the table without
    // checking again.
    if (!trackingEvents.is_object() || !args.is_object() || !args.contains("event") ||
        !args["event"].is_string())
        return;
    const std::string event = args["event"].get<std::string>();
    if (event != kClickTrackerEvent) {
        fireTrackingEvent(args);
        return;
    }
    // The page's click tracker counts the click the ad client took, once: not a further tap of
    // the gesture, a tap the client refused, or one after the close.
    switch (touch_.clickTracked(closing)) {
    case RZRecentTouch::Tracker::Fire:
        fireTrackingEvent(args);
        break;
    case RZRecentTouch::Tracker::Hold:
        heldClickTracker_ = args;
        heldTrackerGesture_ = touch_.gesture();
        break;
    case RZRecentTouch::Tracker::Drop:
        RZLogVerbose("Webview: click tracker without a click of its own not sent");
        break;
    }
}

// Receives the verdict on a gesture's click and settles a tracker that was held for it. touch_ has
// to learn the verdict first, since clickTracked is asked again below.
void RZWebVideoView::clickDecided(unsigned gesture, bool taken) {
    touch_.clickDecided(gesture, taken);
    std::optional<plat::Value> held = std::move(heldClickTracker_);
    // Moving from an optional leaves it engaged, so it must be reset, or clickDecided would later
    // find an emptied tracker.
    heldClickTracker_.reset();
    // The slot is emptied by any verdict: a tracker held for gesture 3 is dropped when the answer
    // is about gesture 4, and likewise when its own click was refused.
    if (!held || heldTrackerGesture_ != gesture || !taken)
        return;
    // Asked again because the client may have closed the ad while answering the click, which
    // changes closing.
    if (touch_.clickTracked(closing) == RZRecentTouch::Tracker::Fire)
        fireTrackingEvent(*held);
}

// Requests each URL listed for the event, after filling in its placeholders. The argument names
// are the placeholders: with an argument named [POS] of value "1 2", the text "p=[POS]" becomes
// "p=1%202". An event without a list sends nothing.
void RZWebVideoView::fireTrackingEvent(const plat::Value& args) {
    const std::string event = args["event"].get<std::string>();
    auto urls = trackingEvents.find(event);
    if (urls == trackingEvents.end() || !urls->is_array())
        return;
    for (const plat::Value& templ : *urls) {
        if (!templ.is_string())
            continue;
        std::string url = templ.get<std::string>();
        for (const auto& [key, value] : args.items()) {
            // An empty key would match at every position and the loop below would never end. The
            // event's own name is not a placeholder, and values that are not strings are left out.
            if (key == "event" || key.empty() || !value.is_string())
                continue;
            // The page's values are escaped before they go into the URL.
            const std::string replacement = percentEncode(value.get<std::string>());
            for (size_t at = url.find(key); at != std::string::npos;
                 at = url.find(key, at + replacement.size()))
                url.replace(at, key.size(), replacement);
        }
        callTrackingURL(url);
    }
}

void RZWebVideoView::callTrackingURL(const std::string& url) {
    // Every report requests again: a replay is seen again.
    RZPresentationHost::shared().sendTrackingRequest(url, [url](bool ok, const std::string& error) {
        if (ok)
            RZLogInfo("Webview: TrackingEvent success %s", RZLog::escapedExcerpt(url).c_str());
        else
            RZLogWarn("Webview: TrackingEvent failed %s with %s", RZLog::escapedExcerpt(url).c_str(),
                      RZLog::escapedExcerpt(error).c_str());
    });
}

// ---- clicks ----------------------------------------------------------------------------------

plat::ui::View* RZWebVideoView::hitTest(plat::Point point) {
    View* hit = View::hitTest(point);
    // Each hit test is recorded with its result and point; these are what adClicked and
    // externalClick later rely on to show that a person touched the ad.
    touch_.noteHit(hit, point);
    return hit;
}

plat::Value RZWebVideoView::touchCoordinates(plat::Point at) const {
    // The view's size goes along with the point, so that a receiver can relate the position to the
    // ad's dimensions.
    return {{"x", at.x}, {"y", at.y}, {"w", bounds().width()}, {"h", bounds().height()}};
}

RZHClick RZWebVideoView::clickAt(const RZRecentTouch::Touch& touch, std::optional<std::string> url,
                                 bool outside) const {
    RZHClick click =
        RZHClick::initWithUrl(std::move(url), metadataDictionary(), touchCoordinates(touch.point), outside);
    // The time is that of the touch and not of this call, which can run later from the main queue.
    click.touchedAt = touch.touchedAt;
    return click;
}

void RZWebVideoView::adClicked() {
    if (closing) {
        RZLogInfo("Webview: click reported once the ad closed ignored");
        return;
    }
    // take gives out the touch for a click. When it has none, clickedAlready tells a repeated tap,
    // which is normal and only logged, from a script that claims a click without any touch, which
    // is tracked as a warning.
    const auto at = touch_.take();
    if (!at && touch_.clickedAlready()) {
        RZLogVerbose("Webview: a further tap of the gesture is not a click");
        return;
    }
    if (!at) {
        RZLogWarn("Webview WARNING: click without a touch on the ad ignored");
        RZPresentationHost::shared().track(
            "webview-warning",
            trackFields("javascript", "click without touch", nullptr,
                        template_ ? template_->metaData : plat::Value::object(), template_id));
        return;
    }
    // The touch is copied into the queued work, so a newer touch cannot change what this click
    // reports. Until the work runs, a click tracker from the page may have to be held.
    queueOnMain([touch = *at](RZWebVideoView& self) {
        // Reported before any close: the client hears it first, and decides.
        const bool taken = self.clickCallback && self.clickCallback(self.clickAt(touch, std::nullopt, false));
        self.clickDecided(touch.gesture, taken);
    });
}

void RZWebVideoView::externalClick(const plat::Value& args) {
    RZPresentationHost& host = RZPresentationHost::shared();
    const std::string url = text(args, "url");
    // Checked before the touch is taken, so a call without a URL does not use up the gesture.
    if (url.empty()) {
        host.track("open-external-url-error", {{"url", "No Url"}, {"location", kExternalClickLocation}});
        return;
    }
    if (closing) {
        RZLogInfo("Webview: openUrl reported once the ad closed ignored");
        return;
    }
    // One gesture opens one link, whichever way the page opens it.
    const auto at = touch_.take();
    if (!at && touch_.clickedAlready()) {
        RZLogVerbose("Webview: a further tap of the gesture opens nothing: %s",
                     RZLog::escapedExcerpt(url).c_str());
        return;
    }
    if (!at) {
        RZLogWarn("Webview WARNING: openUrl without a touch on the ad ignored: %s",
                  RZLog::escapedExcerpt(url).c_str());
        host.track("open-external-url-error", {{"url", url}, {"location", kExternalClickLocation}});
        return;
    }
    // The key's presence is what counts, not its value. The link then goes to the client as an
    // outside click, and the host does not open it from here. Unlike in adClicked, the client is
    // asked at once, within the bridge call.
    if (args.contains("rzClick")) {
        const bool taken = clickCallback && clickCallback(clickAt(*at, url, true));
        clickDecided(at->gesture, taken);
        return;
    }
    const bool opened = host.openExternalUrlPath(url);
    if (opened)
        host.track("open-external-url", {{"url", url}, {"location", kExternalClickLocation}});
    else
        host.track("open-external-url-error", {{"url", url}, {"location", kExternalClickLocation}});
    // For a link the host opens itself, opening it successfully stands in for the client's
    // consent, so a failed opening also drops a held tracker.
    clickDecided(at->gesture, opened);
}

// ---- closing and failing ----------------------------------------------------------------------

void RZWebVideoView::close() {
    // Stopped ahead of the check below, so that even a repeated close leaves no heartbeat running.
    stopHeartbeat();
    // Lets the rest run only once, however many paths lead here: the page, a failed load, a
    // timeout or failWithError.
    if (!isUserInteractionEnabled() || closing)
        return;
    setUserInteractionEnabled(false);
    // Set before anything else is torn down, because the playback, failure and click paths test
    // it.
    closing = true;
    state = Closing;
    stopPlayback();
    // A timer or download that ends later must not fail or load a closed ad.
    if (loadingTimer)
        loadingTimer->invalidate();
    loadingTimer.reset();
    if (RZDefaultViewController::shared().loadingView())
        RZDefaultViewController::shared().dismissLoadingView();
    observers_.clear();
    // Queued, so a failCallback that failWithError calls directly comes first. The client may
    // release the view in answer to this.
    queueOnMain([](RZWebVideoView& self) {
        if (self.closeCallback)
            self.closeCallback();
    });
    if (template_)
        RZTemplateSource::shared().removeAdTemplate(*template_);
}

void RZWebVideoView::failWithError(const RZHError& error) {
    // The client hears of at most one failure, and of none once the ad is closing.
    if (closing) {
        RZLogInfo("Webview: failure after close ignored: %s", RZLog::escapedExcerpt(error.message).c_str());
        return;
    }
    if (failCallback)
        failCallback(error);
    close();
}

void RZWebVideoView::failWithJSError(const std::string& message) {
    if (closing)
        return;
    failWithError(RZHError::errorWithCBLoadError(RZLoadErrorWebViewScriptError, message, kJSErrorLocation));
}

void RZWebVideoView::failWithWebViewError(const std::string& message) {
    // Carries the same error code as a script error; the location tells the two apart.
    failWithError(
        RZHError::errorWithCBLoadError(RZLoadErrorWebViewScriptError, message, kWebViewErrorLocation));
}

void RZWebVideoView::wkFailWithMessage(const std::string& message) {
    RZLogWarn("WKWebview Error: webViewWebContentProcessDidTerminate");
    // Tracked before failing, because this message can be an engine's error text from the
    // heartbeat as well as the end of the process.
    RZPresentationHost::shared().track("webview-critical-error",
                                       trackFields("WKWebview", message, nullptr,
                                                   template_ ? template_->metaData : plat::Value::object(),
                                                   template_id));
    failWithWebViewError(message);
}

bool RZWebVideoView::shouldAdjustFrameForStatusBar() {
    return RZPresentationHost::shared().statusBarBehavior() == 2;
}

// Takes the view off the screen and releases the page, at once or after a short wait for a click
// tracker. It does not report to the client; that is the work of close.
void RZWebVideoView::destroy() {
    layer().setZPosition(0);
    stopHeartbeat();
    if (loadingTimer)
        loadingTimer->invalidate();
    loadingTimer.reset();
    auto keep = shared_from_this(); // removal may drop the last other owner
    removeFromSuperview();
    layer().removeAllAnimations();
    observers_.clear();
    // Set before the wait, so that callNativeFunction accepts nothing but the click tracker while
    // the page lives on.
    destroyed_ = true;
    if (page_ && clickTrackerDue()) {
        // The click that dismissed the ad: its tracker is on its way from the page (a page sends
        // its bridge calls one at a time, and a busy machine delays each). The page runs out of
        // sight until it came, or kTrackerGrace passed.
        RZLogInfo("Webview: the page is emptied once it reported its click tracker");
        page_->view()->removeFromSuperview();
        auto self = std::static_pointer_cast<RZWebVideoView>(keep);
        // Holds the view strongly on purpose: the page and its handlers must last through the
        // wait. If the tracker came sooner, emptyPage has already run and this second call finds
        // nothing to do.
        plat::DispatchQueue::main().after(kTrackerGrace, [self] { self->emptyPage(); });
        return;
    }
    emptyPage();
}

// True while the taken click still owes its tracker and the ad lists somewhere to send it. Without
// URLs for the event, waiting would gain nothing and destroy empties the page at once.
bool RZWebVideoView::clickTrackerDue() const {
    const auto urls =
        trackingEvents.is_object() ? trackingEvents.find(kClickTrackerEvent) : trackingEvents.end();
    return touch_.trackerDue() && urls != trackingEvents.end() && urls->is_array() && !urls->empty();
}

// Releases the page and its folder. It can run twice, early from the bridge and again when the
// grace period ends, so each half checks whether its work is already done.
void RZWebVideoView::emptyPage() {
    if (page_) {
        if (clickTrackerDue())
            RZLogWarn(
                "Webview: the page did not report the tracker of its click within %g s of the ad's end; "
                "it is not sent",
                kTrackerGrace);
        page_->loadHTMLString("", "");
        page_->view()->removeFromSuperview();
        // The handlers go before stopLoading, so a load that is cut short does not come back as a
        // failure and track an error for a finished ad.
        page_->setEvents({});
        page_->stopLoading();
        page_.reset();
    }
    // Removed after the page, which loads its files from this folder.
    if (!wwwFolder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(wwwFolder_, ec);
        // Cleared so that the destructor does not try to remove the folder again.
        wwwFolder_.clear();
    }
}

} // namespace ads
