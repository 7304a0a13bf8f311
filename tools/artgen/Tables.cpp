// Table, net and the head-to-head floor, drawn through the match cameras: each image is the part
// of the screen around the point where the renderer centres it, so the table's corners, the net
// and the upright arcade half land exactly where the simulated bodies are projected.
#include <cmath>
#include <vector>

#include "Camera.h"
#include "Painters.h"
#include "Palette.h"

namespace artgen {
namespace {

// Maps world points into an image centred on a screen point.
class View {
public:
    View(const Camera& cam, double centreX, double centreY, const Canvas& c)
        : cam_(cam), ox_(centreX - c.width() / 2.0), oy_(centreY - c.height() / 2.0) {}
    Pt operator()(Vec3 p) const {
        const ScreenPoint s = cam_.project(p);
        return {s.x - ox_, s.y - oy_};
    }
    void quad(cairo_t* cr, Vec3 a, Vec3 b, Vec3 c, Vec3 d) const {
        polygonPath(cr, {(*this)(a), (*this)(b), (*this)(c), (*this)(d)});
    }
    // Axis-aligned rectangle on the horizontal plane z.
    void flat(cairo_t* cr, double x0, double x1, double y0, double y1, double z) const {
        quad(cr, {x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z});
    }
    // Axis-aligned rectangle on the vertical plane y.
    void upright(cairo_t* cr, double x0, double x1, double y, double z0, double z1) const {
        quad(cr, {x0, y, z0}, {x1, y, z0}, {x1, y, z1}, {x0, y, z1});
    }

private:
    const Camera& cam_;
    double ox_, oy_;
};

constexpr double kLine = 0.8;        // edge lines, inches
constexpr double kCentreLine = 0.15; // half width of the centre line
constexpr double W = kTableHalfWidth, L = kTableHalfLength, Z = kTableTop;

void fillWith(cairo_t* cr, Rgb c, double a = 1) {
    setColour(cr, c, a);
    cairo_fill(cr);
}

void legs(cairo_t* cr, const View& v, const TableStyle& s) {
    for (double y : {-38.0, 38.0})
        for (double x : {-21.5, 21.5}) {
            v.upright(cr, x - 1.1, x + 1.1, y, 0, kTableUnderside);
            fillWith(cr, s.frame);
        }
    // The undercarriage bar joining the near legs.
    v.upright(cr, -21.5, 21.5, 38, 14, 15.5);
    fillWith(cr, scaled(s.frame, 0.8));
}

// The playing surface between y0 and y1 with its lines; `farEnd`/`nearEnd` draw the end lines.
void surface(cairo_t* cr, const View& v, const TableStyle& s, double y0, double y1, bool farEnd,
             bool nearEnd) {
    v.flat(cr, -W, W, y0, y1, Z);
    const Pt far = v({0, y0, Z}), nearP = v({0, y1, Z});
    cairo_pattern_t* g = cairo_pattern_create_linear(0, far.y, 0, nearP.y);
    const Rgb a = scaled(s.top, 0.88), b = scaled(s.top, 1.06);
    cairo_pattern_add_color_stop_rgb(g, 0, a.r, a.g, a.b);
    cairo_pattern_add_color_stop_rgb(g, 1, b.r, b.g, b.b);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    setColour(cr, s.lines);
    v.flat(cr, -W, -W + kLine, y0, y1, Z);
    v.flat(cr, W - kLine, W, y0, y1, Z);
    v.flat(cr, -kCentreLine, kCentreLine, y0, y1, Z);
    if (farEnd)
        v.flat(cr, -W, W, y0, y0 + kLine, Z);
    if (nearEnd)
        v.flat(cr, -W, W, y1 - kLine, y1, Z);
    cairo_fill(cr);
}

void apron(cairo_t* cr, const View& v, const TableStyle& s) {
    v.upright(cr, -W, W, L, kTableUnderside, Z);
    fillWith(cr, scaled(s.top, 0.55));
    v.upright(cr, -W, W, L, Z - 0.25, Z);
    fillWith(cr, scaled(s.lines, 0.85));
}

} // namespace

void paintTable(Canvas& c, const ArtFile& f) {
    const TableStyle& s = kTableStyles[f.index];
    const Camera cam = Camera::landscape();
    cairo_t* cr = c.cr();
    if (f.family == Family::Table) {
        const View v(cam, kTableCentre[0], kTableCentre[1], c);
        legs(cr, v, s);
        surface(cr, v, s, -L, L, true, true);
        apron(cr, v, s);
        return;
    }
    // Arcade: the far half stands upright on the net line, facing the player.
    const View v(cam, kArcadeTableCentre[0], kArcadeTableCentre[1], c);
    legs(cr, v, s);
    const double top = Z + 2 * L; // the upright half is as tall as a half is long
    v.upright(cr, -W - 0.6, W + 0.6, -0.4, Z - 1, top);
    fillWith(cr, scaled(s.frame, 0.9));
    v.upright(cr, -W, W, 0, Z, top);
    cairo_pattern_t* g = cairo_pattern_create_linear(0, v({0, 0, top}).y, 0, v({0, 0, Z}).y);
    const Rgb a = scaled(s.top, 1.15), b = scaled(s.top, 0.92);
    cairo_pattern_add_color_stop_rgb(g, 0, a.r, a.g, a.b);
    cairo_pattern_add_color_stop_rgb(g, 1, b.r, b.g, b.b);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    setColour(cr, s.lines);
    v.upright(cr, -W, -W + kLine, 0, Z, top);
    v.upright(cr, W - kLine, W, 0, Z, top);
    v.upright(cr, -kCentreLine, kCentreLine, 0, Z, top);
    v.upright(cr, -W, W, 0, Z, Z + kLine);
    cairo_fill(cr);
    surface(cr, v, s, 0, L, false, true);
    apron(cr, v, s);
}

void paintNet(Canvas& c, const ArtFile& f) {
    const TableStyle& s = kTableStyles[f.index];
    const bool shaking = f.family == Family::NetShake;
    const Camera cam = Camera::landscape();
    const View v(cam, kNetCentre[0], kNetCentre[1], c);
    cairo_t* cr = c.cr();
    const double nw = kNetHalfWidth, bottom = Z + 0.02, tape = 0.6;
    // Height of the net's top at x: straight, or sagging and rippling while it shakes.
    auto topAt = [&](double x) {
        if (!shaking)
            return kNetTop;
        const double u = (x + nw) / (2 * nw);
        return kNetTop - 0.7 * std::sin(kPi * u) + 0.18 * std::sin(6 * kPi * u);
    };
    // Points across the net, both ends included.
    constexpr int kSteps = 60;
    auto xAt = [&](int i) { return -nw + 2 * nw * i / kSteps; };
    // The band between two heights that may vary across the net.
    auto band = [&](auto low, auto high) {
        cairo_new_sub_path(cr);
        for (int i = 0; i <= kSteps; ++i) {
            const Pt p = v({xAt(i), 0, high(xAt(i))});
            cairo_line_to(cr, p.x, p.y);
        }
        for (int i = kSteps; i >= 0; --i) {
            const Pt p = v({xAt(i), 0, low(xAt(i))});
            cairo_line_to(cr, p.x, p.y);
        }
        cairo_close_path(cr);
    };
    auto atBottom = [&](double) { return bottom; };
    // Translucent body: it dims what is behind it.
    band(atBottom, topAt);
    setColour(cr, s.mesh, 0.3);
    cairo_fill(cr);
    // Mesh: columns and rows every 0.7 inch, following the sag.
    cairo_set_line_width(cr, 1);
    setColour(cr, s.mesh, 0.6);
    const double wobble = shaking ? 0.25 : 0;
    for (double x = -nw + 0.7; x < nw; x += 0.7) {
        const double dx = wobble * std::sin(x * 0.9);
        const Pt a = v({x, 0, bottom}), b = v({x + dx, 0, topAt(x) - tape});
        cairo_move_to(cr, a.x, a.y);
        cairo_line_to(cr, b.x, b.y);
    }
    for (double k = 0.7; k < kNetTop - bottom - tape; k += 0.7) {
        const double frac = k / (kNetTop - bottom);
        cairo_new_sub_path(cr);
        for (int i = 0; i <= kSteps; ++i) {
            const Pt p = v({xAt(i), 0, bottom + frac * (topAt(xAt(i)) - bottom)});
            cairo_line_to(cr, p.x, p.y);
        }
    }
    cairo_stroke(cr);
    // White tape along the top and a cord along the bottom.
    band([&](double x) { return topAt(x) - tape; }, topAt);
    fillWith(cr, hex(0xf4f4f4));
    v.upright(cr, -nw, nw, 0, bottom, bottom + 0.15);
    fillWith(cr, s.mesh, 0.9);
    // Posts and the clamps that hold them on the table's sides.
    for (double side : {-1.0, 1.0}) {
        const double x0 = side * nw, x1 = side * (nw + 0.9);
        v.upright(cr, std::min(x0, x1), std::max(x0, x1), 0, Z - 1.4, kNetTop + 0.3);
        fillWith(cr, s.frame);
        const double c0 = side * (W - 0.6), c1 = side * (nw + 1.2);
        v.upright(cr, std::min(c0, c1), std::max(c0, c1), 0.3, Z - 1.2, Z + 0.5);
        fillWith(cr, scaled(s.frame, 1.25));
    }
}

void paintH2HFloor(Canvas& c, const ArtFile&) {
    const TableStyle& s = kTableStyles[0];
    const Camera cam = Camera::portrait();
    const View v(cam, c.width() / 2.0, c.height() / 2.0, c);
    cairo_t* cr = c.cr();
    // Sports floor with the barrier line of the playing area.
    cairo_pattern_t* g = cairo_pattern_create_radial(c.width() / 2.0, c.height() / 2.0, 100, c.width() / 2.0,
                                                     c.height() / 2.0, 700);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.55, 0.17, 0.14);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.32, 0.08, 0.07);
    cairo_set_source(cr, g);
    cairo_paint(cr);
    cairo_pattern_destroy(g);
    v.flat(cr, -48, 48, -82, 82, 0);
    cairo_set_line_width(cr, 3);
    setColour(cr, hex(0xffffff), 0.45);
    cairo_stroke(cr);
    // Soft shadow of the table on the floor.
    for (int k = 6; k >= 1; --k) {
        const double grow = k * 1.2;
        v.flat(cr, -W - grow + 2, W + grow + 2, -L - grow + 3, L + grow + 3, 0);
        setColour(cr, hex(0x000000), 0.09);
        cairo_fill(cr);
    }
    // Table edge (its thickness shows a little beyond the top), top and lines.
    v.flat(cr, -W - 0.4, W + 0.4, -L - 0.4, L + 0.4, Z - 1);
    fillWith(cr, scaled(s.top, 0.5));
    v.flat(cr, -W, W, -L, L, Z);
    fillWith(cr, s.top);
    setColour(cr, s.lines);
    v.flat(cr, -W, -W + kLine, -L, L, Z);
    v.flat(cr, W - kLine, W, -L, L, Z);
    v.flat(cr, -W, W, -L, -L + kLine, Z);
    v.flat(cr, -W, W, L - kLine, L, Z);
    v.flat(cr, -kCentreLine, kCentreLine, -L, L, Z);
    cairo_fill(cr);
    // The net from above: its shadow, the mesh band, the white tape, the posts.
    v.flat(cr, -kNetHalfWidth, kNetHalfWidth, 0.6, 2.2, Z);
    fillWith(cr, hex(0x000000), 0.25);
    v.flat(cr, -kNetHalfWidth, kNetHalfWidth, -0.5, 0.5, kNetTop);
    fillWith(cr, s.mesh);
    v.flat(cr, -kNetHalfWidth, kNetHalfWidth, -0.3, 0.3, kNetTop);
    fillWith(cr, hex(0xf4f4f4));
    for (double side : {-1.0, 1.0}) {
        const double x0 = side * kNetHalfWidth, x1 = side * (kNetHalfWidth + 1.2);
        v.flat(cr, std::min(x0, x1), std::max(x0, x1), -0.8, 0.8, kNetTop + 0.3);
        fillWith(cr, s.frame);
    }
}

} // namespace artgen
