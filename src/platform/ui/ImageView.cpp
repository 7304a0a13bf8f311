/*
 * Draws an image into a view, either placed by the content mode or, when it has caps, stretched in
 * nine parts. imageRect does the placing for both drawImage and drawingArea, so the reported area
 * matches what is painted.
 */
#include "platform/ui/ImageView.h"

#include <algorithm>

#include "platform/gfx/Canvas.h"

namespace plat::ui {
namespace {

// Caps stay at their size (shrunk in proportion when the rectangle is smaller than both caps).
void drawStretched(Canvas& canvas, const Image& image, const Rect& r) {
    const Size is = image.size();
    const double k = 1.0 / image.scale();
    const double left = image.leftCapWidth() * k, top = image.topCapHeight() * k;
    // The stretched middle is one pixel wide, and the right cap is what remains: a 21-pixel image
    // at scale 1 with a left cap of 10 gives 21 - 10 - 1 = 10. Without a left cap the whole width
    // stretches, and the same goes for the height.
    const double right = left > 0 ? is.width - left - k : 0, bottom = top > 0 ? is.height - top - k : 0;
    auto split = [](double a, double b, double total, double& da, double& db) {
        const double caps = a + b;
        // Caps of 10 and 10 in a width of 15 give a factor of 0.75, so each becomes 7.5 and no
        // middle is left.
        const double f = caps > total && caps > 0 ? total / caps : 1;
        da = a * f;
        db = b * f;
    };
    double dl, dr, dt, db;
    split(left, right, r.width(), dl, dr);
    split(top, bottom, r.height(), dt, db);
    // Source and destination columns and rows: cap, stretched middle, cap.
    const double sx[4] = {0, left, is.width - right, is.width};
    const double dx[4] = {r.minX(), r.minX() + dl, r.maxX() - dr, r.maxX()};
    const double sy[4] = {0, top, is.height - bottom, is.height};
    const double dy[4] = {r.minY(), r.minY() + dt, r.maxY() - db, r.maxY()};
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) {
            const Rect src(sx[col], sy[row], sx[col + 1] - sx[col], sy[row + 1] - sy[row]);
            const Rect dst(dx[col], dy[row], dx[col + 1] - dx[col], dy[row + 1] - dy[row]);
            // Skips the parts that have no size, such as the cap columns of an image with only a
            // top cap.
            if (src.isEmpty() || dst.isEmpty())
                continue;
            canvas.drawImage(image, src, dst);
        }
}

} // namespace

ImageView::ImageView(const Rect& frame) : View(frame) {
    setUserInteractionEnabled(false);
    setOpaque(false);
}

ImageView::ImageView(const Image& image) : ImageView(Rect({0, 0}, image.size())) {
    image_ = image;
}

void ImageView::setImage(const Image& image) {
    image_ = image;
    setNeedsDisplay();
}

Size ImageView::sizeThatFits(Size size) const {
    return image_.isNull() ? size : image_.size();
}

namespace {

// Where `image` lands in `r` under `mode` (stretchable images fill `r`).
Rect imageRect(const Image& image, const Rect& r, ContentMode mode) {
    const Size is = image.size();
    if (image.leftCapWidth() > 0 || image.topCapHeight() > 0)
        return r;
    switch (mode) {
    case ContentMode::ScaleAspectFit:
    case ContentMode::ScaleAspectFill: {
        // A 200 by 100 image in a 100 by 100 rectangle has ratios 0.5 and 1. Fit takes 0.5 and
        // gives 100 by 50, centred; fill takes 1 and gives 200 by 100, reaching 50 past each side.
        const double sx = r.width() / is.width, sy = r.height() / is.height;
        const double s = mode == ContentMode::ScaleAspectFit ? std::min(sx, sy) : std::max(sx, sy);
        const Size size{is.width * s, is.height * s};
        return Rect(r.midX() - size.width / 2, r.midY() - size.height / 2, size.width, size.height);
    }
    case ContentMode::Center:
        return Rect(r.midX() - is.width / 2, r.midY() - is.height / 2, is.width, is.height);
    default:
        return r;
    }
}

} // namespace

void ImageView::drawImage(Canvas& canvas, const Image& image, const Rect& r, ContentMode mode) {
    if (image.isNull() || r.isEmpty())
        return;
    if (image.leftCapWidth() > 0 || image.topCapHeight() > 0) {
        drawStretched(canvas, image, r);
        return;
    }
    canvas.drawImage(image, imageRect(image, r, mode));
}

// Returns the smallest rectangle around both the bounds and the image, since aspect fill and
// centring can paint outside the bounds.
Rect ImageView::drawingArea(const Rect& bounds) const {
    if (image_.isNull() || bounds.isEmpty())
        return bounds;
    const Rect image = imageRect(image_, bounds, contentMode());
    const double x0 = std::min(bounds.minX(), image.minX()), y0 = std::min(bounds.minY(), image.minY());
    return Rect(x0, y0, std::max(bounds.maxX(), image.maxX()) - x0,
                std::max(bounds.maxY(), image.maxY()) - y0);
}

void ImageView::draw(Canvas& canvas, const Rect& bounds) {
    // The base draws first, so the image lies on top of it.
    View::draw(canvas, bounds);
    drawImage(canvas, image_, bounds, contentMode());
}

} // namespace plat::ui
