// The error-code exchanges on a scripted stack: each test's two orders with
// their pauses and lines, how the answer is judged (each row that can fail a
// device), and how start failures, time-outs and the operator end them.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <scsitests/error_codes.h>
#include <scsitests/frame.h>
#include <scsitests/ius.h>
#include <scsitests/task_management.h>

#include "fake_pipes.h"
#include "recording_log.h"

namespace error_codes_test {

using namespace uas;
using uastest::Answer;
using uastest::Bytes;
using uastest::FakePipes;
using uastest::RecordingLog;

// The fake stack uses a pipe only as a map key, so the two addresses have to differ while the
// numbers stored behind them play no part in it.
const int kCommand = 1;
const int kStatus = 2;
const PipeRef kCommandPipe = &kCommand;
const PipeRef kStatusPipe = &kStatus;

// Builds a Response IU: the tag goes big-endian into bytes 2 and 3 and the response code into byte
// 7, so a length below 8 would write past the buffer. Tag 0x0100 becomes the bytes 01 00, which
// the high-speed tag row uses as a mismatch against tag 1.
Bytes Riu(uint16_t tag, uint8_t code, size_t length = 8) {
  Bytes iu(length, 0);
  iu[0] = 0x04;
  iu[2] = static_cast<uint8_t>(tag >> 8);
  iu[3] = static_cast<uint8_t>(tag);
  iu[7] = code;
  return iu;
}
// A Sense IU with `senseLength` bytes of fixed sense data (key, code, qualifier).
Bytes Siu(uint16_t tag, uint8_t status, uint8_t key, uint8_t asc, uint8_t ascq, uint16_t senseLength = 18) {
  // The header takes 16 bytes and the sense data follows it, so sense byte n sits at index 16 + n:
  // the key at 18, the additional sense code at 28 and its qualifier at 29. With the default 18
  // bytes of sense data the unit is 34 bytes long.
  Bytes iu(16 + senseLength, 0);
  iu[0] = 0x03;
  iu[2] = static_cast<uint8_t>(tag >> 8);
  iu[3] = static_cast<uint8_t>(tag);
  iu[6] = status;
  // The length field is big-endian and by default agrees with the bytes that follow. A case that
  // wants the two to disagree patches byte 15 afterwards.
  iu[14] = static_cast<uint8_t>(senseLength >> 8);
  iu[15] = static_cast<uint8_t>(senseLength);
  // The highest sense field written is index 29, which exists only from 14 bytes of sense data on
  // (16 + 14 = 30). Shorter units, such as the ones with a GOOD status and no sense data,
  // therefore carry the header alone.
  if (senseLength >= 14) {
    iu[16] = 0x70;
    iu[18] = key;
    iu[28] = asc;
    iu[29] = ascq;
  }
  return iu;
}

// Renders the posts as one string, for example "C32 S268 " for a 32-byte command followed by a
// 268-byte status read. The fake records a post before it decides whether to fail it, so failed
// starts appear here too. The trailing space belongs to the expected strings.
std::string Sequence(const FakePipes& stack) {
  std::string text;
  for (const uastest::Posted& p : stack.posts)
    text += (p.pipe == kCommandPipe ? "C" : "S") + std::to_string(p.length) + " ";
  return text;
}

// Selects the exchange that RunKind calls and the answer that GoodAnswer builds for it, so a new
// value needs a case in both.
enum class Kind { InvalidIu, IllegalLun, InvalidOpcode, PowerLoss };

// Runs one order (both for the invalid IU ID, whose two orders are one exchange).
RETURN_CODE RunKind(Kind kind, RecordingLog& log, FakePipes& stack, uint32_t order, bool superSpeed = true,
                    RETURN_CODE prompt = 0) {
  // The services hold lambdas that point back into the stack, so the stack has to outlive the
  // exchange. Here it belongs to the calling test and does.
  const PipeServices pipes = stack.Services();
  switch (kind) {
    case Kind::InvalidIu:
      // The order argument is ignored here because the call runs both. The status pipe is passed
      // as a function of the tag, and this one returns the same pipe whatever the tag is, so both
      // orders draw from a single answer queue.
      return InvalidIUIdExchange(log, pipes, kCommandPipe, [](uint16_t) { return kStatusPipe; }, superSpeed);
    case Kind::IllegalLun: return IllegalLunExchange(log, pipes, kCommandPipe, kStatusPipe, superSpeed, order);
    case Kind::InvalidOpcode:
      return InvalidOperationCodeExchange(log, pipes, kCommandPipe, kStatusPipe, superSpeed, order);
    case Kind::PowerLoss:
      // This exchange takes the speed as a number (3 or 2) and counts its orders from zero, so
      // order 1 of the tables is passed as 0. The prompt's result is scripted; the default 0 lets
      // the exchange go on to the status read.
      return PowerLossExchange(log, pipes, kCommandPipe, kStatusPipe, superSpeed ? 3 : 2, order - 1,
                               [prompt] { return prompt; });
  }
  return 0;
}

// The one answer that each exchange accepts, with the tag supplied by the caller. The failure
// tests use it as well, so that what ends them is the scripted fault and not the content of the
// unit.
Bytes GoodAnswer(Kind kind, uint16_t tag) {
  switch (kind) {
    case Kind::InvalidIu: return Riu(tag, 0x02);
    case Kind::IllegalLun: return Riu(tag, 0x09, 16);
    case Kind::InvalidOpcode: return Siu(tag, 0x02, 0x05, 0x20, 0x00);
    case Kind::PowerLoss: return Siu(tag, 0x02, 0x06, 0x0B, 0x08);
  }
  return {};
}

// ---- the orders ----

struct OrderCase {
  const char* name;
  // Together with the order this picks the exchange; the tag of the scripted answer is derived
  // from the order as well.
  Kind kind;
  uint32_t order;
  // The expected posts in the form Sequence() produces, including the trailing space.
  std::string sequence;
  // The pauses in milliseconds, compared exactly: an empty list means that the exchange must not
  // sleep at all.
  std::vector<uint32_t> sleeps;
  std::vector<std::string> lines;  // info lines, in order
};

class ErrorCodeOrderTest : public testing::TestWithParam<OrderCase> {};

// Runs an order against its sound answer and checks the transfers, the pauses and the log
// together. No cancel and no logged row may occur on this path.
TEST_P(ErrorCodeOrderTest, StartsInTheOrdersSequenceAndPassesTheSoundAnswer) {
  const OrderCase& c = GetParam();
  FakePipes stack;
  // The first order uses tag 1 and the second tag 2, so the order number doubles as the tag the
  // answer must carry.
  stack.answers[kStatusPipe].push_back({GoodAnswer(c.kind, static_cast<uint16_t>(c.order))});
  // The invalid IU ID runs both orders in one call and needs a second answer with tag 2. With an
  // empty queue the fake would complete that read at full length and leave the buffer untouched,
  // so there would be no response to judge.
  if (c.kind == Kind::InvalidIu) stack.answers[kStatusPipe].push_back({GoodAnswer(c.kind, 2)});
  RecordingLog log;
  // A passing exchange may return a positive value, such as a byte count, so the test asks for a
  // non-negative result instead of zero.
  EXPECT_GE(RunKind(c.kind, log, stack, c.order), 0) << testing::PrintToString(log.Texts());
  EXPECT_EQ(Sequence(stack), c.sequence);
  EXPECT_EQ(stack.sleeps, c.sleeps);
  EXPECT_EQ(stack.cancels, 0);
  EXPECT_TRUE(log.rows.empty());
  const std::vector<std::string> info = log.TextsAt(TEST_STATUS_INFO);
  // The search for each expected line begins at the previous hit, which checks the order but
  // tolerates other lines in between. Once a line is missing the iterator stays at the end, so the
  // lines after it are reported missing too.
  auto at = info.begin();
  for (const std::string& line : c.lines) {
    at = std::find(at, info.end(), line);
    EXPECT_NE(at, info.end()) << "missing or out of order: " << line << testing::PrintToString(info);
  }
}

// The second order swaps the two posts of the first: the status read is posted before the unit
// that provokes the answer. "C32 S8 S8 C32 " therefore shows both orders of the invalid IU ID in
// one run. The pauses belong to the exchange and the order: 100 ms in most rows, 1 ms for the
// second order of the invalid operation code, none for the power loss.
INSTANTIATE_TEST_SUITE_P(
    Orders, ErrorCodeOrderTest,
    testing::Values(
        OrderCase{"InvalidIuBoth", Kind::InvalidIu, 1, "C32 S8 S8 C32 ", {100, 100},
                  {"\nSetting CIU IUID to 0xff for this test", "1) CIU -> RIU\n", "Sending CIU\n", "Receiving RIU\n",
                   "Waiting for CIU and RIU completion...\n", "Response Code is set to INVALID INFORMATION UNIT\n",
                   "2) RIU -> CIU\n", "Receiving RIU\n", "Sending CIU\n"}},
        OrderCase{"IllegalLunFirst", Kind::IllegalLun, 1, "C16 S16 ", {100},
                  {"tag = 1\n", "\nCreating Abort Task Set TMIU with illegal LUN\n", "1) TMIU -> RIU\n",
                   "Sending TMIU\n", "Receiving RIU\n", "Waiting for transfer completions\n", "6.2.7: RIU is received\n",
                   "6.3.2: Tags of RIU and TMIU match.", "6.2.7: Response code is INCORRECT LOGICAL UNIT NUMBER."}},
        OrderCase{"IllegalLunSecond", Kind::IllegalLun, 2, "S16 C16 ", {100},
                  {"tag = 2\n", "2) RIU -> TMIU\n", "Receiving RIU\n", "Sending TMIU\n"}},
        OrderCase{"InvalidOpcodeFirst", Kind::InvalidOpcode, 1, "C32 S268 ", {100},
                  {"Creating an unsupported CIU  tag = 1\n", "Sending CIU\n", "Receiving SIU\n",
                   "Waiting for CIU and SIU completion...\n",
                   "Checking SIU.  Sense Data length = 18, read 18 bytes of data, 18 required\n", "Sense Key = 5 \n",
                   "4.2: Sense key is set to ILLEGAL REQUEST\n",
                   "4.2: Additional sense code is INVALID COMMAND OPERATION CODE\n"}},
        OrderCase{"InvalidOpcodeSecond", Kind::InvalidOpcode, 2, "S268 C32 ", {1},
                  {"Creating an unsupported CIU  tag = 2\n", "Receiving SIU\n", "Sending CIU\n"}},
        OrderCase{"PowerLossFirst", Kind::PowerLoss, 1, "C32 S268 ", {},
                  {"Creating CIU\n", "Sending CIU\n", "Receiving SIU\n", "Waiting for transfer completions\n"}},
        OrderCase{"PowerLossSecond", Kind::PowerLoss, 2, "S268 C32 ", {},
                  {"Creating CIU\n", "Receiving SIU\n", "Sending CIU\n", "Waiting for transfer completions\n"}}),
    [](const testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// The units: an IU ID of FFh on TEST UNIT READY, ABORT TASK SET to LUN
// FFFFFFFFFFFFFFFFh, operation code FFh, TEST UNIT READY with tag index + 1.
TEST(ErrorCodeUnits, WhatEachSends) {
  struct Case {
    Kind kind;
    uint32_t order;
    // Its size sets how many bytes are compared, so it must not be longer than the unit sent.
    Bytes head;  // the first bytes of the unit
  };
  const Case cases[] = {
      {Kind::InvalidIu, 1, {0xFF, 0, 0, 1}},
      {Kind::IllegalLun, 2, {0x05, 0, 0, 2, 0x02, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Kind::PowerLoss, 2, {0x01, 0, 0, 2}},
  };
  for (const Case& c : cases) {
    FakePipes stack;
    // One answer is enough even for the invalid IU ID. Its second order then reads from an empty
    // queue, but the result is discarded and the unit looked at is the first one posted.
    stack.answers[kStatusPipe].push_back({GoodAnswer(c.kind, static_cast<uint16_t>(c.order))});
    RecordingLog log;
    (void)RunKind(c.kind, log, stack, c.order);
    // In the second order the status read comes first, so the unit is looked up by its pipe and
    // not taken as the first post.
    const auto unit = std::find_if(stack.posts.begin(), stack.posts.end(),
                                   [](const uastest::Posted& p) { return p.pipe == kCommandPipe; });
    // Stops the test here when no unit was sent, because the next line dereferences the iterator.
    ASSERT_NE(unit, stack.posts.end());
    EXPECT_EQ(Bytes(unit->written.begin(), unit->written.begin() + c.head.size()), c.head) << static_cast<int>(c.kind);
  }
  // The operation code is checked apart from the table because it sits at byte 16, behind the
  // header. Order 1 posts the command first, so the unit is post 0.
  FakePipes stack;
  stack.answers[kStatusPipe].push_back({GoodAnswer(Kind::InvalidOpcode, 1)});
  RecordingLog log;
  (void)RunKind(Kind::InvalidOpcode, log, stack, 1);
  EXPECT_EQ(stack.posts[0].written[16], 0xFF);
  // The IU ID is still that of an ordinary command, so the operation code is what the device has
  // to object to.
  EXPECT_EQ(stack.posts[0].written[0], 0x01);
}

// ---- judging the answers ----

struct JudgeCase {
  const char* name;
  Kind kind;
  bool superSpeed;
  // Given as bytes alone it completes with the number of bytes moved; a second value replaces that
  // completion status, as the babble row does.
  Answer answer;
  // The exact list in the order logged. A row that is logged twice has to be listed twice.
  std::vector<uint32_t> rows;
  // Zero stands for any non-negative result; other values have to match exactly.
  RETURN_CODE result;  // 0: passes
  std::vector<std::string> lines;
};

class ErrorCodeJudgeTest : public testing::TestWithParam<JudgeCase> {};

// Plays one scripted answer to the first order and compares the rows, the result and selected log
// lines.
TEST_P(ErrorCodeJudgeTest, RowsResultAndLines) {
  const JudgeCase& c = GetParam();
  FakePipes stack;
  stack.answers[kStatusPipe].push_back(c.answer);
  // Only the invalid IU ID can reach this second answer, and only when its first order passes.
  // Since it is a sound one, a bad first answer that slipped through would end in a pass, and the
  // expected failure would expose it.
  stack.answers[kStatusPipe].push_back({GoodAnswer(c.kind, 2)});
  RecordingLog log;
  const RETURN_CODE rc = RunKind(c.kind, log, stack, 1, c.superSpeed);
  EXPECT_EQ(log.rows, c.rows) << testing::PrintToString(log.Texts());
  if (c.result == 0) {
    EXPECT_GE(rc, 0);
  } else {
    EXPECT_EQ(rc, c.result);
  }
  // Here the lines may stand anywhere in the log and at any level, unlike in the order test.
  for (const std::string& line : c.lines) EXPECT_TRUE(log.Has(line)) << line << testing::PrintToString(log.Texts());
}

// Shortens the table. The illegal LUN exchange returns this code when a judged response is wrong,
// but kFailed when the unit has an IU ID of neither kind, as the row with 0x07 shows.
const RETURN_CODE kBad = kBadResponse;

// Several rows come in pairs because the speed selects the logged number: a wrong tag gives 1227
// at SuperSpeed and 1228 at high speed. One answer can also log a number repeatedly, once for each
// failed check: the power loss exchange gives 1250 three times when status, key and code are all
// wrong, but once when only the key is. A completion that failed, as in the babble row, is not
// judged and logs none.
INSTANTIATE_TEST_SUITE_P(
    Answers, ErrorCodeJudgeTest,
    testing::Values(
        // A failed first order of the invalid IU ID skips the second.
        JudgeCase{"InvalidIuComplete", Kind::InvalidIu, true, {Riu(1, 0x00)}, {1245}, kFailed,
                  {"Response Code is no set to INVALID INFORMATION UNIT\n"}},
        JudgeCase{"InvalidIuSenseSS", Kind::InvalidIu, true, {Siu(1, 0x02, 5, 0x24, 0)}, {1208, 1245}, kFailed,
                  {"6.3.2: IUID is not RESPONSE_IU_ID\n"}},
        JudgeCase{"InvalidIuSenseHS", Kind::InvalidIu, false, {Siu(1, 0x02, 5, 0x24, 0)}, {1207, 1245}, kFailed, {}},
        JudgeCase{"InvalidIuTagSS", Kind::InvalidIu, true, {Riu(3, 0x02)}, {1227}, kFailed,
                  {"6.3.2: Tags of RIU and CIU do not match\n"}},
        JudgeCase{"InvalidIuTagHS", Kind::InvalidIu, false, {Riu(0x0100, 0x02)}, {1228}, kFailed, {}},
        JudgeCase{"InvalidIuBabble", Kind::InvalidIu, true, {Riu(1, 0x02), static_cast<RETURN_CODE>(0x80004001u)}, {},
                  kFailed, {"RIU scripted"}},
        JudgeCase{"IllegalLunComplete", Kind::IllegalLun, true, {Riu(1, 0x00, 16)}, {1247}, kBad, {}},
        JudgeCase{"IllegalLunTagSS", Kind::IllegalLun, true, {Riu(2, 0x09, 16)}, {1227}, kBad, {}},
        JudgeCase{"IllegalLunTagHS", Kind::IllegalLun, false, {Riu(2, 0x09, 16)}, {1228}, kBad, {}},
        JudgeCase{"IllegalLunSenseSS", Kind::IllegalLun, true, {Siu(1, 0x02, 5, 0x25, 0)}, {1214, 1247}, kBad,
                  {"Device did not respond with RIU\n"}},
        JudgeCase{"IllegalLunSenseHS", Kind::IllegalLun, false, {Siu(1, 0x00, 0, 0, 0, 0)}, {1213, 1247}, kBad, {}},
        JudgeCase{"IllegalLunOnlyId", Kind::IllegalLun, true, {Bytes{0x07, 0, 0, 1, 0, 0, 0, 0x09}}, {1214}, kFailed,
                  {}},
        JudgeCase{"InvalidOpcodeAsc24", Kind::InvalidOpcode, true, {Siu(1, 0x02, 0x05, 0x24, 0x00)}, {1251}, kFailed,
                  {}},
        JudgeCase{"InvalidOpcodeAscq01", Kind::InvalidOpcode, true, {Siu(1, 0x02, 0x05, 0x20, 0x01)}, {1251}, kFailed,
                  {}},
        JudgeCase{"InvalidOpcodeKey6", Kind::InvalidOpcode, true, {Siu(1, 0x02, 0x06, 0x29, 0x00)}, {1251, 1251},
                  kFailed, {"Sense Key = 6 \n"}},
        JudgeCase{"InvalidOpcodeGood", Kind::InvalidOpcode, true, {Siu(1, 0x00, 0, 0, 0, 0)}, {1251}, kFailed,
                  {"4.7.7: Status is not CHECK CONDITION\n",
                   "Checking SIU.  Sense Data length = 0, read 0 bytes of data, 18 required\n",
                   "Sense Data length incorrect\n"}},
        // Key and code right, but 20 bytes of sense data.
        JudgeCase{"InvalidOpcodeSense20", Kind::InvalidOpcode, true, {Siu(1, 0x02, 0x05, 0x20, 0x00, 20)}, {},
                  kFailed,
                  {"Checking SIU.  Sense Data length = 20, read 20 bytes of data, 18 required\n",
                   "Sense Data length incorrect\n"}},
        JudgeCase{"InvalidOpcodeFieldSaysMore", Kind::InvalidOpcode, true,
                  {[] {
                    // The unit really carries 18 bytes of sense data, and only the length field is
                    // raised to 20. Key and code are right, so the disagreement alone must fail
                    // the exchange, and it does so without a row.
                    Bytes iu = Siu(1, 0x02, 0x05, 0x20, 0x00);
                    iu[15] = 20;
                    return iu;
                  }()},
                  {}, kFailed, {"Sense Data length incorrect\n"}},
        JudgeCase{"InvalidOpcodeResponse", Kind::InvalidOpcode, true, {Riu(1, 0x02)}, {1236, 1251}, kFailed,
                  {"6.3.2: IUID is not SENSE_IU_ID\n"}},
        JudgeCase{"InvalidOpcodeTagSS", Kind::InvalidOpcode, true, {Siu(9, 0x02, 0x05, 0x20, 0x00)}, {1227}, kFailed,
                  {}},
        JudgeCase{"InvalidOpcodeTagHS", Kind::InvalidOpcode, false, {Siu(9, 0x02, 0x05, 0x20, 0x00)}, {1228}, kFailed,
                  {}},
        JudgeCase{"PowerLossGood", Kind::PowerLoss, true, {Siu(1, 0x00, 0, 0, 0, 0)}, {1250, 1250, 1250}, kFailed,
                  {"Status is not CHECK CONDITION\n", "Sense Key is not UNIT ATTENTION\n",
                   "Sense Code is 0bh and Sense Code Qualifier is 08h ( = WARNING POWER LOSS EXPECTED )\n"}},
        JudgeCase{"PowerLossPowerOn", Kind::PowerLoss, true, {Siu(1, 0x02, 0x06, 0x29, 0x00)}, {1250}, kFailed, {}},
        JudgeCase{"PowerLossQualifier", Kind::PowerLoss, true, {Siu(1, 0x02, 0x06, 0x0B, 0x00)}, {1250}, kFailed, {}},
        JudgeCase{"PowerLossIllegalRequest", Kind::PowerLoss, true, {Siu(1, 0x02, 0x05, 0x0B, 0x08)}, {1250}, kFailed,
                  {}},
        // The Sense IU's own checks: tag and reserved fields (no demand for GOOD).
        JudgeCase{"PowerLossTag", Kind::PowerLoss, true, {Siu(2, 0x02, 0x06, 0x0B, 0x08)}, {1227}, kFailed, {}},
        JudgeCase{"PowerLossReserved", Kind::PowerLoss, true,
                  {[] {
                    // Status, key, code and tag are all the expected ones, so the nonzero byte 7
                    // is the only thing that can produce the reserved-field row.
                    Bytes iu = Siu(1, 0x02, 0x06, 0x0B, 0x08);
                    iu[7] = 1;
                    return iu;
                  }()},
                  {1243}, kFailed, {}},
        JudgeCase{"PowerLossResponse", Kind::PowerLoss, true, {Riu(1, 0x00)}, {1208, 1250, 1250, 1250}, kFailed, {}}),
    [](const testing::TestParamInfo<JudgeCase>& info) { return std::string(info.param.name); });

// Counterpart of the table above, where the first order fails and ends the run. Here the first
// answer is sound and the second carries response code 00h, so the failure has to come from the
// second order.
TEST(ErrorCodeJudge, TheInvalidIuSecondOrderRunsAfterAPass) {
  FakePipes stack;
  stack.answers[kStatusPipe] = {{Riu(1, 0x02)}, {Riu(2, 0x00)}};
  RecordingLog log;
  EXPECT_EQ(RunKind(Kind::InvalidIu, log, stack, 1), kFailed);
  EXPECT_EQ(log.rows, std::vector<uint32_t>{1245});
  // Two posts for each order; only two would mean that the second order never ran.
  EXPECT_EQ(stack.posts.size(), 4u);
}

// ---- failures on the way ----

struct FailureCase {
  const char* name;
  Kind kind;
  uint32_t order;
  // Zero-based positions in the sequence of posts: {0} fails the first transfer of the exchange
  // and {1} the second.
  std::set<size_t> failStarts;
  bool never;
  // Left empty, the read completes with the number of bytes moved; a failing code here simulates a
  // transfer that ended in an error although its bytes arrived.
  std::optional<RETURN_CODE> status;
  const char* errorLine;
  std::vector<uint32_t> rows;
  // Also the expected number of waits without limit, since a cancel has to be followed by one.
  int cancels;
};

class ErrorCodeFailureTest : public testing::TestWithParam<FailureCase> {};

// Each case disturbs one step of an otherwise sound exchange: a start that fails, a read that
// never completes or a completion with an error code.
TEST_P(ErrorCodeFailureTest, FailsWithItsLineAndLeavesNothingOutstanding) {
  const FailureCase& c = GetParam();
  FakePipes stack;
  stack.failStarts = c.failStarts;
  Answer answer{GoodAnswer(c.kind, static_cast<uint16_t>(c.order))};
  answer.never = c.never;
  answer.status = c.status;
  stack.answers[kStatusPipe].push_back(answer);
  RecordingLog log;
  EXPECT_TRUE(Failed(RunKind(c.kind, log, stack, c.order)));
  EXPECT_EQ(log.StatusOf(c.errorLine), TEST_STATUS_ERROR) << testing::PrintToString(log.Texts());
  EXPECT_EQ(log.rows, c.rows);
  EXPECT_EQ(stack.cancels, c.cancels);
  // Cancelling only asks for the end of the transfers; the wait without limit is what makes sure
  // they have ended before the exchange returns. The two counts have to agree, so a case that
  // expects one cancel also expects one such wait.
  EXPECT_EQ(stack.unlimitedWaits, c.cancels);
  // A first order that failed leaves the second unrun.
  EXPECT_LE(stack.posts.size(), 2u);
}

// When the first start fails nothing is outstanding and nothing is cancelled. When the second
// fails, the exchanges for the invalid IU ID and the illegal LUN cancel the transfer already
// started, while the power loss exchange waits for it instead, hence its 0. A read that completed
// with an error leaves nothing to cancel either.
INSTANTIATE_TEST_SUITE_P(
    Failures, ErrorCodeFailureTest,
    testing::Values(
        FailureCase{"InvalidIuFirstStart", Kind::InvalidIu, 1, {0}, false, {}, "CIU transfer failed\n", {}, 0},
        FailureCase{"InvalidIuSecondStart", Kind::InvalidIu, 1, {1}, false, {}, "RIU transfer failed\n", {}, 1},
        // A SuperSpeed device that never answers gave no ERDY with the tag.
        FailureCase{"InvalidIuNever", Kind::InvalidIu, 1, {}, true, {},
                    "Timed out waiting for all transfers to complete\n", {1236}, 1},
        FailureCase{"IllegalLunSecondStart", Kind::IllegalLun, 2, {1}, false, {}, "TMIU transfer failed\n", {}, 1},
        FailureCase{"IllegalLunNever", Kind::IllegalLun, 1, {}, true, {},
                    "Timed out waiting for all transfers to complete\n", {}, 1},
        FailureCase{"IllegalLunFailedRead", Kind::IllegalLun, 1, {}, false, static_cast<RETURN_CODE>(0x80004001u),
                    "RIU scripted", {}, 0},
        FailureCase{"InvalidOpcodeFirstStart", Kind::InvalidOpcode, 2, {0}, false, {}, "SIU transfer failed\n", {}, 0},
        FailureCase{"InvalidOpcodeNever", Kind::InvalidOpcode, 1, {}, true, {},
                    "Timed out waiting for all transfers to complete\n", {}, 1},
        FailureCase{"InvalidOpcodeFailedRead", Kind::InvalidOpcode, 2, {}, false,
                    static_cast<RETURN_CODE>(0x80004000u), "SIU scripted", {}, 0},
        FailureCase{"PowerLossSecondStart", Kind::PowerLoss, 1, {1}, false, {}, "SIU transfer failed\n", {}, 0},
        FailureCase{"PowerLossNever", Kind::PowerLoss, 2, {}, true, {},
                    "Timed out waiting for all transfers to complete\n", {}, 1},
        FailureCase{"PowerLossFailedRead", Kind::PowerLoss, 1, {}, false, static_cast<RETURN_CODE>(0x80004000u),
                    "SIU1 scripted", {}, 0}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The operator refuses the power loss: what was started is awaited, nothing more is started.
TEST(PowerLossPrompt, RefusedAfterTheCommandWasSent) {
  FakePipes stack;
  RecordingLog log;
  EXPECT_EQ(RunKind(Kind::PowerLoss, log, stack, 1, true, kFailed), kFailed);
  // The prompt comes between the two posts of the first order, so a refusal leaves the command as
  // the only transfer.
  EXPECT_EQ(Sequence(stack), "C32 ");
  EXPECT_EQ(log.StatusOf("Failed to initiate low power state\n"), TEST_STATUS_ERROR);
  EXPECT_TRUE(log.Has("Waiting for transfer completions\n"));
  // Guards the index in the next line. The single wait names the command slot alone; waiting for
  // the status slot would mean waiting for a read that was never posted.
  ASSERT_EQ(stack.waits.size(), 1u);
  EXPECT_EQ(stack.waits[0], std::vector<uint32_t>{kCommandSlot});
  EXPECT_TRUE(log.rows.empty());
}

// A clean call with the answer no becomes kFailed. When the call itself returns a code, that code
// is handed on unchanged even though the answer was yes, which covers both a failure (0x80000001)
// and a warning (0xC0000000).
TEST(PowerLossPrompt, TheAnswerJudged) {
  EXPECT_EQ(JudgePowerLossPrompt(0, true), 0);
  EXPECT_EQ(JudgePowerLossPrompt(0, false), kFailed);
  EXPECT_EQ(JudgePowerLossPrompt(static_cast<RETURN_CODE>(0x80000001u), true), static_cast<RETURN_CODE>(0x80000001u));
  EXPECT_EQ(JudgePowerLossPrompt(static_cast<RETURN_CODE>(0xC0000000u), true), static_cast<RETURN_CODE>(0xC0000000u))
      << "a warning is no failure";
}

TEST(ErrorCodeOrders, TheSecondOrderWhileTheRuleAllows) {
  std::vector<uint32_t> ran;
  // The first order fails and the second passes, so the returned value tells whose result was
  // kept, and the list tells which orders ran.
  const auto exchange = [&](uint32_t order) {
    ran.push_back(order);
    return order == 1 ? kFailed : RETURN_CODE{0};
  };
  // The rule sees the result of the first order. It demands a non-negative one, so the failure
  // stops the sequence and is returned.
  EXPECT_EQ(SecondOrderWhile(exchange, [](RETURN_CODE first) { return first >= 0; }), kFailed);
  EXPECT_EQ(ran, std::vector<uint32_t>{1});
  ran.clear();
  // Now the second order runs and passes, yet the result is still the failure of the first: a
  // later pass must not hide it.
  EXPECT_EQ(SecondOrderWhile(exchange, [](RETURN_CODE) { return true; }), kFailed);
  // The extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(ran, (std::vector<uint32_t>{1, 2}));
}

TEST(ErrorCodeFailures, MissingPipesOrTheOperatorsAbortSendNothing) {
  // Each exchange is given one missing pipe, the command pipe for the invalid operation code and
  // the status pipe for the other two. Both pipes must be checked before the first post, or the
  // one that exists would already have carried a transfer.
  for (Kind kind : {Kind::IllegalLun, Kind::InvalidOpcode, Kind::PowerLoss}) {
    FakePipes stack;
    RecordingLog log;
    const PipeServices pipes = stack.Services();
    // Starts as a success, so a kind without a matching call below would fail the comparison with
    // kFailed.
    RETURN_CODE rc = 0;
    if (kind == Kind::IllegalLun) rc = IllegalLunExchange(log, pipes, kCommandPipe, nullptr, true, 1);
    if (kind == Kind::InvalidOpcode) rc = InvalidOperationCodeExchange(log, pipes, nullptr, kStatusPipe, true, 1);
    if (kind == Kind::PowerLoss) rc = PowerLossExchange(log, pipes, kCommandPipe, nullptr, 3, 0, [] { return 0; });
    EXPECT_EQ(rc, kFailed) << static_cast<int>(kind);
    EXPECT_TRUE(stack.posts.empty());
  }
  FakePipes stack;
  PipeServices pipes = stack.Services();
  // The fake's Services() sets no refresh, so the test supplies one that reports the operator's
  // abort. The exchange must consult it before its first post and return its code as it is, not
  // turned into kFailed.
  pipes.refresh = [] { return kUserAbort; };
  RecordingLog log;
  EXPECT_EQ(InvalidIUIdExchange(log, pipes, kCommandPipe, [](uint16_t) { return kStatusPipe; }, true), kUserAbort);
  EXPECT_TRUE(stack.posts.empty());
}

}  // namespace error_codes_test
