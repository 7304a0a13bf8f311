// Full-screen backgrounds: the arena (back wall and floor, in the match camera's perspective),
// the themed scenes of the themed tables, and the title background.
#include <cmath>

#include "Camera.h"
#include "Painters.h"

namespace artgen {
namespace {

// Call this with no path pending: the rectangle is added to the current path, and the fill would
// paint any leftover shape too.
void verticalGradient(cairo_t* cr, double y0, double y1, Rgb a, Rgb b, double x0 = 0, double x1 = 1024) {
    cairo_pattern_t* g = cairo_pattern_create_linear(0, y0, 0, y1);
    cairo_pattern_add_color_stop_rgb(g, 0, a.r, a.g, a.b);
    cairo_pattern_add_color_stop_rgb(g, 1, b.r, b.g, b.b);
    cairo_set_source(cr, g);
    cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
}

// Adds to the path without stroking. Callers gather many lines and stroke once, so a translucent
// colour does not build up where lines cross.
void line(cairo_t* cr, Pt a, Pt b) {
    cairo_move_to(cr, a.x, a.y);
    cairo_line_to(cr, b.x, b.y);
}

// Lines on the floor plane: along y at every `step` inches of x, and across at every `step` of y.
void floorGrid(cairo_t* cr, const Camera& cam, double step, bool along, bool across) {
    // Perspective keeps straight lines straight, so projecting the two ends of a floor line is
    // enough. The caller sets the colour and width and strokes. The lines across begin one step
    // out from the wall, so none lies along its foot.
    auto p = [&](double x, double y) {
        const ScreenPoint s = cam.project({x, y, 0});
        return Pt{s.x, s.y};
    };
    if (along)
        for (double x = -360; x <= 360; x += step)
            line(cr, p(x, kWallY), p(x, 100));
    if (across)
        for (double y = kWallY + step; y < 100; y += step)
            line(cr, p(-400, y), p(400, y));
}

// Darkens the floor under and around the table.
void tableShadow(cairo_t* cr, const Camera& cam) {
    // Five nested outlines, the largest first, reach from 1.2 to 6 inches beyond a 27 x 47 inch
    // half-size. Each adds 6% black, so the floor darkens from 6% at the rim to about 27% (1 -
    // 0.94^5) under the table, giving a soft edge. The scenes call this last so that it darkens
    // their floor lines as well.
    for (int k = 5; k >= 1; --k) {
        const double g = k * 1.2;
        cairo_new_sub_path(cr);
        for (const Vec3& v : {Vec3{-27 - g, -47 - g, 0}, Vec3{27 + g, -47 - g, 0}, Vec3{27 + g, 47 + g, 0},
                              Vec3{-27 - g, 47 + g, 0}}) {
            const ScreenPoint s = cam.project(v);
            cairo_line_to(cr, s.x, s.y);
        }
        cairo_close_path(cr);
        setColour(cr, hex(0x000000), 0.06);
        cairo_fill(cr);
    }
}

// `base` is the screen row where wall meets floor: the wall is painted above it and the floor
// below, down to 768.
void arena(cairo_t* cr, const Camera& cam, double base) {
    verticalGradient(cr, 0, base, hex(0x1c2330), hex(0x3a4659));
    // Wall panels.
    cairo_set_line_width(cr, 2);
    setColour(cr, hex(0x000000), 0.18);
    // Only the x of the projected wall foot is used, so the seams are 40 inches apart in the world
    // and upright on screen.
    for (double x = -300; x <= 300; x += 40) {
        const ScreenPoint s = cam.project({x, kWallY, 0});
        line(cr, {s.x, 0}, {s.x, base});
    }
    cairo_stroke(cr);
    // Lights along the top of the wall.
    for (int i = 0; i < 8; ++i) {
        // Eight lights from x = 64 to 960, evenly spread over 1024. The glow fades out at radius
        // 60, so the 120 x 80 rectangle holds all of it that is on screen.
        const double x = 64 + i * 128;
        cairo_pattern_t* g = cairo_pattern_create_radial(x, 20, 2, x, 20, 60);
        cairo_pattern_add_color_stop_rgba(g, 0, 1, 1, 0.9, 0.55);
        cairo_pattern_add_color_stop_rgba(g, 1, 1, 1, 0.9, 0);
        cairo_set_source(cr, g);
        cairo_rectangle(cr, x - 60, 0, 120, 80);
        cairo_fill(cr);
        cairo_pattern_destroy(g);
    }
    // A dark skirting of ten pixels, painted after the panel seams so that it covers their lower
    // ends.
    verticalGradient(cr, base - 10, base, hex(0x12161e), hex(0x0c0f14));
    // Red sports floor, lighter towards the camera, with the court line.
    verticalGradient(cr, base, 768, hex(0x6e1f1a), hex(0x9a3426));
    cairo_set_line_width(cr, 1);
    setColour(cr, hex(0x000000), 0.12);
    floorGrid(cr, cam, 24, true, false);
    cairo_stroke(cr);
    // The court is a rectangle on the floor, 160 by 225 inches, with its far side 20 inches out
    // from the wall.
    cairo_new_sub_path(cr);
    for (const Vec3& v : {Vec3{-80, -105, 0}, Vec3{80, -105, 0}, Vec3{80, 120, 0}, Vec3{-80, 120, 0}}) {
        const ScreenPoint s = cam.project(v);
        cairo_line_to(cr, s.x, s.y);
    }
    cairo_close_path(cr);
    cairo_set_line_width(cr, 3);
    setColour(cr, hex(0xffffff), 0.5);
    cairo_stroke(cr);
    tableShadow(cr, cam);
}

void beach(cairo_t* cr, const Camera& cam, double base) {
    verticalGradient(cr, 0, base - 40, hex(0x4aa8e8), hex(0xc8ecff));
    cairo_arc(cr, 820, 70, 42, 0, 2 * kPi);
    setColour(cr, hex(0xfff2a0));
    cairo_fill(cr);
    // The sea fills the 40 pixels above the sand, so the horizon is at base - 40, where the sky
    // gradient ends.
    verticalGradient(cr, base - 40, base, hex(0x1f6fa8), hex(0x3f9fc8));
    setColour(cr, hex(0xffffff), 0.5);
    cairo_set_line_width(cr, 2);
    // Twelve wave dashes, 40 pixels long and 84 apart, cycling through three rows at 24, 16 and 8
    // pixels above the sand.
    for (int i = 0; i < 12; ++i)
        line(cr, {40.0 + i * 84, base - 24 + (i % 3) * 8}, {80.0 + i * 84, base - 24 + (i % 3) * 8});
    cairo_stroke(cr);
    verticalGradient(cr, base, 768, hex(0xd9bf84), hex(0xf0dcaa));
    cairo_set_line_width(cr, 1.5);
    setColour(cr, hex(0x9a7a40), 0.25);
    floorGrid(cr, cam, 14, false, true);
    cairo_stroke(cr);
    tableShadow(cr, cam);
}

void space(cairo_t* cr, const Camera& cam, double base) {
    verticalGradient(cr, 0, base, hex(0x02030a), hex(0x101a44));
    // The fixed seed gives the same sky on every run.
    Rng rng(21);
    for (int i = 0; i < 220; ++i) {
        // Each star takes four numbers in turn: x, y, radius, then opacity. Adding or removing a
        // draw changes every star after it.
        const double x = rng.next() * 1024, y = rng.next() * base, r = 0.4 + rng.next() * 1.3;
        cairo_arc(cr, x, y, r, 0, 2 * kPi);
        setColour(cr, hex(0xffffff), 0.4 + 0.6 * rng.next());
        cairo_fill(cr);
    }
    cairo_arc(cr, 170, 95, 48, 0, 2 * kPi);
    setColour(cr, hex(0xc06a3a));
    cairo_fill(cr);
    // The ring is a circle squashed to 0.28 of its height. The scale is undone before the stroke,
    // so the line stays 5 pixels wide all round instead of thinning at the top and bottom.
    cairo_save(cr);
    cairo_translate(cr, 170, 95);
    cairo_scale(cr, 1, 0.28);
    cairo_arc(cr, 0, 0, 82, 0, 2 * kPi);
    cairo_restore(cr);
    cairo_set_line_width(cr, 5);
    setColour(cr, hex(0xe8c890), 0.8);
    cairo_stroke(cr);
    verticalGradient(cr, base, 768, hex(0x050818), hex(0x0c1430));
    cairo_set_line_width(cr, 1.5);
    setColour(cr, hex(0x3ff0ff), 0.45);
    floorGrid(cr, cam, 24, true, true);
    cairo_stroke(cr);
    tableShadow(cr, cam);
}

void garden(cairo_t* cr, const Camera& cam, double base) {
    verticalGradient(cr, 0, base, hex(0x78bff0), hex(0xd0ecff));
    // A hedge with a bumpy top along the back.
    setColour(cr, hex(0x2f6b2a));
    cairo_move_to(cr, 0, base);
    // Half circles of radius 22 every 32 pixels overlap into a continuous bumpy edge; cairo joins
    // them into one outline, which then closes along the floor line.
    for (int x = 0; x <= 1024; x += 32)
        cairo_arc(cr, x, base - 100, 22, kPi, 2 * kPi);
    cairo_line_to(cr, 1024, base);
    cairo_close_path(cr);
    cairo_fill(cr);
    verticalGradient(cr, base, 768, hex(0x3f8a2e), hex(0x5aa83e));
    // Mowing stripes running away from the camera.
    for (double x = -360; x < 360; x += 48) {
        cairo_new_sub_path(cr);
        for (const Vec3& v :
             {Vec3{x, kWallY, 0}, Vec3{x + 24, kWallY, 0}, Vec3{x + 24, 100, 0}, Vec3{x, 100, 0}}) {
            const ScreenPoint s = cam.project(v);
            cairo_line_to(cr, s.x, s.y);
        }
        cairo_close_path(cr);
    }
    setColour(cr, hex(0xffffff), 0.08);
    cairo_fill(cr);
    tableShadow(cr, cam);
}

void sunset(cairo_t* cr, const Camera& cam, double base) {
    verticalGradient(cr, 0, base, hex(0x2a0d45), hex(0xff8a3c));
    // The sun's upper half, centred on the floor line; the skyline drawn next covers part of it.
    cairo_arc(cr, 512, base, 90, kPi, 2 * kPi);
    setColour(cr, hex(0xffd070));
    cairo_fill(cr);
    // City skyline.
    Rng rng(23);
    setColour(cr, hex(0x1a0a24));
    // Buildings 30 to 80 pixels wide and 30 to 140 high, side by side until the right edge is
    // passed. The extra pixel of width overlaps the next building so the sunset does not show
    // through the joint.
    for (double x = 0; x < 1024;) {
        const double w = 30 + rng.next() * 50, h = 30 + rng.next() * 110;
        cairo_rectangle(cr, x, base - h, w + 1, h);
        x += w;
    }
    cairo_fill(cr);
    verticalGradient(cr, base, 768, hex(0x1e0f2e), hex(0x3a1a4a));
    cairo_set_line_width(cr, 1.5);
    setColour(cr, hex(0xff9a3c), 0.35);
    floorGrid(cr, cam, 30, true, true);
    cairo_stroke(cr);
    tableShadow(cr, cam);
}

} // namespace

void paintFloor(Canvas& c, const ArtFile& f) {
    const Camera cam = Camera::landscape();
    // Taken from the camera rather than fixed, so the painted wall meets the floor where the match
    // projection puts it.
    const double base = cam.project({0, kWallY, 0}).y; // the foot of the back wall
    cairo_t* cr = c.cr();
    // The Floor family gets the arena whatever its index. Otherwise the index picks the scene, and
    // anything but 20 to 22 gives the sunset.
    if (f.family == Family::Floor) {
        arena(cr, cam, base);
        return;
    }
    switch (f.index) {
    case 20:
        beach(cr, cam, base);
        break;
    case 21:
        space(cr, cam, base);
        break;
    case 22:
        garden(cr, cam, base);
        break;
    default:
        sunset(cr, cam, base);
        break;
    }
}

void paintTitleBackground(Canvas& c, const ArtFile&) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    cairo_pattern_t* g = cairo_pattern_create_radial(w * 0.35, h * 0.45, 40, w * 0.5, h * 0.5, w * 0.75);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.16, 0.42, 0.78);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.03, 0.08, 0.2);
    cairo_set_source(cr, g);
    cairo_paint(cr);
    cairo_pattern_destroy(g);
    // Light rays from behind the logo.
    for (int i = 0; i < 16; ++i) {
        const double a = i * 2 * kPi / 16;
        cairo_move_to(cr, 211, 364);
        cairo_arc(cr, 211, 364, 1400, a, a + kPi / 32);
        cairo_close_path(cr);
    }
    setColour(cr, hex(0xffffff), 0.05);
    cairo_fill(cr);
    // A table seen from the end, low on the screen.
    setColour(cr, hex(0x000000), 0.25);
    polygonPath(cr, {{180, 640}, {844, 640}, {1024, 768}, {0, 768}});
    cairo_fill(cr);
    setColour(cr, hex(0xffffff), 0.18);
    cairo_set_line_width(cr, 4);
    polygonPath(cr, {{180, 640}, {844, 640}, {1024, 768}, {0, 768}});
    // The centre line joins the table outline in one path, so both are stroked together; 512 is
    // midway between 180 and 844.
    cairo_move_to(cr, 512, 640);
    cairo_line_to(cr, 512, 768);
    cairo_stroke(cr);
}

} // namespace artgen
