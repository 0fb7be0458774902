// A plain chapter-9 device: answers the standard requests from its descriptor
// set and stalls everything else. A fault profile can make chosen requests
// stall, be accepted where they should stall, never answer, answer short or
// end in an error.
#pragma once

#include <rigsim/descriptor_set.h>
#include <rigsim/device_model.h>

#include <platform/export.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace rigsim {

// One fault of a profile: the requests it matches (every field given must be
// equal) and what the device does instead of answering normally.
struct FaultRule {
  enum class Action : uint8_t {
    Stall,      // STALL handshake
    Accept,     // acknowledged without acting on it; an IN request gets wLength zero bytes
    NoAnswer,   // never answers: the request runs into its time-out
    NoHandshake,  // no handshake at all: a transaction error, which the controller tries again as its
                  // error count allows (each try counts against `times`)
    ShortData,  // answers normally but with at most `length` bytes
    Error,      // ends with `statusByte` and no data
  };
  std::optional<uint8_t> bmRequestType;
  std::optional<uint8_t> bRequest;
  std::optional<uint16_t> wValue;
  std::optional<uint16_t> wIndex;
  std::optional<uint16_t> wLength;
  Action action = Action::Stall;
  uint32_t length = 0;
  uint8_t statusByte = 0;
  std::optional<uint32_t> times;  // fires this often after each power-up, then the request is answered normally
  uint32_t skip = 0;              // the first this many matching requests after each power-up are answered normally

  bool Matches(const SetupPacket& setup) const;
};

// How a device behaves around suspend and its wake button; the defaults are
// a sound device's.
struct WakeKnobs {
  bool noFunctionWake = false;    // resumes its link but sends no Function Wake notification
  bool wakeWhenDisabled = false;  // a suspended function wakes the link though its remote wake is off
  // A suspended function whose remote wake is off signals resume on its
  // link (the link leaves U3) without a Function Wake notification.
  bool resumeWhenDisabled = false;
  // The first this many resumes of its link from U3 after each power-up
  // leave it answering nothing on its default pipe until the next bus reset.
  uint32_t silentAfterResume = 0;
  // A USB 2 device that is armed and declares remote wakeup, yet never
  // signals resume when its wake button is pressed.
  bool neverSignals = false;
  // How a USB 2 device answers an LPM token (an L1 request), in the codes of
  // the L1 status a root port reports: 1 accepted, 0 stayed in L0, 2 NYET,
  // 3 STALL, 4 no answer. Unset: as its BOS says (1 with the LPM bit of its
  // USB 2.0 Extension, else 4). `l1AcceptsFrom`: an LPM-capable device that
  // accepts BESL (or HIRD) values from this one up and answers NYET below.
  std::optional<uint8_t> l1Answer;
  std::optional<uint8_t> l1AcceptsFrom;
};

// Knobs of the device-level features (link power, latency tolerance, link
// delay measurement): a good device leaves them all at their defaults.
struct FeatureKnobs {
  // A device that declares LTM but never sends a Latency Tolerance Message.
  bool silentLtm = false;
  // U1_ENABLE and U2_ENABLE taken in the Addressed state (USB 3.2, 9.4.9
  // allows them only when configured).
  bool linkPowerFeaturesWhenAddressed = false;
  // How long after SET_FEATURE(LTM_ENABLE) the first message goes out
  // (USB 3.2, C.4.2: within 10 ms).
  uint32_t ltmDelayMs = 1;
  // A device that goes on sending Latency Tolerance Messages for a while
  // after CLEAR_FEATURE(LTM_ENABLE), which must stop them (USB 3.2, C.4.2).
  bool ltmAfterDisable = false;
  // A device that refuses (STALL) SET_SEL data outside what USB 3.2 allows
  // (9.4.12, 9.6.2.2): a U1 device exit latency above 10 us, a U2 one above
  // 2047 us, or a system exit latency below its device exit latency.
  bool refusesSelOutOfRange = false;
};

// The values a device took from SET_SEL and SET_ISOCH_DELAY, the last of
// each since it was made. Unlike its settings they outlive resets, so a
// bench can tell what a test sent.
struct ValueRecord {
  std::optional<std::array<uint8_t, 6>> sel;  // U1SEL, U1PEL, U2SEL (2 bytes), U2PEL (2 bytes)
  std::optional<uint16_t> isochDelayNs;
};

// Whether SET_SEL data lies within what USB 3.2 allows (see
// FeatureKnobs::refusesSelOutOfRange).
KX_EXPORT bool SelValuesInRange(std::span<const uint8_t, 6> sel);

// A device whose descriptors change while it runs (firmware that rewrites its
// sets, a flaky memory): each descriptor is answered from `later` once the
// device has answered it `afterReads` times since power-up, counted per
// descriptor type and index.
struct ChangingAnswers {
  uint32_t afterReads = 1;
  DescriptorSet later;
};

class KX_EXPORT DescriptorDevice : public DeviceModel {
 public:
  DescriptorDevice(std::string name, UsbSpeed speed, DescriptorSet descriptors,
                   std::vector<FaultRule> faults = {});

  const DescriptorSet& Descriptors() const { return descriptors_; }
  uint8_t Configuration() const { return configuration_; }
  // The alternate setting an interface has selected (0 when none was).
  uint8_t AlternateSetting(uint8_t interface) const {
    const auto it = alternates_.find(interface);
    return it == alternates_.end() ? 0 : it->second;
  }
  bool RemoteWakeEnabled() const { return remoteWake_; }
  bool U1Enabled() const { return u1Enabled_; }
  bool U2Enabled() const { return u2Enabled_; }
  bool LtmEnabled() const { return ltmEnabled_; }
  bool LdmEnabled() const { return ldmEnabled_; }
  // What the BOS set declares: LTM in the SuperSpeed USB capability, and a
  // Precision Time Measurement capability (which brings LDM_ENABLE).
  bool DeclaresLtm() const;
  bool DeclaresPtm() const;
  // Whether the first OTG descriptor of its configuration declares HNP.
  bool DeclaresHnp() const;
  const FeatureKnobs& Knobs() const { return knobs_; }
  void SetFeatureKnobs(const FeatureKnobs& knobs) { knobs_ = knobs; }
  void SetChangingAnswers(std::optional<ChangingAnswers> changing) { changing_ = std::move(changing); }
  uint16_t IsochDelay() const { return isochDelay_; }
  const std::array<uint8_t, 6>& ExitLatencies() const { return sel_; }
  const ValueRecord& ValuesTaken() const { return valuesTaken_; }
  bool EndpointHalted(uint8_t endpointAddress) const { return halted_.count(endpointAddress) != 0; }

  void OnAttach(UsbSpeed linkSpeed) override;
  void OnBusReset() override;
  void OnLinkStateChanged(uint8_t linkState) override;
  DeviceReply Control(const SetupPacket& setup, std::span<uint8_t> data) override;
  std::optional<DeviceNotificationPacket> TakeScheduledNotification() override;
  // A SuperSpeed device's USB 2 side: the best USB 2 speed its SuperSpeed USB
  // device capability declares (high speed when it declares none).
  UsbSpeed Usb2Speed() const override;
  // What the BOS's SuperSpeedPlus capability declares for the link.
  std::optional<uint32_t> ReceiveSublinkAttribute(UsbSpeed linkSpeed) const override;
  // What a SuperSpeed device reports in bcdUSB while it runs at a USB 2
  // speed (USB 3.2, 9.6.1: 0x0210; another value is a faulty profile).
  void SetUsb2BcdUsb(uint16_t bcd) { usb2BcdUsb_ = bcd; }

  // Remote wake (USB 3.2 9.2.5.2): with its link in U3, a function in
  // function suspend with remote wake enabled resumes the link and, once the
  // link is in U0, sends a Function Wake notification naming its interface.
  // On a USB 2 link the device-level remote wake feature decides.
  bool RemoteWake() override;
  std::optional<uint32_t> TakeDeviceNotification() override;
  void SetWakeKnobs(const WakeKnobs& knobs) { wakeKnobs_ = knobs; }
  const WakeKnobs& WakeKnobsOf() const { return wakeKnobs_; }
  // The wake button with the link in L1 (U2 on a USB 2 link): true when the
  // device signals resume. Whether it may (remote wake enabled in the L1
  // request) is the port's to know.
  bool SignalsL1Resume() const;
  // The function suspend options an interface was last given (bit 0 suspend,
  // bit 1 remote wake enabled); 0 when none were.
  uint8_t FunctionSuspendOptions(uint8_t interface) const;

 protected:
  // The chapter-9 answer without faults; subclasses extend it for class requests.
  virtual DeviceReply Standard(const SetupPacket& setup, std::span<uint8_t> data);
  bool LowPowerLinkEnabled(uint8_t state) const override;
  // The state the port above last gave the device's own link.
  uint8_t OwnLinkState() const { return linkState_; }
  // A function of the device is suspended with its remote wake enabled.
  bool FunctionWakeArmed() const { return WakingInterface().has_value(); }
  // Halts an endpoint as the device's own doing (a class rule it enforces);
  // CLEAR_FEATURE(ENDPOINT_HALT) or a reset clears it again.
  void HaltEndpoint(uint8_t endpointAddress) { halted_.insert(endpointAddress); }
  // Moves an interface to another of its alternate settings as the device's
  // own doing (a class rule it enforces, such as an audio function falling
  // back to a setting without bandwidth).
  void SelectAlternate(uint8_t interface, uint8_t alternate);

 private:
  void ResetSettings();
  std::optional<DeviceReply> ApplyFault(const SetupPacket& setup, std::span<uint8_t> data);
  DeviceReply GetDescriptor(const SetupPacket& setup, std::span<uint8_t> data);
  // The set a GET_DESCRIPTOR of this type and index is answered from; counts the read.
  const DescriptorSet& AnsweringSet(uint8_t type, uint8_t index);
  DeviceReply GetStatus(const SetupPacket& setup, std::span<uint8_t> data) const;
  DeviceReply SetOrClearFeature(const SetupPacket& setup, bool set);
  DeviceReply SetOrClearDeviceFeature(uint16_t selector, bool set);
  DeviceReply SetConfiguration(uint8_t value);
  DeviceReply SetInterface(uint16_t interface, uint16_t alternate);
  const Bytes* ConfigurationByValue(uint8_t value) const;
  const Bytes* CurrentConfiguration() const;
  // GET_DESCRIPTOR to an interface: its HID (0x21) and report (0x22) descriptors.
  DeviceReply InterfaceClassDescriptor(const SetupPacket& setup, std::span<uint8_t> data) const;
  bool InterfaceExists(uint8_t number) const;
  bool EndpointExists(uint8_t address) const;  // in the current configuration and alternate settings
  bool SupportsRemoteWake() const;
  bool SelfPowered() const;
  // The interface whose function would wake the host now, if any.
  std::optional<uint8_t> WakingInterface() const;
  bool AnyFunctionSuspended() const;

  DescriptorSet descriptors_;
  std::vector<FaultRule> faults_;
  std::vector<uint32_t> faultFired_;
  std::vector<uint32_t> faultSkipped_;
  std::optional<ChangingAnswers> changing_;
  std::map<uint16_t, uint32_t> descriptorReads_;  // by type << 8 | index, since power-up

  uint8_t configuration_ = 0;
  std::map<uint8_t, uint8_t> alternates_;  // interface -> alternate setting
  std::set<uint8_t> halted_;
  std::map<uint8_t, uint8_t> functionSuspend_;
  bool remoteWake_ = false;
  bool u1Enabled_ = false;
  bool u2Enabled_ = false;
  bool ltmEnabled_ = false;
  bool ldmEnabled_ = false;
  bool ltmDue_ = false;  // a Latency Tolerance Message waits to be sent
  uint32_t ltmAfterDisable_ = 0;  // messages still to send after LTM was disabled
  ValueRecord valuesTaken_;
  FeatureKnobs knobs_;
  uint16_t isochDelay_ = 0;
  std::array<uint8_t, 6> sel_{};

  WakeKnobs wakeKnobs_;
  uint8_t linkState_ = 0;                         // PLS value the port last reported
  std::optional<uint32_t> pendingNotification_;  // sent once the link is in U0
  bool silent_ = false;                           // answers nothing until a bus reset
  uint32_t silentResumes_ = 0;                    // resumes silenced since power-up
  uint16_t usb2BcdUsb_ = 0x0210;
};

// Whether a device declares LPM (L1) in the USB 2.0 extension of its BOS;
// a device without descriptors does not.
KX_EXPORT bool SupportsLpm(const DeviceModel& device);

// The L1 status code (1, 0, 2, 3 or 4; see WakeKnobs::l1Answer) a USB 2
// device answers to an LPM token carrying the BESL (or HIRD) value `besl`.
KX_EXPORT uint8_t L1Answer(const DeviceModel& device, uint8_t besl);
// The device in L1 signals resume on its wake button (false for a model
// that is not a descriptor-set device).
KX_EXPORT bool SignalsL1Resume(const DeviceModel& device);

// The sublink speed attribute (USB 3.2, 9.6.2.5) a device declares in its BOS
// SuperSpeedPlus capability for a link at `linkSpeed` (link protocol 0 for
// Gen 1 speeds, 1 for Gen 2), receive or transmit; nothing when the device
// declares none. Attributes are read only as far as the capability's bLength
// reaches, whatever its attribute count claims.
KX_EXPORT std::optional<uint32_t> SublinkSpeedAttribute(const DeviceModel& device, UsbSpeed linkSpeed, bool transmit);

// The Sublink Speed device notifications a SuperSpeedPlus device sends once
// addressed, in the order it sends them (receive, then transmit): the first
// two words of each notification packet. None for a Gen 1 link or a BOS
// without the attribute.
struct SublinkSpeedNotice {
  uint32_t word0 = 0;  // DEV_NOTIFICATION, type SUBLINK_SPEED, TPF on all but the last
  uint32_t word1 = 0;  // the attribute, with the lanes in use (less one) in bits 10-13
};
KX_EXPORT std::vector<SublinkSpeedNotice> SublinkSpeedNotices(const DeviceModel& device);

}  // namespace rigsim
