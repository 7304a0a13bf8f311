// The match loop headless: one whole frame of match play (the bots' touches, every handler's
// enterFrame and exitFrame, physics included), with its heap allocations, and whole career
// matches per second.
#include <benchmark/benchmark.h>

#include "game/MatchSimulator.h"

#include "support/CountingAllocator.h"

namespace {

void BM_RallyFrame(benchmark::State& state) {
    game::MatchSimulator sim;
    game::MatchSetup setup;
    setup.seed = 11;
    sim.begin(setup);
    long long frames = 0;
    long long allocations = 0;
    for (auto _ : state) {
        const long long before = benchsupport::allocations();
        sim.tick();
        allocations += benchsupport::allocations() - before;
        if (++frames % 3000 == 0) {
            // Start a fresh match before this one can end, so every frame measured is match play.
            state.PauseTiming();
            ++setup.seed;
            sim.begin(setup);
            state.ResumeTiming();
        }
    }
    state.counters["allocs_per_frame"] = static_cast<double>(allocations) / static_cast<double>(frames);
}
BENCHMARK(BM_RallyFrame)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_CareerMatch(benchmark::State& state) {
    uint32_t seed = 1;
    long long frames = 0;
    for (auto _ : state) {
        game::MatchSimulator sim;
        game::MatchSetup setup;
        setup.seed = seed++;
        const game::MatchResult r = sim.play(setup);
        frames += r.frames;
    }
    state.counters["matches_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["frames_per_match"] =
        static_cast<double>(frames) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CareerMatch)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
