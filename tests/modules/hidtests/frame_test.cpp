// A context that cannot carry a test (no test services, no device under
// test, none at all) ends each HID test at its validation, without a title
// or a line of the test's own.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <hidtests/exports.h>
#include <kxtest/capture_logger.h>

namespace {

TEST(HidFrameTest, AnIncompleteContextEndsEveryTestAtItsValidation) {
  const std::vector<std::function<TEST_STATUS(tagKX_IOPTRS*)>> tests = {
      [](tagKX_IOPTRS* c) { return TD_1_01_HID_ClassWhichSpecCompliant(c, 0); },
      [](tagKX_IOPTRS* c) { return TD_1_02_HID_ClassDescTest(c, 2, 0, 0, 1); },
      [](tagKX_IOPTRS* c) { return TD_1_03_HID_ClassProtocolTest(c, 0); },
      [](tagKX_IOPTRS* c) { return TD_1_04_HID_ClassIdleTest(c, 0); },
      [](tagKX_IOPTRS* c) { return TD_1_05_HID_ClassReportDescriptorTest(c, 0); }};
  for (size_t i = 0; i < tests.size(); ++i) {
    CaptureLogger logger;
    tagKX_IOPTRS context{};
    context.pLogger = &logger;
    EXPECT_EQ(tests[i](&context), TEST_STATUS_ABORT) << "TD 1.0" << i + 1;
    for (const CaptureLogger::Line& line : logger.lines) {
      EXPECT_EQ(line.text.find("HID Class"), std::string::npos) << line.text;
      EXPECT_EQ(line.status, TEST_STATUS_ABORT) << line.text;
    }
    EXPECT_EQ(tests[i](nullptr), TEST_STATUS_ABORT) << "TD 1.0" << i + 1;
  }
}

}  // namespace
