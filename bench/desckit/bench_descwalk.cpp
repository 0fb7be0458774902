// Walking a 64 KB configuration descriptor set: descriptors per second of the
// checked walks, side by side with a reference naive walk (a bare loop over
// bLength that checks nothing), and the heap allocations made during each
// walk, counted by a replaced operator new (the checked walks must make none).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <benchcore/AppState.h>
#include <desckit/descriptor_range.h>
#include <desckit/descriptor_set.h>
#include <desckit/usb_helper.h>

#include "counting_new.h"

namespace {

// A configuration set of 65535 bytes: the header, then interfaces with two
// alternate settings, each alternate with a bulk endpoint pair and their
// SuperSpeed companions, and a class-specific descriptor.
std::vector<uint8_t> MakeConfiguration() {
  std::vector<uint8_t> set = {0x09, 0x02, 0xFF, 0xFF, 0x00, 0x01, 0x00, 0x80, 0x32};
  const std::vector<uint8_t> endpointPair = {0x07, 0x05, 0x01, 0x02, 0x00, 0x04, 0x00, 0x06, 0x30, 0x0F, 0x00,
                                             0x00, 0x00, 0x07, 0x05, 0x81, 0x02, 0x00, 0x04, 0x00, 0x06, 0x30,
                                             0x0F, 0x00, 0x00, 0x00};
  uint8_t number = 0;
  while (true) {
    std::vector<uint8_t> block;
    for (uint8_t alternate = 0; alternate < 2; ++alternate) {
      const std::vector<uint8_t> interface = {0x09, 0x04, number, alternate, 0x02, 0xFF, 0x00, 0x00, 0x00};
      block.insert(block.end(), interface.begin(), interface.end());
      block.insert(block.end(), {0x05, 0x24, 0x01, 0x00, 0x01});
      block.insert(block.end(), endpointPair.begin(), endpointPair.end());
    }
    if (set.size() + block.size() > 0xFFFF) break;
    set.insert(set.end(), block.begin(), block.end());
    ++number;
  }
  while (set.size() < 0xFFFF) {  // pad with vendor descriptors up to the last byte
    const size_t left = 0xFFFF - set.size();
    const uint8_t length = static_cast<uint8_t>(left > 200 ? 200 : left);
    set.push_back(length);
    set.push_back(0xFF);
    set.insert(set.end(), length - 2u, 0);
  }
  set[4] = number;
  return set;
}

const std::vector<uint8_t>& Configuration() {
  static const std::vector<uint8_t> set = MakeConfiguration();
  return set;
}

uint64_t CountDescriptors() {
  const auto& set = Configuration();
  uint64_t n = 0;
  for (size_t at = 0; at < set.size(); at += set[at]) ++n;
  return n;
}

// Runs one walk per iteration and reports descriptors per second and the
// allocations made inside the walks.
template <class Walk>
void RunWalk(benchmark::State& state, Walk walk) {
  const uint64_t descriptors = CountDescriptors();
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    benchmark::DoNotOptimize(walk());
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * descriptors));
  state.counters["descriptors/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * descriptors), benchmark::Counter::kIsRate);
  state.counters["allocs/walk"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(Configuration().size());
}

void BM_ReferenceNaiveWalk(benchmark::State& state) {
  const auto& set = Configuration();
  RunWalk(state, [&] {
    uint64_t interfaces = 0;
    for (size_t at = 0; at < set.size(); at += set[at]) interfaces += set[at + 1] == 0x04;
    return interfaces;
  });
}

void BM_CheckedIteratorWalk(benchmark::State& state) {
  std::vector<uint8_t> bytes = Configuration();
  const CDescriptorRange range(bytes.data(), static_cast<unsigned short>(bytes.size()));
  RunWalk(state, [&] {
    uint64_t interfaces = 0;
    for (CDescriptorRangeIterator it = range.begin(), end = range.end(); it != end; ++it) {
      interfaces += it.Type() == 0x04;
    }
    return interfaces;
  });
  if (state.counters["allocs/walk"] != 0) state.SkipWithError("the checked walk allocated");
}

void BM_ValidityWalk(benchmark::State& state) {
  std::vector<uint8_t> bytes = Configuration();
  const CDescriptorRange range(bytes.data(), static_cast<unsigned short>(bytes.size()));
  RunWalk(state, [&] { return range.ValidUntil().Remaining(); });
  if (state.counters["allocs/walk"] != 0) state.SkipWithError("the validity walk allocated");
}

void BM_CountOfType(benchmark::State& state) {
  std::vector<uint8_t> bytes = Configuration();
  const CDescriptorRange range(bytes.data(), static_cast<unsigned short>(bytes.size()));
  RunWalk(state, [&] { return range.Count(0x05); });
  if (state.counters["allocs/walk"] != 0) state.SkipWithError("Count(type) allocated");
}

// For comparison: the interface list builds its result vector.
void BM_InterfaceList(benchmark::State& state) {
  CAppState::InitAppState(APP_FAMILY_TARKEL);
  CUsbHelper helper(nullptr);
  CConfigDescriptorSet set(helper, 0);
  set.SetDescriptor(Configuration().data(), static_cast<unsigned short>(Configuration().size()));
  RunWalk(state, [&] { return set.GetInterfaceList()->size(); });
}

}  // namespace

BENCHMARK(BM_ReferenceNaiveWalk);
BENCHMARK(BM_CheckedIteratorWalk);
BENCHMARK(BM_ValidityWalk);
BENCHMARK(BM_CountOfType);
BENCHMARK(BM_InterfaceList);
BENCHMARK_MAIN();
