// Queue full and task set full on a scripted stack: the grouped wait, the
// stream check, TD 4.8's passes and verdicts on the command beyond the
// device's streams, and TE_08's completed-command count, queue depth and
// tag checks at both speeds.
#include <gtest/gtest.h>

#include <scsitests/task_set_full.h>

#include "fake_pipes.h"
#include "recording_log.h"

namespace tasksetfulltest {

using namespace uas;
using namespace uastest;

// Builds a 16-byte Sense IU: the id in byte 0, the tag big-endian in bytes 2 and 3, the status in
// byte 6, the rest zero. Tag 33 gives 0x00, 0x21. Status 0 is GOOD, so callers pass a status just
// where it should differ.
Bytes Sense(uint16_t tag, uint8_t status = 0) {
  Bytes iu(16, 0);
  iu[0] = kSenseIuId;
  iu[2] = static_cast<uint8_t>(tag >> 8);
  iu[3] = static_cast<uint8_t>(tag);
  iu[6] = status;
  return iu;
}

size_t CountOf(const RecordingLog& log, const std::string& line) {
  const std::vector<std::string> texts = log.Texts();
  return static_cast<size_t>(std::count(texts.begin(), texts.end(), line));
}

// The wait is split in groups of 32, so 70 handles make 32, 32 and 6. The fake wait records each
// group it is given, which shows both the order of the handles and how many waits were made.
TEST(WaitForAllInGroups, SeventyHandlesInGroupsOfThirtyTwo) {
  std::vector<uint32_t> slots(70);
  for (uint32_t i = 0; i < slots.size(); ++i) slots[i] = i;
  std::vector<std::vector<uint32_t>> groups;
  // An index that three groups cannot reach, so the first run sees no timeout.
  uint32_t timeOutAt = 99;
  PipeServices pipes;
  pipes.waitAll = [&](std::span<const uint32_t> group, uint32_t ms) {
    EXPECT_EQ(ms, 2000u);
    groups.emplace_back(group.begin(), group.end());
    // The group was added just above, so size() - 1 is its own index.
    return groups.size() - 1 == timeOutAt ? kWaitTimeout : RETURN_CODE{0};
  };
  EXPECT_EQ(WaitForAllInGroups(pipes, slots, 2000), 0);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].size(), 32u);
  EXPECT_EQ(groups[1].front(), 32u);
  EXPECT_EQ(groups[1].size(), 32u);
  EXPECT_EQ(groups[2], (std::vector<uint32_t>{64, 65, 66, 67, 68, 69}));
  // The first group that times out ends the wait.
  for (uint32_t at : {0u, 1u, 2u}) {
    groups.clear();
    timeOutAt = at;
    EXPECT_EQ(WaitForAllInGroups(pipes, slots, 2000), kWaitTimeout);
    EXPECT_EQ(groups.size(), at + 1);
  }
  // timeOutAt is still 2 from the loop. Exactly 32 handles must make one group and no empty second
  // one, so index 2 is not reached and the wait returns 0.
  groups.clear();
  EXPECT_EQ(WaitForAllInGroups(pipes, std::span<const uint32_t>(slots.data(), 32), 2000), 0);
  EXPECT_EQ(groups.size(), 1u);
}

// The test can run when the host opened more streams than the device has: 17 against 16 is enough,
// 16 against 16 is not. Otherwise the function returns a nonzero code, sets the flag and logs the
// warning.
TEST(TaskSetFullStreams, MoreStreamsThanTheDevicesOrTheWarning) {
  for (const auto& [device, opened, ends] : {std::tuple{16u, 32u, false}, std::tuple{16u, 17u, false},
                                             std::tuple{16u, 16u, true}, std::tuple{16u, 8u, true}}) {
    RecordingLog log;
    // Starts as the opposite of the expected value, so the check below fails unless the function
    // writes the flag in both outcomes.
    bool endsWalk = !ends;
    EXPECT_EQ(TaskSetFullStreams(log, device, opened, endsWalk), ends ? 0x10000000 : 0);
    EXPECT_EQ(endsWalk, ends);
    EXPECT_EQ(log.StatusOf("This host does not support enough streams to test TASK SET FULL on this device\n"),
              ends ? TEST_STATUS_WARNING : 0u);
  }
}

// A device of 4 streams on a host that opened 8: five commands.
struct Device {
  // The ints in this struct serve as pipe identities: their addresses are what the fake stack keys
  // its answers and posts by, and the tests do not use their values.
  int command = 0;
  int statusPipe = 0;
  // Indexed by tag, so entry 0 goes unused by the scripts and 39 is the highest tag with a pipe.
  std::array<int, 40> status{};
  FakePipes stack;
  RecordingLog log;
  // May be changed by a script before the run. Streams() reads it at the call, and the command
  // beyond the device's streams has tag streams + 1, which is 5 here.
  uint32_t streams = 4;

  QueuedStreams Streams() {
    QueuedStreams s;
    s.command = &command;
    // The lookup holds this Device's address, so the Device must outlive the returned value and
    // stay where it is. With streams set to 39 the last command has tag 40, past the end of the
    // array, and gets null: that is how the NoStatusStream cases work.
    s.status = [this](uint16_t tag) -> PipeRef { return tag < status.size() ? &status[tag] : nullptr; };
    s.deviceStreams = streams;
    // Twice the device's streams, so that tag streams + 1 still has an opened stream. With 4
    // streams, 8 are opened and the highest tag is 7.
    s.openedStreams = 2 * streams;
    s.maxTag = static_cast<uint16_t>(2 * streams - 1);
    return s;
  }
  // Appends to the queue of this tag's stream. Answers are used in order, so a second call for the
  // same tag scripts the read of the next pass.
  void Answer(uint16_t tag, std::initializer_list<Bytes> answers) {
    for (const Bytes& a : answers) stack.answers[&status[tag]].push_back({a});
  }
  void AnswerPipe(std::initializer_list<Bytes> answers) {
    for (const Bytes& a : answers) stack.answers[&statusPipe].push_back({a});
  }
  // Every Sense IU GOOD but the last command's.
  void Good(uint8_t last = 0x28) {
    // Tags 1 to 4 get GOOD and tag 5 gets the given status, by default 0x28, which is TASK SET
    // FULL (40). A second call adds the answers for another pass.
    for (uint16_t tag = 1; tag <= streams; ++tag) Answer(tag, {Sense(tag)});
    Answer(static_cast<uint16_t>(streams + 1), {Sense(static_cast<uint16_t>(streams + 1), last)});
  }
  // The first `taken` commands complete, the rest stay pending.
  void TakeCommands(uint32_t taken, uint32_t of) {
    // The last field marks an answer that stays pending. TakeCommands(4, 5) lets tags 1 to 4
    // complete and leaves the fifth hanging. Tests that do not call this leave the command pipe
    // without a script, and their commands complete.
    for (uint32_t i = 0; i < of; ++i) stack.answers[&command].push_back({{}, std::nullopt, i >= taken});
  }
  RETURN_CODE QueueFull() { return QueueFullSS(log, stack.Services(), Streams()); }
  RETURN_CODE TaskSet(uint32_t speed) { return TaskSetFull(log, stack.Services(), Streams(), &statusPipe, speed); }
  size_t Posts(PipeRef pipe) const {
    // Compares pipe addresses, so it counts the transfers of one pipe over all passes.
    return static_cast<size_t>(
        std::count_if(stack.posts.begin(), stack.posts.end(), [&](const Posted& p) { return p.pipe == pipe; }));
  }
};

// ---- TD 4.8 ----

struct LastCase {
  const char* name;
  uint8_t status;
  RETURN_CODE result;
  // The rows the log must hold after the run, in order. Empty means that the outcome adds none,
  // which also holds for some failures.
  std::vector<uint32_t> rows;
};

class QueueFullLastCommand : public testing::TestWithParam<LastCase> {};

// Stream 5 carries the one command the device has no stream for. GOOD and TASK SET FULL both pass
// there; BUSY and CHECK CONDITION fail with the same row. Five command posts in every case show
// that a CHECK CONDITION on the last stream does not start another pass.
TEST_P(QueueFullLastCommand, IsGoodOrTaskSetFull) {
  Device d;
  d.Good(GetParam().status);
  EXPECT_EQ(d.QueueFull(), GetParam().result);
  EXPECT_EQ(d.log.rows, GetParam().rows);
  EXPECT_EQ(d.Posts(&d.command), 5u);
  EXPECT_EQ(d.Posts(&d.status[5]), 1u);
  EXPECT_TRUE(d.log.Has("Status on stream 5 is " + std::to_string(GetParam().status) + "\n"));
  // The text has the 8 written in, so it is expected for BUSY alone. CHECK CONDITION fails too,
  // but with a 2 in its line.
  EXPECT_EQ(d.log.Has("4.10: Status on stream 5 is 8 not TASK SET FULL(40) or GOOD\n"), GetParam().status == 8);
}

INSTANTIATE_TEST_SUITE_P(Cases, QueueFullLastCommand,
                         testing::Values(LastCase{"Good", 0x00, 0, {}}, LastCase{"TaskSetFull", 0x28, 0, {}},
                                         LastCase{"Busy", 0x08, kFailed, {1224}},
                                         LastCase{"CheckCondition", 0x02, kFailed, {1224}}),
                         [](const testing::TestParamInfo<LastCase>& info) { return std::string(info.param.name); });

// TASK SET FULL is accepted from the fifth command only. On tag 2, which is within the device's 4
// streams, it fails the run, without adding a row.
TEST(QueueFull, TaskSetFullBeforeTheLastCommandFails) {
  Device d;
  d.Answer(1, {Sense(1)});
  d.Answer(2, {Sense(2, 0x28)});
  for (uint16_t tag = 3; tag <= 5; ++tag) d.Answer(tag, {Sense(tag)});
  EXPECT_EQ(d.QueueFull(), kFailed);
  EXPECT_TRUE(d.log.Has("SIU for tag = 2 Status is not STATUS_GOOD\n"));
  EXPECT_TRUE(d.log.rows.empty());
}

TEST(QueueFull, AUnitAttentionOnTheFirstStatusRunsAnotherPass) {
  Device d;
  d.Answer(1, {Sense(1, kStatusCheckCondition)});
  for (uint16_t tag = 2; tag <= 5; ++tag) d.Answer(tag, {Sense(tag)});
  // Answers for the second pass, queued behind those of the first. Two passes of five commands
  // make the ten posts checked below.
  d.Good();
  EXPECT_EQ(d.QueueFull(), 0);
  EXPECT_EQ(d.Posts(&d.command), 10u);
  EXPECT_TRUE(d.log.Has("Received CHECK_CONDITION for status #1\n"));
  EXPECT_TRUE(d.log.Has("Resubmitting CIUs and SIUs\n"));
}

// Just the first status can ask for another pass. Here it was GOOD, so the CHECK CONDITION on tag
// 3 gives a warning and fails the run after one pass of five commands.
TEST(QueueFull, ACheckConditionOnALaterStatusOnlyWarns) {
  Device d;
  d.Answer(1, {Sense(1)});
  d.Answer(2, {Sense(2)});
  d.Answer(3, {Sense(3, kStatusCheckCondition)});
  d.Answer(4, {Sense(4)});
  d.Answer(5, {Sense(5)});
  EXPECT_EQ(d.QueueFull(), kFailed);  // the CHECK CONDITION is not GOOD
  EXPECT_EQ(d.Posts(&d.command), 5u);
  EXPECT_EQ(d.log.StatusOf("CHECK_CONDITION received after successful SIU return\n"), TEST_STATUS_WARNING);
}

TEST(QueueFull, SevenPassesAtMost) {
  Device d;
  // Eight passes are scripted and seven are used, 7 * 5 = 35 commands, so it is the limit that
  // ends the run and not a lack of answers. On the last pass the CHECK CONDITION counts as a
  // status that is not GOOD.
  for (int pass = 0; pass < 8; ++pass) {
    d.Answer(1, {Sense(1, kStatusCheckCondition)});
    for (uint16_t tag = 2; tag <= 5; ++tag) d.Answer(tag, {Sense(tag)});
  }
  EXPECT_EQ(d.QueueFull(), kFailed);
  EXPECT_EQ(d.Posts(&d.command), 35u);
  EXPECT_TRUE(d.log.Has("SIU for tag = 1 Status is not STATUS_GOOD\n"));
}

struct QueueFailureCase {
  const char* name;
  // Prepares the fake stack before the run. Most scripts start from Good() and then spoil one
  // answer, so that a single fault explains the verdict.
  std::function<void(Device&)> script;
  std::vector<uint32_t> rows;
  const char* line;
};

class QueueFullFailure : public testing::TestWithParam<QueueFailureCase> {};

TEST_P(QueueFullFailure, Fails) {
  Device d;
  GetParam().script(d);
  EXPECT_EQ(d.QueueFull(), kFailed);
  EXPECT_EQ(d.log.rows, GetParam().rows);
  EXPECT_TRUE(d.log.Has(GetParam().line)) << testing::PrintToString(d.log.Texts());
  // What is still pending at the end is cancelled and awaited.
  EXPECT_EQ(d.stack.cancels > 0, d.stack.unlimitedWaits > 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueFullFailure,
    testing::Values(
        QueueFailureCase{"CommandPipeBlocks",
                         [](Device& d) {
                           d.Good();
                           // All five statuses are ready, but the fifth command stays pending, so
                           // the wait for all transfers times out.
                           d.TakeCommands(4, 5);
                         },
                         {1236, 1238}, "Timed out waiting for all transfers to complete\n"},
        QueueFailureCase{"CommandFails",
                         [](Device& d) {
                           d.Good();
                           // Four plain completions come first, so the failure lands on the fifth
                           // command, the one the log line names.
                           for (int i = 0; i < 4; ++i) d.stack.answers[&d.command].push_back({});
                           d.stack.answers[&d.command].push_back({Bytes(32, 0), kFailed});
                         },
                         {}, "CIU5 scripted"},
        QueueFailureCase{"StatusNeverComes",
                         [](Device& d) {
                           d.Good();
                           // Good() has already queued an answer for stream 5. It must go first,
                           // or the read would take that one and complete.
                           d.stack.answers[&d.status[5]].clear();
                           d.stack.answers[&d.status[5]].push_back({{}, std::nullopt, true});
                         },
                         {1236, 1238}, "Timed out waiting for all transfers to complete\n"},
        QueueFailureCase{"StatusFails",
                         [](Device& d) {
                           d.Good();
                           d.stack.answers[&d.status[3]].front().status = kFailed;
                         },
                         {}, "SIU3 scripted"},
        QueueFailureCase{"SenseOfAnotherTag",
                         [](Device& d) {
                           d.Good();
                           // The status is GOOD, but tag 4 arrives on stream 3. The tag must match
                           // the stream, so this fails with its own row.
                           d.stack.answers[&d.status[3]].front().bytes = Sense(4);
                         },
                         {1227}, "Status on stream 3 is 0\n"},
        QueueFailureCase{"NoSenseIu",
                         [](Device& d) {
                           d.Good();
                           // The tag bytes are right for stream 3, but the first byte is not the
                           // Sense IU id, so it does not count as a status for that stream.
                           d.stack.answers[&d.status[3]].front().bytes = {0x07, 0, 0, 3};
                         },
                         {1236}, "4.3 SIU not received on stream 3 \n"},
        QueueFailureCase{"CommandDoesNotStart", [](Device& d) { d.stack.failStarts = {2}; }, {},
                         "CIU transfer failed\n"},
        QueueFailureCase{"StatusReadDoesNotStart",
                         [](Device& d) {
                           d.Good();
                           // The five commands are started before the status reads, so start 6
                           // falls on a status read, while start 2 in the case above falls on a
                           // command.
                           d.stack.failStarts = {6};
                         },
                         {}, "SIU transfer failed\n"},
        QueueFailureCase{"NoStatusStream", [](Device& d) { d.streams = 39; }, {},
                         "Failed to get Status Stream (40)\n"}),
    [](const testing::TestParamInfo<QueueFailureCase>& info) { return std::string(info.param.name); });

// Three runs share one stack, so the check at the end covers them all: without a command pipe, or
// with an abort reported by refresh, nothing may be posted. The abort code must come back
// unchanged from both tests.
TEST(QueueFull, NoCommandPipeOrAnAbortSendsNothing) {
  Device d;
  QueuedStreams s = d.Streams();
  s.command = nullptr;
  EXPECT_EQ(QueueFullSS(d.log, d.stack.Services(), s), kFailed);
  EXPECT_TRUE(d.log.Has("Failed to get Comamnd Endpoint\n"));
  PipeServices aborted = d.stack.Services();
  aborted.refresh = [] { return kUserAbort; };
  EXPECT_EQ(QueueFullSS(d.log, aborted, d.Streams()), kUserAbort);
  EXPECT_EQ(TaskSetFull(d.log, aborted, d.Streams(), &d.statusPipe, 3), kUserAbort);
  EXPECT_TRUE(d.stack.posts.empty());
}

// ---- TE_08 ----

constexpr uint32_t kHighSpeed = 2;
constexpr uint32_t kSuperSpeed = 3;

// At high speed 33 commands; the Sense IUs on the status pipe.
void AllGoodHs(Device& d, uint8_t from = 17) {
  // Tags 1 to 16 answer GOOD and 17 to 33 TASK SET FULL. At high speed several commands may be
  // refused, not just the last one as on streams. All answers queue on the one status pipe.
  for (uint16_t tag = 1; tag <= 33; ++tag) d.AnswerPipe({Sense(tag, tag >= from ? 0x28 : 0x00)});
}

TEST(TaskSetFullHS, ThirtyThreeCommandsOnTheStatusPipe) {
  Device d;
  AllGoodHs(d);
  EXPECT_EQ(d.TaskSet(kHighSpeed), 0);
  EXPECT_EQ(d.Posts(&d.command), 33u);
  EXPECT_EQ(d.Posts(&d.statusPipe), 33u);
  EXPECT_TRUE(d.log.Has("33 CIUs completed\n"));
  EXPECT_TRUE(d.log.Has("Received SIU with tag 33\n"));
  EXPECT_TRUE(d.log.Has("SIU Status tag = 17 is STATUS_TASK_SET_FULL (40)\n"));
  // All 33 commands completed in time, so no queue depth is reported. The figure is the number
  // taken less one, which would be 32 here.
  EXPECT_FALSE(d.log.Has("This device only supports a queue depth of 32.  Recommended queue depth is 32\n"));
}

// 20 of 33 taken within 2 s: no failure from the queue depth, the rest
// complete while the status is read, and the queue-depth warning says 19.
TEST(TaskSetFullHS, TwentyOfThirtyThreeTaken) {
  Device d;
  AllGoodHs(d);
  d.TakeCommands(20, 33);
  PipeServices services = d.stack.Services();
  // The blocked commands go through once the status reads are posted.
  const auto wait = services.waitAll;
  bool released = false;
  // Wraps the fake's wait, which was copied beforehand so that the wrapper can still call it. The
  // first 20000 ms wait marks the point where the blocked commands are let go; the flag keeps
  // later waits of that length from cancelling again.
  services.waitAll = [&](std::span<const uint32_t> slots, uint32_t ms) {
    if (ms == 20000 && !released) {
      released = true;
      services.cancelAll();  // the fake ends what is pending; these complete as passed below
    }
    return wait(slots, ms);
  };
  // The original function is captured by value before it is replaced; calling services.status from
  // inside would call this lambda again. Once released, even slots report 32 instead of the
  // cancelled result, which brings the completed commands from 20 to 33.
  services.status = [&, status = services.status](uint32_t slot) {
    return released && slot % 2 == 0 ? RETURN_CODE{32} : status(slot);
  };
  // Called directly, because Device::TaskSet would fetch new services from the stack and lose the
  // two replacements.
  EXPECT_EQ(TaskSetFull(d.log, services, d.Streams(), &d.statusPipe, kHighSpeed), 0);
  EXPECT_TRUE(d.log.Has("Warning, timeout waiting for all CIUs to complete\n"));
  EXPECT_TRUE(d.log.Has("20 CIUs completed\n"));
  EXPECT_TRUE(d.log.Has("After processing SIUs, 33 CIUs completed\n"));
  EXPECT_FALSE(d.log.Has("Device is required to support a minimum queue depth of 16\n"));
  EXPECT_EQ(d.log.StatusOf("This device only supports a queue depth of 19.  Recommended queue depth is 32\n"),
            TEST_STATUS_WARNING);
  EXPECT_TRUE(d.log.rows.empty());
}

// The lower side of the limit: 16 commands taken mean a queue depth of 15, below the required 16.
// The run stops before any status read is posted and cancels the 17 pending commands with one
// call.
TEST(TaskSetFullHS, SixteenTakenIsBelowTheMinimumQueueDepth) {
  Device d;
  AllGoodHs(d);
  d.TakeCommands(16, 33);
  EXPECT_EQ(d.TaskSet(kHighSpeed), kFailed);
  EXPECT_EQ(d.log.rows, (std::vector<uint32_t>{1236, 1238}));
  EXPECT_TRUE(d.log.Has("Device is required to support a minimum queue depth of 16\n"));
  EXPECT_TRUE(d.log.Has("Aborting test\n"));
  EXPECT_EQ(d.Posts(&d.statusPipe), 0u) << "the status phase is skipped";
  EXPECT_TRUE(d.log.Has("This device only supports a queue depth of 15.  Recommended queue depth is 32\n"));
  EXPECT_EQ(d.stack.cancels, 1);
}

// The upper side of the limit: 17 taken mean a depth of 16, which is enough. The other 16 commands
// stay pending in this script, so the result is not checked, just the lines about the queue depth.
TEST(TaskSetFullHS, SeventeenTakenIsEnough) {
  Device d;
  AllGoodHs(d);
  d.TakeCommands(17, 33);
  (void)d.TaskSet(kHighSpeed);
  EXPECT_FALSE(d.log.Has("Device is required to support a minimum queue depth of 16\n"));
  EXPECT_TRUE(d.log.Has("This device only supports a queue depth of 16.  Recommended queue depth is 32\n"));
}

TEST(TaskSetFullHS, TheSenseIUsMayComeInAnyOrder) {
  Device d;
  // Answers from tag 33 down to 1. On a shared pipe the order of arrival says nothing about the
  // command, so the tag alone must match them. All are GOOD, which also shows that a run without
  // TASK SET FULL passes.
  for (uint16_t tag = 33; tag >= 1; --tag) d.AnswerPipe({Sense(tag)});
  EXPECT_EQ(d.TaskSet(kHighSpeed), 0);
  EXPECT_TRUE(d.log.rows.empty());
}

// One BUSY among 33 fails the run. Unlike the same status on the last stream at super speed, it
// adds no row.
TEST(TaskSetFullHS, BusyIsNeitherGoodNorTaskSetFull) {
  Device d;
  for (uint16_t tag = 1; tag <= 33; ++tag) d.AnswerPipe({Sense(tag, tag == 33 ? 0x08 : 0x00)});
  EXPECT_EQ(d.TaskSet(kHighSpeed), kFailed);
  EXPECT_TRUE(d.log.Has("SIU for tag = 33 Status is 8.  Expecting TASK_SET_FULL or GOOD\n"));
  EXPECT_TRUE(d.log.rows.empty());
}

// At super speed the number of commands follows the device: 4 streams give 5 commands, with one
// status read on each of streams 1 to 5 and TASK SET FULL on the last.
TEST(TaskSetFullSS, OneMoreThanTheDevicesStreamsEachOnItsStream) {
  Device d;
  d.Good();
  EXPECT_EQ(d.TaskSet(kSuperSpeed), 0);
  EXPECT_EQ(d.Posts(&d.command), 5u);
  for (uint16_t tag = 1; tag <= 5; ++tag) EXPECT_EQ(d.Posts(&d.status[tag]), 1u) << tag;
}

struct SsCase {
  const char* name;
  std::function<void(Device&)> script;
  RETURN_CODE result;
  std::vector<uint32_t> rows;
  const char* line;
};

class TaskSetFullSSCase : public testing::TestWithParam<SsCase> {};

TEST_P(TaskSetFullSSCase, Verdict) {
  Device d;
  GetParam().script(d);
  EXPECT_EQ(d.TaskSet(kSuperSpeed), GetParam().result);
  EXPECT_EQ(d.log.rows, GetParam().rows);
  EXPECT_TRUE(d.log.Has(GetParam().line)) << testing::PrintToString(d.log.Texts());
  // What is still pending at the end is cancelled and awaited.
  EXPECT_EQ(d.stack.cancels > 0, d.stack.unlimitedWaits > 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TaskSetFullSSCase,
    testing::Values(
        SsCase{"LastBusy", [](Device& d) { d.Good(0x08); }, kFailed, {1224},
               "4.10: Status for tag 5 is 8.  It should be TASK SET FULL(40) or GOOD\n"},
        SsCase{"EarlierTaskSetFull",
               [](Device& d) {
                 d.Good();
                 // Replaces the GOOD that Good() queued. At super speed a TASK SET FULL before the
                 // last command is a failure, though high speed accepts it from tag 17 on.
                 d.stack.answers[&d.status[2]].front().bytes = Sense(2, 0x28);
               },
               kFailed, {}, "SIU for tag = 2 Status is not STATUS_GOOD\n"},
        SsCase{"StreamFiveCarriesTagSix",
               [](Device& d) {
                 d.Good();
                 // The status would be accepted for the last command, but it carries tag 6 on
                 // stream 5, so the run fails on the tag.
                 d.stack.answers[&d.status[5]].front().bytes = Sense(6, 0x28);
               },
               kFailed, {1227}, "Did not receive SIU for tag 5\n"},
        SsCase{"NotASenseIu",
               [](Device& d) {
                 d.Good();
                 d.stack.answers[&d.status[2]].front().bytes = {0x07, 0, 0, 2};
               },
               kFailed, {1236}, "4.3 SIU not received on stream 2 \n"},
        SsCase{"CommandPipeBlocks",
               [](Device& d) {
                 d.Good();
                 // One pending command out of five fails the run here, while at high speed 20 of
                 // 33 were enough to go on.
                 d.TakeCommands(4, 5);
               },
               kFailed, {1236, 1238}, "Not all CIUs completed\n"},
        SsCase{"StatusNeverComes",
               [](Device& d) {
                 d.Good();
                 // The commands complete and the read on stream 3 hangs, so the fault shows in the
                 // wait for the five statuses.
                 d.stack.answers[&d.status[3]].front().never = true;
               },
               kFailed, {1236, 1238}, "Waiting for 5 events\n"},
        SsCase{"StatusFails",
               [](Device& d) {
                 d.Good();
                 d.stack.answers[&d.status[3]].front().status = kFailed;
               },
               kFailed, {}, "SIU3 scripted"},
        SsCase{"CommandDoesNotStart", [](Device& d) { d.stack.failStarts = {1}; }, kFailed, {},
               "CIU transfer failed\n"},
        SsCase{"StatusReadDoesNotStart",
               [](Device& d) {
                 d.Good();
                 d.stack.failStarts = {6};
               },
               kFailed, {}, "SIU transfer failed\n"},
        SsCase{"NoStatusStream", [](Device& d) { d.streams = 39; }, kFailed, {}, "Failed to get Status Stream (40)\n"}),
    [](const testing::TestParamInfo<SsCase>& info) { return std::string(info.param.name); });

// At high speed the status comes from the single pipe passed in. A null there fails the run even
// though the lookup by tag would still find streams.
TEST(TaskSetFullHS, NoStatusPipe) {
  Device d;
  AllGoodHs(d);
  EXPECT_EQ(TaskSetFull(d.log, d.stack.Services(), d.Streams(), nullptr, kHighSpeed), kFailed);
  EXPECT_TRUE(d.log.Has("Failed to get Status Endpoint (1)\n"));
}

// A CHECK CONDITION with nothing else wrong asks for another pass.
TEST(TaskSetFullSS, CheckConditionResubmitsEverything) {
  Device d;
  d.Answer(1, {Sense(1, kStatusCheckCondition)});
  for (uint16_t tag = 2; tag <= 5; ++tag) d.Answer(tag, {Sense(tag)});
  // The second pass, all as it should be. Its success replaces the CHECK CONDITION of the first,
  // so the run returns 0 after ten commands.
  d.Good();
  EXPECT_EQ(d.TaskSet(kSuperSpeed), 0);
  EXPECT_EQ(d.Posts(&d.command), 10u);
  EXPECT_TRUE(d.log.Has("Resubmitting CIUs and SIUs\n"));
  EXPECT_FALSE(d.log.Has("Quitting test because there were other errors\n"));
}

// With another failure in the pass, a CHECK CONDITION ends the test.
TEST(TaskSetFullSS, CheckConditionAfterAnotherErrorQuits) {
  Device d;
  // Stream 1 returns something other than a Sense IU, so the pass already holds an error when the
  // CHECK CONDITION on tag 2 is judged. Five command posts show that nothing was sent again.
  d.Answer(1, {{0x07, 0, 0, 1}});
  d.Answer(2, {Sense(2, kStatusCheckCondition)});
  for (uint16_t tag = 3; tag <= 5; ++tag) d.Answer(tag, {Sense(tag)});
  EXPECT_EQ(d.TaskSet(kSuperSpeed), kFailed);
  EXPECT_EQ(d.Posts(&d.command), 5u);
  EXPECT_EQ(d.log.StatusOf("Quitting test because there were other errors\n"), TEST_STATUS_FAIL);
  EXPECT_TRUE(d.log.Has("SIU for tag = 2 Status is not STATUS_GOOD\n"));
}

}  // namespace tasksetfulltest
