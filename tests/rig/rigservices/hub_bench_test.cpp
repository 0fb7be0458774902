// A high-speed hub on the simulated bench, reached through the driver
// channel: the hub is enumerated with the channel's slot requests, the rig's
// hub objects are built over it, and the devices on three of its ports are
// powered, reset and enumerated behind it. Port status, suspend and resume,
// L1 and the TT requests then go through CHubDevice and CHubPort.
#include <rigservices/hub_device.h>

#include <rigsim/hub_model.h>

#include "bench_fixture.h"

#include <cstring>
#include <memory>

namespace rstest {
namespace {

using namespace rigservices;

// Runs CHubDevice and CHubPort against a simulated four-port hub with real port state. The fixture
// resets, addresses and configures the hub, then builds the hub object on the same slot and
// endpoint 0. Each test brings up the ports it needs with BringUp, which must come before any
// traffic to a device behind the hub. Results are checked from three sides: port status bits,
// descriptor reads through the downstream device's own endpoint, and the hub model's counters.
tagFW_HUB_PORT_FEATURE_SELECTOR Sel(int32_t v) { return static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(v); }

// Port 1: a high-speed device with LPM; port 2: one without; port 3: a
// full-speed device (behind the hub's TT).
constexpr const char* kHubBench = R"({
  "devices": {
    "hub": { "speed": "HS", "model": "hub",
             "hub": { "ports": 4, "downstream": { "1": "lpm", "2": "plain", "3": "slow" } },
             "descriptors": { "device": "12 01 10 02 09 00 01 40 5C 7A 10 48 00 01 00 00 00 01",
                              "configurations": ["09 02 19 00 01 01 00 E0 00 09 04 00 00 01 09 00 00 00 07 05 81 03 01 00 0C"] } },
    "lpm": { "speed": "HS", "descriptors": { "device": "12 01 01 02 00 00 00 40 5C 7A 01 00 00 01 00 00 00 01",
                                             "configurations": ["09 02 09 00 00 01 00 80 32"],
                                             "bos": "05 0F 0C 00 01 07 10 02 02 00 00 00" } },
    "plain": { "speed": "HS", "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 02 00 00 01 00 00 00 01",
                                               "configurations": ["09 02 09 00 00 01 00 80 32"] } },
    "slow": { "speed": "FS", "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 03 00 00 01 00 00 00 01",
                                              "configurations": ["09 02 09 00 00 01 00 80 32"] } } },
  "controllers": [ { "ports": [ { "protocol": "usb2", "device": "hub" } ] } ] })";

// The hub itself sits on this root port, and devices behind it are enumerated with the same root
// port and a nonzero route.
constexpr uint8_t kHubRootPort = 1;

// Leaves each test with a configured hub and no downstream port powered by the fixture; hubNode
// holds its slot and endpoint 0.
class HubBenchTest : public BenchFixture {
 protected:
  void SetUp() override {
    StartBench(kHubBench);
    ASSERT_EQ(iface->ResetRootHubPort(kHubRootPort), 0);
    // A USB 2 root port enables its device when the reset has run its time.
    ASSERT_TRUE(AwaitCondition([&] { return Model().State() == rigsim::DeviceState::Default; }));
    hubNode = EnumerateAt(kHubRootPort, 0, UsbHighSpeed);
    ASSERT_NE(hubNode.ep0, nullptr);
    // The hub is configured before the hub object is built; value 1 is the bConfigurationValue in
    // the bench text.
    tagTS_CONTROL_REQUEST setConfiguration{};
    setConfiguration.bRequest = 9;
    setConfiguration.wValue = 1;
    ASSERT_EQ(iface->DoRequest(setConfiguration, hubNode.ep0, nullptr, 1000), 0);
    // Filled in by hand to match the bench: class 9 is a hub, and protocol 1 is a high-speed hub
    // with a single TT.
    _USB_DEVICE_DESCRIPTOR descriptor{};
    descriptor.bcdUSB = 0x0210;
    descriptor.bDeviceClass = 9;
    descriptor.bDeviceProtocol = 1;
    descriptor.bMaxPacketSize0 = 64;
    // The two null pointers stand where a status-change endpoint descriptor and its companion
    // would go, so this hub is built without that endpoint.
    hub = std::make_unique<CHubDevice>(iface.get(), hubNode.address, &descriptor, nullptr, nullptr, UsbHighSpeed, 0,
                                       kHubRootPort, 0, 0, hubNode.slot, hubNode.ep0);
    // The count was read from the simulated hub during construction, so 4 shows that requests
    // through endpoint 0 work.
    ASSERT_EQ(hub->GetNoOfPorts(), 4);
  }
  void TearDown() override {
    // The hub holds raw pointers to the interface and endpoint 0, so it is released before the
    // base fixture is torn down.
    hub.reset();
    BenchFixture::TearDown();
  }

  // The slot steps for a device behind the hub (route string = hub port).
  Enumerated EnumerateAt(uint8_t rootPort, uint32_t route, _USB_DEVICE_SPEED speed) {
    tagXHCI_ENUMERATE rec{};
    rec.rootPort = rootPort;
    rec.speed = static_cast<uint8_t>(speed);
    rec.routeString = route;
    // A low-speed or full-speed device behind a high-speed hub is reached through the hub's TT, so
    // the record names the hub's slot and port. For the device on port 3 the route is 3 and ttPort
    // is 3 & 0xF = 3. The hub itself has route 0 and takes no TT fields.
    if (route != 0 && speed != UsbHighSpeed) {
      rec.ttHubSlotId = hubNode.slot;
      rec.ttPort = static_cast<uint8_t>(route & 0xF);
    }
    return AddressDevice(rec, rootPort);
  }

  // Powers and resets a hub port, then enumerates its device behind the hub.
  Enumerated BringUp(uint8_t port, _USB_DEVICE_SPEED speed) {
    // The port must be one of 1 to 4, since the pointer is used without a null check.
    CHubPort* hubPort = hub->GetHubPort(port);
    // Power, reset and enumeration must run in this order. EXPECT is used because the fatal ASSERT
    // macros cannot be used in a function that returns a value.
    EXPECT_EQ(hubPort->PowerON(), 0);
    EXPECT_EQ(hubPort->Reset(false), 0);
    return EnumerateAt(kHubRootPort, port, speed);
  }

  // The device descriptor's idProduct as read through a device's endpoint 0.
  uint16_t ProductId(const Enumerated& device) {
    uint8_t descriptor[18] = {};
    // 0x0100 is descriptor type 1 (device), index 0.
    tagTS_CONTROL_REQUEST request = GetDescriptor(0x0100, descriptor, sizeof descriptor);
    // A failed request gives 0, which no device on the bench has as its product id, so callers can
    // read 0 as "no answer".
    if (iface->DoRequest(request, device.ep0, nullptr, 1000) < 0) return 0;
    // idProduct is little-endian at offsets 10 and 11: bytes 01 00 give 0x0001.
    return static_cast<uint16_t>(descriptor[10] | descriptor[11] << 8);
  }

  // The cast is to a reference, so a bench device that is not a hub model throws std::bad_cast
  // here.
  rigsim::HubModel& Model() { return dynamic_cast<rigsim::HubModel&>(*bench->Device("hub")); }

  // Kept after setup because its slot is needed as the TT hub of slower devices.
  Enumerated hubNode;
  std::unique_ptr<CHubDevice> hub;
};

TEST_F(HubBenchTest, DevicesOnThreePortsAnswerBehindTheHub) {
  // All three devices are up before the first descriptor is read, so the different product ids
  // show that each request reaches its own device.
  const Enumerated lpm = BringUp(1, UsbHighSpeed);
  const Enumerated plain = BringUp(2, UsbHighSpeed);
  const Enumerated slow = BringUp(3, UsbFullSpeed);
  EXPECT_EQ(ProductId(lpm), 0x0001);
  EXPECT_EQ(ProductId(plain), 0x0002);
  EXPECT_EQ(ProductId(slow), 0x0003);

  CHubPort* port1 = hub->GetHubPort(1);
  EXPECT_EQ(port1->GetPortStatusBitState(Sel(portfeature::kConnection)), kBitSet);
  EXPECT_EQ(port1->GetPortStatusBitState(Sel(portfeature::kEnable)), kBitSet);
  EXPECT_EQ(port1->GetPortStatusBitState(Sel(portfeature::kPower)), kBitSet);
  // The reset in BringUp leaves its change bit set; it stays until it is cleared explicitly, as
  // the next steps show.
  EXPECT_EQ(port1->GetPortStatusBitState(Sel(portfeature::kCReset)), kBitSet);
  EXPECT_EQ(port1->ClearPortFeature(Sel(portfeature::kCReset), static_cast<unsigned char>(0)), 0);
  EXPECT_EQ(port1->GetPortStatusBitState(Sel(portfeature::kCReset)), kBitClear);
  EXPECT_EQ(port1->GetDeviceSpeed(), UsbHighSpeed);
  EXPECT_EQ(hub->GetHubPort(3)->GetDeviceSpeed(), UsbFullSpeed);
  EXPECT_EQ(hub->GetHubPort(4)->GetPortStatusBitState(Sel(portfeature::kConnection)), kBitClear)
      << "nothing on port 4";

  // Starting from all ones means that the zeros below must have been written by the call.
  _FW_USB_HUB_STATUS_AND_CHANGE hubStatus{0xFFFF, 0xFFFF};
  EXPECT_GE(hub->GetHubStatus(&hubStatus), 0);
  EXPECT_EQ(hubStatus.wHubStatus, 0);
  EXPECT_EQ(hubStatus.wHubChange, 0);
}

TEST_F(HubBenchTest, ASuspendedPortPassesNothingUntilItResumes) {
  const Enumerated lpm = BringUp(1, UsbHighSpeed);
  CHubPort* port = hub->GetHubPort(1);
  ASSERT_EQ(port->Suspend(), 0);
  EXPECT_EQ(port->GetPortStatusBitState(Sel(portfeature::kSuspend)), kBitSet);
  // ProductId turns the failed transfer into 0. The device keeps its slot and address, so the same
  // endpoint works again after the resume without a new enumeration.
  EXPECT_EQ(ProductId(lpm), 0) << "the request cannot reach a suspended device";
  ASSERT_EQ(port->Resume(), 0);
  EXPECT_EQ(port->GetPortStatusBitState(Sel(portfeature::kSuspend)), kBitClear);
  // The end of the resume is recorded in the suspend change bit, while the suspend bit itself has
  // gone back to clear.
  EXPECT_EQ(port->GetPortStatusBitState(Sel(portfeature::kCSuspend)), kBitSet);
  EXPECT_EQ(ProductId(lpm), 0x0001);
}

TEST_F(HubBenchTest, L1FollowsTheDevicesLpmSupport) {
  BringUp(1, UsbHighSpeed);
  BringUp(2, UsbHighSpeed);
  unsigned char result = 0;
  // Two outcomes are separate here: the return value says whether the hub took the request, and
  // result says how the device answered.
  ASSERT_GE(hub->GetHubPort(1)->L1Suspend(0, 4, 0, &result, 0), 0);
  EXPECT_EQ(result, 1) << "success";
  EXPECT_EQ(hub->GetHubPort(1)->GetPortStatusBitState(Sel(portfeature::kUsb2L1)), kBitSet);
  ASSERT_GE(hub->GetHubPort(1)->L1Resume(0), 0);
  EXPECT_EQ(hub->GetHubPort(1)->GetPortStatusBitState(Sel(portfeature::kUsb2L1)), kBitClear);

  // The request succeeds although the device does not enter L1, so the return value alone is not
  // enough to tell.
  ASSERT_GE(hub->GetHubPort(2)->L1Suspend(0, 4, 0, &result, 0), 0);
  EXPECT_EQ(result, 4) << "a device without LPM lets the token time out";
  EXPECT_EQ(hub->GetHubPort(2)->GetPortStatusBitState(Sel(portfeature::kUsb2L1)), kBitClear);
  EXPECT_LT(hub->GetHubPort(4)->L1Suspend(0, 4, 0, &result, 0), 0) << "a port that is not enabled stalls";
}

TEST_F(HubBenchTest, TheSingleTTTakesItsRequestsOnTTOne) {
  const Enumerated slow = BringUp(3, UsbFullSpeed);
  EXPECT_GE(hub->ClearTT(1, 1, slow.address, TS_USB_ENDPOINT_BULK, 1, nullptr), 0);
  EXPECT_EQ(Model().TTClears(1), 1u);
  EXPECT_GE(hub->StopTT(1, nullptr), 0);
  // Starts at 0 so that the 1 expected after StopTT has to come from the hub.
  tagTS_TT_RETURN_FLAGS state = 0;
  EXPECT_GE(hub->GetTTState(1, &state), 0);
  EXPECT_EQ(state, 1u);
  // The reset sets a stopped TT going again, so this step has to follow StopTT and the state read.
  EXPECT_GE(hub->ResetTT(1, nullptr), 0);
  EXPECT_FALSE(Model().TTStopped(1));
  EXPECT_LT(hub->ResetTT(3, nullptr), 0) << "a single-TT hub has no TT 3";
}

}  // namespace
}  // namespace rstest
