#pragma once
// The table-tennis ball: the scene object of the body "Ball". Each frame it turns its gravity,
// spins and drag into forces and impulses on the body; each contact the world reports is
// debounced, handed to the rally referee and to the paddle touched, sounded, and shapes the
// bounce. Made once by the match object; main thread only.
#include <memory>
#include <string_view>

#include "game/FrameHandler.h"
#include "game/MatchParts.h"
#include "game/Vector.h"

namespace game {

class Ball : public BallObject, public FrameHandler, public std::enable_shared_from_this<Ball> {
public:
    Ball(std::string name, std::shared_ptr<Physics> world); // initName

    unsigned handledEvents() const override { return StartMovie | EnterFrame; }
    void startMovie() override;
    void enterFrame() override;
    // A contact report: the world's five-element form, or a paddle's one-element form.
    void collisionHandler(const Contact& contact);

    void setPosition(const Vector& v) override; // also stops the body
    void setActive(bool active);
    bool getActive() const { return pActive; }
    void setInPlay(bool inPlay) { pInPlay = inPlay; }
    bool getInPlay() const { return pInPlay; }
    void crossedNet(bool crossed) { pCrossedNet = crossed; }
    bool getCrossedNet() const { return pCrossedNet; }
    void setGravity(const Vector& g) { pGravity.copy(g); }
    void setDrag(float drag) { pDrag = drag; }
    void setAngularDampener(float d) { pAngularDampener = 1 - d; }
    void setTopSpinMultiplier(float m) { pTopSpinMult = m; }
    void setSideSpinMultiplier(float m) { pSideSpinMult = m; }
    void setCollisionSpinMultiplier(float m) { pCollisionSpinMult = m; }
    float getCollisionSpinMultiplier() const { return pCollisionSpinMult; }
    void setExtraGravityMult(float m) { pExtraGravityMult = m; }
    float getExtraGravityMult() const { return pExtraGravityMult; }
    // The trail flags are kept for a renderer that may draw a trail; nothing else reads them.
    void setTrailOn(bool on) { pTrailOn = on; }
    bool getTrailOn() const { return pTrailOn; }
    void setTrailCompletelyOff(bool off) { pTrailCompletelyOff = off; }

    void applyTopSpin(float spin) { pTopSpin = spin; }
    void applySideSpin(float spin) { pSideSpin = spin; }
    void applyTopSpinMultiplier(float m) { pTopSpin *= m; }
    void applySideSpinMultiplier(float m) { pSideSpin *= m; }
    void adjSideSpin(float spin) override { pSideSpin += spin; }
    float getSideSpin() const { return pSideSpin; }
    float getTopSpin() const { return pTopSpin; }

    void reset() override;

    void playPaddleHitAudio(int power); // every power sounds the same
    void playPaddleHitHardAudio();
    void playTableHitAudio();
    void playNetHitAudio();

private:
    bool pActive = true;
    Vector pGravity;
    float pTopSpin = 0;
    float pSideSpin = 0;
    float pTopSpinMult = 0;
    float pSideSpinMult = 0;
    float pCollisionSpinMult = 0;
    Vector pLastPosition;
    int pCollisionTime = 0;
    bool pCrossedNet = false;
    float pDrag = 0;
    float pAngularDampener = 1;
    bool pTrail = false;
    bool pTrailOn = false;
    bool pTrailCompletelyOff = false;
    int pTableHitTime = 0;
    int pPaddleHitTime = 0;
    int pNetHitTime = 0;
    // Refers to a name owned by the world's interest or by a paddle, both of which outlive the
    // ball's use of it; kept as a view so a contact never allocates.
    std::string_view pLastCollidedWith;
    float pExtraGravityMult = 0;
    bool pInPlay = false;
};

} // namespace game
