// Global enumeration over the benches made for it, through the driver channel
// under virtual time: the five-tier bench (addresses, route strings, depths,
// the translators of the nearest high-speed hubs) by Enumerate and through the
// test services' stack and controller selection, the embedded hub on its
// non-removable port, the class bench's kinds of device, and each profile of
// the enumeration fault bench with its code, leaving nothing held.
#include <kxtest/dirs.h>
#include <rigservices/device_node.h>
#include <rigservices/enumeration_tables.h>
#include <rigservices/hid_device.h>
#include <rigservices/hub_device.h>
#include <rigservices/test_device.h>
#include <rigservices/test_services.h>

#include <rigsim/compliance_device.h>
#include <rigsim/hub_model.h>

#include <benchcore/Registry.h>
#include <platform/clock.h>

#include "bench_fixture.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace rstest {
namespace {

using namespace rigservices;
using namespace rigservices::enumeration;

// Registry key under HKEY_LOCAL_MACHINE where the last test writes the firmware directory and then
// removes it.
constexpr const char* kTestServices = "Software\\Korrin\\TestServices";

// A file that cannot be opened gives an empty string, not an error; LoadFile turns that into a
// test failure that prints the path.
std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
std::filesystem::path ShippedBench(const char* name) { return kxtest::BinDir() / "benches" / name; }
// Fixture benches are read from the source tree, so the path depends on KX_TEST_SOURCE_DIR.
// Without it the path is relative to the working directory, and the tests must be started from the
// source root.
std::filesystem::path FixtureBench(const char* name) {
  const char* source = std::getenv("KX_TEST_SOURCE_DIR");
  return std::filesystem::path(source ? source : ".") / "tests" / "fixtures" / "benches" / name;
}

// Returns 0 both for a node without a device and for a failed query, so nodes that could not be
// identified all share key 0 in Collect's map.
uint16_t ProductOf(CDeviceNode* node) {
  unsigned short vid = 0, pid = 0, serial = 0;
  if (node->GetDevice() == nullptr || node->GetDevice()->GetVidPidSerialNumber(&vid, &pid, &serial) != 0) return 0;
  return pid;
}

// Tests load a bench first, then enumerate into `root` and inspect the tree or the simulated
// models behind it. `root`, `iface` and `bench` come from the base fixture, and the tests replace
// or release them in place.
class BenchEnumerationTest : public VirtualTimeBenchFixture {
 protected:

  void LoadFile(const std::filesystem::path& file) {
    // The old tree goes before the new bench starts, and the pointer is cleared so that a failed
    // read below leaves no dangling root.
    delete root;
    root = nullptr;
    const std::string text = ReadText(file);
    ASSERT_FALSE(text.empty()) << file;
    StartBench(text.c_str());
  }

  // Every node of the tree below `node`, by the idProduct of its device.
  static void Collect(CDeviceNode* node, std::map<uint16_t, CDeviceNode*>& out) {
    // A node may have no child list at all, which ends the descent just as an empty list does.
    CDeviceNodeList* children = node->GetChildren();
    if (children == nullptr) return;
    // GetFirst and GetNext keep their position inside the list, so the level is copied out first
    // and the descent does not depend on that position.
    std::vector<CDeviceNode*> level;
    for (CDeviceNode* child = children->GetFirst(); child != nullptr; child = children->GetNext()) level.push_back(child);
    for (CDeviceNode* child : level) {
      // A repeated idProduct overwrites the earlier node and makes the map smaller than the tree.
      // The size check in the five-tier test would show this.
      out[ProductOf(child)] = child;
      Collect(child, out);
    }
  }


};

// ---------------------------------------------------------------- five tiers

struct TierExpectation {
  uint16_t product;
  // Four bits per hub tier, with the port on the first hub in the lowest digit. 0x14321 reads as
  // ports 1, 2, 3, 4 and then 1 on the fifth hub. The root port is not part of it, so both
  // first-tier hubs have route 0.
  uint32_t route;
  tagTS_DEVICE_TYPE type;
  // Set only for the low-speed and full-speed rows. The high-speed device 0x0037 sits on the same
  // hub 0x4815 and has 0.
  uint16_t ttHub;  // idProduct of the hub whose translator serves the device, 0 for none
  // Port on the ttHub itself, so it equals the route's digit for that hub: 0x34321 below 0x4815
  // (route 0x04321) gives 3.
  uint8_t ttPort;
};

// Fifteen rows: ten hubs and five devices, the same totals the test services' lists must give in
// the next test. Hubs stand before the devices they translate for, which the slot lookup in the
// loop relies on.
constexpr TierExpectation kFiveTier[] = {
    {0x4811, 0x00000, TS_HS_HUB, 0, 0},         {0x4812, 0x00001, TS_HS_HUB, 0, 0},
    {0x4813, 0x00021, TS_HS_HUB, 0, 0},         {0x4814, 0x00321, TS_HS_HUB, 0, 0},
    {0x4815, 0x04321, TS_HS_HUB, 0, 0},         {0x0023, 0x00031, TS_FS_DEVICE, 0x4812, 3},
    {0x0027, 0x14321, TS_FS_DEVICE, 0x4815, 1}, {0x0037, 0x24321, TS_HS_DEVICE, 0, 0},
    {0x0017, 0x34321, TS_LS_DEVICE, 0x4815, 3}, {0x4831, 0x00000, TS_SS_HUB, 0, 0},
    {0x4832, 0x00002, TS_SS_HUB, 0, 0},         {0x4833, 0x00032, TS_SS_HUB, 0, 0},
    {0x4834, 0x00432, TS_SS_HUB, 0, 0},         {0x4835, 0x01432, TS_SS_HUB, 0, 0},
    {0x5347, 0x21432, TS_SS_DEVICE, 0, 0},
};

TEST_F(BenchEnumerationTest, TheFiveTierBenchGivesAddressesRouteStringsAndTranslators) {
  LoadFile(ShippedBench("five-tier.json"));
  // Starts at a value that is neither answer, so the 0 expected below proves that the call wrote
  // the byte.
  uint8_t embedded = 0xFF;
  ASSERT_EQ(EnumerateAll(false, &embedded), 0);
  EXPECT_EQ(embedded, 0);
  std::map<uint16_t, CDeviceNode*> nodes;
  Collect(root, nodes);
  // Equal size here and a hit for each row below together mean that the tree holds exactly the
  // table's products, with no extra node.
  ASSERT_EQ(nodes.size(), std::size(kFiveTier));
  for (const TierExpectation& e : kFiveTier) {
    SCOPED_TRACE(::testing::Message() << "idProduct 0x" << std::hex << e.product);
    ASSERT_TRUE(nodes.count(e.product));
    CDeviceNode* node = nodes[e.product];
    EXPECT_EQ(node->m_NodeType, e.type);
    EXPECT_EQ(node->m_RouteString, e.route);
    const unsigned char slot = node->GetDevice()->GetSlotID();
    // The controller's own view of the slot is compared as well, because a node could carry the
    // right route while the slot was set up with another.
    const auto view = Controller().ViewSlot(slot);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->address, node->m_Address);
    EXPECT_EQ(view->routeString, e.route);
    // The translator is recorded as a slot number, so the expected hub's idProduct is mapped to
    // its slot through the same tree. The hub's own row came earlier and has already proved that
    // its node exists.
    EXPECT_EQ(view->ttSlot, e.ttHub ? nodes[e.ttHub]->GetDevice()->GetSlotID() : 0);
    EXPECT_EQ(view->ttPort, e.ttPort);
  }
  for (uint8_t tier = 1; tier <= 5; ++tier) {
    const auto& hub = dynamic_cast<rigsim::HubModel&>(*bench->Device("ss-hub-" + std::to_string(tier)));
    // Depth counts from zero: ss-hub-1 must have been told 0 and ss-hub-5 must have been told 4.
    EXPECT_EQ(hub.HubDepth(), tier - 1) << "SET_HUB_DEPTH of ss-hub-" << int(tier);
  }
  // The nodes have to be gone before the check that nothing is held. Clearing the pointer keeps
  // later code from touching the freed tree.
  delete root;
  root = nullptr;
  ExpectNothingHeld();
}

TEST_F(BenchEnumerationTest, TheTestServicesSelectTheFiveTierControllerAndListItsTree) {
  LoadFile(ShippedBench("five-tier.json"));
  iface.reset();  // the services open their own interface
  CXhciTestServices services;
  ASSERT_EQ(services.SelectStack(TS_STACK_XHCI, 1), 0);
  CHostController* controller = services.FindFirstHC();
  ASSERT_NE(controller, nullptr);
  ASSERT_EQ(services.SelectHostController(controller, false, false), 0);
  int hubs = 0;
  for (CHubDevice* hub = services.FindFirstHub(); hub != nullptr; hub = services.FindNextHub()) ++hubs;
  EXPECT_EQ(hubs, 10);
  int devices = 0;
  for (CDevice* d = services.FindFirstDevice(CXhciTestServices::kAnyDevice); d != nullptr; d = services.FindNextDevice())
    ++devices;
  EXPECT_EQ(devices, 5);
  // The same idProduct that kFiveTier lists for route 0x14321, now reached through the services'
  // lookup by port and route.
  CDevice* deepest = services.FindDevice(1, 0x14321);
  ASSERT_NE(deepest, nullptr);
  unsigned short vid = 0, pid = 0, serial = 0;
  ASSERT_EQ(deepest->GetVidPidSerialNumber(&vid, &pid, &serial), 0);
  EXPECT_EQ(pid, 0x0027);
  CDevice* superSpeed = services.FindDevice(5, 0x21432);
  ASSERT_NE(superSpeed, nullptr);
  ASSERT_EQ(superSpeed->GetVidPidSerialNumber(&vid, &pid, &serial), 0);
  EXPECT_EQ(pid, 0x5347);

  // Without SET_ADDRESS the hubs are enumerated whole and the devices below
  // them stop in the default state: no device in the lists.
  ASSERT_EQ(services.SelectHostController(controller, false, true), 0);
  hubs = 0;
  for (CHubDevice* hub = services.FindFirstHub(); hub != nullptr; hub = services.FindNextHub()) ++hubs;
  EXPECT_EQ(hubs, 10);
  EXPECT_EQ(services.FindFirstDevice(CXhciTestServices::kAnyDevice), nullptr);
  // The empty device list alone could also mean that the device was never reached or is not
  // attached; the model's state shows where it stopped.
  EXPECT_EQ(bench->Device("ss-tier7")->State(), rigsim::DeviceState::Default);
}

TEST_F(BenchEnumerationTest, AHighSpeedHubOnANonRemovablePortIsReportedEmbedded) {
  LoadFile(FixtureBench("embedded-hub.json"));
  ASSERT_EQ(EnumerateAll(false, nullptr), 0) << "a caller may not ask for the byte";
  // Starts at the opposite of the expected 1, so a call that leaves the byte alone fails the test.
  uint8_t embedded = 0;
  ASSERT_EQ(EnumerateAll(false, &embedded), 0);
  EXPECT_EQ(embedded, 1);
}

// ---------------------------------------------------------------- classes

TEST_F(BenchEnumerationTest, TheClassBenchsDevicesAreTakenForWhatTheyAre) {
  LoadFile(ShippedBench("classes.json"));
  iface->SetStackName(TS_STACK_XHCI);
  ASSERT_EQ(EnumerateAll(), 0);
  // Gives null for a port without a node as well as for a node without a device, so the loop below
  // can report the missing port by number.
  auto device = [&](uint8_t port) -> CDevice* {
    CDeviceNode* node = root->GetChildren() ? root->GetChildren()->FindByPort(port) : nullptr;
    return node ? node->GetDevice() : nullptr;
  };
  // The checks after this loop dereference device(port) without a test of their own, so this has
  // to stay fatal and come first.
  for (uint8_t port = 1; port <= 13; ++port) ASSERT_NE(device(port), nullptr) << "root port " << int(port);
  EXPECT_NE(dynamic_cast<CHIDDevice*>(device(1)), nullptr);
  EXPECT_TRUE(device(2)->IsUVCDevice());
  EXPECT_TRUE(device(3)->IsBOTDevice());
  // Bulk-only and UASP must exclude each other; port 8 checks the reverse pair.
  EXPECT_FALSE(device(3)->IsUASPDevice());
  EXPECT_TRUE(device(4)->IsBillboardDevice());
  auto* composite = dynamic_cast<CHubDevice*>(device(5));
  ASSERT_NE(composite, nullptr) << "a hub interface makes a hub";
  EXPECT_TRUE(composite->StatusChangeEndpointOpened());
  EXPECT_EQ(root->GetChildren()->FindByPort(5)->GetChildren()->Count(), 1) << "the device behind it";
  for (uint8_t port : {6, 7, 11, 12}) EXPECT_NE(dynamic_cast<CTestDevice*>(device(port)), nullptr) << int(port);
  EXPECT_TRUE(device(8)->IsUASPDevice());
  EXPECT_FALSE(device(8)->IsBOTDevice());
  EXPECT_TRUE(device(9)->IsPDDevice());
  EXPECT_TRUE(device(10)->IsTypeCAuthDevice());
  // The loop above has already ruled out a null device, so a null cast here means another class
  // and not an empty port.
  EXPECT_EQ(dynamic_cast<CTestDevice*>(device(13)), nullptr) << "bcdUSB 0x0330 is no SuperSpeed compliance device";
}

// ---------------------------------------------------------------- faults

struct FaultProfile {
  const char* device;
  uint8_t port;
  RETURN_CODE code;
  int nodes;  // root nodes left
};

// Adds the parameter to the bench fixture, so each profile runs as its own test with a freshly
// loaded bench.
class FaultProfileTest : public BenchEnumerationTest, public ::testing::WithParamInterface<FaultProfile> {};

TEST_P(FaultProfileTest, EndsWithItsCodeAndHoldsNothing) {
  const FaultProfile& p = GetParam();
  LoadFile(FixtureBench("enumeration-faults.json"));
  // Attach reports a problem through its optional result, so an empty one means that the device is
  // now on the port.
  ASSERT_EQ(bench->Attach(0, p.port, p.device), std::nullopt);
  EXPECT_EQ(EnumerateAll(), p.code);
  ASSERT_NE(root, nullptr);
  // The root node outlives a failed enumeration; a missing child list counts as no nodes.
  EXPECT_EQ(root->GetChildren() ? root->GetChildren()->Count() : 0, p.nodes);
  if (p.nodes == 0) ExpectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(
    Bench, FaultProfileTest,
    ::testing::Values(FaultProfile{"hub-descriptor-stall", 1, kHubDescriptorError, 0},
                      FaultProfile{"hub-without-endpoint", 1, kGeneralFailure, 0},
                      FaultProfile{"connects-late", 1, kNoDevice, 0},
                      FaultProfile{"inactive-link", 5, kNoDevice, 0}),
    [](const ::testing::TestParamInfo<FaultProfile>& info) {
      std::string name = info.param.device;
      // Googletest allows no dashes in parameter names: "hub-descriptor-stall" becomes
      // "hubdescriptorstall".
      std::erase(name, '-');
      return name;
    });

TEST_F(BenchEnumerationTest, ASetHubDepthStallEndsTheHubWithTheRequestsCode) {
  LoadFile(FixtureBench("enumeration-faults.json"));
  ASSERT_EQ(bench->Attach(0, 5, "hub-depth-stall"), std::nullopt);
  // Any negative code passes, since the exact value comes from the failed request; the profiles
  // above compare exact codes.
  EXPECT_LT(EnumerateAll(), 0);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->GetChildren() ? root->GetChildren()->Count() : 0, 0);
  ExpectNothingHeld();
}

TEST_F(BenchEnumerationTest, AnInactiveLinkIsEnumeratedAfterTheWarmResetOfAPortReEnumeration) {
  LoadFile(FixtureBench("enumeration-faults.json"));
  ASSERT_EQ(bench->Attach(0, 5, "inactive-link"), std::nullopt);
  // This failure is part of the test: it shows that plain enumeration does not recover the link,
  // and it leaves the root that the next call needs.
  ASSERT_EQ(EnumerateAll(), kNoDevice);
  CDeviceNode* node = nullptr;
  ASSERT_EQ(iface->ReEnumerateHostPort(root, 5, true, &node, false, false), 0);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->m_NodeType, TS_SS_DEVICE);
}

TEST_F(BenchEnumerationTest, ASublinkCountBeyondBLengthLeavesTheDeviceUndetectedBehindItsHub) {
  LoadFile(FixtureBench("enumeration-faults.json"));
  ASSERT_EQ(bench->Attach(0, 9, "ssp-hub"), std::nullopt);
  // The call still succeeds, because the fault lies with the device below the hub. The loss shows
  // only in the hub's empty child list.
  ASSERT_EQ(EnumerateAll(), 0);
  CDeviceNode* hub = root->GetChildren()->FindByPort(9);
  ASSERT_NE(hub, nullptr);
  EXPECT_EQ(hub->m_NodeType, TS_SSP_HUB);
  EXPECT_EQ(hub->GetChildren() ? hub->GetChildren()->Count() : 0, 0);
}

TEST_F(BenchEnumerationTest, ABosShorterThanItsTotalLengthFailsTheResetTestEnumeration) {
  LoadFile(FixtureBench("enumeration-faults.json"));
  ASSERT_EQ(bench->Attach(0, 5, "bos-short"), std::nullopt);
  // EnumerateAll is not used here, so the controller is reset explicitly before a single port is
  // enumerated.
  ASSERT_EQ(iface->HCReset(), 0);
  uint16_t bcdUSB = 0;
  UCharArrayPtr bos;
  EXPECT_EQ(iface->EnumerateDeviceForResetTest(nullptr, 5, 0, UsbSuperSpeed, 0, bcdUSB, 0, bos),
            kInsufficientData);
  ExpectNothingHeld();
}

TEST_F(BenchEnumerationTest, ADeviceAskingForReEnumerationEveryTimeSpendsTheBudgetAndEnds) {
  LoadFile(FixtureBench("enumeration-faults.json"));
  ASSERT_EQ(bench->Attach(0, 1, "reenumerates-forever"), std::nullopt);
  iface->SetStackName(TS_STACK_XHCI);
  TS_SetRegistryString(HKEY_LOCAL_MACHINE, kTestServices, "FsLsComplianceDeviceFirmware",
                       (kxtest::BinDir() / "firmware").string());
  // The clock runs in virtual time, so the span measures the simulated waits and not how fast the
  // test machine is.
  const uint64_t start = kx::platform::MonotonicMs();
  const RETURN_CODE result = EnumerateAll();
  const uint64_t spent = kx::platform::MonotonicMs() - start;
  // Removed before any check, so the setting cannot leak into other tests whatever the outcome;
  // the result was saved for that reason.
  TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, kTestServices, "FsLsComplianceDeviceFirmware");
  EXPECT_EQ(result, kNoDevice) << "the port is left without a device: no success";
  auto& model = dynamic_cast<rigsim::ComplianceDevice&>(*bench->Device("reenumerates-forever"));
  // Counted by the simulated device itself: 1 + 6 = 7, which pins the retry budget exactly. A
  // larger budget would fail here even if it ended in time.
  EXPECT_EQ(model.Reattaches(), 7u) << "the first enumeration and six more";
  EXPECT_LT(spent, 60000u) << "bounded in virtual time";
  EXPECT_EQ(root->GetChildren() ? root->GetChildren()->Count() : 0, 0);
  ExpectNothingHeld();
}

}  // namespace
}  // namespace rstest
