/*
 * Converts the records exchanged with the driver between structs and packed byte layouts with
 * fixed offsets. Each encoder starts from zeroed bytes and writes its fields at literal or named
 * offsets; the matching decoder reads the same offsets, so a layout change has to be made on both
 * sides. The decoders that return bool check the size before they touch their output, so a failed
 * call leaves the caller's values as they were. They accept longer input and ignore the surplus.
 * No state is kept between calls.
 */
#include <drvchannel/records.h>

#include <algorithm>
#include <cstring>

namespace drvchannel {
namespace {

// A default-initialized std::array of bytes holds indeterminate values, so the fill is what makes
// the gaps between fields come out as zero.
template <size_t N>
std::array<uint8_t, N> Cleared() {
  std::array<uint8_t, N> bytes;
  bytes.fill(0);
  return bytes;
}

// Writes the eight bytes of a USB setup packet in their wire order: two single bytes, then three
// 16-bit fields at offsets 2, 4 and 6 from the start. GetSetup must mirror these offsets.
void PutSetup(MutableByteSpan b, size_t at, const SetupPacket& s) {
  le::Put8(b, at, s.bmRequestType);
  le::Put8(b, at + 1, s.bRequest);
  le::Put16(b, at + 2, s.wValue);
  le::Put16(b, at + 4, s.wIndex);
  le::Put16(b, at + 6, s.wLength);
}

SetupPacket GetSetup(ByteSpan b, size_t at) {
  SetupPacket s;
  s.bmRequestType = le::Get8(b, at);
  s.bRequest = le::Get8(b, at + 1);
  s.wValue = le::Get16(b, at + 2);
  s.wIndex = le::Get16(b, at + 4);
  s.wLength = le::Get16(b, at + 6);
  return s;
}

// Byte ranges [first, last) of the transfer record that carry no field.
struct Range {
  size_t first;
  size_t last;
};
// The ranges cover 105 bytes, and the fields EncodeTransferRecord writes take 96, which together
// make 201, the end of the last range. A new field must be taken out of its range here, or
// TransferRecordReservedBytesClear rejects records that use it.
constexpr Range kTransferReserved[] = {{8, 20}, {60, 88}, {107, 123}, {142, 150}, {158, 191}, {193, 201}};

}  // namespace

std::array<uint8_t, 8> EncodeU64(uint64_t value) {
  auto b = Cleared<8>();
  le::Put64(b, 0, value);
  return b;
}

std::array<uint8_t, 4> EncodeU32(uint32_t value) {
  auto b = Cleared<4>();
  le::Put32(b, 0, value);
  return b;
}

bool DecodeU64(ByteSpan bytes, uint64_t& value) {
  if (bytes.size() < 8) return false;
  value = le::Get64(bytes, 0);
  return true;
}

bool DecodeU32(ByteSpan bytes, uint32_t& value) {
  if (bytes.size() < 4) return false;
  value = le::Get32(bytes, 0);
  return true;
}

// Handles are stored back to back, eight bytes each, with no count in front: three handles give 24
// bytes, at 0, 8 and 16. The reader has to learn the count some other way.
std::vector<uint8_t> EncodeHandleList(std::span<const uint64_t> handles) {
  std::vector<uint8_t> bytes(handles.size() * 8, 0);
  for (size_t i = 0; i < handles.size(); ++i) le::Put64(bytes, i * 8, handles[i]);
  return bytes;
}

bool DecodeHandleList(ByteSpan bytes, size_t count, std::vector<uint64_t>& handles) {
  // Dividing the size instead of multiplying the count keeps a huge count from wrapping around.
  // With 20 bytes two handles fit, so a count of 3 fails; a count of 0 succeeds and empties the
  // list.
  if (count > bytes.size() / 8) return false;
  handles.resize(count);
  for (size_t i = 0; i < count; ++i) handles[i] = le::Get64(bytes, i * 8);
  return true;
}

// --- Transfer record -------------------------------------------------------

void EncodeTransferRecord(const TransferRecord& r, std::span<uint8_t, kTransferRecordSize> out) {
  using namespace transfer_offset;
  MutableByteSpan b(out);
  // The caller's memory may hold old data, and the reserved ranges are not written below, so the
  // whole record is cleared first.
  std::fill(b.begin(), b.end(), uint8_t{0});
  le::Put64(b, kEndpointHandle, r.endpointHandle);
  PutSetup(b, kSetup, r.setup);
  le::Put64(b, kTimeout, r.timeoutMs);
  le::Put32(b, kDataLength, r.dataLength);
  // Addresses travel as plain 64-bit numbers; encoding and decoding never follow them.
  le::Put64(b, kDataAddress, r.dataAddress);
  le::Put64(b, kStatusWord, r.statusWordAddress);
  le::Put32(b, kDataDirection, r.dataDirection);
  le::Put64(b, kOverlapped, r.overlappedAddress);
  le::Put8(b, kWaitFlag, r.waitFlag);
  le::Put8(b, kHostToDevice, r.hostToDevice);
  le::Put32(b, kTransferParameter, r.transferParameter);
  le::Put32(b, kBytesTransferred, r.bytesTransferred);
  le::Put8(b, kOptionBit0, r.optionBit0);
  le::Put8(b, kOptionBit2, r.optionBit2);
  le::Put32(b, kReadFlag, r.readFlag);
  le::Put8(b, kOptionBit3, r.optionBit3);
  le::Put8(b, kSingleStepMarker, r.singleStepMarker);
  le::Put32(b, kSingleStepStage, r.singleStepStage);
  le::Put64(b, kStartMicroframe, r.startMicroframeAddress);
  le::Put64(b, kEndMicroframe, r.endMicroframeAddress);
  le::Put8(b, kOptionByte, r.optionByte);
  le::Put8(b, kOptionBit6, r.optionBit6);
}

std::array<uint8_t, kTransferRecordSize> EncodeTransferRecord(const TransferRecord& record) {
  // Left uninitialized here because the span overload clears all of it before writing.
  std::array<uint8_t, kTransferRecordSize> bytes;
  EncodeTransferRecord(record, std::span<uint8_t, kTransferRecordSize>(bytes));
  return bytes;
}

// Reserved bytes are not looked at here; a caller that cares about them has to call
// TransferRecordReservedBytesClear as well.
bool DecodeTransferRecord(ByteSpan b, TransferRecord& r) {
  using namespace transfer_offset;
  if (b.size() < kTransferRecordSize) return false;
  r.endpointHandle = le::Get64(b, kEndpointHandle);
  r.setup = GetSetup(b, kSetup);
  r.timeoutMs = le::Get64(b, kTimeout);
  r.dataLength = le::Get32(b, kDataLength);
  r.dataAddress = le::Get64(b, kDataAddress);
  r.statusWordAddress = le::Get64(b, kStatusWord);
  r.dataDirection = le::Get32(b, kDataDirection);
  r.overlappedAddress = le::Get64(b, kOverlapped);
  r.waitFlag = le::Get8(b, kWaitFlag);
  r.hostToDevice = le::Get8(b, kHostToDevice);
  r.transferParameter = le::Get32(b, kTransferParameter);
  r.bytesTransferred = le::Get32(b, kBytesTransferred);
  r.optionBit0 = le::Get8(b, kOptionBit0);
  r.optionBit2 = le::Get8(b, kOptionBit2);
  r.readFlag = le::Get32(b, kReadFlag);
  r.optionBit3 = le::Get8(b, kOptionBit3);
  r.singleStepMarker = le::Get8(b, kSingleStepMarker);
  r.singleStepStage = le::Get32(b, kSingleStepStage);
  r.startMicroframeAddress = le::Get64(b, kStartMicroframe);
  r.endMicroframeAddress = le::Get64(b, kEndMicroframe);
  r.optionByte = le::Get8(b, kOptionByte);
  r.optionBit6 = le::Get8(b, kOptionBit6);
  return true;
}

// A record that is too short gives false just like one with a stray byte, so false alone does not
// tell the two apart. Ends are exclusive: for the first range bytes 8 to 19 are tested and byte
// 20, which belongs to a field, is not.
bool TransferRecordReservedBytesClear(ByteSpan b) {
  if (b.size() < kTransferRecordSize) return false;
  for (const Range& range : kTransferReserved) {
    for (size_t i = range.first; i < range.last; ++i) {
      if (b[i] != 0) return false;
    }
  }
  return true;
}

// --- Endpoint records --------------------------------------------------------

std::array<uint8_t, kEndpointRecordSize> EncodeEndpointRecord(const EndpointRecord& r) {
  // The fields leave gaps, such as bytes 1, 3, 5 to 8 and 11 to 19, which stay zero.
  auto b = Cleared<kEndpointRecordSize>();
  le::Put8(b, 0, r.slotId);
  le::Put8(b, 2, r.hubFlag);
  le::Put8(b, 4, r.hubPorts);
  le::Put8(b, 9, r.port);
  le::Put8(b, 10, r.endpointAddress);
  le::Put16(b, 20, r.maxPacketSize);
  le::Put8(b, 22, r.interval);
  le::Put8(b, 23, r.mult);
  le::Put32(b, 24, r.endpointType);
  le::Put8(b, 32, r.maxBurst);
  // This 16-bit field starts at an odd offset and takes bytes 33 and 34, so a struct with natural
  // alignment cannot simply be laid over the record.
  le::Put16(b, 33, r.bytesPerInterval);
  le::Put16(b, 43, r.maxPrimaryStreams);
  le::Put16(b, 45, r.numberOfStreams);
  le::Put8(b, 57, r.errorCount);
  return b;
}

// Gap bytes are skipped without a check, so a nonzero value there is lost when the record is
// decoded and encoded again.
bool DecodeEndpointRecord(ByteSpan b, EndpointRecord& r) {
  if (b.size() < kEndpointRecordSize) return false;
  r.slotId = le::Get8(b, 0);
  r.hubFlag = le::Get8(b, 2);
  r.hubPorts = le::Get8(b, 4);
  r.port = le::Get8(b, 9);
  r.endpointAddress = le::Get8(b, 10);
  r.maxPacketSize = le::Get16(b, 20);
  r.interval = le::Get8(b, 22);
  r.mult = le::Get8(b, 23);
  r.endpointType = le::Get32(b, 24);
  r.maxBurst = le::Get8(b, 32);
  r.bytesPerInterval = le::Get16(b, 33);
  r.maxPrimaryStreams = le::Get16(b, 43);
  r.numberOfStreams = le::Get16(b, 45);
  r.errorCount = le::Get8(b, 57);
  return true;
}

// The slot and endpoint address sit at 0 and 10 as in the endpoint record. The option has byte 58,
// just after the position of that record's error count, and everything between stays zero.
std::array<uint8_t, kResetEndpointRecordSize> EncodeResetEndpointRecord(const ResetEndpointRecord& r) {
  auto b = Cleared<kResetEndpointRecordSize>();
  le::Put8(b, 0, r.slotId);
  le::Put8(b, 10, r.endpointAddress);
  le::Put8(b, 58, r.option);
  return b;
}

bool DecodeResetEndpointRecord(ByteSpan b, ResetEndpointRecord& r) {
  if (b.size() < kResetEndpointRecordSize) return false;
  r.slotId = le::Get8(b, 0);
  r.endpointAddress = le::Get8(b, 10);
  r.option = le::Get8(b, 58);
  return true;
}

// Four 32-bit words without gaps, at 0, 4, 8 and 12.
std::array<uint8_t, kIsochCounterRecordSize> EncodeIsochCounterRecord(const IsochCounterRecord& r) {
  auto b = Cleared<kIsochCounterRecordSize>();
  le::Put32(b, 0, r.detected);
  le::Put32(b, 4, r.microframeIndex);
  le::Put32(b, 8, r.value2);
  le::Put32(b, 12, r.value3);
  return b;
}

bool DecodeIsochCounterRecord(ByteSpan b, IsochCounterRecord& r) {
  if (b.size() < kIsochCounterRecordSize) return false;
  r.detected = le::Get32(b, 0);
  r.microframeIndex = le::Get32(b, 4);
  r.value2 = le::Get32(b, 8);
  r.value3 = le::Get32(b, 12);
  return true;
}

// --- Slots, ports, notifications --------------------------------------------

std::array<uint8_t, kEnumerateRecordSize> EncodeEnumerateRecord(const EnumerateRecord& r) {
  // Fields are packed without alignment: the packet size takes bytes 5 and 6, so the 64-bit handle
  // starts at 7 and ends at 14. Byte 17 carries no field and stays zero.
  auto b = Cleared<kEnumerateRecordSize>();
  le::Put8(b, 0, r.rootPort);
  le::Put8(b, 1, r.speed);
  le::Put8(b, 2, r.blockSetAddress);
  le::Put8(b, 3, r.slotId);
  le::Put8(b, 4, r.deviceAddress);
  le::Put16(b, 5, r.maxPacketSize0);
  le::Put64(b, 7, r.endpoint0Handle);
  le::Put8(b, 15, r.ttPort);
  le::Put8(b, 16, r.ttHubSlotId);
  le::Put8(b, 18, r.hubFlag);
  le::Put32(b, 19, r.routeString);
  le::Put8(b, 23, r.hubPortCount);
  return b;
}

bool DecodeEnumerateRecord(ByteSpan b, EnumerateRecord& r) {
  if (b.size() < kEnumerateRecordSize) return false;
  r.rootPort = le::Get8(b, 0);
  r.speed = le::Get8(b, 1);
  r.blockSetAddress = le::Get8(b, 2);
  r.slotId = le::Get8(b, 3);
  r.deviceAddress = le::Get8(b, 4);
  r.maxPacketSize0 = le::Get16(b, 5);
  r.endpoint0Handle = le::Get64(b, 7);
  r.ttPort = le::Get8(b, 15);
  r.ttHubSlotId = le::Get8(b, 16);
  // Byte 17 is passed over, matching the encoder.
  r.hubFlag = le::Get8(b, 18);
  r.routeString = le::Get32(b, 19);
  r.hubPortCount = le::Get8(b, 23);
  return true;
}

// One port byte pushes the three 32-bit words to offsets 1, 5 and 9, so the fields end after 13
// bytes.
std::array<uint8_t, kPortFunctionRecordSize> EncodePortFunctionRecord(const PortFunctionRecord& r) {
  auto b = Cleared<kPortFunctionRecordSize>();
  le::Put8(b, 0, r.port);
  le::Put32(b, 1, r.function);
  le::Put32(b, 5, r.parameter);
  le::Put32(b, 9, r.result);
  return b;
}

bool DecodePortFunctionRecord(ByteSpan b, PortFunctionRecord& r) {
  if (b.size() < kPortFunctionRecordSize) return false;
  r.port = le::Get8(b, 0);
  r.function = le::Get32(b, 1);
  r.parameter = le::Get32(b, 5);
  r.result = le::Get32(b, 9);
  return true;
}

std::array<uint8_t, kDeviceNotificationSize> EncodeDeviceNotification(const DeviceNotification& r) {
  auto b = Cleared<kDeviceNotificationSize>();
  le::Put32(b, 0, r.word0);
  le::Put32(b, 4, r.packetWord);
  le::Put32(b, 8, r.word2);
  le::Put32(b, 12, r.word3);
  // The kind is the last word, behind the four data words, so it has to be read from offset 16 and
  // not from the front.
  le::Put32(b, 16, r.kind);
  return b;
}

bool DecodeDeviceNotification(ByteSpan b, DeviceNotification& r) {
  if (b.size() < kDeviceNotificationSize) return false;
  r.word0 = le::Get32(b, 0);
  r.packetWord = le::Get32(b, 4);
  r.word2 = le::Get32(b, 8);
  r.word3 = le::Get32(b, 12);
  r.kind = le::Get32(b, 16);
  return true;
}

// --- Controller-level records -------------------------------------------------

std::array<uint8_t, kRegisterRecord32Size> EncodeRegisterRecord32(const RegisterRecord32& r) {
  auto b = Cleared<kRegisterRecord32Size>();
  le::Put32(b, 0, r.space);
  le::Put32(b, 4, r.offset);
  le::Put32(b, 8, r.value);
  return b;
}

bool DecodeRegisterRecord32(ByteSpan b, RegisterRecord32& r) {
  if (b.size() < kRegisterRecord32Size) return false;
  r.space = le::Get32(b, 0);
  r.offset = le::Get32(b, 4);
  r.value = le::Get32(b, 8);
  return true;
}

// Space and offset keep the positions they have in the 32-bit record; only the value grows, to
// bytes 8 to 15. The two layouts carry no tag that tells them apart, so the caller must pick the
// right decoder.
std::array<uint8_t, kRegisterRecord64Size> EncodeRegisterRecord64(const RegisterRecord64& r) {
  auto b = Cleared<kRegisterRecord64Size>();
  le::Put32(b, 0, r.space);
  le::Put32(b, 4, r.offset);
  le::Put64(b, 8, r.value);
  return b;
}

bool DecodeRegisterRecord64(ByteSpan b, RegisterRecord64& r) {
  if (b.size() < kRegisterRecord64Size) return false;
  r.space = le::Get32(b, 0);
  r.offset = le::Get32(b, 4);
  r.value = le::Get64(b, 8);
  return true;
}

std::array<uint8_t, kConfigSpaceRecordSize> EncodeConfigSpaceRecord(const ConfigSpaceRecord& r) {
  auto b = Cleared<kConfigSpaceRecordSize>();
  le::Put8(b, 0, r.direction);
  le::Put32(b, 1, r.offset);
  le::Put32(b, 5, r.length);
  // The data area starts at 9, after one direction byte and two 32-bit words. All of r.data is
  // copied, whatever r.length says.
  std::copy(r.data.begin(), r.data.end(), b.begin() + 9);
  return b;
}

bool DecodeConfigSpaceRecord(ByteSpan b, ConfigSpaceRecord& r) {
  if (b.size() < kConfigSpaceRecordSize) return false;
  r.direction = le::Get8(b, 0);
  r.offset = le::Get32(b, 1);
  r.length = le::Get32(b, 5);
  // The amount copied is fixed too; the decoded length is handed on as read and does not limit the
  // copy.
  std::copy_n(b.begin() + 9, kConfigSpaceDataSize, r.data.begin());
  return true;
}

std::array<uint8_t, kHostControllerInfoSize> EncodeHostControllerInfo(std::u16string_view identification) {
  auto b = Cleared<kHostControllerInfoSize>();
  const size_t maxChars = kHostControllerInfoSize / 2 - 1;  // room for the terminator
  // Longer text is cut without notice. The limit counts UTF-16 units, so a cut can fall inside a
  // surrogate pair. The terminator needs no write of its own, because the bytes after the text are
  // already zero.
  const size_t count = std::min(identification.size(), maxChars);
  for (size_t i = 0; i < count; ++i) le::Put16(b, i * 2, identification[i]);
  return b;
}

std::u16string DecodeHostControllerIdentification(ByteSpan b) {
  std::u16string text;
  // Needing two whole bytes per unit drops an odd last byte: 5 bytes give at most two units. Text
  // without a terminator ends with the input, and empty input gives an empty string.
  for (size_t at = 0; at + 1 < b.size(); at += 2) {
    const char16_t c = le::Get16(b, at);
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

std::array<uint8_t, kHostInfoExtSize> EncodeHostInfoExt(const HostInfoExtRecord& r) {
  auto b = Cleared<kHostInfoExtSize>();
  le::Put16(b, 0, r.value0);
  le::Put16(b, 2, r.value1);
  le::Put8(b, 4, r.value2);
  // The single byte at 4 puts this 16-bit field at the odd offset 5.
  le::Put16(b, 5, r.version);
  return b;
}

bool DecodeHostInfoExt(ByteSpan b, HostInfoExtRecord& r) {
  if (b.size() < kHostInfoExtSize) return false;
  r.value0 = le::Get16(b, 0);
  r.value1 = le::Get16(b, 2);
  r.value2 = le::Get8(b, 4);
  r.version = le::Get16(b, 5);
  return true;
}

// A 32-bit value followed by two separate flag bytes at 4 and 5; the flags are stored as given,
// not reduced to 0 or 1.
std::array<uint8_t, kControllerFlagsSize> EncodeControllerFlags(const ControllerFlagsRecord& r) {
  auto b = Cleared<kControllerFlagsSize>();
  le::Put32(b, 0, r.value);
  le::Put8(b, 4, r.flag1);
  le::Put8(b, 5, r.msiFlag);
  return b;
}

bool DecodeControllerFlags(ByteSpan b, ControllerFlagsRecord& r) {
  if (b.size() < kControllerFlagsSize) return false;
  r.value = le::Get32(b, 0);
  r.flag1 = le::Get8(b, 4);
  r.msiFlag = le::Get8(b, 5);
  return true;
}

// Three 64-bit fields come first and two 32-bit ones after them, so the fields fill 32 bytes with
// no gap.
std::array<uint8_t, kBufferRecordSize> EncodeBufferRecord(const BufferRecord& r) {
  auto b = Cleared<kBufferRecordSize>();
  le::Put64(b, 0, r.handle);
  le::Put64(b, 8, r.address);
  le::Put64(b, 16, r.address64);
  le::Put32(b, 24, r.length);
  le::Put32(b, 28, r.alignment);
  return b;
}

bool DecodeBufferRecord(ByteSpan b, BufferRecord& r) {
  if (b.size() < kBufferRecordSize) return false;
  r.handle = le::Get64(b, 0);
  r.address = le::Get64(b, 8);
  r.address64 = le::Get64(b, 16);
  r.length = le::Get32(b, 24);
  r.alignment = le::Get32(b, 28);
  return true;
}

std::vector<uint8_t> EncodeBufferDataRecord(const BufferDataHeader& header, ByteSpan data) {
  // The size follows header.length, not the data passed in. Widening to size_t before the addition
  // keeps a length near the 32-bit limit from wrapping where size_t is 64 bits.
  std::vector<uint8_t> b(size_t{header.length} + kBufferDataOverhead, 0);
  le::Put64(b, 0, header.handle);
  le::Put32(b, 8, header.offset);
  le::Put32(b, 12, header.length);
  // Short data leaves the rest of the payload zero and long data is cut: with a length of 8, 5
  // bytes of data are followed by 3 zeros, and 10 bytes lose their last 2.
  const size_t count = std::min(data.size(), size_t{header.length});
  std::copy_n(data.begin(), count, b.begin() + kBufferDataHeaderSize);
  return b;
}

// The payload is returned as a view into the input, not a copy, so the input buffer must outlive
// any use of data.
bool DecodeBufferDataRecord(ByteSpan b, BufferDataHeader& header, ByteSpan& data) {
  if (b.size() < kBufferDataOverhead) return false;
  const uint32_t length = le::Get32(b, 12);
  // The check above makes this subtraction unable to go below zero, while adding the overhead to a
  // length taken from the record could wrap on a 32-bit size_t. Header and data are set only after
  // both checks have passed.
  if (b.size() - kBufferDataOverhead < length) return false;
  header.handle = le::Get64(b, 0);
  header.offset = le::Get32(b, 8);
  header.length = length;
  data = b.subspan(kBufferDataHeaderSize, length);
  return true;
}

}  // namespace drvchannel
