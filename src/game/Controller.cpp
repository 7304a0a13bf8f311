/*
 * Routes a paddle's frame to whichever controller object its state selects. The state is an index
 * into a list that may have gaps, and lookups answer nullptr for a bad index or an empty slot, so
 * a frame with nothing to run is simply dropped.
 */
#include "game/Controller.h"

#include "game/Paddle.h"
#include "platform/Log.h"

namespace game {

Controller::Controller(std::shared_ptr<Paddle> paddle) : pObject(std::move(paddle)) {}

void Controller::enterFrame() {
    if (pState == -1)
        return;
    if (ControllerObject* active = getActiveController())
        active->enterFrame();
}

void Controller::addControllerState(int index, std::shared_ptr<ControllerObject> object) {
    if (index < 0) {
        plat::logf("Controller: controller state %d refused", index);
        return;
    }
    // Adding index 1 first makes two slots, with slot 0 left null until filled.
    if (pControllerList.size() <= static_cast<size_t>(index))
        pControllerList.resize(static_cast<size_t>(index) + 1);
    pControllerList[static_cast<size_t>(index)] = std::move(object);
}

ControllerObject* Controller::getControllerObject(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= pControllerList.size())
        return nullptr;
    return pControllerList[static_cast<size_t>(index)].get();
}

ControllerObject* Controller::getActiveController() const {
    return getControllerObject(pState);
}

PObject* Controller::getObject() const {
    return pObject.get();
}

} // namespace game
