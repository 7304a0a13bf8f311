#pragma once
// An indeterminate progress bar: a white rounded outline with diagonal stripes inside that move
// one point every 1/60 s and repeat every 2 (height - 9) points. Its timer holds the bar weakly
// and ends when the bar is gone, so no timer outlives the view. Main thread only; make it with
// std::make_shared (the timer starts on the first step of the run loop after creation).
#include <memory>
#include <vector>

#include "platform/Timer.h"
#include "platform/ui/View.h"

namespace ads {

class RZUnderfinedProgressBar : public plat::ui::View {
public:
    static std::shared_ptr<RZUnderfinedProgressBar> create(const plat::Rect& frame);
    explicit RZUnderfinedProgressBar(const plat::Rect& frame);
    ~RZUnderfinedProgressBar() override;

    double offset() const { return offset_; }
    const std::shared_ptr<plat::Timer>& timer() const { return timer_; }
    void step();
    // The stripes' left edges (bounds coordinates, before the clip) for the current offset.
    std::vector<double> stripePositions() const;
    // The stripes as drawn in `bounds`: each clipped to the rounded inside of the outline.
    std::vector<std::vector<plat::Point>> stripes(const plat::Rect& bounds) const;

protected:
    void draw(plat::Canvas& canvas, const plat::Rect& bounds) override;

private:
    double offset_ = 0;
    std::shared_ptr<plat::Timer> timer_;
};

} // namespace ads
