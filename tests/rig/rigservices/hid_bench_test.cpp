// A HID device on the simulated bench, reached through the driver channel
// and driven through CHIDDevice: its HID and report descriptors come from
// the bench file, reports set are read back, idle rates and the protocol
// stick, and requests to another interface or of unknown kinds stall.
#include <rigservices/hid_device.h>

#include <rigsim/hid_model.h>

#include "bench_fixture.h"

#include <memory>
#include <vector>

namespace rstest {
namespace {

using namespace rigservices;

// Sets up one simulated high-speed mouse, brings it to the configured state and talks to it
// through CHIDDevice, so the answers come from the bench's model. The fixture does the reset,
// addressing and configuration before each test; the tests then use only the hid object. The
// configuration's total length 0x22 is 34 bytes: 9 configuration, 9 interface, 9 HID and 7
// endpoint. The HID descriptor's 0C must agree with the 12 bytes of the "report" entry.
constexpr const char* kHidBench = R"({
  "devices": {
    "mouse": { "speed": "HS", "model": "hid",
               "hid": { "interface": 0, "report": "05 01 09 02 A1 01 09 01 A1 00 C0 C0" },
               "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 20 00 00 01 00 00 00 01",
                                "configurations": ["09 02 22 00 01 01 00 A0 32 09 04 00 00 01 03 01 02 00 09 21 11 01 00 01 22 0C 00 07 05 81 03 04 00 0A"] } } },
  "controllers": [ { "ports": [ { "protocol": "usb2", "device": "mouse" } ] } ] })";

class HidBenchTest : public BenchFixture {
 protected:
  void SetUp() override {
    StartBench(kHidBench);
    ASSERT_EQ(iface->ResetRootHubPort(1), 0);
    // The reset call can return before the device has reached the Default state, and addressing it
    // must wait for that.
    ASSERT_TRUE(AwaitCondition([&] { return bench->Device("mouse")->State() == rigsim::DeviceState::Default; }));
    const Enumerated node = Enumerate(1, UsbHighSpeed);
    ASSERT_NE(node.ep0, nullptr);
    // SET_CONFIGURATION (9) with value 1, the bConfigurationValue in the bench's configuration
    // descriptor.
    tagTS_CONTROL_REQUEST setConfiguration{};
    setConfiguration.bRequest = 9;
    setConfiguration.wValue = 1;
    ASSERT_EQ(iface->DoRequest(setConfiguration, node.ep0, nullptr, 1000), 0);
    // This descriptor is filled in by hand, not read from the device; its two values match the
    // bench text (00 02 and 40).
    _USB_DEVICE_DESCRIPTOR descriptor{};
    descriptor.bcdUSB = 0x0200;
    descriptor.bMaxPacketSize0 = 64;
    hid = std::make_unique<CHIDDevice>(iface.get(), node.address, &descriptor, UsbHighSpeed, 0, 1, 0, 0, node.slot,
                                       node.ep0);
  }
  void TearDown() override {
    // The object was given raw pointers to the interface and endpoint 0, so it goes before the
    // base fixture is torn down.
    hid.reset();
    BenchFixture::TearDown();
  }

  std::unique_ptr<CHIDDevice> hid;
};

TEST_F(HidBenchTest, DescriptorsComeFromTheBenchThroughTheInterface) {
  // The buffer is larger than the descriptor, so the 12 returned is the length the device sent,
  // not the length asked for.
  std::vector<uint8_t> report(64, 0xEE);
  ASSERT_EQ(hid->GetReportDescriptor(0, report.data(), static_cast<uint32_t>(report.size())), 12);
  EXPECT_EQ(std::vector<uint8_t>(report.begin(), report.begin() + 12),
            (std::vector<uint8_t>{0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0xC0, 0xC0}));
  std::vector<uint8_t> hidDescriptor(9, 0);
  ASSERT_EQ(hid->GetHIDDescriptor(0, hidDescriptor.data(), 9), 9);
  EXPECT_EQ(hidDescriptor[1], 0x21);
  EXPECT_EQ(hidDescriptor[7], 12) << "wDescriptorLength of the report descriptor";
  EXPECT_LT(hid->GetReportDescriptor(1, report.data(), 64), 0) << "no HID interface 1";
  EXPECT_LT(hid->GetPhysicalDescriptor(0, 0, report.data(), 64), 0);
}

TEST_F(HidBenchTest, ClassRequestsKeepWhatTheHostSet) {
  uint8_t protocol = 0xFF;
  ASSERT_GE(hid->GetProtocol(0, &protocol), 0);
  EXPECT_EQ(protocol, 1) << "report protocol after reset";
  ASSERT_GE(hid->SetBootProtocol(0), 0);
  ASSERT_GE(hid->GetProtocol(0, &protocol), 0);
  EXPECT_EQ(protocol, 0);

  // SetIdle takes the rate before the report ID, while GetIdle takes the report ID second: rate 25
  // is set for ID 0 and read for ID 3.
  ASSERT_GE(hid->SetIdle(0, 25, 0), 0);
  uint8_t idle = 0;
  ASSERT_GE(hid->GetIdle(0, 3, &idle), 0);
  EXPECT_EQ(idle, 25) << "report ID 0 sets every report's rate";

  // The first byte repeats the report ID 2 passed in the call; the two bytes after it are the ones
  // compared on the way back.
  uint8_t output[3] = {0x02, 0x5A, 0xA5};
  ASSERT_GE(hid->SetReport(0, 2, 2, output, 3), 0);
  uint8_t back[3] = {};
  ASSERT_EQ(hid->GetReport(0, 2, 2, back, 3), 3);
  EXPECT_EQ(back[1], 0x5A);
  EXPECT_EQ(back[2], 0xA5);
  EXPECT_LT(hid->GetReport(0, 4, 0, back, 3), 0) << "report type 4 does not exist";
}

}  // namespace
}  // namespace rstest
