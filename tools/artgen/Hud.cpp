// Head-up display pieces and the small interface images: digits, the comma, multiplier badges,
// star badges, the flag frame, the Cogs badge, the options button and the maker's logo.
#include <cmath>
#include <string>

#include "Painters.h"

namespace artgen {

// The digits are widened to fill their cells, as the wide face of the game's labels would: at the
// renderer's fixed step a plain "1" left a gap that split "10" into "1 0". One stretch for all
// ten keeps them alike; it makes the widest digit, "0", fill the cell less its outline.
void paintDigit(Canvas& c, const ArtFile& f) {
    cairo_t* cr = c.cr();
    const bool big = f.family == Family::BigDigit;
    const double size = big ? 52 : 38, outline = big ? 3 : 2.5;
    cairo_save(cr);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, size);
    cairo_text_extents_t zero;
    cairo_text_extents(cr, "0", &zero);
    const double stretch = (c.width() - 2 * outline - 2) / zero.width;
    cairo_translate(cr, c.width() / 2.0, c.height() / 2.0);
    cairo_scale(cr, stretch, 1);
    const std::string text = std::to_string(f.index);
    if (big)
        outlinedText(cr, text.c_str(), 0, 0, size, hex(0xffd21a), hex(0x1a1a1a), outline);
    else
        outlinedText(cr, text.c_str(), 0, 0, size, hex(0xffffff), hex(0x101010), outline);
    cairo_restore(cr);
}

void paintComma(Canvas& c, const ArtFile&) {
    cairo_t* cr = c.cr();
    // A round dot with a tail, outlined like the digits.
    cairo_new_sub_path(cr);
    cairo_arc(cr, 7, 8, 4.5, 0, 2 * kPi);
    cairo_new_sub_path(cr);
    cairo_move_to(cr, 10.5, 9);
    cairo_curve_to(cr, 11, 14, 8, 18, 4, 20);
    cairo_line_to(cr, 3, 18.5);
    cairo_curve_to(cr, 5.5, 16.5, 7, 14, 6.5, 11);
    cairo_close_path(cr);
    cairo_set_line_width(cr, 3);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    setColour(cr, hex(0x101010));
    cairo_stroke_preserve(cr);
    setColour(cr, hex(0xffffff));
    cairo_fill(cr);
}

void paintMultiplier(Canvas& c, const ArtFile& f) {
    static constexpr uint32_t kColours[5] = {0x4a90d9, 0x3bb54a, 0xf0b020, 0xf07020, 0xe02a3a};
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    // The badge stands right of the score, whose last digit's sprite reaches into this image's
    // left edge: the pill keeps to the right, clear of the digit.
    constexpr double kLeftGap = 9;
    roundedRect(cr, kLeftGap + 1.5, 3.5, w - kLeftGap - 3, h - 7, (h - 7) / 2);
    const Rgb base = hex(kColours[f.index - 1]);
    fillVertical(cr, 0, h, scaled(base, 1.3), scaled(base, 0.75));
    strokeRim(cr, 2.5, hex(0xffffff));
    const std::string text = std::to_string(f.index) + "x";
    outlinedText(cr, text.c_str(), (kLeftGap + w) / 2, h / 2, 17, hex(0xffffff), hex(0x101010), 1.5);
}

void paintStars(Canvas& c, const ArtFile& f) {
    cairo_t* cr = c.cr();
    const int n = f.index + 1;
    for (int i = 0; i < n; ++i) {
        starPath(cr, 11 + i * 17, c.height() / 2.0 + 0.5, 9, 3.9);
    }
    cairo_set_line_width(cr, 2);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    setColour(cr, hex(0x3a2400));
    cairo_stroke_preserve(cr);
    setColour(cr, hex(0xffd21a));
    cairo_fill(cr);
}

void paintFlagHighlight(Canvas& c, const ArtFile&) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    roundedRect(cr, 0.5, 0.5, w - 1, h - 1, 7);
    fillVertical(cr, 0, h, Rgb{1, 0.92, 0.45}, Rgb{0.95, 0.62, 0.1});
    strokeRim(cr, 1, hex(0x6a4000));
}

namespace {

void gear(cairo_t* cr, double cx, double cy, double r, Rgb colour) {
    gearPath(cr, cx, cy, r, r * 0.78, 10);
    cairo_new_sub_path(cr);
    cairo_arc_negative(cr, cx, cy, r * 0.32, 2 * kPi, 0);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_set_line_width(cr, 2);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    setColour(cr, scaled(colour, 0.45));
    cairo_stroke_preserve(cr);
    cairo_pattern_t* g = cairo_pattern_create_radial(cx - r * 0.3, cy - r * 0.3, r * 0.1, cx, cy, r);
    const Rgb hi = scaled(colour, 1.35);
    cairo_pattern_add_color_stop_rgb(g, 0, hi.r, hi.g, hi.b);
    cairo_pattern_add_color_stop_rgb(g, 1, colour.r, colour.g, colour.b);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
}

} // namespace

void paintGearAward(Canvas& c, const ArtFile&) {
    cairo_t* cr = c.cr();
    // The count label goes on the panel at the right (x 66-118, y 10-58).
    roundedRect(cr, 44, 8, 78, 52, 12);
    fillAndRim(cr, hex(0x10244a), 1, 3, hex(0xe8b020));
    gear(cr, 34, 34, 32, hex(0xe8b020));
}

void iconButtonBackground(cairo_t* cr, double w, double h) {
    roundedRect(cr, 2, 2, w - 4, h - 4, 12);
    fillButtonFace(cr, h);
}

void fillButtonFace(cairo_t* cr, double h) {
    fillVertical(cr, 0, h, Rgb{0.27, 0.55, 0.92}, Rgb{0.08, 0.25, 0.58});
    strokeRim(cr, 3, hex(0xffffff));
}

void paintOptionsButton(Canvas& c, const ArtFile&) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    iconButtonBackground(cr, w, h);
    gear(cr, w / 2, h / 2, 21, hex(0xe8eef8));
}

void paintLogo(Canvas& c, const ArtFile&) {
    cairo_t* cr = c.cr();
    const double cx = c.width() / 2.0, cy = c.height() / 2.0, r = c.width() / 2.0 - 4;
    cairo_arc(cr, cx, cy, r, 0, 2 * kPi);
    fillAndRim(cr, hex(0x0d1b3e), 1, 8, hex(0xffffff));
    // A paddle and a ball inside a ring.
    cairo_save(cr);
    cairo_translate(cr, cx - 14, cy + 10);
    cairo_rotate(cr, -0.6);
    roundedRect(cr, -9, 30, 18, 62, 6);
    setColour(cr, hex(0xd9b27c));
    cairo_fill(cr);
    cairo_save(cr);
    cairo_scale(cr, 1, 1.08);
    cairo_arc(cr, 0, -20, 52, 0, 2 * kPi);
    cairo_restore(cr);
    setColour(cr, hex(0xc8202a));
    cairo_fill(cr);
    cairo_restore(cr);
    cairo_arc(cr, cx + 52, cy - 52, 22, 0, 2 * kPi);
    setColour(cr, hex(0xff8a1e));
    cairo_fill(cr);
    cairo_arc(cr, cx + 46, cy - 58, 7, 0, 2 * kPi);
    setColour(cr, hex(0xffc890));
    cairo_fill(cr);
    cairo_arc(cr, cx, cy, r - 18, 0, 2 * kPi);
    strokeRim(cr, 3, hex(0xff8a1e), 0.9);
}

} // namespace artgen
