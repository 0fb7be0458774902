// The command abort, event ring and transfer ring tests (TD 2.05 to TD 2.09)
// end to end on the simulated bench, through the suite harness: the group
// suite `suites/ring_events.kxtests` on the good controllers, one knob per
// verdict-changing check failing exactly the tests the table names (with
// their assertion or line), and the edge cases of each test on benches of
// their own.
#include <gtest/gtest.h>

#include "command_runs.h"

#include <algorithm>
#include <set>
#include <utility>

#include <platform/clock.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ring_event_runs {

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
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  for (const char* label : kCalls) {
    if (const Failing* f = FailingOf(c, label)) {
      ExpectFailedWith(run.result, label, f->assertion);
      if (f->line != nullptr) { EXPECT_TRUE(Has(run.result, f->line)) << f->line << "\n" << run.result.output; }
    } else {
      ExpectEndedWith(run.result, label, Warned(c, label) ? kxtest::Verdict::Warning : kxtest::Verdict::Passed);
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

// ---- edge cases ----

// Every call passes, but those `warned`.
void ExpectVerdicts(const EventRun& run, const std::vector<const char*>& warned = {}) {
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  for (const char* label : kCalls) {
    const kxtest::CallOutcome* call = run.result.Find(label);
    if (call == nullptr) continue;  // a suite of one test
    const bool warning = std::find(warned.begin(), warned.end(), label) != warned.end();
    EXPECT_EQ(call->verdict, warning ? kxtest::Verdict::Warning : kxtest::Verdict::Passed)
        << label << " " << call->RowsText() << "\n" << run.result.output;
    EXPECT_TRUE(call->rows.empty()) << label << " " << call->RowsText();
  }
  EXPECT_EQ(run.dmaFaults, 0u);
}

// The text of one call's part of the output window.
std::string OutputOf(const EventRun& run, const char* label) {
  const std::string& out = run.result.output;
  const size_t at = out.find(std::string("Now Starting Test: ") + label);
  if (at == std::string::npos) return {};
  return out.substr(at, out.find("Stopping Test", at) - at);
}

size_t CountIn(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Without an exposed SuperSpeed port only the No Op pass runs, after the skip line.
TEST(RingEventEdgeTest, NoSuperSpeedPortRunsTheNoOpPassAlone) {
  BenchOptions o;
  o.usb3 = false;
  const EventRun run = RunRingEvents(WriteBench("ring-events-usb2-only", o), SuiteOf(kTd205, "usb2-only"));
  ASSERT_NO_FATAL_FAILURE(ExpectVerdicts(run));
  const std::string text = OutputOf(run, kTd205);
  EXPECT_EQ(CountIn(text, "No exposed root hub ports or exposed embedded hub ports for SUPER Speed.  \n"), 1u) << text;
  EXPECT_EQ(CountIn(text, "Testing with NoOp\n"), 1u) << text;
  EXPECT_EQ(CountIn(text, "Testing with EnableSlot"), 0u) << text;
  EXPECT_TRUE(run.result.prompts.empty()) << run.result.output;
}

// All three passes on the good bench, each once; the Address Device pass uses
// the slot the Enable Slot pass was given.
TEST(RingEventEdgeTest, ASuperSpeedPortRunsAllThreePasses) {
  const EventRun run = RunRingEvents(WriteBench("ring-events-abort", {}), SuiteOf(kTd205, "abort"));
  ASSERT_NO_FATAL_FAILURE(ExpectVerdicts(run));
  const std::string text = OutputOf(run, kTd205);
  for (const char* pass : {"Testing with NoOp\n", "Testing with EnableSlot", "Testing with AddressDevice"})
    EXPECT_EQ(CountIn(text, pass), 1u) << pass << "\n" << text;
  EXPECT_EQ(CountIn(text, "No exposed root hub ports"), 0u) << text;
}

// A table of one segment: TD 2.06 says so and skips, the others pass.
TEST(RingEventEdgeTest, OneSegmentTableSkipsTheSizeChange) {
  const EventRun run = RunRingEvents(WriteBench("ring-events-erst0", Xhci(R"("erstMax": 0)")));
  ASSERT_NO_FATAL_FAILURE(ExpectVerdicts(run));
  const std::string text = OutputOf(run, kTd206);
  EXPECT_EQ(CountIn(text, "This xHC supports 1 Event Ring Segments\n"), 1u) << text;
  EXPECT_EQ(CountIn(text, "This test requires support of at least 2 event ring segments.  Skipping test.\n"), 1u)
      << text;
  EXPECT_EQ(CountIn(text, "Add segment"), 0u) << text;
}

// A controller that reads ERSTSZ once per pass writes the rest of the pass
// to segment 0 after the segment was added: TD 2.06 queues 16 more No Ops,
// and then finds segment 1.
TEST(RingEventEdgeTest, ASegmentTakenOnTheNextPassIsWaitedFor) {
  const EventRun run = RunRingEvents(WriteBench("ring-events-per-pass", Xhci(R"("erstszReadPerPass": 1)")),
                                     SuiteOf(kTd206, "per-pass"));
  ASSERT_NO_FATAL_FAILURE(ExpectVerdicts(run));
  const std::string text = OutputOf(run, kTd206);
  EXPECT_EQ(CountIn(text, "Last Dequeued from Event Ring Segment Index = 0\n"
                          "xHC still in the original segment.  Queue 16 additional noops\n"
                          "Last Dequeued from Event Ring Segment Index = 1\n"),
            1u)
      << text;
  EXPECT_EQ(CountIn(text, "Noop 16 segment index = 0\n"), 1u) << text;
}

// A table of two entries is enough for TD 2.06.
TEST(RingEventEdgeTest, TwoSegmentTableRunsTheSizeChange) {
  const EventRun run = RunRingEvents(WriteBench("ring-events-erst1", Xhci(R"("erstMax": 1)")), SuiteOf(kTd206, "erst1"));
  ASSERT_NO_FATAL_FAILURE(ExpectVerdicts(run));
  const std::string text = OutputOf(run, kTd206);
  EXPECT_EQ(CountIn(text, "This xHC supports 2 Event Ring Segments\n"), 1u) << text;
  EXPECT_EQ(CountIn(text, "Skipping test."), 0u) << text;
  EXPECT_EQ(CountIn(text, "Noop 16 segment index = 0\n"), 1u) << text;
}

// The good bench: TD 2.06 finds the new segment on the first pass and wraps
// back to segment 0 with the 17th No Op after the shrink.
TEST(RingEventEdgeTest, TheSizeChangeFollowsTheSegments) {
  const EventRun run = RunRingEvents(WriteBench("ring-events-size", {}), SuiteOf(kTd206, "size"));
  ASSERT_NO_FATAL_FAILURE(ExpectVerdicts(run));
  const std::string text = OutputOf(run, kTd206);
  EXPECT_EQ(CountIn(text, "This xHC supports 16 Event Ring Segments\n"), 1u) << text;
  EXPECT_EQ(CountIn(text, "Queue 17 noops\n"), 1u) << text;
  EXPECT_EQ(CountIn(text, "xHC still in the original segment."), 0u) << text;
  EXPECT_EQ(CountIn(text, "events already on event ring"), 0u) << "none was discarded\n" << text;
  EXPECT_EQ(CountIn(text, "Last Dequeued from Event Ring Segment Index = 1\n"), 1u) << text;
  EXPECT_EQ(CountIn(text, "Noop 0 segment index = 0\n"), 1u) << "the 15 before filled segment 1\n" << text;
  EXPECT_EQ(CountIn(text, "Noop 16 segment index = 0\n"), 1u) << text;
  EXPECT_EQ(CountIn(text, "segment index = 0\n"), 17u) << text;
  EXPECT_EQ(CountIn(text, "segment index = "), 17u) << "only the 17 after the shrink are logged\n" << text;
}

// USB 2 root ports without connectors only: nobody is asked for a device;
// TD 2.07 ends after its first half, TD 2.08 and TD 2.09 (given high speed)
// with their skip lines.
TEST(RingEventEdgeTest, NoExposedRootPortSkipsTheDeviceHalves) {
  BenchOptions o;
  o.usb3 = false;
  const fs::path bench = WriteBench("ring-events-fixed", o);
  std::string text = command_runs::ReadWhole(bench);
  for (size_t at = text.find(R"({ "protocol": "usb2" })"); at != std::string::npos;
       at = text.find(R"({ "protocol": "usb2" })", at))
    text.replace(at, 22, R"({ "protocol": "usb2", "nonRemovable": true })");
  std::ofstream(bench) << text;
  // TD 2.08 and TD 2.09 asked for any device would prompt: any speed type
  // counts as exposed. With high speed they look for a USB 2 port.
  std::string suite = command_runs::ReadWhole(kGroupSuite);
  const std::string any = R"(<Define name="AnySpeed" type="BYTE" value="7"/>)";
  ASSERT_NE(suite.find(any), std::string::npos);
  suite.replace(suite.find(any), any.size(), R"(<Define name="AnySpeed" type="BYTE" value="3"/>)");
  const fs::path highSpeed = kxtest::HarnessFolder() / "ring-events-high-speed.kxtests";
  std::ofstream(highSpeed) << suite;
  const EventRun run = RunRingEvents(bench, highSpeed);
  ASSERT_NO_FATAL_FAILURE(ExpectVerdicts(run));
  EXPECT_EQ(CountIn(OutputOf(run, kTd207), "No exposed root ports.  Skipping remainder of test.\n"), 1u)
      << run.result.output;
  EXPECT_EQ(CountIn(OutputOf(run, kTd207), "Issuing a Get Status"), 0u);
  EXPECT_EQ(CountIn(OutputOf(run, kTd208),
                    "No exposed root hub ports or exposed embedded hub ports for HIGH Speed.  Exiting test.\n"),
            1u)
      << OutputOf(run, kTd208);
  EXPECT_EQ(CountIn(OutputOf(run, kTd209), "No root ports for this device speed.  Exiting test.\n"), 1u)
      << OutputOf(run, kTd209);
  EXPECT_TRUE(run.result.prompts.empty()) << run.result.output;
}

// Built-in devices on two root ports without connectors are tolerated.
// TD 2.06 takes their port events from its new ring (at warning level, its
// Warning) and counts them towards its 17; TD 2.07 builds its port map after
// the start, which drains their events, so its flood finds none of them (its
// check of 15 - c events with c = 15 is a case of the rule's table).
TEST(RingEventEdgeTest, BuiltInDevicesAreTolerated) {
  const EventRun run = RunRingEvents(WriteBench("ring-events-built-in", command_runs::BuiltIn()));
  ASSERT_NO_FATAL_FAILURE(ExpectVerdicts(run, {kTd206}));
  const std::string sizeChange = OutputOf(run, kTd206);
  EXPECT_EQ(CountIn(sizeChange, "    Discarding port status change events for Integrated Device.\n"), 2u) << sizeChange;
  EXPECT_EQ(CountIn(sizeChange, "2 events already on event ring\n"), 1u) << sizeChange;
  EXPECT_EQ(CountIn(sizeChange, "Queue 15 noops\n"), 1u) << sizeChange;
  EXPECT_EQ(CountIn(OutputOf(run, kTd207), "    Port 3 is non-removable"), 1u) << OutputOf(run, kTd207);
}

// The good bench: both halves of TD 2.07, the second with a device on the
// first removable root port and the Get Status queued.
TEST(RingEventEdgeTest, TheRingFullTestFloodsTwice) {
  const EventRun run = RunRingEvents(WriteBench("ring-events-full", {}), SuiteOf(kTd207, "full"));
  ASSERT_NO_FATAL_FAILURE(ExpectVerdicts(run));
  const std::string text = OutputOf(run, kTd207);
  EXPECT_EQ(CountIn(text, "0 events already on event ring\n"), 1u) << text;
  EXPECT_EQ(CountIn(text, "15 No Op Command Completion Events were found on the event ring.\n\n"), 1u) << text;
  EXPECT_EQ(CountIn(text, "0 events already on the ring. \nQueue 16 No Ops\n"), 1u) << text;
  EXPECT_EQ(CountIn(text, "15 No Op Command Completion Events with an Event Ring Full Error Event were on the ring \n\n"),
            1u)
      << text;
  EXPECT_EQ(CountIn(text, "Issuing a Get Status control transfer\nAn Event Ring Full Error event was generated.\n"), 1u)
      << text;
  EXPECT_EQ(CountIn(text, "No exposed root ports."), 0u) << text;
}

// A device that answers the Get Status the full ring held back: its data
// come once the controller runs the transfer, after the test has ended, and
// must land in driver memory still allocated.
TEST(RingEventEdgeTest, TheGetStatusAnswerLandsInDriverMemory) {
  const fs::path bench = WriteBench("ring-events-get-status", {});
  std::string text = command_runs::ReadWhole(bench);
  const std::string hs = R"("hs": { "speed": "HS", "model": "compliance" })";
  ASSERT_NE(text.find(hs), std::string::npos) << text;
  text.replace(text.find(hs), hs.size(),
               R"("hs": { "speed": "HS", "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 25 00 00 01 00 00 00 01", )"
               R"("configurations": ["09 02 09 00 00 01 00 80 32"] }, )"
               R"("faults": [ { "bmRequestType": 163, "bRequest": 0, "action": "accept" } ] })");
  std::ofstream(bench) << text;
  const EventRun run = RunRingEvents(bench, SuiteOf(kTd207, "get-status"));
  ASSERT_NO_FATAL_FAILURE(ExpectVerdicts(run));
}

// One interrupter: TD 2.08 runs one pass with Interrupter Target 0, TD 2.09 none.
TEST(RingEventEdgeTest, OneInterrupterRunsOneTransferPassAndNoSecondaryPass) {
  const EventRun run = RunRingEvents(WriteBench("ring-events-one-interrupter", Xhci(R"("maxIntrs": 1)")));
  ASSERT_NO_FATAL_FAILURE(ExpectVerdicts(run));
  EXPECT_EQ(CountIn(OutputOf(run, kTd208), "Interrupter Target="), 1u) << OutputOf(run, kTd208);
  EXPECT_EQ(CountIn(OutputOf(run, kTd208), "Interrupter Target=0\n"), 1u);
  EXPECT_EQ(CountIn(OutputOf(run, kTd209), "Testing Interrupter="), 0u) << OutputOf(run, kTd209);
}

// The vectors of the message capabilities: each secondary interrupter's
// expected vector and the lines that say when it is not its own number.
struct VectorRun {
  const char* name;
  const char* xhci;
  std::vector<const char*> lines;   // logged once each
  std::vector<const char*> absent;  // never logged
  size_t vectorLines;               // "Using interrupt vector" lines
};

class RingEventVectorTest : public testing::TestWithParam<VectorRun> {};

TEST_P(RingEventVectorTest, EachInterrupterExpectsItsVector) {
  const VectorRun& c = GetParam();
  const EventRun run = RunRingEvents(WriteBench(std::string("ring-events-vectors-") + c.name, Xhci(c.xhci)),
                                     SuiteOf(kTd209, std::string("vectors-") + c.name));
  ASSERT_NO_FATAL_FAILURE(ExpectVerdicts(run));
  const std::string text = OutputOf(run, kTd209);
  for (const char* line : c.lines) { EXPECT_EQ(CountIn(text, line), 1u) << line << "\n" << text; }
  for (const char* line : c.absent) { EXPECT_EQ(CountIn(text, line), 0u) << line << "\n" << text; }
  EXPECT_EQ(CountIn(text, "Using interrupt vector"), c.vectorLines) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RingEventVectorTest,
    testing::Values(
        // Eight vectors for eight interrupters: each its own, each awaited.
        VectorRun{"MsiEight", "", {"Interrupt generated on 7.\n"}, {"Expected transfer event on event ring 0."}, 0},
        // MSI with one vector: every interrupter expects vector 0, with the line from n = 1.
        VectorRun{"MsiOne", R"("msiMme": 0)",
                  {"\nUsing interrupt vector 0 for interrupter 1 because Multiple Message Enable = 1\n\n",
                   "\nUsing interrupt vector 0 for interrupter 7 because Multiple Message Enable = 1\n\n"},
                  {"Interrupt generated on 1."},
                  7},
        // MSI-X only, eight vectors, sixteen interrupters: the line from n = 8,
        // vector 1 at n = 9, and no interrupt awaited (MSI is not enabled).
        VectorRun{"MsixOnly", R"("interrupts": "msix", "msiCapability": 0, "msixTableSize": 7, "maxIntrs": 16)",
                  {"\nUsing interrupt vector 0 for interrupter 8 because Multiple Message Enable = 8\n\n",
                   "\nUsing interrupt vector 1 for interrupter 9 because Multiple Message Enable = 8\n\n",
                   "Testing Interrupter=15\n"},
                  {"for interrupter 7 because", "Interrupt generated on", "Timeout waiting"},
                  8}),
    [](const testing::TestParamInfo<VectorRun>& info) { return std::string(info.param.name); });

// ---- the shipped suites: TD 1 and TD 2.01 to TD 2.09 ----

// A shipped form with the suite start (root ports asked), the hub step, the
// port summary, TD 1, TD 2.01 to TD 2.09 and the suite close: the other
// groups out (with the port-walk groups within), and the ring tests from
// TD 2.10 on.
fs::path ShippedRegisterAndRingTests(const char* file) {
  std::string text = command_runs::ReadWhole(kxtest::BinDir() / file);
  // Every top-level group but these out, with the groups within.
  const auto kept = [&](size_t at) {
    for (const char* name : {"<Group name=\"Host controller ports\"", "<Group name=\"TD 1 ", "<Group name=\"TD 2 "})
      if (text.compare(at, std::string(name).size(), name) == 0) return true;
    return false;
  };
  for (size_t at = text.find("\n  <Group name="); at != std::string::npos; at = text.find("\n  <Group name=", at)) {
    ++at;
    if (kept(at + 2)) continue;
    text.erase(at, text.find("\n  </Group>", at) + 11 - at);
  }
  // TD 2.10 and on: every TD 2 function but those numbered 0x.
  for (size_t at = text.find("<Function name=\"TD_2_"); at != std::string::npos;
       at = text.find("<Function name=\"TD_2_", at)) {
    if (text.compare(at + 21, 1, "0") == 0) {
      at += 21;
      continue;
    }
    text.erase(at, text.find("</Function>", at) + 11 - at);
  }
  const fs::path suite = kxtest::HarnessFolder() / (std::string("td1-td2-") + file);
  std::ofstream(suite) << text;
  return suite;
}

const char* const kShippedCalls[] = {
    "Host Port Summary",
    "TD.1.01 PCI Configuration Register Test",
    "TD.1.02 Capability Register Test",
    "TD.1.03 Register Default Value Test",
    "TD.1.04 Command and Status Registers Test",
    "TD.1.05 Extended Capabilities Registers Test",
    "TD.1.06 PORTPMSC Register Test (SUPER Speed)",
    "TD.1.06 PORTPMSC Register Test (SUPER Speed Plus)",
    "TD.1.09 Protocol Speed ID Test",
    "TD.1.10 Extended Property Test",
    "TD.2.01 Command and Event Ring Test",
    "TD.2.02 Interrupter Test",
    "TD.2.03 Command Ring Control Register Test",
    kTd204, kTd205, kTd206, kTd207, kTd208, kTd209};

struct ShippedCase {
  const char* name;
  const char* file;
  ERunType type;
  const char* knob;      // null: the good bench
  const char* failing;   // the one test the knob fails
};

class HostCtlShippedRingEventsTest : public testing::TestWithParam<ShippedCase> {};

TEST_P(HostCtlShippedRingEventsTest, RunsThroughWithTheVerdictsOfItsBench) {
  const ShippedCase& c = GetParam();
  kxtest::SuiteRunRequest request;
  request.suite = ShippedRegisterAndRingTests(c.file);
  request.bench = WriteBench(std::string("td1-td2-") + c.name, c.knob ? Knob(c.knob) : BenchOptions{});
  request.runType = c.type;
  request.script = {promptkit::ScriptStep::Select({})};  // no root port without a connector
  size_t dmaFaults = 99;
  request.afterRun = [&](rigsim::Bench& b) { dmaFaults = b.Controller(0).DmaFaults().size(); };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_EQ(run.testsRun, std::size(kShippedCalls)) << run.output;
  for (const char* label : kShippedCalls) {
    ASSERT_EQ(run.FindAll(label).size(), 1u) << label << "\n" << run.output;
    const kxtest::Verdict wanted =
        c.failing && std::string(c.failing) == label ? kxtest::Verdict::Failed : kxtest::Verdict::Passed;
    EXPECT_EQ(Call(run, label).verdict, wanted) << label << " " << Call(run, label).RowsText() << "\n" << run.output;
  }
  EXPECT_EQ(Call(run, "XHCI_CloseTestSuite").status & 0xC0000000u, 0u);
  EXPECT_EQ(dmaFaults, 0u) << "the controller was reached outside driver memory";
  // The report: one document, the count of tests, the run's result, and a
  // header with its verdict for each test.
  const std::string report = command_runs::ReadWhole(run.report);
  EXPECT_EQ(report.rfind("<HTML>", 0), 0u);
  EXPECT_NE(report.find("</HTML>"), std::string::npos);
  EXPECT_NE(report.find("<META name='Test-Count' content='" + std::to_string(std::size(kShippedCalls)) + "' />"),
            std::string::npos);
  EXPECT_NE(report.find(c.failing ? ">failed</A><BR></DIV>" : "<STRONG>RESULT</STRONG>: passed"), std::string::npos)
      << report.substr(0, 4000);
  EXPECT_EQ(CountIn(report, "<DIV class='test-fail'>Failed</DIV>"), c.failing ? 1u : 0u);
  EXPECT_EQ(CountIn(report, "<DIV class='test-pass'>Passed</DIV>"), std::size(kShippedCalls) - (c.failing ? 1 : 0));
  for (const char* label : {kTd205, kTd206, kTd207, kTd208, kTd209})
    EXPECT_NE(report.find(std::string(label) + "</A>"), std::string::npos) << label;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, HostCtlShippedRingEventsTest,
    testing::Values(ShippedCase{"Compliance", "HostCtlTestsCompliance.kxtests", RUN_TYPE_COMPLIANCE, nullptr, nullptr},
                    ShippedCase{"Debug", "HostCtlTestsDebug.kxtests", RUN_TYPE_DEBUG, nullptr, nullptr},
                    ShippedCase{"ComplianceCaReadsOne", "HostCtlTestsCompliance.kxtests", RUN_TYPE_COMPLIANCE,
                                "caReadsOne", kTd205},
                    ShippedCase{"ComplianceRingFullErrorCode", "HostCtlTestsCompliance.kxtests", RUN_TYPE_COMPLIANCE,
                                "ringFullErrorCodeSuccess", kTd207}),
    [](const testing::TestParamInfo<ShippedCase>& info) { return std::string(info.param.name); });

// ---- each test alone: its rings and its time ----

// The event ring segments each test builds, as the controller loaded them
// (interrupter and TRB count), the command ring segments it left by their
// Link TRB, and the virtual time it takes: a test that waits out every
// event, or for silence more often than it must, takes far longer.
struct AloneCase {
  const char* name;
  const char* label;
  std::set<std::pair<uint32_t, uint32_t>> eventSegments;
  std::set<uint32_t> commandSegments;  // those the controller left by their Link TRB
  uint64_t mostMs;
};

class RingEventAloneTest : public testing::TestWithParam<AloneCase> {};

TEST_P(RingEventAloneTest, BuildsItsOwnRingsAndWaitsNoLongerThanItMust) {
  const AloneCase& c = GetParam();
  kxtest::SuiteRunRequest request;
  request.suite = SuiteOf(c.label, std::string("alone-") + c.name);
  request.bench = WriteBench(std::string("ring-events-alone-") + c.name, {});
  std::set<std::pair<uint32_t, uint32_t>> eventSegments;
  std::set<uint32_t> commandSegments;
  request.afterRun = [&](rigsim::Bench& b) {
    for (const rigsim::RingSegmentUse& use : b.Controller(0).RingSegmentsUsed()) {
      if (use.command) {
        commandSegments.insert(use.trbs);
      } else {
        eventSegments.emplace(use.interrupter, use.trbs);
      }
    }
  };
  const uint64_t started = kx::platform::MonotonicMs();
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  const uint64_t took = kx::platform::MonotonicMs() - started;
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_EQ(run.testsRun, 1u);
  EXPECT_EQ(Call(run, c.label).verdict, kxtest::Verdict::Passed) << run.output;
  EXPECT_EQ(eventSegments, c.eventSegments);
  EXPECT_EQ(commandSegments, c.commandSegments);
  EXPECT_LT(took, c.mostMs) << c.label;
}

std::set<std::pair<uint32_t, uint32_t>> Interrupters(uint32_t first, uint32_t last, uint32_t trbs,
                                                     std::set<std::pair<uint32_t, uint32_t>> more = {}) {
  for (uint32_t n = first; n <= last; ++n) more.emplace(n, trbs);
  return more;
}

INSTANTIATE_TEST_SUITE_P(
    Tests, RingEventAloneTest,
    testing::Values(AloneCase{"Abort", kTd205, {{0, 256}}, {}, 17000},
                    AloneCase{"SizeChange", kTd206, {{0, 16}}, {4}, 10000},
                    AloneCase{"Full", kTd207, {{0, 16}}, {24}, 19000},
                    AloneCase{"TransferRing", kTd208, Interrupters(0, 7, 256), {4}, 20000},
                    AloneCase{"SecondaryEventRing", kTd209, Interrupters(1, 7, 256, {{0, 8}}), {4}, 30000}),
    [](const testing::TestParamInfo<AloneCase>& info) { return std::string(info.param.name); });

}  // namespace ring_event_runs
