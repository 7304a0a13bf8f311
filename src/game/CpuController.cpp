/*
 * Plays a paddle by computer: on each frame it controls, it picks a wanted position and tilt from
 * the referee's state, the ball and the opponent's settings, and hands them to the paddle. Depth
 * is worked out as distance behind the net and turned back into table coordinates at the end, so
 * one set of rules serves both sides. When the paddle reports a hit during a return, rollShotDice
 * draws the spin, aim and top spin from the stored odds.
 */
#include "game/CpuController.h"

#include <algorithm>
#include <cmath>

#include "game/Ball.h"
#include "game/BallManager.h"
#include "game/GameGlobals.h"
#include "game/Gui.h"
#include "game/MatchAccess.h"
#include "game/OpponentRoster.h"
#include "game/Paddle.h"
#include "game/PingPongCore.h"
#include "platform/Random.h"

namespace game {

namespace {
// Lies far outside the -25 to 25 range of serve spots, so it can mark that none is picked.
constexpr float kNoServeSpot = -1000;

// `from` moved by `step` towards `to`, never past it.
float moveTowards(float from, float to, float step) {
    return from <= to ? std::min(from + step, to) : std::max(from - step, to);
}

// A percentage roll 0-99 (a roll of exactly 100 counts as 99).
int roll100() {
    int n = static_cast<int>(plat::Random::unit() * 100);
    return n == 100 ? 99 : n;
}
} // namespace

CpuController::CpuController(std::shared_ptr<Paddle> paddle) : pObject(std::move(paddle)) {
    reset();
}

void CpuController::setActive(bool active) {
    pActive = active;
    if (active && pObject)
        pObject->setActive(true);
}

void CpuController::setExtraPowerMin(float min, float max) {
    pMinPower = min;
    pMaxPower = max;
    pPowerRange = max - min;
}

void CpuController::setHitDirection(const std::array<int, 3>& chances) {
    // Stored as running totals so one roll can be compared in order: chances 30, 40, 30 become 30,
    // 70, 100, and a roll of 45 falls in the second bucket.
    pHitDirection = {chances[0], chances[0] + chances[1], chances[0] + chances[1] + chances[2]};
}

void CpuController::setSpin(const std::array<int, 2>& chances) {
    pSpin = {chances[0], chances[0] + chances[1]};
}

void CpuController::setAggressiveness(int aggressiveness) {
    pAggressive = static_cast<float>(aggressiveness) * 0.01f;
    if (pObject) {
        pObject->setPushReduction(static_cast<float>(aggressiveness) * 0.01f);
        pObject->setSpinReduction(static_cast<float>(aggressiveness) * 0.01f);
    }
}

void CpuController::configure(const OpponentRow& row) {
    setName(row.name);
    setRank(row.rank);
    setExtraPowerMin(row.extraPowerMin, row.extraPowerMax);
    setSpeed(row.speed);
    setReturnSkill(row.returnSkill);
    setHitDirection(row.hitDirection);
    setSpin(row.spin);
    setAggressiveness(row.aggressiveness);
    setReturnSpin(row.returnSpin);
    setReturnSpeed(row.returnSpeed);
    setReturnToCenter(row.returnToCenter);
    setRallyLengthAdjustment(static_cast<float>(row.rallyLengthAdjustment));
}

float CpuController::lateralStep() const {
    const PingPongCore* core = GameGlobals.core;
    const double m = core ? core->getFrameRateMultiplier() : 1.0;
    // The step is positive only while speed and difficulty add up to more than 0.65; speed 1.5 at
    // difficulty 0.25 gives 1.1 per frame at a multiplier of 1.
    const double v = static_cast<double>(pSpeed) - 0.4 + (static_cast<double>(GameGlobals.difficulty) - 0.25);
    return static_cast<float>(m * v);
}

void CpuController::enterFrame() {
    Paddle* paddle = pObject.get();
    PingPongCore* core = GameGlobals.core;
    if (!paddle || !core || paddle->getWhoIsControlling() == 0)
        return;
    const BallManager* referee = match::referee();
    const Gui* gui = match::gui();
    const Ball* ball = match::ball();
    const int state = referee ? referee->getState() : 0;
    const float side = static_cast<float>(core->getSide());
    const Vector& at = paddle->getPosition();
    const float x = at.x;
    // With side -1 and y -65 this is 65; multiplying by side again below restores the sign.
    const float p = side * at.y; // distance behind the net
    const float m = core->getFrameRateMultiplier();

    pDesiredZ = 30;
    const float step = lateralStep();

    if (gui && gui->getServicesFrame() >= 0) {
        paddle->setDesiredPosition(Vector(0, side * 65, 30));
        return;
    }

    const auto towardsCentre = [&] {
        pDesiredX = x <= 0 ? std::min(x + step, 0.0f) : std::max(x - step, 0.0f);
    };
    const auto trackBall = [&] {
        const float ballX = ball ? ball->getPosition().x : 0.0f;
        // Only half the step is taken: from x 0 towards a ball at 10 with step 2 it asks for 1.
        pDesiredX = 0.5f * x + 0.5f * moveTowards(x, ballX, step);
        if (const Rect* table = core->getTableRect())
            pDesiredX = std::clamp(pDesiredX, (*table)[0] - 12, (*table)[2] + 12);
    };

    if (referee && referee->hasPointBeenWon()) {
        pDesiredX = x;
        pDesiredY = std::min(p + 2, pDefaultY);
    } else if (state == 3) {
        // Counts down by the multiplier, so a slow frame uses up more of the wait.
        pDelayServe = std::max(pDelayServe - m, 0.0f);
        if (pDelayServe > 0) {
            towardsCentre();
            pDesiredY = std::min(p + 2, 65.0f);
        } else if (pStartServe) {
            pDesiredY = std::max(p - 3, 5.0f); // advance into the waiting ball
        } else {
            if (pServeX == kNoServeSpot)
                pServeX = static_cast<float>(plat::Random::unit()) * 50 - 25;
            // Compares the last wanted x with the spot. Once within 2 the serve is committed, its
            // power is drawn, and later frames take the advancing branch above.
            if (std::fabs(pDesiredX - pServeX) < 2) {
                pDesiredX = pServeX;
                pStartServe = true;
                paddle->setExtraHitPower(pMinPower + static_cast<float>(plat::Random::unit()) * pPowerRange);
            } else {
                pDesiredX = moveTowards(x, pServeX, step);
                pDesiredY = std::min(p + 2, 65.0f);
            }
            paddle->setMisHit(false);
            paddle->setExtraSpin(0);
            paddle->setSpin(false);
            paddle->setLob(false);
            paddle->setExtraTopSpin(0.25f);
        }
    } else if (state == 2) {
        pDesiredY = std::min(p + 2, pDesiredY);
        towardsCentre();
    } else {
        // Forgetting the spot here makes the next serve draw a new one.
        pServeX = kNoServeSpot;
        pStartServe = false;
        if (pBallHitMySide) {
            pDesiredY = std::max(p - 3, 5.0f);
            // Until the paddle reports its hit, it keeps closing in by 3 a frame, no nearer than 5
            // from the net. The hit clears the flag, so the dice are rolled once per return.
            if (paddle->getHitBallFlag()) {
                pBallHitMySide = false;
                paddle->setExtraHitPower(0);
                rollShotDice();
            }
            trackBall();
        } else if (state == 8 || state == 11) {
            const double rc = static_cast<double>(pReturnToCenter) +
                              (static_cast<double>(GameGlobals.difficulty) - 0.25) * 4 * 0.05;
            pDesiredY = std::min(p + 2, pDefaultY);
            pDesiredX = moveTowards(x, 0, static_cast<float>(m * rc));
        } else {
            pDesiredY = std::min(p + 2, pDefaultY);
            trackBall();
        }
        // Tightens trackBall's margin of 12 past the table to 5 unless a ball is waiting to be
        // returned.
        if (!pBallHitMySide) {
            if (const Rect* table = core->getTableRect())
                pDesiredX = std::clamp(pDesiredX, (*table)[0] - 5, (*table)[2] + 5);
        }
    }

    // At x 10 the tilt is 60, which lowers the paddle by 1.2, to height 31.8.
    const float tilt = std::clamp(6 * pDesiredX, -100.0f, 100.0f);
    paddle->setDesiredOrientation(Vector(-90, tilt, 0));
    paddle->setDesiredPosition(Vector(pDesiredX, side * pDesiredY, 3 - std::fabs(tilt / 50) + pDesiredZ));
    if (pDesiredY == 0)
        pDesiredY = 1;
}

void CpuController::rollShotDice() {
    Paddle* paddle = pObject.get();
    const Ball* ball = match::ball();
    const BallManager* referee = match::referee();
    const float ballX = ball ? ball->getPosition().x : 0.0f;

    const int spinRoll = roll100();
    if (spinRoll < pSpin[0])
        paddle->setExtraSpin(paddle->getMaxSideSpin() * pAggressive);
    else if (spinRoll < pSpin[1])
        paddle->setExtraSpin(paddle->getMaxSideSpin() * pAggressive * 0.5f);
    else
        paddle->setExtraSpin(0);

    // Aim: three buckets whose values depend on where the ball is across the table.
    const float shm = paddle->getSideHitMultiplier();
    const float(*buckets)[3];
    static const float kLeft[3] = {0.1f, 0.5f, 1.0f};
    static const float kMiddle[3] = {-1.0f, 0.0f, 1.0f};
    static const float kRight[3] = {-1.0f, -0.5f, -0.1f};
    // Past 20 on either side the pushes all point back the other way in x; in the middle they may
    // go either way or straight.
    buckets = ballX < -20 ? &kLeft : ballX > 20 ? &kRight : &kMiddle;
    const int aimRoll = roll100();
    // If the chances total less than 100, a high roll matches no bucket and the last push stays in
    // force.
    for (int b = 0; b < 3; ++b) {
        if (aimRoll < pHitDirection[static_cast<size_t>(b)]) {
            paddle->setExtraPush((*buckets)[b] * shm);
            break;
        }
    }

    const float topRoll = static_cast<float>(plat::Random::unit()) * 99.99f;
    // With a slice value of 20, rolls below 20 give -1, those from there up to 60 give 0 and the
    // rest 1.
    if (pSlice > topRoll)
        paddle->setExtraTopSpin(-1);
    else
        paddle->setExtraTopSpin(topRoll < 60 ? 0.0f : 1.0f);

    // The mis-hit flag is worked out and stored, but no return acts on it.
    const int skill = pReturnSkill[ballX > -10 ? 0 : 1];
    const float speed = ball ? ball->getRigidBody().getLinearVelocity().magnitude() : 0.0f;
    const float spin = ball ? ball->getSideSpin() : 0.0f;
    const float rally = referee ? static_cast<float>(referee->getRallyHitCount()) : 0.0f;
    // With return speed 100, ball speed 80, skill 70, no spin, length adjustment 1 and 10 hits
    // this is 10 + 70 - 0 - 5 = 75, so a roll above 75 sets the flag.
    const float s = (pReturnSpeed - speed) * 0.5f + static_cast<float>(skill) -
                    std::fabs(spin * pReturnSpin) - pRallyLengthAdj * rally * 0.5f;
    paddle->setMisHit(static_cast<float>(plat::Random::unit()) * 99.9f > s);
    paddle->setSpin(false);
    paddle->setLob(false);
}

} // namespace game
