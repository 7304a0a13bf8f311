/*
 * Passes context and present calls through to the GL surface, logging each failure and returning
 * false, and sorts incoming touches for the touch target. GameGlobals.landscapeView is read again
 * on each touch event, so a switch of view takes effect with the next event. In landscape the
 * first changed touch goes straight to tap, grab or throw; otherwise routePlayers assigns fingers
 * to the two players. With no target set, touches are dropped.
 */
#include "game/EAGLView.h"

#include <array>

#include "game/GameGlobals.h"
#include "platform/Log.h"
#include "platform/gfx/GLSurface.h"
#include "platform/ui/Touch.h"

namespace game {

namespace {
constexpr const char* kSwapFailed = "Failed to swap renderbuffer in %s";
constexpr const char* kSetContextFailed = "Failed to set current context %p in %s";
constexpr const char* kClearContextFailed = "Failed to clear current context in %s";
} // namespace

EAGLView::EAGLView(plat::GLSurface& surface)
    : GLView(plat::Rect({0, 0}, surface.surfaceSize())), surface_(surface) {}

bool EAGLView::swapBuffers(plat::GLSurface& surface) {
    if (surface.present())
        return true;
    plat::logf(kSwapFailed, "-[EAGLView swapBuffers]");
    return false;
}

bool EAGLView::swapBuffers() {
    return swapBuffers(surface_);
}

bool EAGLView::setCurrentContext() {
    if (surface_.makeCurrent())
        return true;
    plat::logf(kSetContextFailed, static_cast<void*>(&surface_), "-[EAGLView setCurrentContext]");
    return false;
}

bool EAGLView::clearCurrentContext() {
    if (surface_.clearCurrent())
        return true;
    plat::logf(kClearContextFailed, "-[EAGLView clearCurrentContext]");
    return false;
}

bool EAGLView::isCurrentContext() const {
    return surface_.isCurrentContext();
}

// Binds only once this surface's context is current, because GL binding calls act on whichever
// context is current. On failure the log line is written and no binding changes.
void EAGLView::bindFB() {
    if (setCurrentContext())
        surface_.bindSceneFramebuffer();
}

plat::Size EAGLView::surfaceSize() const {
    return surface_.surfaceSize();
}

unsigned EAGLView::framebuffer() const {
    return surface_.sceneFramebuffer();
}

// Scales by the ratio of surface to bounds: with bounds of 768 x 1024 and a surface of 1536 x
// 2048, (384, 256) becomes (768, 512). Empty bounds would divide by zero, so the point comes back
// unchanged.
plat::Point EAGLView::convertPointFromViewToSurface(plat::Point p) const {
    const plat::Rect b = bounds();
    const plat::Size s = surfaceSize();
    if (b.isEmpty())
        return p;
    return {(p.x - b.minX()) / b.width() * s.width, (p.y - b.minY()) / b.height() * s.height};
}

plat::Rect EAGLView::convertRectFromViewToSurface(const plat::Rect& r) const {
    const plat::Rect b = bounds();
    const plat::Size s = surfaceSize();
    if (b.isEmpty())
        return r;
    return plat::Rect(convertPointFromViewToSurface(r.origin),
                      plat::Size{r.width() / b.width() * s.width, r.height() / b.height() * s.height});
}

bool EAGLView::wantsMultipleTouch() const {
    return GameGlobals.landscapeView == 0;
}

plat::ui::View* EAGLView::hitTest(plat::Point point) {
    // The window reads the flag right after the hit test, when a finger comes down.
    setMultipleTouchEnabled(wantsMultipleTouch());
    return GLView::hitTest(point);
}

// Walks the event's whole touch list, not just the changed touches, so a begin call can also go
// out for a finger that was already down.
void EAGLView::routePlayers(const plat::ui::Event& event, bool began) {
    std::array<bool, 2> handled{};
    // With a screenWidth of 1024 this is 592, so y = 500 counts for nobody, and neither do 432 and
    // 592 themselves. Portrait y runs along the landscape width, hence screenWidth here and
    // screenCentreX below.
    const float far = GameGlobals.screenWidth - kNetBand;
    for (const plat::ui::Touch* touch : event.allTouches()) {
        const plat::Point p = touch->locationInView(this);
        if (!(p.y < kNetBand || p.y > far))
            continue;
        const int player = p.y < GameGlobals.screenCentreX ? 1 : 0;
        // The first touch listed on each half wins; a second finger there is ignored for this
        // event.
        if (handled[static_cast<size_t>(player)])
            continue;
        handled[static_cast<size_t>(player)] = true;
        if (began)
            target_->handleMPBegin(player, p);
        else
            target_->handleMPMoved(player, p);
    }
}

void EAGLView::touchesBegan(const plat::ui::TouchSet& touches, const plat::ui::Event& event) {
    if (!target_ || touches.empty())
        return;
    if (GameGlobals.landscapeView)
        target_->handleTap(touches.front()->locationInView(this));
    else
        routePlayers(event, true);
}

void EAGLView::touchesMoved(const plat::ui::TouchSet& touches, const plat::ui::Event& event) {
    if (!target_ || touches.empty())
        return;
    if (GameGlobals.landscapeView)
        target_->handleGrab(touches.front()->locationInView(this));
    else
        routePlayers(event, false);
}

// Only landscape play has a throw; lifting a finger in the portrait view is not reported.
void EAGLView::touchesEnded(const plat::ui::TouchSet& touches, const plat::ui::Event&) {
    if (target_ && !touches.empty() && GameGlobals.landscapeView)
        target_->handleThrow(touches.front()->locationInView(this));
}

} // namespace game
