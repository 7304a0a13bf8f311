/*
 * Moves the ball's rigid body by hand-made forces and reacts to its contacts. startMovie
 * subscribes the ball to contacts with the world's bodies; from then on the world calls
 * collisionHandler, while enterFrame runs once a frame. The two paths meet in the spin values: the
 * frame step turns them into curve and damps them, and an accepted contact scales them. Forces act
 * only while the ball is both active and in play, two flags the referee switches around a serve.
 */
#include "game/Ball.h"

#include <algorithm>

#include "game/BallManager.h"
#include "game/GameBase.h"
#include "game/GameGlobals.h"
#include "game/MatchAccess.h"
#include "game/Paddle.h"
#include "game/PingPongCore.h"

namespace game {

namespace {
bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}
// The size check must come first: the subtraction is unsigned, so a name shorter than the suffix
// would wrap to a huge offset and make substr throw.
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
} // namespace

Ball::Ball(std::string name, std::shared_ptr<Physics> world)
    : BallObject(std::move(name), std::move(world)) {}

void Ball::startMovie() {
    Physics& world = getWorld();
    // The callbacks stored in the world hold the ball weakly, so they do not keep it alive and do
    // nothing once it is gone. This needs the ball to be owned by a shared_ptr before startMovie
    // runs.
    std::weak_ptr<Ball> weak = weak_from_this();
    // Snapshot the names first: registering never adds bodies, but the list is the world's.
    const auto& bodies = world.getRigidBodyList();
    for (size_t i = 0; i < bodies.size(); ++i) {
        world.registerInterest(getName(), bodies[i]->getName(), 0, 0, [weak](const Contact& contact) {
            if (std::shared_ptr<Ball> ball = weak.lock())
                ball->collisionHandler(contact);
        });
    }
    getRigidBody().setMass(10);
    getRigidBody().setFriction(2.0f);
}

// Stops linear motion but leaves the spins alone. Calling it after a hit would therefore wipe out
// the speed the hit gave.
void Ball::setPosition(const Vector& v) {
    RigidBody& body = getRigidBody();
    body.getPosition().copy(v);
    body.getLinearVelocity().zero();
    PObject::setPosition(v);
}

void Ball::setActive(bool active) {
    // Runs even when the ball is already inactive, so each call with false clears leftover spin.
    // Forgetting the last contact lets the next one through the repeat filter, whatever it
    // touches.
    if (!active) {
        getRigidBody().getAngularVelocity().zero();
        pTopSpin *= 0;
        pSideSpin *= 0;
        pLastCollidedWith = {};
    }
    // Collisions are switched only on a real change of state.
    if (active == pActive)
        return;
    pActive = active;
    if (active)
        getWorld().enableAllCollisions(getName());
    else
        getWorld().disableAllCollisions(getName());
}

void Ball::reset() {
    pTableHitTime = 0;
    pPaddleHitTime = 0;
    pNetHitTime = 0;
    pCollisionTime = 0;
}

void Ball::enterFrame() {
    RigidBody& body = getRigidBody();
    // A waiting ball is held still by zeroing its velocity every frame; gravity below is never
    // reached, so it hangs where it was placed until a hit puts it in play.
    if (!pActive || !pInPlay) {
        body.getLinearVelocity().zero();
        return;
    }
    const PingPongCore* core = GameGlobals.core;
    const float m = core ? core->getFrameRateMultiplier() : 1.0f;
    const float mass = body.getMass();

    Vector gravity = pGravity;
    gravity.multiply(mass);
    if (pCrossedNet)
        gravity.multiply(pExtraGravityMult);
    body.applyForce(gravity);

    body.applyForce(Vector(0, 0, pTopSpin * pTopSpinMult));

    // Side spin along the direction of travel turned by rotateZ(90), which reverses it.
    Vector direction = body.getPosition();
    direction.subtract(pLastPosition);
    direction.normalize();
    direction.rotateZ(90);
    direction.multiply(pSideSpin * pSideSpinMult);
    body.applyForce(direction);

    Vector drag = body.getLinearVelocity();
    // The mass in the impulse cancels the body's own, so the speed lost depends on drag alone:
    // with a drag of 0.01 and a multiplier of 1, 1% a frame, or 1.5% once the net is crossed.
    drag.multiply(-m * pDrag * mass);
    if (pCrossedNet)
        drag.multiply(1.5f);
    body.applyImpulse(drag);

    body.getAngularVelocity().multiply(pAngularDampener);
    pTopSpin *= pAngularDampener;
    pSideSpin *= pAngularDampener;

    // Side spin pushes along x and topspin pushes down; a negative topspin, which is backspin,
    // gives lift.
    Vector curve(0.1f * pSideSpin * mass, 0, -0.1f * pTopSpin * mass);
    curve.multiply(m);
    body.applyImpulse(curve);

    // Saved only after the side-spin direction above has been taken from the previous frame's
    // position.
    pLastPosition.copy(body.getPosition());

    Vector& spin = body.getAngularVelocity();
    spin.x = std::clamp(spin.x, -5.0f, 5.0f);
    spin.y = std::clamp(spin.y, -5.0f, 5.0f);
    spin.z = std::clamp(spin.z, -5.0f, 5.0f);
    Vector& velocity = body.getLinearVelocity();
    velocity.x = std::clamp(velocity.x, -40.0f, 40.0f);
}

void Ball::collisionHandler(const Contact& contact) {
    const std::string_view name = contact.otherName();
    const int tick = GameGlobals.tickCount;
    // Drops repeats from one touch. After a contact at tick 100 the same body is ignored up to
    // tick 104 and counts again at 105; dropped reports do not extend the window, and another body
    // gets through at once.
    if (name == pLastCollidedWith && tick <= pCollisionTime + 4)
        return;

    PingPongCore* core = GameGlobals.core;
    BallManager* referee = match::referee();
    // The referee only notes the contact here and changes state in its own frame step, so the
    // state read further down is still the one before this contact.
    if (referee)
        referee->collisionHandler(contact);
    pLastCollidedWith = name;
    pCollisionTime = tick;

    RigidBody& body = getRigidBody();
    if (startsWith(name, "Paddle")) {
        pInPlay = true;
        setTrailOn(false);
        setTrailOn(true);
        Paddle* paddle = nullptr;
        int index = -1;
        for (int i = 0; i < 2 && !paddle; ++i) {
            Paddle* candidate = match::paddle(i);
            if (candidate && candidate->getName() == name) {
                paddle = candidate;
                index = i;
            }
        }
        if (paddle)
            paddle->collisionHandler(contact);
        // Only sound and animation wait out these 15 ticks; the paddle itself has already been
        // told of the contact.
        if (tick > pPaddleHitTime + 15) {
            if (paddle && paddle->getHardHit())
                playPaddleHitHardAudio();
            else
                playPaddleHitAudio(paddle ? static_cast<int>(paddle->getHitPower()) : 0);
            pPaddleHitTime = tick;
            if (index == 0 && GameGlobals.gameMode != GameModeHeadToHead && core && core->getBase())
                core->getBase()->animatePaddleOn();
        }
    } else if (startsWith(name, "Table")) {
        if (tick > pTableHitTime + 5) {
            playTableHitAudio();
            pTableHitTime = tick;
            if (!endsWith(name, "up")) {
                Vector& velocity = body.getLinearVelocity();
                velocity.x = std::clamp(velocity.x, -35.0f, 35.0f);
                const int state = referee ? referee->getState() : 0;
                // States 10 and 11 are balls in flight after a rally stroke, so serves keep their
                // plain bounce. A topspin of -0.5 gives k = 0.6: y speed falls to 55% and z speed
                // rises by 6%. From -1 down k stays at 1.2, leaving 10% of the y speed.
                if (pTopSpin < -0.1f && (state == 10 || state == 11)) {
                    // Backspin checks the ball's run along the table and lifts it a little.
                    const float k = std::clamp(-1.2f * pTopSpin, 0.0f, 1.2f);
                    velocity.y *= 1 - 0.75f * k;
                    velocity.z *= 1 + 0.1f * k;
                }
            }
        }
    } else if (startsWith(name, "Net")) {
        if (tick > pNetHitTime + 10) {
            playNetHitAudio();
            if (core && core->getBase())
                core->getBase()->animateNetOn();
            pNetHitTime = tick;
        }
    }

    // Done last because the table bounce above needs the spin the ball arrived with.
    pTopSpin *= pCollisionSpinMult;
    pSideSpin *= pCollisionSpinMult;
    body.getAngularVelocity().zero();
}

void Ball::playPaddleHitAudio(int /*power*/) {
    if (GameGlobals.core)
        GameGlobals.core->playSound(GameGlobals.paddleSound);
}

void Ball::playPaddleHitHardAudio() {
    if (GameGlobals.core)
        GameGlobals.core->playSound(GameGlobals.paddleHardSound);
}

void Ball::playTableHitAudio() {
    if (GameGlobals.core)
        GameGlobals.core->playSound(GameGlobals.ballBounceSound);
}

void Ball::playNetHitAudio() {
    if (GameGlobals.core)
        GameGlobals.core->playSound(GameGlobals.netSound);
}

} // namespace game
