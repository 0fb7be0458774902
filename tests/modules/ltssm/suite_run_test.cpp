// The link suites run end to end as Workbench runs them, headless on the
// link bench in virtual time, with the bench's port-action log as the link
// exerciser: which port got which command, in which order, and after which
// of the operator's answers (the operator marks each answer in the log).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <kxtest/dirs.h>
#include <kxtest/suite_harness.h>
#include <rigsim/bench.h>
#include <rigsim/port_action_log.h>

namespace {

using kxtest::Verdict;
using promptkit::PromptRecord;
using promptkit::ScriptStep;
using rigsim::PortAction;
using rigsim::PortActionKind;

std::filesystem::path SourceFile(const std::string& relative) {
  const char* root = std::getenv("KX_TEST_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".") / relative;
}

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// How the operator answers this run.
struct Operator {
  std::string device;           // the entry of the device choice that holds this text; empty: the host's ports
  int descriptorPasses = 1;     // "Send another GetDescriptor request" answered Yes until this many passes ran
  bool errata = true;           // "Does this DUT implement the Compliance Mode errata?"
  int scope = 0;                // the port-scope list's choice (-1: Esc, no choice)
  int suspendCycles = 1;
  uint32_t continuousMs = 500;  // OK on the continuous helper's message after this long
  std::string plugAtFirstOk;    // a bench action the operator performs at the first "Press OK" prompt
};

// One call of a suite, and what the bench saw.
struct SuiteRun {
  kxtest::SuiteRunResult result;
  std::vector<PortAction> actions;
  std::vector<std::string> prompts;  // the texts, in order
  std::vector<std::string> shown;    // the same with the items of list prompts

  const kxtest::CallOutcome* Call(const std::string& label) const { return result.Find(label); }
  // The index in `actions` of the operator's mark for the first prompt at or
  // after `from` whose text starts with `text`.
  size_t MarkOf(const std::string& text, size_t from = 0) const {
    for (size_t i = from; i < actions.size(); ++i)
      if (actions[i].kind == PortActionKind::Mark && actions[i].note.rfind(text, 0) == 0) return i;
    return actions.size();
  }
};

// A suite of the suite start, the tests named and the suite close.
std::filesystem::path SuiteOf(const std::vector<std::string>& functions) {
  std::ifstream in(kxtest::BinDir() / "LtssmTestsCompliance.kxtests");
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string text = whole.str();
  const size_t groupsAt = text.find("  <Group name=");
  const size_t exitAt = text.find("  <ExitGroup>");
  std::string body;
  for (const std::string& name : functions) {
    const size_t at = text.find("<Function name=\"" + name + "\"");
    body += "    " + text.substr(at, text.find("</Function>", at) + 11 - at) + "\n";
  }
  const std::filesystem::path file =
      kxtest::HarnessFolder() / ("ltssm-" + std::to_string(std::hash<std::string>{}(body)) + ".kxtests");
  std::ofstream(file) << text.substr(0, groupsAt) << "  <Group name=\"Picked\">\n" << body << "  </Group>\n"
                      << text.substr(exitAt);
  return file;
}

SuiteRun RunSuite(const std::filesystem::path& suite, const Operator& op, std::vector<std::string> benchActions = {}) {
  auto run = std::make_shared<SuiteRun>();
  kxtest::SuiteRunRequest request;
  request.suite = suite;
  request.bench = SourceFile("tests/modules/ltssm/bench/link_bench.json");
  request.benchActions = std::move(benchActions);
  auto passes = std::make_shared<int>(0);
  auto cycles = std::make_shared<int>(0);
  auto plugged = std::make_shared<bool>(false);
  request.responder = [op, passes, cycles, plugged, run](const PromptRecord& prompt, rigsim::Bench& bench) -> ScriptStep {
    const std::string text = Narrow(prompt.text);
    std::string shown = text;
    for (const std::u16string& item : prompt.items) shown += " | " + Narrow(item);
    run->prompts.push_back(text);
    run->shown.push_back(shown);
    bench.PortActions().Mark("shown " + text);
    rigsim::Bench* at = &bench;
    const auto marked = [at](ScriptStep step, std::string note) {
      return step.First([at, note](const PromptRecord&) { at->PortActions().Mark(note); });
    };
    if (text.rfind("Please select", 0) == 0) {
      int choice = 0;
      for (size_t i = 0; !op.device.empty() && i < prompt.items.size(); ++i)
        if (Narrow(prompt.items[i]).find(op.device) != std::string::npos) choice = static_cast<int>(i);
      return ScriptStep::Choose(choice);
    }
    if (text == "Select ports for USB Type-C Functional Helpers")
      return op.scope < 0 ? ScriptStep::Escape() : ScriptStep::Choose(op.scope);
    if (text.rfind("Send another GetDescriptor request", 0) == 0)
      return marked(++*passes < op.descriptorPasses ? ScriptStep::Yes() : ScriptStep::No(), text);
    if (text == "Does this DUT implement the Compliance Mode errata?")
      return marked(op.errata ? ScriptStep::Yes() : ScriptStep::No(), text);
    if (text == "Do you want to do another Suspend/Resume cycle?")
      return marked(++*cycles < op.suspendCycles ? ScriptStep::Yes() : ScriptStep::No(), text);
    if (text.rfind("Sending GetDescriptor requests continuously", 0) == 0)
      return marked(ScriptStep::Ok().After(op.continuousMs), "OK " + text);
    if (text.rfind("Press OK", 0) == 0 && !op.plugAtFirstOk.empty() && !*plugged) {
      *plugged = true;
      const std::string action = op.plugAtFirstOk;
      const std::string note = "OK " + text;
      return ScriptStep::Ok().First([at, action, note, run](const PromptRecord&) {
        if (auto problem = kxtest::PerformBenchAction(*at, action)) run->result.operatorErrors.push_back(*problem);
        at->PortActions().Mark(note);
      });
    }
    if (text.rfind("Press OK", 0) == 0) return marked(ScriptStep::Ok(), "OK " + text);
    return kxtest::BenchOperatorAnswer(prompt, bench, {});
  };
  request.afterRun = [run](rigsim::Bench& bench) { run->actions = bench.PortActions().Entries(); };
  run->result = kxtest::RunSuiteFile(request);
  return *run;
}

void ExpectRan(const SuiteRun& run) {
  ASSERT_TRUE(run.result.loadError.empty()) << run.result.loadError;
  ASSERT_TRUE(run.result.benchError.empty()) << run.result.benchError;
  EXPECT_TRUE(run.result.runError.empty()) << run.result.runError;
  EXPECT_TRUE(run.result.operatorErrors.empty());
}

// The place of the port an action reached ("0:2", "0:4/1").
std::string At(const PortAction& a) { return a.port.Text(); }

// The actions between two indexes that match.
template <typename Match>
std::vector<std::string> Where(const SuiteRun& run, size_t from, size_t to, Match match) {
  std::vector<std::string> places;
  for (size_t i = from; i < std::min(to, run.actions.size()); ++i)
    if (match(run.actions[i])) places.push_back(At(run.actions[i]));
  return places;
}

// A PORTSC write that starts a (warm) reset, a PORTPMSC write with a U1/U2
// time-out, a PORTSC link-state write, or a hub-class SET_FEATURE.
bool PortscWithBit(const PortAction& a, uint32_t bit) {
  return a.kind == PortActionKind::RegisterWrite && a.request == 0 && (a.value & bit) != 0;
}
bool HubSetFeature(const PortAction& a, uint16_t feature) {
  return a.kind == PortActionKind::Request && a.requestType == 0x23 && a.request == 3 && a.value == feature;
}
constexpr uint32_t kPr = 1u << 4, kWpr = 1u << 31, kLws = 1u << 16;

// The SuperSpeed root ports of the link bench: two with a device, two free.
const std::vector<std::string> kSuperSpeedRootPorts = {"0:2", "0:3", "0:4", "0:5"};

const char* const kU1Test = "TD 7.18 Low Power Initiation for U1 Test (Downstream Port Only)";

// ---------------------------------------------------------------- the host's ports

// Without a device under test every SuperSpeed root port gets each command
// and the USB 2 one none; every command follows the operator's OK.
TEST(LinkSuiteOnHostPorts, EveryTestPassesAndOnlySuperSpeedRootPortsAreCommanded) {
  const SuiteRun run = RunSuite(kxtest::BinDir() / "LtssmTestsCompliance.kxtests", Operator{});
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_EQ(run.result.NotPassed(), std::vector<std::string>{}) << run.result.output;
  EXPECT_EQ(run.result.testsRun, 18u);

  // TD 7.18: PORTPMSC writes (U1 time-out 127, then 0) on ports 2 and 3 only,
  // each group after its prompt's OK.
  const size_t set = run.MarkOf("OK Press OK to set U1/U2 timeouts on all host port registers.");
  const size_t clear = run.MarkOf("OK Press OK to clear U1/U2 registers.", set);
  ASSERT_LT(clear, run.actions.size());
  const auto u1 = [](uint32_t value) {
    return [value](const PortAction& a) {
      return a.kind == PortActionKind::RegisterWrite && a.request == 4 && (a.value & 0xFF) == value;
    };
  };
  EXPECT_EQ(Where(run, 0, set, u1(127)), std::vector<std::string>{}) << "nothing before the OK";
  EXPECT_EQ(Where(run, set, clear, u1(127)), kSuperSpeedRootPorts);
  const size_t next = run.MarkOf("OK ", clear + 1);
  EXPECT_EQ(Where(run, clear, next, u1(0)), kSuperSpeedRootPorts);

  // TD 7.34 (errata "Yes"): link state 10 on each SuperSpeed port, then a warm reset of each.
  const size_t errata = run.MarkOf("Does this DUT implement the Compliance Mode errata?");
  const size_t reset = run.MarkOf("OK Press OK to send Reset to PUT.", errata);
  ASSERT_LT(reset, run.actions.size());
  EXPECT_EQ(Where(run, errata, reset,
                  [](const PortAction& a) {
                    return PortscWithBit(a, kLws) && ((a.value >> 5) & 0xF) == 10;
                  }),
            kSuperSpeedRootPorts);
  EXPECT_EQ(Where(run, reset, run.MarkOf("OK ", reset + 1), [](const PortAction& a) { return PortscWithBit(a, kWpr); }),
            kSuperSpeedRootPorts);

  // TD 7.29: one hot reset per SuperSpeed port.
  const size_t hot = run.MarkOf("OK Press OK to send Hot Reset to PUT.");
  EXPECT_EQ(Where(run, hot, run.MarkOf("OK ", hot + 1), [](const PortAction& a) { return PortscWithBit(a, kPr); }),
            kSuperSpeedRootPorts);

  // The GetDescriptor helpers reach the USB 2 device too.
  const size_t issue = run.MarkOf("OK Press OK to issue GetDescriptor request.");
  EXPECT_EQ(Where(run, issue, run.MarkOf("Send another GetDescriptor request?", issue),
                  [](const PortAction& a) { return a.kind == PortActionKind::Request && a.request == 6; }),
            (std::vector<std::string>{"0:1", "0:2", "0:3"}));
}

// ---------------------------------------------------------------- a hub under test

TEST(LinkSuiteOnAHub, TheHubsPortsGetTheCommandsAndTheRootPortsNone) {
  Operator op;
  op.device = "Hub";
  const SuiteRun run = RunSuite(SuiteOf({"TD_7_18_Link_DownstreamPortU1Test", "TD_7_40_Link_WarmResetInitiationTest",
                                    "TD_7_42_Link_SymboltoBlockAssignmentHelper"}),
                           op, {"attach 0:4 ss-hub"});
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_EQ(run.result.NotPassed(), std::vector<std::string>{}) << run.result.output;
  const size_t set = run.MarkOf("OK Press OK to set U1/U2 timeouts on all host port registers.");
  const size_t clear = run.MarkOf("OK Press OK to clear U1/U2 registers.", set);
  EXPECT_EQ(Where(run, set, clear, [](const PortAction& a) { return HubSetFeature(a, 23); }),
            (std::vector<std::string>{"0:4/1", "0:4/2", "0:4/3", "0:4/4"}));
  EXPECT_EQ(Where(run, set, run.actions.size(),
                  [](const PortAction& a) { return a.kind == PortActionKind::RegisterWrite && a.request == 4; }),
            std::vector<std::string>{})
      << "no root port's time-outs";
  const size_t warm = run.MarkOf("OK Press OK to send Warm Reset to PUT.");
  EXPECT_EQ(Where(run, warm, run.MarkOf("OK ", warm + 1), [](const PortAction& a) { return HubSetFeature(a, 4); }),
            (std::vector<std::string>{"0:4/1", "0:4/2", "0:4/3", "0:4/4"}))
      << "a hub port resets with PORT_RESET whatever the flag";
  // The GetDescriptor helper: the devices below the hub.
  const size_t issue = run.MarkOf("OK Press OK to issue GetDescriptor request.");
  EXPECT_EQ(Where(run, issue, run.actions.size(),
                  [](const PortAction& a) { return a.kind == PortActionKind::Request && a.request == 6 && a.requestType == 0x80; }),
            (std::vector<std::string>{"0:4/1", "0:4/2"}));
}

// A hub whose port refuses the U1 time-out: the later ports are still
// commanded, and the test fails only when the last command failed.
// The failure lines are at abort severity, so both runs end aborted (the
// logger adds its own fail for an aborted step; that only the last command
// decides the body's code is pinned by the unit tables).
struct StallCase {
  const char* hub;
  const char* line;
};

class U1StallTest : public testing::TestWithParam<StallCase> {};

TEST_P(U1StallTest, LaterPortsStillCommandedAndTheSecondPromptShown) {
  Operator op;
  op.device = "Hub";
  const SuiteRun run = RunSuite(SuiteOf({"TD_7_18_Link_DownstreamPortU1Test"}), op,
                           {std::string("attach 0:4 ") + GetParam().hub});
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  const kxtest::CallOutcome* call = run.Call(kU1Test);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->verdict, Verdict::Aborted) << run.result.output;
  EXPECT_NE(run.result.output.find(GetParam().line), std::string::npos) << run.result.output;
  const size_t set = run.MarkOf("OK Press OK to set U1/U2 timeouts on all host port registers.");
  EXPECT_EQ(Where(run, set, run.MarkOf("OK Press OK to clear", set), [](const PortAction& a) { return HubSetFeature(a, 23); }),
            (std::vector<std::string>{"0:4/1", "0:4/2", "0:4/3", "0:4/4"}));
  EXPECT_NE(run.MarkOf("OK Press OK to clear U1/U2 registers."), run.actions.size()) << "the second prompt still came";
}

INSTANTIATE_TEST_SUITE_P(Hubs, U1StallTest,
                         testing::Values(StallCase{"ss-hub-u1-stall-first", "Setting port#1 to initiate the Link State U1 failed:  "},
                                         StallCase{"ss-hub-u1-stall-last", "Setting port#4 to initiate the Link State U1 failed:  "}),
                         [](const testing::TestParamInfo<StallCase>& info) {
                           return std::string(info.param.hub[16] == 'f' ? "FirstPort" : "LastPort");
                         });

// ---------------------------------------------------------------- single scenarios

TEST(LinkScenarios, ComplianceErrataNoGoesStraightToTheResetPromptAndWarmResets) {
  Operator op;
  op.errata = false;
  const SuiteRun run = RunSuite(SuiteOf({"TD_7_34_Link_ExitComplianceModeTest"}), op);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_EQ(run.result.NotPassed(), std::vector<std::string>{}) << run.result.output;
  const size_t errata = run.MarkOf("Does this DUT implement the Compliance Mode errata?");
  const size_t reset = run.MarkOf("OK Press OK to send Reset to PUT.");
  ASSERT_LT(reset, run.actions.size());
  EXPECT_EQ(Where(run, errata, reset, [](const PortAction& a) { return a.kind != PortActionKind::Mark; }),
            std::vector<std::string>{})
      << "no compliance mode between the answer and the reset prompt";
  EXPECT_EQ(Where(run, reset, run.actions.size(), [](const PortAction& a) { return PortscWithBit(a, kWpr); }),
            kSuperSpeedRootPorts);
  const auto at = std::find(run.prompts.begin(), run.prompts.end(), "Does this DUT implement the Compliance Mode errata?");
  ASSERT_NE(at, run.prompts.end());
  ASSERT_NE(at + 1, run.prompts.end());
  EXPECT_EQ(*(at + 1), "Press OK to send Reset to PUT.");
}

TEST(LinkScenarios, FramingTestNumbersItsQuestions) {
  Operator op;
  op.descriptorPasses = 3;
  const SuiteRun run = RunSuite(SuiteOf({"TD_7_06_Link_DataPacketFramingTest"}), op);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_EQ(run.result.NotPassed(), std::vector<std::string>{}) << run.result.output;
  std::vector<std::string> questions;
  for (const std::string& p : run.prompts)
    if (p.rfind("Send another", 0) == 0) questions.push_back(p);
  EXPECT_EQ(questions, (std::vector<std::string>{"Send another GetDescriptor request (2)?",
                                                 "Send another GetDescriptor request (3)?",
                                                 "Send another GetDescriptor request (4)?"}));
  // Three passes over the two SuperSpeed root ports; never the USB 2 port.
  EXPECT_EQ(Where(run, run.MarkOf("OK Press OK to issue GetDescriptor request (1)."), run.actions.size(),
                  [](const PortAction& a) { return a.kind == PortActionKind::Request && a.request == 6; }),
            (std::vector<std::string>{"0:2", "0:3", "0:2", "0:3", "0:2", "0:3"}));
}

TEST(LinkScenarios, AnInactivePortIsWarmResetBeforeItIsUsed) {
  Operator op;
  op.plugAtFirstOk = "attach 0:4 ss-inactive";  // plugged in while the test waits: its link comes up inactive
  const SuiteRun run = RunSuite(SuiteOf({"TD_7_7_Link_RXHeaderPacketRetransmission"}), op);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_NE(run.result.output.find("Port #4 in Inactive state.  Resetting port\n"), std::string::npos)
      << run.result.output;
  const size_t issue = run.MarkOf("OK Press OK to issue GetDescriptor request.");
  std::vector<std::string> order;
  for (size_t i = issue; i < run.actions.size(); ++i) {
    const PortAction& a = run.actions[i];
    if (At(a) != "0:4") continue;
    if (PortscWithBit(a, kWpr) && (a.value & 0x00400000u) && !(a.value & 2u)) order.push_back("warm reset");
    if (a.kind == PortActionKind::Request && a.request == 6) order.push_back("descriptor");
  }
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "warm reset");
  EXPECT_EQ(order[1], "descriptor");
}

TEST(LinkScenarios, SourceSuspendWithNoAttachedPortSkipsEveryPortWithoutAResetPrompt) {
  const SuiteRun run = RunSuite(SuiteOf({"TD_4_9_1_USB_Type_C_SourceSuspend"}), Operator{},
                           {"detach 0:1", "detach 0:2", "detach 0:3"});
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_EQ(run.result.NotPassed(), std::vector<std::string>{}) << run.result.output;
  for (int port = 1; port <= 5; ++port) {
    const std::string speed = port == 1 ? "2.0" : "SS";
    EXPECT_NE(run.result.output.find("Skipping host " + speed + " port#" + std::to_string(port) + "\n"),
              std::string::npos)
        << port;
  }
  EXPECT_EQ(std::count(run.prompts.begin(), run.prompts.end(), "Press OK to send Reset to PUT."), 0);
  EXPECT_EQ(Where(run, 0, run.actions.size(),
                  [](const PortAction& a) { return PortscWithBit(a, kLws) || PortscWithBit(a, kPr); }),
            std::vector<std::string>{});
}

TEST(LinkScenarios, SourceSuspendSuspendsAndResetsTheAttachedPortsAfterEachOk) {
  Operator op;
  op.scope = -1;  // the scope list ended without a choice: the host's ports
  const SuiteRun run = RunSuite(SuiteOf({"TD_4_9_1_USB_Type_C_SourceSuspend"}), op, {"attach 0:4 ss-hub"});
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_NE(run.result.output.find("Testing host downstream ports.\n"), std::string::npos) << run.result.output;
  const size_t suspend = run.MarkOf("OK Press OK to suspend the PUT link.");
  const size_t reset = run.MarkOf("OK Press OK to send Reset to PUT.", suspend);
  ASSERT_LT(reset, run.actions.size());
  EXPECT_EQ(Where(run, suspend, reset,
                  [](const PortAction& a) { return PortscWithBit(a, kLws) && ((a.value >> 5) & 0xF) == 3; }),
            (std::vector<std::string>{"0:1", "0:2", "0:3", "0:4"}))
      << "U3 on every root port with a device";
  EXPECT_EQ(Where(run, reset, run.actions.size(), [](const PortAction& a) { return PortscWithBit(a, kPr); }),
            (std::vector<std::string>{"0:1", "0:2", "0:3", "0:4"}));
}

// The operator picks the downstream ports of the hubs on the host's ports:
// the hub's ports with a device are suspended (SET_FEATURE(PORT_LINK_STATE))
// and reset (SET_FEATURE(PORT_RESET)), no root port is.
TEST(LinkScenarios, SourceSuspendOnTheHubsPortsSuspendsAndResetsThoseWithADevice) {
  Operator op;
  op.scope = 1;
  const SuiteRun run = RunSuite(SuiteOf({"TD_4_9_1_USB_Type_C_SourceSuspend"}), op, {"attach 0:4 ss-hub"});
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_NE(run.result.output.find("Testing hub downstream ports.\n"), std::string::npos) << run.result.output;
  const size_t suspend = run.MarkOf("OK Press OK to suspend the PUT link.");
  const size_t reset = run.MarkOf("OK Press OK to send Reset to PUT.", suspend);
  ASSERT_LT(reset, run.actions.size()) << run.result.output;
  EXPECT_EQ(Where(run, suspend, reset, [](const PortAction& a) { return HubSetFeature(a, 5); }),
            (std::vector<std::string>{"0:4/1", "0:4/2"}));
  EXPECT_EQ(Where(run, reset, run.actions.size(), [](const PortAction& a) { return HubSetFeature(a, 4); }),
            (std::vector<std::string>{"0:4/1", "0:4/2"}));
  EXPECT_EQ(Where(run, suspend, run.actions.size(),
                  [](const PortAction& a) { return PortscWithBit(a, kLws) || PortscWithBit(a, kPr); }),
            std::vector<std::string>{})
      << "no root port";
}

TEST(LinkScenarios, PrSwapHelperWithFilter3FindsNoPortAndEndsAtTheOk) {
  std::string suite = SuiteOf({"TD_4_9_3_USB_Type_C_SourcePRSwapModes"}).string();
  {
    std::ifstream in(suite);
    std::stringstream text;
    text << in.rdbuf();
    std::ofstream(suite) << std::regex_replace(text.str(), std::regex("name=\"PortSpeedFilter\" type=\"BYTE\" value=\"0\""),
                                               "name=\"PortSpeedFilter\" type=\"BYTE\" value=\"3\"");
  }
  Operator op;
  op.continuousMs = 2000;
  const SuiteRun run = RunSuite(suite, op);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_EQ(run.result.NotPassed(), std::vector<std::string>{}) << run.result.output;
  for (const char* line : {"Testing SS ports only.\n", "Iterating through 0 host ports.\n", "No ports found to test.\n"})
    EXPECT_NE(run.result.output.find(line), std::string::npos) << line;
  const size_t shown = run.MarkOf("shown Sending GetDescriptor requests continuously");
  ASSERT_LT(run.MarkOf("OK Sending GetDescriptor requests continuously", shown), run.actions.size());
  EXPECT_EQ(Where(run, shown, run.actions.size(),
                  [](const PortAction& a) { return a.kind == PortActionKind::Request && a.request == 6 && a.requestType == 0x80; }),
            std::vector<std::string>{});
}

TEST(LinkScenarios, PrSwapHelperSendsContinuouslyUntilTheOk) {
  Operator op;
  op.continuousMs = 1000;
  const SuiteRun run = RunSuite(SuiteOf({"TD_4_9_3_USB_Type_C_SourcePRSwapModes"}), op);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_EQ(run.result.NotPassed(), std::vector<std::string>{}) << run.result.output;
  const size_t ok = run.MarkOf("OK Sending GetDescriptor requests continuously");
  ASSERT_LT(ok, run.actions.size());
  const auto descriptor = [](const PortAction& a) { return a.kind == PortActionKind::Request && a.request == 6 && a.requestType == 0x80; };
  const std::vector<std::string> before = Where(run, 0, ok, descriptor);
  EXPECT_GE(before.size(), 9u) << "three ports, 45 ms a request, for a second";
  EXPECT_LE(Where(run, ok, run.actions.size(), descriptor).size(), 3u) << "at most the pass under way ends after the OK";
}

}  // namespace
