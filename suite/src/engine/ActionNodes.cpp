// The action nodes: Set, InfoPopup and BooleanPopup.
#include <planreader/engine/EngineMessages.h>
#include <planreader/engine/NodeInfo.h>

#include <planreader/reader/ParseTree.h>
#include <planreader/reader/Variables.h>

#include <benchcore/OutputBuffer.h>
#include <benchcore/UIUpdate.h>

#include "EngineText.h"
#include "RunState.h"

using kx::engine::OnlyValidating;

namespace {

// The frame of every action: run permission, output location, executing
// flag around the action, then the display flag.
template <class Action>
void RunActionFrame(CCallableNode& node, Action&& action) {
  // A node whose condition fails leaves no trace: no output location, no executing flag and no
  // display flag.
  if (!node.Condition()) return;
  node.AddOutputLoc();
  node.SetExecuting(true);
  // A return inside the action leaves only the lambda, so the two flag calls below still run when
  // an action stops early.
  action();
  node.SetDisplayResult(true);
  node.SetExecuting(false);
}

// The node keeps the address of the list's own entry and does not own it. CCallTree::ClearTree
// therefore destroys the tree before it clears the variable list.
CVariable* BindVariable(const CNodeInfo& node) { return &CVariableList::GetVariable(node.AttributeRef(u"variable")); }

}  // namespace

// ---------------------------------------------------------------------------
// Set

CSetNodeInfo::CSetNodeInfo(const CNodeAttributes& attributes, CBoolTree* condition, CArithTree* expression)
    : CCallableNode(attributes, condition, u"Set", false, ENodeKind::Set), m_pExpression(expression) {
  m_pVariable = BindVariable(*this);
}

CSetNodeInfo::~CSetNodeInfo() = default;

void CSetNodeInfo::Call() {
  RunActionFrame(*this, [this] {
    const bool validateOnly = OnlyValidating();
    // Only validation in a debug run skips the assignment; validation in any other run still
    // evaluates and stores. Without an expression the variable keeps its value, which is still
    // reported below.
    if (!(validateOnly && kx::engine::DebugRun()) && m_pExpression) {
      // Evaluated before the lock is taken, so the lock covers only the store. A result of 6
      // becomes 1 in a BOOL, and 0xFFFFFFFF reaches a LONGLONG as 4294967295, not -1.
      const uint32_t value = m_pExpression->Execute();
      auto lock = CVariableList::Lock();
      // BOOL keeps 1 or 0; every other type its low bits, PVOID and LONGLONG
      // the value zero-extended.
      m_pVariable->StoreTyped(m_pVariable->m_Type == eBOOL ? (value != 0 ? 1 : 0) : uint64_t{value});
    }
    if (validateOnly) return;
    COutputBuffer* buffer = CUIUpdate::GetBuffer();
    if (buffer == nullptr) return;
    std::string text;
    {
      // The diagnostic is copied into text while the lock is held, because the pointer may refer
      // to the variable's own storage. The buffer is then written without the lock.
      auto lock = CVariableList::Lock();
      const char16_t* diagnostic = nullptr;
      m_pVariable->GetDiagnosticString(&diagnostic, false);
      if (diagnostic == nullptr) return;
      text = kx::engine::U8(diagnostic);
    }
    buffer->AddVerbose(text, 0, kx::engine::kDiagnosticColor);
  });
}

// ---------------------------------------------------------------------------
// InfoPopup

CInfoPopupNodeInfo::CInfoPopupNodeInfo(const CNodeAttributes& attributes, CBoolTree* condition)
    : CCallableNode(attributes, condition, u"InfoPopup", false, ENodeKind::InfoPopup),
      m_PopupText(AttributeRef(u"text")) {}

CInfoPopupNodeInfo::~CInfoPopupNodeInfo() = default;

void CInfoPopupNodeInfo::Call() {
  RunActionFrame(*this, [this] {
    // Validation must not wait for an operator, so no box opens.
    if (OnlyValidating()) return;
    EngineMessageBox(m_PopupText, u"", EMessageBoxIcon::Information, EMessageBoxButtons::Ok);
  });
}

// ---------------------------------------------------------------------------
// BooleanPopup

CBoolPopupNodeInfo::CBoolPopupNodeInfo(const CNodeAttributes& attributes, CBoolTree* condition)
    : CCallableNode(attributes, condition, u"BooleanPopup", false, ENodeKind::BoolPopup),
      m_PopupText(AttributeRef(u"text")) {
  m_pVariable = BindVariable(*this);
}

CBoolPopupNodeInfo::~CBoolPopupNodeInfo() = default;

void CBoolPopupNodeInfo::Call() {
  RunActionFrame(*this, [this] {
    if (OnlyValidating()) return;
    const EMessageBoxAnswer answer =
        EngineMessageBox(m_PopupText, u"", EMessageBoxIcon::Question, EMessageBoxButtons::YesNo);
    // Locked only after the answer is in; taken earlier, the lock would block other users of the
    // variables for as long as the box is open.
    auto lock = CVariableList::Lock();
    // The variable becomes a BOOL whatever type it had before, and an answer other than Yes stores
    // 0.
    m_pVariable->m_Type = eBOOL;
    m_pVariable->m_Value[0] = answer == EMessageBoxAnswer::Yes ? 1 : 0;
  });
}
