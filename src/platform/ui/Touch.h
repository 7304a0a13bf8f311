#pragma once
// Touches and the event that carries them. A touch lives from its first contact until it ends
// or is cancelled; it stays with the view that was hit when it began. Main thread only.
#include <memory>
#include <vector>

#include "platform/gfx/Geometry.h"

namespace plat::ui {

class View;
class Window;
class GestureRecognizer;

enum class TouchPhase { Began, Moved, Stationary, Ended, Cancelled };

class Touch {
public:
    TouchPhase phase() const { return phase_; }
    double timestamp() const { return timestamp_; }
    long identifier() const { return id_; }
    int tapCount() const { return 1; }
    View* view() const; // the view hit when the touch began (null once it is gone)
    Window* window() const { return window_; }
    // In `view`'s bounds coordinates (model geometry); null means window coordinates.
    Point locationInView(const View* view) const;
    Point previousLocationInView(const View* view) const;

private:
    friend class Window;
    long id_ = 0;
    TouchPhase phase_ = TouchPhase::Began;
    double timestamp_ = 0;
    Point location_, previous_; // window coordinates
    std::weak_ptr<View> view_;
    Window* window_ = nullptr;
    std::vector<std::shared_ptr<GestureRecognizer>> recognizers_;
    bool takenByRecognizer_ = false; // the view got touchesCancelled; it sees nothing more
};

using TouchSet = std::vector<Touch*>;

class Event {
public:
    double timestamp() const { return timestamp_; }
    const TouchSet& allTouches() const { return all_; }
    TouchSet touchesForView(const View* view) const;

private:
    friend class Window;
    double timestamp_ = 0;
    TouchSet all_;
};

} // namespace plat::ui
