// 10,000 sleeps of 100 ms across four threads: 1,000 s of logical time. In
// virtual time they cost only the switching between threads; beside them the
// same scenario in scaled time at 1/100,000 (10 ms of real sleeping).
#include <platform/clock.h>
#include <platform/thread.h>

#include <benchmark/benchmark.h>

#include <list>

namespace {

constexpr int kThreads = 4;
constexpr int kSleepsPerThread = 2500;
constexpr uint32_t kSleepMs = 100;

// Returns the logical ms the scenario took.
uint64_t FourThreadsSleeping() {
  kx::platform::ThreadRegistration self = kx::platform::ThreadRegistration::ForCurrentThread("benchmark");
  const uint64_t start = kx::platform::MonotonicMs();
  std::list<kx::platform::Thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back("sleeper", [] {
      for (int i = 0; i < kSleepsPerThread; ++i) kx::platform::SleepMs(kSleepMs);
    });
  }
  for (kx::platform::Thread& t : threads) t.Join();
  return kx::platform::MonotonicMs() - start;
}

// slept_s: the logical time asked for, summed over the threads (1,000 s);
// elapsed_s: the logical time the scenario took (250 s when nothing is late).
void Report(benchmark::State& state, uint64_t logicalMs) {
  state.counters["slept_s"] = kThreads * kSleepsPerThread * kSleepMs / 1000.0;
  state.counters["elapsed_s"] = static_cast<double>(logicalMs) / 1000.0;
}

void BM_TenThousandSleeps_Virtual(benchmark::State& state) {
  kx::platform::SetVirtualTimeForTesting(true);
  uint64_t logicalMs = 0;
  for (auto _ : state) logicalMs = FourThreadsSleeping();
  kx::platform::SetVirtualTimeForTesting(false);
  if (logicalMs != uint64_t{kSleepsPerThread} * kSleepMs) state.SkipWithError("logical time is not the sum of the sleeps");
  Report(state, logicalMs);
}
BENCHMARK(BM_TenThousandSleeps_Virtual)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TenThousandSleeps_Scaled(benchmark::State& state) {
  kx::platform::SetTimeScaleForTesting(1e-5);
  uint64_t logicalMs = 0;
  for (auto _ : state) logicalMs = FourThreadsSleeping();
  kx::platform::SetTimeScaleForTesting(1.0);
  Report(state, logicalMs);
}
BENCHMARK(BM_TenThousandSleeps_Scaled)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
