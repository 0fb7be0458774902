// The test tree and the output window on the main dialog: check boxes by
// click and space in Debug mode only, a double click showing the item's
// output, the summary window of a right click with its live counts and its
// place, and the output window's Copy and Select All.
#include "dialog_fixture.h"

#include <planreader/engine/EngineMessages.h>
#include <planreader/views/DocOutput.h>

#include <benchcore/AppState.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTest>
#include <QTextEdit>

namespace wbtest {
namespace {

class DialogTree : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    ASSERT_TRUE(std::filesystem::is_directory(FixtureSuitesFolder()))
        << "the fixture suites are found through KX_TEST_SOURCE_DIR (set by ctest)";
  }

  CWorkbenchDlg& OpenWithSuite(CWorkbenchDlgSettings settings = {}) {
    controller.listFixtures = true;
    controller.loadOnSelection = true;
    CWorkbenchDlg& dlg = Open(std::move(settings));
    const int32_t full = [&dlg] {
      for (int32_t i = 0; i < dlg.SuiteList().GetCount(); ++i) {
        if (dlg.SuiteList().GetText(i) == u"full_vocabulary") return i;
      }
      return -1;
    }();
    EXPECT_GE(full, 0);
    dlg.SuiteList().setCurrentRow(full);  // the operator's selection loads it
    EXPECT_NE(FindItem(dlg, u"Device descriptor"), nullptr);
    return dlg;
  }

  void ClickBox(CWorkbenchDlg& dlg, CSuiteTreeItem* item) {
    QTest::mouseClick(dlg.Tree().viewport(), Qt::LeftButton, {}, dlg.Tree().CheckBoxRect(item).center());
  }
  QPoint Label(CWorkbenchDlg& dlg, CSuiteTreeItem* item) {
    const QRect row = dlg.Tree().visualItemRect(dlg.Tree().WidgetItem(item));
    return QPoint(row.right() - 3, row.center().y());
  }
};

TEST_F(DialogTree, ChecksChangeByClickAndSpaceOnlyInDebugWhileIdle) {
  CWorkbenchDlg& dlg = OpenWithSuite();
  CSuiteTreeItem* root = dlg.Engine().Tree().GetRootItem();
  CSuiteTreeItem* group = FindItem(dlg, u"Descriptor tests");
  CSuiteTreeItem* test = FindItem(dlg, u"Device descriptor");
  ASSERT_TRUE(root && group && test);
  EXPECT_TRUE(test->IsChecked());  // Compliance: everything ticked

  ClickBox(dlg, test);  // ignored in Compliance
  EXPECT_TRUE(test->IsChecked());
  EXPECT_FALSE(dlg.Tree().IsDirtyFlag());
  QTest::mouseClick(dlg.Tree().viewport(), Qt::LeftButton, {}, Label(dlg, group));
  EXPECT_EQ(dlg.Tree().SelectedItem(), nullptr);  // the selection does not move either

  QTest::mouseClick(dlg.Control(EControlId::Debug), Qt::LeftButton);
  EXPECT_FALSE(test->IsChecked());
  ClickBox(dlg, group);  // the group, all below it, and the ancestors' counts
  EXPECT_TRUE(group->IsChecked());
  EXPECT_TRUE(test->IsChecked());
  EXPECT_TRUE(dlg.Tree().IsDirtyFlag());
  EXPECT_EQ(dlg.Tree().SelectedItem(), group);
  EXPECT_EQ(root->Node()->GetCheckedDescendents(), group->Node()->GetTotalDescendents());
  EXPECT_FALSE(root->IsChecked());

  ClickBox(dlg, test);  // unticking one test unticks the group and leaves the others
  EXPECT_FALSE(test->IsChecked());
  EXPECT_FALSE(group->IsChecked());
  EXPECT_EQ(group->Node()->GetCheckedDescendents(), group->Node()->GetTotalDescendents() - 2);

  // A click on a label selects and changes no box.
  QTest::mouseClick(dlg.Tree().viewport(), Qt::LeftButton, {}, Label(dlg, test));
  EXPECT_EQ(dlg.Tree().SelectedItem(), test);
  EXPECT_FALSE(test->IsChecked());

  dlg.Tree().setFocus();
  QTest::keyClick(&dlg.Tree(), Qt::Key_Space);
  EXPECT_TRUE(test->IsChecked());
  EXPECT_TRUE(group->IsChecked());

  dlg.SetRunningState(true);  // frozen during a run
  ClickBox(dlg, test);
  QTest::keyClick(&dlg.Tree(), Qt::Key_Space);
  EXPECT_TRUE(test->IsChecked());
  QTest::mouseClick(dlg.Tree().viewport(), Qt::LeftButton, {}, Label(dlg, group));
  EXPECT_EQ(dlg.Tree().SelectedItem(), test);
  dlg.SetRunningState(false);

  QTest::mouseClick(dlg.Control(EControlId::Compliance), Qt::LeftButton);
  dlg.Tree().setFocus();
  QTest::keyClick(&dlg.Tree(), Qt::Key_Space);  // Compliance: boxes stay as they are
  EXPECT_TRUE(root->IsChecked());
}

TEST_F(DialogTree, ADoubleClickShowsTheItemsOutput) {
  CWorkbenchDlg& dlg = OpenWithSuite();
  CSuiteTreeItem* test = FindItem(dlg, u"Device descriptor");
  ASSERT_NE(test, nullptr);
  for (int i = 0; i < 40; ++i) dlg.Output().AppendLine(u"earlier output", nullptr);
  dlg.Output().Update();
  test->Node()->AddOutputLoc();  // the test's run begins here
  const int32_t begins = dlg.Output().GetTextEnd().cpMin;
  dlg.Output().AppendLine(u"the test's own output", nullptr);
  for (int i = 0; i < 40; ++i) dlg.Output().AppendLine(u"later output", nullptr);
  dlg.Output().Update();

  QTextCursor start(dlg.OutputWindow().document());
  dlg.OutputWindow().setTextCursor(start);
  QTest::mouseDClick(dlg.Tree().viewport(), Qt::LeftButton, {}, Label(dlg, test));
  QCoreApplication::processEvents();  // the request is posted
  EXPECT_EQ(dlg.OutputWindow().textCursor().position(), begins);

  // A request queued for a tree that has since been replaced is dropped.
  dlg.OutputWindow().setTextCursor(start);
  dlg.Sink()->Post(KX_WM_GOTO_OUTPUT, dlg.Engine().Tree().Generation() + 1, reinterpret_cast<int64_t>(test->Node()));
  QCoreApplication::processEvents();
  EXPECT_EQ(dlg.OutputWindow().textCursor().position(), 0);
}

TEST_F(DialogTree, ARightClickOpensTheSummaryWindowWithLiveCounts) {
  CWorkbenchDlgSettings settings;
  QPoint cursor(1900, 700);
  settings.cursorPos = [&cursor] { return cursor; };
  settings.desktopRect = [] { return QRect(0, 0, 2000, 1400); };
  CWorkbenchDlg& dlg = OpenWithSuite(settings);
  CSuiteTreeItem* group = FindItem(dlg, u"Descriptor tests");
  CSuiteTreeItem* test = FindItem(dlg, u"Device descriptor");
  ASSERT_TRUE(group != nullptr && test != nullptr);

  QTest::mouseClick(dlg.Tree().viewport(), Qt::RightButton, {}, Label(dlg, group));
  CTreeNodeInfoDlg* window = dlg.TestInfoWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Test Summary"));
  EXPECT_EQ(window->TextControl()->toPlainText(),
            QStringLiteral("Descriptor tests\n  Tests run: 0\n    Passed: 0\n    Passed (with warnings): 0\n"
                           "    Failed: 0\n    Failed (Aborted): 0"));
  // Near the right edge of the desktop it is flush with it; its bottom at the cursor.
  EXPECT_EQ(window->frameGeometry().right(), 1999);
  EXPECT_EQ(window->frameGeometry().bottom() + 1, 700);

  // The right click's context menu request is not answered with the output's menu.
  QContextMenuEvent request(QContextMenuEvent::Mouse, QPoint(5, 5),
                            dlg.OutputWindow().mapToGlobal(QPoint(5, 5)));
  QCoreApplication::sendEvent(&dlg, &request);
  EXPECT_EQ(dlg.OutputMenu(), nullptr);

  // A counted test below the shown group updates the window; the title stays bold.
  test->Node()->IncrementRunCount(TEST_STATUS_FAIL | TEST_STATUS_SUCCESS, 0, 1, 0);
  group->Node()->IncrementRunCount(TEST_STATUS_FAIL | TEST_STATUS_SUCCESS, 0, 1, 0);
  dlg.HandleMessage(KX_WM_NODE_COUNTED, dlg.Engine().Tree().Generation(), reinterpret_cast<int64_t>(test->Node()));
  EXPECT_TRUE(window->TextControl()->toPlainText().contains(QStringLiteral("Tests run: 1\n")));
  EXPECT_TRUE(window->TextControl()->toPlainText().contains(QStringLiteral("    Failed: 1\n")));
  QTextCursor title(window->TextControl()->document());
  title.setPosition(2);
  EXPECT_EQ(title.charFormat().fontWeight(), QFont::Bold);
  QTextCursor counts(window->TextControl()->document());
  counts.setPosition(window->TextControl()->toPlainText().indexOf(QStringLiteral("Tests")) + 2);
  EXPECT_EQ(counts.charFormat().fontWeight(), QFont::Normal);

  // The operator moves it; the next one opens there, for another item too.
  window->move(300, 200);
  QCoreApplication::processEvents();
  window->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // it deletes itself
  EXPECT_EQ(dlg.TestInfoWindow(), nullptr);
  QTest::mouseClick(dlg.Tree().viewport(), Qt::RightButton, {}, Label(dlg, test));
  ASSERT_NE(dlg.TestInfoWindow(), nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.TestInfoWindow()));
  EXPECT_EQ(dlg.TestInfoWindow()->pos(), QPoint(300, 200));

  // Forgetting the place (a run starts, a suite is selected) opens it at the cursor again.
  dlg.CloseTestInfoWindow(true);
  EXPECT_EQ(dlg.TestInfoWindow(), nullptr);
  cursor = QPoint(100, 900);
  QTest::mouseClick(dlg.Tree().viewport(), Qt::RightButton, {}, Label(dlg, test));
  ASSERT_NE(dlg.TestInfoWindow(), nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.TestInfoWindow()));
  EXPECT_EQ(dlg.TestInfoWindow()->pos().x(), 100);
}

TEST_F(DialogTree, CountsThatArriveWhileTheWindowClosesAreNotShown) {
  CWorkbenchDlg& dlg = OpenWithSuite();
  CSuiteTreeItem* test = FindItem(dlg, u"Device descriptor");
  ASSERT_NE(test, nullptr);
  QTest::mouseClick(dlg.Tree().viewport(), Qt::RightButton, {}, Label(dlg, test));
  CTreeNodeInfoDlg* window = dlg.TestInfoWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  const QString before = window->TextControl()->toPlainText();
  window->done(QDialog::Rejected);
  EXPECT_FALSE(window->IsReady());
  window->SetCounts(CNodeCounts{3, 0, 0, 0});
  window->UpdateSummary();
  EXPECT_EQ(window->TextControl()->toPlainText(), before);
  EXPECT_EQ(window->Counts().passed, 3u);  // stored, not shown
}

TEST_F(DialogTree, TheOutputWindowOffersCopyAndSelectAll) {
  CWorkbenchDlg& dlg = Open();
  dlg.Output().AppendLine(u"first line", nullptr);
  dlg.Output().AppendLine(u"second line", nullptr);
  dlg.Output().Update();
  QTextEdit& output = dlg.OutputWindow();

  auto openMenu = [&] {
    QContextMenuEvent request(QContextMenuEvent::Mouse, QPoint(10, 10), output.mapToGlobal(QPoint(10, 10)));
    QCoreApplication::sendEvent(&dlg, &request);
    QMenu* menu = dlg.OutputMenu();
    EXPECT_NE(menu, nullptr);
    return menu;
  };
  QMenu* menu = openMenu();
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->actions().size(), 2);
  EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Copy"));
  EXPECT_FALSE(menu->actions()[0]->isEnabled());  // nothing selected
  EXPECT_EQ(menu->actions()[1]->text(), QStringLiteral("Select All"));
  menu->actions()[1]->trigger();
  menu->close();
  EXPECT_EQ(output.textCursor().selectedText().size(), output.toPlainText().size());

  menu = openMenu();
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(menu->actions()[0]->isEnabled());
  QApplication::clipboard()->clear();
  menu->actions()[0]->trigger();
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("first line\nsecond line\n "));
  menu->close();

  // Outside the output window there is no menu.
  QContextMenuEvent elsewhere(QContextMenuEvent::Mouse, QPoint(1, 1), dlg.mapToGlobal(QPoint(1, 1)));
  QCoreApplication::processEvents();
  QCoreApplication::sendEvent(&dlg, &elsewhere);
  EXPECT_TRUE(dlg.OutputMenu() == nullptr || !dlg.OutputMenu()->isVisible());
}

}  // namespace
}  // namespace wbtest
