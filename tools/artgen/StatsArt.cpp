// The stats screen's art and the game service's: the score box, the screen's round buttons, and
// the achievement banner's background and icon.
#include <cmath>

#include "Painters.h"

namespace artgen {

namespace {

void starShape(cairo_t* cr, double cx, double cy, double r, Rgb fill) {
    starPath(cr, cx, cy, r, r * 0.45);
    setColour(cr, fill);
    cairo_fill(cr);
}

// A round blue button face with a white rim.
void roundFace(cairo_t* cr, double w, double h) {
    cairo_arc(cr, w / 2, h / 2, w / 2 - 3, 0, 2 * kPi);
    fillButtonFace(cr, h);
}

} // namespace

void paintScoreBox(Canvas& c, const ArtFile&) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    roundedRect(cr, 2, 2, w - 4, h - 4, 10);
    fillAndRim(cr, hex(0x06240f), 0.92, 3, hex(0x8ce05a));
}

// 0 home, 1 mail, 2 leaderboards, 3 achievements, 4 upgrades.
void paintStatButton(Canvas& c, const ArtFile& f) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height(), cx = w / 2, cy = h / 2;
    const Rgb ink = hex(0xe8eef8);
    roundFace(cr, w, h);
    switch (f.index) {
    case 0: // a house
        polygonPath(cr, {{cx, cy - 14},
                         {cx + 14, cy},
                         {cx + 9, cy},
                         {cx + 9, cy + 13},
                         {cx - 9, cy + 13},
                         {cx - 9, cy},
                         {cx - 14, cy}});
        setColour(cr, ink);
        cairo_fill(cr);
        break;
    case 1: // an envelope
        cairo_rectangle(cr, cx - 15, cy - 10, 30, 20);
        setColour(cr, ink);
        cairo_fill(cr);
        polygonPath(cr, {{cx - 15, cy - 10}, {cx, cy + 2}, {cx + 15, cy - 10}});
        strokeRim(cr, 2, hex(0x0d2a5c));
        break;
    case 2: // a podium
        cairo_rectangle(cr, cx - 15, cy - 2, 10, 14);
        cairo_rectangle(cr, cx - 5, cy - 10, 10, 22);
        cairo_rectangle(cr, cx + 5, cy + 2, 10, 10);
        setColour(cr, ink);
        cairo_fill(cr);
        starShape(cr, cx, cy - 17, 5, hex(0xffd21a));
        break;
    case 3: // a star
        starShape(cr, cx, cy + 1, 16, hex(0xffd21a));
        break;
    case 4: // a cog
        gearPath(cr, cx, cy, 15, 11, 8);
        setColour(cr, ink);
        cairo_fill(cr);
        cairo_arc(cr, cx, cy, 5, 0, 2 * kPi);
        setColour(cr, hex(0x1a4f9c));
        cairo_fill(cr);
        break;
    }
}

// Stretched sideways with a left cap of 8: the left 8 columns are the rounded end, the column after
// them repeats, and the right end mirrors the left.
void paintGKNotification(Canvas& c, const ArtFile&) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    roundedRect(cr, 1, 1, w - 2, h - 2, 8);
    fillVertical(cr, 0, h, Rgb{0.16, 0.18, 0.24}, Rgb{0.04, 0.05, 0.09}, 0.95);
    strokeRim(cr, 1.5, hex(0xffffff), 0.6);
}

void paintGKIcon(Canvas& c, const ArtFile&) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    cairo_arc(cr, w / 2, h / 2, w / 2 - 1, 0, 2 * kPi);
    setColour(cr, hex(0x1d7a3a));
    cairo_fill(cr);
    starShape(cr, w / 2, h / 2 + 1, w * 0.36, hex(0xffd21a));
}

} // namespace artgen
