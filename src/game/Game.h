#pragma once
// The match object: made once at start-up, it owns the physics world and builds the camera,
// the in-match messages, the ball, the rally referee and both paddles with their controllers,
// handing each to the rules singleton. In play it is the match's frame hub: it forwards the
// frame events to its objects in registration order (messages, ball, referee, controller 0,
// paddle 0, controller 1, paddle 1, cameras), steps the physics once per frame, runs its
// phase machine and, in arcade, the bonus rings. Each match restarts through
// setOpponentData() and reset(). Main thread only.
#include <memory>
#include <vector>

#include "game/FrameHandler.h"
#include "game/MatchParts.h"

namespace game {

class BannerPresenter;
class BallManager;
class CameraManager;
class Controller;
class CpuController;
class Gui;
class HumanController;
class Paddle;
class Ring;
class Ball;

class Game : public MatchObject {
public:
    // Match phases (getState).
    enum Phase { Waiting = 0, Starting = 1, Playing = 3, Finished = 6 };

    // Needs the rules singleton (GameGlobals.core). Banners go to `presenter`; without one
    // they run headless on the main run loop.
    explicit Game(std::shared_ptr<BannerPresenter> presenter = nullptr);
    ~Game() override;

    unsigned handledEvents() const override { return StartMovie | StopMovie | EnterFrame; }
    void startMovie() override;
    void stopMovie() override;
    void enterFrame() override;
    void reset() override;
    void setOpponentData() override;
    void setHumanPaddleRect();

    void registerObjectHandlers(const std::shared_ptr<FrameHandler>& object);
    void removeObjectHandlers(const FrameHandler* object);
    void callObjectHandlers(FrameHandler::Event event);
    // The objects that get `event`, in the order they get it.
    const std::vector<std::shared_ptr<FrameHandler>>& getHandlers(FrameHandler::Event event) const;

    const std::vector<std::shared_ptr<Ring>>& getRings() const { return rings; }
    int getState() const { return pState; }
    void setState(int state) { pState = state; }
    bool isLoading() const { return pLoading; }
    bool isWideScreen() const { return false; } // this build runs as a tablet
    bool getActive() const { return pActive; }
    int getCounter() const { return pCounter; }
    int getRingTime() const { return ringTime; }
    void readKeys() {}
    void quit() {}
    void newGame();
    void returnToPreload();

    // The match objects, for the frame driver and tools.
    Paddle* getPaddle(int index) const;
    Controller* getController(int index) const;
    HumanController* getHumanController(int player) const;
    CpuController* getCpuController() const { return cpu_.get(); }
    CameraManager* getCameraManager() const { return cameras_.get(); }
    Gui* getGui() const { return gui_.get(); }

    // Test hooks: run the ring pass of one frame and place rings directly.
    void advanceRings();
    void addRing(std::shared_ptr<Ring> ring) { rings.push_back(std::move(ring)); }

private:
    void doneLoadingWorld() { pLoading = false; }
    std::vector<std::shared_ptr<FrameHandler>>* listFor(FrameHandler::Event event);
    void configureCpu();
    void loadPlayerPaddleAttributes();
    void removeControllers();

    std::vector<std::shared_ptr<FrameHandler>> pHandlerStartMovieList;
    std::vector<std::shared_ptr<FrameHandler>> pHandlerStopMovieList;
    std::vector<std::shared_ptr<FrameHandler>> pHandlerEnterFrameList;
    std::vector<std::shared_ptr<FrameHandler>> pHandlerExitFrameList;
    std::shared_ptr<Physics> pHavok;
    bool pActive = false;
    int pCounter = 0;
    int pFrameCounter = 0;
    int pState = Waiting;
    int pTimer = 0;
    bool pLoading = true;
    bool pDisablePause = false;
    bool pGameStarted = false;
    std::vector<std::shared_ptr<Ring>> rings;
    int ringTime = 0;

    std::shared_ptr<BannerPresenter> presenter_;
    std::shared_ptr<CameraManager> cameras_;
    std::shared_ptr<Gui> gui_;
    std::shared_ptr<Ball> ball_;
    std::shared_ptr<BallManager> referee_;
    std::shared_ptr<Paddle> paddles_[2];
    std::shared_ptr<Controller> controllers_[2];
    std::shared_ptr<HumanController> humans_[2];
    std::shared_ptr<CpuController> cpu_;
};

} // namespace game
