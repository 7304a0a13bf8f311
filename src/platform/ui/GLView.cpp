/*
 * Forwards the four touch callbacks to one handler, with the phase as an argument telling them
 * apart; while no handler is set, the touches are dropped here without being passed on to the base
 * class.
 */
#include "platform/ui/GLView.h"

namespace plat::ui {

GLView::GLView(const Rect& frame) : View(frame) {}

void GLView::touchesBegan(const TouchSet& touches, const Event& event) {
    if (handler_)
        handler_(TouchPhase::Began, touches, event);
}
void GLView::touchesMoved(const TouchSet& touches, const Event& event) {
    if (handler_)
        handler_(TouchPhase::Moved, touches, event);
}
void GLView::touchesEnded(const TouchSet& touches, const Event& event) {
    if (handler_)
        handler_(TouchPhase::Ended, touches, event);
}
void GLView::touchesCancelled(const TouchSet& touches, const Event& event) {
    if (handler_)
        handler_(TouchPhase::Cancelled, touches, event);
}

} // namespace plat::ui
