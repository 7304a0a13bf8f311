/*
 * Scrolls by moving the origin of the view's bounds, whether a finger, the wheel or a call from
 * the program asks for it. The recognizer passes touches to beginTracking, track and endTracking
 * or cancelTracking, which may leave a motion behind; the wheel imitates a drag that ends when the
 * notches stop. A single repeating timer runs step for flings, page turns, spring-backs and
 * animated moves, and a new one replaces the old. Each change of offset sets the bounds, then
 * calls contentOffsetDidChange, then tells the delegate. Delegate calls may change the state or
 * release the view, so the order around them matters.
 */
#include "platform/ui/ScrollView.h"

#include <algorithm>
#include <cmath>

#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "platform/ui/GestureRecognizer.h"

namespace plat::ui {
namespace {

constexpr double kFrame = 1.0 / 60;
constexpr double kSettleDuration = 0.3;        // paging and spring-back
constexpr double kAnimateDuration = 0.3;       // animated setContentOffset
constexpr double kPagingVelocity = 250;        // points per second: a flick turns the page
constexpr double kFlingVelocity = 20;          // below this a lifted finger leaves the content still
constexpr double kStopVelocity = 10;           // deceleration ends below this
constexpr double kOverEdgeDeceleration = 0.96; // per millisecond, past an edge
constexpr double kVelocityWindow = 0.1;        // seconds of finger motion the fling speed is taken over
constexpr double kWheelBurstGap = 0.2;         // seconds between notches that still belong to one scroll

// Fast at first, slow at the end: halfway through the time, 1 - 0.5 cubed = 0.875 of the way is
// done.
double easeOut(double t) {
    t = std::clamp(t, 0.0, 1.0);
    const double u = 1 - t;
    return 1 - u * u * u;
}

} // namespace

// Watches every touch that begins in the scroll view or its subviews; begins (and so takes the
// touch from the view it landed on) once the finger has moved far enough along a scrollable axis.
class ScrollView::Pan : public GestureRecognizer {
public:
    explicit Pan(ScrollView& owner) : owner_(owner) {}

    void touchesBegan(const TouchSet& touches, const Event& event) override {
        // One finger scrolls; others that land while it is tracked are ignored.
        if (tracking_ || touches.empty())
            return;
        if (!owner_.scrollEnabled_) {
            setState(GestureState::Failed);
            return;
        }
        tracking_ = true;
        touchId_ = touches.front()->identifier();
        owner_.beginTracking(point(*touches.front()), event.timestamp());
    }

    void touchesMoved(const TouchSet& touches, const Event& event) override {
        Touch* t = mine(touches);
        if (!t)
            return;
        const Point p = point(*t);
        if (state() == GestureState::Possible) {
            // An axis that cannot scroll adds no distance, so a sideways drag over a view that
            // scrolls only up and down does not begin here.
            const double dx = owner_.canScrollX() ? p.x - owner_.touchStart_.x : 0;
            const double dy = owner_.canScrollY() ? p.y - owner_.touchStart_.y : 0;
            if (std::hypot(dx, dy) < kDragThreshold) {
                // dragging_ is still false, so track stores the sample and returns before it moves
                // the content.
                owner_.track(owner_.touchStart_, event.timestamp()); // sample only
                return;
            }
            setState(GestureState::Began);
            // The state is read back because the change to Began may not hold; going on regardless
            // would scroll without owning the touch.
            if (state() != GestureState::Began)
                return;
            // The drag starts from here, so the content does not jump by the threshold.
            owner_.touchStart_ = owner_.lastPoint_ = p;
            // track works from this pair: the offset at the start less the finger's way since
            // touchStart_.
            owner_.offsetAtStart_ = owner_.contentOffset();
            owner_.dragging_ = true;
            if (owner_.delegate_)
                owner_.delegate_->scrollViewWillBeginDragging(owner_);
        } else if (state() == GestureState::Began) {
            setState(GestureState::Changed);
        }
        if (state() == GestureState::Began || state() == GestureState::Changed)
            owner_.track(p, event.timestamp());
    }

    void touchesEnded(const TouchSet& touches, const Event& event) override {
        Touch* t = mine(touches);
        if (!t)
            return;
        tracking_ = false;
        const bool dragged = state() == GestureState::Began || state() == GestureState::Changed;
        if (dragged)
            owner_.track(point(*t), event.timestamp());
        // A touch that never became a drag fails, but endTracking still runs, since the tap may
        // have stopped a motion that has to be finished.
        setState(dragged ? GestureState::Ended : GestureState::Failed);
        owner_.endTracking(event.timestamp());
    }

    void touchesCancelled(const TouchSet& touches, const Event&) override {
        if (!mine(touches))
            return;
        tracking_ = false;
        setState(GestureState::Cancelled);
        // No speed is taken from a cancelled touch, so it cannot start a fling.
        owner_.cancelTracking();
    }

    void reset() override {
        GestureRecognizer::reset();
        tracking_ = false;
    }

private:
    // Finds the tracked finger by its identifier, as the set may hold others; null when no touch
    // is tracked, which makes the callers ignore the event.
    Touch* mine(const TouchSet& touches) const {
        if (!tracking_)
            return nullptr;
        for (Touch* t : touches)
            if (t->identifier() == touchId_)
                return t;
        return nullptr;
    }
    // In the superview's space, which does not move with the content.
    Point point(const Touch& t) const { return t.locationInView(owner_.superview()); }

    // A plain reference: the recognizer must not handle touches once the view is gone.
    ScrollView& owner_;
    bool tracking_ = false;
    long touchId_ = 0;
};

ScrollView::ScrollView(const Rect& frame) : View(frame) {
    setClipsToBounds(true);
    pan_ = std::make_shared<Pan>(*this);
    addGestureRecognizer(pan_);
}

ScrollView::~ScrollView() {
    // The timers capture weak pointers, so they do not keep the view alive; invalidating them here
    // spares the run loop a later call for nothing.
    stopMotion();
    if (wheelTimer_)
        wheelTimer_->invalidate();
}

// ---- offset and size -----------------------------------------------------------------------

void ScrollView::setContentSize(Size size) {
    contentSize_ = {std::max(0.0, size.width), std::max(0.0, size.height)};
    invalidate();
}

// Content 300 high in a view 200 high can scroll by 100. Content smaller than the view gives 0,
// never a negative limit, which clamped relies on.
Point ScrollView::maxContentOffset() const {
    return {std::max(0.0, contentSize_.width - bounds().width()),
            std::max(0.0, contentSize_.height - bounds().height())};
}

bool ScrollView::canScrollX() const {
    return contentSize_.width > bounds().width();
}

bool ScrollView::canScrollY() const {
    return contentSize_.height > bounds().height();
}

Point ScrollView::clamped(Point offset) const {
    const Point max = maxContentOffset();
    return {std::clamp(offset.x, 0.0, max.x), std::clamp(offset.y, 0.0, max.y)};
}

// Takes the offset as given, even outside the content. A running motion is dropped without its end
// callback, and an unchanged offset is not reported.
void ScrollView::setContentOffset(Point offset) {
    stopMotion();
    decelerating_ = false;
    if (offset == contentOffset())
        return;
    setBounds(Rect(offset, bounds().size));
    contentOffsetDidChange();
    if (delegate_)
        delegate_->scrollViewDidScroll(*this);
}

void ScrollView::setContentOffset(Point offset, bool animated) {
    // With no way to go there is nothing to animate, so no end of animation is reported either;
    // the plain setter still stops a running motion.
    if (!animated || offset == contentOffset()) {
        setContentOffset(offset);
        return;
    }
    decelerating_ = false;
    settleTo(offset, kAnimateDuration, Motion::Animate);
}

void ScrollView::scrollRectToVisible(const Rect& rect, bool animated) {
    const Point now = contentOffset();
    const Size size = bounds().size;
    // Moves as little as needed. With 100 points visible from offset 0, a rectangle from 150 to
    // 180 gives 80, its far edge just in view. One that starts before the offset, or is as large
    // as the view, is lined up at its near edge.
    auto axis = [](double offset, double visible, double lo, double hi) {
        if (hi - lo >= visible || lo < offset)
            return lo;
        if (hi > offset + visible)
            return hi - visible;
        return offset;
    };
    const Point target = clamped({axis(now.x, size.width, rect.minX(), rect.maxX()),
                                  axis(now.y, size.height, rect.minY(), rect.maxY())});
    setContentOffset(target, animated);
}

void ScrollView::setScrollEnabled(bool on) {
    scrollEnabled_ = on;
    // The touch under way ends as cancelled, which also brings the content back within its edges
    // or onto a page.
    if (!on && tracking_)
        cancelTracking();
}

void ScrollView::setDecelerationRate(double rate) {
    // The rate is the share of speed kept per millisecond. Below 1 a fling dies out: 0.998 leaves
    // about 13.5 percent after a second. At 1 it would not slow down at all.
    decelerationRate_ = std::clamp(rate, 0.5, 0.9999);
}

void ScrollView::setShowsHorizontalScrollIndicator(bool on) {
    showsHorizontal_ = on;
}

void ScrollView::setShowsVerticalScrollIndicator(bool on) {
    showsVertical_ = on;
}

// ---- the finger ----------------------------------------------------------------------------

void ScrollView::beginTracking(Point p, double time) {
    // Read before stopMotion clears motion_. An animated move is left out: a tap that stops it
    // does not finish it.
    interruptedMotion_ = motion_ == Motion::Decelerate || motion_ == Motion::Settle;
    stopMotion();
    decelerating_ = false;
    tracking_ = true;
    dragging_ = false;
    touchStart_ = lastPoint_ = p;
    // Also the offset from which pageTarget limits a flick to one page.
    offsetAtStart_ = contentOffset();
    sampleCount_ = 0;
    // The first sample goes in at once, so endTracking has at least one to read.
    samples_[sampleCount_++] = {time, p};
    lastTime_ = time;
}

void ScrollView::track(Point p, double time) {
    if (sampleCount_ == static_cast<int>(std::size(samples_))) {
        // When the buffer is full the oldest sample makes room, since only the latest moments
        // count for the speed.
        std::move(samples_ + 1, samples_ + sampleCount_, samples_);
        --sampleCount_;
    }
    samples_[sampleCount_++] = {time, p};
    lastPoint_ = p;
    lastTime_ = time;
    if (!dragging_)
        return;
    const Point max = maxContentOffset();
    // Works from the start of the drag, not from the last step, so rounding does not add up and a
    // finger that returns brings the content back with it. Past an edge the content follows at
    // half the distance: from offset 10, a finger moving 50 down wants -40 and gets -20, or 0
    // without bouncing.
    auto axis = [&](bool scrolls, double start, double delta, double limit) {
        if (!scrolls)
            return start;
        const double wanted = start - delta;
        if (wanted < 0)
            return bounces_ ? wanted / 2 : 0.0;
        if (wanted > limit)
            return bounces_ ? limit + (wanted - limit) / 2 : limit;
        return wanted;
    };
    const Point next{axis(canScrollX(), offsetAtStart_.x, p.x - touchStart_.x, max.x),
                     axis(canScrollY(), offsetAtStart_.y, p.y - touchStart_.y, max.y)};
    if (next == contentOffset())
        return;
    setBounds(Rect(next, bounds().size));
    contentOffsetDidChange();
    if (delegate_)
        delegate_->scrollViewDidScroll(*this);
}

void ScrollView::endTracking(double time) {
    tracking_ = false;
    // The content's velocity: the finger's over the last moments, reversed.
    Point velocity;
    const Sample& last = samples_[sampleCount_ - 1];
    if (time - last.time <= kVelocityWindow) {
        int first = sampleCount_ - 1;
        // Walks back over the samples of the last 0.1 seconds. A finger that rested longer before
        // it lifted leaves only the final sample, so dt is 0 and there is no fling.
        while (first > 0 && last.time - samples_[first - 1].time <= kVelocityWindow)
            --first;
        const double dt = last.time - samples_[first].time;
        // Also guards the division. A finger that moves up 15 points in 0.05 seconds gives the
        // content +300 points per second, enough to turn a page.
        if (dt > 1e-4)
            velocity = {-(last.point.x - samples_[first].point.x) / dt,
                        -(last.point.y - samples_[first].point.y) / dt};
    }
    // Speed along a fixed axis must not count towards the fling threshold below.
    if (!canScrollX())
        velocity.x = 0;
    if (!canScrollY())
        velocity.y = 0;
    const Point offset = contentOffset();

    if (!dragging_) {
        // A tap. If it stopped a fling, the content still has to come to rest properly.
        if (interruptedMotion_) {
            interruptedMotion_ = false;
            const Point target = pagingEnabled_ ? pageTarget({}) : clamped(offset);
            if (!(target == offset)) {
                decelerating_ = true;
                settleTo(target, kSettleDuration, Motion::Settle);
            } else if (delegate_) {
                // The content already rests in place, so no step will follow to report the end of
                // the stopped motion.
                delegate_->scrollViewDidEndDecelerating(*this);
            }
        }
        return;
    }
    // Cleared before the delegate is called, so that it finds the drag over.
    dragging_ = false;
    interruptedMotion_ = false;
    std::shared_ptr<View> keep = shared_from_this(); // a delegate may remove us
    if (pagingEnabled_) {
        // Worked out before the callback, which has to say whether the content will go on moving.
        const Point target = pageTarget(velocity);
        const bool moves = !(target == offset);
        if (delegate_)
            delegate_->scrollViewDidEndDragging(*this, moves);
        if (moves) {
            decelerating_ = true;
            settleTo(target, kSettleDuration, Motion::Settle);
        }
        return;
    }
    const bool outside = !(clamped(offset) == offset);
    const bool flung = std::hypot(velocity.x, velocity.y) > kFlingVelocity;
    if (delegate_)
        delegate_->scrollViewDidEndDragging(*this, outside || flung);
    // A slow release past an edge springs back at once. A fast one decelerates even from there,
    // and step springs it back when it is nearly still.
    if (outside && !flung) {
        decelerating_ = true;
        settleTo(clamped(offset), kSettleDuration, Motion::Settle);
    } else if (flung) {
        decelerating_ = true;
        // Set before the timer starts, as step takes its speed from here.
        velocity_ = velocity;
        startMotion(Motion::Decelerate);
    }
}

void ScrollView::cancelTracking() {
    // Kept because the flag is cleared next: a touch that never became a drag reports no end of
    // one, though the content may still have to settle.
    const bool wasDragging = dragging_;
    tracking_ = dragging_ = false;
    interruptedMotion_ = false;
    const Point offset = contentOffset();
    const Point target = pagingEnabled_ ? pageTarget({}) : clamped(offset);
    if (wasDragging && delegate_)
        delegate_->scrollViewDidEndDragging(*this, !(target == offset));
    if (!(target == offset)) {
        decelerating_ = true;
        settleTo(target, kSettleDuration, Motion::Settle);
    }
}

// Picks the offset of the page to rest on. With pages of 100, a drag from 100 to 130 goes on to
// 200 at a speed of 300, back to 100 at -300, and to the nearest page, 100, when slow.
Point ScrollView::pageTarget(Point velocity) const {
    const Point offset = contentOffset();
    const Size page = bounds().size;
    const Point max = maxContentOffset();
    auto axis = [](double now, double start, double v, double size, double limit) {
        if (size <= 0)
            return 0.0;
        const double current = now / size;
        double target;
        if (v > kPagingVelocity)
            target = std::floor(current) + 1;
        else if (v < -kPagingVelocity)
            target = std::ceil(current) - 1;
        else
            target = std::floor(current + 0.5);
        // One flick turns at most one page from where the drag began.
        const double startPage = std::floor(start / size + 0.5);
        // A drag from 0 to 180 let go at speed would reach page 2; the limit makes it page 1.
        target = std::clamp(target, startPage - 1, startPage + 1);
        // The last page may be a partial one: a limit of 250 with pages of 100 gives page 3, whose
        // 300 is then cut to 250. The small subtraction keeps rounding noise from adding a page.
        const double lastPage = std::ceil(limit / size - 1e-9);
        return std::min(std::clamp(target, 0.0, lastPage) * size, limit);
    };
    return {canScrollX() ? axis(offset.x, offsetAtStart_.x, velocity.x, page.width, max.x) : offset.x,
            canScrollY() ? axis(offset.y, offsetAtStart_.y, velocity.y, page.height, max.y) : offset.y};
}

// ---- motion --------------------------------------------------------------------------------

void ScrollView::settleTo(Point target, double duration, Motion kind) {
    stopMotion();
    // Read now rather than passed in, so the motion starts from wherever a delegate call may have
    // left the content.
    from_ = contentOffset();
    to_ = target;
    motionDuration_ = duration;
    startMotion(kind);
}

void ScrollView::startMotion(Motion motion) {
    if (timer_)
        timer_->invalidate();
    motion_ = motion;
    // Both clocks start here: motionStart_ times the eased motions, lastStep_ the deceleration.
    motionStart_ = lastStep_ = Clock::now();
    // The run loop's timer may outlast the view; a strong pointer in it would keep the view alive
    // as long as the motion runs.
    std::weak_ptr<View> weak = weak_from_this();
    timer_ = Timer::scheduled(
        kFrame, true,
        [weak](Timer& t) {
            if (auto self = weak.lock())
                static_cast<ScrollView&>(*self).step();
            else
                t.invalidate();
        },
        &RunLoop::main());
}

// Calls no delegate and leaves decelerating_ alone; callers settle both themselves.
void ScrollView::stopMotion() {
    motion_ = Motion::None;
    if (timer_) {
        timer_->invalidate();
        timer_.reset();
    }
}

void ScrollView::step() {
    const double now = Clock::now();
    const Point offset = contentOffset();
    Point next = offset;
    bool done = false;
    if (motion_ == Motion::Decelerate) {
        // Uses the time that really passed, so a late timer slows and moves the content
        // accordingly; a clock that steps back counts as no time.
        const double dt = std::max(0.0, now - lastStep_);
        const bool outside = !(clamped(offset) == offset);
        // The rates are per millisecond, hence dt * 1000. Past an edge, one frame of 16.7 ms keeps
        // about half the speed.
        const double keep = std::pow(outside ? kOverEdgeDeceleration : decelerationRate_, dt * 1000);
        velocity_ = {velocity_.x * keep, velocity_.y * keep};
        next = {offset.x + velocity_.x * dt, offset.y + velocity_.y * dt};
        if (!bounces_) {
            const Point c = clamped(next);
            // Hitting an edge stops that axis only; the other keeps its speed.
            if (!(c == next))
                velocity_ = {c.x == next.x ? velocity_.x : 0, c.y == next.y ? velocity_.y : 0};
            next = c;
        }
        if (std::hypot(velocity_.x, velocity_.y) < kStopVelocity) {
            if (clamped(next) == next) {
                done = true;
            } else {
                // Past an edge and nearly still: spring back.
                setBounds(Rect(next, bounds().size));
                contentOffsetDidChange();
                if (delegate_)
                    delegate_->scrollViewDidScroll(*this);
                // decelerating_ stays set, so the fling and its spring-back end with one callback,
                // sent when the settling is done. The return matters, as settleTo has already
                // replaced this motion.
                settleTo(clamped(next), kSettleDuration, Motion::Settle);
                return;
            }
        }
    } else {
        const double t = motionDuration_ > 0 ? (now - motionStart_) / motionDuration_ : 1;
        const double e = easeOut(t);
        // The last step takes the target itself, so rounding cannot leave the content just beside
        // it. Halfway in time from 0 to 100, the offset is 87.5.
        next = t >= 1 ? to_ : Point{from_.x + (to_.x - from_.x) * e, from_.y + (to_.y - from_.y) * e};
        done = t >= 1;
    }
    lastStep_ = now;
    std::shared_ptr<View> keep = shared_from_this();
    if (!(next == offset)) {
        setBounds(Rect(next, bounds().size));
        contentOffsetDidChange();
        if (delegate_)
            delegate_->scrollViewDidScroll(*this);
    }
    // The delegate may have stopped the motion in the callback above, by setting the offset for
    // example; then there is no end to report.
    if (!done || motion_ == Motion::None)
        return;
    const Motion finished = motion_;
    // Stopped before the end callback, so that a motion the delegate starts there is not stopped
    // again. The kind is saved first because this clears it.
    stopMotion();
    if (finished == Motion::Animate) {
        if (delegate_)
            delegate_->scrollViewDidEndScrollingAnimation(*this);
        return;
    }
    decelerating_ = false;
    if (delegate_)
        delegate_->scrollViewDidEndDecelerating(*this);
}

// ---- the wheel -----------------------------------------------------------------------------

bool ScrollView::scrollWheel(double dx, double dy) {
    // The wheel gives way to a finger on the view. False says that the notch was not used; at an
    // edge the result is still true.
    if (!scrollEnabled_ || tracking_ || (!canScrollX() && !canScrollY()))
        return false;
    // A plain wheel on a sideways-only view scrolls it sideways.
    if (!canScrollY() && dx == 0)
        std::swap(dx, dy);
    if (!canScrollX())
        dx = 0;
    if (!canScrollY())
        dy = 0;
    if (dx == 0 && dy == 0)
        return false;
    std::shared_ptr<View> keep = shared_from_this();
    // The timer doubles as the mark of a scroll under way. The first notch acts as the start of a
    // drag and notes the offset for paging; later ones only put off the end.
    if (!wheelTimer_) {
        stopMotion();
        decelerating_ = false;
        offsetAtStart_ = contentOffset();
        dragging_ = true;
        if (delegate_)
            delegate_->scrollViewWillBeginDragging(*this);
    } else {
        wheelTimer_->invalidate();
    }
    // The latest notch decides which way a paging view turns.
    wheelDirection_ = {dx, dy};
    // The wheel does not stretch past an edge: from 90 with a limit of 100, a notch of 40 stops at
    // 100.
    const Point target = clamped({contentOffset().x + dx, contentOffset().y + dy});
    if (!(target == contentOffset())) {
        setBounds(Rect(target, bounds().size));
        contentOffsetDidChange();
        if (delegate_)
            delegate_->scrollViewDidScroll(*this);
    }
    std::weak_ptr<View> weak = weak_from_this();
    // Each notch sets this one-shot timer anew, so endWheel runs 0.2 seconds after the last one.
    wheelTimer_ = Timer::scheduled(
        kWheelBurstGap, false,
        [weak](Timer&) {
            if (auto self = weak.lock())
                static_cast<ScrollView&>(*self).endWheel();
        },
        &RunLoop::main());
    return true;
}

void ScrollView::endWheel() {
    // Cleared first, so that the next notch begins a new scroll.
    wheelTimer_.reset();
    dragging_ = false;
    // The made-up speed is twice kPagingVelocity because pageTarget wants more than that limit.
    // With pages of 100, one notch from 0 to 40 goes on to 100. Without paging the content stays
    // where the wheel left it.
    const Point offset = contentOffset();
    // A paging view turns the page the wheel went towards, like a flick.
    const Point target = pagingEnabled_ ? pageTarget({wheelDirection_.x > 0   ? kPagingVelocity * 2
                                                      : wheelDirection_.x < 0 ? -kPagingVelocity * 2
                                                                              : 0,
                                                      wheelDirection_.y > 0   ? kPagingVelocity * 2
                                                      : wheelDirection_.y < 0 ? -kPagingVelocity * 2
                                                                              : 0})
                                        : offset;
    const bool moves = !(target == offset);
    std::shared_ptr<View> keep = shared_from_this();
    if (delegate_)
        delegate_->scrollViewDidEndDragging(*this, moves);
    if (moves) {
        decelerating_ = true;
        settleTo(target, kSettleDuration, Motion::Settle);
    }
}

} // namespace plat::ui
