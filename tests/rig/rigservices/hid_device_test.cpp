// CHIDDevice: the HID class requests and class descriptors, as sent.
#include <rigservices/hid_device.h>

#include "recording_interface.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Makes one CHIDDevice call per table row against an interface that records requests, then
// compares the recorded setup fields with the row. The buffer is shared by the rows as a place to
// point at; its contents are not compared. No device answers here, so these tests cover the form
// of the requests and not their effect.
uint8_t g_report[64];

// One row: the call to make and the request it must produce. The length is that of the data stage,
// in whichever direction it runs.
struct HidCase {
  const char* name;
  std::function<void(CHIDDevice&)> call;
  uint8_t type, direction, bRequest;
  uint16_t wValue, wIndex, length;
};

class HidRequests : public ::testing::TestWithParam<HidCase> {};

TEST_P(HidRequests, GoToTheInterface) {
  RecordingInterface iface;
  iface.checkLock = false;
  _USB_DEVICE_DESCRIPTOR d{};
  CHIDDevice device(&iface, 4, &d, UsbFullSpeed, 0x1, 1, 0, 0, 0, nullptr);
  EXPECT_TRUE(device.IsHIDDevice());
  GetParam().call(device);
  // Exactly one request also shows that constructing the device sends nothing.
  ASSERT_EQ(iface.requests.size(), 1u);
  const auto& r = iface.requests[0];
  EXPECT_EQ(r.recipient, TS_RECIPIENT_INTERFACE);
  EXPECT_EQ(r.requestType, GetParam().type);
  EXPECT_EQ(r.direction, GetParam().direction);
  EXPECT_EQ(r.bRequest, GetParam().bRequest);
  EXPECT_EQ(r.wValue, GetParam().wValue);
  EXPECT_EQ(r.wIndex, GetParam().wIndex);
  // Direction 1 is device to host, so the length is looked up in the in or the out field
  // accordingly.
  EXPECT_EQ(r.direction ? r.inLength : r.outLength, GetParam().length);
  EXPECT_EQ(iface.timeouts[0], 5000u);
}

// Type 0x20 marks the class requests and 0 the standard ones. wValue packs two arguments:
// GetReport with type 1 and ID 2 gives 0x0102, SetIdle with rate 0x7D and ID 0 gives 0x7D00, and
// the physical descriptor (0x23) of index 2 gives 0x2302. wIndex is the interface number.
INSTANTIATE_TEST_SUITE_P(
    Table, HidRequests,
    ::testing::Values(
        HidCase{"GetReport", [](CHIDDevice& d) { d.GetReport(1, 1, 2, g_report, 8); }, 0x20, 1, 0x01, 0x0102, 1, 8},
        HidCase{"GetIdle", [](CHIDDevice& d) { d.GetIdle(0, 3, g_report); }, 0x20, 1, 0x02, 3, 0, 1},
        HidCase{"GetProtocol", [](CHIDDevice& d) { d.GetProtocol(2, g_report); }, 0x20, 1, 0x03, 0, 2, 1},
        HidCase{"SetReport", [](CHIDDevice& d) { d.SetReport(0, 2, 5, g_report, 4); }, 0x20, 0, 0x09, 0x0205, 0, 4},
        HidCase{"SetIdle", [](CHIDDevice& d) { d.SetIdle(1, 0x7D, 0); }, 0x20, 0, 0x0A, 0x7D00, 1, 0},
        HidCase{"SetBootProtocol", [](CHIDDevice& d) { d.SetBootProtocol(0); }, 0x20, 0, 0x0B, 0, 0, 0},
        HidCase{"SetReportProtocol", [](CHIDDevice& d) { d.SetReportProtocol(0); }, 0x20, 0, 0x0B, 1, 0, 0},
        HidCase{"HidDescriptor", [](CHIDDevice& d) { d.GetHIDDescriptor(1, g_report, 9); }, 0, 1, 0x06, 0x2100, 1, 9},
        HidCase{"ReportDescriptor", [](CHIDDevice& d) { d.GetReportDescriptor(2, g_report, 63); }, 0, 1, 0x06,
                0x2200, 2, 63},
        HidCase{"PhysicalDescriptor", [](CHIDDevice& d) { d.GetPhysicalDescriptor(1, 2, g_report, 16); }, 0, 1, 0x06,
                0x2302, 1, 16}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
