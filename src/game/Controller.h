#pragma once
// A paddle's controller switch: it forwards each frame to one of the controller objects it
// holds (a HumanController that follows a finger, or the computer opponent), chosen by its
// controller state; -1 forwards nothing. The near paddle's switch holds only a human
// controller; the far paddle's holds the computer at 0 and a second human at 1. Main thread.
#include <memory>
#include <vector>

#include "game/FrameHandler.h"
#include "game/MatchParts.h"

namespace game {

class Paddle;

// What a controller switch forwards to. The referee talks to the far player's active one
// through the two optional calls, which only the computer opponent answers.
class ControllerObject {
public:
    virtual ~ControllerObject() = default;
    virtual void enterFrame() = 0;
    virtual void setActive(bool active) = 0;
    virtual bool getActive() const = 0;
    virtual void reset() = 0;
    virtual void setDelayServe(int /*frames*/) {}
    virtual void ballHitMySide(bool /*hit*/) {}
};

class Controller : public PlayerController, public FrameHandler {
public:
    explicit Controller(std::shared_ptr<Paddle> paddle); // initPaddle

    unsigned handledEvents() const override { return EnterFrame; }
    void enterFrame() override;

    // Puts the object at `index` (the list grows as needed; a negative index is refused).
    void addControllerState(int index, std::shared_ptr<ControllerObject> object);
    void setControllerState(int state) { pState = state; }
    int getControllerState() const { return pState; }
    ControllerObject* getActiveController() const; // nullptr for -1 or an empty slot
    ControllerObject* getControllerObject(int index) const;
    PObject* getObject() const override;
    Paddle* getPaddle() const { return pObject.get(); }

private:
    std::shared_ptr<Paddle> pObject;
    std::vector<std::shared_ptr<ControllerObject>> pControllerList;
    int pState = -1;
};

} // namespace game
