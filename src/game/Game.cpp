/*
 * Builds the objects of a match, wires them to the rules singleton and drives them frame by frame.
 * startMovie creates and registers everything, and enterFrame then sends the enter event, advances
 * the stage (Waiting, Starting, Playing, Finished), steps the physics and sends the exit event.
 * The four handler lists share ownership of the registered objects and call them in registration
 * order. The rules singleton must exist before the constructor runs. setOpponentData and
 * setHumanPaddleRect adapt the existing objects to the game mode, while reset restarts play
 * without rebuilding them.
 */
#include "game/Game.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "game/Ball.h"
#include "game/BallManager.h"
#include "game/CameraManager.h"
#include "game/Controller.h"
#include "game/CpuController.h"
#include "game/FixedCamera.h"
#include "game/GameGlobals.h"
#include "game/Gui.h"
#include "game/HeadlessBannerPresenter.h"
#include "game/HumanController.h"
#include "game/MatchTuning.h"
#include "game/OpponentRoster.h"
#include "game/Paddle.h"
#include "game/PaddleLevels.h"
#include "game/PingPongCore.h"
#include "game/Ring.h"
#include "platform/Random.h"

namespace game {

namespace {
constexpr Vector kCameraPosition{0, -129.8f, 66};
constexpr Vector kCameraTarget{0, -1.8f, 20};
constexpr Vector kCameraUp{0, 0, 1};
constexpr float kCameraFov = 33;
constexpr int kSubSteps = 6;
constexpr size_t kMaxRings = 3;
constexpr float kRingSpacing = 9;
constexpr float kRingHalfWidth = 20.3802f;

PingPongCore& theCore() {
    if (!GameGlobals.core)
        throw std::logic_error("Game: the rules singleton must exist before the match object");
    return *GameGlobals.core;
}

// Picks a tick at least 180 ahead, plus up to 120 at random: a draw of 0.5 gives 60 + 180, so 240
// ticks from now.
int nextRingTime(int tick) {
    return tick + static_cast<int>(std::floor(plat::Random::unit() * 2 * 60)) + 180;
}

// Gives both paddles the same tuning; only the default position differs here. Tables go in by
// address, so they have to outlive any paddle that still reads them.
void setUpPaddle(Paddle& paddle, const Vector& defaultPosition) {
    paddle.setDefaultPosition(defaultPosition);
    paddle.setTilt(&RallyTilt);
    paddle.setHitPowerBase(&RallyBasePower);
    paddle.setHitPowerMouseMultiplier(&RallyMouseMultiplier);
    paddle.setHitPowerPositionMultiplier(&RallyPositionMultiplier);
    paddle.setDampening(PaddleDampening);
    paddle.setServeVector(&ServeVectors);
    paddle.setServeBasePower(&ServeBasePower);
    paddle.setServeMouseMultiplier(&ServeMouseMultiplier);
    paddle.setMaxSideSpin(PaddleMaxSideSpin);
    paddle.setSideSpinMultiplier(PaddleSideSpinMultiplier);
    paddle.setMaxTopSpin(PaddleMaxTopSpin);
    paddle.setTopSpinMultiplier(PaddleTopSpinMultiplier);
    paddle.setSideHitMultiplier(PaddleSideHitMultiplier);
    paddle.setReturnBallHeightMultiplier(PaddleReturnHeightMultiplier);
    paddle.setReturnBallDepthMultiplier(PaddleReturnDepthMultiplier);
    paddle.setReturnMouseMultiplier(PaddleReturnMouseMultiplier);
}
} // namespace

// A null presenter is replaced by the headless one, so presenter_ is set from the start. The
// physics world made here is the one startMovie initializes, unless it has been released by then.
Game::Game(std::shared_ptr<BannerPresenter> presenter)
    : presenter_(presenter ? std::move(presenter) : std::make_shared<HeadlessBannerPresenter>()) {
    PingPongCore& core = theCore();
    pHavok = std::make_shared<Physics>();
    core.setHavok(pHavok);
    core.setHavokActive(true);
    core.setScreenCenterX(static_cast<int>(GameGlobals.screenCentreX),
                          static_cast<int>(GameGlobals.screenCentreY));
    core.setSpeedupMultiplier(SpeedupMultiplier);
    core.setGameToXPoints(GameToPoints);
    core.setChangeServeAfterXPoint(ChangeServeAfterPoints);
    pState = Waiting;
    pCounter = 0;
    pTimer = GameGlobals.tickCount;
    doneLoadingWorld();
}

Game::~Game() = default;

// Needs paddles_[0] to exist; startMovie calls it after creating the paddle, and setOpponentData
// checks first.
void Game::loadPlayerPaddleAttributes() {
    const int index = theCore().getPaddleIndex();
    paddles_[0]->setPowerAttribute(levelAttribute(paddlePowerLevel(index)));
    paddles_[0]->setSpinAttribute(levelAttribute(paddleSpinLevel(index)));
}

// Needs cpu_ and the far paddle. Without a roster row the previous opponent settings stay; a row
// with an unknown paddle design uses design 0 for both attributes.
void Game::configureCpu() {
    const OpponentRow* row = opponentRow(theCore().getOpponentIndex(), "opponent");
    if (!row)
        return;
    cpu_->configure(*row);
    const int design = isPaddleDesign(row->paddle) ? row->paddle : 0;
    paddles_[1]->setSpinAttribute(PaddleBaseSpin[static_cast<size_t>(design)]);
    paddles_[1]->setPowerAttribute(PaddleBasePower[static_cast<size_t>(design)]);
}

// The order matters here: the physics world comes before the ball and paddles that take it, and
// each paddle before the controllers that hold it. Registration order is also the order in which
// each event is delivered.
void Game::startMovie() {
    PingPongCore& core = theCore();
    // stopMovie and newGame release the world, so a later start has to make a new one and hand it
    // to the core again.
    if (!pHavok) {
        pHavok = std::make_shared<Physics>();
        core.setHavok(pHavok);
    }
    pHavok->initialize();
    pHavok->getGravity().zero(); // only the ball's own gravity acts

    cameras_ = std::make_shared<CameraManager>();
    cameras_->addCameraType(
        0, std::make_shared<FixedCamera>(0, kCameraPosition, kCameraTarget, kCameraUp, kCameraFov));
    cameras_->activateCamera(0);
    core.setCameraManager(cameras_);

    gui_ = std::make_shared<Gui>(presenter_);
    core.setGui(gui_);
    registerObjectHandlers(gui_);

    ball_ = std::make_shared<Ball>(BallName, pHavok);
    ball_->setGravity(BallGravity);
    ball_->setTopSpinMultiplier(BallTopSpinMultiplier);
    ball_->setSideSpinMultiplier(BallSideSpinMultiplier);
    ball_->setCollisionSpinMultiplier(BallCollisionSpinMultiplier);
    ball_->setDrag(BallDrag);
    ball_->setAngularDampener(BallAngularDampener);
    registerObjectHandlers(ball_);
    core.setBall(ball_);

    referee_ = std::make_shared<BallManager>();
    referee_->setTableFrontName(TableFrontName);
    referee_->setTableBackName(TableBackName);
    referee_->setOutOfBoundsObjects(
        std::vector<std::string>(OutOfBoundsNames.begin(), OutOfBoundsNames.end()));
    core.setBallManager(referee_);
    registerObjectHandlers(referee_);

    core.setTableRect(&TableRect);
    core.setTableHeight(TableHeight);

    paddles_[0] = std::make_shared<Paddle>(NearPaddleName, NearPaddleDirection, pHavok);
    setUpPaddle(*paddles_[0], NearPaddleDefaultPosition);
    loadPlayerPaddleAttributes();
    paddles_[0]->setWhoIsControlling(0);
    core.addPaddle(paddles_[0]);
    controllers_[0] = std::make_shared<Controller>(paddles_[0]);
    core.addController(controllers_[0]);
    // The controller is registered ahead of its paddle, so its handler runs first and a target
    // written in a tick is already there when the paddle's own handler runs.
    registerObjectHandlers(controllers_[0]);
    registerObjectHandlers(paddles_[0]);
    humans_[0] = std::make_shared<HumanController>(paddles_[0]);
    humans_[0]->setWho(0);
    controllers_[0]->addControllerState(0, humans_[0]);
    controllers_[0]->setControllerState(0);

    paddles_[1] = std::make_shared<Paddle>(FarPaddleName, FarPaddleDirection, pHavok);
    setUpPaddle(*paddles_[1], FarPaddleDefaultPosition);
    paddles_[1]->setWhoIsControlling(1);
    core.addPaddle(paddles_[1]);
    controllers_[1] = std::make_shared<Controller>(paddles_[1]);
    core.addController(controllers_[1]);
    registerObjectHandlers(controllers_[1]);
    registerObjectHandlers(paddles_[1]);
    cpu_ = std::make_shared<CpuController>(paddles_[1]);
    configureCpu();
    humans_[1] = std::make_shared<HumanController>(paddles_[1]);
    humans_[1]->setWho(1);
    // On the far side state 0 is the computer and state 1 a human; the near side has only state 0,
    // a human.
    controllers_[1]->addControllerState(0, cpu_);
    controllers_[1]->addControllerState(1, humans_[1]);
    controllers_[1]->setControllerState(0);

    core.setWhoServesFirst(0);
    // Has to wait until both human controllers and the far controller exist, or it returns early.
    // In head-to-head it replaces the computer state chosen just above.
    setHumanPaddleRect();
    registerObjectHandlers(cameras_);
    // Sent only after the last registration, so no object misses its start event. Frames do
    // nothing until pActive is set below.
    callObjectHandlers(FrameHandler::StartMovie);
    pActive = true;
    core.restartGame();
}

// Clearing pActive first makes enterFrame return at once. The controllers go back to state 0
// before being switched off, so on the far side it is the computer controller that gets
// deactivated and reset.
void Game::stopMovie() {
    pActive = false;
    for (const auto& controller : controllers_) {
        if (!controller)
            continue;
        controller->setControllerState(0);
        if (ControllerObject* active = controller->getActiveController()) {
            active->setActive(false);
            active->reset();
        }
    }
    // Drops only this object's reference; the world lives on while another shared pointer holds
    // it.
    pHavok.reset();
    callObjectHandlers(FrameHandler::StopMovie);
}

// Restarts with the same paddles, ball and handlers. pCounter is left alone, so once four frames
// have been played the Waiting stage lasts just one frame after a reset.
void Game::reset() {
    PingPongCore& core = theCore();
    pActive = false;
    pState = Waiting;
    for (const auto& controller : controllers_) {
        if (!controller)
            continue;
        if (ControllerObject* active = controller->getActiveController()) {
            active->setActive(false);
            active->reset();
        }
    }
    // The Finished stage switches physics off and disables pausing; both are undone here so the
    // new game can move.
    core.setHavokActive(true);
    pActive = true;
    pDisablePause = false;
    if (gui_)
        gui_->reset();
    core.restartGame();
}

void Game::setOpponentData() {
    if (!paddles_[0] || !paddles_[1])
        return;
    // Head-to-head gives both paddles design 0's spin and power, so neither player has an edge.
    // Other modes reload the opponent row and the player's own paddle.
    if (GameGlobals.gameMode == GameModeHeadToHead) {
        paddles_[1]->setSpinAttribute(PaddleBaseSpin[0]);
        paddles_[1]->setPowerAttribute(PaddleBasePower[0]);
        paddles_[0]->setSpinAttribute(PaddleBaseSpin[0]);
        paddles_[0]->setPowerAttribute(PaddleBasePower[0]);
    } else {
        controllers_[1]->setControllerState(0);
        configureCpu();
        loadPlayerPaddleAttributes();
    }
    setHumanPaddleRect();
}

// Chooses touch areas and who drives the far paddle. The controller state and the paddle's
// whoIsControlling value must change together: state 1 goes with 0 for a human, state 0 with 1 for
// the computer.
void Game::setHumanPaddleRect() {
    if (!humans_[0] || !controllers_[1] || !paddles_[1])
        return;
    if (GameGlobals.gameMode == GameModeHeadToHead) {
        humans_[0]->setPaddleRect(isWideScreen() ? &TallPhoneHeadToHeadTouchArea0 : &HeadToHeadTouchArea0);
        controllers_[1]->setControllerState(1);
        humans_[1]->setPaddleRect(isWideScreen() ? &TallPhoneHeadToHeadTouchArea1 : &HeadToHeadTouchArea1);
        paddles_[1]->setWhoIsControlling(0);
    } else {
        humans_[0]->setPaddleRect(&SinglePlayerTouchArea);
        controllers_[1]->setControllerState(0);
        paddles_[1]->setWhoIsControlling(1);
    }
}

// An object is added to one list for each event bit it reports. The mask is read only now, so a
// later change to it has no effect on the lists.
void Game::registerObjectHandlers(const std::shared_ptr<FrameHandler>& object) {
    if (!object)
        return;
    const unsigned events = object->handledEvents();
    for (FrameHandler::Event event : {FrameHandler::StartMovie, FrameHandler::StopMovie,
                                      FrameHandler::EnterFrame, FrameHandler::ExitFrame}) {
        if (events & event)
            listFor(event)->push_back(object);
    }
}

// Clears the object out of all four lists, including repeated entries. It is destroyed here if the
// lists held the last references.
void Game::removeObjectHandlers(const FrameHandler* object) {
    for (auto* list :
         {&pHandlerStartMovieList, &pHandlerStopMovieList, &pHandlerEnterFrameList, &pHandlerExitFrameList})
        std::erase_if(*list, [object](const std::shared_ptr<FrameHandler>& h) { return h.get() == object; });
}

std::vector<std::shared_ptr<FrameHandler>>* Game::listFor(FrameHandler::Event event) {
    switch (event) {
    case FrameHandler::StartMovie:
        return &pHandlerStartMovieList;
    case FrameHandler::StopMovie:
        return &pHandlerStopMovieList;
    case FrameHandler::EnterFrame:
        return &pHandlerEnterFrameList;
    case FrameHandler::ExitFrame:
        return &pHandlerExitFrameList;
    }
    return nullptr;
}

const std::vector<std::shared_ptr<FrameHandler>>& Game::getHandlers(FrameHandler::Event event) const {
    static const std::vector<std::shared_ptr<FrameHandler>> kNone;
    switch (event) {
    case FrameHandler::StartMovie:
        return pHandlerStartMovieList;
    case FrameHandler::StopMovie:
        return pHandlerStopMovieList;
    case FrameHandler::EnterFrame:
        return pHandlerEnterFrameList;
    case FrameHandler::ExitFrame:
        return pHandlerExitFrameList;
    }
    return kNone;
}

// Indexing instead of iterators keeps the walk valid when a handler registers another object,
// since growing the vector may move its storage. An object appended to this list during the walk
// receives the same event.
void Game::callObjectHandlers(FrameHandler::Event event) {
    std::vector<std::shared_ptr<FrameHandler>>* list = listFor(event);
    if (!list)
        return;
    // The count is re-read after each object.
    for (size_t i = 0; i < list->size(); ++i) {
        FrameHandler* handler = (*list)[i].get();
        handler->handle(event);
    }
}

void Game::advanceRings() {
    const int tick = GameGlobals.tickCount;
    // Erasing shifts the later rings down one place, so the loop stops there; those rings take
    // their next step on the following frame.
    for (size_t i = 0; i < rings.size(); ++i) {
        if (!rings[i]->runAnimation()) {
            rings.erase(rings.begin() + static_cast<std::ptrdiff_t>(i));
            break; // one ring leaves per frame
        }
    }
    if (ringTime >= tick)
        return;
    // The next time is drawn before the count is checked, so with three rings already up this turn
    // is skipped, not put off until one leaves.
    ringTime = nextRingTime(tick);
    if (rings.size() >= kMaxRings)
        return;
    const float tableHeight = theCore().getTableHeight();
    Vector at;
    bool clear;
    // Draws spots until one lies at least 9 from every ring. This can always succeed: at most two
    // rings are present and each blocks no more than 18 of the 40.76 units of width.
    do {
        at.x = static_cast<float>(plat::Random::unit()) * 2 * kRingHalfWidth - kRingHalfWidth;
        at.y = 0;
        // Height runs from 12.5 to 19.5 above the table.
        at.z = static_cast<float>(plat::Random::unit()) * 7 + tableHeight + 4.5f + 5 + 3;
        clear = std::all_of(rings.begin(), rings.end(), [&](const std::shared_ptr<Ring>& ring) {
            Vector d = ring->getLocation();
            d.subtract(at);
            return d.magnitude() >= kRingSpacing;
        });
    } while (!clear);
    // Gives type 0, 1 or 2: a draw of 0.5 yields floor(1.5) = 1. The check below catches a draw of
    // exactly 1, which would yield 3.
    int type = static_cast<int>(std::floor(plat::Random::unit() * 3));
    if (type == 3)
        type = 2;
    rings.push_back(std::make_shared<Ring>(type, at));
}

// Runs one tick. Handlers act before the physics step, so what they set counts in the same tick,
// and the exit event comes after the step, when its results are known.
void Game::enterFrame() {
    if (pLoading || !pActive)
        return;
    PingPongCore& core = theCore();
    pFrameCounter = pCounter;
    // While paused only the cameras run; pCounter, the stage and the physics stand still.
    if (core.getPause()) {
        if (cameras_)
            cameras_->exitFrame();
        return;
    }
    if (cameras_ && cameras_->getActiveCameraName() == 0)
        pGameStarted = true;

    callObjectHandlers(FrameHandler::EnterFrame);

    const int tick = GameGlobals.tickCount;
    const bool arcade = GameGlobals.gameMode == GameModeArcade;
    switch (pState) {
    case Waiting:
        // pCounter starts at 0 and grows at the end of each unpaused frame, so in a new match this
        // first holds on the fifth.
        if (pCounter >= 4) {
            pState = Starting;
            pTimer = tick;
            if (arcade)
                ringTime = nextRingTime(tick);
            rings.clear();
        }
        break;
    case Starting:
        // With pTimer at 100, play begins at tick 161, not at 160.
        if (tick - pTimer > 60) {
            pState = Playing;
            pTimer = tick;
        }
        break;
    case Playing:
        if (arcade)
            advanceRings();
        // Runs once per match, since the stage moves on to Finished. Switching physics off stops
        // the world, but the handlers still get their enter and exit events.
        if (core.isGameOver()) {
            core.stopMusic();
            pState = Finished;
            pTimer = tick;
            core.setGameEndTime(tick);
            core.setHavokActive(false);
            core.setHighScore();
            pDisablePause = true;
        }
        break;
    case Finished:
        advanceRings();
        break;
    default:
        break;
    }

    if (pHavok && core.getHavokActive()) {
        // A multiplier of 2 gives 0.03. The clamp keeps a very slow frame from taking a huge step;
        // the speed-up is applied afterwards and is not limited by it.
        const float frameTime = std::clamp(core.getFrameRateMultiplier() * 0.015f, 0.015f, 0.66f);
        pHavok->stepTime(frameTime * core.getSpeedupMultiplier(), kSubSteps);
    }
    ++pCounter;
    callObjectHandlers(FrameHandler::ExitFrame);
}

// Null for any other index, and also before startMovie has made the paddles.
Paddle* Game::getPaddle(int index) const {
    return index == 0 || index == 1 ? paddles_[index].get() : nullptr;
}

Controller* Game::getController(int index) const {
    return index == 0 || index == 1 ? controllers_[index].get() : nullptr;
}

HumanController* Game::getHumanController(int player) const {
    return player == 0 || player == 1 ? humans_[player].get() : nullptr;
}

// Takes the controllers out of the event lists before the core deletes its own. controllers_ still
// holds its references, so the pointers here stay valid.
void Game::removeControllers() {
    for (auto& controller : controllers_) {
        if (controller)
            removeObjectHandlers(controller.get());
    }
    theCore().deleteControllers();
}

// Stops frames first, then detaches the controllers and releases the physics world. The other
// match objects stay until startMovie replaces them.
void Game::newGame() {
    pActive = false;
    pState = Waiting;
    removeControllers();
    theCore().setHavokActive(false);
    pHavok.reset();
}

void Game::returnToPreload() {
    newGame();
}

} // namespace game
