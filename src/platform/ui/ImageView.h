#pragma once
// A view that shows an image: scaled to fill, fitted or filled keeping its aspect, or centred
// at its own size; a stretchable image keeps its caps and stretches its middle. Image views
// take no touches by default but hold subviews like any view. Main thread only.
#include "platform/gfx/Image.h"
#include "platform/ui/View.h"

namespace plat::ui {

class ImageView : public View {
public:
    explicit ImageView(const Rect& frame = {});
    explicit ImageView(const Image& image); // sized to the image

    const Image& image() const { return image_; }
    void setImage(const Image& image);
    Size sizeThatFits(Size size) const override;

    // Draws `image` into `rect` as `mode` says (stretchable images fill `rect` with caps).
    static void drawImage(Canvas& canvas, const Image& image, const Rect& rect, ContentMode mode);

protected:
    void draw(Canvas& canvas, const Rect& bounds) override;
    Rect drawingArea(const Rect& bounds) const override; // a centred image may pass its bounds

private:
    Image image_;
};

} // namespace plat::ui
