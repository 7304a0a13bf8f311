/*
 * Animates diagonal stripes by moving one number, offset_, and working the geometry out afresh on
 * each draw. The timer that create starts calls step, which moves the offset and asks for a
 * redraw; draw then strokes the outline and fills what stripes returns. Stripes takes the left
 * edges from stripePositions and clips each parallelogram to the rounded inside.
 */
#include "ads/view/RZUnderfinedProgressBar.h"

#include "ads/view/RZRoundedClip.h"
#include "platform/RunLoop.h"
#include "platform/gfx/Canvas.h"

namespace ads {

std::shared_ptr<RZUnderfinedProgressBar> RZUnderfinedProgressBar::create(const plat::Rect& frame) {
    auto bar = std::make_shared<RZUnderfinedProgressBar>(frame);
    // The timer is set up here and not in the constructor because the weak pointer needs the
    // finished shared_ptr.
    std::weak_ptr<RZUnderfinedProgressBar> weak = bar;
    bar->timer_ = plat::Timer::scheduled(
        1.0 / 60, true,
        [weak](plat::Timer& t) {
            if (auto b = weak.lock())
                b->step();
            else
                t.invalidate(); // the bar is gone: so is its timer
        },
        &plat::RunLoop::main());
    return bar;
}

RZUnderfinedProgressBar::RZUnderfinedProgressBar(const plat::Rect& frame) : View(frame) {
    setBackgroundColor(plat::Color::clear());
    setOpaque(false);
}

RZUnderfinedProgressBar::~RZUnderfinedProgressBar() {
    // A bar built straight from the constructor has no timer.
    if (timer_)
        timer_->invalidate();
}

void RZUnderfinedProgressBar::step() {
    offset_ += 1;
    // For a height of 29, L is 20: the offset climbs to 20, and 21 wraps to -19, one full period
    // of 40 back, so the stripes do not jump.
    const double L = bounds().height() - 9;
    if (offset_ > L)
        offset_ -= 2 * L;
    setNeedsDisplay();
}

std::vector<double> RZUnderfinedProgressBar::stripePositions() const {
    const double w = bounds().width(), D = bounds().height() - 9;
    std::vector<double> xs;
    if (D <= 0)
        return xs;
    // Width 109, height 29 and offset 0 give edges -15.5, 24.5, 64.5 and 104.5.
    for (double e = offset_ - D; e < (w - 9) + D; e += 2 * D)
        xs.push_back(4.5 + e);
    return xs;
}

std::vector<std::vector<plat::Point>> RZUnderfinedProgressBar::stripes(const plat::Rect& b) const {
    std::vector<std::vector<plat::Point>> out;
    const double D = b.height() - 9;
    if (D <= 0 || b.width() <= 9)
        return out;
    const double x = b.minX(), y = b.minY();
    const auto inside = roundedRectOutline(plat::Rect(x + 4.5, y + 4.5, b.width() - 9, D), D / 2);
    for (double sx : stripePositions()) {
        const double ox = x + sx, oy = y + 4.5;
        auto stripe =
            clipConvexPolygon({{ox, oy + D}, {ox + D, oy + D}, {ox + 2 * D, oy}, {ox + D, oy}}, inside);
        if (!stripe.empty())
            out.push_back(std::move(stripe));
    }
    return out;
}

void RZUnderfinedProgressBar::draw(plat::Canvas& canvas, const plat::Rect& b) {
    View::draw(canvas, b);
    const double x = b.minX(), y = b.minY(), w = b.width(), h = b.height();
    const plat::Color white = plat::Color::white();
    canvas.strokeRoundedRect(plat::Rect(x + 1.5, y + 1.5, w - 3, h - 3), (h - 3) / 2, 3, white);
    for (const auto& stripe : stripes(b))
        canvas.fillConvexPolygon(stripe, white);
}

} // namespace ads
