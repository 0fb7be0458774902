// The USB 2 helper's operations take the place of the base helper's: a test
// or a probe service that holds the helper as a CXhciHelper runs the USB 2
// rules.
#include <gtest/gtest.h>

#include <kxtest/capture_logger.h>
#include <probeservices2/usb2_helper.h>

namespace {

class Usb2HelperTest : public testing::Test {
 protected:
  void SetUp() override { context.pLogger = &logger; }

  CaptureLogger logger;
  tagKX_IOPTRS context{};
};

TEST_F(Usb2HelperTest, TheBaseCallsReachTheUsb2Operations) {
  CUsb2XhciHelper usb2(&context);
  CXhciHelper& base = usb2;
  uint8_t value = 0xEE;
  // No device: the USB 2 read fails and says which index it was.
  EXPECT_LT(base.GetConfigValueForConfigIndex(2, &value), 0);
  EXPECT_EQ(value, 0xEE);
  ASSERT_FALSE(logger.lines.empty());
  EXPECT_EQ(logger.lines.back().text, "Get configuration descriptor failed for Configuration Descriptor index : 0x2.");
  // No services and no device: the test-level count refuses before any read.
  logger.lines.clear();
  uint8_t count = 0xEE;
  EXPECT_EQ(base.GetNumberOfConfigurations(&count, true), TEST_STATUS_ABORT);
  ASSERT_EQ(logger.lines.size(), 1u);
  EXPECT_EQ(logger.lines[0].text, "Invalid arguments received.");
  EXPECT_EQ(base.GetNumberOfConfigurationDeviceSupports(nullptr, false), static_cast<RETURN_CODE>(0x80000000u));
}

TEST_F(Usb2HelperTest, ACopyKeepsTheUsb2Operations) {
  const CUsb2XhciHelper original(&context);
  CUsb2XhciHelper copy(original);
  CXhciHelper& base = copy;
  uint8_t value = 0;
  base.GetConfigValueForConfigIndex(7, &value);
  ASSERT_FALSE(logger.lines.empty());
  EXPECT_EQ(logger.lines.back().text, "Get configuration descriptor failed for Configuration Descriptor index : 0x7.");
}

}  // namespace
