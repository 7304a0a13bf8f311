#pragma once
// A drawn close cross: two white strokes of width 8 from corner to corner. Main thread only.
#include "platform/ui/View.h"

namespace ads {

class RZCloseButton : public plat::ui::View {
public:
    explicit RZCloseButton(const plat::Rect& frame = {});
    static constexpr double kLineWidth = 8;

protected:
    void draw(plat::Canvas& canvas, const plat::Rect& bounds) override;
};

} // namespace ads
