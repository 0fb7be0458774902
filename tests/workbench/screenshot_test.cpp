// A picture of the main dialog with a fixture suite loaded and part of a run
// shown (passed, failed and running tests, output in several formats),
// written as PNG under the build folder for a person to look at.
#include "dialog_fixture.h"

#include <planreader/views/DocOutput.h>

#include <benchcore/AppState.h>

#include <QDir>
#include <QImage>
#include <QTest>

namespace wbtest {
namespace {

class Screenshot : public DialogTest {};

TEST_F(Screenshot, MainDialogWithALoadedSuite) {
  controller.listFixtures = true;
  controller.loadOnSelection = true;
  CWorkbenchDlgSettings settings;
  settings.appTitle = u"Tarkel 1.0.0";
  settings.certificationMode = true;
  CWorkbenchDlg& dlg = Open(settings);
  for (int32_t i = 0; i < dlg.SuiteList().GetCount(); ++i) {
    if (dlg.SuiteList().GetText(i) == u"full_vocabulary") dlg.SuiteList().setCurrentRow(i);
  }
  ASSERT_NE(FindItem(dlg, u"Device descriptor"), nullptr);

  // Results as a run leaves them: one test passed, one action failed.
  CSuiteTreeItem* passed = FindItem(dlg, u"Device descriptor");
  passed->Node()->IncrementRunCount(TEST_STATUS_SUCCESS, 0, 0, 0);
  passed->Node()->SetDisplayResult(true);
  CSuiteTreeItem* failed = FindItem(dlg, u"Second_One");
  ASSERT_NE(failed, nullptr);
  failed->Node()->IncrementRunCount(TEST_STATUS_FAIL | TEST_STATUS_SUCCESS, 0, 1, 0);
  failed->Node()->SetDisplayResult(true);
  CSuiteTreeItem* action = FindItem(dlg, u"Shrink width");
  if (action != nullptr) action->Node()->SetDisplayResult(true);

  COutputBuffer* buffer = dlg.Output().GetOutputBuffer();
  buffer->AddItem(std::u16string_view(u"Starting test suite \"Full Vocabulary\"\r\n"),
                  CFormatInfo(KXColor{0, 0, 160, 255}, KX_TEXT_BOLD));
  buffer->RemoveFormat(1);
  buffer->AddItem(std::u16string_view(u"DFW_9_01_DeviceDescriptorTest: Passed\r\n"),
                  CFormatInfo(KXColor{0, 128, 0, 255}));
  buffer->RemoveFormat(1);
  buffer->AddItem(std::u16string_view(u"Second_One: assertion 9.6.1 failed: bcdUSB is 0x0100\r\n"),
                  CFormatInfo(KXColor{255, 0, 0, 255}, true, KX_TEXT_BOLD));
  buffer->RemoveFormat(1);
  const std::runtime_error error("Could not open the test module.");
  dlg.ShowExceptionText(&error, u"TestSuiteException");
  dlg.RefreshDisplay();
  dlg.SetDeviceInfoLabel(u"TID: 4711 (Room: 12)", CFormatInfo(KXColor{0, 0, 0, 255}, KX_TEXT_BOLD));
  dlg.SetReportExists(true);
  dlg.EndRunState();
  QTest::qWait(50);

  const QString folder = QStringLiteral(KX_SCREENSHOT_DIR);
  ASSERT_TRUE(QDir().mkpath(folder));
  const QString file = folder + QStringLiteral("/main_dialog.png");
  const QImage image = dlg.grab().toImage();
  ASSERT_FALSE(image.isNull());
  ASSERT_TRUE(image.save(file));
  std::printf("main dialog picture: %s (%dx%d)\n", qPrintable(file), image.width(), image.height());

  // The legend beside the tree shows the pass and fail colours whatever the
  // tree does, so each result is looked for in its own row of the tree.
  auto rowHas = [&dlg](CSuiteTreeItem* item, const QColor& color) {
    const QImage tree = dlg.Tree().viewport()->grab().toImage();
    const qreal ratio = tree.devicePixelRatio();
    const QRect row = dlg.Tree().visualItemRect(dlg.Tree().WidgetItem(item));
    for (int y = static_cast<int>(row.top() * ratio); y < static_cast<int>((row.bottom() + 1) * ratio); ++y) {
      for (int x = static_cast<int>(row.left() * ratio); x < static_cast<int>((row.right() + 1) * ratio); ++x) {
        if (tree.valid(x, y) && tree.pixelColor(x, y) == color) return true;
      }
    }
    return false;
  };
  const QColor passColor(0, 191, 0);
  const QColor failColor(191, 0, 0);
  EXPECT_TRUE(rowHas(passed, passColor));
  EXPECT_FALSE(rowHas(passed, failColor));
  // "Second_One" is an action (its type is not spelled "PassFailTest"): a
  // failed action has its own colour, neither a test's pass nor its fail.
  EXPECT_TRUE(rowHas(failed, QColor(127, 191, 207)));
  EXPECT_FALSE(rowHas(failed, passColor));
  EXPECT_FALSE(rowHas(failed, failColor));
  // The same test once it has failed.
  passed->Node()->IncrementRunCount(TEST_STATUS_FAIL | TEST_STATUS_SUCCESS, 0, 1, 0);
  dlg.Tree().viewport()->repaint();
  EXPECT_TRUE(rowHas(passed, failColor));
  EXPECT_FALSE(rowHas(passed, passColor));

  auto has = [&image](const QColor& color) {
    for (int y = 0; y < image.height(); y += 2) {
      for (int x = 0; x < image.width(); x += 2) {
        if (image.pixelColor(x, y) == color) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(has(QColor(255, 255, 0)));  // the exception's background
}

}  // namespace
}  // namespace wbtest
