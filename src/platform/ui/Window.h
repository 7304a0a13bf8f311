#pragma once
// The root of the view tree: the 1024 x 768 landscape screen. It turns raw finger input into
// touches (hit test when a finger goes down, then the same view until it lifts), feeds gesture
// recognizers, and composites the tree over the GL scene with the drawn (animated) values.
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
    void drawTree(View& view, Canvas& canvas, const AffineTransform& parent, double parentAlpha);
    void deliver(TouchPhase phase, Touch& touch, const Event& event);

    std::map<long, std::shared_ptr<Touch>> touches_; // shared: a handler may end touches mid-delivery
    bool needsComposite_ = true;
    bool requested_ = false;
    bool continuous_ = false;
    size_t drawnLastFrame_ = 0;
    std::function<void()> requestHandler_;
};

} // namespace plat::ui
