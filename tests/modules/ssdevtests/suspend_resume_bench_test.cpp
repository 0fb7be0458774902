// TD 9.14 on the default bench, started as a suite starts it: the order of
// the function suspends, the informational U2 attempt, a device that does
// not answer after its resume (recovered into the state it was tested in),
// the retimer counts kept in the parent port, the port left in U0 with its
// U1/U2 time-outs cleared after a failure, and a clean-up whose resume fails.
#include <probeservices/suite_start.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/device.h>
#include <rigservices/port.h>
#include <rigservices/test_services.h>
#include <rigsim/controller.h>
#include <rigsim/descriptor_device.h>
#include <rigsim/hub_model.h>
#include <ssdevtests/exports.h>

#include <desckit/assertions.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../rig/probeservices/probe_fixture.h"

namespace probetest {
namespace {

constexpr uint8_t kDevicePort = 5;

class AssertionRows {
 public:
  AssertionRows() { SetAssertionObserver(&AssertionRows::Seen, this); }
  ~AssertionRows() { SetAssertionObserver(nullptr, nullptr); }
  std::vector<unsigned> usb3;

 private:
  static void Seen(void* user, TEST_STATUS, unsigned tag, const _USB_assertTypes* rows) {
    if (rows == USB3AssertionNumbers_A) static_cast<AssertionRows*>(user)->usb3.push_back(tag);
  }
};

class SuspendResumeTest : public ProbeFixture {
 protected:
  void Start(const char* profile, uint16_t product, const char* benchText = nullptr) {
    StartBench(benchText);
    if (benchText == nullptr) {
      ASSERT_FALSE(bench->Detach(0, kDevicePort));
      ASSERT_FALSE(bench->Attach(0, kDevicePort, profile));
    }
    ASSERT_EQ(KXCommon_InitializeTestSuite(&context, TS_STACK_XHCI, TS_LOG_TYPE_GUI, &display,
                                           KX_TEST_TYPE_USB3_DEVICE, 0, false, 0x7A5C, product, 0),
              1u);
    ASSERT_NE(context->pDevice, nullptr);
    suiteLogger_ = context->pLogger;
    context->pLogger = &logger;
    model = std::dynamic_pointer_cast<rigsim::DescriptorDevice>(bench->Device(profile));
    ASSERT_TRUE(model);
  }
  void TearDown() override {
    if (context != nullptr) context->pLogger = suiteLogger_;
    KXCommon_CloseTestSuite(&context);
    ProbeFixture::TearDown();
  }

  CPort* ParentPort() {
    auto* services = static_cast<CXhciTestServices*>(context->pTestServices);
    return services->GetParentPortForDevice(context->pDevice);
  }
  uint32_t Portpmsc() {
    uint32_t value = 0;
    EXPECT_EQ(bench->Controller(0).ReadRegister(rigsim::xhci::kSpaceOperational,
                                                rigsim::xhci::PortpmscOffset(kDevicePort), value),
              rigsim::IoStatus::Ok);
    return value;
  }
  uint32_t LinkState() {
    uint32_t portsc = 0;
    EXPECT_EQ(bench->Controller(0).PortStatus(kDevicePort, portsc), rigsim::IoStatus::Ok);
    return (portsc & rigsim::portsc::kPlsMask) >> rigsim::portsc::kPlsShift;
  }
  // Indexes of the logged lines that contain `part`, in order.
  std::vector<size_t> LinesWith(const std::string& part) const {
    std::vector<size_t> at;
    for (size_t i = 0; i < logger.lines.size(); ++i)
      if (logger.lines[i].text.find(part) != std::string::npos) at.push_back(i);
    return at;
  }
  std::vector<std::string> FunctionLines() const {
    std::vector<std::string> lines;
    for (const auto& line : logger.lines) {
      if (line.text.starts_with("Setting Interface number") || line.text.starts_with("Restoring Interface number") ||
          line.text.starts_with("Enabling the parent port to accept U2"))
        lines.push_back(line.text);
    }
    return lines;
  }

  tagKX_IOPTRS* context = nullptr;
  CapturingLogger logger;
  std::shared_ptr<rigsim::DescriptorDevice> model;

 private:
  KXLogger* suiteLogger_ = nullptr;  // the suite's own, handed back for the close
};

TEST_F(SuspendResumeTest, EachFunctionAloneThenAllTogetherWithTheU2Attempt) {
  ASSERT_NO_FATAL_FAILURE(Start("ssp-good", 0x5320));
  AssertionRows rows;
  const TEST_STATUS status = DFW_9_14_SuspendResumeTest(context, KX_DEVICE_STATE_CONFIGURED, 0, 1, 2, 3);
  EXPECT_TRUE(TestStatusPassed(status)) << std::hex << status;
  EXPECT_TRUE(rows.usb3.empty());
  EXPECT_TRUE(logger.HasText("Port resumed to U0.\n"));
  const std::vector<std::string> expected = {
      "Setting Interface number 0 to Low power suspend state\n", "Restoring Interface number 0 to Normal operation state\n",
      "Setting Interface number 2 to Low power suspend state\n", "Restoring Interface number 2 to Normal operation state\n",
      "Setting Interface number 0 to Low power suspend state\n", "Setting Interface number 2 to Low power suspend state\n",
      "Enabling the parent port to accept U2\n",
      "Restoring Interface number 0 to Normal operation state\n", "Restoring Interface number 2 to Normal operation state\n"};
  EXPECT_EQ(FunctionLines(), expected);
  EXPECT_EQ(model->FunctionSuspendOptions(0), 0);
  EXPECT_EQ(model->FunctionSuspendOptions(2), 0);
  EXPECT_FALSE(model->U2Enabled()) << "U2_ENABLE is cleared again";
  EXPECT_EQ(Portpmsc() & 0xFF00u, 0u) << "the port's U2 time-out is back to 0";
  EXPECT_EQ(LinkState(), 0u);

  CPort* port = ParentPort();
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->ParentPortRetimerCount(), 1);
  EXPECT_EQ(port->CableRetimerCount(), 2);
  EXPECT_EQ(port->DeviceRetimerCount(), 3);
}

TEST_F(SuspendResumeTest, NoAnswerAfterResumeInTheAddressedStateIsRecoveredThere) {
  ASSERT_NO_FATAL_FAILURE(Start("ss-silent-after-resume", 0x5301));
  AssertionRows rows;
  const TEST_STATUS status = DFW_9_14_SuspendResumeTest(context, KX_DEVICE_STATE_ADDRESSED, 0, 0, 0, 0);
  EXPECT_FALSE(TestStatusPassed(status));
  EXPECT_EQ(rows.usb3, (std::vector<unsigned>{27, 46, 65, 112, 39}));
  EXPECT_TRUE(logger.HasText("Couldn't read Device Descriptor\n"));
  EXPECT_TRUE(LinesWith("Setting Interface number").empty()) << "an addressed device gets only the U3 part";
  EXPECT_EQ(model->State(), rigsim::DeviceState::Address) << "recovered into the state it was tested in";
  EXPECT_EQ(LinkState(), 0u);
}

TEST_F(SuspendResumeTest, AFailedRunLeavesTheParentPortInU0WithoutU1U2TimeOuts) {
  ASSERT_NO_FATAL_FAILURE(Start("ss-silent-after-resume", 0x5301));
  CPort* port = ParentPort();
  ASSERT_NE(port, nullptr);
  ASSERT_GE(port->SetPortFeature(static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(23), 10, 0, nullptr), 0);
  ASSERT_GE(port->SetPortFeature(static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(24), 20, 0, nullptr), 0);
  ASSERT_NE(Portpmsc() & 0xFFFFu, 0u);
  AssertionRows rows;
  const TEST_STATUS status = DFW_9_14_SuspendResumeTest(context, KX_DEVICE_STATE_CONFIGURED, 0, 0, 0, 0);
  EXPECT_FALSE(TestStatusPassed(status));
  EXPECT_EQ(rows.usb3, (std::vector<unsigned>{27, 46, 65, 112, 39, 40}));
  EXPECT_FALSE(LinesWith("Testing suspend/resume of functions individually:").empty())
      << "a configured device goes on to the function suspends after its recovery";
  EXPECT_EQ(Portpmsc() & 0xFFFFu, 0u);
  EXPECT_EQ(LinkState(), 0u);
}

// A device that never completes its exit from U3 (its exit takes the
// longest the bench allows, ten minutes): the test's own resume fails, and
// in the addressed state nothing re-enumerates it, so the clean-up's resume
// of the parent port fails as well and says so too.
TEST_F(SuspendResumeTest, AResumeTheCleanUpCannotCompleteIsToldAsWell) {
  ASSERT_NO_FATAL_FAILURE(Start("ss-good", 0x5301));
  constexpr uint32_t kLongestU3Exit = 600000;
  model->SetLateU3ExitMs(kLongestU3Exit);
  const TEST_STATUS status = DFW_9_14_SuspendResumeTest(context, KX_DEVICE_STATE_ADDRESSED, 0, 0, 0, 0);
  EXPECT_FALSE(TestStatusPassed(status)) << std::hex << status;
  const std::string failed = "Setting the parent port of the device to the Link State U0 (Resume) failed\n";
  const std::vector<size_t> told = LinesWith(failed);
  ASSERT_EQ(told.size(), 2u) << "the test's resume, then the clean-up's";
  for (const size_t at : told) EXPECT_EQ(logger.lines[at].status, TEST_STATUS_ABORT);
  EXPECT_EQ(LinkState(), 3u) << "the link is still in U3";
}

// A SuperSpeed hub on root port 5 with a device on its port 2; the hub's
// DeviceRemovable bits as the case gives them.
std::string HubBench(const char* deviceRemovable) {
  return std::string(R"({ "controllers": [ { "ports": [ { "protocol": "usb2" }, { "protocol": "usb2" },
      { "protocol": "usb2" }, { "protocol": "usb2" }, { "protocol": "usb3", "device": "hub" } ] } ],
    "devices": {
      "hub": { "speed": "SS", "model": "hub", "hub": { "ports": 4, "deviceRemovable": )") +
         deviceRemovable + R"(, "downstream": { "2": "leaf" } },
        "descriptors": { "device": "12 01 20 03 09 00 03 09 5C 7A 31 48 00 01 00 00 00 01",
          "configurations": ["09 02 1F 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 03 02 00 0C  06 30 00 00 02 00"] } },
      "leaf": { "speed": "SS", "descriptors": { "device": "12 01 20 03 00 00 00 09 5C 7A 47 53 00 01 01 02 00 01",
          "configurations": ["09 02 2C 00 01 01 00 80 32  09 04 00 00 02 FF 00 00 00  07 05 01 02 00 04 00  06 30 0F 00 00 00  07 05 81 02 00 04 00  06 30 0F 00 00 00"] } } } })";
}

TEST_F(SuspendResumeTest, AnAddressedHubWithFixedDevicesPassesUntested) {
  const std::string text = HubBench("4");
  ASSERT_NO_FATAL_FAILURE(Start("hub", 0x4831, text.c_str()));
  const TEST_STATUS status = DFW_9_14_SuspendResumeTest(context, KX_DEVICE_STATE_ADDRESSED, 0, 0, 0, 0);
  EXPECT_TRUE(TestStatusPassed(status)) << std::hex << status;
  EXPECT_TRUE(logger.HasText("Hub has non-removable downstream devices attached.  Skipping test."));
  EXPECT_TRUE(LinesWith("Testing the Link State U3").empty()) << "nothing is sent";
  EXPECT_TRUE(operator_->Transcript().empty());
}

TEST_F(SuspendResumeTest, AnAddressedHubIsEmptiedByTheOperatorFirst) {
  const std::string text = HubBench("0");
  ASSERT_NO_FATAL_FAILURE(Start("hub", 0x4831, text.c_str()));
  auto hub = std::dynamic_pointer_cast<rigsim::HubModel>(bench->Device("hub"));
  ASSERT_TRUE(hub);
  operator_->Push(promptkit::ScriptStep::Ok().First([&](const promptkit::PromptRecord&) { hub->Plug(2, nullptr); }));
  const TEST_STATUS status = DFW_9_14_SuspendResumeTest(context, KX_DEVICE_STATE_ADDRESSED, 0, 0, 0, 0);
  EXPECT_TRUE(TestStatusPassed(status)) << std::hex << status;
  const auto prompts = operator_->Transcript();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].text, u"Please remove all downstream devices from Hub Under Test.\n\nPress 'OK' to continue.");
  EXPECT_EQ(hub->PluggedDevice(2), nullptr);
  EXPECT_TRUE(logger.HasText("Port resumed to U0.\n"));
}

// TD 9.15 on a SuperSpeed hub under test whose configuration declares no
// remote wake: its interface reports no function remote wake capability,
// which a SuperSpeed hub must have.
TEST_F(SuspendResumeTest, ASuperSpeedHubWithoutFunctionRemoteWakeFailsTheWakeTest) {
  std::string text = HubBench("0");
  const std::string withWake = "00 E0 00  09 04";
  text.replace(text.find(withWake), withWake.size(), "00 C0 00  09 04");
  ASSERT_NO_FATAL_FAILURE(Start("hub", 0x4831, text.c_str()));
  const TEST_STATUS status = DFW_9_15_FunctionRemoteWakeupTest(context, KX_DEVICE_STATE_CONFIGURED, 0, 1, 1000);
  EXPECT_FALSE(TestStatusPassed(status)) << std::hex << status;
  EXPECT_TRUE(logger.HasText("GetStatus returned 0x00. Function Remote Wake Capable bit is not set\n"));
  EXPECT_TRUE(logger.HasText("SuperSpeed hubs must support function remote wake\n"));
  EXPECT_TRUE(operator_->Transcript().empty()) << "no wake check, so no prompt";
}

// TD 9.15 on a sound SuperSpeed hub under test, its function remote wake
// and every port's wake on connect armed by the test: a connect below it
// left unacknowledged would wake it the moment its link is suspended, so the
// test clears its ports' change bits first; then only the operator's wake
// button wakes it, and the test passes. Left pending, the parent port never
// shows the suspend.
TEST_F(SuspendResumeTest, AHubUnderTestWithAConnectPendingBelowIsSuspendedOnlyOnceItsChangesAreCleared) {
  const std::string text = HubBench("0");
  ASSERT_NO_FATAL_FAILURE(Start("hub", 0x4831, text.c_str()));
  auto hub = std::dynamic_pointer_cast<rigsim::HubModel>(bench->Device("hub"));
  ASSERT_TRUE(hub);
  // The device below is plugged in again: its connect waits to be acknowledged.
  const auto leaf = hub->PluggedDevice(2);
  ASSERT_TRUE(leaf);
  ASSERT_TRUE(hub->Plug(2, nullptr));
  ASSERT_TRUE(hub->Plug(2, leaf));
  ASSERT_NE(hub->PortChange(2) & 1u, 0u) << "C_PORT_CONNECTION pending";
  operator_->Push(promptkit::ScriptStep::LetTimeOut().First([&](const promptkit::PromptRecord&) {
    EXPECT_FALSE(bench->RemoteWake(0, kDevicePort));
  }));
  const TEST_STATUS status = DFW_9_15_FunctionRemoteWakeupTest(context, KX_DEVICE_STATE_CONFIGURED, 0, 1, 1000);
  EXPECT_TRUE(TestStatusPassed(status)) << std::hex << status;
  EXPECT_EQ(hub->RemoteWakeMask(2), 3u) << "the test armed the port's wake on connect and disconnect";
  EXPECT_TRUE(LinesWith("Could not suspend the parent port for testing\n").empty());
  EXPECT_TRUE(logger.HasText("Received a remote wake up event\n"));
}

}  // namespace
}  // namespace probetest
