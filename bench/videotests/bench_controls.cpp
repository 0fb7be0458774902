// The range test of the control test course: SET_CUR and GET_CUR pairs per
// second over a function that keeps the value set and answers at once, so
// what is measured is the walk, the read-back and its compare.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include <videotests/set_cur.h>

namespace {

uvc::RequestServices EchoFunction(uint8_t (&held)[2]) {
  uvc::RequestServices s;
  s.send = [&held](const tagTS_CONTROL_REQUEST& r) -> RETURN_CODE {
    if (r.direction == 0) {
      std::memcpy(held, r.pOutBuffer, sizeof held);
      return r.outLength;
    }
    std::memcpy(r.pInBuffer, held, sizeof held);
    return r.inLength;
  };
  s.refresh = [](bool) { return RETURN_CODE{0}; };
  return s;
}

void BM_RangeTestPairs(benchmark::State& state) {
  uint8_t held[2] = {};
  const uvc::RequestServices services = EchoFunction(held);
  const int16_t max = static_cast<int16_t>(state.range(0));
  for (auto _ : state) {
    const RETURN_CODE result = uvc::SetCurRangeTest<int16_t>(services, 0, max, {2, 0, 2, false, 0}, 1);
    if (result != 0) state.SkipWithError("a valid value was not taken");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * max);
}
BENCHMARK(BM_RangeTestPairs)->Arg(128)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
