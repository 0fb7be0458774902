// The communicating tests, one PHDC interface at a time, over a scripted
// agent: what each sends, reads and judges, which rows each fault gives, and
// that the endpoints are released on every way out.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <healthtests/communication_tests.h>

#include "fake_interface.h"
#include "phdc_fixtures.h"
#include "scripted_agent.h"

namespace {

using namespace phdctest;

// An abort APDU, as an agent would answer with one: abrt, 2 bytes, reason undefined.
const Bytes kAbort = {0xE6, 0x00, 0x00, 0x02, 0x00, 0x00};

// ---- basic communication on the bulk endpoints ----

struct BulkCase {
  const char* name;
  // Runs after the good script is in place, so a case states just how it departs from it.
  std::function<void(FakeInterface&)> setUp;
  std::vector<uint32_t> rows;
  bool passes;
  size_t aborts;  // abort messages written
};

class PhdcBulkCommunicationTest : public testing::TestWithParam<BulkCase> {};

TEST_P(PhdcBulkCommunicationTest, AssociatesAbortsAndReleases) {
  const BulkCase& c = GetParam();
  FakeInterface fake;
  // An association request is all the agent has to send here; the response and the abort come from
  // the test.
  fake.agent.reads = {{0, AssociationRequest()}};
  c.setUp(fake);
  RecordingLog log;
  const Outcome run = RunBody(phdc::BulkCommunication, fake, log);
  EXPECT_EQ(log.phdc, c.rows) << log.All();
  EXPECT_EQ(run.passes, c.passes);
  EXPECT_EQ(fake.Written(kAbortChoice), c.aborts);
  // Whatever was made is released, once.
  EXPECT_EQ(fake.Count("release"), fake.Count("openBulk"));
}

// WritesFail logs 85 for each message that could not be written, followed by the row of its step:
// 82 for the association, 83 for the abort. Its abort count is still 1, because an attempted write
// is counted too. A release request in place of the association request gives 86 and then 82. A
// vendor interface and one without a bulk pair pass without a message.
INSTANTIATE_TEST_SUITE_P(
    Cases, PhdcBulkCommunicationTest,
    testing::Values(BulkCase{"Good", [](FakeInterface&) {}, {}, true, 1},
                    // The abort goes after a failed association too.
                    BulkCase{"NeverAsks", [](FakeInterface& f) { f.agent.reads.clear(); }, {82}, false, 1},
                    BulkCase{"ReleaseRequestInstead",
                             [](FakeInterface& f) { f.agent.reads = {{0, kReleaseRequest}}; },
                             {86, 82},
                             false,
                             1},
                    BulkCase{"WritesFail",
                             [](FakeInterface& f) { f.agent.writeResult = kFailed; },
                             {85, 82, 85, 83},
                             false,
                             1},
                    BulkCase{"Vendor", [](FakeInterface& f) { f.is11073 = 0; }, {}, true, 0},
                    BulkCase{"NoBulkPair", [](FakeInterface& f) { f.bulkResult = kFailed; }, {}, true, 0}),
    [](const testing::TestParamInfo<BulkCase>& info) { return std::string(info.param.name); });

TEST(PhdcBulkCommunicationTest, AVendorInterfaceIsSkippedWithItsLine) {
  FakeInterface fake;
  fake.is11073 = 0;
  RecordingLog log;
  const Outcome run = RunBody(phdc::BulkCommunication, fake, log);
  // Skipping counts as success, and it is decided before the endpoints are opened, so there is
  // nothing to release.
  EXPECT_EQ(run.result, 0);
  EXPECT_TRUE(log.Has("PHDC Data and Messaging Format is not 11073 for interface num 0x0, skipping the test\n"));
  EXPECT_EQ(fake.Count("openBulk"), 0u);
}

// ---- communication on the interrupt endpoint ----

struct InterruptCase {
  const char* name;
  std::function<void(FakeInterface&)> setUp;
  std::vector<uint32_t> rows;
  bool passes;
  size_t aborts;
  size_t reads;  // interrupt reads
};

class PhdcInterruptCommunicationTest : public testing::TestWithParam<InterruptCase> {};

TEST_P(PhdcInterruptCommunicationTest, WaitsForInterruptDataBetweenAssociationAndAbort) {
  const InterruptCase& c = GetParam();
  FakeInterface fake;
  // The association runs over the bulk pair and the data over the interrupt endpoint, so the two
  // have scripts of their own.
  fake.agent.reads = {{0, AssociationRequest()}};
  fake.interruptReads = {{0, Bytes{0xA1, 0x00, 0x01, 0x07}}};
  c.setUp(fake);
  RecordingLog log;
  const Outcome run = RunBody(phdc::InterruptCommunication, fake, log);
  EXPECT_EQ(log.phdc, c.rows) << log.All();
  EXPECT_EQ(run.passes, c.passes) << log.All();
  EXPECT_EQ(fake.Written(kAbortChoice), c.aborts);
  EXPECT_EQ(fake.Count("readInterrupt"), c.reads);
  // Exactly one release is due in every case, also where the interrupt endpoint is absent or does
  // not open.
  EXPECT_EQ(fake.Count("release"), 1u);
}

// Silence and a read of 0 bytes both give row 1 and fail, but the abort still goes out. An absent
// interrupt endpoint passes with neither read nor abort, while one that does not open fails
// without a row. An agent that does not associate logs 82 yet leaves the status passing, and no
// abort follows; in the bulk test the same silence fails and is followed by an abort.
INSTANTIATE_TEST_SUITE_P(
    Cases, PhdcInterruptCommunicationTest,
    testing::Values(
        InterruptCase{"Good", [](FakeInterface&) {}, {}, true, 1, 1},
        InterruptCase{"NothingFor90Seconds", [](FakeInterface& f) { f.interruptReads.clear(); }, {1}, false, 1, 1},
        InterruptCase{"ZeroBytes", [](FakeInterface& f) { f.interruptReads = {{0, Bytes{}}}; }, {1}, false, 1, 1},
        // A read that ends with the warning bit and data still counts as data.
        InterruptCase{"WarningWithData",
                      [](FakeInterface& f) { f.interruptReads = {{static_cast<RETURN_CODE>(0x40000000), Bytes{1}}}; },
                      {},
                      true,
                      1,
                      1},
        InterruptCase{"NoInterruptEndpoint", [](FakeInterface& f) { f.hasInterrupt = false; }, {}, true, 0, 0},
        InterruptCase{"InterruptDoesNotOpen", [](FakeInterface& f) { f.interruptResult = kInvalid; }, {}, false, 0, 0},
        InterruptCase{"NeverAsks", [](FakeInterface& f) { f.agent.reads.clear(); }, {82}, true, 0, 0},
        // An abort that fails is the failed write (85) and row 83, a warning,
        // whatever the code's low bits.
        InterruptCase{"AbortNotWritten", [](FakeInterface& f) { f.abortWriteResult = kFailed; }, {85, 83}, true, 1, 1},
        InterruptCase{"AbortFailsWithBitZero",
                      [](FakeInterface& f) { f.abortWriteResult = static_cast<RETURN_CODE>(0x80000001u); }, {85, 83}, true, 1,
                      1}),
    [](const testing::TestParamInfo<InterruptCase>& info) { return std::string(info.param.name); });

// ---- Get Data Status during the exchange ----

struct DataStatusCase {
  const char* name;
  std::function<void(FakeInterface&)> setUp;
  std::vector<uint32_t> rows;
  bool passes;
  size_t responses, requests;  // association responses and MDS requests written
  // Looked for in the log unless it is empty.
  std::string line;
  // The association request and the event report. A wait that brings nothing counts too, hence the
  // 11 of NeverAsks.
  size_t reads = 2;  // messages read from Bulk-IN
};

class PhdcDataStatusExchangeTest : public testing::TestWithParam<DataStatusCase> {};

// Bulk-IN is endpoint 1: nothing pending before the response, its bit once
// the request is written.
uint16_t TruthfulBitmap(const FakeInterface& f) {
  // Bit n stands for endpoint n, so Bulk-IN 1 is 1 << 1 = 0x0002. The answer depends on what the
  // test has written so far, which keeps the bitmap in step with the exchange.
  return f.Written(kDataChoice) > 0 ? uint16_t{0x0002} : uint16_t{0};
}

TEST_P(PhdcDataStatusExchangeTest, JudgesTheBitmapAroundTheExchange) {
  const DataStatusCase& c = GetParam();
  FakeInterface fake;
  fake.agent.reads = {{0, AssociationRequest()}, {0, EventReport()}};
  // Set before setUp so that a case can put its own bitmap in place. The lambda refers to fake,
  // which outlives the run.
  fake.agent.bitmap = [&fake] { return TruthfulBitmap(fake); };
  c.setUp(fake);
  RecordingLog log;
  const Outcome run = RunBody(phdc::DataStatusExchange, fake, log);
  EXPECT_EQ(log.phdc, c.rows) << log.All();
  EXPECT_EQ(run.passes, c.passes) << log.All();
  EXPECT_EQ(fake.Written(kResponseChoice), c.responses);
  EXPECT_EQ(fake.Written(kDataChoice), c.requests);
  EXPECT_EQ(fake.agent.readTexts.size(), c.reads);
  if (!c.line.empty()) {
    EXPECT_TRUE(log.Has(c.line)) << log.All();
  }
  EXPECT_EQ(fake.Count("release"), 1u);
}

// A wrong bitmap stops the exchange, as the counts show. A bit set before the response leaves
// response and request unwritten; a wrong one after the request leaves the event report unread, so
// both cases read one message. When the second message is read but is empty or no data message,
// row 88 follows two reads. A stalled status request logs 66 and an agent that does not associate
// 82, yet both leave the status passing.
INSTANTIATE_TEST_SUITE_P(
    Cases, PhdcDataStatusExchangeTest,
    testing::Values(
        DataStatusCase{"Good", [](FakeInterface&) {}, {}, true, 1, 1, ""},
        DataStatusCase{"AbortNotWritten", [](FakeInterface& f) { f.abortWriteResult = kFailed; }, {85, 83}, true, 1, 1,
                       "PHDC Device association abort failed on interface 0x0\n"},
        DataStatusCase{"DataBeforeTheResponse",
                       [](FakeInterface& f) { f.agent.bitmap = [] { return uint16_t{0x0002}; }; },
                       {67},
                       false,
                       0,
                       0,
                       "Invalid bitmap received(0x2) for a Get Data Status request on interface num 0x0. Expected value "
                       "0x0\n",
                       1},
        DataStatusCase{"NoBitAfterTheRequest",
                       [](FakeInterface& f) {
                         // 0x0004 is the bit of endpoint 2, while Bulk-IN is endpoint 1.
                         f.agent.bitmap = [&f] { return f.Written(kDataChoice) > 0 ? uint16_t{0x0004} : uint16_t{0}; };
                       },
                       {67},
                       false,
                       1,
                       1,
                       "Invalid endpoint(0x1) bitmap(0x4) received for a Get Data Status request on interface num "
                       "0x0.\n",
                       1},
        DataStatusCase{"AbortAnswersTheRequest",
                       [](FakeInterface& f) { f.agent.reads = {{0, AssociationRequest()}, {0, kAbort}}; },
                       {88},
                       false,
                       1,
                       1,
                       "Received a unknown message type while expecting a data message on interface num 0x0\n"},
        DataStatusCase{"ZeroBytesRead",
                       [](FakeInterface& f) { f.agent.reads = {{0, AssociationRequest()}, {0, Bytes{}}}; },
                       {88},
                       false,
                       1,
                       1,
                       "Failed to get the 11073 message type, interface num 0x0\n"},
        // A stalled Get Data Status ends the exchange; the abort still goes.
        DataStatusCase{"StalledRequest",
                       [](FakeInterface& f) { f.agent.statusResult = kStall; },
                       {66},
                       true,
                       0,
                       0,
                       "Get Data Status request not supported by device (resulted in a STALL)\n",
                       1},
        // A Get Data Status that answers with the byte count is as good as 0.
        DataStatusCase{"StatusAnswersItsLength", [](FakeInterface& f) { f.statusOk = 2; }, {}, true, 1, 1, ""},
        DataStatusCase{"NeverAsks",
                       [](FakeInterface& f) { f.agent.reads.clear(); },
                       {82},
                       true,
                       0,
                       0,
                       "PHDC Device failed to issue an association request on interface num 0x0\n",
                       11}),
    [](const testing::TestParamInfo<DataStatusCase>& info) { return std::string(info.param.name); });

TEST(PhdcDataStatusExchangeTest, PausesBeforeTheSecondBitmapAndAbortsAtTheEnd) {
  FakeInterface fake;
  fake.agent.reads = {{0, AssociationRequest()}, {0, EventReport()}};
  fake.agent.bitmap = [&fake] { return TruthfulBitmap(fake); };
  RecordingLog log;
  const Outcome run = RunBody(phdc::DataStatusExchange, fake, log);
  EXPECT_EQ(run.result, 0);
  // The bitmap is asked for twice, before the association response and after the MDS request; the
  // pause lies ahead of the second alone.
  EXPECT_EQ(fake.Count("pause 2500"), 1u);
  EXPECT_EQ(fake.agent.statusRequests, 2u);
  ASSERT_FALSE(fake.agent.written.empty());
  // The abort has to be the last message, so that the agent is not left associated.
  EXPECT_EQ(fake.agent.written.back()[0], kAbortChoice);
  // An agent that never asks gets ten aborts and eleven waits, then the test's line.
  FakeInterface silent;
  RecordingLog silentLog;
  // With no script the reads bring nothing: eleven waits with an abort between one and the next
  // make ten aborts, and the time-out is returned. The table's NeverAsks case counts the same
  // eleven reads.
  EXPECT_EQ(RunBody(phdc::DataStatusExchange, silent, silentLog).result, kTimeOut);
  EXPECT_EQ(silent.Written(kAbortChoice), 10u);
  EXPECT_EQ(silent.agent.readTexts.size(), 11u);
}

// ---- the invalid Get Data Status requests ----

struct ErrorsCase {
  const char* name;
  // The answers to the first request, whose wValue is wrong, and to the second, whose wIndex is.
  RETURN_CODE wValueResult, wIndexResult;
  std::vector<uint32_t> rows;
  size_t sent;
};

class PhdcDataStatusErrorsTest : public testing::TestWithParam<ErrorsCase> {};

TEST_P(PhdcDataStatusErrorsTest, BothMustStall) {
  const ErrorsCase& c = GetParam();
  std::vector<SentRequest> sent;
  // The sender takes the device's place: it keeps the fields to be checked and answers by
  // position, the first request with wValueResult and what follows with wIndexResult.
  const phdc::RequestSender send = [&](const tagTS_CONTROL_REQUEST& r) {
    sent.push_back({r.bRequest, r.wValue, r.wIndex, r.direction != 0});
    return sent.size() == 1 ? c.wValueResult : c.wIndexResult;
  };
  RecordingLog log;
  phdc::RunningStatus status;
  phdc::DataStatusErrors(log, status, send, 0, 1);
  EXPECT_EQ(log.phdc, c.rows) << log.All();
  EXPECT_EQ(status.Passes(), c.rows.empty());
  ASSERT_EQ(sent.size(), c.sent);
  // Each request has one wrong field: wValue 1 with the valid wIndex 0, then wValue 0 with wIndex
  // 1 + 1 = 2. A STALL can then be put down to that field.
  EXPECT_EQ(sent[0].wValue, 0x0001);
  EXPECT_EQ(sent[0].wIndex, 0x0000);
  EXPECT_TRUE(sent[0].in);
  if (c.sent == 2) {
    EXPECT_EQ(sent[1].wValue, 0x0000);
    EXPECT_EQ(sent[1].wIndex, 0x0002) << "one past bNumInterfaces 1";
  }
}

// A STALL is the one right answer; data (2 bytes) and a time-out both give row 69. A first request
// that does not stall ends the test, so the second is not sent, which the count 1 shows.
INSTANTIATE_TEST_SUITE_P(Cases, PhdcDataStatusErrorsTest,
                         testing::Values(ErrorsCase{"BothStall", kStall, kStall, {}, 2},
                                         ErrorsCase{"ValueAnswered", 2, kStall, {69}, 1},
                                         ErrorsCase{"ValueTimesOut", kTimeOut, kStall, {69}, 1},
                                         ErrorsCase{"IndexAnswered", kStall, 2, {69}, 2}),
                         [](const testing::TestParamInfo<ErrorsCase>& info) { return std::string(info.param.name); });

// ---- the meta-data preamble tests ----

TEST(PhdcPreambleHeadTest, AnInterfaceWithoutTheFeatureOrWithAnotherFormatIsSkipped) {
  // The three tests begin alike: the class function descriptor is read, and an interface that does
  // not qualify is left with result 0.
  for (Body body : {phdc::MetaDataOffByDefault, phdc::NoMetaDataWhenCleared, phdc::NoPreambleOnInterrupt}) {
    FakeInterface without;
    without.capable = 0;
    RecordingLog log;
    const Outcome run = RunBody(body, without, log);
    EXPECT_EQ(run.result, 0);
    EXPECT_TRUE(log.Has("  Meta-Data message preamble not implemented for interface num 0x0, skipping the test\n"));
    // Reading the descriptor is the whole of the traffic; no endpoints are opened and nothing is
    // released.
    EXPECT_EQ(without.calls, std::vector<std::string>{"classFunction"});
    FakeInterface vendor;
    vendor.is11073 = 0;
    RecordingLog vendorLog;
    EXPECT_EQ(RunBody(body, vendor, vendorLog).result, 0);
    EXPECT_EQ(vendor.Count("openBulk"), 0u);
    // The text is given without an indent, so it has to match the interrupt test's line too; the
    // two blanks are checked separately below.
    EXPECT_EQ(vendorLog.Count("PHDC Data and Messaging Format is not 11073 for interface num 0x0, skipping the test\n"),
              1u);
  }
  // The interrupt test's skip line has two leading blanks.
  FakeInterface vendor;
  vendor.is11073 = 0;
  RecordingLog log;
  RunBody(phdc::NoPreambleOnInterrupt, vendor, log);
  EXPECT_TRUE(log.Has("  PHDC Data and Messaging Format is not 11073 for interface num 0x0, skipping the test\n"));
  // A missing class function descriptor ends the interface with its result.
  FakeInterface missing;
  missing.classResult = kFailed;
  RecordingLog missingLog;
  // The descriptor's result is returned as it is, not turned into a skip.
  EXPECT_EQ(RunBody(phdc::MetaDataOffByDefault, missing, missingLog).result, kFailed);
}

struct PreambleTestCase {
  const char* name;
  Body body;
  std::function<void(FakeInterface&)> setUp;
  std::vector<uint32_t> rows;
  bool passes;
  // Abort messages written, then SET_FEATURE and CLEAR_FEATURE requests sent.
  size_t aborts, sets, clears;
};

class PhdcPreambleTestsTest : public testing::TestWithParam<PreambleTestCase> {};

TEST_P(PhdcPreambleTestsTest, JudgeThePreamblesTheAgentSends) {
  const PreambleTestCase& c = GetParam();
  FakeInterface fake;
  // Three reads: the association request, the event report that is pending after it, and the
  // answer to the MDS request. The bitmap below sets the Bulk-IN bit exactly while two reads are
  // left, which is when the event report is next.
  fake.agent.reads = {{0, AssociationRequest()}, {0, EventReport()}, {0, MdsAnswer()}};
  // The event report is pending after the association until it is read.
  fake.agent.bitmap = [&fake] { return fake.agent.reads.size() == 2 ? uint16_t{0x0002} : uint16_t{0}; };
  fake.interruptReads = {{0, Bytes{0xA1, 0x00, 0x01, 0x07}}};
  c.setUp(fake);
  RecordingLog log;
  const Outcome run = RunBody(c.body, fake, log);
  EXPECT_EQ(log.phdc, c.rows) << log.All();
  EXPECT_EQ(run.passes, c.passes) << log.All();
  EXPECT_EQ(fake.Written(kAbortChoice), c.aborts);
  EXPECT_EQ(fake.Requests(kSetFeature), c.sets);
  EXPECT_EQ(fake.Requests(kClearFeature), c.clears);
  EXPECT_EQ(fake.Count("release"), 1u);
}

// The last two counts tell the tests apart: the first sends no feature request, the second clears
// the feature once, the third sets and clears it. In the third the clear is sent even when the
// agent does not associate, though the set is not (0, 0, 1), so the feature does not stay on.
// Without an association all three log 82, leave the status passing and send no abort.
INSTANTIATE_TEST_SUITE_P(
    Cases, PhdcPreambleTestsTest,
    testing::Values(
        PreambleTestCase{"OffByDefault", phdc::MetaDataOffByDefault, [](FakeInterface&) {}, {}, true, 1, 0, 0},
        PreambleTestCase{"OffByDefaultAnswerBehindAPreamble", phdc::MetaDataOffByDefault,
                     [](FakeInterface& f) {
                       // The preamble takes the place of the event report, so the bitmap has to
                       // say that nothing is pending; the preamble is then met where the MDS
                       // answer is due.
                       f.agent.reads = {{0, AssociationRequest()}, {0, Preamble(1)}, {0, MdsAnswer()}};
                       f.agent.bitmap = [] { return uint16_t{0}; };
                     },
                     {29, 54, 87}, false, 1, 0, 0},
        PreambleTestCase{"OffByDefaultNeverAsks", phdc::MetaDataOffByDefault,
                     [](FakeInterface& f) { f.agent.reads.clear(); }, {82}, true, 0, 0, 0},
        PreambleTestCase{"OffByDefaultPendingDataNotServed", phdc::MetaDataOffByDefault,
                     [](FakeInterface& f) {
                       // The bitmap goes on reporting data until the script is empty, but the
                       // pending message turns out to be an abort, not an event report. Row 89
                       // fails the status, and the test's own abort still goes out.
                       f.agent.reads = {{0, AssociationRequest()}, {0, kAbort}};
                       f.agent.bitmap = [&f] { return f.agent.reads.empty() ? uint16_t{0} : uint16_t{0x0002}; };
                     },
                     {89}, false, 1, 0, 0},
        PreambleTestCase{"WhenCleared", phdc::NoMetaDataWhenCleared, [](FakeInterface&) {}, {}, true, 1, 0, 1},
        PreambleTestCase{"WhenClearedPreambleFirst", phdc::NoMetaDataWhenCleared,
                     [](FakeInterface& f) { f.agent.reads = {{0, Preamble(1)}, {0, AssociationRequest()}}; }, {88, 82},
                     true, 0, 0, 1},
        PreambleTestCase{"OnInterrupt", phdc::NoPreambleOnInterrupt, [](FakeInterface&) {}, {}, true, 1, 1, 1},
        // Row 28 is logged; the test's own status is not failed by it.
        PreambleTestCase{"OnInterruptSignature", phdc::NoPreambleOnInterrupt,
                     [](FakeInterface& f) { f.interruptReads = {{0, Preamble(1)}}; }, {28}, true, 1, 1, 1},
        // A read shorter than the signature is judged on its own bytes alone.
        PreambleTestCase{"OnInterruptShortRead", phdc::NoPreambleOnInterrupt,
                     [](FakeInterface& f) { f.interruptReads = {{0, Bytes{'P', 'h', 'd', 'c'}}}; }, {}, true, 1, 1, 1},
        PreambleTestCase{"OnInterruptZeroBytes", phdc::NoPreambleOnInterrupt,
                     [](FakeInterface& f) { f.interruptReads = {{0, Bytes{}}}; }, {1}, false, 1, 1, 1},
        PreambleTestCase{"OnInterruptDoesNotOpen", phdc::NoPreambleOnInterrupt,
                     [](FakeInterface& f) { f.interruptResult = kInvalid; }, {}, false, 1, 1, 1},
        PreambleTestCase{"OnInterruptNothing", phdc::NoPreambleOnInterrupt,
                     [](FakeInterface& f) { f.interruptReads.clear(); }, {1}, false, 1, 1, 1},
        // No interrupt endpoint: the skip line with row 1; the abort and the
        // feature's clearing still follow.
        PreambleTestCase{"OnInterruptNoEndpoint", phdc::NoPreambleOnInterrupt,
                     [](FakeInterface& f) { f.hasInterrupt = false; }, {1}, true, 1, 1, 1},
        PreambleTestCase{"OnInterruptNeverAsks", phdc::NoPreambleOnInterrupt,
                     [](FakeInterface& f) { f.agent.reads.clear(); }, {82}, true, 0, 0, 1}),
    [](const testing::TestParamInfo<PreambleTestCase>& info) { return std::string(info.param.name); });

// The interrupt test reports a failed abort at info, the others as a warning.
TEST(PhdcPreambleTestsTest, AFailedAbortIsReportedAtTheTestsLevel) {
  // One test of either kind: a failed abort is a warning in the first and info in the second, with
  // row 83 in both.
  for (Body body : {phdc::MetaDataOffByDefault, phdc::NoPreambleOnInterrupt}) {
    FakeInterface fake;
    fake.agent.reads = {{0, AssociationRequest()}, {0, MdsAnswer()}};
    fake.interruptReads = {{0, Bytes{0xA1}}};
    // Writes go through until the abort.
    fake.agent.writeResult = 0;
    RecordingLog log;
    phdc::InterfaceServices services = fake.Services();
    // The original is copied out first and captured by value; calling services.pipes from within
    // its own replacement would recurse without end.
    const auto pipes = services.pipes;
    services.pipes = [pipes] {
      phdc::BulkExchange p = pipes();
      const auto write = p.write;
      p.write = [write](const uint8_t* buffer, uint32_t& length, const char* text) {
        // The first byte is the message's choice, so the abort alone fails and the association
        // goes through as scripted.
        return buffer[0] == kAbortChoice ? kFailed : write(buffer, length, text);
      };
      return p;
    };
    phdc::RunningStatus status;
    EXPECT_EQ(body(log, status, services, 0), kFailed);
    const TEST_STATUS expected = body == phdc::NoPreambleOnInterrupt ? TEST_STATUS_INFO : TEST_STATUS_WARNING;
    const auto line = std::find_if(log.lines.begin(), log.lines.end(), [](const RecordedLine& l) {
      return l.text == "PHDC Device association abort failed on interface 0x0\n";
    });
    // Keeps the next check from reading through end() when the line is absent.
    ASSERT_NE(line, log.lines.end()) << log.All();
    EXPECT_EQ(line->status, expected);
    EXPECT_TRUE(Contains(log.phdc, 83));
  }
}

TEST(PhdcPreambleTestsTest, AStalledClearFeatureEndsTheInterfaceBeforeTheEndpoints) {
  FakeInterface fake;
  fake.agent.reads = {{0, AssociationRequest()}};
  RecordingLog log;
  // The scripted agent stalls nothing itself: the clear is answered by a stall here.
  phdc::InterfaceServices services = fake.Services();
  // Any control request would stall, but the clear comes first and already ends the interface: its
  // kStall is returned, and neither endpoints nor messages follow.
  services.requests = [](const tagTS_CONTROL_REQUEST&) { return kStall; };
  phdc::RunningStatus status;
  EXPECT_EQ(phdc::NoMetaDataWhenCleared(log, status, services, 3), kStall);
  EXPECT_EQ(fake.Count("openBulk"), 0u);
  EXPECT_TRUE(fake.agent.written.empty());
  EXPECT_TRUE(log.Has("Clear Feature for Meta-Data Preamble not supported by device (resulted in a STALL)\n"));
}

// ---- the walk of the communicating tests ----

struct ResultWalkCase {
  const char* name;
  // The callback returns these one by one, so an entry behind the stop stays unused.
  std::vector<RETURN_CODE> results;  // of the interfaces, in order
  bool failFirst;                     // the first interface fails the status
  size_t examined;
  bool passes;
};

class PhdcInterfaceResultWalkTest : public testing::TestWithParam<ResultWalkCase> {};

TEST_P(PhdcInterfaceResultWalkTest, GoesOnWhileTheStatusPassesAndTheResultIsNotNegative) {
  const ResultWalkCase& c = GetParam();
  Bytes block = Configuration(3, {GoodInterface(0), GoodInterface(1), GoodInterface(2)});
  RecordingLog log;
  phdc::RunningStatus status;
  size_t examined = 0, started = 0;
  phdc::WalkInterfaceResults(
      log, status, block,
      [&](const uint8_t* interface, uint16_t) {
        // Byte 2 of an interface descriptor is bInterfaceNumber, so this checks that the walk goes
        // in order and leaves none out.
        EXPECT_EQ(interface[2], examined);
        if (c.failFirst) status.Fail();
        // Indexes with the old count and then raises it, so examined ends as the number of
        // interfaces visited.
        return c.results[examined++];
      },
      [&] { ++started; });
  EXPECT_EQ(examined, c.examined);
  EXPECT_EQ(status.Passes(), c.passes);
  // The second callback runs once for the walk, not once per interface.
  EXPECT_EQ(started, 1u);
}

// The walk stops for two separate reasons. A negative result stops it: kFailed fails the status,
// while 0xC0000000, negative with the bit 0x40000000 set, does not. A status that has failed stops
// it too, even though the interface returned 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, PhdcInterfaceResultWalkTest,
    testing::Values(ResultWalkCase{"AllGood", {0, 0, 0}, false, 3, true},
                    ResultWalkCase{"SecondFails", {0, kFailed, 0}, false, 2, false},
                    // A negative result with the warning bit ends the walk without failing it.
                    ResultWalkCase{"SecondWarns", {0, static_cast<RETURN_CODE>(0xC0000000u), 0}, false, 2, true},
                    ResultWalkCase{"StatusFailed", {0, 0, 0}, true, 1, false}),
    [](const testing::TestParamInfo<ResultWalkCase>& info) { return std::string(info.param.name); });

TEST(PhdcInterfaceResultWalkTest, NoPhdcInterface) {
  // The one interface has the vendor class 0xFF. Finding no PHDC interface is a failure with row
  // 35 of the USB 2 rows, and the start callback is not called.
  Bytes block = Configuration(1, {Interface(0, 2, 0xFF), BulkOut(), BulkIn()});
  RecordingLog log;
  phdc::RunningStatus status;
  bool started = false;
  phdc::WalkInterfaceResults(
      log, status, block, [](const uint8_t*, uint16_t) { return RETURN_CODE{0}; }, [&] { started = true; });
  EXPECT_FALSE(status.Passes());
  EXPECT_FALSE(started);
  EXPECT_EQ(log.Usb2Rows(), std::vector<uint32_t>{35});
}

}  // namespace
