// TD 10.23 to TD 10.28 and the U3 utility run end to end on the hub benches
// in virtual time: the good hubs (per-port and global over-current
// protection, a Gen 2 hub on a Gen 1 and on a Gen 2 root port) pass every
// test; each faulty hub fails its owning test with the row that names the
// fault while the others keep their verdicts; after TD 10.23 every port of
// both halves of the hub is powered again, also after the operator aborts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <kxtest/dirs.h>
#include <kxtest/suite_harness.h>
#include <rigsim/bench.h>
#include <rigsim/hub_model.h>
#include <rigsim/port_action_log.h>

namespace {

using kxtest::Verdict;

const char* const kTd1023 = "TD 10.23 Over-Current Test on single host";
const char* const kTd1023Two = "TD 10.23 Over-Current Test on two hosts";
const char* const kTd1024 = "TD 10.24 Inaccessible Port Consistency Check Test";
const char* const kTd1026 = "TD 10.26 Enhanced SS Hub Gen2 Hub Upstream Port Operating at Gen1 Test";
const char* const kTd1027 = "TD 10.27 Enhanced SS Hub Gen2 Downstream Facing Ports Test";
const char* const kTd1028 = "TD 10.28 Enhanced SS Hub ExtendedPort Status Bits Test";
const char* const kU3 = "Test U3 on downstream ports";

std::filesystem::path SuiteSource(const char* name) {
  const char* root = std::getenv("KX_TEST_SOURCE_DIR");
  return std::filesystem::path(root != nullptr ? root : ".") / "tests/modules/sshubtests/suites" / name;
}

kxtest::SuiteRunRequest PortConditions(const std::string& hub, const std::string& place) {
  kxtest::SuiteRunRequest request;
  request.suite = SuiteSource("PortConditionTests.kxtests");
  request.bench = kxtest::BinDir() / "benches" / "ss-hubs.json";
  request.runType = RUN_TYPE_DEBUG;
  // A device on port 2 for the U3 utility, which runs first; the hub is
  // plugged in again last, as the device under test.
  request.benchActions = {"detach 0:5", "attach " + place + " " + hub, "attach " + place + "/2 ds-ss-2",
                          "detach " + place, "attach " + place + " " + hub};
  return request;
}

// The ports of the hub at `place` and of its USB 2 half that are not
// powered after the run (the hub not found: a port 0 stands for it).
struct PowerLeft {
  std::vector<uint32_t> ss;
  std::vector<uint32_t> usb2;
};

rigsim::HubModel* HubAtPlace(rigsim::Bench& bench, const std::string& place) {
  const auto parsed = rigsim::ParseBenchAction("detach " + place);
  const auto* action = std::get_if<rigsim::BenchAction>(&parsed);
  if (action == nullptr || action->controller >= bench.ControllerCount()) return nullptr;
  std::shared_ptr<rigsim::DeviceModel> device = bench.Controller(action->controller).PluggedDevice(action->port);
  return dynamic_cast<rigsim::HubModel*>(device.get());
}

void WatchPower(kxtest::SuiteRunRequest& request, const std::string& place, PowerLeft& left) {
  request.afterRun = [place, &left](rigsim::Bench& bench) {
    rigsim::HubModel* hub = HubAtPlace(bench, place);
    if (hub == nullptr) {
      left.ss.push_back(0);
      return;
    }
    for (uint8_t port = 1; port <= hub->Spec().ports; ++port)
      if ((hub->PortStatus(port) & 0x200) == 0) left.ss.push_back(port);
    auto* usb2 = dynamic_cast<rigsim::HubModel*>(bench.CompanionOf(*hub).get());
    if (usb2 == nullptr) {
      left.usb2.push_back(0);
      return;
    }
    for (uint8_t port = 1; port <= usb2->Spec().ports; ++port)
      if ((usb2->PortStatus(port) & 0x100) == 0) left.usb2.push_back(port);
  };
}

void ExpectRan(const kxtest::SuiteRunResult& run) {
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  EXPECT_TRUE(run.operatorErrors.empty());
  ASSERT_NE(run.Find(kTd1023), nullptr) << run.output;
}

// ---- good hubs ----

struct GoodCase {
  const char* hub;
  const char* place;
  std::vector<std::string> lines;  // lines the run writes
};

class GoodPortConditionTest : public testing::TestWithParam<GoodCase> {};

TEST_P(GoodPortConditionTest, EveryTestPassesAndBothHalvesArePoweredAfter) {
  const GoodCase& c = GetParam();
  kxtest::SuiteRunRequest request = PortConditions(c.hub, c.place);
  PowerLeft left;
  WatchPower(request, c.place, left);
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << run.output;
  for (const char* label : {kTd1023, kTd1024, kTd1026, kTd1027, kTd1028, kU3}) EXPECT_NE(run.Find(label), nullptr) << label;
  for (const std::string& line : c.lines) EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
  EXPECT_EQ(left.ss, std::vector<uint32_t>{});
  EXPECT_EQ(left.usb2, std::vector<uint32_t>{});
}

INSTANTIATE_TEST_SUITE_P(
    Hubs, GoodPortConditionTest,
    testing::Values(
        GoodCase{"ss-hub", "0:5",
                 {"Hub Under Test has PER PORT Over-Current Protection.", "Clearing C_PORT_OVER_CURRENT bit on port 1.",
                  "Clearing C_PORT_OVER_CURRENT bit for all high speed ports.", "Restoring power on all high speed ports.",
                  "Port 1: User and Hub Descriptor claim port is accessible.",
                  "Hub Under Test does does not support operation at Gen2 speed.  Exiting.",
                  "Hub Under Test does not support extended port status bits. Exiting.", "Putting port 2 into U3.\n"}},
        GoodCase{"ss-hub-global", "0:5",
                 {"Hub Under Test has PER HUB (GLOBAL) Over-Current Protection.", "Hub over-current bit is SET.",
                  "Clearing hub over-current change bit."}},
        GoodCase{"ss-hub-no-oc-bus", "0:5", {"Hub Under Test does not support Over-Current Protection."}},
        // A Gen 2 hub on the Gen 2 port: TD 10.26 is skipped, TD 10.27 and TD 10.28 run.
        GoodCase{"ssp-hub", "0:8",
                 {"Device Under Test currently running at above Gen 1 speed.  This test requires that Device Under "
                  "Test run at Gen 1 speed.  Exiting.",
                  "  Rx Link speed: 10 Gb/s", "  Tx Link speed: 5 Gb/s",
                  "GetPortStatus returned a STALL on port 1 (as expected).", "GetPortStatus on port 1 returned 8 bytes."}},
        // The same hub on a Gen 1 port: TD 10.26 runs, TD 10.27 is skipped.
        GoodCase{"ssp-hub", "0:5",
                 {"Rx Connection is operating at Enhanced SuperSpeed Gen 1 (as expected).",
                  "Tx Lane Count field value: 0 (1 lane).",
                  "Hub Under Test not operating at Gen2 speed.  This test must be run with the Hub Under Test attached "
                  "to a port operating at Gen2 speed."}}),
    [](const testing::TestParamInfo<GoodCase>& info) {
      std::string name = std::string(info.param.hub) + (info.param.place[2] == '8' ? "_Gen2Port" : "_Gen1Port");
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// ---- faulty hubs ----

struct FaultCase {
  const char* hub;
  const char* place;
  const char* owner;
  std::vector<uint32_t> rows;
  Verdict verdict = Verdict::Failed;
  const char* line = nullptr;
};

class FaultyPortConditionTest : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultyPortConditionTest, OnlyTheOwningTestFails) {
  const FaultCase& c = GetParam();
  kxtest::SuiteRunRequest request = PortConditions(c.hub, c.place);
  PowerLeft left;
  WatchPower(request, c.place, left);
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  bool ownerSeen = false;
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    if (call.label == c.owner) {
      ownerSeen = true;
      EXPECT_EQ(call.verdict, c.verdict) << c.hub << ": " << call.label << " [" << call.RowsText() << "]";
      for (uint32_t row : c.rows)
        EXPECT_TRUE(call.Logged(kxtest::kUsb3Catalogue, row)) << c.hub << ": " << row << " [" << call.RowsText() << "]";
    } else {
      EXPECT_EQ(call.verdict, Verdict::Passed) << c.hub << ": " << call.label << " [" << call.RowsText() << "]";
    }
  }
  EXPECT_TRUE(ownerSeen) << c.owner;
  if (c.line != nullptr) { EXPECT_NE(run.output.find(c.line), std::string::npos) << c.line << "\n" << run.output; }
  EXPECT_EQ(left.ss, std::vector<uint32_t>{}) << c.hub;
}

INSTANTIATE_TEST_SUITE_P(
    Hubs, FaultyPortConditionTest,
    testing::Values(
        FaultCase{"ss-hub-no-oc-self", "0:5", kTd1023, {760}},
        FaultCase{"ss-hub-oc-no-port-change", "0:5", kTd1023, {735, 737, 963}},
        FaultCase{"ss-hub-oc-keeps-power", "0:5", kTd1023, {736}},
        FaultCase{"ss-hub-global-no-hub-change", "0:5", kTd1023, {920}},
        FaultCase{"ss-hub-global-port-bits", "0:5", kTd1023, {759}},
        FaultCase{"ss-hub-oc-stuck", "0:5", kTd1023, {935, 936}},
        FaultCase{"ss-hub-removable-port-1", "0:5", kTd1024, {872, 873}},
        FaultCase{"ssp-hub-ignores-upstream", "0:5", kTd1026, {391, 386},
                  Verdict::Failed, "Unexpected link speed: 10 Gb/s (expected 5 Gb/s)."},
        FaultCase{"ssp-hub-two-lanes", "0:5", kTd1026, {386}, Verdict::Failed,
                  "Unexpected Rx Lane Count field value: 1 (2 lanes).  Should be 0 (1 lane)."},
        FaultCase{"ssp-hub-reserved-bits", "0:8", kTd1027, {988}, Verdict::Failed, "Non-zero Reserved field: 1."},
        // IDs its own capability does not carry: the rig cannot tell the speed of
        // the device below either, so the device never enumerates (row 391)
        // and the test ends there.
        FaultCase{"ssp-hub-foreign-ids", "0:8", kTd1027, {391}, Verdict::Aborted,
                  "Downstream Device failed to enumerate as Enhanced SuperSpeed."},
        // A Gen 2 device below a port that trains at Gen 1: the extended
        // status names the hub's Gen 1 attributes, for both directions.
        FaultCase{"ssp-hub-gen1-links", "0:8", kTd1027, {984, 985}, Verdict::Failed,
                  "Unexpected Rx link speed: 5 Gb/s (expected 10 Gb/s)."},
        FaultCase{"ssp-hub-port-status-4", "0:8", kTd1028, {982}, Verdict::Failed,
                  "GetPortStatus() on port 1 returned 4 bytes. Expected STALL."},
        FaultCase{"ss-hub-stays-u0", "0:5", kU3, {}, Verdict::Failed, "    Port 2 Link state is 0.  Should be U3."}),
    [](const testing::TestParamInfo<FaultCase>& info) {
      std::string name = info.param.hub;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// EXT_PORT_STATUS stalled: TD 10.28 fails with its row; TD 10.27, which
// needs the extended status, ends as an abort.
TEST(FaultyPortConditionTest2, AStalledExtendedStatusFailsTd1028AndAbortsTd1027) {
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(PortConditions("ssp-hub-ext-stalls", "0:8"));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  const kxtest::CallOutcome* td1028 = run.Find(kTd1028);
  ASSERT_NE(td1028, nullptr);
  EXPECT_EQ(td1028->verdict, Verdict::Failed) << td1028->RowsText();
  EXPECT_TRUE(td1028->Logged(kxtest::kUsb3Catalogue, 982));
  const kxtest::CallOutcome* td1027 = run.Find(kTd1027);
  ASSERT_NE(td1027, nullptr);
  EXPECT_EQ(td1027->verdict, Verdict::Aborted);
  EXPECT_NE(run.output.find("Extended GetPortStatus() failed on port 1. (Error = 0x"), std::string::npos);
}

// TD 10.23 on two hosts: the USB 2 half on the second controller is
// restored as well, and the test passes.
TEST(OverCurrentSuiteTest, TwoHostsRestoreBothHalves) {
  kxtest::SuiteRunRequest request;
  request.suite = kxtest::BinDir() / "SsHubTestsTwoHosts.kxtests";
  request.bench = kxtest::BinDir() / "benches" / "ss-hubs-dual-host.json";
  request.benchActions = {"detach 0:1", "attach 0:1 ss-hub"};
  request.script = {promptkit::ScriptStep::Choose(0), promptkit::ScriptStep::Choose(1)};
  PowerLeft left;
  WatchPower(request, "0:1", left);
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  const kxtest::CallOutcome* td1023 = run.Find(kTd1023Two);
  ASSERT_NE(td1023, nullptr) << run.output;
  EXPECT_EQ(td1023->verdict, Verdict::Passed) << td1023->RowsText();
  EXPECT_NE(run.output.find("Clearing C_PORT_OVER_CURRENT bit for all high speed ports."), std::string::npos);
  EXPECT_EQ(left.ss, std::vector<uint32_t>{});
  EXPECT_EQ(left.usb2, std::vector<uint32_t>{});
}

// The operator presses "Abort" at the over-current prompt: the test aborts,
// and every port of both halves is powered again.
TEST(OverCurrentSuiteTest, AnAbortAtThePromptStillRestoresThePower) {
  kxtest::SuiteRunRequest request = PortConditions("ss-hub", "0:5");
  request.responder = [&request](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    if (prompt.text.starts_with(u"Generate over-current condition on port ")) return promptkit::ScriptStep::Abort();
    return kxtest::BenchOperatorAnswer(prompt, bench, request.benchActions);
  };
  PowerLeft left;
  WatchPower(request, "0:5", left);
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_EQ(run.Find(kTd1023)->verdict, Verdict::Aborted);
  EXPECT_NE(run.output.find("Over-current condition not generated: aborted by user."), std::string::npos);
  EXPECT_EQ(left.ss, std::vector<uint32_t>{});
  EXPECT_EQ(left.usb2, std::vector<uint32_t>{});
}

// The list of ports to put into U3 has no way to cancel: the operator who
// closes it without choosing ends with an empty selection, and the utility
// suspends no port and goes on to its closing prompt.
TEST(U3DownstreamSuiteTest, AnEmptySelectionSuspendsNoPort) {
  kxtest::SuiteRunRequest request = PortConditions("ss-hub", "0:5");
  request.refusals = {kxtest::PromptRefusal{"Select one or more downstream ports to put into U3", false, 1,
                                            kxtest::Refusal::Cancel}};
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_TRUE(run.refusalsUnused.empty());
  const kxtest::CallOutcome* u3 = run.Find(kU3);
  ASSERT_NE(u3, nullptr);
  EXPECT_EQ(u3->verdict, Verdict::Passed) << kxtest::VerdictName(u3->verdict) << "\n" << run.output;
  EXPECT_EQ(run.output.find("Putting port"), std::string::npos) << run.output;
  EXPECT_TRUE(std::any_of(run.prompts.begin(), run.prompts.end(),
                          [](const promptkit::PromptRecord& p) { return p.text == u"Press OK to end test."; }));
  EXPECT_EQ(run.Find(kTd1023)->verdict, Verdict::Passed);
}

}  // namespace

namespace {

// The operator declares port 2 inaccessible (the suite's mask), with a
// device there: on a hub whose descriptor calls it removable, TD 10.24 warns
// with rows 872 and 873 at warning; on a hub that marks it not removable
// without the compound bit, both sides agree, and the device found draws the
// compound-bit warning line.
struct MaskCase {
  const char* hub;
  Verdict verdict;
  const char* line;
  bool rows;  // 872 and 873 (at warning)
};

class InaccessibleMaskSuiteTest : public testing::TestWithParam<MaskCase> {};

TEST_P(InaccessibleMaskSuiteTest, TheOperatorsMaskMeetsTheDescriptor) {
  const MaskCase& c = GetParam();
  kxtest::SuiteRunRequest request;
  request.suite = SuiteSource("InaccessiblePort2.kxtests");
  request.bench = kxtest::BinDir() / "benches" / "ss-hubs.json";
  // The embedded device on port 2; the hub plugged in again last, as the device under test.
  const std::string hub = std::string("attach 0:5 ") + c.hub;
  request.benchActions = {"detach 0:5", hub, "attach 0:5/2 ds-ss-3", "detach 0:5", hub};
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  const kxtest::CallOutcome* td1024 = run.Find(kTd1024);
  ASSERT_NE(td1024, nullptr) << run.output;
  EXPECT_EQ(td1024->verdict, c.verdict) << c.hub << " [" << td1024->RowsText() << "]";
  EXPECT_NE(run.output.find(c.line), std::string::npos) << c.line << "\n" << run.output;
  EXPECT_EQ(td1024->Logged(kxtest::kUsb3Catalogue, 872), c.rows) << td1024->RowsText();
  EXPECT_EQ(td1024->Logged(kxtest::kUsb3Catalogue, 873), c.rows) << td1024->RowsText();
}

INSTANTIATE_TEST_SUITE_P(
    Hubs, InaccessibleMaskSuiteTest,
    testing::Values(MaskCase{"ss-hub", Verdict::Warning,
                             "Port 2: User claims that port is not accessible, hub descriptor claims that port is "
                             "accessible.",
                             true},
                    MaskCase{"ss-hub-embedded-port-2", Verdict::Warning,
                             "Port 2 is marked as inaccessible and has a device attached.  The Compound Device bit "
                             "(bit 2 of wHubCharacteristics) should be set.",
                             false}),
    [](const testing::TestParamInfo<MaskCase>& info) {
      std::string name = info.param.hub;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

}  // namespace

namespace {

// Both suites on the bench as shipped, the good Gen 1 hub on port 5 where
// the bench plugs it in, the operator told nothing of where the hub is (as
// `scripts/main SsHubTestsCompliance` runs it). TD 10.12 takes the external
// power from this self-powered-only hub, which then leaves the bus; the
// operator must give the power back to that hub, though the bench shows
// nothing plugged in there any more, and TD 10.23, TD 10.24 and the tests
// after them find it again and pass. TD 10.01 has the hub unplugged and
// plugged in again: the operator does so, where it found the hub.
struct ShippedCase {
  const char* suite;
  ERunType runType;
  uint32_t tests;
};

class ShippedBenchSuiteTest : public testing::TestWithParam<ShippedCase> {};

TEST_P(ShippedBenchSuiteTest, TheGoodHubWhereTheBenchPlugsItPassesEveryTest) {
  const char* const kTd1012 = "TD 10.12 Hub Power Operating Mode Test";
  kxtest::SuiteRunRequest request;
  request.suite = kxtest::BinDir() / GetParam().suite;
  request.bench = kxtest::BinDir() / "benches" / "ss-hubs.json";
  request.runType = GetParam().runType;
  std::vector<std::string> marks;
  request.afterRun = [&marks](rigsim::Bench& bench) {
    for (const rigsim::PortAction& entry : bench.PortActions().Entries())
      if (entry.kind == rigsim::PortActionKind::Mark) marks.push_back(entry.note);
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  EXPECT_TRUE(run.operatorErrors.empty());
  for (const char* label : {kTd1012, kTd1023, kTd1024}) {
    const kxtest::CallOutcome* call = run.Find(label);
    ASSERT_NE(call, nullptr) << label << "\n" << run.output;
    EXPECT_EQ(call->verdict, Verdict::Passed) << label << " [" << call->RowsText() << "]";
  }
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << run.output;
  EXPECT_EQ(run.testsRun, GetParam().tests);
  EXPECT_NE(run.output.find("Hub parent port reported Hub Under Test disconnected (as expected)."), std::string::npos);
  EXPECT_NE(run.output.find("Hub Under Test has PER PORT Over-Current Protection."), std::string::npos);
  EXPECT_NE(run.output.find("Port 1: User and Hub Descriptor claim port is accessible."), std::string::npos);
  for (const char* mark : {"operator: external power off at 0:5", "operator: hub under test pulled from 0:5 ss-hub"})
    EXPECT_NE(std::find(marks.begin(), marks.end(), mark), marks.end()) << mark;
}

INSTANTIATE_TEST_SUITE_P(Suites, ShippedBenchSuiteTest,
                         testing::Values(ShippedCase{"SsHubTestsCompliance.kxtests", RUN_TYPE_COMPLIANCE, 27},
                                         ShippedCase{"SsHubTestsDebug.kxtests", RUN_TYPE_DEBUG, 28}),
                         [](const testing::TestParamInfo<ShippedCase>& info) {
                           return std::string(info.param.runType == RUN_TYPE_DEBUG ? "Debug" : "Compliance");
                         });

}  // namespace
