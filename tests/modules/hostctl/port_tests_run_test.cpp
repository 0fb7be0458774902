// The root port tests end to end on the simulated bench, through the suite
// harness and the bench operator: the good controller, one knob per
// verdict-changing check failing exactly the tests that make that check with
// its assertion or line, the controller without port power control, and the
// operator's cases (Abort at an attach or a detach prompt, fewer ports than
// the hardware reports, a device in a port already tested, a 21st port).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "command_runs.h"

#include <platform/utf.h>

// Named: the harness tests of the module share one unity source.
namespace port_test_runs {

namespace fs = std::filesystem;
using command_runs::Call;
using command_runs::ExpectEndedWith;
using command_runs::Count;
using command_runs::ExpectRan;
using command_runs::Has;
using command_runs::ReadWhole;

const fs::path kHere = fs::path(KX_SOURCE_ROOT) / "tests/modules/hostctl";

constexpr const char* kTd301Ss = "TD.3.01 SuperSpeed Device Attach and Detach Test (SUPER Speed)";
constexpr const char* kTd301Ssp = "TD.3.01 SuperSpeed Device Attach and Detach Test (SUPER Speed Plus)";
constexpr const char* kTd302 = "TD.3.02 USB 2.0 Device Attach And Detach Test";
constexpr const char* kTd303Ss = "TD.3.03 Port Power Test (SUPER Speed)";
constexpr const char* kTd303Usb2 = "TD.3.03 Port Power Test (USB 2.0)";
constexpr const char* kPortTests[] = {kTd301Ss, kTd301Ssp, kTd302, kTd303Ss, kTd303Usb2};

constexpr const char* kPcdText = "The xHC shall set the PCD field to 1 in the USBSTS register.";

// The bench of bench/port_tests.json with more members in the controller's
// "xhci" object, and the ports replaced when `ports` is given.
fs::path WriteBench(const std::string& name, const std::string& xhci, const std::string& ports = {},
                    const std::string& controller = {}) {
  std::string text = ReadWhole(kHere / "bench/port_tests.json");
  if (!xhci.empty() || !controller.empty())
    text = std::regex_replace(text, std::regex(R"("xhci": \{ "ppc": 1 \})"),
                              controller + "\"xhci\": { " + (xhci.empty() ? std::string("\"ppc\": 1") : xhci) + " }");
  if (!ports.empty())
    text = std::regex_replace(text, std::regex(R"("ports": \[[^\]]*\])"), "\"ports\": [ " + ports + " ]");
  const fs::path path = kxtest::HarnessFolder() / ("ports-" + name + ".json");
  std::ofstream(path) << text;
  return path;
}

fs::path Knob(const std::string& name, const char* knob) {
  return WriteBench(name, std::string(R"("ppc": 1, "faults": [")") + knob + "\"]");
}

// The group suite, with only the tests of `keep` (all when empty).
fs::path PortsSuite(const std::string& name, const std::vector<std::string>& keep) {
  const std::string text = command_runs::KeepOnlyTests(ReadWhole(kHere / "suites/ports.kxtests"), keep);
  const fs::path out = kxtest::HarnessFolder() / ("ports-" + name + ".kxtests");
  std::ofstream(out) << text;
  return out;
}

using Responder = std::function<std::optional<promptkit::ScriptStep>(const promptkit::PromptRecord&, rigsim::Bench&)>;

// The run; `answer` takes the prompts it knows, the bench operator the rest.
kxtest::SuiteRunResult RunPorts(const std::string& name, const fs::path& bench,
                                const std::vector<std::string>& keep = {}, Responder answer = {},
                                std::function<void(rigsim::Bench&)> afterRun = {}) {
  kxtest::SuiteRunRequest request;
  request.suite = PortsSuite(name, keep);
  request.bench = bench;
  request.afterRun = std::move(afterRun);
  request.responder = [answer](const promptkit::PromptRecord& prompt, rigsim::Bench& b) {
    if (answer)
      if (std::optional<promptkit::ScriptStep> step = answer(prompt, b)) return *step;
    return kxtest::BenchOperatorAnswer(prompt, b, {});
  };
  return kxtest::RunSuiteFile(request);
}

bool Starts(const promptkit::PromptRecord& prompt, std::u16string_view text) { return prompt.text.starts_with(text); }

// ---- the verdict table ----

// A test that fails: by its assertion, or (0) by its line.
struct Failing {
  const char* test;
  uint32_t assertion;
  const char* line;
};
Failing Fails(const char* test, uint32_t assertion) { return {test, assertion, nullptr}; }
Failing Fails(const char* test, const char* line) { return {test, 0, line}; }

struct VerdictCase {
  const char* name;
  std::string xhci;  // the controller's "xhci" members
  std::vector<Failing> failing;
  const char* line = nullptr;  // a line the run logs
  std::string controller;      // more members of the controller, each followed by ", "
  int attaches;                // the attach prompts of the run, or -1 (not counted)
};

class PortTestVerdictTest : public testing::TestWithParam<VerdictCase> {};

TEST_P(PortTestVerdictTest, EachProfileGetsItsVerdicts) {
  const VerdictCase& c = GetParam();
  const kxtest::SuiteRunResult run = RunPorts(c.name, WriteBench(c.name, c.xhci, {}, c.controller),
                                              std::vector<std::string>(std::begin(kPortTests), std::end(kPortTests)));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  for (const char* test : kPortTests) {
    const kxtest::CallOutcome& call = Call(run, test);
    const auto fails = std::find_if(c.failing.begin(), c.failing.end(),
                                    [test](const Failing& f) { return std::string(f.test) == test; });
    if (fails != c.failing.end()) {
      EXPECT_EQ(call.verdict, kxtest::Verdict::Failed) << test << " " << call.RowsText() << "\n" << run.output;
      if (fails->assertion != 0) {
        EXPECT_TRUE(call.Logged(kxtest::kXhciCatalogue, fails->assertion)) << test << " " << call.RowsText();
        EXPECT_EQ(call.rows.size(), 1u) << test << " " << call.RowsText();
      } else {
        EXPECT_TRUE(call.rows.empty()) << test << " " << call.RowsText();
        EXPECT_TRUE(Has(run, fails->line)) << fails->line << "\n" << run.output;
      }
    } else {
      ExpectEndedWith(run, test, kxtest::Verdict::Passed);
    }
  }
  if (c.line != nullptr) { EXPECT_TRUE(Has(run, c.line)) << c.line << "\n" << run.output; }
  if (c.attaches >= 0) {
    size_t attaches = 0;
    for (const promptkit::PromptRecord& p : run.prompts) attaches += Starts(p, u"Please attach a ") ? 1 : 0;
    EXPECT_EQ(attaches, static_cast<size_t>(c.attaches)) << "every counted port is walked";
  }
}

VerdictCase Row(const char* name, std::string xhci, std::vector<Failing> failing, const char* line = nullptr,
                std::string controller = {}, int attaches = -1) {
  return {name, std::move(xhci), std::move(failing), line, std::move(controller), attaches};
}

std::string Faults(const char* knob) { return std::string(R"("ppc": 1, "faults": [")") + knob + "\"]"; }

INSTANTIATE_TEST_SUITE_P(
    Profiles, PortTestVerdictTest,
    testing::Values(
        // TD 3.01: two SuperSpeed ports, one SuperSpeed Plus port; TD 3.02: two
        // ports in each of three rounds; TD 3.03: two ports of each protocol.
        Row("Good", "", {}, "Clearing PORTSC.CSC\nPORTSC = 000006e1\n", {}, 13),
        Row("PcdNotSet", Faults("pcdNotSet"),
            {Fails(kTd301Ss, 512), Fails(kTd301Ssp, 512), Fails(kTd302, 512), Fails(kTd303Ss, kPcdText),
             Fails(kTd303Usb2, kPcdText)}),
        Row("PcdNotCleared", Faults("pcdNotCleared"),
            {Fails(kTd301Ss, 514), Fails(kTd301Ssp, 514), Fails(kTd302, 514)}),
        Row("PcdClearedByZero", Faults("pcdClearedByZero"), {Fails(kTd301Ss, 513), Fails(kTd301Ssp, 513)}),
        // The attach's event, then the detach's (TD 3.01) or the reset's (TD 3.02).
        Row("PlugEventCodeError", Faults("plugEventCodeError"),
            {Fails(kTd301Ss, 402), Fails(kTd301Ssp, 402), Fails(kTd302, 402)}),
        Row("ChangeEventCodeError", Faults("changeEventCodeError"),
            {Fails(kTd301Ss, 402), Fails(kTd301Ssp, 402), Fails(kTd302, 402)}),
        Row("CscKept", Faults("cscFirstClearIgnored"),
            {Fails(kTd301Ss, 593), Fails(kTd301Ssp, 593), Fails(kTd302, 593)}),
        Row("EventNamesAnotherPort", Faults("plugEventPortMirrored"),
            {Fails(kTd301Ss, 401), Fails(kTd301Ssp, 401), Fails(kTd302, 401)}),
        Row("Usb2EnabledBeforeReset", Faults("usb2EnabledAtPlug"), {Fails(kTd302, 19)}),
        // A USB 2 reset of 300 ms: its end is reported after the 200 ms wait.
        Row("SlowReset", "", {Fails(kTd302, 25)}, nullptr, R"("portResetMs": 300, )"),
        Row("PrcKept", Faults("prcKept"), {Fails(kTd302, 632)}),
        Row("DetachLeavesPolling", Faults("detachLeavesPolling"),
            {Fails(kTd301Ss, 372), Fails(kTd301Ssp, 372), Fails(kTd302, 372)}),
        Row("EventAtUnpoweredAttach", Faults("eventForUnpoweredPlug"), {Fails(kTd303Ss, 577), Fails(kTd303Usb2, 577)}),
        Row("EventAtUnpoweredDetach", Faults("eventForUnpoweredUnplug"),
            {Fails(kTd303Ss, 578), Fails(kTd303Usb2, 578)}),
        Row("EmptyUsb3PortStaysDisabled", Faults("usb3EmptyPowerOnDisabled"), {Fails(kTd303Ss, 380)}),
        // The high-speed round passes; the full-speed round fails.
        Row("HighSpeedOnlyClaimed", Faults("usb2Hso"), {Fails(kTd302, 787)}, "Testing device speed = FULL Speed"),
        Row("NoPortPowerControl", R"("ppc": 0)", {}, "Skipping test because xHC does not support port power control",
            {}, 9),
        Row("Version110", R"("ppc": 1, "hciVersion": "0x0110")", {}, nullptr, {}, 13),
        Row("Version100", R"("ppc": 1, "hciVersion": "0x0100")", {}, "Device speed not applicable to this xHC version",
            {}, 12)),
    [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// ---- the operator's cases ----

// Abort at the first attach prompt ends TD 3.01 aborted, without the
// warning; in TD 3.02 it ends the high-speed round only.
TEST(PortTestOperatorTest, AbortAtAnAttachPrompt) {
  const auto abortFirst = [](const promptkit::PromptRecord& p, rigsim::Bench&) -> std::optional<promptkit::ScriptStep> {
    if (Starts(p, u"Please attach a SUPER Speed device to the 1st") || Starts(p, u"Please attach a HIGH Speed device"))
      return promptkit::ScriptStep::Abort();
    return std::nullopt;
  };
  const kxtest::SuiteRunResult run =
      RunPorts("abort-attach", WriteBench("abort-attach", ""), {kTd301Ss, kTd302}, abortFirst);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  const kxtest::CallOutcome& td301 = Call(run, kTd301Ss);
  EXPECT_EQ(td301.verdict, kxtest::Verdict::Aborted) << run.output;
  EXPECT_TRUE(td301.rows.empty()) << td301.RowsText();
  EXPECT_FALSE(Has(run, "Tester reported that these ports are not accesible")) << run.output;
  const kxtest::CallOutcome& td302 = Call(run, kTd302);
  EXPECT_EQ(td302.verdict, kxtest::Verdict::Aborted) << run.output;
  EXPECT_TRUE(td302.rows.empty()) << td302.RowsText();
  EXPECT_TRUE(Has(run, "Testing device speed = LOW Speed")) << "the later rounds run";
  EXPECT_TRUE(std::any_of(run.prompts.begin(), run.prompts.end(), [](const promptkit::PromptRecord& p) {
    return p.text == u"Please attach a LOW Speed device to the 2nd USB 2.0 port.";
  })) << "the low-speed round walks both ports";
  EXPECT_EQ(Count(run, "Test Aborted."), 2u) << run.output;
}

// Abort at a detach prompt: the Port Status Change Event never came.
TEST(PortTestOperatorTest, AbortAtADetachPromptFails) {
  const auto abortDetach = [](const promptkit::PromptRecord& p,
                              rigsim::Bench&) -> std::optional<promptkit::ScriptStep> {
    if (p.text == u"Please detach the device from the port.") return promptkit::ScriptStep::Abort();
    return std::nullopt;
  };
  const kxtest::SuiteRunResult run =
      RunPorts("abort-detach", WriteBench("abort-detach", ""), {kTd301Ss, kTd302}, abortDetach);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  const kxtest::CallOutcome& td301 = Call(run, kTd301Ss);
  EXPECT_NE(td301.verdict, kxtest::Verdict::Passed);
  EXPECT_TRUE(td301.Logged(kxtest::kXhciCatalogue, 15)) << td301.RowsText();
  const kxtest::CallOutcome& td302 = Call(run, kTd302);
  EXPECT_NE(td302.verdict, kxtest::Verdict::Passed);
  EXPECT_TRUE(Has(run,
                  "The xHC shall generate a Port Status Change Event when "
                  "the CSC flag transitions to 1 in the "
                  "PORTSC register."))
      << run.output;
}

// The operator's count of external ports: 0 lists every counted port and
// tests none; one below the hardware's lists the port left; above it, every
// port is tested and nothing listed.
struct CountCase {
  const char* name;
  const char* test;
  const char16_t* answer;
  size_t attachPrompts;
  std::vector<const char*> listed;  // "\t\tPort n" lines
};

class PortCountTest : public testing::TestWithParam<CountCase> {};

TEST_P(PortCountTest, UntestedPortsAreListed) {
  const CountCase& c = GetParam();
  const std::u16string answer = c.answer;
  const auto count = [answer](const promptkit::PromptRecord& p,
                              rigsim::Bench&) -> std::optional<promptkit::ScriptStep> {
    if (Starts(p, u"Enter the number of external")) return promptkit::ScriptStep::Type(answer);
    return std::nullopt;
  };
  const kxtest::SuiteRunResult run = RunPorts(c.name, WriteBench(c.name, ""), {c.test}, count);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  const kxtest::CallOutcome& call = Call(run, c.test);
  EXPECT_TRUE(call.rows.empty()) << call.RowsText();
  EXPECT_NE(call.verdict, kxtest::Verdict::Failed) << run.output;
  size_t attaches = 0;
  for (const promptkit::PromptRecord& p : run.prompts) attaches += Starts(p, u"Please attach a ") ? 1 : 0;
  EXPECT_EQ(attaches, c.attachPrompts) << run.output;
  EXPECT_EQ(Count(run, "\t\tPort "), c.listed.size()) << run.output;
  for (const char* line : c.listed) EXPECT_TRUE(Has(run, line)) << line << "\n" << run.output;
  EXPECT_EQ(Has(run, "Tester reported that these ports are not accesible"), !c.listed.empty()) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Counts, PortCountTest,
                         testing::Values(CountCase{"SsNone", kTd301Ss, u"0", 0, {"\t\tPort 1\n", "\t\tPort 2\n"}},
                                         CountCase{"SsOneBelow", kTd301Ss, u"1", 1, {"\t\tPort 2\n"}},
                                         CountCase{"SsAbove", kTd301Ss, u"7", 2, {}},
                                         // Each of the three rounds lists both ports.
                                         CountCase{"Usb2None",
                                                   kTd302,
                                                   u"0",
                                                   0,
                                                   {"\t\tPort 3\n", "\t\tPort 4\n", "\t\tPort 3\n", "\t\tPort 4\n",
                                                    "\t\tPort 3\n", "\t\tPort 4\n"}}),
                         [](const testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

// Events left from before the count question are dropped when the operator
// reported ports (all of them, or only one): a device plugged into a port of
// the other protocol and pulled again while the question was up is not taken
// for the first port's attach.
struct StaleCase {
  const char* name;
  const char* test;
  const char16_t* question;
  const char16_t* answer;  // typed, or the count shown when null
  std::vector<const char*> stray;
};

class StaleEventTest : public testing::TestWithParam<StaleCase> {};

TEST_P(StaleEventTest, StaleEventsAreDropped) {
  const StaleCase& c = GetParam();
  const auto stray = [&c](const promptkit::PromptRecord& p,
                          rigsim::Bench& bench) -> std::optional<promptkit::ScriptStep> {
    if (!Starts(p, c.question)) return std::nullopt;
    promptkit::ScriptStep step = c.answer ? promptkit::ScriptStep::Type(c.answer) : promptkit::ScriptStep::Ok();
    step.first = [&bench, &c](const promptkit::PromptRecord&) {
      for (const char* action : c.stray) EXPECT_FALSE(kxtest::PerformBenchAction(bench, action)) << action;
    };
    return step;
  };
  const kxtest::SuiteRunResult run = RunPorts(c.name, WriteBench(c.name, ""), {c.test}, stray);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  const kxtest::CallOutcome& call = Call(run, c.test);
  EXPECT_NE(call.verdict, kxtest::Verdict::Failed) << call.RowsText() << "\n" << run.output;
  EXPECT_TRUE(call.rows.empty()) << call.RowsText();
  EXPECT_TRUE(Has(run, c.test == std::string(kTd301Ss) ? "Testing Port ID = 1\n" : "Testing port 3\n")) << run.output;
  // The detach poll ends at the first read of an empty port in RxDetect.
  EXPECT_EQ(Count(run, "\nPLS = "), Count(run, "Testing Port ID = ")) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Stale, StaleEventTest,
    testing::Values(StaleCase{"SsAll", kTd301Ss, u"Enter the number of external 3.1 gen1 or gen2 ports", nullptr,
                              {"attach 0:3 hs", "detach 0:3"}},
                    StaleCase{"SsOne", kTd301Ss, u"Enter the number of external 3.1 gen1 or gen2 ports", u"1",
                              {"attach 0:3 hs", "detach 0:3"}},
                    StaleCase{"Usb2One", kTd302, u"Enter the number of external 2.0 ports", u"1",
                              {"attach 0:1 ss", "detach 0:1"}}),
    [](const testing::TestParamInfo<StaleCase>& info) { return std::string(info.param.name); });

// Devices that take 300 ms to connect once plugged in: the attach prompts
// wait for their events.
TEST(PortTestOperatorTest, SlowConnectionsAreWaitedFor) {
  fs::path bench = WriteBench("slow-connect", "");
  std::string text = ReadWhole(bench);
  for (const char* device : {R"("hs": { "speed": "HS")", R"("ss": { "speed": "SS")"}) {
    const size_t at = text.find(device);
    ASSERT_NE(at, std::string::npos) << device;
    text.insert(at + std::string(device).size(), R"(, "connectDelayMs": 300)");
  }
  std::ofstream(bench) << text;
  const kxtest::SuiteRunResult run = RunPorts("slow-connect", bench, {kTd301Ss, kTd302});
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  for (const char* test : {kTd301Ss, kTd302})
    EXPECT_EQ(Call(run, test).verdict, kxtest::Verdict::Passed) << test << "\n" << run.output;
  EXPECT_TRUE(Has(run, "Testing Port ID = 2\n")) << run.output;
}

// A device plugged into the port already tested is reported for that port.
TEST(PortTestOperatorTest, DeviceInATestedPortFails) {
  const auto samePort = [](const promptkit::PromptRecord& p,
                           rigsim::Bench& bench) -> std::optional<promptkit::ScriptStep> {
    if (!Starts(p, u"Please attach a SUPER Speed device to the 2nd SuperSpeed port.")) return std::nullopt;
    return kxtest::PerformFirst(bench, "attach 0:1 ss", promptkit::ScriptStep::LetTimeOut());
  };
  const kxtest::SuiteRunResult run = RunPorts("tested-port", WriteBench("tested-port", ""), {kTd301Ss}, samePort);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  const kxtest::CallOutcome& call = Call(run, kTd301Ss);
  EXPECT_EQ(call.verdict, kxtest::Verdict::Failed) << run.output;
  EXPECT_TRUE(call.Logged(kxtest::kXhciCatalogue, 401)) << call.RowsText();
  EXPECT_EQ(call.rows.size(), 1u) << call.RowsText();
}

// A device plugged into another port while the first is to be pulled: the
// detach prompt's event names that port.
TEST(PortTestOperatorTest, DetachEventOfAnotherPortFails) {
  const auto otherPort = [](const promptkit::PromptRecord& p,
                            rigsim::Bench& bench) -> std::optional<promptkit::ScriptStep> {
    if (p.text != u"Please detach the device from the port.") return std::nullopt;
    return kxtest::PerformFirst(bench, "attach 0:2 ssp", promptkit::ScriptStep::LetTimeOut());
  };
  const kxtest::SuiteRunResult run = RunPorts("detach-other", WriteBench("detach-other", ""), {kTd301Ss}, otherPort);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  const kxtest::CallOutcome& call = Call(run, kTd301Ss);
  EXPECT_EQ(call.verdict, kxtest::Verdict::Failed) << run.output;
  EXPECT_TRUE(call.Logged(kxtest::kXhciCatalogue, 401)) << call.RowsText();
  EXPECT_EQ(call.rows.size(), 1u) << call.RowsText();
  EXPECT_TRUE(Has(run, "Port change Event PortID = 2 expect port 1\n")) << run.output;
}

// A detach that leaves the link in Polling: the poll gives up after 200
// reads (10 s) and judges the last one.
TEST(PortTestOperatorTest, DetachPollGivesUpAfterTwoHundredReads) {
  const kxtest::SuiteRunResult run =
      RunPorts("detach-poll", Knob("detach-poll", "detachLeavesPolling"), {kTd301Ss});
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  const kxtest::CallOutcome& call = Call(run, kTd301Ss);
  EXPECT_TRUE(call.Logged(kxtest::kXhciCatalogue, 372)) << call.RowsText();
  EXPECT_EQ(Count(run, "\nPLS = 7\n"), 200u) << run.output;
}

// Root ports whose devices are built in are neither counted nor walked.
TEST(PortTestOperatorTest, NonRemovableRootPortsAreNotWalked) {
  const std::string ports = R"({ "protocol": "usb3", "maxSpeed": "SS" }, { "protocol": "usb3", "maxSpeed": "SSP" },
      { "protocol": "usb2" }, { "protocol": "usb2" },
      { "protocol": "usb3", "maxSpeed": "SSP", "nonRemovable": true }, { "protocol": "usb2", "nonRemovable": true })";
  const kxtest::SuiteRunResult run =
      RunPorts("non-removable", WriteBench("non-removable", "", ports), {kTd301Ss, kTd301Ssp, kTd302});
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  for (const char* test : {kTd301Ss, kTd301Ssp, kTd302})
    EXPECT_EQ(Call(run, test).verdict, kxtest::Verdict::Passed) << test << "\n" << run.output;
  EXPECT_TRUE(Has(run, "Hardware reports 2 SS exposed ports at root\n")) << run.output;
  EXPECT_TRUE(Has(run, "Hardware reports 1 SS exposed ports at root\n")) << run.output;
  EXPECT_TRUE(Has(run, "Hardware reports 2 2.0 exposed ports at root\n")) << run.output;
  EXPECT_FALSE(Has(run, "Tester reported that these ports are not accesible")) << run.output;
}

// Ordinals run from "1st" to "20th": the 21st port cannot be asked for.
TEST(PortTestOperatorTest, TwentyFirstPortFails) {
  std::string ports;
  for (int i = 0; i < 21; ++i) ports += std::string(i ? ", " : "") + R"({ "protocol": "usb3", "maxSpeed": "SS" })";
  const kxtest::SuiteRunResult run = RunPorts("21-ports", WriteBench("21-ports", "", ports), {kTd301Ss});
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  const kxtest::CallOutcome& call = Call(run, kTd301Ss);
  EXPECT_EQ(call.verdict, kxtest::Verdict::Failed) << run.output;
  ASSERT_FALSE(run.prompts.empty());
  size_t attaches = 0;
  for (const promptkit::PromptRecord& p : run.prompts) attaches += Starts(p, u"Please attach a ") ? 1 : 0;
  EXPECT_EQ(attaches, 20u);
  EXPECT_EQ(run.prompts.back().text, u"Please detach the device from the port.") << "the 20th port's detach";
  EXPECT_TRUE(Has(run, "Internal error:  GetOrdinalNumberString")) << run.output;
}

// ---- the port walks and the hot reset ----

constexpr const char* kTd304 = "TD.3.04  SuperSpeed Port Disable Test";
constexpr const char* kTd305 = "TD.3.05 USB 2.0 Port Disable Test";
constexpr const char* kTd306 = "TD.3.06  SuperSpeed Port Warm Reset Test";
constexpr const char* kTd316Hs = "TD.3.16 HotPortResetTest (HIGH Speed)";
constexpr const char* kTd316Ss = "TD.3.16 HotPortResetTest (SUPER Speed)";
constexpr const char* kWalkTests[] = {kTd304, kTd305, kTd306, kTd316Hs, kTd316Ss};

std::vector<std::string> WalkTests() { return {std::begin(kWalkTests), std::end(kWalkTests)}; }

// The port bench with a plain SuperSpeed device in the pile: a test that
// wants a high-speed device gets one plugged in, instead of a compliance
// device switched to high speed.
fs::path WalkBench(const std::string& name, const std::string& xhci, const std::string& controller = {}) {
  const fs::path path = WriteBench(name, xhci, {}, controller);
  std::string text = ReadWhole(path);
  const std::string compliance = R"("ss": { "speed": "SS", "model": "compliance", "identity": "superMutt" })";
  const size_t at = text.find(compliance);
  if (at == std::string::npos) throw std::runtime_error("no SuperSpeed device in the pile");
  text.replace(at, compliance.size(), R"("ss": { "speed": "SS", "descriptors": {
        "device": "12 01 20 03 00 00 00 09 5C 7A 23 00 00 01 00 00 00 01",
        "configurations": ["09 02 09 00 00 01 00 80 32"] } })");
  std::ofstream(path) << text;
  return path;
}

class PortWalkVerdictTest : public testing::TestWithParam<VerdictCase> {};

// The bench's exposed ports: SuperSpeed 0:1 and 0:2, USB 2 0:3 and 0:4.
// Each walk takes the ports of its kind in order (the operator starts from
// the first port of a kind after a prompt for another kind, and the walks
// alternate), one call each, and ends once all are tested (the suite would
// call it up to MaxPorts = 4 times); a failing call ends it at once.
void ExpectEveryPortWalked(const VerdictCase& c, const kxtest::SuiteRunResult& run,
                           const std::vector<std::string>& nextPorts) {
  const std::vector<std::string> superSpeed{"0:1", "0:2"}, usb2{"0:3", "0:4"};
  std::vector<std::string> expected;
  for (const char* test : {kTd304, kTd305, kTd306}) {
    const bool fails = std::any_of(c.failing.begin(), c.failing.end(),
                                   [test](const Failing& f) { return std::string(f.test) == test; });
    const std::vector<std::string>& ports = std::string(test) == kTd305 ? usb2 : superSpeed;
    const size_t calls = fails ? 1 : ports.size();
    EXPECT_EQ(run.FindAll(test).size(), calls) << test;
    expected.insert(expected.end(), ports.begin(), ports.begin() + static_cast<std::ptrdiff_t>(calls));
  }
  EXPECT_EQ(nextPorts, expected);
}

// Each test's calls: all pass, or the last one fails with its assertion
// (alone) or line, and the walk stops there.
TEST_P(PortWalkVerdictTest, EachProfileGetsItsVerdicts) {
  const VerdictCase& c = GetParam();
  std::vector<std::string> nextPorts;  // where the operator put the device at each "next port" prompt
  const kxtest::SuiteRunResult run =
      RunPorts(c.name, WalkBench(c.name, c.xhci, c.controller), WalkTests(), {}, [&nextPorts](rigsim::Bench& b) {
        for (const rigsim::PortAction& a : b.PortActions().Entries())
          if (a.kind == rigsim::PortActionKind::Mark && a.note.starts_with("operator: next port "))
            nextPorts.push_back(a.note.substr(std::string_view("operator: next port ").size()));
      });
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  ExpectEveryPortWalked(c, run, nextPorts);
  for (const char* test : kWalkTests) {
    const std::vector<const kxtest::CallOutcome*> calls = run.FindAll(test);
    ASSERT_FALSE(calls.empty()) << test << " did not run\n" << run.output;
    const kxtest::CallOutcome& last = *calls.back();
    for (size_t i = 0; i + 1 < calls.size(); ++i)
      EXPECT_EQ(calls[i]->verdict, kxtest::Verdict::Passed) << test << " call " << i << "\n" << run.output;
    const auto fails = std::find_if(c.failing.begin(), c.failing.end(),
                                    [test](const Failing& f) { return std::string(f.test) == test; });
    if (fails != c.failing.end()) {
      EXPECT_EQ(last.verdict, kxtest::Verdict::Failed) << test << " " << last.RowsText() << "\n" << run.output;
      if (fails->assertion != 0) {
        EXPECT_TRUE(last.Logged(kxtest::kXhciCatalogue, fails->assertion)) << test << " " << last.RowsText();
        EXPECT_EQ(last.rows.size(), 1u) << test << " " << last.RowsText();
      } else {
        EXPECT_TRUE(last.rows.empty()) << test << " " << last.RowsText();
        EXPECT_TRUE(Has(run, fails->line)) << fails->line << "\n" << run.output;
      }
    } else {
      EXPECT_EQ(last.verdict, kxtest::Verdict::Passed) << test << " " << last.RowsText() << "\n" << run.output;
      EXPECT_TRUE(last.rows.empty()) << test << " " << last.RowsText();
    }
  }
  if (c.line != nullptr) { EXPECT_TRUE(Has(run, c.line)) << c.line << "\n" << run.output; }
  if (c.attaches >= 0) {
    size_t walked = 0;
    for (const char* test : {kTd304, kTd305, kTd306}) walked += run.FindAll(test).size();
    EXPECT_EQ(walked, static_cast<size_t>(c.attaches)) << run.output;
  }
}

constexpr const char* kPcdOneText = "The xHC shall set the PCD flag to 1 in the USBSTS register.";
constexpr const char* kDisableEventText =
    "The xHC shall generate a Port Status Change Event when the CSC bit transitions to 1 in the PORTSC register(2)";

INSTANTIATE_TEST_SUITE_P(
    Profiles, PortWalkVerdictTest,
    testing::Values(
        Row("Good", "", {}, "Testing port 0x00000001.\nPort Power Control = 1"),
        Row("NoPortPowerControl", R"("ppc": 0)", {}, "Port Power Control = 0"),
        Row("PedWriteKept", Faults("pedWriteKept"), {Fails(kTd304, 568), Fails(kTd305, 568)}),
        Row("Usb3DisableSilent", Faults("usb3DisableSilent"), {Fails(kTd304, kDisableEventText)}),
        Row("RxDetectIgnored", Faults("rxDetectIgnoredWhenDisabled"), {Fails(kTd304, 378)}),
        Row("U3TakenWhenDisabled", Faults("u3TakenWhenDisabled"), {Fails(kTd305, 347)}),
        Row("WprReadsOne", Faults("wprReadsOne"), {Fails(kTd306, 630)}),
        Row("WrcNotSet", Faults("wrcNotSet"), {Fails(kTd306, 600)}),
        Row("PpDroppedByWarmReset", Faults("ppDroppedByWarmReset"), {Fails(kTd306, 580)}),
        Row("PrcClearedByZero", Faults("prcClearedByZero"), {Fails(kTd306, 606)}),
        Row("WrcClearedByZero", Faults("wrcClearedByZero"), {Fails(kTd306, 602)}),
        // A hot reset is a USB 3 port's: the USB 2 port of the high-speed run keeps PP.
        Row("PpDroppedByHotReset", Faults("ppDroppedByHotReset"), {Fails(kTd316Ss, 579)}),
        // The hot reset ends (PRC) but no Port Status Change Event tells it;
        // the warm resets of TD 3.06 still post theirs.
        Row("HotResetSilent", Faults("usb3HotResetSilent"),
            {Fails(kTd316Ss, "Port status change event did not occur after Hot Port Reset.")}),
        Row("PcdNotSet", Faults("pcdNotSet"), {Fails(kTd304, kPcdOneText), Fails(kTd306, kPcdOneText)}),
        Row("WrcKept", Faults("wrcKept"), {Fails(kTd306, 601)}),
        Row("PrcKept", Faults("prcKept"), {Fails(kTd306, 632)}),
        Row("PowerOnNotEnabled", Faults("usb3PowerOnNotEnabled"),
            {Fails(kTd304, "PORTSC=0x212e1\nThe xHC shall set the PED flag to 1 in the PORTSC register.")})),
    [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// The walks' edges: a controller without a port of the walk's kind (TD
// 3.04 and 3.06 keep the flags, so the suite calls them MaxPorts times; TD
// 3.05 ends the walk), and a controller without port power control whose
// device has not connected again after the power-on (TD 3.04 skips its
// second half, on each of the two SuperSpeed ports).
struct WalkEdgeCase {
  const char* name;
  const char* test;
  std::string ports;  // the controller's ports, or the bench's
  std::string xhci;
  const char* delayedDevice;  // a device of the pile that connects 20 s after it is powered, or null
  std::vector<const char*> lines;
  size_t calls;
  size_t prompts;
};

class PortWalkEdgeTest : public testing::TestWithParam<WalkEdgeCase> {};

TEST_P(PortWalkEdgeTest, EachEdgeEndsAsItShould) {
  const WalkEdgeCase& c = GetParam();
  fs::path bench = WriteBench(c.name, c.xhci, c.ports);
  if (c.delayedDevice != nullptr) {
    std::string text = ReadWhole(bench);
    const std::string device = std::string("\"") + c.delayedDevice + "\": {";
    const size_t at = text.find(device);
    ASSERT_NE(at, std::string::npos) << device;
    text.insert(at + device.size(), R"( "connectDelayMs": 20000,)");
    std::ofstream(bench) << text;
  }
  const kxtest::SuiteRunResult run = RunPorts(c.name, bench, {c.test});
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  const std::vector<const kxtest::CallOutcome*> calls = run.FindAll(c.test);
  EXPECT_EQ(calls.size(), c.calls) << run.output.substr(0, 4000);
  for (const kxtest::CallOutcome* call : calls)
    EXPECT_EQ(call->verdict, kxtest::Verdict::Passed) << call->RowsText() << "\n" << run.output.substr(0, 4000);
  for (const char* line : c.lines) EXPECT_TRUE(Has(run, line)) << line << "\n" << run.output.substr(0, 4000);
  EXPECT_EQ(run.prompts.size(), c.prompts) << run.output.substr(0, 4000);
}

constexpr const char* kUsb2Only = R"({ "protocol": "usb2" }, { "protocol": "usb2" })";
constexpr const char* kUsb3Only = R"({ "protocol": "usb3", "maxSpeed": "SS" }, { "protocol": "usb3", "maxSpeed": "SSP" })";

INSTANTIATE_TEST_SUITE_P(
    Edges, PortWalkEdgeTest,
    testing::Values(
        WalkEdgeCase{"NoSuperSpeedPortDisable", kTd304, kUsb2Only, "", nullptr,
                     {"No SUPER Speed exposed root hub ports.  Exiting test.\n"}, 255, 0},
        WalkEdgeCase{"NoSuperSpeedPortWarmReset", kTd306, kUsb2Only, "", nullptr,
                     {"There are no SuperSpeed exposed root ports.\n", "No exposed root ports.  Exiting test.\n"},
                     255, 0},
        WalkEdgeCase{"NoUsb2Port", kTd305, kUsb3Only, "", nullptr, {"No exposed 2.0 ports to test.\n"}, 1, 0},
        WalkEdgeCase{"NoUsb2PortHotReset", kTd316Hs, kUsb3Only, "", nullptr,
                     {"No root ports for this device speed.  Exiting test.\n"}, 1, 0},
        WalkEdgeCase{"NoPowerControlSlowDevice", kTd304, "", R"("ppc": 0)", "ss",
                     {"Skipping second half of test because PPC = 0\n"}, 2, 2}),
    [](const testing::TestParamInfo<WalkEdgeCase>& info) { return std::string(info.param.name); });

// A controller with a USB 2 hub built in behind a root port without a
// connector: TD 3.16 resets that port, whatever the speed, without a prompt.
TEST(PortWalkHubTest, TheEmbeddedHubsPortIsResetWithoutAPrompt) {
  fs::path bench = WriteBench("embedded-hub", "",
                              R"({ "protocol": "usb3", "maxSpeed": "SS" }, { "protocol": "usb3", "maxSpeed": "SSP" },
      { "protocol": "usb2" }, { "protocol": "usb2" }, { "protocol": "usb2", "nonRemovable": true, "device": "hub4" })");
  std::string text = ReadWhole(bench);
  text = command_runs::WithHub4(text);
  std::ofstream(bench) << text;
  kxtest::SuiteRunRequest request;
  request.suite = PortsSuite("embedded-hub", {kTd316Hs, kTd316Ss});
  request.bench = bench;
  request.responder = [](const promptkit::PromptRecord& prompt, rigsim::Bench& b) {
    return kxtest::BenchOperatorAnswer(prompt, b, {});
  };
  std::vector<uint8_t> resetPorts;
  request.afterRun = [&resetPorts](rigsim::Bench& b) {
    for (const rigsim::PortAction& a : b.PortActions().Entries())
      if (a.kind == rigsim::PortActionKind::RegisterWrite && a.request == 0 && a.value == 0x210)
        resetPorts.push_back(a.port.rootPort);
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  for (const char* test : {kTd316Hs, kTd316Ss})
    EXPECT_EQ(Call(run, test).verdict, kxtest::Verdict::Passed) << test << "\n" << run.output;
  // The suite start asks for the hub's ports without connector; the tests ask nothing.
  for (const promptkit::PromptRecord& p : run.prompts)
    EXPECT_TRUE(Starts(p, u"Select user inaccessible ports")) << kx::platform::Utf16ToUtf8(p.text);
  EXPECT_EQ(Count(run, "    Port 5 is non-removable"), 2u) << run.output;
  EXPECT_EQ(resetPorts, (std::vector<uint8_t>{5, 5})) << "the hub's root port, once per speed";
}

// TD 3.04 powers every other removable root port on again after its turn.
TEST(PortWalkHubTest, PortDisableLeavesTheOtherPortsPowered) {
  kxtest::SuiteRunRequest request;
  request.suite = PortsSuite("other-ports-powered", {kTd304});
  request.bench = WriteBench("other-ports-powered", "");
  request.responder = [](const promptkit::PromptRecord& prompt, rigsim::Bench& b) {
    return kxtest::BenchOperatorAnswer(prompt, b, {});
  };
  std::vector<uint32_t> unpowered;
  request.afterRun = [&unpowered](rigsim::Bench& b) {
    for (uint8_t port = 1; port <= 4; ++port) {
      uint32_t portsc = 0;
      b.Controller(0).PortStatus(port, portsc);
      if ((portsc & 0x200u) == 0) unpowered.push_back(port);
    }
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_EQ(Call(run, kTd304).verdict, kxtest::Verdict::Passed) << run.output;
  EXPECT_TRUE(unpowered.empty()) << unpowered.size() << " ports left unpowered";
}

}  // namespace port_test_runs
