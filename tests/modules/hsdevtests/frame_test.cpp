// The frame of the module's tests: a context that cannot carry a test (no
// test services, no device under test, none at all) ends the test at its
// validation, without a title or any line of the test's own.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <hsdevtests/exports.h>
#include <kxtest/capture_logger.h>

namespace {

// Calls the module's exported tests with a context that holds a logger and nothing else, then with
// no context, and expects an abort both times. Each case wraps one export in a lambda, so
// functions with different parameters run through the same test body. The logged lines are
// searched for the titles a test would print once it is under way; their absence shows that it
// stopped at its validation. The configured-current prompt is checked apart, since it succeeds
// where the tests abort.
struct FrameCase {
  const char* name;
  std::function<TEST_STATUS(tagKX_IOPTRS*)> test;
};

class FrameTest : public testing::TestWithParam<FrameCase> {};

TEST_P(FrameTest, AnIncompleteContextEndsTheTestAtItsValidation) {
  CaptureLogger logger;
  // The empty braces zero the other members, and the context then lacks everything but the logger
  // set below.
  tagKX_IOPTRS context{};
  context.pLogger = &logger;
  const TEST_STATUS status = GetParam().test(&context);
  EXPECT_EQ(status, TEST_STATUS_ABORT);
  // A run that logs nothing passes this loop, so the status check above has to stand on its own.
  // Lines that are logged must be at abort and free of titles.
  for (const CaptureLogger::Line& line : logger.lines) {
    EXPECT_EQ(line.text.find("TD 9."), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("Suspend Current"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("L1Suspend"), std::string::npos) << line.text;
    EXPECT_EQ(line.status, TEST_STATUS_ABORT) << line.text;
  }
  EXPECT_EQ(GetParam().test(nullptr), TEST_STATUS_ABORT);
}

// The extra arguments are plausible values that validation should never get to use. No name
// generator is given, so gtest numbers the cases from 0 in list order, and inserting one in the
// middle shifts the numbers after it.
INSTANTIATE_TEST_SUITE_P(
    Tests, FrameTest,
    testing::Values(FrameCase{"TD 9.1", [](tagKX_IOPTRS* c) { return DFW_9_01_DeviceDescriptorTest_USB2(c, 2, 0, 18); }},
                    FrameCase{"TD 9.7", [](tagKX_IOPTRS* c) { return DFW_9_07_BOSDescriptorTest_USB2(c, 2, 0); }},
                    FrameCase{"TD 9.2",
                              [](tagKX_IOPTRS* c) { return DFW_9_02_ConfigurationDescriptorTest_USB2(c, 2, 0, 9); }},
                    FrameCase{"TD 9.4", [](tagKX_IOPTRS* c) { return DFW_9_04_InterfaceDescriptorTest_USB2(c, 2, 0, 0, 1); }},
                    FrameCase{"TD 9.5", [](tagKX_IOPTRS* c) { return DFW_9_05_EndpointDescriptorTest_USB2(c, 2, 0, 0, 0); }},
                    FrameCase{"TD 9.17",
                              [](tagKX_IOPTRS* c) { return DFW_9_17_OtherSpeedConfigurationTest_USB2(c, 2, 0, 0); }},
                    FrameCase{"TD 9.18", [](tagKX_IOPTRS* c) { return DFW_9_18_DeviceQualifierTest_USB2(c, 2, 0); }},
                    FrameCase{"TD 9.9", [](tagKX_IOPTRS* c) { return DFW_9_09_HaltEndPointTest_USB2(c, 0); }},
                    FrameCase{"TD 9.13", [](tagKX_IOPTRS* c) { return DFW_1_13_SetConfigurationTest_USB2(c, 0); }},
                    FrameCase{"TD 9.14", [](tagKX_IOPTRS* c) { return DFW_9_14_SuspendResumeTest_USB2(c, 0); }},
                    FrameCase{"TD 9.16", [](tagKX_IOPTRS* c) { return DFW_9_16_EnumerateTest_USB2(c, 5); }},
                    FrameCase{"Suspend current",
                              [](tagKX_IOPTRS* c) { return DFW_USB2_CheckSuspendCurrentTest(c, 0); }},
                    FrameCase{"TD 9.12", [](tagKX_IOPTRS* c) { return DFW_9_12_RemoteWakeupTest_USB2(c, 0, 1, 100); }},
                    FrameCase{"TD 9.21", [](tagKX_IOPTRS* c) { return DFW_9_21_L1SuspendResumeTest_USB2(c, 0); }},
                    FrameCase{"L1 debug", [](tagKX_IOPTRS* c) { return DFW_9_21_L1_Debug_USB2(c, 0); }}));

// The configured-current prompt shows through the context's user-input
// object: without a context, or without that object, it shows nothing and
// still returns 1.
TEST(ConfiguredCurrentPrompt, WithoutUserInputShowsNothingAndPasses) {
  EXPECT_EQ(DFW_DisplayCheckConfiguredCurrentMessage(nullptr, 3), TEST_STATUS_SUCCESS);
  // The second half supplies a context and a logger but no user-input object, which is a separate
  // path from the null context above; the log must stay empty there too.
  CaptureLogger logger;
  tagKX_IOPTRS context{};
  context.pLogger = &logger;
  EXPECT_EQ(DFW_DisplayCheckConfiguredCurrentMessage(&context, 3), TEST_STATUS_SUCCESS);
  EXPECT_TRUE(logger.lines.empty());
}

}  // namespace
