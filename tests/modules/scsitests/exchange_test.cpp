// The two small exchanges of the information units on a scripted stack:
// what is sent in which order, and how start failures, time-outs and
// failed completions end them.
#include <gtest/gtest.h>

#include <scsitests/exchange.h>
#include <scsitests/ius.h>

#include "fake_pipes.h"
#include "recording_log.h"

namespace {

using namespace uas;
using uastest::Answer;
using uastest::FakePipes;
using uastest::RecordingLog;

// Only the two addresses matter to the fake, which finds the scripted answers by them. A pipe
// without an entry in its answers is treated as a write and completes at once with its full
// length.
const int kCommand = 1;
const int kStatus = 2;
const PipeRef kCommandPipe = &kCommand;
const PipeRef kStatusPipe = &kStatus;

// The task management unit takes the tag after the one it aborts: to abort tag 7 it is sent with
// tag 8, and the scripted response carries tag 8 too.
TEST(AbortCommandExchange, SendsAbortTaskSetThenReadsTheResponse) {
  FakePipes stack;
  stack.answers[kStatusPipe].push_back({{0x04, 0, 0x00, 0x08, 0, 0, 0, 0x00}});
  RecordingLog log;
  EXPECT_EQ(AbortCommand(log, stack.Services(), kCommandPipe, kStatusPipe, 7), 0);
  ASSERT_EQ(stack.posts.size(), 2u);
  EXPECT_EQ(stack.posts[0].pipe, kCommandPipe);
  // Bytes 2 and 3 hold the unit's own tag 8, byte 4 the function 0x02 and bytes 6 and 7 the tag to
  // abort, 7. The eight zero bytes at the end address LUN 0.
  EXPECT_EQ(stack.posts[0].written, (std::vector<uint8_t>{0x05, 0, 0x00, 0x08, 0x02, 0, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(stack.posts[1].pipe, kStatusPipe);
  // The read asks for 16 bytes although the scripted response has 8; a short answer is acceptable.
  EXPECT_EQ(stack.posts[1].length, 16u);
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"Aborting command with tag 7\n"});
  // One wait covers both slots, so both transfers are posted before either is awaited.
  EXPECT_EQ(stack.waits, (std::vector<std::vector<uint32_t>>{{0, 1}}));
}

TEST(AbortCommandExchange, AStartFailureFailsAndWaitsOnlyForWhatStarted) {
  FakePipes stack;
  // Post 1 is the response read. The command has already been started by then, so it still has to
  // be awaited, and slot 0 is the only one in the wait.
  stack.failStarts = {1};
  RecordingLog log;
  EXPECT_EQ(AbortCommand(log, stack.Services(), kCommandPipe, kStatusPipe, 3), kFailed);
  EXPECT_EQ(log.TextsAt(TEST_STATUS_ERROR),
            (std::vector<std::string>{"RIU transfer failed\n", "Failure trying to abort command\n"}));
  EXPECT_EQ(stack.waits, (std::vector<std::vector<uint32_t>>{{0}}));

  FakePipes none;
  // Now the command itself fails to start. The fake still records the attempt, which is why one
  // post is expected although nothing was sent, and there is nothing to wait for.
  none.failStarts = {0};
  RecordingLog log2;
  EXPECT_EQ(AbortCommand(log2, none.Services(), kCommandPipe, kStatusPipe, 3), kFailed);
  EXPECT_EQ(none.posts.size(), 1u);  // the response is not read for a unit never sent
  EXPECT_TRUE(none.waits.empty());
  EXPECT_TRUE(log2.Has("TMIU transfer failed\n"));
}

TEST(AbortCommandExchange, ATimeOutCancelsAndWaitsWithoutLimit) {
  FakePipes stack;
  // The three values are the bytes, the completion status and the flag that the device never
  // answers, so the read stays pending until it is cancelled.
  stack.answers[kStatusPipe].push_back({{}, std::nullopt, true});
  RecordingLog log;
  // The time-out code is returned as it is, so a caller can tell it from the kFailed of a start
  // failure.
  EXPECT_EQ(AbortCommand(log, stack.Services(), kCommandPipe, kStatusPipe, 3), kWaitTimeout);
  EXPECT_EQ(stack.cancels, 1);
  // The wait after the cancel has no limit, because the transfer must have ended before its buffer
  // goes away.
  EXPECT_EQ(stack.unlimitedWaits, 1);
  EXPECT_EQ(log.TextsAt(TEST_STATUS_ERROR),
            (std::vector<std::string>{"Timed out waiting for all transfers to complete\n",
                                      "Failure trying to abort command\n"}));
}

TEST(AbortCommandExchange, TheLastTagHasNoSuccessorAndNothingIsSent) {
  FakePipes stack;
  RecordingLog log;
  // The successor of 0xFFFF would wrap to 0 in the 16-bit tag field, so the call has to fail
  // before it posts anything.
  EXPECT_EQ(AbortCommand(log, stack.Services(), kCommandPipe, kStatusPipe, 0xFFFF), kFailed);
  EXPECT_TRUE(stack.posts.empty());
  EXPECT_TRUE(log.Has("Failure trying to abort command\n"));
}

TEST(ExtraStatusExchange, ReadsOneUnitAndSaysCheckCondition) {
  FakePipes stack;
  // A header without sense data is enough, since the status in byte 6 decides about the second log
  // line.
  std::vector<uint8_t> sense(16, 0);
  sense[0] = kSenseIuId;
  sense[6] = kStatusCheckCondition;
  stack.answers[kStatusPipe].push_back({sense});
  RecordingLog log;
  // The fake reports the bytes moved as the completion status, and the exchange hands this
  // positive value on as its result.
  EXPECT_EQ(ReadExtraStatusIU(log, stack.Services(), kStatusPipe), 16);
  ASSERT_EQ(stack.posts.size(), 1u);
  // The read is always as long as the status buffer, because the caller does not know whether a
  // Sense or a Response IU is coming.
  EXPECT_EQ(stack.posts[0].length, UAS_STATUS_BUFFER_SIZE);
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Reading extra SIU/RIU to complete the last CIU or TMIU\n",
                                                   "Device returned CHECK_CONDITION.  \n"}));
}

TEST(ExtraStatusExchange, AGoodSenseIsSilent) {
  FakePipes stack;
  std::vector<uint8_t> sense(16, 0);
  sense[0] = kSenseIuId;
  stack.answers[kStatusPipe].push_back({sense});
  RecordingLog log;
  EXPECT_EQ(ReadExtraStatusIU(log, stack.Services(), kStatusPipe), 16);
  // Byte 6 was left at zero, so only the line that announces the read is logged.
  EXPECT_EQ(log.Texts().size(), 1u);
}

// A Response IU of 8 bytes into the 268-byte read ends on a short packet:
// the read worked, and no warning is handed on to the test's status.
TEST(ExtraStatusExchange, AShortUnitIsNoWarning) {
  FakePipes stack;
  std::vector<uint8_t> response(8, 0);
  response[0] = kResponseIuId;
  // The completion carries the warning instead of the byte count. The exchange turns it into 0,
  // while a plain completion would have returned 8.
  stack.answers[kStatusPipe].push_back({response, kShortPacketWarning});
  RecordingLog log;
  EXPECT_EQ(ReadExtraStatusIU(log, stack.Services(), kStatusPipe), 0);
  EXPECT_EQ(log.Texts().size(), 1u);
}

// Three independent stacks fail the start, the wait and the completion in turn; the wait and
// completion codes come back unchanged.
TEST(ExtraStatusExchange, FailuresOfEachStep) {
  {
    FakePipes stack;
    stack.failStarts = {0};
    RecordingLog log;
    EXPECT_TRUE(Failed(ReadExtraStatusIU(log, stack.Services(), kStatusPipe)));
    EXPECT_TRUE(log.Has("RIU/SIU transfer failed\n"));
    // A read that never started must not be awaited.
    EXPECT_TRUE(stack.waits.empty());
  }
  {
    FakePipes stack;
    stack.answers[kStatusPipe].push_back({{}, std::nullopt, true});
    RecordingLog log;
    EXPECT_EQ(ReadExtraStatusIU(log, stack.Services(), kStatusPipe), kWaitTimeout);
    EXPECT_EQ(stack.cancels, 1);
    EXPECT_TRUE(log.Has("Timed out waiting for all transfers to complete\n"));
  }
  {
    FakePipes stack;
    // One byte arrives together with the error code. The code decides, and the byte is not judged
    // as a unit.
    stack.answers[kStatusPipe].push_back({{0x03}, static_cast<RETURN_CODE>(0x80004005u)});
    RecordingLog log;
    EXPECT_EQ(ReadExtraStatusIU(log, stack.Services(), kStatusPipe), static_cast<RETURN_CODE>(0x80004005u));
    EXPECT_TRUE(log.Has("Failure trying to read RIU/SIU\n"));
  }
}

}  // namespace
