// The frame driver: match start, the 1/60 s frame timer, pause and resume, touches and tilt,
// and the timers of the sprite animations.

#include "game/Game.h"
#include "game/GameGlobals.h"
#include "game/HumanController.h"
#include "game/Main.h"
#include "game/MainAppDelegate.h"
#include "game/MatchAccess.h"
#include "game/MatchEnd.h"
#include "game/PingPongCore.h"
#include "game/SpriteRenderer.h"
#include "platform/Log.h"
#include "platform/Timer.h"
#include "platform/ui/Motion.h"

namespace game {

namespace {

constexpr const char* kNoGameYet = "MainAppDelegate: beginGame before the game is initialised, ignored";

bool modeHasOpponentFlag(unsigned mode) {
    return mode == GameModeTournament || mode == GameModeCareer;
}

std::shared_ptr<plat::Timer> repeating(double interval, std::function<void()> tick) {
    return plat::Timer::scheduled(
        interval, true, [tick = std::move(tick)](plat::Timer&) { tick(); }, &plat::RunLoop::main());
}

void invalidate(std::shared_ptr<plat::Timer>& timer) {
    if (timer)
        timer->invalidate();
    timer.reset();
}

} // namespace

// ---- match start -------------------------------------------------------------------------

void MainAppDelegate::beginGame() {
    if (!main_) {
        plat::log(kNoGameYet);
        return;
    }
    if (modeHasOpponentFlag(GameGlobals.gameMode)) {
        loadBackFlag();
        adjustGameGui();
    }
    loadGameItems();
    resetGame();
    setupPlayerNames();
    positionInfoButton();
    renderScene();
    startTimer();
}

void MainAppDelegate::resetGame() {
    if (menuController_)
        menuController_->playMusic(1);
    initGameVariables();
    matchEnd_->begin(); // opens the match's timed event
    if (main_)
        main_->startGame();
}

void MainAppDelegate::initGameVariables() {
    GameGlobals.setMatchStartValues();
    // A match quit from the system's pause was never resumed: its mark must not make a later
    // pauseGame resume a match that has ended.
    GameGlobals.systemPauseMark = 0;
    if (GameGlobals.core)
        GameGlobals.core->setState(RunStatePlaying);
}

// ---- frame timer -------------------------------------------------------------------------

void MainAppDelegate::startTimer() {
    startAccelerometerData();
    if (!GameGlobals.gameTimer)
        GameGlobals.gameTimer = repeating(kFramePeriod, [this] { gameLogic(); });
    // Sprite animations stopped with the frame timer go on where they were.
    if (GameGlobals.paddleAnimating && GameGlobals.paddleFrame >= 0)
        setupPaddleTimer();
    if (GameGlobals.netAnimating && GameGlobals.netFrame >= 0)
        setupNetTimer();
}

// The net and paddle animations stop with the match: their frames would run on while paused.
void MainAppDelegate::stopTimer() {
    stopAccelerometerData();
    invalidate(GameGlobals.gameTimer);
    invalidate(GameGlobals.paddleFrameTimer);
    invalidate(GameGlobals.netFrameTimer);
}

void MainAppDelegate::gameLogic() {
    const unsigned state = GameGlobals.runState;
    if (main_ && (state == RunStatePlaying || state == RunStateMatchOver)) {
        ++GameGlobals.tickCount;
        main_->enterFrame();
        main_->exitFrame();
    }
    renderScene();
}

// ---- pause -------------------------------------------------------------------------------

void MainAppDelegate::pauseGame() {
    const unsigned state = GameGlobals.runState;
    if (state == RunStatePlaying) {
        // The points against that a Quit from the pause screen books, whichever way the match
        // paused (the info button or a lost focus).
        if (modeHasOpponentFlag(GameGlobals.gameMode) && GameGlobals.core)
            GameGlobals.pausedMatchScore = GameGlobals.core->getGameScore(1);
        stopTimer();
        stopMusic();
        addMenuView();
        if (menuController_)
            menuController_->showPause();
    } else if (state == RunStatePaused) {
        if (menuController_)
            menuController_->resetOptions();
        // A match decided before or behind the pause screen does not play on: it ends here.
        if (matchEnd_->leave())
            return;
        // The system's pause is answered by this resume; a later pauseGame must not resume again.
        GameGlobals.systemPauseMark = 0;
        positionInfoButton();
        renderScene();
        startTimer();
        if (GameGlobals.core)
            GameGlobals.core->setState(RunStatePlaying);
        if (menuController_)
            menuController_->playMusic(1);
    }
}

void MainAppDelegate::doInfo() {
    if (GameGlobals.messageBannerState < 1)
        return;
    pauseGame();
}

// ---- tilt --------------------------------------------------------------------------------

void MainAppDelegate::startAccelerometerData() {
    if (!motionManager_)
        return;
    motionManager_->startAccelerometerUpdates([](const plat::Motion::Acceleration& a) {
        if (GameGlobals.core)
            GameGlobals.core->adjustSpin(static_cast<float>(a.y));
    });
}

void MainAppDelegate::stopAccelerometerData() {
    if (motionManager_)
        motionManager_->stopAccelerometerUpdates();
}

// ---- touches -----------------------------------------------------------------------------

// In the landscape view the GL view's portrait point (x, y) is the screen point (y, height - x).
void MainAppDelegate::handleTap(plat::Point p) {
    if (GameGlobals.runState != RunStatePlaying || !main_)
        return;
    const int x = static_cast<int>(p.y);
    const int y = static_cast<int>(GameGlobals.screenHeight - p.x);
    // The finger takes the paddle from the point the controller steers it to. The sprite's
    // projected position is no such point: the paddle floats above and behind the point its
    // touch maps to, so grabbing the sprite shifted the paddle outwards at every new touch
    // until it left the screen.
    const HumanController* human = match::game() ? match::game()->getHumanController(0) : nullptr;
    const auto aim = human ? human->aimPoint() : std::nullopt;
    if (aim) {
        GameGlobals.grabOffsetX[0] = (*aim)[0] - x;
        GameGlobals.grabOffsetY[0] = (*aim)[1] - y;
    } else {
        GameGlobals.grabOffsetY[0] = static_cast<int>(p.x - GameGlobals.nearPaddleScreenY);
        GameGlobals.grabOffsetX[0] = static_cast<int>(GameGlobals.nearPaddleScreenX - p.y);
    }
    main_->setMouseWho(0, x, y);
}

void MainAppDelegate::handleGrab(plat::Point p) {
    if (main_)
        main_->setMouseWho(0, static_cast<int>(p.y), static_cast<int>(GameGlobals.screenHeight - p.x));
}

void MainAppDelegate::handleThrow(plat::Point) {}

void MainAppDelegate::handleMPBegin(int player, plat::Point p) {
    if ((player != 0 && player != 1) || !main_)
        return;
    const size_t who = static_cast<size_t>(player);
    GameGlobals.grabOffsetY[who] = player == 1 ? 65 : -65;
    GameGlobals.grabOffsetX[who] = 0;
    main_->setMouseWho(player, static_cast<int>(p.x), static_cast<int>(p.y));
}

void MainAppDelegate::handleMPMoved(int player, plat::Point p) {
    if ((player != 0 && player != 1) || !main_)
        return;
    main_->setMouseWho(player, static_cast<int>(p.x), static_cast<int>(p.y));
}

// ---- sprite animation timers -------------------------------------------------------------

void MainAppDelegate::setupBallTimer() {
    if (!GameGlobals.ballFrameTimer)
        GameGlobals.ballFrameTimer = repeating(kBallFrameInterval, [this] { incBallFrame(); });
}

void MainAppDelegate::incBallFrame() {
    GameGlobals.ballFrame += GameGlobals.ballFrameStep;
    if (GameGlobals.ballFrameStep == 1) {
        if (GameGlobals.ballFrame >= 6)
            GameGlobals.ballFrame = 1;
    } else if (GameGlobals.ballFrame < 0) {
        GameGlobals.ballFrame = 5;
    }
}

void MainAppDelegate::animatePaddleOn() {
    GameGlobals.paddleAnimating = 1;
}

void MainAppDelegate::animatePaddleOff() {
    GameGlobals.paddleAnimating = 0;
}

void MainAppDelegate::setupPaddleTimer() {
    if (!GameGlobals.paddleFrameTimer)
        GameGlobals.paddleFrameTimer = repeating(kSpriteFrameInterval, [this] { incPaddleFrame(); });
}

void MainAppDelegate::incPaddleFrame() {
    ++GameGlobals.paddleFrame;
}

void MainAppDelegate::animateNetOn() {
    GameGlobals.netAnimating = 1;
}

void MainAppDelegate::animateNetOff() {
    GameGlobals.netAnimating = 0;
}

void MainAppDelegate::setupNetTimer() {
    if (!GameGlobals.netFrameTimer)
        GameGlobals.netFrameTimer = repeating(kSpriteFrameInterval, [this] { incNetFrame(); });
}

void MainAppDelegate::incNetFrame() {
    ++GameGlobals.netFrame;
}

void MainAppDelegate::printState() {
    if (GameGlobals.runState == GameGlobals.lastPrintedRunState)
        return;
    plat::logf("STATE: %d", static_cast<int>(GameGlobals.runState));
    GameGlobals.lastPrintedRunState = GameGlobals.runState;
}

// ---- the renderer ------------------------------------------------------------------------

void MainAppDelegate::initOpenGl() {
    if (!renderer_)
        renderer_ = std::make_unique<SpriteRenderer>(surface_, *this);
    renderer_->initOpenGl();
}

void MainAppDelegate::loadAssets() {
    if (renderer_)
        renderer_->loadAssets();
}

void MainAppDelegate::loadGameItems() {
    if (renderer_)
        renderer_->loadGameItems();
}

void MainAppDelegate::loadBackFlag() {
    if (renderer_)
        renderer_->loadBackFlag();
}

void MainAppDelegate::renderScene() {
    if (renderer_)
        renderer_->renderScene();
}

} // namespace game
