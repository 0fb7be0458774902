// The shared procedures a suite may call by name, over the rig's objects: a
// message shown to the operator, the wake check of a hub's root port, and the
// parent-port procedures given no port (a hub that hangs below none).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <benchcore/UserInput.h>
#include <corekit/exceptions.h>
#include <kxtest/capture_logger.h>
#include <platform/clock.h>
#include <platform/utf.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/device_node.h>
#include <rigservices/host_controller.h>
#include <rigservices/hub_device.h>
#include <rigservices/test_services.h>
#include <sshubtests/exports.h>
#include <sshubtests/hub_helpers.h>

#include "../../rig/rigservices/recording_interface.h"

namespace {

// ---- the message ----

// An operator who reads each information text and presses its button; every
// call is kept in order, the closes too.
class ReadingOperator : public CUserInput {
 public:
  struct Shown {
    std::string text;
    uint32_t timeout;
    bool okEnabled;
    bool withEvent;
  };
  std::vector<std::string> calls;  // "close" or "show"
  std::vector<Shown> shown;

  using CUserInput::DisplayInfoToUser;
  RETURN_CODE DisplayInfoToUser(const char16_t* text, uint32_t timeout, bool okEnabled, CTUGuiEvent* event,
                                const char16_t*, WINDOW_ARGS*) override {
    calls.push_back("show");
    shown.push_back({text != nullptr ? kx::platform::Utf16ToUtf8(text) : std::string(), timeout, okEnabled,
                     event != nullptr});
    return 0;
  }
  RETURN_CODE TerminateDialog() override {
    calls.push_back("close");
    return 0;
  }
};

TEST(ShowMessageTest, ShowsTheTextModallyBetweenTwoCloses) {
  ReadingOperator op;
  tagKX_IOPTRS context{};
  context.pUserInput = &op;
  CXhciHelper helper(&context);
  SSHub_ShowMessage(&helper, "Disconnect Hub Under Test.\n\nPress 'OK' when done.");
  EXPECT_EQ(op.calls, (std::vector<std::string>{"close", "show", "close"}));
  ASSERT_EQ(op.shown.size(), 1u);
  EXPECT_EQ(op.shown[0].text, "Disconnect Hub Under Test.\n\nPress 'OK' when done.");
  EXPECT_EQ(op.shown[0].timeout, 0xFFFFFFFFu) << "no time-out";
  EXPECT_TRUE(op.shown[0].okEnabled);
  EXPECT_FALSE(op.shown[0].withEvent) << "the call returns when the operator pressed OK";
}

TEST(ShowMessageTest, NoTextShowsAnEmptyMessageAndNoHelperShowsNothing) {
  ReadingOperator op;
  tagKX_IOPTRS context{};
  context.pUserInput = &op;
  CXhciHelper helper(&context);
  SSHub_ShowMessage(&helper, nullptr);
  ASSERT_EQ(op.shown.size(), 1u);
  EXPECT_EQ(op.shown[0].text, "");
  SSHub_ShowMessage(nullptr, "text");
  EXPECT_EQ(op.shown.size(), 1u);
}

// ---- the root port's wake ----

// A controller of four root ports whose port 1 holds the hub. Port 1's link
// state is what the test sets; PORT_LINK_STATE moves it as a controller does.
class RootPortInterface : public RecordingInterface {
 public:
  RootPortInterface() { checkLock = false; }
  uint32_t linkState = 0;
  RETURN_CODE linkStateResult = 0;  // the answer to PORT_LINK_STATE
  std::vector<uint32_t> linkStatesAsked;
  CHubDevice* hub = nullptr;

  RETURN_CODE GetNumberOfHCPorts(uint32_t& ports) override {
    ports = 4;
    return 0;
  }
  // Connected, enabled, powered, SuperSpeed, the link state as set.
  RETURN_CODE ReadRegister(tagRegSelector, uint32_t& value) override {
    value = 0x00001203u | (linkState & 0xFu) << 5;
    return 0;
  }
  RETURN_CODE HcSetPortFeature(uint8_t, tagFW_HUB_PORT_FEATURE_SELECTOR selector, uint8_t value, uint8_t) override {
    if (static_cast<int32_t>(selector) != kPortLinkState) return 0;
    linkStatesAsked.push_back(value);
    if (linkStateResult >= 0) linkState = value;
    return linkStateResult;
  }
  RETURN_CODE Enumerate(uint32_t, CDeviceNode** node, uint8_t*, bool) override {
    *node = Tree();
    return 0;
  }

 private:
  static constexpr int32_t kPortLinkState = 5;

  CDeviceNode* Tree() {
    auto* root = new CDeviceNode;
    root->m_NodeType = TS_ROOT_NODE;
    root->SetAddress(0);
    root->SetChildren(new CDeviceNodeList);
    CDeviceNode* node = root->GetChildren()->AddNode();
    node->m_PortNumber = 1;
    node->m_NodeType = TS_SS_HUB;
    node->m_pParent = root;
    _USB_DEVICE_DESCRIPTOR descriptor{};
    descriptor.bLength = 18;
    descriptor.bDescriptorType = 1;
    descriptor.bcdUSB = 0x0320;
    descriptor.bDeviceClass = 9;
    hub = new CHubDevice(this, 1, &descriptor, UsbSuperSpeed, 0, 1, 0, 0, 1, nullptr, 4);
    node->SetDevice(hub);
    hub->SetDeviceNode(node);
    node->SetAddress(1);
    return root;
  }
};

class Services : public CXhciTestServices {
 public:
  RootPortInterface* AddRootPortHost() {
    auto* iface = new RootPortInterface;
    AddHost(0, iface);
    return iface;
  }
};

class RootPortWakeTest : public testing::Test {
 protected:
  void SetUp() override {
    kx::platform::SetVirtualTimeForTesting(true);  // the enumeration settles first
    iface = services.AddRootPortHost();
    ASSERT_EQ(services.SelectHostController(services.FindFirstHC(), false, false), 0);
    ASSERT_NE(iface->hub, nullptr);
    context.pTestServices = &services;
    context.pDevice = iface->hub;
    context.pLogger = &logger;
  }
  void TearDown() override { kx::platform::SetVirtualTimeForTesting(false); }

  CPort* RootPort(uint32_t n) { return services.FindFirstHC()->GetHostPort(n); }
  size_t FailLines() const {
    size_t n = 0;
    for (const auto& line : logger.lines) n += line.text == "Wakeup signal detected on root port." ? 1 : 0;
    return n;
  }

  Services services;
  RootPortInterface* iface = nullptr;
  CaptureLogger logger;
  tagKX_IOPTRS context{};
};

constexpr uint32_t kResume = 15;

TEST_F(RootPortWakeTest, AWakeOnTheHubsRootPortFailsAndBringsTheLinkToU0) {
  iface->linkState = kResume;
  CXhciHelper helper(&context);
  EXPECT_TRUE(SSHub_CheckRootPortWake(&helper, iface->hub, RootPort(1)));
  EXPECT_EQ(FailLines(), 1u) << logger.All();
  for (const auto& line : logger.lines) {
    if (line.text == "Wakeup signal detected on root port.") {
      EXPECT_NE(line.status & TEST_STATUS_FAIL, 0u);
    }
  }
  EXPECT_EQ(iface->linkStatesAsked, std::vector<uint32_t>{0});
  EXPECT_EQ(iface->linkState, 0u);
}

TEST_F(RootPortWakeTest, NoWakeSeenIsFalseWithoutALine) {
  CXhciHelper helper(&context);
  for (const uint32_t state : {0u, 1u, 2u, 3u, 5u}) {
    iface->linkState = state;
    EXPECT_FALSE(SSHub_CheckRootPortWake(&helper, iface->hub, RootPort(1))) << state;
  }
  // Resume on a root port that is not the hub's.
  iface->linkState = kResume;
  EXPECT_FALSE(SSHub_CheckRootPortWake(&helper, iface->hub, RootPort(2)));
  EXPECT_EQ(FailLines(), 0u);
  EXPECT_TRUE(iface->linkStatesAsked.empty());
}

TEST_F(RootPortWakeTest, WithoutAHelperAHubOrAPortNothingIsRead) {
  iface->linkState = kResume;
  CXhciHelper helper(&context);
  EXPECT_FALSE(SSHub_CheckRootPortWake(nullptr, iface->hub, RootPort(1)));
  EXPECT_FALSE(SSHub_CheckRootPortWake(&helper, nullptr, RootPort(1)));
  EXPECT_FALSE(SSHub_CheckRootPortWake(&helper, iface->hub, nullptr));
  EXPECT_TRUE(iface->linkStatesAsked.empty());
  EXPECT_EQ(FailLines(), 0u);
}

TEST_F(RootPortWakeTest, ARefusedMoveToU0Throws) {
  iface->linkState = kResume;
  iface->linkStateResult = static_cast<RETURN_CODE>(0x80000005u);
  CXhciHelper helper(&context);
  try {
    SSHub_CheckRootPortWake(&helper, iface->hub, RootPort(1));
    ADD_FAILURE() << "no exception";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(),
                 "pParentPort->SetPortFeature(FeatureSelector=5,param1=0,param2=0) failed.  Exiting test:  Error = "
                 "0x80000005");
  }
}

// The status of a port is printed in the form of its kind: a root port's
// register, a hub port's word; a port of no known kind (none at all) is an
// internal error, never read as a hub port.
TEST_F(RootPortWakeTest, APortStatusIsPrintedByItsKindAndNoPortIsAnInternalError) {
  CXhciHelper helper(&context);
  const uint32_t word = 0x00000203u;
  SSHub_PrintPortStatus(&helper, KX_VERBOSITY_NORMAL, RootPort(1), &word);
  SSHub_PrintPortStatus(&helper, KX_VERBOSITY_NORMAL, iface->hub->GetHubPort(1), &word);
  EXPECT_EQ(logger.lines.size(), 2u) << logger.All();
  try {
    SSHub_PrintPortStatus(&helper, KX_VERBOSITY_NORMAL, nullptr, &word);
    ADD_FAILURE() << "no exception";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Internal Error - Invalid port type");
  }
  EXPECT_EQ(logger.lines.size(), 2u);
}

// ---- the controller of a two-host run ----

// Two controllers, the first SuperSpeed-only and the second with the paired
// USB 2 ports: the switch makes the one asked for current.
class TwoHostServices : public CXhciTestServices {
 public:
  RootPortInterface* superSpeedOnly = new RootPortInterface;
  RootPortInterface* highSpeed = new RootPortInterface;
  TwoHostServices() {
    AddHost(0, superSpeedOnly);
    AddHost(1, highSpeed);
  }
};

TEST(ControllerSwitchTest, TheSwitchMakesTheControllerAskedForCurrent) {
  kx::platform::SetVirtualTimeForTesting(true);
  {
    TwoHostServices services;
    CHostController* first = services.FindFirstHC();
    CHostController* second = services.FindNextHC();
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(services.SelectDualHostControllers(first, second, true, false), 0);
    ASSERT_EQ(services.GetTSInterface(), services.superSpeedOnly);
    tagKX_IOPTRS context{};
    context.pTestServices = &services;
    CXhciHelper helper(&context);
    const std::function<void(bool)> select = sshub::ControllerSwitch(helper);
    select(true);
    EXPECT_EQ(services.GetTSInterface(), services.highSpeed);
    select(false);
    EXPECT_EQ(services.GetTSInterface(), services.superSpeedOnly);
    select(true);
    EXPECT_EQ(services.GetTSInterface(), services.highSpeed);
  }
  // Without test services there is nothing to switch.
  tagKX_IOPTRS none{};
  CXhciHelper without(&none);
  sshub::ControllerSwitch(without)(true);
  kx::platform::SetVirtualTimeForTesting(false);
}

// ---- no parent port ----

// A hub that hangs below no port: the procedures on its parent port end in
// the exception of a failed request, with port number 0, instead of reading
// through a null port.
TEST(NoParentPortTest, TheParentPortProceduresThrowTheFailedRequest) {
  const auto expectThrows = [](const char* what, auto call, const std::string& text) {
    try {
      call();
      ADD_FAILURE() << what << ": no exception";
    } catch (const KXRunTimeException& e) {
      EXPECT_EQ(std::string(e.what()), text) << what;
    }
  };
  const std::string readFailed = "GetStatus call to port 0 failed. Exiting test:  Error = 0x90000000";
  expectThrows("link state", [] { SSHub_GetParentPortLinkState(nullptr); }, readFailed);
  expectThrows("wait for a change", [] { SSHub_WaitForLinkStateChange(nullptr, nullptr); }, readFailed);
  expectThrows("wait for U0", [] { SSHub_WaitForParentLinkState(nullptr, nullptr, 0, 100, 10); }, readFailed);
  expectThrows("set feature", [] { SSHub_SetParentPortFeature(nullptr, 5, 3); },
               "pParentPort->SetPortFeature(FeatureSelector=5,param1=3,param2=0) failed.  Exiting test:  Error = "
               "0x90000000");
}

}  // namespace
