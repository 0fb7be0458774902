// The command ring, event ring and interrupter tests (TD 2.01 to TD 2.04)
// end to end on the simulated bench, through the suite harness: the group
// suite `suites/command_rings.kxtests` on the good controllers (ERST Max 0,
// no removable root port, built-in devices on non-removable root ports,
// line-based interrupts, 32-bit registers), and one knob per
// verdict-changing check failing exactly the tests the table names, with
// their assertion or line.
#include <gtest/gtest.h>

#include "command_runs.h"

#include <platform/clock.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

// Named: the harness tests of the module share one unity source.
namespace command_ring_runs {

namespace fs = std::filesystem;
using command_runs::BenchOptions;
using command_runs::ExpectFailedWith;
using command_runs::Call;
using command_runs::ExpectEndedWith;
using command_runs::Count;
using command_runs::ExpectRan;
using command_runs::Has;
using command_runs::Knob;
using command_runs::WriteBench;
using command_runs::Xhci;

constexpr const char* kTd201 = "TD.2.01 Command and Event Ring Test";
constexpr const char* kTd202 = "TD.2.02 Interrupter Test";
constexpr const char* kTd203 = "TD.2.03 Command Ring Control Register Test";
constexpr const char* kTd204 = "TD.2.04 Command Ring Stop Test";
const char* const kCalls[] = {kTd201, kTd202, kTd203, kTd204};

// The line every test logs when it drops a stray event: the only cause of a
// Warning a good controller may give.
constexpr const char* kDiscarded = "The following unexpected Event was discarded.\n";

struct RingRun {
  kxtest::SuiteRunResult result;
  size_t dmaFaults = 0;
};

RingRun RunCommandRings(const fs::path& bench, const fs::path& suite) {
  kxtest::SuiteRunRequest request;
  request.suite = suite;
  request.bench = bench;
  RingRun run;
  request.afterRun = [&](rigsim::Bench& b) { run.dmaFaults = b.Controller(0).DmaFaults().size(); };
  run.result = kxtest::RunSuiteFile(request);
  return run;
}

const fs::path kGroupSuite = command_runs::kCommandsHere / "suites/command_rings.kxtests";

// The group suite with only the test of `label`.
fs::path SuiteOf(const char* label, const std::string& name) {
  std::string text = command_runs::ReadWhole(kGroupSuite);
  for (size_t at = text.find("<Function name=\"TD_2_"); at != std::string::npos;
       at = text.find("<Function name=\"TD_2_", at)) {
    const size_t end = text.find("</Function>", at) + 11;
    if (text.find(label, at) < end) {
      at = end;
      continue;
    }
    text.erase(at, end - at);
  }
  const fs::path suite = kxtest::HarnessFolder() / ("command-rings-" + name + ".kxtests");
  std::ofstream(suite) << text;
  return suite;
}

// Every root port without a connector (none removable): with `devices`,
// built-in ones on two of them.
fs::path FixedPortsBench(const std::string& name, bool devices) {
  BenchOptions o;
  o.builtIn = devices;
  const fs::path bench = WriteBench(name, o);
  std::string text = command_runs::ReadWhole(bench);
  for (const std::string from : {R"({ "protocol": "usb2" })", R"({ "protocol": "usb3", "maxSpeed": "SSP" })"}) {
    const std::string to = from.substr(0, from.size() - 2) + R"(, "nonRemovable": true })";
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  std::ofstream(bench) << text;
  return bench;
}

// ---- the verdict table ----

struct Failing {
  const char* label;
  uint32_t assertion;  // its one row, or 0: no row
  const char* line;    // a line it logs, or null
};

struct VerdictCase {
  const char* name;
  BenchOptions bench;
  std::vector<Failing> failing;
  std::vector<const char*> warned = {};  // calls that end with a Warning (their discarded events)
};

bool Fails(const VerdictCase& c, const char* label, const Failing** which) {
  for (const Failing& f : c.failing)
    if (std::string(f.label) == label) {
      *which = &f;
      return true;
    }
  return false;
}

bool Warned(const VerdictCase& c, const char* label) {
  for (const char* w : c.warned)
    if (std::string(w) == label) return true;
  return false;
}

class CommandRingVerdictTest : public testing::TestWithParam<VerdictCase> {};

TEST_P(CommandRingVerdictTest, EachProfileGetsItsVerdicts) {
  const VerdictCase& c = GetParam();
  const RingRun run = RunCommandRings(WriteBench(std::string("command-rings-") + c.name, c.bench), kGroupSuite);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  for (const char* label : kCalls) {
    const Failing* f = nullptr;
    if (Fails(c, label, &f)) {
      ExpectFailedWith(run.result, label, f->assertion);
      if (f->line != nullptr) { EXPECT_TRUE(Has(run.result, f->line)) << f->line << "\n" << run.result.output; }
    } else {
      ExpectEndedWith(run.result, label, Warned(c, label) ? kxtest::Verdict::Warning : kxtest::Verdict::Passed);
    }
  }
  EXPECT_EQ(run.dmaFaults, 0u) << "the controller was reached outside driver memory";
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, CommandRingVerdictTest,
    testing::Values(
        // The good controllers.
        VerdictCase{"Good", {}, {}},
        VerdictCase{"LineInterrupts", Xhci(R"("interrupts": "line")"), {}},
        VerdictCase{"NoAc64", Xhci(R"("ac64": 0)"), {}},
        // TD 2.01: No Op completions, batches and MFINDEX Wrap Events.
        VerdictCase{"CompletionAtLinkTrb", Knob("completionAtLinkTrb"), {{kTd201, 53, nullptr}}},
        VerdictCase{"CompletionParameter", Knob("nonZeroCompletionParameter"), {{kTd201, 744, nullptr}}},
        VerdictCase{"OutOfOrderCompletions", Knob("outOfOrderCompletions"), {{kTd201, 51, nullptr}}},
        VerdictCase{"WrapEventNotSuccess", Knob("wrapEventNotSuccess"), {{kTd201, 749, nullptr}}},
        // Wrap events without EWE also land in TD 2.04's waits, which drop them.
        VerdictCase{"WrapEventsWithoutEwe", Knob("wrapEventsWithoutEwe"), {{kTd201, 487, nullptr}}, {kTd204}},
        // TD 2.02: the interrupt gates, EINT, EHB and the SMI mirror.
        VerdictCase{"InterruptIgnoresIe", Knob("interruptIgnoresIe"), {{kTd202, 677, nullptr}}},
        VerdictCase{"InterruptIgnoresInte", Knob("interruptIgnoresInte"), {{kTd202, 481, nullptr}}},
        // A line-based controller is not asked about INTE.
        VerdictCase{"InterruptIgnoresInteOnALine", Knob("interruptIgnoresInte", R"("interrupts": "line")"), {}},
        VerdictCase{"EintClearedByZero", Knob("eintClearedByZero"), {{kTd202, 508, nullptr}}},
        VerdictCase{"EintNotSet", Knob("eintNotSet"), {{kTd202, 507, nullptr}}},
        // EINT sticks once its event is handled: the write of 1 must clear it.
        VerdictCase{"EintNotCleared", Knob("eintNotCleared"), {{kTd202, 509, nullptr}}},
        VerdictCase{"EhbNotSet", Knob("ehbNotSet"), {{kTd202, 692, nullptr}}},
        // EHB never cleared: no interrupt after the first, so TD 2.01's waits
        // see the ring only when they end, and the 3000 ms wait with EWE 1
        // leaves a second wrap event for the wait with EWE 0.
        VerdictCase{"EhbNotCleared", Knob("ehbNotCleared"),
                    {{kTd201, 487, nullptr}, {kTd202, 0, "Interrupt shall be received."}}},
        VerdictCase{"EhbKeptWhenCaughtUp", Knob("ehbKeptWhenCaughtUp"), {{kTd202, 693, nullptr}}},
        VerdictCase{"SmiEventNotMirrored", Knob("smiEventNotMirrored"), {{kTd202, 763, nullptr}}},
        // TD 2.03: CRCR reads and the writes a running ring ignores.
        VerdictCase{"CrcrReadsRcsAndPointer", Knob("crcrReadsRcsAndPointer"), {{kTd203, 541, nullptr}}},
        VerdictCase{"CrcrReadsPointer", Knob("crcrReadsPointer"), {{kTd203, 553, nullptr}}},
        VerdictCase{"CrrReadsZero", Knob("crrReadsZero"), {{kTd203, 550, nullptr}}},
        VerdictCase{"CrcrTakesPointerWhileRunning", Knob("crcrTakesPointerWhileRunning"), {{kTd203, 552, nullptr}}},
        VerdictCase{"CrcrTakesRcsWhileRunning", Knob("crcrTakesRcsWhileRunning"), {{kTd203, 538, nullptr}}},
        // TD 2.04: stopping and restarting the command ring.
        VerdictCase{"StopEventAtStoppedTrb", Knob("stopEventAtStoppedTrb"),
                    {{kTd204, 0, "TRB Pointer was not the original command ring address + 16."}}},
        VerdictCase{"CsReadsOne", Knob("csReadsOne"), {{kTd204, 545, nullptr}}},
        VerdictCase{"CrrWritable", Knob("crrWritable"), {{kTd204, 554, nullptr}}},
        VerdictCase{"CrrKeptAfterStop", Knob("crrKeptAfterStop"), {{kTd204, 551, nullptr}}},
        VerdictCase{"StopTakenWhileStopped", Knob("stopTakenWhileStopped"), {{kTd204, 544, nullptr}}},
        // TD 2.03's pointer write while running stops the ring there: its
        // Command Ring Stopped completion is the one that must not come.
        VerdictCase{"StopOnZeroWrite", Knob("stopOnZeroWrite"), {{kTd203, 552, nullptr}, {kTd204, 546, nullptr}}},
        VerdictCase{"StoppedRingKeepsPointer", Knob("stoppedRingKeepsPointer"), {{kTd204, 56, nullptr}}}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

}  // namespace command_ring_runs

namespace command_ring_runs {

// ---- edge cases ----

// Every call passes, but those `warned` (a Warning: a line of theirs at
// warning level).
void ExpectVerdicts(const RingRun& run, const std::vector<const char*>& warned) {
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  for (const char* label : kCalls) {
    const kxtest::CallOutcome& call = Call(run.result, label);
    const bool warning = std::find(warned.begin(), warned.end(), label) != warned.end();
    EXPECT_EQ(call.verdict, warning ? kxtest::Verdict::Warning : kxtest::Verdict::Passed)
        << label << " " << call.RowsText() << "\n" << run.result.output;
    EXPECT_TRUE(call.rows.empty()) << label << " " << call.RowsText();
  }
  EXPECT_EQ(run.dmaFaults, 0u);
}

// A table of one segment: the three combinations with an event ring of two
// segments are skipped with a warning each, and the repetition count stays.
TEST(CommandRingEdgeTest, OneSegmentTableSkipsTheTwoSegmentEventRings) {
  const RingRun run = RunCommandRings(WriteBench("command-rings-erst0", Xhci(R"("erstMax": 0)")), kGroupSuite);
  ASSERT_NO_FATAL_FAILURE(ExpectVerdicts(run, {kTd201}));
  EXPECT_TRUE(Has(run.result, "This xHC supports 1 Event Ring Segments\n")) << run.result.output;
  std::string repetitions;
  for (size_t at = run.result.output.find("Repetition ("); at != std::string::npos;
       at = run.result.output.find("Repetition (", at + 1))
    repetitions += run.result.output.substr(at + 12, 1);
  EXPECT_EQ(repetitions, "122334");
  EXPECT_EQ(Count(run.result, "Host does not support 2 segments.  Skipping this iteration.\n"), 3u);
  EXPECT_FALSE(Has(run.result, "Repetition (5/6)"));
}

// No root port with a connector: each combination logs its skip line, and
// nobody is asked for a device.
TEST(CommandRingEdgeTest, NoRemovableRootPortSkipsEachCombinationWithoutAPrompt) {
  const RingRun run = RunCommandRings(FixedPortsBench("command-rings-fixed", false), kGroupSuite);
  ASSERT_NO_FATAL_FAILURE(ExpectVerdicts(run, {}));
  EXPECT_EQ(Count(run.result, "No internal devices and no exposed root ports.  Skipping this portion of test.\n"), 6u);
  EXPECT_TRUE(run.result.prompts.empty()) << run.result.output;
}

// Built-in devices on two non-removable root ports: their start-up port
// events are dropped, with the warning line that gives TD 2.02 and TD 2.03
// (which find them at the head of their new rings) a Warning.
TEST(CommandRingEdgeTest, BuiltInDevicesAreTolerated) {
  BenchOptions o;
  o.builtIn = true;
  const RingRun run = RunCommandRings(WriteBench("command-rings-built-in", o), kGroupSuite);
  ASSERT_NO_FATAL_FAILURE(ExpectVerdicts(run, {kTd202, kTd203}));
  EXPECT_EQ(Count(run.result, "    Discarding port status change events for Integrated Device.\n"), 4u);
  EXPECT_TRUE(Has(run.result, "    Port 3 is non-removable")) << run.result.output;
  EXPECT_TRUE(Has(run.result, "    Port 4 is non-removable")) << run.result.output;
}

// Each test alone: the segments of every ring it builds, and no others, as
// the controller went through them (a command ring segment once the ring
// left it by its Link TRB; the bring-up's primary ring has 256 TRBs); TD 2.01's
// thousands of commands cost only the CPU in virtual time.
struct LayoutCase {
  const char* name;
  const char* label;
  std::set<uint32_t> commandSegments;
  std::set<uint32_t> eventSegments;
  const char* line = nullptr;  // a line logged this often
  size_t lines = 0;
};

class CommandRingLayoutTest : public testing::TestWithParam<LayoutCase> {};

TEST_P(CommandRingLayoutTest, TheRingsAreTheTestsOwn) {
  const LayoutCase& c = GetParam();
  const auto started = std::chrono::steady_clock::now();
  kxtest::SuiteRunRequest request;
  request.suite = SuiteOf(c.label, std::string("alone-") + c.name);
  request.bench = WriteBench(std::string("command-rings-alone-") + c.name, {});
  std::set<uint32_t> commandSegments, eventSegments;
  request.afterRun = [&](rigsim::Bench& b) {
    for (const rigsim::RingSegmentUse& use : b.Controller(0).RingSegmentsUsed())
      (use.command ? commandSegments : eventSegments).insert(use.trbs);
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_EQ(run.testsRun, 1u);
  EXPECT_EQ(Call(run, c.label).verdict, kxtest::Verdict::Passed) << run.output;
  EXPECT_EQ(commandSegments, c.commandSegments);
  EXPECT_EQ(eventSegments, c.eventSegments);
  if (c.line != nullptr) { EXPECT_EQ(Count(run, c.line), c.lines) << run.output; }
  RecordProperty("wall_ms", static_cast<int>(took.count()));
  EXPECT_LT(took.count(), 30000) << c.label << " took " << took.count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(
    Tests, CommandRingLayoutTest,
    testing::Values(LayoutCase{"CommandAndEventRing", kTd201, {256, 9, 250, 131, 4, 80}, {256, 29, 189},
                               "Repetition (", 6},
                    // The first ring of 256 TRBs is replaced before an event comes.
                    LayoutCase{"Interrupter", kTd202, {}, {64}},
                    LayoutCase{"ControlRegister", kTd203, {}, {256}},
                    // Eight stop-and-continue cycles, each with its two lines.
                    LayoutCase{"Stop", kTd204, {}, {256}, "Command Completion Event Pointer = ", 8}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

}  // namespace command_ring_runs

namespace command_ring_runs {

// ---- the shipped suites ----

// Both forms open their ring group with TD 2.01 to TD 2.04, in order; run
// with the suite start and close alone around them, each passes once.
TEST(HostCtlShippedCommandRingsTest, BothFormsRunTheCommandRingTests) {
  const fs::path bench = WriteBench("command-rings-shipped", {});
  for (const auto& [file, type] : {std::pair{"HostCtlTestsCompliance.kxtests", RUN_TYPE_COMPLIANCE},
                                   std::pair{"HostCtlTestsDebug.kxtests", RUN_TYPE_DEBUG}}) {
    SCOPED_TRACE(file);
    std::string text = command_runs::ReadWhole(kxtest::BinDir() / file);
    const size_t group = text.find("<Group name=\"TD 2");
    ASSERT_NE(group, std::string::npos);
    size_t previous = group;
    for (const char* name : {"TD_2_01_CommandAndEventRingTest", "TD_2_02_InterrupterTest",
                             "TD_2_03_CommandRingControlRegisterTest", "TD_2_04_CommandRingStopTest",
                             "TD_2_05_CommandRingAbortTest", "TD_2_06_EventRingSizeChangeTest",
                             "TD_2_07_EventRingFullTest", "TD_2_08_TransferRingTest",
                             "TD_2_09_SecondaryEventRingTest", "TD_2_10_EventDataTRBTest"}) {
      const size_t at = text.find(std::string("<Function name=\"") + name);
      EXPECT_GT(at, previous) << name;
      previous = at;
    }
    // Every other group out, and the ring group's other tests.
    for (size_t at = text.find("<Group name="); at != std::string::npos; at = text.find("<Group name=", at)) {
      if (at == text.find("<Group name=\"TD 2", at)) {
        at += 12;
        continue;
      }
      text.erase(at, text.find("\n  </Group>", at) + 11 - at);  // with the groups within
    }
    for (const char* other : {"<Function name=\"TD_2_1", "<Function name=\"TD_2_2"})
      for (size_t at = text.find(other); at != std::string::npos; at = text.find(other, at))
        text.erase(at, text.find("</Function>", at) + 11 - at);
    const fs::path suite = kxtest::HarnessFolder() / (std::string("command-rings-only-") + file);
    std::ofstream(suite) << text;
    kxtest::SuiteRunRequest request;
    request.suite = suite;
    request.bench = bench;
    request.runType = type;
    request.script = {promptkit::ScriptStep::Select({})};
    const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
    ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
    EXPECT_EQ(run.testsRun, std::size(kCalls) + 5);  // and TD 2.05 to TD 2.09 (ring_events_run_test.cpp)
    for (const char* label : kCalls) {
      ASSERT_EQ(run.FindAll(label).size(), 1u) << label;
      EXPECT_EQ(Call(run, label).verdict, kxtest::Verdict::Passed) << label << "\n" << run.output;
    }
  }
}

}  // namespace command_ring_runs
