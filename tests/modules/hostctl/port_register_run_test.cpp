// TD 3.12, 3.13, 3.14 and 3.17 end to end on the simulated bench, through
// the suite harness and the bench operator: the good controller passes (or
// skips where it must) with each device and port layout the tests know, and
// each knob fails exactly its test with the assertion of its check. Below,
// the rules those tests judge by, on tables.
#include <gtest/gtest.h>

#include <hostctl/port_register_tests.h>

#include <benchcore/Registry.h>
#include <kxtest/trace_questions.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "command_runs.h"
#include "lgo_u1_trace.h"

namespace port_register_runs {

namespace fs = std::filesystem;
using command_runs::ExpectEndedWith;
using command_runs::ExpectFailedWith;
using command_runs::ExpectRan;
using command_runs::Has;
using command_runs::ReadWhole;

const fs::path kHere = fs::path(KX_SOURCE_ROOT) / "tests/modules/hostctl";
constexpr const char* kSettingsKey = "Software\\Korrin\\TestServices";

constexpr const char* kTd312 = "TD.3.12 PORTSCRegisterTest";
constexpr const char* kTd313 = "TD.3.13 U1/U2 Test";
constexpr const char* kTd314 = "TD.3.14 Integrated Hub Test";
constexpr const char* kTd317Ss = "TD.3.17 LaneCountFieldTest (SUPER Speed)";
constexpr const char* kTd317Ssp = "TD.3.17 LaneCountFieldTest (SUPER Speed Plus)";

// The devices a bench's pile may hold.
constexpr const char* kHsDevice = R"("hs": { "speed": "HS", "model": "compliance", "identity": "mutt" })";
constexpr const char* kFsDevice = R"("fs": { "speed": "FS", "model": "compliance" })";
constexpr const char* kSsDevice = R"("ss": { "speed": "SS", "model": "compliance", "identity": "superMutt" })";
constexpr const char* kSsRequestingU1 =
    R"("ss": { "speed": "SS", "model": "compliance", "identity": "superMutt", "knobs": { "requestsU1": true } })";
constexpr const char* kSspDevice = R"("ssp": { "speed": "SSP", "descriptors": {
        "device": "12 01 20 03 00 00 00 09 5C 7A 24 00 00 01 00 00 00 01",
        "configurations": ["09 02 09 00 00 01 00 80 32"],
        "bos": "05 0F 19 00 01  14 10 0A 00 01 00 00 00 00 11 00 00 30 40 0A 00 B0 40 0A 00" } })";
// A high-speed hub; `integrated` is what the operator answers about it.
std::string Hub(bool integrated) {
  return std::string(R"("hub": { "speed": "HS", "model": "hub",
        "hub": { "ports": 4, "deviceRemovable": "0x0000", "integrated": )") +
         (integrated ? "true" : "false") + R"( },
        "descriptors": { "device": "12 01 00 02 09 00 01 40 5C 7A 18 48 00 01 00 00 00 01",
          "configurations": ["09 02 19 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 03 01 00 0C"] } })";
}

// Two exposed SuperSpeed ports (the second reaches Gen 2) and two USB 2 ports.
constexpr const char* kDefaultPorts = R"({ "protocol": "usb3", "maxSpeed": "SS" }, { "protocol": "usb3", "maxSpeed": "SSP" },
        { "protocol": "usb2" }, { "protocol": "usb2" })";
// The same with a hub built into the last USB 2 port.
constexpr const char* kHubPorts = R"({ "protocol": "usb3", "maxSpeed": "SS" }, { "protocol": "usb3", "maxSpeed": "SSP" },
        { "protocol": "usb2" }, { "protocol": "usb2", "nonRemovable": true, "device": "hub" })";

struct Bench {
  std::string xhci;                            // the controller's "xhci" members
  std::vector<std::string> devices;            // the pile (and the hub a port names)
  std::string ports = kDefaultPorts;
  // Where the operator plugs the device at TD 3.12's prompts for any USB
  // device ("<controller>:<port> <device>"); empty: the bench operator's
  // choice (a high-speed one).
  std::string anyDeviceAt = {};
};

fs::path WriteBench(const std::string& name, const Bench& b) {
  std::string devices;
  for (const std::string& d : b.devices) devices += (devices.empty() ? "" : ",\n      ") + d;
  const std::string text = R"({ "controllers": [ { "name": "Simulated xHCI test stack #0",
      "hostId": "KX simulated xHCI controller", "xhci": { )" + b.xhci + R"( },
      "ports": [ )" + b.ports + R"( ] } ],
    "devices": { )" + devices + " } }";
  const fs::path path = kxtest::HarnessFolder() / ("portregister-" + name + ".json");
  std::ofstream(path) << text;
  return path;
}

fs::path Suite(const std::string& name, const std::vector<std::string>& keep) {
  const std::string text = command_runs::KeepOnlyTests(ReadWhole(kHere / "suites/linkpower.kxtests"), keep);
  const fs::path out = kxtest::HarnessFolder() / ("portregister-" + name + ".kxtests");
  std::ofstream(out) << text;
  return out;
}

// The root port of the first controller that holds a device, if any.
std::optional<uint8_t> OccupiedPort(rigsim::Bench& bench) {
  for (uint8_t port = 1; port <= bench.Controller(0).PortCount(); ++port)
    if (bench.Controller(0).PluggedDevice(port)) return port;
  return std::nullopt;
}

struct Outcome {
  kxtest::SuiteRunResult result;
  std::vector<uint32_t> pmscWrites;  // PORTPMSC values written, in order
  std::vector<std::pair<uint8_t, uint32_t>> portscWrites;  // root port and value, in order
};

// The run of `keep`. At TD 3.12's second removal prompt the operator also
// raises an over-current and a link configuration error on the device's
// port, so that the HCRSTs after it have OCC and CEC to clear.
Outcome RunTests(const std::string& name, const Bench& bench, const std::vector<std::string>& keep,
             std::optional<uint32_t> maxUsb32Speed = std::nullopt) {
  kxtest::HarnessFolder();
  if (maxUsb32Speed) {
    EXPECT_TRUE(TS_SetRegistryDword(HKEY_LOCAL_MACHINE, kSettingsKey, "MaxUSB32Speed", *maxUsb32Speed));
  }
  Outcome out;
  kxtest::SuiteRunRequest request;
  request.suite = Suite(name, keep);
  request.bench = WriteBench(name, bench);
  int removals = 0;
  request.responder = [&removals, &bench](const promptkit::PromptRecord& prompt, rigsim::Bench& b) {
    const bool anyDevice =
        prompt.text == u"Please attach a USB device." || prompt.text == u"Please attach a USB device to same port.";
    if (anyDevice && !bench.anyDeviceAt.empty()) {
      return kxtest::PerformFirst(b, "attach " + bench.anyDeviceAt, promptkit::ScriptStep::LetTimeOut());
    }
    const std::optional<uint8_t> port = OccupiedPort(b);
    if (prompt.text == u"Please remove all attached devices." && ++removals == 2 && port) {
      // They come once the test has taken the removal and cleared what it
      // changed: the controller resets that follow meet them.
      const std::string where = "0:" + std::to_string(*port);
      EXPECT_FALSE(kxtest::PerformBenchAction(b, "overcurrent " + where + " after 15"));
      EXPECT_FALSE(kxtest::PerformBenchAction(b, "configerror " + where + " after 15"));
    }
    return kxtest::BenchOperatorAnswer(prompt, b, {});
  };
  request.afterRun = [&out](rigsim::Bench& b) {
    for (const rigsim::PortAction& a : b.PortActions().Entries())
      if (a.kind == rigsim::PortActionKind::RegisterWrite && a.request == 0x4) out.pmscWrites.push_back(a.value);
    for (const rigsim::PortAction& a : b.PortActions().Entries())
      if (a.kind == rigsim::PortActionKind::RegisterWrite && a.request == 0x0)
        out.portscWrites.emplace_back(a.port.rootPort, a.value);
  };
  out.result = kxtest::RunSuiteFile(request);
  if (maxUsb32Speed) TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, kSettingsKey, "MaxUSB32Speed");
  return out;
}

// ---- the verdict table ----

struct VerdictCase {
  const char* name;
  Bench bench;
  std::vector<std::string> tests;
  std::map<std::string, uint32_t> failing = {};  // label -> assertion; the others pass
  std::vector<const char*> lines = {};           // lines the run logs
  std::vector<const char*> absent = {};          // lines it does not
  std::map<std::string, const char*> failingByLine = {};  // label -> the line it fails with (no catalogue row)
  std::map<std::string, size_t> counted = {};              // lines the run logs that many times
};

class PortRegisterVerdictTest : public testing::TestWithParam<VerdictCase> {};

TEST_P(PortRegisterVerdictTest, EachProfileGetsItsVerdicts) {
  const VerdictCase& c = GetParam();
  const Outcome run = RunTests(c.name, c.bench, c.tests);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  for (const std::string& test : c.tests) {
    const auto failing = c.failing.find(test);
    if (const auto byLine = c.failingByLine.find(test); byLine != c.failingByLine.end()) {
      ExpectFailedWith(run.result, test.c_str(), 0);
      EXPECT_TRUE(Has(run.result, byLine->second)) << byLine->second << "\n" << run.result.output;
    } else if (failing == c.failing.end()) {
      for (const kxtest::CallOutcome* call : run.result.FindAll(test.c_str())) {
        EXPECT_EQ(call->verdict, kxtest::Verdict::Passed) << test << " " << call->RowsText() << "\n"
                                                          << run.result.output;
      }
      EXPECT_FALSE(run.result.FindAll(test.c_str()).empty()) << test << " did not run";
    } else {
      const std::vector<const kxtest::CallOutcome*> calls = run.result.FindAll(test.c_str());
      ASSERT_FALSE(calls.empty()) << test << " did not run";
      const kxtest::CallOutcome& last = *calls.back();
      EXPECT_EQ(last.verdict, kxtest::Verdict::Failed) << test << " " << last.RowsText() << "\n"
                                                       << testing::PrintToString(run.result.PromptTexts()) << "\n"
                                                       << run.result.output;
      EXPECT_TRUE(last.Logged(kxtest::kXhciCatalogue, failing->second)) << test << " " << last.RowsText();
      EXPECT_EQ(last.rows.size(), 1u) << test << " " << last.RowsText();
    }
  }
  for (const char* line : c.lines) EXPECT_TRUE(Has(run.result, line)) << line << "\n" << run.result.output;
  for (const char* line : c.absent) EXPECT_FALSE(Has(run.result, line)) << line << "\n" << run.result.output;
  for (const auto& [line, times] : c.counted)
    EXPECT_EQ(command_runs::Count(run.result, line), times) << line << "\n" << run.result.output;
}

std::string Faults(const char* knob) { return std::string(R"("faults": [")") + knob + "\"]"; }
std::string Bits(const char* field, uint32_t bits) {
  return std::string("\"") + field + "\": " + std::to_string(bits);
}
std::string FaultsWithPind(const char* knob) { return Faults(knob) + R"(, "pind": 1)"; }

const std::vector<std::string> kTd312Only = {kTd312};
constexpr const char* kSsAt = "0:1 ss";
const std::vector<std::string> kTd317 = {kTd317Ss, kTd317Ssp};

INSTANTIATE_TEST_SUITE_P(
    Profiles, PortRegisterVerdictTest,
    testing::Values(
        // TD 3.12 with each kind of device, with and without port indicators.
        VerdictCase{"PortscUsb2", {"", {kHsDevice}}, kTd312Only},
        VerdictCase{"PortscSuperSpeed", {"", {kSsDevice}, kDefaultPorts, kSsAt}, kTd312Only},
        VerdictCase{"PortscFullSpeed", {"", {kFsDevice}, kDefaultPorts, "0:3 fs"}, kTd312Only},
        VerdictCase{"PortscUsb2Pind", {R"("pind": 1)", {kHsDevice}}, kTd312Only},
        VerdictCase{"PortscSuperSpeedPind", {R"("pind": 1)", {kSsDevice}, kDefaultPorts, kSsAt}, kTd312Only},
        VerdictCase{"HcrstSlow", {R"("resetUs": 250000)", {kHsDevice}}, kTd312Only, {{kTd312, 479}}},
        VerdictCase{"OcaWritable", {Faults("ocaWritable"), {kHsDevice}}, kTd312Only, {{kTd312, 570}}},
        VerdictCase{"PortSpeedWritable", {Faults("portSpeedWritable"), {kSsDevice}, kDefaultPorts, kSsAt}, kTd312Only, {{kTd312, 582}}},
        VerdictCase{"PicWritableWithoutPind", {Faults("picWritableWithoutPind"), {kHsDevice}}, kTd312Only,
                    {{kTd312, 584}}},
        VerdictCase{"PicShownUnpowered", {FaultsWithPind("picShownUnpowered"), {kHsDevice}}, kTd312Only,
                    {{kTd312, 585}}},
        VerdictCase{"PicClearedByHotReset", {FaultsWithPind("picClearedByHotReset"), {kSsDevice}, kDefaultPorts, kSsAt}, kTd312Only,
                    {{kTd312, 586}}},
        VerdictCase{"PicClearedByWarmReset", {FaultsWithPind("picClearedByWarmReset"), {kSsDevice}, kDefaultPorts, kSsAt}, kTd312Only,
                    {{kTd312, 587}}},
        VerdictCase{"WceClearedByWarmReset", {Faults("wceClearedByWarmReset"), {kSsDevice}, kDefaultPorts, kSsAt}, kTd312Only,
                    {{kTd312, 617}}},
        VerdictCase{"CcsClearedByHotReset", {Faults("ccsClearedByHotReset"), {kHsDevice}}, kTd312Only,
                    {{kTd312, 595}}},
        VerdictCase{"WrcSetByHcrst", {Faults("wrcSetByHcrst"), {kSsDevice}, kDefaultPorts, kSsAt}, kTd312Only, {{kTd312, 604}}},
        VerdictCase{"ResumeTakenOutsideU3", {Faults("resumeTakenOutsideU3"), {kHsDevice}}, kTd312Only,
                    {{kTd312, 574}}},
        VerdictCase{"RxDetectTakenOutsideDisabled",
                    {Faults("rxDetectTakenOutsideDisabled"), {kSsDevice}, kDefaultPorts, kSsAt}, kTd312Only,
                    {{kTd312, 573}}},
        // A faulty HCRST leaving one PORTSC bit set; a hot or warm reset clearing one.
        VerdictCase{"HcrstSetsPed", {Bits("hcrstSetPortscBits", 0x2), {kHsDevice}}, kTd312Only, {{kTd312, 569}}},
        VerdictCase{"HcrstSetsPec", {Bits("hcrstSetPortscBits", 0x40000), {kHsDevice}}, kTd312Only, {{kTd312, 599}}},
        VerdictCase{"HcrstSetsCsc", {Bits("hcrstSetPortscBits", 0x20000), {kHsDevice}}, kTd312Only, {{kTd312, 597}}},
        VerdictCase{"HcrstSetsWce", {Bits("hcrstSetPortscBits", 0x2000000), {kHsDevice}}, kTd312Only, {{kTd312, 618}}},
        VerdictCase{"HcrstSetsWde", {Bits("hcrstSetPortscBits", 0x4000000), {kHsDevice}}, kTd312Only, {{kTd312, 623}}},
        VerdictCase{"HcrstSetsWoe", {Bits("hcrstSetPortscBits", 0x8000000), {kHsDevice}}, kTd312Only, {{kTd312, 626}}},
        VerdictCase{"HcrstSetsPrc", {Bits("hcrstSetPortscBits", 0x200000), {kHsDevice}}, kTd312Only, {{kTd312, 607}}},
        VerdictCase{"HcrstSetsPlc", {Bits("hcrstSetPortscBits", 0x400000), {kHsDevice}}, kTd312Only, {{kTd312, 612}}},
        VerdictCase{"HcrstSetsPortSpeed", {Bits("hcrstSetPortscBits", 0x1000), {kHsDevice}}, kTd312Only,
                    {{kTd312, 638}}},
        VerdictCase{"HcrstSetsPic", {Bits("hcrstSetPortscBits", 0x8000) + R"(, "pind": 1)", {kHsDevice}}, kTd312Only,
                    {{kTd312, 588}}},
        VerdictCase{"HotResetClearsWce", {Bits("hotResetClearedPortscBits", 0x2000000), {kHsDevice}}, kTd312Only,
                    {{kTd312, 616}}},
        VerdictCase{"HotResetClearsWde", {Bits("hotResetClearedPortscBits", 0x4000000), {kHsDevice}}, kTd312Only,
                    {{kTd312, 621}}},
        VerdictCase{"HotResetClearsWoe", {Bits("hotResetClearedPortscBits", 0x8000000), {kHsDevice}}, kTd312Only,
                    {{kTd312, 624}}},
        VerdictCase{"WarmResetClearsWde",
                    {Bits("warmResetClearedPortscBits", 0x4000000), {kSsDevice}, kDefaultPorts, kSsAt}, kTd312Only,
                    {{kTd312, 622}}},
        VerdictCase{"WarmResetClearsWoe",
                    {Bits("warmResetClearedPortscBits", 0x8000000), {kSsDevice}, kDefaultPorts, kSsAt}, kTd312Only,
                    {{kTd312, 625}}},
        VerdictCase{"WarmResetHidesCcs", {Bits("warmResetClearedPortscBits", 0x1), {kSsDevice}, kDefaultPorts, kSsAt},
                    kTd312Only, {{kTd312, 596}}},
        VerdictCase{"LinkSlowAfterHcrst", {R"("hcrstPollingShownMs": 2000)", {kHsDevice}}, kTd312Only, {}, {}, {},
                    {{kTd312, "The port link state must be zero"}}},
        // Only the PIC check's hot reset of a SuperSpeed port writes PR there.
        VerdictCase{"Usb3HotResetNeverEnds",
                    {FaultsWithPind("usb3HotResetNeverCompletes"), {kSsDevice}, kDefaultPorts, kSsAt}, kTd312Only, {},
                    {}, {}, {{kTd312, "Port Reset timeout.\n"}}},
        VerdictCase{"OccKeptByHcrst", {Faults("occKeptByHcrst"), {kHsDevice}}, kTd312Only, {{kTd312, 605}}},
        VerdictCase{"CecKeptByHcrst", {Faults("cecKeptByHcrst"), {kSsDevice}, kDefaultPorts, kSsAt}, kTd312Only, {{kTd312, 613}}},
        // TD 3.13 walks both SuperSpeed ports; the answers come from the trace.
        VerdictCase{"U1Answers", {"", {kSsRequestingU1}}, {kTd313}},
        VerdictCase{"U1AcceptedAtTimeout1", {Faults("lgoAcceptedWhileTimerRuns"), {kSsRequestingU1}}, {kTd313},
                    {{kTd313, 394}}},
        VerdictCase{"DeviceNeverRequestsU1", {"", {kSsDevice}}, {kTd313}, {{kTd313, 394}}},
        // The port rejects the device's LGO_U1 at U1 Timeout 1 (right) and at
        // 0xFF too, where it must accept it with an LAU.
        VerdictCase{"U1RejectedAtTimeoutFF", {Faults("lgoRejectedAtTimeoutFF"), {kSsRequestingU1}}, {kTd313},
                    {{kTd313, 393}}},
        // TD 3.14: no hub, an embedded and an integrated one.
        VerdictCase{"NoHub", {"", {kHsDevice}}, {kTd314},
                    {},
                    {"Testing 2.0 root port 3.  IHI = 0\n", "Testing 2.0 root port 4.  IHI = 0\n"},
                    {"Hub is connected to this port.", "Testing 2.0 root port 1."}},
        VerdictCase{"EmbeddedHub", {"", {Hub(false)}, kHubPorts}, {kTd314},
                    {},
                    {"Testing 2.0 root port 4.  IHI = 0\n\tHub is connected to this port.\n",
                     "User specified that 2.0 hub on root port #4 is Embedded.\n"}},
        VerdictCase{"IntegratedHub", {"", {Hub(true)}, kHubPorts}, {kTd314},
                    {},
                    {"Testing 2.0 root port 3.  IHI = 0\n", "Testing 2.0 root port 4.  IHI = 1\n",
                     "User specified that 2.0 hub on root port #4 is Integrated.\n"},
                    {"Testing 2.0 root port 3.  IHI = 0\n\tHub", "on root port #3"}},
        VerdictCase{"IntegratedHubWithoutIhi", {Faults("integratedHubWithoutIhi"), {Hub(true)}, kHubPorts},
                    {kTd314}, {{kTd314, 418}}},
        // IHI on every USB 2 port: the first port, without a hub, fails and ends the walk.
        VerdictCase{"IhiWithoutHub", {R"("usb2Ihi": 1)", {kHsDevice}}, {kTd314}, {{kTd314, 419}},
                    {"Testing 2.0 root port 3.  IHI = 1\n"}, {"Testing 2.0 root port 4."}},
        VerdictCase{"EmbeddedHubWithIhi", {R"("usb2Ihi": 1)", {Hub(false)}, kHubPorts}, {kTd314},
                    {{kTd314, 419}}},
        // TD 3.17 at SuperSpeed and SuperSpeed Plus.
        VerdictCase{"LaneCounts", {"", {kSsDevice, kSspDevice}}, kTd317},
        VerdictCase{"RxLaneCountWritable", {Faults("rxLaneCountWritable"), {kSsDevice, kSspDevice}}, kTd317,
                    {{kTd317Ss, 666}, {kTd317Ssp, 666}}},
        VerdictCase{"TxLaneCountWritable", {Faults("txLaneCountWritable"), {kSsDevice, kSspDevice}}, kTd317,
                    {{kTd317Ss, 667}, {kTd317Ssp, 667}}},
        VerdictCase{"LaneCountsOnVersion110", {R"("hciVersion": "0x0110")", {kSsDevice, kSspDevice}}, kTd317, {}, {},
                    {"Skipping test because xHC version <= 1.0\n"}},
        VerdictCase{"LaneCountsWithoutUsb3Ports",
                    {"", {kSsDevice}, R"({ "protocol": "usb2" }, { "protocol": "usb2" })"}, kTd317, {},
                    {"This host controller doesn't have any exposed gen1 ports.  Skipping test.\n",
                     "This host controller doesn't have any exposed gen2 ports.  Skipping test.\n"}},
        VerdictCase{"LaneCountsWithoutGen2Ports",
                    {"", {kSsDevice}, R"({ "protocol": "usb3", "maxSpeed": "SS" }, { "protocol": "usb2" })"}, kTd317, {},
                    {},
                    {"doesn't have any exposed gen1 ports"}, {},
                    // The SuperSpeed call runs: only the SuperSpeed Plus call skips.
                    {{"This host controller doesn't have any exposed gen2 ports.  Skipping test.\n", 1}}},
        VerdictCase{"LaneCountsOnVersion100", {R"("hciVersion": "0x0100")", {kSsDevice, kSspDevice}}, kTd317, {},
                    {"Skipping test because xHC version <= 1.0\n"}}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// TD 3.13 answered No at its first question writes U1 Timeout 1 and never
// 0xFF; a passing port is left at 0xFF, the rest of PORTPMSC kept.
TEST(U1U2RunTest, FirstNoNeverWritesTheSecondTimeout) {
  const Outcome failing = RunTests("u1-first-no", {Faults("lgoAcceptedWhileTimerRuns"), {kSsRequestingU1}}, {kTd313});
  ASSERT_NO_FATAL_FAILURE(ExpectRan(failing.result));
  EXPECT_EQ(failing.pmscWrites, (std::vector<uint32_t>{0x01})) << failing.result.output;
  const Outcome passing = RunTests("u1-both-yes", {"", {kSsRequestingU1}}, {kTd313});
  ASSERT_NO_FATAL_FAILURE(ExpectRan(passing.result));
  EXPECT_EQ(passing.pmscWrites, (std::vector<uint32_t>{0x01, 0xFF, 0x01, 0xFF})) << passing.result.output;
  // The operator is asked to start the trace before each setting.
  const std::vector<std::string> prompts = passing.result.PromptTexts();
  EXPECT_EQ(std::count(prompts.begin(), prompts.end(), "Begin trace and then press OK."), 4)
      << testing::PrintToString(prompts);
}

// TD 3.12 by the device's speed: a USB 2.0 device's port is reset before the
// HCRST and written PLS 15; a SuperSpeed device's is not reset there and is
// written PLS 5 instead.
struct SpeedStepsCase {
  const char* name;
  Bench bench;
  uint8_t port;
  bool usb2;
};

class PortscSpeedStepsTest : public testing::TestWithParam<SpeedStepsCase> {};

TEST_P(PortscSpeedStepsTest, TheDevicesSpeedChoosesTheSteps) {
  const SpeedStepsCase& c = GetParam();
  const Outcome run = RunTests(c.name, c.bench, kTd312Only);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  ExpectEndedWith(run.result, kTd312, kxtest::Verdict::Passed);
  std::vector<uint32_t> writes;
  for (const auto& [port, value] : run.portscWrites)
    if (port == c.port) writes.push_back(value);
  const auto has = [&writes](uint32_t value) { return std::find(writes.begin(), writes.end(), value) != writes.end(); };
  EXPECT_EQ(has(0x103E0), c.usb2);
  EXPECT_EQ(has(0x102A0), !c.usb2);
  // Steps 1 and 5 write PP alone, the HCRST between them; the last two such
  // writes before the PLS write are theirs.
  const auto plsWrite = std::find(writes.begin(), writes.end(), c.usb2 ? 0x103E0u : 0x102A0u);
  ASSERT_NE(plsWrite, writes.end());
  std::vector<size_t> powerOnly;
  for (size_t i = 0; i < static_cast<size_t>(plsWrite - writes.begin()); ++i)
    if (writes[i] == 0x200u) powerOnly.push_back(i);
  ASSERT_GE(powerOnly.size(), 2u);
  const auto stepOne = writes.begin() + static_cast<std::ptrdiff_t>(powerOnly[powerOnly.size() - 2]);
  const auto stepFive = writes.begin() + static_cast<std::ptrdiff_t>(powerOnly.back());
  const bool resetBefore =
      std::any_of(stepOne + 1, stepFive, [](uint32_t value) { return (value & ((1u << 4) | (1u << 31))) != 0; });
  EXPECT_EQ(resetBefore, c.usb2);
}

INSTANTIATE_TEST_SUITE_P(Devices, PortscSpeedStepsTest,
                         testing::Values(SpeedStepsCase{"StepsUsb2", {"", {kHsDevice}}, 3, true},
                                         SpeedStepsCase{"StepsSuperSpeed", {"", {kSsDevice}, kDefaultPorts, kSsAt}, 1,
                                                        false}),
                         [](const testing::TestParamInfo<SpeedStepsCase>& info) { return std::string(info.param.name); });

// TD 3.17's SuperSpeed Plus call skips where the setting leaves no Gen 2
// (with the warning a set value brings), and runs where it allows one.
struct MaxSpeedCase {
  const char* name;
  std::optional<uint32_t> maxUsb32Speed;
  kxtest::Verdict verdict;
  bool skipped;
};

class LaneCountMaxSpeedTest : public testing::TestWithParam<MaxSpeedCase> {};

TEST_P(LaneCountMaxSpeedTest, SkipsBelowGen2) {
  const MaxSpeedCase& c = GetParam();
  const Outcome run = RunTests(c.name, {"", {kSsDevice, kSspDevice}}, {kTd317Ssp}, c.maxUsb32Speed);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  ExpectEndedWith(run.result, kTd317Ssp, c.verdict);
  EXPECT_EQ(Has(run.result, "Skipping this test iteration because this speed not available on xHC implementation."),
            c.skipped)
      << run.result.output;
  const std::vector<std::string> prompts = run.result.PromptTexts();
  const bool asked = std::find(prompts.begin(), prompts.end(), "Please attach a SUPER Speed Plus device.") != prompts.end();
  EXPECT_EQ(asked, !c.skipped) << run.result.output;
}

INSTANTIATE_TEST_SUITE_P(Settings, LaneCountMaxSpeedTest,
                         testing::Values(MaxSpeedCase{"Gen1x2", 1u, kxtest::Verdict::Warning, true},
                                         MaxSpeedCase{"Gen2x1", 2u, kxtest::Verdict::Warning, false},
                                         MaxSpeedCase{"Unset", std::nullopt, kxtest::Verdict::Passed, false}),
                         [](const testing::TestParamInfo<MaxSpeedCase>& info) { return std::string(info.param.name); });

// ---- the rules ----

struct LaneCase {
  uint32_t portli;
  uint32_t nextRx;
  uint32_t nextTx;
};

class LaneCountRuleTest : public testing::TestWithParam<LaneCase> {};

TEST_P(LaneCountRuleTest, OneMoreWrapsAndKeepsTheRest) {
  const LaneCase& c = GetParam();
  EXPECT_EQ(hostctl::WithNextRxLaneCount(c.portli), c.nextRx);
  EXPECT_EQ(hostctl::WithNextTxLaneCount(c.portli), c.nextTx);
}

INSTANTIATE_TEST_SUITE_P(Values, LaneCountRuleTest,
                         testing::Values(LaneCase{0x00000000u, 0x00010000u, 0x00100000u},
                                         LaneCase{0x00110000u, 0x00120000u, 0x00210000u},
                                         // 15 is written as 0; the other bits stay.
                                         LaneCase{0xA0FF1234u, 0xA0F01234u, 0xA00F1234u}));

TEST(LaneCountRuleTest, CountsReadTheirOwnBits) {
  EXPECT_EQ(hostctl::RxLaneCount(0xFF3AFFFFu), 0xAu);
  EXPECT_EQ(hostctl::TxLaneCount(0xFF3AFFFFu), 0x3u);
}

struct IhiCase {
  bool ihi, hub, integrated;
  uint32_t verdict;
};

class IntegratedHubRuleTest : public testing::TestWithParam<IhiCase> {};

TEST_P(IntegratedHubRuleTest, IhiMatchesTheOperatorsAnswer) {
  const IhiCase& c = GetParam();
  EXPECT_EQ(hostctl::IntegratedHubVerdict(c.ihi, c.hub, c.integrated), c.verdict);
}

INSTANTIATE_TEST_SUITE_P(Cases, IntegratedHubRuleTest,
                         testing::Values(IhiCase{true, true, true, 0}, IhiCase{false, true, true, 418},
                                         IhiCase{true, true, false, 419}, IhiCase{false, true, false, 0},
                                         IhiCase{true, false, false, 419}, IhiCase{false, false, false, 0},
                                         // An answer without a hub counts for nothing.
                                         IhiCase{true, false, true, 419}, IhiCase{false, false, true, 0}));

TEST(U1TimeoutRuleTest, OnlyBitsZeroToSevenChange) {
  EXPECT_EQ(hostctl::WithU1Timeout(0x0001A5C3u, 1), 0x0001A501u);
  EXPECT_EQ(hostctl::WithU1Timeout(0xFFFFFF00u, 0xFF), 0xFFFFFFFFu);
}

}  // namespace port_register_runs
