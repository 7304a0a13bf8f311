#pragma once
// A cairo image surface with its context, and the few drawing helpers every painter uses.
#include <cairo.h>

#include <cstdint>
#include <numbers>
#include <vector>

namespace artgen {

inline constexpr double kPi = std::numbers::pi;

struct Rgb {
    double r, g, b;
};

constexpr Rgb hex(uint32_t v) {
    return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0};
}
Rgb mix(Rgb a, Rgb b, double t); // a at t = 0, b at t = 1
Rgb scaled(Rgb c, double f);     // brighter above 1, darker below, clamped

struct Pt {
    double x, y;
};

class Canvas {
public:
    Canvas(int width, int height, bool alpha);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    cairo_t* cr() const { return cr_; }
    int width() const { return width_; }
    int height() const { return height_; }
    bool hasAlpha() const { return alpha_; }

    // Native-endian 0xAARRGGBB pixels, premultiplied (alpha byte unused when opaque). Call
    // flush() before reading what cairo drew and markDirty() after writing.
    uint32_t* row(int y);
    const uint32_t* row(int y) const;
    void flush();
    void markDirty();

private:
    cairo_surface_t* surface_;
    cairo_t* cr_;
    int width_, height_;
    bool alpha_;
};

void setColour(cairo_t* cr, Rgb c, double alpha = 1);
void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r);
// Fills the current path from `top` at y0 to `bottom` at y1 and keeps the path for a rim.
void fillVertical(cairo_t* cr, double y0, double y1, Rgb top, Rgb bottom, double alpha = 1);
// Strokes the current path `width` wide.
void strokeRim(cairo_t* cr, double width, Rgb colour, double alpha = 1);
// Fills the current path in one colour and rims it.
void fillAndRim(cairo_t* cr, Rgb fill, double fillAlpha, double rimWidth, Rgb rim);
void polygonPath(cairo_t* cr, const std::vector<Pt>& points);
// A five-pointed star centred at (cx, cy).
void starPath(cairo_t* cr, double cx, double cy, double outer, double inner, double rotation = 0);
// A cog with `teeth` teeth; the hole is left to the caller.
void gearPath(cairo_t* cr, double cx, double cy, double outer, double inner, int teeth);
// Bold text centred on its ink box, filled and outlined.
void outlinedText(cairo_t* cr, const char* text, double cx, double cy, double size, Rgb fill, Rgb outline,
                  double outlineWidth, double alpha = 1);

// Small deterministic random source for textures (stars in the sky, speckles).
class Rng {
public:
    explicit Rng(uint32_t seed) : s_(seed * 2654435761u + 1) {}
    double next() { // [0, 1)
        s_ ^= s_ << 13;
        s_ ^= s_ >> 17;
        s_ ^= s_ << 5;
        return (s_ & 0xFFFFFF) / 16777216.0;
    }

private:
    uint32_t s_;
};

} // namespace artgen
