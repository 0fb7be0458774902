// The judgement of PPM answers without a device: the response checker's
// lines and rows field by field, the shared field reports, the notification
// and connection checks, the texts of an exchange's outcome, the response
// check's two throws, and TD 3.2's descriptor checks over annotated bytes.
#include <bridgetests/capability_test.h>
#include <bridgetests/response_checks.h>

#include <corekit/exceptions.h>
#include <probeservices/config_descriptor.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "judge_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Tags = std::vector<unsigned>;
constexpr TEST_STATUS kInfo = TEST_STATUS_INFO;
constexpr TEST_STATUS kError = TEST_STATUS_ERROR;
constexpr TEST_STATUS kAbort = TEST_STATUS_ABORT;
constexpr TEST_STATUS kWarning = TEST_STATUS_WARNING;
// This marks the caller's own row in the expected lists. It has to differ from the row numbers the
// checks log by themselves, or the two could not be told apart.
constexpr auto kExtra = static_cast<Bridge_Assertion_Tags>(200);

// Builds an expected line as the top byte of the status, a colon and the text. It has to match the
// form in which the fixture's Lines() returns what was logged.
std::string L(TEST_STATUS status, const std::string& text) { return std::to_string(status >> 24) + ":" + text; }

// Gives the 8 bytes of a PPM answer: four header bytes, then the CCI with its low byte first.
// Response(0x40u << 8), for instance, ends in 00 40 00 00. The default header starts with type 1,
// which the header check accepts, so a case passes its own header only when it wants a fault
// there.
Bytes Response(uint32_t cci, Bytes head = {0x01, 0, 0, 0}) {
  for (int i = 0; i < 4; ++i) head.push_back(static_cast<uint8_t>(cci >> (8 * i)));
  return head;
}

// ---- the response checker ----
struct CheckerCase {
  const char* name;
  Bytes response;
  // Each case runs a single check on the checker, so the lines and rows it expects come from that
  // check alone.
  std::function<void(const CPPMResponseChecker&)> check;
  std::vector<std::string> lines;
  // Rows in the order they are logged: the check's own row first, then the extra one. An empty
  // list means the field was as expected.
  Tags tags;
};
std::ostream& operator<<(std::ostream& os, const CheckerCase& c) { return os << c.name; }

// The fixture is already a GoogleTest class, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second test base.
class ResponseCheckerTest : public JudgeFixture, public ::testing::WithParamInterface<CheckerCase> {};

TEST_P(ResponseCheckerTest, PrintsTheFieldAndLogsItsRowThenTheExtraOne) {
  const CheckerCase& c = GetParam();
  // The checker is given a bare pointer, so the bytes must outlive it; here they belong to the
  // test parameter.
  c.check(CPPMResponseChecker(c.response.data(), &helper));
  EXPECT_EQ(Lines(), c.lines);
  EXPECT_EQ(tags, c.tags);
}

// Bit 31 of the CCI, the command completed indicator. The unsigned literal keeps the shift clear
// of the sign bit.
const uint32_t kCc = 1u << 31;
// An unexpected length always logs the extra row, but row 107 joins it only above 38h: 64 gives
// 107 and 200, while 56 and 32 against 10h give 200 alone. Both reserved fields share row 103. The
// second spans bits 16-24, so 0x01FF0000 reads as 511, and bit 25 beside it must not count. The
// connector field starts at bit 1, so 5u << 1 reads as 5. The header check has no extra row, and
// each of its four bytes is judged on its own.
INSTANTIATE_TEST_SUITE_P(
    Fields, ResponseCheckerTest,
    ::testing::Values(
        CheckerCase{"command_completed_expected", Response(kCc),
                    [](const auto& k) { k.CheckCommandCompleted(true, kExtra); },
                    {L(kInfo, "  Command Completed Indicator Field: 1.")}, {}},
        CheckerCase{"command_completed_unexpected", Response(kCc),
                    [](const auto& k) { k.CheckCommandCompleted(false, kExtra); },
                    {L(kError, "  Command Completed Indicator Field: 1.")}, {119, 200}},
        CheckerCase{"no_extra_row", Response(kCc), [](const auto& k) { k.CheckCommandCompleted(false, kNoExtraTag); },
                    {L(kError, "  Command Completed Indicator Field: 1.")}, {119}},
        CheckerCase{"length_40h_against_10h", Response(0x40u << 8),
                    [](const auto& k) { k.CheckDataLength(0x10, kExtra); }, {L(kError, "  Data Length Field: 64.")},
                    {107, 200}},
        CheckerCase{"length_38h_is_the_largest", Response(0x38u << 8),
                    [](const auto& k) { k.CheckDataLength(0x10, kExtra); }, {L(kError, "  Data Length Field: 56.")},
                    {200}},
        CheckerCase{"length_20h_against_10h", Response(0x20u << 8),
                    [](const auto& k) { k.CheckDataLength(0x10, kExtra); }, {L(kError, "  Data Length Field: 32.")},
                    {200}},
        CheckerCase{"length_by_predicate", Response(0x02u << 8),
                    [](const auto& k) { k.CheckDataLength([](uint8_t n) { return n <= 2; }, kExtra); },
                    {L(kInfo, "  Data Length Field: 2.")}, {}},
        CheckerCase{"first_reserved_bit_only", Response(1),
                    [](const auto& k) { k.CheckReservedFields(kExtra); },
                    {L(kError, "  First Reserved Field (bit 0) of PPM Response: 1."),
                     L(kInfo, "  Second Reserved Field (bits 16-24) of PPM Response: 0.")},
                    {103, 200}},
        CheckerCase{"second_reserved_field_all_nine_bits", Response(0x01FF0000u),
                    [](const auto& k) { k.CheckReservedFields(kExtra); },
                    {L(kInfo, "  First Reserved Field (bit 0) of PPM Response: 0."),
                     L(kError, "  Second Reserved Field (bits 16-24) of PPM Response: 511.")},
                    {103, 200}},
        CheckerCase{"reserved_fields_clear_beside_not_supported", Response(1u << 25),
                    [](const auto& k) { k.CheckReservedFields(kExtra); },
                    {L(kInfo, "  First Reserved Field (bit 0) of PPM Response: 0."),
                     L(kInfo, "  Second Reserved Field (bits 16-24) of PPM Response: 0.")},
                    {}},
        CheckerCase{"connector_change", Response(5u << 1),
                    [](const auto& k) { k.CheckConnectorChangeIndicator(kExtra); },
                    {L(kError, "  Connector Change Indicator Field: 5.")}, {104, 200}},
        CheckerCase{"not_supported", Response(1u << 25), [](const auto& k) { k.CheckNotSupported(kExtra); },
                    {L(kError, "  Not Supported Field: 1.")}, {109, 200}},
        CheckerCase{"cancel_completed_missing", Response(kCc),
                    [](const auto& k) { k.CheckCancelCompleted(true, kExtra); },
                    {L(kError, "  Cancel Completed Field: 0.")}, {110, 200}},
        CheckerCase{"reset_completed", Response(1u << 27), [](const auto& k) { k.CheckResetCompleted(true, kExtra); },
                    {L(kInfo, "  Reset Completed Field: 1.")}, {}},
        CheckerCase{"reset_completed_unexpected", Response(1u << 27),
                    [](const auto& k) { k.CheckResetCompleted(false, kExtra); },
                    {L(kError, "  Reset Completed Field: 1.")}, {111, 200}},
        CheckerCase{"busy", Response(1u << 28), [](const auto& k) { k.CheckBusy(kExtra); },
                    {L(kError, "  Busy Indicator Field: 1.")}, {114, 200}},
        CheckerCase{"acknowledge_missing", Response(0), [](const auto& k) { k.CheckAcknowledgeCommand(true, kExtra); },
                    {L(kError, "  Acknowledge Command Indicator Field: 0.")}, {115, 200}},
        CheckerCase{"error_unexpected", Response(1u << 30), [](const auto& k) { k.CheckErrorIndicator(false, kExtra); },
                    {L(kError, "  Error Indicator Field: 1.")}, {118, 200}},
        CheckerCase{"error_expected", Response(1u << 30), [](const auto& k) { k.CheckErrorIndicator(true, kExtra); },
                    {L(kInfo, "  Error Indicator Field: 1.")}, {}},
        CheckerCase{"notification_type_02h", Response(0, {0x02, 0, 0, 0}),
                    [](const auto& k) { k.CheckNotificationHeader(); },
                    {L(kError, "  PPM Notification Type: 2"), L(kInfo, "  PPM Notification Param1: 0"),
                     L(kInfo, "  PPM Notification Param2: 0"), L(kInfo, "  PPM Notification Param3: 0")},
                    {33}},
        CheckerCase{"each_parameter_by_itself", Response(0, {0x01, 1, 2, 3}),
                    [](const auto& k) { k.CheckNotificationHeader(); },
                    {L(kInfo, "  PPM Notification Type: 1"), L(kError, "  PPM Notification Param1: 1"),
                     L(kError, "  PPM Notification Param2: 2"), L(kError, "  PPM Notification Param3: 3")},
                    {34, 35, 36}}),
    [](const auto& info) { return std::string(info.param.name); });

// The first helper has null pointers for all its services and the second checker has no helper at
// all. The answers carry real faults, busy in bit 28 and reserved bit 0, so the checks reach the
// branches that would otherwise print an error and log rows.
TEST_F(JudgeFixture, WithoutALoggerOrAHelperTheCheckerPrintsNothing) {
  tagKX_IOPTRS silent{nullptr, nullptr, nullptr, nullptr, 0x0201};
  CBridgeXhciHelper quiet(&silent);
  const Bytes r = Response(1u << 28);
  CPPMResponseChecker(r.data(), &quiet).CheckBusy(kExtra);
  CPPMResponseChecker(r.data(), nullptr).CheckNotificationHeader();
  const Bytes reserved = Response(1);
  CPPMResponseChecker(reserved.data(), nullptr).CheckReservedFields(kExtra);
  EXPECT_TRUE(logger.lines.empty());
}

// Valid tags end just below kBridgeAssertionRows, so this is the smallest value outside. The busy
// check must still log its own row 114 and drop the extra one silently; the loop makes sure that
// no line complains about an unknown tag.
TEST_F(JudgeFixture, AnExtraTagJustBeyondTheCatalogueLogsOnlyTheRulesRow) {
  const Bytes r = Response(1u << 28);
  CPPMResponseChecker(r.data(), &helper).CheckBusy(static_cast<Bridge_Assertion_Tags>(kBridgeAssertionRows));
  EXPECT_EQ(tags, (Tags{114}));
  for (const auto& line : logger.lines) EXPECT_EQ(line.text.find("not in the catalogue"), std::string::npos);
}

TEST_F(JudgeFixture, TheResponseCheckRunsItsChecksInOrderWithTheHookAfterReset) {
  // The answer is wrong in several fields at once: type 2, reserved bit 0, connector 3, reset
  // completed and busy. Its length of 0 and its clear bit 31 become faults through the expectation
  // set below.
  const Bytes r = Response((1u << 27) | (1u << 28) | 1u | (3u << 1), {0x02, 0, 0, 0});
  // Ten different small numbers, so that each logged extra row shows which member of the struct it
  // came from.
  const ResponseCheckTags t = {
      static_cast<Bridge_Assertion_Tags>(1), static_cast<Bridge_Assertion_Tags>(2),
      static_cast<Bridge_Assertion_Tags>(3), static_cast<Bridge_Assertion_Tags>(4),
      static_cast<Bridge_Assertion_Tags>(5), static_cast<Bridge_Assertion_Tags>(6),
      static_cast<Bridge_Assertion_Tags>(7), static_cast<Bridge_Assertion_Tags>(8),
      static_cast<Bridge_Assertion_Tags>(9), static_cast<Bridge_Assertion_Tags>(10)};
  // Members not set here keep their defaults. By default a completed reset is not expected, which
  // is why bit 27 gives rows 111 and 6.
  ResponseExpectation expected;
  expected.dataLength = 1;
  expected.commandCompleted = true;
  // The hook writes its marker into the same vector as the logged rows, so its place in the order
  // can be compared: after the reset rows 111 and 6, before the busy rows 114 and 7. Length 0
  // against 1 gives only the extra row 3, as it is not above 38h. The extra rows 4, 5, 8 and 9 do
  // not appear.
  CheckPPMResponse(r.data(), &helper, t, expected, [&] { tags.push_back(999); });
  // Head, reserved, connector, length, reset (hook), busy, command completed.
  EXPECT_EQ(tags, (Tags{33, 103, 1, 104, 2, 3, 111, 6, 999, 114, 7, 119, 10}));
}

// ---- field reports ----
TEST_F(JudgeFixture, ReservedBitsAndProtocolsAreReportedByTheirRule) {
  // The last two arguments are the first and last bit of the field. Equal numbers give the
  // singular wording, different ones the range. A value of 0 prints an information line; any other
  // value shown here prints an error and logs the row.
  LogReservedBits(helper, "bmAttributes", 0, kExtra, 39, 39);
  LogReservedBits(helper, "bmAttributes", 1, kExtra, 39, 39);
  LogReservedBits(helper, "wStatus", 0, kExtra, 4, 7);
  LogReservedBits(helper, "wStatus", 9, kExtra, 4, 7);
  LogProtocolSupport(helper, "USB PD", true, 0x0300, kExtra);
  // A version beside an unsupported protocol is a fault, yet the printed line is the same as for
  // the correct case after it. Only the logged row tells the two apart, and it is the third 200 in
  // the expected tags.
  LogProtocolSupport(helper, "BC", false, 0x0120, kExtra);
  LogProtocolSupport(helper, "BC", false, 0, kExtra);
  LogBooleanField(helper, "Provider", true);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         L(kInfo, "  Reserved bit 39 of bmAttributes is set to 0."),
                         L(kError, "Bit 39 of bmAttributes is set to 1: it is reserved and should be set to 0."),
                         L(kInfo, "  Reserved bits 4-7 of wStatus are set to 0."),
                         L(kError, "Bits 4-7 of wStatus are set to 9: they are reserved and should be set to 0."),
                         L(kInfo, "  Supports USB PD protocol, version 3.00"),
                         L(kInfo, "  Does not support BC protocol."),
                         L(kInfo, "  Does not support BC protocol."),
                         L(kInfo, "  Provider: TRUE"),
                     }));
  EXPECT_EQ(tags, (Tags{200, 200, 200}));
}

struct NotificationCase {
  const char* name;
  Bytes notification;
  uint8_t connector;
  // The return value expected from the check. A refused notification also prints an abort line,
  // but neither outcome logs a row.
  bool accepted;
  std::vector<std::string> lines;
};
std::ostream& operator<<(std::ostream& os, const NotificationCase& c) { return os << c.name; }

class NotificationCheckTest : public JudgeFixture, public ::testing::WithParamInterface<NotificationCase> {};

TEST_P(NotificationCheckTest, AcceptsAPpmNotificationForTheConnector) {
  const NotificationCase& c = GetParam();
  SPPMCommonResponse n{};
  // This reads sizeof n bytes from the vector, so a case must supply at least that many. Response
  // gives 8.
  std::memcpy(&n, c.notification.data(), sizeof n);
  EXPECT_EQ(CheckPPMNotification(helper, n, c.connector), c.accepted);
  EXPECT_EQ(Lines(), c.lines);
  EXPECT_TRUE(tags.empty());
}

// The type is judged before the connector: type 2 is refused even though its connector matches.
// The connector number is read from bit 1 upwards, so 2u << 1 is connector 2 and is refused when 1
// is expected. With kAnyConnector even connector 0 is accepted. A set error bit 30 adds a warning
// but does not refuse the notification.
INSTANTIATE_TEST_SUITE_P(
    Notifications, NotificationCheckTest,
    ::testing::Values(
        NotificationCase{"its_connector", Response(1u << 1), 1, true,
                         {L(kInfo, "Received PPM Asynchronous Notification from Connector 1.")}},
        NotificationCase{"not_a_ppm_notification", Response(1u << 1, {0x02, 0, 0, 0}), 1, false,
                         {L(kAbort, "Not a PPM Notification: Notification Type = 2.")}},
        NotificationCase{"wrong_connector", Response(2u << 1), 1, false,
                         {L(kAbort, "PPM Notification for the wrong Connector: actual = 2, expected = 1.")}},
        NotificationCase{"any_connector_takes_0", Response(0), kAnyConnector, true,
                         {L(kInfo, "Expecting PPM Notification for any accessible Connector."),
                          L(kInfo, "Received PPM Asynchronous Notification from Connector 0.")}},
        NotificationCase{"an_error_still_counts", Response((1u << 30) | (3u << 1)), 3, true,
                         {L(kInfo, "Received PPM Asynchronous Notification from Connector 3."),
                          L(kWarning, "PPM Notification returned an error.")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JudgeFixture, NotificationCciAndConnectionFieldsLogTheirRows) {
  SPPMCommonResponse n{};
  // Connector 2 where 1 is expected gives row 104, while the length of 0 is right. The next value
  // turns this round: connector 1 is right and the length of 4 gives row 108.
  n.CCI = 2u << 1;
  CheckPPMNotificationCCI(helper, n, 1);
  n.CCI = (1u << 1) | (4u << 8);
  CheckPPMNotificationCCI(helper, n, 1);
  SFullGetConnectorStatusResponse status{};
  status.wConnectorStatusChange = kStatusChangeConnect;
  status.wStatus = kStatusConnected;
  // The last argument is the connection state the test expects. The change bit is wanted either
  // way, so a missing change is an error for an expected disconnect too.
  CheckConnectStatusChange(helper, status, true);
  // wStatus still says connected from the step before. The second call therefore fails on both
  // counts: no change was flagged (row 335) and the partner is still there (row 346).
  status.wConnectorStatusChange = 0;
  CheckConnectStatusChange(helper, status, false);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         L(kError, "Connector Change Indicator: 2."), L(kInfo, "Data Length: 0."),
                         L(kInfo, "Connector Change Indicator: 1."), L(kError, "Data Length: 4."),
                         L(kInfo, "Connection Change: YES."), L(kInfo, "Connection Status: connected."),
                         L(kError, "Connection Change: NO."), L(kError, "Connection Status: connected."),
                     }));
  EXPECT_EQ(tags, (Tags{104, 108, 335, 346}));
}

// ---- outcomes ----
struct FormatCase {
  const char* name;
  // Three results in this order: starting the interrupt read, the command request, the interrupt
  // transfer. For the last two a plain value is a byte count, and one with the top bit set is a
  // failure.
  AsyncTransferResult status;
  bool acknowledged;
  std::string text;
};
std::ostream& operator<<(std::ostream& os, const FormatCase& c) { return os << c.name; }

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, SaysWhatHappened) {
  const FormatCase& c = GetParam();
  SPPMCommandResult result;
  result.status = c.status;
  result.acknowledged = c.acknowledged;
  EXPECT_EQ(FormatPPMCommandResult(result), c.text);
}

// Lets a case write a failure code by its 32-bit pattern inside the braces of the result triple.
RETURN_CODE R(uint32_t v) { return static_cast<RETURN_CODE>(v); }
// The text stops at the first stage that failed. If the read did not start, even the status line
// is left out, although the other two results are 8. After a failed request the interrupt result
// appears only as a number, and the missing acknowledgement is mentioned only when both transfers
// gave bytes. Counts are printed in hexadecimal in the status line and in decimal below it, so 24
// shows as 0x00000018 and as 24 bytes. A count of 1 takes the singular.
INSTANTIATE_TEST_SUITE_P(
    Triples, FormatTest,
    ::testing::Values(
        FormatCase{"completed", {0, 8, 24}, true,
                   "PPM Command status: 0x00000000, 0x00000008, 0x00000018\n  PPM Command returned 8 bytes.\n  "
                   "Interrupt transfer returned 24 bytes."},
        FormatCase{"one_byte", {0, 1, 1}, true,
                   "PPM Command status: 0x00000000, 0x00000001, 0x00000001\n  PPM Command returned 1 byte.\n  "
                   "Interrupt transfer returned 1 byte."},
        FormatCase{"not_acknowledged", {0, 8, 8}, false,
                   "PPM Command status: 0x00000000, 0x00000008, 0x00000008\n  PPM Command returned 8 bytes.\n  "
                   "Interrupt transfer returned 8 bytes.\n  Transfer Acknowledgement did not succeed."},
        FormatCase{"read_not_started", {R(0x80000001), 8, 8}, true,
                   "\n  Couldn't start USB transfer on Interrupt Endpoint"},
        FormatCase{"stall", {0, R(0x80004008), R(0x80000000)}, false,
                   "PPM Command status: 0x00000000, 0x80004008, 0x80000000\n  PPM Command returned a STALL."},
        FormatCase{"request_timed_out", {0, R(0x80004000), R(0x80000000)}, false,
                   "PPM Command status: 0x00000000, 0x80004000, 0x80000000\n  PPM Command timed out."},
        FormatCase{"request_failed", {0, R(0x80000005), R(0x80000000)}, false,
                   "PPM Command status: 0x00000000, 0x80000005, 0x80000000\n  PPM Command failed."},
        FormatCase{"no_notification", {0, 8, R(0x80005001)}, false,
                   "PPM Command status: 0x00000000, 0x00000008, 0x80005001\n  PPM Command returned 8 bytes.\n  "
                   "Interrupt transfer timed out."},
        FormatCase{"read_failed", {0, 8, R(0x80000009)}, false,
                   "PPM Command status: 0x00000000, 0x00000008, 0x80000009\n  PPM Command returned 8 bytes.\n  "
                   "Interrupt transfer failed."}),
    [](const auto& info) { return std::string(info.param.name); });

struct ResponseCase {
  const char* name;
  uint32_t cci;
  // May be null; the messages then use the word Command in place of the name.
  const char* command;
  uint8_t expected;
  std::string thrown;  // empty: none
  std::vector<std::string> lines;
};
std::ostream& operator<<(std::ostream& os, const ResponseCase& c) { return os << c.name; }

class CommandResponseTest : public JudgeFixture, public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(CommandResponseTest, ThrowsTheLengthBeforeTheError) {
  const ResponseCase& c = GetParam();
  std::string thrown;
  try {
    // Only the CCI is passed, not the whole 8-byte answer that the response checker takes.
    CheckPPMCommandResponse(helper, &c.cci, c.command, c.expected);
  } catch (const KXRunTimeException& e) {
    // The string stays empty when nothing is thrown, so one comparison catches both a missing and
    // an unwanted exception. Lines printed before a throw are still compared.
    thrown = e.what();
  }
  EXPECT_EQ(thrown, c.thrown);
  EXPECT_EQ(Lines(), c.lines);
}

// The length sits in bits 8 and up, so 2u << 8 means 2 bytes. In the last case both the length (16
// instead of 2) and error bit 30 are wrong, and the length is the one thrown. The line with the
// received bytes appears only when neither check throws. With a null name the thrown text reads
// "Command Command", because the word Command follows the name anyway.
INSTANTIATE_TEST_SUITE_P(
    Responses, CommandResponseTest,
    ::testing::Values(
        ResponseCase{"good", 2u << 8, "Get Connector Capability", 2, "",
                     {L(kInfo, "Checking Get Connector Capability Response.  Expecting 2 bytes."),
                      L(kInfo, "2 bytes received.")}},
        ResponseCase{"no_name", 1u << 8, nullptr, 1, "",
                     {L(kInfo, "Checking Command Response.  Expecting 1 byte."), L(kInfo, "1 byte received.")}},
        ResponseCase{"error_with_the_right_length", (2u << 8) | (1u << 30), "Get Capability", 2,
                     "PPM Response Error Indicator set for Get Capability Command.",
                     {L(kInfo, "Checking Get Capability Response.  Expecting 2 bytes.")}},
        ResponseCase{"both_wrong", (16u << 8) | (1u << 30), nullptr, 2,
                     "Unexpected Data length 16 for Command Command returned.",
                     {L(kInfo, "Checking Command Response.  Expecting 2 bytes.")}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- TD 3.2's descriptor checks ----
Bytes Configuration(const Bytes& body) {
  // The two zero bytes after the type hold the total length, which is known only once the body is
  // appended.
  Bytes set = {0x09, 0x02, 0, 0, 0x01, 0x01, 0x00, 0xA0, 0x32};
  set.insert(set.end(), body.begin(), body.end());
  // Only the low byte of the total is written, so a set must stay below 256 bytes. The good set
  // has 9 + 9 + 7 + 7 = 32 bytes and gets 0x20 here.
  set[2] = static_cast<uint8_t>(set.size());
  return set;
}
const Bytes kInterface = {0x09, 0x04, 0x00, 0x00, 0x01, 0x12, 0x00, 0x00, 0x00};
// Its class byte is FFh instead of 12h. A capability that follows it belongs to the wrong kind of
// interface and gives row 8.
const Bytes kVendorInterface = {0x09, 0x04, 0x01, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00};
// Endpoint 81h is an IN endpoint of the interrupt type with 64-byte packets.
const Bytes kEndpoint = {0x07, 0x05, 0x81, 0x03, 0x40, 0x00, 0x04};
// bLength, type 21h, bcdVersion 0100h, bmConnectorMask 0006h, bmAttributes 01h (PPM).
Bytes Capability(uint16_t version = 0x0100, uint16_t mask = 0x0006, uint8_t attributes = 0x01) {
  // The defaults give a descriptor without faults, so a case overrides only the field it wants
  // wrong. Version and mask go low byte first: 0x0110 becomes 10 01.
  return {0x07, 0x21, static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(mask),
          static_cast<uint8_t>(mask >> 8), attributes};
}

constexpr int kNoBos = -2;  // the BOS must not be read
struct CapabilityCase {
  const char* name;
  Bytes set;
  int billboards;  // what the BOS read gives; -1: it fails
  Tags tags;
  // The text of the exception that ends the run; empty when the checks are expected to return
  // normally.
  const char* ended = "";
};
std::ostream& operator<<(std::ostream& os, const CapabilityCase& c) { return os << c.name; }

class CapabilityChecksTest : public JudgeFixture, public ::testing::WithParamInterface<CapabilityCase> {};

TEST_P(CapabilityChecksTest, LogsTheRowsOfItsFault) {
  const CapabilityCase& c = GetParam();
  CConfigDescriptor configuration(helper, 0, false);
  // The checks walk the range built from these bytes, so the test stops here if the set cannot be
  // parsed.
  ASSERT_GE(configuration.SetDescriptors(c.set.data(), nullptr), 0);
  CapabilityServices services;
  bool bosRead = false;
  // Stands in for reading the BOS from a device. It records that it was called and gives the count
  // named by the case; on failure it leaves the count untouched.
  services.billboardCapabilities = [&](unsigned& billboards) {
    bosRead = true;
    if (c.billboards < 0) return static_cast<RETURN_CODE>(0x80000001);
    billboards = static_cast<unsigned>(c.billboards);
    return RETURN_CODE{0};
  };
  std::string ended;
  try {
    RunBridgeCapabilityChecks(helper, configuration.GetRange(), services);
  } catch (const KXRunTimeException& e) {
    ended = e.what();
  }
  EXPECT_EQ(ended, c.ended);
  EXPECT_EQ(tags, c.tags);
  // The BOS is read for the Billboard bit only.
  const bool billboardBit = std::any_of(c.set.begin(), c.set.end(), [](uint8_t) { return false; });
  (void)billboardBit;
  // Each case also states whether the BOS may be read at all: kNoBos demands that the service was
  // not called, any other value demands that it was.
  EXPECT_EQ(bosRead, c.billboards != kNoBos);
}

// Attribute bit 0 is PPM and bit 3 is Billboard. 0x19 adds bit 4, which is reserved, and gives row
// 19; 0x06 has neither role and gives row 25. Mask 0x0003 sets bit 0 and gives row 14. The
// Billboard bit with no Billboard in the BOS gives rows 18 and 487, but a BOS that cannot be read
// gives none. The expected {0} is a list holding row 0, not an empty one. Two capabilities give
// the same rows 6 and 402 as none, but only the empty set throws; the second capability is still
// judged and adds row 11.
INSTANTIATE_TEST_SUITE_P(
    Sets, CapabilityChecksTest,
    ::testing::Values(
        CapabilityCase{"good", Configuration(Join({kInterface, Capability(), kEndpoint})), kNoBos, {}},
        CapabilityCase{"length_8", Configuration(Join({kInterface, {0x08, 0x21, 0x00, 0x01, 0x06, 0x00, 0x01, 0x00},
                                                       kEndpoint})),
                       kNoBos, {9}},
        CapabilityCase{"version_0110", Configuration(Join({kInterface, Capability(0x0110), kEndpoint})), kNoBos, {11}},
        CapabilityCase{"mask_bit_0", Configuration(Join({kInterface, Capability(0x0100, 0x0003), kEndpoint})), kNoBos,
                       {14}},
        CapabilityCase{"reserved_attributes_with_billboard",
                       Configuration(Join({kInterface, Capability(0x0100, 0x0006, 0x19), kEndpoint})), 1, {19}},
        CapabilityCase{"billboard_bit_without_bos_billboard",
                       Configuration(Join({kInterface, Capability(0x0100, 0x0006, 0x09), kEndpoint})), 0,
                       {18, 487}},
        CapabilityCase{"billboard_bit_bos_unreadable",
                       Configuration(Join({kInterface, Capability(0x0100, 0x0006, 0x09), kEndpoint})), -1, {}},
        CapabilityCase{"billboard_only_without_connectors",
                       Configuration(Join({kInterface, Capability(0x0100, 0x0000, 0x08), kEndpoint})), 1, {}},
        CapabilityCase{"billboard_only_with_connectors",
                       Configuration(Join({kInterface, Capability(0x0100, 0x0006, 0x08), kEndpoint})), 1, {0}},
        CapabilityCase{"neither_ppm_nor_billboard",
                       Configuration(Join({kInterface, Capability(0x0100, 0x0006, 0x06), kEndpoint})), kNoBos, {25}},
        // Before the interface: the capability and then the interface's endpoint each give row 8.
        CapabilityCase{"capability_before_interface", Configuration(Join({Capability(), kInterface, kEndpoint})), kNoBos,
                       {8, 8}},
        CapabilityCase{"capability_after_another_class", Configuration(Join({kVendorInterface, Capability(), kEndpoint})),
                       kNoBos, {8}},
        CapabilityCase{"two_capabilities",
                       Configuration(Join({kInterface, Capability(), kEndpoint, kInterface, Capability(0x0110),
                                           kEndpoint})),
                       kNoBos, {6, 402, 11}},
        CapabilityCase{"none", Configuration(Join({kInterface, kEndpoint})), kNoBos, {6, 402},
                       "No Bridge Capability Descriptors found."}),
    [](const auto& info) { return std::string(info.param.name); });

// 0x8001 has only the lowest and highest bits set, so it shows that the count covers both ends of
// the 16-bit mask. Bit 0 is counted too, although the descriptor checks log a row when it is set.
TEST(ConnectorBitsTest, CountsTheSetBits) {
  EXPECT_EQ(CountConnectorBits(0x0000), 0u);
  EXPECT_EQ(CountConnectorBits(0x0006), 2u);
  EXPECT_EQ(CountConnectorBits(0x8001), 2u);
  EXPECT_EQ(CountConnectorBits(0xFFFF), 16u);
}

}  // namespace
