// The request protocol between requesting threads and the dispatcher, with the
// scripted operator answering.
#include "prompt_fixture.h"

#include <promptkit/requests.h>

#include <platform/event.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace prompt_test {
namespace {

using promptkit::kRcGeneralFailure;
using promptkit::kRcPromptExists;
using promptkit::kRcUserInputTerminated;
using promptkit::kRcUserInputTimeout;
using promptkit::kRcWaitTimeout;
using promptkit::PromptKind;
using promptkit::ScriptStep;

// Splits the protocol that Ask runs in one go into separate steps, so that tests can act while a
// prompt is up.
class PromptProtocol : public ScriptedPromptTest {
 protected:
  // Builds an information prompt with OK enabled. Tests with several requests at once pass their
  // own event, because a shared one would mix up their signals.
  CHelperDialogState* Info(uint32_t timeout, CTUGuiEvent* ev = nullptr) {
    return InitDisplayInfoToUserDialog(&header, &text, true, timeout, nullptr, ev ? ev : &event, nullptr);
  }
  // Shows a prompt that stays up (time-out 0, the operator does nothing).
  CHelperDialogState* ShowStayingPrompt(CTUGuiEvent& ev) {
    host->Push(ScriptStep::LetTimeOut());
    CHelperDialogState* request = Info(0, &ev);
    // A request that isn't enabled completes with 0 but shows nothing, so without this line there
    // would be no prompt to stay up.
    request->m_InputEnabled = true;
    EXPECT_EQ(PostHelperDialogCreateMessage(AppMainWnd(), request), 1);
    // Once this returns, the prompt is on screen and the caller may act on it without further
    // waiting.
    EXPECT_EQ(WaitForHelperDialogCreationToComplete(), 0);
    return request;
  }
  // The request is deleted only after the destruction has completed, since the prompt may use it
  // until then. The results are not checked, because some tests call this when the prompt is
  // already gone.
  void EndPrompt(CHelperDialogState* request) {
    PostHelperDialogDestroyMessage(AppMainWnd());
    WaitForHelperDialogDestructionToComplete();
    delete request;
  }
};

TEST_F(PromptProtocol, AnsweredPromptWakesTheRequesterWithUserInput) {
  // The 300 ms delay makes the requester really wait on the event instead of finding it already
  // signalled.
  host->Push(ScriptStep::Ok().After(300));
  const Outcome outcome = Ask(Info(0));
  EXPECT_EQ(outcome.created, 0);
  EXPECT_EQ(outcome.waited, kRcUserInputTerminated);
  EXPECT_FALSE(outcome.dialogTimedOut);
  ASSERT_EQ(host->Transcript().size(), 1u);
  EXPECT_EQ(host->Transcript()[0].text, text);
  EXPECT_EQ(host->Transcript()[0].caption, header);
}

TEST_F(PromptProtocol, PromptTimeOutClosesAtTheFirstTickPastIt) {
  // 250 ms: ticks at 100, 200, 300; the third exceeds the time-out.
  host->Push(ScriptStep::LetTimeOut());
  const Outcome outcome = Ask(Info(250));
  EXPECT_EQ(outcome.waited, kRcUserInputTimeout);
  EXPECT_TRUE(outcome.dialogTimedOut);
  const auto record = host->Transcript().at(0);
  EXPECT_TRUE(record.ended);
  EXPECT_TRUE(record.timedOut);
  EXPECT_EQ(record.elapsedMs, 300u);
}

// The tick at 1000 ms only reaches the time-out. The prompt closes at the first tick beyond it,
// which is the one at 1100.
TEST_F(PromptProtocol, TimeOutOfOneSecondClosesAtTheEleventhTick) {
  host->Push(ScriptStep::LetTimeOut());
  Ask(Info(1000));
  EXPECT_EQ(host->Transcript().at(0).elapsedMs, 1100u);
}

TEST_F(PromptProtocol, SecondCreateIsRefusedAndItsWaiterWokenAtOnce) {
  CTUGuiEvent firstEvent;
  CHelperDialogState* first = ShowStayingPrompt(firstEvent);

  CTUGuiEvent secondEvent;
  CHelperDialogState* second = Info(0, &secondEvent);
  second->m_InputEnabled = true;
  // Posting succeeds even though a prompt is up: the refusal is decided by the dispatcher and
  // comes back through the creation wait.
  ASSERT_EQ(PostHelperDialogCreateMessage(AppMainWnd(), second), 1);
  EXPECT_EQ(WaitForHelperDialogCreationToComplete(), kRcPromptExists);
  // With a wait of 0, an event that was not signalled would give kRcWaitTimeout, so 0 proves that
  // the refused request's event was set.
  EXPECT_EQ(secondEvent.WaitOnEvent(0), 0);  // signalled without either flag
  // The refused request is deleted without a destroy message, because that message would take down
  // the first request's prompt.
  delete second;

  EXPECT_EQ(host->Transcript().size(), 1u);
  EndPrompt(first);
  EXPECT_EQ(firstEvent.WaitOnEvent(0), 0);  // destroyed by the requester
}

TEST_F(PromptProtocol, ConcurrentRequestersEachGetTheirOwnCompletion) {
  // Many threads ask at once. Each hears about its own request: shown, or
  // refused with its event signalled; nobody waits on a completion another
  // thread consumed. (A requester's destroy request ends whatever prompt is
  // up, so a shown prompt may also end without an answer: result 0.)
  host->SetResponder([](const promptkit::PromptRecord&) { return ScriptStep::Ok().After(200); });
  constexpr int kThreads = 8;
  std::atomic<int> shown{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Each thread has its own event, so a signal can only come from that thread's request.
      CTUGuiEvent ev;
      const Outcome outcome = Ask(Info(0, &ev));
      // A created value of 0 means this thread's prompt was shown. It then ended by the OK, or
      // with 0 because another thread's destroy message came first.
      if (outcome.created == 0 && (outcome.waited == kRcUserInputTerminated || outcome.waited == 0)) ++shown;
      if (outcome.created == kRcPromptExists && outcome.waited == 0) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(shown.load(), 1);
  // Every thread must fall into one of the two groups. A thread that received someone else's
  // completion would match neither and leave the sum short.
  EXPECT_EQ(shown + refused, kThreads);
  // Refused requests leave no record, so the transcript is exactly as long as the number of shown
  // prompts.
  EXPECT_EQ(host->Transcript().size(), static_cast<size_t>(shown.load()));
}

// With input disabled, creation still completes with 0 and the event is signalled without a flag,
// so a requester going through the usual steps is not left waiting.
TEST_F(PromptProtocol, DisabledRequestShowsNothingAndReturnsZero) {
  CHelperDialogState* request = Info(0);
  request->m_InputEnabled = false;
  ASSERT_EQ(PostHelperDialogCreateMessage(AppMainWnd(), request), 1);
  EXPECT_EQ(WaitForHelperDialogCreationToComplete(), 0);
  EXPECT_EQ(event.WaitOnEvent(0), 0);
  EndPrompt(request);
  EXPECT_TRUE(host->Transcript().empty());
}

TEST_F(PromptProtocol, CallersOwnTimeOutLeavesThePromptOpen) {
  CHelperDialogState* request = ShowStayingPrompt(event);
  // The prompt has no time-out of its own. Only the requester's 50 ms wait runs out, which is why
  // the result is kRcWaitTimeout and not kRcUserInputTimeout.
  EXPECT_EQ(event.WaitOnEvent(50), kRcWaitTimeout);
  // True here means that no answer has been given, even though the prompt is still open.
  EXPECT_TRUE(DialogTimedOut());
  EXPECT_FALSE(host->Transcript().at(0).ended);
  EndPrompt(request);
  EXPECT_TRUE(host->Transcript().at(0).ended);
  // The destroy signals the event without setting a flag, so a requester that waits again gets 0
  // and doesn't hang.
  EXPECT_EQ(event.WaitOnEvent(0), 0);
}

TEST_F(PromptProtocol, DestroyFromAnotherThreadEndsTheWaitWithoutAnAnswer) {
  // The front end's abort takes a prompt down while the test thread waits.
  CHelperDialogState* request = ShowStayingPrompt(event);
  // The start value -1 differs from the expected 0, so a waiter that never stored its result would
  // be noticed.
  std::atomic<RETURN_CODE> waited{-1};
  std::thread waiter([&] { waited = event.WaitOnEvent(kx::platform::kInfinite); });
  // The abort posts and waits on the same thread, because a completion is delivered to the thread
  // that posted.
  std::thread aborter([] {
    PostHelperDialogDestroyMessage(AppMainWnd());
    EXPECT_EQ(WaitForHelperDialogDestructionToComplete(), 0);
  });
  aborter.join();
  waiter.join();
  EXPECT_EQ(waited.load(), 0);
  EXPECT_TRUE(DialogTimedOut());
  // The prompt is already down. This call must cope with that, and it also frees the request.
  EndPrompt(request);  // the requester's own destroy finds nothing left
}

// The prompt's own time runs out while the requester's destroy is already
// queued (the requester gave up waiting at the same moment). Once that destroy
// completes the requester frees its event, so the prompt must be finished by
// then: signalled, and never touched again.
TEST_F(PromptProtocol, PromptEndingItselfWhileADestroyIsQueuedIsFinishedByTheDestroy) {
  // Virtual time puts the operator's step and the prompt's closing tick at the
  // same instant, so the loop runs them back to back and the destroy is
  // queued in between, on any machine.
  CleanupHelperDialogs();
  // The clock is switched while no dispatcher is running, between the cleanup and the new start,
  // so no timer spans both kinds of time.
  kx::platform::SetVirtualTimeForTesting(true);
  ASSERT_EQ(InitHelperDialogs(host), 0);
  kx::platform::Event stepRunning, destroyQueued;
  // This step blocks the dispatcher's loop at 200 ms. While it waits, the destroy message can be
  // queued but not handled, and the closing tick can't run either.
  host->Push(ScriptStep::LetTimeOut().After(200).First([&](const promptkit::PromptRecord&) {
    stepRunning.Set();
    destroyQueued.Wait(kx::platform::kInfinite);
  }));
  auto ownEvent = std::make_unique<CTUGuiEvent>();
  // The tick at 100 only reaches the 100 ms time-out, so the tick at 200 closes the prompt, at the
  // same instant as the operator's step.
  CHelperDialogState* request = Info(100, ownEvent.get());  // closes at the tick at 200
  request->m_InputEnabled = true;
  ASSERT_EQ(PostHelperDialogCreateMessage(AppMainWnd(), request), 1);
  ASSERT_EQ(WaitForHelperDialogCreationToComplete(), 0);
  // Without this wait the destroy could be posted before the step runs, and the prompt would be
  // taken down in the ordinary way.
  stepRunning.Wait(kx::platform::kInfinite);
  ASSERT_EQ(PostHelperDialogDestroyMessage(AppMainWnd()), 1);
  // Set only after the destroy is in the queue. The loop now carries on with the closing tick and
  // the destroy, both already due.
  destroyQueued.Set();
  EXPECT_EQ(WaitForHelperDialogDestructionToComplete(), 0);
  EXPECT_TRUE(ownEvent->IsEventSet()) << "the prompt that ended itself was finished by the destroy";
  ownEvent.reset();  // what the requester does now: the prompt must not touch it any more
  delete request;
  const auto record = host->Transcript().at(0);
  EXPECT_TRUE(record.ended);
  // The record has to show a time-out: the prompt ended by itself, and the destroy only completed
  // what was left.
  EXPECT_TRUE(record.timedOut);
  // Stops the dispatcher before real time is restored. The fixture's TearDown then cleans up a
  // second time, with nothing left running.
  CleanupHelperDialogs();
  kx::platform::SetVirtualTimeForTesting(false);
}

// A null request is accepted for posting, and the failure arrives through the creation wait, so
// the poster's usual sequence still ends.
TEST_F(PromptProtocol, NullRequestIsCompletedWithAFailure) {
  ASSERT_EQ(PostHelperDialogCreateMessage(AppMainWnd(), nullptr), 1);
  EXPECT_EQ(WaitForHelperDialogCreationToComplete(), kRcGeneralFailure);
}

// This thread has posted nothing, so no completion could ever arrive. Both waits report a failure
// instead of blocking for good.
TEST_F(PromptProtocol, WaitWithoutAPostReturnsAtOnce) {
  EXPECT_EQ(WaitForHelperDialogCreationToComplete(), kRcGeneralFailure);
  EXPECT_EQ(WaitForHelperDialogDestructionToComplete(), kRcGeneralFailure);
}

// The event is the last argument but one. Without it nobody could learn how the prompt ended, so
// the call fails before anything is shown.
TEST_F(PromptProtocol, CreateFunctionWithoutEventFailsAndShowsNothing) {
  EXPECT_EQ(CreateDisplayInfoToUserDialog(&header, &text, true, 0, nullptr, nullptr, nullptr), kRcGeneralFailure);
  EXPECT_TRUE(host->Transcript().empty());
}

TEST_F(PromptProtocol, CleanupWakesARequesterStillWaiting) {
  CHelperDialogState* request = ShowStayingPrompt(event);
  std::atomic<RETURN_CODE> waited{-1};
  std::thread waiter([&] { waited = event.WaitOnEvent(kx::platform::kInfinite); });
  // The cleanup ends the open prompt and signals its event with neither flag set, so the endless
  // wait above returns 0 and the join can't hang.
  CleanupHelperDialogs();
  waiter.join();
  EXPECT_EQ(waited.load(), 0);
  EXPECT_EQ(PostHelperDialogDestroyMessage(AppMainWnd()), 0);  // nothing to post to any more
  // No destroy message is needed first, because the cleanup has already finished with the request.
  delete request;
  EXPECT_FALSE(HelperDialogsRunning());
}

TEST_F(PromptProtocol, SecondInitKeepsTheFirstHost) {
  auto other = std::make_shared<promptkit::CScriptedPromptHost>();
  // The second start reports success although its host is not taken up: the prompt below appears
  // in the first host's transcript only.
  EXPECT_EQ(InitHelperDialogs(other), 0);
  Ask(Info(0));
  EXPECT_EQ(host->Transcript().size(), 1u);
  EXPECT_TRUE(other->Transcript().empty());
}

TEST(PromptDispatcherStart, FailedStartIsReportedAndNothingIsKept) {
  // A loop that refuses to start. The other members are there just to satisfy the interface.
  class NoLoop final : public promptkit::IPromptLoop {
   public:
    bool Start() override { return false; }
    void Stop() override {}
    bool Post(std::function<void()>) override { return false; }
    uint64_t StartTimer(uint32_t, bool, std::function<void()>) override { return 0; }
    void StopTimer(uint64_t) override {}
    bool IsLoopThread() const override { return false; }
  };
  class Host final : public promptkit::IPromptHost {
   public:
    std::unique_ptr<promptkit::IPromptLoop> CreateLoop() override { return std::make_unique<NoLoop>(); }
    std::unique_ptr<promptkit::IPromptView> CreateView(CHelperDialog&, promptkit::PromptWindow) override {
      return nullptr;
    }
    promptkit::PromptWindow ParentWindow(promptkit::PromptWindow) override { return nullptr; }
    promptkit::PromptRect ReferenceRect(promptkit::PromptWindow) override { return {}; }
    void Beep(uint32_t) override {}
    promptkit::FilePickResult PickFiles(const promptkit::FilePickRequest&) override { return {}; }
  };
  // The failed start must leave nothing behind: HelperDialogsRunning is false afterwards, and
  // posting is refused with 0.
  EXPECT_EQ(InitHelperDialogs(std::make_shared<Host>()), kRcGeneralFailure);
  EXPECT_FALSE(HelperDialogsRunning());
  // A null host is turned down with the same code as a loop that won't start.
  EXPECT_EQ(InitHelperDialogs(nullptr), kRcGeneralFailure);
  EXPECT_EQ(PostHelperDialogCreateMessage(nullptr, nullptr), 0);
}

TEST(PromptGuiEvent, WaitResultFollowsTheFlags) {
  struct Case {
    bool userInput;
    bool timedOut;
    RETURN_CODE expected;
  };
  const Case cases[] = {
      {false, false, 0},
      {true, false, kRcUserInputTerminated},
      {false, true, kRcUserInputTimeout},
      {true, true, kRcUserInputTerminated},  // an answer beats the time-out
  };
  // Each row needs a new event, since the flags set in one round would otherwise still count in
  // the next.
  for (const Case& c : cases) {
    CTUGuiEvent ev;
    if (c.userInput) ev.UserInputReceived();
    if (c.timedOut) ev.DialogTimedOut();
    // The flags only choose the result. The signal is what lets the wait return, and with neither
    // flag set it returns 0.
    ev.SignalEvent();
    EXPECT_EQ(ev.WaitOnEvent(0), c.expected) << c.userInput << c.timedOut;
  }
}

TEST(PromptGuiEvent, AutoResetEventIsSetOnlyOnce) {
  CTUGuiEvent ev;
  EXPECT_FALSE(ev.IsEventSet());
  ev.SignalEvent();
  EXPECT_TRUE(ev.IsEventSet());
  // Asking whether an auto-reset event is set uses up the signal. The second query is therefore
  // false, and a wait after it times out.
  EXPECT_FALSE(ev.IsEventSet());
  EXPECT_EQ(ev.WaitOnEvent(0), promptkit::kRcWaitTimeout);
}

TEST(PromptGuiEvent, ManualResetEventStaysSetUntilCleared) {
  // The argument 1 selects manual reset, so queries don't use up the signal and only ClearEvent
  // takes it away.
  CTUGuiEvent ev(1);
  ev.SignalEvent();
  EXPECT_TRUE(ev.IsEventSet());
  EXPECT_TRUE(ev.IsEventSet());
  EXPECT_EQ(ev.ClearEvent(), 0);
  EXPECT_FALSE(ev.IsEventSet());
}

// ---- placement ----

class PromptPlacement : public PromptProtocol {
 protected:
  const promptkit::PromptRect screen{0, 0, 1000, 800};
  void SetUp() override {
    // The base set-up creates the host, so it has to run before the screen size can be given to
    // it.
    PromptProtocol::SetUp();
    host->SetScreen(screen);
  }
  // Integer division drops the half pixel: a 366 x 191 prompt on the 1000 x 800 screen lands at
  // left 317, top 304.
  promptkit::PromptRect Centred(PromptKind kind) const {
    const auto size = promptkit::TemplateSize(kind);
    return {(screen.width - size.width) / 2, (screen.height - size.height) / 2, size.width, size.height};
  }
};

TEST_F(PromptPlacement, FirstPromptCentredLaterWhereTheOperatorLeftItResetCentresAgain) {
  // Only left and top are used; the step below supplies the template's own size, so the prompt is
  // moved but not resized.
  const promptkit::PromptRect dragged{40, 50, 0, 0};
  host->Push(ScriptStep::Ok().MoveTo({dragged.left, dragged.top, 366, 191}));
  host->Push(ScriptStep::Ok());
  host->Push(ScriptStep::Ok());
  Ask(Info(0));
  Ask(Info(0));
  // The reset forgets the remembered position, so the third prompt is centred like the first.
  ResetHelperDialogs();
  Ask(Info(0));
  const auto transcript = host->Transcript();
  ASSERT_EQ(transcript.size(), 3u);
  EXPECT_EQ(transcript[0].placed, Centred(PromptKind::Information));
  EXPECT_EQ(transcript[1].placed.left, dragged.left);
  EXPECT_EQ(transcript[1].placed.top, dragged.top);
  EXPECT_EQ(transcript[2].placed, Centred(PromptKind::Information));
}

TEST_F(PromptPlacement, SizeWinsOverSizeIncreaseAndSetsTheMinimum) {
  // With both set, the size increase is ignored: the prompt is 200 x 100, not 250 x 160.
  WINDOW_ARGS both;
  both.SetSize(200, 100).SetSizeIncrease(50, 60);
  WINDOW_ARGS grow;
  grow.SetSizeIncrease(50, 60);
  host->Push(ScriptStep::Ok());
  host->Push(ScriptStep::Ok());
  Ask(InitDisplayInfoToUserDialog(&header, &text, true, 0, nullptr, &event, &both));
  Ask(InitDisplayInfoToUserDialog(&header, &text, true, 0, nullptr, &event, &grow));
  const auto transcript = host->Transcript();
  const auto size = promptkit::TemplateSize(PromptKind::Information);
  EXPECT_EQ(transcript[0].placed.width, 200);
  EXPECT_EQ(transcript[0].placed.height, 100);
  // The minimum is the smaller of template and placed size, per dimension.
  EXPECT_EQ(transcript[0].minimumSize, (promptkit::PromptSize{200, 100}));
  EXPECT_EQ(transcript[1].placed.width, size.width + 50);
  EXPECT_EQ(transcript[1].placed.height, size.height + 60);
  // The grown prompt is 416 x 251, larger than the 366 x 191 template, so the template is the
  // smaller of the two and becomes the minimum.
  EXPECT_EQ(transcript[1].minimumSize, size);
}

TEST_F(PromptPlacement, BeepTypeSoundsWhenThePromptOpens) {
  WINDOW_ARGS beep;
  beep.SetBeep(0x30);
  // The beep type reaches the host unchanged and once. The prompt itself is answered by the
  // default button, which adds no sound.
  Ask(InitDisplayInfoToUserDialog(&header, &text, true, 0, nullptr, &event, &beep));
  EXPECT_EQ(host->Beeps(), std::vector<uint32_t>{0x30});
}

}  // namespace
}  // namespace prompt_test
