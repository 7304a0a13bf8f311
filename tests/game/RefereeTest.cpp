/*
 * Plays the referee's state machine frame by frame inside a match harness: a contact is handed to
 * the collision handler, the tick count moves on, and enterFrame judges it. step forces a state
 * and runs one frame; frameWith goes on from the state reached. Outside arcade, states 14 and 15
 * give the point to the near and the far player. The award comes one frame after the deciding
 * contact, so tests that read the score run an extra empty frame. The career and arcade fixtures
 * differ only in the mode.
 */
#include <gtest/gtest.h>

#include "MatchHarness.h"
#include "game/MatchTuning.h"

using namespace game;
using gametest::MatchHarness;

namespace {

constexpr int NEAR = BallManager::BackTable; // the near player's half
constexpr int FAR = BallManager::FrontTable; // the far player's half
constexpr int P0 = BallManager::NearPaddle;
constexpr int P1 = BallManager::FarPaddle;
constexpr int NET = BallManager::NetContact;
constexpr int UP = BallManager::UprightTable;

// The body that produces each contact code.
std::string_view bodyFor(int code) {
    // Code 7, used in the tables below, has no case of its own and ends up as the floor.
    switch (code) {
    case P0:
        return NearPaddleName;
    case P1:
        return FarPaddleName;
    case NET:
        return "Net front";
    case FAR:
        return TableFrontName;
    case NEAR:
        return TableBackName;
    case UP:
        return "Table surface up";
    default:
        return "Carpet floor";
    }
}

class RefereeTest : public testing::Test {
protected:
    explicit RefereeTest(unsigned mode = GameModeHeadToHead) : match(mode) {}

    // One referee frame in `state` with the contact `code` (0: none) gathered before it.
    void step(int state, int code, Vector ballAt = Vector(0, -20, 30)) {
        match.referee().setState(state);
        match.ball().setPosition(ballAt);
        frameWith(code);
    }
    // A fresh point: state 1 clears what the last one left (off-table flag, rally count), and
    // the jump in time lets a shown fault expire.
    void freshPoint() {
        GameGlobals.tickCount += 100;
        step(1, 0);
    }
    // The contact goes in before the tick and the frame, so this same frame judges it.
    void frameWith(int code) {
        if (code != 0)
            match.referee().collisionHandler(MatchHarness::contact(bodyFor(code)));
        ++GameGlobals.tickCount;
        match.referee().enterFrame();
    }

    MatchHarness match;
};

class RefereeCareerTest : public RefereeTest {
protected:
    RefereeCareerTest() : RefereeTest(GameModeCareer) {}
};

class RefereeArcadeTest : public RefereeTest {
protected:
    RefereeArcadeTest() : RefereeTest(GameModeArcade) {}
};

// A fair rally from a near serve runs through states 4, 6, 9, 11, 8, 10 and back to 9: near half,
// far half, far paddle, near half, near paddle, far half. Rows off that path show who loses: 14
// goes with the far player at fault, 15 with the near one. An atFault of -1 means the row doesn't
// check it.
TEST_F(RefereeTest, EachStateJudgesItsContactsAsTheTableSays) {
    struct Case {
        int state, code, next, fault, atFault;
        Vector ballAt = Vector(0, -20, 30);
    };
    // Beyond the far end, which turns the verdict on a volley around: in state 10 the far paddle
    // normally loses the point for hitting too early (14), but out here the near player has hit
    // long (15).
    const Vector pastTable(0, -50, 30);
    // clang-format off
    const Case cases[] = {
        {4, NEAR, 6, -1, -1}, {4, FAR, 15, 0, 0}, {4, NET, 15, 0, 0}, {4, P1, 15, 0, 0},
        {5, FAR, 7, -1, -1},  {5, NEAR, 14, 0, 1}, {5, NET, 14, 0, 1},
        {6, FAR, 9, -1, -1},  {6, NET, 12, -1, -1}, {6, P1, 14, 1, 1}, {6, NEAR, 15, 1, 0}, {6, 7, 15, 0, 0},
        {7, NEAR, 8, -1, -1}, {7, NET, 13, -1, -1}, {7, P0, 15, 1, 0}, {7, FAR, 14, 1, 1},
        {8, P0, 10, -1, -1},  {8, NEAR, 15, 3, 0},  {8, NET, 8, -1, -1},
        {9, P1, 11, -1, -1},  {9, FAR, 14, 3, 1},   {9, P0, 9, -1, -1},
        {10, FAR, 9, -1, -1}, {10, P0, 15, 1, 0},   {10, NEAR, 15, 2, 0}, {10, 7, 15, 0, 0},
        {10, P1, 14, 1, 1},   {10, P1, 15, 0, 0, pastTable},
        {11, NEAR, 8, -1, -1}, {11, P1, 14, 2, -1}, {11, FAR, 14, 2, -1},
        {11, P0, 15, 1, 0},   {11, P0, 14, 0, 1, Vector(0, 50, 30)},
        {12, 0, 12, -1, 0},   {12, NEAR, 15, -1, 0}, {13, 0, 13, -1, 1}, {13, FAR, 14, -1, 1},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "state " << c.state << " code " << c.code << " ball y " << c.ballAt.y);
        freshPoint();
        step(c.state, c.code, c.ballAt);
        EXPECT_EQ(match.referee().getState(), c.next);
        EXPECT_EQ(match.referee().getFault(), c.fault);
        if (c.atFault >= 0) {
            EXPECT_EQ(match.referee().getPlayerAtFault(), c.atFault);
        }
    }
}

TEST_F(RefereeTest, AServeIntoTheNetBeforeItsBounceLosesThePoint) {
    match.core().setPlayerScore(0, 3);
    match.core().setPlayerScore(1, 4);
    step(4, NET);
    frameWith(0); // state 15: the point is awarded
    EXPECT_EQ(match.core().getGameScore(1), 5);
    EXPECT_EQ(match.core().getGameScore(0), 3);
    EXPECT_EQ(match.referee().getFault(), BallManager::OffTable);
    EXPECT_TRUE(match.referee().hasPointBeenWon());
}

TEST_F(RefereeTest, AServeThatClipsTheNetAfterItsBounceIsALetAndIsReplayed) {
    GameGlobals.tickCount = 500;
    match.core().setPlayerScore(0, 2);
    match.core().setPlayerScore(1, 1);
    step(4, NEAR);
    frameWith(NET);
    EXPECT_EQ(match.referee().getState(), 12);
    frameWith(FAR);
    EXPECT_EQ(match.referee().getState(), 16);
    // True for a let as well, although neither score moves.
    EXPECT_TRUE(match.referee().hasPointBeenWon());
    const int letAt = GameGlobals.tickCount;
    // A let holds state 16 for 90 ticks: at letAt + 90 it is still there, and the frame at letAt +
    // 91 leaves it. frameWith raises the tick count, so the loop always ends.
    while (GameGlobals.tickCount <= letAt + 90) {
        EXPECT_EQ(match.referee().getState(), 16);
        frameWith(0);
    }
    frameWith(0); // state 1 sets up the serve again
    EXPECT_FALSE(match.referee().hasPointBeenWon());
    EXPECT_EQ(match.core().getGameScore(0), 2);
    EXPECT_EQ(match.core().getGameScore(1), 1);
}

TEST_F(RefereeTest, ADoubleBounceGivesThePointToTheOtherPlayer) {
    struct Case {
        int state, bounce, winner;
    };
    for (const Case& c : {Case{8, NEAR, 1}, Case{9, FAR, 0}, Case{10, NEAR, 1}}) {
        SCOPED_TRACE(testing::Message() << "state " << c.state);
        freshPoint();
        match.core().setPlayerScore(0, 0);
        match.core().setPlayerScore(1, 0);
        step(c.state, c.bounce);
        frameWith(0);
        EXPECT_EQ(match.core().getGameScore(c.winner), 1);
        EXPECT_EQ(match.core().getGameScore(1 - c.winner), 0);
    }
}

TEST_F(RefereeTest, AStateHeldForMoreThan300TicksCountsAsOffTheTable) {
    GameGlobals.tickCount = 100;
    step(9, 0);
    // This is 101, since step raises the tick from 100 before its frame. At tick 401 the state is
    // 300 ticks old and still in time; at 402 it is 301 old and the off-table flag goes up.
    const int entered = GameGlobals.tickCount;
    while (GameGlobals.tickCount < entered + 300)
        frameWith(0);
    EXPECT_FALSE(match.referee().getOfftable());
    frameWith(0);
    EXPECT_TRUE(match.referee().getOfftable());
    EXPECT_EQ(match.referee().getState(), 9);
    frameWith(0); // the next frame's rows see it
    EXPECT_EQ(match.referee().getState(), 14);
}

TEST_F(RefereeTest, TheServerDrawsBackToWakeTheBallAndItWaitsAtTheEndOfTheTable) {
    struct Case {
        float paddleY;
        bool wasActive, active;
    };
    // Waking and sleeping have different limits: a paddle at 50 wakes the ball, one at 44 puts it
    // to sleep, and at 47 the ball keeps the state it had, so it can't flicker around a single
    // limit. The ball follows the paddle's x but stays at y 45.
    for (const Case& c :
         {Case{50, false, true}, Case{47, true, true}, Case{47, false, false}, Case{44, true, false}}) {
        SCOPED_TRACE(testing::Message() << "paddle y " << c.paddleY);
        match.ball().setActive(c.wasActive);
        match.paddle(0).getPosition() = Vector(7, c.paddleY, 33);
        step(2, 0);
        EXPECT_EQ(match.ball().getActive(), c.active);
        EXPECT_FALSE(match.ball().getInPlay());
        EXPECT_FLOAT_EQ(match.ball().getPosition().x, 7);
        EXPECT_FLOAT_EQ(match.ball().getPosition().y, 45);
        EXPECT_EQ(match.referee().getState(), 2);
    }
}

TEST_F(RefereeTest, APaddleTouchBeyondTheNetMarksTheBallAsHavingCrossedIt) {
    step(4, 0);                    // a live ball
    step(9, P1, Vector(0, 5, 30)); // the far paddle reaches over to the near half
    EXPECT_TRUE(match.ball().getCrossedNet());
}

// In head-to-head the same contact sets fault 0, as the table above has it; here the point is lost
// just the same, but no fault is set.
TEST_F(RefereeCareerTest, OutsideHeadToHeadNoFaultIsEverShown) {
    step(4, FAR);
    EXPECT_EQ(match.referee().getState(), 15);
    EXPECT_EQ(match.referee().getFault(), BallManager::NoFault);
}

TEST_F(RefereeCareerTest, TheComputerIsToldWhereTheBallBouncesAndWhenToServe) {
    match.referee().collisionHandler(MatchHarness::contact(TableFrontName));
    EXPECT_TRUE(match.cpu().getBallHitMySide());
    match.referee().collisionHandler(MatchHarness::contact(TableBackName));
    EXPECT_FALSE(match.cpu().getBallHitMySide());

    // 2 points played: the far player serves, after a 60-frame delay.
    match.core().setWhosServe(0);
    match.core().setPlayerScore(0, 1);
    match.core().setPlayerScore(1, 1);
    step(1, 0);
    EXPECT_EQ(match.referee().getState(), 3);
    EXPECT_FLOAT_EQ(match.cpu().getDelayServe(), 60);
}

TEST_F(RefereeCareerTest, TheCrowdGrowsWithTheRally) {
    struct Case {
        int returns;
        const char* sound; // nullptr: no applause
    };
    for (const Case& c : {Case{3, nullptr}, Case{4, "sound:applauseLight"}, Case{7, "sound:applauseMed"},
                          Case{10, "sound:applauseHeavy"}}) {
        SCOPED_TRACE(c.returns);
        freshPoint();
        match.core().setPlayerScore(0, 0);
        match.core().setPlayerScore(1, 0);
        // State 8 has the ball on the near half, ready for the near paddle. Each pass below is one
        // hit and the bounce that follows, so 3 returns run P0, FAR, P1, NEAR, P0, FAR, and one
        // more FAR bounce ends the rally.
        step(8, 0);
        for (int k = 0; k < c.returns; ++k) {
            frameWith(k % 2 == 0 ? P0 : P1);
            frameWith(k % 2 == 0 ? FAR : NEAR);
        }
        EXPECT_EQ(match.referee().getRallyHitCount(), c.returns);
        // Drops the sounds of the rally itself, so only what its end sets off is counted.
        match.calls.clear();
        frameWith(c.returns % 2 == 1 ? FAR : NEAR); // the second bounce ends the rally
        frameWith(0);
        const auto applause = std::count_if(match.calls.begin(), match.calls.end(), [](const std::string& s) {
            return s.rfind("sound:applause", 0) == 0;
        });
        if (c.sound) {
            EXPECT_TRUE(match.called(c.sound));
            EXPECT_EQ(applause, 1);
        } else {
            EXPECT_EQ(applause, 0);
        }
    }
}

TEST_F(RefereeArcadeTest, EveryReturnToTheUprightScoresAndAMissCostsALife) {
    EXPECT_EQ(match.core().getGameScore(1), 3);
    // The upright returns the ball in place of an opponent, so the same frame scores the hit and
    // moves on to 11.
    step(10, UP);
    EXPECT_EQ(match.referee().getState(), 11);
    EXPECT_EQ(match.core().getGameScore(0), 1);
    frameWith(FAR);
    frameWith(0);
    EXPECT_EQ(match.core().getGameScore(1), 2);
    EXPECT_TRUE(match.called("sound:aww"));
}

TEST_F(RefereeArcadeTest, AfterTheUprightEveryEndOfTheRallyCostsALifeEvenAVolleyPastTheTable) {
    struct Case {
        int code;
        Vector ballAt;
    };
    const Vector pastTable(0, 50, 30); // outside the career, this volley wins the point
    // In head-to-head the first, third and fourth rows would end in 14, a point for the near
    // player; in arcade they cost a life like the others.
    for (const Case& c : {Case{P0, pastTable}, Case{P0, Vector(0, 20, 30)}, Case{P1, Vector(0, -20, 30)},
                          Case{FAR, Vector(0, -20, 30)}, Case{7, Vector(0, 60, 5)}}) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " ball y " << c.ballAt.y);
        freshPoint();
        // Gives back 3 lives and a score of 0 for each row, so one lost life reads as 2.
        match.core().resetPoints();
        match.calls.clear();
        step(11, c.code, c.ballAt);
        frameWith(0);
        EXPECT_EQ(match.referee().getState(), 16);
        EXPECT_EQ(match.core().getGameScore(1), 2);
        EXPECT_EQ(match.core().getGameScore(0), 0);
        EXPECT_TRUE(match.called("sound:aww"));
    }
}

} // namespace
