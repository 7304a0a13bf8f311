#include <gtest/gtest.h>

#include <cmath>

#include "MatchHarness.h"
#include "game/MatchTuning.h"
#include "game/OpponentRoster.h"
#include "platform/Random.h"

using namespace game;
using gametest::MatchHarness;

namespace {

// Where the landscape camera's ray through screen row `sy` of the centre column meets the
// plane z = 27, worked out from the camera's pitch: it stands at (0, 129.8, 66) looking at
// (0, 0, 20), and each screen point below the centre tilts the ray further down.
double expectedPlaneY(int sy) {
    const double fov = 33 * 0.017477367;
    const double pitch = std::atan2(46.0, 129.8) + (sy - 384) * fov / (LandscapeProjectionScaleY * 2 * 384);
    return 129.8 - (66 - 27) / std::tan(pitch);
}

class HumanControllerTest : public testing::Test {
protected:
    // Holds the finger at (x, y) long enough for the rate limit to catch up.
    void holdTouch(int x, int y, int frames = 40) {
        match.core().setMouseWho(0, x, y);
        for (int i = 0; i < frames; ++i)
            match.human(0).enterFrame();
    }

    MatchHarness match;
};

TEST_F(HumanControllerTest, TheScreenCentreMapsToWhereTheViewMeetsTheTablePlane) {
    float x = 1, y = 1;
    ASSERT_TRUE(match.camera().screenTo(512, 384, x, y));
    EXPECT_NEAR(x, 0, 1e-3);
    EXPECT_NEAR(y, expectedPlaneY(384), 1e-2);
    EXPECT_NEAR(y, 129.8 - 39 * 129.8 / 46, 1e-2);
}

TEST_F(HumanControllerTest, AFingerPlacesThePaddleThroughTheCameraRay) {
    for (int sy : {420, 592, 700}) {
        SCOPED_TRACE(sy);
        holdTouch(512, sy);
        const Vector& target = match.paddle(0).getDesiredPosition();
        EXPECT_NEAR(target.x, 0, 1e-3);
        // The landscape view puts the paddle 10 inches behind the mapped point.
        EXPECT_NEAR(target.y, expectedPlaneY(sy) + 10, 2e-2);
    }
    // Left and right of the centre mirror each other; the camera looks down the table, so the
    // screen's left is the world's +x.
    holdTouch(312, 600);
    const Vector left = match.paddle(0).getDesiredPosition();
    holdTouch(712, 600);
    const Vector right = match.paddle(0).getDesiredPosition();
    EXPECT_GT(left.x, 10);
    EXPECT_NEAR(left.x, -right.x, 1e-3);
    EXPECT_NEAR(left.y, right.y, 1e-3);
}

TEST_F(HumanControllerTest, TheFingerIsRateLimitedAndHeldInsideItsArea) {
    holdTouch(512, 592);
    match.core().setMouseWho(0, 1000, 760);
    match.human(0).enterFrame();
    EXPECT_EQ(match.human(0).getLastLoc(), (std::array<int, 2>{537, 612}));

    // Waiting to serve, the finger moves only 6 points a frame along the table.
    match.referee().setState(2);
    match.human(0).enterFrame();
    EXPECT_EQ(match.human(0).getLastLoc(), (std::array<int, 2>{562, 618}));

    match.core().setMouseWho(0, 500, 0); // above the player's area
    holdTouch(500, 0, 200);
    EXPECT_EQ(match.human(0).getLastLoc()[1], static_cast<int>(SinglePlayerTouchArea[1]));
}

TEST_F(HumanControllerTest, TiltFollowsTheFingerUpTo100Degrees) {
    struct Case {
        int x;
        float tilt;
    };
    for (const Case& c : {Case{512, 0}, Case{552, -40}, Case{1024, -100}, Case{0, 100}}) {
        SCOPED_TRACE(c.x);
        holdTouch(c.x, 600, 1);
        EXPECT_FLOAT_EQ(match.paddle(0).getDesiredOrientation().y, c.tilt);
        EXPECT_FLOAT_EQ(match.paddle(0).getDesiredOrientation().x, 90);
    }
}

TEST_F(HumanControllerTest, ThePaddleRisesAtMostFiveInchesAFrame) {
    match.ball().setPosition(Vector(0, 50, 60)); // a high ball asks for the top height of 15
    match.paddle(0).getPosition() = Vector(0, 50, 30);
    float heights[4];
    for (float& h : heights) {
        holdTouch(512, 600, 1);
        h = match.human(0).getLastHeight();
    }
    EXPECT_FLOAT_EQ(heights[0], 5);
    EXPECT_FLOAT_EQ(heights[1], 10);
    EXPECT_FLOAT_EQ(heights[2], 15);
    EXPECT_FLOAT_EQ(heights[3], 15);
    EXPECT_NEAR(match.paddle(0).getDesiredPosition().z, 27 + 15, 1e-4);
}

TEST_F(HumanControllerTest, ThePaddleSinksAtMostFiveInchesAFrameAndStopsAtItsMinimum) {
    match.paddle(0).getPosition() = Vector(0, 50, 30);
    match.ball().setPosition(Vector(0, 50, 60));
    holdTouch(512, 600, 3); // up to the top height of 15
    ASSERT_FLOAT_EQ(match.human(0).getLastHeight(), 15);

    match.ball().setPosition(Vector(0, 50, 20)); // a low ball asks for 20 - 30, below the minimum 8
    float heights[3];
    for (float& h : heights) {
        holdTouch(512, 600, 1);
        h = match.human(0).getLastHeight();
    }
    EXPECT_FLOAT_EQ(heights[0], 10);
    EXPECT_FLOAT_EQ(heights[1], 8);
    EXPECT_FLOAT_EQ(heights[2], 8);
}

TEST_F(HumanControllerTest, TheFarHumanControllerIdlesWhileTheComputerHasThePaddle) {
    match.core().setMouseWho(1, 300, 200);
    const Vector before = match.paddle(1).getDesiredPosition();
    match.human(1).enterFrame();
    const Vector after = match.paddle(1).getDesiredPosition();
    EXPECT_FLOAT_EQ(after.x, before.x);
    EXPECT_FLOAT_EQ(after.y, before.y);
}

TEST(ControllerTest, ForwardsTheFrameOnlyToItsActiveObject) {
    struct Counter : ControllerObject {
        void enterFrame() override { ++frames; }
        void setActive(bool) override {}
        bool getActive() const override { return false; }
        void reset() override {}
        int frames = 0;
    };
    Controller controller(nullptr);
    auto first = std::make_shared<Counter>();
    auto second = std::make_shared<Counter>();
    controller.addControllerState(0, first);
    controller.addControllerState(1, second);
    controller.enterFrame(); // state -1
    controller.setControllerState(1);
    controller.enterFrame();
    controller.setControllerState(5); // no object there
    controller.enterFrame();
    EXPECT_EQ(first->frames, 0);
    EXPECT_EQ(second->frames, 1);
}

class CpuControllerTest : public testing::Test {
protected:
    CpuControllerTest() { GameGlobals.tickCount = 1000; } // past a match's first frames

    MatchHarness match;
};

TEST_F(CpuControllerTest, LateralSpeedComesFromTheRosterAndTheDifficulty) {
    struct Case {
        int row;
        float difficulty;
    };
    for (const Case& c : {Case{1, 0.25f}, Case{12, 0.25f}, Case{29, 0.25f}, Case{1, 0.5f}, Case{29, 0.5f}}) {
        SCOPED_TRACE(testing::Message() << "row " << c.row << " difficulty " << c.difficulty);
        GameGlobals.difficulty = c.difficulty;
        match.cpu().configure(OpponentRoster[static_cast<size_t>(c.row)]);
        match.referee().setState(9);
        match.cpu().ballHitMySide(true);
        match.paddle(1).getPosition() = Vector(0, -50, 30);
        match.ball().setPosition(Vector(30, -30, 30));
        match.cpu().enterFrame();
        const float step = OpponentRoster[static_cast<size_t>(c.row)].speed - 0.4f + (c.difficulty - 0.25f);
        // Half of a full step towards the ball: the tracking averages the two.
        EXPECT_NEAR(match.cpu().getDesiredX(), step / 2, 1e-5);
    }
}

TEST_F(CpuControllerTest, TheServeWaits60FramesThenWalksToARandomSpotAndAdvances) {
    match.referee().setState(3);
    match.ball().setActive(false);
    match.paddle(1).getPosition() = Vector(10, -60, 30);
    match.cpu().setDelayServe(60);
    const auto frame = [&] {
        match.cpu().enterFrame();
        match.paddle(1).enterFrame(); // waiting to serve, the paddle is put at its target
    };
    for (int i = 0; i < 59; ++i)
        frame();
    EXPECT_FLOAT_EQ(match.cpu().getServeX(), -1000);
    EXPECT_NEAR(match.paddle(1).getPosition().x, 0, 1e-4); // drifted back to the centre
    frame();
    const float spot = match.cpu().getServeX();
    EXPECT_GE(spot, -25);
    EXPECT_LT(spot, 25);
    int frames = 0;
    while (!match.cpu().getStartServe() && frames++ < 100)
        frame();
    ASSERT_TRUE(match.cpu().getStartServe());
    EXPECT_FLOAT_EQ(match.paddle(1).getPosition().x, spot);
    EXPECT_GT(match.paddle(1).getExtraHitPower(), 0);
    const float before = match.paddle(1).getPosition().y;
    frame();
    EXPECT_NEAR(match.paddle(1).getPosition().y - before, 3, 1e-4); // 3 inches towards the net
}

TEST_F(CpuControllerTest, DuringTheServiceBreakTheComputerStandsBack) {
    match.gui().initServiceBreak();
    for (int state : {9, 3, 2, 11}) { // whatever the rally is doing, serves included
        SCOPED_TRACE(state);
        match.referee().setState(state);
        match.cpu().ballHitMySide(state == 9);
        match.paddle(1).getPosition() = Vector(12, -30, 30);
        match.paddle(1).setDesiredPosition(Vector(12, -30, 30));
        match.cpu().enterFrame();
        const Vector& target = match.paddle(1).getDesiredPosition();
        EXPECT_FLOAT_EQ(target.x, 0);
        EXPECT_FLOAT_EQ(target.y, -65);
        EXPECT_FLOAT_EQ(target.z, 30);
    }
}

TEST_F(CpuControllerTest, AHumanControlledFarPaddleIsLeftAlone) {
    match.paddle(1).setWhoIsControlling(0);
    match.paddle(1).setDesiredPosition(Vector(1, -2, 3));
    match.referee().setState(9);
    match.cpu().enterFrame();
    EXPECT_FLOAT_EQ(match.paddle(1).getDesiredPosition().y, -2);
}

TEST_F(CpuControllerTest, AfterItsReturnTheComputerRollsItsShotOnce) {
    match.referee().setState(9);
    match.cpu().ballHitMySide(true);
    match.paddle(1).setExtraHitPower(0.5f);
    match.paddle(1).getPosition() = Vector(0, -50, 30);
    match.ball().setPosition(Vector(0, -48, 33));
    match.ball().collisionHandler(MatchHarness::contact(FarPaddleName));
    ASSERT_TRUE(match.paddle(1).getHitBallFlag());
    match.cpu().enterFrame();
    EXPECT_FALSE(match.cpu().getBallHitMySide());
    EXPECT_FLOAT_EQ(match.paddle(1).getExtraHitPower(), 0);
    const float topSpin = match.paddle(1).getExtraTopSpin();
    EXPECT_TRUE(topSpin == 0 || topSpin == 1); // the slice chance is never set, so no backspin
    const float push = match.paddle(1).getExtraPush() / PaddleSideHitMultiplier;
    EXPECT_TRUE(std::fabs(push + 1) < 1e-5 || std::fabs(push) < 1e-5 || std::fabs(push - 1) < 1e-5) << push;
}

TEST_F(CpuControllerTest, EveryAimRollLandsInABucketSoThePushIsAlwaysSet) {
    // The roster's aim chances add up to 100, and the top roll counts as 99: no roll falls
    // past the last bucket and leaves the previous push in place.
    constexpr float kStale = 0.123f;
    const float shm = PaddleSideHitMultiplier;
    plat::Random::seed(7);
    int seen[3] = {0, 0, 0};
    for (int hit = 0; hit < 300; ++hit) {
        SCOPED_TRACE(hit);
        GameGlobals.tickCount += 100;
        match.referee().setState(9);
        match.cpu().ballHitMySide(true);
        match.paddle(1).enableCollisionsWithBall();
        match.paddle(1).setExtraPush(kStale);
        match.paddle(1).getPosition() = Vector(0, -50, 30);
        match.ball().setPosition(Vector(0, -48, 33));
        match.ball().collisionHandler(MatchHarness::contact(FarPaddleName));
        ASSERT_TRUE(match.paddle(1).getHitBallFlag());
        match.cpu().enterFrame();
        const float push = match.paddle(1).getExtraPush();
        ASSERT_NE(push, kStale);
        const int bucket = push < -shm / 2 ? 0 : push > shm / 2 ? 2 : 1;
        EXPECT_NEAR(push, (bucket - 1) * shm, 1e-6f);
        ++seen[bucket];
    }
    for (int count : seen)
        EXPECT_GT(count, 0);
}

} // namespace
