// U1/U2 entry and exit of one SuperSpeed link, as its downstream port (a
// root port or a hub port) drives it (USB 3.2 7.2.4.2, 10.4.2.1).
//
// The port initiates U1 (or U2) once the link has been idle for its time-out,
// when the time-out is neither 0 (the port rejects the state) nor 0xFF (it
// accepts without initiating), and the device accepts: its U1/U2 enable is
// set or the port forces acceptance (Force Link PM Accept). From U1 the port
// goes on to U2 after the U2 time-out. Time-outs are microseconds on the bus;
// here every entry takes a fixed few milliseconds of (virtual) time, well
// inside the 200 ms a test allows and longer than the gap between two
// requests of a sequence.
//
// The way back to U0 is the device's doing: the port starts the exit (a
// packet for the device, or software asking for U0) and the link reaches U0
// when the device completes it, at once for a sound device (its exit latency
// is microseconds), later or never for a faulty one.
#pragma once

#include <platform/export.h>

#include <cstdint>
#include <optional>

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
  // state changed by anyone else (a reset, a suspend) restarts the idle time
  // and drops an exit still under way. Only U0 and U1 move on, and a U1/U2
  // link whose exit is due; every other state is returned unchanged.
  uint8_t Settle(uint8_t state, uint64_t nowMs, const LinkPowerSettings& settings, const DeviceModel& device);

  // A packet for the device met the link in `state`: true when the link was
  // in U1 or U2 (the packet had to wait for the exit), and the port starts
  // the exit unless the device keeps its link asleep on traffic. The idle
  // time starts again.
  bool Traffic(uint8_t& state, uint64_t nowMs, const DeviceModel& device);

  // Software asks the port for U0 (PORT_LINK_STATE, PORTSC.PLS): from U1/U2
  // the port starts the exit; `state` becomes U0 once the device completes it.
  void RequestU0(uint8_t& state, uint64_t nowMs, const DeviceModel& device);

 private:
  void Restart(uint8_t state, uint64_t nowMs);
  // The port starts a host-initiated exit from U1/U2.
  void StartExit(uint8_t& state, uint64_t nowMs, const DeviceModel& device);

  uint8_t seen_ = 0xFF;              // the state last returned
  uint64_t since_ = 0;               // when the link last changed state or carried a packet
  std::optional<uint64_t> exitDue_;  // a started exit: when the device completes it
};

// Whether a time-out value makes the port initiate its state.
constexpr bool Initiates(uint8_t timeout) { return timeout != 0 && timeout != 0xFF; }

}  // namespace rigsim
