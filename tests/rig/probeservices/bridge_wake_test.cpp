// The USB Type-C bridge half of the remote wake check, end to end through the
// driver channel on simulated bridges: the set-up (notification endpoint,
// the three PPM commands), the arming of the notification read before the
// check and its collection after it; and the set-up's refusals on descriptor
// ranges held in memory.
#include <probeservices/async_control_transfer.h>
#include <probeservices/typec_bridge.h>
#include <probeservices/xhci_helper.h>

#include <benchcore/UserInput.h>
#include <desckit/descriptor_range.h>
#include <platform/utf.h>
#include <promptkit/gui_event.h>
#include <rigservices/device.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_event.h>
#include <rigsim/bridge_model.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "probe_fixture.h"

namespace probetest {
namespace {

// Drives CXhciHelper's bridge set-up, wake check and clean-up against simulated bridges read from
// a JSON bench, then gives the same set-up hand-written descriptor bytes with no device behind
// them. The bench tests begin with StartWith, which selects stack and controller, configures the
// bridge on one port and fills the fixture's context, helper, configuration block and event. The
// outcome travels as a TypeCBridgeState tuple: a return code first, then two pointer-like objects
// that are empty when nothing was armed. TearDown undoes this in reverse, so that nothing armed
// outlives the services.
constexpr uint8_t kGoodPort = 2, kSilentPort = 3, kNoPpmPort = 4;
constexpr TEST_STATUS kInfo = TEST_STATUS_INFO;
constexpr TEST_STATUS kWarning = TEST_STATUS_WARNING;
constexpr TEST_STATUS kAbort = TEST_STATUS_ABORT;

// RETURN_CODE is signed and failures are negative, so the failure code is compared in unsigned
// form against the literal 0x80000000u.
uint32_t U(RETURN_CODE code) { return static_cast<uint32_t>(code); }

// Without KX_TEST_SOURCE_DIR the path is taken from the working directory. A file that cannot be
// opened gives an empty string here, with no error of its own.
std::string BridgeBenchText() {
  const char* source = std::getenv("KX_TEST_SOURCE_DIR");
  std::ifstream in(std::filesystem::path(source ? source : ".") / "tests" / "fixtures" / "benches" /
                   "typec-bridge.json");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// At the remote wake prompt the person presses the bridge's wake button, then
// the prompt runs out.
class WakingOperator : public CUserInput {
 public:
  WakingOperator(rigsim::Bench& bench, uint8_t port) : bench_(bench), port_(port) {}
  RETURN_CODE DisplayInfoToUser(const char16_t*, uint32_t, bool, CTUGuiEvent* event, const char16_t*,
                                WINDOW_ARGS*) override {
    // The wake is raised inside the dialog call and before the time-out below, so the bridge has
    // already been woken when the check learns that the prompt has ended.
    EXPECT_FALSE(bench_.RemoteWake(0, port_, {}));
    if (event != nullptr) {
      // The outcome is recorded before the signal, so a waiter released by the event finds the
      // time-out already set.
      event->DialogTimedOut();
      event->SignalEvent();
    }
    return 0;
  }
  RETURN_CODE TerminateDialog() override { return 0; }

 private:
  // Held by reference: the bench must outlive the operator.
  rigsim::Bench& bench_;
  uint8_t port_;
};

class BridgeWakeTest : public ProbeFixture {
 protected:
  // The bridge on `port` as the configured device under test.
  void StartWith(uint8_t port, const char* name) {
    // Kept in the fixture and not in a local, so the characters handed to StartBench stay valid
    // for the whole test.
    text_ = BridgeBenchText();
    StartBench(text_.c_str());
    services = std::make_unique<CXhciTestServices>();
    // A failed ASSERT returns from StartWith alone. Callers therefore wrap the call in
    // ASSERT_NO_FATAL_FAILURE; without it the test would go on with a null model or configuration.
    ASSERT_EQ(services->SelectStack(TS_STACK_XHCI, 1), 0);
    ASSERT_EQ(services->SelectHostController(services->FindFirstHC(), false, false), 0);
    CDevice* dut = services->FindDevice(port, 0);
    ASSERT_NE(dut, nullptr);
    ASSERT_TRUE(dut->IsUSBTypeCBridgeDevice()) << "enumeration found the bridge interface";
    ASSERT_GE(dut->SetConfiguration(1), 0);
    // The name must belong to the bridge on the given port in the bench file. An unknown name, or
    // a device that is no bridge model, gives null and stops the test at the next line.
    model = std::dynamic_pointer_cast<rigsim::BridgeModel>(bench->Device(name));
    ASSERT_TRUE(model);
    // The user input slot starts out null; the wake test fills it in before it runs the check.
    context = tagKX_IOPTRS{services.get(), dut, &logger, nullptr, 0x0320};
    helper = std::make_unique<CXhciHelper>(&context);
    // The block is allocated by the call and owned by the fixture from here on; TearDown releases
    // it.
    ASSERT_GE(helper->GetFullConfigDescriptor(0, &config), 0);
    // A manual-reset event stays signalled after a wait, so the test can still inspect it once the
    // clean-up has looked at it.
    event.InitializeManualReset(services->GetTSInterface(), static_cast<tagEVENT_TYPE>(2));
  }
  void TearDown() override {
    // The state goes first: the objects it holds were made through the helper and the services,
    // which are reset below.
    state = EmptyTypeCBridgeState();
    // Null when StartWith stopped before it read the configuration.
    if (config != nullptr) KXHelper::ReleaseMemory(config);
    helper.reset();
    services.reset();
    ProbeFixture::TearDown();
  }

  // The bridge interface, its capability and its endpoint, as the function
  // walk of the remote wake test hands them over.
  CDescriptorRange BridgeRange() const {
    // Skips the 9-byte configuration descriptor and covers the next 24 bytes: interface (9),
    // capability (8) and endpoint (7). The bytes belong to config, so the range is good only until
    // TearDown.
    return CDescriptorRange(reinterpret_cast<uint8_t*>(config) + 9, 9 + 8 + 7);
  }

  CapturingLogger logger;
  std::unique_ptr<CXhciTestServices> services;
  std::shared_ptr<rigsim::BridgeModel> model;
  tagKX_IOPTRS context{};
  std::unique_ptr<CXhciHelper> helper;
  _USB_CONFIGURATION_DESCRIPTOR* config = nullptr;
  CTSEvent event;
  TypeCBridgeState state = EmptyTypeCBridgeState();
  // Target of the asynchronous read. It is a fixture member because the read is still pending when
  // the set-up returns, so the buffer has to outlast that call.
  std::array<uint8_t, 8> notification{};

 private:
  std::string text_;
};

TEST_F(BridgeWakeTest, AWakeIsCollectedFromTheBridge) {
  ASSERT_NO_FATAL_FAILURE(StartWith(kGoodPort, "bridge-good"));
  helper->InitializeTypeCBridgeForRemoteWakeUSB3(BridgeRange(), event, state, notification.data(), notification.size(),
                                                 0);
  ASSERT_EQ(std::get<0>(state), 0);
  ASSERT_TRUE(std::get<1>(state));
  ASSERT_TRUE(std::get<2>(state));
  EXPECT_EQ(model->NotificationEnable(), 0x5AE5) << "the PPM was told which notifications to send";
  EXPECT_FALSE(event.IsSignalled()) << "the read waits for the wake";

  // The context keeps a plain pointer to this operator, so it is declared before the helper that
  // will use it and lives to the end of the test.
  WakingOperator person(*bench, kGoodPort);
  context.pUserInput = &person;
  // The set-up ran on helper, while the check and the clean-up run on a second one. The pending
  // read is handed over through the event argument.
  CXhciHelper checker(&context);
  EXPECT_TRUE(checker.PerformRemoteWakeTestUSB3(true, true, 0, 10000, nullptr));
  EXPECT_TRUE(logger.Has(kInfo, "Received a remote wake up event\n"));

  // True says that a notification read was armed. The test without PPM derives the same flag from
  // the third element of the state.
  const auto [bridge, disable] = checker.CleanupRemoteWakeUSB3(true, event, 0);
  EXPECT_EQ(bridge, 0);
  EXPECT_GE(disable, 0);
  EXPECT_TRUE(logger.Has(kInfo,
                         "An asynchronous notification was received from the USB Type-C\u2122 Bridge. (status = "
                         "0x00000000)"));
  EXPECT_GE(event.GetStatus(true), 0);
  EXPECT_EQ(notification[0], 0x01) << "a PPM notification";
  // The connector number starts at bit 1 of this byte, so connector 1 would read as 0x02.
  EXPECT_EQ(notification[4], rigsim::BridgeModel::kWakeConnector << 1);
}

TEST_F(BridgeWakeTest, TheSetUpByConfigurationFindsTheBridgeInterface) {
  ASSERT_NO_FATAL_FAILURE(StartWith(kGoodPort, "bridge-good"));
  // This overload is given 0 in place of a descriptor range and has to locate the bridge interface
  // itself. The result is a local, so it is gone before TearDown resets the services.
  TypeCBridgeState found = helper->TypeCBridgeSetupRemoteWakeEnable(0);
  EXPECT_TRUE(logger.Has(kInfo, "Initializing USB Type-C\u2122 Bridge for Remote Wake Capability."));
  EXPECT_EQ(std::get<0>(found), 0);
  EXPECT_TRUE(std::get<1>(found));
  EXPECT_TRUE(std::get<2>(found));
  EXPECT_EQ(model->NotificationEnable(), 0x5AE5);
  // An answer left in the queue would be delivered to a later notification read ahead of the real
  // wake.
  EXPECT_EQ(model->QueuedNotifications(), 0u) << "each command's answer was read";
}

TEST_F(BridgeWakeTest, ASilentBridgeCannotBeArmed) {
  ASSERT_NO_FATAL_FAILURE(StartWith(kSilentPort, "bridge-silent"));
  helper->InitializeTypeCBridgeForRemoteWakeUSB3(BridgeRange(), event, state, notification.data(), notification.size(),
                                                 0);
  EXPECT_EQ(U(std::get<0>(state)), 0x80000000u);
  // After a failure both objects are empty, so there is nothing for a caller to wait on or close.
  EXPECT_FALSE(std::get<1>(state));
  EXPECT_FALSE(std::get<2>(state));
  EXPECT_TRUE(logger.Has(kAbort, "PPM Reset Command failed."));
  // Two lines are expected: the one above names the command that failed, this one gives the code
  // of the whole set-up.
  EXPECT_TRUE(logger.Has(kAbort, "Unable to initialize USB Type-C Bridge. (status = 0x80000000)"));
  EXPECT_FALSE(logger.HasText("Set Notification Enable Command failed.")) << "the first failure ends the set-up";
  EXPECT_EQ(bench->Controller(0).PendingCount(), 0u) << "no read left behind";
}

TEST_F(BridgeWakeTest, ABridgeWithoutPpmIsNotArmedAndNotAFailure) {
  ASSERT_NO_FATAL_FAILURE(StartWith(kNoPpmPort, "bridge-no-ppm"));
  helper->InitializeTypeCBridgeForRemoteWakeUSB3(BridgeRange(), event, state, notification.data(), notification.size(),
                                                 0);
  // The code alone does not tell whether a wait is armed: here it is 0 with both objects empty. A
  // caller has to test the third element before it expects a notification.
  EXPECT_EQ(std::get<0>(state), 0);
  EXPECT_FALSE(std::get<1>(state));
  EXPECT_FALSE(std::get<2>(state));
  EXPECT_TRUE(logger.Has(kInfo, "USB Type-C\u2122 Bridge does not support PPM."));
  // This is the text the failure line would have with a code of 0, so its absence shows that the
  // missing PPM is not logged as a failure.
  EXPECT_FALSE(logger.HasText("Unable to initialize USB Type-C Bridge. (status = 0x00000000)"));
  EXPECT_EQ(bench->Controller(0).PendingCount(), 0u) << "no wait was armed";
  const auto [bridge, disable] = helper->CleanupRemoteWakeUSB3(std::get<2>(state) != nullptr, event, 0);
  EXPECT_EQ(bridge, 0);
}

// A failed start of the notification read is cancelled and ended before its
// code comes back, and the event is left signalled for the next look.
TEST_F(BridgeWakeTest, AReadThatCannotStartIsEnded) {
  ASSERT_NO_FATAL_FAILURE(StartWith(kGoodPort, "bridge-good"));
  CTestDeviceEndPoint closed(services->GetTSInterface(), context.pDevice, _TEST_USB2_EP_GEN_CAPABILITIES{}, 0xFF, false);
  // Type and address are set by hand, as no endpoint descriptor is applied here. 0x81 means
  // endpoint 1, direction IN.
  closed.SetTransferType(TS_USB_ENDPOINT_INTERRUPT);
  closed.SetEndPointAddress(0x81);
  // Never opened: the read is refused once the driver looks at it.
  const RETURN_CODE started = CXhciHelper::StartWaitForAsyncBridgeNotification(
      closed, *services->GetTSInterface(), notification.data(), notification.size(), event, 15000);
  EXPECT_GE(started, 0) << "an asynchronous start reports through its event";
  // The wait comes first because the refusal arrives through the event; its status means something
  // only once the event is signalled.
  EXPECT_EQ(event.WaitOnEvent(1000), 0);
  EXPECT_LT(event.GetStatus(true), 0);
}

// The set-up on one interface's descriptors, refused before any request.
struct RangeCase {
  // Becomes the suffix of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  // Descriptors laid end to end, each starting with its length and type.
  std::vector<uint8_t> bytes;
  TEST_STATUS status;
  const char* line;
};
// GoogleTest prints a parameter through this operator; without it a failing case would be shown as
// a dump of raw bytes.
std::ostream& operator<<(std::ostream& os, const RangeCase& c) { return os << c.name; }

class BridgeRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(BridgeRangeTest, RefusesWithItsLine) {
  const RangeCase& c = GetParam();
  CapturingLogger logger;
  // Services and device are both null, so a case must end before the set-up needs either of them.
  tagKX_IOPTRS context{nullptr, nullptr, &logger, nullptr, 0x0320};
  CXhciHelper helper(&context);
  // The parameter is const while the range is built over writable bytes, hence the copy, which
  // outlives the call.
  std::vector<uint8_t> bytes = c.bytes;
  const TypeCBridgeState state =
      helper.TypeCBridgeSetupRemoteWakeEnable(CDescriptorRange(bytes.data(), static_cast<unsigned short>(bytes.size())));
  // The code is the same for every case, even where an interface of another class is logged just
  // as information; the severity and the text tell the cases apart.
  EXPECT_EQ(U(std::get<0>(state)), 0x80000000u);
  EXPECT_FALSE(std::get<1>(state));
  EXPECT_FALSE(std::get<2>(state));
  EXPECT_TRUE(logger.Has(c.status, c.line)) << c.line;
}

// The rows follow the order of the checks: interface descriptor, class 0x12 with subclass 0,
// capability (type 0x21), endpoint, services. Each row passes the checks before the one it fails.
// In vendor_interface, byte 2 holds the number 2 and byte 5 the class 0xFF, which gives the line
// about Interface 2; bridge_subclass_1 has the right class but a 1 in byte 6.
INSTANTIATE_TEST_SUITE_P(
    Ranges, BridgeRangeTest,
    ::testing::Values(
        RangeCase{"no_interface", {0x08, 0x21, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00}, kWarning,
                  "Current interface does not have an Interface Descriptor."},
        RangeCase{"vendor_interface",
                  {0x09, 0x04, 0x02, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00, 0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x08},
                  kInfo, "Interface 2 is not a USB Type-C\u2122 Bridge interface."},
        RangeCase{"bridge_subclass_1", {0x09, 0x04, 0x00, 0x00, 0x01, 0x12, 0x01, 0x00, 0x00}, kInfo,
                  "Interface 0 is not a USB Type-C\u2122 Bridge interface."},
        RangeCase{"no_capability",
                  {0x09, 0x04, 0x00, 0x00, 0x01, 0x12, 0x00, 0x00, 0x00, 0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x08},
                  kAbort, "Bridge interface does not have a Bridge Capability Descriptor."},
        RangeCase{"no_endpoint",
                  {0x09, 0x04, 0x00, 0x00, 0x01, 0x12, 0x00, 0x00, 0x00, 0x08, 0x21, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00},
                  kAbort, "Bridge interface does not have an Endpoint Descriptor."},
        // A zero bLength ends the walk: the endpoint behind it is never reached.
        RangeCase{"zero_length_before_endpoint",
                  {0x09, 0x04, 0x00, 0x00, 0x01, 0x12, 0x00, 0x00, 0x00, 0x08, 0x21, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00,
                   0x00, 0x05, 0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x08},
                  kAbort, "Bridge interface does not have an Endpoint Descriptor."},
        // An endpoint cut short by the end of the range is no endpoint.
        RangeCase{"endpoint_cut_short",
                  {0x09, 0x04, 0x00, 0x00, 0x01, 0x12, 0x00, 0x00, 0x00, 0x08, 0x21, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00,
                   0x07, 0x05, 0x81},
                  kAbort, "Bridge interface does not have an Endpoint Descriptor."},
        // With the services' pieces missing the set-up stops before any request.
        RangeCase{"no_test_services",
                  {0x09, 0x04, 0x00, 0x00, 0x01, 0x12, 0x00, 0x00, 0x00, 0x08, 0x21, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00,
                   0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x08},
                  kAbort, "INTERNAL ERROR: CXHCITestServices not defined."}),
    [](const auto& info) { return std::string(info.param.name); });

// A short capability descriptor holds no PPM byte: no PPM, not a failure.
TEST(BridgeRangeShortCapability, IsReadAsNoPpm) {
  CapturingLogger logger;
  tagKX_IOPTRS context{nullptr, nullptr, &logger, nullptr, 0x0320};
  CXhciHelper helper(&context);
  // The capability has a bLength of 4 where the full one above has 8. The endpoint behind it, at
  // offset 13, is complete, so the short capability is what decides the outcome.
  std::vector<uint8_t> bytes = {0x09, 0x04, 0x00, 0x00, 0x01, 0x12, 0x00, 0x00, 0x00, 0x04, 0x21, 0x00, 0x01,
                                0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x08};
  const TypeCBridgeState state =
      helper.TypeCBridgeSetupRemoteWakeEnable(CDescriptorRange(bytes.data(), static_cast<unsigned short>(bytes.size())));
  // The services are null here too, yet the code is 0: the PPM question is settled before the
  // services are looked for.
  EXPECT_EQ(std::get<0>(state), 0);
  EXPECT_TRUE(logger.Has(kInfo, "USB Type-C\u2122 Bridge does not support PPM."));
}

}  // namespace
}  // namespace probetest
