#pragma once
// The root of the view tree: the 1024 x 768 landscape screen. It turns raw finger input into
// touches (hit test when a finger goes down, then the same view until it lifts), feeds gesture
// recognizers, routes keys, text and the mouse wheel, and composites the tree over the GL scene
// with the drawn (animated) values. A recognizer that begins a continuous gesture (a scroll
// view's drag) takes the touch: the view it began on gets touchesCancelled and nothing more.
// Main thread only.
#include <functional>
#include <map>
#include <memory>

#include "platform/ui/View.h"

namespace plat::ui {

class Window : public View {
public:
    static constexpr double kWidth = 1024, kHeight = 768;

    explicit Window(const Rect& frame = Rect(0, 0, kWidth, kHeight));
    ~Window() override;

    // One finger's input in window points. A finger that goes down on nothing that takes
    // touches is ignored until it lifts.
    void handleTouch(long id, TouchPhase phase, Point location, double timestamp);
    // The window that keys, text and alerts go to: the last one made key (a screen makes its
    // window key).
    static Window* keyWindow();
    void makeKeyWindow();
    View* firstResponder() const { return firstResponder_; }
    // Keys and typed text go to the first responder when it is inside the front-most modal
    // layer (or no modal layer is up), then to that layer. True when handled.
    bool handleKey(Key key);
    bool handleText(const std::string& utf8);
    // The view under `location` and then its ancestors are offered the wheel's scroll.
    bool handleScrollWheel(Point location, double dx, double dy);
    View* frontModalLayer() const;
    void cancelAllTouches();
    size_t activeTouchCount() const { return touches_.size(); }

    // Lays out and draws the tree; the canvas starts in screen points.
    void composite(Canvas& canvas);
    void setNeedsComposite();
    bool needsComposite() const { return needsComposite_; }
    // A frame is wanted: something changed, an animation runs, or a view changes with time.
    bool wantsFrames() const;
    // Called (at most once until the next composite) when a frame becomes wanted.
    void setCompositeRequestHandler(std::function<void()> handler) { requestHandler_ = std::move(handler); }
    size_t viewsDrawnLastFrame() const { return drawnLastFrame_; }

private:
    friend class View;
    void viewLeft(View& view);
    void setFirstResponder(View* view) { firstResponder_ = view; }
    void drawTree(View& view, Canvas& canvas, const Transform3D& parent, double parentAlpha);
    void deliver(TouchPhase phase, Touch& touch, const Event& event);

    std::map<long, std::shared_ptr<Touch>> touches_; // shared: a handler may end touches mid-delivery
    bool needsComposite_ = true;
    bool requested_ = false;
    bool continuous_ = false;
    size_t drawnLastFrame_ = 0;
    std::function<void()> requestHandler_;
    View* firstResponder_ = nullptr; // cleared when it leaves the window
};

} // namespace plat::ui
