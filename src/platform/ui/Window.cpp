/*
 * Turns finger, key, text and wheel input into calls on views, and draws the view tree. A finger
 * that goes down is hit-tested once, and its view and recognizers are kept in touches_ under the
 * finger's id; later phases look that entry up and go through deliver. Callbacks may edit the tree
 * or end touches, so shared pointers or copies are held across them. Changes reach the screen
 * through setNeedsComposite, which asks for a frame, and composite, which lays out, clears the
 * flags and walks the tree, passing transform and alpha down.
 */
#include "platform/ui/Window.h"

#include <algorithm>

#include "platform/Clock.h"
#include "platform/gfx/Canvas.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/Layer.h"
#include "platform/ui/PressHitTest.h"
#include "platform/ui/detail/Animator.h"

namespace plat::ui {

// Null once the view has been destroyed: the touch holds it weakly, so a finger still down does
// not keep its view alive.
View* Touch::view() const {
    return view_.lock().get();
}

Point Touch::locationInView(const View* view) const {
    return view ? view->convertPointFromView(location_, nullptr) : location_;
}

Point Touch::previousLocationInView(const View* view) const {
    return view ? view->convertPointFromView(previous_, nullptr) : previous_;
}

TouchSet Event::touchesForView(const View* view) const {
    TouchSet out;
    for (Touch* t : all_)
        if (t->view() == view)
            out.push_back(t);
    return out;
}

namespace {
Window* gKeyWindow = nullptr;
}

Window::Window(const Rect& frame) : View(frame) {
    window_ = this;
    // The first window becomes key by itself, later ones through makeKeyWindow. When the key
    // window is destroyed no other takes its place, so keyWindow can return null.
    if (!gKeyWindow)
        gKeyWindow = this;
}

Window::~Window() {
    if (gKeyWindow == this)
        gKeyWindow = nullptr;
    // With no first responder and no request handler left, a viewLeft that arrives during the
    // detaching below neither calls back into a view nor asks for a frame.
    firstResponder_ = nullptr;
    touches_.clear();
    requestHandler_ = nullptr;
    // Detach the tree while this is still a Window: the base destructor no longer is one.
    for (auto& sub : subviews()) {
        sub->superview_ = nullptr;
        sub->moveToWindow(nullptr);
    }
    window_ = nullptr;
}

// requested_ is set before the handler runs, so a handler that leads back here is not called
// again. It stays set until composite clears it: ten changes between two frames make one call.
void Window::setNeedsComposite() {
    needsComposite_ = true;
    if (!requested_ && requestHandler_) {
        requested_ = true;
        requestHandler_();
    }
}

bool Window::wantsFrames() const {
    return needsComposite_ || continuous_ || Animator::shared().runningBlocks() > 0 ||
           Layer::runningAnimations() > 0;
}

void Window::viewLeft(View& view) {
    // Its touches stay with it until they end; the frame just no longer shows it.
    if (firstResponder_ == &view) {
        // Cleared before the callback, which therefore already finds the window without a first
        // responder.
        firstResponder_ = nullptr;
        view.didResignFirstResponder();
    }
    setNeedsComposite();
}

// ---- keys, text, wheel ---------------------------------------------------------------------

Window* Window::keyWindow() {
    return gKeyWindow;
}

void Window::makeKeyWindow() {
    gKeyWindow = this;
}

// Looks at the window's direct subviews only, last to first in model order; zPosition plays no
// part.
View* Window::frontModalLayer() const {
    const auto& subs = subviews();
    for (auto it = subs.rbegin(); it != subs.rend(); ++it)
        if (!(*it)->isHidden() && (*it)->isModalLayer())
            return it->get();
    return nullptr;
}

bool Window::handleKey(Key key) {
    View* modal = frontModalLayer();
    // Held because the responder's keyDown may remove the modal layer from the tree, and the layer
    // is still offered the key afterwards if the responder refuses it.
    const std::shared_ptr<View> keep = modal ? modal->shared_from_this() : nullptr;
    if (firstResponder_ && (!modal || firstResponder_->isDescendantOfView(modal))) {
        const std::shared_ptr<View> responder = firstResponder_->shared_from_this();
        if (responder->keyDown(key))
            return true;
    }
    return modal && modal->keyDown(key);
}

// Unlike a key, text has no fallback: what the first responder refuses, or what arrives while it
// is outside the modal layer, is reported as unhandled.
bool Window::handleText(const std::string& utf8) {
    View* modal = frontModalLayer();
    if (!firstResponder_ || (modal && !firstResponder_->isDescendantOfView(modal)))
        return false;
    const std::shared_ptr<View> responder = firstResponder_->shared_from_this();
    return responder->insertText(utf8);
}

bool Window::handleScrollWheel(Point location, double dx, double dy) {
    View* hit = hitTest(location);
    if (!hit)
        return false;
    const std::shared_ptr<View> keep = hit->shared_from_this();
    for (View* v = hit; v; v = v->superview())
        if (v->scrollWheel(dx, dy))
            return true;
    return false;
}

// ---- touches -------------------------------------------------------------------------------

void Window::handleTouch(long id, TouchPhase phase, Point location, double timestamp) {
    auto it = touches_.find(id);
    if (phase == TouchPhase::Began) {
        if (it != touches_.end())
            return; // already down
        View* hit = nullptr;
        {
            // The flag is on for this hit test alone; the inner scope restores it before any
            // recognizer or view is called.
            PressHitTest press;
            hit = hitTest(location);
        }
        if (!hit)
            return;
        // A view without multi-touch takes one finger at a time; the others go nowhere.
        if (!hit->isMultipleTouchEnabled())
            for (const auto& [otherId, other] : touches_)
                if (other->view() == hit)
                    return;
        auto touch = std::make_shared<Touch>();
        touch->id_ = id;
        touch->window_ = this;
        touch->view_ = hit->weak_from_this();
        touch->location_ = touch->previous_ = location;
        // Recognizers are gathered from the hit view up to the root, so deliver feeds the
        // innermost first. The list is fixed here: one added to a view later does not get this
        // touch.
        for (View* v = hit; v; v = v->superview()) {
            for (const auto& r : v->gestureRecognizers()) {
                if (!r->isEnabled())
                    continue;
                // The hit view can refuse recognizers of its ancestors, but is not asked about its
                // own.
                if (v != hit && !hit->gestureRecognizerShouldBegin(*r))
                    continue;
                if (r->delegate() && !r->delegate()->gestureRecognizerShouldReceiveTouch(*r, *touch))
                    continue;
                touch->recognizers_.push_back(r);
            }
        }
        it = touches_.emplace(id, std::move(touch)).first;
    } else {
        if (it == touches_.end())
            return;
        // A cancel keeps the last location, since cancelAllTouches passes an empty point. A touch
        // that moved from (10, 10) to (14, 10) and is then cancelled has both points at (14, 10),
        // a movement of zero.
        it->second->previous_ = it->second->location_;
        if (phase != TouchPhase::Cancelled)
            it->second->location_ = location;
    }
    // Keeps the touch alive through deliver, where a callback may cancel it and so erase its entry
    // in touches_.
    const std::shared_ptr<Touch> held = it->second;
    Touch& touch = *held;
    touch.timestamp_ = timestamp;
    touch.phase_ = phase;
    Event event;
    event.timestamp_ = timestamp;
    for (auto& [otherId, other] : touches_) {
        if (other.get() != &touch)
            other->phase_ = TouchPhase::Stationary;
        event.all_.push_back(other.get());
    }
    deliver(phase, touch, event);
    if (phase == TouchPhase::Ended || phase == TouchPhase::Cancelled) {
        // Taken out of the touch so that, when a callback has already ended it from inside
        // deliver, the outer call finds an empty list and resets nothing a second time.
        auto recognizers = std::move(touch.recognizers_);
        auto current = touches_.find(id);
        // Compared by identity and not just by id: a callback may have ended this touch and begun
        // another with the same id, which must stay.
        if (current != touches_.end() && current->second == held)
            touches_.erase(current);
        // Recognizers no other finger feeds start over.
        for (auto& r : recognizers) {
            // The ended touch is already out of touches_, so it does not count as a user of its
            // own recognizers. In a two-finger gesture the first finger to lift leaves the
            // recognizer alone and the second resets it.
            const bool inUse = std::any_of(touches_.begin(), touches_.end(), [&](const auto& entry) {
                const auto& list = entry.second->recognizers_;
                return std::find(list.begin(), list.end(), r) != list.end();
            });
            if (!inUse)
                r->reset();
        }
    }
}

void Window::deliver(TouchPhase phase, Touch& touch, const Event& event) {
    const TouchSet touches{&touch};
    const auto recognizers = touch.recognizers_; // copies: callbacks may change views
    std::shared_ptr<View> view = touch.view_.lock();
    switch (phase) {
    case TouchPhase::Began:
        for (auto& r : recognizers)
            r->touchesBegan(touches, event);
        if (view)
            view->touchesBegan(touches, event);
        break;
    case TouchPhase::Moved:
    case TouchPhase::Stationary:
        for (auto& r : recognizers)
            r->touchesMoved(touches, event);
        if (!touch.takenByRecognizer_) {
            // Checked after the recognizers have seen the move, so the very move that begins a
            // gesture cancels the view instead of reaching it. The recognizers go on receiving the
            // touch.
            const bool taken = std::any_of(recognizers.begin(), recognizers.end(), [](const auto& r) {
                return r->cancelsTouchesInView() &&
                       (r->state() == GestureState::Began || r->state() == GestureState::Changed);
            });
            if (taken) {
                touch.takenByRecognizer_ = true;
                // The view sees the touch as Cancelled during its callback; the real phase is put
                // back afterwards for whoever reads the touch next.
                touch.phase_ = TouchPhase::Cancelled;
                if (view)
                    view->touchesCancelled(touches, event);
                touch.phase_ = phase;
            } else if (view) {
                view->touchesMoved(touches, event);
            }
        }
        break;
    case TouchPhase::Ended: {
        bool cancelView = false;
        std::vector<std::shared_ptr<GestureRecognizer>> fired;
        for (auto& r : recognizers) {
            const GestureState s = r->state();
            // Recognizers in any other state are past taking input and are left out, so they
            // cannot fire again on this lift.
            if (s != GestureState::Possible && s != GestureState::Began && s != GestureState::Changed)
                continue;
            r->touchesEnded(touches, event);
            if (r->recognized()) {
                fired.push_back(r);
                cancelView = cancelView || r->cancelsTouchesInView();
            }
        }
        if (view && !touch.takenByRecognizer_) {
            if (cancelView) {
                touch.phase_ = TouchPhase::Cancelled;
                view->touchesCancelled(touches, event);
            } else {
                view->touchesEnded(touches, event);
            }
        }
        // Actions go out last, after the view has had its end or cancel, so a handler that changes
        // the tree does so once the touch is settled for the view.
        for (auto& r : fired)
            r->sendActions();
        break;
    }
    case TouchPhase::Cancelled:
        for (auto& r : recognizers)
            r->touchesCancelled(touches, event);
        if (view && !touch.takenByRecognizer_)
            view->touchesCancelled(touches, event);
        break;
    }
}

void Window::cancelAllTouches() {
    // The ids are copied because handleTouch erases entries. An id that a callback has already
    // ended is simply not found there.
    std::vector<long> ids;
    for (const auto& [id, touch] : touches_)
        ids.push_back(id);
    for (long id : ids)
        handleTouch(id, TouchPhase::Cancelled, {}, Clock::now());
}

// ---- compositing ---------------------------------------------------------------------------

void Window::composite(Canvas& canvas) {
    layoutIfNeeded();
    // Cleared after layout, whose changes this frame still shows, but before drawing, so a change
    // made while drawing asks for another frame.
    needsComposite_ = false;
    requested_ = false;
    continuous_ = false;
    drawnLastFrame_ = 0;
    drawTree(*this, canvas, Transform3D::identity(), 1.0);
    canvas.setTransform(AffineTransform::identity());
    canvas.setAlpha(1);
    canvas.setBrightness(1);
}

void Window::drawTree(View& view, Canvas& canvas, const Transform3D& parent, double parentAlpha) {
    if (view.isHidden())
        return;
    const Presentation p = view.presentation();
    const Layer& layer = view.layer();
    const double alpha = parentAlpha * p.alpha * layer.presentedOpacity();
    // Skips the whole subtree, so a fully transparent view that changes with time does not keep
    // frames coming.
    if (alpha <= 0.0)
        return;
    Transform3D m = parent;
    if (&view != this) {
        // Anchor to the origin, the view's own transform, the layer's 3-D one, then to the
        // layer's position in the superview (perspective therefore about the anchor).
        const Point anchor{p.bounds.minX() + layer.anchorPoint().x * p.bounds.width(),
                           p.bounds.minY() + layer.anchorPoint().y * p.bounds.height()};
        const Point position = layer.presentedPosition();
        // With bounds of 100 x 40 at the origin, anchor (0.5, 0.5) and position (200, 100), the
        // corner (0, 0) goes to (-50, -20) and, with identity transforms, to (150, 80) in the
        // superview.
        m = Transform3D::translation(-anchor.x, -anchor.y, 0)
                .concat(Transform3D::fromAffine(p.transform))
                .concat(layer.presentedTransform())
                .concat(Transform3D::translation(position.x, position.y, 0))
                .concat(parent);
    }
    canvas.setTransform3D(m);
    canvas.setAlpha(alpha);
    canvas.setBrightness(1);
    // A view that cannot show is not drawn and keeps needsDisplay_, but its subviews are still
    // visited, as they may reach outside it.
    if (canvas.mayShow(view.drawingArea(p.bounds), bounds())) {
        view.draw(canvas, p.bounds);
        view.needsDisplay_ = false;
        ++drawnLastFrame_;
    }
    if (view.animatesContinuously())
        continuous_ = true;
    const bool clip = view.clipsToBounds();
    if (clip) {
        // Set again because draw had the canvas and may have changed its transform; the clip must
        // be in this view's coordinates.
        canvas.setTransform3D(m);
        canvas.pushClip(p.bounds);
    }
    if (!(clip && canvas.clipIsEmpty())) {
        const Transform3D flat = m.flattened();
        const auto& subs = view.subviews();
        // Depth orders siblings (the model order breaks ties); most trees have none.
        const bool depth =
            std::any_of(subs.begin(), subs.end(), [](const auto& v) { return v->layer().zPosition() != 0; });
        if (!depth) {
            for (const auto& sub : subs)
                drawTree(*sub, canvas, flat, alpha); // drawing never edits the tree
        } else {
            std::vector<View*> order;
            for (const auto& sub : subs)
                order.push_back(sub.get());
            // The sort has to be stable to keep model order among equals: depths 0, 5, 0 for a, b,
            // c draw as a, c, b.
            std::stable_sort(order.begin(), order.end(), [](View* a, View* b) {
                return a->layer().zPosition() < b->layer().zPosition();
            });
            for (View* sub : order)
                drawTree(*sub, canvas, flat, alpha);
        }
    }
    if (clip)
        canvas.popClip();
}

namespace {
thread_local bool pressHitTest = false;
} // namespace

// The earlier value is saved, so ending a nested scope leaves the outer one active. The flag is
// per thread.
PressHitTest::PressHitTest() : saved_(pressHitTest) {
    pressHitTest = true;
}

PressHitTest::~PressHitTest() {
    pressHitTest = saved_;
}

bool PressHitTest::active() {
    return pressHitTest;
}

} // namespace plat::ui
