// Runs the fuzz entry without libFuzzer: a bounded number of inputs, made
// from a fixed seed as random bytes and as mutations of the real descriptors
// of the tests, until the count or the time budget is used up.
//   reportdef_fuzz [--runs N] [--seconds S]
#include "../descriptors.h"

#include <platform/clock.h>
#include <reportdefreader/ReportDefReader.h>
#include <kxtest/fuzz_budget.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using reportdef_test::Bytes;

Bytes Mutate(const Bytes& seed, std::mt19937& rng) {
  Bytes input = seed;
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int edit = 0; edit < edits; ++edit) {
    const std::size_t at = input.empty() ? 0 : rng() % input.size();
    switch (rng() % 6) {
      case 0: if (!input.empty()) input[at] = static_cast<uint8_t>(rng()); break;          // any byte
      case 1: input.insert(input.begin() + static_cast<long>(at), static_cast<uint8_t>(rng())); break;
      case 2: if (!input.empty()) input.erase(input.begin() + static_cast<long>(at)); break;
      case 3: input.resize(input.empty() ? 0 : rng() % input.size()); break;               // truncate
      case 4: if (!input.empty()) input[at] |= 0x03; break;                                // four data bytes
      default: if (!input.empty()) input[at] = static_cast<uint8_t>(0xA4 + (rng() % 2) * 0x10); break;  // push/pop
    }
  }
  return input;
}

Bytes Random(std::mt19937& rng) {
  Bytes input(rng() % 96);
  for (uint8_t& byte : input) byte = static_cast<uint8_t>(rng());
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [runs, seconds] = kxtest::ReadFuzzBudget(argc, argv, {20000, 20});
  const std::vector<Bytes> seeds = {reportdef_test::kBootKeyboard, reportdef_test::kBootMouse,
                                    reportdef_test::kCompositeWithReportIds, reportdef_test::kVendorDefined,
                                    reportdef_test::MouseWithLongItem()};
  std::mt19937 rng(0x5EED);
  const uint64_t start = kx::platform::MonotonicMs();
  for (const Bytes& seed : seeds) LLVMFuzzerTestOneInput(seed.data(), seed.size());
  unsigned long done = 0;
  for (; done < runs; ++done) {
    const Bytes input = (done % 4 == 3) ? Random(rng) : Mutate(seeds[done % seeds.size()], rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
    if (kx::platform::MonotonicMs() - start > seconds * 1000) break;
  }
  std::printf("reportdef fuzz: %lu inputs without a finding\n", done);
  return 0;
}
