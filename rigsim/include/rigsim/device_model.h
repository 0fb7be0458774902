// The base of every simulated device: what a port sees of whatever is plugged
// into it. A model answers setup packets on its default control pipe and
// transfers on its other endpoints; hubs also expose their downstream ports.
//
// Threading: the controller calls a model only while holding its own lock, so
// a model needs no lock of its own, must not block, and must not call back
// into the controller except through what it is handed in a call.
#pragma once

#include <rigsim/link_power.h>
#include <rigsim/usb.h>

#include <platform/export.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace rigsim {

// A device notification packet a device sends on its own (USB 3.2, 8.5.6),
// `delayMs` after the request that made it due.
struct DeviceNotificationPacket {
  uint32_t delayMs = 0;
  uint32_t word0 = 0;  // sub-type and notification type
  uint32_t word1 = 0;
};

// USB 2.0 9.1.1 device states, as far as a simulated device tracks them.
enum class DeviceState : uint8_t { Detached, Powered, Default, Address, Configured };

// A field of its sublink speed attribute that a faulty SuperSpeedPlus device
// misstates in its Sublink Speed notifications (USB 3.2 8.5.6.7): the lane
// speed in Mb/s (LSE 2), link protocol 0 (SuperSpeed), or two lanes on one.
enum class SublinkNoticeFault : uint8_t { None, LseMbps, LpSuperSpeed, TwoLanes };

class KX_EXPORT DeviceModel {
 public:
  DeviceModel(std::string name, UsbSpeed speed);
  virtual ~DeviceModel();
  DeviceModel(const DeviceModel&) = delete;
  DeviceModel& operator=(const DeviceModel&) = delete;

  const std::string& Name() const { return name_; }
  // The fastest speed the device runs at; the port may connect it slower.
  UsbSpeed Speed() const { return speed_; }
  DeviceState State() const { return state_; }
  uint8_t Address() const { return address_; }
  // The speed of the current connection (set when it attaches).
  UsbSpeed LinkSpeed() const { return linkSpeed_; }
  // The speed the device connects at on a USB 2 port: a SuperSpeed device's
  // USB 2 side runs at high speed unless its model says otherwise.
  virtual UsbSpeed Usb2Speed() const;

  // Bus events, called by the port the device hangs on.
  virtual void OnAttach(UsbSpeed linkSpeed);  // plugged in and powered: Powered state, all settings lost
  virtual void OnDetach();                    // unplugged or unpowered
  virtual void OnBusReset();                  // Default state, address 0
  // A warm reset (BH reset) of the device's link; a hot reset for a device
  // that does not tell the two apart.
  virtual void OnWarmReset() { OnBusReset(); }
  virtual void OnAddress(uint8_t address);    // the controller's Address Device (or SET_ADDRESS)
  // The port moved the link to another state (PORTSC.PLS value: U0-U3, ...).
  virtual void OnLinkStateChanged(uint8_t linkState);

  // A request on the default control pipe. For a device-to-host request the
  // model writes its answer into `data` (wLength bytes) and returns the count;
  // for host-to-device `data` holds what the host sent.
  virtual DeviceReply Control(const SetupPacket& setup, std::span<uint8_t> data) = 0;

  // A transfer on another endpoint (address with bit 7 for IN). The base stalls.
  virtual DeviceReply Transfer(uint8_t endpointAddress, std::span<uint8_t> data);
  // A transfer on one stream (from 1) of an endpoint with streams. The base
  // treats it as a transfer on the endpoint.
  virtual DeviceReply TransferStream(uint8_t endpointAddress, uint16_t stream, std::span<uint8_t> data);

  // The device's own wake button was pressed. True when it signals a resume
  // on its link, which it does only from U3 (USB 3.2 9.2.5.2); the base never wakes.
  virtual bool RemoteWake();
  // A device notification the device sends now (the first word of its
  // packet: sub-type, type, interface), once its link is back in U0. The
  // base has none.
  virtual std::optional<uint32_t> TakeDeviceNotification();

  // Hubs: the wake button of the device on a downstream port (1-based). A
  // device that signals brings that port's link from U3 back to U0 with its
  // link-state change set (USB 3.2 10.16.2.10); true then. The base has no ports.
  virtual bool RemoteWakeDownstream(uint8_t port);

  // Hubs: carries the wakes signalled below it: a downstream port in U3
  // whose device asks to wake goes back to U0, and the hub asks in turn
  // when it carries the wake up its own suspended link. True when a port
  // below woke. The base has no ports.
  virtual bool GatherWakes();
  // A device that signals resume on its own link (a hub carrying a wake from
  // below, or waking on a change of its ports) says so once here; the port
  // above it then leaves U3. The base never asks.
  virtual bool TakeWakeRequest();
  // When a wake asked for here or below may first be taken (platform clock,
  // ms): a USB 2 device waits out the idle bus before it signals resume.
  // None when no wake is waiting for its time.
  virtual std::optional<uint64_t> WakeDueAtMs() const;

  // Hubs: the device on a downstream port (1-based), or null.
  virtual DeviceModel* Downstream(uint8_t port);

  // A device that detaches and attaches again on its own (new firmware
  // running) says so once here; the controller then reconnects its port
  // after the request that caused it. The base never asks.
  virtual bool TakeReattachRequest();
  // Whether a device that asked to re-attach comes back at all (a faulty test
  // device may drop off the bus for good). Asked after TakeReattachRequest,
  // whose device may also have changed its Speed() for the return: a device
  // that now runs at SuperSpeed comes back on the USB 3 half of its
  // connector, one at a USB 2 speed on the USB 2 half. The base comes back.
  virtual bool ReturnsAfterReattach() const;

  // A device notification a request made due (a Latency Tolerance Message
  // after LTM_ENABLE), taken once each; the controller sends it on the bus
  // after its delay. The base sends none.
  virtual std::optional<DeviceNotificationPacket> TakeScheduledNotification();
  // A device that NAKed an IN transfer and has data for it now (an answer it
  // queued while handling a request, or after its link woke) says so once
  // here; the controller then offers the transfers it keeps for the device
  // again. The base never asks.
  virtual bool TakeTransferReadyRequest();
  // A device whose answer to a waiting IN transfer becomes ready at a later
  // time (logical ms of the platform clock) says when; the controller then
  // offers the kept transfers again at that time. The base has none.
  virtual std::optional<uint64_t> TransferReadyAtMs() const;
  // Whether the SuperSpeed IN endpoint has something to send now: a device
  // that ended a burst with EOB sends ERDY once it has. The base always has.
  virtual bool HasInData(uint8_t endpointAddress);
  // Whether the endpoint answers by a mode the host set (NAK or no
  // handshake until the mode changes) rather than by flow control: such an
  // endpoint never says it is ready, so the controller's tries of it at each
  // service interval, and its error count, are what shows. The base has none.
  virtual bool AnswersByRespondMode(uint8_t endpointAddress);
  // The transfer type (2 bulk, 3 interrupt, 1 isochronous) the device runs
  // the endpoint as now; none when the device does not say (the base).
  virtual std::optional<uint8_t> EndpointTransferType(uint8_t endpointAddress);
  // The host opened a pipe to one of the device's endpoints as this transfer
  // type (1 isochronous, 2 bulk, 3 interrupt), or closed it. A device whose
  // answers depend on how its endpoint runs learns it here, as a real one
  // knows it from the configuration it runs. The base ignores both.
  virtual void OnEndpointOpened(uint8_t endpointAddress, uint8_t transferType);
  virtual void OnEndpointClosed(uint8_t endpointAddress);

  // Hubs: the device on a downstream port drops off and comes back (it keeps
  // its power), as a device re-attaching on its own does. The base has no ports.
  virtual void ReconnectDownstream(uint8_t port);

  // The device end of a SuperSpeed link starting U1 (1) or U2 (2) itself:
  // whether it sends LGO_Un now (a hub's upstream port). The base never does.
  virtual bool InitiatesLowPowerLink(uint8_t state) const;
  // Whether the device stays in U0 when the port rejects its LGO. The base does.
  virtual bool HonoursLinkRejection() const;
  // A device that leaves U1/U2 on its own link by itself (a hub, for a
  // change or a wake below it) says so once here, with why; the port above
  // asks when it settles the link. A hub settles its own ports' links first.
  // The base never asks.
  virtual std::optional<LinkEvent::Cause> TakeLinkExitRequest();
  // The receive sublink speed attribute (USB 3.2, 9.6.2.5) the device states
  // in its Sublink Speed notification on a SuperSpeedPlus link at
  // `linkSpeed`, lanes aside. The base, a device that makes its descriptors
  // itself, states the speed the link runs at; a described device what its
  // BOS declares (nothing when it declares none).
  virtual std::optional<uint32_t> ReceiveSublinkAttribute(UsbSpeed linkSpeed) const;
  // What an analyzer on the link above the device sees (any thread).
  LinkRecord& UpstreamLink() const { return *upstreamLink_; }

  // Bench knobs of any device, set before it is plugged in.
  // How long after its port is powered the device shows its connection.
  uint32_t ConnectDelayMs() const { return connectDelayMs_; }
  void SetConnectDelayMs(uint32_t ms) { connectDelayMs_ = ms; }
  // A USB 2 device's handshake to an LPM token (the bench's "lpm": 1 ACK,
  // 2 NYET, 3 STALL, 4 no answer; the PORTPMSC.L1S values they give). Unset:
  // the model's own answer (LpmAnswer) decides.
  void SetLpmAnswer(std::optional<uint8_t> answer) { lpmAnswer_ = answer; }
  virtual std::optional<uint8_t> LpmAnswer() const { return lpmAnswer_; }
  // A SuperSpeed device whose link comes up in SS.Inactive on each connect,
  // so that only a warm reset brings it to U0.
  bool LinkComesUpInactive() const { return linkInactive_; }
  void SetLinkComesUpInactive(bool inactive) { linkInactive_ = inactive; }
  // A SuperSpeedPlus device whose transmit sublink speed notification
  // reports another lane speed mantissa than its receive one.
  bool SublinkSpeedDisagrees() const { return sublinkDisagrees_; }
  void SetSublinkSpeedDisagrees(bool disagrees) { sublinkDisagrees_ = disagrees; }
  // A SuperSpeedPlus device whose sublink speed notifications misstate a
  // field of its attribute (both notifications).
  SublinkNoticeFault SublinkNoticeFaultOf() const { return sublinkNoticeFault_; }
  void SetSublinkNoticeFault(SublinkNoticeFault fault) { sublinkNoticeFault_ = fault; }
  // A device whose link never goes to U2, whatever enables or forces it.
  bool NeverEntersU2() const { return neverU2_; }
  void SetNeverEntersU2(bool never) { neverU2_ = never; }
  // A device that keeps its link in U1/U2 when a packet comes for it (it is
  // answered all the same); only the port's U0 request wakes the link.
  bool StaysInLowPowerOnTraffic() const { return staysAsleep_; }
  void SetStaysInLowPowerOnTraffic(bool stays) { staysAsleep_ = stays; }
  // A device that does not take its port's request to enter U3: the link
  // stays in U0 (a device may refuse U1/U2, never U3).
  bool RefusesU3() const { return refusesU3_; }
  void SetRefusesU3(bool refuses) { refusesU3_ = refuses; }
  // How long a host-initiated exit from U1/U2 (a packet for the device, or
  // software asking its port for U0) takes to reach U0. 0, a sound device:
  // within the exit latency, at once here; more: the port's link state keeps
  // showing U1/U2 that long.
  uint32_t LateU0Ms() const { return lateU0Ms_; }
  void SetLateU0Ms(uint32_t ms) { lateU0Ms_ = ms; }
  // How long a resume from U3 the host asks for takes to reach U0 (0: at once).
  uint32_t LateU3ExitMs() const { return lateU3ExitMs_; }
  void SetLateU3ExitMs(uint32_t ms) { lateU3ExitMs_ = ms; }
  // A device below a hub that never answers a deferred packet with ERDY
  // the host never sends the deferred request again, so it
  // goes unanswered.
  bool IgnoresDeferredPackets() const { return ignoresDeferred_; }
  void SetIgnoresDeferredPackets(bool ignores) { ignoresDeferred_ = ignores; }

  // Whether the device takes its port's request to enter U1 (1) or U2 (2):
  // when it is enabled to, or the port forces acceptance (Force Link PM Accept).
  bool AcceptsLowPowerLink(uint8_t state, bool forced) const;

  // A device that does not come back from its Nth bus reset (counted from
  // when the model was made, 0: never): it answers nothing until the reset
  // after that one. A device model that answers requests honours Silent().
  void SetSilentAfterReset(uint32_t n) { silentAfterReset_ = n; }
  // A SuperSpeed device that, the first `n` times its USB 2 side is reset
  // while its SuperSpeed link looks for it again (Rx.Detect), does not try
  // SuperSpeed: it comes back at its USB 2 speed (0: never).
  void SetStaysOnUsb2AfterReset(uint32_t n) { usb2Stays_ = n; }
  // The same for the `n`-th such reset only (0: never), so a test's later
  // pass can fail where its first one went well.
  void SetStaysOnUsb2AtReturn(uint32_t n) { usb2StaysAt_ = n; }
  // Asked by the SuperSpeed port when the device could return to it: true
  // (and counted) when it stays on its USB 2 side this time.
  bool StaysOnUsb2();
  // A high-speed device that from its `n`-th bus reset on (0: never) no
  // longer answers the reset's chirp: its link runs at full speed.
  void SetFullSpeedFromReset(uint32_t n) { fullSpeedFromReset_ = n; }
  bool Silent() const { return silent_; }
  uint32_t BusResets() const { return busResets_; }

 protected:
  void SetState(DeviceState state) { state_ = state; }
  // A device that switches its speed itself (the next connection's).
  void SetSpeed(UsbSpeed speed) { speed_ = speed; }
  // The device's own U1/U2 enable (SET_FEATURE(U1_ENABLE/U2_ENABLE)); the base has none.
  virtual bool LowPowerLinkEnabled(uint8_t state) const;

 private:
  std::string name_;
  UsbSpeed speed_;
  UsbSpeed linkSpeed_;
  DeviceState state_ = DeviceState::Detached;
  uint8_t address_ = 0;
  uint32_t connectDelayMs_ = 0;
  std::optional<uint8_t> lpmAnswer_;
  bool linkInactive_ = false;
  bool sublinkDisagrees_ = false;
  SublinkNoticeFault sublinkNoticeFault_ = SublinkNoticeFault::None;
  bool neverU2_ = false;
  bool staysAsleep_ = false;
  bool refusesU3_ = false;
  uint32_t lateU0Ms_ = 0;
  uint32_t lateU3ExitMs_ = 0;
  std::unique_ptr<LinkRecord> upstreamLink_ = std::make_unique<LinkRecord>();
  bool ignoresDeferred_ = false;
  uint32_t silentAfterReset_ = 0;
  uint32_t usb2Stays_ = 0;
  uint32_t usb2StaysAt_ = 0;
  uint32_t fullSpeedFromReset_ = 0;
  uint32_t usb2Returns_ = 0;  // chances to return to SuperSpeed so far
  uint32_t busResets_ = 0;
  bool silent_ = false;
};

}  // namespace rigsim
