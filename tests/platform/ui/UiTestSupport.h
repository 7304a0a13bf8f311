/*
 * Builds solid test images, puts a window on a surface that needs no display, and compares the
 * colours read back from it. A test makes a `Stage`, adds views to its window, calls `frame()` to
 * present and take a snapshot, and checks the result with `EXPECT_PIXEL` or `countPixels`. If the
 * surface cannot be created, `screen` stays null, so tests must check it before calling `frame()`,
 * which uses the surface unconditionally.
 */
#pragma once
// Helpers of the view-layer tests: solid images, a headless surface with a window on it, and
// pixel checks on snapshots.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/gfx/GLSurface.h"
#include "platform/gfx/Image.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"

namespace uitest {

// The bytes are stored as given and declared premultiplied, so half-transparent red has to be
// passed as (128, 0, 0, 128).
inline plat::Image solidImage(int w, int h, plat::RGBA8 c,
                              plat::Image::Kind kind = plat::Image::Kind::Alpha) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < px.size(); i += 4)
        px[i] = c.r, px[i + 1] = c.g, px[i + 2] = c.b, px[i + 3] = c.a;
    return plat::Image::fromPremultipliedRGBA(w, h, std::move(px), kind);
}

// A headless surface with a 1024 x 768 window composited over it.
struct Stage {
    std::unique_ptr<plat::GLSurface> surface;
    std::shared_ptr<plat::ui::Window> window = std::make_shared<plat::ui::Window>();
    std::unique_ptr<plat::ui::Screen> screen;

    Stage() {
        plat::Error error;
        surface = plat::GLSurface::create({}, &error);
        // GoogleTest's fatal assertions cannot be used in a constructor, so the failure is only
        // recorded here.
        EXPECT_TRUE(surface) << error.localizedDescription();
        if (surface)
            screen = std::make_unique<plat::ui::Screen>(*surface, window);
    }
    ~Stage() {
        // The screen was built on a reference to the surface, so it goes first and the surface
        // last.
        screen.reset();
        window.reset();
        surface.reset();
    }

    plat::Image frame() {
        surface->present();
        auto image = surface->snapshot();
        EXPECT_TRUE(image);
        return image ? *image : plat::Image();
    }
};

// Alpha is not compared. The tolerance is inclusive for each channel: a difference of 10 passes,
// 11 fails.
inline bool near(plat::RGBA8 got, plat::RGBA8 want, int tolerance = 10) {
    return std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
           std::abs(got.b - want.b) <= tolerance;
}

// The colour is variadic because the preprocessor splits a braced value such as `plat::RGBA8{255,
// 0, 0, 255}` at its commas.
#define EXPECT_PIXEL(image, x, y, ...)                                                                       \
    do {                                                                                                     \
        const plat::RGBA8 got_ = (image).pixel((x), (y));                                                    \
        const plat::RGBA8 want_ = __VA_ARGS__;                                                               \
        EXPECT_TRUE(uitest::near(got_, want_)) << "pixel (" << (x) << ", " << (y) << ") is " << int(got_.r)  \
                                               << "," << int(got_.g) << "," << int(got_.b);                  \
    } while (0)

// Pixels in the rectangle matching `pred`.
template <typename Pred>
int countPixels(const plat::Image& image, int x0, int y0, int x1, int y1, Pred pred) {
    // The right and bottom edges are excluded, so 0, 0, 10, 10 looks at 100 pixels and an empty
    // rectangle gives 0.
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (pred(image.pixel(x, y)))
                ++n;
    return n;
}

} // namespace uitest
