/*
 * Builds the rounded, bordered picture pixel by pixel from the signed distance to the edge, and
 * keeps the result for later draws. The look setters only mark it stale and ask for a redraw;
 * composedImage() itself notices a new source image or size, so those need no setter here. draw()
 * then paints the kept picture over the bounds.
 */
#include "ads/view/RZBorderedImageView.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/gfx/Canvas.h"

namespace ads {
namespace {

// Signed distance (points) from `p` to the edge of the rounded rectangle (0, 0, w, h); negative
// inside.
double distanceToEdge(double px, double py, double w, double h, double r) {
    // Symmetry folds the point into one quadrant, measured from the centre of that corner's arc.
    // In a 100 by 100 square with r 10, (100, 50) gives q (10, -40) and distance 0, while the
    // corner (0, 0) gives q (10, 10) and about 4.1, outside the arc.
    const double qx = std::abs(px - w / 2) - (w / 2 - r), qy = std::abs(py - h / 2) - (h / 2 - r);
    return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - r;
}

// Premultiplied RGBA of `image` at (u, v) in its pixels, bilinear.
void sample(const plat::Image& image, double u, double v, double out[4]) {
    const int w = image.pixelWidth(), h = image.pixelHeight();
    // Pixel centres lie at halves, hence the shift by 0.5. The clamp repeats the edge pixels, so
    // no neighbour is read outside the image.
    u = std::clamp(u - 0.5, 0.0, static_cast<double>(w - 1));
    v = std::clamp(v - 0.5, 0.0, static_cast<double>(h - 1));
    const int x0 = static_cast<int>(u), y0 = static_cast<int>(v);
    const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
    const double fx = u - x0, fy = v - y0;
    const uint8_t* px = image.pixels();
    auto at = [&](int x, int y, int c) { return px[(static_cast<size_t>(y) * w + x) * 4 + c]; };
    for (int c = 0; c < 4; ++c)
        out[c] = ((at(x0, y0, c) * (1 - fx) + at(x1, y0, c) * fx) * (1 - fy) +
                  (at(x0, y1, c) * (1 - fx) + at(x1, y1, c) * fx) * fy) /
                 255.0;
}

} // namespace

RZBorderedImageView::RZBorderedImageView(const plat::Rect& frame) : ImageView(frame) {}

void RZBorderedImageView::setBorderWidth(double width) {
    // A negative width counts as 0, which draws no ring.
    borderWidth_ = std::max(0.0, width);
    composedStale_ = true;
    setNeedsDisplay();
}

void RZBorderedImageView::setBorderColor(const plat::Color& color) {
    borderColor_ = color;
    composedStale_ = true;
    setNeedsDisplay();
}

void RZBorderedImageView::setCornerRadius(double radius) {
    cornerRadius_ = std::max(0.0, radius);
    composedStale_ = true;
    setNeedsDisplay();
}

plat::Image RZBorderedImageView::composedImage() const {
    const plat::Image& source = image();
    const plat::Size size = bounds().size;
    if (source.isNull() || !(size.width > 0) || !(size.height > 0) || source.pixelWidth() <= 0 ||
        source.pixelHeight() <= 0)
        return {};
    // The composition is reused only while look, source and size are all unchanged.
    if (!composedStale_ && composedFrom_.identity() == source.identity() &&
        composedSize_.width == size.width && composedSize_.height == size.height)
        return composed_;
    const double s = kComposeScale;
    const int pw = std::clamp(static_cast<int>(std::ceil(size.width * s)), 1, 2048);
    const int ph = std::clamp(static_cast<int>(std::ceil(size.height * s)), 1, 2048);
    const double w = size.width, h = size.height;
    // The radius stops at half the shorter side: 30 on a 100 by 40 view becomes 20, giving round
    // ends.
    const double r = std::min(cornerRadius_, std::min(w, h) / 2);
    const double bw = std::min(borderWidth_, std::min(w, h) / 2);
    // How much of a pixel lies inside an edge at distance d (points) from its centre.
    auto coverage = [s](double d) { return std::clamp(0.5 - d * s, 0.0, 1.0); };
    // Premultiplied, to match what sample() returns and what the finished image is declared to
    // hold.
    const double border[4] = {borderColor_.red * borderColor_.alpha, borderColor_.green * borderColor_.alpha,
                              borderColor_.blue * borderColor_.alpha, borderColor_.alpha};
    std::vector<uint8_t> pixels(static_cast<size_t>(pw) * ph * 4);
    for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x) {
            const double px = (x + 0.5) / s, py = (y + 0.5) / s;
            const double d = distanceToEdge(px, py, w, h, r);
            const double clip = coverage(d);
            // The ring is the rounded shape minus the same shape shrunk by bw. With bw 2, a pixel
            // at d -1 has clip 1 and inner coverage 0, so ring 1; at d -3 both are 1 and the ring
            // is 0.
            const double ring = bw > 0 ? clip - coverage(d + bw) : 0;
            double c[4];
            // Each axis is scaled separately, so the source is stretched to the bounds whatever
            // its proportions.
            sample(source, px / w * source.pixelWidth(), py / h * source.pixelHeight(), c);
            // The border is laid over the picture: an opaque one hides it where ring is 1, and one
            // of alpha 0.5 lets half through.
            const double under = 1 - ring * border[3];
            uint8_t* out = &pixels[(static_cast<size_t>(y) * pw + x) * 4];
            for (int k = 0; k < 4; ++k)
                out[k] = static_cast<uint8_t>(
                    std::lround(std::clamp(border[k] * ring + c[k] * clip * under, 0.0, 1.0) * 255));
        }
    composed_ = plat::Image::fromPremultipliedRGBA(pw, ph, std::move(pixels), plat::Image::Kind::Alpha, s);
    composedFrom_ = source;
    composedSize_ = size;
    composedStale_ = false;
    return composed_;
}

void RZBorderedImageView::draw(plat::Canvas& canvas, const plat::Rect& b) {
    // Calls View directly, past ImageView, so that the picture comes from the composition alone.
    View::draw(canvas, b);
    const plat::Image picture = composedImage();
    if (!picture.isNull())
        canvas.drawImage(picture, b);
}

} // namespace ads
