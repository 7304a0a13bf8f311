/*
 * Turns the touch callbacks for one finger into highlight changes and control events, and calls
 * the registered actions that match. touchesBegan stores the identifier of the finger it tracks,
 * and the later callbacks skip other fingers until that one ends or is cancelled. Each callback
 * updates the state first and sends the event last, so an action sees the control as it is after
 * the touch. The setters for the three state flags call stateDidChange only when the value really
 * changes.
 */
#include "platform/ui/Control.h"

#include <algorithm>

#include "platform/ui/GestureRecognizer.h"

namespace plat::ui {

Control::Control(const Rect& frame) : View(frame) {}

Control::TargetId Control::addTarget(Action action, unsigned events) {
    const TargetId id = nextId_++;
    targets_.push_back({id, std::move(action), events});
    return id;
}

void Control::removeTarget(TargetId id) {
    std::erase_if(targets_, [id](const Target& t) { return t.id == id; });
}

void Control::sendActionsForControlEvents(unsigned events) {
    std::shared_ptr<View> keep = weak_from_this().lock(); // an action may remove the control
    // The loop runs over a copy because an action may call addTarget or removeTarget. A target
    // removed during the send still runs in this round, and one added waits for the next.
    const auto targets = targets_;
    for (const Target& t : targets)
        if ((t.events & events) && t.action)
            t.action(*this);
}

unsigned Control::state() const {
    unsigned s = StateNormal;
    if (highlighted_)
        s |= StateHighlighted;
    if (!enabled_)
        s |= StateDisabled;
    if (selected_)
        s |= StateSelected;
    return s;
}

void Control::setEnabled(bool enabled) {
    if (enabled_ == enabled)
        return;
    enabled_ = enabled;
    // Cleared directly, not through setHighlighted, so that stateDidChange runs once for both
    // changes. Tracking goes on, and touchesEnded then reports the lift as TouchUpOutside.
    if (!enabled)
        highlighted_ = false;
    stateDidChange();
}

void Control::setSelected(bool selected) {
    if (selected_ == selected)
        return;
    selected_ = selected;
    stateDidChange();
}

void Control::setHighlighted(bool highlighted) {
    if (highlighted_ == highlighted)
        return;
    highlighted_ = highlighted;
    stateDidChange();
}

void Control::setContentHorizontalAlignment(ContentHorizontalAlignment a) {
    horizontal_ = a;
    setNeedsLayout();
}

void Control::setContentVerticalAlignment(ContentVerticalAlignment a) {
    vertical_ = a;
    setNeedsLayout();
}

bool Control::touchInside(const Touch& touch) const {
    const Point p = touch.locationInView(this);
    const Rect b = bounds();
    // Bounds of 100 by 40 at the origin give a test area of 240 by 180 starting at (-70, -70).
    return Rect(b.minX() - kTouchMargin, b.minY() - kTouchMargin, b.width() + 2 * kTouchMargin,
                b.height() + 2 * kTouchMargin)
        .contains(p);
}

void Control::touchesBegan(const TouchSet& touches, const Event&) {
    if (!enabled_ || tracking_ || touches.empty())
        return;
    tracking_ = true;
    inside_ = true;
    trackedTouch_ = touches.front()->identifier();
    setHighlighted(true);
    sendActionsForControlEvents(TouchDown);
}

void Control::touchesMoved(const TouchSet& touches, const Event&) {
    for (Touch* t : touches) {
        if (!tracking_ || t->identifier() != trackedTouch_)
            continue;
        const bool inside = touchInside(*t);
        unsigned events = inside ? TouchDragInside : TouchDragOutside;
        // Crossing the edge adds a bit to the drag event and both go out in one send, so a target
        // registered for both runs once.
        if (inside != inside_)
            events |= inside ? TouchDragEnter : TouchDragExit;
        inside_ = inside;
        setHighlighted(inside);
        sendActionsForControlEvents(events);
    }
}

void Control::touchesEnded(const TouchSet& touches, const Event&) {
    for (Touch* t : touches) {
        if (!tracking_ || t->identifier() != trackedTouch_)
            continue;
        tracking_ = false;
        const bool inside = touchInside(*t);
        setHighlighted(false);
        sendActionsForControlEvents(inside && enabled_ ? TouchUpInside : TouchUpOutside);
    }
}

void Control::touchesCancelled(const TouchSet& touches, const Event&) {
    for (Touch* t : touches) {
        if (!tracking_ || t->identifier() != trackedTouch_)
            continue;
        tracking_ = false;
        setHighlighted(false);
        sendActionsForControlEvents(TouchCancel);
    }
}

bool Control::gestureRecognizerShouldBegin(const GestureRecognizer& recognizer) const {
    if (recognizer.view() == this || !enabled_)
        return true;
    // Recognizers of other kinds than a tap may begin even over an enabled control.
    return dynamic_cast<const TapGestureRecognizer*>(&recognizer) == nullptr;
}

} // namespace plat::ui
