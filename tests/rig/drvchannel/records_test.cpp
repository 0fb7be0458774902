// Golden bytes for every wire record of the test driver protocol. Each golden
// image is written out by offset, independently of the codec, so a shifted
// field, a wrong width or a big-endian slip shows up as a byte mismatch.
#include <drvchannel/records.h>

#include "byte_image.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>
#include <vector>

namespace drvchannel {
namespace {

// Golden images are written out by offset.
constexpr auto& Golden = drvtest::Bytes;
using drvtest::Vec;

// Multi-byte fields mostly hold values whose bytes differ, so a reversed byte order or a
// neighbouring field's bytes cannot pass for the right ones.
TEST(TransferRecordCodec, EveryFieldAtItsOffset) {
  TransferRecord r;
  r.endpointHandle = 0x1122334455667788ull;
  // The setup packet is two single bytes followed by three 16-bit words, 8 bytes in all. Each word
  // is stored low byte first, so 0x0409 becomes 09 04.
  r.setup = {0x80, 0x06, 0x0100, 0x0409, 0x0012};
  r.timeoutMs = 0xFFFFFFFFull;
  r.dataLength = 0x00000012;
  r.dataAddress = 0x0000700012345678ull;
  r.statusWordAddress = 0x00007000AABBCCDDull;
  r.dataDirection = 1;
  r.overlappedAddress = 0x0000700001020304ull;
  r.waitFlag = 1;
  r.hostToDevice = 1;
  r.transferParameter = 0xA5;
  r.bytesTransferred = 0x01020304;
  r.optionBit0 = 1;
  r.optionBit2 = 1;
  r.readFlag = 1;
  r.optionBit3 = 1;
  r.singleStepMarker = 1;
  r.singleStepStage = 2;
  r.startMicroframeAddress = 0x1000200030004000ull;
  r.endMicroframeAddress = 0x5000600070008000ull;
  r.optionByte = 1;
  r.optionBit6 = 1;

  // The record is packed, without padding for alignment: the 4-byte count at 102 ends exactly
  // where the flag at 106 begins, and 8-byte fields sit at 134 and 150. Copying a naturally
  // aligned struct would not produce this image.
  const auto golden = Golden(201, {
      {0, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},  // endpoint handle
      {20, {0x80, 0x06, 0x00, 0x01, 0x09, 0x04, 0x12, 0x00}},  // setup packet
      {28, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},              // time-out widened
      {36, {0x12, 0, 0, 0}},                                   // data length
      {40, {0x78, 0x56, 0x34, 0x12, 0x00, 0x70, 0, 0}},        // data address
      {48, {0xDD, 0xCC, 0xBB, 0xAA, 0x00, 0x70, 0, 0}},        // status word address
      {56, {1, 0, 0, 0}},                                      // direction
      {88, {0x04, 0x03, 0x02, 0x01, 0x00, 0x70, 0, 0}},        // OVERLAPPED address
      {96, {1}},                                               // wait flag
      {97, {1}},                                               // host to device
      {98, {0xA5, 0, 0, 0}},                                   // transfer parameter
      {102, {0x04, 0x03, 0x02, 0x01}},                         // bytes transferred
      {106, {1}},                                              // option bit 0
      {123, {1}},                                              // option bit 2
      {124, {1, 0, 0, 0}},                                     // read flag
      {128, {1}},                                              // option bit 3
      {129, {1}},                                              // single-step marker
      {130, {2, 0, 0, 0}},                                     // stage
      {134, {0x00, 0x40, 0x00, 0x30, 0x00, 0x20, 0x00, 0x10}}, // start microframe address
      {150, {0x00, 0x80, 0x00, 0x70, 0x00, 0x60, 0x00, 0x50}}, // end microframe address
      {191, {1}},                                              // option byte
      {192, {1}},                                              // option bit 6
  });
  const auto encoded = EncodeTransferRecord(r);
  // The whole buffer is compared, so its length of 201 and the bytes between the fields are
  // checked along with the fields.
  EXPECT_EQ(Vec(encoded), golden);
  EXPECT_TRUE(TransferRecordReservedBytesClear(encoded));

  TransferRecord back;
  ASSERT_TRUE(DecodeTransferRecord(golden, back));
  // Encoding the decoded record again checks the decoder without listing each field: one it
  // skipped would keep its default instead of the golden value.
  EXPECT_EQ(Vec(EncodeTransferRecord(back)), golden);
}

TEST(TransferRecordCodec, ReservedBytesAndShortInput) {
  auto bytes = EncodeTransferRecord(TransferRecord{});
  EXPECT_TRUE(TransferRecordReservedBytesClear(bytes));
  // These offsets are the edges of the gaps between fields. For example, 8 and 19 bound the gap
  // between the endpoint handle, which ends at 7, and the setup packet, which starts at 20. Of the
  // gap from 142 to 149 only the first byte is probed.
  for (size_t reserved : {8u, 19u, 60u, 87u, 107u, 122u, 142u, 158u, 190u, 193u, 200u}) {
    // Each round starts from a clean copy, so exactly one reserved byte is set and the result can
    // be put down to that offset.
    auto dirty = bytes;
    dirty[reserved] = 1;
    EXPECT_FALSE(TransferRecordReservedBytesClear(dirty)) << "offset " << reserved;
  }
  TransferRecord r;
  // The marker value shows that the decoder checks the length before it writes to the record. The
  // input below is 200 bytes, one short of the full 201.
  r.dataLength = 77;
  EXPECT_FALSE(DecodeTransferRecord(std::span<const uint8_t>(bytes.data(), 200), r));
  EXPECT_EQ(r.dataLength, 77u);  // untouched on a short input
  // A short buffer also yields false, so false does not necessarily mean that a reserved byte is
  // set.
  EXPECT_FALSE(TransferRecordReservedBytesClear(std::span<const uint8_t>(bytes.data(), 200)));
}

TEST(EndpointRecordCodec, OpenEndpointAndStreamsLayout) {
  EndpointRecord r;
  r.slotId = 3;
  r.hubFlag = 1;
  r.hubPorts = 4;
  r.port = 2;
  r.endpointAddress = 0x81;
  r.maxPacketSize = 0x0400;
  r.interval = 7;
  r.mult = 2;
  r.endpointType = 2;
  r.maxBurst = 15;
  r.bytesPerInterval = 0x1234;
  r.maxPrimaryStreams = 0x0005;
  r.numberOfStreams = 0x0010;
  r.errorCount = 3;
  // Widths vary between neighbours: the endpoint type takes 4 bytes at 24, while the burst size is
  // the single byte at 32 and pushes the 16-bit bytes-per-interval value to the odd offset 33. The
  // error count is the last byte, at 57, which gives the record its length of 58.
  const auto golden = Golden(58, {{0, {3}}, {2, {1}}, {4, {4}}, {9, {2}}, {10, {0x81}},
                                  {20, {0x00, 0x04}}, {22, {7}}, {23, {2}}, {24, {2, 0, 0, 0}},
                                  {32, {15}}, {33, {0x34, 0x12}}, {43, {0x05, 0x00}},
                                  {45, {0x10, 0x00}}, {57, {3}}});
  EXPECT_EQ(Vec(EncodeEndpointRecord(r)), golden);
  EndpointRecord back;
  ASSERT_TRUE(DecodeEndpointRecord(golden, back));
  EXPECT_EQ(Vec(EncodeEndpointRecord(back)), golden);
  // Dropping one byte loses only the error count, and the record is still refused as a whole.
  EXPECT_FALSE(DecodeEndpointRecord(std::span<const uint8_t>(golden.data(), 57), back));
}

TEST(EndpointRecordCodec, ResetEndpointAndIsochCounters) {
  // The slot and endpoint address sit at the same offsets, 0 and 10, as in the endpoint record.
  // The option byte at 58 follows directly after that record's 58 bytes, hence the length of 59.
  const auto reset = Golden(59, {{0, {9}}, {10, {0x82}}, {58, {1}}});
  EXPECT_EQ(Vec(EncodeResetEndpointRecord({9, 0x82, 1})), reset);
  ResetEndpointRecord r;
  ASSERT_TRUE(DecodeResetEndpointRecord(reset, r));
  EXPECT_EQ(r.slotId, 9);
  EXPECT_EQ(r.endpointAddress, 0x82);
  EXPECT_EQ(r.option, 1);

  // Four 32-bit words fill the 16 bytes. The last two values have their top bit set, so they also
  // show that the full unsigned range survives: 0x800000FF is stored as FF 00 00 80.
  const auto counters = Golden(16, {{0, {1, 0, 0, 0}}, {4, {0x78, 0x56, 0x34, 0x12}},
                                    {8, {0xEF, 0xBE, 0xAD, 0xDE}}, {12, {0xFF, 0, 0, 0x80}}});
  EXPECT_EQ(Vec(EncodeIsochCounterRecord({1, 0x12345678, 0xDEADBEEF, 0x800000FF})), counters);
  IsochCounterRecord c;
  ASSERT_TRUE(DecodeIsochCounterRecord(counters, c));
  EXPECT_EQ(c.microframeIndex, 0x12345678u);
  EXPECT_EQ(c.value3, 0x800000FFu);
}

TEST(SlotAndPortCodecs, EnumerateRecordLayout) {
  EnumerateRecord r;
  r.rootPort = 2;
  r.speed = 3;
  r.blockSetAddress = 1;
  r.slotId = 5;
  r.deviceAddress = 6;
  r.maxPacketSize0 = 0x0200;
  r.endpoint0Handle = 0x0102030405060708ull;
  r.ttPort = 4;
  r.ttHubSlotId = 7;
  r.hubFlag = 1;
  r.routeString = 0x000F4321;
  r.hubPortCount = 8;
  // The 16-bit packet size at 5 pushes the 8-byte endpoint handle to offset 7, and it ends at 14.
  // Byte 17 lies between the hub slot and the hub flag and stays zero here. The route string
  // 0x000F4321 is stored as 21 43 0F 00, and the port count closes the record at 23.
  const auto golden = Golden(24, {{0, {2, 3, 1, 5, 6}}, {5, {0x00, 0x02}},
                                  {7, {8, 7, 6, 5, 4, 3, 2, 1}}, {15, {4, 7, 0, 1}},
                                  {19, {0x21, 0x43, 0x0F, 0x00}}, {23, {8}}});
  EXPECT_EQ(Vec(EncodeEnumerateRecord(r)), golden);
  EnumerateRecord back;
  ASSERT_TRUE(DecodeEnumerateRecord(golden, back));
  EXPECT_EQ(Vec(EncodeEnumerateRecord(back)), golden);
}

TEST(SlotAndPortCodecs, PortFunctionAndNotification) {
  // One port byte followed by three unaligned 32-bit words gives 1 + 3 * 4 = 13 bytes.
  const auto port = Golden(13, {{0, {2}}, {1, {4, 0, 0, 0}}, {5, {0x60, 0x02, 0x02, 0x00}},
                                {9, {0x00, 0x20, 0, 0}}});
  EXPECT_EQ(Vec(EncodePortFunctionRecord({2, kPortFunctionWritePortsc, 0x00020260, 0x2000})), port);
  PortFunctionRecord p;
  ASSERT_TRUE(DecodePortFunctionRecord(port, p));
  EXPECT_EQ(p.parameter, 0x00020260u);
  EXPECT_EQ(p.result, 0x2000u);

  // A function-wake device notification: subtype 6, type 1.
  const auto note = Golden(20, {{0, {1, 2, 3, 4}}, {4, {0x16, 0, 0, 0}}, {16, {0, 0, 0, 0}}});
  // The last argument is encoded at offset 16, where the golden image expects four zero bytes.
  EXPECT_EQ(Vec(EncodeDeviceNotification({0x04030201, 0x16, 0, 0, kNotificationKindDevice})), note);
  DeviceNotification n;
  ASSERT_TRUE(DecodeDeviceNotification(note, n));
  // The packet word 0x16 carries the subtype in its low four bits and the type in the next four,
  // giving 6 and 1.
  EXPECT_EQ(NotificationSubtype(n.packetWord), 6u);
  EXPECT_EQ(NotificationType(n.packetWord), 1u);
  // The missing twentieth byte would only have been zero, but the decoder goes by length and does
  // not fill it in.
  EXPECT_FALSE(DecodeDeviceNotification(std::span<const uint8_t>(note.data(), 19), n));
}

TEST(ControllerCodecs, RegisterRecords) {
  // Three 32-bit words make 12 bytes. The value's top byte, 0x80, comes last, so a decoder that
  // handled the sign bit badly would fail the comparison below.
  const auto r32 = Golden(12, {{0, {1, 0, 0, 0}}, {4, {0x08, 0x04, 0, 0}}, {8, {0x03, 0x02, 0x01, 0x80}}});
  EXPECT_EQ(Vec(EncodeRegisterRecord32({1, 0x408, 0x80010203})), r32);
  RegisterRecord32 a;
  ASSERT_TRUE(DecodeRegisterRecord32(r32, a));
  EXPECT_EQ(a.offset, 0x408u);
  EXPECT_EQ(a.value, 0x80010203u);

  // Only the value widens to 8 bytes here. The two words before it keep their offsets 0 and 4 from
  // the 32-bit record.
  const auto r64 = Golden(16, {{0, {2, 0, 0, 0}}, {4, {0x20, 0, 0, 0}}, {8, {8, 7, 6, 5, 4, 3, 2, 1}}});
  EXPECT_EQ(Vec(EncodeRegisterRecord64({2, 0x20, 0x0102030405060708ull})), r64);
  RegisterRecord64 b;
  ASSERT_TRUE(DecodeRegisterRecord64(r64, b));
  EXPECT_EQ(b.value, 0x0102030405060708ull);
  // At 15 bytes only the top byte of the value is missing, and a partly read value must not be
  // returned as a success.
  EXPECT_FALSE(DecodeRegisterRecord64(std::span<const uint8_t>(r64.data(), 15), b));
}

TEST(ControllerCodecs, ConfigSpaceRecord) {
  ConfigSpaceRecord r;
  r.direction = kConfigSpaceRead;
  r.offset = 0x10;
  r.length = 4;
  r.data[0] = 0xAA;
  r.data[3] = 0xDD;
  // This byte lies far beyond the length of 4. It must be encoded all the same, because the record
  // carries its full 256-byte data area whatever the length field says.
  r.data[255] = 0xEE;
  // The size is 1 + 4 + 4 + 256 = 265, so data[0] lands at offset 9 and data[255] at 264, the last
  // byte.
  const auto golden = Golden(265, {{0, {1}}, {1, {0x10, 0, 0, 0}}, {5, {4, 0, 0, 0}},
                                   {9, {0xAA, 0, 0, 0xDD}}, {264, {0xEE}}});
  EXPECT_EQ(Vec(EncodeConfigSpaceRecord(r)), golden);
  ConfigSpaceRecord back;
  ASSERT_TRUE(DecodeConfigSpaceRecord(golden, back));
  EXPECT_EQ(back.data[255], 0xEE);
  EXPECT_EQ(back.length, 4u);
}

TEST(ControllerCodecs, HostInformationRecords) {
  // The identification is UTF-16 with the low byte first, so the five characters take 10 bytes.
  // The record keeps its fixed 204 bytes, room for 102 units, however short the name is.
  const auto info = EncodeHostControllerInfo(u"xHC-1");
  ASSERT_EQ(info.size(), 204u);
  EXPECT_EQ(Vec(info), Golden(204, {{0, {'x', 0, 'H', 0, 'C', 0, '-', 0, '1', 0}}}));
  EXPECT_EQ(DecodeHostControllerIdentification(info), u"xHC-1");

  // Too long for the record: cut so the terminator still fits.
  const std::u16string longName(150, u'A');
  const auto cut = EncodeHostControllerInfo(longName);
  // Of the 102 units one is kept for the terminator: 101 characters fill bytes 0 to 201, and the
  // terminator takes 202 and 203.
  EXPECT_EQ(DecodeHostControllerIdentification(cut), std::u16string(101, u'A'));
  EXPECT_EQ(cut[202], 0);
  EXPECT_EQ(cut[203], 0);
  // A record without terminator is read only up to its end.
  std::vector<uint8_t> noTerminator(7, 'B');
  // Seven bytes hold three whole units of 0x4242. The odd byte at the end is left out rather than
  // paired with one past the buffer.
  EXPECT_EQ(DecodeHostControllerIdentification(noTerminator), std::u16string(3, u'\x4242'));

  // The third field is a single byte at 4, so the 16-bit version starts at the odd offset 5 and
  // ends the 7-byte record.
  const auto ext = Golden(7, {{0, {0x34, 0x12}}, {2, {0x78, 0x56}}, {4, {0x9A}}, {5, {0x00, 0x01}}});
  EXPECT_EQ(Vec(EncodeHostInfoExt({0x1234, 0x5678, 0x9A, 0x0100})), ext);
  HostInfoExtRecord e;
  ASSERT_TRUE(DecodeHostInfoExt(ext, e));
  EXPECT_EQ(e.version, 0x0100);

  const auto flags = Golden(6, {{0, {0x01, 0x02, 0x03, 0x04}}, {4, {1}}, {5, {1}}});
  EXPECT_EQ(Vec(EncodeControllerFlags({0x04030201, 1, 1})), flags);
  ControllerFlagsRecord f;
  ASSERT_TRUE(DecodeControllerFlags(flags, f));
  EXPECT_EQ(f.msiFlag, 1);
}

TEST(ControllerCodecs, BufferRecords) {
  // Both addresses need more than 32 bits: 0x0000000100002000 has its only high bit in the byte at
  // offset 20. Cutting an address to 32 bits would lose it.
  const auto buffer = Golden(32, {{0, {1, 0, 0, 0, 0, 0, 0, 0}}, {8, {0, 0x10, 0, 0, 0, 0x7F, 0, 0}},
                                  {16, {0, 0x20, 0, 0, 1, 0, 0, 0}}, {24, {0, 0x10, 0, 0}},
                                  {28, {0x40, 0, 0, 0}}});
  EXPECT_EQ(Vec(EncodeBufferRecord({1, 0x00007F0000001000ull, 0x0000000100002000ull, 0x1000, 0x40})), buffer);
  BufferRecord b;
  ASSERT_TRUE(DecodeBufferRecord(buffer, b));
  EXPECT_EQ(b.address64, 0x0000000100002000ull);

  const std::vector<uint8_t> payload = {0xDE, 0xAD, 0xBE, 0xEF};
  const auto data = EncodeBufferDataRecord({0x55, 0x08, 4}, payload);
  // The total is a 16-byte header, the 4 payload bytes and one further byte, which makes 21.
  EXPECT_EQ(data, Golden(21, {{0, {0x55}}, {8, {8, 0, 0, 0}}, {12, {4, 0, 0, 0}},
                              {16, {0xDE, 0xAD, 0xBE, 0xEF}}}));
  BufferDataHeader h;
  ByteSpan view;
  ASSERT_TRUE(DecodeBufferDataRecord(data, h, view));
  EXPECT_EQ(h.length, 4u);
  // Five bytes follow the header, but the view covers only the 4 that the length field announces,
  // so the extra byte does not reach the caller as payload.
  EXPECT_EQ(std::vector<uint8_t>(view.begin(), view.end()), payload);

  // Length 0 is a 17-byte record; a record shorter than its length claims is refused.
  EXPECT_EQ(EncodeBufferDataRecord({1, 0, 0}, {}).size(), 17u);
  auto lying = data;
  // A claimed length of 5 needs 16 + 5 + 1 = 22 bytes, and the record has 21. The payload alone
  // would just fit, so this shows that the bound includes the extra byte.
  lying[12] = 5;
  EXPECT_FALSE(DecodeBufferDataRecord(lying, h, view));
  lying[12] = 0xFF;
  lying[15] = 0xFF;  // 0xFF0000FF: must not wrap the bound
  // Taken as a signed 32-bit number this length would be negative, -16776961, and would slip under
  // a simple upper limit. The comparison has to be made unsigned and wide enough.
  EXPECT_FALSE(DecodeBufferDataRecord(lying, h, view));
  // Sixteen bytes hold a complete header but fall short of the 17-byte minimum.
  EXPECT_FALSE(DecodeBufferDataRecord(std::span<const uint8_t>(data.data(), 16), h, view));
}

TEST(ScalarCodecs, HandlesAndWords) {
  EXPECT_EQ(Vec(EncodeU64(0x0102030405060708ull)), (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(Vec(EncodeU32(0x2000)), (std::vector<uint8_t>{0x00, 0x20, 0, 0}));
  // The second handle has bits set at both ends, so a list that kept only 32 bits of each handle
  // would fail the check on back[1].
  const uint64_t handles[] = {0x11, 0x2200000000000022ull, 0x33, 0x44, 0x55};
  const auto list = EncodeHandleList(handles);
  ASSERT_EQ(list.size(), 40u);  // four streams plus one
  std::vector<uint64_t> back;
  ASSERT_TRUE(DecodeHandleList(list, 5, back));
  EXPECT_EQ(back[1], 0x2200000000000022ull);
  // The caller states how many handles it expects. Six would need 48 bytes, and the list has 40.
  EXPECT_FALSE(DecodeHandleList(list, 6, back));
  uint32_t v = 9;
  // Three bytes cannot form a 32-bit word, so the call fails and v keeps its marker value 9.
  EXPECT_FALSE(DecodeU32(std::span<const uint8_t>(list.data(), 3), v));
  EXPECT_EQ(v, 9u);
}

TEST(ControlCodes, FormulaAndMethods) {
  // The device type is shifted left by 16, the access by 14 and the function by 2, with the method
  // in the lowest two bits. Function 0x921 shifted by 2 is 0x2484, and 0x220000 added to it gives
  // 0x222484.
  EXPECT_EQ(CtlCode(0x22, 0x921, kMethodBuffered, kFileAnyAccess), 0x222484u);
  EXPECT_EQ(MethodOfCode(kIoctlBulkHostToDevice), kMethodInDirect);
  EXPECT_EQ(MethodOfCode(kIoctlBulkDeviceToHost), kMethodOutDirect);
  // Going the other way, the method bits must be dropped before the function is read: 0x2224A2 has
  // method 2 in its low bits and function 0x928 above them.
  EXPECT_EQ(FunctionOfCode(kIoctlBulkDeviceToHost), 0x928u);
  // Every code is distinct and all but the bulk pair are buffered.
  for (size_t i = 0; i < std::size(kAllTestDriverCodes); ++i) {
    const uint32_t code = kAllTestDriverCodes[i];
    if (code != kIoctlBulkHostToDevice && code != kIoctlBulkDeviceToHost) {
      EXPECT_EQ(MethodOfCode(code), kMethodBuffered) << std::hex << code;
    }
    // Starting at i + 1 compares each pair once and keeps a code from being compared with itself.
    for (size_t j = i + 1; j < std::size(kAllTestDriverCodes); ++j) EXPECT_NE(code, kAllTestDriverCodes[j]);
  }
}

}  // namespace
}  // namespace drvchannel
