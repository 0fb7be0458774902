// The test-services root end to end through the driver channel on the
// simulated bench, under virtual time: the stack over every driver instance,
// controller selection with the enumeration behind it, the lists it leaves
// (down to hubs five tiers deep), hub and port selection on a real tree,
// and the compliance device's loop-back pairs.
#include <kxtest/dirs.h>
#include <rigservices/device_node.h>
#include <rigservices/host_controller.h>
#include <rigservices/hub_device.h>
#include <rigservices/port.h>
#include <rigservices/test_device.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_interface.h>

#include <rigsim/bench.h>
#include <rigsim/compliance_device.h>

#include <benchcore/Registry.h>
#include <platform/clock.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace rigservices;

// The value has its top bit set and is written unsigned, then cast once, so the comparisons below
// stay within RETURN_CODE.
constexpr RETURN_CODE kNoDeviceAttached = static_cast<RETURN_CODE>(0x80007009u);
constexpr const char* kKey = "Software\\Korrin\\TestServices";
// The two compliance tests set this value to a firmware directory before Start; TearDown deletes
// it so the setting does not reach the next test.
constexpr const char* kFirmwareValue = "FsLsComplianceDeviceFirmware";

// The port counts differ, two against three, so a test can tell which controller it holds without
// relying on the host ID alone.
constexpr const char* kTwoControllers = R"({
  "controllers": [
    { "hostId": "first controller", "ports": [ { "protocol": "usb2" }, { "protocol": "usb3" } ] },
    { "hostId": "second controller", "ports": [ { "protocol": "usb2" }, { "protocol": "usb2" }, { "protocol": "usb3" } ] }
  ],
  "devices": {} })";

// The device's key, "fx2", is also the name under which the test fetches the model back from the
// bench.
constexpr const char* kComplianceBench = R"({
  "controllers": [ { "ports": [ { "protocol": "usb2", "device": "fx2" }, { "protocol": "usb2" } ] } ],
  "devices": {
    "fx2":  { "speed": "HS", "model": "compliance" }
  } })";

// A high-speed hub on root port 1 with three devices behind it.
constexpr const char* kHubBench = R"({
  "devices": {
    "hub": { "speed": "HS", "model": "hub",
             "hub": { "ports": 4, "downstream": { "1": "one", "2": "two", "3": "three" } },
             "descriptors": { "device": "12 01 10 02 09 00 01 40 5C 7A 10 48 00 01 00 00 00 01",
                              "configurations": ["09 02 19 00 01 01 00 E0 00 09 04 00 00 01 09 00 00 00 07 05 81 03 01 00 0C"] } },
    "one": { "speed": "HS", "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 01 00 00 01 00 00 00 01",
                                             "configurations": ["09 02 09 00 00 01 00 80 32"] } },
    "two": { "speed": "HS", "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 02 00 00 01 00 00 00 01",
                                             "configurations": ["09 02 09 00 00 01 00 80 32"] } },
    "three": { "speed": "FS", "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 03 00 00 01 00 00 00 01",
                                               "configurations": ["09 02 09 00 00 01 00 80 32"] } } },
  "controllers": [ { "ports": [ { "protocol": "usb2", "device": "hub" }, { "protocol": "usb2" } ] } ] })";

// Fixture that keeps a simulated bench and the services built over it. A test calls Start, then
// SelectStack to build the controllers, then SelectFirst to enumerate and fill the lists; the Find
// calls and Devices() have something to walk only after that. Pointers they return belong to the
// services' tree and must not be used once their branch is re-enumerated or the stack is selected
// again.
class ServicesBenchTest : public ::testing::Test {
 protected:
  // Virtual time goes on before the thread is registered, and TearDown undoes the two in reverse
  // order.
  void SetUp() override {
    kx::platform::SetVirtualTimeForTesting(true);
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("test services bench test");
  }
  // The services go first because their controllers talk to the bench's driver instances. The
  // registration is dropped while virtual time is still on.
  void TearDown() override {
    services.reset();
    bench.reset();
    TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, kKey, kFirmwareValue);
    self_ = {};
    kx::platform::SetVirtualTimeForTesting(false);
  }

  // The bench (the default one without text) as the test driver's instances,
  // and fresh services over it.
  void Start(const char* text = nullptr) {
    // Services left from an earlier Start must go before the assignment below destroys the bench
    // they were using.
    services.reset();
    bench = text == nullptr ? rigsim::Bench::Load(rigsim::Bench::DefaultBenchFile())
                            : std::make_unique<rigsim::Bench>(rigsim::ParseBenchText(text, "test bench", "."));
    // The bench has to be registered before a stack is selected, since selection builds
    // controllers from the driver instances it finds.
    ASSERT_TRUE(bench->Register());
    services = std::make_unique<CXhciTestServices>();
  }

  // Needs an earlier successful SelectStack, because FindFirstHC returns null until controllers
  // are built. The selection also enumerates the bus, so the device and hub lists are ready on
  // return. The flag decides whether an empty bus returns 0 or kNoDeviceAttached.
  RETURN_CODE SelectFirst(bool noDeviceIsSuccess) {
    return services->SelectHostController(services->FindFirstHC(), noDeviceIsSuccess, false);
  }

  // Collects the current device list in walk order. The walk's position is kept inside the
  // services, so calling this restarts a FindNextDevice walk already under way. Hubs do not appear
  // here; they have their own walk through FindFirstHub.
  std::vector<CDevice*> Devices() {
    std::vector<CDevice*> out;
    for (CDevice* d = services->FindFirstDevice(CXhciTestServices::kAnyDevice); d != nullptr;
         d = services->FindNextDevice()) {
      out.push_back(d);
    }
    return out;
  }

  // Declared before the services, so that even without TearDown the members are destroyed in the
  // right order, services first.
  std::unique_ptr<rigsim::Bench> bench;
  std::unique_ptr<CXhciTestServices> services;

 private:
  kx::platform::ThreadRegistration self_;
};

TEST_F(ServicesBenchTest, TheStackBuildsOneControllerPerDriverInstance) {
  Start(kTwoControllers);
  // Three controllers are asked for and the bench has two, so the selection fails, yet the number
  // found can still be read afterwards.
  EXPECT_EQ(services->SelectStack(TS_STACK_XHCI, 3), kInvalidInterface);
  EXPECT_EQ(services->GetNoOfControllers(), 2u);
  EXPECT_EQ(services->FindFirstHC(), nullptr) << "no controller is built when too few were found";

  // The second argument is a minimum, not an exact count: the selection further down asks for one
  // and still gets both controllers.
  ASSERT_EQ(services->SelectStack(TS_STACK_XHCI, 2), 0);
  EXPECT_EQ(services->GetStackName(), TS_STACK_XHCI);
  unsigned count = 0;
  EXPECT_EQ(services->GetNumberOfHC(&count), 0);
  EXPECT_EQ(count, 2u);
  CHostController* first = services->FindFirstHC();
  CHostController* second = services->FindNextHC();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(services->FindNextHC(), nullptr);
  // Controllers come in the order of the bench text, so the two-port one is first.
  EXPECT_EQ(first->GetNumberHostPorts(), 2);
  EXPECT_EQ(second->GetNumberHostPorts(), 3);
  // Each interface speaks to its own controller.
  EXPECT_STREQ(first->GetHostID(), "first controller");
  EXPECT_STREQ(second->GetHostID(), "second controller");
  EXPECT_EQ(services->GetTSInterface()->StackName(), TS_STACK_XHCI);
  // Walking the list to its end with FindNextHC did not move the current controller, which is
  // still the first.
  EXPECT_EQ(services->GetCurrentHostController(), first);

  // A second selection replaces everything.
  ASSERT_EQ(services->SelectStack(TS_STACK_XHCI, 1), 0);
  // Only presence is checked here, since the pointers in first and second went stale with the new
  // selection.
  EXPECT_NE(services->FindFirstHC(), nullptr);
  EXPECT_NE(services->FindNextHC(), nullptr);
  EXPECT_EQ(services->FindNextHC(), nullptr);
}

TEST_F(ServicesBenchTest, DefaultBenchListsTheSuperSpeedDeviceOnItsRootPort) {
  Start();
  ASSERT_EQ(services->SelectStack(TS_STACK_XHCI, 1), 0);
  ASSERT_EQ(SelectFirst(false), 0);
  const std::vector<CDevice*> devices = Devices();
  ASSERT_EQ(devices.size(), 1u);
  CDevice* device = devices[0];
  tagTS_DEVICE_TYPE kind{};
  device->GetDeviceType(kind);
  EXPECT_EQ(kind, TS_SS_DEVICE);
  EXPECT_EQ(device->GetRhubPortNumber(), 5);
  // A route string holds one four-bit port number per hub on the way, so a device directly on a
  // root port has route 0.
  EXPECT_EQ(device->GetRouteString(), 0u);
  unsigned char address = 0;
  device->GetAddress(&address);
  // Address 0 is the USB default address of a device not yet addressed, so a greater value shows
  // that enumeration got past that step.
  EXPECT_GT(address, 0);
  EXPECT_EQ(services->FindFirstHub(), nullptr);
  // The casts pick the overload: an unsigned char and a 32-bit route look up by place, three
  // unsigned shorts look up by identity.
  EXPECT_EQ(services->FindDevice(static_cast<unsigned char>(5), 0u), device);
  EXPECT_EQ(services->FindDevice(static_cast<unsigned short>(0x7A5C), static_cast<unsigned short>(0x5301),
                                 static_cast<unsigned short>(3)),
            device);
  CPort* port = services->GetParentPortForDevice(device);
  ASSERT_NE(port, nullptr);
  // Host ports are numbered from 1, as GetRhubPortNumber reports them. With no hub between, the
  // parent port and the root port are the same object.
  EXPECT_EQ(port, services->GetCurrentHostController()->GetHostPort(5));
  EXPECT_EQ(services->GetRootPortForDevice(device), port);
  EXPECT_EQ(services->GetRoot(), services->GetCurrentHostController()->GetTopology());
}

TEST_F(ServicesBenchTest, AHubAndTheDevicesBehindItAreWalkedAndSelected) {
  Start(kHubBench);
  ASSERT_EQ(services->SelectStack(TS_STACK_XHCI, 1), 0);
  ASSERT_EQ(SelectFirst(false), 0);
  CHubDevice* hub = services->FindFirstHub();
  ASSERT_NE(hub, nullptr);
  EXPECT_EQ(services->FindNextHub(), nullptr);
  const std::vector<CDevice*> devices = Devices();
  ASSERT_EQ(devices.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    // The device on hub port n has route n, so index 0 has route 1 and index 2 has route 3.
    EXPECT_EQ(devices[i]->GetRouteString(), i + 1) << "device " << i;
    EXPECT_EQ(devices[i]->GetRhubPortNumber(), 1);
    EXPECT_EQ(services->FindDevice(static_cast<unsigned char>(1), i + 1), devices[i]);
  }
  // Route 0 on root port 1 is the hub itself: lookup by place finds hubs too, although Devices()
  // leaves them out.
  EXPECT_EQ(services->FindDevice(static_cast<unsigned char>(1), 0u), hub);
  CHostController* controller = services->GetCurrentHostController();
  // FindPort takes the root port and then the route of the wanted port, so 0x2 means port 2 of the
  // hub on root port 1.
  EXPECT_EQ(services->FindPort(1, 0x2), hub->GetHubPort(2));
  EXPECT_EQ(services->GetParentPortForDevice(devices[2]), hub->GetHubPort(3));
  EXPECT_EQ(services->GetParentPortForDevice(hub), controller->GetHostPort(1));
  EXPECT_EQ(services->GetRootPortForDevice(devices[2]), controller->GetHostPort(1));
  EXPECT_EQ(services->GetRootPortForPort(hub->GetHubPort(1)), controller->GetHostPort(1));

  // SelectPort works on the selected hub, so SelectHub has to come first. The match with the
  // earlier devices[2] also shows that selecting kept the existing nodes.
  ASSERT_EQ(services->SelectHub(hub), 0);
  ASSERT_EQ(services->SelectPort(3), 0);
  EXPECT_EQ(Devices(), (std::vector<CDevice*>{devices[2]}));
  // Hub port 4 has nothing plugged in; selecting it still succeeds and leaves an empty list.
  ASSERT_EQ(services->SelectPort(4), 0);
  EXPECT_EQ(Devices(), (std::vector<CDevice*>{}));
}

// Every list walk of the services, gathered; a list left on a freed node
// fails here under the sanitizers, and with the wrong devices anywhere.
struct Walked {
  std::vector<CDevice*> devices;
  // Held as CDevice pointers so that they compare directly with what FindDevice and ReEnumerate
  // return.
  std::vector<CDevice*> hubs;
  // Results for routes 0 to 3 on root port 1, so the index equals the route: entry 0 is the hub,
  // entry 3 the device on its port 3, and null means not listed.
  std::vector<CDevice*> byPlace;
  CDevice* byIdentity = nullptr;
  CPort* port = nullptr;
  // Kept as a result code because the search is expected to fail on a bench without a compliance
  // device.
  RETURN_CODE endpointSearch = 0;
};

// A re-enumeration does not rebuild the lists: the replaced devices leave
// them (no walk meets a freed node), the new ones join at the next
// selection, each where the enumeration put its node.
TEST_F(ServicesBenchTest, ReEnumeratedRootAndHubPortsLeaveTheListsUntilTheNextSelection) {
  Start(kHubBench);
  ASSERT_EQ(services->SelectStack(TS_STACK_XHCI, 1), 0);
  ASSERT_EQ(SelectFirst(false), 0);
  // Runs each kind of lookup once against the lists as they stand. It never selects, so it cannot
  // hide a stale list by rebuilding it.
  auto walk = [this]() {
    Walked w;
    w.devices = Devices();
    for (CHubDevice* h = services->FindFirstHub(); h != nullptr; h = services->FindNextHub()) w.hubs.push_back(h);
    for (uint32_t route : {0u, 1u, 2u, 3u}) w.byPlace.push_back(services->FindDevice(static_cast<unsigned char>(1), route));
    // The identity is that of the bench's device "two": its descriptor bytes 5C 7A and 02 00 are
    // little-endian for vendor 0x7A5C and product 2.
    w.byIdentity = services->FindDevice(static_cast<unsigned short>(0x7A5C), static_cast<unsigned short>(2),
                                        static_cast<unsigned short>(0));
    w.port = services->FindPort(1, 0x3);
    EXPECT_EQ(services->FindFirstMUTT(), nullptr);
    CEndPoint* endpoint = nullptr;
    w.endpointSearch = services->GetEndPoint(TS_USB_ENDPOINT_BULK, UsbHighSpeed, 0, 0, &endpoint, false, 0, 0);
    return w;
  };
  // Turns a list into its routes, so the expected order can be written as plain port numbers.
  auto routes = [](const std::vector<CDevice*>& devices) {
    std::vector<uint32_t> out;
    for (CDevice* d : devices) out.push_back(d->GetRouteString());
    return out;
  };

  // A hub port: only the device on it is replaced, and it leaves the lists.
  CHubDevice* hub = services->FindFirstHub();
  ASSERT_NE(hub, nullptr);
  // Starts at -1 so that a 0 afterwards proves the call wrote its result.
  RETURN_CODE result = -1;
  CDevice* second = hub->GetHubPort(2)->ReEnumerate(true, &result, false, false);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(result, 0);
  Walked after = walk();
  EXPECT_EQ(routes(after.devices), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(after.hubs, (std::vector<CDevice*>{hub}));
  // Entry 2 is null because the old device left the lists and the new one has not joined; the
  // neighbours on ports 1 and 3 are untouched.
  EXPECT_EQ(after.byPlace, (std::vector<CDevice*>{hub, after.devices[0], nullptr, after.devices[1]}));
  EXPECT_EQ(after.byIdentity, nullptr);
  EXPECT_EQ(after.port, hub->GetHubPort(3));
  EXPECT_EQ(static_cast<uint32_t>(after.endpointSearch), 0x80003005u) << "no compliance device on this bench";
  // A selection builds them again: the new node is the hub's last child.
  ASSERT_EQ(services->SelectHub(hub), 0);
  after = walk();
  EXPECT_EQ(routes(after.devices), (std::vector<uint32_t>{1, 3, 2}));
  EXPECT_EQ(after.devices[2], second);
  EXPECT_EQ(after.byIdentity, second);

  // The services' own re-enumeration of a hub port leaves one node there.
  CDevice* third = services->ReEnumeratePort(hub, 3, &result);
  ASSERT_NE(third, nullptr);
  // The count stays at 3 because the old node on port 3 is replaced; a leftover node would make it
  // 4.
  EXPECT_EQ(hub->GetDeviceNode()->GetChildren()->Count(), 3) << "a second node was added on the port";
  EXPECT_EQ(walk().byPlace[3], nullptr) << "not in the lists before a selection";

  // The root port under the selected hub: the whole branch is replaced, and
  // the selection goes with it.
  CDevice* newHub = services->GetCurrentHostController()->GetHostPort(1)->ReEnumerate(true, &result, false, false);
  ASSERT_NE(newHub, nullptr);
  after = walk();
  EXPECT_TRUE(after.hubs.empty());
  EXPECT_TRUE(after.devices.empty());
  auto* newHubDevice = dynamic_cast<CHubDevice*>(newHub);
  ASSERT_NE(newHubDevice, nullptr);
  ASSERT_EQ(services->SelectHub(newHubDevice), 0);
  after = walk();
  EXPECT_EQ(after.hubs, (std::vector<CDevice*>{newHub}));
  ASSERT_EQ(after.devices.size(), 3u);
  // The whole branch was enumerated afresh, so the devices are back in port order 1, 2, 3 instead
  // of the 1, 3, 2 seen earlier, and "two" is again at index 1.
  EXPECT_EQ(after.byPlace, (std::vector<CDevice*>{newHub, after.devices[0], after.devices[1], after.devices[2]}));
  EXPECT_EQ(after.port, newHubDevice->GetHubPort(3));
  EXPECT_EQ(after.byIdentity, after.devices[1]);
  EXPECT_EQ(static_cast<uint32_t>(after.endpointSearch), 0x80003005u);
}

TEST_F(ServicesBenchTest, ASelectedHubOrPortGoesWithItsBranchUntilItIsSelectedAgain) {
  Start(kHubBench);
  ASSERT_EQ(services->SelectStack(TS_STACK_XHCI, 1), 0);
  ASSERT_EQ(SelectFirst(false), 0);
  CHubDevice* hub = services->FindFirstHub();
  ASSERT_NE(hub, nullptr);
  ASSERT_EQ(services->SelectHub(hub), 0);
  ASSERT_EQ(services->SelectPort(2), 0);
  ASSERT_EQ(Devices().size(), 1u);

  // The selected hub and the port's device go with their root port's branch.
  RETURN_CODE result = -1;
  CHostPort* root = services->GetCurrentHostController()->GetHostPort(1);
  // Bench calls count controllers from 0 but root ports from 1, and an empty optional means
  // success.
  ASSERT_EQ(bench->Detach(0, 1), std::nullopt);
  // With nothing attached the port has no new device to return, but the old branch is still taken
  // out of the lists.
  EXPECT_EQ(root->ReEnumerate(true, &result, false, false), nullptr);
  EXPECT_EQ(Devices(), (std::vector<CDevice*>{})) << "the selected branch is gone";
  EXPECT_EQ(services->FindFirstHub(), nullptr);

  ASSERT_EQ(bench->Attach(0, 1, "hub"), std::nullopt);
  auto* newHub = dynamic_cast<CHubDevice*>(root->ReEnumerate(true, &result, false, false));
  ASSERT_NE(newHub, nullptr);
  EXPECT_TRUE(Devices().empty()) << "the lists are not rebuilt";
  // With no hub selected, SelectPort still returns 0 but has no hub to look under, so success here
  // does not mean a device was found.
  ASSERT_EQ(services->SelectPort(2), 0);
  EXPECT_TRUE(Devices().empty()) << "no hub is selected any more";
  // Selecting the new hub lists all three devices; the earlier choice of port 2 does not carry
  // over.
  ASSERT_EQ(services->SelectHub(newHub), 0);
  EXPECT_EQ(Devices().size(), 3u);
  ASSERT_EQ(services->SelectPort(3), 0);
  ASSERT_EQ(Devices().size(), 1u);
  EXPECT_EQ(Devices()[0]->GetRouteString(), 3u);
}

TEST_F(ServicesBenchTest, FiveTiersOfHubsAreWalkedToTheDeepestPort) {
  // Loaded directly because Start accepts only bench text or the default file; this file lies
  // beside the default one.
  bench = rigsim::Bench::Load(rigsim::Bench::DefaultBenchFile().parent_path() / "five-tier.json");
  ASSERT_TRUE(bench->Register());
  services = std::make_unique<CXhciTestServices>();
  ASSERT_EQ(services->SelectStack(TS_STACK_XHCI, 1), 0);
  ASSERT_EQ(SelectFirst(false), 0);
  size_t hubs = 0;
  for (CHubDevice* h = services->FindFirstHub(); h != nullptr; h = services->FindNextHub()) ++hubs;
  // Each root port in use carries its own chain of five hubs: routes 0x21432 on port 5 and 0x34321
  // on port 1 both have five digits, one per hub.
  EXPECT_EQ(hubs, 10u);
  EXPECT_EQ(Devices().size(), 5u);

  CHostController* controller = services->GetCurrentHostController();
  // The route reads from its lowest digit: port 2 of the first hub, then 3, 4 and 1, and finally
  // port 2 of the fifth hub. That last digit is the port number checked below.
  CDevice* deepest = services->FindDevice(static_cast<unsigned char>(5), 0x21432u);
  ASSERT_NE(deepest, nullptr);
  tagTS_DEVICE_TYPE kind{};
  deepest->GetDeviceType(kind);
  EXPECT_EQ(kind, TS_SS_DEVICE);
  CPort* parentPort = services->GetParentPortForDevice(deepest);
  ASSERT_NE(parentPort, nullptr);
  EXPECT_EQ(parentPort, services->FindPort(5, 0x21432));
  EXPECT_EQ(parentPort->GetPortNumber(), 2);
  EXPECT_EQ(services->GetRootPortForDevice(deepest), controller->GetHostPort(5));
  EXPECT_EQ(services->GetRootPortForPort(parentPort), controller->GetHostPort(5));

  // Three digits lead through three hubs, so route 0x321 on root port 1 is the fourth hub.
  auto* fourth = dynamic_cast<CHubDevice*>(services->FindDevice(static_cast<unsigned char>(1), 0x321u));
  ASSERT_NE(fourth, nullptr);
  ASSERT_EQ(services->SelectHub(fourth), 0);
  hubs = 0;
  for (CHubDevice* h = services->FindFirstHub(); h != nullptr; h = services->FindNextHub()) ++hubs;
  EXPECT_EQ(hubs, 2u) << "the fourth hub and the fifth below it";
  const std::vector<CDevice*> below = Devices();
  ASSERT_EQ(below.size(), 3u);
  // The mask drops the fifth digit, the device's own port. What remains, 0x4321, is the route of
  // the fifth hub, so all three devices hang from it.
  for (CDevice* d : below) EXPECT_EQ(d->GetRouteString() & 0xFFFFu, 0x4321u);
  CDevice* lowSpeed = services->FindDevice(static_cast<unsigned char>(1), 0x34321u);
  ASSERT_NE(lowSpeed, nullptr);
  lowSpeed->GetDeviceType(kind);
  EXPECT_EQ(kind, TS_LS_DEVICE);
  EXPECT_EQ(services->GetRootPortForDevice(lowSpeed), controller->GetHostPort(1));
}

TEST_F(ServicesBenchTest, AnEmptyBusIsNoDeviceUnlessThatCountsAsSuccess) {
  Start();
  // Port 5 holds the default bench's one device, so the bus is empty after this.
  ASSERT_EQ(bench->Detach(0, 5), std::nullopt);
  ASSERT_EQ(services->SelectStack(TS_STACK_XHCI, 1), 0);
  // Read from the virtual clock, so the waits measured below are simulated time.
  const uint64_t before = kx::platform::MonotonicMs();
  EXPECT_EQ(SelectFirst(false), kNoDeviceAttached);
  // The controller settles 250 ms, then eleven passes over the root ports
  // each end with 100 ms for a device to connect.
  EXPECT_GE(kx::platform::MonotonicMs() - before, 250u + 11u * 100u);
  EXPECT_EQ(Devices(), (std::vector<CDevice*>{}));
  // The flag changes the returned code only; the device list is empty either way.
  EXPECT_EQ(SelectFirst(true), 0);
  EXPECT_EQ(Devices(), (std::vector<CDevice*>{}));
  // Accepting an empty bus once does not stick: a plain Enumerate reports the missing device
  // again.
  EXPECT_EQ(services->Enumerate(), kNoDeviceAttached);
}

TEST_F(ServicesBenchTest, TheComplianceDeviceOffersItsLoopBackPairs) {
  // The directory has to be in the settings before the bus is enumerated, because by the end of
  // the selection the device must already be running the test firmware.
  TS_SetRegistryString(HKEY_LOCAL_MACHINE, kKey, kFirmwareValue, (kxtest::BinDir() / "firmware").string());
  Start(kComplianceBench);
  ASSERT_EQ(services->SelectStack(TS_STACK_XHCI, 1), 0);
  ASSERT_EQ(SelectFirst(false), 0);
  // A cast to a reference throws if the bench built another model, so there is no null to check.
  auto& model = dynamic_cast<rigsim::ComplianceDevice&>(*bench->Device("fx2"));
  EXPECT_EQ(model.NowRunning(), rigsim::ComplianceDevice::Running::TestFirmware);

  const std::vector<CDevice*> devices = Devices();
  ASSERT_EQ(devices.size(), 1u);
  auto* device = dynamic_cast<CTestDevice*>(devices[0]);
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(device->IsTestDevice());
  ASSERT_GE(device->NumberOfEndPoints(), 2u);
  EXPECT_EQ(services->FindFirstMUTT(), nullptr) << "the compliance device is not a MUTT";

  std::vector<CEndPoint*> taken;
  // Takes pairs until none are left. Each pair stays reserved while the loop runs, which is why
  // the next call must return different endpoints or fail.
  for (;;) {
    CEndPoint* out = nullptr;
    CEndPoint* in = nullptr;
    const RETURN_CODE code = services->GetLoopBackPair(TS_USB_ENDPOINT_BULK, UsbHighSpeed, 0, &out, &in, 0, 0);
    if (code != 0) {
      EXPECT_EQ(code, static_cast<RETURN_CODE>(0x80003005u));
      // A failed search leaves both pointers null, so a caller never receives half a pair.
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(in, nullptr);
      break;
    }
    ASSERT_NE(out, nullptr);
    ASSERT_NE(in, nullptr);
    // The starting values are the opposite of what is expected, so a GetDirection that wrote
    // nothing would fail both checks.
    unsigned char outDirection = 0xFF;
    unsigned char inDirection = 0;
    out->GetDirection(&outDirection);
    in->GetDirection(&inDirection);
    EXPECT_EQ(outDirection, 0) << "the pair's first endpoint is the OUT one";
    EXPECT_NE(inDirection, 0);
    EXPECT_TRUE(out->IsReserved());
    EXPECT_TRUE(in->IsReserved());
    for (CEndPoint* e : {out, in}) {
      EXPECT_EQ(std::count(taken.begin(), taken.end(), e), 0) << "an endpoint handed out twice";
      taken.push_back(e);
    }
    // Also bounds the loop: a search that kept handing out endpoints would stop here instead of
    // running forever.
    ASSERT_LE(taken.size(), device->NumberOfEndPoints());
  }
  EXPECT_GE(taken.size(), 2u);
  // Closing gives up the reservations; without it the bulk search below would find every suitable
  // endpoint taken.
  for (CEndPoint* e : taken) e->Close();
  CEndPoint* in = nullptr;
  // The third argument is the direction: 1 asks for an IN endpoint, 0 for an OUT one.
  EXPECT_EQ(services->GetEndPoint(TS_USB_ENDPOINT_BULK, UsbHighSpeed, 1, 0, &in, false, 0, 0), 0);
  ASSERT_NE(in, nullptr);
  unsigned char direction = 0;
  in->GetDirection(&direction);
  EXPECT_NE(direction, 0);
}

TEST_F(ServicesBenchTest, AnOpenEndpointIsNeitherHandedOutNorClosedByAnotherSearch) {
  TS_SetRegistryString(HKEY_LOCAL_MACHINE, kKey, kFirmwareValue, (kxtest::BinDir() / "firmware").string());
  Start(kComplianceBench);
  ASSERT_EQ(services->SelectStack(TS_STACK_XHCI, 1), 0);
  ASSERT_EQ(SelectFirst(false), 0);
  CEndPoint* out = nullptr;
  CEndPoint* in = nullptr;
  ASSERT_EQ(services->GetLoopBackPair(TS_USB_ENDPOINT_BULK, UsbHighSpeed, 0, &out, &in, 0, 0), 0);
  // Set up as the loop-back callers do before they open a pair.
  for (CEndPoint* e : {out, in}) {
    ASSERT_EQ(e->SetTransferType(TS_USB_ENDPOINT_BULK), 0);
    ASSERT_EQ(e->SetMaxPacketSize(512), 0);
    ASSERT_EQ(e->Open(), 0);
  }
  // The transfer handles stand as evidence that the endpoints are open; if a search closed or
  // reopened one, its handle would no longer match.
  void* outHandle = nullptr;
  void* inHandle = nullptr;
  out->GetTransferHandle(&outHandle);
  in->GetTransferHandle(&inHandle);
  ASSERT_NE(outHandle, nullptr);
  ASSERT_NE(inHandle, nullptr);

  // Another caller's searches: one that nothing meets, one for the same kind.
  CEndPoint* other = nullptr;
  // The result is not checked, because what matters is only that the search neither returns nor
  // disturbs the open pair.
  services->GetEndPoint(TS_USB_ENDPOINT_ISOCHRONOUS, UsbHighSpeed, 0, 0, &other, false, 0, 0);
  EXPECT_NE(other, out);
  EXPECT_NE(other, in);
  void* now = nullptr;
  out->GetTransferHandle(&now);
  EXPECT_EQ(now, outHandle) << "a search closed the open OUT endpoint";
  in->GetTransferHandle(&now);
  EXPECT_EQ(now, inHandle) << "a search closed the open IN endpoint";
  CEndPoint* secondOut = nullptr;
  CEndPoint* secondIn = nullptr;
  // Either outcome is accepted, since a second free pair depends on the device's endpoints. If
  // there is one, it must be different and is closed again at once.
  if (services->GetLoopBackPair(TS_USB_ENDPOINT_BULK, UsbHighSpeed, 0, &secondOut, &secondIn, 0, 0) == 0) {
    EXPECT_NE(secondOut, out);
    EXPECT_NE(secondIn, in);
    secondOut->Close();
    secondIn->Close();
  }

  // Closed by its owner, the pair is free for the next caller.
  out->Close();
  in->Close();
  CEndPoint* again = nullptr;
  EXPECT_EQ(services->GetEndPoint(TS_USB_ENDPOINT_BULK, UsbHighSpeed, 0, 0, &again, false, 0, 0), 0);
  // The search returns the same OUT endpoint as at the start, which shows that Close made it
  // available again.
  EXPECT_EQ(again, out);
}

}  // namespace
