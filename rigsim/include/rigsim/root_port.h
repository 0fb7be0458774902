// One root port of the simulated xHCI controller: the PORTSC / PORTPMSC /
// PORTLI / PORTHLPMC register set with its state machine (power, connect,
// reset and warm reset, link state, change bits), and the device plugged in.
//
// Not thread-safe: the controller calls it under its own lock.
#pragma once

#include <rigsim/bus_trace.h>
#include <rigsim/device_model.h>
#include <rigsim/link_power.h>
#include <rigsim/usb.h>

#include <platform/export.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rigsim {

enum class PortProtocol : uint8_t { Usb2, Usb3 };

// A root port on the bench: the controller's index and the port (from 1).
struct PortLocation {
  uint32_t controller = 0;
  uint8_t port = 0;
  bool operator==(const PortLocation&) const = default;
};

struct PortConfig {
  PortProtocol protocol = PortProtocol::Usb2;
  UsbSpeed maxSpeed = UsbSpeed::High;  // the fastest connection the port makes
  bool nonRemovable = false;           // PORTSC.DR: the device is built in (e.g. an embedded hub)
  bool integratedHub = false;          // USB 2: the built-in device is a hub integrated with the controller
  // In primitive mode: how long after the controller starts a connection
  // found at its reset is reported (logical ms), as a link takes to train.
  uint32_t detectMs = 5;
};

// What a paired port needs its partner for; the bench carries it across.
enum class PairEvent : uint8_t {
  FellBack,   // USB 3 port: the link went to SS.Disabled, the device moves to its USB 2 side
  Usb2Reset,  // USB 2 port: a reset of a visiting device, which may take it back to SuperSpeed
  Unplugged,  // USB 3 port: the device went away while it was on its USB 2 side
};

// A condition the bench raises on a port at a set time.
enum class PortCondition : uint8_t { OverCurrent, ConfigError };

// PORTSC bits (xHCI 1.2, 5.4.8).
namespace portsc {
constexpr uint32_t kCcs = 1u << 0;
constexpr uint32_t kPed = 1u << 1;
constexpr uint32_t kOca = 1u << 3;
constexpr uint32_t kPr = 1u << 4;
constexpr uint32_t kPlsShift = 5;
constexpr uint32_t kPlsMask = 0xFu << kPlsShift;
constexpr uint32_t kPp = 1u << 9;
constexpr uint32_t kSpeedShift = 10;
constexpr uint32_t kSpeedMask = 0xFu << kSpeedShift;
constexpr uint32_t kPicShift = 14;
constexpr uint32_t kPicMask = 3u << kPicShift;
constexpr uint32_t kLws = 1u << 16;
constexpr uint32_t kCsc = 1u << 17;
constexpr uint32_t kPec = 1u << 18;
constexpr uint32_t kWrc = 1u << 19;
constexpr uint32_t kOcc = 1u << 20;
constexpr uint32_t kPrc = 1u << 21;
constexpr uint32_t kPlc = 1u << 22;
constexpr uint32_t kCec = 1u << 23;
constexpr uint32_t kChangeMask = 0x7Fu << 17;  // bits 17-23, write 1 to clear
constexpr uint32_t kCas = 1u << 24;
constexpr uint32_t kWakeMask = 7u << 25;       // WCE, WDE, WOE
constexpr uint32_t kDr = 1u << 30;
constexpr uint32_t kWpr = 1u << 31;
}  // namespace portsc

// Port link states (PORTSC.PLS).
namespace link_state {
constexpr uint8_t kU0 = 0;
constexpr uint8_t kU1 = 1;
constexpr uint8_t kU2 = 2;
constexpr uint8_t kU3 = 3;
constexpr uint8_t kDisabled = 4;
constexpr uint8_t kRxDetect = 5;
constexpr uint8_t kInactive = 6;
constexpr uint8_t kPolling = 7;
constexpr uint8_t kCompliance = 10;  // USB 3 ports: Compliance Mode, left only by a warm reset
constexpr uint8_t kTestMode = 11;  // USB 2 ports with a port test control set
constexpr uint8_t kResume = 15;
}  // namespace link_state

// PORTPMSC of a USB 2 port (xHCI 1.2, 5.4.9.1).
namespace portpmsc {
constexpr uint32_t kL1StatusMask = 7u;
constexpr uint32_t kRemoteWakeEnable = 1u << 3;
constexpr uint32_t kBeslShift = 4;
constexpr uint32_t kBeslMask = 0xFu << kBeslShift;
constexpr uint32_t kL1DeviceSlotShift = 8;
constexpr uint32_t kL1DeviceSlotMask = 0xFFu << kL1DeviceSlotShift;
constexpr uint32_t kTestControlShift = 28;
constexpr uint32_t kTestControlMask = 0xFu << kTestControlShift;
}  // namespace portpmsc

// PORTPMSC of a USB 3 port (xHCI 1.2, 5.4.9.2).
namespace portpmsc3 {
constexpr uint32_t kU1TimeoutMask = 0xFFu;
constexpr uint32_t kFla = 1u << 16;
}  // namespace portpmsc3

// How a port keeps PORTPMSC: the controller's version and its faults.
struct PortpmscRules {
  bool version096 = false;            // a 0.96 controller: bits 27:16 of a USB 2 port are reserved (else 27:17)
  bool usb2ReservedWritable = false;  // a USB 2 port keeps what software writes to its reserved bits
  bool flaKeptOnConnect = false;      // a USB 3 port leaves FLA set when a device connects
  bool flaKeptByPortReset = false;    // a USB 3 port leaves FLA set when PR is written 1
  bool u1TimeoutKeptByPortReset = false;  // a USB 3 port leaves U1 Timeout as written when PR is written 1
  bool usb2KeptByReset = false;       // an HCRST leaves a USB 2 port's PORTPMSC as it was
  bool u2TimeoutKeptByReset = false;  // an HCRST leaves a USB 3 port's U2 Timeout as it was
  bool clearedByLightReset = false;   // an LHCRST clears PORTPMSC
  bool l1StatusWritable = false;      // a USB 2 port takes software's writes of L1S
  bool l1WithoutStatus = false;       // an accepted L1 request leaves L1S 0 (the link still goes to L1)
  bool lwsReadsOne = false;           // LWS reads 1 after a write of 1
  bool usb3KeptByReset = false;       // an HCRST leaves a USB 3 port's PORTPMSC as it was
};

// PORTPMSC.L1S values: the answer to the last software L1 request.
namespace l1_status {
constexpr uint32_t kInvalid = 0;
constexpr uint32_t kSuccess = 1;
constexpr uint32_t kTimeoutOrError = 4;  // the device ignored the LPM token
}  // namespace l1_status

// Faults of a controller's root ports (the profile's knobs), each making one
// port check fail.
struct PortFaults {
  bool usb2EnabledAtPlug = false;         // a USB 2 port enables itself when a device is plugged in (no reset)
  bool prcKept = false;                   // writing 1 to PRC leaves it set (the next reset clears it as it starts)
  bool cscFirstClearIgnored = false;      // the first write of 1 to CSC after a connection leaves it set
  bool detachLeavesPolling = false;       // an unplugged device leaves the link in Polling, not RxDetect
  bool usb3EmptyPowerOnDisabled = false;  // powering an empty USB 3 port on leaves its link Disabled
  bool pedWriteKept = false;              // a write of 1 to PED disables the port, which still reads PED 1
  bool usb3DisableSilent = false;         // a USB 3 port disabled by software loses its connection without CSC
  bool rxDetectIgnoredWhenDisabled = false;  // an RxDetect link-state write to SS.Disabled is ignored
  bool u3TakenWhenDisabled = false;       // a U3 link-state write on a disabled USB 2 port is taken
  bool wprReadsOne = false;               // WPR reads 1 while the warm reset runs
  bool wrcNotSet = false;                 // a warm reset completes without WRC
  bool ppDroppedByWarmReset = false;      // PP reads 0 from 300 ms after a warm reset (until software writes PORTSC)
  bool ppDroppedByHotReset = false;       // PP reads 0 after a USB 3 port's hot reset (until software writes PORTSC)
  bool prcClearedByZero = false;          // a write of 0 to PRC clears it
  bool wrcClearedByZero = false;          // a write of 0 to WRC clears it
  bool wrcKept = false;                   // a write of 1 to WRC leaves it set
  bool usb3PowerOnNotEnabled = false;     // a USB 3 port powered on with its device connects without PED (Polling)
  bool rxLaneCountWritable = false;       // PORTLI keeps the Rx Lane Count software writes
  bool txLaneCountWritable = false;       // PORTLI keeps the Tx Lane Count software writes
};

// How a port keeps PORTSC's indicator, wake and read-only fields over
// writes and resets (HCCPARAMS1.PIND and the profile's knobs).
// What a faulty controller's HCRST leaves of a port (a good one: nothing).
struct HcrstRules {
  bool ocaKept = false;       // OCA stays set over the reset
  bool noBusReset = false;    // an enabled USB 3 link gets no hot reset on the bus
  bool idleUsb3InU3 = false;  // an empty USB 3 port shows U3 after the reset
  bool usb3PortpmscNotDefault = false;  // a USB 3 port's PORTPMSC shows a U2 time-out after the reset
  bool usb3SetsFla = false;             // a USB 3 port's PORTPMSC shows FLA 1 after the reset
  // From xHCI 1.1 a change of a USB 3 port's FLA sends the device a Set Link
  // Function LMP carrying it (unless the controller is faulty).
  bool flaChangeSendsLmp = false;
};

struct PortscRules {
  bool pind = false;                    // the port has indicators, which software drives through PIC
  bool ocaWritable = false;             // OCA takes software's writes
  bool portSpeedWritable = false;       // Port Speed takes software's writes
  bool picWritableWithoutPind = false;  // PIC takes software's writes with PIND 0
  bool picShownUnpowered = false;       // PIC reads as written while PP is 0
  bool picClearedByHotReset = false;    // a hot reset clears PIC
  bool picClearedByWarmReset = false;   // a warm reset clears PIC
  bool wceClearedByWarmReset = false;   // a warm reset clears WCE
  bool ccsClearedByHotReset = false;    // CCS reads 0 for a while after a hot reset
  bool wrcSetByHcrst = false;           // an HCRST shows WRC on a USB 3 port (it warm-resets it)
  bool occKeptByHcrst = false;          // an HCRST leaves OCC set
  bool cecKeptByHcrst = false;          // an HCRST leaves CEC set
  bool lgoAcceptedWhileTimerRuns = false;  // a device's LGO is accepted (LAU) at any non-zero time-out
  bool lgoRejectedAtTimeoutFF = false;     // a device's LGO is rejected (LXU) at a time-out of 0xFF too
  // Faulty resets by PORTSC bit: what an HCRST leaves set (PED, Port Speed,
  // PIC, change and wake bits), what a hot or a warm reset clears (PIC, the
  // wake enables; CCS: it reads 0 for a while).
  bool resumeTakenOutsideU3 = false;          // a USB 2 port takes PLS 15 (with LWS) from U0
  bool rxDetectTakenOutsideDisabled = false;  // a USB 3 port takes PLS 5 (with LWS) from U0
  bool usb3HotResetNeverCompletes = false;    // PR written on a USB 3 port stays set
  bool usb3HotResetSilent = false;            // a USB 3 port's hot reset ends (PRC) without an event
  uint32_t hcrstPollingShownMs = 0;           // for this long after an HCRST the link reads Polling
  uint32_t hcrstSetBits = 0;
  uint32_t hotResetClearedBits = 0;
  uint32_t warmResetClearedBits = 0;
};

// How a port reports its link state changes: U3 entry, resume and remote
// wake, and a USB 2 port's hardware LPM (the profile's fields and knobs).
struct LinkStateRules {
  bool usb2ResumeShowsU3 = false;       // a USB 2 Resume write leaves PLS at U3 (a 0.96 controller)
  bool u3EntryEventWithoutU3e = false;  // U3 entry sets PLC with U3E 0
  bool u3EntryNoEvent = false;          // U3E 1: PLC set, no event
  bool u3EntryNoPlc = false;            // U3E 1: the event, PLC left 0
  bool u3WithoutLws = false;            // a U3 written without LWS is taken
  bool resumeEventWithoutPlc = false;   // a resume to U0: the event, PLC left 0
  bool plcKept = false;                 // a write of 1 leaves PLC set
  bool plcClearedByZero = false;        // a write of 0 clears PLC
  bool wakeSkipsResume = false;         // a remote wake ends in U0, not Resume
  bool wakeWithoutPlc = false;          // a remote wake leaves PLC 0
  bool hleNotKept = false;              // PORTPMSC.HLE reads 0
  bool noHardwareL1 = false;            // hardware LPM never sends the LPM token
  bool resumeNoEvent = false;           // a resume to U0: PLC set, no event
  bool u3EntryPlcKept = false;          // the PLC of a U3 entry does not clear
  bool resumeEventPortMirrored = false;  // a resume's event names another port
  bool resumeStateKept = false;          // a U0 written in Resume is ignored
  bool usb2SuspendIgnored = false;       // a USB 2 port does not take U3
};

// PORTPMSC.HLE and PORTHLPMC of a USB 2 port (xHCI 1.2, 5.4.9.1, 5.4.11.1).
namespace hardware_lpm {
constexpr uint32_t kHle = 1u << 16;
constexpr uint32_t kPorthlpmcMask = 0x3FFFu;  // HIRDM 1:0, L1 Timeout 9:2, BESLD 13:10
constexpr uint32_t kL1TimeoutShift = 2;
constexpr uint32_t kL1TimeoutMask = 0xFFu << kL1TimeoutShift;
}  // namespace hardware_lpm

class KX_EXPORT RootPort {
 public:
  RootPort(uint8_t number, PortConfig config, uint32_t resetMs);
  void SetFaults(const PortFaults& faults) { faults_ = faults; }

  uint8_t Number() const { return number_; }
  // The controller's bus trace: resets, suspend and resume signalling on this port.
  void SetTrace(BusTrace* trace);
  const PortConfig& Config() const { return config_; }
  bool IsUsb3() const { return config_.protocol == PortProtocol::Usb3; }

  // Register views. Reads first settle a reset whose time is up.
  uint32_t Portsc(uint64_t nowMs);
  uint32_t Portpmsc() const { return portpmsc_; }
  uint32_t Portli() const;
  // PORTLI is read-only; a faulty port keeps a lane count written.
  void WritePortli(uint32_t value);
  uint32_t Porthlpmc() const { return porthlpmc_; }
  void WritePortsc(uint32_t value, uint64_t nowMs);
  // `nowMs` starts the L1 inactivity timer when HLE is written 1.
  void WritePortpmsc(uint32_t value, uint64_t nowMs = 0);
  void SetPortpmscRules(const PortpmscRules& rules) { pmscRules_ = rules; }
  void SetLinkStateRules(const LinkStateRules& rules) { linkRules_ = rules; }
  void SetPortscRules(const PortscRules& rules) { portscRules_ = rules; }
  void SetHcrstRules(const HcrstRules& rules) { hcrstRules_ = rules; }
  // Whether entering U3 is reported (CONFIG.U3E where U3C counts); unset, it is not.
  void SetU3EntryCheck(std::function<bool()> check) { u3EntryCheck_ = std::move(check); }
  // Change bits that went to 1 without a Port Status Change Event, and an
  // event owed without a change bit (faulty ports); the controller takes them
  // when it reports the port's changes.
  uint32_t TakeSilentChanges() { return std::exchange(silentChanges_, 0u); }
  bool TakeOwedEvent() { return std::exchange(eventOwed_, false); }
  // The next event names the mirrored port (a faulty port's resume).
  bool TakeMirroredEvent() { return std::exchange(eventMirrored_, false); }
  // Who answers an LPM token: the controller says whether the L1 Device Slot
  // of PORTPMSC names the device on this port. Unset, the plugged device does.
  void SetL1DeviceSlotCheck(std::function<bool(uint8_t slotId)> check) { l1SlotCheck_ = std::move(check); }
  void WritePorthlpmc(uint32_t value) { porthlpmc_ = value & hardware_lpm::kPorthlpmcMask; }

  // Driver port functions. A device powered up at `nowMs` shows its
  // connection after its connect delay.
  void Reset(bool warm, uint64_t nowMs);  // warm on a USB 2 port is a plain reset
  void PowerOn(uint64_t nowMs = 0);
  void PowerOff();

  // The controller was reset: every connection is detected afresh (a device
  // still waiting out its connect delay keeps waiting).
  void ControllerReset(uint64_t nowMs = 0);
  // The controller's light reset leaves the ports as they are (PORTPMSC too).
  void LightReset();

  // Physical actions. Attach fails (with the reason) when something is
  // plugged in already or the device cannot connect to this kind of port.
  std::optional<std::string> Attach(std::shared_ptr<DeviceModel> device, uint64_t nowMs = 0);
  std::shared_ptr<DeviceModel> Detach();
  // The plugged device dropped off the bus and came back (it stays powered).
  void Reconnect();
  // The port's power switch reports over-current: OCA and OCC are set. The
  // condition lasts until software switches the port's power off.
  void OverCurrent();
  // A USB 3 port's link could not agree its configuration with the partner: CEC.
  void ConfigError();
  // The condition comes at `atMs` (the port takes it when it settles then).
  void RaiseLater(PortCondition condition, uint64_t atMs);
  // The plugged device's wake button: a device that signals a resume takes
  // its link from U3 to Resume with PLC set; software then drives it to U0
  // (xHCI 1.2, 4.15.2.3). A USB 2 link in L1 whose request enabled remote
  // wake returns to U0 at once. True when the device signalled.
  bool RemoteWake();
  // The device (a hub) carries a wake from below, or wakes on a change of
  // its own ports: a link in U3 goes to Resume as for the device's own wake.
  // True when a link here or below woke.
  bool CarryWakeFromBelow();

  // Port pairing (ControllerConfig::usb2Pairs): a USB 3 port with a USB 2
  // partner sends its device there when its link is disabled.
  void SetUsb2Partnered(bool partnered) { partnered_ = partnered; }
  // The port notes what its partner
  // must do; the controller hands it on once its lock is released.
  std::vector<PairEvent> TakePairEvents();
  // USB 3 port: the device on its USB 2 side comes back at SuperSpeed when
  // the link is out of SS.Disabled; false (nothing changes) otherwise.
  bool ReturnFromUsb2();
  bool DeviceOnUsb2Side() const { return away_; }
  // USB 2 port: the device of the paired USB 3 port connects here (false when
  // the port is taken or unpowered), or leaves again.
  bool ReceiveVisitor(std::shared_ptr<DeviceModel> device);
  void ReleaseVisitor();
  bool HasVisitor() const { return visitor_; }

  // Completes a reset whose time is up, and lets an idle USB 3 link enter
  // U1/U2 as PORTPMSC allows; true when a reset or connection changed.
  bool Settle(uint64_t nowMs);
  // A packet for the device (or a hub below) leaves through this port: a
  // link in U1/U2 comes back to U0.
  void Traffic(uint64_t nowMs);
  // Brings the link's U-state up to `nowMs`: entries due, the device's own
  // exits and LGOs (and those of the links below a hub).
  void SettleLinks(uint64_t nowMs) { SettleLinkPower(nowMs); }
  // When the next timed change is due (logical ms), if any.
  std::optional<uint64_t> NextDeadline() const;

  // The device that answers on this port: plugged in, powered and connected.
  DeviceModel* ConnectedDevice() const;
  std::shared_ptr<DeviceModel> PluggedDevice() const { return device_; }
  bool Enabled() const { return ped_; }
  // Changes with every attach, detach, power cycle and controller reset, so
  // that a slot addressed before can tell its device went away.
  uint32_t Generation() const { return generation_; }
  uint32_t ChangeBits() const { return changes_; }
  bool Powered() const { return pp_; }

 private:
  UsbSpeed LinkSpeedFor(UsbSpeed device) const;
  // A powered port detects the plugged device (powering it up when asked;
  // a device with a connect delay then shows up later, in Settle).
  void Connect(bool powerUp, uint64_t nowMs);
  void ShowConnection();
  void DisableUsb3Link();  // software wrote 1 to PED: SS.Disabled, the connection lost
  void Disconnect();   // the device went away (unplug or power loss)
  void WriteLinkState(uint8_t pls, uint64_t nowMs);
  bool RequestL1();  // USB 2: the LPM token to the device; true when it accepted
  // USB 3 port with a partner: the link is disabled, the device leaves for its USB 2 side.
  void FallBackToUsb2();
  bool Paired() const { return IsUsb3() && partnered_; }
  void CompleteReset();
  // What a faulty HCRST leaves set (PortscRules::hcrstSetBits).
  void ShowFaultyHcrst();
  void SettleLinkPower(uint64_t nowMs);
  // USB 2 hardware LPM: an idle link whose L1 timeout ran out sends the LPM token.
  void SettleHardwareLpm(uint64_t nowMs);
  uint64_t L1TimeoutUs() const;
  // The link went to U3 (or left it) at software's write: PLC and its event as U3E and the knobs say.
  void ReportU3Entry();
  void ReportResumeCompleted();
  // The device signalled resume on a suspended link.
  void ShowRemoteWake();

  uint8_t number_;
  PortConfig config_;
  uint32_t resetMs_;
  PortFaults faults_;
  bool plugging_ = false;  // a device is being plugged in (not powered up with the port)
  bool cscClearMissed_ = false;  // faulty port: the next write of 1 to CSC while connected is lost
  std::shared_ptr<DeviceModel> device_;

  bool pp_ = true;
  bool ccs_ = false;
  bool ped_ = false;
  bool oca_ = false;
  bool pr_ = false;
  bool wpr_ = false;
  // Faulty port: PP reads 0 from this time (a while after a reset) until software writes PORTSC.
  std::optional<uint64_t> ppHiddenFrom_;
  static constexpr uint64_t kPpDropDelayMs = 300;
  // Faulty port: CCS reads 0 until this time (a while after a hot reset).
  std::optional<uint64_t> ccsHiddenUntil_;
  std::optional<uint64_t> overCurrentAt_, configErrorAt_;  // conditions still to come
  std::optional<uint32_t> staleSpeed_;
  std::optional<uint64_t> pollingShownUntil_;  // faulty HCRST: the link reads Polling until then  // faulty HCRST: the Port Speed an empty port goes on showing
  static constexpr uint64_t kCcsHiddenMs = 50;
  uint8_t pls_ = link_state::kRxDetect;
  uint32_t speedId_ = 0;
  uint32_t pic_ = 0;
  uint32_t wake_ = 0;
  uint32_t changes_ = 0;
  uint64_t resetDeadline_ = 0;
  std::optional<uint64_t> connectAt_;  // powered device not connected yet: when it will be
  bool inactive_ = false;              // the link sits in SS.Inactive until a warm reset
  uint32_t portpmsc_ = 0;
  PortpmscRules pmscRules_;
  bool lwsWritten_ = false;  // with lwsReadsOne: the last PORTSC write set LWS
  std::function<bool(uint8_t slotId)> l1SlotCheck_;
  uint32_t porthlpmc_ = 0;
  std::optional<uint32_t> rxLanesWritten_, txLanesWritten_;  // faulty PORTLI: counts as written
  LinkStateRules linkRules_;
  PortscRules portscRules_;
  HcrstRules hcrstRules_;
  std::function<bool()> u3EntryCheck_;
  uint32_t silentChanges_ = 0;
  bool eventOwed_ = false;
  bool plcOfU3Entry_ = false;  // PLC was last set by entering U3
  bool eventMirrored_ = false;
  std::optional<uint64_t> l1IdleFrom_;  // HLE 1: when the link went idle in U0 (one token per idle period)
  uint32_t generation_ = 0;
  LinkPower linkPower_;
  bool partnered_ = false;
  bool away_ = false;     // USB 3 port: the device is connected on its USB 2 side
  bool visitor_ = false;  // USB 2 port: the device is the paired USB 3 port's
  std::vector<PairEvent> pairEvents_;
  BusTrace* trace_ = nullptr;
  void TraceSetLinkFunction(bool forceLinkPmAccept);
  void TraceSignal(TraceKind kind);
};

}  // namespace rigsim
