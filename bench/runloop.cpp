// Cost of the main run loop's two hot paths: a block posted to the main queue and run, and a
// timer firing.
#include <benchmark/benchmark.h>

#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

namespace {

void BM_MainQueuePostAndRun(benchmark::State& state) {
    long counter = 0;
    for (auto _ : state) {
        plat::DispatchQueue::main().async([&counter] { ++counter; });
        plat::RunLoop::main().runUntilIdle();
    }
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_MainQueuePostAndRun)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_MainQueueBatchOf100(benchmark::State& state) {
    long counter = 0;
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i)
            plat::DispatchQueue::main().async([&counter] { ++counter; });
        plat::RunLoop::main().runUntilIdle();
    }
    state.SetItemsProcessed(state.iterations() * 100);
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_MainQueueBatchOf100)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RepeatingTimerFire(benchmark::State& state) {
    plat::Clock::setVirtual(true);
    long fired = 0;
    auto timer = plat::Timer::scheduled(
        1.0 / 60.0, true, [&fired](plat::Timer&) { ++fired; }, &plat::RunLoop::main());
    for (auto _ : state)
        plat::RunLoop::main().runOnce(1.0); // each turn advances to the next fire
    timer->invalidate();
    state.counters["fired"] = static_cast<double>(fired);
    plat::Clock::setVirtual(false);
}
BENCHMARK(BM_RepeatingTimerFire)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
