// The hub suites run end to end as Workbench runs them: suite file, engine,
// suite start with the operator's hub choice, the port count and the
// embedded ports read into the suite's variables, every scenario through the
// wrapper with the bench operator populating the hub, suite close; headless
// on the hub bench in virtual time. On the good hub (on a root port and
// behind another hub) every scenario passes; on each faulty hub exactly the
// rows its fault breaks fail, with the USB 2 row that names it (or the line
// that tells the failure), and the others keep passing.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kxtest/dirs.h>
#include <kxtest/suite_harness.h>
#include <rigsim/bench.h>
#include <rigsim/port_action_log.h>

namespace {

using kxtest::Verdict;

const char* const kResetSuspended = "Port Reset Suspended Port";
const char* const kResume = "Port Resume";
const char* const kPowerOffSuspended = "Port Power Off Suspend Port";
const char* const kDisable = "Port Disable The Enabled Port";
const char* const kPowerCycles = "Port Power On & Off";
const char* const kResetConnected = "Port Reset Device Connected";
const char* const kSuspend = "Port Suspend";
const char* const kRemoteWakeup = "Port Remote Wakeup";
const char* const kDetachSuspended = "Port Detach Device Suspended";
const char* const kDetachEnabled = "Port Detach Device Enabled";
const char* const kHotPlug = "Port Hot Plug";
const char* const kGlobalDisconnect = "Global Suspend and Disconnect Device";
const char* const kIgnoreConnect = "Global Suspend and Ignore Connect";
const char* const kIgnoreDisconnect = "Global Suspend and Ignore Disconnect";
const char* const kGlobalWake = "Global Suspend and Remote Wakeup";
const char* const kGlobalConnect = "Global Suspend and Connect Device";
const char* const kUnacknowledged = "Global Suspend and Unacknowledged Connect Remote Wakeup";
const std::vector<std::string> kRows = {kRemoteWakeup,     kResetSuspended,   kDetachSuspended, kResume,
                                        kPowerOffSuspended, kDetachEnabled,   kDisable,         kHotPlug,
                                        kPowerCycles,      kResetConnected,   kSuspend,         kGlobalDisconnect,
                                        kIgnoreConnect,    kIgnoreDisconnect, kGlobalWake,      kGlobalConnect,
                                        kUnacknowledged};

std::filesystem::path SourceFile(const char* relative) { return std::filesystem::path(KX_SOURCE_ROOT) / relative; }

// The hub bench; the hub under test replaced by `hub` on root port 1, or
// (tiered) hung below the upstream hub there.
kxtest::SuiteRunRequest Request(const std::filesystem::path& suite, const std::string& hub = "hs-hub",
                                bool tiered = false, ERunType runType = RUN_TYPE_COMPLIANCE) {
  kxtest::SuiteRunRequest request;
  request.suite = suite;
  request.bench = SourceFile("data/benches/hs-hub.json");
  request.runType = runType;
  if (tiered) {
    request.benchActions = {"detach 0:1", "attach 0:1 upstream-hub", "attach 0:1/1 " + hub};
    // Of the two hubs offered the operator chooses the one below the other
    // (the longer route string).
    request.responder = [actions = request.benchActions](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
      if (prompt.kind == promptkit::PromptKind::SingleSelection && prompt.items.size() > 1) {
        int32_t deepest = 0;
        std::u16string longest;
        for (size_t i = 0; i < prompt.items.size(); ++i) {
          const size_t at = prompt.items[i].find(u"RouteString 0x");
          const std::u16string route = at == std::u16string::npos ? u"" : prompt.items[i].substr(at);
          if (route > longest) {
            longest = route;
            deepest = static_cast<int32_t>(i);
          }
        }
        return promptkit::ScriptStep::Choose(deepest);
      }
      return kxtest::BenchOperatorAnswer(prompt, bench, actions);
    };
  } else if (hub != "hs-hub") {
    request.benchActions = {"detach 0:1", "attach 0:1 " + hub};
  }
  return request;
}

std::filesystem::path Compliance() { return kxtest::BinDir() / "HsHubTestsCompliance.kxtests"; }

void ExpectRan(const kxtest::SuiteRunResult& run) {
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  EXPECT_EQ(run.operatorErrors, std::vector<std::string>{});
  EXPECT_EQ(run.promptMismatches, std::vector<std::string>{});
  ASSERT_NE(run.Find(kSuspend), nullptr) << run.output;
}

// Every scenario passes but those given, which fail with the row given (0:
// a failure without a row).
void ExpectVerdicts(const kxtest::SuiteRunResult& run, const std::vector<std::string>& failing, uint32_t tag) {
  for (const std::string& label : kRows) {
    const kxtest::CallOutcome* call = run.Find(label);
    ASSERT_NE(call, nullptr) << label;
    const bool fails = std::find(failing.begin(), failing.end(), label) != failing.end();
    EXPECT_EQ(call->verdict, fails ? Verdict::Failed : Verdict::Passed) << label << " [" << call->RowsText() << "]";
    if (fails && tag != 0) {
      EXPECT_TRUE(call->Logged(kxtest::kUsb2Catalogue, tag)) << label << " [" << call->RowsText() << "]";
    }
  }
}

struct GoodCase {
  const char* name;
  bool tiered;
  ERunType runType;
};

class GoodHubSuiteTest : public testing::TestWithParam<GoodCase> {};

TEST_P(GoodHubSuiteTest, EveryBuiltScenarioPasses) {
  const std::filesystem::path suite =
      kxtest::BinDir() / (GetParam().runType == RUN_TYPE_DEBUG ? "HsHubTestsDebug.kxtests" : "HsHubTestsCompliance.kxtests");
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(Request(suite, "hs-hub", GetParam().tiered, GetParam().runType));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  ExpectVerdicts(run, {}, 0);
  EXPECT_EQ(run.testsRun, 17u);
  EXPECT_EQ(run.testsPassed, 17u);
  // A Debug run asks the operator for the port under test once a scenario;
  // a Compliance run takes the suite's port without asking.
  const std::vector<std::string> texts = run.PromptTexts();
  const auto asked = std::count_if(texts.begin(), texts.end(), [](const std::string& text) {
    return text.rfind("Debug mode: Please Enter Port Number", 0) == 0;
  });
  EXPECT_EQ(asked, GetParam().runType == RUN_TYPE_DEBUG ? 17 : 0);
  EXPECT_NE(run.output.find("Number Of Ports : 4"), std::string::npos);
  // The hub woke its parent port by itself; with a connect pending, within
  // a few milliseconds of its suspend.
  EXPECT_NE(run.output.find("Received a remote wake event"), std::string::npos);
  EXPECT_NE(run.output.find("Parent port saw remote wakeup after 0.00"), std::string::npos);
  // A root port passes through Resume, which the scenario ends; a hub port
  // resumes by itself and answers neither.
  const bool throughResume = run.output.find("Parent port saw remote wakeup \n") != std::string::npos;
  EXPECT_EQ(throughResume, !GetParam().tiered);
  EXPECT_EQ(run.output.find("Parent port is in U0 \n") != std::string::npos, !GetParam().tiered);
}

INSTANTIATE_TEST_SUITE_P(Benches, GoodHubSuiteTest,
                         testing::Values(GoodCase{"OnARootPort", false, RUN_TYPE_COMPLIANCE},
                                         GoodCase{"BehindAnotherHub", true, RUN_TYPE_COMPLIANCE},
                                         GoodCase{"DebugOnARootPort", false, RUN_TYPE_DEBUG}),
                         [](const testing::TestParamInfo<GoodCase>& info) { return info.param.name; });

// The operator populates the hub as each set-up asks: the first device that
// comes to hand cannot wake and is replaced, a device of the wrong speed is
// replaced, the other ports are emptied and filled again.
TEST(GoodHubSuiteTest, TheOperatorPopulatesTheHubForEachScenario) {
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(Request(Compliance()));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  const std::vector<std::string> texts = run.PromptTexts();
  for (const char* expected : {"Please add devices to ports: 1 2 3",
                               "Device in port 1 must be remote wakeup capable.  Please replace with such a device.",
                               "Please plug in remote wake capable device in port 1\n",
                               "Device in port 1 must be Full speed.  Please replace with such a device\n",
                               "Please plug Full speed device in port 1\n", "Please remove devices from ports: 2 3\n",
                               "Please plug Low speed device in port 1\n"}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << expected;
  }
  // The power cycles of an occupied port: two.
  EXPECT_NE(run.output.find("Device detected on port 1"), std::string::npos);
}

TEST(GoodHubSuiteTest, AnEmptyPortGetsOnePowerCycle) {
  const kxtest::SuiteRunResult run =
      kxtest::RunSuiteFile(Request(SourceFile("tests/modules/hshub/suites/PowerCycleEmptyPort.kxtests"),
                                   "hs-hub-power-on-without-connect-change"));
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  EXPECT_TRUE(run.operatorErrors.empty());
  const std::vector<const kxtest::CallOutcome*> calls = run.FindAll(kPowerCycles);
  ASSERT_EQ(calls.size(), 2u) << run.output;
  // An empty port expects plain power: the fault of an occupied port's power-on is not seen.
  EXPECT_EQ(calls[0]->verdict, Verdict::Passed) << calls[0]->RowsText();
  EXPECT_NE(run.output.find("No device detected on port 1"), std::string::npos);
  // The same hub with a device on the port fails each of the two cycles.
  EXPECT_EQ(calls[1]->verdict, Verdict::Failed);
  size_t rows428 = 0;
  for (const kxtest::AssertionRow& row : calls[1]->rows) rows428 += row.tag == 428 ? 1 : 0;
  EXPECT_EQ(rows428, 2u) << calls[1]->RowsText();
}

// Both wake scenarios need a device below the port under test to arm; a
// suite that wants that port empty gets each one aborted with the line that
// says so, never a wake judged on nothing.
TEST(GoodHubSuiteTest, AWakeAskedOfAnEmptyPortAborts) {
  const kxtest::SuiteRunResult run =
      kxtest::RunSuiteFile(Request(SourceFile("tests/modules/hshub/suites/WakeFromAnEmptyPort.kxtests")));
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  EXPECT_TRUE(run.operatorErrors.empty());
  for (const char* label : {kRemoteWakeup, kGlobalWake}) {
    const kxtest::CallOutcome* call = run.Find(label);
    ASSERT_NE(call, nullptr) << label << "\n" << run.output;
    EXPECT_EQ(call->verdict, Verdict::Aborted) << label << " [" << call->RowsText() << "]";
  }
  const std::string line = "Could not get device object of device connected to port under test [1]";
  size_t told = 0;
  for (size_t at = run.output.find(line); at != std::string::npos; at = run.output.find(line, at + 1)) ++told;
  EXPECT_EQ(told, 2u) << run.output;
}

// What the bench saw done to the hub's ports in a Compliance run on a root
// port, with the operator's prompts marked in it.
struct WatchedRun {
  kxtest::SuiteRunResult run;
  std::vector<rigsim::PortAction> actions;
};

constexpr std::string_view kPromptMark = "prompt: ";

WatchedRun RunWatched() {
  WatchedRun watched;
  kxtest::SuiteRunRequest request = Request(Compliance());
  request.responder = [actions = request.benchActions](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    bench.PortActions().Mark(std::string(kPromptMark) + std::string(prompt.text.begin(), prompt.text.end()));
    return kxtest::BenchOperatorAnswer(prompt, bench, actions);
  };
  request.afterRun = [&watched](rigsim::Bench& bench) { watched.actions = bench.PortActions().Entries(); };
  watched.run = kxtest::RunSuiteFile(request);
  return watched;
}

// PORTSC of a root port: the link state written (PLS, bits 8:5) counts only
// with the link-write strobe (LWS, bit 16).
constexpr uint32_t kLinkWriteStrobe = 1u << 16;
constexpr uint32_t kLinkU0 = 0;
constexpr uint32_t kLinkResume = 15;
std::optional<uint32_t> LinkStateWritten(const rigsim::PortAction& action, const rigsim::PortAddress& port) {
  if (action.kind != rigsim::PortActionKind::RegisterWrite || action.request != 0 || !(action.port == port) ||
      (action.value & kLinkWriteStrobe) == 0)
    return std::nullopt;
  return action.value >> 5 & 0xFu;
}

// With the hub's remote wakeup off (Ignore Connect, Ignore Disconnect) the
// host resumes its root port itself, as a USB 2 port is resumed: the link
// to Resume, and to U0 once the resume signalling has lasted at least 20 ms;
// it never writes U0 to a suspended USB 2 link.
TEST(GoodHubSuiteTest, TheHostResumesTheRootPortThroughResumeSignalling) {
  const WatchedRun watched = RunWatched();
  ASSERT_NO_FATAL_FAILURE(ExpectRan(watched.run));
  const rigsim::PortAddress root{0, 1, {}};
  size_t resumes = 0;
  for (size_t i = 0; i < watched.actions.size(); ++i) {
    if (LinkStateWritten(watched.actions[i], root) != kLinkResume) continue;
    ++resumes;
    size_t next = i + 1;
    while (next < watched.actions.size() && !LinkStateWritten(watched.actions[next], root)) ++next;
    ASSERT_LT(next, watched.actions.size()) << "the resume is never ended";
    EXPECT_EQ(LinkStateWritten(watched.actions[next], root), kLinkU0) << rigsim::Describe(watched.actions[next]);
    EXPECT_GE(watched.actions[next].timeUs - watched.actions[i].timeUs, 20000u);
  }
  EXPECT_EQ(resumes, 2u);
}

// Once the unacknowledged connect has woken the hub, the device tree is
// enumerated again: the device plugged into port 1 for the scenario is
// enumerated before the test ends, and the parent port's link state is
// printed once it is suspended.
TEST(GoodHubSuiteTest, TheUnacknowledgedConnectLeavesTheTreeEnumeratedAgain) {
  const WatchedRun watched = RunWatched();
  ASSERT_NO_FATAL_FAILURE(ExpectRan(watched.run));
  const kxtest::CallOutcome* call = watched.run.Find(kUnacknowledged);
  ASSERT_NE(call, nullptr);
  const std::string plug = std::string(kPromptMark) + "Please plug in device to port 1. Hit 'OK' when done.";
  size_t plugged = watched.actions.size();
  for (size_t i = 0; i < watched.actions.size(); ++i)
    if (watched.actions[i].kind == rigsim::PortActionKind::Mark && watched.actions[i].note == plug) plugged = i;
  ASSERT_LT(plugged, watched.actions.size()) << "the scenario's plug prompt is marked";
  const rigsim::PortAddress below{0, 1, {1}};
  constexpr uint8_t kGetDescriptor = 6;
  size_t reads = 0;
  for (size_t i = plugged + 1; i < watched.actions.size(); ++i) {
    const rigsim::PortAction& a = watched.actions[i];
    if (a.kind == rigsim::PortActionKind::Request && a.port == below && a.request == kGetDescriptor &&
        a.timeUs <= call->endedAtMs * 1000)
      ++reads;
  }
  EXPECT_GT(reads, 0u) << "the device below port 1 is enumerated before the scenario ends";
  EXPECT_NE(watched.run.output.find("Current Link State:  U3 (0x3)"), std::string::npos) << watched.run.output;
}

struct FaultCase {
  const char* hub;
  std::vector<std::string> failing;
  uint32_t tag;
  const char* line = nullptr;  // what the failure says, where it logs no row
};

class FaultyHubSuiteTest : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultyHubSuiteTest, FailsExactlyTheRowsItBreaks) {
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(Request(Compliance(), GetParam().hub));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  ExpectVerdicts(run, GetParam().failing, GetParam().tag);
  if (GetParam().line != nullptr) { EXPECT_NE(run.output.find(GetParam().line), std::string::npos); }
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, FaultyHubSuiteTest,
    testing::Values(FaultCase{"hs-hub-reset-keeps-suspend", {kResetSuspended}, 431},
                    FaultCase{"hs-hub-resume-sets-enable-change", {kResume}, 432},
                    FaultCase{"hs-hub-power-off-keeps-suspend", {kPowerOffSuspended}, 427},
                    FaultCase{"hs-hub-disable-sets-enable-change", {kDisable, kResetConnected}, 430},
                    FaultCase{"hs-hub-power-on-without-connect-change", {kPowerCycles}, 428},
                    FaultCase{"hs-hub-reset-sets-enable-change", {kResetConnected}, 426},
                    FaultCase{"hs-hub-suspend-not-shown", {kResetSuspended, kDetachSuspended, kResume, kPowerOffSuspended, kSuspend},
                              429},
                    FaultCase{"hs-hub-wake-sets-enable-change", {kRemoteWakeup}, 429},
                    FaultCase{"hs-hub-detach-keeps-suspend", {kDetachSuspended}, 434},
                    FaultCase{"hs-hub-detach-keeps-enable", {kDetachEnabled}, 433},
                    FaultCase{"hs-hub-connect-sets-enable-change", {kHotPlug}, 435},
                    FaultCase{"hs-hub-wakes-without-remote-wakeup", {kIgnoreConnect, kIgnoreDisconnect}, 439},
                    FaultCase{"hs-hub-no-wake-on-connect-change", {kGlobalDisconnect, kGlobalConnect}, 440},
                    FaultCase{"hs-hub-wake-not-carried", {kGlobalWake}, 441},
                    FaultCase{"hs-hub-ignores-pending-change",
                              {kUnacknowledged},
                              0,
                              "No remote wake detected after 5.000 seconds."},
                    FaultCase{"hs-hub-wake-names-hub",
                              {kGlobalDisconnect, kIgnoreConnect, kIgnoreDisconnect, kGlobalWake, kGlobalConnect},
                              438}),
    [](const testing::TestParamInfo<FaultCase>& info) {
      std::string name;
      for (const char* c = info.param.hub + 7; *c != '\0'; ++c)
        if (*c != '-') name += *c;
      return name;
    });

}  // namespace
