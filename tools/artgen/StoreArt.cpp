// The upgrades and Cogs store art (StoreArt.h). The item buttons reuse the match's own painters:
// a paddle, a table or a ball drawn on a private canvas and laid on a card, so every button shows
// the very design the match will use.
#include <array>
#include <cmath>
#include <string>

#include "Painters.h"
#include "StoreArt.h"

namespace artgen {

namespace {

// A gold cog with a hole.
void goldGear(cairo_t* cr, double cx, double cy, double r) {
    // The gear's outline and the hole share one path, so the even-odd rule leaves the middle
    // unpainted and the rim stroke follows both edges.
    gearPath(cr, cx, cy, r, r * 0.76, 10);
    // Starts the circle without a line from the outline's last point, which would otherwise show
    // as a spoke in the rim.
    cairo_new_sub_path(cr);
    cairo_arc_negative(cr, cx, cy, r * 0.3, 2 * kPi, 0);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    // The inner circle sits up and to the left of the centre, so the light gold reads as a
    // highlight from that side.
    cairo_pattern_t* g = cairo_pattern_create_radial(cx - r * 0.3, cy - r * 0.3, r * 0.1, cx, cy, r);
    cairo_pattern_add_color_stop_rgb(g, 0, 1.0, 0.93, 0.55);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.78, 0.52, 0.05);
    cairo_set_source(cr, g);
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(g);
    // The rim is never thinner than 1 point: a radius of 16 gives 1.28, and radii below 12.5 are
    // held at 1.
    strokeRim(cr, std::max(1.0, r * 0.08), hex(0x5a3a00));
    // The fill rule stays set on the context, so it is put back for whatever the caller fills
    // next.
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
}

// The card every item stands on.
void itemCard(cairo_t* cr, double w, double h) {
    roundedRect(cr, 2, 2, w - 4, h - 4, 12);
    fillVertical(cr, 0, h, hex(0x2c5aa0), hex(0x0c1f48));
    strokeRim(cr, 2.5, hex(0xa8c4ee));
}

// Paints `art` on a private canvas of (w, h) and lays it on `cr` centred at (cx, cy), scaled by
// `scale` and turned by `angle`.
void inset(cairo_t* cr, const ArtFile& art, int w, int h, double cx, double cy, double scale, double angle,
           void (*painter)(Canvas&, const ArtFile&)) {
    // The painter works in its own coordinates from (0, 0), and its drawing state can't leak into
    // the card's context.
    Canvas picture(w, h, true);
    painter(picture, art);
    cairo_save(cr);
    // The order matters: the picture is first shifted by half its size, then scaled, turned and
    // moved, so it turns about its own centre. A 62 x 172 paddle at scale 0.7 covers 43.4 x 120.4
    // before the turn.
    cairo_translate(cr, cx, cy);
    cairo_rotate(cr, angle);
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, cairo_get_target(picture.cr()), -w / 2.0, -h / 2.0);
    // The filter belongs to the source pattern, so it can be set only after the surface has become
    // the source.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
}

// Describes a picture the way the match painters expect it: the design goes in `index` and `frame`
// is 0. Store files carry their design in `frame`, so callers pass f.frame as `index`.
ArtFile match(Family family, int index, int w, int h) {
    return ArtFile{"", family, Format::PngAlpha, w, h, index, 0};
}

// The angle is in radians and turns clockwise, since y runs down: 0.5 is about 29 degrees.
void paddlePicture(cairo_t* cr, int design, double cx, double cy, double scale, double angle) {
    inset(cr, match(Family::FarPaddle, design, 62, 172), 62, 172, cx, cy, scale, angle, paintPaddle);
}

// The match's table art is drawn for the whole screen: paint it at its own size and shrink it.
void tablePicture(cairo_t* cr, int design, double cx, double cy, double scale) {
    inset(cr, match(Family::Table, design, kTableSize.width, kTableSize.height), kTableSize.width,
          kTableSize.height, cx, cy, scale, 0, paintTable);
}

// Draws the shackle as an upper half circle whose ends meet the body's top edge. With cy 62 and
// size 44 that edge is at 55.4 and the body ends at 90.6. The path must be empty on entry, or the
// arc would be joined to the old point.
void storePadlock(cairo_t* cr, double cx, double cy, double size, Rgb body) {
    cairo_set_line_width(cr, size * 0.16);
    setColour(cr, hex(0xd8dde6));
    cairo_arc(cr, cx, cy - size * 0.15, size * 0.32, kPi, 2 * kPi);
    cairo_stroke(cr);
    roundedRect(cr, cx - size * 0.5, cy - size * 0.15, size, size * 0.8, size * 0.12);
    fillVertical(cr, cy - size * 0.15, cy + size * 0.65, scaled(body, 1.3), scaled(body, 0.7));
    strokeRim(cr, 2, hex(0x1a1a1a));
    cairo_arc(cr, cx, cy + size * 0.18, size * 0.1, 0, 2 * kPi);
    setColour(cr, hex(0x1a1a1a));
    cairo_fill(cr);
}

void text(cairo_t* cr, const char* words, double cx, double cy, double size, Rgb fill) {
    outlinedText(cr, words, cx, cy, size, fill, hex(0x000000), 1.2);
}

// `index` picks the kind of item and `frame` its design. The default case is the ball, the one
// other kind paintStoreArt sends here.
void paintItem(Canvas& c, const ArtFile& f) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    itemCard(cr, w, h);
    switch (f.index) {
    case kPaddleItem:
        paddlePicture(cr, f.frame, w / 2, 64, 0.7, 0.5);
        break;
    case kTableItem:
        tablePicture(cr, f.frame, w / 2, 66, 0.18);
        break;
    default: {
        ArtFile ball = match(Family::BallFrame, f.frame, 84, 84);
        inset(cr, ball, 84, 84, w / 2, 70, 1, 0, paintBall);
        break;
    }
    }
    // Drawn last so that the picture can't cover the number.
    text(cr, itemNumber(f.frame).c_str(), 16, 16, 13, hex(0xffffff));
}

// A see-through shade with the same inset and corner radius as itemCard, so that the item still
// shows under it. Frame 1 has a gold lock, frame 2 a blue one, and other frames a grey one.
void paintLock(Canvas& c, const ArtFile& f) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    roundedRect(cr, 2, 2, w - 4, h - 4, 12);
    setColour(cr, hex(0x000000), 0.62);
    cairo_fill(cr);
    const Rgb body = f.frame == 1 ? hex(0xf0b020) : f.frame == 2 ? hex(0x3088f0) : hex(0x9aa4b4);
    storePadlock(cr, w / 2, 62, 44, body);
    // The price strip: the gear at (19, 139) and the label beside it.
    roundedRect(cr, 6, 126, w - 12, 27, 8);
    setColour(cr, hex(0x000000), 0.55);
    cairo_fill(cr);
}

void paintStoreBackground(Canvas& c) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    cairo_rectangle(cr, 0, 0, w, h);
    fillVertical(cr, 0, h, hex(0x102a5c), hex(0x050d22));
    // Clears the rectangle so that it can't be filled again together with the first cog.
    cairo_new_path(cr);
    // Large faint cogs in the corners.
    for (const auto& [x, y, r] : {std::array<double, 3>{90, 680, 170}, std::array<double, 3>{960, 90, 130}}) {
        gearPath(cr, x, y, r, r * 0.8, 14);
        setColour(cr, hex(0x2a4a8a), 0.35);
        cairo_fill(cr);
    }
    // The band the tabs stand on.
    cairo_rectangle(cr, 0, 30, w, 66);
    setColour(cr, hex(0x000000), 0.3);
    cairo_fill(cr);
}

// The top plate reaches down to the image's lower edge and the bottom plate starts at its upper
// edge, so the two touch when one stands directly above the other.
void paintCogBank(Canvas& c, bool top) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    if (top) {
        roundedRect(cr, 4, 2, w - 8, h - 2, 14);
        fillVertical(cr, 0, h, hex(0x3a3a44), hex(0x14141a));
        strokeRim(cr, 2, hex(0xe0b040));
        // The extra 1 centres the gear on the plate, which spans 2 to h.
        goldGear(cr, 32, h / 2 + 1, 16);
        return;
    }
    roundedRect(cr, 4, 0, w - 8, h - 4, 14);
    fillVertical(cr, 0, h, hex(0xfff2c0), hex(0xe8a828));
    strokeRim(cr, 2, hex(0x6a4a08));
}

void paintLegend(Canvas& c) {
    cairo_t* cr = c.cr();
    const Rgb colours[2] = {Rgb{1, 0.988, 0}, Rgb{1, 0.612, 0}};
    for (int k = 0; k < 2; ++k) {
        roundedRect(cr, 4, 8 + 20 * k, 16, 12, 3);
        fillAndRim(cr, colours[k], 1, 1.5, hex(0x000000));
    }
}

void paintMeter(Canvas& c) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    cairo_set_line_width(cr, 1.5);
    setColour(cr, hex(0xffffff), 0.9);
    // An inset of 0.75, half the line width, keeps the whole outline inside the image.
    cairo_rectangle(cr, 0.75, 0.75, w - 1.5, h - 1.5);
    cairo_stroke(cr);
    // A tick at every level: 11 points each from x = 1.
    cairo_set_line_width(cr, 1);
    setColour(cr, hex(0x000000), 0.6);
    for (int level = 1; level < 10; ++level) {
        // Level 1 gives x = 12.5 and level 9 gives 100.5; the half point centres the 1-point line
        // on a pixel column at unit scale.
        const double x = 1 + 11 * level + 0.5;
        cairo_move_to(cr, x, 1);
        cairo_line_to(cr, x, h - 1);
    }
    // The middle line joins the ticks' path, so one stroke draws them all in the same colour.
    cairo_move_to(cr, 1, h / 2);
    cairo_line_to(cr, w - 1, h / 2);
    cairo_stroke(cr);
}

void paintRoundButton(Canvas& c, const char* sign, Rgb face) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    roundedRect(cr, 1, 1, w - 2, h - 2, std::min(w, h) * 0.3);
    fillVertical(cr, 0, h, scaled(face, 1.3), scaled(face, 0.7));
    strokeRim(cr, 1.5, hex(0x101010));
    text(cr, sign, w / 2, h / 2, h * 0.62, hex(0xffffff));
}

void paintPlacard(Canvas& c, Rgb top, Rgb bottom) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    roundedRect(cr, 3, 3, w - 6, h - 6, 18);
    fillVertical(cr, 0, h, top, bottom, 0.96);
    strokeRim(cr, 3, hex(0xe0b040));
}

void paintTab(Canvas& c, const ArtFile& f) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    // Each tab has two frames, off then on: frame 5 is tab 2, lit.
    const bool on = f.frame % 2 == 1;
    const int tab = f.frame / 2;
    roundedRect(cr, 3, 4, w - 6, h - 6, 14);
    if (on)
        fillVertical(cr, 0, h, hex(0xfff6d8), hex(0xf0b838));
    else
        fillVertical(cr, 0, h, hex(0x5a6a88), hex(0x28324a));
    strokeRim(cr, 2, on ? hex(0x6a4a08) : hex(0x9aa8c4));
    const double cx = w / 2, cy = h / 2 + 1;
    switch (tab) {
    case 0:
        paddlePicture(cr, 0, cx, cy, 0.3, 0.9);
        break;
    case 1:
        drawFlag(cr, 1, cx - 30, cy - 15, 60, 30);
        break;
    case 2: {
        inset(cr, match(Family::BallFrame, 0, 40, 40), 40, 40, cx, cy, 1, 0, paintBall);
        break;
    }
    default:
        tablePicture(cr, 0, cx, cy + 6, 0.09);
        break;
    }
    // The shade comes after the picture, so an unselected tab's picture is dimmed along with its
    // face.
    if (!on) {
        roundedRect(cr, 3, 4, w - 6, h - 6, 14);
        setColour(cr, hex(0x000000), 0.25);
        cairo_fill(cr);
    }
}

// `free` changes only the face's colours, to a brighter blue.
void paintPackButton(Canvas& c, bool free) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    roundedRect(cr, 2, 3, w - 4, h - 6, h * 0.3);
    fillVertical(cr, 0, h, free ? hex(0x3a72d8) : hex(0x2e4f8e), free ? hex(0x16367a) : hex(0x101e40));
    strokeRim(cr, 2.5, hex(0xe0b040));
    goldGear(cr, 0.07 * w, h / 2, h * 0.3);
}

void paintUnlockPaddle(Canvas& c, const ArtFile& f) {
    cairo_t* cr = c.cr();
    const double w = c.width(), h = c.height();
    roundedRect(cr, 1, 1, w - 2, h - 2, 10);
    fillVertical(cr, 0, h, hex(0x2c5aa0), hex(0x0c1f48));
    // Without this, a card outline still in the path would be stroked with the shackle below.
    cairo_new_path(cr);
    paddlePicture(cr, f.frame, w * 0.44, h * 0.5, 0.34, 0.5);
    // An open shackle: unlocked.
    cairo_set_line_width(cr, 3);
    setColour(cr, hex(0xffd040));
    // Stopping at 1.8 pi, 36 degrees short of the half circle, leaves the shackle's right end
    // clear of the body.
    cairo_arc(cr, w * 0.76, h * 0.3, 7, kPi, 1.8 * kPi);
    cairo_stroke(cr);
    roundedRect(cr, w * 0.64, h * 0.34, 18, 14, 3);
    setColour(cr, hex(0xffd040));
    cairo_fill(cr);
}

} // namespace

// Chooses the painter by `index`; what `frame` means depends on that choice: a design, a lock
// colour, a button or a tab's state. An index without a case leaves the canvas untouched.
void paintStoreArt(Canvas& c, const ArtFile& f) {
    switch (f.index) {
    case kPaddleItem:
    case kTableItem:
    case kBallItem:
        paintItem(c, f);
        break;
    case kLock:
        paintLock(c, f);
        break;
    case kGearGold:
        goldGear(c.cr(), c.width() / 2.0, c.height() / 2.0, c.width() / 2.0 - 1);
        break;
    case kStoreBackground:
        paintStoreBackground(c);
        break;
    case kCogBankTop:
    case kCogBankBottom:
        paintCogBank(c, f.index == kCogBankTop);
        break;
    case kLegend:
        paintLegend(c);
        break;
    case kMeter:
        paintMeter(c);
        break;
    case kEditButton:
        // Even frames are minus and odd ones plus; frames 0 and 1 are yellow, 2 and 3 orange, the
        // order of the legend's swatches. Frame 2 is thus an orange minus.
        paintRoundButton(c, f.frame % 2 == 0 ? "-" : "+", f.frame < 2 ? hex(0xc8b800) : hex(0xd07000));
        break;
    case kEditClose:
        paintRoundButton(c, "x", hex(0xb02020));
        break;
    case kEditPlacard:
        paintPlacard(c, hex(0x24487e), hex(0x0a1a3a));
        break;
    case kHelpPlacard:
        paintPlacard(c, hex(0xfff8e0), hex(0xf0d890));
        goldGear(c.cr(), 44, 44, 26);
        break;
    case kTab:
        paintTab(c, f);
        break;
    case kPackButton:
        paintPackButton(c, f.frame == 1);
        break;
    case kUnlockPaddle:
        paintUnlockPaddle(c, f);
        break;
    default:
        break;
    }
}

} // namespace artgen
