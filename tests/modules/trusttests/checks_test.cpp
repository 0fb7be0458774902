// The checks of the authentication tests in unit tables: response times,
// the response header, the delivery of a request, the STALL check, the
// sorting of the two notifications, the comparison of DIGESTS responses,
// the catalogue and the placeholder tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <bridgetests/auth_records.h>
#include <corekit/exceptions.h>
#include <trusttests/digest_query_test.h>
#include <trusttests/exports.h>
#include <trusttests/frame.h>
#include <trusttests/messages.h>
#include <trusttests/timing.h>
#include <trusttests/transport.h>

#include "auth_fixture.h"
#include "scripted_transport.h"

namespace authtest {
namespace {

// These codes serve both as read statuses handed to the checks and as results expected back. Each
// has its top bit set, whereas the success statuses in the tables are 0 or a small positive byte
// count such as 4 or 36.
constexpr RETURN_CODE kFailed = static_cast<RETURN_CODE>(0x80000000u);
constexpr RETURN_CODE kAbort = static_cast<RETURN_CODE>(0x90000000u);
constexpr RETURN_CODE kWaitTimeout = static_cast<RETURN_CODE>(0x80005001u);
constexpr RETURN_CODE kTransferTimeout = static_cast<RETURN_CODE>(0x80004000u);
constexpr RETURN_CODE kStall = static_cast<RETURN_CODE>(0x80004008u);
// Shared by the three bridge timing checks. It marks an unchunked answer that was not permitted, a
// fault told by this line alone and not by an assertion row.
const std::string kUnchunkedFail = "Responder incorrectly sent an unchunked message.  \n";

// Builds the four-byte record with the time split low byte first: Report(300, false) gives F0 2C
// 01 00, since 300 is 0x012C. The default type is that of a timing report; the tables pass another
// one to imitate a wrong or an empty record.
_BRIDGE_NOTIFICATION Report(uint16_t ms, bool chunked, uint8_t type = 0xF0) {
  return {type, static_cast<uint8_t>(ms), static_cast<uint8_t>(ms >> 8), static_cast<uint8_t>(chunked ? 1 : 0)};
}

// ---- response times reported by the bridge ----

enum class Request { Digests, Certificate, Challenge };

// The fields are filled by position, so their order must match the initializers of the table
// below. The status is that of reading the report; the report's content counts only when that read
// succeeded.
struct TimingCase {
  const char* name;
  Request request;
  RETURN_CODE status;
  _BRIDGE_NOTIFICATION report;
  // The first flag says whether the bridge supports unchunked messages, the second which target
  // was asked. An unchunked answer is accepted only with the flag at 1 and the target at 0.
  uint8_t unchunked, target;
  RETURN_CODE result;
  std::vector<unsigned> rows;
  // Holds for both directions: false demands that the unchunked line is absent, whereas an empty
  // text in the next field leaves the log unexamined.
  bool unchunkedLine;
  const char* line;  // a line the check logs (any severity), or empty
};

// Takes the parameter through WithParamInterface because AuthFixture already brings the gtest base
// class; TestWithParam would bring in a second one.
class TimingCheckTest : public AuthFixture, public testing::WithParamInterface<TimingCase> {};

TEST_P(TimingCheckTest, JudgesTheReportedTime) {
  const TimingCase& c = GetParam();
  // The three checks share one signature, so a single pointer can stand for the one the case names
  // and the assertions below apply to all of them.
  RETURN_CODE (*check)(CAuthXhciHelper&, RETURN_CODE, const _BRIDGE_NOTIFICATION&, uint8_t, uint8_t) =
      c.request == Request::Digests       ? CheckDigestsTiming
      : c.request == Request::Certificate ? CheckCertificateTiming
                                          : CheckChallengeTiming;
  EXPECT_EQ(U(check(*helper, c.status, c.report, c.unchunked, c.target)), U(c.result));
  // The whole list of rows is compared, so a row logged in excess fails the case just as a missing
  // one does.
  EXPECT_EQ(SortedRows(), c.rows);
  EXPECT_EQ(logger.HasText(kUnchunkedFail), c.unchunkedLine);
  if (*c.line != '\0') { EXPECT_TRUE(logger.HasText(c.line)) << c.line; }
}

// The limits are tried on both sides: 30 and 31 ms unchunked, 135 and 136 chunked, and for
// CHALLENGE 530 and 531, 635 and 636. Lateness logs row 66, 67 or 68 by request; a forbidden
// unchunked answer logs no row but fails too, and DigestsLateAndUnchunked shows both faults
// reported together. A missing report after a wait timeout is tolerated for DIGESTS and CHALLENGE
// but aborts for CERTIFICATE, and a wrong record type aborts for all three.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimingCheckTest,
    testing::Values(
        TimingCase{"DigestsUnchunked30AtSop", Request::Digests, 0, Report(30, false), 1, 0, 0, {}, false,
                   "GET_DIGESTS timing reported: 30 ms Unchunked  (tDigestSent = 30ms)\n"},
        TimingCase{"DigestsUnchunked31", Request::Digests, 0, Report(31, false), 1, 0, kFailed, {66}, false, ""},
        TimingCase{"DigestsUnchunkedAtSopPrime", Request::Digests, 0, Report(30, false), 1, 1, kFailed, {}, true, ""},
        TimingCase{"DigestsUnchunkedWithoutSupport", Request::Digests, 0, Report(10, false), 0, 0, kFailed, {}, true,
                   ""},
        TimingCase{"DigestsChunked135", Request::Digests, 0, Report(135, true), 0, 2, 0, {}, false,
                   "GET_DIGESTS timing reported: 135 ms Chunked  (tDigestSent = 135ms)\n"},
        TimingCase{"DigestsChunked136", Request::Digests, 0, Report(136, true), 0, 0, kFailed, {66}, false, ""},
        TimingCase{"DigestsLateAndUnchunked", Request::Digests, 0, Report(300, false), 0, 0, kFailed, {66}, true, ""},
        TimingCase{"DigestsNoReportWaitTimeout", Request::Digests, kWaitTimeout, Report(0, false, 0), 0, 0, 0, {},
                   false, "Warning:  Unable to check responder timing (no response).\n"},
        TimingCase{"DigestsNoReportTransferTimeout", Request::Digests, kTransferTimeout, Report(0, false, 0), 0, 0, 0,
                   {}, false, "Warning:  Unable to check responder timing (no response).\n"},
        TimingCase{"DigestsTimingOff", Request::Digests, kAbort, Report(0, false, 0), 0, 0, 0, {}, false, ""},
        TimingCase{"DigestsPdNotificationInTheRecord", Request::Digests, 0, Report(0, false, 0x02), 0, 0, kAbort, {},
                   false, "Incorrect bNotificationType.  Expected F0 (AUTH_TIMING_NOTIFICATION) got 02"},
        TimingCase{"CertificateChunked135", Request::Certificate, 0, Report(135, true), 0, 1, 0, {}, false,
                   "GET_CERTIFICATE timing reported: 135 ms  Chunked (tCertRcvd = 135ms)\n"},
        TimingCase{"CertificateChunked136", Request::Certificate, 0, Report(136, true), 0, 1, kFailed, {67}, false, ""},
        TimingCase{"CertificateUnchunked31", Request::Certificate, 0, Report(31, false), 1, 0, kFailed, {67}, false,
                   ""},
        TimingCase{"CertificateUnchunkedAtSopPrime", Request::Certificate, 0, Report(5, false), 1, 1, kFailed, {},
                   true, ""},
        TimingCase{"CertificateNoReport", Request::Certificate, kWaitTimeout, Report(0, true), 0, 0, kAbort, {}, false,
                   "Failure getting timing status from Auth Compliance Bridge (80005001)\n"},
        TimingCase{"CertificateWrongType", Request::Certificate, 0, Report(5, true, 0x02), 0, 0, kAbort, {}, false,
                   ""},
        TimingCase{"ChallengeChunked635", Request::Challenge, 0, Report(635, true), 0, 0, 0, {}, false,
                   "CHALLENGE timing reported: 635 ms Chunked  (tChallengeAuthSent = 635ms)\n"},
        TimingCase{"ChallengeChunked636", Request::Challenge, 0, Report(636, true), 0, 0, kFailed, {68}, false, ""},
        TimingCase{"ChallengeUnchunked530", Request::Challenge, 0, Report(530, false), 1, 0, 0, {}, false, ""},
        TimingCase{"ChallengeUnchunked531WithoutSupport", Request::Challenge, 0, Report(531, false), 0, 0, kFailed,
                   {68}, true, "ACBUnchunkedCaps = 0  notification.Chunked = 0\n"},
        TimingCase{"ChallengeNoReport", Request::Challenge, kWaitTimeout, Report(0, true), 0, 0, 0, {}, false,
                   "Failure getting timing status from Auth Compliance Bridge (80005001)\n"},
        TimingCase{"ChallengeWrongType", Request::Challenge, 0, Report(5, true, 0x01), 0, 0, kAbort, {}, false, ""}),
    [](const testing::TestParamInfo<TimingCase>& info) { return std::string(info.param.name); });

// ---- response times measured of USB requests ----

struct UsbTimingCase {
  const char* name;
  // These checks get a measured time only, with no report, chunking or target, hence a signature
  // and a table of their own.
  RETURN_CODE (*check)(CAuthXhciHelper&, uint32_t);
  uint32_t ms;
  RETURN_CODE result;
  std::vector<unsigned> rows;
};

class UsbTimingCheckTest : public AuthFixture, public testing::WithParamInterface<UsbTimingCase> {};

// The limit is inclusive and the same for the three requests: 95 ms returns 0 and logs nothing, 96
// ms fails. CHALLENGE gets no longer allowance here, unlike its bridge timing check.
TEST_P(UsbTimingCheckTest, AllowsNinetyFiveMilliseconds) {
  const UsbTimingCase& c = GetParam();
  EXPECT_EQ(U(c.check(*helper, c.ms)), U(c.result));
  EXPECT_EQ(SortedRows(), c.rows);
}

// Only the row tells the three failures apart: 93 for DIGESTS, 94 for CERTIFICATE and 96 for
// CHALLENGE. A check wired to the wrong row would still return the right code, so both are
// compared.
INSTANTIATE_TEST_SUITE_P(Cases, UsbTimingCheckTest,
                         testing::Values(UsbTimingCase{"Digests95", CheckDigestsTimingUSB, 95, 0, {}},
                                         UsbTimingCase{"Digests96", CheckDigestsTimingUSB, 96, kFailed, {93}},
                                         UsbTimingCase{"Certificate95", CheckCertificateTimingUSB, 95, 0, {}},
                                         UsbTimingCase{"Certificate96", CheckCertificateTimingUSB, 96, kFailed, {94}},
                                         UsbTimingCase{"Challenge95", CheckChallengeTimingUSB, 95, 0, {}},
                                         UsbTimingCase{"Challenge96", CheckChallengeTimingUSB, 96, kFailed, {96}}),
                         [](const testing::TestParamInfo<UsbTimingCase>& info) { return std::string(info.param.name); });

// ---- the response header ----

struct HeaderCase {
  const char* name;
  // The four bytes are protocol version, message type, Param1 and Param2. In an ERROR response,
  // type 0x7F, Param1 is the error code and Param2 its data.
  _AUTH_MESSAGE_HEADER header;
  // Either the number of bytes read or a failure code. The good DIGESTS answer has 68: a header of
  // 4 bytes and two digests of 32, matching the two bits set in its mask 0x03.
  RETURN_CODE status;
  uint8_t expected;
  std::vector<unsigned> rows;  // with the caller's row 43
  const char* line;
};

class ResponseHeaderTest : public AuthFixture, public testing::WithParamInterface<HeaderCase> {};

// The check returns nothing that is looked at here; its verdict is the set of rows it logs. Row 43
// belongs to the caller and is expected only where the type received is not the one asked for.
TEST_P(ResponseHeaderTest, LogsTheRowsOfWhatIsWrong) {
  const HeaderCase& c = GetParam();
  CheckResponseHeader(*helper, c.header, c.status, "DIGEST", c.expected, 43);
  EXPECT_EQ(SortedRows(), c.rows);
  if (*c.line != '\0') { EXPECT_TRUE(logger.HasText(c.line)) << c.line; }
}

// The error codes are tried at the edges of the invalid range: 00, 05 and EF log row 2, while 04
// and F0 pass. Param2 must be zero for codes 01, 03 and 04, and the latter two add rows 51 and 52;
// code 02 may carry a version there. Rows add up and repeat: the zeroed header of FailedRead is
// wrong in version (2, 54) and in type (2, 43, 55, 58), so row 2 appears twice. A failed read
// therefore does not keep the header from being checked.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseHeaderTest,
    testing::Values(
        HeaderCase{"GoodDigests", {0x01, 0x01, 0x01, 0x03}, 68, 0x01, {}, ""},
        HeaderCase{"VendorErrorExpected", {0x01, 0x7F, 0xF3, 0x00}, 4, 0x7F, {}, ""},
        HeaderCase{"UnsupportedProtocolWithVersion", {0x01, 0x7F, 0x02, 0x01}, 4, 0x7F, {}, ""},
        HeaderCase{"ErrorCode00", {0x01, 0x7F, 0x00, 0x00}, 4, 0x7F, {2},
                   "Invalid Param1 value for ERROR Response Header:  0x00  Expected 0x00 or 0x05-0xEF\n"},
        HeaderCase{"ErrorCode05", {0x01, 0x7F, 0x05, 0x00}, 4, 0x7F, {2}, ""},
        HeaderCase{"ErrorCodeEF", {0x01, 0x7F, 0xEF, 0x00}, 4, 0x7F, {2}, ""},
        HeaderCase{"ErrorCodeF0", {0x01, 0x7F, 0xF0, 0x00}, 4, 0x7F, {}, ""},
        HeaderCase{"ErrorCode04", {0x01, 0x7F, 0x04, 0x00}, 4, 0x7F, {}, ""},
        HeaderCase{"InvalidRequestWithParam2", {0x01, 0x7F, 0x01, 0x05}, 4, 0x7F, {1},
                   "Invalid Param2 value for ERROR Response Header:  0x05.  Expected 0x00.\n"},
        HeaderCase{"BusyWithParam2", {0x01, 0x7F, 0x03, 0x05}, 4, 0x7F, {1, 51}, ""},
        HeaderCase{"UnspecifiedWithParam2", {0x01, 0x7F, 0x04, 0x05}, 4, 0x7F, {1, 52}, ""},
        HeaderCase{"UnexpectedError", {0x01, 0x7F, 0x01, 0x00}, 4, 0x01, {43},
                   "Unexpected ERROR response.  (Expected DIGEST)"},
        HeaderCase{"UndefinedType", {0x01, 0x05, 0x00, 0x00}, 4, 0x01, {2, 43, 55, 58},
                   "Unexpected Auth response: 0x05. (expected 0x01 (DIGEST))"},
        HeaderCase{"OtherKnownType", {0x01, 0x02, 0x00, 0x00}, 4, 0x01, {43}, ""},
        HeaderCase{"WrongVersion", {0x02, 0x01, 0x01, 0x01}, 36, 0x01, {2, 54},
                   "Invalid Response ProtocolVersion:  0x02.   Expected 0x01 (V1.0)\n"},
        HeaderCase{"FailedRead", {0x00, 0x00, 0x00, 0x00}, kStall, 0x01, {2, 2, 43, 54, 55, 58},
                   "USB GET_PD_DATA(DIGEST) request failed. (status = 0x80004008)"}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// What is printed beside the name depends on the code: a version for 02, and for the undefined
// code 09 the byte 07, which is Param2 and not the code itself.
TEST_F(AuthFixture, ErrorResponsePrintsItsCodeAndData) {
  PrintErrorResponse(*helper, 4, {0x01, 0x7F, 0xF3, 0x00});
  PrintErrorResponse(*helper, 4, {0x01, 0x7F, 0x02, 0x01});
  PrintErrorResponse(*helper, 4, {0x01, 0x7F, 0x09, 0x07});
  EXPECT_TRUE(logger.HasText("Response returned error: Vendor defined."));
  EXPECT_TRUE(logger.HasText("Response returned error: UNSUPPORTED PROTOCOL - Max Supported Protocol: 1."));
  EXPECT_TRUE(logger.HasText("Response returned error: <Invalid Error Code> - 0x07"));
}

// Each ERROR code by its name; a code outside the defined ones is invalid.
TEST(ErrorCodeNameTest, NamesEachDefinedCode) {
  // 04 and 05 straddle the end of the defined codes, and F0 is the first one named as vendor
  // defined. Names are compared by content, so the function may return any pointer to the right
  // text.
  const std::pair<uint8_t, const char*> names[] = {{0x01, "INVALID REQUEST"}, {0x02, "UNSUPPORTED PROTOCOL"},
                                                   {0x03, "BUSY"},            {0x04, "UNSPECIFIED"},
                                                   {0x05, "<Invalid Error Code>"}, {0xF0, "Vendor defined"}};
  for (const auto& [code, name] : names) EXPECT_STREQ(ErrorCodeName(code), name) << static_cast<int>(code);
}

// A failed GET_PD_DATA is told as such, a read as its byte count; a slot's
// digest is printed for the eight digests of a DIGESTS answer only.
TEST_F(AuthFixture, ResponseHeaderAndSlotDigestLines) {
  // Looks for a part of a line rather than the line, so the assertions can leave out text that
  // follows, such as what comes after the status.
  const auto shows = [this](const std::string& part) {
    return std::any_of(logger.lines.begin(), logger.lines.end(),
                       [&](const auto& line) { return line.text.find(part) != std::string::npos; });
  };
  PrintResponseHeader(*helper, static_cast<RETURN_CODE>(0x80004008u), {0x01, 0x01, 0x00, 0x01});
  EXPECT_TRUE(shows("USB GET_PD_DATA request failed. (status = 0x80004008 "));
  EXPECT_FALSE(shows("USB GET_PD_DATA request returned"));
  // Without clearing, the failure line of the first call would still be in the log and the check
  // below that no failure was told could not hold.
  logger.lines.clear();
  PrintResponseHeader(*helper, 36, {0x01, 0x01, 0x00, 0x01});
  EXPECT_TRUE(shows("USB GET_PD_DATA request returned 36 bytes"));
  EXPECT_FALSE(shows("request failed"));
  _AUTH_DIGESTS_RESPONSE response{};
  // Slot 7 is the last of the eight digests, so this is the highest index that must print. A value
  // other than zero proves that the bytes come from this slot, as the rest of the response is
  // zero.
  std::memset(response.Digests[7], 0xAB, sizeof response.Digests[7]);
  logger.lines.clear();
  PrintSlotDigest(*helper, response, 7, 7);
  EXPECT_TRUE(shows("  Slot 7 SHA-256 digest of first Certificate Chain:  ab ab"));
  logger.lines.clear();
  // Index 8 lies one past the array; the empty log shows that the function refuses it before
  // printing anything.
  PrintSlotDigest(*helper, response, 8, 8);
  EXPECT_TRUE(logger.lines.empty());
}

// The set-up of the compliance bridge needs a device under test; switching
// timing reports on must succeed.
TEST_F(AuthFixture, TheBridgeSetUpNeedsADeviceAndTimingReports) {
  ScriptedTransport transport;
  // The first half rests on this: with a device present the set-up would go past the check whose
  // abort is expected below.
  ASSERT_EQ(helper->GetDevice(), nullptr);
  try {
    // The set-up ends by throwing a bare RETURN_CODE. A handler for such a type matches it
    // exactly, without arithmetic conversion, so the handler must name the type thrown.
    SetupACB(*helper, transport, 0, 0, 0);
    ADD_FAILURE() << "no throw";
  } catch (RETURN_CODE code) {
    EXPECT_EQ(static_cast<uint32_t>(code), 0x90000000u);
  }
  EXPECT_TRUE(Logged(TEST_STATUS_ABORT, "Authentication Compliance Bridge not present.  Aborting test.\n"));
  // Makes the scripted transport refuse the request for timing reports. The function takes no
  // helper to log through, so the status has to travel in the exception's text, which is compared
  // in full.
  transport.timingResult = static_cast<RETURN_CODE>(0x80004008u);
  try {
    EnableACBTiming(transport);
    ADD_FAILURE() << "no throw";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Failure trying to enable timing on Auth Device.  (Status = 0x80004008)");
  }
}

// A bold line longer than the helper's stack buffer is written whole.
TEST_F(AuthFixture, ALongBoldLineIsWrittenWhole) {
  const std::string text(1500, 'x');
  helper->Bold("%s", text.c_str());
  // Stops the test when nothing was logged, since back() on an empty container is undefined.
  ASSERT_FALSE(logger.lines.empty());
  // The comparison covers all 1500 characters, so a line cut off or split over several log entries
  // fails.
  EXPECT_EQ(logger.lines.back().text, text);
}

// ---- delivery of a request ----

struct DeliveryCase {
  const char* name;
  // The results of the request in order; the third is the status of waiting for the notification.
  // NoNotification shows it: the first two are fine and only the third is a timeout.
  AsyncTransferResult triple;
  uint8_t status;  // the notification's Param3
  // The check can end in two ways: a KXRunTimeException with a text, or a thrown failure code. No
  // case expects both, and a case with neither expects a plain return.
  const char* thrownText;  // a KXRunTimeException's text, or empty
  bool throwsFailed;
  std::vector<unsigned> rows;
};

class DeliveryCheckTest : public AuthFixture, public testing::WithParamInterface<DeliveryCase> {};

TEST_P(DeliveryCheckTest, EndsTheStepWhereTheRequestDidNotArrive) {
  const DeliveryCase& c = GetParam();
  const _BRIDGE_NOTIFICATION notification{0x02, 0x01, 0x01, c.status};
  // These start as the outcome of a call that returns normally, so a case that expects no throw
  // needs no branch of its own.
  std::string thrown;
  bool failed = false;
  try {
    // Row 43 is the caller's and is logged only when the product itself failed the request (status
    // 0x80), not when the bridge or the transfer went wrong.
    CheckPDDataSent(*helper, c.triple, notification, "GET_DIGESTS", 43);
  } catch (const KXRunTimeException& e) {
    thrown = e.what();
  } catch (RETURN_CODE code) {
    failed = code == kFailed;
  }
  EXPECT_EQ(thrown, c.thrownText);
  EXPECT_EQ(failed, c.throwsFailed);
  EXPECT_EQ(SortedRows(), c.rows);
}

// The notification's status counts only if the transfers succeeded: NoNotification and NothingSent
// carry 0x00, which alone would mean success, and still throw. Status 0x01 returns normally, so
// the caller has to follow with EndTestIfNotSupported, or an unsupported request would pass as
// delivered.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeliveryCheckTest,
    testing::Values(DeliveryCase{"Success", {0, 4, 0}, 0x00, "", false, {}},
                    DeliveryCase{"NotSupportedIsLeftToTheCaller", {0, 4, 0}, 0x01, "", false, {}},
                    DeliveryCase{"ProductFailed", {0, 4, 0}, 0x80, "", true, {43}},
                    DeliveryCase{"UnknownStatus", {0, 4, 0}, 0x40,
                                 "Bridge returned unexpected status for GET_DIGESTS request: 0x40.", false, {}},
                    DeliveryCase{"NoNotification", {0, 4, kWaitTimeout}, 0x00,
                                 "USB SET_PD_DATA(GET_DIGESTS) request failed. (status = { 0x00000000, 0x00000004, "
                                 "0x80005001 })",
                                 false, {}},
                    DeliveryCase{"NothingSent", {kAbort, kAbort, kAbort}, 0x00,
                                 "USB SET_PD_DATA(GET_DIGESTS) request failed. (status = { 0x90000000, 0x90000000, "
                                 "0x90000000 })",
                                 false, {}}),
    [](const testing::TestParamInfo<DeliveryCase>& info) { return std::string(info.param.name); });

// Param3 decides: 0x00 lets the test go on, 0x01 throws. The value thrown is 0, so whoever catches
// it must take a RETURN_CODE as an end of the test and not necessarily as a failure.
TEST_F(AuthFixture, NotSupportedEndsTheTestWithoutAStatus) {
  EXPECT_NO_THROW(EndTestIfNotSupported(*helper, {0x02, 0x01, 0x01, 0x00}));
  try {
    EndTestIfNotSupported(*helper, {0x02, 0x01, 0x01, 0x01});
    ADD_FAILURE() << "no end";
  } catch (RETURN_CODE code) {
    EXPECT_EQ(code, 0);
  }
  EXPECT_TRUE(logger.HasText("Ending test."));
}

// ---- USB requests refused with a STALL ----

struct StallCase {
  const char* name;
  // A status of 0 or more counts as success, be it 0 or a byte count such as 4, and success is
  // what this check faults.
  RETURN_CODE status;
  uint8_t request;
  std::vector<unsigned> rows;
  const char* line;
};

class StallCheckTest : public AuthFixture, public testing::WithParamInterface<StallCase> {};

// The verdict is turned round: the refusal is the good outcome and logs no row, while a success
// and a failure of another kind both log row 78. The log line tells these apart, so no case leaves
// it empty.
TEST_P(StallCheckTest, PassesOnlyAStall) {
  const StallCase& c = GetParam();
  CheckAuthRequestStalled(*helper, c.status, c.request);
  EXPECT_EQ(SortedRows(), c.rows);
  EXPECT_TRUE(logger.HasText(c.line)) << c.line;
}

// The request byte only chooses the name in the line: 0x81 for GET_DIGEST, 0x82 for
// GET_CERTIFICATE and 0x83 for CHALLENGE.
INSTANTIATE_TEST_SUITE_P(
    Cases, StallCheckTest,
    testing::Values(StallCase{"Stall", kStall, 0x81, {}, "   The AUTH_IN GET_DIGEST request returned a STALL \n"},
                    StallCase{"Success", 0, 0x81, {78}, "The AUTH_IN GET_DIGEST request returned successfully."},
                    StallCase{"OtherFailure", kTransferTimeout, 0x82, {78},
                              "The AUTH_OUT GET_CERTIFICATE request did not return a STALL; returned (status = "
                              "0x80004000 Transfer timeout)"},
                    StallCase{"ChallengeSuccess", 4, 0x83, {78}, "The AUTH_OUT CHALLENGE request returned successfully."}),
    [](const testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

// ---- the two notifications of a request with timing on ----

struct SortCase {
  const char* name;
  uint8_t bridgeRecord, timingRecord;  // the type bytes each read received
  RETURN_CODE timingStatus;
  bool exchanged;
};

// Needs no fixture, as the function works on its four arguments alone and logs nothing through a
// helper.
class NotificationSortTest : public testing::TestWithParam<SortCase> {};

TEST_P(NotificationSortTest, PutsEachRecordWhereItsTypeSays) {
  const SortCase& c = GetParam();
  // The remaining bytes are payload; the test follows the two records by their type bytes.
  _BRIDGE_NOTIFICATION bridge{c.bridgeRecord, 1, 1, 0}, timing{c.timingRecord, 9, 0, 1};
  // 111 is a marker that differs from the timing statuses in the table, so it shows afterwards
  // which status ended up where.
  AsyncTransferResult triple{0, 4, 111};
  RETURN_CODE timingStatus = c.timingStatus;
  // All four arguments are changed in place. A record and the status of its read must move
  // together, or a later check would judge one record by the other's status.
  SortTimingNotification(bridge, timing, triple, timingStatus);
  EXPECT_EQ(bridge.bNotificationType, c.exchanged ? c.timingRecord : c.bridgeRecord);
  EXPECT_EQ(timing.bNotificationType, c.exchanged ? c.bridgeRecord : c.timingRecord);
  EXPECT_EQ(std::get<2>(triple), c.exchanged ? c.timingStatus : 111);
  EXPECT_EQ(timingStatus, c.exchanged ? 111 : c.timingStatus);
}

// With both reads good, the records stay only if the first is no timing report and the second is
// one; the other three combinations are exchanged, even where both types are equal and only the
// statuses show it. After a failed timing read nothing moves, although the types look crossed.
INSTANTIATE_TEST_SUITE_P(Cases, NotificationSortTest,
                         testing::Values(SortCase{"InPlace", 0x02, 0xF0, 4, false},
                                         SortCase{"Crossed", 0xF0, 0x02, 4, true},
                                         SortCase{"NeitherATimingReport", 0x02, 0x02, 4, true},
                                         SortCase{"BothTimingReports", 0xF0, 0xF0, 4, true},
                                         SortCase{"TimingReadFailed", 0xF0, 0x02, kWaitTimeout, false}),
                         [](const testing::TestParamInfo<SortCase>& info) { return std::string(info.param.name); });

// ---- comparing DIGESTS responses ----

TEST_F(AuthFixture, ADigestThatDiffersIsShownByteByByte) {
  _AUTH_DIGESTS_RESPONSE first{}, other{};
  // Mask 0xFF announces eight digests, which gives the size passed below: 4 + 8 * 32 = 260 bytes.
  first.Header = other.Header = {0x01, 0x01, 0x01, 0xFF};
  // Each slot gets its own value, slot 5 being filled with 6, so a digest compared with the wrong
  // slot would show up as a mismatch.
  for (int k = 0; k < 8; ++k) std::memset(first.Digests[k], k + 1, 32);
  other = first;
  // One byte in one slot differs: 0xEE, printed below in decimal as 238 against the 6 of the first
  // response.
  other.Digests[5][7] = 0xEE;
  CompareDigestsResponses(260, *helper, first, other, 2);
  EXPECT_TRUE(Logged(TEST_STATUS_FAIL, "DIGESTS MESSAGES DO NOT MATCH."));
  EXPECT_TRUE(logger.HasText("    Message Headers match."));
  // A mismatch in slot 5 must not end the comparison: slot 6 behind it is still reported, as are
  // slots 0 and 4 before it.
  EXPECT_EQ(Count("    Slot 0 match.") + Count("    Slot 4 match.") + Count("    Slot 6 match."), 3u);
  EXPECT_EQ(Count("    Slot 5 match."), 0u);
  EXPECT_TRUE(Logged(TEST_STATUS_FAIL, "slot 5 in DIGEST 2 is not identical to slot 5 in the first DIGEST."));
  // The differing digest is listed in full, with the first response on the left: 31 equal pairs
  // and one unequal make up its 32 bytes.
  EXPECT_EQ(Count("        6                          6"), 31u);
  EXPECT_EQ(Count("        6                          238"), 1u);
}

TEST_F(AuthFixture, EqualDigestsResponsesMatch) {
  _AUTH_DIGESTS_RESPONSE first{};
  first.Header = {0x01, 0x01, 0x01, 0x01};
  // 36 bytes are a header and the single digest of mask 0x01. The same object is passed twice, so
  // no difference can exist.
  CompareDigestsResponses(36, *helper, first, first, 3);
  EXPECT_TRUE(logger.HasText("   Digests Responses match."));
  EXPECT_FALSE(logger.HasText("DIGESTS MESSAGES DO NOT MATCH."));
}

TEST_F(AuthFixture, AnotherHeaderIsToldAndBothResponsesPrinted) {
  _AUTH_DIGESTS_RESPONSE first{}, other{};
  first.Header = {0x01, 0x01, 0x01, 0x01};
  other.Header = {0x01, 0x01, 0x01, 0x03};
  // Only the masks differ, as both sets of digests are zero. The size fits the larger response, 4
  // + 2 * 32 = 68. The header mismatch is logged as an error, and the mask is then printed in
  // binary with its set bits counted as chains: 00000011 gives 2.
  CompareDigestsResponses(68, *helper, first, other, 3);
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR,
                     "DIGEST 3 Response message header is not identical to the first digest response message header."));
  EXPECT_TRUE(logger.HasText("UUT has 1 Certificate Chain.  (Slot Mask = 00000001.)"));
  EXPECT_TRUE(logger.HasText("UUT has 2 Certificate Chains.  (Slot Mask = 00000011.)"));
}

// ---- the catalogue and the placeholders ----

TEST(AuthCatalogueTest, RowsNameTheirSections) {
  // The row numbers logged by the checks are zero-based indexes into these two parallel tables, so
  // inserting or moving an entry shifts the meaning of the numbers used throughout these tests.
  EXPECT_STREQ(AuthAssertionNumbers_A[0].Prefix, "AUTH");
  EXPECT_STREQ(AuthAssertionNumbers_A[0].Part4, "8");
  EXPECT_STREQ(AuthAssertionNumbers_A[0].Part5, "1");
  // A section number with fewer parts ends in a null pointer and not in an empty text, so code
  // that prints the parts has to test for it.
  EXPECT_EQ(AuthAssertionNumbers_A[0].Part6, nullptr);
  EXPECT_STREQ(AuthAssertionNumbers_A[112].Part1, "A");
  EXPECT_STREQ(AuthAssertionNumbers_A[112].Part3, "2");
  // Several rows share one requirement text, so a text does not identify a row; 45 and 47 are told
  // apart by the Part3 values checked below.
  EXPECT_STREQ(AuthAssertionDescriptionStrings[42], AuthAssertionDescriptionStrings[45]);
  EXPECT_STREQ(AuthAssertionDescriptionStrings[45], AuthAssertionDescriptionStrings[47]);
  EXPECT_STREQ(AuthAssertionNumbers_A[45].Part3, "2");
  EXPECT_STREQ(AuthAssertionNumbers_A[47].Part3, "1");
  // Rows the tests quote carry their requirement word for word.
  EXPECT_STREQ(AuthAssertionDescriptionStrings[32], "Leaf certificates shall contain the Orvane ACD extension.");
  EXPECT_STREQ(AuthAssertionDescriptionStrings[41], "A Product shall not act as an Authentication Responder unless it "
                                                    "contains a Certificate Chain in slot 0.");
  EXPECT_STREQ(AuthAssertionDescriptionStrings[60], AuthAssertionDescriptionStrings[64]);
  EXPECT_STREQ(AuthAssertionDescriptionStrings[112], "CABLE_CAPABILITIES TLV shall not be used in the ACD of a USB "
                                                     "Product.");
  // The rows the error-handling and USB tests quote, as their lines carry them.
  const struct {
    uint32_t row;
    const char* text;
  } quoted[] = {
      {44, "If an Authentication Responder receives a GET_CERTIFICATE request that targets an offset that is outside "
           "the Certificate Chain (i.e. offset > length) or attempts to read beyond the length of the target "
           "Certificate Chain (i.e. (offset + length) > Certificate Chain length), then the Authentication Responder "
           "shall return an ERROR Authentication Response with Param1 set to INVALID_REQUEST and Param2 set to 00h."},
      {49, "If an Authentication Responder receives an Authentication Request with one or more invalid fields, it "
           "shall respond to that Authentication Request with an ERROR Response that has Param1 set to "
           "INVALID_REQUEST and Param2 set to 00h."},
      {50, "If an Authentication Responder receives an Authentication Request that contains an unsupported Security "
           "Protocol Version in the ProtocolVersion field, it shall respond to that Authentication Request with an "
           "ERROR Response that has ProtocolVersion set to the minimum Security Protocol Version it supports, Param1 "
           "set to UNSUPPORTED_PROTOCOL, and Param2 set to the maximum Security Protocol Version it supports."},
      {72, "The Authentication Capability Descriptor shall be returned as part of the BOS Descriptor set for a USB "
           "Device that supports Authentication."},
      {75, "The bcdProtocolVersion in an Authentication Capability Descriptor shall be set to USB Type-C\u2122 "
           "Authentication Protocol Version (01h)."},
      {76, "The bcdCapability field in an Authentication Capability Descriptor shall be set to 01h."},
      {98, "The Context Hash field in a CHALLENGE AUTH Authentication Response shall contain a 32-byte SHA256 hash of "
           "the following USB Descriptor data (as defined in USB2.0 and USB3.1) for current operating speed, "
           "concatenated together in following order: 1) Device Descriptor 2) Complete BOS Descriptor (if present) "
           "3) Complete Configuration 1 Descriptor 4) Complete Configuration 2 Descriptor (if present) 5) ... 6) "
           "Complete Configuration N Descriptor (if present)."},
      {99, "The contents of each descriptor used to create the hash in the Context Hash shall match that which the "
           "device presents during enumeration at the USB Device's current connection."},
  };
  // The row is added to the message because the loop would otherwise not say which quotation
  // differs.
  for (const auto& q : quoted) EXPECT_STREQ(AuthAssertionDescriptionStrings[q.row], q.text) << q.row;
  // Covers the rows not quoted above with a coarse test: a text must be longer than 20 characters.
  // The description must not be null, since strlen, unlike EXPECT_STREQ, cannot take a null
  // pointer.
  for (uint32_t row = 0; row < kAuthAssertionRows; ++row) {
    EXPECT_STREQ(AuthAssertionNumbers_A[row].Prefix, "AUTH") << row;
    EXPECT_GT(std::strlen(AuthAssertionDescriptionStrings[row]), 20u) << row;
  }
}

using PlaceholderTest = AuthFixture;

TEST_F(PlaceholderTest, EveryPlaceholderFails) {
  // A fatal failure inside a helper function only leaves that function; this wrapper ends the test
  // as well, so the placeholders do not run on a failed set-up.
  ASSERT_NO_FATAL_FAILURE(Plug("acb-good"));
  // The entry points share one signature and can be called in a loop. A test that gets a real body
  // has to leave this list, as it would no longer log the line expected below.
  TEST_STATUS (*const placeholders[])(tagKX_IOPTRS*, uint8_t, uint8_t) = {
      AuthData_TD_1_01_DigestQueryAndCertificateChainReadTest, AuthData_TD_1_02_ReservedFieldsIgnoredTest,
      AuthData_TD_1_03_CertificateFormatTest, AuthData_TD_1_04_CertificateChainTest,
      AuthData_TD_1_05_AuthenticationChallengeTest, AuthData_TD_1_06_CertificateChainReadErrorHandlingTest,
      AuthData_TD_1_07_InvalidRequestErrorHandlingTest, AuthData_TD_1_08_UnsupportedProtocolHandlingTest,
      AuthData_TD_1_09_StatelessTest};
  for (auto* placeholder : placeholders) {
    // Each placeholder must log its own line; one left by the previous round would satisfy the
    // check.
    logger.lines.clear();
    const TEST_STATUS status = placeholder(&context, 2, 0);
    // The status is tested as a bit mask, so further bits may be set beside the failure.
    EXPECT_NE(status & TEST_STATUS_FAIL, 0u);
    EXPECT_TRUE(Logged(TEST_STATUS_FAIL, "Test not implemented."));
  }
}

}  // namespace
}  // namespace authtest
