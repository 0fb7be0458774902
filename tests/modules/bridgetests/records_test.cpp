// The bytes the bridge tests put on the wire: every PPM command builder and
// the setup packets of the three class requests.
#include <bridgetests/bridge_device.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>

namespace {

using Block = std::array<uint8_t, 8>;

// The copy goes through memcpy, so records of different types can be compared as plain bytes
// without aliasing trouble. The copy length comes from the array, so the assertion stops the build
// for a record that is not exactly 8 bytes.
template <class Record>
Block BytesOf(const Record& record) {
  static_assert(sizeof(Record) == 8);
  Block bytes;
  std::memcpy(bytes.data(), &record, bytes.size());
  return bytes;
}

// Each builder runs on a record full of 0xEE: what it does not set must be 0.
template <class Record>
Block Built(const std::function<void(Record&)>& build) {
  Record record;
  std::memset(&record, 0xEE, sizeof record);
  build(record);
  return BytesOf(record);
}

// Hiding the record type behind std::function<Block()> lets builders of different records share
// one table.
struct BuilderCase {
  const char* name;
  std::function<Block()> build;
  Block bytes;
};
// GoogleTest prints a failing parameter through this operator, so the report shows the case name
// instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const BuilderCase& c) { return os << c.name; }

using W = CBridgeDevWrapper;

// Byte 0 tells the commands apart, and 16-bit values go low byte first. In the acknowledge rows
// byte 2 is a set of bits: 0x02 for the command response, 0x01 for the asynchronous notification,
// 0x03 for both.
const BuilderCase kBuilders[] = {
    {"reset", [] { return Built<_BRIDGE_PPM_COMMAND>(W::InitPPMResetCommandStruct); }, {0x01, 0, 0, 0, 0, 0, 0, 0}},
    {"cancel", [] { return Built<_BRIDGE_PPM_COMMAND>(W::InitCancelCommandStruct); }, {0x02, 0, 0, 0, 0, 0, 0, 0}},
    {"ack_command_response",
     [] { return Built<_BRIDGE_COMMAND_ACK_PCR_PAN>(W::InitAckPPMCommandResponseCommandStruct); },
     {0x04, 0, 0x02, 0, 0, 0, 0, 0}},
    {"ack_async_notification",
     [] { return Built<_BRIDGE_COMMAND_ACK_PCR_PAN>(W::InitAckPPMAsynchNotificationCommandStruct); },
     {0x04, 0, 0x01, 0, 0, 0, 0, 0}},
    {"ack_both",
     [] { return Built<_BRIDGE_COMMAND_ACK_PCR_PAN>([](auto& r) { W::InitAckPcrPanStruct(r, true, true); }); },
     {0x04, 0, 0x03, 0, 0, 0, 0, 0}},
    {"ack_neither",
     [] { return Built<_BRIDGE_COMMAND_ACK_PCR_PAN>([](auto& r) { W::InitAckPcrPanStruct(r, false, false); }); },
     {0x04, 0, 0x00, 0, 0, 0, 0, 0}},
    {"notification_enable_mask",
     [] {
       // The explicit uint16_t picks the overload that takes a raw mask; 0x4081 goes out as 0x81,
       // 0x40.
       return Built<_BRIDGE_COMMAND_SET_NOTIFICATION_ENABLE>(
           [](auto& r) { W::InitSetNotificationEnableCommandStruct(r, uint16_t{0x4081}); });
     },
     {0x05, 0, 0x81, 0x40, 0, 0, 0, 0}},
    {"notification_enable_union",
     [] {
       // Together the three named bits must give bits 0, 7 and 14, the same 0x4081 as the raw mask
       // above. The lambda may hold the mask by reference because Built runs it before returning.
       _PPM_NOTIFICATION_ENABLE mask{};
       mask.bits.CommandCompleted = 1;
       mask.bits.PDResetComplete = 1;
       mask.bits.ConnectChange = 1;
       return Built<_BRIDGE_COMMAND_SET_NOTIFICATION_ENABLE>(
           [&](auto& r) { W::InitSetNotificationEnableCommandStruct(r, mask); });
     },
     {0x05, 0, 0x81, 0x40, 0, 0, 0, 0}},
    {"capability", [] { return Built<_BRIDGE_PPM_COMMAND>(W::InitGetCapabilityCommandStruct); },
     {0x06, 0, 0, 0, 0, 0, 0, 0}},
    {"connector_capability_masked",
     [] {
       // The top bit of the connector argument must not reach the wire: 0x82 goes in, 0x02 comes
       // out.
       return Built<_BRIDGE_PPM_COMMAND_WITH_CONNECTOR>(
           [](auto& r) { W::InitGetConnectorCapabilityCommandStruct(r, 0x82); });
     },
     {0x07, 0, 0x02, 0, 0, 0, 0, 0}},
    {"connector_status_masked",
     [] {
       return Built<_BRIDGE_PPM_COMMAND_WITH_CONNECTOR>([](auto& r) { W::InitGetConnectorStatusCommandStruct(r, 0x85); });
     },
     {0x12, 0, 0x05, 0, 0, 0, 0, 0}},
    {"error_status", [] { return Built<_BRIDGE_PPM_COMMAND>(W::InitGetErrorStatusCommandStruct); },
     {0x13, 0, 0, 0, 0, 0, 0, 0}},
};

class PpmBuilderTest : public testing::TestWithParam<BuilderCase> {};

TEST_P(PpmBuilderTest, GivesTheCommandBytes) { EXPECT_EQ(GetParam().build(), GetParam().bytes); }

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Builders, PpmBuilderTest, testing::ValuesIn(kBuilders),
                         [](const auto& info) { return std::string(info.param.name); });

struct Setup {
  uint8_t bmRequestType;
  uint8_t bRequest;
  uint16_t wValue;
  uint16_t wIndex;
  uint16_t wLength;
};

// Type and recipient are simply OR-ed, so they must already sit in their final bit positions: 0x21
// going out becomes 0xA1 with the direction bit. The direction also chooses which of the two
// lengths is wLength.
Setup SetupOf(const tagTS_CONTROL_REQUEST& r) {
  const uint8_t type = static_cast<uint8_t>((r.direction ? 0x80 : 0x00) | r.requestType | r.recipient);
  return {type, r.bRequest, r.wValue, r.wIndex, r.direction ? r.inLength : r.outLength};
}

void ExpectSetup(const tagTS_CONTROL_REQUEST& r, const Setup& expected) {
  const Setup s = SetupOf(r);
  EXPECT_EQ(s.bmRequestType, expected.bmRequestType);
  EXPECT_EQ(s.bRequest, expected.bRequest);
  EXPECT_EQ(s.wValue, expected.wValue);
  EXPECT_EQ(s.wIndex, expected.wIndex);
  EXPECT_EQ(s.wLength, expected.wLength);
}

TEST(BridgeSetupPacketTest, SendPpmCommandIsAlwaysEightBytesToTheInterface) {
  _BRIDGE_PPM_COMMAND command;
  W::InitGetCapabilityCommandStruct(command);
  tagTS_CONTROL_REQUEST request;
  // Garbage in every byte, so a field the step leaves unset shows.
  std::memset(static_cast<void*>(&request), 0xEE, sizeof request);
  W::InitSendPPMCommandTransfer(request, command, 3);
  ExpectSetup(request, {0x21, 0x01, 0x0000, 0x0003, 8});
  EXPECT_EQ(request.pOutBuffer, &command);
  EXPECT_EQ(request.pInBuffer, nullptr) << "the whole record is cleared first";
  EXPECT_EQ(request.inLength, 0);
  EXPECT_EQ(request.slotId, 0);
}

TEST(BridgeSetupPacketTest, PdDataPlacesKindTargetInterfaceAndConnector) {
  const std::array<uint8_t, 4> data{0x01, 0x81, 0, 0};
  tagTS_CONTROL_REQUEST send;
  W::InitSendPDDataTransfer(send, data.data(), 4, 2, 1, 1, 0);
  ExpectSetup(send, {0x21, 0x02, 0x0101, 0x0200, 4});
  EXPECT_EQ(send.pOutBuffer, data.data());
  std::array<uint8_t, 260> buffer{};
  tagTS_CONTROL_REQUEST get;
  // Four different values show where each argument lands: 3 and 5 are the high and low bytes of
  // wIndex, 2 and 1 those of wValue. The length 260 needs more than one byte, so a wLength cut to
  // 8 bits would show as 4.
  W::InitGetPDDataTransfer(get, buffer.data(), 260, 3, 2, 1, 5);
  ExpectSetup(get, {0xA1, 0x03, 0x0201, 0x0305, 260});
  EXPECT_EQ(get.pInBuffer, buffer.data());
}

}  // namespace
