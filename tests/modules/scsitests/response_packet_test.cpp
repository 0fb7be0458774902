// The burst of task management units whose Response IUs must each come as
// one 8-byte packet, on a scripted stack: the burst's size and tags by the
// interface's streams, where each answer is read, and how short, wrong or
// missing answers and failed starts end it.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include <scsitests/ius.h>
#include <scsitests/response_packet.h>

#include "fake_pipes.h"
#include "recording_log.h"

namespace response_packet_test {

using namespace uas;
using uastest::Answer;
using uastest::Bytes;
using uastest::FakePipes;
using uastest::RecordingLog;

const int kCommand = 0;
const std::array<int, 16> kStatus{};  // [0]: the status pipe; [t]: the status stream of tag t
const PipeRef kCommandPipe = &kCommand;
PipeRef StatusStream(uint16_t tag) { return &kStatus[tag]; }
const PipeRef kStatusPipe = &kStatus[0];

Bytes Riu(uint16_t tag) { return {0x04, 0, static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag), 0, 0, 0, 0x00}; }

// The interface as the burst sees it: its speed and its last tag.
struct Interface {
  bool superSpeed;
  uint16_t maxTag;
  PipeRef PipeOf(uint16_t tag) const { return superSpeed ? StatusStream(tag) : kStatusPipe; }
};

RETURN_CODE RunBurst(const Interface& i, RecordingLog& log, FakePipes& stack) {
  return ResponseIUPacketExchange(log, stack.Services(), kCommandPipe, [&](uint16_t tag) { return i.PipeOf(tag); },
                                  ResponseBurstLastTag(i.superSpeed, i.maxTag));
}

// Sound answers for tags 1..count, each on the pipe of its tag.
void AnswerAll(FakePipes& stack, const Interface& i, uint16_t count) {
  for (uint16_t tag = 1; tag <= count; ++tag) stack.answers[i.PipeOf(tag)].push_back({Riu(tag)});
}

// ---- the burst by the interface ----

struct BurstCase {
  const char* name;
  Interface iface;
  std::vector<uint16_t> tags;  // of the units, in the order sent
  const char* waitLine;
};

class ResponseBurstTest : public testing::TestWithParam<BurstCase> {};

TEST_P(ResponseBurstTest, EveryUnitBeforeTheFirstReadEachAnswerOnItsTagsPipe) {
  const BurstCase& c = GetParam();
  FakePipes stack;
  AnswerAll(stack, c.iface, static_cast<uint16_t>(c.tags.size()));
  RecordingLog log;
  EXPECT_GE(RunBurst(c.iface, log, stack), 0) << testing::PrintToString(log.Texts());
  const size_t n = c.tags.size();
  ASSERT_EQ(stack.posts.size(), 2 * n);
  for (size_t k = 0; k < n; ++k) {
    const uastest::Posted& unit = stack.posts[k];
    EXPECT_EQ(unit.pipe, kCommandPipe);
    const uint8_t tag = static_cast<uint8_t>(c.tags[k]);
    // ABORT TASK SET of the tag, nothing managed, reserved bytes and LUN zero.
    EXPECT_EQ(unit.written, (Bytes{0x05, 0, 0, tag, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) << k;
    const uastest::Posted& read = stack.posts[n + k];
    EXPECT_EQ(read.pipe, c.iface.PipeOf(c.tags[k])) << k;
    EXPECT_EQ(read.length, 8u);
    EXPECT_TRUE(log.Has("Receiving RIU" + std::to_string(c.tags[k]) + "\n"));
    EXPECT_TRUE(log.Has("RIU" + std::to_string(k + 1) + " length received = 8\n"));
  }
  EXPECT_TRUE(stack.sleeps.empty()) << "no pause in the burst";
  ASSERT_EQ(stack.waits.size(), 1u);
  EXPECT_EQ(stack.waits[0].size(), 2 * n);
  EXPECT_TRUE(log.Has(c.waitLine));
  EXPECT_TRUE(log.Has("6.3.6: RIUs are received\n"));
  EXPECT_TRUE(log.Has("VA_10: Each RIU is contained in a single USB packet\n"));
  EXPECT_EQ(stack.cancels, 0);
  EXPECT_TRUE(log.rows.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Interfaces, ResponseBurstTest,
    testing::Values(BurstCase{"SixteenStreams", {true, 15}, {1, 2, 3, 4, 5}, "Waiting for 10 TMIUs and RIUs completion...\n"},
                    BurstCase{"FourStreams", {true, 3}, {1, 2, 3}, "Waiting for 6 TMIUs and RIUs completion...\n"},
                    BurstCase{"SixStreams", {true, 5}, {1, 2, 3, 4, 5}, "Waiting for 10 TMIUs and RIUs completion...\n"},
                    BurstCase{"HighSpeed", {false, 0}, {1, 2, 3, 4, 5}, "Waiting for 10 TMIUs and RIUs completion...\n"}),
    [](const testing::TestParamInfo<BurstCase>& info) { return std::string(info.param.name); });

TEST(ResponseBurst, LastTagBySpeed) {
  EXPECT_EQ(ResponseBurstLastTag(true, 15), 15);
  EXPECT_EQ(ResponseBurstLastTag(true, 0), 0);
  EXPECT_EQ(ResponseBurstLastTag(false, 0), 5);
}

// An interface without a tag to test has nothing to show: no pass.
TEST(ResponseBurst, NoStreamsIsNoPass) {
  FakePipes stack;
  RecordingLog log;
  EXPECT_EQ(RunBurst({true, 0}, log, stack), kFailed);
  EXPECT_TRUE(stack.posts.empty());
  EXPECT_FALSE(log.Has("VA_10: Each RIU is contained in a single USB packet\n"));
}

// ---- judging the answers ----

struct AnswerCase {
  const char* name;
  Interface iface;
  std::vector<Answer> answers;  // for tags 1, 2, ... (without bytes, or past the list: the sound answer)
  std::vector<uint32_t> rows;
  std::vector<std::string> lines;  // lines the run holds
  bool idsReceived;                // "6.3.6: RIUs are received\n" logged
};

class ResponseAnswerTest : public testing::TestWithParam<AnswerCase> {};

TEST_P(ResponseAnswerTest, RowsAndLines) {
  const AnswerCase& c = GetParam();
  FakePipes stack;
  const uint16_t count = 5;
  for (uint16_t tag = 1; tag <= count; ++tag) {
    Answer answer = tag <= c.answers.size() ? c.answers[tag - 1] : Answer{};
    if (answer.bytes.empty()) answer.bytes = Riu(tag);  // no bytes given: the sound answer
    stack.answers[c.iface.PipeOf(tag)].push_back(answer);
  }
  RecordingLog log;
  const RETURN_CODE rc = RunBurst(c.iface, log, stack);
  EXPECT_EQ(log.rows, c.rows) << testing::PrintToString(log.Texts());
  if (c.rows.empty()) {
    EXPECT_GE(rc, 0);
  } else {
    EXPECT_EQ(rc, kFailed);
  }
  for (const std::string& line : c.lines) EXPECT_TRUE(log.Has(line)) << line << testing::PrintToString(log.Texts());
  EXPECT_EQ(log.Has("6.3.6: RIUs are received\n"), c.idsReceived);
  EXPECT_EQ(log.Has("VA_10: Each RIU is contained in a single USB packet\n"), c.rows.empty());
}

const Bytes kSenseIu = {0x03, 0, 0, 1, 0, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Answers, ResponseAnswerTest,
    testing::Values(
        AnswerCase{"AllWhole", {true, 15}, {}, {}, {"RIU5 length received = 8\n"}, true},
        // Two packets of 4 bytes: the read ends after the first.
        AnswerCase{"SplitAnswer", {true, 15}, {{}, {Bytes{0x04, 0, 0, 2}}}, {1234}, {"RIU2 length received = 4\n"}, true},
        AnswerCase{"EverySplitHS", {false, 0},
                   {{Bytes{0x04, 0, 0, 1}}, {Bytes{0x04, 0, 0, 2}}, {Bytes{0x04, 0, 0, 3}}, {Bytes{0x04, 0, 0, 4}},
                    {Bytes{0x04, 0, 0, 5}}},
                   {1234, 1234, 1234, 1234, 1234}, {"RIU1 length received = 4\n"}, true},
        AnswerCase{"SenseIuInstead", {true, 15}, {{kSenseIu}}, {1214}, {}, false},
        AnswerCase{"SenseIuInsteadHS", {false, 0}, {{}, {}, {kSenseIu}}, {1214}, {}, false},
        // A completion failure is told; the bytes decide.
        AnswerCase{"FailedCompletionWholeAnswer", {true, 15},
                   {{}, {}, {}, {{}, static_cast<RETURN_CODE>(0x80004000u)}}, {}, {"RIU4 scripted"}, true},
        AnswerCase{"BabbleWithSenseBytes", {true, 15},
                   {{kSenseIu, static_cast<RETURN_CODE>(0x80004001u)}}, {1214}, {"RIU1 scripted"}, false}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// ---- failures on the way ----

struct FailureCase {
  const char* name;
  std::set<size_t> failStarts;  // by post order: units 0..4, reads 5..9
  bool lastNever;               // the fifth answer never comes
  size_t posts;
  const char* errorLine;
  std::vector<uint32_t> rows;  // the reads that did not complete are no single packet
};

class ResponseFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(ResponseFailureTest, FailsAndLeavesNothingOutstanding) {
  const FailureCase& c = GetParam();
  const Interface iface{true, 15};
  FakePipes stack;
  stack.failStarts = c.failStarts;
  AnswerAll(stack, iface, 4);
  Answer last{Riu(5)};
  last.never = c.lastNever;
  stack.answers[iface.PipeOf(5)].push_back(last);
  RecordingLog log;
  EXPECT_EQ(RunBurst(iface, log, stack), kFailed);
  EXPECT_EQ(stack.posts.size(), c.posts);
  EXPECT_EQ(log.StatusOf(c.errorLine), TEST_STATUS_ERROR) << testing::PrintToString(log.Texts());
  EXPECT_EQ(log.rows, c.rows);
  EXPECT_FALSE(log.Has("6.3.6: RIUs are received\n"));
  EXPECT_TRUE(log.Has("RIU5 length received = 0\n"));
  // What was started is cancelled and awaited without limit.
  EXPECT_EQ(stack.cancels, 1);
  EXPECT_EQ(stack.unlimitedWaits, 1);
  ASSERT_FALSE(stack.waits.empty());
  EXPECT_EQ(stack.waits.back().size(), c.lastNever ? 10u : c.posts - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ResponseFailureTest,
    testing::Values(FailureCase{"ThirdUnit", {2}, false, 3, "TMIU3 transfer failed\n", {1234, 1234, 1234, 1234, 1234}},
                    FailureCase{"SecondRead", {6}, false, 7, "RIU2 transfer failed\n", {1234, 1234, 1234, 1234}},
                    FailureCase{"AnswerNeverComes", {}, true, 10, "Timed out waiting for all transfers to complete\n",
                                {1234}}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace response_packet_test
