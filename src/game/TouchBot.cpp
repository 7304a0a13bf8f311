#include "game/TouchBot.h"

#include <algorithm>
#include <cmath>

#include "game/Ball.h"
#include "game/BallManager.h"
#include "game/FixedCamera.h"
#include "game/Game.h"
#include "game/GameGlobals.h"
#include "game/HumanController.h"
#include "game/Main.h"
#include "game/MatchAccess.h"
#include "game/Paddle.h"
#include "game/PingPongCore.h"

namespace game {

namespace {
// The landscape view puts the paddle 10 inches behind the mapped point.
float planeOffset() {
    return GameGlobals.landscapeView ? 10.0f : 0.0f;
}
} // namespace

TouchBot::TouchBot(int who, uint64_t seed, float missChance)
    : who_(who), state_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull + static_cast<uint64_t>(who)),
      missChance_(missChance) {}

float TouchBot::uniform() {
    // xorshift64*: the bot's own stream, so the game's random() sequence stays the game's.
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    const uint64_t r = state_ * 0x2545F4914F6CDD1Dull;
    return static_cast<float>(r >> 40) / static_cast<float>(1ull << 24);
}

bool TouchBot::touchFor(float x, float y, float& sx, float& sy) {
    const FixedCamera* camera = match::activeCamera();
    if (!camera)
        return false;
    float px = sx;
    float py = sy;
    for (int i = 0; i < 6; ++i) {
        float fx, fy, ax, ay, bx, by;
        if (!camera->screenToPoint(px, py, fx, fy))
            return false;
        const float ex = x - fx;
        const float ey = y - fy;
        if (std::fabs(ex) < 1e-5f && std::fabs(ey) < 1e-5f)
            break; // already there: the Jacobian would only confirm it
        if (!camera->screenToPoint(px + 1, py, ax, ay) || !camera->screenToPoint(px, py + 1, bx, by))
            return false;
        // Newton step on the 2 x 2 Jacobian of the mapping.
        const float j00 = ax - fx, j01 = bx - fx, j10 = ay - fy, j11 = by - fy;
        const float det = j00 * j11 - j01 * j10;
        if (std::fabs(det) < 1e-9f)
            return false;
        const float stepX = (j11 * ex - j01 * ey) / det;
        const float stepY = (-j10 * ex + j00 * ey) / det;
        px = std::clamp(px + stepX, -2000.0f, 3000.0f);
        py = std::clamp(py + stepY, -2000.0f, 3000.0f);
        // Started from the last frame's touch, it lands within a thousandth of a point in one or
        // two steps; the touch is whole points, so further steps change nothing.
        if (std::fabs(stepX) < 1e-3f && std::fabs(stepY) < 1e-3f)
            break;
    }
    sx = px;
    sy = py;
    return true;
}

void TouchBot::chooseServe() {
    serveChosen_ = true;
    serveX_ = uniform() * 30 - 15;
    serveWait_ = static_cast<int>(uniform() * 20);
}

void TouchBot::chooseReturn() {
    tracking_ = true;
    // Usually close enough to reach the ball; now and then far off, which is a miss.
    aimError_ = uniform() < missChance_ ? (uniform() < 0.5f ? -1.0f : 1.0f) * (9 + uniform() * 6)
                                        : (uniform() * 2 - 1) * 2.5f;
    swing_ = uniform() < 0.6f;
    hitDepth_ = 50 + uniform() * 8;
}

void TouchBot::act(Main& main) {
    float sx = 0;
    float sy = 0;
    if (!aim(sx, sy))
        return;
    const size_t w = static_cast<size_t>(who_);
    main.setMouseWho(who_, static_cast<int>(std::lround(sx)) - GameGlobals.grabOffsetX[w],
                     static_cast<int>(std::lround(sy)) - GameGlobals.grabOffsetY[w]);
}

bool TouchBot::aim(float& outX, float& outY) {
    PingPongCore* core = GameGlobals.core;
    const Ball* ball = match::ball();
    const BallManager* referee = match::referee();
    const Paddle* paddle = match::paddle(who_);
    if (!core || !ball || !referee || !paddle || paddle->getWhoIsControlling() != 0)
        return false;
    const float own = who_ == 0 ? 1.0f : -1.0f; // the sign of y on this player's half
    const int state = referee->getState();
    const Vector& at = ball->getPosition();
    const Vector& velocity = ball->getRigidBody().getLinearVelocity();
    const Vector& me = paddle->getPosition();

    float targetX = me.x;
    float depth = 58; // distance behind the net
    const bool myServe = (state == 2 && who_ == 0) || (state == 3 && who_ == 1);
    if (myServe) {
        if (!serveChosen_)
            chooseServe();
        targetX = serveX_;
        if (!ball->getActive()) {
            depth = 54; // draw back until the ball wakes
        } else if (serveWait_ > 0) {
            --serveWait_;
            depth = 54;
        } else {
            depth = 36; // push through the ball
        }
    } else {
        serveChosen_ = false;
        const bool coming = ball->getInPlay() && own * velocity.y > 1;
        if (!coming) {
            tracking_ = false;
            targetX = me.x * 0.9f;
        } else {
            if (!tracking_)
                chooseReturn();
            // Where the ball crosses the hitting depth, if it keeps its line.
            const float distance = hitDepth_ - own * at.y;
            const float t = distance > 0 ? distance / (own * velocity.y) : 0.0f;
            targetX = std::clamp(at.x + velocity.x * t, -40.0f, 40.0f) + aimError_;
            depth = hitDepth_;
            if (swing_ && distance < 8)
                depth = std::max(own * at.y - 4, 30.0f);
        }
    }

    float sx = lastSx_;
    float sy = lastSy_;
    if (!touchFor(targetX, own * depth - own * planeOffset(), sx, sy))
        return false;
    if (const Game* game = match::game()) {
        if (const HumanController* human = game->getHumanController(who_)) {
            if (const Rect* r = human->getPaddleRect()) {
                sx = std::clamp(sx, (*r)[0], (*r)[2]);
                sy = std::clamp(sy, (*r)[1], (*r)[3]);
            }
        }
    }
    lastSx_ = outX = sx;
    lastSy_ = outY = sy;
    return true;
}

} // namespace game
