#pragma once
// Draws the 2-D layer over the GL scene: filled rectangles and textured quads, each through an
// affine transform from its drawing space to screen points (landscape, 1024 x 768, y down),
// with an alpha and optional darkening, clipped to nested rectangles. Quads are batched and
// sent to GL when the texture or clip changes and at the end of the frame. Images get a texture
// on first use that lives as long as some copy of the image does. The GL surface makes the one
// canvas and hands it to the overlay at every present; main thread.
#include <memory>

#include "platform/gfx/Geometry.h"

namespace plat {

class Image;
class Texture;

class Canvas {
public:
    Canvas();
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    void setTransform(const AffineTransform& transform);
    const AffineTransform& transform() const;
    void setAlpha(double alpha); // multiplies everything drawn
    double alpha() const;
    void setBrightness(double brightness); // 1 draws as is; below 1 darkens textures and fills
    double brightness() const;

    void fillRect(const Rect& rect, const Color& color);
    // `source` in the texture's content points (its contentSize), `dest` in drawing space.
    void drawTexture(const Texture& texture, const Rect& source, const Rect& dest);
    void drawImage(const Image& image, const Rect& dest);
    // `source` in the image's points.
    void drawImage(const Image& image, const Rect& source, const Rect& dest);

    // Clips to the screen bounding box of `rect` (drawing space), within the current clip.
    void pushClip(const Rect& rect);
    void popClip();
    bool clipIsEmpty() const;

    void flush();
    int drawCalls() const;          // GL draw calls so far in this frame (benchmarks)
    int drawCallsLastFrame() const; // and in the last finished frame
    size_t cachedImageTextures() const;

    // Used by the GL surface around each overlay pass: screen points to output pixels.
    void beginFrame(double scaleX, double scaleY, double offsetX, double offsetY, int outputHeight);
    void endFrame();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace plat
