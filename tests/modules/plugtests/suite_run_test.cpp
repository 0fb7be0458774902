// The power delivery suites run end to end as Workbench runs them: suite
// file, engine, suite start with the operator's device choice, the hub's
// ports, the power connection, the vendor info files, TD 9.1 to TD 9.3 and
// the clean-up; headless on the PD bench in virtual time, with the device
// under test on USB 3 port 2. The operator answers what a person at that
// bench answers: the power connection, whether the device is embedded, its
// VIF files, the reuse question, the battery count and the power-source
// questions. On the good device and hub every test keeps its verdict; on each
// faulty profile (or wrong VIF) exactly the owning tests fail with the PD
// rows that name the fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <kxtest/bench_operator.h>
#include <kxtest/dirs.h>
#include <kxtest/suite_harness.h>

namespace {

using kxtest::Verdict;
using promptkit::FilePickStep;
using promptkit::ScriptStep;

const char* const kTd91 = "TD 9.1 PD Configuration Descriptor Test";
const char* const kTd92 = "TD 9.2 PD Capability Descriptor Test";
const char* const kTd93 = "TD 9.3 PD Battery Info Capability Descriptor Test";
const char* const kTd94 = "TD 9.4 PD Consumer Port Capability Descriptor Test";
const char* const kTd95 = "TD 9.5 PD Provider Port Capability Descriptor Test";
const char* const kTd96 = "TD 9.6 PD Battery Status Test";
const char* const kTd97On = "TD 9.7 PD Remote Wake Test - Enabled";
const char* const kTd97Off = "TD 9.7 Remote Wake Test - Disabled";
const char* const kTd98 = "TD 9.8 PD CHARGING_POLICY Test";
const char* const kTd99 = "TD 9.9 PD Hub Bridge Test on single host";

std::string Vif(const char* name) { return (kxtest::SourceDir() / "tests/fixtures/vif/pd" / name).string(); }

// What the person at the bench answers.
struct Bench {
  int32_t powerConnection = 2;  // "Power Delivery"
  bool embedded = false;
  bool reuse = false;
  std::map<std::string, bool> yesNo;  // the power-source questions of TD 9.2
  std::optional<std::u16string> batteries;
};

bool Contains(const std::u16string& text, const char16_t* part) { return text.find(part) != std::u16string::npos; }

kxtest::SuiteRunResult RunSuite(const std::string& profile, std::vector<std::string> files, const Bench& answers,
                           const char* suite = "PlugTestsCompliance.kxtests", ERunType runType = RUN_TYPE_COMPLIANCE,
                           const std::string& port = "0:2", const char* bench = "pd.json") {
  kxtest::SuiteRunRequest request;
  request.suite = kxtest::BinDir() / suite;
  request.bench = kxtest::SourceDir() / "data/benches" / bench;
  request.benchActions = {"attach " + port + " " + profile};
  request.runType = runType;
  for (std::string& file : files) request.filePicks.push_back(FilePickStep::Pick({file}));
  const std::vector<std::string> actions = request.benchActions;
  request.responder = [answers, actions](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) -> ScriptStep {
    const std::u16string& text = prompt.text;
    if (Contains(text, u"Select power connection for DUT") || Contains(prompt.caption, u"Select power connection"))
      return ScriptStep::Choose(answers.powerConnection);
    if (Contains(text, u"Is Device Under Test an Embedded Device?"))
      return answers.embedded ? ScriptStep::Yes() : ScriptStep::No();
    if (Contains(text, u"Select 'Yes' to use the VIF you selected"))
      return answers.reuse ? ScriptStep::Yes() : ScriptStep::No();
    if (Contains(text, u"Select user inaccessible host ports")) return ScriptStep::Select({});
    // On two hosts: the SuperSpeed-only controller first, then its USB 2 partner.
    if (Contains(text, u"Select host controller that 2.0 ports paired")) return ScriptStep::Choose(1);
    // The device under test is the one the bench plugged in, not the hub's
    // high-speed half or the bridge below it: the SuperSpeed entry when there
    // is one, else the first that is no bridge.
    if (Contains(text, u"Please select USB Device")) {
      for (size_t i = 0; i < prompt.items.size(); ++i)
        if (prompt.items[i].rfind(u"SS", 0) == 0) return ScriptStep::Choose(static_cast<int32_t>(i));
      for (size_t i = 0; i < prompt.items.size(); ++i)
        if (prompt.items[i].find(u"(Bridge)") == std::u16string::npos) return ScriptStep::Choose(static_cast<int32_t>(i));
      return ScriptStep::Choose(0);
    }
    if (Contains(text, u"How many batteries")) return answers.batteries ? ScriptStep::Type(*answers.batteries) : ScriptStep::Ok();
    for (const auto& [question, yes] : answers.yesNo) {
      if (Contains(text, std::u16string(question.begin(), question.end()).c_str()))
        return yes ? ScriptStep::Yes() : ScriptStep::No();
    }
    return kxtest::BenchOperatorAnswer(prompt, bench, actions, [](std::string) {});
  };
  return kxtest::RunSuiteFile(request);
}

void ExpectRan(const kxtest::SuiteRunResult& run) {
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  ASSERT_NE(run.Find(kTd91), nullptr) << run.output;
  ASSERT_NE(run.Find(kTd93), nullptr) << run.output;
}

std::string Describe(const kxtest::SuiteRunResult& run) {
  std::string text;
  for (const kxtest::CallOutcome& call : run.calls)
    text += call.label + ": " + kxtest::VerdictName(call.verdict) + " [" + call.RowsText() + "]\n";
  return text;
}

// ---- good devices ----

struct GoodCase {
  const char* name;
  const char* profile;
  std::vector<std::string> files;
  Bench answers;
  std::map<std::string, Verdict> verdicts;  // of the three tests
  std::vector<std::string> lines;           // the output holds these
};

class PdGoodSuiteTest : public testing::TestWithParam<GoodCase> {};

TEST_P(PdGoodSuiteTest, TheSetUpAndEveryTestPass) {
  const GoodCase& c = GetParam();
  const kxtest::SuiteRunResult run = RunSuite(c.profile, c.files, c.answers);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  for (const kxtest::CallOutcome& call : run.calls) {
    if (call.passFailTest) {
      const auto expected = c.verdicts.find(call.label);
      ASSERT_NE(expected, c.verdicts.end()) << call.label;
      EXPECT_EQ(call.verdict, expected->second) << call.label << "\n" << Describe(run) << run.output;
      EXPECT_TRUE(call.rows.empty()) << call.label << " [" << call.RowsText() << "]";
    } else {
      EXPECT_EQ(call.verdict, Verdict::Passed) << call.label << "\n" << Describe(run) << run.output;
    }
  }
  for (const std::string& line : c.lines) EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
  // The clean-up freed both models.
  EXPECT_NE(run.output.find("Cleaning up VIF for Upstream Facing Port"), std::string::npos);
  EXPECT_NE(run.output.find("Cleaning up VIF for Downstream Facing Ports."), std::string::npos);
}

// A PD device is told that PD descriptors are not certified: TD 9.2 keeps
// that warning.
const std::map<std::string, Verdict> kPdVerdicts = {
    {kTd91, Verdict::Passed}, {kTd92, Verdict::Warning}, {kTd93, Verdict::Passed},
    {kTd94, Verdict::Passed}, {kTd95, Verdict::Passed}, {kTd96, Verdict::Passed},
    {kTd97On, Verdict::Passed}, {kTd97Off, Verdict::Passed}, {kTd98, Verdict::Passed}, {kTd99, Verdict::Passed}};

// A hub is told that PD descriptors are not recommended for hubs: TD 9.9
// keeps that warning.
std::map<std::string, Verdict> HubVerdicts() {
  std::map<std::string, Verdict> verdicts = kPdVerdicts;
  verdicts[kTd99] = Verdict::Warning;
  return verdicts;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, PdGoodSuiteTest,
    testing::Values(
        GoodCase{"PdDevice",
                 "pd-device",
                 {Vif("pd-device-ufp.xml")},
                 {},
                 kPdVerdicts,
                 {"User selected  power state: \"Power Delivery\".", "DUT is connected via USB Power Delivery.\n",
                  "Configuration descriptor bmAttributes reports Device is SELF-POWERED.", "DUT has 1 battery.",
                  "Number of Batteries (Battery Capability Descriptor count): 1", "\tbBatteryId = 01h\n",
                  "Per the VIF, the minimum voltage given in any PDO = 5000 mV.",
                  "Per the VIF, the maximum voltage given in any PDO = 20000 mV.",
                  "PDO 1 matches the Vendor Information File.", "PDO 2 matches the Vendor Information File.",
                  "Getting Battery Status: battery unattached.", "Battery Status field bBatteryWakeCapStat = 0x1",
                  "Received a remote wake up event\n",
                  "Did not receive a wakeup event on the test device with remote wakeup disabled (correct behavior)\n",
                  "Battery Status field bBatteryWakeCapStat = 0x4",
                  "Sending SetPDFeature(CHARGING_POLICY: No Device Charging) (wIndex = 3)."}},
        // The hub's VIF says PD 2.0: the operator gives the battery count.
        GoodCase{"PdHub",
                 "pd-hub",
                 {Vif("pd-hub-ufp.xml"), Vif("pd-hub-dfp.xml")},
                 {},
                 HubVerdicts(),
                 {"Hub Under Test has 4 exposed ports", "Total Port Components in Downstream Facing Port VIFs: 4.",
                  "DUT has 0 batteries.", "Device Under Test is not a PD Provider.",
                  "Found USB-C Bridge device attached to hub.\n", "Upstream Facing Port of Device Under Test is USB Type-C.",
                  "DUT is operating on PD power.",
                  "It is recommended that USB hubs do not have PD capability descriptors at this time.",
                  "Per the VIF, the maximum voltage given in any PDO = 5000 mV."}},
        // Embedded: no VIF file at all; TD 9.2 reads the set and asks the
        // power-source questions instead.
        GoodCase{"EmbeddedPdDevice",
                 "pd-device",
                 {},
                 {2, true, false, {{"Does this device use AC Power?", false}, {"Does this device use Battery Power?", true}}},
                 {{kTd91, Verdict::Passed}, {kTd92, Verdict::Passed}, {kTd93, Verdict::Passed},
                  {kTd94, Verdict::Passed}, {kTd95, Verdict::Passed}, {kTd96, Verdict::Passed},
                  {kTd97On, Verdict::Passed}, {kTd97Off, Verdict::Passed}, {kTd98, Verdict::Passed},
                  {kTd99, Verdict::Passed}},
                 {"User reported AC Power = false\n", "User reported Battery Power = true\n",
                  "Number of Batteries (Battery Capability Descriptor count): 1"}},
        GoodCase{"NoPd",
                 "plain-device",
                 {Vif("plain-device-ufp.xml")},
                 {},
                 {{kTd91, Verdict::Passed}, {kTd92, Verdict::Passed}, {kTd93, Verdict::Passed},
                  {kTd94, Verdict::Passed}, {kTd95, Verdict::Passed}, {kTd96, Verdict::Passed},
                  {kTd97On, Verdict::Passed}, {kTd97Off, Verdict::Passed}, {kTd98, Verdict::Passed},
                  {kTd99, Verdict::Passed}},
                 {"Device Under Test does not support PD.",
                  "Device Under Test does not have a PD Capability Descriptor."}}),
    [](const testing::TestParamInfo<GoodCase>& info) { return info.param.name; });

TEST(PdHubSuiteTest, YesToTheReuseQuestionComparesTheUfpFileWithTheExposedPorts) {
  Bench answers;
  answers.reuse = true;
  const kxtest::SuiteRunResult run = RunSuite("pd-hub", {Vif("pd-hub-ufp.xml")}, answers);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_NE(run.output.find("Port number mismatch: there must be a distinct Port Component for each accessible "
                            "Downstream Facing Port"),
            std::string::npos);
  for (const char* test : {kTd91, kTd93}) EXPECT_EQ(run.Find(test)->verdict, Verdict::Passed) << test;
}

TEST(PdDebugSuiteTest, RunsThroughOnTheGoodDevice) {
  const kxtest::SuiteRunResult run =
      RunSuite("pd-device", {Vif("pd-device-ufp.xml")}, {}, "PlugTestsDebug.kxtests", RUN_TYPE_DEBUG);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_EQ(run.Find(kTd91)->verdict, Verdict::Passed) << Describe(run);
  EXPECT_EQ(run.Find(kTd93)->verdict, Verdict::Passed) << Describe(run);
}

// On a USB 2 port the PD device runs at high speed: the remote wake test
// reports its detachable battery with the line of the unfinished USB 2
// procedure, and nothing else changes.
TEST(PdHighSpeedSuiteTest, TheRemoteWakeTestNamesTheUnfinishedUsb2Procedure) {
  const kxtest::SuiteRunResult run = RunSuite("pd-device", {Vif("pd-device-ufp.xml")}, {}, "PlugTestsCompliance.kxtests",
                                              RUN_TYPE_COMPLIANCE, "0:1");
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    const bool wakeTest = call.label == kTd97On || call.label == kTd97Off;
    EXPECT_EQ(call.verdict, wakeTest ? Verdict::Failed : kPdVerdicts.at(call.label))
        << call.label << "\n" << Describe(run) << run.output;
    EXPECT_TRUE(call.rows.empty()) << call.label << " [" << call.RowsText() << "]";
  }
  size_t lines = 0;
  for (size_t at = run.output.find("Internal error - USB 2.0 remote wake not finished"); at != std::string::npos;
       at = run.output.find("Internal error - USB 2.0 remote wake not finished", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u);
}

// ---- the hub's Type-C bridge ----

TEST(PdTwoHostsSuiteTest, TheBridgeIsFoundBelowTheHighSpeedHalfOnTheOtherController) {
  const kxtest::SuiteRunResult run =
      RunSuite("pd-hub", {Vif("pd-hub-ufp.xml"), Vif("pd-hub-dfp.xml")}, {}, "PlugTestsTwoHosts.kxtests",
               RUN_TYPE_COMPLIANCE, "0:1", "pd-dual-host.json");
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  const kxtest::CallOutcome* td99 = run.Find("TD 9.9 PD Hub Bridge Test on two hosts");
  ASSERT_NE(td99, nullptr) << Describe(run) << run.output;
  // Only the hub's PD capability costs it a warning.
  EXPECT_EQ(td99->verdict, Verdict::Warning) << Describe(run) << run.output;
  EXPECT_TRUE(td99->rows.empty()) << td99->RowsText();
  EXPECT_NE(run.output.find("Found USB-C Bridge device attached to hub.\n"), std::string::npos) << run.output;
  for (const kxtest::CallOutcome& call : run.calls)
    if (!call.passFailTest) { EXPECT_EQ(call.verdict, Verdict::Passed) << call.label << "\n" << run.output; }
}

// A high-speed hub alone on a USB 2 port: the bridge is looked for below the
// hub itself, with no SuperSpeed half to match it with.
TEST(PdHighSpeedHubSuiteTest, TheBridgeIsFoundBelowTheHubItself) {
  const kxtest::SuiteRunResult run = RunSuite("pd-hub-hs", {Vif("pd-hub-ufp.xml"), Vif("pd-hub-dfp.xml")}, {},
                                              "PlugTestsCompliance.kxtests", RUN_TYPE_COMPLIANCE, "0:1");
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  const kxtest::CallOutcome* td99 = run.Find(kTd99);
  ASSERT_NE(td99, nullptr) << Describe(run) << run.output;
  EXPECT_NE(td99->verdict, Verdict::Aborted) << Describe(run) << run.output;
  EXPECT_NE(td99->verdict, Verdict::Failed) << Describe(run) << run.output;
  EXPECT_NE(run.output.find("Found USB-C Bridge device attached to hub.\n"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Couldn't retrieve matching HS"), std::string::npos) << run.output;
}

struct BridgeCase {
  const char* name;
  const char* hub;
  const char* dfpVif;
  Verdict td99;
  const char* line;  // the output holds it
};

class PdHubBridgeSuiteTest : public testing::TestWithParam<BridgeCase> {};

TEST_P(PdHubBridgeSuiteTest, OnlyTheBridgeTestJudgesTheBridge) {
  const BridgeCase& c = GetParam();
  const kxtest::SuiteRunResult run = RunSuite(c.hub, {Vif("pd-hub-ufp.xml"), Vif(c.dfpVif)}, {});
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  const std::map<std::string, Verdict> verdicts = HubVerdicts();
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    EXPECT_EQ(call.verdict, call.label == kTd99 ? c.td99 : verdicts.at(call.label)) << call.label << "\n" << Describe(run);
    EXPECT_TRUE(call.rows.empty()) << call.label << " [" << call.RowsText() << "]";
  }
  EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Hubs, PdHubBridgeSuiteTest,
    testing::Values(
        BridgeCase{"BridgeWithoutTypeCPorts", "pd-hub", "pd-hub-dfp-type-a.xml", Verdict::Failed,
                   "A USB Type-C Bridge device is attached to this hub, but this hub does not have any USB Type-C ports."},
        // The hub's PD capability already costs it a warning: the line tells them apart.
        BridgeCase{"TypeCPortsWithoutBridge", "pd-hub-no-bridge", "pd-hub-dfp.xml", Verdict::Warning,
                   "No USB Type-C Bridge device attached to this hub: all hubs with Type-C Downstream Facing Ports "
                   "should have a USB Type-C Bridge."}),
    [](const testing::TestParamInfo<BridgeCase>& info) { return info.param.name; });

// ---- faults ----

struct FaultCase {
  const char* name;
  const char* profile;
  const char* vif;
  uint8_t powerConnection;  // the list index the operator picks
  std::map<std::string, std::vector<uint32_t>> owners;  // the failing tests and their PD rows
  // Owners whose broken rule also stops them: aborted, not failed.
  std::set<std::string> aborted = {};
  // Rows of other catalogues the owners log ("<catalogue> <tag>"), in order.
  std::vector<std::string> otherRows = {};
};

class PdFaultSuiteTest : public testing::TestWithParam<FaultCase> {};

TEST_P(PdFaultSuiteTest, OnlyTheOwningTestsFailWithTheirRows) {
  const FaultCase& c = GetParam();
  Bench answers;
  answers.powerConnection = c.powerConnection;
  const kxtest::SuiteRunResult run = RunSuite(c.profile, {Vif(c.vif)}, answers);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  std::vector<std::string> failed;
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    const std::string context = std::string(c.name) + ": " + call.label + " " + kxtest::VerdictName(call.verdict) +
                                " [" + call.RowsText() + "]";
    const auto owner = c.owners.find(call.label);
    if (owner == c.owners.end()) {
      EXPECT_NE(call.verdict, Verdict::Failed) << context;
      EXPECT_NE(call.verdict, Verdict::Aborted) << context;
      continue;
    }
    failed.push_back(call.label);
    EXPECT_EQ(call.verdict, c.aborted.count(call.label) ? Verdict::Aborted : Verdict::Failed)
        << context << "\n" << run.output;
    std::vector<uint32_t> rows;
    std::vector<std::string> others;
    for (const kxtest::AssertionRow& row : call.rows) {
      if (row.catalogue == kxtest::kPdCatalogue)
        rows.push_back(row.tag);
      else
        others.push_back(row.catalogue + " " + std::to_string(row.tag));
    }
    EXPECT_EQ(rows, owner->second) << context;
    EXPECT_EQ(others, c.otherRows) << context;
  }
  // The device stays attached through every fault: no test goes looking for it.
  EXPECT_EQ(run.output.find("attempt to recover it"), std::string::npos) << c.name << "\n" << run.output;
  std::vector<std::string> owners;
  for (const auto& [label, rows] : c.owners) owners.push_back(label);
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, owners) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, PdFaultSuiteTest,
    testing::Values(
        FaultCase{"BusPowered", "pd-device-bus-powered", "pd-device-ufp.xml", 2, {{kTd91, {0, 3}}}},
        FaultCase{"CapReserved", "pd-device-cap-reserved", "pd-device-ufp.xml", 2, {{kTd92, {13}}}},
        FaultCase{"AttributeBit7", "pd-device-attr-bit7", "pd-device-ufp.xml", 2, {{kTd92, {14}}}},
        FaultCase{"AttributeBit15", "pd-device-attr-bit15", "pd-device-ufp.xml", 2, {{kTd92, {22}}}},
        // The device says PD 3.0, its file PD 2.0: both version checks differ.
        FaultCase{"PdVersionAgainstVif", "pd-device", "pd-device-rev20-ufp.xml", 2, {{kTd92, {28, 28}}}},
        // The battery tests count the batteries too: the mismatch stops them.
        FaultCase{"TwoBatteriesOneInfo", "pd-device-two-batteries-one-info", "pd-device-two-batteries-ufp.xml", 2,
                  {{kTd93, {34}}, {kTd96, {34}}, {kTd97On, {34}}, {kTd97Off, {34}}},
                  {kTd96, kTd97On, kTd97Off}},
        FaultCase{"SameBatteryId", "pd-device-same-battery-id", "pd-device-two-batteries-ufp.xml", 2, {{kTd93, {38}}}},
        FaultCase{"NoSerialString", "pd-device-no-serial", "pd-device-ufp.xml", 2, {{kTd93, {36}}}},
        FaultCase{"BatteryReserved", "pd-device-battery-reserved", "pd-device-ufp.xml", 2, {{kTd93, {39}}}},
        FaultCase{"TwoConsumerPorts", "pd-device-two-consumer-ports", "pd-device-ufp.xml", 2, {{kTd94, {47}}}},
        FaultCase{"ConsumerReserved", "pd-device-consumer-reserved", "pd-device-ufp.xml", 2, {{kTd94, {55}}}},
        // The descriptor's range misses the VIF's 5 V sink PDO: a fail line, no row.
        FaultCase{"ConsumerRange", "pd-device-consumer-range", "pd-device-ufp.xml", 2, {{kTd94, {}}}},
        FaultCase{"ProviderTooShort", "pd-device-provider-short", "pd-device-three-src-ufp.xml", 2, {{kTd95, {70, 71}}}},
        // A port descriptor counted in the BOS set but cut short at its end
        // cannot be read whole: a fail line, no row.
        FaultCase{"ProviderCutShort", "pd-device-provider-cut", "pd-device-ufp.xml", 2, {{kTd95, {}}}},
        FaultCase{"ConsumerCutShort", "pd-device-consumer-cut", "pd-device-ufp.xml", 2, {{kTd94, {}}}},
        // VIF numbers that are no number, or do not fit their 32 bits, stop the
        // checks that add or scale them with a line naming the field, at abort.
        // The battery tests take the count too.
        FaultCase{"BatteryCountNotANumber", "pd-device", "pd-device-many-batteries-ufp.xml", 2,
                  {{kTd92, {}}, {kTd96, {}}, {kTd97On, {}}, {kTd97Off, {}}},
                  {kTd92, kTd96, kTd97On, kTd97Off}},
        FaultCase{"BatteryCountPast32Bits", "pd-device", "pd-device-batteries-past-32-bits-ufp.xml", 2,
                  {{kTd92, {}}, {kTd96, {}}, {kTd97On, {}}, {kTd97Off, {}}},
                  {kTd92, kTd96, kTd97On, kTd97Off}},
        FaultCase{"SinkVoltagePast32BitMillivolts", "pd-device", "pd-device-wrapping-voltage-ufp.xml", 2, {{kTd94, {}}}},
        FaultCase{"PdoCountAgainstVif", "pd-device-provider-three-pdos", "pd-device-ufp.xml", 2, {{kTd95, {69}}}},
        FaultCase{"PdoReservedBit", "pd-device-pdo-reserved", "pd-device-ufp.xml", 2, {{kTd95, {75}}}},
        FaultCase{"PdoVoltageOffByOne", "pd-device-pdo-voltage", "pd-device-ufp.xml", 2, {{kTd95, {75}}}},
        FaultCase{"AbsentWhileAttached", "pd-device-absent-battery", "pd-device-ufp.xml", 2, {{kTd96, {85}}}},
        FaultCase{"BatteryAttribute4", "pd-device-battery-attribute-4", "pd-device-ufp.xml", 2, {{kTd96, {86}}}},
        // Attached and removed, the wake events read as enabled before any was.
        FaultCase{"WakeStatus09", "pd-device-wake-status-09", "pd-device-ufp.xml", 2, {{kTd96, {92, 94, 92}}}},
        FaultCase{"WakeMaskNotMirrored", "pd-device-wake-not-mirrored", "pd-device-ufp.xml", 2,
                  {{kTd97On, {90, 90, 90}}, {kTd97Off, {90, 90, 90}}}},
        FaultCase{"WakeMaskStalled", "pd-device-wake-mask-stalled", "pd-device-ufp.xml", 2,
                  {{kTd97On, {79}}, {kTd97Off, {79}}}},
        // Only the run that expects a wake misses it; the wake procedure names
        // the missed Function Wake in its own rows.
        FaultCase{"NoWakeOnInsertion", "pd-device-no-insertion-wake", "pd-device-ufp.xml", 2, {{kTd97On, {90}}}, {},
                  {"USB 3 37", "USB 3 111", "USB 3 145"}},
        FaultCase{"Policy2Stalled", "pd-device-policy-2-stalled", "pd-device-ufp.xml", 2, {{kTd98, {79}}}},
        FaultCase{"ShortBatteryStatus", "pd-device-short-status", "pd-device-ufp.xml", 2,
                  {{kTd96, {80, 81, 82, 83}}, {kTd97On, {80, 81, 82, 83}}, {kTd97Off, {80, 81, 82, 83}}},
                  {kTd96, kTd97On, kTd97Off}},
        // A Type-B port product may have no PD capability: the presence
        // check's fail line stops every descriptor test.
        FaultCase{"TypeBVifWithPdCapability", "pd-device", "type-b-port-ufp.xml", 2, {{kTd91, {}}, {kTd92, {}}, {kTd93, {}}, {kTd94, {}}, {kTd95, {}}, {kTd96, {}},
                   {kTd97On, {}}, {kTd97Off, {}}, {kTd98, {}}}}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// An embedded hub is judged by the operator's answers: one that does not
// draw on VBUS fails TD 9.2's rule for it, and only that.
TEST(PdHubSuiteTest, AnEmbeddedHubWithoutVbusFailsTheVbusRule) {
  Bench answers;
  answers.embedded = true;
  answers.yesNo = {{"Does this device use AC Power?", true}, {"Does this device use Battery Power?", false}};
  const kxtest::SuiteRunResult run = RunSuite("pd-hub", {Vif("pd-hub-dfp.xml")}, answers);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_EQ(run.Find(kTd91)->verdict, Verdict::Passed);
  EXPECT_EQ(run.Find(kTd93)->verdict, Verdict::Passed);
  const kxtest::CallOutcome* td92 = run.Find(kTd92);
  EXPECT_EQ(td92->verdict, Verdict::Failed);
  EXPECT_EQ(td92->RowsText(), "PD 26 (fail)");
  EXPECT_NE(run.output.find("Total Port Components in Downstream Facing Port VIFs: 4."), std::string::npos);
}

// With no power connection chosen the set-up aborts and no test runs.
TEST(PdPowerStateSuiteTest, NoConnectionChosenStopsTheSuite) {
  Bench answers;
  answers.powerConnection = -1;
  const kxtest::SuiteRunResult run = RunSuite("pd-device", {Vif("pd-device-ufp.xml")}, answers);
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  EXPECT_EQ(run.Find(kTd91), nullptr);
  ASSERT_NE(run.Find("PDCommon_GetCurrentPowerState"), nullptr);
  EXPECT_EQ(run.Find("PDCommon_GetCurrentPowerState")->verdict, Verdict::Aborted);
  EXPECT_NE(run.output.find("No power state selected."), std::string::npos);
}

// TD 9.1's power connections over the bus-powered configuration.
struct PowerCase {
  const char* name;
  int32_t connection;  // the list index (-1: the list is cancelled)
  Verdict verdict;
  std::vector<uint32_t> rows;
  const char* line;
};

class PdPowerStateSuiteTest : public testing::TestWithParam<PowerCase> {};

TEST_P(PdPowerStateSuiteTest, TheConfigurationIsJudgedUnderTheChosenConnection) {
  Bench answers;
  answers.powerConnection = GetParam().connection;
  const kxtest::SuiteRunResult run = RunSuite("pd-device-bus-powered", {Vif("pd-device-ufp.xml")}, answers);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  const kxtest::CallOutcome* td91 = run.Find(kTd91);
  EXPECT_EQ(td91->verdict, GetParam().verdict) << Describe(run);
  std::vector<uint32_t> rows;
  for (const kxtest::AssertionRow& row : td91->rows) rows.push_back(row.tag);
  EXPECT_EQ(rows, GetParam().rows);
  EXPECT_NE(run.output.find(GetParam().line), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Connections, PdPowerStateSuiteTest,
    testing::Values(PowerCase{"Standard", 0, Verdict::Passed, {},
                              "Device Under Test is not currently operating via PD Power or Type-C power.  Skipping test."},
                    PowerCase{"TypeC", 1, Verdict::Failed, {}, "See USB 3.2 specification for details.\n"},
                    PowerCase{"PowerDelivery", 2, Verdict::Failed, {0, 3}, "MaxPower = 50."}),
    [](const testing::TestParamInfo<PowerCase>& info) { return info.param.name; });

}  // namespace
