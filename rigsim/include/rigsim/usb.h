// USB vocabulary shared by the simulated controller and its device models:
// speeds, the setup packet, the standard request and descriptor numbers, and
// the answer a device model gives to a request.
#pragma once

#include <platform/export.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace rigsim {

// Device speeds in the driver protocol's numbering (the enumeration record and
// the rig services use these values).
enum class UsbSpeed : uint8_t {
  Low = 0,
  Full = 1,
  High = 2,
  Super = 3,
  SuperPlus = 4,
  Gen1x2 = 5,
  Gen2x2 = 6,
};

constexpr bool IsSuperSpeedFamily(UsbSpeed s) { return static_cast<uint8_t>(s) >= 3; }

// PORTSC port speed field (bits 10-13) for a device speed: the default
// protocol speed IDs of an xHCI controller (xHCI 1.2, 7.2.2.1.1).
constexpr uint32_t PortSpeedId(UsbSpeed s) {
  switch (s) {
    case UsbSpeed::Full: return 1;
    case UsbSpeed::Low: return 2;
    case UsbSpeed::High: return 3;
    case UsbSpeed::Super: return 4;
    case UsbSpeed::SuperPlus: return 5;
    case UsbSpeed::Gen1x2: return 6;
    case UsbSpeed::Gen2x2: return 7;
  }
  return 0;
}

// Lanes used in each direction at a speed (x2 speeds run two lanes).
constexpr uint32_t LaneCount(UsbSpeed s) {
  return (s == UsbSpeed::Gen1x2 || s == UsbSpeed::Gen2x2) ? 2 : 1;
}

// Names as bench files and messages write them ("LS", "FS", "HS", "SS", "SSP", "1x2S", "2x2S").
KX_EXPORT std::string_view SpeedName(UsbSpeed s);
KX_EXPORT std::optional<UsbSpeed> SpeedFromName(std::string_view name);

// The eight bytes of a setup packet.
struct SetupPacket {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;

  bool DeviceToHost() const { return (bmRequestType & 0x80) != 0; }
  uint8_t Type() const { return (bmRequestType >> 5) & 3; }       // 0 standard, 1 class, 2 vendor
  uint8_t Recipient() const { return bmRequestType & 0x1F; }    // 0 device, 1 interface, 2 endpoint, 3 other
};

namespace request {
constexpr uint8_t kGetStatus = 0;
constexpr uint8_t kClearFeature = 1;
constexpr uint8_t kSetFeature = 3;
constexpr uint8_t kSetAddress = 5;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kSetDescriptor = 7;
constexpr uint8_t kGetConfiguration = 8;
constexpr uint8_t kSetConfiguration = 9;
constexpr uint8_t kGetInterface = 10;
constexpr uint8_t kSetInterface = 11;
constexpr uint8_t kSynchFrame = 12;
constexpr uint8_t kSetSel = 48;
constexpr uint8_t kSetIsochDelay = 49;
}  // namespace request

namespace descriptor_type {
constexpr uint8_t kDevice = 1;
constexpr uint8_t kConfiguration = 2;
constexpr uint8_t kString = 3;
constexpr uint8_t kInterface = 4;
constexpr uint8_t kEndpoint = 5;
constexpr uint8_t kDeviceQualifier = 6;
constexpr uint8_t kOtherSpeedConfiguration = 7;
constexpr uint8_t kBos = 15;
constexpr uint8_t kDeviceCapability = 16;
}  // namespace descriptor_type

namespace feature {
constexpr uint16_t kEndpointHalt = 0;
constexpr uint16_t kFunctionSuspend = 0;
constexpr uint16_t kDeviceRemoteWakeup = 1;
constexpr uint16_t kTestMode = 2;
// The OTG features a device that declares HNP takes (OTG 1.3, 6.5.3).
constexpr uint16_t kBHnpEnable = 3;
constexpr uint16_t kAHnpSupport = 4;
constexpr uint16_t kAAltHnpSupport = 5;
constexpr uint16_t kU1Enable = 48;
constexpr uint16_t kU2Enable = 49;
constexpr uint16_t kLtmEnable = 50;
constexpr uint16_t kLdmEnable = 53;
}  // namespace feature

// Status bytes of the completion status word (bits 24-31). 0 is success; a
// stall sets bit 6 the way the rig's status decoder reads it.
namespace status_byte {
constexpr uint8_t kSuccess = 0x00;
constexpr uint8_t kStall = 0x40;
constexpr uint8_t kBabble = 0x10;
constexpr uint8_t kShortPacket = 0x02;  // an IN transfer ended by a short packet (the byte count is what came)
constexpr uint8_t kAborted = 0xFD;
constexpr uint8_t kTimeout = 0xFF;
}  // namespace status_byte

constexpr uint32_t MakeStatusWord(uint8_t statusByte, uint32_t bytes) {
  return (static_cast<uint32_t>(statusByte) << 24) | (bytes & 0x00FFFFFFu);
}

// How a device model answers a request on its default control pipe or a
// transfer on another endpoint.
struct DeviceReply {
  enum class Kind : uint8_t {
    Ack,       // handshake; `length` bytes moved in the data stage
    Stall,     // STALL handshake
    NoAnswer,  // NAK: the device has no answer yet and the transfer stays pending
               // (offered again when the device says it is ready); `length`
               // bytes moved before the NAK (a transfer of several packets)
    Error,     // completes with `statusByte` (a transaction error of some kind)
    NoHandshake,  // the device ignores the token: no handshake, no data; the
                  // host's tries run out (a time-out, or a transaction error
                  // once the controller's error count is spent)
  };
  Kind kind = Kind::Ack;
  uint32_t length = 0;
  uint8_t statusByte = 0;
  // A STALL the device sends only this many ms after the request (a control
  // request that takes its time to be refused); 0: at once.
  uint32_t delayMs = 0;
  // With NoHandshake: what the wire showed instead of a good handshake.
  enum class Garble : uint8_t { None, Nyet, InvalidPid, Nak };
  Garble garble = Garble::None;

  static DeviceReply Ack(uint32_t length = 0) { return {Kind::Ack, length, 0}; }
  static DeviceReply Stall() { return {Kind::Stall, 0, 0}; }
  static DeviceReply StallAfter(uint32_t ms) { return {Kind::Stall, 0, 0, ms}; }
  static DeviceReply NoAnswer() { return {Kind::NoAnswer, 0, 0}; }
  static DeviceReply Nak(uint32_t movedBefore = 0) { return {Kind::NoAnswer, movedBefore, 0}; }
  static DeviceReply NoHandshake() { return {Kind::NoHandshake, 0, 0}; }
  // A high-speed device that answers NYET where the host needs an ACK: the
  // host's tries run out as after a time-out.
  static DeviceReply Nyet() { return {Kind::NoHandshake, 0, 0, 0, Garble::Nyet}; }
  // An answer whose PID check fails: taken as no answer, tried again.
  static DeviceReply InvalidPid() { return {Kind::NoHandshake, 0, 0, 0, Garble::InvalidPid}; }
  // A NAK where only an ACK will do (a SETUP): NAK to a complete split
  // through a hub's translator, NRDY to a SuperSpeed SETUP DP; no good
  // handshake, tried again like a time-out.
  static DeviceReply SetupNak() { return {Kind::NoHandshake, 0, 0, 0, Garble::Nak}; }
  static DeviceReply Error(uint8_t statusByte, uint32_t length = 0) {
    return {Kind::Error, length, statusByte};
  }
};

}  // namespace rigsim
