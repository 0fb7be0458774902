// The suite list widget: sorted entries, records per entry from a real suite
// document, the status of bad indexes, the tip under the mouse, and entries
// that may not run drawn without the selection colour.
#include <planreader/views/qt/ListBoxFilterable.h>

#include <planreader/engine/CallTree.h>
#include <planreader/reader/DOMDocTestSuite.h>

#include <benchcore/AppState.h>
#include <benchcore/IniArgs.h>

#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <memory>


namespace {

// Drives a real CListBoxFilterable in a shown window and checks it through its accessors,
// simulated mouse and key events, and grabbed pixels. Tests that need a verdict first install the
// configuration in CAppState, then add an entry whose text is a fixture suite's path, then call
// SetItemStatus with a filter index. That call stores the status and tooltip which the hover and
// drawing tests later see. The order matters, because without an installed configuration no record
// is made.
std::u16string FixtureEntry(const char* name) {
  const char* source = std::getenv("KX_TEST_SOURCE_DIR");
  return (std::filesystem::path(source != nullptr ? source : ".") / "tests" / "fixtures" / "suites" / name)
      .u16string();
}

class QtSuiteList : public testing::Test {
 protected:
  void SetUp() override {
    CAppState::InitAppState(APP_FAMILY_TARKEL);
    // Becomes filter 1, as index 0 is the default filter; the tests pass these indexes to
    // SetItemStatus.
    configuration.TestSuiteFilters().AddFilter("Storage", {"Storage"}, true);
    document = std::make_unique<CDOMDocTestSuite>(runner);
    list.resize(400, 200);
    list.show();
    // A fatal failure here keeps the test body from running, so no test sends events to or grabs a
    // window that never appeared.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  }
  // The application state holds a pointer to a fixture member, so it is reset while that member
  // still exists.
  void TearDown() override { CAppState::CustomConfiguration(nullptr); }

  KXCustomConfiguration configuration{true, "All Test Suites"};
  // Declared before the document that is built from it, and so destroyed after it.
  CCallTree runner;
  std::unique_ptr<CDOMDocTestSuite> document;
  CListBoxFilterable list;
};

TEST_F(QtSuiteList, EntriesSortWithoutRegardToCase) {
  // A case-sensitive sort would put ALPHA2 before Alpha, since 'L' has a lower code than 'l'.
  for (const char16_t* name : {u"beta", u"Alpha", u"gamma", u"ALPHA2"}) list.AddString(name);
  EXPECT_EQ(list.GetText(0), u"Alpha");
  EXPECT_EQ(list.GetText(1), u"ALPHA2");
  EXPECT_EQ(list.GetText(2), u"beta");
  EXPECT_EQ(list.GetText(3), u"gamma");
  EXPECT_EQ(list.AddString(u"b"), 2);  // the index it was sorted to
}

TEST_F(QtSuiteList, RecordsNeedAConfigurationAndAFilter) {
  const int32_t entry = list.AddString(FixtureEntry("full_vocabulary"));
  list.SetItemStatus(document.get(), entry, 1);  // no configuration yet
  EXPECT_FALSE(list.ItemRecord(entry));
  // An entry without a record counts as allowed, while an index outside the list gives -1.
  EXPECT_EQ(list.GetItemFilterStatus(entry), eAllowed);
  EXPECT_EQ(list.GetItemFilterStatus(5), -1);
  EXPECT_EQ(list.GetItemFilterStatus(-1), -1);

  CAppState::CustomConfiguration(&configuration);
  list.SetItemStatus(document.get(), entry, 1);  // "Storage": not for this suite
  EXPECT_EQ(list.GetItemFilterStatus(entry), eFilteredOut);
  list.SetItemStatus(document.get(), entry, 2);  // no filter 2: the record stays
  EXPECT_EQ(list.GetItemFilterStatus(entry), eFilteredOut);
  list.SetItemStatus(document.get(), entry, 0);  // the default filter admits everything
  EXPECT_EQ(list.GetItemFilterStatus(entry), eAllowed);
  EXPECT_EQ(list.ItemRecord(entry)->tooltip, u"Every element, once or more");
  list.SetItemStatus(document.get(), 9, 0);  // no such entry: nothing happens

  // An insertion can shift the entries after it, so only the index returned here is used from now
  // on.
  const int32_t unnamed = list.AddString(u"");
  list.SetItemStatus(document.get(), unnamed, 1);
  EXPECT_EQ(list.GetItemFilterStatus(unnamed), eNotFound);
}

TEST_F(QtSuiteList, TheTipChangesOnlyWhenAnotherEntryIsUnderTheMouse) {
  CAppState::CustomConfiguration(&configuration);
  list.SetToolTipCtrl(true);
  const int32_t entry = list.AddString(FixtureEntry("full_vocabulary"));
  list.SetItemStatus(document.get(), entry, 1);
  // The rectangle is in viewport coordinates, which is why the mouse events go to the viewport and
  // not to the list.
  const QRect row = list.visualItemRect(list.item(entry));

  QTest::mouseMove(list.viewport(), row.center());
  EXPECT_EQ(list.HoveredItem(), entry);
  EXPECT_EQ(list.CurrentTip().text, u"Every element, once or more\n\n: "
                                    u"This test suite cannot be run under the current filter setting.");
  EXPECT_FALSE(list.CurrentTip().systemColors);

  list.SetItemStatus(document.get(), entry, 0);  // now allowed, but the mouse stays on the same entry
  QTest::mouseMove(list.viewport(), row.center() + QPoint(5, 0));
  EXPECT_FALSE(list.CurrentTip().systemColors);

  // Leaving the entry resets the hovered index to -1, so coming back counts as a change and the
  // tip picks up the new record.
  QTest::mouseMove(list.viewport(), QPoint(row.center().x(), row.bottom() + 40));  // below every entry
  EXPECT_EQ(list.HoveredItem(), -1);
  EXPECT_EQ(list.CurrentTip().text, u"Select a test suite to run.");
  EXPECT_EQ(list.CurrentTip().textColor, KX_RGB(127, 0, 0));
  EXPECT_EQ(list.CurrentTip().backColor, KX_RGB(63, 63, 63));

  QTest::mouseMove(list.viewport(), row.center());
  EXPECT_TRUE(list.CurrentTip().systemColors);
  EXPECT_EQ(list.CurrentTip().text, u"Every element, once or more");
}

TEST_F(QtSuiteList, ASelectedEntryThatMayNotRunIsNotHighlighted) {
  CAppState::CustomConfiguration(&configuration);
  const int32_t blocked = list.AddString(FixtureEntry("full_vocabulary"));
  list.SetItemStatus(document.get(), blocked, 1);
  list.setCurrentRow(blocked);
  list.setFocus();
  QImage image = list.viewport()->grab().toImage();
  const QRect row = list.visualItemRect(list.item(blocked));
  // The style shades the selection a little; "near" allows for that.
  const QColor highlight = list.palette().color(QPalette::Highlight);
  // Adds up the differences of the three channels: 9 off in each gives 27 and is near, 10 off in
  // each gives 30 and is not.
  auto nearHighlight = [&highlight](const QColor& color) {
    return std::abs(color.red() - highlight.red()) + std::abs(color.green() - highlight.green()) +
               std::abs(color.blue() - highlight.blue()) <
           30;
  };
  EXPECT_FALSE(nearHighlight(image.pixelColor(row.right() - 3, row.center().y())));

  list.SetItemStatus(document.get(), blocked, 0);
  list.viewport()->update();
  // The earlier image is a snapshot, so a new one is needed; the row is still selected and only
  // its verdict has changed.
  image = list.viewport()->grab().toImage();
  EXPECT_TRUE(nearHighlight(image.pixelColor(row.right() - 3, row.center().y())));  // may run: highlighted
}

TEST_F(QtSuiteList, AProgramsSelectionIsNotAnnounced) {
  list.AddString(u"one");
  list.AddString(u"two");
  int announced = 0;
  // Connected after the entries are added, so only later changes count.
  QObject::connect(&list, &QListWidget::currentRowChanged, [&announced](int) { ++announced; });
  // Row 1 is chosen so that the Up key below has a row to move to and causes exactly one change.
  list.SetCurSel(1);
  EXPECT_EQ(list.GetCurSel(), 1);
  EXPECT_EQ(announced, 0);
  list.setFocus();
  QTest::keyClick(&list, Qt::Key_Up);  // the operator's selection is
  EXPECT_EQ(announced, 1);
}

}  // namespace
