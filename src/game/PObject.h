#pragma once
// A scene object bound to the world's body of the same name: its position and rotation are
// that body's very vectors, so moving one moves the other. The base of the ball and paddles.
// It keeps the world alive, so its body never dangles.
#include <memory>
#include <string>

#include "game/Physics.h"

namespace game {

class PObject {
public:
    // Takes (or makes) the body `name` in `world`.
    PObject(std::string name, std::shared_ptr<Physics> world);
    virtual ~PObject() = default;
    PObject(const PObject&) = delete;
    PObject& operator=(const PObject&) = delete;

    virtual void setPosition(const Vector& v) { pPosition->copy(v); }
    void setRotation(const Vector& v) { pRotation->copy(v); }
    float getHeading() const { return pRotation->z; }

    const std::string& getName() const { return pName; }
    RigidBody& getRigidBody() const { return *pRigidBody; }
    Vector& getPosition() const { return *pPosition; }
    Vector& getRotation() const { return *pRotation; }
    Physics& getWorld() const { return *pWorld; }

private:
    std::string pName;
    std::shared_ptr<Physics> pWorld;
    RigidBody* pRigidBody;
    Vector* pPosition;
    Vector* pRotation;
};

} // namespace game
