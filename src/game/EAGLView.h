#pragma once
// The game's OpenGL view in the view tree: a 768 x 1024 portrait view over the GL surface's
// scene, which the application turns by -90 degrees into the landscape window. It presents
// frames and hands touches, in its own portrait coordinates, to the application: one finger
// (tap, grab, throw) in the landscape single-player view, one finger per player in the
// portrait head-to-head view. Main thread only.
#include "platform/gfx/Geometry.h"
#include "platform/ui/GLView.h"

namespace plat {
class GLSurface;
}

namespace game {

class EAGLView : public plat::ui::GLView {
public:
    // What the view tells the application delegate.
    class TouchTarget {
    public:
        virtual ~TouchTarget() = default;
        virtual void handleTap(plat::Point location) = 0;
        virtual void handleGrab(plat::Point location) = 0;
        virtual void handleThrow(plat::Point location) = 0;
        virtual void handleMPBegin(int player, plat::Point location) = 0;
        virtual void handleMPMoved(int player, plat::Point location) = 0;
    };

    static constexpr const char* kEAGLColorFormatRGB565 = "EAGLColorFormatRGB565";
    // Head-to-head touches in this band across the net (y from 432 to screenWidth - 432) count
    // for nobody.
    static constexpr float kNetBand = 432;

    explicit EAGLView(plat::GLSurface& surface);

    void setTouchTarget(TouchTarget* target) { target_ = target; } // not owned
    TouchTarget* touchTarget() const { return target_; }

    // Presents the scene; false, with the log line, when the surface cannot.
    bool swapBuffers();
    static bool swapBuffers(plat::GLSurface& surface);
    bool setCurrentContext();
    bool clearCurrentContext(); // no context current; false, with the log line, on failure
    bool isCurrentContext() const;
    void bindFB(); // current context, scene framebuffer bound

    plat::Size surfaceSize() const;
    unsigned framebuffer() const;
    const char* pixelFormat() const { return kEAGLColorFormatRGB565; }
    unsigned depthFormat() const { return 0; }
    plat::Point convertPointFromViewToSurface(plat::Point point) const;
    plat::Rect convertRectFromViewToSurface(const plat::Rect& rect) const;

    // Several fingers only in the portrait (head-to-head) view.
    bool wantsMultipleTouch() const;
    plat::ui::View* hitTest(plat::Point point) override;
    void touchesBegan(const plat::ui::TouchSet& touches, const plat::ui::Event& event) override;
    void touchesMoved(const plat::ui::TouchSet& touches, const plat::ui::Event& event) override;
    void touchesEnded(const plat::ui::TouchSet& touches, const plat::ui::Event& event) override;

private:
    void routePlayers(const plat::ui::Event& event, bool began);

    plat::GLSurface& surface_;
    TouchTarget* target_ = nullptr;
};

} // namespace game
