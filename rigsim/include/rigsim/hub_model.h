// A hub: a chapter-9 device (its descriptors come from the bench file) that
// also answers the hub class (USB 2.0 chapter 11, USB 3.2 chapter 10) and
// passes requests on to the devices on its downstream ports.
//
// The kind follows the hub's speed and device descriptor: a SuperSpeed (or
// faster) hub serves the 0x2A hub descriptor and the SuperSpeed port status
// format; a high-speed hub the 0x29 descriptor, the USB 2 format and its
// transaction translators (one, or one per port when bDeviceProtocol is 2);
// a full-speed hub the same without translators.
//
// Ports start unpowered; SET_FEATURE(PORT_POWER) connects the device plugged
// there (after the device's connect delay, on the platform clock), PORT_RESET
// enables it, and only an enabled port that is not suspended passes requests
// down (Downstream()). Every change a hub reports sets its change bit and its
// bit in the status-change endpoint's bitmap, which NAKs while nothing has
// changed. A SuperSpeedPlus hub's extended port status carries the sublink
// speed IDs of the device's own BOS SuperSpeedPlus capability.
//
// Bench file ("model": "hub"):
//   "hub": { "ports": 4, "characteristics": "0x0009", "powerOnToGood": 50,
//            "current": 100, "l1Answer": "0x00", "deviceRemovable": "0x0014",
//            "downstream": { "1": "device name", "3": "another" },
//            "hdrDecLat": 0, "hubDelay": 100, "descriptor": "0C 2A 04 ...",
//            "companionPorts": { "3": 2 },
//            "physical": { "compound": false, "powerSwitching": true, "typeA": true,
//                          "typeC": false, "labelled": true } }
// l1Answer, when given, is what every SET_AND_TEST(PORT_L1) answers (0x00
// success, 0x10 NYET, 0x11 timeout, 0x30 stall); without it the answer
// follows the downstream device's LPM capability. deviceRemovable is the hub
// descriptor's DeviceRemovable field: bit n set for a device on port n that
// cannot be removed (bit 0 reserved); all ports removable by default.
// hdrDecLat and hubDelay are the SuperSpeed hub descriptor's bHubHdrDecLat
// and wHubDelay (ns). "descriptor" replaces the whole SuperSpeed hub
// descriptor by the bytes given (checked like other descriptors unless marked
// "malformed"); the model keeps its own port count. companionPorts: the port
// of the USB 2 half that each connector's USB 2 wires reach, where it is not
// the same number (a connector missing from a smaller USB 2 half has none).
// physical: what a person sees of the physical hub, which the hub's
// descriptors may contradict: part of a compound device, port power
// switching, Type-A and Type-C downstream ports, labelled ports.
//
// Faults of a USB 2 hub's ports, each a named knob of the "hub" entry (also
// of a copy's), true to break the rule:
//   "resetKeepsSuspend"          a reset of a suspended port leaves PORT_SUSPEND set
//   "resumeSetsEnableChange"     the end of a host-initiated resume also sets C_PORT_ENABLE
//   "powerOffKeepsSuspend"       a suspended port powered off still shows PORT_SUSPEND
//   "disableSetsEnableChange"    ClearPortFeature(PORT_ENABLE) sets C_PORT_ENABLE
//   "powerOnWithoutConnectChange" powering an occupied port connects it without C_PORT_CONNECTION
//   "resetSetsEnableChange"      a reset of an enabled, active port also sets C_PORT_ENABLE
//   "suspendNotShown"            a port suspended by request does not show PORT_SUSPEND
//   "wakeSetsEnableChange"       a remote wake from below a port of an awake hub also sets C_PORT_ENABLE
//   "detachKeepsSuspend"         a device pulled from a suspended port of an awake hub leaves PORT_SUSPEND
//   "detachKeepsEnable"          a device pulled from an enabled (active) port leaves PORT_ENABLE
//   "connectSetsEnableChange"    a device plugged into a port of an awake hub also sets C_PORT_ENABLE
//   "wakesWithoutRemoteWakeup"   a suspended hub wakes on a change though its remote wakeup is off
//   "noWakeOnConnectChange"      a suspended hub does not wake on a connect or disconnect while it sleeps
//   "wakeNamesHub"               after a resume from suspend the change bitmap names the hub (bit 0) once
// and of an Enhanced SuperSpeed hub's (wakeNotCarried and ignoresPendingChange
// also break a USB 2 hub's global suspend):
//   "wakeReportsChange"          a port resumed by a wake from below sets C_PORT_LINK_STATE
//   "wakeNotResumed"             a port whose device signals a wake stays in U3
//   "wakeNotCarried"             a wake from below is not carried up the hub's suspended link
//   "wakeDisturbsOtherPorts"     a wake from below sets C_PORT_LINK_STATE on the other connected ports
//   "detachKeepsLinkState"       a port whose device is pulled keeps showing its link state
//   "powerOffShowsDisabled"      a port powered off shows SS.Disabled instead of Rx.Detect
//   "hotPlugSetsLinkStateChange" a device plugged in also sets C_PORT_LINK_STATE
//   "ignoresPendingChange"       a suspended hub wakes only on new changes, not on one pending at suspend
//   "warmResetKeepsWakeMask"     a warm reset of the hub leaves its ports' PORT_REMOTE_WAKE_MASK standing
//   "powerOnSetsLinkStateChange" powering a port on also sets C_PORT_LINK_STATE
// and of an Enhanced SuperSpeed hub's upstream port:
//   "noU1Entry"                  never sends LGO_U1
//   "noExitForDownstream"        stays in U1/U2 through a change or a wake below (until the host's next packet)
//   "ignoresLinkRejection"       enters U1/U2 though its link partner rejected the LGO
//   "statusDataWhenIdle"         its status change endpoint answers a zero bitmap instead of NRDY
// and of an Enhanced SuperSpeed hub's power and link configuration:
//   "powerOffSwitchesNeighbour"  ClearPortFeature(PORT_POWER) also switches off the next port (port 1 after the last)
//   "connectedWithoutPower"      a port powered off with a device on it still shows PORT_CONNECTION
//   "noLocalPowerChange"         a loss or return of the local power sets no C_HUB_LOCAL_POWER
//   "noLocalPowerChangeOnReturn" the loss sets C_HUB_LOCAL_POWER, the power's return does not
//   "localPowerChangeNotCleared" ClearHubFeature(C_HUB_LOCAL_POWER) is acknowledged and leaves the bit set
//   "warmResetKeepsLocalPowerChange" a warm reset of the hub leaves C_HUB_LOCAL_POWER standing
//   "localPowerChangeAtAttach"   an attach or reset of the hub sets C_HUB_LOCAL_POWER, nothing having changed
//   "localPowerGoodOnClear"      ClearHubFeature(C_HUB_LOCAL_POWER) also shows the local power good while it is lost
//   "leavesBusWithoutLocalPower" a hub that can run on bus power leaves the bus when its local power goes
//   "powersPortsWithoutLocalPower" SetPortFeature(PORT_POWER) powers a port without local power
//   "configErrorNotReported"     a port facing another downstream port stays in Rx.Detect, no C_PORT_CONFIG_ERROR
//   "warmResetKeepsConfigError"  a warm reset of the hub leaves C_PORT_CONFIG_ERROR standing
//   "configErrorNotCleared"      ClearPortFeature(C_PORT_CONFIG_ERROR) is acknowledged and leaves the bit set
//   "powerOffKeepsConfigError"   a port powered off keeps C_PORT_CONFIG_ERROR (every other change bit goes)
//   "configErrorShowsConnection" a port in DSPORT.Error shows PORT_CONNECTION
//   "portResetClearsConfigError" a hot or warm reset of a port in DSPORT.Error clears C_PORT_CONFIG_ERROR
//   "noWarmResetOnInactive"      a hot reset of a port in SS.Inactive is carried out as a hot reset
//   "resetsWhenPoweredOff"       a powered-off port takes a hot or warm reset (enabled, in U0, its change bits set)
// and of its over-current reporting (by the protection mode of wHubCharacteristics bits 4:3):
//   "overCurrentNoPortChange"    per port: an over-current sets no C_PORT_OVER_CURRENT (the bitmap names the port once)
//   "overCurrentKeepsPower"      per port: the port with an over-current stays powered
//   "overCurrentNoHubChange"     global: an over-current sets no C_HUB_OVER_CURRENT (the bitmap names the hub once)
//   "overCurrentPortBits"        global: the port with the over-current shows its port bits as well
//   "overCurrentStuck"           the over-current bits stay after the condition is removed
// and of its Enhanced SuperSpeed links and their extended port status:
//   "ignoresUpstreamSpeed"       the downstream links run at the hub's best speed, not its upstream link's
//   "gen2PortsTrainAtGen1"       a downstream link of a Gen 2 device trains at Gen 1 (5 Gb/s) though both ends run Gen 2
//   "extForeignIds"              the extended status gives sublink speed IDs its capability does not carry
//   "extTwoLanes"                the extended status gives lane count 1 on a one-lane link
//   "extReservedBits"            the extended status sets reserved bits 31:16
//   "portStatusEightBytes"       GetPortStatus(PORT_STATUS) with wLength 8 is answered with 4 bytes
//   "extStatusStalls"            GetPortStatus(EXT_PORT_STATUS) is stalled
//   "staysInU0"                  a port asked for U3 stays in U0
//   "emptyStatusAfterU3"         a port asked for U3 answers GetPortStatus(PORT_STATUS) with no data until
//                                it is reset or powered off
// and of any hub's port resets (see "resetMs" below):
//   "portResetNeverEnds"         a port reset on a connected port never completes: PORT_RESET stays set
//
// "resetMs": how long a port reset on a connected port lasts (0: it is over
// at once). A real hub drives the reset for 10 to 20 ms on a USB 2 port and
// may take 100 ms or more for a warm reset of an Enhanced SuperSpeed link;
// meanwhile the port reads PORT_RESET 1 and PORT_ENABLE 0, and what its
// speed bits say is not yet the device's. The reset's effects (the device
// reset, the port enabled, C_PORT_RESET) come when it ends, seen at the
// hub's next request.
//
// Local power (USB 3.2 10.14, 10.16.2.4): a hub whose configuration is
// self-powered has a local power source (present until the bench's "external
// power off"); a bus-powered-only hub reports its local power as lost from
// the start. Without its local power a hub that can run on bus power stays
// configured, reports bus power in its device status, sets C_HUB_LOCAL_POWER
// (bit 0 of the change bitmap), powers off its ports and stalls
// SetPortFeature(PORT_POWER) until the power is back, which sets
// C_HUB_LOCAL_POWER again; a self-powered-only hub leaves the bus (the bench
// unplugs it, and plugs it in again with the power).
//
// An A-A cable from a powered downstream port to another downstream port
// (USB 3.2 10.3.1.6): the link cannot be configured, the port shows
// SS.Inactive, C_PORT_CONFIG_ERROR, power and no connection. A hot reset of
// the port is carried out as a warm reset, which the port's record counts,
// and leaves the link in Rx.Detect. C_PORT_CONFIG_ERROR stays over port
// resets; ClearPortFeature, a reset of the hub and the port's power-off clear
// it; the error comes back when the cable is plugged again.
//
// The upstream link (USB 3.2 10.4.2.1, 10.6.2): with U1_ENABLE (U2_ENABLE)
// set and no connected downstream link in a shallower state than U1 (U2),
// the hub sends LGO_U1 (LGO_U2) once its link has been idle (LinkPower); a
// connect, disconnect or over-current of a port, or a device below that
// wakes from U1/U2 (its wake button, or such an exit of a hub below),
// brings a link in U1/U2 back to U0 by the hub's own doing.
//
// A hot or warm reset of the hub, a power-on of a port and a power cycle of
// the hub set the ports' remote wake masks to zero.
//
// Remote wake (USB 3.2 10.16.2.10, 10.4): a port whose device signals a wake
// from U3 goes to U0 with no change bit. A hub whose own link is in U3 and
// whose function remote wake is enabled carries that wake up its link, and
// wakes it by itself (with a Function Wake notification once its link is
// back in U0) on a connect, disconnect or over-current of a port whose
// PORT_REMOTE_WAKE_MASK bit allows it, a change pending when it was
// suspended included.
//
// Global suspend of a USB 2 hub (USB 2.0 11.9, 11.4.4): the hub sleeps while
// its upstream link does (a root port in U3, or an upstream hub's port
// suspended). Asleep it passes nothing down and its status-change endpoint
// NAKs; its ports keep their state, and a connect or disconnect still sets
// their bits. With DEVICE_REMOTE_WAKEUP set, a connect or disconnect (one
// pending when it fell asleep included) or a wake from a device below a
// suspended port makes it signal resume upstream; a port of a USB 2 hub
// suspended by the host resumes with C_PORT_SUSPEND when the device below
// carries a wake up.
#pragma once

#include <rigsim/descriptor_device.h>
#include <rigsim/link_power.h>

#include <platform/export.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace rigsim {

struct HubPortFaults {
  bool resetKeepsSuspend = false;
  bool resumeSetsEnableChange = false;
  bool powerOffKeepsSuspend = false;
  bool disableSetsEnableChange = false;
  bool powerOnWithoutConnectChange = false;
  bool resetSetsEnableChange = false;
  bool suspendNotShown = false;
  bool wakeReportsChange = false;
  bool wakeNotResumed = false;
  bool wakeNotCarried = false;
  bool wakeDisturbsOtherPorts = false;
  bool detachKeepsLinkState = false;
  bool powerOffShowsDisabled = false;
  bool hotPlugSetsLinkStateChange = false;
  bool ignoresPendingChange = false;
  bool wakeSetsEnableChange = false;
  bool detachKeepsSuspend = false;
  bool detachKeepsEnable = false;
  bool connectSetsEnableChange = false;
  bool wakesWithoutRemoteWakeup = false;
  bool noWakeOnConnectChange = false;
  bool wakeNamesHub = false;
  bool warmResetKeepsWakeMask = false;
  bool powerOnSetsLinkStateChange = false;
  bool noU1Entry = false;
  bool noExitForDownstream = false;
  bool ignoresLinkRejection = false;
  bool statusDataWhenIdle = false;
  bool powerOffSwitchesNeighbour = false;
  bool connectedWithoutPower = false;
  bool noLocalPowerChange = false;
  bool leavesBusWithoutLocalPower = false;
  bool powersPortsWithoutLocalPower = false;
  bool configErrorNotReported = false;
  bool warmResetKeepsConfigError = false;
  bool noWarmResetOnInactive = false;
  bool resetsWhenPoweredOff = false;
  bool overCurrentNoPortChange = false;
  bool overCurrentKeepsPower = false;
  bool overCurrentNoHubChange = false;
  bool overCurrentPortBits = false;
  bool overCurrentStuck = false;
  bool ignoresUpstreamSpeed = false;
  bool extForeignIds = false;
  bool gen2PortsTrainAtGen1 = false;
  bool extTwoLanes = false;
  bool extReservedBits = false;
  bool portStatusEightBytes = false;
  bool extStatusStalls = false;
  bool staysInU0 = false;
  bool emptyStatusAfterU3 = false;
  bool noLocalPowerChangeOnReturn = false;
  bool localPowerChangeNotCleared = false;
  bool warmResetKeepsLocalPowerChange = false;
  bool configErrorNotCleared = false;
  bool powerOffKeepsConfigError = false;
  bool configErrorShowsConnection = false;
  bool portResetNeverEnds = false;
  bool localPowerChangeAtAttach = false;
  bool localPowerGoodOnClear = false;
  bool portResetClearsConfigError = false;
};

struct PhysicalHub {
  bool compound = false;
  bool powerSwitching = true;
  bool typeA = true;
  bool typeC = false;
  bool labelled = true;
};

struct HubSpec {
  static constexpr uint8_t kMaxPorts = 15;  // a route-string tier holds port numbers 1-15
  uint8_t ports = 4;
  uint16_t characteristics = 0x0009;  // per-port power switching and over-current protection
  uint8_t powerOnToGood = 50;         // in 2 ms units
  uint8_t current = 100;              // bHubContrCurrent
  std::optional<uint8_t> l1Answer;
  uint16_t deviceRemovable = 0;  // the hub descriptor's DeviceRemovable bits
  std::map<uint8_t, std::string> downstream;  // port -> device name (resolved by the bench)
  HubPortFaults faults;
  uint8_t hdrDecLat = 0;                      // bHubHdrDecLat
  uint16_t hubDelay = 100;                    // wHubDelay, ns
  std::vector<uint8_t> descriptor;            // the SuperSpeed hub descriptor as given (empty: built)
  std::map<uint8_t, uint8_t> companionPorts;  // connector -> port of the USB 2 half (0: none)
  // How long a port reset on a connected port lasts, in ms (0: over at once).
  uint32_t resetMs = 0;
  // A faulty hub: SET_FEATURE(PORT_U1_TIMEOUT) to this port stalls (0: none).
  uint8_t u1TimeoutStallPort = 0;
  // A hub built into the controller's package (integrated), not onto its
  // board (embedded): what the bench's operator answers when asked.
  bool integrated = false;
  PhysicalHub physical;

  // The port of the USB 2 half that connector `port` reaches (0: none).
  uint8_t CompanionPort(uint8_t port) const {
    const auto found = companionPorts.find(port);
    return found == companionPorts.end() ? port : found->second;
  }
};

namespace hub {
// Class requests.
constexpr uint8_t kClearTTBuffer = 8;
constexpr uint8_t kResetTT = 9;
constexpr uint8_t kGetTTState = 10;
constexpr uint8_t kStopTT = 11;
constexpr uint8_t kSetHubDepth = 12;  // to the hub (recipient device)
constexpr uint8_t kSetAndTest = 12;   // to a port (recipient other)
constexpr uint8_t kGetPortErrorCount = 13;
// Hub descriptor types.
constexpr uint8_t kUsb2HubDescriptor = 0x29;
constexpr uint8_t kSuperSpeedHubDescriptor = 0x2A;
// Port feature selectors.
constexpr uint16_t kPortConnection = 0;
constexpr uint16_t kPortEnable = 1;
constexpr uint16_t kPortSuspend = 2;
constexpr uint16_t kPortOverCurrent = 3;
constexpr uint16_t kPortReset = 4;
constexpr uint16_t kPortLinkState = 5;
constexpr uint16_t kPortPower = 8;
constexpr uint16_t kPortLowSpeed = 9;
constexpr uint16_t kPortL1 = 10;
constexpr uint16_t kCPortConnection = 16;
constexpr uint16_t kCPortEnable = 17;
constexpr uint16_t kCPortSuspend = 18;
constexpr uint16_t kCPortOverCurrent = 19;
constexpr uint16_t kCPortReset = 20;
constexpr uint16_t kPortTest = 21;
constexpr uint16_t kPortIndicator = 22;
constexpr uint16_t kPortU1Timeout = 23;
constexpr uint16_t kPortU2Timeout = 24;
constexpr uint16_t kCPortLinkState = 25;
constexpr uint16_t kCPortConfigError = 26;
constexpr uint16_t kPortRemoteWakeMask = 27;
constexpr uint16_t kBhPortReset = 28;
constexpr uint16_t kCBhPortReset = 29;
constexpr uint16_t kForceLinkPmAccept = 30;
constexpr uint16_t kCPortL1 = 23;  // USB 2 hubs: the L1 change (same number as PORT_U1_TIMEOUT)
// Hub feature selectors.
constexpr uint16_t kCHubLocalPower = 0;
constexpr uint16_t kCHubOverCurrent = 1;
// SET_AND_TEST answers.
constexpr uint8_t kL1Success = 0x00;
constexpr uint8_t kL1Nyet = 0x10;
constexpr uint8_t kL1Timeout = 0x11;
constexpr uint8_t kL1Stall = 0x30;
}  // namespace hub

class KX_EXPORT HubModel : public DescriptorDevice {
 public:
  HubModel(std::string name, UsbSpeed speed, DescriptorSet descriptors, HubSpec hub,
           std::vector<FaultRule> faults = {});

  const HubSpec& Spec() const { return spec_; }
  bool SuperSpeedHub() const { return IsSuperSpeedFamily(Speed()); }
  bool HasTransactionTranslators() const;
  bool MultiTT() const;

  // Plugs a device into a downstream port (1-based), or pulls it (null).
  // Any thread; false when the port does not exist.
  bool Plug(uint8_t port, std::shared_ptr<DeviceModel> device);
  // What is plugged into a downstream port, powered or not (null: nothing).
  std::shared_ptr<DeviceModel> PluggedDevice(uint8_t port) const;
  // The bench's over-current on a port, reported by the hub's protection
  // mode (wHubCharacteristics bits 4:3): per port, the port loses power and
  // reports it; global, every port loses power and the hub reports it; none,
  // nothing is reported. The condition lasts until RemoveOverCurrent.
  bool RaiseOverCurrent(uint8_t port);
  // The bench's over-current removed: the indicators clear, their change
  // bits tell so.
  bool RemoveOverCurrent(uint8_t port);

  // What a test reads back (any thread).
  uint16_t PortStatus(uint8_t port) const;
  uint16_t PortChange(uint8_t port) const;
  uint8_t HubDepth() const;
  uint32_t TTClears(uint8_t port) const;  // CLEAR_TT_BUFFER requests taken by a TT
  bool TTStopped(uint8_t port) const;
  // Packets for the device on a port that met its link in U1/U2 and waited
  // for it to wake (deferred packets, USB 3.2 10.8.2.1).
  uint32_t DeferredPackets(uint8_t port) const;

  void OnAttach(UsbSpeed linkSpeed) override;
  void OnDetach() override;
  void OnBusReset() override;
  void OnWarmReset() override;
  DeviceReply Control(const SetupPacket& setup, std::span<uint8_t> data) override;
  DeviceReply Transfer(uint8_t endpointAddress, std::span<uint8_t> data) override;
  DeviceModel* Downstream(uint8_t port) override;
  bool RemoteWakeDownstream(uint8_t port) override;
  void ReconnectDownstream(uint8_t port) override;
  void OnLinkStateChanged(uint8_t linkState) override;
  bool GatherWakes() override;
  bool TakeWakeRequest() override;
  std::optional<uint64_t> WakeDueAtMs() const override;
  bool InitiatesLowPowerLink(uint8_t state) const override;
  bool HonoursLinkRejection() const override;
  std::optional<LinkEvent::Cause> TakeLinkExitRequest() override;
  uint8_t RemoteWakeMask(uint8_t port) const;

  // The power modes its configuration declares (bmAttributes bit 6, bMaxPower).
  bool HasLocalPowerSource() const { return selfPowered_; }
  bool CanRunOnBusPower() const { return maxPower_ != 0; }
  // The bench's external power source off or on: whether the hub leaves the
  // bus (off) or comes back to it (on) by this; nothing changes for a hub
  // without a local power source.
  bool SetExternalPower(bool on);
  bool HasLocalPower() const;
  // An A-A cable from downstream port `port` to another downstream port, or
  // none; false when the port does not exist.
  bool SetAaCable(uint8_t port, bool attached);
  bool AaCable(uint8_t port) const;
  // Warm resets the port has sent down its link (the analyzer's record).
  uint32_t WarmResetsSent(uint8_t port) const;

 protected:
  DeviceReply Standard(const SetupPacket& setup, std::span<uint8_t> data) override;

 private:
  struct Port {
    std::shared_ptr<DeviceModel> device;
    bool powered = false;
    bool connected = false;
    bool enabled = false;
    bool suspended = false;  // USB 2 suspend
    bool inL1 = false;
    bool l1RemoteWake = false;  // the last L1 request enabled the device's remote wake
    bool overCurrent = false;
    bool namedOnce = false;  // the next bitmap names the port without a change bit
    bool resetting = false;
    bool testing = false;
    uint8_t indicator = 0;
    uint8_t linkState = 5;  // SuperSpeed PLS: Rx.Detect while unpowered
    uint8_t u1Timeout = 0;
    uint8_t u2Timeout = 0;
    uint8_t remoteWakeMask = 0;
    bool keepWakeMaskOnPowerOn = false;  // warmResetKeepsWakeMask: the next power-on keeps the mask
    bool forceLinkPmAccept = false;
    bool inactive = false;                // SuperSpeed link in SS.Inactive until a warm reset
    bool aaCable = false;                 // facing another downstream port: no link can be configured
    bool statusEmpty = false;             // emptyStatusAfterU3: GetPortStatus answers with no data
    uint32_t warmResetsSent = 0;
    std::optional<uint64_t> connectAt;  // powered device not connected yet: when it will be (logical ms)
    std::optional<uint64_t> resetEndsAt;  // a port reset under way: when it ends (logical ms; none: never)
    bool resetWarm = false;               // ... and whether it is a warm one
    bool poweringOn = false;             // the coming connect is that of a power-on
    bool suspendedUnpowered = false;     // powerOffKeepsSuspend: the suspend it shows without power
    uint16_t change = 0;
    uint32_t ttClears = 0;
    bool ttStopped = false;
    LinkPower linkPower;
    uint32_t deferredPackets = 0;
  };

  DeviceReply HubClass(const SetupPacket& setup, std::span<uint8_t> data);
  DeviceReply HubDescriptor(const SetupPacket& setup, std::span<uint8_t> data) const;
  DeviceReply HubFeature(const SetupPacket& setup, bool set);
  DeviceReply PortGetStatus(const SetupPacket& setup, std::span<uint8_t> data);
  DeviceReply PortFeature(Port& port, uint16_t feature, uint8_t selector, bool set);
  DeviceReply PortSetFeature(Port& port, uint16_t feature, uint8_t selector);
  DeviceReply PortClearFeature(Port& port, uint16_t feature);
  DeviceReply SetAndTest(const SetupPacket& setup, std::span<uint8_t> data);
  DeviceReply TTRequest(const SetupPacket& setup, std::span<uint8_t> data);
  Port* FindPort(uint16_t number);
  const Port* FindPort(uint16_t number) const;
  uint16_t StatusWord(const Port& port) const;
  uint32_t ExtendedStatus(const Port& port) const;
  UsbSpeed DownstreamSpeed(const Port& port) const;
  void PowerOn(Port& port);
  void PowerOff(Port& port);
  void Connect(Port& port);
  void ShowConnection(Port& port);
  void SettleConnections();
  void SettleLinkPower(Port& port, uint64_t nowMs);
  bool PassTraffic(Port& port);  // false when the link cannot carry it
  void Reset(Port& port, bool warm);
  // The end of a port reset: the device reset, the port enabled, the change bits.
  void CompleteReset(Port& port, bool warm);
  void SettleReset(Port& port, uint64_t nowMs);
  void SetLinkState(Port& port, uint8_t state);
  void DropAllPorts(bool keepWakeMasks = false, bool keepConfigErrors = false);
  // A powered port facing another downstream port: DSPORT.Error.
  void ShowConfigError(Port& port);
  // Whether the hub's own link is suspended with its function remote wake armed.
  bool MayWakeUpstream() const;
  // A change on a port whose remote wake mask allows it wakes a suspended
  // hub; `pending`: the changes that stood when the link was suspended.
  void WakeOnChanges(bool pending = false);
  // A USB 2 hub whose upstream link is suspended.
  bool Usb2Asleep() const;
  // A USB 2 hub's own resume, signalled once the bus has been idle 5 ms.
  void RequestUsb2Wake();
  // A port whose device signalled a wake from U3 goes back to U0.
  void ResumeFromBelow(Port& port);
  // The hub leaves U1/U2 on its own link for what happened below it.
  void AskUpstreamExit(LinkEvent::Cause cause);

  HubSpec spec_;
  uint8_t statusEndpoint_;
  mutable std::mutex mutex_;  // ports and hub state: the controller's calls and a test's knobs
  std::vector<Port> ports_;
  uint16_t hubChange_ = 0;
  bool hubOverCurrent_ = false;
  uint8_t depth_ = 0;
  bool wakeRequested_ = false;  // the hub signals resume on its own link
  bool namesHubOnce_ = false;   // wakeNamesHub: the next bitmap also names the hub
  uint64_t asleepSinceMs_ = 0;  // USB 2: when the upstream link was suspended
  uint64_t wakeAtMs_ = 0;       // USB 2: when the requested resume may be signalled
  std::optional<LinkEvent::Cause> exitRequest_;  // the hub leaves U1/U2 on its link
  bool selfPowered_ = false;  // the configuration's self-powered bit
  uint8_t maxPower_ = 0;      // its bMaxPower
  bool localPower_ = false;   // the local power source is there
  bool localPowerShownGood_ = false;  // localPowerGoodOnClear: the loss no longer shown
};

}  // namespace rigsim
