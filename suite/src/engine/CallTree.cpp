// The runner object: what the reader fills, configuration variables, run
// modes per suite file, cancellation and the walk over the suite tree.
#include <planreader/engine/CallTree.h>

#include <planreader/engine/DLLWrapper.h>
#include <planreader/engine/EngineMessages.h>
#include <planreader/engine/RunReport.h>

#include <planreader/reader/Variables.h>

#include <benchcore/IniArgs.h>
#include <benchcore/TestSuiteLog.h>
#include <benchcore/UIUpdate.h>
#include <corekit/exceptions.h>
#include <platform/single_run_guard.h>

#include <array>

#include "EngineText.h"

using kx::engine::Format;
using kx::engine::U16;
using kx::engine::U8;

// One slot per thread, so ApplyCancelOfCurrentRun finds the runner of the calling thread without
// being handed it; a thread without a run sees null.
thread_local CCallTree* CCallTree::t_RunningTree = nullptr;

CCallTree::CCallTree(const CIniArgs* iniArgs) {
  // Arguments passed in win over the application's own; with neither, the wait between tests stays
  // 0.
  if (iniArgs == nullptr && CAppState::HasIniArgs()) iniArgs = &CAppState::GetIniArgs();
  uint32_t wait = 0;
  if (iniArgs != nullptr) iniArgs->GetArg("Tarkel", "BetweenTestWaitPeriod", wait);
  // Development mode overrides a configured wait.
  if (CAppState::GetDevelopmentMode()) wait = 0;
  m_BetweenTestWaitPeriod = wait;
}

CCallTree::~CCallTree() {
  // Nodes and tree go before the module, so nothing they hold can outlast the library it came
  // from.
  m_InitNodes.clear();
  m_ExitNodes.clear();
  m_Tree.Clear();
  ReleaseModule();
}

void CCallTree::ClearTree() {
  m_SuiteContainsTest = false;
  // Reset before the tree is emptied; otherwise GetNextItem would continue from an item that no
  // longer exists.
  m_CurrentItem = nullptr;
  m_InitNodes.clear();
  m_ExitNodes.clear();
  m_Tree.Clear();
  // Cleared only after the nodes are gone, since the action nodes hold plain pointers to these
  // variables. The run modes recorded per suite file are not touched, so they survive a reload.
  CVariableList::Clear();
  ReleaseModule();
}

void CCallTree::AddInitNode(CNodeInfo* node) {
  std::unique_ptr<CNodeInfo> owned(node);  // freed even when the list cannot grow
  m_InitNodes.push_back(std::move(owned));
}

void CCallTree::AddExitNode(CNodeInfo* node) {
  std::unique_ptr<CNodeInfo> owned(node);
  m_ExitNodes.push_back(std::move(owned));
}

CSuiteTreeItem* CCallTree::AddToTree(int32_t depth, const std::u16string& text, CNodeInfo* node) {
  return m_Tree.AddToDisplay(text, depth, node);
}

// The sanitizer edits a narrow string in place, hence the conversion there and back.
void CCallTree::SetLogFileName(const std::u16string& name) {
  std::string narrow = U8(name);
  CTestSuiteLog::SanitizeFileName(narrow);
  m_LogFileName = U16(narrow);
}

bool CCallTree::VariableExists(const std::u16string& name) const { return CVariableList::VariableExists(name); }
ERunType CCallTree::GetRunType() const { return CAppState::GetRunType(); }
void CCallTree::SetRunType(ERunType runType) { CAppState::SetRunType(runType); }

void CCallTree::BetweenTestWaitPeriod(uint32_t milliseconds) noexcept { m_BetweenTestWaitPeriod = milliseconds; }

void CCallTree::ProcessConfig(const CNodeAttributes& attributes, CVariable& variable) {
  const auto found = attributes.find(u"KXconfig");
  // Without the attribute this is an ordinary variable and stays unchanged.
  if (found == attributes.end()) return;
  static const std::array<std::u16string, 4> kKinds{u"LOG_TYPE", u"DEBUG_MODE", u"PROMPT_FOR_PARAMS",
                                                     u"RT_DISPLAY_TEXT"};
  const std::u16string& kind = found->second;
  bool known = false;
  for (const std::u16string& candidate : kKinds) known = known || candidate == kind;
  // Kinds match exactly, including case, so "debug_mode" is refused. The exception comes before
  // the variable or the application state is changed.
  if (!known) {
    throw CTestSuiteException(
        Format("Invalid test suite special configuration variable type: %s", U8(kind).c_str()));
  }
  // Held to the end of the function, so the kind and the value it brings appear together to other
  // users of the lock. LOG_TYPE needs nothing beyond the recorded kind.
  auto lock = CVariableList::Lock();
  variable.m_ConfigType = kind;
  if (kind == u"PROMPT_FOR_PARAMS") {
    CAppState::SupportsPromptStateChange(true);
  } else if (kind == u"RT_DISPLAY_TEXT") {
    // A test module that gets this variable writes live text into the
    // output window's buffer (null without an output window).
    variable.m_Type = ePVOID;
    variable.SetValue(reinterpret_cast<uintptr_t>(CUIUpdate::GetBuffer()));
  } else if (kind == u"DEBUG_MODE") {
    // Debug needs both a value attribute and a non-zero low half of the value: 1 selects debug,
    // while 0 or a missing attribute selects compliance.
    const bool debug = attributes.count(u"value") != 0 && static_cast<uint32_t>(variable.Value()) != 0;
    CAppState::SetRunType(debug ? RUN_TYPE_DEBUG : RUN_TYPE_COMPLIANCE);
  }
}

// Records the mode for the current suite file only; the application's run type changes when
// UpdateDebugMode is called for that file.
void CCallTree::SetDebugMode(ERunType mode) {
  RunMode& record = m_RunModes[m_CurrentXMLFileName];
  record.set = true;
  record.mode = mode;
}

void CCallTree::UpdateDebugMode() {
  const auto found = m_RunModes.find(m_CurrentXMLFileName);
  // A file without a recorded mode leaves the run type as it is, including one that ProcessConfig
  // took from the suite.
  if (found != m_RunModes.end() && found->second.set) CAppState::SetRunType(found->second.mode);
}

void CCallTree::CheckLoadedSuite() const {
  for (CSuiteTreeItem* item = m_Tree.GetRootItem(); item != nullptr;) {
    // Items without a node, and nodes that are not groups, are passed over.
    if (CNodeInfo* node = item->Node()) {
      if (CGroupNodeInfo* group = node->AsGroup()) group->CheckIterationCanEnd(true);
    }
    // Every top-level item and its subtree.
    CSuiteTreeItem* next = CSuiteTree::NextOne(item, nullptr);
    item = next;
  }
}

void CCallTree::Cancel() {
  // Only the request is recorded here: the report's entries belong to the
  // run thread, which marks them at its next check or, at the latest, before
  // the running test's result is settled (ApplyCancelOfCurrentRun).
  m_DoCancel = true;
  // Signalled after the flag is stored, so a thread woken by the event already finds the request
  // in CancelSeen.
  m_CancelEvent.Set();
}

void CCallTree::ApplyCancelOfCurrentRun() {
  if (CCallTree* runner = t_RunningTree) runner->CancelSeen();
}

// Called on the run thread. The first call after a request marks the log as aborted; later calls
// just return true, so the mark is set once however often the run checks.
bool CCallTree::CancelSeen() {
  if (!m_DoCancel.load()) return false;
  if (!m_CancelMarked) {
    m_CancelMarked = true;
    if (m_pTestSuiteLog != nullptr) m_pTestSuiteLog->SetAbortedByUser();
  }
  return true;
}

bool CCallTree::ValidNodeType(const CNodeInfo* node) noexcept {
  if (node == nullptr) return false;
  // The root has no kind tested here and is recognized by its type text.
  return node->IsCallable() || node->Kind() == ENodeKind::Group || node->GetType() == u"Root";
}

// Narrower than ValidNodeType: being a group or the root is not enough here, the node must be
// callable.
bool CCallTree::ValidSimpleGroupNodeType(const CNodeInfo* node) noexcept {
  return node != nullptr && node->IsCallable();
}

CFormatInfo CCallTree::ErrorFormat() {
  return CFormatInfo(KXColor{255, 0, 0, 255}, true, static_cast<ETextStrength>(900));
}

CFormatInfo CCallTree::AlertFormat() {
  CFormatInfo format;
  format.setBold(static_cast<ETextStrength>(700), true);
  format.setColor(0x0000FFu);
  return format;
}

IRunReport& CCallTree::RunReport() noexcept {
  // A report set from outside wins; otherwise the runner creates its own on first use and returns
  // the same one afterwards.
  if (m_pRunReport != nullptr) return *m_pRunReport;
  if (!m_pOwnRunReport) m_pOwnRunReport = std::make_unique<CSuiteLogRunReport>();
  return *m_pOwnRunReport;
}

CVariable* CCallTree::FindConfig(const std::u16string& kind) const { return CVariableList::GetConfig(kind); }

// Also restarts the walk: the next GetNextItem continues with the root's first child.
CSuiteTreeItem* CCallTree::GetRootItem() {
  m_CurrentItem = m_Tree.GetRootItem();
  return m_CurrentItem;
}

// Steps through the first top-level item and its subtree, ending with null. After that null the
// next call begins again at the root, so a caller must stop at the first null. An empty tree gives
// null at once.
CSuiteTreeItem* CCallTree::GetNextItem() {
  CSuiteTreeItem* top = m_Tree.GetRootItem();
  if (m_CurrentItem == nullptr) {
    m_CurrentItem = top;
  } else if (m_CurrentItem == top) {
    m_CurrentItem = top->FirstChild();
  } else {
    m_CurrentItem = CSuiteTree::NextOne(m_CurrentItem, top);
    // Coming back to the top means the subtree is done. Without this the next call would descend
    // into the first child again and the walk would never end.
    if (m_CurrentItem == top) m_CurrentItem = nullptr;
  }
  return m_CurrentItem;
}

void CCallTree::ReleaseModule() noexcept { m_pDLL.reset(); }
