#pragma once
// What the game core asks of the application around it: sounds, music and the end of a
// match leave the core through this interface, which the application delegate implements,
// so the core depends on neither the menus nor the audio engine. Main thread only.
//
// The end-of-match hooks below are what the frame's end-of-match step asks of the delegate
// and the menus behind it; each does nothing unless the application overrides it.
#include <memory>

namespace audio {
class ALBuffer;
}

namespace game {

class GameBase {
public:
    virtual ~GameBase() = default;

    virtual void playSound(const std::shared_ptr<audio::ALBuffer>& buffer) = 0;
    virtual void stopMusic() = 0;
    virtual void setScore(int score) = 0; // the finished match's score
    virtual void gameOverHead2Head() = 0; // ends a head-to-head match
    virtual void animatePaddleOn() = 0;   // near paddle's hit frames
    virtual void animateNetOn() = 0;      // net-shake frames

    virtual void awardCogs(int /*cogs*/) {} // a won match's Cogs
    virtual void trackGameEnd() {}          // the mode's timed analytics event ends
    virtual void stopTimer() {}             // the frame timer stops
    virtual void addMenuView() {}           // the menus come back over the match
    virtual void unlockPaddle(int /*paddle*/, bool /*bought*/) {}
    virtual void showGameOver() {} // arcade game-over screen
    virtual void saveCareer(int /*opponentCountry*/, bool /*won*/, int /*pointsFor*/, int /*pointsAgainst*/) {
    }
    virtual void saveTourn(int /*playerCountry*/, bool /*won*/, int /*pointsFor*/, int /*pointsAgainst*/,
                           int /*round*/) {}
    virtual void showTournament() {} // the ladder after a match the player did not lose

    // The sprite animation timers the renderer starts when an animation's first frame is drawn.
    virtual void setupBallTimer() {}   // the ball's spin frames
    virtual void setupPaddleTimer() {} // the near paddle's hit frames
    virtual void setupNetTimer() {}    // the net-shake frames
};

} // namespace game
