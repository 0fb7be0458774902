// The sparse tag exchanges and walks on a scripted stack: the units each
// exchange posts and in what order, the CHECK CONDITION passes, what a
// time-out, a failed start or a wrong answer does to the result, and which
// tags the walks test.
#include <gtest/gtest.h>

#include <scsitests/sparse_tags.h>

#include "fake_pipes.h"
#include "recording_log.h"

namespace sparsetest {

using namespace uas;
using namespace uastest;

// Pipes are told apart by address, so four distinct objects make four distinct pipes; the values 1
// to 4 are not read. The addresses are also the keys under which the fake stack's answers are
// queued.
const int kCmd = 1, kIn = 2, kOut = 3, kSts = 4;
const TagPipes kPipes{&kCmd, &kIn, &kOut, &kSts};
// The block size handed to the write exchanges. They move one block, so the data-out post is
// expected to be 512 bytes long.
constexpr uint32_t kBlock = 512;
// Bit 28, with the sign bit clear: a caller that tests for a negative code does not take this
// result for a failure.
constexpr RETURN_CODE kAbortBit = 0x10000000;

// A 16-byte Sense IU with the tag high byte first in bytes 2 and 3 and the status in byte 6; tag
// 20 gives 00 14. It fills the 16-byte status read of the read exchanges exactly and is a short
// answer to the 268-byte one of the write exchanges.
Bytes Sense(uint16_t tag, uint8_t status = 0) {
  Bytes iu(16, 0);
  iu[0] = kSenseIuId;
  iu[2] = static_cast<uint8_t>(tag >> 8);
  iu[3] = static_cast<uint8_t>(tag);
  iu[6] = status;
  return iu;
}
// An 8-byte Response IU whose last byte is the response code. The tables below expect 00h to pass,
// and 08h too at high speed, while 05h fails with row 1260.
Bytes Response(uint16_t tag, uint8_t code) {
  return {kResponseIuId, 0, static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag), 0, 0, 0, code};
}
// Read Ready and Write Ready share this 4-byte form and differ in the id alone, so one helper
// builds both.
Bytes Ready(uint8_t id, uint16_t tag) { return {id, 0, static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag)}; }
// Standard INQUIRY data of a disk with an MMC-6 descriptor: a mismatch.
Bytes MmcOnDisk() {
  // Byte 0 stays 0, the peripheral device type of a disk. The version descriptors of standard
  // INQUIRY data start at byte 58, two bytes each with the high byte first, so eight of them end
  // at 58 + 16 = 74; the first is set to 04E0h here.
  Bytes data(74, 0);
  data[58] = 0x04;
  data[59] = 0xE0;
  return data;
}

// One run's fake stack and log. Answers have to be queued before the exchange is called, and the
// posts and lines are judged after it returns. A test that runs several exchanges takes a new one
// for each, so that posts and rows do not add up.
struct Scripted {
  FakePipes stack;
  RecordingLog log;
  // Appends to the pipe's queue, and the reads on that pipe take the answers in order. At high
  // speed the Ready and Sense IUs share the status pipe, so the list has to follow the order in
  // which the exchange reads them.
  void Answer(PipeRef pipe, std::initializer_list<Bytes> answers) {
    for (const Bytes& a : answers) stack.answers[pipe].push_back({a});
  }
  // Takes up one read of the pipe with an answer that does not arrive. Answers queued after it go
  // to the later reads.
  void Never(PipeRef pipe) { stack.answers[pipe].push_back({{}, std::nullopt, true}); }
  // The pipe of each post in the order posted, a start that was refused included. Index k here and
  // in Lengths is the same transfer, and it is also the number failStarts uses.
  std::vector<PipeRef> Pipes() const {
    std::vector<PipeRef> pipes;
    for (const Posted& p : stack.posts) pipes.push_back(p.pipe);
    return pipes;
  }
  std::vector<uint32_t> Lengths() const {
    std::vector<uint32_t> lengths;
    for (const Posted& p : stack.posts) lengths.push_back(p.length);
    return lengths;
  }
  // Compares whole lines, newline included. Has only tells that a line came at least once; the
  // CHECK CONDITION tests need the number of times to count the passes.
  size_t Count(const std::string& line) const {
    const std::vector<std::string> texts = log.Texts();
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), line));
  }
};

// ---- high speed ----

TEST(SparseWriteHS, WritesOneBlockOfElevenAtLbaOneAfterItsWriteReady) {
  Scripted r;
  // The first status read gets the Write Ready IU and the second the Sense IU. Both carry the
  // command's tag 9.
  r.Answer(&kSts, {Ready(kWriteReadyIuId, 9), Sense(9)});
  EXPECT_EQ(SparseWriteExchangeHS(r.log, r.stack.Services(), kPipes, 9, kBlock), 0);
  EXPECT_EQ(r.Pipes(), (std::vector<PipeRef>{&kCmd, &kSts, &kOut, &kSts}));
  // The read for the Write Ready IU also asks for 268 bytes, though that IU has 4, which leaves
  // room for the Sense IU that comes in its place when the command ends in CHECK CONDITION.
  EXPECT_EQ(r.Lengths(), (std::vector<uint32_t>{32, 268, kBlock, 268}));
  const Bytes& iu = r.stack.posts[0].written;
  // Tag 9 is in bytes 2 and 3. The FFh bytes are part of what is expected, so an IU with those
  // bytes cleared would fail here.
  EXPECT_EQ(Bytes(iu.begin(), iu.begin() + 8), (Bytes{0x01, 0xFF, 0x00, 0x09, 0x81, 0xFF, 0x03, 0xFF}));
  // The command block starts at byte 16 of the IU: WRITE(10), opcode 2Ah, with LBA 1 in its bytes
  // 2 to 5 and a length of one block in bytes 7 and 8.
  EXPECT_EQ(Bytes(iu.begin() + 16, iu.begin() + 26), (Bytes{0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 0}));
  EXPECT_EQ(r.stack.posts[2].written, Bytes(kBlock, 0x11));
  EXPECT_TRUE(r.log.rows.empty());
  // Four transfers with three pauses of 1 ms. The SuperSpeed write exchange is expected to make no
  // pause unless it resubmits.
  EXPECT_EQ(r.stack.sleeps, (std::vector<uint32_t>{1, 1, 1}));
}

// Seven passes of CHECK CONDITION: six said and resubmitted, the seventh goes
// on; the Sense IU in place of the Write Ready IU is logged but does not
// fail the exchange, whose data and status follow.
TEST(SparseWriteHS, SevenCheckConditionsThenTheDataGoesOn) {
  Scripted r;
  // Each pass takes one status answer, so the seven queued here are used up before the good Sense
  // IU queued below is read as the final status.
  for (int i = 0; i < 7; ++i) r.Answer(&kSts, {Sense(3, kStatusCheckCondition)});
  r.Answer(&kSts, {Sense(3)});
  EXPECT_EQ(SparseWriteExchangeHS(r.log, r.stack.Services(), kPipes, 3, kBlock), 0);
  // Seven commands are sent, the first and six resubmissions, and the line is logged once for each
  // resubmission; the seventh CHECK CONDITION is not announced.
  EXPECT_EQ(r.Count("Received CHECK_CONDITION\n"), 6u);
  EXPECT_EQ(r.Count("Sending CIU\n"), 7u);
  // Both rows come from the seventh Sense IU, judged where a Write Ready IU was due. They are
  // logged although the result is 0.
  EXPECT_EQ(r.log.rows, (std::vector<uint32_t>{1242, 1232}));
  // The last two posts are the data and the status read, which shows that the exchange left the
  // resubmit loop and finished.
  EXPECT_EQ(r.Pipes().back(), &kSts);
  EXPECT_EQ(r.Pipes()[r.Pipes().size() - 2], &kOut);
}

// A resubmission repeats the command and the status read. The data is not posted until a pass
// brings the Write Ready IU, so it appears once among the six posts, and no row is logged.
TEST(SparseWriteHS, OneCheckConditionThenTheWriteReady) {
  Scripted r;
  r.Answer(&kSts, {Sense(3, kStatusCheckCondition), Ready(kWriteReadyIuId, 3), Sense(3)});
  EXPECT_EQ(SparseWriteExchangeHS(r.log, r.stack.Services(), kPipes, 3, kBlock), 0);
  EXPECT_EQ(r.Pipes(), (std::vector<PipeRef>{&kCmd, &kSts, &kCmd, &kSts, &kOut, &kSts}));
  EXPECT_TRUE(r.log.rows.empty());
}

// One way for the high-speed write to fail. The script sets up the stack before the exchange runs,
// and it has to answer for tag 1, the tag the test sends.
struct HsFailureCase {
  const char* name;
  std::function<void(Scripted&)> script;
  // Compared exactly: a time-out gives kSparseWaitTimeout, while failed starts, failed completions
  // and wrong answers give kFailed.
  RETURN_CODE result;
  // A start that is refused counts as well: CommandDoesNotStart refuses post 0 and expects 1 here.
  size_t posts;            // transfers started
  const char* line;        // a line the exchange logs
};

class SparseWriteHSFailure : public testing::TestWithParam<HsFailureCase> {};

TEST_P(SparseWriteHSFailure, EndsWithItsResult) {
  Scripted r;
  GetParam().script(r);
  // Tag 1 is fixed for the whole table, which is why a Sense IU of tag 2 serves as the wrong
  // answer in SenseOfAnotherTag.
  EXPECT_EQ(SparseWriteExchangeHS(r.log, r.stack.Services(), kPipes, 1, kBlock), GetParam().result);
  EXPECT_EQ(r.stack.posts.size(), GetParam().posts);
  EXPECT_TRUE(r.log.Has(GetParam().line)) << testing::PrintToString(r.log.Texts());
}

// The posts are 0 the command, 1 the Write Ready read, 2 the data and 3 the status read;
// failStarts uses these numbers. A refused start k ends the exchange with k + 1 posts. A case that
// is to fail at post 2 or later has to answer the Write Ready read first, or the exchange stops at
// two posts.
INSTANTIATE_TEST_SUITE_P(
    Cases, SparseWriteHSFailure,
    testing::Values(
        // The first phase timed out: no data and no status read, but the
        // wait for what is still listed and its completions follow.
        HsFailureCase{"WriteReadyNeverComes", [](Scripted& r) { r.Never(&kSts); }, kSparseWaitTimeout, 2,
                      "Waiting for Data and SIU completion...\n"},
        HsFailureCase{"SenseNeverComes",
                      [](Scripted& r) {
                        // The Write Ready IU lets the exchange go past its first phase, so the
                        // time-out falls on the Sense IU and all four transfers have been posted.
                        r.Answer(&kSts, {Ready(kWriteReadyIuId, 1)});
                        r.Never(&kSts);
                      },
                      kSparseWaitTimeout, 4, "Timed out waiting for all transfers to complete\n"},
        HsFailureCase{"CommandDoesNotStart", [](Scripted& r) { r.stack.failStarts = {0}; }, kFailed, 1,
                      "CIU transfer failed\n"},
        HsFailureCase{"WriteReadyReadDoesNotStart", [](Scripted& r) { r.stack.failStarts = {1}; }, kFailed, 2,
                      "WRIU transfer failed\n"},
        HsFailureCase{"DataDoesNotStart",
                      [](Scripted& r) {
                        r.Answer(&kSts, {Ready(kWriteReadyIuId, 1)});
                        // Post 2 is the data-out transfer; the status read after it is not posted.
                        r.stack.failStarts = {2};
                      },
                      kFailed, 3, "Data transfer failed\n"},
        HsFailureCase{"SenseReadDoesNotStart",
                      [](Scripted& r) {
                        r.Answer(&kSts, {Ready(kWriteReadyIuId, 1)});
                        // Post 3 is the second status read, made when the data has already been
                        // started.
                        r.stack.failStarts = {3};
                      },
                      kFailed, 4, "SIU transfer failed\n"},
        HsFailureCase{"WriteReadyReadFails",
                      [](Scripted& r) { r.stack.answers[&kSts].push_back({Ready(kWriteReadyIuId, 1), kFailed}); }, kFailed,
                      2, "WRIU scripted"},
        HsFailureCase{"DataFails",
                      [](Scripted& r) {
                        r.Answer(&kSts, {Ready(kWriteReadyIuId, 1), Sense(1)});
                        // The data starts but completes with a failure. Its result is judged after
                        // the status read has been posted, hence 4 posts and not the 3 of
                        // DataDoesNotStart. The Sense IU is good, so the data alone causes the
                        // failure.
                        r.stack.answers[&kOut].push_back({Bytes(kBlock, 0), kFailed});
                      },
                      kFailed, 4, "Data scripted"},
        HsFailureCase{"SenseOfAnotherTag", [](Scripted& r) { r.Answer(&kSts, {Ready(kWriteReadyIuId, 1), Sense(2)}); },
                      kFailed, 4, "VH_05: Tags of SIU and CIU do not match\n"}),
    [](const testing::TestParamInfo<HsFailureCase>& info) { return std::string(info.param.name); });

TEST(SparseReadHS, ReadsTheInquiryAfterItsReadReady) {
  Scripted r;
  // The same status pipe brings the Read Ready IU first and the Sense IU after the data.
  r.Answer(&kSts, {Ready(kReadReadyIuId, 4), Sense(4)});
  EXPECT_EQ(SparseReadExchangeHS(r.log, r.stack.Services(), kPipes, 4), 0);
  EXPECT_EQ(r.Pipes(), (std::vector<PipeRef>{&kCmd, &kSts, &kIn, &kSts}));
  // Unlike the write exchange, the status reads ask for the exact sizes of the IUs: 4 bytes for
  // Read Ready and 16 for Sense.
  EXPECT_EQ(r.Lengths(), (std::vector<uint32_t>{32, 4, 224, 16}));
  const Bytes& iu = r.stack.posts[0].written;
  // INQUIRY, opcode 12h, with the allocation length in bytes 3 and 4 of the command block: 00E0h
  // is 224, the length of the data-in read above. The two have to change together.
  EXPECT_EQ(Bytes(iu.begin() + 16, iu.begin() + 22), (Bytes{0x12, 0, 0, 0, 0xE0, 0}));
  EXPECT_EQ(iu[1], 0xFF);
  EXPECT_FALSE(r.log.Has("Timed out waiting for all transfers to complete\n"));
}

// A Read Ready IU of another tag is logged and the exchange goes on.
TEST(SparseReadHS, AReadReadyOfAnotherTagDoesNotFailTheExchange) {
  Scripted r;
  // The Read Ready IU names tag 5 while the command and its Sense IU use tag 4. The mismatch
  // leaves row 1228 and the result stays 0; a wrong tag in the Sense IU does fail the write
  // exchange.
  r.Answer(&kSts, {Ready(kReadReadyIuId, 5), Sense(4)});
  EXPECT_EQ(SparseReadExchangeHS(r.log, r.stack.Services(), kPipes, 4), 0);
  EXPECT_EQ(r.log.rows, std::vector<uint32_t>{1228});
  EXPECT_EQ(r.stack.posts.size(), 4u);
}

TEST(SparseReadHS, VersionDescriptorsOfAnotherDeviceTypeFail) {
  Scripted r;
  r.Answer(&kSts, {Ready(kReadReadyIuId, 4), Sense(4)});
  // Transfers and status are good in this run, so the mismatch in the data is the sole cause of
  // the failure.
  r.Answer(&kIn, {MmcOnDisk()});
  EXPECT_EQ(SparseReadExchangeHS(r.log, r.stack.Services(), kPipes, 4), kFailed);
  EXPECT_EQ(r.log.rows, std::vector<uint32_t>{1256});
  // The line ends in two newlines here and in one from the SuperSpeed exchange. Has compares the
  // whole text, so the two are not interchangeable.
  EXPECT_TRUE(r.log.Has("VA_12: Inquiry data's peripheral device type and version descriptor do not match\n\n"));
}

// The first wait's time-out is only logged; the Read Ready read stays
// listed, so the second wait times out too.
TEST(SparseReadHS, AFirstWaitThatTimesOutGoesOn) {
  Scripted r;
  // The first status read hangs, and the Sense IU queued next goes to the second one.
  r.Never(&kSts);
  r.Answer(&kSts, {Sense(4)});
  EXPECT_EQ(SparseReadExchangeHS(r.log, r.stack.Services(), kPipes, 4), kSparseWaitTimeout);
  // All four transfers are posted in spite of the first time-out, where the write exchange stops
  // after two.
  EXPECT_EQ(r.Pipes(), (std::vector<PipeRef>{&kCmd, &kSts, &kIn, &kSts}));
  EXPECT_EQ(r.Count("Timed out waiting for all transfers to complete\n"), 2u);
  // One cancel for the whole exchange: the first time-out does not cancel the read that is still
  // outstanding.
  EXPECT_EQ(r.stack.cancels, 1);
}

// Like HsFailureCase but without a post count, so this table fixes the result and one logged line
// and not how far the exchange got.
struct ReadFailureCase {
  const char* name;
  std::function<void(Scripted&)> script;
  RETURN_CODE result;
  const char* line;
};

class SparseReadHSFailure : public testing::TestWithParam<ReadFailureCase> {};

TEST_P(SparseReadHSFailure, EndsWithItsResult) {
  Scripted r;
  GetParam().script(r);
  EXPECT_EQ(SparseReadExchangeHS(r.log, r.stack.Services(), kPipes, 1), GetParam().result);
  EXPECT_TRUE(r.log.Has(GetParam().line)) << testing::PrintToString(r.log.Texts());
}

// The posts are 0 the command, 1 the Read Ready read, 2 the data and 3 the status read. "Does not
// start" cases refuse one of these numbers; "fails" cases let the transfer start and complete it
// with kFailed, which is logged under the name of that unit.
INSTANTIATE_TEST_SUITE_P(
    Cases, SparseReadHSFailure,
    testing::Values(
        ReadFailureCase{"CommandDoesNotStart", [](Scripted& r) { r.stack.failStarts = {0}; }, kFailed,
                        "CIU transfer failed\n"},
        ReadFailureCase{"ReadReadyReadDoesNotStart", [](Scripted& r) { r.stack.failStarts = {1}; }, kFailed,
                        "RRIU transfer failed\n"},
        ReadFailureCase{"DataDoesNotStart",
                        [](Scripted& r) {
                          r.Answer(&kSts, {Ready(kReadReadyIuId, 1)});
                          // Post 2 is the data-in read.
                          r.stack.failStarts = {2};
                        },
                        kFailed, "Data transfer failed\n"},
        ReadFailureCase{"SenseReadDoesNotStart",
                        [](Scripted& r) {
                          r.Answer(&kSts, {Ready(kReadReadyIuId, 1)});
                          // Post 3 is the second status read.
                          r.stack.failStarts = {3};
                        },
                        kFailed, "SIU transfer failed\n"},
        ReadFailureCase{"CommandFails",
                        [](Scripted& r) { r.stack.answers[&kCmd].push_back({Bytes(32, 0), kFailed}); }, kFailed,
                        "CIU scripted"},
        ReadFailureCase{"ReadReadyFails",
                        [](Scripted& r) { r.stack.answers[&kSts].push_back({Ready(kReadReadyIuId, 1), kFailed}); },
                        kFailed, "RRIU scripted"},
        ReadFailureCase{"SenseFails",
                        [](Scripted& r) {
                          r.Answer(&kSts, {Ready(kReadReadyIuId, 1)});
                          // Queued behind a good Read Ready IU, so the failure lands on the status
                          // read and is logged under SIU, not RRIU.
                          r.stack.answers[&kSts].push_back({Sense(1), kFailed});
                        },
                        kFailed, "SIU scripted"},
        ReadFailureCase{"SenseNotGood",
                        [](Scripted& r) { r.Answer(&kSts, {Ready(kReadReadyIuId, 1), Sense(1, 0x08)}); }, kFailed,
                        "VA_01 & VA_05: Status is not GOOD\n"}),
    [](const testing::TestParamInfo<ReadFailureCase>& info) { return std::string(info.param.name); });

// Shared by the high-speed and SuperSpeed task management tables. The rows are compared as a
// whole, so an empty list means that no row may be logged, even where the exchange fails.
struct TmCase {
  const char* name;
  std::function<void(Scripted&)> script;
  RETURN_CODE result;
  std::vector<uint32_t> rows;
};

class SparseTaskManagementHS : public testing::TestWithParam<TmCase> {};

TEST_P(SparseTaskManagementHS, AbortTaskSetAnswered) {
  Scripted r;
  GetParam().script(r);
  // The unit is sent with tag 7, so the scripted Response IUs carry 7 too.
  EXPECT_EQ(SparseTaskManagementExchangeHS(r.log, r.stack.Services(), kPipes, 7), GetParam().result);
  EXPECT_EQ(r.log.rows, GetParam().rows);
  // Guards the index below. It holds in UnitDoesNotStart as well, because the fake records a post
  // even when it refuses the start.
  ASSERT_GE(r.stack.posts.size(), 1u);
  // ABORT TASK SET, function 02h, for tag 7. Bytes 1 and 5 are FFh here, while the burst of
  // Response IU packet tests sends zero there.
  EXPECT_EQ(r.stack.posts[0].written,
            (Bytes{0x05, 0xFF, 0x00, 0x07, 0x02, 0xFF, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// A bad response code logs row 1260, whereas a transfer that fails, does not start or times out
// logs no row. The high-speed exchange tells a time-out apart by its own result.
INSTANTIATE_TEST_SUITE_P(
    Cases, SparseTaskManagementHS,
    testing::Values(TmCase{"Complete", [](Scripted& r) { r.Answer(&kSts, {Response(7, 0x00)}); }, 0, {}},
                    TmCase{"Succeeded", [](Scripted& r) { r.Answer(&kSts, {Response(7, 0x08)}); }, 0, {}},
                    TmCase{"Failed", [](Scripted& r) { r.Answer(&kSts, {Response(7, 0x05)}); }, kFailed, {1260}},
                    TmCase{"NeverAnswered", [](Scripted& r) { r.Never(&kSts); }, kSparseWaitTimeout, {}},
                    TmCase{"AnswerFails",
                           [](Scripted& r) { r.stack.answers[&kSts].push_back({Response(7, 0), kFailed}); }, kFailed, {}},
                    TmCase{"UnitDoesNotStart", [](Scripted& r) { r.stack.failStarts = {0}; }, kFailed, {}},
                    TmCase{"AnswerReadDoesNotStart", [](Scripted& r) { r.stack.failStarts = {1}; }, kFailed, {}}),
    [](const testing::TestParamInfo<TmCase>& info) { return std::string(info.param.name); });

// The missing status pipe has to be found before the unit goes out; otherwise the device would
// answer a unit whose response could not be read.
TEST(SparseTaskManagementHS, NoStatusPipeNoUnit) {
  Scripted r;
  const TagPipes noStatus{&kCmd, &kIn, &kOut, nullptr};
  EXPECT_LT(SparseTaskManagementExchangeHS(r.log, r.stack.Services(), noStatus, 1), 0);
  EXPECT_TRUE(r.stack.posts.empty());
}

// Before anything is sent each exchange asks for the operator's abort (the
// SuperSpeed task management exchange excepted) and for its pipes.
struct ReadyCase {
  const char* name;
  // Gives the six exchanges one shape. Tag, block size and block size result are fixed in the
  // lambdas of the table.
  std::function<RETURN_CODE(RecordingLog&, const PipeServices&, const TagPipes&)> exchange;
  // False for the SuperSpeed task management exchange alone, which does not ask for the abort; its
  // result under an abort is not judged.
  bool refreshes;
  // The pipes whose absence has to stop the exchange. A write does not list data-in, nor a read
  // data-out.
  std::vector<int> needs;  // 0 command, 1 data-in, 2 data-out, 3 status
};

class SparseExchangeReady : public testing::TestWithParam<ReadyCase> {};

TEST_P(SparseExchangeReady, AnAbortOrAMissingPipeSendsNothing) {
  Scripted r;
  PipeServices aborted = r.stack.Services();
  // Replaces the refresh in a copy of the services, so the abort is reported at the first question
  // and all four pipes are present: nothing but the abort can stop the run.
  aborted.refresh = [] { return kUserAbort; };
  const RETURN_CODE rc = GetParam().exchange(r.log, aborted, kPipes);
  if (GetParam().refreshes) {
    EXPECT_EQ(rc, kUserAbort);
    EXPECT_TRUE(r.stack.posts.empty());
  }
  // Each pipe the exchange uses, missing: no unit, a failure.
  for (const int missing : GetParam().needs) {
    // A fresh copy in each round, so exactly one pipe is missing at a time.
    TagPipes p = kPipes;
    (missing == 0 ? p.command : missing == 1 ? p.dataIn : missing == 2 ? p.dataOut : p.status) = nullptr;
    // A new stack and log for each missing pipe; with a shared one, a unit posted in an earlier
    // round would make the later checks fail too.
    Scripted s;
    EXPECT_EQ(GetParam().exchange(s.log, s.stack.Services(), p), kFailed) << missing;
    EXPECT_TRUE(s.stack.posts.empty()) << missing;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Exchanges, SparseExchangeReady,
    testing::Values(
        ReadyCase{"WriteHS",
                  [](RecordingLog& log, const PipeServices& pipes, const TagPipes& p) {
                    return SparseWriteExchangeHS(log, pipes, p, 1, kBlock);
                  },
                  true, {0, 2, 3}},
        ReadyCase{"ReadHS",
                  [](RecordingLog& log, const PipeServices& pipes, const TagPipes& p) {
                    return SparseReadExchangeHS(log, pipes, p, 1);
                  },
                  true, {0, 1, 3}},
        ReadyCase{"TaskManagementHS",
                  [](RecordingLog& log, const PipeServices& pipes, const TagPipes& p) {
                    return SparseTaskManagementExchangeHS(log, pipes, p, 1);
                  },
                  true, {0, 3}},
        ReadyCase{"WriteSS",
                  [](RecordingLog& log, const PipeServices& pipes, const TagPipes& p) {
                    // The 0 before the block size is the result of finding that size. A failure in
                    // its place stops the exchange, as NoBlockSizeNoTransfer shows.
                    return SparseWriteExchangeSS(log, pipes, p, 1, 0, kBlock);
                  },
                  true, {0, 2, 3}},
        ReadyCase{"ReadSS",
                  [](RecordingLog& log, const PipeServices& pipes, const TagPipes& p) {
                    return SparseReadExchangeSS(log, pipes, p, 1);
                  },
                  true, {0, 1, 3}},
        ReadyCase{"TaskManagementSS",
                  [](RecordingLog& log, const PipeServices& pipes, const TagPipes& p) {
                    return SparseTaskManagementExchangeSS(log, pipes, p, 1);
                  },
                  false, {0, 3}}),
    [](const testing::TestParamInfo<ReadyCase>& info) { return std::string(info.param.name); });

// The device answers every tag right: 64 tags, three exchanges each.
void AnswerEveryTag(Scripted& r, uint16_t last) {
  // Five status answers for each tag, in the order they are read: Write Ready and Sense for the
  // write, Read Ready and Sense for the read, Response for the abort. They share one queue, so a
  // missing or extra answer would shift those of the later tags.
  for (uint16_t tag = 1; tag <= last; ++tag) {
    r.Answer(&kSts, {Ready(kWriteReadyIuId, tag), Sense(tag), Ready(kReadReadyIuId, tag), Sense(tag),
                     Response(tag, 0)});
  }
}

TEST(SparseTagsHS, TagsOneToSixtyFourInTheOrderWriteReadAbort) {
  Scripted r;
  AnswerEveryTag(r, 64);
  EXPECT_EQ(SparseTagsHS(r.log, r.stack.Services(), kPipes, kBlock), 0);
  // Ten transfers for each tag: four for the write, four for the read and two for the abort, so
  // 640 in all.
  EXPECT_EQ(r.stack.posts.size(), 64u * 10u);
  EXPECT_EQ(r.Count("\n3) TMIU -> RIU\n"), 64u);
  const Bytes& last = r.stack.posts.back().written;  // the last Response IU read
  // The post before the last is the Task Management IU of the last tag. Its byte 3 is the low byte
  // of the tag, which shows that the walk ended at 64.
  EXPECT_EQ(r.stack.posts[r.stack.posts.size() - 2].written[3], 64);
  EXPECT_EQ(last.size(), 8u);
}

TEST(SparseTagsHS, AFailedExchangeEndsTheTags) {
  Scripted r;
  AnswerEveryTag(r, 1);
  // The write of tag 2 is answered well, and its read ends with status 08h, which is not GOOD. No
  // Response IU is queued because the abort of tag 2 is not reached.
  r.Answer(&kSts, {Ready(kWriteReadyIuId, 2), Sense(2), Ready(kReadReadyIuId, 2), Sense(2, 0x08)});
  EXPECT_EQ(SparseTagsHS(r.log, r.stack.Services(), kPipes, kBlock), kFailed);
  // 10 transfers for tag 1, then 4 for the write and 4 for the read of tag 2.
  EXPECT_EQ(r.stack.posts.size(), 18u);  // tag 1 whole, tag 2's write and read
  EXPECT_EQ(r.Count("\n3) TMIU -> RIU\n"), 1u);
}

// ---- SuperSpeed ----

TEST(SparseWriteSS, CommandDataAndStatusAtOnceOnTheTagsStreams) {
  Scripted r;
  // At SuperSpeed no Write Ready IU is read: the one status read takes the Sense IU directly.
  r.Answer(&kSts, {Sense(20)});
  EXPECT_EQ(SparseWriteExchangeSS(r.log, r.stack.Services(), kPipes, 20, 0, kBlock), 0);
  // Three posts, with the data started before any status is known.
  EXPECT_EQ(r.Pipes(), (std::vector<PipeRef>{&kCmd, &kOut, &kSts}));
  EXPECT_EQ(r.Lengths(), (std::vector<uint32_t>{32, kBlock, 268}));
  EXPECT_TRUE(r.stack.sleeps.empty());
  EXPECT_TRUE(r.log.Has("Running test with block size 512\n\n"));
  EXPECT_TRUE(r.log.Has("Block size is 512\n\n"));
}

TEST(SparseWriteSS, TwoCheckConditionsResubmittedAHundredMillisecondsApart) {
  Scripted r;
  r.Answer(&kSts, {Sense(20, kStatusCheckCondition), Sense(20, kStatusCheckCondition), Sense(20)});
  EXPECT_EQ(SparseWriteExchangeSS(r.log, r.stack.Services(), kPipes, 20, 0, kBlock), 0);
  // The data is posted once and stays in place. Each resubmission posts the command and a status
  // read, so two of them add four posts to the first three.
  EXPECT_EQ(r.Pipes(), (std::vector<PipeRef>{&kCmd, &kOut, &kSts, &kCmd, &kSts, &kCmd, &kSts}));
  EXPECT_EQ(r.stack.sleeps, (std::vector<uint32_t>{100, 100}));
  // Matched letter for letter, and not the same text as the line of the high-speed exchange.
  EXPECT_EQ(r.Count("Recieved CHECK_CONDITION\n"), 2u);
}

// Shared by the SuperSpeed write and read tables. The write test sends tag 20 and the read test
// tag 17, so a script has to answer with the tag of its own table.
struct SsCase {
  const char* name;
  std::function<void(Scripted&)> script;
  RETURN_CODE result;
  std::vector<uint32_t> rows;
  const char* line;
};

class SparseWriteSSFailure : public testing::TestWithParam<SsCase> {};

TEST_P(SparseWriteSSFailure, EndsWithItsResult) {
  Scripted r;
  GetParam().script(r);
  EXPECT_EQ(SparseWriteExchangeSS(r.log, r.stack.Services(), kPipes, 20, 0, kBlock), GetParam().result);
  EXPECT_EQ(r.log.rows, GetParam().rows);
  EXPECT_TRUE(r.log.Has(GetParam().line)) << testing::PrintToString(r.log.Texts());
}

// The posts are 0 the command, 1 the data and 2 the status read; a resubmission adds 3, the
// command again. A time-out gives kFailed and two rows here, not the kSparseWaitTimeout of the
// high-speed exchange. Transfers that fail or do not start leave no row.
INSTANTIATE_TEST_SUITE_P(
    Cases, SparseWriteSSFailure,
    testing::Values(
        SsCase{"StatusNeverComes", [](Scripted& r) { r.Never(&kSts); }, kFailed, {1236, 1238},
               "Timed out waiting for all transfers to complete\n"},
        SsCase{"WriteReadyOnTheStatusStream", [](Scripted& r) { r.Answer(&kSts, {Ready(kWriteReadyIuId, 20)}); }, kFailed,
               {1240, 1210}, "VS_06:  SIU bIUID is WRITE_READ_IU_ID\n"},
        SsCase{"CommandDoesNotStart", [](Scripted& r) { r.stack.failStarts = {0}; }, kFailed, {}, "CIU transfer failed\n"},
        SsCase{"DataDoesNotStart", [](Scripted& r) { r.stack.failStarts = {1}; }, kFailed, {}, "Data transfer failed\n"},
        SsCase{"StatusReadDoesNotStart", [](Scripted& r) { r.stack.failStarts = {2}; }, kFailed, {},
               "SIU transfer failed\n"},
        SsCase{"ResubmittedCommandDoesNotStart",
               [](Scripted& r) {
                 r.Answer(&kSts, {Sense(20, kStatusCheckCondition)});
                 // The CHECK CONDITION uses up posts 0 to 2, so 3 is the command sent again.
                 r.stack.failStarts = {3};
               },
               kFailed, {}, "CIU transfer failed\n"},
        SsCase{"DataFails", [](Scripted& r) {
                 r.Answer(&kSts, {Sense(20)});
                 // The status is good, so the failure of the data completion has to be enough to
                 // fail the exchange.
                 r.stack.answers[&kOut].push_back({Bytes(kBlock, 0), kFailed});
               },
               kFailed, {}, "Data scripted"},
        SsCase{"CommandFails", [](Scripted& r) {
                 r.Answer(&kSts, {Sense(20)});
                 r.stack.answers[&kCmd].push_back({Bytes(32, 0), kFailed});
               },
               kFailed, {}, "CIU scripted"}),
    [](const testing::TestParamInfo<SsCase>& info) { return std::string(info.param.name); });

TEST(SparseWriteSS, NoBlockSizeNoTransfer) {
  Scripted r;
  // Bit 31 is set, so the code is negative. Being different from a plain kFailed, it shows that
  // the exchange hands the caller's code back unchanged.
  const RETURN_CODE unknown = static_cast<RETURN_CODE>(0x80000123u);
  EXPECT_EQ(SparseWriteExchangeSS(r.log, r.stack.Services(), kPipes, 20, unknown, 0), unknown);
  EXPECT_TRUE(r.log.Has("Can't run test without correct block size\n"));
  EXPECT_TRUE(r.stack.posts.empty());
}

TEST(SparseReadSS, CommandDataAndSixteenBytesOfStatus) {
  Scripted r;
  r.Answer(&kSts, {Sense(17)});
  EXPECT_EQ(SparseReadExchangeSS(r.log, r.stack.Services(), kPipes, 17), 0);
  EXPECT_EQ(r.Pipes(), (std::vector<PipeRef>{&kCmd, &kIn, &kSts}));
  // The status read asks for 16 bytes, where the SuperSpeed write asks for 268.
  EXPECT_EQ(r.Lengths(), (std::vector<uint32_t>{32, 224, 16}));
}

class SparseReadSSFailure : public testing::TestWithParam<SsCase> {};

TEST_P(SparseReadSSFailure, EndsWithItsResult) {
  Scripted r;
  GetParam().script(r);
  EXPECT_EQ(SparseReadExchangeSS(r.log, r.stack.Services(), kPipes, 17), GetParam().result);
  EXPECT_EQ(r.log.rows, GetParam().rows);
  EXPECT_TRUE(r.log.Has(GetParam().line)) << testing::PrintToString(r.log.Texts());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SparseReadSSFailure,
    testing::Values(
        SsCase{"StatusNeverComes", [](Scripted& r) { r.Never(&kSts); }, kFailed, {1236, 1237},
               "Timed out waiting for all transfers to complete\n"},
        // A Read Ready IU: neither the Sense IU check nor the version check.
        SsCase{"ReadReadyOnTheStatusStream",
               [](Scripted& r) {
                 r.Answer(&kSts, {Ready(kReadReadyIuId, 17)});
                 // This data would log row 1256 if it were looked at. Row 1239 alone shows that
                 // the version check was left out.
                 r.Answer(&kIn, {MmcOnDisk()});
               },
               kFailed, {1239}, "VS_04: IUID is not READ_READ_IU_ID\n"},
        SsCase{"VersionDescriptorsDoNotFit",
               [](Scripted& r) {
                 r.Answer(&kSts, {Sense(17)});
                 // The same data as above behind a proper Sense IU: now the version check runs and
                 // is the one thing that fails.
                 r.Answer(&kIn, {MmcOnDisk()});
               },
               kFailed, {1256}, "VA_12: Inquiry data's peripheral device type and version descriptor do not match\n"},
        SsCase{"SenseOfAnotherTag", [](Scripted& r) { r.Answer(&kSts, {Sense(18)}); }, kFailed, {1227},
               "VS_09: Tags of SIU and CIU did not match\n"},
        SsCase{"DataDoesNotStart", [](Scripted& r) { r.stack.failStarts = {1}; }, kFailed, {}, "Data transfer failed\n"},
        SsCase{"StatusFails", [](Scripted& r) { r.stack.answers[&kSts].push_back({Sense(17), kFailed}); }, kFailed, {},
               "SIU scripted"}),
    [](const testing::TestParamInfo<SsCase>& info) { return std::string(info.param.name); });

class SparseTaskManagementSS : public testing::TestWithParam<TmCase> {};

TEST_P(SparseTaskManagementSS, AbortTaskSetAnswered) {
  Scripted r;
  GetParam().script(r);
  EXPECT_EQ(SparseTaskManagementExchangeSS(r.log, r.stack.Services(), kPipes, 7), GetParam().result);
  EXPECT_EQ(r.log.rows, GetParam().rows);
}

// Against the high-speed table, a time-out gives kFailed here, and a response with tag 8 to a unit
// with tag 7 fails with row 1227.
INSTANTIATE_TEST_SUITE_P(
    Cases, SparseTaskManagementSS,
    testing::Values(TmCase{"Complete", [](Scripted& r) { r.Answer(&kSts, {Response(7, 0x00)}); }, 0, {}},
                    TmCase{"Failed", [](Scripted& r) { r.Answer(&kSts, {Response(7, 0x05)}); }, kFailed, {1260}},
                    TmCase{"OfAnotherTag", [](Scripted& r) { r.Answer(&kSts, {Response(8, 0x00)}); }, kFailed, {1227}},
                    // No assertion for a time-out here.
                    TmCase{"NeverAnswered", [](Scripted& r) { r.Never(&kSts); }, kFailed, {}},
                    TmCase{"AnswerFails",
                           [](Scripted& r) { r.stack.answers[&kSts].push_back({Response(7, 0), kFailed}); }, kFailed, {}},
                    TmCase{"UnitDoesNotStart", [](Scripted& r) { r.stack.failStarts = {0}; }, kFailed, {}},
                    TmCase{"AnswerReadDoesNotStart", [](Scripted& r) { r.stack.failStarts = {1}; }, kFailed, {}}),
    [](const testing::TestParamInfo<TmCase>& info) { return std::string(info.param.name); });

TEST(SparseTaskManagementSS, NoStatusStreamNoUnit) {
  Scripted r;
  EXPECT_EQ(SparseTaskManagementExchangeSS(r.log, r.stack.Services(), {&kCmd, &kIn, &kOut, nullptr}, 7), kFailed);
  EXPECT_TRUE(r.stack.posts.empty());
}

// The walk over the streams above the device's own: one set of pipes per tag.
struct Streams {
  // Four pipes for each of the tags 0 to 63, told apart by the addresses of these elements. A copy
  // would have other addresses, so the object that was scripted has to be the one the walk uses.
  std::array<int, 64 * 4> ids{};
  TagPipes Of(uint16_t tag) const {
    // Tag 16 gets elements 64 to 67, in the member order of TagPipes. A tag of 64 or more would
    // run past the array.
    const int* base = &ids[static_cast<size_t>(tag) * 4];
    return {&base[0], &base[1], &base[2], &base[3]};
  }
};

// The walk tests the tags from the device's count up to one below the opened count: 16 and 32 give
// tags 16 to 31.
SparseStreams StreamsFor(const Streams& s, uint32_t device, uint32_t opened) {
  SparseStreams streams;
  // Holds a reference to the Streams, which therefore has to outlive the returned object.
  streams.pipesOf = [&s](uint16_t tag) { return s.Of(tag); };
  streams.deviceStreams = device;
  streams.openedStreams = opened;
  // The size comes back through the parameter and the code as the result; 0 means that the size is
  // known.
  streams.blockSize = [](uint32_t& size) {
    size = kBlock;
    return RETURN_CODE{0};
  };
  return streams;
}

// Three answers on the status stream of the tag: Sense for the write, Sense for the read, Response
// for the abort. No Ready IUs are queued at SuperSpeed. A response such as 05h makes only the
// abort fail.
void AnswerStreamTag(Scripted& r, const Streams& s, uint16_t tag, uint8_t response = 0) {
  const TagPipes p = s.Of(tag);
  r.Answer(p.status, {Sense(tag), Sense(tag), Response(tag, response)});
}

// Device MaxStreams 16, host MaxPSA 7: 32 streams opened, tags 16 to 31.
TEST(SparseTagsSS, TagsFromTheDevicesStreamCountToTheLastOpened) {
  Scripted r;
  Streams s;
  for (uint16_t tag = 16; tag < 32; ++tag) AnswerStreamTag(r, s, tag);
  // Starts as the opposite of what is expected, so the check below fails if the walk does not set
  // it.
  bool ends = true;
  EXPECT_EQ(SparseTagsSS(r.log, r.stack.Services(), StreamsFor(s, 16, 32), ends), 0);
  EXPECT_FALSE(ends);
  // Eight transfers for each tag: three for the write, three for the read, two for the abort.
  ASSERT_EQ(r.stack.posts.size(), 16u * 8u);
  for (size_t i = 0; i < r.stack.posts.size(); ++i) {
    // Post 0 belongs to tag 16, post 8 to tag 17 and post 127 to tag 31.
    const uint16_t tag = static_cast<uint16_t>(16 + i / 8);
    const PipeRef command = s.Of(tag).command;
    const PipeRef pipe = r.stack.posts[i].pipe;
    // Every unit but the Command and Task Management IUs goes on the tag's own stream.
    EXPECT_TRUE(pipe == command || pipe == s.Of(tag).dataOut || pipe == s.Of(tag).dataIn || pipe == s.Of(tag).status)
        << i;
  }
  EXPECT_TRUE(r.log.Has("\nTag = 16\n"));
  EXPECT_TRUE(r.log.Has("\nTag = 31\n"));
  // The neighbours on both sides: 15 is still one of the device's own streams, and 32 was not
  // opened.
  EXPECT_FALSE(r.log.Has("\nTag = 15\n"));
  EXPECT_FALSE(r.log.Has("\nTag = 32\n"));
}

// Host MaxPSA 3: 16 streams opened, as many as the device's: no tag.
TEST(SparseTagsSS, NoStreamsAboveTheDevicesAbortsWithTheWarning) {
  // As many streams as the device has, and fewer. With 8 opened, an unsigned 8 - 16 would wrap to
  // a huge number, so this case shows that the walk still finds no tag.
  for (uint32_t opened : {16u, 8u}) {
    Scripted r;
    Streams s;
    bool ends = false;
    // The abort result comes with ends set to true, unlike a failed exchange, which leaves ends
    // false.
    EXPECT_EQ(SparseTagsSS(r.log, r.stack.Services(), StreamsFor(s, 16, opened), ends), kAbortBit);
    EXPECT_TRUE(ends);
    EXPECT_TRUE(r.stack.posts.empty());
    EXPECT_EQ(r.log.StatusOf("This host does not support enough streams to test Sparse Tag support on this device\n"),
              TEST_STATUS_WARNING);
  }
}

TEST(SparseTagsSS, OneStreamAboveTheDevicesIsOneTag) {
  Scripted r;
  Streams s;
  AnswerStreamTag(r, s, 16);
  bool ends = true;
  // The smallest range that holds a tag: 17 opened streams leave tag 16 alone, with its 8
  // transfers.
  EXPECT_EQ(SparseTagsSS(r.log, r.stack.Services(), StreamsFor(s, 16, 17), ends), 0);
  EXPECT_EQ(r.stack.posts.size(), 8u);
}

struct WalkCase {
  const char* name;
  // Also takes the Streams, because at SuperSpeed each tag has a status stream of its own to be
  // answered.
  std::function<void(Scripted&, const Streams&)> script;
  RETURN_CODE result;
  size_t posts;
};

class SparseTagsSSFailure : public testing::TestWithParam<WalkCase> {};

TEST_P(SparseTagsSSFailure, AFailedExchangeEndsTheTags) {
  Scripted r;
  Streams s;
  GetParam().script(r, s);
  bool ends = true;
  // Device 4 and opened 8 would give tags 4 to 7; the scripts make tag 4 or 5 fail, so later tags
  // would show up as extra posts.
  EXPECT_EQ(SparseTagsSS(r.log, r.stack.Services(), StreamsFor(s, 4, 8), ends), GetParam().result);
  EXPECT_FALSE(ends);
  EXPECT_EQ(r.stack.posts.size(), GetParam().posts);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SparseTagsSSFailure,
    testing::Values(
        // A write that fails: no read and no abort for that tag.
        WalkCase{"Write", [](Scripted& r, const Streams& s) { r.Answer(s.Of(4).status, {Sense(4, 0x08)}); }, kFailed, 3},
        WalkCase{"Read",
                 [](Scripted& r, const Streams& s) {
                   AnswerStreamTag(r, s, 4);
                   // 8 transfers for tag 4, then 3 for the write and 3 for the failing read of tag
                   // 5, make 14.
                   r.Answer(s.Of(5).status, {Sense(5), Sense(5, 0x08)});
                 },
                 kFailed, 14},
        WalkCase{"TaskManagement",
                 [](Scripted& r, const Streams& s) {
                   AnswerStreamTag(r, s, 4);
                   // The abort of tag 5 is its last step, so both tags post all their 8 transfers,
                   // 16 in all, before the failure shows.
                   AnswerStreamTag(r, s, 5, 0x05);
                 },
                 kFailed, 16}),
    [](const testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

TEST(SparseTagsSS, AWritesWarningIsNotFolded) {
  Scripted r;
  Streams s;
  AnswerStreamTag(r, s, 4);
  // Device 4 and opened 5 leave tag 4 as the only one.
  SparseStreams streams = StreamsFor(s, 4, 5);
  // The write's refresh warns (bit 30): the tag passes and nothing is kept of it.
  FakePipes& stack = r.stack;
  PipeServices services = stack.Services();
  // Bit 31 is clear, so the code is positive and not a failure. The replacement answers this way
  // at every call, so the refresh of the read warns as well.
  services.refresh = [] { return static_cast<RETURN_CODE>(0x40000000u); };
  bool ends = true;
  const RETURN_CODE rc = SparseTagsSS(r.log, services, streams, ends);
  // A full tag of 8 transfers: the warning did not cut the walk short.
  EXPECT_EQ(r.stack.posts.size(), 8u);
  EXPECT_EQ(static_cast<uint32_t>(rc) & 0x40000000u, 0u);
}

TEST(SparseSpeed, OnlyAHighSpeedDeviceIsRefused) {
  for (uint32_t speed : {0u, 1u, 2u, 3u, 4u}) {
    RecordingLog log;
    // Speed 2 is the one value refused; 0 and 1 are let through just like 3 and 4.
    EXPECT_EQ(SparseSpeedAllowed(log, speed), speed != 2) << speed;
    // StatusOf gives 0 for a line that was not logged, so this also checks that the allowed speeds
    // log no refusal. The blank before the newline is part of the text compared.
    EXPECT_EQ(log.StatusOf("This test is for Super Speed devices only. \n"), speed == 2 ? TEST_STATUS_FAIL : 0u);
  }
}

}  // namespace sparsetest
