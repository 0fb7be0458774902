// TD 4.09, TD 4.10 and TD 4.12 end to end on the simulated bench, through
// the suite harness and the bench operator: the good controller (one round
// of Negotiate Bandwidth per interrupter, 3,072 Set LTV commands, three
// forced headers on each exposed SuperSpeed root port), the controllers
// without BNC or LTC, the edges of the slot loop (slots, bandwidth or
// device room running out, a built-in device, the first Configure Endpoint
// refused, one interrupter), and one knob per verdict-changing check failing
// exactly its test with its assertion or line.
#include <gtest/gtest.h>

#include "command_runs.h"

#include <rigsim/bus_trace.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Named: the harness tests of the module share one unity source.
namespace controller_command_runs {

namespace fs = std::filesystem;
using command_runs::Call;
using command_runs::Count;
using command_runs::ExpectRan;
using command_runs::Has;
using command_runs::kCommandsHere;

constexpr const char* kTd409Hs = "TD.4.09 Negotiate Bandwidth Command Test (HIGH Speed)";
constexpr const char* kTd409Ss = "TD.4.09 Negotiate Bandwidth Command Test (SUPER Speed)";
constexpr const char* kTd410 = "TD.4.10 Set Latency Tolerance Value Command Test";
constexpr const char* kTd412 = "TD.4.12 Force Header Command Test";
constexpr const char* kTests[] = {kTd409Hs, kTd409Ss, kTd410, kTd412};

// The bench: two USB 2 and two USB 3 exposed root ports, a high-speed and
// a SuperSpeed device in the pile; `builtIn` adds a non-removable USB 2
// root port with a device built in.
struct BenchOptions {
  int bnc = 1;
  int ltc = 1;
  int maxIntrs = 4;
  std::string more;  // more members of the controller's "xhci" object
  int slots = 4;
  bool builtIn = false;
  bool builtInHub = false;   // the built-in device is a high-speed hub (its own translator)
  bool usb3 = true;          // without: USB 2 ports only
  bool plugged = false;      // the high-speed device in root port 1 from the start
};

fs::path WriteBench(const std::string& name, const BenchOptions& o) {
  const auto plain = [](const char* speed, const char* device) {
    return std::string(R"({ "speed": ")") + speed + R"(", "descriptors": { "device": ")" + device +
           R"(", "configurations": ["09 02 09 00 00 01 00 80 32"] } })";
  };
  std::string ports = o.plugged ? R"({ "protocol": "usb2", "device": "hs" })" : R"({ "protocol": "usb2" })";
  ports += R"(, { "protocol": "usb2" })";
  if (o.usb3) ports += R"(, { "protocol": "usb3" }, { "protocol": "usb3" })";
  std::string devices = R"("hs": )" + plain("HS", "12 01 00 02 00 00 00 40 5C 7A 21 00 00 01 00 00 00 01") +
                        R"(, "ss": )" + plain("SS", "12 01 20 03 00 00 00 09 5C 7A 23 00 00 01 00 00 00 01");
  if (o.builtIn) {
    ports += std::string(R"(, { "protocol": "usb2", "nonRemovable": true, "device": ")") +
             (o.builtInHub ? "hub4" : "built-in") + R"(" })";
    devices += R"(, "built-in": )" + plain("HS", "12 01 00 02 00 00 00 40 5C 7A 25 00 00 01 00 00 00 01");
  }
  const std::string text =
      R"({ "controllers": [ { "name": "Simulated xHCI test stack #0", "hostId": "KX simulated xHCI controller", )"
      R"("slots": )" + std::to_string(o.slots) + R"(, "xhci": { "bnc": )" + std::to_string(o.bnc) +
      R"(, "ltc": )" + std::to_string(o.ltc) + R"(, "maxIntrs": )" + std::to_string(o.maxIntrs) +
      (o.more.empty() ? "" : ", " + o.more) + R"( }, "ports": [ )" + ports +
      R"( ] } ], "devices": { )" + devices + " } }";
  const std::string bench = o.builtInHub ? command_runs::WithHub4(text) : text;
  const fs::path path = kxtest::HarnessFolder() / ("controller-commands-" + name + ".json");
  std::ofstream(path) << bench;
  return path;
}

struct BenchRun {
  kxtest::SuiteRunResult result;
  std::vector<uint16_t> belts;
  std::vector<rigsim::TraceEvent> headers;
  size_t dmaFaults = 0;
};

// The group suite, or (`walkOnly`) the TD 4.12 walk alone.
fs::path Suite(bool walkOnly) {
  const fs::path whole = kCommandsHere / "suites/controller_commands.kxtests";
  if (!walkOnly) return whole;
  std::string text = command_runs::ReadWhole(whole);
  const size_t from = text.find("  <Group name=\"TD 4 Controller commands\">");
  text.erase(from, text.find("\n  </Group>", from) + 11 - from);
  const fs::path out = kxtest::HarnessFolder() / "controller-commands-walk.kxtests";
  std::ofstream(out) << text;
  return out;
}

BenchRun RunBench(const std::string& name, const BenchOptions& o, bool walkOnly = false,
                  kxtest::Responder responder = {}) {
  kxtest::SuiteRunRequest request;
  request.suite = Suite(walkOnly);
  request.bench = WriteBench(name, o);
  if (responder) request.responder = std::move(responder);
  BenchRun run;
  request.afterRun = [&](rigsim::Bench& b) {
    run.belts = b.Controller(0).BeltsTaken();
    run.headers = b.Controller(0).Trace().All().OfKind(rigsim::TraceKind::ForcedHeader);
    run.dmaFaults = b.Controller(0).DmaFaults().size();
  };
  run.result = kxtest::RunSuiteFile(request);
  return run;
}

BenchOptions Xhci(std::string more) {
  BenchOptions o;
  o.more = std::move(more);
  return o;
}

template <typename Flag>
BenchOptions Without(Flag BenchOptions::*flag) {
  BenchOptions o;
  o.*flag = 0;
  return o;
}

BenchOptions Knob(const char* knob) { return Xhci(std::string(R"("faults": [")") + knob + R"("])"); }

// Sixteen slots: the high-speed rounds run out of bandwidth before slots.
// `builtInHub`: a high-speed hub built in behind a root port without a
// connector, whose translator may answer for the root port's bandwidth.
BenchOptions SixteenSlotsWith(const char* knob, bool builtInHub = false) {
  BenchOptions o = Knob(knob);
  o.slots = 16;
  o.builtIn = o.builtInHub = builtInHub;
  return o;
}

struct VerdictCase {
  const char* name;
  BenchOptions bench;
  std::vector<const char*> failing;  // the tests that fail
  std::vector<uint32_t> rows;        // the rows each logs, in order
  std::vector<const char*> lines;    // lines the run logs
  std::vector<const char*> warned = {};  // tests that pass with a warning
};

bool Named(const std::vector<const char*>& tests, const char* test) {
  return std::any_of(tests.begin(), tests.end(), [&](const char* t) { return std::string(t) == test; });
}

class ControllerCommandVerdictTest : public testing::TestWithParam<VerdictCase> {};

TEST_P(ControllerCommandVerdictTest, EachProfileGetsItsVerdicts) {
  const VerdictCase& c = GetParam();
  const BenchRun run = RunBench(c.name, c.bench);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  for (const char* test : kTests) {
    const std::vector<const kxtest::CallOutcome*> calls = run.result.FindAll(test);
    ASSERT_FALSE(calls.empty()) << test << " did not run\n" << run.result.output;
    if (Named(c.failing, test)) {
      // A port walk ends at its first failure.
      ASSERT_EQ(calls.size(), 1u) << test;
      const kxtest::CallOutcome& call = *calls[0];
      EXPECT_EQ(call.verdict, kxtest::Verdict::Failed) << test << " " << call.RowsText() << "\n" << run.result.output;
      ASSERT_EQ(call.rows.size(), c.rows.size()) << test << " " << call.RowsText();
      for (const uint32_t row : c.rows) EXPECT_TRUE(call.Logged(kxtest::kXhciCatalogue, row)) << test << " " << row;
      continue;
    }
    for (const kxtest::CallOutcome* call : calls) {
      const kxtest::Verdict expected = Named(c.warned, test) ? kxtest::Verdict::Warning : kxtest::Verdict::Passed;
      EXPECT_EQ(call->verdict, expected) << test << " " << call->RowsText() << "\n" << run.result.output;
      EXPECT_TRUE(call->rows.empty()) << test << " " << call->RowsText();
    }
  }
  for (const char* line : c.lines) EXPECT_TRUE(Has(run.result, line)) << line << "\n" << run.result.output;
  EXPECT_EQ(run.dmaFaults, 0u) << "the controller was reached outside driver memory";
}

constexpr const char* kNoBnc = "The xHC does not support bandwidth negotiation.\n";
constexpr const char* kNoLtc = "The xHC doesn't support Latency Tolerance Messaging (LTM).\n";

INSTANTIATE_TEST_SUITE_P(
    Profiles, ControllerCommandVerdictTest,
    testing::Values(
        VerdictCase{"Good", {}, {}, {}, {"InterrupterTarget = 3\n", "1/3 executing.\n", "3/3 executing.\n"}},
        VerdictCase{"Usb2PortsOnly", Without(&BenchOptions::usb3), {}, {},
                    {"No root ports for this device speed.  Exiting test.\n"}},
        VerdictCase{"NoBnc", Without(&BenchOptions::bnc), {}, {}, {kNoBnc, "This test is skipped.\n"}},
        VerdictCase{"NoLtc", Without(&BenchOptions::ltc), {}, {}, {kNoLtc, "This test is skipped.\n"}},
        // Below HCIVERSION 1.10 the Completion Parameter is not judged.
        VerdictCase{"Version100WithParameter",
                    Xhci(R"("hciVersion": "0x0100", "faults": ["nonZeroCompletionParameter"])"), {}, {}, {}},
        VerdictCase{"NegotiateRefused", Knob("negotiateBandwidthRefused"), {kTd409Hs, kTd409Ss}, {287}, {}},
        VerdictCase{"NoRequests", Knob("noBandwidthRequests"), {kTd409Hs, kTd409Ss}, {152}, {}},
        VerdictCase{"RequestForCommandedSlot", Knob("bandwidthRequestForCommandedSlot"), {kTd409Hs, kTd409Ss}, {153}, {}},
        VerdictCase{"RequestNotSuccess", Knob("bandwidthRequestNotSuccess"), {kTd409Hs, kTd409Ss}, {154}, {}},
        // Target 0 passes; the round for interrupter 1 fails.
        VerdictCase{"RequestsOnPrimary", Knob("bandwidthRequestsOnPrimary"), {kTd409Hs, kTd409Ss}, {203},
                    {"InterrupterTarget = 1\n"}},
        VerdictCase{"SetLtvRefused", Knob("setLtvRefused"), {kTd410}, {288}, {}},
        VerdictCase{"SetLtvSlotId", Knob("setLtvSlotId"), {}, {},
                    {"Warning:  Slot ID on command completion should be 0.  SlotID=3\n"}, {kTd410}},
        VerdictCase{"ForceHeaderSlotId", Knob("forceHeaderSlotId"), {kTd412}, {161, 743}, {}},
        VerdictCase{"CompletionParameter", Knob("nonZeroCompletionParameter"), {kTd410, kTd412}, {744}, {}},
        VerdictCase{"CompletionParameterAt110",
                    Xhci(R"("hciVersion": "0x0110", "faults": ["nonZeroCompletionParameter"])"), {kTd410, kTd412},
                    {744}, {}},
        VerdictCase{"ForceHeaderUnsupported", Xhci(R"("forceHeader": 0)"), {kTd412}, {54},
                    {"Completion Code isn't Success.\n"}},
        // A device the controller has no room for ends the slot loop.
        VerdictCase{"DeviceRoomRunsOut", Xhci(R"("deviceResources": 2)"), {}, {},
                    {"CompletionCode == TrbResourceError, assuming host does not support MaxSlots at single speed\n"}},
        VerdictCase{"AddressRefused", Knob("addressDeviceTransactionError"), {kTd409Hs, kTd409Ss}, {},
                    {"CompletionCode = 4\nAddress Device Command failed.\n"}},
        VerdictCase{"ConfigureRefused", Xhci(R"("endpointResources": 2)"), {kTd409Hs, kTd409Ss}, {},
                    {"Configure Endpoint Command failed.\n"}},
        VerdictCase{"EnableSlotRefused", Knob("enableSlotRefused"), {kTd409Hs, kTd409Ss, kTd412}, {},
                    {"Enable Slot Command failed.\n"}},
        // TD 4.12 judges the Disable Slot of the DPH's slot; TD 4.09 does
        // not judge its own, but the slots left enabled are missed by the
        // next interrupter's round.
        VerdictCase{"DisableSlotRefused", Knob("disableSlotRefused"), {kTd409Hs, kTd409Ss, kTd412}, {},
                    {"Disable Slot Command failed.\n", "InterrupterTarget = 1\nEnable Slot Command failed.\n"}},
        // The SuperSpeed device's interrupt endpoint (1024 bytes) does not
        // fit: Negotiate Bandwidth runs with one candidate that has no
        // periodic endpoint, and no event comes.
        VerdictCase{"FirstConfigureRefused", Xhci(R"("superSpeedIntervalBudget": 1000)"), {kTd409Ss}, {152}, {}},
        // A root port's own bandwidth running out answered as the secondary
        // domain's: only a controller with a built-in device may do so.
        VerdictCase{"SecondaryErrorOnARootPort", SixteenSlotsWith("bandwidthErrorAsSecondary"), {kTd409Hs}, {},
                    {"Configure Endpoint Command failed.\n"}}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// The good run in numbers: a round per interrupter and speed, each ending
// when the slots are used up; every BELT value from 0x400 to 0xFFF once, in
// order; an LMP, a TP and a DPH on each exposed SuperSpeed root port, the
// walk ending after the last.
TEST(ControllerCommandRuns, GoodRunCoversEveryTargetBeltAndPort) {
  const BenchRun run = RunBench("counts", {});
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  EXPECT_EQ(Count(run.result, "InterrupterTarget = "), 8u) << run.result.output;
  EXPECT_EQ(Count(run.result, "Breaking out of loop because Slots(4) = MaxSlots(4) - EmbeddedDevicePortList(0)\n"), 8u);
  ASSERT_EQ(run.belts.size(), 3072u);
  for (size_t i = 0; i < run.belts.size(); ++i) {
    if (run.belts[i] != 0x400 + i) {
      ADD_FAILURE() << "BELT " << i << " is " << run.belts[i];
      break;
    }
  }
  EXPECT_EQ(run.result.FindAll(kTd412).size(), 2u);
  std::map<uint8_t, std::vector<uint8_t>> byPort;
  for (const rigsim::TraceEvent& e : run.headers) byPort[e.rootPort].push_back(e.packetType);
  EXPECT_EQ(byPort, (std::map<uint8_t, std::vector<uint8_t>>{{3, {0, 4, 8}}, {4, {0, 4, 8}}}));
  EXPECT_EQ(Count(run.result, "Sending DPH Force Header packet:  0x8  0x0  0x0"), 2u);
}

// The edges of TD 4.09's slot loop, each by the line that ends it.
struct LoopCase {
  const char* name;
  BenchOptions bench;
  const char* ending;  // the line rounds end with
  size_t endings;      // how often
  size_t rounds = 8;   // rounds of both speeds together
};

class SlotLoopTest : public testing::TestWithParam<LoopCase> {};

TEST_P(SlotLoopTest, EndsWhereTheControllerRunsOut) {
  const LoopCase& c = GetParam();
  const BenchRun run = RunBench(std::string("loop-") + c.name, c.bench);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  for (const char* test : {kTd409Hs, kTd409Ss}) {
    const kxtest::CallOutcome& call = Call(run.result, test);
    EXPECT_EQ(call.verdict, kxtest::Verdict::Passed) << test << " " << call.RowsText() << "\n" << run.result.output;
  }
  EXPECT_EQ(Count(run.result, c.ending), c.endings) << run.result.output;
  EXPECT_EQ(Count(run.result, "InterrupterTarget = "), c.rounds);
}

BenchOptions Slots(int slots, bool builtIn, int maxIntrs = 4) {
  BenchOptions o;
  o.slots = slots;
  o.builtIn = builtIn;
  o.maxIntrs = maxIntrs;
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Edges, SlotLoopTest,
    testing::Values(
        // The built-in device's port is left its slot.
        LoopCase{"BuiltInDevice", Slots(4, true),
                 "Breaking out of loop because Slots(3) = MaxSlots(4) - EmbeddedDevicePortList(1)\n", 8},
        // One interrupter: one round per speed, no further rings.
        LoopCase{"OneInterrupter", Slots(4, false, 1),
                 "Breaking out of loop because Slots(4) = MaxSlots(4) - EmbeddedDevicePortList(0)\n", 2, 2},
        // Twelve 512-byte interrupt endpoints do not fit a high-speed
        // microframe: the high-speed rounds end in Bandwidth Error, the
        // SuperSpeed ones when the slots are used up.
        LoopCase{"HighSpeedBandwidthRunsOut", Slots(16, false),
                 "Breaking out of loop because Slots(16) = MaxSlots(16) - EmbeddedDevicePortList(0)\n", 4},
        // With a hub built in behind a root port a Secondary Bandwidth Error
        // ends the high-speed rounds as a Bandwidth Error does.
        LoopCase{"SecondaryErrorBesideABuiltInHub", SixteenSlotsWith("bandwidthErrorAsSecondary", true),
                 "Breaking out of loop because Slots(15) = MaxSlots(16) - EmbeddedDevicePortList(1)\n", 4}),
    [](const testing::TestParamInfo<LoopCase>& info) { return std::string(info.param.name); });

// TD 4.12 keeps a failure of its bring-up (here the operator's Abort at the
// connect check) until it has asked for the device on the next port: the
// walk moves past the port, then the call ends aborted and the walk with it.
// Without an exposed SuperSpeed root port the failure is dropped.
struct HeldCase {
  const char* name;
  bool usb3;
  kxtest::Verdict verdict;
  std::vector<std::string> prompts;
  size_t calls;  // a walk without a port of its kind runs as long as the suite lets it
};

class HeldBringUpTest : public testing::TestWithParam<HeldCase> {};

TEST_P(HeldBringUpTest, ReportedOnlyOnceTheWalkHasMovedOn) {
  const HeldCase& c = GetParam();
  BenchOptions o;
  o.usb3 = c.usb3;
  o.plugged = true;
  // The first remove prompt is aborted (its one button); the operator
  // answers the others.
  auto aborted = std::make_shared<bool>(false);
  const auto answer = [aborted](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    if (!*aborted && prompt.text.starts_with(u"Please remove all attached devices.")) {
      *aborted = true;
      return promptkit::ScriptStep::Ok();
    }
    return kxtest::BenchOperatorAnswer(prompt, bench, {});
  };
  const BenchRun run = RunBench(std::string("held-") + c.name, o, true, answer);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  const std::vector<const kxtest::CallOutcome*> calls = run.result.FindAll(kTd412);
  ASSERT_EQ(calls.size(), c.calls) << run.result.output;
  for (const kxtest::CallOutcome* call : calls) {
    EXPECT_EQ(call->verdict, c.verdict) << call->RowsText() << "\n" << run.result.output;
    EXPECT_TRUE(call->rows.empty()) << call->RowsText();
  }
  EXPECT_EQ(run.result.PromptTexts(), c.prompts);
  EXPECT_TRUE(run.headers.empty()) << "no header forced";
}

INSTANTIATE_TEST_SUITE_P(
    Walks, HeldBringUpTest,
    testing::Values(HeldCase{"TwoSuperSpeedPorts", true, kxtest::Verdict::Aborted,
                             {"Please remove all attached devices.",
                              "Please attach a SUPER Speed device to next port."},
                             1},
                    HeldCase{"Usb2PortsOnly", false, kxtest::Verdict::Passed,
                             {"Please remove all attached devices.", "Please remove all attached devices."}, 255}),
    [](const testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

}  // namespace controller_command_runs
