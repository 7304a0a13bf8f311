/*
 * Presents ads over a dimming background and takes them down again, with a loading overlay kept
 * apart from both. A display call checks the host's visible flag, the view and the root, settles
 * the layout through rotateImpression, then starts the entry transition and attaches the view. The
 * dismiss calls clear the flag at once and leave the rest to the exit animation's stop callback,
 * which destroys the view and tells the host. Only the overlay pointer is guarded by the mutex.
 */
#include "ads/view/RZDefaultViewController.h"

#include <algorithm>

#include "ads/view/RZAnimationDidStopDelegate.h"
#include "ads/view/RZAnimationManager.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "platform/ui/Layer.h"
#include "platform/ui/ViewController.h"

namespace ads {
namespace {

std::unique_ptr<RZDefaultViewController>& instance() {
    static std::unique_ptr<RZDefaultViewController> presenter;
    return presenter;
}

// Impressions whose exit animation runs: kept alive until it stops, so the view is destroyed
// even when the client lets go of the impression meanwhile.
std::vector<std::shared_ptr<RZImpressionProtocol>>& dismissing() {
    static std::vector<std::shared_ptr<RZImpressionProtocol>> list;
    return list;
}

} // namespace

// Built on first use and again after a purge, so a reference kept across purgeSharedInstance
// dangles.
RZDefaultViewController& RZDefaultViewController::shared() {
    auto& p = instance();
    if (!p)
        p = std::make_unique<RZDefaultViewController>();
    return *p;
}

// Emptying the list also lets go of impressions still animating out. If nothing else owns one, its
// stop callback finds the weak pointer expired, skips the destroy and only tells the host.
void RZDefaultViewController::purgeSharedInstance() {
    instance().reset();
    dismissing().clear();
}

RZDefaultViewController::RZDefaultViewController() {
    backgroundView_ = RZDefaultBackgroundView::create();
    backgroundView_->setHidden(true);
    reversedBackgroundView_ = RZDefaultBackgroundView::create();
    reversedBackgroundView_->setGradientReversed(true);
    reversedBackgroundView_->setAlpha(0);
    reversedBackgroundView_->setHidden(true);
}

// The response may give the type as a number or as text. atoi turns "4" into 4 and "abc" into 0,
// and 0 counts as not given, so a missing key and unreadable text both end in the fallback.
int RZDefaultViewController::animationType(const plat::Value& context, int fallback) {
    int type = 0;
    if (context.is_object()) {
        auto it = context.find("animation");
        if (it != context.end()) {
            if (it->is_number())
                type = it->get<int>();
            else if (it->is_string())
                type = std::atoi(it->get<std::string>().c_str());
        }
    }
    return type == 0 ? fallback : type;
}

// May return null, so callers check the result before they attach or measure anything.
std::shared_ptr<plat::ui::View>
RZDefaultViewController::rorizivivaRootView(const RZImpressionProtocol& impression) const {
    if (plat::ui::ViewController* controller = impression.presentingViewController())
        return controller->view();
    return RZPresentationHost::shared().window();
}

bool RZDefaultViewController::displayInterstitial(RZImpressionProtocol& impression) {
    RZPresentationHost& host = RZPresentationHost::shared();
    if (host.isViewVisible())
        return false;
    auto view = impression.view();
    if (!view)
        return false;
    const int orientation = host.orientation();
    const unsigned mask = view->supportedOrientations();
    // The mask must hold a known orientation and also the host's current one. Of the refusals
    // here, this one alone is reported through failCallback; the others just return false.
    if (!(mask & RZAllOrientationsMask) ||
        !(mask & RZPresentationHost::orientationMaskForUIInterfaceOrientation(orientation))) {
        if (view->failCallback)
            view->failCallback(
                RZHError::errorWithCBLoadError(RZLoadErrorWrongOrientation, kDisplayInterstitialLocation));
        return false;
    }
    auto root = rorizivivaRootView(impression);
    if (!root)
        return false;
    host.setViewIsVisible(true);
    rotateImpression(impression, orientation, false);

    const plat::Rect rb = root->bounds();
    backgroundView_->layer().setZPosition(kBackgroundDepth);
    backgroundView_->setHidden(false);
    // The origin stays and both sides double: a 320 by 480 root gives 640 by 960, which still
    // covers the root when its sides swap to 480 by 320.
    backgroundView_->setFrame(plat::Rect(rb.origin, {rb.width() * 2, rb.height() * 2}));
    const plat::Value& context = impression.responseContext();
    if (context.is_object() && context.contains("blur-background")) {
        const plat::Value& blur = context["blur-background"];
        // A boolean is taken as it is, a number asks for blur unless it is 0, and any other type,
        // such as the text "1", means no blur.
        backgroundView_->showBlur(blur.is_boolean() ? blur.get<bool>()
                                                    : blur.is_number() && blur.get<double>() != 0);
    }
    // Held weakly, so the pending callback does not itself keep the background alive. The raised
    // depth is dropped to 0 once the entry is over.
    std::weak_ptr<RZDefaultBackgroundView> background = backgroundView_;
    backgroundView_->animateIn([background] {
        if (auto b = background.lock())
            b->layer().setZPosition(0);
    });
    // Added before the ad view: when both depths are back at 0, the order of the subviews is what
    // keeps the ad on top.
    root->addSubview(backgroundView_);
    host.willDisplayView();

    plat::ui::View& adView = view->adView();
    std::weak_ptr<plat::ui::View> weakView = adView.weak_from_this();
    adView.layer().setZPosition(kViewDepth);
    RZAnimationManager::transitionInWithAnimationType(
        animationType(context, 1), adView.layer(), kDuration, [weakView](plat::ui::LayerAnimation& a) {
            RZAnimationDidStopDelegate::install(
                a, RZAnimationDidStopDelegate::animationDidStopDelegateWithCallback(
                       [weakView](const auto&, bool) {
                           if (auto v = weakView.lock())
                               v->layer().setZPosition(0);
                       }));
        });
    root->addSubview(adView.shared_from_this());
    if (auto* playback = dynamic_cast<RZInterstitialPlayback*>(view.get()))
        playback->startPlayback();
    return true;
}

// Unlike an interstitial, this gets no orientation check, no background and no raised depth, and
// its fallback animation is 3 rather than 1.
bool RZDefaultViewController::displayMoreApps(RZImpressionProtocol& impression) {
    RZPresentationHost& host = RZPresentationHost::shared();
    if (host.isViewVisible())
        return false;
    auto view = impression.view();
    auto root = rorizivivaRootView(impression);
    if (!view || !root)
        return false;
    plat::ui::View& adView = view->adView();
    adView.setBackgroundColor(plat::Color::rgba(0.19921875, 0.19921875, 0.19921875, 1));
    adView.setOpaque(true);
    rotateImpression(impression, host.orientation(), false);
    host.setViewIsVisible(true);
    host.willDisplayView();
    RZAnimationManager::transitionInWithAnimationType(animationType(impression.responseContext(), 3),
                                                      adView.layer());
    root->addSubview(adView.shared_from_this());
    return true;
}

void RZDefaultViewController::dismiss(const std::shared_ptr<RZImpressionProtocol>& impression,
                                      int fallbackType) {
    auto view = impression->view();
    const int type = animationType(impression->responseContext(), fallbackType);
    // Must come before the transition, because the stop callback destroys the view only if the
    // state is still Dismissing.
    impression->setState(RZImpressionProtocol::Dismissing);
    if (!view) {
        RZPresentationHost::shared().didDismissView();
        return;
    }
    plat::ui::View& adView = view->adView();
    adView.layer().setZPosition(kViewDepth);
    // This list holds the owning reference while the animation runs; the callback has only a weak
    // one and removes the entry itself when it fires.
    dismissing().push_back(impression);
    std::weak_ptr<RZImpressionProtocol> weak = impression;
    RZAnimationManager::transitionOutWithAnimationType(
        type, adView.layer(), kDuration, [weak](plat::ui::LayerAnimation& a) {
            RZAnimationDidStopDelegate::install(
                a,
                RZAnimationDidStopDelegate::animationDidStopDelegateWithCallback([weak](const auto&, bool) {
                    if (auto imp = weak.lock()) {
                        // The local imp keeps the impression alive after its entry is erased, so
                        // the state and view below can still be used.
                        std::erase(dismissing(), imp);
                        if (imp->state() == RZImpressionProtocol::Dismissing) {
                            imp->setState(RZImpressionProtocol::Dismissed);
                            if (auto v = imp->view())
                                v->destroy();
                        }
                    }
                    // Outside the lock check, so the host is told that the view went away even if
                    // the impression is already gone.
                    RZPresentationHost::shared().didDismissView();
                }));
        });
}

void RZDefaultViewController::dismissInterstitial(const std::shared_ptr<RZImpressionProtocol>& impression,
                                                  bool didClose) {
    if (!impression)
        return;
    RZPresentationHost& host = RZPresentationHost::shared();
    // Cleared before the exit animation starts, so a display call made while this ad is still
    // leaving is not refused for it.
    host.setViewIsVisible(false);
    if (auto view = impression->view())
        view->setOrientation(host.orientation());
    if (didClose || !RZDefaultBackgroundView::supportsBlur()) {
        std::weak_ptr<RZDefaultBackgroundView> background = backgroundView_;
        backgroundView_->animateOut([background] {
            if (auto b = background.lock())
                b->layer().setZPosition(0);
        });
    }
    dismiss(impression, 1);
}

void RZDefaultViewController::dismissMoreApps(const std::shared_ptr<RZImpressionProtocol>& impression) {
    if (!impression)
        return;
    RZPresentationHost::shared().setViewIsVisible(false);
    dismiss(impression, 3);
}

// The overlay is refitted first, whatever becomes of the ad view after that. The unnamed flag has
// no effect: the new frame and orientation are set directly.
void RZDefaultViewController::rotateImpression(RZImpressionProtocol& impression, int toOrientation, bool) {
    rotateLoadingView();
    auto view = impression.view();
    // Orientation n is tested as bit n, so 3 needs the mask bit of value 8. The clamp keeps the
    // shift within 0 to 31, since shifting a 32-bit value further, or by a negative count, is
    // undefined.
    if (!view || !(view->supportedOrientations() & (1u << std::clamp(toOrientation, 0, 31))))
        return;
    if (impression.presentingViewController() && impression.type() == RZImpressionProtocol::MoreApps)
        return;
    auto root = rorizivivaRootView(impression);
    if (!root)
        return;
    const plat::Rect rb = root->bounds();
    backgroundView_->setFrame(plat::Rect(rb.origin, {rb.width() * 2, rb.height() * 2}));
    if (view->shouldAdjustFrameForStatusBar())
        view->adView().setFrame(adjustFrameForStatusBar(rb));
    view->setOrientation(toOrientation);
    view->adView().setNeedsLayout();
}

// Moves the top edge down and keeps the bottom where it was: with a bar of 20, a 320 by 480
// rectangle at 0,0 becomes 320 by 460 at 0,20.
plat::Rect RZDefaultViewController::adjustFrameForStatusBar(const plat::Rect& rect) const {
    RZPresentationHost& host = RZPresentationHost::shared();
    if (host.statusBarBehavior() != 2)
        return rect;
    const double h = host.statusBarHeight();
    return plat::Rect(rect.minX(), rect.minY() + h, rect.width(), rect.height() - h);
}

void RZDefaultViewController::displayLoadingViewInViewController(plat::ui::ViewController* controller) {
    std::shared_ptr<RZLoadingView> view;
    {
        // The test and the store share one lock, so a second call finds the overlay and returns
        // without adding another. The pointer must be stored before rotateLoadingView, which reads
        // it back to size the view.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (loadingView_)
            return;
        view = std::make_shared<RZLoadingView>(plat::Rect());
        view->viewController = controller;
        loadingView_ = view;
    }
    std::shared_ptr<plat::ui::View> container =
        controller ? controller->view() : RZPresentationHost::shared().window();
    rotateLoadingView();
    view->layer().setZPosition(kLoadingDepth);
    auto fade = std::make_shared<plat::ui::BasicAnimation>("opacity");
    fade->fromValue = 0.0;
    fade->toValue = 1.0;
    fade->duration = kDuration;
    // Together with the forwards fill mode, this keeps the final opacity of 1 applied after the
    // fade ends.
    fade->removedOnCompletion = false;
    fade->fillMode = plat::ui::LayerAnimation::FillMode::Forwards;
    RZPresentationHost::shared().willDisplayView();
    if (container)
        container->addSubview(view);
    view->layer().addAnimation(fade, "opacity");
}

void RZDefaultViewController::rotateLoadingView() {
    auto view = loadingView();
    if (!view)
        return;
    std::shared_ptr<plat::ui::View> container =
        view->viewController ? view->viewController->view() : RZPresentationHost::shared().window();
    if (container)
        view->setFrame(container->bounds());
}

void RZDefaultViewController::dismissLoadingView() {
    std::shared_ptr<RZLoadingView> view;
    {
        // Moving the pointer out under the lock means that of two concurrent callers only one gets
        // the overlay, so it is removed and reported to the host once.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        view = std::move(loadingView_);
        loadingView_.reset();
    }
    if (!view)
        return;
    // The lambda owns a reference, so the overlay lives until the main queue has run it.
    auto remove = [view] {
        view->removeFromSuperview();
        RZPresentationHost::shared().didDismissView();
    };
    if (plat::RunLoop::isMainThread())
        remove();
    else
        plat::DispatchQueue::main().async(remove);
}

// Returns an owning copy, so the overlay stays valid for the caller even if another thread
// dismisses it meanwhile.
std::shared_ptr<RZLoadingView> RZDefaultViewController::loadingView() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return loadingView_;
}

namespace {
// Both alpha changes sit in one animation block and so fade together. Without a view, only the
// background fades.
void fadeTo(RZImpressionProtocol& impression, RZDefaultBackgroundView& background, double alpha) {
    auto view = impression.view();
    plat::ui::View::beginAnimations("RZFadeImpression");
    plat::ui::View::setAnimationDuration(RZDefaultViewController::kDuration);
    if (view)
        view->adView().setAlpha(alpha);
    background.setAlpha(alpha);
    plat::ui::View::commitAnimations();
}
} // namespace

void RZDefaultViewController::showImpression(RZImpressionProtocol& impression) {
    fadeTo(impression, *backgroundView_, 1);
}

// Changes alpha only: the view stays attached and the host's visible flag stays set, so no other
// ad can be displayed until this one is dismissed.
void RZDefaultViewController::hideImpression(RZImpressionProtocol& impression) {
    fadeTo(impression, *backgroundView_, 0);
}

void RZDefaultViewController::pauseImpression(RZImpressionProtocol& impression) {
    if (impression.type() == RZImpressionProtocol::RewardedVideo)
        if (auto view = impression.view())
            view->pause();
}

void RZDefaultViewController::resumeImpression(RZImpressionProtocol& impression) {
    if (auto view = impression.view())
        view->play();
}

} // namespace ads
