// The two check logs a test module reports through: lines at their status and
// catalogue rows into a suite's logger, or through the xHCI helper.
#include <gtest/gtest.h>

#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include <benchcore/AppState.h>
#include <checkkit/check_log.h>
#include <checkkit/helper_check_log.h>
#include <desckit/assertions.h>
#include <desckit/usb_helper.h>
#include <probeservices/xhci_helper.h>

#include <kxtest/capture_logger.h>

#include "fake_check_log.h"

namespace {

// The catalogue rows a run logged, seen through the assertion observer.
struct LoggedRow {
  TEST_STATUS status;
  unsigned tag;
  const _USB_assertTypes* rows;
};

class CheckLogTest : public testing::Test {
 protected:
  void SetUp() override {
    CAppState::KXLogVerbosityLevel(KX_VERBOSITY_NORMAL);
    CAppState::Log(nullptr);
    SetAssertionObserver(&CheckLogTest::Observe, this);
  }
  void TearDown() override { SetAssertionObserver(nullptr, nullptr); }

  static void Observe(void* user, TEST_STATUS status, unsigned tag, const _USB_assertTypes* rows) {
    static_cast<CheckLogTest*>(user)->rowsLogged.push_back({status, tag, rows});
  }

  // Every kind of line and row, once each.
  static void ReportEverything(checkkit::CheckLog& log) {
    log.Info("info %d", 1);
    log.Warning("warning %s", "two");
    log.Error("error %u", 3u);
    log.AbortLine("abort %c", '4');
    log.Line(TEST_STATUS_FAIL, "fail %x", 0x5);
    log.AssertUsb3(7);
    log.AssertUsb3(TEST_STATUS_WARNING, 8);
    log.AssertUsb2(9);
  }

  void ExpectEveryLineAtItsStatus() const {
    const std::vector<std::pair<TEST_STATUS, std::string>> expected = {
        {TEST_STATUS_INFO, "info 1"},       {TEST_STATUS_WARNING, "warning two"}, {TEST_STATUS_ERROR, "error 3"},
        {TEST_STATUS_ABORT, "abort 4"},     {TEST_STATUS_FAIL, "fail 5"}};
    ASSERT_GE(logger.lines.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(logger.lines[i].status, expected[i].first) << i;
      EXPECT_EQ(logger.lines[i].text, expected[i].second) << i;
    }
  }

  void ExpectEveryRowInItsCatalogue() const {
    ASSERT_EQ(rowsLogged.size(), 3u);
    EXPECT_EQ(rowsLogged[0].status, TEST_STATUS_FAIL);
    EXPECT_EQ(rowsLogged[0].tag, 7u);
    EXPECT_EQ(rowsLogged[0].rows, USB3AssertionNumbers_A);
    EXPECT_EQ(rowsLogged[1].status, TEST_STATUS_WARNING);
    EXPECT_EQ(rowsLogged[1].tag, 8u);
    EXPECT_EQ(rowsLogged[1].rows, USB3AssertionNumbers_A);
    EXPECT_EQ(rowsLogged[2].status, TEST_STATUS_FAIL);
    EXPECT_EQ(rowsLogged[2].tag, 9u);
    EXPECT_EQ(rowsLogged[2].rows, AssertionNumbers_A);
    // Each row is also a line of the logger, at the row's status.
    ASSERT_EQ(logger.lines.size(), 8u);
    EXPECT_EQ(logger.lines[5].status, TEST_STATUS_FAIL);
    EXPECT_EQ(logger.lines[6].status, TEST_STATUS_WARNING);
    EXPECT_EQ(logger.lines[7].status, TEST_STATUS_FAIL);
  }

  CaptureLogger logger;
  std::vector<LoggedRow> rowsLogged;
};

TEST_F(CheckLogTest, LoggerLogWritesEachLevelAndRowToTheLogger) {
  checkkit::LoggerCheckLog log(&logger);
  ReportEverything(log);
  ExpectEveryLineAtItsStatus();
  ExpectEveryRowInItsCatalogue();
}

// Without a logger the checks still run to their end: nothing is written, not
// even to the application's logger.
TEST_F(CheckLogTest, LoggerLogWithoutALoggerWritesNothing) {
  CAppState::Log(&logger);
  checkkit::LoggerCheckLog log(nullptr);
  ReportEverything(log);
  CAppState::Log(nullptr);
  EXPECT_TRUE(logger.lines.empty());
  EXPECT_TRUE(rowsLogged.empty());
}

// Device text can make a line of any length; it arrives whole, and the lines
// after it are not touched by it.
TEST_F(CheckLogTest, ALongLineArrivesWhole) {
  checkkit::LoggerCheckLog log(&logger);
  for (const size_t length : {511u, 512u, 513u, 4000u}) {
    const std::string serial(length - 8, 'S');
    log.Info("Serial: %s", serial.c_str());
    log.Info("after %d", 1);
    ASSERT_EQ(logger.lines.size(), 2u) << length;
    EXPECT_EQ(logger.lines[0].text.size(), length);
    EXPECT_EQ(logger.lines[0].text, "Serial: " + serial);
    EXPECT_EQ(logger.lines[1].text, "after 1");
    logger.lines.clear();
  }
}

// A line whose arguments cannot be formatted (a wide string with no narrow
// form in this locale) still arrives at its status, without half a text or
// a text left from an earlier line.
TEST_F(CheckLogTest, ALineThatCannotBeFormattedArrivesEmpty) {
  checkkit::LoggerCheckLog log(&logger);
  const wchar_t unconvertible[] = {static_cast<wchar_t>(0xD800), 0};
  log.Info("an earlier line");
  log.Error("Name: %ls", unconvertible);
  log.Warning("%ls", unconvertible);
  ASSERT_EQ(logger.lines.size(), 3u);
  EXPECT_EQ(logger.lines[1].status, TEST_STATUS_ERROR);
  EXPECT_EQ(logger.lines[1].text, "");
  EXPECT_EQ(logger.lines[2].status, TEST_STATUS_WARNING);
  EXPECT_EQ(logger.lines[2].text, "");
}

TEST_F(CheckLogTest, HelperLogWritesEachLevelAndRowToTheHelpersLogger) {
  tagKX_IOPTRS context{nullptr, nullptr, &logger, nullptr, 0};
  CXhciHelper helper(&context);
  checkkit::HelperCheckLog log(helper);
  ReportEverything(log);
  ExpectEveryLineAtItsStatus();
  ExpectEveryRowInItsCatalogue();
}

TEST_F(CheckLogTest, HelperLogWithoutAnyLoggerGoesOn) {
  tagKX_IOPTRS context{nullptr, nullptr, nullptr, nullptr, 0};
  CXhciHelper helper(&context);
  checkkit::HelperCheckLog log(helper);
  ReportEverything(log);
  EXPECT_TRUE(rowsLogged.empty());
}

// A line at a verbosity of its own reaches the logger at that verbosity: the
// configured log verbosity leaves it out below it and keeps it at it.
TEST_F(CheckLogTest, ALineAtItsOwnVerbosityIsWrittenOnlyWhereTheLogKeepsIt) {
  CAppState::InitAppState(APP_FAMILY_TARKEL);  // where the configured verbosity lives
  struct Restore {
    ~Restore() { CAppState::KXLogVerbosityLevel(KX_VERBOSITY_NORMAL); }
  } restore;
  tagKX_IOPTRS context{nullptr, nullptr, &logger, nullptr, 0};
  CXhciHelper helper(&context);
  checkkit::HelperCheckLog helperLog(helper);
  checkkit::LoggerCheckLog loggerLog(&logger);
  for (checkkit::CheckLog* log : std::vector<checkkit::CheckLog*>{&helperLog, &loggerLog}) {
    logger.lines.clear();
    CAppState::KXLogVerbosityLevel(KX_VERBOSITY_NORMAL);
    log->InfoAt(KX_VERBOSITY_VERBOSE, "detail %u", 1u);
    log->Info("plain %u", 2u);
    ASSERT_EQ(logger.lines.size(), 1u);
    EXPECT_EQ(logger.lines[0].text, "plain 2");
    CAppState::KXLogVerbosityLevel(KX_VERBOSITY_VERBOSE);
    log->InfoAt(KX_VERBOSITY_VERBOSE, "detail %u", 3u);
    ASSERT_EQ(logger.lines.size(), 2u);
    EXPECT_EQ(logger.lines[1].status, TEST_STATUS_INFO);
    EXPECT_EQ(logger.lines[1].text, "detail 3");
  }
}

// Lines the recorder sees are formatted before they reach Write.
TEST(CheckLogFormatTest, LinesReachWriteFormatted) {
  RecordingCheckLog log;
  log.Line(TEST_STATUS_INFO | TEST_STATUS_WARNING, "%s=%02X", "bLength", 0x9u);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].status, TEST_STATUS_INFO | TEST_STATUS_WARNING);
  EXPECT_EQ(log.lines[0].text, "bLength=09");
  log.AssertUsb3(4);
  ASSERT_EQ(log.usb3Rows.size(), 1u);
  EXPECT_EQ(log.usb3Rows[0].status, TEST_STATUS_FAIL);
}

}  // namespace
