/*
 * Keeps a tree of views, their geometry, and the paths that layout, touches and keyboard focus
 * take through it. A view stores centre, bounds and transform; its frame is worked out from them.
 * Setters of animated properties tell the shared Animator before writing, so the fields hold the
 * final values while presentation() gives the blended ones. Changes end in invalidate(), which
 * asks the window to composite, and layout waits for layoutIfNeeded(). Parents own children
 * through shared_ptr, while superview_ and window_ are raw pointers back that attach(),
 * removeFromSuperview(), moveToWindow() and the destructor must keep in step.
 */
#include "platform/ui/View.h"

#include <algorithm>
#include <cmath>

#include "platform/Clock.h"
#include "platform/gfx/Canvas.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Window.h"
#include "platform/ui/detail/Animator.h"

namespace plat::ui {
namespace {

Point lerp(Point a, Point b, double t) {
    return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
}
double lerp(double a, double b, double t) {
    return a + (b - a) * t;
}
Rect lerp(const Rect& a, const Rect& b, double t) {
    return Rect(lerp(a.origin, b.origin, t),
                Size{lerp(a.size.width, b.size.width, t), lerp(a.size.height, b.size.height, t)});
}

// Rotation, scale, shear and translation, so a turn animates as a turn.
struct Decomposed {
    double sx, sy, shear, angle, tx, ty;
};

// The image of the x axis, (a, b), gives the first scale and the angle; turning (c, d) back by
// that angle leaves shear and the second scale. A quarter turn (0, 1, -1, 0) gives scales 1 and 1,
// shear 0 and an angle of 90 degrees. A mirroring matrix shows up as a negative sy.
Decomposed decompose(const AffineTransform& m) {
    Decomposed d{};
    d.sx = std::hypot(m.a, m.b);
    // A collapsed x axis has no direction, so the angle is taken as 0.
    d.angle = d.sx > 0 ? std::atan2(m.b, m.a) : 0;
    const double c = std::cos(d.angle), s = std::sin(d.angle);
    d.shear = m.c * c + m.d * s;
    d.sy = -m.c * s + m.d * c;
    d.tx = m.tx;
    d.ty = m.ty;
    return d;
}

// The inverse of decompose(): the x axis is sx along the angle, the y axis is shear along it plus
// sy across it.
AffineTransform compose(const Decomposed& d) {
    const double c = std::cos(d.angle), s = std::sin(d.angle);
    return {d.sx * c, d.sx * s, d.shear * c - d.sy * s, d.shear * s + d.sy * c, d.tx, d.ty};
}

AffineTransform lerp(const AffineTransform& a, const AffineTransform& b, double t) {
    // The ends return the given matrices themselves, free of rounding from the trigonometry.
    if (t <= 0)
        return a;
    if (t >= 1)
        return b;
    const Decomposed x = decompose(a), y = decompose(b);
    // Brings the difference within half a turn so the view takes the short way round. From 170 to
    // -170 degrees the raw difference is -340, which becomes 20.
    double turn = y.angle - x.angle;
    while (turn > M_PI)
        turn -= 2 * M_PI;
    while (turn < -M_PI)
        turn += 2 * M_PI;
    return compose({lerp(x.sx, y.sx, t), lerp(x.sy, y.sy, t), lerp(x.shear, y.shear, t), x.angle + turn * t,
                    lerp(x.tx, y.tx, t), lerp(x.ty, y.ty, t)});
}

} // namespace

// Writes the fields directly, not through the setters, so creating a view inside an animation
// block records no change. A frame at (10, 20) of 100 by 40 becomes bounds at the origin and
// centre (60, 40).
View::View(const Rect& frame) : layer_(std::make_unique<Layer>(*this)) {
    bounds_ = Rect(0, 0, frame.size.width, frame.size.height);
    center_ = {frame.midX(), frame.midY()};
}

View::~View() {
    Animator::shared().viewDestroyed(*this);
    for (auto& r : recognizers_)
        r->view_ = nullptr; // a touch may still hold the recognizer
    for (auto& sub : subviews_) {
        if (sub->superview_ != this)
            continue; // a window detached its tree already
        // Someone else may still own the child, so its raw pointers to this view and the window
        // are cleared before this view is gone.
        sub->superview_ = nullptr;
        sub->moveToWindow(nullptr);
    }
}

// ---- geometry ------------------------------------------------------------------------------

Rect View::frame() const {
    const Rect local(-bounds_.size.width / 2, -bounds_.size.height / 2, bounds_.size.width,
                     bounds_.size.height);
    const Rect turned = transform_.isIdentity() ? local : transform_.applyToRect(local);
    return Rect(center_.x + turned.minX(), center_.y + turned.minY(), turned.width(), turned.height());
}

void View::setFrame(const Rect& frame) {
    if (transform_.isIdentity()) {
        setBounds(Rect(bounds_.origin, frame.size));
        setCenter({frame.midX(), frame.midY()});
        return;
    }
    // With a transform the bounds become the frame's box taken back through the transform's
    // linear part (exact for quarter turns and scales, the cases in use).
    AffineTransform linear = transform_;
    linear.tx = linear.ty = 0;
    // A transform that flattens the view has no inverse, so the size stays and only the centre
    // moves. Otherwise, at scale 2 a frame of 100 by 40 gives bounds of 50 by 20.
    if (linear.determinant() != 0) {
        const Rect back = linear.inverted().applyToRect(Rect(0, 0, frame.width(), frame.height()));
        auto tidy = [](double v) { return std::round(v * 1e3) / 1e3; }; // float angles leave dust
        setBounds(Rect(bounds_.origin, Size{tidy(back.width()), tidy(back.height())}));
    }
    setCenter({frame.midX(), frame.midY()});
}

// The bounds origin is kept apart from the size: changing it alone shifts the content and needs
// only a new composite, while a new size also triggers autoresizing, layout and redraw.
void View::setBounds(const Rect& bounds) {
    willChange(kBounds);
    const Size old = bounds_.size;
    bounds_ = bounds;
    if (!(old == bounds.size))
        boundsSizeDidChange(old);
    invalidate();
}

// Autoresizing moves the children now, and layoutSubviews() runs later, so an explicit layout has
// the last word. The superview is flagged too, as its arrangement may depend on this size.
void View::boundsSizeDidChange(Size oldSize) {
    if (autoresizesSubviews_)
        autoresizeSubviews(oldSize);
    setNeedsLayout();
    if (superview_)
        superview_->setNeedsLayout();
    needsDisplay_ = true;
}

void View::setCenter(Point center) {
    willChange(kCenter);
    center_ = center;
    invalidate();
}

void View::setTransform(const AffineTransform& transform) {
    willChange(kTransform);
    transform_ = transform;
    invalidate();
}

void View::setAlpha(double alpha) {
    willChange(kAlpha);
    alpha_ = std::clamp(alpha, 0.0, 1.0);
    invalidate();
}

// Visibility is not among the animated properties, so it changes at once even inside an animation
// block.
void View::setHidden(bool hidden) {
    if (hidden_ == hidden)
        return;
    hidden_ = hidden;
    invalidate();
}

void View::setBackgroundColor(const Color& color) {
    backgroundColor_ = color;
    invalidate();
}

void View::setClipsToBounds(bool clips) {
    clipsToBounds_ = clips;
    invalidate();
}

void View::setContentMode(ContentMode mode) {
    contentMode_ = mode;
    invalidate();
}

// Must be called before the field is written. An animation track blends from a saved start value
// to the field itself, so the old value would be lost after the write.
void View::willChange(Property property) {
    Animator::shared().willChange(*this, property);
}

// Expects bounds_ to hold the new size already, with the old one passed in, since the children's
// margins are measured against the old size.
void View::autoresizeSubviews(Size oldSize) {
    const double dw = bounds_.size.width - oldSize.width, dh = bounds_.size.height - oldSize.height;
    for (auto& sub : subviews_) {
        const unsigned mask = sub->autoresizingMask_;
        if (mask == AutoresizingNone)
            continue;
        Rect f = sub->frame();
        // Share the change among the flexible parts in proportion to their sizes.
        auto share = [](double change, double before, double size, double after, bool fb, bool fs, bool fa,
                        double& origin, double& length) {
            // Say the parent grows by 30 from 100 and a child at 10 is 60 wide, leaving 30 after
            // it. With width and right margin flexible the total is 90, so the width gains 20; the
            // other 10 falls to the margin by itself, as only origin and length are stored.
            const double total = (fb ? before : 0) + (fs ? size : 0) + (fa ? after : 0);
            const int parts = fb + fs + fa;
            if (parts == 0)
                return;
            auto part = [&](bool flexible, double extent) {
                if (!flexible)
                    return 0.0;
                // With no extent to be proportional to, the flexible parts share equally, which
                // also avoids dividing by zero.
                return total > 0 ? change * extent / total : change / parts;
            };
            origin += part(fb, before);
            length += part(fs, size);
        };
        double x = f.minX(), w = f.width(), y = f.minY(), h = f.height();
        share(dw, f.minX(), f.width(), oldSize.width - f.maxX(), mask & FlexibleLeftMargin,
              mask & FlexibleWidth, mask & FlexibleRightMargin, x, w);
        share(dh, f.minY(), f.height(), oldSize.height - f.maxY(), mask & FlexibleTopMargin,
              mask & FlexibleHeight, mask & FlexibleBottomMargin, y, h);
        // Shrinking can take away more than the child has, so its size stops at zero.
        sub->setFrame(Rect(x, y, std::max(0.0, w), std::max(0.0, h)));
    }
}

// ---- tree ----------------------------------------------------------------------------------

void View::addSubview(std::shared_ptr<View> view) {
    insertSubview(std::move(view), subviews_.size());
}

// Ignores null, the view itself and its own ancestors: adding an ancestor would close a loop in
// which the parent walks never end and the owners keep each other alive.
void View::insertSubview(std::shared_ptr<View> view, size_t index) {
    if (!view || view.get() == this || isDescendantOfView(view.get()))
        return;
    attach(std::move(view), index);
}

// Inserts without the checks of insertSubview(). The raw pointer is taken first because the
// shared_ptr is moved into the list before the last uses.
void View::attach(std::shared_ptr<View> view, size_t index) {
    View* raw = view.get();
    if (raw->superview_ == this) {
        auto it = std::find(subviews_.begin(), subviews_.end(), view);
        const size_t old = static_cast<size_t>(it - subviews_.begin());
        subviews_.erase(it);
        // Erasing shifts later children down by one. In A, B, C, moving A to index 3 leaves B, C,
        // so the index becomes 2, still the end. A view that stays with its parent does not leave
        // the window on the way.
        if (index > old)
            --index;
    } else if (raw->superview_) {
        raw->removeFromSuperview();
    }
    index = std::min(index, subviews_.size());
    subviews_.insert(subviews_.begin() + static_cast<long>(index), std::move(view));
    raw->superview_ = this;
    raw->moveToWindow(window_);
    setNeedsLayout();
    invalidate();
}

// The position is counted before the view leaves its old place; attach() corrects it when both
// share this parent. With an unknown sibling the view goes on top, and in insertSubviewBelow() to
// the very back.
void View::insertSubviewAbove(std::shared_ptr<View> view, const View* sibling) {
    auto it =
        std::find_if(subviews_.begin(), subviews_.end(), [&](const auto& v) { return v.get() == sibling; });
    insertSubview(std::move(view),
                  it == subviews_.end() ? subviews_.size() : static_cast<size_t>(it - subviews_.begin()) + 1);
}

void View::insertSubviewBelow(std::shared_ptr<View> view, const View* sibling) {
    auto it =
        std::find_if(subviews_.begin(), subviews_.end(), [&](const auto& v) { return v.get() == sibling; });
    insertSubview(std::move(view), it == subviews_.end() ? 0 : static_cast<size_t>(it - subviews_.begin()));
}

void View::bringSubviewToFront(const View* view) {
    auto it =
        std::find_if(subviews_.begin(), subviews_.end(), [&](const auto& v) { return v.get() == view; });
    if (it == subviews_.end())
        return;
    // Rotating reorders in place without detaching the view: bringing A of A, B, C to the front
    // gives B, C, A.
    std::rotate(it, it + 1, subviews_.end());
    invalidate();
}

void View::sendSubviewToBack(const View* view) {
    auto it =
        std::find_if(subviews_.begin(), subviews_.end(), [&](const auto& v) { return v.get() == view; });
    if (it == subviews_.end())
        return;
    // Here the rotation runs the other way: sending C of A, B, C to the back gives C, A, B.
    std::rotate(subviews_.begin(), it, it + 1);
    invalidate();
}

void View::removeFromSuperview() {
    View* parent = superview_;
    if (!parent)
        return;
    // Asked for while window_ is still set; after the move below there would be no window to
    // composite.
    invalidate();
    std::shared_ptr<View> keep = shared_from_this(); // alive until we are done here
    auto it = std::find(parent->subviews_.begin(), parent->subviews_.end(), keep);
    if (it != parent->subviews_.end())
        parent->subviews_.erase(it);
    superview_ = nullptr;
    moveToWindow(nullptr);
    parent->setNeedsLayout();
}

// A subtree shares one window, so an unchanged window ends the walk here. window_ is updated
// before the old window is told, so viewLeft() finds the view already out of it.
void View::moveToWindow(Window* window) {
    if (window_ == window)
        return;
    Window* old = window_;
    window_ = window;
    if (old)
        old->viewLeft(*this);
    for (auto& sub : subviews_)
        sub->moveToWindow(window);
    invalidate();
}

// A view counts as its own descendant.
bool View::isDescendantOfView(const View* view) const {
    for (const View* v = this; v; v = v->superview_)
        if (v == view)
            return true;
    return false;
}

// Depth first, a view before its children and children from back to front, so with duplicate tags
// or identifiers the first in that order wins.
View* View::firstMatch(const std::function<bool(const View&)>& match) {
    if (match(*this))
        return this;
    for (const auto& sub : subviews_)
        if (View* found = sub->firstMatch(match))
            return found;
    return nullptr;
}

View* View::viewWithAccessibilityIdentifier(const std::string& identifier) {
    return firstMatch([&](const View& v) { return v.accessibilityIdentifier_ == identifier; });
}

View* View::viewWithTag(int tag) {
    return firstMatch([tag](const View& v) { return v.tag_ == tag; });
}

Window* View::window() const {
    return window_;
}

// ---- layout and display --------------------------------------------------------------------

void View::setNeedsLayout() {
    needsLayout_ = true;
    invalidate();
}

void View::layoutIfNeeded() {
    if (needsLayout_) {
        // Cleared before the call, so a request made during layoutSubviews(), for instance by a
        // child whose size changes, stays for the next pass. Children are visited even when this
        // view needs no layout.
        needsLayout_ = false;
        layoutSubviews();
    }
    // By index, holding each child: layout may add or remove views.
    for (size_t i = 0; i < subviews_.size(); ++i) {
        const std::shared_ptr<View> sub = subviews_[i];
        sub->layoutIfNeeded();
    }
}

// Keeps the frame's origin, so the view grows or shrinks from its top left corner and its centre
// moves.
void View::sizeToFit() {
    const Size size = sizeThatFits(bounds_.size);
    const Rect f = frame();
    setFrame(Rect(f.origin, size));
}

void View::setNeedsDisplay() {
    needsDisplay_ = true;
    invalidate();
}

// Without a window this does nothing; the flags stay set, and moveToWindow() invalidates once the
// view arrives in one.
void View::invalidate() const {
    if (window_)
        window_->setNeedsComposite();
}

// Values as shown on screen at this moment. The clock is read once so that all four properties
// belong to the same instant; one without a track keeps its model value. Alpha going from 0 to 1
// at progress 0.25 gives 0.25.
Presentation View::presentation() const {
    Presentation p{center_, bounds_, alpha_, transform_};
    const double now = Clock::now();
    if (const auto& t = tracks_[kCenter])
        p.center = lerp(t->from.center, center_, Animator::progress(*t->block, now));
    if (const auto& t = tracks_[kBounds])
        p.bounds = lerp(t->from.bounds, bounds_, Animator::progress(*t->block, now));
    if (const auto& t = tracks_[kAlpha])
        p.alpha = lerp(t->from.alpha, alpha_, Animator::progress(*t->block, now));
    if (const auto& t = tracks_[kTransform])
        p.transform = lerp(t->from.transform, transform_, Animator::progress(*t->block, now));
    return p;
}

bool View::hasRunningAnimations() const {
    return std::any_of(std::begin(tracks_), std::end(tracks_), [](const auto& t) { return t != nullptr; });
}

void View::draw(Canvas& canvas, const Rect& bounds) {
    if (backgroundColor_.alpha > 0)
        canvas.fillRect(bounds, backgroundColor_);
}

// ---- coordinates ---------------------------------------------------------------------------

AffineTransform View::transformToSuperview() const {
    const Point mid{bounds_.midX(), bounds_.midY()};
    return AffineTransform::translation(-mid.x, -mid.y)
        .concat(transform_)
        .concat(AffineTransform::translation(center_.x, center_.y));
}

// Stops at the view with no superview, whose own transform is left out: its bounds coordinates
// serve as the window's. For a detached tree the result is relative to that tree's root.
AffineTransform View::transformToWindow() const {
    AffineTransform m;
    for (const View* v = this; v && v->superview_; v = v->superview_)
        m = m.concat(v->transformToSuperview());
    return m;
}

// Goes through window coordinates, which a null view stands for, so both views must share a root
// for the result to mean anything.
Point View::convertPointToView(Point point, const View* view) const {
    const Point inWindow = transformToWindow().apply(point);
    return view ? view->transformToWindow().inverted().apply(inWindow) : inWindow;
}

Point View::convertPointFromView(Point point, const View* view) const {
    const Point inWindow = view ? view->transformToWindow().apply(point) : point;
    return transformToWindow().inverted().apply(inWindow);
}

// Under a rotation the result is the upright box around the turned rectangle, larger than the
// rectangle itself.
Rect View::convertRectToView(const Rect& rect, const View* view) const {
    AffineTransform m = transformToWindow();
    if (view)
        m = m.concat(view->transformToWindow().inverted());
    return m.applyToRect(rect);
}

// ---- touches -------------------------------------------------------------------------------

bool View::pointInside(Point point) const {
    return bounds_.contains(point);
}

// Takes the point in this view's own bounds coordinates. A view that fails the first test rules
// out its whole subtree, so a child reaching outside its parent gets no touches there. Model
// geometry is used, so a view in motion is hit at its final place.
View* View::hitTest(Point point) {
    if (hidden_ || alpha_ < 0.01 || !acceptsTouches() || !pointInside(point))
        return nullptr;
    // The topmost as drawn first: siblings by their layers' depth, then as added (the window
    // composites them so), or a view drawn over a later sibling would let that one take its taps.
    std::vector<View*> order;
    order.reserve(subviews_.size());
    for (const auto& sub : subviews_)
        order.push_back(sub.get());
    // Sorting is skipped when all depths are zero, the list then being in order already. Stable
    // sorting keeps equal depths as added: A at depth 1 with B and C at 0 gives B, C, A, and the
    // reverse walk tries A first.
    if (std::any_of(order.begin(), order.end(), [](const View* v) { return v->layer().zPosition() != 0; }))
        std::stable_sort(order.begin(), order.end(), [](const View* a, const View* b) {
            return a->layer().zPosition() < b->layer().zPosition();
        });
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        View* sub = *it;
        const AffineTransform toSub = sub->transformToSuperview();
        // A flattened view covers no area and its transform has no inverse to map the point with.
        if (toSub.determinant() == 0)
            continue;
        if (View* hit = sub->hitTest(toSub.inverted().apply(point)))
            return hit;
    }
    return this;
}

// By default touches climb to the superview until some override handles them, and are dropped at
// the root. The other three phases do the same.
void View::touchesBegan(const TouchSet& touches, const Event& event) {
    if (superview_)
        superview_->touchesBegan(touches, event);
}
void View::touchesMoved(const TouchSet& touches, const Event& event) {
    if (superview_)
        superview_->touchesMoved(touches, event);
}
void View::touchesEnded(const TouchSet& touches, const Event& event) {
    if (superview_)
        superview_->touchesEnded(touches, event);
}
void View::touchesCancelled(const TouchSet& touches, const Event& event) {
    if (superview_)
        superview_->touchesCancelled(touches, event);
}

// ---- keyboard focus ------------------------------------------------------------------------

bool View::becomeFirstResponder() {
    if (!window_ || !canBecomeFirstResponder())
        return false;
    if (window_->firstResponder_ == this)
        return true;
    // The old responder resigns before the new one is recorded, so its end callbacks come before
    // the new one's begin callbacks. If it refuses, focus stays where it was.
    if (View* old = window_->firstResponder_; old && !old->resignFirstResponder())
        return false;
    // Recorded before the hook runs, so isFirstResponder() is already true inside it.
    window_->firstResponder_ = this;
    didBecomeFirstResponder();
    return true;
}

// A view without the focus reports success, as there is nothing to give up. Otherwise the window's
// pointer is cleared before the hook, which then sees the focus already gone.
bool View::resignFirstResponder() {
    if (!isFirstResponder())
        return true;
    window_->firstResponder_ = nullptr;
    didResignFirstResponder();
    return true;
}

bool View::isFirstResponder() const {
    return window_ && window_->firstResponder_ == this;
}

// A recognizer belongs to one view at a time, so it leaves the old one first. Adding it again to
// the same view moves it to the end of the list instead of duplicating it.
void View::addGestureRecognizer(std::shared_ptr<GestureRecognizer> recognizer) {
    if (!recognizer)
        return;
    if (View* old = recognizer->view())
        old->removeGestureRecognizer(recognizer.get());
    recognizer->view_ = this;
    recognizers_.push_back(std::move(recognizer));
}

// The pointer back to the view is cleared before the erase, because the recognizer may live on
// with another owner, or be destroyed by the erase itself.
void View::removeGestureRecognizer(const GestureRecognizer* recognizer) {
    auto it = std::find_if(recognizers_.begin(), recognizers_.end(),
                           [&](const auto& r) { return r.get() == recognizer; });
    if (it == recognizers_.end())
        return;
    (*it)->view_ = nullptr;
    recognizers_.erase(it);
}

// ---- animation blocks ----------------------------------------------------------------------

void View::beginAnimations(const std::string& animationID, long context) {
    Animator::shared().begin(animationID, context);
}
void View::commitAnimations() {
    Animator::shared().commit();
}
// This and the setters below adjust the block that is open at the moment; with none open they do
// nothing. They belong between beginAnimations() and commitAnimations().
void View::setAnimationDuration(double seconds) {
    if (auto* b = Animator::shared().open())
        b->duration = seconds;
}
void View::setAnimationDelay(double seconds) {
    if (auto* b = Animator::shared().open())
        b->delay = seconds;
}
void View::setAnimationCurve(AnimationCurve curve) {
    if (auto* b = Animator::shared().open())
        b->curve = curve;
}
void View::setAnimationBeginsFromCurrentState(bool fromCurrent) {
    if (auto* b = Animator::shared().open())
        b->fromCurrentState = fromCurrent;
}
void View::setAnimationDidStop(AnimationDidStop callback) {
    if (auto* b = Animator::shared().open())
        b->didStop = std::move(callback);
}
size_t View::runningAnimationBlocks() {
    return Animator::shared().runningBlocks();
}

} // namespace plat::ui
