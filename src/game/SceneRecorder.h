#pragma once
// The match frame's sprite drawing, kept rather than drawn: a match redraws the same floor,
// table, net and flags frame after frame while only the ball, the paddles, their shadows and
// the scores move. Each textured quad is kept with the GL state it was drawn under; at the end
// of the frame the list is compared with the last frame's, and only where they differ is the
// scene drawn again (every quad that touches those pixels, in order, clipped to them). Outside
// those pixels both frames drew the same quads in the same order, so the scene already holds
// what a full redraw would give. Within those pixels a quad is drawn only where no later quad
// paints over it with opaque texels (the floor under the table's top), since the rasteriser's
// cost is the pixels each quad covers. Quads drawn the same for a while (the floor, the table,
// the net) are also kept drawn in a backdrop of the surface's: where only moving quads lie over
// them, a changed rectangle starts as a copy of the backdrop and only the moving quads are drawn.
// Main thread, with the GL surface's context current.
#include <array>
#include <cstdint>
#include <vector>

#include "platform/gfx/Damage.h"

namespace plat {
class GLSurface;
}

namespace game {

class SceneRecorder {
public:
    // Without a surface there is no backdrop: every changed rectangle is drawn whole.
    explicit SceneRecorder(plat::GLSurface* surface = nullptr);
    ~SceneRecorder();
    SceneRecorder(const SceneRecorder&) = delete;
    SceneRecorder& operator=(const SceneRecorder&) = delete;

    // The recorder in a frame, or null: Texture2D hands it its quads instead of drawing them.
    static SceneRecorder* active();

    void begin();
    // One textured triangle strip of four corners (x, y, z each) under the current GL state.
    // `opaque` (s0, t0, s1, t1) is where the texture's texels are all opaque, for linear
    // sampling too; all zeros when nowhere. `visible` is where any texel is not transparent
    // black, for linear sampling too (outside it the quad leaves what it blends over as it is);
    // all zeros when not known.
    void record(unsigned texture, uint64_t serial, bool nearest, bool baseNearest, const float vertices[12],
                const float coordinates[8], const std::array<float, 4>& opaque = {},
                const std::array<float, 4>& visible = {});
    // Draws into the bound framebuffer where this frame differs from the last one and returns
    // those pixels (landscape, GL rows). GL state is left as the frame's drawing left it.
    plat::Damage finish();
    // The bound framebuffer no longer holds the last frame: the next one is drawn whole.
    void forget();
    // Quads the last finish() drew (a quad once per damaged rectangle it was drawn in), and
    // the pixels they covered together, for measuring overdraw.
    int lastDraws() const { return lastDraws_; }
    long lastDrawnArea() const { return lastDrawnArea_; }
    // Pixels the last finish() copied from the backdrop instead of drawing.
    long lastFromBackdrop() const { return lastFromBackdrop_; }
    // Frames in a row a quad must be drawn the same to join the backdrop.
    static constexpr int kSettled = 30;

    struct Quad {
        unsigned texture = 0;
        uint64_t serial = 0;
        bool nearest = false, baseNearest = false;
        bool blend = false;
        int blendSrc = 0, blendDst = 0, texEnv = 0;
        float color[4] = {};
        float projection[16] = {}, modelview[16] = {};
        float vertices[12] = {}, coordinates[8] = {};
        plat::PixelRect area;
        plat::PixelRect cover;                // pixels it paints opaque, whatever lies under them
        bool operator==(const Quad& o) const; // the same pixels drawn (area aside, which follows)
    };

private:
    void draw(const Quad& quad, bool blend) const;
    static plat::PixelRect drawnBox(const std::vector<Quad>& quads, size_t i, const plat::PixelRect& r);
    // Draws `quads` (those `only` marks, where given) in order within `r`, each only where no
    // later one covers it.
    void drawIn(const std::vector<Quad>& quads, const plat::PixelRect& r, const std::vector<bool>* only);
    void age();
    void updateBackdrop();
    bool backdropServes(const plat::PixelRect& r, plat::PixelRect& conflict) const;
    struct Part {
        plat::PixelRect rect;
        bool fromBackdrop = false;
    };
    void plan(const plat::PixelRect& r, int depth, std::vector<Part>& parts) const;
    plat::PixelRect coverOf(const Quad& quad, const float mvp[16], const std::array<float, 4>& opaque) const;
    static bool blendsOver(const Quad& quad);
    bool texelToScreen(const Quad& quad, const float mvp[16], float s, float t, double& x, double& y) const;
    bool texelBox(const Quad& quad, const float mvp[16], float s0, float t0, float s1, float t1, double& x0,
                  double& y0, double& x1, double& y1) const;
    plat::GLSurface* surface_ = nullptr;
    std::vector<Quad> quads_, last_;
    std::vector<int> ages_, lastAges_; // per quad of quads_ and last_
    bool lastValid_ = false;
    std::vector<Quad> backdropQuads_; // what the backdrop holds, in drawing order
    bool backdropValid_ = false;
    long lastFromBackdrop_ = 0;
    int viewport_[4] = {};
    int lastDraws_ = 0;
    long lastDrawnArea_ = 0;
};

} // namespace game
