/*
 * Runs the state machine that decides whether touches form a tap. The touch callbacks record the
 * position and ask for a new state through setState, which may turn the request into Failed.
 * Recognition and firing are separate steps: reaching Ended calls no action until sendActions is
 * called. After a tap has ended or failed, reset must run before another can be recognized.
 */
#include "platform/ui/GestureRecognizer.h"

#include <cmath>

#include "platform/ui/View.h"

namespace plat::ui {

GestureRecognizer::GestureRecognizer(Action action) {
    if (action)
        actions_.push_back(std::move(action));
}

void GestureRecognizer::addTarget(Action action) {
    if (action)
        actions_.push_back(std::move(action));
}

// Without a view the result stays in window coordinates.
Point GestureRecognizer::locationInView(const View* view) const {
    return view ? view->convertPointFromView(location_, nullptr) : location_;
}

void GestureRecognizer::touchesBegan(const TouchSet&, const Event&) {}
void GestureRecognizer::touchesMoved(const TouchSet&, const Event&) {}
void GestureRecognizer::touchesEnded(const TouchSet&, const Event&) {}
void GestureRecognizer::touchesCancelled(const TouchSet&, const Event&) {}

void GestureRecognizer::reset() {
    state_ = GestureState::Possible;
}

// Only a step from Possible to Began or Ended can be refused. The view is asked first, and the
// delegate only if the view agrees.
void GestureRecognizer::setState(GestureState state) {
    if ((state == GestureState::Ended || state == GestureState::Began) && state_ == GestureState::Possible) {
        bool begin = !view_ || view_->gestureRecognizerShouldBegin(*this);
        if (begin && delegate_)
            begin = delegate_->gestureRecognizerShouldBegin(*this);
        if (!begin)
            state = GestureState::Failed;
    }
    state_ = state;
}

void GestureRecognizer::sendActions() {
    const auto actions = actions_; // an action may add more
    for (const auto& action : actions)
        action(*this);
}

void TapGestureRecognizer::touchesBegan(const TouchSet& touches, const Event&) {
    if (state() != GestureState::Possible)
        return;
    if (tracking_ || touches.size() != 1) {
        setState(GestureState::Failed); // a second finger: not a one-finger tap
        return;
    }
    tracking_ = true;
    touchId_ = touches.front()->identifier();
    start_ = location_ = touches.front()->locationInView(nullptr);
}

void TapGestureRecognizer::touchesMoved(const TouchSet& touches, const Event&) {
    for (Touch* t : touches) {
        if (!tracking_ || t->identifier() != touchId_ || state() != GestureState::Possible)
            continue;
        location_ = t->locationInView(nullptr);
        // Measured from the starting point, so slow drift adds up. A move of (6, 8) is exactly 10
        // and still passes; (8, 8) is about 11.3 and fails.
        if (std::hypot(location_.x - start_.x, location_.y - start_.y) > kAllowableMovement)
            setState(GestureState::Failed);
    }
}

void TapGestureRecognizer::touchesEnded(const TouchSet& touches, const Event&) {
    for (Touch* t : touches) {
        if (!tracking_ || t->identifier() != touchId_ || state() != GestureState::Possible)
            continue;
        // Stored before the state changes, so a delegate asked by setState can already read where
        // the finger lifted.
        location_ = t->locationInView(nullptr);
        tracking_ = false;
        setState(GestureState::Ended);
    }
}

void TapGestureRecognizer::touchesCancelled(const TouchSet&, const Event&) {
    // A tap that has already ended or failed keeps its result.
    if (state() == GestureState::Possible)
        setState(GestureState::Cancelled);
    tracking_ = false;
}

void TapGestureRecognizer::reset() {
    GestureRecognizer::reset();
    tracking_ = false;
}

} // namespace plat::ui
