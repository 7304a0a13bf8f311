/*
 * Lays out, measures and draws text with pango, giving the drawn result as RGBA pixels. Layout,
 * measuring and rendering each set up a fresh pango layout through the same configuration step, on
 * one shared context. Layout and rendering first settle the font size with the same shrinking
 * search, so for equal widths they agree on it; measuring uses the style's full size.
 */
#include "platform/ui/detail/Text.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/ui/detail/Shapes.h"

namespace plat::ui::text {
namespace {

// Made on first use and kept for the life of the process. With metric hinting off, glyph advances
// are not rounded to whole pixels, so text width follows the font size closely, which the
// proportional steps in fittedFontSize count on.
PangoContext* context() {
    static PangoContext* ctx = [] {
        PangoContext* c = pango_font_map_create_context(pango_cairo_font_map_get_default());
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        pango_cairo_context_set_font_options(c, options);
        cairo_font_options_destroy(options);
        return c;
    }();
    return ctx;
}

// Owns one reference to its layout and drops it on every way out of a scope. A copy would drop the
// same reference twice, hence no copying.
struct LayoutHandle {
    PangoLayout* layout;
    LayoutHandle() : layout(pango_layout_new(context())) {}
    ~LayoutHandle() { g_object_unref(layout); }
    LayoutHandle(const LayoutHandle&) = delete;
    LayoutHandle& operator=(const LayoutHandle&) = delete;
};

bool truncates(LineBreakMode mode) {
    return mode == LineBreakMode::TruncateHead || mode == LineBreakMode::TruncateTail ||
           mode == LineBreakMode::TruncateMiddle;
}

PangoEllipsizeMode ellipsis(LineBreakMode mode) {
    switch (mode) {
    case LineBreakMode::TruncateHead:
        return PANGO_ELLIPSIZE_START;
    case LineBreakMode::TruncateMiddle:
        return PANGO_ELLIPSIZE_MIDDLE;
    case LineBreakMode::TruncateTail:
        return PANGO_ELLIPSIZE_END;
    default:
        return PANGO_ELLIPSIZE_NONE;
    }
}

// Sets up `l` for the text at `fontSize`. A width of 0 or less lays it out unconstrained.
void configure(PangoLayout* l, const std::string& text, const Style& style, double fontSize, double width,
               double height) {
    pango_layout_set_text(l, text.c_str(), static_cast<int>(text.size()));
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, style.font.familyName().c_str());
    pango_font_description_set_weight(desc, style.font.isBold() ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    // An absolute size is in device units, free of any resolution scaling: 17 becomes 17 * 1024 =
    // 17408 pango units.
    pango_font_description_set_absolute_size(desc, fontSize * PANGO_SCALE);
    pango_layout_set_font_description(l, desc);
    pango_font_description_free(desc);
    pango_layout_set_alignment(l, style.alignment == TextAlignment::Center  ? PANGO_ALIGN_CENTER
                                  : style.alignment == TextAlignment::Right ? PANGO_ALIGN_RIGHT
                                                                            : PANGO_ALIGN_LEFT);
    // The unconstrained state that the early returns below rely on: a width of -1 means neither
    // wrapping nor ellipsizing.
    pango_layout_set_ellipsize(l, PANGO_ELLIPSIZE_NONE);
    pango_layout_set_width(l, -1);
    pango_layout_set_height(l, -1);
    if (width <= 0)
        return;
    const int w = static_cast<int>(width * PANGO_SCALE);
    // A single line in a mode that doesn't truncate keeps the width at -1, so it may run past the
    // bounds; render then places it by hand.
    if (style.numberOfLines == 1) {
        // One line per paragraph; explicit line breaks still break.
        if (truncates(style.lineBreakMode)) {
            pango_layout_set_width(l, w);
            pango_layout_set_ellipsize(l, ellipsis(style.lineBreakMode));
        }
        return;
    }
    pango_layout_set_width(l, w);
    pango_layout_set_wrap(l, style.lineBreakMode == LineBreakMode::CharWrap ? PANGO_WRAP_CHAR
                                                                            : PANGO_WRAP_WORD_CHAR);
    // Pango reads a negative height as a number of lines per paragraph and a positive one as a
    // total height in pango units. Three lines give -3; with no line count, a height of 50 gives
    // 51200.
    if (truncates(style.lineBreakMode)) {
        pango_layout_set_ellipsize(l, ellipsis(style.lineBreakMode));
        if (style.numberOfLines > 1)
            pango_layout_set_height(l, -style.numberOfLines);
        else if (height > 0)
            pango_layout_set_height(l, static_cast<int>(height * PANGO_SCALE));
    }
}

// The logical extents include line height and advances, not just the inked pixels, so the size
// doesn't depend on which letters have ascenders.
Size logicalSize(PangoLayout* l) {
    PangoRectangle logical;
    pango_layout_get_extents(l, nullptr, &logical);
    return {static_cast<double>(logical.width) / PANGO_SCALE,
            static_cast<double>(logical.height) / PANGO_SCALE};
}

// A width of 0 makes configure return before any ellipsis is set, so this is the full width even
// in a truncating mode.
double naturalWidth(const std::string& text, const Style& style, double fontSize) {
    LayoutHandle h;
    configure(h.layout, text, style, fontSize, 0, 0);
    return logicalSize(h.layout).width;
}

// Returns the style's own size unless a single non-empty line is to shrink into a positive width.
// The result may still be too wide once the minimum is reached; a truncating mode then cuts the
// text with an ellipsis.
double fittedFontSize(const std::string& text, const Style& style, double width) {
    const double size = style.font.pointSize();
    if (!style.adjustsFontSizeToFitWidth || style.numberOfLines != 1 || width <= 0 || text.empty())
        return size;
    // At size 20 a scale factor of 0.5 gives 10; without a factor the floor is 6, or the size
    // itself when that is already smaller.
    const double minimum = style.minimumScaleFactor > 0 ? size * style.minimumScaleFactor
                                                        : std::min(size, kDefaultMinimumFontSize);
    double fitted = size;
    double w = naturalWidth(text, style, fitted);
    // Text width is nearly proportional to the size: a few proportional steps settle it.
    for (int i = 0; i < 8 && w > width && fitted > minimum; ++i) {
        // Rounded down to quarter sizes, with half a percent to spare. Size 17 measuring 200 in a
        // width of 100 gives 8.4575, so 8.25. Each step is smaller than the last, and the new
        // width is measured again because proportion is only an estimate.
        fitted = std::max(minimum, std::floor(fitted * width / w * 0.995 * 4) / 4);
        w = naturalWidth(text, style, fitted);
    }
    return fitted;
}

} // namespace

Layout layout(const std::string& text, const Style& style, Size bounds) {
    Layout out;
    out.fontSize = fittedFontSize(text, style, bounds.width);
    LayoutHandle h;
    configure(h.layout, text, style, out.fontSize, bounds.width, bounds.height);
    out.textSize = logicalSize(h.layout);
    return out;
}

// Ignores shrinking, and for a single line the constraint as well. Rounding up keeps fractional
// text from being cut: 41.2 wide reports 42.
Size measure(const std::string& text, const Style& style, Size constraint) {
    LayoutHandle h;
    const double width = style.numberOfLines == 1 ? 0 : constraint.width;
    configure(h.layout, text, style, style.font.pointSize(), width, 0);
    const Size s = logicalSize(h.layout);
    return {std::ceil(s.width), std::ceil(s.height)};
}

std::vector<uint8_t> render(const std::string& text, const Style& style, int width, int height) {
    // Zeroed, hence fully transparent, which is also the answer for empty text. Negative sides
    // count as 0 before the multiplication, since they would turn huge as size_t.
    std::vector<uint8_t> rgba(static_cast<size_t>(std::max(0, width)) * std::max(0, height) * 4, 0);
    if (width <= 0 || height <= 0 || text.empty())
        return rgba;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    const double fontSize = fittedFontSize(text, style, width);
    LayoutHandle h;
    // The shared context takes on this cairo target's settings; the layout was created before
    // that, so it is told below to drop what it computed from the old ones.
    pango_cairo_update_context(cr, context());
    configure(h.layout, text, style, fontSize, width, height);
    pango_layout_context_changed(h.layout);
    PangoRectangle logical;
    pango_layout_get_extents(h.layout, nullptr, &logical);
    // With a width set, pango aligns the lines inside it and x stays 0. Without one the box is the
    // text itself and is shifted here: text 60 wide in 100 starts at 20 centred, or 40 to the
    // right. Wider text gets a negative x and is cropped at the image's edge.
    const double boxWidth =
        pango_layout_get_width(h.layout) > 0 ? width : static_cast<double>(logical.width) / PANGO_SCALE;
    const double boxHeight = static_cast<double>(logical.height) / PANGO_SCALE;
    double x = 0;
    if (style.alignment == TextAlignment::Center)
        x = (width - boxWidth) / 2;
    if (style.alignment == TextAlignment::Right)
        x = width - boxWidth;
    const double y = (height - boxHeight) / 2; // labels centre their text vertically
    auto show = [&](const Color& c, double dx, double dy) {
        cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
        cairo_move_to(cr, x + dx, y + dy);
        pango_cairo_show_layout(cr, h.layout);
    };
    // Drawn first, so that the text itself covers its shadow.
    if (style.shadowColor.alpha > 0)
        show(style.shadowColor, style.shadowOffset.width, style.shadowOffset.height);
    show(style.color, 0, 0);
    cairo_surface_flush(surface);
    shapes::rgbaFromCairo(cairo_image_surface_get_data(surface), cairo_image_surface_get_stride(surface),
                          width, height, rgba.data());
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return rgba;
}

} // namespace plat::ui::text
