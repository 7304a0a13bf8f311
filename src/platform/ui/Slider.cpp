/*
 * Keeps a value within a range, draws it as a track with a thumb, and changes it by touch.
 * thumbCenter turns the value into a position and valueAt does the reverse, both keeping half a
 * thumb free at each end so that the thumb stays inside the bounds. Once Control tracks a touch,
 * it passes through drag, valueAt and setValue, so touches and callers share one clamp.
 * changedWhileDragging_ lasts from the first touch to the last and tells a slider that isn't
 * continuous whether to report at the end.
 */
#include "platform/ui/Slider.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/ImageView.h"
#include "platform/ui/detail/Shapes.h"

namespace plat::ui {
namespace {
constexpr Color kMinimumTrack{0.16, 0.47, 0.93, 1};
constexpr Color kMaximumTrack{0.78, 0.78, 0.80, 1};
} // namespace

struct Slider::Art {
    Image minTrack, maxTrack, thumb;
};

Slider::Slider(const Rect& frame) : Control(frame), art_(std::make_unique<Art>()) {
    setOpaque(false);
    shapes::RoundedRect track;
    track.size = {24, kTrackHeight};
    track.radius = kTrackHeight / 2;
    track.stroke = Color::rgba(0.35, 0.35, 0.35, 1);
    track.lineWidth = 1;
    track.fill = kMinimumTrack;
    art_->minTrack = shapes::render(track).stretchableImage(11, 4);
    track.fill = kMaximumTrack;
    art_->maxTrack = shapes::render(track).stretchableImage(11, 4);
    shapes::RoundedRect thumb;
    thumb.size = {kThumbDiameter, kThumbDiameter};
    thumb.radius = kThumbDiameter / 2;
    thumb.fill = Color::rgba(0.96, 0.96, 0.96, 1);
    thumb.stroke = Color::rgba(0.5, 0.5, 0.5, 1);
    thumb.lineWidth = 1;
    thumb.gloss = Color::rgba(1, 1, 1, 0.8);
    art_->thumb = shapes::render(thumb);
}

// Defined here because unique_ptr can delete Art only where the type is complete.
Slider::~Slider() = default;

void Slider::setValue(float value, bool) {
    // NaN becomes the minimum, as clamp would let it through. The inner max keeps the upper bound
    // from lying below the lower one, which clamp requires.
    const float v = std::isnan(value) ? min_ : std::clamp(value, min_, std::max(min_, max_));
    if (v == value_)
        return;
    value_ = v;
    setNeedsDisplay();
}

// Pushes max_ up when needed so the range can't invert: a minimum of 5 on the range 0 to 1 makes
// it 5 to 5, and a value of 0 then becomes 5.
void Slider::setMinimumValue(float value) {
    min_ = value;
    if (max_ < min_)
        max_ = min_;
    setValue(value_);
}

void Slider::setMaximumValue(float value) {
    max_ = value;
    if (min_ > max_)
        min_ = max_;
    setValue(value_);
}

Point Slider::thumbCenter() const {
    const Rect b = bounds();
    const double r = kThumbDiameter / 2;
    // With a width of 123 the centre travels 100 points, so 0.25 in a range of 0 to 1 lies 11.5 +
    // 25 = 36.5 from the left edge.
    const double span = std::max(0.0, b.width() - 2 * r);
    const double t = max_ > min_ ? (value_ - min_) / (max_ - min_) : 0;
    return {b.minX() + r + span * t, b.midY()};
}

float Slider::valueAt(double x) const {
    const Rect b = bounds();
    const double r = kThumbDiameter / 2;
    const double span = b.width() - 2 * r;
    const double t = span > 0 ? std::clamp((x - b.minX() - r) / span, 0.0, 1.0) : 0;
    return static_cast<float>(min_ + (max_ - min_) * t);
}

void Slider::drag(double x) {
    const float before = value_;
    setValue(valueAt(x + grabOffset_));
    // A finger moving beyond either end keeps giving the same clamped value, so it sends nothing
    // more.
    if (value_ == before)
        return;
    changedWhileDragging_ = true;
    if (continuous_)
        sendActionsForControlEvents(ValueChanged);
}

void Slider::touchesBegan(const TouchSet& touches, const Event& event) {
    Control::touchesBegan(touches, event);
    if (!isTracking() || touches.empty())
        return;
    changedWhileDragging_ = false;
    const double x = touches.front()->locationInView(this).x;
    // The grab area reaches 11.5 + 4 = 15.5 points to each side of the centre. With the thumb at
    // 36.5, a touch at 40 stores -3.5, and the drag below lands on 36.5 again.
    const double thumb = thumbCenter().x;
    // On the thumb it is carried from where it was grabbed; elsewhere it jumps under the finger.
    grabOffset_ = std::abs(x - thumb) <= kThumbDiameter / 2 + 4 ? thumb - x : 0;
    drag(x);
}

void Slider::touchesMoved(const TouchSet& touches, const Event& event) {
    const bool tracking = isTracking();
    Control::touchesMoved(touches, event);
    if (tracking && !touches.empty())
        drag(touches.front()->locationInView(this).x);
}

void Slider::touchesEnded(const TouchSet& touches, const Event& event) {
    // Taken before the base call so that the test below sees the state from before this event,
    // whatever Control does to it.
    const bool tracking = isTracking();
    Control::touchesEnded(touches, event);
    if (tracking && changedWhileDragging_ && !continuous_)
        sendActionsForControlEvents(ValueChanged);
    changedWhileDragging_ = false;
}

void Slider::touchesCancelled(const TouchSet& touches, const Event& event) {
    const bool tracking = isTracking();
    Control::touchesCancelled(touches, event);
    if (tracking && changedWhileDragging_ && !continuous_)
        sendActionsForControlEvents(ValueChanged);
    changedWhileDragging_ = false;
}

void Slider::draw(Canvas& canvas, const Rect& drawn) {
    View::draw(canvas, drawn);
    const Rect b = bounds();
    const double sx = b.width() > 0 ? drawn.width() / b.width() : 1;
    const double sy = b.height() > 0 ? drawn.height() / b.height() : 1;
    // Maps bounds coordinates to the rectangle being drawn into, which may have another origin and
    // size.
    auto toDrawn = [&](const Rect& r) {
        return Rect(drawn.minX() + (r.minX() - b.minX()) * sx, drawn.minY() + (r.minY() - b.minY()) * sy,
                    r.width() * sx, r.height() * sy);
    };
    const Point thumb = thumbCenter();
    const double top = b.midY() - kTrackHeight / 2;
    const double left = b.minX() + 2, right = b.maxX() - 2;
    // Painting order matters: the full track first, the filled part over it up to the thumb's
    // centre, then the thumb, which hides where the two meet.
    ImageView::drawImage(canvas, art_->maxTrack, toDrawn(Rect(left, top, right - left, kTrackHeight)),
                         ContentMode::ScaleToFill);
    if (thumb.x > left)
        ImageView::drawImage(canvas, art_->minTrack,
                             toDrawn(Rect(left, top, std::max(kTrackHeight, thumb.x - left), kTrackHeight)),
                             ContentMode::ScaleToFill);
    const double r = kThumbDiameter / 2;
    ImageView::drawImage(canvas, art_->thumb, toDrawn(Rect(thumb.x - r, thumb.y - r, 2 * r, 2 * r)),
                         ContentMode::ScaleToFill);
}

} // namespace plat::ui
