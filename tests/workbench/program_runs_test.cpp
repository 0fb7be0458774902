// Runs behind the main dialog, offscreen: with the real engine on the
// fixture module (output, tree results, the report renamed with its result
// and opened from the dialog, validate-only mode) and with a fake engine
// that holds the run open (abort Yes/No, single-test mode, closing during a
// run, every exception the run thread catches, a report that cannot be
// renamed, a run without a log directory).
#include "program_fixture.h"

#include <planreader/engine/CallTree.h>
#include <planreader/engine/NodeInfo.h>
#include <planreader/engine/SuiteTree.h>

#include <benchcore/AppState.h>
#include <benchcore/DUTInfo.h>
#include <benchcore/TestSuiteLog.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <benchcore/xml/ComError.h>
#include <corekit/exceptions.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QLineEdit>
#include <QTextEdit>
#include <QTest>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace wbprog {
namespace {

const std::string kResults = R"(  <Group name="Results">
    <Function name="Fix_NoArgs" label="Passes" type="PassFailTest"/>
    <Function name="Fix_LogAndReturn" label="Fails" type="PassFailTest">
      <Parameter name="severity" type="LONG" value="0x80000000" passed="byVal"/>
      <Parameter name="status" type="LONG" value="0x80000001" passed="byVal"/>
    </Function>
  </Group>)";

CSuiteTreeItem* Item(CWorkbenchDlg& dialog, const std::u16string& text) {
  CSuiteTree& tree = dialog.Engine().Tree();
  for (CSuiteTreeItem* item = tree.GetRootItem(); item != nullptr; item = CSuiteTree::NextOne(item, nullptr)) {
    if (item->Text() == text) return item;
  }
  return nullptr;
}

// ---- the real engine on the fixture module ----

class RealRun : public ControllerTest {};

TEST_F(RealRun, RunsLiveIntoTheOutputAndNamesTheReportByItsResult) {
  WriteSuite("results.kxtests", FixtureSuite("Result Suite", kResults));
  CWorkbenchDlg& dlg = Open();
  ASSERT_TRUE(Enabled(EControlId::Run));
  auto* description = static_cast<QLineEdit*>(dlg.Control(EControlId::Description));
  description->setText(QStringLiteral("Lab/../bench 7"));  // nothing in it may lead out of the run folder

  Click(EControlId::Run);
  EXPECT_EQ(static_cast<QAbstractButton*>(dlg.Control(EControlId::Run))->text().toStdString(), "Abort");
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(controller->LastRunExitCode(), 0u);
  EXPECT_EQ(static_cast<QAbstractButton*>(dlg.Control(EControlId::Run))->text().toStdString(), "Run");
  EXPECT_TRUE(Enabled(EControlId::LaunchReportViewer));
  EXPECT_TRUE(Enabled(EControlId::OpenReportsDirectory));
  EXPECT_TRUE(dlg.ReportExists());

  // The test's own lines reached the output window while it ran.
  const std::string output = Output();
  EXPECT_NE(output.find("Test log initialized."), std::string::npos) << output;
  EXPECT_NE(output.find("fixture line of severity 0x80000000"), std::string::npos) << output;

  // A test with parameters shows its result in the tree; one without is
  // called directly and shows none, though it is counted.
  const CNodeInfo* passes = Item(dlg, u"Passes")->Node();
  const CNodeInfo* fails = Item(dlg, u"Fails")->Node();
  EXPECT_EQ(passes->PassCount(), 1u);
  EXPECT_EQ(fails->FailCount(), 1u);
  EXPECT_FALSE(passes->CanDisplayResult());
  EXPECT_TRUE(fails->CanDisplayResult());

  // The report carries its result in its name; the provisional name is gone.
  const std::filesystem::path folder = controller->LogDirectory();
  const std::string viewer = controller->ViewerPath();
  const std::string name = std::filesystem::path(viewer).filename().string();
  const std::string stamp = folder.filename().string();
  EXPECT_EQ(name, "Lab-..-bench 7 - Result Suite - Failed - " + stamp + ".html");
  EXPECT_EQ(std::filesystem::path(viewer).parent_path(), folder);
  EXPECT_TRUE(std::filesystem::exists(viewer));
  EXPECT_FALSE(std::filesystem::exists(folder / ("Result Suite - " + stamp + ".html")));
  EXPECT_EQ(controller->ReportPath(), viewer);

  Click(EControlId::LaunchReportViewer);
  ASSERT_EQ(desktop.Opened().size(), 1u);
  EXPECT_EQ(desktop.Opened()[0], viewer);
  Click(EControlId::OpenReportsDirectory);
  ASSERT_EQ(desktop.Opened().size(), 2u);
  EXPECT_EQ(desktop.Opened()[1], (ProgramEnvironment::Root() / "documents" / "Orvane Test Suite" / "KX Reports").string());
  // The engine's closing box came through the dialog's service.
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Test suite Failed!"});
}

// The window redraws a run's changes a few times a second, not after every
// step; when the run ends, what it changed last is on screen at once.
TEST_F(RealRun, TheRunsLastOutputAndResultsAreShownWhenItEnds) {
  CAppState::KXDisplayFrameRate(1);  // a frame a second: the run's own refreshes mostly wait
  WriteSuite("results.kxtests", FixtureSuite("Result Suite", kResults));
  CWorkbenchDlg& dlg = Open();
  Click(EControlId::Run);
  ASSERT_TRUE(WaitIdle());
  const std::string shown = dlg.OutputWindow().toPlainText().toStdString();
  EXPECT_FALSE(dlg.Tree().RepaintPending()) << "the rows' last results are painted";
  EXPECT_EQ(Output(), shown) << "nothing the run wrote was left for a later frame";
  EXPECT_NE(shown.find("fixture line of severity 0x80000000"), std::string::npos) << shown;
  CAppState::KXDisplayFrameRate(30);
}

// A suite name longer than a file name may be once cost the report ("File
// name too long") and turned a passing suite into a failed one.
TEST_F(RealRun, ASuiteNameTooLongForAFileNameKeepsItsReportAndItsVerdict) {
  const std::string longName = "Long suite " + std::string(230, 'n');
  WriteSuite("long.kxtests", FixtureSuite(longName, R"(  <Group name="Results">
    <Function name="Fix_NoArgs" label="Passes" type="PassFailTest"/>
  </Group>)"));
  Open();
  Click(EControlId::Run);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(controller->LastRunExitCode(), 0u);
  const std::string viewer = controller->ViewerPath();
  const std::string name = std::filesystem::path(viewer).filename().string();
  EXPECT_LE(name.size(), 255u);
  EXPECT_EQ(name.rfind("Long suite nnnn", 0), 0u) << name;
  EXPECT_NE(name.find(" - " + std::filesystem::path(controller->LogDirectory()).filename().string() + ".html"),
            std::string::npos)
      << name;
  ASSERT_TRUE(std::filesystem::exists(viewer));
  std::ifstream report(viewer);
  const std::string text((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(longName), std::string::npos);  // the name inside stays whole
  EXPECT_EQ(Output().find("Couldn't create log file"), std::string::npos) << Output();
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Test suite Passed!"});
}

TEST_F(RealRun, ValidateOnlyReportsWhatTheModuleLacks) {
  WriteSuite("check.kxtests", FixtureSuite("Checked", R"(  <Group name="Results">
    <Function name="Fix_NoArgs" label="Exists" type="PassFailTest"/>
    <Function name="Fix_NotInTheModule" label="Missing" type="PassFailTest"/>
  </Group>)"));
  CWorkbenchDlgSettings settings;
  settings.developmentMode = true;
  CWorkbenchDlg& dlg = Open(settings);
  ASSERT_TRUE(dlg.Control(EControlId::ValidateOnly)->isVisibleTo(&dlg));
  QTest::mouseClick(dlg.Control(EControlId::Debug), Qt::LeftButton);
  static_cast<QCheckBox*>(dlg.Control(EControlId::ValidateOnly))->click();
  ASSERT_TRUE(CAppState::OnlyValidate());
  EXPECT_TRUE(Item(dlg, u"Missing")->IsChecked());  // ticking validate-only ticked every test

  Click(EControlId::Run);
  ASSERT_TRUE(WaitIdle());
  const std::string output = Output();
  EXPECT_NE(output.find("Cannot find function:  Fix_NotInTheModule"), std::string::npos) << output;
  EXPECT_NE(output.find("Validation was NOT successful"), std::string::npos) << output;
  EXPECT_NE(std::filesystem::path(controller->ViewerPath()).filename().string().find("Checked - "), std::string::npos);
}

// ---- the device under test ----

TEST_F(RealRun, CertificationModeRefusesARunWithoutADevice) {
  WriteSuite("results.kxtests", FixtureSuite("Result Suite", kResults));
  CWorkbenchDlgSettings settings;
  settings.certificationMode = true;
  CWorkbenchDlg& dlg = Open(settings);
  Click(EControlId::Run);
  ASSERT_EQ(boxes.Shown().size(), 1u);
  const CMessageBoxSpec box = boxes.Shown()[0];
  EXPECT_EQ(U8(box.text),
            "No Device Under Test:  Please click on the Device Info button and add the Test ID Number, the test "
            "date and the test room.");
  EXPECT_EQ(U8(box.caption), "No DUT");
  EXPECT_EQ(box.icon, EMessageBoxIcon::Error);
  EXPECT_FALSE(dlg.IsRunning());
  EXPECT_FALSE(controller->RunThreadActive());
  EXPECT_EQ(dlg.DeviceInfoLabel().toPlainText().toStdString(), "<enter device info>");

  // A test ID without a room number is still no device.
  CDUTInfo partial;
  partial.TID(u"4711");
  partial.Save();
  Click(EControlId::Run);
  EXPECT_EQ(boxes.Shown().size(), 2u);
  EXPECT_FALSE(dlg.IsRunning());

  CDUTInfo device;
  device.TID(u"4711");
  device.RoomNumber(u"12");
  device.TestBed(u"Bench A");
  device.Save();
  boxes.Clear();
  Click(EControlId::Run);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Test suite Failed!"});
  // The run's folder is the device's, and the label shows it again.
  EXPECT_NE(controller->LogDirectory().find("/4711 Bench A 12/"), std::string::npos) << controller->LogDirectory();
  EXPECT_EQ(dlg.DeviceInfoLabel().toPlainText().toStdString(), "TID: 4711 (TestBed: Bench A, Room: 12)");
}

// ---- a run held open by the fake engine ----

class HeldRun : public ControllerTest {
 protected:
  void StartHeldRun() {
    WriteSuite("held.kxtests", FixtureSuite("Held Suite", kResults));
    Open({}, /*fakeEngine=*/true);
    ASSERT_TRUE(Enabled(EControlId::Run));
    Click(EControlId::Run);
    ASSERT_TRUE(WaitEntered());
    ASSERT_TRUE(dialog->IsRunning());
  }
};

struct AbortCase {
  const char* name;
  bool singleTestMode;
  bool functionExecuting;
  EMessageBoxAnswer answer;
  const char* question;
  bool abortFlag;         // the UI-update object's abort flag afterwards
  bool suiteCancelled;    // the engine's cancel flag afterwards
  const char* outputLine; // written to the output, or empty
};

class AbortQuestion : public HeldRun, public testing::WithParamInterface<AbortCase> {};

TEST_P(AbortQuestion, AnswerDecidesWhatIsAborted) {
  const AbortCase& c = GetParam();
  StartHeldRun();
  CUIUpdate* ui = CUIUpdate::GetUIUpdate();
  if (c.singleTestMode) ui->AbortFunctionOnly(true);
  CAppState::FunctionIsExecuting(c.functionExecuting);
  boxes.QueueAnswer(c.answer);

  Click(EControlId::Run);  // reads "Abort"
  ASSERT_EQ(boxes.Shown().size(), 1u);
  const CMessageBoxSpec question = boxes.Shown()[0];
  EXPECT_EQ(U8(question.text), c.question);
  EXPECT_EQ(question.buttons, EMessageBoxButtons::YesNo);
  EXPECT_EQ(question.defaultButton, EMessageBoxAnswer::No);
  EXPECT_EQ(ui->AbortFunction(), c.abortFlag);
  EXPECT_EQ(dialog->Engine().CancelRequested(), c.suiteCancelled);
  EXPECT_FALSE(dialog->AbortPending());
  const std::string output = Output();
  if (c.outputLine[0] != '\0') {
    EXPECT_NE(output.find(c.outputLine), std::string::npos) << output;
  } else {
    EXPECT_EQ(output.find("at user request"), std::string::npos) << output;
    EXPECT_FALSE(ui->AbortFunctionOnly());  // declining also ends the single-test mode
  }
  EXPECT_TRUE(dialog->IsRunning());

  // Abort again: after a suite abort nothing more is asked; otherwise the
  // question comes back (declined here). A cancelled single test leaves the
  // run to end by itself (this engine ends at once), so it is not asked here.
  if (!(c.suiteCancelled && c.singleTestMode)) {
    boxes.QueueAnswer(EMessageBoxAnswer::No);
    Click(EControlId::Run);
    EXPECT_EQ(boxes.Shown().size(), c.suiteCancelled ? 1u : 2u);
  }

  release.Set();
  ASSERT_TRUE(WaitIdle());
  EXPECT_FALSE(dialog->AbortPending());
  const std::string report = std::filesystem::path(controller->ViewerPath()).filename().string();
  EXPECT_NE(report.find(c.suiteCancelled ? "Held Suite - Aborted - " : "Held Suite - Passed - "), std::string::npos)
      << report;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AbortQuestion,
    testing::Values(
        AbortCase{"SuiteNo", false, true, EMessageBoxAnswer::No, "Cancel test suite?", false, false, ""},
        AbortCase{"SuiteYes", false, true, EMessageBoxAnswer::Yes, "Cancel test suite?", true, true,
                  "Exiting test suite at user request."},
        AbortCase{"TestNo", true, true, EMessageBoxAnswer::No, "Cancel test?", false, false, ""},
        // Aborting the test while it runs also cancels the suite; the run
        // thread stays known, so Abort asks again.
        AbortCase{"TestYes", true, true, EMessageBoxAnswer::Yes, "Cancel test?", true, true,
                  "Exiting test at user request."},
        AbortCase{"TestYesBetweenTests", true, false, EMessageBoxAnswer::Yes, "Cancel test?", false, false,
                  "Exiting test at user request."}),
    [](const testing::TestParamInfo<AbortCase>& info) { return std::string(info.param.name); });

// A prompt up when the abort is confirmed: by the time it is closed, the
// abort is raised (the flag and, with a test function running, the engine's
// cancel), so the call the close wakes reads its run as aborted, never the
// closed prompt as the operator's No.
class PromptUpAtAbort : public CUserInput {
 public:
  explicit PromptUpAtAbort(CWorkbenchDlg& dialog) : m_Dialog(dialog) {}
  using CUserInput::DisplayInfoToUser;
  RETURN_CODE DisplayInfoToUser(const char16_t*, uint32_t, bool, CTUGuiEvent*, const char16_t*, WINDOW_ARGS*) override {
    return 0;
  }
  RETURN_CODE TerminateDialog() override {
    ++closed;
    flagRaisedWhenClosed = CUIUpdate::GetUIUpdate()->AbortFunction();
    cancelledWhenClosed = m_Dialog.Engine().CancelRequested();
    return 0;
  }
  int closed = 0;
  bool flagRaisedWhenClosed = false;
  bool cancelledWhenClosed = false;

 private:
  CWorkbenchDlg& m_Dialog;
};

class AbortWithAPromptUp : public HeldRun, public testing::WithParamInterface<bool> {};

TEST_P(AbortWithAPromptUp, TheAbortIsRaisedBeforeThePromptCloses) {
  const bool singleTest = GetParam();
  StartHeldRun();
  CUIUpdate* ui = CUIUpdate::GetUIUpdate();
  if (singleTest) ui->AbortFunctionOnly(true);
  CAppState::FunctionIsExecuting(true);
  PromptUpAtAbort prompt(*dialog);
  CUserInput* before = CAppState::UserInput();
  CAppState::UserInput(&prompt);
  boxes.QueueAnswer(EMessageBoxAnswer::Yes);
  Click(EControlId::Run);  // reads "Abort"
  CAppState::UserInput(before);
  EXPECT_EQ(prompt.closed, 1);
  EXPECT_TRUE(prompt.flagRaisedWhenClosed);
  // With a test function running, the single test's abort cancels too.
  EXPECT_TRUE(prompt.cancelledWhenClosed);
  release.Set();
  ASSERT_TRUE(WaitIdle());
}

INSTANTIATE_TEST_SUITE_P(SuiteOrTest, AbortWithAPromptUp, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "TestAbort" : "SuiteAbort");
                         });

TEST_F(HeldRun, ClosingDuringARunAsksAndWaitsForTheRun) {
  StartHeldRun();
  boxes.QueueAnswer(EMessageBoxAnswer::No);
  dialog->reject();  // Escape or the close box
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Cancel test suite?"});
  EXPECT_TRUE(dialog->IsRunning());

  boxes.QueueAnswer(EMessageBoxAnswer::Yes);
  dialog->reject();
  // The dialog closed only after the run thread ended.
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_FALSE(controller->RunThreadActive());
  EXPECT_TRUE(dialog->Engine().CancelRequested());
}

struct ThrownCase {
  const char* name;
  std::function<void()> thrower;
  const char* caption;
  const char* text;
  uint32_t exitCode;
};

class RunThreadCatches : public HeldRun, public testing::WithParamInterface<ThrownCase> {};

TEST_P(RunThreadCatches, ShowsTheExceptionAndStillEndsTheRun) {
  fake.body = [](CCallTree&, ERunType, CTestSuiteLog*) { GetParam().thrower(); };
  WriteSuite("held.kxtests", FixtureSuite("Held Suite", kResults));
  CWorkbenchDlg& dlg = Open({}, true);
  Click(EControlId::Run);
  ASSERT_TRUE(WaitIdle());
  const std::string output = Output();
  std::string expected = std::string("----- \n\n") + GetParam().caption + "\n";
  if (GetParam().text[0] != '\0') expected += GetParam().text;
  EXPECT_NE(output.find(expected), std::string::npos) << output;
  EXPECT_EQ(controller->LastRunExitCode(), GetParam().exitCode);
  // The end of the run still happened: the report step (nothing to rename
  // here), the controls, Launch Report Viewer.
  EXPECT_NE(output.find("INTERNAL ERROR: Unable to rename log file"), std::string::npos) << output;
  EXPECT_FALSE(dlg.IsRunning());
  EXPECT_TRUE(Enabled(EControlId::LaunchReportViewer));
  EXPECT_TRUE(Enabled(EControlId::SuiteList));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunThreadCatches,
    testing::Values(
        ThrownCase{"OutOfMemory", [] { throw std::bad_alloc(); }, "bad_alloc", "std::bad_alloc", 14},
        ThrownCase{"Com", [] { throw KXComError(0x80004005u, "Unspecified error"); }, "_com_error", "Unspecified error", 0},
        ThrownCase{"TestSuite", [] { throw CTestSuiteException("Unable to open test suite library"); },
                   "TestSuiteException", "Unable to open test suite library", 0},
        ThrownCase{"ParseTree", [] { throw KXParseTreeException("bad tree"); }, "ParseTreeException", "bad tree", 0},
        ThrownCase{"FileSystem",
                   [] {
                     throw std::filesystem::filesystem_error("copy", std::make_error_code(std::errc::no_space_on_device));
                   },
                   "filesystem_error", "filesystem error: copy", 0},
        ThrownCase{"Standard", [] { throw std::runtime_error("broken"); }, "exception", "broken", 0},
        ThrownCase{"Anything", [] { throw 42; }, "Unexpected exception caught.", "", 0}),
    [](const testing::TestParamInfo<ThrownCase>& info) { return std::string(info.param.name); });

TEST_F(HeldRun, AReportThatCannotBeRenamedStaysWhereTheViewerFindsIt) {
  // Something already holds the report's final name: it is not replaced.
  fake.body = [](CCallTree&, ERunType, CTestSuiteLog* log) {
    CAppState::ReportNamePart(" - Passed");
    log->CreateReportFile();
    const std::filesystem::path taken = std::filesystem::path(log->GetLogDirectoryName().c_str()) /
                                        ("Held Suite - Passed - " + std::string(log->GetLogFileNameDateStamp().c_str()) + ".html");
    WriteFile(taken, "someone else's file");
  };
  WriteSuite("held.kxtests", FixtureSuite("Held Suite", kResults));
  Open({}, true);
  Click(EControlId::Run);
  ASSERT_TRUE(WaitIdle());
  const std::string output = Output();
  EXPECT_NE(output.find("INTERNAL ERROR: Unable to rename log file"), std::string::npos) << output;
  EXPECT_NE(output.find("The test output has not been saved."), std::string::npos);
  const std::filesystem::path viewer = controller->ViewerPath();
  EXPECT_EQ(viewer.filename().string(), "Held Suite - " + std::filesystem::path(controller->LogDirectory()).filename().string() + ".html");
  EXPECT_TRUE(std::filesystem::exists(viewer));
  EXPECT_EQ(ReadFile(viewer.parent_path() / ("Held Suite - Passed - " + viewer.parent_path().filename().string() + ".html")),
            "someone else's file");
  Click(EControlId::LaunchReportViewer);
  ASSERT_EQ(desktop.Opened().size(), 1u);
  EXPECT_EQ(desktop.Opened()[0], viewer.string());
  EXPECT_TRUE(boxes.Shown().empty() || U8(boxes.Shown().back().caption) != "Report Viewer Error");
}

TEST_F(HeldRun, ARunWithoutALogDirectorySaysTheOutputWasNotSaved) {
  const std::filesystem::path blocker = ProgramEnvironment::Root() / "not-a-folder";
  WriteFile(blocker, "");
  const std::string documents = std::getenv("XDG_DOCUMENTS_DIR");
  ::setenv("XDG_DOCUMENTS_DIR", (blocker / "documents").c_str(), 1);
  CTestSuiteLog::TestSuiteLogCleanup();
  WriteSuite("held.kxtests", FixtureSuite("Held Suite", kResults));
  Open({}, true);
  Click(EControlId::Run);
  const bool idle = WaitIdle();
  ::setenv("XDG_DOCUMENTS_DIR", documents.c_str(), 1);
  CTestSuiteLog::TestSuiteLogCleanup();
  ASSERT_TRUE(idle);
  EXPECT_FALSE(entered.IsSet());  // the engine never ran
  const std::string output = Output();
  EXPECT_NE(output.find("Log directory does not exist.\n\nThe test output has not been saved."), std::string::npos)
      << output;
  EXPECT_TRUE(controller->ViewerPath().empty());
  Click(EControlId::LaunchReportViewer);
  ASSERT_FALSE(boxes.Shown().empty());
  EXPECT_EQ(U8(boxes.Shown().back().text), "An error occured while displaying the report. (status = 2)");
  EXPECT_EQ(U8(boxes.Shown().back().caption), "Report Viewer Error");
  EXPECT_TRUE(desktop.Opened().empty());
}

}  // namespace
}  // namespace wbprog
