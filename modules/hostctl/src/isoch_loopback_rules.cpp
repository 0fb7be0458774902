// The arithmetic of the isochronous loop-back runs: how a high-speed packet
// size is spread over transactions, which slots and sizes a SuperSpeed run
// walks, and the microframe windows the Ring Underrun and Ring Overrun
// events must arrive in.
#include "hostctl/isoch_loopback.h"

#include <algorithm>
#include <array>

namespace {

constexpr uint32_t kTransactionBytes = 1024;
constexpr uint32_t kMaxIntervalExponent = 15;
constexpr std::array<uint32_t, 6> kTableSlotSizes{87, 121, 300, 455, 780, 1};

// Rounds `size` up to a multiple of `transactions`.
uint32_t RoundUpTo(uint32_t size, uint32_t transactions) {
  return (size + transactions - 1) / transactions * transactions;
}

}  // namespace

HIGH_BANDWIDTH_SPLIT SplitHighBandwidthPacket(uint32_t packetSize) {
  uint32_t transactions = 1;
  if (packetSize > 2 * kTransactionBytes) {
    transactions = 3;
  } else if (packetSize > kTransactionBytes) {
    transactions = 2;
  }
  HIGH_BANDWIDTH_SPLIT split;
  split.packetSize = RoundUpTo(packetSize, transactions);
  split.maxPacketSize = split.packetSize / transactions;
  split.highBandwidth = static_cast<uint8_t>(transactions - 1);
  return split;
}

uint32_t IsochSlotBase(uint8_t burst, uint8_t mult) {
  return static_cast<uint32_t>(burst) * kTransactionBytes * (static_cast<uint32_t>(mult) + 1);
}

std::vector<ISOCH_SLOT> IsochSlotPlan(uint8_t burst, uint8_t mult) {
  std::vector<ISOCH_SLOT> plan;
  const uint32_t positions = (static_cast<uint32_t>(mult) + 1) * (static_cast<uint32_t>(burst) + 1);
  for (uint32_t index = 0; index < positions; ++index) {
    if (index == burst) {
      plan.push_back(ISOCH_SLOT{true});
    } else if (mult == 0 && index < burst) {
      plan.push_back(ISOCH_SLOT{false});
    }
  }
  return plan;
}

std::vector<uint32_t> IsochSlotSizes(const ISOCH_SLOT& slot, uint32_t base, uint32_t m, bool outRun) {
  std::vector<uint32_t> sizes;
  if (!slot.running) {
    for (uint32_t size : kTableSlotSizes) sizes.push_back(outRun ? base + size : size);
    return sizes;
  }
  sizes.reserve(base + m);
  for (uint32_t j = 1; j <= base + m; ++j) sizes.push_back(base + j);
  return sizes;
}

uint32_t IsochInBufferSize(uint8_t burst, uint8_t mult) {
  return std::max(kIsochBufferSize, 2 * IsochSlotBase(burst, mult) + kTransactionBytes);
}

std::vector<uint32_t> IsochInHsTransferSizes(uint32_t packetSize, uint32_t maxPacketSize, uint8_t highBandwidth) {
  const uint32_t first = highBandwidth == 0 ? 0 : highBandwidth * maxPacketSize + 1;
  const uint32_t skip = highBandwidth == 0 ? 6 : 2;
  // Value 0 loops the first size back and skips after it; values 1 and 2
  // count the first size among the skipped ones.
  const uint32_t from = highBandwidth == 0 ? first + 1 + skip : first + skip;
  std::vector<uint32_t> sizes;
  if (highBandwidth == 0 && first < packetSize) sizes.push_back(first);
  for (uint32_t size = from; size < packetSize; ++size) sizes.push_back(size);
  sizes.push_back(packetSize);
  return sizes;
}

uint32_t IsochFsTransferSize(uint32_t packetSize, uint32_t loopback) {
  return loopback == 1 ? packetSize / 2 + 1 : packetSize;
}

uint32_t IsochServicePeriod(uint8_t intervalExponent) {
  return 1u << std::min<uint32_t>(intervalExponent, kMaxIntervalExponent);
}

uint32_t IsochEventWindow(uint32_t period, uint32_t transferIndex, int32_t speed) {
  // One full-speed frame of slack below high speed, one microframe above.
  const uint32_t extra = speed <= 1 ? 8 : 1;
  return 2 * period - transferIndex % period + extra;
}

uint32_t MicroframeDistance(uint32_t transferIndex, uint32_t eventIndex) {
  if (eventIndex >= transferIndex) return eventIndex - transferIndex;
  return eventIndex + kMfindexWrap - transferIndex;
}

bool EventMicroframeMissing(uint32_t count, uint32_t eventIndex, uint32_t transferIndex) {
  return count != 0 && eventIndex == 0 && transferIndex < kMfindexWrapGuard;
}

uint32_t LateEventPercentage(uint32_t lateEvents, uint32_t transfers) {
  if (transfers == 0) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(lateEvents) * 100 / transfers);
}
