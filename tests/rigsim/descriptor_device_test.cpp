// The descriptor-set device: chapter-9 answers from its descriptors, stalls
// for everything else, and the fault profile's stall / no answer / short data
// / error.
#include <rigsim/descriptor_device.h>

#include <gtest/gtest.h>

#include "test_devices.h"

namespace rigsim {
namespace {

using Kind = DeviceReply::Kind;

// How far DeviceIn takes a device after its bus reset: left in the default state, then given an
// address, then also given configuration 1. Each later stage includes the steps of the earlier
// one.
enum class Stage { Default, Addressed, Configured };

// One request and the reply expected of a device in the given stage. The name becomes part of the
// gtest name through the generator at the instantiation, so it must be unique there and hold only
// characters gtest takes in a test name.
struct RequestCase {
  const char* name;
  Stage stage;
  SetupPacket setup;
  Kind kind;
  std::vector<uint8_t> answer;  // IN: the bytes expected; OUT: the data sent
};

// Found by gtest when it prints a parameter, so a failure shows the row's name instead of a dump
// of its bytes.
std::ostream& operator<<(std::ostream& os, const RequestCase& c) { return os << c.name; }

// The caller must keep n within v.size(), because nothing here checks it and the iterator would
// run past the end.
std::vector<uint8_t> Prefix(const std::vector<uint8_t>& v, size_t n) { return {v.begin(), v.begin() + n}; }

class ChapterNineTest : public ::testing::TestWithParam<RequestCase> {};

// Builds a SuperSpeed device from the shared test set and walks it to the stage through the calls
// a host would cause. The order matters: before power and a bus reset the device answers no
// request at all. The fault rules are in place from the start, so a rule that matches
// SET_CONFIGURATION(1) would also hit the request made in here.
std::unique_ptr<DescriptorDevice> DeviceIn(Stage stage, UsbSpeed link, std::vector<FaultRule> faults = {}) {
  auto device = std::make_unique<DescriptorDevice>("dut", UsbSpeed::Super, testing::SsDescriptors(), std::move(faults));
  device->OnAttach(link);
  device->OnBusReset();
  if (stage != Stage::Default) device->OnAddress(3);
  if (stage == Stage::Configured) {
    std::vector<uint8_t> none;
    // EXPECT rather than ASSERT, since ASSERT returns without a value and so works only in
    // functions returning void.
    EXPECT_EQ(device->Control({0x00, 9, 1, 0, 0}, none).kind, Kind::Ack);
  }
  return device;
}

TEST_P(ChapterNineTest, AnswersFromItsDescriptors) {
  const RequestCase& c = GetParam();
  auto device = DeviceIn(c.stage, UsbSpeed::Super);
  // An IN request gets a buffer of wLength zeros to fill; an OUT request sends the row's own
  // bytes, such as the six of SetSel.
  std::vector<uint8_t> data(c.setup.DeviceToHost() ? c.setup.wLength : c.answer.size());
  if (!c.setup.DeviceToHost()) data = c.answer;
  const DeviceReply reply = device->Control(c.setup, data);
  ASSERT_EQ(reply.kind, c.kind);
  if (c.kind == Kind::Ack && c.setup.DeviceToHost()) {
    // The length is checked before the bytes. DeviceDescriptorLongerAsk asks for 255 and gets 18,
    // so the buffer's tail is not part of the answer, and a wrong length stops here before Prefix
    // uses it.
    ASSERT_EQ(reply.length, c.answer.size());
    EXPECT_EQ(Prefix(data, reply.length), c.answer);
  }
}

// GET_STATUS of a device: bit 0 is self-powered and bit 1 is remote wakeup, both off here.
const std::vector<uint8_t> kStatusSelfPoweredOff = {0x00, 0x00};

// The setup fields run bmRequestType, bRequest, wValue, wIndex, wLength. For GET_DESCRIPTOR the
// high byte of wValue is the type and the low byte the index, so 0x0201 asks for a second
// configuration and stalls. Several rows come in pairs that differ in one thing, such as U1
// (selector 48) stalling when addressed and accepted when configured, or SET_SEL with six bytes
// and with five. In FunctionSuspend the low byte of wIndex is the interface and the high byte
// holds the suspend options. 0xA1 is a class request and 0xC0 a vendor request.
INSTANTIATE_TEST_SUITE_P(
    Requests, ChapterNineTest,
    ::testing::Values(
        RequestCase{"DeviceDescriptor", Stage::Default, {0x80, 6, 0x0100, 0, 18}, Kind::Ack, testing::kSsDevice},
        RequestCase{"DeviceDescriptorFirst8", Stage::Default, {0x80, 6, 0x0100, 0, 8}, Kind::Ack,
                    Prefix(testing::kSsDevice, 8)},
        RequestCase{"DeviceDescriptorLongerAsk", Stage::Default, {0x80, 6, 0x0100, 0, 255}, Kind::Ack,
                    testing::kSsDevice},
        RequestCase{"ConfigurationHeader", Stage::Addressed, {0x80, 6, 0x0200, 0, 9}, Kind::Ack,
                    Prefix(testing::kSsConfig, 9)},
        RequestCase{"ConfigurationWhole", Stage::Addressed, {0x80, 6, 0x0200, 0, 0xFFFF}, Kind::Ack, testing::kSsConfig},
        RequestCase{"ConfigurationOddLength", Stage::Addressed, {0x80, 6, 0x0200, 0, 13}, Kind::Ack,
                    Prefix(testing::kSsConfig, 13)},
        RequestCase{"ConfigurationIndexTooHigh", Stage::Addressed, {0x80, 6, 0x0201, 0, 9}, Kind::Stall, {}},
        RequestCase{"Bos", Stage::Addressed, {0x80, 6, 0x0F00, 0, 22}, Kind::Ack, testing::kSsBos},
        RequestCase{"Languages", Stage::Addressed, {0x80, 6, 0x0300, 0, 255}, Kind::Ack, {0x04, 0x03, 0x09, 0x04}},
        RequestCase{"String", Stage::Addressed, {0x80, 6, 0x0301, 0x0409, 255}, Kind::Ack, testing::kManufacturer},
        RequestCase{"StringUnknownLanguage", Stage::Addressed, {0x80, 6, 0x0301, 0x0407, 255}, Kind::Stall, {}},
        RequestCase{"StringMissing", Stage::Addressed, {0x80, 6, 0x0305, 0x0409, 255}, Kind::Stall, {}},
        RequestCase{"QualifierAtSuperSpeed", Stage::Addressed, {0x80, 6, 0x0600, 0, 10}, Kind::Stall, {}},
        RequestCase{"DescriptorToInterface", Stage::Addressed, {0x81, 6, 0x2200, 0, 64}, Kind::Stall, {}},
        RequestCase{"GetDescriptorOut", Stage::Addressed, {0x00, 6, 0x0100, 0, 0}, Kind::Stall, {}},
        RequestCase{"GetConfigurationAddressed", Stage::Addressed, {0x80, 8, 0, 0, 1}, Kind::Ack, {0x00}},
        RequestCase{"GetConfigurationConfigured", Stage::Configured, {0x80, 8, 0, 0, 1}, Kind::Ack, {0x01}},
        RequestCase{"SetConfigurationUnknown", Stage::Addressed, {0x00, 9, 7, 0, 0}, Kind::Stall, {}},
        RequestCase{"SetConfigurationInDefault", Stage::Default, {0x00, 9, 1, 0, 0}, Kind::Stall, {}},
        RequestCase{"GetInterface", Stage::Configured, {0x81, 10, 0, 0, 1}, Kind::Ack, {0x00}},
        RequestCase{"GetInterfaceUnconfigured", Stage::Addressed, {0x81, 10, 0, 0, 1}, Kind::Stall, {}},
        RequestCase{"SetInterfaceUnknownAlternate", Stage::Configured, {0x01, 11, 1, 0, 0}, Kind::Stall, {}},
        RequestCase{"SetInterface", Stage::Configured, {0x01, 11, 0, 0, 0}, Kind::Ack, {}},
        RequestCase{"GetStatusDevice", Stage::Addressed, {0x80, 0, 0, 0, 2}, Kind::Ack, kStatusSelfPoweredOff},
        RequestCase{"GetStatusEndpoint", Stage::Configured, {0x82, 0, 0, 0x81, 2}, Kind::Ack, {0x00, 0x00}},
        RequestCase{"GetStatusEndpointMissing", Stage::Configured, {0x82, 0, 0, 0x82, 2}, Kind::Stall, {}},
        RequestCase{"GetStatusInterfaceSuperSpeed", Stage::Configured, {0x81, 0, 0, 0, 2}, Kind::Ack, {0x01, 0x00}},
        RequestCase{"SetFeatureRemoteWake", Stage::Configured, {0x00, 3, 1, 0, 0}, Kind::Ack, {}},
        RequestCase{"SetFeatureU1Addressed", Stage::Addressed, {0x00, 3, 48, 0, 0}, Kind::Stall, {}},
        RequestCase{"SetFeatureU1Configured", Stage::Configured, {0x00, 3, 48, 0, 0}, Kind::Ack, {}},
        RequestCase{"SetFeatureUnknown", Stage::Configured, {0x00, 3, 77, 0, 0}, Kind::Stall, {}},
        RequestCase{"ClearTestMode", Stage::Configured, {0x00, 1, 2, 0, 0}, Kind::Stall, {}},
        RequestCase{"FunctionSuspend", Stage::Configured, {0x01, 3, 0, 0x0300, 0}, Kind::Ack, {}},
        RequestCase{"SetSel", Stage::Addressed, {0x00, 48, 0, 0, 6}, Kind::Ack, {1, 2, 3, 4, 5, 6}},
        RequestCase{"SetSelWrongLength", Stage::Addressed, {0x00, 48, 0, 0, 5}, Kind::Stall, {1, 2, 3, 4, 5}},
        RequestCase{"SetIsochDelay", Stage::Addressed, {0x00, 49, 40, 0, 0}, Kind::Ack, {}},
        RequestCase{"SynchFrame", Stage::Configured, {0x82, 12, 0, 0x81, 2}, Kind::Stall, {}},
        RequestCase{"SetDescriptor", Stage::Configured, {0x00, 7, 0x0100, 0, 0}, Kind::Stall, {}},
        RequestCase{"ClassRequest", Stage::Configured, {0xA1, 1, 0, 0, 4}, Kind::Stall, {}},
        RequestCase{"VendorRequest", Stage::Configured, {0xC0, 0x51, 0, 0, 4}, Kind::Stall, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Sets features of two recipients, the device and an endpoint, and checks that each shows only in
// the status of its own recipient, then that a bus reset drops them.
TEST(DescriptorDeviceState, FeaturesShowInGetStatus) {
  auto device = DeviceIn(Stage::Configured, UsbSpeed::Super);
  std::vector<uint8_t> none, status(2);
  ASSERT_EQ(device->Control({0x00, 3, 1, 0, 0}, none).kind, Kind::Ack);   // remote wake
  ASSERT_EQ(device->Control({0x00, 3, 49, 0, 0}, none).kind, Kind::Ack);  // U2
  ASSERT_EQ(device->Control({0x02, 3, 0, 0x81, 0}, none).kind, Kind::Ack);  // halt EP 1 IN
  ASSERT_EQ(device->Control({0x80, 0, 0, 0, 2}, status).kind, Kind::Ack);
  // Remote wakeup is bit 1 and U2 enable is bit 3, so 0x02 + 0x08 = 0x0A. The endpoint halt set
  // just before leaves no trace in the device's status.
  EXPECT_EQ(status, (std::vector<uint8_t>{0x0A, 0x00}));
  ASSERT_EQ(device->Control({0x82, 0, 0, 0x81, 2}, status).kind, Kind::Ack);
  // Bit 0 of an endpoint's status is its halt.
  EXPECT_EQ(status[0], 1);
  // CLEAR_FEATURE with selector 0, the endpoint halt, on the same endpoint 0x81.
  ASSERT_EQ(device->Control({0x02, 1, 0, 0x81, 0}, none).kind, Kind::Ack);
  ASSERT_EQ(device->Control({0x82, 0, 0, 0x81, 2}, status).kind, Kind::Ack);
  EXPECT_EQ(status[0], 0);
  std::vector<uint8_t> sel = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(device->Control({0x00, 48, 0, 0, 6}, sel).kind, Kind::Ack);
  // The last of the six bytes, which shows that the whole data stage was stored.
  EXPECT_EQ(device->ExitLatencies()[5], 6);
  // A bus reset forgets everything set above.
  device->OnBusReset();
  // Addressed again but not configured, so the configuration read below is the one the reset left.
  device->OnAddress(4);
  ASSERT_EQ(device->Control({0x80, 0, 0, 0, 2}, status).kind, Kind::Ack);
  EXPECT_EQ(status[0], 0);
  EXPECT_EQ(device->Configuration(), 0);
}

// Silence differs from a stall: a device that is off, or powered but not yet reset, gives no reply
// of any kind. Both states are checked with a request that is answered once the reset is done.
TEST(DescriptorDeviceState, UnpoweredDeviceDoesNotAnswer) {
  DescriptorDevice device("dut", UsbSpeed::Super, testing::SsDescriptors());
  std::vector<uint8_t> data(18);
  EXPECT_EQ(device.Control({0x80, 6, 0x0100, 0, 18}, data).kind, Kind::NoAnswer);
  device.OnAttach(UsbSpeed::High);
  EXPECT_EQ(device.Control({0x80, 6, 0x0100, 0, 18}, data).kind, Kind::NoAnswer) << "powered, not yet reset";
}

// The set keeps its BOS bytes and only the version in the device descriptor is lowered, so the
// stall does not come from a missing BOS. bcdUSB is little-endian: bytes 00 02 read as 0x0200.
TEST(DescriptorDeviceState, BosOnlyAboveUsb20) {
  DescriptorSet set = testing::SsDescriptors();
  set.device[2] = 0x00;  // bcdUSB 2.00
  set.device[3] = 0x02;
  DescriptorDevice device("dut", UsbSpeed::High, set);
  device.OnAttach(UsbSpeed::High);
  device.OnBusReset();
  std::vector<uint8_t> data(22);
  EXPECT_EQ(device.Control({0x80, 6, 0x0F00, 0, 22}, data).kind, Kind::Stall);
}

// A rule, one request and the three reply fields expected. The length is that of the reply, not of
// the request.
struct FaultCase {
  const char* name;
  FaultRule rule;
  SetupPacket setup;
  Kind kind;
  uint32_t length;
  uint8_t statusByte;
};
std::ostream& operator<<(std::ostream& os, const FaultCase& c) { return os << c.name; }

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

// A rule for GET_DESCRIPTOR sent to the device. A wValue of nullopt matches whichever descriptor
// is asked for; the length matters to ShortData and the status byte to Error.
FaultRule Rule(FaultRule::Action action, std::optional<uint16_t> wValue, uint32_t length = 0, uint8_t statusByte = 0) {
  FaultRule r;
  r.bmRequestType = 0x80;
  r.bRequest = 6;
  r.wValue = wValue;
  r.action = action;
  r.length = length;
  r.statusByte = statusByte;
  return r;
}

TEST_P(FaultTest, ReplacesTheAnswer) {
  const FaultCase& c = GetParam();
  auto device = DeviceIn(Stage::Addressed, UsbSpeed::Super, {c.rule});
  std::vector<uint8_t> data(c.setup.wLength);
  const DeviceReply reply = device->Control(c.setup, data);
  EXPECT_EQ(reply.kind, c.kind);
  EXPECT_EQ(reply.length, c.length);
  EXPECT_EQ(reply.statusByte, c.statusByte);
}

// OtherValueUntouched shows that a rule for 0x0200 leaves a request for 0x0100 alone. ShortData
// cuts but never lengthens: 7 of a 44-byte request gives 7, while 60 on a 9-byte request still
// gives 9. Accept answers a type the device does not have with wLength bytes, 18 or 0 here.
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(
        FaultCase{"StallMatches", Rule(FaultRule::Action::Stall, 0x0100), {0x80, 6, 0x0100, 0, 18}, Kind::Stall, 0, 0},
        FaultCase{"OtherValueUntouched", Rule(FaultRule::Action::Stall, 0x0200), {0x80, 6, 0x0100, 0, 18}, Kind::Ack, 18, 0},
        FaultCase{"NoAnswer", Rule(FaultRule::Action::NoAnswer, std::nullopt), {0x80, 6, 0x0F00, 0, 5}, Kind::NoAnswer, 0, 0},
        FaultCase{"NoHandshake", Rule(FaultRule::Action::NoHandshake, 0x0200), {0x80, 6, 0x0200, 0, 9}, Kind::NoHandshake,
                  0, 0},
        FaultCase{"ShortData", Rule(FaultRule::Action::ShortData, 0x0200, 7), {0x80, 6, 0x0200, 0, 44}, Kind::Ack, 7, 0},
        FaultCase{"ShortDataLongerThanAnswer", Rule(FaultRule::Action::ShortData, 0x0200, 60), {0x80, 6, 0x0200, 0, 9},
                  Kind::Ack, 9, 0},
        FaultCase{"Error", Rule(FaultRule::Action::Error, 0x0100, 0, 0x08), {0x80, 6, 0x0100, 0, 18}, Kind::Error, 0, 0x08},
        FaultCase{"AcceptUnknownType", Rule(FaultRule::Action::Accept, 0xFE00), {0x80, 6, 0xFE00, 0, 18}, Kind::Ack, 18, 0},
        FaultCase{"AcceptZeroLength", Rule(FaultRule::Action::Accept, 0xFE00), {0x80, 6, 0xFE00, 0, 0}, Kind::Ack, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// An accepted request is acknowledged and nothing else: an IN request gets
// zero bytes, and an OUT request changes no state of the device.
TEST(FaultAccept, AcknowledgesWithoutActing) {
  FaultRule halt;
  halt.bmRequestType = 0x02;
  halt.bRequest = 3;
  // Ties the rule to endpoint 0x81, so the same request to endpoint 0x01 still reaches the device.
  halt.wIndex = 0x81;
  halt.action = FaultRule::Action::Accept;
  FaultRule configuration;
  configuration.bRequest = 9;
  // Value 7 keeps the rule off the SET_CONFIGURATION(1) that DeviceIn sends, so the device really
  // is configured before the test starts.
  configuration.wValue = 7;
  configuration.action = FaultRule::Action::Accept;
  FaultRule descriptor = Rule(FaultRule::Action::Accept, 0xFE00);
  auto device = DeviceIn(Stage::Configured, UsbSpeed::Super, {halt, configuration, descriptor});
  std::vector<uint8_t> none;
  // Filled with 0xEE so that the zeros expected below can only have been written by the device.
  std::vector<uint8_t> data(18, 0xEE);

  EXPECT_EQ(device->Control({0x80, 6, 0xFE00, 0, 18}, data).length, 18u);
  EXPECT_EQ(data, std::vector<uint8_t>(18, 0));
  EXPECT_EQ(device->Control({0x02, 3, 0, 0x81, 0}, none).kind, Kind::Ack);
  EXPECT_FALSE(device->EndpointHalted(0x81)) << "accepted, not halted";
  EXPECT_EQ(device->Control({0x02, 3, 0, 0x01, 0}, none).kind, Kind::Ack);
  EXPECT_TRUE(device->EndpointHalted(0x01)) << "the other endpoint halts as it should";
  // Without the rule, configuration 7 would stall; with it the request is acknowledged, and the
  // value read here must survive it.
  const uint8_t before = device->Configuration();
  EXPECT_EQ(device->Control({0x00, 9, 7, 0, 0}, none).kind, Kind::Ack);
  EXPECT_EQ(device->Configuration(), before) << "no configuration 7 was set";
}

TEST(FaultTimes, FiresOnlyAsOftenAsAskedAfterEachPowerUp) {
  FaultRule rule = Rule(FaultRule::Action::Stall, 0x0100);
  rule.times = 2;
  auto device = DeviceIn(Stage::Default, UsbSpeed::Super, {rule});
  std::vector<uint8_t> data(18);
  const SetupPacket getDevice{0x80, 6, 0x0100, 0, 18};
  EXPECT_EQ(device->Control(getDevice, data).kind, Kind::Stall);
  EXPECT_EQ(device->Control(getDevice, data).kind, Kind::Stall);
  EXPECT_EQ(device->Control(getDevice, data).kind, Kind::Ack);
  device->OnAttach(UsbSpeed::Super);
  // The reset is needed as well as the attach, because a powered device that was not reset gives
  // no answer.
  device->OnBusReset();
  EXPECT_EQ(device->Control(getDevice, data).kind, Kind::Stall) << "counting starts again after a power cycle";
}

// With skip 2 and times 1 the matching requests run Ack, Ack, Stall, Ack. The configuration
// request sent first must not use up a skip: if it did, the second device request would already
// stall.
TEST(FaultTimes, ASkipAnswersThatManyRequestsBeforeTheFaultFires) {
  FaultRule rule = Rule(FaultRule::Action::Stall, 0x0100);
  rule.skip = 2;
  rule.times = 1;
  auto device = DeviceIn(Stage::Default, UsbSpeed::Super, {rule});
  std::vector<uint8_t> data(18);
  const SetupPacket getDevice{0x80, 6, 0x0100, 0, 18};
  const SetupPacket getConfiguration{0x80, 6, 0x0200, 0, 9};
  EXPECT_EQ(device->Control(getConfiguration, data).kind, Kind::Ack) << "a request the rule does not match";
  EXPECT_EQ(device->Control(getDevice, data).kind, Kind::Ack);
  EXPECT_EQ(device->Control(getDevice, data).kind, Kind::Ack);
  EXPECT_EQ(device->Control(getDevice, data).kind, Kind::Stall);
  EXPECT_EQ(device->Control(getDevice, data).kind, Kind::Ack);
  device->OnAttach(UsbSpeed::Super);
  device->OnBusReset();
  EXPECT_EQ(device->Control(getDevice, data).kind, Kind::Ack) << "counting starts again after a power cycle";
  EXPECT_EQ(device->Control(getDevice, data).kind, Kind::Ack);
  EXPECT_EQ(device->Control(getDevice, data).kind, Kind::Stall);
}

// CheckDescriptor returns a description of the problem, or nothing when the descriptor is sound,
// so EXPECT_FALSE means accepted.
TEST(Descriptors, ChecksFindWhatIsShorterThanClaimed) {
  EXPECT_FALSE(CheckDescriptor(DescriptorKind::Device, testing::kSsDevice));
  EXPECT_FALSE(CheckDescriptor(DescriptorKind::Configuration, testing::kSsConfig));
  EXPECT_FALSE(CheckDescriptor(DescriptorKind::Bos, testing::kSsBos));
  EXPECT_FALSE(CheckDescriptor(DescriptorKind::String, testing::kManufacturer));

  auto shortDevice = Prefix(testing::kSsDevice, 17);
  EXPECT_TRUE(CheckDescriptor(DescriptorKind::Device, shortDevice));
  auto cutConfig = Prefix(testing::kSsConfig, 40);  // wTotalLength still says 44
  auto problem = CheckDescriptor(DescriptorKind::Configuration, cutConfig);
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find("wTotalLength is 44 but 40"), std::string::npos) << *problem;
  auto overrun = testing::kSsConfig;
  // Offset 18 follows the 9-byte configuration header and the 9-byte interface descriptor, and is
  // the endpoint's bLength. It now claims 32 bytes where 44 - 18 = 26 are left, while wTotalLength
  // still agrees with the data.
  overrun[9 + 9] = 0x20;  // endpoint descriptor claims more than is left
  problem = CheckDescriptor(DescriptorKind::Configuration, overrun);
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find("claiming 32 bytes"), std::string::npos) << *problem;
  auto zeroLength = testing::kSsBos;
  // The BOS header is 5 bytes long, so this is the bLength of the first capability. A length of
  // zero would keep a walk over the capabilities from moving on.
  zeroLength[5] = 0;
  EXPECT_TRUE(CheckDescriptor(DescriptorKind::Bos, zeroLength));
  auto wrongType = testing::kSsBos;
  // Byte 1 is the descriptor type, and 2 is a configuration's.
  wrongType[1] = 2;
  EXPECT_TRUE(CheckDescriptor(DescriptorKind::Bos, wrongType));
  // Claims 6 bytes and has 4; the next one claims 18 and has a single byte.
  EXPECT_TRUE(CheckDescriptor(DescriptorKind::String, std::vector<uint8_t>{0x06, 0x03, 'a', 0}));
  EXPECT_TRUE(CheckDescriptor(DescriptorKind::Device, std::vector<uint8_t>{0x12}));
}

TEST(Descriptors, StringDescriptorFromText) {
  EXPECT_EQ(MakeStringDescriptor("KX Bench"), testing::kManufacturer);
  // Two bytes of UTF-8 become one UTF-16 unit, 0x00FC, stored low byte first, so the length is 2 +
  // 2 = 4.
  const Bytes umlaut = MakeStringDescriptor("\xC3\xBC");
  EXPECT_EQ(umlaut, (Bytes{0x04, 0x03, 0xFC, 0x00}));
  // The header takes 2 bytes and each unit 2 more: 2 + 2 * 126 = 254, the largest even length that
  // fits the one-byte bLength.
  EXPECT_EQ(MakeStringDescriptor(std::string(300, 'a')).size(), 254u) << "cut at 126 code units";
}

}  // namespace
}  // namespace rigsim
