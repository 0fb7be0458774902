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
    ShortData,  // answers normally but with at most `length` bytes
    Error,      // ends with `statusByte` and no data
  };
  std::optional<uint8_t> bmRequestType;
  std::optional<uint8_t> bRequest;
  std::optional<uint16_t> wValue;
  std::optional<uint16_t> wIndex;
  Action action = Action::Stall;
  uint32_t length = 0;
  uint8_t statusByte = 0;
  std::optional<uint32_t> times;  // fires this often after each power-up, then the request is answered normally

  bool Matches(const SetupPacket& setup) const;
};

class KX_EXPORT DescriptorDevice : public DeviceModel {
 public:
  DescriptorDevice(std::string name, UsbSpeed speed, DescriptorSet descriptors,
                   std::vector<FaultRule> faults = {});

  const DescriptorSet& Descriptors() const { return descriptors_; }
  uint8_t Configuration() const { return configuration_; }
  bool RemoteWakeEnabled() const { return remoteWake_; }
  bool U1Enabled() const { return u1Enabled_; }
  bool U2Enabled() const { return u2Enabled_; }
  uint16_t IsochDelay() const { return isochDelay_; }
  const std::array<uint8_t, 6>& ExitLatencies() const { return sel_; }
  bool EndpointHalted(uint8_t endpointAddress) const { return halted_.count(endpointAddress) != 0; }

  void OnAttach(UsbSpeed linkSpeed) override;
  void OnBusReset() override;
  DeviceReply Control(const SetupPacket& setup, std::span<uint8_t> data) override;

 protected:
  // The chapter-9 answer without faults; subclasses extend it for class requests.
  virtual DeviceReply Standard(const SetupPacket& setup, std::span<uint8_t> data);

 private:
  void ResetSettings();
  std::optional<DeviceReply> ApplyFault(const SetupPacket& setup, std::span<uint8_t> data);
  DeviceReply GetDescriptor(const SetupPacket& setup, std::span<uint8_t> data) const;
  DeviceReply GetStatus(const SetupPacket& setup, std::span<uint8_t> data) const;
  DeviceReply SetOrClearFeature(const SetupPacket& setup, bool set);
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

  DescriptorSet descriptors_;
  std::vector<FaultRule> faults_;
  std::vector<uint32_t> faultFired_;

  uint8_t configuration_ = 0;
  std::map<uint8_t, uint8_t> alternates_;  // interface -> alternate setting
  std::set<uint8_t> halted_;
  std::map<uint8_t, uint8_t> functionSuspend_;
  bool remoteWake_ = false;
  bool u1Enabled_ = false;
  bool u2Enabled_ = false;
  bool ltmEnabled_ = false;
  uint16_t isochDelay_ = 0;
  std::array<uint8_t, 6> sel_{};
};

// Whether a device declares LPM (L1) in the USB 2.0 extension of its BOS;
// a device without descriptors does not.
KX_EXPORT bool SupportsLpm(const DeviceModel& device);

// The sublink speed attribute (USB 3.2, 9.6.2.5) a device declares in its BOS
// SuperSpeedPlus capability for a link at `linkSpeed` (link protocol 0 for
// Gen 1 speeds, 1 for Gen 2), receive or transmit; nothing when the device
// declares none. Attributes are read only as far as the capability's bLength
// reaches, whatever its attribute count claims.
KX_EXPORT std::optional<uint32_t> SublinkSpeedAttribute(const DeviceModel& device, UsbSpeed linkSpeed, bool transmit);

}  // namespace rigsim
