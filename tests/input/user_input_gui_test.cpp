// The prompt-backed operator input with the scripted operator: one prompt at
// a time, modal and caller's-event questions, ending a prompt from elsewhere,
// the integer bounds, the vendor-info-file introduction, the abort exception
// and the failures that must never turn into a wait.
#include <benchcore/UserInputGUI.h>

#include <corekit/exceptions.h>
#include <platform/clock.h>
#include <platform/event.h>
#include <promptkit/dispatcher.h>
#include <promptkit/file_pickers.h>

#include "input_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using input_test::PromptFixture;
using kx::platform::kInfinite;
using promptkit::FilePickStep;
using promptkit::PromptKind;
using promptkit::ScriptStep;

// Result codes the tests compare against. kNotCreated covers several ends: the claim is held
// already, the request cannot be posted, or TerminateDialog closed the prompt from elsewhere.
// kTimedOut also stands for a prompt the operator closed with Esc, not just for time running out.
constexpr RETURN_CODE kNotCreated = static_cast<RETURN_CODE>(0x80001007u);
constexpr RETURN_CODE kTimedOut = static_cast<RETURN_CODE>(0x80005001u);
constexpr RETURN_CODE kNullPointer = static_cast<RETURN_CODE>(0x80008008u);
constexpr RETURN_CODE kOutOfRange = static_cast<RETURN_CODE>(0x80008009u);

// Rebuilds the whole line the logger receives when a question describes itself, so the comparisons
// are exact, line breaks and two-space indents included. Title "Inform User", text "Wait." and
// timeout "NONE" on a modal question give "Inform User:", "  Wait.", "  modal: YES" and "
// timeout: NONE" on four lines.
std::string Description(const char* title, const char* text, bool modal, const char* timeout) {
  return std::string(title) + ":\n  " + text + "\n  modal: " + (modal ? "YES" : "NO") + "\n  timeout: " + timeout;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

using UserInputGUITest = PromptFixture;

// ---- one prompt at a time, caller's event ----

TEST_F(UserInputGUITest, SecondQuestionWhileOneIsUpIsRefusedAtOnce) {
  host->Push(ScriptStep::LetTimeOut());  // the first prompt stays up
  CTUGuiEvent event;
  // The caller's event makes this question return while its prompt is still up. The claim stays
  // taken, and the later questions run into it.
  EXPECT_EQ(input->DisplayInfoToUser(u"Attach the device.", 0, true, &event, nullptr, nullptr), 0);
  ASSERT_EQ(PromptsShown(), 1u);  // up when the question returned
  EXPECT_TRUE(input->IsDialogActive());
  EXPECT_EQ(logger->Texts(), std::vector<std::string>{Description("Inform User", "Attach the device.", false, "NONE")});

  // Dropping the first question's description lets the next two checks see just what the refused
  // questions log: nothing for the yes/no question, one line for the integer question.
  logger->Forget();
  bool answer = false;
  EXPECT_EQ(input->GetBooleanDecision(u"Second?", u"Yes", u"No", &answer, 0, nullptr, nullptr), kNotCreated);
  EXPECT_TRUE(logger->Lines().empty());  // refused before anything is described
  uint32_t value = 3;
  EXPECT_EQ(input->GetInteger(u"Number?", nullptr, &value, false, 0, nullptr, kInfinite, 0, nullptr), kNotCreated);
  // The integer question describes itself before it claims.
  EXPECT_EQ(logger->Texts(), std::vector<std::string>{Description("Get integer", "Number?", true, "NONE")});
  EXPECT_EQ(PromptsShown(), 1u);

  EXPECT_EQ(input->TerminateDialog(), 0);
  EXPECT_FALSE(input->IsDialogActive());
  // An answered prompt leaves kRcUserInputTerminated in the event, as the caller's-event test
  // below shows. The 0 here tells the caller that the prompt ended without operator input.
  EXPECT_EQ(event.WaitOnEvent(0), 0);  // ended without an answer
  const auto first = host->Transcript().at(0);
  EXPECT_EQ(first.caption, u"Header");
  EXPECT_TRUE(first.ended);

  // TerminateDialog gave the claim back, so a question refused a moment ago is now shown and
  // answered. The step is pushed this late because the refused questions must not find one to use
  // up.
  host->Push(ScriptStep::Yes());
  EXPECT_EQ(input->GetBooleanDecision(u"Third?", u"Yes", u"No", &answer, 0, nullptr, nullptr), 0);
  EXPECT_TRUE(answer);
}

TEST_F(UserInputGUITest, CallersEventModeReturnsWhileThePromptIsUp) {
  // The operator answers only once the question has returned, however slow
  // the machine: a fixed delay could let the answer arrive first.
  kx::platform::Event questionReturned{kx::platform::ResetMode::Manual};
  // Waits are scaled in these tests, so the limit is divided by the scale to stay ten real
  // seconds. With the fixture's 0.01 this is 10000 / 0.01 = 1000000 ms.
  const uint32_t generousMs = static_cast<uint32_t>(10000 / kx::platform::TimeScale());
  // The hook runs before the Yes is given and holds it back until questionReturned is set. It
  // captures locals by reference, which holds up because the test waits for the answer on the
  // event before it leaves their scope.
  host->Push(ScriptStep::Yes().First([&](const promptkit::PromptRecord&) { questionReturned.Wait(generousMs); }));
  CTUGuiEvent event;
  bool answer = false;
  EXPECT_EQ(input->GetBooleanDecision(u"Ready?", u"Go", u"Stop", &answer, 5000, &event, nullptr), 0);
  EXPECT_FALSE(answer);  // not answered yet
  questionReturned.Set();
  // The answer variable is written from the prompt's side, so it must not be read again until this
  // wait has returned.
  EXPECT_EQ(event.WaitOnEvent(kInfinite), promptkit::kRcUserInputTerminated);
  EXPECT_TRUE(answer);
  EXPECT_TRUE(input->IsDialogActive());  // the claim is the caller's until it ends the prompt
  EXPECT_EQ(input->TerminateDialog(), 0);
  EXPECT_FALSE(input->IsDialogActive());
  EXPECT_EQ(logger->Texts(), std::vector<std::string>{Description("Make Yes/No choice", "Ready?", false, "5.000 seconds")});
  EXPECT_EQ(host->Transcript().at(0).buttons, (std::vector<std::u16string>{u"Go", u"Stop"}));
}

// ---- modal questions of every kind ----

struct ModalCase {
  // One question and its outcome: step is what the operator does, kind the prompt that must
  // appear, ask puts the question, expected is its return code, and check looks at the result
  // variables afterwards.
  const char* name;
  ScriptStep step;
  PromptKind kind;
  std::function<RETURN_CODE(CUserInputGUI&)> ask;
  RETURN_CODE expected;
  std::function<void()> check;
};

// Runs all cases through one operator input, so each question also proves that the one before gave
// its claim back. The result variables are shared by reference and keep their values from case to
// case. A case that must show "left unchanged" therefore sets its own starting value inside ask.
TEST_F(UserInputGUITest, ModalQuestionsOfEveryKind) {
  const PromptItems items{u"zero", u"one", u"two", u"three", u"four"};
  uint32_t index = 77;
  bool confirmed = true;
  PromptSelections* selections = nullptr;
  bool answer = false;
  std::u16string text = u"before";
  const ModalCase cases[] = {
      {"information OK long after: timeout 0 waits without limit", ScriptStep::Ok().After(5000), PromptKind::Information,
       [&](CUserInputGUI& in) { return in.DisplayInfoToUser(u"Press OK.", 0, true, nullptr, u"Done", nullptr); }, 0,
       [] {}},
      {"information closed", ScriptStep::Escape(), PromptKind::Information,
       [&](CUserInputGUI& in) { return in.DisplayInfoToUser(u"Press OK.", 0, true, nullptr, nullptr, nullptr); }, 0,
       [] {}},
      {"yes", ScriptStep::Yes(), PromptKind::YesNo,
       [&](CUserInputGUI& in) { return in.GetBooleanDecision(u"Q?", u"Yes", u"No", &answer, 0, nullptr, nullptr); },
       0, [&] { EXPECT_TRUE(answer); }},
      {"no", ScriptStep::No(), PromptKind::YesNo,
       [&](CUserInputGUI& in) { return in.GetBooleanDecision(u"Q?", u"Yes", u"No", &answer, 0, nullptr, nullptr); },
       0, [&] { EXPECT_FALSE(answer); }},
      {"yes/no closed counts as a time-out", ScriptStep::Escape(), PromptKind::YesNo,
       [&](CUserInputGUI& in) {
         // The "no" case before left this false. Setting it to true makes a write by the closed
         // prompt visible, since the check expects true afterwards.
         answer = true;
         return in.GetBooleanDecision(u"Q?", u"Yes", u"No", &answer, 0, nullptr, nullptr);
       },
       kTimedOut, [&] { EXPECT_TRUE(answer); }},
      {"single selection", ScriptStep::Choose(2), PromptKind::SingleSelection,
       [&](CUserInputGUI& in) { return in.GetSelectionFromList(u"Pick", &items, &index, 0, nullptr, nullptr); }, 0,
       [&] { EXPECT_EQ(index, 2u); }},
      {"narrow single selection", ScriptStep::Choose(1), PromptKind::SingleSelection,
       [&](CUserInputGUI& in) {
         // The list may live inside the lambda because the question is modal and does not return
         // before its prompt has ended. The two UTF-8 bytes C3 A9 must reach the host as the
         // single UTF-16 character U+00E9, so narrow items are converted and not widened byte by
         // byte.
         const PromptNarrowItems narrow{"a", "\xC3\xA9"};
         return in.GetSelectionFromList("Pick", &narrow, &index, 0, nullptr, nullptr);
       },
       0,
       [&] {
         EXPECT_EQ(index, 1u);
         EXPECT_EQ(host->Transcript().back().items, (std::vector<std::u16string>{u"a", u"\u00E9"}));
       }},
      {"selection aborted", ScriptStep::Abort(), PromptKind::SingleSelectionAllowAbort,
       [&](CUserInputGUI& in) {
         // The earlier selections left 1 here. A fresh 77, which is no valid index into five
         // items, shows that an abort clears confirmed but does not touch the index.
         index = 77;
         return in.GetSelectionFromListAllowAbort(u"Pick", u"Use", u"Skip", &items, &index, &confirmed, 0, nullptr,
                                                  nullptr);
       },
       0,
       [&] {
         EXPECT_FALSE(confirmed);
         EXPECT_EQ(index, 77u);
       }},
      {"multiple selections", ScriptStep::Select({4, 1, 2}), PromptKind::MultipleSelection,
       [&](CUserInputGUI& in) {
         return in.GetMultipleSelectionsFromList(u"Pick some", &items, &selections, 0, nullptr, nullptr);
       },
       0,
       [&] {
         // The operator picks 4, 1, 2 and the caller gets 1, 2, 4: selections come back in
         // ascending order, not in the order they were made.
         ASSERT_NE(selections, nullptr);
         EXPECT_EQ(*selections, (PromptSelections{1, 2, 4}));
       }},
      {"text", ScriptStep::Type(u"serial 42"), PromptKind::Item,
       [&](CUserInputGUI& in) { return in.GetString(u"Serial?", u"on the label", &text, 0, nullptr, nullptr); }, 0,
       [&] {
         EXPECT_EQ(text, u"serial 42");
         EXPECT_EQ(host->Transcript().back().hint, u"on the label");
       }},
  };
  for (const ModalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const, so the expected kind is added to a copy of the step.
    ScriptStep step = c.step;
    host->Push(step.Expect(c.kind));
    EXPECT_EQ(c.ask(*input), c.expected);
    EXPECT_FALSE(input->IsDialogActive());
    ASSERT_FALSE(host->Transcript().empty());
    EXPECT_TRUE(host->Transcript().back().ended);
    EXPECT_EQ(host->Transcript().back().caption, u"Header");
    c.check();
  }
}

struct TimeoutTextCase {
  uint32_t timeout;
  const char* text;
};

// Covers the wording at its edges: 0 and kInfinite both read "NONE", exactly 1000 ms takes the
// singular "second", and 999 or 1500 take the plural. Milliseconds fill three decimals, so 61001
// gives "61.001 seconds". Each prompt is answered with OK, so none of these times has to run out.
TEST_F(UserInputGUITest, DescriptionGivesTheTimeoutInSeconds) {
  const TimeoutTextCase cases[] = {
      {0, "NONE"}, {kInfinite, "NONE"}, {1000, "1.000 second"}, {1500, "1.500 seconds"}, {999, "0.999 seconds"},
      {61001, "61.001 seconds"},
  };
  for (const TimeoutTextCase& c : cases) {
    logger->Forget();
    host->Push(ScriptStep::Ok());
    EXPECT_EQ(input->DisplayInfoToUser(u"Wait.", c.timeout, true, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(logger->Texts(), std::vector<std::string>{Description("Inform User", "Wait.", true, c.text)});
    const input_test::Line line = logger->Lines().at(0);
    EXPECT_EQ(line.status, TEST_STATUS_INFO);
    EXPECT_TRUE(line.hasFormat);
    EXPECT_EQ(line.format.dwMask, 0u);  // the empty format
  }
  // Without a current logger nothing is described.
  CAppState::Log(nullptr);
  // The operator input was constructed with this same logger, yet the description follows the
  // application's current one. With that set to null nothing arrives here, and the question itself
  // still works.
  logger->Forget();
  host->Push(ScriptStep::Ok());
  EXPECT_EQ(input->DisplayInfoToUser(u"Wait.", 0, true, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(logger->Lines().empty());
}

TEST_F(UserInputGUITest, ModalPromptWhoseTimeRunsOutGivesWaitTimeout) {
  // The timeout is 1000 ms on the scaled clock, about ten real milliseconds. A modal question
  // whose time runs out leaves the answer as it was, closes its prompt and gives the claim back.
  host->Push(ScriptStep::LetTimeOut());
  bool answer = false;
  EXPECT_EQ(input->GetBooleanDecision(u"Q?", u"Yes", u"No", &answer, 1000, nullptr, nullptr), kTimedOut);
  EXPECT_FALSE(answer);
  EXPECT_FALSE(input->IsDialogActive());
  EXPECT_TRUE(host->Transcript().at(0).ended);
}

// ---- ending a prompt from elsewhere ----

TEST_F(UserInputGUITest, TerminateDialogFromAnotherThreadEndsTheModalQuestion) {
  CUserInputGUI frontEnd(nullptr);  // made first: making one resets the prompt library
  host->Push(ScriptStep::LetTimeOut());
  std::thread gui([&] {
    // The question has no time limit and the operator stays silent, so this thread alone ends it.
    // It must see the prompt up first; ending it too early would find nothing to close and leave
    // the question waiting.
    ASSERT_TRUE(host->WaitForPrompts(1, 10000));
    EXPECT_EQ(frontEnd.TerminateDialog(), 0);
  });
  bool answer = true;
  // kNotCreated sets this end apart from Esc, which gives kTimedOut. The answer starts as true so
  // that a stray write of false would show.
  EXPECT_EQ(input->GetBooleanDecision(u"Attached?", u"Yes", u"No", &answer, 0, nullptr, nullptr), kNotCreated);
  gui.join();
  EXPECT_TRUE(answer);
  EXPECT_FALSE(input->IsDialogActive());
  EXPECT_TRUE(host->Transcript().at(0).ended);
  EXPECT_FALSE(host->Transcript().at(0).userInputReceived);
}

// The front end raises the abort and then closes the open prompt from its own
// thread: the close must not throw there (nothing would catch it), and the
// run's question ends with the abort exception on the run's thread.
TEST_F(UserInputGUITest, AnAbortClosedByTheFrontEndThrowsOnTheRunsThreadOnly) {
  CUserInputGUI frontEnd(nullptr);  // made first: making one resets the prompt library
  CExceptionSwitch armed;
  CUIUpdate* ui = CUIUpdate::GetUIUpdate();
  host->Push(ScriptStep::LetTimeOut());
  bool closeThrew = false;
  std::thread gui([&] {
    ASSERT_TRUE(host->WaitForPrompts(1, 10000));
    // The prompt is already up, so the question is past its check at the start and meets the abort
    // when the prompt closes. The abort has to be raised before TerminateDialog, or the question
    // would end with a plain return code.
    ui->AbortFunction(true);
    // An exception that leaves a std::thread function ends the whole process. It is caught here
    // and noted in a flag, which the test reads after the join.
    try {
      frontEnd.TerminateDialog();
    } catch (const KXRunTimeException&) {
      closeThrew = true;
    }
  });
  bool answer = true;
  EXPECT_THROW(input->GetBooleanDecision(u"Attached?", u"Yes", u"No", &answer, 0, nullptr, nullptr),
               KXRunTimeException);
  gui.join();
  EXPECT_FALSE(closeThrew);
  EXPECT_FALSE(input->IsDialogActive());
}

TEST_F(UserInputGUITest, TerminateDialogOnTheDispatchersThreadEndsThePromptDirectly) {
  CUserInputGUI frontEnd(nullptr);
  bool onDispatcherThread = false;
  // The hook runs on the dispatcher's own thread, the one that destroys prompts. TerminateDialog
  // must notice this and destroy the prompt itself: posting a request and waiting for it would
  // block the thread that has to serve it.
  host->Push(ScriptStep::LetTimeOut().After(100).First([&](const promptkit::PromptRecord&) {
    onDispatcherThread = IsHelperDialogThread();
    frontEnd.TerminateDialog();
  }));
  uint32_t value = 4;
  // The bounds 0 to kInfinite mean no bounds, so no range check takes part. The value stays 4
  // because the prompt ended without an answer.
  EXPECT_EQ(input->GetInteger(u"Reading?", nullptr, &value, false, 0, nullptr, kInfinite, 0, nullptr), kNotCreated);
  EXPECT_TRUE(onDispatcherThread);
  EXPECT_EQ(value, 4u);
  EXPECT_FALSE(input->IsDialogActive());
}

TEST_F(UserInputGUITest, DispatchersThreadNeverBlocksOnATerminateDialogWaitingForIt) {
  // A worker's TerminateDialog waits for the dispatcher's thread to destroy
  // the prompt while the dispatcher's thread ends the same prompt too.
  CUserInputGUI frontEnd(nullptr);
  CUserInputGUI installer(nullptr);
  std::thread worker;
  // The order inside the hook sets up the collision. The worker calls TerminateDialog and waits
  // for the dispatcher's thread, which is busy in this hook. WaitUntilTerminating holds the hook
  // until that wait is under way, and then the dispatcher's thread ends the same prompt. If it
  // waited for the worker in turn, neither would go on.
  host->Push(ScriptStep::LetTimeOut().After(100).First([&](const promptkit::PromptRecord&) {
    worker = std::thread([&] { installer.TerminateDialog(); });
    input_test::WaitUntilTerminating();
    frontEnd.TerminateDialog();
  }));
  bool answer = false;
  EXPECT_EQ(input->GetBooleanDecision(u"Q?", u"Yes", u"No", &answer, 0, nullptr, nullptr), kNotCreated);
  worker.join();
  EXPECT_FALSE(input->IsDialogActive());
  // The flag is shared by all objects of the class. Left set, it would make the next
  // WaitUntilTerminating return before a termination had begun.
  EXPECT_FALSE(CUserInputGUI::m_CurrentlyTerminating);
}

// ---- integers ----

TEST_F(UserInputGUITest, IntegerOutsideTheBoundsIsAskedAgainWithTheRejectedValue) {
  // With bounds 1 to 10, the 11 is rejected and the question comes back with 11 in its edit field,
  // then 7 is accepted. Asking again needs both a modal question and a timeout of kInfinite; other
  // settings get one try, as the bounds table below shows.
  host->Push(ScriptStep::Type(u"11"));
  host->Push(ScriptStep::Type(u"7"));
  uint32_t value = 5;
  EXPECT_EQ(input->GetInteger(u"Reading?", u"mA", &value, false, kInfinite, nullptr, 10, 1, nullptr), 0);
  EXPECT_EQ(value, 7u);
  const auto shown = host->Transcript();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].initialEditText, u"5");
  EXPECT_EQ(shown[1].initialEditText, u"11");
  // A rejected value that can be corrected leaves no trace in the log: neither the bounds warning
  // nor the out-of-range line may appear.
  for (const std::string& line : logger->Texts()) {
    EXPECT_EQ(line.find("Bounds-checking"), std::string::npos);
    EXPECT_EQ(line.find("out of range"), std::string::npos);
  }
  EXPECT_FALSE(input->IsDialogActive());
}

// One integer question with its bounds and its outcome: value is what the caller's variable holds
// afterwards, which may be a rejected number, and lines are the log lines expected in order.
struct BoundsCase {
  const char* name;
  std::optional<ScriptStep> step;  // none: nothing may be shown
  uint32_t initial;
  bool hexadecimal;
  uint32_t timeout;
  uint32_t upper;
  uint32_t lower;
  RETURN_CODE expected;
  uint32_t value;
  std::vector<std::string> lines;  // after the description line
};

// Walks through the ways a bounded question ends when it is not asked again. A timeout of 0 waits
// without limit like kInfinite, but here it counts as a time-out setting, so an 11 against 1 to 10
// is written to the caller and reported as kOutOfRange. When time runs out the code is kTimedOut,
// even if the value left behind is out of range as well. In hexadecimal mode value and bounds are
// printed in hex, so 10 becomes 0xA.
TEST_F(UserInputGUITest, IntegerBoundsAndTheirLines) {
  const std::string warning =
      "CUserInputGUI::GetInteger: Bounds-checking is supported only in non-asynchronous dialogs with no time out set.";
  const BoundsCase cases[] = {
      {"reversed bounds", std::nullopt, 4, false, kInfinite, 3, 5, kOutOfRange, 4,
       {"Invalid bounds - Upper bound cannot be less than Lower bound. (Upper = 3, Lower = 5)"}},
      {"no bounds with a time-out", ScriptStep::Type(u"123"), 4, false, 5000, kInfinite, 0, 0, 123, {}},
      {"bounds with a time-out: no second chance", ScriptStep::Type(u"11"), 4, false, 5000, 10, 1, kOutOfRange, 11,
       {warning, "Value out of range: MIN=1, MAX=10."}},
      {"timeout 0 is not 'no time-out' for the bounds", ScriptStep::Type(u"11"), 4, false, 0, 10, 1, kOutOfRange, 11,
       {warning, "Value out of range: MIN=1, MAX=10."}},
      {"time ran out outside the bounds", ScriptStep::LetTimeOut(), 0x20, true, 1000, 10, 1, kTimedOut, 0x20,
       {warning, "Dialog timed out - Returning value: 0x20.", "Value out of range: MIN=0x1, MAX=0xA."}},
      {"closed without answer inside the bounds", ScriptStep::Escape(), 5, false, kInfinite, 10, 1, kTimedOut, 5,
       {"Dialog timed out - Returning value: 5."}},
  };
  for (const BoundsCase& c : cases) {
    SCOPED_TRACE(c.name);
    logger->Forget();
    // The transcript grows over all cases, so the prompts of one case are counted as a difference.
    // Reversed bounds must add none, and that case pushes no step because an unused one would be
    // left for the next case.
    const size_t shownBefore = PromptsShown();
    if (c.step) host->Push(*c.step);
    uint32_t value = c.initial;
    EXPECT_EQ(input->GetInteger(u"Reading?", nullptr, &value, c.hexadecimal, c.timeout, nullptr, c.upper, c.lower,
                                nullptr),
              c.expected);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(PromptsShown() - shownBefore, c.step ? 1u : 0u);
    std::vector<std::string> lines = logger->Texts();
    ASSERT_FALSE(lines.empty());
    // Reversed bounds are logged after this line too: the question describes itself before it
    // looks at its bounds.
    lines.erase(lines.begin());  // the description
    EXPECT_EQ(lines, c.lines);
    EXPECT_FALSE(input->IsDialogActive());
  }
  // The out-of-range line is bold red.
  logger->Forget();
  host->Push(ScriptStep::Type(u"11"));
  uint32_t value = 4;
  input->GetInteger(u"Reading?", nullptr, &value, false, 5000, nullptr, 10, 1, nullptr);
  const input_test::Line outOfRange = logger->Lines().back();
  EXPECT_EQ(outOfRange.status, TEST_STATUS_WARNING);
  // The colour has the COLORREF layout, with red in the lowest byte, so 0x0000FF is pure red.
  // Weight 700 and the bold effect are checked separately because the format carries both.
  EXPECT_EQ(outOfRange.format.crTextColor, 0x0000FFu);
  EXPECT_EQ(outOfRange.format.wWeight, 700u);
  EXPECT_NE(outOfRange.format.dwEffects & CFE_BOLD, 0u);
}

TEST_F(UserInputGUITest, IntegerWithCallersEventIsNotChecked) {
  host->Push(ScriptStep::Type(u"99"));
  CTUGuiEvent event;
  uint32_t value = 4;
  // The call returns 0 before the operator has typed, so there is no value to check yet. The 99
  // reaches the caller although the upper bound is 10, and the log holds the warning but no
  // out-of-range line. A caller that passes an event has to check the range itself.
  EXPECT_EQ(input->GetInteger(u"Reading?", nullptr, &value, false, kInfinite, &event, 10, 1, nullptr), 0);
  event.WaitOnEvent(kInfinite);
  EXPECT_EQ(value, 99u);
  EXPECT_EQ(input->TerminateDialog(), 0);
  const auto lines = logger->Texts();
  EXPECT_TRUE(Contains(lines, "CUserInputGUI::GetInteger: Bounds-checking is supported only in non-asynchronous "
                              "dialogs with no time out set."));
  EXPECT_FALSE(Contains(lines, "Value out of range: MIN=1, MAX=10."));
}

TEST_F(UserInputGUITest, IntegerReAskEndsWhileInputIsDisabled) {
  host->Push(ScriptStep::Ok());  // a prompt answered before: suppressed prompts then report no time-out
  input->DisplayInfoToUser(u"Start.", 0, true, nullptr, nullptr, nullptr);
  input->DisableInput();
  uint32_t value = 20;
  // Disabled input cannot change the 20, so asking again would go round without end. The question
  // gives up with kOutOfRange, and the one prompt counted below is the "Start." prompt.
  EXPECT_EQ(input->GetInteger(u"Reading?", nullptr, &value, false, kInfinite, nullptr, 10, 1, nullptr), kOutOfRange);
  EXPECT_EQ(value, 20u);
  EXPECT_EQ(PromptsShown(), 1u);
  EXPECT_TRUE(Contains(logger->Texts(), "Value out of range: MIN=1, MAX=10."));
}

TEST_F(UserInputGUITest, IntegerReAskWithAnEmptyScriptEndsInsteadOfLoopingForEver) {
  // A headless run with nobody scripting the answer: the default button keeps
  // the rejected value, so the question would come back for ever. The
  // operator leaves it with Esc once it has come back unchanged too often.
  uint32_t value = 20;
  // No step is pushed, so the host answers each prompt by itself. The value 20 is outside 1 to 10
  // and comes back unchanged each time, until the host leaves with Esc and the question ends with
  // kTimedOut.
  EXPECT_EQ(input->GetInteger(u"Reading?", nullptr, &value, false, kInfinite, nullptr, 10, 1, nullptr), kTimedOut);
  EXPECT_EQ(value, 20u);
  EXPECT_FALSE(input->IsDialogActive());
  const auto shown = host->Transcript();
  // The limit counts the unchanged repeats that are put up with; the one extra prompt is the one
  // left with Esc.
  ASSERT_EQ(shown.size(), promptkit::CScriptedPromptHost::kUnscriptedRepeatLimit + 1);
  for (const auto& prompt : shown) {
    EXPECT_TRUE(prompt.unscripted);
    EXPECT_EQ(prompt.initialEditText, u"20");
    EXPECT_TRUE(prompt.ended);
  }
  std::vector<std::string> lines = logger->Texts();
  ASSERT_FALSE(lines.empty());
  lines.erase(lines.begin());  // the description
  EXPECT_EQ(lines, (std::vector<std::string>{"Dialog timed out - Returning value: 20.",
                                             "Value out of range: MIN=1, MAX=10."}));
  const auto mismatches = host->Mismatches();
  ASSERT_EQ(mismatches.size(), 1u);
  EXPECT_NE(mismatches[0].find("left with Esc: Reading?"), std::string::npos) << mismatches[0];
  // This comes last because the new host starts with an empty transcript and no mismatches. The
  // checks above needed the old one.
  host = std::make_shared<promptkit::CScriptedPromptHost>();  // the fixture checks for none
}

TEST_F(UserInputGUITest, DisabledInputShowsNothingAndLeavesTheAnswers) {
  host->Push(ScriptStep::Ok());
  input->DisplayInfoToUser(u"Start.", 0, true, nullptr, nullptr, nullptr);
  input->DisableInput();
  // Both variables start with values a default answer would overwrite. Suppressed questions return
  // 0 like answered ones, so a caller cannot tell from the code that nobody was asked.
  bool answer = true;
  std::u16string text = u"kept";
  EXPECT_EQ(input->GetBooleanDecision(u"Q?", u"Yes", u"No", &answer, 0, nullptr, nullptr), 0);
  EXPECT_EQ(input->GetString(u"Text?", nullptr, &text, 0, nullptr, nullptr), 0);
  EXPECT_EQ(input->DisplayInfoToUser(u"Info.", 0, true, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(answer);
  EXPECT_EQ(text, u"kept");
  EXPECT_EQ(PromptsShown(), 1u);
  EXPECT_FALSE(input->IsDialogActive());
  input->EnableInput();
  host->Push(ScriptStep::No());
  EXPECT_EQ(input->GetBooleanDecision(u"Q?", u"Yes", u"No", &answer, 0, nullptr, nullptr), 0);
  EXPECT_FALSE(answer);
}

TEST_F(UserInputGUITest, MissingResultPointersClaimNothing) {
  // The null check comes before the description as well as before the claim. That is why the log
  // stays empty here, although the integer question otherwise describes itself before it claims.
  EXPECT_EQ(input->GetInteger(u"Reading?", nullptr, nullptr, false, 0, nullptr, 10, 1, nullptr), kNullPointer);
  const PromptItems items{u"a"};
  EXPECT_EQ(input->GetMultipleSelectionsFromList(u"Pick", &items, nullptr, 0, nullptr, nullptr), kNullPointer);
  EXPECT_FALSE(input->IsDialogActive());
  EXPECT_EQ(PromptsShown(), 0u);
  EXPECT_TRUE(logger->Lines().empty());
}

// ---- the one-prompt claim, the request and the dispatcher ----

TEST_F(UserInputGUITest, ClaimCanBeTakenAndGivenBackByHand) {
  EXPECT_TRUE(input->AcquireActiveDialog());
  EXPECT_FALSE(input->AcquireActiveDialog());
  // Making a second object resets the prompt library but leaves the claim taken.
  CUserInputGUI other(nullptr);
  EXPECT_TRUE(other.IsDialogActive());  // one claim for the whole process
  bool answer = false;
  EXPECT_EQ(other.GetBooleanDecision(u"Q?", u"Yes", u"No", &answer, 0, nullptr, nullptr), kNotCreated);
  // The claim belongs to no particular object: one that did not take it can give it back. The
  // fixture's TearDown relies on this when it releases through a temporary. The second release
  // returns false because nothing is held any more.
  EXPECT_TRUE(other.ReleaseActiveDialog());
  EXPECT_FALSE(other.ReleaseActiveDialog());
  EXPECT_FALSE(input->IsDialogActive());
}

TEST_F(UserInputGUITest, FailedPostReturnsAnErrorInsteadOfWaiting) {
  CleanupHelperDialogs();  // nobody handles requests any more
  bool answer = false;
  // With timeout 0 a modal question would wait for ever on a prompt that nobody creates, so the
  // failed post has to end it. The integer and caller's-event questions below take the same way
  // out, and each can claim again after the one before.
  EXPECT_EQ(input->GetBooleanDecision(u"Q?", u"Yes", u"No", &answer, 0, nullptr, nullptr), kNotCreated);
  EXPECT_FALSE(input->IsDialogActive());  // the claim is given back
  uint32_t value = 5;
  EXPECT_EQ(input->GetInteger(u"Reading?", nullptr, &value, false, kInfinite, nullptr, 10, 1, nullptr), kNotCreated);
  CTUGuiEvent event;
  EXPECT_EQ(input->DisplayInfoToUser(u"Info.", 0, true, &event, nullptr, nullptr), kNotCreated);
  EXPECT_FALSE(input->IsDialogActive());
}

TEST_F(UserInputGUITest, PromptOfAnotherRequesterIsNeverEndedByAQuestion) {
  // A test module's own prompt, made straight through the prompt library.
  host->Push(ScriptStep::LetTimeOut());
  CTUGuiEvent moduleEvent;
  const std::u16string text = u"Module prompt";
  // This request goes round the operator input, so the claim stays free while a prompt is up. The
  // question below can take the claim and must still fail, because the library already shows a
  // prompt.
  CHelperDialogState* request = InitDisplayInfoToUserDialog(nullptr, &text, true, 0, nullptr, &moduleEvent, nullptr);
  request->m_InputEnabled = true;
  ASSERT_EQ(PostHelperDialogCreateMessage(AppMainWnd(), request), 1);
  ASSERT_EQ(WaitForHelperDialogCreationToComplete(), 0);

  bool answer = false;
  EXPECT_EQ(input->GetBooleanDecision(u"Q?", u"Yes", u"No", &answer, 0, nullptr, nullptr), kNotCreated);
  EXPECT_FALSE(input->IsDialogActive());
  EXPECT_FALSE(host->Transcript().at(0).ended);  // still up

  // The order matters: the request may be deleted once the prompt is destroyed, so the test posts
  // the destroy, waits for it to finish and then frees the request it owns.
  PostHelperDialogDestroyMessage(AppMainWnd());
  WaitForHelperDialogDestructionToComplete();
  delete request;
}

TEST_F(UserInputGUITest, DestroyingAnotherObjectKeepsTheRequestOfTheQuestion) {
  // Made before the question, because making an object resets the prompt library just as
  // destroying one does. It would otherwise end the prompt too early.
  auto other = std::make_unique<CUserInputGUI>(nullptr);
  host->Push(ScriptStep::LetTimeOut());
  // Starts at 1, which is neither success nor the expected code, so the final check can pass only
  // on a result the asker stored.
  std::atomic<RETURN_CODE> result{1};
  std::thread asker([&] {
    bool answer = false;
    result = input->GetBooleanDecision(u"Q?", u"Yes", u"No", &answer, 0, nullptr, nullptr);
  });
  ASSERT_TRUE(host->WaitForPrompts(1, 10000));
  // Its reset of the prompt library ends the prompt unanswered, but the
  // question's request is not the other object's to free: the question sees
  // its own prompt closed without an answer, not one ended from elsewhere.
  other.reset();
  asker.join();
  EXPECT_EQ(result.load(), kTimedOut);
  EXPECT_FALSE(input->IsDialogActive());
}

// ---- abort ----

TEST_F(UserInputGUITest, AbortIsThrownOnceByTheNextModalQuestion) {
  CExceptionSwitch armed;
  CUIUpdate::GetUIUpdate()->AbortFunction(true);
  bool answer = false;
  // Written as try and catch instead of EXPECT_THROW because the message is checked too. The
  // ADD_FAILURE line is reached just when the question returns normally.
  try {
    input->GetBooleanDecision(u"Q?", u"Yes", u"No", &answer, 0, nullptr, nullptr);
    ADD_FAILURE() << "no abort";
  } catch (const KXRunTimeException& error) {
    EXPECT_STREQ(error.what(), "Test Aborted by user.");
  }
  EXPECT_EQ(PromptsShown(), 0u);
  EXPECT_FALSE(input->IsDialogActive());  // a later question can claim

  // The abort is still raised, but its exception has been delivered. The next question and the
  // file picker therefore work normally; the picker returns false because the operator cancels.
  host->Push(ScriptStep::Yes());
  EXPECT_EQ(input->GetBooleanDecision(u"Q?", u"Yes", u"No", &answer, 0, nullptr, nullptr), 0);
  EXPECT_TRUE(answer);
  CSafeString path;
  host->PushFilePick(FilePickStep::Cancel());
  EXPECT_FALSE(input->SelectSingleFile(path, u"All|*.*||", nullptr, false));
}

TEST_F(UserInputGUITest, AbortReachesCallersEventModeOnlyAtTerminateDialogAndThePickers) {
  CExceptionSwitch armed;
  CUIUpdate* ui = CUIUpdate::GetUIUpdate();
  ui->AbortFunction(true);
  host->Push(ScriptStep::LetTimeOut());
  CTUGuiEvent event;
  EXPECT_EQ(input->DisplayInfoToUser(u"Working...", 0, false, &event, nullptr, nullptr), 0);  // no check
  EXPECT_THROW(input->TerminateDialog(), KXRunTimeException);
  EXPECT_TRUE(host->Transcript().at(0).ended);  // ended before the exception
  EXPECT_FALSE(input->IsDialogActive());
  EXPECT_EQ(input->TerminateDialog(), 0);  // once per abort

  // The exception comes once per abort, and TerminateDialog has used it up. Switching it off and
  // on again arms it for the picker.
  ui->ThrowExceptionOnAbort(false);  // a new abort for the pickers
  ui->ThrowExceptionOnAbort(true);
  CSafeString path("kept");
  // The picker throws before it introduces itself: the prompt count stays at the one from
  // "Working..." and no file pick is recorded.
  EXPECT_THROW(input->SelectSingleVIF(path, u"Choose", nullptr, false, false, nullptr), KXRunTimeException);
  EXPECT_EQ(PromptsShown(), 1u);
  EXPECT_TRUE(host->FilePicks().empty());
}

// ---- vendor info files ----

struct VifCase {
  // One call of a picker: question is the offer to keep the earlier file, used when askFirst is
  // set, and text and kind describe the introduction prompt that must result.
  const char* name;
  bool multiple;
  const char16_t* prompt;
  bool askFirst;
  const char16_t* question;
  ScriptStep introduction;
  bool picks;  // the picker is shown and a file chosen
  std::u16string text;
  PromptKind kind;
};

// The introduction is the prompt text, a blank line, and then either the line about clicking OK or
// the question. A null or empty prompt falls back to a default that depends on whether several
// files may be chosen. Yes to the question keeps the earlier file without opening the picker; No
// goes on to it. Both ways count as chosen and return true.
TEST_F(UserInputGUITest, VifPickersAreIntroducedOrOfferToKeepTheEarlierFile) {
  const VifCase cases[] = {
      {"default text", false, nullptr, false, nullptr, ScriptStep::Ok(), true,
       u"Select a VIF.\n\nClick 'OK' to continue.", PromptKind::Information},
      {"empty prompt, several", true, u"", false, nullptr, ScriptStep::Ok(), true,
       u"Select one or more VIFs.\n\nClick 'OK' to continue.", PromptKind::Information},
      {"own prompt", false, u"Select the Vendor Info File for the Upstream Facing Port of the Device Under Test",
       false, nullptr, ScriptStep::Ok(), true,
       u"Select the Vendor Info File for the Upstream Facing Port of the Device Under Test\n\nClick 'OK' to continue.",
       PromptKind::Information},
      {"keep the earlier file", true, u"Select VIFs.", true, u"Use the UFP VIF again?", ScriptStep::Yes(), false,
       u"Select VIFs.\n\nUse the UFP VIF again?", PromptKind::YesNo},
      {"choose anew", false, u"Select a VIF.", true, u"Use the UFP VIF again?", ScriptStep::No(), true,
       u"Select a VIF.\n\nUse the UFP VIF again?", PromptKind::YesNo},
  };
  for (const VifCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t picksBefore = host->FilePicks().size();
    host->Push(c.introduction);
    // A pick is pushed just for the cases that open the picker; a spare one would be left for a
    // later case.
    if (c.picks) host->PushFilePick(FilePickStep::Pick({"/bench/product.xml"}));
    CSafeString path("/earlier/ufp.xml");
    PromptFileNames* paths = nullptr;
    const bool chosen = c.multiple
                            ? input->SelectMultipleVIFs(paths, c.prompt, u"Select VIF", false, c.askFirst, c.question)
                            : input->SelectSingleVIF(path, c.prompt, u"Select VIF", false, c.askFirst, c.question);
    EXPECT_TRUE(chosen);
    const auto intro = host->Transcript().back();
    EXPECT_EQ(intro.text, c.text);
    EXPECT_EQ(intro.kind, c.kind);
    if (c.kind == PromptKind::YesNo) {
      EXPECT_EQ(intro.buttons, (std::vector<std::u16string>{u"Yes", u"No"}));
    }
    const auto picks = host->FilePicks();
    ASSERT_EQ(picks.size() - picksBefore, c.picks ? 1u : 0u);
    if (c.picks) {
      EXPECT_EQ(picks.back().filter, std::u16string(kVifFilter));
      EXPECT_EQ(picks.back().title, u"Select VIF");
      EXPECT_EQ(picks.back().multiple, c.multiple);
      if (c.multiple) {
        ASSERT_NE(paths, nullptr);
        EXPECT_EQ(std::string(paths->at(0).c_str()), "/bench/product.xml");
      } else {
        EXPECT_EQ(std::string(path.c_str()), "/bench/product.xml");
      }
    } else {
      EXPECT_EQ(std::string(path.c_str()), "/earlier/ufp.xml");
      // When the earlier file is kept, no list is made, so a caller must expect a null pointer
      // even though the call returned true.
      EXPECT_EQ(paths, nullptr);
    }
  }
}

TEST_F(UserInputGUITest, SelectAndLogVifCopiesTheChosenFileIntoTheRunFolder) {
  // The copy goes into the log folder of the current suite report, so the report must exist before
  // the file is selected. The fixture removes its private Documents folder in TearDown; the bench
  // folder made next is removed by this test.
  StartSuiteReport();
  const auto folder = input_test::UniqueTempDir("bench");
  const auto file = folder / "product.xml";
  // The temporary stream is closed at the end of this statement, so the file is completely written
  // before it is copied.
  std::ofstream(file) << "<vif/>";
  host->Push(ScriptStep::Ok().Expect(PromptKind::Information));
  host->PushFilePick(FilePickStep::Pick({file.string()}));
  EXPECT_TRUE(input->SelectAndLogVIF(u"Select a Vendor Info File for the qualifying product under test",
                                     u"Choose VIF for test suite", false, nullptr));
  const auto copy = std::filesystem::path(suite->GetLogDirectoryName().c_str()) / "product.xml";
  EXPECT_TRUE(std::filesystem::exists(copy));
  // The suite records the path of the copy, not of the file the operator chose, so the report
  // still points to an existing file when the original is gone.
  EXPECT_EQ(std::string(suite->VifFileName().c_str()), copy.string());
  EXPECT_EQ(host->FilePicks().at(0).title, u"Choose VIF for test suite");
  std::filesystem::remove_all(folder);
}

}  // namespace
