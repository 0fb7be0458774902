// Shared set-up of the program's tests.
#include "program_fixture.h"

#include <planreader/engine/CallTree.h>
#include <planreader/engine/EngineMessages.h>
#include <planreader/engine/RunConfig.h>
#include <planreader/reader/Variables.h>
#include <planreader/views/qt/ListBoxFilterable.h>

#include <benchcore/AppState.h>
#include <benchcore/DUTInfo.h>
#include <benchcore/TestSuiteLog.h>
#include <benchcore/UIUpdate.h>
#include <platform/clock.h>
#include <platform/utf.h>
#include <promptkit/dispatcher.h>

#include <QAbstractButton>
#include <QTest>
#include <QTextEdit>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace wbprog {

namespace {

// Empty until SetUp has made the temporary folder; TearDown deletes everything below it.
std::filesystem::path g_root;
std::filesystem::path g_bin;
std::shared_ptr<promptkit::CScriptedPromptHost> g_operator;
QApplication* g_app = nullptr;

::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new ProgramEnvironment);

// A wait for another thread: generous in real time whatever the time scale.
constexpr int kRealWaitMs = 10000;

}  // namespace

void ProgramEnvironment::SetUp() {
  // mkdtemp overwrites the six X in place, so this must be a writable array and not a string
  // literal.
  char pattern[] = "/tmp/kx-workbench-test-XXXXXX";
  const char* root = ::mkdtemp(pattern);
  ASSERT_NE(root, nullptr);
  g_root = root;
  // The first three become the folders named by the environment variables below; suites receives
  // one folder per test from ControllerTest::SetUp.
  for (const char* sub : {"documents", "registry", "runtime", "suites"}) std::filesystem::create_directories(g_root / sub);
  ::chmod((g_root / "runtime").c_str(), 0700);
  ::setenv("XDG_DOCUMENTS_DIR", (g_root / "documents").c_str(), 1);
  ::setenv("KX_REGISTRY_ROOT", (g_root / "registry").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (g_root / "runtime").c_str(), 1);
  const char* bin = std::getenv("KX_TEST_BIN_DIR");
  std::error_code error;
  // Resolved once here because ControllerTest::SetUp later changes the working directory. If
  // current_path fails, the path stays empty instead of throwing.
  g_bin = bin != nullptr ? std::filesystem::path(bin) : std::filesystem::current_path(error);
  kx::platform::SetTimeScaleForTesting(0.01);

  // QApplication keeps referring to argc and argv for its whole life, so they are static and not
  // locals of SetUp.
  static int argc = 1;
  static char name[] = "workbench_program_tests";
  static char* argv[] = {name, nullptr};
  g_app = new QApplication(argc, argv);
  CVariableList::VarListInit();
  g_operator = std::make_shared<promptkit::CScriptedPromptHost>();
  InitHelperDialogs(g_operator);
}

void ProgramEnvironment::TearDown() {
  // The prompt host is detached before the reference held here is dropped, and the UI-update
  // object is freed while the QApplication still exists.
  CleanupHelperDialogs();
  g_operator.reset();
  CUIUpdate::FreeUIUpdate();
  delete g_app;
  g_app = nullptr;
  std::error_code ignored;
  std::filesystem::remove_all(g_root, ignored);
}

const std::filesystem::path& ProgramEnvironment::Root() { return g_root; }
const std::filesystem::path& ProgramEnvironment::BinFolder() { return g_bin; }
// Valid only between SetUp and TearDown; outside that span the pointer is null.
promptkit::CScriptedPromptHost& ProgramEnvironment::Operator() { return *g_operator; }

std::string ReadFile(const std::filesystem::path& path) {
  // A file that cannot be opened reads as an empty string, so a test that must tell missing from
  // empty checks for existence too.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  // Replaces earlier content. The parent folder must exist, since ofstream does not create it.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string U8(std::u16string_view text) { return kx::platform::Utf16ToUtf8(text); }

// The arguments are pasted in unescaped, so they must already be valid XML. The name is used
// twice: "Held Suite" gives name="Held Suite" on the root and "Suite Held Suite" as the tooltip.
std::string FixtureSuite(const std::string& name, const std::string& groups, const std::string& rootAttributes) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<TestSuite xmlns="urn:orvane:tarkel:KXTestSuite" library="KxFixtureModule.dll" name=")" +
         name + "\" " + rootAttributes + R"(>
  <Tooltip>Suite )" + name + R"(</Tooltip>
  <Variables>
    <Local name="Context" type="PVOID"/>
  </Variables>
  <InitGroup>
    <Function name="Fix_InitializeSuiteGUI">
      <Parameter name="context" type="PVOID" value="Context" passed="byRef"/>
    </Function>
  </InitGroup>
)" + groups + R"(
  <ExitGroup>
    <Function name="Fix_CloseSuiteGUI">
      <Parameter name="context" type="PVOID" value="Context" passed="byVal"/>
    </Function>
  </ExitGroup>
</TestSuite>
)";
}

// ---- ControllerTest ----

void ControllerTest::SetUp() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string folder = std::string(info->test_suite_name()) + "." + info->name();
  // Parameterised tests have slashes in their names, which would nest folders: Table/AbortQuestion
  // with AnswerDecidesWhatIsAborted/SuiteNo becomes
  // Table_AbortQuestion.AnswerDecidesWhatIsAborted_SuiteNo.
  for (char& c : folder) {
    if (c == '/') c = '_';
  }
  m_Suites = ProgramEnvironment::Root() / "suites" / folder;
  std::filesystem::create_directories(m_Suites);
  std::error_code error;
  m_PreviousFolder = std::filesystem::current_path(error);
  std::filesystem::current_path(m_Suites);

  // A fresh application state whose start-up folder is the suite folder.
  CAppState::CleanupAppState();
  CAppState::InitAppState(APP_FAMILY_TARKEL);
  CAppState::KXMinimumDisplayUpdateTime(0);
  CRunConfig::ResetForTesting();
  CTestSuiteLog::TestSuiteLogCleanup();
  CDUTInfo::ResetKeyPathForTesting();
  CDUTInfo().Clear();
  CUIUpdate* ui = CUIUpdate::GetUIUpdate();
  // These flags are process-wide, and the abort tests raise them, so each test starts with both
  // lowered.
  ui->AbortFunction(false);
  ui->AbortFunctionOnly(false);
  ResetMessageBoxWaits();

  // This runs on the run thread, not the test's. A test may assign another body, as Open's wrapper
  // looks up fake.body only when the run starts.
  fake.body = [this](CCallTree& engine, ERunType, CTestSuiteLog* log) {
    entered.Set();
    CAppState::FunctionIsExecuting(true);
    // Held until the test releases it or the run is cancelled (closing the
    // dialog cancels it), at most the generous real-time bound.
    const uint64_t deadline = kx::platform::MonotonicMs() + static_cast<uint64_t>(kRealWaitMs / kx::platform::TimeScale());
    // Waiting in slices of 10 lets a cancel be noticed without release being set. With the time
    // scale of 0.01 the bound is 10000 / 0.01 = 1000000 ms on the scaled clock.
    while (!release.Wait(10) && !engine.CancelRequested() && kx::platform::MonotonicMs() < deadline) {
    }
    CAppState::FunctionIsExecuting(false);
    // This part ends up in the report's file name, as in "Held Suite - Passed - " and the date
    // stamp. Anything but a cancel counts as passed, running into the deadline included.
    CAppState::ReportNamePart(engine.CancelRequested() ? " - Aborted" : " - Passed");
    if (log != nullptr) log->CreateReportFile();
  };
}

void ControllerTest::TearDown() {
  // Frees a body still being held before Shutdown deals with the run. The dialog then goes before
  // the controller, because it was given a raw pointer to it.
  release.Set();
  if (dialog && controller) controller->Shutdown(*dialog);
  dialog.reset();
  controller.reset();
  CAppState::CustomConfiguration(nullptr);
  CUIUpdate* ui = CUIUpdate::GetUIUpdate();
  ui->AbortFunction(false);
  ui->AbortFunctionOnly(false);
  ResetMessageBoxWaits();
  std::error_code error;
  std::filesystem::current_path(m_PreviousFolder, error);
}

CWorkbenchDlg& ControllerTest::Open(CWorkbenchDlgSettings settings, bool fakeEngine) {
  CProgramControllerOptions options;
  options.desktop = &desktop;
  if (fakeEngine) {
    options.runSuite = [this](CCallTree& engine, ERunType runType, CTestSuiteLog* log) {
      fake.body(engine, runType, log);
    };
  }
  controller = std::make_unique<CProgramController>(std::move(options));
  if (settings.appTitle.empty()) settings.appTitle = u"Tarkel Test";
  if (!settings.iniArgs) settings.iniArgs = &m_Ini;
  if (!settings.workArea) settings.workArea = [] { return QRect(0, 0, 2000, 1400); };
  // Only a mode the test left unset is filled in; a true set by the test stays.
  if (!settings.developmentMode) settings.developmentMode = false;
  if (!settings.certificationMode) settings.certificationMode = false;
  dialog = std::make_unique<CWorkbenchDlg>(boxes, controller.get(), std::move(settings));
  dialog->show();
  // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void.
  EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
  return *dialog;
}

std::vector<std::u16string> ControllerTest::ListedSuites() {
  std::vector<std::u16string> names;
  for (int32_t i = 0; i < dialog->SuiteList().GetCount(); ++i) names.push_back(dialog->SuiteList().GetText(i));
  return names;
}

int32_t ControllerTest::IndexOf(const std::u16string& name) {
  for (int32_t i = 0; i < dialog->SuiteList().GetCount(); ++i) {
    if (dialog->SuiteList().GetText(i) == name) return i;
  }
  // No entry has this name; Select turns the -1 into a test failure.
  return -1;
}

void ControllerTest::Select(const std::u16string& name) {
  const int32_t index = IndexOf(name);
  ASSERT_GE(index, 0) << U8(name);
  // Qt reports no change when the current row is set again, so the controller is called directly.
  if (dialog->SuiteList().currentRow() == index) {
    controller->SuiteSelected(*dialog, index);  // selecting it again loads it again
  } else {
    dialog->SuiteList().setCurrentRow(index);
  }
}

// The id must belong to a button, as the cast is unchecked. The click is handled before this
// returns, so answers to message boxes have to be queued first.
void ControllerTest::Click(EControlId id) { static_cast<QAbstractButton*>(dialog->Control(id))->click(); }

bool ControllerTest::Enabled(EControlId id) { return dialog->Control(id)->isEnabled(); }

std::string ControllerTest::Output() {
  dialog->RefreshDisplay();
  return dialog->OutputWindow().toPlainText().toStdString();
}

bool ControllerTest::WaitIdle() {
  // qWaitFor keeps processing events while it waits, so the dialog can still handle what the run
  // sends it.
  return QTest::qWaitFor([this] { return !dialog->IsRunning() && !controller->RunThreadActive(); }, kRealWaitMs);
}

bool ControllerTest::WaitEntered() {
  // The event is reset by hand only, so after one run has entered, this returns at once for a
  // later run in the same test.
  return QTest::qWaitFor([this] { return entered.IsSet(); }, kRealWaitMs);
}

std::vector<std::string> ControllerTest::BoxTexts() {
  std::vector<std::string> texts;
  for (const CMessageBoxSpec& box : boxes.Shown()) texts.push_back(U8(box.text));
  return texts;
}

}  // namespace wbprog
