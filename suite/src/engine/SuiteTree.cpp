// The suite tree model: insertion by nesting level, the pre-order walk, the
// tri-state checks and the run-state resets.
#include <planreader/engine/SuiteTree.h>

#include <planreader/engine/NodeInfo.h>

#include <benchcore/AppState.h>

#include "RunState.h"

// Builds the suite tree from a flat series of insert calls and walks it through parent, child and
// sibling links. The tree's item list owns the items and each item owns its node, so the links are
// plain pointers that hold until the list is emptied. AddToDisplay places an item relative to the
// one added before it, so calls must arrive in pre-order. UpdateChecks spreads a tick downwards
// and then corrects the counts of the ancestors, while box changes go through SetBox so that the
// observer hears of them.
CSuiteTreeItem::CSuiteTreeItem(std::u16string text, CSuiteTreeItem* parent, int32_t depth, int32_t row)
    : m_Text(std::move(text)), m_pParent(parent), m_Depth(depth), m_Row(row) {}

CSuiteTreeItem::~CSuiteTreeItem() = default;

ISuiteTreeObserver::~ISuiteTreeObserver() = default;

CSuiteTree::CSuiteTree() = default;

CSuiteTree::~CSuiteTree() = default;

CSuiteTreeItem* CSuiteTree::AddToDisplay(const std::u16string& text, int32_t level, CNodeInfo* node) {
  // Ownership is taken at once, so the node is freed if creating the item throws.
  std::unique_ptr<CNodeInfo> owned(node);
  if (level <= m_CurrentDepth) {
    // Climbs from the last item to the new item's parent. After levels 1, 2, 3 the depth is 3; a
    // new level 2 takes 3 - 2 + 1 = 2 steps and ends at the level 1 item. A level above the
    // current depth skips this and makes the new item a child of the last one.
    for (int32_t steps = m_CurrentDepth - level + 1; steps > 0; --steps) {
      m_pLastItem = m_pLastItem != nullptr ? m_pLastItem->m_pParent : nullptr;
      --m_CurrentDepth;
    }
  }
  CSuiteTreeItem* parent = m_pLastItem;
  const int32_t depth = parent != nullptr ? parent->m_Depth + 1 : 0;
  int32_t row = 0;
  if (parent != nullptr) {
    row = parent->m_pLastChild != nullptr ? parent->m_pLastChild->m_Row + 1 : 0;
  } else {
    row = m_TopCount;
  }
  m_Items.push_back(std::unique_ptr<CSuiteTreeItem>(new CSuiteTreeItem(text, parent, depth, row)));
  CSuiteTreeItem* item = m_Items.back().get();

  // A reference to the tail pointer lets the same code append to a parent's children or to the top
  // row; the assignment after the links are set moves that tail.
  CSuiteTreeItem*& lastSibling = parent != nullptr ? parent->m_pLastChild : m_pLastTop;
  if (lastSibling != nullptr) {
    lastSibling->m_pNextSibling = item;
    item->m_pPrevSibling = lastSibling;
  } else if (parent != nullptr) {
    parent->m_pFirstChild = item;
  } else {
    m_pFirstTop = item;
  }
  lastSibling = item;
  if (parent == nullptr) ++m_TopCount;
  ++m_CurrentDepth;
  m_pLastItem = item;

  // A Debug run starts with nothing ticked; a Compliance run, or one that
  // only validates, with everything.
  const bool startUnchecked = kx::engine::DebugRun() && !kx::engine::OnlyValidating();
  item->m_Checked.store(!startUnchecked, std::memory_order_relaxed);

  if (owned) {
    if (parent != nullptr) owned->ParentNode(parent->Node());
    item->m_pNode = std::move(owned);
  }
  // The observer is told last, when links, check state and node are in place.
  if (m_pObserver != nullptr) m_pObserver->ItemInserted(item);
  return item;
}

void CSuiteTree::Clear() {
  m_pFirstTop = nullptr;
  m_pLastTop = nullptr;
  m_pLastItem = nullptr;
  m_CurrentDepth = 0;
  m_TopCount = 0;
  m_Generation.fetch_add(1, std::memory_order_relaxed);
  // Release the items (and their nodes) front to back without recursion.
  std::vector<std::unique_ptr<CSuiteTreeItem>> items;
  items.swap(m_Items);
  items.clear();
  // The items are already destroyed here, so the observer must not follow item pointers it has
  // kept.
  if (m_pObserver != nullptr) m_pObserver->TreeCleared();
}

// Pre-order step: first child, else next sibling, else the nearest ancestor's next sibling.
// Climbing to stop returns stop itself, not null. A childless stop passed as current would lead on
// to its sibling, which is why ForSubtree starts at the first child.
CSuiteTreeItem* CSuiteTree::NextOne(CSuiteTreeItem* current, CSuiteTreeItem* stop) noexcept {
  if (current == nullptr) return nullptr;
  if (current->m_pFirstChild != nullptr) return current->m_pFirstChild;
  if (current->m_pNextSibling != nullptr) return current->m_pNextSibling;
  for (CSuiteTreeItem* parent = current->m_pParent;; parent = parent->m_pParent) {
    if (parent == nullptr) return nullptr;
    if (parent == stop) return stop;
    if (parent->m_pNextSibling != nullptr) return parent->m_pNextSibling;
  }
}

bool CSuiteTree::ContainsNode(const CNodeInfo* node) const noexcept { return FindItem(node) != nullptr; }

CSuiteTreeItem* CSuiteTree::FindItem(const CNodeInfo* node) const noexcept {
  // Items may have no node, so a null argument must not match them.
  if (node == nullptr) return nullptr;
  for (const auto& item : m_Items) {
    if (item->Node() == node) return item.get();
  }
  return nullptr;
}

void CSuiteTree::SetBox(CSuiteTreeItem* item, bool checked) {
  item->m_Checked.store(checked, std::memory_order_relaxed);
  if (m_pObserver != nullptr) m_pObserver->CheckChanged(item);
}

void CSuiteTree::CheckItem(CSuiteTreeItem* item) {
  if (item == nullptr) return;
  SetBox(item, true);
  if (CNodeInfo* node = item->Node()) node->SetAllChecks();
}

void CSuiteTree::UncheckItem(CSuiteTreeItem* item) {
  if (item == nullptr) return;
  SetBox(item, false);
  if (CNodeInfo* node = item->Node()) node->ClearAllChecks();
}

// Visits the descendants but not top itself; callers that want top handle it first. The step to
// the next item is taken after fn returns, so fn must leave the item and its links in place.
template <class Fn>
void CSuiteTree::ForSubtree(CSuiteTreeItem* top, Fn&& fn) {
  if (top == nullptr) return;
  for (CSuiteTreeItem* item = top->m_pFirstChild; item != nullptr && item != top; item = NextOne(item, top)) {
    fn(item);
  }
}

void CSuiteTree::UpdateChecks(CSuiteTreeItem* item, int32_t check, int32_t inclusive) {
  int32_t delta = 0;
  if (item != nullptr) {
    if (CNodeInfo* node = item->Node()) {
      // The counts are read before they are overwritten, since the ancestors need the difference.
      // With 2 of 5 checked, ticking gives a delta of 3 and unticking gives -2.
      const auto total = static_cast<int32_t>(node->GetTotalDescendents());
      const auto checked = static_cast<int32_t>(node->GetCheckedDescendents());
      if (check == 1) {
        delta = total - checked;
        node->SetAllChecks();
      } else {
        delta = -checked;
        node->ClearAllChecks();
      }
    }
  }
  if (item == nullptr) return;

  const bool on = check == 1;
  auto setItem = [this, on](CSuiteTreeItem* target) {
    SetBox(target, on);
    if (CNodeInfo* node = target->Node()) on ? node->SetAllChecks() : node->ClearAllChecks();
  };
  if (inclusive == 1) setItem(item);
  ForSubtree(item, setItem);

  if (delta == 0) return;
  int32_t adjustment = 0;
  for (CSuiteTreeItem* ancestor = item->m_pParent; ancestor != nullptr; ancestor = ancestor->m_pParent) {
    CNodeInfo* node = ancestor->Node();
    if (node == nullptr) continue;
    if (on) {
      // An ancestor counts itself too. A group of three functions has a total of 4; ticking the
      // last function raises 2 to 3, which is total - 1, so the group's own tick is added and the
      // next ancestor up receives one more.
      node->AddChecks(delta + adjustment);
      if (node->GetCheckedDescendents() == node->GetTotalDescendents() - 1) {
        node->AddChecks(1);
        SetBox(ancestor, true);
        ++adjustment;
      }
    } else {
      // Must be tested before the count drops: a fully checked ancestor loses its own tick as
      // well, so unticking one function in a full group of 4 subtracts 2, and the levels above
      // lose that extra one too.
      if (node->AllChecked()) --adjustment;
      node->AddChecks(delta + adjustment);
      SetBox(ancestor, false);
    }
  }
}

void CSuiteTree::ClearAllItemData() {
  auto clear = [](CSuiteTreeItem* item) { item->m_pNode.reset(); };
  if (m_pFirstTop == nullptr) return;
  // ForSubtree leaves out its top, so the first item is cleared separately. Items and links stay;
  // just the nodes are freed.
  clear(m_pFirstTop);
  ForSubtree(m_pFirstTop, clear);
}

void CSuiteTree::ResetNodeRunCounts() {
  auto reset = [](CSuiteTreeItem* item) {
    if (CNodeInfo* node = item->Node()) node->ResetRunCount();
  };
  if (m_pFirstTop == nullptr) return;
  reset(m_pFirstTop);
  ForSubtree(m_pFirstTop, reset);
}

void CSuiteTree::ResetDisplay() {
  auto reset = [](CSuiteTreeItem* item) {
    if (CNodeInfo* node = item->Node()) node->SetDisplayResult(false);
  };
  if (m_pFirstTop == nullptr) return;
  reset(m_pFirstTop);
  ForSubtree(m_pFirstTop, reset);
}

void CSuiteTree::RequestRepaint() const {
  if (m_pObserver != nullptr) m_pObserver->RepaintRequested();
}
