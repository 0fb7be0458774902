// TD 5.09 in primitive mode, TD 5.10, TD 5.11 and TD 5.12 end to end: the
// group suite `suites/primitive.kxtests` on the primitive bench (compliance
// devices at low, full and high speed, a SuperMUTT at SuperSpeed), on the
// good controller and on one faulty profile per verdict-changing check.
#include "command_runs.h"
#include "loopback_runs.h"
#include "transfer_trace_questions.h"

#include <hostctl/primitive_transfer.h>
#include <hostctl/transfer_error_tests.h>

#include <gtest/gtest.h>

#include <array>
#include <optional>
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
using loopback_runs::ReadsTraceAfterAMoment;
using loopback_runs::RunLoopback;
namespace fs = std::filesystem;

constexpr const char* kBench = "primitive.json";

fs::path PrimitiveSuite(const std::vector<std::string>& keep, const std::string& name) {
  return loopback_runs::GroupSuiteKeeping("primitive.kxtests", keep, "primitive-" + name);
}

// The bench with the controller's fault knobs (none: the good bench).
fs::path BenchWithFaults(const std::string& faults, const std::string& name) {
  if (faults.empty()) return kLoopbackHere / "bench" / kBench;
  return loopback_runs::BenchWith(kBench, {{R"("slots": 32,)", R"("slots": 32, "xhci": { "faults": [)" + faults + "] },"}},
                                  name);
}

kxtest::SuiteRunResult RunPrimitive(const fs::path& suite, const fs::path& bench) {
  return RunLoopback(suite, bench, {}, ReadsTraceAfterAMoment);
}

// The same run with the operator turning one prompt down, or pressing the
// run's Abort when the output shows a line.
kxtest::SuiteRunResult RunPrimitiveAborting(const fs::path& suite, const fs::path& bench,
                                            std::optional<kxtest::PromptRefusal> refusal, const char* abortWhenShown) {
  loopback_runs::PointAtShippedFirmware();
  kxtest::SuiteRunRequest request;
  request.suite = suite;
  request.bench = bench;
  request.responder = ReadsTraceAfterAMoment;
  if (refusal) request.refusals = {*refusal};
  if (abortWhenShown != nullptr) request.abortWhenShown = abortWhenShown;
  return kxtest::RunSuiteFile(request);
}

std::string Label(const char* test, const char* speed) { return std::string(test) + " (" + speed + " Speed)"; }

constexpr const char* kTd509 = "TD.5.09 Short Packet Control Test (primitive mode)";
constexpr const char* kTd510 = "TD.5.10 Stall Error Test";
constexpr const char* kTd511 = "TD.5.11 USB Transaction Error Test";
constexpr const char* kTd512 = "TD.5.12 Babble Detected Error Test";

TEST(HostCtlPrimitiveTransferRunTest, GoodControllerPassesEverySpeed) {
  ASSERT_TRUE(transfer_trace::kRegistered);
  const kxtest::SuiteRunResult run = RunPrimitive(PrimitiveSuite({}, "all"), BenchWithFaults("", "good"));
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_TRUE(run.NotPassed().empty()) << run.NotPassed().front() << "\n" << run.output;
  EXPECT_EQ(run.testsRun, 21u);
  EXPECT_EQ(Count(run, "Iteration 999\n"), 4u);
  EXPECT_EQ(Count(run, "Iteration 1000\n"), 0u);
  EXPECT_FALSE(Has(run, "Data corruption")) << run.output;
  // Full speed loads the test firmware in its first bulk case and runs the
  // bulk case again; low speed runs only the interrupt case.
  EXPECT_EQ(Count(run, "Testing Full Speed Bulk Stall response\n"), 2u) << run.output;
  EXPECT_EQ(Count(run, "Testing Low Speed Bulk Stall response\n"), 0u);
  EXPECT_EQ(Count(run, "Testing Low Speed Interrupt Stall response\n"), 1u);
  // Each case that ran its transfer asked both trace questions.
  EXPECT_EQ(Count(run, "User Reported that USB activity other than EOPs was not seen on the bus.\n"), 1u);
  EXPECT_EQ(Count(run, "User Reported that USB activity other than SOFs or ITPs was not seen on the bus.\n"), 6u);
  EXPECT_EQ(Count(run, "User Reported that an OUT transfer was not seen on the bus.\n"), 7u);
  EXPECT_EQ(Count(run, "Connect an Analyzer to a port and then press OK."), 0u) << "prompts are not logged";
}

struct FaultCase {
  const char* name;
  std::string faults;  // the controller's knobs, quoted
  const char* test;
  const char* speed;
  uint32_t assertion;  // the row that fails it, or 0
  const char* line;    // the line that says why, or null
  const char* absent = nullptr;  // a line of a later step that must not run
};

class PrimitiveTransferFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(PrimitiveTransferFaultTest, FailsExactlyItsCheck) {
  ASSERT_TRUE(transfer_trace::kRegistered);
  const FaultCase& c = GetParam();
  const std::string label = Label(c.test, c.speed);
  const kxtest::SuiteRunResult run =
      RunPrimitive(PrimitiveSuite({label}, c.name), BenchWithFaults(c.faults, std::string("primitive-") + c.name));
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(run.testsRun, 1u);
  ExpectFailedWith(run, label.c_str(), c.assertion);
  if (c.line != nullptr) { EXPECT_TRUE(Has(run, c.line)) << run.output; }
  if (c.absent != nullptr) { EXPECT_FALSE(Has(run, c.absent)) << run.output; }
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, PrimitiveTransferFaultTest,
    testing::Values(
        FaultCase{"OverrunBehindShortData", R"("shortDataStageOverrun")", kTd509, "HIGH", 0,
                  "Data corruption 0 bytes after"},
        FaultCase{"StallAsTransactionError", R"("stallAsTransactionError")", kTd510, "HIGH", 228, nullptr},
        FaultCase{"NoEventForStall", R"("errorEventMissing")", kTd510, "SUPER", 213, nullptr},
        FaultCase{"StalledEndpointNotHalted", R"("haltNotWritten")", kTd510, "LOW", 0,
                  "EP State in Endpoint 0 isn't Halted."},
        // A failed bulk case ends the test: the interrupt case does not run.
        FaultCase{"HaltedEndpointPolled", R"("haltedEndpointPolled")", kTd510, "HIGH", 0,
                  "User Reported that USB activity was seen on the bus.\n", "Testing High Speed Interrupt Stall response"},
        FaultCase{"OutAfterResetDevice", R"("resetDeviceLeavesEndpointsRunning")", kTd510, "SUPER", 0,
                  "User Reported that an OUT transfer was seen on the bus.\n"},
        FaultCase{"TimeoutAsStallHigh", R"("transactionErrorAsStall")", kTd511, "HIGH", 237, nullptr},
        FaultCase{"TimeoutAsStallSuper", R"("transactionErrorAsStall")", kTd511, "SUPER", 238, nullptr},
        FaultCase{"AddressBsr1Refused", R"("addressDeviceBsrRefused")", kTd510, "HIGH", 0, "Address Device Command failed."},
        FaultCase{"AddressRefused", R"("addressDeviceTransactionError")", kTd512, "SUPER", 0,
                  "Address Device Command with the BSR bit set to 0 failed."},
        FaultCase{"EvaluateUnanswered", R"("evaluateUnanswered")", kTd510, "FULL", 0, "Command execution timeout."},
        FaultCase{"ConfigureRefused", R"("configureAddRefused")", kTd511, "HIGH", 0, "Configure Endpoint Command failed."},
        FaultCase{"NoEventForTimeout", R"("errorEventMissing")", kTd511, "HIGH", 213, nullptr},
        // The bulk case passes: only the interrupt endpoint's error goes unreported.
        FaultCase{"NoInterruptEventForTimeoutHigh", R"("interruptErrorEventMissing")", kTd511, "HIGH", 213, nullptr},
        FaultCase{"NoInterruptEventForTimeoutSuper", R"("interruptErrorEventMissing")", kTd511, "SUPER", 213, nullptr},
        FaultCase{"TimedOutEndpointNotHalted", R"("haltNotWritten")", kTd511, "SUPER", 177, nullptr},
        FaultCase{"BabbleAsShortPacket", R"("babbleAsShortPacket")", kTd512, "HIGH", 244, nullptr},
        FaultCase{"OutTdReportedWithoutIoc", R"("transferEventWithoutIoc")", kTd512, "HIGH", 244, nullptr},
        FaultCase{"NoEventForBabble", R"("errorEventMissing")", kTd512, "SUPER", 244, nullptr},
        FaultCase{"BabbledEndpointNotHalted", R"("haltNotWritten")", kTd512, "SUPER", 177, nullptr}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A bench whose high-speed device is a SuperMUTT whose firmware times out
// on endpoint 5 OUT only, so the tests that want no answer must use that
// endpoint whatever the table names; they pass only when they do.
TEST(HostCtlPrimitiveTransferRunTest, AMuttIsTestedOnItsEndpoint5) {
  const fs::path bench = loopback_runs::BenchWith(
      kBench, {{R"("knobs": { "testFirmwareInRom": true } },
    "ss")", R"("identity": "mutt", "knobs": { "timeoutOnEndpoint5": true } },
    "ss")"}},
      "primitive-mutt");
  const std::string td511 = Label(kTd511, "HIGH");
  const std::string td510 = Label(kTd510, "HIGH");
  const kxtest::SuiteRunResult run = RunPrimitive(PrimitiveSuite({td510, td511}, "mutt"), bench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(run.testsRun, 2u);
  ExpectNotFailed(run, td510.c_str());
  ExpectNotFailed(run, td511.c_str());
}

TEST(HostCtlPrimitiveTransferRulesTest, StallSpeedsFollowTheSpeedType) {
  struct Row {
    SPEED_TYPE speedType;
    uint16_t maxPacket;
    int32_t speedIndex;
  };
  for (const Row& r : {Row{kSpeedTypeFull, 64, 1}, Row{kSpeedTypeLow, 8, 0}, Row{kSpeedTypeHigh, 512, 2},
                       Row{kSpeedTypeSuper, 1024, 3}, Row{kSpeedTypeUsb2, 0, 255}, Row{kSpeedTypeSuperPlus, 0, 255}}) {
    const hostctl::StallSpeed s = hostctl::StallSpeedOf(r.speedType);
    EXPECT_EQ(s.maxPacket, r.maxPacket) << int{r.speedType};
    EXPECT_EQ(s.speedIndex, r.speedIndex) << int{r.speedType};
  }
}

TEST(HostCtlPrimitiveTransferRulesTest, ControlPacketSizeReadsNineAsAnExponent) {
  using hostctl::primitive::ControlPacketSizeOf;
  EXPECT_EQ(ControlPacketSizeOf(9), 512u);
  EXPECT_EQ(ControlPacketSizeOf(8), 8u);
  EXPECT_EQ(ControlPacketSizeOf(64), 64u);
  EXPECT_EQ(ControlPacketSizeOf(16), 16u);
}

TEST(HostCtlPrimitiveTransferRulesTest, EndpointChangeRecordsCarryTypeModeAndSize) {
  using hostctl::primitive::EndpointChangeInfo;
  struct Row {
    uint32_t type;
    bool loopback;
    uint16_t packet;
    uint8_t answer;
    std::array<uint8_t, 16> bytes;
  };
  for (const Row& r : {Row{2, false, 512, 1, {0x09, 0, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
                       Row{3, false, 1024, 4, {0x0D, 0, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0}},
                       Row{2, true, 0x0140, 0, {0x0B, 0, 0x40, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}) {
    EXPECT_EQ(EndpointChangeInfo(r.type, r.loopback, r.packet, r.answer), r.bytes) << r.type << " " << r.packet;
  }
}

}  // namespace

namespace {

// A plain high-speed device (TD 5.09 takes any) whose configuration
// descriptor reads of one length fail with `action`: every one of them, or
// only the first `times` tries.
std::string PlainHsFailing(const char* wLength, const char* action, int times = 0) {
  const std::string limit = times > 0 ? R"(, "times": )" + std::to_string(times) : std::string();
  return std::string(R"("hs": { "speed": "HS", "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 02 00 00 01 00 00 00 01",
      "configurations": ["09 02 19 00 01 01 00 80 32  09 04 00 00 01 FF 00 00 00  07 05 81 02 00 02 00"] },
      "faults": [ { "bmRequestType": "0x80", "bRequest": "0x06", "wValue": "0x0200", "wLength": ")") +
         wLength + R"(", "action": ")" + action + "\"" + limit + " } ] }";
}

// Devices that are good in other ways than the bench's: each test passes and
// runs the steps its device calls for.
struct DeviceCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> changes;  // in the bench's text
  const char* test;
  const char* speed;
  const char* line;  // logged exactly `times` times
  size_t times;
};

const std::pair<std::string, std::string> kEvaluateUnanswered{
    R"("slots": 32,)", R"("slots": 32, "xhci": { "faults": ["evaluateUnanswered"] },)"};
const std::pair<std::string, std::string> kUsb2PortsBuiltIn{
    R"({ "protocol": "usb2" },
        { "protocol": "usb2" },)",
    R"({ "protocol": "usb2", "nonRemovable": true },
        { "protocol": "usb2", "nonRemovable": true },)"};
const std::pair<std::string, std::string> kSuperMuttAtSuperSpeed{
    R"("ss": { "speed": "SS", "model": "compliance", "knobs": { "testFirmwareInRom": true } })",
    R"("ss": { "speed": "SS", "model": "compliance", "identity": "superMutt" })"};
constexpr const char* kNoExposedHigh = "No exposed root hub ports or exposed embedded hub ports for HIGH Speed.  Exiting test.\n";

class PrimitiveTransferDeviceTest : public testing::TestWithParam<DeviceCase> {};

TEST_P(PrimitiveTransferDeviceTest, PassesWithTheStepsItsDeviceNeeds) {
  ASSERT_TRUE(transfer_trace::kRegistered);
  const DeviceCase& c = GetParam();
  const std::string label = Label(c.test, c.speed);
  const fs::path bench = loopback_runs::BenchWith(kBench, c.changes, std::string("primitive-") + c.name);
  const kxtest::SuiteRunResult run = RunPrimitive(PrimitiveSuite({label}, c.name), bench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(run.testsRun, 1u);
  ExpectNotFailed(run, label.c_str());
  EXPECT_EQ(Count(run, c.line), c.times) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, PrimitiveTransferDeviceTest,
    testing::Values(
        // Test firmware already running at full speed: nothing to load, one bulk case.
        DeviceCase{"FullSpeedFirmwareInRom",
                   {{R"("identity": "bootLoader" })", R"("knobs": { "testFirmwareInRom": true } })"}},
                   kTd510, "FULL", "Testing Full Speed Bulk Stall response\n", 1},
        // The endpoint table lists the IN endpoint of the pair first.
        DeviceCase{"PairListedInFirst",
                   {{R"("hs": { "speed": "HS", "model": "compliance", "knobs": { "testFirmwareInRom": true } })",
                     R"("hs": { "speed": "HS", "model": "compliance", "knobs": { "testFirmwareInRom": true, "tableAddresses": [129, 1, 130, 2] } })"}},
                   kTd512, "HIGH", "PortSpeed=3\n", 1},
        // A plain device that refuses a configuration descriptor read with a
        // wIndex other than 0, as its requests demand.
        DeviceCase{"StrictPlainDevice",
                   {{R"("hs": { "speed": "HS", "model": "compliance", "knobs": { "testFirmwareInRom": true } })",
                     R"("hs": { "speed": "HS", "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 02 00 00 01 00 00 00 01",
      "configurations": ["09 02 19 00 01 01 00 80 32  09 04 00 00 01 FF 00 00 00  07 05 81 02 00 02 00"] },
      "faults": [ { "bmRequestType": "0x80", "bRequest": "0x06", "wValue": "0x0200", "wIndex": "1", "action": "stall" } ] })"}},
                   kTd509, "HIGH", "Iteration 999\n", 1},
        // The first bulk pair cannot loop back (its OUT entry is high-bandwidth
        // capable all the same): the test takes the next pair, which can.
        DeviceCase{"FirstPairWithoutLoopBack",
                   {{R"("hs": { "speed": "HS", "model": "compliance", "knobs": { "testFirmwareInRom": true } })",
                     R"("hs": { "speed": "HS", "model": "compliance", "knobs": { "testFirmwareInRom": true, "firstPairWithoutLoopBack": true } })"}},
                   kTd512, "HIGH", "PortSpeed=3\n", 1},
        // The first two tries of the configuration header read get no
        // handshake: the controller tries it a third time, as the default
        // endpoint's error count allows, and the read succeeds.
        DeviceCase{"HeaderReadAnsweredAtTheThirdTry",
                   {{R"("hs": { "speed": "HS", "model": "compliance", "knobs": { "testFirmwareInRom": true } })",
                     PlainHsFailing("9", "noHandshake", 2)}},
                   kTd509, "HIGH", "Iteration 999\n", 1},
        // The only OUT entry that loops back has an odd address.
        DeviceCase{"OddOutAddress",
                   {{R"("hs": { "speed": "HS", "model": "compliance", "knobs": { "testFirmwareInRom": true } })",
                     R"("hs": { "speed": "HS", "model": "compliance", "knobs": { "testFirmwareInRom": true, "tableAddresses": [129, 3, 130, 132] } })"}},
                   kTd512, "HIGH", "PortSpeed=3\n", 1},
        // A device whose bMaxPacketSize0 is its speed's default gets no Evaluate
        // Context (9 at SuperSpeed counting as 512): on a controller that would
        // never answer one, it still passes.
        DeviceCase{"DefaultPacketSizeHigh", {kEvaluateUnanswered}, kTd509, "HIGH", "Iteration 999\n", 1},
        DeviceCase{"DefaultPacketSizeSuper", {kEvaluateUnanswered}, kTd509, "SUPER", "Iteration 999\n", 1},
        // A SuperMUTT at SuperSpeed (its test firmware runs from power-up),
        // in place of the ROM-firmware compliance device of the bench: the
        // benches' choice of device is not what lets these tests pass.
        DeviceCase{"SuperMuttAtSuperSpeed509", {kSuperMuttAtSuperSpeed}, kTd509, "SUPER", "Iteration 999\n", 1},
        DeviceCase{"SuperMuttAtSuperSpeed510", {kSuperMuttAtSuperSpeed}, kTd510, "SUPER", "Testing Super Speed Bulk Stall response\n", 1},
        DeviceCase{"SuperMuttAtSuperSpeed511", {kSuperMuttAtSuperSpeed}, kTd511, "SUPER", "Stopping Test [ TD.5.11 USB Transaction Error Test:\n     Number of: Fails (0)", 1},
        DeviceCase{"SuperMuttAtSuperSpeed512", {kSuperMuttAtSuperSpeed}, kTd512, "SUPER", "PortSpeed=4\n", 1},
        // TD 5.11 makes a SuperMUTT's (the MUTT identity's) endpoint 5 OUT
        // silent whatever its table's entry names, the default endpoint's
        // address too.
        DeviceCase{"SuperMuttTableNamesEndpointZero511",
                   {{kSuperMuttAtSuperSpeed.first,
                     R"("ss": { "speed": "SS", "model": "compliance", "identity": "mutt", "knobs": { "timeoutOnEndpoint5": true, "tableAddresses": [0, 128, 2, 130, 5, 133] } })"}},
                   kTd511, "SUPER", "Stopping Test [ TD.5.11 USB Transaction Error Test:\n     Number of: Fails (0)", 1},
        // Without an exposed port of the speed the test has nothing to do.
        DeviceCase{"NoExposedHighSpeedPort511", {kUsb2PortsBuiltIn}, kTd511, "HIGH", kNoExposedHigh, 1},
        DeviceCase{"NoExposedHighSpeedPort512", {kUsb2PortsBuiltIn}, kTd512, "HIGH", kNoExposedHigh, 1}),
    [](const testing::TestParamInfo<DeviceCase>& info) { return std::string(info.param.name); });

// Both shipped forms end with the primitive-mode transfer tests; run alone
// between the suite start and close on the primitive bench, every call passes.
TEST(HostCtlPrimitiveTransferRunTest, BothShippedFormsRunThePrimitiveTransferTests) {
  for (const auto& [file, type] : {std::pair{"HostCtlTestsCompliance.kxtests", RUN_TYPE_COMPLIANCE},
                                   std::pair{"HostCtlTestsDebug.kxtests", RUN_TYPE_DEBUG}}) {
    SCOPED_TRACE(file);
    std::string text = ReadAll(kxtest::BinDir() / file);
    ASSERT_NE(text.find("<Group name=\"TD 5 Primitive-mode transfer tests\""), std::string::npos);
    for (size_t at = text.find("<Group name="); at != std::string::npos; at = text.find("<Group name=", at)) {
      if (at == text.find("<Group name=\"TD 5 Primitive-mode transfer tests\"", at)) {
        at += 12;
        continue;
      }
      text.erase(at, text.find("\n  </Group>", at) + 11 - at);
    }
    // The analyzer-judged tests at the group's end run on their own bench
    // (analyzer_transfer_run_test.cpp, bus_analyzer_run_test.cpp).
    for (const char* name : {"TD_5_23_", "TD_5_25_", "TD_5_28_", "TD_5_29_", "TD_5_30_", "TD_6_01_", "TD_6_02_"}) {
      for (size_t at = text.find(std::string("    <Function name=\"") + name); at != std::string::npos;
           at = text.find(std::string("    <Function name=\"") + name, at)) {
        text.erase(at, text.find("</Function>\n", at) + 12 - at);
      }
    }
    const fs::path suite = kxtest::HarnessFolder() / (std::string("primitive-only-") + file);
    std::ofstream(suite) << text;
    loopback_runs::PointAtShippedFirmware();
    kxtest::SuiteRunRequest request;
    request.suite = suite;
    request.bench = kLoopbackHere / "bench" / kBench;
    request.runType = type;
    request.script = {promptkit::ScriptStep::Select({})};
    request.responder = ReadsTraceAfterAMoment;
    const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
    ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
    EXPECT_TRUE(run.NotPassed().empty()) << run.NotPassed().front() << "\n" << run.output;
    EXPECT_EQ(run.testsRun, 20u);
  }
}

// The operator turns TD 5.10 down. The run's Abort seen at a case's start
// (0x90000000) ends the case after its first line and the callback returns
// 0x80000000, as the test's rule says, after the bulk case as after the
// interrupt case (low speed runs only that one); an Abort while the
// analyzer prompt is up ends the test there. Either way the test reads
// Aborted, never Passed, and TD 5.09 after it does not run. A trace
// question the operator closes or cancels leaves the traffic unjudged: the
// test fails, never passes, and TD 5.09 after it passes.
struct OperatorAbortCase {
  const char* name;
  const char* speed;
  std::optional<kxtest::PromptRefusal> refusal;
  const char* abortWhenShown;
  kxtest::Verdict verdict;
  const char* caseLine;  // the first case's first line
  size_t caseLines;      // how often it shows
  const char* notReached;
};

class PrimitiveTransferOperatorAbortTest : public testing::TestWithParam<OperatorAbortCase> {};

TEST_P(PrimitiveTransferOperatorAbortTest, NeverPasses) {
  const OperatorAbortCase& c = GetParam();
  ASSERT_TRUE(transfer_trace::kRegistered);
  const std::string after = Label(kTd509, c.speed);
  const std::string label = Label(kTd510, c.speed);
  const kxtest::SuiteRunResult run =
      RunPrimitiveAborting(PrimitiveSuite({label, after}, std::string("abort-") + c.name), BenchWithFaults("", "good"),
                           c.refusal, c.abortWhenShown);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_TRUE(run.refusalsUnused.empty()) << run.output;
  const kxtest::CallOutcome& call = command_runs::Call(run, label.c_str());
  EXPECT_EQ(call.verdict, c.verdict) << run.output;
  EXPECT_NE(call.status & TEST_STATUS_FAIL, 0u) << std::hex << call.status;
  EXPECT_EQ(command_runs::Count(run, c.caseLine), c.caseLines) << run.output;
  EXPECT_FALSE(Has(run, c.notReached)) << run.output;
  if (c.verdict == kxtest::Verdict::Aborted) {
    EXPECT_EQ(run.Find(after), nullptr) << "nothing runs after an abort of the run";
  } else {
    command_runs::ExpectNotFailed(run, after.c_str());
  }
}

using kxtest::Refusal;
using kxtest::Verdict;
constexpr const char* kHighBulk = "Testing High Speed Bulk Stall response\n";

INSTANTIATE_TEST_SUITE_P(
    Refusals, PrimitiveTransferOperatorAbortTest,
    testing::Values(
        OperatorAbortCase{"AbortBeforeTheBulkCase", "HIGH", std::nullopt, kHighBulk, Verdict::Aborted, kHighBulk, 1,
                          "Event after transfer OUT:\n"},
        OperatorAbortCase{"AbortBeforeTheInterruptCase", "LOW", std::nullopt,
                          "Testing Low Speed Interrupt Stall response\n", Verdict::Aborted,
                          "Testing Low Speed Interrupt Stall response\n", 1, "Event after transfer OUT:\n"},
        OperatorAbortCase{"AbortAtTheAnalyzerPrompt", "HIGH",
                          kxtest::PromptRefusal{"Connect an Analyzer", false, 1, Refusal::AbortRun}, nullptr,
                          Verdict::Aborted, kHighBulk, 0, "Event after transfer OUT:\n"},
        OperatorAbortCase{"ActivityQuestionClosed", "HIGH",
                          kxtest::PromptRefusal{"any USB activity on the bus", false, 1, Refusal::Close}, nullptr,
                          Verdict::Failed, kHighBulk, 1,
                          "User Reported that USB activity other than SOFs or ITPs was not seen on the bus.\n"},
        OperatorAbortCase{"OutQuestionCancelled", "HIGH",
                          kxtest::PromptRefusal{"show an OUT transfer", false, 1, Refusal::Cancel}, nullptr,
                          Verdict::Failed, kHighBulk, 1, "User Reported that an OUT transfer was not seen on the bus.\n"}),
    [](const testing::TestParamInfo<OperatorAbortCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A plain high-speed device for TD 5.09 (any device serves) that refuses a
// configuration descriptor read of one length, and a compliance device
// without a loop-back pair: each ends its test with its line.
struct RefusalCase {
  const char* name;
  std::string hs;  // the bench's "hs" device
  const char* test;
  kxtest::Verdict verdict;
  const char* line;
};

class PrimitiveTransferRefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(PrimitiveTransferRefusalTest, EndsWithItsLine) {
  const RefusalCase& c = GetParam();
  const std::string label = Label(c.test, "HIGH");
  const fs::path bench = loopback_runs::BenchWith(
      kBench, {{R"("hs": { "speed": "HS", "model": "compliance", "knobs": { "testFirmwareInRom": true } })", c.hs}},
      std::string("primitive-") + c.name);
  const kxtest::SuiteRunResult run = RunPrimitive(PrimitiveSuite({label}, c.name), bench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(command_runs::Call(run, label.c_str()).verdict, c.verdict) << run.output;
  EXPECT_TRUE(Has(run, c.line)) << run.output;
}

std::string PlainHsRefusing(const char* wLength) { return PlainHsFailing(wLength, "stall"); }

INSTANTIATE_TEST_SUITE_P(
    Devices, PrimitiveTransferRefusalTest,
    // A refused read halts the default endpoint before the stage's Event
    // Data TRB runs: the wait for the stage's event runs out.
    testing::Values(RefusalCase{"HeaderReadRefused", PlainHsRefusing("9"), kTd509, kxtest::Verdict::Failed,
                                "Control Transfer (Data Stage) timeout."},
                    RefusalCase{"LongReadRefused", PlainHsRefusing("50"), kTd509, kxtest::Verdict::Failed,
                                "Control Transfer (Data Stage) timeout."},
                    // No handshake however often it is tried: the controller gives up
                    // after the default endpoint's three tries with a Transaction
                    // Error, which halts it the same way.
                    RefusalCase{"HeaderReadUnanswered", PlainHsFailing("9", "noHandshake"), kTd509,
                                kxtest::Verdict::Failed, "Control Transfer (Data Stage) timeout."},
                    RefusalCase{"NoLoopbackPair",
                                R"("hs": { "speed": "HS", "model": "compliance", "knobs": { "testFirmwareInRom": true, "tableAddresses": [129, 130, 131, 132] } })",
                                kTd512, kxtest::Verdict::Aborted, "Loop back endpoint not found. (TransferType=2)\n"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
