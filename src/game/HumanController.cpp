/*
 * Turns a player's touch into a paddle target once a frame. The touch plus its grab offset is
 * followed in screen space at a limited speed from the last applied point, held to the touch area,
 * and only then mapped through the camera to the table. Height is worked out separately from the
 * ball and limited against the last height. Both last values are saved at the end of a completed
 * frame, so each frame builds on the one before.
 */
#include "game/HumanController.h"

#include <algorithm>
#include <cmath>

#include "game/Ball.h"
#include "game/BallManager.h"
#include "game/FixedCamera.h"
#include "game/GameGlobals.h"
#include "game/Gui.h"
#include "game/MatchAccess.h"
#include "game/Paddle.h"
#include "game/PingPongCore.h"

namespace game {

HumanController::HumanController(std::shared_ptr<Paddle> paddle) : pObject(std::move(paddle)) {}

void HumanController::setActive(bool active) {
    pActive = active;
    // Only activation is passed on; deactivating leaves the paddle's own flag as it is.
    if (active && pObject)
        pObject->setActive(true);
}

std::optional<std::array<int, 2>> HumanController::aimPoint() const {
    PingPongCore* core = GameGlobals.core;
    const std::array<int, 2>* mouse = core ? core->getMousePos(who) : nullptr;
    if (!mouse)
        return std::nullopt;
    const size_t w = static_cast<size_t>(who);
    // Widened before adding, so a large touch value plus its offset cannot overflow an int.
    long long x = static_cast<long long>((*mouse)[0]) + GameGlobals.grabOffsetX[w];
    long long y = static_cast<long long>((*mouse)[1]) + GameGlobals.grabOffsetY[w];
    if (pPaddleRect) {
        const Rect& r = *pPaddleRect;
        x = std::clamp(x, static_cast<long long>(r[0]), static_cast<long long>(r[2]));
        y = std::clamp(y, static_cast<long long>(r[1]), static_cast<long long>(r[3]));
    }
    return std::array<int, 2>{static_cast<int>(x), static_cast<int>(y)};
}

void HumanController::enterFrame() {
    PingPongCore* core = GameGlobals.core;
    Paddle* paddle = match::paddle(who);
    if (!core || !paddle || paddle->getWhoIsControlling() != 0)
        return;
    // While a service or game point banner frame is up, the paddle gets no new target and the last
    // point stays as it was.
    const Gui* gui = match::gui();
    if (gui && (gui->getServicesFrame() >= 0 || gui->getGamePointFrame() >= 0))
        return;
    const std::array<int, 2>* mouse = core->getMousePos(who);
    if (!mouse)
        return;

    const float m = core->getFrameRateMultiplier();
    const float side = static_cast<float>(core->getSide());
    // Wide, so no touch value can overflow on the way.
    const long long tx =
        static_cast<long long>((*mouse)[0]) + GameGlobals.grabOffsetX[static_cast<size_t>(who)];
    const long long ty =
        static_cast<long long>((*mouse)[1]) + GameGlobals.grabOffsetY[static_cast<size_t>(who)];

    // Tilt follows the finger's distance from the screen centre.
    const float dx = std::clamp(static_cast<float>(tx - core->getScreenCenterX()), -100.0f, 100.0f);
    // The tilt is written before the camera check below, so it changes even in a frame that sets
    // no position.
    paddle->setDesiredOrientation(Vector(90, dx * side, 0));

    const BallManager* referee = match::referee();
    const int state = referee ? referee->getState() : 0;
    // State 2 waits for player 0 to serve and state 3 for player 1; the server's paddle then moves
    // more slowly up and down the screen, 6 pixels a frame instead of 20 at a multiplier of 1.
    const bool awaitingServe = (state == 2 && who == 0) || (state == 3 && who == 1);
    const float limitX = 25 * m;
    const float limitY = awaitingServe ? 20 * m * 0.3f : 20 * m;
    // With the last x at 100, a touch at 180 and a multiplier of 1, the step of 80 is cut to 25
    // and x becomes 125.
    float x =
        static_cast<float>(pLastLoc[0]) + std::clamp(static_cast<float>(tx - pLastLoc[0]), -limitX, limitX);
    float y =
        static_cast<float>(pLastLoc[1]) + std::clamp(static_cast<float>(ty - pLastLoc[1]), -limitY, limitY);
    int lx = static_cast<int>(x);
    int ly = static_cast<int>(y);
    if (pPaddleRect) {
        const Rect& r = *pPaddleRect;
        lx = std::clamp(lx, static_cast<int>(r[0]), static_cast<int>(r[2]));
        ly = std::clamp(ly, static_cast<int>(r[1]), static_cast<int>(r[3]));
    }

    // Height over the table: follows the ball, never drops below a floor that shrinks with
    // tilt, and moves at most 5 inches a frame (which wins over the floor).
    const Ball* ball = match::ball();
    const Vector ballAt = ball ? ball->getPosition() : Vector();
    // At the full tilt distance of 100, with side 1 or -1, the floor is 8 - 2 = 6.
    const float minimum = 8 - std::fabs(dx * side) / 50;
    // The ball's part stops growing at 15, which z - 30 reaches just at z = 45. A ball at z 40 and
    // 9 away in y gives 10 - 3 = 7.
    float height = (ballAt.z < 45 ? ballAt.z - 30 : 15) - std::fabs(paddle->getPosition().y - ballAt.y) / 3;
    height = std::max(height, minimum);
    height = std::min(height, pLastHeight + 5);
    height = std::max(height, pLastHeight - 5);

    const FixedCamera* camera = match::activeCamera();
    float wx = 0;
    float wy = 0;
    // Returns before the last point and height are saved, so the speed limits go on from the last
    // target really set.
    if (!camera || !camera->screenTo(lx, ly, wx, wy))
        return; // no view to map the finger through yet
    Vector target(wx, wy, 27);
    if (awaitingServe && core->getTableRect()) {
        const Rect& table = *core->getTableRect();
        // A server's target stays one unit inside the table's x edges.
        target.x = std::clamp(target.x, table[0] + 1, table[2] - 1);
    }
    if (GameGlobals.landscapeView)
        target.add(Vector(0, -10 * side, height));
    else
        target.add(Vector(0, 0, height));

    paddle->setDesiredPosition(target);
    paddle->setLob(false);
    paddle->setSpin(false);
    // Saves the limited values, not the raw touch, so a fast finger is caught up with over several
    // frames.
    pLastHeight = height;
    pLastLoc = {lx, ly};
}

} // namespace game
