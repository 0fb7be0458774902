// The register tests end to end on the simulated bench, through the suite
// harness: the good controller, one faulty profile per verdict-changing
// check failing exactly its test with its assertion or line (and the tests
// the same fault breaks by their own rules, each named), the latency edges
// under virtual time and the benches that take a test down another path.
#include <gtest/gtest.h>

#include <kxtest/dirs.h>
#include <kxtest/suite_harness.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Named: the harness tests of the module share one unity source.
namespace register_test_runs {

namespace fs = std::filesystem;

constexpr const char* kTd102 = "TD.1.02 Capability Register Test";
constexpr const char* kTd103 = "TD.1.03 Register Default Value Test";
constexpr const char* kTd104 = "TD.1.04 Command and Status Registers Test";
constexpr const char* kTd105 = "TD.1.05 Extended Capabilities Registers Test";
constexpr const char* kTd110 = "TD.1.10 Extended Property Test";
constexpr const char* kRegisterTests[] = {kTd102, kTd103, kTd104, kTd105, kTd110};

// Ports of the bench's controller.
constexpr const char* kTwoAndTwo = R"({ "protocol": "usb2" }, { "protocol": "usb2" }, { "protocol": "usb3" },
    { "protocol": "usb3" })";
constexpr const char* kBuiltIn = R"({ "protocol": "usb2" }, { "protocol": "usb2" }, { "protocol": "usb3" },
    { "protocol": "usb2", "nonRemovable": true, "device": "built-in" })";
constexpr const char* kNoneExposed = R"({ "protocol": "usb2", "nonRemovable": true, "device": "built-in" },
    { "protocol": "usb3", "nonRemovable": true })";

struct Bench {
  std::string xhci;  // members of the controller's "xhci" object
  const char* ports = kTwoAndTwo;
  std::string controller;  // more members of the controller
};

fs::path WriteBench(const std::string& name, const Bench& b) {
  const std::string text =
      R"({ "controllers": [ { "name": "Simulated xHCI test stack #0", "hostId": "KX simulated xHCI controller", )" +
      b.controller + R"("xhci": { )" + b.xhci + R"( }, "ports": [ )" + b.ports + R"( ] } ],
      "devices": { "hs": { "speed": "HS", "model": "compliance" },
        "ls": { "speed": "LS", "descriptors": { "device": "12 01 10 01 00 00 00 08 5C 7A 22 00 00 01 00 00 00 01",
                "configurations": ["09 02 09 00 00 01 00 80 32"] } },
        "built-in": { "speed": "HS", "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 21 00 00 01 00 00 00 01",
                "configurations": ["09 02 09 00 00 01 00 80 32"] } } } })";
  const fs::path path = kxtest::HarnessFolder() / ("registers-" + name + ".json");
  std::ofstream(path) << text;
  return path;
}

// What the operator does at TD 1.04's last prompt: nothing, or a bench action.
// `abortWhenShown`: the operator presses the run's Abort when the output shows it.
kxtest::SuiteRunResult RunRegisters(const fs::path& bench, const std::string& lastPromptAction = {},
                                    const std::string& abortWhenShown = {}) {
  kxtest::SuiteRunRequest request;
  request.abortWhenShown = abortWhenShown;
  request.suite = fs::path(KX_SOURCE_ROOT) / "tests/modules/hostctl/suites/registers.kxtests";
  request.bench = bench;
  request.responder = [lastPromptAction](const promptkit::PromptRecord& prompt, rigsim::Bench& b) {
    if (!lastPromptAction.empty() && prompt.text.find(u"attach or detach a device at a root port") != std::u16string::npos)
      return kxtest::PerformFirst(b, lastPromptAction);
    return kxtest::BenchOperatorAnswer(prompt, b, {});
  };
  return kxtest::RunSuiteFile(request);
}

const kxtest::CallOutcome& Call(const kxtest::SuiteRunResult& run, const char* name) {
  const kxtest::CallOutcome* call = run.Find(name);
  if (call == nullptr) throw std::runtime_error(std::string(name) + " did not run:\n" + run.output);
  return *call;
}

void ExpectRan(const kxtest::SuiteRunResult& run) {
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  EXPECT_TRUE(run.operatorErrors.empty()) << run.operatorErrors.front();
}

bool Has(const kxtest::SuiteRunResult& run, const std::string& text) { return run.output.find(text) != std::string::npos; }

// A test that fails, with its assertion (0: a line without one).
struct Failing {
  const char* test;
  uint32_t assertion;
};

struct VerdictCase {
  const char* name;
  Bench bench;
  std::vector<Failing> failing;  // the owning test first, then those the fault breaks by their own rules
  const char* line = nullptr;    // a line the run logs
  const char* absent = nullptr;  // a line the run must not log
  const char* lastPromptAction = "";
  int lastPrompts = -1;  // how often TD 1.04's last prompt shows (-1: not checked)
  // Tests that end with a warning: a stray port event discarded at warning
  // level by a command's wait (kStrayEvent logged), never failed.
  std::vector<const char*> warned = {};
  const char* once = nullptr;  // a line the run logs exactly once
};

constexpr const char* kStrayEvent =
    "The following unexpected Event was discarded while waiting for completion(TrbCommandCompletionEvent) of command "
    "execution.";

class RegisterVerdictTest : public testing::TestWithParam<VerdictCase> {};

TEST_P(RegisterVerdictTest, EachProfileGetsItsVerdicts) {
  const VerdictCase& c = GetParam();
  const kxtest::SuiteRunResult run = RunRegisters(WriteBench(c.name, c.bench), c.lastPromptAction);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  for (const char* test : kRegisterTests) {
    const kxtest::CallOutcome& call = Call(run, test);
    const Failing* fails = nullptr;
    for (const Failing& f : c.failing)
      if (std::string(f.test) == test) fails = &f;
    if (fails != nullptr) {
      EXPECT_EQ(call.verdict, kxtest::Verdict::Failed) << test << " " << call.RowsText() << "\n" << run.output;
      if (fails->assertion != 0) {
        EXPECT_TRUE(call.Logged(kxtest::kXhciCatalogue, fails->assertion)) << test << " " << call.RowsText();
        EXPECT_EQ(call.rows.size(), 1u) << call.RowsText();
      } else {
        EXPECT_TRUE(call.rows.empty()) << test << " " << call.RowsText();
      }
    } else {
      bool warns = false;
      for (const char* w : c.warned) warns = warns || std::string(w) == test;
      EXPECT_EQ(call.verdict, warns ? kxtest::Verdict::Warning : kxtest::Verdict::Passed)
          << test << " " << call.RowsText() << "\n" << run.output;
      EXPECT_TRUE(call.rows.empty()) << test << " " << call.RowsText();
    }
  }
  if (!c.warned.empty()) { EXPECT_TRUE(Has(run, kStrayEvent)) << run.output; }
  if (c.once != nullptr) {
    const std::string line = c.once;
    const size_t first = run.output.find(line);
    EXPECT_NE(first, std::string::npos) << line << "\n" << run.output;
    EXPECT_EQ(run.output.find(line, first + 1), std::string::npos) << line << "\n" << run.output;
  }
  if (c.line != nullptr) { EXPECT_TRUE(Has(run, c.line)) << c.line << "\n" << run.output; }
  if (c.absent != nullptr) { EXPECT_FALSE(Has(run, c.absent)) << c.absent << "\n" << run.output; }
  if (c.lastPrompts >= 0) {
    int shown = 0;
    for (const promptkit::PromptRecord& prompt : run.prompts)
      if (prompt.text.find(u"attach or detach a device at a root port") != std::u16string::npos) ++shown;
    EXPECT_EQ(shown, c.lastPrompts);
  }
}

Bench Xhci(std::string members) { return Bench{std::move(members)}; }
Bench Knob(const char* knob, std::string more = {}) {
  return Xhci(std::string(R"("faults": [")") + knob + R"("])" + (more.empty() ? "" : ", " + more));
}

// HCCPARAMS2 with U3C, FSC, CTC and CIC but not GSC (bit 8).
constexpr const char* kNoGsc = R"("hccParams2": "0x2D")";

INSTANTIATE_TEST_SUITE_P(
    Profiles, RegisterVerdictTest,
    testing::Values(
        VerdictCase{"Good", {}, {}, "GSC = 1  VTC = 0", "This version of xHC not eligible", "", 1},
        // TD 1.02
        VerdictCase{"CapLength21", Xhci(R"("capLength": "0x21")"), {{kTd102, 422}}},
        VerdictCase{"MaxIntrs400", Xhci(R"("maxIntrs": "0x400")"), {}, nullptr, nullptr, "", -1, {},
                    "Debug Capability supported on this host"},
        // Every wait for an event looks at interrupters 0 to MaxIntrs - 1, and
        // interrupter 1024 fails the test without a line: each test whose
        // connect check waits for port events fails there, TD 1.02 before its
        // range check; TD 1.10's command finds the port event nobody took.
        VerdictCase{"MaxIntrs401", Xhci(R"("maxIntrs": "0x401")"), {{kTd102, 0}, {kTd103, 0}, {kTd104, 0}, {kTd105, 0}},
                    nullptr, nullptr, "", -1, {kTd110}},
        VerdictCase{"U1Latency0B", Xhci(R"("u1ExitLatency": "0x0B")"), {{kTd102, 451}}},
        VerdictCase{"U2Latency800", Xhci(R"("u2ExitLatency": "0x800")"), {{kTd102, 452}}},
        VerdictCase{"ReservedHcsParams2", Xhci(R"("reservedHcsParams2Bits": "0x100")"), {{kTd102, 449}}},
        VerdictCase{"HccParams2Of3FF", Xhci(R"("hccParams2": "0x3FF")"), {}},
        VerdictCase{"HccParams2Bit10", Xhci(R"("hccParams2": "0x52D")"), {{kTd102, 472}}},
        VerdictCase{"Version110ReservedBit8", Xhci(R"("hciVersion": "0x0110")"), {{kTd102, 0}},
                    "(XHCI: 5.3.9.5) Bits 8-31 of HCCPARAMS2 are reserved and shall be set to 0 (xHC 1.1)"},
        VerdictCase{"RuntimeNotAligned", Xhci(R"("rtsOff": "0x20", "bar0Address": "0xF7E00010")"), {{kTd102, 423}}},
        VerdictCase{"Version100", Xhci(R"("hciVersion": "0x0100")"), {{kTd102, 439}},
                    "This version of xHC not eligible for certification."},
        VerdictCase{"NoSpc", Xhci(R"("spc": 0)"), {{kTd102, 137}}},
        // TD 1.03
        VerdictCase{"ImodiNotReset", Knob("imodiNotReset"), {{kTd103, 680}}},
        VerdictCase{"RunAfterLightReset", Knob("runLeftAfterLightReset"), {{kTd103, 478}}},
        VerdictCase{"EhbAfterReset", Knob("ehbSetAfterReset"), {{kTd103, 694}}},
        VerdictCase{"ErdpKept", Knob("erdpKeptByReset"), {{kTd103, 696}}},
        VerdictCase{"HcrstHeld200", Xhci(R"("resetUs": 200000)"), {{kTd103, 479}}},
        VerdictCase{"HcrstHeld150", Xhci(R"("resetUs": 150000)"), {}},
        VerdictCase{"PagesizeWritable", Knob("pagesizeWritable"), {{kTd103, 534}}},
        VerdictCase{"MfindexWritable", Knob("mfindexWritable"), {{kTd103, 671}}},
        VerdictCase{"NoLightReset", Xhci(R"("lhrc": 0)"), {}, "Performing host controller reset",
                    "Performing LIGHT host controller reset"},
        // TD 1.04
        // A controller that starts again at each write of R/S 1 shows its start latency at the first write.
        VerdictCase{"HaltAt99", Knob("runWriteRestarts", R"("haltLatencyUs": 99000)"), {}},
        VerdictCase{"StartAt100", Knob("runWriteRestarts", R"("haltLatencyUs": 100000)"), {{kTd104, 501}}},
        VerdictCase{"StopAt100", Xhci(R"("haltLatencyUs": 100000)"), {{kTd104, 500}}},
        VerdictCase{"Mfindex7839", Xhci(R"("microframeNs": 127568)"), {{kTd104, 328}}},
        VerdictCase{"Mfindex7840", Xhci(R"("microframeNs": 127551)"), {}, "(interval=7840)"},
        VerdictCase{"Mfindex8160", Xhci(R"("microframeNs": 122550)"), {}, "(interval=8160)"},
        VerdictCase{"Mfindex8161", Xhci(R"("microframeNs": 122534)"), {{kTd104, 328}}},
        VerdictCase{"MfindexRunsHalted", Knob("mfindexRunsWhileHalted"), {{kTd104, 0}},
                    "MFINDEX register shall not be incremented when the RS flag is set to 0 in the USBCMD register."},
        VerdictCase{"CssReadsOne", Knob("cssReadsOne"), {{kTd104, 0}}, "CSS flag in the USBCMD register shall be 0."},
        VerdictCase{"SaveHeld100", Xhci(R"("saveRestoreUs": 100000)"), {{kTd104, 517}}},
        VerdictCase{"PortEventWhileHalted", Knob("portEventsWhileHalted"), {{kTd104, 561}}, nullptr, nullptr,
                    "attach 0:2 ls"},
        VerdictCase{"AttachWhileHalted", {}, {}, nullptr, nullptr, "attach 0:2 ls", 1},
        // TD 1.05
        VerdictCase{"CapabilityIdWritable", Knob("capabilityIdWritable"), {{kTd105, 756}}},
        VerdictCase{"ProtocolWritable", Knob("supportedProtocolWritable"), {{kTd105, 783}}},
        // No capability names port 1: the device plugged there is no port of the map for TD 1.04, and
        // its port event reaches TD 1.10's command wait.
        VerdictCase{"NoPortOne", Knob("noPortOffsetOne"), {{kTd105, 785}, {kTd104, 0}}, "GetPort:  Invalid port number 1",
                    nullptr, "", -1, {kTd110}},
        VerdictCase{"SmiFlagsNotSet", Knob("smiFlagsNotSet"), {{kTd105, 767}}},
        VerdictCase{"SmiFlagsNotClearable", Knob("smiFlagsNotClearable"), {{kTd105, 768}}},
        VerdictCase{"Id6On096", Xhci(R"("hciVersion": "0x0096", "extraCapabilityId": 6)"),
                    {{kTd105, 758}, {kTd102, 439}}},
        VerdictCase{"Id6On100", Xhci(R"("hciVersion": "0x0100", "extraCapabilityId": 6)"), {{kTd102, 439}}},
        VerdictCase{"Id200", Xhci(R"("extraCapabilityId": 200)"), {}, "Extended Capabilities CapID = 200"},
        VerdictCase{"Id7On130", Xhci(R"("hciVersion": "0x0130", "extraCapabilityId": 7)"), {{kTd102, 440}},
                    "Extended Capabilities CapID = 7"},
        VerdictCase{"NoBlcOn110", Xhci(R"("hciVersion": "0x0110", "usb2Blc": 0, )" + std::string(kNoGsc)),
                    {{kTd105, 417}},
                    "The BESL LMP Capability support (BLC = 1) shall be mandatory for all xHCI 1.1 compliant xHCs."},
        VerdictCase{"Usb3L1c", Knob("usb3L1c"), {{kTd105, 782}}},
        // The low-speed device the check asked for stays attached: TD 1.10's command wait discards its port event.
        VerdictCase{"HighSpeedOnlyPorts", Knob("usb2Hso"), {{kTd105, 788}}, "Checking port 1 to verify it is HS.",
                    nullptr, "", -1, {kTd110}},
        VerdictCase{"Usb32Minor", Xhci(R"("usb3MinorRevision": "0x20")"), {}, "Port 3 unknown minor rev 20"},
        // TD 1.10
        VerdictCase{"GetPropertyWithoutGsc", Knob("getExtendedPropertyWithoutGsc", kNoGsc), {{kTd110, 163}}},
        VerdictCase{"NoGscTrbError", Xhci(kNoGsc), {}, "GSC = 0  VTC = 0"},
        VerdictCase{"ReservedBitmapBit", Xhci(R"("extendedPropertyBitmap": 3)"), {{kTd110, 170}}},
        VerdictCase{"GetPropertyTransactionError", Knob("getExtendedPropertyTransactionError"), {{kTd110, 165}}},
        VerdictCase{"Version110SkipsProperty", Xhci(R"("hciVersion": "0x0110", )" + std::string(kNoGsc)), {},
                    "This test only applies to xHC version 1.2.  Exiting test.", "Sending Get Extended Property"},
        // Benches that take a test down another path.
        // The integrated device's port event reaches TD 1.10's command wait.
        VerdictCase{"IntegratedDevice", Bench{"", kBuiltIn}, {}, "Skipping PCD check because of embedded device.", nullptr,
                    "", -1, {kTd110}},
        VerdictCase{"NoExposedRootPort", Bench{"", kNoneExposed}, {},
                    "There are no exposed root ports.  Skipping checks for asserts 5.4.8#1 and 5.5.1#4", nullptr, "", 0,
                    {kTd110}}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// Protocol ranges that overlap or pass MaxPorts are refused by the suite
// start's port map before any test runs (TD 1.05's own checks of them are
// unit cases).
TEST(RegisterSuiteStartTest, RefusesBrokenProtocolRanges) {
  for (const auto& [knob, line] : {std::pair{"overlappingPortRanges", "Duplicated port number 2"},
                                   std::pair{"protocolPortAboveMax", "Initialization failed.  Aborting test suite."}}) {
    SCOPED_TRACE(knob);
    const kxtest::SuiteRunResult run = RunRegisters(WriteBench(knob, Knob(knob)));
    ASSERT_TRUE(run.loadError.empty()) << run.loadError;
    EXPECT_TRUE(Has(run, line)) << run.output;
    EXPECT_EQ(run.Find(kTd105), nullptr);
  }
  // A list whose last pointer leads into a mirror of itself never ends: the bounded walk says so.
  Bench loop;
  loop.controller = R"("loopProtocolCapabilities": true, )";
  const kxtest::SuiteRunResult run = RunRegisters(WriteBench("loop", loop));
  EXPECT_TRUE(Has(run, "The extended capability list does not end")) << run.output;
  EXPECT_EQ(run.Find(kTd105), nullptr);
}

// The operator aborts the run while TD 1.04 samples MFINDEX (between its
// prompts): the test stops at the sample's abort check, before the halt it
// would check next and before its last prompt; the tests before it keep
// their verdicts and none runs after it.
TEST(RegisterAbortTest, AnAbortWhileMfindexIsSampledEndsTd104Aborted) {
  const kxtest::SuiteRunResult run = RunRegisters(WriteBench("abort-mfindex", {}), {}, "(interval=");
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_EQ(Call(run, kTd102).verdict, kxtest::Verdict::Passed) << Call(run, kTd102).RowsText();
  EXPECT_EQ(Call(run, kTd103).verdict, kxtest::Verdict::Passed) << Call(run, kTd103).RowsText();
  const kxtest::CallOutcome& td104 = Call(run, kTd104);
  EXPECT_EQ(td104.verdict, kxtest::Verdict::Aborted) << run.output;
  EXPECT_NE(td104.status & TEST_STATUS_FAIL, 0u) << "returned as failed (the logger keeps the abort in the entry)" << std::hex << td104.status;
  EXPECT_TRUE(td104.rows.empty()) << td104.RowsText();
  EXPECT_TRUE(Has(run, "Exiting test suite at user request.")) << run.output;
  EXPECT_FALSE(Has(run, "Clearing RS bit.")) << run.output;
  for (const std::string& text : run.PromptTexts()) {
    EXPECT_EQ(text.find("attach or detach a device at a root port"), std::string::npos) << text;
  }
  EXPECT_EQ(run.Find(kTd105), nullptr);
  EXPECT_EQ(run.Find(kTd110), nullptr);
}

}  // namespace register_test_runs
