// The suite tree model: insertion by level, the pre-order walk, tri-state
// checks, resets.
#include "engine_fixture.h"

namespace enginetest {
namespace {

// Builds small trees by calling AddToDisplay with level numbers, then checks their shape, tick
// counts, run counts and generation. Most tests share the eight-item tree that SetUp builds afresh
// and reach its items by name through Find; those about odd levels, run types or size fill a local
// tree instead. Ticks go in through UpdateChecks and are read back in two ways, as the count on
// the node and as the box on the item, which need not agree.
CNodeInfo* Node(const char* name) {
  return new CNodeInfo(Attrs({{"name", name}}), nullptr, u"Group");
}

std::string NameOf(const CSuiteTreeItem* item) {
  return item != nullptr && item->Node() != nullptr ? N(item->Node()->GetAttribute(u"name")) : "<null>";
}

// root
//   a
//     a1
//     a2
//   b
//     b1
//       b1x
//   c
class SuiteTreeTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Call order matters as much as the level: b at level 2 follows a2 at level 3, so it climbs
    // back to become a child of root.
    m_Tree.AddToDisplay(u"root", 1, Node("root"));
    m_Tree.AddToDisplay(u"a", 2, Node("a"));
    m_Tree.AddToDisplay(u"a1", 3, Node("a1"));
    m_Tree.AddToDisplay(u"a2", 3, Node("a2"));
    m_Tree.AddToDisplay(u"b", 2, Node("b"));
    m_Tree.AddToDisplay(u"b1", 3, Node("b1"));
    m_Tree.AddToDisplay(u"b1x", 4, Node("b1x"));
    m_Tree.AddToDisplay(u"c", 2, Node("c"));
    ComputeTotals(m_Tree);
  }

  // The null stop lets the search run past the first top-level subtree into later ones. It returns
  // the first match in pre-order, or null if no name matches.
  CSuiteTreeItem* Find(const char* name) {
    for (CSuiteTreeItem* item = m_Tree.GetRootItem(); item != nullptr;
         item = CSuiteTree::NextOne(item, nullptr)) {
      if (NameOf(item) == name) return item;
    }
    return nullptr;
  }

  // The name must be in the tree, as the result of Find is dereferenced unchecked.
  uint64_t Checked(const char* name) { return Find(name)->Node()->GetCheckedDescendents(); }

  CSuiteTree m_Tree;
};

TEST_F(SuiteTreeTest, PreOrderWalkWithinAStop) {
  std::vector<std::string> walk;
  CSuiteTreeItem* root = m_Tree.GetRootItem();
  // NextOne hands back the stop item itself when the subtree is exhausted, so the loop must
  // compare with root as well as null.
  for (CSuiteTreeItem* item = root->FirstChild(); item != nullptr && item != root;
       item = CSuiteTree::NextOne(item, root)) {
    walk.push_back(NameOf(item));
  }
  EXPECT_EQ(walk, (std::vector<std::string>{"a", "a1", "a2", "b", "b1", "b1x", "c"}));
  EXPECT_EQ(CSuiteTree::NextOne(Find("c"), root), root);  // the stop ends the walk
  EXPECT_EQ(Find("b1x")->Depth(), 3);
  EXPECT_EQ(Find("b1x")->Node()->ParentNode(), Find("b1")->Node());
  // Totals include the item itself: b, b1 and b1x make 3.
  EXPECT_EQ(Find("b")->Node()->GetTotalDescendents(), 3u);
  EXPECT_EQ(root->Node()->GetTotalDescendents(), 8u);
}

TEST_F(SuiteTreeTest, ALevelTooDeepNestsOneLevel) {
  CSuiteTree tree;
  tree.AddToDisplay(u"top", 1, Node("top"));
  // Level 2 is skipped, so the item lands directly under top.
  CSuiteTreeItem* deep = tree.AddToDisplay(u"deep", 3, Node("deep"));
  EXPECT_EQ(deep->Parent(), tree.GetRootItem());
  CSuiteTreeItem* second = tree.AddToDisplay(u"second", 1, Node("second"));
  EXPECT_EQ(second->Parent(), nullptr);
  EXPECT_EQ(tree.GetRootItem()->NextSibling(), second);
}

TEST_F(SuiteTreeTest, UncheckingALeafUnchecksItsAncestors) {
  m_Tree.UpdateChecks(m_Tree.GetRootItem(), 1, 1);
  EXPECT_EQ(Checked("root"), 8u);
  m_Tree.UpdateChecks(Find("b1x"), 0, 1);
  // One for the leaf, one more for every ancestor that was fully ticked: a
  // group counts itself only while its whole subtree is ticked.
  EXPECT_EQ(Checked("b1"), 0u);
  EXPECT_EQ(Checked("b"), 0u);
  // From 8, the leaf b1x and its ancestors b1, b and root drop out, leaving a, a1, a2 and c.
  EXPECT_EQ(Checked("root"), 4u);
  EXPECT_FALSE(Find("b")->IsChecked());
  EXPECT_FALSE(m_Tree.GetRootItem()->IsChecked());
  EXPECT_TRUE(Find("a")->IsChecked());
}

TEST_F(SuiteTreeTest, CheckingTheLastLeafChecksTheGroupAndCountsIt) {
  m_Tree.UpdateChecks(m_Tree.GetRootItem(), 0, 1);
  m_Tree.UpdateChecks(Find("a1"), 1, 1);
  EXPECT_EQ(Checked("a"), 1u);
  EXPECT_FALSE(Find("a")->IsChecked());
  m_Tree.UpdateChecks(Find("a2"), 1, 1);
  // Two ticked leaves plus the group itself make 3, whereas one leaf alone gave 1.
  EXPECT_EQ(Checked("a"), 3u);
  EXPECT_TRUE(Find("a")->IsChecked());
  EXPECT_EQ(Checked("root"), 3u);
}

TEST_F(SuiteTreeTest, NotInclusiveLeavesTheItemsOwnBox) {
  m_Tree.UpdateChecks(m_Tree.GetRootItem(), 0, 1);
  // With 0 as the last argument b keeps its unticked box, yet its count still reaches the full 3,
  // so the box cannot be inferred from the count.
  m_Tree.UpdateChecks(Find("b"), 1, 0);
  EXPECT_EQ(Checked("b"), 3u);
  EXPECT_FALSE(Find("b")->IsChecked());
  EXPECT_TRUE(Find("b1x")->IsChecked());
}

TEST_F(SuiteTreeTest, ResetsReachOnlyTheFirstTopLevelSubtree) {
  CNodeInfo* outside = Node("outside");
  m_Tree.AddToDisplay(u"outside", 1, outside);
  // This walk also reaches the second top-level item, so its count of 1 after the reset shows it
  // was left alone.
  for (CSuiteTreeItem* item = m_Tree.GetRootItem(); item != nullptr; item = CSuiteTree::NextOne(item, nullptr)) {
    item->Node()->IncrementRunCount(1, 0, 0, 0);
  }
  m_Tree.ResetNodeRunCounts();
  EXPECT_EQ(Find("b1x")->Node()->RunCount(), 0u);
  EXPECT_EQ(outside->RunCount(), 1u);
}

TEST_F(SuiteTreeTest, ClearChangesTheGenerationAndForgetsNodes) {
  const CNodeInfo* node = Find("a1")->Node();
  EXPECT_TRUE(m_Tree.ContainsNode(node));
  const uint64_t generation = m_Tree.Generation();
  m_Tree.Clear();
  EXPECT_NE(m_Tree.Generation(), generation);
  EXPECT_TRUE(m_Tree.Empty());
  EXPECT_EQ(m_Tree.ItemCount(), 0u);
  // A level 1 item added after Clear must not attach to anything from the earlier tree.
  CSuiteTreeItem* fresh = m_Tree.AddToDisplay(u"again", 1, Node("again"));
  EXPECT_EQ(fresh->Parent(), nullptr);
}

TEST_F(SuiteTreeTest, NewItemsStartUncheckedOnlyInADebugRun) {
  CSuiteTree tree;
  CAppState::SetRunType(RUN_TYPE_DEBUG);
  EXPECT_FALSE(tree.AddToDisplay(u"d", 1, nullptr)->IsChecked());
  // The run type is still debug here, so validate-only takes precedence over it. It is switched
  // off again before the compliance case, which then depends on the run type alone.
  CAppState::SetOnlyValidate(true);
  EXPECT_TRUE(tree.AddToDisplay(u"v", 1, nullptr)->IsChecked());
  CAppState::SetOnlyValidate(false);
  CAppState::SetRunType(RUN_TYPE_COMPLIANCE);
  EXPECT_TRUE(tree.AddToDisplay(u"c", 1, nullptr)->IsChecked());
}

// A very long list of siblings is released without deep recursion.
TEST(SuiteTreeSize, ManyItemsClearQuickly) {
  CSuiteTree tree;
  tree.AddToDisplay(u"root", 1, nullptr);
  for (int i = 0; i < 100000; ++i) tree.AddToDisplay(u"leaf", 2, nullptr);
  EXPECT_EQ(tree.ItemCount(), 100001u);
  tree.Clear();
  EXPECT_TRUE(tree.Empty());
}

}  // namespace
}  // namespace enginetest
