// The standard suite start end to end on simulated benches: stack, controller
// choice, device list and choice, device report, and the close.
#include <probeservices/suite_start.h>
#include <probeservices/suite_steps.h>

#include "probe_fixture.h"

#include <benchcore/UserInput.h>
#include <rigservices/device.h>
#include <rigservices/test_services.h>

#include <gtest/gtest.h>

#include <string>

namespace probetest {
namespace {

// The bench JSON holds IDs as descriptor bytes, low byte first, so 0x7A5C appears there as "5C
// 7A". The expected "VID=7A5C" strings repeat the same value and have to change together with it.
constexpr uint16_t kBenchVendor = 0x7A5C;
// Also the product ID of both devices in kTwinBench and of the "ss" device in DualBench, where it
// stands as the bytes "01 53". The USB 2 devices in these benches use 0x5302, so the two IDs tell
// the speeds apart.
constexpr uint16_t kGoodProduct = 0x5301;  // ss-good of the default bench

// Two SuperSpeed devices with the same IDs (on ports 1 and 2) and a USB 2 one.
constexpr const char* kTwinBench = R"({
  "controllers": [ { "ports": [ { "protocol": "usb3", "device": "first" }, { "protocol": "usb3", "device": "second" },
                                { "protocol": "usb2", "device": "hs" } ] } ],
  "devices": {
    "first": { "speed": "SS", "descriptors": { "device": "12 01 20 03 00 00 00 09 5C 7A 01 53 00 01 01 02 03 01",
                                               "configurations": ["09 02 09 00 00 01 00 80 32"],
                                               "bos": "05 0F 0F 00 01  0A 10 03 00 0E 00 01 0A FF 07" } },
    "second": { "speed": "SS", "descriptors": { "device": "12 01 20 03 00 00 00 09 5C 7A 01 53 00 01 01 02 03 01",
                                                "configurations": ["09 02 09 00 00 01 00 80 32"],
                                                "bos": "05 0F 0F 00 01  0A 10 03 00 0E 00 01 0A FF 07" } },
    "hs": { "speed": "HS", "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 02 53 00 01 00 00 00 01",
                                            "configurations": ["09 02 09 00 00 01 00 80 32"] } } } })";

// An SS/SSP-only controller and a USB 2 controller; `driver` is the second
// one's driver version.
std::string DualBench(const char* driver) {
  // The raw string is cut inside the quotes of the second controller's driverVersion, and `driver`
  // is pasted in unescaped. It must therefore be plain text such as 0x01000400, the version the
  // start accepts; 0x01000401 makes the start fail. The first controller states no driverVersion
  // at all.
  return std::string(R"({
  "controllers": [
    { "hostId": "SS only controller", "pciDeviceId": "0x0002", "hostInfoVersion": "0x0110",
      "ports": [ { "protocol": "usb3", "device": "ss" } ] },
    { "hostId": "USB 2 controller", "pciDeviceId": "0x0003", "hostInfoVersion": "0x0100", "driverVersion": ")") +
         driver + R"(",
      "ports": [ { "protocol": "usb2", "device": "hs" } ] } ],
  "devices": {
    "ss": { "speed": "SS", "descriptors": { "device": "12 01 20 03 00 00 00 09 5C 7A 01 53 00 01 01 02 03 01",
                                            "configurations": ["09 02 09 00 00 01 00 80 32"],
                                            "bos": "05 0F 0F 00 01  0A 10 03 00 0E 00 01 0A FF 07" } },
    "hs": { "speed": "HS", "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 02 53 00 01 00 00 00 01",
                                            "configurations": ["09 02 09 00 00 01 00 80 32"] } } } })";
}

// Each test sets up a bench, queues the operator's answers, calls Start, then checks the context,
// the recorded metadata, the shown lines and the operator's transcript. The answers have to be
// queued before Start, because the dialogs are answered while that call runs.
class SuiteStartBenchTest : public ProbeFixture {
 protected:
  // Closes the suite before the base teardown, so a context is released even when an ASSERT ended
  // the test early. Tests whose start left no context, or that closed it themselves, arrive here
  // with a null variable, which the close accepts.
  void TearDown() override {
    KXCommon_CloseTestSuite(&context);
    ProbeFixture::TearDown();
  }

  // Fixes the stack, the log type and the display so that a test names only what it varies. The
  // result is 1 for a completed start and TEST_STATUS_ABORT for a refused one. IDs of 0 name no
  // device; hostCount 1 is what the tests of a two-controller choice pass.
  TEST_STATUS Start(tagKX_TEST_TYPE kind, bool alwaysAsk, uint16_t vendorId, uint16_t productId,
                    TS_HOST_COUNT hostCount = 0) {
    return KXCommon_InitializeTestSuite(&context, TS_STACK_XHCI, TS_LOG_TYPE_GUI, &display, kind, 0, alwaysAsk,
                                        vendorId, productId, hostCount);
  }

  // Null until a start stores a context here. After an abort its value shows how far the start
  // came: it is null when the stack or controller step failed, but set when only the device step
  // refused, and then the context still has to be closed.
  tagKX_IOPTRS* context = nullptr;
};

// The IDs match a device and alwaysAsk is false, so the start settles both choices itself. No
// operator step is queued, and the empty transcript confirms that none was needed.
TEST_F(SuiteStartBenchTest, OneControllerAndTheNamedDeviceNeedNoDialog) {
  StartBench();
  ASSERT_EQ(Start(KX_TEST_TYPE_USB3_DEVICE, false, kBenchVendor, kGoodProduct), 1u);
  ASSERT_NE(context, nullptr);
  ASSERT_NE(context->pDevice, nullptr);
  // The context holds its services by base pointer; the cast confirms that TS_STACK_XHCI produced
  // the xHCI kind.
  EXPECT_NE(dynamic_cast<CXhciTestServices*>(context->pTestServices), nullptr);
  // A fresh context carries 0 here, so 0x0320 shows that the start filled the field in.
  EXPECT_EQ(context->bcdUSB, 0x0320);
  EXPECT_EQ(context->pDevice->GetRhubPortNumber(), 5);
  EXPECT_TRUE(operator_->Transcript().empty()) << "neither the controller nor the device was asked for";
  EXPECT_TRUE(HasMeta("Host-Controller", "VID=7A5C,PID=0001"));
  EXPECT_TRUE(HasMeta("Device-Under-Test", "VID=7A5C, PID=5301"));
  EXPECT_TRUE(HasMeta("Device-Speed", "SuperSpeed"));
  EXPECT_TRUE(HasMeta("Topology", "XHCI HC -- DUT"));
  EXPECT_TRUE(WasShown("XHCISpecVersion: 1.20."));
  EXPECT_TRUE(WasShown("Host selected: xHCI Host:  VID=0x7A5C, PID=0x0001 (KX simulated xHCI controller)"));
  // The prompt text is logged even though no dialog opened. What tells an automatic choice from
  // the operator's is the absence of the "User selection from list" line, checked below.
  EXPECT_TRUE(WasShown("Please select Enhanced SuperSpeed Device  to test"));
  EXPECT_TRUE(WasShown("Enhanced SuperSpeed Device Under Test is operating at SuperSpeed."));
  EXPECT_FALSE(WasShown("User selection from list"));
}

// With alwaysAsk set and both IDs 0 the dialog must open. Both SuperSpeed devices carry the same
// IDs, so the port number is what identifies the chosen one: entry 0 is the device on port 1.
TEST_F(SuiteStartBenchTest, TheOperatorChoosesFromTheDeviceList) {
  StartBench(kTwinBench);
  operator_->Push(promptkit::ScriptStep::Choose(0));
  ASSERT_EQ(Start(KX_TEST_TYPE_USB3_DEVICE, true, 0, 0), 1u);
  ASSERT_NE(context->pDevice, nullptr);
  EXPECT_EQ(context->pDevice->GetRhubPortNumber(), 1);
  const auto transcript = operator_->Transcript();
  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_EQ(kx::platform::Utf16ToUtf8(transcript[0].text), "Please select Enhanced SuperSpeed Device  to test");
  EXPECT_EQ(transcript[0].items.size(), 2u) << "the USB 2 device does not fit an Enhanced SuperSpeed suite";
  EXPECT_TRUE(WasShown("User selection from list: \""));
}

// Both SuperSpeed devices match 7A5C/5301 and no dialog settles the tie. Port 2 shows that a later
// match replaces an earlier one instead of the search ending at the first.
TEST_F(SuiteStartBenchTest, TheLaterOfTwoMatchingDevicesIsTaken) {
  StartBench(kTwinBench);
  ASSERT_EQ(Start(KX_TEST_TYPE_USB3_DEVICE, false, kBenchVendor, kGoodProduct), 1u);
  ASSERT_NE(context->pDevice, nullptr);
  EXPECT_EQ(context->pDevice->GetRhubPortNumber(), 2);
  EXPECT_TRUE(operator_->Transcript().empty());
}

// Leaving the device dialog is not a failure: the status is still 1 and the context exists, but
// pDevice is null. A suite must therefore check pDevice and not rely on the status alone.
TEST_F(SuiteStartBenchTest, NoDeviceChosenGoesOnWithoutDevice) {
  StartBench(kTwinBench);
  operator_->Push(promptkit::ScriptStep::Escape());
  EXPECT_EQ(Start(KX_TEST_TYPE_USB3_DEVICE, true, 0, 0), 1u);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->pDevice, nullptr);
  EXPECT_TRUE(WasShown("No Enhanced SuperSpeed Device selected for testing."));
}

// The refusal comes after the context has been stored, so the caller holds a context despite the
// abort status and must still close it; here TearDown does so.
TEST_F(SuiteStartBenchTest, AUsb2SuiteRefusesABusOfEnhancedSuperSpeedDevices) {
  StartBench();
  EXPECT_EQ(Start(KX_TEST_TYPE_USB2_DEVICE, true, 0, 0), TEST_STATUS_ABORT);
  ASSERT_NE(context, nullptr) << "the context is stored for the close";
  EXPECT_EQ(context->pDevice, nullptr);
  EXPECT_TRUE(WasShown("This test suite is designed for low, full, and high speed devices only, but no low, full, or "
                       "high speed devices have been detected."));
}

// The mirror case: the bus holds a single high-speed device, and the suite accepts Enhanced
// SuperSpeed devices only.
TEST_F(SuiteStartBenchTest, AnEnhancedSuperSpeedSuiteRefusesABusOfUsb2Devices) {
  StartBench(R"({ "controllers": [ { "ports": [ { "protocol": "usb2", "device": "hs" } ] } ],
                  "devices": { "hs": { "speed": "HS", "descriptors": {
                    "device": "12 01 00 02 00 00 00 40 5C 7A 02 53 00 01 00 00 00 01",
                    "configurations": ["09 02 09 00 00 01 00 80 32"] } } } })");
  EXPECT_EQ(Start(KX_TEST_TYPE_USB3_DEVICE, true, 0, 0), TEST_STATUS_ABORT);
  ASSERT_NE(context, nullptr);
  EXPECT_TRUE(WasShown("This test suite is designed for Enhanced SuperSpeed devices only, but no Enhanced SuperSpeed "
                       "devices have been detected."));
}

// A hub suite is refused although the bench has devices, because none of them is a hub. Its
// message names the missing hub instead of using the general speed wording of the device suites.
TEST_F(SuiteStartBenchTest, AHubSuiteWithoutHubNamesWhatWasNotFound) {
  StartBench();
  EXPECT_EQ(Start(KX_TEST_TYPE_USB3_HUB, true, 0, 0), TEST_STATUS_ABORT);
  ASSERT_NE(context, nullptr);
  EXPECT_TRUE(WasShown("An Enhanced SuperSpeed Hub was not found.  Please make sure that you have one plugged in to "
                       "the Compliance Host."));
}

// Unlike the device and hub suites above, a link suite does not abort when it finds no device. It
// returns 1 with a null pDevice, and the logged line tells the operator that the host ports are
// the target.
TEST_F(SuiteStartBenchTest, ALinkSuiteRunsOnHostPortsOfAnEmptyController) {
  StartShippedBench("host-ports.json");
  EXPECT_EQ(Start(KX_TEST_TYPE_LINK, true, 0, 0), 1u);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->pDevice, nullptr);
  EXPECT_TRUE(WasShown("Link Tests will run on Host Ports."));
}

// Entry 1 is the second controller, and product 0x5302 exists only there. Finding the device thus
// proves that devices are listed from the chosen controller and not from the first one.
TEST_F(SuiteStartBenchTest, TwoControllersTheOperatorChoosesOne) {
  StartBench(DualBench("0x01000400").c_str());
  operator_->Push(promptkit::ScriptStep::Choose(1));
  ASSERT_EQ(Start(KX_TEST_TYPE_USB2_DEVICE, false, kBenchVendor, 0x5302), 1u);
  ASSERT_NE(context->pDevice, nullptr);
  EXPECT_TRUE(HasMeta("Host-Controller", "VID=7A5C,PID=0003"));
  // This is hostInfoVersion 0x0100 of the second controller. The first one has 0x0110, so the line
  // also confirms which of them was chosen.
  EXPECT_TRUE(WasShown("XHCISpecVersion: 1.0."));
  EXPECT_TRUE(WasShown("Host selected: xHCI Host:  VID=0x7A5C, PID=0x0003 (USB 2 controller)"));
  EXPECT_TRUE(WasShown("USB 2 Device Under Test is operating at High Speed."));
}

// Escaping the controller dialog ends the start, whereas escaping the device dialog does not.
// Without a controller there is no stack, so no context is handed out.
TEST_F(SuiteStartBenchTest, TwoControllersWithoutChoiceEndTheStart) {
  StartBench(DualBench("0x01000400").c_str());
  operator_->Push(promptkit::ScriptStep::Escape());
  EXPECT_EQ(Start(KX_TEST_TYPE_USB3_DEVICE, true, 0, 0), TEST_STATUS_ABORT);
  EXPECT_EQ(context, nullptr);
  EXPECT_TRUE(WasShown("No host controller selected.  Aborting test suite..."));
  // The text stops before the closing parenthesis because the message goes on after the number.
  // The code 0x90000000 marks the missing choice; a driver mismatch gives 0x80000000 instead.
  EXPECT_TRUE(WasShown("Unable to initialize xHCI Stack (Status = 0x90000000"));
}

// Both report entries of a dual choice, as stored reports carry them.
TEST_F(SuiteStartBenchTest, ADualChoiceRecordsBothControllers) {
  StartShippedBench("dual-host.json");
  // Two controller dialogs follow each other and take the answers in queue order: entry 0 becomes
  // host 1 and entry 1 becomes host 2.
  operator_->Push(promptkit::ScriptStep::Choose(0));
  operator_->Push(promptkit::ScriptStep::Choose(1));
  // The last argument, hostCount 1, is what brings up the second controller dialog. The named IDs
  // keep the device choice from asking as well, so the two queued answers suffice.
  ASSERT_EQ(Start(KX_TEST_TYPE_USB3_DEVICE, false, kBenchVendor, kGoodProduct, 1), 1u);
  // The two keys differ only in the spaces around the hyphen: the spaced one holds the first
  // controller (0002), the other the second (0003). Tidying either string would make the test look
  // up the wrong entry.
  EXPECT_TRUE(HasMeta("Host - Controller 2", "VID=7A5C,PID=0002"));
  EXPECT_TRUE(HasMeta("Host-Controller 2", "VID=7A5C,PID=0003"));
  EXPECT_TRUE(WasShown("XHCISpecVersion: 1.10."));
  EXPECT_TRUE(WasShown("XHCISpecVersion (Host-Controller 2): 1.0."));
  EXPECT_TRUE(WasShown("Host 1 selected: xHCI Host:  VID=0x7A5C, PID=0x0002 (KX simulated SS/SSP-only controller)"));
  EXPECT_TRUE(WasShown("Host 2 selected: xHCI Host:  VID=0x7A5C, PID=0x0003 (KX simulated USB 2 controller)"));
  ASSERT_NE(context->pDevice, nullptr);
  EXPECT_EQ(context->pDevice->GetUSBProtocol(), 0x0320u) << "the SuperSpeed interface stays current";
}

// Only the second controller of this bench states the mismatched version, so the abort shows that
// a dual choice checks the driver behind host 2 as well as host 1.
TEST_F(SuiteStartBenchTest, TheDriverVersionIsCheckedOnBothControllers) {
  StartBench(DualBench("0x01000401").c_str());
  operator_->Push(promptkit::ScriptStep::Choose(0));
  operator_->Push(promptkit::ScriptStep::Choose(1));
  EXPECT_EQ(Start(KX_TEST_TYPE_USB3_DEVICE, false, kBenchVendor, kGoodProduct, 1), TEST_STATUS_ABORT);
  EXPECT_EQ(context, nullptr);
  // The version is printed byte by byte from the top: 0x01000401 becomes 01.00.04.01.
  EXPECT_TRUE(WasShown("Incorrect driver version 01.00.04.01.  Expecting 01.00.04.00.  Please update compliance "
                       "driver."));
  EXPECT_TRUE(WasShown("Test Stack Initialization failed."));
  // The check runs before the chosen hosts are reported, so a refused start leaves no line
  // claiming that a host was selected.
  EXPECT_FALSE(WasShown("Host 1 selected"));
}

// With one controller there is no controller dialog, yet the version check still applies. The
// matching device on the port plays no part, since the start ends before a context is stored.
TEST_F(SuiteStartBenchTest, AMismatchedDriverEndsAOneControllerStart) {
  StartBench(R"({ "controllers": [ { "driverVersion": "0x01000401", "ports": [ { "protocol": "usb3", "device": "d" } ] } ],
                  "devices": { "d": { "speed": "SS", "descriptors": {
                    "device": "12 01 20 03 00 00 00 09 5C 7A 01 53 00 01 01 02 03 01",
                    "configurations": ["09 02 09 00 00 01 00 80 32"] } } } })");
  EXPECT_EQ(Start(KX_TEST_TYPE_USB3_DEVICE, false, kBenchVendor, kGoodProduct), TEST_STATUS_ABORT);
  EXPECT_EQ(context, nullptr);
  EXPECT_TRUE(WasShown("Incorrect driver version 01.00.04.01.  Expecting 01.00.04.00.  Please update compliance "
                       "driver."));
  EXPECT_TRUE(WasShown("Unable to initialize xHCI Stack (Status = 0x80000000"));
}

TEST_F(SuiteStartBenchTest, TheCloseReleasesEverythingTheStartMade) {
  StartBench();
  ASSERT_EQ(Start(KX_TEST_TYPE_USB3_DEVICE, false, kBenchVendor, kGoodProduct), 1u);
  // Makes sure that a logger exists now; otherwise the null check after the close would pass
  // without proving a release.
  ASSERT_NE(CAppState::Log(), nullptr);
  // The close takes the variable's address so that it can null it. TearDown then closes a null
  // variable, which releases nothing twice.
  EXPECT_EQ(KXCommon_CloseTestSuite(&context), 1u);
  EXPECT_EQ(context, nullptr);
  EXPECT_EQ(CAppState::Log(), nullptr);
  EXPECT_EQ(CAppState::UserInput(), nullptr);
}

// The default bench does hold a device, so the null pDevice shows that the choice was skipped, not
// that nothing was found. The test services are still made, so the stack is usable.
TEST_F(SuiteStartBenchTest, AStartWithoutDeviceChoiceKeepsNoDevice) {
  StartBench();
  EXPECT_EQ(KXCommon_InitializeTestSuite_NoDevice(&context, TS_STACK_XHCI, TS_LOG_TYPE_GUI, &display,
                                                  KX_TEST_TYPE_USB3_DEVICE),
            1u);
  ASSERT_NE(context, nullptr);
  EXPECT_NE(context->pTestServices, nullptr);
  EXPECT_EQ(context->pDevice, nullptr);
  EXPECT_TRUE(operator_->Transcript().empty());
}

// The pop-ups of other suites and their switch.
class OtherTestsTest : public SuiteStartBenchTest, public ::testing::WithParamInterface<const char*> {};

// Runs once per value of the environment switch, with nullptr standing for an unset variable. The
// variable belongs to the whole process, which is why the nullptr case unsets it explicitly and
// the test removes it again afterwards.
TEST_P(OtherTestsTest, ThePopUpsFollowTheSwitch) {
  const char* value = GetParam();
  if (value != nullptr)
    ::setenv(kNoPopupOtherTestsVariable, value, 1);
  else
    ::unsetenv(kNoPopupOtherTestsVariable);
  StartBench();
  ASSERT_EQ(Start(KX_TEST_TYPE_USB3_DEVICE, false, kBenchVendor, kGoodProduct), 1u);
  EXPECT_EQ(KXCommon_DisplayOtherTestsToRun(context), 1u);
  ::unsetenv(kNoPopupOtherTestsVariable);
  // Restates the switch's rule: the pop-ups are off when the variable is set, not empty and does
  // not begin with '0'. Of the listed values, nullptr, "0" and "" keep them on, while "1" and
  // "yes" turn them off.
  const bool off = value != nullptr && value[0] != '\0' && value[0] != '0';
  // One pop-up belongs to the Chapter 9 tests and one to the Connector Type tests, hence two or
  // none.
  EXPECT_EQ(operator_->Transcript().size(), off ? 0u : 2u);
  EXPECT_EQ(WasShown("Pop-up dialog notifications have been disabled.  To turn them back on, unset environent variable "
                     "KX_NO_POPUP_OTHER_TESTS_TO_RUN or set it to '0'."),
            off);
  // Both "Informed user" lines are expected for every value, so the log records the advice even
  // when no dialog appeared.
  EXPECT_TRUE(WasShown("Informed user: run Chapter 9 Tests on this device as a USB 2.0 device at all supported USB 2.0 "
                       "speeds."));
  EXPECT_TRUE(WasShown("Informed user: run Connector Type Tests on this device as a USB 2.0 device at all supported "
                       "USB 2.0 speeds."));
  // With the pop-ups off the transcript is empty and must not be indexed. Entry 1 is the second
  // pop-up, for the Connector Type tests.
  if (!off) {
    EXPECT_EQ(kx::platform::Utf16ToUtf8(operator_->Transcript()[1].text),
              "Please run Connector Type Tests on this device.\n\nAlso run Connector Type Tests on this device as a "
              "USB 2.0 device at all supported USB 2.0 speeds.");
  }
}

INSTANTIATE_TEST_SUITE_P(Switch, OtherTestsTest, ::testing::Values(nullptr, "0", "", "1", "yes"));

// A null context is accepted and still counts as success, so a suite may call this step without a
// completed start.
TEST_F(SuiteStartBenchTest, OtherTestsWithoutDeviceSaySo) {
  EXPECT_EQ(KXCommon_DisplayOtherTestsToRun(nullptr), 1u);
}

}  // namespace
}  // namespace probetest

namespace probetest {
namespace {

// At verbose logging the device report dumps the device descriptor, the BOS
// set and each configuration set.
TEST_F(SuiteStartBenchTest, TheDeviceReportDumpsTheFullDescriptorsWhenVerbose) {
  // The level is application-wide state and the report is written during Start, so it has to be
  // raised beforehand. It is put back right after the start so that later tests do not run
  // verbose.
  CAppState::KXLogVerbosityLevel(KX_VERBOSITY_VERBOSE);
  StartBench();
  ASSERT_EQ(Start(KX_TEST_TYPE_USB3_DEVICE, false, kBenchVendor, kGoodProduct), 1u);
  CAppState::KXLogVerbosityLevel(KX_VERBOSITY_NORMAL);
  EXPECT_TRUE(WasShown("Device Descriptor"));
  EXPECT_TRUE(WasShown("Full BOS Descriptor"));
  EXPECT_TRUE(WasShown("Full Configuration Descriptor (index 0)"));
  // Only index 0 is dumped for this device, so the walk over its configurations ends there.
  EXPECT_FALSE(WasShown("Full Configuration Descriptor (index 1)"));
  EXPECT_TRUE(WasShown("Topology: XHCI HC -- DUT"));
}

}  // namespace
}  // namespace probetest
