// The suite tree display over the tree view.
#include <planreader/views/DocDisplay.h>

#include <planreader/engine/NodeInfo.h>
#include <planreader/engine/SuiteTree.h>
#include <planreader/views/qt/TreeWithDataCtrl.h>

#include <memory>

// Passes display calls on to a tree view that it points to but does not own. The tree can be bound
// late or unbound with null; meanwhile calls that need it do nothing or return null or false.
CDocDisplay::CDocDisplay() = default;

CDocDisplay::CDocDisplay(CTreeWithDataCtrl& tree) : m_pTree(&tree) {}

CDocDisplay::~CDocDisplay() = default;

void CDocDisplay::Bind(CTreeWithDataCtrl* tree) { m_pTree = tree; }

CSuiteTree* CDocDisplay::SuiteTree() const { return m_pTree != nullptr ? m_pTree->SuiteTree() : nullptr; }

// The node's ownership passes in with the call, so the caller must not delete it, even when null
// comes back.
CSuiteTreeItem* CDocDisplay::AddToDisplay(const std::u16string& text, int32_t level, CNodeInfo* node) {
  CSuiteTree* tree = SuiteTree();
  if (tree == nullptr) {
    delete node;  // taken over, as the tree would have
    return nullptr;
  }
  return tree->AddToDisplay(text, level, node);
}

void CDocDisplay::Clear() {
  if (CSuiteTree* tree = SuiteTree()) tree->Clear();
}

// Reads the item alone, so it needs no bound tree.
int32_t CDocDisplay::GetCheck(const CSuiteTreeItem* item) const { return CSuiteTree::IsChecked(item) ? 1 : 0; }

void CDocDisplay::UpdateDisplay() {
  if (m_pTree != nullptr) m_pTree->RequestRepaint();
}

void CDocDisplay::ReadOnly(bool readOnly) {
  if (m_pTree != nullptr) m_pTree->ReadOnly(readOnly);
}

bool CDocDisplay::ReadOnly() const { return m_pTree != nullptr && m_pTree->ReadOnly(); }
