// Workbench end to end with the shipped ini file and its start-up hook: on the
// fake sysfs tree and the shipped bench, the scripted operator puts the test
// stack on the simulated controller, FixtureDemo runs while the driver channel
// sees that one controller, and the exit takes it off again.
#include "program_fixture.h"

#include <benchcore/Registry.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <chrono>
#include <filesystem>
#include <string>
#include <sys/wait.h>

namespace wbprog {
namespace {

struct Outcome {
  std::string output;
  int status = -1;
};

Outcome RunDemo(const std::string& environment, const std::string& suite = "FixtureDemo",
               const std::string& demoOptions = "", const std::string& ini = "Tarkel.ini") {
  const std::string command = "cd '" + ProgramEnvironment::BinFolder().string() + "' && " + environment +
                              " QT_QPA_PLATFORM=offscreen './WorkbenchDemo' --suite " + suite + " " + demoOptions +
                              " -- /ini '" + ini + "' 2>&1";
  Outcome outcome;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return outcome;
  char buffer[1024];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) outcome.output += buffer;
  outcome.status = ::pclose(pipe);
  return outcome;
}

// The report file the run's output names, or "" when it names none.
std::string ReportOf(const Outcome& run) {
  const std::string marker = "\nreport: ";
  const size_t at = run.output.find(marker);
  if (at == std::string::npos) return "";
  const size_t end = run.output.find('\n', at + marker.size());
  std::ifstream file(run.output.substr(at + marker.size(), end - at - marker.size()));
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

TEST(DriverFlipEndToEnd, ShippedIniBindsTheSimulatedControllerForTheRunAndUnbindsAtExit) {
  ASSERT_TRUE(TS_SetRegistryString(HKEY_LOCAL_MACHINE, "Software\\Korrin\\xhci_driver", "path",
                                   (ProgramEnvironment::BinFolder() / "benches").string()));
  const std::string sysfs = std::string(std::getenv("KX_TEST_SOURCE_DIR")) + "/tests/fixtures/sysfs";
  const Outcome run = RunDemo("KX_SYSFS_ROOT='" + sysfs + "'");
  EXPECT_EQ(run.status, 0) << run.output;
  for (const char* line : {"operator chooses: Simulated xHCI test stack #0 - [ Simulated bench ]\n",
                           "operator answers: Continue\n", "running \"FixtureDemo\" as a Compliance run\n",
                           "message box: Test suite Passed!\n", "test driver instances during the run: 1\n",
                           "test driver instances after exit: 0\n"})
    EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n--- output:\n" << run.output;
  bool opened = false;
  const KXStringArrayPtr bindings =
      TS_GetKeyNames(HKEY_LOCAL_MACHINE, "Software\\Korrin\\TestServices\\Bindings", 0, opened);
  EXPECT_TRUE(bindings->empty());  // the record went with the binding
}

TEST(DriverFlipEndToEnd, WithoutTheDriverFolderSettingTheHookEndsWorkbench) {
  ASSERT_TRUE(TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, "Software\\Korrin\\xhci_driver", "path") ||
              GetLastRegErrCode() == 2);
  const std::string sysfs = std::string(std::getenv("KX_TEST_SOURCE_DIR")) + "/tests/fixtures/sysfs";
  const Outcome run = RunDemo("KX_SYSFS_ROOT='" + sysfs + "'");
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("prompt: Unable to find path to the test stack driver\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Unable to find path to the test stack driver."), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("running \"FixtureDemo\""), std::string::npos) << run.output;
}

// The main job: the device framework suite on the shipped bench's good
// device. Every library of the run has its version compiled in, so the
// report's summary counts no warning.
TEST(DriverFlipEndToEnd, TheMainJobsReportCountsNoWarning) {
  ASSERT_TRUE(TS_SetRegistryString(HKEY_LOCAL_MACHINE, "Software\\Korrin\\xhci_driver", "path",
                                   (ProgramEnvironment::BinFolder() / "benches").string()));
  const std::string sysfs = std::string(std::getenv("KX_TEST_SOURCE_DIR")) + "/tests/fixtures/sysfs";
  const Outcome run = RunDemo("KX_SYSFS_ROOT='" + sysfs + "'", "SsDevTestsCompliance");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("message box: Test suite Passed!\n"), std::string::npos) << run.output;
  const std::string report = ReportOf(run);
  EXPECT_EQ(report.find("Could not get version information"), std::string::npos);
  EXPECT_NE(report.find("Warnings (0)"), std::string::npos);
  EXPECT_EQ(report.find("Warnings (5)"), std::string::npos);
}

// A start-up hook that never returns ends the scripted start within the
// script's time-out with a clear error, in real time too.
TEST(DriverFlipEndToEnd, AStartUpHookThatNeverReturnsEndsTheStartWithAnError) {
  const std::filesystem::path ini = ProgramEnvironment::Root() / "hanging-hook.ini";
  std::ofstream(ini) << "[Tarkel]\nProgramName=Hook Test\nInitFunctionDLL=KxHookStart.dll\nInitFunctionName=Hook_Init\n"
                        "[HookScript]\nInitHang=1\n";
  const auto started = std::chrono::steady_clock::now();
  const Outcome run = RunDemo("KX_VIRTUAL_TIME=0", "FixtureDemo", "--timeout 2", ini.string());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
  EXPECT_EQ(WEXITSTATUS(run.status), 2) << run.output;  // the suite could not run
  EXPECT_NE(run.output.find("demo: FAILED: the start-up hook did not return within 2 s\n"), std::string::npos)
      << run.output;
}

// A Debug suite runs the tests the operator ticked; with none ticked the run
// says so and fails instead of reading as a passed test run (its set-up and
// close are actions, not tests).
TEST(DriverFlipEndToEnd, ADebugRunRunsTheTickedTestsAndFailsWithNone) {
  ASSERT_TRUE(TS_SetRegistryString(HKEY_LOCAL_MACHINE, "Software\\Korrin\\xhci_driver", "path",
                                   (ProgramEnvironment::BinFolder() / "benches").string()));
  const std::string sysfs = std::string(std::getenv("KX_TEST_SOURCE_DIR")) + "/tests/fixtures/sysfs";
  struct Case {
    const char* options;
    const char* box;
    const char* testCount;
    bool noTestsLine;
    int exitStatus;
  };
  for (const Case& c : {Case{"--tests ''", "Test suite Failed!", "NUMBER OF TESTS</STRONG>: 0<", true, 1},
                        Case{"--tests 'TD 9.1 Device Descriptor Test'", "Test suite Passed!", "NUMBER OF TESTS</STRONG>: 1<", false, 0}}) {
    const Outcome run = RunDemo("KX_SYSFS_ROOT='" + sysfs + "'", "SsDevTestsDebug", c.options);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    EXPECT_EQ(WEXITSTATUS(run.status), c.exitStatus) << run.output;
    EXPECT_NE(run.output.find("running \"SsDevTestsDebug\" as a Debug run\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(std::string("message box: ") + c.box + "\n"), std::string::npos) << run.output;
    const std::string report = ReportOf(run);
    EXPECT_NE(report.find(c.testCount), std::string::npos) << c.options;
    EXPECT_EQ(report.find("No tests in this Test Suite were run.") != std::string::npos, c.noTestsLine) << c.options;
  }
}

// The exit status follows the verdict, so that a lab can script a run: 0
// for a suite that passed, 1 for one that failed, 2 for one that could not
// run (a suite the program does not list, a bench action that cannot be
// done, a start-up hook that ends the program).
TEST(DriverFlipEndToEnd, TheExitStatusFollowsTheVerdict) {
  ASSERT_TRUE(TS_SetRegistryString(HKEY_LOCAL_MACHINE, "Software\\Korrin\\xhci_driver", "path",
                                   (ProgramEnvironment::BinFolder() / "benches").string()));
  const std::string sysfs = "KX_SYSFS_ROOT='" + std::string(std::getenv("KX_TEST_SOURCE_DIR")) + "/tests/fixtures/sysfs'";
  struct Case {
    const char* suite;
    const char* options;
    int exitStatus;
    const char* line;
  };
  for (const Case& c : {Case{"FixtureDemo", "", 0, "run result: Passed\n"},
                        Case{"FixtureFailures", "", 1, "run result: Failed\n"},
                        Case{"NoSuchSuite", "", 2,
                             "demo: FAILED: suite \"NoSuchSuite\" is not listed: there is no suite file "
                             "NoSuchSuite.kxtests in "},
                        Case{"FixtureDemo", "--bench-action 'attach 0:9 no-such-device'", 2, "demo: FAILED: bench action"}}) {
    const Outcome run = RunDemo(sysfs, c.suite, c.options);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    EXPECT_EQ(WEXITSTATUS(run.status), c.exitStatus) << c.suite << " " << c.options << "\n" << run.output;
    EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("demo: exit status " + std::to_string(c.exitStatus) + "\n"), std::string::npos)
        << run.output;
  }
  // Without the test stack's driver folder the start-up hook ends the program.
  ASSERT_TRUE(TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, "Software\\Korrin\\xhci_driver", "path"));
  const Outcome run = RunDemo(sysfs);
  ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
  EXPECT_EQ(WEXITSTATUS(run.status), 2) << run.output;
}

// The audio suite on a driver folder whose own bench (xhcidrv.json) holds one
// device, the audio bench's uac3-multi, on a USB 2 port: it runs through and
// every test passes, TD 4.39 and 4.40 with the warning of a mixer that
// announces neither flow control.
TEST(DriverFlipEndToEnd, TheAudioSuiteRunsOnADriverFolderOfOneUac3Device) {
  const std::string source = std::getenv("KX_TEST_SOURCE_DIR");
  std::ifstream audioBench(source + "/data/benches/uac3.json");
  std::string line, device;
  while (std::getline(audioBench, line)) {
    if (line.rfind("    \"uac3-multi\": ", 0) == 0) device = line.substr(0, line.find_last_not_of(',') + 1);
  }
  ASSERT_FALSE(device.empty()) << "the audio bench holds uac3-multi";
  const std::filesystem::path folder = ProgramEnvironment::Root() / "audio-driver";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "xhcidrv.json")
      << "{ \"controllers\": [ { \"name\": \"Simulated xHCI test stack #0\", \"ports\": [ { \"protocol\": \"usb2\", "
         "\"device\": \"uac3-multi\" } ] } ],\n  \"devices\": {\n" << device << "\n  }\n}\n";
  ASSERT_TRUE(TS_SetRegistryString(HKEY_LOCAL_MACHINE, "Software\\Korrin\\xhci_driver", "path", folder.string()));
  const Outcome run = RunDemo("KX_SYSFS_ROOT='" + source + "/tests/fixtures/sysfs'", "AudioTestsCompliance");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("running \"AudioTestsCompliance\" as a Compliance run\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("message box: Test suite Passed!\n"), std::string::npos) << run.output;
  const std::string report = ReportOf(run);
  // TD 4.01, 4.05 and 4.27 once; TD 4.02 and 4.03 on both UAC 3.0
  // configurations, TD 4.28 to 4.33, 4.63 and 4.64 on the BADD one, TD 4.04,
  // the 23 class-specific AudioControl tests, the audio capture test, the six
  // entity control tests (TD 4.38 to 4.40, 4.42 to 4.44), the twelve control
  // request tests (TD 4.45 to 4.56), the AudioStreaming interface, endpoint
  // control, memory, class-specific string and interrupt enable request tests
  // (TD 4.57 to 4.60, 4.62) and TD 4.61 on the full one.
  EXPECT_NE(report.find("NUMBER OF TESTS</STRONG>: 64<"), std::string::npos) << report;
}

// The xHCI suite's analyzer questions on its shipped bench: the scripted
// operator reads the simulated bus trace for each one (the end-of-burst
// ACK, the LMPs of FLA's Set Link Function, the reset after an HCRST) with
// the predicates of the module's own runs, where it used to close them
// unanswered, which the tests took for No.
TEST(DriverFlipEndToEnd, TheXhciSuitesTraceQuestionsAreAnsweredFromTheBusTrace) {
  const std::string source = std::getenv("KX_TEST_SOURCE_DIR");
  const std::filesystem::path folder = ProgramEnvironment::Root() / "hostctl-driver";
  std::filesystem::create_directories(folder);
  std::filesystem::remove(folder / "default.json");
  std::filesystem::create_symlink(ProgramEnvironment::BinFolder() / "benches" / "hostctl.json", folder / "default.json");
  ASSERT_TRUE(TS_SetRegistryString(HKEY_LOCAL_MACHINE, "Software\\Korrin\\xhci_driver", "path", folder.string()));
  const Outcome run = RunDemo("KX_SYSFS_ROOT='" + source + "/tests/fixtures/sysfs'", "HostCtlTestsDebug",
                              "--tests 'TD.2.17 EOB Test (SUPER Speed),TD.5.30 Force Link PM Accept Analyzer Test "
                              "(SUPER Speed),TD.6.02 HCRST Analyzer Test (SUPER Speed)' --timeout 600");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.find("no trace predicate answers"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("message box: Test suite Passed!\n"), std::string::npos) << run.output;
  EXPECT_NE(ReportOf(run).find("NUMBER OF TESTS</STRONG>: 3<"), std::string::npos);
}

// The xHCI tests whose device the operator chooses by the running test (a
// device that asks for U1 itself for TD 3.13, the MUTT for TD 4.15), takes
// from where it sits when it runs switched to another speed (TD 4.20's
// SuperSpeed Plus run after its SuperSpeed one), or finds running its test
// firmware from power-up (TD 3.10) pass on the shipped bench; the output
// names each test before its first prompt.
TEST(DriverFlipEndToEnd, TheXhciSuitesDeviceChoicesPassOnTheShippedBench) {
  const std::string source = std::getenv("KX_TEST_SOURCE_DIR");
  const std::filesystem::path folder = ProgramEnvironment::Root() / "hostctl-devices";
  std::filesystem::create_directories(folder);
  std::filesystem::remove(folder / "default.json");
  std::filesystem::create_symlink(ProgramEnvironment::BinFolder() / "benches" / "hostctl.json", folder / "default.json");
  ASSERT_TRUE(TS_SetRegistryString(HKEY_LOCAL_MACHINE, "Software\\Korrin\\xhci_driver", "path", folder.string()));
  const Outcome run = RunDemo("KX_SYSFS_ROOT='" + source + "/tests/fixtures/sysfs'", "HostCtlTestsDebug",
                              "--tests 'TD.3.10 USB 2.0 Port Remote Wakeup Test,TD.3.13 U1/U2 Test,"
                              "TD.4.20   Slot Speed Test (SUPER Speed),TD.4.20   Slot Speed Test (SUPER Speed Plus),"
                              "TD.4.15.04 Force Stopped Event Test (SUPER Speed)' --timeout 600");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("test: TD.3.13 U1/U2 Test\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("message box: Test suite Passed!\n"), std::string::npos) << run.output;
}

// The suites of a connector served by two controllers start through the
// shipped ini of the two-controller hooks: the operator puts the test stack
// on both controllers of the bench (the SuperSpeed-only one first), and the
// two bound controllers are that one bench, so the reset test finds the
// device on the USB 2 port paired with its SuperSpeed port. The exit takes
// the stack off both.
TEST(DriverFlipEndToEnd, TheTwoControllerIniBindsBothControllersOfOneBench) {
  const std::string source = std::getenv("KX_TEST_SOURCE_DIR");
  const std::filesystem::path folder = ProgramEnvironment::Root() / "dual-host-driver";
  std::filesystem::create_directories(folder);
  std::filesystem::remove(folder / "default.json");
  std::filesystem::create_symlink(ProgramEnvironment::BinFolder() / "benches" / "dual-host.json",
                                  folder / "default.json");
  ASSERT_TRUE(TS_SetRegistryString(HKEY_LOCAL_MACHINE, "Software\\Korrin\\xhci_driver", "path", folder.string()));
  const Outcome run = RunDemo("KX_SYSFS_ROOT='" + source + "/tests/fixtures/sysfs'", "SsDevTestsTwoHosts",
                              "--answer 'Select host controller that 2.0 ports paired=1'", "TarkelTwoHosts.ini");
  EXPECT_EQ(run.status, 0) << run.output;
  for (const char* line :
       {"operator chooses: Simulated xHCI test stack #0 (SS/SSP ports) - [ Simulated bench ]\n",
        "operator chooses: Simulated xHCI test stack #1 (USB 2 ports) - [ Simulated bench ]\n",
        "running \"SsDevTestsTwoHosts\" as a Compliance run\n", "message box: Test suite Passed!\n",
        "test driver instances during the run: 2\n", "test driver instances after exit: 0\n"})
    EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n--- output:\n" << run.output;
  const std::string report = ReportOf(run);
  EXPECT_NE(report.find("2.0 device version reported 0210"), std::string::npos) << report;
}

}  // namespace
}  // namespace wbprog
