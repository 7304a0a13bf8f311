/*
 * Runs `touchUpCallback` when the first touch of an ended set lies inside the bounds, ignoring the
 * other touches.
 */
#include "ads/view/RZTouchCallbackView.h"

namespace ads {

void RZTouchCallbackView::touchesEnded(const plat::ui::TouchSet& touches, const plat::ui::Event& event) {
    if (touches.empty())
        return;
    const plat::Point p = touches.front()->locationInView(this);
    if (bounds().contains(p) && touchUpCallback)
        touchUpCallback(event);
}

} // namespace ads
