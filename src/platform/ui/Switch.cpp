/*
 * Draws a two-state sliding control from a rendered track picture and a thumb image view, and
 * turns touches into a new state. on_ holds the settled state and the thumb's centre the visible
 * one; during a drag they may differ, until touchesEnded reads the thumb back into on_. placeThumb
 * moves the thumb to where on_ puts it, and draw picks the track from the thumb's position.
 */
#include "platform/ui/Switch.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/ImageView.h"
#include "platform/ui/detail/Shapes.h"

namespace plat::ui {
namespace {
constexpr double kThumbInset = 1;
constexpr Color kOffFill{0.85, 0.85, 0.86, 1};
} // namespace

// Pictures kept between draws; tint is the colour onTrack was rendered with, which lets draw
// notice a changed onTint_.
struct Switch::Art {
    Image onTrack, offTrack;
    Color tint;
    std::shared_ptr<ImageView> thumb;
};

Switch::Switch(const Rect& frame)
    : Control(Rect(frame.minX(), frame.minY(), kWidth, kHeight)), art_(std::make_unique<Art>()) {
    setOpaque(false);
    shapes::RoundedRect thumb;
    thumb.size = {kHeight - 2 * kThumbInset, kHeight - 2 * kThumbInset};
    thumb.radius = thumb.size.height / 2;
    thumb.fill = Color::rgba(0.97, 0.97, 0.97, 1);
    thumb.stroke = Color::rgba(0.55, 0.55, 0.55, 1);
    thumb.lineWidth = 1;
    thumb.gloss = Color::rgba(1, 1, 1, 0.8);
    art_->thumb = std::make_shared<ImageView>(shapes::render(thumb));
    art_->thumb->setUserInteractionEnabled(false);
}

Switch::~Switch() = default;

void Switch::setOnTintColor(const Color& color) {
    onTint_ = color;
    setNeedsDisplay();
}

// The centre stays half the height in from either end: at 79 x 27 it runs from 13.5 to 65.5.
double Switch::thumbX(bool on) const {
    const double half = kHeight / 2;
    return on ? bounds().width() - half : half;
}

void Switch::layoutSubviews() {
    // The thumb is attached here because weak_from_this() is still expired in the constructor.
    // Later layouts find its superview set and leave it alone, even in mid-drag.
    if (!art_->thumb->superview() && !weak_from_this().expired()) {
        addSubview(art_->thumb);
        placeThumb(false);
    }
}

void Switch::placeThumb(bool animated) {
    const Point target{thumbX(on_), bounds().height() / 2};
    if (animated) {
        View::beginAnimations("Switch.thumb");
        View::setAnimationDuration(kSlideDuration);
        View::setAnimationBeginsFromCurrentState(true);
        art_->thumb->setCenter(target);
        View::commitAnimations();
    } else {
        art_->thumb->setCenter(target);
    }
    setNeedsDisplay();
}

void Switch::setOn(bool on, bool animated) {
    on_ = on;
    placeThumb(animated && window());
}

void Switch::draw(Canvas& canvas, const Rect& drawn) {
    View::draw(canvas, drawn);
    Art& a = *art_;
    if (a.onTrack.isNull() || !(a.tint == onTint_)) {
        shapes::RoundedRect track;
        track.size = {kWidth, kHeight};
        track.radius = kHeight / 2;
        track.stroke = Color::rgba(0.5, 0.5, 0.5, 1);
        track.lineWidth = 1;
        track.gloss = Color::rgba(1, 1, 1, 0.25);
        track.fill = onTint_;
        a.onTrack = shapes::render(track);
        track.fill = kOffFill;
        a.offTrack = shapes::render(track);
        a.tint = onTint_;
    }
    // The track takes the colour of the side the thumb is on.
    const bool showsOn = art_->thumb->superview() ? art_->thumb->center().x > bounds().width() / 2 : on_;
    ImageView::drawImage(canvas, showsOn ? a.onTrack : a.offTrack, drawn, ContentMode::ScaleToFill);
}

void Switch::touchesBegan(const TouchSet& touches, const Event& event) {
    Control::touchesBegan(touches, event);
    if (!isTracking() || touches.empty())
        return;
    dragged_ = false;
    // Added back on each move so the thumb does not jump under the finger: grabbed at 20 with its
    // centre at 13.5 the offset is -6.5, and a finger at 40 puts it at 33.5.
    grabOffset_ = art_->thumb->center().x - touches.front()->locationInView(this).x;
}

void Switch::touchesMoved(const TouchSet& touches, const Event& event) {
    const bool tracking = isTracking();
    Control::touchesMoved(touches, event);
    if (!tracking || touches.empty())
        return;
    const double x = touches.front()->locationInView(this).x + grabOffset_;
    const double clamped = std::clamp(x, thumbX(false), thumbX(true));
    // Until the thumb would move 4 points the touch still counts as a tap; after that every move
    // is followed.
    if (!dragged_ && std::abs(clamped - art_->thumb->center().x) < 4)
        return;
    dragged_ = true;
    art_->thumb->setCenter({clamped, bounds().height() / 2});
    setNeedsDisplay();
}

void Switch::touchesEnded(const TouchSet& touches, const Event& event) {
    // Read before the base class handles the touch, which may end the tracking.
    const bool tracking = isTracking();
    Control::touchesEnded(touches, event);
    if (!tracking)
        return;
    const bool wasOn = on_;
    // A drag settles by the middle, 39.5 at full width, and exactly the middle is off. A drag back
    // to its starting side sends no action.
    on_ = dragged_ ? art_->thumb->center().x > bounds().width() / 2 : !on_;
    placeThumb(true);
    if (on_ != wasOn)
        sendActionsForControlEvents(ValueChanged);
}

void Switch::touchesCancelled(const TouchSet& touches, const Event& event) {
    Control::touchesCancelled(touches, event);
    // Dragging leaves on_ unchanged, so this slides the thumb back to the state before the touch.
    placeThumb(true);
}

} // namespace plat::ui
