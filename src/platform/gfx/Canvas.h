#pragma once
// Draws the 2-D layer over the GL scene: filled rectangles and textured quads, each through an
// affine transform from its drawing space to screen points (landscape, 1024 x 768, y down),
// with an alpha and optional darkening, clipped to nested rectangles. Quads are batched and
// sent to GL when the texture or clip changes and at the end of the frame. A layer in 3-D sets a
// projective transform (setTransform3D) that is applied after the affine one; its quads carry
// W so that GL maps textures perspective-correct. Shapes (rounded rectangles, lines, convex
// polygons, linear and radial gradients) are triangles with vertex colours, no textures. Images get a texture
// on first use that lives as long as some copy of the image does. The GL surface makes the one
// canvas and hands it to the overlay at every present; main thread.
#include <functional>
#include <memory>
#include <vector>

#include "platform/gfx/Geometry.h"

namespace plat {

class Damage;
class Image;
class Texture;
struct PixelRect;

class Canvas {
public:
    Canvas();
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    // The affine transform from drawing space, applied before the projective one.
    void setTransform(const AffineTransform& transform);
    const AffineTransform& transform() const;
    // Sets the projective transform and makes the affine one the identity; an affine `t` goes
    // to the affine transform instead (the fast path). Reset to the identity at every frame.
    void setTransform3D(const Transform3D& t);
    const Transform3D& projection() const;
    void setAlpha(double alpha); // multiplies everything drawn
    double alpha() const;
    void setBrightness(double brightness); // 1 draws as is; below 1 darkens textures and fills
    double brightness() const;

    void fillRect(const Rect& rect, const Color& color);
    // `source` in the texture's content points (its contentSize), `dest` in drawing space.
    // Shapes in drawing space. Radius is clamped to half the shorter side.
    void fillRoundedRect(const Rect& rect, double radius, const Color& color);
    void strokeRoundedRect(const Rect& rect, double radius, double lineWidth, const Color& color);
    void strokeLine(Point from, Point to, double lineWidth, const Color& color);
    void fillConvexPolygon(const std::vector<Point>& points, const Color& color);
    // Colours evenly spaced from `start` to `end`, extended with the end colours across `rect`.
    void fillLinearGradient(const Rect& rect, Point start, Point end, const std::vector<Color>& colors);
    // Colours evenly spaced from the centre (radius 0) to `radius`; nothing beyond it, and
    // nothing outside `clip`.
    void fillRadialGradient(Point center, double radius, const std::vector<Color>& colors, const Rect& clip);

    void drawTexture(const Texture& texture, const Rect& source, const Rect& dest);
    void drawImage(const Image& image, const Rect& dest);
    // `source` in the image's points.
    void drawImage(const Image& image, const Rect& source, const Rect& dest);

    // What has been drawn so far in this frame under `screenRect` (screen points), read back from
    // GL as an opaque image of its output pixels; a null image outside a frame or off screen.
    Image readBack(const Rect& screenRect);

    // Clips to the screen bounding box of `rect` (drawing space), within the current clip.
    void pushClip(const Rect& rect);
    void popClip();
    bool clipIsEmpty() const;
    // Whether anything drawn in `rect` (drawing space) could show within `screen` (screen points)
    // and the current clip. When unsure (a point behind the eye), true.
    bool mayShow(const Rect& rect, const Rect& screen) const;

    void flush();
    int drawCalls() const;          // GL draw calls so far in this frame (benchmarks)
    int drawCallsLastFrame() const; // and in the last finished frame
    size_t cachedImageTextures() const;

    // Used by the GL surface around each overlay pass: screen points to output pixels.
    void beginFrame(double scaleX, double scaleY, double offsetX, double offsetY, int outputHeight);
    void endFrame();
    // For the next frame (false: draw as it goes, the default), the frame's drawing is kept, compared
    // with the last kept frame (addChanges) and drawn afterwards by replay(), only where the
    // picture changed. A frame that reads back what it drew first calls `beforeReadBack` (which
    // must make the whole output what the frame draws over), draws what it kept, and then draws
    // as it goes: drewDuringFrame() tells.
    void setRecording(bool recording, std::function<void()> beforeReadBack = {});
    bool drewDuringFrame() const;
    // Output pixels (GL rows) where the last frame differs from the one before; all of them
    // when the one before was not kept.
    void addChanges(Damage& damage) const;
    // Draws the last kept frame within `clip` (output pixels, GL rows).
    void replay(const PixelRect& clip);
    // Whether replay(clip) would draw anything.
    bool drawsWithin(const PixelRect& clip) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace plat
