#pragma once
// Whole matches without a window, on the virtual clock: the frame driver's tick (the 1/60 s
// timer, the dispatcher's enterFrame and exitFrame, the frame's banner and end-of-match steps)
// with banners completed by the headless presenter, the far paddle played by the computer
// opponent (or a second bot in head-to-head) and the near paddle by a TouchBot through the
// touch table. The same arguments give the same match, frame for frame.
//
// One simulator at a time per process: it owns the dispatcher, the rules singleton and the
// process-wide game state while it lives. Main thread only.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace game {

class Game;
class GameBase;
class Main;
class SpriteRenderer;
class TouchBot;
class HeadlessBannerPresenter;

struct MatchSetup {
    unsigned mode = 3; // GameGlobals.gameMode: 0 arcade, 1 tournament, 2 head-to-head, 3 career
    uint32_t seed = 1;
    int opponent = -1; // roster row 1-40; -1 picks one from the seed (tournament: the ladder's)
    int paddle = 0;    // the player's paddle design
    float difficulty = 0.25f;
    float missChance = 0.12f; // the bots' chance to misjudge an incoming ball
    int maxFrames = 60 * 60 * 60;
};

struct MatchResult {
    unsigned mode = 0;
    uint32_t seed = 0;
    int opponent = 0;
    std::array<int, 2> score{}; // arcade: score and lives left
    int winner = -1;            // 0 near player, 1 far player (arcade: 1 once the lives are gone)
    int frames = 0;
    std::string end; // the end-of-match hook that closed the match, "timeout" when none came
    int netCrossings = 0;
    int longestRally = 0; // returns in one point
    int points = 0;
    bool finite = true; // no NaN or infinity ever in the ball's or paddles' state

    std::string json() const;
};

class MatchSimulator {
public:
    MatchSimulator();
    ~MatchSimulator();
    MatchSimulator(const MatchSimulator&) = delete;
    MatchSimulator& operator=(const MatchSimulator&) = delete;

    // Plays one match to its end (or setup.maxFrames) and reports it.
    MatchResult play(const MatchSetup& setup);

    // The pieces, for tests and benchmarks that drive frames themselves.
    Main& main() { return *main_; }
    Game& game();
    HeadlessBannerPresenter& presenter() { return *presenter_; }
    // Sets up a match as the menus and beginGame would, without running it.
    void begin(const MatchSetup& setup);
    // One tick of the frame driver, the bots' touches included.
    void tick();
    // The bots' touches of one frame (tick() does this before the match frame).
    void actBots();

    // Draws every frame through `renderer`, which then also loads each match's textures, in
    // place of the frame's steps without drawing; null goes back to those. Either way the
    // match plays the same.
    void setRenderer(SpriteRenderer* renderer) { renderer_ = renderer; }
    // Runs after every frame, the one drawn at each match start included.
    void setFrameObserver(std::function<void()> observer) { observer_ = std::move(observer); }
    // The application the simulated match talks to (renderers are made with it).
    GameBase& base();

private:
    struct Base;
    void prepareTournament(uint32_t seed);
    void finish(const std::string& end);
    void observe();
    void drawFrame();

    std::unique_ptr<Base> base_;
    std::shared_ptr<HeadlessBannerPresenter> presenter_;
    std::unique_ptr<Main> main_;
    std::unique_ptr<TouchBot> bots_[2];
    bool ownsVirtualClock_ = false;
    bool running_ = false;
    MatchSetup setup_;
    MatchResult result_;
    float lastBallY_ = 0;
    SpriteRenderer* renderer_ = nullptr;
    std::function<void()> observer_;
};

} // namespace game
