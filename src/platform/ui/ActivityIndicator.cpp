/*
 * Draws a ring of fading spokes whose position comes from the clock, not from a counter.
 * startAnimating() records the start time and shows the view, draw() asks currentStep() for the
 * lead spoke, and stopAnimating() hides the ring or leaves it still and evenly dim. All of them
 * depend on animating_.
 */
#include "platform/ui/ActivityIndicator.h"

#include <cmath>

#include "platform/Clock.h"
#include "platform/gfx/Canvas.h"

namespace plat::ui {
namespace {
double sideOf(ActivityIndicatorStyle style) {
    return style == ActivityIndicatorStyle::WhiteLarge ? 37 : 20;
}
} // namespace

ActivityIndicator::ActivityIndicator(ActivityIndicatorStyle style)
    : View(Rect(0, 0, sideOf(style), sideOf(style))), style_(style) {
    setUserInteractionEnabled(false);
    setOpaque(false);
    setHidden(true);
}

void ActivityIndicator::startAnimating() {
    // A repeated call must not reset startedAt_, or the lead would jump back to spoke 0.
    if (animating_)
        return;
    animating_ = true;
    startedAt_ = Clock::now();
    setHidden(false);
    setNeedsDisplay();
}

void ActivityIndicator::stopAnimating() {
    if (!animating_)
        return;
    animating_ = false;
    if (hidesWhenStopped_)
        setHidden(true);
    setNeedsDisplay();
}

void ActivityIndicator::setHidesWhenStopped(bool hides) {
    hidesWhenStopped_ = hides;
    // While spinning, the setting is only stored; stopAnimating() applies it.
    if (!animating_)
        setHidden(hides);
}

int ActivityIndicator::currentStep() const {
    if (!animating_)
        return 0;
    // 1.3 s after the start gives floor(15.6) = 15, and 15 % 12 = 3, so spoke 3 leads.
    return static_cast<int>(std::floor((Clock::now() - startedAt_) * kStepsPerSecond)) % kSpokes;
}

Size ActivityIndicator::sizeThatFits(Size) const {
    return {sideOf(style_), sideOf(style_)};
}

void ActivityIndicator::draw(Canvas& canvas, const Rect& bounds) {
    View::draw(canvas, bounds);
    const Color base = style_ == ActivityIndicatorStyle::Gray ? Color::gray() : Color::white();
    const double side = std::min(bounds.width(), bounds.height());
    const double length = side * 0.28, width = side * 0.09, inner = side * 0.2;
    const AffineTransform view = canvas.transform();
    const int step = currentStep();
    for (int i = 0; i < kSpokes; ++i) {
        // The lead spoke is opaque; the ones behind it fade.
        const int age = (step - i + kSpokes) % kSpokes;
        Color c = base;
        // At step 3, spoke 1 has age 2 and alpha of about 0.86; spoke 4 has age 11 and alpha 0.25.
        c.alpha = animating_ ? 1.0 - 0.75 * age / (kSpokes - 1) : 0.25;
        // The order matters: turn about the origin, move to the centre, then apply the view's own
        // transform. Turning after the move would swing the spokes round the origin.
        const AffineTransform spoke = AffineTransform::rotation(2 * M_PI * i / kSpokes)
                                          .concat(AffineTransform::translation(bounds.midX(), bounds.midY()))
                                          .concat(view);
        canvas.setTransform(spoke);
        canvas.fillRect(Rect(-width / 2, -inner - length, width, length), c);
    }
    canvas.setTransform(view);
}

} // namespace plat::ui
