/*
 * Plays complete matches by driving the dispatcher frame by frame on the virtual clock. play()
 * calls begin() to set up the globals, core and bots, then a repeating timer on the main run loop
 * calls tick(), which moves the bots, advances the match, samples it and draws. The match ends
 * when a hook in Base, or the frame limit, calls finish(), which stores the reason and stops the
 * loop. Setup and play both work through the process-wide GameGlobals, so the order of the steps
 * matters.
 */
#include "game/MatchSimulator.h"

#include <cmath>
#include <cstdio>

#include "game/Ball.h"
#include "game/BallManager.h"
#include "game/FrameReactions.h"
#include "game/Game.h"
#include "game/GameBase.h"
#include "game/GameGlobals.h"
#include "game/HeadlessBannerPresenter.h"
#include "game/Main.h"
#include "game/MatchAccess.h"
#include "game/MatchEnd.h"
#include "game/Paddle.h"
#include "game/PingPongCore.h"
#include "game/Projection.h"
#include "game/SpriteRenderer.h"
#include "game/TouchBot.h"
#include "platform/Clock.h"
#include "platform/Random.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

namespace game {

namespace {
constexpr double kFramePeriod = 1.0 / 60;

bool finite(const Vector& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}
} // namespace

std::string MatchResult::json() const {
    // Exactly the keys of the line the tooling reads; the other counts stay in the result.
    char line[256];
    // snprintf cuts the line at 255 characters rather than run past the buffer.
    std::snprintf(
        line, sizeof line,
        "{\"mode\":\"%s\",\"seed\":%u,\"score\":[%d,%d],\"winner\":%d,\"frames\":%d,\"end\":\"%s\"}",
        gameModeName(mode), seed, score[0], score[1], winner, frames, end.c_str());
    return line;
}

// The application as the simulator plays it: the screens that follow a match's end close it
// (named as the tooling has always read them).
struct MatchSimulator::Base : GameBase {
    explicit Base(MatchSimulator& sim) : sim(sim) {}
    void playSound(const std::shared_ptr<audio::ALBuffer>&) override {}
    void stopMusic() override {}
    void setScore(int) override {}
    void gameOverHead2Head() override { sim.finish("gameOverHead2Head"); }
    void animatePaddleOn() override {}
    void animateNetOn() override {}
    MatchEnd* matchEnd() override { return &end; }
    bool keepsResults() const override { return false; }
    void showCareerStats() override { sim.finish("saveCareer"); }
    void showGameOver() override { sim.finish("showGameOver"); }
    void showTournStats(bool) override { sim.finish("saveTourn"); }

    MatchSimulator& sim;
    MatchEnd end{*this};
};

MatchSimulator::MatchSimulator() {
    // Remember who switched the clock, so that the destructor restores real time only if this
    // object turned it off.
    if (!plat::Clock::isVirtual()) {
        plat::Clock::setVirtual(true);
        ownsVirtualClock_ = true;
    }
    GameGlobals = Globals{};
    GameGlobals.setColdStartValues();
    GameGlobals.difficulty = DefaultDifficulty;
    resetProjectionView();
    presenter_ = std::make_shared<HeadlessBannerPresenter>();
    presenter_->setKeepsLog(false); // nothing of a run reads it; presenter() turns it back on
    base_ = std::make_unique<Base>(*this);
    // The factory holds its own shared reference, so every Game it makes reports to this one
    // presenter.
    std::shared_ptr<HeadlessBannerPresenter> presenter = presenter_;
    main_ = std::make_unique<Main>([presenter] { return std::make_shared<Game>(presenter); });
    GameGlobals.mainObject = main_.get();
    main_->setBase(base_.get());
}

MatchSimulator::~MatchSimulator() {
    // The dispatcher holds a raw pointer to base_, so it goes first, while base_ and the global
    // pointer to it are still valid.
    main_.reset();
    GameGlobals.mainObject = nullptr;
    if (ownsVirtualClock_) {
        // Let work already queued on the run loop finish on virtual time before real time returns.
        plat::RunLoop::main().runUntilIdle();
        plat::Clock::setVirtual(false);
    }
}

Game& MatchSimulator::game() {
    return *match::game();
}

void MatchSimulator::prepareTournament(uint32_t seed) {
    GameGlobals.tournamentRound = 1;
    GameGlobals.ladderRound = 0;
    GameGlobals.tournamentOutcome = -1;
    GameGlobals.tournamentCogs = 0;
    // Eight different countries for the quarter-finals, the player first.
    std::array<int, 40> countries{};
    for (int i = 0; i < 40; ++i)
        countries[static_cast<size_t>(i)] = i + 1;
    // One generator step before the first draw mixes the seed; the arithmetic is 64-bit unsigned
    // and wraps by design.
    uint64_t s = seed * 6364136223846793005ull + 1442695040888963407ull;
    for (int i = 0; i < 8; ++i) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // A partial shuffle: slot i swaps with a slot from i to 39, so no country is drawn twice.
        // For i = 7 the remainder is 0 to 32 and j is 7 to 39.
        const int j = i + static_cast<int>((s >> 33) % static_cast<uint64_t>(40 - i));
        std::swap(countries[static_cast<size_t>(i)], countries[static_cast<size_t>(j)]);
    }
    // -1 marks the places of rounds not played yet; only row 0 is filled below.
    for (auto& row : GameGlobals.ladder)
        row.fill(-1);
    for (size_t i = 0; i < 8; ++i)
        GameGlobals.ladder[0][i] = countries[i];
    GameGlobals.setPlayerCountry(countries[0]);
}

void MatchSimulator::begin(const MatchSetup& setup) {
    setup_ = setup;
    result_ = MatchResult{};
    result_.mode = setup.mode;
    result_.seed = setup.seed;
    // Seed before any other setup step, so that whatever draws random numbers from here on repeats
    // for the same seed.
    plat::Random::seed(setup.seed);
    // So the millisecond stamps (and with them every frame-rate multiplier) repeat exactly.
    plat::Clock::alignVirtual();

    PingPongCore& core = main_->core();
    GameGlobals.gameMode = setup.mode;
    GameGlobals.difficulty = setup.difficulty;
    int opponent = setup.opponent;
    if (setup.mode == GameModeTournament) {
        // A tournament in progress keeps its ladder; a new one is drawn only when the round is
        // outside 1 to 3 or the outcome is 0.
        if (GameGlobals.tournamentRound < 1 || GameGlobals.tournamentRound > 3 ||
            GameGlobals.tournamentOutcome == 0)
            prepareTournament(setup.seed);
        // Column 0 of the row is the player and column 1 the opponent, so setup.opponent is
        // ignored here.
        opponent = GameGlobals.ladder[static_cast<size_t>(GameGlobals.ladderRound)][1];
    } else if (opponent < 1 || opponent > 40) {
        // Any row outside 1 to 40 falls back to the seed: 85 gives 1 + 5 = row 6, and 80 gives row
        // 1.
        opponent = 1 + static_cast<int>(setup.seed % 40);
    }
    GameGlobals.setOpponentCountry(opponent);
    core.setOpponentIndex(opponent);
    core.setPaddleIndex(setup.paddle);
    GameGlobals.setSelectedPaddle(setup.paddle);
    result_.opponent = core.getOpponentIndex();

    bots_[0] = std::make_unique<TouchBot>(0, setup.seed, setup.missChance);
    // Outside head-to-head the second slot is null, which also drops a bot left by an earlier
    // match.
    bots_[1] = setup.mode == GameModeHeadToHead ? std::make_unique<TouchBot>(1, setup.seed, setup.missChance)
                                                : nullptr;

    // beginGame: the match's sprites, the per-match values, the playing state, the rules'
    // start, one frame drawn.
    if (renderer_) {
        if (setup.mode == GameModeTournament || setup.mode == GameModeCareer)
            renderer_->loadBackFlag();
        renderer_->loadGameItems();
    }
    GameGlobals.setMatchStartValues();
    core.setState(RunStatePlaying);
    base_->end.begin();
    main_->startGame();
    drawFrame();
    lastBallY_ = 0;
}

GameBase& MatchSimulator::base() {
    return *base_;
}

void MatchSimulator::drawFrame() {
    if (renderer_)
        renderer_->renderScene();
    else
        FrameReactions::runFrame();
    if (observer_)
        observer_();
}

void MatchSimulator::finish(const std::string& end) {
    // The first reason wins; a later hook of the same match cannot overwrite it.
    if (!result_.end.empty())
        return;
    result_.end = end;
    running_ = false;
    plat::RunLoop::main().stop();
}

void MatchSimulator::observe() {
    const Ball* ball = match::ball();
    const BallManager* referee = match::referee();
    if (!ball)
        return;
    const Vector& at = ball->getPosition();
    // Once false, the flag stays false until the next begin().
    if (!finite(at) || !finite(ball->getRigidBody().getLinearVelocity()))
        result_.finite = false;
    for (int i = 0; i < 2; ++i) {
        if (const Paddle* paddle = match::paddle(i); paddle && !finite(paddle->getPosition()))
            result_.finite = false;
    }
    // The table spans y -45.5 to 45.5, so a change of sign is a pass over the net line: 3 then -2
    // counts one, while 0 belongs to the positive side.
    if (ball->getInPlay() && ball->getActive() && ((lastBallY_ < 0) != (at.y < 0)))
        ++result_.netCrossings;
    // Updated even when the ball is out of play, so that moving it between points is not counted
    // later as a crossing.
    lastBallY_ = at.y;
    if (referee)
        result_.longestRally = std::max(result_.longestRally, referee->getRallyHitCount());
}

void MatchSimulator::actBots() {
    for (const auto& bot : bots_) {
        if (bot)
            bot->act(*main_);
    }
}

void MatchSimulator::tick() {
    // The state is read once, before the frame can change it. In other states the match stands
    // still, but frames are still drawn and counted, so the limit can end a stalled match.
    const unsigned state = GameGlobals.runState;
    if (state == RunStatePlaying || state == RunStateMatchOver) {
        ++GameGlobals.tickCount;
        // Touches go in before enterFrame, so that this frame's step sees them.
        actBots();
        main_->enterFrame();
        main_->exitFrame();
        observe();
    }
    drawFrame();
    ++result_.frames;
    // running_ is set only by play(), so callers who drive tick() themselves get no timeout.
    if (running_ && result_.frames >= setup_.maxFrames)
        finish("timeout");
}

MatchResult MatchSimulator::play(const MatchSetup& setup) {
    begin(setup);
    running_ = true;
    std::shared_ptr<plat::Timer> timer = plat::Timer::scheduled(
        kFramePeriod, true, [this](plat::Timer&) { tick(); }, &plat::RunLoop::main());
    // run() may return before the match is over; only finish() ends this loop.
    while (running_)
        plat::RunLoop::main().run();
    timer->invalidate();

    const PingPongCore& core = main_->core();
    result_.score = {core.getGameScore(0), core.getGameScore(1)};
    // 1 means the near player won and 2 the far one, stored as 0 and 1; 0, as after a timeout,
    // becomes -1. In arcade any nonzero value means the lives are gone.
    const int over = core.checkForGameover();
    if (setup.mode == GameModeArcade)
        result_.winner = over != 0 ? 1 : -1;
    else
        result_.winner = over == 1 ? 0 : over == 2 ? 1 : -1;
    return result_;
}

} // namespace game
