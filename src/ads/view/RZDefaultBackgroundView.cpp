/*
 * Dims what lies behind an ad, either with a blurred subview or with a radial gradient drawn here;
 * useBlur() picks the way in draw() and in both fades. The blur way animates the subview's alpha,
 * the gradient way the opacity of this view's own layer. Views should come from create(), since
 * the constructor adds no blur subview.
 */
#include "ads/view/RZDefaultBackgroundView.h"

#include <cmath>
#include <cstdlib>

#include "ads/view/RZAnimationDidStopDelegate.h"
#include "ads/view/RZBlurView.h"
#include "platform/Device.h"
#include "platform/gfx/Canvas.h"
#include "platform/ui/Layer.h"

namespace ads {

std::shared_ptr<RZDefaultBackgroundView> RZDefaultBackgroundView::create(const plat::Rect& frame) {
    auto view = std::make_shared<RZDefaultBackgroundView>(frame);
    if (supportsBlur()) {
        view->blurredView = std::make_shared<RZBlurView>(view->bounds());
        view->blurredView->setAlpha(0); // shown by a fade-in that asks for blur
        view->addSubview(view->blurredView);
    }
    return view;
}

RZDefaultBackgroundView::RZDefaultBackgroundView(const plat::Rect& frame) : View(frame) {
    setOpaque(false);
    setBackgroundColor(plat::Color::clear());
}

bool RZDefaultBackgroundView::supportsBlur() {
    // strtod stops at the second dot, so "6.1.3" reads as 6.1 and is refused; text without a
    // number reads as 0 and is refused too.
    if (std::strtod(plat::Device::systemVersion().c_str(), nullptr) < 7.0)
        return false;
    // These models go without blur whatever their system version. The whole machine name must
    // match.
    static const char* const kWithout[] = {"iPhone4,1", "iPad2,1", "iPad2,2", "iPad2,3",
                                           "iPad2,4",   "iPad3,1", "iPad3,2", "iPad3,3"};
    const std::string machine = plat::Device::machine();
    for (const char* m : kWithout)
        if (machine == m)
            return false;
    return true;
}

void RZDefaultBackgroundView::showBlur(bool show) {
    // Without support or the subview the request is dropped and showBlur_ keeps its value.
    if (!supportsBlur() || !blurredView)
        return;
    blurredView->setHidden(!show);
    showBlur_ = show;
    setNeedsDisplay();
}

void RZDefaultBackgroundView::setGradientReversed(bool reversed) {
    gradientReversed_ = reversed;
    setNeedsDisplay();
}

std::pair<double, double> RZDefaultBackgroundView::gradientAlphas() const {
    // Centre first, then rim: normally the rim is darker (0.4 to 0.6), reversed the centre is (0.9
    // to 0.8).
    return gradientReversed_ ? std::pair{0.9f * 1.0, 0.8f * 1.0} : std::pair{0.4f * 1.0, 0.6f * 1.0};
}

void RZDefaultBackgroundView::layoutSubviews() {
    if (blurredView)
        blurredView->setFrame(bounds());
}

void RZDefaultBackgroundView::draw(plat::Canvas& canvas, const plat::Rect& b) {
    View::draw(canvas, b);
    // The blur subview brings its own tint, so the gradient is not added to it.
    if (useBlur())
        return;
    const double cx = b.width() / 2, cy = b.height() / 2;
    const auto [inner, outer] = gradientAlphas();
    // The radius is half the diagonal, so the outer colour falls exactly on the corners: for 320
    // by 480 it is about 288.
    canvas.fillRadialGradient({b.minX() + cx, b.minY() + cy}, std::sqrt(cx * cx + cy * cy),
                              {plat::Color::rgba(0, 0, 0, inner), plat::Color::rgba(0, 0, 0, outer)}, b);
}

void RZDefaultBackgroundView::animateIn(Completion completion) {
    // Done for both ways: the blur fade starts from 0, and under the gradient the subview stays
    // invisible.
    if (blurredView)
        blurredView->setAlpha(0);
    if (useBlur()) {
        View::beginAnimations("RZBackgroundIn");
        View::setAnimationDuration(kDuration);
        View::setAnimationDidStop([completion](const std::string&, bool finished, long) {
            // A blur fade that is cut short does not call completion, whereas the gradient way
            // below calls it whether or not the animation finished.
            if (finished && completion)
                completion();
        });
        blurredView->setAlpha(1);
        View::commitAnimations();
        return;
    }
    auto a = std::make_shared<plat::ui::BasicAnimation>("opacity");
    a->fromValue = 0.0;
    a->toValue = 1.0;
    a->duration = kDuration;
    // Together with the forwards fill this holds the end value on screen after the animation has
    // run.
    a->removedOnCompletion = false;
    a->fillMode = plat::ui::LayerAnimation::FillMode::Forwards;
    RZAnimationDidStopDelegate::install(
        *a, RZAnimationDidStopDelegate::animationDidStopDelegateWithCallback([completion](const auto&, bool) {
            if (completion)
                completion();
        }));
    layer().addAnimation(a, "opacity");
}

void RZDefaultBackgroundView::animateOut(Completion completion) {
    // Held weakly, so a pending fade does not keep the view alive; completion still runs if the
    // view has gone.
    std::weak_ptr<View> weak = weak_from_this();
    if (useBlur()) {
        // The fade starts from full blur, even if the fade-in had not got there.
        blurredView->setAlpha(1);
        View::beginAnimations("RZBackgroundOut");
        View::setAnimationDuration(kDuration);
        View::setAnimationDidStop([weak, completion](const std::string&, bool finished, long) {
            if (!finished)
                return;
            if (auto self = weak.lock())
                self->setHidden(true);
            if (completion)
                completion();
        });
        blurredView->setAlpha(0);
        View::commitAnimations();
        return;
    }
    auto a = std::make_shared<plat::ui::BasicAnimation>("opacity");
    a->fromValue = 1.0;
    a->toValue = 0.0;
    a->duration = kDuration;
    // The layer's own opacity is not changed, so without this the background could show again at
    // the end, before it is hidden.
    a->removedOnCompletion = false;
    a->fillMode = plat::ui::LayerAnimation::FillMode::Forwards;
    RZAnimationDidStopDelegate::install(*a, RZAnimationDidStopDelegate::animationDidStopDelegateWithCallback(
                                                [weak, completion](const auto&, bool) {
                                                    // The view is hidden before completion runs.
                                                    // animateIn() does not unhide it, so showing the
                                                    // same view again needs setHidden(false) from the
                                                    // caller.
                                                    if (auto self = weak.lock())
                                                        self->setHidden(true);
                                                    if (completion)
                                                        completion();
                                                }));
    layer().addAnimation(a, "opacity");
}

} // namespace ads
