/*
 * Moves a bat to where its controller wants it and turns a touch of the ball into a shot.
 * enterFrame steers the body to pDesiredPosition, runs the countdowns and records the last two
 * positions. collisionHandler measures the swing from those positions and goes to serve or
 * rallyReturn, which push the ball. The hit's push and timers stay behind for later frames:
 * computeSpins uses them when the follow-through ends, and the spins reach the ball when
 * pHitDelaySpin runs out. The tuning tables must be set before the first contact, or no shot is
 * made.
 */
#include "game/Paddle.h"

#include <algorithm>
#include <cmath>

#include "game/Ball.h"
#include "game/BallManager.h"
#include "game/GameGlobals.h"
#include "game/MatchAccess.h"
#include "game/PaddleLevels.h"
#include "game/PingPongCore.h"

namespace game {

namespace {
float lerp(float a, float b, float t) {
    return a + (b - a) * t;
}
Vector lerp(const Vector& a, const Vector& b, float t) {
    return Vector(lerp(a.x, b.x, t), lerp(a.y, b.y, t), lerp(a.z, b.z, t));
}
int side() {
    return GameGlobals.core ? GameGlobals.core->getSide() : -1;
}
} // namespace

Paddle::Paddle(std::string name, const Vector& direction, std::shared_ptr<Physics> world)
    : PObject(std::move(name), std::move(world)), pPaddleDirection(direction) {
    initVars();
    // Replaces the 100 that Physics::appInit gives a paddle body. Against the ball's mass of 10, a
    // contact changes the paddle's speed by a thousandth of the ball's change, so it is hardly
    // knocked back.
    getRigidBody().setMass(10000);
}

void Paddle::initVars() {
    pHitTimer = 0;
    pFollowThru = 0;
    pExtraHitPower = 0;
    pHitPower = 0;
    pExtraSpin = 0;
    pExtraPush = 0;
    pExtraTopSpin = 0;
    pPushReduction = 1.0f;
    pHitHard = false;
    pHitPush = 0;
    pHitSideSpin = 0;
    pHitTopSpin = 0;
    pHitDelaySpin = 0;
    pUnableToMoveTime = 0;
}

// Halves the movement as well as giving it a sign: with side() at -1 and a direction y of 1, a
// move of -6 along y gives 3.
float Paddle::fwd(float k) const {
    return k * (side() * pPaddleDirection.y > 0 ? 0.5f : -0.5f);
}

bool Paddle::isNear() const {
    return side() * pPaddleDirection.y < 0;
}

// For p = 2 the three shares are 1.667, 1.5 and 1.25. collisionHandler divides the sideways push
// by the quarter one when that is above 1.
void Paddle::setPowerAttribute(float p) {
    pPowerAttribute = p;
    pTwoThirdsPowerAttribute = (p - 1) * 0.667f + 1;
    pHalfPowerAttribute = (p - 1) * 0.5f + 1;
    pQuarterPowerAttribute = (p - 1) * 0.25f + 1;
}

// getPosition is the body's own vector, so the body jumps at once. The target is set with it, or
// the next enterFrame would steer back to the old one.
void Paddle::setDefaultPosition(const Vector& v) {
    getPosition().copy(v);
    pDesiredPosition.copy(v);
    tPosition.copy(v);
}

void Paddle::enableCollisionsWithBall() {
    if (pCollisionsEnabled)
        return;
    if (Ball* ball = match::ball())
        getWorld().enableCollision(getName(), ball->getName());
    pCollisionsEnabled = true;
}

void Paddle::disableCollisionsWithBall() {
    if (!pCollisionsEnabled)
        return;
    if (Ball* ball = match::ball())
        getWorld().disableCollision(getName(), ball->getName());
    pCollisionsEnabled = false;
}

void Paddle::enterFrame() {
    if (pDesiredPosition.isZero())
        return;
    const int tick = GameGlobals.tickCount;
    // Runs on every frame up to tick 5, so extra hit power or a push reduction set before then is
    // lost.
    if (tick <= 5)
        initVars(); // a new match: forget the last one's hit
    const float m = GameGlobals.core ? GameGlobals.core->getFrameRateMultiplier() : 1.0f;
    RigidBody& body = getRigidBody();
    Ball* ball = match::ball();

    pHitBallFlag = false;
    // In a rally interpolatingMoveTo sets a new velocity, but in referee states 2 and 3 it just
    // places the body, and a velocity left over would carry it on from there.
    body.getLinearVelocity().zero();
    body.getAngularVelocity().zero();
    tRotation.copy(pDesiredOrientation);

    if (tick < pHitTimer + 20) {
        // Follow through: ease towards the target and stay behind the ball.
        pDesiredPosition.add(body.getPosition());
        // The halfway point is written back into the target itself: a body at 40 and a target at
        // 50 give 45, before the ball's limit below.
        pDesiredPosition.multiply(0.5f);
        if (ball) {
            const float ballY = ball->getPosition().y;
            if (isNear())
                pDesiredPosition.y = std::max(pDesiredPosition.y, ballY + 3);
            else
                pDesiredPosition.y = std::min(pDesiredPosition.y, ballY - 3);
        }
    }

    body.interpolatingMoveTo(pDesiredPosition, tRotation);
    pUnableToMoveTime = 0;

    // Must come before the positions are recorded below, because computeSpins compares the current
    // place with the one from the previous frame.
    if (pFollowThru > 0) {
        pFollowThru = std::max(pFollowThru - m, 0.0f);
        if (pFollowThru == 0)
            computeSpins();
    }

    // computeSpins may just have set this, and the same frame already counts: at a multiplier of
    // 1, a computer's 1 reaches 0 at once, while a player's 7 gets there six frames later.
    if (pHitDelaySpin > 0) {
        pHitDelaySpin = std::max(pHitDelaySpin - m, 0.0f);
        if (pHitDelaySpin == 0 && ball) {
            RigidBody& ballBody = ball->getRigidBody();
            ballBody.applyTorque(Vector(pHitTopSpin, 0, 0));
            ball->applyTopSpin(pHitTopSpin);
            ballBody.applyTorque(Vector(0, 0, pHitSideSpin));
            ball->applySideSpin(pHitSideSpin);
        }
    }

    // The older slot must take its value before the newer one is overwritten. Between frames it
    // holds the position from the enterFrame before the latest, which is where collisionHandler
    // measures the swing from.
    pLastLastPaddlePosition.copy(pLastPaddlePosition);
    pLastPaddlePosition.copy(body.getPosition());

    if (tick > pHitTimer + 30)
        enableCollisionsWithBall();
}

// A non-zero pExtraTopSpin or pExtraSpin takes the place of measured movement. The results wait in
// pHitSideSpin and pHitTopSpin, and setting pHitDelaySpin starts the countdown after which
// enterFrame applies them.
void Paddle::computeSpins() {
    const Ball* ball = match::ball();
    const float ballX = ball ? ball->getPosition().x : 0.0f;

    Vector movement;
    if (pExtraTopSpin != 0) {
        movement = Vector(0, -pExtraTopSpin, 0);
    } else {
        movement = getPosition();
        movement.subtract(pLastPaddlePosition);
    }
    const float f = fwd(movement.y);
    float t3 = 3 * f;
    float s;
    if (pExtraSpin != 0) {
        s = pExtraSpin;
    } else {
        s = -movement.x;
        if (pSpin)
            t3 = 0;
    }
    // With no push this is 0 at ballX -20, 0.5 at 0 and 1 at 20. As it grows, a positive s keeps
    // less of its spin and a negative s more.
    const float g = 2 * pHitPush + std::fabs(-20 - ballX) / 40;
    float factor;
    float spin;
    if (pWhoIsControlling == 1) {
        const float q = std::clamp(g, 0.0f, 1.0f);
        if (s > 0) {
            factor = (1 - q) * 0.8f;
            spin = std::clamp(s * pSideSpinMult, 0.0f, pMaxSideSpin);
        } else {
            factor = q * 0.8f;
            spin = std::clamp(s * pSideSpinMult, -pMaxSideSpin, 0.0f);
        }
    } else {
        const float e = std::clamp(g, 0.2f, 1.0f);
        if (s > 0) {
            factor = 1 - e;
            // Forward movement eats into side spin: at the default multiplier, s = 1 and f = 0.2
            // make t3 0.6, so the spin is 0.4 * 15 = 6. The clamp at 0 keeps it from changing
            // direction.
            spin = std::clamp((s - t3) * pSideSpinMult, 0.0f, pMaxSideSpin);
        } else {
            factor = e;
            spin = std::clamp((s + t3) * pSideSpinMult, -pMaxSideSpin, 0.0f);
        }
    }
    pHitSideSpin = factor * spin * pSpinAttribute;
    if (pLob)
        pHitSideSpin *= 0.7f;

    // With pSpin the sign turns round and a still paddle gives the most: at the defaults no
    // movement gives -2, and a movement of 1 or more along y gives 0.
    if (pSpin)
        pHitTopSpin =
            -std::clamp(pTopSpinMult * std::max(1 - std::fabs(movement.y), 0.0f), -pMaxTopSpin, pMaxTopSpin);
    else
        pHitTopSpin = std::clamp(f * pTopSpinMult, -pMaxTopSpin, pMaxTopSpin);

    if (pWhoIsControlling == 1) {
        pHitDelaySpin = 1;
        pHitTopSpin *= 0.25f;
    } else {
        pHitDelaySpin = 7;
    }
}

// Swing and push are measured first, then the shot is made, and last the contact is switched off
// and the tick noted. That tick starts both the 20-tick easing and the wait for contact in
// enterFrame.
void Paddle::collisionHandler(const Contact& /*contact*/) {
    BallManager* referee = match::referee();
    if (!pCollisionsEnabled || (referee && referee->hasPointBeenWon()))
        return;
    Ball* ball = match::ball();
    if (!ball)
        return;
    pHitBallFlag = true;
    const int state = referee ? referee->getState() : 0;
    const bool isServe = state == 2 || state == 3;

    Vector d = getPosition();
    d.subtract(pLastLastPaddlePosition);
    const float swing =
        pExtraHitPower != 0 ? std::min(pExtraHitPower * 3.8f, 3.8f) : std::min(fwd(d.y), 3.8f);
    pHitPower = swing * 0.5f;
    const float swingPlus = std::max(swing, 0.0f);

    // Sideways aim, kept inside the table near its side edges.
    const float ballX = ball->getPosition().x;
    float push = d.x * (isServe ? 0.5f : 0.4f) + pExtraPush;
    if (ballX > 23)
        push += (23 - ballX) * 0.1f;
    if (ballX < -23)
        push += (ballX + 23) * -0.1f;
    // The range of aim shifts with the ball, so a shot from an edge is not sent further out: at
    // ballX -25 it runs from 0 to pSideHitMult, at 0 half of that either way, at 25 from
    // -pSideHitMult to 0.
    const float u = std::clamp(std::fabs(ballX + 25) / 50, 0.0f, 1.0f);
    push = std::clamp(push, -u * pSideHitMult, (1 - u) * pSideHitMult);
    pFollowThru = 1;
    if (pQuarterPowerAttribute > 1)
        push /= pQuarterPowerAttribute;
    pHitHard = false;

    if (isServe)
        serve(swingPlus, push);
    else
        rallyReturn(swingPlus, push);

    ball->setExtraGravityMult(pPowerAttribute * 1.6f);
    disableCollisionsWithBall();
    pHitTimer = GameGlobals.tickCount;
}

void Paddle::serve(float swingPlus, float push) {
    Ball* ball = match::ball();
    if (!pServeVector || !pServeBasePower || !pServeMouseMult)
        return;
    const float count = static_cast<float>(pServeVector->size());
    float v = pLob ? swingPlus * 0.25f : swingPlus * 0.35f + 0.9f;
    // v is a 1-based place in the two-entry tables: a swing of 2 gives 1.6, which mixes 40% of the
    // first entry with 60% of the second. The swing is at most 3.8, so a lob gets no further than
    // 0.95 and stays on the first.
    v = std::clamp(v, 1.0f, count);
    const int lower = static_cast<int>(std::floor(v));
    const int upper = lower < static_cast<int>(count) ? lower + 1 : lower;
    const float t = v - static_cast<float>(lower);
    const Vector serveVector = lerp((*pServeVector)[lower - 1], (*pServeVector)[upper - 1], t);
    const float mouseMult = lerp((*pServeMouseMult)[lower - 1], (*pServeMouseMult)[upper - 1], t);
    const float basePower = lerp((*pServeBasePower)[lower - 1], (*pServeBasePower)[upper - 1], t);

    pHitPush = push * pPushReduction;
    Vector j(pHitPush, 0, 0);
    j.add(pPaddleDirection);
    j.add(serveVector);
    j.y *= static_cast<float>(side());
    j.multiply(swingPlus * mouseMult + basePower);
    if (GameGlobals.difficulty > 0)
        j.multiply(1 - 0.1f * GameGlobals.difficulty);
    ball->getRigidBody().applyImpulse(j);

    if (BallManager* referee = match::referee())
        referee->collisionHandler(Contact::single(getName()));
}

void Paddle::rallyReturn(float swingPlus, float push) {
    Ball* ball = match::ball();
    const PingPongCore* core = GameGlobals.core;
    if (!pTiltList || !pBasePowerList || !pMouseMultList || !pPositionMultList)
        return;
    RigidBody& ballBody = ball->getRigidBody();
    const Vector& at = getPosition();
    const bool computer = pWhoIsControlling == 1;
    const float h = at.z - (core ? core->getTableHeight() : 26.0f);
    const float a = std::fabs(at.y);

    // The incoming ball keeps a quarter of its flat speed; a computer serve-return keeps none.
    Vector r = ballBody.getLinearVelocity();
    r.multiply(-1);
    r.z = 0;
    if (pExtraHitPower != 0) {
        r.zero();
    } else {
        r.x = std::clamp(r.x, -25.0f, 25.0f);
        r.y = std::clamp(r.y, -25.0f, 25.0f);
    }
    r.multiply(pDampening);
    ballBody.getLinearVelocity().copy(r);

    const float k = pExtraHitPower != 0 ? std::min(swingPlus * 0.35f * pReturnMouseMult, 0.9f)
                                        : std::min(swingPlus * pReturnMouseMult, 2.8f);
    // With the default multipliers, h = 4.2, a = 24, a swing of 2 and power 1, k is 0.66 and t is
    // 3.54. A player's extra 0.75 and the 0.25 below make tIndex 4.54. A higher paddle, a harder
    // swing or more power lowers it.
    float t = 4.2f - ((h - 4.2f) * pReturnBallHeightMult + (24 - a) * pReturnBallDepthMult + k) +
              (1 - pPowerAttribute);
    float limit;
    if (pLob || GameGlobals.gameMode == GameModeArcade) {
        t += 2;
        limit = 6;
    } else if (!computer) {
        t += 0.75f;
        limit = 5.5f;
    } else {
        limit = 5;
    }
    const float tIndex = t + 0.25f;
    if (!std::isfinite(tIndex))
        return; // a paddle or ball already out of the world: no shot to make
    if (tIndex > 3)
        push *= (3 - tIndex) * 0.2f + 1;
    pHitHard = swingPlus > 1.5f && tIndex < 2.25f;

    const int level = paddlePowerLevel(core ? core->getPaddleIndex() : 0);

    // Picks two neighbouring 1-based rows: 4.54 mixes rows 4 and 5 with phi 0.54. At the top both
    // become the last row allowed, so a larger phi changes nothing. A limit of 5.5 stops at row 5;
    // row 6 needs the limit of 6.
    const int i = static_cast<int>(std::clamp(std::floor(tIndex), 1.0f, limit));
    const int j = static_cast<float>(i + 1) < limit ? i + 1 : static_cast<int>(limit);
    const float phi = tIndex - static_cast<float>(i); // not clamped: below 1 it extrapolates
    float tilt = lerp((*pTiltList)[i - 1], (*pTiltList)[j - 1], phi);
    float mouseMult = lerp((*pMouseMultList)[i - 1], (*pMouseMultList)[j - 1], phi);
    float basePower = lerp((*pBasePowerList)[i - 1], (*pBasePowerList)[j - 1], phi);
    float positionMult = lerp((*pPositionMultList)[i - 1], (*pPositionMultList)[j - 1], phi);

    mouseMult *= pPowerAttribute;
    if (pSpin) {
        mouseMult *= 0.6f;
        basePower *= 0.85f;
    }
    const float pushReduced = push * pPushReduction;
    if (pExtraHitPower != 0) {
        const float f = 1 - std::fabs(0.2f * pushReduced);
        basePower *= f;
        positionMult *= f;
        mouseMult *= f;
    }
    // The level is the stored one of the core's paddle index even for a computer's shot: at 2 the
    // computer's tilt drops by 0.04, at 10 by nothing.
    if (computer)
        tilt += static_cast<float>(10 - level) * -0.005f;

    const float speed = swingPlus * mouseMult + basePower + std::fabs(positionMult * ball->getPosition().y);

    Vector impulse(pushReduced, 0, 0);
    impulse.add(pPaddleDirection);
    impulse.add(Vector(0, 0, tilt));
    pHitPush = pushReduced;
    ballBody.getAngularVelocity().zero();
    ball->applyTopSpinMultiplier(0.5f);
    ball->applySideSpinMultiplier(0.5f);
    impulse.y *= static_cast<float>(side());

    float q = 1;
    // Low levels get a little help: level 0 gives 1.07, level 3 gives 1.01, and from 4 on it is 1.
    // Each step of difficulty then takes off 0.1.
    if (!computer) {
        if (level <= 3)
            q = 1 + 0.1f * (0.7f - 0.2f * static_cast<float>(level));
        if (GameGlobals.difficulty > 0)
            q -= 0.1f * GameGlobals.difficulty;
    }
    impulse.multiply(speed * q);
    ballBody.applyImpulse(impulse);

    ball->collisionHandler(Contact::single(getName()));
}

} // namespace game
