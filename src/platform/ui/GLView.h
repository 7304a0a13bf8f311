#pragma once
// Stands for the GL scene in the view tree: the game's surface is drawn before the tree, so
// this view draws nothing itself, but it takes the touches no view above it takes and hands
// them, in its own coordinates, to its touch handler (or to a subclass's overrides).
// Main thread only.
#include <functional>

#include "platform/ui/View.h"

namespace plat::ui {

class GLView : public View {
public:
    using TouchHandler = std::function<void(TouchPhase phase, const TouchSet& touches, const Event& event)>;

    explicit GLView(const Rect& frame = {});
    void setTouchHandler(TouchHandler handler) { handler_ = std::move(handler); }

    void touchesBegan(const TouchSet& touches, const Event& event) override;
    void touchesMoved(const TouchSet& touches, const Event& event) override;
    void touchesEnded(const TouchSet& touches, const Event& event) override;
    void touchesCancelled(const TouchSet& touches, const Event& event) override;

protected:
    void draw(Canvas&, const Rect&) override {}

private:
    TouchHandler handler_;
};

} // namespace plat::ui
