// TD 5.14 and TD 5.18 end to end: the group suite `suites/primitive.kxtests`
// cut to the test of each row, on the primitive bench (compliance devices
// at low, full and high speed and SuperSpeed), on the good controller and on
// one faulty profile per verdict-changing check.
#include "command_runs.h"
#include "loopback_runs.h"

#include <hostctl/primitive_transfer_tests.h>
#include <rigsim/bench.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using command_runs::Count;
using command_runs::ExpectFailedWith;
using command_runs::ExpectNotFailed;
using command_runs::Has;
using command_runs::KeepOnlyTests;
using loopback_runs::ExpectClean;
using loopback_runs::kLoopbackHere;
using loopback_runs::ReadAll;
namespace fs = std::filesystem;

constexpr const char* kBench = "primitive.json";
constexpr const char* kBelowSuperSpeed = "A device below SuperSpeed sends no device notifications: nothing to check.\n";
constexpr const char* kTd514 = "TD.5.14 Immediate Data Transfer Test";
constexpr const char* kTd515 = "TD.5.15 Device Notification Test";
constexpr const char* kTd518 = "TD.5.18 Stopped Transfer Test";

std::string Label(const char* test, const char* speed) { return std::string(test) + " (" + speed + " Speed)"; }

fs::path PrimitiveSuite(const std::vector<std::string>& keep, const std::string& name) {
  return loopback_runs::GroupSuiteKeeping("primitive.kxtests", keep, "primitive-iv-" + name);
}

// A run of the suite on the bench, and the driver buffers the controller
// still held once the suite had closed (every test frees its own, a failed
// check's way out included).
struct IvRun {
  kxtest::SuiteRunResult result;
  size_t buffersLeft = 0;
};

// `abortWhenShown`: the operator presses the run's Abort when the output shows it.
IvRun RunIv(const fs::path& suite, const fs::path& bench, const std::string& abortWhenShown = {}) {
  loopback_runs::PointAtShippedFirmware();
  kxtest::SuiteRunRequest request;
  request.abortWhenShown = abortWhenShown;
  request.suite = suite;
  request.bench = bench;
  IvRun run;
  request.afterRun = [&run](rigsim::Bench& b) { run.buffersLeft = b.Controller(0).DriverBufferCount(); };
  run.result = kxtest::RunSuiteFile(request);
  return run;
}

using Changes = std::vector<std::pair<std::string, std::string>>;

// The bench with its text changed (none: the good bench).
fs::path BenchWithChanges(const Changes& changes, const std::string& name) {
  if (changes.empty()) return kLoopbackHere / "bench" / kBench;
  return loopback_runs::BenchWith(kBench, changes, "primitive-iv-" + name);
}

// The controller's members, as a bench change.
std::pair<std::string, std::string> Xhci(const std::string& members) {
  return {R"("slots": 32,)", R"("slots": 32, "xhci": { )" + members + " },"};
}
std::pair<std::string, std::string> Faults(const std::string& knobs) { return Xhci(R"("faults": [)" + knobs + "]"); }
// The high-speed device with more knobs.
std::pair<std::string, std::string> HighSpeedDevice(const std::string& knobs) {
  return {R"("hs": { "speed": "HS", "model": "compliance", "knobs": { "testFirmwareInRom": true } })",
          R"("hs": { "speed": "HS", "model": "compliance", "knobs": { "testFirmwareInRom": true, )" + knobs + " } }"};
}
const std::pair<std::string, std::string> kUsb2PortsBuiltIn{
    R"({ "protocol": "usb2" },
        { "protocol": "usb2" },)",
    R"({ "protocol": "usb2", "nonRemovable": true },
        { "protocol": "usb2", "nonRemovable": true },)"};
const std::pair<std::string, std::string> kSuperMutt{
    R"("ss": { "speed": "SS", "model": "compliance", "knobs": { "testFirmwareInRom": true } })",
    R"("ss": { "speed": "SS", "model": "compliance", "identity": "superMutt", "knobs": { "testFirmwareInRom": true } })"};

TEST(HostCtlPrimitiveTransferIvRunTest, GoodControllerPassesEverySpeed) {
  const std::vector<std::string> keep = {Label(kTd514, "FULL"), Label(kTd514, "LOW"), Label(kTd514, "HIGH"),
                                         Label(kTd514, "SUPER"), Label(kTd515, "HIGH"), Label(kTd515, "SUPER"),
                                         Label(kTd518, "HIGH"),  Label(kTd518, "SUPER")};
  const IvRun iv = RunIv(PrimitiveSuite(keep, "all"), BenchWithChanges({}, "good"));
  const kxtest::SuiteRunResult& run = iv.result;
  EXPECT_EQ(iv.buffersLeft, 0u);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(run.testsRun, 8u);
  for (const std::string& label : keep) ExpectNotFailed(run, label.c_str());
  // Full speed loads the test firmware in its first bulk case and runs the
  // bulk case again; low speed runs only the interrupt case. Each case that
  // ran its loop moved all eight lengths back.
  EXPECT_EQ(Count(run, "\nBulk Immediate Data:"), 3u) << run.output;
  EXPECT_EQ(Count(run, "\nInterrupt Immediate Data:"), 4u);
  EXPECT_EQ(Count(run, "Testing FULL Speed\n"), 3u) << run.output;
  EXPECT_EQ(Count(run, "Transfer Length = 8\n"), 7u);
  EXPECT_EQ(Count(run, "Loopback data matches.\n"), 56u);
  EXPECT_FALSE(Has(run, "Loopback data mismatch.\n"));
  // TD 5.15: the high-speed device has nothing to say; the SuperSpeed one
  // asked to wake twice (Function Wake, type 1), heard once, after N1 was
  // set: a test that set N2 instead would hear nothing and fail with 537.
  EXPECT_EQ(Count(run, kBelowSuperSpeed), 1u) << run.output;
  EXPECT_EQ(Count(run, "Type=38"), 1u) << run.output;
  // TD 5.18: half the IN transfer left at each speed (a packet came back),
  // both phases judged.
  EXPECT_EQ(Count(run, "PortSpeed=3\n"), 1u);
  EXPECT_EQ(Count(run, "PortSpeed=4\n"), 1u);
  EXPECT_EQ(Count(run, "Bulk IN of 1024 bytes\n"), 1u);
  EXPECT_EQ(Count(run, "Bulk IN of 2048 bytes\n"), 1u);
  EXPECT_EQ(Count(run, "CompletionCode=26 TRBTransferLength=512\n"), 1u) << run.output;
  EXPECT_EQ(Count(run, "CompletionCode=26 TRBTransferLength=1024\n"), 1u);
  EXPECT_EQ(Count(run, "\nOutputEpCtx1.Raw().TRDequeuePtrLoRaw="), 2u);
}

struct FaultCase {
  const char* name;
  Changes changes;  // in the bench's text
  const char* test;
  const char* speed;
  uint32_t assertion;  // the row that fails it, or 0
  const char* line;    // the line that says why, or null
  size_t times = 1;    // how often the line is logged
  const char* other = nullptr;  // another line, logged `otherTimes` times
  size_t otherTimes = 0;
};

class PrimitiveTransferIvFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(PrimitiveTransferIvFaultTest, FailsExactlyItsCheck) {
  const FaultCase& c = GetParam();
  const std::string label = Label(c.test, c.speed);
  const IvRun iv = RunIv(PrimitiveSuite({label}, c.name), BenchWithChanges(c.changes, c.name));
  const kxtest::SuiteRunResult& run = iv.result;
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(run.testsRun, 1u);
  EXPECT_EQ(iv.buffersLeft, 0u);
  ExpectFailedWith(run, label.c_str(), c.assertion);
  if (c.line != nullptr) { EXPECT_EQ(Count(run, c.line), c.times) << run.output; }
  if (c.other != nullptr) { EXPECT_EQ(Count(run, c.other), c.otherTimes) << run.output; }
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, PrimitiveTransferIvFaultTest,
    testing::Values(
        // The Parameter followed as a pointer: every length of both cases.
        FaultCase{"ImmediateDataAsPointerHigh", {Faults(R"("idtParameterAsPointer")")}, kTd514, "HIGH", 0,
                  "Loopback data mismatch.\n", 16},
        FaultCase{"ImmediateDataAsPointerLow", {Faults(R"("idtParameterAsPointer")")}, kTd514, "LOW", 0,
                  "Loopback data mismatch.\n", 8},
        FaultCase{"ConfigureRefused514", {Faults(R"("configureAddRefused")")}, kTd514, "SUPER", 0,
                  "Configure Endpoint Command failed.\n"},
        FaultCase{"AddressBsr1Refused514", {Faults(R"("addressDeviceBsrRefused")")}, kTd514, "HIGH", 0,
                  "Address Device Command with the BSR bit set to 1 failed.\n"},
        FaultCase{"CompletionBeforeEventHigh", {Faults(R"("stopCompletionBeforeEvent")")}, kTd518, "HIGH", 129,
                  "The following unexpected Event was discarded.\n"},
        FaultCase{"CompletionBeforeEventSuper", {Faults(R"("stopCompletionBeforeEvent")")}, kTd518, "SUPER", 129,
                  "The following unexpected Event was discarded.\n"},
        FaultCase{"ResidueZero", {Faults(R"("stoppedResidueZero")")}, kTd518, "HIGH", 123, nullptr},
        FaultCase{"ResidueOneMore", {Faults(R"("stoppedResidueOneMore")")}, kTd518, "SUPER", 123, nullptr},
        FaultCase{"StoppedEventMissing", {Faults(R"("stoppedEventMissing")")}, kTd518, "SUPER", 124, nullptr},
        FaultCase{"StoppedAsLengthInvalid", {Faults(R"("stoppedEventLengthInvalid")")}, kTd518, "HIGH", 124, nullptr},
        FaultCase{"NoEventBetweenTds", {Faults(R"("noForcedStopEvent")")}, kTd518, "SUPER", 125, nullptr},
        FaultCase{"StopCompletesWithError", {Faults(R"("stopCompletesWithError")")}, kTd518, "HIGH", 129, nullptr},
        // A mismatch marks the result and the loop goes on: the third bulk
        // round only.
        FaultCase{"OneRoundCorrupted", {HighSpeedDevice(R"("corruptOffset": 0, "corruptLoopBack": 3)")}, kTd514,
                  "HIGH", 0, "Loopback data mismatch.\n", 1},
        FaultCase{"OutNeverTaken", {HighSpeedDevice(R"("writesNeverComplete": true)")}, kTd514, "HIGH", 0,
                  "OUT transfer failed.\n"},
        FaultCase{"SuccessBetweenTds", {Faults(R"("forcedStopEventSuccess")")}, kTd518, "SUPER", 125, nullptr},
        FaultCase{"LengthBetweenTds", {Faults(R"("forcedStopLengthNotZero")")}, kTd518, "HIGH", 126, nullptr},
        // The first notification ends the test: N2 is never set.
        FaultCase{"NotificationWhileN2Clear", {Faults(R"("notificationIgnoresDnctrl")")}, kTd515, "SUPER", 0,
                  "A Device Notification Event was received when N2 = 0.\n", 1, "Type=38", 1},
        FaultCase{"FunctionSuspendRefused",
                  {{R"("ss": { "speed": "SS", "model": "compliance", "knobs": { "testFirmwareInRom": true } })",
                    R"("ss": { "speed": "SS", "model": "compliance", "knobs": { "testFirmwareInRom": true, "refusesFunctionSuspend": true } })"}},
                  kTd515, "SUPER", 0, "Control Transfer (Status Stage) timeout.\n"},
        FaultCase{"NotificationNeverDelivered", {Faults(R"("notificationsDropped")")}, kTd515, "SUPER", 537, nullptr},
        // A controller that gates Function Wake (type 1) by N2 instead of
        // N1: a test setting N2, the old numbering, would pass it; the good
        // bench's Function Wake (type 1) would fail that test with 537.
        FaultCase{"FunctionWakeGatedByN2", {Faults(R"("notificationGatedByNextBit")")}, kTd515, "SUPER", 537, nullptr},
        FaultCase{"EnableSlotRefused515", {Faults(R"("enableSlotRefused")")}, kTd515, "HIGH", 0,
                  "Enable Slot Command failed.\n"},
        FaultCase{"AddressRefused515", {Faults(R"("addressDeviceTransactionError")")}, kTd515, "SUPER", 0,
                  "Address Device Command with the BSR bit set to 0 failed.\n"},
        FaultCase{"ConfigureRefused518", {Faults(R"("configureAddRefused")")}, kTd518, "HIGH", 0,
                  "Configure Endpoint Command failed.\n"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// Controllers good in other ways: each test passes with the line its
// controller calls for.
struct GoodCase {
  const char* name;
  Changes changes;
  const char* test;
  const char* speed;
  const char* line;  // logged exactly `times` times
  const char* absent;  // never logged
  size_t times = 1;
};

class PrimitiveTransferIvGoodTest : public testing::TestWithParam<GoodCase> {};

TEST_P(PrimitiveTransferIvGoodTest, PassesWithItsLine) {
  const GoodCase& c = GetParam();
  const std::string label = Label(c.test, c.speed);
  const IvRun iv = RunIv(PrimitiveSuite({label}, c.name), BenchWithChanges(c.changes, c.name));
  const kxtest::SuiteRunResult& run = iv.result;
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(run.testsRun, 1u);
  EXPECT_EQ(iv.buffersLeft, 0u);
  ExpectNotFailed(run, label.c_str());
  EXPECT_EQ(Count(run, c.line), c.times) << run.output;
  if (c.absent != nullptr) { EXPECT_FALSE(Has(run, c.absent)) << run.output; }
}

constexpr const char* kNoExposedHigh = "No exposed root hub ports or exposed embedded hub ports for HIGH Speed.  Exiting test.\n";
constexpr const char* kNotApplicable = "This test does not apply to this host controller version.\n";

INSTANTIATE_TEST_SUITE_P(
    Controllers, PrimitiveTransferIvGoodTest,
    testing::Values(
        // Below 1.10 the test leaves the controller alone.
        GoodCase{"Version100", {Xhci(R"("hciVersion": 256)")}, kTd518, "SUPER", kNotApplicable, "PortSpeed="},
        GoodCase{"Version096", {Xhci(R"("hciVersion": 150)")}, kTd518, "HIGH", kNotApplicable, "PortSpeed="},
        GoodCase{"Version110", {Xhci(R"("hciVersion": 272)")}, kTd518, "SUPER", "Bulk OUT of 1024 bytes\n", kNotApplicable},
        // Without an exposed port of the speed the tests have nothing to do
        // (TD 5.14: in each of its cases).
        GoodCase{"NoExposedHighSpeedPort514", {kUsb2PortsBuiltIn}, kTd514, "HIGH", kNoExposedHigh, "Transfer Length",
                 2},
        GoodCase{"NoExposedHighSpeedPort518", {kUsb2PortsBuiltIn}, kTd518, "HIGH", kNoExposedHigh, "PortSpeed="},
        // A SuperMUTT needs no configuration and is asked its version after its records.
        GoodCase{"SuperMutt514", {kSuperMutt}, kTd514, "SUPER", "\nInterrupt Immediate Data:", "mismatch"},
        GoodCase{"SuperMutt518", {kSuperMutt}, kTd518, "SUPER", "Bulk IN of 2048 bytes\n", nullptr},
        // Without a free slot TD 5.15 has nothing to test; below SuperSpeed
        // nothing to hear, whatever the controller would do with it.
        GoodCase{"NoFreeSlot515", {Faults(R"("enableSlotNoSlotsLeft")")}, kTd515, "SUPER",
                 "Stopping Test [ TD.5.15   Device Notification Test:", "Type=38"},
        GoodCase{"HighSpeedIgnoringDnctrl", {Faults(R"("notificationIgnoresDnctrl")")}, kTd515, "HIGH",
                 kBelowSuperSpeed, "Type=38"},
        // A full-speed device with its test firmware in ROM loads nothing:
        // the bulk case runs once.
        GoodCase{"FullSpeedFirmwareInRom",
                 {{R"("fs": { "speed": "FS", "model": "compliance", "identity": "bootLoader" })",
                   R"("fs": { "speed": "FS", "model": "compliance", "knobs": { "testFirmwareInRom": true } })"}},
                 kTd514, "FULL", "\nBulk Immediate Data:", "Downloading firmware", 1},
        // Stopped between TDs is as good as Stopped - Length Invalid there.
        GoodCase{"ForcedEventStopped", {Faults(R"("forcedStopEventStopped")")}, kTd518, "HIGH",
                 "Bulk OUT of 512 bytes\n", nullptr}),
    [](const testing::TestParamInfo<GoodCase>& info) { return std::string(info.param.name); });

// The operator aborts the run inside TD 5.14's loop of lengths (no prompt
// there): the bulk case ends with the abort bit after the round it was in,
// the interrupt case still starts and ends at its first round's abort check,
// the test reads Aborted, the test before it keeps its verdict and none runs
// after it; every driver buffer is freed.
TEST(HostCtlPrimitiveTransferIvRunTest, AnAbortInsideTheLoopEndsTheCaseAndTheOtherCaseStillRuns) {
  const std::string before = "TD.5.12 Babble Detected Error Test (HIGH Speed)";
  const std::vector<std::string> keep = {before, Label(kTd514, "HIGH"), Label(kTd514, "SUPER")};
  const IvRun iv = RunIv(PrimitiveSuite(keep, "abort-in-loop"), BenchWithChanges({}, "good"), "Transfer Length = 3\n");
  const kxtest::SuiteRunResult& run = iv.result;
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  ExpectNotFailed(run, before.c_str());
  const kxtest::CallOutcome& aborted = loopback_runs::CallOf(run, Label(kTd514, "HIGH"));
  EXPECT_EQ(aborted.verdict, kxtest::Verdict::Aborted) << run.output;
  EXPECT_NE(aborted.status & TEST_STATUS_FAIL, 0u) << "returned as failed (the logger keeps the abort in the entry)" << std::hex << aborted.status;
  EXPECT_TRUE(aborted.rows.empty()) << aborted.RowsText();
  EXPECT_EQ(run.Find(Label(kTd514, "SUPER")), nullptr);
  const size_t bulk = run.output.find("\nBulk Immediate Data:");
  const size_t interrupt = run.output.find("\nInterrupt Immediate Data:");
  ASSERT_NE(bulk, std::string::npos) << run.output;
  ASSERT_NE(interrupt, std::string::npos) << "the other case still runs\n" << run.output;
  const std::string bulkCase = run.output.substr(bulk, interrupt - bulk);
  const std::string interruptCase = run.output.substr(interrupt);
  EXPECT_NE(bulkCase.find("Transfer Length = 3\n"), std::string::npos) << bulkCase;
  EXPECT_EQ(bulkCase.find("Transfer Length = 4\n"), std::string::npos) << bulkCase;
  // The run's abort stays set: the interrupt case starts and ends at its
  // first abort check (the port's connect check), before any transfer.
  EXPECT_NE(interruptCase.find("Testing HIGH Speed\n"), std::string::npos) << interruptCase;
  EXPECT_EQ(interruptCase.find("Transfer Length = "), std::string::npos) << interruptCase;
  EXPECT_EQ(iv.buffersLeft, 0u);
}

TEST(HostCtlPrimitiveTransferIvRulesTest, ImmediateDataBytesGoOutLowByteFirst) {
  const std::array<uint8_t, 8> bytes = hostctl::ImmediateDataBytes();
  EXPECT_EQ(bytes, (std::array<uint8_t, 8>{8, 7, 6, 5, 4, 3, 2, 1}));
  struct Row {
    std::vector<uint8_t> read;
    uint32_t expected;
    bool matches;
  };
  for (const Row& r : {Row{{8}, 1, true}, Row{{8, 7, 6}, 3, true}, Row{{8, 7, 6, 5, 4, 3, 2, 1}, 8, true},
                       Row{{7}, 1, false}, Row{{8, 7, 6, 5, 4, 3, 2, 0}, 8, false}, Row{{8, 7}, 3, false},
                       Row{{8, 7, 6, 5, 4, 3, 2, 1, 0}, 9, false}, Row{{1, 2, 3, 4, 5, 6, 7, 8}, 8, false}}) {
    EXPECT_EQ(hostctl::ImmediateDataMatches(r.read.data(), static_cast<uint32_t>(r.read.size()), r.expected), r.matches)
        << r.expected << " " << r.read.size();
  }
  EXPECT_FALSE(hostctl::ImmediateDataMatches(nullptr, 1, 1));
}

TEST(HostCtlPrimitiveTransferIvRulesTest, ImmediateDataConfiguresAsTheDeviceNeeds) {
  using hostctl::ImmediateDataConfiguration;
  struct Row {
    bool superMutt;
    uint32_t portSpeed;
    ImmediateDataConfiguration expected;
  };
  for (const Row& r : {Row{false, 1, ImmediateDataConfiguration::FirmwareFirst},
                       Row{false, 2, ImmediateDataConfiguration::SetConfiguration},
                       Row{false, 3, ImmediateDataConfiguration::None},
                       Row{false, 4, ImmediateDataConfiguration::SetConfiguration},
                       Row{false, 5, ImmediateDataConfiguration::SetConfiguration},
                       Row{true, 1, ImmediateDataConfiguration::None}, Row{true, 3, ImmediateDataConfiguration::None},
                       Row{true, 4, ImmediateDataConfiguration::None}}) {
    EXPECT_EQ(hostctl::ImmediateDataConfigurationOf(r.superMutt, r.portSpeed), r.expected)
        << r.superMutt << " " << r.portSpeed;
  }
}

// Without a suite TD 5.14 cannot run: an abort, as every test's start gives
// then, never a failure or a pass.
TEST(HostCtlPrimitiveTransferIvRulesTest, WithoutASuiteTd514IsAnAbort) {
  for (SPEED_TYPE speed : {kSpeedTypeLow, kSpeedTypeHigh, kSpeedTypeSuper}) {
    EXPECT_EQ(TD_5_14_ImmediateDataTransferTest(nullptr, speed), 0x40000001u) << speed;
  }
}

}  // namespace
