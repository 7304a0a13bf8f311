/*
 * Checks how the ball answers contact reports and how a paddle turns a hit into velocity, aim and
 * delayed spin. Tests place the bodies, pass a contact to the ball's collisionHandler or run
 * enterFrame, then read the result from the ball, the paddle, the referee's bounce code or the
 * harness's call log. Time is the global GameGlobals.tickCount, which tests move by hand to land
 * inside or outside the contact windows. The referee keeps a bounce code until its own enterFrame,
 * so tests run that between two contacts they want to tell apart.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "MatchHarness.h"
#include "game/MatchTuning.h"

using namespace game;
using gametest::MatchHarness;

namespace {

class BallTest : public testing::Test {
protected:
    MatchHarness match;
};

TEST_F(BallTest, ASecondReportFromTheSameBodyWithinFourTicksDoesNothing) {
    Ball& ball = match.ball();
    match.referee().setState(10);
    GameGlobals.tickCount = 100;
    ball.collisionHandler(MatchHarness::contact(TableFrontName));
    EXPECT_EQ(match.referee().getBallBounce(), BallManager::FrontTable);
    match.referee().enterFrame(); // clears the frame's code

    // Spin is set and the log cleared only after the first contact, so any change seen below must
    // come from the second report.
    ball.applyTopSpin(8);
    match.calls.clear();
    GameGlobals.tickCount = 104;
    ball.collisionHandler(MatchHarness::contact(TableFrontName));
    EXPECT_EQ(match.referee().getBallBounce(), BallManager::NoContact);
    EXPECT_TRUE(match.calls.empty());
    EXPECT_FLOAT_EQ(ball.getTopSpin(), 8);

    // Five ticks after the accepted contact at 100, but only one after the ignored one at 104: an
    // ignored report must not restart the window.
    GameGlobals.tickCount = 105;
    ball.collisionHandler(MatchHarness::contact(TableFrontName));
    EXPECT_EQ(match.referee().getBallBounce(), BallManager::FrontTable);
    EXPECT_FLOAT_EQ(ball.getTopSpin(), 2); // every accepted contact takes three quarters of the spin
}

TEST_F(BallTest, TwoTableBouncesFiveTicksApartSoundOnceButBothReachTheReferee) {
    Ball& ball = match.ball();
    GameGlobals.tickCount = 200;
    ball.collisionHandler(MatchHarness::contact(TableFrontName));
    match.referee().enterFrame();
    GameGlobals.tickCount = 205;
    ball.collisionHandler(MatchHarness::contact(TableBackName));
    EXPECT_EQ(match.referee().getBallBounce(), BallManager::BackTable);
    // Five ticks are enough for the second bounce to count with the referee, but not for a second
    // sound.
    EXPECT_EQ(match.count("sound:ballBounce"), 1);
}

TEST_F(BallTest, APaddlesOwnReportRightAfterItsContactIsAbsorbed) {
    Ball& ball = match.ball();
    match.referee().setState(8);
    GameGlobals.tickCount = 300;
    ball.collisionHandler(MatchHarness::contact(NearPaddleName));
    match.referee().enterFrame();
    // The tick is still 300 and the referee's code has just been cleared, so NoContact shows that
    // this report never reached it.
    ball.collisionHandler(Contact::single(NearPaddleName));
    EXPECT_EQ(match.referee().getBallBounce(), BallManager::NoContact);
    // Adds up both paddle sounds, so the check holds whichever one the hit plays.
    EXPECT_EQ(match.count("sound:paddle") + match.count("sound:paddleHard"), 1);
}

TEST_F(BallTest, ANetTouchSoundsAndShakesTheNet) {
    GameGlobals.tickCount = 50;
    match.ball().collisionHandler(MatchHarness::contact("Net front"));
    EXPECT_TRUE(match.called("sound:net"));
    EXPECT_TRUE(match.called("animateNetOn"));
    EXPECT_EQ(match.referee().getBallBounce(), BallManager::NetContact);
}

TEST_F(BallTest, APaddleHitSoundsTheSameWhateverItsPower) {
    // Includes powers below and far above the small ones. Comparing the whole log also rules out
    // any additional call.
    for (int power : {0, 1, 2, 3, -1, 1000}) {
        SCOPED_TRACE(power);
        match.calls.clear();
        match.ball().playPaddleHitAudio(power);
        EXPECT_EQ(match.calls, (gametest::CallLog{"sound:paddle"}));
    }
}

TEST_F(BallTest, ABallOutOfPlayStaysStillUnderGravity) {
    Ball& ball = match.ball();
    ball.setActive(true);
    ball.setInPlay(false);
    ball.getRigidBody().getLinearVelocity() = Vector(10, 20, 30);
    ball.enterFrame();
    EXPECT_TRUE(ball.getRigidBody().getLinearVelocity().isZero());
    // An empty optional means no force was requested, so gravity was not applied either.
    EXPECT_FALSE(ball.getRigidBody().getForce().has_value());
}

TEST_F(BallTest, SideSpinPushesAlongTheLineOfFlightNotAcrossIt) {
    // rotateZ turns by twice its angle, so the "sideways" force points back along the flight.
    Ball& ball = match.ball();
    ball.setActive(true);
    ball.setInPlay(true);
    ball.setPosition(Vector(0, 10, 40));
    ball.enterFrame(); // remembers the position
    // Drops the force left by the first frame, so the one read below can only come from the
    // second.
    ball.getRigidBody().setForce(std::nullopt);
    // Moving 2 up in y since the remembered position makes the flight line (0, 1, 0). A true
    // sideways push would show in x, yet the expected force is all in y. Its z is left unchecked.
    ball.setPosition(Vector(0, 12, 40));
    ball.applySideSpin(5);
    ball.applyTopSpin(0);
    ball.enterFrame();
    const Vector force = *ball.getRigidBody().getForce();
    EXPECT_NEAR(force.x, 0, 1e-3);
    EXPECT_NEAR(force.y, -5 * BallSideSpinMultiplier / 10, 1e-3);
}

TEST_F(BallTest, ABackspinBounceOfARallyBallChecksAndLifts) {
    Ball& ball = match.ball();
    match.referee().setState(11);
    ball.applyTopSpin(-0.5f);
    ball.getRigidBody().getLinearVelocity() = Vector(50, 40, 30);
    GameGlobals.tickCount = 400;
    ball.collisionHandler(MatchHarness::contact(TableBackName));
    const Vector& v = ball.getRigidBody().getLinearVelocity();
    EXPECT_FLOAT_EQ(v.x, 35); // clamped
    // Works out at 40 * 0.55 = 22, so the ball slows along the table, while z grows from 30 to
    // 31.8.
    EXPECT_FLOAT_EQ(v.y, 40 * (1 - 0.75f * 0.6f));
    EXPECT_FLOAT_EQ(v.z, 30 * (1 + 0.1f * 0.6f));
}

// Paddle hits go through the ball's contact handler, as the world's report does.
class PaddleTest : public testing::Test {
protected:
    PaddleTest() {
        GameGlobals.tickCount = 1000;
        Ball& ball = match.ball();
        ball.setActive(true);
        ball.setInPlay(true);
    }
    // Places the near paddle with the given movement over its last two frames.
    void placeNear(const Vector& at, const Vector& twoFramesAgo) {
        // Two frames at the old spot fill the paddle's movement history, with the target set to
        // the same place so it does not drift. The final jump is written directly, without a
        // frame, so the hit sees at minus twoFramesAgo as the swing. Equal arguments mean no
        // swing.
        Paddle& p = match.paddle(0);
        p.setDesiredPosition(twoFramesAgo);
        p.getPosition() = twoFramesAgo;
        p.enterFrame();
        p.enterFrame();
        p.getPosition() = at;
    }

    MatchHarness match;
};

TEST_F(PaddleTest, APaddleWithoutATargetStaysAsItIs) {
    Paddle& p = match.paddle(1);
    // A zero vector as the desired position means no target; enterFrame must then leave both
    // position and velocity alone.
    p.setDesiredPosition(Vector());
    p.getPosition() = Vector(3, -40, 30);
    p.getRigidBody().getLinearVelocity() = Vector(1, 2, 3);
    p.enterFrame();
    EXPECT_FLOAT_EQ(p.getPosition().y, -40);
    EXPECT_FLOAT_EQ(p.getRigidBody().getLinearVelocity().z, 3);
}

TEST_F(PaddleTest, AHitAfterThePointIsWonChangesNothing) {
    BallManager& referee = match.referee();
    // Award a point so the referee reports it as won.
    referee.setState(14);
    referee.enterFrame();
    ASSERT_TRUE(referee.hasPointBeenWon());
    Paddle& p = match.paddle(0);
    // Read after the point is won and before the contact, so the comparison isolates what the hit
    // itself would change.
    const int hitTimer = p.getHitTimer();
    match.ball().getRigidBody().getLinearVelocity() = Vector(1, 2, 3);
    match.ball().collisionHandler(MatchHarness::contact(NearPaddleName));
    EXPECT_EQ(p.getHitTimer(), hitTimer);
    EXPECT_FALSE(p.getHitBallFlag());
    EXPECT_FLOAT_EQ(match.ball().getRigidBody().getLinearVelocity().y, 2);
}

TEST_F(PaddleTest, AServeWithoutASwingUsesTheFirstServeVectorAndBasePower) {
    match.referee().setState(2);
    placeNear(Vector(0, 50, 33), Vector(0, 50, 33));
    match.ball().setPosition(Vector(0, 45, 36));
    match.ball().collisionHandler(MatchHarness::contact(NearPaddleName));
    // At difficulty 0 this is 60, giving a y velocity of -54 and a z velocity of -57. Negative y
    // leads away from the near paddle, which stands at y 50.
    const float scale = 600 * (1 - 0.1f * GameGlobals.difficulty) / 10; // base power, difficulty, ball mass
    const Vector& v = match.ball().getRigidBody().getLinearVelocity();
    EXPECT_NEAR(v.y, -0.9f * scale, 1e-3);
    EXPECT_NEAR(v.z, (0.3f - 1.25f) * scale, 1e-3);
    EXPECT_EQ(match.referee().getBallBounce(), BallManager::NearPaddle);
    // The hit itself switches contact off, with no frame in between.
    EXPECT_FALSE(match.paddle(0).getCollisionsEnabled());
}

TEST_F(PaddleTest, AimNearASideEdgePointsOnlyBackOverTheTable) {
    match.referee().setState(8);
    for (float ballX : {24.5f, -24.5f, 0.0f}) {
        for (float swingX : {-30.0f, 30.0f}) {
            SCOPED_TRACE(testing::Message() << "ball x " << ballX << " swing " << swingX);
            // Each hit disables the paddle's contact and opens a window in which reports are
            // ignored, so both must be undone before the next case.
            GameGlobals.tickCount += 100;
            match.paddle(0).enableCollisionsWithBall();
            placeNear(Vector(ballX + swingX, 50, 33), Vector(ballX, 50, 33));
            match.ball().setPosition(Vector(ballX, 48, 34));
            match.ball().collisionHandler(MatchHarness::contact(NearPaddleName));
            const float push = match.paddle(0).getHitPush();
            EXPECT_LE(std::fabs(push), PaddleSideHitMultiplier + 1e-5f);
            // At the right edge the push may hardly be positive, at the left edge hardly negative,
            // whichever way the paddle swings. In the middle only the overall limit applies.
            if (ballX > 20) {
                EXPECT_LE(push, 0.01f);
            }
            if (ballX < -20) {
                EXPECT_GE(push, -0.01f);
            }
        }
    }
}

TEST_F(PaddleTest, AReturnHeldLowAndDeepUsesTheLastTableEntryOfAHumanPaddle) {
    match.referee().setState(8);
    placeNear(Vector(0, 60, 26), Vector(0, 60, 26)); // at table height, 60 inches back, no swing
    match.ball().setPosition(Vector(0, 50, 27));
    match.ball().getRigidBody().getLinearVelocity().zero();
    match.ball().collisionHandler(MatchHarness::contact(NearPaddleName));
    // Entry 5 of the human's 5.5 limit: tilt 0.25, base power 360, position multiplier 8; the
    // player's level (design 2's seed, 6) is above 3, so q is 1 less the difficulty's tenth.
    const float speed = 360 + 8 * 50;
    const float q = 1 - 0.1f * GameGlobals.difficulty;
    const Vector& v = match.ball().getRigidBody().getLinearVelocity();
    EXPECT_NEAR(v.y, -0.9f * speed * q / 10, 1e-2);
    EXPECT_NEAR(v.z, (0.3f + 0.25f) * speed * q / 10, 1e-2);
}

TEST_F(PaddleTest, SpinsReachTheBallSevenFramesAfterAHumanHitAndOneAfterTheComputers) {
    struct Case {
        int paddle;
        int frames;
    };
    match.referee().setState(8);
    for (const Case& c : {Case{0, 7}, Case{1, 1}}) {
        SCOPED_TRACE(c.paddle);
        GameGlobals.tickCount += 100;
        Paddle& p = match.paddle(c.paddle);
        p.enableCollisionsWithBall();
        // Holding the paddle on its own position for two frames leaves no movement in its history,
        // so the shift of 2 in x is the whole swing.
        p.setDesiredPosition(p.getPosition());
        p.enterFrame();
        p.enterFrame();
        p.getPosition().x -= 2; // a sideways wipe makes side spin
        match.ball().setPosition(Vector(0, c.paddle == 0 ? 48 : -48, 34));
        match.ball().collisionHandler(MatchHarness::contact(p.getName()));
        // Clears any spin present right after the contact, so the loop times only the delayed spin
        // set by the paddle's enterFrame.
        match.ball().applySideSpin(0);
        match.ball().applyTopSpin(0);
        int frames = 0;
        // The limit of 20 frames turns a spin that never arrives into a failed comparison instead
        // of an endless loop.
        while (match.ball().getSideSpin() == 0 && frames < 20) {
            ++GameGlobals.tickCount;
            p.enterFrame();
            ++frames;
        }
        EXPECT_EQ(frames, c.frames);
    }
}

TEST_F(PaddleTest, ContactWithTheBallStaysOffFor30TicksAfterAHit) {
    match.referee().setState(8);
    Paddle& p = match.paddle(0);
    placeNear(Vector(0, 50, 33), Vector(0, 52, 33));
    match.ball().setPosition(Vector(0, 48, 34));
    match.ball().collisionHandler(MatchHarness::contact(NearPaddleName));
    const int hitAt = GameGlobals.tickCount;
    p.setDesiredPosition(Vector(0, 55, 33));
    // With the hit at tick 1000, contact must be off at each tick from 1001 to 1030 and back on at
    // 1031. The tick is set before enterFrame because that call is what turns contact on again.
    for (int t = hitAt + 1; t <= hitAt + 30; ++t) {
        GameGlobals.tickCount = t;
        p.enterFrame();
        ASSERT_FALSE(p.getCollisionsEnabled()) << "tick " << t;
    }
    GameGlobals.tickCount = hitAt + 31;
    p.enterFrame();
    EXPECT_TRUE(p.getCollisionsEnabled());
}

} // namespace
