#pragma once
// A horizontal slider: a value between a minimum and a maximum, a thumb the finger drags (a
// touch elsewhere on the track jumps the thumb there first). While dragging it sends
// ValueChanged at every change (continuous, the default) or once when let go. setValue sends
// nothing. Main thread only.
#include <memory>

#include "platform/ui/Control.h"

namespace plat::ui {

class Slider : public Control {
public:
    static constexpr double kThumbDiameter = 23;
    static constexpr double kTrackHeight = 9;

    explicit Slider(const Rect& frame = {});
    ~Slider() override;

    float value() const { return value_; }
    void setValue(float value, bool animated = false);
    float minimumValue() const { return min_; }
    void setMinimumValue(float value);
    float maximumValue() const { return max_; }
    void setMaximumValue(float value);
    bool isContinuous() const { return continuous_; }
    void setContinuous(bool on) { continuous_ = on; }

    // The thumb's centre in the slider's bounds, for the value now.
    Point thumbCenter() const;

    void touchesBegan(const TouchSet& touches, const Event& event) override;
    void touchesMoved(const TouchSet& touches, const Event& event) override;
    void touchesEnded(const TouchSet& touches, const Event& event) override;
    void touchesCancelled(const TouchSet& touches, const Event& event) override;

protected:
    void draw(Canvas& canvas, const Rect& bounds) override;

private:
    float valueAt(double x) const;
    void drag(double x);

    float value_ = 0, min_ = 0, max_ = 1;
    bool continuous_ = true;
    bool changedWhileDragging_ = false;
    double grabOffset_ = 0;
    struct Art;
    std::unique_ptr<Art> art_;
};

} // namespace plat::ui
