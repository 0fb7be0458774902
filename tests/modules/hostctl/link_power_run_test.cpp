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
                    const std::string& ports = {}) {
  const std::string defaultPorts = R"({ "protocol": "usb3", "maxSpeed": "SS" }, { "protocol": "usb3", "maxSpeed": "SSP" },
        { "protocol": "usb2" }, { "protocol": "usb2" })";
  const std::string text = R"({ "controllers": [ { "name": "Simulated xHCI test stack #0",
      "hostId": "KX simulated xHCI controller", "xhci": { )" + xhci + R"( },
      "ports": [ )" + (ports.empty() ? defaultPorts : ports) + R"( ] } ],
    "devices": {
      "hs": { "speed": "HS", "model": "compliance", "identity": "mutt" },
      "lpm": { "speed": "HS", "descriptors": {
        "device": "12 01 01 02 00 00 00 40 5C 7A 31 00 00 01 00 00 00 01",
        "configurations": ["09 02 09 00 00 01 00 80 32"],
        "bos": "05 0F 0C 00 01  07 10 02 02 00 00 00" } },
      "ss": { "speed": "SS", "model": "compliance", "identity": "superMutt")" +
                           (ssKnobs.empty() ? std::string() : R"(, "knobs": { )" + ssKnobs + " }") + R"( },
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
  std::string text = ReadWhole(kHere / "suites/linkpower.kxtests");
  if (!keep.empty()) {
    const std::regex function(
        R"re(    <(?:Function name="TD_[^"]*" label="([^"]*)"[^>]*>[\s\S]*?</Function>|Group name="([^"]*) port walk"[\s\S]*?\n    </Group>)\n)re");
    std::string kept;
    auto from = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), function), end; it != end; ++it) {
      kept.append(from, text.cbegin() + it->position());
      const std::string label = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
      if (std::find(keep.begin(), keep.end(), label) != keep.end()) kept += it->str();
      from = text.cbegin() + it->position() + it->length();
    }
    kept.append(from, text.cend());
    text = kept;
  }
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
  std::string ssKnobs = {};             // the SuperSpeed compliance device's knobs
  // Tests left out of the run: without TD 2.23's SuperSpeed Plus prompt,
  // which pulls the SuperSpeed compliance device, its USB 2.0 call would
  // find that device and switch it to high speed.
  std::vector<std::string> dropped = {};
  std::vector<std::string> unvisited = {};  // walks that end before their prompt
};

const Failing* FailingOf(const VerdictCase& c, const std::string& test) {
  const auto it =
      std::find_if(c.failing.begin(), c.failing.end(), [&test](const Failing& f) { return test == f.test; });
  return it == c.failing.end() ? nullptr : &*it;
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
      EXPECT_TRUE(Has(run, fails->line)) << fails->line << "\n" << run.output;
    }
  } else {
    EXPECT_EQ(call.verdict, kxtest::Verdict::Passed) << test << " " << call.RowsText() << "\n" << run.output;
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
      EXPECT_EQ(calls[i]->verdict, kxtest::Verdict::Passed) << test << " call " << i << "\n" << run.output;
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
        VerdictCase{"Version110", R"("hciVersion": "0x0110")", {}, {"HCI = 110\n"}},
        VerdictCase{"Version100", R"("hciVersion": "0x0100")", {},
                    {"Gen 2 device speed not available on xHC 1.0.", "1.0 xHC check PLS == 15\n", "HCI = 100\n"},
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
        VerdictCase{"ResumeShowsU3OnVersion1", R"("usb2ResumeShowsU3": 1)",
                    {Fails(kTd308, "The xHC shall set the PLS field to 15 in the PORTSC register.")}},
        VerdictCase{"WakeSkipsResume", Faults("wakeSkipsResume"), {Fails(kTd309, 350), Fails(kTd310, 350)}},
        VerdictCase{"WakeWithoutPlc", Faults("wakeWithoutPlc"), {Fails(kTd309, 351), Fails(kTd310, 351)}},
        VerdictCase{"DeviceNeverWakes", "", {Fails(kTd309, 350)}, {}, R"("neverWakes": true)"},
        VerdictCase{"HleNotKept", Faults("hleNotKept"), {Fails(kTd311, 416)},
                    {"HLE bit is 0 after writing a 1 to the register.\n"}},
        VerdictCase{"NoHardwareL1", Faults("noHardwareL1"), {Fails(kTd311, 821)},
                    {"PortLinkState should be 2 indicating the USB2 link has entered L1\n"}},
        VerdictCase{"NoBesl", R"("usb2Blc": 0)", {Fails(kTd311, 417)}, {}, {}, {}, {kTd311}},
        VerdictCase{"NoHardwareLpm", R"("usb2Hlc": 0)", {Fails(kTd311, 823)}, {}, {}, {}, {kTd311}},
        VerdictCase{"NoHardwareLpmOnVersion100", R"("hciVersion": "0x0100", "usb2Hlc": 0)", {},
                    {"Skipping this test because hardware LPM is not supported\n"}, {}, {kTd223Ss}, {kTd311}}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

}  // namespace link_power_runs
