// Global enumeration under virtual time, in real milliseconds per Enumerate:
// the five-tier bench (ten hubs, each with its ConnectTime, and fifteen
// devices) side by side with the default bench (one SuperSpeed device) as
// the reference. Virtual time makes every fixed wait free, so what is left is
// the work of the rig and the simulated stack.
#include <enumeration_rig.h>

#include <benchmark/benchmark.h>

namespace {

using benchrig::EnumerationRig;

void RunEnumerations(benchmark::State& state, const char* benchFile, int devices) {
  EnumerationRig rig(benchFile);
  for (auto _ : state) {
    if (rig.Enumerate() != devices) state.SkipWithError("the enumeration did not find the bench's devices");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EnumerateDefaultBench(benchmark::State& state) { RunEnumerations(state, "default.json", 1); }
void BM_EnumerateFiveTierBench(benchmark::State& state) { RunEnumerations(state, "five-tier.json", 15); }

BENCHMARK(BM_EnumerateDefaultBench)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EnumerateFiveTierBench)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
