/*
 * Ties a named object to its body in the shared physics world and keeps pointers to that body's
 * position and rotation.
 */
#include "game/PObject.h"

namespace game {

PObject::PObject(std::string name, std::shared_ptr<Physics> world)
    : pName(std::move(name)), pWorld(std::move(world)), pRigidBody(&pWorld->rigidBody(pName)),
      pPosition(&pRigidBody->getPosition()), pRotation(&pRigidBody->getRotation()) {}

} // namespace game
