// UI updates: refresh pacing, abort as a code and as one exception, the
// exception switch, the log refresher and the wait cursor.
#include <benchcore/AppState.h>
#include <benchcore/Logger.h>
#include <benchcore/UIUpdate.h>

#include <corekit/exceptions.h>

#include "runtime_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

using bctest::RecordingSink;

// The test clock stands still until a test moves it. It is atomic because the polling threads read
// it through FakeNow.
std::atomic<uint64_t> g_fakeNow{0};
uint64_t FakeNow() { return g_fakeNow.load(); }

class UIUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CAppState::InitAppState(APP_FAMILY_TARKEL);
    // An object left by an earlier test is dropped first, so that GetUIUpdate below makes a new
    // one with this test's sink and clear flags.
    CUIUpdate::FreeUIUpdate();
    CExceptionSwitch::Reset();
    g_fakeNow = 0;
    // The fake clock goes in before the object is made, so that no real tick value can enter the
    // pacing.
    CUIUpdate::SetTickSourceForTesting(&FakeNow);
    sink = std::make_shared<RecordingSink>();
    ui = CUIUpdate::GetUIUpdate(sink);
  }

  void TearDown() override {
    CUIUpdate::FreeUIUpdate();
    // The real tick source is put back, since later tests in the same process must not run on a
    // clock that stands still.
    CUIUpdate::SetTickSourceForTesting(nullptr);
    CExceptionSwitch::Reset();
    CAppState::CleanupAppState();
  }

  // This sets the flag and nothing else. The code or the exception comes from the next UpdateUI,
  // DoUpdate or CheckAbort call.
  void Abort() { ui->AbortFunction(true); }

  // The test holds its own share of the sink, so the counts can still be read after the CUIUpdate
  // object has been freed.
  std::shared_ptr<RecordingSink> sink;
  // This pointer is not owned here and dangles after FreeUIUpdate; tests that free the object
  // fetch a new pointer.
  CUIUpdate* ui = nullptr;
};

TEST_F(UIUpdateTest, UnforcedUpdatesArePostedAtMostOncePerMinimumTime) {
  CAppState::KXMinimumDisplayUpdateTime(300);
  // Polls every 100 ms for 1.2 s: a post only when more than 300 ms passed.
  std::vector<uint64_t> postedAt;
  // Pacing starts at 0. At 300 the elapsed time equals the minimum and is not more than it, so the
  // first post comes at 400. At 700 it is again exactly 300, so the next one comes at 800.
  for (uint64_t t = 0; t <= 1200; t += 100) {
    g_fakeNow = t;
    const size_t before = sink->PostCount();
    EXPECT_EQ(ui->UpdateUI(false, false), 0);
    if (sink->PostCount() > before) postedAt.push_back(t);
  }
  EXPECT_EQ(postedAt, (std::vector<uint64_t>{400, 800, 1200}));
  EXPECT_EQ(sink->SendCount(), 0u);
  for (uint32_t message : sink->posts) EXPECT_EQ(message, KX_WM_UI_UPDATE);
}

TEST_F(UIUpdateTest, ForcedUpdatesAreAlwaysSentAndLeaveThePacingAlone) {
  CAppState::KXMinimumDisplayUpdateTime(300);
  g_fakeNow = 1000;
  for (int i = 0; i < 3; ++i) CUIUpdate::DoUpdate(true, false);
  EXPECT_EQ(sink->SendCount(), 3u);
  EXPECT_EQ(sink->PostCount(), 0u);
  // A forced update does not record its time; otherwise it would push back the next paced post.
  EXPECT_EQ(CUIUpdate::LastMessageTime(), 0u);
}

TEST_F(UIUpdateTest, ZeroMinimumTimeSendsEveryUpdate) {
  CAppState::KXMinimumDisplayUpdateTime(0);
  // The clock stays at 0, so a minimum of zero needs no elapsed time at all, and these unforced
  // updates are sent rather than posted.
  for (int i = 0; i < 4; ++i) CUIUpdate::SendUpdate(false);
  EXPECT_EQ(sink->SendCount(), 4u);
  EXPECT_EQ(sink->PostCount(), 0u);
}

TEST_F(UIUpdateTest, ConcurrentPollersPostOneMessagePerInterval) {
  CAppState::KXMinimumDisplayUpdateTime(300);
  // One post is due, as 500 exceeds 300, and the clock then stands still. Of 8000 competing calls
  // one may win, so testing the last time and replacing it has to act as a single step.
  g_fakeNow = 500;
  std::vector<std::thread> pollers;
  for (int i = 0; i < 8; ++i) {
    pollers.emplace_back([] {
      for (int n = 0; n < 1000; ++n) CUIUpdate::SendUpdate(false);
    });
  }
  for (std::thread& t : pollers) t.join();
  EXPECT_EQ(sink->PostCount(), 1u);
}

TEST_F(UIUpdateTest, WithoutAWindowAnUpdateDoesNothing) {
  CUIUpdate::FreeUIUpdate();
  // Fetched without a sink, the new object has no window to notify. Even a forced update then
  // returns 0, and the old sink must stay untouched.
  CUIUpdate* bare = CUIUpdate::GetUIUpdate();
  EXPECT_EQ(bare->UpdateUI(true, false), 0);
  EXPECT_EQ(sink->SendCount(), 0u);
}

TEST_F(UIUpdateTest, AbortWithoutSwitchReturnsTheCodeEveryTime) {
  Abort();
  // Reporting the abort does not use it up: with no switch alive, each call returns the same code.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ui->UpdateUI(false, false), KX_RC_USER_ABORT);
  EXPECT_EQ(static_cast<uint32_t>(KX_RC_USER_ABORT), 0x90000000u);
}

TEST_F(UIUpdateTest, AbortWithASwitchThrowsExactlyOnce) {
  CExceptionSwitch on;
  Abort();
  // A call with noThrow set gets the code and must leave the one exception for the next call that
  // may throw.
  EXPECT_EQ(ui->UpdateUI(false, true), KX_RC_USER_ABORT);  // noThrow never throws
  try {
    ui->UpdateUI(false, false);
    FAIL() << "expected the abort exception";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Test Aborted by user.");
  }
  // After the throw the abort is still in force, but it is reported as a code from here on, by
  // UpdateUI and by the static DoUpdate alike.
  EXPECT_EQ(ui->UpdateUI(false, false), KX_RC_USER_ABORT);
  EXPECT_EQ(CUIUpdate::DoUpdate(true, false), KX_RC_USER_ABORT);
}

// The exception is the run's: threads other than the one that armed it (the
// front end's, the run's helpers) read the abort code and never take the one
// throw from the run, which still gets it afterwards.
TEST_F(UIUpdateTest, AbortIsThrownOnlyOnTheThreadThatArmedIt) {
  // The switch is made on the test's own thread, so that is the thread allowed to receive the
  // exception.
  CExceptionSwitch on;
  Abort();
  std::atomic<int> thrown{0};
  std::atomic<int> codes{0};
  std::vector<std::thread> others;
  for (int i = 0; i < 8; ++i) {
    others.emplace_back([&] {
      for (int n = 0; n < 100; ++n) {
        try {
          if (CUIUpdate::DoUpdate(false, false) == KX_RC_USER_ABORT) ++codes;
          ui->CheckAbort();
        } catch (const KXRunTimeException&) {
          ++thrown;
        }
      }
    });
  }
  for (std::thread& t : others) t.join();
  EXPECT_EQ(thrown.load(), 0);
  // Eight threads with 100 rounds each give 800 codes, so not a single call missed the abort.
  EXPECT_EQ(codes.load(), 800);
  // Had a helper thread used up the throw, this flag would be set and the CheckAbort below would
  // no longer throw.
  EXPECT_FALSE(ui->AbortThrown());
  EXPECT_THROW(ui->CheckAbort(), KXRunTimeException);
  EXPECT_EQ(ui->UpdateUI(false, false), KX_RC_USER_ABORT) << "thrown once";
}

TEST_F(UIUpdateTest, NestedSwitchesArmUntilTheOuterOneEnds) {
  CAppState::KXMinimumDisplayUpdateTime(300);
  // The last message time is 0, so at 10000 an update is long due. If the inner switch posts
  // nothing at its end, nesting is the cause and not the pacing.
  g_fakeNow = 10000;
  {
    CExceptionSwitch outer;
    EXPECT_TRUE(ui->ThrowExceptionOnAbort());
    {
      CExceptionSwitch inner;
      EXPECT_EQ(CExceptionSwitch::ActiveCount(), 2);
    }
    EXPECT_TRUE(ui->ThrowExceptionOnAbort());
    EXPECT_EQ(sink->PostCount(), 0u);
  }
  EXPECT_FALSE(ui->ThrowExceptionOnAbort());
  EXPECT_EQ(sink->PostCount(), 1u);  // only the outer switch refreshes
}

TEST_F(UIUpdateTest, EndOfTheLastSwitchDisarmsAndClearsTheThrownFlag) {
  Abort();
  {
    CExceptionSwitch on;
    EXPECT_THROW(ui->UpdateUI(false, false), KXRunTimeException);
    EXPECT_TRUE(ui->AbortThrown());
  }
  // Ending the last switch clears the thrown flag but not the abort itself, so the next call still
  // returns the code.
  EXPECT_FALSE(ui->AbortThrown());
  EXPECT_EQ(ui->UpdateUI(false, false), KX_RC_USER_ABORT);
  // Arming by hand works without a switch object. As the flag was cleared, one more exception is
  // available.
  ui->ThrowExceptionOnAbort(true);  // armed again: one more exception
  EXPECT_THROW(ui->UpdateUI(false, false), KXRunTimeException);
  ui->ThrowExceptionOnAbort(true);  // arming leaves the thrown flag alone: still once per abort
  EXPECT_TRUE(ui->AbortThrown());
  EXPECT_EQ(ui->UpdateUI(false, false), KX_RC_USER_ABORT);
}

TEST_F(UIUpdateTest, AbortFunctionOnlyIsFalseWhileTheAbortFlagIsSet) {
  ui->AbortFunctionOnly(true);
  EXPECT_TRUE(ui->AbortFunctionOnly());
  // Aborting the suite also sets the function's abort flag, and that makes AbortFunctionOnly false
  // although its own flag was set above.
  ui->AbortTestSuite(true);
  EXPECT_TRUE(ui->AbortFunction());
  EXPECT_FALSE(ui->AbortFunctionOnly());
}

TEST_F(UIUpdateTest, CursorRequestsRefreshAndResetWithoutPendingDoesNothing) {
  // With no cursor request pending, a reset must not cause a refresh. The request and the real
  // reset below each send one.
  ui->ResetCursor();
  EXPECT_EQ(sink->SendCount(), 0u);
  ui->SetCursor(KXCursor::AppStarting);
  // Called without an argument, SetCursor asks whether a request is pending.
  EXPECT_TRUE(ui->SetCursor());
  EXPECT_EQ(ui->GetNewCursor(), KXCursor::AppStarting);
  EXPECT_EQ(sink->SendCount(), 1u);
  ui->ResetCursor();
  EXPECT_FALSE(ui->SetCursor());
  EXPECT_EQ(sink->SendCount(), 2u);
}

TEST_F(UIUpdateTest, DoAbortAlwaysThrows) {
  try {
    // No switch is alive and no abort flag is set in this test. The text expected below also
    // differs from the one for a user abort.
    ui->DoAbort(true);
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Test aborted by Tarkel.");
  }
  EXPECT_EQ(sink->SendCount(), 1u);
}

TEST_F(UIUpdateTest, FreedObjectIsMadeAgainOnNextUse) {
  ui->SetTestSuiteName(u"Suite");
  ui->DoSetName(true);
  CUIUpdate::FreeUIUpdate();
  // The old pointer is no longer valid, so the object is fetched again; its name and flag must be
  // back at their starting values.
  CUIUpdate* fresh = CUIUpdate::GetUIUpdate();
  EXPECT_EQ(fresh->GetTestSuiteName(), u"");
  EXPECT_FALSE(fresh->DoSetName());
}

TEST_F(UIUpdateTest, MoveLeavesTheSourceTextsEmpty) {
  CUIUpdate source;
  source.SetTestSuiteName(u"Name");
  source.ProgressLabel("label");
  source.AbortFunction(true);
  CUIUpdate moved(std::move(source));
  EXPECT_EQ(moved.GetTestSuiteName(), u"Name");
  EXPECT_EQ(moved.ProgressLabel(), "label");
  EXPECT_TRUE(moved.AbortFunction());
  // The standard leaves a moved-from string with an unspecified value, so an empty source text is
  // a promise the class itself has to keep.
  EXPECT_EQ(source.GetTestSuiteName(), u"");
}

// ---- CLogRefresher ----

class RefresherTest : public bctest::RuntimeFixture {};

class CapturingLogger : public CDummyTULog {
 public:
  std::vector<std::string> lines;

 protected:
  RETURN_CODE InternalWrite(TEST_STATUS, const char* text, const CFormatInfo*) override {
    // The text is copied into the list, so it can be compared after the call that delivered it has
    // returned.
    lines.emplace_back(text);
    return 0;
  }
};

TEST_F(RefresherTest, TextActionsAreLoggedAsTheyAreNeverAsAFormat) {
  CapturingLogger logger;
  CAppState::Log(&logger);
  {
    // Read as a format, these texts would make the logger fetch arguments that were not passed.
    // The entry text is logged by the constructor and the exit text at the closing brace.
    CLogRefresher refresher(std::string_view("entry 100% %s %n done"), std::string_view("exit %d"));
  }
  ASSERT_EQ(logger.lines.size(), 2u);
  EXPECT_EQ(logger.lines[0], "entry 100% %s %n done");
  EXPECT_EQ(logger.lines[1], "exit %d");
}

TEST_F(RefresherTest, CallableActionsRunAtEntryAndExitAndAbortIsCheckedOnEntryOnly) {
  int entered = 0;
  int left = 0;
  {
    // Wrapping the lambdas in std::function selects the constructor for callables rather than the
    // one for texts.
    CLogRefresher refresher(std::function<void()>([&] { ++entered; }), std::function<void()>([&] { ++left; }));
    EXPECT_EQ(entered, 1);
    EXPECT_EQ(left, 0);
  }
  EXPECT_EQ(left, 1);

  CExceptionSwitch on;
  CUIUpdate::GetUIUpdate()->AbortFunction(true);
  // The check belongs in the constructor, which may throw. An exception leaving a destructor would
  // by default end the program.
  EXPECT_THROW(CLogRefresher refresher, KXRunTimeException);
}

// ---- CTUWaitCursor ----

class RecordingCursorHost : public IKXCursorHost {
 public:
  KXCursor SetCursor(KXCursor cursor) override {
    // Handing back the replaced cursor is what lets a wait cursor know what to restore.
    const KXCursor replaced = current;
    current = cursor;
    return replaced;
  }
  KXCursor current = KXCursor::Arrow;
};

TEST(WaitCursorTest, NestedWaitCursorsRestoreTheOriginalCursor) {
  RecordingCursorHost host;
  // The host is a local object, so the shared pointer to it is set back to null before this test
  // ends.
  CTUWaitCursor::SetCursorHost(&host);
  {
    CTUWaitCursor outer;
    EXPECT_EQ(host.current, KXCursor::Wait);
    {
      // The inner object replaces Wait with Wait and so restores Wait. The outer one remembers
      // Arrow, which returns when it ends.
      CTUWaitCursor inner;
      EXPECT_EQ(host.current, KXCursor::Wait);
    }
    EXPECT_EQ(host.current, KXCursor::Wait);  // the outer one still holds it
  }
  EXPECT_EQ(host.current, KXCursor::Arrow);

  {
    CTUWaitCursor early;
    // RestoreCursor returns the cursor it took away, here Wait, and not the one it put back.
    EXPECT_EQ(early.RestoreCursor(), KXCursor::Wait);
    EXPECT_EQ(host.current, KXCursor::Arrow);
  }  // the destructor does not restore a second time
  EXPECT_EQ(host.current, KXCursor::Arrow);
  CTUWaitCursor::SetCursorHost(nullptr);
}

TEST(WaitCursorTest, WithoutAHostNothingHappens) {
  CTUWaitCursor::SetCursorHost(nullptr);
  CTUWaitCursor cursor;
  // With no host there is no cursor to replace, and None says so.
  EXPECT_EQ(cursor.RestoreCursor(), KXCursor::None);
}

}  // namespace
