// The about box, the legend labels and the push button that hands scrolling
// keys to the main window.
#include "dialog_fixture.h"

#include <workbench/SmallDialogs.h>

#include <planreader/views/qt/ListBoxFilterable.h>

#include <QImage>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

namespace wbtest {
namespace {

TEST(AboutBox, ShowsTheProductAndTheEngine) {
  // An empty parent leaves the box on the stack, so it goes at the end of the test without an
  // owner.
  CAboutDlg about(nullptr, u"Orvane USB Suite", u"4.1.0.0");
  EXPECT_EQ(about.windowTitle(), QStringLiteral("Orvane USB Suite"));
  EXPECT_EQ(about.TextControl()->toPlainText(),
            QStringLiteral("Orvane USB Suite 4.1.0.0\n KX Test Suite Engine, Version 3.0.0.0"));
  // A cursor's charFormat is that of the character before it. Position 3 therefore reads the third
  // letter of the product name, and the banner cursor reads the blank before "Engine", which is
  // still in the second line.
  QTextCursor heading(about.TextControl()->document());
  heading.setPosition(3);
  QTextCursor banner(about.TextControl()->document());
  banner.setPosition(about.TextControl()->toPlainText().indexOf(QStringLiteral("Engine")));
  EXPECT_EQ(heading.charFormat().fontWeight(), QFont::Bold);
  EXPECT_EQ(banner.charFormat().fontWeight(), QFont::Normal);
  EXPECT_GT(heading.charFormat().fontPointSize(), banner.charFormat().fontPointSize());

  // With both texts empty the title falls back to a fixed one, while the blank that separates name
  // and version stays, so the first line is a single blank.
  CAboutDlg plain(nullptr, u"", u"");
  EXPECT_EQ(plain.windowTitle(), QStringLiteral("About Tarkel"));
  EXPECT_TRUE(plain.TextControl()->toPlainText().startsWith(QStringLiteral(" \n")));  // starts with a blank
}

TEST(ResultLabel, PaintsItsColoursWithABlackFrame) {
  CResultLabel label(QColor(0, 191, 0), QStringLiteral("Test Passed"), QColor(31, 31, 31));
  label.resize(90, 16);
  const QImage image = label.grab().toImage();
  EXPECT_EQ(image.pixelColor(0, 0), QColor(0, 0, 0));
  // Three pixels in is past the frame, and the check needs a spot that the label's text does not
  // cover.
  EXPECT_EQ(image.pixelColor(3, 3), QColor(0, 191, 0));
  EXPECT_EQ(label.Text(), QStringLiteral("Test Passed"));
}

class Buttons : public DialogTest {};

TEST_F(Buttons, TheMainDialogShowsAboutAndTheLegend) {
  CWorkbenchDlgSettings settings;
  settings.productFullName = u"Orvane USB Suite";
  CWorkbenchDlg& dlg = Open(settings);
  EXPECT_EQ(static_cast<QPushButton*>(dlg.Control(EControlId::About))->text(),
            QStringLiteral("About Orvane USB Suite..."));
  // These casts are unchecked, so each control id must really name a control of that type.
  auto* passed = static_cast<CResultLabel*>(dlg.Control(EControlId::PassedLabel));
  auto* failed = static_cast<CResultLabel*>(dlg.Control(EControlId::FailedLabel));
  EXPECT_EQ(passed->Background(), QColor(0, 191, 0));
  EXPECT_EQ(failed->Text(), QStringLiteral("Test Failed"));
  EXPECT_EQ(failed->TextColor(), QColor(223, 223, 223));
}

TEST_F(Buttons, UpAndDownOnAButtonMoveTheSuiteListLeftAndRightMoveTheFocus) {
  controller.listFixtures = true;
  CWorkbenchDlg& dlg = Open();
  // Down has to land on row 1, so one listed suite would not do.
  ASSERT_GE(dlg.SuiteList().GetCount(), 2);
  auto* run = static_cast<CNoArrowButton*>(dlg.Control(EControlId::Run));
  run->setFocus();
  ASSERT_TRUE(run->hasFocus());
  EXPECT_TRUE(run->FocusFlag());
  // Only the growth from here on counts, whatever opening the dialog has already recorded.
  const size_t before = controller.selections.size();
  QTest::keyClick(run, Qt::Key_Down);
  EXPECT_EQ(dlg.SuiteList().GetCurSel(), 1);
  EXPECT_TRUE(run->hasFocus());
  // This has to stop the test on failure, since back() on an empty list is undefined.
  ASSERT_EQ(controller.selections.size(), before + 1);  // as the operator's selection
  EXPECT_EQ(controller.selections.back(), 1);
  QTest::keyClick(run, Qt::Key_Home);
  EXPECT_EQ(dlg.SuiteList().GetCurSel(), 0);

  QTest::keyClick(run, Qt::Key_Right);
  EXPECT_FALSE(run->hasFocus());
  EXPECT_FALSE(run->FocusFlag());

  // While a run is under way the dialog keeps the keys from the list.
  dlg.SetRunningState(true);
  auto* abort = run;
  // The Right key took the focus away. Focus and flag are put back so that a list that stays still
  // is due to the running state and not to a button without focus.
  abort->setFocus();
  abort->SetFocusFlag(true);
  QTest::keyClick(abort, Qt::Key_Down);
  // Home left the list on row 0, so a Down that got through would show as 1.
  EXPECT_EQ(dlg.SuiteList().GetCurSel(), 0);
}

TEST_F(Buttons, DoubleClickingASuiteRunsItOnlyWhileIdle) {
  controller.listFixtures = true;
  CWorkbenchDlg& dlg = Open();
  QListWidgetItem* first = dlg.SuiteList().item(0);
  ASSERT_NE(first, nullptr);
  // The rectangle is in viewport coordinates, which is why the clicks go to the viewport and not
  // to the list itself.
  const QPoint at = dlg.SuiteList().visualItemRect(first).center();
  auto doubleClick = [&] {
    QTest::mouseClick(dlg.SuiteList().viewport(), Qt::LeftButton, {}, at);  // a double click starts as a click
    QTest::mouseDClick(dlg.SuiteList().viewport(), Qt::LeftButton, {}, at);
  };
  doubleClick();
  EXPECT_EQ(controller.runs, 1);
  dlg.SetRunningState(true);
  dlg.SuiteList().setEnabled(true);  // (disabled while running; force the event through)
  doubleClick();
  // The counter is never reset, so 1 here means the second double click added no run.
  EXPECT_EQ(controller.runs, 1);
}

}  // namespace
}  // namespace wbtest
