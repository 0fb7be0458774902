// What the front end adds per called test: a suite of 10,000 trivial calls
// run through the main dialog on the offscreen platform (the operator's
// click on Run, the run thread, the tree and the output window kept up to
// date, the report), beside the same suite file read and run by the engine
// alone with a report and no window. Both with the suite's logger (the
// suite's set-up starts one that writes to the output window) and without
// it. Compare the "per_call" counters of each pair: the dialog aims to stay
// within 3x of the engine alone.
#include <workbench/DesktopService.h>
#include <workbench/DialogLogic.h>
#include <workbench/MessageBoxService.h>
#include <workbench/ProgramController.h>
#include <workbench/WorkbenchDlg.h>

#include <planreader/engine/CallTree.h>
#include <planreader/reader/DOMDocTestSuite.h>
#include <planreader/reader/IniArgsBuilder.h>
#include <planreader/reader/Variables.h>
#include <planreader/views/qt/ListBoxFilterable.h>

#include <benchcore/AppState.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/TestSuiteLog.h>
#include <benchcore/UIUpdate.h>
#include <platform/utf.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

constexpr int kCalls = 10000;
constexpr qint64 kRunLimitMs = 600000;

std::filesystem::path g_scratch;
std::filesystem::path g_suites;
int g_runNumber = 0;

// The set-up or close group: with the logger, the suite's start or end with
// the context; without, only a call.
std::string EdgeGroup(const char* group, bool withLogger, const char* function, const char* passed) {
  const std::string tag = std::string("  <") + group + ">";
  const std::string endTag = std::string("</") + group + ">\n";
  if (!withLogger) return tag + "<Function name=\"Fix_NoArgs\"/>" + endTag;
  return tag + "<Function name=\"" + function + "\"><Parameter name=\"context\" type=\"PVOID\" value=\"Context\" passed=\"" +
         passed + "\"/></Function>" + endTag;
}

std::string SuiteText(bool withLogger) {
  std::string text = R"(<?xml version="1.0" encoding="UTF-8"?>
<TestSuite xmlns="urn:orvane:tarkel:KXTestSuite" library="KxFixtureModule.dll" name="Calls">
  <Tooltip>Trivial calls</Tooltip>
  <Variables>
    <Local name="Context" type="PVOID"/>
  </Variables>
)";
  text += EdgeGroup("InitGroup", withLogger, "Fix_InitializeSuiteGUI", "byRef");
  text += "  <Group name=\"calls\">\n";
  for (int i = 0; i < kCalls; ++i) {
    text += R"(    <Function name="Fix_LONG_1"><Parameter type="LONG" value="7" passed="byVal"/></Function>)";
    text += '\n';
  }
  text += "  </Group>\n";
  text += EdgeGroup("ExitGroup", withLogger, "Fix_CloseSuiteGUI", "byVal");
  return text + "</TestSuite>\n";
}

const char* SuiteName(bool withLogger) { return withLogger ? "Logged Calls" : "Silent Calls"; }

void WriteSuites() {
  for (bool withLogger : {false, true}) {
    std::ofstream out(g_suites / (std::string(SuiteName(withLogger)) + ".kxtests"), std::ios::binary | std::ios::trunc);
    out << SuiteText(withLogger);
  }
}

void PerCall(benchmark::State& state) {
  state.counters["per_call"] = benchmark::Counter(static_cast<double>(state.iterations()) * kCalls,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// ---- the front end ----

struct Front {
  CRecordingMessageBoxService boxes;
  CRecordingDesktopService desktop;
  CIniArgsBuilder ini{std::string()};
  std::unique_ptr<CProgramController> controller;
  std::unique_ptr<CWorkbenchDlg> dialog;

  explicit Front(bool withLogger) {
    CProgramControllerOptions options;
    options.desktop = &desktop;
    controller = std::make_unique<CProgramController>(std::move(options));
    CWorkbenchDlgSettings settings;
    settings.appTitle = u"Tarkel Bench";
    settings.iniArgs = &ini;
    settings.workArea = [] { return QRect(0, 0, 1600, 1000); };
    settings.developmentMode = false;
    settings.certificationMode = false;
    dialog = std::make_unique<CWorkbenchDlg>(boxes, controller.get(), std::move(settings));
    dialog->show();
    QApplication::processEvents();
    Select(kx::platform::Utf8ToUtf16(SuiteName(withLogger)));
  }

  ~Front() {
    controller->Shutdown(*dialog);
    dialog.reset();
    controller.reset();
  }

  void Select(const std::u16string& name) {
    CListBoxFilterable& list = dialog->SuiteList();
    for (int32_t i = 0; i < list.GetCount(); ++i) {
      if (list.GetText(i) != name) continue;
      list.setCurrentRow(i);
      QApplication::processEvents();
      return;
    }
    throw std::runtime_error("the bench suite is not listed");
  }

  // The operator's click on Run, then the GUI thread's event loop, as the
  // program's own, sleeping between events, until the run has ended and its
  // thread is gone.
  void Run() {
    static_cast<QAbstractButton*>(dialog->Control(EControlId::Run))->click();
    QElapsedTimer waited;
    waited.start();
    QTimer wake;  // a look at the run's state at least this often
    wake.start(50);
    while (dialog->IsRunning() || controller->RunThreadActive()) {
      QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
      if (waited.elapsed() > kRunLimitMs) throw std::runtime_error("the run did not end");
    }
    if (controller->LastRunExitCode() != 0) throw std::runtime_error("the run failed");
  }
};

void WorkbenchRuns(benchmark::State& state, bool withLogger) {
  Front front(withLogger);
  for (auto _ : state) front.Run();
  PerCall(state);
}

void BM_WorkbenchWithoutLogging(benchmark::State& state) { WorkbenchRuns(state, false); }
void BM_WorkbenchWithLogging(benchmark::State& state) { WorkbenchRuns(state, true); }

// ---- the reference: the engine alone ----

void EngineRuns(benchmark::State& state, bool withLogger) {
  CCallTree runner;
  runner.SetCurrentXMLFileName(kx::platform::Utf8ToUtf16(std::string(SuiteName(withLogger)) + ".kxtests"));
  CDOMDocTestSuite document(runner);
  if (!document.ValidateDoc(g_suites / (std::string(SuiteName(withLogger)) + ".kxtests")) || !document.ParseDoc()) {
    state.SkipWithError("the bench suite could not be read");
    return;
  }
  runner.SetDebugMode(RUN_TYPE_COMPLIANCE);
  runner.Tree().UpdateChecks(runner.Tree().GetRootItem(), 1, 1);
  COutputBuffer output;  // where the suite's logger writes, as the window's buffer
  CUIUpdate::GetUIUpdate()->SetOutputBuffer(&output);
  for (auto _ : state) {
    const std::string folder = "engine" + std::to_string(g_runNumber++);
    CTestSuiteLog report(SuiteName(withLogger), "Tarkel", folder.c_str(), true, "Tarkel Bench");
    CAppState::TestSuiteLog(&report);
    runner.CallTree(RUN_TYPE_COMPLIANCE, &report);
    CAppState::TestSuiteLog(nullptr);
    std::unique_ptr<COutputItemTable> shown = output.GetText();  // what a window would have pulled
    COutputBuffer::DeleteDataTable(shown);
  }
  CUIUpdate::GetUIUpdate()->SetOutputBuffer(nullptr);
  PerCall(state);
}

void BM_EngineAloneWithoutLogging(benchmark::State& state) { EngineRuns(state, false); }
void BM_EngineAloneWithLogging(benchmark::State& state) { EngineRuns(state, true); }

BENCHMARK(BM_EngineAloneWithoutLogging)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_WorkbenchWithoutLogging)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_EngineAloneWithLogging)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_WorkbenchWithLogging)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The suite reader finds its schema in the folder the program started in,
  // which must be the program's own: started elsewhere, start again there.
  const std::filesystem::path program = std::filesystem::canonical("/proc/self/exe").parent_path();
  if (std::filesystem::current_path() != program) {
    std::filesystem::current_path(program);
    execv("/proc/self/exe", argv);
    return 1;
  }
  char pattern[] = "/tmp/kx-bench-workbench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  g_scratch = pattern;
  g_suites = g_scratch / "suites";
  for (const char* sub : {"documents", "registry", "runtime", "suites"}) std::filesystem::create_directories(g_scratch / sub);
  std::filesystem::permissions(g_scratch / "runtime", std::filesystem::perms::owner_all);
  setenv("XDG_DOCUMENTS_DIR", (g_scratch / "documents").c_str(), 1);
  setenv("KX_REGISTRY_ROOT", (g_scratch / "registry").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (g_scratch / "runtime").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // The suites are listed from the folder the program starts in; the
  // fixture module is found beside the program.
  WriteSuites();
  std::filesystem::current_path(g_suites);

  int qtArgc = 1;
  char qtName[] = "bench_workbench";
  char* qtArgv[] = {qtName, nullptr};
  QApplication app(qtArgc, qtArgv);
  CAppState::InitAppState(APP_FAMILY_TARKEL);
  CVariableList::VarListInit();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  CUIUpdate::FreeUIUpdate();
  CVariableList::VarListFin();
  std::filesystem::current_path("/");
  std::filesystem::remove_all(g_scratch);
  return 0;
}
