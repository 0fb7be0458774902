// The command abort, event ring and transfer ring tests (TD 2.05 to TD 2.09)
// end to end on the simulated bench, through the suite harness: the group
// suite `suites/ring_events.kxtests` on the good controllers, one knob per
// verdict-changing check failing exactly the tests the table names (with
// their assertion or line), and the edge cases of each test on benches of
// their own.
#include <gtest/gtest.h>

#include "command_runs.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ring_event_runs {

namespace fs = std::filesystem;
using command_runs::BenchOptions;
using command_runs::Call;
using command_runs::Count;
using command_runs::ExpectRan;
using command_runs::Has;
using command_runs::Knob;
using command_runs::WriteBench;
using command_runs::Xhci;

constexpr const char* kTd204 = "TD.2.04 Command Ring Stop Test";
constexpr const char* kTd205 = "TD.2.05 Command Ring Abort Test";
constexpr const char* kTd206 = "TD.2.06 Event Ring Size Change Test";
constexpr const char* kTd207 = "TD.2.07 Event Ring Full Test";
constexpr const char* kTd208 = "TD.2.08 Transfer Ring Test";
constexpr const char* kTd209 = "TD.2.09 Secondary Event Ring Test";
const char* const kCalls[] = {kTd204, kTd205, kTd206, kTd207, kTd208, kTd209};

const fs::path kGroupSuite = command_runs::kCommandsHere / "suites/ring_events.kxtests";

struct EventRun {
  kxtest::SuiteRunResult result;
  size_t dmaFaults = 0;
};

EventRun RunRingEvents(const fs::path& bench, const fs::path& suite = kGroupSuite) {
  kxtest::SuiteRunRequest request;
  request.suite = suite;
  request.bench = bench;
  EventRun run;
  request.afterRun = [&](rigsim::Bench& b) { run.dmaFaults = b.Controller(0).DmaFaults().size(); };
  run.result = kxtest::RunSuiteFile(request);
  return run;
}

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
  const fs::path suite = kxtest::HarnessFolder() / ("ring-events-" + name + ".kxtests");
  std::ofstream(suite) << text;
  return suite;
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
  std::vector<const char*> warned = {};  // calls that end with a Warning (a stray event logged at warning)
};

const Failing* FailingOf(const VerdictCase& c, const char* label) {
  for (const Failing& f : c.failing)
    if (std::string(f.label) == label) return &f;
  return nullptr;
}

bool Warned(const VerdictCase& c, const char* label) {
  return std::any_of(c.warned.begin(), c.warned.end(), [&](const char* w) { return std::string(w) == label; });
}

class RingEventVerdictTest : public testing::TestWithParam<VerdictCase> {};

TEST_P(RingEventVerdictTest, EachProfileGetsItsVerdicts) {
  const VerdictCase& c = GetParam();
  const EventRun run = RunRingEvents(WriteBench(std::string("ring-events-") + c.name, c.bench));
  if (std::getenv("KX_SHOW")) std::cout << run.result.output;  // TEMP
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  for (const char* label : kCalls) {
    const kxtest::CallOutcome& call = Call(run.result, label);
    if (const Failing* f = FailingOf(c, label)) {
      EXPECT_EQ(call.verdict, kxtest::Verdict::Failed) << label << " " << call.RowsText() << "\n" << run.result.output;
      if (f->assertion != 0) {
        EXPECT_TRUE(call.Logged(kxtest::kXhciCatalogue, f->assertion)) << label << " " << call.RowsText();
        EXPECT_EQ(call.rows.size(), 1u) << label << " " << call.RowsText();
      } else {
        EXPECT_TRUE(call.rows.empty()) << label << " " << call.RowsText();
      }
      if (f->line != nullptr) { EXPECT_TRUE(Has(run.result, f->line)) << f->line << "\n" << run.result.output; }
    } else {
      const kxtest::Verdict wanted = Warned(c, label) ? kxtest::Verdict::Warning : kxtest::Verdict::Passed;
      EXPECT_EQ(call.verdict, wanted) << label << " " << call.RowsText() << "\n" << run.result.output;
      EXPECT_TRUE(call.rows.empty()) << label << " " << call.RowsText();
    }
  }
  EXPECT_EQ(run.dmaFaults, 0u) << "the controller was reached outside driver memory";
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, RingEventVerdictTest,
    testing::Values(
        // The good controllers.
        VerdictCase{"Good", {}, {}},
        VerdictCase{"LineInterrupts", Xhci(R"("interrupts": "line")"), {}},
        VerdictCase{"NoAc64", Xhci(R"("ac64": 0)"), {}},
        // TD 2.05: the Command Abort flag (the stop knobs shared with TD 2.04).
        VerdictCase{"CaReadsOne", Knob("caReadsOne"), {{kTd205, 548, nullptr}}},
        VerdictCase{"StopTakenWhileStopped", Knob("stopTakenWhileStopped"), {{kTd204, 544, nullptr}, {kTd205, 547, nullptr}}},
        VerdictCase{"StopOnZeroWrite", Knob("stopOnZeroWrite"), {{kTd204, 546, nullptr}, {kTd205, 549, nullptr}}},
        VerdictCase{"CrrKeptAfterStop", Knob("crrKeptAfterStop"), {{kTd204, 551, nullptr}, {kTd205, 551, nullptr}}},
        // Restarted at TRB 1, which is empty: TD 2.05's rerun never completes.
        VerdictCase{"StoppedRingKeepsPointer", Knob("stoppedRingKeepsPointer"),
                    {{kTd204, 56, nullptr}, {kTd205, 0, "Command execution timeout."}}},
        VerdictCase{"StopEventAtStoppedTrb", Knob("stopEventAtStoppedTrb"),
                    {{kTd204, 0, "TRB Pointer was not the original command ring address + 16."},
                     {kTd205, 0, "TRB Pointer was not the base address of the command ring + 16."}}},
        // TD 2.06: the segment added and cut off.
        // The completion goes to TRB 0 of segment 0 while the consumer reads
        // on in segment 1 past its TRB 0: it is never found.
        VerdictCase{"SegmentDroppedOnShrink", Knob("segmentDroppedOnShrink"), {{kTd206, 0, "Command execution timeout."}}},
        // TD 2.07: the Event Ring Full Error and the stop while full.
        VerdictCase{"NoRingFullEvent", Knob("noRingFullEvent"), {{kTd207, 198, nullptr}}},
        VerdictCase{"RingFullErrorCodeSuccess", Knob("ringFullErrorCodeSuccess"), {{kTd207, 198, nullptr}}},
        // Processing on, the controller writes over the events before the
        // consumer: too few are found, the checked access ends the test.
        VerdictCase{"ProcessWhileFull", Knob("processWhileFull"), {{kTd207, 0, "std::exception - "}}},
        // TD 2.08: IOC, no IOC, ten TRBs in order.
        // By message, TD 2.09 misses the interrupt first; by line, the event.
        VerdictCase{"NoOpTransferEventMissing", Knob("noOpTransferEventMissing"),
                    {{kTd208, 206, nullptr}, {kTd209, 0, "Timeout waiting for interrupter 1.\n"}}},
        VerdictCase{"NoOpTransferEventMissingOnALine", Knob("noOpTransferEventMissing", R"("interrupts": "line")"),
                    {{kTd208, 206, nullptr}, {kTd209, 201, nullptr}}},
        VerdictCase{"TransferEventWithoutIoc", Knob("transferEventWithoutIoc"), {{kTd208, 209, nullptr}}},
        VerdictCase{"TransferEventsOutOfOrder", Knob("transferEventsOutOfOrder"), {{kTd208, 188, nullptr}}},
        VerdictCase{"TransferBatchStopsAfterFirst", Knob("transferBatchStopsAfterFirst"), {{kTd208, 196, nullptr}}},
        // TD 2.09: where the events of secondary interrupters go, and their vectors.
        VerdictCase{"TransferEventsOnPrimary", Knob("transferEventsOnPrimary"),
                    {{kTd208, 206, nullptr}, {kTd209, 0, "Interrupt generated on 0.\n"}}},
        VerdictCase{"TransferEventsOnPrimaryOnALine", Knob("transferEventsOnPrimary", R"("interrupts": "line")"),
                    {{kTd208, 206, nullptr}, {kTd209, 201, nullptr}}},
        VerdictCase{"PrimaryTransferEventsOnSecondary", Knob("primaryTransferEventsOnSecondary"),
                    {{kTd208, 206, nullptr}, {kTd209, 202, "Expected transfer event on event ring 0."}}},
        // TD 2.08 gives every interrupter a ring: its slot commands complete elsewhere.
        VerdictCase{"CommandCompletionsOnSecondary", Knob("commandCompletionsOnSecondary"),
                    {{kTd208, 0, "Command execution timeout."}, {kTd209, 49, nullptr}}},
        VerdictCase{"VectorOffByOne", Knob("vectorOffByOne"),
                    {{kTd209, 0, "xHC shall generate an interrupt from the interrupter specified by the Interrupter Target field."}}},
        VerdictCase{"PciCapabilityLoop", Knob("pciCapabilityLoop"),
                    {{kTd209, 0, "The PCI capability list does not end"}}}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

}  // namespace ring_event_runs
