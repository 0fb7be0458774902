// What happens behind the main dialog's buttons: the suite list of the
// working directory with its admission and filters, loading and validating
// the selected suite, the run on a worker thread with its abort, the run's
// report (renamed with its result), the reports folder, specification
// documents and the device under test.
//
// Threads: every public method runs on the GUI thread. The run thread uses
// the dialog's engine, the output buffer, the application state and the
// dialog's atomic flags, and never a widget: what it changes on the screen
// is queued to the GUI thread (CWorkbenchDlg::RunOnGuiThread) or asked for
// through the UI-update object's refresh. The run thread never outlives the
// dialog: closing the dialog during a run asks to abort and waits for the
// thread, handling the GUI thread's events meanwhile (the run thread's
// forced refreshes wait for the GUI thread).
#pragma once

#include <workbench/DesktopService.h>
#include <workbench/WorkbenchController.h>

#include <benchcore/AppState.h>
#include <platform/event.h>
#include <platform/thread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class CCallTree;
class QWidget;
class CDUTInfo;
class CIniArgs;
class CTestSuiteLog;

struct CProgramControllerOptions {
  // Opens reports, the reports folder and documents; null: the desktop's.
  IDesktopService* desktop = nullptr;
  // Runs the loaded suite on the run thread; empty: the engine's CallTree.
  // Tests put a fake engine here.
  std::function<void(CCallTree& engine, ERunType runType, CTestSuiteLog* log)> runSuite;
  // Runs the device-under-test dialog over the record; true on OK. Empty:
  // CDUTInfoDlg, modal over the main dialog.
  std::function<bool(QWidget* parent, CDUTInfo& info)> editDeviceInfo;
};

class CProgramController final : public IWorkbenchController {
 public:
  explicit CProgramController(CProgramControllerOptions options = {});
  // A run still going must have been ended with Shutdown while the dialog existed.
  ~CProgramController() override;
  CProgramController(const CProgramController&) = delete;
  CProgramController& operator=(const CProgramController&) = delete;

  // ---- IWorkbenchController ----
  void FillSuiteList(CWorkbenchDlg& dialog) override;
  void SuiteSelected(CWorkbenchDlg& dialog, int32_t index) override;
  void RunButton(CWorkbenchDlg& dialog) override;
  void LaunchReportViewer(CWorkbenchDlg& dialog) override;
  void OpenReportsDirectory(CWorkbenchDlg& dialog) override;
  void ReadTestSpecification(CWorkbenchDlg& dialog) override;
  void DeviceInfo(CWorkbenchDlg& dialog) override;
  void DescriptionChanged(CWorkbenchDlg& dialog, const std::u16string& text) override;
  void RefreshDeviceInfoLabel(CWorkbenchDlg& dialog) override;
  std::optional<int64_t> OtherMessage(CWorkbenchDlg& dialog, uint32_t message, uint64_t wParam,
                                      int64_t lParam) override;
  // During a run: "Cancel test suite?"; Yes aborts the run and waits for it.
  bool QueryClose(CWorkbenchDlg& dialog) override;

  // ---- suite list and loading ----
  // Whether the edition lists the file (product name, LoadAll, the schema).
  bool IsSuiteListed(CWorkbenchDlg& dialog, const std::u16string& fileName);
  void SelectSuite(CWorkbenchDlg& dialog, int32_t index);
  void LoadSuite(CWorkbenchDlg& dialog, const std::u16string& fileName);
  // Clears the tree and the output, validates and parses the file; throws
  // KXDOMDocException with the failure text when the suite is not usable.
  void ValidateSuiteFile(CWorkbenchDlg& dialog, const std::u16string& fileName);
  // The suite's name as the engine read it at the last load.
  const std::u16string& SuiteLogFileName() const { return m_SuiteLogFileName; }

  // ---- runs ----
  // The abort question; true when the run goes on being aborted (or there
  // was nothing to abort), false when the operator declined.
  bool ConfirmAbort(CWorkbenchDlg& dialog);
  // A run thread exists (started and not yet joined).
  bool RunThreadActive() const;
  // Ends a run still going without asking (the engine is cancelled, prompts
  // and message boxes are ended) and waits for the run thread, handling the
  // GUI thread's events meanwhile. Call it before the dialog goes away.
  void Shutdown(CWorkbenchDlg& dialog);
  // Exit code of the last run thread (0, 14 after running out of memory).
  uint32_t LastRunExitCode() const { return m_LastExitCode.load(); }
  // The result word the engine gave the last run ("Passed", "Failed",
  // "Completed", "Aborted", "did not execute"); empty when no run has ended
  // or the last one ended before the engine could give a result (the suite's
  // module could not be loaded, the report could not be started).
  std::string LastRunResult() const;

  // ---- reports ----
  std::string LogDirectory() const;
  std::string ReportPath() const;
  // What Launch Report Viewer opens: the report's final name once it was
  // renamed, else the report under the name it has.
  std::string ViewerPath() const;
  void ShowDeviceInfoLabel(CWorkbenchDlg& dialog, const CDUTInfo& info);

  // The report's final file name: "[<description> - ]<suite><result part>
  // - <date stamp>.html". The description is made safe for a file name
  // first, so that it can never lead the report out of its folder.
  static std::u16string BuildReportName(const std::u16string& description, const std::u16string& suiteName,
                                        const std::string* reportNamePart, const std::string& dateStamp);

 private:
  struct RunContext;

  const CIniArgs* IniArgs(CWorkbenchDlg& dialog) const;
  void StartRun(CWorkbenchDlg& dialog);
  void RunSuiteThreadProc(CWorkbenchDlg& dialog, std::shared_ptr<RunContext> context);
  uint32_t RunSuite(CWorkbenchDlg& dialog, RunContext& context);
  void EndOfRun(CWorkbenchDlg& dialog, RunContext& context);
  void SaveRunReport(RunContext& context);
  void FinishRunOnGuiThread(CWorkbenchDlg& dialog);
  void JoinRunThread();
  void WaitForRunThread();
  IDesktopService& Desktop();

  CProgramControllerOptions m_Options;
  std::unique_ptr<IDesktopService> m_pOwnDesktop;
  std::u16string m_SuiteLogFileName;
  bool m_SuiteLoaded = false;  // the selected suite was validated and read

  kx::platform::Thread m_RunThread;
  std::atomic<bool> m_WorkerKnown{false};  // false once a confirmed suite abort forgot the worker
  std::atomic<bool> m_RunThreadEnded{true};
  kx::platform::Event m_RunEnded{kx::platform::ResetMode::Manual, true};
  std::atomic<uint32_t> m_LastExitCode{0};
  bool m_ShuttingDown = false;  // GUI thread

  mutable std::mutex m_PathLock;  // the paths are written on the run thread and read by the buttons
  std::string m_LogDirectory;
  std::string m_ReportPath;
  std::string m_ViewerPath;
  std::string m_LastRunResult;  // also under m_PathLock: set on the run thread
};
