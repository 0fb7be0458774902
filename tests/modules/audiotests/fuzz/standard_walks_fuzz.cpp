// Fuzz run over the standard descriptor walks of the audio tests: whatever
// configuration set or BOS set a device sends, the walks read only the bytes
// they were given (each input is an exact-size copy, so a byte read past it
// is a sanitizer finding), log only rows of the catalogue and end. A small
// deterministic mutation loop over seed sets, bounded by a count of inputs
// and a time budget:
//   audio_standard_fuzz [--runs N] [--seconds S]
#include <kxtest/fuzz_budget.h>
#include <kxtest/fuzz_mutate.h>

#include "quiet_log.h"

#include <audiotests/standard_checks.h>
#include <platform/clock.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

using audiofuzz::Check;
using audiofuzz::QuietLog;

// The walks that may throw do so only with a run-time exception.
template <class Walk>
void Guarded(Walk walk) {
  try {
    walk();
  } catch (const KXRunTimeException&) {
  }
}

void ConfigurationInput(const Bytes& input) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[input.empty() ? 1 : input.size()]);
  if (!input.empty()) std::memcpy(exact.get(), input.data(), input.size());
  const std::span<const uint8_t> set(exact.get(), input.size());
  QuietLog log;
  Guarded([&] { uac3::StandardInterfaceChecks(log, set, 1); });
  Guarded([&] { uac3::EndpointDescriptorChecks(log, set, 1); });
  Guarded([&] { uac3::BaddInterfaceChecks(log, set, 1, 0); });
  Guarded([&] { uac3::BaddEndpointChecks(log, set, 1); });
}

// A device of two configurations (the input and a good BADD one) and the
// BOS set given.
void DeviceInput(const Bytes& configuration, const Bytes& bosInput, const Bytes& badd) {
  uac3::WholeDeviceServices device;
  device.device.deviceDescriptor = [](std::span<uint8_t, 18> into) {
    const Bytes d = {0x12, 0x01, 0x01, 0x02, 0xEF, 0x02, 0x01, 0x40, 0, 0, 0, 0, 0, 1, 1, 2, 3, 2};
    std::copy(d.begin(), d.end(), into.begin());
    return RETURN_CODE{18};
  };
  device.device.readConfiguration = [&](uint8_t index, std::vector<uint8_t>& set) {
    set = index == 0 ? configuration : badd;
    return static_cast<RETURN_CODE>(set.size());
  };
  device.readBos = [&](std::vector<uint8_t>& set) {
    set = bosInput;
    return static_cast<RETURN_CODE>(set.size());
  };
  device.describe = [](const checkkit::DescriptorView& d) { return std::string(d.Readable(), 'x'); };
  QuietLog log;
  Guarded([&] { uac3::ConfigurationSummaryChecks(log, device); });
  Guarded([&] { uac3::BackwardCompatibilityChecks(log, device); });
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes set = {9, 2, 0, 0, 3, 1, 0, 0x80, 50};
  for (const Bytes& p : parts) set.insert(set.end(), p.begin(), p.end());
  set[2] = static_cast<uint8_t>(set.size());
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}

Bytes FullSeed() {
  return Join({{8, 0x0B, 0, 3, 1, 1, 0x30, 0},
               {9, 4, 0, 0, 1, 1, 1, 0x30, 0},
               {10, 0x24, 1, 1, 10, 0, 0, 0, 0, 0},
               {7, 5, 0x85, 3, 6, 0, 8},
               {9, 4, 1, 0, 0, 1, 2, 0x30, 0},
               {9, 4, 1, 1, 1, 1, 2, 0x30, 0},
               {7, 5, 0x81, 0x0D, 0xC0, 0, 4},
               {10, 0x25, 1, 0, 0, 0, 0, 0, 0, 0},
               {9, 4, 2, 0, 0, 1, 2, 0x30, 0},
               {9, 4, 2, 1, 2, 1, 2, 0x30, 0},
               {7, 5, 0x02, 0x05, 0xC0, 0, 4},
               {10, 0x25, 1, 0, 0, 0, 0, 0, 0, 0},
               {7, 5, 0x83, 0x11, 4, 0, 4},
               {7, 0x24, 0x0F, 0x7F, 0, 0, 0}});
}

Bytes BaddSeed() {
  return Join({{8, 0x0B, 0, 3, 1, 0x25, 0x30, 0},
               {9, 4, 0, 0, 1, 1, 1, 0x30, 0},
               {7, 5, 0x83, 3, 6, 0, 8},
               {9, 4, 1, 0, 0, 1, 2, 0x30, 0},
               {9, 4, 1, 1, 1, 1, 2, 0x30, 0},
               {7, 5, 0x01, 0x05, 0x60, 0, 4},
               {7, 5, 0x81, 0x11, 4, 0, 4},
               {9, 4, 2, 0, 0, 1, 2, 0x30, 0},
               {9, 4, 2, 1, 1, 1, 2, 0x30, 0},
               {7, 5, 0x82, 0x0D, 0x30, 0, 4}});
}

Bytes BosSeed() {
  return {5, 0x0F, 29, 0, 3, 7, 0x10, 2, 2, 0, 0, 0, 10, 0x10, 0x10, 0, 1, 1, 0x25, 0x30, 1, 1,
          7, 0x10, 0x10, 0, 1, 1, 0x01};
}

}  // namespace

int main(int argc, char** argv) {
  const auto [runs, seconds] = kxtest::ReadFuzzBudget(argc, argv, {20000, 5});
  const Bytes full = FullSeed();
  const Bytes badd = BaddSeed();
  const Bytes bos = BosSeed();
  ConfigurationInput(full);
  ConfigurationInput(badd);
  DeviceInput(full, bos, badd);
  std::mt19937 rng(0xA031);
  const uint64_t start = kx::platform::MonotonicMs();
  unsigned long done = 0;
  for (; done < runs; ++done) {
    ConfigurationInput(kxtest::MutateDescriptorBytes(done % 2 == 0 ? full : badd, rng));
    DeviceInput(kxtest::MutateDescriptorBytes(full, rng), kxtest::MutateDescriptorBytes(bos, rng),
                kxtest::MutateDescriptorBytes(badd, rng));
    if (done % 256 == 0 && kx::platform::MonotonicMs() - start > seconds * 1000) break;
  }
  std::printf("audio standard walks fuzz: %lu inputs\n", done);
  return 0;
}
