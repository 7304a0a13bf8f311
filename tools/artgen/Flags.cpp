// Country flags as simple bands, crosses and discs: recognisable at 91 x 45, distinct per country.
#include <cmath>
#include <initializer_list>

#include "Painters.h"

namespace artgen {
namespace {

struct Band {
    uint32_t colour;
    double weight;
};

// Draws in fractions of the flag's rectangle. Positions and rectangle sizes are shares of w and h,
// but radii and line widths are shares of h alone, so circles stay round on a wide flag. A
// thickness given as a share of the height needs the factor h / w before it can serve as a share
// of the width.
struct Box {
    cairo_t* cr;
    double x, y, w, h;

    void fill(uint32_t colour, double rx, double ry, double rw, double rh) const {
        setColour(cr, hex(colour));
        cairo_rectangle(cr, x + rx * w, y + ry * h, rw * w, rh * h);
        cairo_fill(cr);
    }
    // Weights are relative, so 1, 2, 1 gives bands starting at 0, 0.25 and 0.75. They are painted
    // in list order, each covering the hair of overlap left by the one before.
    void bands(std::initializer_list<Band> list, bool horizontal) const {
        double total = 0;
        for (const Band& b : list)
            total += b.weight;
        double at = 0;
        for (const Band& b : list) {
            // Overlap by a hair so antialiased seams never show the background.
            const double from = at / total, size = b.weight / total + 0.002;
            // The last band runs 0.002 past the edge, and the clip set in drawFlag cuts that off.
            horizontal ? fill(b.colour, 0, from, 1, size) : fill(b.colour, from, 0, size, 1);
            at += b.weight;
        }
    }
    void horiz(std::initializer_list<Band> list) const { bands(list, true); }
    void vert(std::initializer_list<Band> list) const { bands(list, false); }
    // A Nordic cross: the upright sits towards the hoist.
    void nordic(uint32_t field, uint32_t cross, uint32_t inner = 0, bool hasInner = false) const {
        fill(field, 0, 0, 1, 1);
        // Thicknesses are shares of the height, and h / w keeps the upright as thick as the bar.
        // At 91 x 45 the upright is 0.22 * 45 / 91 = 0.109 of the width, which is 9.9 pixels, the
        // same as 0.22 of 45.
        const double ux = 0.36, t = 0.22, ti = 0.11;
        fill(cross, ux - t * h / w / 2, 0, t * h / w, 1);
        fill(cross, 0, 0.5 - t / 2, 1, t);
        // A separate flag is needed because 0 is also a valid colour, black, and so cannot mean
        // that there is no inner cross.
        if (hasInner) {
            fill(inner, ux - ti * h / w / 2, 0, ti * h / w, 1);
            fill(inner, 0, 0.5 - ti / 2, 1, ti);
        }
    }
    void disc(uint32_t colour, double cx, double cy, double r) const {
        setColour(cr, hex(colour));
        // Starting a new sub-path keeps cairo from joining the arc to an earlier point with a
        // straight line.
        cairo_new_sub_path(cr);
        cairo_arc(cr, x + cx * w, y + cy * h, r * h, 0, 2 * kPi);
        cairo_fill(cr);
    }
    void ring(uint32_t colour, double cx, double cy, double r, double width) const {
        setColour(cr, hex(colour));
        cairo_new_sub_path(cr);
        // The line is centred on r, so the ring reaches half of `width` inside and outside it.
        cairo_arc(cr, x + cx * w, y + cy * h, r * h, 0, 2 * kPi);
        cairo_set_line_width(cr, width * h);
        cairo_stroke(cr);
    }
    void star(uint32_t colour, double cx, double cy, double r, double rotation = 0) const {
        setColour(cr, hex(colour));
        starPath(cr, x + cx * w, y + cy * h, r * h, r * h * 0.4, rotation);
        cairo_fill(cr);
    }
    void poly(uint32_t colour, std::initializer_list<Pt> pts) const {
        setColour(cr, hex(colour));
        cairo_new_sub_path(cr);
        for (const Pt& p : pts)
            cairo_line_to(cr, x + p.x * w, y + p.y * h);
        cairo_close_path(cr);
        cairo_fill(cr);
    }
};

} // namespace

// Paints flag number `country` into the given rectangle. Layers go on from back to front, so the
// order of calls within a case matters. The saved state is restored at the end, which lifts the
// clip and leaves the caller free to draw outside the rectangle.
void drawFlag(cairo_t* cr, int country, double x, double y, double w, double h) {
    cairo_save(cr);
    cairo_rectangle(cr, x, y, w, h);
    cairo_clip(cr);
    const Box b{cr, x, y, w, h};
    switch (country) {
    case 0: // the player: a ball on a court-blue field
        b.fill(0x17306b, 0, 0, 1, 1);
        b.fill(0xffffff, 0, 0.46, 1, 0.08);
        // The orange disc leaves a white ring of 0.34 - 0.28 = 0.06 of the height, and the small
        // pale disc up and to the left is a highlight.
        b.disc(0xffffff, 0.5, 0.5, 0.34);
        b.disc(0xff8a1e, 0.5, 0.5, 0.28);
        b.disc(0xffc890, 0.44, 0.4, 0.08);
        break;
    case 1:
        b.vert({{0x169b62, 1}, {0xffffff, 1}, {0xff883e, 1}});
        break; // Ireland
    case 2:
        b.nordic(0xffffff, 0x003580);
        break; // Finland
    case 3:    // Mexico
        b.vert({{0x006847, 1}, {0xffffff, 1}, {0xce1126, 1}});
        b.disc(0x8c5a2b, 0.5, 0.5, 0.16);
        b.disc(0x3f7a3a, 0.5, 0.6, 0.07);
        break;
    case 4: // Canada
        b.vert({{0xd52b1e, 1}, {0xffffff, 2}, {0xd52b1e, 1}});
        // The leaf is mirrored about x = 0.5: six points down the right side from the tip at the
        // top, then the same six up the left. Moving a point means moving its twin, where x
        // becomes 1 - x.
        b.poly(0xd52b1e, {{0.5, 0.16},
                          {0.55, 0.34},
                          {0.64, 0.28},
                          {0.61, 0.5},
                          {0.68, 0.5},
                          {0.54, 0.66},
                          {0.52, 0.84},
                          {0.48, 0.84},
                          {0.46, 0.66},
                          {0.32, 0.5},
                          {0.39, 0.5},
                          {0.36, 0.28},
                          {0.45, 0.34}});
        break;
    case 5:
        b.horiz({{0xaa151b, 1}, {0xf1bf00, 2}, {0xaa151b, 1}});
        break; // Spain
    case 6:
        b.nordic(0xba0c2f, 0xffffff, 0x00205b, true);
        break; // Norway
    case 7:
        b.vert({{0x009246, 1}, {0xffffff, 1}, {0xce2b37, 1}});
        break; // Italy
    case 8:    // England
        b.fill(0xffffff, 0, 0, 1, 1);
        // The upright is 0.2 of the height thick, like the bar below, and starts half of that left
        // of the middle.
        b.fill(0xce1124, 0.5 - 0.1 * h / w, 0, 0.2 * h / w, 1);
        b.fill(0xce1124, 0, 0.4, 1, 0.2);
        break;
    case 9:
        b.horiz({{0xae1c28, 1}, {0xffffff, 1}, {0x21468b, 1}});
        break; // Netherlands
    case 10:   // Brazil
        b.fill(0x009c3b, 0, 0, 1, 1);
        b.poly(0xffdf00, {{0.5, 0.1}, {0.92, 0.5}, {0.5, 0.9}, {0.08, 0.5}});
        b.disc(0x002776, 0.5, 0.5, 0.24);
        break;
    case 11:
        b.vert({{0x000000, 1}, {0xfdda24, 1}, {0xef3340, 1}});
        break; // Belgium
    case 12:
        b.nordic(0xc8102e, 0xffffff);
        break; // Denmark
    case 13:
        b.horiz({{0xffffff, 1}, {0xdc143c, 1}});
        break; // Poland
    case 14:   // Greece
        b.horiz({{0x0d5eaf, 1},
                 {0xffffff, 1},
                 {0x0d5eaf, 1},
                 {0xffffff, 1},
                 {0x0d5eaf, 1},
                 {0xffffff, 1},
                 {0x0d5eaf, 1},
                 {0xffffff, 1},
                 {0x0d5eaf, 1}});
        // The canton is a square five stripes high. Its cross arms are one stripe thick and start
        // two stripes in, so they sit in the middle of the five.
        b.fill(0x0d5eaf, 0, 0, 5.0 / 9 * h / w, 5.0 / 9);
        b.fill(0xffffff, 2.0 / 9 * h / w, 0, 1.0 / 9 * h / w, 5.0 / 9);
        b.fill(0xffffff, 0, 2.0 / 9, 5.0 / 9 * h / w, 1.0 / 9);
        break;
    case 15:
        b.vert({{0x0055a4, 1}, {0xffffff, 1}, {0xef4135, 1}});
        break; // France
    case 16:
        b.nordic(0x006aa7, 0xfecc00);
        break; // Sweden
    case 17:   // South Korea
        b.fill(0xffffff, 0, 0, 1, 1);
        b.disc(0x003478, 0.5, 0.5, 0.25);
        // The whole disc is painted blue first, then its upper half is painted over in red through
        // a clip of height h / 2. This inner save and restore confines that clip to the red half;
        // otherwise the lower corner bars would be cut away.
        cairo_save(cr);
        cairo_rectangle(cr, x, y, w, y + h / 2 - y);
        cairo_clip(cr);
        b.disc(0xcd2e3a, 0.5, 0.5, 0.25);
        cairo_restore(cr);
        // Three bars in each corner, 0.07 of the height apart and 0.045 thick, which leaves gaps
        // of 0.025.
        for (const Pt& p : {Pt{0.2, 0.22}, Pt{0.8, 0.22}, Pt{0.2, 0.78}, Pt{0.8, 0.78}})
            for (int k = -1; k <= 1; ++k)
                b.fill(0x000000, p.x - 0.06, p.y + k * 0.07 - 0.025, 0.12, 0.045);
        break;
    case 18: // Japan
        b.fill(0xffffff, 0, 0, 1, 1);
        b.disc(0xbc002d, 0.5, 0.5, 0.3);
        break;
    case 19:
        b.horiz({{0x000000, 1}, {0xdd0000, 1}, {0xffce00, 1}});
        break; // Germany
    case 20:   // China
        b.fill(0xde2910, 0, 0, 1, 1);
        b.star(0xffde00, 0.17, 0.27, 0.16);
        // The small stars share one tilt of 0.4 radians, about 23 degrees.
        for (const Pt& p : {Pt{0.32, 0.1}, Pt{0.38, 0.2}, Pt{0.38, 0.34}, Pt{0.32, 0.44}})
            b.star(0xffde00, p.x, p.y, 0.055, 0.4);
        break;
    case 21: // Portugal
        // Weights 2 and 3 put the seam at 2 / 5 = 0.4 of the width, which is why the discs are
        // centred on x = 0.4. Changing the weights means moving the discs.
        b.vert({{0x006600, 2}, {0xff0000, 3}});
        b.disc(0xffe900, 0.4, 0.5, 0.2);
        b.disc(0xff0000, 0.4, 0.5, 0.12);
        b.disc(0xffffff, 0.4, 0.5, 0.07);
        break;
    case 22: // Argentina
        b.horiz({{0x74acdf, 1}, {0xffffff, 1}, {0x74acdf, 1}});
        b.disc(0xf6b40e, 0.5, 0.5, 0.11);
        break;
    case 23:
        b.nordic(0x02529c, 0xffffff, 0xdc1e35, true);
        break; // Iceland
    case 24:   // Switzerland
        b.fill(0xda291c, 0, 0, 1, 1);
        // Both arms are 0.6 of the height long and 0.18 thick. The h / w factors keep them equal
        // whatever the flag's proportions.
        b.fill(0xffffff, 0.5 - 0.09 * h / w, 0.2, 0.18 * h / w, 0.6);
        b.fill(0xffffff, 0.5 - 0.3 * h / w, 0.41, 0.6 * h / w, 0.18);
        break;
    case 25: // Czech Republic
        b.horiz({{0xffffff, 1}, {0xd7141a, 1}});
        b.poly(0x11457e, {{0, 0}, {0.5, 0.5}, {0, 1}});
        break;
    case 26:
        b.horiz({{0xce2939, 1}, {0xffffff, 1}, {0x477050, 1}});
        break; // Hungary
    case 27:
        b.horiz({{0xed2939, 1}, {0xffffff, 1}, {0xed2939, 1}});
        break; // Austria
    case 28:
        b.vert({{0x002b7f, 1}, {0xfcd116, 1}, {0xce1126, 1}});
        break; // Romania
    case 29:   // Croatia
        b.horiz({{0xff0000, 1}, {0xffffff, 1}, {0x171796, 1}});
        // A 3 x 3 check, red where r + k is even, so the corners and the middle are red. It is
        // centred across the flag, and at 91 x 45 a cell is 4.55 by 4.5 pixels, close to square.
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k)
                b.fill((r + k) % 2 ? 0xffffff : 0xff0000, 0.5 - 0.075 + k * 0.05, 0.28 + r * 0.1, 0.05, 0.1);
        break;
    case 30:
        b.horiz({{0x0072ce, 1}, {0x000000, 1}, {0xffffff, 1}});
        break; // Estonia
    case 31:   // India
        b.horiz({{0xff9933, 1}, {0xffffff, 1}, {0x138808, 1}});
        b.ring(0x000080, 0.5, 0.5, 0.12, 0.04);
        b.disc(0x000080, 0.5, 0.5, 0.03);
        break;
    case 32: // Egypt
        b.horiz({{0xce1126, 1}, {0xffffff, 1}, {0x000000, 1}});
        b.disc(0xc09300, 0.5, 0.5, 0.1);
        break;
    case 33: // USA
        b.horiz({{0xb22234, 1},
                 {0xffffff, 1},
                 {0xb22234, 1},
                 {0xffffff, 1},
                 {0xb22234, 1},
                 {0xffffff, 1},
                 {0xb22234, 1},
                 {0xffffff, 1},
                 {0xb22234, 1},
                 {0xffffff, 1},
                 {0xb22234, 1},
                 {0xffffff, 1},
                 {0xb22234, 1}});
        // The canton covers seven of the thirteen stripes, so its lower edge falls on a stripe
        // boundary.
        b.fill(0x3c3b6e, 0, 0, 0.4, 7.0 / 13);
        // Dots stand in for stars, as the radius is only about 1.3 pixels on a flag 45 high. Odd
        // rows shift right by 0.035 to stagger the pattern.
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 5; ++k)
                b.disc(0xffffff, 0.045 + k * 0.077 + (r % 2) * 0.035, 0.08 + r * 0.12, 0.028);
        break;
    case 34: // Thailand
        b.horiz({{0xa51931, 1}, {0xf4f5f8, 1}, {0x2d2a4a, 2}, {0xf4f5f8, 1}, {0xa51931, 1}});
        break;
    case 35:
        b.vert({{0x008751, 1}, {0xffffff, 1}, {0x008751, 1}});
        break; // Nigeria
    case 36:
        b.horiz({{0xfcd116, 2}, {0x003893, 1}, {0xce1126, 1}});
        break; // Colombia
    case 37:   // Chile
        b.horiz({{0xffffff, 1}, {0xd52b1e, 1}});
        // A square canton half the flag's height, with the star at its centre: a quarter of the
        // height in from the left and from the top.
        b.fill(0x0039a6, 0, 0, 0.5 * h / w, 0.5);
        b.star(0xffffff, 0.25 * h / w, 0.25, 0.13);
        break;
    case 38: // Singapore
        b.horiz({{0xef3340, 1}, {0xffffff, 1}});
        // The red disc is smaller and sits further right, so it hides all but a crescent on the
        // left of the white one. At 91 x 45 the crescent is about 4.5 pixels thick at its widest.
        b.disc(0xffffff, 0.16, 0.25, 0.17);
        b.disc(0xef3340, 0.2, 0.25, 0.15);
        // The stars stand on a circle, the first at the top. Across, 0.06 * 2 * h / w is the same
        // distance as 0.12 of the height down.
        for (int k = 0; k < 5; ++k)
            b.star(0xffffff, 0.27 + 0.06 * std::cos(k * 2 * kPi / 5 - kPi / 2) * h / w * 2,
                   0.25 + 0.12 * std::sin(k * 2 * kPi / 5 - kPi / 2), 0.035);
        break;
    case 39: // Taiwan
        b.fill(0xfe0000, 0, 0, 1, 1);
        b.fill(0x000095, 0, 0, 0.5, 0.5);
        b.star(0xffffff, 0.25, 0.25, 0.16);
        // The star's inner corners lie at 0.16 * 0.4 = 0.064, so this disc of 0.08 covers them and
        // leaves just the points showing.
        b.disc(0xffffff, 0.25, 0.25, 0.08);
        break;
    case 40:
        b.horiz({{0x0057b7, 1}, {0xffd700, 1}});
        break; // Ukraine
    // Any number outside 0 to 40 gives a plain grey flag rather than an empty image.
    default:
        b.fill(0x808080, 0, 0, 1, 1);
        break;
    }
    cairo_restore(cr);
}

void paintFlag(Canvas& c, const ArtFile& f) {
    cairo_t* cr = c.cr();
    drawFlag(cr, f.index, 0, 0, c.width(), c.height());
    // A thin dark frame keeps white flags apart from light backgrounds.
    cairo_rectangle(cr, 0.5, 0.5, c.width() - 1, c.height() - 1);
    // The path runs through pixel centres, so the one-pixel line fills exactly the outermost
    // pixels instead of blurring over two.
    setColour(cr, hex(0x000000), 0.35);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
}

void paintBackFlag(Canvas& c, const ArtFile& f) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    // A board standing on the floor at the foot of the back wall, the flag shown three times.
    cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 0, h);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.16, 0.18, 0.24);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.07, 0.08, 0.11);
    cairo_set_source(cr, g);
    cairo_paint(cr);
    cairo_pattern_destroy(g);
    // Flags are twice as wide as high, with 7 pixels free above and below. The remaining width is
    // split into four equal gaps: a 400 x 64 board gives flags of 100 x 50 at x = 25, 150 and 275.
    // The board must be at least three flags wide or the gaps turn negative.
    const double fh = h - 14, fw = fh * 2;
    const double gap = (w - 3 * fw) / 4;
    for (int i = 0; i < 3; ++i)
        drawFlag(cr, f.index, gap + i * (fw + gap), 7, fw, fh);
    // A light strip along the top edge of the board; the flags start at y = 7, clear of it.
    setColour(cr, hex(0xd8dce6));
    cairo_rectangle(cr, 0, 0, w, 3);
    cairo_fill(cr);
}

} // namespace artgen
