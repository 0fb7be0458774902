// The test-services root end to end through the driver channel on the
// simulated bench, under virtual time: the stack over every driver instance,
// controller selection with the enumeration behind it, the lists it leaves,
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

constexpr RETURN_CODE kNoDeviceAttached = static_cast<RETURN_CODE>(0x80007009u);
constexpr const char* kKey = "Software\\Korrin\\TestServices";
constexpr const char* kFirmwareValue = "FsLsComplianceDeviceFirmware";

constexpr const char* kTwoControllers = R"({
  "controllers": [
    { "hostId": "first controller", "ports": [ { "protocol": "usb2" }, { "protocol": "usb3" } ] },
    { "hostId": "second controller", "ports": [ { "protocol": "usb2" }, { "protocol": "usb2" }, { "protocol": "usb3" } ] }
  ],
  "devices": {} })";

class ServicesBenchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::platform::SetVirtualTimeForTesting(true);
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("test services bench test");
  }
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
    services.reset();
    bench = text == nullptr ? rigsim::Bench::Load(rigsim::Bench::DefaultBenchFile())
                            : std::make_unique<rigsim::Bench>(rigsim::ParseBenchText(text, "test bench", "."));
    ASSERT_TRUE(bench->Register());
    services = std::make_unique<CXhciTestServices>();
  }

  RETURN_CODE SelectFirst(bool noDeviceIsSuccess) {
    return services->SelectHostController(services->FindFirstHC(), noDeviceIsSuccess, false);
  }

  std::vector<CDevice*> Devices() {
    std::vector<CDevice*> out;
    for (CDevice* d = services->FindFirstDevice(CXhciTestServices::kAnyDevice); d != nullptr;
         d = services->FindNextDevice()) {
      out.push_back(d);
    }
    return out;
  }

  std::unique_ptr<rigsim::Bench> bench;
  std::unique_ptr<CXhciTestServices> services;

 private:
  kx::platform::ThreadRegistration self_;
};

TEST_F(ServicesBenchTest, TheStackBuildsOneControllerPerDriverInstance) {
  Start(kTwoControllers);
  EXPECT_EQ(services->SelectStack(TS_STACK_XHCI, 3), kInvalidInterface);
  EXPECT_EQ(services->GetNoOfControllers(), 2u);
  EXPECT_EQ(services->FindFirstHC(), nullptr) << "no controller is built when too few were found";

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
  EXPECT_EQ(first->GetNumberHostPorts(), 2);
  EXPECT_EQ(second->GetNumberHostPorts(), 3);
  // Each interface speaks to its own controller.
  EXPECT_STREQ(first->GetHostID(), "first controller");
  EXPECT_STREQ(second->GetHostID(), "second controller");
  EXPECT_EQ(services->GetTSInterface()->StackName(), TS_STACK_XHCI);
  EXPECT_EQ(services->GetCurrentHostController(), first);

  // A second selection replaces everything.
  ASSERT_EQ(services->SelectStack(TS_STACK_XHCI, 1), 0);
  EXPECT_NE(services->FindFirstHC(), nullptr);
  EXPECT_NE(services->FindNextHC(), nullptr);
  EXPECT_EQ(services->FindNextHC(), nullptr);
}

}  // namespace
