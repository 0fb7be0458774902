// The rig services over the simulated bench: the default bench (or a bench
// text of the test's own) registered as the test driver, the driver handles,
// and one xHCI interface on controller 0, with the clock scaled down. A test
// enumerates the devices it needs with the channel's slot requests.
#pragma once

#include <rigservices/device_node.h>
#include <rigservices/ts_event.h>
#include <rigservices/xhci_ts_interface.h>

#include <rigsim/bench.h>
#include <rigsim/echo_device.h>

#include <drvchannel/driver_handles.h>
#include <platform/clock.h>

#include <kxtest/shipped_bench.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace rstest {

constexpr uint8_t kGoodPort = 5;  // ss-good sits here on the default bench
constexpr uint8_t kEchoPort = 6;  // the echo device is plugged in here by the tests

// How long a wait that should succeed may take, in logical ms: it ends as
// soon as its event comes, so only a loaded machine ever uses much of it
// (6 s of real time at the tests' time scale).
constexpr uint32_t kPatience = 600000;

// Sleeps in logical steps until `done` holds, for at most kPatience.
template <typename Done>
bool AwaitCondition(Done done) {
  for (uint32_t waited = 0; !done() && waited < kPatience; waited += 100) kx::platform::SleepMs(100);
  return done();
}

struct Enumerated {
  uint8_t slot = 0;
  uint8_t address = 0;
  void* ep0 = nullptr;
};

class BenchFixture : public ::testing::Test {
 protected:
  void SetUp() override { StartBench(nullptr); }
  void TearDown() override {
    iface.reset();
    handles.reset();
    bench.reset();
  }

  // The default bench, or one read from `text`.
  void StartBench(const char* text) {
    kx::platform::SetTimeScaleForTesting(0.01);
    iface.reset();
    handles.reset();
    bench.reset();
    bench = text == nullptr ? kxtest::LoadBench(rigsim::Bench::DefaultBenchFile())
                            : std::make_unique<rigsim::Bench>(rigsim::ParseBenchText(text, "test bench", "."));
    ASSERT_TRUE(bench->Register());
    handles = std::make_unique<CDriverHandles>(CXHCIDevIOCTL::Guid, true);
    iface = std::make_unique<CXHCITSInterface>(handles.get());
    ASSERT_EQ(iface->IsValid(), 0);
    ASSERT_EQ(iface->HCReset(), 0);
  }

  // Slot, input context, endpoint context and the default-state address step
  // through the channel, then endpoint 0 and the address through the interface.
  Enumerated Enumerate(uint8_t port, uint8_t speed = 3) {
    tagXHCI_ENUMERATE rec{};
    rec.rootPort = port;
    rec.speed = speed;
    return AddressDevice(rec, port);
  }

  // The same steps for a record the caller filled with its place (root port,
  // route string, transaction translator); endpoint 0 opens on `port`.
  Enumerated AddressDevice(tagXHCI_ENUMERATE rec, uint8_t port) {
    Enumerated device;
    CXHCIDevIOCTL* channel = iface->GetXHCIDevIOCTL();
    rec.maxPacketSize0 =
        static_cast<uint16_t>(CTSInterface::GetDefaultMaxPacketSize0(static_cast<_USB_DEVICE_SPEED>(rec.speed)));
    EXPECT_TRUE(channel->EnumerateGetSlotID(&rec, 24));
    EXPECT_TRUE(channel->EnumerateAllocInputContext(&rec, 24));
    EXPECT_TRUE(channel->EnumerateInitEPContext(&rec, 24));
    rec.blockSetAddress = 1;
    EXPECT_TRUE(channel->EnumerateSetAddress(&rec, 24));
    device.slot = rec.slotId;
    device.ep0 = iface->OpenEndPointHandleXHCI(rec.slotId, port, 0, 0, 0, rec.maxPacketSize0, 0, 0, 0, 0, 0, 0, 3);
    EXPECT_NE(device.ep0, nullptr);
    EXPECT_EQ(iface->EnumerateSetAddress(rec.slotId, &device.address), 0);
    return device;
  }

  // The echo device on its port, enumerated and configured.
  Enumerated PlugEcho() {
    EXPECT_EQ(bench->Attach(0, kEchoPort, "echo"), std::nullopt);
    Enumerated device = Enumerate(kEchoPort);
    tagTS_CONTROL_REQUEST setConfiguration{};
    setConfiguration.bRequest = 9;
    setConfiguration.wValue = 1;
    EXPECT_EQ(iface->DoRequest(setConfiguration, device.ep0, nullptr, 1000), 0);
    return device;
  }

  rigsim::EchoDevice& Echo() { return dynamic_cast<rigsim::EchoDevice&>(*bench->Device("echo")); }
  rigsim::SimController& Controller() { return bench->Controller(0); }

  static tagTS_CONTROL_REQUEST GetDescriptor(uint16_t wValue, void* buffer, uint16_t length) {
    tagTS_CONTROL_REQUEST request{};
    request.direction = 1;
    request.bRequest = 6;
    request.wValue = wValue;
    request.pInBuffer = buffer;
    request.inLength = length;
    return request;
  }

  std::unique_ptr<rigsim::Bench> bench;
  std::unique_ptr<CDriverHandles> handles;
  std::unique_ptr<CXHCITSInterface> iface;
};

// A bench on virtual time with the test's own thread taking part, for runs of
// the enumeration (its settle times, passes and ConnectTime cost nothing);
// `root` is the tree the test enumerated, deleted at the end.
class VirtualTimeBenchFixture : public BenchFixture {
 protected:
  void SetUp() override {
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("enumeration bench test");
    kx::platform::SetVirtualTimeForTesting(true);
    BenchFixture::SetUp();
  }
  void TearDown() override {
    delete root;
    root = nullptr;
    BenchFixture::TearDown();
    self_ = {};
    kx::platform::SetVirtualTimeForTesting(false);
  }

  // The whole bus enumerated again into `root`.
  RETURN_CODE EnumerateAll(bool noSetAddress = false, uint8_t* embedded = nullptr) {
    delete root;
    root = nullptr;
    return iface->Enumerate(0, &root, embedded, noSetAddress);
  }

  static int Count(CDeviceNode* node) { return node->GetChildren() ? node->GetChildren()->Count() : 0; }
  static CDeviceNode* Child(CDeviceNode* node, uint8_t port) {
    return node->GetChildren() ? node->GetChildren()->FindByPort(port) : nullptr;
  }

  // Nothing of the rig stays behind in the controller.
  void ExpectNothingHeld() {
    EXPECT_EQ(Controller().EnabledSlotCount(), 0u);
    EXPECT_EQ(Controller().OpenEndpointCount(), 0u);
    EXPECT_EQ(Controller().PendingCount(), 0u);
  }

  CDeviceNode* root = nullptr;

 private:
  kx::platform::ThreadRegistration self_;
};

}  // namespace rstest
