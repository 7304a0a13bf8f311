/*
 * Slides a bordered panel in and out by moving its centre between the middle of the view and a
 * spot one full view size beyond the chosen edge. Clipping hides the panel while it is outside.
 * Show and hide set the final centre at once and add an animation for the visible movement, and
 * layout puts the panel back outside whenever the view is hidden.
 */
#include "ads/view/RZToasterView.h"

#include "ads/view/RZAnimationDidStopDelegate.h"

namespace ads {

RZToasterView::RZToasterView(const plat::Rect& frame, int position) : View(frame), position_(position) {
    // The panel starts with an empty frame and gets its size from `layoutSubviews`.
    borderedInsideView = std::make_shared<RZBorderedInsideView>(plat::Rect());
    borderedInsideView->setBorderColor(plat::Color::white());
    borderedInsideView->setBorderWidth(1.0);
    borderedInsideView->setOpaque(false);
    borderedInsideView->setBackgroundColor(plat::Color::rgba(1, 1, 1, 0.8));
    addSubview(borderedInsideView);
    setClipsToBounds(true);
}

plat::Point RZToasterView::boundsCenter() const {
    return {bounds().width() / 2, bounds().height() / 2};
}

// For a 320 by 50 view at `Bottom`, the shown centre is (160, 25) and the hidden one (160, 75), so
// the panel's top edge lies exactly on the view's lower edge. Unknown positions count as `Bottom`,
// as they do in the border choice.
plat::Point RZToasterView::hiddenCenter() const {
    const plat::Point c = boundsCenter();
    const double w = bounds().width(), h = bounds().height();
    switch (position_) {
    case Top:
        return {c.x, c.y - h};
    case Right:
        return {c.x + w, c.y};
    case Left:
        return {c.x - w, c.y};
    default:
        return {c.x, c.y + h};
    }
}

void RZToasterView::layoutSubviews() {
    // The border goes on the side opposite the edge the panel comes from, the one that leads as it
    // slides in.
    const int8_t mask = position_ == Top     ? RZBorderedInsideView::Bottom
                        : position_ == Right ? RZBorderedInsideView::Left
                        : position_ == Left  ? RZBorderedInsideView::Right
                                             : RZBorderedInsideView::Top;
    borderedInsideView->setBorderMask(mask);
    borderedInsideView->setFrame(bounds());
    // Setting the frame has just centred the panel, so a hidden view must move it out again for
    // the next show.
    if (isHidden())
        borderedInsideView->setCenter(hiddenCenter());
}

namespace {
std::shared_ptr<plat::ui::BasicAnimation> slide(plat::Point from, plat::Point to) {
    auto a = std::make_shared<plat::ui::BasicAnimation>("position");
    a->fromValue = from;
    a->toValue = to;
    a->duration = RZToasterView::kDuration;
    a->timingFunction = plat::ui::TimingFunction::easeInEaseOut();
    a->fillMode = plat::ui::LayerAnimation::FillMode::Forwards;
    return a;
}
} // namespace

void RZToasterView::showAnimated(bool animated) {
    if (animated)
        borderedInsideView->layer().addAnimation(slide(hiddenCenter(), boundsCenter()), "position");
    setHidden(false);
    borderedInsideView->setCenter(boundsCenter());
}

void RZToasterView::hideAnimated(bool animated) {
    if (animated) {
        auto a = slide(boundsCenter(), hiddenCenter());
        // The weak pointer lets the view be destroyed during the slide. It can only be locked if
        // the view is owned by a `shared_ptr`.
        std::weak_ptr<View> weak = weak_from_this();
        RZAnimationDidStopDelegate::install(
            *a, RZAnimationDidStopDelegate::animationDidStopDelegateWithCallback([weak](const auto&, bool) {
                if (auto self = weak.lock())
                    self->setHidden(true);
            }));
        borderedInsideView->layer().addAnimation(a, "position");
    } else {
        setHidden(true);
    }
    // The centre moves at once in both cases, but an animated hide leaves the view unhidden until
    // the animation stops, so the slide can be seen.
    borderedInsideView->setCenter(hiddenCenter());
}

} // namespace ads
