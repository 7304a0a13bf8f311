/*
 * Keeps the match's named bodies, moves them in small time steps and bounces the ball off the
 * others. appInit builds the bodies from boxes and positions. stepTime then advances the bodies
 * that are not pinned and, after each step, tests the one called "Ball" against the rest of the
 * list. A contact first changes the velocities and then calls the handlers registered for that
 * pair of names, unless the pair or one of the bodies has its collisions switched off. Boxes stay
 * parallel to the axes, as rotation plays no part in the test.
 */
#include "game/Physics.h"

#include <algorithm>

#include "game/GameGlobals.h"
#include "game/MatchParts.h"
#include "game/PingPongCore.h"

namespace game {

namespace {
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Share of the summed restitutions that the contact impulse adds to a full stop.
constexpr float kRestitutionShare = 0.525f;
} // namespace

// --- RigidBody ---

RigidBody::RigidBody(std::string name_) : name(std::move(name_)) {}

// Forces add up until the next stepTime, whose first step uses them and clears them. An impulse
// changes the velocity at once.
void RigidBody::applyForce(const Vector& f) {
    if (!force)
        force = Vector();
    force->addFraction(f, mass);
}

void RigidBody::applyImpulse(const Vector& j) {
    linearVelocity.addFraction(j, mass);
}

// Sets the velocity that covers the distance in one frame instead of jumping, so the ball can be
// met on the way. At multiplier and speedup 1 the frame is 0.015, and a target 3 away needs a
// speed of 200. The following stepTime calls should add up to the same frame time, or the body
// stops short or overshoots.
float RigidBody::interpolatingMoveTo(const Vector& target, const Vector& rot) {
    const PingPongCore* core = GameGlobals.core;
    const RallyReferee* referee = core ? core->getBallManager() : nullptr;
    const int refereeState = referee ? referee->getState() : 0;
    // The states Paddle::collisionHandler treats as a serve: the body is placed directly and its
    // velocity is left as it was.
    if (refereeState == 2 || refereeState == 3) {
        position.copy(target);
    } else {
        // Without a rules object (tests of the world alone) a frame is one plain frame.
        const float speedup = core ? core->getSpeedupMultiplier() : 1.0f;
        const float multiplier = core ? core->getFrameRateMultiplier() : 1.0f;
        const float frameTime = std::clamp(multiplier * 0.015f, 0.015f, 0.66f) * speedup;
        Vector v = target;
        v.subtract(position);
        if (frameTime > 0) {
            v.multiply(1.0f / frameTime);
            linearVelocity.copy(v);
        } else {
            position.copy(target); // no simulated time to move in
        }
    }
    rotation.copy(rot);
    return 1.0f;
}

// The limits are offsets from the body's position, not places in the world; collisionCheck2 adds
// the position each time.
void RigidBody::setAabbX0(float x0, float x1, float y0, float y1, float z0, float z1) {
    m_x0 = x0;
    m_x1 = x1;
    m_y0 = y0;
    m_y1 = y1;
    m_z0 = z0;
    m_z1 = z1;
}

// Calling it twice undoes it. After one call "Paddle 1" reaches 8.2307 up and down and is flat
// along y.
void RigidBody::swapAabbYz() {
    std::swap(m_y0, m_z0);
    std::swap(m_y1, m_z1);
}

// --- Interest ---

Interest::Interest(std::string n1, std::string n2, Handler f)
    : name1(std::move(n1)), name2(std::move(n2)), func(std::move(f)) {}

// Passes the names in the order they were registered, which need not be the order in which the
// bodies were tested.
void Interest::callBackContact(const Vector& point, const Vector& normal, float value) const {
    if (!func)
        return;
    func(Contact{5, name1, name2, point, normal, value});
}

// --- Physics ---

Physics::Physics() = default;

void Physics::initialize() {
    appInit();
}

void Physics::havokInitTolerence(float tolerance_, float scale_, std::array<float, 2> drag, const Vector& g) {
    tolerance = tolerance_;
    scale = scale_;
    dragParameters = drag;
    gravity.copy(g);
}

void Physics::appInit() {
    havokInitTolerence(2.0f, 0.0254f, {0, 0}, Vector(0, 0, -386.2193f));

    // Table halves are narrower on a tall phone.
    const float tableX = isWideScreen() ? 20.8802f : 24.8802f;

    rbInitName("Net front", 0.3f, 0.3f, 0, -29.4957f, 29.4957f, -0.5918f, 0.4304f, -2.5017f, 2.0f);
    rbInitName("Ball", 0.9f, 0.5f, 10, -0.7756f, 0.7756f, -0.7738f, 0.7738f, -0.7871f, 0.7871f);
    rbInitName("Wall", 0.3f, 0.3f, 0, -125.0199f, -124.4883f, -125.0199f, 125.0199f, -40.004f, 40.004f);
    rbInitName("Wall02", 0.3f, 0.3f, 0, 124.4834f, 125.0199f, -125.0199f, 125.0199f, -40.004f, 40.004f);
    rbInitName("Wall03", 0.3f, 0.3f, 0, -125.0199f, 125.0199f, -125.0199f, -124.4833f, -40.004f, 40.004f);
    rbInitName("Wall04", 0.3f, 0.3f, 0, -125.0199f, 125.0199f, 124.4834f, 125.0199f, -40.004f, 40.004f);
    // The paddles are made with y and z exchanged and put right below.
    rbInitName("Paddle 1", 0.3f, 0.9f, 100, -4.9893f, 4.9893f, -8.2307f, 8.2307f, -0.6251f, -0.6251f);
    rbInitName("Paddle 2", 0.3f, 0.9f, 100, -3.3928f, 3.3928f, -5.5262f, 5.5568f, -1.0986f, 1.2212f);
    // The box has no thickness: with the body placed at z 24 below, its surface lies at 25.0043.
    rbInitName("Table surface back", 0.8f, 0.3f, 0, -tableX, tableX, 0, 44.8757f, 1.0043f, 1.0043f);
    rbInitName("Table surface front", 0.8f, 0.3f, 0, -tableX, tableX, -44.8757f, 0, 1.0043f, 1.0043f);
    rbInitName("Table surface up", 0.8f, 0.3f, 0, -24.8802f, 24.8802f, 0, 0, 0, 44.8757f);
    rbInitName("Carpet floor", 0.3f, 0.3f, 0, -127.5305f, 127.5305f, -127.5305f, 127.5305f, 0, 0);

    rigidBody("Net front").setPositionX(0, 0, 27.5f);
    rigidBody("Ball").setPositionX(0, 0, 0);
    rigidBody("Wall").setPositionX(0, 0, 40);
    rigidBody("Wall02").setPositionX(0, 0, 40);
    rigidBody("Wall03").setPositionX(0, 0, 40);
    rigidBody("Wall04").setPositionX(0, 0, 40);
    rigidBody("Paddle 1").setPositionX(0, 0, 0);
    rigidBody("Paddle 2").setPositionX(0, 0, 0);
    rigidBody("Table surface back").setPositionX(-0.1184f, 0.0401f, 24);
    rigidBody("Table surface front").setPositionX(0, 0, 24);
    rigidBody("Table surface up").setPositionX(0, 0, 24);
    rigidBody("Carpet floor").setPositionX(0, 0, 0);

    rigidBody("Paddle 1").swapAabbYz();
    rigidBody("Paddle 2").swapAabbYz();
}

// An unknown name makes a new body, so a misspelt one gives no error; findRigidBody returns null
// instead. The list owns each body through its own pointer, so references handed out here, such as
// those PObject keeps, stay valid when the list grows.
RigidBody& Physics::rigidBody(const std::string& name) {
    if (RigidBody* found = findRigidBody(name))
        return *found;
    auto body = std::make_unique<RigidBody>(name);
    if (endsWith(name, "Shadow")) {
        body->setPinned(true);
        body->setCollisionsEnabled(false);
    }
    RigidBody& ref = *body;
    rigidBodyList.push_back(std::move(body));
    rigidBodyMap.emplace(name, &ref);
    return ref;
}

RigidBody* Physics::findRigidBody(std::string_view name) {
    auto it = rigidBodyMap.find(name);
    return it == rigidBodyMap.end() ? nullptr : it->second;
}

// A body that already exists gets the new values but keeps its position and velocity.
RigidBody& Physics::rbInitName(const std::string& name, float restitution, float friction, float mass,
                               float x0, float x1, float y0, float y1, float z0, float z1) {
    RigidBody& body = rigidBody(name);
    body.setRestitution(restitution);
    body.setFriction(friction);
    body.setMass(mass);
    body.setAabbX0(x0, x1, y0, y1, z0, z1);
    return body;
}

// The ball is tested after each step, so more steps mean a shorter way between tests: 0.015 in 3
// steps is 0.005 each, and a speed of 300 moves 1.5 per step. The new velocity is used for the
// position within the same step.
void Physics::stepTime(float time, int numSteps) {
    if (numSteps < 1)
        return;
    const float h = time / static_cast<float>(numSteps);
    for (int step = 0; step < numSteps; ++step) {
        // Sizes are re-read: a contact handler may add bodies.
        for (size_t i = 0; i < rigidBodyList.size(); ++i) {
            RigidBody& body = *rigidBodyList[i];
            if (body.pinned)
                continue;
            Vector a;
            if (body.force) {
                a.add(*body.force);
                a.add(gravity);
                body.force.reset();
            } else {
                a.add(gravity);
            }
            body.linearVelocity.addMultiply(a, h);
            body.position.addMultiply(body.linearVelocity, h);
        }
        collisionCheck();
    }
}

void Physics::collisionCheck() {
    if (RigidBody* ball = findRigidBody("Ball"))
        collisionCheck2(*ball);
}

void Physics::collisionCheck2(RigidBody& b) {
    if (!b.m_collisionsEnabled)
        return;
    // The ball counts as touching before it reaches a surface: 0.7756 + 2 gives 2.7756, so the
    // table top at 25.0043 is met from a centre height of about 27.78.
    const float radius = (b.m_x1 - b.m_x0) / 2 + tolerance;

    for (size_t i = 0; i < rigidBodyList.size(); ++i) {
        RigidBody& o = *rigidBodyList[i];
        if (&o == &b || !o.m_collisionsEnabled)
            continue;
        const Vector& bp = b.position;
        const Vector& op = o.position;

        // The single axis of greatest outside distance; z wins ties over y, y over x.
        float d = 0;
        Vector normal;
        bool found = false;
        // Each axis gives the distance from the ball's centre to the nearer face, and nothing
        // while the centre lies between the two faces.
        const float dz = bp.z - (op.z + o.m_z0);
        if (dz < 0) {
            d = -dz;
            normal = Vector(0, 0, -1);
            found = true;
        } else {
            const float dz1 = bp.z - (op.z + o.m_z1);
            if (dz1 > 0) {
                d = dz1;
                normal = Vector(0, 0, 1);
                found = true;
            }
        }
        const float dy = bp.y - (op.y + o.m_y0);
        if (dy < 0) {
            if (-dy > d) {
                d = -dy;
                normal = Vector(0, -1, 0);
                found = true;
            }
        } else {
            const float dy1 = bp.y - (op.y + o.m_y1);
            if (dy1 > 0 && dy1 > d) {
                d = dy1;
                normal = Vector(0, 1, 0);
                found = true;
            }
        }
        const float dx = bp.x - (op.x + o.m_x0);
        if (dx < 0) {
            if (-dx > d) {
                d = -dx;
                normal = Vector(-1, 0, 0);
                found = true;
            }
        } else {
            const float dx1 = bp.x - (op.x + o.m_x1);
            if (dx1 > 0 && dx1 > d) {
                d = dx1;
                normal = Vector(1, 0, 0);
                found = true;
            }
        }
        // No axis: the centre is inside the box on all three, which gives no contact at all.
        if (!found || d > radius)
            continue;

        bool disabled = false;
        // The first entry for the pair decides. A pair without an entry can collide.
        for (const DisableCollision& entry : m_disable) {
            if (entry.names(b.name, o.name)) {
                disabled = entry.getDisabled();
                break;
            }
        }
        if (disabled)
            continue;

        Vector v = b.linearVelocity;
        v.subtract(o.linearVelocity);
        const float vn = v.dot(normal);
        if (vn < 0) {
            // Only approaching bodies are pushed apart. A mass of 0 makes the other body
            // immovable, but the ball's own mass must not be 0, as it is divided by. Ball against
            // table: 1 + 0.525 * (0.9 + 0.8) is 1.8925, so a ball arriving at 100 leaves at 89.25.
            const float ib = 1.0f / b.mass;
            const float io = o.mass == 0 ? 0.0f : 1.0f / o.mass;
            const float j = -vn * (1 + kRestitutionShare * (b.restitution + o.restitution)) / (ib + io);
            b.linearVelocity.addMultiply(normal, j * ib);
            if (io != 0)
                o.linearVelocity.addMultiply(normal, -j * io);
        }

        Vector point = b.position;
        point.addMultiply(normal, radius);
        // Handlers run after the bounce, so one that sets the ball's velocity has the last word.
        // They are also called when the bodies are no longer approaching, on each step the ball
        // stays in range; vn is the speed from before the bounce.
        for (size_t k = 0; k < m_interest.size(); ++k) {
            if (m_interest[k].matchName1(b.name, o.name))
                m_interest[k].callBackContact(point, normal, vn);
        }
    }
}

// Registering the same pair twice calls both handlers, in the order they were added.
void Physics::registerInterest(const std::string& name1, const std::string& name2, float /*frequency*/,
                               float /*threshold*/, Interest::Handler handler) {
    if (endsWith(name2, "Shadow") || name2 == name1)
        return;
    m_interest.emplace_back(name1, name2, std::move(handler));
}

// The pair's entry is reused, so switching a pair off and on again does not make the list grow. A
// call from a contact handler takes effect from the next test of that pair.
void Physics::disableCollision(const std::string& name1, const std::string& name2) {
    for (DisableCollision& entry : m_disable) {
        if (entry.names(name1, name2)) {
            entry.setDisabled(true);
            return;
        }
    }
    DisableCollision entry;
    entry.setName1(name1);
    entry.setName2(name2);
    entry.setDisabled(true);
    m_disable.push_back(std::move(entry));
}

// With no entry there is nothing to do, since the pair was not switched off.
void Physics::enableCollision(const std::string& name1, const std::string& name2) {
    for (DisableCollision& entry : m_disable) {
        if (entry.names(name1, name2)) {
            entry.setDisabled(false);
            return;
        }
    }
}

// This flag belongs to the body and is separate from the pair entries: both must allow a contact.
// Switched off for "Ball", it ends the whole test early. A name not yet known is created here.
void Physics::disableAllCollisions(const std::string& name) {
    rigidBody(name).setCollisionsEnabled(false);
}

void Physics::enableAllCollisions(const std::string& name) {
    rigidBody(name).setCollisionsEnabled(true);
}

} // namespace game
