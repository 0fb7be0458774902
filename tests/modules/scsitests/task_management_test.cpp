// The task management exchanges on a scripted stack: what each sends in
// which order with which pause, how the Response IU is judged, and how
// start failures, time-outs and failed completions end an exchange.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include <scsitests/ius.h>
#include <scsitests/task_management.h>

#include "fake_pipes.h"
#include "recording_log.h"

namespace task_management_test {

using namespace uas;
using uastest::Answer;
using uastest::Bytes;
using uastest::FakePipes;
using uastest::RecordingLog;
using uastest::Posted;

// Only the addresses of these two objects matter: they are the pipe handles under which the fake
// files its scripted answers and its posts. The values 1 and 2 are not read in these tests.
const int kCommand = 1;
const int kRiu = 2;
const PipeRef kCommandPipe = &kCommand;
const PipeRef kRiuPipe = &kRiu;

// AbortSS and AbortHS are separate functions, so the bus speed is fixed by the kind. Function and
// Unsupported are each one function that takes the speed as a flag, which is why RunKind's
// superSpeed has no effect on the two aborts.
enum class Kind { AbortSS, AbortHS, Function, Unsupported };

// Runs one exchange of the kind with tag 3 (the order number for the
// undefined function) and, for the functions, index 2 (CLEAR ACA).
RETURN_CODE RunKind(Kind kind, RecordingLog& log, FakePipes& stack, uint32_t order, bool superSpeed = true) {
  const PipeServices pipes = stack.Services();
  switch (kind) {
    // The two abort exchanges take their last arguments in opposite order: tag then order here,
    // order then tag in the next case. Both are plain integers, so a swap would compile and only
    // show up as a wrong tag or sequence.
    case Kind::AbortSS: return AbortTaskSetExchangeSS(log, pipes, kCommandPipe, kRiuPipe, 3, order);
    case Kind::AbortHS: return AbortTaskSetExchangeHS(log, pipes, kCommandPipe, kRiuPipe, order, 3);
    case Kind::Function:
      return TaskManagementFunctionExchange(log, pipes, kCommandPipe, kRiuPipe, superSpeed, 2, 3, order);
    case Kind::Unsupported: return UnsupportedFunctionExchange(log, pipes, kCommandPipe, kRiuPipe, superSpeed, order);
  }
  // Reached only by a value outside the four enumerators. The tests read a result of 0 or more as
  // a pass, so a new kind needs its own case above.
  return 0;
}

// The undefined function is sent with its order number as tag, so order 2 expects tag 2 in the
// answer; the other kinds get the fixed 3 that RunKind passes.
uint16_t TagOf(Kind kind, uint32_t order) { return kind == Kind::Unsupported ? static_cast<uint16_t>(order) : 3; }

// Builds an eight-byte Response IU: the id 0x04 first, the tag in bytes 2 and 3 with the high byte
// first, the response code last. Riu(0x0103, 0x00) gives 04 00 01 03 00 00 00 00.
Bytes Riu(uint16_t tag, uint8_t code) { return {0x04, 0, static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag), 0, 0, 0, code}; }

// A sound answer for each kind.
uint8_t GoodCode(Kind kind) { return kind == Kind::Unsupported ? 0x04 : 0x00; }

// One row per kind and order. The pause is the single sleep expected in the whole exchange, and
// the name becomes the suffix of the test's name.
struct OrderCase {
  const char* name;
  Kind kind;
  uint32_t order;
  uint32_t pauseMs;
  std::vector<std::string> lines;  // the info lines from the order's line to the wait, in order
};

class TaskManagementOrderTest : public testing::TestWithParam<OrderCase> {};

TEST_P(TaskManagementOrderTest, StartsInTheOrdersSequenceWithItsPause) {
  const OrderCase& c = GetParam();
  FakePipes stack;
  // The answer has to be scripted before the run, because the exchange posts, waits and judges
  // within one call.
  stack.answers[kRiuPipe].push_back({Riu(TagOf(c.kind, c.order), GoodCode(c.kind))});
  RecordingLog log;
  // Success is any result that is not negative, so the check is on the sign and not on 0.
  EXPECT_GE(RunKind(c.kind, log, stack, c.order), 0) << testing::PrintToString(log.Texts());
  ASSERT_EQ(stack.posts.size(), 2u);
  // Order 1 posts the TMIU first, order 2 the RIU. The same flag then picks the index of each unit
  // in the posts, so the length checks below hold for both orders.
  const bool tmiuFirst = c.order == 1;
  EXPECT_EQ(stack.posts[0].pipe, tmiuFirst ? kCommandPipe : kRiuPipe);
  EXPECT_EQ(stack.posts[1].pipe, tmiuFirst ? kRiuPipe : kCommandPipe);
  const Posted& tmiu = stack.posts[tmiuFirst ? 0 : 1];
  EXPECT_EQ(tmiu.length, 16u);
  EXPECT_EQ(stack.posts[tmiuFirst ? 1 : 0].length, 8u);
  // Comparing the whole vector demands exactly one sleep as well as its length; a second pause
  // would fail here.
  EXPECT_EQ(stack.sleeps, std::vector<uint32_t>{c.pauseMs});
  ASSERT_EQ(stack.waits.size(), 1u);
  EXPECT_EQ(stack.cancels, 0);
  const std::vector<std::string> info = log.TextsAt(TEST_STATUS_INFO);
  // The SuperSpeed abort logs neither of these two lines; the other kinds log each exactly once.
  EXPECT_EQ(std::count(info.begin(), info.end(), "Sending TMIU\n"), c.kind == Kind::AbortSS ? 0 : 1);
  EXPECT_EQ(std::count(info.begin(), info.end(), "Receiving RIU\n"), c.kind == Kind::AbortSS ? 0 : 1);
  auto at = info.begin();
  for (const std::string& line : c.lines) {
    // Each search starts from the previous match, so other lines may lie between the expected ones
    // but none may come earlier. Once a line is missing, the position stays at the end and every
    // later line is reported too. Lines are compared whole, including their newlines.
    at = std::find(at, info.end(), line);
    EXPECT_NE(at, info.end()) << "missing or out of order: " << line << testing::PrintToString(info);
  }
}


// The pause is 100 ms only for AbortSS and Unsupported in order 2, and 1 ms in the other six rows.
// The two aborts also word their lines differently: the high speed one starts with a newline and
// states its tag on a line of its own.
INSTANTIATE_TEST_SUITE_P(
    Orders, TaskManagementOrderTest,
    testing::Values(
        OrderCase{"AbortSSFirst", Kind::AbortSS, 1, 1,
                  {"Creating Abort Task Set TMIU\n", "1) TMIU -> RIU\n", "Waiting for transfer completions\n"}},
        OrderCase{"AbortSSSecond", Kind::AbortSS, 2, 100,
                  {"Creating Abort Task Set TMIU\n", "2) RIU -> TMIU\n", "Waiting for transfer completions\n"}},
        OrderCase{"AbortHSFirst", Kind::AbortHS, 1, 1,
                  {"\nCreating Abort Task Set TMIU\n", "tag = 3\n", "1) TMIU -> RIU\n", "Sending TMIU\n",
                   "Receiving RIU\n", "Waiting for TMIU and RIU completion...\n"}},
        OrderCase{"AbortHSSecond", Kind::AbortHS, 2, 1,
                  {"\nCreating Abort Task Set TMIU\n", "tag = 3\n", "2) RIU -> TMIU\n", "Receiving RIU\n",
                   "Sending TMIU\n", "Waiting for TMIU and RIU completion...\n"}},
        OrderCase{"FunctionFirst", Kind::Function, 1, 1,
                  {"\nTesting Clear ACA\n", "Using tag 3.", "Sending TMIU\n", "Receiving RIU\n",
                   "Waiting for TMIU and RIU completion...\n"}},
        OrderCase{"FunctionSecond", Kind::Function, 2, 1,
                  {"\nTesting Clear ACA\n", "Using tag 3.", "Receiving RIU\n", "Sending TMIU\n",
                   "Waiting for TMIU and RIU completion...\n"}},
        OrderCase{"UnsupportedFirst", Kind::Unsupported, 1, 1,
                  {"Creating TMIU with an invalid Task Management Function command\n", "Sending TMIU\n",
                   "Receiving RIU\n", "Waiting for transfer completions\n"}},
        OrderCase{"UnsupportedSecond", Kind::Unsupported, 2, 100,
                  {"Creating TMIU with an invalid Task Management Function command\n", "Receiving RIU\n",
                   "Sending TMIU\n", "Waiting for transfer completions\n"}}),
    [](const testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// The unit each exchange sends.
TEST(TaskManagementUnits, ReservedBytesAndManagedTag) {
  struct Case {
    Kind kind;
    uint32_t order;
    Bytes tmiu;
  };
  // Bytes 2 and 3 hold the unit's own tag, byte 4 the function code, bytes 6 and 7 the tag of the
  // task to be managed. The first three kinds fill the reserved bytes 1 and 5 with 0xFF and leave
  // the managed tag 0. The undefined function does the reverse: reserved bytes 0, code 0xFF and
  // managed tag 3. Its row uses order 2, so its own tag is 2.
  const Case cases[] = {
      {Kind::AbortSS, 1, {0x05, 0xFF, 0, 3, 0x02, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {Kind::AbortHS, 1, {0x05, 0xFF, 0, 3, 0x02, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {Kind::Function, 1, {0x05, 0xFF, 0, 3, 0x40, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {Kind::Unsupported, 2, {0x05, 0, 0, 2, 0xFF, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    FakePipes stack;
    stack.answers[kRiuPipe].push_back({Riu(TagOf(c.kind, c.order), GoodCode(c.kind))});
    RecordingLog log;
    (void)RunKind(c.kind, log, stack, c.order);
    ASSERT_EQ(stack.posts.size(), 2u);
    // The TMIU is found by its pipe and not by its position, because the last case runs in order 2
    // and posts it second.
    const Posted& tmiu = stack.posts[0].pipe == kCommandPipe ? stack.posts[0] : stack.posts[1];
    EXPECT_EQ(tmiu.written, c.tmiu) << static_cast<int>(c.kind);
  }
}

TEST(TaskManagementUnits, TheNineFunctionsInTheirOrder) {
  const uint8_t codes[] = {0x01, 0x02, 0x40, 0x04, 0x10, 0x08, 0x80, 0x81, 0x82};
  // The bound is the library's count, so a function added to its table needs its code added to the
  // array above. Index 2 is 0x40, the code the Function row of the previous test expects in byte
  // 4.
  for (size_t i = 0; i < kTaskManagementFunctionCount; ++i) EXPECT_EQ(TaskManagementFunctionAt(i).code, codes[i]);
  EXPECT_STREQ(TaskManagementFunctionAt(8).line, "\nTesting Query Asynchronous Event\n");
}

// ---- judging the Response IU ----

struct JudgeCase {
  // The rows are the numbers the log must have recorded, in this order and with no others; an
  // empty list means the answer was accepted without a remark.
  const char* name;
  Kind kind;
  bool superSpeed;
  Bytes riu;
  std::vector<uint32_t> rows;
  RETURN_CODE result;  // 0: passed
};

class TaskManagementJudgeTest : public testing::TestWithParam<JudgeCase> {};

// Each case runs in order 1, so the undefined function is sent with tag 1 and its sound answers
// carry tag 1, while the other kinds expect tag 3.
TEST_P(TaskManagementJudgeTest, RowsAndResult) {
  const JudgeCase& c = GetParam();
  FakePipes stack;
  stack.answers[kRiuPipe].push_back({c.riu});
  RecordingLog log;
  const RETURN_CODE rc = RunKind(c.kind, log, stack, 1, c.superSpeed);
  EXPECT_EQ(log.rows, c.rows) << testing::PrintToString(log.Texts());
  // A 0 in the table stands for any result that is not negative; a failure must match its code
  // exactly.
  if (c.result == 0) {
    EXPECT_GE(rc, 0);
  } else {
    EXPECT_EQ(rc, c.result);
  }
}

// A wrong id gives row 1214 at SuperSpeed and 1213 at high speed; a wrong tag gives 1227 and 1228.
// Code 0x05 fails an abort but passes a function, and 0x04 passes only for the undefined function.
// The functions fail with kBadResponse, the other kinds with kFailed. Tag 0x0103 shares its low
// byte with 3 and tag 0x0300 is 3 with its bytes swapped, so both bytes and their order are
// tested. FunctionAllWrong shows that judging goes on after a fault, in the sequence id, tag,
// reserved bytes, code.
INSTANTIATE_TEST_SUITE_P(
    Answers, TaskManagementJudgeTest,
    testing::Values(
        JudgeCase{"AbortComplete", Kind::AbortSS, true, Riu(3, 0x00), {}, 0},
        JudgeCase{"AbortSucceeded", Kind::AbortSS, true, Riu(3, 0x08), {}, 0},
        JudgeCase{"AbortFailedCode", Kind::AbortSS, true, Riu(3, 0x05), {1260}, kFailed},
        JudgeCase{"AbortHSWrongTag", Kind::AbortHS, true, Riu(4, 0x00), {1228}, kFailed},
        JudgeCase{"AbortSSSense", Kind::AbortSS, true, {0x03, 0, 0, 3, 0, 0, 0, 0}, {1214}, kFailed},
        JudgeCase{"FunctionComplete", Kind::Function, true, Riu(3, 0x00), {}, 0},
        JudgeCase{"FunctionFailed", Kind::Function, true, Riu(3, 0x05), {}, 0},
        JudgeCase{"FunctionSucceeded", Kind::Function, true, Riu(3, 0x08), {}, 0},
        JudgeCase{"FunctionNotSupported", Kind::Function, true, Riu(3, 0x04), {1215}, kBadResponse},
        JudgeCase{"FunctionIncorrectLun", Kind::Function, true, Riu(3, 0x09), {1260}, kBadResponse},
        JudgeCase{"FunctionInvalidUnit", Kind::Function, false, Riu(3, 0x02), {1260}, kBadResponse},
        JudgeCase{"FunctionSenseSS", Kind::Function, true, {0x03, 0, 0, 3, 0, 0, 0, 0}, {1214}, kBadResponse},
        JudgeCase{"FunctionSenseHS", Kind::Function, false, {0x03, 0, 0, 3, 0, 0, 0, 0}, {1213}, kBadResponse},
        JudgeCase{"FunctionTagSS", Kind::Function, true, Riu(0x0103, 0x00), {1227}, kBadResponse},
        JudgeCase{"FunctionTagHS", Kind::Function, false, Riu(0x0003 << 8, 0x00), {1228}, kBadResponse},
        JudgeCase{"FunctionReserved", Kind::Function, true, {0x04, 1, 0, 3, 0, 0, 0, 0}, {1243}, kBadResponse},
        JudgeCase{"FunctionAllWrong", Kind::Function, false, {0x03, 1, 0, 4, 0, 0, 0, 0x04}, {1213, 1228, 1243, 1215},
                  kBadResponse},
        JudgeCase{"UnsupportedAnswered", Kind::Unsupported, true, Riu(1, 0x04), {}, 0},
        JudgeCase{"UnsupportedComplete", Kind::Unsupported, true, Riu(1, 0x00), {1246}, kFailed},
        JudgeCase{"UnsupportedTagSS", Kind::Unsupported, true, Riu(2, 0x04), {1227}, kFailed},
        JudgeCase{"UnsupportedTagHS", Kind::Unsupported, false, Riu(0x0100, 0x04), {1228}, kFailed},
        JudgeCase{"UnsupportedSenseHS", Kind::Unsupported, false, {0x03, 0, 0, 1, 0, 0, 0, 0x04}, {1213}, kFailed},
        JudgeCase{"UnsupportedSenseSS", Kind::Unsupported, true, {0x03, 0, 0, 1, 0, 0, 0, 0x04}, {1214}, kFailed}),
    [](const testing::TestParamInfo<JudgeCase>& info) { return std::string(info.param.name); });

TEST(TaskManagementJudge, LinesOfTheFunctionAnswer) {
  FakePipes stack;
  // Code 0x05 says that the function failed, yet it is an accepted answer for a defined function,
  // so the passing lines of all checks are expected below.
  stack.answers[kRiuPipe].push_back({Riu(3, 0x05)});
  RecordingLog log;
  (void)RunKind(Kind::Function, log, stack, 1, false);
  EXPECT_TRUE(log.Has("VA_03: RIU is received\n"));
  EXPECT_TRUE(log.Has("VH_06: Tags of RIU and TMIU match."));
  EXPECT_TRUE(log.Has("VA_03: The device set the reserved fields in the RIU to zero\n"));
  EXPECT_TRUE(log.Has("VA_04: Response Code is TASK MANAGEMENT FUNCTION FAILED\n"));
  FakePipes other;
  // The tag 1 matches order 1, so the response code is the only thing wrong with this answer.
  other.answers[kRiuPipe].push_back({Riu(1, 0x07)});
  RecordingLog unsupported;
  (void)RunKind(Kind::Unsupported, unsupported, other, 1);
  EXPECT_EQ(unsupported.StatusOf("Response code is 7\n"), TEST_STATUS_ERROR);
}

// ---- failures on the way ----

struct FailureCase {
  // The start numbers count from 0 in posting order, whatever the pipe: with order 2, start 0 is
  // the RIU and start 1 the TMIU. An empty riuStatus leaves the scripted answer to complete
  // normally.
  const char* name;
  Kind kind;
  uint32_t order;
  std::set<size_t> failStarts;
  bool never;  // the RIU never comes
  std::optional<RETURN_CODE> riuStatus;
  RETURN_CODE result;
  const char* errorLine;
  int cancels;
};

class TaskManagementFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(TaskManagementFailureTest, EndsWithItsCodeAndNothingOutstanding) {
  const FailureCase& c = GetParam();
  FakePipes stack;
  stack.failStarts = c.failStarts;
  // The bytes are a sound answer for the kind, so a failure can only come from the start, the
  // missing completion or the status set below.
  Answer answer{Riu(TagOf(c.kind, c.order), GoodCode(c.kind))};
  answer.never = c.never;
  answer.status = c.riuStatus;
  stack.answers[kRiuPipe].push_back(answer);
  RecordingLog log;
  EXPECT_EQ(RunKind(c.kind, log, stack, c.order), c.result);
  EXPECT_TRUE(log.Has(c.errorLine)) << testing::PrintToString(log.Texts());
  EXPECT_EQ(stack.cancels, c.cancels);
  // A first start that failed leaves the second unstarted.
  if (c.failStarts.count(0) != 0) { EXPECT_EQ(stack.posts.size(), 1u); }
  // Equal counts tie each cancel to one wait without limit, so the exchange does not return while
  // a cancelled transfer is still pending.
  EXPECT_EQ(stack.unlimitedWaits, c.cancels) << "a cancel is followed by a wait without limit";
  EXPECT_TRUE(log.rows.empty()) << "no answer to judge";
}

// The top bit makes this negative as a signed 32-bit code. The SuperSpeed abort returns it for
// either start, whereas the high speed abort and the undefined function turn a failed second start
// into kFailed.
const RETURN_CODE kStartFailure = static_cast<RETURN_CODE>(0x80000000u);

// Cancels are 0 when the first start fails, since nothing is pending yet, and 0 when the RIU
// completes with an error, since both transfers have ended. A failed second start leaves the first
// one pending and needs one cancel, as does a time-out. Only the function exchange reports a
// time-out as kWaitTimeout; the SuperSpeed abort and the undefined function return kFailed.
INSTANTIATE_TEST_SUITE_P(
    Failures, TaskManagementFailureTest,
    testing::Values(
        FailureCase{"AbortSSFirstStart", Kind::AbortSS, 1, {0}, false, {}, kStartFailure, "TMIU transfer failed\n", 0},
        FailureCase{"AbortSSSecondStart", Kind::AbortSS, 1, {1}, false, {}, kStartFailure, "RIU transfer failed\n", 1},
        FailureCase{"AbortHSSecondStart", Kind::AbortHS, 2, {1}, false, {}, kFailed, "TMIU transfer failed\n", 1},
        FailureCase{"FunctionFirstStart", Kind::Function, 2, {0}, false, {}, kStartFailure,
                    "RIU transfer failed. (Status = 0x80000000)", 0},
        FailureCase{"UnsupportedSecondStart", Kind::Unsupported, 1, {1}, false, {}, kFailed, "RIU transfer failed\n",
                    1},
        FailureCase{"AbortSSTimeOut", Kind::AbortSS, 1, {}, true, {}, kFailed,
                    "Timed out waiting for all transfers to complete\n", 1},
        FailureCase{"FunctionTimeOut", Kind::Function, 1, {}, true, {}, kWaitTimeout,
                    "Timed out waiting for all transfers to complete\n", 1},
        FailureCase{"UnsupportedTimeOut", Kind::Unsupported, 2, {}, true, {}, kFailed,
                    "Timed out waiting for all transfers to complete\n", 1},
        FailureCase{"FunctionRiuFailed", Kind::Function, 1, {}, false, static_cast<RETURN_CODE>(0x80004000u), kFailed,
                    "RIU scripted", 0},
        FailureCase{"AbortHSRiuFailed", Kind::AbortHS, 2, {}, false, static_cast<RETURN_CODE>(0x80004000u), kFailed,
                    "RIU scripted", 0}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(TaskManagementFailure, AFailedTmiuCompletionIsSaid) {
  FakePipes stack;
  // The tests above script nothing for the command pipe and the TMIU completes well, so a failing
  // TMIU needs an explicit status. The RIU is sound, which leaves the TMIU as the only cause of
  // the result.
  stack.answers[kCommandPipe].push_back({{}, static_cast<RETURN_CODE>(0x80004008u)});
  stack.answers[kRiuPipe].push_back({Riu(3, 0x00)});
  RecordingLog log;
  EXPECT_EQ(RunKind(Kind::Function, log, stack, 1), kFailed);
  EXPECT_EQ(log.StatusOf("TMIU scripted"), TEST_STATUS_ERROR);
}

// A TMIU that failed while the RIU never came: after the time-out its
// completion is still read and said, then both are cancelled.
TEST(TaskManagementFailure, ACompletionFailedBeforeATimeOutIsSaid) {
  FakePipes stack;
  stack.answers[kCommandPipe].push_back({{}, static_cast<RETURN_CODE>(0x80004008u)});
  stack.answers[kRiuPipe].push_back({{}, std::nullopt, true});
  RecordingLog log;
  // The failed TMIU outranks the time-out: the result is kFailed, where the same exchange with a
  // good TMIU returns kWaitTimeout in the FunctionTimeOut case.
  EXPECT_EQ(RunKind(Kind::Function, log, stack, 1), kFailed);
  EXPECT_TRUE(log.Has("Timed out waiting for all transfers to complete\n"));
  EXPECT_EQ(log.StatusOf("TMIU scripted"), TEST_STATUS_ERROR);
  EXPECT_EQ(stack.cancels, 1);
}

TEST(TaskManagementFailure, MissingPipesAndTheOperatorsAbort) {
  FakePipes stack;
  RecordingLog log;
  // A missing pipe of either kind has to be noticed before anything is posted, so that no transfer
  // is left waiting for a partner.
  EXPECT_EQ(TaskManagementFunctionExchange(log, stack.Services(), kCommandPipe, nullptr, true, 0, 1, 1), kFailed);
  EXPECT_EQ(UnsupportedFunctionExchange(log, stack.Services(), nullptr, kRiuPipe, false, 1), kFailed);
  EXPECT_TRUE(stack.posts.empty());
  // An abort seen after the unit was built: nothing is sent.
  PipeServices pipes = stack.Services();
  int refreshes = 0;
  // The first refresh lets the exchange begin and the second reports the abort, which places it
  // between building the unit and the first post.
  pipes.refresh = [&refreshes] { return ++refreshes == 2 ? kUserAbort : RETURN_CODE{0}; };
  EXPECT_EQ(AbortTaskSetExchangeSS(log, pipes, kCommandPipe, kRiuPipe, 1, 1), kUserAbort);
  EXPECT_TRUE(stack.posts.empty());
  // An abort before the exchange: returned at once.
  pipes.refresh = [] { return kUserAbort; };
  EXPECT_EQ(AbortTaskSetExchangeHS(log, pipes, kCommandPipe, kRiuPipe, 1, 1), kUserAbort);
  EXPECT_EQ(TaskManagementFunctionExchange(log, pipes, kCommandPipe, kRiuPipe, false, 0, 1, 1), kUserAbort);
  // The posts add up over the whole test, so this covers each exchange above that ran on this
  // stack.
  EXPECT_TRUE(stack.posts.empty());
}

// ---- the walks over one interface ----

// Every call of a walk, and the exchanges scripted to fail (by call number).
struct Walk {
  // Call numbers count from 0, over the whole walk and not per tag or function.
  std::set<size_t> failing;
  std::vector<std::vector<uint32_t>> calls;  // {function, tag, order} or {tag, order}
  // The call is recorded before the check, so size() - 1 is its own number and a failing call is
  // still listed. Success is 0x100 and not 0, which lets the tests tell a result handed on from an
  // exchange apart from the 0 of a walk that made no call.
  RETURN_CODE Next(std::vector<uint32_t> call) {
    calls.push_back(std::move(call));
    return failing.count(calls.size() - 1) != 0 ? kFailed : RETURN_CODE{0x100};
  }
};

TEST(TaskManagementWalks, AbortTaskSetTagRange) {
  // The last tag is the number of streams less 2, and never below 0: 16 gives 14, 3 gives 1, and
  // both 2 and 0 give 0. A last tag of 0 makes the walk below empty.
  EXPECT_EQ(AbortTaskSetLastTag(0, 16), 14) << "16 streams: tags 1 to 14";
  EXPECT_EQ(AbortTaskSetLastTag(0, 3), 1);
  EXPECT_EQ(AbortTaskSetLastTag(0, 2), 0) << "two streams: no exchange";
  EXPECT_EQ(AbortTaskSetLastTag(0, 0), 0);
  // The open's status counts too: 16 streams would allow 14 tags, but this negative status gives
  // none.
  EXPECT_EQ(AbortTaskSetLastTag(static_cast<RETURN_CODE>(0x88000000u), 16), 0) << "an open that warned";
}

TEST(TaskManagementWalks, EachTagInBothOrdersUntilAFailure) {
  Walk walk;
  EXPECT_EQ(EachTagBothOrders(1, 3, [&](uint16_t tag, uint32_t order) { return walk.Next({tag, order}); }), 0x100);
  // The order is the inner loop: a tag is finished in both orders before the next one starts.
  EXPECT_EQ(walk.calls, (std::vector<std::vector<uint32_t>>{{1, 1}, {1, 2}, {2, 1}, {2, 2}, {3, 1}, {3, 2}}));
  Walk failing;
  // Call 2 is tag 2 in order 1. Its failure ends the walk, so neither its second order nor the
  // tags 3 to 32 are tried.
  failing.failing = {2};
  EXPECT_LT(EachTagBothOrders(1, 32, [&](uint16_t tag, uint32_t order) { return failing.Next({tag, order}); }), 0);
  EXPECT_EQ(failing.calls.size(), 3u) << "a failed exchange ends the tags";
  Walk none;
  // Starting at 1 with a last tag of 0 is an empty range; it counts as a success, with result 0.
  EXPECT_EQ(EachTagBothOrders(1, 0, [&](uint16_t tag, uint32_t order) { return none.Next({tag, order}); }), 0);
  EXPECT_TRUE(none.calls.empty());
}

TEST(TaskManagementWalks, FunctionTagsWithSixteenStreamsAndAtHighSpeed) {
  Walk walk;
  (void)EachFunctionBothOrders(15, [&](size_t f, uint16_t tag, uint32_t order) {
    return walk.Next({static_cast<uint32_t>(f), tag, order});
  });
  // Nine functions in two orders make 18 exchanges.
  ASSERT_EQ(walk.calls.size(), 18u);
  std::vector<uint32_t> tags;
  for (size_t i = 0; i < walk.calls.size(); ++i) {
    tags.push_back(walk.calls[i][1]);
    // Two calls in a row share a function: call 5 is function 2 in order 2, and carries tag 6.
    EXPECT_EQ(walk.calls[i][0], i / 2);
    EXPECT_EQ(walk.calls[i][2], i % 2 + 1);
  }
  // The tag moves on with each exchange and not with each function. After 15, the highest tag
  // given to the walk, it starts again at 1, so the last three calls use 1, 2 and 3.
  EXPECT_EQ(tags, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 1, 2, 3}));
  // A highest tag of 0 stands for a device without streams: the walk still makes all its calls,
  // but the tag stays at 1.
  Walk high;
  (void)EachFunctionBothOrders(0, [&](size_t f, uint16_t tag, uint32_t order) {
    return high.Next({static_cast<uint32_t>(f), tag, order});
  });
  ASSERT_EQ(high.calls.size(), 18u);
  for (const auto& call : high.calls) EXPECT_EQ(call[1], 1u) << "every tag is 1";
}

TEST(TaskManagementWalks, AFailedFunctionSkipsItsSecondOrderOnly) {
  Walk walk;
  walk.failing = {4};  // CLEAR ACA, order 1
  // The result is negative although the exchanges after the failure succeed, so a failure is kept
  // until the end of the walk.
  EXPECT_LT(EachFunctionBothOrders(15, [&](size_t f, uint16_t tag, uint32_t order) {
              return walk.Next({static_cast<uint32_t>(f), tag, order});
            }),
            0);
  // One less than 18: only the second order of the failed function is left out.
  ASSERT_EQ(walk.calls.size(), 17u);
  // Calls 0 to 3 used the tags 1 to 4, so the failing call has tag 5. The skipped exchange takes
  // no tag, and the next function goes on with 6.
  EXPECT_EQ(walk.calls[4], (std::vector<uint32_t>{2, 5, 1}));
  EXPECT_EQ(walk.calls[5], (std::vector<uint32_t>{3, 6, 1})) << "CLEAR TASK SET next, on the next tag";
}

TEST(TaskManagementWalks, BothOrdersUnlessTheFirstFails) {
  Walk walk;
  // The 0x100 shows that the exchange's own result is handed on.
  EXPECT_EQ(BothOrders([&](uint32_t order) { return walk.Next({order}); }), 0x100);
  EXPECT_EQ(walk.calls, (std::vector<std::vector<uint32_t>>{{1}, {2}}));
  Walk failing;
  // With call 0 failing, order 2 is not tried and the failure is returned.
  failing.failing = {0};
  EXPECT_LT(BothOrders([&](uint32_t order) { return failing.Next({order}); }), 0);
  EXPECT_EQ(failing.calls.size(), 1u);
}

}  // namespace task_management_test
