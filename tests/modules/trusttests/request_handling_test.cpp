// The simulated responder's error-handling rules, and TD 1.2 and TD 1.6 to
// TD 1.9 against it (its fault knobs standing for faulty products): the
// requests sent, the rows each wrong answer fails, and where a Not_Supported
// answer ends a test.
#include <corekit/exceptions.h>
#include <gtest/gtest.h>
#include <trusttests/messages.h>
#include <trusttests/request_handling_tests.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auth_fixture.h"
#include "responder_transport.h"

namespace authtest {
namespace {

using Bytes = std::vector<uint8_t>;
using Knob = std::function<void(rigsim::AuthResponderSpec&)>;

// Slots 0 and 1 hold chains of 336 bytes.
constexpr uint8_t kTwoSlots = 0x03;
// The range cases below are reckoned from this length: 332 + 4 = 336 is the last read that fits,
// and 335 + 2 = 337 is one byte too far. It must agree with the chain size that ResponderWith
// gives by default, or those cases test the wrong edge.
constexpr uint16_t kChainBytes = 336;

// Builds the eight request bytes by hand, so a case can hold values a proper request would not.
// Offset and length go low byte first: offset 335 (014Fh) becomes 4F 01, and length 36 becomes 24
// 00. The defaults give a valid version and a zero reserved byte; a case overrides only the one it
// is about.
Bytes Certificate(uint8_t slot, uint16_t offset, uint16_t length, uint8_t version = 0x01, uint8_t param2 = 0x00) {
  return {version,
          0x82,
          slot,
          param2,
          static_cast<uint8_t>(offset),
          static_cast<uint8_t>(offset >> 8),
          static_cast<uint8_t>(length),
          static_cast<uint8_t>(length >> 8)};
}

// A request of 36 bytes: the four header bytes and 32 fixed filler bytes. The rule cases judge
// only the answer's header and size, so the filler's value does not matter to them.
Bytes Challenge(uint8_t slot, uint8_t param2 = 0x00, uint8_t version = 0x01) {
  Bytes request = {version, 0x83, slot, param2};
  // The resize fills only the bytes it adds, so the header written above stays as it is.
  request.resize(36, 0x77);
  return request;
}

// ---- the responder's rules ----

struct RuleCase {
  const char* name;
  // Null for a responder without faults; the test checks for that before the call, since calling
  // an empty std::function throws.
  Knob knob;
  std::vector<Bytes> requests;  // the answer to the last one is judged
  Bytes header;                 // its first four bytes
  // The whole answer with its header: 4 for an ERROR, 68 for the digests of two slots (4 + 2 *
  // 32).
  size_t size;
};

class ResponderRules : public testing::TestWithParam<RuleCase> {};

// Judges the last answer by its first four bytes and its size; the payload is not compared. A case
// with several requests checks what the earlier ones leave behind in the responder.
TEST_P(ResponderRules, AnswerAsTheRulesSay) {
  const RuleCase& c = GetParam();
  rigsim::AuthResponderSpec spec = ResponderWith(kTwoSlots);
  if (c.knob) c.knob(spec);
  // One responder takes all requests of a case. A new one for each request would lose the memory
  // of a preceding CHALLENGE that the last cases depend on.
  rigsim::AuthResponder responder(spec);
  Bytes answer;
  for (const Bytes& request : c.requests) answer = responder.Answer(request);
  // Must stop the test on a short answer, because the next line forms an iterator four bytes in.
  ASSERT_GE(answer.size(), 4u);
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 4), c.header);
  EXPECT_EQ(answer.size(), c.size);
}

// ERROR (7Fh) with Param1 01h, INVALID_REQUEST, and a zero Param2.
const Bytes kInvalid = {0x01, 0x7F, 0x01, 0x00};
// ERROR with Param1 02h, UNSUPPORTED_PROTOCOL; Param2 is 01h here, the byte that the
// unsupportedParam2 knob replaces.
const Bytes kUnsupported = {0x01, 0x7F, 0x02, 0x01};
// DIGESTS with the capabilities in Param1 and the slot mask in Param2, so this header is right
// only for a responder with slots 0 and 1.
const Bytes kDigests = {0x01, 0x01, 0x01, kTwoSlots};

// The read limits are tried from both sides: 256 bytes are served and 257 refused, and offset 337
// is refused even for length 0. With servesOutOfRange the answer is cut at the chain's end: offset
// 335 and length 101 leave one byte, so the size is 4 + 1 = 5. An empty slot's CERTIFICATE is a
// bare header of 4 bytes. The error after a CHALLENGE needs one that was answered and directly
// precedes the read: a refused CHALLENGE, or a GET_DIGESTS in between, leaves the read served.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResponderRules,
    testing::Values(
        RuleCase{"Digests", nullptr, {{0x01, 0x81, 0x00, 0x00}}, kDigests, 68},
        RuleCase{"DigestsReservedIgnored", nullptr, {{0x01, 0x81, 0xF0, 0x0F}}, kDigests, 68},
        RuleCase{"Version00", nullptr, {{0x00, 0x81, 0x00, 0x00}}, kUnsupported, 4},
        RuleCase{"VersionFF", nullptr, {{0xFF, 0x83, 0x00, 0x00}}, kUnsupported, 4},
        RuleCase{
            "CertificateReservedIgnored", nullptr, {Certificate(1, 0, 36, 0x01, 0xFF)}, {0x01, 0x02, 0x01, 0x00}, 40},
        RuleCase{"CertificateUpToTheEnd", nullptr, {Certificate(0, kChainBytes - 4, 4)}, {0x01, 0x02, 0x00, 0x00}, 8},
        RuleCase{"CertificateOffsetBeyond", nullptr, {Certificate(0, kChainBytes + 1, 0)}, kInvalid, 4},
        RuleCase{"CertificatePastTheEnd", nullptr, {Certificate(0, kChainBytes - 1, 2)}, kInvalid, 4},
        RuleCase{"Certificate257", nullptr, {Certificate(0, 0, 257)}, kInvalid, 4},
        RuleCase{"Certificate256", nullptr, {Certificate(0, 0, 256)}, {0x01, 0x02, 0x00, 0x00}, 260},
        RuleCase{"CertificateEmptySlot", nullptr, {Certificate(2, 0, 4)}, kInvalid, 4},
        RuleCase{"CertificateSlot8", nullptr, {Certificate(8, 0, 4)}, kInvalid, 4},
        RuleCase{"ChallengeReservedIgnored", nullptr, {Challenge(1, 0xFF)}, {0x01, 0x03, 0x01, kTwoSlots}, 168},
        RuleCase{"ChallengeEmptySlot", nullptr, {Challenge(5)}, kInvalid, 4},
        RuleCase{"CertificateRead", nullptr, {Certificate(0, 0, 36)}, {0x01, 0x02, 0x00, 0x00}, 40},
        RuleCase{"Type84", nullptr, {{0x01, 0x84, 0x00, 0x00, 0x00, 0x00, 0x24, 0x00}}, kInvalid, 4},
        RuleCase{"NoStateAfterChallenge", nullptr, {Challenge(0), Certificate(0, 0, 4)}, {0x01, 0x02, 0x00, 0x00}, 8},
        // The knobs of faulty products.
        RuleCase{"RefusesReservedDigests",
                 [](auto& s) { s.refusesReserved = rigsim::AuthResponder::kReservedDigests; },
                 {{0x01, 0x81, 0xF0, 0x0F}},
                 kInvalid,
                 4},
        RuleCase{"RefusesReservedDigestsOnlyThere",
                 [](auto& s) { s.refusesReserved = rigsim::AuthResponder::kReservedDigests; },
                 {Certificate(0, 0, 4, 0x01, 0xFF)},
                 {0x01, 0x02, 0x00, 0x00},
                 8},
        RuleCase{"RefusesReservedCertificate",
                 [](auto& s) { s.refusesReserved = rigsim::AuthResponder::kReservedCertificate; },
                 {Certificate(0, 0, 4, 0x01, 0xFF)},
                 kInvalid,
                 4},
        RuleCase{"RefusesReservedChallenge",
                 [](auto& s) { s.refusesReserved = rigsim::AuthResponder::kReservedChallenge; },
                 {Challenge(0, 0xFF)},
                 kInvalid,
                 4},
        RuleCase{"ServesOutOfRange",
                 [](auto& s) { s.servesOutOfRange = true; },
                 {Certificate(1, kChainBytes - 1, 101)},
                 {0x01, 0x02, 0x01, 0x00},
                 5},
        RuleCase{"DigestsForReservedType",
                 [](auto& s) { s.digestsForReservedType = true; },
                 {{0x01, 0x84, 0x00, 0x00}},
                 kDigests,
                 68},
        RuleCase{"CertificateForEmptySlot",
                 [](auto& s) { s.certificateForEmptySlot = true; },
                 {Certificate(3, 0, 36)},
                 {0x01, 0x02, 0x03, 0x00},
                 4},
        RuleCase{"ChallengesEmptySlots",
                 [](auto& s) { s.challengesEmptySlots = true; },
                 {Challenge(6)},
                 {0x01, 0x03, 0x06, kTwoSlots},
                 168},
        RuleCase{
            "AcceptsVersionFF", [](auto& s) { s.acceptsVersion = 0xFF; }, {{0xFF, 0x81, 0x00, 0x00}}, kDigests, 68},
        RuleCase{"AcceptsOnlyThatVersion",
                 [](auto& s) { s.acceptsVersion = 0xFF; },
                 {{0x00, 0x81, 0x00, 0x00}},
                 kUnsupported,
                 4},
        RuleCase{"UnsupportedParam2",
                 [](auto& s) { s.unsupportedParam2 = 0x00; },
                 {{0x02, 0x81, 0x00, 0x00}},
                 {0x01, 0x7F, 0x02, 0x00},
                 4},
        RuleCase{"ErrorAfterChallenge",
                 [](auto& s) { s.certificateErrorAfterChallenge = true; },
                 {Challenge(0), Certificate(0, 0, 4)},
                 {0x01, 0x7F, 0x04, 0x00},
                 4},
        RuleCase{"NoErrorAfterRefusedChallenge",
                 [](auto& s) { s.certificateErrorAfterChallenge = true; },
                 {Challenge(4), Certificate(0, 0, 4)},
                 {0x01, 0x02, 0x00, 0x00},
                 8},
        RuleCase{"NoErrorAfterDigests",
                 [](auto& s) { s.certificateErrorAfterChallenge = true; },
                 {Challenge(0), {0x01, 0x81, 0x00, 0x00}, Certificate(0, 0, 4)},
                 {0x01, 0x02, 0x00, 0x00},
                 8}),
    [](const testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// The two certificate settings must affect type 82h alone: GET_DIGESTS keeps its 10 ms and
// CHALLENGE stays chunked.
TEST(ResponderTimes, GetCertificateMayBeReportedOnItsOwn) {
  rigsim::AuthResponderSpec spec = ResponderWith(kTwoSlots);
  spec.certificateMs = 31;
  spec.certificateUnchunked = true;
  const rigsim::AuthResponder responder(spec);
  EXPECT_EQ(responder.ResponseMs(0x82), 31u);
  EXPECT_FALSE(responder.Chunked(0x82));
  EXPECT_EQ(responder.ResponseMs(0x81), 10u);
  EXPECT_TRUE(responder.Chunked(0x83));
}

// ---- the tests against the responder ----

using TestSteps = void (*)(CAuthXhciHelper&, CAuthTestInterface&, const AuthTestArguments&);

// Shared by the suites below, which run the real test steps against a responder and then look at
// three records: the requests in the transport, the failed rows and the logged lines. A test that
// calls Run twice would see both runs mixed in the last two.
class RequestHandling : public AuthFixture {
 protected:
  // Runs `steps` as the frame would: a thrown status folded, a run-time
  // problem printed as an abort.
  void Run(TestSteps steps, ResponderTransport& transport) {
    // Both catches return normally, so the assertions after Run can still examine what was sent
    // and logged before the test stopped. An exception of another type is not handled here and
    // fails the test in the framework.
    try {
      steps(*helper, transport, AuthTestArguments{});
    } catch (RETURN_CODE code) {
      helper->TranslateTestStatus(code);
    } catch (const KXRunTimeException& e) {
      helper->PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
    }
  }
  // The abort bit and the text must be found in the same line. The status is tested as a bit mask,
  // so a line that carries further status bits still matches, and the text may be any part of the
  // line.
  bool AbortedWith(const std::string& text) const {
    return std::any_of(logger.lines.begin(), logger.lines.end(), [&](const auto& line) {
      return (line.status & TEST_STATUS_ABORT) != 0 && line.text.find(text) != std::string::npos;
    });
  }
  // A row is recorded each time it fails, so this gives the number of failures and not just
  // whether the row failed.
  size_t CountRows(unsigned row) const { return static_cast<size_t>(std::count(rows.begin(), rows.end(), row)); }
  // Counts lines that differ only in their tail, such as the slot number in the skip messages. A
  // line shorter than the prefix simply does not match, as compare limits itself to the characters
  // there are.
  size_t CountStarting(const std::string& prefix) const {
    return static_cast<size_t>(std::count_if(logger.lines.begin(), logger.lines.end(), [&](const auto& line) {
      return line.text.compare(0, prefix.size(), prefix) == 0;
    }));
  }
};

// With only slot 0 populated the test sends four requests: a plain GET_DIGESTS for the slot mask,
// then one request of each kind with its reserved bytes set. Slots 1 to 7 are each reported as
// having no certificate.
TEST_F(RequestHandling, TheReservedFieldsTestSendsItsRequestBytes) {
  ResponderTransport transport(ResponderWith(0x01));
  Run(RunReservedFieldsSteps, transport);
  // Fatal on purpose of the indexing below: with fewer than four requests the following lines
  // would read past the vector.
  ASSERT_EQ(transport.requests.size(), 4u);
  EXPECT_EQ(transport.requests[0], (Bytes{0x01, 0x81, 0x00, 0x00}));
  EXPECT_EQ(transport.requests[1], (Bytes{0x01, 0x81, 0xF0, 0x0F}));
  EXPECT_EQ(transport.requests[2], (Bytes{0x01, 0x82, 0x00, 0xFF, 0x00, 0x00, 0x24, 0x00}));
  // Only the header of the CHALLENGE is compared, the other 32 bytes being left open; the next
  // line checks that they were sent.
  EXPECT_EQ(Bytes(transport.requests[3].begin(), transport.requests[3].begin() + 4), (Bytes{0x01, 0x83, 0x00, 0xFF}));
  EXPECT_EQ(transport.requests[3].size(), 36u);
  EXPECT_EQ(Count("No Certificate in slot 1."), 1u);
  EXPECT_EQ(CountStarting("No Certificate in slot "), 7u);
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(
      logger.HasText("\nRequest Header:  \n\tProtocolVersion: 0x1\n\tMessageType = 0x81 (GET_DIGEST)\n\tParam1 = "
                     "0xf0\n\tParam2 = 0xf\n"));
}

// Both GET_DIGESTS go out before the mask matters, so two requests remain even when all eight
// slots are empty.
TEST_F(RequestHandling, TheReservedFieldsTestSendsNoSlotRequestsForAnEmptyMask) {
  ResponderTransport transport(ResponderWith(0x00));
  Run(RunReservedFieldsSteps, transport);
  EXPECT_EQ(transport.requests.size(), 2u);
  EXPECT_EQ(CountStarting("No Certificate in slot "), 8u);
}

// A response that cannot be read fails the test; it is not judged as the
// cleared record it leaves (whose empty slot mask would test nothing).
TEST_F(RequestHandling, AnUnreadResponseFailsTheTest) {
  ResponderTransport transport(ResponderWith(0x01));
  transport.readFailure = static_cast<RETURN_CODE>(0x80004008u);
  Run(RunReservedFieldsSteps, transport);
  // Two failures, one for each GET_DIGESTS: the second is sent although the first could not be
  // read, and with no slot known nothing follows.
  EXPECT_EQ(Count("USB GET_PD_DATA(DIGEST) request failed. (status = 0x80004008)"), 2u);
  EXPECT_TRUE(Logged(TEST_STATUS_FAIL, "USB GET_PD_DATA(DIGEST) request failed. (status = 0x80004008)"));
}

struct UnreadCase {
  const char* name;
  // A negative status is a failed read; zero or more is the number of bytes read.
  RETURN_CODE status;
  bool failed;
};

class UnreadResponses : public RequestHandling, public testing::WithParamInterface<UnreadCase> {};

// The return value and the log must agree: true with exactly one line for a failed read, false
// with no line otherwise. An empty read counts as returned, so judging its content is left to the
// header check.
TEST_P(UnreadResponses, AreReportedOnlyWhenTheReadFailed) {
  const UnreadCase& c = GetParam();
  EXPECT_EQ(ReportUnreadResponse(*helper, c.status, "CERTIFICATE"), c.failed);
  EXPECT_EQ(logger.lines.size(), c.failed ? 1u : 0u);
}

// The failed status is the lowest 32-bit value, with only the sign bit set, and zero is the
// nearest value that must not be reported.
INSTANTIATE_TEST_SUITE_P(Statuses, UnreadResponses,
                         testing::Values(UnreadCase{"Failed", static_cast<RETURN_CODE>(0x80000000u), true},
                                         UnreadCase{"NoByte", 0, false}, UnreadCase{"FourBytes", 4, false}),
                         [](const testing::TestParamInfo<UnreadCase>& info) { return std::string(info.param.name); });

// The CHALLENGE_AUTH read: a read that returned, even with no byte, goes
// through the header check (a cleared header fails it); a failed one does not.
TEST_F(RequestHandling, AChallengeAuthReadIsCheckedWhenItReturned) {
  auto response = std::make_unique<_AUTH_CHALLENGE_AUTH_RESPONSE>();
  ResponderTransport failing(ResponderWith(0x01));
  failing.readFailure = static_cast<RETURN_CODE>(0x80000000u);
  // The failed status comes back unchanged in sign and without a message, so the caller has to
  // report it; ReportUnreadResponse is the function that turns such a status into a line.
  EXPECT_LT(ReadAndCheckChallengeAuth(*helper, failing, *response, 0, kAuthChallengeAuth, AUTH_CHALLENGE_RESPONSE), 0);
  // Has to stand before the second read, which logs to the same logger.
  EXPECT_TRUE(logger.lines.empty());
  ScriptedTransport empty;
  empty.challengeAuthEmpty = true;
  // Zero is returned as the byte count and does not mean that the response was good: the version
  // error logged by the same call shows that it was not.
  EXPECT_EQ(ReadAndCheckChallengeAuth(*helper, empty, *response, 0, kAuthChallengeAuth, AUTH_CHALLENGE_RESPONSE), 0);
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "Invalid Response ProtocolVersion:  0x00.   Expected 0x01 (V1.0)\n"));
}

struct ChainReadCase {
  const char* name;
  size_t certificateBytes;  // the chain is 36 bytes longer
  // Offset and length of each GET_CERTIFICATE, in the order sent.
  std::vector<std::pair<uint16_t, uint16_t>> reads;
};

class ChainReads : public RequestHandling, public testing::WithParamInterface<ChainReadCase> {};

// The first read gets the chain's length, five reads must be refused, and the last is a valid one
// again. For a length of L the five are (L - 100, 101), (L + 1, 100), (L - 1, 101), (L + 100, 2)
// and (0, 257); the last of them breaks the size limit whatever the length.
TEST_P(ChainReads, ReachPastTheChainFromItsLength) {
  const ChainReadCase& c = GetParam();
  ResponderTransport transport(ResponderWith(0x01, c.certificateBytes));
  Run(RunChainReadErrorSteps, transport);
  EXPECT_EQ(transport.CertificateReads(), c.reads);
  EXPECT_TRUE(rows.empty());
  // One line for each of the five refused reads; the valid reads before and after them add none.
  EXPECT_EQ(Count("    CERTIFICATE Response is an ERROR; as excpected."), 5u);
  EXPECT_EQ(CountStarting("Skipping slot "), 7u);
}

// With 1000 bytes, 900 + 101 = 1001 and 999 + 101 = 1100 both end past the chain. With 60 bytes,
// 60 - 100 = -40 becomes 65536 - 40 = 65496, which lies beyond the chain by itself, so the read is
// still refused.
INSTANTIATE_TEST_SUITE_P(
    Lengths, ChainReads,
    testing::Values(
        ChainReadCase{"Chain1000", 964, {{0, 4}, {900, 101}, {1001, 100}, {999, 101}, {1100, 2}, {0, 257}, {0, 4}}},
        // Under 100 bytes the first offset wraps in 16 bits.
        ChainReadCase{"Chain60", 24, {{0, 4}, {65496, 101}, {61, 100}, {59, 101}, {160, 2}, {0, 257}, {0, 4}}}),
    [](const testing::TestParamInfo<ChainReadCase>& info) { return std::string(info.param.name); });

// A responder that serves every read: each field of its answer that is not
// the ERROR's fails row 44 once. Slot 1's CERTIFICATE carries Param1 01h,
// which happens to be INVALID_REQUEST.
TEST_F(RequestHandling, AnOutOfRangeReadServedFailsOnceForEachWrongField) {
  rigsim::AuthResponderSpec spec = ResponderWith(kTwoSlots);
  spec.servesOutOfRange = true;
  ResponderTransport transport(spec);
  Run(RunChainReadErrorSteps, transport);
  // Five reads for each slot: slot 0 fails by type and Param1, 5 * 2 = 10, and slot 1 by type
  // alone, 5, which makes 15.
  EXPECT_EQ(CountRows(AUTH_CERTIFICATE_OUT_OF_RANGE), 5u * 2 + 5u * 1);
  EXPECT_EQ(Count("Unexpected Message Type response: 0x02. (expected ERROR)"), 10u);
  EXPECT_EQ(Count("Unexpected bParam1 response: 0x00. (expected INVALID_REQUEST)"), 5u);
  // A CERTIFICATE and the expected ERROR both have 00h in Param2, so this check finds nothing
  // wrong even here.
  EXPECT_EQ(Count("GET_CERTIFICATE Response param2 is not equal to 00h."), 0u);
}

// Slot 1 has a chain, yet the test must stop for want of slot 0, and before its first
// GET_CERTIFICATE.
TEST_F(RequestHandling, TheChainReadTestNeedsSlot0) {
  ResponderTransport transport(ResponderWith(0x02));
  Run(RunChainReadErrorSteps, transport);
  EXPECT_TRUE(transport.CertificateReads().empty());
  EXPECT_TRUE(AbortedWith("   no certificate in slot number 0. Cannot Continue"));
}

TEST_F(RequestHandling, TheInvalidRequestTestSendsTheReservedTypeThenEveryEmptySlot) {
  ResponderTransport transport(ResponderWith(0x01));
  Run(RunInvalidRequestSteps, transport);
  // GET_DIGESTS and the reserved type make two, then a GET_CERTIFICATE and a CHALLENGE for each of
  // the seven empty slots: 16 in all. The loop below relies on this count for its indexes.
  ASSERT_EQ(transport.requests.size(), 2u + 7u * 2);
  EXPECT_EQ(transport.requests[1], (Bytes{0x01, 0x84, 0x00, 0x00, 0x00, 0x00, 0x24, 0x00}));
  // The brackets are empty because type 84h has no name to print.
  EXPECT_TRUE(
      logger.HasText("\nRequest Header:  \n\tProtocolVersion: 0x1\n\tMessageType = 0x84 ()\n\tParam1 = "
                     "0x0\n\tParam2 = 0x0\n"));
  for (uint8_t slot = 1; slot < 8; ++slot) {
    // After the two leading requests, the pair of slot n is at 2n and 2n + 1: slot 1 at 2 and 3,
    // slot 7 at 14 and 15.
    const Bytes& certificate = transport.requests[2u * slot];
    const Bytes& challenge = transport.requests[2u * slot + 1];
    EXPECT_EQ(certificate, (Bytes{0x01, 0x82, slot, 0x00, 0x00, 0x00, 0x24, 0x00}));
    EXPECT_EQ(Bytes(challenge.begin(), challenge.begin() + 4), (Bytes{0x01, 0x83, slot, 0x00}));
  }
  EXPECT_TRUE(rows.empty());
}

// No slot is empty, so only the GET_DIGESTS and the reserved type, which needs no slot, are sent.
TEST_F(RequestHandling, TheInvalidRequestTestSkipsEveryPopulatedSlot) {
  ResponderTransport transport(ResponderWith(0xFF));
  Run(RunInvalidRequestSteps, transport);
  EXPECT_EQ(transport.requests.size(), 2u);
  EXPECT_EQ(CountStarting("Skipping slot "), 8u);
  EXPECT_TRUE(rows.empty());
}

struct WrongAnswerCase {
  const char* name;
  TestSteps steps;
  // Must be set in every case: unlike the rule cases, this one is called without a check for null.
  Knob knob;
  uint8_t mask;
  // Has to name every row the fault fails, since the test also compares the total.
  std::vector<std::pair<unsigned, size_t>> rows;  // row and how often
  const char* line;                               // an error line the fault shows
};

class WrongAnswers : public RequestHandling, public testing::WithParamInterface<WrongAnswerCase> {};

// Checks that a fault fails exactly the rows listed and as often as listed, and that the log
// explains it with an error line.
TEST_P(WrongAnswers, FailTheirRows) {
  const WrongAnswerCase& c = GetParam();
  rigsim::AuthResponderSpec spec = ResponderWith(c.mask);
  c.knob(spec);
  ResponderTransport transport(spec);
  Run(c.steps, transport);
  size_t counted = 0;
  for (const auto& [row, times] : c.rows) {
    EXPECT_EQ(CountRows(row), times) << row;
    counted += times;
  }
  // Catches a row that the case does not list: the counts above would all be right, but the total
  // would be larger.
  EXPECT_EQ(rows.size(), counted);
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, c.line)) << c.line;
}

// Most checks fail their rows once for each wrong field, while the unsupported-protocol check
// fails its own row once for each answer, however many fields are wrong. So a refused
// GET_CERTIFICATE gives two rows for each slot, 2 * 2 = 4, and the wrong Param2 gives one for each
// bad request, 2 + 2 * 4 = 10. A challenged empty slot fails by type 7 times, by Param1 6 times
// and by Param2 7 times, 20 for the INVALID_REQUEST row.
INSTANTIATE_TEST_SUITE_P(
    Faults, WrongAnswers,
    testing::Values(
        // The reserved fields: each refusal is an unexpected ERROR.
        WrongAnswerCase{"DigestsRefused",
                        RunReservedFieldsSteps,
                        [](auto& s) { s.refusesReserved = rigsim::AuthResponder::kReservedDigests; },
                        0x01,
                        {{AUTH_DIGESTS_RESPONSE, 1}},
                        "Unexpected ERROR response.  (Expected DIGEST)"},
        WrongAnswerCase{"CertificateRefused",
                        RunReservedFieldsSteps,
                        [](auto& s) { s.refusesReserved = rigsim::AuthResponder::kReservedCertificate; },
                        kTwoSlots,
                        {{AUTH_CERTIFICATE_RESPONSE, 4}},
                        "Unexpected ERROR response.  (Expected CERTIFICATE)"},
        WrongAnswerCase{"ChallengeRefused",
                        RunReservedFieldsSteps,
                        [](auto& s) { s.refusesReserved = rigsim::AuthResponder::kReservedChallenge; },
                        0x01,
                        {{AUTH_CHALLENGE_RESPONSE, 1}},
                        "Unexpected ERROR response.  (Expected CHALLENGE_AUTH)"},
        // The reserved type answered with DIGESTS: its type and Param2 (the
        // slot mask) are wrong, its Param1 (capabilities 01h) is not.
        WrongAnswerCase{"ReservedTypeAnsweredWithDigests",
                        RunInvalidRequestSteps,
                        [](auto& s) { s.digestsForReservedType = true; },
                        0x01,
                        {{AUTH_CERTIFICATE_ERROR, 2}, {AUTH_INVALID_REQUEST, 2}},
                        "Unexpected Auth response: 0x01. (expected ERROR)"},
        // Six empty slots, each CERTIFICATE wrong in its type and Param1 (the slot).
        WrongAnswerCase{"EmptySlotCertificate",
                        RunInvalidRequestSteps,
                        [](auto& s) { s.certificateForEmptySlot = true; },
                        kTwoSlots,
                        {{AUTH_CERTIFICATE_ERROR, 12}, {AUTH_INVALID_REQUEST, 12}},
                        "Unexpected Auth response: 0x07. (expected 0x01 (INVALID_REQUEST))."},
        // Its Param1 is the slot (right only for slot 1), its Param2 the mask.
        WrongAnswerCase{"EmptySlotChallenged",
                        RunInvalidRequestSteps,
                        [](auto& s) { s.challengesEmptySlots = true; },
                        0x01,
                        {{AUTH_CHALLENGE_ERROR, 7}, {AUTH_INVALID_REQUEST, 7 + 6 + 7}},
                        "CHALLENGE Response MessageType was not ERROR."},
        // Two bad GET_DIGESTS and four requests for each of slots 0 and 7.
        WrongAnswerCase{"UnsupportedParam2",
                        RunUnsupportedProtocolSteps,
                        [](auto& s) { s.unsupportedParam2 = 0x00; },
                        0x81,
                        {{AUTH_UNSUPPORTED_PROTOCOL, 10}},
                        "     CERTIFICATE Expected 0x01, returned 0x00."},
        // Version FFh answered as 01h: GET_DIGESTS once, then per slot the
        // CERTIFICATE (two type rows) and the CHALLENGE_AUTH (one).
        WrongAnswerCase{"VersionFFAccepted",
                        RunUnsupportedProtocolSteps,
                        [](auto& s) { s.acceptsVersion = 0xFF; },
                        0x01,
                        {{AUTH_DIGESTS_ERROR, 1},
                         {AUTH_CERTIFICATE_ERROR, 2},
                         {AUTH_CHALLENGE_ERROR, 1},
                         {AUTH_UNSUPPORTED_PROTOCOL, 3}},
                        "     DIGEST Expected ERROR, returned 0x01."},
        // Per slot, three GET_CERTIFICATE follow a CHALLENGE: in iterations 2
        // and 6 and at the start of iteration 4; each answer fails three times.
        WrongAnswerCase{"StatefulResponder",
                        RunStatelessSteps,
                        [](auto& s) { s.certificateErrorAfterChallenge = true; },
                        kTwoSlots,
                        {{AUTH_CERTIFICATE_RESPONSE, 2 * 3 * 3}},
                        "Unexpected Auth response: 0x7F. (expected CERTIFICATE)"}),
    [](const testing::TestParamInfo<WrongAnswerCase>& info) { return std::string(info.param.name); });

struct ErrorCheckCase {
  const char* name;
  // The four bytes in wire order: version, type, Param1, Param2.
  _AUTH_MESSAGE_HEADER header;
  std::vector<std::string> failures;  // the error lines, in order
};

class UnsupportedProtocolCheck : public RequestHandling, public testing::WithParamInterface<ErrorCheckCase> {};

// Type, version, Param1 and Param2 are checked in that order, and a failure does not stop the
// later checks. A cleared header therefore logs four errors but fails the row once, and the
// function returns true only when all four hold.
TEST_P(UnsupportedProtocolCheck, MakesAllFourChecksAndFailsTheRowOnce) {
  const ErrorCheckCase& c = GetParam();
  EXPECT_EQ(CheckUnsupportedProtocolError(*helper, c.header, "DIGEST"), c.failures.empty());
  std::vector<std::string> errors;
  // Compares the whole status, so lines of another kind, such as the announcements counted below,
  // stay out of the list.
  for (const auto& line : logger.lines)
    if (line.status == TEST_STATUS_ERROR) errors.push_back(line.text);
  EXPECT_EQ(errors, c.failures);
  EXPECT_EQ(rows, c.failures.empty() ? std::vector<unsigned>{} : std::vector<unsigned>{AUTH_UNSUPPORTED_PROTOCOL});
  // Four announcements in every case show that no check was skipped after an earlier one failed.
  EXPECT_EQ(CountStarting("Verifying that "), 4u);
}

// The version and Param2 lines read alike, as both expect 01h. Only the changed byte in each case,
// and the order of lines in the cleared one, tell which check spoke.
INSTANTIATE_TEST_SUITE_P(
    Answers, UnsupportedProtocolCheck,
    testing::Values(
        ErrorCheckCase{"Right", {0x01, 0x7F, 0x02, 0x01}, {}},
        ErrorCheckCase{"Param2", {0x01, 0x7F, 0x02, 0x00}, {"     DIGEST Expected 0x01, returned 0x00."}},
        ErrorCheckCase{
            "Param1", {0x01, 0x7F, 0x01, 0x01}, {"     :DIGEST Expected UNSUPPORTED_PROTOCOL, returned 0x01."}},
        ErrorCheckCase{"Version", {0xFF, 0x7F, 0x02, 0x01}, {"     DIGEST Expected 0x01, returned 0xFF."}},
        ErrorCheckCase{"Cleared",
                       {0x00, 0x00, 0x00, 0x00},
                       {"     DIGEST Expected ERROR, returned 0x00.", "     DIGEST Expected 0x01, returned 0x00.",
                        "     :DIGEST Expected UNSUPPORTED_PROTOCOL, returned 0x00.",
                        "     DIGEST Expected 0x01, returned 0x00."}}),
    [](const testing::TestParamInfo<ErrorCheckCase>& info) { return std::string(info.param.name); });

// Mask 81h names slots 0 and 7, so the test sends one valid GET_DIGESTS, two with bad versions and
// four requests for each slot: 3 + 2 * 4 = 11.
TEST_F(RequestHandling, TheUnsupportedProtocolTestSendsBothVersionsForEachSlotOfTheMask) {
  ResponderTransport transport(ResponderWith(0x81));
  Run(RunUnsupportedProtocolSteps, transport);
  std::vector<std::pair<uint8_t, uint8_t>> sent;  // version, type
  for (const Bytes& r : transport.requests) sent.emplace_back(r[0], r[1]);
  // For each slot both versions of GET_CERTIFICATE come before both of CHALLENGE, with 00h before
  // FFh.
  const std::vector<std::pair<uint8_t, uint8_t>> slotRequests = {
      {0x00, 0x82}, {0xFF, 0x82}, {0x00, 0x83}, {0xFF, 0x83}};
  std::vector<std::pair<uint8_t, uint8_t>> expected = {{0x01, 0x81}, {0x00, 0x81}, {0xFF, 0x81}};
  for (int slot = 0; slot < 2; ++slot) expected.insert(expected.end(), slotRequests.begin(), slotRequests.end());
  EXPECT_EQ(sent, expected);
  // The first request of the second slot is at index 3 + 4 = 7, and its third byte is the slot
  // number, which happens to be 7 as well. The version and type pairs above would not show a wrong
  // slot.
  EXPECT_EQ(transport.requests[7][2], 7u);
  EXPECT_EQ(CountStarting("Skipping slot "), 6u);
  EXPECT_TRUE(rows.empty());
}

struct OrderCase {
  const char* name;
  uint8_t mask;
  // Six orders of three requests make 18 for a slot, and 8 * 18 = 144 for all eight.
  size_t requests;  // after the slot mask's GET_DIGESTS
  size_t skipped;
};

class StatelessOrders : public RequestHandling, public testing::WithParamInterface<OrderCase> {};

// Each of the three request kinds must be seen before and after the others, so that an answer
// depending on an earlier request shows. A responder without such memory fails no row.
TEST_P(StatelessOrders, RunSixOrdersPerSlot) {
  const OrderCase& c = GetParam();
  ResponderTransport transport(ResponderWith(c.mask));
  Run(RunStatelessSteps, transport);
  EXPECT_EQ(transport.requests.size(), 1 + c.requests);
  EXPECT_EQ(CountStarting("Skipping slot "), c.skipped);
  EXPECT_TRUE(rows.empty());
  // The first slot's orders, by request type.
  std::string order;
  // Index 0 is the slot mask's GET_DIGESTS and is left out; 18 ends the first slot. Types 81h, 82h
  // and 83h pick D, C and H from the literal. A type outside its few places would index past it,
  // so this line holds only while the test sends these three types.
  for (size_t i = 1; i < transport.requests.size() && i <= 18; ++i) order += "?DCH"[transport.requests[i][1] - 0x80];
  // In threes: DCH, DHC, CDH, CHD, HDC, HCD, all six orders. A C directly follows an H three
  // times: within the second and sixth order and where the third meets the fourth, which is where
  // the stateful responder is caught.
  EXPECT_EQ(order, "DCHDHCCDHCHDHDCHCD");
}

INSTANTIATE_TEST_SUITE_P(Masks, StatelessOrders,
                         testing::Values(OrderCase{"Slot0", 0x01, 18, 7}, OrderCase{"Every", 0xFF, 144, 0}),
                         [](const testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// The one request is the GET_DIGESTS that reveals the mask; no order is begun on slot 1.
TEST_F(RequestHandling, TheStatelessTestNeedsSlot0) {
  ResponderTransport transport(ResponderWith(0x02));
  Run(RunStatelessSteps, transport);
  EXPECT_EQ(transport.requests.size(), 1u);
  EXPECT_TRUE(AbortedWith("No Certificate chain in slot 0.  Cannot continue."));
}

// Where a Not_Supported answer ends each test: the request (by index) that
// gets it and how many requests the test sent in all.
struct NotSupportedCase {
  const char* name;
  TestSteps steps;
  // Counted from 0 over all requests, the GET_DIGESTS for the slot mask included.
  int at;
  bool ends;
  // The number sent is at + 1 where the test ends; otherwise the test goes on to its later
  // requests.
  size_t requests;
};

class NotSupportedEndings : public RequestHandling, public testing::WithParamInterface<NotSupportedCase> {};

// The answer is reported in every case, while the closing line must be present or absent as the
// case says. The request count shows that the test really stopped, or really went on.
TEST_P(NotSupportedEndings, EndOnlyWhereTheTestSaysSo) {
  const NotSupportedCase& c = GetParam();
  ResponderTransport transport(ResponderWith(0x01));
  transport.notSupportedAt = c.at;
  Run(c.steps, transport);
  EXPECT_EQ(transport.requests.size(), c.requests);
  EXPECT_EQ(Logged(TEST_STATUS_INFO, "Ending test."), c.ends);
  EXPECT_TRUE(Logged(TEST_STATUS_INFO, "UUT responded to Security Message with Not_Supported\n"));
}

// With only slot 0 populated, the full runs are 4 requests for the reserved fields, 8 for the
// chain reads, 16 for the invalid requests and 3 + 4 = 7 for the unsupported versions. Index 3 is
// the second out-of-range read in the chain test, slot 1's CHALLENGE in the invalid-request test,
// and the CHALLENGE that closes the first order in the stateless test.
INSTANTIATE_TEST_SUITE_P(
    Requests, NotSupportedEndings,
    testing::Values(NotSupportedCase{"ReservedFieldsFirstDigests", RunReservedFieldsSteps, 0, true, 1},
                    NotSupportedCase{"ReservedFieldsSecondDigests", RunReservedFieldsSteps, 1, false, 4},
                    NotSupportedCase{"ChainReadDigests", RunChainReadErrorSteps, 0, true, 1},
                    NotSupportedCase{"ChainReadLength", RunChainReadErrorSteps, 1, false, 8},
                    NotSupportedCase{"ChainReadOutOfRange", RunChainReadErrorSteps, 3, true, 4},
                    NotSupportedCase{"InvalidRequestDigests", RunInvalidRequestSteps, 0, true, 1},
                    NotSupportedCase{"InvalidRequestChallenge", RunInvalidRequestSteps, 3, false, 16},
                    // The valid GET_DIGESTS of TD 1.8 answered Not_Supported: told, and the
                    // two bad ones follow (the slot mask read after it names no slot).
                    NotSupportedCase{"UnsupportedProtocolDigests", RunUnsupportedProtocolSteps, 0, false, 3},
                    NotSupportedCase{"UnsupportedProtocolBadDigests", RunUnsupportedProtocolSteps, 2, true, 3},
                    NotSupportedCase{"UnsupportedProtocolBadCertificate", RunUnsupportedProtocolSteps, 3, false, 7},
                    NotSupportedCase{"StatelessChallenge", RunStatelessSteps, 3, true, 4}),
    [](const testing::TestParamInfo<NotSupportedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace authtest
