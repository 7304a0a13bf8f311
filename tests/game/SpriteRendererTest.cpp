// The sprite renderer on a headless GL surface: where the match's sprites land on the screen
// (checked against the projection functions by removing one texture and seeing what changes),
// the rings of the arcade half, the texture table's loading and release, the pixel formats of
// textures, the animation frames, the draw order and the head-up display layout.
#include <GLES/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "Fakes.h"
#include "game/Ball.h"
#include "game/EAGLView.h"
#include "game/Game.h"
#include "game/GameGlobals.h"
#include "game/MatchAccess.h"
#include "game/MatchSimulator.h"
#include "game/OpponentRoster.h"
#include "game/Paddle.h"
#include "game/PingPongCore.h"
#include "game/Projection.h"
#include "game/Ring.h"
#include "game/SceneRecorder.h"
#include "game/SceneSprite.h"
#include "game/SpriteRenderer.h"
#include "game/Texture2D.h"
#include "platform/Bundle.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Timer.h"
#include "platform/gfx/GLSurface.h"
#include "platform/gfx/Image.h"
#include "platform/ui/Window.h"
#include "support/VirtualTime.h"

using namespace game;

namespace {

// A failed creation is reported with the platform's own message, but the null pointer still goes
// back to the caller, because EXPECT does not end the function. Callers have to test the result
// before they use it.
std::unique_ptr<plat::GLSurface> headlessSurface() {
    plat::Error error;
    auto surface = plat::GLSurface::create({}, &error);
    EXPECT_TRUE(surface) << error.localizedDescription();
    return surface;
}

// Screen position (y from the top) and sprite scale of a world point.
struct Projected {
    float x, y, scale;
};
// No camera is passed in, so the result depends on the camera and projection in force at the
// moment of the call. Compare it only with a frame drawn at the same tick.
Projected project(const Vector& world) {
    Vector v;
    EXPECT_TRUE(cameraSpacePoint(world, v));
    return {screen_x_of_point(v), screen_y_of_point(v), depth_scale_of_point(v)};
}

// Bounding box of the pixels that differ between two frames inside a region.
struct Box {
    // The bounds start inside out, so the first differing pixel sets all four through min and max.
    // Both ends are inclusive, hence the + 1 in the sizes and centres: columns 250 to 349 give
    // width 100 and centre 300.
    int x0 = INT_MAX, y0 = INT_MAX, x1 = -1, y1 = -1;
    bool empty() const { return x1 < 0; }
    double cx() const { return (x0 + x1 + 1) / 2.0; }
    double cy() const { return (y0 + y1 + 1) / 2.0; }
    int width() const { return x1 - x0 + 1; }
    int height() const { return y1 - y0 + 1; }
};
// Both ends are inclusive, and the default covers the whole 1024 x 768 screen.
struct Region {
    int x0 = 0, y0 = 0, x1 = 1023, y1 = 767;
};

// The region is clamped to image a, so a caller may pass an extent that reaches past the screen.
// Image b is read at the same coordinates and must be at least as large.
Box differences(const plat::Image& a, const plat::Image& b, Region r = {}) {
    Box box;
    r.x0 = std::max(r.x0, 0), r.y0 = std::max(r.y0, 0);
    r.x1 = std::min(r.x1, a.pixelWidth() - 1), r.y1 = std::min(r.y1, a.pixelHeight() - 1);
    for (int y = r.y0; y <= r.y1; ++y)
        for (int x = r.x0; x <= r.x1; ++x) {
            const plat::RGBA8 p = a.pixel(x, y), q = b.pixel(x, y);
            // The three colour differences are summed and alpha is left out. A sum of 24, such as
            // 8 in each channel, still counts as equal, so small rounding differences do not widen
            // the box; 25 counts as a change.
            if (std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b) > 24) {
                box.x0 = std::min(box.x0, x), box.y0 = std::min(box.y0, y);
                box.x1 = std::max(box.x1, x), box.y1 = std::max(box.y1, y);
            }
        }
    return box;
}

// The sizes are compared first because std::equal takes no end for the second image: with a
// smaller b it would read past its pixels. Unlike differences(), this allows no tolerance and
// includes alpha.
bool samePixels(const plat::Image& a, const plat::Image& b) {
    return a.pixelWidth() == b.pixelWidth() && a.pixelHeight() == b.pixelHeight() &&
           std::equal(a.pixels(), a.pixels() + a.pixelWidth() * a.pixelHeight() * 4, b.pixels());
}

// The axis-aligned extent of a w x h sprite centred at (x, y), scaled and turned.
Region spriteExtent(float x, float y, double w, double h, float scale, int degrees, int margin) {
    // Turning the sprite mixes its sides: each half extent is the sum of both sides' shares along
    // that axis. At 90 degrees they swap, so a 140 x 388 sprite at scale 1 reaches 194 to the left
    // and right and 70 up and down.
    const double a = degrees * std::numbers::pi / 180;
    const double hw = (std::abs(std::cos(a)) * w + std::abs(std::sin(a)) * h) * scale / 2;
    const double hh = (std::abs(std::sin(a)) * w + std::abs(std::cos(a)) * h) * scale / 2;
    // Rounding goes outward on each side, so a sprite edge that falls within a pixel keeps that
    // pixel inside the extent; the margin is added after that.
    return {static_cast<int>(std::floor(x - hw)) - margin, static_cast<int>(std::floor(y - hh)) - margin,
            static_cast<int>(std::ceil(x + hw)) + margin, static_cast<int>(std::ceil(y + hh)) + margin};
}

// An empty box, with its bounds inside out, also passes for a region on the screen. Test empty()
// first, or a sprite that painted nothing would count as well placed.
bool inside(const Box& b, const Region& r) {
    return b.x0 >= r.x0 && b.y0 >= r.y0 && b.x1 <= r.x1 && b.y1 <= r.y1;
}

// A simulated match drawn by the renderer on a headless surface. Ticks run without drawing; a
// frame is drawn on demand, so a test draws only the frames it looks at.
class RenderedMatch {
public:
    // The GL state and the permanent textures have to be ready before the match begins, and the
    // renderer is attached for begin() alone. Taking it off again leaves later ticks with nothing
    // to draw to. Without a surface the constructor stops early, with no renderer and no match
    // begun, so a test must assert on surface before doing anything else.
    explicit RenderedMatch(const MatchSetup& setup) {
        surface = headlessSurface();
        if (!surface)
            return;
        renderer = std::make_unique<SpriteRenderer>(*surface, sim.base());
        renderer->initOpenGl();
        renderer->loadAssets();
        sim.setRenderer(renderer.get());
        sim.begin(setup);
        sim.setRenderer(nullptr);
    }
    ~RenderedMatch() {
        // The renderer goes first, then the globals are reset, both while the surface and the
        // simulator are still alive: members are destroyed after this body has run.
        renderer.reset();
        gametest::resetGlobals();
    }

    // Ticks first and asks afterwards, so the state on entry is never tested. On success no
    // further tick has run, and the caller sees exactly the state that ready() accepted. False
    // means that limit ticks passed without it.
    bool runUntil(const std::function<bool()>& ready, int limit) {
        for (int i = 0; i < limit; ++i) {
            sim.tick();
            if (ready())
                return true;
        }
        return false;
    }

    // Draws the present state without advancing the match, so repeated calls show the same
    // instant. If the snapshot fails, the test is marked as failed and an empty image comes back.
    plat::Image frame() {
        renderer->renderScene();
        auto image = surface->snapshot();
        EXPECT_TRUE(image);
        return image ? *image : plat::Image();
    }
    // The same frame drawn without texture `slot`, over a magenta screen.
    plat::Image frameWithout(int slot) {
        // The local pointer keeps the texture alive while its slot is empty, so it can be put back
        // without loading it again. The slot must be a valid index: a record's -1 for "not drawn"
        // would turn into a huge unsigned index here.
        std::shared_ptr<Texture2D> kept = GameGlobals.textures[static_cast<size_t>(slot)];
        GameGlobals.textures[static_cast<size_t>(slot)].reset();
        // Clearing the scene outside the renderer makes the next frame a whole redraw, and the
        // magenta then stays wherever the removed texture was the sole cover. Without it the old
        // picture could remain there and hide the difference.
        surface->bindSceneFramebuffer();
        glClearColor(1, 0, 1, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        plat::Image image = frame();
        GameGlobals.textures[static_cast<size_t>(slot)] = std::move(kept);
        return image;
    }

    // Declaration order is also a lifetime rule. Virtual time is set up before the simulator, and
    // the renderer, which is built on *surface, comes after it and so is destroyed before it.
    testsupport::VirtualTime time;
    MatchSimulator sim;
    std::unique_ptr<plat::GLSurface> surface;
    std::unique_ptr<SpriteRenderer> renderer;
};

float distance(Projected a, Projected b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

TEST(SpriteRendererTest, CareerFrameDrawsEachSpriteWhereTheProjectionPutsIt) {
    MatchSetup setup;
    setup.mode = GameModeCareer;
    setup.seed = 3;
    setup.opponent = 9;
    RenderedMatch m(setup);
    ASSERT_TRUE(m.surface);
    PingPongCore& core = *GameGlobals.core;
    const float tableHeight = core.getTableHeight();
    // A ball in flight over the near half, clear of both paddles.
    ASSERT_TRUE(m.runUntil(
        [&] {
            const Ball* ball = match::ball();
            if (!ball->getActive() || !ball->getInPlay())
                return false;
            const Vector& at = ball->getPosition();
            const Projected b = project(at);
            // Greater y is nearer the viewer, and two units above the table top keep the ball
            // apart from its shadow. The paddle distances are in screen pixels; they help to keep
            // the paddles out of the 40 x 40 pixel squares compared further down.
            return at.y > 12 && at.z > tableHeight + 2 &&
                   distance(b, project(match::paddle(0)->getPosition())) > 130 &&
                   distance(b, project(match::paddle(1)->getPosition())) > 80;
        },
        3000));

    // This frame is the reference for all comparisons below. No tick runs after it, so a
    // difference from frameWithout() comes from the missing texture and not from movement.
    const plat::Image full = m.frame();
    const auto& sprites = m.renderer->sprites();
    const Vector ballAt = match::ball()->getPosition();
    const Vector nearAt = match::paddle(0)->getPosition();
    const Vector farAt = match::paddle(1)->getPosition();

    // The records hold the projection of each body and of its shadow.
    const Projected ball = project(ballAt);
    const Projected nearPaddle = project(nearAt);
    const Projected farPaddle = project(farAt);
    const Projected shadow = project({ballAt.x, ballAt.y, tableHeight}); // over the table
    struct Expect {
        int record;
        Projected at;
    };
    for (const Expect& e : {Expect{BallRecord, ball}, Expect{NearPaddleRecord, nearPaddle},
                            Expect{FarPaddleRecord, farPaddle}, Expect{BallShadowRecord, shadow}}) {
        SCOPED_TRACE(e.record);
        EXPECT_NEAR(sprites[static_cast<size_t>(e.record)].x, e.at.x, 0.01);
        EXPECT_NEAR(sprites[static_cast<size_t>(e.record)].y, e.at.y, 0.01);
        EXPECT_NEAR(sprites[static_cast<size_t>(e.record)].scale, e.at.scale, 1e-4);
    }

    // What each texture paints on the screen.
    {
        SCOPED_TRACE("ball");
        // The ball has several animation images, so the slot in use is read from the record.
        // Removing a fixed slot could take away an image that this frame does not show.
        const int slot = sprites[BallRecord].texture;
        ASSERT_GE(slot, TextureIndex::Ball);
        const Box box =
            differences(full, m.frameWithout(slot), spriteExtent(ball.x, ball.y, 40, 40, 1, 0, 0));
        ASSERT_FALSE(box.empty());
        EXPECT_NEAR(box.cx(), ball.x, 2);
        EXPECT_NEAR(box.cy(), ball.y, 2);
        // The painted disc is taken as 26 pixels across at scale 1, so at scale 0.5 it would
        // measure 13, give or take 3.
        EXPECT_NEAR(box.width(), 26 * ball.scale, 3);
    }
    {
        SCOPED_TRACE("ball shadow");
        const Box box = differences(full, m.frameWithout(TextureIndex::BallShadow),
                                    spriteExtent(shadow.x, shadow.y, 40, 40, 1, 0, 0));
        ASSERT_FALSE(box.empty());
        EXPECT_NEAR(box.cx(), shadow.x, 2);
        EXPECT_NEAR(box.cy(), shadow.y, 2);
    }
    // The sizes are the full extent of each paddle image at scale 1. The record supplies scale and
    // rotation, so the allowed area follows the pose that the paddle has in this frame.
    for (const auto& [record, slot, size] :
         {std::tuple{NearPaddleRecord, sprites[NearPaddleRecord].texture, plat::Size{140, 388}},
          std::tuple{FarPaddleRecord, sprites[FarPaddleRecord].texture, plat::Size{104, 288}}}) {
        SCOPED_TRACE(record == NearPaddleRecord ? "near paddle" : "far paddle");
        const SceneSprite& s = sprites[static_cast<size_t>(record)];
        const Region extent = spriteExtent(s.x, s.y, size.width, size.height, s.scale, s.rotation, 2);
        // No region is given: the whole screen is compared, so paddle pixels painted anywhere
        // outside the expected extent make the box too large and fail the check.
        const Box box = differences(full, m.frameWithout(slot));
        ASSERT_FALSE(box.empty());
        EXPECT_TRUE(inside(box, extent))
            << "painted " << box.x0 << "," << box.y0 << " - " << box.x1 << "," << box.y1;
        // Being inside the extent would also hold for a few stray pixels. The lower bound asks for
        // real size: at scale 1 the near paddle must paint more than 42 pixels across.
        EXPECT_GT(box.width(), 0.3 * size.width * s.scale);
        // The blade, centred on the body's position, is painted there.
        EXPECT_TRUE(box.x0 <= s.x && s.x <= box.x1 && box.y0 <= s.y && s.y <= box.y1);
    }
    {
        SCOPED_TRACE("floor: the whole screen");
        // With the floor gone, magenta shows wherever no other sprite covers it. The box has to
        // touch all four screen edges, which proves the reach of the floor rather than each pixel
        // of it.
        const Box box = differences(full, m.frameWithout(TextureIndex::Floor));
        EXPECT_EQ(box.x0, 0);
        EXPECT_EQ(box.y0, 0);
        EXPECT_EQ(box.x1, 1023);
        EXPECT_EQ(box.y1, 767);
    }
    {
        SCOPED_TRACE("table and net");
        const Box table = differences(full, m.frameWithout(TextureIndex::Table), {0, 150, 1023, 767});
        ASSERT_FALSE(table.empty());
        EXPECT_NEAR(table.cx(), 512, 3);
        // The table top's white edge lines at its projected corners, blue in each half. The top
        // is the table bodies' surface; shadows lie an inch above it, at the rules' table height.
        const float top = 25.0043f;
        for (float sx : {-1.0f, 1.0f})
            for (float sy : {-1.0f, 1.0f}) {
                const Projected corner = project({sx * 25.1f, sy * 45.1f, top});
                const plat::RGBA8 p = full.pixel(static_cast<int>(corner.x), static_cast<int>(corner.y));
                // The smallest channel decides, so only a light, nearly neutral colour passes. A
                // pure blue would have a minimum of 0.
                EXPECT_GT(std::min({p.r, p.g, p.b}), 190) << "corner " << sx << "," << sy;
            }
        for (float y : {-25.0f, 25.0f}) {
            const Projected mid = project({10, y, top});
            const plat::RGBA8 p = full.pixel(static_cast<int>(mid.x), static_cast<int>(mid.y));
            // The channels are promoted to int before the 60 is added, so the sum cannot wrap. A
            // white line fails here: 200 is not above 260. Taking x = 10 keeps the sample off the
            // middle of the table.
            EXPECT_GT(p.b, p.r + 60) << "half at y " << y;
        }
        for (float x : {-20.0f, 0.0f, 20.0f}) {
            const Projected tape = project({x, 0, 29.2f});
            const plat::RGBA8 p = full.pixel(static_cast<int>(tape.x), static_cast<int>(tape.y));
            EXPECT_GT(std::min({p.r, p.g, p.b}), 190) << "net tape at x " << x;
        }
        const Box net = differences(full, m.frameWithout(TextureIndex::Net), {0, 250, 1023, 360});
        ASSERT_FALSE(net.empty());
        EXPECT_NEAR(net.cx(), 512, 3);
        EXPECT_NEAR(net.cy(), 314, 6);
    }
    {
        SCOPED_TRACE("score digits");
        // Both scores must have one digit, since each side is checked through a single digit image
        // at one place.
        const int mine = core.getGameScore(0), theirs = core.getGameScore(1);
        ASSERT_LT(mine, 10);
        ASSERT_LT(theirs, 10);
        // Equal scores share one digit image, and removing it clears both sides. The separate
        // regions, columns 0 to 300 and 724 to 1023, keep the two boxes apart. Positions are given
        // from the bottom, so 640 is row 128 from the top.
        const plat::Image without = m.frameWithout(TextureIndex::SmallDigit + mine);
        const Box left = differences(full, without, {0, 0, 300, 300});
        ASSERT_FALSE(left.empty());
        EXPECT_NEAR(left.cx(), 87, 4);
        EXPECT_NEAR(left.cy(), 768 - 640, 4);
        const Box right =
            differences(full, m.frameWithout(TextureIndex::SmallDigit + theirs), {724, 0, 1023, 300});
        ASSERT_FALSE(right.empty());
        EXPECT_NEAR(right.cx(), 935, 4);
        EXPECT_NEAR(right.cy(), 768 - 640, 4);
    }
}

// A frame after someone else drew on the scene is drawn whole (no magenta shows through), and a
// new floor (another table's) is drawn, never the old one left in place.
TEST(SpriteRendererTest, AFrameAfterOtherDrawingOnTheSceneIsDrawnWholeAndANewFloorShows) {
    MatchSetup setup;
    setup.mode = GameModeCareer;
    setup.seed = 5;
    RenderedMatch m(setup);
    ASSERT_TRUE(m.surface);
    ASSERT_TRUE(m.runUntil([] { return GameGlobals.tickCount > 40; }, 100));
    // Over a magenta screen, so a floor not drawn again shows.
    auto overMagenta = [&] {
        m.surface->bindSceneFramebuffer();
        glClearColor(1, 0, 1, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        return m.frame();
    };
    const plat::Image drawn = overMagenta();
    const plat::Image again = overMagenta();
    EXPECT_TRUE(samePixels(drawn, again));
    EXPECT_TRUE(samePixels(drawn, m.frame())); // nothing moved: nothing to draw, the same frame

    // Looks up the first themed table instead of fixing a number; the bound keeps the search
    // within the table designs, and the assertion below stops the test if none is themed.
    int themed = 0;
    while (themed < TableDesignCount && !GameGlobals.isThemedTable(themed))
        ++themed;
    ASSERT_LT(themed, TableDesignCount);
    GameGlobals.selectedTable = themed;
    // No tick runs between the two frames, so the sprites stand still and the reloaded textures
    // alone change the picture. The renderer must notice a new texture in a slot that it has
    // already drawn.
    m.renderer->loadGameItems();
    const plat::Image newFloor = m.frame();
    // The new floor was first drawn over the old scene and is now drawn over magenta. Equal pixels
    // show that the first drawing left no part of the old floor in place.
    EXPECT_TRUE(samePixels(newFloor, overMagenta()));
    // Bottom left: floor only, in both frames.
    const plat::RGBA8 before = drawn.pixel(20, 740), after = newFloor.pixel(20, 740);
    EXPECT_GT(std::abs(before.r - after.r) + std::abs(before.g - after.g) + std::abs(before.b - after.b), 24);
    EXPECT_FALSE(after.r > 240 && after.g < 16 && after.b > 240); // not magenta
}

// Frames of play drawn only where the sprites changed are, pixel for pixel, the frames drawn
// whole over a cleared scene; and after the first, most of the screen is left alone.
TEST(SpriteRendererTest, FramesDrawnWhereTheyChangedAreTheFramesDrawnWhole) {
    for (unsigned mode : {GameModeCareer, GameModeArcade, GameModeHeadToHead}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        MatchSetup setup;
        setup.mode = mode;
        setup.seed = 11;
        std::vector<plat::Image> partial, whole;
        long partialArea = 0;
        // The same seeded match is played twice, once with partial redraws and once with whole
        // ones. Each match is built inside the loop, so the first is destroyed and its globals
        // reset before the second begins. Both must run the same ticks, or the frames could not be
        // compared pair by pair.
        for (bool redrawWhole : {false, true}) {
            RenderedMatch m(setup);
            ASSERT_TRUE(m.surface);
            for (int f = 0; f < 10; ++f) {
                for (int t = 0; t < (f % 2 ? 5 : 1); ++t) // one tick or several between frames
                    m.sim.tick();
                if (redrawWhole) {
                    // Clearing the scene forces a whole redraw, which makes this second run the
                    // reference.
                    m.surface->bindSceneFramebuffer();
                    glClearColor(1, 0, 1, 1);
                    glClear(GL_COLOR_BUFFER_BIT);
                }
                (redrawWhole ? whole : partial).push_back(m.frame());
                // The first frame has no predecessor and is drawn whole, so its area is left out.
                // The rectangles belong to the last presentation and have to be read before the
                // next frame.
                if (!redrawWhole && f > 0) {
                    for (const plat::PixelRect& r : m.surface->lastPresentedRects())
                        partialArea += r.area();
                }
            }
        }
        ASSERT_EQ(partial.size(), whole.size());
        for (size_t i = 0; i < partial.size(); ++i)
            EXPECT_TRUE(samePixels(partial[i], whole[i])) << "frame " << i;
        // Nine frames were counted. Whole redraws would come to 7,077,888 pixels; less than a
        // third of that, 2,359,296, is allowed.
        EXPECT_LT(partialArea, 9L * 1024 * 768 / 3);
    }
}

TEST(SpriteRendererTest, ArcadeFrameShowsEachRingAsLargeAsItsHitArea) {
    MatchSetup setup;
    setup.mode = GameModeArcade;
    setup.seed = 3;
    RenderedMatch m(setup);
    ASSERT_TRUE(m.surface);
    // A waiting ring with its glow layer off, so the ring image alone shows its edge.
    const Ring* ring = nullptr;
    ASSERT_TRUE(m.runUntil(
        [&] {
            // Two conditions have to hold at once: -1 for the animation frame means that the ring
            // has not been hit, and -1 on layer 1 means that its glow is in a dark phase.
            for (const auto& r : match::game()->getRings())
                if (r->getAnimFrame() == -1 && r->getFrame(1) == -1) {
                    // A plain pointer into the game's ring list. It is good only as long as no
                    // tick runs, because a tick may remove the ring; runUntil returns at once and
                    // the rest of the test just draws.
                    ring = r.get();
                    return true;
                }
            return false;
        },
        3000));
    const plat::Image full = m.frame();
    const Projected centre = project(ring->getLocation());
    EXPECT_NEAR(ring->getX(0), centre.x, 0.01);
    EXPECT_NEAR(ring->getY(0), centre.y, 0.01);
    Vector side = ring->getLocation(), top = ring->getLocation();
    // One point lies a radius to the side, the other a radius up. Each axis is projected on its
    // own because the landscape view scales them differently, 0.68 across and 1.178 upward, so a
    // round hit area need not look round.
    side.x += ring->getRadius();
    top.z += ring->getRadius();
    const float rx = std::abs(project(side).x - centre.x), ry = std::abs(project(top).y - centre.y);

    const Region around{static_cast<int>(centre.x - 1.5f * rx), static_cast<int>(centre.y - 1.5f * ry),
                        static_cast<int>(centre.x + 1.5f * rx), static_cast<int>(centre.y + 1.5f * ry)};
    // Rings that show the same image share a texture slot and vanish together, so the comparison
    // is kept to 1.5 radii around this ring.
    const Box box = differences(full, m.frameWithout(TextureIndex::Rings + ring->getFrame(0)), around);
    ASSERT_FALSE(box.empty());
    EXPECT_NEAR(box.cx(), centre.x, 2);
    EXPECT_NEAR(box.cy(), centre.y, 2);
    EXPECT_NEAR(box.width() / 2.0, rx, 3);
    EXPECT_NEAR(box.height() / 2.0, ry, 3);
    // The band shows the ring's colour: red, green or yellow.
    const plat::RGBA8 band = full.pixel(static_cast<int>(centre.x - 0.8f * rx), static_cast<int>(centre.y));
    // The sample lies 0.8 of the radius to the left of the centre, on the band and not in the
    // middle. Yellow needs red and green both to stand well above blue, hence the smaller of the
    // two.
    switch (ring->getType()) {
    case 0:
        EXPECT_GT(band.r, band.g + 80);
        break;
    case 1:
        EXPECT_GT(band.g, band.r + 80);
        break;
    default:
        EXPECT_GT(std::min(band.r, band.g), band.b + 80);
        break;
    }
    // The arcade table stands behind the rings; the far paddle and its shadow are not drawn.
    EXPECT_EQ(m.renderer->sprites()[TableRecord].texture, TextureIndex::ArcadeTable);
    // A texture of -1 marks a record that is left out of the drawing.
    EXPECT_EQ(m.renderer->sprites()[FarPaddleRecord].texture, -1);
    EXPECT_EQ(m.renderer->sprites()[FarPaddleShadowRecord].texture, -1);
}

// ---- the texture table -------------------------------------------------------------------

class TextureTableTest : public testing::Test {
protected:
    // The core is entered in the globals before any loading, since the tests choose the opponent
    // and the paddle through it. If there is no surface, googletest skips the test body but still
    // runs TearDown, which copes with an empty renderer. GL state is not set up here; tests that
    // draw call initOpenGl themselves.
    void SetUp() override {
        surface = headlessSurface();
        ASSERT_TRUE(surface);
        gametest::resetGlobals();
        resetProjectionView();
        core = std::make_unique<PingPongCore>();
        GameGlobals.core = core.get();
        renderer = std::make_unique<SpriteRenderer>(*surface, base);
    }
    // The global pointer to the core is cleared while the core still exists, and the renderer goes
    // before the surface that it was built on.
    void TearDown() override {
        renderer.reset();
        GameGlobals.core = nullptr;
        gametest::resetGlobals();
    }
    static int filledSlots() {
        return static_cast<int>(std::count_if(GameGlobals.textures.begin(), GameGlobals.textures.end(),
                                              [](const auto& t) { return t != nullptr; }));
    }

    gametest::CallLog calls;
    gametest::FakeBase base{calls};
    std::unique_ptr<plat::GLSurface> surface;
    std::unique_ptr<PingPongCore> core;
    std::unique_ptr<SpriteRenderer> renderer;
};

TEST_F(TextureTableTest, EachMatchStartReleasesTheTexturesItReplaces) {
    // Textures alive beforehand are subtracted, so that the growth can be compared with the number
    // of filled slots. A replaced texture that someone still holds would make the growth larger
    // than the slot count.
    const long before = Texture2D::liveCount();
    renderer->loadAssets();
    GameGlobals.gameMode = GameModeCareer;
    GameGlobals.setOpponentCountry(12);
    core->setOpponentIndex(12);
    renderer->loadBackFlag();
    renderer->loadGameItems();
    const int filled = filledSlots();
    EXPECT_EQ(Texture2D::liveCount() - before, filled) << "a texture lives outside the table";
    // Slot 97 is loaded twice per match start (frame 0, then every frame).
    const std::weak_ptr<Texture2D> firstBall = GameGlobals.textures[TextureIndex::Ball];
    // A weak pointer does not keep the texture alive, so it expires when the last owner lets go.
    // It is checked here as well, because an empty slot would give an expired pointer from the
    // start and the later check would prove nothing.
    ASSERT_FALSE(firstBall.expired());
    for (int match = 0; match < 3; ++match) {
        renderer->loadBackFlag();
        renderer->loadGameItems();
    }
    EXPECT_TRUE(firstBall.expired());
    EXPECT_EQ(filledSlots(), filled);
    EXPECT_EQ(Texture2D::liveCount() - before, filled);

    // Another mode and selections: the previous match's table, net and paddles go.
    GameGlobals.gameMode = GameModeHeadToHead;
    renderer->loadGameItems();
    // These slots were filled by the career match above, so an empty slot shows that loading
    // another mode clears what it does not use. The paddle slot depends on the opponent, hence the
    // roster lookup.
    for (int slot : {TextureIndex::Table, TextureIndex::Net, TextureIndex::Net + 1, TextureIndex::Floor,
                     TextureIndex::FarPaddle + OpponentRoster[12].paddle})
        EXPECT_EQ(SpriteRenderer::texture(slot), nullptr) << slot;
    EXPECT_NE(SpriteRenderer::texture(TextureIndex::FloorH2H), nullptr);
    EXPECT_NE(SpriteRenderer::texture(TextureIndex::NearPaddle + 1), nullptr);
    EXPECT_EQ(Texture2D::liveCount() - before, filledSlots());
}

TEST_F(TextureTableTest, StartUpFillsThePermanentSlotsAndMatchStartTheMatchSlots) {
    renderer->loadAssets();
    // The two lists meet at the gaps in the table: 105 and 108 are filled but 106 and 107 are not,
    // 154 is but 155 is not, and 302 is the last filled number before the empty 303.
    for (int slot : {0,   40,  85,  88,  89,  103, 104, 105, 108, 117, 118, 119, 140,
                     149, 150, 154, 251, 254, 255, 260, 280, 281, 298, 299, 302})
        EXPECT_NE(SpriteRenderer::texture(slot), nullptr) << slot;
    for (int slot : {106, 107, 120, 139, 155, 250, 303})
        EXPECT_EQ(SpriteRenderer::texture(slot), nullptr) << slot;
    EXPECT_TRUE(GameGlobals.flagImages[40]);
    EXPECT_TRUE(GameGlobals.starImages[3]);
    EXPECT_TRUE(GameGlobals.optionsButtonImage);

    struct Case {
        unsigned mode;
        std::vector<int> loaded, empty;
    };
    const int farPaddle = TextureIndex::FarPaddle + OpponentRoster[20].paddle;
    // The cases run one after another on the same table, so they also test the clearing between
    // modes. Slot 93, loaded for arcade, must be empty for career, and slot 90, loaded for both,
    // must be empty for head-to-head. The entry 61 + 2 follows from paddle index 2 set below.
    for (const Case& c : {Case{GameModeArcade, {90, 93, 97, 102, 61 + 2, farPaddle}, {92, 94, 95, 96, 81}},
                          Case{GameModeCareer, {90, 92, 95, 96, 97, 102, 61 + 2, farPaddle}, {93, 94, 81}},
                          Case{GameModeHeadToHead, {94, 62, 97, 61 + 2}, {90, 92, 93, 95, 98}}}) {
        SCOPED_TRACE(c.mode);
        GameGlobals.gameMode = c.mode;
        // Opponent, paddle and table have to be chosen before loadGameItems(), which picks the
        // images by them.
        core->setOpponentIndex(20);
        core->setPaddleIndex(2);
        GameGlobals.setSelectedTable(21); // themed: its own floor
        renderer->loadGameItems();
        for (int slot : c.loaded)
            EXPECT_NE(SpriteRenderer::texture(slot), nullptr) << slot;
        for (int slot : c.empty)
            EXPECT_EQ(SpriteRenderer::texture(slot), nullptr) << slot;
    }
    // The back flag shows on plain tables only.
    GameGlobals.setOpponentCountry(7);
    renderer->loadBackFlag();
    EXPECT_EQ(SpriteRenderer::texture(TextureIndex::BackFlag), nullptr);
    // The country stays the same and only the table changes from themed to plain, so the flag that
    // now appears depends on the table alone.
    GameGlobals.setSelectedTable(3);
    renderer->loadBackFlag();
    ASSERT_NE(SpriteRenderer::texture(TextureIndex::BackFlag), nullptr);
    EXPECT_EQ(SpriteRenderer::texture(TextureIndex::BackFlag)->contentSize().width, 400);
}

TEST_F(TextureTableTest, IndicesOutsideTheTableGiveNothing) {
    const long before = Texture2D::liveCount();
    plat::LogCapture log;
    // Covers both sides of the table: TextureCount is the first index past the end, and INT_MIN is
    // as far below zero as an int can go.
    for (int index : {-1, TextureCount, 1000, INT_MIN})
        EXPECT_EQ(SpriteRenderer::texture(index), nullptr) << index;
    // The image itself exists, so the refusal can only come from the index.
    EXPECT_EQ(SpriteRenderer::loadTexture(TextureCount, "gui_1", "png"), nullptr);
    EXPECT_TRUE(log.contains("outside the texture table"));
    EXPECT_EQ(SpriteRenderer::loadTexture(-3, "gui_1", "png"), nullptr);
    EXPECT_EQ(Texture2D::liveCount(), before);
}

TEST_F(TextureTableTest, MissingOrCorruptImagesLeaveAnEmptySlotThatDrawsNothing) {
    const std::filesystem::path dir = std::filesystem::path(plat::Paths::tmp()) / "bad-bundle";
    std::filesystem::remove_all(dir); // a repeated run finds the last one's
    std::filesystem::create_directories(dir);
    // A real image is copied in as a control. When it loads from this bundle, the failures that
    // follow are due to the files and not to the bundle.
    std::filesystem::copy_file(
        std::filesystem::path(plat::Bundle::mainBundle().pathForResource("gui_3", "png")), dir / "good.png");
    {
        std::ifstream in(dir / "good.png", std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        // Half of a valid file keeps a correct beginning but lacks the rest of the picture, so the
        // failure comes while decoding. The temporary stream closes at the end of the statement,
        // before anything reads the file.
        std::ofstream(dir / "cut.png", std::ios::binary)
            .write(bytes.data(), static_cast<long>(bytes.size() / 2));
        // The bytes start with the genuine PNG signature and continue with plain text, so a check
        // of the signature alone would accept them.
        std::ofstream(dir / "noise.png", std::ios::binary) << "\x89PNG\r\n\x1a\n this is no image";
    }
    const plat::Bundle bundle(dir.string());
    plat::LogCapture log;
    EXPECT_NE(SpriteRenderer::loadTexture(5, "good", "png", bundle), nullptr);
    for (const char* name : {"missing", "cut", "noise"}) {
        SCOPED_TRACE(name);
        // Cleared for each name, so a message from an earlier bad file cannot satisfy the check
        // for the present one.
        log.clear();
        GameGlobals.textures[5] = nullptr;
        EXPECT_EQ(SpriteRenderer::loadTexture(5, name, "png", bundle), nullptr);
        EXPECT_EQ(GameGlobals.textures[5], nullptr);
        EXPECT_TRUE(log.contains(Texture2D::kImageIsNull)) << log.text();
    }
    // The log holds the messages of the last round only, which is why "noise" has to stay last in
    // the list.
    EXPECT_TRUE(log.contains("noise")) << "the bad file is named";
}

TEST_F(TextureTableTest, TexturesArePowersOfTwoHoldingTheImageAtOneTexelPerPoint) {
    auto solid = [](int w, int h, plat::Image::Kind kind) {
        std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4, 255);
        return plat::Image::fromPremultipliedRGBA(w, h, std::move(px), kind);
    };
    struct Case {
        int w, h;
        plat::Image::Kind kind;
        unsigned long texW, texH;
        double contentW, contentH;
        int format;
    };
    // Each side grows to the next power of two: 100 x 60 sits in 128 x 64, which gives maxS 100 /
    // 128 = 0.78125 and maxT 60 / 64 = 0.9375. The 2000 x 600 image is first halved to 1000 x 300
    // and then sits in 1024 x 512. Sides that are powers of two already, 64 and 1, stay as they
    // are. The image kind selects the format.
    for (const Case& c : {Case{100, 60, plat::Image::Kind::Alpha, 128, 64, 100, 60, Texture2D::RGBA8888},
                          Case{2000, 600, plat::Image::Kind::Opaque, 1024, 512, 1000, 300, Texture2D::RGB565},
                          Case{64, 1, plat::Image::Kind::Alpha, 64, 1, 64, 1, Texture2D::RGBA8888}}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        auto t = Texture2D::initWithImage(solid(c.w, c.h, c.kind));
        ASSERT_TRUE(t);
        EXPECT_NE(t->name(), 0u);
        EXPECT_EQ(t->width(), c.texW);
        EXPECT_EQ(t->height(), c.texH);
        EXPECT_EQ(t->contentSize().width, c.contentW);
        EXPECT_EQ(t->contentSize().height, c.contentH);
        EXPECT_FLOAT_EQ(t->maxS(), static_cast<float>(c.contentW / c.texW));
        EXPECT_FLOAT_EQ(t->maxT(), static_cast<float>(c.contentH / c.texH));
        EXPECT_EQ(t->format(), c.format);
    }
    // A mask has one byte per pixel, so 8 x 8 needs 64 values, and its texture keeps just that
    // channel.
    auto mask = Texture2D::initWithImage(plat::Image::mask(8, 8, std::vector<uint8_t>(64, 200)));
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->format(), Texture2D::A8);

    // A 100 x 60 image draws as 100 x 60 points.
    renderer->initOpenGl();
    auto t = Texture2D::initWithImage(solid(100, 60, plat::Image::Kind::Opaque));
    surface->bindSceneFramebuffer();
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    // Without blending the texels replace the background, so the edges of the changed area are
    // those of the quad.
    glDisable(GL_BLEND);
    glLoadIdentity();
    t->drawAtPoint({300, 400}); // landscape points, y from the bottom
    surface->present();
    const plat::Image screen = *surface->snapshot();
    const Box box = differences(
        screen, plat::Image::fromPremultipliedRGBA(1024, 768, std::vector<uint8_t>(1024 * 768 * 4, 0),
                                                   plat::Image::Kind::Opaque));
    // The point given is the centre. 100 pixels about 300 fill columns 250 to 349; 60 pixels about
    // 400 fill rows 370 to 429 from the bottom, which are rows 338 to 397 from the top.
    EXPECT_EQ(box.x0, 250);
    EXPECT_EQ(box.x1, 349);
    EXPECT_EQ(box.y0, 768 - 430);
    EXPECT_EQ(box.y1, 768 - 371);
    // The coordinates are maxS and maxT rounded to two places: 0.78125 becomes 0.78 and 0.9375
    // becomes 0.94.
    EXPECT_NE(t->description().find("Dimensions = 128x64 | Coordinates = (0.78, 0.94)"), std::string::npos)
        << t->description();

    plat::LogCapture log;
    EXPECT_EQ(Texture2D::initWithImage(plat::Image()), nullptr);
    EXPECT_TRUE(log.contains(Texture2D::kImageIsNull));
    const uint8_t pixels[4] = {};
    EXPECT_THROW(Texture2D(pixels, 4, 1, 1, plat::Size{1, 1}), std::invalid_argument);
    EXPECT_THROW(Texture2D(pixels, 0, 1, 1, plat::Size{1, 1}), std::invalid_argument);
}

// Drawn a point to a pixel, a texture gives the same pixels whether it is sampled nearest or
// linearly, where its corners fall on whole pixels; elsewhere (an odd size about a whole point)
// linear sampling stays, and so it does after any such draw.
TEST_F(TextureTableTest, PixelPointDrawingSamplesNearestOnlyWhereThatChangesNothing) {
    renderer->initOpenGl();
    // Stripes one texel wide: linear sampling half a texel off blurs them to grey.
    auto stripes = [](int w, int h) {
        // All texels start opaque white; the loop then sets the three colour bytes of the even
        // columns to 0 and leaves alpha at 255, so black and white columns alternate.
        std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4, 255);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; x += 2)
                std::fill_n(px.begin() + (static_cast<ptrdiff_t>(y) * w + x) * 4, 3, 0);
        return Texture2D::initWithImage(
            plat::Image::fromPremultipliedRGBA(w, h, std::move(px), plat::Image::Kind::Opaque));
    };
    // Each call clears the scene, switches blending off and resets the matrix, so two results
    // differ only by what draw() does, including any sampling mode that an earlier draw left on
    // the texture.
    auto drawn = [&](const std::function<void()>& draw) {
        surface->bindSceneFramebuffer();
        glClearColor(1, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glDisable(GL_BLEND);
        glLoadIdentity();
        draw();
        surface->present();
        return *surface->snapshot();
    };
    auto even = stripes(64, 32), odd = stripes(63, 31);
    ASSERT_TRUE(even && odd);
    // Taken before any pixel-point drawing, while sampling is still linear. Half a pixel off,
    // nearest and linear sampling look different, so this frame can later reveal which one is in
    // force.
    const plat::Image halfOff = drawn([&] { even->drawAtPoint({300.5, 400}); });
    // About (300, 400) the 64 x 32 image has its corners on whole pixels, 268 to 332 across. The
    // 63 x 31 one starts at 268.5, so it has to stay linear to match the reference.
    for (Texture2D* t : {even.get(), odd.get()}) {
        const plat::Image linear = drawn([&] { t->drawAtPoint({300, 400}); });
        EXPECT_TRUE(samePixels(drawn([&] { t->drawAtPixelPoint({300, 400}); }), linear)) << t->width();
        EXPECT_TRUE(samePixels(drawn([&] { t->drawAtPoint({300, 400}); }), linear)) << t->width();
    }
    // The odd one half a pixel off: grey where nearest sampling would show stripes.
    const plat::Image blurred = drawn([&] { odd->drawAtPixelPoint({300, 400}); });
    // Between two texels the mean of black and white is about 127; nearest sampling would give 0
    // or 255, both outside the accepted range.
    const plat::RGBA8 mid = blurred.pixel(300, 768 - 400);
    EXPECT_GT(mid.g, 60);
    EXPECT_LT(mid.g, 200);
    EXPECT_TRUE(samePixels(drawn([&] { even->drawAtPoint({300.5, 400}); }), halfOff)); // linear again
}

// Large images find their opaque core; opaque ones are opaque throughout; small ones are not
// searched, nor are see-through ones.
TEST_F(TextureTableTest, OpaqueTexelsAreTheLargestOpaqueRectangleOfLargeImages) {
    // Clears the whole image and then fills the inner rectangle row by row with one value in all
    // four bytes. The result is white where that value is 255 and a half transparent white,
    // already premultiplied, where it is 128.
    auto bordered = [](int w, int h, int border, uint8_t inside) {
        std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4, 0);
        for (int y = border; y < h - border; ++y)
            std::fill_n(px.begin() + (static_cast<ptrdiff_t>(y) * w + border) * 4, (w - 2 * border) * 4,
                        inside);
        return plat::Image::fromPremultipliedRGBA(w, h, std::move(px), plat::Image::Kind::Alpha);
    };
    // A notch cut into the left edge: the largest rectangle lies right of it.
    plat::Image notched = bordered(300, 300, 10, 255);
    // Rows 100 to 119 become transparent from column 10 to 59. Right of the notch remain 230 x 280
    // = 64,400 texels, against 280 x 170 = 47,600 below it and 280 x 90 = 25,200 above, so the
    // right part has to win.
    for (int y = 100; y < 120; ++y)
        for (int x = 10; x < 60; ++x)
            const_cast<uint8_t*>(notched.pixels())[(static_cast<size_t>(y) * 300 + x) * 4 + 3] = 0;
    struct Case {
        const char* name;
        plat::Image image;
        plat::PixelRect opaque;
    };
    // The bordered image loses 20 on each side: 300 - 40 = 260. The small one is opaque in fact
    // but of the alpha kind, so it yields nothing, whereas the even smaller last one is of the
    // opaque kind and counts in full without a search.
    const Case cases[] = {
        {"bordered", bordered(300, 300, 20, 255), {20, 20, 260, 260}},
        {"notched", notched, {60, 10, 230, 280}},
        {"see-through", bordered(300, 300, 20, 128), {}},
        {"small", bordered(100, 100, 0, 255), {}},
        {"opaque",
         plat::Image::fromPremultipliedRGBA(64, 32, std::vector<uint8_t>(64 * 32 * 4, 255),
                                            plat::Image::Kind::Opaque),
         {0, 0, 64, 32}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = Texture2D::initWithImage(c.image);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->opaqueTexels(), c.opaque);
    }
}

// Within what changed, a quad under another's opaque texels is not drawn; under see-through
// texels it is. Either way the frame is the one drawn whole.
TEST_F(TextureTableTest, QuadsUnderOpaqueTexelsAreLeftOutOfTheRedraw) {
    renderer->initOpenGl();
    // A fully opaque image without a border is declared opaque, the others alpha. The kind matters
    // here because it decides how the texture finds its opaque texels.
    auto filled = [](int w, int h, int border, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
        std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4, 0);
        for (int y = border; y < h - border; ++y)
            for (int x = border; x < w - border; ++x) {
                uint8_t* p = px.data() + (static_cast<size_t>(y) * w + x) * 4;
                p[0] = r, p[1] = g, p[2] = b, p[3] = a;
            }
        return Texture2D::initWithImage(plat::Image::fromPremultipliedRGBA(
            w, h, std::move(px),
            a == 255 && border == 0 ? plat::Image::Kind::Opaque : plat::Image::Kind::Alpha));
    };
    auto floor = filled(256, 256, 0, 0, 90, 0, 255);
    auto card = filled(300, 300, 20, 200, 200, 200, 255);
    auto glass = filled(300, 300, 20, 100, 100, 100, 128);
    auto ball = filled(16, 16, 2, 220, 0, 0, 255);
    ASSERT_TRUE(floor && card && glass && ball);
    for (Texture2D* cover : {card.get(), glass.get()}) {
        SCOPED_TRACE(cover == card.get() ? "opaque" : "see-through");
        SceneRecorder recorder;
        // The order is fixed: the recorder must begin before the first quad, and finish() must
        // hand its damage to the surface before present(), which uses it to decide what to show.
        auto frame = [&](float ballY) {
            surface->bindSceneFramebuffer();
            recorder.begin();
            glLoadIdentity();
            glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
            glDisable(GL_BLEND);
            floor->drawInRect(plat::Rect(0, 0, 768, 1024));
            glEnable(GL_BLEND);
            cover->drawAtPoint({384, 512});
            ball->drawAtPoint({384, ballY});
            surface->setSceneDamage(recorder.finish());
            surface->present();
            return *surface->snapshot();
        };
        // This frame only gives the recorder something to compare with. The next one moves the
        // 16-pixel ball by 20, so its old and new places do not touch and stay two separate
        // rectangles.
        frame(480);
        const plat::Image moved = frame(500); // the ball stays inside the card's opaque core
        // Two rectangles changed, where the ball was and where it is: the cover in both, the ball in
        // the second, and the floor in both only under see-through texels.
        ASSERT_EQ(surface->lastPresentedRects().size(), 2u);
        // With the card: two pieces of cover and one ball make 3 draws. With the glass the floor
        // is needed in both rectangles as well, which makes 5.
        EXPECT_EQ(recorder.lastDraws(), cover == card.get() ? 3 : 5);
        EXPECT_LT(recorder.lastDrawnArea(), 5L * 20 * 20);
        // Dropping the remembered quads makes the following frame a whole redraw. Otherwise the
        // same ball position would change nothing, and the picture would be compared with itself.
        recorder.forget();
        EXPECT_TRUE(samePixels(moved, frame(500)));
    }
}

// Quads drawn the same for a while join the backdrop, and a changed rectangle with only moving
// quads over the settled ones starts as a copy of it. Every frame must still be the one drawn
// whole: while a quad settles, when a settled one changes and leaves, when a moving quad passes
// under a settled one drawn after it (which the backdrop cannot serve), and for a turned sprite
// whose transparent half is left out of what it changes.
TEST_F(TextureTableTest, TheBackdropAndTheVisibleTexelsLeaveEveryFrameAsDrawnWhole) {
    renderer->initOpenGl();
    // Striped, so that a pixel left stale shows.
    auto filled = [](int w, int h, int clearRows, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
        // Rows above clearRows stay fully transparent, which is how the paddle gets its empty
        // half.
        std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4, 0);
        for (int y = clearRows; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t* p = px.data() + (static_cast<size_t>(y) * w + x) * 4;
                // Two of every four diagonal steps get 40 more green, on opaque images alone. For
                // the score the sum 250 + 40 = 290 wraps to 34 in a byte, which still gives a
                // clear stripe.
                const auto stripe = static_cast<uint8_t>(a == 255 && (x + y) % 4 < 2 ? 40 : 0);
                p[0] = r, p[1] = static_cast<uint8_t>(g + stripe), p[2] = b, p[3] = a;
            }
        return Texture2D::initWithImage(plat::Image::fromPremultipliedRGBA(
            w, h, std::move(px), a == 255 && clearRows == 0 ? plat::Image::Kind::Opaque : plat::Image::Kind::Alpha));
    };
    auto floor = filled(256, 256, 0, 0, 90, 0, 255);
    auto glass = filled(300, 300, 0, 60, 60, 120, 128);
    auto net = filled(400, 24, 0, 200, 200, 200, 160);
    auto score = filled(40, 40, 0, 250, 250, 0, 255);
    auto ball = filled(16, 16, 0, 220, 0, 0, 255);
    auto paddle = filled(64, 128, 64, 30, 30, 30, 255); // the top half transparent
    ASSERT_TRUE(floor && glass && net && score && ball && paddle);
    EXPECT_EQ(paddle->visibleTexels(), (plat::PixelRect{0, 64, 64, 64}));

    // The reference is drawn straight, with no recorder: every quad whole, unclipped.
    SceneRecorder withBackdrop(surface.get());
    // Both kinds of frame go through the same calls, so recorder and reference cannot drift apart
    // in what they draw. A null recorder leaves out begin(), finish() and the damage; all the rest
    // depends on the frame number f alone.
    auto draw = [&](SceneRecorder* recorder, int f) {
        surface->bindSceneFramebuffer();
        if (recorder)
            recorder->begin();
        glLoadIdentity();
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        glDisable(GL_BLEND);
        floor->drawInRect(plat::Rect(0, 0, 768, 1024));
        glEnable(GL_BLEND);
        glass->drawAtPoint({384, 500});
        // Up the screen and back, under the net (drawn after it) for a few frames.
        const float y = 300 + 12.0f * static_cast<float>(f < 45 ? f : 90 - f);
        // The ball climbs 12 pixels a frame. It is 16 high and the net covers 688 to 712, so they
        // overlap at y 684, 696 and 708, which are frames 32 to 34, and again on the way back at
        // 56 to 58.
        ball->drawAtPoint({300, y});
        net->drawAtPoint({384, 700});
        // The score holds still long enough to settle into the backdrop and then moves by 4, which
        // forces the recorder to take a settled quad out again.
        score->drawAtPoint({100, f < SceneRecorder::kSettled + 5 ? 100.0f : 104.0f}); // moves once
        glTranslatef(500 + static_cast<float>(f % 7), 400, 0); // along its length
        // Lying on its side, the paddle slides by one pixel a frame and jumps back 6 after every
        // seventh.
        glRotatef(90, 0, 0, 1);
        paddle->drawAtPoint({0, 0});
        glLoadIdentity();
        if (recorder)
            surface->setSceneDamage(recorder->finish());
        surface->present();
        return *surface->snapshot();
    };
    int copied = 0;
    for (int f = 0; f < 2 * SceneRecorder::kSettled + 20; ++f) {
        SCOPED_TRACE(testing::Message() << "frame " << f);
        const plat::Image kept = draw(&withBackdrop, f);
        // Counts the frames in which some part was copied from the backdrop, at most one per
        // frame.
        copied += withBackdrop.lastFromBackdrop() > 0;
        // What changes is the paddle's visible half (with its whole quad it would be over 9,000
        // pixels), the ball, and once the score.
        if (f > 0) {
            long presented = 0;
            for (const plat::PixelRect& r : surface->lastPresentedRects())
                presented += r.area();
            // At most the paddle's visible 64 x 64 half shifts by 6, about 70 x 64 = 4480 pixels,
            // and the ball adds two squares of 256, so about 5000 in all. The frame in which the
            // score moves gets a higher limit.
            EXPECT_LT(presented, f == SceneRecorder::kSettled + 5 ? 11000 : 7000);
        }
        // The snapshot in kept is taken before the reference is drawn on the same surface. That
        // drawing would also paint over a stale pixel, so the comparison has to be made in each
        // frame and not at the end.
        ASSERT_TRUE(samePixels(kept, draw(nullptr, f)));
    }
    // Equal pixels alone would also result if the backdrop were never used. This makes sure that
    // it served a good number of the frames.
    EXPECT_GT(copied, SceneRecorder::kSettled / 2);
}

// ---- animations, order and layout, without drawing ---------------------------------------

class RecordingBase : public gametest::FakeBase {
public:
    using FakeBase::FakeBase;
    // The overrides only count, so a test can see how often a texture function asked for a timer.
    // No timer is started, and the frame numbers stay as the test set them.
    void setupBallTimer() override { ++ballTimers; }
    void setupPaddleTimer() override { ++paddleTimers; }
    void setupNetTimer() override { ++netTimers; }
    int ballTimers = 0, paddleTimers = 0, netTimers = 0;
};

// The functions under test read and write the globals directly, so these are reset on both sides
// of each test. No surface is needed because nothing is drawn.
class SceneLogicTest : public testing::Test {
protected:
    void SetUp() override { gametest::resetGlobals(); }
    void TearDown() override { gametest::resetGlobals(); }
    testsupport::VirtualTime time;
    gametest::CallLog calls;
    RecordingBase base{calls};
};

TEST_F(SceneLogicTest, NetShakeEndsOnReachingItsLastFrameEvenWhenTheTimerRanAhead) {
    struct Case {
        int frame;
        int texture;
        int frameAfter;
        bool animatingAfter;
        int timersStarted;
    };
    // Choosing the texture also moves the state on. Frame -1 starts the shake: it becomes 0 and
    // one timer is requested. Frames 0 and 1 show 95 and 96 and change nothing. From 2 upward,
    // even at 7, the shake ends: the texture is 95 again, the frame returns to -1 and the timer is
    // stopped.
    for (const Case& c : {Case{-1, 95, 0, true, 1}, Case{0, 95, 0, true, 0}, Case{1, 96, 1, true, 0},
                          Case{2, 95, -1, false, 0}, Case{3, 95, -1, false, 0}, Case{7, 95, -1, false, 0}}) {
        SCOPED_TRACE(c.frame);
        base.netTimers = 0;
        GameGlobals.netAnimating = 1;
        GameGlobals.netFrame = c.frame;
        // A real repeating timer, so that isValid() can show whether the function stopped it. The
        // local copy keeps it available after the globals have dropped theirs.
        auto timer = plat::Timer::scheduled(1.0 / 15, true, [](plat::Timer&) {});
        GameGlobals.netFrameTimer = timer;
        EXPECT_EQ(netTexture(base), c.texture);
        EXPECT_EQ(GameGlobals.netFrame, c.frameAfter);
        EXPECT_EQ(GameGlobals.netAnimating != 0, c.animatingAfter);
        EXPECT_EQ(base.netTimers, c.timersStarted);
        EXPECT_EQ(timer->isValid(), c.animatingAfter);
        EXPECT_EQ(GameGlobals.netFrameTimer != nullptr, c.animatingAfter);
        // Stops the timer in the cases where the shake goes on, so that none is left running for
        // the next case.
        timer->invalidate();
    }
    GameGlobals.netAnimating = 0;
    GameGlobals.netFrame = 9;
    EXPECT_EQ(netTexture(base), TextureIndex::Net);
}

TEST_F(SceneLogicTest, PaddleHitFramesEndOnReachingTheLastFrame) {
    struct Case {
        int frame;
        int texture;
        bool animatingAfter;
    };
    const int still = TextureIndex::NearPaddle + 7;
    // The image is 81 plus the frame, so frame 3 gives 84, and -1 is treated as the start and
    // shows 81. Frame 4 and anything later end the animation and return the still image of paddle
    // 7.
    for (const Case& c : {Case{-1, 81, true}, Case{0, 81, true}, Case{3, 84, true}, Case{4, still, false},
                          Case{6, still, false}}) {
        SCOPED_TRACE(c.frame);
        GameGlobals.paddleAnimating = 1;
        GameGlobals.paddleFrame = c.frame;
        GameGlobals.paddleFrameTimer = plat::Timer::scheduled(1.0 / 15, true, [](plat::Timer&) {});
        const auto timer = GameGlobals.paddleFrameTimer;
        EXPECT_EQ(nearPaddleTexture(base, 7, true), c.texture);
        EXPECT_EQ(GameGlobals.paddleAnimating != 0, c.animatingAfter);
        EXPECT_EQ(timer->isValid(), c.animatingAfter);
        if (!c.animatingAfter) {
            EXPECT_EQ(GameGlobals.paddleFrame, -1);
        }
        timer->invalidate();
    }
    // The counter is not reset between the cases: of the five, only the one that starts at -1 asks
    // for a timer.
    EXPECT_EQ(base.paddleTimers, 1);
    // Designs without hit frames (all of them) always show the still image.
    GameGlobals.paddleAnimating = 1;
    GameGlobals.paddleFrame = 2;
    EXPECT_EQ(nearPaddleTexture(base, 7, PaddleHasHitFrames[7] == 1), still);
    EXPECT_EQ(GameGlobals.paddleFrame, 2);
}

TEST_F(SceneLogicTest, BallFramesStartTheTimerAndStayWithinTheBallImages) {
    GameGlobals.ballAnimationOn = 1;
    GameGlobals.ballFrame = -1;
    GameGlobals.ballFrameStep = -1;
    // Frame -1 means that the animation has not started: the call draws frame 0, asks for the
    // timer and sets the step to run forward.
    EXPECT_EQ(ballTexture(base, true, false), TextureIndex::Ball);
    EXPECT_EQ(base.ballTimers, 1);
    EXPECT_EQ(GameGlobals.ballFrameStep, 1);
    GameGlobals.ballFrame = 4;
    EXPECT_EQ(ballTexture(base, true, false), TextureIndex::Ball + 4);
    for (int frame : {6, 50, -7}) {
        GameGlobals.ballFrame = frame; // a frame no timer step makes: drawn as frame 0
        EXPECT_EQ(ballTexture(base, true, false), TextureIndex::Ball) << frame;
    }
    // With the second argument false the transparent ball is used, although the animation is still
    // on and the frame is out of range from the loop above.
    EXPECT_EQ(ballTexture(base, false, false), TextureIndex::BallTrans);
    GameGlobals.ballFrame = 3;
    EXPECT_EQ(ballTexture(base, true, true), TextureIndex::Ball) << "head-to-head: one ball image";
    GameGlobals.ballAnimationOn = 0;
    EXPECT_EQ(ballTexture(base, true, false), TextureIndex::Ball);
}

// The view is portrait only while a head-to-head match is played or paused, and its projection
// is set only when the wanted view changes.
TEST_F(SceneLogicTest, ProjectionViewFollowsModeAndRunStateAndIsSetOnlyOnAChange) {
    PingPongCore core;
    GameGlobals.core = &core;
    struct Case {
        unsigned mode, state;
        bool landscape;
    };
    // The landscape view holds for all modes except head-to-head, and there the run state decides:
    // playing and paused give portrait, match over and idle do not.
    for (const Case& c :
         {Case{GameModeCareer, RunStatePlaying, true}, Case{GameModeArcade, RunStatePaused, true},
          Case{GameModeHeadToHead, RunStatePlaying, false}, Case{GameModeHeadToHead, RunStatePaused, false},
          Case{GameModeHeadToHead, RunStateMatchOver, true}, Case{GameModeHeadToHead, RunStateIdle, true}}) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " state " << c.state);
        GameGlobals.gameMode = c.mode;
        GameGlobals.runState = c.state;
        // Forgets the view applied last. Without this a case that wants the same view as the one
        // before would find nothing to change, and the first call would return false.
        resetProjectionView();
        ProjectionView view{};
        ASSERT_TRUE(applyProjectionView(&view));
        EXPECT_EQ(view.landscape, c.landscape);
        EXPECT_EQ(GameGlobals.landscapeView, c.landscape ? 1 : 0);
        EXPECT_EQ(GameGlobals.projectionScaleX, c.landscape ? 0.68f : 0.63363254f);
        EXPECT_EQ(GameGlobals.projectionScaleY, c.landscape ? 1.178f : -0.47481003f);
        EXPECT_EQ(core.getScreenCenterX(), c.landscape ? 512 : 384);
        EXPECT_EQ(core.getScreenCenterY(), c.landscape ? 384 : 512);
        // Asked again for the same view: nothing is set again.
        GameGlobals.projectionScaleX = 9;
        // The 9 written above is a value that no view uses. That it survives shows that the second
        // call left the scales alone.
        EXPECT_FALSE(applyProjectionView());
        EXPECT_EQ(GameGlobals.projectionScaleX, 9);
    }
    // From a head-to-head match in play to its end: back to the landscape view.
    GameGlobals.runState = RunStatePlaying;
    // The mode is still head-to-head from the last case, so the run state set above is enough to
    // ask for portrait.
    resetProjectionView();
    ASSERT_TRUE(applyProjectionView());
    EXPECT_EQ(GameGlobals.landscapeView, 0);
    GameGlobals.runState = RunStateMatchOver;
    EXPECT_TRUE(applyProjectionView());
    EXPECT_EQ(GameGlobals.landscapeView, 1);

    // Camera space to the screen, landscape: x mirrored about the centre, y from the top.
    const Vector v{10, 5, -50};
    // At depth 50 this gives x = 512 + 69.632 = 581.632 and y = 384 - 45.235 = 338.765. The scale
    // is 1 / (31.4 * 0.041 + 1), about 0.437, and it reaches exactly 1 at depth 18.6.
    EXPECT_NEAR(screen_x_of_point(v), 512 + 0.68 * 10 * 512 / 50, 1e-3);
    EXPECT_NEAR(screen_y_of_point(v), 384 - 1.178 * 5 * 384 / 50, 1e-3);
    EXPECT_NEAR(depth_scale_of_point(v), 1 / ((50 - 18.6) * 0.041 + 1), 1e-5);
    EXPECT_NEAR(depth_scale_of_point({0, 0, -18.6f}), 1, 1e-6);
    // The core is a local object that dies with this test, so the global must not keep its
    // address, and the remembered view is dropped for the next test.
    GameGlobals.core = nullptr;
    resetProjectionView();
}

// The starting point that each case alters. Depths are negative and grow more so with distance:
// the ball at -36 lies between the near paddle at -30 and the far one at -55. It is over the near
// half, 7 above the table top.
SceneDepths landscapeScene() {
    SceneDepths d;
    d.tableHeight = 25;
    d.ball = {0, 20, 32};
    d.farPaddle = {0, -60, 35};
    d.nearPaddleDepth = -30;
    d.farPaddleDepth = -55;
    d.ballDepth = -36;
    return d;
}

TEST_F(SceneLogicTest, DrawOrderPutsTheBallBehindWhatIsInFrontOfIt) {
    struct Case {
        const char* name;
        std::function<void(SceneDepths&)> set;
        SceneOrder order;
    };
    // An order lists record numbers from the first drawn to the last, so a later one covers an
    // earlier one. As the cases show, 6 is the ball, 5 the near paddle, 4 the net, 3 the table and
    // 2 the far paddle; 7 to 9 are the shadows. From case to case the 6 moves forward in the list
    // as more things stand in front of the ball.
    const Case cases[] = {
        {"ball in front of the near paddle",
         [](SceneDepths& d) { d.ballDepth = -20; },
         {0, 9, 8, 7, 1, 2, 3, 4, 5, 6}},
        {"ball on the near half behind the near paddle", [](SceneDepths&) {}, {0, 9, 8, 7, 1, 2, 3, 4, 6, 5}},
        {"ball over the far half: behind the net",
         [](SceneDepths& d) {
             // Negative y is the far half, which puts the ball before the net in the order. At
             // height 32 it is above the table top at 25, so it still comes after the table.
             d.ball = {0, -20, 32};
             d.ballDepth = -45;
         },
         {0, 9, 8, 7, 1, 2, 3, 6, 4, 5}},
        {"ball behind the net and below the table top: behind the table too",
         [](SceneDepths& d) {
             d.ball = {0, -20, 20};
             d.ballDepth = -45;
         },
         {0, 9, 8, 7, 1, 2, 6, 3, 4, 5}},
        {"and farther than the far paddle: behind it as well",
         [](SceneDepths& d) {
             // At -60 the ball is deeper than the far paddle at -55, so it moves ahead of that
             // paddle too.
             d.ball = {0, -50, 20};
             d.ballDepth = -60;
         },
         {0, 9, 8, 7, 1, 6, 2, 3, 4, 5}},
        {"far paddle above the table near the net: in front of the table",
         [](SceneDepths& d) {
             // The starting height of 35 is above the table as well. What matters is y: -40 lies
             // over the table, whereas -60 is beyond its far end.
             d.farPaddle = {0, -40, 30};
         },
         {0, 9, 8, 7, 1, 3, 2, 4, 6, 5}},
        {"shadows on the table",
         [](SceneDepths& d) {
             d.ballShadowOnTable = true;
             d.nearPaddleShadowOnTable = true;
         },
         {0, 9, 1, 2, 3, 8, 7, 4, 6, 5}},
        {"head-to-head: the table first, no landscape swaps",
         [](SceneDepths& d) {
             // The ball is where the landscape view would draw it before the table; here it still
             // comes after the table and only moves behind the net.
             d.headToHead = true;
             d.landscape = false;
             d.ball = {0, -20, 20};
             d.ballDepth = -45;
             d.farPaddleShadowOnTable = true;
         },
         {0, 8, 7, 1, 3, 9, 2, 6, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, since set() changes the scene in place.
        SceneDepths d = landscapeScene();
        c.set(d);
        EXPECT_EQ(sceneDrawOrder(d), c.order);
    }
}

TEST_F(SceneLogicTest, ShadowsFallOnTheTableUpToItsEdgesElseOnTheFloor) {
    const Rect table = {-25.5f, -45.5f, 25.5f, 45.5f};
    struct Case {
        Vector body;
        bool onTable;
    };
    // The edges belong to the table: exactly 25.5 is on it and 25.6 is not. A NaN coordinate has
    // to end up on the floor, which happens when the test asks whether the point is inside,
    // because each comparison with NaN is false.
    for (const Case& c :
         {Case{{0, 0, 40}, true}, Case{{25.5f, 10, 40}, true}, Case{{-25.5f, -45.5f, 30}, true},
          Case{{25.6f, 10, 40}, false}, Case{{0, 46, 12}, false}, Case{{std::nanf(""), 0, 30}, false}}) {
        SCOPED_TRACE(testing::Message() << c.body.x << "," << c.body.y);
        Vector shadow;
        EXPECT_EQ(shadowPoint(c.body, &table, 25, shadow), c.onTable);
        EXPECT_EQ(shadow.z, c.onTable ? 25 : 0);
        // Only y is compared with the body. In the NaN case x would not even equal itself.
        EXPECT_EQ(shadow.y, c.body.y);
    }
    Vector shadow;
    // Without a table the shadow falls on the floor, even at a point in the middle.
    EXPECT_FALSE(shadowPoint({0, 0, 40}, nullptr, 25, shadow));
}

TEST_F(SceneLogicTest, ArcadeScoreShowsFromItsHighestPlaceWithTheThousandsComma) {
    struct Case {
        int score;
        std::string shown; // digits and ',' left to right
        float firstX;
    };
    // The number is aligned to the right, so its start moves left as digits are added: 949 for one
    // digit, 812 for four, 769 for five and 728 for six. Scores above 999,999 are shown as that
    // highest value, and 0 still shows one digit.
    for (const Case& c : {Case{999999, "999,999", 728}, Case{5, "5", 949}, Case{1000, "1,000", 812},
                          Case{0, "0", 949}, Case{20406, "20,406", 769}, Case{1234567, "999,999", 728}}) {
        SCOPED_TRACE(c.score);
        // Room for the longest result: six digits and the comma.
        std::array<HudSprite, 7> out{};
        const int n = arcadeScoreSprites(c.score, 0, 768, out);
        std::string shown;
        for (int i = 0; i < n; ++i) {
            const HudSprite& s = out[static_cast<size_t>(i)];
            if (s.texture == TextureIndex::Comma) {
                shown += ',';
                EXPECT_EQ(s.x, 837);
                EXPECT_EQ(s.y, 768 - 50);
            } else {
                // The digit images follow one another from SmallDigit on, so the distance from it
                // is the digit itself.
                shown += static_cast<char>('0' + s.texture - TextureIndex::SmallDigit);
                EXPECT_EQ(s.y, 768 - 40);
            }
        }
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(out[0].x, c.firstX);
    }
}

// ---- the view -------------------------------------------------------------------------------

class TouchRecorder : public EAGLView::TouchTarget {
public:
    void handleTap(plat::Point p) override { log.push_back(entry("tap", -1, p)); }
    void handleGrab(plat::Point p) override { log.push_back(entry("grab", -1, p)); }
    void handleThrow(plat::Point p) override { log.push_back(entry("throw", -1, p)); }
    void handleMPBegin(int player, plat::Point p) override { log.push_back(entry("begin", player, p)); }
    void handleMPMoved(int player, plat::Point p) override { log.push_back(entry("moved", player, p)); }
    // A player of -1 marks the calls that carry no player, and the number is then left out of the
    // entry. Coordinates are rounded because the turned view's transform can leave a value
    // slightly off a whole number.
    static std::string entry(const char* what, int player, plat::Point p) {
        return std::string(what) + (player >= 0 ? std::to_string(player) : "") + "@" +
               std::to_string(static_cast<int>(std::lround(p.x))) + "," +
               std::to_string(static_cast<int>(std::lround(p.y)));
    }
    std::vector<std::string> log;
};

TEST(EAGLViewTest, ContextIsClearedAndMadeCurrentAgain) {
    auto surface = headlessSurface();
    ASSERT_TRUE(surface);
    EAGLView view(*surface);
    EXPECT_EQ(view.surfaceSize(), (plat::Size{768, 1024}));
    EXPECT_EQ(view.depthFormat(), 0u);
    ASSERT_TRUE(view.setCurrentContext());
    EXPECT_TRUE(view.isCurrentContext());
    plat::LogCapture log;
    // Clearing comes before the swap on purpose: with the context still current, the swap could
    // not show that it makes the context current by itself.
    EXPECT_TRUE(view.clearCurrentContext());
    EXPECT_FALSE(view.isCurrentContext());
    EXPECT_TRUE(view.swapBuffers()); // presenting makes it current again
    EXPECT_TRUE(view.isCurrentContext());
    EXPECT_TRUE(view.clearCurrentContext());
    EXPECT_TRUE(view.setCurrentContext());
    EXPECT_TRUE(view.isCurrentContext());
    EXPECT_EQ(log.text(), "");
}

TEST(EAGLViewTest, TouchesReachTheGameInPortraitViewPoints) {
    auto surface = headlessSurface();
    ASSERT_TRUE(surface);
    gametest::resetGlobals();
    // Placed as the application places it: turned by -90 degrees over the landscape window.
    auto window = std::make_shared<plat::ui::Window>();
    auto view = std::make_shared<EAGLView>(*surface);
    // The view is 768 x 1024 and turns about its centre. With the centre at the middle of the
    // landscape window, the turned view covers exactly 1024 x 768.
    view->setCenter({512, 384});
    view->setTransform(plat::AffineTransform::rotation(-std::numbers::pi / 2));
    window->addSubview(view);
    TouchRecorder target;
    view->setTouchTarget(&target);
    using plat::ui::TouchPhase;

    // Landscape: one finger; the view point of screen (X, Y) is (768 - Y, X).
    GameGlobals.landscapeView = 1;
    window->handleTouch(1, TouchPhase::Began, {300, 200}, 0);
    window->handleTouch(2, TouchPhase::Began, {600, 100}, 0); // a second finger goes nowhere
    window->handleTouch(1, TouchPhase::Moved, {310, 220}, 0);
    window->handleTouch(1, TouchPhase::Ended, {310, 220}, 0);
    window->handleTouch(2, TouchPhase::Ended, {600, 100}, 0);
    // Screen (300, 200) becomes (768 - 200, 300) = (568, 300), and the move to (310, 220) becomes
    // (548, 310). The second finger leaves no entry, either when it goes down or when it lifts.
    EXPECT_EQ(target.log, (std::vector<std::string>{"tap@568,300", "grab@548,310", "throw@548,310"}));

    // Portrait: one finger per player; the band across the net counts for nobody.
    target.log.clear();
    GameGlobals.landscapeView = 0;
    window->handleTouch(3, TouchPhase::Began, {100, 300}, 0); // view y 100: the far player
    window->handleTouch(4, TouchPhase::Began, {500, 300}, 0); // view y 500: the band
    window->handleTouch(5, TouchPhase::Began, {900, 400}, 0); // view y 900: the near player
    window->handleTouch(6, TouchPhase::Began, {50, 600}, 0);  // the far player's second finger
    window->handleTouch(5, TouchPhase::Moved, {950, 410}, 0);
    // Each event reports the current touch of both players, not just the finger that changed. The
    // far player's touch is therefore repeated when the finger in the band goes down, and again
    // with each later event. The sixth finger adds no position of its own, because its player
    // keeps the first one.
    EXPECT_EQ(target.log, (std::vector<std::string>{"begin1@468,100", "begin1@468,100", "begin1@468,100",
                                                    "begin0@368,900", "begin1@468,100", "begin0@368,900",
                                                    "moved1@468,100", "moved0@358,950"}));
    gametest::resetGlobals();
}

} // namespace
