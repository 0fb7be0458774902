// Fuzz run over the SIP framing check of the audio capture test: whatever a
// device puts at the start of a captured packet, the SubHeader walk reads
// only the bytes captured (each input is an exact-size copy, so a byte read
// past it is a sanitizer finding), logs only rows of the catalogue and ends.
// A small deterministic mutation loop over seed packets, bounded by a count
// of inputs and a time budget:
//   audio_sip_fuzz [--runs N] [--seconds S]
#include <kxtest/fuzz_budget.h>
#include <kxtest/fuzz_mutate.h>

#include "quiet_log.h"

#include <audiotests/audio_capture.h>
#include <platform/clock.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

using audiofuzz::Check;
using audiofuzz::QuietLog;

void PacketInput(const Bytes& input) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[input.empty() ? 1 : input.size()]);
  if (!input.empty()) std::memcpy(exact.get(), input.data(), input.size());
  QuietLog log;
  const RETURN_CODE rc = uac3::CheckSipDescriptor(log, std::span<const uint8_t>(exact.get(), input.size()));
  Check(rc == 0 || rc == static_cast<RETURN_CODE>(0x80000000u));
}

}  // namespace

int main(int argc, char** argv) {
  const auto [runs, seconds] = kxtest::ReadFuzzBudget(argc, argv, {50000, 5});
  // Two SubHeaders then audio; a long Header of many short SubHeaders.
  const Bytes framed = {0x01, 0x00, 0x08, 0x00, 4, 0, 3, 0, 4, 1, 15, 0, 0x10, 0x20, 0x30, 0x40};
  Bytes many = {0x01, 0x00, 0x40, 0x00};
  for (int i = 0; i < 16; ++i) many.insert(many.end(), {4, static_cast<uint8_t>(i & 1), static_cast<uint8_t>(i), 0});
  PacketInput(framed);
  PacketInput(many);
  PacketInput({});
  std::mt19937 rng(0x5109);
  const uint64_t start = kx::platform::MonotonicMs();
  unsigned long done = 0;
  for (; done < runs; ++done) {
    PacketInput(kxtest::MutateDescriptorBytes(done % 2 == 0 ? framed : many, rng));
    if (done % 256 == 0 && kx::platform::MonotonicMs() - start > seconds * 1000) break;
  }
  std::printf("audio SIP walk fuzz: %lu inputs\n", done);
  return 0;
}
