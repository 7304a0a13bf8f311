#pragma once
// A player's finger on a paddle: each frame it reads the player's touch from the rules
// singleton's touch table, rate-limits it, maps it through the active camera onto the
// table-level plane and writes the paddle's target position, height and tilt. Main thread.
#include <array>
#include <memory>
#include <optional>

#include "game/APoint.h"
#include "game/Controller.h"

namespace game {

class HumanController : public ControllerObject {
public:
    explicit HumanController(std::shared_ptr<Paddle> paddle); // initPaddle

    void enterFrame() override;
    void setActive(bool active) override;
    bool getActive() const override { return pActive; }
    void reset() override {}

    void setWho(int who) { this->who = who; }
    int getWho() const { return who; }
    // Kept by pointer into the constant touch-area table, not copied.
    void setPaddleRect(const Rect* rect) { pPaddleRect = rect; }
    const Rect* getPaddleRect() const { return pPaddleRect; }
    Paddle* getObject() const { return pObject.get(); }
    std::array<int, 2> getLastLoc() const { return pLastLoc; }
    // The screen point the paddle is being steered to: the touch plus the grab offsets, held to
    // the touch area. A new touch takes its grab offsets from here, so putting a finger down
    // never moves the paddle; nullopt before the rules singleton has a touch table.
    std::optional<std::array<int, 2>> aimPoint() const;
    float getLastHeight() const { return pLastHeight; }

private:
    bool pActive = false;
    std::shared_ptr<Paddle> pObject;
    const Rect* pPaddleRect = nullptr;
    std::array<int, 2> pLastLoc{};
    float pLastHeight = 0;
    int who = 0;
};

} // namespace game
