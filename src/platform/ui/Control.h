#pragma once
// The base of buttons: enabled, selected and highlighted states and target-action for control
// events. A control tracks the finger that went down on it: highlighted while the finger is
// inside (with a margin), touch-up-inside when it lifts there. A disabled control takes no
// touches. Main thread only.
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/ui/View.h"

namespace plat::ui {

enum ControlEvent : unsigned {
    TouchDown = 1 << 0,
    TouchDownRepeat = 1 << 1,
    TouchDragInside = 1 << 2,
    TouchDragOutside = 1 << 3,
    TouchDragEnter = 1 << 4,
    TouchDragExit = 1 << 5,
    TouchUpInside = 1 << 6,
    TouchUpOutside = 1 << 7,
    TouchCancel = 1 << 8,
    ValueChanged = 1 << 12,
    EditingDidBegin = 1 << 16,
    EditingChanged = 1 << 17,
    EditingDidEnd = 1 << 18,
    AllTouchEvents = 0x0FFF,
};

enum ControlState : unsigned {
    StateNormal = 0,
    StateHighlighted = 1 << 0,
    StateDisabled = 1 << 1,
    StateSelected = 1 << 2
};

enum class ContentHorizontalAlignment { Center = 0, Left = 1, Right = 2, Fill = 3 };
enum class ContentVerticalAlignment { Center = 0, Top = 1, Bottom = 2, Fill = 3 };

class Control : public View {
public:
    using Action = std::function<void(Control& sender)>;
    using TargetId = uint64_t;
    // How far outside its bounds a tracked finger still counts as inside.
    static constexpr double kTouchMargin = 70;

    explicit Control(const Rect& frame = {});

    TargetId addTarget(Action action, unsigned events);
    void removeTarget(TargetId id);
    void sendActionsForControlEvents(unsigned events);

    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled);
    bool isSelected() const { return selected_; }
    void setSelected(bool selected);
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool highlighted);
    bool isTracking() const { return tracking_; }
    unsigned state() const;
    ContentHorizontalAlignment contentHorizontalAlignment() const { return horizontal_; }
    void setContentHorizontalAlignment(ContentHorizontalAlignment a);
    ContentVerticalAlignment contentVerticalAlignment() const { return vertical_; }
    void setContentVerticalAlignment(ContentVerticalAlignment a);

    bool acceptsTouches() const override { return enabled_ && View::acceptsTouches(); }
    void touchesBegan(const TouchSet& touches, const Event& event) override;
    void touchesMoved(const TouchSet& touches, const Event& event) override;
    void touchesEnded(const TouchSet& touches, const Event& event) override;
    void touchesCancelled(const TouchSet& touches, const Event& event) override;
    // A tap recognizer of a superview does not take a tap that lands on an enabled control.
    bool gestureRecognizerShouldBegin(const GestureRecognizer& recognizer) const override;

protected:
    virtual void stateDidChange() {}

private:
    bool touchInside(const Touch& touch) const;
    struct Target {
        TargetId id;
        Action action;
        unsigned events;
    };
    std::vector<Target> targets_;
    TargetId nextId_ = 1;
    bool enabled_ = true, selected_ = false, highlighted_ = false;
    bool tracking_ = false, inside_ = false;
    long trackedTouch_ = 0;
    ContentHorizontalAlignment horizontal_ = ContentHorizontalAlignment::Center;
    ContentVerticalAlignment vertical_ = ContentVerticalAlignment::Center;
};

} // namespace plat::ui
