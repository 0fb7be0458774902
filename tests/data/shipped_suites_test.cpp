// The USB 3 device framework suites and the HID class suites the product
// ships, in Compliance and in Debug form: each validates against the suite
// schema, calls only functions its module exports and starts its suite as
// the kind of suite and stack it is meant for; the USB 3 ones run headless
// on the default bench from suite start to suite close (the HID suites run
// on their bench in the module's own tests).
#include <kxtest/dirs.h>
#include <kxtest/suite_harness.h>

#include <planreader/engine/CallTree.h>
#include <planreader/engine/DLLWrapper.h>
#include <planreader/reader/DOMDocTestSuite.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <iostream>
#include <tuple>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kxtest {
namespace {

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Describe(const SuiteRunResult& run) {
  std::string text = "load: " + run.loadError + "\nrun: " + run.runError + "\nbench: " + run.benchError + "\n";
  for (const CallOutcome& call : run.calls) {
    text += "  " + call.label + " (" + call.name + "): " + VerdictName(call.verdict) + " [" + call.RowsText() + "]\n";
  }
  for (const std::string& mismatch : run.promptMismatches) text += "  operator: " + mismatch + "\n";
  return text;
}

struct SuiteFile {
  const char* file;
  ERunType runType;
  const char* module = "SsDevTests";
  // The kind of suite its start passes: the name of its definition and its value.
  const char* kind = "SuperSpeedDevice";
  int kindValue = 11;
  size_t functions = 13;  // at least this many functions named
  // The suite's close: the common one, or a module's own that gives its
  // last verdict and then closes through the common one.
  const char* close = "KXCommon_CloseTestSuite";
};

const SuiteFile kSuites[] = {{"SsDevTestsCompliance.kxtests", RUN_TYPE_COMPLIANCE},
                             {"SsDevTestsDebug.kxtests", RUN_TYPE_DEBUG}};
const SuiteFile kEverySuite[] = {
    kSuites[0],
    kSuites[1],
    {"HidTestsCompliance.kxtests", RUN_TYPE_COMPLIANCE, "HidTests", "HidDevice", 2, 8},
    {"HidTestsDebug.kxtests", RUN_TYPE_DEBUG, "HidTests", "HidDevice", 2, 8},
    {"PlugTestsCompliance.kxtests", RUN_TYPE_COMPLIANCE, "PlugTests", "ConnectorDevice", 18, 10},
    {"PlugTestsDebug.kxtests", RUN_TYPE_DEBUG, "PlugTests", "ConnectorDevice", 18, 10},
    {"BillboardTestsCompliance.kxtests", RUN_TYPE_COMPLIANCE, "BillboardTests", "BillboardDevice", 19, 4},
    {"BillboardTestsDebug.kxtests", RUN_TYPE_DEBUG, "BillboardTests", "BillboardDevice", 19, 4},
    {"OtgTestsCompliance.kxtests", RUN_TYPE_COMPLIANCE, "OtgTests", "OtgDevice", 3, 6},
    {"OtgTestsDebug.kxtests", RUN_TYPE_DEBUG, "OtgTests", "OtgDevice", 3, 6},
    {"HealthTestsCompliance.kxtests", RUN_TYPE_COMPLIANCE, "HealthTests", "PhdcDevice", 9, 29},
    {"HealthTestsDebug.kxtests", RUN_TYPE_DEBUG, "HealthTests", "PhdcDevice", 9, 29},
    {"BulkOnlyTestsCompliance.kxtests", RUN_TYPE_COMPLIANCE, "BulkOnlyTests", "MscDevice", 4, 20, "BOT_CompleteTests"},
    {"BulkOnlyTestsDebug.kxtests", RUN_TYPE_DEBUG, "BulkOnlyTests", "MscDevice", 4, 20, "BOT_CompleteTests"},
    {"ScsiTestsCompliance.kxtests", RUN_TYPE_COMPLIANCE, "ScsiTests", "UasDevice", 10, 10},
    {"ScsiTestsDebug.kxtests", RUN_TYPE_DEBUG, "ScsiTests", "UasDevice", 10, 10},
    {"VideoTestsCompliance.kxtests", RUN_TYPE_COMPLIANCE, "VideoTests", "VideoDevice", 5, 9},
    {"VideoTestsDebug.kxtests", RUN_TYPE_DEBUG, "VideoTests", "VideoDevice", 5, 9},
    {"BridgeTestsCompliance.kxtests", RUN_TYPE_COMPLIANCE, "BridgeTests", "TypeCBridge", 22, 4},
    {"BridgeTestsDebug.kxtests", RUN_TYPE_DEBUG, "BridgeTests", "TypeCBridge", 22, 4},
    {"LtssmTestsCompliance.kxtests", RUN_TYPE_COMPLIANCE, "LtssmTests", "LinkTests", 14, 20},
    {"LtssmTestsDebug.kxtests", RUN_TYPE_DEBUG, "LtssmTests", "TypeCFunctional", 24, 20},
    {"TrustTestsCompliance.kxtests", RUN_TYPE_COMPLIANCE, "TrustTests", "AuthDevice", 23, 14},
    {"TrustTestsDebug.kxtests", RUN_TYPE_DEBUG, "TrustTests", "AuthDevice", 23, 14},
    {"TrustTestsUsbCompliance.kxtests", RUN_TYPE_COMPLIANCE, "TrustTests", "AuthDevice", 23, 6},
    {"TrustTestsUsbDebug.kxtests", RUN_TYPE_DEBUG, "TrustTests", "AuthDevice", 23, 6},
    {"AudioTestsCompliance.kxtests", RUN_TYPE_COMPLIANCE, "AudioTests", "AudioDevice", 25, 6},
    {"AudioTestsDebug.kxtests", RUN_TYPE_DEBUG, "AudioTests", "AudioDevice", 25, 6},
    {"AudioTestsPower.kxtests", RUN_TYPE_COMPLIANCE, "AudioTests", "AudioDevice", 25, 6},
};

class ShippedSuite : public testing::TestWithParam<SuiteFile> {};

// Every function the suite names is an export the engine finds through the
// module's own handle (the module's tests, the probe services' suite start,
// close and steps).
TEST_P(ShippedSuite, ReadsAsTheFrontEndReadsIt) {
  CCallTree runner;
  CDOMDocTestSuite document(runner);
  const std::filesystem::path file = BinDir() / GetParam().file;
  ASSERT_TRUE(document.ValidateDoc(file)) << file;
  ASSERT_TRUE(document.ParseDoc());
  EXPECT_TRUE(runner.SuiteContainsTest());
}

TEST_P(ShippedSuite, NamesOnlyFunctionsItsModuleExports) {
  const std::string text = ReadText(BinDir() / GetParam().file);
  ASSERT_FALSE(text.empty()) << GetParam().file << " is not beside the program";
  std::smatch library;
  ASSERT_TRUE(std::regex_search(text, library, std::regex("library=\"([^\"]+)\"")));
  EXPECT_EQ(library[1], std::string(GetParam().module) + ".dll");
  void* module = dlopen((BinDir() / (std::string(GetParam().module) + ".so")).c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  std::set<std::string> names;
  const std::regex function("<Function name=\"([^\"]+)\"");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), function); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1]);
  }
  EXPECT_GE(names.size(), GetParam().functions);
  for (const std::string& name : names) {
    EXPECT_NE(CDLLWrapper::FindExport(module, name.c_str()), nullptr) << name;
  }
  dlclose(module);
}

// The suite start gets the context variable by reference, the xHCI stack
// (5), its kind of suite (SuperSpeed device 11, HID 2) and one host
// controller (0); the suite close gets the context variable by reference too.
TEST_P(ShippedSuite, StartsItsKindOfSuiteOnTheXhciStack) {
  const std::string text = ReadText(BinDir() / GetParam().file);
  // The suite's set-up and close are actions, not tests: a Debug run with no
  // test ticked then counts no test and says so.
  const size_t startAt = text.find("<Function name=\"KXCommon_InitializeTestSuite\" type=\"Action\">");
  const size_t closeAt = text.find(std::string("<Function name=\"") + GetParam().close + "\" type=\"Action\">");
  ASSERT_NE(startAt, std::string::npos);
  ASSERT_NE(closeAt, std::string::npos);
  const std::string start = text.substr(startAt);
  const std::string startBlock = start.substr(0, start.find("</Function>"));
  const char* const expected[] = {
      R"(<Parameter name="context" type="PVOID" value="Context" passed="byRef"/>)",
      R"(<Parameter name="stackName" type="LONG" value="XhciStack" passed="byVal"/>)",
      R"(<Parameter name="hostCount" type="BYTE" value="OneHost" passed="byVal"/>)",
  };
  for (const char* parameter : expected) EXPECT_NE(startBlock.find(parameter), std::string::npos) << parameter;
  const std::string kind = GetParam().kind;
  EXPECT_NE(startBlock.find(R"(<Parameter name="kind" type="BYTE" value=")" + kind + R"(" passed="byVal"/>)"),
            std::string::npos);
  const std::string kindDefine =
      R"(<Define name=")" + kind + R"(" type="BYTE" value=")" + std::to_string(GetParam().kindValue) + R"("/>)";
  for (const std::string& define : {std::string(R"(<Define name="XhciStack" type="LONG" value="5"/>)"), kindDefine,
                                    std::string(R"(<Define name="OneHost" type="BYTE" value="0"/>)")}) {
    EXPECT_NE(text.find(define), std::string::npos) << define;
  }
  const std::string close = text.substr(closeAt);
  EXPECT_NE(close.substr(0, close.find("</Function>")).find(R"(value="Context" passed="byRef")"), std::string::npos);
  EXPECT_EQ(text.find("DEBUG_MODE") != std::string::npos, GetParam().runType == RUN_TYPE_DEBUG);
}

// The labels of the tests in the order the suite calls them, for a device of
// `configurations` configurations (the Debug form adds the operator tools).
std::vector<std::string> ExpectedTests(uint32_t configurations, ERunType runType) {
  std::vector<std::string> labels = {"Device Summary", "TD 9.1 Device Descriptor Test"};
  for (uint32_t i = 0; i < configurations; ++i) {
    for (const char* label :
         {"TD 9.2 Configuration Descriptor Test", "TD 9.3 Interface Association Descriptor Test",
          "TD 9.4 Interface Descriptor Test", "Halt EndPoint Test", "TD 9.5 Endpoint Descriptor Test",
          "TD 9.6 SuperSpeed Endpoint Companion Descriptor Test"}) {
      labels.emplace_back(label);
    }
  }
  for (const char* label : {"TD 9.7 BOS Descriptor Test", "TD 9.10 Bad Descriptor Test", "TD 9.11 Bad Feature Test",
                            "TD 9.13 Set Configuration Test", "TD 9.14 Suspend/Resume Test",
                            "TD 9.15 Function Remote Wakeup Enabled Test",
                            "TD 9.15 Function Remote Wakeup Disabled Test",
                            "TD 9.16 Enumeration Test", "TD 9.23 Reset Device Test", "TD 9.24 U1 U2 Test",
                            "TD 9.25 Deferred Packet Test", "TD 9.19 Time Control Transfer Test", "TD 9.20 LTM Test",
                            "TD 9.22 Set Feature Test", "TD 9.26 Set Isochronous Delay Test", "TD 9.27 Set SEL Test"}) {
    labels.emplace_back(label);
  }
  for (uint32_t i = 0; i < configurations; ++i) {
    labels.emplace_back("TD 9.28 SuperSpeedPlus Isochronous Endpoint Companion Descriptor Test");
  }
  labels.emplace_back("TD 9.29 Sublink Speed Test");
  if (runType == RUN_TYPE_DEBUG) {
    for (const char* label : {"Debug Control Transfer Test", "Selectively enumerate device to Unconfigured state",
                              "Selectively enumerate device to Configured state"}) {
      labels.emplace_back(label);
    }
  }
  labels.emplace_back("TD 9.30 Configuration Summary Descriptor Test");
  return labels;
}

// Headless on the default bench, the operator answering every prompt: the
// suite start runs first and the suite close last. When the start opens the
// stack and takes the device, every test runs in the suite's order (a Debug
// run takes the configuration group once); when it cannot, the suite goes
// straight to its close and says why, and no test runs.
struct DeviceCase {
  const char* name;
  const char* device;
  uint32_t configurations;
};

class ShippedSuiteOnDevice : public testing::TestWithParam<std::tuple<SuiteFile, DeviceCase>> {};

TEST_P(ShippedSuiteOnDevice, RunsFromSuiteStartToClose) {
  const auto& [suite, device] = GetParam();
  SuiteRunRequest request;
  request.suite = BinDir() / suite.file;
  request.runType = suite.runType;
  request.benchActions = {"detach 0:5", std::string("attach 0:5 ") + device.device};
  const SuiteRunResult run = RunSuiteFile(request);
  ASSERT_TRUE(run.loadError.empty() && run.runError.empty() && run.benchError.empty()) << Describe(run);
  ASSERT_GE(run.calls.size(), 2u) << Describe(run);
  EXPECT_EQ(run.calls.front().name, "KXCommon_InitializeTestSuite");
  EXPECT_EQ(run.calls.back().name, "KXCommon_CloseTestSuite");
  EXPECT_TRUE(run.promptMismatches.empty()) << Describe(run);
  std::vector<std::string> tests;
  bool everyTestPassed = true;
  for (const CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    tests.push_back(call.label);
    if (call.verdict != Verdict::Passed && call.verdict != Verdict::Warning) everyTestPassed = false;
  }
  // The close reports the suite's outcome: it fails when a test did not pass
  // (a test this build cannot run yet says so and does not pass).
  EXPECT_EQ(run.calls.back().verdict, everyTestPassed ? Verdict::Passed : Verdict::Failed) << Describe(run);
  const Verdict start = run.calls.front().verdict;
  if (start != Verdict::Passed && start != Verdict::Warning) {
    EXPECT_TRUE(tests.empty()) << Describe(run);
    EXPECT_NE(run.output.find("Test Stack Initialization failed."), std::string::npos) << run.output;
    return;
  }
  const uint32_t configurations = suite.runType == RUN_TYPE_DEBUG ? 1 : device.configurations;
  EXPECT_EQ(tests, ExpectedTests(configurations, suite.runType)) << Describe(run);
  for (const std::string& line : run.NotPassed()) std::cout << "not passed: " << line << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    DefaultBench, ShippedSuiteOnDevice,
    testing::Combine(testing::ValuesIn(kSuites), testing::Values(DeviceCase{"SuperSpeed", "ss-good", 1},
                                                                 DeviceCase{"SuperSpeedPlus", "ssp-good", 2})),
    [](const testing::TestParamInfo<std::tuple<SuiteFile, DeviceCase>>& info) {
      return std::string(std::get<0>(info.param).runType == RUN_TYPE_DEBUG ? "Debug" : "Compliance") + "On" +
             std::get<1>(info.param).name;
    });

// Every shipped suite's set-up and close are actions, not tests: otherwise a
// Debug run with no test ticked counts them as passed tests and reads as a
// passed run instead of saying that no test was run.
TEST(ShippedSuites, SetUpAndCloseAreActions) {
  const std::regex group(R"(<(InitGroup|ExitGroup)>([\s\S]*?)</\1>)");
  const std::regex function(R"(<Function [^>]*>)");
  size_t suites = 0;
  for (const auto& entry : std::filesystem::directory_iterator(BinDir())) {
    if (entry.path().extension() != ".kxtests") continue;
    ++suites;
    const std::string text = ReadText(entry.path());
    for (std::sregex_iterator g(text.begin(), text.end(), group), end; g != end; ++g) {
      const std::string body = (*g)[2];
      for (std::sregex_iterator f(body.begin(), body.end(), function); f != end; ++f) {
        EXPECT_NE(f->str().find("type=\"Action\""), std::string::npos)
            << entry.path().filename() << " " << (*g)[1] << ": " << f->str();
      }
    }
  }
  EXPECT_GE(suites, 8u) << "the shipped suites are not in " << BinDir();
}

INSTANTIATE_TEST_SUITE_P(Forms, ShippedSuite, testing::ValuesIn(kEverySuite),
                         [](const testing::TestParamInfo<SuiteFile>& info) {
                           // The file's own name: a module may ship more than one suite pair.
                           return std::filesystem::path(info.param.file).stem().string();
                         });

}  // namespace
}  // namespace kxtest
