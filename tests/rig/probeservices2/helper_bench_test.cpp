// The USB 2 helper on devices of a simulated bench, chosen by a USB 2 suite
// start: the other-speed count comes from the high-speed device's qualifier
// and is none for a full-speed device (which has no qualifier to read), and a
// configuration index gives its value; the configuration check reads the
// set through the probe services and asks GET_STATUS of a configured device.
#include <probeservices/device_state.h>
#include <probeservices/suite_start.h>
#include <probeservices2/usb2_helper.h>

#include "../probeservices/probe_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace probetest {
namespace {

// A high-speed device with two configurations (values 1 and 7) and one at
// the other speed, and a full-speed device with one configuration.
constexpr const char* kUsb2Bench = R"({
  "controllers": [ { "ports": [ { "protocol": "usb2", "device": "hs" }, { "protocol": "usb2", "device": "fs" },
                                { "protocol": "usb2", "device": "power" }, { "protocol": "usb2", "device": "hub" } ] } ],
  "devices": {
    "hs": { "speed": "HS", "descriptors": {
      "device": "12 01 00 02 00 00 00 40 5C 7A 50 53 00 01 00 00 00 02",
      "configurations": ["09 02 09 00 00 01 00 80 32", "09 02 09 00 00 07 00 80 32"],
      "otherSpeedConfigurations": ["09 07 09 00 00 01 00 80 32"],
      "qualifier": "0A 06 00 02 00 00 00 40 01 00" } },
    "fs": { "speed": "FS", "descriptors": {
      "device": "12 01 00 02 00 00 00 40 5C 7A 51 53 00 01 00 00 00 01",
      "configurations": ["09 02 09 00 00 01 00 80 32"] } },
    "power": { "speed": "HS", "descriptors": {
      "device": "12 01 00 02 00 00 00 40 5C 7A 52 53 00 01 00 00 00 01",
      "configurations": ["09 02 19 00 01 01 00 80 FB  09 04 00 00 01 FF 00 00 00  07 05 81 02 00 02 00"],
      "otherSpeedConfigurations": ["09 07 19 00 01 01 00 80 32  09 04 00 00 01 FF 00 00 00  07 05 81 02 40 00 00"],
      "qualifier": "0A 06 00 02 00 00 00 40 01 00" } },
    "hub": { "speed": "HS", "model": "hub", "hub": { "ports": 2 }, "descriptors": {
      "device": "12 01 10 02 09 00 01 40 5C 7A 53 48 00 01 00 00 00 01",
      "configurations": ["09 02 19 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 03 01 00 0C"] } } } })";

class Usb2HelperBenchTest : public ProbeFixture {
 protected:
  void TearDown() override {
    KXCommon_CloseTestSuite(&context);
    ProbeFixture::TearDown();
  }
  TEST_STATUS Start(uint16_t productId) {
    StartBench(kUsb2Bench);
    return KXCommon_InitializeTestSuite(&context, TS_STACK_XHCI, TS_LOG_TYPE_GUI, &display, KX_TEST_TYPE_USB2_DEVICE,
                                        0, false, 0x7A5C, productId, 0);
  }
  tagKX_IOPTRS* context = nullptr;
};

TEST_F(Usb2HelperBenchTest, AHighSpeedDeviceCountsItsOtherSpeedFromTheQualifier) {
  ASSERT_EQ(Start(0x5350), 1u);
  CUsb2XhciHelper helper(context);
  uint8_t count = 9;
  EXPECT_EQ(helper.GetNumberOfConfigurations(&count, true), TEST_STATUS_SUCCESS);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(helper.GetNumberOfConfigurations(&count, false), TEST_STATUS_SUCCESS);
  EXPECT_EQ(count, 2);
  uint8_t value = 0;
  EXPECT_EQ(helper.GetConfigValueForConfigIndex(1, &value), 9);
  EXPECT_EQ(value, 7);
  // An index the device does not have: its request stalls.
  value = 0;
  EXPECT_LT(helper.GetConfigValueForConfigIndex(2, &value), 0);
  EXPECT_EQ(value, 0);
}

TEST_F(Usb2HelperBenchTest, AFullSpeedDeviceHasNoOtherSpeedConfigurations) {
  ASSERT_EQ(Start(0x5351), 1u);
  CUsb2XhciHelper helper(context);
  uint8_t count = 9;
  // The device has no qualifier: asking it for one would fail the count.
  EXPECT_EQ(helper.GetNumberOfConfigurations(&count, true), TEST_STATUS_SUCCESS);
  EXPECT_EQ(count, 0);
  // Asked directly, the qualifier request stalls.
  EXPECT_LT(helper.GetNumberOfConfigurationDeviceSupports(&count, true), 0);
}

// The "power" device is bus powered and declares 502 mA: only the power
// check of a configured device over the nine header bytes finds it.
TEST_F(Usb2HelperBenchTest, TheConfigurationCheckJudgesTheSetTheDeviceReturns) {
  ASSERT_EQ(Start(0x5352), 1u);
  CUsb2XhciHelper helper(context);
  CapturingLogger logger;
  // The context keeps the suite's logger; this test's lines go to its own.
  KXLogger* suiteLogger = context->pLogger;
  helper.SetLog(&logger);
  struct Restore {
    CUsb2XhciHelper& helper;
    KXLogger* logger;
    ~Restore() { helper.SetLog(logger); }
  } restore{helper, suiteLogger};
  auto logged = [&](const std::string& part) {
    return std::any_of(logger.lines.begin(), logger.lines.end(),
                       [&](const CapturingLogger::Line& l) { return l.text.find(part) != std::string::npos; });
  };
  ASSERT_GE(KXDevice_InitializeDeviceState(&helper, KX_DEVICE_STATE_ADDRESSED, 1), 0);
  EXPECT_EQ(helper.CheckConfigurationDescriptor(0, 9, false), 0);
  EXPECT_TRUE(logged("Number of endpoint descriptors found : 0x1\n"));
  EXPECT_FALSE(logged("currently"));

  ASSERT_GE(KXDevice_InitializeDeviceState(&helper, KX_DEVICE_STATE_CONFIGURED, 1), 0);
  EXPECT_EQ(static_cast<uint32_t>(helper.CheckConfigurationDescriptor(0, 9, false)), 0x80000000u);
  EXPECT_TRUE(logger.Has(TEST_STATUS_ERROR, "Device consumes > 500ma when BUS POWERED : 502mA\n"));

  logger.lines.clear();
  EXPECT_EQ(helper.CheckConfigurationDescriptor(0, 9, true), 0);
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "Configuration descriptor type : 0x7\n"));
  EXPECT_FALSE(logged("currently"));

  EXPECT_EQ(static_cast<uint32_t>(helper.CheckConfigurationDescriptor(0, 5, false)), 0x8000400Bu);
  EXPECT_TRUE(logged("9.4.3.6"));

  // An index the device does not have: the set cannot be read.
  logger.lines.clear();
  EXPECT_LT(helper.CheckConfigurationDescriptor(1, 9, false), 0);
  EXPECT_TRUE(logged("9.4.3.6"));
  EXPECT_FALSE(logged("Number of interface descriptors"));
}

// The helper's lines go to a logger of the test's own while it lives.
struct OwnLog {
  CUsb2XhciHelper& helper;
  KXLogger* suiteLogger;
  CapturingLogger logger;
  explicit OwnLog(CUsb2XhciHelper& h, KXLogger* suite) : helper(h), suiteLogger(suite) { helper.SetLog(&logger); }
  ~OwnLog() { helper.SetLog(suiteLogger); }
};

// The whole tree is enumerated again and the device under test found at
// its place: a new object, in the helper and the context alike. A place
// with nothing (or, with the hub flag, no hub) leaves both without one.
TEST_F(Usb2HelperBenchTest, ReEnumerationFindsTheDeviceAtItsPlaceOrLeavesNone) {
  ASSERT_EQ(Start(0x5350), 1u);
  CUsb2XhciHelper helper(context);
  OwnLog own(helper, context->pLogger);
  const uint8_t rootPort = context->pDevice->GetRhubPortNumber();
  const uint32_t route = context->pDevice->GetRouteString();
  EXPECT_EQ(helper.ReEnumerateAll20(rootPort, route, false), 0);
  ASSERT_NE(context->pDevice, nullptr);
  EXPECT_EQ(helper.GetDevice(), context->pDevice);
  EXPECT_EQ(context->pDevice->GetRhubPortNumber(), rootPort);
  EXPECT_FALSE(context->pDevice->IsHubDevice());

  EXPECT_EQ(static_cast<uint32_t>(helper.ReEnumerateAll20(rootPort, route, true)), 0x8000800Au);
  EXPECT_EQ(context->pDevice, nullptr);
  EXPECT_EQ(helper.GetDevice(), nullptr);
  EXPECT_TRUE(own.logger.Has(TEST_STATUS_ABORT,
                             "CUsb2XhciHelper::ReEnumerateAll20: Could not find hub under test after enumeration."));

  EXPECT_EQ(helper.ReEnumerateAll20(4, 0, true), 0);
  ASSERT_NE(context->pDevice, nullptr);
  EXPECT_TRUE(context->pDevice->IsHubDevice());

  EXPECT_EQ(static_cast<uint32_t>(helper.ReEnumerateAll20(rootPort, 0x1, false)), 0x8000800Au);
  EXPECT_EQ(context->pDevice, nullptr);
  EXPECT_TRUE(own.logger.Has(TEST_STATUS_ABORT,
                             "CUsb2XhciHelper::ReEnumerateAll20: Could not find device under test after enumeration."));
}

// A hub as the argument words the lines, but the version judged is the
// device under test's (2.00: no LPM), not the hub's (2.10).
TEST_F(Usb2HelperBenchTest, LpmIsJudgedOnTheDeviceUnderTestWhateverTheArgument) {
  ASSERT_EQ(Start(0x5350), 1u);
  CUsb2XhciHelper helper(context);
  OwnLog own(helper, context->pLogger);
  CXhciTestServices* services = helper.GetTestServices();
  ASSERT_NE(services, nullptr);
  CDevice* hub = services->FindDevice(4, 0);
  ASSERT_NE(hub, nullptr);
  ASSERT_TRUE(hub->IsHubDevice());
  bool compatible = true;
  bool required = true;
  EXPECT_EQ(helper.IsDeviceLPMCompatable(hub, compatible, required), 0);
  EXPECT_FALSE(compatible);
  EXPECT_FALSE(required);
  EXPECT_TRUE(own.logger.Has(TEST_STATUS_INFO, "USB version of hub is 2.00."));
  EXPECT_EQ(helper.IsDeviceLPMCompatable(context->pDevice, compatible, required), 0);
  EXPECT_TRUE(own.logger.Has(TEST_STATUS_INFO, "USB version of device is 2.00."));
}

}  // namespace
}  // namespace probetest
