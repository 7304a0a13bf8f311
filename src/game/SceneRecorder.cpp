#include "game/SceneRecorder.h"

#include <GLES/gl.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/gfx/GLSurface.h"

namespace game {

namespace {
SceneRecorder* gActive = nullptr;

// Column-major 4 x 4 times (x, y, z, 1).
void transform(const float m[16], const float v[3], float out[4]) {
    for (int r = 0; r < 4; ++r)
        out[r] = m[r] * v[0] + m[4 + r] * v[1] + m[8 + r] * v[2] + m[12 + r];
}

// What is left of `box` once `cover` is painted over it, where that is a rectangle: all of it
// when covered, a band off one side when `cover` spans the box across.
plat::PixelRect uncovered(plat::PixelRect box, const plat::PixelRect& cover) {
    const plat::PixelRect c = cover.intersection(box);
    if (c.isEmpty())
        return box;
    const bool spansRows = c.y == box.y && c.h == box.h, spansColumns = c.x == box.x && c.w == box.w;
    if (spansRows && spansColumns)
        return {};
    if (spansRows && c.x == box.x)
        return {c.x + c.w, box.y, box.w - c.w, box.h};
    if (spansRows && c.x + c.w == box.x + box.w)
        return {box.x, box.y, box.w - c.w, box.h};
    if (spansColumns && c.y == box.y)
        return {box.x, c.y + c.h, box.w, box.h - c.h};
    if (spansColumns && c.y + c.h == box.y + box.h)
        return {box.x, box.y, box.w, box.h - c.h};
    return box;
}
} // namespace

bool SceneRecorder::Quad::operator==(const Quad& o) const {
    return texture == o.texture && serial == o.serial && nearest == o.nearest &&
           baseNearest == o.baseNearest && blend == o.blend && blendSrc == o.blendSrc &&
           blendDst == o.blendDst && texEnv == o.texEnv && std::memcmp(color, o.color, sizeof color) == 0 &&
           std::memcmp(projection, o.projection, sizeof projection) == 0 &&
           std::memcmp(modelview, o.modelview, sizeof modelview) == 0 &&
           std::memcmp(vertices, o.vertices, sizeof vertices) == 0 &&
           std::memcmp(coordinates, o.coordinates, sizeof coordinates) == 0;
}

SceneRecorder::SceneRecorder(plat::GLSurface* surface) : surface_(surface) {}

SceneRecorder::~SceneRecorder() {
    if (gActive == this)
        gActive = nullptr;
}

SceneRecorder* SceneRecorder::active() {
    return gActive;
}

void SceneRecorder::begin() {
    quads_.clear();
    glGetIntegerv(GL_VIEWPORT, viewport_);
    gActive = this;
}

void SceneRecorder::record(unsigned texture, uint64_t serial, bool nearest, bool baseNearest,
                           const float vertices[12], const float coordinates[8],
                           const std::array<float, 4>& opaque, const std::array<float, 4>& visible) {
    Quad q;
    q.texture = texture;
    q.serial = serial;
    q.nearest = nearest;
    q.baseNearest = baseNearest;
    q.blend = glIsEnabled(GL_BLEND);
    glGetIntegerv(GL_BLEND_SRC, &q.blendSrc);
    glGetIntegerv(GL_BLEND_DST, &q.blendDst);
    glGetTexEnviv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, &q.texEnv);
    glGetFloatv(GL_CURRENT_COLOR, q.color);
    glGetFloatv(GL_PROJECTION_MATRIX, q.projection);
    glGetFloatv(GL_MODELVIEW_MATRIX, q.modelview);
    std::memcpy(q.vertices, vertices, sizeof q.vertices);
    std::memcpy(q.coordinates, coordinates, sizeof q.coordinates);
    // Where the corners land in the framebuffer, a pixel wider for rounding.
    float mvp[16];
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) {
            float sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += q.projection[k * 4 + r] * q.modelview[c * 4 + k];
            mvp[c * 4 + r] = sum;
        }
    double x0 = 1e30, y0 = 1e30, x1 = -1e30, y1 = -1e30;
    bool behind = false;
    for (int i = 0; i < 4; ++i) {
        float clip[4];
        transform(mvp, vertices + 3 * i, clip);
        if (!(clip[3] > 1e-6f)) {
            behind = true;
            break;
        }
        const double x = viewport_[0] + (clip[0] / clip[3] + 1) * 0.5 * viewport_[2];
        const double y = viewport_[1] + (clip[1] / clip[3] + 1) * 0.5 * viewport_[3];
        x0 = std::min(x0, x), x1 = std::max(x1, x);
        y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
    q.area = behind ? plat::PixelRect{viewport_[0], viewport_[1], viewport_[2], viewport_[3]}
                    : plat::PixelRect::covering(x0 - 1, y0 - 1, x1 + 1, y1 + 1);
    // Blending transparent black over a pixel leaves it as it is: the quad changes only the
    // pixels its visible texels reach.
    const auto [vs0, vt0, vs1, vt1] = visible;
    double vx0, vy0, vx1, vy1;
    if (!behind && blendsOver(q) && texelBox(q, mvp, vs0, vt0, vs1, vt1, vx0, vy0, vx1, vy1))
        q.area = q.area.intersection(plat::PixelRect::covering(vx0 - 1, vy0 - 1, vx1 + 1, vy1 + 1));
    q.cover = coverOf(q, mvp, opaque);
    quads_.push_back(q);
}

// The framebuffer pixels whose result does not depend on what lies under them: the pixel centres
// inside the opaque texels' rectangle, where that stays an upright rectangle on the screen and
// the colour, texture function and blending keep its alpha at one.
// Whether the quad's texels over a pixel give the same result whatever their colour's own
// texture function and blending: the texel's colour (times the current colour), blended by its
// alpha or written as it is.
bool SceneRecorder::blendsOver(const Quad& q) {
    return (q.texEnv == GL_REPLACE || q.texEnv == GL_MODULATE) && q.blend &&
           q.blendDst == GL_ONE_MINUS_SRC_ALPHA && (q.blendSrc == GL_SRC_ALPHA || q.blendSrc == GL_ONE);
}

// Where texture coordinate (s, t) of the quad lands in the framebuffer; false where that is not
// an affine map (a strip that is not Texture2D's parallelogram, or a projective matrix).
bool SceneRecorder::texelToScreen(const Quad& q, const float mvp[16], float s, float t, double& x,
                                  double& y) const {
    // Texture2D's strip: corners 2, 3, 0 at (s, t) = (0, 0), (maxS, 0), (0, maxT), a parallelogram.
    const float* c = q.coordinates;
    const float* v = q.vertices;
    if (!(c[4] == c[0] && c[6] == c[2] && c[5] == c[7] && c[1] == c[3] && c[6] != c[4] && c[1] != c[5]))
        return false;
    for (int k = 0; k < 3; ++k)
        if (std::fabs(v[3 + k] - (v[k] + v[9 + k] - v[6 + k])) > 1e-3f)
            return false;
    const float a = (s - c[4]) / (c[6] - c[4]), b = (t - c[5]) / (c[1] - c[5]);
    float p[3], clip[4];
    for (int k = 0; k < 3; ++k)
        p[k] = v[6 + k] + a * (v[9 + k] - v[6 + k]) + b * (v[k] - v[6 + k]);
    transform(mvp, p, clip);
    if (std::fabs(clip[3] - 1.0f) > 1e-6f)
        return false; // projective
    x = viewport_[0] + (clip[0] + 1) * 0.5 * viewport_[2];
    y = viewport_[1] + (clip[1] + 1) * 0.5 * viewport_[3];
    return true;
}

// The framebuffer box that the texel rectangle [s0, s1] x [t0, t1] of the quad lands in.
bool SceneRecorder::texelBox(const Quad& q, const float mvp[16], float s0, float t0, float s1, float t1,
                             double& x0, double& y0, double& x1, double& y1) const {
    if (!(s1 > s0 && t1 > t0))
        return false;
    double xs[4], ys[4];
    if (!texelToScreen(q, mvp, s0, t0, xs[0], ys[0]) || !texelToScreen(q, mvp, s1, t0, xs[1], ys[1]) ||
        !texelToScreen(q, mvp, s0, t1, xs[2], ys[2]))
        return false;
    xs[3] = xs[1] + xs[2] - xs[0], ys[3] = ys[1] + ys[2] - ys[0]; // the fourth corner
    x0 = *std::min_element(xs, xs + 4), x1 = *std::max_element(xs, xs + 4);
    y0 = *std::min_element(ys, ys + 4), y1 = *std::max_element(ys, ys + 4);
    return true;
}

plat::PixelRect SceneRecorder::coverOf(const Quad& q, const float mvp[16],
                                       const std::array<float, 4>& opaque) const {
    // Without blending every pixel the quad covers takes its fragment, whatever the texel; with
    // it, only where the texels are opaque.
    const float* c = q.coordinates;
    const std::array<float, 4> whole = {std::min(c[4], c[6]), std::min(c[5], c[1]), std::max(c[4], c[6]),
                                        std::max(c[5], c[1])};
    const auto [s0, t0, s1, t1] = q.blend ? opaque : whole;
    if (!(s1 > s0 && t1 > t0))
        return {};
    if (q.blend && (q.color[3] != 1.0f || !blendsOver(q)))
        return {};
    double ax, ay, bx, by, cx, cy;
    if (!texelToScreen(q, mvp, s0, t0, ax, ay) || !texelToScreen(q, mvp, s1, t0, bx, by) ||
        !texelToScreen(q, mvp, s0, t1, cx, cy))
        return {};
    constexpr double kFlat = 1e-3;
    const bool upright = (std::fabs(ay - by) < kFlat && std::fabs(ax - cx) < kFlat) ||
                         (std::fabs(ax - bx) < kFlat && std::fabs(ay - cy) < kFlat);
    if (!upright)
        return {};
    const double dx = bx + cx - ax, dy = by + cy - ay; // the fourth corner
    const double xmin = std::min({ax, bx, cx, dx}), xmax = std::max({ax, bx, cx, dx});
    const double ymin = std::min({ay, by, cy, dy}), ymax = std::max({ay, by, cy, dy});
    // Pixels whose centres lie inside, a little in for rounding.
    const auto px0 = static_cast<int>(std::ceil(xmin - 0.5 + 0.01)),
               px1 = static_cast<int>(std::floor(xmax - 0.5 - 0.01));
    const auto py0 = static_cast<int>(std::ceil(ymin - 0.5 + 0.01)),
               py1 = static_cast<int>(std::floor(ymax - 0.5 - 0.01));
    if (px1 < px0 || py1 < py0)
        return {};
    return plat::PixelRect{px0, py0, px1 - px0 + 1, py1 - py0 + 1}.intersection(q.area);
}

void SceneRecorder::draw(const Quad& q, bool blend) const {
    glBindTexture(GL_TEXTURE_2D, q.texture);
    if (q.nearest != q.baseNearest) {
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, q.nearest ? GL_NEAREST : GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, q.nearest ? GL_NEAREST : GL_LINEAR);
    }
    blend ? glEnable(GL_BLEND) : glDisable(GL_BLEND);
    glBlendFunc(static_cast<GLenum>(q.blendSrc), static_cast<GLenum>(q.blendDst));
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, q.texEnv);
    glColor4f(q.color[0], q.color[1], q.color[2], q.color[3]);
    glMatrixMode(GL_PROJECTION);
    glLoadMatrixf(q.projection);
    glMatrixMode(GL_MODELVIEW);
    glLoadMatrixf(q.modelview);
    glVertexPointer(3, GL_FLOAT, 0, q.vertices);
    glTexCoordPointer(2, GL_FLOAT, 0, q.coordinates);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    if (q.nearest != q.baseNearest) {
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, q.baseNearest ? GL_NEAREST : GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, q.baseNearest ? GL_NEAREST : GL_LINEAR);
    }
}

// Where quad `i` of `quads` is drawn within `r`: its area, less what later quads paint opaque
// over it.
plat::PixelRect SceneRecorder::drawnBox(const std::vector<Quad>& quads, size_t i, const plat::PixelRect& r) {
    plat::PixelRect box = quads[i].area.intersection(r);
    for (size_t j = i + 1; j < quads.size() && !box.isEmpty(); ++j)
        box = uncovered(box, quads[j].cover);
    return box;
}

void SceneRecorder::drawIn(const std::vector<Quad>& quads, const plat::PixelRect& r,
                           const std::vector<bool>* only) {
    for (size_t i = 0; i < quads.size(); ++i) {
        if (only && !(*only)[i])
            continue;
        const plat::PixelRect box = drawnBox(quads, i, r);
        if (box.isEmpty())
            continue;
        glScissor(box.x, box.y, box.w, box.h);
        // Over its own opaque texels blending gives the texel itself: the rasteriser is spared
        // reading what lies under.
        const bool ownCover = box.intersection(quads[i].cover) == box;
        draw(quads[i], quads[i].blend && !ownCover);
        ++lastDraws_;
        lastDrawnArea_ += box.area();
    }
}

// Each quad's age: frames in a row it has been drawn the same. Matched in order against the last
// frame's quads, so that one that came or went does not reset those after it.
void SceneRecorder::age() {
    ages_.assign(quads_.size(), 0);
    std::vector<bool> taken(last_.size(), false);
    size_t from = 0;
    for (size_t i = 0; i < quads_.size(); ++i) {
        for (size_t k = 0; k < last_.size(); ++k) {
            const size_t j = (from + k) % last_.size();
            if (!taken[j] && last_[j] == quads_[i]) {
                taken[j] = true;
                ages_[i] = std::min(lastAges_[j] + 1, kSettled);
                from = j + 1;
                break;
            }
        }
    }
}

// The backdrop holds the settled quads (those drawn the same for kSettled frames) drawn in
// order. It is redrawn where the settled list changes: where a quad joined or left it, and
// everywhere when two kept their places but swapped order.
void SceneRecorder::updateBackdrop() {
    std::vector<Quad> settled;
    for (size_t i = 0; i < quads_.size(); ++i)
        if (ages_[i] >= kSettled)
            settled.push_back(quads_[i]);
    plat::Damage changed(viewport_[2], viewport_[3]);
    if (!backdropValid_) {
        changed.addAll();
    } else {
        std::vector<bool> kept(backdropQuads_.size(), false);
        size_t lastPlace = 0;
        bool inOrder = true;
        for (const Quad& q : settled) {
            size_t j = 0;
            while (j < backdropQuads_.size() && (kept[j] || !(backdropQuads_[j] == q)))
                ++j;
            if (j == backdropQuads_.size()) {
                changed.add(q.area); // joined
                continue;
            }
            kept[j] = true;
            inOrder = inOrder && j >= lastPlace;
            lastPlace = j;
        }
        for (size_t j = 0; j < backdropQuads_.size(); ++j)
            if (!kept[j])
                changed.add(backdropQuads_[j].area); // left
        if (!inOrder)
            changed.addAll();
    }
    if (!changed.isEmpty()) {
        const bool drawn = surface_->drawIntoBackdrop([&] {
            for (const plat::PixelRect& r : changed.rects())
                drawIn(settled, r, nullptr);
        });
        if (!drawn) {
            backdropValid_ = false;
            backdropQuads_.clear();
            return;
        }
    }
    backdropQuads_ = std::move(settled);
    backdropValid_ = true;
}

// Whether `r` may start from the backdrop: a settled quad paints all of it opaque (so the picture
// there owes nothing to what lay under the scene), and no settled quad drawn after a moving one
// overlaps where that moving one is drawn (so drawing the moving ones over the backdrop keeps
// the order). Where only the second fails, `conflict` is where that moving quad is drawn.
bool SceneRecorder::backdropServes(const plat::PixelRect& r, plat::PixelRect& conflict) const {
    conflict = {};
    bool covered = false;
    for (size_t i = 0; i < quads_.size() && !covered; ++i)
        covered = ages_[i] >= kSettled && quads_[i].cover.intersection(r) == r;
    if (!covered)
        return false;
    for (size_t i = 0; i < quads_.size(); ++i) {
        if (ages_[i] >= kSettled)
            continue;
        const plat::PixelRect box = drawnBox(quads_, i, r);
        if (box.isEmpty())
            continue;
        for (size_t j = i + 1; j < quads_.size(); ++j)
            if (ages_[j] >= kSettled && !quads_[j].area.intersection(box).isEmpty()) {
                conflict = box;
                return false;
            }
    }
    return true;
}

// How to draw changed rectangle `r`: from the backdrop where it serves; where a moving quad lies
// under a settled one, that quad's box is drawn whole and the rest of `r` tried again, in up to
// four bands around it.
void SceneRecorder::plan(const plat::PixelRect& r, int depth, std::vector<Part>& parts) const {
    if (r.isEmpty())
        return;
    plat::PixelRect conflict;
    if (backdropValid_ && backdropServes(r, conflict)) {
        parts.push_back({r, true});
        return;
    }
    if (conflict.isEmpty() || conflict.area() * 2 > r.area() || depth >= 4) {
        parts.push_back({r, false});
        return;
    }
    parts.push_back({conflict, false});
    const int top = conflict.y + conflict.h, right = conflict.x + conflict.w;
    plan({r.x, r.y, r.w, conflict.y - r.y}, depth + 1, parts);
    plan({r.x, top, r.w, r.y + r.h - top}, depth + 1, parts);
    plan({r.x, conflict.y, conflict.x - r.x, conflict.h}, depth + 1, parts);
    plan({right, conflict.y, r.x + r.w - right, conflict.h}, depth + 1, parts);
}

plat::Damage SceneRecorder::finish() {
    if (gActive == this)
        gActive = nullptr;
    lastDraws_ = 0;
    lastDrawnArea_ = 0;
    lastFromBackdrop_ = 0;
    plat::Damage damage(viewport_[2], viewport_[3]);
    if (lastValid_) {
        damage.addChanges(last_, quads_, [](const Quad& q) { return q.area; });
        age();
    } else {
        damage.addAll();
        ages_.assign(quads_.size(), 0);
    }
    // The frame's own state, put back after: the game sets most of it once.
    GLboolean blend = glIsEnabled(GL_BLEND), scissor = glIsEnabled(GL_SCISSOR_TEST);
    GLint blendSrc = 0, blendDst = 0, texEnv = 0, texture = 0, mode = 0, box[4] = {};
    GLfloat color[4], projection[16], modelview[16];
    glGetIntegerv(GL_BLEND_SRC, &blendSrc);
    glGetIntegerv(GL_BLEND_DST, &blendDst);
    glGetTexEnviv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, &texEnv);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
    glGetIntegerv(GL_MATRIX_MODE, &mode);
    glGetIntegerv(GL_SCISSOR_BOX, box);
    glGetFloatv(GL_CURRENT_COLOR, color);
    glGetFloatv(GL_PROJECTION_MATRIX, projection);
    glGetFloatv(GL_MODELVIEW_MATRIX, modelview);
    glEnable(GL_SCISSOR_TEST);
    if (surface_)
        updateBackdrop();
    if (!damage.isEmpty()) {
        std::vector<Part> parts;
        for (const plat::PixelRect& r : damage.rects())
            plan(r, 0, parts);
        // Every copy before any drawing, so that no copy waits for the rasteriser.
        for (const Part& part : parts)
            if (part.fromBackdrop) {
                surface_->copyBackdropToScene(part.rect);
                lastFromBackdrop_ += part.rect.area();
            }
        std::vector<bool> moving(quads_.size());
        for (size_t i = 0; i < quads_.size(); ++i)
            moving[i] = ages_[i] < kSettled;
        // Over the backdrop only the moving quads are drawn; a settled one still covers what lies
        // under it.
        for (const Part& part : parts)
            drawIn(quads_, part.rect, part.fromBackdrop ? &moving : nullptr);
    }
    scissor ? glEnable(GL_SCISSOR_TEST) : glDisable(GL_SCISSOR_TEST);
    glScissor(box[0], box[1], box[2], box[3]);
    blend ? glEnable(GL_BLEND) : glDisable(GL_BLEND);
    glBlendFunc(static_cast<GLenum>(blendSrc), static_cast<GLenum>(blendDst));
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, texEnv);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
    glColor4f(color[0], color[1], color[2], color[3]);
    glMatrixMode(GL_PROJECTION);
    glLoadMatrixf(projection);
    glMatrixMode(GL_MODELVIEW);
    glLoadMatrixf(modelview);
    glMatrixMode(static_cast<GLenum>(mode));
    last_.swap(quads_);
    lastAges_.swap(ages_);
    lastValid_ = true;
    return damage;
}

void SceneRecorder::forget() {
    if (gActive == this)
        gActive = nullptr;
    lastValid_ = false;
    last_.clear();
    lastAges_.clear();
    backdropValid_ = false;
    backdropQuads_.clear();
}

} // namespace game
