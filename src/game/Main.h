#pragma once
// The frame-event dispatcher. It creates the rules singleton (GameGlobals.core) and the match
// object, keeps the handlers of the four frame events in registration order, and at each tick
// stamps the frame clock and runs the enterFrame, then the exitFrame handlers. Made once by
// the application delegate; main thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "game/FrameHandler.h"

namespace game {

class GameBase;
class MatchObject;
class PingPongCore;

class Main {
public:
    // Makes the match object during frame preparation. Without one (tests of the dispatcher)
    // no match object is made.
    using GameFactory = std::function<std::shared_ptr<MatchObject>()>;

    explicit Main(GameFactory makeGame = {}); // prepareMovie, then prepareFrame 0, 1 and 2
    ~Main();
    Main(const Main&) = delete;
    Main& operator=(const Main&) = delete;

    void prepareMovie();
    void prepareFrame(int frame);
    void registerHandlers(const std::shared_ptr<FrameHandler>& handler);
    void callHandlers(FrameHandler::Event event); // anything but one of the four events: nothing
    void enterFrame();
    void exitFrame();
    void stopMovie();
    void startGame();
    void setMouseWho(int player, int x, int y);
    void setBase(GameBase* base);

    PingPongCore& core() const { return *core_; }

private:
    std::vector<std::shared_ptr<FrameHandler>>* listFor(FrameHandler::Event event);

    GameFactory makeGame_;
    std::unique_ptr<PingPongCore> core_;

    int gLastSavedHighScore = 0;
    bool gMovieStarted = false;
    std::vector<std::shared_ptr<FrameHandler>> mainHandlerStartMovieList;
    std::vector<std::shared_ptr<FrameHandler>> mainHandlerStopMovieList;
    std::vector<std::shared_ptr<FrameHandler>> mainHandlerEnterFrameList;
    std::vector<std::shared_ptr<FrameHandler>> mainHandlerExitFrameList;
    int gPaddleIndex = 0;
    int gOpponentIndex = 0;
    int gTableIndex = 0;
    int gGameMode = 0;
    std::string gHumanPlayerName;
    int gHumanPlayerRank = 0;
    int gEncryptedScore = 0; // a plain integer despite the name
    bool gResetScore = false;
};

} // namespace game
