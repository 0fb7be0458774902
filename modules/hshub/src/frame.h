// What the scenarios share: the status snapshots of every port before and
// after the event, a failed assertion that ends a scenario, the missing port
// object, and the status words they expect.
#pragma once

#include <array>
#include <cstdio>
#include <string>

#include "hshub/checks.h"

namespace hshub::frame {

inline constexpr size_t kSnapshotPorts = 255;
inline constexpr uint32_t kEnabledPowered = bit::kConnection | bit::kEnable | bit::kPower;    // 0x103
inline constexpr uint32_t kSuspendedStatus = bit::kConnection | bit::kSuspend | bit::kPower;  // 0x105
inline constexpr uint32_t kSuspendedDontCare = bit::kSpeed | bit::kEnable;                     // 0x602
inline constexpr uint32_t kDisabledStatus = bit::kConnection | bit::kPower;                   // 0x101
inline constexpr uint32_t kPoweredDontCare = bit::kSpeed | bit::kConnection | bit::kEnable;   // 0x603
// After a connect: connected, powered, the connect change.
inline constexpr uint32_t kConnected = bit::kCConnection | bit::kConnection | bit::kPower;  // 0x10101
// After a disconnect: powered, the connect change.
inline constexpr uint32_t kDisconnected = bit::kCConnection | bit::kPower;  // 0x10100

// A row of the USB 2 catalogue.
struct Row {
  uint32_t tag;
};

// A failed assertion: its row, and the scenario ends failed.
inline TEST_STATUS Assert(checkkit::CheckLog& log, uint32_t row) {
  log.AssertUsb2(row);
  return kCheckFailed;
}

// The status of every port before and after the event.
struct Snapshots {
  explicit Snapshots(const HubServices& services) : hub(services), count(services.portCount()) {}

  bool TakeInitial(checkkit::CheckLog& log) { return !Failed(GetStatusOfAllPorts(log, hub, initial, count)); }
  bool TakeFinal(checkkit::CheckLog& log) { return !Failed(GetStatusOfAllPorts(log, hub, final, count)); }
  bool Unchanged(checkkit::CheckLog& log, uint8_t port) const {
    return !Failed(ComparePortStatus(log, initial, final, port, count));
  }

  const HubServices& hub;
  uint8_t count;
  std::array<uint32_t, kSnapshotPorts> initial{};
  std::array<uint32_t, kSnapshotPorts> final{};
};

// True, after the abort line `format` (with the port), when the port has no object.
inline bool Missing(checkkit::CheckLog& log, const HubServices& hub, uint8_t port, const char* format) {
  if (hub.hasPort(port)) return false;
  log.AbortLine(format, port);
  return true;
}

inline constexpr const char* kMissingPlain = "Could not get the hub port object for port number : %d\n";
inline constexpr const char* kMissingBracketed = "Could not get the hub port object for port number : [%d]\n";

// A prompt or exception text with the port number.
inline std::string WithPort(const char* format, unsigned port) {
  char text[160];
  std::snprintf(text, sizeof text, format, port);
  return text;
}

// The expected status after a reset, a resume or a remote wakeup: the
// initial speed, enabled, with one change bit.
inline uint32_t EnabledWith(uint32_t initial, uint32_t change) {
  return (initial & bit::kSpeed) | kEnabledPowered | change;
}

}  // namespace hshub::frame
