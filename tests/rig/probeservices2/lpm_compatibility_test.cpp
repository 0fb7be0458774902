// Whether a USB 2 device must, and whether it is required to, support LPM,
// by its release number; the lines that say so, and a release number that
// cannot be read.
#include <gtest/gtest.h>

#include <string>

#include <kxtest/capture_logger.h>
#include <probeservices2/lpm_compatibility.h>

namespace {

// One release number in BCD form with both verdicts and the exact version line it must give.
struct LpmCase {
  uint16_t bcdUSB;
  bool compatible;
  bool required;
  const char* version;  // the version line's text
};

class LpmCompatibilityTest : public testing::TestWithParam<LpmCase> {};

TEST_P(LpmCompatibilityTest, TheReleaseNumberDecides) {
  const LpmCase& c = GetParam();
  CaptureLogger logger;
  // Both outputs start as the opposite of the expected verdict, so one the call leaves unwritten
  // fails the test.
  bool compatible = !c.compatible;
  bool required = !c.required;
  int asserted = 0;
  const RETURN_CODE rc = usb2::JudgeLpmCompatibility(
      &logger, "device",
      [&](uint16_t& bcdUSB) {
        bcdUSB = c.bcdUSB;
        return RETURN_CODE{0};
      },
      [&] { ++asserted; }, compatible, required);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(compatible, c.compatible);
  EXPECT_EQ(required, c.required);
  EXPECT_EQ(asserted, 0);
  // The order is fixed: version, compatibility, requirement. A wrong count stops the test here,
  // before the indexing below.
  ASSERT_EQ(logger.lines.size(), 3u);
  EXPECT_EQ(logger.lines[0].text, c.version);
  EXPECT_EQ(logger.lines[1].text, c.compatible ? "DUT IS compatible with LPM." : "DUT is NOT compatible with LPM.");
  EXPECT_EQ(logger.lines[2].text, c.required ? "LPM IS required for DUT" : "LPM is NOT required for DUT");
}

// The rows sit on both sides of two thresholds: compatible from 0x0201, required from 0x0210. So
// 0x020F is compatible but not required, and 0x01FF is neither. The minor byte prints as two hex
// digits, hence 2.0F and 1.FF.
INSTANTIATE_TEST_SUITE_P(Releases, LpmCompatibilityTest,
                         testing::Values(LpmCase{0x0200, false, false, "USB version of device is 2.00."},
                                         LpmCase{0x0201, true, false, "USB version of device is 2.01."},
                                         LpmCase{0x020F, true, false, "USB version of device is 2.0F."},
                                         LpmCase{0x0210, true, true, "USB version of device is 2.10."},
                                         LpmCase{0x0300, true, true, "USB version of device is 3.00."},
                                         LpmCase{0x0110, false, false, "USB version of device is 1.10."},
                                         LpmCase{0x01FF, false, false, "USB version of device is 1.FF."}));

// A number that cannot be read: the error line, the row, both outputs true.
TEST(LpmCompatibilityTest, AnUnreadableReleaseLeavesBothTrue) {
  CaptureLogger logger;
  // Starting from false shows that the failure path itself writes true to both.
  bool compatible = false;
  bool required = false;
  int asserted = 0;
  const RETURN_CODE rc = usb2::JudgeLpmCompatibility(
      &logger, "hub", [](uint16_t&) { return static_cast<RETURN_CODE>(0x80004008u); }, [&] { ++asserted; },
      compatible, required);
  // The reader's own code, 0x80004008, is not passed on; the caller gets 0x90000000 instead.
  EXPECT_EQ(static_cast<uint32_t>(rc), 0x90000000u);
  EXPECT_TRUE(compatible);
  EXPECT_TRUE(required);
  EXPECT_EQ(asserted, 1);
  // The error line stands alone: no version or verdict line follows, although both outputs are
  // set.
  ASSERT_EQ(logger.lines.size(), 1u);
  EXPECT_EQ(logger.lines[0].text, "Unable to get BCD USB version of hub.");
  EXPECT_EQ(logger.lines[0].status, TEST_STATUS_ERROR);
}

}  // namespace
