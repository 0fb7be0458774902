// The overlapped-tag orderings on a scripted stack: what each ordering
// starts in which order with which pauses, how the answer is judged (with
// the extra status read of an ordering the device did not refuse), the
// tags of the SuperSpeed walk, and how failures end an ordering.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <scsitests/ius.h>
#include <scsitests/frame.h>
#include <scsitests/overlap.h>

#include "fake_pipes.h"
#include "recording_log.h"

namespace overlap_test {

using namespace uas;
using uastest::Answer;
using uastest::Bytes;
using uastest::FakePipes;
using uastest::RecordingLog;

// Only the addresses of these two objects matter: they serve as pipe handles, and their values are
// never read. Static objects keep the handles distinct and valid for the whole run.
const int kCommand = 1;
const int kStatus = 2;
const PipeRef kCommandPipe = &kCommand;
const PipeRef kStatusPipe = &kStatus;

// Eight bytes with the tag in 2 and 3 and the response code in 7. The orderings mostly read with a
// larger buffer, so the answer is often shorter than the read.
Bytes Riu(uint16_t tag, uint8_t code) {
  return {0x04, 0, static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag), 0, 0, 0, code};
}
// The shortest unit, four bytes: id 7, a zero byte and the tag.
Bytes Wriu(uint16_t tag) { return {0x07, 0, static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag)}; }
// A Sense IU of `status` with 18 bytes of fixed sense data (key, code), 34 bytes in all.
Bytes Siu(uint16_t tag, uint8_t status, uint8_t key, uint8_t code, uint16_t lengthField = 18) {
  // The 34 bytes are a 16-byte header followed by 18 bytes of sense data.
  Bytes iu(34, 0);
  iu[0] = 0x03;
  iu[2] = static_cast<uint8_t>(tag >> 8);
  iu[3] = static_cast<uint8_t>(tag);
  iu[6] = status;
  // The length field is a separate argument so that a test can announce 20 bytes while 18 are
  // sent.
  iu[14] = static_cast<uint8_t>(lengthField >> 8);
  iu[15] = static_cast<uint8_t>(lengthField);
  // Sense data begins at byte 16, so its byte 2 (the key) is iu[18] and its byte 12 (the
  // additional sense code) is iu[28]. The additional length 10 in iu[23] counts the bytes after
  // the first eight, 8 + 10 = 18.
  iu[16] = 0x70;
  iu[18] = key;
  iu[23] = 10;
  iu[28] = code;
  return iu;
}

// What a post went to, by letter: C the command pipe, S the status pipe or stream.
std::string Sequence(const FakePipes& stack) {
  // The length tells the units apart: 32 is a Command IU, 16 a Task Management IU or the read for
  // a Response IU, 4 a Write Ready read, and 268 a full status read. Each entry ends with a space,
  // so the expected strings do too.
  std::string text;
  for (const uastest::Posted& p : stack.posts)
    text += (p.pipe == kCommandPipe ? "C" : "S") + std::to_string(p.length) + " ";
  return text;
}

size_t Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// ---- SuperSpeed orderings ----

struct SsOrderingCase {
  uint32_t ordering;
  std::string sequence;           // the posts in start order
  // Other lines may stand between these; only their relative order is checked.
  std::vector<std::string> lines;  // info lines from the tag line to the wait, in order
};

class OverlapSsOrderingTest : public testing::TestWithParam<SsOrderingCase> {};

TEST_P(OverlapSsOrderingTest, StartsInTheOrderingsSequenceAndPassesTheRefusal) {
  const SsOrderingCase& c = GetParam();
  FakePipes stack;
  // Code 0x0A is the refusal a correct device gives to an overlapped tag. Its tag has to equal the
  // 3 passed to the ordering, or the run would fail on the tag instead.
  stack.answers[kStatusPipe].push_back({Riu(3, 0x0A)});
  RecordingLog log;
  // Results are judged by sign: a negative RETURN_CODE is a failure, and anything else passes.
  EXPECT_GE(RunOverlapOrderingSS(log, stack.Services(), kCommandPipe, kStatusPipe, c.ordering, 3), 0)
      << testing::PrintToString(log.Texts());
  EXPECT_EQ(Sequence(stack), c.sequence);
  // Three starts take two pauses. They give the device time to take up one unit before the next
  // follows.
  EXPECT_EQ(stack.sleeps, (std::vector<uint32_t>{1, 1}));
  ASSERT_EQ(stack.waits.size(), 1u);
  // All three transfers go into a single wait, so the ordering does not depend on which of them
  // completes first.
  EXPECT_EQ(stack.waits[0].size(), 3u);
  EXPECT_EQ(stack.cancels, 0);
  EXPECT_TRUE(log.rows.empty());
  const std::vector<std::string> info = log.TextsAt(TEST_STATUS_INFO);
  // Each search begins where the previous line was found, so a line logged too early is missed and
  // reported. Once the end is reached, every later line is reported as well.
  auto at = info.begin();
  for (const std::string& line : c.lines) {
    at = std::find(at, info.end(), line);
    EXPECT_NE(at, info.end()) << "missing or out of order: " << line << testing::PrintToString(info);
  }
  // A refusal settles both units, so there is no further status to collect.
  EXPECT_EQ(Count(info, "Reading extra SIU/RIU to complete the last CIU or TMIU\n"), 0u);
}

// Orderings 6 and 7 send two commands and read 268 bytes, because the answer may be a Sense IU
// with its sense data. Orderings 1 to 5 read 16 bytes and ordering 8 only 8, enough for a Response
// IU.
INSTANTIATE_TEST_SUITE_P(
    Orderings, OverlapSsOrderingTest,
    testing::Values(
        SsOrderingCase{1, "C32 C16 S16 ", {"\ntag = 3\n", "1) CIU -> TMIU -> RIU\n", "Waiting for transfer completions\n",
                                           "RIU bytes transferred = 8\n", "Response Code = 0xa OVERLAPPED TAG ATTEMPTED\n"}},
        SsOrderingCase{2, "S16 C32 C16 ",
                       {"\ntag = 3\n", "\n2) RIU -> CIU -> TMIU\n", "Sending CIU\n", "Sending TMIU\n",
                        "Waiting for transfer completions\n"}},
        SsOrderingCase{3, "C32 S16 C16 ",
                       {"\ntag = 3\n", "3) CIU -> RIU -> TMIU\n", "Sending TMIU\n", "Waiting for transfer completions\n"}},
        SsOrderingCase{4, "C16 C16 S16 ",
                       {"\ntag = 3\n", "4) TMIU -> TMIU -> RIU\n", "Sending 1st TMIU\n", "Sending 2nd TMIU\n",
                        "Receiving RIU\n", "Waiting for transfer completions\n"}},
        SsOrderingCase{5, "S16 C16 C16 ",
                       {"\ntag = 3\n", "5) RIU -> TMIU -> TMIU\n", "Receiving RIU\n", "Sending 1st TMIU\n",
                        "Sending 2nd TMIU\n"}},
        SsOrderingCase{6, "C32 S268 C32 ",
                       {"\nCIU 1 tag = 3  CIU 2 tag = 3\n", "6) CIU -> RIU -> CIU\n", "Sending 1st CIU\n",
                        "Receiving RIU\n", "Sending 2nd CIU\n", "Response Code = 0xa OVERLAPPED TAG ATTEMPTED\n"}},
        SsOrderingCase{7, "S268 C32 C32 ",
                       {"\nCIU 1 tag = 3  CIU 2 tag = 3\n", "7) RIU -> CIU -> CIU\n", "Receiving RIU\n",
                        "Sending 1st CIU\n", "Sending 2nd CIU\n"}},
        SsOrderingCase{8, "C16 C32 S8 ",
                       {"\ntag = 3  \n", "8) TMIU -> CIU -> RIU\n", "Sending TMIU\n", "Sending NonData Transfer CIU\n",
                        "Receiving RIUs\n", "Waiting for transfer completions\n"}}),
    [](const testing::TestParamInfo<SsOrderingCase>& info) { return "Ordering" + std::to_string(info.param.ordering); });

// The units: a WRITE(10) of one block at LBA 1, ABORT TASK SET, TEST UNIT READY, all with the tag.
TEST(OverlapSsUnits, EveryUnitCarriesTheTag) {
  FakePipes stack;
  // Tag 0x0102 has two different bytes, so a swapped or truncated tag in any of the units would
  // show.
  stack.answers[kStatusPipe].push_back({Riu(0x0102, 0x0A)});
  RecordingLog log;
  (void)RunOverlapOrderingSS(log, stack.Services(), kCommandPipe, kStatusPipe, 1, 0x0102);
  ASSERT_EQ(stack.posts.size(), 3u);
  const Bytes& ciu = stack.posts[0].written;
  // CDB bytes start at 16: 16 is the opcode, 21 the low byte of the LBA (16 + 5) and 24 the low
  // byte of the block count (16 + 8).
  EXPECT_EQ((Bytes{ciu[0], ciu[2], ciu[3], ciu[16], ciu[21], ciu[24]}), (Bytes{0x01, 0x01, 0x02, 0x2A, 0x01, 0x01}));
  EXPECT_EQ(stack.posts[1].written, (Bytes{0x05, 0, 1, 2, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  FakePipes other;
  other.answers[kStatusPipe].push_back({Riu(0x0102, 0x0A)});
  (void)RunOverlapOrderingSS(log, other.Services(), kCommandPipe, kStatusPipe, 8, 0x0102);
  ASSERT_EQ(other.posts.size(), 3u);
  // In ordering 8 the Task Management IU goes first, which makes the command the second post.
  EXPECT_EQ(other.posts[1].written[16], 0x00) << "TEST UNIT READY";
  EXPECT_EQ(other.posts[1].written[3], 0x02);
}

struct SsJudgeCase {
  const char* name;
  uint32_t ordering;
  Bytes answer;
  std::vector<uint32_t> rows;
  // Whether the ordering as a whole passes. This cannot be read off `rows`, since some failures
  // name no row.
  bool passes;
  // Whether one more status read follows, to collect an answer still due for one of the two units.
  bool extraRead;
  // These are looked up one by one, so their order and any other lines don't matter.
  std::vector<std::string> lines;  // lines the run holds (any status)
};

class OverlapSsJudgeTest : public testing::TestWithParam<SsJudgeCase> {};

TEST_P(OverlapSsJudgeTest, RowsLinesAndTheExtraRead) {
  const SsJudgeCase& c = GetParam();
  FakePipes stack;
  stack.answers[kStatusPipe].push_back({c.answer});
  // The second answer stays unused unless the extra read is made. It reports COMPLETE, so the
  // extra read itself adds no failure.
  stack.answers[kStatusPipe].push_back({Riu(3, 0x00)});  // what an extra read finds
  RecordingLog log;
  const RETURN_CODE rc = RunOverlapOrderingSS(log, stack.Services(), kCommandPipe, kStatusPipe, c.ordering, 3);
  EXPECT_EQ(log.rows, c.rows) << testing::PrintToString(log.Texts());
  // The extra read's own result is or-ed in.
  EXPECT_EQ(rc >= 0, c.passes) << std::hex << rc;
  // An ordering makes three posts of its own; a fourth can only be the extra read, and the next
  // line makes sure that it went to the status stream.
  EXPECT_EQ(stack.posts.size(), c.extraRead ? 4u : 3u) << Sequence(stack);
  if (c.extraRead) { EXPECT_EQ(stack.posts[3].pipe, kStatusPipe); }
  for (const std::string& line : c.lines) EXPECT_TRUE(log.Has(line)) << line << testing::PrintToString(log.Texts());
}

// A read posted ahead of both units may be filled by the first unit's own answer, so orderings 2,
// 5 and 7 accept COMPLETE, and 7 also GOOD. In 1, 3, 4 and 6 the same answer names 1248. A wrong
// tag names 1227, a unit of the wrong kind 1236, a wrong sense key 1251; a wrong additional code
// or length fails without a row. The 34-byte Sense IU is cut to 16 in ordering 1, where its zero
// byte 7 then also counts as a wrong response code.
INSTANTIATE_TEST_SUITE_P(
    Answers, OverlapSsJudgeTest,
    testing::Values(
        SsJudgeCase{"CiuTmiuComplete", 1, Riu(3, 0x00), {1248}, false, false,
                    {"4.2 Response Code is not OVERLAPPED COMMANDS ATTEMPTED\n", "Response Code = 0x0 COMPLETE\n"}},
        SsJudgeCase{"ReadFirstComplete", 2, Riu(3, 0x00), {}, true, false, {}},
        SsJudgeCase{"ReadFirstFailed", 2, Riu(3, 0x05), {1248}, false, false,
                    {"Response code must be either OVERLAPPED COMMANDS ATTEMPTED or COMPLETE"}},
        SsJudgeCase{"ThirdComplete", 3, Riu(3, 0x00), {1248}, false, false, {}},
        SsJudgeCase{"CiuTmiuSense", 1, Siu(3, 0x02, 0x0B, 0x4E), {1236, 1248}, false, false,
                    {"6.3.2: RIU is not received\n", "RIU bytes transferred = 16\n"}},
        SsJudgeCase{"CiuTmiuOtherTag", 1, Riu(4, 0x0A), {1227}, false, false,
                    {"6.3.2: Tags of RIU and TMIU do not match\n"}},
        SsJudgeCase{"TwoTmiusRefused", 4, Riu(3, 0x0A), {}, true, false, {}},
        SsJudgeCase{"TwoTmiusComplete", 4, Riu(3, 0x00), {1248}, false, true,
                    {"Reading extra SIU/RIU to complete the last CIU or TMIU\n"}},
        SsJudgeCase{"ReadFirstTmiusComplete", 5, Riu(3, 0x00), {}, true, true, {}},
        SsJudgeCase{"ReadFirstTmiusOtherTag", 5, Riu(0x0103, 0x0A), {1227}, false, false, {}},
        SsJudgeCase{"TwoCiusSense", 6, Siu(3, 0x02, 0x0B, 0x4E), {}, true, false,
                    {"Checking SIU.  Sense Data length = 18, read 18 bytes of data, 18 required\n", "Sense Key = 11 \n",
                     "4.2: Sense key is set to ABORTED COMMAND\n",
                     "4.2: Additional sense code is OVERLAPPED COMMANDS ATTEMPTED\n"}},
        SsJudgeCase{"TwoCiusIllegalRequest", 6, Siu(3, 0x02, 0x05, 0x4E), {1251}, false, false, {}},
        SsJudgeCase{"TwoCiusOtherCode", 6, Siu(3, 0x02, 0x0B, 0x24), {}, false, false,
                    {"Additional Sense Code is not OVERLAPPED COMMANDS ATTEMPTED\n"}},
        SsJudgeCase{"TwoCiusLengthField20", 6, Siu(3, 0x02, 0x0B, 0x4E, 20), {}, false, false,
                    {"Sense Data length incorrect\n"}},
        SsJudgeCase{"TwoCiusGood", 6, Siu(3, 0x00, 0, 0), {1248}, false, false,
                    {"4.2 SIU code is not STATUS CHECK CONDITION\n"}},
        SsJudgeCase{"ReadFirstCiusGood", 7, Siu(3, 0x00, 0, 0), {}, true, false, {}},
        SsJudgeCase{"TwoCiusSenseOtherTag", 6, Siu(4, 0x02, 0x0B, 0x4E), {1227}, false, false,
                    {"6.3.2: Tags of RIU and CIU do not match\n"}},
        SsJudgeCase{"TwoCiusNeither", 6, Wriu(3), {1236}, false, false, {"6.3.2: RIU or SIU is not received\n"}},
        SsJudgeCase{"TwoCiusComplete", 6, Riu(3, 0x00), {1248}, false, false,
                    {"4.2 Response Code is not OVERLAPPED COMMANDS ATTEMPTED\n"}},
        SsJudgeCase{"ReadFirstCiusComplete", 7, Riu(3, 0x00), {}, true, false, {}},
        SsJudgeCase{"ReadFirstCiusFailed", 7, Riu(3, 0x05), {1248}, false, false, {}},
        SsJudgeCase{"TwoCiusRiuOtherTag", 7, Riu(5, 0x0A), {1227}, false, false, {}},
        SsJudgeCase{"TmiuThenCiuRefused", 8, Riu(3, 0x0A), {}, true, false, {}},
        // Eight bytes of a Sense IU: no Response IU, and its byte 7 is no refusal.
        SsJudgeCase{"TmiuThenCiuSense", 8, Siu(3, 0x02, 0x0B, 0x4E), {1236, 1248}, false, true,
                    {"6.3.2: RIU is not received\n", "4.2 Response Code is not OVERLAPPED COMMANDS ATTEMPTED\n",
                     "Response Code = 0x0\n"}},
        SsJudgeCase{"TmiuThenCiuOtherTag", 8, Riu(2, 0x0A), {1227}, false, false, {}}),
    [](const testing::TestParamInfo<SsJudgeCase>& info) { return std::string(info.param.name); });

TEST(OverlapSenseData, LengthFromTheFieldAndTheBytesThatArrived) {
  // The check wants the whole status buffer plus the count of bytes that arrived, so the 34-byte
  // unit is copied into a zeroed full-size array.
  std::array<uint8_t, UAS_STATUS_BUFFER_SIZE> iu{};
  const Bytes siu = Siu(1, 0x02, 0x0B, 0x4E);
  std::copy(siu.begin(), siu.end(), iu.begin());
  RecordingLog log;
  // 34 bytes less the 16-byte header leave 18, which equals the length field.
  EXPECT_EQ(CheckOverlapSenseData(log, iu, 34), 0);
  RecordingLog longer;
  // Here only 30 bytes arrived, leaving 14 of the 18 announced. The rest is present in the buffer,
  // but the count decides, so stale bytes are not judged as sense data.
  EXPECT_EQ(CheckOverlapSenseData(longer, iu, 30), kFailed);
  EXPECT_TRUE(longer.Has("Checking SIU.  Sense Data length = 18, read 14 bytes of data, 18 required\n"));
  EXPECT_EQ(longer.StatusOf("Sense Data length incorrect\n"), TEST_STATUS_ERROR);
  RecordingLog shortOne;
  EXPECT_EQ(CheckOverlapSenseData(shortOne, std::span<const uint8_t>(iu.data(), 34), 34), kFailed)
      << "a buffer shorter than a status read is refused";
}

// ---- SuperSpeed failures ----

TEST(OverlapSsFailures, MissingStreamFailsBeforeAnythingIsSent) {
  // One ordering of each wording is enough: 1 reports a missing "stream", 6, which sends two
  // commands, missing "streams".
  for (uint32_t ordering : {1u, 6u}) {
    FakePipes stack;
    RecordingLog log;
    EXPECT_EQ(RunOverlapOrderingSS(log, stack.Services(), kCommandPipe, nullptr, ordering, 1), kFailed);
    EXPECT_TRUE(stack.posts.empty());
    EXPECT_EQ(log.StatusOf(ordering == 6 ? "Command endpoint or status streams did not initialize correctly\n"
                                         : "Command endpoint or status stream did not initialize correctly\n"),
              TEST_STATUS_ERROR);
  }
}

TEST(OverlapSsFailures, AnOperatorAbortSendsNothing) {
  FakePipes stack;
  PipeServices pipes = stack.Services();
  // The refresh hook is where an operator's abort comes in. Its code must come back unchanged, not
  // turned into kFailed, so that a caller can tell an abort from a device failure.
  pipes.refresh = [] { return kUserAbort; };
  RecordingLog log;
  EXPECT_EQ(RunOverlapOrderingSS(log, pipes, kCommandPipe, kStatusPipe, 3, 1), kUserAbort);
  EXPECT_TRUE(stack.posts.empty());
}

struct SsFailureCase {
  const char* name;
  uint32_t ordering;
  // Positions, counted from 0, of the starts that are made to fail.
  std::set<size_t> failStarts;
  bool never;
  // When set, the status read completes with this error instead of succeeding.
  std::optional<RETURN_CODE> answerStatus;
  const char* errorLine;
  // A failed start is counted as a post as well: a failure at position 0 gives 1.
  size_t posts;
  int cancels;
};

class OverlapSsFailureTest : public testing::TestWithParam<SsFailureCase> {};

TEST_P(OverlapSsFailureTest, FailsWithItsLineAndLeavesNothingOutstanding) {
  const SsFailureCase& c = GetParam();
  FakePipes stack;
  stack.failStarts = c.failStarts;
  Answer answer{Riu(1, 0x0A)};
  answer.never = c.never;
  answer.status = c.answerStatus;
  stack.answers[kStatusPipe].push_back(answer);
  RecordingLog log;
  EXPECT_EQ(RunOverlapOrderingSS(log, stack.Services(), kCommandPipe, kStatusPipe, c.ordering, 1), kFailed);
  EXPECT_EQ(log.StatusOf(c.errorLine), TEST_STATUS_ERROR) << testing::PrintToString(log.Texts());
  EXPECT_EQ(stack.posts.size(), c.posts);
  EXPECT_EQ(stack.cancels, c.cancels);
  // Each cancel has to be followed by a wait without limit. A cancelled transfer may go on using
  // its buffer until it completes, so returning earlier would release memory still in use.
  EXPECT_EQ(stack.unlimitedWaits, c.cancels);
  EXPECT_TRUE(log.rows.empty()) << "no answer judged";
}

// A cancel is needed only while something is outstanding: none when the very first start fails,
// one for all transfers when a later start fails or the wait times out, and none when the answer
// completes with an error, as everything has finished by then. 0x80004000 has the top bit set,
// which makes it negative and so a failure.
INSTANTIATE_TEST_SUITE_P(
    Failures, OverlapSsFailureTest,
    testing::Values(SsFailureCase{"FirstStart", 1, {0}, false, {}, "CIU transfer failed\n", 1, 0},
                    SsFailureCase{"SecondStart", 4, {1}, false, {}, "2nd TMIU transfer failed\n", 2, 1},
                    SsFailureCase{"LastStart", 6, {2}, false, {}, "2nd CIU transfer failed\n", 3, 1},
                    SsFailureCase{"ReadStart", 7, {0}, false, {}, "RIU transfer failed\n", 1, 0},
                    SsFailureCase{"NonDataStart", 8, {1}, false, {}, "CIU transfer failed\n", 2, 1},
                    SsFailureCase{"NeverAnswered", 2, {}, true, {}, "Timed out waiting for all transfers to complete\n",
                                  3, 1},
                    SsFailureCase{"AnswerFailed", 3, {}, false, static_cast<RETURN_CODE>(0x80004000u), "RIU scripted",
                                  3, 0}),
    [](const testing::TestParamInfo<SsFailureCase>& info) { return std::string(info.param.name); });

// Units that failed while the answer never came: after the time-out their
// completions are still read and said.
TEST(OverlapSsFailures, CompletionsFailedBeforeATimeOutAreSaid) {
  FakePipes stack;
  // Ordering 2 sends two units on the command pipe, so the third failing answer is to spare.
  for (int i = 0; i < 3; ++i) stack.answers[kCommandPipe].push_back({{}, static_cast<RETURN_CODE>(0x80004008u)});
  // The last member marks the answer as never arriving, which is what forces the time-out.
  stack.answers[kStatusPipe].push_back({{}, std::nullopt, true});
  RecordingLog log;
  EXPECT_EQ(RunOverlapOrderingSS(log, stack.Services(), kCommandPipe, kStatusPipe, 2, 1), kFailed);
  EXPECT_TRUE(log.Has("Timed out waiting for all transfers to complete\n"));
  size_t said = 0;
  // The failure text of a scripted completion ends in "scripted", which sets these lines apart
  // from the time-out line. At least one must show that the failed units were not lost behind the
  // time-out.
  for (const std::string& text : log.Texts()) said += text.ends_with("scripted") ? 1 : 0;
  EXPECT_GE(said, 1u) << testing::PrintToString(log.Texts());
  EXPECT_EQ(stack.cancels, 1);
}

// ---- the SuperSpeed walk ----

TEST(OverlapSsWalk, TagsFromTheInterfacesCounter) {
  FakePipes stack;
  // One answer for each of the eight orderings, with the tags a counter from 1 to 3 gives. A
  // repeated or skipped tag would meet an answer with another tag and fail the ordering.
  for (uint16_t tag : {1, 2, 3, 1, 2, 3, 1, 2}) stack.answers[kStatusPipe].push_back({Riu(tag, 0x0A)});
  RecordingLog log;
  std::vector<uint16_t> asked;
  // The walk asks the callback for the status stream of each tag, as each tag has a stream of its
  // own on a real device. The last argument, 3, is the highest tag before the counter returns to
  // 1.
  const RETURN_CODE rc = RunOverlapOrderingsSS(
      log, stack.Services(), kCommandPipe,
      [&](uint16_t tag) {
        asked.push_back(tag);
        return kStatusPipe;
      },
      3);
  EXPECT_GE(rc, 0) << testing::PrintToString(log.Texts());
  EXPECT_EQ(asked, (std::vector<uint16_t>{1, 2, 3, 1, 2, 3, 1, 2}));
  // The title of the last ordering proves that the walk went through to the end.
  EXPECT_TRUE(log.Has("8) TMIU -> CIU -> RIU\n"));
}

TEST(OverlapSsWalk, WithoutStreamsTheFirstOrderingFailsAndTheWalkEnds) {
  FakePipes stack;
  RecordingLog log;
  std::vector<uint16_t> asked;
  // With a stream count of 0 the walk still asks for tag 1, gets no stream, and fails inside the
  // first ordering before any post.
  const RETURN_CODE rc = RunOverlapOrderingsSS(
      log, stack.Services(), kCommandPipe,
      [&](uint16_t tag) {
        asked.push_back(tag);
        return PipeRef{nullptr};
      },
      0);
  EXPECT_EQ(rc, kFailed);
  EXPECT_EQ(asked, std::vector<uint16_t>{1});
  EXPECT_TRUE(stack.posts.empty());
}

TEST(OverlapSsWalk, AFailedOrderingEndsTheWalk) {
  FakePipes stack;
  // Orderings 1 and 2 are refused as they should be. Ordering 3 sends a command before it posts
  // the read, so COMPLETE is not accepted there and the run fails.
  stack.answers[kStatusPipe] = {{Riu(1, 0x0A)}, {Riu(2, 0x0A)}, {Riu(3, 0x00)}};
  RecordingLog log;
  EXPECT_EQ(RunOverlapOrderingsSS(log, stack.Services(), kCommandPipe, [](uint16_t) { return kStatusPipe; }, 15),
            kFailed);
  // Three orderings of three posts each: the failing one makes no extra read, and the fourth never
  // starts.
  EXPECT_EQ(stack.posts.size(), 9u);
  EXPECT_FALSE(log.Has("4) TMIU -> TMIU -> RIU\n"));
}

// ---- high-speed orderings ----

struct HsOrderingCase {
  uint32_t ordering;
  std::string sequence;
  // The pauses in order. Their number is not simply one less than the starts, so each ordering
  // lists its own.
  std::vector<uint32_t> sleeps;
  size_t waits;  // the write-ready stage's and the final one
  std::string title;
};

class OverlapHsOrderingTest : public testing::TestWithParam<HsOrderingCase> {};

TEST_P(OverlapHsOrderingTest, StartsInTheOrderingsSequenceAndPassesTheRefusal) {
  const HsOrderingCase& c = GetParam();
  // At high speed the tag is the ordering's own number, so no counter or stream lookup is
  // involved.
  const auto tag = static_cast<uint16_t>(c.ordering);
  FakePipes stack;
  // Two waits mean that the ordering has a write-ready stage, in which the command and the Write
  // Ready IU must complete before the remaining units are started.
  const bool write = c.waits == 2;
  // Answers on one pipe are used in the order scripted, so the Write Ready IU has to be queued
  // before the refusal.
  if (write) stack.answers[kStatusPipe].push_back({Wriu(tag)});
  stack.answers[kStatusPipe].push_back({Riu(tag, 0x0A)});
  RecordingLog log;
  EXPECT_GE(RunOverlapOrderingHS(log, stack.Services(), kCommandPipe, kStatusPipe, c.ordering), 0)
      << testing::PrintToString(log.Texts());
  EXPECT_EQ(Sequence(stack), c.sequence);
  EXPECT_EQ(stack.sleeps, c.sleeps);
  EXPECT_EQ(stack.waits.size(), c.waits);
  EXPECT_EQ(stack.cancels, 0);
  EXPECT_TRUE(log.rows.empty());
  EXPECT_TRUE(log.Has(c.title)) << testing::PrintToString(log.Texts());
  // The line of the first wait must appear for write orderings and be absent for the others.
  EXPECT_EQ(log.Has("Waiting for CIU and WRIU transfer completion...\n"), write);
  EXPECT_TRUE(log.Has("Waiting for transfer completions\n"));
  EXPECT_FALSE(log.Has("Reading extra SIU/RIU to complete the last CIU or TMIU\n"));
}

// Orderings 1 to 4 and 7 to 10 contain a WRITE and so a four-byte Write Ready read, making four
// posts; 5, 6 and 11 make three. The final read is 268 bytes where two commands overlap (7 to 10),
// since the answer may carry sense data, and 16 bytes elsewhere.
INSTANTIATE_TEST_SUITE_P(
    Orderings, OverlapHsOrderingTest,
    testing::Values(
        HsOrderingCase{1, "C32 S4 C16 S16 ", {1, 1}, 2, "\n1) CIU -> WRIU -> TMIU -> RIU\ntag = 1"},
        HsOrderingCase{2, "S4 C32 C16 S16 ", {1, 1, 1}, 2, "\n2) WRIU -> CIU -> TMIU -> RIU\ntag = 2"},
        HsOrderingCase{3, "S4 C32 S16 C16 ", {1, 1, 1}, 2, "\n3) WRIU -> CIU -> RIU -> TMIU\ntag = 3"},
        HsOrderingCase{4, "C32 S4 S16 C16 ", {1, 1, 1}, 2, "\n4) CIU -> WRIU -> RIU -> TMIU\ntag = 4"},
        HsOrderingCase{5, "C16 C16 S16 ", {1, 1}, 1, "\n5) TMIU -> TMIU -> RIU\ntag = 5"},
        HsOrderingCase{6, "S16 C16 C16 ", {1, 1}, 1, "\n6) RIU -> TMIU -> TMIU\ntag = 6"},
        HsOrderingCase{7, "C32 S4 C32 S268 ", {1, 1}, 2, "\n7) CIU -> WRIU -> CIU -> RIU\ntag = 7"},
        HsOrderingCase{8, "S4 C32 C32 S268 ", {1, 1}, 2, "\n8) WRIU -> CIU -> CIU -> RIU\ntag = 8"},
        HsOrderingCase{9, "S4 C32 S268 C32 ", {1, 1}, 2, "\n9) WRIU -> CIU -> RIU -> CIU\n"},
        HsOrderingCase{10, "C32 S4 S268 C32 ", {1, 1}, 2, "\n10) CIU -> WRIU -> RIU ->CIU\ntag = 10"},
        HsOrderingCase{11, "C16 C32 S16 ", {1, 1}, 1, "\n11) TMIU -> CIU -> RIU\ntag = 11"}),
    [](const testing::TestParamInfo<HsOrderingCase>& info) { return "Ordering" + std::to_string(info.param.ordering); });

// Works like SsJudgeCase, with the tag of the answer equal to the ordering's number unless the tag
// is the fault.
struct HsJudgeCase {
  const char* name;
  uint32_t ordering;
  Bytes answer;  // after the Write Ready IU of a write ordering
  std::vector<uint32_t> rows;
  bool passes;
  bool extraRead;
  std::vector<std::string> lines;
};

class OverlapHsJudgeTest : public testing::TestWithParam<HsJudgeCase> {};

// True for the orderings that send a WRITE and so get a Write Ready IU first: 1 to 4 and 7 to 10.
// For 5, 6 and 11 no such answer may be queued, or it would be taken for the final one.
bool WriteOrdering(uint32_t ordering) { return ordering <= 4 || (ordering >= 7 && ordering <= 10); }

TEST_P(OverlapHsJudgeTest, RowsLinesAndTheExtraRead) {
  const HsJudgeCase& c = GetParam();
  FakePipes stack;
  if (WriteOrdering(c.ordering)) stack.answers[kStatusPipe].push_back({Wriu(static_cast<uint16_t>(c.ordering))});
  stack.answers[kStatusPipe].push_back({c.answer});
  // Used up only when the ordering makes its extra read; it carries the right tag and COMPLETE.
  stack.answers[kStatusPipe].push_back({Riu(static_cast<uint16_t>(c.ordering), 0x00)});
  RecordingLog log;
  const RETURN_CODE rc = RunOverlapOrderingHS(log, stack.Services(), kCommandPipe, kStatusPipe, c.ordering);
  EXPECT_EQ(log.rows, c.rows) << testing::PrintToString(log.Texts());
  // The extra read's own result is or-ed in.
  EXPECT_EQ(rc >= 0, c.passes) << std::hex << rc;
  // The extra read is recognised by its log line, because the orderings differ in their number of
  // posts (three or four).
  EXPECT_EQ(log.Has("Reading extra SIU/RIU to complete the last CIU or TMIU\n"), c.extraRead);
  for (const std::string& line : c.lines) EXPECT_TRUE(log.Has(line)) << line << testing::PrintToString(log.Texts());
}

// The verdicts differ from SuperSpeed: a wrong tag names 1228, and a unit that is neither a
// Response IU nor a Sense IU fails without a row. Ordering 5 accepts COMPLETE although its read
// comes last, but still reads the second answer, and in ordering 1 COMPLETE names 1248 and is
// followed by the extra read too. A refusal, a sense unit with CHECK CONDITION, or a wrong tag
// brings no extra read.
INSTANTIATE_TEST_SUITE_P(
    Answers, OverlapHsJudgeTest,
    testing::Values(
        HsJudgeCase{"WriteThenTmiuComplete", 1, Riu(1, 0x00), {1248}, false, true,
                    {"4.2 Response Code is not set to OVERLAPPED COMMANDS ATTEMPTED\n", "Response Code = 0x0\n"}},
        // A Sense IU is no Response IU here; its sense data is still
        // judged, and a 16-byte read holds none of it.
        HsJudgeCase{"WriteThenTmiuSense", 2, Siu(2, 0x02, 0x0B, 0x4E), {}, false, false,
                    {"6.3.2: Received response is not RIU\n",
                     "Checking SIU.  Sense Data length = 18, read 0 bytes of data, 18 required\n",
                     "Sense Data length incorrect\n"}},
        HsJudgeCase{"WriteThenTmiuGoodSense", 3, Siu(3, 0x00, 0, 0), {1248}, false, true,
                    {"4.2 SIU code is not STATUS CHECK CONDITION\n"}},
        HsJudgeCase{"WriteThenTmiuOtherTag", 4, Riu(5, 0x0A), {1228}, false, false,
                    {"6.3.2: Tags of RIU and TMIU do not match\n"}},
        HsJudgeCase{"TwoTmiusComplete", 5, Riu(5, 0x00), {}, true, true, {}},
        HsJudgeCase{"ReadFirstTmiusFailed", 6, Riu(6, 0x05), {1248}, false, true, {"Response Code = 0x5\n"}},
        HsJudgeCase{"TwoTmiusSense", 5, Siu(5, 0x02, 0x0B, 0x4E), {}, false, false,
                    {"6.3.2: Received response is not RIU\n"}},
        HsJudgeCase{"TwoCiusSense", 7, Siu(7, 0x02, 0x0B, 0x4E), {}, true, false,
                    {"Checking SIU.  Sense Data length = 18, read 18 bytes of data, 18 required\n"}},
        HsJudgeCase{"TwoCiusIllegalRequest", 8, Siu(8, 0x02, 0x05, 0x20), {1251}, false, false,
                    {"Additional Sense Code is not OVERLAPPED COMMANDS ATTEMPTED\n"}},
        HsJudgeCase{"TwoCiusNeither", 9, Wriu(9), {}, false, true, {"Did not receive RIU or SIU\n"}},
        HsJudgeCase{"TwoCiusOtherTag", 10, Riu(11, 0x0A), {1228}, false, false,
                    {"6.3.2: Tags of RIU and CIU do not match\n"}},
        HsJudgeCase{"TmiuThenCiuGood", 11, Siu(11, 0x00, 0, 0), {}, false, true, {"6.3.2: Received response is not RIU\n"}},
        HsJudgeCase{"TmiuThenCiuOtherStatus", 11, Siu(11, 0x08, 0, 0), {}, false, true,
                    {"4.2 Sense Code is not set to CHECK CONDITION or GOOD\n", "Sense Code = 0x8\n"}},
        HsJudgeCase{"TmiuThenCiuRefused", 11, Riu(11, 0x0A), {}, true, false, {}}),
    [](const testing::TestParamInfo<HsJudgeCase>& info) { return std::string(info.param.name); });

// A Write Ready IU with another tag fails the write-ready stage: nothing
// more is sent, and the status IU left behind is read.
TEST(OverlapHsFailures, WriteReadyWithAnotherTag) {
  FakePipes stack;
  // Ordering 2 uses tag 2, so the first unit with tag 9 belongs to nothing it sent. The second
  // answer is there for the extra read to find.
  stack.answers[kStatusPipe] = {{Wriu(9)}, {Riu(2, 0x0A)}};
  RecordingLog log;
  // The extra read's result is or-ed into the first failure, so the exact code is not fixed and
  // only the failure is tested.
  EXPECT_TRUE(Failed(RunOverlapOrderingHS(log, stack.Services(), kCommandPipe, kStatusPipe, 2)));
  EXPECT_EQ(log.rows, std::vector<uint32_t>{1228});
  // The Write Ready read and the command were started, then came the 268-byte extra read. The Task
  // Management IU and its 16-byte read are missing, as the stage failed before them.
  EXPECT_EQ(Sequence(stack), "S4 C32 S268 ");
  EXPECT_TRUE(log.Has("Reading extra SIU/RIU to complete the last CIU or TMIU\n"));
  // Both transfers of the stage had completed before the tag was judged, so nothing is left to
  // cancel.
  EXPECT_EQ(stack.cancels, 0);
}

TEST(OverlapHsFailures, StartWaitAndCompletionFailures) {
  struct Case {
    uint32_t ordering;
    std::set<size_t> failStarts;
    // Makes the Write Ready IU stay away; `wriuStatus` instead lets it complete with an error.
    bool wriuNever;
    std::optional<RETURN_CODE> wriuStatus;
    const char* errorLine;
    // The number of cancels, which must also be the number of waits without limit.
    int cancels;
  };
  // A cancel is due only if something was outstanding. Ordering 5 failing at its second start
  // still has the first unit in flight, and ordering 2 timing out has its Write Ready read open,
  // so both cancel once. Orderings 1, 8 and 11 fail at the first start, and in 4 the completions
  // are already in.
  const Case cases[] = {
      {1, {0}, false, {}, "CIU transfer failed\n", 0},
      // After the write-ready stage nothing is outstanding.
      {7, {2}, false, {}, "2nd CIU transfer failed\n", 0},
      {5, {1}, false, {}, "2nd TMIU transfer failed\n", 1},
      {11, {0}, false, {}, "1st TMIU transfer failed\n", 0},
      {8, {0}, false, {}, "WRIU transfer failed\n", 0},
      {2, {}, true, {}, "Timed out waiting for all transfers to complete\n", 1},
      {4, {}, false, static_cast<RETURN_CODE>(0x80004000u), "WRIU scripted", 0},
  };
  for (const Case& c : cases) {
    FakePipes stack;
    stack.failStarts = c.failStarts;
    Answer wriu{Wriu(static_cast<uint16_t>(c.ordering))};
    wriu.never = c.wriuNever;
    wriu.status = c.wriuStatus;
    // Orderings 5 and 11 have no write-ready stage, so for them the wriu settings are left unused.
    if (WriteOrdering(c.ordering)) stack.answers[kStatusPipe].push_back(wriu);
    stack.answers[kStatusPipe].push_back({Riu(static_cast<uint16_t>(c.ordering), 0x0A)});
    RecordingLog log;
    EXPECT_TRUE(Failed(RunOverlapOrderingHS(log, stack.Services(), kCommandPipe, kStatusPipe, c.ordering)))
        << c.ordering;
    EXPECT_EQ(log.StatusOf(c.errorLine), TEST_STATUS_ERROR) << c.ordering << testing::PrintToString(log.Texts());
    // Whatever failed, a status IU may be left behind: it is read.
    EXPECT_TRUE(log.Has("Reading extra SIU/RIU to complete the last CIU or TMIU\n")) << c.ordering;
    EXPECT_EQ(stack.cancels, c.cancels) << c.ordering;
    EXPECT_EQ(stack.unlimitedWaits, c.cancels) << c.ordering;
  }
}

// A Write Ready IU that never comes: the stage fails on the time-out alone
// (the completions read after it are no failures of their own), and no
// Write Ready IU is judged.
TEST(OverlapHsFailures, AWriteReadyTimeOutFailsTheStageOnItsOwn) {
  FakePipes stack;
  // The only answer never comes, and nothing is queued behind it, so the extra read has nothing to
  // find either.
  stack.answers[kStatusPipe].push_back({{}, std::nullopt, true});
  RecordingLog log;
  EXPECT_TRUE(Failed(RunOverlapOrderingHS(log, stack.Services(), kCommandPipe, kStatusPipe, 2)));
  EXPECT_TRUE(log.rows.empty()) << testing::PrintToString(log.Texts());
  std::vector<std::string> errors;
  for (const std::string& text : log.TextsAt(TEST_STATUS_ERROR))
    if (!text.starts_with("Failure trying to read")) errors.push_back(text);
  EXPECT_EQ(errors, std::vector<std::string>{"Timed out waiting for all transfers to complete\n"});
}

TEST(OverlapHsFailures, MissingPipeOrAbortSendsNothing) {
  FakePipes stack;
  RecordingLog log;
  EXPECT_EQ(RunOverlapOrderingHS(log, stack.Services(), kCommandPipe, nullptr, 1), kFailed);
  PipeServices pipes = stack.Services();
  pipes.refresh = [] { return kUserAbort; };
  EXPECT_EQ(RunOverlapOrderingHS(log, pipes, kCommandPipe, kStatusPipe, 1), kUserAbort);
  // Both runs share one stack, so this covers the missing pipe and the abort together.
  EXPECT_TRUE(stack.posts.empty());
}

// ---- the high-speed walk ----

TEST(OverlapHsWalk, AFailedOrderingSkipsTheRestOfTheInterface) {
  FakePipes stack;
  // The answers of one list serve the whole walk in turn: two for ordering 1, and then tag 7 where
  // ordering 2 expects tag 2.
  stack.answers[kStatusPipe] = {{Wriu(1)}, {Riu(1, 0x0A)}, {Wriu(7)}};  // ordering 2's Write Ready IU has another tag
  RecordingLog log;
  // Unlike the SuperSpeed walk, which returns a code, this one reports through `status`, passed in
  // by reference, and the caller must set it to success beforehand.
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  RunOverlapOrderingsHS(log, stack.Services(), kCommandPipe, kStatusPipe, status);
  // The failure is tested as a bit, so other bits in the status would not disturb the check.
  EXPECT_NE(status & TEST_STATUS_FAIL, 0u);
  EXPECT_TRUE(log.Has("\n2) WRIU -> CIU -> TMIU -> RIU\ntag = 2"));
  EXPECT_FALSE(log.Has("\n3) WRIU -> CIU -> RIU -> TMIU\ntag = 3"));
}

TEST(OverlapHsWalk, ElevenOrderingsOnASoundDevice) {
  FakePipes stack;
  // Nineteen answers in all: a final one for each of the eleven orderings and a Write Ready IU
  // ahead of it for the eight that write. One read too many or too few in any ordering would shift
  // all the later answers onto wrong tags.
  for (uint16_t n = 1; n <= 11; ++n) {
    if (WriteOrdering(n)) stack.answers[kStatusPipe].push_back({Wriu(n)});
    stack.answers[kStatusPipe].push_back({Riu(n, 0x0A)});
  }
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  RunOverlapOrderingsHS(log, stack.Services(), kCommandPipe, kStatusPipe, status);
  // On a device that refuses every overlap the walk must leave the status exactly as it was given.
  EXPECT_EQ(status, TEST_STATUS_SUCCESS) << testing::PrintToString(log.Texts());
  EXPECT_TRUE(log.Has("\n11) TMIU -> CIU -> RIU\ntag = 11"));
}

}  // namespace overlap_test
