#pragma once
// What the game core asks of the application around it: sounds, music and the end of a
// match leave the core through this interface, which the application delegate implements,
// so the core depends on neither the menus nor the audio engine. Main thread only.
#include <memory>

namespace audio {
class ALBuffer;
}

namespace game {

class GameBase {
public:
    virtual ~GameBase() = default;

    virtual void playSound(const std::shared_ptr<audio::ALBuffer> &buffer) = 0;
    virtual void stopMusic() = 0;
    virtual void setScore(int score) = 0; // the finished match's score
    virtual void gameOverHead2Head() = 0; // ends a head-to-head match
    virtual void animatePaddleOn() = 0;   // near paddle's hit frames
    virtual void animateNetOn() = 0;      // net-shake frames
};

} // namespace game
