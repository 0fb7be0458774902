// TD 5.24's run and the high-speed bulk iterations on their seams, against
// stand-ins that record every step: the order of prompts, transfers and
// questions, where a run ends, each line and each verdict.
#include "suite_fixture.h"

#include <hostctl/high_speed_bulk.h>
#include <hostctl/logging.h>
#include <hostctl/packets_pending.h>
#include <hostctl/suite.h>

#include <kxtest/capture_logger.h>

#include <corekit/exceptions.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using hostctltest::SuiteFixture;
using hostctltest::ValidatedSuite;

// The two codes differ only in bit 30. With the top bit alone a step has failed; with both top
// bits set it is a warning, which most steps let pass. The cast is spelled out because these bit
// patterns start as unsigned literals.
constexpr RETURN_CODE kFail = static_cast<RETURN_CODE>(0x80000000u);
constexpr RETURN_CODE kWarning = static_cast<RETURN_CODE>(0xC0000000u);

// ---------------------------------------------------------------- TD 5.24

// Records each step as a word ("open W", "write 8", "ask 2", ...); a step
// named in `codes` gives that code, a question in `no` is answered No.
struct PendingStandIn {
  // Compared whole against the expected list, so a missing, extra or swapped step fails the case.
  std::vector<std::string> steps;
  std::map<std::string, RETURN_CODE> codes;
  // Only the key counts: the question is looked up by its number and the stored value is never
  // read, so {1, false} and {1, true} both answer No to the first question.
  std::map<int, bool> no;
  bool device = true;
  int asked = 0;

  // The name is recorded before the lookup, so a step told to fail still shows up in the list.
  // `good` is what an unlisted step returns: 0 for plain steps, the byte count for transfers.
  RETURN_CODE Step(const std::string& name, RETURN_CODE good = 0) {
    steps.push_back(name);
    const auto found = codes.find(name);
    return found != codes.end() ? found->second : good;
  }

  PACKETS_PENDING_SERVICES Services(const KXHelper* helper) {
    PACKETS_PENDING_SERVICES s;
    s.helper = helper;
    s.requireDevice = [this] {
      steps.push_back("device");
      return device;
    };
    s.findPair = [this] { return Step("find"); };
    s.configurePair = [this] { return Step("configure"); };
    s.setBytesPerInterval = [this](bool write) { return Step(write ? "bytes W" : "bytes R"); };
    s.open = [this](bool write) { return Step(write ? "open W" : "open R"); };
    s.commit = [this](bool write) { return Step(write ? "commit W" : "commit R"); };
    s.write = [this](uint8_t* buffer, uint32_t length) {
      // Checks the payload without a separate assertion: if the second byte is not 1, an extra
      // word enters the step list and the comparison fails. The length test comes first so that a
      // one-byte buffer is not read past its end.
      if (length > 1 && buffer[1] != 1) steps.push_back("not counting");
      return Step("write " + std::to_string(length), static_cast<RETURN_CODE>(length));
    };
    s.read = [this](uint8_t*, uint32_t length) {
      // The buffer is left untouched. A good read only reports that all the requested bytes
      // arrived.
      return Step("read " + std::to_string(length), static_cast<RETURN_CODE>(length));
    };
    s.showInstruction = [this](const char* text) { steps.push_back(std::string("show ") + text); };
    // The wording of the question is ignored; questions are told apart by their running number
    // alone, counted from 1 across the whole run.
    s.ask = [this](const char*) {
      ++asked;
      steps.push_back("ask " + std::to_string(asked));
      return no.count(asked) == 0;
    };
    s.closePair = [this] { steps.push_back("close"); };
    // A fixed text, so that the expected log lines can be written out literally as "(text)".
    s.errorText = [](RETURN_CODE) { return "text"; };
    return s;
  }
};

// The full set-up when nothing fails. The read endpoint is sized, opened and committed before the
// write endpoint is touched, so a read failure leaves no "W" step in the list.
const std::vector<std::string> kOpening{"device", "find", "configure", "bytes R", "open R", "commit R",
                                        "bytes W", "open W", "commit W"};
const std::string kBegin = "show Begin trace and then press OK.";

// Takes `first` by value, so the shared lists such as kOpening stay unchanged and calls can be
// nested to join several parts.
std::vector<std::string> Then(std::vector<std::string> first, const std::vector<std::string>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

struct PendingCase {
  // Becomes the suffix of the generated test name, so it must be unique in the table and hold only
  // letters, digits or underscores.
  const char* name;
  std::map<std::string, RETURN_CODE> codes;
  std::map<int, bool> no;
  std::vector<std::string> steps;
  TEST_STATUS verdictBits;  // the bits the status must carry beyond the logger's
  std::vector<std::pair<TEST_STATUS, std::string>> lines;  // the lines logged, in order
};

class PacketsPendingRunTest : public SuiteFixture, public testing::WithParamInterface<PendingCase> {};

TEST_P(PacketsPendingRunTest, StepsLinesAndVerdict) {
  const PendingCase& c = GetParam();
  PendingStandIn stand;
  stand.codes = c.codes;
  stand.no = c.no;
  // The services are built as a temporary, but `stand` lives to the end of the test, so the
  // recorded steps can still be read after the run.
  const TEST_STATUS status = RunPacketsPending(stand.Services(suite.get()));
  EXPECT_EQ(stand.steps, c.steps);
  std::vector<std::pair<TEST_STATUS, std::string>> lines;
  for (const auto& line : log->lines) lines.emplace_back(line.status, line.text);
  EXPECT_EQ(lines, c.lines);
  // The suite's own status is read after the run, when the logged lines have already been counted
  // in. The verdict bits are those the run adds on top, such as 0x80000000 for a failed configure
  // that logs nothing.
  EXPECT_EQ(status, suite->TestStatus() | c.verdictBits);
  const bool failed = (status & 0x80000000u) != 0;
  // A failed verdict comes from a fail line or from the run's own bits. Error lines are left out
  // on purpose: in LongReadFails the 2048-byte read logs one at error level, verdictBits is 0, and
  // the status must not be failed.
  const bool expectFailed = std::any_of(c.lines.begin(), c.lines.end(), [](const auto& l) {
    return l.first == kLevelFail;
  }) || (c.verdictBits & 0x80000000u) != 0;
  EXPECT_EQ(failed, expectFailed);
}

// Eight bytes fit in a single 1024-byte packet, so this trace shows the pending bit for a transfer
// with nothing following.
const std::vector<std::string> kFirstTrace{kBegin, "write 8", "read 8", "ask 1"};
// 2048 bytes make two packets of 1024, a first one with more to come and a last one without.
// Questions 2 and 3 both concern this one trace, which is why "ask 3" follows without another
// transfer.
const std::vector<std::string> kSecondTrace{kBegin, "write 2048", "read 2048", "ask 2"};

// These texts are matched character for character, including the trailing newline. Each question
// has a Yes text logged at info and a No text logged at fail.
constexpr const char* kYes1 =
    "User Reported that the PP bit in the DP for Bulk OUT is 0 and the PP bit in the last ACK TP for Bulk IN is 0.\n";
constexpr const char* kNo1 =
    "User Reported that the PP bit in the DP for Bulk OUT is 1 and/or the PP bit in the last ACK TP for Bulk IN is "
    "1.\n";
constexpr const char* kYes2 =
    "User reported the following: that the PP bit in the first DP for Bulk OUT is 1 and PP bit in all ACK TPs for "
    "Bulk IN are 1 besides the final ACK.\n";
constexpr const char* kNo2 =
    "User reported one of the following: that the PP bit in the first DP for Bulk OUT is 0, or an ACK TP for Bulk IN "
    "other than the final ACK is 0.\n";
constexpr const char* kYes3 =
    "User Reported that the PP bit in the second DP for Bulk OUT is 0 and the PP bit in the last ACK TP for Bulk IN "
    "is 0.\n";
constexpr const char* kNo3 =
    "User Reported that the PP bit in the second DP for Bulk OUT is 1 or the PP bit in the last ACK TP for Bulk IN is "
    "1.\n";

// Every case ends in "close", even when no pair was found, so an early exit must still pass
// through closePair. A No answer stops the run at once and leaves verdictBits at 0, since the fail
// line already marks the status. Set-up failures carry 0x80000000 instead: a configure code of
// 0x80003001 logs no line, so that bit is the only sign of failure. In ShortReadsPass the reads
// return 7 of 8 and 1023 of 2048 bytes, and both pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, PacketsPendingRunTest,
    testing::Values(
        PendingCase{"AllYes", {}, {}, Then(Then(Then(kOpening, kFirstTrace), kSecondTrace), {"ask 3", "close"}), 0,
                    {{kLevelInfo, kYes1}, {kLevelInfo, kYes2}, {kLevelInfo, kYes3}}},
        PendingCase{"FirstNo", {}, {{1, false}}, Then(Then(kOpening, kFirstTrace), {"close"}), 0,
                    {{kLevelFail, kNo1}}},
        PendingCase{"SecondNo", {}, {{2, false}}, Then(Then(Then(kOpening, kFirstTrace), kSecondTrace), {"close"}),
                    0, {{kLevelInfo, kYes1}, {kLevelFail, kNo2}}},
        PendingCase{"ThirdNo", {}, {{3, false}},
                    Then(Then(Then(kOpening, kFirstTrace), kSecondTrace), {"ask 3", "close"}), 0,
                    {{kLevelInfo, kYes1}, {kLevelInfo, kYes2}, {kLevelFail, kNo3}}},
        // A failed short OUT transfer is logged at fail; the question still comes.
        PendingCase{"ShortWriteFails", {{"write 8", kFail}}, {},
                    Then(Then(Then(kOpening, kFirstTrace), kSecondTrace), {"ask 3", "close"}), 0,
                    {{kLevelFail,
                      "LoopBack Write (ISO) Failed (text)[0x80000000]\n\tPacketSize[0x00000400] BufSize[0x00000008] \n"},
                     {kLevelInfo, kYes1}, {kLevelInfo, kYes2}, {kLevelInfo, kYes3}}},
        // A failed IN transfer only at error; a warning from it is no failure.
        PendingCase{"LongReadFails", {{"read 2048", kFail}, {"read 8", kWarning}}, {},
                    Then(Then(Then(kOpening, kFirstTrace), kSecondTrace), {"ask 3", "close"}), 0,
                    {{kLevelInfo, kYes1},
                     {kLevelError,
                      "LoopBack Read (Bulk) Failed (text)[0x80000000]\n\tPacketSize[0x00000400] BufSize[0x00000800] \n"},
                     {kLevelInfo, kYes2}, {kLevelInfo, kYes3}}},
        // A short IN transfer is no failure: the bytes it moved, odd or even,
        // log nothing.
        PendingCase{"ShortReadsPass", {{"read 8", 7}, {"read 2048", 1023}}, {},
                    Then(Then(Then(kOpening, kFirstTrace), kSecondTrace), {"ask 3", "close"}), 0,
                    {{kLevelInfo, kYes1}, {kLevelInfo, kYes2}, {kLevelInfo, kYes3}}},
        PendingCase{"NoPair", {{"find", kFail}}, {}, {"device", "find", "close"}, 0x80000000u,
                    {{kLevelAbort, "Failed to find Loopback device endpoints (text)[0x80000000]\n"}}},
        PendingCase{"ConfigureFails", {{"configure", static_cast<RETURN_CODE>(0x80003001u)}}, {},
                    {"device", "find", "configure", "close"}, 0x80000000u, {}},
        PendingCase{"ReadBytesPerIntervalFails", {{"bytes R", static_cast<RETURN_CODE>(0x80003001u)}}, {},
                    {"device", "find", "configure", "bytes R", "close"}, 0x80000000u, {}},
        PendingCase{"ReadOpenFails", {{"open R", kFail}}, {}, {"device", "find", "configure", "bytes R", "open R", "close"},
                    0x80000000u, {{kLevelFail, "Cannot open Read endpoint (text)\n"}}},
        PendingCase{"WriteOpenFails", {{"open W", kFail}}, {},
                    {"device", "find", "configure", "bytes R", "open R", "commit R", "bytes W", "open W", "close"},
                    0x80000000u, {{kLevelFail, "Cannot open Write endpoint (text)\n"}}},
        // Either endpoint's commit failure names the read endpoints.
        PendingCase{"WriteCommitFails", {{"commit W", kFail}}, {}, Then(kOpening, {"close"}), 0x80000000u,
                    {{kLevelFail, "Configuration of Read Loopback Endpoints Failed (text)[0x80000000]\n"}}},
        PendingCase{"ReadCommitFails", {{"commit R", kFail}}, {},
                    {"device", "find", "configure", "bytes R", "open R", "commit R", "close"}, 0x80000000u,
                    {{kLevelFail, "Configuration of Read Loopback Endpoints Failed (text)[0x80000000]\n"}}},
        // Warnings: an open's and the read commit's pass, the write commit's
        // ends the run before the traces with the warning bit.
        PendingCase{"ReadWarningsPass", {{"open R", kWarning}, {"commit R", kWarning}, {"open W", kWarning}}, {},
                    Then(Then(Then(kOpening, kFirstTrace), kSecondTrace), {"ask 3", "close"}), 0,
                    {{kLevelInfo, kYes1}, {kLevelInfo, kYes2}, {kLevelInfo, kYes3}}},
        PendingCase{"WriteCommitWarningEnds", {{"commit W", kWarning}}, {}, Then(kOpening, {"close"}), 0x08000000u,
                    {}}),
    [](const testing::TestParamInfo<PendingCase>& info) { return std::string(info.param.name); });

// A plain fixture beside the parameterised one, so its test runs once and needs no PendingCase.
class PacketsPendingDeviceTest : public SuiteFixture {};

// No SuperSpeed device: nothing is opened or asked, the test is not run.
TEST_F(PacketsPendingDeviceTest, NoDeviceAbortsBeforeAnything) {
  PendingStandIn stand;
  stand.device = false;
  // Compared exactly, without adding the suite's own status: the run returns the not-run bit and
  // nothing else.
  EXPECT_EQ(RunPacketsPending(stand.Services(suite.get())), 0x40000000u);
  // There is no "close" here, unlike a failed search for the pair: the run stops before it has
  // anything to close.
  EXPECT_EQ(stand.steps, std::vector<std::string>{"device"});
}

TEST(PacketsPendingStatusTest, RunResultBitsFoldIntoTheStatus) {
  struct Row {
    // The upper bits choose the verdict and the low bits must not leak into the status: 0x80003005
    // adds 0x80000000 only.
    RETURN_CODE result;
    TEST_STATUS added;
  };
  // Bit 31 alone fails, bits 31 and 30 together only warn, and bit 28 brings in 0x40000000 with or
  // without bit 31. For example 0x90000000 adds 0xC0000000.
  for (const Row& r : {Row{0, 0}, Row{static_cast<RETURN_CODE>(0x80003005u), 0x80000000u},
                       Row{static_cast<RETURN_CODE>(0x90000000u), 0xC0000000u},
                       Row{static_cast<RETURN_CODE>(0xC0000000u), 0x08000000u},
                       Row{static_cast<RETURN_CODE>(0x10000000u), 0x40000000u},
                       Row{static_cast<RETURN_CODE>(0x40000000u), 0x08000000u}}) {
    // The starting status already has bits set, to show that folding keeps them: 0x04000001 with a
    // result of 0x90000000 must give 0xC4000001.
    EXPECT_EQ(PacketsPendingStatus(0x04000001u, r.result), 0x04000001u | r.added)
        << std::hex << static_cast<uint32_t>(r.result);
  }
}

// No pair to configure is a failure, not a crash.
TEST(ConfigureBulkLoopbackPairTest, NoPairFails) { EXPECT_EQ(ConfigureBulkLoopbackPair(nullptr, nullptr), kFail); }

// ---------------------------------------------------------------- the high-speed bulk iterations

struct BulkStandIn {
  std::vector<std::string> steps;
  std::map<std::string, RETURN_CODE> codes;  // "post 3", "read 3", "status 3": that iteration's code
  // Advanced only by writeStatus, the last call of a block, so the post, read and status of one
  // block share a number.
  uint32_t iteration = 0;
  // The n-th update, counted from 1, returns an abort code. The default 0 is never reached,
  // because the counter is raised before it is compared.
  size_t abortAtUpdate = 0;
  size_t abortRequestedAt = 0;  // the n-th abort check (from 1) says abort
  size_t updates = 0, abortChecks = 0;
  std::vector<uint32_t> firstWords;

  RETURN_CODE Step(const std::string& name, RETURN_CODE good) {
    steps.push_back(name);
    const auto found = codes.find(name);
    return found != codes.end() ? found->second : good;
  }

  HIGH_SPEED_BULK_SERVICES Services(const KXHelper* helper, bool readBack) {
    HIGH_SPEED_BULK_SERVICES s;
    s.helper = helper;
    s.postWrite = [this](uint8_t* buffer, uint32_t length) {
      // Taken while the buffer is at hand, since the block's contents change with each iteration.
      // The low byte holds the first byte of the block and the next byte holds its last.
      firstWords.push_back(static_cast<uint32_t>(buffer[0]) | static_cast<uint32_t>(buffer[length - 1]) << 8);
      return Step("post " + std::to_string(iteration), 0);
    };
    // Leaving `read` unset is what selects an OUT-only run.
    if (readBack) {
      s.read = [this](uint8_t*, uint32_t length) {
        return Step("read " + std::to_string(iteration), static_cast<RETURN_CODE>(length));
      };
    }
    s.writeStatus = [this](uint32_t milliseconds) {
      // A good write reports the full block length, not 0, because the run judges a write by the
      // bytes it moved.
      const RETURN_CODE code = Step("status " + std::to_string(iteration), static_cast<RETURN_CODE>(kHighSpeedBulkLength));
      // The expected 500 ms wait is not recorded. Any other value adds a step, which upsets the
      // exact step counts in the tests below.
      if (milliseconds != 500) steps.push_back("wait " + std::to_string(milliseconds));
      // Raised only after the step has been named, so "status 3" still belongs to block 3.
      ++iteration;
      return code;
    };
    s.update = [this] {
      ++updates;
      // 0x90000000 is the code the run turns into the "Test aborted" exception.
      return updates == abortAtUpdate ? static_cast<RETURN_CODE>(0x90000000u) : RETURN_CODE{0};
    };
    // The counter is raised before the comparison, so 1 means the very first check and 0 means
    // never.
    s.abortRequested = [this] { return ++abortChecks == abortRequestedAt; };
    s.errorText = [](RETURN_CODE) { return "text"; };
    return s;
  }
};

class HighSpeedBulkTest : public SuiteFixture {
 protected:
  // Keeps only fail-level lines, so the opening "10 Iterations" line does not have to be listed in
  // each expectation.
  std::vector<std::string> FailLines() const {
    std::vector<std::string> out;
    for (const auto& line : log->lines)
      if (line.status == kLevelFail) out.push_back(line.text);
    return out;
  }
  // Runs the iterations: the text of the exception that ended them, "" when none did.
  std::string Run(BulkStandIn& stand, bool readBack) {
    // Only KXRunTimeException is turned into text. An exception of another type escapes and fails
    // the test.
    try {
      RunHighSpeedBulkIterations(stand.Services(suite.get(), readBack));
    } catch (const KXRunTimeException& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(HighSpeedBulkTest, TenBlocksEachWrittenAndReadBack) {
  BulkStandIn stand;
  EXPECT_EQ(Run(stand, true), "");
  // Ten blocks of three steps each. This is an ASSERT because the loop below indexes the list and
  // must not run on a shorter one.
  ASSERT_EQ(stand.steps.size(), 30u);
  for (uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(stand.steps[3 * i], "post " + std::to_string(i));
    EXPECT_EQ(stand.steps[3 * i + 1], "read " + std::to_string(i));
    // The write's status is collected after the read: the OUT transfer is posted first, the same
    // block is read back, and only then is the write waited for.
    EXPECT_EQ(stand.steps[3 * i + 2], "status " + std::to_string(i));
    // The block of iteration i counts from i x 0x01010101 in 512-byte packets.
    EXPECT_EQ(stand.firstWords[i] & 0xFF, i);
  }
  EXPECT_TRUE(FailLines().empty());
  // The length is printed in decimal here, while the failure lines show the same 65536 as
  // 0x00010000.
  EXPECT_EQ(log->lines.front().text, "10 Iterations TransferLength = 65536\n");
}

TEST_F(HighSpeedBulkTest, OutOnlyRunReadsNothing) {
  BulkStandIn stand;
  EXPECT_EQ(Run(stand, false), "");
  // Ten blocks with only a post and a status each.
  EXPECT_EQ(stand.steps.size(), 20u);
  // Steps are sorted by first letter: 'p' for post, 'r' for read, 's' for status, 'w' for an
  // unusual wait.
  EXPECT_EQ(std::count_if(stand.steps.begin(), stand.steps.end(), [](const std::string& s) { return s[0] == 'r'; }),
            0);
}

struct BulkFaultCase {
  const char* name;
  std::map<std::string, RETURN_CODE> codes;
  bool readBack;
  std::vector<std::string> failLines;
  // Stays at 10 in all the rows, since a failed read or write status does not stop the loop. Only
  // a failed post or an abort does.
  size_t posts;  // writes posted before the run ended
};

// Takes Run and FailLines from the plain fixture and adds the parameter.
class HighSpeedBulkFaultTest : public HighSpeedBulkTest, public testing::WithParamInterface<BulkFaultCase> {};

TEST_P(HighSpeedBulkFaultTest, FailedTransfersAreLoggedAndTheRunGoesOn) {
  const BulkFaultCase& c = GetParam();
  BulkStandIn stand;
  stand.codes = c.codes;
  // An empty text means that no exception ended the run, so transfer faults are reported through
  // the log alone.
  EXPECT_EQ(Run(stand, c.readBack), "");
  EXPECT_EQ(FailLines(), c.failLines);
  EXPECT_EQ(std::count_if(stand.steps.begin(), stand.steps.end(), [](const std::string& s) { return s[0] == 'p'; }),
            static_cast<long>(c.posts));
}

// A transfer counts as done when it gives a warning or when its low 24 bits equal the block
// length. 0x01010000 & 0x00FFFFFF is 0x00010000, so it passes; 0xFFFF is one byte short and 0x1000
// far short, so each logs a line. The bracketed number in a line is the raw code returned.
INSTANTIATE_TEST_SUITE_P(
    Cases, HighSpeedBulkFaultTest,
    testing::Values(
        // A short read in iteration 3: one line, the write still waited for, the rest run.
        BulkFaultCase{"ShortRead", {{"read 3", 0x1000}}, true,
                      {"Read Loopback Failed for size (0x00010000) (text)[0x00001000]\n"}, 10},
        BulkFaultCase{"FailedRead", {{"read 5", kFail}}, true,
                      {"Read Loopback Failed for size (0x00010000) (text)[0x80000000]\n"}, 10},
        // A read that ends with a warning counts as done.
        BulkFaultCase{"WarningRead", {{"read 5", kWarning}}, true, {}, 10},
        BulkFaultCase{"ShortWrite", {{"status 2", 0xFFFF}}, true,
                      {"Write LB Failed sz (0x00010000) (text)[0x0000ffff]\n"}, 10},
        BulkFaultCase{"FailedWriteOutOnly", {{"status 0", kFail}, {"status 9", kFail}}, false,
                      {"Write LB Failed sz (0x00010000) (text)[0x80000000]\n",
                       "Write LB Failed sz (0x00010000) (text)[0x80000000]\n"},
                      10},
        BulkFaultCase{"WarningWrite", {{"status 4", kWarning}}, false, {}, 10},
        // A write that completes without moving anything did not write the block.
        BulkFaultCase{"NothingWritten", {{"status 1", 0}}, false,
                      {"Write LB Failed sz (0x00010000) (text)[0x00000000]\n"}, 10},
        // Only the low 24 bits carry the length.
        BulkFaultCase{"LengthInLowBits", {{"status 4", 0x01010000}}, false, {}, 10}),
    [](const testing::TestParamInfo<BulkFaultCase>& info) { return std::string(info.param.name); });

TEST_F(HighSpeedBulkTest, WriteThatCannotBePostedEndsTheRun) {
  BulkStandIn stand;
  stand.codes = {{"post 2", static_cast<RETURN_CODE>(0x80000005u)}};
  // The message reaches the caller as the exception's text, unlike the read and status faults,
  // which are only logged.
  EXPECT_EQ(Run(stand, true), "Posting of Write Loopback Failed for size (0x00010000) (text)[0x80000005]\n");
  // Nothing follows the failed post: there is no write in flight to wait for and no data to read
  // back.
  EXPECT_EQ(stand.steps.back(), "post 2");
}

TEST_F(HighSpeedBulkTest, OperatorAbortEndsTheRun) {
  BulkStandIn before;
  // With the abort on the first update the step list stays empty, so update has to be called
  // before the first block is posted.
  before.abortAtUpdate = 1;
  EXPECT_EQ(Run(before, true), "Test aborted");
  EXPECT_TRUE(before.steps.empty());
  BulkStandIn during;
  during.abortRequestedAt = 4;  // before the fourth block
  EXPECT_EQ(Run(during, false), "Test aborted");
  // Three finished blocks of two steps each. This also pins down that the abort check is made once
  // per block, ahead of its post.
  EXPECT_EQ(during.steps.size(), 6u);
}

TEST(RunTimeTextTest, EmptyTextGivesTheDefault) {
  const auto thrown = [](auto call) {
    try {
      call();
    } catch (const KXRunTimeException& e) {
      return std::string(e.what());
    }
    return std::string("<none>");
  };
  EXPECT_EQ(thrown([] { ThrowRunTimeText(""); }), "Run time exception thrown");
  EXPECT_EQ(thrown([] { ThrowRunTimeText("Invalid topology"); }), "Invalid topology");
  // Shows that the arguments are passed in order and that %x prints the code without a prefix,
  // 0x10 as "10".
  EXPECT_EQ(thrown([] { ThrowRunTimeFormatted("%u %s %x", 7, "x", static_cast<RETURN_CODE>(0x10)); }), "7 x 10");
  EXPECT_EQ(thrown([] { ThrowRunTimeFormatted("", 7, "x", 0); }), "Run time exception thrown");
  // A format that comes out empty is no text either; one character is.
  EXPECT_EQ(thrown([] { ThrowRunTimeFormatted("%.0u", 0, "x", 0); }), "Run time exception thrown");
  // The arguments left over after the format is used up are ignored. The earlier "%.0u" with 0
  // prints no digits at all, which is how a non-empty format can give an empty text.
  EXPECT_EQ(thrown([] { ThrowRunTimeFormatted("%u", 7, "x", 0); }), "7");
}

// ---------------------------------------------------------------- the exports

class PendingExportTest : public testing::Test {
 protected:
  // The logger has to be in its slot before BindLoggerAndInput connects it, and the suite becomes
  // the current one only once it is complete.
  void SetUp() override {
    suite = std::make_unique<ValidatedSuite>();
    log = new CaptureLogger;
    suite->LoggerSlot() = log;
    suite->BindLoggerAndInput();
    SetCurrentSuite(suite.get());
  }
  void TearDown() override {
    // Clears the current suite before the object is destroyed, so the global never points at a
    // dead suite.
    SetCurrentSuite(nullptr);
    suite.reset();
  }
  // Looks for the start line in the captured log, which is how these tests tell a started test
  // from one refused beforehand.
  bool Started() const { return log->All().find("Start time: ") != std::string::npos; }

  std::unique_ptr<ValidatedSuite> suite;
  // A plain pointer to the logger placed in the suite's slot, kept for reading the log. It must
  // not be used after the suite is reset.
  CaptureLogger* log = nullptr;
};

// A suite that does not validate: its status, and no test is started.
TEST_F(PendingExportTest, InvalidSuiteStartsNoTest) {
  // The value the suite will report from validation. The exports must hand it back unchanged.
  suite->validation = 0x40000000u;
  EXPECT_EQ(TD_5_LoopbackBulkHS(suite.get()), 0x40000000u);
  EXPECT_EQ(TD_5_OutBulkHS(suite.get()), 0x40000000u);
  EXPECT_EQ(TD_5_24_PacketsPendingTest(suite.get()), 0x40000000u);
  EXPECT_FALSE(Started()) << log->All();
  // A null suite gives the same status as one that does not validate, so the caller gets a result
  // and not a crash.
  EXPECT_EQ(TD_5_LoopbackBulkHS(nullptr), 0x40000000u);
  EXPECT_EQ(TD_5_24_PacketsPendingTest(nullptr), 0x40000000u);
}

// With no device the high-speed tests are started and fail with the text.
TEST_F(PendingExportTest, NoDeviceFailsTheHighSpeedTests) {
  // Masked to the fail bit, because the status may carry other bits from the lines logged on the
  // way.
  EXPECT_EQ(TD_5_OutBulkHS(suite.get()) & 0x80000000u, 0x80000000u);
  EXPECT_TRUE(Started()) << log->All();
  // The run ends by exception when no device is there, and the text of that exception must end up
  // in the log.
  EXPECT_NE(log->All().find("Invalid topology"), std::string::npos) << log->All();
}

}  // namespace
