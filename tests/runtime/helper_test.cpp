// The test-helper base: registration, completion, validation, exception
// reports and the byte and GUID texts.
#include <benchcore/Helper.h>
#include <benchcore/Logger.h>

#include <corekit/exceptions.h>

#include "runtime_fixture.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

class CapturingLogger : public KXLogger {
 public:
  std::vector<std::pair<TEST_STATUS, std::string>> lines;

 protected:
  RETURN_CODE InternalWrite(TEST_STATUS status, const char* text, const CFormatInfo*) override {
    lines.emplace_back(status, text);
    return 0;
  }
};

class CancelCountingHelper : public KXHelper {
 public:
  using KXHelper::KXHelper;
  // Withdraws while the object is still whole. Once the base destructor runs, a call to
  // CancelTestSuite() would no longer reach the override below.
  ~CancelCountingHelper() override { Unregister(); }
  void CancelTestSuite() override { ++cancels; }
  int cancels = 0;
};

class HelperTest : public bctest::RuntimeFixture {};

TEST_F(HelperTest, DestroyedHelperIsWithdrawnAndTheOneBeforeItComesBack) {
  CancelCountingHelper outer(nullptr, nullptr);
  EXPECT_EQ(CAppState::Helper(), &outer);
  {
    CancelCountingHelper inner(nullptr, nullptr);
    EXPECT_EQ(CAppState::Helper(), &inner);
    // Only the current helper is cancelled: the outer one still ends with a count of 1, from the
    // second call.
    CAppState::ExitTarkel();
    EXPECT_EQ(inner.cancels, 1);
  }
  EXPECT_EQ(CAppState::Helper(), &outer);
  CAppState::ExitTarkel();  // never reaches the destroyed helper
  EXPECT_EQ(outer.cancels, 1);
}

TEST_F(HelperTest, NoRegisterAndCopiesStayOutOfTheRegistry) {
  {
    KXHelper quiet(nullptr, nullptr, true);
    EXPECT_EQ(CAppState::Helper(), nullptr);
    KXHelper registered(nullptr, nullptr);
    // A copy neither replaces the registered helper nor withdraws it when it is destroyed, which
    // happens first because locals go in reverse order.
    KXHelper copy(registered);
    EXPECT_EQ(CAppState::Helper(), &registered);
  }
  EXPECT_EQ(CAppState::Helper(), nullptr);
  // With no helper registered this call has nobody to cancel and must simply return.
  CAppState::ExitTarkel();
}

TEST_F(HelperTest, StartAndStopTestWithoutALoggerAbort) {
  KXHelper helper(nullptr, nullptr);
  EXPECT_EQ(helper.StartTest("A test without a logger"), TEST_STATUS_ABORT);
  EXPECT_EQ(helper.StopTest(), TEST_STATUS_ABORT);
  // The given status is merged with the abort in the return value, while TestStatus() below still
  // holds the abort alone.
  EXPECT_EQ(helper.StopTest(TEST_STATUS_SUCCESS), TEST_STATUS_SUCCESS | TEST_STATUS_ABORT);
  EXPECT_EQ(helper.TestStatus(), TEST_STATUS_ABORT);
  EXPECT_TRUE(helper.TestFailed());
  EXPECT_EQ(helper.ValidatePointers(), TEST_STATUS_ABORT);
  EXPECT_EQ(helper.GetLogger(), nullptr);
}

TEST_F(HelperTest, CompleteTestClosesThePromptAndDisarmsTheAbortException) {
  CapturingLogger logger;
  logger.GlobalLogExists(true);
  bctest::RecordingInput input;
  KXHelper helper(&logger, &input);
  helper.SetUserInput(&input, &logger);
  EXPECT_EQ(input.GetLog(), &logger);
  CUIUpdate* ui = CUIUpdate::GetUIUpdate();
  ui->ThrowExceptionOnAbort(true);
  ui->AbortFunction(true);
  // The throw is provoked so that StopTest() has a thrown and armed state to clear.
  EXPECT_THROW(ui->UpdateUI(false, false), KXRunTimeException);
  EXPECT_EQ(helper.StopTest(), TEST_STATUS_SUCCESS);
  EXPECT_EQ(input.terminated, 1);
  EXPECT_FALSE(ui->ThrowExceptionOnAbort());
  EXPECT_FALSE(ui->AbortThrown());
}

TEST_F(HelperTest, ValidatePointersWithoutInputLogsOneAbort) {
  CapturingLogger logger;
  KXHelper helper(&logger, nullptr);
  EXPECT_EQ(helper.ValidatePointers(), TEST_STATUS_ABORT);
  ASSERT_EQ(logger.lines.size(), 1u);
  EXPECT_EQ(logger.lines[0].second, "Internal Error: NULL User Input module.");
  // The one line is also counted as an abort in the report entry.
  EXPECT_EQ(entry->AbortCount(), 1u);
  bctest::RecordingInput input;
  // The same helper becomes valid as soon as it has an input.
  helper.SetUserInput(&input, &logger);
  EXPECT_EQ(helper.ValidatePointers(), TEST_STATUS_SUCCESS);
}

TEST_F(HelperTest, ValidationFailureTextIsNeverUsedAsAFormat) {
  CapturingLogger logger;
  KXHelper helper(&logger, nullptr);
  // Taken as a format, %s and %n would read arguments that were not passed.
  helper.LogValidatePointerFail(TEST_STATUS_FAIL, "bad pointer %s%s%n");
  // An empty text is replaced by the standard sentence, as a null one is further down.
  helper.LogValidatePointerFail(TEST_STATUS_FAIL, "");
  ASSERT_EQ(logger.lines.size(), 2u);
  EXPECT_EQ(logger.lines[0].second, "bad pointer %s%s%n");
  EXPECT_EQ(logger.lines[1].second, "Internal Error -- Pointer validation failed.");
}

TEST_F(HelperTest, ValidationFailureWithoutLoggerGoesToTheDisplayOrTheOperator) {
  CHARFORMAT2A def{};
  def.cbSize = 84;
  COutputBuffer::InitializeDefaultFormatInfo(def);
  COutputBuffer display;
  CUIUpdate::GetUIUpdate()->SetOutputBuffer(&display);
  bctest::RecordingInput input;
  KXHelper helper(nullptr, &input);
  helper.LogValidatePointerFail(TEST_STATUS_WARNING, "100% wrong");
  auto items = display.GetText();
  ASSERT_TRUE(items);
  // The display text ends with an added space, which the operator's text below does not have.
  EXPECT_EQ(*(*items)[0].m_pText, u"100% wrong ");
  EXPECT_EQ((*items)[0].m_Format.m_Format.dwMask, CFM_COLOR);
  // An attached display is enough, so the operator is not asked.
  EXPECT_TRUE(input.shown.empty());

  // With neither logger nor display, the message falls through to the operator prompt.
  CUIUpdate::GetUIUpdate()->SetOutputBuffer(nullptr);
  helper.LogValidatePointerFail(TEST_STATUS_FAIL, nullptr);
  ASSERT_EQ(input.shown.size(), 1u);
  EXPECT_EQ(input.shown[0], u"Internal Error -- Pointer validation failed.");
  EXPECT_EQ(input.captions[0], u"OK");
}

TEST_F(HelperTest, ExceptionReportsNameTheKindAndTheText) {
  CapturingLogger logger;
  KXHelper helper(&logger, nullptr);
  // With true as the last argument three lines come out: an empty one, the skip notice as an
  // ERROR, and the kind of exception with the caller's status.
  helper.PrintStdExceptionMessage(KXException(""), TEST_STATUS_FAIL, true);
  ASSERT_EQ(logger.lines.size(), 3u);
  EXPECT_EQ(logger.lines[0].second, "");
  EXPECT_EQ(logger.lines[1].second, "...skipping test steps: test failed...");
  EXPECT_EQ(logger.lines[1].first, TEST_STATUS_ERROR);
  EXPECT_EQ(logger.lines[2].second, "Tarkel exception thrown.");
  EXPECT_EQ(logger.lines[2].first, TEST_STATUS_FAIL);

  logger.lines.clear();
  helper.PrintStdExceptionMessage(std::runtime_error("disk %s full"), TEST_STATUS_WARNING, true);
  ASSERT_EQ(logger.lines.size(), 3u);
  // The skip notice says "test failed" for a FAIL status, but not for a warning.
  EXPECT_EQ(logger.lines[1].second, "...skipping test steps...");
  EXPECT_EQ(logger.lines[2].second, "std::exception thrown:\n    disk %s full");

  logger.lines.clear();
  // With false the skip notice is left out, so two lines remain. Both status words are named, and
  // the merged number is shown in hexadecimal.
  helper.PrintStdExceptionMessage(TEST_STATUS_ABORT | TEST_STATUS_FAIL, "timed out", false);
  ASSERT_EQ(logger.lines.size(), 2u);
  EXPECT_EQ(logger.lines[1].second, "  Status: FAILED (aborted) (0xC0000000):\n    timed out");
  helper.PrintStdExceptionMessage(TEST_STATUS_WARNING, "", false);
  // Without a text the line ends in a full stop where a colon would introduce one.
  EXPECT_EQ(logger.lines.back().second, "  Status: WARNING (0x08000000).");
}

TEST_F(HelperTest, OutOfMemoryIsPassedOnUnchanged) {
  CapturingLogger logger;
  KXHelper helper(&logger, nullptr);
  EXPECT_THROW(helper.PrintStdExceptionMessage(std::bad_alloc(), TEST_STATUS_FAIL, false), std::bad_alloc);
  try {
    throw std::bad_alloc();
  } catch (const std::exception& e) {
    // Here the exception arrives as a plain std::exception reference, so its real type has to be
    // recognised at run time and kept when it is passed on.
    EXPECT_THROW(helper.PrintStdExceptionMessage(e, TEST_STATUS_FAIL, false), std::bad_alloc);
  }
  EXPECT_TRUE(logger.lines.empty());
}

TEST(HelperTextTest, BytesAsTextAndAsCode) {
  const uint8_t bytes[] = {0x12, 0xAB};
  CSafeString out;
  KXHelper::BytesToString(out, bytes, 2, false);
  EXPECT_EQ(out, CSafeString("12 ab"));
  KXHelper::BytesToCode(out, bytes, 2, false);
  EXPECT_EQ(out, CSafeString("0x12, 0xAB"));
  // The last argument appends, and the separator is also put between the old text and the new.
  KXHelper::BytesToCode(out, bytes, 2, true);
  EXPECT_EQ(out, CSafeString("0x12, 0xAB, 0x12, 0xAB"));
  // A null source leaves the text as it was, here with append set.
  KXHelper::BytesToString(out, nullptr, 2, true);
  EXPECT_EQ(out, CSafeString("0x12, 0xAB, 0x12, 0xAB"));
  // Zero bytes without append empties the text.
  KXHelper::BytesToString(out, bytes, 0, false);
  EXPECT_EQ(out, CSafeString(""));
  // Default-constructed wrappers select the same form as the short overload.
  KXHelper::BytesToString(out, bytes, 2, basic_sv_wrapper<char>(), basic_sv_wrapper<char>(), false);
  EXPECT_EQ(out, CSafeString("12 ab"));
}

TEST(HelperTextTest, GuidInRegistryForm) {
  const KXGUID guid{0xAA5CCC6E, 0xDCF2, 0x43E7, {0xAF, 0xEA, 0x39, 0x3B, 0xFD, 0x44, 0xAC, 0xBA}};
  // Two braces, 32 hex digits and 4 hyphens make 38 characters, plus the terminator.
  char text[39];
  KXHelper::GetUUIDDisplayString(guid, text);
  EXPECT_STREQ(text, "{AA5CCC6E-DCF2-43E7-AFEA-393BFD44ACBA}");
}

TEST(HelperTextTest, MemoryIsZeroFilledAndSizeZeroGivesNull) {
  EXPECT_EQ(KXHelper::AllocateMemory(0), nullptr);
  auto* block = static_cast<uint8_t*>(KXHelper::AllocateMemory(16));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(block[i], 0);
  KXHelper::ReleaseMemory(block);
  KXHelper::ReleaseMemory(nullptr);
}

}  // namespace
