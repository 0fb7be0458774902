// The suite runner. The front end makes one and keeps it; the suite reader
// fills it while a suite file is read (module name, texts, init and exit
// nodes, the suite tree, configuration variables); the front end's run
// thread then calls CallTree, which loads the test module, takes the
// one-suite-at-a-time guard, runs the init group, walks the ticked main
// sequence of the suite tree (groups with their iterations and conditions,
// functions, actions), runs the exit group, writes the report and names the
// result.
//
// Threads: the reader, ClearTree, SetDebugMode and the check changes run on
// the GUI thread while no run is active; CallTree and everything it calls run
// on the run thread; Cancel may come from any thread at any time.
#pragma once

#include <benchcore/AppState.h>
#include <benchcore/TestStatus.h>
#include <benchcore/TextFormat.h>
#include <planreader/engine/NodeInfo.h>
#include <planreader/engine/SuiteTree.h>
#include <platform/event.h>
#include <platform/export.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CDLLWrapper;
class CIniArgs;
class CTestSuiteLog;
class CVariable;
class IRunReport;

class KX_EXPORT CCallTree {
 public:
  // The pause suites usually ask for (ms); the runner itself starts with 0.
  static constexpr uint32_t DEFAULT_WAIT_TIME = 1500;
  // The name of the one-suite-at-a-time guard.
  static constexpr const char* SINGLE_RUN_GUARD_NAME = CLimitSingleExecute::kGuardName;

  // The pause between tests comes from section "Tarkel", key
  // "BetweenTestWaitPeriod" of `iniArgs` (0 when absent, unreadable or in
  // development mode).
  explicit CCallTree(const CIniArgs* iniArgs = nullptr);
  ~CCallTree();
  CCallTree(const CCallTree&) = delete;
  CCallTree& operator=(const CCallTree&) = delete;

  // ---- filled by the reader ----
  // Forgets the loaded suite: init and exit nodes, the suite tree, the suite
  // variables, the contains-test flag.
  void ClearTree();
  void AddInitNode(CNodeInfo* node);  // takes ownership
  void AddExitNode(CNodeInfo* node);  // takes ownership
  // Inserts a line of the suite tree at a nesting level (1 = top); the tree
  // takes the node (may be null).
  CSuiteTreeItem* AddToTree(int32_t depth, const std::u16string& text, CNodeInfo* node);
  void SetDLLName(const std::u16string& name) { m_DLLName = name; }
  const std::u16string& GetDLLName() const noexcept { return m_DLLName; }
  void SetTooltipText(const std::u16string& text) { m_TooltipText = text; }
  const std::u16string& GetTooltipText() const noexcept { return m_TooltipText; }
  void SetDLLLoadErrorText(const std::u16string& text) { m_DLLLoadErrorText = text; }
  const std::u16string& GetDLLLoadErrorText() const noexcept { return m_DLLLoadErrorText; }
  // The suite's name made safe for a file name (/ \ : * ? " < > | -> "-").
  void SetLogFileName(const std::u16string& name);
  const std::u16string& GetLogFileName() const noexcept { return m_LogFileName; }
  void SetCurrentXMLFileName(const std::u16string& name) { m_CurrentXMLFileName = name; }
  const std::u16string& GetCurrentXMLFileName() const noexcept { return m_CurrentXMLFileName; }
  bool SuiteContainsTest() const noexcept { return m_SuiteContainsTest; }
  void SuiteContainsTest(bool contains) noexcept { m_SuiteContainsTest = contains; }
  // Handles the "KXconfig" attribute of a new variable ("LOG_TYPE",
  // "DEBUG_MODE", "PROMPT_FOR_PARAMS", "RT_DISPLAY_TEXT"); any other value
  // throws CTestSuiteException "Invalid test suite special configuration
  // variable type: <value>".
  void ProcessConfig(const CNodeAttributes& attributes, CVariable& variable);
  // Re-applies the run type the operator chose for the current suite file.
  void UpdateDebugMode();
  // Refuses, with a CTestSuiteException, a loaded suite that could hang a
  // run: a group iteration whose end can never be reached. The reader calls
  // it when the whole suite has been read.
  void CheckLoadedSuite() const;

  // ---- the front end ----
  // Remembers the run type chosen for the current suite file.
  void SetDebugMode(ERunType mode);
  bool IsChecked(const CSuiteTreeItem* item) const noexcept { return CSuiteTree::IsChecked(item); }
  bool VariableExists(const std::u16string& name) const;
  ERunType GetRunType() const;
  void SetRunType(ERunType runType);
  uint32_t BetweenTestWaitPeriod() const noexcept { return m_BetweenTestWaitPeriod.load(); }
  // Sets the pause for the next run (its exit group sets it to 0 again).
  void BetweenTestWaitPeriod(uint32_t milliseconds) noexcept;
  // Asks the run in progress to stop: no further node is called, the exit
  // group runs; a message box already up waits for its answer. Marks the
  // suite report aborted.
  void Cancel();
  bool CancelRequested() const noexcept { return m_DoCancel.load(); }
  // On a run thread, before a test's result is settled: when the operator
  // has asked to cancel, marks the report now, so that the test that was
  // running when the request came ends aborted. Does nothing on a thread
  // that runs no suite.
  static void ApplyCancelOfCurrentRun();
  bool IsRunning() const noexcept { return m_Running.load(); }

  CSuiteTree& Tree() noexcept { return m_Tree; }
  const CSuiteTree& Tree() const noexcept { return m_Tree; }
  const std::vector<std::unique_ptr<CNodeInfo>>& InitNodes() const noexcept { return m_InitNodes; }
  const std::vector<std::unique_ptr<CNodeInfo>>& ExitNodes() const noexcept { return m_ExitNodes; }

  // The report writer of the runs (not owned); null: the suite report's own.
  void SetRunReport(IRunReport* report) noexcept { m_pRunReport = report; }
  IRunReport& RunReport() noexcept;

  // Runs the loaded suite. Leaves by exception only when the test module
  // cannot be loaded (CTestSuiteException "Unable to open test suite
  // library: ...") or memory runs out.
  void CallTree(ERunType runType, CTestSuiteLog* log);

  // ---- node kinds ----
  // Callable nodes, groups and the "Root" node.
  static bool ValidNodeType(const CNodeInfo* node) noexcept;
  // Exactly the callable nodes.
  static bool ValidSimpleGroupNodeType(const CNodeInfo* node) noexcept;

  // A good status: exactly the warning value, or success or info without
  // fail and abort.
  static bool GoodStatus(TEST_STATUS status) noexcept { return TestStatusPassed(status); }
  // Red, italic, weight 900: lines written when something went wrong.
  static CFormatInfo ErrorFormat();
  // Red, bold 700: the single-run message, user aborts, unexplained failures.
  static CFormatInfo AlertFormat();

 protected:
  CVariable* FindConfig(const std::u16string& kind) const;
  CSuiteTreeItem* GetRootItem();
  CSuiteTreeItem* GetNextItem();
  void HandleUserAbort();
  void CallGroup(CGroupNodeInfo* group);
  TEST_STATUS CallFunction(const std::u16string& name, CFunctionNodeInfo* node);

 private:
  enum class RunPhaseResult { Continue, SkipToExit };
  // True once a cancel request is seen; the first time it marks the report.
  bool CancelSeen();
  void RefreshConfigVariables();
  void ReadMachineSettings();
  RunPhaseResult RunInitGroup();
  bool RunMainSequence();  // false: there is no suite tree
  void RunExitGroup();
  // Calls the init or exit group's nodes in order up to the first function
  // that fails, and returns it (null when none failed).
  CFunctionNodeInfo* CallGroupNodes(const std::vector<std::unique_ptr<CNodeInfo>>& nodes, const char* groupName);
  // A report entry, counted as no test, for a failure of the init or exit
  // group; the suite report must be there.
  void OpenUnexpectedFailureEntry(const char* title);
  void EndRun(bool executed);
  // The run's result word ("Passed", "Failed", "Completed", "Aborted"; null
  // when it did not execute), and whether nothing failed.
  const char* RunResultWord(bool executed) const;
  bool RunPassed() const;
  void WriteReport();
  void ReportRunException(const std::string& line, const CFormatInfo* format);
  void RunIterationPass(CSuiteTreeItem* groupItem);
  void WriteUnexplainedFailure(const std::u16string& name, TEST_STATUS result);
  void ReleaseModule() noexcept;

  std::u16string m_DLLName;
  std::u16string m_TooltipText;
  std::u16string m_DLLLoadErrorText;
  std::vector<std::unique_ptr<CNodeInfo>> m_InitNodes;
  std::vector<std::unique_ptr<CNodeInfo>> m_ExitNodes;
  std::u16string m_LogFileName;
  CSuiteTreeItem* m_CurrentItem = nullptr;
  std::unique_ptr<CDLLWrapper> m_pDLL;
  // The pause between functions: from the ini file (or BetweenTestWaitPeriod)
  // until a run reaches its exit group, which sets it to 0 for good.
  std::atomic<uint32_t> m_BetweenTestWaitPeriod{0};
  struct RunMode {
    bool set = false;
    ERunType mode = RUN_TYPE_COMPLIANCE;
  };
  std::map<std::u16string, RunMode> m_RunModes;
  std::u16string m_CurrentXMLFileName;
  CTestSuiteLog* m_pTestSuiteLog = nullptr;
  bool m_SuiteContainsTest = false;
  CSuiteTree m_Tree;
  IRunReport* m_pRunReport = nullptr;
  std::unique_ptr<IRunReport> m_pOwnRunReport;

  std::atomic<bool> m_DoCancel{false};
  std::atomic<bool> m_Running{false};
  kx::platform::Event m_CancelEvent{kx::platform::ResetMode::Manual, false};  // ends the pause early
  bool m_CancelMarked = false;  // run thread only
  // The runner whose CallTree runs on this thread (null elsewhere).
  static thread_local CCallTree* t_RunningTree;
  bool m_RunFailed = false;     // run thread only: the run failed in a way no entry counts
};
