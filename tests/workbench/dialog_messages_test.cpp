// The main dialog's messages and its guard: the 32788 refresh (title,
// cursor, output), message boxes a run thread asks for, an exception from
// behind a button shown in red on yellow instead of leaving the handler, and
// the dialog without an XML parser.
#include "dialog_fixture.h"

#include <planreader/engine/EngineMessages.h>
#include <planreader/views/DocOutput.h>
#include <planreader/views/MainWinState.h>

#include <benchcore/AppState.h>
#include <benchcore/DebugConfig.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/UIUpdate.h>
#include <corekit/exceptions.h>

#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace wbtest {
namespace {

// Feeds the open dialog from outside, by forced refreshes, requests from worker threads, throwing
// button handlers and plain message numbers, and reads back the title, cursor, output text,
// recorded boxes and queued messages. The fixture supplies the recording box service and
// controller; a test that needs a controller of its own builds `dialog` directly and destroys it
// before that controller goes. Where a worker waits for the dialog, the test has to keep the event
// loop turning before it joins the thread. The message filter and its queue belong to CAppState,
// not to the dialog, so the tests that set the filter also clear it.
class DialogMessages : public DialogTest {};

TEST_F(DialogMessages, TheRefreshRetitlesSetsTheCursorAndMovesTheOutput) {
  CWorkbenchDlg& dlg = Open();
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Tarkel Test"));
  EXPECT_EQ(GetDialogTitle(), u"Tarkel Test");
  CUIUpdate* ui = CUIUpdate::GetUIUpdate();
  EXPECT_EQ(CUIUpdate::GetBuffer(), dlg.Output().GetOutputBuffer());  // writers reach this window

  ui->SetTestSuiteName(u"Full Vocabulary");
  // Raises a flag that the next refresh consumes: it retitles the window and lowers the flag, as
  // the check after the refresh shows.
  ui->DoSetName(true);
  CUIUpdate::GetBuffer()->AddItem(std::u16string_view(u"from a writer\r\n"), nullptr);
  ui->SetCursor(KXCursor::AppStarting);  // a forced refresh: handled at once on this thread
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Tarkel Test - Full Vocabulary"));
  EXPECT_FALSE(ui->DoSetName());
  EXPECT_EQ(dlg.cursor().shape(), Qt::BusyCursor);
  // CR LF from the writer shows as a single line break, and the window's text ends in a space, so
  // the expected texts here end in "\n ".
  EXPECT_EQ(dlg.OutputWindow().toPlainText(), QStringLiteral("from a writer\n "));
  ui->ResetCursor();
  EXPECT_EQ(dlg.cursor().shape(), Qt::ArrowCursor);

  // Leaving the running state puts the base title back; Update Display refreshes too.
  dlg.SetRunningState(false);
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Tarkel Test"));
  CUIUpdate::GetBuffer()->AddItem(std::u16string_view(u"more\r\n"), nullptr);
  QTest::mouseClick(dlg.Control(EControlId::UpdateDisplay), Qt::LeftButton);
  EXPECT_TRUE(dlg.OutputWindow().toPlainText().endsWith(QStringLiteral("more\n ")));
}

TEST_F(DialogMessages, ARunThreadsRefreshesAndMessageBoxesAreAnsweredOnTheGuiThread) {
  CWorkbenchDlg& dlg = Open();
  // Queued before the thread starts, so the answer is ready whenever the worker's question
  // arrives.
  boxes.QueueAnswer(EMessageBoxAnswer::Yes);
  std::atomic<bool> done{false};
  std::atomic<EMessageBoxAnswer> answer{EMessageBoxAnswer::None};
  std::thread worker([&] {
    CUIUpdate::GetBuffer()->AddItem(std::u16string_view(u"worker line\r\n"), nullptr);
    CUIUpdate::DoUpdate(true, true);  // waits until the window has taken it
    answer = EngineMessageBox(u"Is the device attached?", u"Question", EMessageBoxIcon::Question,
                              EMessageBoxButtons::YesNo);
    // Set last, so once `done` is seen the refresh and the box are both over and `answer` holds
    // its final value.
    done = true;
  });
  // qWaitFor runs the event loop while it polls, for up to 10 seconds. Joining first would block
  // this thread, and the worker's refresh and box are waiting to be handled on it.
  EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 10000));
  worker.join();
  EXPECT_EQ(answer.load(), EMessageBoxAnswer::Yes);
  ASSERT_EQ(boxes.Shown().size(), 1u);
  EXPECT_EQ(boxes.Shown()[0].text, u"Is the device attached?");
  EXPECT_EQ(boxes.Shown()[0].caption, u"Question");
  EXPECT_EQ(boxes.Shown()[0].buttons, EMessageBoxButtons::YesNo);
  EXPECT_TRUE(dlg.OutputWindow().toPlainText().contains(QStringLiteral("worker line")));
}

TEST_F(DialogMessages, AnExceptionBehindAButtonIsShownAndGoesNoFurther) {
  CWorkbenchDlg& dlg = Open();
  controller.onRun = [] { throw CTestSuiteException("The suite broke."); };
  QTest::mouseClick(dlg.Control(EControlId::Run), Qt::LeftButton);
  // An int carries no text and isn't derived from std::exception, so this goes through the
  // catch-all path and shows the general sentence.
  controller.onRun = [] { throw 42; };
  QTest::mouseClick(dlg.Control(EControlId::Run), Qt::LeftButton);
  EXPECT_EQ(controller.runs, 2);

  // Read without a refresh by the test: showing the text is part of handling the exception.
  const QString text = dlg.OutputWindow().toPlainText();
  EXPECT_TRUE(text.contains(QStringLiteral("-----")));
  EXPECT_TRUE(text.contains(QStringLiteral("exception\nThe suite broke.")));
  EXPECT_TRUE(text.contains(QStringLiteral("Unexpected exception caught.")));
  // Red and bold on yellow.
  const int at = text.indexOf(QStringLiteral("The suite broke."));
  QTextCursor cursor(dlg.OutputWindow().document());
  // charFormat() describes the character before the cursor. At + 3 that is the "e" of "The"; at
  // `at` itself it would be the line break before the text.
  cursor.setPosition(at + 3);
  const QTextCharFormat format = cursor.charFormat();
  EXPECT_EQ(format.foreground().color(), QColor(255, 0, 0));
  EXPECT_EQ(format.background().color(), QColor(255, 255, 0));
  EXPECT_EQ(format.fontWeight(), QFont::Bold);
  // The dialog goes on working.
  controller.onRun = nullptr;
  QTest::mouseClick(dlg.Control(EControlId::Run), Qt::LeftButton);
  // Two clicks that threw plus this one. The count shows that the button still reaches the
  // controller.
  EXPECT_EQ(controller.runs, 3);
}

TEST_F(DialogMessages, ShowExceptionTextUnderACaption) {
  CWorkbenchDlg& dlg = Open();
  const std::runtime_error error("disk full");
  dlg.ShowExceptionText(&error, u"filesystem_error");
  dlg.ShowExceptionText(nullptr, u"Log directory does not exist.");
  // Brings the buffered text into the window before it is read.
  dlg.RefreshDisplay();
  // Each block starts with two line breaks and ends with one, so three stand between "disk full"
  // and the second rule. The null exception leaves only its caption.
  EXPECT_EQ(dlg.OutputWindow().toPlainText(),
            QStringLiteral("\n\n----- \n\nfilesystem_error\ndisk full\n\n\n----- \n\nLog directory does not exist.\n "));
}

TEST_F(DialogMessages, WithoutTheXmlParserTheDialogSaysSoAndStaysUsable) {
  CWorkbenchDlgSettings settings;
  // Stands in for a missing parser: the dialog gets no suite document, reports it once while
  // opening and puts a single placeholder into the tree.
  settings.createSuiteDocument = false;
  CWorkbenchDlg& dlg = Open(settings);
  EXPECT_EQ(dlg.SuiteDocument(), nullptr);
  ASSERT_EQ(boxes.Shown().size(), 1u);
  EXPECT_EQ(boxes.Shown()[0].text,
            u"Cannot find XML parser.\n\nPlease make sure that MSXML is installed on your computer.");
  ASSERT_EQ(dlg.Tree().topLevelItemCount(), 1);
  EXPECT_EQ(dlg.Tree().topLevelItem(0)->text(0), QStringLiteral("<<XML parser not found.>>"));
  EXPECT_TRUE(dlg.Tree().ReadOnly());
  QTest::mouseClick(dlg.Control(EControlId::Exit), Qt::LeftButton);
  EXPECT_FALSE(dlg.isVisible());
}

// A controller's value becomes the result of Send, here 40 + 2 = 42. An empty optional means the
// message wasn't handled, and Send then returns 0.
TEST_F(DialogMessages, OtherMessagesGoToTheController) {
  class Answering final : public CWorkbenchControllerBase {
   public:
    std::optional<int64_t> OtherMessage(CWorkbenchDlg&, uint32_t message, uint64_t wParam, int64_t lParam) override {
      if (message != 537) return std::nullopt;
      return static_cast<int64_t>(wParam) + lParam;
    }
  } answering;
  dialog = std::make_unique<CWorkbenchDlg>(boxes, &answering, CWorkbenchDlgSettings{});
  EXPECT_EQ(dialog->Sink()->Send(537, 40, 2), 42);
  EXPECT_EQ(dialog->Sink()->Send(538, 40, 2), 0);
  // The dialog was given the address of `answering`, which dies at the end of this test, while
  // `dialog` belongs to the fixture and would outlive it.
  dialog.reset();
}

}  // namespace
}  // namespace wbtest

namespace wbtest {
namespace {

class FilteredMessages : public DialogTest {};

// First the controller's view is checked, then the queue that a waiting test reads. Returning an
// empty optional records the message without answering it.
TEST_F(FilteredMessages, TheMessageATestWaitsForIsHandedOnFirst) {
  class Recording final : public CWorkbenchControllerBase {
   public:
    std::optional<int64_t> OtherMessage(CWorkbenchDlg&, uint32_t message, uint64_t wParam, int64_t lParam) override {
      seen.push_back({message, wParam, lParam});
      return std::nullopt;
    }
    struct Seen {
      uint32_t message;
      uint64_t wParam;
      int64_t lParam;
    };
    std::vector<Seen> seen;
  } recording;
  dialog = std::make_unique<CWorkbenchDlg>(boxes, &recording, CWorkbenchDlgSettings{});
  dialog->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));

  QTest::mouseClick(dialog.get(), Qt::LeftButton, {}, QPoint(7, 9));
  EXPECT_TRUE(recording.seen.empty());  // nobody waits
  CAppState::SetMessageToFilter(513);
  QTest::mouseClick(dialog.get(), Qt::LeftButton, {}, QPoint(7, 9));
  CAppState::SetMessageToFilter(0);
  // A click is a press and a release, yet one entry is expected, because only the message number
  // set as the filter is handed on.
  ASSERT_EQ(recording.seen.size(), 1u);
  EXPECT_EQ(recording.seen[0].message, 513u);
  EXPECT_EQ(recording.seen[0].wParam, 1u);
  // The position is packed with y in the upper 16 bits and x in the lower: (9 << 16) | 7 = 589831.
  EXPECT_EQ(recording.seen[0].lParam, (9 << 16) | 7);

  // The application state's watch queues the message for the waiting test.
  CAppState::SetMessageToFilter(513);
  QTest::mouseClick(dialog.get(), Qt::LeftButton, {}, QPoint(3, 4));
  // Must be the (3, 4) click. A message left over from the earlier (7, 9) click would come out
  // first and fail the position check.
  KXWindowsMessagePtr queued = CAppState::PopWindowsMessage();
  CAppState::ClearMessageToFilter();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->MessageCode(), 513u);
  EXPECT_EQ(queued->LParam(), (4 << 16) | 3);
  EXPECT_EQ(queued->HWnd(), dialog.get());
  EXPECT_TRUE(CAppState::MessageFilterEvent()->IsSet());
  EXPECT_FALSE(CAppState::PopWindowsMessage());
  dialog.reset();
}

// A device arrival reaches a registration through the main dialog's message
// path, from the GUI thread or from a worker (which waits for the dialog),
// and the queued message carries the interface class and the device's name.
TEST_F(FilteredMessages, ADeviceArrivalReachesTheWaitingTestThroughTheDialog) {
  dialog = std::make_unique<CWorkbenchDlg>(boxes, &controller, CWorkbenchDlgSettings{});
  dialog->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
  // The notifications below carry no window of their own; they reach this dialog because it is
  // registered as the main window.
  ASSERT_EQ(CAppState::MainWindowHandle(), dialog.get());
  const KXGUID usbDevices{0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
  // Kept as a local for the whole test, so the registration is still in place when both
  // notifications are sent.
  CDeviceInterfaceRegistrar registration(usbDevices);
  ASSERT_TRUE(registration.IsValid());
  CAppState::SetMessageToFilter(KX_WM_DEVICECHANGE);

  // Sent before the worker starts, which fixes the order of the two entries compared at the end.
  CDeviceInterfaceRegistrar::NotifyDeviceInterfaceChange(0x8000, usbDevices, "\\\\?\\USB#GUI-THREAD");
  std::atomic<bool> sent{false};
  std::thread worker([&] {
    CDeviceInterfaceRegistrar::NotifyDeviceInterfaceChange(0x8004, usbDevices, "\\\\?\\USB#WORKER");
    sent = true;
  });
  // qWait handles events, which lets the dialog serve the worker. The loop ends as soon as `sent`
  // is set, or after 500 * 10 ms = 5 seconds.
  for (int i = 0; i < 500 && !sent; ++i) QTest::qWait(10);
  worker.join();

  std::vector<std::pair<uint32_t, std::string>> seen;
  // Empties the queue; a null pointer ends the loop.
  while (KXWindowsMessagePtr message = CAppState::PopWindowsMessage()) {
    auto* change = dynamic_cast<CWMDeviceChange*>(message.get());
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->HWnd(), dialog.get());
    ASSERT_NE(change->DevInterfaceGuid(), nullptr);
    // Compares the contents, since the message may hold its own copy of the class id at another
    // address.
    EXPECT_EQ(std::memcmp(change->DevInterfaceGuid(), &usbDevices, sizeof usbDevices), 0);
    seen.emplace_back(change->EventType(), change->DevInterfaceDevName());
  }
  CAppState::ClearMessageToFilter();
  const std::vector<std::pair<uint32_t, std::string>> expected{{0x8000u, "\\\\?\\USB#GUI-THREAD"},
                                                               {0x8004u, "\\\\?\\USB#WORKER"}};
  EXPECT_EQ(seen, expected);
  dialog.reset();
}

}  // namespace
}  // namespace wbtest
