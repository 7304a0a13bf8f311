#pragma once
// One sprite image as an OpenGL texture of power-of-two size, drawn as a textured quad of one
// texel per point, centred on a point or stretched over a rectangle. Opaque images become
// RGB565, images with alpha premultiplied RGBA8888, masks A8; images wider or taller than 1024
// are halved until they fit. The GL texture lives exactly as long as the object.
// Main thread, with the GL surface's context current.
#include <array>
#include <memory>
#include <string>

#include "platform/gfx/Damage.h"
#include "platform/gfx/Geometry.h"
#include "platform/gfx/Texture.h"

namespace plat {
class Image;
struct TextureBitmap;
} // namespace plat

namespace game {

class Texture2D {
public:
    enum PixelFormat : int { RGBA8888 = 1, RGB565 = 2, A8 = 3 };
    static constexpr const char* kImageIsNull = "Image is Null";

    // nullptr, and the log line, for an image without pixels.
    static std::unique_ptr<Texture2D> initWithImage(const plat::Image& image);
    // `data` holds width x height pixels of the format: 4 bytes (RGBA), 2 (native 5:6:5) or 1
    // (alpha). Any other format throws std::invalid_argument before anything is uploaded.
    Texture2D(const void* data, int pixelFormat, unsigned width, unsigned height, plat::Size contentSize);
    explicit Texture2D(const plat::TextureBitmap& bitmap);
    ~Texture2D();
    Texture2D(const Texture2D&) = delete;
    Texture2D& operator=(const Texture2D&) = delete;

    // Expects the vertex and texture-coordinate arrays enabled (the renderer's start-up state).
    void drawAtPoint(plat::Point point) const;
    // drawAtPoint for a caller that draws one point to one pixel, unturned and unscaled. Where
    // the corners fall on whole pixels every pixel centre is a texel centre: nearest sampling
    // then gives the picture linear sampling would, for about half the rasteriser's work.
    void drawAtPixelPoint(plat::Point point);
    void drawInRect(const plat::Rect& rect) const;
    void setNearestFiltering(); // minification and magnification GL_NEAREST
    std::string description() const;

    unsigned name() const { return texture_.name(); }
    plat::Size contentSize() const { return size_; }
    unsigned long width() const { return width_; }
    unsigned long height() const { return height_; }
    int format() const { return format_; }
    float maxS() const { return maxS_; }
    float maxT() const { return maxT_; }

    // Textures alive in the process: every one should sit in the texture table.
    static long liveCount();
    // The largest rectangle of fully opaque texels (rows from the image's top), found for
    // opaque images and large ones with alpha, where drawing under them is worth skipping;
    // empty otherwise.
    plat::PixelRect opaqueTexels() const { return opaque_; }
    static constexpr long kOpaqueSearchArea = 256 * 256;
    // The bounding box of the texels that show at all (not transparent black), rows from the
    // image's top; the whole texture for formats whose every texel may show.
    plat::PixelRect visibleTexels() const { return visible_; }

private:
    void drawQuad(const float vertices[12]) const;
    // opaque_ in texture coordinates, a texel in from each side so that linear sampling there
    // never reaches a texel that is not opaque.
    std::array<float, 4> opaqueCoordinates() const;
    // visible_ in texture coordinates, a texel out on each side for linear sampling; all zeros
    // (unknown) when nothing shows.
    std::array<float, 4> visibleCoordinates() const;

    plat::Texture texture_;
    plat::Size size_;
    unsigned long width_ = 0, height_ = 0;
    int format_ = 0;
    float maxS_ = 0, maxT_ = 0;
    bool nearest_ = false;    // setNearestFiltering was called
    bool pixelExact_ = false; // drawAtPixelPoint is drawing with nearest sampling
    plat::PixelRect opaque_, visible_;
};

} // namespace game
