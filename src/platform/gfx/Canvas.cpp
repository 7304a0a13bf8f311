#include "platform/gfx/Canvas.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "platform/gfx/Image.h"
#include "platform/gfx/Texture.h"
#include "platform/gfx/detail/GL.h"

namespace plat {
namespace {

struct Vertex {
    GLfloat x, y, s, t;
    GLubyte r, g, b, a;
};

struct ScissorBox {
    GLint x = 0, y = 0;
    GLsizei w = 0, h = 0;
    bool on = false;
    bool operator==(const ScissorBox&) const = default;
};

struct CachedImage {
    std::weak_ptr<const void> lifetime;
    Texture texture;
    Size imageSize;
};

GLubyte toByte(double v) {
    return static_cast<GLubyte>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
}

} // namespace

struct Canvas::Impl {
    AffineTransform transform;
    double alpha = 1;
    double brightness = 1;
    std::vector<Rect> clips; // screen points
    // Screen points to output pixels.
    double sx = 1, sy = 1, ox = 0, oy = 0;
    int outputHeight = 0;
    bool inFrame = false;

    std::vector<Vertex> batch;
    GLuint batchTexture = 0;
    bool batchStraightAlpha = false;
    ScissorBox batchScissor;
    ScissorBox applied;
    int drawCalls = 0, drawCallsLastFrame = 0;
    // GL state as this canvas last set it in the frame: -1 unknown.
    GLint boundTexture = -1;
    int blendStraight = -1;
    const Vertex* arrays = nullptr;

    std::unordered_map<const void*, CachedImage> images;

    ScissorBox currentScissor() const {
        ScissorBox box;
        if (clips.empty())
            return box;
        const Rect& r = clips.back();
        box.on = true;
        const double x0 = std::floor(r.minX() * sx + ox), x1 = std::ceil(r.maxX() * sx + ox);
        const double y0 = std::floor(r.minY() * sy + oy), y1 = std::ceil(r.maxY() * sy + oy);
        box.x = static_cast<GLint>(x0);
        box.w = static_cast<GLsizei>(std::max(0.0, x1 - x0));
        box.y = static_cast<GLint>(outputHeight - y1);
        box.h = static_cast<GLsizei>(std::max(0.0, y1 - y0));
        return box;
    }

    void flush() {
        if (batch.empty())
            return;
        if (batchScissor.on) {
            if (!applied.on)
                glEnable(GL_SCISSOR_TEST);
            if (!(applied.on && applied.x == batchScissor.x && applied.y == batchScissor.y &&
                  applied.w == batchScissor.w && applied.h == batchScissor.h))
                glScissor(batchScissor.x, batchScissor.y, batchScissor.w, batchScissor.h);
        } else if (applied.on) {
            glDisable(GL_SCISSOR_TEST);
        }
        applied = batchScissor;
        // Only what changed: each GL call costs on the software rasteriser.
        if (batchTexture) {
            if (boundTexture != static_cast<GLint>(batchTexture)) {
                if (boundTexture <= 0) {
                    glEnable(GL_TEXTURE_2D);
                    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
                }
                glBindTexture(GL_TEXTURE_2D, batchTexture);
                boundTexture = static_cast<GLint>(batchTexture);
            }
        } else if (boundTexture != 0) {
            glDisable(GL_TEXTURE_2D);
            glDisableClientState(GL_TEXTURE_COORD_ARRAY);
            boundTexture = 0;
        }
        if (blendStraight != static_cast<int>(batchStraightAlpha)) {
            glBlendFunc(batchStraightAlpha ? GL_SRC_ALPHA : GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
            blendStraight = batchStraightAlpha;
        }
        if (arrays != batch.data()) {
            glVertexPointer(2, GL_FLOAT, sizeof(Vertex), &batch[0].x);
            glTexCoordPointer(2, GL_FLOAT, sizeof(Vertex), &batch[0].s);
            glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(Vertex), &batch[0].r);
            arrays = batch.data();
        }
        glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(batch.size()));
        ++drawCalls;
        batch.clear();
    }

    // Queues one quad: `dest` in drawing space, texture coordinates s0..s1, t0..t1.
    void quad(const Rect& dest, GLuint texture, bool straightAlpha, float s0, float t0, float s1, float t1,
              const GLubyte color[4]) {
        if (!inFrame || dest.isEmpty())
            return;
        const ScissorBox scissor = currentScissor();
        if (scissor.on && (scissor.w <= 0 || scissor.h <= 0))
            return;
        if (!batch.empty() &&
            (texture != batchTexture || straightAlpha != batchStraightAlpha || !(scissor == batchScissor)))
            flush();
        batchTexture = texture;
        batchStraightAlpha = straightAlpha;
        batchScissor = scissor;
        const Point p0 = transform.apply({dest.minX(), dest.minY()});
        const Point p1 = transform.apply({dest.maxX(), dest.minY()});
        const Point p2 = transform.apply({dest.minX(), dest.maxY()});
        const Point p3 = transform.apply({dest.maxX(), dest.maxY()});
        auto v = [&](const Point& p, float s, float t) {
            return Vertex{static_cast<GLfloat>(p.x),
                          static_cast<GLfloat>(p.y),
                          s,
                          t,
                          color[0],
                          color[1],
                          color[2],
                          color[3]};
        };
        batch.push_back(v(p0, s0, t0));
        batch.push_back(v(p1, s1, t0));
        batch.push_back(v(p2, s0, t1));
        batch.push_back(v(p1, s1, t0));
        batch.push_back(v(p3, s1, t1));
        batch.push_back(v(p2, s0, t1));
    }

    void drawTexture(const Texture& texture, const Rect& source, const Rect& dest) {
        if (!texture.isValid() || alpha <= 0)
            return;
        const Size content = texture.contentSize();
        if (content.width <= 0 || content.height <= 0)
            return;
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
            color[0] = color[1] = color[2] = toByte(alpha * brightness);
            color[3] = toByte(alpha);
        }
        quad(dest, texture.name(), mask, s0, t0, s1, t1, color);
    }
};

Canvas::Canvas() : impl_(std::make_unique<Impl>()) {}
Canvas::~Canvas() = default;

void Canvas::setTransform(const AffineTransform& transform) {
    impl_->transform = transform;
}
const AffineTransform& Canvas::transform() const {
    return impl_->transform;
}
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
    impl_->quad(rect, 0, false, 0, 0, 0, 0, c);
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
    if (it != impl_->images.end() && it->second.lifetime.expired()) {
        impl_->images.erase(it);
        it = impl_->images.end();
    }
    if (it == impl_->images.end()) {
        auto bitmap = image.textureBitmap();
        if (!bitmap)
            return;
        CachedImage cached{image.lifetime(), Texture(*bitmap), image.size()};
        it = impl_->images.emplace(image.identity(), std::move(cached)).first;
    }
    // Source in image points -> texture content points (the texture may hold it halved).
    const Texture& tex = it->second.texture;
    const double kx = tex.contentSize().width / it->second.imageSize.width;
    const double ky = tex.contentSize().height / it->second.imageSize.height;
    impl_->drawTexture(
        tex, Rect(source.minX() * kx, source.minY() * ky, source.width() * kx, source.height() * ky), dest);
}

void Canvas::pushClip(const Rect& rect) {
    Rect screen = impl_->transform.applyToRect(rect);
    if (!impl_->clips.empty())
        screen = screen.intersection(impl_->clips.back());
    impl_->clips.push_back(screen);
}

void Canvas::popClip() {
    if (!impl_->clips.empty())
        impl_->clips.pop_back();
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

void Canvas::beginFrame(double scaleX, double scaleY, double offsetX, double offsetY, int outputHeight) {
    Impl& m = *impl_;
    m.sx = scaleX, m.sy = scaleY, m.ox = offsetX, m.oy = offsetY;
    m.outputHeight = outputHeight;
    m.transform = {};
    m.alpha = 1;
    m.brightness = 1;
    m.clips.clear();
    m.batch.clear();
    m.applied = {};
    m.drawCalls = 0;
    m.boundTexture = -1;
    m.blendStraight = -1;
    m.arrays = nullptr;
    m.inFrame = true;
    glDisable(GL_SCISSOR_TEST);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_COLOR_ARRAY);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    glEnable(GL_BLEND);
}

void Canvas::endFrame() {
    Impl& m = *impl_;
    m.flush();
    m.inFrame = false;
    m.drawCallsLastFrame = m.drawCalls;
    std::erase_if(m.images, [](const auto& entry) { return entry.second.lifetime.expired(); });
}

} // namespace plat
