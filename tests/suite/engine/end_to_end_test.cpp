// A suite file read by the suite reader and run by the engine on the fixture
// module with the console logger, headless: counts, report and log.
#include "engine_fixture.h"

#include <planreader/reader/DOMDocTestSuite.h>

#include <platform/clock.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace enginetest {
namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Errors(const CDOMDoc& document) {
  std::string text;
  if (const auto& error = document.DOMError()) {
    for (const auto& entry : error->AllErrors()) text += N(entry.reason) + " (line " + std::to_string(entry.line) + ")\n";
  }
  return text;
}

// Headless runs in virtual time (unless KX_VIRTUAL_TIME=0 asks for real
// time), the test's thread being the run thread.
class EndToEndTest : public EngineTest {
 protected:
  void SetUp() override {
    kx::platform::UseVirtualTimeForSimulatedRun();
    m_Self = kx::platform::ThreadRegistration::ForCurrentThread("engine run");
    EngineTest::SetUp();
    m_LogPath = std::filesystem::path(getenv("XDG_DOCUMENTS_DIR")) / "fixture-console.log";
    std::filesystem::remove(m_LogPath);
    setenv("KX_FIXTURE_LOG", m_LogPath.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KX_FIXTURE_LOG");
    EngineTest::TearDown();
    m_Self = kx::platform::ThreadRegistration();
    kx::platform::SetVirtualTimeForTesting(false);
  }

  // Reads a suite file into the runner as the front end does.
  void Load(CCallTree& runner, CDOMDocTestSuite& document, const std::filesystem::path& file) {
    runner.SetCurrentXMLFileName(W(file.filename().string()));
    ASSERT_TRUE(document.ValidateDoc(file)) << Errors(document);
    ASSERT_TRUE(document.ParseDoc());
    runner.Tree().UpdateChecks(runner.Tree().GetRootItem(), 1, 1);  // a Compliance run ticks everything
  }

  std::filesystem::path m_LogPath;
  kx::platform::ThreadRegistration m_Self;
};

TEST_F(EndToEndTest, SuiteFileRunsWithCountsReportAndLog) {
  CCallTree runner;
  CDOMDocTestSuite document(runner);
  Load(runner, document, std::filesystem::path(KX_ENGINE_FIXTURES) / "fixture_suite.kxtests");
  ASSERT_TRUE(runner.SuiteContainsTest());
  m_Window->Answer(EMessageBoxAnswer::Yes);  // the device is attached

  Run(runner);

  // What the module received: the context its suite start stored, and the
  // iterator of every pass.
  EXPECT_EQ(m_Fixture.FirstArgs("Fix_LONG_1"), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(m_Fixture.FirstArgs("Fix_PVOID_1"), std::vector<uint64_t>{0xC0FFEE});
  EXPECT_EQ(m_Fixture.FirstArgs("Fix_CloseSuite"), std::vector<uint64_t>{0xC0FFEE});
  EXPECT_EQ(m_Fixture.Names().back(), "Fix_CloseSuite");

  const CNodeInfo* root = runner.Tree().GetRootItem()->Node();
  EXPECT_EQ(root->RunCount(), 8u);
  EXPECT_EQ(root->PassCount(), 5u);
  EXPECT_EQ(root->WarningCount(), 1u);
  EXPECT_EQ(root->FailCount(), 1u);
  EXPECT_EQ(root->AbortCount(), 1u);
  const CNodeInfo* iterating = runner.Tree().GetRootItem()->FirstChild()->Node();
  EXPECT_EQ(iterating->RunCount(), 3u);
  EXPECT_EQ(iterating->PassCount(), 3u);

  // The report: an entry for every call (the suite start and close count as
  // tests too, not being actions), the failure word.
  EXPECT_EQ(Report()->TestCount(), 10u);
  EXPECT_EQ(Report()->FailedTestCount(), 2u);
  EXPECT_EQ(CRunConfig::ReportNamePart(), " - Failed");
  const std::filesystem::path report = Report()->GetReportFilePath();
  ASSERT_TRUE(std::filesystem::exists(report));
  const std::string html = ReadFile(report);
  for (const char* text : {"fixture_suite.kxtests", "Pass with the iterator", "Logged failure", "Logged warning",
                           "Throws", "Only when attached"}) {
    EXPECT_NE(html.find(text), std::string::npos) << text;
  }

  // The console logger's file holds the severity-tagged lines.
  const std::string log = ReadFile(m_LogPath);
  for (const char* line : {"FAIL    fixture line of severity 0x80000000", "WARNING fixture line of severity 0x08000000",
                           "ABORT   Function exited unexpectedly:  fixture failure"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }

  const auto boxes = m_Window->Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, "Is the device attached?");
  EXPECT_EQ(boxes[1].text, "Test suite Failed!");
  EXPECT_EQ(boxes[1].title, "Results");
  EXPECT_EQ(CAppState::Log(), nullptr);  // the suite's close ended the logger
}

// The pause after each call is the run's only wait: in virtual time the run
// takes exactly one pause per paused call, and no real time for them.
TEST_F(EndToEndTest, BetweenTestPausesAreTheRunsWholeLogicalTime) {
  if (!kx::platform::IsVirtualTime()) GTEST_SKIP() << "KX_VIRTUAL_TIME=0: a real-time run";
  CCallTree runner;
  CDOMDocTestSuite document(runner);
  Load(runner, document, std::filesystem::path(KX_ENGINE_FIXTURES) / "fixture_suite.kxtests");
  m_Window->Answer(EMessageBoxAnswer::Yes);
  runner.BetweenTestWaitPeriod(5000);
  const auto realStart = std::chrono::steady_clock::now();
  const uint64_t start = kx::platform::MonotonicMs();
  Run(runner);
  // Eight test calls and the init group's suite start pause; the exit group runs without.
  const uint64_t calls = runner.Tree().GetRootItem()->Node()->RunCount() + 1;
  EXPECT_EQ(calls, 9u);
  EXPECT_EQ(kx::platform::MonotonicMs() - start, 5000 * calls);
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(20));
}

TEST_F(EndToEndTest, AnswerNoSkipsTheConditionalTest) {
  CCallTree runner;
  CDOMDocTestSuite document(runner);
  Load(runner, document, std::filesystem::path(KX_ENGINE_FIXTURES) / "fixture_suite.kxtests");
  m_Window->Answer(EMessageBoxAnswer::No);
  Run(runner);
  EXPECT_EQ(runner.Tree().GetRootItem()->Node()->RunCount(), 7u);
  const std::vector<std::string> names = m_Fixture.Names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Fix_NoArgs"), 0);
}

// A suite whose iteration could never end is refused while it is read.
TEST_F(EndToEndTest, UnendingIterationIsRefusedWhenTheSuiteLoads) {
  const std::filesystem::path file = std::filesystem::path(getenv("XDG_DOCUMENTS_DIR")) / "endless.kxtests";
  std::ofstream(file) << R"(<?xml version="1.0" encoding="UTF-8"?>
<TestSuite xmlns="urn:orvane:tarkel:KXTestSuite" library="KxFixtureModule.dll" name="Endless">
  <Variables>
    <Local name="b" type="BYTE" value="0"/>
  </Variables>
  <InitGroup/>
  <Group name="Forever" from="0" to="300" iterator="b">
    <Function name="Fix_NoArgs"/>
  </Group>
</TestSuite>
)";
  CCallTree runner;
  CDOMDocTestSuite document(runner);
  ASSERT_TRUE(document.ValidateDoc(file)) << Errors(document);
  try {
    document.ParseDoc();
    FAIL() << "the suite was accepted";
  } catch (const CTestSuiteException& e) {
    EXPECT_STREQ(e.what(), "Group 'Forever' can never end its iteration: its BYTE iterator 'b' cannot reach 300.");
  }
}

}  // namespace
}  // namespace enginetest
