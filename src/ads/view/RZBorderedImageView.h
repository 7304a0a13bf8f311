#pragma once
// An image view whose corners are rounded and clipped, with a border drawn inside its edge
// along the same rounding (the post-video toaster's app icon). The canvas clips to rectangles
// only, so the picture is composed once into an image of its own (per image, size and look) at
// twice the point size, and that is drawn. The image fills the bounds. Main thread only.
#include "platform/gfx/Image.h"
#include "platform/ui/ImageView.h"

namespace ads {

class RZBorderedImageView : public plat::ui::ImageView {
public:
    static constexpr double kComposeScale = 2;

    explicit RZBorderedImageView(const plat::Rect& frame = {});

    double borderWidth() const { return borderWidth_; }
    void setBorderWidth(double width);
    plat::Color borderColor() const { return borderColor_; }
    void setBorderColor(const plat::Color& color);
    double cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(double radius);

    // What is drawn for the current image and bounds (a null image without either).
    plat::Image composedImage() const;

protected:
    void draw(plat::Canvas& canvas, const plat::Rect& bounds) override;

private:
    double borderWidth_ = 0;
    plat::Color borderColor_ = plat::Color::clear();
    double cornerRadius_ = 0;
    // The last composition and what it was made from.
    mutable plat::Image composed_;
    mutable plat::Image composedFrom_; // held, so its identity cannot be reused meanwhile
    mutable plat::Size composedSize_;
    mutable bool composedStale_ = true;
};

} // namespace ads
