// Runs the fuzz entry without libFuzzer: a bounded number of inputs, made
// from a fixed seed as random bytes and as mutations of well-formed
// descriptor sets, until the count or the time budget is used up.
//   descriptor_walk_fuzz [--runs N] [--seconds S]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <desckit/debug_caps.h>
#include <platform/clock.h>
#include <kxtest/fuzz_budget.h>

#include "../fixtures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> Seeds() {
  std::vector<Bytes> seeds = {desckit_fixtures::kConfig, desckit_fixtures::kBos, desckit_fixtures::kTwoInterfaces,
                              desckit_fixtures::kDevice};
  const auto* bos = reinterpret_cast<const uint8_t*>(CUSBDebugCapabilities::GetBOSDesc());
  seeds.emplace_back(bos, bos + 127);
  const auto* config = reinterpret_cast<const uint8_t*>(CUSBDebugCapabilities::GetConfigDesc(0, false));
  seeds.emplace_back(config, config + 25);
  return seeds;
}

Bytes Mutate(const Bytes& seed, std::mt19937& rng) {
  Bytes input = seed;
  std::uniform_int_distribution<int> kind(0, 6);
  const int mutations = 1 + static_cast<int>(rng() % 4);
  for (int m = 0; m < mutations; ++m) {
    const size_t at = input.empty() ? 0 : rng() % input.size();
    switch (kind(rng)) {
      case 0: if (!input.empty()) input[at] = static_cast<uint8_t>(rng()); break;  // any byte
      case 1: if (!input.empty()) input[at] = static_cast<uint8_t>(rng() % 4); break;  // tiny lengths
      case 2: if (!input.empty()) input[at] = 0xFF; break;  // overlong
      case 3: input.resize(input.empty() ? 0 : rng() % input.size()); break;  // truncate
      case 4: input.insert(input.begin() + static_cast<long>(at), static_cast<uint8_t>(rng())); break;
      case 5: if (!input.empty()) input.erase(input.begin() + static_cast<long>(at)); break;
      default: {  // splice a run of itself
        const size_t from = input.empty() ? 0 : rng() % input.size();
        const size_t n = input.empty() ? 0 : rng() % (input.size() - from + 1);
        input.insert(input.end(), input.begin() + static_cast<long>(from),
                     input.begin() + static_cast<long>(from + n));
        break;
      }
    }
  }
  return input;
}

Bytes Random(std::mt19937& rng) {
  Bytes input(rng() % 96);
  for (auto& b : input) b = static_cast<uint8_t>(rng() % 3 == 0 ? rng() % 16 : rng());
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [runs, seconds] = kxtest::ReadFuzzBudget(argc, argv, {200000, 20});
  const std::vector<Bytes> seeds = Seeds();
  std::mt19937 rng(0x5EED);
  const uint64_t start = kx::platform::MonotonicMs();
  unsigned long done = 0;
  for (const auto& seed : seeds) LLVMFuzzerTestOneInput(seed.data(), seed.size());
  for (; done < runs; ++done) {
    const Bytes input = (done % 4 == 3) ? Random(rng) : Mutate(seeds[done % seeds.size()], rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
    if (done % 1024 == 0 && kx::platform::MonotonicMs() - start > seconds * 1000) break;
  }
  // A large input too: the longest run a range can hold.
  Bytes big;
  while (big.size() < 0xFFFF) big.insert(big.end(), desckit_fixtures::kConfig.begin(), desckit_fixtures::kConfig.end());
  big.resize(0xFFFF);
  LLVMFuzzerTestOneInput(big.data(), big.size());
  std::printf("descriptor walk fuzz: %lu inputs in %llu ms, no finding\n", done,
              static_cast<unsigned long long>(kx::platform::MonotonicMs() - start));
  return 0;
}
