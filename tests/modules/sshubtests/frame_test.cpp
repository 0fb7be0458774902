// The hub test frame: a start that fails, an operator abort in the body, a
// body that ends with what the logger collected, and the SuperSpeed-only
// controller made current again on every way out of a two-host test.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include <corekit/exceptions.h>
#include <kxtest/capture_logger.h>
#include <probeservices/xhci_helper.h>
#include <sshubtests/checks.h>
#include <sshubtests/exports.h>
#include <sshubtests/hub_helpers.h>

#include "recording_log.h"

namespace {

using namespace sshub;
using ssdevtest::RecordingLog;

struct FrameRun {
  RecordingLog log;
  std::optional<TEST_STATUS> stopped;  // the status the test ended with; nothing: the collected end
  bool stoppedCollected = false;
  bool bodyRan = false;

  TEST_STATUS Run(RETURN_CODE start, const std::function<FrameEnd(checkkit::TestStatusWord&)>& body) {
    FrameServices services;
    services.initialize = [start] { return start; };
    services.stop = [this](const TEST_STATUS* status) {
      if (status) {
        stopped = *status;
      } else {
        stoppedCollected = true;
      }
      return static_cast<TEST_STATUS>(0x1234);
    };
    return RunHubFrame(log, services, [&](checkkit::TestStatusWord& status) {
      bodyRan = true;
      return body(status);
    });
  }
};

TEST(HubFrameTest, AFailedStartIsLoggedAtAbortAndEndsWithTheAbortStatus) {
  FrameRun run;
  EXPECT_EQ(run.Run(static_cast<RETURN_CODE>(0x80000005u), [](checkkit::TestStatusWord&) { return FrameEnd::Status; }),
            0x1234u);
  EXPECT_FALSE(run.bodyRan);
  ASSERT_EQ(run.log.lines.size(), 1u);
  EXPECT_EQ(run.log.lines[0].text, "Test initialization failed.  Exiting test:  Error = 0x80000005");
  EXPECT_EQ(run.log.lines[0].status, TEST_STATUS_ABORT);
  EXPECT_EQ(run.stopped, TEST_STATUS_ABORT | TEST_STATUS_SUCCESS);
}

TEST(HubFrameTest, AnOperatorAbortInTheBodyEndsItThroughTheHandlerKeepingItsFailBits) {
  FrameRun run;
  run.Run(0, [](checkkit::TestStatusWord& status) -> FrameEnd {
    status.Fail();
    throw KXRunTimeException("Test Aborted by user.");
  });
  ASSERT_EQ(run.log.lines.size(), 1u);
  EXPECT_EQ(run.log.lines[0].text, "Test Aborted by user.");
  EXPECT_EQ(run.log.lines[0].status, TEST_STATUS_ABORT);
  EXPECT_EQ(run.stopped, TEST_STATUS_FAIL | TEST_STATUS_ABORT | TEST_STATUS_SUCCESS);
}

TEST(HubFrameTest, ABodyEndsWithItsStatusOrWithWhatWasCollected) {
  FrameRun passed;
  passed.Run(0, [](checkkit::TestStatusWord&) { return FrameEnd::Status; });
  EXPECT_EQ(passed.stopped, TEST_STATUS_SUCCESS);
  EXPECT_TRUE(passed.log.lines.empty());
  FrameRun collected;
  collected.Run(0, [](checkkit::TestStatusWord& status) {
    status.Fail();
    return FrameEnd::Collected;
  });
  EXPECT_TRUE(collected.stoppedCollected);
  EXPECT_FALSE(collected.stopped.has_value());
}

// A frame given its own writer of caught exceptions hands the exception to
// it in place of the plain abort line; the status takes the abort bit alike.
TEST(HubFrameTest, ACaughtExceptionGoesToTheFramesOwnWriter) {
  FrameRun run;
  FrameServices services;
  services.initialize = [] { return RETURN_CODE{0}; };
  services.stop = [&run](const TEST_STATUS* status) {
    run.stopped = *status;
    return TEST_STATUS{1};
  };
  std::vector<std::string> written;
  services.exceptionLines = [&written](const KXRunTimeException& e) { written.emplace_back(e.what()); };
  RunHubFrame(run.log, services, [](checkkit::TestStatusWord&) -> FrameEnd { throw KXRunTimeException("gone"); });
  EXPECT_EQ(written, std::vector<std::string>{"gone"});
  EXPECT_TRUE(run.log.lines.empty());
  EXPECT_EQ(run.stopped, TEST_STATUS_ABORT | TEST_STATUS_SUCCESS);
}

// The utility that puts ports into U3 writes a caught exception as the
// helper writes one: a skipping line and the exception's kind and text.
TEST(U3DownstreamPortsExportTest, ACaughtExceptionIsWrittenWithItsKind) {
  CaptureLogger logger;
  tagKX_IOPTRS context{nullptr, nullptr, &logger, nullptr, 0};
  TD_U3_downstream_ports(&context, 2, 4, 0);
  EXPECT_NE(logger.All().find("...skipping test steps: test failed...\nTarkel exception thrown:\n    Test "
                              "initialization failed.  Exiting test:  Error = 0x"),
            std::string::npos)
      << logger.All();
}

// The text of a caught exception is written as it is, not as a format.
TEST(HubFrameTest, TheExceptionTextIsNotAFormat) {
  FrameRun run;
  run.Run(0, [](checkkit::TestStatusWord&) -> FrameEnd { throw KXRunTimeException("100% %s done"); });
  EXPECT_EQ(run.log.lines.at(0).text, "100% %s done");
}

TEST(SuperSpeedOnlyOnExitTest, RestoresOnEveryWayOut) {
  int restored = 0;
  {
    const SuperSpeedOnlyOnExit guard([&] { ++restored; });
  }
  EXPECT_EQ(restored, 1);
  try {
    const SuperSpeedOnlyOnExit guard([&] { ++restored; });
    throw std::runtime_error("not a run-time exception of ours");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(restored, 2);
  { const SuperSpeedOnlyOnExit none{std::function<void()>()}; }
  EXPECT_EQ(restored, 2);
}

// The hub identity takes no output it is not given: without a hub it
// fails, writing nothing through the null pointers.
TEST(HubIdentityTest, WithoutAHubOrOutputsItFailsAndWritesNothing) {
  tagKX_IOPTRS context{};
  CXhciHelper helper(&context);
  EXPECT_FALSE(SSHub_GetHubIdentity(helper, nullptr, nullptr, nullptr, nullptr));
  uint16_t vid = 0xAAAA, pid = 0xBBBB;
  uint8_t id[16];
  std::fill(std::begin(id), std::end(id), uint8_t{0xCC});
  EXPECT_FALSE(SSHub_GetHubIdentity(helper, nullptr, &vid, &pid, id));
  EXPECT_EQ(id[0], 0u) << "the Container ID comes back zeroed";
}

TEST(LogExceptionTest, WithoutALoggerNothingIsWrittenAndTheResultIs2) {
  tagKX_IOPTRS context{};
  CXhciHelper helper(&context);
  EXPECT_EQ(SSHub_LogException(&helper, "text"), 2u);
  EXPECT_EQ(SSHub_LogError(&helper, "text"), 2u);
  EXPECT_EQ(SSHub_LogTsStatus(&helper, 5), 2u);
  EXPECT_EQ(SSHub_LogException(nullptr, "text"), 2u);
}

TEST(LogExceptionTest, WritesTheTextVerbatimAtAbort) {
  CaptureLogger logger;
  tagKX_IOPTRS context{};
  context.pLogger = &logger;
  CXhciHelper helper(&context);
  SSHub_LogException(&helper, "50% done %d");
  SSHub_LogTsStatus(&helper, static_cast<RETURN_CODE>(0x80004008u));
  ASSERT_EQ(logger.lines.size(), 2u);
  EXPECT_EQ(logger.lines[0].text, "50% done %d");
  EXPECT_EQ(logger.lines[0].status, TEST_STATUS_ABORT);
  EXPECT_EQ(logger.lines[1].text, "tsStatus=0x80004008");
}

// A context that cannot carry a test ends it at its start, aborted.
TEST(ExportFrameTest, AnIncompleteContextAbortsEveryTest) {
  for (auto test : {+[](tagKX_IOPTRS* c) { return TD_10_02_SSHub_DeviceDescriptorTest(c, 2, 0); },
                    +[](tagKX_IOPTRS* c) { return TD_10_03_SSHub_ConfigurationDescriptorTest(c, 2); },
                    +[](tagKX_IOPTRS* c) { return TD_10_07_SSHub_BOSDescriptorTest(c, 2, 1); },
                    +[](tagKX_IOPTRS* c) { return TD_10_09_SSHub_InvalidStandardRequestParametersTest(c, 2); }}) {
    tagKX_IOPTRS context{};
    EXPECT_NE(test(&context) & TEST_STATUS_ABORT, 0u);
    EXPECT_NE(test(nullptr) & TEST_STATUS_ABORT, 0u);
  }
}

}  // namespace
