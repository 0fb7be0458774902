// Fuzz run over the billboard BOS check and the OTG descriptor check:
// whatever BOS set or configuration set a device sends, the checks read only
// the bytes they were given (each input is an exact-size copy, so a byte read
// past it is a sanitizer finding) and end. A small deterministic mutation
// loop over seed sets, bounded by a count of inputs and a time budget:
//   billboard_otg_fuzz [--runs N] [--seconds S]
#include <kxtest/fuzz_budget.h>
#include <kxtest/fuzz_mutate.h>

#include <billboardtests/checks.h>
#include <otgtests/checks.h>
#include <platform/clock.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// Lines and rows go nowhere; the abort lines are counted.
class QuietLog : public bb::BillboardLog {
 public:
  unsigned aborts = 0;
  void AssertBB(TEST_STATUS, BB_Assertion_Tags row) override { Check(row < kBBAssertionRows); }

 protected:
  void WriteStyled(TEST_STATUS status, bb::Style, const char*) override { aborts += status == TEST_STATUS_ABORT; }
};

class QuietUsb2Log : public checkkit::CheckLog {
 public:
  void AssertUsb3(TEST_STATUS, uint32_t) override { Check(false); }
  void AssertUsb2(uint32_t tag) override { Check(tag >= 476 && tag <= 481); }

 protected:
  void Write(TEST_STATUS, const char*) override {}
};

void BosInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(exact.get(), data, size);
  bb::BillboardServices device;
  device.bos = [&](Bytes& set) {
    set.assign(exact.get(), exact.get() + size);
    return static_cast<RETURN_CODE>(size);
  };
  device.testString = [](uint8_t, const char*) { return 0; };
  device.refresh = [] {};
  QuietLog log;
  bb::Billboard_CheckBOSDescriptor(log, device);
  Check(log.aborts <= 1);
  // Each capability on its own, as the bytes left from it hold it.
  for (size_t at = 0; at < size; at += 3) {
    QuietLog alone;
    const std::span<const uint8_t> rest(exact.get() + at, size - at);
    bb::Billboard_CheckBillboardCapabilityDescriptor(alone, device, rest);
    bb::Billboard_CheckAlternateModeCapabilityDescriptor(alone, rest, rest[0]);
  }
}

void ConfigurationInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(exact.get(), data, size);
  QuietUsb2Log log;
  checkkit::TestStatusWord word;
  uint16_t version = otg::kVersionUnknown;
  otg::CheckOtgDescriptorOf(log, word, std::span<const uint8_t>(exact.get(), size), version);
  otg::OtgServices device;
  device.readSet = [&](uint8_t, bool, Bytes& set) {
    set.assign(exact.get(), exact.get() + size);
    return static_cast<RETURN_CODE>(size);
  };
  device.refresh = [] {};
  bool hnp = false;
  otg::OTG_CheckHNPSupport(log, device, hnp);
}

Bytes Le16(uint16_t v) { return {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)}; }

Bytes BosSeed() {
  Bytes capability = {52, 0x10, 0x0D, 1, 2, 0, 0x07, 0x80};
  for (int i = 0; i < 32; ++i) capability.push_back(i == 0 ? 0x0F : 0);
  for (uint8_t b : Le16(0x0121)) capability.push_back(b);
  capability.insert(capability.end(), {0, 0, 0x01, 0xFF, 1, 2, 0x02, 0xFF, 1, 3});
  Bytes set = {5, 0x0F, 0, 0, 4, 0x14, 0x10, 0x04, 0x00};
  for (int i = 0; i < 16; ++i) set.push_back(static_cast<uint8_t>(i));
  set.insert(set.end(), capability.begin(), capability.end());
  for (uint8_t index : {0, 1}) set.insert(set.end(), {8, 0x10, 0x0F, index, 1, 2, 3, 4});
  set[2] = static_cast<uint8_t>(set.size());
  return set;
}

Bytes ConfigurationSeed() {
  Bytes set = {9, 2, 0, 0, 1, 1, 0, 0x80, 50, 3, 9, 3, 9, 4, 0, 0, 0, 0xFF, 0, 0, 0, 5, 9, 3, 0x00, 0x02, 2, 9};
  set[2] = static_cast<uint8_t>(set.size());
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [runs, seconds] = kxtest::ReadFuzzBudget(argc, argv, {50000, 5});
  const Bytes bosSeed = BosSeed();
  const Bytes configurationSeed = ConfigurationSeed();
  BosInput(bosSeed.data(), bosSeed.size());
  ConfigurationInput(configurationSeed.data(), configurationSeed.size());
  std::mt19937 rng(0xB1B0);
  const uint64_t start = kx::platform::MonotonicMs();
  unsigned long done = 0;
  for (; done < runs; ++done) {
    const Bytes bos = kxtest::MutateDescriptorBytes(bosSeed, rng);
    BosInput(bos.data(), bos.size());
    const Bytes configuration = kxtest::MutateDescriptorBytes(configurationSeed, rng);
    ConfigurationInput(configuration.data(), configuration.size());
    if (done % 256 == 0 && kx::platform::MonotonicMs() - start > seconds * 1000) break;
  }
  std::printf("billboard and OTG descriptor fuzz: %lu inputs in %llu ms, no finding\n", done,
              static_cast<unsigned long long>(kx::platform::MonotonicMs() - start));
  return 0;
}
