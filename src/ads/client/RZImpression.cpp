/*
 * Builds one served ad from a server response and carries it to a view that reports back to the
 * ad's owner. initWithResponse fills the fields and queues the asset prefetch; createView then
 * moves to the main thread, where the view is made, stored, wired, prepared and asked for reward
 * details, in that order. View callbacks reach the owner through weak pointers, so a late event
 * finds nobody instead of a dead object. The response is fixed once the impression is built and is
 * read without a lock, while the view, location and reward sit under mutex_.
 */
#include "ads/client/RZImpression.h"

#include "ads/net/RZHURLUtility.h"
#include "ads/net/RZLog.h"
#include "ads/net/RZThreadingHelper.h"
#include "ads/view/RZNativeInterstitialView.h"
#include "ads/view/RZNativeMoreAppsView.h"
#include "ads/view/RZWebVideoView.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace ads {

namespace {

// Raised in initWithResponse and lowered in the destructor, which may run on different threads,
// hence atomic.
std::atomic<long> live{0};

// Guards both hook slots. Callers copy the hook out under it and call the copy after release, so a
// hook may itself install another one without deadlock.
std::mutex hooksMutex;
// The slot is allocated on first use and never freed, so it stays usable while other statics are
// being destroyed at exit.
RZImpression::ViewFactory& factorySlot() {
    static auto* f = new RZImpression::ViewFactory();
    return *f;
}
std::function<bool(const std::string&)>& checkerSlot() {
    static auto* f = new std::function<bool(const std::string&)>();
    return *f;
}

bool interstitialKind(int type) {
    return type == RZImpressionProtocol::Interstitial || type == RZImpressionProtocol::RewardedVideo ||
           type == RZImpressionProtocol::VideoInterstitial;
}

// Web: the template view for interstitials and rewarded videos. Native: the more-apps list for
// more apps, the image or video interstitial for the interstitial kinds. In-play ads and
// unknown kinds have no view.
std::shared_ptr<RZViewProtocol> defaultView(int format, int type, const plat::Rect& frame,
                                            unsigned long statusBarBehavior) {
    // The web branch answers for every type, so a web response for more apps gets null here and
    // never reaches the native list below.
    if (format == RZImpressionFormatWeb)
        return interstitialKind(type) ? RZWebVideoView::create(frame) : nullptr;
    if (type == RZImpressionProtocol::MoreApps)
        return RZNativeMoreAppsView::create(frame, static_cast<unsigned>(statusBarBehavior));
    if (interstitialKind(type))
        return RZNativeInterstitialView::create(frame);
    return nullptr;
}

} // namespace

// A null controller gives an empty weak pointer, which later locks to null just as a released
// controller does.
std::weak_ptr<plat::ui::ViewController> RZImpression::weakController(plat::ui::ViewController* vc) {
    return vc ? vc->weak_from_this() : std::weak_ptr<plat::ui::ViewController>();
}

plat::ui::ViewController* RZImpression::presentingViewController() const {
    std::lock_guard lock(controllerMutex_);
    return presentingViewController_.lock().get();
}

void RZImpression::setPresentingViewController(plat::ui::ViewController* vc) {
    std::lock_guard lock(controllerMutex_);
    presentingViewController_ = weakController(vc);
}

// The address check runs first, so an installed checker is never asked about a URL that
// RZHURLUtility turns down.
bool RZImpression::canOpenURL(const std::string& url) {
    std::function<bool(const std::string&)> checker;
    {
        std::lock_guard lock(hooksMutex);
        checker = checkerSlot();
    }
    // A deep link an ad may not open is one the application cannot open.
    return RZHURLUtility::isOpenableClickAddress(url) &&
           (checker ? checker(url) : plat::Application::sharedApplication().canOpenURL(url));
}

namespace {

// Reads a server flag that may come as a boolean, number or string. Strings match exactly: "YES"
// and "yes" count, "Yes" and "TRUE" do not. Null, arrays and objects are false.
bool truthy(const plat::Value& v) {
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number())
        return v.get<double>() != 0;
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        return s == "1" || s == "true" || s == "YES" || s == "yes";
    }
    return false;
}

// A missing key, a value that is not a string and a value that is not an object all give nullopt,
// so callers can pass a response or a view's extra data unchecked.
std::optional<std::string> stringAt(const plat::Value& object, const char* key) {
    if (object.is_object() && object.contains(key) && object[key].is_string())
        return object[key].get<std::string>();
    return std::nullopt;
}

} // namespace

// The impression's constructor is private, which make_shared cannot call. This friend has a public
// one, so initWithResponse can use make_shared.
struct RZImpressionMaker : RZImpression {};

void RZImpression::setViewFactory(ViewFactory factory) {
    std::lock_guard lock(hooksMutex);
    factorySlot() = std::move(factory);
}

void RZImpression::setURLChecker(std::function<bool(const std::string&)> checker) {
    std::lock_guard lock(hooksMutex);
    checkerSlot() = std::move(checker);
}

long RZImpression::liveCount() {
    return live.load();
}

std::shared_ptr<RZImpression> RZImpression::initWithResponse(const plat::Value& response, int type, Str location,
                                                             std::weak_ptr<RZImpressionDelegate> delegate,
                                                             unsigned long statusBarBehavior) {
    // Only the exact string "native" selects the native format; a missing or different "type"
    // means web.
    const bool native = stringAt(response, "type") == std::optional<std::string>("native");
    // Refused before the object exists, so the live count is not touched.
    if (native && type != 2 && !(response.is_object() && response.contains("link")))
        return nullptr;
    std::shared_ptr<RZImpression> impression = std::make_shared<RZImpressionMaker>();
    ++live;
    impression->statusBarBehavior_ = statusBarBehavior;
    impression->delegate_ = std::move(delegate);
    impression->type_ = type;
    impression->format_ = native ? RZImpressionFormatNative : RZImpressionFormatWeb;
    impression->location_ = std::move(location);
    // Kept as an object even when the response is not one, because later code calls contains() on
    // it without checking.
    impression->responseContext_ = response.is_object() ? response : plat::Value::object();
    impression->responseDate_ = plat::Clock::wallTime();
    if (response.is_object() && response.contains("show_loading"))
        impression->showLoading = truthy(response["show_loading"]);
    // Comes last because the prefetch reads the format, type and response set above.
    impression->downloadAssets();
    return impression;
}

RZImpression::~RZImpression() {
    --live;
    std::shared_ptr<RZViewProtocol> view;
    {
        std::lock_guard lock(mutex_);
        // Moved out so the lock is released before the view goes. On the main thread the local
        // pointer drops it as the destructor ends; elsewhere the queued block takes it over and
        // leaves the local empty.
        view = std::move(view_);
    }
    if (!view)
        return;
    // The view is let go on the main thread, where it lives; its callbacks hold the impression
    // weakly and reach nobody now.
    if (!plat::RunLoop::isMainThread())
        plat::DispatchQueue::main().async([view = std::move(view)]() mutable { view.reset(); });
}

// The queued blocks capture copies of the response data, not the impression, so they can still run
// after it is gone.
void RZImpression::downloadAssets() {
    if (format_ == RZImpressionFormatWeb) {
        plat::DispatchQueue::main().async([response = responseContext_] { RZWebVideoView::prefetchAssets(response); });
    } else if (interstitialKind(type_) && responseContext_.contains("assets")) {
        // The images are warmed in the image cache before the ad is shown; the asset source
        // lives on the main thread.
        plat::DispatchQueue::main().async(
            [assets = responseContext_["assets"]] { RZNativeInterstitialView::prefetchAssets(assets); });
    }
    // Native more apps and in-play ads load their images when their view is made.
}

void RZImpression::createView() {
    // The strong self keeps the impression alive until a queued block has run. shared_from_this
    // needs an existing shared owner, which initWithResponse provides.
    RZThreadingHelper::executeBlockOnMainThread([self = shared_from_this()] { self->createViewInternal(); });
}

// Runs on the main thread. The view is wired before it is prepared, so an event raised during
// preparation already reaches the owner, and the reward is read last because preparation may
// supply it.
void RZImpression::createViewInternal() {
    const bool video = stringAt(responseContext_, "media-type") == std::optional<std::string>("video");
    // Fallback size for when the presentation host has no window.
    plat::Rect frame(0, 0, 1024, 768);
    if (auto window = RZPresentationHost::shared().window())
        frame = window->frame();
    ViewFactory factory;
    {
        std::lock_guard lock(hooksMutex);
        factory = factorySlot();
    }
    std::shared_ptr<RZViewProtocol> made =
        factory ? factory(format_, type_, frame, statusBarBehavior_) : defaultView(format_, type_, frame, statusBarBehavior_);
    // With the default factory an in-play ad ends here: no view is stored and the reward stays
    // null.
    if (!made)
        return;
    {
        // The lock covers the store alone. mutex_ is not recursive, so holding it through wiring
        // or preparation would deadlock a callback that asks for view() or location().
        std::lock_guard lock(mutex_);
        view_ = made;
    }
    wire(*made);
    if (video || format_ == RZImpressionFormatWeb) {
        // The impression owns the view and the view owns this callback; a strong capture would
        // close a cycle and neither would be freed.
        std::weak_ptr<RZImpression> weak = weak_from_this();
        made->setPlaybackCompletedCallback([weak] {
            auto self = weak.lock();
            auto owner = self ? self->delegate() : nullptr;
            if (owner)
                owner->playbackCompleted(self);
        });
    }
    const plat::Value extra = made->prepareWithResponse(responseContext_);
    // A "play another" show asks for no confirmation step before the view exists (the cached
    // impression's view is made at show time): the made view learns it here.
    if (isPlayAnotherVideo_.load())
        made->setVideoConfirmationEnabled(false);
    // Held until the end, so a reader on another thread does not catch the default 0 before the
    // real amount replaces it.
    std::lock_guard lock(mutex_);
    // These two kinds start from 0 and "none". The response's numeric "reward" wins over the
    // view's "rewardAmount": 5 and 10 give 5, while the string "5" and 10 give 10.
    if (type_ == 3 || type_ == 5) {
        rewardAmount_ = 0;
        rewardCurrency_ = "none";
        if (responseContext_.contains("reward") && responseContext_["reward"].is_number())
            rewardAmount_ = responseContext_["reward"];
        else if (extra.is_object() && extra.contains("rewardAmount") && extra["rewardAmount"].is_number())
            rewardAmount_ = extra["rewardAmount"];
    }
    // Runs for every kind, so a kind outside the two above can have a currency while its amount
    // stays null.
    if (auto currency = stringAt(responseContext_, "currency-name"))
        rewardCurrency_ = currency;
    else if (auto fromView = stringAt(extra, "rewardCurrency"))
        rewardCurrency_ = fromView;
}

void RZImpression::wire(RZViewProtocol& view) {
    std::weak_ptr<RZImpression> weak = weak_from_this();
    // Locks both weak pointers for the length of one callback. If the impression is gone the
    // delegate is null too, so testing the delegate covers both.
    auto owner = [weak]() -> std::pair<std::shared_ptr<RZImpression>, std::shared_ptr<RZImpressionDelegate>> {
        auto self = weak.lock();
        return {self, self ? self->delegate() : nullptr};
    };
    view.setReadyToDisplayCallback([owner](const plat::Value& extra) {
        auto [self, to] = owner();
        if (to)
            to->impressionReadyToBeDisplayed(self, extra);
    });
    view.setDisplayCallback([owner](const plat::Value& extra) {
        auto [self, to] = owner();
        if (to)
            to->impressionDisplayed(self, extra);
    });
    view.setClickCallback([owner](const RZHClick& click) {
        auto [self, to] = owner();
        // False tells the view that nobody took the tap.
        if (!self || !to)
            return false;
        RZHClick resolved = click;
        self->resolveClick(resolved);
        return to->impressionClickTriggered(self, std::move(resolved));
    });
    view.setCloseCallback([owner] {
        auto [self, to] = owner();
        if (to)
            to->impressionCloseTriggered(self);
    });
    view.setFailCallback([owner](const RZHError& error) {
        auto [self, to] = owner();
        if (!self)
            return;
        // Set before the owner is told, and even when there is no owner, so the owner already sees
        // the flag inside its callback.
        self->didFail = true;
        if (to)
            to->impressionFailedToInitialize(self, error);
    });
}

// Settles the target in steps: the click's own URL, else the response's "link", then a deep link
// that can be opened replaces either. With none of these the URL stays empty.
void RZImpression::resolveClick(RZHClick& click) const {
    std::optional<std::string> url = click.url;
    if (!url)
        url = stringAt(responseContext_, "link");
    // Can only switch the flag on; a false "extLink" leaves a flag the click already carries.
    if (responseContext_.contains("extLink") && truthy(responseContext_["extLink"]))
        click.shouldOpenInSafari = true;
    bool deep = false;
    if (!click.shouldOpenInSafari) {
        // The response's deep link is tried first. If it cannot be opened but the one in the
        // click's data can, the second is used; if neither can, the URL found above stands.
        for (const auto& candidate : {stringAt(responseContext_, "deep-link"), stringAt(click.moreData, "deep-link")}) {
            if (candidate && canOpenURL(*candidate)) {
                url = candidate;
                deep = true;
                break;
            }
        }
    }
    click.url = url;
    click.deepLinkActive = deep;
}

bool RZImpression::canDisplay() {
    auto v = view();
    return v && v->canDisplay();
}

RZImpression::Str RZImpression::adId() const {
    return stringAt(responseContext_, "ad_id");
}

void RZImpression::setIsPlayAnotherVideo(bool on) {
    // The flag is stored before the view is looked up, while createViewInternal stores the view
    // before reading the flag. When the two overlap, at least one side sees the other's write and
    // turns confirmation off. Passing false only clears the flag and leaves an existing view as it
    // is.
    isPlayAnotherVideo_ = on;
    if (on) {
        if (auto v = view())
            v->setVideoConfirmationEnabled(false);
    }
    RZLogVerbose("toggling video controls back off after timeout %i", on ? 1 : 0);
}

std::shared_ptr<RZViewProtocol> RZImpression::view() {
    // Returns a shared copy, so the caller's view outlives the lock and a later release by the
    // impression.
    std::lock_guard lock(mutex_);
    return view_;
}

RZImpression::Str RZImpression::location() const {
    std::lock_guard lock(mutex_);
    return location_;
}

void RZImpression::setLocation(Str location) {
    std::lock_guard lock(mutex_);
    location_ = std::move(location);
}

plat::Value RZImpression::rewardAmount() const {
    std::lock_guard lock(mutex_);
    return rewardAmount_;
}

RZImpression::Str RZImpression::rewardCurrency() const {
    std::lock_guard lock(mutex_);
    return rewardCurrency_;
}

} // namespace ads
