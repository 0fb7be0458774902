// The video function walk over a configuration block of nearly 64 KB holding
// 16 video functions (each an association, its VideoControl interface and a
// streaming interface with many frames and alternate settings), beside a
// plain bLength walk over the same bytes: what the association, count and
// look-ahead rules of the function walk cost over stepping alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include <videotests/walks.h>

namespace {

using Bytes = std::vector<uint8_t>;

void Append(Bytes& to, std::initializer_list<uint8_t> bytes) { to.insert(to.end(), bytes); }

Bytes SixteenFunctions() {
  Bytes set = {9, 2, 0, 0, 32, 1, 0, 0x80, 0x32};
  for (uint8_t f = 0; f < 16; ++f) {
    const auto vc = static_cast<uint8_t>(2 * f);
    const auto vs = static_cast<uint8_t>(vc + 1);
    Append(set, {8, 0x0B, vc, 2, 0x0E, 0x03, 0, 0});
    Append(set, {9, 4, vc, 0, 1, 0x0E, 0x01, 0, 0});
    Append(set, {13, 0x24, 0x01, 0x10, 0x01, 30, 0, 0, 0x6C, 0xDC, 0x02, 1, vs});
    Append(set, {8, 0x24, 0x02, 1, 0x01, 0x02, 0, 0});
    Append(set, {9, 0x24, 0x03, 2, 0x01, 0x01, 0, 1, 0});
    Append(set, {7, 5, static_cast<uint8_t>(0x81 + f % 8), 3, 16, 0, 6});
    Append(set, {9, 4, vs, 0, 0, 0x0E, 0x02, 0, 0});
    Append(set, {14, 0x24, 0x01, 1, 0, 0, 0x81, 0, 2, 0, 0, 0, 1, 0});
    Append(set, {11, 0x24, 0x06, 1, 125, 1, 1, 0, 0, 0, 0});
    for (uint8_t frame = 1; frame <= 125; ++frame)
      Append(set, {30, 0x24, 0x07, frame, 0, 0x80, 0x02, 0xE0, 0x01, 0, 0, 0, 1, 0, 0, 0, 2,
                   0, 0, 0, 1, 0x15, 0x16, 0x05, 0x00, 1, 0x15, 0x16, 0x05, 0x00});
    for (uint8_t alt = 1; alt <= 8; ++alt) {
      Append(set, {9, 4, vs, alt, 1, 0x0E, 0x02, 0, 0});
      Append(set, {7, 5, 0x81, 0x05, static_cast<uint8_t>(alt * 16), 0x04, 1});
    }
  }
  if (set.size() > 0xFFFF) return {};  // a configuration holds at most 65535 bytes
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}

void BM_FunctionWalk(benchmark::State& state) {
  const Bytes set = SixteenFunctions();
  const uvc::BlockView view(set);
  for (auto _ : state) {
    uvc::FunctionWalk walk(view, view.Begin(), static_cast<uint16_t>(set.size()));
    uvc::VideoFunction f;
    unsigned functions = 0;
    while (walk.Next(f)) ++functions;
    benchmark::DoNotOptimize(functions);
    if (functions != 16) state.SkipWithError("the walk did not find the 16 functions");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(set.size()));
}
BENCHMARK(BM_FunctionWalk);

void BM_LengthWalk(benchmark::State& state) {
  const Bytes set = SixteenFunctions();
  const uvc::BlockView view(set);
  for (auto _ : state) {
    uint16_t remaining = static_cast<uint16_t>(set.size());
    unsigned descriptors = 1;
    for (uvc::Position d = uvc::NextDescriptor(view, view.Begin(), remaining); d != nullptr;
         d = uvc::NextDescriptor(view, d, remaining))
      ++descriptors;
    benchmark::DoNotOptimize(descriptors);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(set.size()));
}
BENCHMARK(BM_LengthWalk);

}  // namespace

BENCHMARK_MAIN();
