// Wall time of simulated audio: two endpoints and two threads for one simulated minute.
#include <benchmark/benchmark.h>

#include "platform/sim/two_endpoint_run.h"

static void BM_SimulatedMinuteOfTwoEndpoints(benchmark::State& state) {
  for (auto _ : state) {
    const auto run = corvane::platform::sim::run_two_endpoints(5, 60'000);
    benchmark::DoNotOptimize(run.sink.data());
  }
}
BENCHMARK(BM_SimulatedMinuteOfTwoEndpoints)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
