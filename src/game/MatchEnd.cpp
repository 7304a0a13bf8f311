#include "game/MatchEnd.h"

#include "game/GameBase.h"
#include "game/GameGlobals.h"
#include "game/OpponentRoster.h"
#include "game/PingPongCore.h"
#include "platform/Log.h"
#include "platform/Random.h"
#include "platform/UserDefaults.h"

namespace game {

namespace {

constexpr const char* kLadderFull = "MatchEnd: ladder round %d has no row to fill";
constexpr const char* kNotSaved =
    "the preferences could not be written; it waits in memory for the next save";
constexpr const char* kKeptNowhere = "a simulation: kept nowhere";
constexpr int kArcadePaddleScore = 10000; // an arcade score that unlocks paddle 3
constexpr int kArcadePaddle = 3;
constexpr int kHeadToHeadPaddle = 2;
constexpr int kChampionPaddle = 7; // a won tournament final

int stars(int country, const char* what) {
    const OpponentRow* row = opponentRow(country, what);
    return row ? row->starLevel : 0;
}

bool ranked(unsigned mode) {
    return mode == GameModeCareer || mode == GameModeTournament;
}

} // namespace

MatchEnd::MatchEnd(GameBase& app) : app_(app) {}

void MatchEnd::begin() {
    phase_ = Phase::UnderWay;
    result_ = Result{};
    endStateRequested_ = false;
    eventOpen_ = true;
    app_.trackGameStart();
}

void MatchEnd::scoreChanged() {
    const PingPongCore* core = GameGlobals.core;
    if (phase_ == Phase::UnderWay && core && core->checkForGameover() != 0)
        decide();
}

void MatchEnd::decide() {
    const PingPongCore& core = *GameGlobals.core;
    const Globals& g = GameGlobals;
    Result r;
    r.mode = g.gameMode;
    r.winner = core.checkForGameover();
    r.points = {core.getGameScore(0), core.getGameScore(1)};
    r.opponentCountry = g.opponentCountry;
    r.playerCountry = g.playerCountry;
    r.round = g.tournamentRound;
    r.final = r.mode == GameModeTournament && g.ladderRound == 2;
    result_ = r;
    phase_ = Phase::Decided;
    const bool saved = book();
    const char* outcome = r.mode == GameModeArcade ? "over"
                          : r.won()                ? "won by the near player"
                                                   : "won by the far player";
    if (!app_.keepsResults())
        plat::logf(plat::LogLevel::Info, "match: %s match %s %d-%d (%s)", gameModeName(r.mode), outcome,
                   r.points[0], r.points[1], kKeptNowhere);
    else if (saved)
        plat::logf(plat::LogLevel::Info, "match: %s match %s %d-%d, kept", gameModeName(r.mode), outcome,
                   r.points[0], r.points[1]);
    else
        plat::logf("match: %s match %s %d-%d, not saved: %s", gameModeName(r.mode), outcome, r.points[0],
                   r.points[1], kNotSaved);
}

// Every effect of the result (records, Cogs, the unlocks of paddles and countries, the
// achievements and leaderboard scores they report, the tournament's flags) happens here, at the
// decision, and reaches the preferences file in one write: a process killed at any moment keeps
// all of the result or none of it, and no screen that follows adds to it. True once that write
// is on disk.
bool MatchEnd::book() {
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    bool refused = false;
    {
        plat::UserDefaults::Batch save(defaults);
        bookEffects();
        refused = save.refused(); // some effect could not be kept: not all of the result is there
    }
    // A failed write stays pending in the store; asking once more says whether it is on disk.
    return defaults.synchronize() && !refused;
}

void MatchEnd::bookEffects() {
    Result& r = result_;
    const int award = stars(GameGlobals.core->getOpponentIndex(), "opponent") + 1;
    switch (r.mode) {
    case GameModeCareer:
        app_.bookCareer(r.opponentCountry, r.won(), r.points[0], r.points[1]);
        if (r.won()) {
            r.cogs = award;
            app_.awardCogs(r.cogs);
        }
        break;
    case GameModeTournament:
        app_.bookTourn(r.playerCountry, r.won(), r.points[0], r.points[1], r.round);
        if (r.won()) {
            GameGlobals.tournamentCogs += award;
            // The final pays what the tournament gathered, and 2 more.
            if (r.round == 3) {
                // The champion's paddle: the ladder's congratulations only show it.
                app_.unlockPaddle(kChampionPaddle, false);
                r.cogs = GameGlobals.tournamentCogs + 2;
                GameGlobals.tournamentCogs = r.cogs;
                app_.awardCogs(r.cogs);
            }
        }
        break;
    case GameModeArcade:
        // Its score is the game-over screen's to keep (the rules hand it over with run state 3).
        if (r.points[0] >= kArcadePaddleScore)
            app_.unlockPaddle(kArcadePaddle, false);
        break;
    case GameModeHeadToHead:
        app_.unlockPaddle(kHeadToHeadPaddle, false);
        break;
    default:
        break;
    }
}

void MatchEnd::bannerEnded() {
    if (phase_ != Phase::Decided)
        return; // left already, or the next match's
    if (GameGlobals.runState == RunStatePaused)
        return; // the pause screen's Continue or Quit ends it
    requestEndState();
    // The delegate ends a head-to-head match itself; no frame comes after it.
    if (result_.mode == GameModeHeadToHead)
        finish(true);
}

void MatchEnd::endOfFrame() {
    const unsigned state = GameGlobals.runState;
    if (phase_ == Phase::Decided && endStateRequested_ &&
        (state == RunStateMatchOver || state == RunStateTournamentFinished))
        finish(true);
}

bool MatchEnd::leave() {
    if (phase_ != Phase::Decided)
        return false;
    GameGlobals.systemPauseMark = 0;
    requestEndState();
    finish(true);
    return true;
}

void MatchEnd::quit(int pointsAgainst) {
    if (phase_ == Phase::Decided) {
        leave();
        return;
    }
    if (phase_ != Phase::UnderWay)
        return;
    phase_ = Phase::None;
    if (PingPongCore* core = GameGlobals.core)
        core->setState(RunStateQuit);
    // Booked before the timed event's line: see programEnds().
    bookQuit(pointsAgainst);
    endTimedEvent();
    if (result_.mode == GameModeCareer)
        app_.showCareerStats();
    else if (result_.mode == GameModeTournament)
        app_.showTournStats(false);
}

void MatchEnd::programEnds() {
    if (phase_ == Phase::Decided) {
        GameGlobals.systemPauseMark = 0;
        requestEndState();
        finish(false);
    } else if (phase_ == Phase::UnderWay) {
        const PingPongCore* core = GameGlobals.core;
        phase_ = Phase::None;
        if (PingPongCore* c = GameGlobals.core)
            c->setState(RunStateQuit);
        app_.stopTimer();
        // Booked before anything is said (the timed event writes a line): a line to an output
        // whose reader stopped reading waits, one whose reader is gone fails, and a stop meanwhile
        // must find the match on disk.
        bookQuit(core ? core->getGameScore(1) : 0);
        endTimedEvent();
    }
}

// A match quit before it was decided: lost, with no points for and the points against it had.
void MatchEnd::bookQuit(int pointsAgainst) {
    const Globals& g = GameGlobals;
    Result r;
    r.mode = g.gameMode;
    r.winner = 2;
    r.points = {0, pointsAgainst};
    r.opponentCountry = g.opponentCountry;
    r.playerCountry = g.playerCountry;
    r.round = g.tournamentRound;
    result_ = r;
    if (!ranked(r.mode))
        return;
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    bool refused = false;
    {
        plat::UserDefaults::Batch save(defaults);
        if (r.mode == GameModeCareer)
            app_.bookCareer(r.opponentCountry, false, 0, pointsAgainst);
        else
            app_.bookTourn(r.playerCountry, false, 0, pointsAgainst, r.round);
        refused = save.refused();
    }
    const bool saved = defaults.synchronize() && !refused;
    if (!app_.keepsResults())
        plat::logf(plat::LogLevel::Info, "match: %s match quit, lost 0-%d (%s)", gameModeName(r.mode),
                   pointsAgainst, kKeptNowhere);
    else if (saved)
        plat::logf(plat::LogLevel::Info, "match: %s match quit, kept as lost 0-%d", gameModeName(r.mode),
                   pointsAgainst);
    else
        plat::logf("match: %s match quit, lost 0-%d, not saved: %s", gameModeName(r.mode), pointsAgainst,
                   kNotSaved);
}

void MatchEnd::requestEndState() {
    if (endStateRequested_)
        return;
    endStateRequested_ = true;
    PingPongCore* core = GameGlobals.core;
    if (!core)
        return;
    if (result_.mode == GameModeTournament) {
        if (result_.won()) {
            simulateLadderRound();
            if (result_.final)
                GameGlobals.tournamentOutcome = 1;
        } else {
            GameGlobals.tournamentOutcome = 0;
        }
        core->setState(RunStateTournamentFinished);
    } else {
        core->setState(RunStateMatchOver); // head-to-head: the delegate's gameOverHead2Head
    }
}

void MatchEnd::finish(bool screens) {
    phase_ = Phase::None;
    PingPongCore* core = GameGlobals.core;
    switch (result_.mode) {
    case GameModeCareer:
        endTimedEvent();
        app_.addMenuView();
        if (core)
            core->setState(RunStateGameOverShown);
        app_.stopTimer();
        if (screens)
            app_.showCareerStats();
        break;
    case GameModeArcade:
        endTimedEvent();
        app_.addMenuView();
        if (core)
            core->setState(RunStateGameOverShown);
        // The arcade frame timer goes on, only drawing; left from the pause screen it stays off.
        if (screens)
            app_.showGameOver();
        break;
    case GameModeTournament: {
        app_.stopTimer();
        endTimedEvent();
        Globals& g = GameGlobals;
        if (g.tournamentRound <= 3)
            ++g.tournamentRound;
        const bool stillIn = g.tournamentOutcome != 0;
        if (core)
            core->setState(stillIn ? RunStateTournamentWon : RunStateTournamentLost);
        app_.addMenuView();
        if (screens) {
            app_.showTournStats(stillIn);
            if (stillIn)
                app_.showTournament();
        }
        break;
    }
    default: // head-to-head: gameOverHead2Head showed the main menu
        app_.stopTimer();
        endTimedEvent();
        break;
    }
}

void MatchEnd::endTimedEvent() {
    if (!eventOpen_)
        return;
    eventOpen_ = false;
    app_.trackGameEnd();
}

// The other matches of the round the player goes on from: each goes to a with chance
// (stars(a) + 1) / (stars(a) + stars(b) + 2).
void MatchEnd::simulateLadderRound() {
    const int r = GameGlobals.ladderRound + 1;
    auto& ladder = GameGlobals.ladder;
    if (r < 1 || r >= static_cast<int>(ladder.size())) {
        plat::logf(kLadderFull, r);
        return;
    }
    GameGlobals.ladderRound = r;
    const auto& previous = ladder[static_cast<size_t>(r - 1)];
    auto& row = ladder[static_cast<size_t>(r)];
    row[0] = previous[0]; // the player advances
    for (int i = 1, k = 0; i <= 3; ++i, k += 2) {
        const int a = previous[static_cast<size_t>(k + 2)];
        const int b = previous[static_cast<size_t>(k + 3)];
        if (a == -1)
            break;
        const int sa = stars(a, "ladder country");
        const int n = sa + stars(b, "ladder country") + 2;
        int g = static_cast<int>(static_cast<double>(plat::Random::next()) * 4.656613e-10 * n);
        if (g == n)
            g = n - 1;
        row[static_cast<size_t>(i)] = g <= sa ? a : b;
    }
}

} // namespace game
