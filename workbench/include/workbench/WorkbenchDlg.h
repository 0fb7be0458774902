// The main window of Workbench: the suite list, the test tree, the run-type
// and prompt choices, the output window, the legend, the device-under-test
// controls and the buttons; its state rules (running or idle, Compliance or
// Debug, certification or development mode), its private messages, and the
// tree and output interaction. Behind the buttons it calls a controller
// (IWorkbenchController), which the program fills in.
//
// Threads: every method runs on the GUI thread. A worker reaches the dialog
// only through its message sink (Sink(): 32788 refresh, 32791 show a node's
// output, 32792 a node was counted, 32793 a message box) or RunOnGuiThread.
// Nothing a handler throws leaves it: the text goes to the output window in
// red on yellow.
#pragma once

#include <workbench/DialogLogic.h>
#include <workbench/MessageBoxService.h>
#include <workbench/SmallDialogs.h>
#include <workbench/WorkbenchController.h>

#include <planreader/views/qt/TreeWithDataCtrl.h>
#include <promptkit/message_handler.h>

#include <QDialog>
#include <QMenu>
#include <QPointer>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QTextEdit;
class CCallTree;
class CDOMDocTestSuite;
class CDocDisplay;
class CDocOutput;
class CIniArgs;
class CListBoxFilterable;
class CQtOutputControl;

// What the dialog takes from the program; everything left empty comes from
// the application state (CAppState) as the program set it up.
struct CWorkbenchDlgSettings {
  std::u16string appTitle;         // the window title; empty: CAppState::AppTitle
  // The About texts; empty: "ProductFullName" and "VersionNumber" of the
  // edition's product key (CAppState::ApplicationName) in the registry.
  std::u16string productFullName;
  std::u16string versionNumber;
  // The ini arguments (section "Tarkel": CertificationMode, HostControllerType,
  // BetweenTestWaitPeriod); null: CAppState::GetIniArgs when set.
  const CIniArgs* iniArgs = nullptr;
  // Stored into the application state: else the ini value (certification),
  // KX_DEVELOPMENT_MODE set and not empty (development).
  std::optional<bool> certificationMode;
  std::optional<bool> developmentMode;
  bool createSuiteDocument = true;        // false: run as if the XML parser were missing
  // Where the window may lie, where the cursor is, and the desktop (default:
  // the screen's work area, QCursor::pos, the screen).
  std::function<QRect()> workArea;
  std::function<QPoint()> cursorPos;
  std::function<QRect()> desktopRect;
};

class CWorkbenchDlg final : public QDialog, private ITreeCtrlHandler {
  Q_OBJECT

 public:
  // Builds the controls, the engine and the suite document (an exception
  // from these two leaves the constructor). `controller` may be null (the
  // buttons then do nothing) and must outlive the dialog.
  CWorkbenchDlg(IMessageBoxService& messageBoxes, IWorkbenchController* controller, CWorkbenchDlgSettings settings,
                QWidget* parent = nullptr);
  ~CWorkbenchDlg() override;

  // The dialog's initialisation (title, filters, layout, run type, output
  // window, tooltips, the suite list). Runs once, when the dialog is first
  // shown, or earlier when called.
  void InitDialog();
  bool Initialized() const { return m_Initialized; }

  // ---- the parts ----
  CCallTree& Engine() { return *m_pEngine; }
  CDOMDocTestSuite* SuiteDocument() { return m_pDocument.get(); }
  CListBoxFilterable& SuiteList() { return *m_pSuiteList; }
  CTreeWithDataCtrl& Tree() { return *m_pTree; }
  CDocDisplay& Display() { return *m_pDisplay; }
  CDocOutput& Output() { return *m_pOutput; }
  QTextEdit& OutputWindow() { return *m_pOutputEdit; }
  QTextEdit& DeviceInfoLabel() { return *m_pDeviceInfoLabel; }
  QComboBox& FilterCombo() { return *m_pFilterCombo; }
  IMessageBoxService& MessageBoxes() { return m_MessageBoxes; }
  const CWorkbenchDlgSettings& Settings() const { return m_Settings; }
  // The control with a template id (null for an unknown id).
  QWidget* Control(EControlId id) const;

  // ---- state ----
  bool IsRunning() const { return m_Running.load(); }
  // Enters or leaves the running state: controls, Run/Abort, tree, title.
  void SetRunningState(bool running);
  // The end of a run: leave the running state, then enable Launch Report
  // Viewer (the report of the run just ended).
  void EndRunState();
  ERunType RunType() const { return m_RunType; }
  void SelectRunType(ERunType runType);
  void SyncModeControls();
  // Run and the list enabled when there are suites; the tree's read-only and
  // the buttons' focus flags; the tree's background.
  void EnableSuiteControls(bool suitesPresent);
  // Whether the selected suite may run under the current filter: Run, the
  // run-type radios, validate-only and the prompt box follow.
  void ApplySuiteAdmission(bool admitted);
  bool SuiteAdmitted() const { return m_SuiteAdmitted; }
  void SetRunEnabled(bool enabled);
  bool ReportExists() const { return m_ReportExists.load(); }
  void SetReportExists(bool exists) { m_ReportExists = exists; }
  bool AbortPending() const { return m_AbortPending.load(); }
  void SetAbortPending(bool pending) { m_AbortPending = pending; }
  bool CertificationMode() const { return m_CertificationMode; }
  bool DevelopmentMode() const { return m_DevelopmentMode; }
  const std::string& HostControllerType() const { return m_HostControllerType; }
  bool PromptChoice() const { return m_PromptChoice; }
  bool ValidateOnlyChecked() const { return m_ValidateOnlyCheck == 1; }
  int32_t SelectedFilterIndex() const;
  std::u16string DescriptionText() const;

  // ---- output ----
  // The exception (or none) under a caption, red and bold on yellow, in the
  // output window's buffer.
  void ShowExceptionText(const std::exception* error, std::u16string_view caption);
  // The 32788 refresh: title, cursor, output window.
  int64_t RefreshDisplay();
  // Sets the device-information label's text and format.
  void SetDeviceInfoLabel(const std::u16string& text, const CFormatInfo& format);

  // ---- the summary window ----
  CTreeNodeInfoDlg* TestInfoWindow() const { return m_TestInfo.data(); }
  // Closes it; with `forgetPosition` the next one opens at the cursor again.
  void CloseTestInfoWindow(bool forgetPosition);
  // The output window's context menu while it is open (tests).
  QMenu* OutputMenu() const { return m_OutputMenu.data(); }

  void ShowAbout();

  // ---- other threads ----
  promptkit::MessageSinkHandle Sink() const { return m_pSink; }
  // Runs `work` on the GUI thread soon, inside the exception guard.
  void RunOnGuiThread(std::function<void()> work);
  // Handles one of the dialog's messages (on the GUI thread).
  int64_t HandleMessage(uint32_t message, uint64_t wParam, int64_t lParam);

  // Runs `work`, showing anything it throws in the output window.
  template <class Work>
  void Guarded(Work&& work) noexcept {
    try {
      work();
    } catch (const std::bad_alloc& error) {
      ReportGuardedException(&error, u"bad_alloc");
    } catch (const std::exception& error) {
      ReportGuardedException(&error, u"exception");
    } catch (...) {
      ReportGuardedException(nullptr, u"Unexpected exception caught.");
    }
  }

 public Q_SLOTS:
  void done(int result) override;

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  struct LayoutEntry {
    QWidget* widget;
    CRectI reference;
    EAnchor anchor;
  };

  void BuildControls();
  template <class W>
  W* Place(W* widget, EControlId id, int32_t x, int32_t y, int32_t w, int32_t h);
  void ConnectControls();
  void ArrangeInitialLayout();
  void ApplyLayout();
  QRect WorkArea() const;
  void SetFocusFlags(bool on);
  void SetTreeBackground(bool windowColor);
  void ApplyOutputBackgrounds();
  void ApplyModeControls(const CModeControls& controls);
  void ReportGuardedException(const std::exception* error, std::u16string_view caption) noexcept;

  // handlers
  void OnRunTypeRadio(ERunType runType);
  void OnPromptClicked(bool checked);
  void OnValidateOnlyClicked(bool checked);
  void OnGotoOutput(uint64_t generation, int64_t node);
  void OnNodeCounted(uint64_t generation, int64_t node);
  void OnMessageBox(int64_t request);
  void ShowOutputMenu(const QPoint& globalPos);
  void ApplyCursor();

  // ITreeCtrlHandler
  bool TreeIsDebug() override;
  bool TreeRunning() override;
  bool TreeSelectionMayChange() override;
  bool TreeClick(CSuiteTreeItem* item, bool onCheckBox) override;
  void TreeSpace(CSuiteTreeItem* selected) override;
  void TreeDoubleClick(CSuiteTreeItem* item) override;
  void TreeRightClick(CSuiteTreeItem* item, const QPoint& globalPos) override;
  void ToggleFromTree(CSuiteTreeItem* item);

  IMessageBoxService& m_MessageBoxes;
  IWorkbenchController* m_pController;
  CWorkbenchDlgSettings m_Settings;

  std::unique_ptr<CCallTree> m_pEngine;
  std::unique_ptr<CDOMDocTestSuite> m_pDocument;
  CDocDisplay* m_pDisplay = nullptr;  // process-wide, bound to this dialog's tree
  CDocOutput* m_pOutput = nullptr;    // process-wide, bound to this dialog's output window
  std::unique_ptr<CQtOutputControl> m_pOutputControl;
  // The window's messages; a refresh from the run thread is paced to the
  // frame rate by m_pRefreshPacer instead of waiting for the redraw.
  std::shared_ptr<promptkit::IMessageSink> m_pSink;
  CFramePacer* m_pRefreshPacer = nullptr;

  // controls (owned by Qt as children)
  std::map<EControlId, QWidget*> m_Controls;
  CListBoxFilterable* m_pSuiteList = nullptr;
  CTreeWithDataCtrl* m_pTree = nullptr;
  QTextEdit* m_pOutputEdit = nullptr;
  QTextEdit* m_pDeviceInfoLabel = nullptr;
  QComboBox* m_pFilterCombo = nullptr;
  QLabel* m_pFiltersLabel = nullptr;
  QRadioButton* m_pCompliance = nullptr;
  QRadioButton* m_pDebug = nullptr;
  QCheckBox* m_pPrompt = nullptr;
  QCheckBox* m_pValidateOnly = nullptr;
  QLineEdit* m_pDescription = nullptr;
  CNoArrowButton* m_pExit = nullptr;
  CNoArrowButton* m_pRun = nullptr;
  CNoArrowButton* m_pLaunchReportViewer = nullptr;
  CNoArrowButton* m_pUpdateDisplay = nullptr;
  CNoArrowButton* m_pDeviceInfo = nullptr;
  CNoArrowButton* m_pOpenReports = nullptr;
  CNoArrowButton* m_pReadSpecification = nullptr;
  QPushButton* m_pAbout = nullptr;
  QPushButton* m_pRefresh = nullptr;
  QPointer<CTreeNodeInfoDlg> m_TestInfo;
  QPointer<QMenu> m_OutputMenu;

  // layout
  std::vector<LayoutEntry> m_Layout;
  QSize m_LayoutReference;
  bool m_LayoutReady = false;

  // state
  std::atomic<bool> m_Running{false};
  std::atomic<bool> m_AbortPending{false};
  std::atomic<bool> m_ReportExists{false};
  ERunType m_RunType = RUN_TYPE_COMPLIANCE;
  bool m_SuiteAdmitted = true;
  bool m_RightClickPending = false;
  bool m_PromptChoice = false;
  int32_t m_ValidateOnlyCheck = 0;
  bool m_CertificationMode = false;
  bool m_DevelopmentMode = false;
  bool m_TreeWindowBackground = false;
  bool m_Initialized = false;
  std::string m_HostControllerType;
  uint64_t m_TestInfoGeneration = 0;  // the suite tree the summary window's item belongs to
  std::recursive_mutex m_DialogLock;   // the 32788 and 32791 handlers
};
