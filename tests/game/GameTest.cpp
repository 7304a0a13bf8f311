/*
 * Plays matches through MatchHarness and checks how the match object wires its handlers, advances
 * play and rings, and sets up paddles and controllers for each mode. Some tests run frames; the
 * ring tests call advanceRings directly after setting GameGlobals.tickCount, so no real time has
 * to pass. Paddle and opponent choices are made before start(), and the attributes are read after
 * it. The stored paddle levels live in user defaults shared by the tests, so the upgrade tests
 * share a fixture that removes them.
 */
#include <gtest/gtest.h>

#include <typeinfo>

#include "MatchHarness.h"
#include "game/MatchTuning.h"
#include "game/OpponentRoster.h"
#include "game/Ring.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"

using namespace game;
using gametest::MatchHarness;

namespace {

// Tests the dynamic type, so a subclass of T also passes; an empty pointer gives false rather than
// crashing.
template <typename T> bool is(const std::shared_ptr<FrameHandler>& h) {
    return dynamic_cast<T*>(h.get()) != nullptr;
}

TEST(GameTest, FrameEventsReachTheMatchObjectsInTheirOrder) {
    MatchHarness match;
    Game& game = match.game();
    const auto& enter = game.getHandlers(FrameHandler::EnterFrame);
    // An assertion, not an expectation: the indexed reads below would run past the end of a
    // shorter list.
    ASSERT_EQ(enter.size(), 7u);
    EXPECT_TRUE(is<Gui>(enter[0]));
    EXPECT_TRUE(is<Ball>(enter[1]));
    EXPECT_TRUE(is<BallManager>(enter[2]));
    // Compared by address, because both sides have the same kinds of handler: this pins each
    // controller directly ahead of its own paddle, player 0 before player 1.
    EXPECT_EQ(enter[3].get(), game.getController(0));
    EXPECT_EQ(enter[4].get(), game.getPaddle(0));
    EXPECT_EQ(enter[5].get(), game.getController(1));
    EXPECT_EQ(enter[6].get(), game.getPaddle(1));
    const auto& exit = game.getHandlers(FrameHandler::ExitFrame);
    ASSERT_EQ(exit.size(), 1u);
    EXPECT_TRUE(is<CameraManager>(exit[0]));
    // The dispatcher reaches all of them through the match object alone.
    EXPECT_EQ(match.game().getHandlers(FrameHandler::StartMovie).size(), 3u);
}

TEST(GameTest, APausedFrameStepsNothingButTheCameras) {
    MatchHarness match;
    match.run(1.5); // through the opening phases into play
    ASSERT_EQ(match.game().getState(), Game::Playing);
    match.referee().setState(9); // a rally: the referee leaves the ball alone
    Ball& ball = match.ball();
    ball.setActive(true);
    ball.setInPlay(true);
    // Placed well above y 0 and falling, so a single physics step would change y and reveal a
    // frame that was not held.
    ball.setPosition(Vector(0, 20, 40));
    ball.getRigidBody().getLinearVelocity() = Vector(0, -30, 0);
    const int counter = match.game().getCounter();
    const int referee = match.referee().getState();
    match.core().pause();
    match.frame();
    EXPECT_EQ(match.game().getCounter(), counter);
    EXPECT_FLOAT_EQ(ball.getPosition().y, 20);
    EXPECT_EQ(match.referee().getState(), referee);
    // pause() toggles: this second call resumes play, and one frame is then enough for the ball to
    // drop below 20.
    match.core().pause();
    match.frame();
    EXPECT_LT(ball.getPosition().y, 20);
}

TEST(GameTest, ThePhysicsStopsOnceTheGameIsOver) {
    MatchHarness match;
    match.run(1.5);
    match.core().setPlayerScore(0, 11);
    match.frame(); // the messages note the end of the game
    match.frame(); // the match object follows
    EXPECT_EQ(match.game().getState(), Game::Finished);
    EXPECT_FALSE(match.core().getHavokActive());
    EXPECT_TRUE(match.called("stopMusic"));
}

TEST(GameTest, ArcadeKeepsAtMostThreeRingsNineInchesApart) {
    MatchHarness match(GameModeArcade);
    match.run(1.5);
    ASSERT_EQ(match.game().getState(), Game::Playing);
    Game& game = match.game();
    // Far more rounds than the three rings need, since a due round may add none; the surplus also
    // exercises the limit once the list is full.
    for (int round = 0; round < 40; ++round) {
        GameGlobals.tickCount = game.getRingTime() + 1; // a ring is due
        // Copied before the call, because advanceRings overwrites the ring time it is compared
        // with.
        const int due = game.getRingTime();
        game.advanceRings();
        EXPECT_GT(game.getRingTime(), due); // the timer is renewed even when no ring is made
        const auto& rings = game.getRings();
        ASSERT_LE(rings.size(), 3u);
        for (size_t i = 0; i < rings.size(); ++i) {
            const Vector& at = rings[i]->getLocation();
            EXPECT_FLOAT_EQ(at.y, 0);
            EXPECT_GE(at.z, 38.5f);
            EXPECT_LE(at.z, 45.5f);
            // Starting at i + 1 visits each pair once and never measures a ring against itself.
            for (size_t j = i + 1; j < rings.size(); ++j) {
                // A copy, since subtract changes its object in place. With y at 0 and z spanning
                // at most 7, rings 9 apart must differ in x by at least about 5.7 (the root of 81
                // - 49).
                Vector d = rings[j]->getLocation();
                d.subtract(at);
                EXPECT_GE(d.magnitude(), 9.0f);
            }
        }
    }
    EXPECT_EQ(game.getRings().size(), 3u);
}

TEST(GameTest, AHitRingLeavesTheMatch80FramesLater) {
    MatchHarness match(GameModeArcade);
    Game& game = match.game();
    GameGlobals.tickCount = 10;
    game.advanceRings(); // the first ring of the match appears, and the next is minutes away
    auto ring = std::make_shared<Ring>(1, Vector(0, 0, 40));
    game.addRing(ring);
    // Looks for this very ring by pointer and reads the list afresh on each call, so it stays
    // valid as advanceRings changes it.
    const auto present = [&] {
        return std::find(game.getRings().begin(), game.getRings().end(), ring) != game.getRings().end();
    };
    ASSERT_TRUE(ring->checkCollision(Vector(0, 3, 40)));
    // Calls 1 to 79 must keep the ring; the call after the loop is the 80th and removes it.
    for (int frame = 1; frame < 80; ++frame) {
        game.advanceRings();
        ASSERT_TRUE(present()) << frame;
    }
    game.advanceRings();
    EXPECT_FALSE(present());
    EXPECT_EQ(game.getRings().size(), 1u); // the ring nobody hit stays
}

TEST(GameTest, HeadToHeadPaddlesUseDesignZeroWhateverWasChosen) {
    MatchHarness match(GameModeHeadToHead);
    // Both choices differ from the expected 1.0 and 1.0, so a paddle that still followed its
    // chosen design would fail.
    match.core().setPaddleIndex(8);    // power 0, spin 2
    match.core().setOpponentIndex(16); // plays design 8 too
    match.start();
    for (int i = 0; i < 2; ++i) {
        EXPECT_FLOAT_EQ(match.paddle(i).getPowerAttribute(), 1.0f);
        EXPECT_FLOAT_EQ(match.paddle(i).getSpinAttribute(), 1.0f);
    }
    EXPECT_EQ(match.paddle(1).getWhoIsControlling(), 0);
    EXPECT_EQ(match.game().getController(1)->getControllerState(), 1);
    EXPECT_EQ(match.human(0).getPaddleRect(), &HeadToHeadTouchArea0);
}

TEST(GameTest, TheComputerTakesItsCharacterFromItsRosterRow) {
    MatchHarness match(GameModeCareer, 36);
    const OpponentRow& row = OpponentRoster[36];
    EXPECT_EQ(match.cpu().getName(), row.name);
    EXPECT_FLOAT_EQ(match.cpu().getSpeed(), row.speed);
    EXPECT_EQ(match.cpu().getHitDirection(), (std::array<int, 3>{45, 90, 100}));
    EXPECT_FLOAT_EQ(match.paddle(1).getPowerAttribute(), PaddleBasePower[static_cast<size_t>(row.paddle)]);
    EXPECT_FLOAT_EQ(match.paddle(1).getSpinAttribute(), PaddleBaseSpin[static_cast<size_t>(row.paddle)]);
    // The roster holds a percentage: an aggressiveness of 50 would give a push reduction of 0.5.
    EXPECT_FLOAT_EQ(match.paddle(1).getPushReduction(), row.aggressiveness * 0.01f);
    EXPECT_EQ(match.paddle(1).getWhoIsControlling(), 1);
}

class PaddleUpgradeTest : public testing::Test {
protected:
    // Runs after a failed assertion too, so levels stored by one test can't reach the next, which
    // may expect none.
    ~PaddleUpgradeTest() override {
        auto& defaults = plat::UserDefaults::standardUserDefaults();
        defaults.removeObjectForKey("PaddlePower_4");
        defaults.removeObjectForKey("PaddleSpin_4");
    }
};

TEST_F(PaddleUpgradeTest, ThePlayersPaddleTakesItsUpgradeLevels) {
    auto& defaults = plat::UserDefaults::standardUserDefaults();
    // The key ends in the paddle index chosen below. Each level is worth 0.2: 7 gives power 1.4
    // and 3 gives spin 0.6, replacing the design's 0.8 and 1.2.
    defaults.setInteger("PaddlePower_4", 7);
    defaults.setInteger("PaddleSpin_4", 3);
    MatchHarness match;
    match.core().setPaddleIndex(4);
    match.start();
    EXPECT_FLOAT_EQ(match.paddle(0).getPowerAttribute(), 1.4f);
    EXPECT_FLOAT_EQ(match.paddle(0).getSpinAttribute(), 0.6f);
}

TEST_F(PaddleUpgradeTest, WithoutStoredLevelsThePaddleKeepsItsDesignsAttributes) {
    MatchHarness match;
    match.core().setPaddleIndex(4); // design 4: power 0.8, spin 1.2
    match.start();
    EXPECT_NEAR(match.paddle(0).getPowerAttribute(), 0.8f, 1e-6);
    EXPECT_NEAR(match.paddle(0).getSpinAttribute(), 1.2f, 1e-6);
}

TEST_F(PaddleUpgradeTest, ABadStoredLevelIsLoggedAndNeverTrusted) {
    auto& defaults = plat::UserDefaults::standardUserDefaults();
    // The two bad values end differently: a negative level counts as 0, giving power 0, while a
    // value that is no number leaves the design's spin of 1.2.
    defaults.setUnsigned("PaddlePower_4", 4294967295u); // -1 as the store keeps it
    defaults.setObject("PaddleSpin_4", plat::Value::array({1, 2}));
    // Must exist before start(), where the stored levels are read and the messages appear.
    plat::LogCapture log;
    MatchHarness match;
    match.core().setPaddleIndex(4);
    match.start();
    EXPECT_FLOAT_EQ(match.paddle(0).getPowerAttribute(), 0);
    EXPECT_NEAR(match.paddle(0).getSpinAttribute(), 1.2f, 1e-6);
    EXPECT_TRUE(log.contains("PaddlePower_4"));
    EXPECT_TRUE(log.contains("PaddleSpin_4"));
}

} // namespace
