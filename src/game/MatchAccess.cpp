/*
 * Every accessor starts from the current core and keeps no pointer of its own, so the next call
 * sees a replaced core or part. The dynamic_cast turns both an absent part and one of another
 * class into nullptr.
 */
#include "game/MatchAccess.h"

#include "game/Ball.h"
#include "game/BallManager.h"
#include "game/CameraManager.h"
#include "game/Controller.h"
#include "game/Game.h"
#include "game/GameGlobals.h"
#include "game/Gui.h"
#include "game/Paddle.h"
#include "game/PingPongCore.h"

namespace game::match {

PingPongCore* core() {
    return GameGlobals.core;
}

Ball* ball() {
    PingPongCore* c = core();
    return c ? dynamic_cast<Ball*>(c->getBall()) : nullptr;
}

BallManager* referee() {
    PingPongCore* c = core();
    return c ? dynamic_cast<BallManager*>(c->getBallManager()) : nullptr;
}

Gui* gui() {
    PingPongCore* c = core();
    return c ? dynamic_cast<Gui*>(c->getGui()) : nullptr;
}

CameraManager* cameras() {
    PingPongCore* c = core();
    return c ? dynamic_cast<CameraManager*>(c->getCameraManager()) : nullptr;
}

FixedCamera* activeCamera() {
    CameraManager* m = cameras();
    return m ? m->getActiveCamera() : nullptr;
}

Game* game() {
    PingPongCore* c = core();
    return c ? dynamic_cast<Game*>(c->getGame()) : nullptr;
}

// The range check must come before the cast to size_t, which would turn -1 into a huge index. With
// two paddles, 0 and 1 pass, while -1 and 2 give nullptr. The list keeps ownership of the paddle.
Paddle* paddle(int index) {
    PingPongCore* c = core();
    if (!c || index < 0 || index >= c->getPaddleCount())
        return nullptr;
    return dynamic_cast<Paddle*>(c->getPaddleList()[static_cast<size_t>(index)].get());
}

Controller* controller(int index) {
    PingPongCore* c = core();
    if (!c || index < 0 || index >= c->getNumControllers())
        return nullptr;
    return dynamic_cast<Controller*>(c->getController(index));
}

} // namespace game::match
