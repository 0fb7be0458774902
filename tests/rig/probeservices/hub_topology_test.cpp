// The hub topology helpers on hub benches the rig services enumerate through
// the driver channel: the USB 2 twin of a SuperSpeed hub (alone at its route
// string, or told apart by vendor and Container ID), the nearest reachable
// upstream port past embedded ports, the port object a device hangs on, and
// the line that says where both halves of a USB 3 hub are.
#include <probeservices/hub_topology.h>
#include <probeservices/xhci_helper.h>

#include <corekit/exceptions.h>
#include <rigservices/device.h>
#include <rigservices/hub_device.h>
#include <rigservices/port.h>
#include <rigservices/test_services.h>

#include <memory>
#include <string>

#include "probe_fixture.h"

namespace probetest {
namespace {

// The Container IDs of the hub halves: the twin shares the SuperSpeed hub's.
#define KX_CONTAINER_TWIN "11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 00"
// Goes to "hs-other" alone. The macros are string literals, so the compiler joins them to the
// raw-string pieces on both sides; each use has to close the raw string before the macro and
// reopen it after.
#define KX_CONTAINER_OTHER "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10"
#define KX_HUB_CONFIG "09 02 19 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 03 01 00 0C"
#define KX_SS_HUB_CONFIG \
  "09 02 1F 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 03 02 00 0C  06 30 00 00 02 00"
// The configuration of the four leaf devices in kBench. The hubs take one of the two hub
// configurations above, picked by whether the hub is SuperSpeed or high-speed.
#define KX_PLAIN_CONFIG "09 02 09 00 00 01 00 80 32"

// Root port 1: the SuperSpeed hub; its port 2 is embedded (DeviceRemovable
// bit 2), its port 3 holds a second SuperSpeed hub whose port 1 is embedded.
// Root ports 2 and 3: two high-speed hubs at the same route string, the first
// of them the SuperSpeed hub's twin; a device hangs on the second one.
constexpr const char* kBench = R"({
  "controllers": [ { "name": "Hubs", "slots": 16, "portResetMs": 10,
    "ports": [ { "protocol": "usb3", "device": "ss-hub" }, { "protocol": "usb2", "device": "hs-twin" },
               { "protocol": "usb2", "device": "hs-other" } ] } ],
  "devices": {
    "ss-hub": { "speed": "SS", "model": "hub",
      "hub": { "ports": 4, "deviceRemovable": "0x04", "downstream": { "1": "outer", "2": "inner", "3": "ss-sub" } },
      "descriptors": { "device": "12 01 20 03 09 00 03 09 5C 7A 31 48 00 01 00 00 00 01",
        "configurations": [ ")" KX_SS_HUB_CONFIG R"(" ],
        "bos": "05 0F 2A 00 03  0A 10 03 00 0E 00 01 0A FF 07  07 10 02 02 00 00 00  14 10 04 00 )" KX_CONTAINER_TWIN R"(" } },
    "ss-sub": { "speed": "SS", "model": "hub",
      "hub": { "ports": 2, "deviceRemovable": "0x02", "downstream": { "1": "deep" } },
      "descriptors": { "device": "12 01 20 03 09 00 03 09 5C 7A 32 48 00 01 00 00 00 01",
        "configurations": [ ")" KX_SS_HUB_CONFIG R"(" ] } },
    "hs-twin": { "speed": "HS", "model": "hub", "hub": { "ports": 4 },
      "descriptors": { "device": "12 01 10 02 09 00 02 40 5C 7A 31 48 00 01 00 00 00 01",
        "configurations": [ ")" KX_HUB_CONFIG R"(" ],
        "bos": "05 0F 20 00 02  07 10 02 02 00 00 00  14 10 04 00 )" KX_CONTAINER_TWIN R"(" } },
    "hs-other": { "speed": "HS", "model": "hub", "hub": { "ports": 4, "downstream": { "1": "hs-child" } },
      "descriptors": { "device": "12 01 10 02 09 00 02 40 5C 7A 33 48 00 01 00 00 00 01",
        "configurations": [ ")" KX_HUB_CONFIG R"(" ],
        "bos": "05 0F 20 00 02  07 10 02 02 00 00 00  14 10 04 00 )" KX_CONTAINER_OTHER R"(" } },
    "outer": { "speed": "SS", "descriptors": { "device": "12 01 20 03 00 00 00 09 5C 7A 01 00 00 01 00 00 00 01",
      "configurations": [ ")" KX_PLAIN_CONFIG R"(" ] } },
    "inner": { "speed": "SS", "descriptors": { "device": "12 01 20 03 00 00 00 09 5C 7A 02 00 00 01 00 00 00 01",
      "configurations": [ ")" KX_PLAIN_CONFIG R"(" ] } },
    "deep": { "speed": "SS", "descriptors": { "device": "12 01 20 03 00 00 00 09 5C 7A 03 00 00 01 00 00 00 01",
      "configurations": [ ")" KX_PLAIN_CONFIG R"(" ] } },
    "hs-child": { "speed": "HS", "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 04 00 00 01 00 00 00 01",
      "configurations": [ ")" KX_PLAIN_CONFIG R"(" ] } } } })";

// Only the twin at the SuperSpeed hub's route string, and without a BOS set:
// it can only be found without reading one.
constexpr const char* kLoneTwinBench = R"({
  "controllers": [ { "name": "Hubs", "slots": 8, "portResetMs": 10,
    "ports": [ { "protocol": "usb3", "device": "ss-hub" }, { "protocol": "usb2", "device": "hs-twin" } ] } ],
  "devices": {
    "ss-hub": { "speed": "SS", "model": "hub", "hub": { "ports": 4 },
      "descriptors": { "device": "12 01 20 03 09 00 03 09 5C 7A 31 48 00 01 00 00 00 01",
        "configurations": [ ")" KX_SS_HUB_CONFIG R"(" ] } },
    "hs-twin": { "speed": "HS", "model": "hub", "hub": { "ports": 4 },
      "descriptors": { "device": "12 01 00 02 09 00 02 40 5C 7A 31 48 00 01 00 00 00 01",
        "configurations": [ ")" KX_HUB_CONFIG R"(" ] } } } })";

// A SuperSpeed hub without a BOS set and no high-speed hub at all.
constexpr const char* kNoTwinBench = R"({
  "controllers": [ { "name": "Hubs", "slots": 8, "portResetMs": 10,
    "ports": [ { "protocol": "usb3", "device": "ss-hub" } ] } ],
  "devices": {
    "ss-hub": { "speed": "SS", "model": "hub", "hub": { "ports": 4 },
      "descriptors": { "device": "12 01 20 03 09 00 03 09 5C 7A 31 48 00 01 00 00 00 01",
        "configurations": [ ")" KX_SS_HUB_CONFIG R"(" ] } } } })";

// The SuperSpeed hub on controller 0 and its twin on controller 1.
constexpr const char* kTwoHostsBench = R"({
  "controllers": [ { "name": "SuperSpeed only", "slots": 8, "portResetMs": 10,
                     "ports": [ { "protocol": "usb3", "device": "ss-hub" } ] },
                   { "name": "USB 2", "slots": 8, "portResetMs": 10,
                     "ports": [ { "protocol": "usb2", "device": "hs-twin" } ] } ],
  "devices": {
    "ss-hub": { "speed": "SS", "model": "hub", "hub": { "ports": 4 },
      "descriptors": { "device": "12 01 20 03 09 00 03 09 5C 7A 31 48 00 01 00 00 00 01",
        "configurations": [ ")" KX_SS_HUB_CONFIG R"(" ],
        "bos": "05 0F 2A 00 03  0A 10 03 00 0E 00 01 0A FF 07  07 10 02 02 00 00 00  14 10 04 00 )" KX_CONTAINER_TWIN R"(" } },
    "hs-twin": { "speed": "HS", "model": "hub", "hub": { "ports": 4 },
      "descriptors": { "device": "12 01 10 02 09 00 02 40 5C 7A 31 48 00 01 00 00 00 01",
        "configurations": [ ")" KX_HUB_CONFIG R"(" ],
        "bos": "05 0F 20 00 02  07 10 02 02 00 00 00  14 10 04 00 )" KX_CONTAINER_TWIN R"(" } } } })";

// Holds one enumerated bench per test. A test calls Start first (the two-controller test does the
// same steps itself) and then finds its devices by product ID. The devices and ports it gets back
// are raw pointers into what the services enumerated, so they are of use only until TearDown.
class HubTopologyTest : public ProbeFixture {
 protected:
  // The order is the reverse of Start. The helper was given the address of context, which points
  // to the services, so it goes before them, and both go before the base fixture takes its own
  // part down. Member destruction would not do here: context is declared last and would be
  // destroyed before the helper.
  void TearDown() override {
    helper.reset();
    services.reset();
    ProbeFixture::TearDown();
  }

  // The bench has to be running before the services are made, and a controller has to be selected
  // before devices can be looked up. It returns void because the ASSERT macros leave the function
  // with a plain return.
  void Start(const char* text) {
    StartBench(text);
    services = std::make_unique<CXhciTestServices>();
    ASSERT_EQ(services->SelectStack(TS_STACK_XHCI, 1), 0);
    ASSERT_EQ(services->SelectHostController(services->FindFirstHC(), false, false), 0);
    // Filled in only now because it takes the raw services pointer. The second field stays null:
    // these tests hand their devices to the helpers directly, while the tunnelling tests put the
    // device under test there.
    context = tagKX_IOPTRS{services.get(), nullptr, &logger, nullptr, 0x0320};
    helper = std::make_unique<CXhciHelper>(&context);
    suite->AddTestLog("Hub topology").IsActualTest(true);
  }

  // The enumerated device with this product ID.
  CDevice* Product(unsigned short wanted) {
    // FindNextDevice takes no argument, so the place in the walk is kept in the services. Each
    // lookup starts again from the first device, and an early return does no harm to the next
    // lookup. Two such walks must not be nested.
    for (CDevice* d = services->FindFirstDevice(CXhciTestServices::kAnyDevice); d != nullptr;
         d = services->FindNextDevice()) {
      unsigned short vid = 0, pid = 0, serial = 0;
      d->GetVidPidSerialNumber(&vid, &pid, &serial);
      if (pid == wanted) return d;
    }
    return nullptr;
  }
  // The enumerated hub with this product ID, at SuperSpeed or not.
  CHubDevice* Hub(unsigned short wanted, bool superSpeed = true) {
    // The product ID alone is not enough for hubs: both halves of the USB 3 hub carry 0x4831.
    // Hub(0x4831) gives the SuperSpeed half and Hub(0x4831, false) the high-speed one.
    for (CHubDevice* h = services->FindFirstHub(); h != nullptr; h = services->FindNextHub()) {
      unsigned short vid = 0, pid = 0, serial = 0;
      h->GetVidPidSerialNumber(&vid, &pid, &serial);
      // Starts at the lowest speed, so a hub whose speed was not filled in would not pass for a
      // SuperSpeed one.
      _USB_DEVICE_SPEED speed = UsbLowSpeed;
      h->GetDeviceSpeed(&speed);
      // The comparison relies on the speed enumerators rising with speed, which makes a
      // SuperSpeedPlus hub count as SuperSpeed too.
      if (pid == wanted && (speed >= UsbSuperSpeed) == superSpeed) return h;
    }
    return nullptr;
  }

  CapturingLogger logger;
  std::unique_ptr<CXhciTestServices> services;
  std::unique_ptr<CXhciHelper> helper;
  tagKX_IOPTRS context{};
};

// The SuperSpeed hub is on root port 1, and both high-speed hubs sit directly on root ports as
// well, so the route string leaves two candidates. The shared Container ID has to decide for the
// one on port 2.
TEST_F(HubTopologyTest, TheTwinIsToldApartFromAnotherHighSpeedHubByItsContainerId) {
  Start(kBench);
  CHubDevice* superSpeed = Hub(0x4831);
  ASSERT_NE(superSpeed, nullptr);
  // Without the second hub the twin would be the lone candidate and would be accepted without a
  // comparison, so the test would pass while proving nothing about Container IDs.
  ASSERT_NE(Hub(0x4833, false), nullptr) << "two high-speed hubs share the route string";
  CHubDevice* twin = FindMatchingHSHub(*helper, superSpeed, 0);
  ASSERT_NE(twin, nullptr);
  // Root ports count from 1 in the order of the bench's port list: "hs-twin" is the second entry,
  // and picking "hs-other" would give 3.
  EXPECT_EQ(twin->GetRhubPortNumber(), 2);
  // Both halves hang directly on root ports, so both lines report route string 0x0 and differ in
  // the root port.
  Print30HubsOrError(helper.get(), superSpeed, twin);
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "Enhanced SS hub of this 3.0 hub is at root port[1], route string[0x0]."));
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "HS hub of this 3.0 hub is at root port[2], route string[0x0].\n"));
}

TEST_F(HubTopologyTest, ALoneHighSpeedHubAtTheRouteStringIsTheTwinWithoutABosRead) {
  Start(kLoneTwinBench);
  CHubDevice* twin = FindMatchingHSHub(*helper, Hub(0x4831), 0);
  ASSERT_NE(twin, nullptr);
  EXPECT_EQ(twin->GetRhubPortNumber(), 2);
  // The empty log is the proof: neither hub on this bench has a BOS set, and a failed read of the
  // SuperSpeed hub's set leaves an abort line, as the test of the unreadable set shows.
  EXPECT_TRUE(logger.lines.empty()) << "no BOS set was read, so none failed";
}

TEST_F(HubTopologyTest, WithoutAHighSpeedHubThereIsNoTwinAndNothingIsRead) {
  Start(kNoTwinBench);
  // The SuperSpeed hub has no BOS set here either, so reading it before looking for candidates
  // would fail and be logged. The search has to find the candidate list empty first.
  EXPECT_EQ(FindMatchingHSHub(*helper, Hub(0x4831), 0), nullptr);
  EXPECT_TRUE(logger.lines.empty()) << "the SuperSpeed hub's BOS set is not read";
}

TEST_F(HubTopologyTest, WithoutAHubOrServicesThereIsNoTwin) {
  Start(kLoneTwinBench);
  // The bench does have a high-speed hub that would be accepted as a lone candidate, so the null
  // result comes from the null argument and not from an empty search.
  EXPECT_EQ(FindMatchingHSHub(*helper, nullptr, 0), nullptr);
}

// On two controllers the twin is looked for among the USB 2 controller's
// hubs, and the SuperSpeed controller is current again afterwards.
TEST_F(HubTopologyTest, OnTwoControllersTheTwinIsOnTheUsb2Controller) {
  // Start selects a single controller, so its steps are repeated here with the dual selection in
  // its place.
  StartBench(kTwoHostsBench);
  services = std::make_unique<CXhciTestServices>();
  ASSERT_EQ(services->SelectStack(TS_STACK_XHCI, 2), 0);
  // FindFirstHC begins the walk that FindNextHC continues, so the two calls must stay in this
  // order. The first controller of the bench is the SuperSpeed one, the second the USB 2 one.
  CHostController* superSpeed = services->FindFirstHC();
  CHostController* usb2 = services->FindNextHC();
  ASSERT_NE(usb2, nullptr);
  ASSERT_EQ(services->SelectDualHostControllers(superSpeed, usb2, false, false), 0);
  context = tagKX_IOPTRS{services.get(), nullptr, &logger, nullptr, 0x0320};
  helper = std::make_unique<CXhciHelper>(&context);
  suite->AddTestLog("Hub topology").IsActualTest(true);
  CHubDevice* hub = Hub(0x4831);
  ASSERT_NE(hub, nullptr);
  CHubDevice* twin = FindMatchingHSHub(*helper, hub, 1);
  ASSERT_NE(twin, nullptr);
  // Starts at a speed the twin must not have, so the check below fails if GetDeviceSpeed writes
  // nothing.
  _USB_DEVICE_SPEED speed = UsbSuperSpeed;
  twin->GetDeviceSpeed(&speed);
  EXPECT_EQ(speed, UsbHighSpeed);
  // The search works on the other controller on its way, so it has to restore the selection. A
  // caller that goes on with the current controller would otherwise be working on the USB 2 one.
  EXPECT_EQ(services->GetCurrentHostController(), superSpeed);
}

TEST_F(HubTopologyTest, AnUnreadableBosSetEndsTheSearchWithItsReason) {
  Start(kBench);
  // The deep SuperSpeed hub has no BOS set; two candidates force the compare.
  EXPECT_EQ(FindMatchingHSHub(*helper, Hub(0x4832), 0), nullptr);
  // The status after "0x" is left open, so the text is matched as a part of the line and not as a
  // whole. The search gives up with a null result and an abort line; it does not fall back on one
  // of the candidates.
  EXPECT_TRUE(std::any_of(logger.lines.begin(), logger.lines.end(), [](const auto& l) {
    return l.status == TEST_STATUS_ABORT && l.text.find("Couldn't read BOS descriptors of SS Hub. (status = 0x") !=
                                                std::string::npos;
  }));
}

// Traced on kBench: "outer" is on port 1 of the first hub, whose mask 0x04 has only bit 2 set, so
// that port is reachable. "inner" is on port 2, which is embedded, so the way leads up to the
// hub's root port. "deep" is on port 1 of the second hub, embedded by mask 0x02; the next port up
// is port 3 of the first hub, whose bit is clear, and the walk ends there.
TEST_F(HubTopologyTest, TheReachablePortIsTheFirstRemovableOneOnTheWayUp) {
  Start(kBench);
  CHubDevice* superSpeed = Hub(0x4831);
  CHubDevice* sub = Hub(0x4832);
  CDevice* outer = Product(0x0001);
  CDevice* inner = Product(0x0002);
  CDevice* deep = Product(0x0003);
  ASSERT_TRUE(superSpeed && sub && outer && inner && deep);
  EXPECT_TRUE(DeviceHasAccessibleUSPort(*superSpeed)) << "a root port is always reachable";
  EXPECT_TRUE(DeviceHasAccessibleUSPort(*outer));
  EXPECT_FALSE(DeviceHasAccessibleUSPort(*inner));
  EXPECT_FALSE(DeviceHasAccessibleUSPort(*deep));

  // The ports are compared by address, so the helper has to return the hub's own port object and
  // not an equal one.
  EXPECT_EQ(GetAccessibleUSPort(*helper, *outer), superSpeed->GetHubPort(1));
  EXPECT_EQ(GetAccessibleUSPort(*helper, *inner), services->GetRootPortForDevice(superSpeed))
      << "past the embedded port to the hub's own root port";
  EXPECT_EQ(GetAccessibleUSPort(*helper, *deep), superSpeed->GetHubPort(3))
      << "past the embedded port to the port the inner hub hangs on";
}

TEST_F(HubTopologyTest, ADeviceBelowAHighSpeedHubIsNoCaseForTheSuperSpeedRule) {
  Start(kBench);
  CDevice* child = Product(0x0004);
  ASSERT_NE(child, nullptr);
  // EXPECT_THROW would check the type alone. With the try block the message is checked too, and
  // ADD_FAILURE is reached only if the call returns.
  try {
    DeviceHasAccessibleUSPort(*child);
    ADD_FAILURE() << "a high-speed parent was judged";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Expected parent device to be Enhanced SS Hub.");
  }
  _USB_DEVICE_DESCRIPTOR none{};
  // Made by hand and not by enumeration, so it has no node in the services' device tree. The
  // zeroed descriptor is there only because the constructor takes one.
  CDevice detached(nullptr, 9, &none, UsbSuperSpeed, 0, 1, 0, 0, 0, nullptr);
  try {
    DeviceHasAccessibleUSPort(detached);
    ADD_FAILURE() << "a device outside the tree was judged";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Invalid device node (NULL)");
  }
}

// "outer" hangs on a hub, so its parent port is that hub's port 1; the hub itself hangs on the
// controller, so the answer is a root port.
TEST_F(HubTopologyTest, TheParentPortObjectIsTheHubPortOrTheRootPort) {
  Start(kBench);
  CHubDevice* superSpeed = Hub(0x4831);
  CDevice* outer = Product(0x0001);
  ASSERT_TRUE(superSpeed && outer);
  EXPECT_EQ(GetParentPortObject(*helper, outer), superSpeed->GetHubPort(1));
  CPort* root = GetParentPortObject(*helper, superSpeed);
  // Checked before the comparison because two null pointers would also compare equal.
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root, services->GetRootPortForDevice(superSpeed));
  // A null device gives a null port here, whereas DeviceHasAccessibleUSPort throws when it is
  // given a device outside the tree.
  EXPECT_EQ(GetParentPortObject(*helper, nullptr), nullptr);
}

// The two flags say which halves are handed to the print helper; a false one becomes a null
// pointer. The line is the full text expected in the log.
struct MissingHalf {
  const char* name;
  bool superSpeed;
  bool highSpeed;
  const char* line;
};

// HubTopologyTest has no parameter of its own, so the parameter interface is added beside it and
// its tests stay plain TEST_F ones.
class PrintHubsTest : public HubTopologyTest, public ::testing::WithParamInterface<MissingHalf> {};

TEST_P(PrintHubsTest, AMissingHalfIsNamedAsAnError) {
  Start(kLoneTwinBench);
  const MissingHalf& c = GetParam();
  // The bench holds both halves in every case, so a half is missing only because null is passed
  // for it.
  Print30HubsOrError(helper.get(), c.superSpeed ? Hub(0x4831) : nullptr, c.highSpeed ? Hub(0x4831, false) : nullptr);
  // One line even when both halves are missing: the case "NeitherHub" expects the high-speed
  // message alone, so that half is judged first and ends the call.
  ASSERT_EQ(logger.lines.size(), 1u);
  EXPECT_EQ(logger.lines[0].status, TEST_STATUS_ERROR);
  EXPECT_EQ(logger.lines[0].text, c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrintHubsTest,
    ::testing::Values(MissingHalf{"NoHighSpeedHub", true, false, "Could not locate HS hub associated with USB 3 hub."},
                      MissingHalf{"NeitherHub", false, false, "Could not locate HS hub associated with USB 3 hub."},
                      MissingHalf{"NoSuperSpeedHub", false, true,
                                  "Could not locate Enhanced SS hub associated with USB 3 hub."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace probetest
