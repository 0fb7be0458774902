// Enumeration end to end through the driver channel on the simulated bench,
// under virtual time: the default bench, a hub with devices behind it (route
// strings, transaction translators), an empty controller, the compliance
// device's download and re-enumeration, failures that leave no slot or
// handle open, root-port features and the descriptor-only read.
#include <kxtest/dirs.h>
#include <rigservices/device_node.h>
#include <rigservices/hub_device.h>
#include <rigservices/test_device.h>

#include <rigsim/compliance_device.h>
#include <rigsim/hub_model.h>

#include <benchcore/Registry.h>
#include <platform/clock.h>

#include "bench_fixture.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rstest {
namespace {

using namespace rigservices;
using namespace rigservices::enumeration;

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
  "controllers": [ { "ports": [ { "protocol": "usb2", "device": "hub" }, { "protocol": "usb2" } ] } ] })";

constexpr const char* kEmptyBench = R"({
  "devices": {},
  "controllers": [ { "ports": [ { "protocol": "usb2" }, { "protocol": "usb3" } ] } ] })";

constexpr const char* kComplianceBench = R"({
  "controllers": [ { "ports": [ { "protocol": "usb2", "device": "fx" } ] } ],
  "devices": { "fx": { "speed": "FS", "model": "compliance" } } })";

// A SuperSpeed hub whose status-change endpoint's companion ends its
// configuration set.
#define KX_SS_HUB_DEVICE "12 01 20 03 09 00 03 09 5C 7A 31 48 00 01 00 00 00 01"
#define KX_SS_HUB_CONFIG \
  "09 02 1F 00 01 01 00 E0 00 09 04 00 00 01 09 00 00 00 07 05 81 13 02 00 08 06 30 00 00 02 00"
constexpr const char* kSsHubBench = R"({
  "devices": { "ss-hub": { "speed": "SS", "model": "hub", "hub": { "ports": 2 },
    "descriptors": { "device": ")" KX_SS_HUB_DEVICE R"(", "configurations": [")" KX_SS_HUB_CONFIG R"("] } } },
  "controllers": [ { "ports": [ { "protocol": "usb3", "device": "ss-hub" } ] } ] })";

// The same hub, whose configuration set holds no endpoint until its fifth
// read: the enumeration's own header read, then two header and full reads of
// the hub's set find none; the third pair finds the endpoint.
constexpr const char* kLateEndpointHubBench = R"({
  "devices": { "ss-hub": { "speed": "SS", "model": "hub", "hub": { "ports": 2 },
    "descriptors": { "device": ")" KX_SS_HUB_DEVICE R"(",
      "configurations": [{ "hex": "09 02 12 00 01 01 00 E0 00 09 04 00 00 01 09 00 00 00", "malformed": true }] },
    "answersChange": { "afterReads": 5, "descriptors": { "configurations": [")" KX_SS_HUB_CONFIG R"("] } } } },
  "controllers": [ { "ports": [ { "protocol": "usb3", "device": "ss-hub" } ] } ] })";

constexpr const char* kTestServices = "Software\\Korrin\\TestServices";

// The xHCI interface with what an enumeration asks of it recorded: endpoint 0
// opened and closed, endpoint 0's Evaluate Context, the device notification
// reads and the cancels of those reads (with how many port actions the bench
// had logged when the cancel came).
class WatchedInterface : public CXHCITSInterface {
 public:
  using CXHCITSInterface::CXHCITSInterface;
  using CXHCITSInterface::EvaluateContext;

  void* OpenEndPointHandleXHCI(uint8_t slot, uint8_t port, uint8_t number, uint8_t direction, uint8_t type,
                               uint32_t maxPacket, uint8_t maxBurst, uint16_t bytesPerInterval, uint8_t interval,
                               uint8_t mult, uint8_t hubFlag, uint8_t hubPorts, uint8_t errorCount) override {
    void* handle = CXHCITSInterface::OpenEndPointHandleXHCI(slot, port, number, direction, type, maxPacket, maxBurst,
                                                            bytesPerInterval, interval, mult, hubFlag, hubPorts,
                                                            errorCount);
    if (number == 0 && handle != nullptr) endpointZeroOpened.push_back(handle);
    return handle;
  }
  RETURN_CODE CloseEndPointHandle(void* handle, uint32_t address, tagTS_USB_ENDPOINT_TYPE type) override {
    if (type == TS_USB_ENDPOINT_CONTROL) endpointZeroClosed.push_back(handle);
    return CXHCITSInterface::CloseEndPointHandle(handle, address, type);
  }
  RETURN_CODE EvaluateContext(void* endpoint0, uint16_t maxPacketSize) override {
    endpointZeroEvaluated.push_back(maxPacketSize);
    return CXHCITSInterface::EvaluateContext(endpoint0, maxPacketSize);
  }
  RETURN_CODE GetDevNotification(_DEV_NOTIFICATION_TYPE* notification, CTSEvent* event) override {
    if (event != nullptr) notificationReads.push_back(event->GetOverlapped());
    return CXHCITSInterface::GetDevNotification(notification, event);
  }
  int CancelIo(kx::platform::devio::Overlapped* overlapped) override {
    if (std::find(notificationReads.begin(), notificationReads.end(), overlapped) != notificationReads.end())
      notificationCancels.push_back(actionsLogged ? actionsLogged() : 0);
    return CXHCITSInterface::CancelIo(overlapped);
  }

  std::vector<void*> endpointZeroOpened;
  std::vector<void*> endpointZeroClosed;
  std::vector<uint16_t> endpointZeroEvaluated;
  std::vector<kx::platform::devio::Overlapped*> notificationReads;
  std::vector<size_t> notificationCancels;  // the port actions logged at each cancel
  std::function<size_t()> actionsLogged;
};

class EnumerationTest : public VirtualTimeBenchFixture {
 protected:
  // The bench's interface replaced by one that records (the bench loaded first).
  WatchedInterface& Watch() {
    auto watched = std::make_unique<WatchedInterface>(handles.get());
    WatchedInterface& w = *watched;
    iface = std::move(watched);
    EXPECT_EQ(iface->IsValid(), 0);
    EXPECT_EQ(iface->HCReset(), 0);
    w.actionsLogged = [this] { return bench->PortActions().Entries().size(); };
    return w;
  }

  void Load(const char* text) {
    delete root;
    root = nullptr;
    StartBench(text);
  }

  uint32_t Portsc(uint8_t port) {
    uint32_t v = 0;
    EXPECT_EQ(Controller().PortStatus(port, v), rigsim::IoStatus::Ok);
    return v;
  }

};

TEST_F(EnumerationTest, DefaultBenchGivesTheSuperSpeedDeviceOnItsPort) {
  uint8_t embedded = 0xFF;
  ASSERT_EQ(EnumerateAll(false, &embedded), 0);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->m_NodeType, TS_ROOT_NODE);
  ASSERT_EQ(Count(root), 1);
  CDeviceNode* node = Child(root, kGoodPort);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->m_NodeType, TS_SS_DEVICE);
  EXPECT_EQ(node->m_RouteString, 0u);
  EXPECT_GT(node->m_Address, 0);
  ASSERT_NE(node->GetDevice(), nullptr);
  EXPECT_EQ(node->GetDevice()->GetDeviceNode(), node);
  EXPECT_EQ(node->GetDevice()->GetSavedConfigValue(), 1);
  EXPECT_EQ(embedded, 0);
  EXPECT_EQ(bench->Device("ss-good")->State(), rigsim::DeviceState::Configured);
  auto slot = Controller().ViewSlot(node->GetDevice()->GetSlotID());
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->address, node->m_Address);

  delete root;  // the tree releases every slot and handle it holds
  root = nullptr;
  ExpectNothingHeld();
}

TEST_F(EnumerationTest, HubBenchGivesRouteStringsAndTheTranslatorOfTheFullSpeedDevice) {
  Load(kHubBench);
  ASSERT_EQ(EnumerateAll(), 0);
  ASSERT_EQ(Count(root), 1);
  CDeviceNode* hubNode = Child(root, 1);
  ASSERT_NE(hubNode, nullptr);
  EXPECT_EQ(hubNode->m_NodeType, TS_HS_HUB);
  auto* hub = dynamic_cast<CHubDevice*>(hubNode->GetDevice());
  ASSERT_NE(hub, nullptr);
  EXPECT_TRUE(hub->StatusChangeEndpointOpened());
  ASSERT_EQ(Count(hubNode), 3) << "port 4 is empty";

  struct Expected {
    uint8_t port;
    tagTS_DEVICE_TYPE type;
    bool translated;
  };
  for (const Expected& e : {Expected{1, TS_HS_DEVICE, false}, Expected{2, TS_HS_DEVICE, false},
                            Expected{3, TS_FS_DEVICE, true}}) {
    SCOPED_TRACE(static_cast<int>(e.port));
    CDeviceNode* node = Child(hubNode, e.port);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->m_NodeType, e.type);
    EXPECT_EQ(node->m_RouteString, e.port);
    ASSERT_NE(node->GetDevice(), nullptr);
    auto slot = Controller().ViewSlot(node->GetDevice()->GetSlotID());
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(slot->routeString, e.port);
    EXPECT_EQ(slot->rootPort, 1);
    EXPECT_EQ(slot->ttSlot, e.translated ? hub->GetSlotID() : 0);
    EXPECT_EQ(slot->ttPort, e.translated ? e.port : 0);
    EXPECT_NE(node->m_Address, hubNode->m_Address);
  }
  delete root;
  root = nullptr;
  ExpectNothingHeld();
}

TEST_F(EnumerationTest, NothingAttachedEndsAfterElevenPasses) {
  Load(kEmptyBench);
  const uint64_t start = kx::platform::MonotonicMs();
  EXPECT_EQ(EnumerateAll(), kNoDevice);
  const uint64_t spent = kx::platform::MonotonicMs() - start;
  EXPECT_GE(spent, 11u * 100u);
  EXPECT_LT(spent, 11u * 200u + 500u);
  ASSERT_NE(root, nullptr) << "the empty tree is still handed over";
  EXPECT_EQ(Count(root), 0);

  EXPECT_EQ(EnumerateAll(true), 0) << "without set-address an empty bus is no failure";
  ExpectNothingHeld();
}

TEST_F(EnumerationTest, ComplianceDeviceIsDownloadedAndEnumeratedAgain) {
  Load(kComplianceBench);
  iface->SetStackName(TS_STACK_XHCI);
  TS_SetRegistryString(HKEY_LOCAL_MACHINE, kTestServices, "FsLsComplianceDeviceFirmware",
                       (kxtest::BinDir() / "firmware").string());
  const RETURN_CODE result = EnumerateAll();
  TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, kTestServices, "FsLsComplianceDeviceFirmware");
  ASSERT_EQ(result, 0);
  auto& model = dynamic_cast<rigsim::ComplianceDevice&>(*bench->Device("fx"));
  EXPECT_EQ(model.Reattaches(), 1u);
  EXPECT_EQ(model.NowRunning(), rigsim::ComplianceDevice::Running::TestFirmware);
  ASSERT_EQ(Count(root), 1) << "the boot loader's node went, the test firmware's stays";
  auto* device = dynamic_cast<CTestDevice*>(Child(root, 1)->GetDevice());
  ASSERT_NE(device, nullptr);
  EXPECT_FALSE(device->NeedsReEnumeration());
  EXPECT_GE(device->NumberOfEndPoints(), 2u) << "a loop-back pair at least";
  EXPECT_EQ(Controller().EnabledSlotCount(), 1u) << "the boot loader's slot was given back";
}

// A device whose enumeration fails at one step: the step's code, and the
// controller holds nothing of it afterwards.
struct FailureCase {
  const char* name;
  const char* speed;
  const char* device;
  const char* fault;
  RETURN_CODE code;
};

class EnumerationFailureTest : public EnumerationTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(EnumerationFailureTest, EndsWithItsCodeAndHoldsNothing) {
  const FailureCase& c = GetParam();
  const std::string text = std::string(R"({ "controllers": [ { "ports": [ { "protocol": ")") +
                           (std::string(c.speed) == "SS" ? "usb3" : "usb2") +
                           R"(", "device": "dut" } ] } ], "devices": { "dut": { "speed": ")" + c.speed + "\", " +
                           c.device + R"(, "faults": [ )" + c.fault + " ] } } }";
  Load(text.c_str());
  EXPECT_EQ(EnumerateAll(), c.code);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Count(root), 0) << "no node without a device";
  ExpectNothingHeld();
}

constexpr const char* kPlainHs =
    R"("descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 02 00 00 01 00 00 00 01", "configurations": ["09 02 09 00 00 01 00 80 32"] })";
constexpr const char* kHsHub =
    R"("model": "hub", "hub": { "ports": 2 }, "descriptors": { "device": "12 01 00 02 09 00 01 40 5C 7A 10 48 00 01 00 00 00 01", "configurations": ["09 02 19 00 01 01 00 E0 00 09 04 00 00 01 09 00 00 00 07 05 81 03 01 00 0C"] })";

INSTANTIATE_TEST_SUITE_P(
    Steps, EnumerationFailureTest,
    ::testing::Values(
        FailureCase{"DeviceDescriptorStalls", "HS", kPlainHs,
                    R"({ "bmRequestType": "0x80", "bRequest": "GET_DESCRIPTOR", "wValue": "0x0100", "action": "stall" })",
                    kDeviceDescriptorError},
        FailureCase{"ConfigurationStalls", "HS", kPlainHs,
                    R"({ "bmRequestType": "0x80", "bRequest": "GET_DESCRIPTOR", "wValue": "0x0200", "action": "stall" })",
                    kGeneralFailure},
        FailureCase{"SetConfigurationStalls", "HS", kPlainHs,
                    R"({ "bmRequestType": "0x00", "bRequest": "SET_CONFIGURATION", "action": "stall" })",
                    kGeneralFailure},
        FailureCase{"HubDescriptorStalls", "HS", kHsHub,
                    R"({ "bmRequestType": "0xA0", "bRequest": "GET_DESCRIPTOR", "wValue": "0x2900", "action": "stall" })",
                    kHubDescriptorError}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(EnumerationTest, PortPowerKeepsAnEnabledPortAndItsPendingChanges) {
  ASSERT_EQ(iface->HCReset(), 0);
  const uint32_t before = Portsc(kGoodPort);
  ASSERT_EQ(before & 0x3u, 0x3u) << "a SuperSpeed link trains on its own";
  ASSERT_NE(before & (1u << 17), 0u) << "the connect change is pending";
  ASSERT_EQ(iface->HcSetPortFeature(kGoodPort, tagFW_HUB_PORT_FEATURE_SELECTOR{8}, 0, 0), 0);
  const uint32_t after = Portsc(kGoodPort);
  EXPECT_NE(after & 0x2u, 0u) << "powering the port must not disable it";
  EXPECT_NE(after & (1u << 17), 0u) << "nor clear a change nobody asked about";

  ASSERT_EQ(iface->HcClearPortFeature(kGoodPort, tagFW_HUB_PORT_FEATURE_SELECTOR{16}), 0);
  EXPECT_EQ(Portsc(kGoodPort) & (1u << 17), 0u);
  EXPECT_NE(Portsc(kGoodPort) & 0x2u, 0u);
  EXPECT_EQ(iface->HcSetPortFeature(kGoodPort, tagFW_HUB_PORT_FEATURE_SELECTOR{3}, 0, 0), kNotSupported);
}

TEST_F(EnumerationTest, PortFeaturesOnThePowerManagementRegister) {
  ASSERT_EQ(iface->HcSetPortFeature(kGoodPort, tagFW_HUB_PORT_FEATURE_SELECTOR{23}, 0x7F, 1), 0);
  uint32_t pmsc = 0;
  ASSERT_EQ(iface->ReadRegisterUL({1, 0x3F4u + 16u * kGoodPort}, pmsc), 0);
  EXPECT_EQ(pmsc & 0xFFu, 0x7Fu);
  EXPECT_NE(pmsc & (1u << 16), 0u);
  ASSERT_EQ(iface->HcSetPortFeature(kGoodPort, tagFW_HUB_PORT_FEATURE_SELECTOR{24}, 0x20, 0), 0);
  ASSERT_EQ(iface->ReadRegisterUL({1, 0x3F4u + 16u * kGoodPort}, pmsc), 0);
  EXPECT_EQ(pmsc, 0x207Fu) << "U1 kept, U2 set, bit 16 from the option";
}

// Without a place for the root node neither enumeration starts.
TEST_F(EnumerationTest, NoPlaceForTheRootNodeIsRefused) {
  EXPECT_EQ(iface->Enumerate(0, nullptr, nullptr, false), kNullPointer);
  EXPECT_EQ(iface->EnumerateNoEnum(0, nullptr, nullptr), kNullPointer);
}

TEST_F(EnumerationTest, DescriptorOnlyReadLeavesTheDeviceInTheDefaultState) {
  ASSERT_EQ(iface->EnumerateNoEnum(0, &root, nullptr), 0);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Count(root), 0);
  EXPECT_EQ(iface->GetDescriptorOnlyOnHostPort(kGoodPort, root), 0);
  EXPECT_EQ(bench->Device("ss-good")->State(), rigsim::DeviceState::Default);
  ASSERT_EQ(Count(root), 1);
  ASSERT_NE(Child(root, kGoodPort)->GetDevice(), nullptr);

  EXPECT_EQ(iface->GetDescriptorOnlyOnHostPort(kEchoPort, root), kNoDeviceConnected);
  EXPECT_EQ(Count(root), 1);
}

// Counts the slots the interface gives back.
class SlotCountingInterface : public CXHCITSInterface {
 public:
  using CXHCITSInterface::CXHCITSInterface;
  RETURN_CODE DeleteSlot(uint8_t slot) override {
    deleted.push_back(slot);
    return CXHCITSInterface::DeleteSlot(slot);
  }
  std::vector<uint8_t> deleted;
};

TEST_F(EnumerationTest, ADescriptorOnlyReadWhoseAddressStepFailsGivesItsSlotBackOnce) {
  // The device is addressed already (after the ports were set up): the
  // address step (to the default state) of a second slot for it fails.
  SlotCountingInterface counting(handles.get());
  ASSERT_EQ(counting.EnumerateNoEnum(0, &root, nullptr), 0);
  Enumerate(kGoodPort);
  ASSERT_EQ(bench->Device("ss-good")->State(), rigsim::DeviceState::Address);
  EXPECT_EQ(static_cast<uint32_t>(counting.GetDescriptorOnlyOnHostPort(kGoodPort, root)), 0x80007003u);
  ASSERT_EQ(counting.deleted.size(), 1u) << "the slot was deleted twice";
  EXPECT_NE(counting.deleted[0], 0);
  EXPECT_EQ(Count(root), 0) << "no node is left for the failed read";
  delete root;
  root = nullptr;
}

// The single-step start: every root port powered, then its reset change
// and its warm-reset change written clear (no reset is under way).
TEST_F(EnumerationTest, TheSingleStepStartPowersEachPortAndClearsItsResetChanges) {
  Load(kEmptyBench);
  ASSERT_EQ(iface->SingleStepInitHostPorts(&root), 0);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->m_NodeType, TS_ROOT_NODE);
  constexpr uint32_t kPowerOn = 1;
  constexpr uint32_t kPortscWrite = 4;
  for (const uint8_t port : {uint8_t{1}, uint8_t{2}}) {
    bool powered = false, resetChangeCleared = false, warmResetChangeCleared = false;
    for (const rigsim::PortAction& a : bench->PortActions().Entries()) {
      if (a.kind != rigsim::PortActionKind::PortFunction || a.port.rootPort != port) continue;
      powered = powered || a.request == kPowerOn;
      resetChangeCleared = resetChangeCleared || (a.request == kPortscWrite && (a.value & (1u << 21)) != 0);
      warmResetChangeCleared = warmResetChangeCleared || (a.request == kPortscWrite && (a.value & (1u << 19)) != 0);
    }
    EXPECT_TRUE(powered) << "port " << int(port);
    EXPECT_TRUE(resetChangeCleared) << "port " << int(port);
    EXPECT_TRUE(warmResetChangeCleared) << "port " << int(port);
  }
}

// A controller may have 255 root ports (HCSPARAMS1 MaxPorts): the last one is
// powered too.
TEST_F(EnumerationTest, TheSingleStepStartPowersTheLastOfTwoHundredFiftyFivePorts) {
  std::string text = R"({ "devices": {}, "controllers": [ { "ports": [ )";
  for (int i = 0; i < 255; ++i) text += std::string(i == 0 ? "" : ", ") + R"({ "protocol": "usb2" })";
  text += " ] } ] }";
  Load(text.c_str());
  ASSERT_EQ(iface->SingleStepInitHostPorts(&root), 0);
  constexpr uint32_t kPowerOn = 1;
  bool lastPowered = false;
  for (const rigsim::PortAction& a : bench->PortActions().Entries())
    lastPowered = lastPowered || (a.kind == rigsim::PortActionKind::PortFunction && a.port.rootPort == 255 &&
                                  a.request == kPowerOn);
  EXPECT_TRUE(lastPowered);
}

// The companion that ends the hub's set is taken: the status-change endpoint
// opens with its wBytesPerInterval.
TEST_F(EnumerationTest, ASuperSpeedHubsStatusEndpointOpensWithItsCompanionsBytesPerInterval) {
  Load(kSsHubBench);
  ASSERT_EQ(EnumerateAll(), 0);
  CDeviceNode* hubNode = Child(root, 1);
  ASSERT_NE(hubNode, nullptr);
  ASSERT_NE(hubNode->GetDevice(), nullptr);
  const auto endpoint = Controller().ViewEndpoint(hubNode->GetDevice()->GetSlotID(), 0x81);
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->bytesPerInterval, 2u);
}

// The hub's set is read up to three times for its status-change endpoint.
TEST_F(EnumerationTest, AHubsStatusEndpointFoundAtTheLastReadOfItsSetIsTaken) {
  Load(kLateEndpointHubBench);
  ASSERT_EQ(EnumerateAll(), 0);
  CDeviceNode* hubNode = Child(root, 1);
  ASSERT_NE(hubNode, nullptr);
  EXPECT_EQ(hubNode->m_NodeType, TS_SS_HUB);
}

TEST_F(EnumerationTest, ReEnumeratingAnEmptyRootPortGivesUpAfterElevenAttempts) {
  ASSERT_EQ(iface->EnumerateNoEnum(0, &root, nullptr), 0);
  CDeviceNode* node = reinterpret_cast<CDeviceNode*>(1);
  const uint64_t start = kx::platform::MonotonicMs();
  EXPECT_EQ(iface->ReEnumerateHostPort(root, kEchoPort, true, &node, false, false), kNoDeviceConnected);
  EXPECT_GE(kx::platform::MonotonicMs() - start, 1000u);
  EXPECT_EQ(node, nullptr);
  ExpectNothingHeld();
}

TEST_F(EnumerationTest, ReEnumeratingRootAndHubPorts) {
  Load(kHubBench);
  ASSERT_EQ(EnumerateAll(), 0);
  CDeviceNode* hubNode = Child(root, 1);
  ASSERT_NE(hubNode, nullptr);
  CDeviceNode* node = nullptr;
  ASSERT_EQ(iface->ReEnumerateHubPort(hubNode, 3, true, &node, false, false), 0);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->m_NodeType, TS_FS_DEVICE);
  EXPECT_EQ(node->m_RouteString, 3u);
  EXPECT_EQ(iface->ReEnumerateHubPort(hubNode, 4, true, &node, true, false), kNoDevice);
}


TEST_F(EnumerationTest, ADeviceThatNeverComesBackEndsItsPortAfterConnectTimeAndAFewSeconds) {
  Load(R"({ "controllers": [ { "ports": [ { "protocol": "usb2", "device": "stuck" } ] } ],
            "devices": { "stuck": { "speed": "HS", "model": "compliance", "knobs": { "neverReattach": true } } } })");
  iface->SetStackName(TS_STACK_XHCI);
  TS_SetRegistryString(HKEY_LOCAL_MACHINE, kTestServices, "FsLsComplianceDeviceFirmware",
                       (kxtest::BinDir() / "firmware").string());
  const uint64_t start = kx::platform::MonotonicMs();
  const RETURN_CODE result = EnumerateAll();
  const uint64_t spent = kx::platform::MonotonicMs() - start;
  TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, kTestServices, "FsLsComplianceDeviceFirmware");
  EXPECT_EQ(result, kNoDeviceConnected);
  EXPECT_GE(spent, 6000u) << "ConnectTime (1000 ms) and 5 s";
  EXPECT_LT(spent, 10000u);
  EXPECT_EQ(Count(root), 0);
  ExpectNothingHeld();
}

TEST_F(EnumerationTest, HubPortsGetTheConnectTimeOfTheSettings) {
  Load(kHubBench);
  TS_SetRegistryDword(HKEY_LOCAL_MACHINE, kTestServices, "ConnectTime", 4000);
  const uint64_t start = kx::platform::MonotonicMs();
  const RETURN_CODE result = EnumerateAll();
  const uint64_t spent = kx::platform::MonotonicMs() - start;
  TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, kTestServices, "ConnectTime");
  EXPECT_EQ(result, 0);
  EXPECT_GE(spent, 4000u);
  EXPECT_LT(spent, 4000u + 2000u);
  EXPECT_EQ(Count(Child(root, 1)), 3);
}

// ConnectTime is a wait: 0xFFFFFFFF would be "for ever" to the clock, so a
// longer setting is cut to a minute; a setting that is no DWORD is refused.
TEST_F(EnumerationTest, AConnectTimeBeyondAMinuteIsCutToAMinute) {
  Load(kHubBench);
  TS_SetRegistryDword(HKEY_LOCAL_MACHINE, kTestServices, "ConnectTime", 0xFFFFFFFFu);
  EXPECT_EQ(CXHCITSInterface::ConnectTimeMs(), 60000u);
  const uint64_t start = kx::platform::MonotonicMs();
  const RETURN_CODE result = EnumerateAll();
  const uint64_t spent = kx::platform::MonotonicMs() - start;
  TS_SetRegistryString(HKEY_LOCAL_MACHINE, kTestServices, "ConnectTime", "7");
  EXPECT_EQ(CXHCITSInterface::ConnectTimeMs(), 1000u) << "a text is not read as a number";
  TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, kTestServices, "ConnectTime");
  EXPECT_EQ(result, 0);
  EXPECT_GE(spent, 60000u);
  EXPECT_LT(spent, 60000u + 2000u);
}

TEST_F(EnumerationTest, ResetTestEnumerationReadsTheBosAndKeepsNothing) {
  ASSERT_EQ(iface->HCReset(), 0);
  uint16_t bcdUSB = 0;
  UCharArrayPtr bos;
  EXPECT_EQ(iface->EnumerateDeviceForResetTest(nullptr, kGoodPort, 0, UsbSuperSpeed, 0, bcdUSB, 0, bos), 0x16);
  EXPECT_EQ(bcdUSB, 0x0320);
  ASSERT_NE(bos, nullptr);
  EXPECT_EQ(bos[0], 5);
  EXPECT_EQ(bos[1], 0x0F);
  ExpectNothingHeld();

  bos.reset();
  ASSERT_EQ(iface->ResetRootHubPort(kGoodPort), 0);  // back to the default state, as a reset test does
  ASSERT_TRUE(AwaitCondition([&] { return bench->Device("ss-good")->State() == rigsim::DeviceState::Default; }));
  EXPECT_EQ(iface->EnumerateDeviceForResetTest(nullptr, kGoodPort, 0, UsbSuperSpeed, 2, bcdUSB, 0, bos), 0);
  EXPECT_EQ(bos, nullptr) << "stopped after the address";
  ExpectNothingHeld();
}

TEST_F(EnumerationTest, SingleStepEnumerationBuildsAnAddressedDevice) {
  ASSERT_EQ(iface->SingleStepInitHostPorts(&root), 0);
  ASSERT_NE(root, nullptr);
  _SingleStepEnum step{};
  step.parent = root;
  ASSERT_EQ(iface->SingleStepConnectDeviceInit(step, kGoodPort, 0, 0, UsbSuperSpeed, 0), 0);
  CDevice* device = nullptr;
  ASSERT_EQ(iface->SingleStepConnectDeviceGetEP0(step, &device), 0);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(bench->Device("ss-good")->State(), rigsim::DeviceState::Default);
  ASSERT_EQ(iface->SingleStepConnectDeviceGetDescriptor(step), 0);
  EXPECT_EQ(step.descriptor.bcdUSB, 0x0320);
  EXPECT_EQ(iface->SingleStepConnectDeviceEvaluateContextForMaxPacketSize(step), 0);
  EXPECT_EQ(step.record.maxPacketSize0, 9) << "the raw byte of a SuperSpeed device";
  ASSERT_EQ(iface->SingleStepConnectDeviceAddressDevice(step), 0);
  EXPECT_EQ(bench->Device("ss-good")->State(), rigsim::DeviceState::Address);
  ASSERT_EQ(iface->SingleStepConnectUpdateNode(step), 0);
  EXPECT_EQ(step.node->m_NodeType, TS_SS_DEVICE);
  EXPECT_EQ(step.node->m_Address, step.record.deviceAddress);
  EXPECT_EQ(step.node->GetDevice(), device);

  // The same device turned into a hub object keeps its slot and endpoint 0.
  const uint8_t slot = device->GetSlotID();
  CDevice* hub = nullptr;
  ASSERT_EQ(iface->SingleStepUpdateDeviceInstanceToHub(step, &hub), 0);
  ASSERT_NE(dynamic_cast<CHubDevice*>(hub), nullptr);
  EXPECT_EQ(hub->GetSlotID(), slot);
  EXPECT_TRUE(Controller().ViewSlot(slot).has_value());
  delete root;
  root = nullptr;
  ExpectNothingHeld();
}

// The reset tests' enumeration reports a BOS read that fails after its
// header as the failure it is, not as data that did not arrive.
TEST_F(EnumerationTest, ResetTestEnumerationReturnsAFailedBosReadAsItFailed) {
  Load(R"({ "controllers": [ { "ports": [ { "protocol": "usb3", "device": "ss" } ] } ],
    "devices": { "ss": { "speed": "SS",
      "descriptors": { "device": "12 01 20 03 00 00 00 09 5C 7A 31 00 00 01 00 00 00 01",
                       "configurations": ["09 02 09 00 00 01 00 80 32"],
                       "bos": "05 0F 16 00 02  07 10 02 02 00 00 00  0A 10 03 00 0E 00 01 0A FF 07" },
      "faults": [ { "bmRequestType": "0x80", "bRequest": "GET_DESCRIPTOR", "wValue": "0x0F00", "skip": 1,
                    "action": "stall" } ] } } })");
  ASSERT_EQ(iface->HCReset(), 0);
  uint16_t bcdUSB = 0;
  UCharArrayPtr bos;
  EXPECT_EQ(iface->EnumerateDeviceForResetTest(nullptr, 1, 0, UsbSuperSpeed, 0, bcdUSB, 0, bos), kStallError);
  ExpectNothingHeld();
}

// The reset tests' enumeration refuses a BOS whose wTotalLength is shorter
// than the 5-byte header it came in: no set of 3 bytes is read and returned
// as a whole BOS.
TEST_F(EnumerationTest, ResetTestEnumerationRefusesABosShorterThanItsHeader) {
  Load(R"({ "controllers": [ { "ports": [ { "protocol": "usb3", "device": "ss" } ] } ],
    "devices": { "ss": { "speed": "SS",
      "descriptors": { "device": "12 01 20 03 00 00 00 09 5C 7A 31 00 00 01 00 00 00 01",
                       "configurations": ["09 02 09 00 00 01 00 80 32"],
                       "bos": { "hex": "05 0F 03 00 00", "malformed": true } } } } })");
  ASSERT_EQ(iface->HCReset(), 0);
  uint16_t bcdUSB = 0;
  UCharArrayPtr bos;
  EXPECT_EQ(iface->EnumerateDeviceForResetTest(nullptr, 1, 0, UsbSuperSpeed, 0, bcdUSB, 0, bos), kInsufficientData);
  ExpectNothingHeld();
}

// A SuperSpeedPlus hub on a USB 3 root port: its depth is set and a device
// behind it gets the speed of the sublink attributes in the hub's own BOS
// that the port's extended status names. The attributes are read inside the
// capability's bLength, whatever count it claims.
struct SublinkCase {
  const char* name;
  const char* hubBos;
  int devices;  // found behind the hub
  bool malformed = false;  // the BOS loads as given
};

class SublinkTest : public EnumerationTest, public ::testing::WithParamInterface<SublinkCase> {};

TEST_P(SublinkTest, DevicesBehindTheHubGetTheirSublinkSpeed) {
  const std::string text = std::string(R"({
  "devices": {
    "hub": { "speed": "SSP", "model": "hub", "hub": { "ports": 2, "downstream": { "1": "a", "2": "b" } },
             "descriptors": { "device": "12 01 20 03 09 00 03 09 5C 7A 30 48 00 01 00 00 00 01",
                              "configurations": ["09 02 1F 00 01 01 00 E0 00 09 04 00 00 01 09 00 00 00 07 05 81 03 02 00 08 06 30 00 00 02 00"],
                              "bos": { "hex": ")") + GetParam().hubBos + R"(", "malformed": )" +
                           (GetParam().malformed ? "true" : "false") + R"( } } },
    "a": { "speed": "SSP", "descriptors": { "device": "12 01 20 03 00 00 00 09 5C 7A 31 00 00 01 00 00 00 01",
                                            "configurations": ["09 02 09 00 00 01 00 80 32"] } },
    "b": { "speed": "SSP", "descriptors": { "device": "12 01 20 03 00 00 00 09 5C 7A 32 00 00 01 00 00 00 01",
                                            "configurations": ["09 02 09 00 00 01 00 80 32"] } } },
  "controllers": [ { "ports": [ { "protocol": "usb3", "maxSpeed": "SSP", "device": "hub" } ] } ] })";
  Load(text.c_str());
  ASSERT_EQ(EnumerateAll(), 0);
  CDeviceNode* hubNode = Child(root, 1);
  ASSERT_NE(hubNode, nullptr);
  EXPECT_EQ(hubNode->m_NodeType, TS_SSP_HUB);
  EXPECT_EQ(hubNode->m_Depth, 0);
  EXPECT_EQ(dynamic_cast<rigsim::HubModel&>(*bench->Device("hub")).HubDepth(), 0);
  ASSERT_EQ(Count(hubNode), GetParam().devices);
  for (int port = 1; port <= GetParam().devices; ++port) {
    CDeviceNode* node = Child(hubNode, static_cast<uint8_t>(port));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->m_NodeType, TS_SSP_DEVICE);
    EXPECT_EQ(node->m_RouteString, static_cast<uint32_t>(port));
  }
  delete root;
  root = nullptr;
  ExpectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(
    HubBos, SublinkTest,
    ::testing::Values(
        // Sublink speed ID 1, SuperSpeedPlus protocol, receive and transmit.
        SublinkCase{"TwoAttributes",
                    "05 0F 20 00 02  07 10 02 02 00 00 00  14 10 0A 00 01 00 00 00 01 00 00 00 31 40 0A 00 B1 40 0A 00",
                    2},
        SublinkCase{"CountBeyondItsLength",
                    "05 0F 20 00 02  07 10 02 02 00 00 00  14 10 0A 00 1F 00 00 00 01 00 00 00 31 40 0A 00 B1 40 0A 00",
                    2},
        // The port's receive and transmit sublinks name different IDs: no speed.
        SublinkCase{"SublinkIdsDiffer",
                    "05 0F 20 00 02  07 10 02 02 00 00 00  14 10 0A 00 01 00 00 00 01 00 00 00 31 40 0A 00 B2 40 0A 00",
                    0},
        // wTotalLength and the capability's bLength claim four bytes more than
        // the hub sends: the capability read is cut, so no speed.
        SublinkCase{"CapabilityCutShort",
                    "05 0F 24 00 02  07 10 02 02 00 00 00  18 10 0A 00 01 00 00 00 01 00 00 00 31 40 0A 00 B1 40 0A 00",
                    0, true},
        SublinkCase{"TransmitAttributeMissing",
                    "05 0F 1C 00 02  07 10 02 02 00 00 00  10 10 0A 00 00 00 00 00 01 00 00 00 31 40 0A 00", 0},
        SublinkCase{"NoSuperSpeedPlusCapability", "05 0F 0C 00 01  07 10 02 02 00 00 00", 0}),
    [](const ::testing::TestParamInfo<SublinkCase>& info) { return std::string(info.param.name); });

// The empty-bus scan makes exactly eleven passes (0 to 10),
// 100 ms each, after the controller's start (in virtual time 1200 ms in all):
// ten or twelve passes land 100 ms off.
TEST_F(EnumerationTest, TheEmptyBusScanMakesExactlyElevenPasses) {
  Load(kEmptyBench);
  const uint64_t start = kx::platform::MonotonicMs();
  EXPECT_EQ(EnumerateAll(), kNoDevice);
  const uint64_t spent = kx::platform::MonotonicMs() - start;
  EXPECT_GT(spent, 11u * 100u + 50u) << "ten passes";
  EXPECT_LT(spent, 12u * 100u + 50u) << "twelve passes";
}

// The hub bench with each port reset of its hub lasting `resetMs`, or
// never ending.
std::string HubBenchWithResets(const std::string& reset) {
  std::string text = kHubBench;
  const std::string ports = R"("hub": { "ports": 4,)";
  const size_t at = text.find(ports);
  text.insert(at + ports.size(), " " + reset + ",");
  return text;
}

// A hub port still in reset tells no speed yet: the enumeration waits for
// the reset's end (a real hub may take 100 ms and more) and then finds each
// device at its own speed.
class SlowHubResetTest : public EnumerationTest, public testing::WithParamInterface<uint32_t> {};

TEST_P(SlowHubResetTest, EachDeviceIsFoundAtItsSpeedOnceTheResetEnds) {
  Load(HubBenchWithResets(R"("resetMs": )" + std::to_string(GetParam())).c_str());
  ASSERT_EQ(EnumerateAll(), 0);
  CDeviceNode* hubNode = Child(root, 1);
  ASSERT_NE(hubNode, nullptr);
  ASSERT_EQ(Count(hubNode), 3);
  for (const auto& [port, type] : {std::pair{1, TS_HS_DEVICE}, std::pair{2, TS_HS_DEVICE}, std::pair{3, TS_FS_DEVICE}}) {
    CDeviceNode* node = Child(hubNode, static_cast<uint8_t>(port));
    ASSERT_NE(node, nullptr) << port;
    EXPECT_EQ(node->m_NodeType, type) << port;
  }
}

INSTANTIATE_TEST_SUITE_P(ResetTimes, SlowHubResetTest, testing::Values(20u, 60u, 120u, 400u));

// A port whose reset never ends is given up after a bounded wait: its device
// is not enumerated at a speed read from a port in reset, the others are.
TEST_F(EnumerationTest, AHubPortThatStaysInResetIsGivenUp) {
  Load(HubBenchWithResets(R"("portResetNeverEnds": true)").c_str());
  const uint64_t start = kx::platform::MonotonicMs();
  (void)EnumerateAll();
  EXPECT_LT(kx::platform::MonotonicMs() - start, 60'000u) << "the wait is bounded";
  ASSERT_NE(root, nullptr);
  CDeviceNode* hubNode = Child(root, 1);
  if (hubNode != nullptr) {
    EXPECT_EQ(Count(hubNode), 0) << "no device below a port in reset";
  }
  delete root;
  root = nullptr;
  ExpectNothingHeld();
}

// A port status that cannot be read while the port's reset is being waited
// for gives the port up, though the hub answers again at once: what the port
// did meanwhile is not known, so its device is not enumerated; the other
// ports' devices are. The hub stalls the third read of port 1's status, the
// first one after the 50 ms the reset is given before it is looked at.
TEST_F(EnumerationTest, AFailedStatusReadInTheResetWaitGivesThePortUp) {
  std::string text = HubBenchWithResets(R"("resetMs": 55)");
  const std::string model = R"("model": "hub",)";
  text.insert(text.find(model) + model.size(),
              R"( "faults": [ { "bmRequestType": "0xA3", "bRequest": "GET_STATUS", "wIndex": 1, "skip": 2,
                                "times": 1, "action": "stall" } ],)");
  Load(text.c_str());
  ASSERT_EQ(EnumerateAll(), 0);
  CDeviceNode* hubNode = Child(root, 1);
  ASSERT_NE(hubNode, nullptr);
  EXPECT_EQ(Child(hubNode, 1), nullptr) << "the port whose status read failed in its reset";
  EXPECT_EQ(Count(hubNode), 2);
  EXPECT_NE(Child(hubNode, 2), nullptr);
  EXPECT_NE(Child(hubNode, 3), nullptr);
}

// A hub whose downstream device cannot be enumerated leaves the tree with it,
// and the controller holds nothing of either.
TEST_F(EnumerationTest, AHubWhoseDownstreamDeviceFailsToEnumerateIsDropped) {
  Load(R"({ "controllers": [ { "ports": [ { "protocol": "usb2", "device": "hub" } ] } ],
    "devices": {
      "hub": { "speed": "HS", "model": "hub", "hub": { "ports": 2, "downstream": { "2": "bad" } },
               "descriptors": { "device": "12 01 10 02 09 00 01 40 5C 7A 10 48 00 01 00 00 00 01",
                                "configurations": ["09 02 19 00 01 01 00 E0 00 09 04 00 00 01 09 00 00 00 07 05 81 03 01 00 0C"] } },
      "bad": { "speed": "HS", "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 02 00 00 01 00 00 00 01",
                                               "configurations": ["09 02 09 00 00 01 00 80 32"] },
               "faults": [ { "bmRequestType": "0x80", "bRequest": "GET_DESCRIPTOR", "wValue": "0x0100", "action": "stall" } ] } } })");
  EXPECT_EQ(EnumerateAll(), kDeviceDescriptorError);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Count(root), 0) << "the hub went with its device";
  ExpectNothingHeld();
}

// Endpoint 0's context follows the device's bMaxPacketSize0 when it differs
// from the speed's default (full speed 8, high speed 64): Evaluate Context
// (the full-speed device's configuration evaluates it once more, the
// high-speed one's does not).
TEST_F(EnumerationTest, EndpointZeroTakesTheDevicesOwnMaximumPacketSize) {
  struct Case {
    const char* speed;
    const char* descriptor;
    uint16_t maxPacketSize0;
  };
  for (const Case& c : {Case{"FS", "12 01 00 02 00 00 00 40 5C 7A 03 00 00 01 00 00 00 01", 64},
                        Case{"HS", "12 01 00 02 00 00 00 08 5C 7A 03 00 00 01 00 00 00 01", 8},
                        Case{"HS", "12 01 00 02 00 00 00 40 5C 7A 03 00 00 01 00 00 00 01", 64}}) {
    SCOPED_TRACE(std::string(c.speed) + " " + std::to_string(c.maxPacketSize0));
    const std::string text = std::string(R"({ "controllers": [ { "ports": [ { "protocol": "usb2", "device": "d" } ] } ],
      "devices": { "d": { "speed": ")") + c.speed + R"(", "descriptors": { "device": ")" + c.descriptor +
                             R"(", "configurations": ["09 02 09 00 00 01 00 80 32"] } } } })";
    Load(text.c_str());
    ASSERT_EQ(EnumerateAll(), 0);
    CDeviceNode* node = Child(root, 1);
    ASSERT_NE(node, nullptr);
    ASSERT_NE(node->GetDevice(), nullptr);
    const auto slot = Controller().ViewSlot(node->GetDevice()->GetSlotID());
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(slot->maxPacketSize0, c.maxPacketSize0);
  }
}

// Endpoint 0 opened for a device whose enumeration then fails is closed
// again, not left to go with the slot; a failure before endpoint 0 exists
// closes nothing. The bench has room for one slot: the hub takes it, the
// device below it finds none; the device on the other root port stalls its
// device descriptor.
TEST_F(EnumerationTest, AFailedEnumerationClosesEachEndpointZeroItOpened) {
  Load(R"({ "controllers": [ { "slots": 1, "ports": [ { "protocol": "usb2", "device": "hub" }, { "protocol": "usb2", "device": "bad" } ] } ],
    "devices": {
      "hub": { "speed": "HS", "model": "hub", "hub": { "ports": 2, "downstream": { "1": "plain" } },
               "descriptors": { "device": "12 01 10 02 09 00 01 40 5C 7A 10 48 00 01 00 00 00 01",
                                "configurations": ["09 02 19 00 01 01 00 E0 00 09 04 00 00 01 09 00 00 00 07 05 81 03 01 00 0C"] } },
      "plain": { "speed": "HS", "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 02 00 00 01 00 00 00 01",
                                                 "configurations": ["09 02 09 00 00 01 00 80 32"] } },
      "bad": { "speed": "HS", "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 03 00 00 01 00 00 00 01",
                                               "configurations": ["09 02 09 00 00 01 00 80 32"] },
               "faults": [ { "bmRequestType": "0x80", "bRequest": "GET_DESCRIPTOR", "wValue": "0x0100", "action": "stall" } ] } } })");
  WatchedInterface& watched = Watch();
  (void)EnumerateAll();
  ASSERT_FALSE(watched.endpointZeroOpened.empty());
  std::vector<void*> opened = watched.endpointZeroOpened;
  std::vector<void*> closed = watched.endpointZeroClosed;
  std::sort(opened.begin(), opened.end());
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, opened) << "each endpoint 0 closed once, and no close of one never opened";
  EXPECT_EQ(Count(root), 0);
  ExpectNothingHeld();
}

// The reset tests' enumeration evaluates endpoint 0 for a full-speed device
// only, whose bMaxPacketSize0 (8 to 64) may differ from the 8 it starts
// with. A high-speed device's endpoint 0 has 64, a SuperSpeed one's 512, from
// the address on; the SuperSpeed byte 9 is an exponent, never a size to
// evaluate.
struct ResetEnumerationCase {
  const char* name;
  const char* protocol;
  const char* speed;
  const char* device;
  std::vector<uint16_t> evaluated;
};

class ResetEnumerationEndpointZeroTest : public EnumerationTest,
                                         public ::testing::WithParamInterface<ResetEnumerationCase> {};

TEST_P(ResetEnumerationEndpointZeroTest, OnlyAFullSpeedEndpointZeroIsEvaluated) {
  const ResetEnumerationCase& c = GetParam();
  const std::string text = std::string(R"({ "controllers": [ { "ports": [ { "protocol": ")") + c.protocol +
                           R"(", "device": "d" } ] } ], "devices": { "d": { "speed": ")" + c.speed +
                           R"(", "descriptors": { "device": ")" + c.device +
                           R"(", "configurations": ["09 02 09 00 00 01 00 80 32"],
                              "bos": "05 0F 16 00 02  07 10 02 02 00 00 00  0A 10 03 00 0E 00 01 0A FF 07" } } } })";
  Load(text.c_str());
  WatchedInterface& watched = Watch();
  ASSERT_EQ(iface->ResetRootHubPort(1), 0);  // the port enabled, as a reset test leaves it
  uint16_t bcdUSB = 0;
  UCharArrayPtr bos;
  const auto speed = std::string(c.speed) == "FS" ? UsbFullSpeed : std::string(c.speed) == "HS" ? UsbHighSpeed
                                                                                                 : UsbSuperSpeed;
  EXPECT_GE(iface->EnumerateDeviceForResetTest(nullptr, 1, 0, speed, 0, bcdUSB, 0, bos), 0);
  EXPECT_EQ(watched.endpointZeroEvaluated, c.evaluated);
  ExpectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(
    Speeds, ResetEnumerationEndpointZeroTest,
    ::testing::Values(
        ResetEnumerationCase{"FullSpeed", "usb2", "FS", "12 01 10 02 00 00 00 40 5C 7A 03 00 00 01 00 00 00 01", {64}},
        ResetEnumerationCase{"HighSpeed", "usb2", "HS", "12 01 10 02 00 00 00 40 5C 7A 03 00 00 01 00 00 00 01", {}},
        ResetEnumerationCase{"SuperSpeed", "usb3", "SS", "12 01 20 03 00 00 00 09 5C 7A 03 00 00 01 00 00 00 01", {}}),
    [](const ::testing::TestParamInfo<ResetEnumerationCase>& info) { return std::string(info.param.name); });

// The sublink speed notification an Enhanced SuperSpeed device may send
// after its address is waited for briefly: a read that got nothing is
// cancelled then, before the device's configuration is read (a notification
// coming later must not be taken by a read nobody waits for); a read that got
// its notification is not cancelled at all.
struct NotificationCase {
  const char* name;
  const char* speed;
  const char* bos;
  bool arrives;
};

class SublinkNotificationReadTest : public EnumerationTest, public ::testing::WithParamInterface<NotificationCase> {};

TEST_P(SublinkNotificationReadTest, AReadThatGotNothingIsCancelledBeforeTheConfigurationIsRead) {
  const NotificationCase& c = GetParam();
  const std::string text = std::string(R"({ "controllers": [ { "ports": [ { "protocol": "usb3", "maxSpeed": "SSP", "device": "d" } ] } ],
    "devices": { "d": { "speed": ")") + c.speed + R"(", "descriptors": {
      "device": "12 01 20 03 00 00 00 09 5C 7A 31 00 00 01 00 00 00 01",
      "configurations": ["09 02 09 00 00 01 00 80 32"], "bos": ")" + c.bos + R"(" } } } })";
  Load(text.c_str());
  WatchedInterface& watched = Watch();
  ASSERT_EQ(EnumerateAll(), 0);
  ASSERT_NE(Child(root, 1), nullptr);
  ASSERT_EQ(watched.notificationReads.size(), 1u);
  const std::vector<rigsim::PortAction> actions = bench->PortActions().Entries();
  const auto configurationRead = std::find_if(actions.begin(), actions.end(), [](const rigsim::PortAction& a) {
    return a.kind == rigsim::PortActionKind::Request && a.request == 6 && a.value == 0x0200;
  });
  ASSERT_NE(configurationRead, actions.end());
  if (c.arrives) {
    EXPECT_EQ(watched.notificationCancels, std::vector<size_t>{}) << "a read that completed has nothing to cancel";
  } else {
    ASSERT_EQ(watched.notificationCancels.size(), 1u);
    EXPECT_LE(watched.notificationCancels[0], static_cast<size_t>(configurationRead - actions.begin()))
        << "cancelled before the configuration is read";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, SublinkNotificationReadTest,
    ::testing::Values(
        NotificationCase{"Gen1SendsNone", "SS", "05 0F 16 00 02  07 10 02 02 00 00 00  0A 10 03 00 0E 00 01 0A FF 07",
                         false},
        NotificationCase{"SuperSpeedPlusSendsIt", "SSP",
                         "05 0F 20 00 02  07 10 02 02 00 00 00  14 10 0A 00 01 00 00 00 01 00 00 00 31 40 0A 00 B1 40 0A 00",
                         true}),
    [](const ::testing::TestParamInfo<NotificationCase>& info) { return std::string(info.param.name); });

// A compliance device that leaves its root port after the download and does
// not come back (its test firmware never starts).
class GoneAfterDownload : public rigsim::ComplianceDevice {
 public:
  using ComplianceDevice::ComplianceDevice;
  bool ReturnsAfterReattach() const override { return false; }
};

// A device that leaves its root port to come back (the compliance device's
// download) shows a connect change: the port is reset once the device is
// connected there again, never while the port is empty. Back at once, one
// reset; gone for good, the change of its disconnect leads to none.
class ReattachTest : public EnumerationTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReattachTest, ThePortIsResetOnlyWithTheDeviceConnected) {
  const bool comesBack = GetParam();
  Load(kComplianceBench);
  if (!comesBack) {
    ASSERT_NE(Controller().Detach(1), nullptr);
    ASSERT_EQ(Controller().Attach(1, std::make_shared<GoneAfterDownload>("fx", rigsim::UsbSpeed::Full,
                                                                          rigsim::ComplianceDevice::Identity::BootLoader,
                                                                          kxtest::BinDir() / "firmware")),
              std::nullopt);
  }
  iface->SetStackName(TS_STACK_XHCI);
  TS_SetRegistryString(HKEY_LOCAL_MACHINE, kTestServices, "FsLsComplianceDeviceFirmware",
                       (kxtest::BinDir() / "firmware").string());
  const RETURN_CODE result = EnumerateAll();
  TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, kTestServices, "FsLsComplianceDeviceFirmware");
  EXPECT_EQ(result == 0, comesBack);
  EXPECT_EQ(Count(root), comesBack ? 1 : 0);
  constexpr uint32_t kPortscWrite = 4;
  constexpr uint32_t kPortReset = 1u << 4;
  size_t resets = 0;
  for (const rigsim::PortAction& a : bench->PortActions().Entries())
    if (a.kind == rigsim::PortActionKind::PortFunction && a.request == kPortscWrite && (a.value & kPortReset) != 0)
      ++resets;
  EXPECT_EQ(resets, comesBack ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Devices, ReattachTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "BackAtOnce" : "GoneForGood");
                         });

// A port re-enumerated on its own: a compliance device that took its
// firmware without a failure and asks to be enumerated again is left to the
// caller, with no wait for it to come back and no reset of its port.
TEST_F(EnumerationTest, AReEnumeratedRootPortWhoseDeviceAsksAgainIsLeftToTheCaller) {
  Load(kComplianceBench);
  iface->SetStackName(TS_STACK_XHCI);
  TS_SetRegistryString(HKEY_LOCAL_MACHINE, kTestServices, "FsLsComplianceDeviceFirmware",
                       (kxtest::BinDir() / "firmware").string());
  ASSERT_EQ(iface->EnumerateNoEnum(0, &root, nullptr), 0);
  CDeviceNode* node = reinterpret_cast<CDeviceNode*>(1);
  const RETURN_CODE result = iface->ReEnumerateHostPort(root, 1, true, &node, true, false);
  TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, kTestServices, "FsLsComplianceDeviceFirmware");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(node, nullptr) << "the boot loader's node went";
  constexpr uint32_t kPortscWrite = 4;
  constexpr uint32_t kPortReset = 1u << 4;
  for (const rigsim::PortAction& a : bench->PortActions().Entries()) {
    EXPECT_FALSE(a.kind == rigsim::PortActionKind::PortFunction && a.request == kPortscWrite &&
                 (a.value & kPortReset) != 0)
        << "the port was reset after the download";
  }
}
}  // namespace
}  // namespace rstest
