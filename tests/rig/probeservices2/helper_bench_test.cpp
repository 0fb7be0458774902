// The USB 2 helper on devices of a simulated bench, chosen by a USB 2 suite
// start: the other-speed count comes from the high-speed device's qualifier
// and is none for a full-speed device (which has no qualifier to read), and a
// configuration index gives its value.
#include <probeservices/suite_start.h>
#include <probeservices2/usb2_helper.h>

#include "../probeservices/probe_fixture.h"

#include <gtest/gtest.h>

namespace probetest {
namespace {

// A high-speed device with two configurations (values 1 and 7) and one at
// the other speed, and a full-speed device with one configuration.
constexpr const char* kUsb2Bench = R"({
  "controllers": [ { "ports": [ { "protocol": "usb2", "device": "hs" }, { "protocol": "usb2", "device": "fs" } ] } ],
  "devices": {
    "hs": { "speed": "HS", "descriptors": {
      "device": "12 01 00 02 00 00 00 40 5C 7A 50 53 00 01 00 00 00 02",
      "configurations": ["09 02 09 00 00 01 00 80 32", "09 02 09 00 00 07 00 80 32"],
      "otherSpeedConfigurations": ["09 07 09 00 00 01 00 80 32"],
      "qualifier": "0A 06 00 02 00 00 00 40 01 00" } },
    "fs": { "speed": "FS", "descriptors": {
      "device": "12 01 00 02 00 00 00 40 5C 7A 51 53 00 01 00 00 00 01",
      "configurations": ["09 02 09 00 00 01 00 80 32"] } } } })";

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

}  // namespace
}  // namespace probetest
