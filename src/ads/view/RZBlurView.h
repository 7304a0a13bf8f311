#pragma once
// The blur behind an ad: what is drawn under the view in the frame, read back, blurred on the
// CPU at a quarter of the output resolution and drawn over itself with a dark tint. Main
// thread only.
#include "platform/ui/View.h"

namespace ads {

class RZBlurView : public plat::ui::View {
public:
    static constexpr int kRadius = 24; // points
    explicit RZBlurView(const plat::Rect& frame);

protected:
    void draw(plat::Canvas& canvas, const plat::Rect& bounds) override;
};

} // namespace ads
