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
//
// The device end may also start both itself (USB 3.2 7.2.4.2, 10.4.2.1): a
// hub's upstream port sends LGO_U1 (LGO_U2) once its link has been idle and
// its enable and its downstream links allow it; the port accepts unless its
// time-out for that state is 0, which rejects it (0xFF accepts without
// initiating); a root port also rejects it while it runs its own timer for
// the state (LinkPowerSettings::timerOwnsEntry). A hub leaves U1/U2 by itself for what happens below it.
//
// What an analyzer between the two ends would see is kept in the device's
// LinkRecord: entries and exits with their cause, the LGOs and their
// answers, the packets and the state they met, NRDYs of a hub's status
// change endpoint, warm resets.
#pragma once

#include <rigsim/bus_trace.h>

#include <platform/export.h>

#include <cstdint>
#include <functional>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace rigsim {

class DeviceModel;

struct LinkEvent {
  enum class Kind : uint8_t {
    Entered,      // the link entered `state`
    Exited,       // the link left `state` for U0
    LgoSent,      // the device asked for `state` (LGO_U1, LGO_U2)
    LgoAccepted,  // the port took it
    LgoRejected,  // the port rejected it (LXU)
    Packet,       // a packet for the device crossed the link in `state`
    Nrdy,         // a hub's status change endpoint answered NRDY
    Data,         // a hub's status change endpoint answered with data
    WarmReset,    // the port sent a warm reset down the link
  };
  // Who moved the link.
  enum class Cause : uint8_t {
    None,
    Port,      // the port's own inactivity timer
    Device,    // the device end's LGO
    Traffic,   // a packet for the device
    Software,  // the host asked the port for the state
    Change,    // a hub left it for a status change below it
    Wake,      // a hub left it for a remote wake from below it
  };
  uint64_t atMs = 0;
  Kind kind = Kind::Packet;
  uint8_t state = 0;
  Cause cause = Cause::None;
};

// The analyzer's capture of one link (any thread).
class KX_EXPORT LinkRecord {
 public:
  static constexpr size_t kMaxEvents = 4096;  // the oldest go first
  void Note(const LinkEvent& event);
  // A new capture: what came before is gone.
  void Start();
  std::vector<LinkEvent> Events() const;

 private:
  mutable std::mutex mutex_;
  std::deque<LinkEvent> events_;
};

struct LinkPowerSettings {
  uint8_t u1Timeout = 0;
  uint8_t u2Timeout = 0;
  bool forceAccept = false;
  // A root port decides the entries itself while it runs its own timer for
  // the state (a time-out of 1 to 0xFE): it rejects the device's LGO then,
  // and accepts it at 0xFF (device-initiated entries only).
  bool timerOwnsEntry = false;
  // A faulty port that rejects the device's LGO at 0xFF too.
  bool rejectsAtTimeoutFF = false;
};

// Where a port records the LMPs of its LGO handshakes (the bus trace).
using LmpRecorder = std::function<void(LmpType lmp)>;

class KX_EXPORT LinkPower {
 public:
  static constexpr uint64_t kEntryMs = 10;

  // The state the link is in at `nowMs`, given the one it was left in: a
  // state changed by anyone else (a reset, a suspend) restarts the idle time
  // and drops an exit still under way. Only U0 and U1 move on, and a U1/U2
  // link whose exit is due; every other state is returned unchanged.
  // The device's own exit request (TakeLinkExitRequest) is taken here, and
  // its LGOs answered.
  uint8_t Settle(uint8_t state, uint64_t nowMs, const LinkPowerSettings& settings, DeviceModel& device);
  // Software wrote new time-outs: the device may ask again for a state the
  // port rejected, once the link has been idle from now.
  void TimeoutsChanged(uint64_t nowMs);
  // The LGOs and their answers go to the bus trace too.
  void SetLmpRecorder(LmpRecorder recorder) { lmps_ = std::move(recorder); }

  // A packet for the device met the link in `state`: true when the link was
  // in U1 or U2 (the packet had to wait for the exit), and the port starts
  // the exit unless the device keeps its link asleep on traffic. The idle
  // time starts again.
  bool Traffic(uint8_t& state, uint64_t nowMs, const DeviceModel& device);

  // Software asks the port for U0 (PORT_LINK_STATE, PORTSC.PLS): from U1/U2
  // the port starts the exit; `state` becomes U0 once the device completes it.
  void RequestU0(uint8_t& state, uint64_t nowMs, const DeviceModel& device);
  // Software asks a link in U3 for U0: the device completes the resume
  // after its LateU3ExitMs (at once: `state` is U0 on return).
  void ResumeFromU3(uint8_t& state, uint64_t nowMs, const DeviceModel& device);
  // Whether the last Settle brought the link to U0 for the device's own
  // request, and why (taken once).
  std::optional<LinkEvent::Cause> TakeDeviceExit() {
    const auto cause = deviceExit_;
    deviceExit_.reset();
    return cause;
  }

 private:
  void Restart(uint8_t state, uint64_t nowMs);
  // The port starts a host-initiated exit from U1/U2.
  void StartExit(uint8_t& state, uint64_t nowMs, const DeviceModel& device, LinkEvent::Cause cause);
  // The device's LGO for `state` at `atMs`, and the port's answer.
  void AnswerLgo(uint8_t& state, uint8_t asked, uint64_t atMs, const LinkPowerSettings& settings,
                 const DeviceModel& device);

  uint8_t seen_ = 0xFF;              // the state last returned
  uint64_t since_ = 0;               // when the link last changed state or carried a packet
  std::optional<uint64_t> exitDue_;  // a started exit: when the device completes it
  LinkEvent::Cause exitCause_ = LinkEvent::Cause::None;
  uint8_t refused_ = 0;              // bit n: the port rejected LGO_Un since the link last moved
  std::optional<LinkEvent::Cause> deviceExit_;
  LmpRecorder lmps_;
};

// Whether a time-out value makes the port initiate its state.
constexpr bool Initiates(uint8_t timeout) { return timeout != 0 && timeout != 0xFF; }

}  // namespace rigsim
