#pragma once
// What the game core asks of the application around it: sounds, music and the end of a
// match leave the core through this interface, which the application delegate implements,
// so the core depends on neither the menus nor the audio engine. Main thread only.
//
// The end-of-match hooks below are what the match's end (MatchEnd) asks of the delegate and the
// menus behind it; each does nothing unless the application overrides it.
#include <memory>

namespace audio {
class ALBuffer;
}

namespace game {

class MatchEnd;

class GameBase {
public:
    virtual ~GameBase() = default;

    virtual void playSound(const std::shared_ptr<audio::ALBuffer>& buffer) = 0;
    virtual void stopMusic() = 0;
    virtual void setScore(int score) = 0; // the finished match's score
    virtual void gameOverHead2Head() = 0; // ends a head-to-head match
    virtual void animatePaddleOn() = 0;   // near paddle's hit frames
    virtual void animateNetOn() = 0;      // net-shake frames

    // The owner of the end of a match; null where the application keeps none (then no match is
    // ever decided or ended).
    virtual MatchEnd* matchEnd() { return nullptr; }

    // Whether the results it books outlast the process (the player's records); a simulation's
    // keep nothing, so its matches are never said kept.
    virtual bool keepsResults() const { return true; }
    virtual void awardCogs(int /*cogs*/) {} // a won match's Cogs
    virtual void trackGameStart() {}        // the mode's timed analytics event starts
    virtual void trackGameEnd() {}          // and ends
    virtual void stopTimer() {}             // the frame timer stops
    virtual void addMenuView() {}           // the menus come back over the match
    virtual void unlockPaddle(int /*paddle*/, bool /*bought*/) {}
    // A finished or quit match's records, without a screen.
    virtual void bookCareer(int /*opponentCountry*/, bool /*won*/, int /*pointsFor*/, int /*pointsAgainst*/) {
    }
    virtual void bookTourn(int /*playerCountry*/, bool /*won*/, int /*pointsFor*/, int /*pointsAgainst*/,
                           int /*round*/) {}
    virtual void showGameOver() {}                   // arcade game-over screen
    virtual void showCareerStats() {}                // the career board, after a career match
    virtual void showTournStats(bool /*stillIn*/) {} // the tournament board; shown when the player is out
    virtual void showTournament() {}                 // the ladder after a match the player did not lose

    // The sprite animation timers the renderer starts when an animation's first frame is drawn.
    virtual void setupBallTimer() {}   // the ball's spin frames
    virtual void setupPaddleTimer() {} // the near paddle's hit frames
    virtual void setupNetTimer() {}    // the net-shake frames
};

} // namespace game
