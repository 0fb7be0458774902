// Hubs and hub ports: construction from the hub descriptor, port requests as
// sent, the two status formats, TT requests and the status-change endpoint.
#include <rigservices/device_node.h>
#include <rigservices/hub_device.h>

#include "recording_interface.h"

#include <platform/clock.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <utility>

namespace {

using namespace rigservices;

// Tests the hub classes against a scripted interface: a callback plays the hub's answers, and the
// recorded requests, endpoint opens and transfers are compared with what the calls should produce.
// The fixture's fields steer the callback. Those that shape the hub descriptor must be set before
// Make, because the constructor reads it, while the port status and the L1 answer are looked up at
// each request and can change later. Most groups are tables that share this fixture. The wait
// tests use virtual time.
tagFW_HUB_PORT_FEATURE_SELECTOR Sel(int32_t v) { return static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(v); }

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    iface.checkLock = false;
    iface.SetStack(TS_STACK_XHCI);
    // Must be installed before a hub is made, since construction already sends requests through
    // it.
    iface.onRequest = [this](tagTS_CONTROL_REQUEST& r) -> RETURN_CODE {
      // Type 2 gets the configuration descriptor and other types the hub descriptor. The hub type
      // is echoed back, so the same bytes serve USB 2 (0x29) and SuperSpeed (0x2A) hubs.
      if (r.bRequest == 0x06 && r.pInBuffer != nullptr) {  // hub or configuration descriptor
        const uint8_t type = static_cast<uint8_t>(r.wValue >> 8);
        if ((type == 0x29 || type == 0x2A) && hubDescriptorFails) return kStallError;
        uint8_t hub[12] = {12, type, ports, 0x80, 0x00, 50, 0, 0, 0, 0, 0, 0};  // indicators, ganged
        // Bit 6 of 0xE0 is the self-powered flag. Together with a maximum power of 0 this makes a
        // hub that is self-powered but not hybrid powered.
        uint8_t config[9] = {9, 2, 25, 0, 1, 1, 0, 0xE0, 0};                    // self-powered, 0 mA
        // The copy is limited by both the caller's buffer and the descriptor, while the value
        // returned is the full length asked for.
        std::memcpy(r.pInBuffer, type == 2 ? config : hub, std::min<size_t>(r.inLength, type == 2 ? 9 : 12));
        return r.inLength;
      }
      if (r.bRequest == 0x00 && r.recipient == TS_RECIPIENT_OTHER) {
        // With fewer than 4 bytes the rest of the caller's buffer is left as it was. The count
        // must not exceed 4, the size of the structure copied from.
        std::memcpy(r.pInBuffer, &portStatus, portStatusBytes);
        return portStatusBytes;
      }
      // Set-and-test is the one port request here that answers with a data byte, the raw outcome
      // of the L1 attempt.
      if (r.bRequest == 0x0C) {
        *static_cast<uint8_t*>(r.pInBuffer) = setAndTestAnswer;
        return 1;
      }
      // Other requests, such as setting or clearing a feature, succeed with no data.
      return 0;
    };
  }
  // Builds a hub at address 2. The descriptor pointer for the status-change endpoint is optional,
  // and without it no such endpoint is opened.
  std::unique_ptr<CHubDevice> Make(_USB_DEVICE_SPEED speed, uint16_t bcdUSB = 0x0200, uint8_t protocol = 1,
                                   const _USB_ENDPOINT_DESCRIPTOR* status = nullptr) {
    _USB_DEVICE_DESCRIPTOR d{};
    d.bcdUSB = bcdUSB;
    d.bDeviceProtocol = protocol;
    d.bMaxPacketSize0 = 64;
    auto hub = std::make_unique<CHubDevice>(&iface, 2, &d, status, nullptr, speed, 0x1, 1, 0, 0, 4, nullptr);
    // Drops the requests sent by the constructor, so requests[0] and Last() belong to the test's
    // own calls. The recorded endpoint opens are kept.
    iface.requests.clear();
    return hub;
  }
  // Needs at least one recorded request, since back() on an empty vector is undefined.
  const tagTS_CONTROL_REQUEST& Last() const { return iface.requests.back(); }

  RecordingInterface iface;
  // Goes into the hub descriptor, so a change counts only for hubs made afterwards.
  uint8_t ports = 3;
  bool hubDescriptorFails = false;
  // Read at each GetPortStatus, so a test can change it between two calls on the same port.
  _FW_USB_PORT_STATUS_AND_CHANGE portStatus{};
  uint8_t portStatusBytes = 4;  // what the hub's answer to GetPortStatus carries
  uint8_t setAndTestAnswer = 0;
};

TEST_F(HubTest, ConstructionReadsTheHubDescriptorAndMakesThePorts) {
  // Device protocol 2 is a high-speed hub with one TT per port, which the multi-TT check below
  // depends on.
  auto hub = Make(UsbHighSpeed, 0x0210, 2);
  tagTS_DEVICE_TYPE kind{};
  hub->GetDeviceType(kind);
  EXPECT_EQ(kind, TS_HS_HUB);
  EXPECT_TRUE(hub->IsHubDevice());
  EXPECT_EQ(hub->GetNoOfPorts(), 3);
  // Ports are numbered from 1, so with three ports both 0 and 4 give null.
  EXPECT_EQ(hub->GetHubPort(0), nullptr);
  EXPECT_EQ(hub->GetHubPort(4), nullptr);
  ASSERT_NE(hub->GetHubPort(3), nullptr);
  bool l1 = false;
  hub->GetHubPort(3)->SupportsL1C(l1);
  EXPECT_TRUE(l1);
  EXPECT_TRUE(hub->IsMultiTT());
  EXPECT_TRUE(hub->IsPortIndicatorSupported());
  EXPECT_TRUE(hub->IsHubSingleGangPowered());
  EXPECT_TRUE(hub->IsSelfPowered());
  EXPECT_FALSE(hub->IsHybridPowered());
  // Made with the default protocol 1, so the multi-TT answer is false here.
  auto ss = Make(UsbSuperSpeed);
  ss->GetDeviceType(kind);
  EXPECT_EQ(kind, TS_SS_HUB);
  EXPECT_TRUE(ss->GetHubPort(1)->IsSuperSpeed());
  EXPECT_FALSE(ss->IsMultiTT());
}

TEST_F(HubTest, AHubWhoseDescriptorFailsStaysAPortlessDevice) {
  // Must come before Make, because the failing read takes place in the constructor.
  hubDescriptorFails = true;
  auto hub = Make(UsbHighSpeed);
  EXPECT_FALSE(hub->IsHubDevice());
  EXPECT_EQ(hub->GetNoOfPorts(), 0);
  EXPECT_EQ(hub->GetHubPort(1), nullptr);
}

// One port call and the request it must end with. superSpeed picks the hub, as the same call can
// use another feature on each kind.
struct PortRequestCase {
  const char* name;
  bool superSpeed;
  std::function<void(CHubPort&)> call;
  uint8_t bRequest;
  uint16_t wValue, wIndex;
};
// HubTest is already a gtest fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class HubPortRequests : public HubTest, public ::testing::WithParamInterface<PortRequestCase> {};

TEST_P(HubPortRequests, AreSentToTheHub) {
  auto hub = Make(GetParam().superSpeed ? UsbSuperSpeed : UsbHighSpeed);
  // Port 2 is used for each row, which is why the low digit of every expected wIndex is 2.
  GetParam().call(*hub->GetHubPort(2));
  // Guards Last(). Only the final request is compared, so a call may send others before it.
  ASSERT_FALSE(iface.requests.empty());
  EXPECT_EQ(Last().recipient, TS_RECIPIENT_OTHER);
  EXPECT_EQ(Last().requestType, TS_REQUEST_CLASS);
  EXPECT_EQ(Last().bRequest, GetParam().bRequest);
  EXPECT_EQ(Last().wValue, GetParam().wValue);
  EXPECT_EQ(Last().wIndex, GetParam().wIndex);
}

// The high byte of wIndex carries the feature's argument: SsDisable sets the link state feature
// (5) to state 4, giving 0x0402, and SsSuspend asks for state 3, giving 0x0302. L1Suspend packs
// more: port 2, then 3 << 4, 5 << 8 and 1 << 11 add up to 0x0D32. Request 0x01 clears a feature
// and 0x03 sets one.
INSTANTIATE_TEST_SUITE_P(
    Table, HubPortRequests,
    ::testing::Values(
        PortRequestCase{"Usb2Disable", false, [](CHubPort& p) { p.Disable(); }, 0x01, 1, 0x0002},
        PortRequestCase{"SsDisable", true, [](CHubPort& p) { p.Disable(); }, 0x03, 5, 0x0402},
        PortRequestCase{"Usb2Suspend", false, [](CHubPort& p) { p.Suspend(); }, 0x03, 2, 0x0002},
        PortRequestCase{"SsSuspend", true, [](CHubPort& p) { p.Suspend(); }, 0x03, 5, 0x0302},
        PortRequestCase{"TestMode", false, [](CHubPort& p) { p.SetTestMode(static_cast<tagTS_TEST_MODE_SELECTOR>(4)); },
                        0x03, 21, 0x0402},
        PortRequestCase{"Indicator", false,
                        [](CHubPort& p) { p.SetIndicatorMode(static_cast<tagTS_PORT_INDICATOR_MODE>(2)); }, 0x03, 22,
                        0x0202},
        PortRequestCase{"PowerOff", false, [](CHubPort& p) { p.PowerOFF(); }, 0x01, 8, 0x0002},
        PortRequestCase{"L1Suspend", false, [](CHubPort& p) { p.L1Suspend(0, 3, 5, nullptr, 1); }, 0x0C, 10, 0x0D32},
        PortRequestCase{"L1Resume", false, [](CHubPort& p) { p.L1Resume(3); }, 0x01, 10, 0x0032},
        PortRequestCase{"StatusExtended", true, [](CHubPort& p) { static uint8_t ext[8]; p.GetPortStatus(2, 8, ext); }, 0x00, 2, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HubTest, SetAndTestTranslatesTheL1Answer) {
  auto hub = Make(UsbHighSpeed);
  // Each pair is the hub's raw byte and the value handed to the caller. The last pair shows that a
  // byte with no translation is passed on unchanged.
  const std::pair<uint8_t, uint8_t> table[] = {{0x00, 1}, {0x10, 2}, {0x11, 4}, {0x30, 3}, {0x77, 0x77}};
  for (const auto& [answer, stored] : table) {
    setAndTestAnswer = answer;
    unsigned char result = 0;
    // The return value is the number of bytes the hub answered with, 1 here, whatever the outcome
    // was.
    EXPECT_EQ(hub->GetHubPort(2)->L1Suspend(9, 3, 5, &result, 1), 1);
    EXPECT_EQ(result, stored) << int{answer};
  }
}

// One port status answer and what a single selector must read from it. The answer is not always a
// bit state: some link state selectors give a code or the state number itself.
struct StatusCase {
  bool superSpeed;
  // The same number can mean another bit in each format: selector 8 reads 0x0100 on a USB 2 port
  // and 0x0200 on a SuperSpeed one.
  int32_t selector;
  uint16_t status, change;
  RETURN_CODE answer;
};
class HubPortStatus : public HubTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(HubPortStatus, DecodeEachFormat) {
  auto hub = Make(GetParam().superSpeed ? UsbSuperSpeed : UsbHighSpeed);
  // The two halves are the status word and the change word; the callback sends them at the next
  // GetPortStatus.
  portStatus = {GetParam().status, GetParam().change};
  EXPECT_EQ(hub->GetHubPort(1)->GetPortStatusBitState(Sel(GetParam().selector)), GetParam().answer);
}

// Places a SuperSpeed link state where it sits in the status word, from bit 5 up: Link(3) is
// 0x0060.
constexpr uint16_t Link(uint16_t state) { return static_cast<uint16_t>(state << 5); }

// Change selectors count from 16, so 18 reads bit 2 of the change word (0x0004). On a SuperSpeed
// port selector 2 is answered from the link state: U3 gives set, U0 gives clear and U1 gives
// 0x2004. Selector 36 hands back the state number, 5 for Link(5), but is unknown on a USB 2 port.
// Likewise 9 is known on USB 2 and unknown on SuperSpeed.
INSTANTIATE_TEST_SUITE_P(
    Table, HubPortStatus,
    ::testing::Values(StatusCase{false, 0, 0x0001, 0, kBitSet}, StatusCase{false, 2, 0x0004, 0, kBitSet},
                      StatusCase{false, 8, 0x0100, 0, kBitSet}, StatusCase{false, 9, 0x0200, 0, kBitSet},
                      StatusCase{false, 18, 0, 0x0004, kBitSet}, StatusCase{false, 20, 0, 0x0000, kBitClear},
                      StatusCase{false, 21, 0x0800, 0, kBitSet}, StatusCase{false, 22, 0x1000, 0, kBitSet},
                      StatusCase{false, 33, 0x0020, 0, kBitSet}, StatusCase{true, 1, 0x0002, 0, kBitSet},
                      StatusCase{false, 36, 0xFFFF, 0, kBitUnknown}, StatusCase{true, 2, Link(3), 0, kBitSet},
                      StatusCase{true, 2, Link(0), 0, kBitClear}, StatusCase{true, 2, Link(1), 0, 0x2004},
                      StatusCase{true, 5, Link(2), 0, 0x2005}, StatusCase{true, 36, Link(5), 0, 5},
                      StatusCase{true, 23, Link(1), 0, kBitSet}, StatusCase{true, 39, Link(2), 0, kBitClear},
                      StatusCase{true, 25, 0, 0x0040, kBitSet}, StatusCase{true, 37, 0, 0, kBitClear},
                      StatusCase{true, 8, 0x0200, 0, kBitSet}, StatusCase{true, 9, 0xFFFF, 0, kBitUnknown},
                      // Each bit alone: a read of its neighbour finds it clear.
                      StatusCase{false, 16, 0, 0x0001, kBitSet}, StatusCase{false, 19, 0, 0x0008, kBitSet},
                      StatusCase{true, 0, 0x0001, 0, kBitSet}, StatusCase{true, 3, 0x0008, 0, kBitSet},
                      StatusCase{true, 4, 0x0010, 0, kBitSet}, StatusCase{true, 16, 0, 0x0001, kBitSet},
                      StatusCase{true, 19, 0, 0x0008, kBitSet}, StatusCase{true, 20, 0, 0x0010, kBitSet}));

// A GetPortStatus answer short of its 4 bytes carries no status word: each
// bit state asked of it is 0x2002 (the status cannot be read), never a state
// of bytes that did not come, and the status handed back is all zeros. The
// word sent reads as set for every row, so zeros would read as clear (or as U0).
struct ShortStatusCase {
  const char* name;
  bool superSpeed;
  int32_t selector;
  uint16_t status, change;  // what a whole answer would carry
};
// Each parameter is a pair of a status case and a byte count, so every case runs with every short
// length.
class HubPortShortStatus : public HubTest,
                           public ::testing::WithParamInterface<std::tuple<ShortStatusCase, uint8_t>> {};

TEST_P(HubPortShortStatus, IsNoBitState) {
  const auto& [c, bytes] = GetParam();
  auto hub = Make(c.superSpeed ? UsbSuperSpeed : UsbHighSpeed);
  portStatus = {c.status, c.change};
  // Set after Make; it affects the port status answers and not the descriptors read during
  // construction.
  portStatusBytes = bytes;
  // Filled with ones so that the zeros expected below must have been written by the call.
  _FW_USB_PORT_STATUS_AND_CHANGE handedBack{0xFFFF, 0xFFFF};
  EXPECT_EQ(hub->GetHubPort(1)->GetPortStatusBitState(Sel(c.selector), &handedBack), kBitUnknown);
  EXPECT_EQ(handedBack.wPortStatus, 0);
  EXPECT_EQ(handedBack.wPortChange, 0);
}

// 11 cases with 3 lengths make 33 tests. Two bytes would hold a complete status word and three
// also half of the change word, yet neither counts as an answer.
INSTANTIATE_TEST_SUITE_P(
    Table, HubPortShortStatus,
    ::testing::Combine(
        ::testing::Values(ShortStatusCase{"Usb2Connection", false, 0, 0x0001, 0},
                          ShortStatusCase{"Usb2SuspendChange", false, 18, 0x0001, 0x0004},
                          ShortStatusCase{"Usb2L1", false, 33, 0x0020, 0},
                          ShortStatusCase{"SsSuspend", true, 2, Link(3), 0},
                          ShortStatusCase{"SsLinkState", true, 5, Link(3), 0},
                          ShortStatusCase{"SsInU1", true, 23, Link(1), 0},
                          ShortStatusCase{"SsNotInU0", true, 39, Link(0), 0},
                          ShortStatusCase{"SsLinkStateChange", true, 25, Link(0), 0x0040},
                          ShortStatusCase{"SsLinkStateChangeAlias", true, 37, Link(0), 0x0040},
                          ShortStatusCase{"SsRawLinkState", true, 36, Link(0), 0},
                          ShortStatusCase{"SsConnectChange", true, 16, 0x0001, 0x0001}),
        ::testing::Values(uint8_t{0}, uint8_t{2}, uint8_t{3})),
    [](const auto& info) {
      // The length is part of the name because gtest needs unique names within a suite, for
      // example Usb2L1_2Bytes.
      return std::string(std::get<0>(info.param).name) + "_" + std::to_string(std::get<1>(info.param)) + "Bytes";
    });

// A SuperSpeed port whose hub answers GetPortStatus with no data never shows
// its resume done: the wait reads no U0 and ends with Transfer timeout.
TEST_F(HubTest, AResumeThatReadsNoStatusIsNoResume) {
  // The resume waits by the clock, and virtual time lets it run to its timeout without real delay.
  // The switch is not part of the fixture, so the test turns it off again at the end.
  kx::platform::SetVirtualTimeForTesting(true);
  auto hub = Make(UsbSuperSpeed);
  // The word itself already says U0, so the missing bytes are the sole reason for the timeout.
  portStatus = {Link(0), 0};
  portStatusBytes = 0;
  EXPECT_EQ(hub->GetHubPort(1)->Resume(), kTransferTimeout);
  portStatusBytes = 4;
  // The same port resumes once the answer is whole, so the earlier timeout leaves nothing behind
  // that blocks it.
  EXPECT_EQ(hub->GetHubPort(1)->Resume(), 0) << "the whole word in U0";
  kx::platform::SetVirtualTimeForTesting(false);
}

TEST_F(HubTest, DeviceSpeedOfAUsb2PortPrefersLowSpeed) {
  auto hub = Make(UsbHighSpeed);
  // 0x0600 has both the low-speed bit (0x0200) and the high-speed bit (0x0400) set, and low speed
  // wins. With neither bit the port is full speed.
  portStatus = {0x0600, 0};
  EXPECT_EQ(hub->GetHubPort(1)->GetDeviceSpeed(), UsbLowSpeed);
  portStatus = {0x0400, 0};
  EXPECT_EQ(hub->GetHubPort(1)->GetDeviceSpeed(), UsbHighSpeed);
  portStatus = {0x0000, 0};
  EXPECT_EQ(hub->GetHubPort(1)->GetDeviceSpeed(), UsbFullSpeed);
  // The status word is still 0 here, so a SuperSpeed port does not take its speed from the USB 2
  // bits.
  EXPECT_EQ(Make(UsbSuperSpeed)->GetHubPort(1)->GetDeviceSpeed(), UsbSuperSpeed);
}

TEST_F(HubTest, SuperSpeedResumeWaitsPerRetimerStep) {
  kx::platform::SetVirtualTimeForTesting(true);
  auto hub = Make(UsbSuperSpeed);
  CHubPort* port = hub->GetHubPort(1);
  // The retimer counts enter into how long the resume waits; one of each gives the 30 status reads
  // expected below.
  port->CableRetimerCount(1);
  port->DeviceRetimerCount(1);
  // The link stays in U3 for every read, so the wait can end only by running out.
  portStatus = {Link(3), 0};
  EXPECT_EQ(port->Resume(), kTransferTimeout);
  EXPECT_EQ(iface.requests.size(), 31u);  // U0 request, then 30 status reads
  // Feature 5 is the port link state. It is at index 0 because Make cleared the requests from
  // construction.
  EXPECT_EQ(iface.requests[0].wValue, 5);
  kx::platform::SetVirtualTimeForTesting(false);
}

TEST_F(HubTest, TransactionTranslatorRequests) {
  // Protocol 2 gives the hub several TTs, so requests may name a TT other than 1.
  auto hub = Make(UsbHighSpeed, 0x0200, 2);
  hub->ClearTT(3, 2, 5, TS_USB_ENDPOINT_INTERRUPT, 1, nullptr);
  EXPECT_EQ(Last().bRequest, 0x08);
  // wValue packs endpoint 2 in the low bits, address 5 << 4, the interrupt type 3 << 11 and the
  // direction in bit 15: 0x0002 + 0x0050 + 0x1800 + 0x8000 = 0x9852. The first argument goes to
  // wIndex.
  EXPECT_EQ(Last().wValue, 0x9852);
  EXPECT_EQ(Last().wIndex, 3);
  hub->ResetTT(1, nullptr);
  EXPECT_EQ(Last().bRequest, 0x09);
  tagTS_TT_RETURN_FLAGS state = 0;
  hub->GetTTState(1, &state);
  EXPECT_EQ(Last().bRequest, 0x0A);
  EXPECT_EQ(Last().inLength, 4);
  hub->StopTT(2, nullptr);
  EXPECT_EQ(Last().bRequest, 0x0B);
  _FW_USB_HUB_STATUS_AND_CHANGE hubStatus{};
  hub->GetHubStatus(&hubStatus);
  // Hub status is asked of the device itself, while port status goes to the "other" recipient.
  EXPECT_EQ(Last().recipient, TS_RECIPIENT_DEVICE);
  EXPECT_EQ(Last().requestType, TS_REQUEST_CLASS);
  EXPECT_EQ(Last().inLength, 4);
}

TEST_F(HubTest, FullSpeedIntervalsAreCapped) {
  // The result is the exponent of a period in 125 us units. A bInterval of 3 ms is 24 units,
  // rounded down to 16 = 2^4, hence 4; 4 ms is 32 = 2^5, hence 5; 255 ms is 2040, rounded down to
  // 1024 = 2^10, hence 10. Zero has no such exponent and gives 0.
  EXPECT_EQ(CHubDevice::CalculateFSHubInterval(0), 0);
  EXPECT_EQ(CHubDevice::CalculateFSHubInterval(1), 3);
  EXPECT_EQ(CHubDevice::CalculateFSHubInterval(3), 4);
  EXPECT_EQ(CHubDevice::CalculateFSHubInterval(4), 5);
  EXPECT_EQ(CHubDevice::CalculateFSHubInterval(255), 10);
}

// The status-change endpoint's interval from its bInterval at each speed;
// bInterval 0 (out of range) is read as 1, never as interval 255.
struct StatusIntervalCase {
  const char* name;
  _USB_DEVICE_SPEED speed;
  uint8_t bInterval;
  uint8_t interval;
};
// Reads the interval from the recorded endpoint open, so the whole path from descriptor to open is
// covered.
class StatusEndpointInterval : public HubTest, public ::testing::WithParamInterface<StatusIntervalCase> {};

TEST_P(StatusEndpointInterval, FollowsTheSpeedsRule) {
  // An interrupt IN endpoint 1 with 2-byte packets; only the last field varies between rows.
  _USB_ENDPOINT_DESCRIPTOR status{7, 5, 0x81, 3, 2, GetParam().bInterval};
  auto hub = Make(GetParam().speed, 0x0200, 1, &status);
  ASSERT_EQ(iface.opens.size(), 1u);
  EXPECT_EQ(iface.opens[0].interval, GetParam().interval);
}

// High speed and SuperSpeed use bInterval - 1, so 4 gives 3 and 8 gives 7. A USB 2 hub with a
// bInterval above 4 gets interval 4, as 12 and 255 show. That limit looks at bInterval and not at
// the result, since full speed 4 still gives 5.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusEndpointInterval,
    ::testing::Values(StatusIntervalCase{"HighSpeed12", UsbHighSpeed, 12, 4},
                      StatusIntervalCase{"HighSpeed1", UsbHighSpeed, 1, 0},
                      StatusIntervalCase{"HighSpeed4", UsbHighSpeed, 4, 3},
                      StatusIntervalCase{"HighSpeed0", UsbHighSpeed, 0, 0},
                      StatusIntervalCase{"FullSpeed255", UsbFullSpeed, 255, 4},
                      StatusIntervalCase{"FullSpeed4", UsbFullSpeed, 4, 5},
                      StatusIntervalCase{"SuperSpeed8", UsbSuperSpeed, 8, 7},
                      StatusIntervalCase{"SuperSpeed0", UsbSuperSpeed, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HubTest, TheStatusChangeEndpointIsOpenedAndRead) {
  _USB_ENDPOINT_DESCRIPTOR status{7, 5, 0x81, 3, 1, 12};
  auto hub = Make(UsbHighSpeed, 0x0200, 1, &status);
  EXPECT_TRUE(hub->StatusChangeEndpointOpened());
  ASSERT_EQ(iface.opens.size(), 1u);
  EXPECT_EQ(iface.opens[0].interval, 4);  // bInterval above 4 is capped
  EXPECT_EQ(iface.opens[0].hubFlag, 1);
  // The port count comes from the hub descriptor, so that has to be read before the endpoint is
  // opened.
  EXPECT_EQ(iface.opens[0].hubPorts, 3);
  EXPECT_EQ(iface.opens[0].direction, 1);
  uint8_t buffer[4] = {};
  // The scripted transfer reports one byte, and the read hands that count back.
  iface.transferResult = 1;
  EXPECT_EQ(hub->ReadStatusChangeEndpoint(buffer, sizeof buffer, 100), 1);
  // The transfer gets 90 of the caller's 100, so it ends before the caller's own limit.
  EXPECT_EQ(iface.transfers.back().timeout, 90u);
  EXPECT_EQ(iface.transfers.back().flags, 0x80u);
  // A zero length and a hub without the endpoint are refused with different codes.
  EXPECT_EQ(hub->ReadStatusChangeEndpoint(buffer, 0, 100), static_cast<RETURN_CODE>(0x80001006u));
  EXPECT_EQ(Make(UsbHighSpeed)->ReadStatusChangeEndpoint(buffer, 4, 100), static_cast<RETURN_CODE>(0x80001001u));
}

// A status-change endpoint of wMaxPacketSize 0 is opened as the hub
// describes it (the driver judges it); a read moves no byte into the
// caller's buffer.
TEST_F(HubTest, AStatusChangeEndpointOfNoPacketSizeIsOpenedAndReadsNothing) {
  iface.opens.clear();
  _USB_ENDPOINT_DESCRIPTOR status{7, 5, 0x81, 3, 0, 12};
  auto hub = Make(UsbHighSpeed, 0x0200, 1, &status);
  EXPECT_TRUE(hub->StatusChangeEndpointOpened());
  ASSERT_EQ(iface.opens.size(), 1u);
  EXPECT_EQ(iface.opens[0].maxPacket, 0u);
  // The filler shows whether the read wrote anything into the caller's buffer.
  uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_GE(hub->ReadStatusChangeEndpoint(buffer, sizeof buffer, 100), 0);
  ASSERT_EQ(iface.transfers.size(), 1u);
  // The caller offers 4 bytes, but the packet size of 0 decides the length of the transfer.
  EXPECT_EQ(iface.transfers[0].length, 0u);
  EXPECT_EQ(buffer[0], 0xEE);
}

// A SuperSpeed hub's status-change endpoint takes its bytes per interval from
// its endpoint companion.
TEST_F(HubTest, ASuperSpeedStatusChangeEndpointCarriesItsCompanionsBytesPerInterval) {
  _USB_DEVICE_DESCRIPTOR d{};
  d.bcdUSB = 0x0320;
  // On SuperSpeed this field is an exponent: 9 means 2^9 = 512 bytes.
  d.bMaxPacketSize0 = 9;
  _USB_ENDPOINT_DESCRIPTOR status{7, 5, 0x81, 3, 2, 8};
  _USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR companion{6, 0x30, 0, 0, 2};
  // Built directly, because Make passes no companion descriptor.
  CHubDevice hub(&iface, 2, &d, &status, &companion, UsbSuperSpeed, 0x1, 1, 0, 0, 4, nullptr);
  ASSERT_EQ(iface.opens.size(), 1u);
  EXPECT_EQ(iface.opens[0].bytesPerInterval, 2u);
}

// A USB 2 hub's status-change endpoint takes its bytes per interval from its
// packet size (one packet in each interval).
TEST_F(HubTest, AUsb2StatusChangeEndpointCarriesItsBytesPerInterval) {
  for (const _USB_DEVICE_SPEED speed : {UsbFullSpeed, UsbHighSpeed}) {
    // Make clears the recorded requests but not the opens, so without this the second speed would
    // find two.
    iface.opens.clear();
    _USB_ENDPOINT_DESCRIPTOR status{7, 5, 0x81, 3, 2, 12};
    auto hub = Make(speed, 0x0200, 1, &status);
    ASSERT_EQ(iface.opens.size(), 1u) << speed;
    EXPECT_EQ(iface.opens[0].bytesPerInterval, 2u) << speed;
  }
}

// A hub port's re-enumeration: the third flag asks for a warm reset, the
// fourth leaves the reset out; the old node on the port goes either way.
struct ReEnumerationFlags {
  const char* name;
  bool warmReset, skipReset;
};
// Runs the same replacement check for each combination of flags in the table.
class HubPortReEnumeration : public HubTest, public ::testing::WithParamInterface<ReEnumerationFlags> {};

TEST_P(HubPortReEnumeration, ReachesTheInterfaceAndReplacesTheNodeOnThePort) {
  auto hub = Make(UsbSuperSpeed);
  CDeviceNode node;
  node.SetChildren(new CDeviceNodeList());
  // The port finds the old node through the hub's node, so this link has to be in place before
  // ReEnumerate.
  hub->SetDeviceNode(&node);
  // A second child on another port shows that only the node on the port concerned is removed.
  node.GetChildren()->AddNode()->m_PortNumber = 1;
  node.GetChildren()->AddNode()->m_PortNumber = 2;
  // Starts at -1 so that the 0 expected below has to be written by the call.
  RETURN_CODE result = -1;
  hub->GetHubPort(2)->ReEnumerate(true, &result, GetParam().warmReset, GetParam().skipReset);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(iface.hubReEnumerations.size(), 1u);
  // The recorded pair holds the skip flag first and the warm flag second, the reverse of the
  // argument order.
  EXPECT_EQ(iface.hubReEnumerations[0], (std::pair<bool, bool>{GetParam().skipReset, GetParam().warmReset}));
  // The node of port 1 is the one that stays; the recording interface adds no new node for port 2.
  EXPECT_EQ(node.GetChildren()->Count(), 1);
  EXPECT_EQ(node.GetChildren()->FindByPort(2), nullptr) << "the old node stays beside a new one";
  // The node is declared after the hub and is destroyed first, so the hub must let go of it here.
  hub->SetDeviceNode(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Flags, HubPortReEnumeration,
                         ::testing::Values(ReEnumerationFlags{"HotReset", false, false},
                                           ReEnumerationFlags{"WarmReset", true, false},
                                           ReEnumerationFlags{"NoReset", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HubTest, DevicesOnPortsComeFromTheHubsNode) {
  auto hub = Make(UsbHighSpeed);
  // Without a node the hub answers null for a port.
  EXPECT_EQ(hub->GetDeviceOnPort(1), nullptr);
  CDeviceNode node;
  node.SetChildren(new CDeviceNodeList());
  hub->SetDeviceNode(&node);
  CDeviceNode* child = node.GetChildren()->AddNode();
  child->m_PortNumber = 2;
  _USB_DEVICE_DESCRIPTOR d{};
  auto* device = new CDevice(&iface, 7, &d, UsbFullSpeed, 0x21, 1, 2, 2, 0, nullptr);
  child->SetDevice(device);
  // The link is made in both directions: the node leads to the device and the device back to its
  // node.
  device->SetDeviceNode(child);
  EXPECT_EQ(hub->GetDeviceOnPort(2), device);
  EXPECT_EQ(hub->GetHubPort(2)->GetLinkPartnerDescriptor(), 8);  // full speed: 8 bytes
  // The descriptor is asked of the device on the port, address 7, and not of the hub at address 2.
  EXPECT_EQ(Last().deviceAddress, 7);
  // As the node is destroyed before the hub, the hub's pointer to it is dropped first.
  hub->SetDeviceNode(nullptr);
}

}  // namespace
