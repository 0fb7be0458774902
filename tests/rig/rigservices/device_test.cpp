// CDevice: the request funnel, the encoding of every standard and class
// request, kinds, the display text and the depth of a route string.
#include <rigservices/device.h>
#include <rigservices/device_node.h>
#include <rigservices/port.h>
#include <rigservices/ts_event.h>

#include "recording_interface.h"

#include <benchcore/AppState.h>
#include <benchcore/IniArgs.h>
#include <desckit/debug_caps.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace rigservices;

// A made-up handle that the tests only compare, to see which endpoint a call was given.
void* const kEp0 = reinterpret_cast<void*>(uintptr_t{0xE0});

_USB_DEVICE_DESCRIPTOR MakeDescriptor() {
  _USB_DEVICE_DESCRIPTOR d{};
  d.bLength = 18;
  d.bDescriptorType = 1;
  d.bcdUSB = 0x0320;
  d.bDeviceProtocol = 3;
  // At SuperSpeed this is an exponent, 2^9 = 512 bytes. The device is expected to hand on the raw
  // 9, not the size.
  d.bMaxPacketSize0 = 9;
  d.idVendor = 0x1234;
  d.idProduct = 0xABCD;
  d.iSerialNumber = 3;
  return d;
}

class DeviceTest : public ::testing::Test {
 protected:
  // The fixed arguments are address 5, root hub port 2, parent hub address 4 and parent hub port
  // 3. The descriptor is a local that is gone when this returns, so the constructor has to take
  // over the values it needs instead of keeping the pointer.
  std::unique_ptr<CDevice> Make(_USB_DEVICE_SPEED speed, uint32_t route = 0x21, uint8_t slot = 7) {
    const auto descriptor = MakeDescriptor();
    return std::make_unique<CDevice>(&iface, 5, &descriptor, speed, route, 2, 4, 3, slot, kEp0);
  }
  // Needs at least one recorded request; back() on an empty list is undefined.
  const tagTS_CONTROL_REQUEST& Last() const { return iface.requests.back(); }

  RecordingInterface iface;
};

TEST_F(DeviceTest, ConstructionTakesTheDescriptorAndAddressingData) {
  auto device = Make(UsbSuperSpeed, 0x321);
  unsigned short vid = 0, pid = 0, serial = 0, mps = 0;
  device->GetVidPidSerialNumber(&vid, &pid, &serial);
  device->GetMaxPacketSize0(&mps);
  EXPECT_EQ(vid, 0x1234);
  EXPECT_EQ(pid, 0xABCD);
  EXPECT_EQ(serial, 3);
  EXPECT_EQ(mps, 9);
  EXPECT_EQ(device->GetUSBProtocol(), 0x0320u);
  // Route 0x321 has three non-zero digits, one for each hub tier.
  EXPECT_EQ(device->GetHubDepth(), 3);
  EXPECT_EQ(device->GetDeviceState(), 2);
  EXPECT_EQ(device->GetSlotID(), 7);
  EXPECT_EQ(device->GetRhubPortNumber(), 2);
  unsigned char port = 0;
  EXPECT_EQ(device->GetPhysicalParentHubPort(&port), kGeneralFailure);  // no node yet
  EXPECT_EQ(device->GetEndPoint(1), nullptr);
  // This and SetAddress answer with a failure and send nothing, as the empty request list at the
  // end confirms. The address is changed through SetAddressRaw instead.
  EXPECT_EQ(device->ControlVendorReadWrite(0, nullptr, 0, 0), kGeneralFailure);
  EXPECT_EQ(device->SetAddress(9), kGeneralFailure);
  EXPECT_TRUE(iface.requests.empty());
}

TEST_F(DeviceTest, DestructionClosesEndpointZeroThenDeletesTheSlotAndDetachesFromTheNode) {
  CDeviceNode node;
  auto device = Make(UsbHighSpeed);
  device->SetDeviceNode(&node);
  node.SetDevice(device.get());
  device.reset();
  ASSERT_EQ(iface.closed.size(), 1u);
  EXPECT_EQ(iface.closed[0], kEp0);
  ASSERT_EQ(iface.deletedSlots.size(), 1u);
  EXPECT_EQ(iface.deletedSlots[0], 7);
  // A node deletes the device it holds, so without this detachment the node's own destructor would
  // delete the device a second time at the end of the test.
  EXPECT_EQ(node.GetDevice(), nullptr);
}

TEST_F(DeviceTest, SlotZeroIsNeverDeleted) {
  auto device = Make(UsbHighSpeed, 0, 0);
  // Having no slot to delete counts as success, and neither this call nor the destructor may reach
  // the interface.
  EXPECT_TRUE(device->DeleteSlot());
  device.reset();
  EXPECT_TRUE(iface.deletedSlots.empty());
}

TEST_F(DeviceTest, TheFunnelFillsTheAddressingDataAndHoldsTheLockOnlyDuringTheCall) {
  auto device = Make(UsbFullSpeed);
  tagTS_CONTROL_REQUEST request{};
  request.bRequest = 0x42;
  request.deviceAddress = 99;  // overwritten by the device's own
  // Stands for a byte count; the funnel must pass the interface's result back unchanged.
  iface.requestResult = 18;
  EXPECT_EQ(device->DoDeviceRequest(request, nullptr, nullptr, 1234), 18);
  EXPECT_TRUE(iface.lockHeldDuringRequest);
  // A lock left held here would block the next request made from elsewhere.
  EXPECT_TRUE(RecordingInterface::CDeviceLockIsFree());
  EXPECT_EQ(Last().deviceAddress, 5);
  EXPECT_EQ(Last().parentHubAddress, 4);
  EXPECT_EQ(Last().parentHubPort, 3);
  EXPECT_EQ(Last().speed, UsbFullSpeed);
  EXPECT_EQ(Last().maxPacketSize0, 9);
  EXPECT_EQ(Last().slotId, 7);
  EXPECT_EQ(iface.handles.back(), kEp0);
  EXPECT_EQ(iface.timeouts.back(), 1234u);
  // A null handle stands for the device's own endpoint 0, as in the call before; a handle given by
  // the caller replaces it.
  void* other = reinterpret_cast<void*>(uintptr_t{0xF0});
  device->DoDeviceRequest(request, other, nullptr, 1);
  EXPECT_EQ(iface.handles.back(), other);
}

TEST_F(DeviceTest, SendControlRequestSplitsTheSetupPacket) {
  auto device = Make(UsbHighSpeed);
  uint8_t buffer[4];
  // 0xA1 is split into direction 1 (bit 7), type 0x20 (bits 5 and 6, left in place and not shifted
  // down to 1) and recipient 1 (the low bits).
  const _USB_DEFAULT_PIPE_SETUP_PACKET in{0xA1, 0x01, 0x0100, 0x0002, 0x0040};
  device->SendControlRequest(in, buffer, 4, nullptr);
  EXPECT_EQ(Last().recipient, 1);
  EXPECT_EQ(Last().requestType, 0x20);
  EXPECT_EQ(Last().direction, 1);
  EXPECT_EQ(Last().inLength, 4);  // the caller's length, not the packet's wLength
  EXPECT_EQ(Last().pInBuffer, buffer);
  EXPECT_EQ(Last().outLength, 0);
  EXPECT_EQ(iface.timeouts.back(), 5000u);
  // 0x42 gives direction 0, type 0x40 and recipient 2. The length must now appear as outLength,
  // and the in buffer must stay null although a buffer was passed.
  const _USB_DEFAULT_PIPE_SETUP_PACKET out{0x42, 0x09, 0, 0, 0};
  device->SendControlRequest(out, buffer, 2, nullptr);
  EXPECT_EQ(Last().recipient, 2);
  EXPECT_EQ(Last().requestType, 0x40);
  EXPECT_EQ(Last().direction, 0);
  EXPECT_EQ(Last().outLength, 2);
  EXPECT_EQ(Last().pInBuffer, nullptr);
}

// One row per request: what the call sends on the bus.
struct RequestCase {
  const char* name;
  // Run against a fresh device in each test, so no row depends on another.
  std::function<void(CDevice&)> call;
  uint8_t recipient, type, direction, bRequest;
  // length is compared with inLength or outLength, as direction says; the other one must be 0.
  uint16_t wValue, wIndex, length;
};

class RequestEncoding : public DeviceTest, public ::testing::WithParamInterface<RequestCase> {};

// Global so that the lambdas of the table need no captures. Its 64 bytes cover the longest read in
// the table, the string descriptor, and its contents are not checked.
uint8_t g_buffer[64];

// Several rows pin how arguments are packed. GetDescriptor puts type and index into wValue, so (3,
// 2) is 0x0302; types 0x29 and 0x2A go out as class requests, and 0x22 goes to the interface. The
// function suspend calls put the interface in the low byte of wIndex and the options in the high
// byte, bit 0 for suspend and bit 1 for remote wake: interface 2 gives 0x0102 for suspend, 0x0302
// with wake added, and 0x0102 again once wake is disabled. The test mode 4 also sits in the high
// byte, as 0x0400.
const RequestCase kRequests[] = {
    {"GetStatusPtm", [](CDevice& d) { d.GetStatus(TS_RECIPIENT_DEVICE, TS_REQUEST_STANDARD, TS_STATUS_PTM, 0, 4, g_buffer); },
     0, 0x00, 1, 0x00, 1, 0, 4},
    {"GetStatusHubPort", [](CDevice& d) { d.GetStatus(TS_RECIPIENT_OTHER, TS_REQUEST_CLASS, 3, 4, g_buffer); },
     3, 0x20, 1, 0x00, 0, 3, 4},
    {"GetStatusShort", [](CDevice& d) { d.GetStatus(TS_RECIPIENT_ENDPOINT, 0x81, 2, g_buffer); }, 2, 0, 1, 0, 0,
     0x81, 2},
    {"ClearDeviceClassFeature", [](CDevice& d) { d.ClearDeviceClassFeature(1); }, 0, 0x20, 0, 0x01, 1, 0, 0},
    {"DisableRemoteWakeup", [](CDevice& d) { d.DisableRemoteWakeup(); }, 0, 0, 0, 0x01, 1, 0, 0},
    {"EnableRemoteWakeup", [](CDevice& d) { d.EnableRemoteWakeup(); }, 0, 0, 0, 0x03, 1, 0, 0},
    {"SetDeviceFeatureU1", [](CDevice& d) { d.SetDeviceFeature(TS_FEATURE_U1_ENABLE); }, 0, 0, 0, 0x03, 48, 0, 0},
    {"SetDeviceFeatureWord",
     [](CDevice& d) { d.SetDeviceFeature(TS_FEATURE_U2_ENABLE, _WSTRUCT{0x34, 0x12}); }, 0, 0, 0, 0x03, 49, 0x1234,
     0},
    {"SetTestMode4", [](CDevice& d) { d.SetTestMode(static_cast<tagTS_TEST_MODE_SELECTOR>(4)); }, 0, 0, 0, 0x03, 2,
     0x0400, 0},
    {"HaltEndPoint", [](CDevice& d) { d.HaltEndPoint(0x82); }, 2, 0, 0, 0x03, 0, 0x82, 0},
    {"EnableFunctionSuspend", [](CDevice& d) { d.EnableFunctionSuspend(2); }, 1, 0, 0, 0x03, 0, 0x0102, 0},
    {"DisableFunctionSuspend", [](CDevice& d) { d.DisableFunctionSuspend(2); }, 1, 0, 0, 0x03, 0, 0x0002, 0},
    {"EnableFunctionRemoteWakeup", [](CDevice& d) { d.EnableFunctionRemoteWakeup(2, 1); }, 1, 0, 0, 0x03, 0,
     0x0302, 0},
    {"DisableFunctionRemoteWakeup", [](CDevice& d) { d.DisableFunctionRemoteWakeup(2, 1); }, 1, 0, 0, 0x03, 0,
     0x0102, 0},
    {"ChargingPolicy", [](CDevice& d) { d.SetPDFeatureChargingPolicy(3); }, 0, 0, 0, 0x03, 54, 3, 0},
    {"PDWakeMask", [](CDevice& d) { d.SetPDFeaturePDWakeMask(0x0F); }, 0, 0, 0, 0x03, 40, 0x0F, 0},
    {"GetDeviceDescriptor", [](CDevice& d) { d.GetDescriptor(1, 0, 0, g_buffer, 18); }, 0, 0, 1, 0x06, 0x0100, 0,
     18},
    {"GetStringDescriptor", [](CDevice& d) { d.GetDescriptor(3, 2, 0x0409, g_buffer, 64); }, 0, 0, 1, 0x06, 0x0302,
     0x0409, 64},
    {"GetHubDescriptor", [](CDevice& d) { d.GetDescriptor(0x29, 0, 0, g_buffer, 9); }, 0, 0x20, 1, 0x06, 0x2900, 0,
     9},
    {"GetSsHubDescriptor", [](CDevice& d) { d.GetDescriptor(0x2A, 0, 0, g_buffer, 12); }, 0, 0x20, 1, 0x06, 0x2A00,
     0, 12},
    {"GetReportDescriptor", [](CDevice& d) { d.GetDescriptor(0x22, 0, 1, g_buffer, 50); }, 1, 0, 1, 0x06, 0x2200, 1,
     50},
    {"GetConfiguration", [](CDevice& d) { d.GetConfiguration(g_buffer); }, 0, 0, 1, 0x08, 0, 0, 1},
    {"SetConfiguration", [](CDevice& d) { d.SetConfiguration(1); }, 0, 0, 0, 0x09, 1, 0, 0},
    {"GetInterface", [](CDevice& d) { d.GetInterface(g_buffer, 3); }, 1, 0, 1, 0x0A, 0, 3, 1},
    {"SetInterface", [](CDevice& d) { d.SetInterface(3, 1); }, 1, 0, 0, 0x0B, 1, 3, 0},
    {"SetSEL",
     [](CDevice& d) {
       // Zeroed, as the row checks only that the 6 bytes of the structure are sent, not their
       // values.
       tagSET_SEL_INPUT_BUFFER sel{};
       d.SetSEL(sel);
     },
     0, 0, 0, 0x30, 0, 0, 6},
    {"SetIsochDelay", [](CDevice& d) { d.SetIsochDelay(40); }, 0, 0, 0, 0x31, 40, 0, 0},
    {"SetHubDepth", [](CDevice& d) { d.SetHubDepth(2); }, 0, 0x20, 0, 0x0C, 2, 0, 0},
    {"GetBatteryStatus",
     [](CDevice& d) {
       // The 8 bytes are read into this local, which only has to live as long as the call. The
       // battery number 1 travels in wIndex.
       _FW_USB_PD_BATTERY_STATUS_STRUCTURE status{};
       d.GetBatteryStatus(status, 1);
     },
     0, 0x20, 1, 0x15, 0, 1, 8},
};

TEST_P(RequestEncoding, SendsTheRequestOfTheTable) {
  const RequestCase& c = GetParam();
  auto device = Make(UsbSuperSpeed);
  c.call(*device);
  // Exactly one request: a helper that sent another one before or after its own would fail here,
  // even with the last one right.
  ASSERT_EQ(iface.requests.size(), 1u);
  EXPECT_EQ(Last().recipient, c.recipient);
  EXPECT_EQ(Last().requestType, c.type);
  EXPECT_EQ(Last().direction, c.direction);
  EXPECT_EQ(Last().bRequest, c.bRequest);
  EXPECT_EQ(Last().wValue, c.wValue);
  EXPECT_EQ(Last().wIndex, c.wIndex);
  EXPECT_EQ(c.direction != 0 ? Last().inLength : Last().outLength, c.length);
  // The unused direction must carry no length, so a row also fails if its data goes the wrong way.
  EXPECT_EQ(c.direction != 0 ? Last().outLength : Last().inLength, 0);
  // None of the calls passes a timeout, so this is the default they share.
  EXPECT_EQ(iface.timeouts.back(), 5000u);
  EXPECT_EQ(iface.handles.back(), kEp0);
}

INSTANTIATE_TEST_SUITE_P(Table, RequestEncoding, ::testing::ValuesIn(kRequests),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceTest, AReadOfNoDeviceOrIntoNoBufferIsANullPointerNeverACrash) {
  uint8_t buffer[18] = {};
  // The static form exists for callers whose device pointer may be null, so it has to test the
  // pointer before using the device. A null buffer gets the same answer, and in neither case is a
  // request sent.
  EXPECT_EQ(CDevice::GetDescriptor(nullptr, 1, 0, 0, buffer, sizeof buffer), kNullPointer);
  auto device = Make(UsbHighSpeed);
  EXPECT_EQ(CDevice::GetDescriptor(device.get(), 1, 0, 0, nullptr, 18), kNullPointer);
  EXPECT_TRUE(iface.requests.empty());
}

TEST_F(DeviceTest, ClearEndPointHaltReturnsTheHostSideResetsResult) {
  auto device = Make(UsbHighSpeed);
  iface.requestResult = kStallError;  // the CLEAR_FEATURE's result is not reported
  // An arbitrary value unlike the stall above, so the result shows which of the two calls it came
  // from.
  iface.resetResult = 0x11;
  EXPECT_EQ(device->ClearEndPointHalt(0x83, true), 0x11);
  EXPECT_EQ(Last().bRequest, 0x01);
  EXPECT_EQ(Last().wIndex, 0x83);
  ASSERT_EQ(iface.resets.size(), 1u);
  // The reset is recorded for slot 7, with endpoint address 0x83 reduced to the number 3 instead
  // of being passed whole.
  EXPECT_EQ(iface.resets[0], (std::vector<uint8_t>{7, 3, 1, 1}));
}

struct KindCase {
  _USB_DEVICE_SPEED speed;
  tagTS_DEVICE_TYPE kind;
  const char* text;
};

// Each row is checked twice, as the kind returned and as the start of the display text, since both
// are derived from the speed.
class DeviceKind : public DeviceTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(DeviceKind, FollowsTheSpeedAndShowsInTheText) {
  auto device = Make(GetParam().speed, 0x00021);
  tagTS_DEVICE_TYPE kind{};
  device->GetDeviceType(kind);
  EXPECT_EQ(kind, GetParam().kind);
  EXPECT_FALSE(device->IsHubDevice());
  const char* text = nullptr;
  // With false the stored text is returned, and it must be there even though no rebuild was asked
  // for.
  device->GetDisplayString(&text, false);
  EXPECT_STREQ(text, GetParam().text);
}

// The address is printed in decimal, the ids as upper case hex, and the route padded to five
// digits. The last row uses a speed without a name of its own: it gets the catch-all kind, and its
// text starts with the space that would follow the name.
INSTANTIATE_TEST_SUITE_P(
    Speeds, DeviceKind,
    ::testing::Values(KindCase{UsbLowSpeed, TS_LS_DEVICE, "LS  Device addr=5:   VID=1234, PID=ABCD  RouteString 0x00021"},
                      KindCase{UsbFullSpeed, TS_FS_DEVICE, "FS  Device addr=5:   VID=1234, PID=ABCD  RouteString 0x00021"},
                      KindCase{UsbHighSpeed, TS_HS_DEVICE, "HS  Device addr=5:   VID=1234, PID=ABCD  RouteString 0x00021"},
                      KindCase{UsbSuperSpeed, TS_SS_DEVICE, "SS  Device addr=5:   VID=1234, PID=ABCD  RouteString 0x00021"},
                      KindCase{UsbSuperSpeedPlus, TS_SSP_DEVICE,
                               "SSP  Device addr=5:   VID=1234, PID=ABCD  RouteString 0x00021"},
                      KindCase{UsbSuperSpeedPlusGen1x2, TS_GEN1X2_DEVICE,
                               "Gen1x2  Device addr=5:   VID=1234, PID=ABCD  RouteString 0x00021"},
                      KindCase{UsbSuperSpeedPlusGen2x2, TS_GEN2X2_DEVICE,
                               "Gen2x2  Device addr=5:   VID=1234, PID=ABCD  RouteString 0x00021"},
                      KindCase{static_cast<_USB_DEVICE_SPEED>(9), TS_OTHER_SPEED_DEVICE,
                               " Device addr=5:   VID=1234, PID=ABCD  RouteString 0x00021"}));

TEST_F(DeviceTest, HubKindsAreExactlyTheSix) {
  // Going through all values from 0 to 39 also catches a kind wrongly taken for a hub, which a
  // list of the six alone would miss.
  for (int kind = 0; kind < 40; ++kind) {
    const bool hub = kind == 2 || kind == 3 || kind == 15 || kind == 19 || kind == 25 || kind == 26;
    EXPECT_EQ(CDevice::IsHubKind(static_cast<tagTS_DEVICE_TYPE>(kind)), hub) << kind;
  }
}

TEST_F(DeviceTest, TheCachedTextKeepsItsValuesUntilRebuilt) {
  auto device = Make(UsbHighSpeed, 0x00001);
  CDeviceCaps caps{};
  caps.video = 1;
  caps.remoteWake = 1;  // has no word
  device->SetDeviceType(caps);
  const char* text = nullptr;
  device->GetDisplayString(&text, false);
  EXPECT_STREQ(text, "HS  Device (UVC) addr=5:   VID=1234, PID=ABCD  RouteString 0x00001");
  device->SetAddressRaw(17);
  device->GetDisplayString(&text, false);
  // Still shows addr=5 although the address is now 17, because false does not rebuild the text.
  EXPECT_STREQ(text, "HS  Device (UVC) addr=5:   VID=1234, PID=ABCD  RouteString 0x00001");
  caps = CDeviceCaps{};
  caps.powerDelivery = 1;
  caps.healthcare = 1;
  device->SetDeviceType(caps);  // flags are added, never cleared
  device->GetDisplayString(&text, true);
  // The rebuilt text has the new address and joins the flags of both calls: UVC remains from the
  // first. The words come in a fixed order, not in the order the flags were set.
  EXPECT_STREQ(text, "HS  Device (PD,PHDC,UVC) addr=17:   VID=1234, PID=ABCD  RouteString 0x00001");
  EXPECT_TRUE(device->IsRemoteWakeUpCapable());
  EXPECT_TRUE(device->IsUVCDevice());
}

TEST_F(DeviceTest, AddressRawReachesTheNode) {
  CDeviceNode node;
  node.m_PortNumber = 6;
  auto device = Make(UsbHighSpeed);
  device->SetDeviceNode(&node);
  node.SetDevice(device.get());
  // Changes the device and its node together without a SET_ADDRESS on the bus, as the empty
  // request list shows.
  device->SetAddressRaw(33);
  EXPECT_EQ(node.GetAddress(), 33);
  unsigned char port = 0;
  EXPECT_EQ(device->GetPhysicalParentHubPort(&port), 0);
  EXPECT_EQ(port, 6);
  EXPECT_TRUE(iface.requests.empty());
  // Destroyed while node is still alive, because the destructor clears the node's pointer to this
  // device.
  device.reset();
}

struct DepthCase {
  uint32_t route;
  unsigned depth;
};
class RouteDepth : public ::testing::TestWithParam<DepthCase> {};
// Each hex digit is one tier, read from the lowest up, and a zero digit ends the count. 0x00301
// stops at its second digit and gives 1; 0x00010 has an empty first tier and gives 0.
TEST_P(RouteDepth, CountsTiersUpToTheFirstEmptyOne) {
  EXPECT_EQ(CDevice::CalcHubDepthFromRouteString(GetParam().route), GetParam().depth);
}
// The last route has eight digits set but still gives 5, the most tiers a 20-bit route string can
// hold.
INSTANTIATE_TEST_SUITE_P(Routes, RouteDepth,
                         ::testing::Values(DepthCase{0, 0}, DepthCase{0x00001, 1}, DepthCase{0x00321, 3},
                                           DepthCase{0x00301, 1}, DepthCase{0x00010, 0}, DepthCase{0xFFFFF, 5},
                                           DepthCase{0xFFFFFFFF, 5}));

// With the "NoUsbInteraction" switch nothing is sent and descriptors come
// from the fixed set.
class NoUsbInteraction : public DeviceTest {
 protected:
  // The switch must be in the arguments, and those in CAppState, before SetupUsbDebugCapabilities
  // runs.
  void SetUp() override {
    args_.AddArg("Debug", "NoUsbInteraction", "1");
    CAppState::SetIniArgs(args_);
    CUSBDebugCapabilities::SetupUsbDebugCapabilities();
  }
  // The debug capabilities are shared by the whole process, so they are cleaned up here to keep
  // the switch from reaching tests that expect requests to be sent.
  void TearDown() override {
    CUSBDebugCapabilities::CleanupUsbDebugCapabilities();
    args_ = CIniArgs();
  }
  // Static, so it outlives the fixture object that passed it to CAppState. TearDown empties it, so
  // each test adds its switch to an empty set.
  static inline CIniArgs args_;
};

TEST_F(NoUsbInteraction, RequestsStallAndTheEventEndsReset) {
  auto device = Make(UsbHighSpeed);
  CTSEvent event(&iface);
  tagTS_CONTROL_REQUEST request{};
  EXPECT_EQ(device->DoDeviceRequest(request, nullptr, &event, 10), kStallError);
  // The caller's event must not be left signalled, or a later wait on it would return at once for
  // a transfer that never took place.
  EXPECT_FALSE(event.IsSignalled());
  // The named requests have to honour the switch as well as the funnel itself.
  EXPECT_EQ(device->SetConfiguration(1), kStallError);
  EXPECT_TRUE(iface.requests.empty());
}

TEST_F(NoUsbInteraction, FixedDescriptorsAreCopiedNoFurtherThanTheirOwnBytes) {
  auto device = Make(UsbHighSpeed);
  uint8_t buffer[64];
  // A non-zero filling tells bytes that were cleared from bytes that were not touched.
  std::fill(std::begin(buffer), std::end(buffer), 0xCC);
  // The fixed hub descriptor is 9 bytes; asking 64 copies 9 and clears the rest.
  EXPECT_EQ(device->GetDescriptor(0x29, 0, 0, buffer, sizeof buffer), 64);
  EXPECT_EQ(buffer[0], 9);
  EXPECT_EQ(buffer[1], 0x29);
  // The first byte past the 9 copied. It and the last byte are zero, while the call above reports
  // the full 64 asked for.
  EXPECT_EQ(buffer[9], 0);
  EXPECT_EQ(buffer[63], 0);
  // The opposite case, a buffer shorter than the descriptor: 8 bytes are copied, and the length
  // byte inside still says 18.
  EXPECT_EQ(device->GetDescriptor(1, 0, 0, buffer, 8), 8);
  EXPECT_EQ(buffer[0], 18);
  EXPECT_EQ(device->GetDescriptor(3, 200, 0x0409, buffer, 8), kStallError);  // no such string
  EXPECT_TRUE(iface.requests.empty());
}

}  // namespace
