#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "MatchHarness.h"
#include "game/MatchTuning.h"
#include "game/OpponentRoster.h"

using namespace game;
using gametest::MatchHarness;

namespace {

class GuiTest : public testing::Test {
protected:
    explicit GuiTest(unsigned mode = GameModeCareer, int opponent = 5) : match(mode, opponent) {
        match.run(1.5); // into play
    }

    // Frames until `done` holds, at most `seconds` of play.
    bool runUntil(const std::function<bool()>& done, double seconds = 20) {
        for (int i = 0; i < static_cast<int>(seconds * 60); ++i) {
            if (done())
                return true;
            match.run(1.0 / 60);
        }
        return done();
    }
    bool shown(const std::string& line) const {
        const auto& log = match.presenter->log();
        return std::find(log.begin(), log.end(), line) != log.end();
    }
    // Index of a call in the application's log, -1 when absent.
    long position(const std::string& entry) const {
        const auto it = std::find(match.calls.begin(), match.calls.end(), entry);
        return it == match.calls.end() ? -1 : it - match.calls.begin();
    }
    // The match is decided the moment the score says it is over: the loser's points go first
    // (in arcade the score, then the lives left).
    void finishGame(int near, int far) {
        const bool nearFirst = GameGlobals.gameMode == GameModeArcade || near < far;
        match.core().setPlayerScore(nearFirst ? 0 : 1, nearFirst ? near : far);
        match.core().setPlayerScore(nearFirst ? 1 : 0, nearFirst ? far : near);
    }

    MatchHarness match;
};

TEST_F(GuiTest, ABannerFadesInHoldsAndFadesOutInItsTimes) {
    match.gui().initServiceBreak();
    match.frame();
    ASSERT_EQ(GameGlobals.messageBannerState, -1);
    EXPECT_TRUE(shown("text 9507 AnimServiceBreakKey"));
    match.time.runFor(2.29);
    EXPECT_EQ(GameGlobals.messageBannerState, -1);
    EXPECT_EQ(match.gui().getServicesFrame(), 0);
    match.time.runFor(0.02); // 0.5 s in, 1.5 s shown, 0.3 s out
    EXPECT_EQ(GameGlobals.messageBannerState, 1);
    EXPECT_EQ(match.gui().getServicesFrame(), -1);
    EXPECT_TRUE(match.presenter->view(BannerPresenter::GameBanner).hidden);
}

TEST_F(GuiTest, AServiceBreakWaitsBehindAGamePoint) {
    match.gui().setGamePointOn(true);
    match.gui().initServiceBreak();
    EXPECT_EQ(match.gui().getServicesFrame(), -1);
    match.frame();
    EXPECT_TRUE(shown("text 9507 AnimGamePointKey"));
    EXPECT_FALSE(shown("text 9507 AnimServiceBreakKey"));
    match.time.runFor(2.31);
    EXPECT_EQ(match.gui().getGamePointFrame(), -1);
    EXPECT_EQ(match.gui().getServicesFrame(), 0);
    match.frame();
    EXPECT_TRUE(shown("text 9507 AnimServiceBreakKey"));
}

TEST_F(GuiTest, AGameWonAtTheChangeOfServiceAsksForNoServiceBreak) {
    finishGame(11, 4);
    match.gui().initServiceBreak();
    EXPECT_EQ(match.gui().getServicesFrame(), -1);
}

// The win and its Cogs are kept the moment the match is decided; the banner shows them, and
// the career board follows its end.
TEST_F(GuiTest, AWonCareerMatchIsKeptWithItsCogsAtOnceAndItsBannerShowsThem) {
    finishGame(11, 9);
    // Opponent row 5 has one star: a win is worth two Cogs, shown on the badge for 2.5 s.
    EXPECT_TRUE(match.called("bookCareer:5:won:11-9"));
    EXPECT_TRUE(match.called("awardCogs:2"));
    EXPECT_FALSE(match.called("showCareerStats"));
    ASSERT_TRUE(runUntil([&] { return match.called("showCareerStats"); }));
    EXPECT_TRUE(shown("show 9517"));
    EXPECT_TRUE(shown("animate gameAnim 2.5+0.3"));
    EXPECT_LT(position("trackGameEnd"), position("stopTimer"));
    EXPECT_LT(position("stopTimer"), position("showCareerStats"));
    EXPECT_EQ(GameGlobals.runState, RunStateGameOverShown);
    EXPECT_EQ(match.gui().getGameOverFrame(), Gui::Idle);
    EXPECT_EQ(match.count("bookCareer:5:won:11-9"), 1);
    EXPECT_EQ(match.count("awardCogs:2"), 1);
}

TEST_F(GuiTest, ALostCareerMatchSaysSorryAndPaysNothing) {
    finishGame(6, 11);
    EXPECT_TRUE(match.called("bookCareer:5:lost:6-11"));
    ASSERT_TRUE(runUntil([&] { return match.called("showCareerStats"); }));
    EXPECT_TRUE(shown("text 9507 AnimSorryKey"));
    EXPECT_EQ(match.count("awardCogs:2"), 0);
}

// The match was left while its last banner ran (Quit from the pause screen): it ended there as
// decided, and the banner's end asks for nothing more.
TEST_F(GuiTest, ALastBannerEndingAfterTheMatchWasLeftChangesNothing) {
    finishGame(11, 9);
    ASSERT_TRUE(runUntil([&] { return GameGlobals.messageBannerState == -1; }));
    GameGlobals.core->setState(RunStatePaused);
    ASSERT_TRUE(match.base.end.leave());
    EXPECT_EQ(GameGlobals.runState, RunStateGameOverShown);
    const gametest::CallLog ended = match.calls;
    match.time.runFor(4);
    match.run(0.1);
    EXPECT_EQ(match.calls, ended);
    EXPECT_EQ(match.count("bookCareer:5:won:11-9"), 1);
    EXPECT_EQ(match.count("showCareerStats"), 1);
}

class ArcadeGuiTest : public GuiTest {
protected:
    ArcadeGuiTest() : GuiTest(GameModeArcade) {}
};

TEST_F(ArcadeGuiTest, AHighArcadeScoreUnlocksPaddleThreeBeforeTheGameOverScreen) {
    finishGame(12000, 0);
    EXPECT_TRUE(match.called("unlockPaddle:3"));
    ASSERT_TRUE(runUntil([&] { return match.called("showGameOver"); }));
    EXPECT_TRUE(shown("text 9507 AnimGameOverKey"));
    EXPECT_TRUE(match.called("setScore:12000"));
    EXPECT_LT(position("unlockPaddle:3"), position("showGameOver"));
}

class TournamentGuiTest : public GuiTest {
protected:
    TournamentGuiTest() : GuiTest(GameModeTournament, 9) { // row 9: two stars
        GameGlobals.tournamentOutcome = -1;
        for (auto& row : GameGlobals.ladder)
            row.fill(-1);
        GameGlobals.ladder[0] = {1, 9, 2, 3, 4, 5, 6, 7};
        GameGlobals.ladder[1] = {1, 9, 4, 33, -1, -1, -1, -1};
        GameGlobals.playerCountry = 1;
    }
};

TEST_F(TournamentGuiTest, AWonSemifinalFillsTheFinalAndPaysNothingYet) {
    GameGlobals.tournamentRound = 2;
    GameGlobals.ladderRound = 1;
    GameGlobals.tournamentCogs = 1;
    finishGame(11, 7);
    EXPECT_TRUE(match.called("bookTourn:1:won:11-7:round2"));
    ASSERT_TRUE(runUntil([&] { return match.called("showTournament"); }));
    EXPECT_TRUE(shown("text 9507 AnimCongratulationsKey"));
    EXPECT_FALSE(shown("show 9517"));
    EXPECT_EQ(match.count("awardCogs:4"), 0);
    EXPECT_EQ(GameGlobals.tournamentCogs, 1 + 3); // two stars + 1, paid at the final
    EXPECT_EQ(GameGlobals.ladderRound, 2);
    const auto& final = GameGlobals.ladder[2];
    EXPECT_EQ(final[0], 1);
    EXPECT_TRUE(final[1] == 4 || final[1] == 33) << final[1];
    EXPECT_EQ(final[2], -1);
    EXPECT_EQ(GameGlobals.tournamentRound, 3);
    EXPECT_EQ(GameGlobals.runState, RunStateTournamentWon);
}

TEST_F(TournamentGuiTest, AWonFinalPaysTheTournamentsCogsAndWinsIt) {
    GameGlobals.tournamentRound = 3;
    GameGlobals.ladderRound = 2;
    GameGlobals.tournamentCogs = 6;
    GameGlobals.ladder[2] = {1, 9, -1, -1, -1, -1, -1, -1};
    finishGame(11, 3);
    EXPECT_TRUE(match.called("awardCogs:11")); // 6 + (2 stars + 1) + 2
    EXPECT_TRUE(match.called("bookTourn:1:won:11-3:round3"));
    ASSERT_TRUE(runUntil([&] { return match.called("showTournament"); }));
    EXPECT_EQ(GameGlobals.tournamentOutcome, 1);
    EXPECT_TRUE(shown("show 9517"));
    EXPECT_EQ(GameGlobals.tournamentRound, 4);
}

TEST_F(TournamentGuiTest, ALostMatchLeavesTheLadderAndEndsTheTournament) {
    GameGlobals.tournamentRound = 2;
    GameGlobals.ladderRound = 1;
    const auto ladder = GameGlobals.ladder;
    finishGame(8, 11);
    EXPECT_TRUE(match.called("bookTourn:1:lost:8-11:round2"));
    ASSERT_TRUE(runUntil([&] { return match.called("showTournStats:out"); }));
    EXPECT_FALSE(match.called("showTournament"));
    EXPECT_EQ(GameGlobals.ladder, ladder);
    EXPECT_EQ(GameGlobals.ladderRound, 1);
    EXPECT_EQ(GameGlobals.tournamentOutcome, 0);
    EXPECT_EQ(GameGlobals.runState, RunStateTournamentLost);
}

// Leaving a decided match ends it at once with its outcome, without waiting for the banner,
// whose own end later changes nothing.
TEST_F(TournamentGuiTest, LeavingADecidedMatchEndsItAtOnceWithItsOutcome) {
    GameGlobals.tournamentRound = 2;
    GameGlobals.ladderRound = 1;
    finishGame(4, 11);
    ASSERT_TRUE(runUntil([&] { return GameGlobals.messageBannerState == -1; }));
    ASSERT_TRUE(match.base.end.leave());
    EXPECT_EQ(GameGlobals.runState, RunStateTournamentLost);
    EXPECT_EQ(GameGlobals.tournamentOutcome, 0);
    EXPECT_EQ(GameGlobals.tournamentRound, 3);
    match.time.runFor(4);
    match.frame();
    EXPECT_EQ(GameGlobals.runState, RunStateTournamentLost);
    EXPECT_EQ(GameGlobals.tournamentRound, 3);
    EXPECT_EQ(match.count("bookTourn:1:lost:4-11:round2"), 1);
    EXPECT_EQ(match.count("showTournStats:out"), 1);
}

class HeadToHeadGuiTest : public GuiTest {
protected:
    HeadToHeadGuiTest() : GuiTest(GameModeHeadToHead) {}
};

TEST_F(HeadToHeadGuiTest, AWinByTheFarPlayerShowsOnlyTheirBanner) {
    finishGame(7, 11);
    ASSERT_TRUE(runUntil([&] { return match.called("gameOverHead2Head"); }));
    EXPECT_TRUE(shown("show 9509"));
    EXPECT_FALSE(shown("show 9508"));
    EXPECT_TRUE(shown("text 9511 AnimCongratulationsH2HKey"));
}

TEST_F(HeadToHeadGuiTest, AGameLostOnALetServeErrorStillEnds) {
    // The last point goes to the far player from the let state, which names no fault: the
    // message object then reaches its won stage before any banner starts.
    match.core().setPlayerScore(0, 10);
    match.core().setPlayerScore(1, 11);
    match.referee().setState(12);
    match.referee().collisionHandler(MatchHarness::contact(TableBackName));
    ASSERT_TRUE(runUntil([&] { return match.called("gameOverHead2Head"); }));
    EXPECT_EQ(match.core().getGameScore(1), 12);
    EXPECT_TRUE(shown("show 9509"));
}

TEST_F(HeadToHeadGuiTest, AFaultIsShownToBothPlayers) {
    match.referee().setState(4);
    match.referee().collisionHandler(
        MatchHarness::contact(TableFrontName)); // a serve straight onto the far half
    match.run(1.0 / 60);
    EXPECT_EQ(match.referee().getFault(), BallManager::OffTable);
    EXPECT_EQ(GameGlobals.faultBannerState, -1);
    EXPECT_EQ(match.presenter->view(BannerPresenter::FaultLabel1).text, "Player1Key\nAnimOffTable");
    match.time.runFor(2.31);
    EXPECT_EQ(GameGlobals.faultBannerState, 1);
    EXPECT_EQ(match.presenter->view(BannerPresenter::FaultLabel2).text, "");
}

} // namespace
