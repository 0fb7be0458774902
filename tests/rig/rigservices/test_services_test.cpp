// The test-services root over hand-built trees: which nodes the device and
// hub lists take, the walks and their filters, hub and port selection, the
// searches by place and identity, the ports above a device, the
// creating-thread rule, controller selection and endpoint reservation.
#include <rigservices/device_node.h>
#include <rigservices/host_controller.h>
#include <rigservices/hub_device.h>
#include <rigservices/test_device.h>
#include <rigservices/test_services.h>

#include "recording_interface.h"

#include <benchcore/OutputBuffer.h>
#include <benchcore/UIUpdate.h>
#include <corekit/exceptions.h>
#include <platform/clock.h>
#include <platform/thread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace rigservices;

// The casts give values with the top bit set, so the sign test in
// TreeInterface::ReEnumerateHubPort takes them for failures. Tests compare whole codes, because
// several failures differ only in which one the services pass on.
constexpr RETURN_CODE kAccessDenied = static_cast<RETURN_CODE>(0x80001002u);
constexpr RETURN_CODE kNoDeviceAttached = static_cast<RETURN_CODE>(0x80007009u);
constexpr RETURN_CODE kEndpointNotFound = static_cast<RETURN_CODE>(0x80003005u);
constexpr RETURN_CODE kEndpointRefused = static_cast<RETURN_CODE>(0x8000300Au);

// Lets the tables and trees use raw numbers, including ones such as 0 that neither list accepts.
tagTS_DEVICE_TYPE Kind(int32_t value) { return static_cast<tagTS_DEVICE_TYPE>(value); }

// Fields not named here stay zero. The tree builder passes a device's address as serialIndex, so
// devices that share vendor and product still differ in the third value of the identity search.
_USB_DEVICE_DESCRIPTOR Identity(uint16_t vid, uint16_t pid, uint8_t serialIndex = 0) {
  _USB_DEVICE_DESCRIPTOR d{};
  d.bLength = 18;
  d.bDescriptorType = 1;
  d.bcdUSB = 0x0200;
  d.bMaxPacketSize0 = 64;
  d.idVendor = vid;
  d.idProduct = pid;
  d.iSerialNumber = serialIndex;
  return d;
}

// An endpoint whose answers the test sets.
class FakeEndPoint : public CEndPoint {
 public:
  explicit FakeEndPoint(CTSInterface* iface) : CEndPoint(iface) {}
  RETURN_CODE CheckRequirements(tagTS_USB_ENDPOINT_TYPE, _USB_DEVICE_SPEED, unsigned char direction, uint32_t,
                                unsigned char, unsigned char) override {
    // A set refusal wins over the direction test, so a test can make an endpoint of the right
    // direction fail with a code of its choice.
    if (refusal != 0) return refusal;
    // Direction 1 asks for IN and 0 for OUT. A mismatch gives the general failure, which the
    // services do not report as such: a search that meets only mismatches ends in
    // kEndpointNotFound.
    return direction == in ? 0 : kGeneralFailure;
  }
  // Succeeds even when no partner was set, and then hands back null.
  RETURN_CODE GetLoopBackPartner(CEndPoint** out) override {
    *out = partner;
    return 0;
  }
  unsigned char in = 0;
  RETURN_CODE refusal = 0;
  CEndPoint* partner = nullptr;
};

// A compliance test device as the endpoint walk sees it: the test-device
// flag and an endpoint table.
class FakeTestDevice : public CDevice {
 public:
  FakeTestDevice(CTSInterface* iface, unsigned char address)
      : CDevice(iface, address, nullptr, UsbHighSpeed, 0, 1, 0, 0, 0, nullptr) {
    // The base constructor gets no descriptor here, so the flag is set by hand. The plain device
    // in the reservation tree does not get it.
    m_bTestDevice = true;
  }
  // The index runs over the order in which Add was called. Past the last entry the answer is null,
  // so a caller can count upwards without knowing the size.
  CEndPoint* GetEndPoint(unsigned char index) override {
    return index < endpoints.size() ? endpoints[index].get() : nullptr;
  }
  // The device keeps ownership and the caller gets a plain pointer. That pointer stays valid while
  // more endpoints are added, because the vector moves the unique_ptr and not the endpoint.
  FakeEndPoint* Add(unsigned char in) {
    endpoints.push_back(std::make_unique<FakeEndPoint>(m_pInterface));
    endpoints.back()->in = in;
    return endpoints.back().get();
  }
  std::vector<std::unique_ptr<FakeEndPoint>> endpoints;
};

// A test-stack interface whose enumeration hands over a tree the test builds.
class TreeInterface : public RecordingInterface {
 public:
  TreeInterface() { checkLock = false; }
  // Four root ports: enough for the trees below, whose highest root port is 4 in the MUTT test.
  RETURN_CODE GetNumberOfHCPorts(uint32_t& ports) override {
    ports = 4;
    return 0;
  }
  // The tree is handed over even when result is a failure, which lets a test check that the
  // services drop it. Without a build function the caller's node pointer is left untouched.
  RETURN_CODE Enumerate(uint32_t, CDeviceNode** node, uint8_t*, bool flag) override {
    ++enumerations;
    lastFlag = flag;
    if (build) *node = build(this);
    return result;
  }
  // Counted apart from Enumerate, so a test can prove which of the two paths a selection took.
  RETURN_CODE EnumerateNoEnum(uint32_t, CDeviceNode** node, uint8_t*) override {
    ++noEnumCalls;
    if (build) *node = build(this);
    return result;
  }
  RETURN_CODE ReEnumerateHubPort(CDeviceNode* node, uint8_t port, bool, CDeviceNode** newNode, bool,
                                 bool) override {
    // The request is recorded before the result is looked at, so a failing call can be checked
    // too. The callback runs only for a non-negative result; otherwise the caller gets a null node
    // along with the code.
    reEnumerated = {node, port};
    *newNode = reEnumerationResult >= 0 && reEnumerate ? reEnumerate(node, port) : nullptr;
    return reEnumerationResult;
  }

  // Runs once for each enumeration and makes new nodes and devices each time. Device pointers a
  // test has saved therefore belong to an older tree, unless the function stores the new ones as
  // BuildStandardTree does.
  std::function<CDeviceNode*(CTSInterface*)> build;
  RETURN_CODE result = 0;
  int enumerations = 0;
  int noEnumCalls = 0;
  bool lastFlag = false;
  std::pair<CDeviceNode*, uint8_t> reEnumerated{nullptr, 0};
  // Hangs the node a successful re-enumeration finds on the hub's port.
  std::function<CDeviceNode*(CDeviceNode* hubNode, uint8_t port)> reEnumerate;
  RETURN_CODE reEnumerationResult = 0;
};

// Nodes hung under a root the way the enumeration hangs them.
class TreeBuilder {
 public:
  // The builder has no destructor and frees nothing: the tree belongs to whoever receives Root().
  // A builder can therefore be a local variable in a build function.
  explicit TreeBuilder(CTSInterface* iface) : iface_(iface), root_(new CDeviceNode) {
    root_->m_NodeType = TS_ROOT_NODE;
    root_->SetAddress(0);
  }
  CDeviceNode* Root() const { return root_; }

  // The child list is created on first use. Children keep the order of the calls, and that order
  // decides the order of the lists the tests expect.
  CDeviceNode* Hang(CDeviceNode* parent, uint32_t port, tagTS_DEVICE_TYPE kind, CDevice* device) {
    if (parent->GetChildren() == nullptr) parent->SetChildren(new CDeviceNodeList);
    CDeviceNode* node = parent->GetChildren()->AddNode();
    node->m_PortNumber = port;
    node->m_NodeType = kind;
    node->m_pParent = parent;
    // Nodes directly under the root have depth 0, not 1, and each further tier adds one. In the
    // standard tree h1 is 0, h2 is 1 and d3 is 2, while the device's own depth for d3 is logged as
    // 3.
    node->m_Depth = static_cast<uint8_t>(parent == root_ ? 0 : parent->m_Depth + 1);
    // Node and device point at each other, because the services go from tree to device when they
    // build lists and from device to node when they look for a parent. Address and route are
    // copied from the device so both sides agree. With a null device the node keeps only port,
    // kind, parent and depth.
    if (device != nullptr) {
      node->SetDevice(device);
      device->SetDeviceNode(node);
      unsigned char address = 0;
      device->GetAddress(&address);
      node->SetAddress(address);
      node->m_RouteString = device->GetRouteString();
    }
    return node;
  }
  // The address is also used as the serial index, and the default product is shared. Identity
  // searches for devices with product 0x1000 are thus decided by the last value alone.
  CDevice* Device(unsigned char address, _USB_DEVICE_SPEED speed, uint32_t route, unsigned char rootPort,
                  uint16_t pid = 0x1000) {
    const _USB_DEVICE_DESCRIPTOR d = Identity(0x1234, pid, address);
    return new CDevice(iface_, address, &d, speed, route, rootPort, 0, 0, address, nullptr);
  }
  // Hubs get a product of their own, serial index 0 and four ports, so 5 is the first port number
  // out of range.
  CHubDevice* Hub(unsigned char address, _USB_DEVICE_SPEED speed, uint32_t route, unsigned char rootPort) {
    const _USB_DEVICE_DESCRIPTOR d = Identity(0x1234, 0x0100, 0);
    return new CHubDevice(iface_, address, &d, speed, route, rootPort, 0, 0, address, nullptr, 4);
  }

 private:
  CTSInterface* iface_;
  CDeviceNode* root_;
};

// The services with controllers over test interfaces instead of the driver.
class Services : public CXhciTestServices {
 public:
  // The returned pointer lets the test steer the interface after it has been registered. Nothing
  // in the fixture deletes it.
  TreeInterface* AddTreeHost(uint32_t index) {
    auto* iface = new TreeInterface;
    AddHost(index, iface);
    return iface;
  }
};

// The verbose lines the services write, as one text.
class GuiCapture {
 public:
  // The variable is set before the gate is reset, so that the gate is worked out again from the
  // new level. Only lines written after construction are caught, so a test that wants the rebuild
  // lines must create this object before it selects.
  GuiCapture() {
    ::setenv("KX_VERBOSITY_LEVEL", "6", 1);
    COutputBuffer::ResetVerboseGateForTesting();
    CHARFORMAT2A format{};
    format.cbSize = 84;
    COutputBuffer::InitializeDefaultFormatInfo(format);
    buffer_ = std::make_unique<COutputBuffer>();
    CUIUpdate::GetUIUpdate()->SetOutputBuffer(buffer_.get());
  }
  // The buffer is detached here, before the member that owns it is destroyed, so the shared UI
  // object is not left pointing at freed memory. The level is then put back for the tests that
  // follow.
  ~GuiCapture() {
    CUIUpdate::GetUIUpdate()->SetOutputBuffer(nullptr);
    ::unsetenv("KX_VERBOSITY_LEVEL");
    COutputBuffer::ResetVerboseGateForTesting();
  }
  // Items without text are skipped and each 16-bit character is cut to one byte, which is lossless
  // for the plain ASCII lines searched for here. No items gives an empty string.
  std::string Take() {
    std::string text;
    auto items = buffer_->GetText();
    if (!items) return text;
    for (const COutputItem& item : *items) {
      if (!item.HasText()) continue;
      for (char16_t c : *item.m_pText) text.push_back(static_cast<char>(c));
    }
    return text;
  }

 private:
  std::unique_ptr<COutputBuffer> buffer_;
};

class TestServicesTest : public ::testing::Test {
 protected:
  // The build function is only stored here. h1 to d5 stay null until a test selects or enumerates,
  // so a test must call Select() before it uses them.
  void SetUp() override {
    kx::platform::SetVirtualTimeForTesting(true);  // each enumeration settles 250 ms first
    iface = services.AddTreeHost(0);
    iface->build = [this](CTSInterface* i) { return BuildStandardTree(i); };
  }
  // The virtual clock is a process-wide switch, so it is turned off again for tests outside this
  // fixture.
  void TearDown() override { kx::platform::SetVirtualTimeForTesting(false); }

  // Uses the services' own controller walk and so moves its cursor. A test in the middle of a
  // FindNextHC walk must not call this. An index past the last controller gives null.
  CHostController* Controller(uint32_t index = 0) {
    CHostController* c = services.FindFirstHC();
    for (uint32_t i = 0; i < index && c != nullptr; ++i) c = services.FindNextHC();
    return c;
  }

  // root port 1: HS hub h1 (ports: 1 HS device d1, 2 FS device d2, 3 HS hub h2 with an LS device d3 on
  // port 2); root port 2: SS device d4; root port 3: a node of no listed kind with an SSP device d5 below.
  CDeviceNode* BuildStandardTree(CTSInterface* i) {
    TreeBuilder t(i);
    h1 = t.Hub(1, UsbHighSpeed, 0x0, 1);
    CDeviceNode* n1 = t.Hang(t.Root(), 1, TS_HS_HUB, h1);
    d1 = t.Device(2, UsbHighSpeed, 0x1, 1);
    t.Hang(n1, 1, TS_HS_DEVICE, d1);
    d2 = t.Device(3, UsbFullSpeed, 0x2, 1);
    t.Hang(n1, 2, TS_FS_DEVICE, d2);
    h2 = t.Hub(4, UsbHighSpeed, 0x3, 1);
    CDeviceNode* n2 = t.Hang(n1, 3, TS_HS_HUB, h2);
    // A route string holds one hex digit per hub tier, the lowest digit being the port on the
    // first hub. d3 sits on port 2 of h2, which sits on port 3 of h1, so its route is 0x23 and
    // h2's is 0x3.
    d3 = t.Device(5, UsbLowSpeed, 0x23, 1, 0x2000);
    t.Hang(n2, 2, TS_LS_DEVICE, d3);
    d4 = t.Device(6, UsbSuperSpeed, 0x0, 2);
    t.Hang(t.Root(), 2, TS_SS_DEVICE, d4);
    // This node has a kind neither list takes and no device, yet it has a child. It shows that the
    // rebuild goes on below a node it leaves out, and it gives d5 a parent without a hub.
    CDeviceNode* odd = t.Hang(t.Root(), 3, Kind(0), nullptr);
    d5 = t.Device(7, UsbSuperSpeedPlus, 0x1, 3);
    t.Hang(odd, 1, TS_SSP_DEVICE, d5);
    return t.Root();
  }

  // The filter is given only to the first call; the services keep it for the next ones. The walk
  // runs to its end, so the device cursor a test had before is lost.
  std::vector<CDevice*> Devices(tagTS_DEVICE_TYPE filter = CXhciTestServices::kAnyDevice) {
    std::vector<CDevice*> out;
    for (CDevice* d = services.FindFirstDevice(filter); d != nullptr; d = services.FindNextDevice()) {
      out.push_back(d);
    }
    return out;
  }
  std::vector<CDevice*> Hubs() {
    std::vector<CDevice*> out;
    for (CDevice* d = services.FindFirstHub(); d != nullptr; d = services.FindNextHub()) out.push_back(d);
    return out;
  }
  // A fatal assertion in a helper leaves only the helper. If the selection fails, the test is
  // marked as failed but its remaining lines still run.
  void Select() { ASSERT_EQ(services.SelectHostController(Controller(), false, false), 0); }

  Services services;
  TreeInterface* iface = nullptr;
  CHubDevice* h1 = nullptr;
  CHubDevice* h2 = nullptr;
  CDevice* d1 = nullptr;
  CDevice* d2 = nullptr;
  CDevice* d3 = nullptr;
  CDevice* d4 = nullptr;
  CDevice* d5 = nullptr;
};

TEST_F(TestServicesTest, ListsHoldTheTreeInTopologyOrderAndLeaveOtherKindsOut) {
  GuiCapture gui;
  Select();
  // The order is depth first: d3 below h2 comes before d4, because all of root port 1 is finished
  // before root port 2 begins.
  EXPECT_EQ(Devices(), (std::vector<CDevice*>{d1, d2, d3, d4, d5}));
  EXPECT_EQ(Hubs(), (std::vector<CDevice*>{h1, h2}));
  const std::string lines = gui.Take();
  EXPECT_NE(lines.find("REBUILT DEVICE ARRAY. device count: 5, hub count: 2."), std::string::npos) << lines;
  EXPECT_NE(lines.find("Unknown device type 0, not adding to array."), std::string::npos);
  EXPECT_NE(lines.find("Unknown device type 14, not adding to array."), std::string::npos);  // the root
  EXPECT_NE(lines.find("Adding USB 2 hub type 2 to hub array."), std::string::npos);
  EXPECT_NE(lines.find("Adding USB device type 6 to device array.  IsTestDevice = 0"), std::string::npos);
  // d3 hangs two tiers below the root: depth 3 counted from the root's 0.
  EXPECT_NE(lines.find("    (From Device) Address: 5, Speed: 0, depth: 3, Parent Port: 0."), std::string::npos);
  // The node's values come from Hang and the device's from its constructor arguments, so the two
  // lines may differ for the same device, as they do here in depth and parent port.
  EXPECT_NE(lines.find("    (From Node) Address: 5, Depth: 2, Parent Port: 2, RouteString: 0x00023."),
            std::string::npos);
}

TEST_F(TestServicesTest, WalksStopAtTheEndAndStartOnlyAfterAFirst) {
  Select();
  EXPECT_EQ(services.FindNextDevice(), nullptr);  // a rebuild leaves the cursors at the end
  EXPECT_EQ(services.FindNextHub(), nullptr);
  Devices();
  // Asked twice, because a walk that has ended must stay ended and not wrap round to d1.
  EXPECT_EQ(services.FindNextDevice(), nullptr);
  EXPECT_EQ(services.FindNextDevice(), nullptr);
  EXPECT_EQ(services.FindFirstDevice(CXhciTestServices::kAnyDevice), d1);
}

struct KindCase {
  int32_t kind;
  const char* line;  // null: the node is in neither list
};
class NodeKinds : public TestServicesTest, public ::testing::WithParamInterface<KindCase> {};

// The device is the same high-speed one for each row, so a difference in the outcome can only come
// from the kind on the node. Even a hub kind carries a plain device here, which shows that the
// list is chosen without looking at the device's class.
TEST_P(NodeKinds, DecideWhichListANodeJoins) {
  const KindCase c = GetParam();
  iface->build = [c](CTSInterface* i) {
    TreeBuilder t(i);
    t.Hang(t.Root(), 1, Kind(c.kind), t.Device(9, UsbHighSpeed, 0x0, 1));
    return t.Root();
  };
  GuiCapture gui;
  Select();
  const std::string lines = gui.Take();
  // The search by place covers hubs as well as devices, so this one call tells whether the node
  // joined either list.
  const bool listed = services.FindDevice(static_cast<unsigned char>(1), 0u) != nullptr;
  if (c.line == nullptr) {
    EXPECT_FALSE(listed);
    // The comma after the number stops kind 1 from matching 14 or 17. For kind 14 the root writes
    // the same line in each run, so in that row it is the search above and the missing device line
    // below that prove the point.
    EXPECT_NE(lines.find("Unknown device type " + std::to_string(c.kind) + ","), std::string::npos) << lines;
    EXPECT_EQ(lines.find("(From Device)"), std::string::npos);
  } else {
    EXPECT_TRUE(listed);
    EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
    EXPECT_NE(lines.find("(From Device) Address: 9, Speed: 2, depth: 1"), std::string::npos) << lines;
  }
}

// Kinds 2 and 3 are logged as USB 2 hubs, and 15, 19, 25 and 26 as USB 3 hubs. Kinds 20 and 21 act
// as group filters in the next table and are refused as kinds of a node.
INSTANTIATE_TEST_SUITE_P(
    Table, NodeKinds,
    ::testing::Values(KindCase{2, "Adding USB 2 hub type 2 to hub array."},
                      KindCase{3, "Adding USB 2 hub type 3 to hub array."},
                      KindCase{4, "Adding USB device type 4 to device array."},
                      KindCase{5, "Adding USB device type 5 to device array."},
                      KindCase{6, "Adding USB device type 6 to device array."},
                      KindCase{13, "Adding USB device type 13 to device array."},
                      KindCase{15, "Adding USB 3 hub type 15 to hub array."},
                      KindCase{18, "Adding USB device type 18 to device array."},
                      KindCase{19, "Adding USB 3 hub type 19 to hub array."},
                      KindCase{22, "Adding USB device type 22 to device array."},
                      KindCase{23, "Adding USB device type 23 to device array."},
                      KindCase{24, "Adding USB device type 24 to device array."},
                      KindCase{25, "Adding USB 3 hub type 25 to hub array."},
                      KindCase{26, "Adding USB 3 hub type 26 to hub array."}, KindCase{0, nullptr},
                      KindCase{7, nullptr}, KindCase{14, nullptr}, KindCase{17, nullptr}, KindCase{20, nullptr},
                      KindCase{21, nullptr}));

struct MatchCase {
  int32_t filter, kind;
  bool match;
};
class TypeMatch : public ::testing::TestWithParam<MatchCase> {};

// The filter is the first argument and the node's kind the second, and the order matters: filter
// 20 accepts kind 6, but 6 is no group and would accept only itself.
TEST_P(TypeMatch, FollowsTheGroups) {
  EXPECT_EQ(CXhciTestServices::DoesDeviceTypeMatch(Kind(GetParam().filter), Kind(GetParam().kind)),
            GetParam().match);
}

// Groups are not plain ranges: 21 takes 15 and 17 but not 14 or 16. Kind 17 answers to both groups
// although a node of that kind joins neither list.
INSTANTIATE_TEST_SUITE_P(
    Table, TypeMatch,
    ::testing::Values(MatchCase{4, 4, true}, MatchCase{4, 5, false}, MatchCase{7, 4, false}, MatchCase{20, 20, true},
                      MatchCase{20, 2, true}, MatchCase{20, 6, true}, MatchCase{20, 17, true},
                      MatchCase{20, 1, false}, MatchCase{20, 7, false}, MatchCase{20, 13, false},
                      MatchCase{21, 13, true}, MatchCase{21, 15, true}, MatchCase{21, 17, true},
                      MatchCase{21, 18, true}, MatchCase{21, 19, true}, MatchCase{21, 22, true},
                      MatchCase{21, 23, true}, MatchCase{21, 24, true}, MatchCase{21, 25, true},
                      MatchCase{21, 26, true}, MatchCase{21, 14, false}, MatchCase{21, 16, false},
                      MatchCase{21, 20, false}, MatchCase{21, 4, false}));

TEST_F(TestServicesTest, FilteredWalksMatchTheGroupOnlyForTheFirstDevice) {
  Select();
  // Kept as it is: after the first match the filter is compared as a kind,
  // and no node has the kind of a group.
  EXPECT_EQ(Devices(CXhciTestServices::kAnyUsb2Device), (std::vector<CDevice*>{d1}));
  EXPECT_EQ(Devices(CXhciTestServices::kAnySuperSpeedDevice), (std::vector<CDevice*>{d4}));
  // An exact kind does not suffer from this, since the later comparisons are against a real kind.
  // The tree holds one device of each kind asked for, and none of the last, which gives an empty
  // walk.
  EXPECT_EQ(Devices(TS_FS_DEVICE), (std::vector<CDevice*>{d2}));
  EXPECT_EQ(Devices(TS_SSP_DEVICE), (std::vector<CDevice*>{d5}));
  EXPECT_EQ(Devices(TS_GEN2X2_DEVICE), (std::vector<CDevice*>{}));
}

TEST_F(TestServicesTest, SelectingAHubOrAPortNarrowsTheLists) {
  Select();
  // Selecting a hub keeps the hub itself and what lies below it: h2 stays in the hub list and d3
  // in the device list.
  ASSERT_EQ(services.SelectHub(h2), 0);
  EXPECT_EQ(Hubs(), (std::vector<CDevice*>{h2}));
  EXPECT_EQ(Devices(), (std::vector<CDevice*>{d3}));
  // A port leaves only what hangs on it, so the selected hub drops out of the hub list while d3 on
  // port 2 stays.
  EXPECT_EQ(services.SelectPort(2), 0);
  EXPECT_EQ(Devices(), (std::vector<CDevice*>{d3}));
  EXPECT_EQ(Hubs(), (std::vector<CDevice*>{}));
  EXPECT_EQ(services.SelectPort(4), 0);  // nothing on that port: both lists empty
  EXPECT_EQ(Devices(), (std::vector<CDevice*>{}));
  EXPECT_EQ(Hubs(), (std::vector<CDevice*>{}));

  // h1 is not in the narrowed lists: the whole tree is searched again.
  ASSERT_EQ(services.SelectHub(h1), 0);
  EXPECT_EQ(Hubs(), (std::vector<CDevice*>{h1, h2}));
  EXPECT_EQ(Devices(), (std::vector<CDevice*>{d1, d2, d3}));

  // This hub was never hung in a tree, so neither the narrowed lists nor the whole tree can
  // contain it. The failed search has rebuilt the lists on its way, hence five devices afterwards
  // and not the three below h1.
  CHubDevice stranger(iface, 30, nullptr, UsbHighSpeed, 0, 1, 0, 0, 0, nullptr, 2);
  EXPECT_EQ(services.SelectHub(&stranger), kGeneralFailure);
  EXPECT_EQ(Hubs(), (std::vector<CDevice*>{h1, h2}));  // the rebuild from the root stays
  EXPECT_EQ(Devices().size(), 5u);
}

TEST_F(TestServicesTest, SelectPortWithoutASelectedHubChangesNothing) {
  Select();
  // With no hub selected the call reports success and not a failure, so the return code does not
  // tell a caller whether the lists were narrowed.
  EXPECT_EQ(services.SelectPort(1), 0);
  EXPECT_EQ(Devices().size(), 5u);
}

TEST_F(TestServicesTest, RemovingANodeKeepsTheWalkOnTheEntriesThatStay) {
  Select();
  EXPECT_EQ(services.FindFirstDevice(CXhciTestServices::kAnyDevice), d1);
  EXPECT_EQ(services.FindNextDevice(), d2);
  // d2 is the second entry and the cursor stands on it. Once it is gone d3 moves into its place,
  // so the next step must return d3; a cursor left unadjusted would skip to d4.
  services.RemoveDeviceFromArray(d2->GetDeviceNode());  // the entry under the cursor
  services.RemoveDeviceFromArray(nullptr);
  EXPECT_EQ(services.FindNextDevice(), d3);
  // Only the entry for this node goes. h2 and the devices below h1 stay listed although the hub
  // above them has left.
  services.RemoveDeviceFromArray(h1->GetDeviceNode());
  EXPECT_EQ(Hubs(), (std::vector<CDevice*>{h2}));
  EXPECT_EQ(Devices(), (std::vector<CDevice*>{d1, d3, d4, d5}));
}

TEST_F(TestServicesTest, FindDeviceByPlaceLooksAtHubsThenDevices) {
  Select();
  // Created after the selection, so the text holds the lines of the search and none from the
  // rebuild.
  GuiCapture gui;
  EXPECT_EQ(services.FindDevice(static_cast<unsigned char>(1), 0x23u), d3);
  const std::string lines = gui.Take();
  EXPECT_NE(lines.find("TARGET:  host port: 0x1, route string: 0x000023"), std::string::npos) << lines;
  EXPECT_NE(lines.find("  Looking at Hub Array:"), std::string::npos);
  // This line is written for an entry that was looked at, not for a match: route 3 is h2, while
  // the target is 0x23. The match is announced by the separate line further down.
  EXPECT_NE(lines.find("    Found:  host port: 0x1, route string: 000003"), std::string::npos);
  EXPECT_NE(lines.find("  Looking at device Array:"), std::string::npos);
  EXPECT_NE(lines.find("    Found device!"), std::string::npos);

  EXPECT_EQ(services.FindDevice(static_cast<unsigned char>(1), 0x3u), h2);
  EXPECT_EQ(services.FindDevice(static_cast<unsigned char>(2), 0x0u), d4);
  // Route 0x3 exists, but below root port 1. Port and route must both fit, so asking on root port
  // 2 finds nothing.
  EXPECT_EQ(services.FindDevice(static_cast<unsigned char>(2), 0x3u), nullptr);
  EXPECT_NE(gui.Take().find("    Couldn't find device!"), std::string::npos);
}

TEST_F(TestServicesTest, FindDeviceByIdentityMatchesAllThree) {
  Select();
  EXPECT_EQ(services.FindDevice(static_cast<unsigned short>(0x1234), static_cast<unsigned short>(0x2000),
                                static_cast<unsigned short>(5)),
            d3);
  // d1, d2, d4 and d5 share vendor and product, so the third value alone picks d5. The last search
  // mixes d3's product with d4's number and must fail.
  EXPECT_EQ(services.FindDevice(static_cast<unsigned short>(0x1234), static_cast<unsigned short>(0x1000),
                                static_cast<unsigned short>(7)),
            d5);
  EXPECT_EQ(services.FindDevice(static_cast<unsigned short>(0x1234), static_cast<unsigned short>(0x2000),
                                static_cast<unsigned short>(6)),
            nullptr);
}

TEST_F(TestServicesTest, FindPortWalksTheRouteString) {
  Select();
  CHostController* controller = Controller();
  EXPECT_EQ(services.FindPort(1, 0), controller->GetHostPort(1));
  EXPECT_EQ(services.FindPort(1, 0x3), h1->GetHubPort(3));
  // The digits are read from the lowest up: 3 leads from h1 to h2 on its port 3, then 2 names the
  // port on h2. The last digit names a port and needs no device on it, as port 4 of h1 shows
  // below.
  EXPECT_EQ(services.FindPort(1, 0x23), h2->GetHubPort(2));
  EXPECT_EQ(services.FindPort(2, 0x3), nullptr);  // no hub on root port 2
  EXPECT_EQ(services.FindPort(1, 0x4), h1->GetHubPort(4));
}

TEST_F(TestServicesTest, PortsAboveADevice) {
  Select();
  CHostController* controller = Controller();
  EXPECT_EQ(services.GetParentPortForDevice(d4), controller->GetHostPort(2));
  EXPECT_EQ(services.GetParentPortForDevice(h1), controller->GetHostPort(1));
  // The parent is the port directly above, on h2. The root port for the same device, asked for
  // further down, is found by climbing through h2 and h1 to root port 1.
  EXPECT_EQ(services.GetParentPortForDevice(d3), h2->GetHubPort(2));
  EXPECT_EQ(services.GetParentPortForDevice(nullptr), nullptr);
  EXPECT_EQ(services.GetParentPortForDevice(d5), nullptr);  // its parent node has no hub

  EXPECT_EQ(services.GetRootPortForDevice(d3), controller->GetHostPort(1));
  EXPECT_EQ(services.GetRootPortForDevice(d4), controller->GetHostPort(2));
  EXPECT_EQ(services.GetRootPortForPort(h2->GetHubPort(1)), controller->GetHostPort(1));
  // A host port is its own root port, so callers can pass either sort of port.
  EXPECT_EQ(services.GetRootPortForPort(controller->GetHostPort(3)), controller->GetHostPort(3));
  EXPECT_EQ(services.GetRootPortForPort(nullptr), nullptr);

  // This device has no node, so there is no tree to climb and the answer is null.
  CDevice loose(iface, 40, nullptr, UsbHighSpeed, 0, 1, 0, 0, 0, nullptr);
  EXPECT_EQ(services.GetRootPortForDevice(&loose), nullptr);
}

TEST_F(TestServicesTest, TheRootPortWalkEndsAtANodeWithoutParent) {
  // A branch cut loose from the tree: its top node has no parent. The walk
  // must end there instead of asking the same device again and again.
  Select();
  CDeviceNode* top = h2->GetDeviceNode();
  CDeviceNode* parent = top->m_pParent;
  top->m_pParent = nullptr;
  EXPECT_EQ(services.GetRootPortForDevice(d3), nullptr);
  EXPECT_EQ(services.GetRootPortForDevice(h2), nullptr);
  // Puts the branch back, so that the tree is whole again when the fixture is destroyed.
  top->m_pParent = parent;
}

TEST_F(TestServicesTest, ReEnumeratePortReplacesTheNodeOnThePortAndLeavesTheListsAsTheyWere) {
  Select();
  EXPECT_EQ(services.ReEnumeratePort(nullptr, 1, nullptr), nullptr);
  // Preset to a value the call would not produce, which shows that a port out of range is refused
  // before the code is written. The call above it shows that a null code pointer is accepted.
  RETURN_CODE code = 1;
  EXPECT_EQ(services.ReEnumeratePort(h1, 5, &code), nullptr);  // above the hub's 4 ports
  EXPECT_EQ(code, 1);

  CDevice* fresh = nullptr;
  // Acts as the interface does on success: it hangs a new node on the hub and returns it. It does
  // not take the old node away; the count of 3 checked below shows that this is done by
  // ReEnumeratePort, since a leftover would make it 4.
  iface->reEnumerate = [&](CDeviceNode* hubNode, uint8_t port) {
    CDeviceNode* node = hubNode->GetChildren()->AddNode();
    node->m_PortNumber = port;
    node->m_NodeType = TS_FS_DEVICE;
    node->m_pParent = hubNode;
    const _USB_DEVICE_DESCRIPTOR d = Identity(0x1234, 0x1000, 9);
    fresh = new CDevice(iface, 9, &d, UsbFullSpeed, 0x2, 1, 0, 0, 9, nullptr);
    node->SetDevice(fresh);
    fresh->SetDeviceNode(node);
    return node;
  };
  CDevice* found = services.ReEnumeratePort(h1, 2, &code);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found, fresh);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(iface->reEnumerated.first, h1->GetDeviceNode());
  EXPECT_EQ(iface->reEnumerated.second, 2);
  EXPECT_EQ(h1->GetDeviceNode()->GetChildren()->Count(), 3) << "one node on each occupied port";
  // The lists are not rebuilt: the old device left them, the new one is not
  // in them until a selection builds them again, and then it is where the
  // interface put its node.
  EXPECT_EQ(Devices(), (std::vector<CDevice*>{d1, d3, d4, d5}));
  ASSERT_EQ(services.SelectHub(h1), 0);
  // The new node was added at the end of the hub's children, so its device comes after d3,
  // although port 2 is below port 3. List order follows the child list and not the port numbers.
  EXPECT_EQ(Devices(), (std::vector<CDevice*>{d1, d3, fresh}));

  // The callback is now skipped. The device on the port must still leave the lists, because the
  // old one is given up before it is known whether a new one answers.
  iface->reEnumerationResult = kNoDeviceAttached;
  EXPECT_EQ(services.ReEnumeratePort(h1, 2, &code), nullptr);
  EXPECT_EQ(code, kNoDeviceAttached);
  EXPECT_EQ(Devices(), (std::vector<CDevice*>{d1, d3})) << "the device that did not come back left the lists";
}

TEST_F(TestServicesTest, NoDeviceCountsAsSuccessOnlyWhenAsked) {
  iface->build = nullptr;
  iface->result = kNoDeviceAttached;
  // The second argument turns the no-device code into success and the third is passed on to the
  // interface as its flag. With false and true the code comes through unchanged and lastFlag is
  // set.
  EXPECT_EQ(services.SelectHostController(Controller(), false, true), kNoDeviceAttached);
  EXPECT_TRUE(iface->lastFlag);
  EXPECT_EQ(services.SelectHostController(Controller(), true, false), 0);
  EXPECT_EQ(Devices(), (std::vector<CDevice*>{}));
  EXPECT_EQ(services.SelectHostController(nullptr, true, false), kGeneralFailure);
  // A controller that was never registered is refused just like null. The tolerance for a missing
  // device does not cover these errors.
  CHostController other(nullptr, 0);
  EXPECT_EQ(services.SelectHostController(&other, true, false), kGeneralFailure);
}

TEST_F(TestServicesTest, EnumerateReplacesTheTreeAndRebuildsTheLists) {
  Select();
  iface->result = static_cast<RETURN_CODE>(0x80007002u);
  // The interface did build a tree here and returned it with the failure code, so the empty list
  // below shows that the services threw it away.
  EXPECT_EQ(services.Enumerate(), static_cast<RETURN_CODE>(0x80007002u));  // a failed tree is not kept
  EXPECT_EQ(Devices(), (std::vector<CDevice*>{}));
  iface->result = 0;
  EXPECT_EQ(services.Enumerate(), 0);
  EXPECT_EQ(Devices(), (std::vector<CDevice*>{d1, d2, d3, d4, d5}));
  // One enumeration from Select(), one that failed and one that succeeded. The device pointers
  // compared above are those stored by the last of them.
  EXPECT_EQ(iface->enumerations, 3);
  EXPECT_FALSE(iface->lastFlag);
}

TEST_F(TestServicesTest, ControllerWalkStopsAtTheLastController) {
  services.AddTreeHost(1);
  CHostController* first = services.FindFirstHC();
  CHostController* second = services.FindNextHC();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(services.FindNextHC(), nullptr);
  // Asked again to show that the cursor rests at the end. FindFirstHC is what starts the walk
  // over.
  EXPECT_EQ(services.FindNextHC(), nullptr);
  EXPECT_EQ(services.FindFirstHC(), first);
  EXPECT_EQ(services.FindNextHC(), second);
}

TEST_F(TestServicesTest, SelectionWithoutEnumerationFillsTheFoundControllersRecord) {
  // The tree of controller 0 lands in controller 0's lists, also when
  // another controller exists.
  services.AddTreeHost(1);
  EXPECT_EQ(services.SelectHostControllerNoEnum(Controller(0)), 0);
  EXPECT_EQ(iface->noEnumCalls, 1);
  EXPECT_EQ(iface->enumerations, 0);
  EXPECT_EQ(services.GetTSInterface(), iface);
  EXPECT_EQ(Devices(), (std::vector<CDevice*>{d1, d2, d3, d4, d5}));
}

TEST_F(TestServicesTest, DualSelectionEnumeratesBothAndKeepsTheSuperSpeedSideCurrent) {
  TreeInterface* second = services.AddTreeHost(1);
  CDevice* secondDevice = nullptr;
  // The device pointer is captured by reference and set again on each enumeration, so the
  // comparison below is against the tree in use.
  second->build = [&secondDevice](CTSInterface* i) {
    TreeBuilder t(i);
    secondDevice = t.Device(2, UsbHighSpeed, 0, 1);
    t.Hang(t.Root(), 1, TS_HS_DEVICE, secondDevice);
    return t.Root();
  };
  // The first argument is the SuperSpeed side and the second the high-speed side. Each keeps its
  // own lists, so switching sides below changes what the walks return without enumerating again.
  EXPECT_EQ(services.SelectDualHostControllers(Controller(0), Controller(1), false, true), 0);
  EXPECT_TRUE(iface->lastFlag && second->lastFlag);
  EXPECT_EQ(services.GetTSInterface(), iface);
  EXPECT_EQ(Devices().size(), 5u);
  services.SetHSDualTSInterface();
  EXPECT_EQ(services.GetTSInterface(), second);
  EXPECT_EQ(Devices(), (std::vector<CDevice*>{secondDevice}));
  services.SetSSOnlyDualTSInterface();
  EXPECT_EQ(services.GetTSInterface(), iface);

  // The high-speed side's result is the one kept.
  second->result = kNoDeviceAttached;
  EXPECT_EQ(services.SelectDualHostControllers(Controller(0), Controller(1), false, false), kNoDeviceAttached);
  EXPECT_EQ(services.SelectDualHostControllers(Controller(0), Controller(1), true, false), 0);
  EXPECT_EQ(services.GetTSInterface(), iface);
  // Now only the SuperSpeed side lacks a device. The call still returns 0, so a failure on that
  // side does not show in the result.
  iface->result = kNoDeviceAttached;
  second->result = 0;
  EXPECT_EQ(services.SelectDualHostControllers(Controller(0), Controller(1), false, false), 0);
  CHostController stranger(nullptr, 0);
  EXPECT_EQ(services.SelectDualHostControllers(&stranger, Controller(1), true, false), kGeneralFailure);
}

TEST_F(TestServicesTest, OnlyTheCreatingThreadSelectsAndWalks) {
  Select();
  ASSERT_EQ(services.SelectHub(h1), 0);
  std::vector<RETURN_CODE> codes;
  std::vector<const void*> walks;
  // Fetched before the thread starts, because the controller walk returns null on any thread but
  // the creating one and the selections would then be given no controller.
  CHostController* controller = Controller();
  kx::platform::Thread other("other thread", [&] {
    // A braced list is evaluated from left to right, so the calls run in the order written. Seven
    // selections and eight walks are made, which are the sizes compared after the join.
    codes = {services.SelectStack(TS_STACK_XHCI, 1),
             services.SelectHostController(controller, true, false),
             services.SelectHostControllerNoEnum(controller),
             services.SelectDualHostControllers(controller, controller, true, false),
             services.Enumerate(),
             services.SelectHub(h2),
             services.SelectPort(1)};
    walks = {services.FindFirstDevice(CXhciTestServices::kAnyDevice), services.FindNextDevice(),
             services.FindFirstHub(), services.FindNextHub(), services.FindFirstMUTT(), services.FindNextMUTT(),
             services.FindFirstHC(), services.FindNextHC()};
  });
  other.Join();
  EXPECT_EQ(codes, std::vector<RETURN_CODE>(7, kAccessDenied));
  EXPECT_EQ(walks, std::vector<const void*>(8, nullptr));
  // Nothing changed for the creating thread.
  EXPECT_EQ(iface->enumerations, 1);
  EXPECT_EQ(Hubs(), (std::vector<CDevice*>{h1, h2}));
  EXPECT_NE(services.GetTSInterface(), nullptr);
}

TEST_F(TestServicesTest, MuttWalkTakesOnlyMuttKinds) {
  std::vector<CDevice*> mutts;
  // The list is cleared first, because the function runs once per enumeration and must describe
  // only the newest tree.
  iface->build = [&mutts](CTSInterface* i) {
    mutts.clear();
    TreeBuilder t(i);
    const _USB_DEVICE_DESCRIPTOR mutt = Identity(0x045E, 0x078F);
    const _USB_DEVICE_DESCRIPTOR compliance = Identity(0x0547, 0x1002);
    t.Hang(t.Root(), 1, TS_HS_DEVICE, t.Device(1, UsbHighSpeed, 0, 1));
    auto* first = new CTestDevice(i, 2, &mutt, UsbHighSpeed, 0, 2, 0, 0, 2, nullptr);
    t.Hang(t.Root(), 2, TS_HS_DEVICE, first);
    // Same class and same node kind as the two wanted devices, but with other identity numbers.
    // The walk must therefore choose by identity, since class or kind alone would let this one in.
    t.Hang(t.Root(), 3, TS_HS_DEVICE, new CTestDevice(i, 3, &compliance, UsbHighSpeed, 0, 3, 0, 0, 3, nullptr));
    auto* second = new CTestDevice(i, 4, &mutt, UsbHighSpeed, 0, 4, 0, 0, 4, nullptr);
    t.Hang(t.Root(), 4, TS_HS_DEVICE, second);
    mutts = {first, second};
    return t.Root();
  };
  Select();
  std::vector<CDevice*> found;
  for (CTestDevice* d = services.FindFirstMUTT(); d != nullptr; d = services.FindNextMUTT()) found.push_back(d);
  EXPECT_EQ(found, mutts);
}

TEST_F(TestServicesTest, StackKindsOtherThanTheXhciStackAreRefused) {
  Services fresh;
  EXPECT_EQ(fresh.GetStackName(), CXhciTestServices::kInitialStack);
  EXPECT_THROW(fresh.GetTSInterface(), KXRunTimeException);
  GuiCapture gui;
  // The refusal leaves the object as it was: there is still no interface, so the getter throws
  // again, while the walks and the controller count simply report nothing.
  EXPECT_EQ(fresh.SelectStack(static_cast<tagTS_STACK_NAME>(3), 1), static_cast<RETURN_CODE>(0x8000800Au));
  EXPECT_NE(gui.Take().find("Unexpected stack type: 3.\n"), std::string::npos);
  try {
    fresh.GetTSInterface();
    FAIL() << "no exception";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "NULL TSInterface");
  }
  EXPECT_EQ(fresh.GetNoOfControllers(), 0u);
  EXPECT_EQ(fresh.CancelIo(nullptr), 0) << "an abort before any stack must not throw";
  EXPECT_EQ(fresh.FindFirstHC(), nullptr);
  EXPECT_EQ(fresh.FindFirstDevice(CXhciTestServices::kAnyDevice), nullptr);
}

TEST(TestServicesText, ErrorTextsComeFromTheStatusTable) {
  // The lookup is static and needs neither a stack nor a controller, so texts are available even
  // when setting up has failed.
  EXPECT_STREQ(CXhciTestServices::MapTSErrorCode2ErrorMessage(static_cast<RETURN_CODE>(0x80003005u)),
               "Endpoint not found");
  EXPECT_STREQ(CXhciTestServices::MapTSErrorCode2ErrorMessage(static_cast<RETURN_CODE>(0x80001002u)),
               "Access denied");
}

// ---------------------------------------------------------------------------
// Endpoint reservation

class EndPointReservationTest : public TestServicesTest {
 protected:
  void SetUp() override {
    // Must come first: the base creates the interface and installs the standard tree, which is
    // then replaced. In the other order the base would overwrite this tree.
    TestServicesTest::SetUp();
    iface->build = [this](CTSInterface* i) {
      TreeBuilder t(i);
      t.Hang(t.Root(), 1, TS_HS_DEVICE, t.Device(1, UsbHighSpeed, 0, 1));  // not a test device
      first = new FakeTestDevice(i, 2);
      t.Hang(t.Root(), 2, TS_HS_DEVICE, first);
      second = new FakeTestDevice(i, 3);
      t.Hang(t.Root(), 3, TS_HS_DEVICE, second);
      // Endpoints are added during enumeration, once both devices exist. A test has to set
      // populate before it calls Select(), otherwise the devices have no endpoints.
      if (populate) populate();
      return t.Root();
    };
  }
  // Two loop-back pairs on the first device, one on the second:
  // IN 0 <-> OUT 1, IN 2 <-> OUT 3 / IN 0 <-> OUT 1.
  void Pairs() {
    populate = [this] {
      for (FakeTestDevice* d : {first, second}) {
        const size_t pairs = d == first ? 2 : 1;
        for (size_t p = 0; p < pairs; ++p) {
          // IN is added before OUT, so on each device even indices are IN and odd ones OUT. The
          // tests count on this when they name endpoints by index.
          FakeEndPoint* in = d->Add(1);
          FakeEndPoint* out = d->Add(0);
          in->partner = out;
          out->partner = in;
        }
      }
    };
  }
  CEndPoint* Ep(FakeTestDevice* d, size_t i) { return d->endpoints[i].get(); }

  std::function<void()> populate;
  FakeTestDevice* first = nullptr;
  FakeTestDevice* second = nullptr;
};

TEST_F(EndPointReservationTest, AReservedEndpointIsSkippedAndRefusedOnesAreReleased) {
  Pairs();
  Select();
  // A reservation is an Open with the reservation key, so the test can play the other caller
  // without going through the services.
  ASSERT_EQ(Ep(first, 0)->Open(CEndPoint::kReservationKey), 0);  // taken by another caller
  CEndPoint* endpoint = nullptr;
  EXPECT_EQ(services.GetEndPoint(TS_USB_ENDPOINT_BULK, UsbHighSpeed, 1, 0, &endpoint, false, 0, 0), 0);
  // Traced: IN 0 is taken and skipped; OUT 1 is reserved, found to have the wrong direction and
  // released; IN 2 fits. The next call moves on to the second device and the third finds no free
  // IN endpoint.
  EXPECT_EQ(endpoint, Ep(first, 2));
  EXPECT_TRUE(endpoint->IsReserved());
  EXPECT_FALSE(Ep(first, 1)->IsReserved());  // tried, refused, released
  EXPECT_EQ(services.GetEndPoint(TS_USB_ENDPOINT_BULK, UsbHighSpeed, 1, 0, &endpoint, false, 0, 0), 0);
  EXPECT_EQ(endpoint, Ep(second, 0));
  EXPECT_EQ(services.GetEndPoint(TS_USB_ENDPOINT_BULK, UsbHighSpeed, 1, 0, &endpoint, false, 0, 0),
            kEndpointNotFound);
  EXPECT_EQ(endpoint, nullptr);
}

TEST_F(EndPointReservationTest, ALoopBackPairNeedsAFreePartner) {
  Pairs();
  Select();
  // OUT 1 itself is free and has the right direction, but its partner is gone. It must be released
  // and not kept as half a pair, so the answer is OUT 3 with IN 2.
  ASSERT_EQ(Ep(first, 0)->Open(CEndPoint::kReservationKey), 0);  // the partner of OUT 1
  CEndPoint* endpoint = nullptr;
  CEndPoint* partner = nullptr;
  EXPECT_EQ(services.GetLoopBackPair(TS_USB_ENDPOINT_BULK, UsbHighSpeed, 0, &endpoint, &partner, 0, 0), 0);
  EXPECT_EQ(endpoint, Ep(first, 3));
  EXPECT_EQ(partner, Ep(first, 2));
  EXPECT_TRUE(partner->IsReserved());
  EXPECT_FALSE(Ep(first, 1)->IsReserved());

  EXPECT_EQ(services.GetLoopBackPair(TS_USB_ENDPOINT_BULK, UsbHighSpeed, 0, &endpoint, &partner, 0, 0), 0);
  EXPECT_EQ(endpoint, Ep(second, 1));
  EXPECT_EQ(services.GetLoopBackPair(TS_USB_ENDPOINT_BULK, UsbHighSpeed, 0, &endpoint, &partner, 0, 0),
            kEndpointNotFound);
  EXPECT_EQ(endpoint, nullptr);
  EXPECT_EQ(partner, nullptr);
}

TEST_F(EndPointReservationTest, ARefusalWithTheBurstCodeIsReported) {
  // The special code sits between two general failures. It must survive the later failure on the
  // second device, and it replaces the usual not-found result.
  populate = [this] {
    first->Add(1)->refusal = kGeneralFailure;
    first->Add(1)->refusal = kEndpointRefused;
    second->Add(1)->refusal = kGeneralFailure;
  };
  Select();
  // Preset to an address that is not null, so the null check below proves that the call cleared
  // the output on failure.
  CEndPoint* endpoint = reinterpret_cast<CEndPoint*>(0x1);
  EXPECT_EQ(services.GetEndPoint(TS_USB_ENDPOINT_BULK, UsbHighSpeed, 1, 0, &endpoint, false, 4, 0),
            kEndpointRefused);
  EXPECT_EQ(endpoint, nullptr);
  for (FakeTestDevice* d : {first, second}) {
    for (auto& e : d->endpoints) EXPECT_FALSE(e->IsReserved());
  }
}

// Seven threads compete for six endpoints, four on the first device and two on the second. All are
// IN and accept the request, so no reservation is given back during a round and exactly one thread
// must miss.
TEST_F(EndPointReservationTest, ThreadsNeverShareAnEndpoint) {
  constexpr int kThreads = 6;
  populate = [this] {
    for (int i = 0; i < kThreads - 2; ++i) first->Add(1);
    for (int i = 0; i < 2; ++i) second->Add(1);
  };
  Select();
  for (int round = 0; round < 25; ++round) {
    // Sized before the threads start, so each writes to its own slot and no lock is needed. The
    // codes begin at 1, so a thread that wrote nothing would be noticed.
    std::vector<CEndPoint*> got(kThreads + 1, nullptr);
    std::vector<RETURN_CODE> codes(kThreads + 1, 1);
    std::vector<kx::platform::Thread> threads;
    for (int t = 0; t <= kThreads; ++t) {
      // The index is captured by value, since the loop changes t while earlier threads are still
      // running.
      threads.emplace_back("endpoint taker", [&, t] {
        codes[t] = services.GetEndPoint(TS_USB_ENDPOINT_BULK, UsbHighSpeed, 1, 0, &got[t], false, 0, 0);
      });
    }
    for (auto& thread : threads) thread.Join();
    std::set<CEndPoint*> distinct;
    int misses = 0;
    for (int t = 0; t <= kThreads; ++t) {
      if (codes[t] == 0) {
        ASSERT_NE(got[t], nullptr);
        distinct.insert(got[t]);
      } else {
        EXPECT_EQ(codes[t], kEndpointNotFound);
        ++misses;
      }
    }
    // A set drops duplicates: if two threads had received the same endpoint, fewer than six would
    // remain.
    ASSERT_EQ(distinct.size(), static_cast<size_t>(kThreads)) << "round " << round;
    EXPECT_EQ(misses, 1);
    // Closing gives up the reservations, so the next round starts again with six free endpoints.
    for (CEndPoint* e : distinct) e->Close();
  }
}

}  // namespace
