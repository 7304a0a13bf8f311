/*
 * Draws a rounded rectangle with cairo on a temporary ARGB32 surface and hands it on as an Image.
 * One path serves the fill, the gloss and the stroke, in that order, so each later layer lies over
 * the earlier ones. The finished pixels are then reordered into packed RGBA by a converter that
 * the text drawing calls too.
 */
#include "platform/ui/detail/Shapes.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/gfx/RoundedRect.h"

namespace plat::ui::shapes {
namespace {

void source(cairo_t* cr, const Color& c) {
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
}

} // namespace

Image render(const RoundedRect& shape) {
    const int w = std::clamp(static_cast<int>(std::ceil(shape.size.width)), 1, 2048);
    const int h = std::clamp(static_cast<int>(std::ceil(shape.size.height)), 1, 2048);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(surface);
    // Cairo centres a stroke on its path, so half the line would fall outside the image. With a
    // 40-wide shape and a line of 2, the path is 38 wide from 1, and the stroke covers 0 to 40.
    const double inset = shape.stroke.alpha > 0 ? shape.lineWidth / 2 : 0;
    addRoundedRect(cr, inset, inset, w - 2 * inset, h - 2 * inset, shape.radius - inset);
    source(cr, shape.fill);
    cairo_fill_preserve(cr);
    if (shape.gloss.alpha > 0) {
        // The clip keeps the gloss inside the shape; restoring lifts it again, or the stroke would
        // lose its outer half.
        cairo_save(cr);
        cairo_clip_preserve(cr);
        cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 0, h);
        cairo_pattern_add_color_stop_rgba(p, 0, shape.gloss.red, shape.gloss.green, shape.gloss.blue,
                                          shape.gloss.alpha);
        cairo_pattern_add_color_stop_rgba(p, 0.5, shape.gloss.red, shape.gloss.green, shape.gloss.blue, 0);
        cairo_set_source(cr, p);
        cairo_paint(cr);
        cairo_pattern_destroy(p);
        cairo_restore(cr);
    }
    if (shape.stroke.alpha > 0 && shape.lineWidth > 0) {
        source(cr, shape.stroke);
        cairo_set_line_width(cr, shape.lineWidth);
        cairo_stroke(cr);
    }
    cairo_new_path(cr);
    // Pending drawing must reach the surface's memory before its bytes are read directly.
    cairo_surface_flush(surface);
    std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
    rgbaFromCairo(cairo_image_surface_get_data(surface), cairo_image_surface_get_stride(surface), w, h,
                  rgba.data());
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return Image::fromPremultipliedRGBA(w, h, std::move(rgba), Image::Kind::Alpha);
}

void rgbaFromCairo(const uint8_t* data, int stride, int width, int height, uint8_t* out) {
    for (int row = 0; row < height; ++row) {
        const uint8_t* src = data + static_cast<size_t>(row) * stride;
        uint8_t* dst = out + static_cast<size_t>(row) * width * 4;
        for (int col = 0; col < width; ++col) {
            uint32_t argb;
            // Reading the pixel as one integer makes the shifts right in either byte order:
            // 0x80402010 becomes 40 20 10 80.
            std::memcpy(&argb, src + col * 4, 4);
            dst[col * 4 + 0] = static_cast<uint8_t>(argb >> 16);
            dst[col * 4 + 1] = static_cast<uint8_t>(argb >> 8);
            dst[col * 4 + 2] = static_cast<uint8_t>(argb);
            dst[col * 4 + 3] = static_cast<uint8_t>(argb >> 24);
        }
    }
}

} // namespace plat::ui::shapes
