#pragma once
// A flat progress bar: a rounded rectangle with a background, the progress filled from the left
// inside it and a one-point border. Main thread only.
#include <vector>

#include "platform/ui/View.h"

namespace ads {

class RZFlatProgressBar : public plat::ui::View {
public:
    explicit RZFlatProgressBar(const plat::Rect& frame = {});

    double currentPercentage() const { return currentPercentage_; }
    void setCurrentPercentage(double p); // redraws
    plat::Color progressColor = plat::Color::rgba(1, 1, 1, 0.8);
    plat::Color borderColor = plat::Color::white();
    plat::Color bgColor = plat::Color::clear();
    double radius = 4.5;
    // The filled part, in bounds coordinates, before the clip.
    plat::Rect progressRect() const;
    // The progress as drawn in `bounds`: the filled part clipped to the rounded path, so its
    // end is square and only the path's own rounding shapes it.
    std::vector<plat::Point> progressShape(const plat::Rect& bounds) const;

protected:
    void draw(plat::Canvas& canvas, const plat::Rect& bounds) override;

private:
    double currentPercentage_ = 0;
};

} // namespace ads
