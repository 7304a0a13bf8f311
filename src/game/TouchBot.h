#pragma once
// A stand-in finger for headless matches: each frame it decides where its player's paddle
// should be (draw back and push through to serve, line up behind an incoming ball, swing
// through it) and writes the touch point that puts it there into the rules singleton's touch
// table, so the HumanController and the camera's screen-to-table mapping do the rest exactly
// as for a real finger. It misses now and then on purpose, from its own seeded generator, so
// matches end; it never draws on the game's random source. Main thread only.
#include <cstdint>

namespace game {

class Main;

class TouchBot {
public:
    TouchBot(int who, uint64_t seed, float missChance = 0.12f);

    // Writes this frame's touch through the dispatcher, as the touch input does.
    void act(Main& main);
    // This frame's choice without writing it: the point of the touch table (with the grab
    // offsets added, as the player's controller reads it) that puts the paddle where the bot
    // wants it. False when the bot has nothing to do (no match, the computer's paddle).
    bool aim(float& x, float& y);
    int getWho() const { return who_; }

    // The touch point (touch-table coordinates) that the camera maps onto the table plane at
    // (x, y), found by Newton steps on the camera's own mapping. False without a camera.
    static bool touchFor(float x, float y, float& sx, float& sy);

private:
    float uniform(); // [0, 1) from the bot's own generator
    void chooseServe();
    void chooseReturn();

    int who_;
    uint64_t state_;
    float missChance_;
    bool serveChosen_ = false;
    float serveX_ = 0;
    int serveWait_ = 0;
    bool tracking_ = false;
    float aimError_ = 0;
    bool swing_ = false;
    float hitDepth_ = 52;
    float lastSx_ = 512;
    float lastSy_ = 600;
};

} // namespace game
