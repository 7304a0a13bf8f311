/*
 * Checks the physics world at three levels: the named bodies it creates, the contacts it finds
 * between the ball and other bodies, and the way a step moves them. Most contact tests build a
 * small world, register recording handlers with watchBall, place the ball, and then run
 * collisionCheck alone or stepTime, which moves bodies before it tests contacts. The last tests
 * cover the paddle's move towards a target, which needs a core and a referee in the globals, and
 * the PObject that shares its state with a body.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Fakes.h"
#include "game/GameGlobals.h"
#include "game/PObject.h"
#include "game/Physics.h"
#include "game/PingPongCore.h"

using namespace game;

namespace {

constexpr float kTableTop = 25.0043f; // table halves: z 24 + 1.0043
constexpr float kBallReach = 2.7756f; // ball half-size 0.7756 + tolerance 2

// A contact as an interest saw it, with the names copied out.
struct Seen {
    std::string name1, name2;
    Vector point, normal;
    float value;
};

// Registers the ball's interest in every other body, as the ball does at start-up.
std::shared_ptr<std::vector<Seen>> watchBall(Physics& world) {
    // The handlers and the caller share ownership of the list, so it stays valid for as long as
    // either the world or the test holds it.
    auto seen = std::make_shared<std::vector<Seen>>();
    // Only bodies that exist now are watched, so call this after the scene is built. The loop also
    // offers the ball an interest in itself, which registerInterest drops.
    for (const auto& body : world.getRigidBodyList()) {
        world.registerInterest("Ball", body->getName(), 0, 0, [seen](const Contact& c) {
            seen->push_back({std::string(c.name1), std::string(c.name2), c.point, c.normal, c.value});
        });
    }
    return seen;
}

// The match world as the match object leaves it: the scene, no world gravity.
std::shared_ptr<Physics> matchWorld() {
    auto world = std::make_shared<Physics>();
    world->initialize();
    // Without gravity the ball moves only by the velocity a test gives it, which keeps the
    // expected numbers simple.
    world->getGravity().zero();
    return world;
}

// A ball and one 10-inch cube at the origin, for the contact geometry.
std::shared_ptr<Physics> ballAndBox(float boxMass = 0) {
    auto world = std::make_shared<Physics>();
    // The tolerance of 2 is what lets a contact begin before the bodies touch. With the box faces
    // at 5, a ball centre at 6 is outside by 1 and well within reach.
    world->havokInitTolerence(2.0f, 0.0254f, {0, 0}, Vector());
    world->rbInitName("Box", 0.3f, 0.3f, boxMass, -5, 5, -5, 5, -5, 5);
    world->rbInitName("Ball", 0.9f, 0.5f, 10, -0.7756f, 0.7756f, -0.7738f, 0.7738f, -0.7871f, 0.7871f);
    return world;
}

// An eps of 0 demands an exact match. Tests pass it for values that are set or left alone, and
// keep a small eps for computed ones.
void expectVector(const Vector& v, float x, float y, float z, float eps = 1e-4f) {
    EXPECT_NEAR(v.x, x, eps);
    EXPECT_NEAR(v.y, y, eps);
    EXPECT_NEAR(v.z, z, eps);
}

TEST(PhysicsSceneTest, TwelveNamedBodiesInCreationOrder) {
    auto world = matchWorld();
    std::vector<std::string> names;
    for (const auto& body : world->getRigidBodyList())
        names.push_back(body->getName());
    EXPECT_EQ(names, (std::vector<std::string>{"Net front", "Ball", "Wall", "Wall02", "Wall03", "Wall04",
                                               "Paddle 1", "Paddle 2", "Table surface back",
                                               "Table surface front", "Table surface up", "Carpet floor"}));

    RigidBody& ball = world->rigidBody("Ball");
    EXPECT_FLOAT_EQ(ball.getRestitution(), 0.9f);
    EXPECT_FLOAT_EQ(ball.getMass(), 10);
    // The paddles were made with y and z exchanged and put right.
    EXPECT_EQ(world->rigidBody("Paddle 1").getAabb(),
              (std::array<float, 6>{-4.9893f, 4.9893f, -0.6251f, -0.6251f, -8.2307f, 8.2307f}));
    EXPECT_EQ(world->rigidBody("Paddle 2").getAabb(),
              (std::array<float, 6>{-3.3928f, 3.3928f, -1.0986f, 1.2212f, -5.5262f, 5.5568f}));
    const Vector& back = world->rigidBody("Table surface back").getPosition();
    expectVector(back, -0.1184f, 0.0401f, 24, 0);
    EXPECT_FLOAT_EQ(world->rigidBody("Table surface front").getRestitution(), 0.8f);
    EXPECT_EQ(world->rigidBody("Table surface up").getAabb(),
              (std::array<float, 6>{-24.8802f, 24.8802f, 0, 0, 0, 44.8757f}));
    expectVector(world->rigidBody("Net front").getPosition(), 0, 0, 27.5f, 0);
    // rigidBody() makes a new body for an unknown name, so a misspelt name above would raise this
    // count.
    EXPECT_EQ(world->getRigidBodyList().size(), 12u); // looking bodies up made none
}

TEST(PhysicsContactTest, BallDroppedOnTheFrontHalfBouncesWithTheCombinedRestitution) {
    auto world = matchWorld();
    auto seen = watchBall(*world);
    RigidBody& ball = world->rigidBody("Ball");
    // This height is already within the reach of 2.7756, but the body moves before the contact
    // test, so the one contact is found at 1.5 above the table. The negative y picks the front
    // half.
    ball.setPositionX(0, -20, kTableTop + 2.0f);
    ball.getLinearVelocity() = Vector(0, 0, -100);

    world->stepTime(0.005f, 1); // falls 0.5 inch, then the test

    ASSERT_EQ(seen->size(), 1u);
    const Seen& c = (*seen)[0];
    EXPECT_EQ(c.name1, "Ball");
    EXPECT_EQ(c.name2, "Table surface front");
    expectVector(c.normal, 0, 0, 1, 0);
    // The value is the velocity along the normal before the bounce, negative when the ball
    // approaches. The bounce then adds 1.8925 x 100 to it: -100 + 189.25 = 89.25.
    EXPECT_FLOAT_EQ(c.value, -100);
    // The reported point is the ball centre moved by the full reach along the normal, so it lies
    // above the ball and not on the table.
    expectVector(c.point, 0, -20, kTableTop + 1.5f + kBallReach);
    // 1 + 0.525 x (0.9 + 0.8) = 1.8925 against an immovable body.
    EXPECT_NEAR(ball.getLinearVelocity().z, 89.25f, 1e-3f);
    EXPECT_NEAR(ball.getPosition().z, kTableTop + 1.5f, 1e-4f); // positions are never corrected
}

// The floor is flat at z 0 and the reach is 2.7756, so 2.77 touches and 2.78 does not. At exactly
// 0 the centre is not outside the floor and there is no contact. Below the floor the normal turns
// over, so the ball is pushed down and away from it.
TEST(PhysicsContactTest, ReachIsTheBallHalfSizePlusTolerance) {
    struct Case {
        float z;
        bool contact;
        float normalZ;
    };
    // Over the middle of the floor, far from the table and walls.
    for (const Case& c : {Case{2.77f, true, 1}, Case{2.78f, false, 0}, Case{0.0f, false, 0},
                          Case{-1.0f, true, -1}, Case{-2.78f, false, 0}}) {
        SCOPED_TRACE(c.z);
        auto world = matchWorld();
        auto seen = watchBall(*world);
        world->rigidBody("Ball").setPositionX(60, 60, c.z);
        // Tests contacts without moving anything, so the ball is judged exactly where it was
        // placed.
        world->collisionCheck();
        ASSERT_EQ(seen->size(), c.contact ? 1u : 0u);
        if (c.contact) {
            EXPECT_EQ((*seen)[0].name2, "Carpet floor");
            EXPECT_EQ((*seen)[0].normal.z, c.normalZ);
        }
    }
}

TEST(PhysicsContactTest, CentreInsideTheBoxGivesNoContact) {
    auto world = ballAndBox();
    auto seen = watchBall(*world);
    RigidBody& ball = world->rigidBody("Ball");
    // The centre is 0.1 below the top face and inside on the other axes too, so no axis has an
    // outside distance to give a normal. The ball keeps its velocity even though it is heading
    // deeper.
    ball.setPositionX(1, -2, 4.9f);
    ball.getLinearVelocity() = Vector(0, 0, -50);
    world->collisionCheck();
    EXPECT_TRUE(seen->empty());
    expectVector(ball.getLinearVelocity(), 0, 0, -50, 0);
}

TEST(PhysicsContactTest, NormalIsTheAxisOfGreatestOutsideDistanceWithZBeforeYBeforeX) {
    struct Case {
        Vector ball;
        Vector normal;
    };
    // Outside distance is how far the centre lies beyond the face at 5. For (6, 6.5, 7) it is 1,
    // 1.5 and 2, so z wins; for (7.5, 6, 5.5) it is 2.5, 1 and 0.5, so x wins. (6, 6, 6) is a tie
    // that goes to z, and (6, 6, 0) one that goes to y. The sign follows the side the ball is on.
    for (const Case& c :
         {Case{{6, 6.5f, 7}, {0, 0, 1}}, Case{{7.5f, 6, 5.5f}, {1, 0, 0}}, Case{{6, 6, 6}, {0, 0, 1}},
          Case{{6, 6, 0}, {0, 1, 0}}, Case{{-6.5f, 0, -6}, {-1, 0, 0}}, Case{{0, -7, 0}, {0, -1, 0}},
          Case{{-6, -6, -6}, {0, 0, -1}}}) {
        SCOPED_TRACE(testing::Message() << c.ball.x << "," << c.ball.y << "," << c.ball.z);
        auto world = ballAndBox();
        auto seen = watchBall(*world);
        world->rigidBody("Ball").setPositionX(c.ball.x, c.ball.y, c.ball.z);
        world->collisionCheck();
        ASSERT_EQ(seen->size(), 1u);
        expectVector((*seen)[0].normal, c.normal.x, c.normal.y, c.normal.z, 0);
    }
}

// The factor 1.63 is 1 + 0.525 x (0.9 + 0.3), from the two restitutions. The ball goes from -10 to
// -10 + 8.15 = -1.85 and the box from 0 to -8.15, so the total momentum stays the same.
TEST(PhysicsContactTest, MovableBodyTakesItsShareOfTheImpulse) {
    auto world = ballAndBox(10);
    RigidBody& ball = world->rigidBody("Ball");
    RigidBody& box = world->rigidBody("Box");
    ball.setPositionX(0, 0, 6);
    ball.getLinearVelocity() = Vector(0, 0, -10);
    world->collisionCheck();
    // j = 10 x 1.63 / (0.1 + 0.1) = 81.5; each velocity moves by j / 10.
    EXPECT_NEAR(ball.getLinearVelocity().z, -1.85f, 1e-4f);
    EXPECT_NEAR(box.getLinearVelocity().z, -8.15f, 1e-4f);
}

TEST(PhysicsContactTest, RestingBallRaisesTheInterestInEverySubStepWithoutImpulse) {
    auto world = matchWorld();
    auto seen = watchBall(*world);
    RigidBody& ball = world->rigidBody("Ball");
    // 0.8 above the table is within reach, so each of the six sub-steps finds the contact again.
    // The closing speed is 0, which gives a value of 0 and no bounce. A handler must therefore
    // expect repeated calls for a ball that lies still.
    ball.setPositionX(5, 20, kTableTop + 0.8f);
    world->stepTime(0.03f, 6);
    ASSERT_EQ(seen->size(), 6u);
    for (const Seen& c : *seen) {
        EXPECT_EQ(c.name2, "Table surface back");
        EXPECT_EQ(c.value, 0);
    }
    EXPECT_TRUE(ball.getLinearVelocity().isZero());
}

TEST(PhysicsContactTest, DisabledPairGetsNeitherImpulseNorInterest) {
    auto world = ballAndBox();
    auto seen = watchBall(*world);
    RigidBody& ball = world->rigidBody("Ball");
    world->disableCollision("Box", "Ball"); // either order names the pair
    world->disableCollision("Ball", "Box");
    // Both calls name the same pair, so they share one entry.
    EXPECT_EQ(world->getDisableList().size(), 1u);

    ball.setPositionX(0, 0, 6);
    ball.getLinearVelocity() = Vector(0, 0, -10);
    world->collisionCheck();
    EXPECT_TRUE(seen->empty());
    EXPECT_EQ(ball.getLinearVelocity().z, -10);

    world->enableCollision("Ball", "Box");
    // The ball has not moved since the check above, so enabling the pair is the only change that
    // can bring the contact back.
    world->collisionCheck();
    EXPECT_EQ(seen->size(), 1u);
    EXPECT_GT(ball.getLinearVelocity().z, 0);

    world->enableCollision("Ball", "Wall"); // never disabled: no entry is made
    // The entry left is the one for the ball and the box: enabling a pair keeps its entry in the
    // list.
    EXPECT_EQ(world->getDisableList().size(), 1u);
}

TEST(PhysicsContactTest, BodySwitchedOutOfContactTestingIsIgnored) {
    // Switching off either partner is enough to stop the contact, whichever side of the pair it is
    // on.
    for (const char* off : {"Ball", "Box"}) {
        SCOPED_TRACE(off);
        auto world = ballAndBox();
        auto seen = watchBall(*world);
        world->rigidBody("Ball").setPositionX(0, 0, 6);
        world->disableAllCollisions(off);
        world->collisionCheck();
        EXPECT_TRUE(seen->empty());
        world->enableAllCollisions(off);
        world->collisionCheck();
        EXPECT_EQ(seen->size(), 1u);
    }
}

TEST(PhysicsContactTest, InterestsMatchTheirNameOrderAndRunInRegistrationOrder) {
    auto world = ballAndBox();
    std::vector<std::string> calls;
    // The contact is reported with the ball as the first name, so an interest registered the other
    // way round is not called, although it names the same two bodies.
    world->registerInterest("Box", "Ball", 0, 0, [&](const Contact&) { calls.push_back("reversed"); });
    world->registerInterest("Ball", "Box", 0, 0, [&](const Contact&) { calls.push_back("first"); });
    world->registerInterest("Ball", "Box", 0, 0, {}); // no handler: skipped
    world->registerInterest("Ball", "Box", 0, 0, [&](const Contact& c) {
        calls.push_back("second");
        EXPECT_EQ(c.otherName(), "Box");
    });
    world->rigidBody("Ball").setPositionX(0, 0, 6);
    world->collisionCheck();
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
}

TEST(PhysicsInterestTest, ShadowsAndSelfInterestsAreNotRegistered) {
    auto world = ballAndBox();
    world->registerInterest("Ball", "Ball", 0, 0, [](const Contact&) {});
    world->registerInterest("Ball", "Ball Shadow", 0, 0, [](const Contact&) {});
    EXPECT_TRUE(world->getInterestList().empty());
    world->registerInterest("Ball", "Box", 0, 0, [](const Contact&) {});
    EXPECT_EQ(world->getInterestList().size(), 1u);

    // This lookup creates the body. Its name alone makes it pinned and keeps it out of contact
    // testing.
    RigidBody& shadow = world->rigidBody("Ball Shadow");
    EXPECT_TRUE(shadow.getPinned());
    EXPECT_FALSE(shadow.getCollisionsEnabled());
    EXPECT_EQ(Contact::single("Paddle 1").otherName(), "Paddle 1");
}

TEST(PhysicsStepTest, ZeroSubStepsChangeNothing) {
    auto world = ballAndBox();
    world->getGravity() = Vector(0, 0, -386.2193f);
    RigidBody& ball = world->rigidBody("Ball");
    ball.setPositionX(0, 0, 50);
    ball.getLinearVelocity() = Vector(1, 2, 3);
    // Gravity is set and the ball has a velocity, so even one sub-step would show in the position
    // or the velocity. A count of zero or less has to be turned away before the time is divided by
    // it.
    world->stepTime(0.03f, 0);
    world->stepTime(0.03f, -1);
    expectVector(ball.getPosition(), 0, 0, 50, 0);
    expectVector(ball.getLinearVelocity(), 1, 2, 3, 0);
}

TEST(PhysicsStepTest, PendingForceActsDuringOneSubStepOnly) {
    auto world = ballAndBox();
    RigidBody& ball = world->rigidBody("Ball");
    ball.setPositionX(0, 0, 50);
    ball.applyForce(Vector(0, 0, 200)); // mass 10: an acceleration of 20
    ASSERT_TRUE(ball.getForce().has_value());
    // Six sub-steps of 0.005 each. The force adds 20 x 0.005 = 0.1 in the first and is then
    // cleared; if it lasted through all six, the velocity would reach 0.6.
    world->stepTime(0.03f, 6);
    EXPECT_NEAR(ball.getLinearVelocity().z, 20 * 0.005f, 1e-6f);
    // Velocity first, then position: the first sub-step already moves by v x h.
    EXPECT_NEAR(ball.getPosition().z, 50 + 6 * 0.1f * 0.005f, 1e-5f);
    EXPECT_FALSE(ball.getForce().has_value());
    world->stepTime(0.03f, 6);
    EXPECT_NEAR(ball.getLinearVelocity().z, 0.1f, 1e-6f);
}

TEST(PhysicsStepTest, WorldGravityMovesEveryUnpinnedBody) {
    auto world = ballAndBox();
    world->getGravity() = Vector(0, 0, -100);
    world->rigidBody("Box").setPinned(true);
    RigidBody& ball = world->rigidBody("Ball");
    ball.setPositionX(0, 0, 50);
    // Two sub-steps of 0.01 bring the velocity to -1 and then -2, so the ball falls 0.01 and then
    // 0.02, to 49.97. The box stays put only because it is pinned.
    world->stepTime(0.02f, 2);
    EXPECT_NEAR(ball.getLinearVelocity().z, -2, 1e-5f);
    EXPECT_NEAR(ball.getPosition().z, 50 - 0.01f * 1 - 0.01f * 2, 1e-5f);
    expectVector(world->rigidBody("Box").getPosition(), 0, 0, 0, 0);
}

TEST(PhysicsStepTest, ImpulseChangesVelocityByItsShareOfTheMass) {
    RigidBody body("Thing");
    body.setMass(4);
    // The change is impulse / mass: 8 / 4 = 2 and -2 / 4 = -0.5. The body needs no world for this.
    body.applyImpulse(Vector(8, 0, -2));
    expectVector(body.getLinearVelocity(), 2, 0, -0.5f, 0);
}

// Supplies what interpolatingMoveTo reads besides its arguments: the speed-up from the core, the
// difficulty from the globals and the referee's state. The body itself belongs to no world.
class InterpolatingMoveTest : public testing::Test {
protected:
    void SetUp() override {
        gametest::resetGlobals();
        core = std::make_unique<PingPongCore>();
        GameGlobals.core = core.get();
        referee = std::make_shared<gametest::FakeReferee>(calls);
        core->setBallManager(referee);
    }
    // Runs while the core and the referee still exist, since the members are destroyed only after
    // TearDown.
    void TearDown() override { gametest::resetGlobals(); }

    // Declared first so that it is destroyed last, after the referee that is built on it.
    gametest::CallLog calls;
    std::unique_ptr<PingPongCore> core;
    std::shared_ptr<gametest::FakeReferee> referee;
};

TEST_F(InterpolatingMoveTest, HeadsForTheTargetWithinOneFrameOfSimulatedTime) {
    struct Case {
        float speedup, difficulty, expectedVelocityX;
    };
    // Both cases fit a travel time of 0.015 x (speedup + difficulty). The distance in x is 1.5, so
    // a sum of 1 gives 1.5 / 0.015 = 100, and a sum of 2 gives 1.5 / 0.03 = 50.
    for (const Case& c : {Case{1, 0, 100}, Case{1.75f, 0.25f, 50}}) {
        SCOPED_TRACE(c.speedup);
        core->setSpeedupMultiplier(c.speedup);
        GameGlobals.difficulty = c.difficulty;
        RigidBody body("Paddle 1");
        body.setPositionX(1, 2, 3);
        EXPECT_EQ(body.interpolatingMoveTo(Vector(2.5f, 2, 3), Vector(90, 10, 0)), 1.0f);
        expectVector(body.getLinearVelocity(), c.expectedVelocityX, 0, 0, 1e-3f);
        // The call sets only the velocity and the rotation; the position changes when the world
        // next steps.
        expectVector(body.getPosition(), 1, 2, 3, 0);
        expectVector(body.getRotation(), 90, 10, 0, 0);
    }
}

TEST_F(InterpolatingMoveTest, JumpsToTheTargetWhileAServeIsAwaited) {
    // In these two referee states the body is placed on the target at once. Its velocity must be
    // zero then, or the next step would carry it past.
    for (int state : {2, 3}) {
        SCOPED_TRACE(state);
        referee->state = state;
        RigidBody body("Paddle 2");
        body.setPositionX(1, 2, 3);
        body.interpolatingMoveTo(Vector(4, 5, 6), Vector(0, 0, 7));
        expectVector(body.getPosition(), 4, 5, 6, 0);
        EXPECT_TRUE(body.getLinearVelocity().isZero());
        expectVector(body.getRotation(), 0, 0, 7, 0);
    }
}

TEST(PObjectTest, SharesPositionAndRotationWithItsBody) {
    auto world = matchWorld();
    PObject paddle("Paddle 1", world);
    RigidBody& body = world->rigidBody("Paddle 1");
    // Comparing addresses shows that the object refers to the world's own body and not to a copy,
    // which is why changes show on both sides below.
    EXPECT_EQ(&paddle.getRigidBody(), &body);
    paddle.setPosition(Vector(1, 2, 3));
    expectVector(body.getPosition(), 1, 2, 3, 0);
    body.setPositionX(4, 5, 6);
    expectVector(paddle.getPosition(), 4, 5, 6, 0);
    body.getRotation() = Vector(0, 0, 33);
    // The heading is the z part of the body's rotation.
    EXPECT_EQ(paddle.getHeading(), 33);

    PObject extra("Chair", world); // an unknown name makes a new body
    EXPECT_EQ(world->getRigidBodyList().size(), 13u);
}

} // namespace
