// The suite tree display: the small filler through which items go into the
// suite tree shown by the tree view, and through which the runner asks for a
// repaint. The items themselves live in the engine's suite tree (CSuiteTree);
// the display reaches it through the tree view it is bound to.
#pragma once

#include <platform/export.h>

#include <cstdint>
#include <string>

class CNodeInfo;
class CSuiteTree;
class CSuiteTreeItem;
class CTreeWithDataCtrl;

class KX_EXPORT CDocDisplay {
 public:
  CDocDisplay();
  explicit CDocDisplay(CTreeWithDataCtrl& tree);
  ~CDocDisplay();
  CDocDisplay(const CDocDisplay&) = delete;
  CDocDisplay& operator=(const CDocDisplay&) = delete;

  // Binds the display to a tree view (null unbinds; every operation then does
  // nothing). GUI thread.
  void Bind(CTreeWithDataCtrl* tree);
  CTreeWithDataCtrl* Tree() const { return m_pTree; }

  // Inserts an item with a text at a nesting level (1 = top level) and the
  // node (may be null, taken over) into the shown suite tree; null when no
  // tree is bound (the node is then freed).
  CSuiteTreeItem* AddToDisplay(const std::u16string& text, int32_t level, CNodeInfo* node);
  // Removes every item and its node.
  void Clear();
  // 1 when the item's box is ticked, else 0.
  int32_t GetCheck(const CSuiteTreeItem* item) const;
  // Repaints the tree (any thread: the repaint is queued).
  void UpdateDisplay();
  void ReadOnly(bool readOnly);
  bool ReadOnly() const;

 private:
  CSuiteTree* SuiteTree() const;

  CTreeWithDataCtrl* m_pTree = nullptr;
};
