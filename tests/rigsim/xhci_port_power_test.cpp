// Root port writes of the simulated xHCI controller in primitive mode,
// through the driver channel: from a port state (protocol, power, device,
// enabled, change bits) one PORTSC write, then what PORTSC reads back, how
// many Port Status Change Events the controller posts and whether USBSTS.PCD
// is set. The power-off and power-on rows: a change while the port has no
// power is reported by nothing, and powering on reports only a change bit
// that goes to 1 then.
#include <gtest/gtest.h>
#include <rigsim/root_port.h>

#include <string>

#include "xhci_driver.h"

namespace rigsim::testing {
namespace {

constexpr uint32_t kPortStatusChange = 34;
constexpr uint32_t kPcd = 1u << 4;
constexpr uint8_t kUsb2Port = 1;  // ports 1-4 of the controller are USB 2, 5-8 USB 3
constexpr uint8_t kUsb3Port = 5;
constexpr uint32_t kQuietMs = 50;
// The fields the rows judge: CCS, PED, PR, PLS, PP, Port Speed, PIC, CSC, PEC,
// PRC, PLC.
constexpr uint32_t kJudged = portsc::kCcs | portsc::kPed | portsc::kPr | portsc::kPlsMask | portsc::kPp |
                             portsc::kSpeedMask | portsc::kPicMask | portsc::kCsc | portsc::kPec | portsc::kPrc |
                             portsc::kPlc;

uint32_t PortscAt(uint8_t port) { return 0x400 + 16u * (port - 1); }
constexpr uint32_t Pls(uint32_t state) { return state << portsc::kPlsShift; }
constexpr uint32_t Speed(uint32_t id) { return id << portsc::kSpeedShift; }

// How the port stands before the write.
enum class Before {
  Empty,             // powered, nothing plugged in
  Plugged,           // powered, a device just plugged in (CSC 1)
  PluggedCleared,    // ... its CSC cleared
  Reset,             // USB 2: reset after the plug (PED 1, PRC 1), CSC cleared
  Enabled,           // enabled with every change bit cleared
  UnpoweredEmpty,    // switched off, nothing plugged in
  UnpoweredPlugged,  // switched off, then a device plugged in
  CycledOff,         // enabled device, switched off (CSC 1), then pulled
};

struct PortWriteCase {
  const char* name;
  bool usb3;
  Before before;
  uint32_t written;
  uint32_t portsc;  // the judged fields read back
  size_t events;
  bool pcd;
};

class XhciPortWrites : public ::testing::TestWithParam<PortWriteCase> {
 protected:
  void SetUp() override {
    kx::platform::SetVirtualTimeForTesting(true);
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("xhci port writes test");
  }
  void TearDown() override {
    self_ = {};
    kx::platform::SetVirtualTimeForTesting(false);
  }

 private:
  kx::platform::ThreadRegistration self_;
};

BenchSpec PortPowerBench() {
  XhciProfile profile;
  profile.ppc = true;
  BenchSpec spec = XhciDriver::Spec(profile, 1);
  DeviceSpec hs;
  hs.name = "hs";
  hs.speed = UsbSpeed::High;
  hs.descriptors.device = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x5C,
                           0x7A, 0x31, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
  hs.descriptors.configurations = {{0x09, 0x02, 0x09, 0x00, 0x00, 0x01, 0x00, 0x80, 0x32}};
  DeviceSpec ss = hs;
  ss.name = "ss";
  ss.speed = UsbSpeed::Super;
  ss.descriptors.device[2] = 0x00;
  ss.descriptors.device[3] = 0x03;  // bcdUSB 3.00
  ss.descriptors.device[7] = 0x09;  // 512-byte packets
  spec.devices = {hs, ss};
  return spec;
}

TEST_P(XhciPortWrites, ReadBackEventsAndPcd) {
  const PortWriteCase& c = GetParam();
  XhciDriver d(PortPowerBench());
  ASSERT_TRUE(d.Reset());
  XhciDriver::EventRing events = d.SetUpEventRing(0, {64});
  d.SetRt(Imod(0), 0);
  d.SetRt(Iman(0), 2);
  ASSERT_TRUE(d.Start());
  const uint8_t port = c.usb3 ? kUsb3Port : kUsb2Port;
  const uint32_t at = PortscAt(port);
  SimController& controller = d.Controller();
  const auto plug = [&] { ASSERT_FALSE(controller.Attach(port, d.Sim().Device(c.usb3 ? "ss" : "hs"))); };
  const auto clearChanges = [&] { d.Write(kOp, at, (d.Op(at) & portsc::kPp) | portsc::kChangeMask); };

  switch (c.before) {
    case Before::Empty:
      break;
    case Before::Plugged:
    case Before::PluggedCleared:
      plug();
      if (c.before == Before::PluggedCleared) clearChanges();
      break;
    case Before::Reset:
      plug();
      clearChanges();
      d.Write(kOp, at, portsc::kPp | portsc::kPr);
      ASSERT_TRUE(d.Within(kPatience, [&] { return (d.Op(at) & portsc::kPrc) != 0; }));
      break;
    case Before::Enabled:
      plug();
      if (!c.usb3) {
        d.Write(kOp, at, portsc::kPp | portsc::kPr);
        ASSERT_TRUE(d.Within(kPatience, [&] { return (d.Op(at) & portsc::kPrc) != 0; }));
      }
      clearChanges();
      break;
    case Before::UnpoweredEmpty:
      d.Write(kOp, at, 0);
      break;
    case Before::UnpoweredPlugged:
      d.Write(kOp, at, 0);
      plug();
      break;
    case Before::CycledOff:
      plug();
      clearChanges();
      d.Write(kOp, at, 0);
      ASSERT_TRUE(controller.Detach(port));
      break;
  }
  while (d.NextEventOf(events, kPortStatusChange, kQuietMs)) {
  }
  d.Write(kOp, kUsbSts, kPcd);
  ASSERT_EQ(d.Op(kUsbSts) & kPcd, 0u);

  d.Write(kOp, at, c.written);
  size_t posted = 0;
  while (const auto event = d.NextEventOf(events, kPortStatusChange, kQuietMs)) {
    EXPECT_EQ(event->at(0) >> 24, port) << "Port ID";
    ++posted;
  }
  EXPECT_EQ(d.Op(at) & kJudged, c.portsc) << std::hex << d.Op(at);
  EXPECT_EQ(posted, c.events);
  EXPECT_EQ((d.Op(kUsbSts) & kPcd) != 0, c.pcd);
}

using B = Before;
constexpr uint32_t kPp = portsc::kPp, kCcs = portsc::kCcs, kPed = portsc::kPed, kCsc = portsc::kCsc,
                   kPrc = portsc::kPrc;
constexpr uint32_t kHs = Speed(3), kSs = Speed(4);

INSTANTIATE_TEST_SUITE_P(
    Table, XhciPortWrites,
    ::testing::Values(
        // USB 2: a plugged device waits in Polling for its reset.
        PortWriteCase{"Usb2PluggedPowerWrite", false, B::Plugged, 0x200, kPp | kCcs | Pls(7) | kHs | kCsc, 0, false},
        PortWriteCase{"Usb2PluggedCscCleared", false, B::Plugged, 0x20200, kPp | kCcs | Pls(7) | kHs, 0, false},
        PortWriteCase{"Usb2Reset", false, B::PluggedCleared, 0x210, kPp | kCcs | kPed | Pls(0) | kHs | kPrc, 1, true},
        PortWriteCase{"Usb2PrcCleared", false, B::Reset, 0x200200, kPp | kCcs | kPed | Pls(0) | kHs, 0, false},
        PortWriteCase{"Usb2EnabledPoweredOff", false, B::Enabled, 0, Pls(4) | kCsc, 0, false},
        PortWriteCase{"Usb2PoweredOnWithDevice", false, B::UnpoweredPlugged, 0x200, kPp | kCcs | Pls(7) | kHs | kCsc, 1,
                      true},
        PortWriteCase{"Usb2PoweredOnEmpty", false, B::UnpoweredEmpty, 0x200, kPp | Pls(5), 0, false},
        PortWriteCase{"Usb2PoweredOnAfterCycle", false, B::CycledOff, 0x200, kPp | Pls(5) | kCsc, 0, false},
        // Without port indicators (HCCPARAMS1.PIND 0, the default) PIC is not software's.
        PortWriteCase{"Usb2EmptyIndicator", false, B::Empty, 0x4200, kPp | Pls(5), 0, false},
        PortWriteCase{"Usb2UnpoweredIndicator", false, B::UnpoweredEmpty, 0x4000, Pls(4), 0, false},
        // USB 3: the link trains on its own to U0.
        PortWriteCase{"Usb3PluggedPowerWrite", true, B::Plugged, 0x200, kPp | kCcs | kPed | Pls(0) | kSs | kCsc, 0,
                      false},
        PortWriteCase{"Usb3PluggedCscCleared", true, B::Plugged, 0x20200, kPp | kCcs | kPed | Pls(0) | kSs, 0, false},
        PortWriteCase{"Usb3EnabledPoweredOff", true, B::Enabled, 0, Pls(4) | kCsc, 0, false},
        PortWriteCase{"Usb3PoweredOnWithDevice", true, B::UnpoweredPlugged, 0x200,
                      kPp | kCcs | kPed | Pls(0) | kSs | kCsc, 1, true},
        PortWriteCase{"Usb3PoweredOnEmpty", true, B::UnpoweredEmpty, 0x200, kPp | Pls(5), 0, false},
        PortWriteCase{"Usb3PoweredOnAfterCycle", true, B::CycledOff, 0x200, kPp | Pls(5) | kCsc, 0, false},
        PortWriteCase{"Usb3UnpoweredWriteOfZero", true, B::UnpoweredPlugged, 0, Pls(4), 0, false}),
    [](const ::testing::TestParamInfo<PortWriteCase>& info) { return std::string(info.param.name); });

// A device plugged into or pulled from an unpowered port changes nothing
// that software sees: no connection, no change bit, no event, no PCD.
TEST_F(XhciPortWrites, PlugAndUnplugWhileUnpoweredAreSilent) {
  XhciDriver d(PortPowerBench());
  ASSERT_TRUE(d.Reset());
  XhciDriver::EventRing events = d.SetUpEventRing(0, {64});
  d.SetRt(Iman(0), 2);
  ASSERT_TRUE(d.Start());
  const uint32_t at = PortscAt(kUsb3Port);
  d.Write(kOp, at, 0);
  while (d.NextEventOf(events, kPortStatusChange, kQuietMs)) {
  }
  d.Write(kOp, kUsbSts, kPcd);
  ASSERT_FALSE(d.Controller().Attach(kUsb3Port, d.Sim().Device("ss")));
  EXPECT_EQ(d.Op(at) & kJudged, Pls(4));
  ASSERT_TRUE(d.Controller().Detach(kUsb3Port));
  EXPECT_EQ(d.Op(at) & kJudged, Pls(4));
  EXPECT_FALSE(d.NextEventOf(events, kPortStatusChange, kQuietMs));
  EXPECT_EQ(d.Op(kUsbSts) & kPcd, 0u);
}

}  // namespace
}  // namespace rigsim::testing
