// The operator input with real dialogs on the offscreen platform: the test's
// thread is the GUI thread (the dispatcher's), the questions come from a
// worker thread as they do in a run.
#include <benchcore/UserInputGUI.h>

#include <platform/clock.h>
#include <promptkit/dispatcher.h>
#include <promptkit/qt_host.h>

#include "input_fixture.h"
#include "qt_environment.h"

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

using kx::platform::kInfinite;

::testing::Environment* const g_qt =
    ::testing::AddGlobalTestEnvironment(new kxtest::QtEnvironment("benchcore_input_qt_test"));

class UserInputQt : public input_test::StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    m_main = std::make_unique<QWidget>();
    m_main->setGeometry(100, 100, 800, 600);
    m_main->show();
    host = std::make_shared<promptkit::CQtPromptHost>(m_main.get());
    ASSERT_EQ(InitHelperDialogs(host), 0);
    input = std::make_unique<CUserInputGUI>(logger.get(), u"Bench");
  }
  void TearDown() override {
    if (worker.joinable()) worker.join();
    input.reset();
    CleanupHelperDialogs();
    m_main.reset();
    StateFixture::TearDown();
  }

  // Waits (processing GUI events) for a prompt other than `previous`.
  QDialog* NextDialog(QDialog* previous = nullptr) {
    QDialog* dialog = nullptr;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          dialog = host->CurrentDialog();
          return dialog != nullptr && dialog != previous && dialog->isVisible();
        },
        10000));
    return dialog;
  }

  bool WaitDone() {
    return QTest::qWaitFor([&] { return done.load(); }, 10000);
  }

  std::shared_ptr<promptkit::CQtPromptHost> host;
  std::unique_ptr<CUserInputGUI> input;
  std::thread worker;
  std::atomic<bool> done{false};
  std::atomic<RETURN_CODE> result{1};

 private:
  std::unique_ptr<QWidget> m_main;
};

TEST_F(UserInputQt, IntegerOutsideTheBoundsIsAskedAgainInARealDialog) {
  uint32_t value = 5;
  worker = std::thread([&] {
    result = input->GetInteger(u"Meter reading?", u"mA", &value, false, kInfinite, nullptr, 10, 1, nullptr);
    done = true;
  });
  QDialog* first = NextDialog();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->windowTitle(), QStringLiteral("Bench"));
  auto* edit = first->findChild<QLineEdit*>(QStringLiteral("itemEdit"));
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->text(), QStringLiteral("5"));
  edit->clear();
  QTest::keyClicks(edit, "11");
  QTest::keyClick(first, Qt::Key_Return);

  QDialog* second = NextDialog(first);
  ASSERT_NE(second, nullptr);
  edit = second->findChild<QLineEdit*>(QStringLiteral("itemEdit"));
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->text(), QStringLiteral("11"));  // the rejected answer comes back
  edit->clear();
  QTest::keyClicks(edit, "7");
  QTest::keyClick(second, Qt::Key_Return);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(value, 7u);
  EXPECT_FALSE(input->IsDialogActive());
}

TEST_F(UserInputQt, TerminateDialogOnTheGuiThreadEndsTheWaitingQuestion) {
  CUserInputGUI frontEnd(nullptr);
  bool answer = true;
  worker = std::thread([&] {
    result = input->GetBooleanDecision(u"Attached?", u"Yes", u"No", &answer, 0, nullptr, nullptr);
    done = true;
  });
  ASSERT_NE(NextDialog(), nullptr);
  EXPECT_EQ(frontEnd.TerminateDialog(), 0);  // the operator confirmed the abort
  EXPECT_EQ(host->CurrentDialog(), nullptr);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(result.load(), static_cast<RETURN_CODE>(0x80001007u));
  EXPECT_TRUE(answer);
}

TEST_F(UserInputQt, GuiThreadDoesNotBlockOnAWorkerEndingThePrompt) {
  CUserInputGUI frontEnd(nullptr);
  CUserInputGUI installer(nullptr);
  bool answer = false;
  worker = std::thread([&] {
    result = input->GetBooleanDecision(u"Attached?", u"Yes", u"No", &answer, 0, nullptr, nullptr);
    done = true;
  });
  ASSERT_NE(NextDialog(), nullptr);
  // A worker ends the prompt and waits for the GUI thread, which is busy here
  // and not running its event loop ...
  std::thread ender([&] { installer.TerminateDialog(); });
  input_test::WaitUntilTerminating();
  // ... while the GUI thread ends it as well.
  EXPECT_EQ(frontEnd.TerminateDialog(), 0);
  ender.join();
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(result.load(), static_cast<RETURN_CODE>(0x80001007u));
  EXPECT_FALSE(input->IsDialogActive());
}

}  // namespace
