#pragma once
// How a match ends. This object alone says whether a match is being played, is decided or is
// over. It decides a match the moment its deciding point is scored, holds the result (the mode,
// who won, the points, the Cogs it pays, the tournament round) and books it there and then, in
// one save of the preferences, with every effect it has: records, Cogs, the paddles and countries
// it unlocks, the achievements and leaderboard scores they report, the tournament's flags.
// Whatever happens afterwards, the match counts as it was decided, once, and the banners and
// screens that follow (the ladder's congratulations, the boards) only show it. It then ends the
// match once: when its last banner has run out (through the run state that ends the match and
// the frame's end step), or at once when the player leaves it (Continue or Quit on the pause
// screen, the program's end: window closed, Ctrl-C or another ending signal, a time limit, the
// display gone). A match left before it is decided counts as the pause screen's Quit counts it:
// a career or tournament match as lost. The log line that says a result is kept is written only
// once the save is on disk.
//
// Everything that asks about the end of a match asks this object: the rules core (the deciding
// point), the message object (the last banner's end), the frame's end step, pause and resume,
// the menus' Continue and Quit, and the program's end. It reaches the application (records,
// Cogs, screens, the timed analytics event) through GameBase. The application delegate holds it.
// Main thread only.
#include <array>

namespace game {

class GameBase;

class MatchEnd {
public:
    enum class Phase {
        None,     // no match, or the last one has ended
        UnderWay, // being played: nothing decided yet
        Decided,  // its deciding point is scored and its result booked; its end is to come
    };

    struct Result {
        unsigned mode = 0;
        int winner = 0;              // 1 the near player (arcade: the game is over), 2 the far player
        std::array<int, 2> points{}; // near, far (arcade: the score and the lives left)
        int opponentCountry = 0;
        int playerCountry = 0;
        int round = 0;      // the tournament round played, 1 to 3
        bool final = false; // a tournament final
        int cogs = 0;       // what the match paid: a won career match, a won final
        bool won() const { return winner == 1; }
    };

    explicit MatchEnd(GameBase& app);
    MatchEnd(const MatchEnd&) = delete;
    MatchEnd& operator=(const MatchEnd&) = delete;

    // A match starts: its timed event opens.
    void begin();
    // The rules core's points changed: a match whose game is now over is decided and booked.
    void scoreChanged();
    // The decided match's last banner has run out: the run state that ends the match is asked
    // for (a tournament's ladder moves on first), unless the pause screen is up, whose Continue
    // or Quit then ends it.
    void bannerEnded();
    // The frame's end step: a decided match whose ending run state is set ends, with its screen.
    void endOfFrame();
    // The player leaves a decided match (the pause screen's Continue or Quit): it ends as decided,
    // now, with its screen. False, doing nothing, when no match is decided.
    bool leave();
    // The player quits a match under way (the pause screen's Quit): a career or tournament match
    // counts as lost, with no points for and `pointsAgainst` against, and its board shows.
    // A decided match is left as decided instead. Nothing outside a match.
    void quit(int pointsAgainst);
    // The program ends: a decided match ends as decided, one under way as quit with the far
    // player's points so far against. No screen follows.
    void programEnds();

    Phase phase() const { return phase_; }
    bool isUnderWay() const { return phase_ == Phase::UnderWay; }
    bool isDecided() const { return phase_ == Phase::Decided; }
    // The last decided match's result (kept after its end).
    const Result& result() const { return result_; }

private:
    void decide();
    bool book();
    void bookEffects();
    void bookQuit(int pointsAgainst);
    void requestEndState();
    void finish(bool screens);
    void simulateLadderRound();
    void endTimedEvent();

    GameBase& app_;
    Phase phase_ = Phase::None;
    Result result_;
    bool endStateRequested_ = false;
    bool eventOpen_ = false;
};

} // namespace game
