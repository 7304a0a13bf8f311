/*
 * Checks camera switching and the life of arcade rings against a match harness that provides the
 * game, its core and its camera. Each ring is built directly, struck with checkCollision or
 * stepped with runAnimation, and its layers are then read back through getFrame, where -1 stands
 * for no image. A hit changes what later steps show, so the order of strikes and steps within a
 * test matters.
 */
#include <gtest/gtest.h>

#include "MatchHarness.h"
#include "game/Ring.h"

using namespace game;
using gametest::MatchHarness;

namespace {

TEST(CameraManagerTest, ActivatingAnyCameraLeavesTheFirstOne) {
    MatchHarness match;
    CameraManager& cameras = *match.game().getCameraManager();
    for (int type : {0, 5, 8, -1})
        cameras.activateCamera(type);
    EXPECT_EQ(cameras.getActiveCameraName(), 0);
    EXPECT_EQ(cameras.getActiveCamera(), &match.camera());
}

TEST(CameraManagerTest, WithoutAScreenCentreTheCameraMapsNothing) {
    MatchHarness match;
    match.core().setScreenCenterX(0, 0);
    // Both start at 7, a value that the refused mapping must leave standing in x.
    float x = 7, y = 7;
    EXPECT_FALSE(match.camera().screenTo(500, 500, x, y));
    EXPECT_FLOAT_EQ(x, 7);
}

class RingTest : public testing::Test {
protected:
    MatchHarness match{GameModeArcade};
};

TEST_F(RingTest, ARingCountsOnlyItsFirstHit) {
    Ring ring(0, Vector(0, 0, 40));
    EXPECT_TRUE(ring.checkCollision(Vector(1, 0, 41)));
    EXPECT_FALSE(ring.checkCollision(Vector(1, 0, 41)));
    EXPECT_FALSE(ring.isActive());
}

TEST_F(RingTest, TheBallsDepthDoesNotMatterOnlyItsDistanceAcross) {
    struct Case {
        int type;
        bool hit;
    };
    // The ball passes 3 units to the side of the centre: inside the hit distance of types 0 and 1,
    // outside that of type 2.
    for (const Case& c : {Case{0, true}, Case{1, true}, Case{2, false}}) {
        for (float depth : {-30.0f, 0.0f, 12.0f}) {
            SCOPED_TRACE(testing::Message() << "type " << c.type << " depth " << depth);
            Ring ring(c.type, Vector(5, 0, 40));
            EXPECT_EQ(ring.checkCollision(Vector(8, depth, 40)), c.hit);
        }
    }
}

TEST_F(RingTest, AnUnhitRingGlowsInCyclesOf26FramesHalfOfThemDark) {
    Ring ring(2, Vector(0, 0, 40));
    std::vector<int> frames;
    for (int i = 0; i < 52; ++i) {
        ASSERT_TRUE(ring.runAnimation());
        frames.push_back(ring.getFrame(1));
    }
    EXPECT_EQ(std::vector<int>(frames.begin(), frames.begin() + 26),
              std::vector<int>(frames.begin() + 26, frames.end()));
    // Twelve of the 26 frames give -1 on layer 1, so the other fourteen show an image.
    EXPECT_EQ(std::count(frames.begin(), frames.begin() + 26, -1), 12);
    EXPECT_EQ(ring.getFrame(0), 24);
    EXPECT_EQ(ring.getFrame(2), -1);
}

TEST_F(RingTest, AHitRingAnimatesItsScoreRisingAndThenLeaves) {
    Ring ring(1, Vector(0, 0, 40));
    const float y = ring.getY(2);
    ASSERT_TRUE(ring.checkCollision(Vector(0, 0, 40)));
    struct Step {
        int frame; // animation frame after this many runs
        int layer0, layer1, layer2;
        float rise;
    };
    // clang-format off
    const Step steps[] = {
        {0, 14, 48, 36, 0}, {5, 15, 49, 36, 4}, {19, 17, 51, 36, 12}, {20, 18, -1, 36, 16},
        {30, -1, -1, 36, 16}, {50, -1, -1, 36, 16}, {79, -1, -1, 41, 16},
    };
    // clang-format on
    int frame = 0;
    for (const Step& s : steps) {
        // The frame count carries over from row to row, so the rows must stay in rising order. 79
        // runs succeed and the 80th returns false.
        while (frame < s.frame) {
            ASSERT_TRUE(ring.runAnimation());
            ++frame;
        }
        SCOPED_TRACE(frame);
        EXPECT_EQ(ring.getFrame(0), s.layer0);
        EXPECT_EQ(ring.getFrame(1), s.layer1);
        EXPECT_EQ(ring.getFrame(2), s.layer2);
        EXPECT_FLOAT_EQ(y - ring.getY(2), s.rise);
    }
    EXPECT_FALSE(ring.runAnimation()); // frame 80: gone
}

} // namespace
