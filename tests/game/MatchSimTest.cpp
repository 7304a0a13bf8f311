/*
 * Plays whole matches through MatchSimulator and checks what each returns: score, winner, frame
 * count, end name and JSON line. A test fills a MatchSetup, passes it to play() and reads the
 * MatchResult. The fixture holds the virtual clock and resets the game globals when a test is
 * over. Within a test the globals stay, and the tournament test depends on that to follow the
 * ladder from one match to the next.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Fakes.h"
#include "game/GameGlobals.h"
#include "game/HeadlessBannerPresenter.h"
#include "game/MatchSimulator.h"
#include "platform/Value.h"
#include "support/VirtualTime.h"

using namespace game;

namespace {

// Uses the winner as an index, so it has to be 0 or 1. 11-9 passes, and 12-10 passes because
// beyond 11 the margin must be exactly 2. 11-10 fails for its margin, and 13-10 fails because the
// game would have ended at 12-10.
bool legalScore(const MatchResult& r) {
    const int winner = r.score[static_cast<size_t>(r.winner)];
    const int loser = r.score[static_cast<size_t>(1 - r.winner)];
    return winner >= 11 && winner - loser >= 2 && (winner == 11 || winner - loser == 2);
}

class MatchSimTest : public testing::Test {
protected:
    ~MatchSimTest() override { gametest::resetGlobals(); }
    testsupport::VirtualTime time;
};

TEST_F(MatchSimTest, WholeMatchesOfEveryModeEndLegallyThroughTheirHook) {
    struct Case {
        unsigned mode;
        const char* end;
    };
    for (const Case& c :
         {Case{GameModeCareer, "saveCareer"}, Case{GameModeTournament, "saveTourn"},
          Case{GameModeArcade, "showGameOver"}, Case{GameModeHeadToHead, "gameOverHead2Head"}}) {
        SCOPED_TRACE(c.end);
        MatchSimulator sim;
        MatchSetup setup;
        setup.mode = c.mode;
        setup.seed = 11;
        const MatchResult r = sim.play(setup);
        EXPECT_EQ(r.end, c.end);
        EXPECT_TRUE(r.finite);
        EXPECT_LT(r.frames, setup.maxFrames);
        // Arcade can't go through legalScore: its winner is 1 with a score of 0, which fails the
        // test for 11 points.
        if (c.mode == GameModeArcade) {
            EXPECT_EQ(r.score[1], 0); // no lives left
            EXPECT_EQ(r.winner, 1);
        } else {
            // Comes before legalScore, which indexes the score with the winner. A failed ASSERT
            // leaves the whole test, so the remaining modes would not be played.
            ASSERT_TRUE(r.winner == 0 || r.winner == 1);
            EXPECT_TRUE(legalScore(r)) << r.json();
        }
    }
}

TEST_F(MatchSimTest, EachMatchPrintsOneJsonLineWithExactlyTheToolingsKeys) {
    MatchSimulator sim;
    MatchSetup setup;
    setup.mode = GameModeCareer;
    setup.seed = 11;
    const MatchResult r = sim.play(setup);
    const std::string line = r.json();
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const plat::Value json = plat::Value::parse(line);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items())
        keys.push_back(key);
    // Comparing vectors checks the order too, so a key that is added, dropped or moved fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"mode", "seed", "score", "winner", "frames", "end"}));
    EXPECT_EQ(json["mode"], "career");
    EXPECT_EQ(json["seed"], 11);
    EXPECT_EQ(json["score"], plat::Value::array({r.score[0], r.score[1]}));
    EXPECT_EQ(json["winner"], r.winner);
    EXPECT_EQ(json["frames"], r.frames);
    EXPECT_EQ(json["end"], "saveCareer");
}

TEST_F(MatchSimTest, RalliesCrossTheNetManyTimes) {
    MatchSimulator sim;
    MatchSetup setup;
    setup.seed = 4;
    setup.opponent = 20;
    const MatchResult r = sim.play(setup);
    // Every point starts with a serve over the net; rallies add returns on top.
    const int points = r.score[0] + r.score[1];
    // At 11-9 there are 20 points, so more than 40 crossings are needed: over two a point on
    // average.
    EXPECT_GT(r.netCrossings, 2 * points) << r.json();
    EXPECT_GE(r.longestRally, 4) << r.json();
}

TEST_F(MatchSimTest, TheSameSeedPlaysTheSameMatch) {
    std::string first;
    std::string second;
    {
        MatchSimulator sim;
        MatchSetup setup;
        setup.mode = GameModeHeadToHead;
        setup.seed = 21;
        first = sim.play(setup).json();
        setup.seed = 22;
        EXPECT_NE(sim.play(setup).json(), first);
    }
    {
        // The first simulator is gone by now and seed 22 was played in between, so an equal line
        // has to come from the setup.
        MatchSimulator sim;
        MatchSetup setup;
        setup.mode = GameModeHeadToHead;
        setup.seed = 21;
        second = sim.play(setup).json();
    }
    EXPECT_EQ(first, second);
}

// A long run keeps no banner lines it never reads, and the banners play the same without them.
TEST_F(MatchSimTest, ARunKeepsNoBannerLogUnlessAskedAndPlaysTheSameEitherWay) {
    MatchSetup setup;
    setup.seed = 21;
    std::string quiet;
    {
        MatchSimulator sim;
        quiet = sim.play(setup).json();
        EXPECT_TRUE(sim.presenter().log().empty());
        EXPECT_EQ(sim.presenter().runningAnimations(), 0);
    }
    MatchSimulator sim;
    sim.presenter().setKeepsLog(true);
    EXPECT_EQ(sim.play(setup).json(), quiet);
    const auto& log = sim.presenter().log();
    // rfind limited to position 0 is a prefix test: only a line that begins with "stop " counts.
    EXPECT_NE(std::find_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("stop ", 0) == 0; }),
              log.end());
}

TEST_F(MatchSimTest, ATournamentCarriesItsLadderFromMatchToMatch) {
    MatchSimulator sim;
    MatchSetup setup;
    setup.mode = GameModeTournament;
    setup.missChance = 0.02f; // a strong player, to get through the rounds
    int wins = 0;
    // Ends after three seeds, or sooner once the round reaches 4.
    for (uint32_t seed = 31; seed <= 33 && GameGlobals.tournamentRound < 4; ++seed) {
        setup.seed = seed;
        const MatchResult r = sim.play(setup);
        ASSERT_EQ(r.end, "saveTourn");
        ASSERT_TRUE(legalScore(r)) << r.json();
        if (r.winner == 0) {
            ++wins;
            // The player moves up a row; the next match is against that row's next slot.
            EXPECT_EQ(GameGlobals.ladder[static_cast<size_t>(GameGlobals.ladderRound)][0],
                      GameGlobals.playerCountry);
            EXPECT_EQ(GameGlobals.ladderRound, wins);
        } else {
            EXPECT_EQ(GameGlobals.tournamentOutcome, 0);
            // A loss restarts the count, so after the next win the check above expects ladderRound
            // to be 1 again.
            wins = 0;
        }
    }
    // These seeds win all three rounds: the final pays the tournament's Cogs.
    EXPECT_EQ(wins, 3);
    EXPECT_EQ(GameGlobals.tournamentOutcome, 1);
    EXPECT_EQ(GameGlobals.tournamentRound, 4);
}

} // namespace
