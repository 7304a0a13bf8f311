/*
 * Builds the rules core and the match object, then passes frame events to registered handlers.
 * Construction runs in a fixed order: the core is made, configured and published in GameGlobals,
 * the factory makes the match object, and StartMovie goes out last. Each handler is put into one
 * list per event it asks for, and the tick methods walk those lists. The lists share ownership of
 * their handlers, while GameGlobals.core is only a raw pointer that must be cleared before the
 * core goes.
 */
#include "game/Main.h"

#include "game/GameGlobals.h"
#include "game/MatchParts.h"
#include "game/PingPongCore.h"

namespace game {

Main::Main(GameFactory makeGame) : makeGame_(std::move(makeGame)) {
    prepareMovie();
    prepareFrame(0);
    prepareFrame(1);
    prepareFrame(2);
}

Main::~Main() {
    // The handlers go first: they may still look at the core while they are destroyed.
    mainHandlerStartMovieList.clear();
    mainHandlerStopMovieList.clear();
    mainHandlerEnterFrameList.clear();
    mainHandlerExitFrameList.clear();
    // Cleared only if it still points to this object's core, so a core published by someone else
    // stays.
    if (GameGlobals.core == core_.get())
        GameGlobals.core = nullptr;
}

void Main::prepareMovie() {
    if (gLastSavedHighScore < 0)
        gLastSavedHighScore = 0;
    gMovieStarted = false;
    mainHandlerStartMovieList.clear();
    mainHandlerStopMovieList.clear();
    mainHandlerEnterFrameList.clear();
    mainHandlerExitFrameList.clear();

    // The old core is destroyed by the assignment below, so the global must let go of it first.
    if (GameGlobals.core == core_.get())
        GameGlobals.core = nullptr;
    core_ = std::make_unique<PingPongCore>();
    GameGlobals.core = core_.get();

    // Run mode 0 overrides the settings with fixed ones and forces a score reset; in other modes
    // the members go to the core as they stand.
    if (core_->getRunMode() == 0) {
        gPaddleIndex = 2;
        gOpponentIndex = 4;
        gTableIndex = 1;
        gGameMode = 3;
        gHumanPlayerName = "a test";
        gHumanPlayerRank = 3;
        gEncryptedScore = 0;
        gResetScore = true;
    }

    core_->setGameMode(gGameMode);
    core_->setTargetFrameRate(60);
    core_->setTargetFrameRateMax(60);
    core_->setTargetFrameRateMin(15);
    core_->setHumanName(gHumanPlayerName);
    core_->setHumanRank(gHumanPlayerRank);
    core_->setOpponentIndex(gOpponentIndex);
    core_->setPaddleIndex(gPaddleIndex);
    core_->setTableIndex(gTableIndex);
    if (gResetScore) {
        core_->resetScore();
    } else {
        core_->setEncryptedScore(gEncryptedScore);
    }
    core_->setHighScoreValue(gLastSavedHighScore);
}

void Main::prepareFrame(int frame) {
    switch (frame) {
    case 0:
        if (makeGame_) {
            std::shared_ptr<MatchObject> game = makeGame_();
            if (game) {
                // The core and the handler lists get the same object, so the rules and the frame
                // events act on one match.
                core_->setGame(game);
                registerHandlers(game);
            }
        }
        break;
    case 2:
        if (!gMovieStarted) {
            // Set before the handlers run, so a handler that prepares frame 2 again cannot send
            // StartMovie twice. Only prepareMovie clears it.
            gMovieStarted = true;
            callHandlers(FrameHandler::StartMovie);
        }
        break;
    default:
        break;
    }
}

std::vector<std::shared_ptr<FrameHandler>>* Main::listFor(FrameHandler::Event event) {
    switch (event) {
    case FrameHandler::StartMovie:
        return &mainHandlerStartMovieList;
    case FrameHandler::StopMovie:
        return &mainHandlerStopMovieList;
    case FrameHandler::EnterFrame:
        return &mainHandlerEnterFrameList;
    case FrameHandler::ExitFrame:
        return &mainHandlerExitFrameList;
    }
    return nullptr;
}

void Main::registerHandlers(const std::shared_ptr<FrameHandler>& handler) {
    if (!handler)
        return;
    // The mask is read once, here; a later change in it has no effect. A mask of StartMovie |
    // EnterFrame puts the handler into two lists, and registering it twice makes it run twice per
    // event.
    const unsigned events = handler->handledEvents();
    for (FrameHandler::Event event : {FrameHandler::StartMovie, FrameHandler::StopMovie,
                                      FrameHandler::EnterFrame, FrameHandler::ExitFrame}) {
        if (events & event)
            listFor(event)->push_back(handler);
    }
}

void Main::callHandlers(FrameHandler::Event event) {
    std::vector<std::shared_ptr<FrameHandler>>* list = listFor(event);
    if (!list)
        return;
    // The count is re-read each step: a handler may register another.
    for (size_t i = 0; i < list->size(); ++i) {
        // A copy, not a reference: a handler that registers another can make the vector
        // reallocate, and the copy also keeps the handler alive during its call.
        const std::shared_ptr<FrameHandler> handler = (*list)[i];
        handler->handle(event);
    }
}

void Main::enterFrame() {
    core_->setFrameTimeStamp();
    callHandlers(FrameHandler::EnterFrame);
}

void Main::exitFrame() {
    callHandlers(FrameHandler::ExitFrame);
}

void Main::stopMovie() {
    // Taken before the StopMovie handlers run; prepareMovie hands this value to the next core.
    gLastSavedHighScore = core_->getHighScore();
    callHandlers(FrameHandler::StopMovie);
    gGameMode = 0;
}

void Main::startGame() {
    core_->startGame();
}

void Main::setMouseWho(int player, int x, int y) {
    core_->setMouseWho(player, x, y);
}

void Main::setBase(GameBase* base) {
    core_->setBase(base);
}

} // namespace game
