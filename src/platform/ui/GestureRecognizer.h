#pragma once
// Gesture recognizers attached to views: they see the touches of their view and its subviews
// before the views do. The one-tap recognizer fires its actions when a single finger lifts
// near where it went down; by default the views then get touchesCancelled instead of
// touchesEnded. A tap that lands on an enabled control stays the control's. Main thread only.
#include <functional>
#include <vector>

#include "platform/gfx/Geometry.h"
#include "platform/ui/Touch.h"

namespace plat::ui {

class View;
class GestureRecognizer;

class GestureRecognizerDelegate {
public:
    virtual ~GestureRecognizerDelegate() = default;
    virtual bool gestureRecognizerShouldBegin(GestureRecognizer&) { return true; }
    virtual bool gestureRecognizerShouldReceiveTouch(GestureRecognizer&, const Touch&) { return true; }
};

enum class GestureState { Possible, Began, Changed, Ended, Cancelled, Failed };

class GestureRecognizer {
public:
    using Action = std::function<void(GestureRecognizer&)>;

    explicit GestureRecognizer(Action action = {});
    virtual ~GestureRecognizer() = default;
    GestureRecognizer(const GestureRecognizer&) = delete;
    GestureRecognizer& operator=(const GestureRecognizer&) = delete;

    void addTarget(Action action);
    View* view() const { return view_; }
    GestureState state() const { return state_; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }
    bool cancelsTouchesInView() const { return cancelsTouchesInView_; }
    void setCancelsTouchesInView(bool cancels) { cancelsTouchesInView_ = cancels; }
    // Not owned: it must outlive the recognizer, or be set back to null first.
    void setDelegate(GestureRecognizerDelegate* delegate) { delegate_ = delegate; }
    GestureRecognizerDelegate* delegate() const { return delegate_; }
    Point locationInView(const View* view) const; // of the touch that drove it

    // Fed by the window.
    virtual void touchesBegan(const TouchSet& touches, const Event& event);
    virtual void touchesMoved(const TouchSet& touches, const Event& event);
    virtual void touchesEnded(const TouchSet& touches, const Event& event);
    virtual void touchesCancelled(const TouchSet& touches, const Event& event);
    virtual void reset();
    bool recognized() const { return state_ == GestureState::Ended; }
    void sendActions();

protected:
    // Moving to Ended (recognized) asks the delegate first; a refusal makes it Failed.
    void setState(GestureState state);
    Point location_; // window coordinates

private:
    friend class View;
    View* view_ = nullptr;
    GestureState state_ = GestureState::Possible;
    bool enabled_ = true;
    bool cancelsTouchesInView_ = true;
    GestureRecognizerDelegate* delegate_ = nullptr;
    std::vector<Action> actions_;
};

class TapGestureRecognizer : public GestureRecognizer {
public:
    static constexpr double kAllowableMovement = 10; // points

    using GestureRecognizer::GestureRecognizer;
    void touchesBegan(const TouchSet& touches, const Event& event) override;
    void touchesMoved(const TouchSet& touches, const Event& event) override;
    void touchesEnded(const TouchSet& touches, const Event& event) override;
    void touchesCancelled(const TouchSet& touches, const Event& event) override;
    void reset() override;

private:
    long touchId_ = 0;
    bool tracking_ = false;
    Point start_;
};

} // namespace plat::ui
