// The commands-cleared exchanges on a scripted stack: the pieces of each
// order in their sequence with their pauses, the answers accepted (GOOD, or
// CHECK CONDITION 6/2F/02 with 18 bytes of sense) and each that fails, and
// how failures end the orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <scsitests/commands_cleared.h>
#include <scsitests/frame.h>
#include <scsitests/ius.h>

#include "fake_pipes.h"
#include "recording_log.h"

namespace commands_cleared_test {

using namespace uas;
using uastest::Answer;
using uastest::Bytes;
using uastest::FakePipes;
using uastest::RecordingLog;

// Only the addresses of these constants matter. They serve as three distinct pipe handles, which
// the fake stack uses as keys for its answers and Sequence() compares.
const int kCommand = 1;
const int kData = 2;
const int kStatus = 3;
const PipeRef kCommandPipe = &kCommand;
const PipeRef kDataPipe = &kData;
const PipeRef kStatusPipe = &kStatus;

// Builds a Sense IU of 16 header bytes followed by senseLength bytes of sense data. Tag and length
// are stored high byte first: tag 1 with 18 bytes of sense gives 34 bytes in all, with 0 and 1 at
// offsets 2 and 3, and 0 and 18 at offsets 14 and 15.
Bytes Siu(uint16_t tag, uint8_t status, uint8_t key = 0, uint8_t asc = 0, uint8_t ascq = 0, uint16_t senseLength = 0) {
  Bytes iu(16 + senseLength, 0);
  iu[0] = 0x03;
  iu[2] = static_cast<uint8_t>(tag >> 8);
  iu[3] = static_cast<uint8_t>(tag);
  iu[6] = status;
  iu[14] = static_cast<uint8_t>(senseLength >> 8);
  iu[15] = static_cast<uint8_t>(senseLength);
  // The qualifier sits at offset 29, sense byte 13, so at least 14 bytes of sense are needed to
  // hold it. A shorter IU gets no sense fields, which also keeps these writes inside the buffer.
  if (senseLength >= 14) {
    iu[16] = 0x70;
    iu[18] = key;
    iu[28] = asc;
    iu[29] = ascq;
  }
  return iu;
}
Bytes Cleared(uint16_t tag) { return Siu(tag, 0x02, 0x06, 0x2F, 0x02, 18); }
// The Read Ready IU is just its four-byte header, which is why the high speed sequences show it as
// S4.
Bytes Rriu(uint16_t tag) { return {0x06, 0, static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag)}; }

// Writes each post as a pipe letter and its length, in the order of posting, not of completion.
// Every entry ends in a space, so the expected strings do too. A pipe that is neither command nor
// data is written as S.
std::string Sequence(const FakePipes& stack) {
  std::string text;
  for (const uastest::Posted& p : stack.posts)
    text += (p.pipe == kCommandPipe ? "C" : p.pipe == kDataPipe ? "D" : "S") + std::to_string(p.length) + " ";
  return text;
}

RETURN_CODE RunSS(RecordingLog& log, FakePipes& stack) {
  return CommandsClearedSS(log, stack.Services(), kCommandPipe, kDataPipe, kStatusPipe);
}

// ---- SuperSpeed ----

TEST(CommandsClearedSs, SixOrdersOnStreamOneAllGood) {
  FakePipes stack;
  // One Sense IU for each order. Nothing is scripted for the command and data pipes, and the
  // orders still pass, so the fake completes those transfers by itself.
  for (int i = 0; i < 6; ++i) stack.answers[kStatusPipe].push_back({Siu(1, 0x00)});
  RecordingLog log;
  EXPECT_GE(RunSS(log, stack), 0) << testing::PrintToString(log.Texts());
  // The lengths are those of the buffers posted, not of the answers: S268 is the room offered for
  // a Sense IU, while the scripted one has 16 bytes.
  EXPECT_EQ(Sequence(stack),
            "C32 D224 S268 "   // 1) CIU -> Data-in -> SIU
            "S268 D224 C32 "   // 2) SIU -> Data-in -> CIU
            "S268 C32 D224 "   // 3) SIU -> CIU -> Data-in
            "C32 S268 D224 "   // 4) CIU -> SIU -> Data-in
            "D224 S268 C32 "   // 5) Data-in -> SIU -> CIU
            "D224 C32 S268 ");  // 6) Data-in -> CIU -> SIU
  // Twelve pauses for six orders. At two an order, the single 1 in seventh place is the first
  // pause of order 4, the same order that alone says "Receiving SIU".
  EXPECT_EQ(stack.sleeps, (std::vector<uint32_t>{100, 100, 100, 100, 100, 100, 1, 100, 100, 100, 100, 100}));
  const std::vector<std::string> info = log.TextsAt(TEST_STATUS_INFO);
  EXPECT_EQ(std::count(info.begin(), info.end(), "SIU Status is GOOD\n"), 6);
  EXPECT_EQ(std::count(info.begin(), info.end(), "Receiving SIU\n"), 1) << "only order 4 says it";
  EXPECT_EQ(std::count(info.begin(), info.end(), "Checking SIU.  Sense Data length = 0, read 0 bytes of data\n"), 6);
  EXPECT_TRUE(log.Has("6) Data-in -> CIU -> SIU\n"));
  // One INQUIRY with tag 1 for every order; its data buffer is filled with 11h.
  const Bytes& ciu = stack.posts[0].written;
  // Byte 0 is the IU's id, bytes 2 and 3 the tag, and the command block starts at byte 16. Its
  // allocation length in byte 20, 0xE0, is 224, the same as the length of the data transfer.
  EXPECT_EQ((Bytes{ciu[0], ciu[2], ciu[3], ciu[16], ciu[20]}), (Bytes{0x01, 0, 1, 0x12, 0xE0}));
  EXPECT_EQ(stack.posts[1].written, Bytes(224, 0x11));
  EXPECT_TRUE(log.rows.empty());
  EXPECT_EQ(stack.cancels, 0);
}

struct SsJudgeCase {
  const char* name;
  Bytes first;  // order 1's Sense IU (the rest GOOD)
  // The numbers of the log rows expected, in order. A case can fail with none: a wrong sense
  // length is reported as a text line only.
  std::vector<uint32_t> rows;
  bool passes;
  size_t orders;  // orders run
  std::vector<std::string> lines;
};

class CommandsClearedSsJudgeTest : public testing::TestWithParam<SsJudgeCase> {};

TEST_P(CommandsClearedSsJudgeTest, RowsAndWhereTheOrdersEnd) {
  const SsJudgeCase& c = GetParam();
  FakePipes stack;
  stack.answers[kStatusPipe].push_back({c.first});
  // Enough GOOD answers for orders 2 to 6 if order 1 passes. After a failure they stay unused,
  // which the number of posts shows.
  for (int i = 0; i < 5; ++i) stack.answers[kStatusPipe].push_back({Siu(1, 0x00)});
  RecordingLog log;
  const RETURN_CODE rc = RunSS(log, stack);
  EXPECT_EQ(log.rows, c.rows) << testing::PrintToString(log.Texts());
  EXPECT_EQ(rc >= 0, c.passes);
  // Every order that starts posts all three pieces before its answer is judged, so the count is 18
  // for a pass and 3 when order 1 fails.
  EXPECT_EQ(stack.posts.size(), 3 * c.orders);
  for (const std::string& line : c.lines) EXPECT_TRUE(log.Has(line)) << line << testing::PrintToString(log.Texts());
}

// Each case but the first departs from an accepted answer. TwentyBytes has the right key and codes
// but 20 bytes of sense where exactly 18 are accepted. OtherTagAndStatus shows that a wrong tag
// does not stop the status check: both rows appear, the tag's first.
INSTANTIATE_TEST_SUITE_P(
    Answers, CommandsClearedSsJudgeTest,
    testing::Values(
        SsJudgeCase{"Cleared", Cleared(1), {}, true, 6,
                    {"SIU Status is CHECK_CONDITION\n", "Checking SIU.  Sense Data length = 18, read 18 bytes of data\n"}},
        SsJudgeCase{"PowerOn", Siu(1, 0x02, 0x06, 0x29, 0x00, 18), {1249}, false, 1,
                    {"4.1: Additional sense code is not COMMANDS CLEARED BY DEVICE SERVER\n"}},
        SsJudgeCase{"OtherQualifier", Siu(1, 0x02, 0x06, 0x2F, 0x00, 18), {1249}, false, 1, {}},
        SsJudgeCase{"IllegalRequest", Siu(1, 0x02, 0x05, 0x2F, 0x02, 18), {1249}, false, 1,
                    {"4.1: Sense key is not set to UNIT ATTENTION\n"}},
        SsJudgeCase{"TwentyBytes", Siu(1, 0x02, 0x06, 0x2F, 0x02, 20), {}, false, 1,
                    {"Status Data must be 18 long\n"}},
        SsJudgeCase{"FieldSaysMore",
                    [] {
                      // Only the length field changes: it announces 30 bytes of sense while the IU
                      // still carries 18, so the field and the bytes received disagree.
                      Bytes iu = Cleared(1);
                      iu[15] = 30;
                      return iu;
                    }(),
                    {}, false, 1, {"Sense Data length incorrect\n"}},
        SsJudgeCase{"TaskSetFull", Siu(1, 0x28), {1249}, false, 1, {"4.1: Status is not CHECK CONDITION or GOOD\n"}},
        SsJudgeCase{"NotASenseIu",
                    [] {
                      // Only the id is wrong. The status is still read and reported as GOOD, so
                      // the judging goes on past the first failed check, but the order fails all
                      // the same.
                      Bytes iu = Siu(1, 0x00);
                      iu[0] = 0x04;
                      return iu;
                    }(),
                    {1236}, false, 1, {"6.3.5: IUID is not SENSE_IU_ID\n", "SIU Status is GOOD\n"}},
        SsJudgeCase{"OtherTag", Siu(2, 0x00), {1227}, false, 1, {"6.3.5: Tags of SIU and CIU do not match\n"}},
        SsJudgeCase{"OtherTagAndStatus", Siu(2, 0x28), {1227, 1249}, false, 1, {}}),
    [](const testing::TestParamInfo<SsJudgeCase>& info) { return std::string(info.param.name); });

struct SsFailureCase {
  const char* name;
  // Indexes of the posts whose start fails, counted from 0 over the run. Order 1 posts CIU, data
  // and SIU, so 0, 1 and 2 pick one of these each.
  std::set<size_t> failStarts;
  bool never;
  std::optional<RETURN_CODE> status;
  const char* errorLine;
  size_t posts;
  int cancels;
};

class CommandsClearedSsFailureTest : public testing::TestWithParam<SsFailureCase> {};

TEST_P(CommandsClearedSsFailureTest, EndsTheOrdersLeavingNothingPending) {
  const SsFailureCase& c = GetParam();
  FakePipes stack;
  stack.failStarts = c.failStarts;
  // Begins as a good Sense IU. With never set it does not arrive, and with a status set its
  // transfer completes with that code, so the failure comes from the transfer and not from the
  // contents.
  Answer first{Siu(1, 0x00)};
  first.never = c.never;
  first.status = c.status;
  stack.answers[kStatusPipe].push_back(first);
  RecordingLog log;
  EXPECT_EQ(RunSS(log, stack), kFailed);
  EXPECT_EQ(log.StatusOf(c.errorLine), TEST_STATUS_ERROR) << testing::PrintToString(log.Texts());
  EXPECT_EQ(stack.posts.size(), c.posts);
  EXPECT_EQ(stack.cancels, c.cancels);
  // Each cancel is followed by a wait without a limit. A cancelled transfer still owns its buffer
  // until it completes, so returning earlier could let it write into memory already given up.
  EXPECT_EQ(stack.unlimitedWaits, c.cancels);
  EXPECT_TRUE(log.rows.empty());
}

// A start that fails is still counted as a post. CommandStart has nothing pending and needs no
// cancel, whereas in DataStart and StatusStart the earlier pieces are outstanding. In FailedRead
// all three transfers have completed, one of them badly, so again nothing is cancelled.
INSTANTIATE_TEST_SUITE_P(
    Failures, CommandsClearedSsFailureTest,
    testing::Values(SsFailureCase{"CommandStart", {0}, false, {}, "CIU transfer failed\n", 1, 0},
                    SsFailureCase{"DataStart", {1}, false, {}, "Data transfer failed\n", 2, 1},
                    SsFailureCase{"StatusStart", {2}, false, {}, "SIU transfer failed\n", 3, 1},
                    SsFailureCase{"NeverAnswered", {}, true, {}, "Timed out waiting for all transfers to complete\n",
                                  3, 1},
                    SsFailureCase{"FailedRead", {}, false, static_cast<RETURN_CODE>(0x80004000u), "SIU scripted", 3,
                                  0}),
    [](const testing::TestParamInfo<SsFailureCase>& info) { return std::string(info.param.name); });

// A Command IU that failed while the Sense IU never came: after the
// time-out its completion is still read and said.
TEST(CommandsClearedSs, ACompletionFailedBeforeATimeOutIsSaid) {
  FakePipes stack;
  // An answer is given as bytes, completion status and the never flag. The command completes with
  // an error, and the Sense IU on the next line never completes.
  stack.answers[kCommandPipe].push_back({{}, static_cast<RETURN_CODE>(0x80004008u)});
  stack.answers[kStatusPipe].push_back({{}, std::nullopt, true});
  RecordingLog log;
  EXPECT_EQ(RunSS(log, stack), kFailed);
  EXPECT_TRUE(log.Has("Timed out waiting for all transfers to complete\n"));
  EXPECT_EQ(log.StatusOf("CIU scripted"), TEST_STATUS_ERROR) << testing::PrintToString(log.Texts());
  EXPECT_EQ(stack.cancels, 1);
}

TEST(CommandsClearedSs, TheOperatorsAbortBetweenOrders) {
  FakePipes stack;
  for (int i = 0; i < 6; ++i) stack.answers[kStatusPipe].push_back({Siu(1, 0x00)});
  PipeServices pipes = stack.Services();
  int refreshes = 0;
  // The first two calls return 0 and the third the abort. As only three pieces are posted, that
  // third call comes before the first post of order 2.
  pipes.refresh = [&refreshes] { return ++refreshes == 3 ? kUserAbort : RETURN_CODE{0}; };
  RecordingLog log;
  // Only the abort bit is compared, so the returned code may carry other bits as well.
  EXPECT_EQ(CommandsClearedSS(log, pipes, kCommandPipe, kDataPipe, kStatusPipe) & kUserAbort, kUserAbort);
  EXPECT_EQ(stack.posts.size(), 3u) << "order 1 only";
}

TEST(CommandsClearedSs, AMissingStreamSendsNothing) {
  FakePipes stack;
  RecordingLog log;
  EXPECT_TRUE(Failed(CommandsClearedSS(log, stack.Services(), kCommandPipe, nullptr, kStatusPipe)));
  EXPECT_TRUE(Failed(CommandsClearedSS(log, stack.Services(), kCommandPipe, kDataPipe, nullptr)));
  // The Sense IU is the last piece of order 1, yet a missing status pipe stops the run before the
  // Command IU is sent: the pipes are checked ahead of any transfer.
  EXPECT_TRUE(stack.posts.empty());
}

// ---- high speed ----

struct HsOrderCase {
  // Counted from 0, while the tag and the number in the log title count from 1: order 0 uses tag 1
  // and is titled "1)".
  uint32_t order;
  std::string sequence;
  std::vector<uint32_t> sleeps;
  std::vector<std::string> lines;  // info lines in order
};

class CommandsClearedHsOrderTest : public testing::TestWithParam<HsOrderCase> {};

TEST_P(CommandsClearedHsOrderTest, PiecesInTheOrdersSequence) {
  const HsOrderCase& c = GetParam();
  const auto tag = static_cast<uint16_t>(c.order + 1);
  FakePipes stack;
  // Both IUs arrive on the status pipe and are handed out in list order, so the Read Ready IU has
  // to come first whatever the order under test.
  stack.answers[kStatusPipe] = {{Rriu(tag)}, {Siu(tag, 0x00)}};
  RecordingLog log;
  EXPECT_GE(CommandsClearedHS(log, stack.Services(), kCommandPipe, kDataPipe, kStatusPipe, c.order), 0)
      << testing::PrintToString(log.Texts());
  EXPECT_EQ(Sequence(stack), c.sequence);
  EXPECT_EQ(stack.sleeps, c.sleeps);
  // An order waits twice: once for the Command IU and the Read Ready IU, and again for the data
  // and the Sense IU, which are posted only after the first pair has completed.
  EXPECT_EQ(stack.waits.size(), 2u);
  const std::vector<std::string> info = log.TextsAt(TEST_STATUS_INFO);
  auto at = info.begin();
  for (const std::string& line : c.lines) {
    // Each search starts from the previous hit, so the lines must appear in this order, with
    // others allowed between them. Once a line is missing, at stays at the end and the lines after
    // it fail too.
    at = std::find(at, info.end(), line);
    EXPECT_NE(at, info.end()) << "missing or out of order: " << line << testing::PrintToString(info);
  }
  // The Command IU is post 0 when the sequence starts with C; otherwise the Read Ready read goes
  // first and the command is post 1. Byte 3 is the low byte of the tag, enough for tags 1 to 4.
  EXPECT_EQ(stack.posts[c.sequence.starts_with("C") ? 0 : 1].written[3], tag);
  EXPECT_TRUE(log.rows.empty());
}

// The four orders swap the pieces only within each pair: CIU with RRIU, then data with SIU. Order
// 3 is the one with a third pause.
INSTANTIATE_TEST_SUITE_P(
    Orders, CommandsClearedHsOrderTest,
    testing::Values(
        HsOrderCase{0, "C32 S4 D224 S268 ", {1, 500},
                    {"Sending CIU\n", "Receiving RRIU\n", "Waiting for transfer completions\n", "Receiving data\n",
                     "Receiving SIU\n", "Waiting for transfer completions\n", "4.1: Status is GOOD\n"}},
        HsOrderCase{1, "S4 C32 D224 S268 ", {1, 500}, {"Receiving RRIU\n", "Sending CIU\n", "Receiving data\n"}},
        HsOrderCase{2, "C32 S4 S268 D224 ", {1, 500}, {"Sending CIU\n", "Receiving RRIU\n", "Receiving SIU\n"}},
        HsOrderCase{3, "S4 C32 S268 D224 ", {1, 500, 1}, {"Receiving RRIU\n", "Sending CIU\n", "Receiving SIU\n"}}),
    [](const testing::TestParamInfo<HsOrderCase>& info) { return "Order" + std::to_string(info.param.order); });

struct HsJudgeCase {
  const char* name;
  Bytes siu;
  // One number for each failed check, so the same number can appear several times for a single
  // answer.
  std::vector<uint32_t> rows;
  bool passes;
  std::vector<std::string> lines;
};

class CommandsClearedHsJudgeTest : public testing::TestWithParam<HsJudgeCase> {};

TEST_P(CommandsClearedHsJudgeTest, EveryCheckRuns) {
  const HsJudgeCase& c = GetParam();
  FakePipes stack;
  stack.answers[kStatusPipe] = {{Rriu(1)}, {c.siu}};
  RecordingLog log;
  // Order 0 is used throughout, so the sound answers carry tag 1.
  const RETURN_CODE rc = CommandsClearedHS(log, stack.Services(), kCommandPipe, kDataPipe, kStatusPipe, 0);
  EXPECT_EQ(log.rows, c.rows) << testing::PrintToString(log.Texts());
  EXPECT_EQ(rc >= 0, c.passes);
  for (const std::string& line : c.lines) EXPECT_TRUE(log.Has(line)) << line << testing::PrintToString(log.Texts());
}

// High speed keeps checking where SuperSpeed stops: status 0x28 gives three rows here and one
// there. IllegalRequest has both a wrong key and a wrong code, hence two rows. The id and tag
// checks also report other row numbers than at SuperSpeed, 1211 and 1228 in place of 1236 and
// 1227.
INSTANTIATE_TEST_SUITE_P(
    Answers, CommandsClearedHsJudgeTest,
    testing::Values(HsJudgeCase{"Cleared", Cleared(1), {}, true, {"4.1: Status is CHECK CONDITION\n"}},
                    HsJudgeCase{"PowerOn", Siu(1, 0x02, 0x06, 0x29, 0x00, 18), {1249}, false,
                                {"4.1: Additional sense code is incorrect (\n"}},
                    HsJudgeCase{"IllegalRequest", Siu(1, 0x02, 0x05, 0x20, 0x00, 18), {1249, 1249}, false,
                                {"4.1: Sense key is not set to UNIT ATTENTION\n"}},
                    // No sense data: its absent key and code fail as well.
                    HsJudgeCase{"TaskSetFull", Siu(1, 0x28), {1249, 1249, 1249}, false,
                                {"4.1: Status is not CHECK CONDITION\n"}},
                    HsJudgeCase{"NotASenseIu", Bytes{0x04, 0, 0, 1, 0, 0, 0, 0}, {1211}, false,
                                {"6.3.5: IUID is not Sense IU ID\n"}},
                    HsJudgeCase{"OtherTag", Siu(2, 0x00), {1228}, false, {"6.3.5: Tags of SIU and CIU do not match\n"}}),
    [](const testing::TestParamInfo<HsJudgeCase>& info) { return std::string(info.param.name); });

// A Read Ready IU with another tag ends the order before its data and status: nothing is left pending.
TEST(CommandsClearedHs, ReadReadyWithAnotherTag) {
  FakePipes stack;
  // The command carries tag 1 and the Read Ready IU tag 7. The good Sense IU behind it is never
  // asked for.
  stack.answers[kStatusPipe] = {{Rriu(7)}, {Siu(1, 0x00)}};
  RecordingLog log;
  EXPECT_EQ(CommandsClearedHS(log, stack.Services(), kCommandPipe, kDataPipe, kStatusPipe, 0), kFailed);
  EXPECT_EQ(log.rows, std::vector<uint32_t>{1228});
  EXPECT_EQ(Sequence(stack), "C32 S4 ");
  // The mismatch is found only after the command and the Read Ready IU have both completed, so
  // there is nothing to cancel.
  EXPECT_EQ(stack.cancels, 0);
}

TEST(CommandsClearedHs, FailuresOfEachStage) {
  struct Case {
    // Indexes into the posts of order 0, which are CIU, RRIU, data and SIU, counted from 0.
    std::set<size_t> failStarts;
    bool rriuNever;
    std::optional<RETURN_CODE> siuStatus;
    const char* errorLine;
    int cancels;
  };
  // The cancels follow from what is pending. A failed RRIU start leaves the command outstanding
  // and a failed SIU start leaves the data, so each needs one. When the data start fails, the
  // first pair has already completed, and a Sense IU that completes with an error leaves nothing
  // outstanding either.
  const Case cases[] = {
      {{1}, false, {}, "RRIU transfer failed\n", 1},
      {{2}, false, {}, "Data transfer failed\n", 0},
      {{3}, false, {}, "SIU transfer failed\n", 1},
      {{}, true, {}, "Timed out waiting for all transfers to complete\n", 1},
      {{}, false, static_cast<RETURN_CODE>(0x80004000u), "SIU scripted", 0},
  };
  for (const Case& c : cases) {
    // A new stack and log for each case, because post indexes, cancels and rows would otherwise
    // carry over from the one before.
    FakePipes stack;
    stack.failStarts = c.failStarts;
    Answer rriu{Rriu(1)};
    rriu.never = c.rriuNever;
    Answer siu{Siu(1, 0x00)};
    siu.status = c.siuStatus;
    stack.answers[kStatusPipe] = {rriu, siu};
    RecordingLog log;
    EXPECT_EQ(CommandsClearedHS(log, stack.Services(), kCommandPipe, kDataPipe, kStatusPipe, 0), kFailed)
        << c.errorLine;
    EXPECT_EQ(log.StatusOf(c.errorLine), TEST_STATUS_ERROR) << testing::PrintToString(log.Texts());
    EXPECT_EQ(stack.cancels, c.cancels) << c.errorLine;
    EXPECT_TRUE(log.rows.empty());
  }
}

TEST(CommandsClearedHs, AFailedOrderSkipsTheRest) {
  FakePipes stack;
  // Order 2 gets a unit attention with code 29/00 in place of 2F/02, which fails it.
  stack.answers[kStatusPipe] = {{Rriu(1)}, {Siu(1, 0x00)}, {Rriu(2)}, {Siu(2, 0x02, 0x06, 0x29, 0x00, 18)}};
  RecordingLog log;
  EXPECT_EQ(CommandsClearedOrdersHS(log, stack.Services(), kCommandPipe, kDataPipe, kStatusPipe), kFailed);
  EXPECT_TRUE(log.Has("\n2) RRIU -> CIU -> Data -> SIU\n"));
  EXPECT_FALSE(log.Has("\n3) CIU -> RRIU -> SIU -> Data\n"));
  // Two orders of four pieces: order 2 is sent in full before its Sense IU is judged, and order 3
  // posts nothing.
  EXPECT_EQ(stack.posts.size(), 8u);
}

TEST(CommandsClearedHs, FourOrdersOnASoundDevice) {
  FakePipes stack;
  // The tag rises with each order, so the answers are queued in pairs of matching tags. One IU too
  // many or too few would shift all later answers to the wrong read.
  for (uint16_t tag = 1; tag <= 4; ++tag) {
    stack.answers[kStatusPipe].push_back({Rriu(tag)});
    stack.answers[kStatusPipe].push_back({Siu(tag, 0x00)});
  }
  RecordingLog log;
  EXPECT_GE(CommandsClearedOrdersHS(log, stack.Services(), kCommandPipe, kDataPipe, kStatusPipe), 0)
      << testing::PrintToString(log.Texts());
  // The title of the last order shows that the run got through all four and did not just end early
  // without an error.
  EXPECT_TRUE(log.Has("\n4) RRIU -> CIU -> SIU -> Data\n"));
}

TEST(CommandsClearedHs, NoOrderFiveAndNoMissingPipe) {
  FakePipes stack;
  RecordingLog log;
  // Orders are numbered 0 to 3, so 4 would be a fifth. It is refused before any transfer, as is
  // the missing command pipe in the second call; the one check for no posts covers both.
  EXPECT_EQ(CommandsClearedHS(log, stack.Services(), kCommandPipe, kDataPipe, kStatusPipe, 4), kFailed);
  EXPECT_EQ(log.StatusOf("Invalid switch-case value\n"), TEST_STATUS_ERROR);
  EXPECT_TRUE(Failed(CommandsClearedHS(log, stack.Services(), nullptr, kDataPipe, kStatusPipe, 0)));
  EXPECT_TRUE(stack.posts.empty());
}

}  // namespace commands_cleared_test
