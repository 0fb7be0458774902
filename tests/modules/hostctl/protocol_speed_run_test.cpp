// TD 1.09 end to end on the simulated bench, through the suite harness and
// the bench operator: the good controller (USB 2 without PSIs, with three
// and high-speed only; USB 3.1 and 3.2 with and without PSIs; a capability
// of another protocol with an asymmetric pair), one knob or profile per
// verdict-changing check failing the test with its assertion or line, and
// the edge cases (HCIVERSION 0.96, the bench's MaxUSB32Speed, an abort at a
// prompt, a looping capability list).
#include <gtest/gtest.h>

#include <kxtest/dirs.h>
#include <kxtest/suite_harness.h>

#include <benchcore/Registry.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

// Named: the harness tests of the module share one unity source.
namespace protocol_speed_runs {

namespace fs = std::filesystem;

const fs::path kProtocolHere = fs::path(KX_SOURCE_ROOT) / "tests/modules/hostctl";
constexpr const char* kTd109 = "TD.1.09 Protocol Speed ID Test";
constexpr const char* kSettingsKey = "Software\\Korrin\\TestServices";

// The bench: a USB 2 and a USB 3 root port (of the top speed given), the
// members of the controller's "xhci" object, and a pile of plain devices of
// every speed.
struct BenchOptions {
  std::string xhci;
  const char* usb3Speed = "SSP";
  bool loop = false;  // the protocol capabilities point back at the first
  int portResetMs = 0;  // a port reset's length (0: the bench's own)
};

fs::path WriteBench(const std::string& name, const BenchOptions& o) {
  const auto plain = [](const char* speed, const char* bcd, int product) {
    char device[80];
    std::snprintf(device, sizeof device, "12 01 %s 00 00 00 %s 5C 7A %02X 00 00 01 00 00 00 01", bcd,
                  std::string(bcd) == "00 03" || std::string(bcd) == "20 03" ? "09" : "40", product);
    return std::string(R"({ "speed": ")") + speed + R"(", "descriptors": { "device": ")" + device +
           R"(", "configurations": ["09 02 09 00 00 01 00 80 32"] } })";
  };
  const std::string devices = R"("ls": )" + plain("LS", "10 01", 0x41) + R"(, "fs": )" + plain("FS", "10 01", 0x42) +
                              R"(, "hs": )" + plain("HS", "00 02", 0x43) + R"(, "ss": )" + plain("SS", "00 03", 0x44) +
                              R"(, "ssp": )" + plain("SSP", "20 03", 0x45) + R"(, "gen2x2": )" +
                              plain("2x2S", "20 03", 0x46);
  const std::string text =
      R"({ "controllers": [ { "name": "Simulated xHCI test stack #0", "hostId": "KX simulated xHCI controller", )"
      R"("slots": 4, )" + std::string(o.loop ? R"("loopProtocolCapabilities": true, )" : "") +
      (o.portResetMs != 0 ? R"("portResetMs": )" + std::to_string(o.portResetMs) + ", " : std::string()) +
      R"("xhci": { )" + o.xhci + R"( }, "ports": [ { "protocol": "usb2" }, { "protocol": "usb3", "maxSpeed": ")" +
      o.usb3Speed + R"(" } ] } ], "devices": { )" + devices + " } }";
  const fs::path path = kxtest::HarnessFolder() / (name + ".json");
  std::ofstream(path) << text;
  return path;
}

struct ProtocolRun {
  kxtest::SuiteRunResult result;
  std::vector<std::string> prompts;  // in order
};

// The run, with MaxUSB32Speed in the settings when given; `abortAt` answers
// the prompt of that index with Abort.
ProtocolRun RunProtocol(const fs::path& bench, std::optional<uint32_t> maxUsb32Speed = std::nullopt,
                std::optional<size_t> abortAt = std::nullopt) {
  if (maxUsb32Speed) { EXPECT_TRUE(TS_SetRegistryDword(HKEY_LOCAL_MACHINE, kSettingsKey, "MaxUSB32Speed", *maxUsb32Speed)); }
  kxtest::SuiteRunRequest request;
  request.suite = kProtocolHere / "suites/protocol.kxtests";
  request.bench = bench;
  size_t seen = 0;
  request.responder = [&](const promptkit::PromptRecord& prompt, rigsim::Bench& b) {
    if (abortAt && seen++ == *abortAt) return promptkit::ScriptStep::Abort();
    return kxtest::BenchOperatorAnswer(prompt, b, {});
  };
  ProtocolRun run;
  run.result = kxtest::RunSuiteFile(request);
  if (maxUsb32Speed) TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, kSettingsKey, "MaxUSB32Speed");
  run.prompts = run.result.PromptTexts();
  return run;
}

bool Has(const kxtest::SuiteRunResult& run, const std::string& text) { return run.output.find(text) != std::string::npos; }

void ExpectRan(const kxtest::SuiteRunResult& run) {
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  EXPECT_TRUE(run.operatorErrors.empty()) << run.operatorErrors.front();
}

// The attach and detach prompts of the rows tested, in order; a test that
// fails at the last row's speed check never asks to detach it.
std::vector<std::string> Attaches(const std::vector<std::string>& rows, bool failsAtLastRow) {
  std::vector<std::string> prompts;
  for (const std::string& row : rows) {
    prompts.push_back("Please attach a " + row + " device.");
    prompts.push_back("Please detach the " + row + " device.");
  }
  if (failsAtLastRow) prompts.pop_back();
  return prompts;
}

const std::vector<std::string> kUsb2Rows = {"HS", "FS", "LS"};

struct VerdictCase {
  const char* name;
  BenchOptions bench;
  std::optional<uint32_t> maxUsb32Speed;
  kxtest::Verdict verdict;
  uint32_t assertion;                // the row logged, or 0
  const char* line;                  // a line the run logs, or null
  std::vector<std::string> rows;     // the rows asked for, in order
  bool failsAtLastRow = false;       // the last row's speed check ends the test
};

BenchOptions Xhci(std::string members, const char* usb3Speed = "SSP") { return {std::move(members), usb3Speed}; }
BenchOptions Knob(const char* knob) { return Xhci(std::string(R"("faults": [")") + knob + R"("])"); }
BenchOptions SlowReset() {
  BenchOptions o;
  o.portResetMs = 150;
  return o;
}

const std::vector<std::string> kUsb31Rows = {"HS", "FS", "LS", "SS Gen1x1", "SSP Gen2x1"};
const std::vector<std::string> kUsb30Rows = {"HS", "FS", "LS", "SS Gen1x1"};

const VerdictCase kVerdicts[] = {
    {"Good", {}, std::nullopt, kxtest::Verdict::Passed, 0, "PSIC == 0.  Using default because no PSIDs defined.\n",
     kUsb31Rows},
    {"Usb2WithThreePsis", Xhci(R"("usb2Psic": 3)"), std::nullopt, kxtest::Verdict::Passed, 0,
     "  PSIV=2, PSIE=1, PLT=0, PFD=0, LP=0, PSIM=1500\n", kUsb31Rows},
    {"HighSpeedOnly", Xhci(R"("usb2Psic": 1, "usb2Hso": 1)"), std::nullopt, kxtest::Verdict::Passed, 0,
     "High-speed only\n", {"HS", "SS Gen1x1", "SSP Gen2x1"}},
    {"OtherProtocolWithAnAsymmetricPair", Xhci(R"("otherProtocol": 1)"), std::nullopt, kxtest::Verdict::Passed, 0,
     "xHCI Supported Protocol Capability - USB 3.30 (PSIC=2)\n", kUsb31Rows},
    {"Usb30", Xhci("", "SS"), std::nullopt, kxtest::Verdict::Passed, 0, "PSIC=0, ProtocolSlotType=0\n", kUsb30Rows},
    // A USB 2 port's reset outlasts the first 100 ms wait for its event.
    {"SlowPortReset", SlowReset(), std::nullopt, kxtest::Verdict::Passed, 0, nullptr, kUsb31Rows},
    // The bench's settings name a maximum speed: the module warns which it uses.
    {"Gen1Bench", {}, 0, kxtest::Verdict::Warning, 0, "Using Gen1x1 as maximum speed capability for USB 3.2 ports.",
     kUsb30Rows},
    {"Gen2Bench", {}, 2, kxtest::Verdict::Warning, 0, nullptr, kUsb31Rows},
    // The Gen1x2 row has no device to test it with: its warning.
    {"Usb32WithoutPsis", Xhci(R"("usb3SpeedIds": 0)", "2x2S"), std::nullopt, kxtest::Verdict::Warning, 0,
     "Skipping Gen1x2 device iteration because there is no compliance device for this configuration.\n",
     {"HS", "FS", "LS", "SS Gen1x1", "SSP Gen2x1", "SSP Gen2x2"}},
    {"Usb32WithPsis", Xhci("", "2x2S"), std::nullopt, kxtest::Verdict::Warning, 0, nullptr,
     {"HS", "FS", "LS", "SS Gen1x1", "SSP Gen2x1", "SSP Gen2x2"}},
    {"Usb32TopGen1x2", Xhci(R"("usb32TopGen1x2": 1)", "1x2S"), 1, kxtest::Verdict::Failed, 0,
     "Max port speed of Gen1x2 is not allowed for cert.\n", kUsb30Rows},
    {"PortSpeedWithoutPsi", Knob("psiMissingPortSpeed"), std::nullopt, kxtest::Verdict::Failed, 804, nullptr,
     kUsb30Rows, true},
    {"PsivZero", Knob("psiZeroPsiv"), std::nullopt, kxtest::Verdict::Failed, 805, nullptr, kUsb2Rows},
    {"AsymmetricPairInUsb3", Knob("psiAsymmetric"), std::nullopt, kxtest::Verdict::Failed, 806, nullptr, kUsb2Rows},
    {"ReservedLinkType", Xhci(R"("otherProtocol": 2)"), std::nullopt, kxtest::Verdict::Failed, 807, nullptr,
     kUsb31Rows},
    {"HalfDuplexUsb3", Knob("psiHalfDuplex"), std::nullopt, kxtest::Verdict::Failed, 812, nullptr, kUsb2Rows},
    {"LinkProtocolOnGen1", Knob("psiLpOnGen1"), std::nullopt, kxtest::Verdict::Failed, 801, nullptr, kUsb31Rows},
    {"HighSpeedOnlyWithTwoPsis", Xhci(R"("usb2Psic": 2, "usb2Hso": 1)"), std::nullopt, kxtest::Verdict::Failed, 799,
     "Expected PSIC == 1\n", {}},
    {"RateOfAnotherSpeed", Knob("psiRateMismatch"), std::nullopt, kxtest::Verdict::Failed, 816,
     "Invalid speed ID (PSIE=3, PSIM=10)\n", kUsb30Rows, true},
};

class ProtocolSpeedVerdictTest : public testing::TestWithParam<VerdictCase> {};

TEST_P(ProtocolSpeedVerdictTest, EachProfileGetsItsVerdict) {
  const VerdictCase& c = GetParam();
  const ProtocolRun run = RunProtocol(WriteBench(std::string("protocol-") + c.name, c.bench), c.maxUsb32Speed);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  const kxtest::CallOutcome* call = run.result.Find(kTd109);
  ASSERT_NE(call, nullptr) << run.result.output;
  EXPECT_EQ(call->verdict, c.verdict) << call->RowsText() << "\n" << run.result.output;
  if (c.assertion != 0) {
    EXPECT_TRUE(call->Logged(kxtest::kXhciCatalogue, c.assertion)) << call->RowsText();
    EXPECT_EQ(call->rows.size(), 1u) << call->RowsText();
  } else {
    EXPECT_TRUE(call->rows.empty()) << call->RowsText();
  }
  if (c.line != nullptr) { EXPECT_TRUE(Has(run.result, c.line)) << c.line << "\n" << run.result.output; }
  EXPECT_EQ(run.prompts, Attaches(c.rows, c.failsAtLastRow)) << run.result.output;
}

INSTANTIATE_TEST_SUITE_P(Profiles, ProtocolSpeedVerdictTest, testing::ValuesIn(kVerdicts),
                         [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// The PORTPMSC test's knobs leave TD 1.09 as it is on the good controller.
class ProtocolSpeedOtherKnobTest : public testing::TestWithParam<const char*> {};

TEST_P(ProtocolSpeedOtherKnobTest, KeepsItsVerdict) {
  const ProtocolRun run = RunProtocol(WriteBench(std::string("protocol-other-") + GetParam(), Knob(GetParam())));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  const kxtest::CallOutcome* call = run.result.Find(kTd109);
  ASSERT_NE(call, nullptr) << run.result.output;
  EXPECT_EQ(call->verdict, kxtest::Verdict::Passed) << call->RowsText() << "\n" << run.result.output;
  EXPECT_TRUE(call->rows.empty()) << call->RowsText();
  EXPECT_EQ(run.prompts, Attaches(kUsb31Rows, false)) << run.result.output;
}

INSTANTIATE_TEST_SUITE_P(PortpmscKnobs, ProtocolSpeedOtherKnobTest,
                         testing::Values("usb2PortpmscReservedWritable", "flaKeptOnConnect", "flaKeptByPortReset",
                                         "u1TimeoutKeptByPortReset", "usb2PortpmscKeptByReset", "u2TimeoutKeptByReset",
                                         "portpmscClearedByLightReset", "l1StatusWritable", "l1WithoutStatus",
                                         "lwsReadsOne", "usb3PortpmscKeptByReset"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// ---- edge cases ----

// A 0.96 controller: the skip line, nothing asked.
TEST(ProtocolSpeedEdgeTest, Version096IsSkipped) {
  const ProtocolRun run = RunProtocol(WriteBench("protocol-096", Xhci(R"("hciVersion": "0x0096")")));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  EXPECT_EQ(run.result.Find(kTd109)->verdict, kxtest::Verdict::Passed) << run.result.output;
  EXPECT_TRUE(Has(run.result, "Skipping this test because HCI version = 96\n")) << run.result.output;
  EXPECT_TRUE(run.prompts.empty());
}

// Abort at the first attach prompt, and at the first detach prompt.
TEST(ProtocolSpeedEdgeTest, AbortAtAPromptFailsWithAborted) {
  for (const size_t at : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(at);
    const ProtocolRun run = RunProtocol(WriteBench("protocol-abort", {}), std::nullopt, at);
    ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
    EXPECT_EQ(run.result.Find(kTd109)->verdict, kxtest::Verdict::Failed) << run.result.output;
    EXPECT_TRUE(Has(run.result, "Aborted\n")) << run.result.output;
    EXPECT_EQ(run.prompts.size(), at + 1);
  }
}

// A capability list that points back at its first protocol: the walker's
// line fails the test before any device is asked for.
TEST(ProtocolSpeedEdgeTest, LoopingCapabilityListFails) {
  BenchOptions o;
  o.loop = true;
  const ProtocolRun run = RunProtocol(WriteBench("protocol-loop", o));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  EXPECT_EQ(run.result.Find(kTd109)->verdict, kxtest::Verdict::Failed) << run.result.output;
  EXPECT_TRUE(run.prompts.empty()) << run.prompts.front();
}

}  // namespace protocol_speed_runs
