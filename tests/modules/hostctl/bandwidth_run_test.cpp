// The bandwidth command tests end to end on the simulated bench, through the
// suite harness and the bench operator: TD 4.11's two port walks and TD 4.14
// on the good controller (with a hub to plug in, and with a hub built in
// behind a root port without connector), one knob per verdict-changing
// check failing exactly the test that makes it with its assertion or line,
// and the controllers that do not support Get Port Bandwidth or do not
// report the secondary domain.
#include <gtest/gtest.h>

#include "command_runs.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

// Named: the harness tests of the module share one unity source.
namespace bandwidth_runs {

namespace fs = std::filesystem;
using command_runs::Count;
using command_runs::ExpectRan;
using command_runs::Has;
using command_runs::ReadWhole;

const fs::path kBandwidthHere = fs::path(KX_SOURCE_ROOT) / "tests/modules/hostctl";

constexpr const char* kTd411Hs = "TD.4.11 Get Port Bandwidth Command Test (HIGH Speed)";
constexpr const char* kTd411Ss = "TD.4.11 Get Port Bandwidth Command Test (SUPER Speed)";
constexpr const char* kTd414 = "TD.4.14 Secondary Bandwidth Domain Test";
constexpr const char* kBandwidthTests[] = {kTd411Hs, kTd411Ss, kTd414};

// The hubs built in behind root ports 9 and 10, which have no connector.
constexpr const char* kBuiltInHubPorts[] = {R"(,
        { "protocol": "usb2", "nonRemovable": true, "device": "hs-hub" })",
                                            R"(,
        { "protocol": "usb2", "nonRemovable": true, "device": "hs-hub2" })"};

// A SuperSpeed hub built in behind root port 9, a USB 3 port without connector.
constexpr const char* kBuiltInSuperSpeedHub = R"(,
        { "protocol": "usb3", "maxSpeed": "SS", "nonRemovable": true, "device": "ss-hub" })";
constexpr const char* kSuperSpeedHub = R"(
    "ss-hub": {
      "speed": "SS", "model": "hub", "hub": { "ports": 4 },
      "descriptors": {
        "device": "12 01 20 03 09 00 03 09 5C 7A 31 48 00 01 00 00 00 01",
        "configurations": ["09 02 1F 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 13 02 00 08  06 30 00 00 02 00"],
        "bos": "05 0F 2A 00 03  07 10 02 02 00 00 00  0A 10 03 00 0E 00 01 0A FF 07  14 10 04 00 4B 58 48 55 42 2D 53 49 4D 2D 30 30 30 30 30 31"
      }
    },)";

struct BandwidthBench {
  std::string xhci;       // the controller's "xhci" members
  int builtInHubs = 0;
  bool usb2Ports = true;  // without: root ports 1-4 are USB 3 ones too
  bool builtInSuperSpeedHub = false;
};

BandwidthBench Faults(const char* knob, int builtInHubs = 0) {
  return {std::string(R"("faults": [")") + knob + "\"]", builtInHubs};
}

fs::path WriteBench(const std::string& name, const BandwidthBench& o) {
  std::string text = ReadWhole(kBandwidthHere / "bench/bandwidth.json");
  text = std::regex_replace(text, std::regex(R"("xhci": \{ \})"), "\"xhci\": { " + o.xhci + " }");
  const std::string last = R"({ "protocol": "usb3", "maxSpeed": "SSP" })";
  for (int hub = o.builtInHubs - 1; hub >= 0; --hub) text.insert(text.find(last) + last.size(), kBuiltInHubPorts[hub]);
  if (o.builtInSuperSpeedHub) {
    text.insert(text.find(last) + last.size(), kBuiltInSuperSpeedHub);
    const std::string devices = "\"devices\": {";
    text.insert(text.find(devices) + devices.size(), kSuperSpeedHub);
  }
  if (!o.usb2Ports)
    text = std::regex_replace(text, std::regex(R"(\{ "protocol": "usb2" \})"), R"({ "protocol": "usb3", "maxSpeed": "SS" })");
  const fs::path path = kxtest::HarnessFolder() / ("bandwidth-" + name + ".json");
  std::ofstream(path) << text;
  return path;
}

struct BandwidthRun {
  kxtest::SuiteRunResult result;
  std::vector<std::string> nextPorts;  // where the operator put the device at each "next port" prompt
  size_t dmaFaults = 0;
};

// The group suite; without TD 4.14 when `walksOnly`.
fs::path BandwidthSuite(bool walksOnly) {
  const fs::path suite = kBandwidthHere / "suites/bandwidth.kxtests";
  if (!walksOnly) return suite;
  std::string text = ReadWhole(suite);
  const size_t from = text.find("    <Function name=\"TD_4_14_SecondaryBandwidthDomainTest\"");
  const std::string end = "</Function>\n";
  text.erase(from, text.find(end, from) + end.size() - from);
  const fs::path out = kxtest::HarnessFolder() / "bandwidth-walks.kxtests";
  std::ofstream(out) << text;
  return out;
}

BandwidthRun RunBandwidth(const fs::path& bench, bool walksOnly = false) {
  kxtest::SuiteRunRequest request;
  request.suite = BandwidthSuite(walksOnly);
  request.bench = bench;
  request.responder = [](const promptkit::PromptRecord& prompt, rigsim::Bench& b) {
    return kxtest::BenchOperatorAnswer(prompt, b, {});
  };
  BandwidthRun run;
  request.afterRun = [&run](rigsim::Bench& b) {
    run.dmaFaults = b.Controller(0).DmaFaults().size();
    for (const rigsim::PortAction& a : b.PortActions().Entries())
      if (a.kind == rigsim::PortActionKind::Mark && a.note.starts_with("operator: next port "))
        run.nextPorts.push_back(a.note.substr(std::string_view("operator: next port ").size()));
  };
  run.result = kxtest::RunSuiteFile(request);
  return run;
}

// ---- the verdict table ----

// A test that fails: by its assertions, or (none) by its line.
struct Failing {
  const char* test;
  std::vector<uint32_t> assertions;
  const char* line = nullptr;
};

struct VerdictCase {
  const char* name;
  BandwidthBench bench;
  std::vector<Failing> failing;
  const char* line = nullptr;  // a line the run logs
  bool walksEndAtOnce = false;  // each walk ends at its first call, before asking for a device
};

// The exposed ports each walk takes, in order: USB 2 ports 1-4 for high
// speed, USB 3 ports 5-8 for SuperSpeed.
const std::vector<std::string> kHighSpeedPorts{"0:1", "0:2", "0:3", "0:4"};
const std::vector<std::string> kSuperSpeedPorts{"0:5", "0:6", "0:7", "0:8"};

class BandwidthVerdictTest : public testing::TestWithParam<VerdictCase> {};

// Each walk's calls all pass and visit every exposed port of their kind
// (the flags fall to 0 after the last), or the first fails and ends the
// walk, the operator having put the device into the walk's next port all
// the same; TD 4.14 passes or fails with its assertions or line.
TEST_P(BandwidthVerdictTest, EachProfileGetsItsVerdicts) {
  const VerdictCase& c = GetParam();
  const BandwidthRun run = RunBandwidth(WriteBench(c.name, c.bench));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  std::vector<std::string> expectedPorts;
  for (const char* test : kBandwidthTests) {
    const std::vector<const kxtest::CallOutcome*> calls = run.result.FindAll(test);
    ASSERT_FALSE(calls.empty()) << test << " did not run\n" << run.result.output;
    const auto fails = std::find_if(c.failing.begin(), c.failing.end(),
                                    [test](const Failing& f) { return std::string(f.test) == test; });
    const bool walk = std::string(test) != kTd414;
    if (walk) {
      const std::vector<std::string>& ports = std::string(test) == kTd411Hs ? kHighSpeedPorts : kSuperSpeedPorts;
      const size_t visited = c.walksEndAtOnce ? 0 : fails != c.failing.end() ? 1 : ports.size();
      EXPECT_EQ(calls.size(), std::max<size_t>(visited, 1)) << test;
      expectedPorts.insert(expectedPorts.end(), ports.begin(), ports.begin() + static_cast<std::ptrdiff_t>(visited));
    }
    const kxtest::CallOutcome& last = *calls.back();
    for (size_t i = 0; i + 1 < calls.size(); ++i)
      EXPECT_EQ(calls[i]->verdict, kxtest::Verdict::Passed) << test << " call " << i << "\n" << run.result.output;
    if (fails == c.failing.end()) {
      EXPECT_EQ(last.verdict, kxtest::Verdict::Passed) << test << " " << last.RowsText() << "\n" << run.result.output;
      EXPECT_TRUE(last.rows.empty()) << test << " " << last.RowsText();
      continue;
    }
    EXPECT_EQ(last.verdict, kxtest::Verdict::Failed) << test << " " << last.RowsText() << "\n" << run.result.output;
    EXPECT_EQ(last.rows.size(), fails->assertions.size()) << test << " " << last.RowsText();
    for (const uint32_t assertion : fails->assertions)
      EXPECT_TRUE(last.Logged(kxtest::kXhciCatalogue, assertion)) << test << " " << last.RowsText();
    if (fails->line != nullptr) { EXPECT_TRUE(Has(run.result, fails->line)) << fails->line << "\n" << run.result.output; }
  }
  EXPECT_EQ(run.nextPorts, expectedPorts);
  if (c.line != nullptr) { EXPECT_TRUE(Has(run.result, c.line)) << c.line << "\n" << run.result.output; }
  EXPECT_EQ(run.dmaFaults, 0u) << "the controller was reached outside driver memory";
}

std::vector<Failing> Walks(std::vector<uint32_t> assertions, const char* line = nullptr) {
  return {{kTd411Hs, assertions, line}, {kTd411Ss, assertions, line}};
}

std::vector<Failing> All(const char* line) {
  std::vector<Failing> failing = Walks({}, line);
  failing.push_back({kTd414, {}, line});
  return failing;
}

constexpr const char* kNotLess = "Reported bandwidth isn't less than value reported before device was configured.";
constexpr const char* kChanged = "Reported bandwidth has changed but shouldn't since the Configure Endpoint Command Failed.";
constexpr const char* kMustSupport =
    "This version of xHC must support GetPortBandwidth but it does not.  Ending test.";

INSTANTIATE_TEST_SUITE_P(
    Profiles, BandwidthVerdictTest,
    testing::Values(
        VerdictCase{"Good", {}, {}, "Found removable hub on slot 1 with 4 ports"},
        VerdictCase{"BuiltInHub", {"", 1}, {}, "Found non-removable hub on slot 1 with 4 ports"},
        VerdictCase{"Usb3ReportsUsb2Speeds", Faults("usb3PortReportsUsb2Bandwidth"), Walks({156})},
        VerdictCase{"Usb2ReportsSuperSpeed", Faults("usb2PortReportsSsBandwidth"), Walks({157})},
        VerdictCase{"Usb2SuperSpeedWhileReserved", Faults("usb2SsWhileReserved"), {{kTd411Hs, {157}}}},
        VerdictCase{"HighSpeedShort", Faults("highSpeedShare70"), Walks({}, "HS Port Bandwidth isn't 80 or 0.")},
        // A controller that keeps back more SuperSpeed bandwidth than xHCI allows.
        VerdictCase{"SuperSpeedShort", {R"("superSpeedIntervalBudget": 50000)"}, Walks({}, "SS Port Bandwidth isn't 90.")},
        VerdictCase{"DisableSlotKeepsBandwidth", Faults("disableSlotKeepsBandwidth"), Walks({68})},
        VerdictCase{"NothingReserved", Faults("bandwidthNotLowered"), {{kTd414, {}, kNotLess}}},
        VerdictCase{"NothingReservedBuiltInHub", Faults("bandwidthNotLowered", 1),
                    {{kTd411Hs, {}, "HS Port Bandwidth isn't less than 80."},
                     {kTd411Ss, {}, "HS Port Bandwidth isn't less than 80."},
                     {kTd414, {}, kNotLess}}},
        // The idle check of the hub's ports fails (port 1's lines come first),
        // not the one after the refused configuration.
        VerdictCase{"HubEndpointOnTranslator", Faults("ttHubEndpointReserved"),
                    {{kTd414, {},
                      "HubSlotID = 1\nPort 00010001 is protocol 2.\n"
                      "    Available Secondary Bandwidth: LS[89] FS[89]\nLS Port Bandwidth isn't 90."}}},
        // A refused configuration that takes the translator's low speed: the
        // full-speed reference holds, the idle rule fails.
        VerdictCase{"RefusedConfigureReservesLowSpeed", Faults("refusedConfigureTakesLowSpeed"),
                    {{kTd414, {},
                      "allocated.\nPort 00010001 is protocol 2.\n"
                      "    Available Secondary Bandwidth: LS[0] FS[90]\nLS Port Bandwidth isn't 90."}}},
        VerdictCase{"TranslatorLowSpeedNotLowered", Faults("ttLowSpeedNotLowered"),
                    {{kTd414, {}, "LS Port Bandwidth isn't less than 90."}}},
        VerdictCase{"NoSecondaryBandwidthError", Faults("noSecondaryBandwidthError"),
                    {{kTd414, {90, 357}, "Configure Endpoint Command did not return Secondardy Bandwidth Error."}}},
        VerdictCase{"RefusedConfigureReserves", Faults("refusedConfigureTakesBandwidth"), {{kTd414, {}, kChanged}}},
        VerdictCase{"TranslatorPerDevice", Faults("ttBudgetPerDevice"),
                    {{kTd414, {}, "Configure Endpoint Command did not return Secondardy Bandwidth Error."}}},
        VerdictCase{"TtHubSlotDropped", Faults("addressDropsTtHubSlot"), {{kTd414, {707}}}},
        VerdictCase{"UnsupportedAt110", {R"("hciVersion": "0x0110", "getPortBandwidth": 0)"},
                    Walks({}, kMustSupport), "This xHC does not support GetPortBandwidth.  Exiting Test.", true},
        VerdictCase{"UnsupportedAt120", {R"("getPortBandwidth": 0)"}, {},
                    "This xHC does not support GetPortBandwidth.  Ending test.", true},
        VerdictCase{"NoSecondaryReporting", {R"("hciVersion": "0x0096", "spc": 0)"}, {},
                    "xHC does not support Secondary Bandwidth Reporting"},
        // Without a slot, or room for its endpoints, TD 4.14 cannot take its hub either.
        VerdictCase{"EnableSlotRefused", Faults("enableSlotRefused"), All("Enable Slot Command failed.")},
        VerdictCase{"DisableSlotRefused", Faults("disableSlotRefused"), Walks({}, "Disable Slot Command failed.")},
        VerdictCase{"IsochBuffersSmall", {R"("isochEndpointBytes": 1000)"}, {{kTd414, {}, "\n failed.\n"}}},
        VerdictCase{"EndpointResources", {R"("endpointResources": 1)"}, All("Configure Endpoint Command failed.")},
        VerdictCase{"NoSecondaryReportingButFullSpeedOnUsb3",
                    {R"("hciVersion": "0x0096", "spc": 0, "faults": ["hubBandwidthPastPorts"])"},
                    {{kTd414, {358}}}}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// ---- edge cases ----

// The hub built in behind a root port without connector: the root set finds
// it (the idle check and the device check of each of the eight calls) and
// raises the high-speed flag; the high-speed port it hangs on may
// then report less than 80 idle, and must report less while configured.
TEST(BandwidthEdgeTest, BuiltInHubIsFoundAndUsed) {
  const BandwidthRun run = RunBandwidth(WriteBench("built-in-lines", {"", 1}));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  EXPECT_EQ(Count(run.result, "Slot 0 has integrated HS hub(s).\n"), 2u * 8u) << run.result.output;
  EXPECT_TRUE(Has(run.result, "Embedded HS device\n"));
  EXPECT_TRUE(Has(run.result, "Port 00000009 is protocol 2.\n    Available Bandwidth: LS[90] FS[90] HS[79] SS[0] SSP[0]"));
  EXPECT_TRUE(Has(run.result, "Testing bandwidth of all ports on High Speed Hub in Root port #9 ."));
  for (const promptkit::PromptRecord& prompt : run.result.prompts)
    EXPECT_NE(prompt.text, u"Connect 1 HS hub") << "the built-in hub is the one used";
}

// Two hubs known: TD 4.14 fails before it reads any bandwidth.
TEST(BandwidthEdgeTest, TwoHubsKnown) {
  const BandwidthRun run = RunBandwidth(WriteBench("two-hubs", {"", 2}));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  const kxtest::CallOutcome* td = run.result.Find(kTd414);
  ASSERT_NE(td, nullptr);
  EXPECT_EQ(td->verdict, kxtest::Verdict::Failed) << run.result.output;
  EXPECT_TRUE(Has(run.result, "More than one removable hub was found.")) << run.result.output;
  EXPECT_FALSE(Has(run.result, "Available Secondary Bandwidth"));
  EXPECT_FALSE(Has(run.result, "Found non-removable hub on slot 2"));
}

// No USB 2 root port: the high-speed walk and TD 4.14 end at once and pass.
TEST(BandwidthEdgeTest, NoUsb2RootPort) {
  BandwidthBench bench;
  bench.usb2Ports = false;
  const BandwidthRun run = RunBandwidth(WriteBench("usb3-only", bench));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  for (const char* test : {kTd411Hs, kTd414}) {
    ASSERT_EQ(run.result.FindAll(test).size(), 1u) << test;
    EXPECT_EQ(run.result.Find(test)->verdict, kxtest::Verdict::Passed) << test << "\n" << run.result.output;
  }
  EXPECT_TRUE(Has(run.result, "No root ports for this device speed.  Exiting test.\n"));
  EXPECT_TRUE(Has(run.result, "No exposed 2.0 ports to test.  Exiting test.\n"));
  EXPECT_EQ(run.result.FindAll(kTd411Ss).size(), 8u) << "every USB 3 port walked";
}

// A SuperSpeed hub built in: its root port may report less SuperSpeed
// bandwidth idle, and must report less while a device holds an endpoint (the
// hub's own interrupt endpoint takes its share) - on every call of both walks.
TEST(BandwidthEdgeTest, BuiltInSuperSpeedHub) {
  for (const bool reserved : {true, false}) {
    SCOPED_TRACE(reserved);
    BandwidthBench bench = reserved ? BandwidthBench{} : Faults("bandwidthNotLowered");
    bench.builtInSuperSpeedHub = true;
    // (TD 4.14 would want full-speed devices below that hub.)
    const BandwidthRun run = RunBandwidth(WriteBench(reserved ? "ss-hub" : "ss-hub-not-lowered", bench), true);
    ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
    EXPECT_TRUE(Has(run.result, "Slot 0 has integrated Enhanced SS hub(s).\n")) << run.result.output;
    EXPECT_TRUE(Has(run.result, "Embedded SS device\n"));
    for (const char* test : {kTd411Hs, kTd411Ss}) {
      const std::vector<const kxtest::CallOutcome*> calls = run.result.FindAll(test);
      ASSERT_FALSE(calls.empty()) << test;
      EXPECT_EQ(calls.size(), reserved ? 4u : 1u) << test;
      EXPECT_EQ(calls.back()->verdict, reserved ? kxtest::Verdict::Passed : kxtest::Verdict::Failed)
          << test << "\n" << run.result.output;
    }
    EXPECT_EQ(Has(run.result, "Embedded SS hub\n"), reserved);
    EXPECT_EQ(Has(run.result, "SS Port Bandwidth isn't less than 90."), !reserved);
  }
}

}  // namespace bandwidth_runs
