// The suite tree view over the engine's suite tree: items and boxes follow
// the tree, clicks, keys and double clicks go to the owner, Left and Right
// never reach the view, navigation keys go to the main window only when
// both flags say so, the selection stays when the owner freezes it, and rows
// are painted in the colours the colour rule decides.
#include <planreader/views/qt/TreeWithDataCtrl.h>

#include <planreader/engine/NodeInfo.h>
#include <planreader/views/DocDisplay.h>
#include <planreader/views/MainWinState.h>

#include <benchcore/AppState.h>
#include <platform/utf.h>

#include <QImage>
#include <QPaintEvent>
#include <QKeyEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>


namespace {

// Records what the view hands to its owner and answers as told.
class RecordingHandler final : public ITreeCtrlHandler {
 public:
  bool TreeIsDebug() override { return debug; }
  bool TreeRunning() override { return running; }
  bool TreeSelectionMayChange() override { return selectionMayChange; }
  bool TreeClick(CSuiteTreeItem* item, bool onCheckBox) override {
    clicks.push_back({item, onCheckBox});
    return acceptClicks;
  }
  void TreeSpace(CSuiteTreeItem* selected) override { spaces.push_back(selected); }
  void TreeDoubleClick(CSuiteTreeItem* item) override { doubleClicks.push_back(item); }
  void TreeRightClick(CSuiteTreeItem* item, const QPoint&) override { rightClicks.push_back(item); }

  bool debug = true;
  bool running = false;
  bool selectionMayChange = true;
  bool acceptClicks = true;
  std::vector<std::pair<CSuiteTreeItem*, bool>> clicks;
  std::vector<CSuiteTreeItem*> spaces;
  std::vector<CSuiteTreeItem*> doubleClicks;
  std::vector<CSuiteTreeItem*> rightClicks;
};

// Counts the keys that reach it.
class KeySink final : public QWidget {
 public:
  std::vector<int> keys;

 protected:
  void keyPressEvent(QKeyEvent* event) override { keys.push_back(event->key()); }
};

CFunctionNodeInfo* TestNode(const char16_t* name) {
  auto* node = new CFunctionNodeInfo(CNodeAttributes{{u"name", name}}, nullptr, true, {});
  node->SetTotalDescendents(1);
  return node;
}

class QtTree : public testing::Test {
 protected:
  void SetUp() override {
    CAppState::InitAppState(APP_FAMILY_TARKEL);
    CAppState::SetRunType(RUN_TYPE_COMPLIANCE);
    CAppState::SetOnlyValidate(false);
    view = std::make_unique<CTreeWithDataCtrl>(false, true);
    view->resize(300, 300);
    view->SetHandler(&handler);
    view->SetSuiteTree(&tree);
    // Root > Group > (A, B), then C under the root.
    auto* root = new CNodeInfo(CNodeAttributes{{u"name", u"Suite"}}, nullptr, u"Root");
    root->SetTotalDescendents(5);
    auto* group = new CGroupNodeInfo(CNodeAttributes{{u"name", u"Group"}});
    group->SetTotalDescendents(3);
    rootItem = tree.AddToDisplay(u"Suite", 1, root);
    groupItem = tree.AddToDisplay(u"Group", 2, group);
    a = tree.AddToDisplay(u"A", 3, TestNode(u"A"));
    b = tree.AddToDisplay(u"B", 3, TestNode(u"B"));
    c = tree.AddToDisplay(u"C", 2, TestNode(u"C"));
    tree.UpdateChecks(rootItem, 1, 1);  // the counts, as selecting the run type sets them
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  }

  QPoint LabelPoint(const CSuiteTreeItem* item) {
    const QRect row = view->visualItemRect(view->WidgetItem(item));
    return QPoint(row.right() - 4, row.center().y());
  }

  CSuiteTree tree;
  RecordingHandler handler;
  std::unique_ptr<CTreeWithDataCtrl> view;
  CSuiteTreeItem* rootItem = nullptr;
  CSuiteTreeItem* groupItem = nullptr;
  CSuiteTreeItem* a = nullptr;
  CSuiteTreeItem* b = nullptr;
  CSuiteTreeItem* c = nullptr;
};

TEST_F(QtTree, RowsAndBoxesFollowTheSuiteTree) {
  ASSERT_EQ(view->topLevelItemCount(), 1);
  QTreeWidgetItem* top = view->WidgetItem(rootItem);
  ASSERT_EQ(top->childCount(), 2);
  EXPECT_EQ(top->child(0)->text(0), QStringLiteral("Group"));
  EXPECT_EQ(top->child(0)->child(1)->text(0), QStringLiteral("B"));
  EXPECT_TRUE(top->child(0)->isExpanded());
  EXPECT_EQ(view->SuiteItem(top->child(1)), c);
  EXPECT_EQ(top->checkState(0), Qt::Checked);  // a Compliance suite starts ticked

  view->UpdateChecks(groupItem, 0, 1);
  EXPECT_EQ(view->WidgetItem(a)->checkState(0), Qt::Unchecked);
  EXPECT_EQ(view->WidgetItem(groupItem)->checkState(0), Qt::Unchecked);
  EXPECT_EQ(top->checkState(0), Qt::Unchecked);  // an ancestor is ticked only when all below it are
  EXPECT_EQ(rootItem->Node()->GetCheckedDescendents(), 1u);  // C alone

  // A view attached later shows the same rows (the tree has one observer:
  // the view that took it last); clearing the tree empties the view.
  CTreeWithDataCtrl late;
  late.SetSuiteTree(&tree);
  ASSERT_EQ(late.topLevelItemCount(), 1);
  EXPECT_EQ(late.topLevelItem(0)->child(0)->child(0)->text(0), QStringLiteral("A"));
  EXPECT_EQ(late.topLevelItem(0)->child(0)->child(0)->checkState(0), Qt::Unchecked);
  view->SetSuiteTree(&tree);
  tree.Clear();
  EXPECT_EQ(view->topLevelItemCount(), 0);
  EXPECT_EQ(late.topLevelItemCount(), 1);  // no longer told
}

TEST_F(QtTree, ClicksAreTheOwnersToDecide) {
  const QRect box = view->CheckBoxRect(b);
  ASSERT_TRUE(box.isValid());
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, box.center());
  ASSERT_EQ(handler.clicks.size(), 1u);
  EXPECT_EQ(handler.clicks[0].first, b);
  EXPECT_TRUE(handler.clicks[0].second);
  EXPECT_EQ(view->WidgetItem(b)->checkState(0), Qt::Checked);  // the view never toggles by itself

  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, LabelPoint(a));
  ASSERT_EQ(handler.clicks.size(), 2u);
  EXPECT_FALSE(handler.clicks[1].second);
  EXPECT_EQ(view->SelectedItem(), a);

  // A refused click does not move the selection.
  handler.acceptClicks = false;
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, LabelPoint(c));
  EXPECT_EQ(view->SelectedItem(), a);

  // Right clicks ask for the summary and select nothing; double clicks never collapse.
  QTest::mouseClick(view->viewport(), Qt::RightButton, {}, LabelPoint(c));
  EXPECT_EQ(handler.rightClicks, (std::vector<CSuiteTreeItem*>{c}));
  EXPECT_EQ(view->SelectedItem(), a);
  QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, LabelPoint(groupItem));
  EXPECT_EQ(handler.doubleClicks, (std::vector<CSuiteTreeItem*>{groupItem}));
  EXPECT_TRUE(view->WidgetItem(groupItem)->isExpanded());
}

TEST_F(QtTree, KeysSpaceGoesToTheOwnerLeftAndRightNowhere) {
  view->setFocus();
  view->SelectItem(groupItem);
  QTest::keyClick(view.get(), Qt::Key_Left);
  QTest::keyClick(view.get(), Qt::Key_Right);
  EXPECT_TRUE(view->WidgetItem(groupItem)->isExpanded());
  EXPECT_EQ(view->SelectedItem(), groupItem);

  QTest::keyClick(view.get(), Qt::Key_Space);
  EXPECT_EQ(handler.spaces, (std::vector<CSuiteTreeItem*>{groupItem}));

  QTest::keyClick(view.get(), Qt::Key_Down);
  EXPECT_EQ(view->SelectedItem(), a);
  handler.selectionMayChange = false;  // Compliance, or a run: frozen
  QTest::keyClick(view.get(), Qt::Key_Down);
  QTest::keyClick(view.get(), Qt::Key_End);
  QTest::keyClick(view.get(), Qt::Key_C);
  EXPECT_EQ(view->SelectedItem(), a);
}

TEST_F(QtTree, NavigationKeysGoToTheMainWindowOnlyWithBothFlags) {
  KeySink mainWindow;
  CMainWinState::SetCurrentMainWnd(&mainWindow);
  CTreeWithDataCtrl forwarding(true, true);
  forwarding.SetSuiteTree(&tree);
  forwarding.show();
  forwarding.setFocus();

  QTest::keyClick(&forwarding, Qt::Key_Down);
  EXPECT_TRUE(mainWindow.keys.empty());  // read-only not set

  forwarding.ReadOnly(true);
  for (Qt::Key key : {Qt::Key_PageUp, Qt::Key_PageDown, Qt::Key_End, Qt::Key_Home, Qt::Key_Up, Qt::Key_Down}) {
    QTest::keyClick(&forwarding, key);
  }
  QTest::keyClick(&forwarding, Qt::Key_Left);  // swallowed, not forwarded
  EXPECT_EQ(mainWindow.keys, (std::vector<int>{Qt::Key_PageUp, Qt::Key_PageDown, Qt::Key_End, Qt::Key_Home,
                                               Qt::Key_Up, Qt::Key_Down}));

  view->ReadOnly(true);  // no forwarding flag: the view keeps its keys
  mainWindow.keys.clear();
  view->setFocus();
  QTest::keyClick(view.get(), Qt::Key_Down);
  EXPECT_TRUE(mainWindow.keys.empty());
  CMainWinState::SetCurrentMainWnd(nullptr);
}

TEST_F(QtTree, RowsArePaintedInTheDecidedColours) {
  CAppState::SetRunType(RUN_TYPE_DEBUG);
  handler.debug = true;
  UpdateDocObjectDefaultColors(view->palette());
  b->Node()->IncrementRunCount(TEST_STATUS_FAIL | TEST_STATUS_SUCCESS, 0, 1, 0);
  b->Node()->SetDisplayResult(true);
  a->Node()->IncrementRunCount(TEST_STATUS_SUCCESS, 0, 0, 0);
  a->Node()->SetDisplayResult(true);
  view->viewport()->update();

  const QImage image = view->viewport()->grab().toImage();
  auto background = [&](const CSuiteTreeItem* item) {
    const QRect row = view->visualItemRect(view->WidgetItem(item));
    return image.pixelColor(row.right() - 2, row.top() + 1);
  };
  EXPECT_EQ(background(b), QColor(191, 0, 0));
  EXPECT_EQ(background(a), QColor(0, 191, 0));
  EXPECT_EQ(background(c), QColor(255, 255, 191));  // ticked, not run
  COLORREF text = 0;
  COLORREF back = 0;
  EXPECT_EQ(view->ItemColors(b, false, text, back), KX_CDRF_NEWFONT);
  EXPECT_EQ(text, KX_RGB(223, 223, 223));
}

// Records the regions the view's rows are painted in.
class PaintRecorder : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) painted += static_cast<QPaintEvent*>(event)->region();
    return false;
  }
  QRegion painted;
};

// A run asks for a repaint after every step, from its own thread: the
// requests are merged, and only the rows whose colours changed are painted
// again; a request with nothing changed paints nothing.
TEST_F(QtTree, RepaintRequestsFromAnotherThreadRepaintOnlyTheRowsThatChanged) {
  CAppState::KXDisplayFrameRate(0);  // every merged request draws at once
  QCoreApplication::processEvents();
  PaintRecorder recorder;
  view->viewport()->installEventFilter(&recorder);

  b->Node()->IncrementRunCount(TEST_STATUS_FAIL | TEST_STATUS_SUCCESS, 0, 1, 0);
  b->Node()->SetDisplayResult(true);
  std::thread worker([this] {
    for (int i = 0; i < 100; ++i) tree.RequestRepaint();
  });
  worker.join();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder.painted.isEmpty(); }, 5000));
  const QRect rowB = view->visualItemRect(view->WidgetItem(b));
  EXPECT_TRUE(recorder.painted.contains(rowB.center()));
  for (const CSuiteTreeItem* unchanged : {rootItem, groupItem, a, c}) {
    EXPECT_FALSE(recorder.painted.contains(view->visualItemRect(view->WidgetItem(unchanged)).center()))
        << kx::platform::Utf16ToUtf8(unchanged->Text());
  }

  recorder.painted = QRegion();
  view->RequestRepaint();
  view->FlushRepaint();
  QCoreApplication::processEvents();
  EXPECT_TRUE(recorder.painted.isEmpty()) << "nothing changed, nothing painted";
  view->viewport()->removeEventFilter(&recorder);
  CAppState::KXDisplayFrameRate(30);
}

TEST_F(QtTree, TheDisplayFillsTheShownTree) {
  CDocDisplay display(*view);
  EXPECT_EQ(display.Tree(), view.get());
  CSuiteTreeItem* d = display.AddToDisplay(u"D", 2, TestNode(u"D"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(view->WidgetItem(d)->parent(), view->WidgetItem(rootItem));
  EXPECT_EQ(display.GetCheck(d), 1);
  display.ReadOnly(true);
  EXPECT_TRUE(view->ReadOnly());
  display.Clear();
  EXPECT_EQ(view->topLevelItemCount(), 0);
  EXPECT_TRUE(tree.Empty());
}

}  // namespace
