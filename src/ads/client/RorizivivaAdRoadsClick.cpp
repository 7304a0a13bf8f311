// The ad roads' click flow: from an impression's click through the host's confirmation to the
// opening of the target, a URL or the store sheet, and the sheet's end.
#include "ads/client/RorizivivaAdRoads.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "ads/client/RZConfig.h"
#include "ads/client/RZHDelegateManger.h"
#include "ads/client/RZHImpressionManager.h"
#include "ads/client/RZTrack.h"
#include "ads/net/RZHTTPAPIRequest.h"
#include "ads/net/RZHURLUtility.h"
#include "ads/net/RZLog.h"
#include "ads/net/RZNetworkManager.h"
#include "ads/view/RZDefaultViewController.h"
#include "platform/Application.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/PercentEncoding.h"
#include "platform/Timer.h"
#include "platform/ui/StoreProductViewController.h"
#include "platform/ui/View.h"

namespace ads {

namespace {

// A server-given address as it may be opened: bytes that cannot stand in a URL (spaces,
// quotes, braces of unfilled macros, control and non-ASCII bytes) are percent-escaped; what
// is already escaped stays as it is.
std::string escapedURL(const std::string& url) {
    return plat::percentEncoded(url, [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) !=
                   std::string_view::npos;
    });
}

} // namespace

// Takes the tap through the ad's own record first, then puts the ad away or pauses it according to
// its kind, tells the host, and passes the click on to the confirmation step. True means the tap
// counted as a click, not that its target has opened.
bool RorizivivaAdRoads::impressionClickTriggered(const ImpressionPtr& impression, RZHClick click) {
    const int type = impression->type();
    const std::string location = impression->location().value_or("");
    // One click per shown ad (one at a time for a list), whatever the number of taps: a further
    // tap reports, sends and opens nothing.
    if (!impression->clickRecord.takeClick(isRepeatableKind(type), click.touchedAt)) {
        RZLogVerbose("a further tap on the ad at %s is not a click", RZLog::escapedExcerpt(location).c_str());
        return false;
    }
    observeApplicationActivity();
    {
        // Listed before anything can open, so that a focus change or the end of the flow finds
        // this ad. The list holds weak references and keeps no ad alive.
        std::lock_guard lock(mutex_);
        clicksUnderWay_.push_back(impression);
    }
    {
        // An interstitial or in-play ad gives up the visible slot at its click. A video keeps it,
        // because the store sheet's end looks there for the video to resume. The slot is left
        // alone if another ad already holds it.
        std::lock_guard lock(mutex_);
        if (visibleImpression_.get() == impression.get() &&
            (type == RZImpressionTypeInterstitial || type == RZImpressionTypeInPlay))
            visibleImpression_.reset();
    }
    const std::string framework = facade_->framework();
    const bool pause = facade_->pauseClickForConfirmation();
    // The flag set here is taken back by the confirmation, which shows the ad again whichever way
    // the host answers. Only the branches that hide the ad may set it.
    auto hideForAgeGate = [&] {
        hideImpressionForAgeGate_ = true;
        presenter().pauseImpression(*impression);
        presenter().hideImpression(*impression);
    };
    const bool displayed = impression->state() == RZImpressionStateDisplayed;
    switch (type) {
    case RZImpressionTypeInterstitial:
        impression->clickRecord.dismissedByClick();
        if (displayed)
            presenter().dismissInterstitial(impression, true);
        // The host hears of the click before the dismissal, and hears of both even when the
        // interstitial was not in the displayed state and no view was dismissed.
        delegateManager_->didClickInterstitial(location);
        delegateManager_->didDismissInterstitial(location);
        break;
    case RZImpressionTypeMoreApps:
        delegateManager_->didClickMoreApps(location);
        if (pause && (framework == "Unity" || framework == "AIR" || framework == "Cocos2dx"))
            hideForAgeGate();
        break;
    case RZImpressionTypeVideoInterstitial:
    case RZImpressionTypeRewardedVideo:
        if (type == RZImpressionTypeVideoInterstitial)
            delegateManager_->didClickInterstitial(location);
        // With confirmation on under Unity or AIR, a displayed video is paused and hidden; in
        // other setups it is only paused. Cocos2dx hides the more-apps list above but not a video:
        // there the video stays visible, paused.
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
    // Raised for videos only. It stays up across the host's confirmation and the loading of the
    // store sheet, so each path that ends a video's click has to think of lowering it.
    if (isVideoKind(type))
        clickHandlingInProgress_ = true;
    Str iTunesId;
    // A deep link gets no store id, so it can't end in the store sheet. The two interstitial kinds
    // take the id from the ad's own response, other kinds from the tapped item's data, since a
    // list has a different target per item. Whatever id the caller had put in the click is
    // overwritten.
    if (!click.deepLinkActive)
        iTunesId = (type == RZImpressionTypeInterstitial || type == RZImpressionTypeVideoInterstitial)
                       ? stringAt(impression->responseContext(), "itunes_id")
                       : stringAt(click.moreData, "itunes_id");
    click.iTunesId = iTunesId;
    clickResponseReceived(nullptr, impression, click);
    return true;
}

// May run more than once for one click, for example when the browser takes the focus and the
// opener reports afterwards; the second removal then finds nothing. Entries of ads that no longer
// exist are swept out in the same pass. The notification goes out after the lock is released.
void RorizivivaAdRoads::clickFlowEnded(const ImpressionPtr& impression) {
    impression->clickRecord.clickFlowEnded();
    {
        std::lock_guard lock(mutex_);
        std::erase_if(clicksUnderWay_, [&](const std::weak_ptr<RZImpression>& under) {
            auto live = under.lock();
            return !live || live == impression;
        });
    }
    const int type = impression->type();
    if (isRepeatableKind(type))
        plat::NotificationCenter::defaultCenter().post(kResetClickNotification);
}

// The list is swapped out under the lock and walked outside it, since clickFlowEnded edits the
// same list; a click added meanwhile waits for the next event. Openers stay in their table and
// still report their own end, only their ads are copied here.
void RorizivivaAdRoads::endClickFlows(bool back) {
    std::vector<std::weak_ptr<RZImpression>> under;
    std::vector<ImpressionPtr> opening;
    {
        std::lock_guard lock(mutex_);
        under.swap(clicksUnderWay_);
        for (const auto& [opener, entry] : openers_)
            opening.push_back(entry.second);
    }
    for (const auto& weak : under)
        if (auto impression = weak.lock())
            clickFlowEnded(impression);
    // Example: a video's link starts the browser and the window loses focus, so back is false and
    // the video stays paused. When the focus returns, back is true and the video resumes if its
    // opener has still not reported.
    if (back)
        for (const auto& impression : opening)
            endClickPause(impression);
}

// The focus going to the opened page (or coming back from it) ends the click: an opener that
// waits for the browser it started may not end before the browser does.
void RorizivivaAdRoads::observeApplicationActivity() {
    // Done at the first click rather than in the constructor, where weak_from_this would still be
    // empty. The handlers hold the roads weakly, so the notification center does not keep them
    // alive, and they run on the main queue like the rest of the click flow.
    std::call_once(observing_, [this] {
        std::weak_ptr<RorizivivaAdRoads> weak = weak_from_this();
        auto& center = plat::NotificationCenter::defaultCenter();
        using App = plat::Application;
        for (const char* name : {App::WindowDidLoseFocusNotification, App::WindowDidGainFocusNotification,
                                 App::WillResignActiveNotification, App::DidBecomeActiveNotification}) {
            // Going through string_view compares the text of the names; comparing the plain
            // pointers would compare addresses.
            const bool back = std::string_view(name) == App::WindowDidGainFocusNotification ||
                              std::string_view(name) == App::DidBecomeActiveNotification;
            activityObservers_.push_back(center.addObserver(
                name, nullptr,
                [weak, back](const plat::Notification&) {
                    if (auto self = weak.lock())
                        self->endClickFlows(back);
                },
                &plat::DispatchQueue::main()));
        }
    });
}

void RorizivivaAdRoads::endClickPause(const ImpressionPtr& impression) {
    // While the store sheet covers the video, coming back to the application must not start it
    // playing underneath. The sheet's own end resumes the video directly, because this flag is
    // still up at that moment.
    if (isVideoKind(impression->type()) && !appSheetVisible_.load())
        presenter().resumeImpression(*impression);
}

// ---- the click flow ----------------------------------------------------------------------

void RorizivivaAdRoads::clickResponseReceived(const plat::Value& response, const ImpressionPtr& impression,
                                              const RZHClick& click) {
    std::weak_ptr<RorizivivaAdRoads> weak = weak_from_this();
    // Holds the roads weakly, since they store this function themselves and a strong pointer would
    // form a cycle. The ad and the click are held by value, so they last until the host answers,
    // however long that takes.
    auto confirmation = [weak, response, impression, click](bool passed) {
        auto self = weak.lock();
        if (!self)
            return;
        // Reads and clears the flag in one step, so an ad hidden for the confirmation is shown
        // again once, before the click goes on or is refused.
        if (self->hideImpressionForAgeGate_.exchange(false))
            presenter().showImpression(*impression);
        if (passed) {
            self->clickResponseReceivedApproved(response, impression, click);
            return;
        }
        if (isVideoKind(impression->type())) {
            presenter().resumeImpression(*impression);
            self->clickHandlingInProgress_ = false;
        }
        self->handleClickError(
            RZHError::errorWithCBClickError(
                RZClickErrorAgeGateFailure,
                "__61-[Roriziviva clickResponseReceived:fromImpression:withClick:]_block_invoke"),
            impression);
    };
    {
        // Stored before the host is asked, because the host may answer from inside
        // didPauseClickForConfirmation. A newer click replaces an unanswered one.
        std::lock_guard lock(mutex_);
        currentConfirmation_ = confirmation;
    }
    if (facade_->pauseClickForConfirmation()) {
        delegateManager_->didPauseClickForConfirmation();
        return;
    }
    clickResponseReceivedApproved(response, impression, click);
}

void RorizivivaAdRoads::didPassAgeGate(bool passed) {
    std::function<void(bool)> confirmation;
    {
        // Moved out under the lock and called outside it. A moved-from std::function has no
        // guaranteed state, so it is cleared explicitly; a second answer from the host then finds
        // nothing to run.
        std::lock_guard lock(mutex_);
        confirmation = std::move(currentConfirmation_);
        currentConfirmation_ = nullptr;
    }
    if (confirmation)
        confirmation(passed);
}

// Sends the click record first, then takes the first target that fits: deep link, external
// browser, store sheet, and last the URL opener. The response passed along the flow is not read
// here.
void RorizivivaAdRoads::clickResponseReceivedApproved(const plat::Value&, const ImpressionPtr& impression,
                                                      const RZHClick& click) {
    const int type = impression->type();
    const plat::Value& context = impression->responseContext();
    const Str url = click.url;

    auto request = RZHTTPAPIRequest::create("/api/click");
    // valueAt gives null for an absent or null entry, so such keys are left out of the request
    // instead of being sent empty.
    auto add = [&](const char* key, const plat::Value* value) {
        if (value)
            request->appendBodyArgumentKey(key, *value);
    };
    request->appendBodyArgumentKey("retarget_reinstall", plat::Value(!click.deepLinkActive));
    for (const char* key : {"to", "cgn", "creative", "ad_id"})
        add(key, valueAt(context, key));
    if (auto location = impression->location())
        request->appendBodyArgumentKey("location", plat::Value(*location));
    if (!click.coordinates.is_null())
        request->appendBodyArgumentKey("click_coordinates", click.coordinates);
    if (auto agent = RZConfig::currentUserAgent())
        request->appendBodyArgumentKey("user_agent", plat::Value(*agent));
    for (const char* key : {"cgn", "creative", "type", "more_type", "metadata"})
        add(key, valueAt(click.moreData, key));
    // Whether the store sheet can show this click: a store id is known and store pages exist.
    const bool storeIdKnown = stringAt(context, "itunes_id") || stringAt(click.moreData, "itunes_id");
    const bool sheetAvailable = plat::ui::StoreProductViewController::isAvailable();
    // Tells what could be shown, not which branch below is taken: the id may come from either
    // source, and a deep link does not change the answer.
    request->appendBodyArgumentKey("in_app_store", plat::Value(storeIdKnown && sheetAvailable));
    // Sent at once and before the target opens, since opening it may move the application to the
    // background.
    sendWithPlaybackTimes(request, *impression, true);

    // The overlay covers the wait for the target. Every path after this must take it down: the two
    // direct openings do so themselves, the sheet does when its load answers or it is closed, and
    // the opener path does in urlWillOpen or handleClickError.
    if (impression->showLoading)
        presenter().displayLoadingViewInViewController(impression->presentingViewController());

    if (click.deepLinkActive) {
        if (isVideoKind(type))
            presenter().resumeImpression(*impression);
        // The address is escaped for the check as well as for the opening, so what is checked is
        // exactly what is opened. The flow ends here whether or not it opened, as no opener will
        // report later.
        if (url && RZHURLUtility::checkClickAddress(escapedURL(*url)) &&
            plat::Application::sharedApplication().canOpenURL(escapedURL(*url)))
            plat::Application::sharedApplication().openURL(escapedURL(*url));
        clickHandlingInProgress_ = false;
        presenter().dismissLoadingView();
        clickFlowEnded(impression);
        return;
    }
    constexpr const char* method = "-[Roriziviva clickResponseReceivedApproved:fromImpression:withClick:]";
    if (click.shouldOpenInSafari) {
        // A missing address is handed on as missing, not turned into an empty one. The result is
        // known on return, so the flow and the video's pause end right here.
        const bool opened = RZHURLUtility::openExternalUrlPath(url ? Str(escapedURL(*url)) : url);
        if (opened)
            RZTrack::trackOpenExternalUrl(url, method);
        else
            RZTrack::trackOpenExternalUrlError(url, method);
        presenter().dismissLoadingView();
        clickFlowEnded(impression);
        endClickPause(impression);
        return;
    }
    if (sheetAvailable && click.iTunesId) {
        showProductSheet(impression, *click.iTunesId);
        return;
    }
    clickResponseToURL(url.value_or(""), impression);
}

// The sheet's Done reaches the roads that showed it, if they are still there.
class RorizivivaAdRoads::SheetDelegate : public plat::ui::StoreProductViewControllerDelegate {
public:
    // The roads own this delegate, so it points back weakly to avoid a cycle.
    explicit SheetDelegate(std::weak_ptr<RorizivivaAdRoads> roads) : roads_(std::move(roads)) {}
    void productViewControllerDidFinish(plat::ui::StoreProductViewController& sheet) override {
        // Passes an owning pointer, because the roads drop their own reference first and still
        // need the sheet to dismiss it.
        if (auto roads = roads_.lock())
            roads->productViewControllerDidFinish(
                std::static_pointer_cast<plat::ui::StoreProductViewController>(sheet.shared_from_this()));
    }

private:
    std::weak_ptr<RorizivivaAdRoads> roads_;
};

// Loads the store page and presents it only once it has come. There is one current sheet: a new
// click replaces it along with its timer, and the load's answer is checked against it.
void RorizivivaAdRoads::showProductSheet(const ImpressionPtr& impression, const std::string& iTunesId) {
    const plat::Value& context = impression->responseContext();
    if (loadingViewTimer_)
        loadingViewTimer_->invalidate();
    loadingViewTimer_ = startLoadingViewTimer(impression);
    currentiTunesId_ = iTunesId;
    if (storeProductViewController_)
        storeProductViewController_->cancelLoad(); // a sheet still loading for an earlier click is dropped
    auto sheet = std::make_shared<plat::ui::StoreProductViewController>();
    storeProductViewController_ = sheet;
    if (!sheetDelegate_)
        sheetDelegate_ = std::make_shared<SheetDelegate>(weak_from_this());
    sheet->setDelegate(sheetDelegate_);
    const bool animated = boolAt(context, "enable_appsheet_animation");
    // Over the host's controller (or what it presents), else over a blank one in the window.
    plat::ui::ViewController* presenting = impression->presentingViewController();
    // A controller that already presents another can't present the sheet too, so the one on top of
    // it is used. Only one level is followed.
    if (presenting && presenting->presentedViewController())
        presenting = presenting->presentedViewController();
    std::map<std::string, std::string> parameters{
        {plat::ui::StoreProductViewController::kITunesItemIdentifier, iTunesId}};
    if (auto token = stringAt(context, "affiliateToken"))
        parameters[plat::ui::StoreProductViewController::kAffiliateToken] = *token;
    std::string listed;
    for (const auto& [key, value] : parameters)
        listed += (listed.empty() ? "" : ", ") + key + " = " + value;
    RZLogInfo("Trying storeKit: {%s}", listed.c_str());
    std::weak_ptr<RorizivivaAdRoads> weak = weak_from_this();
    std::weak_ptr<plat::ui::ViewController> presentingWeak =
        presenting ? presenting->weak_from_this() : std::weak_ptr<plat::ui::ViewController>();
    // An expired weak pointer looks the same as one that was never set; this remembers which it
    // was, so the warning is logged only for a controller that has gone.
    const bool hadPresenting = presenting != nullptr;
    std::weak_ptr<plat::ui::StoreProductViewController> sheetWeak = sheet;
    sheet->loadProduct(parameters, [weak, impression, sheetWeak, animated, presentingWeak, hadPresenting,
                                    iTunesId, listed](bool, const std::optional<plat::Error>& error) {
        auto self = weak.lock();
        auto sheet = sheetWeak.lock();
        // Drops an answer that came too late: the roads are gone, a newer click has replaced the
        // sheet, or it was closed from the overlay, which empties the member.
        if (!self || !sheet || self->storeProductViewController_ != sheet)
            return;
        presenter().dismissLoadingView();
        // The error alone decides, the success flag is not read. The timer and the sheet are let
        // go before the failure is reported, and snprintf cuts the message to 511 characters.
        if (error) {
            if (self->loadingViewTimer_)
                self->loadingViewTimer_->invalidate();
            self->loadingViewTimer_.reset();
            self->storeProductViewController_.reset();
            char message[512];
            std::snprintf(message, sizeof message,
                          "WARNING: store product view controller error for parameters={%s}. %s",
                          listed.c_str(), error->localizedDescription().c_str());
            RZLogWarn("%s", message);
            self->handleClickError(
                RZHError::errorWithCBClickError(
                    RZClickErrorInternal, message,
                    "__69-[Roriziviva "
                    "clickResponseReceivedApproved:fromImpression:withClick:]_block_invoke.711"),
                impression);
            return;
        }
        // The click ends when the page is ready, so a list takes taps again. A video is not
        // resumed here and waits for the sheet to close.
        self->clickFlowEnded(impression);
        std::shared_ptr<plat::ui::ViewController> from = presentingWeak.lock();
        if (!from) {
            if (hadPresenting)
                RZLogWarn("the ad's controller is gone: the store sheet shows over the window");
            // Kept in a member so that it outlives this callback while it presents the sheet; the
            // sheet's end takes its view out of the window and releases it.
            self->blankVC_ = std::make_shared<plat::ui::ViewController>();
            if (auto window = RZPresentationHost::shared().window())
                window->addSubview(self->blankVC_->view());
            from = self->blankVC_;
        }
        from->presentViewController(sheet, animated, [weak, iTunesId] {
            if (auto roads = weak.lock()) {
                // Set only once the presentation has completed. From then until the end of the
                // dismissal, endClickPause leaves videos paused.
                roads->appSheetVisible_ = true;
                RZTrack::trackAppSheetEvent("open", iTunesId);
            }
        });
    });
}

std::shared_ptr<plat::Timer> RorizivivaAdRoads::startLoadingViewTimer(const ImpressionPtr& impression) {
    if (!presenter().loadingView())
        return nullptr;
    // Three seconds unless the response gives a number: 5 waits five seconds, -2 is raised to 0,
    // and a value that is not a number leaves the default. Without an overlay there is no button
    // to reveal and no timer is made.
    double seconds = 3.0;
    const plat::Value* given = valueAt(impression->responseContext(), "loading_view_timer");
    if (given && given->is_number())
        seconds = given->get<double>();
    std::weak_ptr<RorizivivaAdRoads> weak = weak_from_this();
    return plat::Timer::scheduled(std::max(0.0, seconds), false, [weak](plat::Timer& timer) {
        if (auto self = weak.lock())
            self->loadingViewTimerFinished(timer);
    });
}

void RorizivivaAdRoads::loadingViewTimerFinished(plat::Timer& timer) {
    timer.invalidate();
    // The page may have come, or the click failed, before the timer fired; the overlay is then
    // gone and there is nothing to do.
    auto overlay = presenter().loadingView();
    if (!overlay)
        return;
    std::weak_ptr<RZCloseButton> button = overlay->closeButton();
    plat::ui::View::beginAnimations("RZLoadingViewCloseButton");
    plat::ui::View::setAnimationDuration(0.5);
    // The button fades in over half a second and takes taps only once the fade has finished; an
    // interrupted fade leaves its interaction as it was. It is held weakly since the overlay may
    // go away during the animation.
    plat::ui::View::setAnimationDidStop([button](const std::string&, bool finished, long) {
        if (auto b = button.lock(); b && finished)
            b->setUserInteractionEnabled(true);
    });
    overlay->closeButton()->setAlpha(1.0);
    plat::ui::View::commitAnimations();
}

void RorizivivaAdRoads::clickResponseToURL(const std::string& url, const ImpressionPtr& impression) {
    const int type = impression->type();
    if (isVideoKind(type))
        presenter().pauseImpression(*impression);
    auto opener =
        RZURLOpener::openerWithDelegate(std::static_pointer_cast<RZUrlOpenerDelegate>(shared_from_this()));
    {
        // Listed before open is called, because the opener may report back from inside that call
        // and is looked up here. The entry also keeps the opener alive until it reports.
        std::lock_guard lock(mutex_);
        openers_[opener.get()] = {opener, impression};
    }
    if (!opener->open(escapedURL(url))) {
        RZLogWarn("clickResponseToURL failed");
        if (isVideoKind(type))
            presenter().resumeImpression(*impression);
    }
}

// Only the waiting state ends here. The opener stays in the table, because its result comes with a
// later report.
void RorizivivaAdRoads::urlWillOpen(RZURLOpener&) {
    clickHandlingInProgress_ = false;
    presenter().dismissLoadingView();
}

// The click ends with the platform's opener: a link that nothing here could open is a failed
// click, and the ad takes taps again either way.
void RorizivivaAdRoads::urlDidOpen(RZURLOpener& opener, bool opened) {
    // The first report takes the entry, so a repeated one finds no ad and is ignored. Holding the
    // opener in keep stops it from being destroyed while it is still calling this method.
    auto [keep, impression] = takeOpener(opener);
    if (!impression)
        return;
    if (!opened) {
        handleClickError(
            RZHError::errorWithCBClickError(RZClickErrorUriInvalid, "-[Roriziviva urlDidOpen:opened:]"),
            impression);
        return;
    }
    clickFlowEnded(impression);
    // The link is open, whether or not its page took the focus: the video plays on.
    endClickPause(impression);
}

void RorizivivaAdRoads::urlFailedToOpen(RZURLOpener& opener) {
    auto [keep, impression] = takeOpener(opener);
    if (impression)
        handleClickError(
            RZHError::errorWithCBClickError(RZClickErrorUriInvalid, "-[Roriziviva urlFailedToOpen:]"),
            impression);
}

std::pair<std::shared_ptr<RZURLOpener>, RorizivivaAdRoads::ImpressionPtr>
RorizivivaAdRoads::takeOpener(RZURLOpener& opener) {
    std::lock_guard lock(mutex_);
    auto it = openers_.find(&opener);
    if (it == openers_.end())
        return {};
    // Moved out before the erase, which would otherwise release the opener. As long as an entry
    // exists its opener lives, so the address used as key can't be reused by another.
    auto entry = std::move(it->second);
    openers_.erase(it);
    return entry;
}

// The common end of a failed or declined click. The video is resumed directly, without
// endClickPause's check for the store sheet, and the ad takes taps again before the failure is
// reported.
void RorizivivaAdRoads::handleClickError(const RZHError& error, const ImpressionPtr& impression) {
    presenter().dismissLoadingView();
    clickHandlingInProgress_ = false;
    const int type = impression->type();
    if (isVideoKind(type))
        presenter().resumeImpression(*impression);
    clickFlowEnded(impression);
    impressionManager_->impressionFailedWithError({type, impression->location(), impression->adId()}, error);
}

void RorizivivaAdRoads::productViewControllerFinished() {
    // The parameter is taken by value, so the sheet survives the reset of the member. Without a
    // sheet the call still clears the click state and resumes a visible video.
    productViewControllerDidFinish(storeProductViewController_);
}

std::shared_ptr<plat::ui::StoreProductViewController> RorizivivaAdRoads::storeProductViewController() const {
    return storeProductViewController_;
}

void RorizivivaAdRoads::productViewControllerDidFinish(
    std::shared_ptr<plat::ui::StoreProductViewController> sheet) {
    // Emptied first, so that a load still under way finds it is no longer the current sheet and
    // presents nothing.
    storeProductViewController_.reset();
    clickHandlingInProgress_ = false;
    // Needed when the sheet is closed before its page came, as the load's answer has then not
    // ended the click. False is passed because the sheet's flag is still up; the visible video is
    // resumed just below.
    endClickFlows(false);
    auto shown = std::dynamic_pointer_cast<RZImpression>(visibleImpression());
    if (shown && isVideoKind(shown->type()))
        presenter().resumeImpression(*shown);
    // The setting is read from the ad still in the visible slot. After an interstitial's click
    // that slot was emptied, so unless another ad has filled it the sheet closes without
    // animation.
    const bool animated = shown && boolAt(shown->responseContext(), "enable_appsheet_animation");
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
        // Lowered last: while the host is told that the sheet flow is complete, appSheetVisible
        // still answers true.
        self->appSheetVisible_ = false;
    };
    if (!sheet)
        return;
    // A presenting controller means the sheet is on screen, and the closing steps wait for its
    // dismissal. Otherwise there is nothing to dismiss and they run at once.
    if (sheet->presentingViewController()) {
        sheet->dismissViewController(animated, finished);
        return;
    }
    // Closed from the loading overlay before the page came: the page must not show up later.
    sheet->cancelLoad();
    // The load's answer would have taken the overlay down, but it is now ignored, so it is done
    // here.
    presenter().dismissLoadingView();
    finished();
}

} // namespace ads
