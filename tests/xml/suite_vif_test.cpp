// The suite's vendor info file: the operator's choice is loaded into the
// application state, a failed load is reported as a failure (its reason
// as an information line), and clean-up
// deletes the model. The operator is a fake that answers from the test.
#include <stdlib.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <benchcore/AppState.h>
#include <benchcore/Logger.h>
#include <benchcore/TestSuiteLog.h>
#include <benchcore/UserInput.h>
#include <benchcore/xml/TestSuiteVIF.h>
#include <benchcore/xml/VendorInfoFile.h>

#include "XmlTestSupport.h"

namespace {

using testing::HasSubstr;
using xmltest::Narrow;
using xmltest::VifFixture;

// Keeps every line with its status.
class RecordingLogger : public KXLogger {
 public:
  // Kept in the order of arrival, since the tests compare whole sequences and also index single
  // lines.
  std::vector<std::pair<TEST_STATUS, std::string>> lines;

 protected:
  RETURN_CODE InternalWrite(TEST_STATUS status, const char* text, const CFormatInfo*) override {
    // A null text becomes an empty string, because constructing a std::string from a null pointer
    // is undefined.
    lines.emplace_back(status, text != nullptr ? text : "");
    return 0;
  }
};

// Answers the vendor-info-file question as the operator would: with a file,
// which becomes the report's copy, or with nothing.
class FakeOperator : public CUserInput {
 public:
  std::string choice;  // empty: the operator cancels
  int asked = 0;

  bool SelectAndLogVIF(const char16_t* prompt, const char16_t* title, bool, const char16_t*) override {
    ++asked;
    lastPrompt = Narrow(prompt);
    lastTitle = Narrow(title);
    // Cancelling returns before the report is touched, so its VIF name stays the empty one that
    // SetUp put there.
    if (choice.empty()) return false;
    // The interface returns only a bool, so the chosen path reaches the code under test through
    // the suite log in the application state. That log must be registered before the question is
    // asked.
    CAppState::TestSuiteLog()->VifFileName(choice);
    return true;
  }
  RETURN_CODE DisplayInfoToUser(const char16_t*, uint32_t, bool, CTUGuiEvent*, const char16_t*,
                                WINDOW_ARGS*) override {
    return 0;
  }
  RETURN_CODE TerminateDialog() override { return 0; }

  std::string lastPrompt;
  std::string lastTitle;
};

class SuiteVifTest : public testing::Test {
 protected:
  // One report for the whole suite: a report folder is named by the second
  // the run started in, so two runs may not start within one second.
  static void SetUpTestSuite() {
    s_documents = new xmltest::TempFolder();
    // Set before the application state and the suite log are created, so that a lookup of the
    // documents folder during their construction finds the temporary one. The final 1 replaces a
    // value inherited from the environment.
    setenv("XDG_DOCUMENTS_DIR", s_documents->Path().c_str(), 1);
    CAppState::InitAppState(APP_FAMILY_TARKEL);
    s_suiteLog = new CTestSuiteLog("Suite", "Bench", "", true, "Title");
  }

  static void TearDownTestSuite() {
    // Taken down in reverse order of creation: the log goes before the application state, and the
    // temporary folder last, once nothing should write to it.
    delete s_suiteLog;
    s_suiteLog = nullptr;
    CTestSuiteLog::TestSuiteLogCleanup();
    CAppState::CleanupAppState();
    delete s_documents;
    s_documents = nullptr;
  }

  void SetUp() override {
    // The suite log outlives the single test, so a file name chosen by the previous test has to be
    // wiped here.
    s_suiteLog->VifFileName("");
    CAppState::TestSuiteLog(s_suiteLog);
    CAppState::UserInput(&m_operator);
    m_logger = std::make_unique<RecordingLogger>();
    // The context holds raw pointers and must be filled after the new logger exists; the fixture
    // keeps ownership of both objects.
    m_context = KXSuiteVIFContext{m_logger.get(), &m_operator};
  }

  void TearDown() override {
    // The model lives in global application state and would otherwise carry over into the next
    // test. The null context gives clean-up no logger to write to.
    TestSuiteVIF_Cleanup(nullptr);
    CAppState::UserInput(nullptr);
    CAppState::TestSuiteLog(nullptr);
    m_logger.reset();
  }

  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& line : m_logger->lines) texts.push_back(line.second);
    return texts;
  }

  static inline xmltest::TempFolder* s_documents = nullptr;
  static inline CTestSuiteLog* s_suiteLog = nullptr;
  FakeOperator m_operator;
  std::unique_ptr<RecordingLogger> m_logger;
  KXSuiteVIFContext m_context{};
};

TEST_F(SuiteVifTest, ChosenFileIsLoadedForTheRunAndDeletedAtTheEnd) {
  const std::string path = VifFixture("basic.xml").string();
  m_operator.choice = path;
  EXPECT_EQ(TestSuiteVIF_Initialize(&m_context), TEST_STATUS_SUCCESS);
  EXPECT_EQ(m_operator.lastPrompt, "Select a Vendor Info File for the qualifying product under test");
  EXPECT_EQ(m_operator.lastTitle, "Choose VIF for test suite");
  ASSERT_NE(CAppState::TestSuiteVIF(), nullptr);
  EXPECT_EQ(Narrow(CAppState::TestSuiteVIF()->FileName()), path);
  EXPECT_EQ(CAppState::TestSuiteVIF()->ComponentCount(), 2u);
  EXPECT_THAT(Texts(), testing::ElementsAre("Selected VIF: " + path + ".", "Initializing VIF..."));
  // Masked, because a status may carry further bits beside the information flag.
  for (const auto& line : m_logger->lines) EXPECT_EQ(line.first & TEST_STATUS_INFO, TEST_STATUS_INFO);

  m_logger->lines.clear();
  EXPECT_EQ(TestSuiteVIF_Cleanup(&m_context), TEST_STATUS_SUCCESS);
  EXPECT_EQ(CAppState::TestSuiteVIF(), nullptr);
  EXPECT_THAT(Texts(), testing::ElementsAre("Deleting Test Suite VIF: " + path));

  m_logger->lines.clear();
  // Clean-up may be repeated: with no model left it still succeeds, and it logs nothing.
  EXPECT_EQ(TestSuiteVIF_Cleanup(&m_context), TEST_STATUS_SUCCESS);
  EXPECT_TRUE(m_logger->lines.empty());
}

TEST_F(SuiteVifTest, AFileThatFailsToLoadIsReportedAsAFailure) {
  const std::string path = VifFixture("invalid.xml").string();
  m_operator.choice = path;
  EXPECT_EQ(TestSuiteVIF_Initialize(&m_context), TEST_STATUS_FAIL);
  EXPECT_EQ(CAppState::TestSuiteVIF(), nullptr);
  // Two lines come from the normal start, as in the successful load, and the third gives the
  // reason. The assertion stops the test before an index past the end.
  ASSERT_EQ(m_logger->lines.size(), 3u);
  // The text ends in two full stops: one belongs to the exception's message, the other to the
  // sentence around it.
  EXPECT_EQ(m_logger->lines[2].second,
            "Unexpected error creating " + path + ": " + path + " is not a valid Vendor Info File..");
  // The reason is an information line; the failure is the result's.
  EXPECT_EQ(m_logger->lines[2].first, TEST_STATUS_INFO);
}

TEST_F(SuiteVifTest, NothingChosenOrMissingPrerequisites) {
  // The fake's choice is still empty, so this is the cancelled dialog.
  EXPECT_EQ(TestSuiteVIF_Initialize(&m_context), TEST_STATUS_ABORT);
  EXPECT_THAT(Texts(), testing::ElementsAre("No VIF selected for this test suite."));
  EXPECT_EQ(m_logger->lines[0].first & TEST_STATUS_ABORT, TEST_STATUS_ABORT);
  EXPECT_EQ(CAppState::TestSuiteVIF(), nullptr);

  m_logger->lines.clear();
  CAppState::TestSuiteLog(nullptr);
  EXPECT_EQ(TestSuiteVIF_Initialize(&m_context), TEST_STATUS_ABORT);
  EXPECT_THAT(Texts(), testing::ElementsAre("Internal error: NULL test suite log."));

  m_logger->lines.clear();
  // The suite log is still null here, yet the message names the user input, so that check comes
  // first. The context still points to the operator, which shows that the application state is
  // what gets checked.
  CAppState::UserInput(nullptr);
  EXPECT_EQ(TestSuiteVIF_Initialize(&m_context), TEST_STATUS_ABORT);
  EXPECT_THAT(Texts(), testing::ElementsAre("Internal error: NULL user input module."));

  m_logger->lines.clear();
  // The first call of this test did ask the operator, so the count restarts before the calls that
  // must not ask.
  m_operator.asked = 0;
  EXPECT_EQ(TestSuiteVIF_Initialize(nullptr), TEST_STATUS_ABORT);
  KXSuiteVIFContext noLogger{nullptr, &m_operator};
  EXPECT_EQ(TestSuiteVIF_Initialize(&noLogger), TEST_STATUS_ABORT);
  EXPECT_TRUE(m_logger->lines.empty());
  EXPECT_EQ(m_operator.asked, 0);
}

TEST_F(SuiteVifTest, ASecondChoiceReplacesTheFirstModel) {
  m_operator.choice = VifFixture("basic.xml").string();
  ASSERT_EQ(TestSuiteVIF_Initialize(&m_context), TEST_STATUS_SUCCESS);
  m_operator.choice = VifFixture("described.xml").string();
  ASSERT_EQ(TestSuiteVIF_Initialize(&m_context), TEST_STATUS_SUCCESS);
  // The first file has two components and the second has one. A result of 1 therefore means
  // replacement; appending would give 3.
  EXPECT_EQ(CAppState::TestSuiteVIF()->ComponentCount(), 1u);
}

}  // namespace
