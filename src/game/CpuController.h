#pragma once
// The computer opponent on the far paddle. It never touches the ball itself: each frame it
// writes a target position and tilt into its paddle, serves after a delay from a random spot,
// and in the frame after each of its returns rolls the dice that set the shot's side spin,
// aim and top spin. Its character is one opponent-roster row plus the player's difficulty.
// Acts only while its paddle is computer-controlled. Main thread only.
#include <array>
#include <memory>
#include <string>

#include "game/Controller.h"

namespace game {

struct OpponentRow;

class CpuController : public ControllerObject {
public:
    explicit CpuController(std::shared_ptr<Paddle> paddle); // initPaddle

    void enterFrame() override;
    void setActive(bool active) override;
    bool getActive() const override { return pActive; }
    void reset() override { pBallHitMySide = false; }
    void setDelayServe(int frames) override { pDelayServe = static_cast<float>(frames); }
    void ballHitMySide(bool hit) override { pBallHitMySide = hit; }

    // Loads a roster row the way the match object does (name to rally-length adjustment).
    void configure(const OpponentRow& row);

    void setDifficulty(int d) { pDifficulty = d; }
    void setName(std::string name) { pName = std::move(name); }
    const std::string& getName() const { return pName; }
    void setRank(int rank) { pRank = rank; }
    int getRank() const { return pRank; }
    void setExtraPowerMin(float min, float max);
    void setSpeed(float speed) { pSpeed = speed; }
    void setReturnSkill(const std::array<int, 3>& skill) { pReturnSkill = skill; }
    void setHitDirection(const std::array<int, 3>& chances); // kept as running sums
    void setSpin(const std::array<int, 2>& chances);         // kept as running sums
    void setAggressiveness(int aggressiveness);
    void setReturnSpin(float v) { pReturnSpin = v; }
    void setReturnSpeed(float v) { pReturnSpeed = v; }
    void setSlice(float v) { pSlice = v; }
    void setRallyLengthAdjustment(float v) { pRallyLengthAdj = v; }
    void setReturnToCenter(float v) { pReturnToCenter = v; }

    Paddle* getObject() const { return pObject.get(); }
    bool getBallHitMySide() const { return pBallHitMySide; }
    float getDelayServe() const { return pDelayServe; }
    float getServeX() const { return pServeX; }
    bool getStartServe() const { return pStartServe; }
    float getDesiredX() const { return pDesiredX; }
    float getDesiredY() const { return pDesiredY; }
    const std::array<int, 3>& getHitDirection() const { return pHitDirection; }
    const std::array<int, 2>& getSpin() const { return pSpin; }
    float getSpeed() const { return pSpeed; }

private:
    void rollShotDice();
    float lateralStep() const;

    bool pActive = false;
    bool logged = false;
    std::shared_ptr<Paddle> pObject;
    int pDifficulty = 0;
    bool pBallHitMySide = false;
    float pDefaultY = 60;
    float pDesiredX = 0;
    float pDesiredY = 60;
    float pDesiredZ = 0;
    std::string pName;
    float pMinPower = 0;
    float pMaxPower = 0;
    float pPowerRange = 0;
    int pRank = 0;
    float pSpeed = 0;
    std::array<int, 3> pReturnSkill{};
    std::array<int, 3> pHitDirection{};
    std::array<int, 2> pSpin{};
    float pAggressive = 0;
    float pReturnSpin = 0;
    float pReturnSpeed = 0;
    float pSlice = 0; // never set by the match: the backspin roll never comes up
    float pRallyLengthAdj = 0;
    float pServeX = -1000; // -1000: no serve spot chosen
    bool pStartServe = false;
    float pDelayServe = 0;
    float pReturnToCenter = 0;
};

} // namespace game
