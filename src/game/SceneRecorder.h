#pragma once
// The match frame's sprite drawing, kept rather than drawn: a match redraws the same floor,
// table, net and flags frame after frame while only the ball, the paddles, their shadows and
// the scores move. Each textured quad is kept with the GL state it was drawn under; at the end
// of the frame the list is compared with the last frame's, and only where they differ is the
// scene drawn again (every quad that touches those pixels, in order, clipped to them). Outside
// those pixels both frames drew the same quads in the same order, so the scene already holds
// what a full redraw would give. Main thread, with the GL surface's context current.
#include <cstdint>
#include <vector>

#include "platform/gfx/Damage.h"

namespace game {

class SceneRecorder {
public:
    SceneRecorder();
    ~SceneRecorder();
    SceneRecorder(const SceneRecorder&) = delete;
    SceneRecorder& operator=(const SceneRecorder&) = delete;

    // The recorder in a frame, or null: Texture2D hands it its quads instead of drawing them.
    static SceneRecorder* active();

    void begin();
    // One textured triangle strip of four corners (x, y, z each) under the current GL state.
    void record(unsigned texture, uint64_t serial, bool nearest, bool baseNearest, const float vertices[12],
                const float coordinates[8]);
    // Draws into the bound framebuffer where this frame differs from the last one and returns
    // those pixels (landscape, GL rows). GL state is left as the frame's drawing left it.
    plat::Damage finish();
    // The bound framebuffer no longer holds the last frame: the next one is drawn whole.
    void forget();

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
        bool operator==(const Quad& o) const; // the same pixels drawn (area aside, which follows)
    };

private:
    void draw(const Quad& quad) const;
    std::vector<Quad> quads_, last_;
    bool lastValid_ = false;
    int viewport_[4] = {};
};

} // namespace game
