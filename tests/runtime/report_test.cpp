// The HTML report of a run, compared whole with golden files, and the rules
// of its parts: entry headings, page lines, names and folders.
//
// KX_UPDATE_GOLDEN=1 rewrites the golden files from what the code writes now.
#include "report_fixture.h"

#include <benchcore/AppState.h>
#include <benchcore/TestLog.h>
#include <benchcore/TestSuiteLog.h>
#include <corekit/exceptions.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ios>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bctest::ReadFile;
using bctest::ReportFixture;

// From the source folder ctest names, not __FILE__: a compiler cache may hand the compiler
// relative paths, which would then resolve against the test's working folder.
fs::path GoldenFolder() {
  const char* source = std::getenv("KX_TEST_SOURCE_DIR");
  return fs::path(source != nullptr ? source : ".") / "tests" / "runtime" / "golden";
}

void ExpectGolden(const std::string& actual, const char* name) {
  const fs::path golden = GoldenFolder() / name;
  const char* update = std::getenv("KX_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    fs::create_directories(golden.parent_path());
    std::ofstream(golden, std::ios::binary) << actual;
  }
  const std::string expected = ReadFile(golden);
  ASSERT_FALSE(expected.empty()) << "missing golden file " << golden;
  EXPECT_EQ(actual, expected) << "report differs from " << golden;
}

std::string Report(CTestSuiteLog& report) {
  EXPECT_TRUE(report.CreateReportFile());
  return ReadFile(report.GetReportFilePath());
}

// Every regular file below `folder`, as paths relative to it.
std::vector<std::string> FilesBelow(const fs::path& folder) {
  std::vector<std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    if (item.is_regular_file()) files.push_back(fs::relative(item.path(), folder).string());
  }
  return files;
}

class ReportTest : public ReportFixture {};

TEST_F(ReportTest, EmptyRun) {
  CTestSuiteLog report("Empty Suite", "USB3KX", nullptr, true, "Tarkel 1.0");
  report.SetSuiteName("Empty Suite");
  EXPECT_EQ(report.GetLogFileName(), CSafeString("Empty Suite - 2024-03-05 14-07-09"));
  EXPECT_EQ(fs::path(report.GetLogDirectoryName().c_str()), Reports() / "USB3KX" / "2024-03-05 14-07-09");
  const std::string text = Report(report);
  ExpectGolden(text, "report_empty.html");
  EXPECT_NE(text.find("<STRONG>NUMBER OF TESTS</STRONG>: 0<BR>"), std::string::npos);
  EXPECT_NE(text.find("<STRONG>RESULT</STRONG>: passed<BR>"), std::string::npos);
  EXPECT_EQ(text.find("dm_display'>"), std::string::npos);
}

// A certification run: actions and tests, passed, failed, aborted, with the
// device-under-test record and a release-build mismatch.
void FillMixedRun(CTestSuiteLog& report) {
  report.SetSuiteName("Device Framework");
  report.DUTInfoExists(true);
  report.DUTInfoTID(u"TID 4711");
  report.DUTInfoTestBed(u"");  // empty: no line
  report.DUTInfoRoomNumber(u"Lab 2");
  report.DUTInfoComments(u"Second sample");
  report.ReleaseBuild(false);
  report.AddMeta("Test-Version", "BenchCore.dll ver 1.0.0.0");
  ReportFixture::AddEntry(report, "Initialize", false, TEST_STATUS_SUCCESS,
                          {{TEST_STATUS_INFO, "Test log initialized."}});
  ReportFixture::AddEntry(report, "Failing first", true, TEST_STATUS_FAIL,
                          {{TEST_STATUS_INFO, "Checking"}, {TEST_STATUS_FAIL, "Descriptor length 17 < 18"}});
  ReportFixture::AddEntry(report, "Passing", true, TEST_STATUS_SUCCESS,
                          {{TEST_STATUS_INFO, "line one\nline two"}, {TEST_STATUS_WARNING, "slow answer"}});
  ReportFixture::AddEntry(report, "Aborted", true, TEST_STATUS_FAIL | TEST_STATUS_ABORT,
                          {{TEST_STATUS_ABORT, "Device gone"}, {TEST_STATUS_ERROR, "Retrying"}});
  ReportFixture::AddEntry(report, "Failing last", true, TEST_STATUS_FAIL,
                          {{TEST_STATUS_FAIL, "Stall expected"}, {0, "unknown severity"}});
  ReportFixture::AddEntry(report, "Close", false, TEST_STATUS_SUCCESS, {{TEST_STATUS_INFO, "TEST SUITE SUMMARY"}});
}

TEST_F(ReportTest, MixedResultsLinkToTheNextFailure) {
  CTestSuiteLog report("Device Framework", "USB3KX", "DUT 4711", true, "Tarkel 1.0");
  FillMixedRun(report);
  EXPECT_EQ(report.TestCount(), 4u);
  EXPECT_EQ(report.FailedTestCount(), 3u);
  EXPECT_EQ(report.PassedTestCount(), 1u);
  EXPECT_FALSE(report.SuitePassed());
  const std::string text = Report(report);
  ExpectGolden(text, "report_mixed.html");

  // RESULT links to the first failure; each failure after the first entry of
  // the run links to the next one, and the last to none.
  EXPECT_NE(text.find("<STRONG>RESULT</STRONG>: <A href='#anchor_2'>failed</A>"), std::string::npos);
  EXPECT_NE(text.find("<A  name='anchor_2'><A href='#anchor_4'>Failing first</A></A><DIV "
                      "class='test-fail'>Failed</DIV>"),
            std::string::npos);
  EXPECT_NE(text.find("<A  name='anchor_4'><A href='#anchor_5'>Aborted</A></A><DIV class='test-fail'>Failed "
                      "(Aborted)</DIV>"),
            std::string::npos);
  EXPECT_NE(text.find("<A  name='anchor_5'>Failing last</A>"), std::string::npos);
  EXPECT_NE(text.find("<DIV id='test-header'>Initialize</DIV>"), std::string::npos);
  EXPECT_NE(text.find("<DIV style='color:#FF0000'><STRONG>APPLICATION</STRONG>"), std::string::npos);
  EXPECT_EQ(text.find("TEST-BED"), std::string::npos);
  // Each page's head stays out of the report.
  EXPECT_EQ(text.find("<HR></DIV>\r\n<DIV"), std::string::npos);
  EXPECT_EQ(text.find("white-space: pre-line"), std::string::npos);
  // Stored with CR LF throughout.
  EXPECT_EQ(text.find("\n"), text.find("\r\n") + 1);
  size_t bare = 0;
  for (size_t i = 0; i < text.size(); ++i) bare += (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) ? 1 : 0;
  EXPECT_EQ(bare, 0u);
}

// A longer run with everything an entry's page can hold: lines of every
// severity, styles, texts over several lines (LF and CR LF), wide texts, an
// entry without a head, a head whose name spans lines, and entries written
// to again after later entries were added (as the engine does with the
// current entry when the operator aborts, and as anything may do with an
// earlier one). The golden file was written by the report as it kept one
// file per page, so the report's bytes stay the same however the pages are
// kept.
TEST_F(ReportTest, LongRunWithReopenedEntriesKeepsEveryPageInItsPlace) {
  CTestSuiteLog report("Long Run", "USB3KX", nullptr, true, "Tarkel 1.0");
  report.SetSuiteName("Long Run");
  std::vector<CTestLog*> entries;
  for (int n = 1; n <= 24; ++n) {
    if (CTestLog* previous = report.CurrentTestLog()) previous->Close();
    const std::string name = n == 5 ? "Name over\ntwo lines & <more>" : "TD 9." + std::to_string(n) + " Step";
    CTestLog& entry = report.AddTestLog(name.c_str());
    entries.push_back(&entry);
    entry.IsActualTest(n % 6 != 1);
    if (n != 9) entry.GenerateTempHeader();  // entry 9 has no head
    if (n == 9) entry.Write(TEST_STATUS_INFO, "", nullptr);
    const int lines = 1 + n % 4;
    for (int l = 0; l < lines; ++l) {
      const TEST_STATUS severity = (n % 7 == 0 && l == lines - 1) ? TEST_STATUS_FAIL
                                   : (l == 2)                     ? TEST_STATUS_WARNING
                                                                  : TEST_STATUS_INFO;
      const std::string text = "entry " + std::to_string(n) + " line " + std::to_string(l) +
                               (l == 1 ? "\ncontinued\r\nand \"quoted\" <b>" : "");
      entry.Write(severity, text.c_str(), l == 2 ? "color:#0000FF" : nullptr);
      if (severity == TEST_STATUS_FAIL) entry.IncrFailures(); else entry.IncrInfo();
    }
    if (n % 5 == 0) entry.Write(TEST_STATUS_WARNING, u"wide \u00e9 text", nullptr);
    entry.TestStatus(n % 7 == 0 ? TEST_STATUS_FAIL : TEST_STATUS_SUCCESS);
    if (n == 12 || n == 20) {
      // An earlier entry gets another line after this one began.
      entry.Close();
      CTestLog& earlier = *entries[static_cast<size_t>(n / 2)];
      earlier.Open();
      earlier.Write(TEST_STATUS_ABORT, "TEST SUITE ABORTED BY USER.\n", nullptr);
      earlier.IncrAborts();
      earlier.TestStatus(TEST_STATUS_FAIL | TEST_STATUS_ABORT);
      earlier.Close();
      entry.Open();
      entry.Write(TEST_STATUS_INFO, "after the earlier entry's line", nullptr);
    }
  }
  CTestLog* last = report.CurrentTestLog();
  last->Open();  // reopened while open: one page, continued
  last->Write(TEST_STATUS_ABORT, "TEST SUITE ABORTED BY USER.\n", nullptr);
  last->Close();
  ExpectGolden(Report(report), "report_long_run.html");
}

TEST_F(ReportTest, ExtendedSummaryListsEveryTag) {
  ::setenv("KX_SHOW_EXTENDED_SUMMARY", "1", 1);
  CTestSuiteLog report("Hub Suite", "USB3KX", nullptr, true, "Tarkel 1.0");
  report.SetSuiteName("Hub Suite");
  report.AddMeta("Suite-Result", "PASS");
  ReportFixture::AddEntry(report, "Hub descriptor", true, TEST_STATUS_SUCCESS, {{TEST_STATUS_INFO, "ok"}});
  const std::string text = Report(report);
  ExpectGolden(text, "report_extended.html");
  EXPECT_NE(text.find("<DIV class='dm_display'>\tname='Suite-Name' content='Hub Suite'<BR>"), std::string::npos);

  ::setenv("KX_SHOW_EXTENDED_SUMMARY", "", 1);  // set but empty: no block
  EXPECT_EQ(Report(report).find("dm_display'>"), std::string::npos);
}

TEST_F(ReportTest, HostileNamesAreRenderedHarmless) {
  const char* stem = "../../evil<script>";
  CTestSuiteLog report(stem, "..", "../../../etc", true, "<b>Tarkel's \"own\"</b>");
  report.SetSuiteName("<script>alert('x')</script>");
  report.DUTInfoExists(true);
  report.DUTInfoTID(u"<img src=x onerror=alert(1)>");
  report.AddMeta("Test-Pass", "name' onload='alert(1)");
  report.AddMeta("x' y='1", "plain");
  ReportFixture::AddEntry(report, "Test \"<i>quoted</i>\" & 'single'", true, TEST_STATUS_FAIL,
                          {{TEST_STATUS_FAIL, "</DIV></DIV><script>alert(\"page\")</script>"}});
  ReportFixture::AddEntry(report, "two\nlines <b>", true, TEST_STATUS_FAIL, {{TEST_STATUS_INFO, "after"}});
  const std::string text = Report(report);
  ExpectGolden(text, "report_hostile.html");

  EXPECT_EQ(text.find("<script>"), std::string::npos);
  EXPECT_EQ(text.find("<img"), std::string::npos);
  EXPECT_EQ(text.find("<i>"), std::string::npos);
  EXPECT_EQ(text.find("<b>"), std::string::npos);
  EXPECT_EQ(text.find("' onload='"), std::string::npos);
  EXPECT_NE(text.find("<META name='Test-Pass' content='name&#39; onload=&#39;alert(1)' />"), std::string::npos);
  EXPECT_NE(text.find("<META name='x&#39; y=&#39;1' content='plain' />"), std::string::npos);
  // The run's first entry never links onward, even to a later failure.
  EXPECT_NE(text.find("<A  name='anchor_1'>Test &quot;"), std::string::npos);
  EXPECT_EQ(text.find("<A href='#anchor_2'>"), std::string::npos);
  // The second entry's multi-line name kept its page head on one line: the
  // report shows its lines and nothing of the head.
  EXPECT_NE(text.find("after"), std::string::npos);
  EXPECT_EQ(text.find("lines &lt;b&gt;<HR>"), std::string::npos);

  // Everything stayed inside the reports folder.
  const fs::path reports = Reports();
  const fs::path folder = fs::path(report.GetLogDirectoryName().c_str());
  EXPECT_EQ(folder, reports / "..-..-..-etc" / "--" / "2024-03-05 14-07-09");
  EXPECT_EQ(report.GetLogFileName(), CSafeString("..-..-evil-script- - 2024-03-05 14-07-09"));
  for (const std::string& file : FilesBelow(documents)) {
    EXPECT_EQ(file.rfind("Orvane Test Suite/KX Reports/..-..-..-etc/--/2024-03-05 14-07-09/", 0), 0u) << file;
  }
}

TEST_F(ReportTest, TwoReportsOfTheSameSecondBothSucceedWithDistinctNames) {
  CTestSuiteLog first("Suite", "USB3KX", "DUT", true, "T");
  CTestSuiteLog second("Suite", "USB3KX", "DUT", true, "T");
  CTestSuiteLog third("Suite", "USB3KX", "DUT", true, "T");
  EXPECT_EQ(first.GetLogFileNameDateStamp(), CSafeString("2024-03-05 14-07-09"));
  EXPECT_EQ(second.GetLogFileNameDateStamp(), CSafeString("2024-03-05 14-07-09 (2)"));
  EXPECT_EQ(third.GetLogFileName(), CSafeString("Suite - 2024-03-05 14-07-09 (3)"));
  ReportFixture::AddEntry(first, "one", true, TEST_STATUS_SUCCESS, {{TEST_STATUS_INFO, "first run"}});
  ReportFixture::AddEntry(second, "one", true, TEST_STATUS_SUCCESS, {{TEST_STATUS_INFO, "second run"}});
  const std::string a = Report(first);
  const std::string b = Report(second);
  EXPECT_NE(first.GetReportFilePath(), second.GetReportFilePath());
  EXPECT_NE(a.find("first run"), std::string::npos);
  EXPECT_NE(b.find("second run"), std::string::npos);
  EXPECT_EQ(b.find("first run"), std::string::npos);
}

// A suite name longer than a file name may be still gets its report: the
// file name keeps a readable start and a mark of the whole name, the report
// shows the name whole.
TEST_F(ReportTest, ASuiteNameTooLongForAFileNameStillGetsItsReport) {
  const std::string common = "Hub compliance " + std::string(60, 'x') + " \xC3\xA9\xC3\xA9\xC3\xA9 ";
  const std::string first = common + std::string(180, 'a');
  const std::string second = common + std::string(180, 'b');
  CTestSuiteLog report(first.c_str(), "USB3KX", std::string(300, 'D').c_str(), true, "T");
  report.SetSuiteName(first.c_str());
  ReportFixture::AddEntry(report, "one", true, TEST_STATUS_SUCCESS, {{TEST_STATUS_INFO, "ran"}});
  const std::string text = Report(report);
  const std::string fileName = fs::path(report.GetReportFilePath()).filename().string();
  EXPECT_LE(fileName.size(), 255u);
  EXPECT_EQ(fileName.rfind(common, 0), 0u) << fileName;
  EXPECT_NE(fileName.find(" - 2024-03-05 14-07-09.html"), std::string::npos) << fileName;
  EXPECT_NE(text.find("ran"), std::string::npos);
  EXPECT_NE(text.find("<TITLE>" + first + " - 2024-03-05 14-07-09</TITLE>"), std::string::npos);  // whole inside

  // Two long names that share their start keep apart.
  const std::string firstName = CTestSuiteLog::FitFileName(first, ".html");
  const std::string secondName = CTestSuiteLog::FitFileName(second, ".html");
  EXPECT_NE(firstName, secondName);
  EXPECT_EQ(firstName.size(), 255u);
  EXPECT_EQ(CTestSuiteLog::FitFileName("Suite", " - stamp.html"), "Suite - stamp.html");
  // A cut never splits a character: whatever the cut, the name stays UTF-8.
  for (size_t extra = 0; extra < 4; ++extra) {
    const std::string head = std::string(236 + extra, 'y') + "\xE2\x82\xAC\xE2\x82\xAC" + std::string(20, 'z');
    const std::string name = CTestSuiteLog::FitFileName(head, ".html");
    EXPECT_LE(name.size(), 255u);
    const size_t mark = name.rfind('~');
    ASSERT_NE(mark, std::string::npos);
    EXPECT_EQ(head.compare(0, mark, name, 0, mark), 0);
    EXPECT_NE(static_cast<uint8_t>(head[mark]) & 0xC0, 0x80u) << extra;  // the cut is before a character
  }
}

TEST_F(ReportTest, NoNonEmptyLineOfAPageIsLost) {
  CTestSuiteLog report("Suite", "USB3KX", nullptr, true, "T");
  // A page written without its head, whose first line is empty.
  CTestLog& bare = report.AddTestLog("No head");
  bare.IsActualTest(true);
  bare.Write(TEST_STATUS_INFO, "", nullptr);
  bare.Write(TEST_STATUS_INFO, "first real line", nullptr);
  bare.Write(TEST_STATUS_INFO, "\n\nlast line", nullptr);
  bare.Close();
  ReportFixture::AddEntry(report, "With head", true, TEST_STATUS_SUCCESS,
                          {{TEST_STATUS_INFO, "kept\n\nafter a blank"}});
  const std::string text = Report(report);
  EXPECT_NE(text.find("<DIV class='content'></DIV>"), std::string::npos);  // the empty text's line
  EXPECT_NE(text.find("first real line"), std::string::npos);
  EXPECT_NE(text.find("<DIV class='content'>\r\nlast line</DIV></DIV>\r\n</DIV>"), std::string::npos);
  EXPECT_NE(text.find("kept\r\nafter a blank"), std::string::npos);  // a blank line inside a text is left out
}

TEST_F(ReportTest, FailuresOfTheReportItself) {
  auto report = std::make_unique<CTestSuiteLog>("Suite", "USB3KX", nullptr, true, "T");
  ReportFixture::AddEntry(*report, "one", true, TEST_STATUS_SUCCESS, {{TEST_STATUS_INFO, "x"}});
  // A folder where the report should go: it cannot be written.
  fs::create_directory(report->GetReportFilePath());
  EXPECT_THROW(report->CreateReportFile(), std::ios_base::failure);
  fs::remove(report->GetReportFilePath());

  // Calling it again adds the two tags again and writes the file anew.
  EXPECT_TRUE(report->CreateReportFile());
  const std::vector<std::string> tags = report->MetaTags();
  EXPECT_EQ(std::count(tags.begin(), tags.end(), "name='Test-Count' content='1'"), 2);

  report->AttemptDeleteTempFiles();
  EXPECT_FALSE(fs::exists(report->GetTempDirectoryName().c_str()));
  report->AttemptDeleteTempFiles();  // nothing left: still quiet
  EXPECT_TRUE(fs::exists(report->GetReportFilePath()));
  // The pages are gone: no report can be made from them, and no page can
  // be opened again.
  EXPECT_THROW(report->CreateReportFile(), std::ios_base::failure);
  EXPECT_THROW(report->CurrentTestLog()->Open(), std::ios_base::failure);
}

TEST_F(ReportTest, DocumentsFolderFallsBackToHome) {
  const char* savedHome = std::getenv("HOME");
  const std::string home = savedHome != nullptr ? savedHome : "";
  ::setenv("HOME", documents.c_str(), 1);
  ::setenv("XDG_DOCUMENTS_DIR", "relative/dir", 1);  // not a usable folder
  {
    CTestSuiteLog report("Suite", "USB3KX", nullptr, true, "T");
    EXPECT_EQ(fs::path(report.GetStemDirectory()->c_str()), documents / "Documents" / "Orvane Test Suite" / "KX Reports");
  }
  // The reports folder is kept for the process until cleaned up.
  ::setenv("XDG_DOCUMENTS_DIR", (documents / "elsewhere").c_str(), 1);
  {
    CTestSuiteLog report("Suite", "Other", nullptr, true, "T");
    EXPECT_EQ(fs::path(report.GetStemDirectory()->c_str()), documents / "Documents" / "Orvane Test Suite" / "KX Reports");
  }
  CTestSuiteLog::TestSuiteLogCleanup();
  EXPECT_EQ(CTestSuiteLog::GetStemDirectory(), nullptr);
  if (savedHome != nullptr) ::setenv("HOME", home.c_str(), 1);
}

TEST(SanitizeFileNameTest, EveryForbiddenCharacterBecomesAHyphen) {
  std::string name = "a/b\\c:d*e?f\"g<h>i|j.k l";
  CTestSuiteLog::SanitizeFileName(name);
  EXPECT_EQ(name, "a-b-c-d-e-f-g-h-i-j.k l");
}

// ---- entry headings and page lines ----

struct HeadingCase {
  const char* label;
  bool actualTest;
  TEST_STATUS status;
  bool pointsToFailure;
  const char* nextFailure;
  const char* heading;
};

TEST_F(ReportTest, HeadingsByKindStatusAndLink) {
  const HeadingCase cases[] = {
      {"action", false, TEST_STATUS_FAIL, true, "anchor_9", "<DIV id='test-header'>T &amp; &lt;x&gt;</DIV>\r\n"},
      {"passed", true, TEST_STATUS_SUCCESS, false, nullptr,
       "<DIV id='test-header'><A  name='anchor_3'>T &amp; &lt;x&gt;</A><DIV class='test-pass'>Passed</DIV></DIV>\r\n"},
      {"warning alone passes", true, TEST_STATUS_WARNING, false, nullptr,
       "<DIV id='test-header'><A  name='anchor_3'>T &amp; &lt;x&gt;</A><DIV class='test-pass'>Passed</DIV></DIV>\r\n"},
      {"info with success passes", true, 0x04000001, false, nullptr,
       "<DIV id='test-header'><A  name='anchor_3'>T &amp; &lt;x&gt;</A><DIV class='test-pass'>Passed</DIV></DIV>\r\n"},
      {"aborted", true, 0x40000001, false, nullptr,
       "<DIV id='test-header'><A  name='anchor_3'>T &amp; &lt;x&gt;</A><DIV class='test-fail'>Failed "
       "(Aborted)</DIV></DIV>\r\n"},
      {"info and abort", true, 0x44000000, false, nullptr,
       "<DIV id='test-header'><A  name='anchor_3'>T &amp; &lt;x&gt;</A><DIV class='test-fail'>Failed "
       "(Aborted)</DIV></DIV>\r\n"},
      {"failed with link", true, 0x80000001, true, "anchor_9",
       "<DIV id='test-header'><A  name='anchor_3'><A href='#anchor_9'>T &amp; &lt;x&gt;</A></A><DIV "
       "class='test-fail'>Failed</DIV></DIV>\r\n"},
      {"no later failure", true, 0x80000001, true, nullptr,
       "<DIV id='test-header'><A  name='anchor_3'>T &amp; &lt;x&gt;</A><DIV class='test-fail'>Failed</DIV></DIV>\r\n"},
  };
  for (const HeadingCase& c : cases) {
    CTestLog entry("T & <x>", "/nonexistent/page.html", 3);
    entry.IsActualTest(c.actualTest);
    entry.TestStatus(c.status);
    entry.PointsToFailedTest(c.pointsToFailure);
    std::ostringstream out;
    entry.OutputTestHeader(out, c.nextFailure);
    EXPECT_EQ(out.str(), c.heading) << c.label;
  }
}

struct LineCase {
  TEST_STATUS status;
  const char* style;
  const char* line;
};

TEST_F(ReportTest, PageLinesByStatus) {
  const LineCase cases[] = {
      {0, nullptr, "<DIV class='unexpected_log'><DIV class='label'>&lt;UNKNOWN&gt;</DIV><DIV class='content'>t</DIV></DIV>"},
      {1, nullptr, "<DIV ><DIV class='label'>\?\?\?</DIV><DIV class='content'>t</DIV></DIV>"},
      {TEST_STATUS_INFO, nullptr, "<DIV><DIV class='label'>INFO</DIV><DIV class='content'>t</DIV></DIV>"},
      {TEST_STATUS_WARNING, "", "<DIV class='warn_log' style=''><DIV class='label'>WARNING</DIV><DIV class='content'>t</DIV></DIV>"},
      {TEST_STATUS_ERROR, nullptr, "<DIV class='err_log'><DIV class='label'>INFO</DIV><DIV class='content'>t</DIV></DIV>"},
      {TEST_STATUS_ABORT, "color:#FF0000", "<DIV class='err_log' style='color:#FF0000'><DIV class='label'>ABORT</DIV><DIV class='content'>t</DIV></DIV>"},
      {TEST_STATUS_FAIL, "x' onclick='y", "<DIV class='err_log' style='x&#39; onclick=&#39;y'><DIV class='label'>FAIL</DIV><DIV class='content'>t</DIV></DIV>"},
  };
  CTestSuiteLog report("Suite", "USB3KX", nullptr, true, "T");
  CTestLog& entry = report.AddTestLog("lines");
  for (const LineCase& c : cases) entry.Write(c.status, "t", c.style);
  entry.Write(TEST_STATUS_INFO, "<a & \"b\" 'c'>", nullptr);
  entry.Close();
  const std::string page = entry.PageText();
  size_t at = 0;
  for (const LineCase& c : cases) {
    const std::string expected = std::string(c.line) + "\r\n";
    EXPECT_EQ(page.compare(at, expected.size(), expected), 0) << "status " << std::hex << c.status << "\n" << page;
    at += expected.size();
  }
  EXPECT_NE(page.find("<DIV class='content'>&lt;a &amp; &quot;b&quot; 'c'&gt;</DIV>"), std::string::npos);
}

TEST_F(ReportTest, PagesContinueWhenReopenedAndGoQuietAfterAFailure) {
  CTestSuiteLog report("Suite", "USB3KX", nullptr, true, "T");
  CTestLog& entry = report.AddTestLog("reopened");
  entry.Write(TEST_STATUS_INFO, "one", nullptr);
  entry.Open();  // closes and reopens: one file, continued
  entry.Write(TEST_STATUS_INFO, "two", nullptr);
  entry.Close();
  entry.Close();  // closing a closed page does nothing
  const std::string page = entry.PageText();
  EXPECT_LT(page.find("one"), page.find("two"));

  CTestLog broken("broken", "/nonexistent-folder/page.html", 1);
  EXPECT_THROW(broken.Open(), std::ios_base::failure);
  EXPECT_NO_THROW(broken.Write(TEST_STATUS_INFO, "lost", nullptr));  // silent from now on
  EXPECT_NO_THROW(broken.GenerateTempHeader());
  EXPECT_TRUE(broken.WriteFailed());
  CTestLog closed("closed", "/nonexistent-folder/page.html", 2);
  EXPECT_THROW(closed.Write(TEST_STATUS_INFO, "x", nullptr), std::ios_base::failure);
}

// What is left on disk if the process dies during a run: every line written
// so far, whole, each entry's head (with its name) in front of its lines, in
// the order written, in the one pages file of the temp folder.
TEST_F(ReportTest, EveryLineIsOnDiskTheMomentItIsWritten) {
  CTestSuiteLog report("Suite", "USB3KX", nullptr, true, "T");
  std::string expected;
  for (const char* name : {"First", "Second", "Third"}) {
    if (CTestLog* previous = report.CurrentTestLog()) previous->Close();
    CTestLog& entry = report.AddTestLog(name);
    entry.GenerateTempHeader();
    const std::string head = std::string(CTestLog::TempHeaderPrefix()) + name + "<HR></DIV>\r\n";
    expected += head;
    EXPECT_EQ(ReadFile(entry.TestFileName().c_str()), expected) << name;
    for (const char* text : {"one", "two\nlines"}) {
      entry.Write(TEST_STATUS_FAIL, text, nullptr);
      expected += std::string("<DIV class='err_log'><DIV class='label'>FAIL</DIV><DIV class='content'>") +
                  (text[0] == 'o' ? "one" : "two\r\nlines") + "</DIV></DIV>\r\n";
      // Read through a handle of its own, while the entry is still open.
      EXPECT_EQ(ReadFile(entry.TestFileName().c_str()), expected) << name << ": " << text;
    }
    EXPECT_EQ(entry.PageText(), expected.substr(expected.find(head))) << name;  // its own bytes only
  }
  // One file for the whole run, however many entries it has.
  EXPECT_EQ(FilesBelow(report.GetTempDirectoryName().c_str()).size(), 1u);
  EXPECT_EQ(report.TestLogAt(0).TestFileName(), report.TestLogAt(2).TestFileName());
}

TEST_F(ReportTest, AnEntryWrittenAgainLaterReadsAsOnePage) {
  CTestSuiteLog report("Suite", "USB3KX", nullptr, true, "T");
  CTestLog& first = ReportFixture::AddEntry(report, "First", true, TEST_STATUS_SUCCESS, {{TEST_STATUS_INFO, "a"}});
  CTestLog& second =
      ReportFixture::AddEntry(report, "Second", true, TEST_STATUS_SUCCESS, {{TEST_STATUS_INFO, "b"}});
  first.Open();
  first.Write(TEST_STATUS_INFO, "late", nullptr);
  first.Close();
  const std::string page = first.PageText();
  EXPECT_LT(page.find(">a<"), page.find(">late<"));
  EXPECT_EQ(page.find(">b<"), std::string::npos);
  EXPECT_EQ(second.PageText().find(">late<"), std::string::npos);
}

TEST(SanitizeHtmlTest, TextAndAttributeForms) {
  EXPECT_EQ(SanitizeHTML("<a href=\"x\">&'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;'&lt;/a&gt;");
  EXPECT_EQ(SanitizeHTMLAttribute("it's <b>"), "it&#39;s &lt;b&gt;");
  EXPECT_EQ(SanitizeHTML("caf\xC3\xA9"), "caf\xC3\xA9");  // UTF-8 passes unchanged
}

}  // namespace
