// The node base, callable nodes and their counting, texts and output places.
#include <planreader/engine/NodeInfo.h>

#include <planreader/engine/OutputPane.h>
#include <planreader/reader/ParseTree.h>
#include <planreader/reader/Variables.h>

#include <benchcore/AppState.h>
#include <benchcore/TestLog.h>
#include <corekit/exceptions.h>

#include "EngineText.h"
#include "RunState.h"

using kx::engine::Format;
using kx::engine::U16;
using kx::engine::U8;

namespace {

// Keeps what a running tree needs to know about its nodes: attributes, an optional condition,
// result counters, an executing flag and the places in the output pane where each visit's text
// began. The runner calls AddOutputLoc when it reaches a node and IncrementRunCount once a result
// is known; GotoOutput later jumps through the recorded places. Counters and flags are atomics,
// while the places sit behind one mutex shared by all nodes. A lookup that finds no attribute
// returns a reference to the string below, so it must outlive its callers.
const std::u16string kEmpty;

}  // namespace

// ---------------------------------------------------------------------------
// CNodeInfo

CNodeInfo::CNodeInfo(const CNodeAttributes& attributes, CBoolTree* condition, const std::u16string& type)
    : CNodeInfo(attributes, condition, type, ENodeKind::Plain) {}

// Takes ownership of condition; null means the node runs unconditionally. The kind must match the
// class really being built, because the As... functions cast on it alone.
CNodeInfo::CNodeInfo(const CNodeAttributes& attributes, CBoolTree* condition, const std::u16string& type,
                     ENodeKind kind)
    : m_Kind(kind), m_NodeType(type), m_Attributes(attributes), m_pCondition(condition) {}

// The condition has one owner and is not copied, so Condition() answers true on the copy. The
// counters are read one after another; a copy taken while a run is counting may mix values from
// before and after a result.
CNodeInfo::CNodeInfo(const CNodeInfo& other)
    : m_Kind(other.m_Kind),
      m_NodeType(other.m_NodeType),
      m_Attributes(other.m_Attributes),
      m_TotalDescendents(other.GetTotalDescendents()),
      m_CheckedDescendents(other.GetCheckedDescendents()),
      m_pParentNode(other.m_pParentNode),
      m_OutputLocs(other.OutputLocations()),
      m_RunCount(other.RunCount()),
      m_PassCount(other.PassCount()),
      m_WarningCount(other.WarningCount()),
      m_AbortCount(other.AbortCount()),
      m_FailCount(other.FailCount()),
      m_Executing(other.IsExecuting()) {}

// Unlike a copy, a move carries the condition along. The counters and the executing flag are
// merely read, so the source keeps its own.
CNodeInfo::CNodeInfo(CNodeInfo&& other) noexcept
    : m_Kind(other.m_Kind),
      m_NodeType(std::move(other.m_NodeType)),
      m_Attributes(std::move(other.m_Attributes)),
      m_TotalDescendents(other.GetTotalDescendents()),
      m_CheckedDescendents(other.GetCheckedDescendents()),
      m_pCondition(std::move(other.m_pCondition)),
      m_pParentNode(other.m_pParentNode),
      m_RunCount(other.RunCount()),
      m_PassCount(other.PassCount()),
      m_WarningCount(other.WarningCount()),
      m_AbortCount(other.AbortCount()),
      m_FailCount(other.FailCount()),
      m_Executing(other.IsExecuting()) {
  // The source's places may be in use by another thread, and the lock cannot be held in the
  // initializer list, so they are moved here.
  std::lock_guard<std::mutex> lock(NodeLock());
  m_OutputLocs = std::move(other.m_OutputLocs);
}

// Follows the copy constructor: the target's own condition is destroyed and none is taken over
// from the source.
CNodeInfo& CNodeInfo::operator=(const CNodeInfo& other) {
  if (this == &other) return *this;
  m_Kind = other.m_Kind;
  m_NodeType = other.m_NodeType;
  m_Attributes = other.m_Attributes;
  SetTotalDescendents(other.GetTotalDescendents());
  SetCheckedDescendents(other.GetCheckedDescendents());
  m_pCondition.reset();
  m_pParentNode = other.m_pParentNode;
  // Fetched before the lock below is taken: OutputLocations() locks the same non-recursive mutex,
  // and calling it inside the block would deadlock.
  std::vector<CHARRANGE> locations = other.OutputLocations();
  {
    std::lock_guard<std::mutex> lock(NodeLock());
    m_OutputLocs = std::move(locations);
  }
  m_RunCount = other.RunCount();
  m_PassCount = other.PassCount();
  m_WarningCount = other.WarningCount();
  m_AbortCount = other.AbortCount();
  m_FailCount = other.FailCount();
  m_Executing = other.IsExecuting();
  return *this;
}

// Waits for an AddOutputLoc or GotoOutput still under way in another thread. The members
// themselves go after the lock is released, so no new call may start by then.
CNodeInfo::~CNodeInfo() {
  std::lock_guard<std::mutex> lock(NodeLock());
  m_OutputLocs.clear();
}

// One mutex serves every node, so a move between two nodes needs a single lock and no lock order.
// It is not recursive: code holding it must not call a function that takes it.
std::mutex& CNodeInfo::NodeLock() {
  static std::mutex lock;
  return lock;
}

CCallableNode* CNodeInfo::AsCallable() { return IsCallable() ? static_cast<CCallableNode*>(this) : nullptr; }
// The cast is unchecked beyond the stored kind. Only an exact Function kind matches, whereas
// AsCallable accepts whatever IsCallable does.
CFunctionNodeInfo* CNodeInfo::AsFunction() {
  return m_Kind == ENodeKind::Function ? static_cast<CFunctionNodeInfo*>(this) : nullptr;
}
CGroupNodeInfo* CNodeInfo::AsGroup() {
  return m_Kind == ENodeKind::Group ? static_cast<CGroupNodeInfo*>(this) : nullptr;
}

// A plain node ignores the setting and always answers true; CCallableNode keeps a real flag.
void CNodeInfo::SetDisplayResult(bool) {}
bool CNodeInfo::CanDisplayResult() const { return true; }
void CNodeInfo::SetExecuting(bool executing) { m_Executing.store(executing, std::memory_order_relaxed); }
std::u16string CNodeInfo::GetDiagnosticString(bool) { return BaseDiagnosticString(); }

std::u16string CNodeInfo::GetAttribute(const std::u16string& name) const { return AttributeRef(name); }

// Returns a reference into the attribute map, or to kEmpty, without copying. A missing attribute
// therefore looks the same as an empty one, and Confirm(name, u"") is true for both.
const std::u16string& CNodeInfo::AttributeRef(const std::u16string& name) const {
  const auto found = m_Attributes.find(name);
  return found != m_Attributes.end() ? found->second : kEmpty;
}

bool CNodeInfo::Confirm(const std::u16string& name, const std::u16string& value) const {
  return AttributeRef(name) == value;
}

bool CNodeInfo::Confirm(const std::u16string& name1, const std::u16string& value1, const std::u16string& name2,
                        const std::u16string& value2) const {
  return Confirm(name1, value1) && Confirm(name2, value2);
}

bool CNodeInfo::Confirm(const std::u16string& name1, const std::u16string& value1, const std::u16string& name2,
                        const std::u16string& value2, const std::u16string& name3,
                        const std::u16string& value3) const {
  return Confirm(name1, value1, name2, value2) && Confirm(name3, value3);
}

// Negative amounts work through unsigned wraparound: -1 is widened to 2^64-1, and adding that to 5
// leaves 4. Nothing stops the count from passing below zero, so removals must match earlier
// additions.
void CNodeInfo::AddChecks(int32_t amount) noexcept {
  m_CheckedDescendents.fetch_add(static_cast<uint64_t>(static_cast<int64_t>(amount)), std::memory_order_relaxed);
}

// Takes ownership and destroys the former condition; null makes the node unconditional.
void CNodeInfo::AddCondition(CBoolTree* condition) { m_pCondition.reset(condition); }

// A debug run answers true without executing the condition, so whatever evaluating it would do
// does not happen either.
bool CNodeInfo::Condition() const {
  if (!m_pCondition) return true;
  if (CAppState::GetRunType() == RUN_TYPE_DEBUG) return true;
  return m_pCondition->Execute();
}

void CNodeInfo::ResetRunCount() noexcept {
  m_RunCount = 0;
  m_PassCount = 0;
  m_WarningCount = 0;
  m_AbortCount = 0;
  m_FailCount = 0;
}

void CNodeInfo::IncrementRunCount(const CTestLog& log) {
  IncrementRunCount(log.TestStatus(), log.AbortCount(), log.FailureCount(), log.WarningCount());
}

// Raises exactly one result counter, the most severe that either the status or the entry's counts
// call for: abort, then fail, then warning, then pass. A success status with two failures in the
// entry thus counts as one failed run. A status with none of these bits and no counts throws,
// which is why a call made without a logger is classified before it is counted.
void CNodeInfo::IncrementRunCount(TEST_STATUS status, uint32_t aborts, uint32_t failures, uint32_t warnings) {
  m_RunCount.fetch_add(1, std::memory_order_relaxed);
  if ((status & TEST_STATUS_ABORT) != 0 || aborts > 0) {
    m_AbortCount.fetch_add(1, std::memory_order_relaxed);
  } else if ((status & TEST_STATUS_FAIL) != 0 || failures > 0) {
    m_FailCount.fetch_add(1, std::memory_order_relaxed);
  } else if ((status & TEST_STATUS_WARNING) != 0 || warnings > 0) {
    m_WarningCount.fetch_add(1, std::memory_order_relaxed);
  } else if ((status & (TEST_STATUS_INFO | TEST_STATUS_SUCCESS)) != 0) {
    m_PassCount.fetch_add(1, std::memory_order_relaxed);
  } else {
    throw KXRunTimeException(Format("Unexpected return code: 0x%08X", status));
  }
}

// The total is the sum of the four result counters, not m_RunCount, so the printed lines add up: 3
// passed, 1 with warnings and 2 failed give 6.
void CNodeInfo::GetSummaryString(const std::u16string& title, std::u16string& out) const {
  const uint32_t pass = PassCount();
  const uint32_t warn = WarningCount();
  const uint32_t fail = FailCount();
  const uint32_t abort = AbortCount();
  out = U16(Format("%s\n  Tests run: %u\n    Passed: %u\n    Passed (with warnings): %u\n    Failed: %u    "
                   "Failed (Aborted): %u\n",
                   U8(title).c_str(), pass + warn + fail + abort, pass, warn, fail, abort));
}

// Records the pane's current end, so a later jump lands where this visit's text starts. Without a
// pane a {0, 0} entry is still added, one for each visit. The lock is held during GetTextEnd, so
// the pane must not call back into a node's place functions.
void CNodeInfo::AddOutputLoc() {
  std::lock_guard<std::mutex> lock(NodeLock());
  IOutputPane* pane = GetOutputPane();
  m_OutputLocs.push_back(pane != nullptr ? pane->GetTextEnd() : CHARRANGE{0, 0});
}

// The pane works on the list itself, under the lock. False means there is no pane or the node has
// not been reached yet.
bool CNodeInfo::GotoOutput() {
  std::lock_guard<std::mutex> lock(NodeLock());
  IOutputPane* pane = GetOutputPane();
  if (pane == nullptr || m_OutputLocs.empty()) return false;
  return pane->GotoNext(m_OutputLocs);
}

// Returns a copy, so the caller can walk it without holding the lock.
std::vector<CHARRANGE> CNodeInfo::OutputLocations() const {
  std::lock_guard<std::mutex> lock(NodeLock());
  return m_OutputLocs;
}

CVariable& CNodeInfo::GetVariable(const std::u16string& name) { return CVariableList::GetVariable(name); }

std::u16string CNodeInfo::GetConditionString() const { return m_pCondition ? u"Has Condition" : u""; }

// A Group node with attributes a=1 and b=2 gives "Type=Group", a line break, "a=1; b=2" and
// another line break. Parameter nodes have a format of their own.
std::u16string CNodeInfo::BaseDiagnosticString() const {
  if (m_NodeType == u"Parameter") return ParameterDiagnosticString();
  std::u16string text = u"Type=";
  text += m_NodeType.empty() ? u"<unknown>" : m_NodeType;
  text += u"\n";
  bool first = true;
  for (const auto& [name, value] : m_Attributes) {
    if (!first) text += u"; ";
    first = false;
    text += name;
    text += u"=";
    text += value;
  }
  text += u"\n";
  return text;
}

// Name x, type int, passed byVal and value 5 give: x (int,byVal) = "5", indented by two spaces. A
// value beginning with $ names a variable, whose text follows in brackets.
std::u16string CNodeInfo::ParameterDiagnosticString() const {
  const std::u16string& type = AttributeRef(u"type");
  const std::u16string& value = AttributeRef(u"value");
  const std::u16string& passed = AttributeRef(u"passed");
  const std::u16string& name = AttributeRef(u"name");
  std::u16string valueText = u"\"" + value + u"\"";
  if (!value.empty() && value.front() == u'$') {
    // Held until the end of the block because variableText is a bare pointer that must be copied
    // into valueText while the variable cannot change.
    auto lock = CVariableList::Lock();
    CVariable& variable = CVariableList::GetVariable(value);
    const char16_t* variableText = nullptr;
    variable.GetDiagnosticString(&variableText, passed == u"byRef");
    // In a debug run that only validates, the variable's name is shown without its value.
    const bool validateOnlyDebug = kx::engine::OnlyValidating() && CAppState::GetRunType() == RUN_TYPE_DEBUG;
    if (!validateOnlyDebug) {
      valueText += u": [";
      valueText += variableText != nullptr ? std::u16string(variableText) : std::u16string(u"<NO VALUE>");
      valueText += u"]";
    }
  }
  // The temporaries from U8 live until the whole expression ends, so the pointers handed to Format
  // stay valid during the call.
  return U16(Format("  %s (%s,%s) = %s\n", name.empty() ? "<Param>" : U8(name).c_str(), U8(type).c_str(),
                    U8(passed).c_str(), U8(valueText).c_str()));
}

// ---------------------------------------------------------------------------
// CCallableNode

CCallableNode::CCallableNode(const CNodeAttributes& attributes, CBoolTree* condition, const std::u16string& type,
                             bool passFailTest)
    : CCallableNode(attributes, condition, type, passFailTest, ENodeKind::Callable) {}

CCallableNode::CCallableNode(const CNodeAttributes& attributes, CBoolTree* condition, const std::u16string& type,
                             bool passFailTest, ENodeKind kind)
    : CNodeInfo(attributes, condition, type, kind), m_PassFailTest(passFailTest) {}

// The base copy leaves the condition behind, so a copied callable node is unconditional.
CCallableNode::CCallableNode(const CCallableNode& other)
    : CNodeInfo(other), m_DisplayResult(other.CanDisplayResult()), m_PassFailTest(other.m_PassFailTest) {}

CCallableNode::~CCallableNode() = default;

void CCallableNode::SetDisplayResult(bool display) { m_DisplayResult.store(display, std::memory_order_relaxed); }
bool CCallableNode::CanDisplayResult() const { return m_DisplayResult.load(std::memory_order_relaxed); }
