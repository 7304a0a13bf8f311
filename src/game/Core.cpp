/*
 * Keeps the frame clock, the game clock, the score and the list of controllers for a match. Once
 * per tick setFrameTimeStamp measures the time since the last stamp, derives the motion multiplier
 * and the running-slow flag from it, and then advances the game clock if play is on. The
 * multiplier's limits are worked out from the target frame time, so the target rate has to be set
 * before the minimum and maximum.
 */
#include "game/Core.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "game/GameGlobals.h"
#include "game/Physics.h"
#include "platform/Clock.h"
#include "platform/Log.h"

namespace game {

namespace {
constexpr const char* kNoController = "Core: controller %d out of range (%d controllers)";
// A frame slower than this (frames per second) counts towards running slow.
constexpr float kSlowFrameRate = 55;
constexpr int kSlowFramesMax = 100;
} // namespace

Core::Core()
    : pStageSize{GameGlobals.screenWidth, GameGlobals.screenHeight}, pClockOrigin(plat::Clock::now()) {}

Core::~Core() = default;

int64_t Core::getMilliseconds() {
    return plat::Clock::milliseconds();
}

int64_t Core::getMillisecondsSinceStart() const {
    return std::llround((plat::Clock::now() - pClockOrigin) * 1000);
}

void Core::reset() {
    pControllerList.clear();
    pGameEndTime = 0;
    pGameTime = -1;
    pPause = false;
    pHelp = false;
    // The high score takes in the old score before the next line clears it.
    setHighScore();
    resetScore();
    pTotalFrames = 0;
    pTotalTime = 0;
    pLevel = 0;
    pRunningSlowValue = 0;
}

void Core::restartGame() {
    // The frame clock starts with the game clock, in step with the frame timer.
    pClockOrigin = plat::Clock::now();
    // Both stamps go to zero with the new origin, so the next tick measures only the time since
    // the restart. Score, level and controllers are kept.
    pLastFrameTimeStamp = pFrameTimeStamp = 0;
    pGameEndTime = 0;
    pGameTime = -1;
    pPause = false;
    pHelp = false;
    pTotalFrames = 0;
    pTotalTime = 0;
}

void Core::setHavok(std::shared_ptr<Physics> world) {
    pHavok = std::move(world);
    if (pHavok)
        pHavok->preload();
}

void Core::addController(std::shared_ptr<PlayerController> controller) {
    pControllerList.push_back(std::move(controller));
}

PlayerController* Core::getController(int index) const {
    if (index < 0 || index >= getNumControllers()) {
        plat::logf(kNoController, index, getNumControllers());
        return nullptr;
    }
    return pControllerList[static_cast<size_t>(index)].get();
}

PlayerController* Core::getControllerByObject(const PObject* object) const {
    for (const auto& controller : pControllerList) {
        if (controller && controller->getObject() == object)
            return controller.get();
    }
    return nullptr;
}

void Core::setTargetFrameRate(float rate) {
    pTargetFrameTime = 1000.0f / rate;
}

void Core::setTargetFrameRateMin(float rate) {
    pFrameRateMin = rate;
    // With a target of 60 and a minimum of 15 this is 66.7 / 16.7, so motion is scaled by 4 at
    // most.
    pFrameRateMultiplierMax = 1000.0f / rate / pTargetFrameTime;
}

void Core::setTargetFrameRateMax(float rate) {
    pFrameRateMax = rate;
    pFrameRateMultiplierMin = 1000.0f / rate / pTargetFrameTime;
}

void Core::setFrameTimeStamp() {
    pLastFrameTimeStamp = pFrameTimeStamp;
    pFrameTimeStamp = getMillisecondsSinceStart();
    const int64_t difference = pFrameTimeStamp - pLastFrameTimeStamp;
    // Differences are 64-bit: the stamps never wrap, and a stall of any length stays positive.
    pElapsedFrameTime = difference < 2 ? 1 : static_cast<int>(std::min<int64_t>(difference, INT32_MAX));

    pFrameRateMultiplier = std::clamp(static_cast<float>(pElapsedFrameTime) / pTargetFrameTime,
                                      pFrameRateMultiplierMin, pFrameRateMultiplierMax);

    pFrameRate = 1000.0f / static_cast<float>(pElapsedFrameTime);
    // A counter keeps the flag from flickering: it is raised at 100 and dropped only when a fast
    // frame finds the count at 1 or less, so after a full count it takes 100 fast frames in a row
    // to clear.
    if (pFrameRate < kSlowFrameRate) {
        if (pRunningSlowValue < kSlowFramesMax)
            ++pRunningSlowValue;
        if (pRunningSlowValue >= kSlowFramesMax)
            pRunningSlow = true;
    } else {
        if (pRunningSlowValue <= 1)
            pRunningSlow = false;
        if (pRunningSlowValue > 0)
            --pRunningSlowValue;
    }

    // The stamps were already renewed above, so time spent paused isn't added when play resumes.
    if (pPause || pHelp || pGameTime < 0 || pGameEndTime != 0)
        return;
    ++pTotalFrames;
    // At a minimum of 15 the cap is 66 ms, so a 500 ms stall moves the game clock by 66. The
    // multiplier and frame rate above used the uncapped time.
    const int longest = static_cast<int>(1000.0f / pFrameRateMin);
    if (pElapsedFrameTime > longest)
        pElapsedFrameTime = longest;
    // Saturate rather than overflow on a game left running for weeks.
    pTotalTime = pTotalTime > INT32_MAX - pElapsedFrameTime ? INT32_MAX : pTotalTime + pElapsedFrameTime;
    pGameTime = pGameTime > INT32_MAX - pElapsedFrameTime ? INT32_MAX : pGameTime + pElapsedFrameTime;
}

float Core::getAverageFrameRate() const {
    // Both max calls guard the divisions: with no frames counted the result is 1000.
    const float perFrame = static_cast<float>(pTotalTime) / static_cast<float>(std::max(pTotalFrames, 1));
    return 1000.0f / std::max(perFrame, 1.0f);
}

void Core::initPerformanceCounters() {
    pPCStartTime = pPCLastTimeStamp = getMilliseconds();
    pPCFrameCount = 0;
}

void Core::updatePerformanceCounters() {
    const int64_t stamp = getMilliseconds();
    ++pPCFrameCount;
    pPCAveTime = static_cast<float>(stamp - pPCStartTime) / static_cast<float>(pPCFrameCount);
    pPCCurTime = static_cast<float>(stamp - pPCLastTimeStamp);
    pPCLastTimeStamp = stamp;
}

void Core::setHighScore() {
    if (pHighScore < pScore)
        pHighScore = pScore;
}

} // namespace game
