// The endpoint state command tests (TD 4.05 to TD 4.08) end to end on the
// simulated bench, through the suite harness: the good controller at the
// HCIVERSIONs the tests tell apart, one knob per verdict-changing check
// failing its tests with its assertion or line while the others keep their
// verdicts, and the edge cases of the speeds a bench offers.
#include <gtest/gtest.h>

#include "command_runs.h"

#include <hostctl/endpoint_state_tests.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace endpoint_state_runs {

namespace fs = std::filesystem;
using command_runs::BenchOptions;
using command_runs::ExpectFailedWith;
using command_runs::ExpectNotFailed;
using command_runs::ExpectRan;
using command_runs::Has;
using command_runs::Knob;
using command_runs::ReadWhole;
using command_runs::WriteBench;
using command_runs::Xhci;

constexpr const char* kTd406Hs = "TD.4.06 Stop Endpoint Command Test (HIGH Speed)";
constexpr const char* kTd406Ss = "TD.4.06 Stop Endpoint Command Test (SUPER Speed)";
constexpr const char* kTd407Hs = "TD.4.07 Set TR Dequeue Pointer Command Test (HIGH Speed)";
constexpr const char* kTd407Ss = "TD.4.07 Set TR Dequeue Pointer Command Test (SUPER Speed)";
constexpr const char* kTd405Hs = "TD.4.05 Reset Endpoint Command Test (HIGH Speed)";
constexpr const char* kTd405Ss = "TD.4.05 Reset Endpoint Command Test (SUPER Speed)";
constexpr const char* kTd408Hs = "TD.4.08 Reset Device Command Test (HIGH Speed)";
constexpr const char* kTd408Ss = "TD.4.08 Reset Device Command Test (SUPER Speed)";
constexpr const char* kGroup[] = {kTd406Hs, kTd406Ss, kTd407Hs, kTd407Ss, kTd405Hs, kTd405Ss, kTd408Hs, kTd408Ss};

struct EndpointsRun {
  kxtest::SuiteRunResult result;
  size_t dmaFaults = 0;
};

// The command tests' bench with compliance devices that run their test
// firmware from the start (MUTTs), the USB 3 root port sharing its
// connector with USB 2 root port 1: the connect check switches the device
// to the speed asked for, and it comes back on the other half.
fs::path EndpointsBench(const std::string& name, const BenchOptions& options, const char* tableAddresses = "5, 133") {
  const fs::path bench = WriteBench(name, options);
  std::string text = ReadWhole(bench);
  const auto replace = [&text](const std::string& from, const std::string& to) {
    const size_t found = text.find(from);
    if (found == std::string::npos) throw std::runtime_error("the bench has no " + from);
    text.replace(found, from.size(), to);
  };
  // Their first loop-back pair sits at endpoint 5, where TD 4.07 sends to a SuperMUTT.
  const std::string identity =
      std::string(R"(, "identity": "mutt", "knobs": { "tableAddresses": [ )") + tableAddresses + " ] }";
  replace(R"("fs": { "speed": "FS", "model": "compliance")", R"("fs": { "speed": "FS", "model": "compliance")" + identity);
  replace(R"("hs": { "speed": "HS", "model": "compliance")", R"("hs": { "speed": "HS", "model": "compliance")" + identity);
  replace(R"("ss": { "speed": "SS", "model": "compliance", "identity": "superMutt")",
          R"("ss": { "speed": "SS", "model": "compliance")" + identity);
  if (options.usb3)
    replace(R"({ "protocol": "usb3", "maxSpeed": "SSP" })", R"({ "protocol": "usb3", "maxSpeed": "SSP", "usb2Pair": "0:1" })");
  std::ofstream(bench) << text;
  return bench;
}

// The group suite's text without its TD 4.15 group, which wants a
// low-speed compliance device and SuperMUTTs (force_stopped_event_test.cpp
// runs it).
std::string EndpointStateSuiteText() {
  std::string text = ReadWhole(command_runs::kCommandsHere / "suites/endpoints.kxtests");
  const size_t at = text.find("  <Group name=\"TD 4.15 ");
  if (at != std::string::npos) text.erase(at, text.find("\n  </Group>", at) + 11 - at);
  return text;
}

EndpointsRun RunEndpoints(const fs::path& bench) {
  kxtest::SuiteRunRequest request;
  request.suite = kxtest::HarnessFolder() / "endpoint-states.kxtests";
  std::ofstream(request.suite) << EndpointStateSuiteText();
  request.bench = bench;
  EndpointsRun run;
  request.afterRun = [&](rigsim::Bench& b) { run.dmaFaults = b.Controller(0).DmaFaults().size(); };
  run.result = kxtest::RunSuiteFile(request);
  return run;
}

// A test that fails, with its one row (0: its line only).
struct Failing {
  const char* test;
  uint32_t assertion;
};

struct VerdictCase {
  const char* name;
  BenchOptions bench;
  std::vector<Failing> failing;
  std::vector<const char*> lines;  // lines the run logs
  const char* tableAddresses = "5, 133";
  std::vector<const char*> absent = {};  // lines the run must not log
};

class EndpointStateVerdictTest : public testing::TestWithParam<VerdictCase> {};

TEST_P(EndpointStateVerdictTest, EachProfileGetsItsVerdicts) {
  const VerdictCase& c = GetParam();
  const EndpointsRun run = RunEndpoints(EndpointsBench(std::string("endpoint-states-") + c.name, c.bench, c.tableAddresses));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  for (const char* test : kGroup) {
    const auto failing = std::find_if(c.failing.begin(), c.failing.end(),
                                      [&](const Failing& f) { return std::string(f.test) == test; });
    if (failing != c.failing.end()) {
      ExpectFailedWith(run.result, test, failing->assertion);
    } else {
      ExpectNotFailed(run.result, test);
    }
  }
  for (const char* line : c.lines) EXPECT_TRUE(Has(run.result, line)) << line << "\n" << run.result.output;
  for (const char* line : c.absent) EXPECT_FALSE(Has(run.result, line)) << line << "\n" << run.result.output;
  EXPECT_EQ(run.dmaFaults, 0u) << "the controller was reached outside driver memory";
}

constexpr const char* kStopDone = "Verify that bulk transfer completes successfully.";
constexpr const char* kSecondIteration = "Interrupt EP iteration";
constexpr const char* kNoPortBandwidth = "This xHC does not support GetPortBandwidth";
constexpr const char* kRefusedStop =
    "Perform a Stop Endpoint Command for the default endpoint and verify TrbContextStateError.";
constexpr const char* kNoTransactionError =
    "Host did not return transfer event with USB Transaction Error completion code.";

INSTANTIATE_TEST_SUITE_P(
    Profiles, EndpointStateVerdictTest,
    testing::Values(
        VerdictCase{"Good", {}, {}, {kStopDone, kSecondIteration}, "5, 133", {kNoPortBandwidth}},
        VerdictCase{"Good110", Xhci(R"("hciVersion": "0x0110")"), {}, {kStopDone, kSecondIteration}},
        VerdictCase{"StopLeavesRunning", Knob("stopLeavesRunning"),
                    {{kTd406Hs, 110}, {kTd406Ss, 110}, {kTd407Hs, 0}, {kTd407Ss, 0}},
                    {"Set TR Dequeue Pointer Command failed."}},
        VerdictCase{"StopStoppedSucceeds", Knob("stopStoppedSucceeds"), {{kTd406Hs, 111}, {kTd406Ss, 111}}, {}},
        VerdictCase{"DoorbellKeepsStopped", Knob("doorbellKeepsStopped"),
                    {{kTd406Hs, 179}, {kTd406Ss, 179}, {kTd407Hs, 108}, {kTd407Ss, 108}}, {}},
        VerdictCase{"RestartedTdNeverCompletes", Knob("restartedTdNeverCompletes"),
                    {{kTd406Hs, 113}, {kTd406Ss, 113}}, {}},
        VerdictCase{"SetDequeueKeepsPointer", Knob("setDequeueKeepsPointer"), {{kTd407Hs, 139}, {kTd407Ss, 139}}, {}},
        VerdictCase{"SetDequeueDropsDcs", Knob("setDequeueDropsDcs"), {{kTd407Hs, 141}, {kTd407Ss, 141}}, {}},
        VerdictCase{"RestartIgnoresNewDequeue", Knob("restartIgnoresNewDequeue"), {{kTd407Hs, 108}, {kTd407Ss, 108}},
                    {}},
        VerdictCase{"Good100", Xhci(R"("hciVersion": "0x0100")"), {}, {kStopDone, kSecondIteration}},
        // The parameter of a command that has none is judged from 1.1 on.
        // ... and not for the first stops of the default endpoint, which come before the refused one.
        VerdictCase{"NonZeroParameter", Knob("nonZeroCompletionParameter"),
                    {{kTd406Hs, 744}, {kTd406Ss, 744}, {kTd405Hs, 744}, {kTd405Ss, 744}}, {kRefusedStop}},
        VerdictCase{"NonZeroParameter110", Knob("nonZeroCompletionParameter", R"("hciVersion": "0x0110")"),
                    {{kTd406Hs, 744}, {kTd406Ss, 744}, {kTd405Hs, 744}, {kTd405Ss, 744}}, {kRefusedStop}},
        VerdictCase{"NonZeroParameter100", Knob("nonZeroCompletionParameter", R"("hciVersion": "0x0100")"), {}, {}},
        VerdictCase{"TransactionErrorAsStall", Knob("transactionErrorAsStall"),
                    {{kTd407Hs, 0}, {kTd407Ss, 0}, {kTd405Hs, 0}, {kTd405Ss, 0}},
                    {kNoTransactionError, "CompletionCode=6", "The Transfer does not fail with USB Transaction Error."}},
        VerdictCase{"HaltAdvancesDequeue", Knob("haltAdvancesDequeue"), {{kTd405Hs, 214}, {kTd405Ss, 214}}, {}},
        VerdictCase{"HaltedDoorbellRuns", Knob("haltedDoorbellRuns"), {{kTd405Hs, 102}, {kTd405Ss, 102}}, {}},
        VerdictCase{"ResetEndpointReleasesBandwidth", Knob("resetEndpointReleasesBandwidth"),
                    {{kTd405Hs, 103}, {kTd405Ss, 103}}, {}},
        // Without Get Port Bandwidth nothing is compared.
        VerdictCase{"NoPortBandwidth",
                    Xhci(R"("faults": ["resetEndpointReleasesBandwidth", "configureRaisesShare", "resetDeviceLowersShare"],)"
                         R"( "getPortBandwidth": 0)"),
                    {}, {kNoPortBandwidth}},
        VerdictCase{"SetDequeueRestartsEp0", Knob("setDequeueRestartsEp0"), {{kTd407Hs, 0}, {kTd407Ss, 0}},
                    {"EP State in Endpoint 0 isn't Stopped."}},
        VerdictCase{"ResetEndpointSlotAddressed", Knob("resetEndpointSlotAddressed"),
                    {{kTd405Hs, 44}, {kTd405Ss, 44}}, {}},
        VerdictCase{"ResetEndpointRefused", Knob("resetEndpointRefused"),
                    {{kTd405Hs, 0}, {kTd405Ss, 0}, {kTd407Hs, 0}, {kTd407Ss, 0}}, {"Reset Endpoint Command failed."}},
        // The bulk IN loop-back endpoint at endpoint 0 IN (DCI 1): TD 4.06
        // ends before it configures anything.
        VerdictCase{"LoopBackInAtEp0", {}, {{kTd406Hs, 0}, {kTd406Ss, 0}}, {}, "5, 128",
                    {"Configure Endpoint Command failed.", "Configure bulk endpoint"}},
        VerdictCase{"ResetDeviceKeepsAddress", Knob("resetDeviceKeepsAddress"), {{kTd408Hs, 36}, {kTd408Ss, 36}}, {}},
        VerdictCase{"ResetDeviceKeepsEndpoints", Knob("resetDeviceKeepsEndpoints"), {{kTd408Hs, 145}, {kTd408Ss, 145}},
                    {}},
        VerdictCase{"ResetDeviceSetsEp0Interval", Knob("resetDeviceSetsEp0Interval"),
                    {{kTd408Hs, 732}, {kTd408Ss, 732}}, {}},
        // Below 1.1 the default endpoint's fields are not judged.
        VerdictCase{"ResetDeviceSetsEp0Interval100", Knob("resetDeviceSetsEp0Interval", R"("hciVersion": "0x0100")"),
                    {}, {}},
        // A SuperMUTT left unaddressed at SuperSpeed by a refused BSR 1 is
        // not switched again: the later SuperSpeed runs fail their Address
        // Device too.
        VerdictCase{"BsrRefused", Knob("addressDeviceBsrRefused"),
                    {{kTd405Hs, 0}, {kTd405Ss, 0}, {kTd406Hs, 0}, {kTd406Ss, 0}, {kTd407Ss, 0}, {kTd408Ss, 0}},
                    {"Address Device Command with the BSR bit set to 1 failed.", "Address Device Command failed."}},
        VerdictCase{"ConfigureRefused", Knob("configureAddRefused"),
                    {{kTd405Hs, 0}, {kTd405Ss, 0}, {kTd406Hs, 0}, {kTd406Ss, 0}, {kTd407Hs, 0}, {kTd407Ss, 0},
                     {kTd408Hs, 0}, {kTd408Ss, 0}},
                    {"Configure Endpoint Command failed."}},
        // The slot left Addressed: its bulk endpoint's doorbell is not taken.
        VerdictCase{"ConfigureLeavesSlotAddressed", Knob("configureLeavesSlotAddressed"),
                    {{kTd405Hs, 0}, {kTd405Ss, 0}, {kTd406Hs, 40}, {kTd406Ss, 40}, {kTd407Hs, 41}, {kTd407Ss, 41}},
                    {"The Transfer does not receive a Transfer Event."}},
        // An output DCS of 0 for a ring whose TRBs carry cycle 1: nothing runs on it.
        VerdictCase{"ConfigureDropsDcs", Knob("configureDropsDcs"),
                    {{kTd405Hs, 0}, {kTd405Ss, 0}, {kTd406Hs, 113}, {kTd406Ss, 113}, {kTd407Hs, 728}, {kTd407Ss, 728}},
                    {}},
        VerdictCase{"ConfigureRaisesShare", Knob("configureRaisesShare"), {{kTd408Hs, 155}, {kTd408Ss, 155}}, {}},
        VerdictCase{"HaltNotWritten", Knob("haltNotWritten"), {{kTd405Hs, 177}, {kTd405Ss, 177}}, {}},
        VerdictCase{"ResetEndpointOutputStale", Knob("resetEndpointOutputStale"), {{kTd405Hs, 101}, {kTd405Ss, 101}},
                    {}},
        VerdictCase{"ResetEndpointSlotIdZero", Knob("resetEndpointSlotIdZero"), {{kTd405Hs, 52}, {kTd405Ss, 52}}, {}},
        VerdictCase{"SetDequeueRestartsDataEndpoint", Knob("setDequeueRestartsDataEndpoint"),
                    {{kTd407Hs, 0}, {kTd407Ss, 0}}, {"EP State in Endpoint 0 isn't Stopped."}},
        VerdictCase{"ResetDeviceKeepsContextEntries", Knob("resetDeviceKeepsContextEntries"),
                    {{kTd408Hs, 151}, {kTd408Ss, 151}}, {}},
        VerdictCase{"ResetDeviceKeepsContextEntries100",
                    Knob("resetDeviceKeepsContextEntries", R"("hciVersion": "0x0100")"), {}, {}},
        // The second slot's interrupt endpoint stays: only the second part fails.
        VerdictCase{"ResetDeviceKeepsPeriodicEndpoints", Knob("resetDeviceKeepsPeriodicEndpoints"),
                    {{kTd408Hs, 145}, {kTd408Ss, 145}}, {}},
        VerdictCase{"ResetDeviceDisablesEp0", Knob("resetDeviceDisablesEp0"), {{kTd408Hs, 146}, {kTd408Ss, 146}}, {}},
        VerdictCase{"ResetDeviceLowersShare", Knob("resetDeviceLowersShare"), {{kTd408Hs, 149}, {kTd408Ss, 149}}, {}},
        VerdictCase{"ResetDeviceRefused", Knob("resetDeviceRefused"), {{kTd408Hs, 0}, {kTd408Ss, 0}},
                    {"Reset Device Command failed."}},
        VerdictCase{"ResetDeviceSlotAddressed", Knob("resetDeviceSlotAddressed"), {{kTd408Hs, 42}, {kTd408Ss, 42}},
                    {}},
        VerdictCase{"StopRefused", Knob("stopRefused"),
                    {{kTd406Hs, 0}, {kTd406Ss, 0}, {kTd407Hs, 0}, {kTd407Ss, 0}}, {"Stop Endpoint Command failed."}},
        // Only the stop of the bulk TD in progress names a parameter.
        VerdictCase{"StopParameterWhenTdStopped", Knob("stopParameterWhenTdStopped"),
                    {{kTd406Hs, 744}, {kTd406Ss, 744}}, {}},
        VerdictCase{"DisableSlotRefused", Knob("disableSlotRefused"), {{kTd405Hs, 0}, {kTd405Ss, 0}},
                    {"Disable Slot Command failed."}},
        VerdictCase{"DisabledDoorbellRuns", Knob("doorbellRunsDefaultSlotEndpoints"), {{kTd408Hs, 148}, {kTd408Ss, 148}},
                    {}}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// ---- the shipped suites' entries ----

// The group suite with its test entries replaced by `entries`, and its
// speed variables set as `defines` say.
fs::path GroupWith(const std::string& name, const std::string& entries,
                   const std::vector<std::pair<std::string, int>>& defines = {}) {
  std::string text = EndpointStateSuiteText();
  const std::string open = "<Group name=\"TD 4 Endpoint state commands\">\n";
  const size_t from = text.find(open) + open.size();
  text.replace(from, text.find("  </Group>", from) - from, entries);
  for (const auto& [define, value] : defines) {
    const std::string at = "<Define name=\"" + define + "\" type=\"BYTE\" value=\"";
    const size_t v = text.find(at) + at.size();
    text.replace(v, text.find('"', v) - v, std::to_string(value));
  }
  const fs::path out = kxtest::HarnessFolder() / (name + ".kxtests");
  std::ofstream(out) << text;
  return out;
}

// The endpoint state entries of a shipped suite, in their order.
std::string ShippedEntries(const char* file) {
  const std::string text = ReadWhole(kxtest::BinDir() / file);
  std::string entries;
  for (size_t at = text.find("    <Function name=\"TD_4_0"); at != std::string::npos;
       at = text.find("    <Function name=\"TD_4_0", at + 1)) {
    const std::string name = text.substr(at + 20, 8);
    if (name < "TD_4_05_" || name > "TD_4_08_") continue;
    entries += text.substr(at, text.find("</Function>\n", at) + 12 - at);
  }
  return entries;
}

// Both forms run each test at high speed and SuperSpeed, and none fails on
// the good bench (the speed switches leave warnings).
TEST(EndpointStateShippedTest, BothFormsPassOnTheGoodBench) {
  for (const char* file : {"HostCtlTestsCompliance.kxtests", "HostCtlTestsDebug.kxtests"}) {
    SCOPED_TRACE(file);
    const std::string entries = ShippedEntries(file);
    kxtest::SuiteRunRequest request;
    request.suite = GroupWith(std::string("shipped-") + file, entries);
    request.bench = EndpointsBench(std::string("endpoint-states-shipped-") + file, {});
    const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
    ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
    EXPECT_EQ(run.testsRun, 8u) << run.output;
    for (const char* test : kGroup) {
      EXPECT_EQ(run.FindAll(test).size(), 1u) << test;
      ExpectNotFailed(run, test);
    }
  }
}

// ---- edge cases ----

// A bench without a USB 3 port: the SuperSpeed runs have no port, log so
// and pass without a prompt.
TEST(EndpointStateEdgeTest, NoPortOfTheSpeedPasses) {
  BenchOptions options;
  options.usb3 = false;
  const EndpointsRun run = RunEndpoints(EndpointsBench("endpoint-states-no-usb3", options));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  for (const char* test : {kTd405Ss, kTd406Ss, kTd407Ss, kTd408Ss}) {
    const kxtest::CallOutcome& call = command_runs::Call(run.result, test);
    EXPECT_EQ(call.verdict, kxtest::Verdict::Passed) << test << "\n" << run.result.output;
  }
  EXPECT_EQ(command_runs::Count(run.result,
                                "No exposed root hub ports or exposed embedded hub ports for SUPER Speed.  Exiting test."),
            5u)
      << run.result.output;  // TD 4.07 twice: once per iteration
}

// TD 4.07 at full speed cannot make the device fail its OUT transfer: the
// iteration ends with a fail status and no line at that step; the other
// tests run at full speed.
TEST(EndpointStateEdgeTest, SetDequeueAtFullSpeedFailsWithoutALine) {
  const fs::path suite = GroupWith("endpoint-states-full-speed", ShippedEntries("HostCtlTestsCompliance.kxtests"),
                                   {{"HighSpeed", 1}});
  kxtest::SuiteRunRequest request;
  request.suite = suite;
  request.bench = EndpointsBench("endpoint-states-full-speed", {});
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  ExpectFailedWith(run, kTd407Hs, 0);
  // Only the SuperSpeed run gets that far.
  EXPECT_EQ(command_runs::Count(run, "Write to Bulk OUT endpoint"), 1u) << run.output;
  EXPECT_EQ(command_runs::Count(run, "Interrupt EP iteration"), 1u) << run.output;
  for (const char* test : {kTd405Hs, kTd406Hs, kTd408Hs}) ExpectNotFailed(run, test);
}

// ---- the bytes a bandwidth total takes from a port ----

struct SpeedByteCase {
  uint32_t portSpeed;
  uint32_t expected;  // the byte of that speed in kValues, 0 outside 1 to 5
};

// Every speed a different byte, so that a speed read from another context shows.
constexpr hostctl::PORT_BANDWIDTH_VALUES kValues{.ls = 11, .fs = 22, .hs = 33, .ss = 44, .ssp = 55};

class PortBandwidthOfSpeedTest : public testing::TestWithParam<SpeedByteCase> {};

TEST_P(PortBandwidthOfSpeedTest, TakesTheContextOfThePortSpeed) {
  EXPECT_EQ(hostctl::PortBandwidthOfSpeed(kValues, GetParam().portSpeed), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Speeds, PortBandwidthOfSpeedTest,
                         testing::Values(SpeedByteCase{0, 0}, SpeedByteCase{1, 22}, SpeedByteCase{2, 11},
                                         SpeedByteCase{3, 33}, SpeedByteCase{4, 44}, SpeedByteCase{5, 55},
                                         SpeedByteCase{6, 0}));

// TD 4.05's sum takes all five bytes; five bytes of 255 pass 8 bits.
TEST(PortBandwidthAllSpeedsTest, SumsTheFiveBytesWithoutWrapping) {
  EXPECT_EQ(hostctl::PortBandwidthAllSpeeds(kValues), 165u);
  EXPECT_EQ(hostctl::PortBandwidthAllSpeeds({255, 255, 255, 255, 255}), 1275u);
}

}  // namespace endpoint_state_runs
