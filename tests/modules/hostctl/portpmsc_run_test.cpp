// TD 1.06 end to end on the simulated bench, through the suite harness and
// the bench operator: the good controller with the compliance device and
// with a SuperMUTT, at SuperSpeed and SuperSpeed Plus; one knob or profile
// per verdict-changing check failing the test with its assertion or line;
// and the edge cases (no exposed USB 2 port, a 0.96 controller without L1C,
// no Light HC Reset, the bench's MaxUSB32Speed).
#include <gtest/gtest.h>

#include <kxtest/dirs.h>
#include <kxtest/suite_harness.h>

#include <benchcore/Registry.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// Named: the harness tests of the module share one unity source.
namespace portpmsc_runs {

namespace fs = std::filesystem;

const fs::path kPmscHere = fs::path(KX_SOURCE_ROOT) / "tests/modules/hostctl";
constexpr const char* kTd106 = "TD.1.06 PORTPMSC Register Test";
constexpr const char* kPmscSettingsKey = "Software\\Korrin\\TestServices";

struct PmscBench {
  std::string xhci;             // members of the controller's "xhci" object
  const char* usb3Speed = "SSP";
  bool usb2Port = true;         // an exposed USB 2 root port
  bool usb3Port = true;         // an exposed USB 3 root port
  bool belowHub = false;        // a hub built in behind a first USB 2 port, its ports with connectors
  const char* identity = "bootLoader";  // the high-speed compliance device's
  const char* lpm = nullptr;      // its answer to an LPM token (null: its own)
  const char* knobs = nullptr;    // its knobs (members of "knobs"), or null
  int portResetMs = 0;            // a port reset's length (0: the bench's own)
  int slots = 4;                  // the controller's device slots
};

fs::path WritePmscBench(const std::string& name, const PmscBench& o) {
  const auto plain = [](const char* speed, const char* bcd, int product) {
    char device[80];
    std::snprintf(device, sizeof device, "12 01 %s 00 00 00 09 5C 7A %02X 00 00 01 00 00 00 01", bcd, product);
    return std::string(R"({ "speed": ")") + speed + R"(", "descriptors": { "device": ")" + device +
           R"(", "configurations": ["09 02 09 00 00 01 00 80 32"] } })";
  };
  std::string hs = std::string(R"({ "speed": "HS", "model": "compliance", "identity": ")") + o.identity + "\"";
  if (o.lpm != nullptr) hs += std::string(R"(, "lpm": ")") + o.lpm + "\"";
  if (o.knobs != nullptr) hs += std::string(R"(, "knobs": { )") + o.knobs + " }";
  hs += " }";
  std::string ports = R"({ "protocol": "usb3", "maxSpeed": ")" + std::string(o.usb3Speed) + "\"" +
                      (o.usb3Port ? "" : R"(, "nonRemovable": true)") + " }";
  ports = (o.usb2Port ? R"({ "protocol": "usb2" }, )" : R"({ "protocol": "usb2", "nonRemovable": true }, )") + ports;
  if (o.belowHub) ports = R"({ "protocol": "usb2", "nonRemovable": true, "device": "hub" }, )" + ports;
  const std::string text =
      R"({ "controllers": [ { "name": "Simulated xHCI test stack #0", "hostId": "KX simulated xHCI controller", )"
      R"("slots": )" + std::to_string(o.slots) + ", " +
      (o.portResetMs != 0 ? R"("portResetMs": )" + std::to_string(o.portResetMs) + ", " : std::string()) +
      R"("xhci": { )" + o.xhci + R"( }, "ports": [ )" + ports + R"( ] } ], "devices": { "hs": )" + hs +
      (o.belowHub ? R"(, "hub": { "speed": "HS", "model": "hub", )"
                    R"("hub": { "ports": 4, "deviceRemovable": "0x0000" }, )"
                    R"("descriptors": { "device": "12 01 00 02 09 00 01 40 5C 7A 18 48 00 01 00 00 00 01", )"
                    R"("configurations": ["09 02 19 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 03 01 00 0C"] } })"
                  : "") +
      R"(, "ss": )" + plain("SS", "00 03", 0x44) + R"(, "ssp": )" + plain("SSP", "20 03", 0x45) + " } }";
  const fs::path path = kxtest::HarnessFolder() / (name + ".json");
  std::ofstream(path) << text;
  return path;
}

// The protocol test's suite with TD 1.06 for the speed byte instead of TD 1.09.
fs::path PmscSuite(uint8_t speed) {
  std::ifstream in(kPmscHere / "suites/protocol.kxtests");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string from = "    <Function name=\"TD_1_09_ProtocolSpeedIDTest\"";
  const std::string to = "</Function>\n";
  const size_t at = text.find(from);
  const size_t end = text.find(to, at) + to.size();
  const std::string call = "    <Function name=\"TD_1_06_PORTPMSCRegisterTest\" label=\"" + std::string(kTd106) +
                           "\" type=\"PassFailTest\">\n"
                           "      <Parameter name=\"suite\" type=\"PVOID\" value=\"Suite\" passed=\"byVal\"/>\n"
                           "      <Parameter name=\"speed\" type=\"BYTE\" value=\"" +
                           std::to_string(speed) + "\" passed=\"byVal\"/>\n    </Function>\n";
  text.replace(at, end - at, call);
  const fs::path out = kxtest::HarnessFolder() / ("portpmsc-" + std::to_string(speed) + ".kxtests");
  std::ofstream(out) << text;
  return out;
}

struct PmscRun {
  kxtest::SuiteRunResult result;
  std::vector<std::string> prompts;  // in order
};

const std::string kAttachL1Prompt = "Please attach a L1 capable HIGH Speed device.";

// `plugAt`: the place the operator plugs the high-speed device into at the
// first attach prompt (the bench operator's own choice when empty).
PmscRun RunPmsc(const fs::path& bench, uint8_t speed, std::optional<uint32_t> maxUsb32Speed = std::nullopt,
                const std::string& plugAt = {}) {
  if (maxUsb32Speed) {
    EXPECT_TRUE(TS_SetRegistryDword(HKEY_LOCAL_MACHINE, kPmscSettingsKey, "MaxUSB32Speed", *maxUsb32Speed));
  }
  kxtest::SuiteRunRequest request;
  request.suite = PmscSuite(speed);
  request.bench = bench;
  request.responder = [&](const promptkit::PromptRecord& prompt, rigsim::Bench& b) {
    if (!plugAt.empty() && prompt.text == std::u16string(kAttachL1Prompt.begin(), kAttachL1Prompt.end()))
      return kxtest::PerformFirst(b, "attach " + plugAt + " hs", promptkit::ScriptStep::LetTimeOut());
    return kxtest::BenchOperatorAnswer(prompt, b, {});
  };
  PmscRun run;
  run.result = kxtest::RunSuiteFile(request);
  if (maxUsb32Speed) TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, kPmscSettingsKey, "MaxUSB32Speed");
  run.prompts = run.result.PromptTexts();
  return run;
}

bool Logs(const kxtest::SuiteRunResult& run, const std::string& text) {
  return run.output.find(text) != std::string::npos;
}

void ExpectPmscRan(const kxtest::SuiteRunResult& run) {
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  EXPECT_TRUE(run.operatorErrors.empty()) << run.operatorErrors.front();
}

const std::string kAttachL1 = kAttachL1Prompt;
const std::string kAttachSuper = "Detach all devices and attach a MUTT or Super speed device";
const std::string kAttachSuperPlus = "Please attach a SUPER Speed Plus device.";

struct PmscCase {
  const char* name;
  PmscBench bench;
  uint8_t speed;
  std::optional<uint32_t> maxUsb32Speed;
  kxtest::Verdict verdict;
  uint32_t assertion;                // the row logged, or 0
  const char* line;                  // a line the run logs, or null
  std::vector<std::string> prompts;  // the attach prompts, in order
  const char* absent = nullptr;      // a line the run must not log
  const char* plugAt = "";           // where the operator plugs the high-speed device
};

PmscBench PmscKnob(const char* knob) { return {std::string(R"("faults": [")") + knob + R"("])"}; }
PmscBench PmscXhci(std::string members) { return {std::move(members)}; }
PmscBench PmscDevice(const char* identity, const char* lpm) {
  PmscBench b;
  b.identity = identity;
  b.lpm = lpm;
  return b;
}
// A SuperMUTT at high speed, on a controller whose USB 3 port has no
// connector: a SuperMUTT on a USB 2 connector cannot be switched to
// SuperSpeed for the USB 3 phase.
PmscBench SuperMuttOnUsb2() {
  PmscBench b;
  b.identity = "mutt";  // the identity the module knows as a SuperMUTT
  b.usb3Port = false;
  return b;
}
// The same SuperMUTT whose table names endpoint 00h for its first bulk OUT
// loop-back entry: an endpoint no endpoint context serves.
PmscBench SuperMuttLoopBackAtEndpointZero() {
  PmscBench b = SuperMuttOnUsb2();
  b.knobs = R"("tableAddresses": [0, 128, 0])";
  return b;
}
// The device below a hub built in behind a root port: nothing to attach.
PmscBench BelowIntegratedHub() {
  PmscBench b;
  b.belowHub = true;
  b.usb3Port = false;
  return b;
}
// A controller with room for one endpoint: the SuperMUTT's default control
// endpoint takes it, its bulk OUT endpoint is refused.
PmscBench SuperMuttWithoutEndpointRoom() {
  PmscBench b = SuperMuttOnUsb2();
  b.xhci = R"("endpointResources": 1)";
  return b;
}
PmscBench PmscSlots(int slots) {
  PmscBench b;
  b.slots = slots;
  return b;
}
PmscBench NoUsb2Port() {
  PmscBench b;
  b.usb2Port = false;
  return b;
}
PmscBench SlowHotReset() {
  PmscBench b;
  b.portResetMs = 400;
  return b;
}

const std::vector<std::string> kBoth = {kAttachL1, kAttachSuper};
const std::vector<std::string> kUsb2Only = {kAttachL1};

const PmscCase kPmscCases[] = {
    {"Good", {}, 4, std::nullopt, kxtest::Verdict::Passed, 0, "Testing LightHCResetCapability\n", kBoth},
    {"GoodWithSuperMutt", SuperMuttOnUsb2(), 4, std::nullopt, kxtest::Verdict::Passed, 0,
     "Testing LightHCResetCapability\n", kUsb2Only, "\nTesting Super\n"},
    {"SuperMuttLoopBackAtEndpointZero", SuperMuttLoopBackAtEndpointZero(), 4, std::nullopt, kxtest::Verdict::Failed, 0,
     "The loop-back endpoint of the endpoint table names no endpoint context.\n", kUsb2Only,
     "Testing LightHCResetCapability\n"},
    // The value absent is Gen2x2: SuperSpeed, then SuperSpeed Plus.
    {"SuperSpeedPlus", {}, 9, std::nullopt, kxtest::Verdict::Passed, 0, "\nTesting SSPlus\n",
     {kAttachL1, kAttachSuper, kAttachSuperPlus}},
    // A bench whose settings name MaxUSB32Speed: the module's warning "Using
    // <speed> as maximum speed capability for USB 3.2 ports." gives Warning.
    {"SuperSpeedPlusOnAGen1x2Bench", {}, 9, 1, kxtest::Verdict::Warning, 0, "\nTesting Super\n", kBoth,
     "\nTesting SSPlus\n"},
    {"NoRoomForTheLoopbackEndpoint", SuperMuttWithoutEndpointRoom(), 4, std::nullopt, kxtest::Verdict::Failed, 0,
     "Configure Endpoint Command failed.", kUsb2Only, "Setting L1S field in PORTPMSC register\n"},
    {"SuperSpeedPlusOnAGen1x1Bench", {}, 9, 0, kxtest::Verdict::Warning, 0, "\nTesting Super\n", kBoth,
     "\nTesting SSPlus\n"},
    {"SuperSpeedPlusOnAGen2x1Bench", {}, 9, 2, kxtest::Verdict::Warning, 0, "\nTesting SSPlus\n",
     {kAttachL1, kAttachSuper, kAttachSuperPlus}},
    {"NoExposedUsb2Port", NoUsb2Port(), 4, std::nullopt, kxtest::Verdict::Passed, 0, "\nTesting Super\n",
     {"Please attach a SUPER Speed device."}, "Testing LightHCResetCapability\n"},
    {"Version096WithoutL1c", PmscXhci(R"("hciVersion": 150, "usb2L1c": 0)"), 4, std::nullopt,
     kxtest::Verdict::Passed, 0, "Not testing L1.  HCI = 96  L1C for this device port = 0", kBoth},
    // From 1.00 on L1 is tested whatever L1C says; before, only with L1C.
    {"Version100WithoutL1c", PmscXhci(R"("hciVersion": 256, "usb2L1c": 0)"), 4, std::nullopt,
     kxtest::Verdict::Passed, 0, "HCI version = 100\n", kBoth, "Not testing L1."},
    {"Version096WithL1c", PmscXhci(R"("hciVersion": 150, "usb2L1c": 1)"), 4, std::nullopt, kxtest::Verdict::Passed,
     0, "HCI version = 96\n", kBoth, "Not testing L1."},
    // Phase D's L1 request on a 1.00 controller without L1C sets the L1S an
    // LHCRST must keep.
    {"Version100WithoutL1cLightResetClears",
     PmscXhci(R"("hciVersion": 256, "usb2L1c": 0, "faults": ["portpmscClearedByLightReset"])"), 4, std::nullopt,
     kxtest::Verdict::Failed, 0, "L1S shall not be affected by LHCRST", kUsb2Only},
    {"NoLightReset", PmscXhci(R"("lhrc": 0)"), 4, std::nullopt, kxtest::Verdict::Passed, 0,
     "Setting L1S field in PORTPMSC register\n", kBoth, "Testing LightHCResetCapability\n"},
    {"BelowIntegratedHub", BelowIntegratedHub(), 4, std::nullopt, kxtest::Verdict::Failed, 0,
     "Device is connected below embedded hub. Cannot test L1C capability of host\n", kUsb2Only, "Not testing L1.",
     "0:1/3"},
    {"SlowLightReset", PmscXhci(R"("lightResetUs": 200000)"), 4, std::nullopt, kxtest::Verdict::Failed, 493, nullptr,
     kUsb2Only},
    // The knobs, one per check.
    {"ReservedBitsWritable", PmscKnob("usb2PortpmscReservedWritable"), 4, std::nullopt, kxtest::Verdict::Failed, 660,
     nullptr, {}},
    {"DeviceNyets", PmscDevice("bootLoader", "nyet"), 4, std::nullopt, kxtest::Verdict::Failed, 414,
     "The xHC shall set the PLS field to 2 in the PORTSC register.", kUsb2Only},
    {"L1WithoutStatus", PmscKnob("l1WithoutStatus"), 4, std::nullopt, kxtest::Verdict::Failed, 652, nullptr,
     kUsb2Only},
    {"LwsReadsOne", PmscKnob("lwsReadsOne"), 4, std::nullopt, kxtest::Verdict::Failed, 589, nullptr, kUsb2Only},
    {"Usb2KeptByHcrst", PmscKnob("usb2PortpmscKeptByReset"), 4, std::nullopt, kxtest::Verdict::Failed, 654, nullptr,
     kUsb2Only},
    {"L1StatusWritable", PmscKnob("l1StatusWritable"), 4, std::nullopt, kxtest::Verdict::Failed, 653, nullptr,
     kUsb2Only},
    {"LightResetClears", PmscKnob("portpmscClearedByLightReset"), 4, std::nullopt, kxtest::Verdict::Failed, 0,
     "L1S shall not be affected by LHCRST", kUsb2Only},
    {"FlaKeptOnConnect", PmscKnob("flaKeptOnConnect"), 4, std::nullopt, kxtest::Verdict::Failed, 648, nullptr, kBoth},
    {"FlaKeptByPortReset", PmscKnob("flaKeptByPortReset"), 4, std::nullopt, kxtest::Verdict::Failed, 647, nullptr,
     kBoth},
    {"U1TimeoutKeptByPortReset", PmscKnob("u1TimeoutKeptByPortReset"), 4, std::nullopt, kxtest::Verdict::Failed, 643,
     nullptr, kBoth},
    {"Usb3KeptByHcrst", PmscKnob("usb3PortpmscKeptByReset"), 4, std::nullopt, kxtest::Verdict::Failed, 644, nullptr,
     kBoth},
    // The test writes U2 Timeout and FLA 0 before its HCRST, so a controller
    // that keeps them is not told from a good one; one whose HCRST loads
    // another value than the default 0 is.
    {"Usb3U2TimeoutAfterHcrst", PmscKnob("hcrstPortpmscNotDefault"), 4, std::nullopt, kxtest::Verdict::Failed, 645,
     nullptr, kBoth},
    {"Usb3FlaAfterHcrst", PmscKnob("hcrstSetsFla"), 4, std::nullopt, kxtest::Verdict::Failed, 646, nullptr, kBoth},
    {"NoDeviceSlot", PmscSlots(0), 4, std::nullopt, kxtest::Verdict::Failed, 0, "Enable Slot Command failed.",
     kUsb2Only},
    {"NoDeviceAddress", PmscXhci(R"("addressPool": 0)"), 4, std::nullopt, kxtest::Verdict::Failed, 0,
     "Address Device (BSR=0) Command failed.", kUsb2Only},
    {"SlowHotReset", SlowHotReset(), 4, std::nullopt, kxtest::Verdict::Failed, 398, nullptr, kBoth},
};

class PortpmscVerdictTest : public testing::TestWithParam<PmscCase> {};

TEST_P(PortpmscVerdictTest, EachProfileGetsItsVerdict) {
  const PmscCase& c = GetParam();
  const PmscRun run = RunPmsc(WritePmscBench(std::string("portpmsc-") + c.name, c.bench), c.speed, c.maxUsb32Speed,
                               c.plugAt);
  ASSERT_NO_FATAL_FAILURE(ExpectPmscRan(run.result));
  const kxtest::CallOutcome* call = run.result.Find(kTd106);
  ASSERT_NE(call, nullptr) << run.result.output;
  EXPECT_EQ(call->verdict, c.verdict) << call->RowsText() << "\n" << run.result.output;
  if (c.assertion != 0) {
    EXPECT_TRUE(call->Logged(kxtest::kXhciCatalogue, c.assertion)) << call->RowsText();
    EXPECT_EQ(call->rows.size(), 1u) << call->RowsText();
  } else {
    EXPECT_TRUE(call->rows.empty()) << call->RowsText();
  }
  if (c.line != nullptr) { EXPECT_TRUE(Logs(run.result, c.line)) << c.line << "\n" << run.result.output; }
  if (c.absent != nullptr) { EXPECT_FALSE(Logs(run.result, c.absent)) << c.absent << "\n" << run.result.output; }
  EXPECT_EQ(run.prompts, c.prompts) << run.result.output;
}

INSTANTIATE_TEST_SUITE_P(Profiles, PortpmscVerdictTest, testing::ValuesIn(kPmscCases),
                         [](const testing::TestParamInfo<PmscCase>& info) { return std::string(info.param.name); });

}  // namespace portpmsc_runs

namespace portpmsc_runs {

// The device below a built-in hub: said in phase B, whose HCRST checks then
// run on the hub's root port; phase D enumerates the device where it is and
// asks for L1 through its port, which a hub's port refuses: the test ends
// there, failed, before the LHCRST check.
TEST(PortpmscEdgeTest, BelowAHubPhaseBSaysSoAndPhaseDsL1RequestEndsTheTest) {
  const PmscRun run = RunPmsc(WritePmscBench("portpmsc-below-hub", BelowIntegratedHub()), 4, std::nullopt, "0:1/3");
  ASSERT_NO_FATAL_FAILURE(ExpectPmscRan(run.result));
  const std::string line = "Device is connected below embedded hub. Cannot test L1C capability of host\n";
  const size_t first = run.result.output.find(line);
  ASSERT_NE(first, std::string::npos) << run.result.output;
  const size_t lightReset = run.result.output.find("Testing LightHCResetCapability\n");
  ASSERT_NE(lightReset, std::string::npos) << run.result.output;
  EXPECT_EQ(run.result.output.find(line, lightReset), std::string::npos) << run.result.output;
  EXPECT_LT(first, run.result.output.find("Setting L1S field in PORTPMSC register\n")) << run.result.output;
  EXPECT_EQ(run.result.output.find("\nTesting Super\n", lightReset), std::string::npos)
      << "the USB 3 phase is not reached";
  const kxtest::CallOutcome* call = run.result.Find(kTd106);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->verdict, kxtest::Verdict::Failed);
  EXPECT_TRUE(call->rows.empty()) << call->RowsText();
}

}  // namespace portpmsc_runs

namespace portpmsc_runs {

// TD 1.09's knobs (the Supported Protocol capabilities' speed IDs) leave
// TD 1.06 as it is on the good controller.
class PortpmscOtherKnobTest : public testing::TestWithParam<const char*> {};

TEST_P(PortpmscOtherKnobTest, KeepsItsVerdict) {
  const PmscRun run =
      RunPmsc(WritePmscBench(std::string("portpmsc-other-") + GetParam(), PmscKnob(GetParam())), 4);
  ASSERT_NO_FATAL_FAILURE(ExpectPmscRan(run.result));
  const kxtest::CallOutcome* call = run.result.Find(kTd106);
  ASSERT_NE(call, nullptr) << run.result.output;
  EXPECT_EQ(call->verdict, kxtest::Verdict::Passed) << call->RowsText() << "\n" << run.result.output;
  EXPECT_TRUE(call->rows.empty()) << call->RowsText();
  EXPECT_EQ(run.prompts, kBoth) << run.result.output;
}

INSTANTIATE_TEST_SUITE_P(ProtocolSpeedKnobs, PortpmscOtherKnobTest,
                         testing::Values("psiMissingPortSpeed", "psiZeroPsiv", "psiAsymmetric", "psiHalfDuplex",
                                         "psiLpOnGen1", "psiRateMismatch", "usb2Hso"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace portpmsc_runs
