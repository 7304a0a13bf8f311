/*
 * Checks the table tennis rules core on its own: scoring, service, arcade lives, match score, run
 * states and index checks. The fixture wires a fresh core to fakes that write calls as strings
 * into one shared log, so a test drives the core and then compares scores and log entries in
 * order. Much of the outcome depends on GameGlobals, above all the game mode, so tests set it
 * before the call that reads it. RunStateTest reuses the fixture and makes one setState call per
 * table row.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Fakes.h"
#include "game/GameGlobals.h"
#include "game/PingPongCore.h"
#include "platform/Log.h"

using namespace game;
using gametest::CallLog;

namespace {

// Never assigned or read here; two separate objects give the player's and the opponent's sound a
// buffer of their own.
int pointPlayerTag, pointOpponentTag;

// A rules core as the match object leaves it, wired to recording fakes.
class PingPongCoreTest : public testing::Test {
protected:
    void SetUp() override {
        gametest::resetGlobals();
        GameGlobals.gameMode = GameModeTournament;
        GameGlobals.pointPlayerSound = gametest::fakeBuffer(pointPlayerTag);
        GameGlobals.pointOpponentSound = gametest::fakeBuffer(pointOpponentTag);
        core.emplace();
        GameGlobals.core = &*core;
        core->setGameMode(3);
        core->setBase(&base);
        core->setGui(gui);
        core->setCameraManager(cameras);
        core->setBallManager(referee);
        core->setBall(std::make_shared<gametest::FakeBall>(calls, std::make_shared<Physics>()));
        core->setGame(std::make_shared<gametest::FakeGame>(calls));
        core->setGameToXPoints(11);
        core->setChangeServeAfterXPoint(2);
        core->setWhoServesFirst(0);
    }
    void TearDown() override {
        core.reset();
        gametest::resetGlobals();
    }

    // Plays one point the way the referee does: the serve is settled before the point.
    void playPoint(int winner) {
        // The point goes in first, so updateWhosServe already counts it: with a change every 2
        // points, the second point hands the service over at once.
        core->addPoint(winner);
        core->updateWhosServe();
    }

    // Declared first because the fakes below are built with it and log into it; members are
    // destroyed in reverse order, so the log outlives them.
    CallLog calls;
    gametest::FakeBase base{calls};
    std::shared_ptr<gametest::FakeGui> gui = std::make_shared<gametest::FakeGui>(calls);
    std::shared_ptr<gametest::FakeCameras> cameras = std::make_shared<gametest::FakeCameras>(calls);
    std::shared_ptr<gametest::FakeReferee> referee = std::make_shared<gametest::FakeReferee>(calls);
    // Declared last, so it is destroyed before the base whose address it was given.
    std::optional<PingPongCore> core;
};

// checkForGameover gives 0 while the game runs, 1 when the near player has won and 2 when the far
// player has. A win needs 11 points and a lead of 2, so 11-10 plays on while 11-9 ends. Game point
// needs 10 points and a lead of 1, and stays true for a game already won, such as 12-10.
TEST_F(PingPongCoreTest, GamesGoToElevenAndMustBeWonByTwo) {
    struct Case {
        int near, far, gameover;
        bool gamePoint;
    };
    for (const Case& c :
         {Case{0, 0, 0, false}, Case{10, 0, 0, true}, Case{10, 10, 0, false}, Case{11, 10, 0, true},
          Case{10, 11, 0, true}, Case{11, 11, 0, false}, Case{12, 10, 1, true}, Case{10, 12, 2, true},
          Case{11, 9, 1, true}, Case{15, 13, 1, true}}) {
        SCOPED_TRACE(testing::Message() << c.near << "-" << c.far);
        core->setPlayerScore(0, c.near);
        core->setPlayerScore(1, c.far);
        EXPECT_EQ(core->checkForGameover(), c.gameover);
        EXPECT_EQ(core->getGamePoint(), c.gamePoint);
    }
}

// The opening entry of the server list comes before a point is played; the entries after points 2,
// 4, 6 and 8 show a new server. The second pass proves that the count starts from the chosen
// server, not from player 0.
TEST_F(PingPongCoreTest, ServeChangesEveryTwoPointsCountedFromTheFirstServer) {
    for (int first : {0, 1}) {
        SCOPED_TRACE(first);
        calls.clear();
        core->setWhoServesFirst(first);
        // Forgets the previous server. Otherwise the second pass, which starts with player 1 after
        // player 0 served last, would open with a change of service.
        core->resetPoints();
        core->updateWhosServe();
        std::vector<int> servers = {core->getWhosServe()};
        for (int i = 0; i < 8; ++i) {
            playPoint(i % 2);
            servers.push_back(core->getWhosServe());
        }
        const int o = 1 - first;
        EXPECT_EQ(servers, (std::vector<int>{first, first, o, o, first, first, o, o, first}));
        // A service break and a camera change at each of the 4 changes, none at the first serve.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "gui:initServiceBreak"), 4);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "camera:activate:5"), 4);
    }
}

TEST_F(PingPongCoreTest, FromTenAllTheServeAlternatesEveryPoint) {
    core->resetPoints();
    core->updateWhosServe();
    for (int i = 0; i < 20; ++i)
        playPoint(i % 2); // 10-10
    ASSERT_EQ(core->getGameScore(0), 10);
    ASSERT_EQ(core->getGameScore(1), 10);
    EXPECT_EQ(core->getWhosServe(), 0);

    std::vector<int> servers;
    for (int winner : {0, 1, 0, 1, 1, 0}) { // 11-10, 11-11, 12-11, 12-12, 12-13, 13-13
        playPoint(winner);
        servers.push_back(core->getWhosServe());
    }
    // Each single point now flips the server, where a change every 2 points would have given 0, 1,
    // 1, 0, 0, 1.
    EXPECT_EQ(servers, (std::vector<int>{1, 0, 1, 0, 1, 0}));
}

TEST_F(PingPongCoreTest, FirstServeOfAGameIsNoChangeOfService) {
    core->setWhoServesFirst(1);
    core->resetPoints();
    EXPECT_EQ(core->getWhosServe(), -1);
    core->updateWhosServe();
    EXPECT_EQ(core->getWhosServe(), 1);
    EXPECT_TRUE(calls.empty());
}

// Cameras 0 to 3 are swapped for the one numbered 5 higher, so 2 becomes 7. With 4 or -1 active no
// camera is called, but the service break is still announced.
TEST_F(PingPongCoreTest, ChangeOfServiceMovesFixedCamerasToTheirMirrors) {
    struct Case {
        int active, expected;
    };
    for (const Case& c : {Case{0, 5}, Case{1, 6}, Case{2, 7}, Case{3, 8}, Case{4, -1}, Case{-1, -1}}) {
        SCOPED_TRACE(c.active);
        calls.clear();
        cameras->active = c.active;
        core->switchSides();
        CallLog expected = {"gui:initServiceBreak"};
        if (c.expected >= 0)
            expected.push_back("camera:activate:" + std::to_string(c.expected));
        EXPECT_EQ(calls, expected);
    }
}

TEST_F(PingPongCoreTest, PointsOutsideArcadePlayTheSoundOfTheWinner) {
    core->addPoint(0);
    core->addPoint(1);
    core->addPoint(1);
    EXPECT_EQ(calls, (CallLog{"sound:pointPlayer", "sound:pointOpponent", "sound:pointOpponent"}));
    EXPECT_EQ(core->getGameScore(0), 1);
    EXPECT_EQ(core->getGameScore(1), 2);
}

// In arcade mode the far player's score slot holds the lives, so addPoint(1) takes one away
// instead of adding a point, and it also ends the streak. The multiplier starts at 1, rises by one
// for each 10 points won in a row and stops at 5, reached at 40.
TEST_F(PingPongCoreTest, ArcadeLivesAndMultiplierThroughAStreak) {
    GameGlobals.gameMode = GameModeArcade;
    core->resetPoints();
    EXPECT_EQ(core->getGameScore(1), 3); // lives
    EXPECT_FALSE(core->getGamePoint());

    for (int i = 0; i < 9; ++i)
        core->addPoint(0);
    EXPECT_EQ(core->getArcadeMultiplier(), 1);
    core->addPoint(0);
    EXPECT_EQ(core->getArcadeMultiplier(), 2);
    for (int i = 10; i < 39; ++i)
        core->addPoint(0);
    EXPECT_EQ(core->getArcadeMultiplier(), 4);
    core->addPoint(0);
    EXPECT_EQ(core->getArcadeMultiplier(), 5);
    for (int i = 0; i < 30; ++i)
        core->addPoint(0);
    EXPECT_EQ(core->getArcadeMultiplier(), 5);
    EXPECT_EQ(core->getGameScore(0), 70);
    // Not the capped factor of 5: the value to save is 70, like the streak and the score so far.
    EXPECT_EQ(core->getArcadeMultiplierToSave(), 70);

    core->addBonusPoints(1); // 2 x 25 x 5
    EXPECT_EQ(core->getGameScore(0), 320);

    core->addPoint(1);
    EXPECT_EQ(core->getGameScore(1), 2);
    EXPECT_EQ(core->getArcadeMultiplier(), 1);
    EXPECT_EQ(core->checkForGameover(), 0);
    core->addPoint(1);
    core->addPoint(1);
    EXPECT_EQ(core->checkForGameover(), 1);
    core->addPoint(1); // no lives below zero: the game stays over
    EXPECT_EQ(core->getGameScore(1), 0);
    EXPECT_EQ(core->checkForGameover(), 1);
    EXPECT_TRUE(calls.empty()); // arcade points play no sound

    core->updateWhosServe();
    EXPECT_EQ(core->getWhosServe(), 0);
}

// From 999998 the first point reaches the limit and the second changes nothing. Bonuses must stop
// there too, even for 1000, where a power of two would be far beyond an int.
TEST_F(PingPongCoreTest, ArcadeScoreStopsAt999999) {
    GameGlobals.gameMode = GameModeArcade;
    core->resetPoints();
    core->setPlayerScore(0, 999998);
    core->addPoint(0);
    core->addPoint(0);
    EXPECT_EQ(core->getGameScore(0), 999999);
    core->addBonusPoints(2);
    core->addBonusPoints(1000); // no power overflows
    EXPECT_EQ(core->getGameScore(0), 999999);
}

TEST_F(PingPongCoreTest, MatchScoreRewardsPointsAndTheLead) {
    struct Case {
        unsigned mode;
        int level, near, far, score;
    };
    // The rows fit 100 per point, counted up to 11, plus 1000 per point of lead, with a negative
    // lead ignored. So 11-5 gives 1100 + 6000 = 7100, and 15-13 gives 1100 + 2000 = 3100. Level 1
    // doubles the score in the tournament but leaves the career score alone.
    for (const Case& c : {Case{GameModeCareer, 0, 11, 5, 7100}, Case{GameModeCareer, 0, 3, 11, 300},
                          Case{GameModeCareer, 0, 11, 0, 12100}, Case{GameModeCareer, 0, 15, 13, 3100},
                          Case{GameModeCareer, 1, 11, 5, 7100}, Case{GameModeTournament, 1, 11, 5, 14200}}) {
        SCOPED_TRACE(testing::Message() << c.near << "-" << c.far << " mode " << c.mode);
        GameGlobals.gameMode = c.mode;
        core->setLevel(c.level);
        core->setPlayerScore(0, c.near);
        core->setPlayerScore(1, c.far);
        EXPECT_EQ(core->calcScore(), c.score);
    }
}

TEST_F(PingPongCoreTest, StartGameResetsPointsAndRestartsTheMatchObjects) {
    core->setPlayerScore(0, 7);
    core->setWhosServe(1);
    GameGlobals.tickCount = 500;
    core->startGame();
    // The whole log is compared, so order counts: opponent data before the game's reset, and the
    // referee's state before the ball's reset.
    EXPECT_EQ(calls, (CallLog{"game:setOpponentData", "game:reset", "referee:setState:1", "ball:reset"}));
    EXPECT_EQ(core->getGameScore(0), 0);
    EXPECT_EQ(core->getWhosServe(), -1);
    EXPECT_EQ(GameGlobals.tickCount, 0);
    EXPECT_EQ(core->getGameTime(), -1);

    calls.clear();
    core->restoreOpponentData();
    core->adjustSpin(0.9f);
    EXPECT_EQ(calls, (CallLog{"game:setOpponentData", "ball:adjSideSpin:0.300000"}));
}

TEST_F(PingPongCoreTest, SpeedupMultiplierIncludesTheDifficulty) {
    core->setSpeedupMultiplier(1.75f);
    GameGlobals.difficulty = 0.5f;
    EXPECT_FLOAT_EQ(core->getSpeedupMultiplier(), 2.25f);
}

// One setState call: the run state before it, the request, the game mode, and the state and calls
// expected afterwards. stored differs from request when the request is refused or, like 0 during
// play, acts without being stored.
struct Transition {
    unsigned from;
    int request;
    unsigned mode;
    unsigned stored;
    CallLog calls;
};

class RunStateTest : public PingPongCoreTest, public testing::WithParamInterface<Transition> {};

TEST_P(RunStateTest, SetStateIsTheRunStateMachine) {
    const Transition& t = GetParam();
    GameGlobals.gameMode = t.mode;
    GameGlobals.runState = t.from;
    // Three different numbers, so a setScore entry shows its source: 7 is the player's points, 40
    // the score added up separately.
    core->setPlayerScore(0, 7);
    core->setPlayerScore(1, 3);
    core->addScore(40);
    plat::LogCapture log;
    core->setState(t.request);
    EXPECT_EQ(GameGlobals.runState, t.stored);
    EXPECT_EQ(calls, t.calls);
    // The message must appear for refused requests and be absent for the rest; 5 is refused
    // although it lies between 0 and 9.
    EXPECT_EQ(log.contains("is no run state"), t.request < 0 || t.request > 9 || t.request == 5);
}

INSTANTIATE_TEST_SUITE_P(
    Legal, RunStateTest,
    testing::Values(
        // The current state again changes nothing.
        Transition{2, 2, GameModeTournament, 2, {}}, Transition{0, 0, GameModeTournament, 0, {}},
        // 0 only stops the music.
        Transition{2, 0, GameModeTournament, 2, {"stopMusic"}},
        Transition{9, 0, GameModeArcade, 9, {"stopMusic"}},
        // 3 by mode: arcade and tournament report a score; head-to-head hands the end over to
        // the delegate and is stored as over too (not left playing, where a pause would find it).
        Transition{2, 3, GameModeArcade, 3, {"setScore:7"}},
        Transition{2, 3, GameModeTournament, 3, {"setScore:40"}}, Transition{2, 3, GameModeCareer, 3, {}},
        Transition{2, 3, GameModeHeadToHead, 3, {"gameOverHead2Head", "stopMusic"}},
        // The plain states are stored as asked, from any state.
        Transition{0, 1, GameModeTournament, 1, {}}, Transition{0, 2, GameModeArcade, 2, {}},
        Transition{2, 4, GameModeTournament, 4, {}}, Transition{4, 2, GameModeTournament, 2, {}},
        Transition{4, 6, GameModeCareer, 6, {}}, Transition{1, 7, GameModeTournament, 7, {}},
        Transition{1, 8, GameModeTournament, 8, {}}, Transition{3, 9, GameModeArcade, 9, {}},
        Transition{9, 2, GameModeArcade, 2, {}}));

INSTANTIATE_TEST_SUITE_P(Illegal, RunStateTest,
                         testing::Values(Transition{2, 5, GameModeTournament, 2, {}},
                                         Transition{2, 10, GameModeTournament, 2, {}},
                                         Transition{0, -1, GameModeTournament, 0, {}},
                                         Transition{4, 1000, GameModeArcade, 4, {}}));

TEST_F(PingPongCoreTest, FinishedTournamentMatchAddsTheMatchScoreOnlyWhenThePlayerWonWhilePlaying) {
    struct Case {
        unsigned from;
        int near, far, expectedScore;
    };
    // Going from state 2 to 1 at 11-5 adds the match score, 1100 + 6000. A lost match adds
    // nothing, not even the 500 for its points, and neither does a won one that had already left
    // state 2.
    for (const Case& c : {Case{2, 11, 5, 7100}, Case{2, 5, 11, 0}, Case{3, 11, 5, 0}}) {
        SCOPED_TRACE(testing::Message() << c.from << ": " << c.near << "-" << c.far);
        core->resetScore();
        GameGlobals.runState = c.from;
        core->setPlayerScore(0, c.near);
        core->setPlayerScore(1, c.far);
        core->setState(1);
        EXPECT_EQ(GameGlobals.runState, 1u);
        EXPECT_EQ(core->getScore(), c.expectedScore);
    }
}

TEST_F(PingPongCoreTest, PlayingResetsTheTouchTableForTheView) {
    GameGlobals.gameMode = GameModeHeadToHead;
    core->setMouseWho(0, 1, 1);
    core->setMouseWho(1, 2, 2);
    core->setState(2);
    EXPECT_EQ(*core->getMousePos(0), (std::array<int, 2>{404, 904}));
    EXPECT_EQ(*core->getMousePos(1), (std::array<int, 2>{364, 120}));

    GameGlobals.gameMode = GameModeCareer;
    // Asking for the current state changes nothing, so the run state has to leave 2 before a
    // second setState(2) can reset the table.
    core->setState(4);
    core->setMouseWho(0, 1, 1);
    core->setState(2);
    EXPECT_EQ(*core->getMousePos(0), (std::array<int, 2>{532, 630}));
}

TEST_F(PingPongCoreTest, IndicesFromTheMenusAreCheckedWhereTheyEnter) {
    plat::LogCapture log;
    EXPECT_TRUE(core->setOpponentIndex(40));
    EXPECT_TRUE(core->setPaddleIndex(19));
    EXPECT_TRUE(core->setTableIndex(23));
    EXPECT_FALSE(log.contains("refused"));

    EXPECT_FALSE(core->setOpponentIndex(41));
    EXPECT_FALSE(core->setOpponentIndex(-1));
    EXPECT_FALSE(core->setPaddleIndex(20));
    EXPECT_FALSE(core->setTableIndex(24));
    EXPECT_EQ(core->getOpponentIndex(), 40);
    EXPECT_EQ(core->getPaddleIndex(), 19);
    EXPECT_EQ(core->getTableIndex(), 23);
    EXPECT_TRUE(log.contains("opponent index 41 out of range 0..40, refused"));
    EXPECT_TRUE(log.contains("paddle index 20 out of range 0..19, refused"));
    EXPECT_TRUE(log.contains("table index 24 out of range 0..23, refused"));

    // Player numbers and the rules' divisors are checked too.
    log.clear();
    core->addPoint(2);
    core->setMouseWho(-1, 5, 5);
    EXPECT_EQ(core->getMousePos(2), nullptr);
    EXPECT_EQ(core->getGameScore(5), 0);
    // Player 0 is a valid number, but the fixture sets no paddle.
    EXPECT_EQ(core->getPaddle(0), nullptr);
    // The 0 is refused, so the 2 from SetUp stays in force and the second point below moves the
    // service to player 1.
    core->setChangeServeAfterXPoint(0);
    core->resetPoints();
    core->updateWhosServe();
    playPoint(0);
    playPoint(0);
    EXPECT_EQ(core->getWhosServe(), 1); // still every 2 points
    EXPECT_TRUE(log.contains("player 2 out of range"));
    EXPECT_TRUE(log.contains("serve change 0 out of range"));
}

} // namespace
