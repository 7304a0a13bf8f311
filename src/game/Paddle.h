#pragma once
// A bat: the scene object of the body "Paddle 1" (near) or "Paddle 2" (far). A controller
// writes where it should be and how it is turned; the paddle moves its body there within one
// frame's simulated time. When the ball touches it, the paddle computes the return itself
// (swing, height, depth, the tuning tables, its power attribute), replaces the ball's velocity,
// and a frame later works out the spins it gives the ball a few frames after that; its contact
// with the ball then stays off for 30 ticks. Main thread only.
#include <array>
#include <memory>

#include "game/FrameHandler.h"
#include "game/PObject.h"
#include "game/Physics.h"
#include "game/Vector.h"

namespace game {

class Paddle : public PObject, public FrameHandler {
public:
    using Table6 = std::array<float, 6>;
    using Table2 = std::array<float, 2>;
    using ServeVectors2 = std::array<Vector, 2>;

    Paddle(std::string name, const Vector& direction,
           std::shared_ptr<Physics> world); // initName:PaddleDirection:
    void initVars();

    unsigned handledEvents() const override { return EnterFrame; }
    void enterFrame() override;
    // A ball contact (the argument is not used).
    void collisionHandler(const Contact& contact);

    void enableCollisionsWithBall();
    void disableCollisionsWithBall();
    void setDefaultPosition(const Vector& v);

    // Tables are kept by pointer, not copied: they are the match's constant data.
    void setTilt(const Table6* t) { pTiltList = t; }
    void setHitPowerBase(const Table6* t) { pBasePowerList = t; }
    void setHitPowerMouseMultiplier(const Table6* t) { pMouseMultList = t; }
    void setHitPowerPositionMultiplier(const Table6* t) { pPositionMultList = t; }
    void setServeVector(const ServeVectors2* v) { pServeVector = v; }
    void setServeBasePower(const Table2* t) { pServeBasePower = t; }
    void setServeMouseMultiplier(const Table2* t) { pServeMouseMult = t; }
    void setDampening(float d) { pDampening = d; }
    void setMaxSideSpin(float v) { pMaxSideSpin = v; }
    float getMaxSideSpin() const { return pMaxSideSpin; }
    void setSideSpinMultiplier(float v) { pSideSpinMult = v; }
    void setMaxTopSpin(float v) { pMaxTopSpin = v; }
    void setTopSpinMultiplier(float v) { pTopSpinMult = v; }
    void setSideHitMultiplier(float v) { pSideHitMult = v; }
    float getSideHitMultiplier() const { return pSideHitMult; }
    void setReturnBallHeightMultiplier(float v) { pReturnBallHeightMult = v; }
    void setReturnBallDepthMultiplier(float v) { pReturnBallDepthMult = v; }
    void setReturnMouseMultiplier(float v) { pReturnMouseMult = v; }
    void setPowerAttribute(float p);
    float getPowerAttribute() const { return pPowerAttribute; }
    void setSpinAttribute(float s) { pSpinAttribute = s; }
    float getSpinAttribute() const { return pSpinAttribute; }
    void setPushReduction(float v) { pPushReduction = v; }
    float getPushReduction() const { return pPushReduction; }
    void setSpinReduction(float v) { pSpinReduction = v; }
    float getSpinReduction() const { return pSpinReduction; }
    void setExtraHitPower(float v) { pExtraHitPower = v; }
    float getExtraHitPower() const { return pExtraHitPower; }
    void setExtraSpin(float v) { pExtraSpin = v; }
    float getExtraSpin() const { return pExtraSpin; }
    void setExtraTopSpin(float v) { pExtraTopSpin = v; }
    float getExtraTopSpin() const { return pExtraTopSpin; }
    void setExtraPush(float v) { pExtraPush = v; }
    float getExtraPush() const { return pExtraPush; }
    void setMisHit(bool v) { pMisHit = v; } // stored only: nothing acts on a mis-hit
    bool getMisHit() const { return pMisHit; }
    void setSpin(bool v) { pSpin = v; }
    void setLob(bool v) { pLob = v; }
    void setWhoIsControlling(int who) { pWhoIsControlling = who; }
    int getWhoIsControlling() const { return pWhoIsControlling; }
    void setDesiredPosition(const Vector& v) { pDesiredPosition.copy(v); }
    const Vector& getDesiredPosition() const { return pDesiredPosition; }
    void setDesiredOrientation(const Vector& v) { pDesiredOrientation.copy(v); }
    const Vector& getDesiredOrientation() const { return pDesiredOrientation; }
    bool getHitBallFlag() const { return pHitBallFlag; }
    bool getHardHit() const { return pHitHard; }
    float getHitPower() const { return pHitPower; }
    bool getFollowThru() const { return pFollowThru != 0; }
    bool getCollisionsEnabled() const { return pCollisionsEnabled; }
    int getHitTimer() const { return pHitTimer; }
    float getHitPush() const { return pHitPush; }
    float getHitSideSpin() const { return pHitSideSpin; }
    float getHitTopSpin() const { return pHitTopSpin; }
    float getHitDelaySpin() const { return pHitDelaySpin; }
    const Vector& getPaddleDirection() const { return pPaddleDirection; }
    void setActive(bool) {}

private:
    float fwd(float k) const; // a movement towards the net counts positive for either paddle
    bool isNear() const;
    void computeSpins();
    void serve(float swing, float push);
    void rallyReturn(float swing, float push);

    Vector pDesiredPosition;
    Vector pDesiredOrientation;
    int pHitTimer = 0;
    Vector pPaddleDirection;
    Vector pLastPaddlePosition;
    Vector pLastLastPaddlePosition;
    bool pCollisionsEnabled = true;
    float pHitPower = 0;
    bool pHitHard = false;
    bool pMisHit = false;
    float pFollowThru = 0;
    bool pHitBallFlag = false;
    float pExtraHitPower = 0;
    float pExtraSpin = 0;
    float pExtraTopSpin = 0;
    float pExtraPush = 0;
    float pPushReduction = 1;
    float pSpinReduction = 0;
    float pDampening = 0.25f;
    bool pSpin = false;
    bool pLob = false;
    float pHitPush = 0;
    float pHitSideSpin = 0;
    float pHitTopSpin = 0;
    float pHitDelaySpin = 0;
    int pWhoIsControlling = 0;
    float pUnableToMoveTime = 0;
    const Table6* pTiltList = nullptr;
    const Table6* pBasePowerList = nullptr;
    const Table6* pMouseMultList = nullptr;
    const Table6* pPositionMultList = nullptr;
    float pSideHitMult = 0.65f;
    const ServeVectors2* pServeVector = nullptr;
    const Table2* pServeBasePower = nullptr;
    const Table2* pServeMouseMult = nullptr;
    float pMaxSideSpin = 23;
    float pMaxTopSpin = 15;
    float pSideSpinMult = 15;
    float pTopSpinMult = 2;
    float pReturnBallHeightMult = 0.75f;
    float pReturnBallDepthMult = 0.045f;
    float pReturnMouseMult = 0.33f;
    float pSpinAttribute = 0;
    float pPowerAttribute = 0;
    float pTwoThirdsPowerAttribute = 1;
    float pHalfPowerAttribute = 1;
    float pQuarterPowerAttribute = 1;
    Vector tRotation;
    Vector tPosition;
};

} // namespace game
