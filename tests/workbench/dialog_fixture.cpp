// Shared set-up of the main dialog's tests.
#include "dialog_fixture.h"

#include <planreader/engine/RunConfig.h>
#include <planreader/reader/DOMDocTestSuite.h>
#include <planreader/reader/Variables.h>
#include <planreader/views/DocOutput.h>
#include <planreader/views/qt/ListBoxFilterable.h>
#include <workbench/SmallDialogs.h>

#include <benchcore/AppState.h>
#include <benchcore/UIUpdate.h>
#include <platform/clock.h>

#include <QTest>

#include <cstdlib>

namespace wbtest {

namespace {

::testing::Environment* const g_qt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

// googletest runs this before the first test, so the QApplication exists before any test builds a
// widget. QApplication keeps referring to argc and argv for as long as it lives, hence the
// statics; locals would dangle once this returns.
void QtEnvironment::SetUp() {
  static int argc = 1;
  static char name[] = "workbench_dialog_tests";
  static char* argv[] = {name, nullptr};
  m_app = new QApplication(argc, argv);
}

void QtEnvironment::TearDown() { delete m_app; }

// Without KX_TEST_SOURCE_DIR the path is relative, so the tests must then start in the directory
// that holds tests/fixtures/suites.
std::filesystem::path FixtureSuitesFolder() {
  const char* source = std::getenv("KX_TEST_SOURCE_DIR");
  return std::filesystem::path(source != nullptr ? source : ".") / "tests" / "fixtures" / "suites";
}

// The call is counted even when listFixtures is off, in which case the list stays untouched.
// directory_iterator promises no order, so a test should look a suite up by its text and not
// assume which one is added first.
void RecordingController::FillSuiteList(CWorkbenchDlg& dialog) {
  ++fills;
  if (!listFixtures) return;
  CListBoxFilterable& list = dialog.SuiteList();
  list.ResetContent();
  for (const auto& entry : std::filesystem::directory_iterator(FixtureSuitesFolder())) {
    if (entry.path().extension() == ".kxtests") list.AddString(entry.path().stem().u16string());
  }
  dialog.EnableSuiteControls(list.GetCount() > 0);
  list.SetCurSel(0);
  SuiteSelected(dialog, 0);
}

void RecordingController::SuiteSelected(CWorkbenchDlg& dialog, int32_t index) {
  selections.push_back(index);
  if (!loadOnSelection || index < 0) return;
  // The list holds bare stems, so the extension cut off in FillSuiteList is put back:
  // "abc.kxtests" is listed as "abc" and loaded as "abc.kxtests".
  LoadSuite(dialog, FixtureSuitesFolder() / (dialog.SuiteList().GetText(index) + u".kxtests"));
  // Only a filter status of 0 counts as admitted; any other value passes false.
  dialog.ApplySuiteAdmission(dialog.SuiteList().GetItemFilterStatus(index) == 0);
}

void RecordingController::RunButton(CWorkbenchDlg&) {
  ++runs;
  if (onRun) onRun();
}

void RecordingController::DescriptionChanged(CWorkbenchDlg&, const std::u16string& text) {
  descriptions.push_back(text);
}

void RecordingController::RefreshDeviceInfoLabel(CWorkbenchDlg&) { ++deviceLabelRefreshes; }

// A failed ASSERT_TRUE leaves only this function, with the run type and running state not yet set.
// The caller carries on, so a test that depends on the load should check HasFatalFailure().
void LoadSuite(CWorkbenchDlg& dialog, const std::filesystem::path& file) {
  dialog.Engine().SetCurrentXMLFileName(file.filename().u16string());
  dialog.Output().Clear();
  ASSERT_TRUE(dialog.SuiteDocument()->ValidateDoc(file)) << file;
  ASSERT_TRUE(dialog.SuiteDocument()->ParseDoc());
  dialog.SelectRunType(CAppState::GetRunType());
  dialog.SetRunningState(false);
  dialog.Output().Update();
}

// Returns the first item in NextOne order whose text matches exactly, or null if there is none;
// with duplicate texts the later ones are never reached.
CSuiteTreeItem* FindItem(CWorkbenchDlg& dialog, const std::u16string& text) {
  CSuiteTree& tree = dialog.Engine().Tree();
  for (CSuiteTreeItem* item = tree.GetRootItem(); item != nullptr; item = CSuiteTree::NextOne(item, nullptr)) {
    if (item->Text() == text) return item;
  }
  return nullptr;
}

void DialogTest::SetUp() {
  kx::platform::SetTimeScaleForTesting(0.01);
  CVariableList::VarListInit();
  CAppState::CleanupAppState();  // a fresh state: the whole program may run in one process
  CAppState::InitAppState(APP_FAMILY_TARKEL);
  CAppState::CustomConfiguration(nullptr);
  CAppState::SupportsPromptStateChange(false);
  CAppState::KXMinimumDisplayUpdateTime(0);
  CAppState::SetOnlyValidate(false);
  CRunConfig::ResetForTesting();  // the whole program may run in one process
  // Where the operator last moved the test summary window is kept for the
  // rest of the session (the process): each case is a session of its own.
  CTreeNodeInfoDlg::ForgetPosition();
}

void DialogTest::TearDown() {
  // The dialog holds a pointer to the fixture's controller and is a widget, so it goes here, while
  // both the controller and the QApplication still exist.
  dialog.reset();
  CAppState::CustomConfiguration(nullptr);
}

// Defaults fill only what the test left unset; the fixed 2000 by 1400 work area keeps the layout
// independent of the real screen. A second call in one test destroys the earlier dialog, so
// references to it become invalid.
CWorkbenchDlg& DialogTest::Open(CWorkbenchDlgSettings settings) {
  if (settings.appTitle.empty()) settings.appTitle = u"Tarkel Test";
  if (!settings.workArea) settings.workArea = [] { return QRect(0, 0, 2000, 1400); };
  if (!settings.developmentMode) settings.developmentMode = false;
  dialog = std::make_unique<CWorkbenchDlg>(boxes, &controller, std::move(settings));
  dialog->show();
  // EXPECT is used because ASSERT needs a void function; after a timeout the test is marked failed
  // but still gets its dialog.
  EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
  dialog->activateWindow();
  EXPECT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
  return *dialog;
}

}  // namespace wbtest
