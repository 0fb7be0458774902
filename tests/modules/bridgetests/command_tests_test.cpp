// The PPM command tests' own judgements: the capability, connector
// capability and empty connector status fields over annotated answers, the
// Error Information bit by bit and the texts of an exchange's outcome
// without a device; GET_PDOS's requests and partner step on simulated
// bridges.
#include <bridgetests/command_tests.h>
#include <bridgetests/exports.h>

#include <corekit/exceptions.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "bridge_fixture.h"
#include "judge_fixture.h"

namespace {

using Tags = std::vector<unsigned>;

// Joins the top byte of the status, in decimal, to the text: 0x40000000 shifted right by 24 is 64,
// so the line starts with "64:". The expected lines are compared as strings, so this must keep the
// same form as the fixture's Lines().
std::string L(TEST_STATUS status, const std::string& text) { return std::to_string(status >> 24) + ":" + text; }

// Matches a whole line, status prefix included. A fragment is not found this way, which is why the
// absent texts further down are searched with find instead.
bool Has(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Builds an answer from its data bytes alone, so a table need not spell out the common response in
// front of them. Record has to begin with SPPMCommonResponse, be at least that large and be
// trivially copyable, because the bytes are written straight into its memory.
template <class Record>
Record FromData(const std::vector<uint8_t>& data) {
  // Value initialisation zeroes the common response and whatever data the table leaves out, so a
  // short vector reads as zero fields instead of leftover memory.
  Record record{};
  // The copy starts just behind the common response. The smaller of the two sizes is taken, so a
  // vector longer than the record cannot write past its end and a shorter one is not read past its
  // own.
  std::memcpy(reinterpret_cast<uint8_t*>(&record) + sizeof(SPPMCommonResponse), data.data(),
              std::min(data.size(), sizeof record - sizeof(SPPMCommonResponse)));
  return record;
}

// ---- GET_CAPABILITY's data ----
struct CapabilityCase {
  // Also becomes the suffix of the test's name, so it must be unique within its table and hold
  // only letters, digits and underscores, or GoogleTest rejects it.
  const char* name;
  std::vector<uint8_t> data;  // the 16 data bytes
  // The rows in the order they are logged, with repeats kept: a row logged three times stands here
  // three times.
  Tags tags;
};
// GoogleTest prints a failing parameter through this operator, so a failure shows the case's name
// instead of a dump of its bytes. It has to stay in the namespace of the type to be found.
std::ostream& operator<<(std::ostream& os, const CapabilityCase& c) { return os << c.name; }

class CapabilityFieldsTest : public JudgeFixture, public ::testing::WithParamInterface<CapabilityCase> {};

TEST_P(CapabilityFieldsTest, LogsTheRowsOfTheWrongFields) {
  // The judge returns nothing that is looked at here; its verdict is read from the tags the
  // fixture collects. An empty list therefore means that the answer passed.
  CheckCapabilityFields(helper, FromData<SFullGetCapabilityResponse>(GetParam().data));
  EXPECT_EQ(tags, GetParam().tags);
}

// Byte n holds bits 8n to 8n+7. The good answer has bmAttributes 0x4006, bits 1, 2 and 14, and
// each other case departs from it in one respect. Clearing bit 1 (0x04) leaves the BC version
// without its attribute, row 228; clearing bit 2 (0x02) does the same for PD, row 230. The power
// sources are bits 8, 10 and 14, of which one is enough. In reserved_attributes the added bits are
// 3, 9 and 21, one in each of three separate reserved ranges, hence row 216 three times.
INSTANTIATE_TEST_SUITE_P(
    Answers, CapabilityFieldsTest,
    ::testing::Values(
        //                  bmAttributes            conn  optional features  alt  rsv  BC        PD        Type-C
        CapabilityCase{"good", {0x06, 0x40, 0, 0, 0x02, 0, 0, 0, 0, 0, 0x20, 0x01, 0x00, 0x03, 0x00, 0x02}, {}},
        // Any one power source will do: AC, other, VBUS.
        CapabilityCase{"ac_only", {0x06, 0x01, 0, 0, 0x02, 0, 0, 0, 0, 0, 0x20, 0x01, 0x00, 0x03, 0x00, 0x02}, {}},
        CapabilityCase{"other_only", {0x06, 0x04, 0, 0, 0x02, 0, 0, 0, 0, 0, 0x20, 0x01, 0x00, 0x03, 0x00, 0x02}, {}},
        CapabilityCase{"no_power_source", {0x06, 0x00, 0, 0, 0x02, 0, 0, 0, 0, 0, 0x20, 0x01, 0x00, 0x03, 0x00, 0x02},
                       {223}},
        CapabilityCase{"no_connectors", {0x06, 0x40, 0, 0, 0x00, 0, 0, 0, 0, 0, 0x20, 0x01, 0x00, 0x03, 0x00, 0x02},
                       {224}},
        CapabilityCase{"optional_feature_in_the_top_byte",
                       {0x06, 0x40, 0, 0, 0x02, 0, 0, 0x80, 0, 0, 0x20, 0x01, 0x00, 0x03, 0x00, 0x02}, {225}},
        CapabilityCase{"an_alternate_mode", {0x06, 0x40, 0, 0, 0x02, 0, 0, 0, 1, 0, 0x20, 0x01, 0x00, 0x03, 0x00, 0x02},
                       {226}},
        CapabilityCase{"bc_version_without_bc", {0x04, 0x40, 0, 0, 0x02, 0, 0, 0, 0, 0, 0x20, 0x01, 0x00, 0x03, 0x00, 0x02},
                       {228}},
        CapabilityCase{"pd_version_without_pd", {0x02, 0x40, 0, 0, 0x02, 0, 0, 0, 0, 0, 0x20, 0x01, 0x00, 0x03, 0x00, 0x02},
                       {230}},
        // Reserved: bit 39 (top of the connector byte), bits 72-79, and bmAttributes bits 3-7, 9, 11-13, 16-31.
        CapabilityCase{"reserved_bit_39", {0x06, 0x40, 0, 0, 0x82, 0, 0, 0, 0, 0, 0x20, 0x01, 0x00, 0x03, 0x00, 0x02},
                       {214}},
        CapabilityCase{"reserved_byte_9", {0x06, 0x40, 0, 0, 0x02, 0, 0, 0, 0, 0x80, 0x20, 0x01, 0x00, 0x03, 0x00, 0x02},
                       {214}},
        CapabilityCase{"reserved_attributes",
                       {0x0E, 0x42, 0x20, 0x00, 0x02, 0, 0, 0, 0, 0, 0x20, 0x01, 0x00, 0x03, 0x00, 0x02},
                       {216, 216, 216}},
        CapabilityCase{"reserved_attribute_bit_31",
                       {0x06, 0x40, 0x00, 0x80, 0x02, 0, 0, 0, 0, 0, 0x20, 0x01, 0x00, 0x03, 0x00, 0x02}, {216}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- GET_CONNECTOR_CAPABILITY's data ----
struct ConnectorCapabilityCase {
  const char* name;
  // The first data byte, whose operation mode bits decide which of the role lines are printed at
  // all.
  uint8_t mode;
  // The second data byte, bits 8 to 15 of the data: bit 0 here is the provider, bit 1 the
  // consumer, and the top two are the reserved bits 14 and 15.
  uint8_t roles;
  // Whole lines with their status prefix, as L() builds them. Further lines may be logged without
  // failing the case.
  std::vector<std::string> present;
  // Fragments without a status: no line may contain one, whatever value would follow it.
  std::vector<std::string> absent;
  Tags tags;
};
std::ostream& operator<<(std::ostream& os, const ConnectorCapabilityCase& c) { return os << c.name; }

class ConnectorCapabilityFieldsTest : public JudgeFixture,
                                      public ::testing::WithParamInterface<ConnectorCapabilityCase> {};

TEST_P(ConnectorCapabilityFieldsTest, PrintsTheLinesItsModesMakeMeaningful) {
  const ConnectorCapabilityCase& c = GetParam();
  // Only two bytes are given; whatever else the record holds stays zero through FromData.
  CheckConnectorCapabilityFields(helper, FromData<SFullGetConnectorCapabilityResponse>({c.mode, c.roles}));
  const std::vector<std::string> lines = Lines();
  for (const std::string& line : c.present) EXPECT_TRUE(Has(lines, line)) << line;
  // A substring search, so "Can accept swap" rules out the lines of every swap direction at once,
  // both TRUE and FALSE.
  for (const std::string& text : c.absent)
    EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }))
        << text;
  EXPECT_EQ(tags, c.tags);
}

const std::vector<std::string> kSwaps = {"Can accept swap to DFP", "Can accept swap to UFP", "Can accept swap to SRC",
                                         "Can accept swap to SNK"};
// The modes gate the lines, not the role bits. With mode 0x18, the two accessory modes, roles 0x03
// sets provider and consumer and still no power line may appear. With Rd only, roles 0x2A has bits
// 1, 3 and 5 set, giving TRUE for consuming power and for the swaps to UFP and SNK, while the swap
// to SRC is FALSE. Roles 0xC3 shifted right by 6 is 3, the value quoted in the reserved bits'
// line, and the pair logs row 251 once.
INSTANTIATE_TEST_SUITE_P(
    Modes, ConnectorCapabilityFieldsTest,
    ::testing::Values(
        ConnectorCapabilityCase{"rd_only",
                                0x02,
                                0x2A,
                                {L(TEST_STATUS_INFO, "  Supports Rd Only."), L(TEST_STATUS_INFO, "  Does not Support Rp Only."),
                                 L(TEST_STATUS_INFO, "  Can consume power: TRUE"),
                                 L(TEST_STATUS_INFO, "  Can accept swap to UFP: TRUE"),
                                 L(TEST_STATUS_INFO, "  Can accept swap to SRC: FALSE"),
                                 L(TEST_STATUS_INFO, "  Can accept swap to SNK: TRUE")},
                                {"Can provide power"},
                                {}},
        ConnectorCapabilityCase{"accessory_modes_only",
                                0x18,
                                0x03,
                                {L(TEST_STATUS_INFO, "  Supports Analog Audio Accessory Mode."),
                                 L(TEST_STATUS_INFO, "  Supports Debug Accessory Mode."),
                                 L(TEST_STATUS_INFO, "  Does not Support Alternate Mode.")},
                                {"Can provide power", "Can consume power", "Can accept swap"},
                                {}},
        ConnectorCapabilityCase{"rp_only", 0x01, 0x01, {L(TEST_STATUS_INFO, "  Can provide power: TRUE")},
                                {"Can consume power"}, {}},
        ConnectorCapabilityCase{"dual_role",
                                0x04,
                                0x03,
                                {L(TEST_STATUS_INFO, "  Can provide power: TRUE"), L(TEST_STATUS_INFO, "  Can consume power: TRUE"),
                                 L(TEST_STATUS_INFO, "  Can accept swap to DFP: FALSE")},
                                {},
                                {}},
        ConnectorCapabilityCase{"reserved_bits_14_15",
                                0x04,
                                0xC3,
                                {L(TEST_STATUS_ERROR, "Bits 14-15 of Get Connector Cabability Response structure are set "
                                                      "to 3: they are reserved and should be set to 0.")},
                                {},
                                {251}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- GET_CONNECTOR_STATUS with nothing attached ----
struct EmptyStatusCase {
  const char* name;
  std::vector<uint8_t> data;  // the 9 data bytes
  // Compared in logging order, so a new check placed between two others in the judge changes the
  // lists that hold several rows.
  Tags tags;
};
std::ostream& operator<<(std::ostream& os, const EmptyStatusCase& c) { return os << c.name; }

class EmptyConnectorStatusTest : public JudgeFixture, public ::testing::WithParamInterface<EmptyStatusCase> {};

// The judge is called directly, so no connector is really empty: the record alone plays a status
// whose partner fields ought to be zero.
TEST_P(EmptyConnectorStatusTest, LogsTheRowOfEachPartnerFieldNotZero) {
  CheckEmptyConnectorStatus(helper, FromData<SFullGetConnectorStatusResponse>(GetParam().data));
  EXPECT_EQ(tags, GetParam().tags);
}

// Bytes 0-1 are the change field, 2-3 the status, 4-7 the Request Data Object and 8 the last byte,
// low byte first. Reserved change bits are reported by run, not singly: 0x271B sets bits 0-1, 3-4,
// 8-10 and 13, eight bits in four runs, so row 326 comes four times. The reserved partner flags,
// status 0x1F80 or bits 7-12, form one run and log row 350 once. The last byte 0xF1 sets bit 0 and
// bits 4-7, which gives row 325 twice and row 365 once.
INSTANTIATE_TEST_SUITE_P(
    Answers, EmptyConnectorStatusTest,
    ::testing::Values(
        //                     change      status      Request Data Object     last
        EmptyStatusCase{"nothing_attached", {0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0x00}, {}},
        // Bits 2, 5, 6, 7, 11, 12, 14 and 15 of the change field are defined.
        EmptyStatusCase{"defined_change_bits", {0xE4, 0xD8, 0x00, 0x00, 0, 0, 0, 0, 0x00}, {}},
        EmptyStatusCase{"reserved_change_bits", {0x1B, 0x27, 0x00, 0x00, 0, 0, 0, 0, 0x00}, {326, 326, 326, 326}},
        EmptyStatusCase{"power_operation_mode", {0x00, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0x00}, {338}},
        EmptyStatusCase{"device_attached", {0x00, 0x00, 0x08, 0x00, 0, 0, 0, 0, 0x00}, {346}},
        // The power direction alone is no partner field.
        EmptyStatusCase{"power_direction", {0x00, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0x00}, {}},
        EmptyStatusCase{"partner_flag", {0x00, 0x00, 0x40, 0x00, 0, 0, 0, 0, 0x00}, {349}},
        EmptyStatusCase{"reserved_partner_flags", {0x00, 0x00, 0x80, 0x1F, 0, 0, 0, 0, 0x00}, {350}},
        EmptyStatusCase{"partner_type", {0x00, 0x00, 0x00, 0x40, 0, 0, 0, 0, 0x00}, {353}},
        EmptyStatusCase{"request_data_object", {0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0x10, 0x00}, {361}},
        EmptyStatusCase{"limited_reason", {0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0x04}, {363}},
        EmptyStatusCase{"reserved_limited_reason_and_bits", {0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0xF1},
                        {325, 325, 365}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the Error Information ----
struct ErrorBitCase {
  const char* name;
  // Whether the command should have set the bit, and whether the PPM did. The table covers all
  // four combinations.
  bool expected, actual;
  std::vector<std::string> lines;
  Tags tags;
};
std::ostream& operator<<(std::ostream& os, const ErrorBitCase& c) { return os << c.name; }

class ErrorBitTest : public JudgeFixture, public ::testing::WithParamInterface<ErrorBitCase> {};

TEST_P(ErrorBitTest, SaysWhatTheBitShouldBe) {
  const ErrorBitCase& c = GetParam();
  // Bit number, name and row are fixed for all the cases, so only the two flags vary and the
  // expected lines can quote "bit 2" literally.
  CheckErrorBit(helper, c.expected, c.actual, 2, "Invalid PPM Command-specific parameters", 390);
  // The whole log is compared, so a bit that is rightly clear must log nothing at all, while one
  // that is rightly set is confirmed with an information line.
  EXPECT_EQ(Lines(), c.lines);
  EXPECT_EQ(tags, c.tags);
}

INSTANTIATE_TEST_SUITE_P(
    Bits, ErrorBitTest,
    ::testing::Values(
        ErrorBitCase{"set_as_expected", true, true,
                     {L(TEST_STATUS_INFO, "Error data bit 2 (Invalid PPM Command-specific parameters) is set (as expected).")},
                     {}},
        ErrorBitCase{"clear_as_expected", false, false, {}, {}},
        ErrorBitCase{"set_unexpectedly", false, true,
                     {L(TEST_STATUS_ERROR, "Error data bit 2 (Invalid PPM Command-specific parameters) should not be set.")},
                     {390}},
        ErrorBitCase{"missing", true, false,
                     {L(TEST_STATUS_ERROR, "Error data bit 2 (Invalid PPM Command-specific parameters) should be set.")},
                     {390}}),
    [](const auto& info) { return std::string(info.param.name); });

// The first mask is what is expected, the second what the PPM answered. 0xA002 has bits 1, 13 and
// 15: bit 1 is set unexpectedly (389), bit 2 of 0x0004 is missing (390), and the two reserved bits
// log 387 each.
TEST_F(JudgeFixture, EachErrorInformationBitHasItsRowAndTheReservedOnesShareOne) {
  // Bit 1 instead of bit 2, and reserved bits 13 and 15.
  CheckErrorInformationBits(helper, 0x0004, 0xA002);
  // The order is that of the bits, lowest first, and a reserved bit is reported singly even though
  // the row is shared.
  EXPECT_EQ(tags, (Tags{389, 390, 387, 387}));
  EXPECT_NE(std::find(Lines().begin(), Lines().end(), L(TEST_STATUS_ERROR, "Error data bit 13 (Reserved) should not be set.")),
            Lines().end());
  // The fixture goes on collecting tags within a test, so without this the four rows above would
  // fail the check for none below.
  tags.clear();
  // Bits 0 to 12 all expected and all set. Agreement on a bit leaves no row, however many are set.
  CheckErrorInformationBits(helper, 0x1FFF, 0x1FFF);
  EXPECT_TRUE(tags.empty());
}

struct OutcomeCase {
  const char* name;
  // Whether the acknowledgement that follows the command went through as well. It is kept apart
  // from the status because a command can be answered and its acknowledgement still fail.
  bool acknowledged;
  // The three codes of the exchange. The first two rows of the table share {0, 8, 24} and differ
  // only in the flag above.
  AsyncTransferResult status;
  std::vector<std::string> lines;
};
std::ostream& operator<<(std::ostream& os, const OutcomeCase& c) { return os << c.name; }

class TransferOutcomeTest : public JudgeFixture, public ::testing::WithParamInterface<OutcomeCase> {};

// An exchange that fails is told in text only: no outcome logs a row, not even those with error
// lines, so a caller that needs a row has to log it itself.
TEST_P(TransferOutcomeTest, SaysHowTheExchangeEnded) {
  SPPMCommandResult result;
  result.acknowledged = GetParam().acknowledged;
  result.status = GetParam().status;
  LogPPMTransferOutcome(helper, result, "Get Error Status");
  EXPECT_EQ(Lines(), GetParam().lines);
  EXPECT_TRUE(tags.empty());
}

// Stands in the middle of the three codes, where it selects the STALL text. A failure in the third
// code, as with the one below, gives the general text with all three codes printed in eight
// hexadecimal digits.
const auto kStall = static_cast<RETURN_CODE>(0x80004008);
const auto kTimedOut = static_cast<RETURN_CODE>(0x80005001);
// Every failure starts with the same "did not complete" line and the second one names the cause.
// With {0, 8, 24} the transfer itself went well, so a false flag is put down to ACK_PCR_PAN.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, TransferOutcomeTest,
    ::testing::Values(
        OutcomeCase{"acknowledged", true, {0, 8, 24},
                    {L(TEST_STATUS_INFO, "Get Error Status Transfer completed successfully (as expected).")}},
        OutcomeCase{"acknowledgement_failed", false, {0, 8, 24},
                    {L(TEST_STATUS_ERROR, "Get Error Status did not complete."),
                     L(TEST_STATUS_ERROR, "ACK_PCR_PAN Command for Get Error Status did not complete successfully.")}},
        OutcomeCase{"stalled", false, {0, kStall, static_cast<RETURN_CODE>(0x80000000)},
                    {L(TEST_STATUS_ERROR, "Get Error Status did not complete."),
                     L(TEST_STATUS_ERROR, "USB request for Get Error Status returned STALL.")}},
        OutcomeCase{"no_answer", false, {0, 8, kTimedOut},
                    {L(TEST_STATUS_ERROR, "Get Error Status did not complete."),
                     L(TEST_STATUS_ERROR,
                       "Get Error Status Command failed. (status = <0x00000000, 0x00000008, 0x80005001>)")}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- GET_PDOS ----
TEST(PdoLengthTest, WholePdosUpToSeven) {
  // A PDO takes four bytes, so the lengths are multiples of 4 up to 7 * 4 = 28; zero, no PDO at
  // all, is accepted too. The length is widened for the message because a uint8_t would print as a
  // character.
  for (uint8_t length : {0, 4, 8, 28}) EXPECT_TRUE(AcceptsPdoLength(length)) << unsigned{length};
  // 27 and 29 lie on either side of the limit, and 32 is a multiple of 4 but would be eight PDOs.
  for (uint8_t length : {1, 5, 27, 29, 32}) EXPECT_FALSE(AcceptsPdoLength(length)) << unsigned{length};
}

}  // namespace

namespace bridgetest {
namespace {

// The GET_PDOS requests TD 4.8 sends on a connector (bytes 2 to 5), in order:
// its own PDOs in each role it takes, its partner's when one is attached,
// connector 0 and the STALL check's.
struct PdoRequestCase {
  const char* name;
  // Two hexadecimal bytes as text, modes first and roles second, pasted into the simulated PPM's
  // JSON. The quotes are added in the test body.
  const char* connectorCapability;
  uint32_t roleChoice;    // the operator's choice among the roles offered
  const char* partner;    // attached to the connector before the test, if any
  // The order counts: the vectors are compared as they stand.
  std::vector<std::array<uint8_t, 4>> requests;
};
std::ostream& operator<<(std::ostream& os, const PdoRequestCase& c) { return os << c.name; }

class PdoRequestTest : public BridgeBenchFixture, public ::testing::WithParamInterface<PdoRequestCase> {};

TEST_P(PdoRequestTest, AsksForTheRolesTheConnectorTakes) {
  const PdoRequestCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(
      Plug("bridge-hs", kUsb2Port, std::string(R"({ "connectors": 2, "connectorCapability": ")") + c.connectorCapability + "\" }"));
  userInput.choice = c.roleChoice;
  // Attached before the test runs, since the test looks for a partner itself and is not to ask the
  // operator for one. A false result means that it was attached.
  if (c.partner != nullptr) { ASSERT_FALSE(model->AttachPartner(1, c.partner)); }
  // Runs on connector 1; the closing zero leaves the prompt flag off, which is what the check for
  // an empty list of prompts below relies on.
  Bridge_TD_4_08_GetPDOsTest(&context, 2, 0, 1, 0);
  std::vector<std::array<uint8_t, 4>> requests;
  // The model records every command it receives. Those of other codes are skipped, so the test may
  // send more of them, but one more or one fewer GET_PDOS fails the comparison.
  for (const auto& block : model->Commands())
    if (block[0] == kPpmGetPdos) requests.push_back({block[2], block[3], block[4], block[5]});
  EXPECT_EQ(requests, c.requests);
  // Ties the line to the case in both directions: it must be logged without a partner and must be
  // missing with one.
  EXPECT_EQ(logger.Has(kInfo, "Connector is inaccessible and has no Connector Partner."), c.partner == nullptr);
  EXPECT_TRUE(userInput.shown.empty()) << "no partner is asked for without the prompt flag";
  EXPECT_TRUE(tags.empty());
  // However the requests went, the last command the bridge receives has to be the reset that
  // closes the test.
  EXPECT_EQ(Codes().back(), kPpmReset);
}

// In the first byte 0x01 is connector 1 itself, 0x81 its partner and 0x00 connector 0. In the
// third, 0xC0 asks for sink PDOs of type 0 and 0xD4 adds the source role and type 2. The closing
// 0xF4 is 0xD4 with bit 5 set as well. The source-only connector is asked for 0xD4 and its
// attached sink for 0xC0; the dual-role one is asked for both itself and has no 0x81 request.
INSTANTIATE_TEST_SUITE_P(
    Connectors, PdoRequestTest,
    ::testing::Values(
        // Source PDOs are the maximum supported ones (type 2); a partner's and sink PDOs of type 0. Seven asked for.
        PdoRequestCase{"source_only_with_a_sink_attached",
                       "01 01",
                       1,
                       "pd-sink",
                       {{0x01, 0, 0xD4, 0}, {0x81, 0, 0xC0, 0}, {0x00, 0, 0xD4, 0}, {0x01, 0, 0xF4, 0}}},
        // Nothing attached, and the partner not asked for: no partner request.
        PdoRequestCase{"dual_role_alone",
                       "04 03",
                       3,
                       nullptr,
                       {{0x01, 0, 0xD4, 0}, {0x01, 0, 0xC0, 0}, {0x00, 0, 0xD4, 0}, {0x01, 0, 0xF4, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A malformed command that is not answered and acknowledged is reported as
// such, and its answer is not judged.
struct MalformedCase {
  const char* name;
  const char* ppm;
  bool outstanding;  // a command awaits its acknowledgement: the malformed one STALLs
  // Searched by text alone, without the status they were logged with.
  std::vector<std::string> lines;
};
std::ostream& operator<<(std::ostream& os, const MalformedCase& c) { return os << c.name; }

class MalformedCommandTest : public SharedProcedureTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedCommandTest, SaysHowTheExchangeEnded) {
  const MalformedCase& c = GetParam();
  // Read from the PPM's JSON text, so the fault's name here must be spelt as in the table.
  const bool silent = std::string(c.ppm).find("silentAcknowledge") != std::string::npos;
  // The usual start is told to leave the notification enabling out for a silent PPM: that step
  // would wait for the answer to its acknowledgement, which does not come.
  ASSERT_NO_FATAL_FAILURE(Start(c.ppm, !silent));
  if (silent) {
    // Its initialisation by hand: the enable's acknowledgement is taken, never answered.
    SPPMCommonResponse response{};
    // Reset first, then the enable, as each must be complete before the next command is sent. A
    // failure in either ends the test before the step it is about.
    ASSERT_TRUE(AsyncTransferCompleted(device->PPMCommandPPMReset(0, response)));
    ASSERT_TRUE(AsyncTransferCompleted(device->PPMCommandSetNotificationEnable(0, response, uint16_t{1})));
    // The result is dropped on purpose, since the acknowledgement is not answered and an assertion
    // on it would fail.
    device->PPMCommandACKCommandResponse(0, response);
  }
  // The command completes but its acknowledgement is deliberately not sent. That leaves the PPM
  // waiting, and it stalls the malformed command that comes next.
  if (c.outstanding) {
    SFullGetCapabilityResponse capability{};
    ASSERT_TRUE(AsyncTransferCompleted(device->PPMCommandGetCapability(0, capability)));
  }
  PpmTest t{*helper, *device, *manager, device->GetBridgeInterfaceNumber(), nullptr};
  // GET_CAPABILITY carries no data, so a Data Length of 1 in the second byte is what makes it
  // malformed.
  const _BRIDGE_PPM_COMMAND malformed = {kPpmGetCapability, 1, {0, 0, 0, 0, 0, 0}};
  // The rows an answer's check would log. They are real, distinct numbers so that a judgement made
  // by mistake shows up in the tags; 204 is not among them.
  const ResponseCheckTags tags202 = {static_cast<Bridge_Assertion_Tags>(202), static_cast<Bridge_Assertion_Tags>(203),
                                     static_cast<Bridge_Assertion_Tags>(205), static_cast<Bridge_Assertion_Tags>(206),
                                     static_cast<Bridge_Assertion_Tags>(207), static_cast<Bridge_Assertion_Tags>(208),
                                     static_cast<Bridge_Assertion_Tags>(209), static_cast<Bridge_Assertion_Tags>(210),
                                     static_cast<Bridge_Assertion_Tags>(211), static_cast<Bridge_Assertion_Tags>(212)};
  CheckMalformedCommand(t, malformed, sizeof(SFullGetCapabilityResponse), "Get Capability", tags202);
  for (const std::string& line : c.lines) EXPECT_TRUE(logger.HasText(line)) << line;
  // Judging an answer would mention this field, so its absence shows that the judging was skipped
  // and did not merely pass. The empty tags alone could not tell the two apart.
  EXPECT_FALSE(logger.HasText("Error Indicator Field")) << "an answer not judged";
  EXPECT_TRUE(tags.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, MalformedCommandTest,
    ::testing::Values(MalformedCase{"acknowledgement_unanswered", R"({ "connectors": 2, "silentAcknowledge": true })", false,
                                    {"Get Capability Transfer did not complete.",
                                     "ACK_PCR_PAN Command did not complete successfully."}},
                      MalformedCase{"stalled", "", true,
                                    {"Get Capability Transfer did not complete.", "USB request returned STALL."}}),
    [](const auto& info) { return std::string(info.param.name); });

// TD 4.9 provokes each error with its own malformed command, exactly as
// sent: an unknown code, connector 16, a Data Length; on a good PPM every
// bit it expects is there.
TEST_F(BridgeBenchFixture, TheErrorStatusTestProvokesEachErrorWithItsCommand) {
  ASSERT_NO_FATAL_FAILURE(Plug("bridge-hs"));
  Bridge_TD_4_09_GetErrorStatusCommandTest(&context, 2, 0);
  using Block = std::array<uint8_t, 8>;
  // An unknown code with all else zero, so the code is the only thing wrong with it. The two
  // blocks below likewise hold a single error each, in the connector byte and in the length byte.
  const Block unknown = {0xFF, 0, 0, 0, 0, 0, 0, 0};
  const Block missing = {kPpmGetConnectorCapability, 0, 16, 0, 0, 0, 0, 0};
  const Block withLength = {kPpmGetCapability, 0x01, 0, 0, 0, 0, 0, 0};
  std::vector<Block> provoking;
  // Picks out only the provoking commands. A plain GET_CAPABILITY equals Block{kPpmGetCapability},
  // whose other seven bytes are zero, and is passed over, as is GET_CONNECTOR_CAPABILITY for a
  // connector other than 16.
  for (const Block& block : model->Commands())
    if (block[0] == 0xFF || (block[0] == kPpmGetConnectorCapability && block[2] == 16) ||
        (block[0] == kPpmGetCapability && block != Block{kPpmGetCapability}))
      provoking.push_back(block);
  // The three cases, the sticky step's two, the reset step's one.
  EXPECT_EQ(provoking, (std::vector<Block>{unknown, missing, withLength, missing, withLength, withLength}));
  EXPECT_TRUE(tags.empty());
  // Each bit that is rightly set is confirmed with an information line, so these show that the
  // three errors were really found and not just that no row was logged.
  for (const char* line : {"Invalid PPM Command bit is set (as expected).",
                           "Get Error Status Transfer completed successfully (as expected).",
                           "Nonexistent Connector number bit is set (as expected).",
                           "Invalid PPM Command-specific parameters bit is set (as expected)."})
    EXPECT_TRUE(logger.Has(kInfo, line)) << line;
  // By the acknowledged report, and by the reset.
  EXPECT_EQ(std::count_if(logger.lines.begin(), logger.lines.end(),
                          [](const auto& l) { return l.text == "Error status data is cleared (as expected)."; }),
            2);
}

}  // namespace
}  // namespace bridgetest
