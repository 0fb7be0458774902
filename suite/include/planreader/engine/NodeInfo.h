// The nodes of a loaded suite: what the reader builds from the suite
// definition and what the runner (CCallTree) executes.
//
//   CNodeInfo                 root ("Root"), parameters ("Parameter")
//     CCallableNode           run one at a time by the runner
//       CFunctionNodeInfo     a test function of the test module ("Function")
//       CSetNodeInfo          assigns an expression to a variable ("Set")
//       CInfoPopupNodeInfo    an information box ("InfoPopup")
//       CBoolPopupNodeInfo    a yes/no box into a variable ("BooleanPopup")
//     CGroupNodeInfo          a group with its iteration ("Group")
//
// Ownership: a node owns its condition, a group its next-iteration expression
// and loop-termination condition, a Set node its expression, a function node
// its parameter nodes. The suite tree (CSuiteTree) owns the nodes of its
// items; the runner owns its init and exit nodes.
//
// Threads: the run's worker thread writes the run counts, the executing and
// display flags and the iterator while the GUI thread draws them, so these
// are atomics. Tick counts change only on the GUI thread while no run is
// going on. Output locations are guarded by the one process-wide node lock
// (taken before the output pane's own lock).
#pragma once

#include <benchcore/TestStatus.h>
#include <benchcore/TextFormat.h>
#include <platform/export.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CBoolTree;
class CArithTree;
class CVariable;
class CTestLog;
class CCallableNode;
class CDLLWrapper;
class CFunctionNodeInfo;
class CGroupNodeInfo;

// Attribute name -> value, ordered by plain code-unit comparison (the same
// type as CDOMDoc::AttributeMap).
using CNodeAttributes = std::map<std::u16string, std::u16string>;

// What a node is, so that the runner and the views tell kinds apart without
// casting.
enum class ENodeKind : int32_t {
  Plain = 0,  // the root, a parameter, anything else that is not run
  Function = 1,
  Set = 2,
  InfoPopup = 3,
  BoolPopup = 4,
  Group = 5,
  Callable = 6,  // any other callable node
};

class KX_EXPORT CNodeInfo {
 public:
  // Copies the attributes and the type text; takes the condition (may be null).
  CNodeInfo(const CNodeAttributes& attributes, CBoolTree* condition, const std::u16string& type);
  // Copies every field but the condition: a condition has exactly one owner,
  // so a copy never runs under (or frees) its original's condition. Only
  // parameter nodes, which have none, are copied in practice.
  CNodeInfo(const CNodeInfo& other);
  CNodeInfo& operator=(const CNodeInfo& other);
  CNodeInfo(CNodeInfo&& other) noexcept;
  virtual ~CNodeInfo();

  ENodeKind Kind() const noexcept { return m_Kind; }
  bool IsCallable() const noexcept { return m_Kind != ENodeKind::Plain && m_Kind != ENodeKind::Group; }
  CCallableNode* AsCallable();
  CFunctionNodeInfo* AsFunction();
  CGroupNodeInfo* AsGroup();

  // ---- virtual operations ----
  virtual void SetDisplayResult(bool display);
  virtual bool CanDisplayResult() const;
  virtual void SetExecuting(bool executing);
  // The node's diagnostic text (see the classes). A copy, so that the GUI
  // thread and the run thread may both ask.
  virtual std::u16string GetDiagnosticString(bool rebuild = false);

  // ---- attributes ----
  const std::u16string& GetType() const noexcept { return m_NodeType; }
  const CNodeAttributes& Attributes() const noexcept { return m_Attributes; }
  // Empty when the element had no such attribute (exact, case-sensitive name).
  std::u16string GetAttribute(const std::u16string& name) const;
  const std::u16string& AttributeRef(const std::u16string& name) const;  // no copy
  // True when each named attribute equals its expected text; an absent
  // attribute compares as empty.
  bool Confirm(const std::u16string& name, const std::u16string& value) const;
  bool Confirm(const std::u16string& name1, const std::u16string& value1, const std::u16string& name2,
               const std::u16string& value2) const;
  bool Confirm(const std::u16string& name1, const std::u16string& value1, const std::u16string& name2,
               const std::u16string& value2, const std::u16string& name3, const std::u16string& value3) const;

  // ---- tick counts (nodes in the subtree, and how many are ticked) ----
  uint64_t GetTotalDescendents() const noexcept { return m_TotalDescendents.load(std::memory_order_relaxed); }
  void SetTotalDescendents(uint64_t total) noexcept { m_TotalDescendents.store(total, std::memory_order_relaxed); }
  uint64_t GetCheckedDescendents() const noexcept { return m_CheckedDescendents.load(std::memory_order_relaxed); }
  void SetCheckedDescendents(uint64_t checked) noexcept {
    m_CheckedDescendents.store(checked, std::memory_order_relaxed);
  }
  void SetAllChecks() noexcept { SetCheckedDescendents(GetTotalDescendents()); }
  void ClearAllChecks() noexcept { SetCheckedDescendents(0); }
  void AddChecks(int32_t amount) noexcept;
  bool AllChecked() const noexcept { return GetCheckedDescendents() == GetTotalDescendents(); }
  bool NoneChecked() const noexcept { return GetCheckedDescendents() == 0; }
  bool AllChildrenChecked() const noexcept { return GetCheckedDescendents() == GetTotalDescendents() - 1; }

  // ---- tree links (set when the node is inserted into the suite tree) ----
  CNodeInfo* ParentNode() const noexcept { return m_pParentNode; }
  void ParentNode(CNodeInfo* parent) noexcept { m_pParentNode = parent; }

  // ---- run state ----
  bool IsExecuting() const noexcept { return m_Executing.load(std::memory_order_relaxed); }
  uint32_t RunCount() const noexcept { return m_RunCount.load(std::memory_order_relaxed); }
  uint32_t PassCount() const noexcept { return m_PassCount.load(std::memory_order_relaxed); }
  uint32_t WarningCount() const noexcept { return m_WarningCount.load(std::memory_order_relaxed); }
  uint32_t AbortCount() const noexcept { return m_AbortCount.load(std::memory_order_relaxed); }
  uint32_t FailCount() const noexcept { return m_FailCount.load(std::memory_order_relaxed); }

  // ---- condition ----
  // Frees the present condition and takes the new one (may be null).
  void AddCondition(CBoolTree* condition);
  bool HasCondition() const noexcept { return m_pCondition != nullptr; }
  const CBoolTree* GetCondition() const noexcept { return m_pCondition.get(); }
  // Whether the node may run: no condition, a Debug run, or the condition
  // evaluates true. Evaluation errors propagate.
  bool Condition() const;

  // ---- counting ----
  void ResetRunCount() noexcept;
  // Counts one run from the test log of the call: abort before failure
  // before warning before pass. A status that is none of them, with nothing
  // counted in the log, throws KXRunTimeException
  // "Unexpected return code: 0x%08X" (the run count has been counted).
  void IncrementRunCount(const CTestLog& log);
  // The same from a status and the log's abort, failure and warning counts.
  void IncrementRunCount(TEST_STATUS status, uint32_t aborts, uint32_t failures, uint32_t warnings);
  // "<title>\n  Tests run: %u\n    Passed: %u\n ..." from the four result counts.
  void GetSummaryString(const std::u16string& title, std::u16string& out) const;

  // ---- output locations ----
  // Records the output pane's present text end (0..0 without a pane).
  void AddOutputLoc();
  // Shows the next recorded location in the output pane; false when there is
  // none or no pane.
  bool GotoOutput();
  std::vector<CHARRANGE> OutputLocations() const;

  // The process-wide node lock (guards every node's output locations).
  static std::mutex& NodeLock();

 protected:
  // For derived classes that know their kind.
  CNodeInfo(const CNodeAttributes& attributes, CBoolTree* condition, const std::u16string& type, ENodeKind kind);

  // The suite variable of that name (fails as CVariableList::GetVariable).
  static CVariable& GetVariable(const std::u16string& name);
  // "Has Condition" when the node has a condition, else empty.
  std::u16string GetConditionString() const;
  // "Type=..\nname=value; ..\n", or the parameter line for a "Parameter".
  std::u16string BaseDiagnosticString() const;

 private:
  std::u16string ParameterDiagnosticString() const;

  ENodeKind m_Kind;
  std::u16string m_NodeType;
  CNodeAttributes m_Attributes;
  std::atomic<uint64_t> m_TotalDescendents{0};
  std::atomic<uint64_t> m_CheckedDescendents{0};
  std::unique_ptr<CBoolTree> m_pCondition;
  CNodeInfo* m_pParentNode = nullptr;
  std::vector<CHARRANGE> m_OutputLocs;  // guarded by NodeLock()
  std::atomic<uint32_t> m_RunCount{0};
  std::atomic<uint32_t> m_PassCount{0};
  std::atomic<uint32_t> m_WarningCount{0};
  std::atomic<uint32_t> m_AbortCount{0};
  std::atomic<uint32_t> m_FailCount{0};
  std::atomic<bool> m_Executing{false};
};

// A node that the runner executes one at a time.
class KX_EXPORT CCallableNode : public CNodeInfo {
 public:
  CCallableNode(const CNodeAttributes& attributes, CBoolTree* condition, const std::u16string& type,
                bool passFailTest = false);
  CCallableNode(const CCallableNode& other);
  ~CCallableNode() override;

  void SetDisplayResult(bool display) override;
  bool CanDisplayResult() const override;

  bool IsPassFailTest() const noexcept { return m_PassFailTest; }

  // Performs the node's action (Set, InfoPopup, BooleanPopup). A function
  // node does nothing here: the runner calls it through CFunctionNodeInfo::Call.
  virtual void Call() = 0;

 protected:
  CCallableNode(const CNodeAttributes& attributes, CBoolTree* condition, const std::u16string& type,
                bool passFailTest, ENodeKind kind);

 private:
  std::atomic<bool> m_DisplayResult{false};
  bool m_PassFailTest;
};

// A test function of the test module, called by name with the arguments of
// its parameter nodes.
class KX_EXPORT CFunctionNodeInfo : public CCallableNode {
 public:
  // The parameter nodes ("Parameter", in document order) are taken over.
  CFunctionNodeInfo(const CNodeAttributes& attributes, CBoolTree* condition, bool passFailTest,
                    std::vector<CNodeInfo> parameters);
  ~CFunctionNodeInfo() override;

  void SetExecuting(bool executing) override;
  // " %s Function:  %s (%s)%s\n" with type, name, label and the condition
  // text; kept until `rebuild`.
  std::u16string GetDiagnosticString(bool rebuild = false) override;
  void Call() override {}

  // Executes the node once: looks `name` up in the loaded module (a handle of
  // CDLLWrapper::GetModule), passes the parameters and turns the result, the
  // logger's verdict and any escaping exception into the node's status.
  TEST_STATUS Call(void* module, const std::u16string& name);
  // The same through a loaded module, whose export the node looks up once
  // per load and name (with its checks of where the symbol is defined); later
  // calls go through the kept address.
  TEST_STATUS Call(const CDLLWrapper& module, const std::u16string& name);

  // 64-bit slots the arguments take: 2 per PVOID and per LONGLONG by value,
  // 1 for every other parameter.
  uint64_t StackBufferSize() const;

  const std::vector<CNodeInfo>& Parameters() const noexcept { return m_Parameters; }
  TEST_STATUS Result() const noexcept { return m_Result.load(std::memory_order_relaxed); }

  // The most arguments a test function receives.
  static constexpr size_t MAX_CALL_ARGUMENTS = 20;
  // The capacity of the argument buffer.
  static constexpr size_t MAX_STACK_SLOTS = 50;

 private:
  struct CallContext;
  // The export last looked up, and for which load and name.
  struct ResolvedExport {
    uint64_t loadSerial = 0;
    std::u16string name;
    void* address = nullptr;
  };
  void* ResolveOnce(const CDLLWrapper& module, const std::u16string& name);
  TEST_STATUS CallResolved(void* function, const std::u16string& name);
  TEST_STATUS DoCall(void* function, CallContext& context);

  std::vector<CNodeInfo> m_Parameters;
  ResolvedExport m_Export;
  std::atomic<TEST_STATUS> m_Result{TEST_STATUS_SUCCESS};
  std::mutex m_DiagnosticLock;
  std::u16string m_DiagnosticString;
};

// Assigns the value of an arithmetic expression to a suite variable.
class KX_EXPORT CSetNodeInfo : public CCallableNode {
 public:
  // Takes the condition and the expression (either may be null), then binds
  // the variable named by the `variable` attribute ("Variable does not
  // exist:  <name>" when there is none; what was taken is freed again).
  CSetNodeInfo(const CNodeAttributes& attributes, CBoolTree* condition, CArithTree* expression);
  ~CSetNodeInfo() override;

  // Stores the expression's value by the variable's type. A Set without an
  // expression stores nothing.
  void Call() override;

  CVariable* Variable() const noexcept { return m_pVariable; }
  const CArithTree* Expression() const noexcept { return m_pExpression.get(); }

 private:
  std::unique_ptr<CArithTree> m_pExpression;
  CVariable* m_pVariable = nullptr;
};

// Shows the operator a message and waits until it is acknowledged.
class KX_EXPORT CInfoPopupNodeInfo : public CCallableNode {
 public:
  CInfoPopupNodeInfo(const CNodeAttributes& attributes, CBoolTree* condition);
  ~CInfoPopupNodeInfo() override;

  void Call() override;
  const std::u16string& PopupText() const noexcept { return m_PopupText; }

 private:
  std::u16string m_PopupText;
};

// Asks the operator a yes/no question and stores the answer (1 or 0) as a
// BOOL in a suite variable.
class KX_EXPORT CBoolPopupNodeInfo : public CCallableNode {
 public:
  CBoolPopupNodeInfo(const CNodeAttributes& attributes, CBoolTree* condition);
  ~CBoolPopupNodeInfo() override;

  void Call() override;
  const std::u16string& PopupText() const noexcept { return m_PopupText; }
  CVariable* Variable() const noexcept { return m_pVariable; }

 private:
  std::u16string m_PopupText;
  CVariable* m_pVariable = nullptr;
};

// A group of the main sequence and its iteration over an iterator.
class KX_EXPORT CGroupNodeInfo : public CNodeInfo {
 public:
  // Type "Group", no condition; `breakConditionType` "NonStrict" selects the
  // non-strict end test, `iterType` "Decr" counts down (exact texts).
  explicit CGroupNodeInfo(const CNodeAttributes& attributes);
  ~CGroupNodeInfo() override;

  // "Executing Group %s:  iterator=0x%x\n" while executing, else the base text.
  std::u16string GetDiagnosticString(bool rebuild = false) override;

  // The reader's children: each replaces (and frees) an earlier one.
  void SetNextIteration(CArithTree* expression);
  void SetLoopTerminate(CBoolTree* condition);
  const CArithTree* NextIteration() const noexcept { return m_pNextIteration.get(); }
  const CBoolTree* LoopTerminate() const noexcept { return m_pLoopTerminate.get(); }

  // Starts an iteration: from, to, interval and iterator from the attributes
  // (read afresh: they may name variables), the iterator variable bound and
  // set. "No such iterator: <name>" when `iterator` names no variable. Outside
  // a Debug run, a range whose end the iterator can never reach is refused
  // (CheckIterationCanEnd).
  void InitIteration();

  // Throws CTestSuiteException when this group's iteration, as its
  // attributes stand, can never end by its range: a BYTE, SHORT or BOOL
  // iterator with `to` beyond what the variable can hold, a non-strict count
  // up to 0xFFFFFFFF, or a step of 0 with no iterator variable a test could
  // move. A loop-termination condition or a next-iteration expression takes
  // the range's place, so such groups are not checked. With `atLoad`, values
  // that name variables are not judged (a Set may still change them).
  void CheckIterationCanEnd(bool atLoad) const;

  // The range test after a pass: true when the iteration is done.
  bool RangeDone() const noexcept;
  // Moves the iterator one step (next-iteration expression, else the
  // iterator variable's value plus or minus the interval) and mirrors it
  // into the iterator variable.
  void AdvanceIterator();

  uint32_t From() const noexcept { return m_From; }
  uint32_t To() const noexcept { return m_To; }
  uint32_t Interval() const noexcept { return m_Interval; }
  uint32_t Iterator() const noexcept { return m_Iterator.load(std::memory_order_relaxed); }
  bool CountUp() const noexcept { return m_CountUp; }
  bool StrictBreak() const noexcept { return m_StrictBreak; }
  CVariable* IteratorVariable() const noexcept { return m_pIteratorVariable; }

 private:
  void StoreIterator(uint32_t value);

  std::unique_ptr<CArithTree> m_pNextIteration;
  std::unique_ptr<CBoolTree> m_pLoopTerminate;
  uint32_t m_From = 0;
  uint32_t m_To = 1;
  std::atomic<uint32_t> m_Iterator{0};
  uint32_t m_Interval = 1;
  bool m_CountUp = true;
  CVariable* m_pIteratorVariable = nullptr;
  bool m_StrictBreak = true;
};
