// Wire records of the xHCI test driver's I/O-control protocol.
//
// Every record travels packed and little-endian. Each has a plain struct with
// its fields (the logical view) and an explicit encoder/decoder pair that
// writes and reads the bytes at their offsets, so nothing depends on the
// compiler's layout or the host's byte order. The channel encodes what it
// sends and decodes what comes back; the simulated test stack does the
// reverse with the same functions.
//
// Decoders are bounded: they return false (and leave the output alone) when
// the bytes are fewer than the record needs. Bytes the protocol keeps zero
// are written as zero and ignored when read.
//
// Addresses (data buffer, status word, OVERLAPPED, microframe variables,
// driver buffers) travel as 64-bit values of the caller's pointers: the
// driver object runs in the same process. AddressOf/PointerFrom convert.
#pragma once

#include <drvchannel/ioctl_codes.h>
#include <platform/export.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace drvchannel {

using ByteSpan = std::span<const uint8_t>;
using MutableByteSpan = std::span<uint8_t>;

// ---------------------------------------------------------------------------
// Little-endian primitives. Callers guarantee offset + width <= size (every
// record codec below checks the size once before using them).
namespace le {
inline void Put8(MutableByteSpan b, size_t at, uint8_t v) { b[at] = v; }
inline void Put16(MutableByteSpan b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
inline void Put32(MutableByteSpan b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline void Put64(MutableByteSpan b, size_t at, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline uint8_t Get8(ByteSpan b, size_t at) { return b[at]; }
inline uint16_t Get16(ByteSpan b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
inline uint32_t Get32(ByteSpan b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= uint32_t(b[at + i]) << (8 * i);
  return v;
}
inline uint64_t Get64(ByteSpan b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= uint64_t(b[at + i]) << (8 * i);
  return v;
}
}  // namespace le

inline uint64_t AddressOf(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }
template <typename T>
T* PointerFrom(uint64_t address) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

// ---------------------------------------------------------------------------
// Scalars that travel on their own: endpoint and buffer handles (8 bytes),
// 32-bit values (port number widened, driver version, stream count, default
// device state, interrupt result), single bytes (slot, host mode).
KX_EXPORT std::array<uint8_t, 8> EncodeU64(uint64_t value);
KX_EXPORT std::array<uint8_t, 4> EncodeU32(uint32_t value);
KX_EXPORT bool DecodeU64(ByteSpan bytes, uint64_t& value);
KX_EXPORT bool DecodeU32(ByteSpan bytes, uint32_t& value);

// A list of 8-byte handles (the stream handles of OpenStreams: streams + 1).
KX_EXPORT std::vector<uint8_t> EncodeHandleList(std::span<const uint64_t> handles);
// Reads `count` handles; false when the bytes hold fewer.
KX_EXPORT bool DecodeHandleList(ByteSpan bytes, size_t count, std::vector<uint64_t>& handles);

// ---------------------------------------------------------------------------
// Transfer record (201 bytes): control, single-step, bulk, interrupt and
// isochronous transfers.
constexpr size_t kTransferRecordSize = 201;

struct SetupPacket {
  uint8_t bmRequestType = 0;  // 20
  uint8_t bRequest = 0;       // 21
  uint16_t wValue = 0;        // 22
  uint16_t wIndex = 0;        // 24
  uint16_t wLength = 0;       // 26
};

struct TransferRecord {
  uint64_t endpointHandle = 0;           // 0
  SetupPacket setup;                     // 20..27
  uint64_t timeoutMs = 0;                // 28: 32-bit time-out widened; 0xFFFFFFFF = no limit
  uint32_t dataLength = 0;               // 36
  uint64_t dataAddress = 0;              // 40
  uint64_t statusWordAddress = 0;        // 48: caller's 32-bit completion status word
  uint32_t dataDirection = 0;            // 56: control/single-step, 1 = device to host
  uint64_t overlappedAddress = 0;        // 88
  uint8_t waitFlag = 0;                  // 96
  uint8_t hostToDevice = 0;              // 97: bulk family
  uint32_t transferParameter = 0;        // 98: bulk family, one byte widened
  uint32_t bytesTransferred = 0;         // 102: bulk family, written by the channel
  uint8_t optionBit0 = 0;                // 106
  uint8_t optionBit2 = 0;                // 123
  uint32_t readFlag = 0;                 // 124: bulk family, 1 = read (device to host)
  uint8_t optionBit3 = 0;                // 128
  uint8_t singleStepMarker = 0;          // 129
  uint32_t singleStepStage = 0;          // 130: 0 setup, 1 data, 2 status
  uint64_t startMicroframeAddress = 0;   // 134
  uint64_t endMicroframeAddress = 0;     // 150
  uint8_t optionByte = 0;                // 191
  uint8_t optionBit6 = 0;                // 192
};

namespace transfer_offset {
constexpr size_t kEndpointHandle = 0, kSetup = 20, kTimeout = 28, kDataLength = 36,
                 kDataAddress = 40, kStatusWord = 48, kDataDirection = 56, kOverlapped = 88,
                 kWaitFlag = 96, kHostToDevice = 97, kTransferParameter = 98,
                 kBytesTransferred = 102, kOptionBit0 = 106, kOptionBit2 = 123, kReadFlag = 124,
                 kOptionBit3 = 128, kSingleStepMarker = 129, kSingleStepStage = 130,
                 kStartMicroframe = 134, kEndMicroframe = 150, kOptionByte = 191, kOptionBit6 = 192;
}

KX_EXPORT void EncodeTransferRecord(const TransferRecord& record, std::span<uint8_t, kTransferRecordSize> out);
KX_EXPORT std::array<uint8_t, kTransferRecordSize> EncodeTransferRecord(const TransferRecord& record);
KX_EXPORT bool DecodeTransferRecord(ByteSpan bytes, TransferRecord& record);
// True when every byte that the protocol keeps zero is zero (a check for
// "the record is always cleared before it is filled").
KX_EXPORT bool TransferRecordReservedBytesClear(ByteSpan bytes);

// ---------------------------------------------------------------------------
// Endpoint record (58 bytes): OpenEndpointXHCI and OpenStreams.
constexpr size_t kEndpointRecordSize = 58;

struct EndpointRecord {
  uint8_t slotId = 0;             // 0
  uint8_t hubFlag = 0;            // 2
  uint8_t hubPorts = 0;           // 4
  uint8_t port = 0;               // 9
  uint8_t endpointAddress = 0;    // 10: number in bits 0-6, bit 7 = IN
  uint16_t maxPacketSize = 0;     // 20
  uint8_t interval = 0;           // 22
  uint8_t mult = 0;               // 23
  uint32_t endpointType = 0;      // 24
  uint8_t maxBurst = 0;           // 32
  uint16_t bytesPerInterval = 0;  // 33
  uint16_t maxPrimaryStreams = 0; // 43: streams only
  uint16_t numberOfStreams = 0;   // 45: streams only
  uint8_t errorCount = 0;         // 57: OpenEndpointXHCI only
};

KX_EXPORT std::array<uint8_t, kEndpointRecordSize> EncodeEndpointRecord(const EndpointRecord& record);
KX_EXPORT bool DecodeEndpointRecord(ByteSpan bytes, EndpointRecord& record);

// Reset-endpoint record (59 bytes).
constexpr size_t kResetEndpointRecordSize = 59;

struct ResetEndpointRecord {
  uint8_t slotId = 0;           // 0
  uint8_t endpointAddress = 0;  // 10
  uint8_t option = 0;           // 58: the caller's bool
};

KX_EXPORT std::array<uint8_t, kResetEndpointRecordSize> EncodeResetEndpointRecord(const ResetEndpointRecord& record);
KX_EXPORT bool DecodeResetEndpointRecord(ByteSpan bytes, ResetEndpointRecord& record);

// Isochronous counter record (16 bytes, written by the driver).
constexpr size_t kIsochCounterRecordSize = 16;

struct IsochCounterRecord {
  uint32_t detected = 0;         // 0: nonzero when an overrun/underrun was seen
  uint32_t microframeIndex = 0;  // 4
  uint32_t value2 = 0;           // 8
  uint32_t value3 = 0;           // 12
};

KX_EXPORT std::array<uint8_t, kIsochCounterRecordSize> EncodeIsochCounterRecord(const IsochCounterRecord& record);
KX_EXPORT bool DecodeIsochCounterRecord(ByteSpan bytes, IsochCounterRecord& record);

// ---------------------------------------------------------------------------
// Enumeration record (24 bytes), passed through the slot/address sequence.
constexpr size_t kEnumerateRecordSize = 24;

struct EnumerateRecord {
  uint8_t rootPort = 0;           // 0: from 1
  uint8_t speed = 0;              // 1: 0 low, 1 full, 2 high, 3 SS, 4 SS+, 5 Gen 1x2, 6 Gen 2x2
  uint8_t blockSetAddress = 0;    // 2
  uint8_t slotId = 0;             // 3
  uint8_t deviceAddress = 0;      // 4
  uint16_t maxPacketSize0 = 0;    // 5
  uint64_t endpoint0Handle = 0;   // 7
  uint8_t ttPort = 0;             // 15
  uint8_t ttHubSlotId = 0;        // 16
  uint8_t hubFlag = 0;            // 18
  uint32_t routeString = 0;       // 19
  uint8_t hubPortCount = 0;       // 23
};

KX_EXPORT std::array<uint8_t, kEnumerateRecordSize> EncodeEnumerateRecord(const EnumerateRecord& record);
KX_EXPORT bool DecodeEnumerateRecord(ByteSpan bytes, EnumerateRecord& record);

// Port function record (13 bytes).
constexpr size_t kPortFunctionRecordSize = 13;
constexpr uint32_t kPortFunctionReset = 0;
constexpr uint32_t kPortFunctionPowerUp = 1;
constexpr uint32_t kPortFunctionWritePortsc = 4;
constexpr uint32_t kPortFunctionWarmReset = 9;

struct PortFunctionRecord {
  uint8_t port = 0;        // 0
  uint32_t function = 0;   // 1
  uint32_t parameter = 0;  // 5
  uint32_t result = 0;     // 9: out
};

KX_EXPORT std::array<uint8_t, kPortFunctionRecordSize> EncodePortFunctionRecord(const PortFunctionRecord& record);
KX_EXPORT bool DecodePortFunctionRecord(ByteSpan bytes, PortFunctionRecord& record);

// Device notification record (20 bytes).
constexpr size_t kDeviceNotificationSize = 20;
constexpr uint32_t kNotificationKindDevice = 0;
constexpr uint32_t kNotificationKindPortStatusChange = 1;

struct DeviceNotification {
  uint32_t word0 = 0;       // 0: driver's own
  uint32_t packetWord = 0;  // 4: first word of the device notification packet
  uint32_t word2 = 0;       // 8: driver's own
  uint32_t word3 = 0;       // 12: driver's own
  uint32_t kind = 0;        // 16: 0 device notification, 1 port status change
};
inline uint32_t NotificationSubtype(uint32_t packetWord) { return packetWord & 0xF; }
inline uint32_t NotificationType(uint32_t packetWord) { return (packetWord >> 4) & 0xF; }

KX_EXPORT std::array<uint8_t, kDeviceNotificationSize> EncodeDeviceNotification(const DeviceNotification& record);
KX_EXPORT bool DecodeDeviceNotification(ByteSpan bytes, DeviceNotification& record);

// Interrupt wait result: one 32-bit value (use EncodeU32/DecodeU32).
constexpr size_t kInterruptResultSize = 4;

// ---------------------------------------------------------------------------
// Register records (12 and 16 bytes). Spaces: 0 capability, 1 operational
// (port register sets from 0x400, 16 bytes per port), 2 runtime.
constexpr size_t kRegisterRecord32Size = 12;
constexpr size_t kRegisterRecord64Size = 16;
constexpr uint32_t kRegisterSpaceCapability = 0;
constexpr uint32_t kRegisterSpaceOperational = 1;
constexpr uint32_t kRegisterSpaceRuntime = 2;

struct RegisterRecord32 {
  uint32_t space = 0;   // 0
  uint32_t offset = 0;  // 4
  uint32_t value = 0;   // 8
};
struct RegisterRecord64 {
  uint32_t space = 0;   // 0
  uint32_t offset = 0;  // 4
  uint64_t value = 0;   // 8
};

KX_EXPORT std::array<uint8_t, kRegisterRecord32Size> EncodeRegisterRecord32(const RegisterRecord32& record);
KX_EXPORT bool DecodeRegisterRecord32(ByteSpan bytes, RegisterRecord32& record);
KX_EXPORT std::array<uint8_t, kRegisterRecord64Size> EncodeRegisterRecord64(const RegisterRecord64& record);
KX_EXPORT bool DecodeRegisterRecord64(ByteSpan bytes, RegisterRecord64& record);

// Configuration-space record (265 bytes).
constexpr size_t kConfigSpaceRecordSize = 265;
constexpr size_t kConfigSpaceDataSize = 256;
constexpr uint8_t kConfigSpaceRead = 1;
constexpr uint8_t kConfigSpaceWrite = 0;

struct ConfigSpaceRecord {
  uint8_t direction = 0;  // 0: 1 read, 0 write
  uint32_t offset = 0;    // 1
  uint32_t length = 0;    // 5: at most 256
  std::array<uint8_t, kConfigSpaceDataSize> data{};  // 9
};

KX_EXPORT std::array<uint8_t, kConfigSpaceRecordSize> EncodeConfigSpaceRecord(const ConfigSpaceRecord& record);
KX_EXPORT bool DecodeConfigSpaceRecord(ByteSpan bytes, ConfigSpaceRecord& record);

// Controller information record (204 bytes): a zero-terminated UTF-16
// identification first; the rest is the driver's.
constexpr size_t kHostControllerInfoSize = 204;

// Writes the identification (cut to fit with its terminator) into a cleared record.
KX_EXPORT std::array<uint8_t, kHostControllerInfoSize> EncodeHostControllerInfo(std::u16string_view identification);
// Reads up to the terminator or the end of the bytes, whichever comes first.
KX_EXPORT std::u16string DecodeHostControllerIdentification(ByteSpan bytes);

// Extended controller information (7 bytes).
constexpr size_t kHostInfoExtSize = 7;

struct HostInfoExtRecord {
  uint16_t value0 = 0;   // 0
  uint16_t value1 = 0;   // 2
  uint8_t value2 = 0;    // 4
  uint16_t version = 0;  // 5: 0x0100 and up means L1 capable
};

KX_EXPORT std::array<uint8_t, kHostInfoExtSize> EncodeHostInfoExt(const HostInfoExtRecord& record);
KX_EXPORT bool DecodeHostInfoExt(ByteSpan bytes, HostInfoExtRecord& record);

// Controller flags (6 bytes).
constexpr size_t kControllerFlagsSize = 6;

struct ControllerFlagsRecord {
  uint32_t value = 0;    // 0
  uint8_t flag1 = 0;     // 4
  uint8_t msiFlag = 0;   // 5: nonzero when interrupts are signalled by message
};

KX_EXPORT std::array<uint8_t, kControllerFlagsSize> EncodeControllerFlags(const ControllerFlagsRecord& record);
KX_EXPORT bool DecodeControllerFlags(ByteSpan bytes, ControllerFlagsRecord& record);

// Driver buffer record (32 bytes).
constexpr size_t kBufferRecordSize = 32;

struct BufferRecord {
  uint64_t handle = 0;     // 0: out
  uint64_t address = 0;    // 8: out, pointer-sized
  uint64_t address64 = 0;  // 16: out
  uint32_t length = 0;     // 24: in
  uint32_t alignment = 0;  // 28: in
};

KX_EXPORT std::array<uint8_t, kBufferRecordSize> EncodeBufferRecord(const BufferRecord& record);
KX_EXPORT bool DecodeBufferRecord(ByteSpan bytes, BufferRecord& record);

// Driver buffer data record (length + 17 bytes): header, data, one spare byte.
constexpr size_t kBufferDataHeaderSize = 16;
constexpr size_t kBufferDataOverhead = 17;

struct BufferDataHeader {
  uint64_t handle = 0;  // 0
  uint32_t offset = 0;  // 8
  uint32_t length = 0;  // 12
};

// A cleared record of header.length + 17 bytes; the first min(data.size(),
// header.length) data bytes are copied in (empty data for a read).
KX_EXPORT std::vector<uint8_t> EncodeBufferDataRecord(const BufferDataHeader& header, ByteSpan data);
// False when the bytes are fewer than header.length + 17. `data` views the
// data area inside `bytes`.
KX_EXPORT bool DecodeBufferDataRecord(ByteSpan bytes, BufferDataHeader& header, ByteSpan& data);

}  // namespace drvchannel
