// The 11073 exchange over a scripted pair of pipes: the agent's messages are
// the hand-written MDER fixtures of data/benches/phdc (the shipped PHDC bench's), and every write of
// the manager is kept. Preambles, the association and its retries, the
// answer to the MDS request and the pending data served, with and without
// the preamble feature.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <healthtests/exchange.h>
#include <medexchange/MedExchange.h>
#include <kxtest/dirs.h>
#include <rigsim/phdc_model.h>

#include "phdc_fixtures.h"
#include "scripted_agent.h"

namespace {

using namespace phdctest;



// ---- the fixtures are what MedExchange takes them for ----

TEST(PhdcAgentFixtureTest, EachFixtureIsTheMessageItsNameSays) {
  // IEEE20601_GetMessageType gives 6 for both the MDS answer and the event report, so the kind
  // alone does not tell those two apart. The tests below that need an answer written, or none,
  // depend on which of the two is sent.
  struct Kind {
    const Bytes& bytes;
    uint32_t kind;
  };
  for (const Kind& k : {Kind{AssociationRequest(), 1}, Kind{MdsAnswer(), 6}, Kind{EventReport(), 6},
                        Kind{kReleaseRequest, 3}}) {
    // Starts at 0, a value no fixture expects, so a call that reports success without writing the
    // kind still fails the comparison.
    uint32_t kind = 0;
    EXPECT_EQ(IEEE20601_GetMessageType(k.bytes.data(), static_cast<uint32_t>(k.bytes.size()), &kind), 0u);
    EXPECT_EQ(kind, k.kind);
  }
}

// The annotated hex the agent's files are written in.
TEST(PhdcAgentFixtureTest, AnnotatedHexReadsTheBytesAndSkipsTheNotes) {
  // A note runs from the # to the end of its line, so the digits in "length: 50" are not read as a
  // byte. Reading resumes on the next line.
  EXPECT_EQ(rigsim::ParseAnnotatedHex("E2 00  # aarq\n00 32 # length: 50\n"), (Bytes{0xE2, 0x00, 0x00, 0x32}));
  // A text with notes alone is accepted and gives an empty byte list, which differs from the
  // missing value that malformed text gives below.
  EXPECT_EQ(rigsim::ParseAnnotatedHex("# nothing but a note"), Bytes{});
  EXPECT_EQ(rigsim::ParseAnnotatedHex("e2#x"), Bytes{0xE2});
  // Each text breaks the pairing of digits in its own way: a lone digit, a pair split by a space,
  // a letter outside hex, an odd digit at the end, a stray dash, and a pair split by a note. Good
  // bytes before the error are not returned either.
  for (const char* bad : {"E", "E 2", "0G", "E2 0", "E2 00 - 01", "E# split\n2"})
    EXPECT_FALSE(rigsim::ParseAnnotatedHex(bad).has_value()) << bad;
}

// ---- preambles ----

struct TransfersCase {
  // One message length, the packet size of the OUT endpoint, and the count expected in the
  // preamble.
  uint32_t length, maxPacket;
  uint8_t transfers;
};

class PhdcPreambleTransfersTest : public testing::TestWithParam<TransfersCase> {};

// The count is the length divided by the packet size, rounded up: 100 bytes in packets of 64 make
// 2, and 64 bytes make exactly 1.
TEST_P(PhdcPreambleTransfersTest, CountsThePacketsOfTheMessage) {
  const TransfersCase& c = GetParam();
  EXPECT_EQ(phdc::PreambleTransfers(c.length, c.maxPacket), c.transfers);
  // BulkWrite sends that count in its preamble, then the message.
  ScriptedAgent agent;
  // BulkWrite takes the packet size from the pipes and not from an argument, so it has to match
  // the one given to PreambleTransfers for both counts to agree.
  agent.outMaxPacket = c.maxPacket;
  RecordingLog log;
  const Bytes message(c.length, 0x5A);
  EXPECT_EQ(phdc::BulkWrite(log, agent.Pipes(), message.data(), c.length, true), 0);
  // The count describes packets, not writes. Three bytes in packets of 1 are announced as 3, yet
  // the message still goes out as a single write behind the preamble.
  ASSERT_EQ(agent.written.size(), 2u);
  EXPECT_EQ(agent.written[0], Preamble(c.transfers, 1, 0x10));
  EXPECT_EQ(agent.written[1], message);
}

// The pair 64 and 65 pins the boundary: an exact multiple adds no extra packet, and one byte more
// adds one.
INSTANTIATE_TEST_SUITE_P(Lengths, PhdcPreambleTransfersTest,
                         testing::Values(TransfersCase{100, 64, 2}, TransfersCase{100, 512, 1},
                                         TransfersCase{64, 64, 1}, TransfersCase{65, 64, 2},
                                         TransfersCase{1, 8, 1}, TransfersCase{3, 1, 3},
                                         // A packet size of 0 cannot divide: the message counts as one.
                                         TransfersCase{100, 0, 1}));

// Marks a case that passes its whole buffer. It lets 0 stand as a real length, which the Empty
// case needs.
constexpr uint32_t kWhole = 0xFFFFFFFFu;

// Each case names the return code, the assertion rows in the order they are raised, and optionally
// one line that must be logged.
struct PreambleCase {
  const char* name;
  Bytes bytes;
  uint32_t length;  // kWhole: the bytes' size
  uint32_t maxPacket;
  RETURN_CODE rc;
  std::vector<uint32_t> rows;
  std::string line;  // one line it logs (empty: none)
};

class PhdcPreambleValidationTest : public testing::TestWithParam<PreambleCase> {};

TEST_P(PhdcPreambleValidationTest, JudgesEveryField) {
  const PreambleCase& c = GetParam();
  RecordingLog log;
  // The stated length may be smaller than the buffer. The Short case passes 19 bytes of a complete
  // preamble, so the check must go by the length and not by what lies behind it.
  const uint32_t length = c.length == kWhole ? static_cast<uint32_t>(c.bytes.size()) : c.length;
  EXPECT_EQ(phdc::ValidatePreamble(log, c.bytes.data(), length, c.maxPacket), c.rc);
  // The order of the rows counts too. Version2NoTransfers expects 32 and then 33, so checking goes
  // on after the first bad field instead of stopping there.
  EXPECT_EQ(log.phdc, c.rows);
  if (!c.line.empty()) {
    EXPECT_TRUE(log.Has(c.line)) << log.All();
  }
  // The field checks after the signature are warnings.
  for (const RecordedLine& line : log.lines) {
    // The line break in the search text matters: it exempts the bad signature line, which ends
    // there, but not the version line, which reads "signature. Expected(1)" and is still held to
    // be a warning. "shorter" exempts the length line.
    if (line.text.find("signature\n") == std::string::npos && line.text.find("shorter") == std::string::npos) {
      EXPECT_EQ(line.status, TEST_STATUS_WARNING) << line.text;
    }
  }
}

// Works on its own copy, so the caller's bytes stay unchanged. The index is not checked and must
// lie inside the bytes.
Bytes WithByte(Bytes bytes, size_t at, uint8_t value) {
  bytes[at] = value;
  return bytes;
}

// A field logged as a warning still makes the result kFailed. The limit on opaque data shows in
// two cases: with packets of 64 bytes, 43 bytes pass and 44 (0x2c) are refused, which fits 64 less
// 21.
INSTANTIATE_TEST_SUITE_P(
    Preambles, PhdcPreambleValidationTest,
    testing::Values(
        PreambleCase{"Valid", Preamble(1), kWhole, 64, 0, {}, ""},
        PreambleCase{"ValidWithOpaqueData", Preamble(3, 1, 0x20, 43), kWhole, 64, 0, {}, ""},
        PreambleCase{"Signature", WithByte(Preamble(1), 0, 'p'), kWhole, 64, kFailed, {31},
                     "Invalid meta-data message preamble signature\n"},
        PreambleCase{"NoTransfers", Preamble(0), kWhole, 64, kFailed, {32},
                     "Meta-data message preamble bNumTransfers shall never be zero\n"},
        PreambleCase{"Version2NoTransfers", Preamble(0, 2), kWhole, 64, kFailed, {32, 33},
                     "Invalid meta-data message preamble signature. Expected(1). Found(2)\n"},
        PreambleCase{"TwoBits", Preamble(1, 1, 0xC0), kWhole, 64, kFailed, {34},
                     "Invalid number of bits(2) set in bmLatencyReliability field for meta-data message\n"},
        PreambleCase{"NoBit", Preamble(1, 1, 0x00), kWhole, 64, kFailed, {34},
                     "Invalid number of bits(0) set in bmLatencyReliability field for meta-data message\n"},
        PreambleCase{"OpaqueTooLarge", Preamble(1, 1, 0x08, 44), kWhole, 64, kFailed, {35},
                     "Invalid bOpaqueDataSize value (0x2c) in meta-data message preamble message\n"},
        // Below 21 bytes a packet leaves no room to judge by: no size is refused.
        PreambleCase{"SmallPackets", Preamble(1, 1, 0x08, 0xFF), kWhole, 16, 0, {}, ""},
        // Fewer than 20 bytes is no preamble, whatever the buffer held before.
        PreambleCase{"Short", Preamble(1), 19, 64, kFailed, {30},
                     "Meta-data message preamble of 19 bytes is shorter than the 20 bytes of a preamble\n"},
        PreambleCase{"Empty", Preamble(1), 0, 64, static_cast<RETURN_CODE>(0x90000000u), {}, ""}),
    [](const testing::TestParamInfo<PreambleCase>& info) { return std::string(info.param.name); });

// ---- writes that fail ----

TEST(PhdcWriteFailureTest, EachWriteFailureIsLoggedWithItsRow) {
  // Differs from kFailed and kInvalid, so the comparisons below prove that the pipe's own result
  // is handed back unchanged.
  const RETURN_CODE failure = static_cast<RETURN_CODE>(0x80000006u);
  ScriptedAgent agent;
  // Applies to every write of this agent. The agent records a write even when it fails, so the
  // counts below are of attempts.
  agent.writeResult = failure;
  const Bytes message(10, 0x11);
  RecordingLog plain;
  EXPECT_EQ(phdc::BulkWrite(plain, agent.Pipes(), message.data(), 10, false), failure);
  EXPECT_EQ(plain.phdc, std::vector<uint32_t>{85});
  EXPECT_TRUE(plain.Has("PHDC Bulk transfer write failed\n"));
  // With the preamble, a preamble that does not go out stops the message.
  RecordingLog preamble;
  // The same agent is used again, so its list already holds the plain write. The failed preamble
  // is the second entry, and a third would be the message sent after it. The row is 30 here, not
  // the 85 of a failed message.
  EXPECT_EQ(phdc::BulkWrite(preamble, agent.Pipes(), message.data(), 10, true), failure);
  EXPECT_EQ(preamble.phdc, std::vector<uint32_t>{30});
  EXPECT_EQ(agent.written.size(), 2u) << "the message after a failed preamble is not sent";
  RecordingLog abort;
  EXPECT_EQ(phdc::SendAbort(abort, agent.Pipes(), false), failure);
  EXPECT_TRUE(abort.Has("Failed to send 11073 Abort message to the device on Bulk endpoint."));
  ScriptedAgent refusing;
  refusing.writeResult = failure;
  // With a request queued the wait succeeds, so the failure comes from writing the response and
  // not from reading.
  refusing.reads.push_back({0, AssociationRequest()});
  RecordingLog associate;
  EXPECT_EQ(phdc::Associate(associate, refusing.Pipes(), false), failure);
  EXPECT_TRUE(associate.Has("Failed to send 11073 association message to the device on Bulk endpoint\n"));
  EXPECT_FALSE(associate.Has("11073 association message sent to device."));
  // An empty message is no message.
  RecordingLog empty;
  // The agent would still fail a write, so getting kInvalid with nothing logged shows that the
  // length is refused before the pipe is used.
  EXPECT_EQ(phdc::BulkWrite(empty, agent.Pipes(), message.data(), 0, false), kInvalid);
  EXPECT_TRUE(empty.lines.empty());
}

// ---- the association ----

TEST(PhdcAssociationTest, AnswersTheRequestWithAndWithoutThePreamble) {
  for (bool preamble : {false, true}) {
    ScriptedAgent agent;
    // A single read is queued in both rounds: the association request comes without a preamble
    // even when the feature is asked for. Only the response gets one.
    agent.reads.push_back({0, AssociationRequest()});
    RecordingLog log;
    EXPECT_EQ(phdc::Associate(log, agent.Pipes(), preamble), 0) << log.All();
    // The feature is requested once with the preamble and not at all without it, so a device
    // lacking the feature can still be associated in plain mode.
    EXPECT_EQ(agent.setFeatures, preamble ? 1u : 0u);
    ASSERT_EQ(agent.written.size(), preamble ? 2u : 1u);
    EXPECT_EQ(IsPreamble(agent.written[0]), preamble);
    EXPECT_EQ(agent.written.back()[0], 0xE3) << "an association response";
    EXPECT_EQ(agent.readTexts, std::vector<std::string>{"Waiting for Device Association"});
    EXPECT_TRUE(log.Has("11073 association message sent to device."));
    EXPECT_TRUE(log.phdc.empty());
  }
}

TEST(PhdcAssociationTest, AStalledFeatureGetsNoResponse) {
  ScriptedAgent agent;
  // The request is available, so the missing response can only be due to the refused feature,
  // whose result is returned as it is.
  agent.reads.push_back({0, AssociationRequest()});
  agent.setFeatureResult = static_cast<RETURN_CODE>(0x80004008u);
  RecordingLog log;
  EXPECT_EQ(phdc::Associate(log, agent.Pipes(), true), static_cast<RETURN_CODE>(0x80004008u));
  EXPECT_TRUE(agent.written.empty());
}

// One scripted read, given as its result and its bytes, and how the wait must judge it.
struct WaitCase {
  const char* name;
  std::pair<RETURN_CODE, Bytes> read;
  RETURN_CODE rc;
  std::vector<uint32_t> rows;
  std::string line;
};

class PhdcAssociationWaitTest : public testing::TestWithParam<WaitCase> {};

TEST_P(PhdcAssociationWaitTest, RequiresAnAssociationRequest) {
  ScriptedAgent agent;
  agent.reads.push_back(GetParam().read);
  RecordingLog log;
  EXPECT_EQ(phdc::WaitForAssociationRequest(log, agent.Pipes()), GetParam().rc);
  EXPECT_EQ(log.phdc, GetParam().rows);
  EXPECT_TRUE(log.Has(GetParam().line)) << log.All();
}

// The cases keep the kinds of failure apart: a message that decodes to another type raises row 86,
// one that cannot be decoded 88, and a failed read 84. A time-out raises no row and is returned as
// itself, which lets the retrying wait act on it.
INSTANTIATE_TEST_SUITE_P(
    Reads, PhdcAssociationWaitTest,
    testing::Values(
        WaitCase{"Request", {0, AssociationRequest()}, 0, {}, "  Association request message received."},
        WaitCase{"Release", {0, kReleaseRequest}, kFailed, {86},
                 "Invalid message received from the PHDC device. Expecting an Association request message\n"},
        WaitCase{"Undecodable", {0, Bytes{0xE2, 0x00, 0x00, 0x00}}, kFailed, {88},
                 "Failed to get the 11073 message type\n"},
        WaitCase{"TimedOut", {kTimeOut, {}}, kTimeOut, {}, "PHDC Bulk transfer read timed out; no message received\n"},
        WaitCase{"ReadFailed", {static_cast<RETURN_CODE>(0x80000004u), {}}, static_cast<RETURN_CODE>(0x80000004u),
                 {84}, "PHDC Bulk transfer read failed\n"}),
    [](const testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

// Counts the writes that start with 0xE6, the first byte of an abort. The test for emptiness comes
// first because an empty write has no first byte.
size_t Aborts(const std::vector<Bytes>& written) {
  return static_cast<size_t>(
      std::count_if(written.begin(), written.end(), [](const Bytes& b) { return !b.empty() && b[0] == 0xE6; }));
}

TEST(PhdcAssociationRetryTest, AbortsAtMostTenTimes) {
  ScriptedAgent silent;
  RecordingLog log;
  // No reads are queued, and the scripted agent then times out on each one.
  EXPECT_EQ(phdc::WaitForAssociationWithRetries(log, silent.Pipes()), kTimeOut);
  // Eleven waits belong to ten aborts: the first wait, then one after each abort. The eleventh
  // time-out is returned without another abort.
  EXPECT_EQ(silent.readTexts.size(), 11u);
  EXPECT_EQ(Aborts(silent.written), 10u);
  // Equal to the number of aborts, so nothing else was written while waiting.
  EXPECT_EQ(silent.written.size(), 10u);
  EXPECT_EQ(log.Count("association abort tried after"), 0u);
}

// A number of failed reads, all with the same result, followed by a valid request.
struct RetryCase {
  const char* name;
  size_t failures;  // time-outs before the request
  RETURN_CODE failure;
  RETURN_CODE rc;
  size_t aborts;
  std::string line;
};

class PhdcAssociationRetryCaseTest : public testing::TestWithParam<RetryCase> {};

TEST_P(PhdcAssociationRetryCaseTest, CountsItsAborts) {
  const RetryCase& c = GetParam();
  ScriptedAgent agent;
  // The failures are queued ahead of the request. In AfterTen the request is met by the eleventh
  // read, the last one the wait makes, so it still succeeds.
  for (size_t i = 0; i < c.failures; ++i) agent.reads.push_back({c.failure, {}});
  agent.reads.push_back({0, AssociationRequest()});
  RecordingLog log;
  EXPECT_EQ(phdc::WaitForAssociationWithRetries(log, agent.Pipes()), c.rc);
  EXPECT_EQ(Aborts(agent.written), c.aborts);
  if (!c.line.empty()) {
    EXPECT_TRUE(log.Has(c.line)) << log.All();
  }
}

// In WarningBit a valid request waits behind the failure but is not reached, because that result
// is returned at once. A time-out in the same place would have led to an abort and another read.
INSTANTIATE_TEST_SUITE_P(
    Waits, PhdcAssociationRetryCaseTest,
    testing::Values(RetryCase{"AtOnce", 0, 0, 0, 0, "  PHDC Device association abort tried after 0 retries."},
                    RetryCase{"AfterThree", 3, kTimeOut, 0, 3, "  PHDC Device association abort tried after 3 retries."},
                    RetryCase{"AfterTen", 10, kTimeOut, 0, 10, "  PHDC Device association abort tried after 10 retries."},
                    // A result with bit 30 set ends the wait without an abort.
                    RetryCase{"WarningBit", 1, static_cast<RETURN_CODE>(0xC0000001u),
                              static_cast<RETURN_CODE>(0xC0000001u), 0, ""}),
    [](const testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

TEST(PhdcAssociationRetryTest, TheOperatorStopsTheRetries) {
  ScriptedAgent agent;
  agent.operatorAborts = true;
  RecordingLog log;
  // The operator's stop replaces the time-out as the result. One abort has already gone out by
  // then, so stopping takes effect after the first abort and not before it.
  EXPECT_EQ(phdc::WaitForAssociationWithRetries(log, agent.Pipes()), static_cast<RETURN_CODE>(0x90000000u));
  EXPECT_EQ(Aborts(agent.written), 1u);
}

// ---- the answer to the MDS request ----

struct ReadCase {
  // The reads are served in order, and a case may queue more than the reader should take. The
  // expected number of reads then shows where it stopped.
  const char* name;
  bool preamble;
  std::vector<std::pair<RETURN_CODE, Bytes>> reads;
  RETURN_CODE rc;
  std::vector<uint32_t> rows;
  size_t readsTaken;
  std::string line;  // one line it logs (empty: none looked for)
};

class PhdcReadDataMessagesTest : public testing::TestWithParam<ReadCase> {};

TEST_P(PhdcReadDataMessagesTest, ReadsTheAnswer) {
  const ReadCase& c = GetParam();
  ScriptedAgent agent;
  for (const auto& read : c.reads) agent.reads.push_back(read);
  RecordingLog log;
  EXPECT_EQ(phdc::ReadDataMessages(log, agent.Pipes(), c.preamble), c.rc);
  EXPECT_EQ(log.phdc, c.rows) << log.All();
  // Failed reads count as well. DataMessageMissing takes three: the preamble, the first answer,
  // and the read that times out.
  EXPECT_EQ(agent.readTexts.size(), c.readsTaken);
  if (!c.line.empty()) {
    EXPECT_TRUE(log.Has(c.line)) << log.All();
  }
  // Checked in both directions: the success line must appear when the result is 0 and must be
  // absent otherwise.
  EXPECT_EQ(log.Has("  Got a valid response for MDS object data request"), c.rc == 0);
}

// The announced count and the answers queued are set apart, so a case can promise more than it
// delivers, as with 2 announced and 1 queued.
std::vector<std::pair<RETURN_CODE, Bytes>> AnnouncedThenAnswers(uint8_t announced, size_t answers) {
  std::vector<std::pair<RETURN_CODE, Bytes>> reads = {{0, Preamble(announced)}};
  for (size_t i = 0; i < answers; ++i) reads.push_back({0, MdsAnswer()});
  return reads;
}

// Each failing case ends with row 87, after any row for the particular cause. At most four
// announced messages are read: six announced cost five reads, the preamble included, and still
// succeed. The index in "data message(1)" starts at 0, so it names the second message.
INSTANTIATE_TEST_SUITE_P(
    Answers, PhdcReadDataMessagesTest,
    testing::Values(
        ReadCase{"Plain", false, {{0, MdsAnswer()}}, 0, {}, 1, ""},
        ReadCase{"PreambleThenAnswer", true, AnnouncedThenAnswers(1, 1), 0, {}, 2, ""},
        ReadCase{"SixAnnouncedFourRead", true, AnnouncedThenAnswers(6, 6), 0, {}, 5,
                 "PHDC device sent 0x6 (bNumTransfer value) messages. Processed 0x4 messages only\n"},
        ReadCase{"FourAnnounced", true, AnnouncedThenAnswers(4, 4), 0, {}, 5, ""},
        ReadCase{"PreambleWhileOff", false, {{0, Preamble(1)}, {0, MdsAnswer()}}, kFailed, {29, 54, 87}, 1,
                 "Received a Meta-data message preamble when feature is not set \n"},
        ReadCase{"NoPreambleWhileOn", true, {{0, MdsAnswer()}}, kFailed, {31, 87}, 1, ""},
        // An invalid preamble: the messages it announces are not read.
        ReadCase{"InvalidPreambleReadsNoMore", true, {{0, Preamble(1, 2)}, {0, MdsAnswer()}}, kFailed, {33, 87}, 1, ""},
        ReadCase{"PreambleThenNotData", true, {{0, Preamble(1)}, {0, AssociationRequest()}}, kFailed, {87}, 2,
                 "Received a unknown message type while expecting a data message\n"},
        ReadCase{"NotADataMessage", false, {{0, AssociationRequest()}}, kFailed, {87}, 1,
                 "Received a unknown message type while expecting a data message\n"},
        ReadCase{"Undecodable", false, {{0, Bytes{0xE7, 0x00, 0x00, 0x01, 0x00}}}, kFailed, {88, 87}, 1, ""},
        ReadCase{"DataMessageMissing", true, AnnouncedThenAnswers(2, 1), kTimeOut, {37, 87}, 3,
                 "PHDC Bulk transfer read failed for data message(1) following meta-data message preamble. "
                 "bNumTransfers(0x2) \n"},
        ReadCase{"NothingCame", false, {}, kTimeOut, {87}, 1,
                 "Failure in getting a valid response for MDS object data request\n"}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// ---- answering data messages and serving pending data ----

TEST(PhdcDataMessageTest, AnswersWhatNeedsAnAnswerOnly) {
  ScriptedAgent agent;
  RecordingLog log;
  EXPECT_EQ(phdc::RespondToDataMessage(log, agent.Pipes(), EventReport().data(),
                                       static_cast<uint32_t>(EventReport().size()), false),
            0);
  // The report gets exactly one reply, a data message that starts with 0xE7 like the report's own
  // kind.
  ASSERT_EQ(agent.written.size(), 1u);
  EXPECT_EQ(agent.written[0][0], 0xE7);
  // Bytes 6 and 7 hold the invoke id with the high byte first, here 0x002A. The reply has to
  // repeat the report's id so that the agent can match the two.
  EXPECT_EQ(agent.written[0][6], 0x00);
  EXPECT_EQ(agent.written[0][7], 0x2A) << "the report's invoke id";
  // The MDS answer needs none.
  ScriptedAgent quiet;
  // Having nothing to answer is a success, not an error, and leaves the pipe unused.
  EXPECT_EQ(phdc::RespondToDataMessage(log, quiet.Pipes(), MdsAnswer().data(),
                                       static_cast<uint32_t>(MdsAnswer().size()), false),
            0);
  EXPECT_TRUE(quiet.written.empty());
  RecordingLog unexpected;
  EXPECT_EQ(phdc::RespondToDataMessage(unexpected, quiet.Pipes(), AssociationRequest().data(),
                                       static_cast<uint32_t>(AssociationRequest().size()), false),
            kFailed);
  EXPECT_TRUE(unexpected.Has("Received an unexpected Association request from PHDC device\n"));
  // The unexpected request fails with a logged line but raises no assertion row here.
  EXPECT_TRUE(unexpected.phdc.empty());
}

TEST(PhdcPendingDataTest, ServesWhatTheDeviceReports) {
  for (bool preamble : {false, true}) {
    ScriptedAgent agent;
    // The preamble must be queued before its report, since the reads are served in this order.
    if (preamble) agent.reads.push_back({0, Preamble(1)});
    agent.reads.push_back({0, EventReport()});
    // Data until the report was read.
    agent.bitmap = [&agent] { return agent.reads.empty() ? uint16_t{0} : uint16_t{0x0002}; };
    RecordingLog log;
    EXPECT_EQ(phdc::HandlePendingData(log, agent.Pipes(), preamble), 2) << log.All();
    EXPECT_TRUE(log.phdc.empty());
    ASSERT_EQ(agent.written.size(), preamble ? 2u : 1u);
    EXPECT_EQ(IsPreamble(agent.written[0]), preamble);
    // The first status request finds data pending. Reading the report empties the queue, so the
    // second reports 0 and ends the serving.
    EXPECT_EQ(agent.statusRequests, 2u);
  }
}

TEST(PhdcPendingDataTest, ADeviceThatAlwaysHasDataIsServedThirtyTwoMessages) {
  ScriptedAgent agent;
  // Supplies a fresh report for each read, so together with the constant bitmap the serving has no
  // natural end.
  agent.endless = [] { return std::make_pair(RETURN_CODE{0}, EventReport()); };
  agent.bitmap = [] { return uint16_t{0x0002}; };
  RecordingLog log;
  // Each read and write succeeds, yet the result is a failure: reaching the limit with data still
  // pending counts against the device.
  EXPECT_EQ(phdc::HandlePendingData(log, agent.Pipes(), false), kFailed);
  EXPECT_EQ(agent.readTexts.size(), 32u);
  EXPECT_EQ(agent.written.size(), 32u);
  EXPECT_EQ(log.phdc, std::vector<uint32_t>{89});
}

TEST(PhdcPendingDataTest, AFailingStatusRequestIsSentFiveTimesMore) {
  ScriptedAgent agent;
  agent.statusResult = static_cast<RETURN_CODE>(0x80004008u);
  RecordingLog log;
  EXPECT_EQ(phdc::HandlePendingData(log, agent.Pipes(), false), static_cast<RETURN_CODE>(0x80004008u));
  // The first request and five repeats make six. Each failure raises row 66, and row 89 follows
  // once when the serving gives up.
  EXPECT_EQ(agent.statusRequests, 6u);
  EXPECT_EQ(log.phdc, (std::vector<uint32_t>{66, 66, 66, 66, 66, 66, 89}));
  ScriptedAgent stopped;
  stopped.statusResult = static_cast<RETURN_CODE>(0x80004000u);
  // The operator's stop prevents the first repeat, so there is one request and one row 66, and the
  // result is the stop and not the failed status.
  stopped.operatorAborts = true;
  RecordingLog stoppedLog;
  EXPECT_EQ(phdc::HandlePendingData(stoppedLog, stopped.Pipes(), false), static_cast<RETURN_CODE>(0x90000000u));
  EXPECT_EQ(stopped.statusRequests, 1u);
  EXPECT_EQ(stoppedLog.phdc, (std::vector<uint32_t>{66, 89}));
}

// An invalid preamble ends the serving before its message is read.
TEST(PhdcPendingDataTest, AnInvalidPreambleEndsTheServing) {
  ScriptedAgent agent;
  agent.reads.push_back({0, Preamble(1, 2)});
  // A good report is queued behind the bad preamble on purpose. The single read and the absence of
  // a reply show that it was left alone.
  agent.reads.push_back({0, EventReport()});
  agent.bitmap = [] { return uint16_t{0x0002}; };
  RecordingLog log;
  EXPECT_EQ(phdc::HandlePendingData(log, agent.Pipes(), true), kFailed);
  EXPECT_EQ(log.phdc, (std::vector<uint32_t>{33, 89}));
  EXPECT_EQ(agent.readTexts.size(), 1u);
  EXPECT_TRUE(agent.written.empty());
}

TEST(PhdcPendingDataTest, AReadFailureEndsTheServing) {
  ScriptedAgent agent;
  agent.bitmap = [] { return uint16_t{0x0002}; };
  RecordingLog log;
  // Data is reported but none arrives, so the read's time-out is passed on. It raises just the
  // closing row 89.
  EXPECT_EQ(phdc::HandlePendingData(log, agent.Pipes(), false), kTimeOut);
  EXPECT_EQ(log.phdc, std::vector<uint32_t>{89});
  // Preamble on, the preamble announcing two messages.
  ScriptedAgent two;
  // The preamble itself is valid; only its count is refused here, unlike in ReadDataMessages,
  // which reads several announced messages. No message is queued, so kFailed instead of a time-out
  // shows that the refusal comes before another read.
  two.reads.push_back({0, Preamble(2)});
  two.bitmap = [] { return uint16_t{0x0002}; };
  RecordingLog twoLog;
  EXPECT_EQ(phdc::HandlePendingData(twoLog, two.Pipes(), true), kFailed);
  EXPECT_TRUE(twoLog.Has("Test suite cannot handle multiple data messages (bNumTransfers > 1)for a single meta-data "
                         "message preamble\n"));
}

}  // namespace
