// Many commands queued at once on a scripted stack: TD 4.7's command phase,
// data and status phase, CHECK CONDITION scans and final checks over tags
// on their own streams; VH_10's Write Ready stage with Sense IUs set aside
// and the 32 Sense IUs examined in command order.
#include <gtest/gtest.h>

#include <scsitests/queued_commands.h>

#include "fake_pipes.h"
#include "recording_log.h"

namespace queuedtest {

using namespace uas;
using namespace uastest;

// Block size handed to the bodies under test. Each data transfer is one block, so it is also the
// expected length of a data buffer.
constexpr uint32_t kBlock = 512;

// Builds a bare 16-byte Sense IU with the tag in big-endian order: tag 0x0102 puts 1 in byte 2 and
// 2 in byte 3. Byte 6 carries the SCSI status and the rest stays zero, so the default of 0 means
// GOOD and no sense data follows.
Bytes Sense(uint16_t tag, uint8_t status = 0) {
  Bytes iu(16, 0);
  iu[0] = kSenseIuId;
  iu[2] = static_cast<uint8_t>(tag >> 8);
  iu[3] = static_cast<uint8_t>(tag);
  iu[6] = status;
  return iu;
}
// Four bytes with the tag laid out as in Sense(), so a reader tells the two IUs apart by the ID in
// byte 0.
Bytes WriteReady(uint16_t tag) { return {kWriteReadyIuId, 0, static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag)}; }

// Counts exact matches of a whole logged text, including its trailing newline; a line that differs
// in one character counts as zero.
size_t CountOf(const RecordingLog& log, const std::string& line) {
  const std::vector<std::string> texts = log.Texts();
  return static_cast<size_t>(std::count(texts.begin(), texts.end(), line));
}

// The count is the device's streams less stream zero, unless the host opened fewer. With 16 device
// streams, 15 opened still gives 15 and logs nothing, while 14 opened gives 13 and logs the limit.
// Zero on either side must give 0 and not wrap around to a huge unsigned count.
TEST(MultipleCommandCount, OnePerDeviceStreamButStreamZero) {
  struct Case {
    uint32_t device, opened, n;
    bool line;
  };
  for (const Case& c : {Case{16, 16, 15, false}, Case{16, 32, 15, false}, Case{16, 15, 15, false},
                        Case{16, 8, 7, true}, Case{16, 14, 13, true}, Case{0, 16, 0, false}, Case{16, 0, 0, true}}) {
    RecordingLog log;
    EXPECT_EQ(MultipleCommandCount(log, c.device, c.opened), c.n) << c.device << " " << c.opened;
    EXPECT_EQ(log.lines.size(), c.line ? 1u : 0u);
    if (c.line) {
      EXPECT_EQ(log.lines[0].text,
                "Testing with maximum tag " + std::to_string(c.n) + " because of host stream support limitation.");
    }
  }
}

// Streams 1 to 8: command pipe, and per tag a data-out and a status stream.
struct Device {
  // The integers are never used for their values: the address of each one serves as the identity
  // of a pipe, which the fake stack uses as a key and the tests compare.
  int command = 0;
  // Indexed directly by tag. Nine elements make tags 1 to 8 valid, and element 0 is there just to
  // avoid subtracting one.
  std::array<int, 9> dataOut{};
  std::array<int, 9> status{};
  FakePipes stack;
  RecordingLog log;
  uint32_t streams = 4;  // the device's: tags 1 to 3

  // Describes this device to the body under test. The pipes and both lookups point into this
  // object, so it has to stay in place and alive for as long as the result is used. A tag past the
  // arrays yields a null pipe instead of reading out of bounds.
  QueuedStreams Streams() {
    QueuedStreams s;
    s.command = &command;
    s.dataOut = [this](uint16_t tag) -> PipeRef { return tag < dataOut.size() ? &dataOut[tag] : nullptr; };
    s.status = [this](uint16_t tag) -> PipeRef { return tag < status.size() ? &status[tag] : nullptr; };
    s.deviceStreams = streams;
    // More than the device's 4 streams, so the host side does not limit the count and the tests
    // run with tags 1 to 3.
    s.openedStreams = 8;
    s.blockSize = [](uint32_t& size) {
      size = kBlock;
      return RETURN_CODE{0};
    };
    return s;
  }
  // Appends the answers to the tag's status stream, one queue entry per IU, so successive reads of
  // that stream get them in the order written. Calls for the same tag add up.
  void Answer(uint16_t tag, std::initializer_list<Bytes> answers) {
    for (const Bytes& a : answers) stack.answers[&status[tag]].push_back({a});
  }
  // Queues an answer whose last member marks a transfer that stays pending, so the waits on it
  // time out and the body has to cancel it.
  void Never(PipeRef pipe) { stack.answers[pipe].push_back({{}, std::nullopt, true}); }
  RETURN_CODE Run() { return MultipleCommandsSS(log, stack.Services(), Streams()); }
  // Lists the pipes in the order transfers were posted, which lets a test check the sequence of
  // phases. The positions are the same zero-based numbers that failStarts uses.
  std::vector<PipeRef> Pipes() const {
    std::vector<PipeRef> pipes;
    for (const Posted& p : stack.posts) pipes.push_back(p.pipe);
    return pipes;
  }
};

TEST(MultipleCommandsSS, CommandsFirstThenDataAndStatusOnEachTagsStreams) {
  Device d;
  for (uint16_t tag = 1; tag <= 3; ++tag) d.Answer(tag, {Sense(tag)});
  EXPECT_EQ(d.Run(), 0);
  // All three commands go out before any data. After that each tag posts its data-out before its
  // status read, so posts 0 to 2 are commands, 3 and 4 belong to tag 1, 5 and 6 to tag 2, 7 and 8
  // to tag 3.
  EXPECT_EQ(d.Pipes(), (std::vector<PipeRef>{&d.command, &d.command, &d.command, &d.dataOut[1], &d.status[1],
                                             &d.dataOut[2], &d.status[2], &d.dataOut[3], &d.status[3]}));
  for (uint16_t tag = 1; tag <= 3; ++tag) {
    const Bytes& iu = d.stack.posts[tag - 1].written;
    EXPECT_EQ(iu[3], tag);
    // The CDB starts at byte 16 of the Command IU. Here it is WRITE(10), with logical block 1 in
    // bytes 2 to 5 and a length of one block in bytes 7 and 8, the same for each tag.
    EXPECT_EQ(Bytes(iu.begin() + 16, iu.begin() + 26), (Bytes{0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 0}));
  }
  EXPECT_EQ(d.stack.posts[3].written, Bytes(kBlock, 0x11));
  EXPECT_EQ(d.stack.posts[4].length, 268u);
  EXPECT_EQ(CountOf(d.log, "4.10: Status is GOOD or TASK SET FULL\n"), 3u);
  // The command phase's wait covers the three commands, the final one the
  // six data and status transfers.
  ASSERT_GE(d.stack.waits.size(), 2u);
  EXPECT_EQ(d.stack.waits.front().size(), 3u);
  EXPECT_EQ(d.stack.waits.back().size(), 6u);
}

TEST(MultipleCommandsSS, AUnitAttentionOnStreamOneResubmitsItsCommandOnce) {
  Device d;
  // The first read of stream 1 gets CHECK CONDITION and the read posted with the resubmitted
  // command gets GOOD. Without the second entry the retry would have no scripted Sense IU.
  d.Answer(1, {Sense(1, kStatusCheckCondition), Sense(1)});
  d.Answer(2, {Sense(2)});
  d.Answer(3, {Sense(3)});
  EXPECT_EQ(d.Run(), 0);
  const std::vector<PipeRef> pipes = d.Pipes();
  // The first round takes nine posts, and the retry adds just a command and a status read. The
  // data-out transfer is not posted a second time, because the first one still stands for the tag.
  EXPECT_EQ(std::vector<PipeRef>(pipes.end() - 2, pipes.end()), (std::vector<PipeRef>{&d.command, &d.status[1]}));
  EXPECT_EQ(CountOf(d.log, "Resubmitting CIU 1\n"), 1u);
  EXPECT_EQ(CountOf(d.log, "Resubmitting CIU 2\n"), 0u);
  EXPECT_TRUE(d.log.Has("CHECK CONDITION received for SIU 1\n"));
  EXPECT_TRUE(d.log.rows.empty());
}

// Every command refused on every pass: six passes resubmit all three; the
// data stays posted, so the final wait times out and is cancelled.
TEST(MultipleCommandsSS, CheckConditionOnEveryPassEndsAfterSixPasses) {
  Device d;
  for (uint16_t tag = 1; tag <= 3; ++tag) {
    // Seven answers per tag: one for the first status read and one for each of the six
    // resubmissions.
    for (int i = 0; i < 7; ++i) d.Answer(tag, {Sense(tag, kStatusCheckCondition)});
    d.Never(&d.dataOut[tag]);
  }
  EXPECT_EQ(d.Run(), kFailed);
  EXPECT_EQ(CountOf(d.log, "Resubmitting CIU 3\n"), 6u);
  EXPECT_EQ(d.log.rows, (std::vector<uint32_t>{1236, 1238}));
  EXPECT_GE(d.stack.cancels, 1);
  // The cancelled transfers are then waited for without a time limit, once, so that none is still
  // pending when the body returns.
  EXPECT_EQ(d.stack.unlimitedWaits, 1);
}

// A later tag that does not answer after a CHECK CONDITION in the same scan
// ends the scan and the earlier ones are resubmitted.
TEST(MultipleCommandsSS, ALaterTagThatTimesOutAfterACheckConditionResubmits) {
  Device d;
  d.Answer(1, {Sense(1, kStatusCheckCondition), Sense(1)});
  // Tag 2 alone would be a plain timeout. Since tag 1 has already reported CHECK CONDITION in this
  // scan, the timeout leads to a resubmission of tag 1 instead of ending the body at once.
  d.Never(&d.status[2]);
  d.Answer(3, {Sense(3)});
  EXPECT_EQ(d.Run(), kFailed);  // tag 2 never answers: the final wait times out
  EXPECT_EQ(CountOf(d.log, "Resubmitting CIU 1\n"), 1u);
  EXPECT_EQ(d.log.rows, (std::vector<uint32_t>{1236, 1238}));
}

TEST(MultipleCommandsSS, ScanWaitsTwentySecondsForTagOneAndFourForTheOthers) {
  Device d;
  d.Answer(1, {Sense(1, kStatusCheckCondition), Sense(1)});
  d.Answer(2, {Sense(2)});
  d.Answer(3, {Sense(3)});
  PipeServices services = d.stack.Services();
  std::vector<uint32_t> times;
  // Keeps the stack's own wait so the replacement can record the time limit and then pass the call
  // on unchanged. Both locals are captured by reference and must outlive the run below.
  const auto wait = services.waitAll;
  services.waitAll = [&](std::span<const uint32_t> slots, uint32_t ms) {
    // The scan waits for one status read at a time, while the command phase waits on three slots
    // and the final wait on six. Filtering on a single slot therefore keeps just the scan's time
    // limits.
    if (slots.size() == 1) times.push_back(ms);
    return wait(slots, ms);
  };
  EXPECT_EQ(MultipleCommandsSS(d.log, services, d.Streams()), 0);
  // Tag 1's CHECK CONDITION, tag 2's GOOD ends the scan; the second scan
  // finds tag 1 GOOD at once.
  EXPECT_EQ(times, (std::vector<uint32_t>{20000, 4000, 20000}));
}

// One scripted run of the super speed body. The script fills the fake stack before the run; the
// other fields give the expected return code, recorded rows and one log line.
struct SsCase {
  const char* name;
  std::function<void(Device&)> script;
  RETURN_CODE result;
  // Compared as a whole and in order, so an empty list demands that no row is recorded, even when
  // the run fails.
  std::vector<uint32_t> rows;
  // An empty string means that the case does not check a log line.
  const char* line;
};

class MultipleCommandsSSCase : public testing::TestWithParam<SsCase> {};

// Runs one case on a fresh device, so scripts cannot affect each other. The last check pairs
// cancels with unlimited waits: a cancelled transfer may still be using its buffer until that wait
// returns.
TEST_P(MultipleCommandsSSCase, Verdict) {
  Device d;
  GetParam().script(d);
  EXPECT_EQ(d.Run(), GetParam().result);
  EXPECT_EQ(d.log.rows, GetParam().rows);
  if (GetParam().line[0] != '\0') { EXPECT_TRUE(d.log.Has(GetParam().line)) << testing::PrintToString(d.log.Texts()); }
  // Nothing outlives the body.
  EXPECT_EQ(d.stack.unlimitedWaits, d.stack.cancels);
}

// Starting point for cases whose fault lies in a command or data transfer: the status streams all
// answer GOOD, so the failure can come only from what the case adds.
void AllGood(Device& d) {
  for (uint16_t tag = 1; tag <= 3; ++tag) d.Answer(tag, {Sense(tag)});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MultipleCommandsSSCase,
    testing::Values(
        SsCase{"TaskSetFullPasses",
               [](Device& d) {
                 d.Answer(1, {Sense(1)});
                 d.Answer(2, {Sense(2)});
                 // Status 0x28 is TASK SET FULL, which the check accepts next to GOOD, since a
                 // device may run out of room for queued commands.
                 d.Answer(3, {Sense(3, 0x28)});
               },
               0, {}, "4.10: Status is GOOD or TASK SET FULL\n"},
        SsCase{"BusyFails",
               [](Device& d) {
                 d.Answer(1, {Sense(1)});
                 // Status 0x08 is BUSY. It is neither GOOD nor TASK SET FULL, so the run fails
                 // even though tags 1 and 3 succeed.
                 d.Answer(2, {Sense(2, 0x08)});
                 d.Answer(3, {Sense(3)});
               },
               kFailed, {1224}, "SIU Status  is STATUS_BUSY (8)\n"},
        SsCase{"SenseOfAnotherTag",
               [](Device& d) {
                 d.Answer(1, {Sense(1)});
                 // Stream 2 delivers a valid Sense IU that carries tag 3. The status is GOOD, so
                 // the failure comes from comparing the IU's tag with the tag of the stream it
                 // arrived on.
                 d.Answer(2, {Sense(3)});
                 d.Answer(3, {Sense(3)});
               },
               kFailed, {1227}, ""},
        SsCase{"NoSenseIu",
               [](Device& d) {
                 d.Answer(1, {Sense(1)});
                 // A well-formed IU of the wrong kind: the tag matches, but the ID in byte 0 is
                 // not that of a Sense IU.
                 d.Answer(2, {WriteReady(2)});
                 d.Answer(3, {Sense(3)});
               },
               kFailed, {1236}, "SIU not received\n"},
        SsCase{"TagOneNeverAnswers", [](Device& d) { d.Never(&d.status[1]); }, kFailed, {},
               "Timeout waiting for SIU 1 to complete\n"},
        SsCase{"CommandsNeverTaken",
               [](Device& d) {
                 AllGood(d);
                 d.Never(&d.command);
               },
               kFailed, {1236, 1238}, "Timed out waiting for all transfers to complete\n"},
        SsCase{"CommandFails",
               [](Device& d) {
                 AllGood(d);
                 // The empty entry lets the first command succeed with the default answer, which
                 // moves the scripted failure to the second command. The expected text names CIU2
                 // for that reason.
                 d.stack.answers[&d.command].push_back({});
                 d.stack.answers[&d.command].push_back({Bytes(32, 0), kFailed});
               },
               kFailed, {}, "CIU2 scripted"},
        SsCase{"DataFails",
               [](Device& d) {
                 AllGood(d);
                 d.stack.answers[&d.dataOut[2]].push_back({Bytes(kBlock, 0), kFailed});
               },
               kFailed, {}, "Data2 scripted"},
        SsCase{"StatusFails",
               [](Device& d) {
                 d.Answer(1, {Sense(1)});
                 d.stack.answers[&d.status[2]].push_back({Sense(2), kFailed});
                 d.Answer(3, {Sense(3)});
               },
               kFailed, {}, "SIU2 scripted"},
        SsCase{"CommandDoesNotStart", [](Device& d) { d.stack.failStarts = {1}; }, kFailed, {},
               "CIU transfer failed\n"},
        SsCase{"DataDoesNotStart",
               [](Device& d) {
                 AllGood(d);
                 // Starts are numbered from zero across all pipes. Number 5 is the data-out of tag
                 // 2, after three commands and the two transfers of tag 1.
                 d.stack.failStarts = {5};
               },
               kFailed, {}, "Data transfer failed\n"},
        SsCase{"StatusReadDoesNotStart",
               [](Device& d) {
                 AllGood(d);
                 // Number 4 is tag 1's status read, which is posted right after its data-out,
                 // number 3.
                 d.stack.failStarts = {4};
               },
               kFailed, {}, "SIU transfer failed\n"},
        SsCase{"ResubmittedCommandDoesNotStart",
               [](Device& d) {
                 d.Answer(1, {Sense(1, kStatusCheckCondition)});
                 d.Answer(2, {Sense(2)});
                 // Numbers 0 to 8 are the first round, so 9 is the command sent again for tag 1
                 // and 10, used in the next case, is the status read that goes with it.
                 d.stack.failStarts = {9};
               },
               kFailed, {}, "CIU transfer failed\n"},
        SsCase{"ResubmittedStatusReadDoesNotStart",
               [](Device& d) {
                 d.Answer(1, {Sense(1, kStatusCheckCondition)});
                 d.Answer(2, {Sense(2)});
                 d.stack.failStarts = {10};
               },
               kFailed, {}, "SIU transfer failed\n"}),
    [](const testing::TestParamInfo<SsCase>& info) { return std::string(info.param.name); });

// A resubmission that cannot start ends the body: nothing more is posted.
TEST(MultipleCommandsSS, AResubmissionThatCannotStartEndsTheBody) {
  // Start 9 is the resubmitted command and start 10 its status read. All three tags report CHECK
  // CONDITION, so more resubmissions would follow if the body went on.
  for (const size_t failing : {9u, 10u}) {
    Device d;
    for (uint16_t tag = 1; tag <= 3; ++tag)
      for (int i = 0; i < 7; ++i) d.Answer(tag, {Sense(tag, kStatusCheckCondition)});
    d.stack.failStarts = {failing};
    EXPECT_EQ(d.Run(), kFailed);
    // A start that fails is still recorded as a post, so a body that stops right there leaves
    // posts 0 to failing, one more than the index.
    EXPECT_EQ(d.stack.posts.size(), failing + 1);
    EXPECT_EQ(CountOf(d.log, "Waiting for transfer completions\n"), 1u) << "no final wait";
  }
}

TEST(MultipleCommandsSS, AMissingStreamEndsThePhase) {
  for (const bool status : {true, false}) {
    Device d;
    AllGood(d);
    QueuedStreams s = d.Streams();
    if (status)
      s.status = [&d](uint16_t tag) -> PipeRef { return tag == 2 ? nullptr : &d.status[tag]; };
    else
      s.dataOut = [&d](uint16_t tag) -> PipeRef { return tag == 2 ? nullptr : &d.dataOut[tag]; };
    EXPECT_EQ(MultipleCommandsSS(d.log, d.stack.Services(), s), kFailed);
    EXPECT_TRUE(d.log.Has(status ? "Failed to get Status Stream (2)\n" : "Failed to get Data Stream (2)\n"));
    // The count is the same whichever stream is missing. Both of a tag's streams are looked up
    // before either transfer is posted, so a missing status stream leaves no data-out of tag 2
    // behind.
    EXPECT_EQ(d.stack.posts.size(), 5u);  // three commands, tag 1's data and status
  }
}

TEST(MultipleCommandsSS, NothingIsSentWithoutBlockSizeOrCommandPipeOrAfterAnAbort) {
  Device d;
  QueuedStreams s = d.Streams();
  // An arbitrary error value, distinct from kFailed, which shows that the block size error is
  // returned as it is and not replaced by a general failure.
  constexpr RETURN_CODE unknown = static_cast<RETURN_CODE>(0x80000123u);
  s.blockSize = [](uint32_t&) { return unknown; };
  EXPECT_EQ(MultipleCommandsSS(d.log, d.stack.Services(), s), unknown);
  EXPECT_TRUE(d.log.Has("Can't run test without correct block size\n"));
  s = d.Streams();
  s.command = nullptr;
  EXPECT_EQ(MultipleCommandsSS(d.log, d.stack.Services(), s), kFailed);
  EXPECT_TRUE(d.log.Has("Failed to get Comamnd Endpoint\n"));
  PipeServices aborted = d.stack.Services();
  // A user abort reported by refresh stops the body before its first post, and the abort code
  // becomes the result.
  aborted.refresh = [] { return kUserAbort; };
  EXPECT_EQ(MultipleCommandsSS(d.log, aborted, d.Streams()), kUserAbort);
  // The same device served all three runs, so this one check covers each of them.
  EXPECT_TRUE(d.stack.posts.empty());
}

// ---- high speed ----

struct HsDevice {
  int command = 0, dataOut = 0, status = 0;
  FakePipes stack;
  RecordingLog log;
  void Answer(std::initializer_list<Bytes> answers) {
    for (const Bytes& a : answers) stack.answers[&status].push_back({a});
  }
  void Never() { stack.answers[&status].push_back({{}, std::nullopt, true}); }
  // The block size arrives as a result code and a value, here success and one block, instead of
  // through a callback as in the stream body.
  RETURN_CODE Run() { return MultipleCommandsHS(log, stack.Services(), &command, &dataOut, &status, 0, kBlock); }
};

// A sound device: the Sense IU of command i comes before the Write Ready IU
// of command i + 1; it is set aside and the pipe read again.
void SoundOrder(HsDevice& d) {
  d.Answer({WriteReady(1)});
  // For tag 2 this queues Sense 1 and then Write Ready 2. Over the whole script that makes 64
  // answers, 32 of each kind, with Sense 32 left for the end.
  for (uint16_t tag = 2; tag <= 32; ++tag) d.Answer({Sense(static_cast<uint16_t>(tag - 1)), WriteReady(tag)});
  d.Answer({Sense(32)});
}

TEST(MultipleCommandsHS, EarlySenseIUsAreSavedAndAllThirtyTwoChecked) {
  HsDevice d;
  SoundOrder(d);
  EXPECT_EQ(d.Run(), 0);
  // The slots count from zero, so the Sense IU of tag 1 goes to slot 0 and that of tag 31 to slot
  // 30. Slot 31 stays empty until the final read.
  EXPECT_TRUE(d.log.Has("Saving SIU[0]\n"));
  EXPECT_TRUE(d.log.Has("Saving SIU[30]\n"));
  EXPECT_FALSE(d.log.Has("Saving SIU[31]\n"));
  EXPECT_EQ(CountOf(d.log, "Received SIU instead of WRIU\n"), 31u);
  // No new Command IU for a saved Sense IU: 32 commands in all.
  size_t commands = 0;
  for (const Posted& p : d.stack.posts) commands += p.pipe == &d.command ? 1 : 0;
  EXPECT_EQ(commands, 32u);
  // The last Sense IU is read into the one free slot, 16 bytes.
  EXPECT_EQ(d.stack.posts.back().pipe, &d.status);
  EXPECT_EQ(d.stack.posts.back().length, 16u);
  EXPECT_TRUE(d.log.rows.empty());
}

// Every Sense IU comes before its command's Write Ready IU: all 32 are set
// aside, no Sense IU is read at the end, and the last data transfer, still
// pending, is waited for before the results are checked.
TEST(MultipleCommandsHS, WithEverySenseIUSetAsideTheLastDataIsWaitedFor) {
  HsDevice d;
  for (uint16_t tag = 1; tag <= 32; ++tag) d.Answer({Sense(tag), WriteReady(tag)});
  EXPECT_EQ(d.Run(), 0);
  EXPECT_TRUE(d.log.Has("Saving SIU[31]\n"));
  EXPECT_EQ(d.stack.posts.back().pipe, &d.dataOut);
  // Two waits per command (its Sense IU, then its Write Ready IU), then the
  // one for the last data transfer, which leaves nothing to cancel.
  ASSERT_EQ(d.stack.waits.size(), 2u * 32 + 1);
  EXPECT_EQ(d.stack.waits.back().size(), 1u);
  EXPECT_EQ(d.stack.cancels, 0);
  EXPECT_EQ(d.stack.unlimitedWaits, 0);
  EXPECT_TRUE(d.log.rows.empty());
}

TEST(MultipleCommandsHS, SenseIUsOutOfOrderFailTheTagComparison) {
  HsDevice d;
  d.Answer({WriteReady(1)});
  for (uint16_t tag = 2; tag <= 32; ++tag) d.Answer({WriteReady(tag)});
  // With all Write Ready IUs delivered first, nothing is set aside and the 32 Sense IUs are read
  // at the end, in arrival order. The first one carries tag 32 where command 1 is examined, so the
  // tag check fails there and records a single row.
  for (uint16_t tag = 32; tag >= 1; --tag) d.Answer({Sense(tag)});
  EXPECT_EQ(d.Run(), kFailed);
  EXPECT_EQ(d.log.rows, std::vector<uint32_t>{1228});
  EXPECT_TRUE(d.log.Has("SIU 1 VH_05: Tags of SIU and CIU do not match\n"));
}

TEST(MultipleCommandsHS, CheckConditionSendsTheCommandAgain) {
  HsDevice d;
  // Sent in place of the first Write Ready IU. Unlike a Sense IU with GOOD status it is not saved
  // for the final check; the command is repeated, and the sound order then runs from its
  // beginning.
  d.Answer({Sense(1, kStatusCheckCondition)});
  SoundOrder(d);
  EXPECT_EQ(d.Run(), 0);
  EXPECT_TRUE(d.log.Has("Received CHECK_CONDITION, retrying\n"));
  // Post 0 is the first command and post 1 the status read that got CHECK CONDITION. Post 2 is the
  // command again, with no data sent in between because no Write Ready IU had come.
  EXPECT_EQ(d.stack.posts[2].pipe, &d.command);
}

struct HsCase {
  const char* name;
  std::function<void(HsDevice&)> script;
  RETURN_CODE result;
  std::vector<uint32_t> rows;
  const char* line;
};

class MultipleCommandsHSCase : public testing::TestWithParam<HsCase> {};

// As in the stream cases, rows must match exactly and each cancel needs its unlimited wait. Here
// the log line is checked in every case.
TEST_P(MultipleCommandsHSCase, Verdict) {
  HsDevice d;
  GetParam().script(d);
  EXPECT_EQ(d.Run(), GetParam().result);
  EXPECT_EQ(d.log.rows, GetParam().rows);
  EXPECT_TRUE(d.log.Has(GetParam().line)) << testing::PrintToString(d.log.Texts());
  EXPECT_EQ(d.stack.unlimitedWaits, d.stack.cancels);
}

// The sound order with one Sense IU (of `tag`) replaced.
std::function<void(HsDevice&)> WithSense(uint16_t tag, Bytes sense) {
  return [tag, sense](HsDevice& d) {
    d.Answer({WriteReady(1)});
    for (uint16_t t = 2; t <= 32; ++t) d.Answer({t - 1 == tag ? sense : Sense(static_cast<uint16_t>(t - 1)), WriteReady(t)});
    d.Answer({tag == 32 ? sense : Sense(32)});
  };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MultipleCommandsHSCase,
    testing::Values(
        HsCase{"TaskSetFullPasses", WithSense(5, Sense(5, 0x28)), 0, {}, "\nChecking Data and SIU results.\n"},
        HsCase{"BusyFails", WithSense(5, Sense(5, 0x08)), kFailed, {1224}, "SIU 5 Status is not Task Set Full or Good\n"},
        HsCase{"LastSenseNotASenseIu", WithSense(32, WriteReady(32)), kFailed, {1209}, "SIU 32 IUID is not Sense IU ID\n"},
        HsCase{"WriteReadyNeverComes", [](HsDevice& d) { d.Never(); }, kFailed, {1242},
               "Timed out waiting for all transfers to complete\n"},
        HsCase{"SevenSenseIUsThenTheWriteReadyCheck",
               [](HsDevice& d) {
                 // Seven GOOD Sense IUs and no Write Ready IU: the body does not go on to the data
                 // phase but checks the IU it holds, finds the wrong ID, and records 1242 and then
                 // 1232.
                 for (int i = 0; i < 7; ++i) d.Answer({Sense(1)});
               },
               kFailed, {1242, 1232}, "VH_07: IUID is not Write Ready IU ID\n"},
        HsCase{"CommandDoesNotStart", [](HsDevice& d) { d.stack.failStarts = {0}; }, kFailed, {},
               "CIU transfer failed\n"},
        HsCase{"WriteReadyReadDoesNotStart", [](HsDevice& d) { d.stack.failStarts = {1}; }, kFailed, {},
               "WRIU transfer failed\n"},
        HsCase{"DataDoesNotStart",
               [](HsDevice& d) {
                 SoundOrder(d);
                 // Per command the posts are the command, the read for its Write Ready IU, then
                 // the data, so start 2 is the first data transfer. The sound order is needed to
                 // get that far.
                 d.stack.failStarts = {2};
               },
               kFailed, {}, "Data transfer failed\n"},
        HsCase{"CommandFails",
               [](HsDevice& d) {
                 SoundOrder(d);
                 // No empty entry comes first here, so the very first command fails and the text
                 // names CIU1.
                 d.stack.answers[&d.command].push_back({Bytes(32, 0), kFailed});
               },
               kFailed, {}, "CIU1 scripted"},
        HsCase{"WriteReadyFails", [](HsDevice& d) { d.stack.answers[&d.status].push_back({WriteReady(1), kFailed}); },
               kFailed, {}, "WRIU 1 scripted"},
        HsCase{"DataFails",
               [](HsDevice& d) {
                 SoundOrder(d);
                 d.stack.answers[&d.dataOut].push_back({Bytes(kBlock, 0), kFailed});
               },
               kFailed, {}, "Data1 scripted"}),
    [](const testing::TestParamInfo<HsCase>& info) { return std::string(info.param.name); });

TEST(MultipleCommandsHS, NoCommandPipeOrBlockSizeNoCommand) {
  HsDevice d;
  EXPECT_EQ(MultipleCommandsHS(d.log, d.stack.Services(), nullptr, &d.dataOut, &d.status, 0, kBlock), kFailed);
  EXPECT_TRUE(d.log.Has("Failed to get Comamnd Endpoint\n"));
  const RETURN_CODE unknown = static_cast<RETURN_CODE>(0x80000123u);
  // The error code is returned unchanged, and no transfer is built from the size of 0 that comes
  // with it.
  EXPECT_EQ(MultipleCommandsHS(d.log, d.stack.Services(), &d.command, &d.dataOut, &d.status, unknown, 0), unknown);
  EXPECT_TRUE(d.log.Has("Error getting block size\n"));
  EXPECT_TRUE(d.stack.posts.empty());
}

}  // namespace queuedtest
