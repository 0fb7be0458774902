// Root ports: the port operations on their primitives, the status-bit
// table, resume polling, re-enumeration and the L1 capability walk, through
// an interface that records the host-controller requests.
#include <rigservices/device_node.h>
#include <rigservices/port.h>

#include "recording_interface.h"

#include <platform/clock.h>

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace rigservices;

tagFW_HUB_PORT_FEATURE_SELECTOR Sel(int32_t v) { return static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(v); }

struct FeatureCall {
  bool set;
  uint8_t port;
  int32_t selector;
  int32_t a, b;
  friend bool operator==(const FeatureCall&, const FeatureCall&) = default;
};

class PortInterface : public RecordingInterface {
 public:
  RETURN_CODE HcSetPortFeature(uint8_t port, tagFW_HUB_PORT_FEATURE_SELECTOR f, uint8_t a, uint8_t b) override {
    calls.push_back({true, port, f, a, b});
    return 0;
  }
  RETURN_CODE HcSetPortFeature(uint8_t port, tagFW_HUB_PORT_FEATURE_SELECTOR f, tagTS_TEST_MODE_SELECTOR t,
                               tagTS_PORT_INDICATOR_MODE i) override {
    calls.push_back({true, port, f, t, i});
    return 0;
  }
  RETURN_CODE HcClearPortFeature(uint8_t port, tagFW_HUB_PORT_FEATURE_SELECTOR f) override {
    calls.push_back({false, port, f, 0, 0});
    // A resume takes effect after `suspendedReads` more status reads.
    return 0;
  }
  RETURN_CODE ReadRegister(tagRegSelector selector, uint32_t& value) override {
    ++reads;
    if (selector.space >= 16) {
      if (statusFails) return kGeneralFailure;
      value = status;
      if (suspendedReads > 0 && --suspendedReads == 0) status &= ~0x80u;
      lastStatusSpace = selector.space;
      return 0;
    }
    auto it = capabilities.find(selector.offset);
    if (it == capabilities.end()) return kGeneralFailure;
    value = it->second;
    return 0;
  }
  RETURN_CODE WriteRegister(tagRegSelector selector, uint32_t value) override {
    written[selector.space] = value;
    return 0;
  }
  RETURN_CODE GetHostInfoExt(uint16_t&, uint16_t&, uint8_t&, uint16_t& version) override {
    version = infoVersion;
    return infoResult;
  }
  RETURN_CODE ReEnumerateHostPort(CDeviceNode* root, uint8_t port, bool, CDeviceNode** fresh, bool, bool) override {
    reEnumerated = port;
    CDeviceNode* node = root->GetChildren()->AddNode();
    node->m_PortNumber = port;
    _USB_DEVICE_DESCRIPTOR d{};
    auto* device = new CDevice(this, 9, &d, UsbHighSpeed, port, port, 0, 0, 0, nullptr);
    node->SetDevice(device);
    device->SetDeviceNode(node);
    *fresh = node;
    return reEnumerateResult;
  }

  std::vector<FeatureCall> calls;
  uint32_t status = 0;
  bool statusFails = false;
  int suspendedReads = 0;
  int reads = 0;
  uint32_t lastStatusSpace = 0;
  std::map<uint32_t, uint32_t> written;
  std::map<uint32_t, uint32_t> capabilities;
  uint16_t infoVersion = 0;
  RETURN_CODE infoResult = 0;
  uint8_t reEnumerated = 0;
  RETURN_CODE reEnumerateResult = 0;
};

class HostPortTest : public ::testing::Test {
 protected:
  PortInterface iface;
  CDeviceNode* topology = nullptr;
  CHostPort port{&iface, &topology, 3};
};

TEST_F(HostPortTest, OperationsAreTheirFeatureRequests) {
  port.Enable();
  port.Disable();
  port.Suspend();
  port.Reset(true);
  port.PowerON();
  port.PowerOFF();
  port.SetTestMode(static_cast<tagTS_TEST_MODE_SELECTOR>(4));
  port.SetIndicatorMode(static_cast<tagTS_PORT_INDICATOR_MODE>(2));
  port.SetPortFeature(Sel(23), 7, 9, nullptr);  // the first value goes into both places
  const std::vector<FeatureCall> expected{{true, 3, 1, 0, 0},  {false, 3, 1, 0, 0}, {true, 3, 2, 0, 0},
                                          {true, 3, 4, 0, 0},  {true, 3, 8, 0, 0},  {false, 3, 8, 0, 0},
                                          {true, 3, 21, 4, 0}, {true, 3, 22, 0, 2}, {true, 3, 23, 7, 7}};
  EXPECT_EQ(iface.calls, expected);
  EXPECT_EQ(port.ClearPortFeature(Sel(1), uint16_t{0}, nullptr), kGeneralFailure);
  EXPECT_EQ(port.GetLinkPartnerDescriptor(), kGeneralFailure);
  EXPECT_EQ(port.L1Suspend(0, 0, 0, nullptr, 0), kGeneralFailure);
  EXPECT_EQ(port.GetDeviceSpeed(), kNoSpeed);
}

struct BitCase {
  int32_t selector;
  uint32_t status;
  RETURN_CODE answer;
};
class HostPortBits : public HostPortTest, public ::testing::WithParamInterface<BitCase> {};

TEST_P(HostPortBits, FollowTheStatusRegister) {
  iface.status = GetParam().status;
  uint32_t read = 0;
  EXPECT_EQ(port.GetPortStatusBitState(Sel(GetParam().selector), &read), GetParam().answer);
  EXPECT_EQ(read, GetParam().status);  // stored for unhandled selectors too
  EXPECT_EQ(iface.lastStatusSpace, 16u + 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostPortBits,
    ::testing::Values(BitCase{0, 0x1, kBitSet}, BitCase{0, 0x0, kBitClear}, BitCase{1, 0x4, kBitSet},
                      BitCase{2, 0x80, kBitSet}, BitCase{3, 0x10, kBitSet}, BitCase{4, 0x100, kBitSet},
                      BitCase{8, 0x1000, kBitSet}, BitCase{8, 0x0FFF, kBitClear}, BitCase{16, 0x2, kBitSet},
                      BitCase{17, 0x8, kBitSet}, BitCase{18, 0x0, kBitSet}, BitCase{18, 0x80, kBitClear},
                      BitCase{19, 0x20, kBitSet}, BitCase{40, 0x40000000, kBitSet}, BitCase{40, 0x1, kBitClear},
                      BitCase{9, 0xFFFFFFFF, kBitUnknown}, BitCase{33, 0xFFFFFFFF, kBitUnknown}));

TEST_F(HostPortTest, AFailedStatusReadIsUnknown) {
  iface.statusFails = true;
  EXPECT_EQ(port.GetPortStatusBitState(Sel(0)), kBitUnknown);
}

TEST_F(HostPortTest, StatusIsWrittenToThePortsRegister) {
  EXPECT_EQ(port.SetPortStatus(0x12345678), 0);
  EXPECT_EQ(iface.written[19], 0x12345678u);
}

TEST_F(HostPortTest, ResumeClearsSuspendTwiceThenPolls) {
  kx::platform::SetVirtualTimeForTesting(true);
  iface.status = 0x80;
  iface.suspendedReads = 3;
  EXPECT_EQ(port.Resume(), 0);
  ASSERT_EQ(iface.calls.size(), 2u);
  EXPECT_EQ(iface.calls[0], (FeatureCall{false, 3, 2, 0, 0}));
  iface.status = 0x80;  // never leaves suspend
  iface.reads = 0;
  EXPECT_EQ(port.Resume(), kTransferTimeout);
  EXPECT_EQ(iface.reads, 10);
  port.SetSuperSpeed(true);
  port.CableRetimerCount(1);
  port.DeviceRetimerCount(1);
  iface.reads = 0;
  const uint64_t start = kx::platform::MonotonicMs();
  EXPECT_EQ(port.Resume(), kTransferTimeout);
  EXPECT_EQ(iface.reads, 30);
  EXPECT_GE(kx::platform::MonotonicMs() - start, 300u);
  kx::platform::SetVirtualTimeForTesting(false);
}

TEST_F(HostPortTest, ReEnumerationReplacesTheBranchOnThePort) {
  RETURN_CODE result = 0;
  EXPECT_EQ(port.ReEnumerate(false, &result, false, false), nullptr);
  EXPECT_EQ(result, kNullPointer);
  CDeviceNode root;
  root.SetChildren(new CDeviceNodeList());
  topology = &root;
  CDeviceNode* other = root.GetChildren()->AddNode();
  other->m_PortNumber = 1;
  CDeviceNode* old = root.GetChildren()->AddNode();
  old->m_PortNumber = 3;
  CDevice* device = port.ReEnumerate(true, &result, false, false);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(iface.reEnumerated, 3);
  EXPECT_EQ(root.GetChildren()->Count(), 2);
  EXPECT_EQ(root.GetChildren()->FindByPort(3)->GetDevice(), device);
  EXPECT_EQ(root.GetChildren()->GetFirst(), other);
  iface.reEnumerateResult = kStallError;
  EXPECT_EQ(port.ReEnumerate(true, &result, false, false), nullptr);
  EXPECT_EQ(result, kStallError);
}

TEST_F(HostPortTest, L1SupportFromTheDriverOrTheUsb2ProtocolCapability) {
  bool supported = true;
  iface.infoResult = kGeneralFailure;
  EXPECT_EQ(port.SupportsL1C(supported), kGeneralFailure);
  EXPECT_FALSE(supported);
  iface.infoResult = 0;
  iface.infoVersion = 0x0100;
  EXPECT_EQ(port.SupportsL1C(supported), 0);
  EXPECT_TRUE(supported);
  // Older driver: walk the list from HCCPARAMS1 (offset 0x20 words = 0x80).
  iface.infoVersion = 0x00FF;
  iface.capabilities[0x10] = 0x00200000;
  iface.capabilities[0x80] = 0x03000402;  // USB 3 protocol, next 4 words on
  iface.capabilities[0x88] = 0;
  iface.capabilities[0x90] = 0x02000002;  // USB 2 protocol, last
  iface.capabilities[0x98] = 1u << 19;    // hardware LPM capable
  EXPECT_EQ(port.SupportsL1C(supported), 0);
  EXPECT_TRUE(supported);
  iface.capabilities[0x98] = 0;
  EXPECT_EQ(port.SupportsL1C(supported), 0);
  EXPECT_FALSE(supported);
  iface.capabilities[0x80] = 0x03000002;  // no USB 2 capability in the list
  EXPECT_EQ(port.SupportsL1C(supported), 0);
  EXPECT_FALSE(supported);
  iface.capabilities[0x80] = 0x03000102;  // the next capability cannot be read
  EXPECT_EQ(port.SupportsL1C(supported), kGeneralFailure);
  EXPECT_FALSE(supported);
  iface.capabilities[0x10] = 0;
  EXPECT_EQ(port.SupportsL1C(supported), kGeneralFailure);
}

TEST(PortListWrapper, MovesLeaveTheSourceEmpty) {
  CPortListWrapper a;
  a.get().push_back({1, 2, 2, 0});
  CPortListWrapper copy(a);
  EXPECT_EQ(copy.get(), a.get());
  CPortListWrapper moved(std::move(a));
  EXPECT_EQ(moved.get().size(), 1u);
  EXPECT_TRUE(a.get().empty());  // NOLINT(bugprone-use-after-move)
}

}  // namespace
