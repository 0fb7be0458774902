// Root ports: the port operations on their primitives, the status-bit
// table, resume polling, re-enumeration and the L1 capability walk, through
// an interface that records the host-controller requests.
#include <rigservices/device_node.h>
#include <rigservices/host_controller.h>
#include <rigservices/port.h>
#include <rigservices/xhci_host_port.h>

#include "recording_interface.h"

#include <platform/clock.h>

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace rigservices;

// Checks root ports and host controllers against a fake interface that answers from fields the
// test fills and records what it is asked. A port turns an operation into feature requests or
// register writes and reads its state back through ReadRegister: plain ports from register space
// 16 plus the port number, xHCI ports from PORTSC in operational space 1. Feature requests do not
// change the fake's registers, so tests set the state themselves and use suspendedReads to let a
// resume take effect.
tagFW_HUB_PORT_FEATURE_SELECTOR Sel(int32_t v) { return static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(v); }

// One recorded request; set tells a set from a clear, which leaves a and b at 0. The defaulted
// comparison lets a test match a whole sequence, so order and extra requests count too.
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
  // Dispatches on the register space: 1 looks up an operational offset, 16 and above give the one
  // shared status value, the rest look up a capability offset. An offset absent from its map fails
  // the read, which is how tests provoke errors.
  RETURN_CODE ReadRegister(tagRegSelector selector, uint32_t& value) override {
    ++reads;
    if (selector.space == 1) {
      operationalReads.push_back(selector.offset);
      auto it = operational.find(selector.offset);
      if (it == operational.end()) return kGeneralFailure;
      value = it->second;
      // The value was copied out before the link state is cleared, so the read that brings
      // suspendedReads to 0 still shows the old state. With 3, reads one to three see U3 and the
      // fourth sees U0. A start value of 0 switches this off.
      if (suspendedReads > 0 && --suspendedReads == 0) it->second &= ~(0xFu << 5);  // leaves U3 for U0
      return 0;
    }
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
    // Space 1 can be read back after a write, which the L1 test needs for PORTPMSC; writes
    // elsewhere do not change what reads return.
    if (selector.space == 1) operational[selector.offset] = value;
    written[selector.space] = value;
    return 0;
  }
  RETURN_CODE GetHostInfoExt(uint16_t&, uint16_t&, uint8_t&, uint16_t& version) override {
    version = infoVersion;
    return infoResult;
  }
  // Appends a new node and leaves an older one for the same port in place, so removing the old
  // branch is up to the port. The root must already have a child list. The node is added even when
  // reEnumerateResult is a failure.
  RETURN_CODE ReEnumerateHostPort(CDeviceNode* root, uint8_t port, bool, CDeviceNode** fresh, bool a,
                                  bool b) override {
    reEnumerated = port;
    lastFlags = {a, b};
    CDeviceNode* node = root->GetChildren()->AddNode();
    node->m_PortNumber = port;
    _USB_DEVICE_DESCRIPTOR d{};
    auto* device = new CDevice(this, 9, &d, UsbHighSpeed, port, port, 0, 0, 0, nullptr);
    node->SetDevice(device);
    device->SetDeviceNode(node);
    *fresh = node;
    return reEnumerateResult;
  }

  RETURN_CODE Get20And30PortAssignments(std::vector<_PortListStruct>& list) override {
    list = rows;
    return 0;
  }
  RETURN_CODE Enumerate(uint32_t ports, CDeviceNode** root, uint8_t* embedded, bool) override {
    // The tree is made whatever enumerateResult says, so a failed call still hands out a root,
    // which the controller must not keep.
    enumeratedPorts = ports;
    *root = new CDeviceNode();
    (*root)->m_NodeType = TS_ROOT_NODE;
    *embedded = embeddedHub;
    return enumerateResult;
  }

  std::vector<_PortListStruct> rows;
  uint32_t enumeratedPorts = 0;
  uint8_t embeddedHub = 0;
  RETURN_CODE enumerateResult = 0;
  std::pair<bool, bool> lastFlags;
  std::map<uint32_t, uint32_t> operational;
  std::vector<uint32_t> operationalReads;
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
  // The port gets the address of topology, so it sees a tree that a test assigns later.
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
  // Reset(true) gives the plain reset, selector 4: the warm flag has no effect on this port class,
  // unlike on the xHCI port. Enable and Disable are the set and clear of selector 1, PowerON and
  // PowerOFF those of selector 8.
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

// Selector 18 is inverted: it reports set while suspend (0x80) is clear. For selector 8, 0x0FFF
// sets the twelve bits below the tested 0x1000, so a wrong mask would show. Selectors 9 and 33
// stay unknown even with all bits set.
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
  // Reads one to three still show suspend, so Resume must poll a fourth time before it can return
  // 0.
  iface.suspendedReads = 3;
  EXPECT_EQ(port.Resume(), 0);
  ASSERT_EQ(iface.calls.size(), 2u);
  EXPECT_EQ(iface.calls[0], (FeatureCall{false, 3, 2, 0, 0}));
  iface.status = 0x80;  // never leaves suspend
  iface.reads = 0;
  EXPECT_EQ(port.Resume(), kTransferTimeout);
  EXPECT_EQ(iface.reads, 10);
  // Ten reads are the limit for a single link segment. One cable and one device retimer make three
  // segments, so 3 x 10 = 30 reads, over at least 300 ms of virtual time.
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
  // The fake adds a node for port 3 and the port drops this one, so the count ends at 2 and the
  // port 1 node stays first. The test does not touch old again, as its node has left the tree.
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

TEST_F(HostPortTest, TheThirdFlagAsksForAWarmResetAndTheFourthLeavesTheResetOut) {
  CDeviceNode root;
  root.SetChildren(new CDeviceNodeList());
  topology = &root;
  RETURN_CODE result = -1;
  // The interface takes the two flags in the other order: (true, false) here arrives as (false,
  // true). The second run replaces the node of the first, so one child remains at the end.
  ASSERT_NE(port.ReEnumerate(true, &result, true, false), nullptr);
  EXPECT_EQ(iface.lastFlags, (std::pair<bool, bool>{false, true})) << "(skip reset, warm reset)";
  ASSERT_NE(port.ReEnumerate(true, &result, false, true), nullptr);
  EXPECT_EQ(iface.lastFlags, (std::pair<bool, bool>{true, false}));
  EXPECT_EQ(root.GetChildren()->Count(), 1);
}

TEST_F(HostPortTest, L1SupportFromTheDriverOrTheUsb2ProtocolCapability) {
  bool supported = true;
  iface.infoResult = kGeneralFailure;
  EXPECT_EQ(port.SupportsL1C(supported), kGeneralFailure);
  EXPECT_FALSE(supported);
  iface.infoResult = 0;
  // Version 0x0100 is answered without the capability walk: the map is still empty, so a read
  // would fail.
  iface.infoVersion = 0x0100;
  EXPECT_EQ(port.SupportsL1C(supported), 0);
  EXPECT_TRUE(supported);
  // Older driver: walk the list from HCCPARAMS1 (offset 0x20 words = 0x80).
  iface.infoVersion = 0x00FF;
  iface.capabilities[0x10] = 0x00200000;
  // The low byte 2 is the protocol capability ID, the next byte the distance in words, the top
  // byte the major version. 0x80 + 4 x 4 = 0x90 is the next entry, whose support bits sit 8 bytes
  // in, at 0x98.
  iface.capabilities[0x80] = 0x03000402;  // USB 3 protocol, next 4 words on
  iface.capabilities[0x88] = 0;
  iface.capabilities[0x90] = 0x02000002;  // USB 2 protocol, last
  iface.capabilities[0x98] = 1u << 16;    // L1 capable
  EXPECT_EQ(port.SupportsL1C(supported), 0);
  EXPECT_TRUE(supported);
  // Hardware LPM (HLC) and BESL LPM (BLC) alone are not L1 support.
  iface.capabilities[0x98] = (1u << 19) | (1u << 20);
  EXPECT_EQ(port.SupportsL1C(supported), 0);
  EXPECT_FALSE(supported);
  iface.capabilities[0x98] = 0;
  EXPECT_EQ(port.SupportsL1C(supported), 0);
  EXPECT_FALSE(supported);
  // A distance of 0 ends the list, and finding no USB 2 entry is a successful answer of not
  // supported.
  iface.capabilities[0x80] = 0x03000002;  // no USB 2 capability in the list
  EXPECT_EQ(port.SupportsL1C(supported), 0);
  EXPECT_FALSE(supported);
  // A distance of 1 word leads to 0x84, which is not in the map, so the result is an error and not
  // a plain no.
  iface.capabilities[0x80] = 0x03000102;  // the next capability cannot be read
  EXPECT_EQ(port.SupportsL1C(supported), kGeneralFailure);
  EXPECT_FALSE(supported);
  iface.capabilities[0x10] = 0;
  EXPECT_EQ(port.SupportsL1C(supported), kGeneralFailure);
}

// --- xHCI root ports ---

class XhciPortTest : public ::testing::Test {
 protected:
  // Resume polls with delays, which virtual time makes cheap. TearDown restores the real clock
  // even after a fatal check ends the test body.
  void SetUp() override { kx::platform::SetVirtualTimeForTesting(true); }
  void TearDown() override { kx::platform::SetVirtualTimeForTesting(false); }
  void Status(uint32_t value) { iface.operational[0x410] = value; }  // port 2's PORTSC
  PortInterface iface;
  CDeviceNode* topology = nullptr;
  CXHCIHostPort port{&iface, &topology, 2};
};

TEST_F(XhciPortTest, RegistersOfTheNthPortSet) {
  // Port register sets are 0x10 bytes apart from 0x400 and ports count from 1: port 2 is at 0x400
  // + 1 x 0x10 = 0x410.
  CXHCIHostPort first(&iface, &topology, 1);
  EXPECT_EQ(first.PortSC().offset, 0x400u);
  EXPECT_EQ(port.PortSC().offset, 0x410u);
  EXPECT_EQ(port.PortPMSC().offset, 0x414u);
  EXPECT_EQ(port.PortLI().offset, 0x418u);
  EXPECT_EQ(port.PortSC().space, 1u);
}

struct PortscCase {
  int32_t selector;
  uint32_t portsc;
  RETURN_CODE answer;
};
class PortscBits : public XhciPortTest, public ::testing::WithParamInterface<PortscCase> {};

// The link state sits in bits 5 to 8 of PORTSC: Link(3) is 0x60, the suspended state U3.
constexpr uint32_t Link(uint32_t state) { return state << 5; }

TEST_P(PortscBits, DecodeIntoHubVocabulary) {
  Status(GetParam().portsc);
  iface.operational[0x414] = 0x1;  // PORTPMSC: L1 success
  uint32_t read = 0;
  EXPECT_EQ(port.GetPortStatusBitState(Sel(GetParam().selector), &read), GetParam().answer);
  EXPECT_EQ(read, GetParam().portsc);
}

// Selectors 35 and 36 answer with a field's number, not a bit state: 36 gives 2 for Link(2), 35
// gives the 1 set in PORTPMSC. Selector 18 is the inverse of 25 and 37 on bit 22, and 39 reports
// set for link state 0 but clear for 2.
INSTANTIATE_TEST_SUITE_P(
    Table, PortscBits,
    ::testing::Values(PortscCase{0, 0x1, kBitSet}, PortscCase{1, 0x2, kBitSet}, PortscCase{1, 0x1, kBitClear},
                      PortscCase{2, Link(3), kBitSet}, PortscCase{2, Link(2), kBitClear},
                      PortscCase{3, 0x8, kBitSet}, PortscCase{4, 0x10, kBitSet}, PortscCase{8, 0x200, kBitSet},
                      PortscCase{16, 1u << 17, kBitSet}, PortscCase{17, 1u << 18, kBitSet},
                      PortscCase{18, 1u << 22, kBitClear}, PortscCase{18, 0, kBitSet},
                      PortscCase{25, 1u << 22, kBitSet}, PortscCase{37, 1u << 22, kBitSet},
                      PortscCase{19, 1u << 20, kBitSet}, PortscCase{23, Link(1), kBitSet},
                      PortscCase{24, Link(2), kBitSet}, PortscCase{31, Link(15), kBitSet},
                      PortscCase{33, 0, kBitSet}, PortscCase{35, 0, 1}, PortscCase{36, Link(2), 2},
                      PortscCase{39, Link(2), kBitClear}, PortscCase{39, Link(0), kBitSet},
                      PortscCase{9, 0xFFFFFFFF, kBitUnknown}));

TEST_F(XhciPortTest, SpeedFromPortsc) {
  const std::pair<uint32_t, _USB_DEVICE_SPEED> table[] = {
      {1, UsbFullSpeed}, {2, UsbLowSpeed}, {3, UsbHighSpeed}, {4, UsbSuperSpeed}, {5, UsbSuperSpeedPlus},
      {6, UsbSuperSpeedPlusGen1x2}, {7, UsbSuperSpeedPlusGen2x2}, {0, kNoSpeed}, {9, kNoSpeed}};
  for (const auto& [field, speed] : table) {
    // The speed field starts at bit 10: 3 << 10 = 0xC00 is high speed. Fields 0 and 9 have no
    // speed assigned.
    Status(field << 10);
    EXPECT_EQ(port.GetDeviceSpeed(), speed) << field;
  }
  iface.operational.clear();
  EXPECT_EQ(port.GetDeviceSpeed(), kNoSpeed);
  EXPECT_EQ(port.GetPortStatusBitState(Sel(0)), kBitUnknown);
}

TEST_F(XhciPortTest, WarmResetOnlyOnSuperSpeedPorts) {
  // Before SetSuperSpeed a warm request falls back to the plain reset, selector 4; afterwards
  // Reset(true) uses selector 28 and Reset(false) still uses 4.
  port.Reset(true);
  port.SetSuperSpeed(true);
  port.Reset(true);
  port.Reset(false);
  ASSERT_EQ(iface.calls.size(), 3u);
  EXPECT_EQ(iface.calls[0].selector, 4);
  EXPECT_EQ(iface.calls[1].selector, 28);
  EXPECT_EQ(iface.calls[2].selector, 4);
}

TEST_F(XhciPortTest, SuperSpeedResumePollsPerLinkSegment) {
  port.SetSuperSpeed(true);
  // One cable retimer makes two segments, hence 2 x 10 = 20 reads.
  port.CableRetimerCount(1);
  Status(Link(3));
  iface.operationalReads.clear();
  EXPECT_EQ(port.Resume(), kTransferTimeout);
  EXPECT_EQ(iface.operationalReads.size(), 20u);
  Status(Link(3));
  iface.suspendedReads = 4;
  EXPECT_EQ(port.Resume(), 0);
}

TEST_F(XhciPortTest, Usb2ResumeSignalsResumeThenClearsIt) {
  // PORTSC 0 is already link state U0, so the wait succeeds. Without SuperSpeed the port drives
  // the resume itself: it sets selector 31 and then clears it.
  Status(0);
  EXPECT_EQ(port.Resume(), 0);
  ASSERT_EQ(iface.calls.size(), 2u);
  EXPECT_EQ(iface.calls[0], (FeatureCall{true, 2, 31, 0, 0}));
  EXPECT_EQ(iface.calls[1], (FeatureCall{false, 2, 31, 0, 0}));
}

TEST_F(XhciPortTest, L1SuspendWritesPortpmscThenReadsTheL1Status) {
  iface.operational[0x414] = 0xABCD0005;  // L1 status 5 kept, the rest replaced
  Status(0);
  unsigned char l1 = 0;
  EXPECT_EQ(port.L1Suspend(7, 4, 0, &l1, 1), 0);
  // Written out this is 0xABCD074D: 7 from bit 8 up, 4 from bit 4 up, bit 3 set, and the upper
  // half and the low three status bits as they were.
  EXPECT_EQ(iface.operational[0x414], 0xABCD0000u | 7u << 8 | 4u << 4 | 1u << 3 | 5u);
  EXPECT_EQ(iface.calls.back(), (FeatureCall{true, 2, 33, 0, 0}));
  EXPECT_EQ(l1, 5);
  // Status 5 is not the success value 1, so selector 33 reports clear.
  EXPECT_EQ(port.GetPortStatusBitState(Sel(33)), kBitClear);
}

TEST_F(XhciPortTest, ReEnumerationPassesItsFlagsSwapped) {
  CDeviceNode root;
  root.SetChildren(new CDeviceNodeList());
  topology = &root;
  RETURN_CODE result = -1;
  EXPECT_NE(port.ReEnumerate(false, &result, true, false), nullptr);
  EXPECT_EQ(iface.lastFlags, (std::pair<bool, bool>{false, true}));
  EXPECT_EQ(result, 0);
}

// --- Host controllers ---

TEST(HostController, RootPortsTakeTheirProtocolFromTheTable) {
  PortInterface iface;
  // Each row is first port, port count, major and minor version: ports 1 and 2 are USB 2.0, ports
  // 3 and 4 USB 3.1. Ports count from 1, so 0 and 5 give null below.
  iface.rows = {{1, 2, 2, 0}, {3, 2, 3, 1}};
  CHostController controller(&iface, 4);
  EXPECT_EQ(controller.GetNumberHostPorts(), 4);
  EXPECT_EQ(controller.GetHostPort(0), nullptr);
  EXPECT_EQ(controller.GetHostPort(5), nullptr);
  ASSERT_NE(controller.GetHostPort(4), nullptr);
  EXPECT_EQ(controller.GetHostPort(4)->GetPortNumber(), 4);
  EXPECT_FALSE(controller.GetHostPort(2)->IsSuperSpeed());
  EXPECT_TRUE(controller.GetHostPort(3)->IsSuperSpeed());
  auto* xhci = dynamic_cast<CXHCIHostPort*>(controller.GetHostPort(3));
  ASSERT_NE(xhci, nullptr);
  EXPECT_EQ(xhci->GetMajorVersion(), 3);
  EXPECT_EQ(xhci->GetMinorVersion(), 1);
  EXPECT_TRUE(controller.HasSuperSpeedPlusPorts());
  iface.rows = {{1, 4, 3, 0}};
  EXPECT_FALSE(CHostController(&iface, 4).HasSuperSpeedPlusPorts());
  CHostController bare(nullptr, 4);
  EXPECT_EQ(bare.GetHostPort(1), nullptr);
}

TEST(HostController, AFailedEnumerationLeavesNoTree) {
  kx::platform::SetVirtualTimeForTesting(true);
  PortInterface iface;
  CHostController controller(&iface, 2);
  iface.embeddedHub = 1;
  EXPECT_EQ(controller.Enumerate(false), 0);
  ASSERT_NE(controller.GetTopology(), nullptr);
  EXPECT_TRUE(controller.HasEmbeddedHub());
  EXPECT_EQ(iface.enumeratedPorts, 2u);
  // The second run starts with a tree in place; the failure code comes back unchanged, and neither
  // the old tree nor the new one remains.
  iface.enumerateResult = static_cast<RETURN_CODE>(0x80007001u);
  EXPECT_EQ(controller.Enumerate(false), static_cast<RETURN_CODE>(0x80007001u));
  EXPECT_EQ(controller.GetTopology(), nullptr);
  kx::platform::SetVirtualTimeForTesting(false);
}

TEST(HostController, FindSearchesTwoHubsDeepButNeverTheRoot) {
  PortInterface iface;
  CHostController controller(nullptr, 0);
  CDeviceNode root;
  root.SetAddress(0);
  root.SetChildren(new CDeviceNodeList());
  root.GetChildren()->AddNode()->SetAddress(1);
  CDeviceNode* hub1 = root.GetChildren()->AddNode();
  hub1->SetAddress(2);
  hub1->SetChildren(new CDeviceNodeList());
  CDeviceNode* hub2 = hub1->GetChildren()->AddNode();
  hub2->SetAddress(3);
  hub2->SetChildren(new CDeviceNodeList());
  CDeviceNode* deep = hub2->GetChildren()->AddNode();
  deep->SetAddress(7);
  EXPECT_EQ(controller.Find(&root, 7), deep);
  EXPECT_EQ(controller.Find(&root, 3), hub2);
  // The root's own address is 0, yet a search for 0 finds nothing, as the root itself is not
  // compared.
  EXPECT_EQ(controller.Find(&root, 0), nullptr);
  EXPECT_EQ(controller.Find(&root, 9), nullptr);
  EXPECT_EQ(controller.Find(nullptr, 7), nullptr);
}

TEST(PortListWrapper, MovesLeaveTheSourceEmpty) {
  CPortListWrapper a;
  a.get().push_back({1, 2, 2, 0});
  // Copied before the move, while a still holds its row for the comparison.
  CPortListWrapper copy(a);
  EXPECT_EQ(copy.get(), a.get());
  CPortListWrapper moved(std::move(a));
  EXPECT_EQ(moved.get().size(), 1u);
  EXPECT_TRUE(a.get().empty());  // NOLINT(bugprone-use-after-move)
}

}  // namespace
