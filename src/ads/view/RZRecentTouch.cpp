#include "ads/view/RZRecentTouch.h"

#include "platform/Clock.h"
#include "platform/ui/PressHitTest.h"

namespace ads {

void RZRecentTouch::noteHit(const plat::ui::View* hit, plat::Point point) {
    if (!hit || !plat::ui::PressHitTest::active())
        return;
    time_ = plat::Clock::now();
    point_ = point;
    touched_ = true;
}

bool RZRecentTouch::recent() const {
    return touched_ && plat::Clock::now() - time_ <= kClickWindow;
}

std::optional<plat::Point> RZRecentTouch::take() {
    const bool was = recent();
    touched_ = false;
    return was ? std::optional<plat::Point>(point_) : std::nullopt;
}

} // namespace ads
