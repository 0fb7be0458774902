// The downstream-port helpers of the per-test helper: what they do without a
// hub under test, which hubs count as below it, the pointer check with the
// xHCI services, the USB 3 assertion with a status and the power display.
#include <probeservices/xhci_helper.h>

#include <benchcore/UserInput.h>
#include <desckit/assertions.h>
#include <platform/clock.h>
#include <rigservices/device.h>
#include <rigservices/hub_device.h>
#include <rigservices/test_services.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <kxtest/capture_logger.h>

namespace {

// Exercises CXhciHelper on hand-built hubs and devices that have no interface behind them. Each
// test fills a tagKX_IOPTRS with services, device, logger and operator, builds a helper on it and
// judges return codes, logged lines and elapsed time. The clock is virtual, so a wait can be
// checked to the millisecond. Tests that change the context build a new helper afterwards.
// OtherServices is there to be a CTestServices that is not the xHCI kind.
class OtherServices : public CTestServices {
 public:
  int CancelIo(kx::platform::devio::Overlapped*) override { return 0; }
};

// Accepts each prompt without showing it; the pointer check needs an operator only as an address
// to compare.
class QuietOperator : public CUserInput {
 public:
  RETURN_CODE DisplayInfoToUser(const char16_t*, uint32_t, bool, CTUGuiEvent*, const char16_t*, WINDOW_ARGS*) override {
    return 0;
  }
  RETURN_CODE TerminateDialog() override { return 0; }
};

class DownstreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Virtual time is switched on before the thread registers with the clock, and TearDown drops
    // the registration before switching it off again.
    kx::platform::SetVirtualTimeForTesting(true);
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("downstream test");
  }
  void TearDown() override {
    self_ = {};
    kx::platform::SetVirtualTimeForTesting(false);
  }

  // A hub (not enumerated: it only answers who and where it is).
  std::unique_ptr<CHubDevice> Hub(uint8_t rootPort, uint32_t routeString) {
    // Only the USB version and the hub class 9 are filled in. The null interface means the hub
    // cannot be asked anything over a bus; its place comes from the root port and route string
    // given.
    _USB_DEVICE_DESCRIPTOR d{};
    d.bcdUSB = 0x0320;
    d.bDeviceClass = 9;
    return std::make_unique<CHubDevice>(nullptr, 2, &d, UsbSuperSpeed, routeString, rootPort, 0, 0, 1, nullptr, 4);
  }

  CaptureLogger logger;
  CXhciTestServices services;
  _USB_DEVICE_DESCRIPTOR descriptor{};
  // Must stay below descriptor: members are initialized in declaration order and this one takes
  // its address. It is a plain CDevice, so it also serves as the device under test that is no hub.
  CDevice device{nullptr, 1, &descriptor, UsbSuperSpeed, 0, 1, 0, 0, 1, nullptr};

 private:
  kx::platform::ThreadRegistration self_;
};

TEST_F(DownstreamTest, WalksWithoutAHubUnderTestSendNothingAndDoNotWait) {
  tagKX_IOPTRS context{&services, &device, &logger, nullptr, 0x0320};
  CXhciHelper helper(&context);
  const uint64_t start = kx::platform::MonotonicMs();
  EXPECT_EQ(helper.SetUTimerForAllDownstreamPorts(static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(23), 1, 0), 0);
  EXPECT_EQ(helper.U3ForAllDownstreamPorts(true), 0);
  EXPECT_EQ(helper.ClearChangeBitsForDownstreamHubPorts(), 0);
  // Exact equality holds because virtual time moves only when something waits.
  EXPECT_EQ(kx::platform::MonotonicMs(), start);
  EXPECT_TRUE(logger.lines.empty());
}

// A hub whose ports answer no status has nothing connected: the time-out walk
// still waits its second for the ports to settle.
TEST_F(DownstreamTest, TimeoutWalkOverAHubWithNothingConnectedOnlyWaits) {
  auto dut = Hub(1, 0x0);
  tagKX_IOPTRS context{&services, dut.get(), &logger, nullptr, 0x0320};
  CXhciHelper helper(&context);
  const uint64_t start = kx::platform::MonotonicMs();
  EXPECT_EQ(helper.SetUTimerForAllDownstreamPorts(static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(24), 1, 0), 0);
  // The walk returns success and takes exactly 1000 ms. The total is still 1000 ms after the two
  // further calls, so neither of them waited.
  EXPECT_EQ(kx::platform::MonotonicMs() - start, 1000u);
  EXPECT_EQ(helper.U3ForAllDownstreamPorts(false), 0);
  EXPECT_EQ(helper.ClearChangeBitsForDownstreamHubPorts(), 0);
  EXPECT_EQ(kx::platform::MonotonicMs() - start, 1000u) << "only the time-out walk waits";
}

TEST_F(DownstreamTest, AHubCountsAsDownstreamOnTheSameRootPortAndDeeper) {
  auto dut = Hub(2, 0x0);
  auto deeper = Hub(2, 0x3);
  auto deeperElsewhere = Hub(3, 0x3);
  auto sibling = Hub(2, 0x0);
  // Guards the premise: route string 0x3 lies one tier below 0x0. Both conditions are then tried
  // apart: root port 3 with 0x3 is deeper but elsewhere, and root port 2 with 0x0 is on the same
  // port but no deeper.
  ASSERT_GT(deeper->GetHubDepth(), dut->GetHubDepth());
  tagKX_IOPTRS context{&services, dut.get(), &logger, nullptr, 0x0320};
  CXhciHelper helper(&context);
  EXPECT_TRUE(helper.IsThisHubDS(deeper.get()));
  EXPECT_FALSE(helper.IsThisHubDS(deeperElsewhere.get()));
  EXPECT_FALSE(helper.IsThisHubDS(sibling.get()));
  context.pDevice = &device;  // not a hub
  CXhciHelper notAHub(&context);
  EXPECT_FALSE(notAHub.IsThisHubDS(deeper.get()));
}

TEST_F(DownstreamTest, PointerCheckHandsOutOnlyXhciServices) {
  QuietOperator input;
  tagKX_IOPTRS context{&services, &device, &logger, &input, 0x0320};
  CXhciHelper helper(&context);
  CXhciTestServices* s = nullptr;
  CDevice* d = nullptr;
  KXLogger* l = nullptr;
  CUserInput* i = nullptr;
  // The four pointers are passed by reference and start as null, so the matches below show that
  // the call filled them. Only bit 0x40000000 is judged, as the mark of a refused check.
  const TEST_STATUS good = helper.ValidatePointersXhci(s, d, l, i);
  EXPECT_EQ(static_cast<uint32_t>(good) & 0x40000000u, 0u);
  EXPECT_EQ(s, &services);
  EXPECT_EQ(d, &device);
  EXPECT_EQ(l, &logger);
  EXPECT_EQ(i, &input);

  OtherServices other;
  context.pTestServices = &other;
  CXhciHelper otherHelper(&context);
  // The variables are reused on purpose: s still points to the xHCI services from the first call,
  // so the null below shows that a refused check clears it.
  EXPECT_EQ(static_cast<uint32_t>(otherHelper.ValidatePointersXhci(s, d, l, i)) & 0x40000000u, 0x40000000u);
  EXPECT_EQ(s, nullptr);
}

TEST_F(DownstreamTest, AssertionCarriesTheStatusGiven) {
  tagKX_IOPTRS context{&services, &device, &logger, nullptr, 0x0320};
  const CXhciHelper helper(&context);
  helper.LogAssertUSB3(TEST_STATUS_WARNING, static_cast<USB3_Assertion_Tags>(68));
  ASSERT_EQ(logger.lines.size(), 1u);
  // Masks the status because it may carry other bits beside the warning; the next check makes sure
  // that failure is not one of them.
  EXPECT_EQ(logger.lines[0].status & TEST_STATUS_WARNING, TEST_STATUS_WARNING);
  EXPECT_EQ(logger.lines[0].status & TEST_STATUS_FAIL, 0u);
  EXPECT_NE(logger.lines[0].text.find("9.4.3.5"), std::string::npos) << logger.lines[0].text;
}

TEST_F(DownstreamTest, PowerDisplayNeedsADeviceAndIsQuietForOthers) {
  // A missing context and a missing device give the same error, whereas a device without Power
  // Delivery is no error and returns 0.
  CXhciHelper without(nullptr);
  EXPECT_EQ(static_cast<uint32_t>(without.DisplayPowerRequirementFromPDDescriptors()), 0x90000000u);
  tagKX_IOPTRS context{&services, nullptr, &logger, nullptr, 0x0320};
  CXhciHelper noDevice(&context);
  EXPECT_EQ(static_cast<uint32_t>(noDevice.DisplayPowerRequirementFromPDDescriptors()), 0x90000000u);
  context.pDevice = &device;  // not a Power Delivery device
  CXhciHelper plain(&context);
  EXPECT_EQ(plain.DisplayPowerRequirementFromPDDescriptors(), 0);
  // The logger is shared with the helper that had no device, so this covers its silence too.
  EXPECT_TRUE(logger.lines.empty());
}

}  // namespace
