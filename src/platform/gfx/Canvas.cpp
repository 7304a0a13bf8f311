/*
 * Draws images, rectangles, shapes and gradients through fixed-function OpenGL. Everything becomes
 * triangles in one open batch, which is closed when the texture, blending or scissor changes; a
 * closed batch is drawn at once, or kept when the frame is being recorded. beginFrame() resets the
 * drawing state and sets the mapping from points to pixels, and endFrame() closes the last batch.
 * Until the next beginFrame(), a recorded frame can be compared with the one before it and
 * replayed into parts of the output. Transform, alpha, brightness and clip apply to whatever is
 * queued after they are set.
 */
#include "platform/gfx/Canvas.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_map>
#include <vector>

#include "platform/gfx/Damage.h"
#include "platform/gfx/Image.h"
#include "platform/gfx/Texture.h"
#include "platform/gfx/detail/GL.h"

namespace plat {
namespace {

// The position is in screen points and homogeneous: w carries the projection's divisor, so GL
// divides it out itself and keeps textures correct in perspective. The comparison is what lets two
// recorded frames be matched vertex by vertex.
struct Vertex {
    GLfloat x, y, z, w, s, t;
    GLubyte r, g, b, a;
    friend bool operator==(const Vertex&, const Vertex&) = default;
};

// In output pixels with y counted from the bottom row, as glScissor() takes it. Off means draw
// everywhere, while on with a zero size means draw nothing, so `on` has to be part of the
// comparison.
struct ScissorBox {
    GLint x = 0, y = 0;
    GLsizei w = 0, h = 0;
    bool on = false;
    bool operator==(const ScissorBox&) const = default;
};

// One draw call's worth of a recorded frame.
struct Batch {
    std::vector<Vertex> vertices;
    GLuint texture = 0;
    uint64_t serial = 0; // the texture's pixels: a reused name is not the same picture
    bool straightAlpha = false;
    ScissorBox scissor;
    PixelRect area; // output pixels it may touch, GL rows
    // The vertices come last, so that a cheap difference settles the answer before the long
    // comparison starts.
    bool operator==(const Batch& o) const {
        return serial == o.serial && texture == o.texture && straightAlpha == o.straightAlpha &&
               scissor == o.scissor && vertices == o.vertices;
    }
};

// A texture made from an image, kept under the image's identity. The weak pointer tells when that
// image has gone without keeping it alive. The size is in image points and is needed to turn
// source rectangles into texture ones.
struct CachedImage {
    std::weak_ptr<const void> lifetime;
    Texture texture;
    Size imageSize;
};

// Clamping first keeps a product above 1 from wrapping round in the byte; 0.5 gives lround(127.5)
// = 128.
GLubyte toByte(double v) {
    return static_cast<GLubyte>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
}

} // namespace

// Three groups of fields must each stay consistent: the drawing state callers set, the open batch
// with the texture, serial, blending and scissor its vertices share, and a mirror of the GL state
// that lets draw() skip calls. The mirror holds only while nothing else changes that GL state, so
// a run of draws begins with startDrawing().
struct Canvas::Impl {
    AffineTransform transform;
    // Applied after `transform`, and only while `projective` is set.
    Transform3D projection;
    bool projective = false;
    double alpha = 1;
    double brightness = 1;
    // Each entry is already cut by the one below it, so the last alone is the clip in force.
    std::vector<Rect> clips; // screen points
    // Screen points to output pixels.
    double sx = 1, sy = 1, ox = 0, oy = 0;
    // Needed to flip y: screen points count down from the top, GL rows count up from the bottom.
    int outputHeight = 0;
    bool inFrame = false;

    std::vector<Vertex> batch;
    GLuint batchTexture = 0;
    uint64_t batchSerial = 0;
    bool batchStraightAlpha = false;
    ScissorBox batchScissor;
    ScissorBox applied;
    int drawCalls = 0, drawCallsLastFrame = 0;
    // GL state as this canvas last set it in the frame: -1 unknown.
    GLint boundTexture = -1;
    int blendStraight = -1;
    // Where the GL array pointers were last aimed; null makes the next draw aim them again.
    // Clearing the batch keeps its storage, so one batch after another can often share them.
    const Vertex* arrays = nullptr;

    std::unordered_map<const void*, CachedImage> images;
    // Image textures dropped during a recorded frame: its batches may still name them.
    std::vector<CachedImage> retired;

    // A recording frame keeps its batches for replay() instead of drawing them, unless something
    // asked for its pixels (readBack), after which it draws as it goes.
    bool recording = false, drawing = true, recordsNext = false;
    // This frame's batches and the last frame's, in drawing order. beginFrame() moves the first
    // into the second.
    std::vector<Batch> recorded, previous;
    bool previousRecorded = false;
    std::function<void()> beforeReadBack;

    ScissorBox currentScissor() const {
        ScissorBox box;
        if (clips.empty())
            return box;
        const Rect& r = clips.back();
        box.on = true;
        // Rounds outward so that partly covered pixels stay inside. With sy = 2, oy = 0, a height
        // of 100 and a clip from y = 10 to 20.25, y0 is 20 and y1 is 41, so the box starts at GL
        // row 59 and is 21 rows high.
        const double x0 = std::floor(r.minX() * sx + ox), x1 = std::ceil(r.maxX() * sx + ox);
        const double y0 = std::floor(r.minY() * sy + oy), y1 = std::ceil(r.maxY() * sy + oy);
        box.x = static_cast<GLint>(x0);
        // An empty clip must come out as zero, since glScissor() refuses a negative size.
        box.w = static_cast<GLsizei>(std::max(0.0, x1 - x0));
        box.y = static_cast<GLint>(outputHeight - y1);
        box.h = static_cast<GLsizei>(std::max(0.0, y1 - y0));
        return box;
    }

    // Closes the open batch. The fields describing it keep their values, which no one reads while
    // the batch is empty.
    void flush() {
        if (batch.empty())
            return;
        if (recording)
            record();
        if (drawing)
            draw(batch, batchTexture, batchStraightAlpha, batchScissor);
        batch.clear();
    }

    void record() {
        // The vertices are copied, not moved: flush() may still draw this batch after recording
        // it, and then reuses its storage.
        Batch b{batch, batchTexture, batchSerial, batchStraightAlpha, batchScissor, {}};
        b.area = area(batch.data(), batch.size(), batchScissor);
        recorded.push_back(std::move(b));
    }

    // The output pixels (GL rows) `n` vertices may touch, within `scissor`.
    PixelRect area(const Vertex* v, size_t n, const ScissorBox& scissor) const {
        // The bounds start inverted so that the first vertex sets all four. Callers pass at least
        // one vertex.
        double x0 = 1e30, y0 = 1e30, x1 = -1e30, y1 = -1e30;
        for (size_t i = 0; i < n; ++i) {
            // The lower limit on w keeps the division finite for a point right at the eye.
            const double w = v[i].w > 1e-6f ? v[i].w : 1e-6;
            x0 = std::min(x0, v[i].x / w), x1 = std::max(x1, v[i].x / w);
            y0 = std::min(y0, v[i].y / w), y1 = std::max(y1, v[i].y / w);
        }
        // Screen points to output pixels, GL rows bottom up; a pixel more for rounding.
        PixelRect r = PixelRect::covering(x0 * sx + ox - 1, outputHeight - (y1 * sy + oy) - 1,
                                          x1 * sx + ox + 1, outputHeight - (y0 * sy + oy) + 1);
        if (scissor.on)
            r = r.intersection({scissor.x, scissor.y, scissor.w, scissor.h});
        return r;
    }

    void draw(const std::vector<Vertex>& vertices, GLuint texture, bool straightAlpha, ScissorBox scissor) {
        if (scissor.on) {
            if (!applied.on)
                glEnable(GL_SCISSOR_TEST);
            if (!(applied.on && applied.x == scissor.x && applied.y == scissor.y && applied.w == scissor.w &&
                  applied.h == scissor.h))
                glScissor(scissor.x, scissor.y, scissor.w, scissor.h);
        } else if (applied.on) {
            glDisable(GL_SCISSOR_TEST);
        }
        // Remembered even when off: the next clip then finds `on` false, and both enables the test
        // and sets its box again.
        applied = scissor;
        // Only what changed: each GL call costs on the software rasteriser.
        if (texture) {
            if (boundTexture != static_cast<GLint>(texture)) {
                // Both -1 (unknown) and 0 (texturing off) need texturing switched on; going from
                // one texture to another needs only the bind.
                if (boundTexture <= 0) {
                    glEnable(GL_TEXTURE_2D);
                    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
                }
                glBindTexture(GL_TEXTURE_2D, texture);
                boundTexture = static_cast<GLint>(texture);
            }
        } else if (boundTexture != 0) {
            // An unknown state (-1) ends up here too, so the first untextured draw after
            // startDrawing() switches texturing off explicitly.
            glDisable(GL_TEXTURE_2D);
            glDisableClientState(GL_TEXTURE_COORD_ARRAY);
            boundTexture = 0;
        }
        if (blendStraight != static_cast<int>(straightAlpha)) {
            // Premultiplied colours already contain their alpha and are added as they are;
            // straight ones still have to be multiplied by it here.
            glBlendFunc(straightAlpha ? GL_SRC_ALPHA : GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
            blendStraight = straightAlpha;
        }
        // GL reads the vertices from this memory at draw time, so the same address needs no new
        // pointers. A vector that has grown lives elsewhere and is aimed at again.
        if (arrays != vertices.data()) {
            glVertexPointer(4, GL_FLOAT, sizeof(Vertex), &vertices[0].x);
            glTexCoordPointer(2, GL_FLOAT, sizeof(Vertex), &vertices[0].s);
            glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(Vertex), &vertices[0].r);
            arrays = vertices.data();
        }
        glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(vertices.size()));
        ++drawCalls;
    }

    // GL state as every draw expects it; what draw() changes it tracks from here.
    void startDrawing() {
        // Texture, blending and array pointers are marked unknown, so the first draw sets them.
        // The scissor is put into a known state instead: off, both in the mirror and in GL.
        applied = {};
        boundTexture = -1;
        blendStraight = -1;
        arrays = nullptr;
        glDisable(GL_SCISSOR_TEST);
        glEnableClientState(GL_VERTEX_ARRAY);
        glEnableClientState(GL_COLOR_ARRAY);
        glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
        glEnable(GL_BLEND);
    }

    // Queues one quad: `dest` in drawing space, texture coordinates s0..s1, t0..t1.
    void quad(const Rect& dest, GLuint texture, uint64_t serial, bool straightAlpha, float s0, float t0,
              float s1, float t1, const GLubyte color[4]) {
        if (!inFrame || dest.isEmpty())
            return;
        const ScissorBox scissor = currentScissor();
        // A clip without pixels shows nothing, and leaving here also spares the open batch from
        // being closed for it.
        if (scissor.on && (scissor.w <= 0 || scissor.h <= 0))
            return;
        // One draw call has one set of state, so a quad that differs closes the open batch first.
        // Batches are not reordered to merge them, since later drawing must cover earlier:
        // textures A, B, A make three batches.
        if (!batch.empty() && (texture != batchTexture || serial != batchSerial ||
                               straightAlpha != batchStraightAlpha || !(scissor == batchScissor)))
            flush();
        batchTexture = texture;
        batchSerial = serial;
        batchStraightAlpha = straightAlpha;
        batchScissor = scissor;
        Vertex v[4];
        const Point corners[4] = {{dest.minX(), dest.minY()},
                                  {dest.maxX(), dest.minY()},
                                  {dest.minX(), dest.maxY()},
                                  {dest.maxX(), dest.maxY()}};
        const float st[4][2] = {{s0, t0}, {s1, t0}, {s0, t1}, {s1, t1}};
        // All four corners are worked out before any is queued, so one corner behind the eye drops
        // the whole quad and the batch keeps whole triangles.
        for (int i = 0; i < 4; ++i)
            if (!vertex(corners[i], st[i][0], st[i][1], color, v[i]))
                return; // behind the eye: not drawn
        // Triangles 0-1-2 and 1-3-2 share the diagonal from top right to bottom left and wind the
        // same way.
        batch.push_back(v[0]);
        batch.push_back(v[1]);
        batch.push_back(v[2]);
        batch.push_back(v[1]);
        batch.push_back(v[3]);
        batch.push_back(v[2]);
    }

    // Drawing space to a vertex; false when the point falls behind the eye.
    bool vertex(Point p, float s, float t, const GLubyte color[4], Vertex& out) const {
        p = transform.apply(p);
        // Without a projection w stays 1, so GL's division changes nothing.
        double h[3] = {p.x, p.y, 1};
        if (projective) {
            projection.project(p, h);
            // Written as a negation so that a NaN is refused as well.
            if (!(h[2] > 1e-6))
                return false;
        }
        out = Vertex{static_cast<GLfloat>(h[0]),
                     static_cast<GLfloat>(h[1]),
                     0,
                     static_cast<GLfloat>(h[2]),
                     s,
                     t,
                     color[0],
                     color[1],
                     color[2],
                     color[3]};
        return true;
    }

    // Screen point of a drawing-space point (the projection divided out).
    Point toScreen(Point p, bool* behind = nullptr) const {
        p = transform.apply(p);
        if (!projective)
            return p;
        double h[3];
        projection.project(p, h);
        // The flag is only ever raised, not cleared, so one flag can gather the answer for several
        // points; the caller has to start it at false.
        if (behind && h[2] <= 1e-6)
            *behind = true;
        // Limiting w pushes a point behind the eye far out, where dividing by a negative w would
        // mirror it to the other side.
        const double w = h[2] > 1e-6 ? h[2] : 1e-6;
        return {h[0] / w, h[1] / w};
    }

    // The screen bounding box of `rect` (drawing space); `behind` set when a corner is behind the eye.
    Rect screenBox(const Rect& rect, bool* behind = nullptr) const {
        // An affine transform has no eye to fall behind, so `behind` is left as it was.
        if (!projective)
            return transform.applyToRect(rect);
        const Point p[4] = {
            toScreen({rect.minX(), rect.minY()}, behind), toScreen({rect.maxX(), rect.minY()}, behind),
            toScreen({rect.minX(), rect.maxY()}, behind), toScreen({rect.maxX(), rect.maxY()}, behind)};
        double x0 = p[0].x, x1 = p[0].x, y0 = p[0].y, y1 = p[0].y;
        for (const Point& q : p) {
            x0 = std::min(x0, q.x), x1 = std::max(x1, q.x);
            y0 = std::min(y0, q.y), y1 = std::max(y1, q.y);
        }
        return Rect(x0, y0, x1 - x0, y1 - y0);
    }

    // Premultiplies by the colour's alpha times the canvas's. Colour (1, 0.5, 0) at alpha 0.5 with
    // a canvas alpha of 0.5 and brightness 1 has a = 0.25 and gives the bytes 64, 32, 0, 64.
    // Brightness darkens the colour but not the alpha, so a dimmed shape still covers what lies
    // below it as before.
    void colorBytes(const Color& color, GLubyte out[4]) const {
        const double a = std::clamp(color.alpha, 0.0, 1.0) * alpha;
        const double k = brightness;
        out[0] = toByte(color.red * a * k), out[1] = toByte(color.green * a * k);
        out[2] = toByte(color.blue * a * k), out[3] = toByte(a);
    }

    // One untextured triangle with a colour per corner.
    void triangle(const Point p[3], const Color c[3]) {
        if (!inFrame)
            return;
        const ScissorBox scissor = currentScissor();
        if (scissor.on && (scissor.w <= 0 || scissor.h <= 0))
            return;
        // The serial needs no check: untextured batches carry 0, both from here and from
        // fillRect().
        if (!batch.empty() && (batchTexture != 0 || batchStraightAlpha || !(scissor == batchScissor)))
            flush();
        batchTexture = 0;
        batchSerial = 0;
        batchStraightAlpha = false;
        batchScissor = scissor;
        Vertex v[3];
        for (int i = 0; i < 3; ++i) {
            GLubyte bytes[4];
            colorBytes(c[i], bytes);
            if (!vertex(p[i], 0, 0, bytes, v[i]))
                return;
        }
        // Reached only when all three corners lie in front of the eye, so the batch stays a
        // multiple of three.
        batch.insert(batch.end(), v, v + 3);
    }
    void triangle(Point a, Point b, Point c, const Color& color) {
        const Point p[3] = {a, b, c};
        const Color k[3] = {color, color, color};
        triangle(p, k);
    }

    void drawTexture(const Texture& texture, const Rect& source, const Rect& dest) {
        if (!texture.isValid() || alpha <= 0)
            return;
        const Size content = texture.contentSize();
        if (content.width <= 0 || content.height <= 0)
            return;
        // Scales a place in the content to the part of the texture the content fills: with content
        // 100 wide and maxS() at 0.78125, a source edge at 50 gives s = 0.390625.
        const float s0 = static_cast<float>(source.minX() / content.width * texture.maxS());
        const float s1 = static_cast<float>(source.maxX() / content.width * texture.maxS());
        const float t0 = static_cast<float>(source.minY() / content.height * texture.maxT());
        const float t1 = static_cast<float>(source.maxY() / content.height * texture.maxT());
        const bool mask = texture.format() == TextureBitmap::A8;
        GLubyte color[4];
        if (mask) {
            // Alpha-only textures take their colour from the vertex: straight alpha blending.
            color[0] = color[1] = color[2] = toByte(brightness);
            color[3] = toByte(alpha);
        } else {
            // GL multiplies texels by this colour. Premultiplied texels need the alpha in their
            // colour channels as well: alpha 0.5 with brightness 0.8 gives 102, 102, 102, 128.
            color[0] = color[1] = color[2] = toByte(alpha * brightness);
            color[3] = toByte(alpha);
        }
        quad(dest, texture.name(), texture.serial(), mask, s0, t0, s1, t1, color);
    }
};

Canvas::Canvas() : impl_(std::make_unique<Impl>()) {}
Canvas::~Canvas() = default;

// Leaves a projection from setTransform3D() in force; points then go through this transform first
// and the projection after it.
void Canvas::setTransform(const AffineTransform& transform) {
    impl_->transform = transform;
}
void Canvas::setTransform3D(const Transform3D& t) {
    // A matrix that is affine goes down the plain 2D path, where w stays 1 and no corner can fall
    // behind the eye. Otherwise the projection carries the whole mapping, so the 2D transform is
    // reset.
    if (t.isAffine()) {
        impl_->projection = {};
        impl_->projective = false;
        impl_->transform = t.affine();
        return;
    }
    impl_->projection = t;
    impl_->projective = true;
    impl_->transform = {};
}
const Transform3D& Canvas::projection() const {
    return impl_->projection;
}
const AffineTransform& Canvas::transform() const {
    return impl_->transform;
}
// Queued vertices already have alpha and brightness worked into their colour bytes, so changing
// either needs no flush and affects only later drawing.
void Canvas::setAlpha(double alpha) {
    impl_->alpha = std::clamp(alpha, 0.0, 1.0);
}
double Canvas::alpha() const {
    return impl_->alpha;
}
void Canvas::setBrightness(double brightness) {
    impl_->brightness = std::clamp(brightness, 0.0, 1.0);
}
double Canvas::brightness() const {
    return impl_->brightness;
}

void Canvas::fillRect(const Rect& rect, const Color& color) {
    const double a = std::clamp(color.alpha, 0.0, 1.0) * impl_->alpha;
    if (a <= 0)
        return;
    const double k = impl_->brightness;
    const GLubyte c[4] = {toByte(color.red * a * k), toByte(color.green * a * k), toByte(color.blue * a * k),
                          toByte(a)};
    // Goes out with the same texture, serial and blending as triangle() uses, so rectangles and
    // shapes under one clip share a batch.
    impl_->quad(rect, 0, 0, false, 0, 0, 0, 0, c);
}

void Canvas::drawTexture(const Texture& texture, const Rect& source, const Rect& dest) {
    impl_->drawTexture(texture, source, dest);
}

void Canvas::drawImage(const Image& image, const Rect& dest) {
    drawImage(image, Rect({0, 0}, image.size()), dest);
}

void Canvas::drawImage(const Image& image, const Rect& source, const Rect& dest) {
    if (image.isNull() || !impl_->inFrame)
        return;
    auto it = impl_->images.find(image.identity());
    // The image that had this identity is gone and another now has it, so the cached texture shows
    // the wrong picture and must be made anew.
    if (it != impl_->images.end() && it->second.lifetime.expired()) {
        if (impl_->recording)
            impl_->retired.push_back(std::move(it->second));
        impl_->images.erase(it);
        it = impl_->images.end();
    }
    if (it == impl_->images.end()) {
        // Sized to the image where the GL allows: a 786 x 381 picture takes 1.2 MB, not 2.
        auto bitmap = image.textureBitmap(!gl::ext().npotTextures);
        // Nothing is cached on failure, so the next draw of this image tries again.
        if (!bitmap)
            return;
        CachedImage cached{image.lifetime(), Texture(*bitmap), image.size()};
        it = impl_->images.emplace(image.identity(), std::move(cached)).first;
    }
    // Source in image points -> texture content points (the texture may hold it halved).
    const Texture& tex = it->second.texture;
    // For an image 200 points wide whose texture content is 100 wide, kx is 0.5 and a source from
    // 50 to 150 becomes 25 to 75.
    const double kx = tex.contentSize().width / it->second.imageSize.width;
    const double ky = tex.contentSize().height / it->second.imageSize.height;
    impl_->drawTexture(
        tex, Rect(source.minX() * kx, source.minY() * ky, source.width() * kx, source.height() * ky), dest);
}

Image Canvas::readBack(const Rect& screenRect) {
    Impl& m = *impl_;
    if (!m.inFrame || screenRect.isEmpty())
        return {};
    // What is still queued belongs in the picture too, so it must be drawn or recorded before any
    // pixels are read.
    m.flush();
    if (!m.drawing) {
        // Its pixels are asked for: what the frame recorded so far is drawn now, and the rest
        // as it comes.
        if (m.beforeReadBack)
            m.beforeReadBack();
        // Comes after the callback, so that whatever that does to GL cannot leave the mirror out
        // of date.
        m.startDrawing();
        for (const Batch& b : m.recorded)
            m.draw(b.vertices, b.texture, b.straightAlpha, b.scissor);
        // From here flush() both records and draws. The list is kept, so the frame can still be
        // compared with its neighbours.
        m.drawing = true;
    }
    GLint viewport[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, viewport);
    const int outW = viewport[2], outH = m.outputHeight;
    // Rounds outward, then cuts to the output; a rectangle wholly outside ends with no width or
    // height and gives an empty image.
    const int x0 = std::clamp(static_cast<int>(std::floor(screenRect.minX() * m.sx + m.ox)), 0, outW);
    const int x1 = std::clamp(static_cast<int>(std::ceil(screenRect.maxX() * m.sx + m.ox)), 0, outW);
    const int y0 = std::clamp(static_cast<int>(std::floor(screenRect.minY() * m.sy + m.oy)), 0, outH);
    const int y1 = std::clamp(static_cast<int>(std::ceil(screenRect.maxY() * m.sy + m.oy)), 0, outH);
    const int w = x1 - x0, h = y1 - y0;
    if (w <= 0 || h <= 0)
        return {};
    std::vector<uint8_t> rows(static_cast<size_t>(w) * h * 4);
    // The start row is counted from the bottom, hence outH - y1. Rows of four-byte pixels suit
    // GL's default packing, so they arrive without padding.
    glReadPixels(x0, outH - y1, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
    // GL's rows run bottom up.
    std::vector<uint8_t> px(rows.size());
    const size_t stride = static_cast<size_t>(w) * 4;
    for (int y = 0; y < h; ++y)
        std::copy_n(&rows[(h - 1 - y) * stride], stride, &px[y * stride]);
    // The framebuffer's alpha is whatever blending left there, while the image is declared opaque,
    // so every alpha byte is set to 255.
    for (size_t i = 3; i < px.size(); i += 4)
        px[i] = 255;
    return Image::fromPremultipliedRGBA(w, h, std::move(px), Image::Kind::Opaque);
}

void Canvas::pushClip(const Rect& rect) {
    // The clip is fixed in screen points now, so later transforms do not move it. Under a rotation
    // or projection it is the bounding box of the rectangle, not its exact shape.
    Rect screen = impl_->screenBox(rect);
    if (!impl_->clips.empty())
        screen = screen.intersection(impl_->clips.back());
    impl_->clips.push_back(screen);
}

void Canvas::popClip() {
    // A pop without a matching push is ignored.
    if (!impl_->clips.empty())
        impl_->clips.pop_back();
}

bool Canvas::mayShow(const Rect& rect, const Rect& screen) const {
    bool behind = false;
    Rect box = impl_->screenBox(rect, &behind);
    // With a corner behind the eye the box means little, so the answer leans towards drawing.
    if (behind)
        return true;
    if (!impl_->clips.empty())
        box = box.intersection(impl_->clips.back());
    return !box.intersection(screen).isEmpty();
}

bool Canvas::clipIsEmpty() const {
    return !impl_->clips.empty() && impl_->clips.back().isEmpty();
}

void Canvas::flush() {
    impl_->flush();
}
int Canvas::drawCallsLastFrame() const {
    return impl_->drawCallsLastFrame;
}
int Canvas::drawCalls() const {
    return impl_->drawCalls;
}
size_t Canvas::cachedImageTextures() const {
    return impl_->images.size();
}

// An output pixel is point * scale + offset: with a scale of 2 and an offset of 10, x = 15 lands
// on pixel 40. State set before the frame does not carry over into it. The viewport and the
// matrices are not set here.
void Canvas::beginFrame(double scaleX, double scaleY, double offsetX, double offsetY, int outputHeight) {
    Impl& m = *impl_;
    // Only now, since replay() may have drawn the last frame's batches after endFrame(). From here
    // on they are compared but no longer drawn.
    m.retired.clear();
    std::erase_if(m.images, [](const auto& entry) { return entry.second.lifetime.expired(); });
    // Must run before `recording` is overwritten: it is true only when the last frame was recorded
    // and this one will be too, which is when there are two lists to compare.
    m.previousRecorded = m.recording && m.recording == m.recordsNext;
    m.previous = std::move(m.recorded);
    // A moved-from vector may hold anything valid, so it is emptied explicitly.
    m.recorded.clear();
    m.recording = m.recordsNext;
    m.drawing = !m.recording;
    m.sx = scaleX, m.sy = scaleY, m.ox = offsetX, m.oy = offsetY;
    m.outputHeight = outputHeight;
    m.transform = {};
    m.projection = {};
    m.projective = false;
    m.alpha = 1;
    m.brightness = 1;
    m.clips.clear();
    m.batch.clear();
    m.drawCalls = 0;
    m.inFrame = true;
    m.startDrawing();
}

void Canvas::endFrame() {
    Impl& m = *impl_;
    // No later draw will push the last batch out, so it goes here, before the draw calls are
    // counted.
    m.flush();
    m.inFrame = false;
    m.drawCallsLastFrame = m.drawCalls;
    m.recordsNext = false; // asked frame by frame
    m.beforeReadBack = nullptr;
}

// Call it between endFrame() and beginFrame(): beginFrame() reads the request and endFrame()
// clears it, so one made during a frame is lost.
void Canvas::setRecording(bool recording, std::function<void()> beforeReadBack) {
    impl_->recordsNext = recording;
    impl_->beforeReadBack = std::move(beforeReadBack);
}

// True for a frame that is not recorded and for a recorded one after readBack() needed its pixels.
// While it is false, the frame's batches reach the output only through replay().
bool Canvas::drewDuringFrame() const {
    return impl_->drawing;
}

void Canvas::addChanges(Damage& damage) const {
    const Impl& m = *impl_;
    if (!m.previousRecorded) {
        damage.addAll();
        return;
    }
    // Batch by batch; within two batches of the same texture and clip, triangle by triangle, as
    // one batch often holds things far apart.
    const size_t n = std::max(m.previous.size(), m.recorded.size());
    // Batches are paired by position, not searched for. One inserted early shifts those behind it,
    // and shifted ones that differ count as changed, which repaints more than needed but misses
    // none of them. A full damage ends the search early.
    for (size_t i = 0; i < n && !damage.isFull(); ++i) {
        const Batch* before = i < m.previous.size() ? &m.previous[i] : nullptr;
        const Batch* now = i < m.recorded.size() ? &m.recorded[i] : nullptr;
        if (before && now && *before == *now)
            continue;
        if (before && now && before->serial == now->serial && before->texture == now->texture &&
            before->straightAlpha == now->straightAlpha && before->scissor == now->scissor) {
            const size_t triangles = std::max(before->vertices.size(), now->vertices.size()) / 3;
            for (size_t t = 0; t < triangles; ++t) {
                const size_t at = 3 * t;
                // A triangle that changed adds both its old and its new place, as the old one has
                // to be repainted as well. One that only one frame has adds just its own: with 6
                // vertices before and 9 now, the third triangle counts for the new frame only.
                const bool inBefore = at + 3 <= before->vertices.size(),
                           inNow = at + 3 <= now->vertices.size();
                if (inBefore && inNow &&
                    std::equal(&before->vertices[at], &before->vertices[at] + 3, &now->vertices[at]))
                    continue;
                if (inBefore)
                    damage.add(m.area(&before->vertices[at], 3, before->scissor));
                if (inNow)
                    damage.add(m.area(&now->vertices[at], 3, now->scissor));
            }
            continue;
        }
        // Different state, or a batch that only one frame has: its whole area counts, in either
        // frame that holds it.
        if (before)
            damage.add(before->area);
        if (now)
            damage.add(now->area);
    }
}

namespace {
// Where a kept batch draws within `clip`: empty when nowhere.
PixelRect replayBox(const Batch& b, const PixelRect& clip) {
    // The vertices' area is tested first, because a scissor can reach into the clip where the
    // batch itself draws nothing.
    if (b.area.intersection(clip).isEmpty())
        return {};
    // This box becomes the scissor of the replayed draw, so it joins the requested clip with the
    // batch's own.
    return b.scissor.on ? clip.intersection({b.scissor.x, b.scissor.y, b.scissor.w, b.scissor.h}) : clip;
}
} // namespace

// Uses the same test as replay(), so false means that a replay of this clip would draw nothing.
bool Canvas::drawsWithin(const PixelRect& clip) const {
    return std::any_of(impl_->recorded.begin(), impl_->recorded.end(),
                       [&](const Batch& b) { return !replayBox(b, clip).isEmpty(); });
}

void Canvas::replay(const PixelRect& clip) {
    Impl& m = *impl_;
    bool started = false;
    for (const Batch& b : m.recorded) {
        const PixelRect box = replayBox(b, clip);
        if (box.isEmpty())
            continue;
        // Set up only once there is something to draw, so a replay that touches no batch makes no
        // GL calls.
        if (!started)
            m.startDrawing(), started = true;
        // The scissor is on even for batches recorded without one, which keeps all drawing inside
        // `clip`. Batches go out in recorded order, so blending comes out as it would have in the
        // frame.
        m.draw(b.vertices, b.texture, b.straightAlpha, ScissorBox{box.x, box.y, box.w, box.h, true});
    }
    // Calls add up over all replays since beginFrame(), so replaying two regions counts the draws
    // of both.
    m.drawCallsLastFrame = m.drawCalls;
}

// ---- shapes ----------------------------------------------------------------------------------

namespace {

// The outline of a rounded rectangle, clockwise from the top-left corner's arc; every corner has
// the same number of points so that two outlines (a stroke's edges) pair up.
std::vector<Point> roundedOutline(const Rect& r, double radius) {
    radius = std::clamp(radius, 0.0, std::min(r.width(), r.height()) / 2);
    // A radius of 10 gives 5 steps, so 6 points a corner and 24 in all; a radius of 0 gives one
    // point a corner.
    const int steps = radius <= 0 ? 0 : std::clamp(static_cast<int>(std::ceil(radius / 2)), 3, 16);
    const Point centers[4] = {{r.minX() + radius, r.minY() + radius},
                              {r.maxX() - radius, r.minY() + radius},
                              {r.maxX() - radius, r.maxY() - radius},
                              {r.minX() + radius, r.maxY() - radius}};
    std::vector<Point> points;
    points.reserve(4 * (steps + 1));
    for (int corner = 0; corner < 4; ++corner) {
        // With y pointing down, growing angles run clockwise: the first arc goes from left to up,
        // and each next corner starts where the one before ended.
        const double start = M_PI + corner * M_PI / 2; // top-left arc starts pointing left
        for (int i = 0; i <= steps; ++i) {
            const double a = start + (steps ? (M_PI / 2) * i / steps : 0);
            points.push_back(
                {centers[corner].x + radius * std::cos(a), centers[corner].y + radius * std::sin(a)});
        }
    }
    return points;
}

// Mixes colours before they are premultiplied; colorBytes() applies the alpha afterwards, corner
// by corner. Callers keep t within 0 to 1.
Color mix(const Color& a, const Color& b, double t) {
    return {a.red + (b.red - a.red) * t, a.green + (b.green - a.green) * t, a.blue + (b.blue - a.blue) * t,
            a.alpha + (b.alpha - a.alpha) * t};
}

// Sutherland-Hodgman: the part of a convex polygon inside an axis-aligned rectangle.
std::vector<Point> clipToRect(std::vector<Point> poly, const Rect& r) {
    auto clipEdge = [](const std::vector<Point>& in, auto inside, auto cross) {
        std::vector<Point> out;
        for (size_t i = 0; i < in.size(); ++i) {
            // Walks the edges from a to b, keeping a when it is inside and adding the crossing
            // point where the edge changes sides. The last point joins back to the first, and an
            // empty polygon stays empty.
            const Point a = in[i], b = in[(i + 1) % in.size()];
            const bool ia = inside(a), ib = inside(b);
            if (ia)
                out.push_back(a);
            if (ia != ib)
                out.push_back(cross(a, b));
        }
        return out;
    };
    // Called only when a and b lie on different sides of the line, so the difference divided by
    // cannot be zero.
    auto atX = [](double x) {
        return [x](Point a, Point b) { return Point{x, a.y + (b.y - a.y) * (x - a.x) / (b.x - a.x)}; };
    };
    auto atY = [](double y) {
        return [y](Point a, Point b) { return Point{a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y), y}; };
    };
    // Each cut works on what the one before left, and points on the border count as inside. A cut
    // adds at most one corner to a convex polygon, so four corners become eight at most.
    poly = clipEdge(
        poly, [&](Point p) { return p.x >= r.minX(); }, atX(r.minX()));
    poly = clipEdge(
        poly, [&](Point p) { return p.x <= r.maxX(); }, atX(r.maxX()));
    poly = clipEdge(
        poly, [&](Point p) { return p.y >= r.minY(); }, atY(r.minY()));
    poly = clipEdge(
        poly, [&](Point p) { return p.y <= r.maxY(); }, atY(r.maxY()));
    return poly;
}

} // namespace

void Canvas::fillConvexPolygon(const std::vector<Point>& points, const Color& color) {
    if (points.size() < 3 || color.alpha <= 0 || impl_->alpha <= 0)
        return;
    // A fan from the first point, which fills correctly only because the polygon is convex: n
    // points make n - 2 triangles, so 24 points make 22.
    for (size_t i = 1; i + 1 < points.size(); ++i)
        impl_->triangle(points[0], points[i], points[i + 1], color);
}

void Canvas::fillRoundedRect(const Rect& rect, double radius, const Color& color) {
    if (rect.isEmpty())
        return;
    fillConvexPolygon(roundedOutline(rect, radius), color);
}

void Canvas::strokeRoundedRect(const Rect& rect, double radius, double lineWidth, const Color& color) {
    if (rect.isEmpty() || lineWidth <= 0 || color.alpha <= 0 || impl_->alpha <= 0)
        return;
    // The stroke lies half outside and half inside the rectangle's edge: a width of 4 around 100 x
    // 50 runs from an outer 104 x 54 to an inner 96 x 46.
    const double h = lineWidth / 2;
    const Rect outer(rect.minX() - h, rect.minY() - h, rect.width() + lineWidth, rect.height() + lineWidth);
    const Rect inner(rect.minX() + h, rect.minY() + h, std::max(0.0, rect.width() - lineWidth),
                     std::max(0.0, rect.height() - lineWidth));
    radius = std::clamp(radius, 0.0, std::min(rect.width(), rect.height()) / 2);
    // Widening one radius and narrowing the other by the same amount keeps both arcs on one
    // centre, so the stroke is as wide in the corners as on the sides.
    const auto a = roundedOutline(outer, radius + h);
    auto b = roundedOutline(inner, std::max(0.0, radius - h));
    if (b.size() != a.size()) {
        // The inner corners are sharp: repeat each corner point to pair with the outer arc.
        const size_t per = a.size() / 4, perB = b.size() / 4;
        std::vector<Point> paired;
        // Each outer point takes an inner one from the same corner, in proportion: with 12 outer
        // and 10 inner points, point 6 takes 5 and point 11 takes 9.
        for (size_t c = 0; c < 4; ++c)
            for (size_t i = 0; i < per; ++i)
                paired.push_back(b[c * perB + std::min(perB - 1, i * perB / per)]);
        b = std::move(paired);
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // Wraps to the first point so that the ring closes; each step fills the strip between two
        // neighbouring pairs with two triangles.
        const size_t j = (i + 1) % a.size();
        impl_->triangle(a[i], a[j], b[i], color);
        impl_->triangle(a[j], b[j], b[i], color);
    }
}

void Canvas::strokeLine(Point from, Point to, double lineWidth, const Color& color) {
    const double dx = to.x - from.x, dy = to.y - from.y, len = std::hypot(dx, dy);
    if (len == 0 || lineWidth <= 0)
        return;
    // The line's normal, scaled to half the width: from (0, 0) to (10, 0) with a width of 2 the
    // corners lie at y = 1 and y = -1. The ends are flat and stop at the given points.
    const double nx = -dy / len * lineWidth / 2, ny = dx / len * lineWidth / 2;
    fillConvexPolygon({{from.x + nx, from.y + ny},
                       {to.x + nx, to.y + ny},
                       {to.x - nx, to.y - ny},
                       {from.x - nx, from.y - ny}},
                      color);
}

void Canvas::fillLinearGradient(const Rect& rect, Point start, Point end, const std::vector<Color>& colors) {
    if (rect.isEmpty() || colors.empty() || impl_->alpha <= 0)
        return;
    const double dx = end.x - start.x, dy = end.y - start.y, len2 = dx * dx + dy * dy;
    // One colour, or a start equal to the end, leaves no axis to run along, and the division by
    // the length below would fail.
    if (colors.size() == 1 || len2 == 0) {
        fillRect(rect, colors.front());
        return;
    }
    // Bands across the gradient's axis, each clipped to the rectangle; the far ends carry the
    // end colours out to the rectangle's corners.
    const double len = std::sqrt(len2), ux = dx / len, uy = dy / len, px = -uy, py = ux;
    // No point of the rectangle is farther from `start` than the distance to its centre plus half
    // its diagonal, so bands this long and wide cover it whatever the angle.
    const double reach = std::hypot(rect.width(), rect.height()) +
                         std::hypot(start.x - rect.midX(), start.y - rect.midY()) + len;
    std::vector<std::pair<double, Color>> stops{{-reach, colors.front()}};
    // Three colours over a length of 100 sit at 0, 50 and 100; with the two far ends that makes
    // four bands.
    for (size_t i = 0; i < colors.size(); ++i)
        stops.push_back({len * static_cast<double>(i) / (colors.size() - 1), colors[i]});
    stops.push_back({len + reach, colors.back()});
    for (size_t i = 0; i + 1 < stops.size(); ++i) {
        const double d0 = stops[i].first, d1 = stops[i + 1].first;
        // A band without depth would make colorAt() divide by zero.
        if (d1 <= d0)
            continue;
        auto at = [&](double d, double side) {
            return Point{start.x + ux * d + px * side, start.y + uy * d + py * side};
        };
        const auto band = clipToRect({at(d0, -reach), at(d1, -reach), at(d1, reach), at(d0, reach)}, rect);
        if (band.size() < 3)
            continue;
        // Clipping creates corners at new places, so each corner's colour is found from its
        // distance along the axis and not carried over from the stops.
        auto colorAt = [&](Point p) {
            const double d = (p.x - start.x) * ux + (p.y - start.y) * uy;
            return mix(stops[i].second, stops[i + 1].second, std::clamp((d - d0) / (d1 - d0), 0.0, 1.0));
        };
        for (size_t k = 1; k + 1 < band.size(); ++k) {
            const Point p[3] = {band[0], band[k], band[k + 1]};
            const Color c[3] = {colorAt(p[0]), colorAt(p[1]), colorAt(p[2])};
            impl_->triangle(p, c);
        }
    }
}

void Canvas::fillRadialGradient(Point center, double radius, const std::vector<Color>& colors,
                                const Rect& clip) {
    if (radius <= 0 || colors.empty() || clip.isEmpty() || impl_->alpha <= 0)
        return;
    // A single colour is doubled, as the number of rings is one less than the number of stops and
    // would otherwise be zero.
    const std::vector<Color> stops = colors.size() == 1 ? std::vector<Color>{colors[0], colors[0]} : colors;
    const int segments = 64;
    const size_t rings = stops.size() - 1;
    for (int s = 0; s < segments; ++s) {
        const double a0 = 2 * M_PI * s / segments, a1 = 2 * M_PI * (s + 1) / segments;
        for (size_t ring = 0; ring < rings; ++ring) {
            // Three stops over a radius of 60 make rings from 0 to 30 and from 30 to 60. Nothing
            // is drawn beyond the last ring.
            const double r0 = radius * ring / rings, r1 = radius * (ring + 1) / rings;
            // One sector of the ring, clipped to `clip`, coloured by distance from the centre.
            std::vector<Point> sector{{center.x + r0 * std::cos(a0), center.y + r0 * std::sin(a0)},
                                      {center.x + r1 * std::cos(a0), center.y + r1 * std::sin(a0)},
                                      {center.x + r1 * std::cos(a1), center.y + r1 * std::sin(a1)}};
            // In the innermost ring the inner edge shrinks to the centre, so the sector is a
            // triangle and a fourth point would only repeat the first.
            if (r0 > 0)
                sector.push_back({center.x + r0 * std::cos(a1), center.y + r0 * std::sin(a1)});
            sector = clipToRect(std::move(sector), clip);
            if (sector.size() < 3)
                continue;
            auto colorAt = [&](Point p) {
                const double d = std::hypot(p.x - center.x, p.y - center.y);
                // The inner edge is a straight chord, so a corner cut out of it can lie slightly
                // nearer than r0; the clamp then gives it the ring's inner colour.
                return mix(stops[ring], stops[ring + 1], std::clamp((d - r0) / (r1 - r0), 0.0, 1.0));
            };
            for (size_t k = 1; k + 1 < sector.size(); ++k) {
                const Point p[3] = {sector[0], sector[k], sector[k + 1]};
                const Color c[3] = {colorAt(p[0]), colorAt(p[1]), colorAt(p[2])};
                impl_->triangle(p, c);
            }
        }
    }
}

} // namespace plat
