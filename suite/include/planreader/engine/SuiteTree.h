// The suite tree: the main sequence of a loaded suite as items with a text, a
// check box and a node. It is the engine's own model: the reader fills it
// (AddToDisplay), the runner walks it (NextOne, pre-order), the views show
// it and change its checks. No widget is involved; a view attaches as an
// observer.
//
// Threads: items are added, removed and (un)checked on the GUI thread while
// no run is going on; the run thread only walks the structure and reads the
// check boxes and nodes, so the structure needs no lock. The check box of an
// item is an atomic because a view may redraw while the run thread reads it.
#pragma once

#include <platform/export.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CNodeInfo;
class CSuiteTree;

class KX_EXPORT CSuiteTreeItem {
 public:
  CSuiteTreeItem(const CSuiteTreeItem&) = delete;
  CSuiteTreeItem& operator=(const CSuiteTreeItem&) = delete;
  ~CSuiteTreeItem();

  const std::u16string& Text() const noexcept { return m_Text; }
  CNodeInfo* Node() const noexcept { return m_pNode.get(); }
  CSuiteTreeItem* Parent() const noexcept { return m_pParent; }
  CSuiteTreeItem* FirstChild() const noexcept { return m_pFirstChild; }
  CSuiteTreeItem* LastChild() const noexcept { return m_pLastChild; }
  CSuiteTreeItem* NextSibling() const noexcept { return m_pNextSibling; }
  CSuiteTreeItem* PrevSibling() const noexcept { return m_pPrevSibling; }
  // Depth below the top level (a top-level item is 0).
  int32_t Depth() const noexcept { return m_Depth; }
  // Index among its parent's children (or among the top-level items).
  int32_t Row() const noexcept { return m_Row; }
  bool IsChecked() const noexcept { return m_Checked.load(std::memory_order_relaxed); }

 private:
  friend class CSuiteTree;
  CSuiteTreeItem(std::u16string text, CSuiteTreeItem* parent, int32_t depth, int32_t row);

  std::u16string m_Text;
  std::unique_ptr<CNodeInfo> m_pNode;
  CSuiteTreeItem* m_pParent;
  CSuiteTreeItem* m_pFirstChild = nullptr;
  CSuiteTreeItem* m_pLastChild = nullptr;
  CSuiteTreeItem* m_pNextSibling = nullptr;
  CSuiteTreeItem* m_pPrevSibling = nullptr;
  int32_t m_Depth;
  int32_t m_Row;
  std::atomic<bool> m_Checked{false};
};

// Told about changes of the tree. Structure and check changes arrive on the
// thread that makes them (the GUI thread); RepaintRequested may arrive on the
// run thread and must only schedule a repaint, never wait.
class KX_EXPORT ISuiteTreeObserver {
 public:
  virtual ~ISuiteTreeObserver();
  virtual void ItemInserted(CSuiteTreeItem* item) = 0;
  virtual void TreeCleared() = 0;
  virtual void CheckChanged(CSuiteTreeItem* item) = 0;
  virtual void RepaintRequested() = 0;
};

class KX_EXPORT CSuiteTree {
 public:
  CSuiteTree();
  ~CSuiteTree();
  CSuiteTree(const CSuiteTree&) = delete;
  CSuiteTree& operator=(const CSuiteTree&) = delete;

  void SetObserver(ISuiteTreeObserver* observer) noexcept { m_pObserver = observer; }
  ISuiteTreeObserver* Observer() const noexcept { return m_pObserver; }

  // ---- filling (the reader, through CCallTree::AddToTree) ----
  // Inserts an item at a nesting level (1 = top level): at or above the
  // depth of the last item it climbs up, deeper it nests one level below the
  // last item (never more). The item takes `node` (may be null) and links
  // the node to its parent item's node. Its box starts checked unless the
  // run type is Debug and the run does not only validate.
  CSuiteTreeItem* AddToDisplay(const std::u16string& text, int32_t level, CNodeInfo* node);
  // Deletes every item and node; the next insertion starts at the top level.
  void Clear();
  bool Empty() const noexcept { return m_pFirstTop == nullptr; }
  size_t ItemCount() const noexcept { return m_Items.size(); }
  // Changes with every Clear, so that a message naming a node of an older
  // tree can be recognised and dropped.
  uint64_t Generation() const noexcept { return m_Generation.load(std::memory_order_relaxed); }

  // ---- walking ----
  CSuiteTreeItem* GetRootItem() const noexcept { return m_pFirstTop; }
  // Pre-order step from `current` within the subtree of `stop`: first child,
  // else next sibling, else the next sibling of the nearest ancestor that has
  // one; returns `stop` when stop's subtree is complete, null at the end.
  static CSuiteTreeItem* NextOne(CSuiteTreeItem* current, CSuiteTreeItem* stop) noexcept;
  // Whether `node` belongs to an item of this tree.
  bool ContainsNode(const CNodeInfo* node) const noexcept;
  CSuiteTreeItem* FindItem(const CNodeInfo* node) const noexcept;

  // ---- checks ----
  void CheckItem(CSuiteTreeItem* item);    // box on, node's ticked count = total
  void UncheckItem(CSuiteTreeItem* item);  // box off, node's ticked count = 0
  static bool IsChecked(const CSuiteTreeItem* item) noexcept { return item != nullptr && item->IsChecked(); }
  // Checks (check 1) or unchecks the item's whole subtree and updates the
  // ancestors: an item's box is on exactly when its whole subtree is ticked.
  // With inclusive 1 the item's own box is set too.
  void UpdateChecks(CSuiteTreeItem* item, int32_t check, int32_t inclusive);

  // ---- run state (the first top-level item's subtree) ----
  void ClearAllItemData();
  void ResetNodeRunCounts();
  void ResetDisplay();
  // Asks the observer to repaint (any thread).
  void RequestRepaint() const;

 private:
  template <class Fn>
  void ForSubtree(CSuiteTreeItem* top, Fn&& fn);
  void SetBox(CSuiteTreeItem* item, bool checked);

  std::vector<std::unique_ptr<CSuiteTreeItem>> m_Items;  // insertion order; items stay in place
  CSuiteTreeItem* m_pFirstTop = nullptr;
  CSuiteTreeItem* m_pLastTop = nullptr;
  CSuiteTreeItem* m_pLastItem = nullptr;  // the item inserted last
  int32_t m_CurrentDepth = 0;
  int32_t m_TopCount = 0;
  std::atomic<uint64_t> m_Generation{1};
  ISuiteTreeObserver* m_pObserver = nullptr;
};
