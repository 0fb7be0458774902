// The TD parsing tests end to end on the simulated bench, through the suite
// harness: the group suite `suites/tdparsing.kxtests` on the good
// controllers, one knob per verdict-changing check failing exactly its test
// with its assertion or line, and the edges of each test. Every run ends
// with the driver buffers it began with.
#include <gtest/gtest.h>

#include "command_runs.h"
#include "end_of_burst_trace.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace td_parsing_runs {

namespace fs = std::filesystem;
using command_runs::BenchOptions;
using command_runs::Call;
using command_runs::Count;
using command_runs::ExpectEndedWith;
using command_runs::ExpectFailedWith;
using command_runs::ExpectNotFailed;
using command_runs::ExpectRan;
using command_runs::Has;
using command_runs::Knob;
using command_runs::KeepOnlyTests;
using command_runs::WriteBench;
using command_runs::Xhci;

const char* const kCalls[] = {"TD.2.16 Partial TD Test (HIGH Speed)",
                              "TD.2.16 Partial TD Test (SUPER Speed)",
                              "TD.2.17 EOB Test (SUPER Speed)",
                              "TD.2.18 Isoch Error Completion Test (HIGH Speed)",
                              "TD.2.18 Isoch Error Completion Test (SUPER Speed)",
                              "TD.2.20 Evaluate Next TRB Test (SUPER Speed)",
                              "TD.2.21 Short Packet PAE Test (FULL Speed)",
                              "TD.2.21 Short Packet PAE Test (HIGH Speed)",
                              "TD.2.21 Short Packet PAE Test (SUPER Speed)",
                              "TD.2.22 Stopped Short Packet Test (HIGH Speed)",
                              "TD.2.22 Stopped Short Packet Test (SUPER Speed)"};

bool StartsWith(const std::string& label, const char* prefix) { return label.rfind(prefix, 0) == 0; }

struct ParsingRun {
  kxtest::SuiteRunResult result;
  size_t dmaFaults = 0;
  size_t buffersLeft = 0;
};

const fs::path kGroupSuite = command_runs::kCommandsHere / "suites/tdparsing.kxtests";

ParsingRun RunParsing(const fs::path& bench, const fs::path& suite = kGroupSuite) {
  kxtest::SuiteRunRequest request;
  request.suite = suite;
  request.bench = bench;
  ParsingRun run;
  request.afterRun = [&](rigsim::Bench& b) {
    run.dmaFaults = b.Controller(0).DmaFaults().size();
    run.buffersLeft = b.Controller(0).DriverBufferCount();
  };
  run.result = kxtest::RunSuiteFile(request);
  return run;
}

// The command tests' bench with loop-back devices that run their test
// firmware from the start, the USB 3 root port sharing its connector with
// USB 2 root port 1: SuperMUTTs, or, with `superMutt` false, the
// speed-switchable compliance device that is not one.
fs::path ParsingBench(const std::string& name, const BenchOptions& options, bool superMutt = true) {
  const fs::path bench = WriteBench("td-parsing-" + name, options);
  std::string text = command_runs::ReadWhole(bench);
  const auto replace = [&text](const std::string& from, const std::string& to) {
    const size_t found = text.find(from);
    if (found == std::string::npos) throw std::runtime_error("the bench has no " + from);
    text.replace(found, from.size(), to);
  };
  const std::string identity = std::string(R"(, "identity": ")") + (superMutt ? "mutt" : "superMutt") + "\"";
  replace(R"("fs": { "speed": "FS", "model": "compliance")", R"("fs": { "speed": "FS", "model": "compliance")" + identity);
  replace(R"("hs": { "speed": "HS", "model": "compliance")", R"("hs": { "speed": "HS", "model": "compliance")" + identity);
  replace(R"("ss": { "speed": "SS", "model": "compliance", "identity": "superMutt")",
          R"("ss": { "speed": "SS", "model": "compliance")" + identity);
  if (options.usb3)
    replace(R"({ "protocol": "usb3", "maxSpeed": "SSP" })", R"({ "protocol": "usb3", "maxSpeed": "SSP", "usb2Pair": "0:1" })");
  std::ofstream(bench) << text;
  return bench;
}

// ---- the verdict table ----

struct VerdictCase {
  const char* name;
  BenchOptions bench;
  const char* failing;           // the test (label prefix) whose calls fail, or null
  uint32_t assertion;            // their row, or 0: no row
  const char* line;              // a line the run logs, or null
  bool superMutt = true;
  bool aborted = false;          // the row is logged at abort level: the call ends aborted, its other case run
};

// The call ended aborted with the one catalogue row `assertion`.
void ExpectAbortedWith(const kxtest::SuiteRunResult& run, const char* label, uint32_t assertion) {
  const kxtest::CallOutcome& call = Call(run, label);
  EXPECT_EQ(call.verdict, kxtest::Verdict::Aborted) << label << " " << call.RowsText() << "\n" << run.output;
  EXPECT_TRUE(call.Logged(kxtest::kXhciCatalogue, assertion)) << label << " " << call.RowsText();
  EXPECT_EQ(call.rows.size(), 1u) << label << " " << call.RowsText();
}

class TdParsingVerdictTest : public testing::TestWithParam<VerdictCase> {};

TEST_P(TdParsingVerdictTest, EachProfileGetsItsVerdicts) {
  const VerdictCase& c = GetParam();
  const ParsingRun run = RunParsing(ParsingBench(c.name, c.bench, c.superMutt));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  for (const char* label : kCalls) {
    if (c.failing != nullptr && StartsWith(label, c.failing)) {
      if (c.aborted) {
        ExpectAbortedWith(run.result, label, c.assertion);
      } else {
        ExpectFailedWith(run.result, label, c.assertion);
      }
    } else {
      ExpectNotFailed(run.result, label);
    }
  }
  if (c.line != nullptr) { EXPECT_TRUE(Has(run.result, c.line)) << c.line << "\n" << run.result.output; }
  EXPECT_EQ(run.dmaFaults, 0u) << "the controller was reached outside driver memory";
  EXPECT_EQ(run.buffersLeft, 0u) << "a driver buffer was not freed";
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, TdParsingVerdictTest,
    testing::Values(
        // The good controllers: PAE and SPC set and clear, SuperMUTTs or the
        // compliance device that is not one.
        VerdictCase{"Good", {}, nullptr, 0, "2nd transfer event received"},
        VerdictCase{"GoodCompliance", {}, nullptr, 0, "1st transfer event received", false},
        VerdictCase{"GoodPae", Xhci(R"("pae": 1)"), nullptr, 0, "PAE = 1"},
        VerdictCase{"GoodWithoutSpc", Xhci(R"("spc": 0)"), nullptr, 0, "SPC = 0"},
        VerdictCase{"GoodPaeWithoutSpcCompliance", Xhci(R"("pae": 1, "spc": 0)"), nullptr, 0, "PAE = 1", false},
        VerdictCase{"PartialTdDequeueBack", Knob("partialTdStopDequeueBack"), "TD.2.16", 190, nullptr},
        VerdictCase{"ChainedIocNoEvent", Knob("chainedIocEventMissing"), "TD.2.16", 0, "Transfer event not received"},
        // 241 at high speed, 242 at SuperSpeed: the rows differ by call.
        VerdictCase{"IsochErrorHalts", Knob("isochErrorHalts"), "TD.2.18", 227, nullptr},
        VerdictCase{"EntLinkEndsTd", Knob("entLinkEndsTd"), "TD.2.20", 325, nullptr},
        VerdictCase{"PaeParsingStops", Knob("shortPacketParsingStops", R"("pae": 1)"), "TD.2.21", 218,
                    "Expecting 2 Event Data Transfer Events"},
        VerdictCase{"NoPaeParsingGoesOn", Knob("shortPacketParsingGoesOn"), "TD.2.21", 219,
                    "Expecting 1 Event Data Transfer Event"},
        // Both cases run: the second case's line comes after the first's row.
        VerdictCase{"StoppedShortLengthNotEdtla", Knob("stoppedShortPacketResidue"), "TD.2.22", 309, nullptr, true,
                    true},
        VerdictCase{"DeconfigureRefused", Knob("dropOnlyConfigureRefused"), "TD.2.22", 0,
                    "Deconfigure Endpoint Command failed."},
        // The operator answers TD 2.17's question from the trace: an ACK TP
        // asking for the next TD's data before the device's ERDY.
        VerdictCase{"EobNextTdWithoutErdy", Knob("eobNextTdWithoutErdy"), "TD.2.17", 192, nullptr},
        VerdictCase{"EobShortInAsSuccess", Knob("shortInAsSuccess"), "TD.2.17", 0,
                    "First TD did not return a transfer event with Short Packet completion code"},
        VerdictCase{"LengthInvalidAsStopped", Knob("stoppedLengthInvalidAsStopped"), "TD.2.22", 125,
                    "Transfer Event Completion code was not StoppedShortPacket", true, true}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// ---- edges ----

// The group suite with the calls of `keep` only.
fs::path SuiteWith(const std::string& name, const std::vector<std::string>& keep) {
  const fs::path suite = kxtest::HarnessFolder() / ("td-parsing-" + name + ".kxtests");
  std::ofstream(suite) << command_runs::KeepOnlyTests(command_runs::ReadWhole(kGroupSuite), keep);
  return suite;
}

// No USB 3 root port: the SuperSpeed calls of TD 2.16 and TD 2.21 pass with
// their line and ask for no device.
TEST(TdParsingEdgeTest, NoPortOfTheSpeedPassesWithoutPrompt) {
  BenchOptions o;
  o.usb3 = false;
  const char* const calls[] = {"TD.2.16 Partial TD Test (SUPER Speed)", "TD.2.21 Short Packet PAE Test (SUPER Speed)"};
  const ParsingRun run =
      RunParsing(ParsingBench("usb2-only", o), SuiteWith("usb2-only", {std::begin(calls), std::end(calls)}));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  EXPECT_EQ(run.result.testsRun, 2u);
  for (const char* label : calls) ExpectEndedWith(run.result, label, kxtest::Verdict::Passed);
  EXPECT_EQ(Count(run.result, "No exposed root hub ports or exposed embedded hub ports for SUPER Speed.  Exiting test."),
            2u)
      << run.result.output;
  for (const promptkit::PromptRecord& prompt : run.result.prompts)
    EXPECT_EQ(prompt.text.find(u"SUPER Speed"), std::u16string::npos) << "no SuperSpeed device asked for";
}

}  // namespace td_parsing_runs

namespace td_parsing_runs {

// A bench without full-speed devices: the full-speed firmware download is
// for the full-speed call only, so TD 2.21 at high speed runs without it.
TEST(TdParsingEdgeTest, HighSpeedNeedsNoFullSpeedDevice) {
  const char* const call = "TD.2.21 Short Packet PAE Test (HIGH Speed)";
  const fs::path bench = ParsingBench("no-full-speed", {});
  std::string text = command_runs::ReadWhole(bench);
  for (const char* name : {R"("fs": )", R"("fs2": )"}) {
    const size_t at = text.find(name);
    ASSERT_NE(at, std::string::npos) << name;
    text.erase(at, text.find("},", at) + 2 - at);
  }
  std::ofstream(bench) << text;
  const ParsingRun run = RunParsing(bench, SuiteWith("no-full-speed", {call}));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  EXPECT_EQ(run.result.testsRun, 1u);
  ExpectNotFailed(run.result, call);
  EXPECT_TRUE(Has(run.result, "PAE = 0")) << run.result.output;
}

// Damaged isochronous data reported as Success: 241 on the high-speed
// port, 242 at SuperSpeed; the other tests keep their verdicts.
TEST(TdParsingIsochTest, SuccessOnDamagedDataFailsByPortSpeed) {
  const ParsingRun run = RunParsing(ParsingBench("isoch-error-as-success", Knob("isochErrorAsSuccess")));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  ExpectFailedWith(run.result, "TD.2.18 Isoch Error Completion Test (HIGH Speed)", 241);
  ExpectFailedWith(run.result, "TD.2.18 Isoch Error Completion Test (SUPER Speed)", 242);
  for (const char* label : kCalls)
    if (!StartsWith(label, "TD.2.18")) ExpectNotFailed(run.result, label);
  EXPECT_EQ(run.buffersLeft, 0u);
}

// The set-up commands TD 2.18 judges itself: a refused Address Device or
// Configure Endpoint ends each call with its line.
struct SetUpCase {
  const char* name;
  const char* knob;
  const char* line;
};

class TdParsingSetUpTest : public testing::TestWithParam<SetUpCase> {};

TEST_P(TdParsingSetUpTest, IsochCallsFailWithTheLine) {
  const SetUpCase& c = GetParam();
  const char* const calls[] = {"TD.2.18 Isoch Error Completion Test (HIGH Speed)",
                               "TD.2.18 Isoch Error Completion Test (SUPER Speed)"};
  const ParsingRun run =
      RunParsing(ParsingBench(c.name, Knob(c.knob)), SuiteWith(c.name, {std::begin(calls), std::end(calls)}));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  for (const char* label : calls) ExpectFailedWith(run.result, label, 0);
  EXPECT_EQ(Count(run.result, c.line), 2u) << run.result.output;
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, TdParsingSetUpTest,
    testing::Values(SetUpCase{"AddressRefused", "addressDeviceTransactionError", "Address Device Command failed."},
                    SetUpCase{"ConfigureRefused", "configureAddRefused", "Configure Endpoint Command failed."}),
    [](const testing::TestParamInfo<SetUpCase>& info) { return std::string(info.param.name); });

}  // namespace td_parsing_runs

namespace td_parsing_runs {

constexpr const char16_t* kEobQuestion = u"Did the xHC send an ACK packet after receiving DP with EOB flag?";

size_t EobQuestionsAsked(const kxtest::SuiteRunResult& run) {
  size_t asked = 0;
  for (const promptkit::PromptRecord& prompt : run.prompts)
    if (prompt.text.find(kEobQuestion) != std::u16string::npos) ++asked;
  return asked;
}

// TD 2.17's byte takes no part: called with a USB 2 speed type it still asks
// for an analyzer and a SuperSpeed device, and the good controller passes
// with the question answered No from the trace.
TEST(TdParsingEobTest, UsbTwoSpeedArgumentStillAsksForSuperSpeed) {
  const fs::path bench = ParsingBench("eob-usb2-argument", {});
  std::string text = KeepOnlyTests(command_runs::ReadWhole(kGroupSuite), {"TD.2.17 EOB Test (SUPER Speed)"});
  const std::string from = "label=\"TD.2.17 EOB Test (SUPER Speed)\"";
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos);
  const size_t speed = text.find(R"(value="SuperSpeed")", at);
  ASSERT_NE(speed, std::string::npos);
  text.replace(speed, 18, R"(value="HighSpeed")");
  const fs::path suite = kxtest::HarnessFolder() / "td-parsing-eob-usb2-argument.kxtests";
  std::ofstream(suite) << text;
  kxtest::SuiteRunRequest request;
  request.suite = suite;
  request.bench = bench;
  ParsingRun run;
  std::vector<rigsim::TraceEvent> trace;
  request.afterRun = [&](rigsim::Bench& b) {
    run.buffersLeft = b.Controller(0).DriverBufferCount();
    trace = b.Controller(0).Trace().All().events;
  };
  run.result = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  EXPECT_EQ(run.result.testsRun, 1u);
  ExpectEndedWith(run.result, "TD.2.17 EOB Test (SUPER Speed)", kxtest::Verdict::Passed);
  // The device got the 500 bytes in one DP and sent them back as a short DP with EOB.
  const auto dataOf = [&trace](bool in, uint32_t length, bool eob) {
    return std::count_if(trace.begin(), trace.end(), [&](const rigsim::TraceEvent& e) {
      return e.kind == rigsim::TraceKind::Data && e.in == in && e.endpoint != 0 && e.length == length &&
             ((e.flags & rigsim::trace_flag::kEob) != 0) == eob;
    });
  };
  EXPECT_EQ(dataOf(false, 500, false), 1);
  EXPECT_EQ(dataOf(true, 500, true), 1);
  bool askedForSuperSpeed = false;
  for (const promptkit::PromptRecord& prompt : run.result.prompts)
    askedForSuperSpeed = askedForSuperSpeed || prompt.text.find(u"an analyzer and a SUPER Speed device") != std::u16string::npos;
  EXPECT_TRUE(askedForSuperSpeed) << run.result.output;
  EXPECT_EQ(EobQuestionsAsked(run.result), 1u);
  EXPECT_TRUE(Has(run.result, "PortSpeed=4")) << run.result.output;
  EXPECT_EQ(run.buffersLeft, 0u);
}

// TD 2.22's first case logs its lines in the order of its steps: SPC with
// the endpoints found, the OUT TD, the doorbells, then the IN TD as it is
// queued behind the OUT doorbell.
TEST(TdParsingStoppedShortTest, TheFirstCaseLogsInTheOrderOfItsSteps) {
  const char* const call = "TD.2.22 Stopped Short Packet Test (HIGH Speed)";
  const ParsingRun run = RunParsing(ParsingBench("stopped-short-order", {}), SuiteWith("stopped-short-order", {call}));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  ExpectNotFailed(run.result, call);
  const std::string& out = run.result.output;
  const size_t header = out.find("Test case for Stopped - Invalid Length\n");
  ASSERT_NE(header, std::string::npos) << out;
  size_t at = header;
  for (const char* line : {"SPC = 1\n", "Creating Bulk Out TRB length 511 with Event Data TRB", "Ringing doorbells on "
                           "transfer rings\n", "Creating Bulk In TRB length 512 with IOC=0 Chain=1", "Issuing Stop "
                           "Endpoint command\n"}) {
    const size_t next = out.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << " after " << out.substr(at, 200);
    at = next;
  }
}

// A first TD completed with Success ends the test before the operator is
// asked about the trace.
TEST(TdParsingEobTest, WrongFirstEventFailsBeforeTheQuestion) {
  const fs::path bench = ParsingBench("eob-first-success", Knob("shortInAsSuccess"));
  const ParsingRun run = RunParsing(bench, SuiteWith("eob-first-success", {"TD.2.17 EOB Test (SUPER Speed)"}));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  ExpectFailedWith(run.result, "TD.2.17 EOB Test (SUPER Speed)", 0);
  EXPECT_EQ(EobQuestionsAsked(run.result), 0u) << run.result.output;
  EXPECT_EQ(run.buffersLeft, 0u);
}

}  // namespace td_parsing_runs

namespace td_parsing_runs {

// The set-up commands TD 2.17 judges itself: a refused Address Device or
// Configure Endpoint ends it with its line, before the trace question.
class TdParsingEobSetUpTest : public testing::TestWithParam<SetUpCase> {};

TEST_P(TdParsingEobSetUpTest, FailsWithTheLine) {
  const SetUpCase& c = GetParam();
  const char* const call = "TD.2.17 EOB Test (SUPER Speed)";
  const std::string name = std::string("eob-") + c.name;
  const ParsingRun run = RunParsing(ParsingBench(name, Knob(c.knob)), SuiteWith(name, {call}));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  ExpectFailedWith(run.result, call, 0);
  EXPECT_EQ(Count(run.result, c.line), 1u) << run.result.output;
  EXPECT_EQ(EobQuestionsAsked(run.result), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, TdParsingEobSetUpTest,
    testing::Values(SetUpCase{"AddressRefused", "addressDeviceTransactionError",
                              "Address Device Command with the BSR bit set to 0 failed."},
                    SetUpCase{"ConfigureRefused", "configureAddRefused", "Configure Endpoint Command failed."}),
    [](const testing::TestParamInfo<SetUpCase>& info) { return std::string(info.param.name); });

}  // namespace td_parsing_runs

namespace td_parsing_runs {

// A device whose table holds no bulk OUT loop-back entry: the line, and the
// test fails there.
TEST(TdParsingEobTest, NoLoopBackEntryFailsWithTheLine) {
  BenchOptions o;
  o.ssKnobs = R"("tableAddresses": [ 129, 130, 131, 132, 133, 134 ])";
  const char* const call = "TD.2.17 EOB Test (SUPER Speed)";
  const ParsingRun run = RunParsing(ParsingBench("eob-no-loop-back", o), SuiteWith("eob-no-loop-back", {call}));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  ExpectFailedWith(run.result, call, 0);
  EXPECT_TRUE(Has(run.result, "Loop back endpoint not found. (TransferType=2)")) << run.result.output;
  EXPECT_EQ(EobQuestionsAsked(run.result), 0u);
  EXPECT_EQ(run.buffersLeft, 0u);
}

}  // namespace td_parsing_runs
