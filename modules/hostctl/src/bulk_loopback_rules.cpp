// The size, burst and length rules of the bulk and interrupt loop-back runs
// and of the short packet test: pure functions of speed, type and burst.
#include "hostctl/bulk_loopback.h"

#include <algorithm>
#include <array>

namespace {

// Turns a speed, an endpoint type and a zero-based burst value into transfer lengths, timeouts and
// packet size ranges. The functions keep no state, so they can be called in any order.
// BytesPerBurst computes the unit that the two transfer length functions work in, and
// InterruptSizeRange gives the sizes that ContiguousInterruptPairRuns then filters.
constexpr int32_t kLow = 0;
constexpr int32_t kFull = 1;
constexpr int32_t kHigh = 2;
constexpr int32_t kSuper = 3;
constexpr int32_t kSuperPlus = 4;
constexpr uint32_t kSgLengthUsb2 = 6144;
constexpr uint32_t kSgLengthUsb3 = 16384;
constexpr uint32_t kContiguousLength = 65536;
constexpr uint32_t kMaxShortTransfer = 4095;

bool SuperSpeedOrFaster(int32_t speed) { return speed == kSuper || speed == kSuperPlus; }

}  // namespace

const char* EndpointTypeName(uint8_t type) {
  static constexpr std::array<const char*, 4> kNames{"Control", "Isochronous", "Bulk", "Interrupt"};
  return type < kNames.size() ? kNames[type] : "<Unknown EP Type>";
}

// The burst value counts the packets after the first, so burst 2 with 1024-byte packets gives
// 3072.
uint32_t BytesPerBurst(uint16_t maxPacket, uint8_t burst) { return (burst + 1u) * maxPacket; }

uint32_t ScatterGatherTransferLength(int32_t speed, uint32_t bytesPerBurst) {
  if (speed == kFull || speed == kHigh) return kSgLengthUsb2;
  if (!SuperSpeedOrFaster(speed) || bytesPerBurst == 0) return kSgLengthUsb3;
  if (kSgLengthUsb3 % bytesPerBurst == 0) return kSgLengthUsb3;
  if (bytesPerBurst >= kSgLengthUsb2) return bytesPerBurst;
  // Rounds 6144 up to whole bursts: 5120 does not divide 16384, so two bursts make 10240. A burst
  // of 7168 has already been returned as it is.
  return (kSgLengthUsb2 + bytesPerBurst - 1) / bytesPerBurst * bytesPerBurst;
}

uint32_t ContiguousTransferLength(bool mutt, uint32_t bytesPerBurst) {
  if (!mutt || bytesPerBurst == 0) return kContiguousLength;
  // Rounds down to whole bursts, so 3072 gives 21 bursts, or 64512 bytes.
  return kContiguousLength / bytesPerBurst * bytesPerBurst;
}

uint32_t LoopbackTimeout(int32_t speed, uint8_t type) {
  return (speed == kLow || speed == kFull || type == kTransferInterrupt) ? 30000u : 3000u;
}

bool PageOffsetLineShown(int32_t speed, uint8_t type, uint32_t offset) {
  if (speed == kLow || speed == kFull) return true;
  if (type != kTransferBulk) return false;
  // Offsets 0 and 4096 are multiples of both steps: always shown.
  if (speed == kHigh) return offset % 16 == 0;
  if (SuperSpeedOrFaster(speed)) return offset % 256 == 0;
  return false;
}

SIZE_RANGE BulkSizeRange(int32_t speed) {
  switch (speed) {
    case kLow: return {8, 8, true};
    case kFull: return {8, 64, true};
    case kHigh: return {512, 512, true};
    case kSuper:
    case kSuperPlus: return {1024, 1024, true};
    default: return {32, 32, true};
  }
}

SIZE_RANGE InterruptSizeRange(int32_t speed, uint8_t burst) {
  if (speed == kLow) return {8, 8, true};
  if (speed == kFull) return {8, 64, true};
  // The lower bound rises with the burst: 1 for burst 0, 513 for burst 1 and 683 for burst 2. The
  // last two are also sizes that ContiguousInterruptPairRuns accepts, so the two functions must
  // change together.
  if (speed == kHigh) return {burst * 1024u / (burst + 1u) + 1u, 1024, false};
  return {burst == 0 ? 1u : 1024u, 1024, false};
}

bool ContiguousInterruptPairRuns(int32_t speed, uint16_t size, uint8_t burst) {
  if (speed == kLow || speed == kFull) return true;
  return (size == 512 && burst == 0) || (size == 513 && burst == 1) || (size == 683 && burst == 2) ||
         (size == 1024 && burst == 2);
}

std::vector<uint32_t> ShortPacketTransferSizes(uint32_t requestSize, uint32_t maxPacket) {
  std::vector<uint32_t> sizes;
  const uint32_t last = std::min(requestSize, kMaxShortTransfer);
  // With a request of 16 and packets of 8, this gives 1 to 7 and 9 to 16. A request of 0 gives an
  // empty list.
  for (uint32_t w = 1; w <= last; ++w) {
    // A multiple of the packet size ends without a short packet; the request
    // size itself is the one full-length case the test wants.
    if (maxPacket != 0 && w % maxPacket == 0 && w != requestSize) continue;
    sizes.push_back(w);
  }
  return sizes;
}

uint32_t ShortPacketMaxPacket(int32_t speed) {
  static constexpr std::array<uint32_t, 5> kSizes{8, 64, 512, 1024, 1024};
  return speed >= 0 && speed < static_cast<int32_t>(kSizes.size()) ? kSizes[static_cast<size_t>(speed)] : 0;
}
