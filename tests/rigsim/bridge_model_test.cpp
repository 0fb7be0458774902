// The USB Type-C bridge model: PPM commands in the class request, their
// answers on the notification endpoint (the notification head, the CCI, the
// data) after the PPM's processing time and only while Command Completed is
// enabled (NAK until then), the errors GET_ERROR_STATUS reports, the
// notification after a wake once notifications are enabled, the silent
// knob, and the connectors' events on the bench.
#include <rigsim/bench.h>
#include <rigsim/bridge_model.h>

#include <platform/clock.h>

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <vector>

namespace rigsim {
namespace {

using Kind = DeviceReply::Kind;
using Bytes = std::vector<uint8_t>;

// Bit 7 of an endpoint address marks IN, so this is endpoint 1, device to host. It has to match
// the last endpoint in BridgeDescriptors, since Read polls it directly instead of asking the model
// which endpoint it found.
constexpr uint8_t kNotificationEndpoint = 0x81;
// These are the port link state codes a hub or host controller reports: 0 is U0 (running), 3 is U3
// (suspended) and 15 is Resume. Sleep and Wake pass them to OnLinkStateChanged.
constexpr uint8_t kLinkU0 = 0, kLinkU3 = 3, kLinkResume = 15;
constexpr uint32_t kCc = BridgeModel::kCommandCompleted;
constexpr uint32_t kErr = BridgeModel::kError;

// Builds a fresh set on each call, so Make can change a byte in its copy without touching other
// tests. Interface 0 comes first and has an interrupt IN endpoint of its own, so a model that took
// the first interrupt endpoint it met would pick 0x82 instead of 0x81. The configuration value is
// 1, which is what the SET_CONFIGURATION requests below select.
DescriptorSet BridgeDescriptors() {
  DescriptorSet set;
  set.device = {0x12, 0x01, 0x20, 0x03, 0x00, 0x00, 0x00, 0x09, 0x5C, 0x7A, 0x40, 0x53, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
  set.configurations = {{
      0x09, 0x02, 0x34, 0x00, 0x02, 0x01, 0x00, 0xA0, 0x32,  // configuration 1, two interfaces
      0x09, 0x04, 0x00, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00,  // interface 0: vendor, interrupt IN 0x82
      0x07, 0x05, 0x82, 0x03, 0x08, 0x00, 0x08,
      0x09, 0x04, 0x01, 0x00, 0x01, 0x12, 0x00, 0x00, 0x00,  // interface 1: the bridge
      0x07, 0x21, 0x00, 0x01, 0x06, 0x00, 0x01,              // bridge capability, PPM supported
      0x07, 0x05, 0x81, 0x03, 0x40, 0x00, 0x04,              // its notification endpoint
      0x06, 0x30, 0x00, 0x00, 0x08, 0x00}};
  return set;
}

// The Bridge Capability's bmAttributes in the configuration above.
constexpr size_t kCapabilityAttributes = 40;

// The 16 bytes GET_CAPABILITY is expected to return unchanged. The byte at offset 4, the number of
// connectors, is 2, in line with the tests that take connectors 1 and 2 as present and refuse 3.
const Bytes kCapability = {0x04, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0x20, 0x01, 0x00, 0x03, 0x00, 0x02};

// Holds one configured bridge and helpers that speak to it as a host would. The knobs (faults,
// failures, pdRelay, pam) are read only while Make runs, so a test sets them first; changing one
// afterwards does nothing to the bridge already built. They keep their values for a later Make in
// the same test.
class BridgeModelTest : public ::testing::Test {
 protected:
  // Uses a processing time of 0, so an answer can be read right after its command without waiting
  // on a clock.
  void Make(bool silent, UsbSpeed speed = UsbSpeed::Super) { Make(silent, 0, {}, speed); }
  // Builds the bridge and takes it through attach, bus reset, address and SET_CONFIGURATION in the
  // order a host does. The last step matters, because an unconfigured bridge stalls PPM commands.
  // A second call replaces the bridge, with its queued notifications and its record of commands.
  void Make(bool silent, uint32_t processingMs, std::map<uint8_t, uint16_t> errors = {},
            UsbSpeed speed = UsbSpeed::Super) {
    BridgeSpec spec{1, silent, false, {}};
    spec.ppm.capability = kCapability;
    spec.ppm.connectorCapability = {0x64, 0x03};
    spec.ppm.processingMs = processingMs;
    spec.ppm.commandErrors = std::move(errors);
    spec.ppm.faults = faults;
    spec.ppm.failCommands = failures;
    spec.pdRelay = pdRelay;
    DescriptorSet descriptors = BridgeDescriptors();
    // The attributes byte goes from 0x01 (PPM only) to 0x03 (PPM and PAM). The offset is 9 + 9 + 7
    // + 9 = 34 bytes of descriptors before the capability, plus 6 into it; inserting a descriptor
    // ahead of it moves the offset.
    if (pam) descriptors.configurations[0][kCapabilityAttributes] |= 0x02;
    bridge = std::make_unique<BridgeModel>("bridge", speed, descriptors, spec);
    bridge->OnAttach(speed);
    bridge->OnBusReset();
    bridge->OnAddress(4);
    std::vector<uint8_t> none;
    // Standard request 9 is SET_CONFIGURATION, here with value 1. A failed assertion returns from
    // Make only, not from the test; a caller that must stop as well wraps the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(bridge->Control({0x00, 9, 1, 0, 0}, none).kind, Kind::Ack);
  }

  // Sends a PPM command block as a class request to an interface (0x21), request 1. wLength
  // follows the size of the block, so a short or long block reaches the model as a request that
  // announces that very size; BridgeStallTest relies on this.
  DeviceReply Send(Bytes block, uint16_t wIndex = 1, uint16_t wValue = 0) {
    const uint16_t wLength = static_cast<uint16_t>(block.size());
    return bridge->Control({0x21, 0x01, wValue, wIndex, wLength}, block);
  }
  // Builds a block with data length 0 and the parameter little-endian in bytes 2 and 3: 0x4001
  // becomes 0x01, 0x40. A command that needs byte 1 or byte 4 and up, such as GET_PDOS, has to go
  // through Send.
  DeviceReply Command(uint8_t command, uint16_t parameter = 0) {
    return Send({command, 0, static_cast<uint8_t>(parameter), static_cast<uint8_t>(parameter >> 8), 0, 0, 0, 0});
  }

  // The next notification, or nothing (the endpoint NAKs).
  std::optional<Bytes> Read() {
    // The buffer is one maximum packet of the endpoint (0x40 bytes). Each read takes one
    // notification off the queue. A reply other than NoAnswer or Ack fails the test, but the bytes
    // are still returned.
    Bytes data(64);
    const DeviceReply reply = bridge->Transfer(kNotificationEndpoint, data);
    if (reply.kind == Kind::NoAnswer) return std::nullopt;
    EXPECT_EQ(reply.kind, Kind::Ack);
    data.resize(reply.length);
    return data;
  }

  // The CCI is the little-endian word after the 4-byte head. The connector number sits in bits 1
  // to 7 and the data length in bits 8 to 15, so a change on connector 2 reads 2 << 1 = 4 and a
  // 16-byte answer contributes 16 << 8. The top byte is widened before the shift because a value
  // of 0x80 or more would overflow a signed int. A notification too short to hold a CCI gives 0.
  static uint32_t Cci(const Bytes& n) {
    return n.size() < 8 ? 0 : n[4] | (n[5] << 8) | (n[6] << 16) | (uint32_t{n[7]} << 24);
  }

  // Notifications on, every answer read and acknowledged.
  void EnableAndDrain(uint16_t mask = 0x0001) {
    // The enable is itself an ordinary command and awaits an acknowledgement; without it the next
    // ordinary command would stall. The masks passed here all include bit 0 (Command Completed),
    // which the answers read afterwards depend on. Two commands are then on the model's record:
    // the enable and its acknowledgement.
    ASSERT_EQ(Command(BridgeModel::kSetNotificationEnable, mask).kind, Kind::Ack);
    Acknowledge();
  }
  // Reads what is queued, then acknowledges the command's answer.
  void Acknowledge() {
    // The answer has to be read first, because an acknowledgement that arrives while the answer is
    // still unsent stalls.
    while (Read()) {
    }
    // Parameter 2 is the Command Completed Acknowledge bit. The Connector Change Acknowledge is
    // bit 0, value 1, so this leaves connector changes as they are. The loop after it takes the
    // acknowledgement's own answer, so that the next Read sees only what comes later.
    ASSERT_EQ(Command(BridgeModel::kAckPcrPan, 2).kind, Kind::Ack);
    while (Read()) {
    }
  }

  // Returns the first two data bytes of GET_ERROR_STATUS, whose answer is 8 bytes of head and CCI
  // plus 16 of data. The call changes state: acknowledging the report clears the errors, so a
  // second call returns 0 unless something failed in between. It needs Command Completed enabled
  // and no command outstanding.
  uint16_t ErrorInformation() {
    EXPECT_EQ(Command(BridgeModel::kGetErrorStatus).kind, Kind::Ack);
    const auto status = Read();
    if (!status || status->size() != 24) {
      ADD_FAILURE() << "no error status";
      // No expected value in this document is 0xFFFF, so the caller's comparison fails as well.
      return 0xFFFF;
    }
    Acknowledge();
    return static_cast<uint16_t>((*status)[8] | ((*status)[9] << 8));
  }

  void Sleep() { bridge->OnLinkStateChanged(kLinkU3); }
  // Goes through Resume before U0, as a real link does when it leaves U3.
  void Wake() {
    bridge->OnLinkStateChanged(kLinkResume);
    bridge->OnLinkStateChanged(kLinkU0);
  }

  std::unique_ptr<BridgeModel> bridge;
  PpmRuleFaults faults;  // of the next Make
  // Blocks to fail, each given as a command, which occurrence of it, and how; also of the next
  // Make.
  std::vector<CommandFailure> failures;
  PdRelaySpec pdRelay;  // of the next Make
  bool pam = false;     // the next Make's Bridge Capability has the PAM bit
};

TEST_F(BridgeModelTest, FindsTheEndpointBehindTheBridgeInterface) {
  Make(false);
  EXPECT_EQ(bridge->NotificationEndpoint(), kNotificationEndpoint) << "not the other interface's 0x82";
}

// One command block and the answer it should get. The later fields have defaults, so a plain row
// stops at errorInformation, while a fault row has to write 0 for failingCommand to reach the
// member pointer that names its fault.
struct CommandCase {
  const char* name;
  Bytes block;
  uint32_t cci;
  Bytes data;
  uint16_t errorInformation;  // what GET_ERROR_STATUS reports afterwards
  uint8_t failingCommand = 0;  // the error knob: this command fails with 0018h
  bool PpmRuleFaults::*fault = nullptr;
};
std::ostream& operator<<(std::ostream& os, const CommandCase& c) { return os << c.name; }

class BridgeCommandTest : public BridgeModelTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(BridgeCommandTest, AnswersWithTheHeadTheCciAndTheData) {
  const CommandCase& c = GetParam();
  std::map<uint8_t, uint16_t> knob;
  // The knob maps a command code to the error information it fails with; 0 in the row means no
  // command is made to fail.
  if (c.failingCommand != 0) knob[c.failingCommand] = 0x0018;
  if (c.fault != nullptr) faults.*(c.fault) = true;
  Make(false, 0, knob);
  // Draining first leaves the endpoint empty, so the next thing read is the answer to the row's
  // own block, and the Read after it can prove that nothing else was sent.
  EnableAndDrain();
  ASSERT_EQ(Send(c.block).kind, Kind::Ack);
  const auto answer = Read();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->size(), 8 + c.data.size());
  // The first byte tells the kinds of notification apart: 0x01 here, 0x02 for the PD data
  // notifications further down.
  EXPECT_EQ(Bytes(answer->begin(), answer->begin() + 4), (Bytes{0x01, 0, 0, 0})) << "a PPM notification";
  EXPECT_EQ(Cci(*answer), c.cci);
  EXPECT_EQ(Bytes(answer->begin() + 8, answer->end()), c.data);
  EXPECT_FALSE(Read());
  // Neither a reset nor an acknowledgement leaves an answer to be acknowledged, so Acknowledge
  // would stall after them. A reset also turns notifications off, and GET_ERROR_STATUS could then
  // not be read.
  if (c.block[0] != BridgeModel::kPpmReset && c.block[0] != BridgeModel::kAckPcrPan) {
    Acknowledge();
    EXPECT_EQ(ErrorInformation(), c.errorInformation);
  }
}

// The CCI column is written as flags plus length: kCc | 16 << 8 is Command Completed with 16 data
// bytes, and an error carries no length and no data. Error information is a bit set: 0x0001 for an
// unknown command, 0x0002 for a connector that does not exist, 0x0004 for a bad parameter. A fault
// row mostly repeats the block of a plain row with one fault on: {0x06, 1, ...} normally fails
// with 0x0004 but returns all 16 bytes under capabilityIgnoresDataLength.
INSTANTIATE_TEST_SUITE_P(
    Commands, BridgeCommandTest,
    ::testing::Values(
        CommandCase{"reset", {0x01, 0, 0, 0, 0, 0, 0, 0}, BridgeModel::kResetCompleted, {}, 0},
        CommandCase{"capability", {0x06, 0, 0, 0, 0, 0, 0, 0}, kCc | 16 << 8, kCapability, 0},
        CommandCase{"connector_capability", {0x07, 0, 0x02, 0, 0, 0, 0, 0}, kCc | 2 << 8, {0x64, 0x03}, 0},
        // Bit 7 of the connector byte is not part of the number.
        CommandCase{"connector_status", {0x12, 0, 0x81, 0, 0, 0, 0, 0}, kCc | 9 << 8, Bytes(9, 0), 0},
        CommandCase{"connector_0", {0x07, 0, 0x00, 0, 0, 0, 0, 0}, kCc | kErr, {}, 0x0002},
        CommandCase{"connector_past_the_last", {0x12, 0, 0x03, 0, 0, 0, 0, 0}, kCc | kErr, {}, 0x0002},
        CommandCase{"unknown_code", {0x7F, 0, 0, 0, 0, 0, 0, 0}, kCc | kErr, {}, 0x0001},
        CommandCase{"data_length_not_0", {0x06, 1, 0, 0, 0, 0, 0, 0}, kCc | kErr, {}, 0x0004},
        CommandCase{"error_knob", {0x06, 0, 0, 0, 0, 0, 0, 0}, kCc | kErr, {}, 0x0018, 0x06},
        // GET_PDOS: connector, partner bit 7; offset; bit 2 source, bits 5-12 the count less one.
        CommandCase{"own_source_pdos", {0x10, 0, 0x01, 0, 0xD4, 0, 0, 0}, kCc | 4 << 8, {0x2C, 0x91, 0x01, 0x26}, 0},
        CommandCase{"own_sink_pdos", {0x10, 0, 0x02, 0, 0xC0, 0, 0, 0}, kCc | 4 << 8, {0x2C, 0x91, 0x01, 0x00}, 0},
        CommandCase{"pdos_past_the_offset", {0x10, 0, 0x01, 1, 0xD4, 0, 0, 0}, kCc, {}, 0},
        CommandCase{"pdos_of_connector_0", {0x10, 0, 0x00, 0, 0xD4, 0, 0, 0}, kCc | kErr, {}, 0x0002},
        CommandCase{"pdos_of_no_partner", {0x10, 0, 0x81, 0, 0xC4, 0, 0, 0}, kCc | kErr, {}, 0x0004},
        // The faults of the command tests' checks.
        CommandCase{"fault_capability_ignores_data_length", {0x06, 1, 0, 0, 0, 0, 0, 0}, kCc | 16 << 8, kCapability, 0,
                    0, &PpmRuleFaults::capabilityIgnoresDataLength},
        CommandCase{"fault_connector_capability_ignores_data_length", {0x07, 1, 0x01, 0, 0, 0, 0, 0}, kCc | 2 << 8,
                    {0x64, 0x03}, 0, 0, &PpmRuleFaults::connectorCapabilityIgnoresDataLength},
        CommandCase{"fault_operation_mode_when_empty", {0x12, 0, 0x01, 0, 0, 0, 0, 0}, kCc | 9 << 8,
                    {0, 0, 0x01, 0, 0, 0, 0, 0, 0}, 0, 0, &PpmRuleFaults::operationModeWhenEmpty},
        CommandCase{"fault_partner_flags_when_empty", {0x12, 0, 0x01, 0, 0, 0, 0, 0}, kCc | 9 << 8,
                    {0, 0, 0x20, 0, 0, 0, 0, 0, 0}, 0, 0, &PpmRuleFaults::partnerFlagsWhenEmpty},
        CommandCase{"fault_pdos_for_connector_zero", {0x10, 0, 0x00, 0, 0xD4, 0, 0, 0}, kCc | 4 << 8,
                    {0x2C, 0x91, 0x01, 0x26}, 0, 0, &PpmRuleFaults::pdosForConnectorZero},
        CommandCase{"fault_bad_parameter_as_connector", {0x06, 1, 0, 0, 0, 0, 0, 0}, kCc | kErr, {}, 0x0002, 0,
                    &PpmRuleFaults::badParameterAsConnector},
        CommandCase{"fault_reserved_error_bit", {0x7F, 0, 0, 0, 0, 0, 0, 0}, kCc | kErr, {}, 0x2001, 0,
                    &PpmRuleFaults::reservedErrorBit}),
    [](const auto& info) { return std::string(info.param.name); });

// A PD partner shows in the connector's status and brings PDOs of its own
// kind only; a plain device brings none.
struct PartnerCase {
  // Status bytes 2 and 3 form a little-endian word: bits 0 to 2 the operation mode, bit 3
  // connected, bit 4 the connector as provider, bit 5 the USB flag, bits 13 to 15 the partner's
  // type. For pd_sink, 0x403B gives mode 3, connected, provider, USB and type 2 (a UFP).
  const char* name;
  const char* kind;
  Bytes status;         // GET_CONNECTOR_STATUS bytes 2 to 7 (status, Request Data Object)
  size_t sourceLength;  // the partner's source PDO bytes (0: refused)
  size_t sinkLength;
};
std::ostream& operator<<(std::ostream& os, const PartnerCase& c) { return os << c.name; }

class BridgePartnerTest : public BridgeModelTest, public ::testing::WithParamInterface<PartnerCase> {};

TEST_P(BridgePartnerTest, ShowsThePartnerAndItsPdos) {
  const PartnerCase& c = GetParam();
  Make(false);
  EnableAndDrain();
  // The bench calls return an error text, or nothing on success, hence ASSERT_FALSE. Only Command
  // Completed is enabled, so this attach queues no notification ahead of the status answer read
  // next.
  ASSERT_FALSE(bridge->AttachPartner(2, c.kind));
  ASSERT_EQ(Send({0x12, 0, 0x02, 0, 0, 0, 0, 0}).kind, Kind::Ack);
  const auto status = Read();
  ASSERT_TRUE(status);
  ASSERT_EQ(status->size(), 17u);
  // Offset 10 is 8 bytes of head and CCI plus the two Connector Status Change bytes, which are
  // skipped here because the attach has set a bit in them.
  EXPECT_EQ(Bytes(status->begin() + 10, status->begin() + 16), c.status);
  Acknowledge();
  for (const bool source : {true, false}) {
    // 0x82 is connector 2 with bit 7 set, which asks for the partner's PDOs. 0xC4 and 0xC0 differ
    // only in bit 2, source or sink; both have 6 in the bits from 5 up, so seven PDOs are
    // requested and the partner's real count limits the answer.
    ASSERT_EQ(Send({0x10, 0, 0x82, 0, static_cast<uint8_t>(source ? 0xC4 : 0xC0), 0, 0, 0}).kind, Kind::Ack);
    const auto pdos = Read();
    ASSERT_TRUE(pdos);
    const size_t length = source ? c.sourceLength : c.sinkLength;
    EXPECT_EQ(pdos->size(), 8 + length) << source;
    // A partner without PDOs of the asked kind gives an error, not an empty success. With two
    // source PDOs of 4 bytes each, the expected CCI is kCc | 8 << 8.
    EXPECT_EQ(Cci(*pdos), length == 0 ? kCc | kErr : kCc | static_cast<uint32_t>(length) << 8) << source;
    Acknowledge();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Partners, BridgePartnerTest,
    ::testing::Values(
        // PD operation (3), connected, the USB flag, a DFP; a contract on the first PDO.
        PartnerCase{"pd_source", "pd-source", {0x2B, 0x20, 0x2C, 0xB1, 0x04, 0x13}, 8, 0},
        // ... the connector the provider, a UFP.
        PartnerCase{"pd_sink", "pd-sink", {0x3B, 0x40, 0x2C, 0xB1, 0x04, 0x13}, 0, 4},
        PartnerCase{"plain_device", "device", {0x29, 0x40, 0, 0, 0, 0}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The unknown code 0x7F sets bit 0 and connector 0 sets bit 1, so the report is 0x0001 | 0x0002 =
// 0x0003 even though a successful GET_CAPABILITY ran between them.
TEST_F(BridgeModelTest, ErrorsAccumulateUntilAnAcknowledgedErrorStatus) {
  Make(false);
  EnableAndDrain();
  ASSERT_EQ(Command(0x7F).kind, Kind::Ack);
  Acknowledge();
  ASSERT_EQ(Command(BridgeModel::kGetCapability).kind, Kind::Ack);
  Acknowledge();
  ASSERT_EQ(Send({0x07, 0, 0x00, 0, 0, 0, 0, 0}).kind, Kind::Ack);
  Acknowledge();
  EXPECT_EQ(ErrorInformation(), 0x0003) << "a completed command clears nothing";
  EXPECT_EQ(ErrorInformation(), 0) << "the acknowledged report did";
}

// The same two failures without accumulation: the report holds only 0x0002 from the connector 0
// request, and the earlier 0x0001 is gone.
TEST_F(BridgeModelTest, APpmThatKeepsNoErrorsReportsOnlyTheLastCommands) {
  faults.errorsNotKept = true;
  Make(false);
  EnableAndDrain();
  ASSERT_EQ(Command(0x7F).kind, Kind::Ack);
  Acknowledge();
  ASSERT_EQ(Send({0x07, 0, 0x00, 0, 0, 0, 0, 0}).kind, Kind::Ack);
  Acknowledge();
  EXPECT_EQ(ErrorInformation(), 0x0002);
}

// A sink partner has one 4-byte PDO, so with the fault the CCI announces 5 bytes, a length that is
// not a whole number of PDOs.
TEST_F(BridgeModelTest, PartnerPdosOneByteOffWhole) {
  faults.partnerPdosLengthOff = true;
  Make(false);
  EnableAndDrain();
  ASSERT_FALSE(bridge->AttachPartner(1, "pd-sink"));
  ASSERT_EQ(Send({0x10, 0, 0x81, 0, 0xC0, 0, 0, 0}).kind, Kind::Ack);
  const auto pdos = Read();
  ASSERT_TRUE(pdos);
  EXPECT_EQ(Cci(*pdos), kCc | 5 << 8);
}

// Sets up the bridge by hand because Make has no parameter for silentAcknowledge. EnableAndDrain
// still works here: its loops stop at the first NAK and do not insist on an answer to the
// acknowledgement.
TEST_F(BridgeModelTest, TheSilentAcknowledgementKnobAnswersEverythingElse) {
  BridgeSpec spec{1, false, false, {}};
  spec.ppm.silentAcknowledge = true;
  spec.ppm.processingMs = 0;
  bridge = std::make_unique<BridgeModel>("bridge", UsbSpeed::Super, BridgeDescriptors(), spec);
  bridge->OnAttach(UsbSpeed::Super);
  bridge->OnBusReset();
  bridge->OnAddress(4);
  std::vector<uint8_t> none;
  ASSERT_EQ(bridge->Control({0x00, 9, 1, 0, 0}, none).kind, Kind::Ack);
  EnableAndDrain();
  ASSERT_EQ(Command(BridgeModel::kGetCapability).kind, Kind::Ack);
  EXPECT_TRUE(Read());
  ASSERT_EQ(Command(BridgeModel::kAckPcrPan, 2).kind, Kind::Ack);
  EXPECT_FALSE(Read()) << "the acknowledgement is taken, never answered";
  // This is the proof that the silent acknowledgement took effect: if the first GET_CAPABILITY
  // were still outstanding, this one would stall.
  ASSERT_EQ(Command(BridgeModel::kGetCapability).kind, Kind::Ack) << "yet it acknowledged";
  EXPECT_TRUE(Read());
}

// The failure knob fails the second GET_CAPABILITY only: the first and the
// third are answered, and a failed one leaves the PPM free for the next.
struct FailureCase {
  const char* name;
  CommandFailure::How how;
  Kind reply;
};
std::ostream& operator<<(std::ostream& os, const FailureCase& c) { return os << c.name; }

class BridgeFailureKnobTest : public BridgeModelTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BridgeFailureKnobTest, FailsOnlyTheNthBlockOfItsCommand) {
  // The 2 selects the second GET_CAPABILITY block. The enable and the acknowledgements sent in
  // between are other commands and do not advance that count.
  failures = {{BridgeModel::kGetCapability, 2, GetParam().how}};
  Make(false);
  EnableAndDrain();
  ASSERT_EQ(Command(BridgeModel::kGetCapability).kind, Kind::Ack);
  EXPECT_TRUE(Read());
  Acknowledge();
  EXPECT_EQ(Command(BridgeModel::kGetCapability).kind, GetParam().reply);
  EXPECT_FALSE(Read()) << "no answer to the failed command";
  // A stalled or errored block was never taken, so there is nothing to acknowledge. An unanswered
  // one was taken and stays outstanding; without this acknowledgement the third GET_CAPABILITY
  // would stall.
  if (GetParam().how == CommandFailure::How::Unanswered) {
    ASSERT_EQ(Command(BridgeModel::kAckPcrPan, 2).kind, Kind::Ack) << "taken: its answer awaits an acknowledgement";
    while (Read()) {
    }
  }
  ASSERT_EQ(Command(BridgeModel::kGetCapability).kind, Kind::Ack);
  const auto third = Read();
  ASSERT_TRUE(third);
  EXPECT_EQ(Cci(*third) & kCc, kCc);
}

INSTANTIATE_TEST_SUITE_P(Hows, BridgeFailureKnobTest,
                         ::testing::Values(FailureCase{"stall", CommandFailure::How::Stall, Kind::Stall},
                                           FailureCase{"error", CommandFailure::How::Error, Kind::Error},
                                           FailureCase{"unanswered", CommandFailure::How::Unanswered, Kind::Ack}),
                         [](const auto& info) { return std::string(info.param.name); });

// Follows the enable mask through its states. The first answer is never sent, and the reset then
// drops that command, which lets the next one in. A mask of 0x4000 has Connect Change but not bit
// 0, so even the enable's own answer stays unsent, yet it must still be acknowledged. The new mask
// applies to the very command that sets it, which is why the enable with 0x4001 is answered.
TEST_F(BridgeModelTest, AnswersAreSentOnlyWhileCommandCompletedIsEnabled) {
  Make(false);
  ASSERT_EQ(Command(BridgeModel::kGetCapability).kind, Kind::Ack);
  EXPECT_FALSE(Read()) << "notifications are off after an attach";
  ASSERT_EQ(Command(BridgeModel::kPpmReset).kind, Kind::Ack);
  EXPECT_TRUE(Read()) << "a reset is always answered";
  ASSERT_EQ(Command(BridgeModel::kSetNotificationEnable, 0x4000).kind, Kind::Ack);
  EXPECT_FALSE(Read()) << "Connect Change only";
  EXPECT_EQ(bridge->NotificationEnable(), 0x4000);
  ASSERT_EQ(Command(BridgeModel::kAckPcrPan, 2).kind, Kind::Ack) << "an answer not notified awaits its acknowledgement";
  EXPECT_FALSE(Read());
  ASSERT_EQ(Command(BridgeModel::kSetNotificationEnable, 0x4001).kind, Kind::Ack);
  const auto enable = Read();
  ASSERT_TRUE(enable);
  EXPECT_EQ(Cci(*enable), kCc);
  ASSERT_EQ(Command(BridgeModel::kPpmReset).kind, Kind::Ack);
  EXPECT_EQ(bridge->NotificationEnable(), 0);
}

// Virtual time makes the 5 ms exact, because the clock moves only through the SleepMs call. The
// inner block ends the thread's registration before virtual time is switched off again.
TEST_F(BridgeModelTest, AnAnswerComesAfterTheProcessingTime) {
  kx::platform::SetVirtualTimeForTesting(true);
  {
    auto self = kx::platform::ThreadRegistration::ForCurrentThread("bridge model test");
    Make(false, 5);
    ASSERT_EQ(Command(BridgeModel::kPpmReset).kind, Kind::Ack);
    const uint64_t sent = kx::platform::MonotonicMs();
    ASSERT_TRUE(bridge->TransferReadyAtMs());
    EXPECT_EQ(*bridge->TransferReadyAtMs(), sent + 5);
    // Before the answer is due, the model reports when it will be ready but makes no request for a
    // transfer; the request appears once the time has passed. After the answer is read nothing is
    // queued, so there is no ready time either.
    EXPECT_FALSE(bridge->TakeTransferReadyRequest());
    EXPECT_FALSE(Read()) << "still processing";
    kx::platform::SleepMs(5);
    EXPECT_TRUE(bridge->TakeTransferReadyRequest());
    EXPECT_TRUE(Read());
    EXPECT_FALSE(bridge->TransferReadyAtMs());
  }
  kx::platform::SetVirtualTimeForTesting(false);
}

// The command rules: which command the PPM takes while another is
// outstanding, and the answers that follow (their CCIs, in order).
namespace rules {
const Bytes R = {0x01, 0, 0, 0, 0, 0, 0, 0};     // PPM_RESET
const Bytes C = {0x02, 0, 0, 0, 0, 0, 0, 0};     // CANCEL
const Bytes A = {0x04, 0, 0x02, 0, 0, 0, 0, 0};  // ACK_PCR_PAN, command completed
const Bytes G = {0x06, 0, 0, 0, 0, 0, 0, 0};     // GET_CAPABILITY
const Bytes E = {0x05, 0, 0x01, 0, 0, 0, 0, 0};  // SET_NOTIFICATION_ENABLE, Command Completed
constexpr uint32_t kCap = kCc | 16 << 8;
constexpr uint32_t kReset = BridgeModel::kResetCompleted;
// An acknowledgement is answered with this flag alone, without Command Completed, and that answer
// needs no acknowledgement of its own.
constexpr uint32_t kAck = BridgeModel::kAcknowledgeCommand;
constexpr uint32_t kCancelled = kCc | BridgeModel::kCancelCompleted;
}  // namespace rules

// With read false the answers stay queued, so the next block arrives while this command is still
// unanswered; answers must then be empty, since nothing is collected. The reply is that of the
// control request alone: a Stall step can still read an answer an earlier step left behind.
struct RuleStep {
  Bytes block;
  Kind reply;
  bool read;                     // read everything queued after it
  std::vector<uint32_t> answers;  // the CCIs read
};
struct RuleCase {
  const char* name;
  std::vector<RuleStep> steps;
  bool PpmRuleFaults::*fault = nullptr;
};
std::ostream& operator<<(std::ostream& os, const RuleCase& c) { return os << c.name; }

class BridgeRuleTest : public BridgeModelTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(BridgeRuleTest, TakesOrStallsAndAnswersInOrder) {
  const RuleCase& c = GetParam();
  BridgeSpec spec{1, false, false, {}};
  spec.ppm.capability = kCapability;
  spec.ppm.processingMs = 0;
  // The fault is already active during EnableAndDrain, so the set-up's own enable and
  // acknowledgement run under it and can affect the first answer of the row.
  if (c.fault != nullptr) spec.ppm.faults.*(c.fault) = true;
  bridge = std::make_unique<BridgeModel>("bridge", UsbSpeed::Super, BridgeDescriptors(), spec);
  bridge->OnAttach(UsbSpeed::Super);
  bridge->OnBusReset();
  bridge->OnAddress(4);
  std::vector<uint8_t> none;
  ASSERT_EQ(bridge->Control({0x00, 9, 1, 0, 0}, none).kind, Kind::Ack);
  EnableAndDrain();
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const RuleStep& step = c.steps[i];
    EXPECT_EQ(Send(step.block).kind, step.reply) << "step " << i;
    std::vector<uint32_t> read;
    if (step.read)
      while (const auto answer = Read()) read.push_back(Cci(*answer));
    EXPECT_EQ(read, step.answers) << "step " << i;
  }
}

using namespace rules;  // NOLINT
// In the first row, the second GET_CAPABILITY stalls because the first is outstanding, and its
// read collects the first one's answer. The third still stalls, since reading is not
// acknowledging; only after the acknowledgement is the command taken again. In the second row the
// reset also cleared the enable, so the following commands are accepted but read as empty. A
// reset's answer never awaits an acknowledgement, so one sent right after it stalls unless
// ackAfterReset is set.
INSTANTIATE_TEST_SUITE_P(
    Rules, BridgeRuleTest,
    ::testing::Values(
        RuleCase{"ordinary_stalls_until_acknowledged",
                 {{G, Kind::Ack, false, {}},
                  {G, Kind::Stall, true, {kCap}},
                  {G, Kind::Stall, true, {}},
                  {A, Kind::Ack, true, {kAck}},
                  {G, Kind::Ack, true, {kCap}}}},
        RuleCase{"reset_drops_the_outstanding_answer_and_the_enable",
                 {{G, Kind::Ack, false, {}}, {R, Kind::Ack, true, {kReset}}, {G, Kind::Ack, true, {}},
                  {A, Kind::Ack, true, {}}}},
        RuleCase{"cancel_ends_an_unanswered_command_and_needs_an_acknowledgement",
                 {{G, Kind::Ack, false, {}},
                  {C, Kind::Ack, true, {kCancelled}},
                  {G, Kind::Stall, true, {}},
                  {A, Kind::Ack, true, {kAck}},
                  {G, Kind::Ack, true, {kCap}}}},
        RuleCase{"cancel_ends_an_answered_unacknowledged_command",
                 {{G, Kind::Ack, true, {kCap}}, {C, Kind::Ack, true, {kCancelled}}, {A, Kind::Ack, true, {kAck}}}},
        RuleCase{"cancel_with_nothing_outstanding_stalls", {{C, Kind::Stall, true, {}}}},
        RuleCase{"cancel_during_a_reset_stalls", {{R, Kind::Ack, false, {}}, {C, Kind::Stall, true, {kReset}}}},
        RuleCase{"cancel_during_a_cancel_stalls",
                 {{G, Kind::Ack, false, {}}, {C, Kind::Ack, false, {}}, {C, Kind::Stall, true, {kCancelled}}}},
        RuleCase{"cancel_during_an_acknowledgement_stalls",
                 {{G, Kind::Ack, true, {kCap}}, {A, Kind::Ack, false, {}}, {C, Kind::Stall, true, {kAck}}}},
        RuleCase{"acknowledgement_with_nothing_awaiting_stalls",
                 {{A, Kind::Stall, true, {}},
                  {R, Kind::Ack, true, {kReset}},
                  {A, Kind::Stall, true, {}},
                  {E, Kind::Ack, true, {kCc}},
                  {A, Kind::Ack, true, {kAck}},
                  {G, Kind::Ack, true, {kCap}},
                  {A, Kind::Ack, true, {kAck}},
                  {A, Kind::Stall, true, {}}}},
        RuleCase{"acknowledgement_before_the_answer_stalls", {{G, Kind::Ack, false, {}}, {A, Kind::Stall, true, {kCap}}}},
        RuleCase{"reset_completed_and_acknowledge_belong_to_one_answer",
                 {{R, Kind::Ack, true, {kReset}},
                  {E, Kind::Ack, true, {kCc}},
                  {A, Kind::Ack, true, {kAck}},
                  {G, Kind::Ack, true, {kCap}}}},
        // Each fault of the rules, named in the bench file.
        RuleCase{"fault_reset_without_reset_completed", {{R, Kind::Ack, true, {0}}},
                 &PpmRuleFaults::resetWithoutResetCompleted},
        RuleCase{"fault_reset_with_busy", {{R, Kind::Ack, true, {kReset | BridgeModel::kBusy}}},
                 &PpmRuleFaults::resetWithBusy},
        RuleCase{"fault_reset_completed_kept", {{R, Kind::Ack, true, {kReset}}, {E, Kind::Ack, true, {kCc | kReset}}},
                 &PpmRuleFaults::resetCompletedKept},
        RuleCase{"fault_answer_after_reset", {{G, Kind::Ack, false, {}}, {R, Kind::Ack, true, {kReset, kCap}}},
                 &PpmRuleFaults::answerAfterReset},
        RuleCase{"fault_cancel_without_cancel_completed", {{G, Kind::Ack, false, {}}, {C, Kind::Ack, true, {kCc}}},
                 &PpmRuleFaults::cancelWithoutCancelCompleted},
        RuleCase{"fault_answer_after_cancel", {{G, Kind::Ack, false, {}}, {C, Kind::Ack, true, {kCancelled, kCap}}},
                 &PpmRuleFaults::answerAfterCancel},
        RuleCase{"fault_cancel_when_idle", {{C, Kind::Ack, true, {kCc}}, {A, Kind::Ack, true, {kAck}}},
                 &PpmRuleFaults::cancelWhenIdle},
        RuleCase{"fault_cancel_during_reset", {{R, Kind::Ack, false, {}}, {C, Kind::Ack, true, {kReset, kCc}}},
                 &PpmRuleFaults::cancelDuringReset},
        RuleCase{"fault_ack_after_ack",
                 {{G, Kind::Ack, true, {kCap}}, {A, Kind::Ack, true, {kAck}}, {A, Kind::Ack, true, {kAck}},
                  {R, Kind::Ack, true, {kReset}}, {A, Kind::Stall, true, {}}},
                 &PpmRuleFaults::ackAfterAck},
        RuleCase{"fault_ack_after_reset",
                 {{R, Kind::Ack, true, {kReset}}, {A, Kind::Ack, true, {kAck}}, {A, Kind::Stall, true, {}}},
                 &PpmRuleFaults::ackAfterReset},
        RuleCase{"fault_acknowledge_command_kept",
                 // The acknowledgement of the set-up's enable marks the first answer too.
                 {{G, Kind::Ack, true, {kCap | kAck}}, {A, Kind::Ack, true, {kAck}},
                  {G, Kind::Ack, true, {kCap | kAck}}, {A, Kind::Ack, true, {kAck}}, {R, Kind::Ack, true, {kReset}},
                  {E, Kind::Ack, true, {kCc}}},
                 &PpmRuleFaults::acknowledgeCommandKept},
        RuleCase{"fault_ack_without_acknowledge_command",
                 {{G, Kind::Ack, true, {kCap}}, {A, Kind::Ack, true, {0}}, {G, Kind::Ack, true, {kCap}}},
                 &PpmRuleFaults::ackWithoutAcknowledgeCommand}),
    [](const auto& info) { return std::string(info.param.name); });

// Each row breaks one thing in an otherwise valid GET_CAPABILITY request: 4 or 9 bytes where 8 are
// due, or a wValue of 1.
struct StallCase {
  const char* name;
  Bytes block;
  uint16_t wIndex;
  uint16_t wValue;
};
std::ostream& operator<<(std::ostream& os, const StallCase& c) { return os << c.name; }

class BridgeStallTest : public BridgeModelTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(BridgeStallTest, MalformedRequestsStall) {
  Make(false);
  EnableAndDrain();
  const StallCase& c = GetParam();
  const DeviceReply reply = Send(c.block, c.wIndex, c.wValue);
  EXPECT_EQ(reply.kind, Kind::Stall);
  EXPECT_FALSE(Read());
  // The record holds only commands the PPM took, so a malformed block that was stalled but still
  // executed would show up here as a third entry.
  EXPECT_EQ(bridge->Commands().size(), 2u) << "only the enable and its acknowledgement were taken";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, BridgeStallTest,
    ::testing::Values(StallCase{"short_block", {0x06, 0, 0, 0}, 1, 0},
                      StallCase{"long_block", {0x06, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 0},
                      StallCase{"wValue_not_0", {0x06, 0, 0, 0, 0, 0, 0, 0}, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The first half sends a good reset block to interface 0. The second half repeats the bus reset
// and address but leaves out SET_CONFIGURATION. The record is empty at the end because Make itself
// sends only standard requests, no PPM commands.
TEST_F(BridgeModelTest, OnlyTheBridgeInterfaceOfAConfiguredDeviceTakesCommands) {
  Make(false);
  EXPECT_EQ(Send({0x01, 0, 0, 0, 0, 0, 0, 0}, 0).kind, Kind::Stall) << "not the bridge interface";
  bridge->OnBusReset();
  bridge->OnAddress(4);
  EXPECT_EQ(Command(BridgeModel::kPpmReset).kind, Kind::Stall) << "not configured";
  EXPECT_TRUE(bridge->Commands().empty());
}

struct WakeCase {
  const char* name;
  bool silent;
  bool enable;       // notifications enabled before the sleep
  bool resetAfter;   // a PPM reset between enabling and the sleep
  bool notifies;
  UsbSpeed speed = UsbSpeed::Super;  // a USB 2 bridge suspends and resumes its link the same way
};
std::ostream& operator<<(std::ostream& os, const WakeCase& c) { return os << c.name; }

class BridgeWakeTest : public BridgeModelTest, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(BridgeWakeTest, NotifiesAfterAWakeOnlyWhenEnabled) {
  const WakeCase& c = GetParam();
  Make(c.silent, c.speed);
  if (c.enable) {
    // The mask 0x5AE5 includes bit 0, so the enable is answered. It is left unacknowledged, which
    // does not hold back the wake notification.
    ASSERT_EQ(Command(BridgeModel::kSetNotificationEnable, 0x5AE5).kind, Kind::Ack);
  }
  if (c.resetAfter) {
    ASSERT_EQ(Command(BridgeModel::kPpmReset).kind, Kind::Ack);
  }
  // Takes the answers of the set-up, so that whatever is read after the wake can come only from
  // the wake.
  while (Read()) {
  }
  Sleep();
  EXPECT_FALSE(Read()) << "asleep";
  Wake();
  EXPECT_EQ(bridge->TakeTransferReadyRequest(), c.notifies);
  const auto notification = Read();
  ASSERT_EQ(notification.has_value(), c.notifies);
  if (notification) {
    // The connector number is shifted left by one because the CCI's connector field starts at bit
    // 1. The notification is just head and CCI, 8 bytes.
    EXPECT_EQ(*notification, (Bytes{0x01, 0, 0, 0, BridgeModel::kWakeConnector << 1, 0, 0, 0}))
        << "a connector change on connector 1, no data";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Wakes, BridgeWakeTest,
    ::testing::Values(WakeCase{"enabled", false, true, false, true}, WakeCase{"not_enabled", false, false, false, false},
                      WakeCase{"reset_after_enable", false, true, true, false},
                      WakeCase{"silent", true, true, false, false},
                      WakeCase{"enabled_at_high_speed", false, true, false, true, UsbSpeed::High},
                      WakeCase{"not_enabled_at_high_speed", false, false, false, false, UsbSpeed::High}),
    [](const auto& info) { return std::string(info.param.name); });

// The enable's answer is left unread on purpose, so one notification is queued when the reset
// comes. The reset has to clear both the queue and the mask.
TEST_F(BridgeModelTest, ABusResetLosesWhatWasNotRead) {
  Make(false);
  ASSERT_EQ(Command(BridgeModel::kSetNotificationEnable, 0x5AE5).kind, Kind::Ack);
  EXPECT_EQ(bridge->QueuedNotifications(), 1u);
  bridge->OnBusReset();
  EXPECT_EQ(bridge->QueuedNotifications(), 0u);
  EXPECT_EQ(bridge->NotificationEnable(), 0);
}

// The GET_CAPABILITY answer is unread when the reset arrives, which makes it the dropped answer.
// The reset's own answer is still sent first; after it each read returns the dropped one again,
// although the reset has turned notifications off.
TEST_F(BridgeModelTest, AnEchoingPpmKeepsSendingTheDroppedAnswerUntilTheNextCommand) {
  BridgeSpec spec{1, false, false, {}};
  spec.ppm.capability = kCapability;
  spec.ppm.processingMs = 0;
  spec.ppm.faults.echoesDroppedAnswer = true;
  bridge = std::make_unique<BridgeModel>("bridge", UsbSpeed::Super, BridgeDescriptors(), spec);
  bridge->OnAttach(UsbSpeed::Super);
  bridge->OnBusReset();
  bridge->OnAddress(4);
  std::vector<uint8_t> none;
  ASSERT_EQ(bridge->Control({0x00, 9, 1, 0, 0}, none).kind, Kind::Ack);
  EnableAndDrain();
  ASSERT_EQ(Command(BridgeModel::kGetCapability).kind, Kind::Ack);
  ASSERT_EQ(Command(BridgeModel::kPpmReset).kind, Kind::Ack);
  auto answer = Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(Cci(*answer), BridgeModel::kResetCompleted);
  // A fixed count is needed: a loop that reads until the endpoint NAKs, as Acknowledge does, would
  // not end while the echo lasts.
  for (int i = 0; i < 20; ++i) {
    answer = Read();
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(Cci(*answer), kCc | 16 << 8) << i;
  }
  ASSERT_EQ(Command(BridgeModel::kSetNotificationEnable, 1).kind, Kind::Ack);
  answer = Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(Cci(*answer), kCc);
  EXPECT_FALSE(Read()) << "the echo ended with the next command";
}

// Two ordinary blocks are acknowledged on the control endpoint, yet no transfer becomes ready,
// even with Command Completed in the mask.
TEST_F(BridgeModelTest, ASilentBridgeAcceptsCommandsAndNeverAnswers) {
  Make(true);
  EXPECT_EQ(Command(BridgeModel::kPpmReset).kind, Kind::Ack);
  EXPECT_EQ(Command(BridgeModel::kSetNotificationEnable, 0x5AE5).kind, Kind::Ack);
  EXPECT_FALSE(bridge->TakeTransferReadyRequest());
  EXPECT_FALSE(Read());
}

// A connector event on the bench: the Connector Status Change it sets, the
// Connect Status, the notification while its bit is enabled, and the
// acknowledgement that clears it.
struct ConnectorCase {
  const char* name;
  const char* attached;  // what connector 2 starts with
  uint16_t mask;         // the notification enable
  char event;            // 'a' attach a device, 'd' detach, 'h' hard reset
  bool refused;          // the bench event is refused (nothing changes)
  bool notified;         // a notification for connector 2, no data
  uint16_t changes;      // the Connector Status Change then
  bool connected;        // the Connect Status then
  bool PpmRuleFaults::*fault = nullptr;
};
std::ostream& operator<<(std::ostream& os, const ConnectorCase& c) { return os << c.name; }

class BridgeConnectorTest : public BridgeModelTest, public ::testing::WithParamInterface<ConnectorCase> {
 protected:
  // Gives connector 1 nothing and connector 2 the named partner, or nothing for an empty name. A
  // partner present from the start counts as no change: the row attach_on_attached expects a
  // Connector Status Change of 0.
  void MakeWithConnectors(const char* attachedTo2) {
    BridgeSpec spec{1, false, false, {}};
    spec.ppm.capability = kCapability;
    spec.ppm.processingMs = 0;
    spec.connectors = {ConnectorSpec{}, ConnectorSpec{attachedTo2}};
    spec.ppm.faults = faults;
    bridge = std::make_unique<BridgeModel>("bridge", UsbSpeed::Super, BridgeDescriptors(), spec);
    bridge->OnAttach(UsbSpeed::Super);
    bridge->OnBusReset();
    bridge->OnAddress(4);
    std::vector<uint8_t> none;
    ASSERT_EQ(bridge->Control({0x00, 9, 1, 0, 0}, none).kind, Kind::Ack);
  }
  // GET_CONNECTOR_STATUS's data, the answer acknowledged.
  Bytes Status(uint8_t connector) {
    // Needs Command Completed in the mask, or the answer is never sent. Acknowledge acknowledges
    // the command alone, so the connector's change bits survive and can be read again.
    EXPECT_EQ(Command(BridgeModel::kGetConnectorStatus, connector).kind, Kind::Ack);
    const auto answer = Read();
    if (!answer || answer->size() != 17) {
      ADD_FAILURE() << "no connector status";
      // Nine zero bytes let the caller index the status without going out of range after the
      // failure has been recorded.
      return Bytes(9);
    }
    Acknowledge();
    return Bytes(answer->begin() + 8, answer->end());
  }
  // Passes on the bench's refusal text, or nothing when the event took place.
  std::optional<std::string> Event(char event, uint8_t connector = 2) {
    switch (event) {
      case 'a': return bridge->AttachPartner(connector, "device");
      case 'd': return bridge->DetachPartner(connector);
      default: return bridge->HardReset(connector);
    }
  }
};

// For the row attach, the mask 0x4001 lets Connect Change through, so the notification's CCI is 2
// << 1 = 4. The status then shows the change 0x4000 and the word 0x4029: mode 1, connected (bit
// 3), USB (bit 5) and type 2 in bits 13 to 15.
TEST_P(BridgeConnectorTest, SetsTheChangeAndNotifiesWhileEnabled) {
  const ConnectorCase& c = GetParam();
  if (c.fault != nullptr) faults.*c.fault = true;
  ASSERT_NO_FATAL_FAILURE(MakeWithConnectors(c.attached));
  EnableAndDrain(c.mask);
  EXPECT_EQ(Event(c.event).has_value(), c.refused);
  const auto notification = Read();
  ASSERT_EQ(notification.has_value(), c.notified);
  if (notification) { EXPECT_EQ(*notification, (Bytes{0x01, 0, 0, 0, 2 << 1, 0, 0, 0})); }
  const Bytes status = Status(2);
  EXPECT_EQ(status[0] | status[1] << 8, c.changes);
  EXPECT_EQ((status[2] & BridgeModel::kConnectStatus) != 0, c.connected);
  EXPECT_EQ(status[2] | status[3] << 8, c.connected ? 0x4029 : 0) << "USB Default, USB partner, a UFP";
  EXPECT_EQ(Status(1), Bytes(9, 0)) << "the other connector saw nothing";
  // Parameter 1 is accepted even when no change was notified, but it then clears nothing, which
  // the second Status call checks.
  ASSERT_EQ(Command(BridgeModel::kAckPcrPan, 1).kind, Kind::Ack) << "Connector Change Acknowledge";
  while (Read()) {
  }
  const Bytes after = Status(2);
  EXPECT_EQ(after[0] | after[1] << 8, c.notified ? 0 : c.changes) << "only a notified change is acknowledged";
}

// Bit 14 (0x4000) is Connect Change, bit 7 (0x0080) the completed hard reset, bit 0 Command
// Completed. In hard_reset_connect_change_only the mask 0x4001 lacks bit 7, so the change 0x0080
// is set, not notified, and outlives the acknowledgement.
INSTANTIATE_TEST_SUITE_P(
    Events, BridgeConnectorTest,
    ::testing::Values(ConnectorCase{"attach", "", 0x4001, 'a', false, true, 0x4000, true},
                      ConnectorCase{"attach_not_enabled", "", 0x0001, 'a', false, false, 0x4000, true},
                      ConnectorCase{"detach", "device", 0x4001, 'd', false, true, 0x4000, false},
                      ConnectorCase{"hard_reset", "device", 0x0081, 'h', false, true, 0x0080, true},
                      ConnectorCase{"hard_reset_connect_change_only", "device", 0x4001, 'h', false, false, 0x0080, true},
                      ConnectorCase{"attach_on_attached", "device", 0x4001, 'a', true, false, 0, true},
                      ConnectorCase{"detach_nothing", "", 0x4001, 'd', true, false, 0, false},
                      ConnectorCase{"hard_reset_nothing", "", 0x0081, 'h', true, false, 0, false},
                      ConnectorCase{"attach_notified_whatever_the_mask", "", 0x0001, 'a', false, true, 0x4000, true,
                                    &PpmRuleFaults::connectChangeAlwaysNotified},
                      ConnectorCase{"hard_reset_without_reset_complete", "device", 0x0081, 'h', false, true, 0, true,
                                    &PpmRuleFaults::hardResetWithoutResetComplete}),
    [](const auto& info) { return std::string(info.param.name); });

// A bus reset turns every notification off, as a PPM reset does; the
// faulty PPM keeps Command Completed on.
TEST_F(BridgeModelTest, ABusResetTurnsNotificationsOff) {
  // Each pass builds a new bridge, so nothing carries over. Of the mask 0x4081 the faulty PPM
  // keeps only bit 0, giving 0x0001.
  for (const bool faulty : {false, true}) {
    faults.notifiesAfterBusReset = faulty;
    Make(false);
    EnableAndDrain(0x4081);
    bridge->OnBusReset();
    EXPECT_EQ(bridge->NotificationEnable(), faulty ? 0x0001 : 0x0000) << faulty;
  }
}

// Connector 2 changes first and is notified first, so connector 1 is held back until Connector
// Change Acknowledge. The acknowledgement's answer comes out before connector 1's notification
// (CCI 1 << 1 = 2). Connector 1's change is then left unacknowledged, so only the PPM reset can
// have cleared it.
TEST_F(BridgeConnectorTest, OneConnectorIsNotifiedAtATimeAndAResetClearsTheChanges) {
  ASSERT_NO_FATAL_FAILURE(MakeWithConnectors(""));
  EnableAndDrain(0x4001);
  EXPECT_TRUE(Event('a', 2) == std::nullopt);
  EXPECT_TRUE(Event('a', 1) == std::nullopt);
  auto notification = Read();
  ASSERT_TRUE(notification);
  EXPECT_EQ(Cci(*notification), 2u << 1);
  EXPECT_FALSE(Read()) << "connector 1 waits for the acknowledgement";
  ASSERT_EQ(Command(BridgeModel::kAckPcrPan, 1).kind, Kind::Ack);
  std::vector<uint32_t> ccis;
  while (const auto answer = Read()) ccis.push_back(Cci(*answer));
  EXPECT_EQ(ccis, (std::vector<uint32_t>{BridgeModel::kAcknowledgeCommand, 1u << 1}));
  ASSERT_EQ(Command(BridgeModel::kPpmReset).kind, Kind::Ack);
  while (Read()) {
  }
  // The reset turned the mask off, so it is enabled again; otherwise the missing notification
  // below would prove nothing about the cleared change.
  EnableAndDrain(0x4001);
  EXPECT_EQ(bridge->ConnectorChanges(1), 0) << "the reset cleared the change";
  EXPECT_EQ(bridge->PartnerOf(1), "device") << "what is attached stays";
  EXPECT_FALSE(Read());
  EXPECT_EQ(Event('a', 3), "the bridge has no connector 3 (it has 2)");
  EXPECT_EQ(bridge->DetachPartner(1), std::nullopt);
  EXPECT_EQ(bridge->AttachPartner(1, "toaster"),
            "unknown partner kind \"toaster\" (known: device, pd-source, pd-sink, hard-reset-generator, auth-responder, "
            "pd-device)");
}

// The bench action on a bridge's connector, as a script writes it.
struct ConnectorActionCase {
  // When error is set, only the text is compared and the remaining fields are fillers. It is a
  // part of the message, so the wording around it can change.
  const char* text;
  const char* error;  // what the parse says is wrong (nullptr: it parses)
  uint8_t connector;
  BenchAction::ConnectorEvent event;
  const char* partner;
};

// Connector numbers run from 1 to 127, so 0 and 128 are the nearest wrong values on each side. The
// partner has to be given for attach and must be absent for detach.
TEST(ConnectorBenchActionTest, ParsesTheConnectorTheEventAndThePartner) {
  using E = BenchAction::ConnectorEvent;
  const ConnectorActionCase cases[] = {
      {"connector 0:1 2 attach device", nullptr, 2, E::Attach, "device"},
      {"connector 0:1/3 1 detach", nullptr, 1, E::Detach, ""},
      {"connector 0:1 7 hardreset", nullptr, 7, E::HardReset, ""},
      {"connector 0:1 1 powerdirection", nullptr, 1, E::PowerDirection, ""},
      {"connector 0:1 0 detach", "is not a connector number", 0, E::Detach, ""},
      {"connector 0:1 128 detach", "is not a connector number", 0, E::Detach, ""},
      {"connector 0:1 1 attach", "should read: connector", 0, E::Attach, ""},
      {"connector 0:1 1 detach device", "should read: connector", 0, E::Detach, ""},
      {"connector 0:1 1 unplug", "is none of", 0, E::Detach, ""},
  };
  for (const ConnectorActionCase& c : cases) {
    const auto parsed = ParseBenchAction(c.text);
    if (c.error != nullptr) {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.text;
      EXPECT_NE(std::get<std::string>(parsed).find(c.error), std::string::npos) << std::get<std::string>(parsed);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<BenchAction>(parsed)) << std::get<std::string>(parsed);
    const BenchAction& action = std::get<BenchAction>(parsed);
    EXPECT_EQ(action.kind, BenchAction::Kind::Connector) << c.text;
    EXPECT_EQ(action.connector, c.connector) << c.text;
    EXPECT_EQ(action.event, c.event) << c.text;
    // The parsed action carries the partner kind in its device field, which stays empty for events
    // that take no partner.
    EXPECT_EQ(action.device, c.partner) << c.text;
  }
}

// ---- the PD data relay of a bridge with PAM ----

class BridgePdDataTest : public BridgeModelTest {
 protected:
  // Sets pam for good, so a test that also wants a bridge without PAM has to build that one first.
  void MakeWithPam(PdRelaySpec relay = {}) {
    pdRelay = std::move(relay);
    pam = true;
    Make(false);
  }
  // Two values are packed into each field: wValue has the data kind in the low byte and the target
  // in the high byte, wIndex the interface (1) and the connector. For connector 3, wIndex is
  // 0x0301.
  DeviceReply SendPd(Bytes message, uint8_t connector = 1, uint8_t kind = 1, uint8_t target = 0) {
    const auto wLength = static_cast<uint16_t>(message.size());
    return bridge->Control({0x21, 0x02, static_cast<uint16_t>(kind | target << 8),
                            static_cast<uint16_t>(1 | connector << 8), wLength},
                           message);
  }
  // GET_PD_DATA of up to `length` bytes; the bytes, or nothing when it stalls.
  std::optional<Bytes> GetPd(uint16_t length, uint8_t connector = 1) {
    // An empty vector and no value mean different things: the first is an accepted request with no
    // data to return, the second a refused one. The reply is cut to `length`, so a caller can ask
    // for just the beginning of an answer.
    Bytes data(length);
    const DeviceReply reply =
        bridge->Control({0xA1, 0x03, 0x0001, static_cast<uint16_t>(1 | connector << 8), length}, data);
    if (reply.kind != Kind::Ack) return std::nullopt;
    data.resize(reply.length);
    return data;
  }
};

// Byte 1 is the message type; the DIGESTS answer carries 0x01 there, the same code without bit 7.
const Bytes kGetDigests = {0x01, 0x81, 0x00, 0x00};

// As the rows show, status 0x00 goes with an answer from the partner, 0x01 with a PD partner that
// does no authentication, and 0x80 with no PD partner to pass the message to. The last two rows
// set a fault that makes the status disagree with the answer bytes.
struct RelayCase {
  const char* name;
  const char* partner;  // "" for none
  PdRelaySpec relay;
  uint8_t status;
  size_t answerBytes;  // what GET_PD_DATA then returns
};
std::ostream& operator<<(std::ostream& os, const RelayCase& c) { return os << c.name; }

class BridgeRelayTest : public BridgePdDataTest, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(BridgeRelayTest, NotifiesTheStatusOfThePartnerWhateverTheMask) {
  const RelayCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(MakeWithPam(c.relay));
  if (*c.partner != 0) { ASSERT_FALSE(bridge->AttachPartner(1, c.partner)); }
  ASSERT_EQ(bridge->NotificationEnable(), 0);  // nothing enabled: the PD notification comes all the same
  ASSERT_EQ(SendPd(kGetDigests).kind, Kind::Ack);
  // The notification is not ready at once, so the test waits before reading it.
  kx::platform::SleepMs(20);
  // A PD data notification is the 4-byte head alone, without a CCI, and its last byte is the
  // status.
  EXPECT_EQ(Read(), (Bytes{0x02, 0x01, 0x01, c.status}));
  EXPECT_FALSE(Read());
  const auto answer = GetPd(260);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->size(), c.answerBytes);
  if (c.answerBytes != 0) { EXPECT_EQ((*answer)[1], 0x01) << "a DIGESTS answer"; }
  // The message is recorded as relayed even when nothing is attached or the partner cannot answer;
  // only a stalled request leaves no record.
  ASSERT_EQ(bridge->Relay().Relayed().size(), 1u);
  EXPECT_EQ(bridge->Relay().Relayed()[0].second, kGetDigests);
}

// The status says 0x80 although the 68-byte answer exists and can be fetched.
PdRelaySpec ErrorWhenAnswered() {
  PdRelaySpec spec;
  spec.errorWhenAnswered = true;
  return spec;
}
// The reverse case: the status is 0x00 for a partner that gave no answer, so GET_PD_DATA returns 0
// bytes.
PdRelaySpec SuccessWithoutAuthentication() {
  PdRelaySpec spec;
  spec.successWithoutAuthentication = true;
  return spec;
}

// The bench's responder holds chains in slots 0 and 1: 4 + 2 x 32 bytes.
INSTANTIATE_TEST_SUITE_P(
    Partners, BridgeRelayTest,
    ::testing::Values(RelayCase{"responder", "auth-responder", {}, 0x00, 68},
                      RelayCase{"pd_device", "pd-device", {}, 0x01, 0},
                      RelayCase{"pd_source", "pd-source", {}, 0x01, 0},
                      RelayCase{"plain_device", "device", {}, 0x80, 0},
                      RelayCase{"nothing", "", {}, 0x80, 0},
                      RelayCase{"error_when_answered", "auth-responder", ErrorWhenAnswered(), 0x80, 68},
                      RelayCase{"success_without_authentication", "pd-device", SuccessWithoutAuthentication(), 0x00, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The bridge without PAM is built first and has a partner able to answer, so the missing PAM bit
// is the only reason left for its stalls. The second bridge has a record of its own, so the empty
// record at the end covers the requests made to that bridge.
TEST_F(BridgePdDataTest, WithoutPamOrOutsideTheConnectorsPdDataStalls) {
  ASSERT_NO_FATAL_FAILURE(Make(false));
  ASSERT_FALSE(bridge->AttachPartner(1, "auth-responder"));
  EXPECT_EQ(SendPd(kGetDigests).kind, Kind::Stall) << "no PAM";
  EXPECT_FALSE(GetPd(4)) << "no PAM";
  ASSERT_NO_FATAL_FAILURE(MakeWithPam());
  EXPECT_EQ(SendPd(kGetDigests, 0).kind, Kind::Stall) << "connector 0";
  EXPECT_EQ(SendPd(kGetDigests, 3).kind, Kind::Stall) << "beyond the PPM's two";
  EXPECT_EQ(SendPd(kGetDigests, 1, 0x02).kind, Kind::Stall) << "another data kind";
  EXPECT_EQ(SendPd({}, 1).kind, Kind::Stall) << "no message";
  EXPECT_FALSE(GetPd(4, 3));
  EXPECT_TRUE(bridge->Relay().Relayed().empty());
  EXPECT_FALSE(Read());
}

// The answer can be fetched without first reading the notification, and 4 of its 68 bytes are
// enough to show it is there. After the detach the request is still accepted but returns 0 bytes,
// so a later partner cannot be credited with the old answer.
TEST_F(BridgePdDataTest, APartnerChangeDropsItsAnswer) {
  ASSERT_NO_FATAL_FAILURE(MakeWithPam());
  ASSERT_FALSE(bridge->AttachPartner(1, "auth-responder"));
  ASSERT_EQ(SendPd(kGetDigests).kind, Kind::Ack);
  ASSERT_EQ(GetPd(4)->size(), 4u);
  ASSERT_FALSE(bridge->DetachPartner(1));
  EXPECT_EQ(GetPd(4)->size(), 0u);
}

// The message is accepted while the link is in U3, and its notification is held back with no ready
// time given. Resume alone releases it; the link need not have reached U0.
TEST_F(BridgePdDataTest, ASuspendedBridgeSendsNothingUntilItSignalsResume) {
  ASSERT_NO_FATAL_FAILURE(MakeWithPam());
  ASSERT_FALSE(bridge->AttachPartner(1, "auth-responder"));
  Sleep();
  ASSERT_EQ(SendPd(kGetDigests).kind, Kind::Ack);
  kx::platform::SleepMs(20);
  EXPECT_FALSE(bridge->TakeTransferReadyRequest());
  EXPECT_FALSE(bridge->TransferReadyAtMs());
  EXPECT_FALSE(Read());
  bridge->OnLinkStateChanged(kLinkResume);
  EXPECT_TRUE(bridge->TakeTransferReadyRequest());
  EXPECT_EQ(Read(), (Bytes{0x02, 0x01, 0x01, 0x00}));
}

// A power role swap: Power Direction Change (bit 12) and the direction turned
// round in GET_CONNECTOR_STATUS, notified only while bit 12 is enabled.
TEST_F(BridgePdDataTest, APowerRoleSwapIsNotifiedWhileItsBitIsEnabled) {
  // The partner is attached before anything is enabled, so its Connect Change is never notified
  // and stays set beside the swap's bit: 0x4000 | 0x1000 = 0x5000.
  ASSERT_NO_FATAL_FAILURE(Make(false));
  EXPECT_TRUE(bridge->PowerDirectionChange(1)) << "nothing attached to swap with";
  EXPECT_TRUE(bridge->PowerDirectionChange(3));
  ASSERT_FALSE(bridge->AttachPartner(1, "pd-device"));
  EnableAndDrain(0x0001);
  ASSERT_FALSE(bridge->PowerDirectionChange(1));
  kx::platform::SleepMs(5);
  EXPECT_FALSE(Read()) << "not enabled";
  EXPECT_EQ(bridge->ConnectorChanges(1), BridgeModel::kPowerDirectionChange | BridgeModel::kConnectChange);
  ASSERT_EQ(Command(BridgeModel::kGetConnectorStatus, 1).kind, Kind::Ack);
  kx::platform::SleepMs(5);
  const auto status = Read();
  ASSERT_TRUE(status);
  ASSERT_GE(status->size(), 12u);
  // Byte 9 is the high byte of the Connector Status Change, so 0x10 there is bit 12. In byte 10
  // the same value is bit 4, the power direction.
  EXPECT_NE((*status)[9] & 0x10, 0) << "Power Direction Change";
  EXPECT_NE((*status)[10] & 0x10, 0) << "the connector now the provider";
  Acknowledge();
  // A reset clears the changes; with bit 12 enabled the next swap is notified.
  ASSERT_EQ(Command(BridgeModel::kPpmReset).kind, Kind::Ack);
  kx::platform::SleepMs(5);
  while (Read()) {
  }
  // The mask 0x1001 is bit 12 and Command Completed. The reset has already cleared the old Connect
  // Change, so the changes afterwards hold the swap's bit alone.
  EnableAndDrain(0x1001);
  ASSERT_FALSE(bridge->PowerDirectionChange(1));
  kx::platform::SleepMs(5);
  const auto notification = Read();
  ASSERT_TRUE(notification);
  EXPECT_EQ(Cci(*notification), 1u << 1) << "a change on connector 1";
  EXPECT_EQ(bridge->ConnectorChanges(1), BridgeModel::kPowerDirectionChange);
}

}  // namespace
}  // namespace rigsim
