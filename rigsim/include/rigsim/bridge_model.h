// A USB Type-C bridge: a chapter-9 device (descriptors from the bench file)
// whose bridge interface (class 0x12) carries a policy manager (PPM) that the
// host drives with 8-byte command blocks in a class request (bmRequestType
// 0x21, bRequest 0x01, wIndex the interface, wLength 8). The PPM does not
// answer in the data stage: each command's completion comes as an 8-byte
// notification on the interface's interrupt IN endpoint, the first one that
// follows the interface in the configuration.
//
// Commands: 0x01 PPM reset (notifications off), 0x05 set notification enable
// (the parameter in bytes 2-3 says which), 0x04 acknowledge command
// completion. Once notifications are enabled the bridge also notifies when
// its link wakes from U3 (a connector change on connector 1). A command block
// the PPM does not know ends in a stall.
//
// Notification layout: byte 0 the command answered (0 for a connector
// change), bytes 4-7 the status word (little-endian): bit 31 command
// completed, bit 27 reset completed, bits 1-7 the connector that changed.
//
// Bench file ("model": "bridge"):
//   "bridge": { "interface": 0, "silent": false }
// A silent bridge accepts every command and never notifies.
#pragma once

#include <rigsim/descriptor_device.h>

#include <platform/export.h>

#include <array>
#include <cstdint>
#include <deque>

namespace rigsim {

struct BridgeSpec {
  uint8_t interface = 0;  // the bridge interface's number
  bool silent = false;    // fault: no notification at all
  bool noWakeNotification = false;  // fault: answers its commands but never tells of a wake
};

class KX_EXPORT BridgeModel : public DescriptorDevice {
 public:
  using NotificationBlock = std::array<uint8_t, 8>;

  static constexpr uint8_t kPpmReset = 0x01;
  static constexpr uint8_t kAckCommandCompletion = 0x04;
  static constexpr uint8_t kSetNotificationEnable = 0x05;
  static constexpr uint32_t kCommandCompleted = 1u << 31;
  static constexpr uint32_t kResetCompleted = 1u << 27;
  static constexpr uint8_t kWakeConnector = 1;

  BridgeModel(std::string name, UsbSpeed speed, DescriptorSet descriptors, BridgeSpec bridge,
              std::vector<FaultRule> faults = {});

  const BridgeSpec& Spec() const { return spec_; }
  // The notification endpoint's address (0 when the configuration has none).
  uint8_t NotificationEndpoint() const { return notificationEndpoint_; }
  uint16_t NotificationEnable() const { return notificationEnable_; }
  size_t QueuedNotifications() const { return queue_.size(); }

  void OnAttach(UsbSpeed linkSpeed) override;
  void OnBusReset() override;
  void OnLinkStateChanged(uint8_t linkState) override;
  DeviceReply Transfer(uint8_t endpointAddress, std::span<uint8_t> data) override;
  bool TakeTransferReadyRequest() override;

 protected:
  DeviceReply Standard(const SetupPacket& setup, std::span<uint8_t> data) override;

 private:
  DeviceReply PpmCommand(const SetupPacket& setup, std::span<const uint8_t> block);
  void Notify(uint8_t command, uint32_t status);
  void ResetPpm();

  BridgeSpec spec_;
  uint8_t notificationEndpoint_ = 0;
  uint16_t notificationEnable_ = 0;
  uint8_t linkState_ = 0;
  bool transferReady_ = false;
  std::deque<NotificationBlock> queue_;
};

}  // namespace rigsim
