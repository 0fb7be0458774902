// The ring tests end to end on the simulated bench, through the suite
// harness: the group suite `suites/rings.kxtests` on the good controller
// (eight or one interrupters, a device-resource limit, built-in devices,
// ignored doorbells answered with Endpoint Not Enabled Error), one knob per
// verdict-changing check failing exactly its test with its assertion or
// line, and the edge cases: a SuperSpeed device that is not a SuperMUTT, no
// USB 3 root port, and non-removable root ports that take every slot.
#include <gtest/gtest.h>

#include "command_runs.h"
#include "end_of_burst_trace.h"

#include <filesystem>
#include <iterator>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

// Named: the harness tests of the module share one unity source.
namespace ring_runs {

namespace fs = std::filesystem;
// Declared here, so that they hide the same names of the other harness
// sources in a unity batch.
using command_runs::BenchOptions;
using command_runs::ExpectFailedWith;
using command_runs::ExpectNotFailed;
using command_runs::BuiltIn;
using command_runs::Slots;
using command_runs::Call;
using command_runs::Count;
using command_runs::ExpectRan;
using command_runs::Has;
using command_runs::Knob;
using command_runs::WriteBench;
using command_runs::Xhci;

// Every call of the group, by label, and the test (label prefix) it belongs to.
constexpr const char* kTd210 = "TD.2.10";
constexpr const char* kTd211 = "TD.2.11";
constexpr const char* kTd212 = "TD.2.12";
constexpr const char* kTd214 = "TD.2.14";
constexpr const char* kTd215 = "TD.2.15";
const char* const kCalls[] = {
    "TD.2.10 Event Data TRB Test (FULL Speed)",         "TD.2.10 Event Data TRB Test (HIGH Speed)",
    "TD.2.10 Event Data TRB Test (SUPER Speed)",        "TD.2.11  Command Ring Link TRB Test",
    "TD.2.12 Transfer Ring Link TRB Test (HIGH Speed)", "TD.2.12 Transfer Ring Link TRB Test (SUPER Speed)",
    "TD.2.14 DoorbellTest (HIGH Speed)",                "TD.2.14 DoorbellTest (SUPER Speed)",
    "TD.2.15 Interrupt Blocking Test (FULL Speed)",     "TD.2.15 Interrupt Blocking Test (HIGH Speed)",
    "TD.2.15 Interrupt Blocking Test (SUPER Speed)"};

struct RingsRun {
  kxtest::SuiteRunResult result;
  size_t dmaFaults = 0;
};

// `abortWhenShown`: the operator presses the run's Abort when the output shows it.
RingsRun RunRings(const fs::path& bench, const std::string& abortWhenShown = {}) {
  kxtest::SuiteRunRequest request;
  request.abortWhenShown = abortWhenShown;
  request.suite = command_runs::kCommandsHere / "suites/rings.kxtests";
  request.bench = bench;
  RingsRun run;
  request.afterRun = [&](rigsim::Bench& b) { run.dmaFaults = b.Controller(0).DmaFaults().size(); };
  run.result = kxtest::RunSuiteFile(request);
  return run;
}

// The command tests' bench with compliance devices that run their test
// firmware from the start, the USB 3 root port sharing its connector with
// USB 2 root port 1 (the connect check switches a device that can change its
// speed, and it comes back on the other half): SuperMUTTs, or, with
// `superMutt` false, the speed-switchable device that is not one.
fs::path RingBench(const std::string& name, const BenchOptions& options, bool superMutt = true) {
  const fs::path bench = WriteBench(name, options);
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
  if (options.usb3) replace(R"({ "protocol": "usb3", "maxSpeed": "SSP" })", R"({ "protocol": "usb3", "maxSpeed": "SSP", "usb2Pair": "0:1" })");
  std::ofstream(bench) << text;
  return bench;
}

bool StartsWith(const std::string& label, const char* prefix) { return label.rfind(prefix, 0) == 0; }

// ---- the verdict table ----

struct VerdictCase {
  const char* name;
  BenchOptions bench;
  const char* failing;          // the test (label prefix) whose calls fail, or null
  uint32_t assertion;           // their row, or 0: no row
  const char* line;             // a line the run logs, or null
  const char* absent = nullptr;  // a line the run must not log, or null
};

class RingVerdictTest : public testing::TestWithParam<VerdictCase> {};

TEST_P(RingVerdictTest, EachProfileGetsItsVerdicts) {
  const VerdictCase& c = GetParam();
  const RingsRun run = RunRings(RingBench(std::string("rings-") + c.name, c.bench));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  for (const char* label : kCalls) {
    if (c.failing != nullptr && StartsWith(label, c.failing)) {
      ExpectFailedWith(run.result, label, c.assertion);
    } else {
      ExpectNotFailed(run.result, label);
    }
  }
  if (c.line != nullptr) { EXPECT_TRUE(Has(run.result, c.line)) << c.line << "\n" << run.result.output; }
  if (c.absent != nullptr) { EXPECT_FALSE(Has(run.result, c.absent)) << c.absent << "\n" << run.result.output; }
  EXPECT_EQ(run.dmaFaults, 0u) << "the controller was reached outside driver memory";
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, RingVerdictTest,
    testing::Values(
        // The good controllers: eight interrupters and four slots, one
        // interrupter, room for two devices, built-in devices on two
        // non-removable root ports, ignored doorbells answered.
        VerdictCase{"Good", {}, nullptr, 0, "SlotID 4 Start Port 0x"},
        VerdictCase{"OneInterrupter", Xhci(R"("maxIntrs": 1)"), nullptr, 0, nullptr},
        VerdictCase{"TwoDevices", Xhci(R"("deviceResources": 2)"), nullptr, 0, nullptr},
        VerdictCase{"BuiltInDevices", BuiltIn(), nullptr, 0, "    Port 3 is non-removable", "SlotID 3 Start Port 0x"},
        VerdictCase{"NotEnabledAnswers", Xhci(R"("ignoredDoorbellEvent": 1)"), nullptr, 0,
                    "xHC generated Transfer Event with \"Endpoint Not Enabled Error\" (correct behavior)"},
        // Faults a single interrupter cannot show.
        VerdictCase{"CommandLinkOnTargetOneInterrupter", Knob("commandLinkEventOnTarget", R"("maxIntrs": 1)"), nullptr,
                    0, nullptr},
        VerdictCase{"TransferLinkOnPrimaryOneInterrupter", Knob("transferLinkEventOnPrimary", R"("maxIntrs": 1)"),
                    nullptr, 0, nullptr},
        // Event Data.
        VerdictCase{"EventDataWithoutEd", Knob("eventDataUnalignedWithoutEd"), kTd210, 304, nullptr},
        VerdictCase{"EventDataRequestedLength", Knob("eventDataRequestedLength"), kTd210, 303, nullptr},
        VerdictCase{"EdtlaNotReset", Knob("eventDataLengthNotReset"), kTd210, 302, nullptr},
        VerdictCase{"EventDataAlwaysSuccess", Knob("eventDataCodeAlwaysSuccess"), kTd210, 305, nullptr},
        // Command ring Link TRBs.
        VerdictCase{"CommandLinkOnTarget", Knob("commandLinkEventOnTarget"), kTd211, 296, nullptr},
        VerdictCase{"CommandLinkSlotOne", Knob("commandLinkEventSlotId"), kTd211, 297, nullptr},
        VerdictCase{"CommandLinkError", Knob("commandLinkEventError"), kTd211, 298, nullptr},
        VerdictCase{"CommandLinkWithoutIoc", Knob("commandLinkEventWithoutIoc"), kTd211, 0,
                    "A Command Completion Event shall not be received for the Link TRB with the IOC flag set to 0."},
        // Transfer ring Link TRBs.
        VerdictCase{"TransferLinkOnPrimary", Knob("transferLinkEventOnPrimary"), kTd212, 290, nullptr},
        VerdictCase{"TransferLinkLength", Knob("transferLinkEventLength"), kTd212, 293, nullptr},
        // Doorbells.
        VerdictCase{"EnabledSlotRuns", Knob("doorbellRunsEnabledSlot"), kTd214, 35, "Unexpected Event Type = 0x20"},
        VerdictCase{"DefaultSlotEndpoints", Knob("doorbellRunsDefaultSlotEndpoints"), kTd214, 37, nullptr},
        VerdictCase{"AddressedSlotEndpoints", Knob("doorbellRunsAddressedSlotEndpoints"), kTd214, 43, nullptr},
        VerdictCase{"HaltedDoorbellLatched", Knob("doorbellLatchedWhileHalted"), kTd214, 11, nullptr},
        VerdictCase{"DisabledEndpointsRun", Knob("doorbellRunsDisabledEndpoints"), kTd214, 45, nullptr},
        VerdictCase{"StreamIdTaken", Knob("doorbellTakesStreamId"), kTd214, 698, nullptr},
        VerdictCase{"StreamIdReadBack", Knob("doorbellStreamIdReadBack"), kTd214, 699, nullptr}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// ---- cycles ----

// One walk of TD 2.14 per slot the non-removable root ports leave free, each
// to its end unless the controller has no room for another device.
struct CycleCase {
  const char* name;
  BenchOptions bench;
  size_t starts;     // "SlotID n Start" of both TD 2.14 calls
  size_t finished;   // walks that got past their first Address Device
};

class DoorbellCycleTest : public testing::TestWithParam<CycleCase> {};

TEST_P(DoorbellCycleTest, OneWalkPerFreeSlot) {
  const CycleCase& c = GetParam();
  const RingsRun run = RunRings(RingBench(std::string("rings-cycles-") + c.name, c.bench));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  EXPECT_EQ(Count(run.result, " Start\n"), c.starts) << run.result.output;
  EXPECT_EQ(Count(run.result, "Stop xHC"), c.finished);
  for (const char* label : kCalls)
    EXPECT_NE(Call(run.result, label).verdict, kxtest::Verdict::Failed) << label << "\n" << run.result.output;
}

INSTANTIATE_TEST_SUITE_P(
    Benches, DoorbellCycleTest,
    testing::Values(CycleCase{"FourSlots", {}, 8, 8}, CycleCase{"RoomForTwo", Xhci(R"("deviceResources": 2)"), 8, 4},
                    CycleCase{"TwoBuiltIn", Slots(4, true), 4, 4},
                    // The non-removable root ports take every slot: no cycle at all.
                    CycleCase{"NoFreeSlot", Slots(2, true), 0, 0}),
    [](const testing::TestParamInfo<CycleCase>& info) { return std::string(info.param.name); });

// ---- the doorbells rung ----

// A test of the group run alone on the good controller (eight interrupters,
// four slots), and the doorbells its last slot cycle rings, in order (the
// controller keeps the last 64); the interrupters the test enables signal
// the events they get.
struct RungCase {
  const char* name;
  const char* label;
  std::vector<uint32_t> last;  // the values written to the last slot's doorbell, the latest last
  size_t signalling;           // interrupters 0 to this one less must have signalled
};

std::vector<uint32_t> LastTd212Doorbells() {
  // DCI 24 to 31 of the last slot, each checked once per interrupter.
  std::vector<uint32_t> values;
  for (uint32_t dci = 24; dci <= 31; ++dci) values.insert(values.end(), 8, dci);
  return values;
}

std::vector<uint32_t> LastTd214Doorbells() {
  // The control TD while Enabled and while halted, the bulk endpoint while
  // Default and Addressed, every target a Configured slot lacks, the Stream ID.
  std::vector<uint32_t> values = {1, 1, 2, 2};
  for (uint32_t target = 3; target <= 31; ++target) values.push_back(target);
  values.push_back(0x006F0002);
  return values;
}

class RingDoorbellsTest : public testing::TestWithParam<RungCase> {};

TEST_P(RingDoorbellsTest, TheLastCycleRingsWhatItMust) {
  const RungCase& c = GetParam();
  std::string text = command_runs::ReadWhole(command_runs::kCommandsHere / "suites/rings.kxtests");
  for (size_t at = text.find("<Function name=\"TD_2_"); at != std::string::npos;
       at = text.find("<Function name=\"TD_2_", at)) {
    const size_t end = text.find("</Function>", at) + 11;
    if (text.find(c.label, at) < end) {
      at = end;
      continue;
    }
    text.erase(at, end - at);
  }
  const fs::path suite = kxtest::HarnessFolder() / (std::string("rings-alone-") + c.name + ".kxtests");
  std::ofstream(suite) << text;
  kxtest::SuiteRunRequest request;
  request.suite = suite;
  request.bench = RingBench(std::string("rings-alone-") + c.name, {});
  std::vector<rigsim::DoorbellRing> rung;
  std::vector<uint64_t> signalled;
  request.afterRun = [&](rigsim::Bench& b) {
    rung = b.Controller(0).Doorbells();
    signalled = b.Controller(0).InterruptsSignalled();
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_EQ(run.testsRun, 1u);
  EXPECT_EQ(Call(run, c.label).verdict, kxtest::Verdict::Passed) << run.output;
  ASSERT_GE(rung.size(), c.last.size());
  const size_t from = rung.size() - c.last.size();
  for (size_t i = 0; i < c.last.size(); ++i) {
    EXPECT_EQ(rung[from + i].target, 4u) << i;
    EXPECT_EQ(rung[from + i].value, c.last[i]) << i;
  }
  ASSERT_GE(signalled.size(), c.signalling);
  for (size_t n = 0; n < c.signalling; ++n) EXPECT_GT(signalled[n], 0u) << "interrupter " << n;
}

INSTANTIATE_TEST_SUITE_P(
    Tests, RingDoorbellsTest,
    testing::Values(RungCase{"TransferRingLink", "TD.2.12 Transfer Ring Link TRB Test (HIGH Speed)", LastTd212Doorbells(), 8},
                    RungCase{"Doorbell", "TD.2.14 DoorbellTest (HIGH Speed)", LastTd214Doorbells(), 1}),
    [](const testing::TestParamInfo<RungCase>& info) { return std::string(info.param.name); });

// ---- edge cases ----

// A SuperSpeed device that is not a SuperMUTT: TD 2.10 at SuperSpeed fails
// with its line, at the other speeds the compliance device serves.
TEST(RingEdgeTest, EventDataAtSuperSpeedNeedsTheSuperMutt) {
  const RingsRun run = RunRings(RingBench("rings-no-supermutt", {}, false));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  const kxtest::CallOutcome& ss = Call(run.result, "TD.2.10 Event Data TRB Test (SUPER Speed)");
  EXPECT_EQ(ss.verdict, kxtest::Verdict::Failed) << run.result.output;
  EXPECT_TRUE(ss.rows.empty()) << ss.RowsText();
  EXPECT_TRUE(Has(run.result, "This test will only work with the SuperMUTT (SS)")) << run.result.output;
  for (const char* label : {"TD.2.10 Event Data TRB Test (FULL Speed)", "TD.2.10 Event Data TRB Test (HIGH Speed)"})
    EXPECT_NE(Call(run.result, label).verdict, kxtest::Verdict::Failed) << label;
}

// No USB 3 root port: the SuperSpeed calls pass with their information lines.
TEST(RingEdgeTest, NoRootPortOfTheSpeedPassesWithItsLine) {
  BenchOptions o;
  o.usb3 = false;
  const RingsRun run = RunRings(RingBench("rings-usb2-only", o));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  for (const char* label : kCalls)
    EXPECT_NE(Call(run.result, label).verdict, kxtest::Verdict::Failed) << label << "\n" << run.result.output;
  // TD 2.12, TD 2.14 and TD 2.15 at SuperSpeed.
  EXPECT_EQ(Count(run.result, "No root ports for this device speed.  Exiting test."), 3u) << run.result.output;
  EXPECT_EQ(Count(run.result, "No exposed root hub ports or exposed embedded hub ports for SUPER Speed.  Exiting test."),
            1u);
  for (const promptkit::PromptRecord& prompt : run.result.prompts)
    EXPECT_EQ(prompt.text.find(u"SUPER Speed"), std::u16string::npos) << "no SuperSpeed device asked for";
}

// ---- the shipped suites ----

// Both forms hold the ring tests as a group between the register and the
// command tests; run with the suite start and close alone around it, each
// call runs once and passes on a bench with the devices it wants.
TEST(HostCtlShippedRingsTest, BothFormsRunTheRingTests) {
  const fs::path bench = RingBench("rings-shipped", {});
  for (const auto& [file, type] : {std::pair{"HostCtlTestsCompliance.kxtests", RUN_TYPE_COMPLIANCE},
                                   std::pair{"HostCtlTestsDebug.kxtests", RUN_TYPE_DEBUG}}) {
    SCOPED_TRACE(file);
    std::string text = command_runs::ReadWhole(kxtest::BinDir() / file);
    const size_t registers = text.find("<Group name=\"TD 1"), rings = text.find("<Group name=\"TD 2"),
                 commands = text.find("<Group name=\"TD 4");
    ASSERT_NE(rings, std::string::npos);
    EXPECT_LT(registers, rings);
    EXPECT_LT(rings, commands);
    // Every other group out.
    for (size_t at = text.find("<Group name="); at != std::string::npos; at = text.find("<Group name=", at)) {
      if (at == text.find("<Group name=\"TD 2", at)) {
        at += 12;
        continue;
      }
      text.erase(at, text.find("\n  </Group>", at) + 11 - at);  // with the groups within
    }
    const fs::path suite = kxtest::HarnessFolder() / (std::string("rings-only-") + file);
    std::ofstream(suite) << text;
    kxtest::SuiteRunRequest request;
    request.suite = suite;
    request.bench = bench;
    request.runType = type;
    request.script = {promptkit::ScriptStep::Select({})};
    const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
    ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
    // And TD 2.01 to TD 2.09 (command_rings_run_test.cpp, ring_events_run_test.cpp), TD 2.23 at three
    // speeds (link_power_run_test.cpp), TD 2.16, TD 2.18 and TD 2.22 at two, TD 2.17 and TD 2.20
    // at one and TD 2.21 at three (td_parsing_run_test.cpp).
    EXPECT_EQ(run.testsRun, std::size(kCalls) + 9 + 3 + 11);
    for (const char* label : kCalls) {
      ASSERT_EQ(run.FindAll(label).size(), 1u) << label;
      const kxtest::CallOutcome& call = Call(run, label);
      EXPECT_NE(call.verdict, kxtest::Verdict::Failed) << label << " " << call.RowsText() << "\n" << run.output;
      EXPECT_TRUE(call.rows.empty()) << label << " " << call.RowsText();
    }
  }
}

// The operator aborts the run inside a slot cycle of TD 2.12 or TD 2.14
// (no prompt there): the cycle's abort check after Enable Slot ends the
// test aborted before its next step; the tests before it keep their
// verdicts, none runs after it, and the test's buffers are freed.
struct AbortCase {
  const char* name;
  const char* shown;     // the line the operator aborts at
  const char* aborted;   // the call that ends aborted
  const char* nextStep;  // a line of that cycle's next step, never reached
};

class RingAbortTest : public testing::TestWithParam<AbortCase> {};

TEST_P(RingAbortTest, AnAbortInASlotCycleEndsTheTestAborted) {
  const AbortCase& c = GetParam();
  const RingsRun run = RunRings(RingBench(std::string("rings-abort-") + c.name, {}), c.shown);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  EXPECT_EQ(run.dmaFaults, 0u);
  bool before = true;
  for (const char* label : kCalls) {
    const kxtest::CallOutcome* call = run.result.Find(label);
    if (std::string(label) == c.aborted) {
      ASSERT_NE(call, nullptr) << run.result.output;
      EXPECT_EQ(call->verdict, kxtest::Verdict::Aborted) << run.result.output;
      EXPECT_NE(call->status & TEST_STATUS_FAIL, 0u) << "returned as failed (the logger keeps the abort in the entry)" << std::hex << call->status;
      EXPECT_TRUE(call->rows.empty()) << call->RowsText();
      before = false;
    } else if (before) {
      ExpectNotFailed(run.result, label);
    } else {
      EXPECT_EQ(call, nullptr) << label;
    }
  }
  EXPECT_EQ(Count(run.result, c.shown), 1u) << run.result.output;
  EXPECT_FALSE(Has(run.result, c.nextStep)) << run.result.output;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RingAbortTest,
    testing::Values(AbortCase{"TransferRingLinkCycle", "SlotID 1 Start Port", "TD.2.12 Transfer Ring Link TRB Test (HIGH Speed)",
                              "SlotID 2 Start Port"},
                    AbortCase{"DoorbellCycle", "\nSlotID 1 Start\n", "TD.2.14 DoorbellTest (HIGH Speed)",
                              "Control transfer\n"}),
    [](const testing::TestParamInfo<AbortCase>& info) { return std::string(info.param.name); });

}  // namespace ring_runs
