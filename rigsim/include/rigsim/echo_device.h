// A transfer device: whatever the host writes to an OUT endpoint comes back
// on its partner IN endpoint (the same number with bit 7 set), on bulk,
// interrupt, isochronous and stream endpoints; each stream of an endpoint
// echoes on its own. The endpoints are those of the device's configuration
// descriptor; the device answers transfers only once it is configured.
//
// An IN endpoint with nothing to send NAKs (the transfer runs into its
// time-out), except an isochronous one, which sends an empty packet. An OUT
// endpoint whose partner holds 64 unread packets NAKs too.
//
// Faults are knobs per endpoint, set in the bench file or by a test:
//   "model": "echo",
//   "endpoints": { "0x81": { "fault": "stall" },
//                  "0x82": { "fault": "shortPacket", "length": 4 },
//                  "0x83": { "fault": "statusByte", "statusByte": "0x20" } }
// fault: shortPacket, stall, babble, missedMicroframe, transactionError,
// noAnswer, statusByte.
#pragma once

#include <rigsim/descriptor_device.h>

#include <platform/export.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace rigsim {

struct EchoFault {
  enum class Kind : uint8_t {
    None,
    ShortPacket,       // moves at most `length` bytes and ends with status byte 0x02
    Stall,             // STALL handshake: the endpoint halts
    Babble,            // status byte 0x50 (babble, with the stall that follows it)
    MissedMicroframe,  // status byte 0x04
    TransactionError,  // status byte 0x08
    NoAnswer,          // never answers: the transfer runs into its time-out
    StatusByte,        // ends with `statusByte`
  };
  Kind kind = Kind::None;
  uint32_t length = 0;
  uint8_t statusByte = 0;
};

// The knob's name in a bench file ("stall", ...), and back.
KX_EXPORT std::optional<EchoFault::Kind> EchoFaultKindFromName(std::string_view name);

class KX_EXPORT EchoDevice : public DescriptorDevice {
 public:
  static constexpr size_t kMaxQueuedPackets = 64;

  EchoDevice(std::string name, UsbSpeed speed, DescriptorSet descriptors, std::vector<FaultRule> faults = {},
             std::map<uint8_t, EchoFault> endpointFaults = {});

  // Knobs: any thread, at any time. A fault of kind None clears the knob.
  void SetEndpointFault(uint8_t endpointAddress, EchoFault fault);
  void ClearEndpointFaults();

  void OnAttach(UsbSpeed linkSpeed) override;
  void OnBusReset() override;
  DeviceReply Transfer(uint8_t endpointAddress, std::span<uint8_t> data) override;
  DeviceReply TransferStream(uint8_t endpointAddress, uint16_t stream, std::span<uint8_t> data) override;

 private:
  using Key = std::pair<uint8_t, uint16_t>;  // IN endpoint address, stream (0 without streams)

  DeviceReply Echo(uint8_t endpointAddress, uint16_t stream, std::span<uint8_t> data);
  std::optional<DeviceReply> ApplyFault(uint8_t endpointAddress, std::span<uint8_t> data, bool in, Key key);
  DeviceReply Send(Key key, std::span<uint8_t> data, uint32_t limit, uint8_t statusByte);

  std::map<uint8_t, uint8_t> endpointTypes_;  // address -> transfer type (bmAttributes bits 0-1)
  std::map<Key, std::deque<std::vector<uint8_t>>> queued_;
  mutable std::mutex knobsMutex_;
  std::map<uint8_t, EchoFault> faults_;
};

}  // namespace rigsim
