// The real dialogs on the offscreen platform: keys, buttons, time-outs,
// placement and the file picker, through the same protocol as headless runs.
#include <gtest/gtest.h>

#include <platform/clock.h>
#include <platform/event.h>
#include <platform/thread.h>
#include <promptkit/dispatcher.h>
#include <promptkit/file_pickers.h>
#include <promptkit/qt_host.h>
#include <promptkit/requests.h>

#include "qt_environment.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

using promptkit::kRcUserInputTerminated;
using promptkit::kRcUserInputTimeout;

::testing::Environment* const g_qt =
    ::testing::AddGlobalTestEnvironment(new kxtest::QtEnvironment("promptkit_qt_test"));

// A test makes a request with one of the Init functions, passes it to Show, acts on the returned
// dialog and calls Finish, which also deletes the request. After that only the output variables,
// dialogTimedOut and host->LastEnded() may be read. Tests run on the GUI thread, so whatever waits
// for a prompt has to keep Qt events moving.
class PromptQt : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::platform::SetTimeScaleForTesting(0.01);  // 100 ms ticks take a millisecond
    m_main = std::make_unique<QWidget>();
    // The window sits away from the origin, so a prompt centred over it cannot be mistaken for one
    // centred from (0, 0).
    m_main->setGeometry(100, 120, 800, 600);
    m_main->show();
    // The host gets a raw pointer; the fixture keeps ownership of the window.
    host = std::make_shared<promptkit::CQtPromptHost>(m_main.get());
    host->SetBeepHandler([this](uint32_t type) { beeps.push_back(type); });
    // A fatal failure here skips the test body, but gtest still runs TearDown.
    ASSERT_EQ(InitHelperDialogs(host), 0);
  }
  void TearDown() override {
    // The dialogs go first, because the host was built with a raw pointer to the main window that
    // is destroyed next.
    CleanupHelperDialogs();
    m_main.reset();
  }

  // Shows the prompt from the GUI thread, the dispatcher's own: the wait for
  // creation handles the request at once.
  QDialog* Show(CHelperDialogState* request) {
    request->m_InputEnabled = true;
    // Several prompts in one test share the fixture's event. A signal left from the previous
    // prompt would let Finish return before this one has ended.
    request->GetEvent()->ClearEvent();
    EXPECT_EQ(PostHelperDialogCreateMessage(AppMainWnd(), request), 1);
    EXPECT_EQ(WaitForHelperDialogCreationToComplete(), 0);
    EXPECT_NE(host->CurrentDialog(), nullptr);
    return host->CurrentDialog();
  }

  // Lets the prompt end, then the requester's remaining steps.
  RETURN_CODE Finish(CHelperDialogState* request) {
    CTUGuiEvent* ev = request->GetEvent();
    // The dialog lives on this thread, so a blocking wait would starve it. qWaitFor processes
    // events between polls, which lets key presses and ticks reach the prompt; the limit of 10000
    // is in real milliseconds.
    EXPECT_TRUE(QTest::qWaitFor([ev] { return ev->EventHandle()->IsSet(); }, 10000));
    // The event is already set, so a zero wait is enough to fetch the code the prompt ended with.
    const RETURN_CODE result = ev->WaitOnEvent(0);
    // Copied before the destroy message goes out, so that tests can check it after Finish has torn
    // the prompt down.
    dialogTimedOut = DialogTimedOut();
    PostHelperDialogDestroyMessage(AppMainWnd());
    WaitForHelperDialogDestructionToComplete();
    // The requester owns the request and may free it only once destruction has completed. The
    // caller's pointer dangles from here on.
    delete request;
    return result;
  }

  template <class T>
  T* Child(QDialog* dialog, const char* name) {
    // The lookup matches both widget type and object name, so renaming a widget in a dialog, or
    // changing its class, breaks the tests that ask for it.
    T* child = dialog->findChild<T*>(QLatin1String(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
  }

  std::shared_ptr<promptkit::CQtPromptHost> host;
  std::vector<uint32_t> beeps;
  // The value of DialogTimedOut() for the prompt that Finish handled last.
  bool dialogTimedOut = false;
  // Used by prompts shown from the GUI thread; the worker test has an event of its own.
  CTUGuiEvent event;
  // The Init functions take the texts and items by address. As members they outlive every request
  // a test makes.
  const std::u16string header = u"Header";
  const std::u16string text = u"Attach the device.";
  // Valid indexes are 0 to 4, so the 77 that tests preset can only mean that no index was written.
  const PromptItems items{u"zero", u"one", u"two", u"three", u"four"};

 private:
  std::unique_ptr<QWidget> m_main;

 protected:
  QWidget* Main() const { return m_main.get(); }
};

// Time is counted in 100 ms ticks. With a time-out of 250, the ticks at 100 and 200 are too early
// and the one at 300 is the first past the limit, hence an elapsed time of 300 and not 250.
TEST_F(PromptQt, PromptTimesOutAtTheThirdTick) {
  CHelperDialogState* request = InitDisplayInfoToUserDialog(&header, &text, true, 250, nullptr, &event, nullptr);
  QDialog* dialog = Show(request);
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Header"));
  EXPECT_EQ(Finish(request), kRcUserInputTimeout);
  EXPECT_TRUE(dialogTimedOut);
  ASSERT_TRUE(host->LastEnded());
  // Logical milliseconds: the scale set in SetUp shortens the real wait but not the reported time.
  EXPECT_EQ(host->LastEnded()->elapsedMs, 300u);
  EXPECT_TRUE(host->LastEnded()->timedOut);
}

// Each output starts at a value that shows what Esc did to it. The yes/no answer, the number and
// the index must keep theirs, while the selections pointer must change from null to an empty list
// and confirmed from true to false.
TEST_F(PromptQt, EscapeEndsEveryKindOfPrompt) {
  const std::u16string yes = u"Yes";
  const std::u16string no = u"No";
  const std::u16string hint = u"hint";
  bool answer = true;
  uint32_t number = 9;
  PromptSelections* selections = nullptr;
  uint32_t index = 77;
  bool confirmed = true;
  struct Case {
    const char* kind;
    std::function<CHelperDialogState*()> make;
    bool expectedTimedOut;  // DialogTimedOut(): Esc counts as an answer for some kinds only
    // It returns void because gtest's ASSERT macros need that; a failed ASSERT leaves only this
    // check, and the loop goes on with the next kind.
    std::function<void()> check;
  };
  const Case cases[] = {
      {"information", [&] { return InitDisplayInfoToUserDialog(&header, &text, false, 0, nullptr, &event, nullptr); },
       false, [] {}},
      {"yes/no", [&] { return InitGetUserBooleanChoiceDialog(&header, &text, &yes, &no, &answer, 0, &event, nullptr); },
       true, [&] { EXPECT_TRUE(answer); }},
      {"item",
       [&] { return InitGetUserItemDialog(&header, &text, &hint, true, true, 0, &number, nullptr, &event, nullptr); },
       true, [&] { EXPECT_EQ(number, 9u); }},
      {"multiple selection",
       [&] { return InitGetUserListSelectionsDialog(&header, &text, &items, 0, &selections, &event, nullptr); }, false,
       [&] { ASSERT_NE(selections, nullptr); EXPECT_TRUE(selections->empty()); }},
      {"single selection",
       [&] { return InitGetUserListSingleSelectionDialog(&header, &text, &items, 0, &index, &event, nullptr); }, false,
       [&] { EXPECT_EQ(index, 77u); }},
      {"single selection with abort",
       [&] {
         return InitGetUserListSingleSelectionAllowAbortDialog(&header, &text, nullptr, nullptr, &items, 0, &index,
                                                               &confirmed, &event, nullptr);
       },
       false, [&] { EXPECT_FALSE(confirmed); EXPECT_EQ(index, 77u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    CHelperDialogState* request = c.make();
    QDialog* dialog = Show(request);
    QTest::keyClick(dialog, Qt::Key_Escape);
    // Esc gives the same code as a normal answer, so the return code alone cannot tell them apart.
    // For the yes/no and item kinds the difference shows in DialogTimedOut(), which is false after
    // DONE in the hex test.
    EXPECT_EQ(Finish(request), kRcUserInputTerminated);
    EXPECT_EQ(dialogTimedOut, c.expectedTimedOut);
    c.check();
  }
}

TEST_F(PromptQt, HexEntryTakesDigitsAndBeepsAtOthers) {
  const std::u16string hint = u"Enter the value";
  uint32_t number = 0;
  CHelperDialogState* request =
      InitGetUserItemDialog(&header, &text, &hint, true, true, 0, &number, nullptr, &event, nullptr);
  QDialog* dialog = Show(request);
  auto* edit = Child<QLineEdit>(dialog, "itemEdit");
  EXPECT_TRUE(Child<QLabel>(dialog, "prefixText")->isVisibleTo(dialog));
  // Removes whatever the field opened with, so that the text checked below consists of typed keys
  // alone.
  edit->clear();
  QTest::keyClicks(edit, "1g");
  // Comparing the whole vector also proves that the accepted digit 1 made no beep.
  EXPECT_EQ(beeps, std::vector<uint32_t>{0xFFFFFFFFu});
  QTest::keyClicks(edit, "a");
  EXPECT_EQ(edit->text(), QStringLiteral("1a"));
  QTest::keyClick(dialog, Qt::Key_Return);  // DONE is the default button
  EXPECT_EQ(Finish(request), kRcUserInputTerminated);
  EXPECT_FALSE(dialogTimedOut);
  // The text 1a is read as hexadecimal: 1 * 16 + 10 = 26.
  EXPECT_EQ(number, 26u);
}

// The field opens with the number's current value, 12. Typing a3 then beeps once for the letter
// and appends the digit, so DONE stores 123.
TEST_F(PromptQt, DecimalEntryShowsNoPrefixAndRefusesLetters) {
  uint32_t number = 12;
  CHelperDialogState* request =
      InitGetUserItemDialog(&header, &text, nullptr, true, false, 0, &number, nullptr, &event, nullptr);
  QDialog* dialog = Show(request);
  auto* edit = Child<QLineEdit>(dialog, "itemEdit");
  EXPECT_EQ(edit->text(), QStringLiteral("12"));
  EXPECT_FALSE(Child<QLabel>(dialog, "prefixText")->isVisibleTo(dialog));
  QTest::keyClicks(edit, "a3");
  EXPECT_EQ(beeps.size(), 1u);
  QTest::mouseClick(Child<QPushButton>(dialog, "doneButton"), Qt::LeftButton);
  Finish(request);
  EXPECT_EQ(number, 123u);
}

// Rows are selected in the order 4, 1, 2 but reported sorted as 1, 2, 4. An index offset of 1 is
// added to each reported index, which gives 2, 3, 5.
TEST_F(PromptQt, MultipleSelectionReportsAscendingIndexes) {
  for (const bool withOffset : {false, true}) {
    WINDOW_ARGS offset;
    offset.SetIndexOffset(1);
    // Null again for each round, so a non-null pointer afterwards must come from this round's
    // prompt.
    PromptSelections* selections = nullptr;
    CHelperDialogState* request = InitGetUserListSelectionsDialog(&header, &text, &items, 0, &selections, &event,
                                                                  withOffset ? &offset : nullptr);
    QDialog* dialog = Show(request);
    auto* list = Child<QListWidget>(dialog, "itemList");
    EXPECT_TRUE(list->selectedItems().isEmpty());
    for (int row : {4, 1, 2}) list->item(row)->setSelected(true);
    QTest::mouseClick(Child<QPushButton>(dialog, "okButton"), Qt::LeftButton);
    EXPECT_EQ(Finish(request), kRcUserInputTerminated);
    ASSERT_NE(selections, nullptr);
    EXPECT_EQ(*selections, withOffset ? (std::vector<uint32_t>{2, 3, 5}) : (std::vector<uint32_t>{1, 2, 4}));
  }
}

TEST_F(PromptQt, SingleSelectionAnswersWithEnterAndDoubleClick) {
  uint32_t index = 77;
  CHelperDialogState* request = InitGetUserListSingleSelectionDialog(&header, &text, &items, 0, &index, &event, nullptr);
  QDialog* dialog = Show(request);
  QTest::keyClick(dialog, Qt::Key_Return);
  Finish(request);
  EXPECT_EQ(index, 0u);  // item 0 is preselected

  request = InitGetUserListSingleSelectionDialog(&header, &text, &items, 0, &index, &event, nullptr);
  dialog = Show(request);
  auto* list = Child<QListWidget>(dialog, "itemList");
  // Item views may put off their layout. Forcing it now gives visualItemRect a real rectangle to
  // aim the clicks at.
  list->doItemsLayout();
  const QPoint onItem = list->visualItemRect(list->item(3)).center();
  // An item view takes a double-click only after a press on the same item.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, onItem);
  // Mouse events go to the viewport, whose coordinates visualItemRect uses. The double-click alone
  // answers the prompt; no button is pressed.
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, onItem);
  EXPECT_EQ(Finish(request), kRcUserInputTerminated);
  EXPECT_EQ(index, 3u);
}

// The abort button reports through confirmed and leaves the index alone, just as Esc does for this
// kind.
TEST_F(PromptQt, AbortButtonAndCaptions) {
  const std::u16string okCaption = u"Use it";
  const std::u16string abortCaption = u"Stop";
  uint32_t index = 77;
  bool confirmed = true;
  CHelperDialogState* request = InitGetUserListSingleSelectionAllowAbortDialog(
      &header, &text, &okCaption, &abortCaption, &items, 0, &index, &confirmed, &event, nullptr);
  QDialog* dialog = Show(request);
  EXPECT_EQ(Child<QPushButton>(dialog, "okButton")->text(), QStringLiteral("Use it"));
  auto* abort = Child<QPushButton>(dialog, "abortButton");
  EXPECT_EQ(abort->text(), QStringLiteral("Stop"));
  QTest::mouseClick(abort, Qt::LeftButton);
  EXPECT_EQ(Finish(request), kRcUserInputTerminated);
  EXPECT_FALSE(confirmed);
  EXPECT_EQ(index, 77u);
}

// Here the requester is not the GUI thread, so Show and Finish do not fit. The worker blocks at
// each step while this thread runs the event loop that creates, answers and destroys the dialog.
TEST_F(PromptQt, WorkerThreadWaitsWhileTheOperatorAnswers) {
  bool answer = false;
  const std::u16string yes = u"Yes";
  const std::u16string no = u"No";
  std::atomic<RETURN_CODE> waited{-1};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    // On the worker's stack, which is sound because the worker does not leave this scope until the
    // dialog's destruction has completed.
    CTUGuiEvent ev;
    CHelperDialogState* request = InitGetUserBooleanChoiceDialog(&header, &text, &yes, &no, &answer, 0, &ev, nullptr);
    request->m_InputEnabled = true;
    PostHelperDialogCreateMessage(AppMainWnd(), request);
    WaitForHelperDialogCreationToComplete();
    waited = ev.WaitOnEvent(kx::platform::kInfinite);
    PostHelperDialogDestroyMessage(AppMainWnd());
    WaitForHelperDialogDestructionToComplete();
    delete request;
    done = true;
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return host->CurrentDialog() != nullptr; }, 10000));
  QTest::mouseClick(Child<QPushButton>(host->CurrentDialog(), "positiveButton"), Qt::LeftButton);
  // Join only after done is set. The worker still needs this thread's event loop to destroy the
  // dialog, and a join straight after the click would leave both threads waiting for each other.
  EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 10000));
  worker.join();
  EXPECT_EQ(waited.load(), kRcUserInputTerminated);
  EXPECT_TRUE(answer);
}

TEST_F(PromptQt, FirstPromptCentredOverTheMainWindowNextWhereItWasLeft) {
  CHelperDialogState* request = InitDisplayInfoToUserDialog(&header, &text, true, 0, nullptr, &event, nullptr);
  QDialog* dialog = Show(request);
  const QRect main = Main()->frameGeometry();
  const auto size = promptkit::TemplateSize(promptkit::PromptKind::Information);
  EXPECT_EQ(dialog->size(), QSize(size.width, size.height));
  // Centring uses the frame, decorations included. For example, a prompt 400 wide over a frame 800
  // wide at x = 100 would start at 100 + (800 - 400) / 2 = 300.
  EXPECT_EQ(dialog->pos(), QPoint(main.x() + (main.width() - size.width) / 2, main.y() + (main.height() - size.height) / 2));
  EXPECT_EQ(dialog->minimumSize(), QSize(size.width, size.height));
  dialog->move(30, 40);  // the operator drags it
  QTest::keyClick(dialog, Qt::Key_Return);
  Finish(request);

  request = InitDisplayInfoToUserDialog(&header, &text, true, 0, nullptr, &event, nullptr);
  dialog = Show(request);
  // The first request and its dialog are gone by now, so the remembered position must outlive
  // both.
  EXPECT_EQ(dialog->pos(), QPoint(30, 40));
  QTest::keyClick(dialog, Qt::Key_Return);
  Finish(request);
}

// ---- file picker ----

// Acts on the picker once it shows: it runs a modal loop of its own.
void WhenPickerShows(std::function<void(QFileDialog&)> act) {
  // Call this before opening the picker, since the opening call does not return until the picker
  // closes. The timer then fires inside the picker's own modal loop.
  auto* timer = new QTimer(qApp);
  timer->setInterval(5);
  // Captured by value, because this function has returned long before the first time-out.
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* picker = qobject_cast<QFileDialog*>(widget);
      if (picker != nullptr && picker->isVisible() && picker->objectName() == QLatin1String("promptFilePicker")) {
        // Stopped before act runs, so that events processed inside act cannot trigger it a second
        // time. Deletion is deferred because this code is running inside the timer's own signal.
        timer->stop();
        timer->deleteLater();
        act(*picker);
        return;
      }
    }
  });
  timer->start();
}

TEST_F(PromptQt, PickedPathComesBackUtf8AndTheWorkingFolderStays) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  // The name holds characters outside ASCII: in UTF-8 the u-umlaut takes two bytes and the euro
  // sign three, so a conversion through a narrower encoding would show up in the comparison.
  const QString file = folder.filePath(QStringLiteral("pr\u00fcfung \u20ac.xml"));
  {
    QFile create(file);
    ASSERT_TRUE(create.open(QIODevice::WriteOnly));
  }
  const auto before = std::filesystem::current_path();
  QStringList filters;
  QString title;
  WhenPickerShows([&](QFileDialog& picker) {
    filters = picker.nameFilters();
    title = picker.windowTitle();
    picker.selectFile(file);
    // QFileDialog declares accept protected, while it is public in QDialog. The call through the
    // base is virtual and still reaches the picker's version.
    static_cast<QDialog&>(picker).accept();  // QFileDialog's own accept checks the file
  });
  CSafeString path("old");
  EXPECT_TRUE(SelectSingleVIF(path, u"Select VIF", false));
  EXPECT_EQ(std::string_view(path), file.toStdString());  // UTF-8
  EXPECT_EQ(filters, QStringList{QStringLiteral("Vendor Info Files (*.xml)")});
  EXPECT_EQ(title, QStringLiteral("Select VIF"));
  EXPECT_EQ(std::filesystem::current_path(), before);

  WhenPickerShows([](QFileDialog& picker) { picker.reject(); });
  EXPECT_FALSE(SelectSingleFile(path, u"All Files (*.*)|*.*||", nullptr, false));
  // Cancelling empties the path, although it still held the file picked before.
  EXPECT_TRUE(path.empty());
  EXPECT_EQ(std::filesystem::current_path(), before);
}

// ---- message sink ----

TEST(PromptQtMessageSink, WorkerMessagesRunOnTheReceiversThread) {
  QObject receiver;
  std::vector<uint32_t> handled;
  std::atomic<bool> onReceiverThread{true};
  auto sink = std::make_shared<promptkit::CQtMessageSink>(
      &receiver, [&](uint32_t message, promptkit::MessageWParam wParam, promptkit::MessageLParam lParam) {
        // Accumulated with "and", so one call on a wrong thread leaves it false for good.
        onReceiverThread = onReceiverThread && QThread::currentThread() == receiver.thread();
        handled.push_back(message);
        return static_cast<promptkit::MessageResult>(wParam) + lParam;
      });
  CCustomMessageHandler handler(sink);

  std::atomic<promptkit::MessageResult> sent{0};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    handler.CMHPostMessage(32788, 0, 0);
    sent = handler.CMHSendMessage(32788, 40, 2);  // blocks until the GUI thread ran it
    done = true;
  });
  // Waiting this way runs the event loop that delivers both messages; a plain join would block it
  // while the worker is blocked in its send.
  EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 10000));
  worker.join();
  // The handler returns wParam + lParam, so 40 + 2 shows that both arguments and the result
  // crossed the threads.
  EXPECT_EQ(sent.load(), 42);
  EXPECT_EQ(handled, (std::vector<uint32_t>{32788, 32788}));  // the post came first
  EXPECT_TRUE(onReceiverThread);
  // A send that queued itself here would wait forever, since the only thread able to handle it is
  // the one waiting.
  EXPECT_EQ(handler.CMHSendMessage(1, 1, 1), 2);  // on the receiver's own thread: at once
}

// In virtual time the GUI thread takes part while it handles a message a
// worker waits on: the clock does not move from the send until the handler
// has run, even when every registered thread waits and a deadline is
// pending (here a sleeper's 5 s).
TEST(PromptQtMessageSink, VirtualTimeStandsStillWhileTheReceiverHandlesASend) {
  kx::platform::SetVirtualTimeForTesting(true);
  QObject receiver;
  std::atomic<uint64_t> handledAt{0};
  auto sink = std::make_shared<promptkit::CQtMessageSink>(
      &receiver, [&](uint32_t, promptkit::MessageWParam, promptkit::MessageLParam) {
        handledAt = kx::platform::MonotonicMs();
        return promptkit::MessageResult{1};
      });
  const uint64_t start = kx::platform::MonotonicMs();
  std::atomic<bool> sent{false};
  // The worker first: from its start on some thread counts as running (the
  // worker, then the send it waits on), so time cannot jump before the send.
  kx::platform::Thread worker("worker", [&] { sent = sink->Send(32788, 0, 0) == 1; });
  kx::platform::Thread sleeper("sleeper", [] { kx::platform::SleepMs(5000); });
  // The GUI thread is busy elsewhere for a while before it gets to the message.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(QTest::qWaitFor([&] { return sent.load(); }, 10000));
  worker.Join();
  sleeper.Join();
  // Exact equality is the point: had the clock jumped to the sleeper's deadline first, this would
  // read start + 5000.
  EXPECT_EQ(handledAt.load(), start);
  EXPECT_GE(kx::platform::MonotonicMs(), start + 5000);  // the sleeper's deadline still came
  // The time mode is global, so it is switched back for the tests that follow.
  kx::platform::SetVirtualTimeForTesting(false);
}

// A request pending for the GUI thread holds the clock only while the GUI
// thread could run: its own timed wait (as while it waits for a run thread
// to end) still passes in logical time.
TEST(PromptQtMessageSink, TheReceiversOwnTimedWaitEndsWhileASendIsPending) {
  kx::platform::SetVirtualTimeForTesting(true);
  QObject receiver;
  auto sink = std::make_shared<promptkit::CQtMessageSink>(
      &receiver, [](uint32_t, promptkit::MessageWParam, promptkit::MessageLParam) { return promptkit::MessageResult{1}; });
  std::atomic<bool> sent{false};
  kx::platform::Event queued(kx::platform::ResetMode::Manual);
  kx::platform::Thread worker("worker", [&] {
    // Signalled before the send, because Send does not return until this test runs the event loop.
    queued.Set();
    sent = sink->Send(32788, 0, 0) == 1;
  });
  queued.Wait(kx::platform::kInfinite);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the worker's send is queued by now
  const uint64_t start = kx::platform::MonotonicMs();
  // No events are processed during this sleep, so the send stays pending throughout. If it held
  // the clock, the sleep would never end.
  kx::platform::SleepMs(50);
  EXPECT_GE(kx::platform::MonotonicMs(), start + 50);
  EXPECT_TRUE(QTest::qWaitFor([&] { return sent.load(); }, 10000));
  worker.Join();
  kx::platform::SetVirtualTimeForTesting(false);
}

// No events run between the post and the delete, so the message is still queued when its receiver
// dies. Later posts report false, and a send returns 0 instead of waiting.
TEST(PromptQtMessageSink, GoneReceiverGetsNothing) {
  auto* receiver = new QObject();
  int calls = 0;
  auto sink = std::make_shared<promptkit::CQtMessageSink>(
      receiver, [&](uint32_t, promptkit::MessageWParam, promptkit::MessageLParam) { return ++calls; });
  EXPECT_TRUE(sink->Post(32788, 0, 0));
  delete receiver;  // drops the queued call
  QCoreApplication::processEvents();
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(sink->Post(32788, 0, 0));
  // The handler would return at least 1, so 0 also shows that it did not run.
  EXPECT_EQ(sink->Send(32788, 0, 0), 0);
}

TEST(PromptQtHost, StartNeedsTheGuiThread) {
  // A Qt host cannot start from a thread other than the application's.
  std::atomic<RETURN_CODE> started{0};
  std::thread other([&] { started = InitHelperDialogs(std::make_shared<promptkit::CQtPromptHost>()); });
  other.join();
  EXPECT_EQ(started.load(), promptkit::kRcGeneralFailure);
  // The failed start must leave nothing running behind it.
  EXPECT_FALSE(HelperDialogsRunning());
}

}  // namespace
