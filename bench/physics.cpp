// One frame's physics step of the match world (six sub-steps), with the ball in flight and
// with the ball resting on a table half, where every sub-step raises a contact. Reports the
// time per step and the heap allocations per step, counted by the replaced operator new.
#include <benchmark/benchmark.h>

#include "game/MatchTuning.h"
#include "game/Physics.h"

#include "support/CountingAllocator.h"

namespace {

using game::Physics;
using game::RigidBody;
using game::Vector;

// A frame at 60 Hz with the default difficulty: clamp(1 x 0.015) x (1.75 + 0.25).
constexpr float kFrameTime = 0.03f;
constexpr int kSubSteps = 6;

struct MatchWorld {
    Physics world;
    RigidBody* ball;
    long long contacts = 0;

    MatchWorld() {
        world.initialize();
        world.getGravity().zero();
        ball = &world.rigidBody(game::BallName);
        for (const auto& body : world.getRigidBodyList()) {
            world.registerInterest(game::BallName, body->getName(), 0, 0,
                                   [this](const game::Contact&) { ++contacts; });
        }
        // As at a match start: the upright half only in arcade, the net always.
        world.disableCollision(game::BallName, "Table surface up");
    }

    // What the ball does each frame: its own gravity as a pending force.
    void frame() {
        Vector gravity = game::BallGravity;
        gravity.multiply(ball->getMass());
        ball->applyForce(gravity);
        world.stepTime(kFrameTime, kSubSteps);
    }
};

void runSteps(benchmark::State& state, const Vector& position, const Vector& velocity) {
    MatchWorld m;
    m.ball->getPosition() = position;
    m.ball->getLinearVelocity() = velocity;
    m.frame(); // warm up
    const long long before = benchsupport::allocations();
    for (auto _ : state) {
        m.ball->getPosition() = position;
        m.ball->getLinearVelocity() = velocity;
        m.frame();
        benchmark::DoNotOptimize(m.ball->getLinearVelocity());
    }
    const double steps = static_cast<double>(state.iterations());
    state.counters["allocs_per_step"] = static_cast<double>(benchsupport::allocations() - before) / steps;
    state.counters["contacts_per_step"] = static_cast<double>(m.contacts) / (steps + 1);
}

void BM_StepBallInFlight(benchmark::State& state) {
    runSteps(state, Vector(3, -20, 40), Vector(5, 250, 40));
}

void BM_StepBallOnTable(benchmark::State& state) {
    runSteps(state, Vector(5, 20, 25.0043f + 0.8f), Vector(0, 0, -1));
}

} // namespace

BENCHMARK(BM_StepBallInFlight);
BENCHMARK(BM_StepBallOnTable);

BENCHMARK_MAIN();
