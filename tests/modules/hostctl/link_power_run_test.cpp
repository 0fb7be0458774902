// The link power tests end to end on the simulated bench, through the suite
// harness and the bench operator: TD 2.23 for a SuperSpeed, a SuperSpeed
// Plus and a USB 2.0 device, and the port walks of TD 3.07 to 3.11. The
// good controller and its versions pass (or skip where they must); each
// knob fails the tests that make its check, with the assertion or line of
// that check, and the walks visit every exposed port of their kind.
#include <gtest/gtest.h>

#include <benchcore/Registry.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "command_runs.h"

// Named: the harness tests of the module share one unity source.
namespace link_power_runs {

namespace fs = std::filesystem;
using command_runs::Count;
using command_runs::ExpectRan;
using command_runs::Has;
using command_runs::ReadWhole;

const fs::path kHere = fs::path(KX_SOURCE_ROOT) / "tests/modules/hostctl";
constexpr const char* kSettingsKey = "Software\\Korrin\\TestServices";

constexpr const char* kTd223Ss = "TD.2.23 U3 Entry Capability Test (SUPER Speed)";
constexpr const char* kTd223Ssp = "TD.2.23 U3 Entry Capability Test (SUPER Speed Plus)";
constexpr const char* kTd223Usb2 = "TD.2.23 U3 Entry Capability Test (USB 2.0)";
constexpr const char* kTd307 = "TD.3.07 SuperSpeed Port Suspend and Resume Test";
constexpr const char* kTd308 = "TD.3.08  USB 2.0 Port Suspend and Resume Test";
constexpr const char* kTd309 = "TD.3.09 SuperSpeed Port Remote Wakeup Test";
constexpr const char* kTd310 = "TD.3.10 USB 2.0 Port Remote Wakeup Test";
constexpr const char* kTd311 = "TD.3.11 USB 2.0 Hardware LPM Test";
constexpr const char* kTd223[] = {kTd223Ss, kTd223Ssp, kTd223Usb2};
constexpr const char* kWalks[] = {kTd307, kTd308, kTd309, kTd310, kTd311};

// Two exposed SuperSpeed ports (the second reaches SuperSpeed Plus) and two
// USB 2 ports; the pile: compliance devices at high speed and SuperSpeed, a
// high-speed device whose BOS declares LPM, a SuperSpeed Plus device.
fs::path WriteBench(const std::string& name, const std::string& xhci, const std::string& ssKnobs = {},
                    const std::string& ports = {}, const std::string& controller = {}) {
  const std::string defaultPorts = R"({ "protocol": "usb3", "maxSpeed": "SS" }, { "protocol": "usb3", "maxSpeed": "SSP" },
        { "protocol": "usb2" }, { "protocol": "usb2" })";
  const std::string text = R"({ "controllers": [ { "name": "Simulated xHCI test stack #0",
      "hostId": "KX simulated xHCI controller", )" + controller + R"("xhci": { )" + xhci + R"( },
      "ports": [ )" + (ports.empty() ? defaultPorts : ports) + R"( ] } ],
    "devices": {
      "hs": { "speed": "HS", "model": "compliance", "identity": "mutt" },
      "lpm": { "speed": "HS", "descriptors": {
        "device": "12 01 01 02 00 00 00 40 5C 7A 31 00 00 01 00 00 00 01",
        "configurations": ["09 02 09 00 00 01 00 80 32"],
        "bos": "05 0F 0C 00 01  07 10 02 02 00 00 00" } },
      "ss": { "speed": "SS", "model": "compliance", "identity": "superMutt")" +
                           (ssKnobs.empty()           ? std::string()
                            : ssKnobs.front() == ',' ? ssKnobs
                                                     : R"(, "knobs": { )" + ssKnobs + " }") +
                           R"( },
      "ssp": { "speed": "SSP", "descriptors": {
        "device": "12 01 20 03 00 00 00 09 5C 7A 24 00 00 01 00 00 00 01",
        "configurations": ["09 02 09 00 00 01 00 80 32"],
        "bos": "05 0F 19 00 01  14 10 0A 00 01 00 00 00 00 11 00 00 30 40 0A 00 B0 40 0A 00" } }
    } })";
  const fs::path path = kxtest::HarnessFolder() / ("linkpower-" + name + ".json");
  std::ofstream(path) << text;
  return path;
}

// The group suite, with only the tests of `keep` (all when empty); a port
// walk's group goes with its test.
fs::path LinkSuite(const std::string& name, const std::vector<std::string>& keep) {
  const std::string text = command_runs::KeepOnlyTests(ReadWhole(kHere / "suites/linkpower.kxtests"), keep);
  const fs::path out = kxtest::HarnessFolder() / ("linkpower-" + name + ".kxtests");
  std::ofstream(out) << text;
  return out;
}

struct LinkRun {
  kxtest::SuiteRunResult run;
  std::vector<std::string> nextPorts;  // where the operator put the device at each "next port" prompt
};

LinkRun RunLink(const std::string& name, const fs::path& bench, const std::vector<std::string>& keep = {},
                std::optional<uint32_t> maxUsb32Speed = std::nullopt) {
  kxtest::HarnessFolder();  // the settings store of the process is the harness's from here on
  if (maxUsb32Speed) {
    EXPECT_TRUE(TS_SetRegistryDword(HKEY_LOCAL_MACHINE, kSettingsKey, "MaxUSB32Speed", *maxUsb32Speed));
  }
  LinkRun out;
  kxtest::SuiteRunRequest request;
  request.suite = LinkSuite(name, keep);
  request.bench = bench;
  request.responder = [](const promptkit::PromptRecord& prompt, rigsim::Bench& b) {
    return kxtest::BenchOperatorAnswer(prompt, b, {});
  };
  request.afterRun = [&out](rigsim::Bench& b) {
    for (const rigsim::PortAction& a : b.PortActions().Entries())
      if (a.kind == rigsim::PortActionKind::Mark && a.note.starts_with("operator: next port "))
        out.nextPorts.push_back(a.note.substr(std::string_view("operator: next port ").size()));
  };
  out.run = kxtest::RunSuiteFile(request);
  if (maxUsb32Speed) TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, kSettingsKey, "MaxUSB32Speed");
  return out;
}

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
  std::vector<const char*> lines = {};  // lines the run logs
  std::string ssKnobs = {};             // the SuperSpeed compliance device's knobs (or more members, from a ",")
  // Tests left out of the run: without TD 2.23's SuperSpeed Plus prompt,
  // which pulls the SuperSpeed compliance device, its USB 2.0 call would
  // find that device and switch it to high speed.
  std::vector<std::string> dropped = {};
  std::vector<std::string> unvisited = {};  // walks that end before their prompt
  std::vector<std::string> warned = {};     // tests whose calls end with a warning (an event dropped)
};

// Whether a call of the test (its label without the speed in brackets is
// the title its log section starts with) logged the line.
bool LoggedByTest(const kxtest::SuiteRunResult& run, const std::string& label, const std::string& line) {
  const std::string start = "Now Starting Test: " + label.substr(0, label.find(" ("));
  for (size_t at = run.output.find(start); at != std::string::npos; at = run.output.find(start, at + 1)) {
    const size_t end = run.output.find("Now Starting Test: ", at + start.size());
    if (run.output.substr(at, end == std::string::npos ? std::string::npos : end - at).find(line) != std::string::npos)
      return true;
  }
  return false;
}

const Failing* FailingOf(const VerdictCase& c, const std::string& test) {
  const auto it =
      std::find_if(c.failing.begin(), c.failing.end(), [&test](const Failing& f) { return test == f.test; });
  return it == c.failing.end() ? nullptr : &*it;
}

// The verdict of a call that does not fail.
kxtest::Verdict Unfailed(const VerdictCase& c, const std::string& test) {
  const bool warned = std::find(c.warned.begin(), c.warned.end(), test) != c.warned.end();
  return warned ? kxtest::Verdict::Warning : kxtest::Verdict::Passed;
}

void ExpectVerdict(const VerdictCase& c, const kxtest::SuiteRunResult& run, const std::string& test,
                   const kxtest::CallOutcome& call) {
  if (const Failing* fails = FailingOf(c, test)) {
    EXPECT_EQ(call.verdict, kxtest::Verdict::Failed) << test << " " << call.RowsText() << "\n" << run.output;
    if (fails->assertion != 0) {
      EXPECT_TRUE(call.Logged(kxtest::kXhciCatalogue, fails->assertion)) << test << " " << call.RowsText();
      EXPECT_EQ(call.rows.size(), 1u) << test << " " << call.RowsText();
    } else {
      EXPECT_TRUE(call.rows.empty()) << test << " " << call.RowsText();
      EXPECT_TRUE(LoggedByTest(run, test, fails->line)) << test << ": " << fails->line << "\n" << run.output;
    }
  } else {
    EXPECT_EQ(call.verdict, Unfailed(c, test)) << test << " " << call.RowsText() << "\n" << run.output;
    EXPECT_TRUE(call.rows.empty()) << test << " " << call.RowsText();
  }
}

// The exposed ports each walk visits, in order: the SuperSpeed walks 0:1
// and 0:2, the USB 2 walks 0:3 and 0:4. The operator starts a walk after
// the port of the last "next port" prompt when that port is of its kind,
// else at the first; a failing call ends its walk, and a walk that ends
// before its prompt (`c.unvisited`) visits none.
std::vector<std::string> ExpectedVisits(const VerdictCase& c) {
  std::vector<std::string> expected;
  for (const char* test : kWalks) {
    if (std::find(c.unvisited.begin(), c.unvisited.end(), test) != c.unvisited.end()) continue;
    const bool superSpeed = test == std::string(kTd307) || test == std::string(kTd309);
    const std::vector<std::string> ports = superSpeed ? std::vector<std::string>{"0:1", "0:2"}
                                                      : std::vector<std::string>{"0:3", "0:4"};
    const auto last = expected.empty() ? ports.end() : std::find(ports.begin(), ports.end(), expected.back());
    const size_t at = last == ports.end() ? 0 : static_cast<size_t>(last - ports.begin()) + 1;
    const size_t calls = FailingOf(c, test) ? 1 : ports.size();
    for (size_t i = 0; i < calls; ++i) expected.push_back(ports[(at + i) % ports.size()]);
  }
  return expected;
}

class LinkPowerVerdictTest : public testing::TestWithParam<VerdictCase> {};

TEST_P(LinkPowerVerdictTest, EachProfileGetsItsVerdicts) {
  const VerdictCase& c = GetParam();
  std::vector<std::string> keep;
  for (const char* test : kTd223)
    if (std::find(c.dropped.begin(), c.dropped.end(), test) == c.dropped.end()) keep.push_back(test);
  keep.insert(keep.end(), std::begin(kWalks), std::end(kWalks));
  const LinkRun link = RunLink(c.name, WriteBench(c.name, c.xhci, c.ssKnobs), keep);
  const kxtest::SuiteRunResult& run = link.run;
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  for (size_t i = 0; i < keep.size() - std::size(kWalks); ++i)
    ExpectVerdict(c, run, keep[i], command_runs::Call(run, keep[i].c_str()));
  for (const char* test : kWalks) {
    const std::vector<const kxtest::CallOutcome*> calls = run.FindAll(test);
    ASSERT_FALSE(calls.empty()) << test << " did not run\n" << run.output;
    for (size_t i = 0; i + 1 < calls.size(); ++i)
      EXPECT_EQ(calls[i]->verdict, Unfailed(c, test)) << test << " call " << i << "\n" << run.output;
    ExpectVerdict(c, run, test, *calls.back());
  }
  EXPECT_EQ(link.nextPorts, ExpectedVisits(c));
  for (const char* line : c.lines) EXPECT_TRUE(Has(run, line)) << line << "\n" << run.output;
}

std::string Faults(const char* knob) { return std::string(R"("faults": [")") + knob + "\"]"; }

constexpr const char* kPlcOne = "The xHC shall set the PLC flag to 1 in the PORTSC register\n";

INSTANTIATE_TEST_SUITE_P(
    Profiles, LinkPowerVerdictTest,
    testing::Values(
        VerdictCase{"Good", "", {}, {"U3C capability = 1\n", "Testing U3EntryEnable = 1 on port #1\n",
                                     "Testing U3EntryEnable = 1 on port #3\n", "HLC = 1  BLC = 1\n",
                                     "3 seconds later, Device generate Remote Wake Up.\n"}},
        VerdictCase{"NoU3EntryCapability", R"("hccParams2": "0x12C")", {}, {"U3C capability = 0\n"}},
        VerdictCase{"Version110", R"("hciVersion": "0x0110")", {}, {"HCI = 110\n", "Testing U3EntryEnable = 1 on port #2\n"}},
        VerdictCase{"Version100", R"("hciVersion": "0x0100")", {},
                    {"Gen 2 device speed not available on xHC 1.0.", "1.0 xHC check PLS == 15\n", "HCI = 100\n",
                     "Testing U3EntryEnable = 1 on port #3\n"},
                    {}, {kTd223Ss}},
        VerdictCase{"Version096", R"("hciVersion": "0x0096", "usb2ResumeShowsU3": 1)", {},
                    {"Gen 2 device speed not available on xHC 1.0.", "0.96 xHC check PLS == 3 or 15\n",
                     "Skipping this test because HCI version = 96\n"},
                    {}, {kTd223Ss}, {kTd311}},
        VerdictCase{"EventAtU3EntryWithoutU3e", Faults("u3EntryEventWithoutU3e"),
                    {Fails(kTd223Ss, "Should not have received port status change when device entered suspend state"),
                     Fails(kTd223Ssp, "Should not have received port status change"),
                     Fails(kTd223Usb2, "Should not have received port status change"), Fails(kTd309, 350),
                     Fails(kTd310, 350)}},
        VerdictCase{"NoEventAtU3Entry", Faults("u3EntryNoEvent"),
                    {Fails(kTd223Ss, 469), Fails(kTd223Ssp, 469), Fails(kTd223Usb2, 469)}},
        VerdictCase{"NoPlcAtU3Entry", Faults("u3EntryNoPlc"),
                    {Fails(kTd223Ss, 560), Fails(kTd223Ssp, 560), Fails(kTd223Usb2, 560)}},
        VerdictCase{"U3TakenWithoutLws", Faults("u3WithoutLws"), {Fails(kTd307, 348), Fails(kTd308, 348)}},
        VerdictCase{"LwsReadsOne", Faults("lwsReadsOne"), {Fails(kTd307, 589), Fails(kTd308, 589)}},
        VerdictCase{"PcdNotSet", Faults("pcdNotSet"),
                    {Fails(kTd307, "The xHC shall set the PCD flag to 1 in the USBSTS register."),
                     Fails(kTd308, "The xHC shall set the PCD flag to 1 in the USBSTS register.")}},
        VerdictCase{"ResumeWithoutPlc", Faults("resumeEventWithoutPlc"),
                    {Fails(kTd307, 353), Fails(kTd308, 353), Fails(kTd309, kPlcOne), Fails(kTd310, kPlcOne)}},
        // The resume's event is only logged by TD 2.23.
        VerdictCase{"ResumeWithoutEvent", Faults("resumeNoEvent"),
                    {Fails(kTd307, "The xHC shall generate a Port Status Change Event when the PLC flag transitions "
                                   "to 1 in the PORTSC register."),
                     Fails(kTd308, 354)},
                    {"No port status change event after 1000ms\n"}},
        // The resume's PLC of TD 2.23's first round stays set: the U3 entry
        // of the second raises no new event.
        VerdictCase{"PlcKept", Faults("plcKept"),
                    {Fails(kTd223Ss, 469), Fails(kTd223Ssp, 469), Fails(kTd223Usb2, 469), Fails(kTd307, 610),
                     Fails(kTd308, 610), Fails(kTd309, 610), Fails(kTd310, 610)}},
        VerdictCase{"U3EntryPlcKept", Faults("u3EntryPlcKept"),
                    {Fails(kTd223Ss, "The xHC shall set the PLC flag to 0 in the PORTSC register after being cleared."),
                     Fails(kTd223Ssp, "The xHC shall set the PLC flag to 0 in the PORTSC register after being"),
                     Fails(kTd223Usb2, "The xHC shall set the PLC flag to 0 in the PORTSC register after being")}},
        VerdictCase{"PlcClearedByZero", Faults("plcClearedByZero"), {Fails(kTd307, 611)}},
        // TD 2.23 fails softly in each round; TD 3.09 and 3.10 do not look at the resume's
        // event, but their wait drops it with a warning.
        VerdictCase{"ResumeEventNamesAnotherPort", Faults("resumeEventPortMirrored"),
                    {Fails(kTd223Ss, "Port status change for wrong port (1)\n"),
                     Fails(kTd223Ssp, "Port status change for wrong port (2)\n"),
                     Fails(kTd223Usb2, "Port status change for wrong port (3)\n"),
                     Fails(kTd307, "The xHC shall generate a Port Status Change Event when the PLC flag transitions "
                                   "to 1 in the PORTSC register."),
                     Fails(kTd308, 354)},
                    {"The following unexpected Event was discarded while waiting for the Port Status Change Event "
                     "about the port 1.\n"},
                    {}, {}, {}, {kTd309, kTd310}},
        VerdictCase{"ResumeShowsU3OnVersion1", R"("usb2ResumeShowsU3": 1)",
                    {Fails(kTd308, "The xHC shall set the PLS field to 15 in the PORTSC register.")}},
        VerdictCase{"WakeSkipsResume", Faults("wakeSkipsResume"), {Fails(kTd309, 350), Fails(kTd310, 350)}},
        VerdictCase{"WakeWithoutPlc", Faults("wakeWithoutPlc"), {Fails(kTd309, 351), Fails(kTd310, 351)}},
        VerdictCase{"DeviceNeverWakes", "", {Fails(kTd309, 350)}, {}, R"("neverWakes": true)"},
        VerdictCase{"HleNotKept", Faults("hleNotKept"), {Fails(kTd311, 416)},
                    {"HLE bit is 0 after writing a 1 to the register.\n"}},
        VerdictCase{"NoHardwareL1", Faults("noHardwareL1"), {Fails(kTd311, 821)},
                    {"PortLinkState should be 2 indicating the USB2 link has entered L1\n"}},
        // The USB 2.0 device of TD 2.23 is enumerated to see what it is.
        VerdictCase{"AddressDeviceFails", Faults("addressDeviceTransactionError"),
                    {Fails(kTd223Usb2, "Address Device Command failed.\n"), Fails(kTd309, "Address Device Command is failed.\n"),
                     Fails(kTd310, "Address Device Command is failed.\n"),
                     Fails(kTd311, "Address Device Command with the BSR bit set to 0 failed.\n")}},
        VerdictCase{"DeviceRefusesU3", "",
                    {Fails(kTd223Ss, "The device was not in suspend state.\n"), Fails(kTd307, 390),
                     Fails(kTd309, "The device was not suspend state.\n")},
                    {}, R"(, "refusesU3": true)"},
        VerdictCase{"Usb2SuspendIgnored", Faults("usb2SuspendIgnored"),
                    {Fails(kTd223Usb2, "The device was not in suspend state.\n"),
                     Fails(kTd308, "The xHC shall set the PLS field to 3 in the PORTSC register.\n"),
                     Fails(kTd310, "The device was not in suspend state.\n")}},
        VerdictCase{"ResumeStateKept", Faults("resumeStateKept"),
                    {Fails(kTd223Usb2, "Port did not resume to U0.  Current state is 15\n"), Fails(kTd308, 354), Fails(kTd309, "The xHC shall set the PLS field to 0 in the PORTSC register\n"),
                     Fails(kTd310, "The xHC shall set the PLS field to 0 in the PORTSC register\n")}},
        VerdictCase{"EvaluateRefused", Faults("evaluateRefusesExitLatency"), {Fails(kTd311, 99)}},
        VerdictCase{"ExitLatencyNotTaken", Faults("evaluateDropsExitLatency"), {Fails(kTd311, 705)},
                    {"Max Exit Latency is zero\n"}},
        VerdictCase{"NoBesl", R"("usb2Blc": 0)", {Fails(kTd311, 417)}, {}, {}, {}, {kTd311}},
        VerdictCase{"NoHardwareLpm", R"("usb2Hlc": 0)", {Fails(kTd311, 823)}, {}, {}, {}, {kTd311}},
        VerdictCase{"NoHardwareLpmOnVersion100", R"("hciVersion": "0x0100", "usb2Hlc": 0)", {},
                    {"Skipping this test because hardware LPM is not supported\n"}, {}, {kTd223Ss}, {kTd311}}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// The good bench's run, port by port: TD 3.10 alone says it set the wake
// time, each wake test announces the wake, and TD 3.11 programs PORTHLPMC
// (HIRDM 1, L1 Timeout 4, BESLD 6) and PORTPMSC (BESL 1, the slot, HLE 1)
// of each USB 2 port it tests. The device wakes 3 s (logical time) after
// its link was suspended; the test resumes the port right after.
TEST(LinkPowerGoodBenchTest, EachWalkDoesItsSteps) {
  kxtest::SuiteRunRequest request;
  request.suite = LinkSuite("good-steps", {kTd309, kTd310, kTd311});
  request.bench = WriteBench("good-steps", "");
  request.responder = [](const promptkit::PromptRecord& prompt, rigsim::Bench& b) {
    return kxtest::BenchOperatorAnswer(prompt, b, {});
  };
  std::vector<std::pair<uint8_t, uint32_t>> hlpmc, pmsc;
  std::vector<uint64_t> suspendToResumeMs;  // TD 3.09, port by port
  request.afterRun = [&](rigsim::Bench& b) {
    uint64_t suspendedAt = 0;
    for (const rigsim::PortAction& a : b.PortActions().Entries()) {
      if (a.kind != rigsim::PortActionKind::RegisterWrite) continue;
      if (a.request == 0 && a.port.rootPort <= 2 && a.value == 0x10260) suspendedAt = a.timeUs;
      if (a.request == 0 && a.port.rootPort <= 2 && a.value == 0x10200 && suspendedAt != 0)
        suspendToResumeMs.push_back((a.timeUs - std::exchange(suspendedAt, 0)) / 1000);
      if (a.request == 0xC) hlpmc.emplace_back(a.port.rootPort, a.value);
      if (a.request == 0x4) pmsc.emplace_back(a.port.rootPort, a.value);
    }
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_TRUE(run.NotPassed().empty()) << run.output;
  EXPECT_EQ(Count(run, "Set device sleep time for 3 seconds.\n"), 2u);
  EXPECT_EQ(Count(run, "3 seconds later, Device generate Remote Wake Up.\n"), 4u);
  EXPECT_EQ(Count(run, "Suspend port.\n"), 2u);
  // A new controller reset before each call: slot 1 each time.
  EXPECT_EQ(hlpmc, (std::vector<std::pair<uint8_t, uint32_t>>{{3, 0x1811}, {4, 0x1811}}));
  EXPECT_EQ(pmsc, (std::vector<std::pair<uint8_t, uint32_t>>{{3, 0x10110}, {4, 0x10110}}));
  ASSERT_EQ(suspendToResumeMs.size(), 2u);
  for (const uint64_t ms : suspendToResumeMs) {
    EXPECT_GE(ms, 3000u);
    EXPECT_LT(ms, 3400u);
  }
}

// ---- the walks' edges ----

// A walk on a bench without a port of its kind: TD 3.07 and 3.10 keep the
// flags (the suite calls them MaxPorts times), TD 3.08 and 3.11 end the
// walk; TD 3.09 asks at once, and the operator, without a port for the
// device, aborts.
struct WalkEdgeCase {
  const char* name;
  const char* test;
  std::string ports;
  std::string controller;
  kxtest::Verdict verdict;
  size_t calls;
  std::vector<const char*> lines;
  size_t prompts;
};

class LinkWalkEdgeTest : public testing::TestWithParam<WalkEdgeCase> {};

TEST_P(LinkWalkEdgeTest, EachEdgeEndsAsItShould) {
  const WalkEdgeCase& c = GetParam();
  kxtest::SuiteRunRequest request;
  request.suite = LinkSuite(c.name, {c.test});
  request.bench = WriteBench(c.name, "", {}, c.ports, c.controller);
  request.responder = [](const promptkit::PromptRecord& prompt, rigsim::Bench& b) {
    return kxtest::BenchOperatorAnswer(prompt, b, {});
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  const std::vector<const kxtest::CallOutcome*> calls = run.FindAll(c.test);
  EXPECT_EQ(calls.size(), c.calls) << run.output.substr(0, 4000);
  for (const kxtest::CallOutcome* call : calls)
    EXPECT_EQ(call->verdict, c.verdict) << call->RowsText() << "\n" << run.output.substr(0, 4000);
  for (const char* line : c.lines) EXPECT_TRUE(Has(run, line)) << line << "\n" << run.output.substr(0, 4000);
  EXPECT_EQ(run.prompts.size(), c.prompts) << run.output.substr(0, 4000);
}

constexpr const char* kUsb2Only = R"({ "protocol": "usb2" }, { "protocol": "usb2" })";
constexpr const char* kUsb3Only = R"({ "protocol": "usb3", "maxSpeed": "SS" }, { "protocol": "usb3", "maxSpeed": "SSP" })";

INSTANTIATE_TEST_SUITE_P(
    Edges, LinkWalkEdgeTest,
    testing::Values(
        WalkEdgeCase{"NoSuperSpeedPortSuspend", kTd307, kUsb2Only, "", kxtest::Verdict::Passed, 255,
                     {"No exposed root ports.  Exiting test.\n"}, 0},
        WalkEdgeCase{"NoUsb2PortSuspend", kTd308, kUsb3Only, "", kxtest::Verdict::Passed, 1,
                     {"No exposed 2.0 ports to test.\n"}, 0},
        WalkEdgeCase{"NoSuperSpeedPortWake", kTd309, kUsb2Only, "", kxtest::Verdict::Aborted, 1, {}, 1},
        WalkEdgeCase{"NoUsb2PortWake", kTd310, kUsb3Only, "", kxtest::Verdict::Passed, 255,
                     {"No root ports for this device speed.  Exiting test.\n"}, 0},
        // A USB 2 capability (with HLC) whose one port has no connector.
        WalkEdgeCase{"NoUsb2PortLpm", kTd311,
                     std::string(kUsb3Only) + R"(, { "protocol": "usb2", "nonRemovable": true })", "",
                     kxtest::Verdict::Passed, 1,
                     {"There are no 2.0 exposed root ports.\n", "2.0 ports are not supported on this xHC\n"}, 0}),
    [](const testing::TestParamInfo<WalkEdgeCase>& info) { return std::string(info.param.name); });

// The first USB 2.0 capability without HLC, a later one with it: the test
// goes on past its capability check, and then leaves each port's PORTHLPMC
// and PORTPMSC alone.
TEST(LinkPowerLpmTest, FirstCapabilityWithoutHlcLeavesThePortAlone) {
  const std::string ports = R"({ "protocol": "usb2" }, { "protocol": "usb3", "maxSpeed": "SS" }, { "protocol": "usb2" })";
  kxtest::SuiteRunRequest request;
  request.suite = LinkSuite("hlc-later", {kTd311});
  request.bench = WriteBench("hlc-later", R"("usb2Hlc": 2)", {}, ports);
  request.responder = [](const promptkit::PromptRecord& prompt, rigsim::Bench& b) {
    return kxtest::BenchOperatorAnswer(prompt, b, {});
  };
  size_t lpmWrites = 0;
  request.afterRun = [&lpmWrites](rigsim::Bench& b) {
    for (const rigsim::PortAction& a : b.PortActions().Entries())
      if (a.kind == rigsim::PortActionKind::RegisterWrite && (a.request == 0x4 || a.request == 0xC)) ++lpmWrites;
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  const std::vector<const kxtest::CallOutcome*> calls = run.FindAll(kTd311);
  ASSERT_EQ(calls.size(), 2u) << run.output;
  for (const kxtest::CallOutcome* call : calls)
    EXPECT_EQ(call->verdict, kxtest::Verdict::Passed) << call->RowsText() << "\n" << run.output;
  EXPECT_TRUE(Has(run, "HLC = 1  BLC = 1\n")) << run.output;
  EXPECT_EQ(lpmWrites, 0u) << "PORTPMSC and PORTHLPMC written";
}

// TD 3.10 walks a device behind a USB 2.0 hub too: the hub port's suspend
// is checked, not the root port's link state; a device that never wakes
// leaves the hub port suspended.
class LinkPowerHubWakeTest : public testing::TestWithParam<bool> {};

TEST_P(LinkPowerHubWakeTest, HubPortIsCheckedBySuspendOnly) {
  const bool wakes = GetParam();
  const std::string ports =
      R"({ "protocol": "usb2" }, { "protocol": "usb2", "nonRemovable": true, "device": "hub4" })";
  fs::path bench = WriteBench(wakes ? "hub-wake" : "hub-no-wake", "", {}, ports);
  std::string text = ReadWhole(bench);
  if (!wakes) {
    const std::string hs = R"("identity": "mutt")";
    text.insert(text.find(hs) + hs.size(), R"(, "knobs": { "neverWakes": true })");
  }
  text = command_runs::WithHub4(text);
  std::ofstream(bench) << text;
  kxtest::SuiteRunRequest request;
  request.suite = LinkSuite(wakes ? "hub-wake" : "hub-no-wake", {kTd310});
  request.bench = bench;
  bool behindHub = false;
  request.responder = [&behindHub](const promptkit::PromptRecord& prompt, rigsim::Bench& b) {
    // The first device goes behind the hub, the next into the root port.
    if (!behindHub && prompt.text == u"Please attach a compliance HIGH Speed device to next port.") {
      behindHub = true;
      return kxtest::PerformFirst(b, "attach 0:2/1 hs", promptkit::ScriptStep::LetTimeOut());
    }
    if (behindHub && prompt.text == u"Please attach a compliance HIGH Speed device to next port.") {
      EXPECT_FALSE(kxtest::PerformBenchAction(b, "detach 0:2/1"));
    }
    return kxtest::BenchOperatorAnswer(prompt, b, {});
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  const std::vector<const kxtest::CallOutcome*> calls = run.FindAll(kTd310);
  EXPECT_EQ(Count(run, "Skipping link state check, this device is behind a 2.0 hub.\n"), 1u) << run.output;
  if (!wakes) {
    ASSERT_EQ(calls.size(), 1u) << run.output;
    EXPECT_EQ(calls[0]->verdict, kxtest::Verdict::Failed) << run.output;
    EXPECT_TRUE(Has(run, "The hub port is still suspended\n")) << run.output;
    return;
  }
  ASSERT_EQ(calls.size(), 2u) << run.output;
  for (const kxtest::CallOutcome* call : calls)
    EXPECT_EQ(call->verdict, kxtest::Verdict::Passed) << call->RowsText() << "\n" << run.output;
  EXPECT_EQ(Count(run, "Skipping link state change check, this device is behind a 2.0 hub.\n"), 1u) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Devices, LinkPowerHubWakeTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Wakes" : "NeverWakes");
                         });

// ---- TD 2.23's edges ----

// One TD 2.23 call on a bench: its verdict and the lines it logs (and does not).
struct U3EntryEdgeCase {
  const char* name;
  const char* test;
  std::string xhci;
  std::optional<uint32_t> maxUsb32Speed;
  kxtest::Verdict verdict;
  std::vector<const char*> lines;
  std::vector<const char*> absent = {};
  std::string ports = {};     // the controller's ports, or the bench's
  std::string ssDevice = {};  // more members of the SuperSpeed compliance device
  uint32_t assertion = 0;     // the call's one row, or none
};

class U3EntryEdgeTest : public testing::TestWithParam<U3EntryEdgeCase> {};

TEST_P(U3EntryEdgeTest, EndsAsItShould) {
  const U3EntryEdgeCase& c = GetParam();
  fs::path bench = WriteBench(c.name, c.xhci, {}, c.ports);
  if (!c.ssDevice.empty()) {
    std::string text = ReadWhole(bench);
    const std::string device = R"("identity": "superMutt")";
    const size_t at = text.find(device);
    ASSERT_NE(at, std::string::npos);
    text.insert(at + device.size(), ", " + c.ssDevice);
    std::ofstream(bench) << text;
  }
  const LinkRun link = RunLink(c.name, bench, {c.test}, c.maxUsb32Speed);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(link.run));
  const kxtest::CallOutcome& call = command_runs::Call(link.run, c.test);
  EXPECT_EQ(call.verdict, c.verdict) << call.RowsText() << "\n" << link.run.output;
  if (c.assertion == 0) {
    EXPECT_TRUE(call.rows.empty()) << call.RowsText();
  } else {
    EXPECT_TRUE(call.Logged(kxtest::kXhciCatalogue, c.assertion)) << call.RowsText();
    EXPECT_EQ(call.rows.size(), 1u) << call.RowsText();
  }
  for (const char* line : c.lines) EXPECT_TRUE(Has(link.run, line)) << line << "\n" << link.run.output;
  for (const char* line : c.absent) EXPECT_FALSE(Has(link.run, line)) << line << "\n" << link.run.output;
}

constexpr const char* kSkipLine =
    "Skipping this test iteration because this speed not available on xHC implementation.";

INSTANTIATE_TEST_SUITE_P(
    Edges, U3EntryEdgeTest,
    testing::Values(
        // MaxUSB32Speed 0 and 1 leave no SuperSpeed Plus; 2, 3 and no value do.
        // A value set is taken with a warning.
        U3EntryEdgeCase{"Gen1x1", kTd223Ssp, "", 0u, kxtest::Verdict::Warning, {kSkipLine}, {"U3C capability"}},
        U3EntryEdgeCase{"Gen1x2", kTd223Ssp, "", 1u, kxtest::Verdict::Warning, {kSkipLine}, {"U3C capability"}},
        U3EntryEdgeCase{"Gen2x1", kTd223Ssp, "", 2u, kxtest::Verdict::Warning,
                        {"Testing U3EntryEnable = 1 on port #2\n"}, {kSkipLine}},
        U3EntryEdgeCase{"Gen2x2", kTd223Ssp, "", 3u, kxtest::Verdict::Warning,
                        {"Testing U3EntryEnable = 1 on port #2\n"}, {kSkipLine}},
        U3EntryEdgeCase{"NoMaxUsb32Speed", kTd223Ssp, "", std::nullopt, kxtest::Verdict::Passed,
                        {"Testing U3EntryEnable = 1 on port #2\n"}, {kSkipLine}},
        U3EntryEdgeCase{"NoSuperSpeedPort", kTd223Ss, "", std::nullopt, kxtest::Verdict::Passed,
                        {"No root ports for this device speed.  Exiting test.\n"}, {"U3C capability"},
                        R"({ "protocol": "usb2" }, { "protocol": "usb2" })"},
        // With U3C 0 only the U3E 0 round runs, and an event there fails.
        U3EntryEdgeCase{"NoU3c", kTd223Ss, R"("hccParams2": "0x12C")", std::nullopt, kxtest::Verdict::Passed,
                        {"U3C capability = 0\n", "No event generated (correct behavior)\n"},
                        {"Port status change event generated:", "Testing U3EntryEnable = 1"}},
        U3EntryEdgeCase{"NoU3cEventWithoutU3e", kTd223Ss, R"("hccParams2": "0x12C", "faults": ["u3EntryEventWithoutU3e"])",
                        std::nullopt, kxtest::Verdict::Failed,
                        {"Should not have received port status change when device entered suspend state\n"},
                        {"Testing U3EntryEnable = 1"}},
        // A resume without its event is only logged.
        U3EntryEdgeCase{"ResumeWithoutEvent", kTd223Ss, R"("faults": ["resumeNoEvent"])", std::nullopt,
                        kxtest::Verdict::Passed,
                        {"No port status change event after 1000ms\n", "Testing U3EntryEnable = 1 on port #1\n"}},
        // A wrong port's event, or a link not back in U0, fails softly: the other round runs.
        U3EntryEdgeCase{"WrongPortEvent", kTd223Ss, R"("faults": ["resumeEventPortMirrored"])", std::nullopt,
                        kxtest::Verdict::Failed,
                        {"Port status change for wrong port (1)\nPORTSC = 0x401203\nPort resumed to U0.\n",
                         "Testing U3EntryEnable = 1 on port #1\n"}},
        // The link still leaving U3 when the second round suspends it: no event there.
        U3EntryEdgeCase{"NotBackInU0OnlyRound", kTd223Ss, R"("hccParams2": "0x12C")", std::nullopt,
                        kxtest::Verdict::Failed, {"Port did not resume to U0.  Current state is 3\n"},
                        {"Testing U3EntryEnable = 1"}, {}, R"("lateU3ExitMs": 1500)"},
        U3EntryEdgeCase{"NotBackInU0", kTd223Ss, "", std::nullopt, kxtest::Verdict::Failed,
                        {"No port status change event after 1000ms\n",
                         "Port did not resume to U0.  Current state is 3\n", "Testing U3EntryEnable = 1 on port #1\n"},
                        {}, {}, R"("lateU3ExitMs": 1500)", 469}),
    [](const testing::TestParamInfo<U3EntryEdgeCase>& info) { return std::string(info.param.name); });

}  // namespace link_power_runs
