#pragma once
// A view that draws a border of `borderWidth` on the chosen edges (1 top, 2 right, 4 bottom,
// 8 left), inside its bounds. Changing any of the three redraws it. Main thread only.
#include <cstdint>

#include "platform/ui/View.h"

namespace ads {

class RZBorderedInsideView : public plat::ui::View {
public:
    enum Edge : int8_t { Top = 1, Right = 2, Bottom = 4, Left = 8 };
    using View::View;

    plat::Color borderColor() const { return borderColor_; }
    void setBorderColor(const plat::Color& c);
    double borderWidth() const { return borderWidth_; }
    void setBorderWidth(double w);
    int8_t borderMask() const { return borderMask_; }
    void setBorderMask(int8_t mask);

    // The rectangles filled with the border colour, in bounds coordinates.
    std::vector<plat::Rect> borderRects() const;

protected:
    void draw(plat::Canvas& canvas, const plat::Rect& bounds) override;

private:
    plat::Color borderColor_ = plat::Color::clear();
    double borderWidth_ = 0;
    int8_t borderMask_ = 0;
};

} // namespace ads
