// U1/U2 entry and exit of one SuperSpeed link, as its downstream port (a
// root port or a hub port) drives it (USB 3.2 7.2.4.2, 10.4.2.1).
//
// The port initiates U1 (or U2) once the link has been idle for its time-out,
// when the time-out is neither 0 (the port rejects the state) nor 0xFF (it
// accepts without initiating), and the device accepts: its U1/U2 enable is
// set or the port forces acceptance (Force Link PM Accept). From U1 the port
// goes on to U2 after the U2 time-out. Traffic to the device brings the link
// back to U0. Time-outs are microseconds on the bus; here every entry takes
// a fixed few milliseconds of (virtual) time, well inside the 200 ms a test
// allows and longer than the gap between two requests of a sequence.
#pragma once

#include <platform/export.h>

#include <cstdint>

namespace rigsim {

class DeviceModel;

struct LinkPowerSettings {
  uint8_t u1Timeout = 0;
  uint8_t u2Timeout = 0;
  bool forceAccept = false;
};

class KX_EXPORT LinkPower {
 public:
  static constexpr uint64_t kEntryMs = 10;

  // The state the link is in at `nowMs`, given the one it was left in: a
  // state changed by anyone else (a reset, software's U0) restarts the idle
  // time. Only U0 and U1 move on; every other state is returned unchanged.
  uint8_t Settle(uint8_t state, uint64_t nowMs, const LinkPowerSettings& settings, const DeviceModel& device);

  // A packet for the device met the link in `state`: true when the link was
  // in U1 or U2 (the packet had to wait for the exit), and `state` becomes U0
  // unless the device keeps its link asleep. The idle time starts again.
  bool Traffic(uint8_t& state, uint64_t nowMs, const DeviceModel& device);

 private:
  void Restart(uint8_t state, uint64_t nowMs);

  uint8_t seen_ = 0xFF;  // the state last returned
  uint64_t since_ = 0;   // when the link last changed state or carried a packet
};

// Whether a time-out value makes the port initiate its state.
constexpr bool Initiates(uint8_t timeout) { return timeout != 0 && timeout != 0xFF; }

}  // namespace rigsim
