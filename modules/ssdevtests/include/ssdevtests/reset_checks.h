// The enumeration test (TD 9.16) and the reset test (TD 9.23): the parts
// that do not need the whole bus, written so that a unit test can drive them
// with a stand-in port or stand-in services.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "ssdevtests/frame.h"

class CPort;

namespace ssdev {

// ---- TD 9.16: the re-enumeration loop ----

enum class EnumerationLoopEnd : uint8_t { Completed, Aborted, Failed };

// Re-enumerates `count` times and checks that the device comes back each
// time at `startSpeed`. A speed change fails the test but the loop goes on.
KX_EXPORT EnumerationLoopEnd RunEnumerationLoop(CheckLog& log, uint32_t count, uint32_t startSpeed,
                                                const EnumerationLoopServices& services);

// ---- TD 9.23: the USB 2 fallback ----

// The highest USB 2 speed in a SuperSpeed USB device capability's
// wSpeedsSupported (2 high, 1 full, 0 low); nothing when none is declared.
KX_EXPORT std::optional<uint32_t> HighestUsb2Speed(uint16_t speedsSupported);

// The route string of a hub's downstream port: the port number at the hub's tier.
constexpr uint32_t Usb2RouteString(uint32_t hubRoute, uint8_t port, uint8_t hubTier) {
  return hubTier >= 5 ? hubRoute : hubRoute | (static_cast<uint32_t>(port & 0xF) << (4 * hubTier));
}

// Waits up to about five seconds for the port to show its connection and be
// enabled, resetting it once when it is connected but not enabled. 0 with
// the port's link speed in `speed` when both bits are set; 0 as well (speed
// unchanged) once the one reset was done, whatever the port shows then;
// 0x80000000 when nothing connected.
KX_EXPORT RETURN_CODE WaitForPortConnectAndEnable(CheckLog& log, CPort& port, uint32_t& speed,
                                                  const std::function<void(uint32_t ms)>& wait);

// The reconnect check after the SuperSpeed link was brought back: `wait` is
// the connect wait's result on the SuperSpeed port, `speed` the speed it left
// (a wait that failed, or ended after its reset, leaves the USB 2 speed).
// True when the device is back at SuperSpeed or faster; otherwise the lines
// that say why are logged at fail.
KX_EXPORT bool CheckSuperSpeedReconnect(CheckLog& log, RETURN_CODE wait, uint32_t speed, const char* dutSpeedText);

// The speed the device showed on its USB 2 port in a cycle, against the
// highest USB 2 speed its capability declares. True when they agree; the
// first cycle logs an error line, the later ones a fail line.
KX_EXPORT bool CheckUsb2ConnectSpeed(CheckLog& log, uint32_t speed, uint32_t expected, bool firstCycle);

// What the device reported at USB 2 speed in the last cycle: its bcdUSB and
// the wSpeedsSupported of its SuperSpeed USB device capability (nothing when
// the BOS has none). Returns the fail bits to add to the cycle's result.
KX_EXPORT RETURN_CODE CheckUsb2Report(CheckLog& log, uint16_t bcdUSB, std::optional<uint16_t> superSpeedSpeeds);

}  // namespace ssdev
