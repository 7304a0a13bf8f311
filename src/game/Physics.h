#pragma once
// The match's rigid-body world: named, axis-aligned boxes moved by semi-implicit Euler in
// sub-steps. Only the body named "Ball" is tested for contact, as a cube around its centre
// against every other box; a contact gives an impulse along one box axis and is reported to
// every registered interest whose name pair matches. No rotation dynamics, no friction.
//
// Main thread only. A step allocates nothing: bodies, interests and disable entries are made
// at start-up, and a contact report refers to the world's own name strings.
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/Vector.h"

namespace game {

class RigidBody {
public:
    explicit RigidBody(std::string name);

    void applyForce(const Vector& f);   // pending acceleration += f / mass
    void applyImpulse(const Vector& j); // linear velocity += j / mass
    void applyTorque(const Vector& t) { torque.copy(t); }
    // Heads for `target` so it arrives within one frame's simulated time, or, while a serve is
    // awaited (referee state 2 or 3), jumps there. Always returns 1.
    float interpolatingMoveTo(const Vector& target, const Vector& rot);

    void setAabbX0(float x0, float x1, float y0, float y1, float z0, float z1);
    void swapAabbYz();
    void setPositionX(float x, float y, float z) { position = Vector(x, y, z); }

    void setMass(float m) { mass = m; }
    float getMass() const { return mass; }
    void setRestitution(float r) { restitution = r; }
    float getRestitution() const { return restitution; }
    void setFriction(float f) { friction = f; }
    float getFriction() const { return friction; } // stored for the match code; no dynamics read it
    void setPinned(bool p) { pinned = p; }
    bool getPinned() const { return pinned; }
    void setCollisionsEnabled(bool on) { m_collisionsEnabled = on; }
    bool getCollisionsEnabled() const { return m_collisionsEnabled; }
    void setForce(std::optional<Vector> f) { force = f; } // nullopt clears the pending force
    const std::optional<Vector>& getForce() const { return force; }

    const std::string& getName() const { return name; }
    // These vectors are shared: scene objects hold them by reference and write into them.
    Vector& getPosition() { return position; }
    Vector& getRotation() { return rotation; }
    Vector& getLinearVelocity() { return linearVelocity; }
    Vector& getAngularVelocity() { return angularVelocity; }
    const Vector& getTorque() const { return torque; }
    // Box offsets from the position: x0, x1, y0, y1, z0, z1.
    std::array<float, 6> getAabb() const { return {m_x0, m_x1, m_y0, m_y1, m_z0, m_z1}; }

private:
    friend class Physics;

    std::optional<Vector> force; // an acceleration for the next sub-step only
    float friction = 0.3f;
    float mass = 0; // 0: immovable in contacts
    bool pinned = false;
    Vector rotation; // degrees per axis, never integrated
    float restitution = 0.3f;
    Vector torque;
    std::string name;
    bool m_collisionsEnabled = true;
    Vector angularVelocity; // never integrated
    Vector linearVelocity;  // inches per second
    Vector position;        // the box centre
    float m_x0 = 0, m_x1 = 0, m_y0 = 0, m_y1 = 0, m_z0 = 0, m_z1 = 0;
};

// What a contact interest receives: the two body names, the contact point, the normal and a
// value (the normal velocity before the impulse). A paddle that hits the ball reports the
// one-element form holding only its own name.
struct Contact {
    int count = 5; // elements: 5 from the world, 1 from a paddle
    std::string_view name1;
    std::string_view name2;
    Vector point;
    Vector normal;
    float value = 0;

    static Contact single(std::string_view name) { return Contact{1, name, {}, {}, {}, 0}; }
    // The other body's name: element 1, or element 0 of the one-element form.
    std::string_view otherName() const { return count >= 2 ? name2 : name1; }
};

class Interest {
public:
    using Handler = std::function<void(const Contact&)>;
    Interest(std::string name1, std::string name2, Handler func);

    bool matchName1(std::string_view a, std::string_view b) const { return a == name1 && b == name2; }
    // Calls the handler with [name1, name2, point, normal, value]; nothing without a handler.
    void callBackContact(const Vector& point, const Vector& normal, float value) const;

private:
    std::string name1;
    std::string name2;
    Handler func;
};

class DisableCollision {
public:
    void setName1(std::string n) { name1 = std::move(n); }
    const std::string& getName1() const { return name1; }
    void setName2(std::string n) { name2 = std::move(n); }
    const std::string& getName2() const { return name2; }
    void setDisabled(bool d) { disabled = d; }
    bool getDisabled() const { return disabled; }
    bool names(std::string_view a, std::string_view b) const {
        return (a == name1 && b == name2) || (a == name2 && b == name1);
    }

private:
    std::string name1;
    std::string name2;
    bool disabled = false;
};

class Physics {
public:
    Physics();
    Physics(const Physics&) = delete;
    Physics& operator=(const Physics&) = delete;

    // Builds the match scene: walls, floor, table halves and the upright half, net, paddles, ball.
    void initialize();
    void appInit();
    void havokInitTolerence(float tolerance, float scale, std::array<float, 2> drag, const Vector& gravity);

    // The body of that name, made (at the origin, of zero size) on first use. A name ending in
    // "Shadow" makes a pinned body outside contact testing.
    RigidBody& rigidBody(const std::string& name);
    RigidBody& rbInitName(const std::string& name, float restitution, float friction, float mass, float x0,
                          float x1, float y0, float y1, float z0, float z1);
    RigidBody* findRigidBody(std::string_view name); // nullptr when absent; never creates

    // Moves the world by `time` seconds in `numSteps` sub-steps (nothing when numSteps < 1).
    void stepTime(float time, int numSteps);

    // Interest in contacts of name1's body with name2's. Nothing when name2 ends in "Shadow"
    // or equals name1. Frequency and threshold are accepted and have no effect.
    void registerInterest(const std::string& name1, const std::string& name2, float frequency,
                          float threshold, Interest::Handler handler);
    void disableCollision(const std::string& name1, const std::string& name2);
    void enableCollision(const std::string& name1, const std::string& name2);
    void disableAllCollisions(const std::string& name);
    void enableAllCollisions(const std::string& name);

    void collisionCheck();
    void collisionCheck2(RigidBody& b);

    const std::vector<std::unique_ptr<RigidBody>>& getRigidBodyList() const { return rigidBodyList; }
    Vector& getGravity() { return gravity; }
    float getTolerance() const { return tolerance; }
    const std::vector<DisableCollision>& getDisableList() const { return m_disable; }
    const std::deque<Interest>& getInterestList() const { return m_interest; }
    // The tall-phone screen test. This build runs as a tablet, so it is false.
    bool isWideScreen() const { return false; }
    void preload() {}

private:
    std::array<float, 2> dragParameters{};
    Vector gravity;
    std::map<std::string, RigidBody*, std::less<>> rigidBodyMap;
    std::vector<std::unique_ptr<RigidBody>> rigidBodyList; // creation order = step and test order
    float scale = 0;
    float tolerance = 0;
    std::vector<DisableCollision> m_disable;
    std::deque<Interest> m_interest; // a deque: a handler may register more while being called
};

} // namespace game
